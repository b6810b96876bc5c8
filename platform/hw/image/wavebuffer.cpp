// CWaveBuffer: a looping (cyclic) buffer, played by the wave-out device or
// filled by the wave-in device.
//
// The caller's buffer is one contiguous block of memory mapped for the bus
// (its mapping record gives the bus address of its first page). It is cut
// into pieces that each lie inside one page, at least two, and played (or
// captured into) on a stream slot like any other buffers: each piece asks
// to come back when done, and while the buffer loops it is queued again at
// once, so the card always has the rest of the buffer ahead of it. The
// position is the frames the card played or captured, modulo the buffer.
// A capture buffer always loops.
#include "hwsim.h"
#include "tvnew.h"

namespace {

const ULONG kPage = 4096;
const ULONG kMaxPieces = 64;  // 256 KB at most

typedef void(STDMETHODCALLTYPE* BUFFERCALLBACK)(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);

class CWaveBuffer : public IhaWaveOutBuffer, public IhaWaveInBuffer, public CRefCounted {
public:
    CWaveBuffer(CHwMgr* mgr, bool capture) : m_mgr(mgr), m_capture(capture), m_loop(capture)
    {
        static_cast<IhaAudioHwMgr*>(mgr)->AddRef();
    }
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
        else if (iid == TvHwSimStreamIid())
            return m_stream->QueryInterface(iid, out);  // a sync handler runs the buffer's stream
        return Answer(face, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Play() override;
    HRESULT STDMETHODCALLTYPE Pause() override { return Out()->Pause(); }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        StopLooping();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* format) override { return Out()->SetFormat(format); }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override { return Out()->GetFormat(format); }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override { return Out()->SetSampleRate(rate); }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return Out()->GetSampleRate(); }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return Out()->GetBufferIndex(); }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG priority) override { return Out()->SetPriority(priority); }
    ULONG STDMETHODCALLTYPE GetPriority() override { return Out()->GetPriority(); }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG data) override
    {
        m_userData = data;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetUserData() override { return m_userData; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG send, ULONG bus) override { return Out()->SetSendRouting(send, bus); }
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
    HRESULT STDMETHODCALLTYPE Unsupported22() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return GetPosition(); }
    HRESULT STDMETHODCALLTYPE SetEndOffset(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return Played(); }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) override
    {
        m_tickFrames = frames;
        m_nextTick = Played() + frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported29() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return m_size; }
    HRESULT STDMETHODCALLTYPE Unsupported31() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE Unsupported33() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) override
    {
        m_loop = m_capture || state != 0;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return m_loop ? 1 : 0; }
    // The card reads the buffer as it plays: a write needs no copy, only a
    // check that it lies in the buffer.
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG length) override
    {
        return offset <= m_size && length <= m_size - offset ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(PVOID) override { return E_NOTIMPL; }

    // IhaWaveInBuffer (SetFormat, Pause, Stop, SetNotificationFrequency and
    // GetUserData are shared with the wave-out face).
    HRESULT STDMETHODCALLTYPE Start() override { return Play(); }
    ULONG STDMETHODCALLTYPE GetPosition() override { return ULONG((ULONGLONG(Played()) * FrameBytes()) % m_size); }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }

private:
    IhaWaveOutStream* Out() const { return m_stream; }
    ULONG FrameBytes() const
    {
        HAWAVEFORMAT f = {};
        m_stream->GetFormat(&f);
        return (f.Channels & 0xFF) * (f.SampleFormat == HAWAVE_FORMAT_PCM8 ? 1 : 2);
    }
    // Frames played since the buffer last started from its beginning.
    ULONG Played() const { return m_stream->GetSampleFrameCounter() - m_startFrames; }
    // Under m_lock, so that no played piece is queued again after it.
    void StopLooping()
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        m_queued = false;
        ULONG revoked = 0;
        m_stream->RevokeBuffers(nullptr, nullptr, &revoked);
        KeReleaseSpinLock(&m_lock, old);
    }
    static void STDMETHODCALLTYPE StreamRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                HAWAVEOUTSTREAMBUFFER* chain);
    static void STDMETHODCALLTYPE CaptureRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                 HAWAVEOUTSTREAMBUFFER* chain);
    void OnPlayed(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain);
    // Puts the pieces on the stream from the buffer's beginning, unless
    // they are there.
    HRESULT Queue();
    static void QueueHook(void* owner);

    CHwMgr* m_mgr;
    bool m_capture;
    CWaveStream* m_stream = nullptr;
    PVOID m_callback = nullptr;
    ULONG m_userData = 0;
    ULONG m_size = 0;
    bool m_loop;
    bool m_queued = false;  // the pieces are on the stream
    KSPIN_LOCK m_lock = 0;
    ULONG m_startFrames = 0;
    ULONG m_tickFrames = 0;
    ULONG m_nextTick = 0;
    ULONG m_pieces = 0;
    HAWAVEOUTSTREAMBUFFER m_piece[kMaxPieces] = {};
    HAMAPPINGRECORD m_record[kMaxPieces] = {};
    ULONGLONG m_bus[kMaxPieces] = {};
};

