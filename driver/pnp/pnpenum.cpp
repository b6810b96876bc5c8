// The enumeration key of an emulated PDO and the two values that the
// device-property reader finds there.
#include "pnpnames.h"

#include <cstdio>

PPNP_PDO_EXTENSION PnpPdoExtension(PDEVICE_OBJECT Pdo)
{
    // The I/O manager records the extension's size in the object's Size, so
    // another driver's device object is never read past its extension.
    if (Pdo == nullptr || Pdo->DeviceExtension == nullptr ||
        Pdo->Size < sizeof(DEVICE_OBJECT) + sizeof(PNP_PDO_EXTENSION))
        return nullptr;
    return static_cast<PPNP_PDO_EXTENSION>(Pdo->DeviceExtension);
}

NTSTATUS PnpOpenDeviceEnumerationKey(HANDLE* Key, PDEVICE_OBJECT Pdo)
{
    PPNP_PDO_EXTENSION pdo = PnpPdoExtension(Pdo);
    if (pdo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    PnpName root, device, instance;
    root.Append("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI");
    device.AppendDeviceKeyName(pdo->Config);
    instance.AppendInstanceName(pdo->Bus, pdo->Device, pdo->Function);
    if (!root.Ok() || !device.Ok() || !instance.Ok()) return STATUS_INSUFFICIENT_RESOURCES;

    HANDLE key = nullptr;
    NTSTATUS status = PnpCreateKeyLevel(&key, nullptr, root.String(), KEY_ALL_ACCESS);
    if (NT_SUCCESS(status)) status = PnpCreateKeyLevel(&key, key, device.String(), KEY_ALL_ACCESS);
    if (NT_SUCCESS(status)) status = PnpCreateKeyLevel(&key, key, instance.String(), KEY_ALL_ACCESS);
    if (NT_SUCCESS(status)) *Key = key;
    return status;
}

namespace {

// Writes Text followed by two NULs: the data length is the string's bytes + 4.
NTSTATUS WriteText(HANDLE key, const WCHAR* valueName, ULONG type, PnpName& text)
{
    text.Append(u"\0", 1);  // the second NUL; Append keeps one after the text
    if (!text.Ok()) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    PUNICODE_STRING data = text.String();
    return ZwSetValueKey(key, &name, 0, type, data->Buffer, data->Length + sizeof(WCHAR));
}

}  // namespace

NTSTATUS InitializeDeviceRegistryInformation(PDRIVER_OBJECT, PUNICODE_STRING, PDEVICE_OBJECT Pdo, UCHAR Bus,
                                             UCHAR Device, UCHAR Function, PPCI_COMMON_CONFIG Config)
{
    HANDLE key = nullptr;
    NTSTATUS status = PnpOpenDeviceEnumerationKey(&key, Pdo);
    if (!NT_SUCCESS(status)) return status;

    char text[128];
    PnpName hardwareId, location;
    std::snprintf(text, sizeof text, "PCI\\VEN_%04lX&DEV_%04lX&SUBSYS_%04lX%04lX&REV_%02X", ULONG(Config->VendorID),
                  ULONG(Config->DeviceID), ULONG(Config->u.type0.SubSystemID), ULONG(Config->u.type0.SubVendorID),
                  unsigned(Config->RevisionID));
    hardwareId.Append(text);
    std::snprintf(text, sizeof text, "PCI bus %01d, device %01d, function %01d", int(Bus), int(Device), int(Function));
    location.Append(text);

    // A value that cannot be written fails the call, so that the device is
    // not announced without the properties its drivers read.
    status = WriteText(key, u"HardwareID", REG_MULTI_SZ, hardwareId);
    if (NT_SUCCESS(status)) status = WriteText(key, u"LocationInformation", REG_SZ, location);
    ZwClose(key);
    return status;
}
