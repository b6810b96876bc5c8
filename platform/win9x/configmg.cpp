// CONFIGMG's device nodes and MMDEVLDR's environment strings.
#include "configmg.h"

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vmmreg.h"

namespace {

// One device node. Parent is 0 for the root alone, Config is all zeros until one is set, and
// Handler stays null until a driver registers.
struct Node {
    std::string Id;
    DEVNODE Parent;
    CMCONFIG Config{};
    CMCONFIGHANDLER Handler = nullptr;
    PVOID Ref = nullptr;
};

// All state of the device tree and the environment strings, guarded by the one Lock. The mutex is
// not recursive, so code holding it must not call another function here that takes it.
struct CmState {
    std::mutex Lock;
    std::map<DEVNODE, Node> Nodes{{1, Node{"HTREE\\ROOT\\0", 0}}};
    // Counts upward and is not rewound by Tv9xResetDevNodes, so a number from before a reset does
    // not come to name a new node.
    DEVNODE Next = 2;
    std::map<std::string, std::string> Env;  // names upper case
};

CmState& Cm()
{
    static CmState c;
    return c;
}

// Must equal the key under which CmState creates the root entry.
constexpr DEVNODE kRoot = 1;

// Changes ASCII letters only, so the result does not depend on the C locale. The name must not be
// null.
std::string UpperName(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

CONFIGRET CopyOut(const std::string& text, char* buffer, DWORD length)
{
    if (!buffer) return CR_INVALID_POINTER;
    // The terminator needs room as well: a text of 10 characters requires a length of 11. On
    // failure nothing is written to the buffer.
    if (text.size() + 1 > length) return CR_BUFFER_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return CR_SUCCESS;
}

// Runs f on the devnode's record under the lock; CR_INVALID_DEVNODE when
// there is none.
template <class F>
CONFIGRET WithNode(DEVNODE devnode, F f)
{
    CmState& c = Cm();
    // Held while f runs, so f must stay short and must not call back into a function that locks.
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Nodes.find(devnode);
    return it == c.Nodes.end() ? CR_INVALID_DEVNODE : f(it->second);
}

}  // namespace

VXDAPI CONFIGRET CONFIGMG_Locate_DevNode(DEVNODE* devnode, const char* deviceId, DWORD /*flags*/)
{
    if (!devnode) return CR_INVALID_POINTER;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    // No identifier, null or empty, means the root of the tree.
    if (!deviceId || !*deviceId) {
        *devnode = kRoot;
        return CR_SUCCESS;
    }
    // Device identifiers compare without regard to case. Tv9xCreateDevNode refuses duplicates by
    // the same test, so at most one node can match.
    for (auto& [dn, n] : c.Nodes)
        if (strcasecmp(n.Id.c_str(), deviceId) == 0) {
            *devnode = dn;
            return CR_SUCCESS;
        }
    return CR_NO_SUCH_DEVNODE;
}

VXDAPI CONFIGRET CONFIGMG_Get_Device_ID(DEVNODE devnode, char* buffer, DWORD length, DWORD /*flags*/)
{
    return WithNode(devnode, [&](Node& n) { return CopyOut(n.Id, buffer, length); });
}

VXDAPI CONFIGRET CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE devnode, DWORD /*flags*/)
{
    if (!parent) return CR_INVALID_POINTER;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Nodes.find(devnode);
    // The root exists but has no parent, and it gets the same answer as an unknown node.
    if (it == c.Nodes.end() || it->second.Parent == 0) return CR_NO_SUCH_DEVNODE;
    *parent = it->second.Parent;
    return CR_SUCCESS;
}

