// CWaveBuffer: a looping (cyclic) buffer, played by the wave-out device or
// filled by the wave-in device.
//
// The caller's buffer is one contiguous block of memory mapped for the bus
// (its mapping record gives the bus address of its first page). The buffer
// plays on a stream slot in pieces that each lie inside one page, made as
// the card takes them: from the play position to the loop end, then from
// the region start to the loop end again while the buffer loops, or from
// the play position to the play end once. Each piece asks to come back when
// done, and the buffer keeps up to its own length queued ahead (at least
// two pieces), so the card always has the rest of the buffer ahead of it.
// The position is found from the frames the card played through the pieces
// queued; a change of position, region or loop state while pieces are
// queued queues them again from where the card got to. A capture buffer
// always loops over the whole buffer.
//
// A buffer made with HABUFFER_FLAG_DYNAMIC has no memory of its own until
// IhaBufferDynamicMapping hands it a page run (the room-effects engine's
// delay voices play a copy the engine keeps); it can be moved to another
// run at any time, and plays what of its length the run holds. Made 16-bit
// mono, it is such a delay copy: first differences of the sound, entry i
// the step from frame i to frame i + 1, which the card sounds as their
// running sum (TVC_DESC_DELTA). Each run of pieces from a new place starts
// the sum at the differences summed from the buffer's start to there, so a
// voice started or moved anywhere sounds the frame it is at, less the
// sound's first frame.
#include "hwsim.h"
#include "tvnew.h"

