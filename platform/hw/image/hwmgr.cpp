// CHwMgr: the card's hardware manager (see hwsim.h).
#include "hwsim.h"

#include "ihamixer.h"

namespace {

// Requirement 0: the card page (descriptor rings and write-backs), read by
// bus address; requirement 1: the delay memory, which may be halved.
const ULONG kDelayBytes = 64 * 1024;
// Halving the 64 KB wish twice gives 32 KB and then this 16 KB floor; SetMemory refuses a delay
// run below it.
const ULONG kDelayMinimum = 16 * 1024;

// The card's own kind of memory: {7A1E0B72-0002-4E0A-9F3B-2C5A0D1E4B01}.
TV_DEFINE_GUID(GUID_TvHwSimCardPage, 0x7A1E0B72, 0x0002, 0x4E0A, 0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01);

// The table holds just a closing null pair, so a caller that walks it to the null entry finds no
// renderers.
const HAHWDEPRENDERER kNoRenderers[] = {{nullptr, nullptr}};

}  // namespace

CHwMgr::CHwMgr(ITvDevice* device, ULONG base, IasOSSrv* os) : m_device(device), m_base(base), m_os(os)
{
    // The mixer is reached through an index register and a data register: this write selects the
    // options word, and the read that follows returns what was selected. The two accesses must
    // stay together and in this order.
    WriteReg(TVC_REG_MIXER, (TVC_MIX_CARD << 8) | TVC_MIX_OPTIONS);
    m_options = ReadReg(TVC_REG_MIXDATA);
}

CHwMgr::~CHwMgr()
{
    // Quiet the card before its memory goes.
    WriteReg(TVC_REG_CTRL, TVC_CTRL_RESET);
    WriteReg(TVC_REG_PAGE, 0);
    // SetMemory took both runs over from its caller, so they are freed here. Either is null if
    // SetMemory never accepted it. The card has been reset and its page address cleared by now, so
    // it no longer points at memory that goes back to the system.
    if (m_pagePages != nullptr) m_os->FreePages(m_pagePages);
    if (m_delayPages != nullptr) m_os->FreePages(m_delayPages);
    delete[] m_returned;
    DropOsSrv();
}

HRESULT CHwMgr::QueryInterface(REFIID iid, void** out)
{
    // Each interface is a different base of this object, so the cast matters: it moves the pointer
    // to that base's own method table. A request for ITvUnknown gets the same face as
    // IhaAudioHwMgr each time, which keeps the object's identity stable. An unknown id leaves face
    // null for Answer.
    void* face = nullptr;
    if (iid == IID_ITvUnknown || iid == IID_IhaAudioHwMgr)
        face = static_cast<IhaAudioHwMgr*>(this);
    else if (iid == IID_IhaPowerMgmt)
        face = static_cast<IhaPowerMgmt*>(this);
    else if (iid == IID_IhaTimerMgr)
        face = static_cast<IhaTimerMgr*>(this);
    else if (iid == IID_IhaSyncHandlerFactory)
        face = static_cast<IhaSyncHandlerFactory*>(this);
    else if (iid == IID_ITvHwSimInsert)
        face = static_cast<ITvHwSimInsert*>(this);
    else if (iid == IID_ITvHwSimVoices)
        face = static_cast<ITvHwSimVoices*>(this);
    else if (iid == IID_ITvHwSimTimeouts)
        face = static_cast<ITvHwSimTimeouts*>(this);
    else if (iid == IID_ITvHwSimMidiOut)
        face = static_cast<ITvHwSimMidiOut*>(this);
    return Answer(face, out);
}

// Stores a hook and its context as a pair under m_slotLock. A reader that copies both under the
// same lock, as HoldMidiOut does, can't pair a new hook with the old context.
HRESULT CHwMgr::SetWaitHook(TVHWSIMWAITHOOK* slot, void** slotContext, TVHWSIMWAITHOOK hook, void* context)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    *slot = hook;
    *slotContext = context;
    KeReleaseSpinLock(&m_slotLock, old);
    return S_OK;
}

HRESULT CHwMgr::GetMemoryRequirement(HAMEMREQUIREMENT* requirement, ULONG index)
{
    if (requirement == nullptr) return E_INVALIDARG;
    // The valid indexes are 0 and 1; E_FAIL from index 2 on tells a caller that counts upwards
    // that the list has ended.
    if (index > 1) return E_FAIL;
    RtlZeroMemory(requirement, sizeof(*requirement));
    requirement->Contiguous = 1;
    if (index == 0) {
        requirement->Kind = GUID_TvHwSimCardPage;
        requirement->Size = requirement->MinimumSize = TVC_PAGE_BYTES;
    } else {
        requirement->Kind = GUID_XTRAM;
        requirement->Size = kDelayBytes;
        requirement->MinimumSize = kDelayMinimum;
    }
    return S_OK;
}

