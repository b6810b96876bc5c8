/*
 * Stands in for the OS page and lock services and for a wave-out device, and records what the code
 * under test does with them. PagesOsSrv tracks page runs and one spin lock, and notes misuse as
 * text in errors. A stream lends out descriptors, queues them in AddBuffer and, on Complete or
 * Stop, passes them as a chain to the callback given at creation, which is expected to release or
 * reuse them. Streams log their calls and remain in the device's list after their last Release.
 */
#include "fake_waveout.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace tvtest {

// ------------------------------------------------------------ PagesOsSrv

PagesOsSrv::~PagesOsSrv()
{
    for (Run* run : m_runs) delete run;
}

// Counts runs and not locks: a run locked twice adds one.
long PagesOsSrv::LockedRuns() const
{
    long n = 0;
    for (const Run* run : m_runs) n += run->locks > 0;
    return n;
}

// Only the start address of a run matches; an address inside one gives -1, as does an unknown one.
long PagesOsSrv::RunSize(const void* address) const
{
    for (const Run* run : m_runs)
        if (run->bytes.data() == address) return long(run->bytes.size());
    return -1;
}

HRESULT PagesOsSrv::CreateSpinLock(void** lock, ITvDevice* device)
{
    *lock = nullptr;
    if (device != nullptr) errors.push_back("spin lock at a device's level");
    if (Due(failSpinLock)) return E_OUTOFMEMORY;
    *lock = &m_lock;
    ++m_liveLocks;
    return S_OK;
}

HRESULT PagesOsSrv::DestroySpinLock(void* lock)
{
    if (lock != &m_lock) errors.push_back("DestroySpinLock of an unknown lock");
    --m_liveLocks;
    return S_OK;
}

HRESULT PagesOsSrv::AcquireSpinLock(void* lock)
{
    if (lock != &m_lock) {
        errors.push_back("AcquireSpinLock of an unknown lock");
        return E_FAIL;
    }
    // Checked before lock(), so a nested acquire by the same thread is reported and refused, not
    // attempted.
    if (LockHeldHere()) {
        errors.push_back("spin lock taken twice by one thread");
        return E_FAIL;
    }
    m_lock.lock();
    m_holder = std::this_thread::get_id();
    return S_OK;
}

HRESULT PagesOsSrv::ReleaseSpinLock(void* lock)
{
    if (lock != &m_lock || !LockHeldHere()) {
        errors.push_back("ReleaseSpinLock of a lock not held");
        return E_FAIL;
    }
    // Cleared while the lock is still held; done after unlock, it could wipe out the id of the
    // next holder.
    m_holder = std::thread::id();
    m_lock.unlock();
    return S_OK;
}

// The pointer is only compared with the known runs and not read through, so a freed or foreign one
// can be reported under the caller's name.
PagesOsSrv::Run* PagesOsSrv::Find(void* pages, const char* caller)
{
    Run* run = static_cast<Run*>(pages);
    if (m_runs.count(run) != 0) return run;
    errors.push_back(std::string(caller) + " of an unknown run");
    return nullptr;
}

void* PagesOsSrv::AllocPages(ULONG size, ULONG flags)
{
    if (flags != 0) errors.push_back("AllocPages flags");
    if (Due(failAllocPages)) return nullptr;
    Run* run = new Run;
    // New pages hold 0xA5 in each byte, so code that counts on zeroed pages shows up.
    run->bytes.assign(size, 0xA5);
    m_runs.insert(run);
    return run;
}

HRESULT PagesOsSrv::FreePages(void* pages)
{
    Run* run = Find(pages, "FreePages");
    if (run == nullptr) return E_FAIL;
    // Reported, but the run is freed all the same.
    if (run->locks != 0) errors.push_back("FreePages of a locked run");
    m_runs.erase(run);
    delete run;
    return S_OK;
}

