// C9xSys: registry keys and values, hardware information from devnodes,
// PE modules through the OS services' loader, and drivers (VxDs) by binary
// class id.
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "configmg.h"
#include "peloader.h"
#include "sys9x.h"
#include "vmmmem.h"
#include "vxdldr.h"

// A VxD this layer loaded for a class id, with its loads.
struct C9xDriverNode {
    // Together with deviceId this identifies a node; loads counts the successful loads of that
    // pair.
    GUID clsid;
    DWORD deviceId;
    ULONG loads;
    C9xDriverNode* next;
};

// A key this layer handed out.
struct C9xKeyNode {
    // Membership in this list is what makes a key word acceptable to the other key methods.
    HKEY key;
    C9xKeyNode* next;
};

namespace {

// The two root words are small constants in place of real keys; they are tested before the list
// and are never closed.
constexpr ULONG_PTR kRootMachine = 1;
constexpr ULONG_PTR kRootControl = 2;

// Only a bad key keeps its own code; every other registry error, the end of an enumeration
// included, becomes E_FAIL.
HRESULT FromRegistry(LONG error)
{
    if (error == ERROR_SUCCESS) return S_OK;
    return error == ERROR_BADKEY ? E_HANDLE : E_FAIL;
}

// Any type besides string and DWORD is reported as binary.
ISYSASSET_TYPE AssetType(DWORD registryType)
{
    return registryType == REG_SZ ? ISYSASSET_SZ : registryType == REG_DWORD ? ISYSASSET_DWORD : ISYSASSET_BINARY;
}

// The hexadecimal text after "<field>_" in a key name, ending at '&', ',',
// '\' or the end; false when the field is not there or has no digits.
bool FieldOf(const char* text, const char* field, ULONG* value)
{
    const size_t n = std::strlen(field);
    for (const char* p = text; *p; ++p) {
        // A field counts only at the start of the text or after '\' or '&', so looking for "DEV"
        // does not match inside "SUBDEV_1". p[n] can be read because n characters have just
        // matched.
        if ((p != text && p[-1] != '\\' && p[-1] != '&') || strncasecmp(p, field, n) != 0 || p[n] != '_') continue;
        ULONG v = 0;
        int digits = 0;
        for (const char* q = p + n + 1; *q && *q != '&' && *q != ',' && *q != '\\'; ++q, ++digits) {
            const char c = *q;
            const int d = c >= '0' && c <= '9'                     ? c - '0'
                          : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                   : -1;
            // Eight digits fill the 32-bit value, so a ninth fails. The first matching field
            // decides: if its text is bad, later ones are not tried.
            if (d < 0 || digits == 8) return false;
            // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then 16 + 10 = 26.
            v = v << 4 | static_cast<ULONG>(d);
        }
        if (digits == 0) return false;
        *value = v;
        return true;
    }
    return false;
}

// The four identity fields of a text; false when any is missing.
bool IdsOf(const char* text, _stHardwareInfo* info)
{
    // Stops at the first field missing, and the fields found before it stay written in info.
    return FieldOf(text, "VEN", &info->vendorID) && FieldOf(text, "DEV", &info->deviceID) &&
           FieldOf(text, "SUBSYS", &info->subsys) && FieldOf(text, "REV", &info->rev);
}

// A GUID in the text form {8-4-4-4-12}.
bool ParseGuid(const char* text, GUID* guid)
{
    unsigned int d1, d2, d3, b[8];
    char end;
    // 38 is 32 digits, four dashes and two braces. Exactly 11 conversions must succeed; a twelfth
    // would mean a character after the closing brace.
    if (std::strlen(text) != 38 || std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0],
                                               &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &end) != 11)
        return false;
    // The widths in the format are only maximums, so this pins the dashes to their places and
    // rejects groups of the wrong length.
    for (int i : {0, 9, 14, 19, 24})
        if (text[i] != (i == 0 ? '{' : '-')) return false;
    // guid is written only after every check, so a failed parse leaves it as it was.
    guid->Data1 = d1;
    guid->Data2 = static_cast<USHORT>(d2);
    guid->Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<UCHAR>(b[i]);
    return true;
}

