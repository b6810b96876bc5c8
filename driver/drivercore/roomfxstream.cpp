// CasRFStreamSoundSource and its stream taps.
#include "roomfxstream.h"

#include <string.h>

#include <new>

#include "roomfx.h"
#include "roomfxtaplist.h"

namespace {

const ULONG kMaxRate = 192000;

// The done notices this thread is running, innermost first: a stop from
// inside the owner's callback does not wait for its own notice, and a source
// destroyed there clears its frames so that the notice no longer touches it.
struct NoticeFrame {
    // Set to null by the source's destructor; _ReturnCompletedTapBuffers tests it after the
    // callback, before it touches any member.
    const CasRFStreamSoundSource* source;
    NoticeFrame* outer;
};
// Kept per thread, because a thread can wait for other threads' notices but not for those beneath
// it on its own stack.
thread_local NoticeFrame* t_notices = nullptr;

}  // namespace

// A tap's mirror of one of the source's descriptors, in the stream's own
// descriptor.
struct TapMirror {
    // The source's descriptor, used as the key in Find.
    RFSTREAMBUFFER* tag;
    // Borrowed from the stream and given back with its ReleaseBuffer.
    HAWAVEOUTSTREAMBUFFER* hw;
    // Kept apart from the source descriptor's State, since the same descriptor can be finished on
    // one tap and still queued on another.
    ULONG state;
    TapMirror* next;
};

// Plays the source's queue through a hardware stream of its own while its voice is on. The source
// stays the owner of the queue and counts a descriptor as done once its live taps agree. The
// stream exists just for the time the voice is on; Commit creates and releases it.
class FastStreamTap : public StreamTap {
public:
    FastStreamTap(CasRFStreamSoundSource* source, ULONG channels, ULONG select, ULONG priority, RFCALLBACK callback,
                  void* context);
    // A destroyed tap has let go of everything of its source already.
    ~FastStreamTap() override
    {
        if (m_lock != nullptr) _ReleaseStream();
    }

    void Destroy() override;
    BOOL Commit() override;
    // The source counts its delay taps; _TapDestroyed asks here whether to lower that count.
    virtual ULONG IsDelayTap() const { return 0; }

    HRESULT Play();
    HRESULT Pause();
    HRESULT Stop();
    void AcquireBuffer(RFSTREAMBUFFER* tag);
    void ReleaseBuffer(RFSTREAMBUFFER* tag);
    void AddBuffer(RFSTREAMBUFFER* tag);
    void RevokeBuffer(RFSTREAMBUFFER* tag);
    BOOL IsBufferCompleted(RFSTREAMBUFFER* tag);
    ULONG GetSampleFrameCounter()
    {
        // Zero without a running voice, so a caller that needs the count must ask before the voice
        // state changes.
        return m_stream != nullptr && m_voiceState == RFTAP_VOICE_ON ? m_stream->GetSampleFrameCounter() : 0;
    }
    void ChangeSampleRate(ULONG rate);
    void ChangeSourceVolume(ULONG c, float gain)
    {
        // Just recorded here; the stream hears of it at the next Commit. Channels beyond the tap's
        // own are ignored.
        if (c < m_channels) m_records[c].SourceGain = gain;
    }
    // Playing and holding a voice: the condition for lending the source its sample position.
    BOOL IsFrontier() const { return m_playState == 3 && m_voiceState == RFTAP_VOICE_ON; }

    FastStreamTap* m_next = nullptr;  // the source's tap list
    // A destroyed tap stays in the source's list, and _dequeueCompletedBuffers skips it by this
    // mark.
    ULONG m_destroyed = 0;
    ULONG m_frameSize = 0;
    IhaWaveOutStream* m_stream = nullptr;
    CasRFStreamSoundSource* m_source;
    ULONG m_rate;

protected:
    virtual HRESULT _createStream();
    HRESULT _CreateOn(HAWAVESTREAMCONFIG* config, bool ac3);
    void _releaseAllTapBuffers();
    void _ReleaseStream();
    static void STDMETHODCALLTYPE StreamCallback(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                 HAWAVEOUTSTREAMBUFFER* chain);
    TapMirror* Find(RFSTREAMBUFFER* tag);
    // The mirrors of a chain the stream handed back: queued ones completed,
    // or every one revoked.
    void _Mark(HAWAVEOUTSTREAMBUFFER* chain, ULONG state);

    TapMirror* m_mirrors = nullptr;
    // Guards the mirror list. It also marks the tap as alive: _ReleaseStream sets it to null, and
    // _Mark and the destructor test it.
    void* m_lock = nullptr;
};

