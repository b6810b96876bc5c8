// CWaveStream: a playback or capture stream on one card stream slot, and
// the wave-out and wave-in devices that create them.
//
// Buffers are split into descriptors that each lie inside one page (the
// pages of a locked run are mapped one by one), posted on the slot's ring
// as far as it has room, and handed back in order once the card marked
// their last descriptor done.
#include "hwsim.h"
#include "tvnew.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Our link through the added buffers, kept in the words the caller leaves
// to us (both of them for a native pointer).
static_assert(sizeof(HAWAVEOUTSTREAMBUFFER*) <= sizeof(HAWAVEOUTSTREAMBUFFER::Reserved15), "a link fits");
HAWAVEOUTSTREAMBUFFER* Link(const HAWAVEOUTSTREAMBUFFER* b)
{
    HAWAVEOUTSTREAMBUFFER* next;
    std::memcpy(&next, b->Reserved15, sizeof next);
    return next;
}
void SetLink(HAWAVEOUTSTREAMBUFFER* b, HAWAVEOUTSTREAMBUFFER* next) { std::memcpy(b->Reserved15, &next, sizeof next); }

const ULONG kPageSize = 4096;
const ULONG kFrontPair = 0x3, kFrontCentre = 0x4;
// The margin in frames the devices report (capability word 6): what a
// client keeps between its own position and the card's.
const ULONG kGranularity = 32;

// A playback voice's sends: each channel record of the room-effects engine
// places its routes on up to this many (the record's room).
const ULONG kSendsPerVoice = 8;

// The engine's channel record (336 bytes) as the card reads it: the voice's
// level, then per hardware send its level and the route it feeds, levels
// as fractions of 0xFFFFFFFF.
const ULONG kRecordDirect = 0, kRecordSendLevel = 8, kRecordSendRoute = 40;

// What the engine's routes 0-7 name depends on the voice (Where): a
// multichannel voice's (its stream made with kConfigMultichannel) are the
// speaker-mask positions front left, front right, front centre, LFE, back
// left, back right, side left and side right; a panned voice's are the
// panner's front left, front right, left side, right side, back left, back
// right, the listener's own position and front centre. Routes 12 and 13
// are the front left and right of either; route 8 feeds the effects
// engine's reverb, which runs no program, and no other route adds sound.
const ULONG kConfigMultichannel = 0x80;
const ULONG kFL = 0, kFR = 1, kFC = 2, kLFE = 3, kBL = 4, kBR = 5, kSL = 9, kSR = 10, kAround = 32, kNowhere = 33;
ULONG Where(bool multichannel, ULONG route)
{
    static const ULONG panned[8] = {kFL, kFR, kSL, kSR, kBL, kBR, kAround, kFC};
    static const ULONG placed[8] = {kFL, kFR, kFC, kLFE, kBL, kBR, kSL, kSR};
    if (route < 8) return multichannel ? placed[route] : panned[route];
    return route == 12 ? kFL : route == 13 ? kFR : kNowhere;
}

// Adds the power of level on position to the output's speakers (speakers:
// its mask; to: power on each speaker): a position it lacks is heard on the
// nearest it has: a side between the front and back speakers of that side
// (half the power on each) or on the front one, a back speaker on the front
// one of its side, the front centre and the listener's own position with
// half the power on each of the front pair; a missing LFE is not heard.
// Routes that meet on one speaker add their powers, whether folded there or
// not, so that the sound keeps the power the engine gave it however its
// routes fall (added as amplitudes, a route and a side folded onto it would
// be up to 3 dB louder than the same power on a centre split in two).
void AddRoute(ULONG speakers, ULONG position, double level, double* to)
{
    const double power = level * level;
    auto has = [speakers](ULONG bit) { return ((speakers >> bit) & 1) != 0; };
    auto split = [&](ULONG a, ULONG b) {
        to[a] += power / 2;
        to[b] += power / 2;
    };
    if (position < TVC_GAINS_SPEAKERS && has(position)) {
        to[position] += power;
        return;
    }
    switch (position) {
    case kFC:
    case kAround:
        split(kFL, kFR);
        break;
    case kBL:
    case kBR:
        to[position == kBL ? kFL : kFR] += power;
        break;
    case kSL:
    case kSR: {
        const ULONG front = position == kSL ? kFL : kFR, back = position == kSL ? kBL : kBR;
        if (has(back))
            split(front, back);
        else
            to[front] += power;
        break;
    }
    default:
        break;
    }
}

// The speakers a stream of this many channels plays on when its format
// names none.
ULONG DefaultSpeakers(ULONG channels)
{
    switch (channels) {
    case 1:
        return kFrontCentre;
    case 4:
        return 0x33;  // front pair, back pair
    default:
        return (1UL << channels) - 1;  // 2: the front pair; 6: 5.1; 8: 7.1
    }
}

TVC_DESC* Ring(CHwMgr* mgr, ULONG slot) { return reinterpret_cast<TVC_DESC*>(mgr->Page() + TVC_PAGE_RING(slot)); }

