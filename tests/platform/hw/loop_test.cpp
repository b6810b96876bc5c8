// The card's looping buffers over a caller's contiguous memory mapped for
// the bus, as a cyclic buffer's owner has it: capture buffers the card
// fills from its source over and over, and AC-3 buffers of the pass-through
// device whose IEC 61937 bursts (made by ffmpeg's spdif muxer) reach the
// output unchanged; and the driver's registrations withdrawn at unload.
#include "cardrig.h"
#include "tvhwsim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "cardregs.h"
#include "expool.h"
#include "itvfeaturemgr.h"
#include "tvnew.h"
#include "tvsync.h"

using cardtest::MakeWav;
using cardtest::Rig;

namespace {

ULONG ObjectBlocks() { return TvPoolOutstandingBlocks(TV_POOL_TAG('P', 'c', 'N', 'w')); }

// Contiguous pages and the mapping record that names them.
struct Mapped {
    Mapped(Rig* rig, ULONG bytes) : rig(rig)
    {
        run = rig->os->AllocContiguousPages(bytes, &rig->device);
        EXPECT_NE(run, nullptr);
        data = static_cast<BYTE*>(rig->os->GetPageVirtAddr(run));
        page = rig->os->GetPageBusAddr(run, 0, &rig->device);
        record = {data, 1, 1, bytes, 0, &page};
    }
    ~Mapped() { rig->os->FreePages(run); }
    HAWAVEBUFFERCONFIG Config(ULONG bytes, ULONG userData, ULONG ac3 = 0)
    {
        HAWAVEBUFFERCONFIG c{};
        c.Owner = this;
        c.Reserved1 = -1;
        c.SampleRate = 48000;
        c.SampleFormat = HAWAVE_FORMAT_PCM16;
        c.Channels = 2;
        c.UserData = reinterpret_cast<PVOID>(ULONG_PTR(userData));
        c.Mapping = {bytes, 0, &record, 0};
        c.Ac3 = ac3;
        return c;
    }
    Rig* rig;
    void* run = nullptr;
    BYTE* data = nullptr;
    ULONGLONG page = 0;
    HAMAPPINGRECORD record{};
};

// What the capture buffer's notification routine saw.
struct Tick {
    IhaWaveInBuffer* buffer;
    ULONG userData;
    KIRQL irql;
};
std::vector<Tick> g_ticks;

void STDMETHODCALLTYPE Captured(IhaWaveInBuffer* buffer)
{
    g_ticks.push_back({buffer, buffer->GetUserData(), KeGetCurrentIrql()});
}

class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("loop_test_sink.wav");
        source = MakeWav("loop_test_source.wav", "--rate 48000 --channels 2 --frames 48000 --kind noise --seed 11");
        d.Source = source;
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
    }
    static void TearDownTestSuite() { Rig::Finish(); }
    void SetUp() override { g_ticks.clear(); }
    // The stereo samples the suite's sink got from frame start on (none,
    // and a test failure, when it is not stereo).
    static std::vector<int16_t> SinkSince(uint64_t start)
    {
        rig->card->Flush();
        unsigned ch = 0, bits = 0;
        const std::vector<uint8_t> sink = cardtest::WavData(cardtest::Out("loop_test_sink.wav"), &ch, &bits);
        if (ch != 2 || sink.size() < start * 4) {
            ADD_FAILURE() << "the sink has " << ch << " channels and " << sink.size() << " bytes";
            return {};
        }
        std::vector<int16_t> out((sink.size() - start * 4) / 2);
        std::memcpy(out.data(), sink.data() + start * 4, out.size() * 2);
        return out;
    }

    static Rig* rig;
    static std::string source;
};
Rig* LoopTest::rig = nullptr;
std::string LoopTest::source;

// A 16-bit WAV file of these samples, for Python to read.
void WriteWav(const std::string& path, const uint8_t* data, uint32_t bytes, uint32_t rate, uint16_t channels)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(uint16_t(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(data), bytes);
}

// Capture at another rate goes through the card's converter: half a second
// at 44.1 kHz matches scipy's polyphase resampling of the source to 50 dB.
TEST_F(LoopTest, CaptureAtAnotherRateIsConverted)
{
    const uint64_t read = rig->card->GetAccount().CaptureFrames;
    ASSERT_EQ(read, 0u) << "the source is read from its start";
    IhaWaveInStream* stream = rig->NewCaptureStream(44100, 2, 16);
    ASSERT_NE(stream, nullptr);
    std::vector<HAWAVEOUTSTREAMBUFFER*> buffers = rig->Buffers(std::vector<uint8_t>(96000, 0xAA), 8000, 0);
    for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
    ASSERT_EQ(stream->Start(), S_OK);
    rig->Ticks(50);  // 24,000 card frames
    ASSERT_EQ(stream->Stop(), S_OK);
    const ULONG frames = stream->GetSampleFrameCounter();
    // The converter holds back its filter's delay (under 50 ms).
    EXPECT_LE(frames, 22050u);
    EXPECT_GE(frames, 22050u - 2048);
    const std::string captured = cardtest::Out("loop_captured.wav");
    WriteWav(captured, static_cast<uint8_t*>(buffers[0]->Data), frames * 4, 44100, 2);
    EXPECT_EQ(cardtest::Check("resample " + captured + " " + source + " 0"), 0);
    ULONG revoked = 0;
    stream->RevokeBuffers(nullptr, nullptr, &revoked);
    EXPECT_EQ(stream->Release(), 0u);
}

