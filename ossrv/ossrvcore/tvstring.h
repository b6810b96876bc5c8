// The registry string service: localized texts and unit formats kept in the
// system registry below the maker's control key ("Tvstring\Strings\{id}" and
// "Tvstring\Units\{id}", text in each key's default value), read through
// IasSettings and kept in two most-recently-used caches. The module-wide C
// interface owns the caches; CTvString is its IasTvString face. The module
// state is made by the first TvStringInit and freed by the last TvStringExit;
// the caches are used under an OS-services mutex.
//
// The display-text algorithm is shared with the database string service
// (dbstring.h) through tvstr::DisplaySource.
#pragma once

#include <cstdarg>

#include "facethead.h"
#include "iasossrv.h"
#include "iassettings.h"
#include "iastvstring.h"

// Characters kept of a registry text or unit format (the rest is cut).
#define TVSTRING_TEXT_CHARS 256
// Entries of the string and the unit cache.
#define TVSTRING_STRING_CACHE 128
#define TVSTRING_UNIT_CACHE 32
// Characters of the number text of a display value.
#define TVSTRING_NUMBER_CHARS 128

// The texts of the special floating values.
TV_DEFINE_GUID(TVSTRID_POSITIVE_INFINITY, 0xA70DECE0, 0xE9F6, 0x11D2, 0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);
TV_DEFINE_GUID(TVSTRID_NEGATIVE_INFINITY, 0xA70DECE1, 0xE9F6, 0x11D2, 0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);
TV_DEFINE_GUID(TVSTRID_NOT_A_NUMBER, 0xA70DECE2, 0xE9F6, 0x11D2, 0xB0, 0xCA, 0x00, 0x00, 0xE8, 0x4E, 0x5B, 0x10);

class CacheList;

// One cached text: an owned copy, most recently used at the list's head.
class CacheNode {
public:
    WCHAR* text;
    GUID id;
    CacheNode* next;
    CacheNode* prev;
    CacheList* list;

    // Moves the node to the head of its list.
    void Cache();
    // Unlinks the node.
    void Unlink();
};

class CacheList {
public:
    CacheNode* head;
    CacheNode* tail;
    ULONG freeSlots;  // nodes that may still be added before the tail is evicted

    explicit CacheList(ULONG slots) : head(nullptr), tail(nullptr), freeSlots(slots) {}
    ~CacheList();
    CacheList(const CacheList&) = delete;
    CacheList& operator=(const CacheList&) = delete;

    CacheNode* Find(REFGUID id);
    // A new head node holding a copy of text; the least recently used node
    // is freed when the list is full. Null when memory is short.
    CacheNode* Add(REFGUID id, const WCHAR* text);
};

BOOL TvStringInit(IasOSSrv* os);
ULONG TvStringExit();
WCHAR* TvlGetLocalizedStringW(REFGUID id, ULONG capacity, WCHAR* out);
char* TvlGetLocalizedStringA(REFGUID id, ULONG capacity, char* out);
WCHAR* TvlGetLocalizedDisplayValueW(const _tvlocdisp& record, ULONG capacity, WCHAR* out);
char* TvlGetLocalizedDisplayValueA(const _tvlocdisp& record, ULONG capacity, char* out);
BOOL TvlInstallAsciiString(REFGUID id, const char* text);
BOOL TvlInstallUnicodeString(REFGUID id, const WCHAR* text);
BOOL TvlInstallAsciiUnit(REFGUID id, const char* format);
BOOL TvlInstallUnicodeUnit(REFGUID id, const WCHAR* format);
BOOL TvlStringDefined(REFGUID id);
BOOL TvlUnitDefined(REFGUID id);
// IasOSSrv::vsprintf of the module's OS services.
int __ossrv_wsprintf(WCHAR* out, const WCHAR* format, ...);