// The mixer line the wave output reaches: the speakers' destination line
// (the mixer's default name for strip BMIXSTRIP_SPEAKERS).
const GUID kWaveOutLine = {0x7A1E0B80, 0x0011, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};

class CWaveDevice : public IhaWaveOutDevice, public IhaWaveInDevice, public ITvFeatureSet, public CRefCounted {
public:
    CWaveDevice(CHwMgr* mgr, bool capture) : m_mgr(mgr), m_capture(capture) { mgr->AddRef(); }
    ~CWaveDevice() override { static_cast<IhaAudioHwMgr*>(m_mgr)->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        void* face = nullptr;
        if (m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveInDevice))
            face = static_cast<IhaWaveInDevice*>(this);
        else if (!m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveOutDevice))
            face = static_cast<IhaWaveOutDevice*>(this);
        else if (!m_capture && iid == IID_ITvFeatureSet)
            face = static_cast<ITvFeatureSet*>(this);
        return Answer(face, out);
    }

    // ITvFeatureSet of the wave-out device: only the mixer line of the
    // wave output can be read.
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override
    {
        if (index != 0) return E_FAIL;
        feature = FEATUREUID_ChannelName1;
        size = sizeof(GUID);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID, Property_Value_Format*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        if (value == nullptr || value->data == nullptr) return E_INVALIDARG;
        if (feature != FEATUREUID_ChannelName1) return E_NOTIMPL;
        if (value->size < sizeof(GUID)) {
            value->size = sizeof(GUID);
            return E_FAIL;
        }
        *static_cast<GUID*>(value->data) = kWaveOutLine;
        value->size = sizeof(GUID);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID, WCHAR*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}  // the count decides, not the caller
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // What a stream of the card can play or record: 8- and 16-bit PCM
    // (plain or extensible) at the usual rates, up to the card's channels,
    // one stream per slot. A card that renders 3D plays the engine's
    // voices with the sends the engine places (fast voices).
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* caps) override
    {
        if (caps == nullptr) return E_INVALIDARG;
        *caps = {};
        caps->SampleRates = HAWAVE_RATE_8000 | HAWAVE_RATE_11025 | HAWAVE_RATE_12000 | HAWAVE_RATE_16000 |
                            HAWAVE_RATE_22050 | HAWAVE_RATE_24000 | HAWAVE_RATE_32000 | HAWAVE_RATE_44100 |
                            HAWAVE_RATE_48000 | HAWAVE_RATE_88200 | HAWAVE_RATE_96000;
        caps->Formats = HAWAVE_CAPS_FORMAT_PCM8 | HAWAVE_CAPS_FORMAT_PCM16 | HAWAVE_CAPS_FORMAT_EXTENSIBLE;
        caps->ChannelBits = 0x3;
        caps->MaxChannels = m_capture ? 2 : 8;
        caps->MinRate = TVC_MIN_RATE;
        caps->MaxRate = TVC_MAX_RATE;
        caps->Voices = TVC_STREAMS;
        if (!m_capture) caps->SendsPerVoice = kSendsPerVoice;
        caps->Granularity = kGranularity;
        if (!m_capture && (m_mgr->Options() & TVC_OPTION_WAVE3D) != 0) caps->Flags |= HAWAVECAPS_FASTVOICES;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG, IhaWaveOutStream** stream) override
    {
        if (m_capture) {
            if (stream != nullptr) *stream = nullptr;
            return E_INVALIDARG;
        }
        return NewWaveOutStreams(m_mgr, count, configs, callback, stream, false);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** buffer) override
    {
        if (m_capture) {
            if (buffer != nullptr) *buffer = nullptr;
            return E_NOTIMPL;
        }
        return NewWaveOutBuffer(m_mgr, count, configs, callback, buffer, false);
    }

    // IhaWaveInDevice
    HRESULT STDMETHODCALLTYPE CreateStreams(_HAWAVESTREAMCONFIG* config, HAWAVEINSTREAMCALLBACK callback,
                                            IhaWaveInStream** stream) override
    {
        if (stream == nullptr) return E_INVALIDARG;
        *stream = nullptr;
        if (!m_capture || config == nullptr) return E_INVALIDARG;
        CWaveStream* s = nullptr;
        HRESULT hr = NewWaveStream(m_mgr, true, config, reinterpret_cast<PVOID>(callback), &s);
        if (hr >= 0) *stream = s;
        return hr;
    }
    // A looping capture buffer; the second word is its notification
    // routine (HAWAVEINBUFFERCALLBACK) or 0, the answer its IhaWaveInBuffer.
    HRESULT STDMETHODCALLTYPE CreateBuffers(_HAWAVEBUFFERCONFIG* config, ULONG_PTR callback,
                                            ITvUnknown** buffer) override
    {
        if (!m_capture) {
            if (buffer != nullptr) *buffer = nullptr;
            return E_NOTIMPL;
        }
        return NewWaveInBuffer(m_mgr, config, reinterpret_cast<PVOID>(callback), buffer);
    }

