// The buffer sound source and its taps over wave-out buffer doubles, on the
// real OS services. The clock is checked against floor(ticks × rate / 48000)
// and the notification times against the exact ceiling in 64-bit integers; the
// delay voices' copy against the first difference of the mono mix computed
// here (mono_reference.h), read from the page run the voice was mapped to.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "mono_reference.h"
#include "roomfxbuffer.h"

namespace {

struct Message {
    ULONG type, code;
};

class RoomFxBuffer : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        Start();
    }
    void TearDown() override
    {
        for (CRFTap* t : taps) t->Destroy();
        source.reset();
        EngineFixture::TearDown();
    }
    // A source over a sound of `frames` frames in the layout given.
    void Make(ULONG rate, ULONG format, ULONG channels, ULONG frames, ULONG flags = 0)
    {
        sound.format = format;
        sound.channels = channels;
        sound.frames = frames;
        sound.Fill(frames);
        record = {sound.bytes.data(), 1, 1, ULONG(sound.bytes.size()), 0, nullptr};
        stHaMappingTag mapping = {ULONG(sound.bytes.size()), 0, &record, 0};
        HAWAVEFORMAT f = {rate, format, channels, 0};
        source = std::make_unique<CasRFBufferSoundSource>();
        ASSERT_EQ(source->Init(engine.get(), &f, &mapping, flags, FALSE, &Owner, this), S_OK);
    }
    static void Owner(ULONG type, ULONG code, void*, void* context)
    {
        auto* self = static_cast<RoomFxBuffer*>(context);
        self->messages.push_back({type, code});
        if (self->onMessage) self->onMessage();
    }
    // A voice switched on; its buffer double.
    BufferDouble* Voice(ULONG flags)
    {
        taps.push_back(VoiceOn(source.get(), flags));
        return waveOut.buffers.back().get();
    }
    void Advance(ULONGLONG ticks) { device->timer.counter = device->timer.counter + ticks; }
    // The entries of the page run a delay voice plays.
    std::vector<int16_t> Played(const BufferDouble* b)
    {
        const auto* p = static_cast<const int16_t*>(root->GetPageVirtAddr(b->mapped));
        return p == nullptr ? std::vector<int16_t>() : std::vector<int16_t>(p, p + sound.frames);
    }
    TimeoutDouble* CopyTimeout() { return device->timer.timeouts.front().get(); }
    // A looping 48 kHz source playing with a notice every 480 frames; its
    // notice timeout (null on failure).
    TimeoutDouble* PlayWithNotices()
    {
        Make(48000, 32, 1, 4800);
        source->SetLoopState(TRUE);
        if (source->SetNotificationFrequency(480) != S_OK || source->Play() != S_OK) return nullptr;
        return device->timer.timeouts.back().get();
    }
    // The last value a buffer was given through a position or region slot
    // since its call `from` (0xDEAD when none).
    static ULONG Last(const BufferDouble* b, ULONG slot, size_t from = 0)
    {
        ULONG value = 0xDEAD;
        for (size_t i = from; i < b->calls.size(); ++i)
            if (b->calls[i].first == slot) value = b->calls[i].second;
        return value;
    }

    Sound sound;
    HAMAPPINGRECORD record = {};
    std::unique_ptr<CasRFBufferSoundSource> source;
    std::vector<CRFTap*> taps;
    std::vector<Message> messages;
    std::function<void()> onMessage;  // after each message is recorded
};

TEST_F(RoomFxBuffer, WithoutVoiceTheClockRunsFromTheHardwareTimeOnceOrLooping)
{
    struct Case {
        ULONG rate;
        BOOL loop;
        ULONGLONG ticks;  // hardware time played
        ULONG position;   // frames
        bool playing;
    } cases[] = {
        // 2.5 windows of 1000 frames: half-way through the window again.
        {48000, TRUE, 2500, 500, true},
        {22050, TRUE, 48000ULL * 2500 / 22050 + 1, 500, true},
        // A single pass: the end position and paused once it ran out.
        {48000, FALSE, 999, 999, true},
        {48000, FALSE, 2500, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate * 10 + c.loop);
        Make(c.rate, 32, 1, 1000);
        source->SetLoopState(c.loop);
        ASSERT_EQ(source->Play(), S_OK);
        // In uneven steps; the counter is floor(ticks × rate / 48000).
        for (ULONGLONG done = 0; done < c.ticks;) {
            const ULONGLONG step = std::min<ULONGLONG>(c.ticks - done, 37 + done % 1001);
            Advance(step);
            done += step;
            source->GetSampleFrameCounter();
        }
        EXPECT_EQ(source->GetSampleFrameCounter(), ULONG(c.ticks * c.rate / 48000));
        EXPECT_EQ(source->GetPlaybackPosition(), c.position * 2);
        EXPECT_EQ(source->Playing() != 0, c.playing);
        source->Stop();
        EXPECT_EQ(source->GetPlaybackPosition(), 0u);
        EXPECT_EQ(source->GetSampleFrameCounter(), 0u);
        source.reset();
        device->timer.timeouts.clear();
    }
}

