// A stream of the DirectMusic synthesizer miniport: kernel events go to the
// card's MIDI-out client in the order they arrive, through a work item at
// PASSIVE_LEVEL; the synthesizer property set's values live here.
#include <math.h>

#include "dmsynthobj.h"
#include "ospatches.h"
#include "portbase.h"

namespace {

// Voice priorities of channels 1 to 16 after Init: channel 10 (drums)
// highest.
const ULONG kPriorities[16] = {0x8000000E, 0x8000000D, 0x8000000C, 0x8000000B, 0x8000000A, 0x80000009,
                               0x80000008, 0x80000007, 0x80000006, 0x8000000F, 0x80000005, 0x80000004,
                               0x80000003, 0x80000002, 0x80000001, 0x80000000};

// The caps answer in PropertyHandler_Synth repeats these limits as literals. Change both together,
// or a caller is told one maximum and granted another by AdjustPortParams.
constexpr ULONG kMaxVoices = 64, kMaxChannelGroups = 64, kMaxAudioChannels = 64;

// Returns a chain to its allocator at DISPATCH_LEVEL, because an IMXF's PutMessage may take its
// spin lock with the AtDpcLevel calls, as the stream's own does, and those are valid only at that
// IRQL. The callers here run at PASSIVE_LEVEL, hence the raise. An empty chain makes no call.
void GiveBack(IAllocatorMXF* allocator, PDMUS_KERNEL_EVENT chain)
{
    if (chain == nullptr) return;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    allocator->PutMessage(chain);
    KeLowerIrql(old);
}

// A set carries at least size bytes of value.
bool SetData(PPCPROPERTY_REQUEST r, ULONG size) { return r->ValueSize >= size && r->Value != nullptr; }

}  // namespace

NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthStreamQ7X::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<IMXF*>(this), IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF), out);
}