HRESULT PagesOsSrv::LockPages(void* pages)
{
    Run* run = Find(pages, "LockPages");
    if (run == nullptr) return E_FAIL;
    // A failed lock leaves the count as it was, so the caller owes no UnlockPages for it.
    if (Due(failLockPages)) return E_FAIL;
    ++run->locks;
    return S_OK;
}

HRESULT PagesOsSrv::UnlockPages(void* pages)
{
    Run* run = Find(pages, "UnlockPages");
    if (run == nullptr) return E_FAIL;
    // Refused before the decrement, so the count cannot fall below zero.
    if (run->locks == 0) {
        errors.push_back("UnlockPages of a run not locked");
        return E_FAIL;
    }
    --run->locks;
    return S_OK;
}

void* PagesOsSrv::GetPageVirtAddr(void* pages)
{
    Run* run = Find(pages, "GetPageVirtAddr");
    if (run == nullptr) return nullptr;
    if (Due(failMapPages)) return nullptr;
    return run->bytes.data();
}

// ------------------------------------------------------ FakeWaveOutDevice

FakeWaveOutDevice::~FakeWaveOutDevice()
{
    // Streams are deleted here and not in Release, so their logs and counts can be read after the
    // client has let go.
    for (FakeWaveOutStream* stream : streams) delete stream;
}

HRESULT FakeWaveOutDevice::QueryInterface(REFIID iid, void** out)
{
    *out = nullptr;
    if (iid != IID_IhaWaveOutDevice && iid != IID_ITvUnknown) return E_NOINTERFACE;
    *out = static_cast<IhaWaveOutDevice*>(this);
    AddRef();
    return S_OK;
}

HRESULT FakeWaveOutDevice::CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs, HAWAVEOUTSTREAMCALLBACK routine,
                                         ULONG reserved, IhaWaveOutStream** stream)
{
    // The call is recorded before any refusal, so failed attempts are counted as well. Whatever
    // the count, only the first configuration is used and at most one stream is made.
    ++createCalls;
    lastCount = count;
    lastReserved = reserved;
    lastConfig = *configs[0];
    // Held by the device and not by the stream: a later creation replaces the routine for the
    // earlier streams too.
    callback = routine;
    *stream = nullptr;
    // With nullStream set and a success code in createResult, the caller gets success together
    // with a null stream.
    if (FAILED(createResult) || nullStream) return createResult;
    // Released streams are still in the list, so only those with references count. With a limit of
    // 1, a second creation fails until the first stream is released.
    if (streamLimit != 0 && ULONG(std::count_if(streams.begin(), streams.end(),
                                                [](FakeWaveOutStream* s) { return s->Refs() > 0; })) >= streamLimit)
        return E_FAIL;
    streams.push_back(new FakeWaveOutStream(this));
    streams.back()->userData = ULONG_PTR(configs[0]->UserData);
    streams.back()->rate = configs[0]->SampleRate;
    // Runs once the stream's rate and user data are set but before the caller has the stream, so
    // the hook can install onAdd ahead of the first buffer.
    if (onCreate) onCreate(streams.back());
    *stream = streams.back();
    return S_OK;
}

HRESULT FakeWaveOutDevice::CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG, IhaWaveOutBuffer** buffer)
{
    *buffer = nullptr;
    return E_NOTIMPL;
}

// ------------------------------------------------------ FakeWaveOutStream

HRESULT FakeWaveOutStream::SetSampleRate(ULONG newRate)
{
    calls.push_back("Rate " + std::to_string(newRate));
    rate = newRate;
    return S_OK;
}

