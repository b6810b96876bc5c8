// The software card played, mixed, converted and captured through its
// driver image, on the manual clock; the sink is read back by Python.
#include "cardrig.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "cardregs.h"
#include "expool.h"
#include "ihamixer.h"
#include "itvfeaturemgr.h"
#include "tvnew.h"
#include "tvsync.h"

using cardtest::Check;
using cardtest::MakeWav;
using cardtest::Rig;

namespace {

class CardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("card_test_sink.wav");
        source = MakeWav("card_test_source.wav", "--rate 48000 --channels 2 --frames 9600 --kind noise --seed 7");
        d.Source = source;
        d.MidiOut = cardtest::Out("card_test_midi.mid");
        d.MixerLines = {{"Master", 17, false, 2}, {"Wave", 1, true, 2}, {"Record", 20, false, 2}, {"CD", 11, true, 2}};
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
    }
    static void TearDownTestSuite() { Rig::Finish(); }
    void SetUp() override { rig->notices.clear(); }

    // Plays data on a stream in descriptors of chunk bytes for ticks ticks
    // and stops it; returns the sink frame where the stream began.
    uint64_t Play(IhaWaveOutStream* stream, const std::vector<uint8_t>& data, ULONG chunk, unsigned ticks)
    {
        for (auto* b : rig->Buffers(data, chunk, HAWOB_FLAG_NOTIFY)) EXPECT_EQ(stream->AddBuffer(b), S_OK);
        uint64_t start = rig->card->GetAccount().SinkFrames;
        EXPECT_EQ(stream->Play(), S_OK);
        rig->Ticks(ticks);
        EXPECT_EQ(stream->Stop(), S_OK);
        rig->card->Flush();
        return start;
    }

    static Rig* rig;
    static std::string source;
};
Rig* CardTest::rig = nullptr;
std::string CardTest::source;

TEST_F(CardTest, PlaysSampleExactAtUnity)
{
    struct Case {
        const char* args;
        unsigned bits;
        ULONG chunk;  // bytes per descriptor: across pages, not page aligned
    } cases[] = {
        {"--channels 2 --bits 16 --frames 24000 --kind tone", 16, 6000},
        {"--channels 2 --bits 8 --frames 9600 --kind noise --seed 3", 8, 1000},
        {"--channels 1 --bits 16 --frames 4800 --kind noise --seed 4", 16, 4098},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        rig->notices.clear();
        std::string fixture = MakeWav("unity.wav", c.args);
        unsigned channels = 0, bits = 0;
        std::vector<uint8_t> data = cardtest::WavData(fixture, &channels, &bits);
        ULONG frames = ULONG(data.size() / (channels * bits / 8));
        IhaWaveOutStream* stream = rig->NewStream(48000, channels, c.bits);
        ASSERT_NE(stream, nullptr);
        tvcard::Account before = rig->card->GetAccount();
        uint64_t start = Play(stream, data, c.chunk, frames / 480);
        tvcard::Account after = rig->card->GetAccount();

        EXPECT_EQ(after.UnderrunFrames, before.UnderrunFrames) << "underruns are counted, never silent";
        EXPECT_EQ(stream->GetSampleFrameCounter(), frames);
        // Every buffer came back, in order, at DISPATCH_LEVEL.
        std::vector<HAWAVEOUTSTREAMBUFFER*> done;
        for (const auto& n : rig->notices) {
            EXPECT_EQ(n.message, HAWOD_BUFFERSDONE);
            EXPECT_EQ(n.irql, DISPATCH_LEVEL);
            done.insert(done.end(), n.buffers.begin(), n.buffers.end());
        }
        ASSERT_EQ(done.size(), (data.size() + c.chunk - 1) / c.chunk);
        for (size_t i = 0; i + 1 < done.size(); ++i) EXPECT_LT(done[i]->Offset, done[i + 1]->Offset);
        // The card's clock: one period a tick, shown in the counter it writes.
        IhaTimerMgr* timer = nullptr;
        ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timer)), S_OK);
        EXPECT_EQ(*timer->GetSampleCounter(), after.Frames);
        EXPECT_EQ(after.Frames - before.Frames, ULONGLONG(frames / 480) * 480);
        timer->Release();
        stream->Release();
        EXPECT_EQ(Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)), 0);
    }
}

}  // namespace

namespace {

TEST_F(CardTest, MixesTwoStreamsSaturated)
{
    // Loud enough that the sum clips: numpy's clipped sum is the reference.
    std::string a = MakeWav("mix_a.wav", "--channels 2 --frames 9600 --kind tone --seed 2 --level 0.7");
    std::string b = MakeWav("mix_b.wav", "--channels 2 --frames 9600 --kind noise --seed 5 --level 0.7");
    unsigned ch = 0, bits = 0;
    IhaWaveOutStream* s1 = rig->NewStream(48000, 2, 16);
    IhaWaveOutStream* s2 = rig->NewStream(48000, 2, 16);
    for (auto* buf : rig->Buffers(cardtest::WavData(a, &ch, &bits), 4000, HAWOB_FLAG_NOTIFY)) s1->AddBuffer(buf);
    for (auto* buf : rig->Buffers(cardtest::WavData(b, &ch, &bits), 7000, HAWOB_FLAG_NOTIFY)) s2->AddBuffer(buf);
    uint64_t start = rig->card->GetAccount().SinkFrames;
    uint64_t underrun = rig->card->GetAccount().UnderrunFrames;
    // Both start between the same two ticks, so on the same frame.
    ASSERT_EQ(s1->Play(), S_OK);
    ASSERT_EQ(s2->Play(), S_OK);
    rig->Ticks(20);
    s1->Stop();
    s2->Stop();
    rig->card->Flush();
    EXPECT_EQ(rig->card->GetAccount().UnderrunFrames, underrun);
    EXPECT_EQ(Check("mix " + rig->card->Description().Sink + " " + a + " " + b + " " + std::to_string(start)), 0);
    s1->Release();
    s2->Release();
}

TEST_F(CardTest, ConvertsOtherRatesAsScipyDoes)
{
    for (ULONG rate : {44100UL, 32000UL, 96000UL}) {
        SCOPED_TRACE(rate);
        std::string fixture = MakeWav("rate.wav", "--rate " + std::to_string(rate) + " --channels 1 --frames " +
                                                      std::to_string(rate / 4) + " --kind noise --seed 9 --level 0.3");
        unsigned ch = 0, bits = 0;
        IhaWaveOutStream* stream = rig->NewStream(rate, 1, 16);
        for (auto* b : rig->Buffers(cardtest::WavData(fixture, &ch, &bits), 8192, HAWOB_FLAG_NOTIFY))
            ASSERT_EQ(stream->AddBuffer(b), S_OK);
        uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(stream->Play(), S_OK);
        rig->Ticks(26);  // a quarter second and a little of the converter's tail
        stream->Stop();
        rig->card->Flush();
        // From the first frame: the converter's start-up leaves no gap.
        EXPECT_EQ(
            Check("resample " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start) + " head"),
            0);
        stream->Release();
    }
}