TEST_F(RoomFxBuffer, NotifiesItsOwnerEveryFrequencyFrames)
{
    Make(44100, 32, 2, 4410);
    source->SetLoopState(TRUE);
    ASSERT_EQ(source->SetNotificationFrequency(441), S_OK);
    TimeoutDouble* notify = device->timer.timeouts.back().get();
    EXPECT_FALSE(notify->running);  // armed only while playing
    ASSERT_EQ(source->Play(), S_OK);
    ASSERT_TRUE(notify->running);
    // The time of f frames at r Hz in k ticks a second: ceil(k × f / r),
    // plus k / r + 1 when k > r (none here).
    auto ticks = [](ULONGLONG f, ULONGLONG r, ULONGLONG k) {
        return ULONG((k * f + r - 1) / r + (k > r ? k / r + 1 : 0));
    };
    EXPECT_EQ(notify->rate, 48000u);
    EXPECT_EQ(notify->frames, ticks(441, 44100, 48000));
    Advance(480);  // 441 frames
    notify->Fire();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, RFCBK_SOURCE);
    EXPECT_EQ(messages[0].code, 2u);
    EXPECT_EQ(source->GetPlaybackPosition(), 441u * 4);
    EXPECT_EQ(notify->frames, ticks(441, 44100, 48000));
    Advance(100);  // 91 frames on: 350 to go
    source->SetNotificationFrequency(441);
    EXPECT_EQ(notify->frames, ticks(441 - 91, 44100, 48000));
    source->SetNotificationFrequency(0);
    EXPECT_FALSE(notify->running);
    source->Pause();
    EXPECT_FALSE(notify->running);
}

// The owner may set a new frequency from its notice; the next one is
// armed for it.
TEST_F(RoomFxBuffer, OwnerSetsTheFrequencyFromItsNotice)
{
    TimeoutDouble* notify = PlayWithNotices();
    ASSERT_NE(notify, nullptr);
    onMessage = [&] { EXPECT_EQ(source->SetNotificationFrequency(300), S_OK); };
    Advance(480);
    notify->Fire();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(notify->running);
    EXPECT_EQ(notify->frames, 300u - 480 % 300) << "to the next multiple of 300 frames at 48 kHz";
    onMessage = nullptr;
    source->Stop();
}

// A stop on another thread while a notice re-arms its timeout leaves the
// timeout disarmed: the re-arm holds on until the stop has had its chance.
TEST_F(RoomFxBuffer, StopRacingANoticeLeavesItsTimeoutDisarmed)
{
    TimeoutDouble* notify = PlayWithNotices();
    ASSERT_NE(notify, nullptr);
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;
    std::thread stopper;
    notify->onStart = [&] {
        if (stopper.joinable()) return;
        stopper = std::thread([&] {
            source->Stop();
            std::lock_guard<std::mutex> hold(lock);
            stopped = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return stopped; });
    };
    Advance(480);
    notify->Fire();
    stopper.join();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(source->Playing(), 0u);
    EXPECT_FALSE(notify->running);
}