// Accepts one page run for each of the two kinds, and a second run of a kind already held is
// refused. On success the manager owns the run and frees it in its destructor; on failure no
// member has been set, so the run stays with the caller.
HRESULT CHwMgr::SetMemory(HAMEMREQUIREMENT* requirement, PVOID pages)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (requirement == nullptr || pages == nullptr) return E_INVALIDARG;
    if (requirement->Kind == GUID_XTRAM) {
        if (m_delayPages != nullptr || m_os->GetPageRangeSize(pages) < kDelayMinimum) return E_INVALIDARG;
        m_delayPages = pages;
        return S_OK;
    }
    if (requirement->Kind != GUID_TvHwSimCardPage || m_pagePages != nullptr ||
        m_os->GetPageRangeSize(pages) < TVC_PAGE_BYTES)
        return E_INVALIDARG;
    ULONG bus = m_os->GetPageBusAddr(pages, 0, m_device);
    auto* virt = static_cast<BYTE*>(m_os->GetPageVirtAddr(pages));
    if (bus == 0 || virt == nullptr) return E_INVALIDARG;
    // Cleared before the card learns the address, so that neither the card nor the driver takes
    // old memory contents for descriptors or write-backs.
    RtlZeroMemory(virt, TVC_PAGE_BYTES);
    m_pagePages = pages;
    m_pageVirt = virt;
    // The card is reset before its page address changes, and it runs again only through
    // ProgramControl at the end. ProgramControl does nothing while m_pageVirt is null, so the
    // members must be set before that call.
    WriteReg(TVC_REG_CTRL, TVC_CTRL_RESET);
    WriteReg(TVC_REG_PAGE, bus);
    WriteReg(TVC_REG_MIXER, (TVC_MIX_CARD << 8) | TVC_MIX_SPEAKERS);
    m_speakers = ReadReg(TVC_REG_MIXDATA);
    ProgramControl();
    return S_OK;
}

HRESULT CHwMgr::GetHwDependentRenderers(const HAHWDEPRENDERER** table)
{
    if (table == nullptr) return E_INVALIDARG;
    *table = kNoRenderers;
    return S_OK;
}

ULONG CHwMgr::IsInterruptPending()
{
    ULONG status = ReadReg(TVC_REG_ISR);
    // All ones is what a bus read gives when no device answers, so it must not be taken for a
    // status with each source raised.
    if (status == 0 || status == 0xFFFFFFFF) return 0;
    // Taken here, whatever the deferred mode: the line drops at once and
    // ProcessDeferred serves what was latched.
    WriteReg(TVC_REG_ISR, status);
    // Merges the new bits into m_latched without losing those set or taken meanwhile. With seen 1
    // and status 4 the exchange tries to store 5; if another processor has made the value 3, the
    // exchange fails, seen becomes 3 and the next try stores 7.
    LONG seen = m_latched;
    for (;;) {
        LONG prior = InterlockedCompareExchange(&m_latched, LONG(ULONG(seen) | status), seen);
        if (prior == seen) break;
        seen = prior;
    }
    return 1;
}

HRESULT CHwMgr::ServiceInterrupt()
{
    // The result is dropped on purpose of the interface: what was pending is now latched for
    // ProcessDeferred, and nothing pending is no error.
    IsInterruptPending();
    return S_OK;
}

HRESULT CHwMgr::ProcessDeferred()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    // Takes the latched bits and clears them in one step. A bit that arrives after this stays in
    // m_latched for the next call.
    ULONG status = ULONG(InterlockedExchange(&m_latched, 0));
    CWaveStream* streams[TVC_STREAMS] = {};
    KIRQL old;
    // References are gathered under the lock, but the streams are served after it is released. The
    // reference keeps a stream alive through Service, and a stream that goes away on the final
    // Release can take m_slotLock in FreeSlot without deadlock, since a spin lock can't be taken
    // twice.
    KeAcquireSpinLock(&m_slotLock, &old);
    for (ULONG n = 0; n < TVC_STREAMS; ++n) {
        if (m_slots[n] != nullptr && m_slots[n]->TryAddRef()) streams[n] = m_slots[n];
    }
    KeReleaseSpinLock(&m_slotLock, old);
    if (status & TVC_ISR_TIMER) FireTimeouts();
    if (status & TVC_ISR_MIDI_IN) ReceiveMidi();
    if (status & TVC_ISR_SPDIF) DigitalChanged();
    for (ULONG n = 0; n < TVC_STREAMS; ++n) {
        if (streams[n] == nullptr) continue;
        // A stream with both its bits set is served once, with the fault flag true.
        if (status & (TVC_ISR_STREAM(n) | TVC_ISR_FAULT(n))) streams[n]->Service((status & TVC_ISR_FAULT(n)) != 0);
        static_cast<IhaWaveOutStream*>(streams[n])->Release();
    }
    return S_OK;
}

