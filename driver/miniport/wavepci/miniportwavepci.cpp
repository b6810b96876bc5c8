// CMiniportWavePciQ7X and its stream CMiniportWavePciStreamQ7X: the wave
// scatter/gather miniport, through which the NT4 wave requests play and
// record. Each stream owns a sound source chosen by its pin and hands the
// port a service group that the source's completions trigger.
#include "wavepci.h"

#include "pcisoundsource.h"
#include "servicegroup.h"
#include "wavehandlers.h"
#include "wavemini.h"
#include "waveplatform.h"

namespace {

const char kWho[] = "CMiniportWavePciQ7X";

class CMiniportWavePciQ7X;

class CMiniportWavePciStreamQ7X : public IMiniportWavePciStream, public CUnknown {
public:
    // Starts with no source, channel or group; those exist once Init has succeeded.
    explicit CMiniportWavePciStreamQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CMiniportWavePciStreamQ7X)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IUnknown and the stream interface are answered with the same face, so a client comparing
        // IUnknown pointers sees one identity for the object.
        return PcAnswerQuery(static_cast<IMiniportWavePciStream*>(this),
                             iid == IID_IUnknown || iid == IID_IMiniportWavePciStream, out);
    }

    // Runs once on a fresh stream, called by WaveMakeStream. On failure everything taken so far
    // has been given back, and neither dma nor group is written.
    NTSTATUS Init(CMiniportWavePciQ7X* miniport, IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture,
                  KSDATAFORMAT* format, ULONG flags, IDmaChannel** dma, IServiceGroup** group);

    // This and the other forwarding methods use m_source unchecked. That holds because
    // WaveMakeStream hands out a stream only after Init succeeded, and the source then stays until
    // the destructor.
    NTSTATUS STDMETHODCALLTYPE SetFormat(KSDATAFORMAT* format) override { return m_source->SetFormat(format); }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(ULONGLONG* position) override { return m_source->GetPosition(position); }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(LONGLONG* position) override
    {
        return m_source->NormalizePhysicalPosition(position);
    }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PVOID framing) override
    {
        return m_source->GetAllocatorFraming(static_cast<KSALLOCATOR_FRAMING*>(framing));
    }
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG revoked) override
    {
        return m_source->RevokeMappings(firstTag, lastTag, revoked);
    }
    void STDMETHODCALLTYPE MappingAvailable() override { m_source->MappingAvailable(); }
    void STDMETHODCALLTYPE Service() override { m_source->Service(); }

    // Borrowed pointer without a reference; the property handlers reach it through
    // WaveTargetsOf::Source.
    ISoundSourceParameters* SoundSourceParameters() { return m_source; }
    CWaveStreamModel& Model() { return m_model; }
    static void NotificationRoutine(void* context);

private:
    // Private, so a stream ends through its reference count and cannot be deleted directly or
    // placed on the stack.
    ~CMiniportWavePciStreamQ7X();
    void ReleaseAll();

    CMiniportWavePciQ7X* m_miniport = nullptr;
    IPortWavePciStream* m_portStream = nullptr;
    IDmaChannel* m_dma = nullptr;
    IServiceGroup* m_serviceGroup = nullptr;
    ULONG m_pin = 0;
    // The last state reached successfully; a failed change leaves it as it was.
    KSSTATE m_state = KSSTATE_STOP;
    BOOLEAN m_capture = FALSE;
    CPciSoundSource* m_source = nullptr;
    ULONG m_flags = 0;
    // The source is given the address of m_emitters inside this member, so the source must be
    // released before the member is destroyed. ReleaseAll, run from the destructor's body, keeps
    // that order.
    CWaveStreamModel m_model;
};

