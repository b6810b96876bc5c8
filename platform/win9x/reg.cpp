// The registry tree and the Reg* services.
#include "vmmreg.h"

#include <strings.h>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps an in-memory registry tree and serves the Reg* calls from it. A call takes the one lock,
// turns its handle into a node, walks a subkey path if it has one, then reads or changes the
// values or subkeys found there. Opening or creating a key records a new handle that points
// straight at the node, so later calls skip the walk. Nodes are removed only by the reset, which
// drops the handles with them.
struct Value {
    std::string Name;
    DWORD Type;
    std::vector<BYTE> Data;
};

struct Key {
    std::string Name;
    // Held by pointer so that a node keeps its address when this vector grows; the handle table
    // stores raw pointers to nodes.
    std::vector<std::unique_ptr<Key>> Subkeys;  // creation order
    std::vector<Value> Values;                  // creation order; "" is the default
};

struct RegState {
    // Guards the trees and the handle table; the helpers below expect the caller to hold it.
    std::recursive_mutex Lock;
    Key LocalMachine;
    Key DynData;
    // Several handles may name the same node, and closing one leaves the others valid. The two
    // predefined roots are not entered here.
    std::map<HKEY, Key*> Open;
    HKEY NextHandle = 0x1000;
};

RegState& R()
{
    static RegState r;
    return r;
}

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Returns null for a handle that was never issued or is already closed, which callers report as
// ERROR_BADKEY.
Key* Resolve(RegState& r, HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) return &r.LocalMachine;
    if (key == HKEY_DYN_DATA) return &r.DynData;
    auto it = r.Open.find(key);
    return it == r.Open.end() ? nullptr : it->second;
}

// Walks (creating where asked) the path under `from`; ERROR_FILE_NOT_FOUND
// for a missing key, ERROR_INVALID_PARAMETER for an empty component.
LONG Walk(Key* from, const char* path, bool create, Key** out)
{
    Key* k = from;
    // A null or empty path names the starting key itself, so a handle can be opened again through
    // itself.
    if (path && *path) {
        std::string p(path);
        size_t pos = 0;
        // The bound includes p.size() so that a trailing backslash yields an empty last component
        // and is refused. For "A\B" the parts start at 0 and 2, then pos becomes 4, past the size
        // of 3, and the loop ends.
        while (pos <= p.size()) {
            const size_t end = std::min(p.find('\\', pos), p.size());
            const std::string part = p.substr(pos, end - pos);
            if (part.empty()) return ERROR_INVALID_PARAMETER;
            Key* next = nullptr;
            for (auto& s : k->Subkeys)
                if (SameName(s->Name, part)) next = s.get();
            if (!next) {
                if (!create) return ERROR_FILE_NOT_FOUND;
                // Keys made for earlier components stay in the tree even if a later component
                // turns out to be empty and the walk fails.
                k->Subkeys.push_back(std::make_unique<Key>());
                next = k->Subkeys.back().get();
                next->Name = part;
            }
            k = next;
            pos = end + 1;
        }
    }
    *out = k;
    return ERROR_SUCCESS;
}

// The key at the path under a handle; ERROR_BADKEY for an unknown handle.
LONG ResolvePath(RegState& r, HKEY key, const char* subKey, bool create, Key** out)
{
    Key* from = Resolve(r, key);
    return from ? Walk(from, subKey, create, out) : ERROR_BADKEY;
}

LONG OpenOrCreate(HKEY key, const char* subKey, PHKEY result, bool create)
{
    if (!result) return ERROR_INVALID_PARAMETER;
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k;
    const LONG rc = ResolvePath(r, key, subKey, create, &k);
    if (rc != ERROR_SUCCESS) return rc;
    // Each successful open gets a fresh number, even for a key that is already open.
    const HKEY h = r.NextHandle++;
    r.Open.emplace(h, k);
    *result = h;
    return ERROR_SUCCESS;
}

// A null name means the default value, stored under "". The pointer is good only until the next
// push_back on Values, so use it before the lock is released.
Value* FindValue(Key* k, const char* name)
{
    const std::string n = name ? name : "";
    for (Value& v : k->Values)
        if (SameName(v.Name, n)) return &v;
    return nullptr;
}

