// The stream sound source and its taps over wave-out stream doubles, on
// the real OS services: a queue played on two voices comes back once per
// buffer when both have played it, a revoked run leaves the queue in
// order, and a 3D emitter's levels arrive in the channel records.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "roomfx.h"
#include "roomfxemitter.h"
#include "roomfxstream.h"

namespace {

struct Returned {
    ULONG code;
    std::vector<RFSTREAMBUFFER*> chain;
};

class RoomFxStream : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        waveOut.caps.SendsPerVoice = 4;
        Start();
        source = std::make_unique<CasRFStreamSoundSource>();
        HAWAVEFORMAT format = {48000, 32, 1, 0};
        ASSERT_EQ(source->Init(engine.get(), &format, 0, &Owner, this), S_OK);
    }
    void TearDown() override
    {
        emitter.reset();
        for (CRFTap* t : taps) t->Destroy();
        for (RFSTREAMBUFFER* b : buffers) source->ReleaseBuffer(b);
        source.reset();
        EngineFixture::TearDown();
    }
    static void Owner(ULONG type, ULONG code, void* pointer, void* context)
    {
        auto* self = static_cast<RoomFxStream*>(context);
        EXPECT_EQ(type, RFCBK_SOURCE);
        Returned r{code, {}};
        for (auto* b = static_cast<RFSTREAMBUFFER*>(pointer); b != nullptr; b = b->Next) r.chain.push_back(b);
        self->returned.push_back(r);
        if (self->onReturn) self->onReturn(r);
    }
    // What the owner's stop does: the engine source stops and goes, then the
    // owner lets its descriptors go.
    void StopAndDestroy()
    {
        source->Stop();
        for (CRFTap* t : taps) t->Destroy();
        taps.clear();
        for (RFSTREAMBUFFER* b : buffers) source->ReleaseBuffer(b);
        buffers.clear();
        source.reset();
    }
    // A voice switched on (its stream made).
    CRFTap* Voice(ULONG flags)
    {
        taps.push_back(VoiceOn(source.get(), flags));
        return taps.back();
    }
    void Queue(int n)
    {
        for (int i = 0; i < n; ++i) {
            RFSTREAMBUFFER* b = source->AcquireBuffer();
            ASSERT_NE(b, nullptr);
            b->Mapping.Size = 4096;
            buffers.push_back(b);
            ASSERT_EQ(source->AddBuffer(b), S_OK);
        }
    }
    std::vector<RFSTREAMBUFFER*> B(std::initializer_list<int> indexes)
    {
        std::vector<RFSTREAMBUFFER*> v;
        for (int i : indexes) v.push_back(buffers[i]);
        return v;
    }

    std::unique_ptr<CasRFStreamSoundSource> source;
    std::unique_ptr<CasRFEmitter> emitter;
    std::vector<CRFTap*> taps;
    std::vector<RFSTREAMBUFFER*> buffers;
    std::vector<Returned> returned;
    std::function<void(const Returned&)> onReturn;  // runs in the owner's callback
};

TEST_F(RoomFxStream, QueueOnTwoVoicesReturnsEachBufferOnceBothPlayedIt)
{
    Voice(4);  // fast
    Queue(1);
    Voice(1);  // delay, made after a buffer was queued: it gets the queue
    Queue(2);
    ASSERT_EQ(waveOut.streams.size(), 2u);
    StreamDouble& fast = *waveOut.streams[0];
    StreamDouble& delay = *waveOut.streams[1];
    EXPECT_EQ(fast.queue.size(), 3u);
    EXPECT_EQ(delay.queue.size(), 3u);
    EXPECT_EQ(delay.config.SampleFormat, 32u);
    EXPECT_EQ(delay.config.Channels, 1u);
    ASSERT_EQ(source->Play(), S_OK);
    EXPECT_TRUE(fast.playing && delay.playing);

    const struct {
        StreamDouble* stream;
        size_t n;
        std::vector<int> back;
    } steps[] = {{&fast, 2, {}}, {&delay, 1, {0}}, {&delay, 2, {1, 2}}, {&fast, 1, {}}};
    size_t seen = 0;
    std::vector<RFSTREAMBUFFER*> all;
    for (const auto& s : steps) {
        s.stream->Complete(s.n);
        if (!s.back.empty() && s.stream == &delay && s.n == 2) {
            // The fast voice has played only two: the third waits for it.
            ASSERT_EQ(returned.size(), seen + 1);
            EXPECT_EQ(returned.back().chain, B({1}));
        }
        while (seen < returned.size()) {
            EXPECT_EQ(returned[seen].code, 0u);
            for (auto* b : returned[seen].chain) all.push_back(b);
            ++seen;
        }
    }
    EXPECT_EQ(all, B({0, 1, 2}));
}