// The same size as a fast tap, so that either is rebuilt in the memory of
// one of its kind.
class DelayStreamTap final : public FastStreamTap {
public:
    using FastStreamTap::FastStreamTap;
    ULONG IsDelayTap() const override { return 1; }

protected:
    HRESULT _createStream() override;
};

// ---------------------------------------------------------------------------
// Taps

FastStreamTap::FastStreamTap(CasRFStreamSoundSource* source, ULONG channels, ULONG select, ULONG priority,
                             RFCALLBACK callback, void* context)
    : m_source(source),
      m_rate(source->m_rate)
{
    m_priority = m_requestedPriority = priority;
    m_callback = callback;
    m_context = context;
    InitChannels(channels, select, source->Engine()->SendsPerVoice(), source->m_gains);
    m_multichannel = RFMultichannel(source->m_channels, source->m_format, source->m_flags, select) ? 1 : 0;
    // No stream is made yet; that waits until Commit finds a request for a voice.
    source->Engine()->OSSrv()->CreateSpinLock(&m_lock, nullptr);
}

TapMirror* FastStreamTap::Find(RFSTREAMBUFFER* tag)
{
    for (TapMirror* m = m_mirrors; m != nullptr; m = m->next)
        if (m->tag == tag) return m;
    return nullptr;
}

// Sets m_stream on full success alone and reports any failure as E_FAIL, so the tap is never left
// with half a stream.
HRESULT FastStreamTap::_CreateOn(HAWAVESTREAMCONFIG* config, bool ac3)
{
    HAWAVESTREAMCONFIG* configs[1] = {config};
    IhaWaveOutStream* stream = nullptr;
    HRESULT hr;
    if (ac3) {
        IhaAC3Device* device = m_source->Engine()->AC3();
        if (device == nullptr) return E_FAIL;
        hr = device->CreateStreams(1, configs, StreamCallback, 0, &stream);
    } else {
        hr = m_source->Engine()->WaveOut()->CreateStreams(1, configs, StreamCallback, 0, &stream);
    }
    if (FAILED(hr) || stream == nullptr) return E_FAIL;
    m_stream = stream;
    // StreamCallback finds its tap through this value, so it has to be in place before buffers are
    // queued or play begins.
    m_stream->SetUserData(ULONG_PTR(this));
    return S_OK;
}

HRESULT FastStreamTap::_createStream()
{
    const ULONG format = m_source->m_requestedFormat;
    const ULONG low = m_source->m_flags & 0xFF;
    HAWAVESTREAMCONFIG config = {};
    config.Reserved1 = LONG(m_priority);
    // Uses the requested rate and format, since a tap may create its stream before the source's
    // Commit has made them current.
    config.SampleRate = m_source->m_requestedRate;
    config.SampleFormat = format & ~0x10000UL;
    config.Channels = m_channels;
    // Bit 7 of the low byte is forced on for a multichannel tap and off otherwise, 0x800 is added,
    // and the other bits pass through. Source flags of 0x101 give 0x981 with multichannel and
    // 0x901 without.
    config.Flags = ((m_source->m_flags & ~0xFFUL) | (m_multichannel ? (low | 0x80) : (low & 0x7F))) | 0x800;
    config.ChannelMask = m_multichannel ? m_select : 0;
    // The 0x10000 bit is taken out of the sample format above and instead selects the AC3 device.
    config.Ac3 = format & 0x10000UL;
    HRESULT hr = _CreateOn(&config, config.Ac3 != 0);
    if (FAILED(hr)) return hr;
    m_frameSize = m_source->FrameSize();
    m_stream->SetLoopMode(0);
    return S_OK;
}

HRESULT DelayStreamTap::_createStream()
{
    HAWAVESTREAMCONFIG config = {};
    const ULONG low = m_source->m_flags & 0xFF;
    config.Reserved1 = LONG(m_priority);
    config.SampleRate = m_source->m_rate;
    config.SampleFormat = 32;
    config.Channels = 1;
    config.Flags = ((m_source->m_flags & ~0xFFUL) | (m_multichannel ? (low | 0x80) : (low & 0x7F))) | 0x800;
    // The stream has one channel, so Commit must send parameters for channel 0 alone.
    m_channels = 1;
    HRESULT hr = _CreateOn(&config, false);
    if (SUCCEEDED(hr)) m_frameSize = 2;
    return hr;
}

