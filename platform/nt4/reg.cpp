// The in-memory registry and its Zw routines.
//
// One lock guards the whole tree. A key handle holds its key node alive
// (shared ownership), so a key deleted while handles are open on it stays a
// detached node marked deleted until the last handle goes.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ntregistry.h"
#include "reg_util.h"

namespace {

using Name = std::u16string;
using NameView = std::u16string_view;

// A value keeps the spelling of the name it was first set with; lookups ignore case. An empty name
// is the key's unnamed value. The type is stored as given and not checked against the data.
struct Value {
    Name name;
    ULONG titleIndex = 0;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

// Upper case as key names compare: ASCII inline, the rest by the Rtl table.
inline WCHAR UpChar(WCHAR c)
{
    // Lower-case ASCII letters lie 0x20 above the upper-case ones: 0x61 becomes 0x41.
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 0x20) : c;
    return RtlUpcaseUnicodeChar(c);
}

// Orders names as their upper-cased forms do, without making those: a
// lookup by the caller's name allocates nothing. Upper-casing twice gives
// the same, so stored (upper-cased) names and the caller's compare alike.
struct UpcaseLess {
    using is_transparent = void;
    // The first differing character decides, and otherwise the shorter name comes first.
    // "Software" and "SOFTWARE" are less than each other in neither direction, so the map takes
    // them as one key.
    bool operator()(NameView a, NameView b) const
    {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const WCHAR x = UpChar(a[i]);
            const WCHAR y = UpChar(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

// A node of the tree. Parents own their children through the map, while the way back is a plain
// pointer, since shared ownership in both directions would form a cycle that is never freed. The
// node's own name keeps the caller's spelling; only the map key is upper-cased.
struct Key {
    Name name;
    Name className;
    ULONG titleIndex = 0;
    Key* parent = nullptr;                                      // null for the root and for deleted keys
    std::map<Name, std::shared_ptr<Key>, UpcaseLess> children;  // by upper-cased name
    // In the order first set. ZwEnumerateValueKey's Index is a position in this vector, so a
    // deletion moves the later values down by one.
    std::vector<Value> values;
    LARGE_INTEGER lastWrite{};
    // Set once and not cleared again. Every use of a key handle tests it under g_lock, in OnKey or
    // in Resolve.
    bool deleted = false;
};

// What a key handle refers to. Several handles may share one Key, each through its own KeyObject.
struct KeyObject : TV_HANDLE_OBJECT {
    std::shared_ptr<Key> key;
};

// Guards g_root and every field of every node reachable from it.
std::mutex g_lock;
std::shared_ptr<Key> g_root;

LARGE_INTEGER Now()
{
    // 100-ns units since 1601-01-01, as NT counts system time.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    LARGE_INTEGER t;
    // Nanoseconds divided by 100 give the units: one second after the start of 1970 is
    // 116444736000000000 + 10000000.
    t.QuadPart = kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
    return t;
}

Name Upcase(NameView s)
{
    Name u(s);
    for (auto& c : u) {
        c = UpChar(c);
    }
    return u;
}

std::shared_ptr<Key> NewKey(NameView name, Key* parent)
{
    // Sets only the link up to the parent; the caller must also put the node into the parent's
    // children.
    auto k = std::make_shared<Key>();
    k->name = Name(name);
    k->parent = parent;
    k->lastWrite = Now();
    return k;
}

// Called with g_lock held.
Key* Root()
{
    // Built on first use and again after TvRegReset has dropped the old tree.
    if (!g_root) {
        g_root = NewKey(u"REGISTRY", nullptr);
        for (NameView hive : {NameView(u"MACHINE"), NameView(u"USER")}) {
            // The hive names are already upper case, so they serve as map keys without Upcase.
            g_root->children[Name(hive)] = NewKey(hive, g_root.get());
        }
    }
    return g_root.get();
}

void MarkDeleted(Key* k)
{
    // The whole subtree is marked, so a handle open on any descendant also gets
    // STATUS_KEY_DELETED. Call with g_lock held.
    for (auto& child : k->children) {
        MarkDeleted(child.second.get());
    }
    k->deleted = true;
    // A handle can keep this node alive longer than its parent, so the plain pointer must not stay
    // behind.
    k->parent = nullptr;
}

// The cast makes delete run KeyObject's destructor, which gives up its share of the Key.
void DestroyKeyObject(PTV_HANDLE_OBJECT object) { delete static_cast<KeyObject*>(object); }

// Text of a counted string; STATUS_SUCCESS or the fault of the string.
NTSTATUS View(PCUNICODE_STRING s, NameView* out)
{
    // A null string and a zero length both count as an empty name, which is valid: it means the
    // unnamed value, or the root handle's own key. Buffer isn't looked at in this case.
    if (s == nullptr || s->Length == 0) {
        *out = NameView();
        return STATUS_SUCCESS;
    }
    // An odd byte count can't be whole 16-bit characters. On success the view points into the
    // caller's buffer, without a copy, and is good only while that buffer is.
    if ((s->Length & 1) != 0 || s->Buffer == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *out = NameView(s->Buffer, s->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// A key handle looked up and held for the length of one call.
class HeldKey : public TvHeldHandle<KeyObject, TvHandleKindKey> {
public:
    // Null until Reference has succeeded. OpenOrCreate relies on this when no root handle was
    // given; shared() has no such test and needs a held handle.
    Key* key() const { return get() == nullptr ? nullptr : get()->key.get(); }
    const std::shared_ptr<Key>& shared() const { return get()->key; }
};

// Runs op(key) on the live key a handle names, under the registry lock.
template <typename Op>
NTSTATUS OnKey(HANDLE handle, Op op)
{
    // Declared ahead of the guard so that it is destroyed after it: the lock is released first,
    // then the handle's reference. If that was the last one, the node is freed outside g_lock.
    HeldKey held;
    NTSTATUS status = held.Reference(handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Tested under the lock, since another thread may delete the key between Reference and here.
    if (held.key()->deleted) {
        return STATUS_KEY_DELETED;
    }
    return op(held);
}

// The same for a call that names a value of the key.
template <typename Op>
NTSTATUS OnValueName(HANDLE handle, PCUNICODE_STRING valueName, Op op)
{
    // The name is checked before the handle, so a malformed name is reported even when the handle
    // is bad too.
    NameView name;
    NTSTATUS status = View(valueName, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OnKey(handle, [&](HeldKey& held) { return op(held.key(), name); });
}

NTSTATUS NewHandle(const std::shared_ptr<Key>& key, PHANDLE out)
{
    // The nothrow form turns a failed allocation into a null pointer, which can be reported as a
    // status instead of an exception.
    auto* object = new (std::nothrow) KeyObject;
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TvHandleObjectInit(object, TvHandleKindKey, DestroyKeyObject);
    object->key = key;
    NTSTATUS status = TvHandleCreate(object, out);
    TvHandleObjectRelease(object);  // the table holds its own reference
    return status;
}

// Splits a key path into its names. An empty name inside the path is
// invalid; one trailing backslash is tolerated.
NTSTATUS SplitPath(NameView path, std::vector<NameView>* parts)
{
    // The number of backslashes plus one is the most names the path can hold, so the vector grows
    // only once.
    parts->reserve(std::count(path.begin(), path.end(), u'\\') + 1);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == NameView::npos) {
            end = path.size();
        }
        // Two backslashes in a row, or one at the very start, leave nothing between start and end.
        if (end == start) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        parts->push_back(path.substr(start, end - start));
        // Steps over the backslash. For "A\B\" start becomes 4, the path's size, and the loop ends
        // without an empty last name. An empty path yields no names and still succeeds.
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// Where a name in object attributes starts and the names below it. Takes
// g_lock's holder's view: call with g_lock held; the root handle's
// reference is kept in *rootHold for the call.
NTSTATUS Resolve(POBJECT_ATTRIBUTES attributes, HeldKey* rootHold, Key** start, std::vector<NameView>* parts)
{
    if (attributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NameView path;
    NTSTATUS status = View(attributes->ObjectName, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With a root handle the name is relative to that key, and an empty name means the key itself.
    if (attributes->RootDirectory != nullptr) {
        status = rootHold->Reference(attributes->RootDirectory);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!path.empty() && path[0] == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        // Resolve doesn't go through OnKey, so it must refuse deleted keys itself.
        if (rootHold->key()->deleted) {
            return STATUS_KEY_DELETED;
        }
        *start = rootHold->key();
        return SplitPath(path, parts);
    }
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    // The leading backslash is cut off, or SplitPath would see an empty first name.
    // "\Registry\Machine\X" splits into Registry, Machine and X; the first is then removed and the
    // other two are looked up from Root(). A lone "\" gives no names and is not found.
    status = SplitPath(path.substr(1), parts);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (parts->empty() || !tvreg::EqualNoCase((*parts)[0], u"REGISTRY")) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    parts->erase(parts->begin());
    *start = Root();
    return STATUS_SUCCESS;
}

// The child's entry in its parent, or null.
std::shared_ptr<Key>* Child(Key* k, NameView name)
{
    // The map compares without case, so the caller's spelling is used directly. The returned
    // pointer is good only while g_lock is held and the entry stays in the map.
    auto it = k->children.find(name);
    return it == k->children.end() ? nullptr : &it->second;
}

std::shared_ptr<Key> SharedOf(Key* k)
{
    // A null parent means the root here, not a deleted key, because Resolve has already refused
    // those.
    if (k->parent == nullptr) {
        return g_root;
    }
    return *Child(k->parent, k->name);
}

Value* FindValue(Key* k, NameView name)
{
    // A linear search. The returned pointer goes into the vector, so adding or erasing a value
    // makes it invalid.
    for (auto& v : k->values) {
        if (tvreg::EqualNoCase(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// One variable part of an information record.
struct Piece {
    ULONG offset;
    const void* data;
    ULONG size;
};

// Writes an information record by the NT rules: the fixed part must fit
// (else STATUS_BUFFER_TOO_SMALL, nothing written); then as much of each
// piece as fits; STATUS_BUFFER_OVERFLOW unless all of it fitted.
// *ResultLength is the whole record's size in every case.
NTSTATUS FillRecord(PVOID buffer, ULONG length, PULONG resultLength, const void* fixed, ULONG fixedSize,
                    std::initializer_list<Piece> pieces)
{
    ULONG required = fixedSize;
    // The required size is the furthest end of any piece, not the sum of the sizes, so padding
    // between pieces is counted. Empty pieces don't add to it.
    for (const Piece& p : pieces) {
        if (p.size > 0 && p.offset + p.size > required) {
            required = p.offset + p.size;
        }
    }
    *resultLength = required;
    if (length < fixedSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<UCHAR*>(buffer);
    RtlCopyMemory(out, fixed, fixedSize);
    for (const Piece& p : pieces) {
        // A piece that starts past the buffer is skipped before the subtraction below, which would
        // wrap.
        if (p.offset >= length || p.size == 0) {
            continue;
        }
        // For a piece at offset 28 of size 4, a length of 30 copies 2 bytes and the call ends in
        // STATUS_BUFFER_OVERFLOW.
        ULONG n = length - p.offset < p.size ? length - p.offset : p.size;
        RtlCopyMemory(out + p.offset, p.data, n);
    }
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

ULONG Bytes(const Name& s) { return static_cast<ULONG>(s.size() * sizeof(WCHAR)); }

NTSTATUS FillKeyInformation(Key* k, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length, PULONG resultLength)
{
    // A null buffer is accepted with length 0, so a caller can ask for the size alone: FillRecord
    // sets *ResultLength and returns STATUS_BUFFER_TOO_SMALL.
    if (resultLength == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Stands in ClassOffset when the key has no class name.
    const ULONG noClass = 0xFFFFFFFF;
    switch (cls) {
    case KeyBasicInformation: {
        KEY_BASIC_INFORMATION r{};
        r.LastWriteTime = k->lastWrite;
        r.TitleIndex = k->titleIndex;
        r.NameLength = Bytes(k->name);
        constexpr ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
        return FillRecord(buffer, length, resultLength, &r, fixed, {{fixed, k->name.data(), r.NameLength}});
    }
    case KeyNodeInformation: {
        KEY_NODE_INFORMATION r{};
        constexpr ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
        r.LastWriteTime = k->lastWrite;
        r.TitleIndex = k->titleIndex;
        r.NameLength = Bytes(k->name);
        r.ClassLength = Bytes(k->className);
        // The class name follows the key name directly; both have even byte counts, so it stays
        // aligned for 16-bit characters.
        r.ClassOffset = r.ClassLength ? fixed + r.NameLength : noClass;
        return FillRecord(
            buffer, length, resultLength, &r, fixed,
            {{fixed, k->name.data(), r.NameLength}, {fixed + r.NameLength, k->className.data(), r.ClassLength}});
    }
    case KeyFullInformation: {
        KEY_FULL_INFORMATION r{};
        constexpr ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
        r.LastWriteTime = k->lastWrite;
        r.TitleIndex = k->titleIndex;
        r.ClassLength = Bytes(k->className);
        r.ClassOffset = r.ClassLength ? fixed : noClass;
        r.SubKeys = static_cast<ULONG>(k->children.size());
        // The longest name and the longest class are found separately and may come from different
        // sub-keys. Both are in bytes without a terminator, and stay 0 when there are no sub-keys.
        for (auto& child : k->children) {
            r.MaxNameLen = std::max(r.MaxNameLen, Bytes(child.second->name));
            r.MaxClassLen = std::max(r.MaxClassLen, Bytes(child.second->className));
        }
        r.Values = static_cast<ULONG>(k->values.size());
        // The same for values: the longest name and the largest data need not belong to one value.
        for (auto& v : k->values) {
            r.MaxValueNameLen = std::max(r.MaxValueNameLen, Bytes(v.name));
            r.MaxValueDataLen = std::max(r.MaxValueDataLen, static_cast<ULONG>(v.data.size()));
        }
        return FillRecord(buffer, length, resultLength, &r, fixed, {{fixed, k->className.data(), r.ClassLength}});
    }
    }
    // Reached for an unknown information class; *ResultLength is left as it was.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS FillValueInformation(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                              PULONG resultLength)
{
    if (resultLength == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG dataLength = static_cast<ULONG>(v.data.size());
    switch (cls) {
    case KeyValueBasicInformation: {
        KEY_VALUE_BASIC_INFORMATION r{};
        constexpr ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        r.TitleIndex = v.titleIndex;
        r.Type = v.type;
        r.NameLength = Bytes(v.name);
        return FillRecord(buffer, length, resultLength, &r, fixed, {{fixed, v.name.data(), r.NameLength}});
    }
    case KeyValueFullInformation: {
        KEY_VALUE_FULL_INFORMATION r{};
        constexpr ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        r.TitleIndex = v.titleIndex;
        r.Type = v.type;
        r.NameLength = Bytes(v.name);
        // Rounds up to a multiple of 4 so that ULONG data is aligned. With a fixed part of 20
        // bytes and a name of 6, (20 + 6 + 3) & ~3 gives 28, leaving 2 bytes of padding.
        r.DataOffset = (fixed + r.NameLength + 3) & ~3UL;
        r.DataLength = dataLength;
        return FillRecord(buffer, length, resultLength, &r, fixed,
                          {{fixed, v.name.data(), r.NameLength}, {r.DataOffset, v.data.data(), dataLength}});
    }
    case KeyValuePartialInformation: {
        KEY_VALUE_PARTIAL_INFORMATION r{};
        constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        r.TitleIndex = v.titleIndex;
        r.Type = v.type;
        r.DataLength = dataLength;
        return FillRecord(buffer, length, resultLength, &r, fixed, {{fixed, v.data.data(), dataLength}});
    }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS OpenOrCreate(PHANDLE KeyHandle, POBJECT_ATTRIBUTES ObjectAttributes, bool create, ULONG TitleIndex,
                      PUNICODE_STRING Class, PULONG Disposition)
{
    // Must come first, as the handle is cleared right after. Any later failure in checking or path
    // lookup then leaves the caller a null handle.
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    NameView className;
    NTSTATUS status = View(Class, &className);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // These outlive the locked block. rootHold gives up its reference only after g_lock is free,
    // and found keeps the key alive until NewHandle has taken its own share. A key deleted in
    // between still gets a handle, whose use then returns STATUS_KEY_DELETED.
    HeldKey rootHold;
    std::shared_ptr<Key> found;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Key* k = nullptr;
        std::vector<NameView> parts;
        status = Resolve(ObjectAttributes, &rootHold, &k, &parts);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const std::shared_ptr<Key>* last = nullptr;  // k's entry in its parent
        for (size_t i = 0; i < parts.size(); ++i) {
            last = Child(k, parts[i]);
            if (last == nullptr) {
                // Only the last name of the path may be created. Creating "A\B" where A doesn't
                // exist fails with STATUS_OBJECT_NAME_NOT_FOUND and adds nothing.
                if (!create || i + 1 != parts.size()) {
                    return STATUS_OBJECT_NAME_NOT_FOUND;
                }
                auto made = NewKey(parts[i], k);
                made->titleIndex = TitleIndex;
                made->className = Name(className);
                // The assignment yields the map's own entry, so last has the same meaning as after
                // a successful Child. Map entries don't move when others are added.
                last = &(k->children[Upcase(parts[i])] = made);
                // A new sub-key counts as a write to its parent, with the same time as the
                // child's.
                k->lastWrite = made->lastWrite;
                disposition = REG_CREATED_NEW_KEY;
            }
            k = last->get();
        }
        // Three cases: the path named something, so its last entry is used; the path was empty
        // under a root handle, so that handle's key is opened again; or the path was just the
        // registry root.
        found = last != nullptr ? *last : rootHold.key() == k ? rootHold.shared() : SharedOf(k);
    }
    status = NewHandle(found, KeyHandle);
    // Written only on success, so after a failure the caller's variable is as it was.
    if (NT_SUCCESS(status) && Disposition != nullptr) {
        *Disposition = disposition;
    }
    return status;
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                                       ULONG CreateOptions, PULONG Disposition)
{
    TvVerifyRegistryIrql();
    return OpenOrCreate(KeyHandle, ObjectAttributes, true, TitleIndex, Class, Disposition);
}

NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    TvVerifyRegistryIrql();
    // With create false a missing name fails before title index or class is used, so placeholders
    // are enough.
    return OpenOrCreate(KeyHandle, ObjectAttributes, false, 0, nullptr, nullptr);
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                      ULONG Length, PULONG ResultLength)
{
    TvVerifyRegistryIrql();
    return OnKey(KeyHandle, [&](HeldKey& held) {
        return FillKeyInformation(held.key(), KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                          PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    TvVerifyRegistryIrql();
    return OnKey(KeyHandle, [&](HeldKey& held) {
        Key* k = held.key();
        // A caller enumerates by raising Index until this status ends the loop.
        if (Index >= k->children.size()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        auto it = k->children.begin();
        // The index is a position in upper-cased name order, reached by walking the map. Adding or
        // deleting a sub-key between calls can shift it: with "B" at 0, adding "A" moves it to 1.
        std::advance(it, Index);
        return FillKeyInformation(it->second.get(), KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    TvVerifyRegistryIrql();
    return OnKey(KeyHandle, [&](HeldKey& held) {
        Key* k = held.key();
        if (Index >= k->values.size()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        return FillValueInformation(k->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                    ResultLength);
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    TvVerifyRegistryIrql();
    return OnValueName(KeyHandle, ValueName, [&](Key* k, NameView name) {
        Value* v = FindValue(k, name);
        if (v == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return FillValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                         PVOID Data, ULONG DataSize)
{
    TvVerifyRegistryIrql();
    if (Data == nullptr && DataSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's data is copied before the lock is taken and before anything is changed, so
    // running out of memory here leaves the old value whole.
    std::vector<UCHAR> bytes;
    try {
        bytes.assign(static_cast<UCHAR*>(Data), static_cast<UCHAR*>(Data) + DataSize);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return OnValueName(KeyHandle, ValueName, [&](Key* k, NameView name) {
        Value* v = FindValue(k, name);
        if (v == nullptr) {
            // A new value goes to the end. An existing one keeps its position and the spelling of
            // its name while title index, type and data are replaced.
            k->values.emplace_back();
            v = &k->values.back();
            v->name = Name(name);
        }
        v->titleIndex = TitleIndex;
        v->type = Type;
        v->data = std::move(bytes);
        k->lastWrite = Now();
        return STATUS_SUCCESS;
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    TvVerifyRegistryIrql();
    return OnKey(KeyHandle, [&](HeldKey& held) {
        Key* k = held.key();
        if (k->parent == nullptr || k->parent == g_root.get()) {
            return STATUS_ACCESS_DENIED;  // the root and the hives stay
        }
        // Sub-keys block a deletion, values don't: they go with the node.
        if (!k->children.empty()) {
            return STATUS_CANNOT_DELETE;
        }
        // The entry must be removed while k->parent is still set, because MarkDeleted clears it.
        Key* parent = k->parent;
        parent->children.erase(Upcase(k->name));  // the handle keeps the node alive
        parent->lastWrite = Now();
        MarkDeleted(k);
        return STATUS_SUCCESS;
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    TvVerifyRegistryIrql();
    return OnValueName(KeyHandle, ValueName, [&](Key* k, NameView name) {
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (tvreg::EqualNoCase(it->name, name)) {
                // Erasing makes the iterator invalid, so the loop must end here. Names are unique
                // within a key, so there is no second match to look for.
                k->values.erase(it);
                k->lastWrite = Now();
                return STATUS_SUCCESS;
            }
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    });
}

NTKERNELAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    TvVerifyRegistryIrql();
    // The tree lives only in memory, so there is nothing to write out; a bad handle or a deleted
    // key is still reported.
    return OnKey(KeyHandle, [](HeldKey&) { return STATUS_SUCCESS; });
}

NTKERNELAPI VOID TvRegReset(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_root) {
        // Must precede the reset, which drops the tree: nodes still held by open handles survive
        // it and have to answer STATUS_KEY_DELETED from then on.
        MarkDeleted(g_root.get());
        g_root.reset();
    }
    // Leaves a fresh root with just its two hives; the lock is still held, as Root needs.
    Root();
}
