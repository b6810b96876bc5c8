// CMiniportWaveCyclicQ7X and its stream CMiniportWaveCyclicStreamQ7X: the
// wave-cyclic miniport. A stream hands its port the sound source as DMA
// channel, so the port's writes into the cyclic buffer reach the hardware.
#include "wavecyclic.h"

#include "cyclicsoundsource.h"
#include "servicegroup.h"
#include "wavehandlers.h"
#include "wavemini.h"

namespace {

// Connects the port-class wave-cyclic port to the driver's wave device. The miniport hands its
// setup to a shared core, which is given the device factory defined at the end, and afterwards
// answers the port's queries from that core's device. Creating a stream checks the format, then
// builds a service group, a master DMA channel and a sound source chosen by pin. From then on
// format, position and silence calls go straight to the source, while state changes go through the
// stream's model. In the other direction, the source calls back into the stream, which notifies
// the port.
const char kWho[] = "CMiniportWaveCyclicQ7x";

class CMiniportWaveCyclicQ7X;

class CMiniportWaveCyclicStreamQ7X : public IMiniportWaveCyclicStream, public CUnknown {
public:
    explicit CMiniportWaveCyclicStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CMiniportWaveCyclicStreamQ7X)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return PcAnswerQuery(static_cast<IMiniportWaveCyclicStream*>(this),
                             iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream, out);
    }

    NTSTATUS Init(CMiniportWaveCyclicQ7X* miniport, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel** dma,
                  IServiceGroup** group);

    // This and the other forwarding methods use m_source unchecked, so they may be called only
    // after Init has succeeded.
    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* format) override { return m_source->SetFormat(format); }
    ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG interval, PULONG framing) override
    {
        return m_source->SetNotificationFreq(interval, framing);
    }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG position) override { return m_source->GetPosition(position); }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG* position) override
    {
        return m_source->NormalizePhysicalPosition(position);
    }
    void STDMETHODCALLTYPE Silence(PVOID buffer, ULONG count) override { m_source->Silence(buffer, count); }

    static void NotificationRoutine(void* context);
    CWaveStreamModel& Model() { return m_model; }
    ISoundSourceParameters* SoundSourceParameters() { return m_source; }

private:
    ~CMiniportWaveCyclicStreamQ7X();

    // Referenced from the start of Init until the end of the destructor. The model keeps a pointer
    // into the miniport's core, so the miniport must outlive it.
    CMiniportWaveCyclicQ7X* m_miniport = nullptr;
    IDmaChannel* m_dma = nullptr;
    IServiceGroup* m_serviceGroup = nullptr;
    // The last state the model accepted, which SetState passes on as the starting point of the
    // next transition.
    KSSTATE m_state = KSSTATE_STOP;
    CCyclicSoundSource* m_source = nullptr;
    CWaveStreamModel m_model;
};

class CMiniportWaveCyclicQ7X : public IMiniportWaveCyclic, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportWaveCyclicQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CMiniportWaveCyclicQ7X)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IPowerNotify is a separate base with its own pointer value, so it needs its own cast.
        // IID_IUnknown is answered below with the IMiniportWaveCyclic face, which keeps the
        // object's COM identity the same for each query.
        if (iid == IID_IPowerNotify) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
        return PcAnswerQuery(static_cast<IMiniportWaveCyclic*>(this),
                             iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveCyclic, out);
    }

    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** out) override
    {
        *out = m_core.m_waveDevice->GetFilterDescription();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE mine, ULONG length,
                                                     PVOID result, PULONG resultLength) override
    {
        return m_core.m_waveDevice->DataRangeIntersection(pin, client, mine, length, result, resultLength);
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapter, IResourceList* resources, IPortWaveCyclic* port) override
    {
        NTSTATUS status = m_core.Init(adapter, resources, port, NewWaveCyclicDevice, kWho, this);
        // Stays null when the core fails to initialise. Streams reach the port through this
        // pointer, so they need a successful Init first.
        if (NT_SUCCESS(status)) m_port = port;
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, POOL_TYPE pool, ULONG pin,
                                         BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel** dma,
                                         IServiceGroup** group) override;
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override { m_core.PowerChangeNotify(state); }

    IPortWaveCyclic* Port() const { return m_port; }
    IWaveDevice* WaveDevice() const { return m_core.m_waveDevice; }
    ULONG Flags() const { return m_core.m_flags; }
    CWaveMiniportCore& Core() { return m_core; }

