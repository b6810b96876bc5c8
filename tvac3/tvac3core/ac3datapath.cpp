// CasSoftAC3Client's data path: input in the three modes, the descriptor
// queues, the frame search in raw AC-3 and in IEC 61937 bursts, frame
// assembly, the decode loop, positions, handing buffers back and the timer
// that keeps an IEC 61937 stream moving while the output waits.
#include "ac3client.h"

#include "ac3sync.h"
#include "ac3trace.h"
#include "fpubracket.h"
#include "prologic.h"

namespace {

// PCM bytes of one decoded frame: 1,536 frames of six 16-bit channels.
const ULONG kPcmFrameBytes = MCSTREAM_BUFFER_SIZE;
// The output starts (again) once more than this many buffers are queued.
const ULONG kStartQueued = 4;
// Below this many queued buffers a running output is paused to refill:
// once its queue has run dry. Every buffer decoded plays first, so the end
// of a stream, after which no input comes, is not held back.
const ULONG kStarveQueued = 1;
// Output completions without a whole frame before every input buffer goes back.
const ULONG kStarveLimit = 32;
// A descriptor flag of DataFrames and UpdateBuffer: hand the ready chain back.
const ULONG kNotifyFlag = HAWOB_FLAG_NOTIFY;
// Raw AC-3: the bytes at a buffer's end whose sync cannot be judged
// without the next buffer, and the header bytes a sync there needs beyond.
const ULONG kRawTailBytes = 5;
const ULONG kRawHeaderBytes = 6;

}  // namespace

// ---------------------------------------------------------------------------
// Input.

bool CasSoftAC3Client::IsOurs(const HAWAVEOUTSTREAMBUFFER* descriptor)
{
    return descriptor != nullptr && descriptor->State == AC3BUF_ACQUIRED;
}

HRESULT CasSoftAC3Client::AddBuffer(PVOID buffer)
{
    auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    if (d == nullptr || d->Length == 0 || d->Pages == nullptr) return E_INVALIDARG;
    if (!(m_state & AC3STATE_OPEN)) return E_FAIL;
    // The output lost a frame: what follows it would play past the hole.
    if (FAILED(_Fault())) return _Fault();
    // The data lies in a page run of the OS services, or (flag 0x100) in
    // the caller's mapped memory described by its mapping record.
    BYTE* data = nullptr;
    if (d->Flags & HAWOB_FLAG_MAPPING) {
        const auto* record = static_cast<const HAMAPPINGRECORD*>(d->Pages);
        if (record->SystemAddress == nullptr || d->Length > record->Length ||
            (ULONG_PTR(record->SystemAddress) & (AC3_PAGE_BYTES - 1)) != d->Offset)
            return E_INVALIDARG;
        data = static_cast<BYTE*>(record->SystemAddress);
    } else {
        const ULONG range = m_os->GetPageRangeSize(d->Pages);
        BYTE* base = static_cast<BYTE*>(m_os->GetPageVirtAddr(d->Pages));
        if (base == nullptr || d->Offset >= range || d->Length > range - d->Offset) return E_INVALIDARG;
        data = base + d->Offset;
    }
    d->Data = data;
    d->Size = d->Length;
    d->Consumed = 0;
    d->Credited = 0;
    d->Added = 1;
    d->Next = nullptr;
    Lock(m_bufferLock);
    m_inQueue.InsertFirst(d);
    Unlock(m_bufferLock);
    _Update();
    return S_OK;
}

// Takes a free frame node and a descriptor of our own for one chunk, copies
// the chunk into the node and adds it. False when either is missing.
bool CasSoftAC3Client::_AddOwnChunk(const BYTE* bytes, ULONG length, ULONG flags)
{
    Lock(m_frameLock);
    tAC3Frame* node = m_freeFrames.RemoveLast();
    Unlock(m_frameLock);
    if (node == nullptr) return false;
    auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(AcquireBuffer());
    if (d == nullptr) {
        Lock(m_frameLock);
        m_freeFrames.InsertFirst(node);
        Unlock(m_frameLock);
        return false;
    }
    Lock(m_frameLock);
    m_filledFrames.InsertFirst(node);
    Unlock(m_frameLock);
    for (ULONG i = 0; i < length; ++i) node->pData[i] = bytes[i];
    node->cbData = length;
    d->Length = length;
    d->Offset = 0;
    d->Pages = node->hPages;
    d->Reserved3 = 0;
    d->Flags = flags;
    d->Owner = ApiFace();
    d->Context = node;
    d->Next = nullptr;
    if (FAILED(AddBuffer(d))) {
        // Not taken: the node and the descriptor go back at once.
        Lock(m_frameLock);
        m_filledFrames.Remove(node);
        m_freeFrames.InsertFirst(node);
        Unlock(m_frameLock);
        ReleaseBuffer(d);
        return false;
    }
    return true;
}

