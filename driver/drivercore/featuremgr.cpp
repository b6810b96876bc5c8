#include "featuremgr.h"

#include <cstring>

#include "tvguid.h"

namespace {

// Forms of the card id under which a database may be named.
enum CardIdForm {
    FORM_FULL,         // "PCI&VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr"
    FORM_NO_REVISION,  // the first 37 characters
    FORM_VENDOR,       // the first 21 characters: "PCI&VEN_vvvv&DEV_dddd"
    FORM_ANY_SUBSYS,   // the vendor form followed by "&SUBSYS_FFFFFFFF"
    FORM_DEFAULT,      // the key's default value: no card id
};

struct SearchRow {
    FEATUREMODE kind;
    const char* key;  // below the maker's control key
    CardIdForm forms[3];
    ULONG formCount;
};

// The order in which the databases are looked for; kind 0 appears twice.
const SearchRow kRows[FMGR_ROWS] = {
    {FEATUREMODE_CUSTOM_SILICON, "DATABASE\\CUSTOM\\SILICON", {FORM_FULL, FORM_NO_REVISION, FORM_DEFAULT}, 3},
    {FEATUREMODE_PRODUCT_SILICON, "DATABASE\\PRODUCT\\SILICON", {FORM_FULL, FORM_NO_REVISION, FORM_DEFAULT}, 3},
    {FEATUREMODE_CUSTOM_DGBOARD, "DATABASE\\CUSTOM\\DGBOARD", {FORM_FULL, FORM_NO_REVISION, FORM_DEFAULT}, 3},
    {FEATUREMODE_PRODUCT_DGBOARD, "DATABASE\\PRODUCT\\DGBOARD", {FORM_FULL, FORM_NO_REVISION, FORM_DEFAULT}, 3},
    {FEATUREMODE_PRODUCT_FEATURE, "DATABASE\\PRODUCT\\FEATURE", {FORM_VENDOR}, 1},
    {FEATUREMODE_CUSTOM_FEATURE, "DATABASE\\CUSTOM\\FEATURE", {FORM_FULL, FORM_NO_REVISION}, 2},
    {FEATUREMODE_PRODUCT_FEATURE, "DATABASE\\PRODUCT\\FEATURE", {FORM_FULL, FORM_NO_REVISION, FORM_ANY_SUBSYS}, 3},
};
// Rows that Prepare reads for each kind; kind 0 chooses between two.
const ULONG kGenericRow = 4;
const ULONG kSpecificRow = 6;
const ULONG kRowOfKind[FMGR_KINDS] = {kGenericRow, 5, 1, 3, 0, 2};

// Profile key names by FEATURESCALE; scale 5 has none (the card-id key).
const char* const kProfiles[FEATURESCALE_NONE] = {"Safe", "Basic", "Typical", "Advance", "CustomPdt"};

// Capacities of the system registry's file-name values and of a joined path.
const ULONG kFileNameBytes = 512;
const ULONG kPathBytes = 520;
const ULONG kCardIdChars = 44;
// Largest connection count whose list size fits in 32 bits.
const ULONG kMaxConnections = 0xFFFFFFFFUL / sizeof(GUID);

// Appends 8-bit text to out[at..], keeping a terminator within chars.
ULONG Append(WCHAR* out, ULONG at, ULONG chars, const char* text)
{
    while (*text != 0 && at + 1 < chars) out[at++] = WCHAR(*text++);
    out[at] = 0;
    return at;
}

ULONG Append(WCHAR* out, ULONG at, ULONG chars, const WCHAR* text)
{
    while (*text != 0 && at + 1 < chars) out[at++] = *text++;
    out[at] = 0;
    return at;
}

// The card id of a hardware record in one of the named forms.
void CardId(const _stHardwareInfo& hw, CardIdForm form, WCHAR out[kCardIdChars + 1])
{
    static const char hex[] = "0123456789ABCDEF";
    struct Field {
        ULONG at, digits, value;
    } const fields[] = {{8, 4, hw.vendorID}, {17, 4, hw.deviceID}, {29, 8, hw.subsys}, {42, 2, hw.rev}};
    const ULONG length = form == FORM_FULL ? 44 : form == FORM_NO_REVISION ? 37 : 21;
    Append(out, 0, kCardIdChars + 1, "PCI&VEN_0000&DEV_0000&SUBSYS_00000000&REV_00");
    for (const Field& f : fields) {
        for (ULONG d = 0; d < f.digits; ++d) out[f.at + d] = WCHAR(hex[(f.value >> (4 * (f.digits - 1 - d))) & 15]);
    }
    out[length] = 0;
    if (form == FORM_ANY_SUBSYS) Append(out, length, kCardIdChars + 1, "&SUBSYS_FFFFFFFF");
}

// Reads a value of at most *size bytes; *size becomes the bytes read (or,
// with 234, the bytes needed). The engine's result.
LONG QueryValue(IasDevReg* reg, DEVREG_HKEY key, const char* name, void* out, DWORD* size)
{
    WCHAR valueName[16];
    Append(valueName, 0, 16, name);
    DWORD type = 0;
    return reg->RegQueryValueEx(key, valueName, nullptr, &type, static_cast<BYTE*>(out), size);
}

// A value of at most the given size (DWORDs, GUIDs, bounded texts).
bool QueryValue(IasDevReg* reg, DEVREG_HKEY key, const char* name, void* out, DWORD capacity)
{
    return QueryValue(reg, key, name, out, &capacity) == 0;
}

}  // namespace

