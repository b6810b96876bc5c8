// CONFIGMG's device nodes and MMDEVLDR's environment strings.
#include "configmg.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

#include "vmmreg.h"

namespace {

struct Node {
    std::string Id;
    DEVNODE Parent;
};

struct CmState {
    std::mutex Lock;
    std::map<DEVNODE, Node> Nodes{{1, Node{"HTREE\\ROOT\\0", 0}}};
    DEVNODE Next = 2;
    std::map<std::string, std::string> Env; // names upper case
};

CmState& Cm()
{
    static CmState c;
    return c;
}

constexpr DEVNODE kRoot = 1;

std::string UpperName(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

CONFIGRET CopyOut(const std::string& text, char* buffer, DWORD length)
{
    if (!buffer)
        return CR_INVALID_POINTER;
    if (text.size() + 1 > length)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return CR_SUCCESS;
}

} // namespace

VXDAPI CONFIGRET CONFIGMG_Locate_DevNode(DEVNODE* devnode, const char* deviceId, DWORD /*flags*/)
{
    if (!devnode)
        return CR_INVALID_POINTER;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    if (!deviceId || !*deviceId) {
        *devnode = kRoot;
        return CR_SUCCESS;
    }
    for (auto& [dn, n] : c.Nodes)
        if (strcasecmp(n.Id.c_str(), deviceId) == 0) {
            *devnode = dn;
            return CR_SUCCESS;
        }
    return CR_NO_SUCH_DEVNODE;
}

VXDAPI CONFIGRET CONFIGMG_Get_Device_ID(DEVNODE devnode, char* buffer, DWORD length, DWORD /*flags*/)
{
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Nodes.find(devnode);
    if (it == c.Nodes.end())
        return CR_INVALID_DEVNODE;
    return CopyOut(it->second.Id, buffer, length);
}

VXDAPI CONFIGRET CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE devnode, DWORD /*flags*/)
{
    if (!parent)
        return CR_INVALID_POINTER;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Nodes.find(devnode);
    if (it == c.Nodes.end() || it->second.Parent == 0)
        return CR_NO_SUCH_DEVNODE;
    *parent = it->second.Parent;
    return CR_SUCCESS;
}

VXDAPI CONFIGRET CONFIGMG_Get_DevNode_Key(DEVNODE devnode, const char* subKey, char* buffer, DWORD length,
                                          DWORD flags)
{
    std::string id;
    {
        CmState& c = Cm();
        std::lock_guard<std::mutex> g(c.Lock);
        auto it = c.Nodes.find(devnode);
        if (it == c.Nodes.end())
            return CR_INVALID_DEVNODE;
        id = it->second.Id;
    }
    std::string key = "Enum\\" + id;
    if (flags & CM_REGISTRY_SOFTWARE) {
        HKEY hk = 0;
        char driver[256];
        DWORD size = sizeof driver, type = 0;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), &hk) != ERROR_SUCCESS)
            return CR_NO_SUCH_DEVNODE;
        const LONG e = RegQueryValueEx(hk, "Driver", nullptr, &type, reinterpret_cast<BYTE*>(driver), &size);
        RegCloseKey(hk);
        if (e != ERROR_SUCCESS || type != REG_SZ || size == 0)
            return CR_NO_SUCH_DEVNODE;
        driver[sizeof driver - 1] = 0;
        key = std::string("System\\CurrentControlSet\\Services\\Class\\") + driver;
    }
    if (subKey && *subKey)
        key += std::string("\\") + subKey;
    return CopyOut(key, buffer, length);
}

VXDAPI DEVNODE Tv9xCreateDevNode(const char* deviceId, DEVNODE parent)
{
    if (!deviceId || !*deviceId)
        return 0;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    if (parent == 0)
        parent = kRoot;
    if (!c.Nodes.count(parent))
        return 0;
    for (auto& [dn, n] : c.Nodes)
        if (strcasecmp(n.Id.c_str(), deviceId) == 0)
            return 0;
    const DEVNODE dn = c.Next++;
    c.Nodes[dn] = Node{deviceId, parent};
    return dn;
}

VXDAPI VOID Tv9xResetDevNodes(void)
{
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    for (auto it = c.Nodes.begin(); it != c.Nodes.end();)
        it = it->first == kRoot ? std::next(it) : c.Nodes.erase(it);
}

VXDAPI const char* MMDEVLDR_GetEnvironmentString(const char* name)
{
    if (!name)
        return nullptr;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    auto it = c.Env.find(UpperName(name));
    return it == c.Env.end() ? nullptr : it->second.c_str();
}

VXDAPI VOID Tv9xSetEnvironmentString(const char* name, const char* value)
{
    if (!name)
        return;
    CmState& c = Cm();
    std::lock_guard<std::mutex> g(c.Lock);
    if (value)
        c.Env[UpperName(name)] = value;
    else
        c.Env.erase(UpperName(name));
}
