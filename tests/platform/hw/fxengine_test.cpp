// The card's effects plug-in engine through its faces on the default
// machine: one object registered with the plug-in host, running started
// programs over the streams the card plays (the sink checked against
// scipy), refusing bad images, programs and handles, and waiting for a
// block in flight before a stop, unload or unregistration returns.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardrig.h"
#include "expool.h"
#include "gainecho.h"
#include "hostmem.h"
#include "ifxengine.h"
#include "tvfeatures.h"

using cardtest::Check;
using cardtest::MakeWav;
using cardtest::Rig;

namespace {

// The plug-in host as engines see it: records what they register.
class FakeHost : public IFXHDriver {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IFXHDriver ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE AddPluginEngine(IPluginEngine* engine) override
    {
        added.push_back(engine);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeletePluginEngine(IPluginEngine* engine) override
    {
        deleted.push_back(engine);
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    HRESULT STDMETHODCALLTYPE AdvisePluginChange(ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SyncWithLibrarian() override { return S_OK; }

    std::vector<IPluginEngine*> added, deleted;
    ULONG refs = 1;
};

class EngineSink : public IhaPluginEngineNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnEngineEvent(ULONG event, ULONG, PVOID context) override
    {
        events.push_back(event);
        contexts.push_back(context);
        return S_OK;
    }
    std::vector<ULONG> events;
    std::vector<PVOID> contexts;
    ULONG refs = 1;
};

ULONG Bits(float f)
{
    ULONG w;
    std::memcpy(&w, &f, 4);
    return w;
}
float Float(ULONG w)
{
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// A program's code as a plug-in registers it: the gain/echo effect on its
// registers. Entered and Hold let a test stop it inside a block.
class GainEchoSink : public IFXEngineCallbackSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnCallback(IFXEngineProgram* program, ULONG value, _FXBLOCK* b) override
    {
        ++calls;
        if (b->Tram == nullptr || b->TramFrames == 0) ++withoutDelay;
        lastValue = value;
        lastProgram = program;
        if (inside) inside(this);
        GainEchoProcess(b->Samples, b->Frames, b->Channels, Float(b->Gprs[GAINECHO_PARAM_GAIN]),
                        GainEchoDelayFrames(Float(b->Gprs[GAINECHO_PARAM_DELAY]), b->Rate),
                        Float(b->Gprs[GAINECHO_PARAM_FEEDBACK]), b->Tram, b->TramFrames, b->TramPosition);
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<ULONG> calls{0};
    std::atomic<ULONG> withoutDelay{0};  // blocks given no delay memory
    ULONG lastValue = 0;
    IFXEngineProgram* lastProgram = nullptr;
    std::function<void(GainEchoSink*)> inside;
};

const FXCARDPROGRAM kProgram = {sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC, GAINECHO_PARAMS, 24000};

class FxEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("fxengine_sink.wav");
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
        ASSERT_EQ(rig->os->RegisterExternalInterface(CLSID_FXH, &host), S_OK);
        ASSERT_EQ(rig->mgr->CreateComponent(IID_IhaPluginEngine, u"Wave", IID_IPluginEngine,
                                            reinterpret_cast<void**>(&engine)),
                  S_OK);
        ASSERT_EQ(engine->QueryInterface(IID_IFXEngine, reinterpret_cast<void**>(&fx)), S_OK);
    }
    static void TearDownTestSuite()
    {
        if (fx != nullptr) fx->Release();
        if (engine != nullptr) engine->Release();
        rig->os->UnregisterExternalInterface(CLSID_FXH);
        Rig::Finish();
    }
    void SetUp() override { rig->notices.clear(); }

    // A program of the gain/echo code, started, with its registers set.
    IFXEngineProgram* Started(GainEchoSink* sink, float gain, float ms, float feedback, void** handle)
    {
        IFXEngineProgram* program = nullptr;
        EXPECT_EQ(fx->Load(reinterpret_cast<BYTE*>(const_cast<FXCARDPROGRAM*>(&kProgram)), &program), S_OK);
        if (program == nullptr) return nullptr;
        ULONG gprs[GAINECHO_PARAMS] = {Bits(gain), Bits(ms), Bits(feedback)};
        EXPECT_EQ(program->WriteGPRArray(0, GAINECHO_PARAMS, gprs), S_OK);
        EXPECT_EQ(fx->RegisterCallback(program, FXCALLBACK_PROCESS, sink, handle), S_OK);
        EXPECT_EQ(program->Start(), S_OK);
        return program;
    }