// A stream's data ends: the card plays all of it and nothing more, a
// converted stream's what the converter held of it before the stream stops
// or at its stop. The card plays whole periods while a stream runs, but the
// sink ends with the data's last frame (at 48 kHz the data's length, else
// its length at 48 kHz rounded up: every frame whose time lies within the
// data): the silence played for lack of data after it is held back, and
// written only if sound follows. Python's wave reads the sink's length.
TEST_F(CardTest, StreamsEndWithTheirData)
{
    struct Case {
        ULONG rate, channels, bits, frames;
        unsigned ticks;  // periods played before the stop
    };
    // clang-format off
    const Case cases[] = {
        {8000, 2, 16, 200, 2},      // the converter holds its end at the stop
        {11025, 2, 8, 37, 1},       // less than one block of the converter's
        {11025, 1, 16, 200, 3},     // stopped periods after the data's end
        {22050, 1, 8, 1, 1},
        {32000, 2, 16, 16077, 60},  // ends inside a period, stopped later
        {96000, 2, 16, 48077, 60},
        {44100, 2, 16, 45247, 110},
        {48000, 2, 16, 49237, 110}, // not converted: every frame, no period's rest
        {48000, 1, 16, 48001, 110},
        {48000, 2, 8, 480, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const std::string fixture =
            MakeWav("end.wav", "--rate " + std::to_string(c.rate) + " --channels " + std::to_string(c.channels) +
                                   " --bits " + std::to_string(c.bits) + " --frames " + std::to_string(c.frames) +
                                   " --kind noise --seed 3 --level 0.5");
        unsigned ch = 0, bits = 0;
        IhaWaveOutStream* stream = rig->NewStream(c.rate, c.channels, c.bits);
        ASSERT_NE(stream, nullptr);
        const uint64_t start = Play(stream, cardtest::WavData(fixture, &ch, &bits), 4096, c.ticks);
        rig->Ticks(30);  // what the converter held, then nothing more
        rig->card->Flush();
        const ULONGLONG length = (ULONGLONG(c.frames) * TVC_RATE + c.rate - 1) / c.rate;
        const ULONGLONG periods = std::max<ULONGLONG>(c.ticks, (length + 479) / 480);
        EXPECT_EQ(rig->card->GetAccount().SinkFrames - start, periods * 480) << "the periods played";
        const std::string sink = rig->card->Description().Sink + " " + fixture + " " + std::to_string(start);
        EXPECT_EQ(Check("length " + sink), 0);
        if (c.rate != TVC_RATE) {
            EXPECT_EQ(Check(c.frames < 1000 ? "short " + sink : "resample " + sink + " whole"), 0);
        }
        stream->Release();
    }
}

// A stream's data runs out inside a period: the card raises the interrupt
// of its last buffer there and plays on from that frame only after the
// driver served it, so that what the driver queues then follows at once,
// at a new rate if it set one (as the software AC-3 decoder does when a
// frame of another rate comes: it waits for the old rate's buffers). What
// the converter held of the old rate plays first. The sink holds the first
// part and the second one after it, each resampled by scipy, no gap
// between them and nothing lost of either.
TEST_F(CardTest, DataQueuedWhenTheLastRunsOutFollowsAtOnce)
{
    const struct {
        ULONG firstRate, firstFrames, secondRate, secondFrames;
    } cases[] = {
        {44100, 20000, 32000, 12000},  // each runs out inside a period
        {32000, 9001, 48000, 9600},
        {48000, 10000, 22050, 7000},
        {44100, 15001, 44100, 9000},  // the same rate: the converter goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstRate) + " Hz then " + std::to_string(c.secondRate) + " Hz");
        auto fixture = [](const char* name, ULONG rate, ULONG frames, int seed) {
            return MakeWav(name, "--rate " + std::to_string(rate) + " --channels 2 --frames " + std::to_string(frames) +
                                     " --kind noise --seed " + std::to_string(seed) + " --level 0.5");
        };
        const std::string first = fixture("first.wav", c.firstRate, c.firstFrames, 11);
        const std::string second = fixture("second.wav", c.secondRate, c.secondFrames, 12);
        unsigned ch = 0, bits = 0;
        IhaWaveOutStream* stream = rig->NewStream(c.firstRate, 2, 16);
        ASSERT_NE(stream, nullptr);
        const std::vector<HAWAVEOUTSTREAMBUFFER*> a =
            rig->Buffers(cardtest::WavData(first, &ch, &bits), 8192, HAWOB_FLAG_NOTIFY);
        const std::vector<HAWAVEOUTSTREAMBUFFER*> b =
            rig->Buffers(cardtest::WavData(second, &ch, &bits), 8192, HAWOB_FLAG_NOTIFY);
        for (auto* buffer : a) ASSERT_EQ(stream->AddBuffer(buffer), S_OK);
        bool queued = false;
        rig->onNotice = [&](const cardtest::Notice& n) {
            if (queued || std::find(n.buffers.begin(), n.buffers.end(), a.back()) == n.buffers.end()) return;
            queued = true;
            EXPECT_EQ(stream->SetSampleRate(c.secondRate), S_OK);
            for (auto* buffer : b) EXPECT_EQ(stream->AddBuffer(buffer), S_OK);
        };
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(stream->Play(), S_OK);
        rig->Ticks(100);
        rig->onNotice = nullptr;
        EXPECT_TRUE(queued);
        stream->Stop();
        rig->card->Flush();
        EXPECT_EQ(
            Check("parts " + rig->card->Description().Sink + " " + std::to_string(start) + " " + first + " " + second),
            0);
        stream->Release();
    }
}

TEST_F(CardTest, CaptureReproducesTheSource)
{
    unsigned ch = 0, bits = 0;
    std::vector<uint8_t> expected = cardtest::WavData(source, &ch, &bits);
    IhaWaveInStream* stream = rig->NewCaptureStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> empty(expected.size(), 0xAA);
    std::vector<HAWAVEOUTSTREAMBUFFER*> buffers = rig->Buffers(empty, 5000, HAWOB_FLAG_NOTIFY);
    for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
    uint64_t silence = rig->card->GetAccount().CaptureSilenceFrames;
    ASSERT_EQ(stream->Start(), S_OK);
    rig->Ticks(20);
    stream->Stop();
    std::vector<uint8_t> got(static_cast<uint8_t*>(buffers[0]->Data),
                             static_cast<uint8_t*>(buffers[0]->Data) + expected.size());
    EXPECT_TRUE(got == expected) << "the captured bytes are the source's";
    EXPECT_EQ(stream->GetSampleFrameCounter(), expected.size() / 4);
    EXPECT_EQ(rig->card->GetAccount().CaptureSilenceFrames, silence);
    size_t done = 0;
    for (const auto& n : rig->notices) done += n.buffers.size();
    EXPECT_EQ(done, buffers.size());

    // Paused, the stream fills nothing and its counter holds; past the
    // source's end the card captures silence, and counts it.
    std::vector<HAWAVEOUTSTREAMBUFFER*> more = rig->Buffers(std::vector<uint8_t>(1920, 0xAA), 1920, HAWOB_FLAG_NOTIFY);
    ASSERT_EQ(stream->AddBuffer(more[0]), S_OK);
    ASSERT_EQ(stream->Start(), S_OK);
    ASSERT_EQ(stream->Pause(), S_OK);
    rig->Ticks(2);
    EXPECT_EQ(stream->GetSampleFrameCounter(), expected.size() / 4);
    EXPECT_EQ(static_cast<uint8_t*>(more[0]->Data)[0], 0xAA);
    ASSERT_EQ(stream->Start(), S_OK);
    rig->Ticks(1);
    stream->Stop();
    EXPECT_EQ(rig->card->GetAccount().CaptureSilenceFrames, silence + 480);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(more[0]->Data), static_cast<uint8_t*>(more[0]->Data) + 1920),
              std::vector<uint8_t>(1920, 0));
    stream->Release();
}

// A capture's mask of the second input bit selects the S/PDIF input for a
// stereo stream (the received words unchanged) and the analog right
// channel for a mono one, which must not record the digital words.
TEST_F(CardTest, CaptureMaskSelectsTheSpdifInputOnlyForAStereoStream)
{
    const ULONG frames = 9600;
    std::vector<uint8_t> words(size_t(frames) * 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint8_t(0x5A ^ (i * 7));
    const std::string file = cardtest::Out("card_test_spdif.raw");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), long(words.size()));
    ASSERT_TRUE(rig->card->ConnectSpdifInput(file, TVC_SCTL_DIGITAL_INPUT));

    const struct {
        const char* what;
        ULONG channels;
        bool digital;
    } cases[] = {{"stereo, mask 2", 2, true}, {"mono, mask 2", 1, false}};
    std::vector<IhaWaveInStream*> streams;
    std::vector<HAWAVEOUTSTREAMBUFFER*> firsts;
    for (const auto& c : cases) {
        IhaWaveInStream* stream = rig->NewCaptureStream(48000, c.channels, 16, TVC_SCTL_DIGITAL_INPUT);
        ASSERT_NE(stream, nullptr) << c.what;
        std::vector<HAWAVEOUTSTREAMBUFFER*> buffers =
            rig->Buffers(std::vector<uint8_t>(size_t(frames) * 2 * c.channels, 0xAA), 4800, HAWOB_FLAG_NOTIFY);
        for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
        streams.push_back(stream);
        firsts.push_back(buffers[0]);
    }
    for (auto* stream : streams) ASSERT_EQ(stream->Start(), S_OK);
    rig->Ticks(20);
    for (auto* stream : streams) stream->Stop();
    rig->card->DisconnectSpdifInput();

    for (size_t i = 0; i < streams.size(); ++i) {
        const auto* data = static_cast<const uint8_t*>(firsts[i]->Data);
        const size_t bytes = size_t(frames) * 2 * cases[i].channels;
        const std::vector<uint8_t> got(data, data + bytes);
        if (cases[i].digital) {
            EXPECT_TRUE(got == words) << cases[i].what << ": the received words";
        } else {
            // Neither of the digital channels' words.
            for (size_t side = 0; side < 2; ++side) {
                size_t same = 0;
                for (size_t f = 0; f < frames; ++f)
                    same += got[2 * f] == words[4 * f + 2 * side] && got[2 * f + 1] == words[4 * f + 2 * side + 1];
                EXPECT_LT(same, frames / 2) << cases[i].what << ": records the S/PDIF input's channel " << side;
            }
        }
        streams[i]->Release();
    }
}

// IEC 61937 words: `bursts` bursts of AC-3 data, one per 6,144 bytes
// (1,536 frames), each a 768-byte frame whose header carries fscod and
// bsid, its 16-bit words little-endian (77 0B ... as the spdif muxer
// writes them) or, with natural, in stream order (0B 77 ...).
std::vector<uint8_t> AppendBursts(std::vector<uint8_t> words, unsigned bursts, unsigned fscod, unsigned bsid,
                                  bool natural = false)
{
    for (unsigned b = 0; b < bursts; ++b) {
        std::vector<uint8_t> burst(6144, 0);
        const uint8_t preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x18};  // Pd: 768 bytes in bits
        std::copy(preamble, preamble + 8, burst.begin());
        uint8_t frame[768];
        for (unsigned i = 0; i < sizeof frame; ++i) frame[i] = uint8_t(0x11 * (i + b));
        const uint8_t header[6] = {0x0B, 0x77, 0x12, 0x34, uint8_t(fscod << 6 | 20), uint8_t(bsid << 3)};
        std::copy(header, header + 6, frame);
        for (unsigned i = 0; i < sizeof frame; ++i) burst[8 + (natural ? i : i ^ 1)] = frame[i];
        words.insert(words.end(), burst.begin(), burst.end());
    }
    return words;
}

