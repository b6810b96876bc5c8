// The three IRP helpers of the emulated plug-and-play requests.
#include "pnpentry.h"

namespace {

// Stops completion so that the sender keeps the request, and wakes it.
NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PIRP CreateIrp(PDEVICE_OBJECT DeviceObject, UCHAR MajorFunction, UCHAR MinorFunction)
{
    // IoAllocateIrp initialises the request.
    PIRP irp = IoAllocateIrp(CCHAR(DeviceObject->StackSize + 1), FALSE);
    if (irp == nullptr) return nullptr;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = MajorFunction;
    next->MinorFunction = MinorFunction;
    return irp;
}

VOID DestroyIrp(PIRP Irp)
{
    if (Irp != nullptr) IoFreeIrp(Irp);
}

NTSTATUS SendIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(DeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}