// The list is unhooked under the lock and worked off outside it, because revoking can call back
// into _Mark, which takes the same lock.
void FastStreamTap::_releaseAllTapBuffers()
{
    IasOSSrv* os = m_source->Engine()->OSSrv();
    os->AcquireSpinLock(m_lock);
    TapMirror* mirrors = m_mirrors;
    m_mirrors = nullptr;
    os->ReleaseSpinLock(m_lock);
    while (mirrors != nullptr) {
        TapMirror* next = mirrors->next;
        if (m_stream != nullptr) {
            // A descriptor still queued in the stream has to be revoked before it can be released.
            if (mirrors->state == RFBUF_QUEUED) {
                ULONG count = 0;
                m_stream->RevokeBuffers(mirrors->hw, mirrors->hw, &count);
            }
            m_stream->ReleaseBuffer(mirrors->hw);
        }
        delete mirrors;
        mirrors = next;
    }
}

// The descriptors go back before the stream that lent them, and the lock goes last because the
// first step uses it.
void FastStreamTap::_ReleaseStream()
{
    _releaseAllTapBuffers();
    if (m_stream != nullptr) m_stream->Release();
    m_stream = nullptr;
    if (m_lock != nullptr) m_source->Engine()->OSSrv()->DestroySpinLock(m_lock);
    m_lock = nullptr;
}

// Applies the requested priority, voice state and channel settings in that order, so that a new
// stream gets the new priority and then its sound parameters in the same call.
BOOL FastStreamTap::Commit()
{
    if (m_requestedPriority != m_priority) {
        m_priority = m_requestedPriority;
        if (m_stream != nullptr) m_stream->SetPriority(m_priority);
    }
    if (m_requestedVoiceState != m_voiceState) {
        if (m_requestedVoiceState == RFTAP_VOICE_ON) {
            if (m_stream == nullptr) {
                // The voice state is left as it was, so the next Commit tries again.
                if (FAILED(_createStream())) return FALSE;
                // The queue is mirrored before the stream starts, so it has data from its first
                // moment.
                m_source->_InitializeTapBuffers(this);
                if (m_source->Playing()) m_stream->Play();
            }
        } else {
            // The source takes over the frame count while the stream and the voice state still
            // stand; after the lines below the tap would report zero.
            if (m_requestedVoiceState == RFTAP_VOICE_MONITOR && m_source->Playing() && m_source->IsFrontierTap(this))
                m_source->_HandOver(this);
            _releaseAllTapBuffers();
            if (m_stream != nullptr) m_stream->Release();
            m_stream = nullptr;
        }
        m_voiceState = m_requestedVoiceState;
        // Runs after the state change, because IsFrontier looks at m_voiceState.
        m_source->_updateFrontierTap();
    }
    if (m_stream == nullptr) return TRUE;
    // One time for all channels, so that their gains are computed for the same moment.
    const ULONGLONG now = CasEnvAudioDevice::TimeStamp();
    for (ULONG c = 0; c < m_channels; ++c) m_stream->SetSoundParams2(c, UpdateChannel(c, m_source->Engine(), now));
    m_dirtyChannels = 0;
    return TRUE;
}

HRESULT FastStreamTap::Play()
{
    // Recorded even without a voice, so the tap can count as playing once it gets one.
    m_playState = 3;
    if (m_voiceState > 0 && m_callback != nullptr) m_callback(RFCBK_TAP, 2, nullptr, m_context);
    if (m_voiceState == RFTAP_VOICE_ON && m_stream != nullptr) {
        m_frameSize = m_source->FrameSize();
        return m_stream->Play();
    }
    return S_OK;
}

HRESULT FastStreamTap::Pause()
{
    m_playState = 1;
    if (m_voiceState == RFTAP_VOICE_ON && m_stream != nullptr) m_stream->Pause();
    if (m_callback != nullptr) m_callback(RFCBK_TAP, 3, nullptr, m_context);
    return S_OK;
}

HRESULT FastStreamTap::Stop()
{
    m_playState = 0;
    if (m_voiceState == RFTAP_VOICE_ON && m_stream != nullptr) {
        // Paused before the revocation, so that the stream does not go on consuming the
        // descriptors being taken away.
        m_stream->Pause();
        // The stream hands the revoked descriptors back through its
        // callback; every queued mirror is revoked here.
        ULONG count = 0;
        m_stream->RevokeBuffers(nullptr, nullptr, &count);
        for (TapMirror* m = m_mirrors; m != nullptr; m = m->next)
            if (m->state == RFBUF_QUEUED) m->state = RFBUF_REVOKED;
        m_stream->Stop();
    }
    if (m_callback != nullptr) m_callback(RFCBK_TAP, 3, nullptr, m_context);
    return S_OK;
}

