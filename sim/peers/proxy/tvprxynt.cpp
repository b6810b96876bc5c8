// The proxy driver stand-in: the device "\Device\TVPROXY" (device type
// 0x7777) with the load handshake that drivers connecting to it expect:
// version 4.0.0, load and unload requests that count connected clients.
// User-mode programs open it as "\\.\TVPROXY" and send each request record
// with IOCTL_TVPROXY_USER_REQUEST; the record goes to the audio driver's
// dispatcher (IasDispatch, found through the OS services) in the
// requester's own thread at PASSIVE_LEVEL, so a request that blocks holds
// up no other requester, and its reply comes back in the output buffer.
#include "drvlinks.h"
#include "idrivercore.h"
#include "idrvproxy.h"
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
// The OS services, connected at the first user request and kept.
IasOSSrv* volatile gOsSrv;

const ULONG kRequestTag = 'P' | 'x' << 8 | 'R' << 16 | 'q' << 24;

IasOSSrv* OsServices()
{
    if (gOsSrv != nullptr) return gOsSrv;
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&gOsSrv), os, nullptr) != nullptr) {
        // Another requester connected first.
        os->Release();
        OsSrv_SYS_Disconnect();
    }
    return gOsSrv;
}

// One user request: the record is copied out of the shared buffer first,
// as the reply is written over it.
NTSTATUS UserRequest(PIRP irp, ULONG inLength, ULONG outLength)
{
    IasOSSrv* os = OsServices();
    if (os == nullptr) return STATUS_DEVICE_NOT_READY;
    IasDispatch* dispatch = nullptr;
    if (FAILED(os->QueryInterface(IID_IasDispatch, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr)
        return STATUS_DEVICE_NOT_READY;
    void* request = inLength != 0 ? ExAllocatePoolWithTag(NonPagedPool, inLength, kRequestTag) : nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (request != nullptr || inLength == 0) {
        void* buffer = irp->AssociatedIrp.SystemBuffer;
        if (inLength != 0) RtlCopyMemory(request, buffer, inLength);
        ULONG returned = 0;
        // The method's result travels in the reply; only a request without
        // room for one fails here.
        dispatch->Dispatch(request, buffer, inLength, outLength, &returned);
        status = outLength < sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        irp->IoStatus.Information = returned <= outLength ? returned : outLength;
        if (request != nullptr) ExFreePoolWithTag(request, kRequestTag);
    }
    dispatch->Release();
    return status;
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_TVPROXY_USER_REQUEST)
        status = UserRequest(irp, sp->Parameters.DeviceIoControl.InputBufferLength,
                             sp->Parameters.DeviceIoControl.OutputBufferLength);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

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
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\TVPROXY");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The connected clients, for the machine's account.
TV_IMAGE_EXPORT LONG TvProxyClients() { return gClients; }
