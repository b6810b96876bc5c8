// The machine's test driver: one named device with a DOS-devices link, a
// few device-control requests in the buffered and direct methods.
#include "testdrv.h"

#include "ntkern.h"

namespace {

// Raised by creates and reported as Opens by the version request. Cleanup and close leave it
// alone, so it counts the opens made so far, not the handles now open. Creates can run on several
// processors at once, hence the interlocked increment.
LONG gOpens;

NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) InterlockedIncrement(&gOpens);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the constant rather than reading Irp->IoStatus.Status: once completed, the IRP may
    // already be freed.
    return STATUS_SUCCESS;
}

// Works in place, because a METHOD_BUFFERED request has one system buffer for both input and
// output. Information tells the I/O manager how many bytes to copy back, so the output must hold
// all of inLength.
NTSTATUS Reverse(PIRP Irp, ULONG inLength, ULONG outLength)
{
    if (outLength < inLength) return STATUS_BUFFER_TOO_SMALL;
    auto* buffer = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    // j stays one past the upper byte. With 5 bytes it swaps 0 with 4 and 1 with 3, then stops at
    // i = 2, j = 3, leaving the middle byte. With 0 bytes the test 1 < 0 fails at once, and j - 1
    // is never computed.
    for (ULONG i = 0, j = inLength; i + 1 < j; ++i, --j) {
        UCHAR t = buffer[i];
        buffer[i] = buffer[j - 1];
        buffer[j - 1] = t;
    }
    Irp->IoStatus.Information = inLength;
    return STATUS_SUCCESS;
}

NTSTATUS Fill(PIRP Irp, ULONG inLength, ULONG outLength)
{
    // In the direct-output method the input byte arrives in the system buffer and the output as an
    // MDL. A zero-length output has no MDL, so it is refused here.
    if (inLength < 1 || !Irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    UCHAR value = *static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdl(Irp->MdlAddress));
    ULONG count = MmGetMdlByteCount(Irp->MdlAddress);
    for (ULONG i = 0; i < count; ++i) out[i] = value;
    Irp->IoStatus.Information = count;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // Zeroed before the switch, so a refused request returns no bytes; the successful cases that
    // have output raise it. A code not listed keeps STATUS_INVALID_DEVICE_REQUEST.
    Irp->IoStatus.Information = 0;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TVTEST_GET_VERSION:
        if (outLength < sizeof(TVTEST_VERSION)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            auto* version = static_cast<TVTEST_VERSION*>(Irp->AssociatedIrp.SystemBuffer);
            version->Major = 1;
            version->Minor = 0;
            version->Opens = static_cast<ULONG>(gOpens);
            Irp->IoStatus.Information = sizeof(TVTEST_VERSION);
            status = STATUS_SUCCESS;
        }
        break;
    case IOCTL_TVTEST_REVERSE:
        status = Reverse(Irp, inLength, outLength);
        break;
    case IOCTL_TVTEST_FILL:
        status = Fill(Irp, inLength, outLength);
        break;
    case IOCTL_TVTEST_LEAK_POOL:
        status = inLength >= sizeof(ULONG) &&
                         ExAllocatePoolWithTag(NonPagedPool, *static_cast<ULONG*>(Irp->AssociatedIrp.SystemBuffer),
                                               TVTEST_LEAK_TAG) != nullptr
                     ? STATUS_SUCCESS
                     : STATUS_INVALID_PARAMETER;
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, TVTEST_LINK_NAME);
    // The link goes before the device, so the name never leads to a deleted device. DriverEntry
    // creates a single device, so one delete is enough.
    IoDeleteSymbolicLink(&link);
    if (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}

}  // namespace

TV_IMAGE_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    RtlInitUnicodeString(&name, TVTEST_DEVICE_NAME);
    RtlInitUnicodeString(&link, TVTEST_LINK_NAME);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_TVTEST, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // DriverUnload is not called when DriverEntry fails, so the device has to be removed here.
        IoDeleteDevice(device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = DriverUnload;
    // This flag governs read and write requests only; a device control's buffering follows from
    // the method bits of its code.
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