// Makes the mirror for one descriptor and does nothing if there already is one, so both the
// source's AcquireBuffer and _InitializeTapBuffers may call it. Without a stream no mirror is
// made; it follows when the voice comes on.
void FastStreamTap::AcquireBuffer(RFSTREAMBUFFER* tag)
{
    if (m_stream == nullptr) return;
    IasOSSrv* os = m_source->Engine()->OSSrv();
    os->AcquireSpinLock(m_lock);
    const bool have = Find(tag) != nullptr;
    os->ReleaseSpinLock(m_lock);
    if (have) return;
    auto* hw = static_cast<HAWAVEOUTSTREAMBUFFER*>(m_stream->AcquireBuffer());
    if (hw == nullptr) return;
    TapMirror* m = new TapMirror{tag, hw, RFBUF_IDLE, nullptr};
    if (m == nullptr) {
        m_stream->ReleaseBuffer(hw);
        return;
    }
    // Points back at the source's descriptor from the stream's side.
    hw->Owner = tag;
    hw->Next = nullptr;
    os->AcquireSpinLock(m_lock);
    TapMirror** tail = &m_mirrors;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = m;
    os->ReleaseSpinLock(m_lock);
}

// The mirror is unlinked under the lock first, so that no stream callback can still find it when
// its descriptor is returned and it is deleted.
void FastStreamTap::ReleaseBuffer(RFSTREAMBUFFER* tag)
{
    IasOSSrv* os = m_source->Engine()->OSSrv();
    os->AcquireSpinLock(m_lock);
    TapMirror* found = nullptr;
    for (TapMirror** at = &m_mirrors; *at != nullptr; at = &(*at)->next) {
        if ((*at)->tag != tag) continue;
        found = *at;
        *at = found->next;
        break;
    }
    os->ReleaseSpinLock(m_lock);
    if (found == nullptr) return;
    if (m_stream != nullptr) m_stream->ReleaseBuffer(found->hw);
    delete found;
}

void FastStreamTap::AddBuffer(RFSTREAMBUFFER* tag)
{
    TapMirror* m = Find(tag);
    if (m == nullptr || m_stream == nullptr) return;
    // Set before the stream gets the descriptor: it may complete at once, and _Mark completes just
    // those mirrors that are queued.
    m->state = RFBUF_QUEUED;
    m->hw->Length = tag->Mapping.Size;
    m->hw->Offset = tag->Mapping.Offset;
    m->hw->Pages = tag->Mapping.Pages;
    m->hw->Reserved3 = tag->Mapping.Reserved;
    m->hw->Flags = tag->Word4;
    m->hw->Reserved5 = tag->Word5;
    m_stream->AddBuffer(m->hw);
}

void FastStreamTap::RevokeBuffer(RFSTREAMBUFFER* tag)
{
    TapMirror* m = Find(tag);
    if (m == nullptr) return;
    // Revokes a range of one. A completed mirror needs no call to the stream and just changes
    // state.
    if (m->state == RFBUF_QUEUED && m_stream != nullptr) {
        ULONG count = 0;
        m_stream->RevokeBuffers(m->hw, m->hw, &count);
        m->state = RFBUF_REVOKED;
    } else if (m->state == RFBUF_COMPLETED) {
        m->state = RFBUF_REVOKED;
    } else if (m->state == RFBUF_QUEUED) {
        // Without a stream nothing completes it: no spinning, it is revoked.
        m->state = RFBUF_REVOKED;
    }
}

void FastStreamTap::_Mark(HAWAVEOUTSTREAMBUFFER* chain, ULONG state)
{
    // A callback arriving after _ReleaseStream finds no lock and no mirrors to mark.
    if (m_lock == nullptr) return;
    IasOSSrv* os = m_source->Engine()->OSSrv();
    os->AcquireSpinLock(m_lock);
    // A completion applies to queued mirrors alone, so one that arrives late cannot turn a revoked
    // mirror into a finished one. A revocation overrides any state.
    for (HAWAVEOUTSTREAMBUFFER* hw = chain; hw != nullptr; hw = hw->Next)
        for (TapMirror* m = m_mirrors; m != nullptr; m = m->next)
            if (m->hw == hw && (state == RFBUF_REVOKED || m->state == RFBUF_QUEUED)) m->state = state;
    os->ReleaseSpinLock(m_lock);
}

// A tap without mirrors holds nothing back, so a source whose taps have no voice still gets its
// descriptors returned. Once it has mirrors, a missing, idle or revoked one counts as unfinished.
BOOL FastStreamTap::IsBufferCompleted(RFSTREAMBUFFER* tag)
{
    if (m_mirrors == nullptr) return TRUE;
    TapMirror* m = Find(tag);
    return m != nullptr && m->state == RFBUF_COMPLETED;
}

