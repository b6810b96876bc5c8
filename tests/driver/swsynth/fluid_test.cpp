// The General MIDI set made from the Debian SF2 bank against FluidSynth
// (i386) playing the same notes from the bank itself.
#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "measure.h"
#include "swsynth_support.h"

namespace {

class GeneralMidiSet : public ::testing::Test {
protected:
    // The set, the bank and both synthesizers are made once for every test:
    // blocks this large are mapped anew at each allocation, and under
    // emulation the sanitizer's allocator stops on a mapping the emulator
    // places in the range of its shadow. Each note ends with all sounds
    // off on both sides; FluidSynth's channels are reset before each test
    // (the generators a test sets on them).
    static void SetUpTestSuite()
    {
        set_ = swtest::ReadHostFile(swtest::BinaryPath("tests/data/swsynth/gm.kts"));
        if (set_.empty()) return;
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        settings_ = new_fluid_settings();
        fluid_settings_setnum(settings_, "synth.sample-rate", 22050);
        fluid_settings_setint(settings_, "synth.reverb.active", 0);
        fluid_settings_setint(settings_, "synth.chorus.active", 0);
        fluid_ = new_fluid_synth(settings_);
        loaded_ = fluid_synth_sfload(fluid_, SWSYNTH_SF2, 1) != FLUID_FAILED;
        ours_ = new swtest::Engine(set_);
    }
    static void TearDownTestSuite()
    {
        delete ours_;
        ours_ = nullptr;
        if (fluid_) delete_fluid_synth(fluid_);
        if (settings_) delete_fluid_settings(settings_);
        fluid_ = nullptr;
        settings_ = nullptr;
    }
    void SetUp() override
    {
        if (set_.empty()) GTEST_SKIP() << "gm.kts not built (SF2 bank or python3 missing)";
        ASSERT_TRUE(loaded_) << SWSYNTH_SF2;
        ASSERT_TRUE(ours_->ok());
        fluid_synth_system_reset(fluid_);
    }

    // A note held for `blocks` of 256 frames from each side, as separate
    // left and right channels.
    struct Stereo {
        std::vector<float> left, right;
    };
    // Released after `held` blocks when that is fewer than `blocks`.
    Stereo Ours(uint8_t channel, uint8_t program, uint8_t key, uint8_t velocity, ULONG blocks, ULONG held = ~0u)
    {
        ours_->Midi({uint8_t(0xC0 | channel), program, uint8_t(0x90 | channel), key, velocity});
        auto frames = ours_->Render(std::min(blocks, held));
        if (held < blocks) {
            ours_->Midi({uint8_t(0x80 | channel), key, 64});
            const auto rest = ours_->Render(blocks - held);
            frames.insert(frames.end(), rest.begin(), rest.end());
        }
        ours_->Midi({uint8_t(0xB0 | channel), 120, 0});
        ours_->Render(2);
        Stereo s;
        for (size_t i = 0; i + 1 < frames.size(); i += 2) {
            s.left.push_back(frames[i]);
            s.right.push_back(frames[i + 1]);
        }
        return s;
    }
    Stereo Theirs(uint8_t channel, uint8_t program, uint8_t key, uint8_t velocity, ULONG blocks, ULONG held = ~0u)
    {
        fluid_synth_program_change(fluid_, channel, program);
        fluid_synth_noteon(fluid_, channel, key, velocity);
        Stereo s{std::vector<float>(256 * blocks), std::vector<float>(256 * blocks)};
        const ULONG first = std::min(blocks, held);
        fluid_synth_write_float(fluid_, 256 * first, s.left.data(), 0, 1, s.right.data(), 0, 1);
        if (held < blocks) {
            fluid_synth_noteoff(fluid_, channel, key);
            fluid_synth_write_float(fluid_, 256 * (blocks - held), s.left.data() + 256 * held, 0, 1,
                                    s.right.data() + 256 * held, 0, 1);
        }
        // All-sounds-off takes effect at the next render: two blocks of it,
        // as on our side, keep what is left of this note out of the next.
        fluid_synth_all_sounds_off(fluid_, channel);
        std::vector<float> flush(512);
        fluid_synth_write_float(fluid_, 512, flush.data(), 0, 1, flush.data(), 0, 1);
        return s;
    }

    static inline std::vector<uint8_t> set_;
    static inline fluid_settings_t* settings_ = nullptr;
    static inline fluid_synth_t* fluid_ = nullptr;
    static inline bool loaded_ = false;
    static inline swtest::Engine* ours_ = nullptr;
};

// Level of each 256-frame block (left squared plus right squared), in dB.
std::vector<double> BlockLevels(const std::vector<float>& left, const std::vector<float>& right)
{
    std::vector<double> db(left.size() / 256);
    for (size_t b = 0; b < db.size(); ++b) {
        double e = 0;
        for (size_t i = 256 * b; i < 256 * (b + 1); ++i) e += double(left[i]) * left[i] + double(right[i]) * right[i];
        db[b] = 10 * std::log10(std::max(e, 1e-30));
    }
    return db;
}

// Magnitude spectrum of x, Hann-windowed and zero-padded to `size` (a power
// of two): bins 0 to size / 2. The buffers are kept from call to call: a
// block this large is mapped anew at each allocation, and under emulation
// the sanitizer's allocator stops on a mapping the emulator places in the
// range of its shadow.
const std::vector<double>& Spectrum(const std::vector<float>& x, size_t size)
{
    static std::vector<measure::Complex> a;
    static std::vector<double> m;
    a.assign(size, 0);
    for (size_t n = 0; n < x.size() && n < size; ++n)
        a[n] = x[n] * (0.5 - 0.5 * std::cos(2 * M_PI * n / (std::min(x.size(), size) - 1)));
    measure::Fft(a);
    m.resize(size / 2 + 1);
    for (size_t k = 0; k < m.size(); ++k) m[k] = std::abs(a[k]);
    return m;
}

// How many cents above `theirs` the spectrum of `ours` lies: the shift
// that best lays one over the other (cross-correlation of the magnitudes
// on a scale of cents from `low` to `high` Hz, shifts up to `range` cents,
// refined between the best whole cents by a parabola).
double SpectrumShiftCents(const std::vector<float>& ours, const std::vector<float>& theirs, double low, double high,
                          int range)
{
    constexpr size_t kSize = 1 << 16;
    constexpr double kRate = 22050;
    const int cents = int(1200 * std::log2(high / low));
    auto onCents = [&](const std::vector<float>& x) {
        const auto& m = Spectrum(x, kSize);
        std::vector<double> c(cents + 1);
        for (int k = 0; k <= cents; ++k) {
            const double bin = low * std::pow(2.0, k / 1200.0) * kSize / kRate;
            const size_t i = size_t(bin);
            c[k] = m[i] + (m[i + 1] - m[i]) * (bin - i);
        }
        return c;
    };
    const auto a = onCents(ours), b = onCents(theirs);
    auto score = [&](int s) {
        double sum = 0;
        for (int k = std::max(0, s); k <= cents && k - s <= cents; ++k) sum += a[k] * b[k - s];
        return sum;
    };
    // Every fourth cent, then every cent about the best of those.
    int best = -range;
    double top = score(best);
    auto consider = [&](int s) {
        const double v = score(s);
        if (v > top) {
            top = v;
            best = s;
        }
    };
    for (int s = -range + 4; s <= range; s += 4) consider(s);
    for (int s = best - 3, end = best + 3; s <= end; ++s) consider(s);
    const double l = score(best - 1), c = score(best), r = score(best + 1);
    return best + (l - 2 * c + r < 0 ? 0.5 * (l - r) / (l - 2 * c + r) : 0.0);
}

// Each instrument and key sounds at the fundamental FluidSynth gives it,
// within 0.5 %. Pitch errors of the bank's own samples (its flute is a few
// tenths of a percent off equal temperament) are the same on both sides; an
// error of the set's making (root key, fine tune, sample rate) is not.
// Presets that layer detuned instruments for a chorus (the bank's strings)
// are left out: the set keeps two of their zones, whose blend peaks apart
// from that of all of them.
TEST_F(GeneralMidiSet, InstrumentsSoundAtFluidSynthsPitch)
{
    struct Case {
        const char* name;
        uint8_t program;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"flute", 73, {60, 69, 76, 84}},    {"trumpet", 56, {57, 64, 72}},  {"square lead", 80, {48, 60, 72}},
        {"church organ", 19, {48, 60, 67}}, {"clarinet", 71, {52, 62, 70}}, {"fingered bass", 33, {36, 43, 48}},
    };
    for (const Case& c : cases) {
        for (int key : c.keys) {
            SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key));
            const double equal = 440.0 * std::pow(2.0, (key - 69) / 12.0);
            auto peak = [&](const Stereo& s) {
                std::vector<float> mono(8192);
                for (size_t i = 0; i < mono.size(); ++i)
                    mono[i] = s.left[s.left.size() - 8192 + i] + s.right[s.right.size() - 8192 + i];
                return swtest::PeakFrequency(mono, 22050, equal * 0.93, equal * 1.07);
            };
            const double hz = peak(Ours(0, c.program, uint8_t(key), 110, 60));
            const double reference = peak(Theirs(0, c.program, uint8_t(key), 110, 60));
            EXPECT_NEAR(hz, reference, reference * 0.005) << "equal temperament " << equal;
        }
    }
}