namespace {

const ULONG kPage = 4096;
const ULONG kSlots = 32;            // pieces queued at most
const ULONG kToEnd = 0xFFFFFFFFUL;  // a loop or play end never set: the buffer's end

typedef void(STDMETHODCALLTYPE* BUFFERCALLBACK)(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);

// Configuration flag of a buffer whose memory comes from SetMapping.
const ULONG HABUFFER_FLAG_DYNAMIC = 0x400;

class CWaveBuffer : public IhaWaveOutBuffer,
                    public IhaWaveInBuffer,
                    public IhaBufferDynamicMapping,
                    public CRefCounted {
public:
    CWaveBuffer(CHwMgr* mgr, bool capture) : m_mgr(mgr), m_capture(capture), m_loop(capture)
    {
        static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    }
    // The stream's release waits for a done notice that another thread is
    // handing to this buffer (OnPlayed, and through it the owner's routine).
    ~CWaveBuffer() override
    {
        if (m_stream != nullptr) {
            StopLooping();
            static_cast<IhaWaveOutStream*>(m_stream)->Release();
        }
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }

    HRESULT Init(const _HAWAVEBUFFERCONFIG* config, PVOID callback, bool ac3);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        void* face = nullptr;
        if (m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveInBuffer))
            face = static_cast<IhaWaveInBuffer*>(this);
        else if (!m_capture && (iid == IID_ITvUnknown || iid == IID_IhaWaveOutBuffer))
            face = static_cast<IhaWaveOutBuffer*>(this);
        else if (iid == IID_IhaBufferDynamicMapping && m_dynamic)
            face = static_cast<IhaBufferDynamicMapping*>(this);
        else if (iid == TvHwSimStreamIid())
            return m_stream->QueryInterface(iid, out);  // a sync handler runs the buffer's stream
        return Answer(face, out);
    }
    HRESULT STDMETHODCALLTYPE SetMapping(ULONG kind, PVOID* pages) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Play() override;
    HRESULT STDMETHODCALLTYPE Pause() override { return Out()->Pause(); }
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) override { return Out()->SetFormat(format); }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override { return Out()->GetFormat(format); }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override { return Out()->SetSampleRate(rate); }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return Out()->GetSampleRate(); }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return Out()->GetBufferIndex(); }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) override { return Out()->SetPriority(priority); }
    ULONG STDMETHODCALLTYPE GetPriority() override { return Out()->GetPriority(); }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        m_userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG channel, ULONG send, ULONG bus) override
    {
        return Out()->SetSendRouting(channel, send, bus);
    }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG send, ULONG left, ULONG right) override
    {
        return Out()->SetSendLevel(send, left, right);
    }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG send, ULONG bus) override
    {
        return Out()->SetSendRouting2(send, bus);
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG left, ULONG right) override
    {
        return Out()->SetChannelVolume(left, right);
    }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return Out()->GetChannelVolume(); }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID params) override { return Out()->SetSoundParams(params); }

    ULONG STDMETHODCALLTYPE GetChannelAtten() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG offset) override;
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return GetPosition(); }
    HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG frames) override
    {
        m_counterOffset = frames - m_stream->GetSampleFrameCounter();
        m_rewindCounter = false;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override
    {
        return m_stream->GetSampleFrameCounter() + m_counterOffset;
    }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) override
    {
        m_tickFrames = frames;
        m_nextTick = m_stream->GetSampleFrameCounter() + frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG offset) override { return SetBound(&m_regionStart, offset); }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return m_size; }
    HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG offset) override { return SetBound(&m_loopEnd, offset); }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG offset) override { return SetBound(&m_playEnd, offset); }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) override
    {
        const bool loop = m_capture || state != 0;
        if (loop != m_loop) Requeue([&] { m_loop = loop; });
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return m_loop ? 1 : 0; }
    // The card reads the buffer as it plays: a write needs no copy, only a
    // check that it lies in the buffer.
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG length) override
    {
        return offset <= m_size && length <= m_size - offset ? S_OK : E_INVALIDARG;
    }
    // The voice is the stream the buffer runs on: it keeps the record.
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG channel, PVOID record) override
    {
        return Out()->SetSoundParams2(channel, record);
    }

    // IhaWaveInBuffer (SetFormat, Pause, Stop, SetNotificationFrequency and
    // GetUserData are shared with the wave-out face).
    HRESULT STDMETHODCALLTYPE Start() override { return Play(); }
    ULONG STDMETHODCALLTYPE GetPosition() override
    {
        // Asked from inside the notification routine: where the interval
        // being told of ended.
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_tickThread), nullptr, nullptr) ==
            KeGetCurrentThread())
            return m_tickPosition;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        const ULONG position = PositionLocked();
        KeReleaseSpinLock(&m_lock, old);
        return position;
    }
    HRESULT STDMETHODCALLTYPE SetPosition(ULONG offset) override { return SetPlaybackPosition(offset); }
    HRESULT STDMETHODCALLTYPE SelectChannels(ULONG, ULONG mask) override
    {
        HAWAVEFORMAT f = {};
        m_stream->GetFormat(&f);
        f.ChannelMask = mask;
        return m_stream->SetFormat(&f);
    }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }

private:
    // A piece on the stream: where it lies in the buffer, and the bytes
    // queued before it since the pieces were last put on the stream.
    struct Piece {
        ULONG Offset;
        ULONG Length;
        ULONGLONG At;
    };

    IhaWaveOutStream* Out() const { return m_stream; }
    ULONG FrameBytes() const
    {
        HAWAVEFORMAT f = {};
        m_stream->GetFormat(&f);
        return (f.Channels & 0xFF) * (f.SampleFormat == HAWAVE_FORMAT_PCM8 ? 1 : 2);
    }
    // The bytes the buffer can play: those of its memory, or of the pages
    // it was last mapped to.
    ULONG Playable() const { return m_mapped; }
    // A bound in whole frames, not past the playable bytes.
    ULONG Clamp(ULONG offset, ULONG frame) const
    {
        const ULONG limit = offset < Playable() ? offset : Playable();
        return limit - limit % frame;
    }
    HRESULT SetBound(ULONG* bound, ULONG offset)
    {
        if (offset > m_size) return E_INVALIDARG;
        if (*bound != offset) Requeue([&] { *bound = offset; });
        return S_OK;
    }
    // Applies a change to what is played next; pieces already queued are
    // taken back and queued again from where the card got to.
    template <class Change>
    void Requeue(Change change);
    // Takes every piece back from the stream; the position stays where the
    // card got to. Under m_lock, so that no played piece is queued after it.
    void StopLooping();
    ULONG PositionLocked() const;
    // Queues pieces from m_cursor while there is room; under m_lock.
    HRESULT FillLocked();
    // A delay copy's differences summed from the buffer's start to offset:
    // the sum the card starts from there.
    SHORT SumBefore(ULONG offset) const;
    static void STDMETHODCALLTYPE StreamRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                HAWAVEOUTSTREAMBUFFER* chain);
    static void STDMETHODCALLTYPE CaptureRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                 HAWAVEOUTSTREAMBUFFER* chain);
    void OnPlayed(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain);
    // Checks a page run for the buffer: its system address and the bytes
    // of the buffer it holds, every page of them on the bus; 0 when unfit.
    ULONG FitRun(void* run, BYTE** system) const;
    // Puts pieces on the stream from the play position, unless they are
    // there.
    HRESULT Queue();
    static void QueueHook(void* owner);
    // The bus address of the page holding a byte of the buffer.
    ULONGLONG PageBus(ULONG offset) const;

    CHwMgr* m_mgr;
    bool m_capture;
    CWaveStream* m_stream = nullptr;
    PVOID m_callback = nullptr;
    ULONG_PTR m_userData = 0;
    ULONG m_size = 0;    // bytes of the buffer
    ULONG m_mapped = 0;  // of them, those its memory holds
    BYTE* m_system = nullptr;
    ULONGLONG m_firstPage = 0;  // bus address of a contiguous buffer's first page
    PVOID m_run = nullptr;      // the page run of a dynamic buffer
    bool m_loop;
    bool m_dynamic = false;
    bool m_delta = false;       // a delay copy: the card sounds the running sum
    bool m_sumPending = false;  // the next piece starts the sum afresh
    KSPIN_LOCK m_lock = 0;
    ULONG m_tickFrames = 0;
    ULONG m_nextTick = 0;  // stream frames
    // While the notification routine runs: its thread and the position it
    // is told.
    PKTHREAD m_tickThread = nullptr;
    ULONG m_tickPosition = 0;
    ULONG m_counterOffset = 0;
    // Where the next pieces start from and the bounds they keep to.
    ULONG m_position = 0;
    ULONG m_regionStart = 0;
    ULONG m_loopEnd = kToEnd;
    ULONG m_playEnd = kToEnd;
    // A stopped buffer starts again from its beginning with its counter at
    // 0, unless told otherwise before it plays.
    bool m_rewindPosition = false;
    bool m_rewindCounter = false;
    // The pieces on the stream.
    bool m_queued = false;
    bool m_ended = false;  // a single pass has all its pieces queued
    ULONG m_cursor = 0;    // the next piece's first byte
    ULONG m_generation = 0;
    ULONG m_startFrames = 0;
    ULONGLONG m_queuedBytes = 0;
    ULONG m_ahead = 0;  // bytes of the pieces queued
    ULONG m_lastEnd = 0;
    Piece m_pieces[kSlots] = {};
    ULONG m_fifo[kSlots] = {};  // slots in play order
    ULONG m_fifoHead = 0, m_fifoCount = 0;
    ULONG m_free[kSlots] = {};
    ULONG m_freeCount = 0;
    HAWAVEOUTSTREAMBUFFER m_desc[kSlots] = {};
    HAMAPPINGRECORD m_record[kSlots] = {};
    ULONGLONG m_bus[kSlots] = {};
};

ULONGLONG CWaveBuffer::PageBus(ULONG offset) const
{
    const ULONG start = ULONG(ULONG_PTR(m_system)) % kPage;
    if (m_run == nullptr) return m_firstPage + ULONGLONG((start + offset) / kPage) * kPage;
    // A run's pages were mapped once when it was handed over: the answer
    // comes from the cache, also at DISPATCH_LEVEL.
    return ULONGLONG(m_mgr->Os()->GetPageBusAddr(m_run, offset, m_mgr->Device()) & ~(kPage - 1));
}

