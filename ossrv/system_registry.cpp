// CNTSys: handle-based access to the system registry. A key handle is a key
// object or one of the root designators 0 (no parent: absolute paths),
// 1 ("\Registry\Machine") and 2 (the maker's control key). Every operation
// runs at PASSIVE_LEVEL only; failures collapse to E_FAIL.
#include "regpatch.h"
#include "system.h"

#include "tvnew.h"

namespace {

const WCHAR kMachineRoot[] = u"\\Registry\\Machine";
const WCHAR kControlRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

// An open key. KeyName holds the full path only while the registry patch
// journal is on; otherwise KeyNameLength is 0 and KeyName empty.
struct _REGISTRYKEY_OBJECT {
    HANDLE KeyHandle;
    ULONG KeyNameLength;  // bytes of KeyName, terminator included
    WCHAR KeyName[1];
};
TV_I386_ASSERT(sizeof(_REGISTRYKEY_OBJECT) == 12, "_REGISTRYKEY_OBJECT");

const ULONG kKeyNameOffset = offsetof(_REGISTRYKEY_OBJECT, KeyName);

ULONG Chars(const WCHAR* text)
{
    ULONG n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}

bool IsRoot(void* key) { return key == reinterpret_cast<void*>(1) || key == reinterpret_cast<void*>(2); }

const WCHAR* RootPath(void* key) { return key == reinterpret_cast<void*>(1) ? kMachineRoot : kControlRoot; }

// A counted string over text; false when the text is too long for one.
bool MakeString(UNICODE_STRING* string, const WCHAR* text)
{
    ULONG n = Chars(text);
    if (n > 0x7FFE) return false;
    string->Length = USHORT(n * sizeof(WCHAR));
    string->MaximumLength = string->Length;
    string->Buffer = const_cast<WCHAR*>(text != nullptr ? text : u"");
    return true;
}

// A zero-filled key object for path below parent (null: path is absolute);
// it carries the full path when withName is set.
_REGISTRYKEY_OBJECT* NewKeyObject(const _REGISTRYKEY_OBJECT* parent, const WCHAR* path, bool withName)
{
    const ULONG pathChars = Chars(path);
    const ULONG parentChars =
        parent != nullptr && parent->KeyNameLength >= sizeof(WCHAR) ? parent->KeyNameLength / sizeof(WCHAR) - 1 : 0;
    ULONG nameChars = 0;
    if (withName) {
        nameChars = parentChars + pathChars;
        if (parentChars != 0 && pathChars != 0) ++nameChars;  // the backslash between them
        if (nameChars > 0x7FFE) return nullptr;
    }
    const ULONG bytes = kKeyNameOffset + (nameChars + 1) * sizeof(WCHAR);
    auto* object = static_cast<_REGISTRYKEY_OBJECT*>(ExAllocatePoolWithTag(PagedPool, bytes, TV_TAG_DDK));
    if (object == nullptr) return nullptr;
    RtlZeroMemory(object, bytes);
    if (withName) {
        ULONG at = 0;
        for (ULONG i = 0; i < parentChars; ++i) object->KeyName[at++] = parent->KeyName[i];
        if (parentChars != 0 && pathChars != 0) object->KeyName[at++] = u'\\';
        for (ULONG i = 0; i < pathChars; ++i) object->KeyName[at++] = path[i];
        object->KeyNameLength = (nameChars + 1) * sizeof(WCHAR);
    }
    return object;
}

// Opens (or, with create, opens or creates) path below parent into a new
// key object; the status of the open when it fails.
NTSTATUS OpenKeyObject(const _REGISTRYKEY_OBJECT* parent, const WCHAR* path, bool create, bool withName,
                       _REGISTRYKEY_OBJECT** out, bool* created = nullptr)
{
    *out = nullptr;
    if (created != nullptr) *created = false;
    UNICODE_STRING name;
    if (!MakeString(&name, path)) return STATUS_OBJECT_NAME_INVALID;
    _REGISTRYKEY_OBJECT* object = NewKeyObject(parent, path, withName);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE,
                               parent != nullptr ? parent->KeyHandle : nullptr, nullptr);
    NTSTATUS status = ZwOpenKey(&object->KeyHandle, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status) && create) {
        ULONG disposition = 0;
        status = ZwCreateKey(&object->KeyHandle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             &disposition);
        if (NT_SUCCESS(status) && created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePool(object);
        return status;
    }
    *out = object;
    return STATUS_SUCCESS;
}