ULONG CasSoftAC3Client::_AppendToNewest(const BYTE* bytes, ULONG length, ULONG chunkSize)
{
    ULONG n = 0;
    Lock(m_bufferLock);
    // The newest chunk: the last one queued, or the current one when the
    // search has reached every chunk.
    HAWAVEOUTSTREAMBUFFER* d = m_inQueue.Count() != 0 ? m_inQueue.First() : m_current;
    auto* node = d != nullptr && d->Owner == ApiFace() ? static_cast<tAC3Frame*>(d->Context) : nullptr;
    if (node != nullptr && d->Size < chunkSize && node->cbData == d->Size) {
        n = chunkSize - d->Size;
        if (n > AC3_PAGE_BYTES - node->cbData) n = AC3_PAGE_BYTES - node->cbData;
        if (n > length) n = length;
        for (ULONG i = 0; i < n; ++i) node->pData[node->cbData + i] = bytes[i];
        node->cbData += n;
        d->Length += n;
        d->Size += n;
        const ULONG accumulated = m_accumulator + n;
        if (accumulated >= AC3_BURST_SPACING) d->Flags |= kNotifyFlag;
        m_accumulator = accumulated % AC3_BURST_SPACING;
    }
    Unlock(m_bufferLock);
    if (n != 0) _Update();
    return n;
}

HRESULT CasSoftAC3Client::DataFrames(BYTE* data, ULONG length, ULONG* taken)
{
    if (taken != nullptr) *taken = 0;
    if (m_mode != AC3_MODE_AC3API) return E_FAIL;
    if (!(m_state & (AC3STATE_RUNNING | AC3STATE_OPEN))) return S_OK;
    if (data == nullptr && length != 0) return E_POINTER;
    if (FAILED(_Fault())) return _Fault();
    ULONG done = 0;
    while (done < length) {
        Lock(m_bufferLock);
        const ULONG chunkSize = m_frameSize != 0 ? m_frameSize : 3072;
        Unlock(m_bufferLock);
        // Bytes of a short call go first into the newest chunk while the
        // search has not reached it: any feed size fills chunks, and the
        // frame nodes hold whole frames.
        const ULONG appended = _AppendToNewest(data + done, length - done, chunkSize);
        if (appended != 0) {
            done += appended;
            continue;
        }
        const ULONG chunk = length - done < chunkSize ? length - done : chunkSize;
        // The flag once per 6,144 bytes given: completions come back in
        // batches of about that much.
        ULONG accumulated = m_accumulator + chunk;
        const ULONG flags = accumulated >= AC3_BURST_SPACING ? kNotifyFlag : 0;
        if (!_AddOwnChunk(data + done, chunk, flags)) break;
        m_accumulator = accumulated % AC3_BURST_SPACING;
        done += chunk;
    }
    if (taken != nullptr) *taken = done;
    Ac3Trace("DF - DB:%x, DU:%x\n", length, done);
    // What was taken stays taken; the output's loss is said at once.
    return _Fault();
}

HRESULT CasSoftAC3Client::UpdateBuffer(ULONG offset, ULONG length)
{
    if (m_mode != AC3_MODE_WAVEBUFFER || m_cyclicBase == nullptr) return E_FAIL;
    // The caller keeps its range inside the cyclic buffer; one that does not
    // is refused before a byte is read.
    if (offset > m_cyclicSize || length > m_cyclicSize - offset) return E_INVALIDARG;
    if (FAILED(_Fault())) return _Fault();
    ULONG done = 0;
    while (done < length) {
        const ULONG chunk = length - done < AC3_PAGE_BYTES ? length - done : AC3_PAGE_BYTES;
        Lock(m_frameLock);
        const bool free = m_freeFrames.Count() != 0;
        Unlock(m_frameLock);
        if (!free) {
            // Every node is taken: hand everything back and try again.
            _ReturnBuffers(nullptr, nullptr, HAWOD_BUFFERSDONE);
            Lock(m_frameLock);
            const bool freed = m_freeFrames.Count() != 0;
            Unlock(m_frameLock);
            if (!freed) break;
        }
        if (!_AddOwnChunk(m_cyclicBase + offset + done, chunk, kNotifyFlag)) break;
        done += chunk;
    }
    return S_OK;
}

