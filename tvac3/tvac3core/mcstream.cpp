/*
 * Moves a fixed set of PCM buffers round a loop: GetBuffer takes one from the free list,
 * QueueBuffer puts it on the queued list and passes a descriptor for it to the wave-out stream,
 * and StreamNotify brings it back to the free list once played. Init must succeed first, and Start
 * must create the stream before Play or Pause can work. One spin lock guards both lists and the
 * count of running notifications, and it is dropped before the owner's completion routine runs.
 * Stop, PlayOut and the destructor wait for notifications still running on other threads.
 */
#include "mcstream.h"

#include "ac3trace.h"

namespace {

// Stream configuration words that do not depend on the caller.
const LONG kConfigReserved = -1;
const ULONG kFormatPcm16 = 0x20;
const ULONG kConfigFlags = 0x80;

// The notifications this thread is running, innermost first: a stop from
// inside the owner's completion routine does not wait for its own.
struct NoticeFrame {
    const MultiChannelPlayStream* stream;
    NoticeFrame* outer;
};
// The frames live on StreamNotify's stack and are chained per thread, so a notification of one
// stream nested in that of another can be told apart by its stream pointer.
thread_local NoticeFrame* t_notices = nullptr;

}  // namespace

MCSTREAMWAITHOOK g_mcStreamWaitHook = nullptr;

MultiChannelPlayStream::MultiChannelPlayStream(IasOSSrv* os, IhaWaveOutDevice* device)
    : m_os(os),
      m_device(device),
      m_userData(nullptr),
      m_bufferSize(0),
      m_channelMask(0),
      m_channels(0),
      m_sampleRate(0),
      m_completion(nullptr),
      m_buffers{},
      m_lock(nullptr),
      m_stream(nullptr),
      m_started(0),
      m_notices(0),
      m_dequeuing(0)
{
    m_os->AddRef();
    // A client whose wave-out feature was never committed has no device;
    // Start then fails.
    if (m_device != nullptr) m_device->AddRef();
}

MultiChannelPlayStream::~MultiChannelPlayStream()
{
    if (m_started) Stop();
    // Without a lock Init failed at its first step, so no stream was ever started and no
    // notification can have been counted.
    if (m_lock != nullptr) WaitForNotices();
    if (m_device != nullptr) m_device->Release();
    m_device = nullptr;
    m_free.Clear();
    m_queued.Clear();
    // Init leaves every run it keeps locked; a run it could not lock was
    // freed at once.
    for (tMCBUFFER& buffer : m_buffers) {
        // After a failed Init the records it did not reach still have null runs.
        if (buffer.hPages == nullptr) continue;
        m_os->UnlockPages(buffer.hPages);
        m_os->FreePages(buffer.hPages);
        buffer.hPages = nullptr;
        buffer.pData = nullptr;
    }
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    m_lock = nullptr;
    m_os->Release();
}

HRESULT MultiChannelPlayStream::Init()
{
    void* lock = nullptr;
    if (FAILED(m_os->CreateSpinLock(&lock, nullptr)) || lock == nullptr) return E_FAIL;
    // The other methods take a non-null m_lock as the sign that Init got this far; without it they
    // fail or find nothing to do.
    m_lock = lock;
    m_started = 0;
    m_bufferSize = MCSTREAM_BUFFER_SIZE;
    for (tMCBUFFER& buffer : m_buffers) {
        buffer.hPages = m_os->AllocPages(m_bufferSize, 0);
        if (buffer.hPages == nullptr) return E_FAIL;
        if (FAILED(m_os->LockPages(buffer.hPages))) {
            m_os->FreePages(buffer.hPages);
            buffer.hPages = nullptr;
            return E_FAIL;
        }
        buffer.pData = static_cast<BYTE*>(m_os->GetPageVirtAddr(buffer.hPages));
        // The run stays in hPages, locked, so the destructor unlocks and frees it.
        if (buffer.pData == nullptr) return E_FAIL;
    }
    return S_OK;
}

// Relinks every record, even one that is handed out. A caller still holding a buffer from before
// has lost it: ReturnBuffer and QueueBuffer refuse it until GetBuffer hands it out again.
void MultiChannelPlayStream::ResetListsLocked()
{
    m_free.Clear();
    m_queued.Clear();
    for (tMCBUFFER& buffer : m_buffers) m_free.InsertFirst(&buffer);
}

bool MultiChannelPlayStream::IsOwnBuffer(const tMCBUFFER* buffer) const
{
    for (const tMCBUFFER& own : m_buffers)
        if (&own == buffer) return true;
    return false;
}

// The ownership test comes first, so a foreign or null pointer is never looked up in a list.
// Callers hold the lock, or the buffer could move between the two lookups.
bool MultiChannelPlayStream::IsHandedOut(const tMCBUFFER* buffer) const
{
    return IsOwnBuffer(buffer) && !m_free.Contains(buffer) && !m_queued.Contains(buffer);
}

