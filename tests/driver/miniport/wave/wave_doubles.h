// Test doubles around the wave miniports: hardware-abstraction wave devices
// that report set capabilities, a product control that records its calls,
// and the audio driver's adapter and miniport installer as a miniport
// meets them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ihamixer.h"
#include "iplugin.h"
#include "ntregistry.h"
#include "port_doubles.h"
#include "wavedefs.h"
#include "waveplatform.h"

namespace wavetest {

// Reference counting of the hardware-abstraction doubles (never deleted:
// the test owns them).
template <typename Face>
class Counted : public Face {
public:
    // Plain increments and decrements, not interlocked ones. The value returned is the new count,
    // so a caller that checks for zero after its last Release sees the real number.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    // Starts at 1 for the test's own reference, so balanced use ends at 1 again. One Release too
    // many leaves 0, and the next one returns a huge ULONG from the negative count.
    LONG refs = 1;
};

// Takes the queued range first..last out of a double's queue; how many
// (0 when they are not a range of it).
template <typename T>
ULONG RevokeRange(std::vector<T*>& queued, PVOID first, PVOID last)
{
    // The search compares addresses, so first and last must be the very pointers that were queued,
    // not equal copies. Both ends are inclusive.
    auto begin = std::find(queued.begin(), queued.end(), first);
    auto end = std::find(queued.begin(), queued.end(), last);
    // A pointer that is not queued, or a last that sits before first, leaves the queue untouched.
    // An empty queue ends here too, as both searches return its end.
    if (begin == queued.end() || end == queued.end() || end < begin) return 0;
    // Counted before the erase, which invalidates both iterators. With A B C D queued and the
    // range B to C, end - begin is 1, so n is 2 and A D stay queued; first equal to last gives 1.
    const ULONG n = ULONG(end - begin + 1);
    queued.erase(begin, end + 1);
    return n;
}

// Slots 3 to 20 of a recording hardware stream or buffer: states counted,
// levels recorded as they arrive.
template <typename Face>
class RecordingCommon : public Counted<Face> {
public:
    // Filled from the creation config by the makers below and replaced by a later SetUserData, so
    // GetUserData returns whichever came last.
    PVOID userData = nullptr;
    int plays = 0, pauses = 0, stops = 0;
    // Follows the last state call: Play sets it, Pause and Stop clear it. The counters above keep
    // growing, so a test can tell a repeated call from a single one.
    bool running = false;
    // (source channel, output, level) sends and (channel, level) volumes.
    std::vector<std::vector<ULONG>> sends, volumes;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Play() override
    {
        ++plays;
        running = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override
    {
        ++pauses;
        running = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        ++stops;
        running = false;
        // The exchange empties onStop before the hook runs, so a hook that leads to another Stop
        // does not start itself again. The stop is already counted and running is already false
        // when the hook looks.
        if (onStop) std::exchange(onStop, nullptr)();
        return S_OK;
    }
    // Runs once, inside the next Stop: what another thread may do while the
    // source stops its stream.
    std::function<void()> onStop;
    // Runs once, inside the next Release: the same while its owner goes.
    std::function<void()> onRelease;
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The hook runs before the count drops, so the reference being given up still counts while
        // it runs. As in Stop, the hook is cleared first and fires for one Release.
        if (this->onRelease) std::exchange(this->onRelease, nullptr)();
        return Counted<Face>::Release();
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG) override { return S_OK; }
    ULONG STDMETHODCALLTYPE GetSampleRate() override { return 0; }
    ULONG STDMETHODCALLTYPE GetBufferIndex() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPriority(ULONG) override { return S_OK; }
    ULONG STDMETHODCALLTYPE GetPriority() override { return 0; }
    // The value is kept as a pointer and cast back in GetUserData; ULONG_PTR is as wide as a
    // pointer, so the round trip loses nothing.
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override
    {
        userData = reinterpret_cast<PVOID>(data);
        return S_OK;
    }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return ULONG_PTR(userData); }
    HRESULT STDMETHODCALLTYPE SetSendRouting(ULONG, ULONG, ULONG) override { return S_OK; }
    // Each call adds a row, even for a channel and output already set, so the latest level for a
    // pair is in the last matching row and the full order of changes can be checked.
    HRESULT STDMETHODCALLTYPE SetSendLevel(ULONG channel, ULONG output, ULONG level) override
    {
        sends.push_back({channel, output, level});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSendRouting2(ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(ULONG channel, ULONG level) override
    {
        volumes.push_back({channel, level});
        return S_OK;
    }
    // Answers 0 whatever SetChannelVolume was given; a test reads the levels from volumes instead.
    ULONG STDMETHODCALLTYPE GetChannelVolume() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams(PVOID) override { return S_OK; }
};

// A cyclic hardware buffer that records what the source does with it.
class RecordingBuffer final : public RecordingCommon<IhaWaveOutBuffer> {
public:
    // A copy of the structure passed at creation, so a test can still inspect it after the
    // caller's own is gone. Pointers inside it are copied as pointers, not what they point to.
    HAWAVEBUFFERCONFIG config = {};
    // Untyped because buffer creation passes it as a PVOID; Tick gives it back its signature.
    PVOID callback = nullptr;
    // loop and notifyFrames hold the last values set through the interface. Nothing in this class
    // moves position: the test writes it to choose what GetPlaybackPosition reports next.
    ULONG loop = 0, notifyFrames = 0, position = 0;
    std::vector<std::pair<ULONG, ULONG>> updates;  // (offset, count)

    // Sends one notification to the source, at DISPATCH_LEVEL as Complete does for streams. The
    // buffer must have been created with a callback, since there is no null check here.
    void Tick(HAWODMESSAGETYPE message)
    {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // The cast has to match the callback's real parameters and calling convention, because the
        // compiler cannot check a call made through a PVOID. The buffer passes itself as the first
        // argument.
        reinterpret_cast<void(STDMETHODCALLTYPE*)(IhaWaveOutBuffer*, HAWODMESSAGETYPE)>(callback)(this, message);
        KeLowerIrql(irql);
    }
    ULONG STDMETHODCALLTYPE GetChannelAtten() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlaybackPosition(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override { return position; }
    HRESULT STDMETHODCALLTYPE SetSampleFrameCounter(ULONG) override { return S_OK; }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    // The comma expression stores the value and then returns S_OK; SetLoopState does the same.
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) override { return notifyFrames = frames, S_OK; }
    HRESULT STDMETHODCALLTYPE Unsupported27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unsupported28() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRegionStart(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE GetEndOffset() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopEnd(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query32() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetPlayEnd(ULONG) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE Query34() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) override { return loop = state, S_OK; }
    ULONG STDMETHODCALLTYPE GetLoopState() override { return loop; }
    // Keeps just the range that was announced, in call order. No sample data is read or copied
    // here.
    HRESULT STDMETHODCALLTYPE UpdateBuffer(ULONG offset, ULONG count) override
    {
        updates.push_back({offset, count});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID) override { return S_OK; }
};

// Makes recording buffers and keeps them for the test.
struct BufferMaker {
    // In order of creation, so Last returns the newest. The maker owns these objects and deletes
    // them when it goes.
    std::vector<RecordingBuffer*> buffers;
    // Whatever uses the buffers must release them before the maker is destroyed. A wrong count
    // fails the test but the buffer is still deleted, so a reference held past this point would
    // dangle.
    ~BufferMaker()
    {
        for (auto* b : buffers) {
            EXPECT_EQ(b->refs, 1) << "every buffer released";
            delete b;
        }
    }
    // Stands in for a device's CreateBuffers. It makes one buffer per call and hands it back
    // through out.
    HRESULT Make(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, IhaWaveOutBuffer** out)
    {
        // More than one buffer, or none, is refused before configs is read; out is left as it was.
        if (count != 1) return E_INVALIDARG;
        auto* b = new RecordingBuffer;
        b->config = *configs[0];
        b->userData = b->config.UserData;
        b->callback = callback;
        // One reference goes to the caller with the pointer and one stays with the maker's list.
        // Once the caller has released its own, the count is the 1 the destructor expects.
        b->refs = 2;
        buffers.push_back(b);
        *out = b;
        return S_OK;
    }
    RecordingBuffer* Last() { return buffers.empty() ? nullptr : buffers.back(); }
};

// A hardware stream that records what it is given: descriptors queue up
// until the test completes them, which appends their bytes to what was
// played and hands the chain back at DISPATCH_LEVEL.
class RecordingStream final : public RecordingCommon<IhaWaveOutStream> {
public:
    HAWAVESTREAMCONFIG config = {};
    HAWAVEOUTSTREAMCALLBACK callback = nullptr;
    // Oldest first: AddBuffer appends, Complete takes from the front and RevokeBuffers cuts out a
    // range. The stream does not free descriptors left here; whoever acquired them gives them back
    // through ReleaseBuffer.
    std::vector<HAWAVEOUTSTREAMBUFFER*> queued;
    // Bytes of completed descriptors, joined in the order they were queued, so a test can compare
    // them with the data it sent. Revoked descriptors add nothing.
    std::vector<unsigned char> played;
    int revokes = 0;
    LONG outstanding = 0;  // descriptors handed out and not given back

    // Plays the oldest n queued descriptors.
    void Complete(size_t n)
    {
        // link points at the place where the next descriptor's address belongs: first chain
        // itself, then the Next field of the last one added. The first descriptor therefore needs
        // no special case.
        HAWAVEOUTSTREAMBUFFER* chain = nullptr;
        HAWAVEOUTSTREAMBUFFER** link = &chain;
        // Stops early when the queue runs dry, so an n larger than the queue completes everything
        // queued.
        for (size_t i = 0; i < n && !queued.empty(); ++i) {
            HAWAVEOUTSTREAMBUFFER* d = queued.front();
            queued.erase(queued.begin());
            // Just the first mapping record is read, so all Length bytes must lie in one stretch
            // from its SystemAddress. They are copied before the callback, after which the owner
            // may reuse the memory.
            const auto* record = static_cast<const HAMAPPINGRECORD*>(d->Pages);
            const auto* bytes = static_cast<const unsigned char*>(record->SystemAddress);
            played.insert(played.end(), bytes, bytes + d->Length);
            // Cuts any link left from earlier use, so the chain ends at the last completed
            // descriptor. For A then B the callback gets A, with A's Next pointing to B and B's
            // Next null.
            d->Next = nullptr;
            *link = d;
            link = &d->Next;
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // By now the descriptors are out of queued, so the callback may release them without
        // tripping the check in ReleaseBuffer, or add new ones, which wait for the next Complete.
        // With nothing completed there is no callback.
        if (chain != nullptr) callback(this, HAWOD_BUFFERSDONE, chain);
        KeLowerIrql(irql);
    }

    ULONG STDMETHODCALLTYPE GetBufferState(PVOID) override { return 0; }
    // Descriptors come from the pool, as the card's do: none when it has no
    // memory.
    static constexpr ULONG kDescriptorTag = TV_POOL_TAG('T', 'v', 'H', 'b');
    // Hands out a cleared descriptor that the caller must return through ReleaseBuffer. Using the
    // pool lets a test make this fail, or count leaks, by tag.
    PVOID STDMETHODCALLTYPE AcquireBuffer() override
    {
        auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(HAWAVEOUTSTREAMBUFFER), kDescriptorTag));
        // Returns before outstanding is raised, so a failed allocation does not count as a
        // descriptor to be given back.
        if (d == nullptr) return nullptr;
        *d = HAWAVEOUTSTREAMBUFFER{};
        ++outstanding;
        return d;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID b) override
    {
        // Freeing a descriptor that is still queued would leave Complete reading freed memory, so
        // the test fails here, close to the cause.
        for (auto* q : queued) EXPECT_NE(q, b) << "a queued descriptor was released";
        --outstanding;
        ExFreePool(b);
        return S_OK;
    }
    // Only queues. No data is taken until Complete, so the descriptor and the memory it maps must
    // stay valid until it completes or is revoked.
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID b) override
    {
        queued.push_back(static_cast<HAWAVEOUTSTREAMBUFFER*>(b));
        return S_OK;
    }
    // Revokes the queued range first..last.
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override
    {
        // Counts calls, including those whose range is not found.
        ++revokes;
        *count = RevokeRange(queued, first, last);
        // Success even when nothing was revoked; the caller has to look at count, which is then 0.
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    HRESULT STDMETHODCALLTYPE SetSoundParams2(ULONG, PVOID) override { return S_OK; }
    void STDMETHODCALLTYPE SetLoopMode(ULONG) override {}
    // Reports no current buffer and leaves the ULONG behind the pointer unwritten.
    PVOID STDMETHODCALLTYPE GetCurrentBuffer(ULONG*) override { return nullptr; }
    ULONG STDMETHODCALLTYPE GetBufferState2(PVOID) override { return 0; }
    PVOID STDMETHODCALLTYPE DequeueCompletedBuffers() override { return nullptr; }
};

// Makes recording streams and keeps them for the test.
struct StreamMaker {
    std::vector<RecordingStream*> streams;
    // Checks both kinds of leak: references to the stream, and descriptors acquired but not
    // released. As with BufferMaker, the streams' users must be gone before this runs.
    ~StreamMaker()
    {
        for (auto* s : streams) {
            EXPECT_EQ(s->refs, 1) << "every stream released";
            EXPECT_EQ(s->outstanding, 0) << "every descriptor given back";
            delete s;
        }
    }
    // What the next streams' creation answers instead (S_OK: they are made).
    HRESULT refuse = S_OK;
    HRESULT Make(ULONG count, _HAWAVESTREAMCONFIG** configs, HAWAVEOUTSTREAMCALLBACK callback, IhaWaveOutStream** out)
    {
        if (count != 1) return E_INVALIDARG;
        // Tested before anything is allocated, so a refused creation leaves neither a stream in
        // the list nor a value in out. The refusal stays in force until the test sets refuse back
        // to S_OK.
        if (FAILED(refuse)) return refuse;
        auto* s = new RecordingStream;
        s->config = *configs[0];
        s->userData = s->config.UserData;
        s->callback = callback;
        s->refs = 2;  // the caller's and ours
        streams.push_back(s);
        *out = s;
        return S_OK;
    }
    RecordingStream* Last() { return streams.empty() ? nullptr : streams.back(); }
};

// The card's AC-3 pass-through device, recording what reaches it.
class RecordingAc3 : public Counted<IhaAC3Device> {
public:
    // Streams made through this device are kept apart from those of the wave-out double, so a test
    // can tell which device a stream was created on.
    StreamMaker maker;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    // The unnamed ULONG is ignored; configs, callback and out go unchanged to the maker, whose
    // limit of one stream per call applies.
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG, IhaWaveOutStream** out) override
    {
        return maker.Make(count, configs, callback, out);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** out) override
    {
        return buffers.Make(count, configs, callback, out);
    }
    BufferMaker buffers;
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID, PVOID, ITvUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return E_FAIL; }
};