// A string value of a key path below HKEY_LOCAL_MACHINE.
LONG ReadString(const char* keyPath, const char* name, char* out, DWORD capacity)
{
    HKEY key = 0;
    LONG e = RegOpenKey(HKEY_LOCAL_MACHINE, keyPath, &key);
    if (e != ERROR_SUCCESS) return e;
    // One byte is held back, so a value that fills the rest can still be terminated below.
    DWORD type = 0, size = capacity - 1;
    e = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    // A value of another type is treated as if it were absent.
    if (e == ERROR_SUCCESS && type != REG_SZ) e = ERROR_FILE_NOT_FOUND;
    if (e == ERROR_SUCCESS) out[size < capacity ? size : capacity - 1] = 0;
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

bool C9xSys::KnownKey(HKEY key) const
{
    for (C9xKeyNode* n = m_Keys; n; n = n->next)
        if (n->key == key) return true;
    return false;
}

// Turns a caller's key word into a real key, or 0 if it is unknown. *opened is non-zero only for
// the control root, which is opened anew on each call and must be closed by the caller; WithRoot
// does that.
HKEY C9xSys::RootKey(void* key, HKEY* opened)
{
    *opened = 0;
    const ULONG_PTR word = reinterpret_cast<ULONG_PTR>(key);
    if (word == kRootMachine) return HKEY_LOCAL_MACHINE;
    if (word == kRootControl) {
        if (RegOpenKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, opened) != ERROR_SUCCESS) return 0;
        return *opened;
    }
    return KnownKey(static_cast<HKEY>(word)) ? static_cast<HKEY>(word) : 0;
}

// Takes over the key: without memory for the node it closes it, so the caller must not. Each
// success adds a node, so a key handed out twice must be closed twice.
HRESULT C9xSys::HandOutKey(HKEY key, void** out)
{
    auto* node = static_cast<C9xKeyNode*>(_HeapAllocate(sizeof(C9xKeyNode), 0));
    if (!node) {
        RegCloseKey(key);
        return E_OUTOFMEMORY;
    }
    node->key = key;
    node->next = m_Keys;
    m_Keys = node;
    *out = reinterpret_cast<void*>(static_cast<ULONG_PTR>(key));
    return S_OK;
}

void C9xSys::CloseAllKeys()
{
    while (C9xKeyNode* n = m_Keys) {
        // The node leaves the list before it is freed, and its successor is read while it is still
        // valid.
        m_Keys = n->next;
        RegCloseKey(n->key);
        _HeapFree(n, 0);
    }
}

namespace {
// Runs f on the root of a key word, closing the control key it opened.
// A missing control key fails; any other unknown word is a bad handle.
template <class F>
HRESULT WithRoot(void* word, HKEY root, HKEY opened, F f)
{
    if (!root) return reinterpret_cast<ULONG_PTR>(word) == kRootControl ? E_FAIL : E_HANDLE;
    // f must finish before opened is closed, because for the control root the two are the same
    // key.
    const HRESULT hr = f(root);
    if (opened) RegCloseKey(opened);
    return hr;
}
}  // namespace

// Shared body of OpenKey and CreateKey. *out stays null on every failure, and a key that was
// opened passes to HandOutKey, which lists it for CloseKey.
HRESULT C9xSys::OpenOrCreateKey(void* key, TVCHAR* path, void** out, bool create)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    HKEY opened;
    HKEY root = RootKey(key, &opened);
    return WithRoot(key, root, opened, [&](HKEY r) {
        HKEY result = 0;
        const HRESULT hr = FromRegistry(create ? RegCreateKey(r, path, &result) : RegOpenKey(r, path, &result));
        return hr < 0 ? hr : HandOutKey(result, out);
    });
}

HRESULT C9xSys::OpenKey(void* key, TVCHAR* path, void** out) { return OpenOrCreateKey(key, path, out, false); }
HRESULT C9xSys::CreateKey(void* key, TVCHAR* path, void** out) { return OpenOrCreateKey(key, path, out, true); }

HRESULT C9xSys::EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity)
{
    HKEY opened;
    HKEY root = RootKey(key, &opened);
    return WithRoot(key, root, opened, [&](HKEY r) { return FromRegistry(RegEnumKey(r, index, name, capacity)); });
}

HRESULT C9xSys::EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, ISYSASSET_TYPE* type, void* data,
                          ULONG* dataSize)
{
    HKEY opened;
    HKEY root = RootKey(key, &opened);
    return WithRoot(key, root, opened, [&](HKEY r) {
        DWORD registryType = 0;
        const HRESULT hr = FromRegistry(
            RegEnumValue(r, index, name, nameSize, nullptr, &registryType, static_cast<BYTE*>(data), dataSize));
        // type is optional and is written only on success; the registry type never reaches the
        // caller untranslated.
        if (hr >= 0 && type) *type = AssetType(registryType);
        return hr;
    });
}

