// The database string service: the IasTvString facet of the OS services. It
// answers localized texts and display values from the string database of the
// current card and language (the maker's custom database when one is
// installed for the card, else the product database), found through
// "DATABASE" below the maker's control key, and falls back to the registry
// string service (CTvString) whenever a database gives no text. Installs and
// "defined" requests always go to the registry string service.
#pragma once

#include "iasdevreg.h"
#include "iassystem.h"
#include "tvstring.h"

// Characters of a location record's path and card id.
#define DBSTRING_PATH_CHARS 256
// Languages of SetLangType; index 9 means none set.
#define DBSTRING_LANGUAGES 9

// Where a database was found.
#pragma pack(push, 4)
struct DbLocation {
    ULONG reserved;
    TVCHAR path[DBSTRING_PATH_CHARS];
    TVCHAR cardId[DBSTRING_PATH_CHARS];  // empty: found through a value of the language key
};
#pragma pack(pop)
static_assert(sizeof(DbLocation) == 4 + 2 * DBSTRING_PATH_CHARS * sizeof(TVCHAR), "DbLocation layout");

class CTvDbString final : public tvossrv::FacetHead<IasTvString, CTvDbString, IID_IasTvString> {
public:
    explicit CTvDbString(IasOSSrv* os);
    ~CTvDbString();
    CTvDbString(const CTvDbString&) = delete;
    CTvDbString& operator=(const CTvDbString&) = delete;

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

    // The card id of the current hardware record in form 0 (whole), 1
    // (without revision) or 2 (vendor and device).
    HRESULT CreateCardID(TVCHAR* out, ULONG form);
    // Where the databases were found (for tests and diagnostics).
    const DbLocation& CustomLocation() const { return m_custom; }
    const DbLocation& ProductLocation() const { return m_product; }

private:
    friend class DbSource;
    struct Facet {
        ITvUnknown* object;
        IasDevReg* reg;
        DbLocation* location;
        DEVREG_HKEY key;
        bool opened;  // the database is open (InitDevReg succeeded)
    };
    HRESULT CheckDataBase();
    bool FindDataBase(const char* languageKey, Facet& facet);
    bool OpenDataBase(Facet& facet, const TVCHAR* fileName);
    void PrepareFacet(Facet& facet);
    void UnprepareFacet(Facet& facet);
    HRESULT PrepareItem();
    void UnprepareItem();
    HRESULT RetrieveString(REFGUID id, ULONG* size, WCHAR* out);
    WCHAR* StringImp(REFGUID id, ULONG capacity, WCHAR* out);
    bool Prepared() const { return m_productFacet.key != nullptr || m_customFacet.key != nullptr; }

    IasSettings* m_settings;
    IasSystem* m_system;
    DbLocation m_custom;
    DbLocation m_product;
    IasDevReg* m_root;
    Facet m_productFacet;
    Facet m_customFacet;
    ULONG m_preparedCount;
    ULONG m_deviceCount;
    BYTE m_stringType;
    BYTE m_language;
    DbLocation m_current;
    CTvString* m_registry;
    TVCHAR m_languageName[129];
    _stHardwareInfo m_hardware;
    void* m_mutex;
    BOOL m_prepared;
    bool m_short;  // a part the constructor had no memory for
};
