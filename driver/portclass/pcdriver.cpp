/*
 * Ties an adapter driver to its device: creates the functional device, routes its requests, starts
 * and stops it, and keeps the table of named ports. PcAddAdapterDevice comes first and stores the
 * adapter's start routine and an empty table in the device extension, which nearly all the other
 * routines work on. A start request is passed down the stack, its resources are translated, and
 * the adapter's routine is called, from which PcRegisterSubdevice can fill the table. A stop or a
 * failed start releases the ports but keeps their names, so a later start reuses the entries.
 * Power changes walk the same table, and the remaining routines create ports, read settings and
 * map caller memory.
 */
#include "pcdriver.h"

#include "pcobject.h"
#include "pnpentry.h"
#include "xlat.h"

#include <string>

namespace {

constexpr ULONG kPortClassExtensionSize = PNP_PORTCLASS_EXTENSION_SIZE;

NTSTATUS CompleteWithOwnStatus(PIRP irp)
{
    // Read before completion, after which the request may no longer exist.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so that the request and its status stay valid for
    // PcForwardIrpSynchronous and its caller.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Bytes of a raw resource list: the count, then each full descriptor with
// its partial descriptors.
SIZE_T ResourceListSize(PCM_RESOURCE_LIST list)
{
    SIZE_T size = FIELD_OFFSET(CM_RESOURCE_LIST, List);
    PUCHAR full = reinterpret_cast<PUCHAR>(list->List);
    // Full descriptors vary in length, so the list cannot be indexed as an array; each one starts
    // where the partial descriptors of the one before end. Two of them with 2 and 3 partial
    // descriptors give the list header, two fixed parts and five partial descriptors.
    for (ULONG i = 0; i < list->Count; ++i) {
        auto* descriptor = reinterpret_cast<PCM_FULL_RESOURCE_DESCRIPTOR>(full);
        const SIZE_T bytes = FIELD_OFFSET(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                             descriptor->PartialResourceList.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        size += bytes;
        full += bytes;
    }
    return size;
}

// Ports and interrupts become what the processor sees; the rest stays.
void TranslateResources(PCM_RESOURCE_LIST list)
{
    // Changes the list in place, so it is given the copy that StartDevice makes; the raw list must
    // stay as it is for the untranslated side. The walk steps as in ResourceListSize.
    PUCHAR full = reinterpret_cast<PUCHAR>(list->List);
    for (ULONG i = 0; i < list->Count; ++i) {
        auto* descriptor = reinterpret_cast<PCM_FULL_RESOURCE_DESCRIPTOR>(full);
        CM_PARTIAL_RESOURCE_LIST& partial = descriptor->PartialResourceList;
        for (ULONG j = 0; j < partial.Count; ++j) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[j];
            if (d.Type == CmResourceTypePort) {
                ULONG addressSpace = 1;
                // Starts as the raw address, which is therefore kept if the translation fails and
                // writes nothing.
                PHYSICAL_ADDRESS translated = d.u.Port.Start;
                HalTranslateBusAddress(descriptor->InterfaceType, descriptor->BusNumber, d.u.Port.Start, &addressSpace,
                                       &translated);
                d.u.Port.Start = translated;
            } else if (d.Type == CmResourceTypeInterrupt) {
                KIRQL irql = 0;
                KAFFINITY affinity = 0;
                const ULONG vector = HalGetInterruptVector(descriptor->InterfaceType, descriptor->BusNumber,
                                                           d.u.Interrupt.Level, d.u.Interrupt.Vector, &irql, &affinity);
                // The bus level and vector have been read by now and can be overwritten. Level
                // then holds the IRQL, which is how CInterruptSync::Init reads it.
                d.u.Interrupt.Level = irql;
                d.u.Interrupt.Vector = vector;
                d.u.Interrupt.Affinity = affinity;
            }
        }
        full += FIELD_OFFSET(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                partial.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    }
}

// The ports go; the names stay, so a later open finds no port.
void ReleasePorts(PDEVICE_OBJECT deviceObject)
{
    PPC_SUBDEVICE_TABLE table = PcDeviceExtension(deviceObject)->SubdeviceTable;
    if (table == nullptr) return;
    for (ULONG i = 0; i < table->SubdeviceCount; ++i) {
        PC_SUBDEVICE_ENTRY& entry = table->Entries[i];
        if (entry.Port == nullptr) continue;
        // The port is told to let go of its children before the table's reference goes. A port
        // without IPortExt is just released.
        IPortExt* ext = nullptr;
        if (NT_SUCCESS(entry.Port->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext)))) {
            ext->ReleaseChildren();
            ext->Release();
        }
        entry.Port->Release();
        entry.Port = nullptr;
    }
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // The drivers below start the device first, since the adapter's routine may touch the hardware
    // as soon as it is called.
    NTSTATUS status = PcForwardIrpSynchronous(deviceObject, irp);
    if (!NT_SUCCESS(status)) return status;

    auto* raw = static_cast<PCM_RESOURCE_LIST>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (raw == nullptr) return STATUS_INVALID_PARAMETER;
    // The size comes from the counts inside the list, so that every full descriptor is copied, not
    // just the first.
    const SIZE_T size = ResourceListSize(raw);
    auto* translated = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
    if (translated == nullptr) return STATUS_NO_MEMORY;
    RtlCopyMemory(translated, raw, size);
    TranslateResources(translated);

    IResourceList* resources = nullptr;
    status = PcNewResourceList(&resources, nullptr, PagedPool, translated, raw);
    ExFreePool(translated);  // the list keeps copies of its own
    if (!NT_SUCCESS(status)) return status;
    status = PcDeviceExtension(deviceObject)->StartDevice(deviceObject, irp, resources);
    // Drops this routine's own reference; an adapter that wants the list after its start routine
    // returns must hold one itself.
    resources->Release();
    // A start that failed part way leaves no port of it reachable: what it
    // registered may lean on what the adapter gave up when it failed.
    if (!NT_SUCCESS(status)) ReleasePorts(deviceObject);
    return status;
}

NTSTATUS StopDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    const NTSTATUS status = PcForwardIrpSynchronous(deviceObject, irp);
    // If the lower drivers refuse the stop, the device keeps running and so do its ports.
    if (NT_SUCCESS(status)) ReleasePorts(deviceObject);
    return status;
}