HRESULT CWaveBuffer::Init(const _HAWAVEBUFFERCONFIG* config, PVOID callback, bool ac3)
{
    const ULONG size = config->Mapping.Size;
    if ((config->Ac3 != 0) != ac3 || size < 2) return E_INVALIDARG;
    m_size = size;
    const bool run = (config->Flags & HABUFFER_FLAG_PAGERUN) != 0;
    const auto* mapping = run ? nullptr : static_cast<const HAMAPPINGRECORD*>(config->Mapping.Pages);
    m_dynamic = !m_capture && !run && (config->Flags & HABUFFER_FLAG_DYNAMIC) != 0 && mapping == nullptr;
    if (run) {
        // A page run that must hold the whole buffer.
        if (config->Mapping.Pages == nullptr || FitRun(config->Mapping.Pages, &m_system) != size) return E_INVALIDARG;
        m_run = config->Mapping.Pages;
        m_mapped = size;
    } else if (!m_dynamic && (mapping == nullptr || mapping->SystemAddress == nullptr ||
                              mapping->PageTable == nullptr || size > mapping->Length)) {
        return E_INVALIDARG;
    }
    if (!m_dynamic && !run) {
        m_system = static_cast<BYTE*>(mapping->SystemAddress);
        m_firstPage = mapping->PageTable[0] & ~ULONGLONG(kPage - 1);
        m_mapped = size;
    }
    m_callback = callback;
    m_userData = ULONG_PTR(config->UserData);

    HAWAVESTREAMCONFIG stream = {
        config->Owner,       -1,   config->SampleRate, config->SampleFormat, config->Channels, config->Flags,
        config->ChannelMask, this, ac3 ? 1UL : 0UL};
    auto* s = new CWaveStream(m_mgr, m_capture);
    if (s == nullptr) return E_OUTOFMEMORY;
    HRESULT hr =
        s->Init(&stream, m_capture ? reinterpret_cast<PVOID>(CaptureRoutine) : reinterpret_cast<PVOID>(StreamRoutine));
    if (hr < 0) {
        // A stream without a slot has nothing the buffer must stop.
        static_cast<IhaWaveOutStream*>(s)->Release();
        return hr;
    }
    m_stream = s;
    m_delta = m_dynamic && config->SampleFormat == HAWAVE_FORMAT_PCM16 && (config->Channels & 0xFF) == 1;
    m_counterOffset = 0 - m_stream->GetSampleFrameCounter();
    m_stream->SetStartHook(QueueHook, this);
    return S_OK;
}

HRESULT CWaveBuffer::SetMapping(ULONG kind, PVOID* pages)
{
    if (kind != HABUFFER_MAPPING_PAGERUN || pages == nullptr || *pages == nullptr) return E_INVALIDARG;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return TV_E_WRONG_IRQL;
    void* run = *pages;
    BYTE* system = nullptr;
    const ULONG mapped = FitRun(run, &system);
    if (mapped == 0) return E_INVALIDARG;
    // A buffer playing goes on from its position in the new pages.
    Requeue([&] {
        m_system = system;
        m_run = run;
        m_mapped = mapped;
    });
    return S_OK;
}

ULONG CWaveBuffer::FitRun(void* run, BYTE** system) const
{
    IasOSSrv* os = m_mgr->Os();
    *system = static_cast<BYTE*>(os->GetPageVirtAddr(run));
    if (*system == nullptr) return 0;
    // The buffer plays what of its length the run holds, every page of it
    // on the bus.
    const ULONG start = ULONG(ULONG_PTR(*system)) % kPage;
    const ULONG range = os->GetPageRangeSize(run);
    const ULONG holds = range > start ? range - start : 0;
    const ULONG mapped = holds < m_size ? holds : m_size;
    for (ULONG offset = 0; offset < mapped; offset = (start + offset) / kPage * kPage + kPage - start)
        if (os->GetPageBusAddr(run, offset, m_mgr->Device()) == 0) return 0;
    return mapped;
}