void FastStreamTap::ChangeSampleRate(ULONG rate)
{
    // A request for 200000 is held at 192000. The value is remembered even when there is no stream
    // to tell.
    m_rate = rate > kMaxRate ? kMaxRate : rate;
    if (m_stream != nullptr && m_voiceState == RFTAP_VOICE_ON) m_stream->SetSampleRate(m_rate);
}

void FastStreamTap::Destroy()
{
    // Going through Commit takes the stream down by the same path as losing the voice does.
    m_requestedVoiceState = RFTAP_VOICE_OFF;
    Commit();
    _ReleaseStream();
    // Marked before _TapDestroyed, which may make the source choose another frontier. The object
    // itself is not freed here.
    m_destroyed = 1;
    ResetChans();
    m_source->_TapDestroyed(this);
}

void STDMETHODCALLTYPE FastStreamTap::StreamCallback(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                     HAWAVEOUTSTREAMBUFFER* chain)
{
    auto* tap = reinterpret_cast<FastStreamTap*>(ULONG_PTR(stream->GetUserData()));
    if (tap == nullptr) return;
    switch (ULONG(message)) {
    case 0:
        // The voice was taken away. The source's owner hears first, then the tap's, and the tap
        // falls back to monitoring; Commit saves the position before it drops the stream.
        tap->m_source->_ResourceRipOff();
        if (tap->m_callback != nullptr) tap->m_callback(RFCBK_TAP, 1, nullptr, tap->m_context);
        tap->m_requestedVoiceState = RFTAP_VOICE_MONITOR;
        tap->Commit();
        break;
    case HAWOD_BUFFERSDONE:
        // The mirrors are marked first, as the source then looks at them to see which descriptors
        // are done on all taps.
        tap->_Mark(chain, RFBUF_COMPLETED);
        tap->m_source->_ReturnCompletedTapBuffers();
        break;
    case HAWOD_BUFFERSREVOKED:
        // Marks only: the code that asked for the revocation informs the owner, so no done notice
        // follows.
        tap->_Mark(chain, RFBUF_REVOKED);
        break;
    case 4:
        if (tap->m_callback != nullptr) tap->m_callback(RFCBK_TAP, 4, nullptr, tap->m_context);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The source

CasRFStreamSoundSource::~CasRFStreamSoundSource()
{
    IasOSSrv* os = m_engine != nullptr ? m_engine->OSSrv() : nullptr;
    // Notices on other threads must end before the members go. A missing lock means that Init did
    // not finish and no notice can be running.
    if (m_queueLock != nullptr) _waitForNotices();
    // Notices of this thread cannot end before this destructor returns, so they are told that
    // their source is gone.
    for (NoticeFrame* f = t_notices; f != nullptr; f = f->outer)
        if (f->source == this) f->source = nullptr;
    // Taps left destroyed (the emitter destroys its taps first) go back to
    // the engine.
    m_tapList.Destroy();
    // Frees just the descriptors on the free list; those the owner still holds are not reached
    // from here.
    while (m_free != nullptr) {
        RFSTREAMBUFFER* next = m_free->Next;
        os->LockedHeapFree(m_free);
        m_free = next;
    }
    void* const locks[] = {m_frameLock, m_freeLock, m_queueLock};
    for (void* lock : locks)
        if (lock != nullptr) os->DestroySpinLock(lock);
}

HRESULT CasRFStreamSoundSource::Init(CasEnvAudioDevice* engine, HAWAVEFORMAT* format, ULONG flags, RFCALLBACK callback,
                                     void* context)
{
    m_engine = engine;
    m_rate = m_requestedRate = format->SampleRate;
    // The m_requested values are what the owner asks for, and Commit copies them to the plain
    // ones. They start equal, so a first Commit sees no change.
    m_format = m_requestedFormat = format->SampleFormat;
    m_channels = m_requestedChannels = format->Channels & 0xFF;
    m_flags = flags;
    m_callback = callback;
    m_context = context;
    m_capsFlags = engine->Caps().Flags;
    // A 32-bit fraction of a second per sample: 48000 gives 89478. A zero rate takes the full
    // value and avoids the division.
    m_step = m_rate != 0 ? 0xFFFFFFFFULL / m_rate : 0xFFFFFFFFULL;
    _computeFrameSize();
    HRESULT listResult = m_tapList.Init(engine);
    if (FAILED(listResult)) return listResult;
    IasOSSrv* os = engine->OSSrv();
    void** const locks[] = {&m_frameLock, &m_freeLock, &m_queueLock};
    for (void** lock : locks) {
        HRESULT hr = os->CreateSpinLock(lock, nullptr);
        if (FAILED(hr)) {
            *lock = nullptr;
            return hr;
        }
    }
    return S_OK;
}

void CasRFStreamSoundSource::_computeFrameSize()
{
    // Built from the requested format, because Commit calls this before it makes the request
    // current. Two bytes per sample and two channels give 4.
    m_frameSize = RFBytesPerSample(m_requestedFormat) * (m_requestedChannels & 0xFF);
}

RFSTREAMBUFFER* CasRFStreamSoundSource::AcquireBuffer()
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_freeLock);
    RFSTREAMBUFFER* b = m_free;
    if (b != nullptr) m_free = b->Next;
    os->ReleaseSpinLock(m_freeLock);
    if (b == nullptr) b = static_cast<RFSTREAMBUFFER*>(os->LockedHeapAlloc(sizeof(RFSTREAMBUFFER)));
    if (b == nullptr) return nullptr;
    // Wipes what a reused descriptor still held from its last round, its links included.
    memset(b, 0, sizeof(*b));
    m_tapList.ForEach([b](FastStreamTap* t) { t->AcquireBuffer(b); });
    return b;
}