// Where a note is heard and how loud. Position: (left - right) / (left +
// right) of the note's energy, from -1 (right only) to 1 (left only). Level:
// the loudest 46 ms (four blocks), in dB.
struct Heard {
    double position, level;
};
Heard Hear(const std::vector<float>& left, const std::vector<float>& right)
{
    double l = 0, r = 0, loudest = 0;
    std::vector<double> blocks(left.size() / 256);
    for (size_t i = 0; i < blocks.size() * 256; ++i) {
        l += double(left[i]) * left[i];
        r += double(right[i]) * right[i];
        blocks[i / 256] += double(left[i]) * left[i] + double(right[i]) * right[i];
    }
    for (size_t b = 0; b + 4 <= blocks.size(); ++b)
        loudest = std::max(loudest, blocks[b] + blocks[b + 1] + blocks[b + 2] + blocks[b + 3]);
    return {l + r > 0 ? (l - r) / (l + r) : 0.0, 10 * std::log10(std::max(loudest, 1e-30))};
}

// Program 0 to 127, or drum kit 0 to 127 as 128 to 255.
std::string Name(int program)
{
    return program < 128 ? "program " + std::to_string(program) : "kit " + std::to_string(program - 128);
}

// Every melodic program at four keys, and the notes of four drum kits, are
// heard where FluidSynth puts them and as loud beside the piano (program 0
// at the same key; drums beside its G#4) as FluidSynth has them, within
// these tolerances:
//
// - Position: 0.7 at any key, 0.35 on average over a program's keys. The
//   renderer has five pan positions (-1, -0.6, 0, 0.6, 1 at the channel's
//   centre): a zone panned between two sits up to 0.38 from FluidSynth's
//   constant-power place (the bank's soprano sax, 64, panned 10 % right,
//   sounds in the middle, 0.31 left of FluidSynth's place). FluidSynth's
//   string ensembles beat, detuned zones on both sides, so their place
//   moves from key to key, where the set keeps two of five zones (program
//   49: 0.19 left of FluidSynth's place at C2, 0.66 right of it at C6).
// - Level: 7 dB at any key, 4 dB on average. Envelopes are converted to
//   time steps of the engine, and its attack rises in dB where FluidSynth's
//   rises in amplitude; percussive notes peak in other blocks (the gunshot,
//   127, is 5.8 dB louder at C2, 3.1 to 3.3 dB above it). FluidSynth's
//   low-pass filter is opened (the engine has none); its pan law is the
//   bank's, which the set writer keeps by lifting layers panned off the
//   centre.
//
// The helicopter's level (125) is not compared: its attack lasts 3.5 s, past
// the 0.75 s heard, which measures the attack's shape (3.6 dB under
// FluidSynth's; rising in dB from the bottom of the range it stayed 37 to
// 46 dB under).
//
// The set once kept only the first zone at each key: string ensembles and
// the xylophone sounded in the left speaker only, the church and rock
// organs 9 to 13 dB quiet, three kits 6 to 8 dB quiet on average.
TEST_F(GeneralMidiSet, ProgramsSoundWhereAndAsLoudAsInFluidSynth)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    constexpr ULONG kBlocks = 65;  // 0.75 s
    constexpr int kHelicopter = 125;
    struct Note {
        int program;  // as Name() has it
        uint8_t key;
    };
    std::vector<Note> notes;
    for (int program = 0; program < 128; ++program) {
        for (uint8_t key : {36, 52, 68, 84}) notes.push_back({program, key});
    }
    for (int kit : {0, 16, 25, 48}) {
        for (uint8_t key = 35; key <= 81; ++key) notes.push_back({128 + kit, key});
    }

    std::map<int, Heard> pianoOurs, pianoTheirs;
    struct Sum {
        double position = 0, level = 0;
        int n = 0;
    };
    std::map<int, Sum> sums;
    for (const Note& note : notes) {
        const bool drum = note.program >= 128;
        const uint8_t channel = drum ? 9 : 0;
        const uint8_t program = uint8_t(note.program & 127);
        const ULONG blocks = drum ? 22 : kBlocks;
        const Stereo o = Ours(channel, program, note.key, 127, blocks);
        const Stereo t = Theirs(channel, program, note.key, 127, blocks);
        const Heard ours = Hear(o.left, o.right), theirs = Hear(t.left, t.right);
        if (note.program == 0) {
            pianoOurs[note.key] = ours;
            pianoTheirs[note.key] = theirs;
        }
        if (theirs.level < -60) continue;  // no zone at this key
        const uint8_t besideKey = drum ? 68 : note.key;
        const double level =
            (ours.level - pianoOurs.at(besideKey).level) - (theirs.level - pianoTheirs.at(besideKey).level);
        SCOPED_TRACE(Name(note.program) + " key " + std::to_string(note.key));
        EXPECT_NEAR(ours.position, theirs.position, 0.7);
        Sum& sum = sums[note.program];
        sum.position += ours.position - theirs.position;
        ++sum.n;
        if (note.program == kHelicopter) continue;
        EXPECT_NEAR(level, 0, 7);
        sum.level += level;
    }
    for (const auto& [program, sum] : sums) {
        SCOPED_TRACE(Name(program) + " on average");
        EXPECT_NEAR(sum.position / sum.n, 0, 0.35);
        EXPECT_NEAR(sum.level / sum.n, 0, 4);
    }
}