// The S/PDIF input runs at its source's rate, not the card's: an AC-3
// burst's frame names it (fscod, halved for a bsid of 9 and quartered for
// 10), from the burst's first frame on; a burst that names no rate leaves
// it. The frames received in 20 periods follow from the rates alone; they
// reach the capture stream whole and in order, and what no buffer holds
// is counted as dropped.
TEST_F(CardTest, TheSpdifInputRunsAtTheRateItsBurstsCarry)
{
    const std::vector<uint8_t> none;
    const struct {
        const char* what;
        std::vector<uint8_t> words;
        ULONG firstRate, firstFrames;  // the rate of the first part, its frames (0: all)
        ULONG rate;                    // the rate after it
        ULONG buffered;                // frames the capture buffers hold
    } cases[] = {
        {"48 kHz", AppendBursts(none, 8, 0, 8), 48000, 0, 48000, 12288},
        {"44.1 kHz", AppendBursts(none, 8, 1, 8), 44100, 0, 44100, 12288},
        {"32 kHz", AppendBursts(none, 8, 2, 6), 32000, 0, 32000, 12288},
        {"48 kHz at half rate", AppendBursts(none, 8, 0, 9), 24000, 0, 24000, 12288},
        {"44.1 kHz at quarter rate", AppendBursts(none, 8, 1, 10), 11025, 0, 11025, 12288},
        {"44.1 kHz in stream order", AppendBursts(none, 8, 1, 8, true), 44100, 0, 44100, 12288},
        {"a reserved fscod", AppendBursts(none, 8, 3, 8), 48000, 0, 48000, 12288},
        {"a bsid above 10", AppendBursts(none, 8, 1, 16), 48000, 0, 48000, 12288},
        {"44.1 kHz, then 32 kHz", AppendBursts(AppendBursts(none, 2, 1, 8), 6, 2, 8), 44100, 3072, 32000, 12288},
        // The bursts begin in a frame's second word: that frame is the first
        // at their rate.
        {"44.1 kHz from a frame's second word", AppendBursts(std::vector<uint8_t>(2, 0), 8, 1, 8), 44100, 0, 44100,
         12288},
        {"44.1 kHz into too few buffers", AppendBursts(none, 8, 1, 8), 44100, 0, 44100, 2048},
    };
    const unsigned ticks = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = cardtest::Out("card_test_spdif_rate.raw");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.words.data()), long(c.words.size()));
        ASSERT_TRUE(rig->card->ConnectSpdifInput(file, TVC_SCTL_DIGITAL_INPUT));
        IhaWaveInStream* stream = rig->NewCaptureStream(48000, 2, 16, TVC_SCTL_DIGITAL_INPUT);
        ASSERT_NE(stream, nullptr);
        std::vector<HAWAVEOUTSTREAMBUFFER*> buffers =
            rig->Buffers(std::vector<uint8_t>(size_t(c.buffered) * 4, 0xAA), 4096, HAWOB_FLAG_NOTIFY);
        for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
        const tvcard::Account before = rig->card->GetAccount();
        ASSERT_EQ(stream->Start(), S_OK);
        rig->Ticks(ticks);
        stream->Stop();
        const tvcard::Account after = rig->card->GetAccount();
        rig->card->DisconnectSpdifInput();

        // The time of 20 periods: the first part's frames at its rate, the
        // rest at the rate after it.
        const uint64_t period = uint64_t(ticks) * 480;  // frames at 48 kHz
        uint64_t expected = period * c.firstRate / 48000;
        if (c.firstFrames != 0 && expected > c.firstFrames)
            expected = c.firstFrames + (period * c.firstRate - uint64_t(c.firstFrames) * 48000) * c.rate /
                                           (uint64_t(48000) * c.firstRate);
        EXPECT_EQ(after.SpdifFrames - before.SpdifFrames, expected);
        EXPECT_EQ(after.SpdifRate, c.rate);
        const uint64_t kept = std::min<uint64_t>(expected, c.buffered);
        EXPECT_EQ(stream->GetSampleFrameCounter(), kept);
        EXPECT_EQ(after.SpdifDroppedFrames - before.SpdifDroppedFrames, expected - kept);
        const auto* data = static_cast<const uint8_t*>(buffers[0]->Data);
        EXPECT_TRUE(std::equal(data, data + kept * 4, c.words.begin())) << "the received words, whole and in order";
        stream->Release();
    }
}

// The capture stream's table as a hardware-abstraction driver built to the
// same interface lays it out (the i386 encoding of a pointer to a virtual
// member function is the slot's offset in the table plus one).
template <typename F>
long SlotOf(F method)
{
    struct Repr {
        long ptr;
        long adj;
    };
    static_assert(sizeof(F) == sizeof(Repr), "a member-function pointer is {pointer, adjustment}");
    const Repr r = std::bit_cast<Repr>(method);
    return (r.ptr & 1) != 0 ? (r.ptr - 1) / long(sizeof(void*)) : -1;
}

TEST(CaptureStreamTable, SlotsInTheirOrder)
{
    const struct {
        const char* name;
        long slot, expected;
    } rows[] = {
        {"AcquireBuffer", SlotOf(&IhaWaveInStream::AcquireBuffer), 3},
        {"ReleaseBuffer", SlotOf(&IhaWaveInStream::ReleaseBuffer), 4},
        {"SetFormat", SlotOf(&IhaWaveInStream::SetFormat), 5},
        {"AddBuffer", SlotOf(&IhaWaveInStream::AddBuffer), 7},
        {"Start", SlotOf(&IhaWaveInStream::Start), 8},
        {"Stop", SlotOf(&IhaWaveInStream::Stop), 9},
        {"Pause", SlotOf(&IhaWaveInStream::Pause), 10},
        {"RevokeBuffers", SlotOf(&IhaWaveInStream::RevokeBuffers), 11},
        {"GetSampleFrameCounter", SlotOf(&IhaWaveInStream::GetSampleFrameCounter), 12},
        {"GetUserData", SlotOf(&IhaWaveInStream::GetUserData), 15},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

TEST_F(CardTest, PowerDownKeepsTheStream)
{
    std::string fixture = MakeWav("power.wav", "--channels 2 --frames 9600 --kind noise --seed 11");
    unsigned ch = 0, bits = 0;
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    for (auto* b : rig->Buffers(cardtest::WavData(fixture, &ch, &bits), 3000, HAWOB_FLAG_NOTIFY))
        ASSERT_EQ(stream->AddBuffer(b), S_OK);
    IhaPowerMgmt* power = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaPowerMgmt, reinterpret_cast<void**>(&power)), S_OK);
    uint64_t start = rig->card->GetAccount().SinkFrames;
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(7);
    ASSERT_EQ(power->SetPowerState(HAPOWER_D3), S_OK);
    HAPOWERINFO info;
    ASSERT_EQ(power->GetPowerInfo(&info), S_OK);
    EXPECT_EQ(info.CurrentState, ULONG(HAPOWER_D3));
    EXPECT_EQ(info.Supported, 0x9u);
    tvcard::Account asleep = rig->card->GetAccount();
    rig->Ticks(5);
    EXPECT_EQ(rig->card->GetAccount().Frames, asleep.Frames) << "D3 stops the clock";
    EXPECT_EQ(stream->GetSampleFrameCounter(), 7u * 480);
    ASSERT_EQ(power->SetPowerState(HAPOWER_D0), S_OK);
    rig->Ticks(13);
    stream->Stop();
    rig->card->Flush();
    EXPECT_EQ(stream->GetSampleFrameCounter(), 9600u);
    EXPECT_EQ(Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)), 0)
        << "D3 and D0 lose nothing";
    EXPECT_EQ(power->TestPowerChangeOk(HAPOWER_D1), E_FAIL);
    power->Release();
    stream->Release();
}

}  // namespace

namespace {

ULONG ObjectBlocks() { return TvPoolOutstandingBlocks(TV_POOL_TAG('P', 'c', 'N', 'w')); }

TEST_F(CardTest, BadRecordsAreRefusedBeforeUse)
{
    ULONG blocks = ObjectBlocks();
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    std::vector<HAWAVEOUTSTREAMBUFFER*> good = rig->Buffers(std::vector<uint8_t>(8192), 8192, 0);
    HAWAVEOUTSTREAMBUFFER b = *good[0];
    void* unlocked = rig->os->AllocPages(4096, 2);
    struct Case {
        const char* what;
        void (*change)(HAWAVEOUTSTREAMBUFFER&, void*);
    } cases[] = {
        {"no pages", [](HAWAVEOUTSTREAMBUFFER& d, void*) { d.Pages = nullptr; }},
        {"no bytes", [](HAWAVEOUTSTREAMBUFFER& d, void*) { d.Length = 0; }},
        {"part of a frame", [](HAWAVEOUTSTREAMBUFFER& d, void*) { d.Length = 6; }},
        {"offset past the run", [](HAWAVEOUTSTREAMBUFFER& d, void*) { d.Offset = 8192; }},
        {"length past the run", [](HAWAVEOUTSTREAMBUFFER& d, void*) { d.Offset = 4096; }},
        {"pages not locked",
         [](HAWAVEOUTSTREAMBUFFER& d, void* u) {
             d.Pages = u;
             d.Length = 4096;
         }},
    };
    for (const Case& c : cases) {
        HAWAVEOUTSTREAMBUFFER bad = b;
        c.change(bad, unlocked);
        EXPECT_EQ(stream->AddBuffer(&bad), E_INVALIDARG) << c.what;
        EXPECT_EQ(bad.Added, 0u) << c.what << ": nothing was written";
    }
    EXPECT_EQ(stream->AddBuffer(nullptr), E_INVALIDARG);
    ASSERT_EQ(stream->AddBuffer(good[0]), S_OK);
    EXPECT_EQ(stream->AddBuffer(good[0]), E_INVALIDARG) << "a queued buffer cannot be queued again";
    ULONG revoked = 0;
    EXPECT_EQ(stream->RevokeBuffers(nullptr, nullptr, &revoked), S_OK);
    EXPECT_EQ(revoked, 1u);
    rig->os->FreePages(unlocked);

    // Stream configurations.
    struct Config {
        ULONG rate, format, channels, mask;
    } configs[] = {
        {1000, HAWAVE_FORMAT_PCM16, 2, 0},  {200000, HAWAVE_FORMAT_PCM16, 2, 0}, {48000, 0x30, 2, 0},
        {48000, HAWAVE_FORMAT_PCM16, 0, 0}, {48000, HAWAVE_FORMAT_PCM16, 9, 0},  {48000, HAWAVE_FORMAT_PCM16, 2, 0x7}};
    for (const Config& c : configs) {
        HAWAVESTREAMCONFIG config{};
        config.SampleRate = c.rate;
        config.SampleFormat = c.format;
        config.Channels = c.channels;
        config.ChannelMask = c.mask;
        HAWAVESTREAMCONFIG* list[] = {&config};
        IhaWaveOutStream* s = reinterpret_cast<IhaWaveOutStream*>(1);
        EXPECT_EQ(rig->waveOut->CreateStreams(1, list, nullptr, 0, &s), E_INVALIDARG) << c.rate << " " << c.channels;
        EXPECT_EQ(s, nullptr);
    }
    HAWAVESTREAMCONFIG config{};
    config.SampleRate = 48000;
    config.SampleFormat = HAWAVE_FORMAT_PCM16;
    config.Channels = 2;
    HAWAVESTREAMCONFIG* list[] = {&config, &config};
    IhaWaveOutStream* s = nullptr;
    EXPECT_EQ(rig->waveOut->CreateStreams(2, list, nullptr, 0, &s), E_INVALIDARG);
    EXPECT_EQ(rig->waveOut->CreateStreams(1, nullptr, nullptr, 0, &s), E_INVALIDARG);
    // Slots at the wrong level.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(rig->waveOut->CreateStreams(1, list, nullptr, 0, &s), TV_E_WRONG_IRQL);
    HAMEMREQUIREMENT req{};
    EXPECT_EQ(rig->mgr->SetMemory(&req, reinterpret_cast<void*>(1)), TV_E_WRONG_IRQL);
    KeLowerIrql(old);
    HAMEMREQUIREMENT req0;
    ASSERT_EQ(rig->mgr->GetMemoryRequirement(&req0, 0), S_OK);
    EXPECT_EQ(rig->mgr->SetMemory(&req0, rig->pageRuns[0]), E_INVALIDARG) << "the card page is set already";
    EXPECT_EQ(rig->mgr->GetMemoryRequirement(&req0, 2), E_FAIL);
    stream->Release();
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// A played buffer that waits on the done chain for a notifying one can be
// released by its owner (a reset does so): it leaves the chain, is freed,
// and never comes back in a later notice.
TEST_F(CardTest, ReleasingABufferWaitingOnTheDoneChain)
{
    const ULONG descriptors = TvPoolOutstandingBlocks(TV_POOL_TAG('T', 'v', 'H', 'b'));
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    std::vector<HAWAVEOUTSTREAMBUFFER*> data = rig->Buffers(std::vector<uint8_t>(2 * 1920, 1), 1920, HAWOB_FLAG_NOTIFY);
    ASSERT_EQ(data.size(), 2u);
    auto* quiet = static_cast<HAWAVEOUTSTREAMBUFFER*>(stream->AcquireBuffer());
    ASSERT_NE(quiet, nullptr);
    *quiet = *data[0];
    quiet->Next = nullptr;
    quiet->Flags &= ~HAWOB_FLAG_NOTIFY;
    ASSERT_EQ(stream->AddBuffer(quiet), S_OK);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(4);
    EXPECT_TRUE(rig->notices.empty()) << "played without notify: it waits on the done chain";
    EXPECT_EQ(stream->ReleaseBuffer(quiet), S_OK);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_POOL_TAG('T', 'v', 'H', 'b')), descriptors);
    ASSERT_EQ(stream->AddBuffer(data[1]), S_OK);
    rig->Ticks(4);
    ASSERT_EQ(rig->notices.size(), 1u);
    ASSERT_EQ(rig->notices[0].buffers.size(), 1u);
    EXPECT_EQ(rig->notices[0].buffers[0], data[1]);
    stream->Stop();
    stream->Release();
}