HRESULT C9xSys::QueryValue(void* key, TVCHAR* name, ISYSASSET_TYPE* type, void* data, ULONG* dataSize)
{
    HKEY opened;
    HKEY root = RootKey(key, &opened);
    return WithRoot(key, root, opened, [&](HKEY r) {
        DWORD registryType = 0;
        // dataSize goes straight to the registry call: capacity on entry, size of the data on
        // return.
        const HRESULT hr =
            FromRegistry(RegQueryValueEx(r, name, nullptr, &registryType, static_cast<BYTE*>(data), dataSize));
        if (hr >= 0 && type) *type = AssetType(registryType);
        return hr;
    });
}

HRESULT C9xSys::CloseKey(void* key)
{
    const ULONG_PTR word = reinterpret_cast<ULONG_PTR>(key);
    // Closing a root word succeeds and does nothing, so callers need not tell roots from opened
    // keys.
    if (word == kRootMachine || word == kRootControl) return S_OK;
    for (C9xKeyNode** link = &m_Keys; *link; link = &(*link)->next) {
        C9xKeyNode* n = *link;
        if (n->key != static_cast<HKEY>(word)) continue;
        *link = n->next;
        // Flushing first writes the key's changes to disk before the handle is gone.
        RegFlushKey(n->key);
        RegCloseKey(n->key);
        _HeapFree(n, 0);
        return S_OK;
    }
    return E_HANDLE;
}

// Strings take a different route from other types: they land in a sub-key's default value, while
// DWORD and binary data become a named value of the key itself.
HRESULT C9xSys::SetValue(void* key, TVCHAR* name, ISYSASSET_TYPE type, void* data, ULONG size)
{
    if (!data && size) return E_POINTER;
    HKEY opened;
    HKEY root = RootKey(key, &opened);
    return WithRoot(key, root, opened, [&](HKEY r) {
        if (type == ISYSASSET_SZ) {
            // A string goes into the default value of the sub-key called name.
            const char* text = static_cast<const char*>(data);
            // The size must include the terminator: "abc" with size 4 passes, with size 3 it is
            // refused, as is a null or zero-sized string.
            if (!text || strnlen(text, size) == size) return E_INVALIDARG;  // not terminated within its size
            return FromRegistry(RegSetValue(r, name, REG_SZ, text, size));
        }
        const DWORD registryType = type == ISYSASSET_DWORD ? REG_DWORD : REG_BINARY;
        return FromRegistry(RegSetValueEx(r, name, 0, registryType, static_cast<const BYTE*>(data), size));
    });
}

// ---------------------------------------------------------------------------
// Hardware information

HRESULT C9xSys::GetHardwareInfo(void* device, _stHardwareInfo* info)
{
    if (!info) return E_POINTER;
    // Cleared first, so fields that no source below fills read as zero.
    std::memset(info, 0, sizeof *info);
    char key[256];
    // Yields the registry path of the device's hardware key; the identity and the bus position are
    // both read from that text first.
    if (CONFIGMG_Get_DevNode_Key(static_cast<DEVNODE>(reinterpret_cast<ULONG_PTR>(device)), nullptr, key, sizeof key,
                                 CM_REGISTRY_HARDWARE) != CR_SUCCESS)
        return E_HANDLE;
    // When the path lacks one of the four identity fields, the device's HardwareID value is
    // searched instead.
    if (!IdsOf(key, info)) {
        char ids[256];
        const LONG e = ReadString(key, "HardwareID", ids, sizeof ids);
        if (e != ERROR_SUCCESS) return FromRegistry(e);
        // The result is not tested: a field this text lacks keeps what the key name gave, or zero.
        IdsOf(ids, info);
    }
    ULONG bus, function;
    // A last component such as "BUS_00&DEV_07&FUNC_01" gives bus 0, device 7 and function 1, all
    // read as hexadecimal.
    if (FieldOf(key, "BUS", &bus) && FieldOf(key, "FUNC", &function)) {
        info->busNum = bus;
        info->funcNum = function;
        info->busType = 1;
        ULONG device = 0;
        // Only the last component is searched, because an earlier "DEV_" field holds the device's
        // identity and FieldOf stops at the first match. The local device hides the devnode
        // parameter here.
        if (FieldOf(std::strrchr(key, '\\') ? std::strrchr(key, '\\') + 1 : key, "DEV", &device))
            info->instance = device;
        return S_OK;
    }
    // Else the last component is a number: bus type in the high byte,
    // function (bits 0-2) and device (bits 3-7) in the low byte.
    const char* last = std::strrchr(key, '\\');
    last = last ? last + 1 : key;
    char* end = nullptr;
    // Text that is not a number gives 0, and so bus type 255 below. busNum keeps its zero on this
    // path.
    const unsigned long number = std::strtoul(last, &end, 16);
    const BYTE high = static_cast<BYTE>(number >> 8);
    // For "0839" the high byte is 8, so the bus type is 1; the low byte 0x39 gives function 1 and
    // device 7.
    info->busType = high == 8 ? 1 : high == 240 ? 2 : 255;
    info->funcNum = number & 7;
    info->instance = (number >> 3) & 0x1F;
    return S_OK;
}