private:
    CHwMgr* m_mgr;
    bool m_capture;
};

}  // namespace

namespace {

// The gates' frames this thread is inside, innermost first.
thread_local CCallbackGate::Frame* t_gateFrames = nullptr;

}  // namespace

void CCallbackGate::Enter(Frame* frame)
{
    InterlockedIncrement(&m_running);
    frame->Gate = this;
    frame->Outer = t_gateFrames;
    t_gateFrames = frame;
}

void CCallbackGate::Leave(Frame* frame)
{
    t_gateFrames = frame->Outer;
    InterlockedDecrement(&m_running);
}

void CCallbackGate::Wait() const
{
    LONG own = 0;
    for (const Frame* f = t_gateFrames; f != nullptr; f = f->Outer)
        if (f->Gate == this) ++own;
    while (InterlockedCompareExchange(const_cast<LONG volatile*>(&m_running), 0, 0) > own) KeStallExecutionProcessor(1);
}

HRESULT NewWaveDevice(CHwMgr* mgr, bool capture, REFIID iid, void** out)
{
    auto* device = new CWaveDevice(mgr, capture);
    if (device == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = device->QueryInterface(iid, out);
    device->Release();
    return hr;
}

HRESULT NewWaveStream(CHwMgr* mgr, bool capture, const _HAWAVESTREAMCONFIG* config, PVOID callback, CWaveStream** out)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* s = new CWaveStream(mgr, capture);
    if (s == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = s->Init(config, callback);
    if (hr < 0) {
        static_cast<IhaWaveOutStream*>(s)->Release();
        return hr;
    }
    *out = s;
    return S_OK;
}

HRESULT NewWaveOutStreams(CHwMgr* mgr, ULONG count, _HAWAVESTREAMCONFIG** configs, HAWAVEOUTSTREAMCALLBACK callback,
                          IhaWaveOutStream** stream, bool ac3)
{
    if (stream == nullptr) return E_INVALIDARG;
    *stream = nullptr;
    if (count != 1 || configs == nullptr || configs[0] == nullptr || (ac3 && configs[0]->Ac3 == 0)) return E_INVALIDARG;
    CWaveStream* s = nullptr;
    HRESULT hr = NewWaveStream(mgr, false, configs[0], reinterpret_cast<PVOID>(callback), &s);
    if (hr >= 0) *stream = s;
    return hr;
}

CWaveStream::CWaveStream(CHwMgr* mgr, bool capture) : m_mgr(mgr), m_capture(capture) { mgr->AddRef(); }

CWaveStream::~CWaveStream()
{
    if (m_slot >= 0) {
        // The card lets go of the ring before the slot is given back.
        m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), 0);
        m_mgr->WriteReg(TVC_REG_SPTR(ULONG(m_slot)), m_head);
        m_mgr->FreeSlot(ULONG(m_slot));
    }
    if (m_shadow != nullptr) m_mgr->Os()->FreePages(m_shadow);
    static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
}

HRESULT CWaveStream::Init(const _HAWAVESTREAMCONFIG* config, PVOID callback)
{
    if (m_mgr->Page() == nullptr) return E_FAIL;  // the card has no memory yet
    m_ac3 = !m_capture && config->Ac3 != 0;
    m_multichannel = (config->Flags & kConfigMultichannel) != 0;
    HAWAVEFORMAT format = {config->SampleRate, config->SampleFormat, config->Channels & 0xFF, config->ChannelMask};
    HRESULT hr = SetFormat(&format);
    if (hr < 0) return hr;
    m_callback = callback;
    m_userData = ULONG_PTR(config->UserData);
    m_slot = m_mgr->ClaimSlot(this);
    if (m_slot < 0) return E_OUTOFMEMORY;
    // The slot takes the format now; a card that cannot play it (its
    // output cannot be written) leaves the control at 0.
    const ULONG control = ControlWord(false);
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), control);
    if (m_mgr->ReadReg(TVC_REG_SCTL(ULONG(m_slot))) != control) return E_FAIL;
    // The card's ring and counters of this slot start afresh.
    ULONG sptr = m_mgr->ReadReg(TVC_REG_SPTR(ULONG(m_slot)));
    m_head = m_tail = sptr & 0xFFFF;
    m_mgr->WriteReg(TVC_REG_SPTR(ULONG(m_slot)), m_tail);
    m_positionBase = *reinterpret_cast<volatile ULONG*>(m_mgr->Page() + TVC_PAGE_POSITION(ULONG(m_slot)));
    // The slot's stream is placed by its mask until the engine routes it.
    auto* gains = reinterpret_cast<ULONG*>(m_mgr->Page() + TVC_PAGE_GAINS(ULONG(m_slot)));
    for (ULONG w = 0; w < TVC_GAINS_WORDS; ++w) __atomic_store_n(&gains[w], ULONG(0), __ATOMIC_RELAXED);
    // PCM playback may run through the effects engine: its copies need
    // pages the card reaches. A stream that cannot have them is not made,
    // so that it never plays otherwise than the engine would have it.
    if (!m_capture && !m_ac3) {
        static LONG serials = 0;
        m_serial = ULONG(InterlockedIncrement(&serials));
        m_shadow = m_mgr->Os()->AllocContiguousPages(TVC_RING_ENTRIES * kPageSize, m_mgr->Device());
        if (m_shadow == nullptr) return E_OUTOFMEMORY;
        m_shadowVirt = static_cast<BYTE*>(m_mgr->Os()->GetPageVirtAddr(m_shadow));
        if (m_shadowVirt == nullptr) return E_FAIL;
        // So are the running programs' delay memory for it.
        hr = ReserveDelay(m_channels);
        if (hr < 0) return hr;
    }
    return S_OK;
}

