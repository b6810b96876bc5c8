// CWaveStreamModel: a wave stream's emitters and the sound-model steps of
// its state changes, alike for the cyclic and the scatter/gather stream.
#include "wavemini.h"

void CWaveStreamModel::Init(CWaveMiniportCore* miniport, void* stream, ULONG flags)
{
    m_miniport = miniport;
    m_stream = stream;
    m_flags = flags;
    m_3dEnable = 0;
    if (Has3d()) m_emitters.Init(miniport->m_waveDevice->GetEnvAudioDevice());
}

void CWaveStreamModel::Bind(ISoundSourceParameters* source, SOURCE_STEP step, void* context, bool needsEmitter)
{
    m_source = source;
    m_step = step;
    m_context = context;
    // An emitter is used only when the caller asks for one and the stream has 3D; the state steps
    // test this flag alone.
    m_needsEmitter = needsEmitter && Has3d();
}

// Takes the emitter off its controller and source but leaves it in m_emitters, so a loop over the
// list may call this and still go on from the same emitter. The callers here hold the
// WaveFpuBracket; this method opens none itself.
void CWaveStreamModel::Unbind(CSoundEmitter* e)
{
    if (ISoundControllerParameters* c = m_miniport->m_controllers.FindController(e->GetIdentifier())) c->Disconnect(e);
    e->SetSoundSource(nullptr);
    e->Commit();
}

void CWaveStreamModel::Release()
{
    if (!Has3d()) return;
    // An emitter a controller still holds would outlive the source it
    // points to: each leaves its controller and source first.
    WaveFpuBracket fpu;
    for (CSoundEmitter* e = m_emitters.Next(nullptr); e != nullptr; e = m_emitters.Next(e)) Unbind(e);
    // Emitters go only after the whole list has been unbound, as the loop above still walks it.
    m_emitters.ReleaseAll();
}