HRESULT CWaveBuffer::Play()
{
    if (m_mapped == 0) return E_FAIL;  // a dynamic buffer not mapped yet
    HRESULT hr = Queue();
    if (hr < 0) return hr;
    return m_queued ? m_stream->Play() : S_OK;  // nothing left to play
}

HRESULT CWaveBuffer::Stop()
{
    StopLooping();
    // Nothing is queued any more; a notice another thread was already
    // handing back ends before the owner hears the buffer stopped.
    m_stream->WaitForCallbacks();
    m_rewindPosition = m_rewindCounter = true;
    return S_OK;
}

HRESULT CWaveBuffer::SetPlaybackPosition(ULONG offset)
{
    if (offset > m_size) return E_INVALIDARG;
    Requeue([&] {
        m_position = offset;
        m_rewindPosition = false;
    });
    return S_OK;
}

template <class Change>
void CWaveBuffer::Requeue(Change change)
{
    if (!m_queued || m_stream == nullptr) {
        change();
        return;
    }
    const bool running = m_stream->Running();
    StopLooping();
    change();
    if (Queue() >= 0 && running && m_queued) m_stream->Play();
}

void CWaveBuffer::StopLooping()
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    if (m_queued) m_position = PositionLocked();
    m_queued = false;
    ++m_generation;  // pieces handed back later are not ours any more
    ULONG revoked = 0;
    m_stream->RevokeBuffers(nullptr, nullptr, &revoked);
    m_fifoHead = m_fifoCount = 0;
    KeReleaseSpinLock(&m_lock, old);
}

SHORT CWaveBuffer::SumBefore(ULONG offset) const
{
    // As the card sums: saturating at 16 bits.
    LONG sum = 0;
    const ULONG end = offset < Playable() ? offset : Playable();
    for (ULONG at = 0; at + 1 < end; at += 2) {
        SHORT difference;
        RtlCopyMemory(&difference, m_system + at, 2);
        sum += difference;
        sum = sum < -32768 ? -32768 : sum > 32767 ? 32767 : sum;
    }
    return SHORT(sum);
}

ULONG CWaveBuffer::PositionLocked() const
{
    if (!m_queued) return m_position;
    // The bytes the card took since the pieces were queued, found in them.
    const ULONGLONG played = ULONGLONG(ULONG(m_stream->GetSampleFrameCounter() - m_startFrames)) * FrameBytes();
    for (ULONG i = 0; i < m_fifoCount; ++i) {
        const Piece& p = m_pieces[m_fifo[(m_fifoHead + i) % kSlots]];
        if (played < p.At + p.Length) return p.Offset + (played > p.At ? ULONG(played - p.At) : 0);
    }
    if (m_fifoCount == 0) return m_lastEnd;
    const Piece& last = m_pieces[m_fifo[(m_fifoHead + m_fifoCount - 1) % kSlots]];
    return last.Offset + last.Length;
}

