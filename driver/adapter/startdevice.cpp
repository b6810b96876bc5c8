// Start of one card: its DMA adapter, its resources split for the
// adapter-common object and the power manager, and its shutdown request.
#include "adapter.h"

namespace {

// A map-register allocation as the OS services link it into the device's
// list (shared layout between the two drivers).
struct DmaMapRecord {
    // FreeDmaAdapter walks the records through Next alone and reads the last three fields. With
    // 4-byte pointers the five links before DmaAdapter take 5 * 4 = 20 bytes, which the assertion
    // below checks.
    void** List;
    PKSPIN_LOCK ListLock;
    DmaMapRecord* Prev;
    DmaMapRecord* Next;
    DmaMapRecord* MapNext;
    PADAPTER_OBJECT DmaAdapter;
    PVOID MapRegisterBase;
    ULONG NumberOfMapRegisters;
};
TV_I386_ASSERT(offsetof(DmaMapRecord, DmaAdapter) == 20, "map record layout");

_COMMON_DEVICE_EXTENSION* CommonExtension(PDEVICE_OBJECT device)
{
    return static_cast<_COMMON_DEVICE_EXTENSION*>(device->DeviceExtension);
}

}  // namespace

// Prepares the map-record list and its lock in the device extension, then asks for a bus-master
// PCI adapter with 32-bit addressing.
NTSTATUS AllocateDmaAdapter(PDEVICE_OBJECT DeviceObject)
{
    _COMMON_DEVICE_EXTENSION* extension = CommonExtension(DeviceObject);
    // List and lock are set up before anything can fail, so FreeDmaAdapter can run even if no
    // adapter was obtained.
    extension->DmaAdapter = nullptr;
    extension->DmaMapHdrList = nullptr;
    KeInitializeSpinLock(&extension->DmaMapHdrListLock);

    DEVICE_DESCRIPTION description;
    // Zeroing clears the description's fields that are not set below.
    RtlZeroMemory(&description, sizeof description);
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.BusNumber = 0;
    description.DmaChannel = 0xFFFFFFFF;
    description.InterfaceType = PCIBus;
    description.DmaWidth = Width32Bits;
    description.DmaSpeed = Compatible;
    // This is 0x7FFFF pages of 4096 bytes: 0x7FFFF * 0x1000 = 0x7FFFF000.
    description.MaximumLength = 0x7FFFF000;
    description.DmaPort = 0;
    // IoGetDmaAdapter writes the number of map registers it grants here; success is judged by the
    // returned adapter alone.
    ULONG mapRegisters = 0x7FFFF;
    PADAPTER_OBJECT adapter =
        IoGetDmaAdapter(static_cast<PDEVICE_OBJECT>(extension->PhysicalDeviceObject), &description, &mapRegisters);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    extension->DmaAdapter = adapter;
    return STATUS_SUCCESS;
}

// Gives back the map registers still held by listed records and forgets the adapter. A second call
// finds DmaAdapter null and does nothing.
NTSTATUS FreeDmaAdapter(PDEVICE_OBJECT DeviceObject)
{
    _COMMON_DEVICE_EXTENSION* extension = CommonExtension(DeviceObject);
    KIRQL old;
    // The lock keeps the list still during the walk and raises the processor to DISPATCH_LEVEL,
    // which IoFreeMapRegisters requires.
    KeAcquireSpinLock(&extension->DmaMapHdrListLock, &old);
    if (extension->DmaAdapter != nullptr) {
        for (auto* record = static_cast<DmaMapRecord*>(extension->DmaMapHdrList); record != nullptr;
             record = record->Next) {
            if (record->DmaAdapter != nullptr && record->NumberOfMapRegisters != 0) {
                IoFreeMapRegisters(record->DmaAdapter, record->MapRegisterBase, record->NumberOfMapRegisters);
                // The record itself is not freed here, so it is emptied; a later look at it finds
                // no registers to free again.
                record->DmaAdapter = nullptr;
                record->MapRegisterBase = nullptr;
                record->NumberOfMapRegisters = 0;
            }
        }
        extension->DmaMapHdrList = nullptr;
        extension->DmaAdapter = nullptr;
    }
    KeReleaseSpinLock(&extension->DmaMapHdrListLock, old);
    return STATUS_SUCCESS;
}