// The owner may release played buffers while their chain is still being
// handed back (a stop on another thread does): they stay valid for the
// routine that walks the chain and are freed once it returned.
TEST_F(CardTest, ReleasingBuffersWhileTheirChainIsHandedBack)
{
    const ULONG descriptors = TvPoolOutstandingBlocks(TV_POOL_TAG('T', 'v', 'H', 'b'));
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    std::vector<HAWAVEOUTSTREAMBUFFER*> data = rig->Buffers(std::vector<uint8_t>(2 * 1920, 1), 1920, HAWOB_FLAG_NOTIFY);
    ASSERT_EQ(data.size(), 2u);
    std::vector<HAWAVEOUTSTREAMBUFFER*> own;
    for (auto* b : data) {
        own.push_back(static_cast<HAWAVEOUTSTREAMBUFFER*>(stream->AcquireBuffer()));
        ASSERT_NE(own.back(), nullptr);
        *own.back() = *b;
        own.back()->Next = nullptr;
    }
    own[0]->Flags &= ~HAWOB_FLAG_NOTIFY;  // both come back in one chain
    for (auto* b : own) ASSERT_EQ(stream->AddBuffer(b), S_OK);
    std::vector<HAWAVEOUTSTREAMBUFFER*> walked;
    rig->onNotice = [&](const cardtest::Notice& n) {
        for (auto* b : n.buffers) EXPECT_EQ(stream->ReleaseBuffer(b), S_OK);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_POOL_TAG('T', 'v', 'H', 'b')), descriptors + 2)
            << "not freed while the routine runs";
        for (auto* b = n.buffers[0]; b != nullptr; b = b->Next) walked.push_back(b);
    };
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(4);
    rig->onNotice = nullptr;
    ASSERT_EQ(rig->notices.size(), 1u);
    EXPECT_EQ(walked, own) << "the chain is intact after the release";
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_POOL_TAG('T', 'v', 'H', 'b')), descriptors) << "freed once it returned";
    stream->Stop();
    stream->Release();
}

TEST_F(CardTest, DmaFaultStopsTheStreamWithAnError)
{
    ULONG blocks = ObjectBlocks();
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    std::vector<HAWAVEOUTSTREAMBUFFER*> buffers = rig->Buffers(std::vector<uint8_t>(19200, 1), 3840, HAWOB_FLAG_NOTIFY);
    for (auto* b : buffers) ASSERT_EQ(stream->AddBuffer(b), S_OK);
    tvcard::Account before = rig->card->GetAccount();
    // Descriptor 4 is the first piece of the third buffer (the second spans two pages).
    rig->card->InjectDmaFault(stream->GetBufferIndex(), 4);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(6);
    tvcard::Account after = rig->card->GetAccount();
    EXPECT_EQ(after.DmaFaults, before.DmaFaults + 1);
    EXPECT_EQ(after.LastFaultStream, stream->GetBufferIndex());
    // Two buffers played, then the error, then the rest came back revoked.
    ASSERT_EQ(rig->notices.size(), 4u);
    EXPECT_EQ(rig->notices[0].message, HAWOD_BUFFERSDONE);
    EXPECT_EQ(rig->notices[1].message, HAWOD_BUFFERSDONE);
    EXPECT_EQ(rig->notices[2].message, HAWOD_DMAERROR);
    EXPECT_EQ(rig->notices[3].message, HAWOD_BUFFERSREVOKED);
    EXPECT_EQ(rig->notices[3].buffers.size(), 3u);
    for (const auto& n : rig->notices) EXPECT_EQ(n.irql, DISPATCH_LEVEL);
    // The line is down: the status was taken.
    ULONG claimed = 0, unclaimed = 0, claimed2 = 0, unclaimed2 = 0;
    TvHalInterruptCounts(rig->card->Irq(), &claimed, &unclaimed);
    rig->Ticks(2);
    TvHalInterruptCounts(rig->card->Irq(), &claimed2, &unclaimed2);
    EXPECT_EQ(claimed2, claimed);
    // The stream plays again once given buffers.
    rig->notices.clear();
    ASSERT_EQ(stream->AddBuffer(buffers[0]), S_OK);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(2);
    ASSERT_EQ(rig->notices.size(), 1u);
    EXPECT_EQ(rig->notices[0].message, HAWOD_BUFFERSDONE);
    stream->Stop();
    stream->Release();
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// Revoking a run of the queue hands back exactly that run; the rest plays
// on in order. A run that is not queued changes nothing.
TEST_F(CardTest, RevokedRunLeavesTheRestPlaying)
{
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    std::vector<HAWAVEOUTSTREAMBUFFER*> b = rig->Buffers(std::vector<uint8_t>(5 * 3840, 1), 3840, HAWOB_FLAG_NOTIFY);
    ASSERT_EQ(b.size(), 5u);
    for (auto* x : b) ASSERT_EQ(stream->AddBuffer(x), S_OK);
    rig->notices.clear();
    ULONG count = 99;
    ASSERT_EQ(stream->RevokeBuffers(b[1], b[2], &count), S_OK);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(rig->notices.size(), 1u);
    EXPECT_EQ(rig->notices[0].message, HAWOD_BUFFERSREVOKED);
    EXPECT_EQ(rig->notices[0].buffers, (std::vector<HAWAVEOUTSTREAMBUFFER*>{b[1], b[2]}));
    struct Case {
        HAWAVEOUTSTREAMBUFFER *first, *last;
    } none[] = {{b[1], b[1]}, {b[3], b[0]}, {b[0], nullptr}};
    for (const auto& c : none) {
        count = 99;
        ASSERT_EQ(stream->RevokeBuffers(c.first, c.last, &count), S_OK);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(rig->notices.size(), 1u);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(1);
    ASSERT_EQ(stream->RevokeBuffers(b[4], b[4], &count), S_OK);  // while playing
    EXPECT_EQ(count, 1u);
    rig->Ticks(8);
    std::vector<HAWAVEOUTSTREAMBUFFER*> done;
    for (const auto& n : rig->notices)
        if (n.message == HAWOD_BUFFERSDONE) done.insert(done.end(), n.buffers.begin(), n.buffers.end());
    EXPECT_EQ(done, (std::vector<HAWAVEOUTSTREAMBUFFER*>{b[0], b[3]}));
    stream->Stop();
    stream->Release();
}

TEST_F(CardTest, HeldLineAndDroppedPeriodsAreCounted)
{
    ULONG claimed = 0, unclaimed = 0;
    TvHalInterruptCounts(rig->card->Irq(), &claimed, &unclaimed);
    ULONG isr = rig->isrCalls;
    rig->card->HoldLine(true);
    rig->card->HoldLine(false);
    ULONG claimed2 = 0, unclaimed2 = 0;
    TvHalInterruptCounts(rig->card->Irq(), &claimed2, &unclaimed2);
    EXPECT_EQ(unclaimed2, unclaimed + 1) << "a held line with no status is not the card's";
    EXPECT_EQ(claimed2, claimed);
    EXPECT_GT(rig->isrCalls, isr);

    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    for (auto* b : rig->Buffers(std::vector<uint8_t>(9600), 1920, HAWOB_FLAG_NOTIFY))
        ASSERT_EQ(stream->AddBuffer(b), S_OK);
    tvcard::Account before = rig->card->GetAccount();
    rig->card->DropPeriods(1);
    ASSERT_EQ(stream->Play(), S_OK);
    rig->Ticks(3);
    tvcard::Account after = rig->card->GetAccount();
    EXPECT_EQ(after.DroppedPeriods, before.DroppedPeriods + 1);
    EXPECT_EQ(after.Frames, before.Frames + 3 * 480) << "the clock goes on";
    EXPECT_EQ(stream->GetSampleFrameCounter(), 2u * 480) << "a dropped period moves no data";
    stream->Stop();
    stream->Release();
}

}  // namespace

namespace {

ULONG g_fired = 0;
KIRQL g_firedIrql = 0;
void STDMETHODCALLTYPE Fired(void*)
{
    ++g_fired;
    g_firedIrql = KeGetCurrentIrql();
}

TEST_F(CardTest, TimeoutFiresOncePerPeriod)
{
    IhaTimerMgr* timer = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timer)), S_OK);
    IhaTimeout* timeout = nullptr;
    ASSERT_EQ(timer->CreateTimeout(&timeout), S_OK);
    EXPECT_EQ(timeout->Start(), E_FAIL) << "no period, no callback";
    EXPECT_EQ(timeout->SetPeriod(0, 48000, 0), E_INVALIDARG);
    // 1,470 frames at 44.1 kHz are 1,600 card frames: between the 4th and 5th tick.
    ASSERT_EQ(timeout->SetPeriod(1470, 44100, 0), S_OK);
    ASSERT_EQ(timeout->SetCallback(reinterpret_cast<PVOID>(Fired), 1, nullptr), S_OK);
    g_fired = 0;
    ASSERT_EQ(timeout->Start(), S_OK);
    rig->Ticks(3);
    EXPECT_EQ(g_fired, 0u);
    rig->Ticks(1);
    EXPECT_EQ(g_fired, 1u);
    EXPECT_EQ(g_firedIrql, DISPATCH_LEVEL);
    rig->Ticks(2);
    EXPECT_EQ(g_fired, 1u) << "the next period ends at 3,200 frames, in the 7th tick";
    rig->Ticks(1);
    EXPECT_EQ(g_fired, 2u);
    ASSERT_EQ(timeout->Stop(), S_OK);
    rig->Ticks(10);
    EXPECT_EQ(g_fired, 2u);
    // Armed again, and released while armed: nothing fires after.
    ASSERT_EQ(timeout->Start(), S_OK);
    timeout->Release();
    rig->Ticks(10);
    EXPECT_EQ(g_fired, 2u);
    timer->Release();
}

