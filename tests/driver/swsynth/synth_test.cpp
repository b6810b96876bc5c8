// The engine playing the tiny set of scripts/make-kts (its programs are
// listed there): pitch by DFT against equal temperament, envelope and LFO
// timing against the published time and rate tables, voice allocation,
// drums, pedals and controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "swsynth_support.h"

namespace {

using swtest::Engine;
using Bytes = std::vector<uint8_t>;

constexpr double kRate = 22050;
constexpr double kBlocksPerSecond = kRate / 256;

const Bytes& Tiny()
{
    static const Bytes set = swtest::ReadHostFile(swtest::SourcePath("tests/data/swsynth/tiny.kts"));
    return set;
}

double EqualAt(double key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }
double Equal(int key) { return EqualAt(key); }

// Voices sounding a key on a channel.
std::vector<VOICE*> VoicesOf(SYNTH* s, ULONG channel, ULONG key)
{
    std::vector<VOICE*> out;
    for (ULONG v = s->channels[channel]->keyVoices[key]; v != VOICE_NONE; v = s->voices[v].next)
        out.push_back(&s->voices[v]);
    return out;
}

std::vector<float> Tail(const std::vector<int16_t>& stereo, size_t frames)
{
    auto mono = swtest::Mono(stereo);
    return std::vector<float>(mono.end() - frames, mono.end());
}

// Within a tenth of a cent: the set's root correction is 0.02 cent from
// the sine's, and keys one to three octaves below the sample's rate (45, 57,
// the drum's 38) keep their cents as well as those above it.
TEST(SynthPitch, FollowsKeyProgramAndBend)
{
    struct Case {
        const char* name;
        Bytes midi;
        double hz;
    };
    const Case cases[] = {
        {"key 45", {0x90, 45, 100}, Equal(45)},
        {"key 57", {0x90, 57, 100}, Equal(57)},
        {"key 69", {0x90, 69, 100}, Equal(69)},
        {"key 81", {0x90, 81, 100}, Equal(81)},
        {"key 93", {0x90, 93, 100}, Equal(93)},
        {"bend up by the range", {0xE0, 0x00, 0x7F, 0x90, 69, 100}, Equal(71)},
        {"bend down by the range", {0xE0, 0x00, 0x00, 0x90, 69, 100}, Equal(67)},
        {"bend range 12 by RPN 0", {0xB0, 101, 0, 100, 0, 6, 12, 0xE0, 0x00, 0x7F, 0x90, 69, 100}, Equal(81)},
        // At a range of 24 a bend of 127/128 of it lands 0.19 semitone
        // (1.1 %) flat: MSB 127 must give the whole range, whatever the LSB;
        // one step below it is (3 + 4 x 126 - 256) / 256 of the range.
        {"range 24, MSB 127 is the whole range",
         {0xB0, 101, 0, 100, 0, 6, 24, 0xE0, 0x00, 0x7F, 0x90, 57, 100},
         Equal(81)},
        {"range 24, MSB 127 LSB 127", {0xB0, 101, 0, 100, 0, 6, 24, 0xE0, 0x7F, 0x7F, 0x90, 57, 100}, Equal(81)},
        {"range 24, MSB 126 LSB 127",
         {0xB0, 101, 0, 100, 0, 6, 24, 0xE0, 0x7F, 0x7E, 0x90, 57, 100},
         EqualAt(57 + 24 * 251 / 256.0)},
        {"key split, low layer", {0xC0, 2, 0x90, 57, 100}, Equal(57)},
        {"key split, high layer an octave up", {0xC0, 2, 0x90, 60, 100}, Equal(72)},
        {"drum channel, looped tone is pitched", {0x99, 38, 100}, Equal(38)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(Tiny());
        ASSERT_TRUE(e.ok());
        e.Midi(c.midi);
        const auto x = Tail(e.Render(30), 4096);
        const double hz = swtest::PeakFrequency(x, kRate, c.hz * 0.9, c.hz * 1.1);
        EXPECT_NEAR(1200 * std::log2(hz / c.hz), 0, 0.1) << hz << " Hz for " << c.hz;
    }
}

TEST(SynthStream, RunningStatusAndInterleavedRealTimeBytes)
{
    Engine e(Tiny());
    e.Midi({0xC0, 0x00, 0x90, 69, 100, 0xF8, 72, 100, 0xB0, 7, 127, 10, 64});
    SYNTH* s = e.synth();
    EXPECT_EQ(VoicesOf(s, 0, 69).size(), 1u);
    EXPECT_EQ(VoicesOf(s, 0, 72).size(), 1u);
    EXPECT_EQ(s->channels[0]->controllers[7], 127);
    EXPECT_EQ(s->channels[0]->controllers[10], 64);
    const auto x = swtest::Mono(e.Render(40));
    EXPECT_NEAR(swtest::PeakFrequency(x, kRate, 500, 550), Equal(72), Equal(72) * 0.005);
    // Note-offs as note-ons of velocity 0, in running status.
    e.Midi({0x90, 69, 0, 72, 0});
    EXPECT_EQ(VoicesOf(s, 0, 69)[0]->priority, PRIORITY_RELEASED);
    EXPECT_EQ(VoicesOf(s, 0, 72)[0]->priority, PRIORITY_RELEASED);
    // Bytes with bit 7 set in a data position are no message.
    EXPECT_EQ(s->process_MIDI(0x00FF9090), 1u);
    EXPECT_EQ(s->channels[0]->keysDown.word[0] | s->channels[0]->keysDown.word[1] | s->channels[0]->keysDown.word[2] |
                  s->channels[0]->keysDown.word[3],
              0u);
}

// Blocks from note-on until the envelope's peak, and the dB slope between two blocks.
double Slope(const std::vector<double>& db, size_t from, size_t to) { return (db[to] - db[from]) / (to - from); }

TEST(SynthEnvelope, FollowsTimeTable)
{
    // Program 4: attack index 40 (70 blocks) to level 127, decay index 30
    // (33 blocks) to level 100, sustain, release index 45 (100 blocks).
    // A level step is 12 x 65024 units of 2^-23 octave: 0.5597 dB.
    constexpr double kDbPerLevel = 12 * 65024 / 8388608.0 * 20 * std::log10(2.0);
    Engine e(Tiny());
    e.Midi({0xB0, 7, 127, 0xC0, 4, 0x90, 69, 127});
    const auto held = swtest::BlockPeakDb(e.Render(150));
    e.Midi({0x80, 69, 0});
    const auto released = swtest::BlockPeakDb(e.Render(110));

    const size_t peak = std::max_element(held.begin(), held.end()) - held.begin();
    EXPECT_NEAR(peak, 70, 2);
    EXPECT_NEAR(Slope(held, 35, 65), 127 * kDbPerLevel / 70, 0.05 * 127 * kDbPerLevel / 70);
    const double sustain = held[140];
    EXPECT_NEAR(held[peak] - sustain, 27 * kDbPerLevel, 1.0);
    const size_t decayEnd =
        std::find_if(held.begin() + peak, held.end(), [&](double d) { return d <= sustain + 0.3; }) - held.begin();
    EXPECT_NEAR(decayEnd - peak, 33, 3);
    EXPECT_NEAR(held[120], sustain, 0.3);
    // Release: level 100 falls to 0 over 100 blocks.
    EXPECT_NEAR(Slope(released, 5, 45), -100 * kDbPerLevel / 100, 0.05 * 100 * kDbPerLevel / 100);
    // Below the renderer's floor the voice stops and is freed.
    EXPECT_EQ(released.back(), 20 * std::log10(1 / 32768.0));
    EXPECT_TRUE(VoicesOf(e.synth(), 0, 69).empty());
}

TEST(SynthEnvelope, InstantAttackAndOneShotIgnoringKeyUp)
{
    Engine e(Tiny());
    e.Midi({0x90, 69, 127});
    const auto first = swtest::BlockPeakDb(e.Render(3));
    EXPECT_NEAR(first[0], first[2], 0.5);  // full level from the first block
    // Program 6 runs its stages (3 x 8 blocks) and releases by itself.
    e.Midi({0x80, 69, 0, 0xC0, 6, 0x90, 60, 127, 0x80, 60, 0});
    VOICE* v = VoicesOf(e.synth(), 0, 60).at(0);
    e.Render(10);
    EXPECT_LT(v->env[2].state, ENV_SUSTAIN);
    EXPECT_TRUE(v->held == FALSE && v->priority == PRIORITY_RELEASED);
    e.Render(60);
    EXPECT_TRUE(VoicesOf(e.synth(), 0, 60).empty());
}

// Modulation frequency of a vibrato: instantaneous frequency from zero
// crossings, averaged per block, then the strongest component of that track.
TEST(SynthLfo, VibratoRateAndDepthFollowRateTable)
{
    Engine e(Tiny());
    e.Midi({0xC0, 5, 0x90, 69, 127});
    const ULONG blocks = (ULONG)(3 * kBlocksPerSecond);
    const auto x = swtest::Mono(e.Render(blocks));
    std::vector<double> sum(blocks), count(blocks);
    double last = -1;
    for (size_t n = 0; n + 1 < x.size(); ++n) {
        if (x[n] <= 0 && x[n + 1] > 0) {
            const double cross = n + x[n] / (x[n] - x[n + 1]);
            if (last >= 0) {
                const size_t block = (size_t)((cross + last) / 2) / 256;
                sum[block] += kRate / (cross - last);
                count[block] += 1;
            }
            last = cross;
        }
    }
    std::vector<double> track;
    for (ULONG b = 8; b < blocks; ++b) track.push_back(sum[b] / count[b]);
    double mean = 0;
    for (double v : track) mean += v / track.size();
    double best = 0, bestMag = 0;
    for (double m = 2; m <= 10; m += 0.01) {
        double re = 0, im = 0;
        for (size_t k = 0; k < track.size(); ++k) {
            re += (track[k] - mean) * std::cos(2 * M_PI * m * k / kBlocksPerSecond);
            im += (track[k] - mean) * std::sin(2 * M_PI * m * k / kBlocksPerSecond);
        }
        if (std::hypot(re, im) > bestMag) {
            bestMag = std::hypot(re, im);
            best = m;
        }
    }
    // Rate index 60: phase step 3826 of 65536 per block.
    EXPECT_NEAR(best, 3826 / 65536.0 * kBlocksPerSecond, 0.1);
    // Depth: 127 x 127 x 16 / 1024 of 1/256 semitone each way.
    const double depth = 127 * 127 * 16 / 1024 / 256.0;
    const auto [lo, hi] = std::minmax_element(track.begin(), track.end());
    EXPECT_NEAR(12 * std::log2(*hi / 440.0), depth, 0.15);
    EXPECT_NEAR(12 * std::log2(440.0 / *lo), depth, 0.15);
}

TEST(SynthVoices, StealingFollowsPriorityThenAge)
{
    struct Case {
        const char* name;
        bool releaseSecond;
        ULONG stolenKey;
    };
    const Case cases[] = {{"a released voice first", true, 62}, {"else the oldest held voice", false, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(Tiny(), 4);
        SYNTH* s = e.synth();
        for (ULONG key : {60, 62, 64, 65}) {
            e.Midi({0x90, (uint8_t)key, 100});
            e.Render(1);
        }
        if (c.releaseSecond) e.Midi({0x80, 62, 0});
        e.Render(1);
        const ULONG stolen = VoicesOf(s, 0, c.stolenKey).at(0)->index;
        e.Midi({0x90, 67, 100});
        EXPECT_TRUE(VoicesOf(s, 0, c.stolenKey).empty());
        ASSERT_EQ(VoicesOf(s, 0, 67).size(), 1u);
        VOICE* v = VoicesOf(s, 0, 67)[0];
        EXPECT_EQ(v->index, stolen);
        for (ULONG key : {60, 62, 64, 65}) EXPECT_EQ(VoicesOf(s, 0, key).size(), key == c.stolenKey ? 0u : 1u) << key;
        // The old sound fades over one block, then the new note starts.
        const OSCILLATOR& o = s->notto->oscillators[stolen];
        EXPECT_TRUE(o.flags & OSC_RAMPDOWN);
        e.Render(1);
        EXPECT_LE(o.level, LEVEL_FADE_TARGET + 256u);
        e.Render(1);
        EXPECT_FALSE(o.flags & OSC_RAMPDOWN);
        EXPECT_TRUE(o.flags & OSC_ACTIVE);
        EXPECT_EQ(v->routine, &VOICE::update);
        const auto x = Tail(e.Render(30), 4096);
        EXPECT_NEAR(swtest::PeakFrequency(x, kRate, 375, 410), Equal(67), Equal(67) * 0.005);
    }
}

TEST(SynthVoices, ManyVoicesFadeAReleasedOneAndPanReachesAll)
{
    Engine e(Tiny(), 48);
    SYNTH* s = e.synth();
    for (ULONG key = 40; key < 80; ++key) e.Midi({0x90, (uint8_t)key, 100});
    e.Render(2);
    e.Midi({0x80, 40, 0});
    e.Render(1);
    const ULONG released = VoicesOf(s, 0, 40).at(0)->index;
    EXPECT_FALSE(s->notto->oscillators[released].flags & OSC_RAMPDOWN);
    // With 24 or more sounding, a new note fades the released voice out
    // and still takes a free one.
    e.Midi({0x90, 90, 100});
    EXPECT_TRUE(s->notto->oscillators[released].flags & OSC_RAMPDOWN);
    EXPECT_NE(VoicesOf(s, 0, 90).at(0)->index, released);

    // Pan hard left: every one of the 40 voices follows, so the right
    // channel falls silent.
    e.Midi({0xB0, 10, 0});
    e.Render(2);
    for (ULONG key = 41; key < 80; ++key) EXPECT_EQ(VoicesOf(s, 0, key).at(0)->panBus, 0u) << key;
    const auto out = e.Render(1);
    for (size_t i = 1; i < out.size(); i += 2) ASSERT_EQ(out[i], 0) << i;
}

TEST(SynthDrums, RestrikeAndExclusiveClassSilence)
{
    struct Case {
        const char* name;
        uint8_t first, second;
        bool silenced;
    };
    const Case cases[] = {
        {"re-strike", 36, 36, true},
        {"exclusive class", 42, 46, true},
        {"other key", 36, 42, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(Tiny());
        SYNTH* s = e.synth();
        e.Midi({0x99, c.first, 100});
        VOICE* first = VoicesOf(s, 9, c.first).at(0);
        const OSCILLATOR& o = s->notto->oscillators[first->index];
        EXPECT_TRUE(o.flags & OSC_DIRECT);  // one-shot drums play at the recorded rate
        EXPECT_EQ(o.increment, 0x10000u);
        e.Render(1);
        e.Midi({0x99, c.second, 100});
        EXPECT_EQ((bool)(o.flags & OSC_RAMPDOWN), c.silenced);
        EXPECT_EQ(first->env[2].state == ENV_RELEASE, c.silenced);
        // A silenced drum fades out over the next block and stops, where it
        // would otherwise play on to its sample's end (1,000 frames).
        e.Render(2);
        EXPECT_EQ((bool)(o.flags & OSC_ACTIVE), !c.silenced);
    }
    // A one-shot sample of 1,000 frames ends in the fourth block and its voice is freed.
    Engine e(Tiny());
    e.Midi({0x99, 36, 100});
    const auto out = e.Render(4);
    EXPECT_NE(out[2 * 999], 0);
    EXPECT_EQ(out[2 * 1000], 0);
    EXPECT_TRUE(VoicesOf(e.synth(), 9, 36).empty());
    EXPECT_EQ(e.synth()->voices[0].priority, PRIORITY_FREE);
}

TEST(SynthControllers, PedalsAndNoteEndings)
{
    enum Expect { HELD, RELEASED, FREED };
    struct Case {
        const char* name;
        Bytes midi;
        uint8_t key;
        Expect expect;
    };
    const Case cases[] = {
        {"note-off releases", {0x90, 60, 100, 0x80, 60, 64}, 60, RELEASED},
        {"velocity 0 is a note-off", {0x90, 60, 100, 0x90, 60, 0}, 60, RELEASED},
        {"damper keeps the note", {0xB0, 64, 127, 0x90, 60, 100, 0x80, 60, 0}, 60, HELD},
        {"damper up releases it", {0xB0, 64, 127, 0x90, 60, 100, 0x80, 60, 0, 0xB0, 64, 0}, 60, RELEASED},
        {"sostenuto keeps a key down at the pedal", {0x90, 60, 100, 0xB0, 66, 127, 0x80, 60, 0}, 60, HELD},
        {"sostenuto ignores later keys", {0xB0, 66, 127, 0x90, 62, 100, 0x80, 62, 0}, 62, RELEASED},
        {"sostenuto up releases", {0x90, 60, 100, 0xB0, 66, 127, 0x80, 60, 0, 0xB0, 66, 0}, 60, RELEASED},
        {"reset releases what damper held", {0xB0, 64, 127, 0x90, 60, 100, 0x80, 60, 0, 0xB0, 121, 0}, 60, RELEASED},
        {"reset releases what sostenuto held", {0x90, 60, 100, 0xB0, 66, 127, 0x80, 60, 0, 0xB0, 121, 0}, 60, RELEASED},
        {"reset keeps a key still down", {0xB0, 64, 127, 0x90, 60, 100, 0xB0, 66, 127, 0xB0, 121, 0}, 60, HELD},
        {"after a reset a key-up releases", {0x90, 60, 100, 0xB0, 66, 127, 0xB0, 121, 0, 0x80, 60, 0}, 60, RELEASED},
        {"all notes release", {0x90, 60, 100, 0xB0, 123, 0}, 60, RELEASED},
        {"all sound off frees", {0x90, 60, 100, 0xB0, 120, 0}, 60, FREED},
        {"soft pedal still plays", {0xB0, 67, 127, 0x90, 60, 100}, 60, HELD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(Tiny());
        e.Midi(c.midi);
        auto voices = VoicesOf(e.synth(), 0, c.key);
        if (c.expect == FREED) {
            EXPECT_TRUE(voices.empty());
            continue;
        }
        ASSERT_EQ(voices.size(), 1u);
        EXPECT_EQ(voices[0]->priority == PRIORITY_RELEASED, c.expect == RELEASED);
        EXPECT_EQ(voices[0]->env[2].state == ENV_RELEASE, c.expect == RELEASED);
    }
}

TEST(SynthControllers, BankDataEntryAndSplitByVelocity)
{
    Engine e(Tiny());
    SYNTH* s = e.synth();
    CHANNEL* c = s->channels[0];
    e.Midi({0xB0, 0, 5, 32, 0});
    EXPECT_EQ(c->bank, 5);  // 32 with value 0 leaves the bank
    e.Midi({0xB0, 32, 3});
    EXPECT_EQ(c->bank, 3);
    e.Midi({0xB0, 0, 0, 6, 99});  // data entry with nothing selected
    EXPECT_EQ(c->bendRange, 2);
    EXPECT_EQ(c->fineTune, 64);
    EXPECT_EQ(c->coarseTune, 64);
    for (UCHAR v : c->nrpn) EXPECT_EQ(v, 64);
    e.Midi({0xB0, 99, 1, 98, 33, 6, 17});  // NRPN 1/33
    EXPECT_EQ(c->nrpn[4], 17);

    // Program 3 splits by velocity: up to 63 program 0, above it program 4.
    const tagEGS_WS* instant = nullptr;
    for (uint8_t velocity : {50, 100}) {
        e.Midi({0xC0, 3, 0x90, 60, velocity});
        const tagEGS_WS* a = VoicesOf(s, 0, 60).at(0)->articulation;
        if (!instant)
            instant = a;
        else
            EXPECT_NE(a, instant);
        EXPECT_EQ(a->env[2].attackTime, velocity <= 63 ? 0 : 40);
        e.Midi({0xB0, 120, 0});
    }
}

TEST(SynthWaveSwitching, EnvelopeWalksTheLoopSegments)
{
    // Program 7: four 50-sample segments of rising amplitude; envelope 2
    // falls from 127 to 0 over 283 blocks, moving to later segments.
    Engine e(Tiny());
    e.Midi({0xB0, 7, 127, 0xC0, 7, 0x90, 69, 127});
    SYNTH* s = e.synth();
    const OSCILLATOR& o = s->notto->oscillators[VoicesOf(s, 0, 69).at(0)->index];
    std::vector<ULONG> segments;
    std::vector<double> db;
    for (int i = 0; i < 8; ++i) {
        const auto out = e.Render(40);
        segments.push_back((ULONG)(o.loopAddress - s->waveData));
        db.push_back(swtest::BlockPeakDb(out).back());
    }
    EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end()));
    EXPECT_EQ(segments.back() - segments.front(), 150u);  // segment 0 to segment 3
    EXPECT_NEAR(db.back() - db.front(), 20 * std::log10(4.0), 1.0);
}

TEST(SynthLifecycle, StopEndsEverySound)
{
    Engine e(Tiny());
    e.Midi({0x90, 60, 100, 0x90, 64, 100, 0x99, 36, 100});
    e.Render(2);
    e.synth()->Stop();
    const auto out = e.Render(2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
    for (ULONG v = 0; v < e.synth()->voiceCount; ++v) ASSERT_EQ(e.synth()->voices[v].priority, PRIORITY_FREE);
    EXPECT_EQ(SYNTH::Create(0), nullptr);
}

}  // namespace