HRESULT MultiChannelPlayStream::Start(MCPLAYCOMPLETION completion, ULONG sampleRate, ULONG channels, ULONG channelMask)
{
    // A second Start leaves the running stream as it is: the new routine, rate and channel layout
    // are ignored until Stop.
    if (m_started) return S_OK;
    if (m_lock == nullptr || m_device == nullptr) return E_FAIL;
    m_os->AcquireSpinLock(m_lock);
    ResetListsLocked();
    m_os->ReleaseSpinLock(m_lock);
    m_completion = completion;
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_channelMask = channelMask;

    HAWAVESTREAMCONFIG config = {};
    config.Owner = this;
    config.Reserved1 = kConfigReserved;
    config.SampleRate = sampleRate;
    config.SampleFormat = kFormatPcm16;
    config.Channels = channels & 0xFF;
    config.Flags = kConfigFlags;
    config.ChannelMask = channelMask;
    config.UserData = this;
    config.Ac3 = 0;
    HAWAVESTREAMCONFIG* configs[1] = {&config};
    IhaWaveOutStream* stream = nullptr;
    HRESULT hr = m_device->CreateStreams(1, configs, &StreamNotify, 0, &stream);
    if (FAILED(hr)) return hr;
    if (stream == nullptr) return E_FAIL;
    m_stream = stream;
    // The stream stays paused until Play, so buffers can be queued ahead of the first sound.
    m_stream->Pause();
    m_started = 1;
    return S_OK;
}

// Needs a stream, and must be called without the lock: StreamNotify takes it, possibly on this
// very thread while one of these calls is running.
void MultiChannelPlayStream::TakeBackAll()
{
    // The stream hands its buffers back through StreamNotify; one that
    // keeps them on Stop gives them up when they are revoked.
    m_stream->Pause();
    m_stream->Stop();
    ULONG count = 0;
    m_stream->RevokeBuffers(nullptr, nullptr, &count);
}

void MultiChannelPlayStream::WaitForNotices()
{
    // Counts the notifications this thread is itself inside, which cannot end before this returns.
    // Called from a completion routine, own is 1; if another thread is also in a notification,
    // m_notices is 2 and the loop runs until it drops to 1.
    ULONG own = 0;
    for (const NoticeFrame* f = t_notices; f != nullptr; f = f->outer)
        if (f->stream == this) ++own;
    // Polls the count, taking the lock afresh each time so that StreamNotify can get in to lower
    // it. The hook is called at most once per wait.
    for (bool told = false;; told = true) {
        m_os->AcquireSpinLock(m_lock);
        const ULONG running = m_notices;
        m_os->ReleaseSpinLock(m_lock);
        if (running <= own) return;
        if (!told && g_mcStreamWaitHook != nullptr) g_mcStreamWaitHook(this);
    }
}

HRESULT MultiChannelPlayStream::Stop()
{
    if (m_started) {
        // Comes before m_started is cleared, since StreamNotify ignores everything once it is 0
        // and the descriptors handed back here would not be released.
        TakeBackAll();
        m_os->AcquireSpinLock(m_lock);
        m_started = 0;
        m_os->ReleaseSpinLock(m_lock);
        m_stream->Release();
        m_stream = nullptr;
        // A notification of another thread that saw the stream started
        // ends before the owner may go.
        WaitForNotices();
    }
    return S_OK;
}

HRESULT MultiChannelPlayStream::Play()
{
    Ac3Trace("MCPlay\n");
    if (m_stream == nullptr) return E_FAIL;
    return m_stream->Play();
}

HRESULT MultiChannelPlayStream::Pause()
{
    Ac3Trace("MCPause\n");
    if (m_stream == nullptr) return E_FAIL;
    return m_stream->Pause();
}

HRESULT MultiChannelPlayStream::GetBuffer(tMCBUFFER** buffer, PVOID* address, ULONG* size)
{
    if (m_lock == nullptr) return E_FAIL;
    m_os->AcquireSpinLock(m_lock);
    tMCBUFFER* record = m_free.RemoveLast();
    m_os->ReleaseSpinLock(m_lock);
    if (record == nullptr) return E_FAIL;
    *buffer = record;
    *address = record->pData;
    *size = m_bufferSize;
    return S_OK;
}

HRESULT MultiChannelPlayStream::ReturnBuffer(tMCBUFFER* buffer)
{
    if (m_lock == nullptr) return E_FAIL;
    m_os->AcquireSpinLock(m_lock);
    // A buffer that is not handed out would be linked twice.
    const bool handedOut = IsHandedOut(buffer);
    // Goes in at the end opposite to the one GetBuffer takes from, so the buffers are used in
    // turn.
    if (handedOut) m_free.InsertFirst(buffer);
    m_os->ReleaseSpinLock(m_lock);
    return handedOut ? S_OK : E_INVALIDARG;
}