// The card fills the buffer round and round: each byte holds the latest
// source byte that fell on it, the position is the bytes captured modulo the
// buffer, and the routine hears of every notification period at
// DISPATCH_LEVEL. A stopped buffer starts again from its beginning.
TEST_F(LoopTest, CaptureBufferLoopsOverTheSource)
{
    unsigned ch = 0, bits = 0;
    const std::vector<uint8_t> expected = cardtest::WavData(source, &ch, &bits);
    const ULONG size = 10000;  // three pieces, the last not a whole page
    const ULONG blocks = ObjectBlocks();
    const size_t base = size_t(rig->card->GetAccount().CaptureFrames) * 4;  // where the source is now
    {
        Mapped memory(rig, size);
        std::memset(memory.data, 0xAA, size);
        HAWAVEBUFFERCONFIG config = memory.Config(size, 0x5A5A);
        IhaWaveInBuffer* buffer = nullptr;
        ASSERT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), S_OK);
        ASSERT_NE(buffer, nullptr);
        IhaWaveInBuffer* face = nullptr;
        ASSERT_EQ(buffer->QueryInterface(IID_IhaWaveInBuffer, reinterpret_cast<void**>(&face)), S_OK);
        EXPECT_EQ(face, buffer);
        face->Release();
        EXPECT_EQ(buffer->GetUserData(), 0x5A5Au);
        ASSERT_EQ(buffer->SetNotificationFrequency(1250), S_OK);

        const uint64_t capturedBefore = rig->card->GetAccount().CaptureFrames;
        ASSERT_EQ(buffer->Start(), S_OK);
        rig->Ticks(12);  // 5,760 frames: 23,040 bytes, twice round and then some
        ASSERT_EQ(buffer->Pause(), S_OK);
        const ULONG bytes = 12 * 480 * 4;
        ASSERT_EQ(rig->card->GetAccount().CaptureFrames - capturedBefore, 12u * 480);
        EXPECT_EQ(buffer->GetPosition(), bytes % size);
        for (ULONG at = 0; at < size; ++at) {
            const ULONG from = at < bytes % size ? bytes - bytes % size + at : bytes - bytes % size - size + at;
            ASSERT_EQ(memory.data[at], expected[base + from]) << "byte " << at;
        }
        // Pieces end at frames 1024, 2048, 2500, 3524, 4548 and 5000: four
        // periods of 1,250 frames had passed at the last of them.
        ASSERT_EQ(g_ticks.size(), 4u);
        for (const Tick& t : g_ticks) {
            EXPECT_EQ(t.buffer, buffer);
            EXPECT_EQ(t.userData, 0x5A5Au);
            EXPECT_EQ(t.irql, DISPATCH_LEVEL);
        }

        // Paused, the position stays; stopped, the buffer starts afresh.
        rig->Ticks(1);
        EXPECT_EQ(buffer->GetPosition(), bytes % size);
        ASSERT_EQ(buffer->Stop(), S_OK);
        ASSERT_EQ(buffer->Start(), S_OK);
        rig->Ticks(1);
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->GetPosition(), 1920u);
        EXPECT_TRUE(std::equal(memory.data, memory.data + 1920, expected.begin() + long(base + bytes)))
            << "capture goes on in the source where it stopped";
        EXPECT_EQ(buffer->Release(), 0u);
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// A configuration is checked before anything is made; the wave-out device
// makes no capture buffers and the wave-in device no playback ones.
TEST_F(LoopTest, BadCaptureConfigurationsMakeNothing)
{
    const ULONG blocks = ObjectBlocks();
    Mapped memory(rig, 8192);
    struct Case {
        const char* what;
        void (*change)(HAWAVEBUFFERCONFIG&, HAMAPPINGRECORD&);
    } cases[] = {
        {"no mapping", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Mapping.Pages = nullptr; }},
        {"no page table", [](HAWAVEBUFFERCONFIG&, HAMAPPINGRECORD& r) { r.PageTable = nullptr; }},
        {"larger than mapped", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Mapping.Size = 8193; }},
        {"24-bit samples", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.SampleFormat = 0x40; }},
        {"no channels", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Channels = 0; }},
        {"rate too low", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.SampleRate = 1000; }},
        {"AC-3 data", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Ac3 = 1; }},
    };
    for (const Case& c : cases) {
        HAWAVEBUFFERCONFIG config = memory.Config(8192, 1);
        HAMAPPINGRECORD record = memory.record;
        config.Mapping.Pages = &record;
        c.change(config, record);
        IhaWaveInBuffer* buffer = reinterpret_cast<IhaWaveInBuffer*>(1);
        EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), E_INVALIDARG) << c.what;
        EXPECT_EQ(buffer, nullptr) << c.what;
    }
    IhaWaveInBuffer* buffer = reinterpret_cast<IhaWaveInBuffer*>(1);
    EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, nullptr, Captured, &buffer), E_INVALIDARG);
    EXPECT_EQ(buffer, nullptr);
    HAWAVEBUFFERCONFIG config = memory.Config(8192, 1);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), TV_E_WRONG_IRQL);
    KeLowerIrql(old);
    EXPECT_EQ(buffer, nullptr);

    IhaWaveOutBuffer* played = reinterpret_cast<IhaWaveOutBuffer*>(1);
    HAWAVEBUFFERCONFIG* list[] = {&config};
    EXPECT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &played), S_OK) << "the same memory plays";
    ASSERT_NE(played, nullptr);
    IhaWaveInBuffer* asCapture = nullptr;
    EXPECT_EQ(played->QueryInterface(IID_IhaWaveInBuffer, reinterpret_cast<void**>(&asCapture)), E_NOINTERFACE);
    EXPECT_EQ(played->Release(), 0u);
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// What a looping playback buffer's notification routine saw.
std::vector<KIRQL> g_playTicks;
void STDMETHODCALLTYPE Played(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    if (buffer != nullptr && message == HAWOD_TIMERTICK) g_playTicks.push_back(KeGetCurrentIrql());
}