TEST_F(RoomFxStream, RevokedRunLeavesTheQueueInOrder)
{
    Voice(4);
    Queue(5);
    StreamDouble& stream = *waveOut.streams[0];
    ULONG count = 99;
    EXPECT_EQ(source->RevokeBuffers(buffers[3], buffers[1], &count), nullptr);  // not a run of the queue
    RFSTREAMBUFFER* stranger = source->AcquireBuffer();
    EXPECT_EQ(source->RevokeBuffers(stranger, buffers[2], &count), nullptr);
    EXPECT_EQ(count, 0u);
    source->ReleaseBuffer(stranger);
    EXPECT_TRUE(returned.empty());

    RFSTREAMBUFFER* chain = source->RevokeBuffers(buffers[1], buffers[3], &count);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].code, 1u);
    EXPECT_EQ(returned[0].chain, B({1, 2, 3}));
    EXPECT_EQ(chain, buffers[1]);
    EXPECT_EQ(stream.queue.size(), 2u);
    source->Play();
    stream.Complete(2);
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[1].chain, B({0, 4}));
}

// A stop on another thread while a done notice is in the owner's callback
// waits for it: the owner's handler never walks descriptors that went with
// the source. The callback gives the stop a second to get through.
TEST_F(RoomFxStream, StopWaitsForADoneNoticeInFlight)
{
    Voice(4);
    Queue(2);
    source->Play();
    std::mutex lock;
    std::condition_variable changed;
    bool gone = false, goneDuringNotice = true;
    std::thread stopper;
    onReturn = [&](const Returned& r) {
        stopper = std::thread([&] {
            StopAndDestroy();
            std::lock_guard<std::mutex> hold(lock);
            gone = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(1), [&] { return gone; });
        goneDuringNotice = gone;
        for (RFSTREAMBUFFER* b : r.chain) EXPECT_EQ(b->State, RFBUF_COMPLETED);
    };
    StreamDouble& stream = *waveOut.streams[0];
    std::thread([&] { stream.Complete(2); }).join();
    stopper.join();
    EXPECT_FALSE(goneDuringNotice);
    EXPECT_TRUE(gone);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].chain.size(), 2u);
}

// A stop from inside the owner's callback does not wait for its own notice,
// and a source destroyed there is not touched once the callback returns.
TEST_F(RoomFxStream, StopFromInsideTheDoneNoticeDoesNotWaitForItself)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "stop and destroy" : "stop");
        if (source == nullptr) {
            source = std::make_unique<CasRFStreamSoundSource>();
            HAWAVEFORMAT format = {48000, 32, 1, 0};
            ASSERT_EQ(source->Init(engine.get(), &format, 0, &Owner, this), S_OK);
        }
        Voice(4);
        Queue(2);
        source->Play();
        onReturn = [&](const Returned&) {
            if (destroy)
                StopAndDestroy();
            else
                source->Stop();
        };
        waveOut.streams.back()->Complete(1);
        onReturn = nullptr;
        ASSERT_EQ(returned.size(), 1u);
        returned.clear();
        // The notice is over: a later stop finds none under way.
        if (source != nullptr) StopAndDestroy();
    }
}

TEST_F(RoomFxStream, PitchFromTheEmitterReachesTheVoicesAndZeroKeepsTheRate)
{
    Voice(4);
    StreamDouble& stream = *waveOut.streams[0];
    const struct {
        float pitch;
        ULONG rate;
    } cases[] = {{2.0f, 96000}, {0.0f, 96000}, {6.0f, 192000}, {0.5f, 24000}, {1e-6f, 24000}};
    for (const auto& c : cases) {
        source->m_requestedPitch = c.pitch;
        EXPECT_EQ(source->Commit(), S_OK);
        EXPECT_EQ(stream.rate, c.rate) << c.pitch;
    }
}