HRESULT CasSoftAC3Client::RevokeBuffers(PVOID first, PVOID last, ULONG* count)
{
    HAWAVEOUTSTREAMBUFFER* chain = _ReturnBuffers(static_cast<HAWAVEOUTSTREAMBUFFER*>(first),
                                                  static_cast<HAWAVEOUTSTREAMBUFFER*>(last), HAWOD_BUFFERSREVOKED);
    if (count != nullptr) {
        ULONG n = 0;
        for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr; d = d->Next) ++n;
        *count = n;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Positions.

void CasSoftAC3Client::_UpdateEstimateLocked()
{
    if (!(m_state & AC3STATE_RUNNING) || (m_state & AC3STATE_PAUSED) || m_timerMgr == nullptr) return;
    volatile ULONGLONG* counter = m_timerMgr->GetSampleCounter();
    if (counter == nullptr) return;
    const ULONGLONG now = *counter;
    m_estimatedBytes += 4 * (ULONG(now) - ULONG(m_lastTimer));
    m_lastTimer = now;
}

ULONG CasSoftAC3Client::_GetEstByteCount()
{
    Lock(m_bufferLock);
    _UpdateEstimateLocked();
    const ULONG value = m_estimatedBytes;
    Unlock(m_bufferLock);
    return value;
}

HRESULT CasSoftAC3Client::ByteCount(ULONG* count)
{
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (!(m_state & AC3STATE_RUNNING)) return _Fault();
    Lock(m_bufferLock);
    ULONG inFlight = m_current != nullptr ? m_current->Consumed : 0;
    for (const HAWAVEOUTSTREAMBUFFER* d = m_consumed.First(); d != nullptr; d = d->ListNext) inFlight += d->Size;
    ULONG value;
    if (m_state & AC3STATE_STARTPENDING) {
        _UpdateEstimateLocked();
        value = m_estimatedBytes < m_inputBytes ? m_estimatedBytes : m_inputBytes;
    } else {
        value = m_inputBytes > inFlight ? m_inputBytes - inFlight : 0;
    }
    if (value <= m_lastReported) {
        // Never backwards; a stalled position still creeps on while input
        // is in flight and the client plays.
        value = (m_state & AC3STATE_PAUSED) || inFlight == 0 ? m_lastReported : m_lastReported + 4;
    }
    m_lastReported = value;
    *count = value < m_inputBytes ? value : m_inputBytes;
    const HRESULT fault = m_fault;
    Unlock(m_bufferLock);
    return fault;
}

ULONG CasSoftAC3Client::GetSampleFrameCounter()
{
    ULONG bytes = 0;
    ByteCount(&bytes);
    return bytes / 4;
}

ULONG CasSoftAC3Client::GetPlaybackPosition()
{
    // Without a mapping there is no buffer to be in.
    if (m_cyclicSize == 0) return 0;
    Lock(m_bufferLock);
    _UpdateEstimateLocked();
    ULONG value = m_estimatedBytes;
    if (m_lastReported >= value) {
        Ac3Trace("Moving back:: BC:%x, PBC:%x\n", value, m_lastReported);
        value = m_lastReported;
    }
    m_lastReported = value;
    Unlock(m_bufferLock);
    return value % m_cyclicSize;
}

HRESULT CasSoftAC3Client::SetNotificationFrequency(ULONG frames)
{
    m_notifyBytes = frames * 4;
    if (m_timeout != nullptr) {
        m_timeout->Stop();
        m_timeout->SetCallback(reinterpret_cast<PVOID>(&TimeoutRoutine), 1, this);
        m_timeout->SetPeriod(frames, 48000, 100000);
    }
    return S_OK;
}

PVOID CasSoftAC3Client::GetCurrentBuffer(ULONG* credited)
{
    Lock(m_bufferLock);
    HAWAVEOUTSTREAMBUFFER* current = m_current;
    if (credited != nullptr) *credited = current != nullptr ? current->Credited : 0;
    Unlock(m_bufferLock);
    return current;
}

PVOID CasSoftAC3Client::DequeueCompletedBuffers()
{
    HAWAVEOUTSTREAMBUFFER* chain = nullptr;
    HAWAVEOUTSTREAMBUFFER** tail = &chain;
    Lock(m_bufferLock);
    while (HAWAVEOUTSTREAMBUFFER* d = m_consumed.RemoveLast()) {
        d->State = AC3BUF_DONE;
        d->Next = nullptr;
        *tail = d;
        tail = &d->Next;
    }
    Unlock(m_bufferLock);
    return chain;
}

// ---------------------------------------------------------------------------
// Transport.

void CasSoftAC3Client::_Start()
{
    Lock(m_bufferLock);
    m_state = (m_state & ~AC3STATE_PAUSED) | AC3STATE_RUNNING;
    Unlock(m_bufferLock);
    _Update();
    if (m_output != nullptr && _ReadyToPlay(m_output->GetQueuedBufferCount())) {
        Ac3Trace("Started : QueuedCount : %d\n", m_output->GetQueuedBufferCount());
        m_output->Play();
        Lock(m_bufferLock);
        m_state &= ~AC3STATE_STARTPENDING;
        Unlock(m_bufferLock);
    } else {
        Ac3Trace("Start Pending\n");
        Lock(m_bufferLock);
        m_state |= AC3STATE_STARTPENDING;
        Unlock(m_bufferLock);
    }
    Lock(m_bufferLock);
    if (m_timerMgr != nullptr) {
        volatile ULONGLONG* counter = m_timerMgr->GetSampleCounter();
        if (counter != nullptr) m_lastTimer = *counter;
    }
    Unlock(m_bufferLock);
    if (m_timeout != nullptr) m_timeout->Start();
}

void CasSoftAC3Client::_Pause()
{
    Lock(m_bufferLock);
    _UpdateEstimateLocked();
    m_state = (m_state & ~AC3STATE_STARTPENDING) | AC3STATE_PAUSED;
    Unlock(m_bufferLock);
    if (m_timeout != nullptr) m_timeout->Stop();
    if (m_output != nullptr) m_output->Pause();
}

void CasSoftAC3Client::_Stop()
{
    Lock(m_bufferLock);
    m_state &= ~(AC3STATE_RUNNING | AC3STATE_STARTPENDING);
    Unlock(m_bufferLock);
    if (m_timeout != nullptr) m_timeout->Stop();
    if (m_output != nullptr) m_output->Pause();
    _ReturnBuffers(nullptr, nullptr, HAWOD_BUFFERSDONE);
    Lock(m_bufferLock);
    m_current = nullptr;
    m_inputBytes = m_lastReported = m_fedTotal = m_playedEstimate = m_estimatedBytes = 0;
    m_returnedCredit = 0;
    m_accumulator = 0;
    m_frameSize = 0;
    m_preambleSplit = m_payloadFollows = false;
    m_carryCount = 0;
    m_starvation = 0;
    m_lastSyncBytes = 0;
    m_heldFrame = 0;
    __atomic_store_n(&m_fault, S_OK, __ATOMIC_RELEASE);
    Unlock(m_bufferLock);
}

// ---------------------------------------------------------------------------
// The decode loop.

void CasSoftAC3Client::_Update()
{
    // One loop at a time. A caller that finds one running leaves its
    // increment as a sign of more work: the running loop goes round once
    // more before it lets go, so no work is left behind.
    if (__atomic_add_fetch(&m_loopGuard, 1, __ATOMIC_SEQ_CST) != 1) return;
    for (;;) {
        if (m_output != nullptr && m_decoder != nullptr) {
            // A frame of another rate waits in the frame page until the
            // buffers of the old rate have played.
            if (m_heldFrame != 0 && m_output->GetQueuedBufferCount() == 0 && SUCCEEDED(_Fault())) {
                const ULONG held = m_heldFrame;
                m_heldFrame = 0;
                _DecodeFrame(held);
            }
            while (m_heldFrame == 0 && SUCCEEDED(_Fault()) && _SyncFrame()) {
                Lock(m_bufferLock);
                const ULONG frameSize = m_frameSize;
                Unlock(m_bufferLock);
                bool returnAll = false;
                const bool available = _IsFrameAvailable(frameSize, &returnAll);
                if (returnAll) {
                    _ReturnBuffers(nullptr, nullptr, HAWOD_BUFFERSDONE);
                    Ac3Trace("ERROR: Starving....Returning all buffers");
                }
                if (!available) break;
                if (frameSize == 0 || frameSize > AC3_PAGE_BYTES) break;
                if (_GetFrame(m_framePage, frameSize) < frameSize) break;
                _DecodeFrame(frameSize);
            }
            const ULONG queued = m_output->GetQueuedBufferCount();
            Lock(m_bufferLock);
            const ULONG state = m_state;
            bool play = false, pause = false;
            if ((state & AC3STATE_STARTPENDING) && _ReadyToPlay(queued)) {
                m_state &= ~AC3STATE_STARTPENDING;
                play = true;
            } else if ((state & AC3STATE_RUNNING) && !(state & (AC3STATE_STARTPENDING | AC3STATE_PAUSED)) &&
                       queued < kStarveQueued) {
                Ac3Trace("Pause Starving...QueueCount : %d\n", queued);
                _UpdateEstimateLocked();
                m_state |= AC3STATE_STARTPENDING;
                pause = true;
            }
            Unlock(m_bufferLock);
            if (play) m_output->Play();
            if (pause) m_output->Pause();
        }
        Hook("unguard");
        if (__atomic_sub_fetch(&m_loopGuard, 1, __ATOMIC_SEQ_CST) == 0) return;
        __atomic_store_n(&m_loopGuard, 1, __ATOMIC_SEQ_CST);
    }
}

bool CasSoftAC3Client::_ReadyToPlay(ULONG queued) const
{
    // A held frame waits for the queue to play: it starts however few
    // buffers are in it.
    return queued > kStartQueued || (m_heldFrame != 0 && queued != 0);
}

void CasSoftAC3Client::_DecodeFrame(ULONG frameSize)
{
    // The output plays at the frame's own rate, and the card converts it.
    // The wave-out stream takes a new rate from its next period on, so a
    // frame of another rate is held until what is queued has played.
    const ULONG rate = ac3sync::SampleRate(m_framePage, frameSize);
    if (rate != 0 && rate != m_output->SampleRate()) {
        if (m_output->GetQueuedBufferCount() != 0) {
            m_heldFrame = frameSize;
            return;
        }
        m_output->SetSampleRate(rate);
    }
    tMCBUFFER* buffer = nullptr;
    PVOID address = nullptr;
    ULONG size = 0;
    // No free output buffer: the frame is dropped.
    if (FAILED(m_output->GetBuffer(&buffer, &address, &size))) return;
    if (size < kPcmFrameBytes) {
        m_output->ReturnBuffer(buffer);
        return;
    }
    auto* pcm = static_cast<SHORT*>(address);
    if (rate == 0) {
        // A bit-stream id the decoder does not take plays as silence, so
        // that positions move on as for any frame.
        for (ULONG i = 0; i < kPcmFrameBytes / sizeof(SHORT); ++i) pcm[i] = 0;
    } else {
        // Read before decoding: the decoder turns the frame's byte order.
        const int acmod = ac3sync::Acmod(m_framePage, frameSize);
        FpuBracket fpu(m_math, m_fpuSize);
        m_decoder->ac3_decode(m_framePage, frameSize, pcm);
        if (acmod == 2 && m_patch != nullptr) m_patch->DoPrologicPatch(pcm, kPcmFrameBytes);
    }
    const HRESULT queued = m_output->QueueBuffer(buffer, kPcmFrameBytes);
    if (FAILED(queued)) {
        Lock(m_bufferLock);
        _FaultLocked(queued);
        Unlock(m_bufferLock);
    }
}

void CasSoftAC3Client::_FaultLocked(HRESULT hr)
{
    if (SUCCEEDED(m_fault)) __atomic_store_n(&m_fault, hr, __ATOMIC_RELEASE);
}

bool CasSoftAC3Client::_FindSync(const BYTE* bytes, ULONG count, ULONG* position)
{
    if (m_mode == AC3_MODE_AC3API) {
        ULONG at = 0, frameBytes = 0;
        if (!ac3sync::FindRawFrame(bytes, count, &at, &frameBytes)) return false;
        m_frameSize = frameBytes;
        *position = at;
        return true;
    }
    // IEC 61937 bursts of AC-3 data.
    if (m_payloadFollows && ac3sync::PayloadBegins(bytes, count)) {
        *position = 0;
        return true;
    }
    m_payloadFollows = false;
    ULONG i = 0;
    if (m_preambleSplit) {
        // The preamble was cut at the end of the last buffer: its rest
        // begins this one.
        m_preambleSplit = false;
        const ULONG lacking = ac3sync::kBurstHeaderBytes - m_carryCount;
        if (count > lacking) {
            for (ULONG k = 0; k < lacking; ++k) m_carry[m_carryCount + k] = bytes[k];
            i = lacking;
            ULONG frameBytes = 0;
            if (ac3sync::BurstHeader(m_carry, &frameBytes)) {
                m_frameSize = frameBytes;
                m_payloadFollows = true;
                *position = i;
                return true;
            }
        }
        m_carryCount = 0;
    }
    auto word32 = [bytes](ULONG at) {
        return ULONG(bytes[at]) | ULONG(bytes[at + 1]) << 8 | ULONG(bytes[at + 2]) << 16 | ULONG(bytes[at + 3]) << 24;
    };
    while (count - i >= ac3sync::kBurstHeaderBytes) {
        if (word32(i) == 0) {
            i += 4;
            continue;
        }
        ULONG frameBytes = 0;
        if (ac3sync::BurstHeader(bytes + i, &frameBytes)) {
            m_frameSize = frameBytes;
            m_payloadFollows = true;
            *position = i + ac3sync::kBurstHeaderBytes;
            return true;
        }
        ++i;
    }
    // Fewer than eight bytes left: a preamble that begins here (Pa Pb
    // whole, or its first bytes at the very end) waits in the save area for
    // its rest at the start of the next buffer.
    while (i < count) {
        if (count - i >= 4 && word32(i) == 0) {
            i += 4;
        } else if (!ac3sync::PreambleBegins(bytes + i, count - i)) {
            ++i;
        } else {
            m_carryCount = count - i;
            for (ULONG k = 0; k < m_carryCount; ++k) m_carry[k] = bytes[i + k];
            m_preambleSplit = true;
            return false;
        }
    }
    return false;
}

// Silence for input without bursts (mode 1): one output buffer per 6,144
// input bytes since the last sync. The buffer lock is held.
void CasSoftAC3Client::_QueueSilence(ULONG distance)
{
    for (ULONG left = distance; left >= AC3_BURST_SPACING; left -= AC3_BURST_SPACING) {
        Ac3Trace("Silence: %x\n", left);
        tMCBUFFER* buffer = nullptr;
        PVOID address = nullptr;
        ULONG size = 0;
        if (FAILED(m_output->GetBuffer(&buffer, &address, &size))) break;
        BYTE* bytes = static_cast<BYTE*>(address);
        for (ULONG k = 0; k < size; ++k) bytes[k] = 0;
        const HRESULT queued = m_output->QueueBuffer(buffer, size);
        if (FAILED(queued)) {
            _FaultLocked(queued);
            break;
        }
        if (m_frameSize == 0) m_frameSize = AC3_BURST_SPACING;
        m_fedTotal += m_frameSize;
        m_current->Credited += m_frameSize;
    }
    m_lastSyncBytes = m_inputBytes - distance % AC3_BURST_SPACING;
}

bool CasSoftAC3Client::_SyncFrame()
{
    bool found = false;
    Lock(m_bufferLock);
    while (!found && SUCCEEDED(m_fault) && m_output->GetAvailableBufferCount() > 0) {
        if (m_current == nullptr) {
            m_current = m_inQueue.RemoveLast();
            if (m_current == nullptr) break;
        }
        HAWAVEOUTSTREAMBUFFER* d = m_current;
        const ULONG rest = d->Size - d->Consumed;
        ULONG position = 0;
        if (_FindSync(static_cast<const BYTE*>(d->Data) + d->Consumed, rest, &position)) {
            d->Consumed += position;
            m_inputBytes += position;
            m_lastSyncBytes = m_inputBytes;
            found = true;
            if (d->Consumed < d->Size) break;
            // The frame begins in the next buffer: this one is used up.
        } else if (m_mode == AC3_MODE_AC3API && _RawSyncAcross(d, &position, &found)) {
            // A syncframe begins in the last bytes and its header runs on
            // into the next buffer: it is there (found), or not yet (the
            // buffer stays current, its tail waiting for the next input).
            d->Consumed += position;
            m_inputBytes += position;
            if (found) m_lastSyncBytes = m_inputBytes;
            break;
        } else {
            d->Consumed += rest;
            m_inputBytes += rest;
            if (m_mode == AC3_MODE_WAVESTREAM) _QueueSilence(m_inputBytes - m_lastSyncBytes);
            // Raw input: the newest chunk stays current while its node can
            // take the next call's first bytes, so that calls of a few bytes
            // do not take a node each.
            if (m_mode == AC3_MODE_AC3API && m_inQueue.Count() == 0 &&
                static_cast<const tAC3Frame*>(d->Context)->cbData < AC3_PAGE_BYTES)
                break;
        }
        m_consumed.InsertFirst(d);
        m_current = nullptr;
    }
    Unlock(m_bufferLock);
    return found;
}

bool CasSoftAC3Client::_RawSyncAcross(const HAWAVEOUTSTREAMBUFFER* d, ULONG* position, bool* found)
{
    // A syncframe starting in the last five bytes has its sync word or its
    // frame-size byte (the fifth, or the sixth when byte-swapped) beyond the
    // buffer's end: the search looks at those bytes followed by the ones
    // queued after them.
    const ULONG rest = d->Size - d->Consumed;
    const ULONG tail = rest < kRawTailBytes ? rest : kRawTailBytes;
    BYTE window[kRawTailBytes + kRawHeaderBytes];
    const BYTE* end = static_cast<const BYTE*>(d->Data) + d->Size;
    ULONG have = 0;
    for (const BYTE* p = end - tail; p < end; ++p) window[have++] = *p;
    for (const HAWAVEOUTSTREAMBUFFER* q = m_inQueue.Last(); q != nullptr && have < sizeof window; q = q->ListPrev)
        for (ULONG k = q->Consumed; k < q->Size && have < sizeof window; ++k)
            window[have++] = static_cast<const BYTE*>(q->Data)[k];
    ULONG at = 0, frameBytes = 0;
    if (ac3sync::FindRawFrame(window, have, &at, &frameBytes) && at < tail) {
        m_frameSize = frameBytes;
        *position = rest - tail + at;
        *found = true;
        return true;
    }
    // Everything a sync in the tail needs was there and none is: the tail
    // is consumed with the rest. Else a byte that may begin one waits.
    *found = false;
    if (have == sizeof window) return false;
    for (ULONG k = 0; k < tail; ++k) {
        if (window[k] == 0x0B || window[k] == 0x77) {
            *position = rest - tail + k;
            return true;
        }
    }
    return false;
}

bool CasSoftAC3Client::_IsFrameAvailable(ULONG frameSize, bool* returnAll)
{
    Lock(m_bufferLock);
    ULONG have = m_current != nullptr ? m_current->Size - m_current->Consumed : 0;
    for (const HAWAVEOUTSTREAMBUFFER* d = m_inQueue.Last(); d != nullptr && have < frameSize; d = d->ListPrev)
        have += d->Size - d->Consumed;
    const bool available = have >= frameSize;
    if (available) {
        m_starvation = 0;
    } else if (m_starvation > kStarveLimit) {
        *returnAll = true;
        m_starvation = 0;
    }
    Unlock(m_bufferLock);
    return available;
}

ULONG CasSoftAC3Client::_GetFrame(BYTE* destination, ULONG frameSize)
{
    ULONG copied = 0;
    Lock(m_bufferLock);
    m_payloadFollows = false;
    while (copied < frameSize) {
        if (m_current == nullptr) {
            m_current = m_inQueue.RemoveLast();
            if (m_current == nullptr) break;
        }
        HAWAVEOUTSTREAMBUFFER* d = m_current;
        const ULONG rest = d->Size - d->Consumed;
        const ULONG take = rest < frameSize - copied ? rest : frameSize - copied;
        const BYTE* from = static_cast<const BYTE*>(d->Data) + d->Consumed;
        for (ULONG k = 0; k < take; ++k) destination[copied + k] = from[k];
        copied += take;
        d->Consumed += take;
        d->Credited += take;
        m_fedTotal += take;
        m_inputBytes += take;
        if (d->Consumed >= d->Size) {
            m_consumed.InsertFirst(d);
            m_current = nullptr;
        }
    }
    Unlock(m_bufferLock);
    return copied;
}

// ---------------------------------------------------------------------------
// Output completion and handing back.

void CasSoftAC3Client::_MultiChannelCallback(MultiChannelPlayStream* stream, ULONG bytes)
{
    auto* client = static_cast<CasSoftAC3Client*>(stream->GetUserData());
    if (client != nullptr) client->_PlayedOutput(bytes);
}

void CasSoftAC3Client::_PlayedOutput(ULONG bytes)
{
    Lock(m_bufferLock);
    ++m_starvation;
    const ULONGLONG raised = ULONGLONG(m_frameSize) * bytes / kPcmFrameBytes;
    const ULONGLONG estimate = m_playedEstimate + raised;
    m_playedEstimate = estimate > m_fedTotal ? m_fedTotal : ULONG(estimate);
    Unlock(m_bufferLock);
    _Update();
    _NotifyCompletedBuffers();
}

void CasSoftAC3Client::_NotifyCompletedBuffers()
{
    HAWAVEOUTSTREAMBUFFER* chain = nullptr;
    Lock(m_bufferLock);
    if (!(m_state & AC3STATE_PAUSED)) {
        bool notify = false;
        while (HAWAVEOUTSTREAMBUFFER* d = m_consumed.Last()) {
            if (ULONGLONG(m_returnedCredit) + d->Credited > m_playedEstimate) break;
            m_consumed.Remove(d);
            m_returnedCredit += d->Credited;
            d->State = AC3BUF_DONE;
            d->Next = nullptr;
            if (m_readyLast != nullptr)
                m_readyLast->Next = d;
            else
                m_readyFirst = d;
            m_readyLast = d;
            if (d->Flags & kNotifyFlag) notify = true;
        }
        if (notify) {
            chain = m_readyFirst;
            m_readyFirst = m_readyLast = nullptr;
        }
    }
    const HAWAVEOUTSTREAMCALLBACK callback = m_streamCallback;
    Unlock(m_bufferLock);
    if (chain != nullptr && callback != nullptr) callback(StreamFace(), HAWOD_BUFFERSDONE, chain);
}

HAWAVEOUTSTREAMBUFFER* CasSoftAC3Client::_ReturnBuffers(HAWAVEOUTSTREAMBUFFER* first, HAWAVEOUTSTREAMBUFFER* last,
                                                        HAWODMESSAGETYPE message)
{
    HAWAVEOUTSTREAMBUFFER* result = nullptr;
    HAWAVEOUTSTREAMBUFFER** tail = &result;
    auto add = [&tail](HAWAVEOUTSTREAMBUFFER* d) {
        d->State = AC3BUF_DONE;
        d->Next = nullptr;
        *tail = d;
        tail = &d->Next;
    };
    bool flush = false;
    Lock(m_bufferLock);
    if (first != nullptr) {
        // The caller's run from first to last along the chain links; every
        // descriptor of it that is with the client comes back. The walk
        // ends at last, at the chain's end, or after as many steps as the
        // client holds descriptors.
        ULONG held = m_inQueue.Count() + m_consumed.Count() + 1;
        for (const HAWAVEOUTSTREAMBUFFER* r = m_readyFirst; r != nullptr; r = r->Next) ++held;
        HAWAVEOUTSTREAMBUFFER* d = first;
        for (ULONG steps = 0; d != nullptr && steps < held; ++steps) {
            HAWAVEOUTSTREAMBUFFER* next = d == last ? nullptr : d->Next;
            HAWAVEOUTSTREAMBUFFER** link = &m_readyFirst;
            HAWAVEOUTSTREAMBUFFER* before = nullptr;
            while (*link != nullptr && *link != d) {
                before = *link;
                link = &(*link)->Next;
            }
            if (*link == d) {
                *link = d->Next;
                if (m_readyLast == d) m_readyLast = before;
                Ac3Trace("R readydone: %x\n", d);
                add(d);
            } else if (m_consumed.Contains(d)) {
                m_consumed.Remove(d);
                m_inputBytes -= d->Size < m_inputBytes ? d->Size : m_inputBytes;
                flush = true;
                Ac3Trace("R done: %x\n", d);
                add(d);
            } else if (d == m_current) {
                m_inputBytes -= d->Consumed < m_inputBytes ? d->Consumed : m_inputBytes;
                m_current = nullptr;
                flush = true;
                Ac3Trace("R Current: %x\n", d);
                add(d);
            } else if (m_inQueue.Contains(d)) {
                m_inQueue.Remove(d);
                Ac3Trace("R Inqueue: %x\n", d);
                add(d);
            }
            d = next;
        }
    } else {
        Ac3Trace("RevokeAll\n");
        HAWAVEOUTSTREAMBUFFER* ready = m_readyFirst;
        m_readyFirst = m_readyLast = nullptr;
        while (ready != nullptr) {
            HAWAVEOUTSTREAMBUFFER* next = ready->Next;
            add(ready);
            ready = next;
        }
        while (HAWAVEOUTSTREAMBUFFER* d = m_consumed.RemoveLast()) {
            m_inputBytes -= d->Size < m_inputBytes ? d->Size : m_inputBytes;
            add(d);
        }
        if (m_current != nullptr) {
            m_inputBytes -= m_current->Consumed < m_inputBytes ? m_current->Consumed : m_inputBytes;
            add(m_current);
            m_current = nullptr;
        }
        while (HAWAVEOUTSTREAMBUFFER* d = m_inQueue.RemoveLast()) add(d);
        flush = m_mode == AC3_MODE_WAVESTREAM;
    }
    if (result != nullptr) m_lastSyncBytes = m_inputBytes;
    const HAWAVEOUTSTREAMCALLBACK callback = m_streamCallback;
    Unlock(m_bufferLock);
    // The flush was noted under the lock and runs without it: the output's
    // buffers coming back may call into the client.
    if (flush) _FlushOutput();
    if (result != nullptr && callback != nullptr) callback(StreamFace(), message, result);
    return result;
}

void CasSoftAC3Client::_FlushOutput()
{
    if (m_output == nullptr || m_output->GetQueuedBufferCount() == 0) return;
    m_output->DequeueAllBuffers();
    Lock(m_bufferLock);
    _UpdateEstimateLocked();
    m_fedTotal = 0;
    m_playedEstimate = 0;
    m_returnedCredit = 0;
    m_estimatedBytes = m_inputBytes;
    Unlock(m_bufferLock);
}

// The client's own completion routine in mode 0: frame nodes come back, and
// the pending event becomes due by count or by low water.
void STDMETHODCALLTYPE CasSoftAC3Client::_ApiRoutine(IhaWaveOutStream*, HAWODMESSAGETYPE message,
                                                     HAWAVEOUTSTREAMBUFFER* chain)
{
    if (chain == nullptr || (message != HAWOD_BUFFERSDONE && message != HAWOD_BUFFERSREVOKED)) return;
    auto* self = static_cast<CasSoftAC3Client*>(static_cast<IhaAC3Api*>(chain->Owner));
    bool due = false;
    ULONG dueSerial = 0;
    for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr;) {
        HAWAVEOUTSTREAMBUFFER* next = d->Next;
        const ULONG filled = self->_FreeNode(static_cast<tAC3Frame*>(d->Context));
        self->Lock(self->m_bufferLock);
        const ULONG completed = ++self->m_completedNodes;
        if (message != HAWOD_BUFFERSREVOKED && self->m_pendingEvent != 0 &&
            ((self->m_everyN != 0 && completed % self->m_everyN == 0) ||
             ULONGLONG(filled) * self->m_frameSize <= self->m_lowWater)) {
            due = true;
            dueSerial = self->m_eventSerial;
        }
        self->Unlock(self->m_bufferLock);
        self->ReleaseBuffer(d);
        d = next;
    }
    if (!due) return;
    self->Hook("signal");
    // The event stays pending: it is signalled again when due again. It is
    // signalled under the lock, and only while it is the event found due:
    // one swapped meanwhile went back unsignalled, and its successor was
    // not due by its own terms.
    self->Lock(self->m_bufferLock);
    if (self->m_eventSerial == dueSerial && self->m_eventCallback != nullptr)
        self->m_eventCallback(NOTIFY_MSG_SIGNAL, self->m_eventContext, self->m_pendingEvent);
    self->Unlock(self->m_bufferLock);
}