// The lock, the mutex and the idle event are set up before the first return, since the destructor
// uses them even after a failed Init. The client failure undoes its own references and clears the
// members so that the destructor does not release them again; a null allocator leaves the cleanup
// to the destructor.
NTSTATUS CMiniportDmSynthStreamQ7X::Init(CMiniportDmSynthQ7X* miniport, IAllocatorMXF* allocator, IMasterClock* clock)
{
    KeInitializeSpinLock(&m_pendingLock);
    ExInitializeWorkItem(&m_workItem, PutMessageWorker, this);
    KeInitializeMutex(&m_mutex, 0);
    // Starts signalled: a stream that never receives an event queues no work item, and its
    // destructor must not block.
    KeInitializeEvent(&m_workIdle, NotificationEvent, TRUE);
    m_miniport = miniport;
    static_cast<IMiniportDMus*>(m_miniport)->AddRef();
    m_management = m_miniport->Management();
    // The stream holds its own reference, because UnloadAll still calls the bank manager from the
    // destructor.
    if (m_management != nullptr) m_management->AddRef();
    m_space = m_miniport->Space();
    IhaMidiOutDevice* device = m_miniport->Device();
    if (device == nullptr || FAILED(device->CreateClient(nullptr, &m_client)) || m_client == nullptr) {
        m_client = nullptr;
        PcReleaseAndClear(m_management);
        static_cast<IMiniportDMus*>(m_miniport)->Release();
        m_miniport = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Events go back to the allocator they came from.
    if (allocator == nullptr) return STATUS_INVALID_PARAMETER;
    m_allocator = allocator;
    m_allocator->AddRef();
    m_clock = clock;
    if (m_clock != nullptr) m_clock->AddRef();
    m_pending = nullptr;
    m_effects = 2;
    RtlCopyMemory(m_priorities, kPriorities, sizeof m_priorities);
    return STATUS_SUCCESS;
}

// Must run where waiting is allowed. Events are settled first, since the worker uses the client,
// the allocator and the mutex; the interfaces are released only after that.
CMiniportDmSynthStreamQ7X::~CMiniportDmSynthStreamQ7X()
{
    // No work item may run on a destroyed stream: wait until the queued or
    // running one has finished, then pass through its last locked region.
    KeWaitForSingleObject(&m_workIdle, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    KeAcquireSpinLock(&m_pendingLock, &old);
    PDMUS_KERNEL_EVENT left = m_pending;
    m_pending = nullptr;
    KeReleaseSpinLock(&m_pendingLock, old);
    if (m_allocator != nullptr) GiveBack(m_allocator, left);
    // The unloads use m_management and m_space, so they come before the releases below.
    UnloadAll(m_instruments);
    UnloadAll(m_waves);
    PcReleaseAndClear(m_client);
    PcReleaseAndClear(m_management);
    PcReleaseAndClear(m_clock);
    PcReleaseAndClear(m_allocator);
    if (m_miniport != nullptr) static_cast<IMiniportDMus*>(m_miniport)->Release();
}

// ---- Events ----------------------------------------------------------------------------------

void CMiniportDmSynthStreamQ7X::AppendLocked(PDMUS_KERNEL_EVENT chain)
{
    // Walking the address of the link rather than the event lets an empty list and a filled one
    // share the same store. The chain may hold several events and keeps its own order.
    PDMUS_KERNEL_EVENT* tail = &m_pending;
    while (*tail != nullptr) tail = &(*tail)->pNextEvt;
    *tail = chain;
}

// The caller must be at DISPATCH_LEVEL, as the lock is taken without raising the IRQL. The events
// are only linked in here; PutMessageWorker sends them and gives them back, so the caller must not
// touch the chain afterwards.
NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthStreamQ7X::PutMessage(PDMUS_KERNEL_EVENT chain)
{
    if (chain == nullptr) return STATUS_SUCCESS;
    bool queue = false;
    KeAcquireSpinLockAtDpcLevel(&m_pendingLock);
    AppendLocked(chain);
    // The work item is queued only on the change from 0 to 1. A work item that is already queued
    // must not be queued again, and a running worker picks up the new events on its next pass.
    if (m_workScheduled == 0) {
        m_workScheduled = 1;
        KeClearEvent(&m_workIdle);
        queue = true;
    }
    KeReleaseSpinLockFromDpcLevel(&m_pendingLock);
    if (queue) ExQueueWorkItem(&m_workItem, CriticalWorkQueue);
    return STATUS_SUCCESS;
}

// Hands the pending events to the client in order until none are left; a
// package's events join the end of what is pending. Only this routine
// clears the scheduled flag, when it finds nothing more, so one run at a
// time hands events on.
VOID NTAPI CMiniportDmSynthStreamQ7X::PutMessageWorker(PVOID context)
{
    auto* self = static_cast<CMiniportDmSynthStreamQ7X*>(context);
    for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&self->m_pendingLock, &old);
        // Takes the whole list at once, so that the lock is not held while the client sends;
        // events arriving meanwhile start a new list for the next pass.
        PDMUS_KERNEL_EVENT chain = self->m_pending;
        self->m_pending = nullptr;
        // The empty check and the clearing of the flag share one locked region. A concurrent
        // PutMessage therefore either links its events before the check, and they are sent by this
        // run, or finds the flag at 0 and queues a new one.
        if (chain == nullptr) {
            self->m_workScheduled = 0;
            KeSetEvent(&self->m_workIdle, 0, FALSE);
        }
        KeReleaseSpinLock(&self->m_pendingLock, old);
        if (chain == nullptr) return;

        KeWaitForSingleObject(&self->m_mutex, Executive, KernelMode, FALSE, nullptr);
        for (PDMUS_KERNEL_EVENT e = chain; e != nullptr; e = e->pNextEvt) {
            if (e->usFlags & DMUS_KEF_PACKAGE_EVENT) {
                // The package goes back to the allocator empty.
                PDMUS_KERNEL_EVENT inner = e->uData.peMsg;
                // Detached because the inner events are sent and given back as part of a later
                // pass; still attached, they could go back to the allocator twice. For a chain A,
                // package of B and C, D, this pass sends A and D and the next sends B and C.
                e->uData.peMsg = nullptr;
                e->cbEvent = 0;
                if (inner != nullptr) {
                    KeAcquireSpinLock(&self->m_pendingLock, &old);
                    self->AppendLocked(inner);
                    KeReleaseSpinLock(&self->m_pendingLock, old);
                }
                continue;
            }
            if (e->cbEvent == 0) continue;
            // Data that fits into abData lies in the event itself, such as a three-byte note
            // message; longer data is reached through the pbData pointer of the same union.
            const BYTE* bytes = e->cbEvent <= sizeof(e->uData.abData) ? e->uData.abData : e->uData.pbData;
            if (bytes != nullptr) self->m_client->SendBuffer(bytes, e->cbEvent);
        }
        KeReleaseMutex(&self->m_mutex, FALSE);
        // Given back only after the last SendBuffer, since the bytes sent belong to these events.
        GiveBack(self->m_allocator, chain);
    }
}