VXDAPI CONFIGRET CONFIGMG_Get_DevNode_Key(DEVNODE devnode, const char* subKey, char* buffer, DWORD length, DWORD flags)
{
    // The identifier is copied out so that the lock is released before the registry is read.
    std::string id;
    {
        CmState& c = Cm();
        std::lock_guard<std::mutex> g(c.Lock);
        auto it = c.Nodes.find(devnode);
        if (it == c.Nodes.end()) return CR_INVALID_DEVNODE;
        id = it->second.Id;
    }
    std::string key = "Enum\\" + id;
    // The hardware key is "Enum\" plus the identifier. The software key takes one more step: the
    // hardware key's Driver value, say "MEDIA\0000", is appended to the Class path.
    if (flags & CM_REGISTRY_SOFTWARE) {
        HKEY hk = 0;
        char driver[256];
        DWORD size = sizeof driver, type = 0;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), &hk) != ERROR_SUCCESS) return CR_NO_SUCH_DEVNODE;
        const LONG e = RegQueryValueEx(hk, "Driver", nullptr, &type, reinterpret_cast<BYTE*>(driver), &size);
        RegCloseKey(hk);
        if (e != ERROR_SUCCESS || type != REG_SZ || size == 0) return CR_NO_SUCH_DEVNODE;
        // A value that fills the whole array might have no terminator; this one keeps the append
        // below inside the array.
        driver[sizeof driver - 1] = 0;
        key = std::string("System\\CurrentControlSet\\Services\\Class\\") + driver;
    }
    if (subKey && *subKey) key += std::string("\\") + subKey;
    return CopyOut(key, buffer, length);
}

// Returns the new number, or 0 if the identifier is missing or taken or the parent is unknown. A
// parent of 0 stands for the root.
VXDAPI DEVNODE Tv9xCreateDevNode(const char* deviceId, DEVNODE parent)
{
    if (!deviceId || !*deviceId) return 0;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    if (parent == 0) parent = kRoot;
    if (!c.Nodes.count(parent)) return 0;
    for (auto& [dn, n] : c.Nodes)
        if (strcasecmp(n.Id.c_str(), deviceId) == 0) return 0;
    const DEVNODE dn = c.Next++;
    c.Nodes[dn] = Node{deviceId, parent};
    char key[64];
    // The number is written as eight hex digits, so node 2 gets "Config Manager\Enum\00000002".
    std::snprintf(key, sizeof key, "Config Manager\\Enum\\%08lX", static_cast<unsigned long>(dn));
    HKEY hk = 0;
    // The registry entry is an extra: if it cannot be created, the node still exists and its
    // number is returned.
    if (RegCreateKey(HKEY_DYN_DATA, key, &hk) == ERROR_SUCCESS) {
        const DWORD problem = 0;
        // Holds the identifier, the same text that CONFIGMG_Get_DevNode_Key puts after "Enum\", so
        // a reader can get from this entry to the hardware key.
        RegSetValueEx(hk, "HardWareKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(deviceId),
                      static_cast<DWORD>(std::strlen(deviceId) + 1));
        RegSetValueEx(hk, "Problem", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&problem), 4);
        RegCloseKey(hk);
    }
    return dn;
}

VXDAPI BOOL Tv9xSetDevNodeConfig(DEVNODE devnode, const CMCONFIG* config)
{
    // Counts are checked before anything is stored, so a configuration read back later has at most
    // 20 ports, 7 interrupts and 7 DMA channels.
    if (!config || config->wNumIOPorts > 20 || config->wNumIRQs > 7 || config->wNumDMAs > 7) return FALSE;
    return WithNode(devnode, [&](Node& n) {
               n.Config = *config;
               return static_cast<CONFIGRET>(CR_SUCCESS);
           }) == CR_SUCCESS;
}

VXDAPI CONFIGRET CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE devnode, DWORD /*flags*/)
{
    if (!config) return CR_INVALID_POINTER;
    // A node that was never given a configuration still succeeds and returns all zeros.
    return WithNode(devnode, [&](Node& n) {
        *config = n.Config;
        return static_cast<CONFIGRET>(CR_SUCCESS);
    });
}

VXDAPI CONFIGRET CONFIGMG_Register_Device_Driver(DEVNODE devnode, CMCONFIGHANDLER handler, PVOID refData,
                                                 DWORD /*flags*/)
{
    return WithNode(devnode, [&](Node& n) {
        // Replaces any earlier handler. Registering null removes it, and events sent to the node
        // then return CR_NO_SUCH_DEVNODE.
        n.Handler = handler;
        n.Ref = refData;
        return static_cast<CONFIGRET>(CR_SUCCESS);
    });
}

VXDAPI CONFIGRET Tv9xSendConfigEvent(DEVNODE devnode, DWORD function)
{
    return Tv9xSendConfigEventEx(devnode, function, 0);
}