HRESULT CWaveBuffer::FillLocked()
{
    const ULONG frame = FrameBytes();
    const ULONG start = Clamp(m_regionStart, frame);
    const ULONG loopEnd = Clamp(m_loopEnd, frame);
    const ULONG playEnd = Clamp(m_playEnd, frame);
    const ULONG pageStart = ULONG(ULONG_PTR(m_system)) % kPage;
    while (!m_ended && m_freeCount > 0 && (m_fifoCount < 2 || m_ahead < Playable())) {
        ULONG end = m_loop ? loopEnd : playEnd;
        if (m_cursor >= end) {
            // Round again from the region start, or the pass is over.
            if (!m_loop || start >= loopEnd) {
                m_ended = true;
                break;
            }
            m_cursor = start;
            m_sumPending = true;
        }
        const ULONG pageEnd = (pageStart + m_cursor) / kPage * kPage + kPage - pageStart;
        ULONG length = (end < pageEnd ? end : pageEnd) - m_cursor;
        // The routine is told as pieces complete: with a notification
        // interval shorter than a piece, pieces last one interval.
        const ULONGLONG tick = ULONGLONG(m_tickFrames) * frame;
        if (tick != 0 && tick < length) length = ULONG(tick);
        const ULONG slot = m_free[--m_freeCount];
        m_bus[slot] = PageBus(m_cursor);
        m_record[slot] = {m_system + m_cursor, 1, 1, length, 0, &m_bus[slot]};
        HAWAVEOUTSTREAMBUFFER& b = m_desc[slot];
        b = {};
        b.Length = length;
        b.Offset = (pageStart + m_cursor) % kPage;
        b.Pages = &m_record[slot];
        b.Flags = HAWOB_FLAG_MAPPING | HAWOB_FLAG_NOTIFY;
        b.Owner = this;
        b.Context = reinterpret_cast<PVOID>(ULONG_PTR(m_generation));
        b.Reserved8 = 0;
        if (m_delta) {
            b.Reserved8 = TVC_DESC_DELTA;
            if (m_sumPending)
                b.Reserved8 |= TVC_DESC_SUM_SET | ULONG(USHORT(SumBefore(m_cursor))) << TVC_DESC_SUM_SHIFT;
        }
        HRESULT hr = m_stream->AddBuffer(&b);
        if (hr < 0) {
            m_free[m_freeCount++] = slot;
            return hr;
        }
        m_sumPending = false;
        m_pieces[slot] = {m_cursor, length, m_queuedBytes};
        m_fifo[(m_fifoHead + m_fifoCount++) % kSlots] = slot;
        m_queuedBytes += length;
        m_ahead += length;
        m_cursor += length;
    }
    return S_OK;
}

HRESULT CWaveBuffer::Queue()
{
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    HRESULT hr = S_OK;
    if (!m_queued && m_mapped != 0) {
        const ULONG now = m_stream->GetSampleFrameCounter();
        if (m_rewindPosition) m_position = 0;
        if (m_rewindCounter) {
            m_counterOffset = 0 - now;
            m_nextTick = now + m_tickFrames;
        }
        m_rewindPosition = m_rewindCounter = false;
        const ULONG frame = FrameBytes();
        m_cursor = m_position < Playable() ? m_position - m_position % frame : Playable();
        m_startFrames = now;
        m_queuedBytes = 0;
        m_ahead = 0;
        m_lastEnd = m_cursor;
        m_ended = false;
        m_fifoHead = m_fifoCount = 0;
        m_freeCount = 0;
        for (ULONG i = 0; i < kSlots; ++i) m_free[m_freeCount++] = kSlots - 1 - i;
        m_queued = true;
        m_sumPending = true;
        hr = FillLocked();
        if (hr < 0 || m_fifoCount == 0) {
            // Nothing to play from here (a single pass already past its end).
            m_position = m_cursor;
            m_queued = false;
            ULONG revoked = 0;
            if (hr < 0) m_stream->RevokeBuffers(nullptr, nullptr, &revoked);
        }
    }
    KeReleaseSpinLock(&m_lock, old);
    return hr;
}

void CWaveBuffer::QueueHook(void* owner) { static_cast<CWaveBuffer*>(owner)->Queue(); }

// The stream is the buffer's own: its owner is the buffer.
void STDMETHODCALLTYPE CWaveBuffer::StreamRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                  HAWAVEOUTSTREAMBUFFER* chain)
{
    auto* self = static_cast<CWaveBuffer*>(static_cast<CWaveStream*>(stream)->StartOwner());
    if (self != nullptr) self->OnPlayed(message, chain);
}

void STDMETHODCALLTYPE CWaveBuffer::CaptureRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                   HAWAVEOUTSTREAMBUFFER* chain)
{
    auto* self = static_cast<CWaveBuffer*>(static_cast<CWaveStream*>(stream)->StartOwner());
    if (self != nullptr) self->OnPlayed(message, chain);
}

