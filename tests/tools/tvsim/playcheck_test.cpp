// What tvsim play checks before it calls a play good: the driver's account
// of the stream, and the card's output against the file (a silent output,
// or one whose end is missing, is a failed play).
#include <gtest/gtest.h>

#include <algorithm>

#include "playcheck.h"

namespace {

// A file of `frames` frames at `rate` (two 16-bit channels) sounding, at
// the value `level`, in [first, end).
tvmme::WavData Wav(ULONG rate, ULONG frames, ULONG first, ULONG end, SHORT level = 1000)
{
    tvmme::WavData w;
    w.Channels = 2;
    w.Bits = 16;
    w.Rate = rate;
    w.Samples.assign(size_t(frames) * 4, 0);
    for (ULONG f = first; f < end; ++f) {
        w.Samples[4 * f + 2] = BYTE(level);  // the right channel alone
        w.Samples[4 * f + 3] = BYTE(USHORT(level) >> 8);
    }
    return w;
}

TEST(PlayCheck, SinkAgainstTheFile)
{
    const ULONG slack = tvsim::kSinkSlackFrames;
    struct Case {
        const char* what;
        tvmme::WavData in, sink;
        const char* why;  // "" when the sink holds the file
    } cases[] = {
        {"the same", Wav(48000, 4800, 0, 4800), Wav(48000, 4800, 0, 4800), ""},
        {"later, within the slack", Wav(48000, 4800, 0, 4800), Wav(48000, 4800 + slack, slack, 4800 + slack), ""},
        {"silence played in it", Wav(48000, 4800, 0, 4800), Wav(48000, 4800 + slack + 1, 0, 4800 + slack + 1),
         "the card's output holds 5825 frames, the file 4800 (at 48000 Hz): the card played silence where data "
         "came late"},
        {"converted", Wav(24000, 2400, 0, 2400), Wav(48000, 4800, 0, 4800), ""},
        {"end within the slack", Wav(48000, 4800, 0, 4800), Wav(48000, 4800 - slack, 0, 4800 - slack), ""},
        {"silence played", Wav(48000, 4800, 0, 0), Wav(48000, 4800, 0, 0), ""},
        {"silent", Wav(48000, 4800, 0, 4800), Wav(48000, 4800, 0, 0),
         "the card's output is silent, the file sounds for 4800 frames (at 48000 Hz)"},
        {"cut short", Wav(48000, 4800, 0, 4800), Wav(48000, 4800 - slack - 1, 0, 4800 - slack - 1),
         "the card's output holds 3775 frames, the file 4800 (at 48000 Hz)"},
        {"converted, cut short", Wav(24000, 2400, 0, 2400), Wav(48000, 2400, 0, 2400),
         "the card's output holds 2400 frames, the file 4800 (at 48000 Hz)"},
        {"end missing", Wav(48000, 4800, 0, 4800), Wav(48000, 4800, 0, 2400),
         "the card's output sounds for 2400 frames, the file for 4800 (at 48000 Hz): its end is missing"},
        {"other rate", Wav(48000, 4800, 0, 4800), Wav(44100, 4800, 0, 4800),
         "the card's output runs at 44100 Hz, not 48000"},
    };
    for (const Case& c : cases) {
        std::string why = "stale";
        EXPECT_EQ(tvsim::CheckSink(tvsim::SummaryOf(c.in), tvsim::SummaryOf(c.sink), &why), *c.why == 0) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

TEST(PlayCheck, SoundOfEightAndSixteenBits)
{
    tvmme::WavData u8;
    u8.Channels = 1;
    u8.Bits = 8;
    u8.Rate = 8000;
    u8.Samples = {0x80, 0x80, 0x00, 0x80, 0xFF, 0x80};  // silence is 0x80
    const tvsim::Sound s8 = tvsim::SoundOf(u8);
    EXPECT_EQ(s8.First, 2u);
    EXPECT_EQ(s8.End, 5u);
    EXPECT_EQ(s8.Peak, 32768);
    const tvsim::Sound s16 = tvsim::SoundOf(Wav(48000, 10, 3, 7, -20000));
    EXPECT_EQ(s16.First, 3u);
    EXPECT_EQ(s16.End, 7u);
    EXPECT_EQ(s16.Peak, 20000);
    const tvsim::Sound none = tvsim::SoundOf(Wav(48000, 10, 0, 0));
    EXPECT_EQ(none.First, none.End);
    // The ends on different channels, silent frames between, the peak
    // inside: the left channel sounds first, the right last.
    tvmme::WavData mixed = Wav(48000, 10, 8, 9, 7);
    const SHORT left[][2] = {{1, -3}, {5, -12345}};  // frame, value
    for (const auto& [frame, value] : left) {
        mixed.Samples[4 * size_t(frame)] = BYTE(value);
        mixed.Samples[4 * size_t(frame) + 1] = BYTE(USHORT(value) >> 8);
    }
    const tvsim::Sound m = tvsim::SoundOf(mixed);
    EXPECT_EQ(m.First, 1u);
    EXPECT_EQ(m.End, 9u);
    EXPECT_EQ(m.Peak, 12345);
}

// The sound of a file met a block at a time, as play reads it, is the
// sound of the whole: blocks of every size, silent ones among them.
TEST(PlayCheck, SoundJoinedBlockByBlock)
{
    tvmme::WavData wav = Wav(48000, 12, 3, 9, 300);
    wav.Samples[4 * 10] = BYTE(-5);  // the left channel of frame 10, alone
    wav.Samples[4 * 10 + 1] = 0xFF;
    wav.Samples[4 * 5 + 2] = 0x10;  // the peak, inside
    wav.Samples[4 * 5 + 3] = 0x40;
    const tvsim::Sound whole = tvsim::SoundOf(wav);
    ASSERT_EQ(whole.First, 3u);
    ASSERT_EQ(whole.End, 11u);
    for (ULONG frames : {1u, 2u, 3u, 5u, 12u}) {
        tvsim::Sound joined;
        tvmme::WavData block = wav;
        for (ULONG at = 0; at < wav.Frames(); at += frames) {
            const size_t from = size_t(at) * 4, to = std::min<size_t>(from + frames * 4, wav.Samples.size());
            block.Samples.assign(wav.Samples.begin() + long(from), wav.Samples.begin() + long(to));
            joined = tvsim::Joined(joined, tvsim::SoundOf(block), at);
        }
        EXPECT_EQ(joined.First, whole.First) << frames;
        EXPECT_EQ(joined.End, whole.End) << frames;
        EXPECT_EQ(joined.Peak, whole.Peak) << frames;
    }
}

TEST(PlayCheck, DriverAccount)
{
    const tvmme::WavData wav = Wav(48000, 100, 0, 100);  // 400 bytes in 4 buffers
    auto report = [](ULONG buffers, ULONG bytes, bool inOrder, ULONG position, bool positionsInOrder) {
        tvmme::WaveReport r;
        r.Buffers = buffers;
        r.Bytes = bytes;
        r.InOrder = inOrder;
        r.Position = position;
        r.PositionsInOrder = positionsInOrder;
        return r;
    };
    struct Case {
        tvmme::WaveReport r;
        const char* why;
    } cases[] = {
        {report(4, 400, true, 400, true), ""},
        {report(3, 300, true, 400, true), "3 of 4 buffers came back (300 of 400 bytes)"},
        {report(4, 400, false, 400, true), "4 of 4 buffers came back (400 of 400 bytes, out of order)"},
        {report(4, 400, true, 396, true), "the stream's position stopped at byte 396 of 400"},
        {report(4, 400, true, 400, false), "the stream's position stopped at byte 400 of 400 or went back"},
    };
    for (const Case& c : cases) {
        std::string why = "stale";
        EXPECT_EQ(tvsim::CheckPlayed(ULONG(wav.Samples.size()), 4, c.r, &why), *c.why == 0) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

TEST(PlayCheck, BufferOfFiftyMilliseconds)
{
    tvmme::WavData w = Wav(44100, 0, 0, 0);
    EXPECT_EQ(tvsim::PlayBufferBytes(w), 2205u * 4);
    w.Rate = 8;  // below 20 Hz: one frame
    EXPECT_EQ(tvsim::PlayBufferBytes(w), 4u);
    w.Channels = 16;
    w.Rate = 2684354560u;  // 32-byte frames: past 32 bits
    EXPECT_EQ(tvsim::PlayBufferBytes(w), 0u);
}

}  // namespace