HRESULT C9xSys::GetHardwareInfo2(void* device, _stHardwareInfo2* info)
{
    if (!device) return E_HANDLE;
    if (!info) return E_POINTER;
    // The caller must fill in cbSize before the call; any other size is refused and the structure
    // is left unwritten.
    if (info->cbSize != TV_HWINFO2_SIZE_9X) return E_INVALIDARG;
    // Collected in a local structure first, so a failure leaves the caller's info unchanged.
    _stHardwareInfo ids;
    const HRESULT hr = GetHardwareInfo(device, &ids);
    if (hr < 0) return hr;
    info->busType = ids.busType;
    info->deviceType = 0;
    info->busNum = ids.busNum;
    info->funcNum = ids.funcNum;
    info->instance = ids.instance;
    info->vendorID = ids.vendorID;
    info->deviceID = ids.deviceID;
    info->subsys = ids.subsys;
    info->rev = ids.rev;
    info->HWClassID = GUID{};
    char path[128], text[64];
    // Padded to four upper-case digits, so vendor 0x8086 and device 0x71 look up
    // "VEN_8086&DEV_0071".
    std::snprintf(path, sizeof path, TV9X_CONTROL_KEY "\\HardwareID\\PCI\\VEN_%04lX&DEV_%04lX",
                  static_cast<unsigned long>(ids.vendorID), static_cast<unsigned long>(ids.deviceID));
    // The class id is optional: a missing or malformed one leaves the GUID all zero and is not an
    // error.
    if (ReadString(path, "HWCLSID", text, sizeof text) == ERROR_SUCCESS && !ParseGuid(text, &info->HWClassID))
        info->HWClassID = GUID{};
    // Also optional; the comparison is case-sensitive, and any other text keeps device type 0.
    if (ReadString(path, "DeviceType", text, sizeof text) == ERROR_SUCCESS) {
        if (std::strcmp(text, "AUDIO") == 0)
            info->deviceType = 1;
        else if (std::strcmp(text, "JOYSTICK") == 0)
            info->deviceType = 2;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Modules: the OS services' PE loader, reached through the outer object.

HRESULT C9xSys::LoadModule(TVCHAR* path, void** module)
{
    if (!module) return E_POINTER;
    *module = nullptr;
    IasOSSrv* os = nullptr;
    // The interface is fetched for each call and released right after the loader returns, so no
    // reference is kept between calls.
    if (m_UnknownOuter->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)) < 0 || !os) return E_FAIL;
    tCPEMODULEDATABASE* loaded = nullptr;
    const int result = CPELDR_LoadModule(os, &loaded, path);
    os->Release();
    if (result != CPELDR_OK) return E_FAIL;
    *module = loaded;
    return S_OK;
}

HRESULT C9xSys::UnloadModule(void* module)
{
    IasOSSrv* os = nullptr;
    if (m_UnknownOuter->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)) < 0 || !os) return E_FAIL;
    // The module goes back to the same loader that LoadModule used, so module must be a pointer
    // LoadModule returned.
    const int result = CPELDR_FreeModule(os, static_cast<tCPEMODULEDATABASE*>(module));
    os->Release();
    return result == CPELDR_OK ? S_OK : E_FAIL;
}

