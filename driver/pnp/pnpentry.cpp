// The image's entry point and the dispatch hook that answers requests to
// the emulated PDOs.
#include "pnpentry.h"

namespace {

// The adapter's dispatch routines as they stood before the hook.
PDRIVER_DISPATCH g_SavedDispatch[PNP_HOOKED_MAJOR_FUNCTIONS];

bool IsEmulatedPdo(PDEVICE_OBJECT device)
{
    // The size check keeps functional devices (whose port-class part leaves
    // these two bytes zero anyway) and other drivers' objects out.
    PPNP_PDO_EXTENSION pdo = PnpPdoExtension(device);
    return pdo != nullptr && pdo->IsEmulated != 0 && pdo->IsEnumerated != 0;
}

}  // namespace

NTSTATUS NTAPI DriverEntry_(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    NTSTATUS status = DriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        DriverObject->DriverUnload = DriverUnload_;
        DriverObject->DriverExtension->AddDevice = nullptr;
        return STATUS_SUCCESS;
    }

    for (ULONG major = 0; major < PNP_HOOKED_MAJOR_FUNCTIONS; ++major) {
        g_SavedDispatch[major] = DriverObject->MajorFunction[major];
        if (g_SavedDispatch[major] != nullptr) DriverObject->MajorFunction[major] = DispatchIrp_;
    }
    DriverObject->DriverUnload = DriverUnload_;

    PnpDoSystemPatches();
    PnpPciBusEnumerate(DriverObject, RegistryPath);

    // The scan has run AddDevice for every card; no later device arrives.
    DriverObject->DriverUnload = DriverUnload_;
    DriverObject->DriverExtension->AddDevice = nullptr;
    return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload_(PDRIVER_OBJECT) {}

NTSTATUS NTAPI DispatchIrp_(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR major = stack->MajorFunction;

    if (IsEmulatedPdo(DeviceObject)) {
        NTSTATUS status = Irp->IoStatus.Status;
        if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            const UCHAR minor = stack->MinorFunction;
            if (minor == PNP_MN_START_DEVICE || minor == PNP_MN_REMOVE_DEVICE || minor == PNP_MN_STOP_DEVICE)
                status = STATUS_SUCCESS;
        } else if (major == IRP_MJ_SHUTDOWN) {
            status = STATUS_SUCCESS;
        }
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }

    // Only hooked entries lead here, so the saved routine exists; a request
    // whose major code lies outside the table is refused all the same.
    if (major >= PNP_HOOKED_MAJOR_FUNCTIONS || g_SavedDispatch[major] == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return g_SavedDispatch[major](DeviceObject, Irp);
}
