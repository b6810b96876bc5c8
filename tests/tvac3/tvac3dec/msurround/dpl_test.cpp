// Matrix-surround decoder: coefficient sets against scipy's designs,
// steering with synthetic signals for each output layout, autobalance,
// the surround delay, the back-channel decoder and the test signal.
#include "dpldec.h"
#include "dpltables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Drives CDPLDec with synthetic tones and judges the interleaved output by RMS per slot, by exact
// sample comparison or by the balance gains read straight from the decoder. Param builds the
// set-up record, Stereo the six-slot input, Decode passes it through in place in owner-sized
// blocks, and Slot turns a map field into the slot to measure with Rms. A decoder has to be
// initialised before it decodes, and it carries filter, steering, delay, balance and noise state
// from one call to the next. Tests therefore use a fresh decoder where they need a known start,
// and measure late in the signal where they need a settled one.
struct DplTestAccess {
    static double BalanceL(const CDPLDec& d) { return d.m_balL; }
    static double BalanceR(const CDPLDec& d) { return d.m_balR; }
};

namespace {

const double kPi = 3.14159265358979323846;
// One hex digit per output, lowest digit first: left goes to slot 0, centre to 2, right to 1, the
// surrounds to 5 and 3, LFE to 4. The input does not follow this map: Rt is read from slot 2,
// which an in-place decode then overwrites with the centre.
const ULONG kOwnerMap = 0x435120;  // the A/52 decoder's channel map
const LONG kFrame = 1536;          // sample frames per A/52 frame

DPL_PARAM Param(LONG mode, ULONG rate, ULONG flags, float delayMs = 0.0f, ULONG map = kOwnerMap)
{
    // The initialiser goes by field order, which differs from the argument order: mode, reserved,
    // rate, flags, map, gain, delay.
    return DPL_PARAM{mode, 0, rate, flags, map, 1.0f, delayMs};
}

// Slot(0x435120, 3) shifts right by 12 to 0x435 and keeps the low digit, 5.
ULONG Slot(ULONG map, int field) { return (map >> (4 * field)) & 0xF; }

// 6-channel frames with Lt in slot 0 and Rt in slot 2; the other slots hold
// a constant the decoder must ignore.
std::vector<double> Stereo(ULONG rate, double seconds, double gl, double gr, double hz = 1000.0)
{
    // Counts sample frames, rounded down; the vector holds six values for each of them.
    size_t n = (size_t)(rate * seconds);
    std::vector<double> v(n * 6, 0.3);
    for (size_t i = 0; i < n; i++) {
        double x = 0.5 * sin(2 * kPi * hz * i / rate);
        v[i * 6 + 0] = gl * x;
        v[i * 6 + 2] = gr * x;
    }
    return v;
}

// Decodes in place, one A/52 frame at a time as the owner does.
void Decode(CDPLDec& d, std::vector<double>& v)
{
    // Sizes here count values, not frames, so a full block is 1536 * 6 = 9216. A 0.4 s signal at
    // 48 kHz has 115200 values: twelve full blocks and a last one of 4608.
    LONG total = (LONG)v.size();
    for (LONG at = 0; at < total; at += kFrame * 6) {
        LONG n = total - at < kFrame * 6 ? total - at : kFrame * 6;
        // ASSERT_ needs a void function and leaves only this one, so a wrong count stops the
        // decoding but not the calling test.
        ASSERT_EQ(d.flDec(&v[at], &v[at], n), n);
    }
}

// Measures frames from..to-1 of one slot in an interleaved buffer with stride values per frame; to
// must be greater than from, or the mean divides by zero.
double Rms(const std::vector<double>& v, int stride, int slot, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; i++) sum += v[i * stride + slot] * v[i * stride + slot];
    return sqrt(sum / (double)(to - from));
}