// Reads at most PNP_MAX_REFERENCE_CHARS + 1 characters. A name that is too long gives exactly that
// number, one above the limit, which is how PcRegisterSubdevice recognises it.
SIZE_T NameLength(PCWSTR name)
{
    SIZE_T n = 0;
    while (n <= PNP_MAX_REFERENCE_CHARS && name[n] != 0) ++n;
    return n;
}

// Whether the port answers the interface; the answer is released.
template <typename I>
I* Query(IUnknown* unknown, REFIID iid)
{
    // A non-null result carries a reference that the caller must release. A null object is
    // accepted and gives null, so emptied table entries need no check of their own.
    I* out = nullptr;
    if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(iid, reinterpret_cast<void**>(&out)))) return nullptr;
    return out;
}

// The topology port's own pin goes first and the other port's second, so a caller must swap the
// pins when the topology port is the target of the connection.
void TellTopology(IUnknown* topologyPort, IUnknown* otherPort, ULONG topologyPin, ULONG otherPin)
{
    IPortTopologyExt* ext = Query<IPortTopologyExt>(topologyPort, IID_IPortTopologyExt);
    if (ext == nullptr) return;
    ext->RegisterConnection(otherPort, topologyPin, otherPin);
    ext->Release();
}

}  // namespace

NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(DeviceObject, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchIoControl(DeviceObject, Irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return PcIrpMjPnpHandler(DeviceObject, Irp);
    // Any other major function is completed with the status already in the request.
    default:
        return CompleteWithOwnStatus(Irp);
    }
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxSubdevices, ULONG DeviceExtensionSize)
{
    PC_ASSERT_PASSIVE();
    // Zero asks for the port-class area alone; a larger size leaves room behind it for the
    // adapter.
    if (DeviceExtensionSize == 0) DeviceExtensionSize = kPortClassExtensionSize;
    // The port-class area must fit, whatever the adapter asked for.
    if (DeviceExtensionSize < kPortClassExtensionSize) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_DIRECT_IO;
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(device);
    RtlZeroMemory(extension, kPortClassExtensionSize);
    // Only stored here; it is called when the start request arrives.
    extension->StartDevice = StartDevice;
    extension->PhysicalDeviceObject = PhysicalDeviceObject;
    const SIZE_T tableSize = PC_SUBDEVICE_TABLE_SIZE(MaxSubdevices);
    extension->SubdeviceTable =
        static_cast<PPC_SUBDEVICE_TABLE>(ExAllocatePoolWithTag(NonPagedPool, tableSize, TV_TAG_DDK));
    // Running out of memory for the table does not fail this call. It shows later, when
    // PcRegisterSubdevice finds no table and refuses every name.
    if (extension->SubdeviceTable != nullptr) {
        RtlZeroMemory(extension->SubdeviceTable, tableSize);
        extension->SubdeviceTable->MaxSubdevices = MaxSubdevices;
    }
    // The device counts as fully powered from the beginning, so a first request for D0 changes
    // nothing in PcRequestNewPowerState.
    extension->DevicePowerState = PowerDeviceD0;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    extension->NextDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PC_ASSERT_PASSIVE();
    PDEVICE_OBJECT next = PcDeviceExtension(DeviceObject)->NextDeviceObject;
    // Nothing has been done to the request at this point, so it still has to be completed.
    if (next == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION below = IoGetNextIrpStackLocation(Irp);
    // The fields are copied one by one to leave out the completion routine and context of the
    // current location, which belong to the driver above.
    below->MajorFunction = current->MajorFunction;
    below->MinorFunction = current->MinorFunction;
    below->Flags = current->Flags;
    below->Control = current->Control;
    below->Parameters.Others = current->Parameters.Others;
    // Must follow the copy, because it writes Control of the lower location. All three flags are
    // set so that the event is signalled on success, error and cancel alike; otherwise the wait
    // below could last forever.
    IoSetCompletionRoutine(Irp, SignalForwarded, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(next, Irp);
    if (status == STATUS_PENDING) {
        // The event lies on this stack, so the wait cannot be given up early. A KernelMode wait
        // also keeps the stack resident until the event is signalled.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PcIrpMjPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case PNP_MN_START_DEVICE:
        return StartDevice(DeviceObject, Irp);
    case PNP_MN_STOP_DEVICE:
        return StopDevice(DeviceObject, Irp);
    default:
        return PcForwardIrpSynchronous(DeviceObject, Irp);
    }
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, IUnknown* Port)
{
    PC_ASSERT_PASSIVE();
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(DeviceObject);
    PPC_SUBDEVICE_TABLE table = extension->SubdeviceTable;
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const SIZE_T nameLength = Name != nullptr ? NameLength(Name) : 0;
    // An empty or null name is refused with the same status as one that is too long.
    if (nameLength == 0 || nameLength > PNP_MAX_REFERENCE_CHARS) return STATUS_NAME_TOO_LONG;
    // A name registered before (the adapter started again after a stop)
    // keeps its entry and takes the new port, so that no name is listed
    // twice and an open reaches the port of the latest start.
    PC_SUBDEVICE_ENTRY* existing = nullptr;
    // The terminator is compared too, so a name that merely begins alike does not match: for
    // "Wave" five characters are compared, and "Wave2" differs in the fifth.
    for (ULONG i = 0; i < table->SubdeviceCount && existing == nullptr; ++i)
        if (std::char_traits<WCHAR>::compare(table->Entries[i].Name, Name, nameLength + 1) == 0)
            existing = &table->Entries[i];
    // A full table still accepts a name it already holds, since that needs no new entry.
    if (existing == nullptr && table->SubdeviceCount >= table->MaxSubdevices) return STATUS_INSUFFICIENT_RESOURCES;

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    // The audio category is required and comes first, so its failure returns before another
    // interface is enabled or the table is changed. The other three are optional, and their
    // failures are passed over.
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE, &KSCATEGORY_TOPOLOGY}) {
        UNICODE_STRING link{};
        const NTSTATUS status = IoRegisterDeviceInterface(extension->PhysicalDeviceObject, category, &reference, &link);
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&link, TRUE);
            RtlFreeUnicodeString(&link);
        } else if (category == &KSCATEGORY_AUDIO) {
            return status;
        }
    }

    PC_SUBDEVICE_ENTRY& entry = existing != nullptr ? *existing : table->Entries[table->SubdeviceCount++];
    // The old port is released only after the new one is referenced. If both are the same object,
    // releasing first could destroy it.
    IPort* previous = entry.Port;
    entry.Port = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (Port != nullptr) status = Port->QueryInterface(IID_IPort, reinterpret_cast<void**>(&entry.Port));
    if (previous != nullptr) previous->Release();
    entry.PhysicalDeviceObject = extension->PhysicalDeviceObject;
    RtlCopyMemory(entry.Name, Name, nameLength * sizeof(WCHAR));
    // nameLength leaves out the terminator, so it is written separately; the comparison above
    // relies on it.
    entry.Name[nameLength] = 0;
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT, IUnknown* FromPort, ULONG FromPin, IUnknown* ToPort, ULONG ToPin)
{
    // Only one side is told. When both ports are topology ports it is the source; when neither is,
    // nothing is recorded and the call still succeeds. With source pin 2 and a topology target at
    // pin 0, the target hears of its own pin 0 and then of pin 2.
    if (IPortTopology* from = Query<IPortTopology>(FromPort, IID_IPortTopology)) {
        TellTopology(FromPort, ToPort, FromPin, ToPin);
        from->Release();
    } else if (IPortTopology* to = Query<IPortTopology>(ToPort, IID_IPortTopology)) {
        TellTopology(ToPort, FromPort, ToPin, FromPin);
        to->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(IPort** OutPort, REFCLSID ClassId)
{
    static const struct {
        const GUID* classId;
        NTSTATUS (*create)(IPort**);
    } kPorts[] = {
        {&CLSID_PortTopology, CreatePortTopology},
        {&CLSID_PortWaveCyclic, CreatePortWaveCyclic},
        {&CLSID_PortWavePci, CreatePortWavePci},
        {&CLSID_PortMidi, CreatePortMidi},
    };
    *OutPort = nullptr;
    // An unknown class leaves *OutPort null, as set above.
    for (const auto& row : kPorts)
        if (IsEqualGUID(ClassId, *row.classId)) return row.create(OutPort);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS PcNewMiniport(IMiniport** OutMiniport, REFCLSID)
{
    // No miniport is built in, so every class gets the same answer, with the output cleared for
    // callers that look at it regardless of the status.
    if (OutMiniport != nullptr) *OutMiniport = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY Property, ULONG BufferLength, PVOID Buffer,
                             PULONG ResultLength)
{
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    // The I/O manager keeps these properties for the physical device object, not for the
    // functional device that the adapter knows.
    return IoGetDeviceProperty(extension->PhysicalDeviceObject, Property, BufferLength, Buffer, ResultLength);
}

NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* Unknown, PVOID DeviceObject)
{
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(static_cast<PDEVICE_OBJECT>(DeviceObject));
    // One manager is kept per device. The earlier one is dropped before the new object is asked
    // and does not come back if the query fails.
    if (extension->AdapterPowerManagement != nullptr) {
        extension->AdapterPowerManagement->Release();
        extension->AdapterPowerManagement = nullptr;
    }
    return Unknown->QueryInterface(IID_IAdapterPowerManagment,
                                   reinterpret_cast<void**>(&extension->AdapterPowerManagement));
}

NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedState)
{
    PC_ASSERT_PASSIVE();
    PPC_DEVICE_EXTENSION extension = PcDeviceExtension(DeviceObject);
    // A request for the current state succeeds without asking or telling anyone.
    if (RequestedState == extension->DevicePowerState) return STATUS_SUCCESS;
    POWER_STATE state;
    state.DeviceState = RequestedState;
    // The adapter may refuse: then no port hears of the request.
    IAdapterPowerManager* adapter = extension->AdapterPowerManagement;
    NTSTATUS status = STATUS_SUCCESS;
    if (adapter != nullptr) {
        status = adapter->QueryPowerChangeState(state);
        if (!NT_SUCCESS(status)) return status;
    }
    if (PPC_SUBDEVICE_TABLE table = extension->SubdeviceTable) {
        for (ULONG i = 0; i < table->SubdeviceCount; ++i) {
            // Entries whose port was released on a stop, and ports without IPowerNotify, give null
            // and are skipped.
            IPowerNotify* notify = Query<IPowerNotify>(table->Entries[i].Port, IID_IPowerNotify);
            if (notify == nullptr) continue;
            notify->PowerChangeNotify(state);
            notify->Release();
        }
    }
    if (adapter != nullptr) adapter->PowerChangeState(state);
    // Recorded only once everyone has been told; a refusal returned earlier leaves the old state
    // in force.
    extension->DevicePowerState = RequestedState;
    return status;
}

NTSTATUS PcReadDeviceParameters(IPort* Port, PCWSTR ValueName, PVOID Buffer, PULONG Length)
{
    // *Length is the buffer size in bytes on entry. Once the value has been read it receives the
    // bytes needed, even when the buffer is too small, so a caller can retry; failures before that
    // leave it alone.
    PC_ASSERT_PASSIVE();
    IRegistryKey* key = nullptr;
    NTSTATUS status =
        Port->NewRegistryKey(&key, nullptr, DeviceInterfaceRegistryKey, KEY_ALL_ACCESS, nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
    IRegistryKey* parameters = nullptr;
    UNICODE_STRING subKeyName;
    RtlInitUnicodeString(&subKeyName, u"Device Parameters");
    status = key->NewSubKey(&parameters, nullptr, KEY_ALL_ACCESS, &subKeyName, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        key->Release();
        return status;
    }

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    // The information header takes 12 bytes, which leaves 4 for data, so a REG_DWORD fits at the
    // first try. A string with 16 bytes of data needs 28: the query reports that in size, and the
    // second try allocates as much.
    ULONG size = 16;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
    if (info == nullptr) {
        status = STATUS_NO_MEMORY;
    } else {
        status = parameters->QueryValueKey(&valueName, KeyValuePartialInformation, info, size, &size);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            ExFreePool(info);
            info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, TV_TAG_DDK));
            status = info == nullptr
                         ? STATUS_BUFFER_OVERFLOW
                         : parameters->QueryValueKey(&valueName, KeyValuePartialInformation, info, size, &size);
        }
    }
    if (NT_SUCCESS(status)) {
        if (info->Type == REG_SZ) {
            // Counted up to the terminator or the end of the data.
            const auto* text = reinterpret_cast<const WCHAR*>(info->Data);
            ULONG chars = 0;
            while (chars < info->DataLength / sizeof(WCHAR) && text[chars] != 0) ++chars;
            // The terminator is added here, as stored strings may lack one. "Mic" has 3 characters
            // and needs 4, so *Length becomes 8, and a 7-byte buffer, with room for 3, is too
            // small.
            if (chars + 1 > *Length / sizeof(WCHAR)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                RtlCopyMemory(Buffer, text, chars * sizeof(WCHAR));
                static_cast<WCHAR*>(Buffer)[chars] = 0;
            }
            *Length = 2 * chars + 2;
        } else {
            // Every other type is copied byte for byte, with no terminator added.
            if (info->DataLength > *Length)
                status = STATUS_BUFFER_TOO_SMALL;
            else
                RtlCopyMemory(Buffer, info->Data, info->DataLength);
            *Length = info->DataLength;
        }
    }
    // Also reached when the second allocation failed, with info null and a failing status that
    // skipped the copy.
    if (info != nullptr) ExFreePool(info);
    parameters->Release();
    key->Release();
    return status;
}

PVOID PcMapAddress(PVOID UserAddress, ULONG Length, KPROCESSOR_MODE AccessMode, PMDL* Mdl)
{
    PC_ASSERT_PASSIVE();
    *Mdl = IoAllocateMdl(UserAddress, Length, FALSE, FALSE, nullptr);
    if (*Mdl == nullptr) return nullptr;
    // The pages are locked for reading and writing, so memory the caller may only read is refused.
    // On failure the MDL is freed and *Mdl is null again, which PcUnmapAddress accepts.
    if (!NT_SUCCESS(TvMmProbeAndLockPages(*Mdl, AccessMode, IoModifyAccess))) {
        IoFreeMdl(*Mdl);
        *Mdl = nullptr;
        return nullptr;
    }
    return MmGetSystemAddressForMdl(*Mdl);
}

VOID PcUnmapAddress(PMDL Mdl)
{
    if (Mdl == nullptr) return;
    // Unlocking also removes the system mapping, so the address from PcMapAddress is dead from
    // here on. It must come before the MDL is freed, because the MDL lists the locked pages.
    MmUnlockPages(Mdl);
    IoFreeMdl(Mdl);
}