// An AC-3 fixture wrapped in IEC 61937 bursts by ffmpeg, played round on
// the pass-through device: the card's output carries the bursts bit for bit.
TEST_F(LoopTest, Ac3BufferPassesBurstsUnchanged)
{
    const std::string spdif = cardtest::Out("loop_test.spdif");
    ASSERT_EQ(cardtest::Run("ffmpeg -hide_banner -loglevel error -y -f ac3 -i " + cardtest::SourceDir() +
                            "/tests/data/ac3/stereo-48k-192k.ac3 -c copy -f spdif " + spdif),
              0);
    std::ifstream in(spdif, std::ios::binary);
    const std::vector<uint8_t> bursts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bursts.size(), 7u * 6144) << "seven AC-3 frames, one 6,144-byte burst each";
    const ULONG size = ULONG(bursts.size());
    const ULONG blocks = ObjectBlocks();
    g_playTicks.clear();
    {
        IhaAC3Device* ac3 = nullptr;
        ASSERT_EQ(rig->mgr->CreateComponent(IID_TvHwSimAc3Device, u"AC3", IID_TvHwSimAc3Device,
                                            reinterpret_cast<void**>(&ac3)),
                  S_OK);
        Mapped memory(rig, size);
        std::memcpy(memory.data, bursts.data(), size);
        HAWAVEBUFFERCONFIG config = memory.Config(size, 7, 1);
        HAWAVEBUFFERCONFIG* list[] = {&config};
        IhaWaveOutBuffer* buffer = nullptr;
        ASSERT_EQ(ac3->CreateBuffers(1, list, reinterpret_cast<PVOID>(Played), 0xC, &buffer), S_OK);
        ASSERT_EQ(buffer->SetLoopState(1), S_OK);
        ASSERT_EQ(buffer->SetNotificationFrequency(1536), S_OK);
        // Bursts pass only at the card's rate, unconverted.
        HAWAVEFORMAT other = {44100, HAWAVE_FORMAT_PCM16, 2, 0};
        EXPECT_EQ(buffer->SetFormat(&other), E_INVALIDARG);
        EXPECT_EQ(buffer->SetSampleRate(32000), E_INVALIDARG);

        const uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(buffer->Play(), S_OK);
        rig->Ticks(24);  // 11,520 frames: once round (10,752) and then some
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->Release(), 0u);
        rig->card->Flush();
        EXPECT_EQ(rig->card->GetAccount().UnderrunFrames, 0u);
        unsigned ch = 0, bits = 0;
        const std::vector<uint8_t> sink = cardtest::WavData(cardtest::Out("loop_test_sink.wav"), &ch, &bits);
        ASSERT_EQ(ch, 2u);
        ASSERT_GE(sink.size(), size_t(start) * 4 + 24 * 480 * 4);
        const uint8_t* out = sink.data() + start * 4;
        EXPECT_TRUE(std::equal(bursts.begin(), bursts.end(), out)) << "the first time round";
        EXPECT_TRUE(std::equal(out + size, out + 24 * 480 * 4, bursts.begin())) << "and again from the start";
        EXPECT_GE(g_playTicks.size(), 6u);
        for (KIRQL irql : g_playTicks) EXPECT_EQ(irql, DISPATCH_LEVEL);

        // Only AC-3 data at the card's rate: the flag and the format are
        // checked, here and on the wave-out device.
        struct Case {
            const char* what;
            IhaWaveOutDevice* onWaveOut;
            ULONG rate, channels, ac3;
        } cases[] = {
            {"no AC-3 flag", nullptr, 48000, 2, 0},
            {"44.1 kHz", nullptr, 44100, 2, 1},
            {"six channels", nullptr, 48000, 6, 1},
            {"AC-3 on the wave-out device", rig->waveOut, 48000, 2, 1},
        };
        for (const Case& c : cases) {
            HAWAVEBUFFERCONFIG bad = memory.Config(size, 7, c.ac3);
            bad.SampleRate = c.rate;
            bad.Channels = c.channels;
            HAWAVEBUFFERCONFIG* badList[] = {&bad};
            IhaWaveOutBuffer* made = reinterpret_cast<IhaWaveOutBuffer*>(1);
            HRESULT hr = c.onWaveOut != nullptr ? c.onWaveOut->CreateBuffers(1, badList, nullptr, 0, &made)
                                                : ac3->CreateBuffers(1, badList, nullptr, 0, &made);
            EXPECT_EQ(hr, E_INVALIDARG) << c.what;
            EXPECT_EQ(made, nullptr) << c.what;
            HAWAVESTREAMCONFIG stream{};
            stream.SampleRate = c.rate;
            stream.SampleFormat = HAWAVE_FORMAT_PCM16;
            stream.Channels = c.channels;
            stream.Ac3 = c.ac3;
            HAWAVESTREAMCONFIG* streams[] = {&stream};
            IhaWaveOutStream* s = reinterpret_cast<IhaWaveOutStream*>(1);
            if (c.onWaveOut == nullptr) {
                EXPECT_EQ(ac3->CreateStreams(1, streams, nullptr, 0, &s), E_INVALIDARG) << c.what;
                EXPECT_EQ(s, nullptr) << c.what;
            }
        }
        ITvUnknown* api = reinterpret_cast<ITvUnknown*>(1);
        EXPECT_EQ(ac3->CreateAC3API(nullptr, nullptr, &api), E_NOTIMPL);
        EXPECT_EQ(api, nullptr);
        EXPECT_EQ(ac3->Release(), 0u);
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// Where a playback buffer plays (frames): from its position, over its
// region while it loops, else to its play end.
struct Region {
    ULONG position, regionStart, loopEnd, playEnd;
    bool loop;
    // Sets them on the buffer, frames of frameBytes; false when one is
    // refused.
    bool Program(IhaWaveOutBuffer* buffer, ULONG frameBytes) const
    {
        return buffer->SetLoopState(loop ? 1 : 0) == S_OK && buffer->SetRegionStart(regionStart * frameBytes) == S_OK &&
               buffer->SetLoopEnd(loopEnd * frameBytes) == S_OK && buffer->SetPlayEnd(playEnd * frameBytes) == S_OK &&
               buffer->SetPlaybackPosition(position * frameBytes) == S_OK;
    }
    // The frame the buffer gives at *at, which moves on (-1: none).
    LONG Next(ULONG* at) const
    {
        const ULONG end = loop ? loopEnd : playEnd;
        if (*at >= end && loop) *at = regionStart;
        return *at < end ? LONG((*at)++) : -1;
    }
};