// A wave-out device with set capabilities and the mixer line feature the
// wave device asks for.
class FakeWaveOut : public IhaWaveOutDevice, public ITvFeatureSet {
public:
    // Copied out on each GetDevCaps, so a test that wants other capabilities must change them
    // before the code under test asks.
    HAWAVEDEVCAPS caps = {};
    bool refuseCaps = false;
    // Counted here rather than through Counted because the class has two interface bases. One
    // AddRef and one Release override both bases' versions, so references taken through either
    // interface share this count.
    LONG refs = 1;

    FakeWaveOut()
    {
        caps.SampleRates = HAWAVE_RATE_44100 | HAWAVE_RATE_48000;
        caps.Formats = HAWAVE_CAPS_FORMAT_PCM8 | HAWAVE_CAPS_FORMAT_PCM16 | HAWAVE_CAPS_FORMAT_EXTENSIBLE;
        caps.ChannelBits = 3;
        caps.MaxChannels = 8;
        caps.Voices = 4;
    }
    // Knows exactly two interfaces and refuses any other id, IUnknown's included. The casts
    // matter: each base has its own address within the object, and a plain this stored in a void
    // pointer would give ITvFeatureSet callers the wrong method table.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** o) override
    {
        *o = nullptr;
        if (iid == IID_IhaWaveOutDevice)
            *o = static_cast<IhaWaveOutDevice*>(this);
        else if (iid == IID_ITvFeatureSet)
            *o = static_cast<ITvFeatureSet*>(this);
        // Tested before the count is raised, so a refused query costs no reference.
        if (*o == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* c) override
    {
        // The caller's structure is left unwritten on refusal.
        if (refuseCaps) return E_FAIL;
        *c = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG, IhaWaveOutStream** out) override
    {
        return maker.Make(count, configs, callback, out);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** out) override
    {
        return buffers.Make(count, configs, callback, out);
    }
    StreamMaker maker;
    BufferMaker buffers;
    // ITvFeatureSet: only the wave output's mixer line.
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG, GUID&, ULONG&) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID, Property_Value_Format*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        // The caller supplies the memory behind value->data and states its room in size. Other
        // features, or too little room for a GUID, fail with nothing written.
        if (feature != FEATUREUID_ChannelName1 || value->size < sizeof(GUID)) return E_FAIL;
        *static_cast<GUID*>(value->data) = KSNODETYPE_ADC;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID, WCHAR*) override { return E_NOTIMPL; }
    // Does nothing, because the double belongs to the test and may sit on the stack or inside
    // another object.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
};