void FreeKeyObject(_REGISTRYKEY_OBJECT* object)
{
    if (object == nullptr) return;
    ZwClose(object->KeyHandle);
    ExFreePool(object);
}

// The key an enumeration, query or set works on: a root designator is
// opened for the call and closed by the destructor.
class UsedKey {
public:
    UsedKey(void* key, bool withName)
    {
        if (IsRoot(key)) {
            if (NT_SUCCESS(OpenKeyObject(nullptr, RootPath(key), false, withName, &m_opened))) m_key = m_opened;
        } else {
            m_key = static_cast<_REGISTRYKEY_OBJECT*>(key);
        }
    }
    ~UsedKey() { FreeKeyObject(m_opened); }
    _REGISTRYKEY_OBJECT* Get() const { return m_key; }

private:
    _REGISTRYKEY_OBJECT* m_key = nullptr;
    _REGISTRYKEY_OBJECT* m_opened = nullptr;
};

// A registry query into paged pool: a probe of the given length, then a
// buffer of the length the system reports when the probe is too small.
// *length is the buffer's length; null with *status when the query fails.
template <class Query>
void* QueryInfo(Query query, ULONG probe, NTSTATUS* status, ULONG* length)
{
    *length = probe;
    for (int attempt = 0; attempt < 4; ++attempt) {
        void* buffer = ExAllocatePoolWithTag(PagedPool, *length, TV_TAG_DDK);
        if (buffer == nullptr) {
            *status = STATUS_NO_MEMORY;
            return nullptr;
        }
        ULONG needed = 0;
        *status = query(buffer, *length, &needed);
        if (NT_SUCCESS(*status)) return buffer;
        ExFreePool(buffer);
        if ((*status != STATUS_BUFFER_OVERFLOW && *status != STATUS_BUFFER_TOO_SMALL) || needed <= *length)
            return nullptr;
        *length = needed;
    }
    return nullptr;
}

const ULONG kInfoProbe = 24;

ISYSASSET_TYPE TypeOf(ULONG registryType)
{
    if (registryType == REG_DWORD) return ISYSASSET_DWORD;
    if (registryType == REG_SZ) return ISYSASSET_SZ;
    return ISYSASSET_BINARY;
}

// Reports type and data of a full value record; E_FAIL when the caller's
// data buffer is too short (the sizes and the type are still set).
HRESULT ReportValue(const KEY_VALUE_FULL_INFORMATION* info, ULONG infoLength, ISYSASSET_TYPE* type, void* data,
                    ULONG* dataSize)
{
    if (info->DataOffset > infoLength || info->DataLength > infoLength - info->DataOffset) return E_FAIL;
    if (type != nullptr) *type = TypeOf(info->Type);
    if (dataSize == nullptr) return E_FAIL;
    HRESULT hr = S_OK;
    if (*dataSize >= info->DataLength && (data != nullptr || info->DataLength == 0)) {
        RtlCopyMemory(data, reinterpret_cast<const BYTE*>(info) + info->DataOffset, info->DataLength);
    } else {
        hr = E_FAIL;
    }
    *dataSize = info->DataLength;
    return hr;
}

// Whether a registry call failed because the pool refused it memory.
bool RefusedMemory(NTSTATUS status) { return status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES; }