// A playback buffer plays from its position, loops over its region and
// stops at its play end; its counter counts on from the value set. The
// sink is checked against the frames the test walks through itself.
TEST_F(LoopTest, PlaysFromItsPositionOverItsRegionToItsPlayEnd)
{
    const ULONG frames = 3000, size = frames * 4, ticks = 12, heard = ticks * 480;
    struct Case {
        const char* what;
        Region r;
        ULONG counter;  // set before it plays
    } cases[] = {
        {"mid-buffer, looping over the whole", {1000, 0, frames, frames, true}, 0},
        {"a loop smaller than the buffer", {0, 1000, 2000, frames, true}, 7},
        {"a play end that stops the voice", {500, 0, frames, 1500, false}, 0xFFFFFF00},
    };
    const ULONG blocks = ObjectBlocks();
    for (const Case& c : cases) {
        Mapped memory(rig, size);
        // Frame i holds (i, -i - 1): every frame of the buffer differs.
        auto* samples = reinterpret_cast<int16_t*>(memory.data);
        for (ULONG i = 0; i < frames; ++i) {
            samples[2 * i] = int16_t(i);
            samples[2 * i + 1] = int16_t(-LONG(i) - 1);
        }
        HAWAVEBUFFERCONFIG config = memory.Config(size, 1);
        HAWAVEBUFFERCONFIG* list[] = {&config};
        IhaWaveOutBuffer* buffer = nullptr;
        ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &buffer), S_OK) << c.what;
        ASSERT_TRUE(c.r.Program(buffer, 4)) << c.what;
        ASSERT_EQ(buffer->SetSampleFrameCounter(c.counter), S_OK);
        for (ULONG bad : {ULONG(size + 1), ULONG(0xFFFFFFFF)}) {
            EXPECT_EQ(buffer->SetPlaybackPosition(bad), E_INVALIDARG);
            EXPECT_EQ(buffer->SetRegionStart(bad), E_INVALIDARG);
            EXPECT_EQ(buffer->SetLoopEnd(bad), E_INVALIDARG);
            EXPECT_EQ(buffer->SetPlayEnd(bad), E_INVALIDARG);
        }
        EXPECT_EQ(buffer->GetPlaybackPosition(), c.r.position * 4) << c.what;

        // The frames the buffer should give, one after the other (-1: none).
        std::vector<LONG> expected;
        ULONG at = c.r.position;
        for (ULONG n = 0; n < heard; ++n) expected.push_back(c.r.Next(&at));
        const ULONG played = ULONG(std::count_if(expected.begin(), expected.end(), [](LONG f) { return f >= 0; }));

        rig->card->Flush();
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(buffer->Play(), S_OK);
        rig->Ticks(ticks);
        ASSERT_EQ(buffer->Pause(), S_OK);
        EXPECT_EQ(buffer->GetSampleFrameCounter(), c.counter + played) << c.what;
        EXPECT_EQ(buffer->GetPlaybackPosition(), (c.r.loop ? ULONG(expected.back()) + 1 : c.r.playEnd) * 4) << c.what;
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->Release(), 0u);
        // The card writes its output while a voice plays: a voice that
        // stopped leaves the rest of its last period silent.
        const std::vector<int16_t> out = SinkSince(start);
        const size_t written = out.size() / 2;
        ASSERT_GE(written, c.r.loop ? heard : played) << c.what;
        for (ULONG n = 0; n < heard && n < written; ++n) {
            const LONG f = expected[n];
            const int16_t left = f < 0 ? 0 : int16_t(f), right = f < 0 ? 0 : int16_t(-f - 1);
            ASSERT_EQ(out[2 * n], left) << c.what << ": sink frame " << n;
            ASSERT_EQ(out[2 * n + 1], right) << c.what << ": sink frame " << n;
        }
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// The manager shows the voice on each slot with the last channel record
// given to it, a looping buffer's through the stream it runs on; a capture
// stream or a free slot shows none. A voice held from there outlives its
// owner's release, and its slot is free once it is let go.
TEST_F(LoopTest, ManagerShowsTheVoiceOnEachSlot)
{
    ITvHwSimVoices* voices = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_ITvHwSimVoices, reinterpret_cast<void**>(&voices)), S_OK);
    ITvHwSimVoice* voice = reinterpret_cast<ITvHwSimVoice*>(1);
    EXPECT_EQ(voices->GetVoice(TVC_STREAMS, &voice), E_INVALIDARG);
    EXPECT_EQ(voice, nullptr);
    EXPECT_EQ(voices->GetVoice(0, nullptr), E_POINTER);

    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    Mapped memory(rig, 8192);
    HAWAVEBUFFERCONFIG config = memory.Config(8192, 1);
    HAWAVEBUFFERCONFIG* list[] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &buffer), S_OK);
    IhaWaveInStream* capture = rig->NewCaptureStream(48000, 2, 16);
    ASSERT_NE(capture, nullptr);
    std::vector<uint8_t> streamRecord(TVHWSIM_CHANNEL_RECORD_BYTES, 0x5A), bufferRecord(TVHWSIM_CHANNEL_RECORD_BYTES);
    for (size_t i = 0; i < bufferRecord.size(); ++i) bufferRecord[i] = uint8_t(i);
    ASSERT_EQ(stream->SetSoundParams2(0, streamRecord.data()), S_OK);
    ASSERT_EQ(buffer->SetSoundParams2(0, bufferRecord.data()), S_OK);

    ITvHwSimVoice* held = nullptr;
    ULONG found = 0, none = 0;
    for (ULONG slot = 0; slot < TVC_STREAMS; ++slot) {
        SCOPED_TRACE(slot);
        const HRESULT hr = voices->GetVoice(slot, &voice);
        if (hr == S_FALSE) {
            EXPECT_EQ(voice, nullptr);
            ++none;
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        std::vector<uint8_t> seen(TVHWSIM_CHANNEL_RECORD_BYTES);
        ASSERT_EQ(voice->GetChannelRecord(seen.data()), S_OK);
        if (slot == stream->GetBufferIndex()) {
            EXPECT_EQ(seen, streamRecord);
        } else {
            EXPECT_EQ(slot, buffer->GetBufferIndex());
            EXPECT_EQ(seen, bufferRecord);
            held = voice;
            voice = nullptr;
        }
        ++found;
        if (voice != nullptr) voice->Release();
    }
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(none, 2u) << "the capture stream's slot and a free one";
    ASSERT_NE(held, nullptr);
    const ULONG heldSlot = buffer->GetBufferIndex();
    EXPECT_EQ(buffer->Release(), 0u);
    std::vector<uint8_t> seen(TVHWSIM_CHANNEL_RECORD_BYTES);
    EXPECT_EQ(held->GetChannelRecord(seen.data()), S_OK);
    EXPECT_EQ(seen, bufferRecord);
    held->Release();
    EXPECT_EQ(voices->GetVoice(heldSlot, &voice), S_FALSE);
    const ULONG streamSlot = stream->GetBufferIndex();
    stream->Release();
    EXPECT_EQ(voices->GetVoice(streamSlot, &voice), S_FALSE);
    capture->Release();
    voices->Release();
}