TEST_F(RoomFxBuffer, FastVoicePlaysTheOwnersMemoryAndHandsItsPositionBack)
{
    Make(48000, 32, 2, 2048);
    source->SetLoopState(TRUE);
    ASSERT_EQ(source->SetPlaybackPosition(100 * 4), S_OK);
    ASSERT_EQ(source->SetSampleFrameCounter(77), S_OK);
    BufferDouble* b = Voice(4);
    // The voice starts where the source is, over the whole sound.
    EXPECT_EQ(Last(b, 22), 100u * 4);
    EXPECT_EQ(Last(b, 24), 77u);
    EXPECT_EQ(Last(b, 29), 0u);
    EXPECT_EQ(Last(b, 31), 2048u * 4);
    EXPECT_EQ(Last(b, 33), 2048u * 4);
    EXPECT_EQ(b->config.Mapping.Pages, &record);
    EXPECT_EQ(b->config.Mapping.Size, 2048u * 4);
    EXPECT_EQ(b->config.Flags & 0x1C20, 0x1820u);
    EXPECT_EQ(b->config.SampleFormat, 32u);
    EXPECT_EQ(b->loop, 1u);
    EXPECT_GE(b->records, 1u);  // the channel record went with the commit
    ASSERT_EQ(source->Play(), S_OK);
    EXPECT_TRUE(b->playing);
    // The voice is the frontier: the source reports what it plays.
    b->position = 300 * 4;
    b->frames = 2348;
    EXPECT_EQ(source->GetPlaybackPosition(), 300u * 4);
    EXPECT_EQ(source->GetSampleFrameCounter(), 2348u);
    // A new position goes to the voice.
    ASSERT_EQ(source->SetPlaybackPosition(1000 * 4), S_OK);
    EXPECT_EQ(b->position, 1000u * 4);
    b->position = 300 * 4;
    // Back to monitoring: the source counts on from the voice's place.
    taps[0]->m_requestedVoiceState = RFTAP_VOICE_MONITOR;
    ASSERT_TRUE(taps[0]->Commit());
    EXPECT_EQ(b->refs, 0u);
    Advance(100);
    EXPECT_EQ(source->GetSampleFrameCounter(), 2448u);
    EXPECT_EQ(source->GetPlaybackPosition(), 400u * 4);
    // A range outside the sound is refused.
    EXPECT_EQ(source->UnlockBuffer(0, 2048 * 4 + 1), E_INVALIDARG);
    EXPECT_EQ(source->UnlockBuffer(2048 * 4, 0), S_OK);
    EXPECT_EQ(source->UnlockBuffer(0xFFFFFFF0UL, 0x20), E_INVALIDARG);
}

TEST_F(RoomFxBuffer, DelayVoicesPlayTheCycleKeptCurrentThroughRewritesAndAFormatChange)
{
    Make(48000, 32, 2, 5000);
    source->SetLoopState(TRUE);
    BufferDouble* b = Voice(0);
    EXPECT_EQ(b->config.Flags & 0x1C20, 0x1C20u);
    EXPECT_EQ(b->config.SampleFormat, 32u);
    EXPECT_EQ(b->config.Channels, 1u);
    // As long as the copy of one-byte frames would be: any later layout's.
    EXPECT_EQ(b->config.Mapping.Size, 5000u * 4 * 2);
    EXPECT_EQ(Last(b, 31), 5000u * 2);
    EXPECT_EQ(Last(b, 33), 5000u * 2);
    // Written before the first Play: the copy made then has it.
    sound.bytes[100] ^= 0x5A;
    EXPECT_EQ(source->UnlockBuffer(100, 1), S_OK);
    ASSERT_EQ(source->Play(), S_OK);
    ASSERT_EQ(b->mappings, 1u);
    EXPECT_EQ(Played(b), sound.Differences());
    EXPECT_FALSE(CopyTimeout()->running);  // all copied

    // Rewrites while playing are converted at once, the first frame's with
    // the wrap entry.
    for (auto [offset, length] : {std::pair<ULONG, ULONG>{0, 8}, {4 * 4999, 4}, {4 * 2047, 4 * 3}}) {
        for (ULONG i = offset; i < offset + length; ++i) sound.bytes[i] = (unsigned char)(sound.bytes[i] * 7 + 1);
        EXPECT_EQ(source->UnlockBuffer(offset, length), S_OK);
        EXPECT_EQ(Played(b), sound.Differences()) << offset;
    }
    // Rewritten while paused: left to the copy walk of the next Play.
    source->Pause();
    for (ULONG i = 4 * 3000; i < 4 * 3100; ++i) sound.bytes[i] ^= 0xFF;
    EXPECT_EQ(source->UnlockBuffer(4 * 3000, 4 * 100), S_OK);
    ASSERT_EQ(source->Play(), S_OK);
    ASSERT_TRUE(CopyTimeout()->running);
    for (int i = 0; i < 8 && CopyTimeout()->running; ++i) {
        Advance(48000 / 10);
        CopyTimeout()->Fire();
    }
    EXPECT_FALSE(CopyTimeout()->running);
    EXPECT_EQ(Played(b), sound.Differences());

    // The owner's layout becomes 8-bit stereo: the voice moves onto a new
    // copy of the new length, made while the old one is still whole, and
    // keeps its place: frame 1234 of four bytes is frame 2468 of two, set
    // again with the region in 16-bit entries.
    b->position = 1234 * 2;
    const size_t from = b->calls.size();
    const ULONG mappings = b->mappings;
    void* before = b->mapped;
    source->m_requestedFormat = 4;
    ASSERT_EQ(source->Commit(), S_OK);
    ASSERT_EQ(waveOut.buffers.size(), 1u);
    EXPECT_TRUE(b->playing);
    EXPECT_EQ(b->mappings, mappings + 1);
    EXPECT_NE(b->mapped, before);
    EXPECT_EQ(Last(b, 22, from), 2468u * 2);
    EXPECT_EQ(Last(b, 29, from), 0u);
    EXPECT_EQ(Last(b, 31, from), 10000u * 2);
    EXPECT_EQ(Last(b, 33, from), 10000u * 2);
    sound.format = 4;
    sound.frames = 10000;
    EXPECT_EQ(Played(b), sound.Differences());
}

