// The block renderer on hand-made oscillators, the saturations and the
// fixed tables against their published formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "notto.h"
#include "swtables.h"

namespace {

constexpr ULONG kUnity = 0x3F800000;  // gain 1.0

struct Renderer {
    explicit Renderer(ULONG voices = 1) : oscillators(voices)
    {
        std::memset(oscillators.data(), 0, sizeof(OSCILLATOR) * voices);
        control.output = out;
        state = {voices, &control, oscillators.data(), buses, work};
    }
    // Renders one block and returns its frames as {left, right}.
    std::vector<std::pair<int, int>> Block()
    {
        DoNotto(&state);
        std::vector<std::pair<int, int>> frames;
        for (ULONG f = 0; f < NOTTO_BLOCK_FRAMES; ++f)
            frames.push_back({(int16_t)(out[f] & 0xFFFF), (int16_t)(out[f] >> 16)});
        return frames;
    }
    // A direct-free oscillator at the recorded rate over `wave`.
    OSCILLATOR& Play(ULONG v, const std::vector<int16_t>& wave, ULONG flags, ULONG samplesToEnd)
    {
        OSCILLATOR& o = oscillators[v];
        o.flags = flags | OSC_ACTIVE;
        o.address = wave.data();
        o.end = (LONG)(samplesToEnd * 16);
        o.increment = 0x10000;
        o.level = kUnity;
        return o;
    }
    std::vector<OSCILLATOR> oscillators;
    float buses[NOTTO_BUSES][NOTTO_BLOCK_FRAMES];
    LONG work[2 * NOTTO_BLOCK_FRAMES];
    ULONG out[NOTTO_BLOCK_FRAMES];
    RENDER_CONTROL control;
    NOTTO_RENDER_STATE state;
};

TEST(Renderer, SilenceWithoutActiveVoice)
{
    Renderer r;
    std::memset(r.out, 0x55, sizeof(r.out));
    for (auto [l, rr] : r.Block()) {
        ASSERT_EQ(l, 0);
        ASSERT_EQ(rr, 0);
    }
}

TEST(Renderer, BusesMixToStereo)
{
    struct Case {
        ULONG bus;
        int left, right;
    };
    const Case cases[] = {{0, 1000, 0}, {1, 1000, 500}, {2, 1000, 1000}, {3, 500, 1000}, {4, 0, 1000}};
    const std::vector<int16_t> dc(1024, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus);
        Renderer r;
        r.Play(0, dc, c.bus << OSC_BUS_SHIFT, 1000);
        const auto frames = r.Block();
        EXPECT_EQ(frames[0], std::make_pair(c.left, c.right));
        EXPECT_EQ(frames[255], std::make_pair(c.left, c.right));
    }
}

TEST(Renderer, InterpolatesBetweenSamples)
{
    // A ramp read at half speed: every other frame lies halfway.
    std::vector<int16_t> ramp(1024);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (int16_t)(i * 16);
    Renderer r;
    r.Play(0, ramp, 2 << OSC_BUS_SHIFT, 1000).increment = 0x8000;
    const auto frames = r.Block();
    for (ULONG f = 0; f < 256; ++f) ASSERT_EQ(frames[f].first, (int)(f * 8)) << f;
}