// A 16-bit mono buffer whose memory comes from a page run (0x400) holds a
// delay copy, the first differences of a sound: the card sounds their
// running sum. The sound here is frame f at 3f - 4500, so the copy holds 3
// but for its last entry, the step back to frame 0; wherever the voice
// starts, and at each round from its region start, frame f sounds 3f.
TEST_F(LoopTest, DelayCopySoundsTheRunningSumOfItsDifferences)
{
    const ULONG frames = 3000, size = frames * 2, ticks = 12, heard = ticks * 480;
    struct Case {
        const char* what;
        Region r;
    } cases[] = {
        {"mid-buffer, looping over the whole", {1000, 0, frames, frames, true}},
        {"a loop smaller than the buffer", {0, 1000, 2000, frames, true}},
        {"a single pass from mid-buffer", {500, 0, frames, frames, false}},
    };
    for (const Case& c : cases) {
        Mapped memory(rig, size);
        auto* copy = reinterpret_cast<int16_t*>(memory.data);
        for (ULONG i = 0; i + 1 < frames; ++i) copy[i] = 3;
        copy[frames - 1] = int16_t(-3 * LONG(frames - 1));
        HAWAVEBUFFERCONFIG config = memory.Config(size, 1);
        config.Channels = 1;
        config.Flags = 0x400;
        config.Mapping = {size, 0, nullptr, 0};
        HAWAVEBUFFERCONFIG* list[] = {&config};
        IhaWaveOutBuffer* buffer = nullptr;
        ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &buffer), S_OK) << c.what;
        IhaBufferDynamicMapping* dynamic = nullptr;
        ASSERT_EQ(buffer->QueryInterface(IID_IhaBufferDynamicMapping, reinterpret_cast<void**>(&dynamic)), S_OK);
        ASSERT_EQ(dynamic->SetMapping(HABUFFER_MAPPING_PAGERUN, &memory.run), S_OK);
        dynamic->Release();
        ASSERT_TRUE(c.r.Program(buffer, 2)) << c.what;
        rig->card->Flush();
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(buffer->Play(), S_OK);
        rig->Ticks(ticks);
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->Release(), 0u);
        const std::vector<int16_t> out = SinkSince(start);
        ULONG at = c.r.position;
        for (ULONG n = 0; n < heard && n < out.size() / 2; ++n) {
            const LONG frame = c.r.Next(&at);
            const int16_t want = frame < 0 ? 0 : int16_t(3 * frame);
            ASSERT_EQ(out[2 * n], want) << c.what << ": sink frame " << n;
            ASSERT_EQ(out[2 * n + 1], want) << c.what << ": sink frame " << n;
        }
    }
}

