/*
 * Looks up localized texts by GUID in database files, a custom one ahead of a product one, and
 * turns to the registry-based CTvString when a text is not there. The order of calls matters: Init
 * makes the mutex, SetLangType may pick the language, SetCurrentDevice finds the files that suit
 * the card, and PrepareString opens them with their Strings keys. The getters try the databases
 * once Prepared() holds. Preparing, unpreparing and reading the keys take m_mutex, since callers
 * share both facets. Installing texts goes to the registry service alone.
 */
#include "dbstring.h"

#include <initializer_list>

#include "tvguid.h"

namespace {

// The position is the index SetLangType takes, so 0 is ENGLISH and 4 is GERMAN; reordering the
// names changes what callers select.
const char* const kLanguages[DBSTRING_LANGUAGES] = {
    "ENGLISH", "JAPANESE", "ITALY", "SWEDISH", "GERMAN", "FRENCH", "SPANISH", "CHINESE_TRAD", "CHINESE_SIMPL",
};
// Characters of a registry string read for a name (256 bytes), plus a
// terminator the registry does not add.
const ULONG kNameChars = 128;

template <typename Out, typename In>
void CopyText(Out* out, ULONG chars, const In* in)
{
    // chars counts the terminator: with 8, "Strings" fits exactly as 7 characters and a zero.
    // Longer text is cut, and with 0 nothing is written.
    ULONG i = 0;
    for (; i + 1 < chars && in[i] != 0; ++i) out[i] = Out(in[i]);
    if (chars > 0) out[i] = 0;
}

// A 16-bit registry string of at most 256 bytes as platform text.
bool QueryName(IasSettings* settings, void* key, TVCHAR* name, TVCHAR* out)
{
    // One zeroed element more than the registry may fill, so a value of the full 256 bytes without
    // a terminator still ends.
    WCHAR text[kNameChars + 1] = {};
    ULONG size = kNameChars * sizeof(WCHAR);
    IASSET_TYPE type;
    if (FAILED(settings->QueryValue(key, name, &type, text, &size))) return false;
    CopyText(out, kNameChars + 1, text);
    return true;
}

}  // namespace

// The databases as the source of display texts: no decimal separator, and
// unit formats without a cache.
class DbSource final : public tvstr::DisplaySource {
public:
    explicit DbSource(CTvDbString* owner) : m_owner(owner) {}
    ULONG FormatChars() override { return 31; }
    WCHAR* Text(REFGUID id, ULONG capacity, WCHAR* out) override { return m_owner->StringImp(id, capacity, out); }
    tvstr::Lookup Unit(REFGUID id, WCHAR* unit) override
    {
        // RetrieveString counts in bytes, so unit must have room for TVSTRING_TEXT_CHARS wide
        // characters.
        ULONG size = TVSTRING_TEXT_CHARS * sizeof(WCHAR);
        return tvstr::LookupOf(m_owner->RetrieveString(id, &size, unit));
    }
    WCHAR Decimal() override { return 0; }
    IasOSSrv* Os() override { return m_owner->m_os; }

private:
    CTvDbString* m_owner;
};

// Gathers the services and creates one database object per facet. A constructor cannot return an
// error, so lack of memory is noted in m_short and refused later by Init. Starting m_language at
// DBSTRING_LANGUAGES, one past the last valid index, means that no language has been chosen yet.
CTvDbString::CTvDbString(IasOSSrv* os)
    : FacetHead(os),
      m_settings(nullptr),
      m_system(nullptr),
      m_custom{},
      m_product{},
      m_root(nullptr),
      m_productFacet{nullptr, nullptr, &m_product, nullptr, false},
      m_customFacet{nullptr, nullptr, &m_custom, nullptr, false},
      m_preparedCount(0),
      m_deviceCount(0),
      m_stringType(0),
      m_language(DBSTRING_LANGUAGES),
      m_current{},
      m_registry(new CTvString(os)),
      m_languageName{},
      m_hardware{},
      m_mutex(nullptr),
      m_prepared(FALSE),
      m_short(false)
{
    void* p = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IasSettings, &p))) m_settings = static_cast<IasSettings*>(p);
    p = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IasSystem, &p))) m_system = static_cast<IasSystem*>(p);
    p = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IasDevReg, &p))) m_root = static_cast<IasDevReg*>(p);
    for (Facet* f : {&m_productFacet, &m_customFacet}) {
        p = nullptr;
        // The object is created with os as its outer, so p is its nondelegating side, which the
        // facet owns. The IasDevReg interface is queried from it separately and holds its own
        // reference.
        const HRESULT made = os->TvCreateInstance(CLSID_TvOSSrv, os, 1, IID_IasDevReg, &p);
        if (made == E_OUTOFMEMORY) m_short = true;
        // A facet that could not be created keeps a null reg, and the later steps skip it.
        if (FAILED(made) || p == nullptr) continue;
        f->object = static_cast<ITvUnknown*>(p);
        os->RegisterAggregate(f->object);
        p = nullptr;
        if (SUCCEEDED(f->object->QueryInterface(IID_IasDevReg, &p))) f->reg = static_cast<IasDevReg*>(p);
    }
}

