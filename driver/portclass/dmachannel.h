// CDmaChannel (bus master) and CDmaChannelSlave (system DMA controller):
// one common buffer each, with its sizes and addresses.
#pragma once

#include "idmachannel.h"
#include "iresourcelist.h"
#include "pcobject.h"

// What both kinds share: the adapter, the buffer and the accessors. I is
// the primary interface, IDmaChannel or IDmaChannelSlave.
template <typename I>
class CDmaChannelBase : public I, public CUnknown {
public:
    explicit CDmaChannelBase(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    // What the HAL was asked for.
    const DEVICE_DESCRIPTION& Description() const { return DeviceDescription; }

    // The whole buffer after an allocation, then the length Start mapped on a slave channel.
    ULONG STDMETHODCALLTYPE TransferCount() override { return TransferSize; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return MaximumSize; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return AllocatedSize; }
    // The size the client works with, which may differ from AllocatedBufferSize once SetBufferSize
    // has been called.
    ULONG STDMETHODCALLTYPE BufferSize() override { return CurrentSize; }
    // Not checked against the allocated size.
    void STDMETHODCALLTYPE SetBufferSize(ULONG bufferSize) override { CurrentSize = bufferSize; }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return BufferVirtualAddress; }
    // The address for the device, as the HAL gave it; the processor uses SystemAddress.
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return BufferPhysicalAddress; }
    PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() override { return AdapterObject; }
    // Both copy from source to destination.
    void STDMETHODCALLTYPE CopyTo(PVOID destination, PVOID source, ULONG byteCount) override
    {
        // A plain copy: source and destination must not overlap, and byteCount is not compared
        // with the buffer size.
        RtlCopyMemory(destination, source, byteCount);
    }
    void STDMETHODCALLTYPE CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override
    {
        RtlCopyMemory(destination, source, byteCount);
    }

protected:
    // Does not free the buffer. The derived destructors do so through their own FreeBuffer, as the
    // slave has an MDL to release first.
    ~CDmaChannelBase() = default;
    // The adapter of DeviceDescription; null gives STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS GetAdapter();
    // A common buffer of bufferSize bytes, unless there is one already.
    NTSTATUS AllocateCommonBuffer(ULONG bufferSize);
    void FreeCommonBuffer();

    // Null until Init has succeeded; allocating, freeing and mapping all go through it.
    PADAPTER_OBJECT AdapterObject = nullptr;
    // Meaningful while BufferVirtualAddress is not null; the release does not reset it.
    PHYSICAL_ADDRESS BufferPhysicalAddress = {};
    // Null means there is no buffer; allocation and release both decide by it.
    PVOID BufferVirtualAddress = nullptr;
    ULONG MaximumSize = 0;
    // Kept apart from CurrentSize because HalFreeCommonBuffer needs the original length.
    ULONG AllocatedSize = 0;
    ULONG CurrentSize = 0;
    ULONG TransferSize = 0;
    // Zeroed at construction, so members that an Init does not set, such as DemandMode on a bus
    // master, reach the HAL as zero.
    DEVICE_DESCRIPTION DeviceDescription = {};
    ULONG NumberOfMapRegisters = 0;
};

class CDmaChannel : public CDmaChannelBase<IDmaChannel> {
public:
    explicit CDmaChannel(IUnknown* outer) : CDmaChannelBase(outer) {}

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CDmaChannel)

    NTSTATUS Init(BOOLEAN scatterGather, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount,
                  DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed, ULONG maximumLength, ULONG dmaPort);

    // The constraint is ignored; the address limits are those given to Init.
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
    void STDMETHODCALLTYPE FreeBuffer() override;

private:
    // Private, so the object cannot be placed on the stack or deleted by outside code.
    ~CDmaChannel();
};

class CDmaChannelSlave : public CDmaChannelBase<IDmaChannelSlave> {
public:
    explicit CDmaChannelSlave(IUnknown* outer) : CDmaChannelBase(outer) {}

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CDmaChannelSlave)

    NTSTATUS Init(IResourceList* resourceList, ULONG dmaIndex, ULONG maximumLength, BOOLEAN demandMode,
                  DMA_SPEED dmaSpeed, PDEVICE_OBJECT deviceObject);

    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
    void STDMETHODCALLTYPE FreeBuffer() override;
    // Waits for the adapter channel, so the caller must be below DISPATCH_LEVEL. A successful
    // Start is to be paired with Stop, which gives the channel back.
    NTSTATUS STDMETHODCALLTYPE Start(ULONG mapSize, BOOLEAN writeToDevice) override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    ULONG STDMETHODCALLTYPE ReadCounter() override;
    NTSTATUS STDMETHODCALLTYPE WaitForTC(ULONG timeout) override;

private:
    ~CDmaChannelSlave();
    // Static because the I/O manager calls it as a plain function; the object arrives as context.
    static IO_ALLOCATION_ACTION NTAPI AdapterControl(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID mapRegisterBase,
                                                     PVOID context);

    PDEVICE_OBJECT DeviceObject = nullptr;
    // Valid from the callback of Start until Stop sets it to null.
    PVOID MapRegisterBase = nullptr;
    // Describes the whole buffer and exists as long as it does; Start refuses to run when it is
    // null.
    PMDL Mdl = nullptr;
    // Remembered from Start, because the flush in Stop must name the same direction.
    BOOLEAN WriteToDevice = FALSE;
    KEVENT MapRegisterEvent = {};
};