HRESULT CWaveStream::ReserveDelay(ULONG channels)
{
    const ULONG had = FxChannels();
    if (channels <= had) return S_OK;
    // Set first: a program started meanwhile has it for these channels too.
    __atomic_store_n(&m_fxChannels, channels, __ATOMIC_RELAXED);
    const HRESULT hr = FxEngineReserve(m_mgr, ULONG(m_slot), channels);
    if (hr < 0) __atomic_store_n(&m_fxChannels, had, __ATOMIC_RELAXED);
    return hr;
}

HRESULT CWaveStream::QueryInterface(REFIID iid, void** out)
{
    void* face = nullptr;
    if (m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveInStream))
        face = static_cast<IhaWaveInStream*>(this);
    else if (!m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveOutStream))
        face = static_cast<IhaWaveOutStream*>(this);
    else if (!m_capture && iid == IID_ITvHwSimVoice)
        face = static_cast<ITvHwSimVoice*>(this);
    else if (iid == TvHwSimStreamIid())
        face = this;
    return Answer(face, out);
}

HRESULT CWaveStream::SetFormat(_HAWAVEFORMAT* format)
{
    if (format == nullptr) return E_INVALIDARG;
    ULONG channels = format->Channels & 0xFF;
    // A capture stream's mask may select the S/PDIF input instead of speakers.
    const bool digital = m_capture && TVC_DIGITAL_CAPTURE(format->ChannelMask, channels);
    if (format->SampleRate < TVC_MIN_RATE || format->SampleRate > TVC_MAX_RATE ||
        (format->SampleFormat != HAWAVE_FORMAT_PCM16 && format->SampleFormat != HAWAVE_FORMAT_PCM8) || channels < 1 ||
        channels > 8 || format->ChannelMask > 0xFF ||
        (format->ChannelMask != 0 && !digital && ULONG(__builtin_popcount(format->ChannelMask)) != channels))
        return E_INVALIDARG;
    // The S/PDIF input's words come as received: 16-bit stereo at the card's rate.
    if (digital && (format->SampleRate != TVC_RATE || format->SampleFormat != HAWAVE_FORMAT_PCM16 || channels != 2))
        return E_INVALIDARG;
    // AC-3 bursts pass unchanged only at the card's rate, unconverted.
    if (m_ac3 && (format->SampleRate != TVC_RATE || format->SampleFormat != HAWAVE_FORMAT_PCM16 || channels != 2))
        return E_INVALIDARG;
    // Playback goes to the speakers its mask (or the default for its
    // channels) names; the output must have each of them, a front centre
    // being heard between the front pair where there is no centre speaker.
    if (!m_capture && m_mgr->Speakers() != 0) {
        ULONG placeable = m_mgr->Speakers();
        if ((placeable & kFrontPair) == kFrontPair) placeable |= kFrontCentre;
        const ULONG mask = format->ChannelMask != 0 ? format->ChannelMask : DefaultSpeakers(channels);
        if ((mask & ~placeable) != 0) return E_INVALIDARG;
    }
    if (m_running) return E_FAIL;  // not while the card plays it
    if (m_shadowVirt != nullptr) {
        const HRESULT hr = ReserveDelay(channels);
        if (hr < 0) return hr;
    }
    m_rate = format->SampleRate;
    m_format = format->SampleFormat;
    m_channels = channels;
    m_mask = format->ChannelMask;
    return S_OK;
}

HRESULT CWaveStream::SetSendRouting(ULONG channel, ULONG send, ULONG bus)
{
    if (bus == HASEND_UNROUTED) return S_OK;
    // The card mixes each voice once: send 0 of a mono voice, to one speaker.
    if (m_capture || channel != 0 || send != 0 || bus >= 8 || (m_channels & 0xFF) != 1) return E_INVALIDARG;
    HAWAVEFORMAT format = {m_rate, m_format, m_channels, 1UL << bus};
    return SetFormat(&format);
}