// Seconds from the block after `from` to the first block 20 dB below
// block `from`, or below the peak of the blocks before `to` (rising).
constexpr double kBlockSeconds = 256 / 22050.0;

double FallSeconds(const std::vector<double>& levels, size_t from)
{
    for (size_t b = from + 1; b < levels.size(); ++b)
        if (levels[b] < levels[from] - 20) return (b - from) * kBlockSeconds;
    return INFINITY;
}

double RiseSeconds(const std::vector<double>& levels, double below)
{
    const double peak = *std::max_element(levels.begin(), levels.end());
    for (size_t b = 0; b < levels.size(); ++b)
        if (levels[b] >= peak - below) return (b + 0.5) * kBlockSeconds;
    return INFINITY;
}

// A note released after 0.75 s falls 20 dB below its level at the key-up
// in 0.67 to 1.5 times FluidSynth's time, decaying instruments and held
// ones alike. The bank's release time is that of its full range (96 dB in
// FluidSynth, from wherever the note is); the set once scaled it by the
// span of the sustain level, so that a sound whose sustain is silence (the
// piano, harp, celesta, bells, timpani, toms) kept 0.6 % of it and fell
// 20 dB within 20 to 40 ms of the key-up, where FluidSynth takes 0.2 s
// (the piano) to 1.5 s (the taiko). The keys are those of the layers' own
// zones: a layer keeps one envelope, that of its zone nearest middle C.
TEST_F(GeneralMidiSet, ReleasesFallAsFastAsFluidSynths)
{
    constexpr ULONG kHeld = 65, kBlocks = kHeld + 220;
    struct Case {
        const char* name;
        uint8_t program, key;
    };
    const Case cases[] = {
        {"piano", 0, 60},          {"celesta", 8, 60},   {"vibraphone", 11, 60},   {"tubular bells", 14, 60},
        {"harp", 46, 60},          {"timpani", 47, 60},  {"sitar", 104, 60},       {"taiko", 116, 60},
        {"melodic tom", 117, 60},  {"strings", 48, 60},  {"church organ", 19, 60}, {"flute", 73, 60},
        {"fingered bass", 33, 48}, {"warm pad", 89, 60}, {"new age pad", 88, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo o = Ours(0, c.program, c.key, 100, kBlocks, kHeld);
        const Stereo t = Theirs(0, c.program, c.key, 100, kBlocks, kHeld);
        const double ours = FallSeconds(BlockLevels(o.left, o.right), kHeld - 1);
        const double theirs = FallSeconds(BlockLevels(t.left, t.right), kHeld - 1);
        ASSERT_LT(theirs, INFINITY);
        EXPECT_GE(ours, theirs / 1.5) << "FluidSynth " << theirs << " s";
        EXPECT_LE(ours, theirs * 1.5) << "FluidSynth " << theirs << " s";
    }
}

// Slow pads and strings swell in as FluidSynth's do: each reaches 20 dB
// below its peak within 1.5 times FluidSynth's time (or within a block of
// it), and over the first 100 ms it lies within 4 dB of FluidSynth's level
// on average (each beside its own peak, counted down to -40 dB). The
// bank's attack rises in amplitude, the engine's envelope in dB: mapped
// time for time, a pad rose from the bottom of the engine's 71 dB and sat
// 9 to 25 dB under FluidSynth over its first 100 ms (the warm pad reached
// -20 dB in 0.46 s, FluidSynth in 0.11 s).
TEST_F(GeneralMidiSet, SlowAttacksSwellAsFluidSynths)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    constexpr ULONG kBlocks = 150;
    constexpr size_t kFirst = 9;  // blocks, 104 ms
    struct Case {
        const char* name;
        uint8_t program, key;
    };
    const Case cases[] = {{"warm pad", 89, 60}, {"metal pad", 93, 60},       {"slow strings", 49, 48},
                          {"goblin", 101, 60},  {"reverse cymbal", 119, 60}, {"applause", 126, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo o = Ours(0, c.program, c.key, 100, kBlocks), t = Theirs(0, c.program, c.key, 100, kBlocks);
        const auto ours = BlockLevels(o.left, o.right), theirs = BlockLevels(t.left, t.right);
        const double rise = RiseSeconds(ours, 20), reference = RiseSeconds(theirs, 20);
        EXPECT_LE(std::abs(rise - reference), std::max(reference / 2, kBlockSeconds))
            << rise << " s, FluidSynth " << reference << " s";
        const double peakOurs = *std::max_element(ours.begin(), ours.end());
        const double peakTheirs = *std::max_element(theirs.begin(), theirs.end());
        double sum = 0;
        for (size_t b = 0; b < kFirst; ++b)
            sum += std::max(ours[b] - peakOurs, -40.0) - std::max(theirs[b] - peakTheirs, -40.0);
        EXPECT_NEAR(sum / kFirst, 0, 4) << "first 100 ms against FluidSynth's, in dB";
    }
}

// Notes at FluidSynth's pitch where the bank tunes keys other than 100
// cents apart (scale tuning: the toms, taiko, woodblock, fret noise and
// the splash cymbal at 50 cents a key) or sweeps the pitch (a modulation
// envelope to pitch: the synth drum, the Electronic and TR-808 kits' toms,
// +12 semitones falling to the key's pitch in about 0.3 s). A steady
// sound's spectrum (the first 8,192 frames) lies within 2 cents of
// FluidSynth's; a sweep, read block by block while it sounds, lies within
// 25 cents of it on average (the envelope steps once a block, 11.6 ms, in
// which such a sweep moves 50 cents). The set once kept every key 100
// cents apart and no sweep: the melodic tom sounded 474 cents flat at C3
// and 690 sharp at C5, the woodblock 16 to 28 semitones flat, the splash
// cymbal 200 cents flat in every kit, the kits' toms 4 to 11 semitones
// flat.
TEST_F(GeneralMidiSet, TunedKeysAndSweepsSoundAtFluidSynthsPitch)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    struct Case {
        const char* name;
        uint8_t channel, program, key;
        bool sweep;
    };
    const Case cases[] = {
        {"melodic tom C3", 0, 117, 48, false},    {"melodic tom C4", 0, 117, 60, false},
        {"melodic tom C5", 0, 117, 72, false},    {"taiko C3", 0, 116, 48, false},
        {"taiko C5", 0, 116, 72, false},          {"woodblock C3", 0, 115, 48, false},
        {"woodblock C5", 0, 115, 72, false},      {"fret noise C3", 0, 120, 48, false},
        {"fret noise C5", 0, 120, 72, false},     {"splash, standard kit", 9, 0, 55, false},
        {"splash, TR-808 kit", 9, 25, 55, false}, {"synth drum C4", 0, 118, 60, true},
        {"synth drum C5", 0, 118, 72, true},      {"Electronic low tom", 9, 24, 41, true},
        {"Electronic high tom", 9, 24, 50, true}, {"TR-808 low tom", 9, 25, 41, true},
        {"TR-808 mid tom", 9, 25, 45, true},      {"TR-808 high tom", 9, 25, 50, true},
    };
    auto mono = [](const Stereo& s, size_t from, size_t n) {
        std::vector<float> m(n);
        for (size_t i = 0; i < n; ++i) m[i] = s.left[from + i] + s.right[from + i];
        return m;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stereo o = Ours(c.channel, c.program, c.key, 100, 40), t = Theirs(c.channel, c.program, c.key, 100, 40);
        if (!c.sweep) {
            EXPECT_NEAR(SpectrumShiftCents(mono(o, 0, 8192), mono(t, 0, 8192), 40, 10000, 3600), 0, 2);
            continue;
        }
        const auto levels = BlockLevels(t.left, t.right);
        const double peak = *std::max_element(levels.begin(), levels.end());
        double sum = 0;
        int n = 0;
        for (size_t b = 0; b + 3 < levels.size() && levels[b + 1] > peak - 30; ++b, ++n) {
            const double ours = swtest::PeakFrequency(mono(o, 256 * b, 768), 22050, 40, 4000);
            sum += 1200 * std::log2(ours / swtest::PeakFrequency(mono(t, 256 * b, 768), 22050, 40, 4000));
        }
        ASSERT_GE(n, 5);
        EXPECT_NEAR(sum / n, 0, 25) << "cents on average over " << n << " blocks";
    }
}