// Takes only a buffer that GetBuffer handed out. On success it belongs to the stream until played;
// when the stream cannot take it, it goes straight to the free list, so the caller must not return
// it as well. After E_INVALIDARG nothing has changed.
HRESULT MultiChannelPlayStream::QueueBuffer(tMCBUFFER* buffer, ULONG length)
{
    // The wave-out stream reads length bytes from the buffer's page run.
    if (m_lock == nullptr || length > m_bufferSize) return E_INVALIDARG;
    m_os->AcquireSpinLock(m_lock);
    const bool handedOut = IsHandedOut(buffer);
    if (handedOut) {
        buffer->cbData = length;
        // Queued before the stream sees it: it may be reported played before AddBuffer returns,
        // and BuffersPlayed passes over a buffer that is not on this list.
        m_queued.InsertFirst(buffer);
    }
    m_os->ReleaseSpinLock(m_lock);
    if (!handedOut) return E_INVALIDARG;

    IhaWaveOutStream* stream = m_stream;
    // Without a stream the buffer just stays queued, until Start or DequeueAllBuffers resets the
    // lists.
    if (stream == nullptr) return S_OK;
    // The stream hands out descriptors from its memory: none is none left.
    HRESULT hr = E_OUTOFMEMORY;
    auto* descriptor = static_cast<HAWAVEOUTSTREAMBUFFER*>(stream->AcquireBuffer());
    if (descriptor != nullptr) {
        descriptor->Length = length;
        descriptor->Offset = 0;
        descriptor->Pages = buffer->hPages;
        descriptor->Reserved3 = 0;
        descriptor->Flags = HAWOB_FLAG_NOTIFY;
        // StreamNotify finds the object through Owner, and BuffersPlayed finds the PCM record
        // through Context.
        descriptor->Owner = this;
        descriptor->Context = buffer;
        descriptor->Next = nullptr;
        hr = stream->AddBuffer(descriptor);
        if (SUCCEEDED(hr)) return S_OK;
        stream->ReleaseBuffer(descriptor);
    }
    // Never added: the buffer would otherwise stay queued for good.
    m_os->AcquireSpinLock(m_lock);
    // Looked up again because the lock was dropped meanwhile: a DequeueAllBuffers in between has
    // already freed the buffer, and a second insert would link it twice.
    if (m_queued.Contains(buffer)) {
        m_queued.Remove(buffer);
        m_free.InsertFirst(buffer);
    }
    m_os->ReleaseSpinLock(m_lock);
    return hr;
}

// The stream object and m_started are kept, so new buffers can be queued and played without
// another Start.
HRESULT MultiChannelPlayStream::DequeueAllBuffers()
{
    if (m_lock == nullptr) return S_OK;
    m_os->AcquireSpinLock(m_lock);
    // Raised before the stream is touched, so that BuffersPlayed already sees it for whatever
    // comes back. It is a count, so overlapping calls do not end each other's quiet period.
    ++m_dequeuing;
    m_os->ReleaseSpinLock(m_lock);
    // Played and revoked buffers come back through StreamNotify.
    if (m_stream != nullptr) TakeBackAll();
    m_os->AcquireSpinLock(m_lock);
    --m_dequeuing;
    ResetListsLocked();
    m_os->ReleaseSpinLock(m_lock);
    return S_OK;
}

HRESULT MultiChannelPlayStream::PlayOut()
{
    if (m_lock == nullptr) return S_FALSE;
    m_os->AcquireSpinLock(m_lock);
    m_completion = nullptr;
    m_userData = nullptr;
    // Counted in the same hold of the lock that clears the routine, so the count and the end of
    // the owner's callbacks belong to one moment.
    const ULONG queued = m_queued.Count();
    m_os->ReleaseSpinLock(m_lock);
    // A notification that took the old routine ends before the owner goes.
    WaitForNotices();
    if (queued == 0 || m_stream == nullptr) return S_FALSE;
    // A paused stream would never empty its queue, so it is set playing here.
    return m_stream->Play();
}

bool MultiChannelPlayStream::PlayedOut()
{
    if (m_lock == nullptr) return true;
    m_os->AcquireSpinLock(m_lock);
    const bool empty = m_queued.Count() == 0;
    m_os->ReleaseSpinLock(m_lock);
    return empty;
}

HRESULT MultiChannelPlayStream::SetSampleRate(ULONG rate)
{
    // An unchanged rate never reaches the stream, so this can be called for every frame at little
    // cost.
    if (rate == m_sampleRate) return S_OK;
    if (m_stream != nullptr) {
        const HRESULT hr = m_stream->SetSampleRate(rate);
        if (FAILED(hr)) return hr;
    }
    m_sampleRate = rate;
    return S_OK;
}