    // A 48 kHz 16-bit PCM playback stream, its result as the device gives it.
    static HRESULT NewPcmStream(ULONG channels, IhaWaveOutStream** stream)
    {
        HAWAVESTREAMCONFIG config{};
        config.Reserved1 = -1;
        config.SampleRate = 48000;
        config.SampleFormat = HAWAVE_FORMAT_PCM16;
        config.Channels = channels;
        HAWAVESTREAMCONFIG* configs[] = {&config};
        return rig->waveOut->CreateStreams(1, configs, nullptr, 0, stream);
    }

    // Plays a fixture on a new stream in descriptors of chunk bytes;
    // returns the sink frame where the stream began.
    uint64_t Play(const std::string& fixture, ULONG rate, ULONG chunk)
    {
        unsigned channels = 0, bits = 0;
        std::vector<uint8_t> data = cardtest::WavData(fixture, &channels, &bits);
        const ULONG frames = ULONG(data.size() / (channels * bits / 8));
        IhaWaveOutStream* stream = rig->NewStream(rate, channels, bits);
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr) return 0;
        for (auto* b : rig->Buffers(data, chunk, HAWOB_FLAG_NOTIFY)) EXPECT_EQ(stream->AddBuffer(b), S_OK);
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        EXPECT_EQ(stream->Play(), S_OK);
        rig->Ticks(frames * 48000 / rate / 480 + 2);
        EXPECT_EQ(stream->Stop(), S_OK);
        rig->card->Flush();
        stream->Release();
        rig->FreeBuffers();
        return start;
    }