// Fills eight sublists with the parent's ports, DMA channels and interrupts. The result is all or
// nothing: a failure at n = 3 releases lists 0 to 2 and leaves them null.
NTSTATUS AssignResources(IResourceList* Parent, IResourceList* Lists[8])
{
    const ULONG ports = Parent->NumberOfEntriesOfType(CmResourceTypePort);
    const ULONG interrupts = Parent->NumberOfEntriesOfType(CmResourceTypeInterrupt);
    const ULONG dmas = Parent->NumberOfEntriesOfType(CmResourceTypeDma);
    for (ULONG n = 0; n < 8; ++n) {
        Lists[n] = nullptr;
        NTSTATUS status = PcNewResourceSublist(&Lists[n], nullptr, PagedPool, Parent, ports + interrupts + dmas);
        if (!NT_SUCCESS(status)) {
            for (ULONG k = 0; k < n; ++k) {
                Lists[k]->Release();
                Lists[k] = nullptr;
            }
            Lists[n] = nullptr;
            return status;
        }
        // Entries are added type by type in the parent's order, so port i of the parent is asked
        // for as port i of the sublist.
        for (ULONG i = 0; i < ports; ++i) Lists[n]->AddEntryFromParent(Parent, CmResourceTypePort, i);
        for (ULONG i = 0; i < dmas; ++i) Lists[n]->AddEntryFromParent(Parent, CmResourceTypeDma, i);
        for (ULONG i = 0; i < interrupts; ++i) Lists[n]->AddEntryFromParent(Parent, CmResourceTypeInterrupt, i);
    }
    return STATUS_SUCCESS;
}

// Builds the card's objects in order of need: OS services, DMA adapter, resource lists,
// adapter-common object, then the power manager that queries it. A failed step skips the later
// ones that depend on status, and the cleanup at the end runs on every path.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, IResourceList* ResourceList)
{
    IasSystem* system = nullptr;
    if (g_OsSrv != nullptr && SUCCEEDED(g_OsSrv->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&system))) &&
        system != nullptr) {
        system->PostBootInit();
        system->Release();
    }
    AllocateDmaAdapter(DeviceObject);
    // This registration is what makes the system send the shutdown request handled by
    // irp_mj_shutdown.
    IoRegisterShutdownNotification(DeviceObject);

    IResourceList* lists[8] = {};
    // On failure every list is null, so both blocks below are skipped and this status is returned.
    NTSTATUS status = AssignResources(ResourceList, lists);
    IUnknown* common = nullptr;
    IUnknown* power = nullptr;
    if (lists[0] != nullptr) {
        status = NewAdapterCommon(&common, IID_IAdapterCommon, nullptr, NonPagedPool);
        if (NT_SUCCESS(status))
            status =
                static_cast<IAdapterCommon*>(common)->Init(g_AdapterMgr, lists[0], DeviceObject, Irp, g_FeatureScale);
        // Released whether or not Init succeeded; this function's reference is its own.
        lists[0]->Release();
        lists[0] = nullptr;
    }
    if (lists[1] != nullptr) {
        if (NT_SUCCESS(status)) {
            status = NewAdapterPowerManager(&power, IID_IAdapterPowerManager, nullptr, NonPagedPool);
            if (NT_SUCCESS(status))
                status = static_cast<IAdapterPowerManagerInit*>(power)->Init(common, lists[1], DeviceObject);
            // Registered last, because power requests may arrive from here on and need the device
            // that Init found.
            if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(power, DeviceObject);
        }
        lists[1]->Release();
        lists[1] = nullptr;
    }
    // Lists 0 and 1 are null by now; this drops the six that were handed to nobody.
    for (IResourceList* list : lists)
        if (list != nullptr) list->Release();
    // Only the local references end here. The power manager keeps the common object through its
    // own m_common reference.
    if (common != nullptr) common->Release();
    if (power != nullptr) power->Release();
    return status;
}

// Asks the port-class library for D3, which comes back to the power manager as a power request.
NTSTATUS NTAPI irp_mj_shutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = PcRequestNewPowerState(DeviceObject, PowerDeviceD3);
    Irp->IoStatus.Status = status;
    // The request may be gone once completed, so the return value comes from the local copy of the
    // status.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