// Left-right level (left over right, in dB, within +-30 dB) of a sound.
double BalanceDb(const std::vector<float>& left, const std::vector<float>& right)
{
    double l = 0, r = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        l += double(left[i]) * left[i];
        r += double(right[i]) * right[i];
    }
    return std::clamp(10 * std::log10(std::max(l, 1e-30) / std::max(r, 1e-30)), -30.0, 30.0);
}

// A drum sounds on the pan bus whose left-right level is nearest
// FluidSynth's: the renderer's buses give a voice 30 dB (no sound on the
// other side, counted as 30 dB), 6 dB (half the amplitude there), 0, -6
// and -30 dB. The set once took the bus of the zone's pan offset, the end
// one for a drum panned 38 to 41 % to one side, which FluidSynth plays 14
// to 17 dB to that side (the standard kit's low floor tom, 41, high tom,
// 50, and cabasa and maracas, 69 and 70); the TR-808 congas sounded 18 to
// 20 dB left against FluidSynth's 10. The mute triangle, 80, is panned to
// the end by the bank (33 dB in FluidSynth) and stays there.
TEST_F(GeneralMidiSet, DrumsSitOnTheBusNearestFluidSynthsBalance)
{
    const double buses[] = {30, 20 * std::log10(2.0), 0, -20 * std::log10(2.0), -30};
    struct Case {
        uint8_t kit, key;
    };
    const Case cases[] = {{0, 41}, {0, 50},  {0, 69},  {0, 70},  {0, 80}, {0, 62},
                          {0, 47}, {16, 41}, {25, 62}, {25, 63}, {25, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE("kit " + std::to_string(c.kit) + " key " + std::to_string(c.key));
        const Stereo o = Ours(9, c.kit, c.key, 127, 30), t = Theirs(9, c.kit, c.key, 127, 30);
        const double theirs = BalanceDb(t.left, t.right);
        const double nearest = *std::min_element(std::begin(buses), std::end(buses), [&](double a, double b) {
            return std::abs(a - theirs) < std::abs(b - theirs);
        });
        EXPECT_NEAR(BalanceDb(o.left, o.right), nearest, 1.5) << "FluidSynth " << theirs << " dB";
    }
}

// A layer off the centre sounds as loud as the bank has it: the renderer's
// buses give a centred voice twice the power of one at a side (and 1.6
// times that of one half-way), where the bank's constant-power pan keeps
// them equal, so the set lifts a layer 3 dB at a side and 2 dB half-way.
// Each note beside a centred one of its kind (the flute; the snare) is
// within 1.2 dB of FluidSynth's difference; without the lift the melodic
// notes were 2 to 3 dB quiet, the drums about 2 dB.
TEST_F(GeneralMidiSet, LayersOffTheCentreKeepTheirLevel)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    struct Note {
        uint8_t channel, program, key;
    };
    auto heard = [&](const Note& n) {
        const ULONG blocks = n.channel == 9 ? 22 : 65;
        const Stereo o = Ours(n.channel, n.program, n.key, 127, blocks);
        const Stereo t = Theirs(n.channel, n.program, n.key, 127, blocks);
        return Hear(o.left, o.right).level - Hear(t.left, t.right).level;
    };
    struct Case {
        const char* name;
        Note note, centred;
    };
    const Case cases[] = {
        {"slow strings, layers at the sides", {0, 49, 60}, {0, 73, 60}},
        {"synth strings 1, layers at the sides", {0, 50, 60}, {0, 73, 60}},
        {"low floor tom, half-way left", {9, 0, 41}, {9, 0, 38}},
        {"high tom, half-way right", {9, 0, 50}, {9, 0, 38}},
        {"high conga, half-way left", {9, 0, 62}, {9, 0, 38}},
        {"high floor tom, half-way left", {9, 0, 43}, {9, 0, 38}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(heard(c.note) - heard(c.centred), 0, 1.2);
    }
}

// A short message at the start of a block.
struct Timed {
    ULONG block;
    uint8_t status, data1, data2;
};

void SendOurs(swtest::Engine& e, const Timed& t)
{
    if ((t.status & 0xF0) == 0xC0)
        e.Midi({t.status, t.data1});
    else
        e.Midi({t.status, t.data1, t.data2});
}

void SendTheirs(fluid_synth_t* f, const Timed& t)
{
    const int channel = t.status & 15;
    switch (t.status & 0xF0) {
    case 0x80:
        fluid_synth_noteoff(f, channel, t.data1);
        break;
    case 0x90:
        fluid_synth_noteon(f, channel, t.data1, t.data2);
        break;
    case 0xB0:
        fluid_synth_cc(f, channel, t.data1, t.data2);
        break;
    case 0xC0:
        fluid_synth_program_change(f, channel, t.data1);
        break;
    case 0xE0:
        fluid_synth_pitch_bend(f, channel, t.data1 + 128 * t.data2);
        break;
    }
}

// Plays timed messages on both sides, calling `each`(block) for every block
// until `blocks` or until it returns false, then sounds off on every channel
// with volume, expression, pedals, bend and bend range back at their
// defaults (the engine is kept from test to test).
template <typename Each>
void PlayTimed(swtest::Engine& ours, fluid_synth_t* theirs, const std::vector<Timed>& events, ULONG blocks, Each each)
{
    size_t next = 0;
    for (ULONG b = 0; b < blocks; ++b) {
        for (; next < events.size() && events[next].block <= b; ++next) {
            SendOurs(ours, events[next]);
            SendTheirs(theirs, events[next]);
        }
        if (!each(b)) break;
    }
    std::vector<float> flush(512);
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const uint8_t cc = uint8_t(0xB0 | channel);
        for (const Timed& t :
             {Timed{0, cc, 120, 0}, Timed{0, cc, 7, 100}, Timed{0, cc, 11, 127}, Timed{0, cc, 64, 0},
              Timed{0, cc, 66, 0}, Timed{0, uint8_t(0xE0 | channel), 0, 64}, Timed{0, cc, 101, 0}, Timed{0, cc, 100, 0},
              Timed{0, cc, 6, 2}, Timed{0, cc, 101, 127}, Timed{0, cc, 100, 127}}) {
            SendOurs(ours, t);
            SendTheirs(theirs, t);
        }
    }
    ours.Render(2);
    fluid_synth_write_float(theirs, 512, flush.data(), 0, 1, flush.data(), 0, 1);
}