// The descriptor must be off the queue already, as nothing here unlinks it. Its mirrors go before
// it enters the free list; otherwise its next user would find an old mirror under the same
// address.
HRESULT CasRFStreamSoundSource::ReleaseBuffer(RFSTREAMBUFFER* buffer)
{
    if (buffer == nullptr) return E_POINTER;
    m_tapList.ForEach([buffer](FastStreamTap* t) { t->ReleaseBuffer(buffer); });
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_freeLock);
    buffer->Next = m_free;
    m_free = buffer;
    os->ReleaseSpinLock(m_freeLock);
    return S_OK;
}

// The queue is linked through TapLink; Next is left for the free list and for chains handed to the
// owner.
HRESULT CasRFStreamSoundSource::AddBuffer(RFSTREAMBUFFER* buffer)
{
    if (buffer == nullptr) return E_POINTER;
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    buffer->State = RFBUF_QUEUED;
    buffer->TapLink = nullptr;
    RFSTREAMBUFFER** tail = &m_queue;
    while (*tail != nullptr) tail = &(*tail)->TapLink;
    *tail = buffer;
    os->ReleaseSpinLock(m_queueLock);
    // Follows the queueing, so that a tap that finishes at once finds the descriptor in the queue.
    m_tapList.ForEach([buffer](FastStreamTap* t) { t->AddBuffer(buffer); });
    return S_OK;
}

RFSTREAMBUFFER* CasRFStreamSoundSource::GetCurrentBuffer()
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    RFSTREAMBUFFER* current = m_queue;
    os->ReleaseSpinLock(m_queueLock);
    return current;
}

// Two nulls take the whole queue; otherwise both ends must be in it, in queue order. With A, B, C,
// D queued, B and C leave A and D and return B and C with a count of 2. A range that is not found
// returns null with a count of 0.
RFSTREAMBUFFER* CasRFStreamSoundSource::RevokeBuffers(RFSTREAMBUFFER* first, RFSTREAMBUFFER* last, ULONG* count)
{
    if (count != nullptr) *count = 0;
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    RFSTREAMBUFFER** start = &m_queue;
    RFSTREAMBUFFER* end = nullptr;
    if (first != nullptr || last != nullptr) {
        while (*start != nullptr && *start != first) start = &(*start)->TapLink;
        // Searches from the start of the range, so an end that lies before it is not found and the
        // call is refused.
        for (RFSTREAMBUFFER* b = *start; b != nullptr && end == nullptr; b = b->TapLink)
            if (b == last) end = b;
        if (*start == nullptr || end == nullptr) {
            os->ReleaseSpinLock(m_queueLock);
            return nullptr;
        }
    } else {
        for (end = m_queue; end != nullptr && end->TapLink != nullptr;) end = end->TapLink;
    }
    RFSTREAMBUFFER* run = *start;
    if (run != nullptr) {
        *start = end->TapLink;
        // Cuts the run off after its last element, so the loop below stays within it.
        end->TapLink = nullptr;
    }
    os->ReleaseSpinLock(m_queueLock);
    ULONG n = 0;
    // Done without the queue lock, as each tap calls into its stream, which may call back.
    for (RFSTREAMBUFFER* b = run; b != nullptr; b = b->TapLink, ++n) {
        m_tapList.ForEach([b](FastStreamTap* t) { t->RevokeBuffer(b); });
        b->State = RFBUF_REVOKED;
        // The owner walks Next here, just as it does with a completed chain.
        b->Next = b->TapLink;
    }
    if (count != nullptr) *count = n;
    if (run != nullptr && m_callback != nullptr) m_callback(RFCBK_SOURCE, 1, run, m_context);
    return run;
}

