// Object manager: object references, the namespace and symbolic links.
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "iop.h"
#include "keinternal.h"
#include "keirql.h"

namespace {

// Bookkeeping is kept beside the object, keyed by its body pointer, rather than in a header in
// front of it.
struct ObjectEntry {
    POBJECT_TYPE Type;
    LONG References;
    std::u16string NameKey;  // key of the object's name, if it has one
};

struct NameEntry {
    std::u16string Name;    // as created
    PVOID Body = nullptr;   // a named object, or null for a symbolic link
    std::u16string Target;  // a link's target name
};

// One lock covers both maps, because a name and its object's entry must change together: a named
// object's NameKey is the key of its entry in Names.
struct ObjectManager {
    std::mutex Lock;
    std::unordered_map<PVOID, ObjectEntry> Objects;
    std::map<std::u16string, NameEntry> Names;  // by upper-cased canonical name
};

// Never deleted, so threads still running at process exit can use it.
ObjectManager& Om()
{
    static ObjectManager* om = new ObjectManager;
    return *om;
}

constexpr int kMaxLinkHops = 32;

// Maps character by character, so the length stays the same and an offset found in the result also
// fits the original; ObpLookupObject relies on this.
std::u16string Upcase(const std::u16string& s)
{
    std::u16string out(s);
    for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
    return out;
}

bool HasPrefixNoCase(const std::u16string& s, const std::u16string& prefix)
{
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (RtlUpcaseUnicodeChar(s[i]) != RtlUpcaseUnicodeChar(prefix[i])) return false;
    }
    return true;
}

// The exported symbols are pointers to pointers, so each type needs a variable whose address can
// be taken.
POBJECT_TYPE gDeviceTypePtr = &ObpDeviceType;
POBJECT_TYPE gDriverTypePtr = &ObpDriverType;
POBJECT_TYPE gFileTypePtr = &ObpFileType;
POBJECT_TYPE gEventTypePtr = &ObpEventType;

}  // namespace

extern "C" {
POBJECT_TYPE* IoDeviceObjectType = &gDeviceTypePtr;
POBJECT_TYPE* IoDriverObjectType = &gDriverTypePtr;
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;
}

std::u16string ObpCanonicalName(const std::u16string& name)
{
    static const std::u16string dos = u"\\DosDevices";
    if (HasPrefixNoCase(name, dos) && (name.size() == dos.size() || name[dos.size()] == u'\\'))
        return u"\\??" + name.substr(dos.size());
    return name;
}

// The new object starts with one reference, which belongs to the creator, and has no name until
// ObpInsertName.
VOID ObpCreateObject(PVOID body, POBJECT_TYPE type)
{
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    om.Objects[body] = ObjectEntry{type, 1, {}};
}

POBJECT_TYPE ObpTypeOf(PVOID body)
{
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto it = om.Objects.find(body);
    return it == om.Objects.end() ? nullptr : it->second.Type;
}

