// The S/PDIF input decoder's doubles and fixture (spdif_test.cpp, and the
// S/PDIF input's fuzz harness): OS services with page runs, one spin lock
// and deferred calls the test runs; a wave-in device whose capture stream
// keeps its buffers until the test fills and hands them back; the software
// decoder's stream (the AC-3 device's) keeping what is forwarded; the
// digital input's double. TearDown checks that nothing is left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drivercore.h"
#include "fake_waveout.h"
#include "hwdoubles.h"
#include "iha.h"
#include "itvdevice.h"
#include "ntkern.h"
#include "stubtvdevice.h"
#include "tvfeatures.h"
#include "wavereference.h"

namespace {

// The renderer id that Device::QueryObject accepts; a query with another one fails before the
// components are searched.
TV_DEFINE_GUID(kRenderer, 0x0E0E0E02, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);
// The AC-3 device is listed under an id of its own, while the other components are listed under
// their interface ids.
TV_DEFINE_GUID(kSoftAc3Id, 0x0C0C0C04, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00);

// How many buffers a started decoder must have queued. The tests subtract from it to tell how many
// have left capture.
const ULONG kBuffers = 48;
const ULONG kDecodable = HASPDIF_STATE_DECODABLE;
const ULONG kData = HASPDIF_STATUS_DATA;

// Page runs and a spin lock (tvtest::PagesOsSrv), and deferred calls that
// wait in a queue until the test runs them.
class DpcOsSrv : public tvtest::PagesOsSrv {
public:
    // The handle given out by CreateDpc. Routine and context stay null until ScheduleDpc sets
    // them, so one handle can carry different calls over time.
    struct Dpc {
        TVDEFERREDROUTINE routine = nullptr;
        void* context = nullptr;
    };
    // Frees handles that were never destroyed. The fixture's TearDown has counted them by then, so
    // cleaning up here hides no leak.
    ~DpcOsSrv()
    {
        for (Dpc* d : m_dpcs) delete d;
    }
    HRESULT STDMETHODCALLTYPE CreateDpc(void** out) override
    {
        auto* d = new Dpc;
        m_dpcs.insert(d);
        *out = d;
        return S_OK;
    }
    // Membership is looked up by address before anything is read, so destroying a handle twice
    // gives E_HANDLE. The handle leaves the queue before it is deleted, or RunDpcs would call
    // through freed memory.
    HRESULT STDMETHODCALLTYPE DestroyDpc(void* dpc) override
    {
        auto* d = static_cast<Dpc*>(dpc);
        if (m_dpcs.erase(d) == 0) return E_HANDLE;
        Unqueue(d);
        delete d;
        return S_OK;
    }
    // A handle is queued at most once. Scheduling it again moves it to the back with the newest
    // routine and context, so two status events leave Queued() at 1.
    HRESULT STDMETHODCALLTYPE ScheduleDpc(void* dpc, TVDEFERREDROUTINE routine, void* context) override
    {
        // A call at too low an IRQL is recorded but still carried out; TearDown then reports it.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) errors.push_back("ScheduleDpc below DISPATCH_LEVEL");
        auto* d = static_cast<Dpc*>(dpc);
        d->routine = routine;
        d->context = context;
        Unqueue(d);
        m_queue.push_back(d);
        return S_OK;
    }
    // Runs the queued calls at DISPATCH_LEVEL; their number.
    size_t RunDpcs()
    {
        size_t ran = 0;
        // Runs until the queue is empty, which includes calls scheduled by the routines
        // themselves. A routine that rescheduled itself every time would keep this loop going.
        while (!m_queue.empty()) {
            Dpc* d = m_queue.front();
            // Taken off the queue before it runs, so that the routine can schedule its handle
            // again. The handle is not read after the call, so the routine may also destroy it.
            m_queue.pop_front();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            d->routine(d->context);
            KeLowerIrql(old);
            ++ran;
        }
        return ran;
    }
    size_t Queued() const { return m_queue.size(); }
    size_t LiveDpcs() const { return m_dpcs.size(); }

private:
    // Does nothing for a handle that is not queued. Stopping at the first match is enough because
    // ScheduleDpc never leaves two entries.
    void Unqueue(Dpc* d)
    {
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
            if (*it == d) {
                m_queue.erase(it);
                return;
            }
    }
    // Owns the handles; the queue below only points at some of them.
    std::set<Dpc*> m_dpcs;
    std::deque<Dpc*> m_queue;
};

// A capture stream: buffers added wait until Capture fills the oldest and
// hands them back; RevokeBuffers hands back all it holds.
class FakeCaptureStream final : public IhaWaveInStream {
public:
    FakeCaptureStream(IasOSSrv* os, HAWAVEINSTREAMCALLBACK callback, ULONG_PTR userData)
        : m_os(os),
          m_callback(callback),
          m_userData(userData)
    {}
    // Deletes descriptors that were never released, after TearDown has had its chance to count
    // them through Live().
    ~FakeCaptureStream()
    {
        for (HAWAVEOUTSTREAMBUFFER* d : m_live) delete d;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing: FakeWaveIn owns the stream, so a test can still read its
    // calls, queue and count after the decoder has let go.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    PVOID STDMETHODCALLTYPE AcquireBuffer() override
    {
        if (failAcquire > 0) {
            --failAcquire;
            return nullptr;
        }
        auto* d = new HAWAVEOUTSTREAMBUFFER;
        // Fills the descriptor with a pattern, so a field the decoder does not set is neither zero
        // nor null by luck.
        std::memset(d, 0xCC, sizeof *d);
        m_live.insert(d);
        return d;
    }
    // A descriptor may be released while it is still queued. It is then removed from the queue as
    // well, since Send would otherwise fill a deleted one.
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID buffer) override
    {
        auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
        if (m_live.erase(d) == 0) return E_INVALIDARG;
        for (auto it = queued.begin(); it != queued.end(); ++it)
            if (*it == d) {
                queued.erase(it);
                break;
            }
        delete d;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    // Takes only descriptors acquired from this stream and not yet released. One added twice is
    // queued twice, which pushes the count past kBuffers.
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID buffer) override
    {
        auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(buffer);
        if (m_live.count(d) == 0) return E_INVALIDARG;
        queued.push_back(d);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        calls.push_back("Start");
        return S_OK;
    }
    // Stopping is only recorded and the queued buffers stay where they are; RevokeBuffers is what
    // hands them back.
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        calls.push_back("Stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override
    {
        calls.push_back("Pause");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID, PVOID, ULONG* count) override
    {
        *count = ULONG(queued.size());
        // The count is stored first because Send empties the queue. The callback runs before
        // RevokeBuffers returns, and the null fill leaves the buffers' bytes as they were. With
        // nothing queued, the count is 0 and no callback comes.
        Send(HAWOD_BUFFERSREVOKED, queued.size(), nullptr);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        m_userData = data;
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return m_userData; }

    // Fills the oldest n buffers (fill(index, bytes, size)) and hands them
    // back in one chain.
    void Capture(size_t n, const std::function<void(size_t, BYTE*, ULONG)>& fill) { Send(HAWOD_BUFFERSDONE, n, &fill); }
    size_t Live() const { return m_live.size(); }

    // Oldest first. Each entry is also in m_live, which owns it.
    std::deque<HAWAVEOUTSTREAMBUFFER*> queued;
    std::vector<std::string> calls;
    int failAcquire = 0;  // the next n acquisitions fail
    // Starts at 1 for the reference that CreateStreams hands to the caller; TearDown expects 0.
    long refs = 1;

private:
    // Takes up to n of the oldest descriptors, chains them through Next and delivers them in one
    // callback. Asking for more than is queued delivers what there is.
    void Send(HAWODMESSAGETYPE message, size_t n, const std::function<void(size_t, BYTE*, ULONG)>* fill)
    {
        if (n == 0) return;
        HAWAVEOUTSTREAMBUFFER* first = nullptr;
        // Points at the place where the next descriptor's address belongs. For two descriptors A
        // and B, first becomes A, A's Next becomes B, and B's Next becomes null after the loop.
        HAWAVEOUTSTREAMBUFFER** link = &first;
        for (size_t i = 0; i < n && !queued.empty(); ++i) {
            HAWAVEOUTSTREAMBUFFER* d = queued.front();
            // Each descriptor leaves the queue before the callback, so the callback can add it
            // again. It then goes to the back and is not part of this delivery.
            queued.pop_front();
            // The index runs on over the stream's whole life: Capture(1) followed by Capture(14)
            // passes 0 and then 1 to 14. The bytes start at the descriptor's Offset within its
            // page run.
            if (fill != nullptr)
                (*fill)(m_filled++, static_cast<BYTE*>(m_os->GetPageVirtAddr(d->Pages)) + d->Offset, d->Length);
            *link = d;
            link = &d->Next;
        }
        *link = nullptr;
        // Called last, when the chain is complete and ends in null, because the receiver may
        // requeue or release descriptors at once and so change the queue.
        m_callback(this, message, first);
    }
    IasOSSrv* m_os;
    HAWAVEINSTREAMCALLBACK m_callback;
    ULONG_PTR m_userData;
    std::set<HAWAVEOUTSTREAMBUFFER*> m_live;
    size_t m_filled = 0;
};

class FakeWaveIn final : public IhaWaveInDevice {
public:
    explicit FakeWaveIn(IasOSSrv* os) : m_os(os) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IhaWaveInDevice || iid == IID_ITvUnknown ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(_HAWAVESTREAMCONFIG* config, HAWAVEINSTREAMCALLBACK callback,
                                            IhaWaveInStream** stream) override
    {
        // Copied, so that a test can look at the configuration after the caller's own has gone.
        lastConfig = *config;
        // Every call makes a new stream and keeps the earlier ones, which lets TearDown check them
        // all. Holding them by pointer keeps their addresses valid when the vector grows.
        streams.push_back(std::make_unique<FakeCaptureStream>(m_os, callback, ULONG_PTR(config->UserData)));
        *stream = streams.back().get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(_HAWAVEBUFFERCONFIG*, ULONG_PTR, ITvUnknown**) override
    {
        return E_NOTIMPL;
    }
    // The newest stream, or null before the first one is made, so tests go through it only after a
    // decoder has started.
    FakeCaptureStream* Last() const { return streams.empty() ? nullptr : streams.back().get(); }

    std::vector<std::unique_ptr<FakeCaptureStream>> streams;
    HAWAVESTREAMCONFIG lastConfig{};
    long refs = 1;

private:
    IasOSSrv* m_os;
};

// The software decoder's AC-3 device: its streams are the fake wave-out
// device's, which keep what is added until the test plays it.
class FakeSoftAc3 final : public IhaAC3Device {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IhaAC3Device || iid == IID_ITvUnknown ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG events,
                                            IhaWaveOutStream** stream) override
    {
        // Accepts exactly one stream, and only with the Ac3 field set, so a decoder that asks for
        // anything else fails to start.
        if (count != 1 || configs[0]->Ac3 == 0) return E_INVALIDARG;
        return out.CreateStreams(count, configs, callback, events, stream);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG, IhaWaveOutBuffer**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID, PVOID, ITvUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return E_NOTIMPL; }
    tvtest::FakeWaveOutStream* Last() const { return out.streams.empty() ? nullptr : out.streams.back(); }