// Looks at the whole queue and not just its head, so a descriptor may be returned while an older
// one is still playing. The chain keeps the queue's order.
RFSTREAMBUFFER* CasRFStreamSoundSource::_dequeueCompletedBuffers(RFCALLBACK* callback, void** context)
{
    IasOSSrv* os = m_engine->OSSrv();
    RFSTREAMBUFFER* chain = nullptr;
    RFSTREAMBUFFER** tail = &chain;
    m_tapList.AcquireRead();
    os->AcquireSpinLock(m_queueLock);
    for (RFSTREAMBUFFER** at = &m_queue; *at != nullptr;) {
        RFSTREAMBUFFER* b = *at;
        // Starts as true, so with no live tap everything queued is done. One live tap that has not
        // finished is enough to keep the descriptor.
        bool done = true;
        for (FastStreamTap* t = m_tapList.Head(); t != nullptr && done; t = t->m_next)
            if (t->m_destroyed == 0 && !t->IsBufferCompleted(b)) done = false;
        if (!done) {
            at = &b->TapLink;
            continue;
        }
        *at = b->TapLink;
        b->State = RFBUF_COMPLETED;
        b->TapLink = nullptr;
        b->Next = nullptr;
        *tail = b;
        tail = &b->Next;
    }
    // The notice counts from here, before the lock goes: a stop that empties
    // the queue after this waits for it.
    *callback = m_callback;
    *context = m_context;
    // Raised just when a callback will run, which matches the one place that lowers it again.
    if (chain != nullptr && m_callback != nullptr) ++m_notices;
    os->ReleaseSpinLock(m_queueLock);
    m_tapList.ReleaseRead();
    return chain;
}

void CasRFStreamSoundSource::_ReturnCompletedTapBuffers()
{
    RFCALLBACK callback = nullptr;
    void* context = nullptr;
    RFSTREAMBUFFER* chain = _dequeueCompletedBuffers(&callback, &context);
    // The count was not raised in either case, so there is nothing to lower.
    if (chain == nullptr || callback == nullptr) return;
    NoticeFrame frame = {this, t_notices};
    t_notices = &frame;
    callback(RFCBK_SOURCE, 0, chain, context);
    // Uses the frame on the stack and no member, because the source may no longer exist.
    t_notices = frame.outer;
    if (frame.source == nullptr) return;  // destroyed by the owner's callback
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    --m_notices;
    os->ReleaseSpinLock(m_queueLock);
}

// Polls until just this thread's own notices are left. With two running and one of them beneath
// this call, it waits for the count to reach 1; waiting for 0 would never end.
void CasRFStreamSoundSource::_waitForNotices()
{
    ULONG own = 0;
    for (const NoticeFrame* f = t_notices; f != nullptr; f = f->outer)
        if (f->source == this) ++own;
    IasOSSrv* os = m_engine->OSSrv();
    for (;;) {
        os->AcquireSpinLock(m_queueLock);
        const ULONG running = m_notices;
        os->ReleaseSpinLock(m_queueLock);
        if (running <= own) return;
    }
}

void CasRFStreamSoundSource::_InitializeTapBuffers(FastStreamTap* tap)
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    RFSTREAMBUFFER* queued = m_queue;
    os->ReleaseSpinLock(m_queueLock);
    // Gives a tap that has just got its voice everything still waiting, oldest first.
    for (RFSTREAMBUFFER* b = queued; b != nullptr; b = b->TapLink) {
        tap->AcquireBuffer(b);
        tap->AddBuffer(b);
    }
}

void CasRFStreamSoundSource::_updateFrontierTap() { m_tapList.UpdateFrontier(); }

// Moves the leaving tap's frames into the offset, so the position goes on from there: an offset of
// 1000 and a count of 500 make 1500. The base is cleared because the tap's count already includes
// it.
void CasRFStreamSoundSource::_HandOver(FastStreamTap* tap)
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_frameLock);
    m_handOver = m_engine->HardwareTime();
    m_frameOffset += tap->GetSampleFrameCounter();
    m_frameBase = 0;
    os->ReleaseSpinLock(m_frameLock);
}

void CasRFStreamSoundSource::_TapDestroyed(FastStreamTap* tap)
{
    // The test keeps the unsigned count from wrapping below zero.
    if (tap->IsDelayTap() && m_delayTaps > 0) --m_delayTaps;
    if (m_tapList.IsFrontier(tap)) _updateFrontierTap();
}

void CasRFStreamSoundSource::_ResourceRipOff()
{
    if (m_callback != nullptr) m_callback(RFCBK_SOURCE, 3, nullptr, m_context);
}

