// CPortWavePci: the port of a scatter/gather wave miniport. It makes the
// streams through which the request translator plays and records user
// buffers (CPortWavePciStream).
#include "portbase.h"

namespace {

// Ties one miniport to the port and hands out its streams, but keeps no list of them and moves no
// audio data itself. Init has to succeed first, since NewIrpTarget refuses while Miniport is null.
// After that each stream works with the miniport directly.
class CPortWavePci : public CPortWithExt<IPortWavePci, IPortExt, IMiniportWavePci> {
public:
    explicit CPortWavePci(IUnknown* outer) : CPortWithExt(outer) {}

    PC_POOL_DELETING_DESTRUCTOR(CPortWavePci)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return AnswerPortQuery(iid, out, IID_IPortWavePci, IID_IPortWavePciExt);
    }

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport,
                                    IUnknown* unknownAdapter, IResourceList* resourceList) override
    {
        NTSTATUS status = BeginInit(deviceObject, unknownMiniport, IID_IMiniportWavePci);
        // The miniport receives this port while Init is still running, so it can already ask for
        // DMA channels here.
        if (NT_SUCCESS(status)) status = Miniport->Init(unknownAdapter, resourceList, this, &ServiceGroup);
        if (NT_SUCCESS(status)) status = Miniport->GetDescription(&FilterDescriptor);
        // Clearing the pointer is what makes NewIrpTarget refuse after a failed Init; a group
        // already handed out stays until the destructor.
        if (!NT_SUCCESS(status)) PcReleaseAndClear(Miniport);
        return status;
    }
    // No walk over streams is needed: each one joins its own service group in AcquireStream and is
    // serviced through RequestService.
    void STDMETHODCALLTYPE Notify(IServiceGroup* group) override { PcPortNotify(group); }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, POOL_TYPE poolType,
                                                   IResourceList* resourceList, BOOLEAN scatterGather, BOOLEAN dma32,
                                                   BOOLEAN dma64, BOOLEAN ignoreCount, DMA_WIDTH width, DMA_SPEED speed,
                                                   ULONG maximumLength, ULONG dmaPort) override
    {
        return PcNewDmaChannel(channel, outer, poolType, resourceList, scatterGather, dma32, dma64, ignoreCount, width,
                               speed, maximumLength, dmaPort);
    }

    NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown** stream) override
    {
        *stream = nullptr;
        // After a stop the port has no miniport to make streams with.
        if (Miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        // The stream takes its own miniport reference, so it can outlive the port's.
        return PcNewPortWavePciStream(stream, Miniport, DeviceObject);
    }

private:
    ~CPortWavePci() { PcReleaseAndClear(ServiceGroup); }

    IServiceGroup* ServiceGroup = nullptr;
};

}  // namespace

NTSTATUS CreatePortWavePci(IPort** Out) { return PcCreatePort<CPortWavePci>(Out); }