// The information about one sub-key or value of key, from a query run on
// its kernel handle (a root designator is opened for it); null on failure,
// with *noMemory (when given) telling whether its record was refused pool.
template <class Query>
void* KeyInfo(void* key, Query query, ULONG* infoLength, bool* noMemory = nullptr)
{
    UsedKey used(key, false);
    if (used.Get() == nullptr) return nullptr;
    HANDLE handle = used.Get()->KeyHandle;
    NTSTATUS status;
    void* info =
        QueryInfo([&](void* buffer, ULONG length, ULONG* needed) { return query(handle, buffer, length, needed); },
                  kInfoProbe, &status, infoLength);
    if (noMemory != nullptr)
        *noMemory = info == nullptr && RefusedMemory(status);
    return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

namespace {

// A failed open says out of memory when the pool refused it: a caller that
// read E_FAIL would take the key for missing and go on without it.
HRESULT OpenFailure(NTSTATUS status) { return RefusedMemory(status) ? E_OUTOFMEMORY : E_FAIL; }

// *created (when given) tells whether the key was made here, not found.
HRESULT OpenOrCreate(void* key, TVCHAR* path, void** out, bool create, bool withName, bool* created = nullptr)
{
    if (created != nullptr) *created = false;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    _REGISTRYKEY_OBJECT* root = nullptr;
    auto* parent = static_cast<_REGISTRYKEY_OBJECT*>(key);
    if (IsRoot(key)) {
        NTSTATUS status = OpenKeyObject(nullptr, RootPath(key), false, withName, &root);
        const bool noPath = path == nullptr || path[0] == 0;
        if (!NT_SUCCESS(status)) return noPath ? HRESULT(status) : OpenFailure(status);
        if (noPath) {
            *out = root;
            return S_OK;
        }
        parent = root;
    }
    _REGISTRYKEY_OBJECT* object = nullptr;
    NTSTATUS status = OpenKeyObject(parent, path, create, withName, &object, created);
    FreeKeyObject(root);
    if (!NT_SUCCESS(status)) return OpenFailure(status);
    *out = object;
    return S_OK;
}

}  // namespace

HRESULT CNTSys::OpenKey(void* key, TVCHAR* path, void** out)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    return OpenOrCreate(key, path, out, false, m_EnableRegistryPatch != FALSE);
}

HRESULT CNTSys::CreateKey(void* key, TVCHAR* path, void** out)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    // Only a key made here is journalled; an existing one was there already.
    bool created;
    HRESULT hr = OpenOrCreate(key, path, out, true, m_EnableRegistryPatch != FALSE, &created);
    if (SUCCEEDED(hr) && created && Journaling())
        RegPatchAppendKey(m_RegistryPatchFileName, static_cast<_REGISTRYKEY_OBJECT*>(*out)->KeyName);
    return hr;
}

HRESULT CNTSys::CloseKey(void* key)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (key == nullptr) return E_FAIL;
    if (IsRoot(key)) return S_OK;
    auto* object = static_cast<_REGISTRYKEY_OBJECT*>(key);
    if (!NT_SUCCESS(ZwClose(object->KeyHandle))) return E_FAIL;
    ExFreePool(object);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Enumerating and reading

HRESULT CNTSys::EnumKey(void* key, ULONG index, TVCHAR* name, ULONG capacity)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    ULONG infoLength;
    auto* info = static_cast<KEY_BASIC_INFORMATION*>(KeyInfo(
        key,
        [&](HANDLE handle, void* buffer, ULONG length, ULONG* needed) {
            return ZwEnumerateKey(handle, index, KeyBasicInformation, buffer, length, needed);
        },
        &infoLength));
    if (info == nullptr) return E_FAIL;
    HRESULT hr = E_FAIL;
    if (name != nullptr && info->NameLength <= infoLength - offsetof(KEY_BASIC_INFORMATION, Name) &&
        info->NameLength + sizeof(WCHAR) <= capacity) {
        RtlZeroMemory(name, capacity);
        RtlCopyMemory(name, info->Name, info->NameLength);
        hr = S_OK;
    }
    ExFreePool(info);
    return hr;
}

HRESULT CNTSys::EnumValue(void* key, ULONG index, TVCHAR* name, ULONG* nameSize, ISYSASSET_TYPE* type, void* data,
                          ULONG* dataSize)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    ULONG infoLength;
    auto* info = static_cast<KEY_VALUE_FULL_INFORMATION*>(KeyInfo(
        key,
        [&](HANDLE handle, void* buffer, ULONG length, ULONG* needed) {
            return ZwEnumerateValueKey(handle, index, KeyValueFullInformation, buffer, length, needed);
        },
        &infoLength));
    if (info == nullptr) return E_FAIL;
    if (info->NameLength > infoLength - offsetof(KEY_VALUE_FULL_INFORMATION, Name)) {
        ExFreePool(info);
        return E_FAIL;
    }
    HRESULT hr = ReportValue(info, infoLength, type, data, dataSize);
    if (nameSize == nullptr) {
        hr = E_FAIL;
    } else {
        if (*nameSize >= info->NameLength && name != nullptr) {
            RtlCopyMemory(name, info->Name, info->NameLength);
        } else {
            hr = E_FAIL;
        }
        *nameSize = info->NameLength;
    }
    ExFreePool(info);
    return hr;
}