// The position is the frontier's own count, m_frameBase, plus the frames of earlier taps,
// m_frameOffset. When not playing, both stand still and are just added.
ULONG CasRFStreamSoundSource::_updateSampleFrameCount()
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_frameLock);
    ULONG result;
    if (!m_playing) {
        result = m_frameBase + m_frameOffset;
    } else {
        FastStreamTap* frontier = m_tapList.LockFrontier();
        if (frontier != nullptr) m_frameBase = frontier->GetSampleFrameCounter();
        m_tapList.UnlockFrontier();
        if (frontier != nullptr) {
            result = m_frameBase + m_frameOffset;
        } else {
            // Without a frontier the last known base is folded in and cleared, so a second call
            // does not add it twice. An offset of 1000 and a base of 480 give 1480 each time.
            m_frameOffset += m_frameBase;
            m_frameBase = 0;
            result = m_frameOffset;
        }
    }
    os->ReleaseSpinLock(m_frameLock);
    return result;
}

ULONG CasRFStreamSoundSource::GetSampleFrameCounter() { return _updateSampleFrameCount(); }

HRESULT CasRFStreamSoundSource::Play()
{
    if (m_playing) return S_OK;
    _updateSampleFrameCount();
    m_tapList.ForEach([](FastStreamTap* t) { t->Play(); });
    m_playing = 1;
    // Chosen after the taps have started, since a tap must be playing to qualify.
    _updateFrontierTap();
    return S_OK;
}

HRESULT CasRFStreamSoundSource::Pause()
{
    // Taken while m_playing is still set and the streams still run; afterwards the last frames
    // played would be missing.
    _updateSampleFrameCount();
    m_tapList.ForEach([](FastStreamTap* t) { t->Pause(); });
    m_playing = 0;
    _updateFrontierTap();
    return S_OK;
}

// Can be called from inside the owner's done callback, because _waitForNotices leaves that
// thread's own notices out.
HRESULT CasRFStreamSoundSource::Stop()
{
    _updateSampleFrameCount();
    m_tapList.ForEach([](FastStreamTap* t) { t->Stop(); });
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_queueLock);
    m_queue = nullptr;  // the owner keeps its descriptors
    os->ReleaseSpinLock(m_queueLock);
    // With the queue empty no notice starts any more; those under way finish
    // before the owner may take its descriptors back.
    _waitForNotices();
    // Reset last, so the next Play counts from zero.
    m_frameBase = m_frameOffset = 0;
    m_playing = 0;
    _updateFrontierTap();
    return S_OK;
}

HRESULT CasRFStreamSoundSource::Commit()
{
    bool rateChanged = false;
    ULONG rate = 0;
    if (m_requestedRate != m_rate || m_requestedPitch != m_pitch) {
        // Brings the position up to date under the old rate before the taps change theirs.
        _updateSampleFrameCount();
        // A pair that gives no usable rate leaves the step and the taps' rate as they were.
        if (RFEffectiveRate(m_requestedRate, m_requestedPitch, &rate)) {
            m_step = 0xFFFFFFFFULL / rate;
            rateChanged = true;
        }
    }
    const bool formatChanged = m_requestedFormat != m_format;
    const bool channelsChanged = (m_requestedChannels & 0xFF) != m_channels;
    // Comes before the taps commit, because a stream created there takes its frame size from the
    // source.
    if (formatChanged || channelsChanged) _computeFrameSize();
    const ULONG gainsChanged = m_gainsChanged;
    m_tapList.ForEach(
        [&](FastStreamTap* t) { RFCommitTap(t, gainsChanged != 0, m_channels, m_gains, rateChanged, rate); });
    m_gainsChanged = 0;
    // The requested values become current after the taps have committed, so RFCommitTap still gets
    // the previous channel count.
    m_pitch = m_requestedPitch;
    m_rate = m_requestedRate;
    m_format = m_requestedFormat;
    m_channels = m_requestedChannels & 0xFF;
    return S_OK;
}

HRESULT CasRFStreamSoundSource::CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority,
                                          RFCALLBACK callback, void* context, CRFTap** out)
{
    // Bit 2 of flags asks for a fast tap, and a device with fast voices gives one without being
    // asked; otherwise it is a delay tap. The count passed on is the one _TapDestroyed lowers.
    const bool fast = (flags & 4) != 0 || (m_capsFlags & HAWAVECAPS_FASTVOICES) != 0;
    return m_tapList.template Create<FastStreamTap, DelayStreamTap>(fast, &m_delayTaps, out, this, channels, select,
                                                                    priority, callback, context);
}