// The client's own completion routine in mode 2: the frame nodes come back.
void STDMETHODCALLTYPE CasSoftAC3Client::_CyclicRoutine(IhaWaveOutStream*, HAWODMESSAGETYPE message,
                                                        HAWAVEOUTSTREAMBUFFER* chain)
{
    if (chain == nullptr || (message != HAWOD_BUFFERSDONE && message != HAWOD_BUFFERSREVOKED)) return;
    auto* self = static_cast<CasSoftAC3Client*>(static_cast<IhaAC3Api*>(chain->Owner));
    for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr;) {
        HAWAVEOUTSTREAMBUFFER* next = d->Next;
        self->_FreeNode(static_cast<tAC3Frame*>(d->Context));
        self->ReleaseBuffer(d);
        d = next;
    }
}

ULONG CasSoftAC3Client::_FreeNode(tAC3Frame* node)
{
    Lock(m_frameLock);
    if (node != nullptr && m_filledFrames.Contains(node)) {
        m_filledFrames.Remove(node);
        m_freeFrames.InsertFirst(node);
    }
    const ULONG filled = m_filledFrames.Count();
    Unlock(m_frameLock);
    return filled;
}

void STDMETHODCALLTYPE CasSoftAC3Client::TimeoutRoutine(void* context)
{
    auto* self = static_cast<CasSoftAC3Client*>(context);
    if (self->m_mode == AC3_MODE_WAVESTREAM && (self->m_state & AC3STATE_STARTPENDING)) {
        Ac3Trace("Time Out Notify: Queued:%d,InQueue:%d,DoneQueue:%d\n", self->m_output->GetQueuedBufferCount(),
                 self->m_inQueue.Count(), self->m_consumed.Count());
        self->Lock(self->m_bufferLock);
        if (self->m_frameSize == 0) {
            Ac3Trace("FrameSize = 0\n");
            self->m_frameSize = AC3_BURST_SPACING;
        }
        self->Unlock(self->m_bufferLock);
        self->_PlayedOutput(kPcmFrameBytes);
    }
    if (self->m_bufferCallback != nullptr) self->m_bufferCallback(self->BufferFace(), HAWOD_TIMERTICK);
}
