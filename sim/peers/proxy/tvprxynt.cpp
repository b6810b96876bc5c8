// The proxy driver stand-in: the device "\Device\TVPROXY" (device type
// 0x7777) with the load handshake that drivers connecting to it expect:
// version 4.0.0, load and unload requests that count connected clients.
// Carrying user-mode requests into the audio driver comes later.
#include "ntkern.h"

namespace {

const ULONG kDeviceType = 0x7777;
const ULONG kGetVersion = (kDeviceType << 16) + 0x4;
const ULONG kLoad = (kDeviceType << 16) + 0x8;
const ULONG kUnload = (kDeviceType << 16) + 0xC;

struct VersionInfo {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
};
static_assert(sizeof(VersionInfo) == 12, "the handshake's version record is 12 bytes");

LONG gClients;

// Writes a 32-bit answer when the caller's buffer holds one.
NTSTATUS AnswerCount(PIRP irp, ULONG outLength, LONG count)
{
    if (outLength >= sizeof(ULONG)) {
        *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = ULONG(count);
        irp->IoStatus.Information = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case kGetVersion:
        if (outLength < sizeof(VersionInfo)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            *static_cast<VersionInfo*>(irp->AssociatedIrp.SystemBuffer) = {4, 0, 0};
            irp->IoStatus.Information = sizeof(VersionInfo);
            status = STATUS_SUCCESS;
        }
        break;
    case kLoad:
        status = AnswerCount(irp, outLength, InterlockedIncrement(&gClients));
        break;
    case kUnload: {
        LONG count = gClients;
        if (count > 0) count = InterlockedDecrement(&gClients);
        status = AnswerCount(irp, outLength, count);
        break;
    }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

} // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVPROXY");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, kDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The connected clients, for the machine's account.
TV_IMAGE_EXPORT LONG TvProxyClients() { return gClients; }
