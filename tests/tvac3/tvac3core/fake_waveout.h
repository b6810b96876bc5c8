// Test doubles for the multichannel output stream: OS services with page
// runs and a real spin lock (counted, with faults to inject), and a
// wave-out device whose stream keeps added descriptors until the test plays
// them, handing them back through the notification routine in order.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_ossrv.h"
#include "iha.h"

namespace tvtest {

class PagesOsSrv : public tvfake::FakeOsSrv {
public:
    ~PagesOsSrv();
    // References taken and not yet released.
    long Refs() const { return m_refs; }
    long LiveRuns() const { return long(m_runs.size()); }
    long LockedRuns() const;
    long LiveLocks() const { return m_liveLocks; }
    // True while the calling thread holds a spin lock of these services.
    bool LockHeldHere() const { return m_holder == std::this_thread::get_id(); }
    // Size and lock count of the run that maps address; -1 when none does.
    long RunSize(const void* address) const;

    // Faults: the n-th call from now (1 = the next) fails; 0 = none.
    long failSpinLock = 0;
    long failAllocPages = 0;
    long failLockPages = 0;
    long failMapPages = 0;

    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_refs); }
    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice* device) override;
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE AcquireSpinLock(void* lock) override;
    HRESULT STDMETHODCALLTYPE ReleaseSpinLock(void* lock) override;
    void* STDMETHODCALLTYPE AllocPages(ULONG size, ULONG flags) override;
    HRESULT STDMETHODCALLTYPE FreePages(void* pages) override;
    HRESULT STDMETHODCALLTYPE LockPages(void* pages) override;
    HRESULT STDMETHODCALLTYPE UnlockPages(void* pages) override;
    void* STDMETHODCALLTYPE GetPageVirtAddr(void* pages) override;

    // Misuse seen (unknown handles, unlock of an unlocked run, a lock taken
    // twice by one thread): empty when all was well.
    std::vector<std::string> errors;

private:
    struct Run {
        std::vector<unsigned char> bytes;
        long locks = 0;
    };
    Run* Find(void* pages, const char* caller);
    static bool Due(long& counter) { return counter > 0 && --counter == 0; }
    long m_refs = 0;
    std::set<Run*> m_runs;
    long m_liveLocks = 0;
    std::mutex m_lock;  // every spin lock handed out is this one lock
    std::atomic<std::thread::id> m_holder{};
};

class FakeWaveOutStream;

class FakeWaveOutDevice : public IhaWaveOutDevice {
public:
    ~FakeWaveOutDevice();
    long Refs() const { return m_refs; }
    // What the last CreateStreams got.
    ULONG createCalls = 0;
    ULONG lastCount = 0;
    ULONG lastReserved = 0;
    HAWAVESTREAMCONFIG lastConfig{};
    HAWAVEOUTSTREAMCALLBACK callback = nullptr;
    // Faults: CreateStreams returns this (a failure hands out nothing);
    // with nullStream it succeeds and hands out nothing.
    HRESULT createResult = S_OK;
    bool nullStream = false;
    // As the card's slots: CreateStreams fails with E_FAIL while this many
    // streams are held (0: no limit).
    ULONG streamLimit = 0;
    // Called with each stream as it is made.
    std::function<void(FakeWaveOutStream*)> onCreate;
    // Streams handed out (owned by the device).
    std::vector<FakeWaveOutStream*> streams;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_refs); }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG reserved,
                                            IhaWaveOutStream** stream) override;
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG,
                                            IhaWaveOutBuffer** buffer) override;

private:
    long m_refs = 0;
};

class FakeWaveOutStream final : public IhaWaveOutStream {
public:
    explicit FakeWaveOutStream(FakeWaveOutDevice* device) : m_device(device) {}
    long Refs() const { return m_refs; }
    long LiveDescriptors() const { return m_liveDescriptors; }
    // Transport and level calls in order ("Play", "Pause", "Stop",
    // "Release", "SendLevel a b c", "Volume a b").
    std::vector<std::string> calls;
    // Descriptors added and not yet handed back, oldest first, as they
    // were when added.
    std::deque<HAWAVEOUTSTREAMBUFFER*> pending;
    std::vector<HAWAVEOUTSTREAMBUFFER> added;
    // Called with each descriptor as it is added.
    std::function<void(const HAWAVEOUTSTREAMBUFFER*)> onAdd;
    // The user data of the configuration it was made with, or as set.
    ULONG_PTR userData = 0;
    // The sample rate it was made with, or as set ("Rate n" in calls).
    ULONG rate = 0;
    // Stop hands every pending descriptor back with this message.
    HAWODMESSAGETYPE stopMessage = HAWOD_BUFFERSREVOKED;
    // Faults.
    bool acquireFails = false;
    HRESULT addResult = S_OK;
    HRESULT transportResult = S_OK;
    // Hands the oldest n pending descriptors back in one chain.
    void Complete(size_t n, HAWODMESSAGETYPE message = HAWOD_BUFFERSDONE);
    // Sends a chain of the given descriptors as they are.
    void Send(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain);
    HAWAVEOUTSTREAMBUFFER* NewDescriptor();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Play() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG rate) override;
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return rate; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetPriority() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return userData; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG send, ULONG left, ULONG right) override;
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG left, ULONG right) override;
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetBufferState(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE AcquireBuffer() override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) override;
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID, PVOID, ULONG*) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE SetLoopMode(ULONG) override {}
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG*) override { return nullptr; }
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override { return nullptr; }

private:
    FakeWaveOutDevice* m_device;
    long m_refs = 1;
    long m_liveDescriptors = 0;
    std::set<HAWAVEOUTSTREAMBUFFER*> m_descriptors;
};

}  // namespace tvtest