NTSTATUS STDMETHODCALLTYPE CMiniportDmSynthStreamQ7X::SetState(KSSTATE state)
{
    if (state == m_state) return STATUS_SUCCESS;
    if (state == KSSTATE_STOP && m_client != nullptr) m_client->Reset();
    m_state = state;
    return STATUS_SUCCESS;
}

// ---- Synthesizer properties ----------------------------------------------------------------------

// The summed level (1/100 dB, at most 0) as the client's 16-bit master
// volume: 65535 at 0 dB, 65535 x 10^(sum / 2000) below.
void CMiniportDmSynthStreamQ7X::HwAdjustVolume()
{
    // Added in 64 bits, as two LONG values could overflow. A volume of -1000 with a boost of 400
    // gives -600, and 65535 x 10^(-0.3) is about 32845; a positive sum counts as 0 and gives
    // 65535.
    LONGLONG sum = LONGLONG(m_volume) + m_boost;
    if (sum > 0) sum = 0;
    if (m_client == nullptr) return;
    KFLOATING_SAVE save;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save))) return;
    const double volume = 65535.0 * pow(10.0, double(sum) / 2000.0);
    KeRestoreFloatingPointState(&save);
    m_client->SetMasterVolume(ULONG(volume + 0.5));
}

void CMiniportDmSynthStreamQ7X::AdjustPortParams(const SYNTH_PORTPARAMS* requested, SYNTH_PORTPARAMS* granted) const
{
    *granted = *requested;
    // A value not marked valid, or above the maximum, becomes the maximum, and 0 becomes 1. With a
    // maximum of 64, 100 gives 64, 20 stays 20 and 0 gives 1.
    auto limit = [](bool valid, ULONG value, ULONG most) {
        return !valid || value > most ? most : value == 0 ? 1 : value;
    };
    granted->Voices = limit(requested->ValidParams & SYNTH_PORTPARAMS_VOICES, requested->Voices, kMaxVoices);
    granted->ChannelGroups =
        limit(requested->ValidParams & SYNTH_PORTPARAMS_CHANNELGROUPS, requested->ChannelGroups, kMaxChannelGroups);
    if (!(requested->ValidParams & SYNTH_PORTPARAMS_AUDIOCHANNELS)) {
        // A count that differs from the one last granted is brought into 2 to 64, so 1 becomes 2
        // and 100 becomes 64; asking again for the granted count returns it unchanged.
        granted->AudioChannels = kMaxAudioChannels;
    } else if (requested->AudioChannels != m_portParams.AudioChannels) {
        const ULONG channels = requested->AudioChannels;
        granted->AudioChannels = channels < 2 ? 2 : channels > kMaxAudioChannels ? kMaxAudioChannels : channels;
    } else {
        granted->AudioChannels = m_portParams.AudioChannels;
    }
    // Fixed, whatever the caller asked for.
    granted->SampleRate = 48000;
    granted->EffectsFlags = 2;
}