// Energy of each block (left squared plus right squared) on each side.
struct Energies {
    std::vector<double> ours, theirs;
};
Energies PlayEnergies(swtest::Engine& ours, fluid_synth_t* theirs, const std::vector<Timed>& events, ULONG blocks)
{
    Energies e{std::vector<double>(blocks), std::vector<double>(blocks)};
    std::vector<float> left(256), right(256);
    PlayTimed(ours, theirs, events, blocks, [&](ULONG b) {
        const auto frames = ours.Render(1);
        fluid_synth_write_float(theirs, 256, left.data(), 0, 1, right.data(), 0, 1);
        for (int16_t v : frames) e.ours[b] += double(v) * v;
        for (int i = 0; i < 256; ++i) e.theirs[b] += double(left[i]) * left[i] + double(right[i]) * right[i];
        return true;
    });
    return e;
}

// Mean energy per block over blocks [from, to), in dB.
double MeanDb(const std::vector<double>& energy, size_t from, size_t to)
{
    double sum = 0;
    for (size_t b = from; b < to; ++b) sum += energy[b];
    return 10 * std::log10(std::max(sum / double(to - from), 1e-30));
}

// Mean energy per block over each side's last `span` blocks, in dB.
struct Levels {
    double ours, theirs;
};
Levels PlayLastLevels(swtest::Engine& ours, fluid_synth_t* theirs, const std::vector<Timed>& events, ULONG blocks,
                      ULONG span)
{
    const Energies e = PlayEnergies(ours, theirs, events, blocks);
    return {MeanDb(e.ours, blocks - span, blocks), MeanDb(e.theirs, blocks - span, blocks)};
}

