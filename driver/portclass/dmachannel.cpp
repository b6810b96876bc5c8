/*
 * Creates and runs two kinds of DMA channel: a bus master, and a slave that uses the system DMA
 * controller. Init fills a device description and gets an adapter object from the HAL; the buffer
 * calls pass that adapter on, so they come after it. Both kinds allocate and release their one
 * common buffer through the template base. The slave adds an MDL over the buffer, which Start maps
 * for the controller and Stop flushes, and it holds the adapter channel from Start until Stop.
 */
#include "dmachannel.h"

#include "portcls.h"

template <typename I>
NTSTATUS CDmaChannelBase<I>::GetAdapter()
{
    // The HAL also writes how many map registers a transfer may use; CDmaChannelSlave::Start asks
    // for that many.
    AdapterObject = HalGetAdapter(&DeviceDescription, &NumberOfMapRegisters);
    return AdapterObject != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

template <typename I>
NTSTATUS CDmaChannelBase<I>::AllocateCommonBuffer(ULONG bufferSize)
{
    // The buffer in use stays valid.
    if (BufferVirtualAddress != nullptr) return STATUS_UNSUCCESSFUL;
    // The fields are written after the HAL call has succeeded, so a failed allocation leaves them
    // as they were.
    PHYSICAL_ADDRESS logical;
    PVOID buffer = HalAllocateCommonBuffer(AdapterObject, bufferSize, &logical, FALSE);
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    BufferVirtualAddress = buffer;
    BufferPhysicalAddress = logical;
    // A request for 4096 bytes sets all three to 4096. Later SetBufferSize changes CurrentSize and
    // Start changes TransferSize, while AllocatedSize keeps what the release needs.
    TransferSize = CurrentSize = AllocatedSize = bufferSize;
    return STATUS_SUCCESS;
}

template <typename I>
void CDmaChannelBase<I>::FreeCommonBuffer()
{
    if (BufferVirtualAddress == nullptr) return;
    // Length, addresses and cache flag have to match the allocation, hence AllocatedSize and not
    // CurrentSize, which a client can change.
    HalFreeCommonBuffer(AdapterObject, AllocatedSize, BufferPhysicalAddress, BufferVirtualAddress, FALSE);
    // Null marks the channel as having no buffer: a second release returns early and a new
    // allocation is accepted.
    BufferVirtualAddress = nullptr;
}

// ---------------------------------------------------------------------------
// Bus master

CDmaChannel::~CDmaChannel() { FreeBuffer(); }

NTSTATUS STDMETHODCALLTYPE CDmaChannel::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IDmaChannel*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDmaChannel), out);
}

NTSTATUS CDmaChannel::Init(BOOLEAN scatterGather, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                           BOOLEAN ignoreCount, DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed, ULONG maximumLength,
                           ULONG dmaPort)
{
    DEVICE_DESCRIPTION& d = DeviceDescription;
    // The HAL heeds IgnoreCount from DEVICE_DESCRIPTION_VERSION1 on, so the version goes up with
    // the flag.
    d.Version = ignoreCount ? DEVICE_DESCRIPTION_VERSION1 : DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.ScatterGather = scatterGather;
    d.Dma32BitAddresses = dma32BitAddresses;
    d.IgnoreCount = ignoreCount;
    d.Reserved2 = dma64BitAddresses;  // where newer systems keep the 64-bit flag
    d.BusNumber = 0;
    d.DmaChannel = 0xFFFFFFFF;
    d.InterfaceType = PCIBus;
    d.DmaWidth = dmaWidth;
    d.DmaSpeed = dmaSpeed;
    d.MaximumLength = maximumLength;
    d.DmaPort = dmaPort;
    MaximumSize = maximumLength;
    return GetAdapter();
}

NTSTATUS STDMETHODCALLTYPE CDmaChannel::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS)
{
    return AllocateCommonBuffer(bufferSize);
}

void STDMETHODCALLTYPE CDmaChannel::FreeBuffer() { FreeCommonBuffer(); }