// Turns a KS state into the bound step, with emitter work around it where needed. Pause needs
// none, whether it is reached from acquire or from run, so it goes straight to the step.
NTSTATUS CWaveStreamModel::SetState(KSSTATE from, KSSTATE to)
{
    switch (to) {
    case KSSTATE_STOP:
        return _FreeResources(from);
    case KSSTATE_ACQUIRE:
        return _AllocateResources(from);
    case KSSTATE_PAUSE:
        return m_step(m_context, KSSTATE_PAUSE);
    case KSSTATE_RUN:
        return _Run();
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Runs the stream's own acquire step first and attaches emitters only on the way up from stop.
// Coming down from pause they are still attached, so the step's status is returned as it is.
NTSTATUS CWaveStreamModel::_AllocateResources(KSSTATE from)
{
    NTSTATUS status = m_step(m_context, KSSTATE_ACQUIRE);
    if (!NT_SUCCESS(status) || from != KSSTATE_STOP || !m_needsEmitter) return status;
    WaveFpuBracket fpu;
    // A stream without 3D use still plays through an emitter of its own,
    // under a controller of its own.
    if (m_3dEnable == 0) m_miniport->AddSoundController(m_stream, 0);
    // The first acquire creates the emitter; later ones reconnect those that _DisconnectEmitters
    // left in the list. Both ways look controllers up by identifier, so the stream's controller
    // has to be added before this.
    status = m_emitters.Count() == 0 ? AddSoundEmitter(m_stream, m_3dEnable) : _ConnectEmitters();
    // Undoes the acquire in full: the controller goes and the step returns to stop. The result of
    // that stop is dropped so that the caller gets the error that caused it.
    if (!NT_SUCCESS(status)) {
        if (m_3dEnable == 0) m_miniport->RemoveSoundController(m_stream);
        m_step(m_context, KSSTATE_STOP);
    }
    return status;
}

// Reverses _AllocateResources: emitters are detached first and the stream's step stops last. The
// emitters stay in the list for the next acquire.
NTSTATUS CWaveStreamModel::_FreeResources(KSSTATE from)
{
    if (from == KSSTATE_ACQUIRE && m_needsEmitter) {
        WaveFpuBracket fpu;
        _DisconnectEmitters();
        // Comes after the disconnect, because Unbind still has to find this controller by the
        // emitter's identifier.
        if (m_3dEnable == 0) m_miniport->RemoveSoundController(m_stream);
    }
    return m_step(m_context, KSSTATE_STOP);
}

// Starts the stream and, if no resources are left, tries to win some from other streams. That
// happens only in mode 1 and only for a stream that needs an emitter; any other failure of the
// first step goes straight back to the caller.
NTSTATUS CWaveStreamModel::_Run()
{
    NTSTATUS status = m_step(m_context, KSSTATE_RUN);
    if (status != STATUS_INSUFFICIENT_RESOURCES || !m_needsEmitter || m_miniport->m_controllers.Mode() != 1)
        return status;
    // The rip-off ladder: free a voice of another stream and try again;
    // a retry that fails for any reason climbs to the next rung.
    static const ULONG k3d[] = {3, 2, 3};
    static const ULONG k2d[] = {3};
    const ULONG* ladder = m_3dEnable != 0 ? k3d : k2d;
    const ULONG steps = m_3dEnable != 0 ? 3 : 1;
    // With 3D on, the step can run four times in all: once above and once after each of the
    // rip-offs 3, 2 and 3. Without 3D there is a single rip-off and at most two runs. The status
    // of the last retry is what the caller sees.
    for (ULONG i = 0; i < steps && !NT_SUCCESS(status); ++i) {
        {
            // The inner scope ends the bracket before m_step runs again, so the step is called
            // outside it, as it was the first time.
            WaveFpuBracket fpu;
            status = m_miniport->m_controllers.RipoffResources(ladder[i]);
        }
        // When the rip-off itself fails, nothing was gained for a retry, so its status ends the
        // ladder.
        if (!NT_SUCCESS(status)) return status;
        status = m_step(m_context, KSSTATE_RUN);
    }
    return status;
}

// Connects each listed emitter to its controller and to the stream's source, then commits it. In
// mode 0 every emitter must commit and hold a resource, or the whole call fails; in other modes
// the commit result is not looked at.
NTSTATUS CWaveStreamModel::_ConnectEmitters()
{
    const bool strict = m_miniport->m_controllers.Mode() == 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (CSoundEmitter* e = m_emitters.Next(nullptr); e != nullptr && NT_SUCCESS(status); e = m_emitters.Next(e)) {
        if (ISoundControllerParameters* c = m_miniport->m_controllers.FindController(e->GetIdentifier())) c->Connect(e);
        e->SetSoundSource(m_source);
        NTSTATUS committed = e->Commit();
        if (!strict) continue;
        // A commit can succeed without giving a voice, so the resource is tested separately. A
        // failure here also ends the loop through its condition.
        status = !NT_SUCCESS(committed)   ? committed
                 : e->ResourceAllocated() ? STATUS_SUCCESS
                                          : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        // Covers the whole list, including emitters the loop never reached, so a failed call
        // leaves none half connected.
        for (CSoundEmitter* e = m_emitters.Next(nullptr); e != nullptr; e = m_emitters.Next(e)) Unbind(e);
    }
    return status;
}

NTSTATUS CWaveStreamModel::_DisconnectEmitters()
{
    for (CSoundEmitter* e = m_emitters.Next(nullptr); e != nullptr; e = m_emitters.Next(e)) Unbind(e);
    return STATUS_SUCCESS;
}

// Finds or creates the emitter for an identifier, sets it up from the bound source and commits it.
// Bind must have supplied m_source first. A new emitter needs environmental to agree with
// m_3dEnable: 3D on with TRUE, or 3D off with FALSE. An unknown identifier with any other pairing
// is refused. Both callers here already hold the WaveFpuBracket.
NTSTATUS CWaveStreamModel::AddSoundEmitter(void* id, BOOL environmental)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_REQUEST;
    auto* emitter = static_cast<CSoundEmitter*>(m_emitters.FindEmitter(id));
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (m_3dEnable != 0) {
        if (!environmental) {
            if (emitter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = STATUS_SUCCESS;
            if (emitter == nullptr) {
                // The stream's own emitter takes the client's identifier.
                auto* own = id != m_stream ? static_cast<CSoundEmitter*>(m_emitters.FindEmitter(m_stream)) : nullptr;
                if (own != nullptr) {
                    // Renaming keeps the emitter made earlier under m_stream, so the client does
                    // not end up with a second one beside it. From here on it is found only under
                    // the new identifier.
                    own->SetIdentifier(id);
                    emitter = own;
                } else {
                    NTSTATUS added = m_emitters.AddEmitter(id, TRUE);
                    if (!NT_SUCCESS(added)) return added;
                    // AddEmitter gives back a status only, so the new emitter is fetched by its
                    // identifier.
                    emitter = static_cast<CSoundEmitter*>(m_emitters.FindEmitter(id));
                }
            }
        }
    } else {
        if (environmental) {
            if (emitter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        } else {
            // A new emitter is a success as much as a found one.
            status = STATUS_SUCCESS;
            if (emitter == nullptr) {
                NTSTATUS added = m_emitters.AddEmitter(id, FALSE);
                if (!NT_SUCCESS(added)) return added;
                emitter = static_cast<CSoundEmitter*>(m_emitters.FindEmitter(id));
            }
        }
    }
    if (emitter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    emitter->SetSoundSource(m_source);
    emitter->SetNumChannels(m_source->NumChannels());
    emitter->SetChannelSelect(m_source->ChannelMask());
    if (environmental) {
        ISoundListenerParameters* listener = m_miniport->SoundListenerParameters(id);
        // A client without a listener of its own gets the one registered under the miniport's
        // m_self; the environment below follows the same rule.
        if (listener == nullptr) listener = m_miniport->SoundListenerParameters(m_miniport->m_self);
        if (listener != nullptr) emitter->SetSoundListener(listener);
        ISoundEnvironmentParameters* environment = m_miniport->SoundEnvironmentParameters(id, FALSE);
        if (environment == nullptr) environment = m_miniport->SoundEnvironmentParameters(m_miniport->m_self, FALSE);
        if (environment != nullptr) emitter->SetSoundEnvironment(environment);
    } else {
        emitter->SetRoom(-10000);  // no room sound
    }
    ISoundControllerParameters* controller = m_miniport->SoundControllerParameters(id);
    if (controller != nullptr) controller->Connect(emitter);
    const ULONG mode = m_miniport->m_controllers.Mode();
    emitter->SetDynamicAllocationMode(mode);
    ULONG state = 0;
    emitter->GetDynamicAllocationState(&state);
    // Only state 1 gives level 0. The state starts at 0, so a query that writes nothing ends in
    // 0xFFFFFFFF.
    emitter->SetInternalPriorityLevel(state == 1 ? 0 : 0xFFFFFFFF);
    // Outside mode 0 a missing voice is no error at this point; in mode 1, _Run can still free one
    // when the stream starts.
    if (mode != 0) {
        emitter->Commit();
        return status;
    }
    NTSTATUS committed = emitter->Commit();
    if (!NT_SUCCESS(committed)) return committed;
    if (emitter->ResourceAllocated()) return committed;
    // No voice: the emitter goes again.
    if (controller != nullptr) controller->Disconnect(emitter);
    // The source is cleared and committed before the emitter leaves the list, the same order that
    // Unbind and Release keep.
    emitter->SetSoundSource(nullptr);
    emitter->Commit();
    m_emitters.RemoveEmitter(id);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Returns the emitter of a client, adding it if the identifier is new, and brings a known one up
// to date with the environment that now applies to it. Returns null without 3D or when adding
// fails.
ISoundEmitterParameters* CWaveStreamModel::SoundEmitterParameters(void* id, BOOL create)
{
    if (!Has3d()) return nullptr;
    WaveFpuBracket fpu;
    ISoundEmitterParameters* emitter = m_emitters.FindEmitter(id);
    if (emitter == nullptr) {
        // The create argument arrives as environmental, so it is no plain switch: with m_3dEnable
        // at 0, FALSE adds a plain emitter for a new identifier and TRUE is refused.
        if (NT_SUCCESS(AddSoundEmitter(id, create))) emitter = m_emitters.FindEmitter(id);
        return emitter;
    }
    ISoundEnvironmentParameters* environment = m_miniport->SoundEnvironmentParameters(id, FALSE);
    if (environment == nullptr) environment = m_miniport->SoundEnvironmentParameters(m_miniport->m_self, FALSE);
    ISoundEnvironmentParameters* current = nullptr;
    emitter->GetSoundEnvironment(&current);
    // Commits only on a real change, so repeated lookups do not commit again.
    if (environment != nullptr && environment != current) {
        emitter->SetSoundEnvironment(environment);
        emitter->Commit();
    }
    return emitter;
}

NTSTATUS CWaveStreamModel::Set3dEnable(BOOL on)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_STATE;
    // Only stores the setting. Emitters already made are not touched; later calls read it when
    // they add emitters or choose a ladder.
    m_3dEnable = ULONG(on);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStreamModel::Get3dEnable(BOOL* on)
{
    if (!Has3d()) return STATUS_INVALID_DEVICE_STATE;
    // A null pointer is allowed and leaves just the status, which tells whether the stream has 3D.
    if (on != nullptr) *on = BOOL(m_3dEnable);
    return STATUS_SUCCESS;
}