// Stop and the last Release wait for a callback running on another thread
// (its owner frees the context after them), and return at once from the
// callback itself. The callback calls or starts the call, then holds on
// for a while: a call from elsewhere must still be waiting when it ends.
struct Racer {
    IhaTimeout* timeout;
    bool release, fromInside;
    std::thread other;
    std::atomic<bool> returned{false};
    bool returnedDuringCallback = false;
    ULONG fired = 0;
};

void STDMETHODCALLTYPE Race(void* context)
{
    auto* r = static_cast<Racer*>(context);
    ++r->fired;
    auto call = [r] {
        if (r->release)
            r->timeout->Release();
        else
            r->timeout->Stop();
        r->returned = true;
    };
    if (r->fromInside) {
        call();
    } else {
        r->other = std::thread(call);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    r->returnedDuringCallback = r->returned;
}

TEST_F(CardTest, TimeoutStopAndReleaseWaitForACallbackInFlight)
{
    IhaTimerMgr* timer = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timer)), S_OK);
    const struct {
        bool release, fromInside;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release * 2 + c.fromInside);
        Racer r;
        r.release = c.release;
        r.fromInside = c.fromInside;
        ASSERT_EQ(timer->CreateTimeout(&r.timeout), S_OK);
        ASSERT_EQ(r.timeout->SetPeriod(480, 48000, 0), S_OK);
        ASSERT_EQ(r.timeout->SetCallback(reinterpret_cast<PVOID>(Race), 1, &r), S_OK);
        ASSERT_EQ(r.timeout->Start(), S_OK);
        rig->Ticks(2);
        if (r.other.joinable()) r.other.join();
        EXPECT_EQ(r.fired, 1u);
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.returnedDuringCallback, c.fromInside);
        rig->Ticks(3);
        EXPECT_EQ(r.fired, 1u) << "stopped";
        if (!c.release) r.timeout->Release();
    }
    timer->Release();
}

// A stop is final: a callback in flight that re-arms its timeout while Stop
// or the last Release waits for it (the card's wait hook says when) is
// refused, and nothing fires after; the owner may start it again.
struct Rearmer {
    IhaTimeout* timeout = nullptr;
    bool release = false;
    std::thread other;
    std::mutex mutex;
    std::condition_variable cv;
    bool waiting = false;
    ULONG fired = 0;
    HRESULT rearmed = S_OK;
};

void STDMETHODCALLTYPE StopWaits(void* context)
{
    auto* r = static_cast<Rearmer*>(context);
    std::lock_guard<std::mutex> hold(r->mutex);
    r->waiting = true;
    r->cv.notify_all();
}

void STDMETHODCALLTYPE Rearm(void* context)
{
    auto* r = static_cast<Rearmer*>(context);
    if (++r->fired > 1) return;
    r->other = std::thread([r] {
        if (r->release)
            r->timeout->Release();
        else
            r->timeout->Stop();
    });
    {
        std::unique_lock<std::mutex> hold(r->mutex);
        r->cv.wait(hold, [r] { return r->waiting; });
    }
    r->rearmed = r->timeout->Start();
}

TEST_F(CardTest, TimeoutStopIsFinalForACallbackThatRearms)
{
    IhaTimerMgr* timer = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timer)), S_OK);
    ITvHwSimTimeouts* hooks = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_ITvHwSimTimeouts, reinterpret_cast<void**>(&hooks)), S_OK);
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "Release" : "Stop");
        Rearmer r;
        r.release = release;
        hooks->SetTimeoutWaitHook(StopWaits, &r);
        ASSERT_EQ(timer->CreateTimeout(&r.timeout), S_OK);
        ASSERT_EQ(r.timeout->SetPeriod(480, 48000, 0), S_OK);
        ASSERT_EQ(r.timeout->SetCallback(reinterpret_cast<PVOID>(Rearm), 1, &r), S_OK);
        ASSERT_EQ(r.timeout->Start(), S_OK);
        rig->Ticks(2);
        ASSERT_TRUE(r.other.joinable());
        r.other.join();
        hooks->SetTimeoutWaitHook(nullptr, nullptr);
        EXPECT_EQ(r.fired, 1u);
        EXPECT_EQ(r.rearmed, E_FAIL) << "re-armed while the stop waited";
        rig->Ticks(10);
        EXPECT_EQ(r.fired, 1u) << "a call after the stop returned";
        if (release) continue;
        ASSERT_EQ(r.timeout->Start(), S_OK) << "the owner starts it again";
        rig->Ticks(2);
        EXPECT_GE(r.fired, 2u) << "fires again";
        r.timeout->Release();
    }
    hooks->Release();
    timer->Release();
}

// A voice keeps the last channel record the engine handed it, byte for
// byte, and the manager finds it by its slot; a capture stream is no voice.
TEST_F(CardTest, VoiceKeepsItsLastChannelRecord)
{
    ITvHwSimVoices* voices = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_ITvHwSimVoices, reinterpret_cast<void**>(&voices)), S_OK);
    ITvHwSimVoice* found = reinterpret_cast<ITvHwSimVoice*>(1);
    EXPECT_EQ(voices->GetVoice(TVC_STREAMS, &found), E_INVALIDARG);
    EXPECT_EQ(voices->GetVoice(0, nullptr), E_POINTER);
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    const ULONG slot = stream->GetBufferIndex();
    ITvHwSimVoice* voice = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_ITvHwSimVoice, reinterpret_cast<void**>(&voice)), S_OK);
    ASSERT_EQ(voices->GetVoice(slot, &found), S_OK);
    EXPECT_EQ(found, voice);
    found->Release();
    std::vector<uint8_t> seen(TVHWSIM_CHANNEL_RECORD_BYTES, 0xEE);
    EXPECT_EQ(voice->GetChannelRecord(seen.data()), S_FALSE) << "none given yet";
    EXPECT_EQ(seen, std::vector<uint8_t>(TVHWSIM_CHANNEL_RECORD_BYTES, 0xEE));
    EXPECT_EQ(stream->SetSoundParams2(0, nullptr), E_INVALIDARG);
    std::vector<uint8_t> first(TVHWSIM_CHANNEL_RECORD_BYTES), second(TVHWSIM_CHANNEL_RECORD_BYTES);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(i);
        second[i] = uint8_t(255 - i % 251);
    }
    ASSERT_EQ(stream->SetSoundParams2(0, first.data()), S_OK);
    ASSERT_EQ(stream->SetSoundParams2(0, second.data()), S_OK);
    second[0] ^= 0xFF;  // the card took a copy
    ASSERT_EQ(voice->GetChannelRecord(seen.data()), S_OK);
    second[0] ^= 0xFF;
    EXPECT_EQ(seen, second);
    voice->Release();
    // A playing voice takes a new rate (the engine's pitch) at once; the
    // card's converter follows it.
    ASSERT_EQ(stream->Play(), S_OK);
    ASSERT_EQ(stream->SetSampleRate(53333), S_OK);
    EXPECT_EQ(stream->GetSampleRate(), 53333u);
    const ULONG control =
        READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(rig->card->BasePort() + TVC_REG_SCTL(slot))));
    EXPECT_EQ(control >> TVC_SCTL_RATE_SHIFT, 53333u);
    EXPECT_NE(control & TVC_SCTL_RUN, 0u);
    EXPECT_EQ(stream->SetSampleRate(TVC_MAX_RATE + 1), E_INVALIDARG);
    EXPECT_EQ(stream->GetSampleRate(), 53333u);
    ASSERT_EQ(stream->Pause(), S_OK);
    stream->Release();
    EXPECT_EQ(voices->GetVoice(slot, &found), S_FALSE) << "the slot is free again";
    EXPECT_EQ(found, nullptr);

    IhaWaveInStream* capture = rig->NewCaptureStream(48000, 2, 16);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->QueryInterface(IID_ITvHwSimVoice, reinterpret_cast<void**>(&voice)), E_NOINTERFACE);
    for (ULONG n = 0; n < TVC_STREAMS; ++n)
        EXPECT_EQ(voices->GetVoice(n, &found), S_FALSE) << "a capture stream is no voice: slot " << n;
    capture->Release();
    voices->Release();
}