// The body must already be registered with ObpCreateObject, because the name key is stored in its
// entry. The name adds no reference: it disappears when the object's last reference goes.
NTSTATUS ObpInsertName(const std::u16string& name, PVOID body)
{
    // Names must fit a counted string with its terminator.
    if (name.size() < 2 || name.size() > 0x7FFE || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::u16string canonical = ObpCanonicalName(name);
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    std::u16string key = Upcase(canonical);
    auto inserted = om.Names.emplace(key, NameEntry{canonical, body, {}});
    if (!inserted.second) return STATUS_OBJECT_NAME_COLLISION;
    om.Objects[body].NameKey = key;
    return STATUS_SUCCESS;
}

// Takes the object out of the namespace without touching its references, so existing holders keep
// using it. Calling it again does nothing.
VOID ObpRemoveObjectName(PVOID body)
{
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto it = om.Objects.find(body);
    if (it == om.Objects.end() || it->second.NameKey.empty()) return;
    om.Names.erase(it->second.NameKey);
    it->second.NameKey.clear();
}

NTSTATUS ObpLookupObject(const std::u16string& name, PVOID* body, std::u16string* remainder)
{
    *body = nullptr;
    std::u16string path = ObpCanonicalName(name);
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    // Each pass follows one link or returns, so a chain of 32 links still resolves, while links
    // that form a loop end in "not found".
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        std::u16string upper = Upcase(path);
        const NameEntry* found = nullptr;
        // Starts past the leading backslash, so the first candidate is the whole first component.
        size_t end = 1;
        // The shortest named prefix on a component boundary decides, as
        // the namespace is walked directory by directory.
        while (!found) {
            end = upper.find(u'\\', end);
            if (end == std::u16string::npos) end = upper.size();
            auto it = om.Names.find(upper.substr(0, end));
            if (it != om.Names.end())
                found = &it->second;
            else if (end == upper.size())
                return STATUS_OBJECT_NAME_NOT_FOUND;
            else
                ++end;
        }
        std::u16string rest = path.substr(end);
        if (!found->Body) {
            // The target is made canonical here since IoCreateSymbolicLink stores it as given.
            path = ObpCanonicalName(found->Target) + rest;
            continue;
        }
        auto obj = om.Objects.find(found->Body);
        if (obj == om.Objects.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Counted before the lock is released, so the object cannot be deleted between being found
        // and being returned.
        ++obj->second.References;
        *body = found->Body;
        *remainder = rest;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

extern "C" {

// Only for an object that is still registered, in practice one the caller already has a reference
// to; an unknown pointer is a bug check.
VOID FASTCALL ObfReferenceObject(PVOID Object)
{
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto it = om.Objects.find(Object);
    if (it == om.Objects.end()) KeBugCheckEx(REFERENCE_BY_POINTER, 0, reinterpret_cast<ULONG_PTR>(Object), 0, 0);
    ++it->second.References;
}

// On the last reference the name and the entry go under the same lock, so no lookup can revive an
// object that is being deleted. The type is copied out first because the entry is gone by the time
// Delete is called.
VOID FASTCALL ObfDereferenceObject(PVOID Object)
{
    POBJECT_TYPE type;
    {
        ObjectManager& om = Om();
        std::lock_guard<std::mutex> guard(om.Lock);
        auto it = om.Objects.find(Object);
        if (it == om.Objects.end() || it->second.References <= 0)
            KeBugCheckEx(REFERENCE_BY_POINTER, 1, reinterpret_cast<ULONG_PTR>(Object), 0, 0);
        if (--it->second.References != 0) return;
        type = it->second.Type;
        if (!it->second.NameKey.empty()) om.Names.erase(it->second.NameKey);
        om.Objects.erase(it);
    }
    // The lock is released by now: it is not recursive, and a Delete routine that dropped a
    // reference to another object would otherwise deadlock.
    if (!type->Delete) return;
    // Deleting may send requests (a file's close), which must run at
    // PASSIVE_LEVEL: from a raised level, deletion moves to a worker, as
    // NT defers it.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        tvke::StartSystemThread("object deletion", [type, Object] { type->Delete(Object); }).detach();
        return;
    }
    type->Delete(Object);
}

// A null ObjectType accepts any type. On a mismatch no reference is taken.
NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                          KPROCESSOR_MODE AccessMode)
{
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto it = om.Objects.find(Object);
    if (it == om.Objects.end()) KeBugCheckEx(REFERENCE_BY_POINTER, 2, reinterpret_cast<ULONG_PTR>(Object), 0, 0);
    if (ObjectType && it->second.Type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ++it->second.References;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation)
{
    *Object = nullptr;
    PTV_HANDLE_OBJECT header;
    NTSTATUS status = TvHandleReference(Handle, TvHandleKindAny, &header);
    if (!NT_SUCCESS(status)) return status;
    // Only file and event handles map to an object type; other kinds leave it null and are refused
    // before the handle's own fields are read.
    POBJECT_TYPE type = header->Kind == IopHandleKindFile    ? &ObpFileType
                        : header->Kind == IopHandleKindEvent ? &ObpEventType
                                                             : nullptr;
    auto* handle = reinterpret_cast<IOP_HANDLE_OBJECT*>(header);
    if (!type || (ObjectType && type != ObjectType)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (AccessMode == UserMode && (DesiredAccess & ~handle->GrantedAccess & ~MAXIMUM_ALLOWED)) {
        status = STATUS_ACCESS_DENIED;
    } else {
        // Taken while the handle object is still held. The caller's reference then stands on its
        // own, and the handle object is released on success and failure alike.
        ObReferenceObject(handle->Object);
        *Object = handle->Object;
        if (HandleInformation) {
            HandleInformation->HandleAttributes = 0;
            HandleInformation->GrantedAccess = handle->GrantedAccess;
        }
    }
    TvHandleObjectRelease(header);
    return status;
}

// The name is copied under the lock and formatted afterwards. The text goes right behind the
// structure in the caller's buffer and Name.Buffer points to it, so the two must stay together. An
// unnamed object succeeds with an empty name and a null Buffer.
NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                 PULONG ReturnLength)
{
    std::u16string name;
    {
        ObjectManager& om = Om();
        std::lock_guard<std::mutex> guard(om.Lock);
        auto it = om.Objects.find(Object);
        if (it == om.Objects.end()) return STATUS_INVALID_PARAMETER;
        if (!it->second.NameKey.empty()) name = om.Names[it->second.NameKey].Name;
    }
    ULONG bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    // A 5-character name needs the structure plus 10 bytes and 2 for the terminator. The size is
    // reported even when the buffer is too small, so a caller can ask first and then allocate.
    ULONG needed = sizeof(OBJECT_NAME_INFORMATION) + (name.empty() ? 0 : bytes + sizeof(WCHAR));
    if (ReturnLength) *ReturnLength = needed;
    if (Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    auto* text = reinterpret_cast<PWSTR>(ObjectNameInfo + 1);
    ObjectNameInfo->Name.Length = static_cast<USHORT>(bytes);
    ObjectNameInfo->Name.MaximumLength = static_cast<USHORT>(name.empty() ? 0 : bytes + sizeof(WCHAR));
    ObjectNameInfo->Name.Buffer = name.empty() ? nullptr : text;
    if (!name.empty()) {
        std::memcpy(text, name.data(), bytes);
        text[name.size()] = 0;
    }
    return STATUS_SUCCESS;
}

// The target need not exist yet, as it is resolved at each lookup. Links share the map with object
// names, so either kind can collide with the other.
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    std::u16string link = IopString(SymbolicLinkName);
    std::u16string target = IopString(DeviceName);
    if (link.size() < 2 || link[0] != u'\\' || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::u16string canonical = ObpCanonicalName(link);
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto inserted = om.Names.emplace(Upcase(canonical), NameEntry{canonical, nullptr, target});
    return inserted.second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    std::u16string key = Upcase(ObpCanonicalName(IopString(SymbolicLinkName)));
    ObjectManager& om = Om();
    std::lock_guard<std::mutex> guard(om.Lock);
    auto it = om.Names.find(key);
    // An entry with a body is an object's name, which this call must not remove.
    if (it == om.Names.end() || it->second.Body) return STATUS_OBJECT_NAME_NOT_FOUND;
    om.Names.erase(it);
    return STATUS_SUCCESS;
}

}  // extern "C"