namespace tvstr {

// IasOSSrv::vsprintf with the arguments that follow.
int OsSprintf(IasOSSrv* os, WCHAR* out, const WCHAR* format, ...);

// Copies at most capacity/2 characters of text into out, fills the rest of
// them with 0 and terminates at out[capacity/2 - 1]; nothing is written when
// the capacity holds no character.
void CopyBounded(WCHAR* out, ULONG capacity, const WCHAR* text);
// Empties out when the capacity holds a character; returns null.
WCHAR* Fail(WCHAR* out, ULONG capacity);
// The 8-bit form of a wide result: the low byte of each character, at most
// capacity bytes, terminated at out[capacity - 1].
char* Narrow(char* out, ULONG capacity, const WCHAR* wide, ULONG wideChars);

// True when the record's format is "%s": its text is the string of its id.
bool IsTextRecord(const _tvlocdisp& record);
// True when format is a unit format: exactly one "%s" and no other
// conversion ("%%" aside).
bool IsUnitFormat(const WCHAR* format);

// What a lookup found: the text, none, or none because memory was refused
// (which the caller must not take for a text never installed).
enum class Lookup { Found, Missing, NoMemory };
// The lookup a read's result tells: E_OUTOFMEMORY is no memory, any other
// failure a missing text.
inline Lookup LookupOf(HRESULT read)
{
    if (SUCCEEDED(read)) return Lookup::Found;
    return read == E_OUTOFMEMORY ? Lookup::NoMemory : Lookup::Missing;
}

// Where a display value's texts come from.
class DisplaySource {
public:
    // Characters of the record's format that are read.
    virtual ULONG FormatChars() = 0;
    // The text of id, as a string lookup with this capacity.
    virtual WCHAR* Text(REFGUID id, ULONG capacity, WCHAR* out) = 0;
    // The unit format of id into unit (TVSTRING_TEXT_CHARS characters).
    virtual Lookup Unit(REFGUID id, WCHAR* unit) = 0;
    // The character that replaces '.' in floating numbers (0: kept).
    virtual WCHAR Decimal() = 0;
    virtual IasOSSrv* Os() = 0;
};

// The display text of a record: the number formatted by the record's format,
// with the unit format of its id applied. Null for "%s" without text, for
// a format that is refused and for a unit that could not be read for want
// of memory.
WCHAR* DisplayValue(const _tvlocdisp& record, ULONG capacity, WCHAR* out, DisplaySource& source);

}  // namespace tvstr

// The IasTvString face of the registry string service.
class CTvString final : public tvossrv::FacetHead<IasTvString, CTvString, IID_IasTvString> {
public:
    explicit CTvString(IasOSSrv* os);
    ~CTvString();
    CTvString(const CTvString&) = delete;
    CTvString& operator=(const CTvString&) = delete;

    HRESULT STDMETHODCALLTYPE Init(ITvUnknown* outer) override;
    WCHAR* STDMETHODCALLTYPE TvGetLocalizedStringW(REFGUID id, ULONG capacity, WCHAR* out) override;
    char* STDMETHODCALLTYPE TvGetLocalizedStringA(REFGUID id, ULONG capacity, char* out) override;
    WCHAR* STDMETHODCALLTYPE TvGetLocalizedDisplayValueW(const _tvlocdisp& record, ULONG capacity, WCHAR* out) override;
    char* STDMETHODCALLTYPE TvGetLocalizedDisplayValueA(const _tvlocdisp& record, ULONG capacity, char* out) override;
    BOOL STDMETHODCALLTYPE TvInstallAsciiString(REFGUID id, const char* text) override;
    BOOL STDMETHODCALLTYPE TvInstallAsciiUnit(REFGUID id, const char* format) override;
    BOOL STDMETHODCALLTYPE TvInstallUnicodeUnit(REFGUID id, const WCHAR* format) override;
    BOOL STDMETHODCALLTYPE TvInstallUnicodeString(REFGUID id, const WCHAR* text) override;
    BOOL STDMETHODCALLTYPE TvStringDefined(REFGUID id) override;
    BOOL STDMETHODCALLTYPE TvUnitDefined(REFGUID id) override;
    HRESULT STDMETHODCALLTYPE SetStringType(BYTE type) override;
    HRESULT STDMETHODCALLTYPE SetLangType(BYTE index) override;
    HRESULT STDMETHODCALLTYPE SetCurrentDevice(void* device) override;
    HRESULT STDMETHODCALLTYPE PrepareString() override;
    HRESULT STDMETHODCALLTYPE UnprepareString() override;

    // Whether the service's state was made (TvStringInit's answer).
    bool Ready() const { return m_ready; }

private:
    bool m_ready;
};