class CMiniportWavePciQ7X : public IMiniportWavePci, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportWavePciQ7X(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()
    PC_POOL_DELETING_DESTRUCTOR(CMiniportWavePciQ7X)
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IPowerNotify is a separate base with its own function table, so it needs its own cast;
        // the IMiniportWavePci pointer would not serve for it.
        if (iid == IID_IPowerNotify) return PcAnswerQuery(static_cast<IPowerNotify*>(this), true, out);
        return PcAnswerQuery(static_cast<IMiniportWavePci*>(this),
                             iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWavePci, out);
    }

    // Needs a successful Init first, because m_waveDevice is null until the core has bound it.
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** out) override
    {
        *out = m_core.m_waveDevice->GetFilterDescription();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                                     ULONG outputLength, PVOID result, PULONG resultLength) override
    {
        return m_core.m_waveDevice->DataRangeIntersection(pin, clientRange, myRange, outputLength, result,
                                                          resultLength);
    }
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapter, IResourceList* resources, IPortWavePci* port,
                                    IServiceGroup** serviceGroup) override
    {
        // NewWavePciDevice is what ties the shared core to this library's node table, and so to
        // property handlers that cast their targets to these two classes.
        NTSTATUS status = m_core.Init(adapter, resources, port, NewWavePciDevice, kWho, this);
        // The streams bring their own service groups; the miniport has none.
        if (serviceGroup != nullptr) *serviceGroup = nullptr;
        if (NT_SUCCESS(status)) m_port = port;
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(IMiniportWavePciStream** stream, IUnknown* outer, POOL_TYPE pool,
                                         IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture,
                                         KSDATAFORMAT* format, IDmaChannel** dma, IServiceGroup** group) override;
    // Nothing to do here: the work of a completion is done by the Service of the stream concerned.
    void STDMETHODCALLTYPE Service() override {}
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override { m_core.PowerChangeNotify(state); }

    // Null until Init has succeeded. The caller gets no reference of its own.
    IPortWavePci* Port() const { return m_port; }
    IWaveDevice* WaveDevice() const { return m_core.m_waveDevice; }
    CWaveMiniportCore& Core() { return m_core; }

private:
    // Each stream holds a reference on the miniport from its Init to its ReleaseAll, so the core
    // cannot go while a stream's model still points to it.
    ~CMiniportWavePciQ7X() { m_core.Release(); }

    CWaveMiniportCore m_core;
    IPortWavePci* m_port = nullptr;  // the core holds the reference
};

NTSTATUS CMiniportWavePciQ7X::NewStream(IMiniportWavePciStream** stream, IUnknown* outer, POOL_TYPE pool,
                                        IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture,
                                        KSDATAFORMAT* format, IDmaChannel** dma, IServiceGroup** group)
{
    PC_ASSERT_PASSIVE();
    if (stream == nullptr || portStream == nullptr || dma == nullptr || group == nullptr)
        return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    // Refuses a bad pin or format before anything is allocated.
    NTSTATUS status = m_core.m_waveDevice->ValidateFormat(pin, capture, format);
    if (!NT_SUCCESS(status)) return status;
    // The new stream starts with one reference, gains a second for the caller on success, and then
    // loses the first. After a failed Init that last release destroys it, and *stream stays null.
    return WaveMakeStream<CMiniportWavePciStreamQ7X, IMiniportWavePciStream>(
        stream, outer, pool, this, portStream, pin, capture, format, m_core.m_flags, dma, group);
}

CMiniportWavePciStreamQ7X::~CMiniportWavePciStreamQ7X() { ReleaseAll(); }

// Serves both the destructor and a failed Init, so each pointer is tested and then cleared, and a
// second pass does nothing. The order matters: the model goes first, since its emitters must leave
// a source that still exists; the source goes before the channel, group and port stream it works
// with; the miniport goes last, since the model uses its core.
void CMiniportWavePciStreamQ7X::ReleaseAll()
{
    if (m_miniport != nullptr) m_model.Release();
    if (m_source != nullptr) m_source->Release();
    m_source = nullptr;
    if (m_dma != nullptr) m_dma->Release();
    m_dma = nullptr;
    if (m_serviceGroup != nullptr) m_serviceGroup->Release();
    m_serviceGroup = nullptr;
    if (m_portStream != nullptr) m_portStream->Release();
    m_portStream = nullptr;
    // Gives up the reference Init took, through the same face.
    if (m_miniport != nullptr) static_cast<IMiniportWavePci*>(m_miniport)->Release();
    m_miniport = nullptr;
}