    static Rig* rig;
    static FakeHost host;
    static IPluginEngine* engine;
    static IFXEngine* fx;
};
Rig* FxEngineTest::rig = nullptr;
FakeHost FxEngineTest::host;
IPluginEngine* FxEngineTest::engine = nullptr;
IFXEngine* FxEngineTest::fx = nullptr;

TEST_F(FxEngineTest, OneObjectRegisteredWithTheHost)
{
    ASSERT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.added[0], engine);
    // Every face is the one object, and every client gets it.
    IhaPluginEngine* device = nullptr;
    ASSERT_EQ(
        rig->mgr->CreateComponent(IID_IhaPluginEngine, u"Wave", IID_IhaPluginEngine, reinterpret_cast<void**>(&device)),
        S_OK);
    ITvUnknown* a = nullptr;
    ITvUnknown* b = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(fx->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, static_cast<ITvUnknown*>(engine));
    a->Release();
    b->Release();
    EXPECT_EQ(host.added.size(), 1u) << "registered once";
    _ENGINE_INFO info;
    ASSERT_EQ(engine->GetInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.Data)), u"Software card effects engine");
    EXPECT_EQ(engine->Unlock(), E_FAIL);
    EXPECT_EQ(engine->Lock(), S_OK);
    EXPECT_EQ(engine->Unlock(), S_OK);

    EngineSink sink;
    ULONG cookie = 0;
    ASSERT_EQ(device->Advise(&sink, &sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(device->Unadvise(cookie + 1), E_FAIL);
    EXPECT_EQ(sink.refs, 2u) << "an advised sink is held";
    EXPECT_EQ(device->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    device->Release();
}

// Programs run over every PCM stream the card plays, each stream from a
// silent delay memory, at the stream's rate and sample width; stopped, the
// card plays the stream as it is.
TEST_F(FxEngineTest, RunsStartedProgramsOverPlayback)
{
    struct Case {
        const char* args;
        ULONG rate;
        float gain, ms, feedback;
        ULONG chunk;  // descriptor bytes, whole frames: pieces cross pages
    } cases[] = {
        {"--rate 48000 --channels 2 --bits 16 --frames 9600 --kind noise --seed 5 --level 0.4", 48000, 0.5f, 25.0f,
         0.5f, 6004},
        {"--rate 48000 --channels 1 --bits 16 --frames 4800 --kind tone", 48000, 1.5f, 0.0f, 0.0f, 4098},
        {"--rate 48000 --channels 2 --bits 8 --frames 4800 --kind noise --seed 6", 48000, 0.75f, 10.0f, 0.25f, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        GainEchoSink sink;
        void* handle = nullptr;
        IFXEngineProgram* program = Started(&sink, c.gain, c.ms, c.feedback, &handle);
        ASSERT_NE(program, nullptr);
        const std::string fixture = MakeWav("fx.wav", c.args);
        const std::string delay = std::to_string(GainEchoDelayFrames(c.ms, c.rate));
        const std::string args = std::to_string(c.gain) + " " + delay + " " + std::to_string(c.feedback);
        // Twice: the second stream starts with its own, silent echo.
        for (int pass = 0; pass < 2; ++pass) {
            const uint64_t start = Play(fixture, c.rate, c.chunk);
            EXPECT_EQ(Check("echo " + rig->card->Description().Sink + " " + fixture + " " + args + " " +
                            std::to_string(start)),
                      0)
                << "pass " << pass;
        }
        EXPECT_GT(sink.calls, 0u);
        EXPECT_EQ(sink.lastValue, FXCALLBACK_PROCESS);
        EXPECT_EQ(sink.lastProgram, program);
        ASSERT_EQ(program->Stop(), S_OK);
        const ULONG calls = sink.calls;
        const uint64_t start = Play(fixture, c.rate, c.chunk);
        EXPECT_EQ(Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)), 0);
        EXPECT_EQ(sink.calls, calls) << "a stopped program is not called";
        ASSERT_EQ(fx->Unload(program), S_OK);
        EXPECT_EQ(sink.refs, 1u) << "the registration goes with the program";
        program->Release();
    }
}

TEST_F(FxEngineTest, RefusesBadImagesProgramsAndHandles)
{
    struct Image {
        FXCARDPROGRAM image;
        HRESULT hr;
    } images[] = {
        {{sizeof(FXCARDPROGRAM) + 4, FXPROGRAM_MAGIC, 3, 0}, E_INVALIDARG},
        {{sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC + 1, 3, 0}, E_INVALIDARG},
        {{sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC, 0, 0}, E_INVALIDARG},
        {{sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC, FXPROGRAM_MAX_GPRS + 1, 0}, E_INVALIDARG},
        {{sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC, 1, FXPROGRAM_MAX_TRAM + 1}, E_INVALIDARG},
        {{sizeof(FXCARDPROGRAM), FXPROGRAM_MAGIC, FXPROGRAM_MAX_GPRS, FXPROGRAM_MAX_TRAM}, S_OK},
    };
    for (const Image& i : images) {
        IFXEngineProgram* program = reinterpret_cast<IFXEngineProgram*>(1);
        EXPECT_EQ(fx->Load(reinterpret_cast<BYTE*>(const_cast<FXCARDPROGRAM*>(&i.image)), &program), i.hr);
        if (i.hr < 0) {
            EXPECT_EQ(program, nullptr);
        } else if (program != nullptr) {
            EXPECT_EQ(fx->Unload(program), S_OK);
            program->Release();
        }
    }

    GainEchoSink sink;
    void* handle = nullptr;
    IFXEngineProgram* program = Started(&sink, 1.0f, 0.0f, 0.0f, &handle);
    ASSERT_NE(program, nullptr);
    ULONG words[4] = {};
    struct Range {
        USHORT first;
        ULONG count;
        HRESULT hr;
    } ranges[] = {
        {0, 3, S_OK}, {2, 1, S_OK}, {3, 1, E_INVALIDARG}, {2, 2, E_INVALIDARG}, {1, 0xFFFFFFFF, E_INVALIDARG}};
    for (const Range& r : ranges) {
        EXPECT_EQ(program->ReadGPRArray(r.first, r.count, words), r.hr) << r.first << " " << r.count;
        EXPECT_EQ(program->WriteGPRArray(r.first, r.count, words), r.hr) << r.first << " " << r.count;
    }
    EXPECT_EQ(program->ReadGPRArray(0, 1, nullptr), E_INVALIDARG);
    // Pointers and handles the engine did not give are refused, not followed.
    alignas(8) BYTE foreign[64] = {};
    auto* stranger = reinterpret_cast<IFXEngineProgram*>(foreign);
    void* h = nullptr;
    EXPECT_EQ(fx->RegisterCallback(stranger, FXCALLBACK_PROCESS, &sink, &h), E_INVALIDARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fx->Unload(stranger), E_INVALIDARG);
    EXPECT_EQ(fx->UnregisterCallback(reinterpret_cast<void*>(ULONG_PTR(handle) + 1)), E_INVALIDARG);
    EXPECT_EQ(fx->UnregisterCallback(handle), S_OK);
    EXPECT_EQ(fx->UnregisterCallback(handle), E_INVALIDARG) << "once only";
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_EQ(fx->Unload(program), S_OK);
    EXPECT_EQ(fx->Unload(program), E_INVALIDARG);
    EXPECT_EQ(program->Start(), E_FAIL) << "an unloaded program does not run";
    program->Release();
}

// A PCM playback stream runs through the started programs in copies of
// its pieces on pages of its own: one whose pages are refused is not made
// (out of memory, nothing kept), rather than playing past the programs.
// Each allocation of the stream's making refused in turn.
TEST_F(FxEngineTest, AStreamThatCannotHaveItsCopiesIsNotMade)
{
    GainEchoSink sink;
    void* handle = nullptr;
    IFXEngineProgram* program = Started(&sink, 0.5f, 0.0f, 0.0f, &handle);
    ASSERT_NE(program, nullptr);
    const std::vector<uint8_t> data(4800 * 2, 0x10);
    ULONG refusedOut = 0;
    for (ULONG n = 1; n < 100; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        const ULONG blocks = TvPoolTotalBlocks();
        IhaWaveOutStream* stream = nullptr;
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const HRESULT hr = NewPcmStream(1, &stream);
        const bool refused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        if (FAILED(hr)) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(stream, nullptr);
            EXPECT_TRUE(refused);
            EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "nothing kept";
            ++refusedOut;
            continue;
        }
        // Made: it plays through the program.
        ASSERT_NE(stream, nullptr);
        const ULONG calls = sink.calls;
        for (auto* b : rig->Buffers(data, 4096, 0)) EXPECT_EQ(stream->AddBuffer(b), S_OK);
        EXPECT_EQ(stream->Play(), S_OK);
        rig->Ticks(12);
        EXPECT_EQ(stream->Stop(), S_OK);
        stream->Release();
        rig->FreeBuffers();
        EXPECT_GT(sink.calls, calls) << "played past the program";
        if (!refused) break;
    }
    EXPECT_GT(refusedOut, 0u);
    ASSERT_EQ(fx->Unload(program), S_OK);
    program->Release();
}