// A capture stream that records which of its state calls came, in order,
// and keeps the descriptors it is given.
class RecordingCaptureStream final : public Counted<IhaWaveInStream> {
public:
    // Holds the words start, stop and pause in call order, so one comparison checks both which
    // calls were made and their sequence.
    std::vector<std::string> calls;
    std::vector<PVOID> queued;
    ULONG_PTR userData = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    // Comes from new rather than the pool, so pool failures set by a test do not reach capture
    // descriptors and they do not show in the pool's block counts. ReleaseBuffer must therefore
    // use delete on the same type.
    PVOID STDMETHODCALLTYPE AcquireBuffer() override { return new HAWAVEOUTSTREAMBUFFER{}; }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(PVOID b) override
    {
        delete static_cast<HAWAVEOUTSTREAMBUFFER*>(b);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(_HAWAVEFORMAT*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT*) override { return E_NOTIMPL; }
    // Descriptors stay queued until they are revoked; this double has no call that fills or
    // completes them.
    HRESULT STDMETHODCALLTYPE AddBuffer(PVOID b) override
    {
        queued.push_back(b);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override { return calls.push_back("start"), S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return calls.push_back("stop"), S_OK; }
    HRESULT STDMETHODCALLTYPE Pause() override { return calls.push_back("pause"), S_OK; }
    HRESULT STDMETHODCALLTYPE RevokeBuffers(PVOID first, PVOID last, ULONG* count) override
    {
        *count = RevokeRange(queued, first, last);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE GetSampleFrameCounter() override { return 0; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUserData(ULONG_PTR data) override { return userData = data, S_OK; }
    ULONG_PTR STDMETHODCALLTYPE GetUserData() override { return userData; }
};

// A capture device double that reports set capabilities and, once makeStreams is on, creates
// recording streams it owns.
class FakeWaveIn : public Counted<IhaWaveInDevice> {
public:
    HAWAVEDEVCAPS caps = {};
    // Capture streams made, kept for the test (null: creation refused).
    std::vector<RecordingCaptureStream*> streams;
    // Off by default: creation then answers E_NOTIMPL, which lets a test see how its caller copes
    // with a device that cannot record.
    bool makeStreams = false;
    // Expects the count of 1 that remains when the caller has released its reference, then deletes
    // the stream either way.
    ~FakeWaveIn()
    {
        for (auto* s : streams) {
            EXPECT_EQ(s->refs, 1) << "every capture stream released";
            delete s;
        }
    }
    FakeWaveIn()
    {
        caps.SampleRates = HAWAVE_RATE_48000;
        caps.Formats = HAWAVE_CAPS_FORMAT_PCM16;
        caps.ChannelBits = 3;
        caps.MaxChannels = 2;
        caps.Voices = 4;
    }
    // On success the new reference belongs to the caller. Any id other than the capture device's
    // leaves null in the output and the count unchanged.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** o) override
    {
        *o = iid == IID_IhaWaveInDevice ? this : nullptr;
        if (*o == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* c) override
    {
        *c = caps;
        return S_OK;
    }
    // Unlike the output devices, this takes one config rather than an array with a count. The
    // callback is dropped, so streams made here do not report completed descriptors.
    HRESULT STDMETHODCALLTYPE CreateStreams(_HAWAVESTREAMCONFIG* config, HAWAVEINSTREAMCALLBACK,
                                            IhaWaveInStream** out) override
    {
        if (!makeStreams) return E_NOTIMPL;
        auto* s = new RecordingCaptureStream;
        s->userData = ULONG_PTR(config->UserData);
        s->refs = 2;  // the caller's and ours
        streams.push_back(s);
        *out = s;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(_HAWAVEBUFFERCONFIG*, ULONG_PTR, ITvUnknown**) override
    {
        return E_NOTIMPL;
    }
};

// A product control that records its control calls.
class FakeProduct : public Counted<IhaProductTHVivo> {
public:
    // mask is the third ULONG of the input block, or 0 when the block is too short to hold one.
    struct Call {
        ULONG code, size, mask;
    };
    std::vector<Call> calls;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG size, PVOID input, PVOID, ULONG) override
    {
        // Twelve bytes are three 4-byte ULONGs, so index 2, bytes 8 to 11, is read just when it
        // exists. A size of 8 records mask 0, and so does a real value of 0; size tells them
        // apart. The output buffer is not written.
        calls.push_back({code, size, size >= 12 ? static_cast<ULONG*>(input)[2] : 0});
        return S_OK;
    }
};

// Minimal mixer and plug-in engine for a miniport with 3D: no lines, no
// plug-in manager, so the engine runs without plug-ins.
class NoLines : public Counted<IhaBMixer> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override { return *o = nullptr, E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE GetInfo(void*) override { return E_NOTIMPL; }
    // Clears the output before failing, so a caller that tests the pointer and one that tests the
    // result reach the same answer.
    HRESULT STDMETHODCALLTYPE GetLine(ULONG, IhaBMixerLine** line) override { return *line = nullptr, E_FAIL; }
    HRESULT STDMETHODCALLTYPE RecordLine(IhaBMixerLine*, IhaBMixerLine*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRecordLine(IhaBMixerLine*, IhaBMixerLine** s) override { return *s = nullptr, E_FAIL; }
    HRESULT STDMETHODCALLTYPE RecordLineAndSetParam(IhaBMixerLine*, IhaBMixerLine*, ULONG, BMIXPARAMVALUE*) override
    {
        return E_NOTIMPL;
    }
};
class NoPlugins : public Counted<IPluginEngine> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override { return *o = nullptr, E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    // Lock and Unlock succeed without holding anything, so they neither exclude other callers nor
    // detect an unbalanced pair.
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
};

// The parts of a port every wave port double shares: notifications counted.
template <typename Face>
class PortDouble : public pctest::Double<Face> {
public:
    // Counts notices, not services: Notify records the group but does not call into it, so a test
    // that wants the group served has to do that itself.
    int notifies = 0;
    IServiceGroup* notified = nullptr;  // the group of the last notice
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT, PIRP, IUnknown*, IUnknown*, IResourceList*) override
    {
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(IRegistryKey**, IUnknown*, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                              PULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    void STDMETHODCALLTYPE Notify(IServiceGroup* group) override
    {
        ++notifies;
        notified = group;
        // Runs after the notice is recorded, so the hook sees the new count and group. It is
        // cleared first, so a Notify made from inside the hook does not run it again.
        if (onNotify) std::exchange(onNotify, nullptr)();
    }
    // Runs once, inside the next Notify: a notice held on its way.
    std::function<void()> onNotify;
};

// The wave-cyclic port: master channels from the port-class library.
class CyclicPortDouble : public PortDouble<IPortWaveCyclic> {
public:
    // Slave channels are refused and the output pointer is left unwritten, so callers must go by
    // the status.
    NTSTATUS STDMETHODCALLTYPE NewSlaveDmaChannel(IDmaChannelSlave**, IUnknown*, IResourceList*, ULONG, ULONG, BOOLEAN,
                                                  DMA_SPEED) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, IResourceList* resources,
                                                   ULONG length, BOOLEAN dma32, BOOLEAN dma64, DMA_WIDTH width,
                                                   DMA_SPEED speed) override
    {
        // The two interfaces order their arguments differently, so length moves behind speed here.
        // The cyclic port offers no choice of pool, scatter/gather or DMA port: they are fixed at
        // NonPagedPool, FALSE and 0.
        return PcNewDmaChannel(channel, outer, NonPagedPool, resources, FALSE, dma32, dma64, FALSE, width, speed,
                               length, 0);
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortWaveCyclic}; }
};

// The scatter/gather port: master channels from the port-class library.
class PciPortDouble : public PortDouble<IPortWavePci> {
public:
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, POOL_TYPE pool,
                                                   IResourceList* resources, BOOLEAN sg, BOOLEAN dma32, BOOLEAN dma64,
                                                   BOOLEAN ignore, DMA_WIDTH width, DMA_SPEED speed, ULONG length,
                                                   ULONG port) override
    {
        // Everything the caller chose is passed on, but pool goes before the resources here, and a
        // swap among the neighbouring BOOLEAN arguments would compile without complaint.
        return PcNewDmaChannel(channel, outer, pool, resources, sg, dma32, dma64, ignore, width, speed, length, port);
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortWavePci}; }
};

// A data format of this wave format.
inline KSDATAFORMAT_WAVEFORMATEX DataFormat(USHORT tag, USHORT channels, USHORT bits, ULONG rate)
{
    KSDATAFORMAT_WAVEFORMATEX f = {};
    // Covers the whole structure, the wave format after the KSDATAFORMAT header included, not just
    // the header.
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    // Tag 0x92 selects the AC-3 over S/PDIF subtype. Any other tag is paired with the PCM subtype,
    // which also lets a test build a format whose tag and subtype disagree.
    f.DataFormat.SubFormat = tag == 0x92 ? KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF : KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = tag;
    f.WaveFormatEx.nChannels = channels;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = bits;
    // Multiplies before dividing: 2 channels of 16 bits give 32 / 8 = 4 bytes a frame. At 48000 Hz
    // the average on the next line is then 192000 bytes a second.
    f.WaveFormatEx.nBlockAlign = USHORT(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    return f;
}

// Replaces the registry with this text (see TvRegLoadText).
inline void Registry(const std::string& text)
{
    // Cleared first, so values loaded by an earlier test or an earlier call do not linger beside
    // the new text.
    TvRegReset();
    std::string error;
    // A failed ASSERT returns from this helper but not from the test that called it; the test is
    // marked failed and goes on with whatever was loaded.
    ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
}

inline const char kPinKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DriverSettings\\Wave\\Pin#";

// The audio driver's adapter and the miniport installer, as the miniport meets them.
class FakeAdapter : public pctest::Double<IAdapterCommon> {
public:
    using pctest::Double<IAdapterCommon>::QueryInterface;
    // Null until the test sets it; GetDeviceObject hands out the bare pointer.
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr*, IResourceList*, PDEVICE_OBJECT, PIRP, FEATURESCALE) override
    {
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() override { return device; }
    ITvDevice* STDMETHODCALLTYPE GetTvDevice() override { return tvDevice; }
    // Null by default. The 3D test points it at its own device double, which has to outlive the
    // miniport that was given it.
    ITvDevice* tvDevice = nullptr;  // the audio device the room-effects engine runs on
    // A different overload from the usual QueryInterface: it takes a class id first and refuses
    // every request. Declaring it hides the inherited two-argument version, which QueryAdapter
    // below calls, so the using declaration above must stay.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFCLSID, REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IAdapterCommon}; }
};

// Resolves components in two ways: by index for the wave devices, and by renderer id for the 3D
// and AC-3 parts. The second takes two steps, as GetFeature gives out a reference whose id the
// caller then passes to QueryComponent.
class FakeInstaller : public pctest::Double<IDeviceInstaller> {
public:
    FakeAdapter adapter;
    // The wave card tests put wave out at index 0 and wave in at index 1. A null entry makes that
    // lookup fail, which is how a missing device is tested.
    ITvUnknown* components[2] = {};
    // The answer to FEATUREUID_HardwareAcceleration. The 3D test sets 3 before opening its stream
    // and puts 1 back afterwards.
    ULONG flags = 1;
    IhaAC3Device* ac3 = nullptr;  // what the AC-3 manager's reference resolves to
    // What the mixer's and the plug-in engine's references resolve to (3D).
    ITvUnknown* mixer = nullptr;
    ITvUnknown* plugins = nullptr;
    NTSTATUS STDMETHODCALLTYPE QueryComponent(REFGUID renderer, const WCHAR*, REFGUID, REFIID iid, void** out) override
    {
        *out = nullptr;
        // Built afresh on each call, so a component the test sets or clears between calls takes
        // effect at once.
        const struct {
            const GUID* renderer;
            const GUID* iid;
            ITvUnknown* component;
        } rows[] = {{&FEATUREUID_AC3MgrRndr, &IID_IhaAC3Device, ac3},
                    {&FEATUREUID_MixerRndr, &IID_IhaBMixer, mixer},
                    {&FEATUREUID_PluginEngineRndr, &IID_IPluginEngine, plugins}};
        for (const auto& row : rows) {
            // Renderer and interface must both match. A null component is skipped like a mismatch,
            // so a part the test did not supply ends in STATUS_INVALID_PARAMETER.
            if (renderer != *row.renderer || iid != *row.iid || row.component == nullptr) continue;
            // The reference is the caller's to release. The pointer goes out as an ITvUnknown
            // without a QueryInterface, so the component must have the requested interface at that
            // same address.
            row.component->AddRef();
            *out = row.component;
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE QueryComponent(ULONG index, REFIID iid, void** out) override
    {
        *out = nullptr;
        if (index >= 2 || components[index] == nullptr) return STATUS_INVALID_PARAMETER;
        // The component's own QueryInterface takes the reference. Its HRESULT is reduced to two
        // statuses, so callers cannot tell an unknown interface from a missing component.
        return components[index]->QueryInterface(iid, out) >= 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS STDMETHODCALLTYPE QueryAdapter(REFIID iid, void** out) override
    {
        return adapter.QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE GetFeature(REFGUID feature, PVOID buffer, ULONG size) override
    {
        // Asks for room for a whole reference before writing. A known renderer with a null or
        // short buffer falls through to the check below, which fails it with E_FAIL.
        if ((feature == FEATUREUID_AC3MgrRndr || feature == FEATUREUID_MixerRndr ||
             feature == FEATUREUID_PluginEngineRndr || feature == FEATUREUID_ProductTHVivoRndr) &&
            buffer != nullptr && size >= sizeof(TvRendererReference)) {
            // A reference the double knows by its renderer id.
            TvRendererReference reference = {};
            // The feature's own id serves as the renderer id, which is what the rows in
            // QueryComponent compare. The FEATUREUID_ProductTHVivoRndr reference is given out too
            // but has no row there, so resolving it fails.
            reference.rendererId = feature;
            *static_cast<TvRendererReference*>(buffer) = reference;
            return S_OK;
        }
        if (feature != FEATUREUID_HardwareAcceleration || buffer == nullptr || size < sizeof flags) return E_FAIL;
        *static_cast<ULONG*>(buffer) = flags;
        return S_OK;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IDeviceInstaller}; }
};

// The port range and interrupt a wave miniport needs.
inline IResourceList* WaveResources(ULONG port, ULONG irq)
{
    // CM_RESOURCE_LIST ends in a one-element descriptor array, so more supplies the storage for a
    // second descriptor directly behind it. Writing two descriptors into the list alone would run
    // past its end.
    struct {
        CM_RESOURCE_LIST list;
        CM_PARTIAL_RESOURCE_DESCRIPTOR more;
    } r{};
    r.list.Count = 1;
    r.list.List[0].InterfaceType = PCIBus;
    // Must match the descriptors filled below; a third one would need more storage as well as a
    // higher count.
    r.list.List[0].PartialResourceList.Count = 2;
    // d[0] is the descriptor inside the list and d[1] lands in more. Fields not set below, such as
    // the upper half of the port address, stay zero from the initialiser.
    CM_PARTIAL_RESOURCE_DESCRIPTOR* d = r.list.List[0].PartialResourceList.PartialDescriptors;
    d[0].Type = CmResourceTypePort;
    d[0].u.Port.Start.LowPart = port;
    // The range spans 0x40 (64) ports, from port up to port + 0x3F.
    d[0].u.Port.Length = 0x40;
    d[1].Type = CmResourceTypeInterrupt;
    d[1].u.Interrupt.Level = irq;
    d[1].u.Interrupt.Vector = irq;
    IResourceList* list = nullptr;
    // The same list serves as both the raw and the translated resources, so either view shows the
    // same port and interrupt. EXPECT does not stop on failure, so the caller could then get null;
    // otherwise it owns one reference and must release it.
    EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, &r.list, &r.list), STATUS_SUCCESS);
    return list;
}

}  // namespace wavetest