ULONG MultiChannelPlayStream::GetQueuedBufferCount() { return m_queued.Count(); }
ULONG MultiChannelPlayStream::GetAvailableBufferCount() { return m_free.Count(); }
void MultiChannelPlayStream::SetUserData(PVOID data) { m_userData = data; }
PVOID MultiChannelPlayStream::GetUserData() { return m_userData; }

HRESULT MultiChannelPlayStream::SetSendLevel(ULONG send, ULONG left, ULONG right)
{
    if (m_stream == nullptr) return E_FAIL;
    return m_stream->SetSendLevel(send, left, right);
}

HRESULT MultiChannelPlayStream::SetChannelVolume(ULONG left, ULONG right)
{
    if (m_stream == nullptr) return E_FAIL;
    return m_stream->SetChannelVolume(left, right);
}

void STDMETHODCALLTYPE MultiChannelPlayStream::StreamNotify(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                            HAWAVEOUTSTREAMBUFFER* chain)
{
    // The routine is static and reaches its object only through the first descriptor, so an empty
    // chain cannot be attributed to any stream.
    if (chain == nullptr) return;
    if (message != HAWOD_BUFFERSDONE && message != HAWOD_BUFFERSREVOKED) return;
    auto* self = static_cast<MultiChannelPlayStream*>(chain->Owner);
    if (self == nullptr) return;
    // Counted from here: a Stop that comes after this waits for it.
    self->m_os->AcquireSpinLock(self->m_lock);
    // The test and the count share one hold of the lock, the same lock under which Stop clears
    // m_started. So a notification is either counted before that, and waited for, or sees 0 and
    // leaves.
    const bool started = self->m_started != 0;
    if (started) ++self->m_notices;
    self->m_os->ReleaseSpinLock(self->m_lock);
    if (!started) return;
    if (stream == nullptr) stream = self->m_stream;
    NoticeFrame frame = {self, t_notices};
    t_notices = &frame;
    if (message == HAWOD_BUFFERSDONE)
        self->BuffersPlayed(stream, chain);
    else
        self->BuffersRevoked(stream, chain);
    // The object must still exist when the completion routine returns, as its lock and count are
    // used below.
    t_notices = frame.outer;
    self->m_os->AcquireSpinLock(self->m_lock);
    --self->m_notices;
    self->m_os->ReleaseSpinLock(self->m_lock);
}

// Adds up the bytes of the buffers that really moved. A chain of two full buffers reports 2 x
// 18,432 = 36,864 bytes; a record met twice counts once, since it has left the queued list by
// then.
void MultiChannelPlayStream::BuffersPlayed(IhaWaveOutStream* stream, HAWAVEOUTSTREAMBUFFER* chain)
{
    ULONG played = 0;
    m_os->AcquireSpinLock(m_lock);
    for (HAWAVEOUTSTREAMBUFFER* descriptor = chain; descriptor != nullptr;) {
        // Read before ReleaseBuffer, after which the descriptor belongs to the stream again.
        HAWAVEOUTSTREAMBUFFER* next = descriptor->Next;
        // The chain comes from the hardware abstraction: only a buffer of
        // ours that is still queued moves.
        auto* buffer = static_cast<tMCBUFFER*>(descriptor->Context);
        if (IsOwnBuffer(buffer) && m_queued.Contains(buffer)) {
            played += buffer->cbData;
            m_queued.Remove(buffer);
            m_free.InsertFirst(buffer);
        }
        stream->ReleaseBuffer(descriptor);
        descriptor = next;
    }
    // Read under the lock: PlayOut clears it, then waits for this notice.
    const MCPLAYCOMPLETION completion = m_dequeuing == 0 ? m_completion : nullptr;
    m_os->ReleaseSpinLock(m_lock);
    // Called without the lock, so the routine may call GetBuffer and QueueBuffer, which take it.
    // It is also called with 0 bytes when no buffer of the chain was still queued.
    if (completion != nullptr) completion(this, played);
}

// Gives back the descriptors only: no bytes are counted and the owner is not called, since this
// PCM was not played.
void MultiChannelPlayStream::BuffersRevoked(IhaWaveOutStream* stream, HAWAVEOUTSTREAMBUFFER* chain)
{
    // The buffers stay where they are: DequeueAllBuffers and Start free them.
    m_os->AcquireSpinLock(m_lock);
    for (HAWAVEOUTSTREAMBUFFER* descriptor = chain; descriptor != nullptr;) {
        HAWAVEOUTSTREAMBUFFER* next = descriptor->Next;
        stream->ReleaseBuffer(descriptor);
        descriptor = next;
    }
    m_os->ReleaseSpinLock(m_lock);
}