HRESULT _ToHRESULT(LONG result) { return result == 0 ? S_OK : E_FAIL; }

// ---------------------------------------------------------------------------
// Construction: the facets and where the databases are

SettingRetMgr::SettingRetMgr(IasOSSrv* os, void* device, ULONG)
    : m_refs(1),
      m_settings(nullptr),
      m_system(nullptr),
      m_os(os),
      m_devReg(nullptr),
      m_facets{},
      m_locations{},
      m_current{},
      m_mode(FEATUREMODE_PRODUCT_FEATURE),
      m_scale(FEATURESCALE_NONE),
      m_currentReg(nullptr),
      m_profileKey(nullptr),
      m_prepared(0),
      m_initialState(FMGR_STATE_INITIAL_DEFAULT),
      m_device(device),
      m_hardware{}
{
    m_os->AddRef();
    void* p = nullptr;
    if (SUCCEEDED(m_os->QueryInterface(IID_IasSettings, &p))) m_settings = static_cast<IasSettings*>(p);
    p = nullptr;
    if (SUCCEEDED(m_os->QueryInterface(IID_IasSystem, &p))) m_system = static_cast<IasSystem*>(p);
    p = nullptr;
    if (SUCCEEDED(m_os->QueryInterface(IID_IasDevReg, &p))) m_devReg = static_cast<IasDevReg*>(p);
    for (Facet& f : m_facets) {
        p = nullptr;
        if (FAILED(m_os->TvCreateInstance(CLSID_TvOSSrv, m_os, 1, IID_IasDevReg, &p)) || p == nullptr) continue;
        f.object = static_cast<ITvUnknown*>(p);
        m_os->RegisterAggregate(f.object);
        p = nullptr;
        if (SUCCEEDED(f.object->QueryInterface(IID_IasDevReg, &p))) f.reg = static_cast<IasDevReg*>(p);
    }
    if (m_system == nullptr || FAILED(m_system->GetHardwareInfo(m_device, &m_hardware))) m_hardware = {};
    _CheckDataBase();
}

SettingRetMgr::~SettingRetMgr()
{
    _CloseDataBase();
    if (m_settings != nullptr) m_settings->Release();
    if (m_system != nullptr) m_system->Release();
    if (m_devReg != nullptr) m_devReg->Release();
    for (Facet& f : m_facets) {
        if (f.reg != nullptr) f.reg->Release();
        if (f.object != nullptr) {
            m_os->UnregisterAggregate(f.object);
            f.object->Release();  // slot 2 of the created facet: its own release
        }
    }
    m_os->Release();
}