// A program's delay memory for a stream is had when the stream is made or
// the program started, whichever comes last: a refusal fails that step
// out of memory with nothing kept, and every block that runs has the
// memory (a stream used to get it at its first block, and played without
// the echo when it was refused there). Each allocation from that step
// through the play refused in turn, in both orders.
TEST_F(FxEngineTest, DelayMemoryIsHadBeforeAStreamPlays)
{
    const std::vector<uint8_t> data(4800 * 2 * 2, 0x10);
    for (const bool streamFirst : {false, true}) {
        SCOPED_TRACE(streamFirst ? "stream made, then program started" : "program started, then stream made");
        ULONG refusedOut = 0;
        for (ULONG n = 1; n < 100; ++n) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            GainEchoSink sink;
            void* handle = nullptr;
            IFXEngineProgram* program = nullptr;
            ASSERT_EQ(fx->Load(reinterpret_cast<BYTE*>(const_cast<FXCARDPROGRAM*>(&kProgram)), &program), S_OK);
            ULONG gprs[GAINECHO_PARAMS] = {Bits(1.0f), Bits(10.0f), Bits(0.5f)};
            ASSERT_EQ(program->WriteGPRArray(0, GAINECHO_PARAMS, gprs), S_OK);
            ASSERT_EQ(fx->RegisterCallback(program, FXCALLBACK_PROCESS, &sink, &handle), S_OK);
            IhaWaveOutStream* stream = nullptr;
            if (streamFirst) {
                stream = rig->NewStream(48000, 2, 16);
                ASSERT_NE(stream, nullptr);
            } else {
                ASSERT_EQ(program->Start(), S_OK);
            }
            const std::vector<HAWAVEOUTSTREAMBUFFER*> buffers = rig->Buffers(data, 4096, 0);
            const ULONG blocks = TvPoolTotalBlocks();
            ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
            HRESULT hr = S_OK;
            if (streamFirst) {
                hr = program->Start();
            } else {
                hr = NewPcmStream(2, &stream);
            }
            if (SUCCEEDED(hr)) {
                // What a refusal here fails is another matter: whatever
                // plays has its delay memory.
                for (auto* b : buffers) stream->AddBuffer(b);
                stream->Play();
                rig->Ticks(22);
                stream->Stop();
            }
            const bool refused = TvHostMemoryLastRefused(nullptr, 0) != 0;
            TvHostMemorySimulate(nullptr);
            if (FAILED(hr)) {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_TRUE(refused);
                EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "nothing kept";
                ++refusedOut;
            } else {
                EXPECT_EQ(sink.withoutDelay, 0u) << "a block ran without its delay memory";
                if (!refused) {
                    EXPECT_GT(sink.calls, 0u);
                }
            }
            if (stream != nullptr) stream->Release();
            rig->FreeBuffers();
            ASSERT_EQ(fx->Unload(program), S_OK);
            program->Release();
            if (SUCCEEDED(hr) && !refused) break;
        }
        EXPECT_GT(refusedOut, 0u);
    }
}