TEST(DplCoefficients, MatchRecomputedDesigns)
{
    const char* bin = getenv("TV_BINARY_DIR");
    // Has to come before the path is built, since a std::string cannot be made from a null
    // pointer.
    ASSERT_NE(bin, nullptr);
    std::ifstream in(std::string(bin) + "/tests/tvac3/tvac3dec/msurround/dpl_coefs_expected.txt");
    ASSERT_TRUE(in) << "run through ctest: the expected designs come from dpl_coefs.py";
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ULONG rate;
        std::string name;
        ls >> rate >> name;
        std::vector<double> want;
        // Reads values until extraction fails, at the end of the line or at text that is no
        // number; a list cut short that way shows up in the size comparison below.
        for (double x; ls >> x;) want.push_back(x);
        const DplRateCoefs* cf = DplFindRate(rate);
        ASSERT_NE(cf, nullptr) << rate;
        std::map<std::string, std::vector<double>> have = {
            {"hp", {cf->hp, cf->hp + 5}},
            {"bp", {cf->bp, cf->bp + 5}},
            {"slp", {cf->slp, cf->slp + 5}},
            {"pow", {cf->pow, cf->pow + 2}},
            {"slowdom", {cf->slowdom, cf->slowdom + 2}},
            {"fastdom", {cf->fastdom, cf->fastdom + 2}},
            {"abaldelay", {(double)cf->abaldelay}},
        };
        // Checked before the first have[name], because operator[] would add an unknown name with
        // an empty vector.
        ASSERT_TRUE(have.count(name)) << name;
        ASSERT_EQ(have[name].size(), want.size()) << rate << " " << name;
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_NEAR(have[name][i], want[i], 1e-9) << rate << " " << name << "[" << i << "]";
        lines++;
    }
    // Four rates with seven sets each. Without this count an empty or truncated file would pass,
    // as the loop would simply check less.
    EXPECT_EQ(lines, 4 * 7);
}

TEST(DplParam, InitSetGet)
{
    struct Case {
        ULONG rate;
        ULONG map;
        float delayMs;
        HRESULT hr;
        // Delays are kept in whole samples: 20.01 ms at 48 kHz is 960.48 samples, held as 960 and
        // reported as 20.0. A delay of 1000 ms would take 48000 samples and is cut to 2047, about
        // 42.65 ms.
        float delayBack;  // reported delay, ms
    } cases[] = {
        {48000, kOwnerMap, 20.0f, S_OK, 20.0f},
        {44100, kOwnerMap, 10.0f, S_OK, 10.0f},
        {32000, 0x543210, 0.0f, S_OK, 0.0f},
        {22050, kOwnerMap, -5.0f, S_OK, 0.0f},                      // negative delay: none
        {48000, kOwnerMap, 1000.0f, S_OK, 2047 * 1000.0f / 48000},  // cut to the ring
        {48000, kOwnerMap, 20.01f, S_OK, 20.0f},                    // whole samples
        {16000, kOwnerMap, 20.0f, E_FAIL, 0},
        {96000, kOwnerMap, 20.0f, E_FAIL, 0},
        {0, kOwnerMap, 20.0f, E_FAIL, 0},
        {48000, 0x635120, 20.0f, E_FAIL, 0},  // slot 6 does not exist
        {48000, 0xF35120, 20.0f, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " map " << std::hex << c.map << std::dec << " " << c.delayMs);
        CDPLDec d;
        // Differs from the tested record in mode, flags, gain and delay, so a rejected record that
        // was stored even in part is noticed.
        DPL_PARAM good = Param(5, 48000, DPL_OPT_AUTOBALANCE, 15.0f);
        ASSERT_EQ(d.Init(&good), S_OK);
        DPL_PARAM p = {6, 77, c.rate, DPL_OPT_NO_SURROUND_LPF, c.map, 0.5f, c.delayMs};
        // First pass through Init, second through SetParam on the same decoder; both have to
        // accept, reject and convert alike.
        for (int set = 0; set < 2; set++) {
            EXPECT_EQ(set ? d.SetParam(&p) : d.Init(&p), c.hr);
            DPL_PARAM g = {};
            EXPECT_EQ(d.GetParam(&g), S_OK);
            const DPL_PARAM& want = c.hr == S_OK ? p : good;  // a rejected record changes nothing
            EXPECT_EQ(g.mode, want.mode);
            EXPECT_EQ(g.reserved, want.reserved);
            EXPECT_EQ(g.sample_rate, want.sample_rate);
            EXPECT_EQ(g.flags, want.flags);
            EXPECT_EQ(g.chan_map, want.chan_map);
            EXPECT_EQ(g.gain, want.gain);
            // One sample at 48 kHz lasts about 0.021 ms, so this tolerance absorbs float rounding
            // but still catches a delay that is one sample off.
            EXPECT_NEAR(g.delay_ms, c.hr == S_OK ? c.delayBack : 15.0f, 1e-3);
        }
    }
    CDPLDec d;
    EXPECT_EQ(d.Init(nullptr), E_POINTER);
    EXPECT_EQ(d.GetParam(nullptr), E_POINTER);
}

