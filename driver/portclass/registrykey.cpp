/*
 * Opens a registry key of one of several kinds and serves it through a COM-style object that owns
 * the handle. PcNewRegistryKey allocates the object and passes on the arguments that Init takes;
 * Init picks the system call for the kind of key and fills KeyHandle. The other methods refuse to
 * work while KeyHandle is null and otherwise forward to the matching Zw or Rtl routine, returning
 * its status unchanged. NewSubKey goes back through PcNewRegistryKey with its own handle as the
 * root, and the destructor closes the handle.
 */
#include "registrykey.h"

#include "ospatches.h"
#include "pcdevice.h"
#include "portcls.h"

namespace {

// Kinds of key of IoOpenDeviceRegistryKey.
constexpr ULONG kPlugPlayKeyDevice = 1;
constexpr ULONG kPlugPlayKeyDriver = 2;
constexpr ULONG kPlugPlayKeyCurrentHwProfile = 4;

// Null in gives null out, so Init can call this for kinds of key that come without a device.
PPC_DEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT deviceObject)
{
    return deviceObject != nullptr ? static_cast<PPC_DEVICE_EXTENSION>(deviceObject->DeviceExtension) : nullptr;
}

// The registered name of the subdevice whose port is subDevice, or null.
const WCHAR* SubdeviceName(PPC_SUBDEVICE_TABLE table, PVOID subDevice, SIZE_T* length)
{
    // A null subDevice must stop here, or it would match an entry whose Port is null.
    if (table == nullptr || subDevice == nullptr) return nullptr;
    // The smaller of the two bounds the scan: a count of 5 with room for 4 reads 4 entries.
    const ULONG count = table->SubdeviceCount < table->MaxSubdevices ? table->SubdeviceCount : table->MaxSubdevices;
    for (ULONG i = 0; i < count; ++i) {
        const PC_SUBDEVICE_ENTRY& entry = table->Entries[i];
        // The match is by pointer identity, so another interface pointer of the same object need
        // not match.
        if (static_cast<PVOID>(entry.Port) != subDevice) continue;
        // The name may fill its array without a terminator, so the scan is bounded and callers
        // must use the length.
        SIZE_T n = 0;
        while (n < PC_SUBDEVICE_NAME_CHARS && entry.Name[n] != 0) ++n;
        *length = n;
        // Points at the entry's own name, not a copy; length is written on this path only.
        return entry.Name;
    }
    return nullptr;
}

// Whether name ends with a backslash followed by exactly suffix.
bool EndsWithComponent(const WCHAR* name, SIZE_T nameLength, const WCHAR* suffix, SIZE_T suffixLength)
{
    // The length test comes first because the index is unsigned and would wrap. For "a\Wave" and
    // "Wave" the lengths are 6 and 4, so the backslash is expected at index 1; "MyWave" has 'y'
    // there and fails.
    if (nameLength < suffixLength + 1 || name[nameLength - suffixLength - 1] != u'\\') return false;
    // Compares bytes, hence the scaling by the character size; a difference in case is a mismatch.
    return RtlEqualMemory(name + nameLength - suffixLength, suffix, suffixLength * sizeof(WCHAR));
}

SIZE_T StringLength(const WCHAR* s)
{
    SIZE_T n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

CRegistryKey::~CRegistryKey()
{
    // The handle is still null when no key was opened.
    if (KeyHandle != nullptr) ZwClose(KeyHandle);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IRegistryKey*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRegistryKey), out);
}