HRESULT CWaveStream::GetFormat(_HAWAVEFORMAT* format)
{
    if (format == nullptr) return E_INVALIDARG;
    *format = {m_rate, m_format, m_channels, m_mask};
    return S_OK;
}

HRESULT CWaveStream::SetSampleRate(ULONG rate)
{
    HAWAVEFORMAT format = {rate, m_format, m_channels, m_mask};
    if (!m_running || m_capture || m_ac3) return SetFormat(&format);
    // A playing voice's rate follows the engine's pitch: the card takes it
    // from its next period on (its converter starts again).
    if (rate < TVC_MIN_RATE || rate > TVC_MAX_RATE) return E_INVALIDARG;
    m_rate = rate;
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(true));
    return S_OK;
}

ULONG CWaveStream::ControlWord(bool run) const
{
    return (run ? TVC_SCTL_RUN : 0) | (m_capture ? TVC_SCTL_CAPTURE : 0) |
           (m_format == HAWAVE_FORMAT_PCM8 ? TVC_SCTL_8BIT : 0) | ((m_channels - 1) << TVC_SCTL_CHANNELS_SHIFT) |
           ((m_capture || m_mask != 0 ? m_mask : DefaultSpeakers(m_channels)) << TVC_SCTL_MASK_SHIFT) |
           (m_rate << TVC_SCTL_RATE_SHIFT);
}

// The bus address of a byte of a buffer: from the caller's mapping record,
// or from the OS services' page run.
ULONG CWaveStream::BusAddress(const HAWAVEOUTSTREAMBUFFER* b, ULONG offset) const
{
    if (b->Flags & HAWOB_FLAG_MAPPING) {
        const auto* record = static_cast<const HAMAPPINGRECORD*>(b->Pages);
        ULONGLONG page = record->PageTable[offset / kPageSize] & ~ULONGLONG(kPageSize - 1);
        return ULONG(page) + offset % kPageSize;
    }
    return m_mgr->Os()->GetPageBusAddr(b->Pages, offset, m_mgr->Device());
}

bool CWaveStream::Valid(const HAWAVEOUTSTREAMBUFFER* b) const
{
    if (b == nullptr || b->Pages == nullptr || b->Length == 0) return false;
    if (b->Flags & HAWOB_FLAG_MAPPING) {
        // A piece of a mapped client buffer, inside the record's memory.
        const auto* record = static_cast<const HAMAPPINGRECORD*>(b->Pages);
        return record->SystemAddress != nullptr && record->PageTable != nullptr && b->Offset < kPageSize &&
               b->Length <= record->Length && (ULONG_PTR(record->SystemAddress) & (kPageSize - 1)) == b->Offset;
    }
    if (b->Length % FrameBytes() != 0) return false;
    ULONG range = m_mgr->Os()->GetPageRangeSize(b->Pages);
    if (b->Offset >= range || b->Length > range - b->Offset) return false;
    // The run must be resident and reachable by the card.
    return m_mgr->Os()->GetPageVirtAddr(b->Pages) != nullptr &&
           m_mgr->Os()->GetPageBusAddr(b->Pages, b->Offset, m_mgr->Device()) != 0;
}

PVOID CWaveStream::AcquireBuffer()
{
    // A zeroed descriptor from the pool, for callers that bring no records
    // of their own; ReleaseBuffer gives it back.
    auto* b = static_cast<HAWAVEOUTSTREAMBUFFER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(HAWAVEOUTSTREAMBUFFER), TV_POOL_TAG('T', 'v', 'H', 'b')));
    if (b != nullptr) RtlZeroMemory(b, sizeof *b);
    return b;
}

HRESULT CWaveStream::ReleaseBuffer(PVOID buffer)
{
    auto* b = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    if (b == nullptr) return E_INVALIDARG;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    bool queued = false;
    for (HAWAVEOUTSTREAMBUFFER* q = m_first; q != nullptr && !queued; q = Link(q)) queued = q == b;
    // A played buffer still waiting on the done chain for a notifying one
    // is the owner's to take back: it leaves the chain, so it is neither
    // lost nor handed back after it is freed.
    HAWAVEOUTSTREAMBUFFER* prev = nullptr;
    for (HAWAVEOUTSTREAMBUFFER* q = m_doneFirst; q != nullptr && !queued; prev = q, q = q->Next) {
        if (q != b) continue;
        if (prev != nullptr)
            prev->Next = q->Next;
        else
            m_doneFirst = q->Next;
        if (m_doneLast == q) m_doneLast = prev;
        break;
    }
    // Released while its chain is being handed back: the routine may still
    // read it, so it is freed once the routine returned.
    bool handing = false;
    for (HAWAVEOUTSTREAMBUFFER* q = m_handing; q != nullptr && !queued && !handing; q = q->Next) handing = q == b;
    if (handing) {
        SetLink(b, m_releasedWhileHanding);
        m_releasedWhileHanding = b;
    }
    KeReleaseSpinLock(&m_lock, old);
    // Not while the card may still read it.
    if (queued) return E_INVALIDARG;
    if (!handing) ExFreePool(b);
    return S_OK;
}