// The room-effects engine's channel record of one voice channel: its level
// and, per hardware send, the route it feeds at a level (fractions of
// 0xFFFFFFFF); unused sends feed none.
struct Send {
    ULONG route;
    double level;
};
std::vector<uint8_t> ChannelRecord(double direct, const std::vector<Send>& sends)
{
    std::vector<uint8_t> record(TVHWSIM_CHANNEL_RECORD_BYTES, 0);
    auto put = [&](size_t at, ULONG word) { std::memcpy(&record[at], &word, 4); };
    auto amount = [](double v) { return ULONG(v * 4294967295.0); };
    put(0, amount(direct));
    for (ULONG h = 0; h < 8; ++h) put(40 + 4 * h, 0xFFFF0001UL);
    ULONG h = 0;
    for (const Send& send : sends) {
        put(8 + 4 * h, amount(send.level));
        put(40 + 4 * h, send.route);
        ++h;
    }
    return record;
}

// A voice plays at its level times each send's, heard where the send's
// route is. On this stereo sink, for a panned voice: 0 and 12 left, 1 and
// 13 right, the left side 2 on the left, the listener's position 6 and the
// missing front centre 7 at half power on both; for a multichannel voice
// (configuration flag 0x80) route 2 is the front centre and 3 the missing
// LFE; the reverb route 8 runs through no program. Routes that meet on a
// speaker add their powers, folded there or not: the gain is the root of
// the sum of the squared levels. Numpy's scaled fixture is the reference.
// Each channel of a stereo voice follows its own record. The card reports
// the sends it has.
TEST_F(CardTest, VoicePlaysAtItsChannelRecordsLevelsAndSends)
{
    HAWAVEDEVCAPS caps;
    ASSERT_EQ(rig->waveOut->GetDevCaps(&caps), S_OK);
    EXPECT_EQ(caps.SendsPerVoice, 8u);
    const double half = std::sqrt(0.5);
    const struct Case {
        const char* what;
        ULONG flags;
        double direct;
        std::vector<Send> sends;
        double left, right;
    } cases[] = {
        {"front left, half level", 0, 0.5, {{0, 1.0}}, 0.5, 0.0},
        {"two-channel right", 0, 1.0, {{13, 0.25}}, 0.0, 0.25},
        {"left side", 0, 0.8, {{2, 0.5}}, 0.4, 0.0},
        {"listener's position", 0, 1.0, {{6, 0.6}}, 0.6 * half, 0.6 * half},
        {"front left and centre", 0, 0.5, {{0, 0.8}, {7, 0.6}}, 0.5 * std::sqrt(0.64 + 0.36 / 2), 0.5 * 0.6 * half},
        {"front left and left side", 0, 1.0, {{0, 0.6}, {2, 0.8}}, 1.0, 0.0},
        {"both sides and the listener's position",
         0,
         1.0,
         {{2, 0.6}, {3, 0.6}, {6, 0.4}},
         std::sqrt(0.36 + 0.16 / 2),
         std::sqrt(0.36 + 0.16 / 2)},
        {"reverb only", 0, 1.0, {{8, 1.0}}, 0.0, 0.0},
        {"multichannel front centre and LFE", 0x80, 1.0, {{2, 0.5}, {3, 1.0}}, 0.5 * half, 0.5 * half},
        {"multichannel back right", 0x80, 0.5, {{5, 1.0}}, 0.0, 0.5},
    };
    const std::string fixture = MakeWav("routed.wav", "--channels 1 --frames 4800 --kind noise --seed 4 --level 0.9");
    unsigned channels = 0, bits = 0;
    const std::vector<uint8_t> data = cardtest::WavData(fixture, &channels, &bits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig->notices.clear();
        IhaWaveOutStream* stream = rig->NewStream(48000, 1, 16, 0, c.flags);
        ASSERT_NE(stream, nullptr);
        const std::vector<uint8_t> record = ChannelRecord(c.direct, c.sends);
        ASSERT_EQ(stream->SetSoundParams2(0, const_cast<uint8_t*>(record.data())), S_OK);
        const uint64_t start = Play(stream, data, 4000, 10);
        stream->Release();
        char gains[64];
        std::snprintf(gains, sizeof gains, " %.9f %.9f", c.left, c.right);
        EXPECT_EQ(Check("gains " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start) + gains),
                  0);
    }
    // A stereo voice whose records swap its channels: its left channel
    // (record 0) on the right route, its right (record 1) on the left.
    const std::string stereo = MakeWav("routed2.wav", "--channels 2 --frames 4800 --kind noise --seed 9 --level 0.9");
    const std::vector<uint8_t> pair = cardtest::WavData(stereo, &channels, &bits);
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> toRight = ChannelRecord(1.0, {{13, 1.0}}), toLeft = ChannelRecord(1.0, {{12, 1.0}});
    ASSERT_EQ(stream->SetSoundParams2(0, toRight.data()), S_OK);
    ASSERT_EQ(stream->SetSoundParams2(1, toLeft.data()), S_OK);
    EXPECT_EQ(stream->SetSoundParams2(TVC_GAINS_CHANNELS, toLeft.data()), E_INVALIDARG);
    const uint64_t start = Play(stream, pair, 4000, 10);
    stream->Release();
    EXPECT_EQ(Check("gains " + rig->card->Description().Sink + " " + stereo + " " + std::to_string(start) + " 0 1 1 0"),
              0);
}

TEST_F(CardTest, SyncHandlerStartsStreamsOnOneFrame)
{
    // The left and right channels of a fixture on two mono streams, one
    // speaker each: the sink holds the fixture only if both started on the
    // same frame.
    std::string fixture = MakeWav("sync.wav", "--channels 2 --frames 4800 --kind noise --seed 13");
    unsigned ch = 0, bits = 0;
    std::vector<uint8_t> data = cardtest::WavData(fixture, &ch, &bits);
    std::vector<uint8_t> left, right;
    for (size_t i = 0; i < data.size(); i += 4) {
        left.insert(left.end(), data.begin() + long(i), data.begin() + long(i + 2));
        right.insert(right.end(), data.begin() + long(i + 2), data.begin() + long(i + 4));
    }
    IhaWaveOutStream* a = rig->NewStream(48000, 1, 16, 0x1);
    IhaWaveOutStream* b = rig->NewStream(48000, 1, 16, 0x2);
    for (auto* buf : rig->Buffers(left, 2000, HAWOB_FLAG_NOTIFY)) ASSERT_EQ(a->AddBuffer(buf), S_OK);
    for (auto* buf : rig->Buffers(right, 3000, HAWOB_FLAG_NOTIFY)) ASSERT_EQ(b->AddBuffer(buf), S_OK);

    ASSERT_EQ(TvSync::Register(rig->mgr), S_OK);
    {
        TvSync group;
        ASSERT_EQ(group.AddClient(a), S_OK);
        ASSERT_EQ(group.AddClient(b), S_OK);
        IhaSyncHandlerFactory* factory = nullptr;
        ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaSyncHandlerFactory, reinterpret_cast<void**>(&factory)), S_OK);
        EXPECT_FALSE(factory->CanServeClient(rig->waveOut)) << "only this card's streams";
        factory->Release();
        const uint64_t start = rig->RunSynced(group);
        EXPECT_EQ(a->GetSampleFrameCounter(), 4800u);
        EXPECT_EQ(b->GetSampleFrameCounter(), 4800u);
        EXPECT_EQ(Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)), 0);
        EXPECT_EQ(group.FlushBuffers(), S_OK);
    }
    EXPECT_EQ(TvSync::Unregister(rig->mgr), S_OK);
    a->Release();
    b->Release();
}

}  // namespace

namespace {

TEST_F(CardTest, MidiOutReadsBackThroughMido)
{
    IhaMidiOutDevice* device = nullptr;
    ASSERT_EQ(rig->mgr->CreateComponent(IID_IhaMidiOutDevice, u"MIDI", IID_IhaMidiOutDevice,
                                        reinterpret_cast<void**>(&device)),
              S_OK);
    HAMIDIDEVCAPS caps;
    ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
    EXPECT_EQ(caps.Technology, HAMIDI_TECH_PORT);
    IhaMidiOutClient* client = nullptr;
    ASSERT_EQ(device->CreateClient(nullptr, &client), S_OK);
    ASSERT_EQ(client->SendMsg(0x643C90, 0), S_OK);
    EXPECT_EQ(client->SendMsg(0x12, 0), E_INVALIDARG) << "no status byte";
    rig->Ticks(2);
    const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x80, 0x3C, 0x00, 0x3E, 0x00};
    EXPECT_EQ(client->SendBuffer(sysex, sizeof(sysex)), ULONG(sizeof(sysex)));
    rig->card->Flush();
    EXPECT_EQ(Check("midi " + rig->card->Description().MidiOut + " 903c64 f07e7f0901f7 803c00 803e00"), 0)
        << "running status makes the last note-off a message of its own";
    client->Release();
    device->Release();
}

// Two calls of one MIDI-out client on two threads: the card holds the first
// after its first byte until the second either waits for it (the manager's
// wait hook says so) or has returned; each call's bytes reach the card whole.
struct MidiOutRace {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> taken;  // as the card took them
    std::thread::id first;
    bool held = false, secondWaits = false, secondDone = false;
};

void MidiOutTaken(void* context, uint8_t byte)
{
    auto* r = static_cast<MidiOutRace*>(context);
    std::unique_lock<std::mutex> hold(r->mutex);
    r->taken.push_back(byte);
    if (r->held || std::this_thread::get_id() != r->first) return;
    r->held = true;
    r->cv.notify_all();
    r->cv.wait(hold, [r] { return r->secondWaits || r->secondDone; });
}

void STDMETHODCALLTYPE MidiOutWaits(void* context)
{
    auto* r = static_cast<MidiOutRace*>(context);
    std::lock_guard<std::mutex> hold(r->mutex);
    r->secondWaits = true;
    r->cv.notify_all();
}