CTvDbString::~CTvDbString()
{
    if (m_prepared) {
        // UnprepareItem does nothing while the count is nonzero, so it is cleared first. This has
        // to happen while the mutex and both reg pointers still exist.
        m_preparedCount = 0;
        UnprepareString();
    }
    if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    if (m_settings != nullptr) m_settings->Release();
    if (m_system != nullptr) m_system->Release();
    if (m_root != nullptr) m_root->Release();
    for (Facet* f : {&m_productFacet, &m_customFacet}) {
        if (f->reg != nullptr) f->reg->Release();
        if (f->object != nullptr) {
            m_os->UnregisterAggregate(f->object);
            f->object->Release();  // slot 2 of the created object: its nondelegating release
        }
    }
    delete m_registry;
    m_os->InterlockedDecrement(&m_deviceCount);
}

HRESULT CTvDbString::Init(ITvUnknown* outer)
{
    if (outer != nullptr) m_outer = outer;
    // A part the constructor had no memory for (the registry service's
    // state with the settings there to read, a database facet) would answer
    // lookups with no text, as for a string never installed: refused.
    if (m_short || m_registry == nullptr || (m_settings != nullptr && !m_registry->Ready())) return E_OUTOFMEMORY;
    const HRESULT made = m_os->CreateMutex(&m_mutex);
    if (FAILED(made)) m_mutex = nullptr;
    // Success needs a handle as well as a good result code. Out of memory is passed on as it is;
    // other failures become E_FAIL.
    return m_mutex != nullptr ? S_OK : made == E_OUTOFMEMORY ? made : E_FAIL;
}

// Writes the card's PCI name in one of three lengths: form 0 is complete with 44 characters, form
// 1 stops before the revision at 37, and form 2 keeps just vendor and device at 21. With the
// terminator, out needs room for 45 characters.
HRESULT CTvDbString::CreateCardID(TVCHAR* out, ULONG form)
{
    static const char hex[] = "0123456789ABCDEF";
    const char tmpl[] = "PCI&VEN_0000&DEV_0000&SUBSYS_00000000&REV_00";
    struct Field {
        ULONG at, digits, value;
    } fields[] = {
        {8, 4, m_hardware.vendorID}, {17, 4, m_hardware.deviceID}, {29, 8, m_hardware.subsys}, {42, 2, m_hardware.rev}};
    ULONG length = form == 0 ? 44 : form == 1 ? 37 : 21;
    for (ULONG i = 0; i < length; ++i) out[i] = TVCHAR(tmpl[i]);
    for (const Field& f : fields) {
        // Fields beyond the shortened length are left out by this bound.
        for (ULONG d = 0; d < f.digits && f.at + d < length; ++d) {
            // Takes the highest digit first: for 0x12AB with 4 digits the shifts are 12, 8, 4 and
            // 0, giving 1, 2, A and B.
            out[f.at + d] = TVCHAR(hex[(f.value >> (4 * (f.digits - 1 - d))) & 15]);
        }
    }
    out[length] = 0;
    return S_OK;
}

// A trial open: the database is shut down again at once, and PrepareFacet opens it for use later.
bool CTvDbString::OpenDataBase(Facet& facet, const TVCHAR* fileName)
{
    if (facet.reg == nullptr) return false;
    TVCHAR path[260] = {};
    ULONG length = sizeof(path);
    if (m_os->AddPathToDriverDataPath(path, fileName, &length) == nullptr || path[0] == 0) return false;
    TavrelHeaderTag tag = TavrelOpenExistingTag();
    if (!facet.reg->InitDevReg(path, &tag)) return false;
    facet.reg->Shutdown();
    return true;
}