struct Race {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, waiting = false;
    std::vector<std::string> order;
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(what);
    }
};

// The engine's hook: the waiting side has found the block in flight.
void STDMETHODCALLTYPE RaceWaits(void* context)
{
    auto* r = static_cast<Race*>(context);
    r->Note("waits");
    std::lock_guard<std::mutex> guard(r->lock);
    r->waiting = true;
    r->changed.notify_all();
}

// A stop, unload or unregistration from another thread waits for the block
// in flight; from inside the block it returns at once. The block holds on
// until the waiting side has told the engine's hook that it waits.
TEST_F(FxEngineTest, LettingGoWaitsForABlockInFlight)
{
    ITvHwSimFxEngine* hooks = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_ITvHwSimFxEngine, reinterpret_cast<void**>(&hooks)), S_OK);
    enum Op { kStop, kUnload, kUnregister };
    for (Op op : {kStop, kUnload, kUnregister}) {
        for (bool fromInside : {false, true}) {
            SCOPED_TRACE(std::to_string(op) + (fromInside ? " inside" : " outside"));
            Race race;
            GainEchoSink sink;
            void* handle = nullptr;
            IFXEngineProgram* program = Started(&sink, 1.0f, 0.0f, 0.0f, &handle);
            ASSERT_NE(program, nullptr);
            auto letGo = [&] {
                HRESULT hr = op == kStop     ? program->Stop()
                             : op == kUnload ? fx->Unload(program)
                                             : fx->UnregisterCallback(handle);
                EXPECT_EQ(hr, S_OK);
                race.Note("returned");
            };
            hooks->SetWaitHook(RaceWaits, &race);
            bool once = false;
            sink.inside = [&](GainEchoSink*) {
                if (once) return;
                once = true;
                race.Note("entered");
                if (fromInside) {
                    letGo();
                } else {
                    {
                        std::lock_guard<std::mutex> guard(race.lock);
                        race.entered = true;
                        race.changed.notify_all();
                    }
                    std::unique_lock<std::mutex> guard(race.lock);
                    race.changed.wait(guard, [&] { return race.waiting; });
                }
                race.Note("left");
            };
            std::thread waiter;
            if (!fromInside)
                waiter = std::thread([&] {
                    std::unique_lock<std::mutex> guard(race.lock);
                    race.changed.wait(guard, [&] { return race.entered; });
                    guard.unlock();
                    letGo();
                });
            // One piece posted runs the block on this thread.
            IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
            ASSERT_NE(stream, nullptr);
            std::vector<uint8_t> data(1920, 0);
            for (auto* b : rig->Buffers(data, 1920, HAWOB_FLAG_NOTIFY)) EXPECT_EQ(stream->AddBuffer(b), S_OK);
            if (waiter.joinable()) waiter.join();
            const std::vector<std::string> want =
                fromInside ? std::vector<std::string>{"entered", "returned", "left"}
                           : std::vector<std::string>{"entered", "waits", "left", "returned"};
            EXPECT_EQ(race.order, want);
            hooks->SetWaitHook(nullptr, nullptr);
            stream->Release();
            rig->FreeBuffers();
            if (op != kUnload) {
                EXPECT_EQ(fx->Unload(program), S_OK);
            }
            program->Release();
            EXPECT_EQ(sink.refs, 1u);
        }
    }
    hooks->Release();
}