TEST_F(CardTest, MidiOutCallsOnTwoThreadsStayWhole)
{
    IhaMidiOutDevice* device = nullptr;
    ASSERT_EQ(rig->mgr->CreateComponent(IID_IhaMidiOutDevice, u"MIDI", IID_IhaMidiOutDevice,
                                        reinterpret_cast<void**>(&device)),
              S_OK);
    IhaMidiOutClient* client = nullptr;
    ASSERT_EQ(device->CreateClient(nullptr, &client), S_OK);
    ITvHwSimMidiOut* hooks = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_ITvHwSimMidiOut, reinterpret_cast<void**>(&hooks)), S_OK);

    static const BYTE buffer[] = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    std::vector<uint8_t> allOff;
    for (uint8_t channel = 0; channel < 16; ++channel) allOff.insert(allOff.end(), {uint8_t(0xB0 | channel), 0x7B, 0});
    const std::vector<uint8_t> notes(buffer, buffer + sizeof buffer);
    struct Call {
        const char* name;
        std::function<void()> run;
        std::vector<uint8_t> bytes;
    };
    const Call send = {"SendBuffer", [client] { EXPECT_EQ(client->SendBuffer(buffer, sizeof buffer), sizeof buffer); },
                       notes};
    const Call reset = {"Reset", [client] { EXPECT_EQ(client->Reset(), S_OK); }, allOff};
    const Call msg = {"SendMsg", [client] { EXPECT_EQ(client->SendMsg(0x7F3E90, 0), S_OK); }, {0x90, 0x3E, 0x7F}};
    const struct {
        const Call& first;
        const Call& second;
    } cases[] = {{send, reset}, {reset, send}, {msg, reset}, {reset, msg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first.name) + " held, then " + c.second.name);
        MidiOutRace r;
        rig->card->SetMidiOutHook(MidiOutTaken, &r);
        hooks->SetMidiOutWaitHook(MidiOutWaits, &r);
        std::thread first([&] {
            {
                std::lock_guard<std::mutex> hold(r.mutex);
                r.first = std::this_thread::get_id();
            }
            c.first.run();
        });
        {
            std::unique_lock<std::mutex> hold(r.mutex);
            r.cv.wait(hold, [&r] { return r.held; });
        }
        std::thread second([&] {
            c.second.run();
            std::lock_guard<std::mutex> hold(r.mutex);
            r.secondDone = true;
            r.cv.notify_all();
        });
        first.join();
        second.join();
        rig->card->SetMidiOutHook(nullptr, nullptr);
        hooks->SetMidiOutWaitHook(nullptr, nullptr);
        std::vector<uint8_t> want = c.first.bytes;
        want.insert(want.end(), c.second.bytes.begin(), c.second.bytes.end());
        EXPECT_EQ(r.taken, want);
        EXPECT_TRUE(r.secondWaits) << "the second call waited for the first";
    }
    // Above DISPATCH_LEVEL nothing goes out, and the calls say so.
    const uint64_t sent = rig->card->GetAccount().MidiOutBytes;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    EXPECT_EQ(client->Reset(), TV_E_WRONG_IRQL);
    EXPECT_EQ(client->SendMsg(0x7F3E90, 0), TV_E_WRONG_IRQL);
    EXPECT_EQ(client->SendBuffer(buffer, sizeof buffer), 0u);
    KeLowerIrql(old);
    EXPECT_EQ(rig->card->GetAccount().MidiOutBytes, sent);
    hooks->Release();
    client->Release();
    device->Release();
}

ULONG g_midiCalls = 0;
void STDMETHODCALLTYPE MidiArrived(IhaMidiInRawClient*, PVOID) { ++g_midiCalls; }

TEST_F(CardTest, MidiInReachesARawClient)
{
    IhaMidiInDevice* device = nullptr;
    ASSERT_EQ(
        rig->mgr->CreateComponent(IID_IhaMidiInDevice, u"MIDI", IID_IhaMidiInDevice, reinterpret_cast<void**>(&device)),
        S_OK);
    IhaMidiInRawClient* client = nullptr;
    ASSERT_EQ(device->CreateRawClient(MidiArrived, &client), S_OK);
    IhaMidiInRawClient* second = nullptr;
    EXPECT_EQ(device->CreateRawClient(nullptr, &second), E_FAIL) << "one raw client at a time";
    const uint8_t early[] = {0xFE};
    rig->card->ReceiveMidi(early, 1);
    rig->Ticks(1);
    EXPECT_TRUE(client->IsEmpty()) << "before Start the bytes are dropped";
    ASSERT_EQ(client->Start(), S_OK);
    g_midiCalls = 0;
    const uint8_t bytes[] = {0x90, 0x40, 0x7F, 0x80, 0x40, 0x00};
    rig->card->ReceiveMidi(bytes, sizeof(bytes));
    rig->Ticks(1);
    EXPECT_EQ(g_midiCalls, 1u);
    BYTE got[16];
    ULONG count = 0;
    ASSERT_EQ(client->Read(got, sizeof(got), &count), S_OK);
    EXPECT_EQ(std::vector<BYTE>(got, got + count), std::vector<BYTE>(bytes, bytes + sizeof(bytes)));
    EXPECT_TRUE(client->IsEmpty());
    client->Release();
    device->Release();
}

// What a structured MIDI client told its routine.
struct MidiEvent {
    ULONG kind, data;
    stHaMidiBufferTag* buffer;
    ULONG time;
    KIRQL irql;
    bool operator==(const MidiEvent& o) const { return kind == o.kind && data == o.data && buffer == o.buffer; }
};
std::vector<MidiEvent> g_midiEvents;
void STDMETHODCALLTYPE MidiStructured(IhaMidiInStructuredClient*, ULONG kind, ULONG data, stHaMidiBufferTag* buffer,
                                      ULONG time)
{
    g_midiEvents.push_back({kind, data, buffer, time, KeGetCurrentIrql()});
}

// Whole messages come out of the bytes the card received: running status,
// one-byte messages, a real-time byte inside a system-exclusive message,
// which is cut at the ends of the queued buffers and dropped past them; a
// status byte ends it. Stop hands back a partly filled buffer, Reset the
// rest.
TEST_F(CardTest, MidiInReachesAStructuredClient)
{
    IhaMidiInDevice* device = nullptr;
    ASSERT_EQ(
        rig->mgr->CreateComponent(IID_IhaMidiInDevice, u"MIDI", IID_IhaMidiInDevice, reinterpret_cast<void**>(&device)),
        S_OK);
    IhaMidiInStructuredClient* client = nullptr;
    ASSERT_EQ(device->CreateStructuredClient(MidiStructured, &client), S_OK);
    IhaMidiInRawClient* raw = nullptr;
    EXPECT_EQ(device->CreateRawClient(nullptr, &raw), E_FAIL) << "one client at a time";
    g_midiEvents.clear();
    const uint8_t early[] = {0x90, 0x3C, 0x40};
    rig->card->ReceiveMidi(early, sizeof early);
    rig->Ticks(1);
    EXPECT_TRUE(g_midiEvents.empty()) << "before Start the bytes are dropped";

    BYTE space[4][4] = {};
    stHaMidiBufferTag buffers[4];
    for (int i = 0; i < 4; ++i) buffers[i] = {space[i], 4, 0, nullptr};
    ASSERT_EQ(client->AddBuffer(&buffers[0]), S_OK);
    ASSERT_EQ(client->AddBuffer(&buffers[1]), S_OK);
    EXPECT_EQ(client->AddBuffer(&buffers[1]), E_INVALIDARG) << "queued already";
    ASSERT_EQ(client->Start(), S_OK);
    const uint8_t bytes[] = {0x90, 0x3C, 0x40, 0x3E, 0x41, 0xC5, 0x07, 0xF0, 0x01, 0x02, 0xFE,
                             0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF7, 0x80, 0x3C, 0x00};
    rig->card->ReceiveMidi(bytes, sizeof bytes);
    rig->Ticks(2);
    const std::vector<MidiEvent> expected = {
        {HAMIDIIN_SHORT, 0x403C90, nullptr, 0, 0},   {HAMIDIIN_SHORT, 0x413E90, nullptr, 0, 0},
        {HAMIDIIN_SHORT, 0x07C5, nullptr, 0, 0},     {HAMIDIIN_SHORT, 0xFE, nullptr, 0, 0},
        {HAMIDIIN_BUFFERDONE, 0, &buffers[0], 0, 0}, {HAMIDIIN_BUFFERDONE, 0, &buffers[1], 0, 0},
        {HAMIDIIN_SHORT, 0x003C80, nullptr, 0, 0},
    };
    EXPECT_EQ(g_midiEvents, expected);
    for (const MidiEvent& e : g_midiEvents) {
        EXPECT_EQ(e.irql, DISPATCH_LEVEL);
        EXPECT_EQ(e.time, g_midiEvents[0].time);
        EXPECT_GE(e.time, 10u) << "milliseconds since Start, by the card's clock";
    }
    EXPECT_EQ(std::vector<BYTE>(space[0], space[0] + 4), (std::vector<BYTE>{0xF0, 0x01, 0x02, 0x03}));
    EXPECT_EQ(std::vector<BYTE>(space[1], space[1] + 4), (std::vector<BYTE>{0x04, 0x05, 0x06, 0x07}));
    EXPECT_EQ(buffers[1].Used, 4u);

    g_midiEvents.clear();
    ASSERT_EQ(client->AddBuffer(&buffers[2]), S_OK);
    ASSERT_EQ(client->AddBuffer(&buffers[3]), S_OK);
    const uint8_t part[] = {0xF0, 0x11};
    rig->card->ReceiveMidi(part, sizeof part);
    rig->Ticks(1);
    ASSERT_EQ(client->Stop(), S_OK);
    ASSERT_EQ(client->Reset(), S_OK);
    EXPECT_EQ(g_midiEvents, (std::vector<MidiEvent>{{HAMIDIIN_BUFFERPARTIAL, 0, &buffers[2], 0, 0},
                                                    {HAMIDIIN_BUFFERDONE, 0, &buffers[3], 0, 0}}));
    EXPECT_EQ(buffers[2].Used, 2u);
    EXPECT_EQ(buffers[3].Used, 0u);
    EXPECT_EQ(client->Release(), 0u);
    ASSERT_EQ(device->CreateRawClient(nullptr, &raw), S_OK) << "the input is free again";
    raw->Release();
    device->Release();
}

