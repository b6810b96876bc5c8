// The emulated device-interface registry: one list of the interfaces
// registered on the emulated PDOs, their links in the object namespace and
// their keys under "...\Control\DeviceClasses".
#include "pnpnames.h"

namespace {

// One registered interface. Entries are appended at the tail and kept for
// the life of the system.
struct PNP_INTERFACE_ENTRY {
    PNP_INTERFACE_ENTRY* Next;
    PDEVICE_OBJECT DeviceObject;
    GUID InterfaceClassGuid;
    WCHAR ReferenceString[PNP_DEVICE_NAME_CHARS];
    UNICODE_STRING SymbolicLinkName;  // "\\?\" form with the reference string; owns its buffer
};

// Registrations run one at a time in the loading thread and entries are
// never removed, so readers walk the list without a lock.
PNP_INTERFACE_ENTRY* g_InterfaceHead = nullptr;
PNP_INTERFACE_ENTRY** g_InterfaceTail = &g_InterfaceHead;

PNP_INTERFACE_ENTRY* FindInterface(PUNICODE_STRING symbolicLinkName)
{
    for (PNP_INTERFACE_ENTRY* entry = g_InterfaceHead; entry != nullptr; entry = entry->Next)
        if (RtlEqualUnicodeString(&entry->SymbolicLinkName, symbolicLinkName, TRUE)) return entry;
    return nullptr;
}

// Length of a text kept in an array of PNP_DEVICE_NAME_CHARS, bounded by it.
ULONG TextChars(const WCHAR* text)
{
    ULONG n = 0;
    while (n < PNP_DEVICE_NAME_CHARS - 1 && text[n] != 0) ++n;
    return n;
}

}  // namespace

NTSTATUS PnpRegisterDeviceInterface(PDEVICE_OBJECT Pdo, const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                    PUNICODE_STRING SymbolicLinkName)
{
    PPNP_PDO_EXTENSION pdo = PnpPdoExtension(Pdo);
    if (pdo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (InterfaceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG referenceChars =
        ReferenceString != nullptr && ReferenceString->Buffer != nullptr ? ReferenceString->Length / sizeof(WCHAR) : 0;
    if (referenceChars > PNP_MAX_REFERENCE_CHARS) return STATUS_NAME_TOO_LONG;

    auto* entry = static_cast<PNP_INTERFACE_ENTRY*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PNP_INTERFACE_ENTRY), PNP_POOL_TAG));
    if (entry == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(entry, sizeof *entry);

    // Every name is built before the link is made, so that a failure leaves
    // nothing behind.
    PnpName link, target, callerName, entryName;
    link.AppendInterfacePath("\\DosDevices\\", *pdo, *InterfaceClassGuid, nullptr);
    target.Append(pdo->DeviceName, TextChars(pdo->DeviceName));
    entryName.AppendInterfacePath("\\\\?\\", *pdo, *InterfaceClassGuid, ReferenceString);
    if (SymbolicLinkName != nullptr)
        callerName.AppendInterfacePath("\\\\?\\", *pdo, *InterfaceClassGuid, ReferenceString);
    if (!link.Ok() || !target.Ok() || !entryName.Ok() || (SymbolicLinkName != nullptr && !callerName.Ok())) {
        ExFreePoolWithTag(entry, PNP_POOL_TAG);
        return STATUS_NO_MEMORY;
    }

    // All interfaces of one class on one device share the link.
    NTSTATUS status = IoCreateSymbolicLink(link.String(), target.String());
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_COLLISION) {
        ExFreePoolWithTag(entry, PNP_POOL_TAG);
        return status;
    }

    if (SymbolicLinkName != nullptr) callerName.Detach(SymbolicLinkName);
    entry->DeviceObject = Pdo;
    entry->InterfaceClassGuid = *InterfaceClassGuid;
    if (referenceChars != 0)
        RtlCopyMemory(entry->ReferenceString, ReferenceString->Buffer, referenceChars * sizeof(WCHAR));
    entryName.Detach(&entry->SymbolicLinkName);
    *g_InterfaceTail = entry;
    g_InterfaceTail = &entry->Next;
    return STATUS_SUCCESS;
}