HRESULT CNTSys::QueryValue(void* key, TVCHAR* name, ISYSASSET_TYPE* type, void* data, ULONG* dataSize)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    UNICODE_STRING valueName;
    if (!MakeString(&valueName, name)) return E_FAIL;
    ULONG infoLength;
    bool noMemory = false;
    auto* info = static_cast<KEY_VALUE_FULL_INFORMATION*>(KeyInfo(
        key,
        [&](HANDLE handle, void* buffer, ULONG length, ULONG* needed) {
            return ZwQueryValueKey(handle, &valueName, KeyValueFullInformation, buffer, length, needed);
        },
        &infoLength, &noMemory));
    // A value whose record could not be had is not a missing one.
    if (info == nullptr) return noMemory ? E_OUTOFMEMORY : E_FAIL;
    HRESULT hr = ReportValue(info, infoLength, type, data, dataSize);
    ExFreePool(info);
    return hr;
}

// ---------------------------------------------------------------------------
// Writing

HRESULT CNTSys::SetValue(void* key, TVCHAR* name, ISYSASSET_TYPE type, void* data, ULONG size)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    const bool withName = m_EnableRegistryPatch != FALSE;
    UsedKey used(key, withName);
    if (IsRoot(key) && used.Get() == nullptr) return E_FAIL;
    if (type == ISYSASSET_SZ) {
        // A string goes to the default value of the sub-key called name.
        _REGISTRYKEY_OBJECT* sub = nullptr;
        bool created;
        if (OpenOrCreate(used.Get(), name, reinterpret_cast<void**>(&sub), true, withName, &created) < 0) return E_FAIL;
        UNICODE_STRING empty{0, 0, const_cast<WCHAR*>(u"")};
        NTSTATUS status = ZwSetValueKey(sub->KeyHandle, &empty, 0, REG_SZ, data, size);
        if (NT_SUCCESS(status) && Journaling()) {
            if (created) RegPatchAppendKey(m_RegistryPatchFileName, sub->KeyName);
            RegPatchAppendValue(m_RegistryPatchFileName, sub->KeyName, u"", REG_SZ, data, size);
        }
        FreeKeyObject(sub);
        return NT_SUCCESS(status) ? S_OK : E_FAIL;
    }
    if (used.Get() == nullptr) return E_FAIL;
    UNICODE_STRING valueName;
    if (!MakeString(&valueName, name)) return E_FAIL;
    const ULONG registryType = type == ISYSASSET_DWORD ? REG_DWORD : REG_BINARY;
    NTSTATUS status = ZwSetValueKey(used.Get()->KeyHandle, &valueName, 0, registryType, data, size);
    if (NT_SUCCESS(status) && Journaling())
        RegPatchAppendValue(m_RegistryPatchFileName, used.Get()->KeyName, name, registryType, data, size);
    return NT_SUCCESS(status) ? S_OK : E_FAIL;
}

// One value of an absolute key path, for the layer's own use. *type holds
// the expected registry type and *size the capacity; a different stored
// type or a longer value gives STATUS_BUFFER_TOO_SMALL with both set to
// what is stored.
NTSTATUS CNTSys::_RegQueryValue(WCHAR* path, WCHAR* name, ULONG* type, void* data, ULONG* size)
{
    if (type == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
    _REGISTRYKEY_OBJECT* key = nullptr;
    NTSTATUS status = OpenKeyObject(nullptr, path, false, false, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    if (!MakeString(&valueName, name)) {
        FreeKeyObject(key);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length;
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(QueryInfo(
        [&](void* buffer, ULONG bufferLength, ULONG* needed) {
            return ZwQueryValueKey(key->KeyHandle, &valueName, KeyValuePartialInformation, buffer, bufferLength,
                                   needed);
        },
        16, &status, &length));
    if (info != nullptr) {
        if (info->Type != *type || info->DataLength > *size ||
            info->DataLength > length - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
            *type = info->Type;
            *size = info->DataLength;
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            if (data != nullptr) {
                RtlZeroMemory(data, *size);
                RtlCopyMemory(data, info->Data, info->DataLength);
            }
            status = STATUS_SUCCESS;
        }
        ExFreePool(info);
    }
    FreeKeyObject(key);
    return status;
}