// The owner's routine of a looping buffer, run by the card's deferred call
// on another thread while the buffer stops or goes: it holds on until it
// sees the other thread waiting for it (the wait is all that moves the
// manual clock) or is told that it came back without waiting.
struct HeldNotice {
    std::atomic<bool> entered{false}, giveUp{false}, sawWait{false}, left{false};
};
HeldNotice* g_held = nullptr;

void STDMETHODCALLTYPE HoldingTick(IhaWaveOutBuffer*, HAWODMESSAGETYPE message)
{
    if (message != HAWOD_TIMERTICK || g_held->entered.exchange(true)) return;
    const ULONGLONG start = KeQueryInterruptTime();
    while (KeQueryInterruptTime() == start && !g_held->giveUp) std::this_thread::yield();
    g_held->sawWait = !g_held->giveUp;
    g_held->left = true;
}

// A stop, and the last release, return only once a notice that another
// thread is handing to the buffer's owner has ended: the owner frees what
// the routine uses next.
TEST_F(LoopTest, StopAndLastReleaseWaitForANoticeInFlight)
{
    const ULONGLONG start = KeQueryInterruptTime();
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "last release" : "stop");
        HeldNotice held;
        g_held = &held;
        const ULONG blocks = ObjectBlocks();
        {
            Mapped memory(rig, 9600);
            HAWAVEBUFFERCONFIG config = memory.Config(9600, 1);
            HAWAVEBUFFERCONFIG* list[] = {&config};
            IhaWaveOutBuffer* buffer = nullptr;
            ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, reinterpret_cast<PVOID>(HoldingTick), 0, &buffer), S_OK);
            ASSERT_EQ(buffer->SetLoopState(1), S_OK);
            ASSERT_EQ(buffer->SetNotificationFrequency(480), S_OK);
            ASSERT_EQ(buffer->Play(), S_OK);
            std::thread card([] {
                while (!g_held->entered) rig->Ticks(1);
            });
            while (!held.entered) std::this_thread::yield();
            if (release) {
                EXPECT_EQ(buffer->Release(), 0u);
            } else {
                EXPECT_EQ(buffer->Stop(), S_OK);
            }
            EXPECT_TRUE(held.left) << "returned while the notice ran";
            held.giveUp = true;
            card.join();
            EXPECT_TRUE(held.sawWait);
            if (!release) {
                EXPECT_EQ(buffer->Release(), 0u);
            }
        }
        EXPECT_EQ(ObjectBlocks(), blocks);
    }
    g_held = nullptr;
    // The waits moved the clock off the card's period: the suite goes on
    // at the phase it had.
    const ULONGLONG tick = ULONGLONG(rig->card->Description().PeriodFrames) * 10000000ULL / 48000;
    TvKeAdvanceClock((tick - (KeQueryInterruptTime() - start) % tick) % tick);
}