// Copies a value's type and data out under the size rules of the header.
LONG CopyOut(const Value& v, DWORD* type, BYTE* data, DWORD* cbData)
{
    // The type is written before the size checks, so a caller whose buffer is too small still
    // learns it.
    if (type) *type = v.Type;
    const DWORD size = static_cast<DWORD>(v.Data.size());
    if (!cbData) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (data) {
        // The needed size goes back with ERROR_MORE_DATA and no data is copied. With 10 bytes
        // stored and room for 4, the caller gets 10 and can retry. A null data pointer with cbData
        // is a plain size query and succeeds.
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, v.Data.data(), size);
    }
    *cbData = size;
    return ERROR_SUCCESS;
}

LONG Store(Key* k, const char* name, DWORD type, const BYTE* data, DWORD cbData)
{
    if (cbData && !data) return ERROR_INVALID_PARAMETER;
    Value* v = FindValue(k, name);
    if (!v) {
        // A new value goes at the end, so the indexes of existing values do not shift for a caller
        // that is enumerating.
        k->Values.push_back(Value{name ? name : "", type, {}});
        v = &k->Values.back();
    }
    v->Type = type;
    // Replaces the old bytes entirely; null data is accepted only with a zero count, which stores
    // an empty value.
    v->Data.assign(data, data + cbData);
    return ERROR_SUCCESS;
}

}  // namespace

VXDAPI LONG RegOpenKey(HKEY key, const char* subKey, PHKEY result) { return OpenOrCreate(key, subKey, result, false); }

VXDAPI LONG RegCreateKey(HKEY key, const char* subKey, PHKEY result) { return OpenOrCreate(key, subKey, result, true); }

VXDAPI LONG RegCloseKey(HKEY key)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    // The roots are not in the handle table, so closing them succeeds and changes nothing.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_DYN_DATA) return ERROR_SUCCESS;
    return r.Open.erase(key) ? ERROR_SUCCESS : ERROR_BADKEY;
}

VXDAPI LONG RegFlushKey(HKEY key)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    return Resolve(r, key) ? ERROR_SUCCESS : ERROR_BADKEY;
}

VXDAPI LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD cbName)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k = Resolve(r, key);
    if (!k) return ERROR_BADKEY;
    if (index >= k->Subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& n = k->Subkeys[index]->Name;
    // The buffer must hold the terminator too: a six-letter name needs cbName of at least 7.
    if (!name || cbName < n.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, n.c_str(), n.size() + 1);
    return ERROR_SUCCESS;
}

VXDAPI LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* cbName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                         DWORD* cbData)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k = Resolve(r, key);
    if (!k) return ERROR_BADKEY;
    if (index >= k->Values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->Values[index];
    // On this failure nothing is written, not even the needed length. On success cbName receives
    // the length without the terminator.
    if (!name || !cbName || *cbName < v.Name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, v.Name.c_str(), v.Name.size() + 1);
    *cbName = static_cast<DWORD>(v.Name.size());
    return CopyOut(v, type, data, cbData);
}

VXDAPI LONG RegQueryValueEx(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* cbData)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k = Resolve(r, key);
    if (!k) return ERROR_BADKEY;
    const Value* v = FindValue(k, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    return CopyOut(*v, type, data, cbData);
}

VXDAPI LONG RegSetValueEx(HKEY key, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD cbData)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k = Resolve(r, key);
    if (!k) return ERROR_BADKEY;
    return Store(k, name, type, data, cbData);
}

VXDAPI LONG RegSetValue(HKEY key, const char* subKey, DWORD type, const char* data, DWORD /*cbData*/)
{
    if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    Key* k;
    const LONG rc = ResolvePath(r, key, subKey, true, &k);
    if (rc != ERROR_SUCCESS) return rc;
    // The length is taken from the string and the caller's count is ignored; "abc" is stored as 4
    // bytes with its terminator.
    return Store(k, "", REG_SZ, reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(std::strlen(data) + 1));
}

VXDAPI VOID Tv9xResetRegistry(void)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    // The table goes first because its pointers lead into the trees replaced next. NextHandle
    // keeps counting, so a handle from before the reset is not issued again and gives
    // ERROR_BADKEY.
    r.Open.clear();
    r.LocalMachine = Key{};
    r.DynData = Key{};
}

VXDAPI DWORD Tv9xOpenKeys(void)
{
    RegState& r = R();
    std::lock_guard<std::recursive_mutex> g(r.Lock);
    return static_cast<DWORD>(r.Open.size());
}