class RecordingSink : public IDrvBMixerNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) override
    {
        events.push_back({event, value, context});
        return S_OK;
    }
    struct Event {
        ULONG event, value;
        void* context;
    };
    std::vector<Event> events;
    ULONG refs = 1;
};

TEST_F(CardTest, MixerChangeReachesAdvisedSink)
{
    IhaBMixer* mixer = nullptr;
    ASSERT_EQ(rig->mgr->CreateComponent(IID_IhaBMixer, u"Mixer", IID_IhaBMixer, reinterpret_cast<void**>(&mixer)),
              S_OK);
    std::vector<IhaBMixerLine*> lines;
    IhaBMixerLine* line = nullptr;
    while (mixer->GetLine(ULONG(lines.size()), &line) >= 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << "one line per line of the card's description";
    EXPECT_EQ(line, nullptr);
    BMIXLINEINFO info;
    ASSERT_EQ(lines[1]->GetLineInfo(&info), S_OK);
    EXPECT_EQ(info.StripType, 1u);
    EXPECT_EQ(info.IsSource, 1u);
    EXPECT_EQ(info.Channels, 2u);
    EXPECT_EQ(info.Supported & (BMIXPARAM_LEVEL | BMIXPARAM_MUTE), ULONG(BMIXPARAM_LEVEL | BMIXPARAM_MUTE));

    RecordingSink sink, filtered;
    ULONG cookie = 0, cookie2 = 0;
    ASSERT_EQ(lines[1]->AdviseSink(&sink, 0, &sink, &cookie), S_OK);
    ASSERT_EQ(lines[1]->AdviseSink(&filtered, BMIXEVENT_PARAM_CHANGED, nullptr, &cookie2), S_OK);
    BMIXPARAMVALUE value{};
    value.Value[0] = 0x4000;
    ASSERT_EQ(lines[1]->SetParam(BMIXPARAM_LEVEL, value), S_OK);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].event, BMIXEVENT_PARAM_CHANGED);
    EXPECT_EQ(sink.events[0].value, ULONG(BMIXPARAM_LEVEL));
    EXPECT_EQ(sink.events[0].context, &sink);
    EXPECT_TRUE(filtered.events.empty()) << "a filtered event is not sent";
    EXPECT_EQ(rig->card->MixerState()[1].Level, 0x4000u) << "the card's register holds it";
    BMIXPARAMVALUE read{};
    ASSERT_EQ(lines[1]->GetParam(BMIXPARAM_LEVEL, &read), S_OK);
    EXPECT_EQ(read.Value[0], 0x4000);
    value.Value[0] = 0x10000;
    EXPECT_EQ(lines[1]->SetParam(BMIXPARAM_LEVEL, value), E_INVALIDARG);
    ASSERT_EQ(lines[1]->UnadviseSink(cookie), S_OK);
    EXPECT_EQ(lines[1]->UnadviseSink(cookie), E_INVALIDARG);
    ASSERT_EQ(lines[1]->UnadviseSink(cookie2), S_OK);
    value.Value[0] = 1;
    ASSERT_EQ(lines[1]->SetParam(BMIXPARAM_MUTE, value), S_OK);
    EXPECT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_TRUE(rig->card->MixerState()[1].Mute);

    // The recording destination records one source.
    EXPECT_EQ(mixer->RecordLine(lines[3], lines[0]), E_INVALIDARG) << "the speakers do not record";
    ASSERT_EQ(mixer->RecordLine(lines[3], lines[2]), S_OK);
    IhaBMixerLine* recorded = nullptr;
    ASSERT_EQ(mixer->GetRecordLine(lines[2], &recorded), S_OK);
    EXPECT_EQ(recorded, lines[3]);
    recorded->Release();
    for (auto* l : lines) l->Release();
    mixer->Release();
}

}  // namespace

namespace {

// The n-th allocation of the image's objects fails: each creation gives
// E_OUTOFMEMORY (or a clear failure) and leaves no block behind.
TEST_F(CardTest, FailedAllocationsLeaveNothing)
{
    const ULONG tag = TV_POOL_TAG('P', 'c', 'N', 'w');
    IhaTimerMgr* timer = nullptr;
    ASSERT_EQ(rig->mgr->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timer)), S_OK);
    IhaMidiInDevice* midiIn = nullptr;
    ASSERT_EQ(
        rig->mgr->CreateComponent(IID_IhaMidiInDevice, u"MIDI", IID_IhaMidiInDevice, reinterpret_cast<void**>(&midiIn)),
        S_OK);
    struct Case {
        const char* what;
        ULONG failAt;  // the allocation that fails, counted from 1
        HRESULT (*create)(Rig*, IhaTimerMgr*, IhaMidiInDevice*, ITvUnknown**);
    } cases[] = {
        {"stream", 1,
         [](Rig* r, IhaTimerMgr*, IhaMidiInDevice*, ITvUnknown** out) {
             HAWAVESTREAMCONFIG config{};
             config.SampleRate = 48000;
             config.SampleFormat = HAWAVE_FORMAT_PCM16;
             config.Channels = 2;
             HAWAVESTREAMCONFIG* list[] = {&config};
             return r->waveOut->CreateStreams(1, list, nullptr, 0, reinterpret_cast<IhaWaveOutStream**>(out));
         }},
        {"timeout", 1,
         [](Rig*, IhaTimerMgr* t, IhaMidiInDevice*, ITvUnknown** out) {
             return t->CreateTimeout(reinterpret_cast<IhaTimeout**>(out));
         }},
        {"mixer", 1,
         [](Rig* r, IhaTimerMgr*, IhaMidiInDevice*, ITvUnknown** out) {
             return r->mgr->CreateComponent(IID_IhaBMixer, u"Mixer", IID_IhaBMixer, reinterpret_cast<void**>(out));
         }},
        {"mixer's third line", 4,
         [](Rig* r, IhaTimerMgr*, IhaMidiInDevice*, ITvUnknown** out) {
             return r->mgr->CreateComponent(IID_IhaBMixer, u"Mixer", IID_IhaBMixer, reinterpret_cast<void**>(out));
         }},
        {"MIDI input client", 1,
         [](Rig*, IhaTimerMgr*, IhaMidiInDevice* m, ITvUnknown** out) {
             return m->CreateRawClient(nullptr, reinterpret_cast<IhaMidiInRawClient**>(out));
         }},
        {"MIDI input ring", 2,
         [](Rig*, IhaTimerMgr*, IhaMidiInDevice* m, ITvUnknown** out) {
             return m->CreateRawClient(nullptr, reinterpret_cast<IhaMidiInRawClient**>(out));
         }},
    };
    for (const Case& c : cases) {
        ULONG blocks = TvPoolOutstandingBlocks(tag);
        ITvUnknown* object = reinterpret_cast<ITvUnknown*>(1);
        TvPoolFailAllocationAfter(tag, c.failAt - 1);
        HRESULT hr = c.create(rig, timer, midiIn, &object);
        TvPoolFailNextAllocationsWithTag(tag, 0);
        EXPECT_EQ(hr, E_OUTOFMEMORY) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_EQ(TvPoolOutstandingBlocks(tag), blocks) << c.what;
    }
    midiIn->Release();
    timer->Release();
}

}  // namespace

namespace {

// The last client's unload withdraws the image's classes, but what its
// objects use stays theirs: a device that a client kept past it (a port
// left from a start that failed after the card's driver was let go) still
// makes a stream that plays, and no new manager is made until a client
// loads the image again.
TEST_F(CardTest, ObjectsKeepTheirServicesPastTheLastUnload)
{
    const GUID driver = cardtest::ReadClassId(u"CLSID_00");
    ASSERT_EQ(rig->system->UnloadDriver(driver), S_OK);
    std::string fixture = MakeWav("unloaded.wav", "--channels 2 --frames 4800 --kind noise --seed 12");
    unsigned channels = 0, bits = 0;
    IhaWaveOutStream* stream = rig->NewStream(48000, 2, 16);
    ASSERT_NE(stream, nullptr);
    uint64_t start = Play(stream, cardtest::WavData(fixture, &channels, &bits), 4800, 10);
    EXPECT_EQ(stream->GetSampleFrameCounter(), 4800u);
    stream->Release();
    EXPECT_EQ(Check("equal " + rig->card->Description().Sink + " " + fixture + " " + std::to_string(start)), 0);
    IhaAudioHwMgr* other = nullptr;
    EXPECT_EQ(rig->os->CreateHardwareInstance(cardtest::ReadClassId(u"HWCLSID"), &rig->device, IID_IhaAudioHwMgr,
                                              reinterpret_cast<void**>(&other)),
              E_FAIL);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(rig->system->LoadDriver(driver, FEATURESCALE_TYPICAL), S_OK);
}

}  // namespace

namespace {

// The image registers its built-in feature manager while loaded; the audio
// device reaches it by class id with itself as hardware object.
TEST_F(CardTest, BuiltInFeatureManagerIsRegistered)
{
    ITvFeatureMgr* features = nullptr;
    ASSERT_EQ(rig->os->CreateHardwareInstance(CLSID_CQ7xAudioHwMgr, &rig->device, IID_ITvFeatureMgr,
                                              reinterpret_cast<void**>(&features)),
              S_OK);
    ASSERT_NE(features, nullptr);
    ASSERT_EQ(features->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_TYPICAL), S_OK);
    void* profile = nullptr;
    ASSERT_EQ(features->Open(nullptr, nullptr, &profile), S_OK);
    std::u16string names;
    WCHAR name[TVFMGR_KEY_NAME_CHARS], config[TVFMGR_CONFIG_NAME_CHARS];
    GUID id{};
    ULONG flags = 0;
    for (ULONG i = 0; features->EnumRenderer(profile, i, name, &id, config, &flags) == S_OK; ++i)
        names += std::u16string(name) + u";";
    EXPECT_TRUE(names == u"Topology;Wave;MIDI;SWSynth;Synth;ASIO;MidiAutoFx;");
    EXPECT_EQ(features->Unprepare(), S_OK);
    EXPECT_EQ(features->Release(), 0u);
}

}  // namespace