NTSTATUS CMiniportWavePciStreamQ7X::Init(CMiniportWavePciQ7X* miniport, IPortWavePciStream* portStream, ULONG pin,
                                         BOOLEAN capture, KSDATAFORMAT* format, ULONG flags, IDmaChannel** dma,
                                         IServiceGroup** group)
{
    m_miniport = miniport;
    // Taken before any step that can fail, so that ReleaseAll can release whatever is non-null
    // without knowing how far Init came.
    static_cast<IMiniportWavePci*>(miniport)->AddRef();
    m_portStream = portStream;
    portStream->AddRef();
    m_pin = pin;
    m_capture = capture;
    m_flags = flags;
    m_state = KSSTATE_STOP;
    // Must come before the source's Init, which receives the model's emitter manager.
    m_model.Init(&miniport->Core(), this, flags);

    NTSTATUS status = miniport->WaveDevice()->ValidateFormat(pin, capture, format);
    // From here each step runs only if all before it succeeded, and a failure falls through to the
    // single cleanup below.
    if (NT_SUCCESS(status)) status = PcNewServiceGroup(&m_serviceGroup, nullptr);
    // A scatter/gather bus-master channel limited to 32-bit addresses. It is made before the
    // source, which is handed it in its Init.
    if (NT_SUCCESS(status))
        status = miniport->Port()->NewMasterDmaChannel(&m_dma, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                                       Width32Bits, TypeF, 0xFFFFFFFF, 0);
    if (NT_SUCCESS(status)) {
        // The 3D test comes first because the next branch also accepts the render pin. With flags
        // 0x3, pin 2 gets the RF source; with flags 0x1 it gets PCM. Pin 0 gets PCM whatever the
        // flags, and pin 4 gets AC3. The bridge pins 1 and 3 carry no stream and end in
        // STATUS_INVALID_PARAMETER.
        if (pin == WAVE_PIN_RENDER && (flags & WAVE_FEATURE_3D))
            m_source = NewPciSoundSourceRF();
        else if (pin == WAVE_PIN_CAPTURE || pin == WAVE_PIN_RENDER)
            m_source = NewPciSoundSourcePCM();
        else if (pin == WAVE_PIN_AC3)
            m_source = NewPciSoundSourceAC3();
        else
            status = STATUS_INVALID_PARAMETER;
        // Checks the status first, so that a refused pin keeps its own error and is not reported
        // as lack of memory.
        if (NT_SUCCESS(status) && m_source == nullptr) status = STATUS_NO_MEMORY;
    }
    if (NT_SUCCESS(status)) {
        // The reference the stream holds until ReleaseAll.
        m_source->NonDelegatingAddRef();
        // The service group already exists at this point, so a notification from the source finds
        // it set.
        status = m_source->Init(miniport->WaveDevice(), pin, capture, format, portStream, m_dma, NotificationRoutine,
                                this, &m_model.m_emitters);
    }
    if (NT_SUCCESS(status)) {
        // The context must be the CPciSoundSource pointer itself. It travels as void*, and the
        // cast back makes no adjustment, so a pointer to one of its base interfaces could give a
        // wrong address.
        auto step = [](void* source, KSSTATE state) { return static_cast<CPciSoundSource*>(source)->SetState(state); };
        // A capture stream is never marked as needing an emitter, whatever its source answers.
        m_model.Bind(m_source, step, m_source, m_source->RequireEmitter() && !capture);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseAll();
        return status;
    }
    // The port adds its own reference to the channel.
    *dma = m_dma;
    // This reference is the caller's; the stream keeps its own until ReleaseAll.
    m_serviceGroup->AddRef();
    *group = m_serviceGroup;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWavePciStreamQ7X::SetState(KSSTATE state)
{
    PC_ASSERT_PASSIVE();
    // The model's SetState requires two different states, so a repeat is refused: a new stream is
    // in KSSTATE_STOP, and asking it for KSSTATE_STOP again fails.
    if (state == m_state || state > KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    // The model calls back into the source through the step bound in Init, with its own
    // sound-model steps around it.
    NTSTATUS status = m_model.SetState(m_state, state);
    if (NT_SUCCESS(status)) m_state = state;
    return status;
}

void CMiniportWavePciStreamQ7X::NotificationRoutine(void* context)
{
    // The context is the this pointer Init gave the source, of exactly this type.
    auto* stream = static_cast<CMiniportWavePciStreamQ7X*>(context);
    // Uses the miniport and the group unchecked; ReleaseAll releases the source before it clears
    // either.
    stream->m_miniport->Port()->Notify(stream->m_serviceGroup);
}

// The property handlers reach the miniport and the stream through the
// faces the port hands them as the request's targets.
using PciTargets =
    WaveTargetsOf<CMiniportWavePciQ7X, IMiniportWavePci, CMiniportWavePciStreamQ7X, IMiniportWavePciStream>;

// The scatter/gather filter's nodes, with this library's handlers.
PCNODE_DESCRIPTOR* PciNodes() { return WaveNodeTable<PciTargets::kTargets>(); }

}  // namespace

NTSTATUS NewWavePciDevice(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    // The node table is filled on the first call and shared by every later device of this library.
    return NewWaveDevice(out, outer, pool, PciNodes());
}

NTSTATUS CreateMiniportWavePciQ7X(IUnknown** Unknown, REFCLSID, IUnknown* OuterUnknown, POOL_TYPE PoolType)
{
    // The miniport comes back with one reference but not yet initialised; its other methods have
    // to wait for Init. When memory runs out, *Unknown is null.
    return WaveCreateMiniport<CMiniportWavePciQ7X, IMiniportWavePci>(Unknown, OuterUnknown, PoolType);
}