HRESULT CWaveBuffer::Init(const _HAWAVEBUFFERCONFIG* config, PVOID callback, bool ac3)
{
    const auto* mapping = static_cast<const HAMAPPINGRECORD*>(config->Mapping.Pages);
    const ULONG size = config->Mapping.Size;
    if (mapping == nullptr || mapping->SystemAddress == nullptr || mapping->PageTable == nullptr || size < 2 ||
        size > mapping->Length || (config->Ac3 != 0) != ac3)
        return E_INVALIDARG;
    const ULONG start = ULONG(ULONG_PTR(mapping->SystemAddress)) % kPage;
    if (start + ULONGLONG(size) > ULONGLONG(kMaxPieces) * kPage) return E_INVALIDARG;
    // Cuts at the page boundaries inside the buffer, or in its middle if it
    // lies in one page.
    ULONG cuts[kMaxPieces + 1];
    ULONG n = 0;
    cuts[n++] = 0;
    for (ULONG at = kPage - start; at < size; at += kPage) cuts[n++] = at;
    if (n == 1) cuts[n++] = size / 2;
    cuts[n] = size;
    const ULONGLONG firstPage = mapping->PageTable[0] & ~ULONGLONG(kPage - 1);
    for (ULONG i = 0; i < n; ++i) {
        const ULONG offset = start + cuts[i];
        m_bus[i] = firstPage + offset / kPage * kPage;
        m_record[i] = {static_cast<BYTE*>(mapping->SystemAddress) + cuts[i], 1, 1, cuts[i + 1] - cuts[i], 0, &m_bus[i]};
        HAWAVEOUTSTREAMBUFFER& b = m_piece[i];
        b.Length = cuts[i + 1] - cuts[i];
        b.Offset = offset % kPage;
        b.Pages = &m_record[i];
        b.Flags = HAWOB_FLAG_MAPPING | HAWOB_FLAG_NOTIFY;
        b.Owner = this;
    }
    m_pieces = n;
    m_size = size;
    m_callback = callback;
    m_userData = ULONG(ULONG_PTR(config->UserData));

    HAWAVESTREAMCONFIG stream = {config->Owner, -1,     config->SampleRate, config->SampleFormat, config->Channels,
                                 config->Flags, config->ChannelMask, this, ac3 ? 1UL : 0UL};
    auto* s = new CWaveStream(m_mgr, m_capture);
    if (s == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = s->Init(&stream, m_capture ? reinterpret_cast<PVOID>(CaptureRoutine)
                                            : reinterpret_cast<PVOID>(StreamRoutine));
    if (hr < 0) {
        // A stream without a slot has nothing the buffer must stop.
        static_cast<IhaWaveOutStream*>(s)->Release();
        return hr;
    }
    m_stream = s;
    m_stream->SetStartHook(QueueHook, this);
    return S_OK;
}

HRESULT CWaveBuffer::Play()
{
    HRESULT hr = Queue();
    return hr < 0 ? hr : m_stream->Play();
}

void CWaveBuffer::QueueHook(void* owner) { static_cast<CWaveBuffer*>(owner)->Queue(); }

HRESULT CWaveBuffer::Queue()
{
    if (!m_queued) {
        // From the beginning of the buffer.
        m_startFrames = m_stream->GetSampleFrameCounter();
        m_nextTick = m_tickFrames;
        for (ULONG i = 0; i < m_pieces; ++i) {
            HRESULT hr = m_stream->AddBuffer(&m_piece[i]);
            if (hr < 0) {
                StopLooping();
                return hr;
            }
        }
        m_queued = true;
    }
    return S_OK;
}

void STDMETHODCALLTYPE CWaveBuffer::StreamRoutine(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                  HAWAVEOUTSTREAMBUFFER* chain)
{
    auto* self = reinterpret_cast<CWaveBuffer*>(ULONG_PTR(stream->GetUserData()));
    if (self != nullptr) self->OnPlayed(message, chain);
}

void STDMETHODCALLTYPE CWaveBuffer::CaptureRoutine(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                   HAWAVEOUTSTREAMBUFFER* chain)
{
    auto* self = reinterpret_cast<CWaveBuffer*>(ULONG_PTR(stream->GetUserData()));
    if (self != nullptr) self->OnPlayed(message, chain);
}

void CWaveBuffer::OnPlayed(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    if (message != HAWOD_BUFFERSDONE) return;
    // Played pieces go round again while the buffer loops; unlooped, it
    // plays once.
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    while (chain != nullptr) {
        HAWAVEOUTSTREAMBUFFER* next = chain->Next;
        if (m_queued && m_loop) m_stream->AddBuffer(chain);
        chain = next;
    }
    KeReleaseSpinLock(&m_lock, old);
    if (m_tickFrames == 0 || m_callback == nullptr) return;
    const ULONG played = Played();
    if (LONG(played - m_nextTick) < 0) return;
    while (LONG(played - m_nextTick) >= 0) m_nextTick += m_tickFrames;
    if (m_capture)
        reinterpret_cast<HAWAVEINBUFFERCALLBACK>(m_callback)(static_cast<IhaWaveInBuffer*>(this));
    else
        reinterpret_cast<BUFFERCALLBACK>(m_callback)(static_cast<IhaWaveOutBuffer*>(this), HAWOD_TIMERTICK);
}

} // namespace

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

} // namespace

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