// Reached through PropertyHandler_Synth, where Common has checked the verb against kProperties, so
// a request that is not a set is a get. Id 2 is answered there and does not arrive here.
NTSTATUS CMiniportDmSynthStreamQ7X::SynthRequest(PPCPROPERTY_REQUEST r)
{
    const bool set = r->Verb == KSPROPERTY_TYPE_SET;
    switch (r->PropertyItem->Id) {
    case 0:
    case 1: {
        // Both ids share this code through the reference, and a set of either one recomputes the
        // sum of the two.
        LONG& level = r->PropertyItem->Id == 0 ? m_volume : m_boost;
        if (!set) return DmAnswerValue(r, &level, sizeof level);
        if (!SetData(r, sizeof(LONG))) return STATUS_INVALID_PARAMETER;
        level = *static_cast<const LONG*>(r->Value);
        HwAdjustVolume();
        return STATUS_SUCCESS;
    }
    case 3: {
        if (r->InstanceSize < sizeof(SYNTH_PORTPARAMS) || r->Instance == nullptr) return STATUS_INVALID_PARAMETER;
        // Checked before the parameters are adjusted, so that a caller merely asking for the size
        // does not change m_portParams.
        if (r->ValueSize < sizeof(SYNTH_PORTPARAMS) || r->Value == nullptr) {
            r->ValueSize = sizeof(SYNTH_PORTPARAMS);
            return STATUS_BUFFER_TOO_SMALL;
        }
        SYNTH_PORTPARAMS granted;
        AdjustPortParams(static_cast<const SYNTH_PORTPARAMS*>(r->Instance), &granted);
        m_portParams = granted;
        return DmAnswerValue(r, &granted, sizeof granted);
    }
    case 4:
        if (!set) return DmAnswerValue(r, &m_channelGroups, sizeof m_channelGroups);
        if (!SetData(r, sizeof(ULONG))) return STATUS_INVALID_PARAMETER;
        m_channelGroups = *static_cast<const ULONG*>(r->Value);
        return STATUS_SUCCESS;
    case 5: {
        // Instance: {channel group, channel 1 to 16}.
        if (r->InstanceSize < 2 * sizeof(ULONG) || r->Instance == nullptr) return STATUS_INVALID_PARAMETER;
        // The first word, the channel group, is not read: a channel's priority is one value shared
        // by its groups.
        const ULONG channel = static_cast<const ULONG*>(r->Instance)[1];
        if (channel < 1 || channel > 16) return STATUS_INVALID_PARAMETER;
        ULONG& priority = m_priorities[channel - 1];
        if (!set) return DmAnswerValue(r, &priority, sizeof priority);
        if (!SetData(r, sizeof(ULONG))) return STATUS_INVALID_PARAMETER;
        priority = *static_cast<const ULONG*>(r->Value);
        return STATUS_SUCCESS;
    }
    case 6: {
        REFERENCE_TIME now = 0;
        // The clock is read only when the answer will fit; a stream without a clock answers 0.
        if (r->ValueSize >= sizeof now && r->Value != nullptr && m_clock != nullptr) m_clock->GetTime(&now);
        return DmAnswerValue(r, &now, sizeof now);
    }
    case 7: {
        SYNTH_STATS stats = {};
        stats.ValidStats = SYNTH_STATS_TOTAL_CPU | SYNTH_STATS_CPU_PER_VOICE;
        return DmAnswerValue(r, &stats, sizeof stats);
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// The value is checked before the verb, so a get with a short buffer is refused here and is not
// told the size needed. A set is stored and read back by later gets.
NTSTATUS CMiniportDmSynthStreamQ7X::EffectsRequest(PPCPROPERTY_REQUEST r)
{
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) return STATUS_INVALID_PARAMETER;
    if (r->Verb == KSPROPERTY_TYPE_SET) {
        m_effects = *static_cast<const ULONG*>(r->Value);
        return STATUS_SUCCESS;
    }
    return DmAnswerValue(r, &m_effects, sizeof m_effects);
}