// A sample-rate change through GetParam and SetParam keeps the channel map.
TEST(DplParam, RateChangeKeepsMap)
{
    CDPLDec d;
    DPL_PARAM p = Param(3, 48000, 0);
    ASSERT_EQ(d.Init(&p), S_OK);
    DPL_PARAM g = {};
    // Filled with a map that SetParam would reject, so a GetParam that left the field unwritten
    // could not pass unnoticed.
    g.chan_map = 0xFFFFFFFF;
    ASSERT_EQ(d.GetParam(&g), S_OK);
    g.sample_rate = 44100;
    ASSERT_EQ(d.SetParam(&g), S_OK);
    ASSERT_EQ(d.GetParam(&g), S_OK);
    EXPECT_EQ(g.chan_map, kOwnerMap);
    EXPECT_EQ(g.sample_rate, 44100u);
}

// Settled output of a steady 1 kHz tone: each map field's amplitude relative
// to the input's, for every output layout.
TEST(DplSteering, SyntheticSignalsPerMode)
{
    enum { L, C, R, S, S2, LFE };
    struct Case {
        const char* name;
        double gl, gr;
    } cases[] = {{"centre", 1, 1}, {"surround", 1, -1}, {"left", 1, 0}, {"right", 0, 1}};
    const double h = 0.707106781;
    for (LONG mode = 3; mode <= 7; mode++) {
        // Modes 4 and 6 have no centre output, and modes 6 and 7 have two surrounds.
        const bool centre = mode != 4 && mode != 6;
        const bool pair = mode >= 6;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " " << c.name);
            // Fields not set below stay at zero and are measured as well, so leakage into a wrong
            // output fails the test just as a missing signal does.
            double want[6] = {};
            std::string n = c.name;
            if (n == "centre" && centre) want[C] = 1.0;
            // A signal shared by two outputs gets 0.7071 in both, which keeps the power: 0.5 + 0.5
            // = 1.
            if (n == "centre" && !centre) want[L] = want[R] = h;
            if (n == "surround" && pair) want[S] = want[S2] = h;
            if (n == "surround" && !pair) want[S] = 1.0;
            if (n == "left") want[L] = h;
            if (n == "right") want[R] = h;

            CDPLDec d;
            DPL_PARAM p = Param(mode, 48000, DPL_OPT_AUTOBALANCE, 20.0f);
            ASSERT_EQ(d.Init(&p), S_OK);
            std::vector<double> v = Stereo(48000, 0.4, c.gl, c.gr);
            Decode(d, v);
            const size_t frames = v.size() / 6;
            // RMS of the input sine of amplitude 0.5, about 0.354; dividing by it turns a measured
            // RMS into a relative amplitude.
            const double in = 0.5 / sqrt(2.0);
            for (int field = 0; field < 6; field++) {
                // The last 4800 frames are 100 ms, or 100 whole cycles of the tone, long after the
                // 20 ms delay has filled and the steering has settled.
                double got = Rms(v, 6, Slot(kOwnerMap, field), frames - 4800, frames) / in;
                // Two percent of the expected level where there is one; a relative tolerance
                // around zero would be zero, so silent outputs get an absolute limit.
                EXPECT_NEAR(got, want[field], want[field] ? 0.02 * want[field] : 0.01) << "field " << field;
            }
        }
    }
}