private:
    // Streams hold a reference on the miniport, so the core is not released while a stream still
    // uses it. m_port must not be used after this call.
    ~CMiniportWaveCyclicQ7X() { m_core.Release(); }

    CWaveMiniportCore m_core;
    IPortWaveCyclic* m_port = nullptr;  // the core holds the reference
};

NTSTATUS CMiniportWaveCyclicQ7X::NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, POOL_TYPE pool,
                                           ULONG pin, BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel** dma,
                                           IServiceGroup** group)
{
    PC_ASSERT_PASSIVE();
    // All three outputs are required. Only *stream is cleared here; *group is written at the very
    // end of the stream's Init, so the caller must not read it after a failure.
    if (stream == nullptr || dma == nullptr || group == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    // An unsupported format is turned away before a stream object is allocated.
    NTSTATUS status = m_core.m_waveDevice->ValidateFormat(pin, capture, format);
    if (!NT_SUCCESS(status)) return status;
    return WaveMakeStream<CMiniportWaveCyclicStreamQ7X, IMiniportWaveCyclicStream>(stream, outer, pool, this, pin,
                                                                                   capture, format, dma, group);
}

// Also cleans up after an Init that stopped halfway, hence the null checks. The order runs from
// user to used: the model was bound to the source, the source was given the DMA channel, and the
// miniport owns the core the model points to, so it goes last.
CMiniportWaveCyclicStreamQ7X::~CMiniportWaveCyclicStreamQ7X()
{
    if (m_miniport != nullptr) m_model.Release();
    if (m_source != nullptr) m_source->NonDelegatingRelease();
    if (m_dma != nullptr) m_dma->Release();
    if (m_serviceGroup != nullptr) m_serviceGroup->Release();
    if (m_miniport != nullptr) static_cast<IMiniportWaveCyclic*>(m_miniport)->Release();
}

NTSTATUS CMiniportWaveCyclicStreamQ7X::Init(CMiniportWaveCyclicQ7X* miniport, ULONG pin, BOOLEAN capture,
                                            KSDATAFORMAT* format, IDmaChannel** dma, IServiceGroup** group)
{
    m_miniport = miniport;
    // Taken before any step that can fail, because the destructor releases the miniport whenever
    // m_miniport is set.
    static_cast<IMiniportWaveCyclic*>(miniport)->AddRef();
    m_state = KSSTATE_STOP;
    // The destructor releases the model whenever m_miniport is set, so the model is initialised
    // before the first step that can fail.
    m_model.Init(&miniport->Core(), this, miniport->Flags());
    // From here each step runs only if the earlier ones succeeded, and the first failing status is
    // returned. Nothing is undone here; what was already acquired stays in the members for the
    // destructor.
    NTSTATUS status = miniport->WaveDevice()->ValidateFormat(pin, capture, format);
    if (NT_SUCCESS(status)) status = PcNewServiceGroup(&m_serviceGroup, nullptr);
    // The channel allows buffers of up to 0x10000 bytes (64 KB) and 32-bit, but not 64-bit,
    // addresses.
    if (NT_SUCCESS(status))
        status =
            miniport->Port()->NewMasterDmaChannel(&m_dma, nullptr, nullptr, 0x10000, TRUE, FALSE, Width32Bits, TypeF);
    // The pin and the 3D flag choose the source. For example, the render pin gives the RF source
    // with WAVE_FEATURE_3D set and the PCM source without it, while the capture pin gives PCM
    // either way. An unknown pin leaves m_source null.
    if (NT_SUCCESS(status)) {
        // With 3D on, render plays through the room-effects engine.
        if (pin == WAVE_PIN_RENDER && (miniport->Flags() & WAVE_FEATURE_3D))
            m_source = NewCyclicSoundSourceRF();
        else if (pin == WAVE_PIN_CAPTURE || pin == WAVE_PIN_RENDER)
            m_source = NewCyclicSoundSourcePCM();
        else if (pin == WAVE_PIN_AC3)
            m_source = NewCyclicSoundSourceAC3();
        else
            status = STATUS_INVALID_PARAMETER;
        // Tests the status first so that an unknown pin keeps STATUS_INVALID_PARAMETER instead of
        // being reported as lack of memory.
        if (NT_SUCCESS(status) && m_source == nullptr) status = STATUS_NO_MEMORY;
    }
    if (NT_SUCCESS(status)) {
        // The stream's own reference, balanced in the destructor. It is taken before Init so that
        // a source whose Init fails is released the same way.
        m_source->NonDelegatingAddRef();
        // The service group and miniport pointer are already set, so NotificationRoutine finds
        // both from the moment the source receives it. The source also gets the address of the
        // model's emitters, so both work on the same set.
        status = m_source->Init(miniport->WaveDevice(), pin, capture, format, m_dma, NotificationRoutine, this,
                                &m_model.m_emitters);
    }
    if (NT_SUCCESS(status)) {
        // The model passes the source back as a void pointer, so the pointer given to Bind must be
        // exactly a CCyclicSoundSource* for this cast to be valid.
        auto step = [](void* source, KSSTATE state) {
            return static_cast<CCyclicSoundSource*>(source)->SetState(state);
        };
        // The last argument is true only for a non-capture stream whose source asks for an
        // emitter.
        m_model.Bind(m_source, step, m_source, m_source->RequireEmitter() && !capture);
    }
    // The port's DMA operations reach the source, which forwards them.
    if (NT_SUCCESS(status))
        status = m_source->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<void**>(dma));
    // The port is notified with this group and services the stream through it.
    if (NT_SUCCESS(status)) {
        // The port receives a reference of its own, separate from the one the destructor releases.
        m_serviceGroup->AddRef();
        *group = m_serviceGroup;
    }
    return status;
}

