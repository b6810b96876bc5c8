// CPortMidi: the port of a MIDI miniport (external MIDI or synthesizer). It
// makes the streams through which the request translator sends and
// receives MIDI (CPortMidiStream).
#include "portbase.h"

namespace {

class CPortMidi : public CPortWithExt<IPortMidi, IPortExt, IMiniportMidi> {
public:
    explicit CPortMidi(IUnknown* outer) : CPortWithExt(outer) {}

    PC_POOL_DELETING_DESTRUCTOR(CPortMidi)

    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return AnswerPortQuery(iid, out, IID_IPortMidi, IID_IPortMidiExt);
    }

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport,
                                    IUnknown* unknownAdapter, IResourceList* resourceList) override
    {
        NTSTATUS status = BeginInit(deviceObject, unknownMiniport, IID_IMiniportMidi);
        if (NT_SUCCESS(status)) status = Miniport->Init(unknownAdapter, resourceList, this, &ServiceGroup);
        if (NT_SUCCESS(status))
            Miniport->GetDescription(&FilterDescriptor);
        else
            PcReleaseAndClear(Miniport);
        return status;
    }
    void STDMETHODCALLTYPE Notify(IServiceGroup* group) override { PcPortNotify(group); }
    void STDMETHODCALLTYPE RegisterServiceGroup(IServiceGroup*) override {}

    NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown** stream) override
    {
        *stream = nullptr;
        // After a stop the port has no miniport to make streams with.
        if (Miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        return PcNewPortMidiStream(stream, Miniport);
    }

private:
    ~CPortMidi() { PcReleaseAndClear(ServiceGroup); }

    IServiceGroup* ServiceGroup = nullptr;
};

}  // namespace

NTSTATUS CreatePortMidi(IPort** Out) { return PcCreatePort<CPortMidi>(Out); }