// A looping buffer's routine is called once for every interval of the
// notification frequency, however much of the buffer the card took in a
// period, and asked for its position it answers where the interval ended:
// a buffer of two 256-frame halves, of which the card takes one or two in
// each 480-frame period, hears of each half in turn.
std::vector<std::pair<ULONG, KIRQL>> g_told;

void STDMETHODCALLTYPE Told(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    if (message == HAWOD_TIMERTICK) g_told.push_back({buffer->GetPlaybackPosition(), KeGetCurrentIrql()});
}

TEST_F(LoopTest, NotificationsComeOncePerIntervalWithItsPosition)
{
    g_told.clear();
    Mapped memory(rig, 2048);
    HAWAVEBUFFERCONFIG config = memory.Config(2048, 1);
    HAWAVEBUFFERCONFIG* list[] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, reinterpret_cast<PVOID>(Told), 0, &buffer), S_OK);
    ASSERT_EQ(buffer->SetNotificationFrequency(256), S_OK);
    ASSERT_EQ(buffer->SetLoopState(1), S_OK);
    ASSERT_EQ(buffer->Play(), S_OK);
    rig->Ticks(40);
    ASSERT_EQ(buffer->Pause(), S_OK);
    const ULONG taken = buffer->GetSampleFrameCounter();
    ASSERT_GT(taken, 40u * 256) << "the card took more than an interval in some periods";
    ASSERT_EQ(g_told.size(), taken / 256) << "one call for every 256 frames";
    for (size_t i = 0; i < g_told.size(); ++i) {
        EXPECT_EQ(g_told[i].first, i % 2 == 0 ? 1024u : 0u) << "call " << i;
        EXPECT_EQ(g_told[i].second, DISPATCH_LEVEL);
    }
    ASSERT_EQ(buffer->Stop(), S_OK);
    EXPECT_EQ(buffer->Release(), 0u);
}

// A looping buffer is a voice of the card: the engine's channel record and
// its rate (also while it plays, the engine's pitch) are those of the
// stream slot it plays on.
TEST_F(LoopTest, BufferIsAVoiceWithItsRecordAndRate)
{
    Mapped memory(rig, 2048);
    HAWAVEBUFFERCONFIG config = memory.Config(2048, 1);
    HAWAVEBUFFERCONFIG* list[] = {&config};
    IhaWaveOutBuffer* buffer = nullptr;
    ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, reinterpret_cast<PVOID>(Told), 0, &buffer), S_OK);
    std::vector<BYTE> record(TVHWSIM_CHANNEL_RECORD_BYTES), seen(TVHWSIM_CHANNEL_RECORD_BYTES);
    for (size_t i = 0; i < record.size(); ++i) record[i] = BYTE(i * 3);
    ASSERT_EQ(buffer->SetSoundParams2(0, record.data()), S_OK);
    ASSERT_EQ(buffer->SetLoopState(1), S_OK);
    ASSERT_EQ(buffer->Play(), S_OK);
    ASSERT_EQ(buffer->SetSampleRate(44100), S_OK);
    ITvHwSimVoices* voices = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_ITvHwSimVoices, reinterpret_cast<void**>(&voices)), S_OK);
    ITvHwSimVoice* voice = nullptr;
    ASSERT_EQ(voices->GetVoice(buffer->GetBufferIndex(), &voice), S_OK);
    IhaWaveOutStream* stream = nullptr;
    ASSERT_EQ(voice->QueryInterface(IID_IhaWaveOutStream, reinterpret_cast<void**>(&stream)), S_OK);
    ASSERT_EQ(voice->GetChannelRecord(seen.data()), S_OK);
    EXPECT_EQ(seen, record);
    EXPECT_EQ(stream->GetSampleRate(), 44100u);
    stream->Release();
    voice->Release();
    voices->Release();
    ASSERT_EQ(buffer->Stop(), S_OK);
    EXPECT_EQ(buffer->Release(), 0u);
}