// Searches from the most specific entry to the least: subkeys named after the card in its three
// forms, then the key's own value for the language, then its unnamed default value. On success the
// facet's location records the path and the card name that matched.
bool CTvDbString::FindDataBase(const char* languageKey, Facet& facet)
{
    TVCHAR keyName[32];
    CopyText(keyName, 32, languageKey);
    void* key = nullptr;
    if (m_settings == nullptr || FAILED(m_settings->OpenKey(IASSET_ROOT_CONTROL, keyName, &key))) return false;
    TVCHAR fileName[kNameChars + 1] = {};
    bool found = false;
    for (ULONG form = 0; form < 3 && !found; ++form) {
        TVCHAR cardId[48];
        CreateCardID(cardId, form);
        void* sub = nullptr;
        // A missing subkey is normal and just moves the search on to the next, shorter card name.
        if (FAILED(m_settings->OpenKey(key, cardId, &sub))) continue;
        if (QueryName(m_settings, sub, m_languageName, fileName) && OpenDataBase(facet, fileName)) {
            CopyText(facet.location->cardId, DBSTRING_PATH_CHARS, cardId);
            found = true;
        }
        m_settings->CloseKey(sub);
    }
    // The default value is read only when the language value cannot be read; a language value
    // whose file does not open does not lead to the default.
    if (!found &&
        (QueryName(m_settings, key, m_languageName, fileName) || QueryName(m_settings, key, nullptr, fileName))) {
        if (OpenDataBase(facet, fileName)) {
            // An empty card name makes PrepareFacet look for Strings at the top of the database
            // and not below a card key.
            facet.location->cardId[0] = 0;
            found = true;
        }
    }
    if (found) {
        // The record's own capacity: a path that opened above must fit here too.
        ULONG length = sizeof(m_current.path);
        // Emptied first, so that a failing path call does not leave the path of an earlier search
        // in this shared record.
        m_current.path[0] = 0;
        m_os->AddPathToDriverDataPath(m_current.path, fileName, &length);
        CopyText(facet.location->path, DBSTRING_PATH_CHARS, m_current.path);
    }
    m_settings->CloseKey(key);
    return found;
}

HRESULT CTvDbString::CheckDataBase()
{
    if (m_settings == nullptr) return E_FAIL;
    // The registry's LANGTYPE counts only while SetLangType has not chosen a language.
    if (m_language == DBSTRING_LANGUAGES) {
        TVCHAR database[] = TVTEXT("DATABASE");
        TVCHAR langType[] = TVTEXT("LANGTYPE");
        void* key = nullptr;
        if (SUCCEEDED(m_settings->OpenKey(IASSET_ROOT_CONTROL, database, &key))) {
            QueryName(m_settings, key, langType, m_languageName);
            m_settings->CloseKey(key);
        }
    }
    // A custom database ends the search, so the product one is looked for only when no custom one
    // is found.
    if (FindDataBase("DATABASE\\CUSTOM\\LANG", m_customFacet)) return S_OK;
    return FindDataBase("DATABASE\\PRODUCT\\LANG", m_productFacet) ? S_OK : E_FAIL;
}

HRESULT CTvDbString::SetCurrentDevice(void* device)
{
    // The first call picks the databases, and later devices share them. SetLangType therefore has
    // to come before this call to affect the choice.
    if (m_os->InterlockedIncrement(&m_deviceCount) != 1) return S_OK;
    // Without hardware data the card names are built from zeros, such as PCI&VEN_0000&DEV_0000, so
    // the search can still go on to the general values.
    if (m_system == nullptr || FAILED(m_system->GetHardwareInfo(device, &m_hardware))) m_hardware = {};
    return CheckDataBase();
}

void CTvDbString::PrepareFacet(Facet& facet)
{
    if (facet.reg == nullptr) return;
    facet.reg->FastRead();
    TavrelHeaderTag tag = TavrelOpenExistingTag();
    if (!facet.reg->InitDevReg(facet.location->path, &tag)) return;
    // Set before the key is opened, because a database that opened needs its Shutdown even if it
    // has no Strings key.
    facet.opened = true;
    TVCHAR keyName[DBSTRING_PATH_CHARS + 16];
    ULONG n = 0;
    // Builds the key name: a 21-character card name is followed by a backslash at index 21 and
    // Strings from 22. The 16 spare characters cover the backslash, the 7 letters and the
    // terminator.
    for (; facet.location->cardId[n] != 0; ++n) keyName[n] = facet.location->cardId[n];
    if (n > 0) keyName[n++] = '\\';
    CopyText(keyName + n, 8, "Strings");
    DEVREG_HKEY key = nullptr;
    if (facet.reg->RegOpenKey(facet.reg->GetRootHKEY(), keyName, &key) == 0) facet.key = key;
}