HRESULT CHwMgr::CreateComponent(REFGUID component, const WCHAR* configName, REFIID iid, void** out)
{
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    if (component == IID_IhaWaveOutDevice) return NewWaveDevice(this, false, iid, out);
    if (component == IID_IhaWaveInDevice) return NewWaveDevice(this, true, iid, out);
    // The length is compared first so that the five-character memory compare can't run past a
    // shorter name. This test must also stay ahead of the plain MIDI-out case below, which would
    // otherwise take the synthesizer's requests.
    if (component == IID_IhaMidiOutDevice && configName != nullptr && tvtext::Length(configName) == 5 &&
        RtlEqualMemory(configName, u"Synth", 5 * sizeof(WCHAR)))
        return NewSynthDevice(this, iid, out);
    if (component == IID_IhaMidiOutDevice) return NewMidiDevice(this, false, iid, out);
    if (component == IID_IhaMidiInDevice) return NewMidiDevice(this, true, iid, out);
    if (component == IID_IhaBMixer) return NewMixer(this, iid, out);
    if (component == IID_TvHwSimAc3Device) return NewAc3Device(this, iid, out);
    if (component == IID_IhaDigitalDevice) return NewDigitalDevice(this, iid, out);
    if (component == IID_IhaProductTHVivo) return NewProductControl(this, iid, out);
    if (component == IID_IhaPluginEngine) return NewPluginEngine(this, iid, out);
    return E_NOINTERFACE;
}

// Derives the control register from the power state and the enable flag; SetMemory, Enable and
// SetPowerState call it after changing what it depends on. In D0 with interrupts enabled it writes
// RUN and IRQ, in D0 without them RUN alone, and in D3 zero.
void CHwMgr::ProgramControl()
{
    if (m_pageVirt == nullptr) return;
    ULONG control = m_power == HAPOWER_D0 ? TVC_CTRL_RUN | (m_enabled ? TVC_CTRL_IRQ : 0) : 0;
    WriteReg(TVC_REG_CTRL, control);
}

HRESULT CHwMgr::Enable(ULONG enable)
{
    // Kept even when the card has no page yet; SetMemory then applies it through ProgramControl.
    m_enabled = enable != 0;
    ProgramControl();
    return S_OK;
}

HRESULT CHwMgr::GetPowerInfo(HAPOWERINFO* info)
{
    if (info == nullptr) return E_INVALIDARG;
    RtlZeroMemory(info, sizeof(*info));
    info->CurrentState = ULONG(m_power);
    info->Supported = 0x1 | 0x8;
    return S_OK;
}

HRESULT CHwMgr::TestPowerChangeOk(HAPOWERSTATE state)
{
    return state == HAPOWER_D0 || state == HAPOWER_D3 ? S_OK : E_FAIL;
}

HRESULT CHwMgr::SetPowerState(HAPOWERSTATE state)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    if (TestPowerChangeOk(state) != S_OK) return E_INVALIDARG;
    if (state == m_power) return S_OK;
    // D3 stops the clock and DMA; the card keeps its stream registers and
    // rings, so D0 goes on where D3 stopped.
    m_power = state;
    ProgramControl();
    return S_OK;
}

volatile ULONGLONG* CHwMgr::GetSampleCounter()
{
    // The counter lies in the card page, so there is none until SetMemory has accepted that page.
    // It is volatile because it changes without a write by the processor.
    return m_pageVirt == nullptr ? nullptr : reinterpret_cast<volatile ULONGLONG*>(m_pageVirt + TVC_PAGE_COUNTER);
}

// Gives a stream the lowest free slot, or returns -1 when all are taken. The slot holds a bare
// pointer without a reference, so the stream must leave through FreeSlot before it is destroyed.
LONG CHwMgr::ClaimSlot(CWaveStream* s)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    LONG slot = -1;
    for (ULONG n = 0; n < TVC_STREAMS && slot < 0; ++n)
        if (m_slots[n] == nullptr) {
            m_slots[n] = s;
            slot = LONG(n);
        }
    KeReleaseSpinLock(&m_slotLock, old);
    return slot;
}

ULONG CHwMgr::FxChannels(ULONG slot)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    // The stream is asked while the lock is held, which keeps it from leaving its slot meanwhile;
    // its FxChannels must therefore not take m_slotLock. A slot out of range or empty counts as 0
    // channels.
    const ULONG channels = slot < TVC_STREAMS && m_slots[slot] != nullptr ? m_slots[slot]->FxChannels() : 0;
    KeReleaseSpinLock(&m_slotLock, old);
    return channels;
}

// A stream leaves its slot (FreeSlot) before its memory goes, under the
// slot lock: a stream found here under it may be asked for a reference.
void CHwMgr::FreeSlot(ULONG slot)
{
    KIRQL old;
    KeAcquireSpinLock(&m_slotLock, &old);
    // The -1 of a failed ClaimSlot becomes 0xFFFFFFFF as a ULONG, so this test ignores it.
    if (slot < TVC_STREAMS) m_slots[slot] = nullptr;
    KeReleaseSpinLock(&m_slotLock, old);
}
