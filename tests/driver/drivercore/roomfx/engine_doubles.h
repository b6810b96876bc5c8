// Doubles of what the room-effects engine asks of the audio device and the
// hardware abstraction: an audio device that answers the OS services and
// the hardware manager, a timer manager whose sample counter the test moves,
// and a wave-out device with the capability record a case gives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "iasossrv.h"
#include "idrivercore.h"
#include "iha.h"
#include "roomfxsource.h"
#include "roomfxtap.h"
#include "stubhwmgr.h"
#include "stubtvdevice.h"

// A timeout the test fires by hand.
class TimeoutDouble final : public IhaTimeout {
public:
    // The out pointer is cleared before the refusal, so a caller that ignores the result holds
    // null and not a stale pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is only a record for the test. The object belongs to the unique_ptr in
    // TimerDouble's list, so a Release down to 0 deletes nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        // The hook runs first, so during the first Start it still sees running false and starts 0.
        // This lets a test act in the gap between the decision to start and the start itself.
        if (onStart) onStart();
        running = true;
        ++starts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        // Only the flag drops. The routine, its context and the starts count stay, so Fire still
        // works after a Stop.
        running = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPeriod(ULONG f, ULONG r, ULONG) override
    {
        // The period is only noted for the test to read; no time passes here, and the third
        // argument is dropped.
        frames = f;
        rate = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCallback(PVOID r, ULONG, PVOID c) override
    {
        // The routine arrives as a plain pointer and must really have this signature and calling
        // convention, since Fire calls it through the cast type.
        routine = reinterpret_cast<void(STDMETHODCALLTYPE*)(void*)>(r);
        context = c;
        return S_OK;
    }
    // Calls the routine in the test's own thread, whether or not the timeout is running, and
    // leaves running as it was. SetCallback must have come first, because routine is null until
    // then.
    void Fire() { routine(context); }
    void(STDMETHODCALLTYPE* routine)(void*) = nullptr;
    void* context = nullptr;
    ULONG frames = 0, rate = 0, refs = 1, starts = 0;
    bool running = false;
    std::function<void()> onStart;  // before a Start takes effect
};

// Sample time stands still unless the test writes counter, so elapsed time seen through it is
// exact and repeatable.
class TimerDouble : public IhaTimerMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    // Hands out the address and not a value: a holder sees each later change the test makes
    // without asking again, for as long as this object lives.
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return &counter; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** timeout) override
    {
        // Each request makes a new double. Holding it by unique_ptr keeps the address handed out
        // valid when the vector grows.
        timeouts.push_back(std::make_unique<TimeoutDouble>());
        *timeout = timeouts.back().get();
        return S_OK;
    }
    volatile ULONGLONG counter = 0;
    std::vector<std::unique_ptr<TimeoutDouble>> timeouts;
    ULONG refs = 1;
};

// Of the hardware manager's interfaces, this answers only the timer manager; the other methods are
// those of the stub base.
class HwMgrDouble : public StubAudioHwMgr {
public:
    explicit HwMgrDouble(TimerDouble* timer) : m_timer(timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IhaTimerMgr) return E_NOINTERFACE;
        // The reference is counted on the timer, not on this manager, so a caller that forgets its
        // Release shows up in the timer's refs.
        m_timer->AddRef();
        *out = static_cast<IhaTimerMgr*>(m_timer);
        return S_OK;
    }

private:
    // Borrowed, not owned: the timer must outlive this object.
    TimerDouble* m_timer;
};