void CWaveBuffer::OnPlayed(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    if (message != HAWOD_BUFFERSDONE) return;
    // Played pieces make room for the next ones; a single pass whose last
    // piece played stops the voice at its end.
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    const bool ticking = m_tickFrames != 0 && m_callback != nullptr;
    const ULONG frame = FrameBytes();
    ULONG tickAt[kSlots];  // the positions at the ends of the intervals that passed
    ULONG ticks = 0;
    for (; chain != nullptr; chain = chain->Next) {
        if (chain < m_desc || chain >= m_desc + kSlots || m_fifoCount == 0 ||
            chain->Context != reinterpret_cast<PVOID>(ULONG_PTR(m_generation)))
            continue;
        const ULONG slot = ULONG(chain - m_desc);
        if (m_fifo[m_fifoHead] != slot) continue;
        m_fifoHead = (m_fifoHead + 1) % kSlots;
        --m_fifoCount;
        m_free[m_freeCount++] = slot;
        const Piece& piece = m_pieces[slot];
        m_ahead -= piece.Length;
        m_lastEnd = piece.Offset + piece.Length;
        if (!ticking) continue;
        // The stream's frame count when this piece ended, and where the
        // buffer went on from there.
        const ULONG ended = m_startFrames + ULONG((piece.At + piece.Length) / frame);
        ULONG next = m_lastEnd;
        if (m_loop && next >= Clamp(m_loopEnd, frame)) next = Clamp(m_regionStart, frame);
        for (; LONG(ended - m_nextTick) >= 0 && ticks < kSlots; m_nextTick += m_tickFrames) tickAt[ticks++] = next;
    }
    if (m_queued) {
        FillLocked();
        if (m_ended && m_fifoCount == 0) {
            m_position = m_lastEnd;
            m_queued = false;
            m_stream->Pause();
        }
    }
    KeReleaseSpinLock(&m_lock, old);
    // The routine is called once for every interval that passed, each time
    // with the position as it stood when that interval ended: the card may
    // have taken more of the buffer since.
    for (ULONG i = 0; i < ticks; ++i) {
        m_tickPosition = tickAt[i];
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_tickThread), KeGetCurrentThread());
        if (m_capture)
            reinterpret_cast<HAWAVEINBUFFERCALLBACK>(m_callback)(static_cast<IhaWaveInBuffer*>(this));
        else
            reinterpret_cast<BUFFERCALLBACK>(m_callback)(static_cast<IhaWaveOutBuffer*>(this), HAWOD_TIMERTICK);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_tickThread), nullptr);
    }
}

}  // namespace

namespace {

CWaveBuffer* NewWaveBuffer(CHwMgr* mgr, bool capture, bool ac3, _HAWAVEBUFFERCONFIG* config, PVOID callback,
                           HRESULT* hr)
{
    *hr = E_INVALIDARG;
    if (config == nullptr) return nullptr;
    *hr = TV_E_WRONG_IRQL;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return nullptr;
    *hr = E_OUTOFMEMORY;
    auto* b = new CWaveBuffer(mgr, capture);
    if (b == nullptr) return nullptr;
    *hr = b->Init(config, callback, ac3);
    if (*hr >= 0) return b;
    static_cast<IhaWaveOutBuffer*>(b)->Release();
    return nullptr;
}

}  // namespace

HRESULT NewWaveOutBuffer(CHwMgr* mgr, ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback,
                         IhaWaveOutBuffer** buffer, bool ac3)
{
    if (buffer == nullptr) return E_INVALIDARG;
    *buffer = nullptr;
    if (count != 1 || configs == nullptr) return E_INVALIDARG;
    HRESULT hr;
    *buffer = NewWaveBuffer(mgr, false, ac3, configs[0], callback, &hr);
    return hr;
}

HRESULT NewWaveInBuffer(CHwMgr* mgr, _HAWAVEBUFFERCONFIG* config, PVOID callback, ITvUnknown** buffer)
{
    if (buffer == nullptr) return E_INVALIDARG;
    HRESULT hr;
    *buffer = static_cast<IhaWaveInBuffer*>(NewWaveBuffer(mgr, true, false, config, callback, &hr));
    return hr;
}