NTSTATUS PcNewDmaChannel(IDmaChannel** OutDmaChannel, IUnknown* OuterUnknown, POOL_TYPE PoolType, IResourceList*,
                         BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                         BOOLEAN IgnoreCount, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, ULONG MaximumLength,
                         ULONG DmaPort)
{
    // The arguments after OutDmaChannel are those of CDmaChannel::Init, in its order. The resource
    // list is not used.
    return PcInitNewObject(PcNewObject<CDmaChannel>(PoolType, OuterUnknown), OutDmaChannel, ScatterGather,
                           Dma32BitAddresses, Dma64BitAddresses, IgnoreCount, DmaWidth, DmaSpeed, MaximumLength,
                           DmaPort);
}

// ---------------------------------------------------------------------------
// System DMA

CDmaChannelSlave::~CDmaChannelSlave() { FreeBuffer(); }

NTSTATUS STDMETHODCALLTYPE CDmaChannelSlave::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // One pointer answers all three identifiers, so the table of IDmaChannelSlave has to begin
    // with the slots of IDmaChannel.
    return PcAnswerQuery(
        static_cast<IDmaChannelSlave*>(this),
        IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDmaChannel) || IsEqualGUID(iid, IID_IDmaChannelSlave),
        out);
}

NTSTATUS CDmaChannelSlave::Init(IResourceList* resourceList, ULONG dmaIndex, ULONG maximumLength, BOOLEAN demandMode,
                                DMA_SPEED dmaSpeed, PDEVICE_OBJECT deviceObject)
{
    if (resourceList == nullptr) return STATUS_INVALID_PARAMETER;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR dma = resourceList->FindTranslatedEntry(CmResourceTypeDma, dmaIndex);
    if (dma == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Start needs the device object to request the adapter channel. No reference is taken here, so
    // the device has to outlive the channel.
    DeviceObject = deviceObject;

    DEVICE_DESCRIPTION& d = DeviceDescription;
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = FALSE;
    d.ScatterGather = FALSE;
    d.DemandMode = demandMode;
    // The controller reloads address and count at the end of the buffer, so one mapping in Start
    // keeps the transfer going round until Stop.
    d.AutoInitialize = TRUE;
    d.Dma32BitAddresses = FALSE;
    d.IgnoreCount = FALSE;
    d.Reserved1 = d.Reserved2 = FALSE;
    d.BusNumber = 0;
    // The channel number also settles the width below: channel 1 gives Width8Bits, channel 5 gives
    // Width16Bits.
    d.DmaChannel = dma->u.Dma.Channel;
    d.DmaPort = dma->u.Dma.Port;
    d.InterfaceType = Isa;
    // Channels 0 to 3 are the 8-bit controller's, 4 and above the 16-bit one's.
    d.DmaWidth = dma->u.Dma.Channel < 4 ? Width8Bits : Width16Bits;
    d.DmaSpeed = dmaSpeed;
    d.MaximumLength = maximumLength;
    MaximumSize = maximumLength;
    return GetAdapter();
}

NTSTATUS STDMETHODCALLTYPE CDmaChannelSlave::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS)
{
    NTSTATUS status = AllocateCommonBuffer(bufferSize);
    // This also covers a buffer that exists already: its MDL must not be overwritten, or it could
    // no longer be freed.
    if (!NT_SUCCESS(status)) return status;
    // The controller is programmed through an MDL of the whole buffer.
    Mdl = IoAllocateMdl(BufferVirtualAddress, bufferSize, FALSE, FALSE, nullptr);
    if (Mdl == nullptr) {
        // Without the MDL the buffer is of no use to Start; giving it back lets a later call try
        // again.
        FreeCommonBuffer();
        return STATUS_NO_MEMORY;
    }
    // Common buffer memory is nonpaged, so the MDL can be filled in without locking pages.
    MmBuildMdlForNonPagedPool(Mdl);
    return STATUS_SUCCESS;
}

void STDMETHODCALLTYPE CDmaChannelSlave::FreeBuffer()
{
    if (Mdl != nullptr) {
        IoFreeMdl(Mdl);
        Mdl = nullptr;
    }
    FreeCommonBuffer();
}

