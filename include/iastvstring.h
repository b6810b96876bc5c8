// IasTvString: localized texts and display values by GUID. The OS services
// answer it with the database string service, which falls back to the
// registry string service. Capacities are in bytes of the caller's buffer;
// a lookup returns the caller's buffer, or null when there is no text.
#pragma once

#include "ossrvguids.h"
#include "tvunknown.h"

// A localized display record: a number, its format and the id of its unit.
#pragma pack(push, 4)
struct _tvlocdisp {
    char format[32];  // "%s", or '%', digits and '.', then 'X', 'd', 'x', 'f' or 'g'
    GUID id;          // the string id for "%s", else the unit id; GUID_NULL for a bare number
    ULONG value;      // an integer, or the bits of a 32-bit float for 'f' and 'g'
};
#pragma pack(pop)
static_assert(sizeof(_tvlocdisp) == 52, "_tvlocdisp is 52 bytes");
static_assert(offsetof(_tvlocdisp, value) == 48, "_tvlocdisp layout");

class IasTvString : public ITvAggregatable {
public:
    // Slots 0-6: the aggregatable head.
    virtual WCHAR* STDMETHODCALLTYPE TvGetLocalizedStringW(REFGUID id, ULONG capacity, WCHAR* out) = 0;  // 7
    virtual char* STDMETHODCALLTYPE TvGetLocalizedStringA(REFGUID id, ULONG capacity, char* out) = 0;    // 8
    virtual WCHAR* STDMETHODCALLTYPE TvGetLocalizedDisplayValueW(const _tvlocdisp& record, ULONG capacity,
                                                                 WCHAR* out) = 0;  // 9
    virtual char* STDMETHODCALLTYPE TvGetLocalizedDisplayValueA(const _tvlocdisp& record, ULONG capacity,
                                                                char* out) = 0;                // 10
    virtual BOOL STDMETHODCALLTYPE TvInstallAsciiString(REFGUID id, const char* text) = 0;     // 11
    virtual BOOL STDMETHODCALLTYPE TvInstallAsciiUnit(REFGUID id, const char* format) = 0;     // 12
    virtual BOOL STDMETHODCALLTYPE TvInstallUnicodeUnit(REFGUID id, const WCHAR* format) = 0;  // 13
    virtual BOOL STDMETHODCALLTYPE TvInstallUnicodeString(REFGUID id, const WCHAR* text) = 0;  // 14
    virtual BOOL STDMETHODCALLTYPE TvStringDefined(REFGUID id) = 0;                            // 15
    virtual BOOL STDMETHODCALLTYPE TvUnitDefined(REFGUID id) = 0;                              // 16
    virtual HRESULT STDMETHODCALLTYPE SetStringType(BYTE type) = 0;                            // 17
    virtual HRESULT STDMETHODCALLTYPE SetLangType(BYTE index) = 0;                             // 18
    virtual HRESULT STDMETHODCALLTYPE SetCurrentDevice(void* device) = 0;                      // 19
    virtual HRESULT STDMETHODCALLTYPE PrepareString() = 0;                                     // 20
    virtual HRESULT STDMETHODCALLTYPE UnprepareString() = 0;                                   // 21
    // Slot 22: runs the destructor; frees the memory when flags has TV_DELETE_MEMORY.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 22
};