// The surround delay shifts the surround slots by whole samples and leaves
// everything else as it is.
TEST(DplSteering, SurroundDelay)
{
    struct Case {
        ULONG rate;
        float ms;
        // Fractions are dropped: 30 ms at 22050 Hz is 661.5 samples, and 661 are expected.
        size_t samples;
    } cases[] = {{48000, 20.0f, 960}, {44100, 10.0f, 441}, {22050, 30.0f, 661}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Unequal and out of phase, so both the front and the surround outputs carry signal to
        // compare.
        std::vector<double> ref = Stereo(c.rate, 0.2, 0.8, -1.0, 440.0);
        std::vector<double> del = ref;
        CDPLDec a, b;
        DPL_PARAM pa = Param(7, c.rate, DPL_OPT_AUTOBALANCE, 0.0f);
        DPL_PARAM pb = Param(7, c.rate, DPL_OPT_AUTOBALANCE, c.ms);
        ASSERT_EQ(a.Init(&pa), S_OK);
        ASSERT_EQ(b.Init(&pb), S_OK);
        Decode(a, ref);
        Decode(b, del);
        const size_t frames = ref.size() / 6;
        for (size_t i = 0; i < frames; i++) {
            for (int slot = 0; slot < 6; slot++) {
                bool surround = slot == (int)Slot(kOwnerMap, 3) || slot == (int)Slot(kOwnerMap, 4);
                // The delay line starts out silent, so the first samples frames of a surround slot
                // are zero; at 48 kHz and 20 ms, frame 960 must equal frame 0 of the undelayed
                // run. Equality is exact because the delay only moves values.
                double want = !surround ? ref[i * 6 + slot] : i < c.samples ? 0.0 : ref[(i - c.samples) * 6 + slot];
                ASSERT_EQ(del[i * 6 + slot], want) << "frame " << i << " slot " << slot;
            }
        }
    }
}

// Gain, the unused LFE slot, in-place operation, whole frames only and the
// surround low-pass bypass.
TEST(DplSteering, BufferHandling)
{
    std::vector<double> in = Stereo(32000, 0.05, 0.2, -1.0, 9000.0);
    const LONG count = 6 * 77 + 4;  // not whole frames, last block partial
    // The value -9.0 marks places the decoder has not written.
    std::vector<double> sep(in.size(), -9.0), inPlace = in, gained(in.size(), -9.0), bypass(in.size(), -9.0);
    CDPLDec a, b, c, e;
    DPL_PARAM p = Param(5, 32000, DPL_OPT_AUTOBALANCE);
    DPL_PARAM pg = p;
    pg.gain = 0.25f;
    DPL_PARAM pb = p;
    pb.flags |= DPL_OPT_NO_SURROUND_LPF;
    ASSERT_EQ(a.Init(&p), S_OK);
    ASSERT_EQ(b.Init(&p), S_OK);
    ASSERT_EQ(c.Init(&pg), S_OK);
    ASSERT_EQ(e.Init(&pb), S_OK);
    EXPECT_EQ(a.flDec(in.data(), sep.data(), count), 6 * 77);
    EXPECT_EQ(b.flDec(inPlace.data(), inPlace.data(), count), 6 * 77);
    EXPECT_EQ(c.flDec(in.data(), gained.data(), count), 6 * 77);
    EXPECT_EQ(e.flDec(in.data(), bypass.data(), count), 6 * 77);
    // Less than one frame, or a negative count, decodes nothing. Both calls come before the
    // comparisons below, so anything they wrote into sep would show up there.
    EXPECT_EQ(a.flDec(in.data(), sep.data(), 5), 0);
    EXPECT_EQ(a.flDec(in.data(), sep.data(), -6), 0);
    const ULONG sSlot = Slot(kOwnerMap, 3);
    for (size_t i = 0; i < 77 * 6; i++) {
        ASSERT_EQ(inPlace[i], sep[i]) << i;
        // Gain scales the output alone: the steering must come out the same as at gain 1.
        ASSERT_NEAR(gained[i], 0.25 * sep[i], 1e-15) << i;
        if (i % 6 != sSlot) {
            ASSERT_EQ(bypass[i], sep[i]) << i;
        }
    }
    for (size_t i = 0; i < 77; i++) {
        EXPECT_EQ(sep[i * 6 + Slot(kOwnerMap, 5)], 0.0);  // LFE
        EXPECT_EQ(sep[i * 6 + Slot(kOwnerMap, 4)], 0.0);  // second surround of a 3/1 layout
    }
    for (size_t i = 77 * 6; i < in.size(); i++) ASSERT_EQ(sep[i], -9.0) << "written past the whole frames at " << i;
    // 9 kHz surround content: the 7 kHz low-pass takes most of it away.
    EXPECT_LT(Rms(sep, 6, sSlot, 40, 77), 0.6 * Rms(bypass, 6, sSlot, 40, 77));
}