HRESULT CWaveStream::AddBuffer(PVOID buffer)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    auto* b = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    if (!Valid(b)) return E_INVALIDARG;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    // A buffer already queued here may not be queued again.
    for (HAWAVEOUTSTREAMBUFFER* q = m_first; q != nullptr; q = Link(q))
        if (q == b) {
            KeReleaseSpinLock(&m_lock, old);
            return E_INVALIDARG;
        }
    if (b->Flags & HAWOB_FLAG_MAPPING)
        b->Data = static_cast<const HAMAPPINGRECORD*>(b->Pages)->SystemAddress;
    else
        b->Data = static_cast<BYTE*>(m_mgr->Os()->GetPageVirtAddr(b->Pages)) + b->Offset;
    b->Size = b->Length;
    b->Consumed = 0;
    b->Added = 1;
    b->Next = nullptr;
    SetLink(b, nullptr);
    if (m_last != nullptr)
        SetLink(m_last, b);
    else
        m_first = b;
    m_last = b;
    if (m_post == nullptr) {
        m_post = b;
        m_posted = 0;
    }
    PostLocked();
    KeReleaseSpinLock(&m_lock, old);
    return S_OK;
}

void CWaveStream::PostLocked()
{
    TVC_DESC* ring = Ring(m_mgr, ULONG(m_slot));
    bool posted = false;
    // While the effects engine runs a program, pieces are whole frames of
    // a page, copied and processed in the entry's own page.
    const bool processed = m_shadowVirt != nullptr && FxEngineRunning(m_mgr);
    while (m_post != nullptr && ((m_tail - m_head) & 0xFFFF) < TVC_RING_ENTRIES) {
        HAWAVEOUTSTREAMBUFFER* b = m_post;
        ULONG offset = b->Offset + m_posted;
        ULONG bus;
        ULONG length;
        if (processed) {
            const ULONG whole = kPageSize / FrameBytes() * FrameBytes();
            length = b->Length - m_posted < whole ? b->Length - m_posted : whole;
            const ULONG entry = m_tail % TVC_RING_ENTRIES;
            BYTE* copy = m_shadowVirt + entry * kPageSize;
            RtlCopyMemory(copy, static_cast<const BYTE*>(b->Data) + m_posted, length);
            FxEngineProcess(m_mgr, ULONG(m_slot), m_serial, copy, length, m_format == HAWAVE_FORMAT_PCM8, m_channels,
                            m_rate);
            bus = m_mgr->Os()->GetPageBusAddr(m_shadow, entry * kPageSize, m_mgr->Device());
        } else {
            bus = BusAddress(b, offset);
            ULONG inPage = kPageSize - (ULONG_PTR(b->Data) + m_posted) % kPageSize;
            length = b->Length - m_posted < inPage ? b->Length - m_posted : inPage;
        }
        Entry& e = m_ring[m_tail % TVC_RING_ENTRIES];
        e.Buffer = b;
        const bool first = m_posted == 0;
        e.Last = m_posted + length == b->Length;
        TVC_DESC& d = ring[m_tail % TVC_RING_ENTRIES];
        // A page that stopped resolving is posted as it is: the card
        // reports the fault and the stream stops.
        d.Address = bus;
        d.Length = length;
        d.Control = (e.Last ? TVC_DESC_IOC : 0) | PieceControl(b, first);
        d.Status = 0;
        m_tail = (m_tail + 1) & 0xFFFF;
        posted = true;
        m_posted += length;
        if (e.Last) {
            m_post = Link(b);
            m_posted = 0;
        }
    }
    if (posted) m_mgr->WriteReg(TVC_REG_SPTR(ULONG(m_slot)), m_tail);
}

ULONG CWaveStream::PieceControl(const HAWAVEOUTSTREAMBUFFER* b, bool first) const
{
    // Only the image's own looping buffers ask; the start of a running sum
    // goes with a piece's first descriptor.
    if (!Looping()) return 0;
    const ULONG control = b->Reserved8;
    return first ? control & (TVC_DESC_DELTA | TVC_DESC_SUM_SET | 0xFFFF0000UL) : control & TVC_DESC_DELTA;
}

HRESULT CWaveStream::Play()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    m_running = true;
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(true));
    return S_OK;
}

HRESULT CWaveStream::Pause()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    m_running = false;
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(false));
    return S_OK;
}

HRESULT CWaveStream::Stop()
{
    HRESULT hr = Pause();
    m_gate.Wait();
    return hr;
}

void CWaveStream::DropRingLocked()
{
    // The card lets go of the ring: the posted descriptors are dropped.
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(false));
    m_head = m_tail = m_mgr->ReadReg(TVC_REG_SPTR(ULONG(m_slot))) & 0xFFFF;
    m_mgr->WriteReg(TVC_REG_SPTR(ULONG(m_slot)), m_tail);
}