// MIDI endpoints: an output endpoint keeps what it is sent, per port, for
// the test face; an input endpoint hands injected messages to its input
// sinks; each refuses the other kind's calls and ports it does not have.
// Gone, an endpoint tells its sinks once, lets go of them and refuses
// everything; an endpoint let go leaves the engine's list.
TEST_F(FxEngineTest, MidiEndpointsRecordSendAndTellTheirSinks)
{
    IhaPluginEngine* device = nullptr;
    ITvHwSimFxMidi* test = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IhaPluginEngine, reinterpret_cast<void**>(&device)), S_OK);
    ASSERT_EQ(engine->QueryInterface(IID_ITvHwSimFxMidi, reinterpret_cast<void**>(&test)), S_OK);
    IhaMidiEndpoint* refused = reinterpret_cast<IhaMidiEndpoint*>(1);
    for (ULONG ports : {0u, 17u}) {
        EXPECT_EQ(device->CreateOutputEndpoint(nullptr, nullptr, ports, nullptr, &refused), E_INVALIDARG) << ports;
        EXPECT_EQ(refused, nullptr);
    }
    IhaMidiEndpoint* out = nullptr;
    IhaMidiEndpoint* in = nullptr;
    ASSERT_EQ(device->CreateOutputEndpoint(nullptr, nullptr, 2, nullptr, &out), S_OK);
    ASSERT_EQ(device->CreateInputEndpoint(nullptr, nullptr, 1, nullptr, &in), S_OK);

    ULONG port[18] = {1, 0x11111111, 0x22222222, 0x33333333, 0x44444444};
    ULONG word = 7;
    EXPECT_EQ(out->DescribePort(1, port, &word), S_OK);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(out->DescribePort(2, port, &word), E_INVALIDARG);
    ULONG name[4] = {};
    EXPECT_EQ(test->GetPortName(FALSE, 1, name), S_OK);
    EXPECT_EQ(std::memcmp(name, port + 1, sizeof name), 0);
    EXPECT_EQ(test->GetPortName(FALSE, 2, name), E_INVALIDARG);

    EngineSink outSink, inSink;
    ULONG outCookie = 0, inCookie = 0, cookie = 9;
    EXPECT_EQ(out->AdviseInput(0, &outSink, nullptr, &cookie), E_FAIL);
    EXPECT_EQ(in->AdviseOutput(&inSink, nullptr, &cookie), E_FAIL);
    EXPECT_EQ(cookie, 0u);
    ASSERT_EQ(out->AdviseOutput(&outSink, &outCookie, &outCookie), S_OK);
    ASSERT_EQ(in->AdviseInput(0, &inSink, &inCookie, &inCookie), S_OK);
    EXPECT_EQ(inSink.refs, 2u) << "an advised sink is held";

    EXPECT_EQ(out->SendMessage(1, 0x00403C91), S_OK);
    EXPECT_EQ(out->SendMessage(0, 0x00207BB0), S_OK);
    EXPECT_EQ(out->SendMessage(2, 0x00403C92), E_INVALIDARG) << "no port 2";
    EXPECT_EQ(in->SendMessage(0, 0x00403C90), E_FAIL) << "an input endpoint is not sent to";
    TVHWSIMMIDISENT sent[4] = {};
    ULONG dropped = 1;
    ASSERT_EQ(test->TakeSent(sent, 4, &dropped), 2u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(sent[0].port, 1u);
    EXPECT_EQ(sent[0].message, 0x00403C91u);
    EXPECT_EQ(sent[1].port, 0u);
    EXPECT_EQ(sent[1].message, 0x00207BB0u);
    EXPECT_EQ(test->TakeSent(sent, 4, nullptr), 0u);

    EXPECT_EQ(test->InjectMidi(0x00403C90), 1u);
    EXPECT_EQ(inSink.events, std::vector<ULONG>{TVHWSIM_ENDPOINT_MIDI});
    EXPECT_EQ(inSink.contexts, std::vector<PVOID>{&inCookie});
    EXPECT_TRUE(outSink.events.empty());

    EXPECT_EQ(test->DropEndpoints(), 2u);
    EXPECT_EQ(outSink.events, std::vector<ULONG>{TVHWSIM_ENDPOINT_GONE});
    EXPECT_EQ(inSink.events.back(), TVHWSIM_ENDPOINT_GONE);
    EXPECT_EQ(outSink.refs, 1u);
    EXPECT_EQ(inSink.refs, 1u);
    EXPECT_EQ(test->DropEndpoints(), 0u) << "told once";
    EXPECT_EQ(test->InjectMidi(0x00403C90), 0u);
    EXPECT_EQ(out->SendMessage(0, 0x00403C90), E_FAIL);
    EXPECT_EQ(out->AdviseOutput(&outSink, nullptr, &cookie), E_FAIL);
    EXPECT_EQ(out->Unadvise(outCookie), E_FAIL);
    EXPECT_EQ(test->GetPortName(FALSE, 0, name), S_FALSE) << "no live output endpoint";
    out->Release();
    in->Release();

    // Past the record's room, messages are counted, not kept.
    ASSERT_EQ(device->CreateOutputEndpoint(nullptr, nullptr, 1, nullptr, &out), S_OK);
    for (ULONG i = 0; i < TVHWSIM_MIDI_SENT_KEPT + 3; ++i) EXPECT_EQ(out->SendMessage(0, i), S_OK);
    std::vector<TVHWSIMMIDISENT> all(TVHWSIM_MIDI_SENT_KEPT + 3);
    EXPECT_EQ(test->TakeSent(all.data(), ULONG(all.size()), &dropped), TVHWSIM_MIDI_SENT_KEPT);
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(all[TVHWSIM_MIDI_SENT_KEPT - 1].message, TVHWSIM_MIDI_SENT_KEPT - 1);
    out->Release();
    test->Release();
    device->Release();
}
// Shutdown takes the engine back from the host and tells the advised
// sinks that it goes; a second one does nothing.
TEST_F(FxEngineTest, ShutdownWithdrawsFromTheHost)
{
    IhaPluginEngine* device = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IhaPluginEngine, reinterpret_cast<void**>(&device)), S_OK);
    EngineSink sink;
    ULONG cookie = 0;
    ASSERT_EQ(device->Advise(&sink, &cookie, &cookie), S_OK);
    ITvExplicit* shutdown = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_ITvExplicit, reinterpret_cast<void**>(&shutdown)), S_OK);
    ASSERT_EQ(shutdown->Shutdown(), S_OK);
    ASSERT_EQ(host.deleted.size(), 1u);
    EXPECT_EQ(host.deleted[0], engine);
    EXPECT_EQ(sink.events, std::vector<ULONG>{0x200});
    EXPECT_EQ(sink.contexts, std::vector<PVOID>{&cookie});
    ASSERT_EQ(shutdown->Shutdown(), S_OK);
    EXPECT_EQ(host.deleted.size(), 1u);
    EXPECT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(device->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    shutdown->Release();
    device->Release();
}

}  // namespace