// A centred dialogue 1 dB louder on the left is re-centred by autobalance,
// slowly, and only with autobalance on.
TEST(DplAutobalance, RecentresImbalancedDialogue)
{
    const ULONG rate = 22050;
    // One decibel down is a factor of about 0.891.
    const double gr = pow(10.0, -1.0 / 20.0);
    std::vector<double> src = Stereo(rate, 4.0, 1.0, gr, 700.0);
    const size_t sec = rate;
    for (ULONG flags : {DPL_OPT_AUTOBALANCE, 0UL}) {
        SCOPED_TRACE(flags);
        CDPLDec d;
        DPL_PARAM p = Param(7, rate, flags);
        ASSERT_EQ(d.Init(&p), S_OK);
        std::vector<double> v = src;
        Decode(d, v);
        double bl = DplTestAccess::BalanceL(d), br = DplTestAccess::BalanceR(d);
        // Slot 0 is the left output, where a perfectly centred signal leaves nothing; what remains
        // there measures the imbalance still uncorrected. The windows are 0.1 s long, one at half
        // a second and one at the very end.
        double early = Rms(v, 6, Slot(kOwnerMap, 0), sec / 2, sec / 2 + sec / 10);
        double late = Rms(v, 6, Slot(kOwnerMap, 0), 4 * sec - sec / 10, 4 * sec);
        if (flags) {
            // Matching inputs means bl * 1 = br * gr. With the sum of the gains held at 1.4142,
            // that puts the left near 0.666 and the right near 0.748.
            EXPECT_NEAR(bl / br, gr, 0.01);  // the inputs now match
            EXPECT_LT(late, 0.1 * early);    // the left residue is gone
            EXPECT_GT(early, 0.005);
        } else {
            // Exact, because without autobalance the gains must keep their starting value.
            EXPECT_EQ(bl, 0.707106781);
            EXPECT_EQ(br, 0.707106781);
            EXPECT_NEAR(late, early, 0.01 * early);
        }
    }
}