TEST_F(RoomFxStream, EmitterLevelsArriveInTheChannelRecords)
{
    CasRFEnvironment environment;
    ASSERT_EQ(environment.Init(engine.get(), 0), S_OK);
    CasRFListener listener;
    listener.Init(engine.get(), nullptr);
    emitter = std::make_unique<CasRFEmitter>();
    emitter->Init(engine.get(), nullptr);
    emitter->m_source = source.get();
    emitter->m_channels = 1;
    emitter->m_select = 0x4;
    emitter->m_changes |= CasRFEmitter::F_VOICES;
    emitter->SetListener(&listener);
    emitter->SetEnvironment(&environment);
    emitter->SetPosition({0.0f, 0.0f, 3.0f});
    emitter->Commit();
    source->Play();  // the voices report playing to the emitter, which switches them on
    ASSERT_EQ(waveOut.streams.size(), 2u);
    const bool directFirst = waveOut.streams[0]->user == ULONG(ULONG_PTR(emitter->m_directTap));
    StreamDouble& direct = *waveOut.streams[directFirst ? 0 : 1];
    StreamDouble& room = *waveOut.streams[directFirst ? 1 : 0];
    EXPECT_TRUE(direct.playing && room.playing);
    // The direct voice plays at a third (-9.54 dB at distance 3).
    const ULONG third = ULONG(4294967295.0L / 3);
    EXPECT_NEAR(double(direct.last.DirectAmount), double(third), 4294967295.0 * 1e-4);
    // Delay voices have fixed sends: the two-channel routes at half level.
    for (StreamDouble* s : {&room, &direct}) {
        EXPECT_EQ(s->last.Logical[12].Level, 0x80000000u);
        EXPECT_EQ(s->last.Logical[13].Level, 0x80000000u);
        EXPECT_EQ(s->last.HwTarget[s->last.Logical[12].HwSend], 0x80000000u);
    }
    emitter.reset();
    environment.~CasRFEnvironment();
    new (&environment) CasRFEnvironment;
}

}  // namespace

// Routes 0 to 7 name speakers by the voice's mode, which the voice's
// configuration carries to the hardware (flag 0x80 and the channel mask):
// a multichannel voice sends each channel to its speaker-mask position
// (front centre on 2), a 3D voice to the panner's speaker routes (front
// centre on 7).
class RoomFxRoutes : public EngineFixture {
protected:
    void TearDown() override
    {
        emitter.reset();
        for (auto& s : sources) s.reset();
        EngineFixture::TearDown();
    }
    CasRFStreamSoundSource* Source(ULONG channels)
    {
        sources.push_back(std::make_unique<CasRFStreamSoundSource>());
        HAWAVEFORMAT format = {48000, 32, channels, 0};
        EXPECT_EQ(sources.back()->Init(engine.get(), &format, 0, nullptr, nullptr), S_OK);
        return sources.back().get();
    }
    std::vector<std::unique_ptr<CasRFStreamSoundSource>> sources;
    std::unique_ptr<CasRFEmitter> emitter;
};

TEST_F(RoomFxRoutes, MultichannelAndPannedVoicesNameTheCentreByTheirMode)
{
    waveOut.caps.SendsPerVoice = 8;
    waveOut.caps.Flags = HAWAVECAPS_FASTVOICES;
    Start();
    CasRFEnvironment environment;
    ASSERT_EQ(environment.Init(engine.get(), 0), S_OK);
    CasRFListener listener;
    listener.Init(engine.get(), nullptr);
    const struct {
        ULONG channels, select;
        bool threeD;
        ULONG centreChannel, centreSend;
    } cases[] = {
        {4, 0x0F, false, 2, 2},  // FL FR FC LFE: the third channel is the centre
        {1, 0x04, true, 0, 7},   // straight ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threeD);
        CasRFStreamSoundSource* source = Source(c.channels);
        emitter = std::make_unique<CasRFEmitter>();
        emitter->Init(engine.get(), nullptr);
        emitter->m_source = source;
        emitter->m_channels = c.channels;
        emitter->m_select = c.select;
        emitter->m_changes |= CasRFEmitter::F_VOICES;
        if (c.threeD) {
            emitter->SetListener(&listener);
            emitter->SetEnvironment(&environment);
            emitter->SetPosition({0.0f, 0.0f, 2.0f});
        }
        emitter->Commit();
        source->Play();
        StreamDouble* voice = nullptr;
        for (auto& s : waveOut.streams)
            if (s->user == ULONG(ULONG_PTR(emitter->m_directTap))) voice = s.get();
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ((voice->config.Flags & 0x80) != 0, !c.threeD);
        EXPECT_EQ(voice->config.ChannelMask, c.threeD ? 0u : c.select);
        const RFTAPCHANNEL* channel = emitter->m_directTap->Channel(c.centreChannel);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->Logical[c.centreSend].Level, RFTAP_FULL);
        for (ULONG s = 0; s < 8; ++s) {
            if (s != c.centreSend && s != 6) {
                EXPECT_EQ(channel->Logical[s].Level, 0u) << s;
            }
        }
        source->Stop();
        emitter.reset();
    }
    environment.~CasRFEnvironment();
    new (&environment) CasRFEnvironment;
}
