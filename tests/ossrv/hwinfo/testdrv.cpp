// A small driver image for the loading tests: it creates \Device\TVHWTEST
// of device type 0x9333 and answers the version, load and unload requests.
// The version it answers is read from its service key's "Version" (three
// REG_DWORD-sized words, REG_BINARY) at every request, so a test can change
// it; the requests it received are counted in "Loads" and "Unloads" there.
#include "ntkern.h"

namespace {

const ULONG kType = 0x9333;
// DriverEntry fills this once, with a terminating null; every later request opens the key through
// it. It holds at most 255 characters and the null.
WCHAR g_serviceKey[256];

struct VersionInfo {
    ULONG Major, Minor, Build;
};
static_assert(sizeof(VersionInfo) == 12, "version reply is 12 bytes");

// Gives null when the key can't be opened. Otherwise the caller owns the handle and must end with
// ZwClose.
HANDLE OpenServiceKey()
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, g_serviceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes)) ? key : nullptr;
}

// Falls back to 4.0.0 when the key or the value can't be read, or the data isn't exactly 12 bytes,
// so a version request with a large enough buffer always gets an answer.
VersionInfo ReadVersion()
{
    VersionInfo version = {4, 0, 0};
    HANDLE key = OpenServiceKey();
    if (key == nullptr) return version;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Version");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(VersionInfo)];
    ULONG got = 0;
    // The structure's own size already covers the first data bytes, so a value slightly longer
    // than 12 bytes can still be read successfully. The DataLength test is what rejects it; a
    // value too big for the buffer fails the query itself.
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &got)) &&
        info->DataLength == sizeof(VersionInfo))
        RtlCopyMemory(&version, info->Data, sizeof(version));
    ZwClose(key);
    return version;
}

// Reads the counter, adds one and writes it back. A missing value, or one that isn't 4 bytes long,
// counts as 0, so the first request stores 1.
void Count(const WCHAR* valueName)
{
    HANDLE key = OpenServiceKey();
    if (key == nullptr) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG got = 0, count = 0;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &got)) &&
        info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&count, info->Data, sizeof(count));
    ++count;
    ZwSetValueKey(key, &name, 0, REG_DWORD, &count, sizeof(count));
    ZwClose(key);
}

// Serves both create and close. The status is returned as a constant because the request may no
// longer be touched after IoCompleteRequest.
NTSTATUS NTAPI Complete(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI InternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    // The codes carry the device type in the upper 16 bits: 0x9333 << 16 is 0x93330000, so this
    // one is 0x93330004.
    case (kType << 16) + 0x4:
        if (irp->UserBuffer != nullptr && out >= sizeof(VersionInfo)) {
            VersionInfo version = ReadVersion();
            RtlCopyMemory(irp->UserBuffer, &version, sizeof(version));
            status = STATUS_SUCCESS;
        }
        break;
    case (kType << 16) + 0x8:
        Count(u"Loads");
        status = STATUS_SUCCESS;
        break;
    case (kType << 16) + 0xC:
        // The caller presets its count to -1; it gets the connections left.
        if (irp->UserBuffer != nullptr && out >= sizeof(ULONG) && *static_cast<ULONG*>(irp->UserBuffer) == 0xFFFFFFFF) {
            // Counted only once the preset is seen; any other content leaves the request refused
            // and uncounted. The 0 stored next means the same buffer must be preset again before
            // another unload.
            Count(u"Unloads");
            *static_cast<ULONG*>(irp->UserBuffer) = 0;
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    // Every case ends here, so each request is completed exactly once. The local status is
    // returned since irp is gone after completion.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    const ULONG chars = registryPath->Length / sizeof(WCHAR);
    // Length is in bytes and excludes a terminator. A path of 256 characters is refused because
    // the null written at index chars would fall outside the array.
    if (chars >= sizeof(g_serviceKey) / sizeof(WCHAR)) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(g_serviceKey, registryPath->Buffer, registryPath->Length);
    g_serviceKey[chars] = 0;
    driver->MajorFunction[IRP_MJ_CREATE] = Complete;
    driver->MajorFunction[IRP_MJ_CLOSE] = Complete;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVHWTEST");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, kType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}