// Two looping buffers under one sync handler start on the same frame: the
// left and right channels of a fixture on two mono buffers, one speaker
// each, give the sink the fixture itself only then.
TEST_F(LoopTest, SyncHandlerStartsTwoBuffersOnOneFrame)
{
    const std::string fixture = MakeWav("loop_sync.wav", "--channels 2 --frames 4800 --kind noise --seed 17");
    unsigned ch = 0, bits = 0;
    const std::vector<uint8_t> data = cardtest::WavData(fixture, &ch, &bits);
    const ULONG size = ULONG(data.size() / 2);
    const ULONG blocks = ObjectBlocks();
    {
        Mapped left(rig, size), right(rig, size);
        for (size_t i = 0; i < data.size(); i += 4) {
            std::memcpy(left.data + i / 2, &data[i], 2);
            std::memcpy(right.data + i / 2, &data[i + 2], 2);
        }
        IhaWaveOutBuffer* buffers[2] = {};
        Mapped* memory[2] = {&left, &right};
        for (ULONG i = 0; i < 2; ++i) {
            HAWAVEBUFFERCONFIG config = memory[i]->Config(size, i);
            config.Channels = 1;
            config.ChannelMask = 1UL << i;
            HAWAVEBUFFERCONFIG* list[] = {&config};
            ASSERT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &buffers[i]), S_OK);
            ASSERT_EQ(buffers[i]->SetLoopState(1), S_OK);
        }
        ASSERT_EQ(TvSync::Register(rig->mgr), S_OK);
        {
            TvSync group;
            ASSERT_EQ(group.AddClient(buffers[0]), S_OK);
            ASSERT_EQ(group.AddClient(buffers[1]), S_OK);
            const uint64_t start = rig->RunSynced(group);
            EXPECT_EQ(buffers[0]->GetSampleFrameCounter(), 4800u);
            EXPECT_EQ(buffers[1]->GetSampleFrameCounter(), 4800u);
            EXPECT_EQ(
                cardtest::Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)),
                0);
        }
        EXPECT_EQ(TvSync::Unregister(rig->mgr), S_OK);
        for (IhaWaveOutBuffer* b : buffers) EXPECT_EQ(b->Release(), 0u);
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// Unloading the card's driver withdraws both class servers it registered
// (the hardware manager's and the built-in feature manager's) once its last
// client unloads it; loading it again registers them afresh, and a load and
// unload leave no pool behind. Last of the suite: the rig's manager goes.
TEST_F(LoopTest, UnloadWithdrawsTheRegistrations)
{
    // The manager and its devices go first, as when the audio device stops.
    rig->waveOut->Release();
    rig->waveOut = nullptr;
    rig->waveIn->Release();
    rig->waveIn = nullptr;
    rig->mgr->Enable(0);
    EXPECT_EQ(rig->mgr->Release(), 0u);
    rig->mgr = nullptr;

    auto answers = [](REFCLSID id, REFIID iid) {
        ITvUnknown* object = nullptr;
        HRESULT hr = rig->os->CreateHardwareInstance(id, &rig->device, iid, reinterpret_cast<void**>(&object));
        if (object != nullptr) object->Release();
        return hr;
    };
    auto registered = [&](HRESULT expected, const char* when) {
        EXPECT_EQ(answers(CLSID_TvHwSimCard, IID_IhaAudioHwMgr), expected) << when;
        EXPECT_EQ(answers(CLSID_CQ7xAudioHwMgr, IID_ITvFeatureMgr), expected) << when;
    };
    registered(S_OK, "loaded");
    ASSERT_EQ(rig->system->LoadDriver(CLSID_TvHwSimCard, FEATURESCALE_TYPICAL), S_OK);
    ASSERT_EQ(rig->system->UnloadDriver(CLSID_TvHwSimCard), S_OK);
    registered(S_OK, "a client still holds it");
    ASSERT_EQ(rig->system->UnloadDriver(CLSID_TvHwSimCard), S_OK);
    registered(E_FAIL, "unloaded");
    const ULONG blocks = ObjectBlocks();
    ASSERT_EQ(rig->system->LoadDriver(CLSID_TvHwSimCard, FEATURESCALE_TYPICAL), S_OK);
    registered(S_OK, "loaded again");
    ASSERT_EQ(rig->system->UnloadDriver(CLSID_TvHwSimCard), S_OK);
    registered(E_FAIL, "unloaded again");
    EXPECT_EQ(ObjectBlocks(), blocks) << "nothing left of the load";
    // Loaded for the suite's end, which unloads it.
    ASSERT_EQ(rig->system->LoadDriver(CLSID_TvHwSimCard, FEATURESCALE_TYPICAL), S_OK);
}

}  // namespace