HAWAVEOUTSTREAMBUFFER* CWaveStream::TakeAllLocked()
{
    DropRingLocked();
    HAWAVEOUTSTREAMBUFFER* chain = m_doneFirst;
    HAWAVEOUTSTREAMBUFFER* end = m_doneLast;
    for (HAWAVEOUTSTREAMBUFFER* b = m_first; b != nullptr; b = Link(b)) {
        b->Next = nullptr;
        if (end != nullptr)
            end->Next = b;
        else
            chain = b;
        end = b;
    }
    m_first = m_last = m_post = m_doneFirst = m_doneLast = nullptr;
    m_posted = 0;
    return chain;
}

HAWAVEOUTSTREAMBUFFER* CWaveStream::TakeRunLocked(HAWAVEOUTSTREAMBUFFER* first, HAWAVEOUTSTREAMBUFFER* last)
{
    HAWAVEOUTSTREAMBUFFER* before = nullptr;
    HAWAVEOUTSTREAMBUFFER* b = m_first;
    while (b != nullptr && b != first) {
        before = b;
        b = Link(b);
    }
    while (b != nullptr && b != last) b = Link(b);
    if (first == nullptr || b == nullptr) return nullptr;  // not a run of the queue
    HAWAVEOUTSTREAMBUFFER* after = Link(last);
    // What stays queued is posted again from where the card got to in the
    // buffer at the head.
    DropRingLocked();
    for (HAWAVEOUTSTREAMBUFFER* q = first;;) {
        HAWAVEOUTSTREAMBUFFER* next = Link(q);
        q->Next = q == last ? nullptr : next;
        if (q == last) break;
        q = next;
    }
    if (before != nullptr)
        SetLink(before, after);
    else
        m_first = after;
    if (after == nullptr) m_last = before;
    m_post = m_first;
    m_posted = m_first == nullptr ? 0 : m_first->Consumed;
    PostLocked();
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(m_running));
    return first;
}

HRESULT CWaveStream::RevokeBuffers(PVOID first, PVOID last, ULONG* count)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    HAWAVEOUTSTREAMBUFFER* chain;
    if (first == nullptr && last == nullptr) {
        chain = TakeAllLocked();
        m_running = false;
    } else {
        chain = TakeRunLocked(static_cast<HAWAVEOUTSTREAMBUFFER*>(first), static_cast<HAWAVEOUTSTREAMBUFFER*>(last));
    }
    KeReleaseSpinLock(&m_lock, old);
    ULONG n = 0;
    for (HAWAVEOUTSTREAMBUFFER* b = chain; b != nullptr; b = b->Next) ++n;
    if (count != nullptr) *count = n;
    if (chain != nullptr) Notify(HAWOD_BUFFERSREVOKED, chain);
    return S_OK;
}

ULONG CWaveStream::GetSampleFrameCounter()
{
    return *reinterpret_cast<volatile ULONG*>(m_mgr->Page() + TVC_PAGE_POSITION(ULONG(m_slot))) - m_positionBase;
}

ULONG CWaveStream::GetBufferState(PVOID buffer)
{
    auto* b = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    return b == nullptr ? 0 : b->Added;
}

PVOID CWaveStream::GetCurrentBuffer(ULONG* credited)
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    HAWAVEOUTSTREAMBUFFER* b = m_first;
    KeReleaseSpinLock(&m_lock, old);
    if (credited != nullptr) *credited = b == nullptr ? 0 : b->Consumed;
    return b;
}

PVOID CWaveStream::DequeueCompletedBuffers()
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    HAWAVEOUTSTREAMBUFFER* chain = m_doneFirst;
    m_doneFirst = m_doneLast = nullptr;
    KeReleaseSpinLock(&m_lock, old);
    return chain;
}

void CWaveStream::Notify(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    if (m_callback == nullptr) return;
    // Counted, so that a callback that stops or releases this stream does
    // not wait for itself.
    CCallbackGate::Frame frame;
    m_gate.Enter(&frame);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (m_capture)
        reinterpret_cast<HAWAVEINSTREAMCALLBACK>(m_callback)(this, message, chain);
    else
        reinterpret_cast<HAWAVEOUTSTREAMCALLBACK>(m_callback)(this, message, chain);
    KeLowerIrql(old);
    m_gate.Leave(&frame);
}