HRESULT CTvDbString::PrepareItem()
{
    // Only the call that raises the count from 0 to 1 opens the databases.
    if (m_os->InterlockedIncrement(&m_preparedCount) != 1) return S_OK;
    m_customFacet.key = m_productFacet.key = nullptr;
    PrepareFacet(m_customFacet);
    PrepareFacet(m_productFacet);
    // A database can open and still lack its Strings key, so whatever was opened is shut down
    // again before the failure is reported.
    if (!Prepared()) {
        for (Facet* f : {&m_customFacet, &m_productFacet}) {
            if (f->opened) f->reg->Shutdown();
            f->opened = false;
        }
        return E_FAIL;
    }
    m_prepared = TRUE;
    return S_OK;
}

HRESULT CTvDbString::PrepareString()
{
    if (m_mutex == nullptr) return E_FAIL;
    // RetrieveString reads the facet keys under this same mutex, so it cannot see them half set.
    m_os->WaitMutex(m_mutex);
    HRESULT hr = PrepareItem();
    m_os->ReleaseMutex(m_mutex);
    return hr;
}

void CTvDbString::UnprepareFacet(Facet& facet)
{
    // The key is closed while its database is still open, and the root handle is not closed as if
    // it were an opened subkey.
    if (facet.key != nullptr && facet.key != facet.reg->GetRootHKEY()) facet.reg->RegCloseKey(facet.key);
    if (facet.opened) facet.reg->Shutdown();
    facet.key = nullptr;
    facet.opened = false;
}

void CTvDbString::UnprepareItem()
{
    // Only the destructor clears the prepared count: the databases that the
    // first preparation opened stay open for the object's life.
    if (m_preparedCount != 0 || !m_prepared) return;
    UnprepareFacet(m_customFacet);
    UnprepareFacet(m_productFacet);
    m_prepared = FALSE;
}

HRESULT CTvDbString::UnprepareString()
{
    // Without a mutex PrepareString refuses to run, so there is nothing to undo.
    if (m_mutex == nullptr) return S_OK;
    m_os->WaitMutex(m_mutex);
    UnprepareItem();
    m_os->ReleaseMutex(m_mutex);
    return S_OK;
}

// size is in bytes and is not updated. With 64, the engine may fill 64 bytes of a 128-byte buffer,
// and at most 31 characters and a terminator reach out. The early returns leave out untouched.
HRESULT CTvDbString::RetrieveString(REFGUID id, ULONG* size, WCHAR* out)
{
    if (m_mutex == nullptr || size == nullptr || *size < sizeof(WCHAR)) return E_FAIL;
    TVCHAR name[tvguid::kTextLength + 1];
    tvguid::Format(id, name);
    // Twice the capacity, zero-filled: a text the engine accepts always ends
    // in a terminator here.
    BYTE* buffer = new BYTE[2 * *size]();
    if (buffer == nullptr) return E_OUTOFMEMORY;
    m_os->WaitMutex(m_mutex);
    bool ok = false;
    for (Facet* f : {&m_customFacet, &m_productFacet}) {
        // The product database is asked only when the custom one has no key or did not deliver the
        // text.
        if (ok || f->key == nullptr) continue;
        DWORD type = 0;
        // Set again for each facet, since the query may change the length it is given.
        DWORD got = *size;
        ok = f->reg->RegQueryValueEx(f->key, name, nullptr, &type, buffer, &got) == 0;
    }
    // From here on just the local buffer is read, so the mutex need not cover the conversion.
    m_os->ReleaseMutex(m_mutex);
    const TVCHAR* text = reinterpret_cast<const TVCHAR*>(buffer);
    ULONG chars = *size / sizeof(WCHAR);
    ULONG i = 0;
    // When the lookup failed, the loop does not run and out becomes an empty text.
    for (; ok && i + 1 < chars && text[i] != 0; ++i) out[i] = WCHAR(text[i]);
    out[i] = 0;
    delete[] buffer;
    return ok ? S_OK : E_FAIL;
}

// c is a size in bytes. Success is reported by returning out itself, which is what the callers
// compare against.
WCHAR* CTvDbString::StringImp(REFGUID id, ULONG c, WCHAR* out)
{
    tvstr::CopyBounded(out, c, nullptr);
    ULONG size = c;
    if (Prepared() && SUCCEEDED(RetrieveString(id, &size, out))) return out;
    return tvstr::Fail(out, c);
}