// Called back at DISPATCH_LEVEL once the adapter channel and its map registers are granted.
// KeepObject leaves both with this channel until Stop frees them.
IO_ALLOCATION_ACTION NTAPI CDmaChannelSlave::AdapterControl(PDEVICE_OBJECT, PIRP, PVOID mapRegisterBase, PVOID context)
{
    auto* channel = static_cast<CDmaChannelSlave*>(context);
    channel->MapRegisterBase = mapRegisterBase;
    // Set after the base is stored, because Start reads MapRegisterBase as soon as it wakes.
    KeSetEvent(&channel->MapRegisterEvent, 0, FALSE);
    return KeepObject;
}

NTSTATUS STDMETHODCALLTYPE CDmaChannelSlave::Start(ULONG mapSize, BOOLEAN writeToDevice)
{
    // There is nothing to map without a buffer.
    if (Mdl == nullptr) return STATUS_UNSUCCESSFUL;
    WriteToDevice = writeToDevice;
    // Prepared before the request, since the callback may run before IoAllocateAdapterChannel
    // returns.
    KeInitializeEvent(&MapRegisterEvent, SynchronizationEvent, FALSE);
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    NTSTATUS status = IoAllocateAdapterChannel(AdapterObject, DeviceObject, NumberOfMapRegisters, AdapterControl, this);
    // IoAllocateAdapterChannel has to be called at DISPATCH_LEVEL, but the wait below must not
    // block there.
    KeLowerIrql(oldIrql);
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(&MapRegisterEvent, Executive, KernelMode, FALSE, nullptr);
        // IoMapTransfer takes the wanted length and returns the mapped one. If 8192 is asked and
        // 4096 mapped, TransferSize becomes 4096, and Stop flushes that much.
        ULONG length = mapSize;
        IoMapTransfer(AdapterObject, Mdl, MapRegisterBase, MmGetMdlVirtualAddress(Mdl), &length, WriteToDevice);
        TransferSize = length;
    }
    return status;
}

NTSTATUS STDMETHODCALLTYPE CDmaChannelSlave::Stop()
{
    // The transfer ends while its map registers are still the channel's;
    // once the channel is given back they may belong to the next request.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    if (Mdl != nullptr) {
        // Same MDL, base, address and direction as in the mapping, with the length that was really
        // mapped.
        IoFlushAdapterBuffers(AdapterObject, Mdl, MapRegisterBase, MmGetMdlVirtualAddress(Mdl), TransferSize,
                              WriteToDevice);
    }
    IoFreeAdapterChannel(AdapterObject);
    MapRegisterBase = nullptr;
    KeLowerIrql(oldIrql);
    return STATUS_SUCCESS;
}

// The HAL reports the bytes still to go, so the value falls towards zero during a transfer.
ULONG STDMETHODCALLTYPE CDmaChannelSlave::ReadCounter() { return HalReadDmaCounter(AdapterObject); }

// Timeout counts reads of the counter, without delay between them.
NTSTATUS STDMETHODCALLTYPE CDmaChannelSlave::WaitForTC(ULONG timeout)
{
    ULONG count = ReadCounter();
    if (timeout == 0) return STATUS_UNSUCCESSFUL;
    while (count != 0) {
        count = ReadCounter();
        if (--timeout == 0) break;
    }
    return timeout == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS PcNewDmaChannelSlave(IDmaChannelSlave** OutDmaChannel, IUnknown* OuterUnknown, IResourceList* ResourceList,
                              ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed,
                              PDEVICE_OBJECT DeviceObject)
{
    // The pool is fixed as nonpaged because the object holds an event that is signalled at
    // DISPATCH_LEVEL.
    return PcInitNewObject(PcNewObject<CDmaChannelSlave>(NonPagedPool, OuterUnknown), OutDmaChannel, ResourceList,
                           DmaIndex, MaximumLength, DemandMode, DmaSpeed, DeviceObject);
}