NTSTATUS CMiniportWaveCyclicStreamQ7X::SetState(KSSTATE state)
{
    PC_ASSERT_PASSIVE();
    // Repeating the current state is an error, not a no-op. The KSSTATE values run from 0 (stop)
    // to 3 (run), so a request for 4 is refused too.
    if (state == m_state || state > KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = m_model.SetState(m_state, state);
    // A failed transition leaves the old state recorded, so the same request can be made again.
    // After a failed move from pause to run, m_state still says pause and run is not rejected as a
    // repeat.
    if (NT_SUCCESS(status)) m_state = state;
    return status;
}

// The source's callback; context is the stream pointer that Init passed along with this routine.
void CMiniportWaveCyclicStreamQ7X::NotificationRoutine(void* context)
{
    auto* stream = static_cast<CMiniportWaveCyclicStreamQ7X*>(context);
    stream->m_miniport->Port()->Notify(stream->m_serviceGroup);
}

// The property handlers reach the miniport and the stream through the
// faces the port hands them as the request's targets.
using CyclicTargets =
    WaveTargetsOf<CMiniportWaveCyclicQ7X, IMiniportWaveCyclic, CMiniportWaveCyclicStreamQ7X, IMiniportWaveCyclicStream>;

// The cyclic filter's nodes, with this library's handlers.
PCNODE_DESCRIPTOR* CyclicNodes() { return WaveNodeTable<CyclicTargets::kTargets>(); }

}  // namespace

// The factory the miniport's Init gives to the core. It supplies the node table whose handlers are
// built for this file's miniport and stream classes; the class identifier is ignored.
NTSTATUS NewWaveCyclicDevice(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    return NewWaveDevice(out, outer, pool, CyclicNodes());
}

NTSTATUS CreateMiniportWaveCyclicQ7X(IUnknown** Unknown, REFCLSID, IUnknown* OuterUnknown, POOL_TYPE PoolType)
{
    return WaveCreateMiniport<CMiniportWaveCyclicQ7X, IMiniportWaveCyclic>(Unknown, OuterUnknown, PoolType);
}