VXDAPI CONFIGRET Tv9xSendConfigEventEx(DEVNODE devnode, DWORD function, DWORD subFunction)
{
    CMCONFIGHANDLER handler;
    PVOID ref;
    {
        CmState& c = Cm();
        std::lock_guard<std::mutex> g(c.Lock);
        auto it = c.Nodes.find(devnode);
        if (it == c.Nodes.end() || !it->second.Handler) return CR_NO_SUCH_DEVNODE;
        handler = it->second.Handler;
        ref = it->second.Ref;
    }
    // Called after the lock is released, so the handler may itself use the functions here. Its
    // return value goes straight back to the sender.
    return handler(function, subFunction, devnode, ref, 0);
}

VXDAPI VOID Tv9xResetDevNodes(void)
{
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    // erase returns the following iterator, which keeps the loop valid. The root stays, along with
    // its configuration and handler, and the environment strings are not touched.
    for (auto it = c.Nodes.begin(); it != c.Nodes.end();) it = it->first == kRoot ? std::next(it) : c.Nodes.erase(it);
}

VXDAPI const char* MMDEVLDR_GetEnvironmentString(const char* name)
{
    if (!name) return nullptr;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Env.find(UpperName(name));
    // The pointer leads into the stored string, so it holds only until that variable is changed or
    // removed. Callers that keep the text longer must copy it.
    return it == c.Env.end() ? nullptr : it->second.c_str();
}

VXDAPI VOID Tv9xSetEnvironmentString(const char* name, const char* value)
{
    if (!name) return;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    // A null value deletes the variable, while an empty one stores an empty string.
    if (value)
        c.Env[UpperName(name)] = value;
    else
        c.Env.erase(UpperName(name));
}

VXDAPI BOOL MMDEVLDR_SetEnvironmentString(const char* name, const char* value)
{
    // Stricter than the function it calls, refusing an empty name as well. A null value still
    // deletes and returns TRUE.
    if (!name || !*name) return FALSE;
    Tv9xSetEnvironmentString(name, value);
    return TRUE;
}

VXDAPI CONFIGRET MMDEVLDR_Register_Device_Driver(DEVNODE devnode, CMCONFIGHANDLER handler, PVOID refData)
{
    return CONFIGMG_Register_Device_Driver(devnode, handler, refData, 0);
}

VXDAPI CONFIGRET CONFIGMG_Get_Bus_Info(DEVNODE devnode, DWORD* busType, PVOID /*busInfo*/, DWORD /*size*/,
                                       DWORD /*flags*/)
{
    if (!busType) return CR_INVALID_POINTER;
    return WithNode(devnode, [&](Node& n) {
        // The part before the first backslash names the bus: "PCI\X\0" gives "PCI". An identifier
        // without a backslash is compared whole, and the root's "HTREE" falls through to
        // BusType_None.
        const std::string enumerator = UpperName(n.Id.substr(0, n.Id.find('\\')).c_str());
        *busType = enumerator == "PCI"      ? BusType_PCI
                   : enumerator == "ISAPNP" ? BusType_ISAPNP
                   : enumerator == "PCMCIA" ? BusType_PCMCIA
                                            : BusType_None;
        return static_cast<CONFIGRET>(CR_SUCCESS);
    });
}

VXDAPI CONFIGRET CONFIGMG_Read_Registry_Value(DEVNODE devnode, const char* subKey, const char* valueName,
                                              DWORD expectedType, PVOID buffer, DWORD* length, DWORD flags)
{
    if (!length) return CR_INVALID_POINTER;
    char key[512];
    // A key path too long for this array returns CR_BUFFER_SMALL, the same code as a data buffer
    // that is too small.
    const CONFIGRET r = CONFIGMG_Get_DevNode_Key(devnode, subKey, key, sizeof key, flags);
    if (r != CR_SUCCESS) return r;
    HKEY hk = 0;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, key, &hk) != ERROR_SUCCESS) return CR_NO_SUCH_VALUE;
    DWORD type = 0;
    const LONG e = RegQueryValueEx(hk, valueName, nullptr, &type, static_cast<BYTE*>(buffer), length);
    RegCloseKey(hk);
    if (e == ERROR_MORE_DATA) return CR_BUFFER_SMALL;
    // REG_NONE accepts a value of any type. The type is compared after the read, so on a mismatch
    // the buffer and length may already have been changed.
    if (e != ERROR_SUCCESS || (expectedType != REG_NONE && type != expectedType)) return CR_NO_SUCH_VALUE;
    return CR_SUCCESS;
}