void CWaveStream::Service(bool fault)
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    TVC_DESC* ring = Ring(m_mgr, ULONG(m_slot));
    HAWAVEOUTSTREAMBUFFER* notify = nullptr;
    HAWAVEOUTSTREAMBUFFER* notifyLast = nullptr;
    bool faulted = false;
    while (m_head != m_tail) {
        TVC_DESC& d = ring[m_head % TVC_RING_ENTRIES];
        ULONG status = d.Status;
        if (status & TVC_DESC_FAULT) faulted = true;
        if (!(status & TVC_DESC_DONE)) break;
        Entry& e = m_ring[m_head % TVC_RING_ENTRIES];
        m_head = (m_head + 1) & 0xFFFF;
        HAWAVEOUTSTREAMBUFFER* b = e.Buffer;
        b->Consumed += d.Length;
        if (!e.Last) continue;
        // The buffer is done: it leaves the queue for the done chain.
        m_first = Link(b);
        if (m_first == nullptr) m_last = nullptr;
        b->Next = nullptr;
        b->Credited = b->Length;
        if (m_doneLast != nullptr)
            m_doneLast->Next = b;
        else
            m_doneFirst = b;
        m_doneLast = b;
        if (b->Flags & HAWOB_FLAG_NOTIFY) {
            // Everything done so far goes back, after what this pass
            // already hands back.
            if (notify == nullptr)
                notify = m_doneFirst;
            else
                notifyLast->Next = m_doneFirst;
            notifyLast = m_doneLast;
            m_doneFirst = m_doneLast = nullptr;
        }
    }
    HAWAVEOUTSTREAMBUFFER* revoked = nullptr;
    if (fault || faulted) {
        m_running = false;
        revoked = TakeAllLocked();
    } else {
        PostLocked();
    }
    // The manager serves a stream from one deferred call at a time.
    m_handing = notify;
    // The notices are counted before the lock goes: a stop that revokes the
    // buffers after this waits for them.
    const bool notices = notify != nullptr || fault || faulted;
    CCallbackGate::Frame frame;
    if (notices) m_gate.Enter(&frame);
    KeReleaseSpinLock(&m_lock, old);
    if (notify != nullptr) {
        Notify(HAWOD_BUFFERSDONE, notify);
        KeAcquireSpinLock(&m_lock, &old);
        HAWAVEOUTSTREAMBUFFER* released = m_releasedWhileHanding;
        m_handing = m_releasedWhileHanding = nullptr;
        KeReleaseSpinLock(&m_lock, old);
        while (released != nullptr) {
            HAWAVEOUTSTREAMBUFFER* next = Link(released);
            ExFreePool(released);
            released = next;
        }
    }
    if (fault || faulted) {
        Notify(HAWODMESSAGETYPE(HAWOD_DMAERROR), nullptr);
        if (revoked != nullptr) Notify(HAWOD_BUFFERSREVOKED, revoked);
    }
    if (notices) m_gate.Leave(&frame);
}

void CWaveStream::Resume() {}

HRESULT CWaveStream::SetSoundParams2(ULONG channel, PVOID record)
{
    if (record == nullptr || channel >= TVC_GAINS_CHANNELS) return E_INVALIDARG;
    // The channel's gain on each speaker: the voice's level times each
    // send's, heard where its route is, the routes' powers added.
    const BYTE* bytes = static_cast<const BYTE*>(record);
    auto level = [bytes](ULONG at) {
        ULONG word;
        std::memcpy(&word, bytes + at, sizeof word);
        return word / 4294967295.0;
    };
    double to[TVC_GAINS_SPEAKERS] = {};
    const ULONG speakers = m_mgr->Speakers();
    for (ULONG h = 0; h < kSendsPerVoice; ++h) {
        ULONG route;
        std::memcpy(&route, bytes + kRecordSendRoute + 4 * h, sizeof route);
        AddRoute(speakers, Where(m_multichannel, route), level(kRecordDirect) * level(kRecordSendLevel + 4 * h), to);
    }
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    RtlCopyMemory(m_channelRecord, record, sizeof m_channelRecord);
    m_hasChannelRecord = true;
    if (!m_capture && m_slot >= 0) {
        // The card reads these words every period, on its own thread.
        auto* gains = reinterpret_cast<ULONG*>(m_mgr->Page() + TVC_PAGE_GAINS(ULONG(m_slot)));
        for (ULONG k = 0; k < TVC_GAINS_SPEAKERS; ++k) {
            const ULONG g = ULONG(std::min(std::sqrt(to[k]) * TVC_GAIN_UNITY + 0.5, 4294967295.0));
            __atomic_store_n(&gains[1 + channel * TVC_GAINS_SPEAKERS + k], g, __ATOMIC_RELAXED);
        }
        __atomic_store_n(&gains[0], ULONG(1), __ATOMIC_RELEASE);
    }
    KeReleaseSpinLock(&m_lock, old);
    return S_OK;
}

HRESULT CWaveStream::GetChannelRecord(void* record)
{
    if (record == nullptr) return E_INVALIDARG;
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    const bool have = m_hasChannelRecord;
    if (have) RtlCopyMemory(record, m_channelRecord, sizeof m_channelRecord);
    KeReleaseSpinLock(&m_lock, old);
    return have ? S_OK : S_FALSE;
}

void CWaveStream::MarkRunning(bool running)
{
    if (running && m_startHook != nullptr) m_startHook(m_startOwner);
    m_running = running;
    m_mgr->WriteReg(TVC_REG_SCTL(ULONG(m_slot)), ControlWord(false));
}