TEST(Renderer, LoopContinuesWithoutGapAcrossBlocks)
{
    // Sample i holds 10 x i; the sample after the loop end repeats the loop
    // start. Expected frames come from stepping a position through the loop.
    struct Case {
        int loopStart, loopEnd;
        ULONG increment;  // 16.16
    };
    const Case cases[] = {
        {60, 100, 0x10000},
        {56, 96, 0x10000},  // each block ends exactly on the loop end
        {60, 100, 0x20000},
        {90, 97, 0x30000},  // several loops in one block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopStart);
        std::vector<int16_t> wave(c.loopEnd + 8);
        for (int i = 0; i < c.loopEnd; ++i) wave[i] = (int16_t)(i * 10);
        wave[c.loopEnd] = (int16_t)(c.loopStart * 10);
        Renderer r;
        OSCILLATOR& o = r.Play(0, wave, OSC_LOOPING | (2 << OSC_BUS_SHIFT), c.loopEnd);
        o.increment = c.increment;
        o.loopAddress = wave.data() + c.loopStart;
        o.loopLength = (c.loopEnd - c.loopStart) * 16;
        const int step = (int)(c.increment >> 16);
        int position = 0;
        for (int block = 0; block < 6; ++block) {
            for (auto [l, rr] : r.Block()) {
                while (position >= c.loopEnd) position -= c.loopEnd - c.loopStart;
                ASSERT_EQ(l, position * 10) << block;
                position += step;
            }
            ASSERT_GT(o.end, 0);
            ASSERT_LE(o.address + o.end / 16, wave.data() + c.loopEnd);
        }
        EXPECT_TRUE(o.flags & OSC_ACTIVE);
    }
}

TEST(Renderer, OneShotEndingMidBlockLeavesTheRestSilent)
{
    const std::vector<int16_t> dc(200, 1000);
    for (ULONG flags : {0ul, (ULONG)OSC_DIRECT}) {
        SCOPED_TRACE(flags);
        Renderer r;
        r.Play(0, dc, flags | (2 << OSC_BUS_SHIFT), 100);
        const auto frames = r.Block();
        EXPECT_EQ(frames[99].first, 1000);
        EXPECT_EQ(frames[100].first, 0);
        EXPECT_EQ(frames[255].first, 0);
        EXPECT_FALSE(r.oscillators[0].flags & OSC_ACTIVE);
    }
}

// Every kernel follows the level ramp, a direct oscillator's (a drum's
// one-shot sample at its recorded rate) as well as an interpolating one's,
// in a block that stays before the sample's end and in one that reaches it.
TEST(Renderer, LevelRampStepsTheGainBitPatternAndFloorStopsFadeOut)
{
    struct Case {
        const char* name;
        ULONG flags, samplesToEnd;
    };
    const Case cases[] = {
        {"interpolating", 0, 1000},
        {"direct", OSC_DIRECT, 1000},
        {"interpolating, to the end", 0, 200},
        {"direct, to the end", OSC_DIRECT, 200},
    };
    const std::vector<int16_t> dc(1024, 16384);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer r;
        OSCILLATOR& o = r.Play(0, dc, c.flags | (2 << OSC_BUS_SHIFT), c.samplesToEnd);
        // One octave of gain down over the block: 2^23 in the bit pattern.
        o.levelStep = -(1 << 23) / 256;
        o.rampCounter = 256;
        const auto frames = r.Block();
        EXPECT_EQ(frames[0].first, 16384);
        EXPECT_EQ(frames[128].first, 12288);  // bit pattern 0x3F400000: 0.75
        if (c.samplesToEnd < NOTTO_BLOCK_FRAMES) {
            EXPECT_EQ(frames[c.samplesToEnd].first, 0);
            EXPECT_FALSE(o.flags & OSC_ACTIVE);
            continue;
        }
        EXPECT_EQ(o.level, kUnity - (1u << 23));
        // At the floor a fading oscillator stops without rendering.
        o.level = LEVEL_FLOOR;
        o.flags |= OSC_RAMPDOWN;
        r.Block();
        EXPECT_FALSE(o.flags & OSC_ACTIVE);
    }
}