void SettingRetMgr::_CheckDataBase()
{
    if (m_settings == nullptr) return;
    WCHAR path[32];
    void* key = nullptr;
    Append(path, 0, 32, "DATABASE");
    if (SUCCEEDED(m_settings->OpenKey(IASSET_ROOT_CONTROL, path, &key))) {
        WCHAR name[16];
        Append(name, 0, 16, "InitCount");
        ULONG count = 0;
        ULONG size = sizeof(count);
        IASSET_TYPE type;
        if (SUCCEEDED(m_settings->QueryValue(key, name, &type, &count, &size)) && size == sizeof(count))
            m_initialState = enFMgrInitialState(count);
        m_settings->CloseKey(key);
    }
    for (ULONG row = 0; row < FMGR_ROWS; ++row) {
        const SearchRow& r = kRows[row];
        IasDevReg* reg = m_facets[r.kind].reg;
        Append(path, 0, 32, r.key);
        if (reg == nullptr || FAILED(m_settings->OpenKey(IASSET_ROOT_CONTROL, path, &key))) continue;
        for (ULONG i = 0; i < r.formCount; ++i) {
            WCHAR cardId[kCardIdChars + 1] = {};
            if (r.forms[i] != FORM_DEFAULT) CardId(m_hardware, r.forms[i], cardId);
            if (_TryDataBase(reg, key, r.forms[i] != FORM_DEFAULT ? cardId : nullptr, &m_locations[row])) break;
        }
        m_settings->CloseKey(key);
    }
}

// Opens the database that the value names (a null name: the default value)
// and records where it is; the database is closed again.
bool SettingRetMgr::_TryDataBase(IasDevReg* reg, void* key, const WCHAR* valueName, FMgrLocation* location)
{
    // One character more than the value may fill, so the name always ends.
    WCHAR fileName[kFileNameBytes / sizeof(WCHAR) + 1] = {};
    ULONG size = kFileNameBytes;
    IASSET_TYPE type;
    if (FAILED(m_settings->QueryValue(key, const_cast<WCHAR*>(valueName), &type, fileName, &size))) return false;
    WCHAR path[kPathBytes / sizeof(WCHAR) + 1] = {};
    if (m_system == nullptr || FAILED(m_system->GetDriverDataDirectory(path, kPathBytes))) return false;
    ULONG length = kPathBytes;
    if (m_os->AddPathToPath(path, fileName, &length) == nullptr) return false;
    // The record keeps 255 characters; a longer path is not taken.
    if (tvtext::Length(path) >= FMGR_PATH_CHARS) return false;
    TavrelHeaderTag tag = TavrelOpenExistingTag();
    if (!reg->InitDevReg(path, &tag)) return false;
    reg->Shutdown();
    location->reserved = 0;
    Append(location->path, 0, FMGR_PATH_CHARS, path);
    location->cardId[0] = 0;
    if (valueName != nullptr) Append(location->cardId, 0, FMGR_PATH_CHARS, valueName);
    return true;
}

// ---------------------------------------------------------------------------
// ITvUnknown