// A larger imbalance on either side is corrected only down to the floor of
// the louder input's gain.
TEST(DplAutobalance, GainFloor)
{
    const ULONG rate = 22050;
    for (bool leftLouder : {false, true}) {
        SCOPED_TRACE(leftLouder ? "left 4.5 dB louder" : "right 4.5 dB louder");
        std::vector<double> v = Stereo(rate, 12.0, 1.0, 1.0, 700.0);
        const size_t quiet = leftLouder ? 2 : 0;
        // Full correction of 4.5 dB needs a gain ratio of 0.596, which would take the louder side
        // to about 0.528. That lies below the floor of 0.5466, so the floor has to stop it.
        for (size_t i = 0; i < v.size() / 6; i++) v[i * 6 + quiet] *= pow(10.0, -4.5 / 20.0);
        CDPLDec d;
        DPL_PARAM p = Param(7, rate, DPL_OPT_AUTOBALANCE);
        ASSERT_EQ(d.Init(&p), S_OK);
        const auto louder = [&] { return leftLouder ? DplTestAccess::BalanceL(d) : DplTestAccess::BalanceR(d); };
        double lowest = 1.0;
        // Does the work of Decode itself in order to look at the gain after every block; a dip
        // below the floor that later recovered would not show in the final value.
        for (size_t at = 0; at < v.size(); at += kFrame * 6) {
            size_t n = std::min(v.size() - at, (size_t)kFrame * 6);
            ASSERT_EQ(d.flDec(&v[at], &v[at], (LONG)n), (LONG)n);
            lowest = std::min(lowest, louder());
        }
        EXPECT_GE(lowest, 0.546576867);
        EXPECT_NEAR(louder(), 0.546576867, 1e-9);
        // What one side loses the other gains: at the floor the quieter input stands at about
        // 0.868.
        EXPECT_NEAR(DplTestAccess::BalanceL(d) + DplTestAccess::BalanceR(d), 2 * 0.707106781, 1e-9);
    }
}

// Without a dominant centre the gains are held for 7.5 s, then drift back
// toward each other.
TEST(DplAutobalance, HoldsSevenAndAHalfSeconds)
{
    const ULONG rate = 22050;
    std::vector<double> dialogue = Stereo(rate, 1.0, 1.0, 0.8, 700.0);
    CDPLDec d;
    DPL_PARAM p = Param(7, rate, DPL_OPT_AUTOBALANCE);
    ASSERT_EQ(d.Init(&p), S_OK);
    Decode(d, dialogue);
    std::vector<double> settle = Stereo(rate, 0.1, 1.0, 0.0, 700.0);  // centre dominance fades
    Decode(d, settle);
    // Read only after the fade, since the gain may still move while the centre remains dominant.
    const double bl = DplTestAccess::BalanceL(d);
    ASSERT_LT(bl, 0.707106781 - 0.01);
    // With the 0.1 s above this makes at most 7.4 s of hold, still inside the 7.5 s; the further
    // 0.3 s below takes it past the end. Lengthening either signal breaks that arrangement.
    std::vector<double> left = Stereo(rate, 7.3, 1.0, 0.0, 700.0);
    Decode(d, left);
    EXPECT_EQ(DplTestAccess::BalanceL(d), bl);
    std::vector<double> more = Stereo(rate, 0.3, 1.0, 0.0, 700.0);
    Decode(d, more);
    EXPECT_GT(DplTestAccess::BalanceL(d), bl);
}