TEST(Saturation, LimitsAndPacksEachSample)
{
    struct Case {
        LONG left, right;
        int16_t mmxLeft, plainLeft, right16;
    };
    const Case cases[] = {
        {40000, 5, 32767, 32767, 5},
        {-40000, 5, -32768, -32767, 5},
        {-1, 1234, -1, -1, 1234},  // a negative left leaves the right alone
        {-32768, -32768, -32768, -32767, -32767},
        {100, -40000, 100, 100, -32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        std::vector<LONG> in;
        for (int f = 0; f < 16; ++f) {
            in.push_back(c.left);
            in.push_back(c.right);
        }
        ULONG mmx[16], plain[16];
        SaturateMmx(16, in.data(), mmx);
        Saturate(16, in.data(), plain);
        for (int f = 0; f < 16; ++f) {
            EXPECT_EQ((int16_t)(mmx[f] & 0xFFFF), c.mmxLeft);
            EXPECT_EQ((int16_t)(plain[f] & 0xFFFF), c.plainLeft);
            EXPECT_EQ((int16_t)(plain[f] >> 16), c.right16);
            if (c.right > -32768) {
                EXPECT_EQ((int16_t)(mmx[f] >> 16), c.right < -32768 ? -32768 : c.right16);
            }
        }
    }
}

TEST(Saturation, RendererUsesTheSelectedVariant)
{
    const std::vector<int16_t> loud(1024, -30000);
    for (ULONG mmx : {0ul, 1ul}) {
        Renderer r(2);
        r.Play(0, loud, 2 << OSC_BUS_SHIFT, 1000);
        r.Play(1, loud, 2 << OSC_BUS_SHIFT, 1000);
        mmxEnabled = mmx;
        EXPECT_EQ(r.Block()[0].first, mmx ? -32768 : -32767);
    }
    mmxEnabled = MmxCheckEnabled();
}

TEST(Tables, PitchToRate)
{
    // The oscillator's 16.16 increment for a pitch in 1/256 semitone:
    // 65536 x 2^(pitch / 3072) over the whole range: below the recorded rate
    // rounded (the table's half unit shifted down, then half a unit), above
    // it within half a unit of the octave's 17 bits (0.013 cent); whole
    // octaves are exact powers of two; the range is limited.
    const auto exact = [](LONG pitch) { return 65536.0 * std::pow(2.0, pitch / 3072.0); };
    for (LONG pitch = -18431; pitch <= 18431; ++pitch)
        ASSERT_NEAR(pitch_to_freq(pitch), exact(pitch), std::max(0.75, exact(pitch) / 131072)) << pitch;
    struct Case {
        LONG pitch;
        ULONG rate;
    };
    const Case cases[] = {
        {0, 65536},     {3072, 131072}, {-3072, 32768}, {6144, 262144}, {-15360, 2048},
        {30000, pitch_to_freq(18431)},  {-30000, pitch_to_freq(-18431)},
    };
    for (const Case& c : cases) EXPECT_EQ(pitch_to_freq(c.pitch), c.rate) << c.pitch;
    EXPECT_EQ(MmxCheckEnabled(), 1u);  // every i386 target of the build has MMX
}

TEST(Tables, FollowTheirFormulas)
{
    for (int k = 0; k < 3072; ++k) ASSERT_EQ(PITCH_TABLE[k], std::lround(65536 * std::pow(2.0, k / 3072.0))) << k;
    EXPECT_EQ(ENV_TIME_TABLE[0], 1);
    EXPECT_EQ(ENV_TIME_TABLE[100], 32000);
    EXPECT_EQ(ENV_TIME_TABLE[101], 0);
    EXPECT_EQ(ENV_TIME_TABLE[102], 25);
    EXPECT_EQ(ENV_TIME_TABLE[201], 16951);
    const int lfo[][2] = {{0, 1}, {63, 127}, {64, 127}, {127, 1}, {128, -1}, {191, -127}, {192, -127}, {255, -1}};
    for (auto [i, v] : lfo) EXPECT_EQ(LFO_WAVES[i], v) << i;
    const LONG volume[][2] = {{127, 0}, {64, -16711680}, {32, -33423360}, {1, -65802240}, {0, -88752946}};
    for (auto [i, v] : volume) EXPECT_EQ(MIDI_VOLUME_TABLE[i], v) << i;
    for (int i = 1; i < 128; ++i) {
        ASSERT_GT(MIDI_VOLUME_TABLE[i], MIDI_VOLUME_TABLE[i - 1]) << i;
        // Within a tenth of an octave of 2 x log2(v / 127) from 32 up.
        if (i >= 32) {
            EXPECT_NEAR(MIDI_VOLUME_TABLE[i] / 8388608.0, 2 * std::log2(i / 127.0), 0.1) << i;
        }
    }
}

}  // namespace