// A wave-out stream that queues descriptors until the test completes them
// and keeps the last channel record it was given.
class StreamDouble final : public IhaWaveOutStream {
public:
    explicit StreamDouble(HAWAVEOUTSTREAMCALLBACK callback, const HAWAVESTREAMCONFIG& config)
        : m_callback(callback),
          config(config)
    {}
    ~StreamDouble()
    {
        // Descriptors are freed only here, so pointers still held in the queue, by a caller or by
        // the test stay valid for the whole life of the stream.
        for (auto* b : owned) delete b;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Play() override
    {
        // Playing is just a flag. The queue moves only when the test calls Complete, which does
        // not look at the flag.
        playing = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override
    {
        playing = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        playing = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG r) override
    {
        rate = r;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return rate; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG p) override
    {
        priority = p;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetPriority() override { return priority; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        user = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return user; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetBufferState(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE AcquireBuffer() override
    {
        // A fresh zeroed descriptor is made each time, and released ones are not reused, so the
        // size of owned is the number of acquisitions so far.
        owned.push_back(new HAWAVEOUTSTREAMBUFFER{});
        return owned.back();
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID) override
    {
        // Counts the release and keeps the memory. The size of owned less released is what the
        // caller still has out.
        ++released;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID b) override
    {
        // Appending keeps play order, on which Complete and the first-to-last ranges of
        // RevokeBuffers depend. The pointer is borrowed.
        queue.push_back(static_cast<HAWAVEOUTSTREAMBUFFER*>(b));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override
    {
        *count = 0;
        // A null first revokes the whole queue, whatever last is, and reports how many descriptors
        // were in it.
        if (first == nullptr) {
            *count = ULONG(queue.size());
            queue.clear();
            return S_OK;
        }
        // Removes the run from first to last, both included. With A B C D queued, first B and last
        // C give i = 1 and j = 2; the erase takes positions 1 and 2, count becomes 2, and A D
        // remain.
        for (size_t i = 0; i < queue.size(); ++i) {
            if (queue[i] != first) continue;
            size_t j = i;
            while (j < queue.size() && queue[j] != last) ++j;
            // The search for last begins at first, so a last that is queued earlier, or not at
            // all, is refused with the queue untouched and the count still 0.
            if (j == queue.size()) return E_INVALIDARG;
            queue.erase(queue.begin() + i, queue.begin() + j + 1);
            *count = ULONG(j - i + 1);
            return S_OK;
        }
        // Reached when first is not in the queue, which includes an empty queue.
        return E_INVALIDARG;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return frames; }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID record) override
    {
        // The record is copied, so the test sees it as it was at this call even if the caller
        // changes its own afterwards. The argument must point to at least a whole RFTAPCHANNEL.
        std::memcpy(&last, record, sizeof(last));
        ++records;
        return S_OK;
    }
    void STDMETHODCALLTYPE SetLoopMode(ULONG) override {}
    // The oldest queued descriptor counts as the current one; it leaves the queue through Complete
    // or a revoke.
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG*) override { return queue.empty() ? nullptr : queue.front(); }
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override { return nullptr; }

    // Plays the first n queued descriptors and hands them back.
    void Complete(size_t n)
    {
        // The chain is built through a pointer to the last link, so it keeps play order and the
        // first descriptor needs no special case.
        HAWAVEOUTSTREAMBUFFER* chain = nullptr;
        HAWAVEOUTSTREAMBUFFER** tail = &chain;
        // Asking for more than is queued is allowed: Complete(3) with two descriptors queued hands
        // back a chain of two.
        for (size_t i = 0; i < n && !queue.empty(); ++i) {
            HAWAVEOUTSTREAMBUFFER* b = queue.front();
            queue.erase(queue.begin());
            // A descriptor may carry a link from earlier use; clearing it ends the chain here
            // until the next one is attached.
            b->Next = nullptr;
            *tail = b;
            tail = &b->Next;
        }
        // One call delivers the whole chain, and none is made when nothing was completed. It comes
        // after the queue has been trimmed, so buffers the callback adds go behind those still
        // waiting and are not completed by this call.
        if (chain != nullptr) m_callback(this, HAWOD_BUFFERSDONE, chain);
    }

    HAWAVEOUTSTREAMCALLBACK m_callback;
    HAWAVESTREAMCONFIG config;
    // The first list owns each descriptor made by AcquireBuffer; the second only points to those
    // waiting to play.
    std::vector<HAWAVEOUTSTREAMBUFFER*> owned, queue;
    RFTAPCHANNEL last = {};
    ULONG records = 0, released = 0, rate = 0, priority = 0, frames = 0, refs = 1;
    ULONG_PTR user = 0;
    bool playing = false;
};

// A cyclic wave-out buffer whose position and counter the test sets, with
// the dynamic mapping a delay voice asks for.
class BufferDouble final : public IhaWaveOutBuffer, public IhaBufferDynamicMapping {
public:
    // The callback comes untyped and must have the signature it is cast to. The current format
    // starts from the configuration; later changes go to format alone, so config still shows what
    // the buffer was created with.
    BufferDouble(PVOID callback, const HAWAVEBUFFERCONFIG& config)
        : callback(reinterpret_cast<void(STDMETHODCALLTYPE*)(IhaWaveOutBuffer*, HAWODMESSAGETYPE)>(callback)),
          config(config),
          format{config.SampleRate, config.SampleFormat, config.Channels, 0}
    {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        // Clearing mappable makes the buffer refuse its mapping interface, which lets a test take
        // the path of a device without dynamic mapping.
        if (iid != IID_IhaBufferDynamicMapping || !mappable) return E_NOINTERFACE;
        // Both interfaces share one count. The cast below is needed because the mapping interface
        // is the second base and has its own address within the object.
        ++refs;
        *out = static_cast<IhaBufferDynamicMapping*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Play() override
    {
        playing = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override
    {
        playing = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        playing = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT* f) override
    {
        format = *f;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* f) override
    {
        *f = format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG r) override
    {
        // Changes the rate inside the current format, so GetFormat and GetSampleRate agree
        // afterwards.
        format.SampleRate = r;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return format.SampleRate; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG) override { return S_OK; }
    ULONG STDMETHODCALLTYPE GetPriority() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        user = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return user; }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetChannelAtten() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG offset) override
    {
        // The position changes only here or by the test's own hand; Play does not advance it.
        position = offset;
        // Position, counter and region calls share one list, tagged by slot number, so a test can
        // check their order as well as their values.
        calls.push_back({22, offset});
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return position; }
    HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG n) override
    {
        frames = n;
        calls.push_back({24, n});
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return frames; }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG offset) override
    {
        // The region setters are recorded and have no other effect: neither the position nor the
        // loop state follows from them.
        calls.push_back({29, offset});
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG offset) override
    {
        calls.push_back({31, offset});
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG offset) override
    {
        calls.push_back({33, offset});
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG s) override
    {
        // The loop state keeps just its latest value and is not entered in calls.
        loop = s;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return loop; }
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG length) override
    {
        // Notes which byte range was announced as changed, in call order; no data is copied.
        updates.push_back({offset, length});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID record) override
    {
        std::memcpy(&last, record, sizeof(last));
        ++records;
        // Runs inside the call, once last and records are up to date, so the hook sees the new
        // record and can change things before the committing code continues.
        if (onParams) onParams();
        return S_OK;
    }
    // The voice plays from the page run in *pages (its bytes are read when
    // the test looks).
    HRESULT STDMETHODCALLTYPE SetMapping(ULONG kind, PVOID* pages) override
    {
        // A refused mapping leaves the earlier one and the mappings count as they were.
        if (kind != HABUFFER_MAPPING_PAGERUN || pages == nullptr) return E_INVALIDARG;
        // Only the pointer is kept, so the page run must still exist when the test reads through
        // it.
        mapped = *pages;
        ++mappings;
        return S_OK;
    }

    void(STDMETHODCALLTYPE* callback)(IhaWaveOutBuffer*, HAWODMESSAGETYPE);
    HAWAVEBUFFERCONFIG config;
    HAWAVEFORMAT format;
    RFTAPCHANNEL last = {};
    std::vector<std::pair<ULONG, ULONG>> updates;
    std::vector<std::pair<ULONG, ULONG>> calls;  // (slot, value) of the position and region slots
    PVOID mapped = nullptr;
    ULONG records = 0, frames = 0, position = 0, loop = 0, mappings = 0, refs = 1;
    ULONG_PTR user = 0;
    bool playing = false, mappable = true;
    std::function<void()> onParams;  // after a channel record is taken, in the committing thread
};

// Acts as the factory for the stream and buffer doubles and keeps them for its own lifetime, so a
// test can inspect a voice even after the engine has released it.
class WaveOutDouble : public IhaWaveOutDevice {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Gives a copy of caps as it is now; a test that wants other capabilities must set them before
    // they are queried.
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* out) override
    {
        *out = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG, IhaWaveOutStream** stream) override
    {
        *stream = nullptr;
        // One configuration per call is the only form accepted. The out pointer is already null
        // here, so a refused call leaves no stale stream behind.
        if (count != 1 || configs == nullptr || configs[0] == nullptr) return E_INVALIDARG;
        // The double copies the configuration, so the caller's may go out of scope after the call.
        // Streams stand in the list in the order of creation.
        streams.push_back(std::make_unique<StreamDouble>(callback, *configs[0]));
        *stream = streams.back().get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** buffer) override
    {
        *buffer = nullptr;
        if (count != 1 || configs == nullptr || configs[0] == nullptr) return E_INVALIDARG;
        // As with streams, the list owns the buffer and the caller's Release only lowers its
        // count.
        buffers.push_back(std::make_unique<BufferDouble>(callback, *configs[0]));
        *buffer = buffers.back().get();
        return S_OK;
    }
    // All zero until a test fills it in, which means no feature flags and no sends per voice.
    HAWAVEDEVCAPS caps = {};
    ULONG refs = 1;
    std::vector<std::unique_ptr<StreamDouble>> streams;
    std::vector<std::unique_ptr<BufferDouble>> buffers;
};