// A note held while controller 7 or 11 takes it down to 0 and back up comes
// back as FluidSynth's does: its level over the last second, beside the same
// note held without the fade, is within 1 dB of FluidSynth's. Both scale the
// amplitude by the square of the controller's fraction, 40 log10(v / 127)
// dB (ours from a table within 0.2 dB of it from 32 up, where the cases
// end), and the note is the same with or without the fade on each side, so
// 1 dB is room for the curve alone. A pedal sends a value a step; the
// piano's envelope is falling while its volume is down. A held note whose
// level kept falling under the renderer's floor was once stopped there:
// every case stayed silent until the next note-on, where FluidSynth's came
// back.
TEST_F(GeneralMidiSet, HeldNotesFadedToSilenceComeBack)
{
    constexpr ULONG kSecond = 86, kBlocks = 4 * kSecond;
    // The controller moves to `to` from where it is: a value a step, spread
    // over `blocks` from `start`, or at once when `blocks` is 0.
    struct Move {
        ULONG start, blocks;
        int to;
    };
    struct Case {
        const char* name;
        uint8_t program;
        std::vector<uint8_t> keys;
        uint8_t controller;
        std::vector<Move> moves;
    };
    const Case cases[] = {
        {"organ, volume pedal down over 1 s and up over 0.5 s", 19, {60}, 7, {{86, 86, 0}, {172, 43, 100}}},
        {"organ chord, expression pedal down and half-way up", 19, {60, 64, 67}, 11, {{86, 86, 0}, {172, 43, 64}}},
        {"piano, volume to 0 for 0.35 s and back", 0, {60}, 7, {{120, 0, 0}, {150, 0, 100}}},
        {"piano, expression pedal down and up", 0, {60}, 11, {{100, 43, 0}, {150, 20, 127}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Timed> held = {{0, 0xC0, c.program, 0}};
        for (uint8_t key : c.keys) held.push_back({0, 0x90, key, 100});
        std::vector<Timed> faded = held;
        int value = c.controller == 7 ? 100 : 127;
        for (const Move& m : c.moves) {
            const int steps = m.blocks ? std::abs(m.to - value) : 1;
            for (int i = 1; i <= steps; ++i) {
                const int v = m.blocks ? value + (m.to > value ? i : -i) : m.to;
                faded.push_back({m.start + m.blocks * i / steps, 0xB0, c.controller, uint8_t(v)});
            }
            value = m.to;
        }
        const Levels plain = PlayLastLevels(*ours_, fluid_, held, kBlocks, kSecond);
        const Levels fade = PlayLastLevels(*ours_, fluid_, faded, kBlocks, kSecond);
        EXPECT_NEAR(fade.ours - plain.ours, fade.theirs - plain.theirs, 1)
            << "FluidSynth " << fade.theirs - plain.theirs << " dB";
    }
}

// Reset All Controllers (121) ends what the pedals held, as their own
// release would, and brings a sounding note to the reset values, as
// FluidSynth does: an organ note released under the sustain or the
// sostenuto pedal, or held at expression 40, with the controllers reset at
// 1 s. Each side's level over a quarter second 3 s after the reset, beside
// the note's level before the pedal or the controller moved, is within 1 dB
// of FluidSynth's, counted down to -60 dB (the renderer's floor). The reset
// once set the controllers' values only: the pedals' notes sounded on at
// their held level until a later pedal-up, and the note at expression 40
// stayed 20 dB down where FluidSynth's came back.
TEST_F(GeneralMidiSet, ResetAllControllersEndsPedalNotesAndRestoresLevels)
{
    constexpr ULONG kSecond = 86, kReset = kSecond, kBlocks = kReset + 3 * kSecond;
    constexpr size_t kBefore = 20, kSpan = 22;  // the held note from 0.23 s; a quarter second
    struct Case {
        const char* name;
        std::vector<Timed> events;
    };
    // clang-format off
    const Case cases[] = {
        {"released under the sustain pedal",
         {{0, 0xC0, 19, 0}, {0, 0xB0, 64, 127}, {0, 0x90, 60, 100}, {43, 0x80, 60, 0}, {kReset, 0xB0, 121, 0}}},
        {"released under the sostenuto pedal",
         {{0, 0xC0, 19, 0}, {0, 0x90, 60, 100}, {10, 0xB0, 66, 127}, {43, 0x80, 60, 0}, {kReset, 0xB0, 121, 0}}},
        {"held at expression 40",
         {{0, 0xC0, 19, 0}, {0, 0x90, 60, 100}, {43, 0xB0, 11, 40}, {kReset, 0xB0, 121, 0}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Energies e = PlayEnergies(*ours_, fluid_, c.events, kBlocks);
        auto after = [&](const std::vector<double>& energy) {
            return std::max(MeanDb(energy, kBlocks - kSpan, kBlocks) - MeanDb(energy, kBefore, kBefore + kSpan), -60.0);
        };
        EXPECT_NEAR(after(e.ours), after(e.theirs), 1) << "dB beside the held note";
    }
}

// What a pedal holds sounds until the pedal lifts, as in FluidSynth: an
// organ note held by the sustain or the sostenuto pedal, its key released
// at 0.5 s, through All Notes Off (123) or a channel-mode message (124 to
// 127, which act as All Notes Off) at 1 s, the pedal lifted at 2 s; and a
// sostenuto pedal that sends further values of 64 or more while down (a
// continuous pedal's sweep) keeps and ends its note as FluidSynth does.
// Each side's level over a quarter second before the pedal lifts, and over
// the last quarter second (1.75 s after it lifts), beside the note's level
// before its key-up, is within 1 dB of FluidSynth's, counted down to -60
// dB. All Notes Off once released what the pedals held
// and the channel-mode messages cut it, both at the message, 1 s before
// FluidSynth's note ended; and a sostenuto value sent while the pedal was
// down took the keys then down in place of those it held, so that the
// organ sounded on at its held level after the pedal lifted, to the end.
TEST_F(GeneralMidiSet, PedalNotesSoundUntilThePedalLifts)
{
    constexpr ULONG kSecond = 86, kMessage = kSecond, kLift = 2 * kSecond, kBlocks = kLift + 2 * kSecond;
    constexpr size_t kBefore = 20, kSpan = 22;
    struct Case {
        std::string name;
        std::vector<Timed> events;
    };
    // After an organ note from block 0 (channel 0):
    // clang-format off
    std::vector<Case> cases;
    for (uint8_t m = 123; m <= 127; ++m) {
        const std::string name = "controller " + std::to_string(m);
        cases.push_back({name + " under the sustain pedal",
                         {{10, 0xB0, 64, 127}, {43, 0x80, 60, 0}, {kMessage, 0xB0, m, 0}, {kLift, 0xB0, 64, 0}}});
        cases.push_back({name + " under the sostenuto pedal",
                         {{10, 0xB0, 66, 127}, {43, 0x80, 60, 0}, {kMessage, 0xB0, m, 0}, {kLift, 0xB0, 66, 0}}});
    }
    cases.push_back({"controller 123, the key still down under the sostenuto pedal",
                     {{10, 0xB0, 66, 127}, {kMessage, 0xB0, 123, 0}, {kLift, 0xB0, 66, 0}}});
    cases.push_back({"sostenuto pressed again after the key-up",
                     {{10, 0xB0, 66, 64}, {43, 0x80, 60, 0}, {kMessage, 0xB0, 66, 100}, {kLift, 0xB0, 66, 0}}});
    cases.push_back({"sostenuto pressed again, then Reset All Controllers",
                     {{10, 0xB0, 66, 64}, {43, 0x80, 60, 0}, {kMessage, 0xB0, 66, 100}, {kLift, 0xB0, 121, 0}}});
    // clang-format on
    Case sweep{"sostenuto swept from 64 to 127 over the key-up", {}};
    for (uint8_t v = 64; v <= 127; ++v) sweep.events.push_back({ULONG(10 + v - 64), 0xB0, 66, v});
    sweep.events.insert(sweep.events.begin() + 33, {43, 0x80, 60, 0});
    sweep.events.push_back({kLift, 0xB0, 66, 0});
    cases.push_back(sweep);
    for (Case& c : cases) c.events.insert(c.events.begin(), {{0, 0xC0, 19, 0}, {0, 0x90, 60, 100}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel-mode messages also set FluidSynth's channel mode.
        fluid_synth_system_reset(fluid_);
        const Energies e = PlayEnergies(*ours_, fluid_, c.events, kBlocks);
        auto beside = [&](const std::vector<double>& energy, size_t from) {
            return std::max(MeanDb(energy, from, from + kSpan) - MeanDb(energy, kBefore, kBefore + kSpan), -60.0);
        };
        for (size_t from : {size_t(kLift - kSpan), size_t(kBlocks - kSpan)}) {
            EXPECT_NEAR(beside(e.ours, from), beside(e.theirs, from), 1)
                << "dB beside the held note, from block " << from;
        }
    }
}

// All Notes Off (123) and the channel-mode messages (124 to 127) release a
// held organ note as its key-up would: it falls 20 dB within 0.67 to 1.5
// times FluidSynth's time. The channel-mode messages once cut it with the
// fast ramp-down: 20 dB down within 23 ms, FluidSynth's in 0.15 s.
TEST_F(GeneralMidiSet, ChannelModeMessagesReleaseNotesAsAllNotesOff)
{
    constexpr ULONG kHeld = 65, kBlocks = kHeld + 120;
    for (uint8_t message = 123; message <= 127; ++message) {
        SCOPED_TRACE("controller " + std::to_string(message));
        fluid_synth_system_reset(fluid_);
        const std::vector<Timed> events = {{0, 0xC0, 19, 0}, {0, 0x90, 60, 100}, {kHeld, 0xB0, message, 0}};
        const Energies e = PlayEnergies(*ours_, fluid_, events, kBlocks);
        auto fall = [&](const std::vector<double>& energy) {
            std::vector<double> db(energy.size());
            for (size_t b = 0; b < db.size(); ++b) db[b] = 10 * std::log10(std::max(energy[b], 1e-30));
            return FallSeconds(db, kHeld - 1);
        };
        const double ours = fall(e.ours), theirs = fall(e.theirs);
        ASSERT_LT(theirs, INFINITY);
        EXPECT_GE(ours, theirs / 1.5) << "FluidSynth " << theirs << " s";
        EXPECT_LE(ours, theirs * 1.5) << "FluidSynth " << theirs << " s";
    }
}

// A key struck again while its note sounds starts a second voice beside the
// first (MIDI 1.0 leaves a repeated note-on to the receiver), where
// FluidSynth releases the earlier voice at the new note-on. Piano, organ,
// flute and square lead at middle C, velocity 100, held to 2.5 s; levels
// beside those of a single strike, block by block:
// - struck twice at once, two equal voices sound 6.02 dB above one strike
//   in every block from 0.5 s on (within 0.05 dB), FluidSynth's note within
//   0.05 dB of one strike;
// - struck again at 0.5 s, beside a single strike of the second over the
//   1.5 s from 0.5 s after it, the two voices lie from 0.9 dB below (piano)
//   to 2.7 dB above (square lead) on average and, as their phases meet and
//   part, from 3.1 dB below to 5.9 dB above over any half second of it;
//   FluidSynth's within 0.01 dB.
TEST_F(GeneralMidiSet, AKeyStruckAgainSoundsBesideItsFirstVoice)
{
    constexpr ULONG kAgain = 43, kBlocks = 215;  // 0.5 s, 2.5 s
    constexpr size_t kFrom = 2 * kAgain, kHalf = 43;
    struct Case {
        const char* name;
        uint8_t program;
    };
    const Case cases[] = {{"piano", 0}, {"organ", 19}, {"flute", 73}, {"square lead", 80}};
    // Blocks [from, to) of `x` beside the same blocks, `shift` earlier, of `one`.
    auto beside = [](const std::vector<double>& x, const std::vector<double>& one, size_t from, size_t to,
                     size_t shift) { return MeanDb(x, from, to) - MeanDb(one, from - shift, to - shift); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Timed program{0, 0xC0, c.program, 0}, strike{0, 0x90, 60, 100}, later{kAgain, 0x90, 60, 100};
        const Energies one = PlayEnergies(*ours_, fluid_, {program, strike}, kBlocks);
        const Energies twice = PlayEnergies(*ours_, fluid_, {program, strike, strike}, kBlocks);
        const Energies again = PlayEnergies(*ours_, fluid_, {program, strike, later}, kBlocks);
        for (size_t b = kAgain; b < kBlocks; ++b) {
            const double ours = beside(twice.ours, one.ours, b, b + 1, 0);
            const double theirs = beside(twice.theirs, one.theirs, b, b + 1, 0);
            EXPECT_NEAR(ours, 6.02, 0.05) << "block " << b;
            EXPECT_NEAR(theirs, 0, 0.05) << "FluidSynth, block " << b;
        }
        const double mean = beside(again.ours, one.ours, kFrom, kBlocks, kAgain);
        EXPECT_GE(mean, -0.95);
        EXPECT_LE(mean, 2.75);
        EXPECT_NEAR(beside(again.theirs, one.theirs, kFrom, kBlocks, kAgain), 0, 0.01) << "FluidSynth";
        for (size_t b = kFrom; b + kHalf <= kBlocks; ++b) {
            const double ours = beside(again.ours, one.ours, b, b + kHalf, kAgain);
            const double theirs = beside(again.theirs, one.theirs, b, b + kHalf, kAgain);
            EXPECT_GE(ours, -3.15) << "half a second from block " << b;
            EXPECT_LE(ours, 5.95) << "half a second from block " << b;
            EXPECT_NEAR(theirs, 0, 0.01) << "FluidSynth, half a second from block " << b;
        }
    }
}

// Reset All Controllers leaves the pitch-bend range a player set, as
// FluidSynth does (and as General MIDI has it: the registered parameters'
// values are not among the controllers reset): an organ's A4, bent after
// the reset, moves as far as FluidSynth's, within 1 % and 2 cents (each
// side's spectrum bent beside its own unbent, so that the sample's tuning
// drops out; FluidSynth bends 0.8 % short of the range, 1190 cents at 12
// semitones, where the engine bends the whole range). The reset once set
// the range back to 2 semitones: a full bend up at range 12 moved the note
// 200 cents, FluidSynth's 1190.
TEST_F(GeneralMidiSet, ResetAllControllersKeepsTheBendRange)
{
    struct Case {
        const char* name;
        uint8_t range, lsb, msb;
    };
    const Case cases[] = {
        {"range 12, full bend up", 12, 127, 127},
        {"range 12, half-way down", 12, 0, 32},
        {"range 1, full bend up", 1, 127, 127},
    };
    constexpr ULONG kBend = 45, kBlocks = 2 * kBend;
    constexpr size_t kWindow = 8192;  // frames before the bend, and at the end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Timed> events = {{0, 0xB0, 101, 0},          {0, 0xB0, 100, 0}, {0, 0xB0, 6, c.range},
                                           {0, 0xB0, 121, 0},          {0, 0xC0, 19, 0},  {0, 0x90, 69, 100},
                                           {kBend, 0xE0, c.lsb, c.msb}};
        std::vector<float> ours, theirs;
        std::vector<float> left(256), right(256);
        PlayTimed(*ours_, fluid_, events, kBlocks, [&](ULONG) {
            const auto frames = ours_->Render(1);
            for (size_t i = 0; i + 1 < frames.size(); i += 2) ours.push_back(float(frames[i]) + frames[i + 1]);
            fluid_synth_write_float(fluid_, 256, left.data(), 0, 1, right.data(), 0, 1);
            for (int i = 0; i < 256; ++i) theirs.push_back(left[i] + right[i]);
            return true;
        });
        auto bentCents = [&](const std::vector<float>& x) {
            const std::vector<float> unbent(x.begin() + 256 * kBend - kWindow, x.begin() + 256 * kBend);
            const std::vector<float> bent(x.end() - kWindow, x.end());
            return SpectrumShiftCents(bent, unbent, 100, 5000, 1300);
        };
        const double reference = bentCents(theirs);
        EXPECT_NEAR(bentCents(ours), reference, 0.01 * std::abs(reference) + 2) << "cents, FluidSynth's " << reference;
    }
}

// Notes still end and give their voices back: a released note, a held one
// whose envelope falls to silence (also at volume 0, and faded to 0 and
// then released) and drums leave no voice behind by the block FluidSynth's
// last voice ends, counted from the note-on (ours end sooner: the engine's
// envelope ends 71 dB down).
TEST_F(GeneralMidiSet, EndedNotesFreeTheirVoices)
{
    constexpr ULONG kLimit = 2600;  // 30 s
    struct Case {
        const char* name;
        std::vector<Timed> events;
    };
    const Case cases[] = {
        {"piano held until silent", {{0, 0xC0, 0, 0}, {0, 0x90, 60, 100}}},
        {"piano held at volume 0 until silent", {{0, 0xC0, 0, 0}, {0, 0x90, 60, 100}, {120, 0xB0, 7, 0}}},
        {"piano released", {{0, 0xC0, 0, 0}, {0, 0x90, 60, 100}, {100, 0x80, 60, 0}}},
        {"organ at volume 0, released", {{0, 0xC0, 19, 0}, {0, 0x90, 60, 100}, {50, 0xB0, 7, 0}, {100, 0x80, 60, 0}}},
        {"vibraphone held until silent", {{0, 0xC0, 11, 0}, {0, 0x90, 60, 100}}},
        {"snare", {{0, 0x99, 38, 100}}},
        {"crash cymbal", {{0, 0x99, 49, 100}, {5, 0x89, 49, 0}}},
    };
    SYNTH* s = ours_->synth();
    auto oursSounding = [&] {
        ULONG n = 0;
        for (ULONG v = 0; v < s->voiceCount; ++v) n += s->voices[v].priority != PRIORITY_FREE;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG oursEnd = kLimit, theirsEnd = kLimit;
        std::vector<float> left(256), right(256);
        PlayTimed(*ours_, fluid_, c.events, kLimit, [&](ULONG b) {
            ours_->Render(1);
            fluid_synth_write_float(fluid_, 256, left.data(), 0, 1, right.data(), 0, 1);
            if (b == 0) {
                EXPECT_GT(oursSounding(), 0u);
                EXPECT_GT(fluid_synth_get_active_voice_count(fluid_), 0);
            }
            if (oursSounding() == 0) oursEnd = std::min(oursEnd, b);
            if (fluid_synth_get_active_voice_count(fluid_) == 0) theirsEnd = std::min(theirsEnd, b);
            return oursEnd == kLimit || theirsEnd == kLimit;
        });
        ASSERT_LT(theirsEnd, kLimit);
        EXPECT_LE(oursEnd, theirsEnd) << "blocks";
    }
}

// A key that no zone of the bank reaches plays nothing, as in FluidSynth:
// past an instrument's highest zone (the baritone sax's ends at 79), below
// its lowest (the oboe's starts at 36) or between two (the whistle has none
// from 79 to 101). The set once played the nearest zone there. Keys inside
// the zones still sound on both sides.
TEST_F(GeneralMidiSet, KeysNoZoneReachesAreSilent)
{
    struct Case {
        const char* name;
        uint8_t program, key;
    };
    const Case cases[] = {
        {"baritone sax", 67, 79}, {"baritone sax", 67, 80}, {"baritone sax", 67, 96}, {"whistle", 78, 78},
        {"whistle", 78, 84},      {"whistle", 78, 101},     {"whistle", 78, 102},     {"whistle", 78, 110},
        {"oboe", 68, 30},         {"oboe", 68, 35},         {"oboe", 68, 36},
    };
    auto peak = [](const Stereo& s) {
        float p = 0;
        for (size_t i = 0; i < s.left.size(); ++i) p = std::max({p, std::abs(s.left[i]), std::abs(s.right[i])});
        return p;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(c.key));
        const bool theirs = peak(Theirs(0, c.program, c.key, 100, 20)) > 1e-4f;
        const bool ours = peak(Ours(0, c.program, c.key, 100, 20)) > 32768 * 1e-4f;
        EXPECT_EQ(ours, theirs) << "FluidSynth " << (theirs ? "sounds" : "is silent");
    }
}

// Where the bank scales the decay by the key (the pizzicato shortens it by
// 70 timecents a key, the glockenspiel by 25, the melodic tom by 4, beside
// zones that decay faster toward the top), a held note falls 20 dB from its
// peak within 1.5 times FluidSynth's time at every key. The set once
// decayed every key of a layer as its zone nearest middle C: the
// pizzicato's F#1 fell 1.6 times as fast as FluidSynth's and its top
// octaves 4 to 10 times as slow, the glockenspiel's top keys 3.5 to 4
// times as slow, the melodic tom's C7 1.6 times.
TEST_F(GeneralMidiSet, DecaysScaledByKeyFallAsFluidSynths)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    constexpr ULONG kBlocks = 200;  // 2.3 s
    struct Case {
        const char* name;
        uint8_t program;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"pizzicato", 45, {30, 42, 54, 66, 78, 90, 102}},
        {"glockenspiel", 9, {36, 60, 84, 96, 108}},
        {"melodic tom", 117, {36, 60, 84, 96}},
    };
    for (const Case& c : cases) {
        for (int key : c.keys) {
            SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key));
            auto fall = [](const Stereo& s) {
                const auto levels = BlockLevels(s.left, s.right);
                return FallSeconds(levels, std::max_element(levels.begin(), levels.end()) - levels.begin());
            };
            const double ours = fall(Ours(0, c.program, uint8_t(key), 100, kBlocks));
            const double theirs = fall(Theirs(0, c.program, uint8_t(key), 100, kBlocks));
            ASSERT_LT(theirs, INFINITY);
            EXPECT_GE(ours, theirs / 1.5) << "FluidSynth " << theirs << " s";
            EXPECT_LE(ours, theirs * 1.5) << "FluidSynth " << theirs << " s";
        }
    }
}