// The back channel: a 3/2 surround pair decoded into Ls, Rs and back.
TEST(DplBackChannel, DerivesBackChannel)
{
    // ex is +3 dB. The surround pair enters at -3 dB like the other slots and is raised by ex, so
    // an in-phase pair gives 0.999 on the back channel; a one-sided signal loses another 3 dB in
    // the steering and gives 0.706.
    const double h = 0.707106781, ex = 1.4125375446;
    struct Case {
        const char* name;
        double ls, rs;
        double wantA, wantB, wantBack;  // amplitudes relative to the input's
    } cases[] = {
        {"in phase", 1, 1, 0, 0, ex * h},
        {"left surround", 1, 0, h * ex * h, 0, 0},
        {"right surround", 0, 1, 0, h * ex * h, 0},
    };
    struct Slots {
        ULONG a, b, back;
    } slotSets[] = {{4, 5, 6}, {3, 4, 5}};
    // The first set puts the back channel in the added seventh slot; the second puts it in slot 5,
    // over an input channel, and leaves slot 6 with nothing to carry.
    for (const Slots& sl : slotSets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " back slot " << sl.back);
            const ULONG rate = 48000;
            const size_t frames = 12 * kFrame;
            std::vector<double> in(frames * 6), out(frames * 7, -9.0);
            for (size_t i = 0; i < frames; i++) {
                double x = 0.5 * sin(2 * kPi * 1000.0 * i / rate);
                // A different constant in each slot, so a channel copied to the wrong place is
                // seen: slot 2 holds 0.3 and must come out as 0.212.
                for (int k = 0; k < 6; k++) in[i * 6 + k] = 0.1 * (k + 1);
                in[i * 6 + sl.a] = c.ls * x;
                in[i * 6 + sl.b] = c.rs * x;
            }
            CDPLDec d;
            DPL_PARAM p = Param(3, rate, 0, 0.0f);
            ASSERT_EQ(d.Init(&p), S_OK);
            // The count given is in input values, 9216, but the result counts output values,
            // 10752, as frames grow from six slots to seven.
            for (size_t f = 0; f < frames; f += kFrame)
                ASSERT_EQ(d.flEXDec(&in[f * 6], &out[f * 7], kFrame * 6, sl.a, sl.b, sl.back), kFrame * 7);
            const double amp = 0.5 / sqrt(2.0);
            const size_t from = frames - 4800;
            EXPECT_NEAR(Rms(out, 7, sl.a, from, frames) / amp, c.wantA, 0.01);
            EXPECT_NEAR(Rms(out, 7, sl.b, from, frames) / amp, c.wantB, 0.01);
            EXPECT_NEAR(Rms(out, 7, sl.back, from, frames) / amp, c.wantBack, 0.01);
            for (int k = 0; k < 7; k++) {  // the other slots: the input at -3 dB
                if ((ULONG)k == sl.a || (ULONG)k == sl.b || (ULONG)k == sl.back) continue;
                double want = k < 6 ? 0.1 * (k + 1) * h : 0.0;
                EXPECT_NEAR(out[(frames - 1) * 7 + k], want, 1e-12) << "slot " << k;
            }
        }
    }
}

TEST(DplBackChannel, ForcesThreeChannelsWithoutAutobalanceAndChecksSlots)
{
    CDPLDec d;
    DPL_PARAM p = Param(7, 48000, DPL_OPT_AUTOBALANCE | DPL_OPT_NO_SURROUND_LPF);
    ASSERT_EQ(d.Init(&p), S_OK);
    std::vector<double> in(6 * 16, 0.1), out(7 * 16, -9.0);
    struct Case {
        ULONG a, b, back;
        // Input slots run from 0 to 5 and the back slot from 0 to 6; a value outside gives 0, and
        // the last row shows the highest back slot accepted.
        LONG want;
    } cases[] = {{6, 4, 6, 0}, {3, 6, 5, 0}, {3, 4, 7, 0}, {3, 4, 6, 7 * 16}};
    for (const Case& c : cases)
        EXPECT_EQ(d.flEXDec(in.data(), out.data(), 6 * 16, c.a, c.b, c.back), c.want) << c.a << c.b << c.back;
    DPL_PARAM g = {};
    ASSERT_EQ(d.GetParam(&g), S_OK);
    // The change shows in the stored parameters, not just in that call: mode 7 has become 3 and
    // autobalance is off, while the low-pass bypass stays as set.
    EXPECT_EQ(g.mode, 3);
    EXPECT_EQ(g.flags, (ULONG)DPL_OPT_NO_SURROUND_LPF);
}