// The audio device an engine is made for: it answers the OS services it
// was given and a hardware manager with the timer.
class AudioDeviceDouble : public StubTvDeviceT<ITvAudioDevice> {
public:
    // The OS services are borrowed without a reference. Passing the timer's address is sound
    // because timer is declared before m_hw, so it is constructed earlier and destroyed later.
    explicit AudioDeviceDouble(IasOSSrv* os) : m_os(os), m_hw(&timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        // The query is passed on, so the reference taken is the OS object's own and this device's
        // refs does not change.
        if (iid == IID_IasOSSrv && m_os != nullptr) return m_os->QueryInterface(iid, out);
        // With audio false the query falls through to the refusal, which is how a test makes the
        // engine's Init fail after the device has been given.
        if (iid == IID_ITvAudioDevice && audio) {
            AddRef();
            *out = static_cast<ITvAudioDevice*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        // The manager is a member and lives as long as the device; the added reference only lets a
        // test check that the caller gives it back.
        m_hw.AddRef();
        *out = &m_hw;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG, GUID*, WCHAR*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(void*, ULONG, GUID*, ITvUnknown**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_FAIL; }

    TimerDouble timer;
    bool audio = true;  // answers ITvAudioDevice
    ULONG refs = 1;
    // Lets a test compare the manager's references before and after, since the manager itself is
    // private.
    ULONG HwRefs() const { return m_hw.refs; }

private:
    IasOSSrv* m_os;
    HwMgrDouble m_hw;
};

// A mono voice of a source (select mask 0x4) switched on by its commit.
inline CRFTap* VoiceOn(CasRFSoundSource* source, ULONG flags)
{
    CRFTap* tap = nullptr;
    EXPECT_EQ(source->CreateTap(1, 0x4, flags, 7, nullptr, nullptr, &tap), S_OK);
    // EXPECT_EQ records a failure and carries on, so the null case needs its own exit before tap
    // is used. The ASSERT forms cannot be used in a function that returns a value.
    if (tap == nullptr) return nullptr;
    // The state is only requested here; the Commit that follows puts it into effect, so the order
    // matters.
    tap->m_requestedVoiceState = RFTAP_VOICE_ON;
    EXPECT_TRUE(tap->Commit());
    return tap;
}