// Softer notes are quieter as in FluidSynth, which follows General MIDI's
// curve, 40 log10(velocity / 127) dB: from velocity 30 to 127 each note's
// loudest 46 ms beside that of velocity 127 lies within 3.3 dB of
// FluidSynth's. The engine's level falls linearly in dB with velocity (it
// scales the amplitude envelope by the velocity), so a line is the best it
// does: the set's depth of 53 is up to 3.2 dB quiet from 64 to 90 and 2.8 dB
// loud at 30. With the depth 42 the set once had, velocity 40 was 4.4 dB
// too loud and 30 7.2 dB.
TEST_F(GeneralMidiSet, SoftNotesAreAsQuietAsInFluidSynth)
{
    for (int c = 0; c < 16; ++c) fluid_synth_set_gen(fluid_, c, GEN_FILTERFC, 13500);
    constexpr ULONG kBlocks = 65;
    for (uint8_t program : {0, 19, 48}) {
        auto level = [&](uint8_t velocity) {
            const Stereo o = Ours(0, program, 60, velocity, kBlocks), t = Theirs(0, program, 60, velocity, kBlocks);
            return Hear(o.left, o.right).level - Hear(t.left, t.right).level;
        };
        const double loudest = level(127);
        for (uint8_t velocity : {110, 100, 90, 80, 64, 50, 40, 30}) {
            SCOPED_TRACE(Name(program) + " velocity " + std::to_string(velocity));
            EXPECT_NEAR(level(velocity) - loudest, 0, 3.3);
        }
    }
}