HRESULT FakeWaveOutStream::QueryInterface(REFIID, void** out)
{
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG FakeWaveOutStream::Release()
{
    calls.push_back("Release");
    // Only counts down; the device owns the object.
    return ULONG(--m_refs);
}

HRESULT FakeWaveOutStream::Play()
{
    calls.push_back("Play");
    return transportResult;
}

HRESULT FakeWaveOutStream::Pause()
{
    calls.push_back("Pause");
    return transportResult;
}

HRESULT FakeWaveOutStream::Stop()
{
    calls.push_back("Stop");
    // The buffers come back inside this call, before Stop returns. The number is taken once, so
    // buffers that the callback adds stay queued; with nothing pending no message is sent.
    Complete(pending.size(), stopMessage);
    return transportResult;
}

HRESULT FakeWaveOutStream::SetSendLevel(ULONG send, ULONG left, ULONG right)
{
    char text[64];
    snprintf(text, sizeof(text), "SendLevel %lu %lu %lu", send, left, right);
    calls.push_back(text);
    return transportResult;
}

HRESULT FakeWaveOutStream::SetChannelVolume(ULONG left, ULONG right)
{
    char text[64];
    snprintf(text, sizeof(text), "Volume %lu %lu", left, right);
    calls.push_back(text);
    return transportResult;
}

HAWAVEOUTSTREAMBUFFER* FakeWaveOutStream::NewDescriptor()
{
    auto* descriptor = new HAWAVEOUTSTREAMBUFFER;
    // Not zeroed: the caller fills every word it relies on.
    std::memset(descriptor, 0xCC, sizeof(*descriptor));
    // Remembers which descriptors are live, so ReleaseBuffer can tell its own from others.
    m_descriptors.insert(descriptor);
    ++m_liveDescriptors;
    return descriptor;
}

PVOID FakeWaveOutStream::AcquireBuffer()
{
    if (acquireFails) return nullptr;
    return NewDescriptor();
}

HRESULT FakeWaveOutStream::ReleaseBuffer(PVOID buffer)
{
    auto* descriptor = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    // An unknown descriptor, or one released before, is refused here before anything reads it.
    if (m_descriptors.erase(descriptor) == 0) return E_INVALIDARG;
    // A descriptor may be released while still queued; left in pending, it would be a dangling
    // pointer for Complete.
    for (auto it = pending.begin(); it != pending.end(); ++it)
        if (*it == descriptor) {
            pending.erase(it);
            break;
        }
    delete descriptor;
    --m_liveDescriptors;
    return S_OK;
}

HRESULT FakeWaveOutStream::AddBuffer(PVOID buffer)
{
    // On failure nothing is queued or changed, and the descriptor stays the caller's to release.
    if (FAILED(addResult)) return addResult;
    auto* descriptor = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
    descriptor->Size = descriptor->Length;
    descriptor->Added = 1;
    // A copy, so tests can still examine the buffer after its descriptor is deleted.
    added.push_back(*descriptor);
    pending.push_back(descriptor);
    // Called after queueing, so the hook finds this buffer at the back of pending.
    if (onAdd) onAdd(descriptor);
    return S_OK;
}

// Takes up to n buffers, oldest first, and sends them in one message; an n above the queue's
// length takes what is there. If the queue is empty and n is not zero, the message still goes out,
// with a null chain.
void FakeWaveOutStream::Complete(size_t n, HAWODMESSAGETYPE message)
{
    if (n == 0 || m_device->callback == nullptr) return;
    HAWAVEOUTSTREAMBUFFER* first = nullptr;
    // Points at the place where the next descriptor's address belongs. For two buffers A and B,
    // first becomes A, A's Next becomes B, and B's Next is set to null after the loop.
    HAWAVEOUTSTREAMBUFFER** link = &first;
    for (size_t i = 0; i < n && !pending.empty(); ++i) {
        HAWAVEOUTSTREAMBUFFER* descriptor = pending.front();
        pending.pop_front();
        *link = descriptor;
        link = &descriptor->Next;
    }
    *link = nullptr;
    // The buffers have left pending by now, so the callback may release them or add new ones
    // without disturbing the loop.
    Send(message, first);
}

void FakeWaveOutStream::Send(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
{
    // The routine is not checked here, as it is in Complete, so a stream must have been created
    // with one before a direct call.
    m_device->callback(this, message, chain);
}

}  // namespace tvtest