HRESULT SettingRetMgr::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == IID_ITvFeatureMgr) {
        *out = static_cast<ITvFeatureMgr*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG SettingRetMgr::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG SettingRetMgr::Release()
{
    ULONG n = m_os->InterlockedDecrement(&m_refs);
    if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return n;
}

void SettingRetMgr::DeletingDestructor(UINT flags)
{
    if (flags & TV_DELETE_MEMORY) {
        delete this;
    } else {
        this->~SettingRetMgr();
    }
}

// ---------------------------------------------------------------------------
// Preparing a database

enFMgrInitialState SettingRetMgr::GetInitCount() { return m_initialState; }

void SettingRetMgr::_ClearCurrent()
{
    m_currentReg = nullptr;
    m_profileKey = nullptr;
    m_current.reserved = 0;
    m_current.path[0] = 0;
}

void SettingRetMgr::_CloseDataBase()
{
    if (m_currentReg == nullptr) return;
    if (m_profileKey != nullptr) m_currentReg->RegCloseKey(m_profileKey);
    m_currentReg->Shutdown();
    _ClearCurrent();
}

// The profile key's path below the database root: the card id and the
// scale's profile name; without a card id, "Typical" for the silicon and
// board kinds, the profile name for the feature kinds. False for a scale
// without a profile name.
bool SettingRetMgr::_BuildProfilePath(WCHAR* out, ULONG chars) const
{
    out[0] = 0;
    const bool hasCardId = m_current.cardId[0] != 0;
    if (!hasCardId && m_mode >= FEATUREMODE_PRODUCT_SILICON) {
        Append(out, 0, chars, "Typical");
        return true;
    }
    if (m_scale < FEATURESCALE_SAFE || m_scale > FEATURESCALE_NONE) return false;
    const char* profile = m_scale == FEATURESCALE_NONE ? nullptr : kProfiles[m_scale];
    ULONG at = hasCardId ? Append(out, 0, chars, m_current.cardId) : 0;
    if (profile != nullptr) {
        if (at != 0) at = Append(out, at, chars, "\\");
        Append(out, at, chars, profile);
    }
    return true;
}

HRESULT SettingRetMgr::Prepare(FEATUREMODE mode, FEATURESCALE scale)
{
    // A database still open from an earlier Prepare is closed first: only
    // one profile key is current, and nothing may stay open unreferenced.
    _CloseDataBase();
    m_mode = mode;
    m_scale = scale;
    ULONG row;
    if (mode == FEATUREMODE_PRODUCT_FEATURE) {
        if (scale == FEATURESCALE_BASIC) {
            row = kGenericRow;
        } else if (m_locations[kSpecificRow].cardId[0] != 0) {
            row = kSpecificRow;
        } else {
            // No database for this very card: the generic one, at Basic
            // unless the custom profile was asked for.
            row = kGenericRow;
            if (scale != FEATURESCALE_CUSTOMPDT) m_scale = FEATURESCALE_BASIC;
        }
    } else if (mode > FEATUREMODE_PRODUCT_FEATURE && mode < FMGR_KINDS) {
        row = kRowOfKind[mode];
    } else {
        return E_FAIL;
    }
    m_current = m_locations[row];
    m_currentReg = m_facets[mode].reg;
    TavrelHeaderTag tag = TavrelOpenExistingTag();
    if (m_currentReg == nullptr || !m_currentReg->InitDevReg(m_current.path, &tag)) {
        _ClearCurrent();
        return E_FAIL;
    }
    WCHAR profile[FMGR_PATH_CHARS + 16];
    DEVREG_HKEY key = nullptr;
    if (!_BuildProfilePath(profile, FMGR_PATH_CHARS + 16) ||
        m_currentReg->RegOpenKey(m_currentReg->GetRootHKEY(), profile, &key) != 0 || key == nullptr) {
        m_currentReg->Shutdown();
        _ClearCurrent();
        return E_FAIL;
    }
    m_profileKey = key;
    m_os->InterlockedIncrement(&m_prepared);
    return S_OK;
}

HRESULT SettingRetMgr::Unprepare()
{
    // An Unprepare without a Prepare must not wrap the count.
    if (m_prepared == 0) return S_OK;
    if (m_os->InterlockedDecrement(&m_prepared) != 0) return S_OK;
    _CloseDataBase();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Reading the prepared database

HRESULT SettingRetMgr::Open(void* parent, const WCHAR* name, void** out)
{
    if (m_profileKey == nullptr) return E_FAIL;
    if (parent == nullptr) {
        *out = m_profileKey;
        return S_OK;
    }
    DEVREG_HKEY key = nullptr;
    LONG r = m_currentReg->RegOpenKey(static_cast<DEVREG_HKEY>(parent), name, &key);
    *out = key;
    return _ToHRESULT(r);
}

HRESULT SettingRetMgr::Close(void* key)
{
    if (key == nullptr || key == m_profileKey) return S_OK;
    if (m_currentReg == nullptr) return E_FAIL;
    return _ToHRESULT(m_currentReg->RegCloseKey(static_cast<DEVREG_HKEY>(key)));
}

HRESULT SettingRetMgr::GetFeature(void* key, REFGUID feature, Property_Value_Format* value)
{
    if (m_profileKey == nullptr) return E_FAIL;
    value->found = 1;
    WCHAR name[tvguid::kTextLength + 1];
    tvguid::Format(feature, name);
    DEVREG_HKEY sub = nullptr;
    if (m_currentReg->RegOpenKey(static_cast<DEVREG_HKEY>(key), name, &sub) != 0) {
        value->found = 0;
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    ULONG stored = 0;
    ULONG type = 0;
    if (QueryValue(m_currentReg, sub, "size", &stored, sizeof(stored)) &&
        QueryValue(m_currentReg, sub, "type", &type, sizeof(type))) {
        const ULONG capacity = value->size;
        value->type = type;
        value->size = stored;
        if (stored > capacity) {
            hr = E_INVALIDARG;
        } else {
            // The stored size bounds the read, and it is within the capacity.
            DWORD size = stored;
            hr = _ToHRESULT(QueryValue(m_currentReg, sub, "Data", value->data, &size));
            if (SUCCEEDED(hr)) value->size = size;
        }
    }
    m_currentReg->RegCloseKey(sub);
    return hr;
}

// Sub-key `index` of `key`, opened, with its name; null when there is none
// or nothing is prepared.
DEVREG_HKEY SettingRetMgr::_OpenSubKey(void* key, ULONG index, WCHAR* name)
{
    if (m_profileKey == nullptr) return nullptr;
    DEVREG_HKEY parent = static_cast<DEVREG_HKEY>(key);
    DEVREG_HKEY sub = nullptr;
    if (m_currentReg->RegEnumKey(parent, index, name, TVFMGR_KEY_NAME_CHARS) != 0 ||
        m_currentReg->RegOpenKey(parent, name, &sub) != 0)
        return nullptr;
    return sub;
}

HRESULT SettingRetMgr::EnumRenderer(void* key, ULONG index, WCHAR* name, GUID* renderer, WCHAR* configName,
                                    ULONG* flags)
{
    DEVREG_HKEY sub = _OpenSubKey(key, index, name);
    if (sub == nullptr) return E_FAIL;
    HRESULT hr = E_FAIL;
    GUID id = {};
    WCHAR config[TVFMGR_CONFIG_NAME_CHARS] = {};
    *flags = 0;
    if (QueryValue(m_currentReg, sub, "RendererID", &id, sizeof(id)) &&
        QueryValue(m_currentReg, sub, "Flags", flags, sizeof(*flags)) &&
        QueryValue(m_currentReg, sub, "ConfigName", config, sizeof(config))) {
        // A binary value may fill the field: the copy always ends in a terminator.
        config[TVFMGR_CONFIG_NAME_CHARS - 1] = 0;
        *renderer = id;
        Append(configName, 0, TVFMGR_CONFIG_NAME_CHARS, config);
        hr = S_OK;
    }
    m_currentReg->RegCloseKey(sub);
    return hr;
}

HRESULT SettingRetMgr::EnumComponent(void* key, ULONG index, WCHAR* name, GUID* component, GUID* classId,
                                     GUID* connections, ULONG* count, ULONG*)
{
    DEVREG_HKEY sub = _OpenSubKey(key, index, name);
    if (sub == nullptr) return E_FAIL;
    GUID componentId = {};
    GUID cls = {};
    ULONG n = 0;
    HRESULT hr = E_FAIL;
    if (QueryValue(m_currentReg, sub, "componentID", &componentId, sizeof(componentId)) &&
        QueryValue(m_currentReg, sub, "classID", &cls, sizeof(cls)) &&
        QueryValue(m_currentReg, sub, "connections", &n, sizeof(n)) && n <= kMaxConnections) {
        *component = componentId;
        *classId = cls;
        hr = S_OK;
    }
    if (SUCCEEDED(hr) && n > 0) {
        const ULONG bytes = n * sizeof(GUID);
        BYTE* list = static_cast<BYTE*>(m_os->LockedHeapAlloc(bytes));
        if (list == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            // A shorter stored list leaves zero identifiers, not stale memory.
            std::memset(list, 0, bytes);
            DWORD size = bytes;
            hr = _ToHRESULT(QueryValue(m_currentReg, sub, "connectionList", list, &size));
            if (SUCCEEDED(hr) && n <= TV_MAX_CONNECTIONS) std::memcpy(connections, list, bytes);
            m_os->LockedHeapFree(list);
        }
    }
    if (SUCCEEDED(hr)) *count = n;
    m_currentReg->RegCloseKey(sub);
    return hr;
}

// ---------------------------------------------------------------------------

HRESULT NewSettingRetMgr(SettingRetMgr** out, IasOSSrv* os, void* device, ULONG language)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (os == nullptr) return E_POINTER;
    SettingRetMgr* manager = new SettingRetMgr(os, device, language);
    if (manager == nullptr) return E_OUTOFMEMORY;
    *out = manager;
    return S_OK;
}