// The choir swells in as FluidSynth's does: over its first 300 ms each
// 46 ms (four blocks), beside the note's level from 0.6 to 1 s, lies within
// 3 dB of FluidSynth's. The bank sounds three zones at once: a steady
// centred choir, which carries the first 0.2 s, and one recording at both
// sides, detuned, which swells in over 0.4 s. The set once kept only the
// two sides and swelled in up to 8 dB under FluidSynth from 50 to 200 ms;
// it now plays the sides as one centred zone beside the steady one.
TEST_F(GeneralMidiSet, ChoirSwellsInAsFluidSynths)
{
    constexpr ULONG kBlocks = 87;              // 1 s
    constexpr size_t kFirst = 26, kHeld = 52;  // blocks: 300 ms; from 0.6 s
    constexpr size_t kWindow = 4;
    // Power of blocks [from, to) beside that of the held part, in dB.
    auto beside = [&](const std::vector<double>& db, size_t from, size_t to) {
        auto power = [&](size_t a, size_t b) {
            double e = 0;
            for (size_t i = a; i < b; ++i) e += std::pow(10.0, db[i] / 10);
            return 10 * std::log10(e / double(b - a));
        };
        return power(from, to) - power(kHeld, db.size());
    };
    for (uint8_t key : {48, 60, 72}) {
        const Stereo o = Ours(0, 52, key, 100, kBlocks), t = Theirs(0, 52, key, 100, kBlocks);
        const auto ours = BlockLevels(o.left, o.right), theirs = BlockLevels(t.left, t.right);
        for (size_t b = 0; b + kWindow <= kFirst; b += kWindow / 2) {
            SCOPED_TRACE("key " + std::to_string(key) + " from " + std::to_string(int(b * kBlockSeconds * 1000)) +
                         " ms");
            EXPECT_NEAR(beside(ours, b, b + kWindow), beside(theirs, b, b + kWindow), 3);
        }
    }
}

}  // namespace