// Meant to run once per object, since a second open would overwrite the first handle without
// closing it. Only the general kind uses objectAttributes and createOptions and writes
// disposition; only the interface kind uses subDevice.
NTSTATUS CRegistryKey::Init(ULONG keyType, ACCESS_MASK access, PVOID deviceObject, PVOID subDevice,
                            POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition)
{
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(deviceObject);
    PPC_DEVICE_EXTENSION extension = ExtensionOf(device);
    PDEVICE_OBJECT pdo = extension != nullptr ? extension->PhysicalDeviceObject : nullptr;
    switch (keyType) {
    case GeneralRegistryKey:
        return ZwCreateKey(&KeyHandle, access, objectAttributes, 0, nullptr, createOptions, disposition);
    case DeviceRegistryKey:
        return IoOpenDeviceRegistryKey(pdo, kPlugPlayKeyDevice, access, &KeyHandle);
    case DriverRegistryKey:
        return IoOpenDeviceRegistryKey(pdo, kPlugPlayKeyDriver, access, &KeyHandle);
    case HwProfileRegistryKey:
        return IoOpenDeviceRegistryKey(pdo, kPlugPlayKeyCurrentHwProfile, access, &KeyHandle);
    case DeviceInterfaceRegistryKey:
        // Takes the device itself, not the PDO, because the subdevice table is reached through its
        // extension.
        return OpenDeviceInterfaceKey(access, device, subDevice);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The key of the subdevice's audio interface: among the KSCATEGORY_AUDIO
// interfaces of the adapter's PDO, the first whose name ends in
// "\<subdevice name>".
NTSTATUS CRegistryKey::OpenDeviceInterfaceKey(ACCESS_MASK access, PDEVICE_OBJECT deviceObject, PVOID subDevice)
{
    PPC_DEVICE_EXTENSION extension = ExtensionOf(deviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    SIZE_T nameLength = 0;
    const WCHAR* name = SubdeviceName(extension->SubdeviceTable, subDevice, &nameLength);
    if (name == nullptr) return STATUS_NOT_FOUND;

    PWSTR list = nullptr;
    // With flags 0 only enabled interfaces are listed. On success the list is pool memory that
    // this method must free.
    NTSTATUS status = IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, extension->PhysicalDeviceObject, 0, &list);
    if (!NT_SUCCESS(status)) return status;
    // The query left a success status; without this reset, finding no match would report success
    // with no key open.
    status = STATUS_NOT_FOUND;
    // The list holds strings back to back and ends with an empty one. For "ab", "cde" the links
    // start at 0 and 3, and the null at 7 ends the loop.
    for (PWSTR link = list; *link != 0;) {
        const SIZE_T linkLength = StringLength(link);
        if (EndsWithComponent(link, linkLength, name, nameLength)) {
            UNICODE_STRING linkName;
            RtlInitUnicodeString(&linkName, link);
            status = IoOpenDeviceInterfaceRegistryKey(&linkName, access, &KeyHandle);
            // The first match decides, even if opening its key failed.
            break;
        }
        link += linkLength + 1;
    }
    // Freed only after the loop, because linkName points into the list.
    ExFreePool(list);
    return status;
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::QueryKey(KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                                  PULONG resultLength)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return ZwQueryKey(KeyHandle, infoClass, info, length, resultLength);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::EnumerateKey(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info,
                                                      ULONG length, PULONG resultLength)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return ZwEnumerateKey(KeyHandle, index, infoClass, info, length, resultLength);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                                                       PVOID info, ULONG length, PULONG resultLength)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return ZwQueryValueKey(KeyHandle, valueName, infoClass, info, length, resultLength);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                                                           PVOID info, ULONG length, PULONG resultLength)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return ZwEnumerateValueKey(KeyHandle, index, infoClass, info, length, resultLength);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return ZwSetValueKey(KeyHandle, valueName, 0, type, data, dataSize);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE table, PVOID context)
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // RTL_REGISTRY_HANDLE makes the routine read its path argument as a key handle, which is why
    // the handle is cast to a string pointer.
    return RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(KeyHandle), table, context, nullptr);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::NewSubKey(IRegistryKey** subKey, IUnknown* outer, ACCESS_MASK access,
                                                   PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition)
{
    // Without a key of its own the name would be taken from the root.
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, subKeyName, OBJ_CASE_INSENSITIVE, KeyHandle, nullptr);
    // The attributes live on this stack frame and serve only during the call. The subkey gets a
    // handle of its own, so it does not depend on this object staying alive.
    return PcNewRegistryKey(subKey, outer, GeneralRegistryKey, access, nullptr, nullptr, &attributes, createOptions,
                            disposition);
}

NTSTATUS STDMETHODCALLTYPE CRegistryKey::DeleteKey()
{
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // The handle stays open after the deletion, and the destructor still closes it.
    return ZwDeleteKey(KeyHandle);
}

NTSTATUS PcNewRegistryKey(IRegistryKey** OutRegistryKey, IUnknown* OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition)
{
    // The object is in paged pool, so it must not be touched at an IRQL where page faults are not
    // allowed.
    return PcInitNewObject(PcNewObject<CRegistryKey>(PagedPool, OuterUnknown), OutRegistryKey, RegistryKeyType,
                           DesiredAccess, DeviceObject, SubDevice, ObjectAttributes, CreateOptions, Disposition);
}
