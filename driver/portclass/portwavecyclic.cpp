// CPortWaveCyclic: the port of a cyclic wave miniport; it makes the DMA
// channels the miniport asks for and has no stream of its own.
#include "portbase.h"

namespace {

class CPortWaveCyclic : public CPortImpl<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    explicit CPortWaveCyclic(IUnknown* outer) : CPortImpl(outer) {}

    PC_POOL_DELETING_DESTRUCTOR(CPortWaveCyclic)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return AnswerPortQuery(iid, out, IID_IPortWaveCyclic, nullptr, nullptr);
    }

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport,
                                    IUnknown* unknownAdapter, IResourceList* resourceList) override
    {
        NTSTATUS status = BeginInit(deviceObject, unknownMiniport, IID_IMiniportWaveCyclic);
        if (NT_SUCCESS(status)) status = Miniport->Init(unknownAdapter, resourceList, this);
        if (!NT_SUCCESS(status)) PcReleaseAndClear(Miniport);
        return status;
    }
    void STDMETHODCALLTYPE Notify(IServiceGroup*) override {}
    NTSTATUS STDMETHODCALLTYPE NewSlaveDmaChannel(IDmaChannelSlave** channel, IUnknown* outer,
                                                  IResourceList* resourceList, ULONG dmaIndex, ULONG maximumLength,
                                                  BOOLEAN demandMode, DMA_SPEED speed) override
    {
        return PcNewDmaChannelSlave(channel, outer, resourceList, dmaIndex, maximumLength, demandMode, speed,
                                    DeviceObject);
    }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer,
                                                   IResourceList* resourceList, ULONG maximumLength, BOOLEAN dma32,
                                                   BOOLEAN dma64, DMA_WIDTH width, DMA_SPEED speed) override
    {
        return PcNewDmaChannel(channel, outer, NonPagedPool, resourceList, FALSE, dma32, dma64, FALSE, width, speed,
                               maximumLength, 0);
    }

private:
    ~CPortWaveCyclic() = default;
};

} // namespace

NTSTATUS CreatePortWaveCyclic(IPort** Out)
{
    return PcCreatePort<CPortWaveCyclic>(Out);
}