WCHAR* CTvDbString::TvGetLocalizedStringW(REFGUID id, ULONG c, WCHAR* out)
{
    if (out != nullptr && Prepared() && StringImp(id, c, out) == out) return out;
    return m_registry != nullptr ? m_registry->TvGetLocalizedStringW(id, c, out) : tvstr::Fail(out, c);
}

char* CTvDbString::TvGetLocalizedStringA(REFGUID id, ULONG c, char* out)
{
    if (out != nullptr && Prepared() && m_system != nullptr) {
        WCHAR local[512] = {};
        ULONG size = c;
        // sizeof(local) is 1024 bytes for 512 characters, matching the byte count StringImp
        // expects. The 8-bit capacity c applies to the conversion alone, and a failed conversion
        // falls through to the registry service.
        if (StringImp(id, sizeof(local), local) == local &&
            SUCCEEDED(m_system->WideCharPathtoASCII(out, local, &size, FALSE))) {
            return out;
        }
    }
    if (m_registry != nullptr) return m_registry->TvGetLocalizedStringA(id, c, out);
    if (out != nullptr && c > 0) out[0] = 0;
    return nullptr;
}

WCHAR* CTvDbString::TvGetLocalizedDisplayValueW(const _tvlocdisp& r, ULONG c, WCHAR* out)
{
    // Only a "%s" record without text falls back; every other record is
    // answered from the database.
    DbSource source(this);
    if (out != nullptr && Prepared()) {
        WCHAR* result = tvstr::DisplayValue(r, c, out, source);
        if (result != nullptr || !tvstr::IsTextRecord(r)) return result;
    }
    return m_registry != nullptr ? m_registry->TvGetLocalizedDisplayValueW(r, c, out) : tvstr::Fail(out, c);
}

char* CTvDbString::TvGetLocalizedDisplayValueA(const _tvlocdisp& r, ULONG c, char* out)
{
    if (out != nullptr && Prepared() && m_system != nullptr) {
        DbSource source(this);
        WCHAR local[512] = {};
        ULONG size = c;
        WCHAR* result = tvstr::DisplayValue(r, sizeof(local), local, source);
        // A result that cannot be converted falls through to the registry service, as does a text
        // record without text.
        if (result != nullptr && SUCCEEDED(m_system->WideCharPathtoASCII(out, local, &size, FALSE))) return out;
        // For other records the database's refusal is final, so the caller gets null and an empty
        // text.
        if (result == nullptr && !tvstr::IsTextRecord(r)) {
            if (c > 0) out[0] = 0;
            return nullptr;
        }
    }
    if (m_registry != nullptr) return m_registry->TvGetLocalizedDisplayValueA(r, c, out);
    if (out != nullptr && c > 0) out[0] = 0;
    return nullptr;
}

// Texts and units are installed through the registry service; the databases are not written.
BOOL CTvDbString::TvInstallAsciiString(REFGUID id, const char* text)
{
    return m_registry != nullptr && m_registry->TvInstallAsciiString(id, text);
}
BOOL CTvDbString::TvInstallAsciiUnit(REFGUID id, const char* format)
{
    return m_registry != nullptr && m_registry->TvInstallAsciiUnit(id, format);
}
BOOL CTvDbString::TvInstallUnicodeUnit(REFGUID id, const WCHAR* format)
{
    return m_registry != nullptr && m_registry->TvInstallUnicodeUnit(id, format);
}
BOOL CTvDbString::TvInstallUnicodeString(REFGUID id, const WCHAR* text)
{
    return m_registry != nullptr && m_registry->TvInstallUnicodeString(id, text);
}
// Asks the registry service alone, so a text held just in a database does not count as defined
// here, although TvGetLocalizedStringW can return it.
BOOL CTvDbString::TvStringDefined(REFGUID id) { return m_registry != nullptr && m_registry->TvStringDefined(id); }
BOOL CTvDbString::TvUnitDefined(REFGUID id) { return m_registry != nullptr && m_registry->TvUnitDefined(id); }

HRESULT CTvDbString::SetStringType(BYTE type)
{
    m_stringType = type;
    return S_OK;
}

HRESULT CTvDbString::SetLangType(BYTE index)
{
    if (index >= DBSTRING_LANGUAGES) return E_INVALIDARG;
    // A valid index also stops CheckDataBase from replacing the name with the registry's LANGTYPE.
    m_language = index;
    CopyText(m_languageName, kNameChars, kLanguages[index]);
    return S_OK;
}