NTSTATUS PnpSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN)
{
    HANDLE key = nullptr;
    NTSTATUS status = PnpOpenDeviceInterfaceRegistryKey(SymbolicLinkName, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;

    // The value holds the given name with its terminator.
    PnpName value;
    value.Append(SymbolicLinkName);
    if (value.Ok()) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"SymbolicLink");
        status = ZwSetValueKey(key, &name, 0, REG_SZ, value.String()->Buffer, value.String()->Length + sizeof(WCHAR));
    } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ZwClose(key);
    return status;
}

NTSTATUS PnpGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT Pdo, ULONG, PWSTR* SymbolicLinkList)
{
    if (InterfaceClassGuid == nullptr || SymbolicLinkList == nullptr) return STATUS_INVALID_PARAMETER;
    *SymbolicLinkList = nullptr;
    auto matches = [&](const PNP_INTERFACE_ENTRY* entry) {
        return IsEqualGUID(entry->InterfaceClassGuid, *InterfaceClassGuid) &&
               (Pdo == nullptr || entry->DeviceObject == Pdo);
    };

    // Each name with its NUL, then the list's closing NUL.
    SIZE_T bytes = sizeof(WCHAR);
    for (const PNP_INTERFACE_ENTRY* entry = g_InterfaceHead; entry != nullptr; entry = entry->Next)
        if (matches(entry)) bytes += entry->SymbolicLinkName.Length + sizeof(WCHAR);

    auto* list = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, PNP_POOL_TAG));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, bytes);
    PWSTR out = list;
    for (const PNP_INTERFACE_ENTRY* entry = g_InterfaceHead; entry != nullptr; entry = entry->Next) {
        if (!matches(entry)) continue;
        RtlCopyMemory(out, entry->SymbolicLinkName.Buffer, entry->SymbolicLinkName.Length);
        out += entry->SymbolicLinkName.Length / sizeof(WCHAR) + 1;
    }
    *SymbolicLinkList = list;
    return STATUS_SUCCESS;
}

NTSTATUS PnpOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess, PHANDLE Key)
{
    if (SymbolicLinkName == nullptr || Key == nullptr) return STATUS_INVALID_PARAMETER;
    PNP_INTERFACE_ENTRY* entry = FindInterface(SymbolicLinkName);
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    PPNP_PDO_EXTENSION pdo = PnpPdoExtension(entry->DeviceObject);

    // DeviceClasses \ {class} \ ##?#PCI#...#{class} \ #reference
    PnpName root, classKey, interfaceKey, referenceKey;
    root.Append("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses");
    classKey.AppendGuid(entry->InterfaceClassGuid);
    interfaceKey.AppendInterfacePath("##?#", *pdo, entry->InterfaceClassGuid, nullptr);
    referenceKey.Append("#");
    referenceKey.Append(entry->ReferenceString, TextChars(entry->ReferenceString));
    if (!root.Ok() || !classKey.Ok() || !interfaceKey.Ok() || !referenceKey.Ok()) return STATUS_INSUFFICIENT_RESOURCES;

    HANDLE key = nullptr;
    NTSTATUS status = PnpCreateKeyLevel(&key, nullptr, root.String(), KEY_ALL_ACCESS);
    if (NT_SUCCESS(status)) status = PnpCreateKeyLevel(&key, key, classKey.String(), KEY_ALL_ACCESS);
    if (NT_SUCCESS(status)) status = PnpCreateKeyLevel(&key, key, interfaceKey.String(), DesiredAccess);
    if (NT_SUCCESS(status)) status = PnpCreateKeyLevel(&key, key, referenceKey.String(), DesiredAccess);
    if (NT_SUCCESS(status)) *Key = key;
    return status;
}