HRESULT C9xSys::GetProcAddress(void* module, char* name, void** function)
{
    if (!function) return E_POINTER;
    *function = CPELDR_GetAddress(static_cast<tCPEMODULEDATABASE*>(module), name);
    return *function ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Drivers: the VxD named by the class's "VXDName".

HRESULT C9xSys::DriverKey(REFCLSID clsid, HKEY* key)
{
    // Builds the same {8-4-4-4-12} form that ParseGuid reads, in upper case. On success the key is
    // open and the caller must close it.
    char path[160];
    std::snprintf(path, sizeof path,
                  TV9X_CONTROL_KEY "\\BinaryClassID\\{%08lX-%04lX-%04lX-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(clsid.Data1), static_cast<unsigned long>(clsid.Data2),
                  static_cast<unsigned long>(clsid.Data3), clsid.Data4[0], clsid.Data4[1], clsid.Data4[2],
                  clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
    return RegOpenKey(HKEY_LOCAL_MACHINE, path, key) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// Called after each successful load. A known pair of class id and device id only gains a load;
// otherwise a node with one load goes to the head.
HRESULT C9xSys::NoteDriver(REFCLSID clsid, DWORD deviceId)
{
    for (C9xDriverNode* n = m_Drivers; n; n = n->next)
        if (n->clsid == clsid && n->deviceId == deviceId) {
            ++n->loads;
            return S_OK;
        }
    auto* n = static_cast<C9xDriverNode*>(_HeapAllocate(sizeof(C9xDriverNode), 0));
    if (!n) return E_OUTOFMEMORY;
    *n = C9xDriverNode{clsid, deviceId, 1, m_Drivers};
    m_Drivers = n;
    return S_OK;
}

void C9xSys::ForgetDrivers()
{
    // Frees the records only; no VxD is unloaded here.
    while (C9xDriverNode* n = m_Drivers) {
        m_Drivers = n->next;
        _HeapFree(n, 0);
    }
}

namespace {
bool VxdName(HKEY key, char (&name)[256])
{
    // Leaves room for the terminator set below. A value that is missing, empty or not a string
    // gives false.
    DWORD type = 0, size = sizeof name - 1;
    if (RegQueryValueEx(key, "VXDName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0)
        return false;
    name[size] = 0;
    return name[0] != 0;
}
}  // namespace

HRESULT C9xSys::LoadDriver(REFCLSID clsid, FEATURESCALE scale)
{
    HKEY key = 0;
    if (DriverKey(clsid, &key) < 0) return E_FAIL;
    DWORD mask = 0, type = 0, size = sizeof mask;
    // Stands for every early way out below: a missing or wrongly sized ServiceType, a scale out of
    // range, no name, or a failed load.
    HRESULT hr = E_FAIL;
    // The scale is used as a shift count, so it must be below 32; the cast turns a negative one
    // into a large number, which fails too.
    if (RegQueryValueEx(key, "ServiceType", nullptr, &type, reinterpret_cast<BYTE*>(&mask), &size) == ERROR_SUCCESS &&
        size == sizeof mask && static_cast<ULONG>(scale) < 32) {
        // ServiceType has one bit for each scale: with mask 5 (bits 0 and 2), scale 2 loads the
        // VxD, while scale 1 skips it and still reports success.
        if (!(mask & (1UL << scale))) {
            hr = S_OK;  // not for this feature scale: skipped
        } else {
            char name[256];
            const VXD_DDB* ddb = nullptr;
            if (VxdName(key, name) && VXDLDR_LoadDevice(name, 1, &ddb) == 0 && ddb) {
                hr = NoteDriver(clsid, ddb->DDB_Req_Device_Number);
                // A load that cannot be recorded is undone, since UnloadDriver would never find
                // it.
                if (hr < 0) VXDLDR_UnloadDevice(ddb->DDB_Req_Device_Number, nullptr);
            }
        }
    }
    RegCloseKey(key);
    return hr;
}

// Each call undoes one load. If a class id has several nodes, the most recently added is taken
// first.
HRESULT C9xSys::UnloadDriver(REFCLSID clsid)
{
    // Only a VxD this layer loaded for that class id is unloaded.
    for (C9xDriverNode** link = &m_Drivers; *link; link = &(*link)->next) {
        C9xDriverNode* n = *link;
        if (!(n->clsid == clsid)) continue;
        const HRESULT hr = VXDLDR_UnloadDevice(n->deviceId, nullptr) == 0 ? S_OK : E_FAIL;
        // The load is counted off even if the unload failed, so the record goes after as many
        // calls as there were loads.
        if (--n->loads == 0) {
            *link = n->next;
            _HeapFree(n, 0);
        }
        return hr;
    }
    return E_FAIL;
}