TEST_F(RoomFxBuffer, RefusesWhatItCannotPlayAndKeepsItsRateAtAZeroPitch)
{
    std::vector<unsigned char> memory(64);
    HAMAPPINGRECORD r = {memory.data(), 1, 1, 64, 0, nullptr};
    struct Case {
        ULONG rate, channels, size, offset;
        bool withRecord;
    } cases[] = {
        {0, 1, 64, 0, true},       // the step divides by the rate
        {48000, 0, 64, 0, true},   // no frame
        {48000, 1, 65, 0, true},   // more than the memory holds
        {48000, 1, 64, 2, true},   // an offset
        {48000, 1, 64, 0, false},  // no memory
        {48000, 2, 3, 0, true},    // less than a frame
    };
    for (const auto& c : cases) {
        HAWAVEFORMAT f = {c.rate, 32, c.channels, 0};
        stHaMappingTag m = {c.size, c.offset, c.withRecord ? &r : nullptr, 0};
        CasRFBufferSoundSource s;
        EXPECT_EQ(s.Init(engine.get(), &f, &m, 0, FALSE, nullptr, nullptr), E_INVALIDARG) << c.rate << c.size;
    }
    Make(48000, 32, 1, 1000);
    source->SetLoopState(TRUE);
    BufferDouble* b = Voice(4);
    source->Play();
    source->m_requestedPitch = 0.0f;
    ASSERT_EQ(source->Commit(), S_OK);
    EXPECT_EQ(b->format.SampleRate, 48000u);
    source->m_requestedPitch = 0.5f;
    ASSERT_EQ(source->Commit(), S_OK);
    EXPECT_EQ(b->format.SampleRate, 24000u);
    source->m_requestedRate = 250000;
    source->m_requestedPitch = 1.0f;
    ASSERT_EQ(source->Commit(), S_OK);
    EXPECT_EQ(b->format.SampleRate, 192000u);
}

// A fast voice whose source changes its channel count gets a new buffer,
// which goes on from the old one's counter and place in the sound.
TEST_F(RoomFxBuffer, FastVoiceKeepsItsPlaceThroughANewChannelCount)
{
    Make(48000, 32, 2, 2048);
    source->SetLoopState(TRUE);
    BufferDouble* b = Voice(4);
    ASSERT_EQ(source->Play(), S_OK);
    b->frames = 900;
    b->position = 500 * 4;
    source->m_requestedChannels = 1;
    ASSERT_EQ(source->Commit(), S_OK);
    ASSERT_EQ(waveOut.buffers.size(), 2u);
    BufferDouble* now = waveOut.buffers.back().get();
    EXPECT_EQ(b->refs, 0u);
    EXPECT_TRUE(now->playing);
    EXPECT_EQ(Last(now, 24), 900u);
    EXPECT_EQ(Last(now, 22), 1000u * 2);  // byte 2000 of the sound, frames of two bytes now
    EXPECT_EQ(Last(now, 31), 4096u * 2);
    EXPECT_EQ(source->GetSampleFrameCounter(), 900u);
}

}  // namespace