// Power of the signal near one frequency, averaged over 1024-sample pieces.
double BandPower(const std::vector<double>& v, ULONG rate, double hz)
{
    // Needs at least 1024 samples, since with no whole piece the mean would be 0 / 0; a shorter
    // tail is left out.
    const size_t n = 1024;
    double sum = 0.0;
    size_t pieces = 0;
    for (size_t at = 0; at + n <= v.size(); at += n, pieces++) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < n; i++) {
            // A Hann window, which keeps the strong middle band from spilling into the
            // measurements at 60 Hz and 8 kHz.
            double w = 0.5 - 0.5 * cos(2 * kPi * i / n);
            re += w * v[at + i] * cos(2 * kPi * hz * i / rate);
            im += w * v[at + i] * sin(2 * kPi * hz * i / rate);
        }
        // Adding the squares of the cosine and sine sums makes the result independent of the
        // phase.
        sum += re * re + im * im;
    }
    return sum / pieces;
}

TEST(DplPinkNoise, DeterministicAndRunsOn)
{
    for (ULONG rate : {48000UL, 44100UL, 32000UL}) {
        SCOPED_TRACE(rate);
        DPL_PARAM p = Param(7, rate, DPL_OPT_AUTOBALANCE);
        CDPLDec a, b;
        ASSERT_EQ(a.Init(&p), S_OK);
        ASSERT_EQ(b.Init(&p), S_OK);
        const size_t frames = 16 * kFrame;
        std::vector<double> one(frames * 6), two(frames * 6);
        ASSERT_EQ(a.flPinkNoise(one.data(), (LONG)one.size()), (LONG)one.size());
        // Asks for five values more than a frame block and must get 9216 back: an incomplete frame
        // is not produced, and the next call continues exactly where this one ended.
        for (size_t f = 0; f < frames; f += kFrame) ASSERT_EQ(b.flPinkNoise(&two[f * 6], kFrame * 6 + 5), kFrame * 6);
        ASSERT_EQ(one, two);  // frame by frame the signal runs on

        std::vector<double> mono(frames);
        for (size_t i = 0; i < frames; i++) {
            for (int k = 1; k < 6; k++) ASSERT_EQ(one[i * 6 + k], one[i * 6]);
            mono[i] = one[i * 6];
        }
        // No repetition a few frames later (a generator restarted every
        // frame at its kept position would repeat after five).
        for (size_t lag : {5 * (size_t)kFrame}) {
            // Normalised correlation of the signal with itself 7680 frames later: 1 for an exact
            // repeat, near 0 for unrelated noise. The first 2048 frames are left out as start-up.
            double xy = 0.0, xx = 0.0, yy = 0.0;
            for (size_t i = 2048; i + lag < frames; i++) {
                xy += mono[i] * mono[i + lag];
                xx += mono[i] * mono[i];
                yy += mono[i + lag] * mono[i + lag];
            }
            EXPECT_LT(fabs(xy) / sqrt(xx * yy), 0.3) << "lag " << lag;
        }

        // After Init it starts again from the same point.
        ASSERT_EQ(a.Init(&p), S_OK);
        std::vector<double> again(kFrame * 6);
        a.flPinkNoise(again.data(), (LONG)again.size());
        EXPECT_TRUE(std::equal(again.begin(), again.end(), one.begin()));

        // A band of noise around 500 Hz to 1 kHz, little of it far outside.
        double mid = BandPower(mono, rate, 700.0);
        EXPECT_GT(mid, 20.0 * BandPower(mono, rate, 60.0));
        EXPECT_GT(mid, 100.0 * BandPower(mono, rate, 8000.0));
        double rms = Rms(mono, 1, 0, 0, frames);
        EXPECT_GT(rms, 0.01);
        EXPECT_LT(rms, 1.0);
    }
    CDPLDec d;
    // Init accepts this rate, but there is no test signal for it: the call returns 0 and leaves
    // the buffer as it was.
    DPL_PARAM p = Param(7, 22050, 0);
    ASSERT_EQ(d.Init(&p), S_OK);
    std::vector<double> out(kFrame * 6, -9.0);
    EXPECT_EQ(d.flPinkNoise(out.data(), (LONG)out.size()), 0);
    EXPECT_EQ(out[0], -9.0);
}

}  // namespace