    // Separate from the fixture's waveOut_, so the streams of the AC-3 device are not mixed up
    // with those of the plain wave-out component.
    tvtest::FakeWaveOutDevice out;
    long refs = 1;
};

// The audio device: the Wave renderer's components by id.
class Device : public StubTvDevice {
public:
    // Holds no references: the fixture owns the doubles. An entry with a null pointer counts as
    // absent.
    std::vector<std::pair<GUID, ITvUnknown*>> components;
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        *out = nullptr;
        if (renderer != kRenderer || std::u16string(name) != u"Wave") return E_FAIL;
        for (auto& c : components)
            if (c.first == component && c.second != nullptr) {
                // The reference belongs to whoever asked. One that is not given back shows in
                // TearDown's sum.
                c.second->AddRef();
                *out = c.second;
                return S_OK;
            }
        return E_FAIL;
    }
};

TvRendererReference ReferenceTo(REFGUID component) { return dctest::WaveReference(kRenderer, component); }

// Some tests call TearDown and SetUp themselves between cases, so both must work repeatedly on the
// same doubles. Streams of earlier cases stay in their lists, which is why tests compare stream
// counts with one taken earlier.
class SpdifDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The digital device has to stay last: ConfigurationRules removes it with pop_back to get
        // a decoder with a missing device.
        device_.components = {{IID_IhaWaveInDevice, &waveIn_},
                              {IID_IhaWaveOutDevice, &waveOut_},
                              {kSoftAc3Id, &softAc3_},
                              {IID_IhaDigitalDevice, &digital_}};
        digital_.inputState = kDecodable;
        digital_.channelStatus = kData;
    }
    void TearDown() override
    {
        // A test that has released its decoder sets the pointer to null to skip this. Otherwise
        // this must be the last reference, and the checks below depend on the decoder being gone.
        if (decoder_ != nullptr) {
            EXPECT_EQ(decoder_->Release(), 0u);
        }
        decoder_ = nullptr;
        // Also empties the queue, so a check left over from one case cannot run in the next.
        EXPECT_EQ(os_.RunDpcs(), 0u) << "no check is left queued";
        EXPECT_EQ(os_.LiveDpcs(), 0u);
        EXPECT_EQ(os_.LiveRuns(), 0);
        EXPECT_EQ(os_.LiveLocks(), 0);
        EXPECT_EQ(os_.Refs(), 0);
        // The wave-in, AC-3 and digital doubles are each back at the 1 they stand at without a
        // decoder, and the wave-out device is at 0, which makes 3.
        EXPECT_EQ(digital_.refs + ULONG(waveIn_.refs + softAc3_.refs + waveOut_.Refs()), 3u) << "each released once";
        EXPECT_EQ(digital_.sink, nullptr);
        for (auto& s : waveIn_.streams) {
            EXPECT_EQ(s->Live(), 0u) << "every capture descriptor given back";
            EXPECT_EQ(s->refs, 0);
        }
        for (auto* s : softAc3_.out.streams) {
            EXPECT_EQ(s->LiveDescriptors(), 0);
            EXPECT_EQ(s->Refs(), 0);
        }
        // The message is evaluated only when the expectation fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(os_.errors.empty()) << os_.errors.front();
    }

    // A decoder with its references, permitted (enable), and control as
    // given, committed twice as the configuration does.
    HRESULT Make(ULONG control, ULONG enable = 1)
    {
        void* made = nullptr;
        EXPECT_EQ(CreateDevice_SpdifDecoder(&device_, &os_, nullptr, &made), S_OK);
        decoder_ = static_cast<ITvFeatureSet*>(static_cast<ITvUnknown*>(made));
        WCHAR name[] = u"Wave";
        EXPECT_EQ(decoder_->SetRenderer(kRenderer, name), S_OK);
        GUID connection = IID_IhaWaveInDevice;
        EXPECT_EQ(decoder_->SetConnection(&connection, 1), S_OK);
        // The ProductTHVivo reference names a component that SetUp does not list. A query for it
        // answers E_FAIL, and the tests still expect the final commit to succeed.
        const struct {
            const GUID* feature;
            TvRendererReference reference;
        } rows[] = {{&FEATUREUID_SWAC3Rndr, ReferenceTo(kSoftAc3Id)},
                    {&FEATUREUID_DigitalDevRndr, ReferenceTo(IID_IhaDigitalDevice)},
                    {&FEATUREUID_ProductTHVivoRndr, ReferenceTo(IID_IhaProductTHVivo)},
                    {&FEATUREUID_WaveOutRndr, ReferenceTo(IID_IhaWaveOutDevice)}};
        for (auto row : rows) {
            // The value points into the loop's copy of the row, so it is valid only for the
            // SetFeature call below.
            Property_Value_Format value = {sizeof row.reference, 3, &row.reference, 1};
            EXPECT_EQ(decoder_->SetFeature(*row.feature, &value), S_OK);
        }
        // Permission and control are both set before the commits, so Make(1) has the decoder
        // switched on by the final one. Its result is returned unchecked, because one test expects
        // that commit to fail.
        SetWord(FEATUREUID_EnableSPDIFInSWAC3Decode, enable);
        SetWord(FEATUREUID_SpdifInDecoderControl, control);
        EXPECT_EQ(decoder_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        return decoder_->CommitFeature(FMGR_STATE_FINAL);
    }
    // Returns the decoder's own answer, which carries news: E_FAIL when switching on is not
    // permitted, E_OUTOFMEMORY when switching off after input was lost.
    HRESULT SetWord(REFGUID feature, ULONG word)
    {
        Property_Value_Format value = {sizeof word, 4, &word, 1};
        return decoder_->SetFeature(feature, &value);
    }
    template <class I>
    I* Face(REFIID iid)
    {
        I* face = nullptr;
        EXPECT_EQ(decoder_->QueryInterface(iid, reinterpret_cast<void**>(&face)), S_OK);
        // Released at once so that TearDown's Release can still reach 0. The returned pointer is
        // good only while decoder_ is held.
        if (face != nullptr) face->Release();  // the test's own reference stands for it
        return face;
    }
    // A status event and the check it schedules.
    void StatusEvent()
    {
        ASSERT_EQ(digital_.RaiseStatusChange(), S_OK);
        // The check has run by the time this returns, so callers can look at the streams straight
        // away.
        os_.RunDpcs();
    }
    FakeCaptureStream* Capture() const { return waveIn_.Last(); }
    tvtest::FakeWaveOutStream* Ac3Stream() const { return softAc3_.Last(); }
    // Buffers queued for capture and for playback: the rotation.
    size_t InRotation() const { return Capture()->queued.size() + Ac3Stream()->pending.size(); }
    // Running and synced: one captured buffer with the sync word.
    void StartAndSync()
    {
        ASSERT_EQ(Make(1), S_OK);
        StatusEvent();
        ASSERT_EQ(Capture()->queued.size(), kBuffers);
        // Only two bytes are written, the sync word at offsets 10 and 11. Afterwards 47 buffers
        // wait for capture and one is with the decoder's stream, so the rotation still counts 48.
        Capture()->Capture(1, [](size_t, BYTE* b, ULONG) { b[10] = 0x0B, b[11] = 0x77; });
    }

    // Declared first and so destroyed last, since the wave-in double and its streams keep a
    // pointer to it.
    DpcOsSrv os_;
    FakeWaveIn waveIn_{&os_};
    tvtest::FakeWaveOutDevice waveOut_;
    FakeSoftAc3 softAc3_;
    hwdoubles::DigitalDevice digital_;
    Device device_;
    // Holds the one reference returned by the creator; null means that TearDown has nothing to
    // release.
    ITvFeatureSet* decoder_ = nullptr;
};

}  // namespace
