// Kept apart from the other driver routines: it names the entry layer's
// unload routine, which brings the entry layer into whatever links it.
#include "pcdriver.h"
#include "pnpentry.h"

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL})
        DriverObject->MajorFunction[major] = PcDispatchIrp;
    DriverObject->DriverUnload = DriverUnload_;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
