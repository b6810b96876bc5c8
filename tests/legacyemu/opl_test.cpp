// The FM synthesizer against the published OPL2/OPL3 register map and
// frequency relation, and against adplug's OPL3 emulator on the same register
// streams (pitch, relative level, envelope time ratios, LFO rates).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "measure.h"
#include "opl.h"
#include "oplharness.h"

using namespace oplharness;

namespace {

constexpr double kRate = kOplSampleRate;

// Published multipliers of register 0x20 bits 0-3.
constexpr double kPublishedMultiple[16] = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 12, 15, 15};

// Published relation: f = F-number x 49,716 x 2^(block - 20) x multiple.
double PublishedFrequency(int fnum, int block, int mult)
{
    return fnum * 49716.0 * std::pow(2.0, block - 20) * kPublishedMultiple[mult];
}

using Renderer = std::vector<short> (*)(const Script&, int);
struct Emulator {
    const char* name;
    Renderer render;
};
const Emulator kEmulators[] = {{"ours", RenderOurs}, {"reference", RenderReference}};

double SideRms(const std::vector<short>& out, int side, int from, int count)
{
    return measure::Rms(measure::Side(out, side, from, count));
}

// A 1553.6 Hz tone: exactly 16 frames a period in this synthesizer.
constexpr int kToneFnum = 0x200, kToneBlock = 6, kTonePeriod = 16;

// ---------------------------------------------------------------------------

TEST(OplTimer, StatusFollowsStartMaskAndInterruptReset)
{
    struct Case {
        std::vector<int> writes;  // values written to register 4
        int status;
    };
    const Case cases[] = {
        {{0x21, 0x80}, 0xC0},  // timer 1 started, timer 2 masked; reset re-reports
        {{0x61}, 0x00},        // timer 1 started but masked
        {{0x61, 0x80}, 0x00},
        {{0x02}, 0xA0},              // timer 2 only
        {{0x03}, 0xE0},              // both
        {{0x42, 0x80}, 0xA0},        // timer 1 masked, timer 2 running
        {{0x03, 0x00}, 0x00},        // stopped
        {{0x03, 0x60, 0x80}, 0x00},  // a control write without start bits
    };
    for (const Case& c : cases) {
        OplSynth s;
        OplReset(&s);
        for (int v : c.writes) OplWriteRegister(&s, 0, 0x04, v);
        EXPECT_EQ(OplStatus(&s), c.status) << "first write 0x" << std::hex << c.writes[0];
    }
    // Register 4 of the second bank switches four-operator pairs, not timers.
    OplSynth s;
    OplReset(&s);
    OplWriteRegister(&s, 1, 0x05, 0x01);
    OplWriteRegister(&s, 1, 0x04, 0x03);
    EXPECT_EQ(OplStatus(&s), 0);
    OplReset(&s);
    EXPECT_EQ(OplStatus(&s), 0);
}

TEST(OplLevels, TotalLevelFactors)
{
    const struct {
        int tl, factor;
    } cases[] = {{0, 1920}, {8, 960}, {63, 8}};
    for (const auto& c : cases) {
        OplSynth s;
        OplReset(&s);
        OplWriteRegister(&s, 0, 0x43, c.tl);
        EXPECT_EQ(s.op[3].totalLevelFactor, c.factor) << "total level " << c.tl;
    }
}

// Level in dB relative to total level 0 follows the register map's 0.75 dB a
// step, and the key-scale attenuation its published table (6 dB/octave row
// for block 7: 0 18 24 27.75 30 32.25 33.75 35.25 36 37.5 38.25 39 39.75
// 40.5 41.25 42, 6 dB less each block down), halved for 3 dB, quartered for
// 1.5 dB per octave.
TEST(OplLevels, TotalLevelAndKeyScaleAttenuation)
{
    struct Case {
        int tl, ksl, fnum, block;
        double db;
    };
    const Case cases[] = {
        {4, 0, 0x200, 4, -3.0},   {8, 0, 0x200, 4, -6.0},  {16, 0, 0x200, 4, -12.0}, {24, 0, 0x200, 4, -18.0},
        {40, 0, 0x200, 4, -30.0}, {0, 1, 0x3FF, 7, -21.0}, {0, 2, 0x3FF, 7, -10.5},  {0, 3, 0x3FF, 7, -42.0},
        {0, 1, 0x200, 5, -12.0},  {0, 3, 0x200, 5, -24.0}, {0, 3, 0x100, 2, 0.0},
    };
    const int frames = 2048;
    for (const Emulator& e : kEmulators) {
        for (const Case& c : cases) {
            Script ref, test;
            AddTone(ref, 0, 0, 0, c.fnum, c.block, 1);
            AddVoice(test, 0, 0, 0, OpRegs{}, Sustained(1, (c.ksl << 6) | c.tl), 0x30, c.fnum, c.block);
            double level = measure::Db(SideRms(e.render(test, frames), 0, 1024, 1024) /
                                       SideRms(e.render(ref, frames), 0, 1024, 1024));
            EXPECT_NEAR(level, c.db, 0.6) << e.name << " tl " << c.tl << " ksl " << c.ksl << " block " << c.block;
        }
    }
}

TEST(OplPitch, FollowsPublishedRelationOverBlocksAndMultiples)
{
    struct Case {
        int fnum, block, mult;
    };
    const Case cases[] = {
        {0x244, 4, 1}, {0x3FF, 0, 15}, {0x300, 2, 3}, {0x155, 3, 11}, {0x1CA, 5, 13}, {0x2AE, 6, 1},
        {0x16B, 7, 2}, {0x3FF, 7, 0},  {0x0C8, 4, 4}, {0x3FF, 3, 7},  {0x123, 5, 5},  {0x200, 1, 9},
    };
    const int frames = 4096;
    for (const Emulator& e : kEmulators) {
        for (const Case& c : cases) {
            Script s;
            AddTone(s, 0, 0, 0, c.fnum, c.block, c.mult);
            double expected = PublishedFrequency(c.fnum, c.block, c.mult);
            double f =
                measure::PeakFrequency(measure::Side(e.render(s, frames + 256), 0, 256, frames), kRate, 50, kRate / 2);
            EXPECT_NEAR(f / expected, 1.0, 0.005)
                << e.name << " fnum " << c.fnum << " block " << c.block << " mult " << c.mult << ": " << f;
        }
    }
}

// Every channel of both banks through the published operator offsets: the
// tone appears at that channel's pitch and nowhere else is keyed.
TEST(OplRegisterMap, ChannelsAndOperatorOffsetsOfBothBanks)
{
    const int frames = 2048;
    for (const Emulator& e : kEmulators) {
        for (int bank = 0; bank < 2; ++bank) {
            for (int ch = 0; ch < 9; ++ch) {
                Script s;
                AddOpl3(s);
                int fnum = 0x180 + 0x20 * ch + 0x08 * bank;
                AddTone(s, 0, bank, ch, fnum, 5, 1);
                auto out = e.render(s, frames);
                double f = measure::PeakFrequency(measure::Side(out, 0, 1024, 1024), kRate, 50, kRate / 2);
                EXPECT_NEAR(f / PublishedFrequency(fnum, 5, 1), 1.0, 0.005)
                    << e.name << " bank " << bank << " ch " << ch;
                EXPECT_GT(SideRms(out, 0, 1024, 1024), 1000) << e.name << " bank " << bank << " ch " << ch;
            }
        }
    }
}

TEST(OplRegisterMap, SecondBankInOpl2ModeAddressesFirstBank)
{
    Script s;
    AddTone(s, 0, 1, 0, 0x244, 4, 1);  // every register through the second bank
    OplSynth synth;
    OplReset(&synth);
    for (const Write& w : s) OplWriteRegister(&synth, w.bank, w.reg, w.value);
    EXPECT_EQ(synth.ch[0].keyOn, 1);
    EXPECT_EQ(synth.ch[9].keyOn, 0);
    auto out = RenderOurs(s, 4096);
    double f = measure::PeakFrequency(measure::Side(out, 0, 1024, 2048), kRate, 50, kRate / 2);
    EXPECT_NEAR(f / PublishedFrequency(0x244, 4, 1), 1.0, 0.005);
}

// Register 0xC0 bits 4 and 5 route a channel to the left and right outputs
// in OPL3 mode; OPL2 mode plays every channel on both.
TEST(OplRegisterMap, StereoOutputBits)
{
    struct Case {
        bool opl3;
        int c0;
        bool left, right;
    };
    const Case cases[] = {
        {true, 0x00, false, false}, {true, 0x10, true, false}, {true, 0x20, false, true},
        {true, 0x30, true, true},   {false, 0x00, true, true}, {false, 0x10, true, true},
    };
    for (const Emulator& e : kEmulators) {
        for (const Case& c : cases) {
            Script s;
            if (c.opl3) AddOpl3(s);
            AddTone(s, 0, c.opl3 ? 1 : 0, 2, 0x244, 4, 1, c.c0);
            auto out = e.render(s, 2048);
            EXPECT_EQ(SideRms(out, 0, 512, 1024) > 500, c.left) << e.name << " c0 " << c.c0 << " opl3 " << c.opl3;
            EXPECT_EQ(SideRms(out, 1, 512, 1024) > 500, c.right) << e.name << " c0 " << c.c0 << " opl3 " << c.opl3;
        }
    }
}

// Fraction of the power within 3 bins of the strongest component: near 1
// for a plain tone, small for a strongly modulated one.
double Purity(const std::vector<double>& x)
{
    std::vector<measure::Complex> a(x.begin(), x.end());
    for (size_t i = 0; i < a.size(); ++i) a[i] *= 0.5 - 0.5 * std::cos(2 * M_PI * i / a.size());
    measure::Fft(a);
    size_t half = a.size() / 2, best = 1;
    double total = 0;
    for (size_t k = 1; k < half; ++k) {
        total += std::norm(a[k]);
        if (std::norm(a[k]) > std::norm(a[best])) best = k;
    }
    double peak = 0;
    for (size_t k = best - 3; k <= best + 3; ++k) peak += std::norm(a[k]);
    return peak / total;
}

// Four-operator channels: pairs 0+3, 1+4, 2+5 of each bank (register 0x104
// bits 0-5), connected as the register map draws them from bit 0 of the
// first and second channel's 0xC0: 00 1-2-3-4, 01 1-2 + 3-4, 10 1 + 2-3-4,
// 11 1 + 2-3 + 4. With some operators loud and the rest nearly silent, the
// channel is heard when a loud operator is a carrier, and its tone is spread
// when a loud carrier's modulator is loud too.
TEST(OplRegisterMap, FourOperatorConnections)
{
    struct Graph {
        bool carrier[4];
        int modulator[4];  // operator (0-3) feeding each, -1 none
    };
    const Graph graphs[4] = {
        {{false, false, false, true}, {-1, 0, 1, 2}},
        {{false, true, false, true}, {-1, 0, -1, 2}},
        {{true, false, false, true}, {-1, -1, 1, 2}},
        {{true, false, true, true}, {-1, -1, 1, -1}},
    };
    const struct {
        int bit, bank, first;  // enable bit of 0x104, bank, first channel in it
    } pairs[] = {{0, 0, 0}, {5, 1, 2}};
    const int loudSets[] = {0x1, 0x2, 0x4, 0x8, 0x3, 0x6, 0xC};
    for (const Emulator& e : kEmulators) {
        for (const auto& p : pairs) {
            int slots[4] = {kModulatorSlot[p.first], kModulatorSlot[p.first] + 3, kModulatorSlot[p.first + 3],
                            kModulatorSlot[p.first + 3] + 3};
            for (int alg = 0; alg < 4; ++alg) {
                const Graph& g = graphs[alg];
                for (int loud : loudSets) {
                    bool heard = false, spread = false;
                    for (int i = 0; i < 4; ++i) {
                        if ((loud >> i & 1) && g.carrier[i]) {
                            heard = true;
                            spread |= g.modulator[i] >= 0 && (loud >> g.modulator[i] & 1);
                        }
                    }
                    Script s;
                    AddOpl3(s);
                    s.push_back({0, 1, 0x04, 1 << p.bit});
                    for (int i = 0; i < 4; ++i) AddOp(s, 0, p.bank, slots[i], Sustained(1, (loud >> i & 1) ? 0 : 0x3F));
                    s.push_back({0, p.bank, 0xC0 + p.first, 0x30 | (alg >> 1)});
                    s.push_back({0, p.bank, 0xC0 + p.first + 3, 0x30 | (alg & 1)});
                    // 388 Hz, so that the spread tone stays below half the rate.
                    s.push_back({0, p.bank, 0xA0 + p.first, 0x00});
                    s.push_back({0, p.bank, 0xB0 + p.first, 0x20 | (4 << 2) | 2});
                    auto x = measure::Side(e.render(s, 1536), 0, 512, 1024);
                    double level = measure::Rms(x);
                    std::string what = std::string(e.name) + " pair bit " + std::to_string(p.bit) + " connection " +
                                       std::to_string(alg) + " loud set " + std::to_string(loud);
                    EXPECT_EQ(level > 1000, heard) << what << " rms " << level;
                    if (heard) {
                        EXPECT_EQ(Purity(x) < 0.5, spread) << what << " purity " << Purity(x);
                    }
                }
            }
        }
    }
}

TEST(OplEnvelope, AttackRate15ReachesFullLevelAtFirstUpdate)
{
    // Frames 32-63 are the first period after the first envelope update.
    struct Case {
        int r60;
        bool full;
    };
    const Case cases[] = {{0xF0, true}, {0xA0, false}};
    for (const Emulator& e : kEmulators) {
        for (const Case& c : cases) {
            Script s;
            OpRegs car = Sustained(1);
            car.r60 = c.r60;
            AddVoice(s, 0, 0, 0, OpRegs{}, car, 0x30, kToneFnum, kToneBlock);
            auto out = e.render(s, 4096);
            double ratio = SideRms(out, 0, 32, 32) / SideRms(out, 0, 2048, 1024);
            if (c.full) {
                EXPECT_NEAR(ratio, 1.0, 0.05) << e.name;
            } else {
                EXPECT_LT(ratio, 0.7) << e.name;
            }
        }
    }
}

// Key-off release: each step of the effective rate (rate x 4 + key-scale
// offset) shortens the time by 2^(1/4), a rate step halves it. Measured as
// the time from 6 dB to 46 dB below the held level.
TEST(OplEnvelope, ReleaseTimesScaleWithRate)
{
    struct Case {
        int rate, ksr, fnum, block, mult;
        int row;  // published effective rate
    };
    const Case cases[] = {
        {6, 0, 0x200, 4, 2, 26},  {7, 0, 0x200, 4, 2, 30},  {8, 0, 0x200, 4, 2, 34}, {9, 0, 0x200, 4, 2, 38},
        {10, 0, 0x200, 4, 2, 42}, {6, 1, 0x200, 1, 15, 27}, {6, 1, 0x200, 5, 1, 35}, {6, 1, 0x200, 7, 0, 39},
    };
    const int hold = 2048;
    for (const Emulator& e : kEmulators) {
        double base = 0;
        for (const Case& c : cases) {
            Script s;
            OpRegs car = Sustained(c.mult);
            car.r20 |= c.ksr << 4;
            car.r80 = c.rate;
            AddVoice(s, 0, 0, 0, OpRegs{}, car, 0x30, c.fnum, c.block);
            s.push_back({hold, 0, 0xB0, (c.block << 2) | (c.fnum >> 8)});
            int frames = hold + (int)(1.2 * kRate * std::pow(2.0, (26 - c.row) / 4.0));
            auto env = measure::Envelope(measure::Side(e.render(s, frames), 0, 0, frames), 32);
            size_t off = hold / 32;
            double held = env[off - 4];
            double t6 = measure::FallTime(env, off - 1, held / 2), t46 = measure::FallTime(env, off - 1, held / 200);
            ASSERT_GT(t6, 0) << e.name << " row " << c.row;
            ASSERT_GT(t46, 0) << e.name << " row " << c.row;
            double t = t46 - t6;
            if (c.row == 26) base = t;
            double expected = std::pow(2.0, (26 - c.row) / 4.0);
            EXPECT_NEAR(t / base / expected, 1.0, 0.06)
                << e.name << " row " << c.row << ": " << t * 32 / kRate * 1000 << " ms";
        }
    }
}

// Tremolo about 3.7 Hz and vibrato about 6.1 Hz (the register map's
// 49,716 / 13,440 and 49,716 / 8,192).
TEST(OplLfo, TremoloAndVibratoRates)
{
    const int frames = 1 << 15;
    for (const Emulator& e : kEmulators) {
        for (int vibrato = 0; vibrato < 2; ++vibrato) {
            Script s;
            s.push_back({0, 0, 0xBD, 0xC0});  // deep tremolo and vibrato
            OpRegs car = Sustained(1);
            car.r20 |= vibrato ? 0x40 : 0x80;
            AddVoice(s, 0, 0, 0, OpRegs{}, car, 0x30, kToneFnum, kToneBlock);
            auto demod = measure::Demodulate(measure::Side(e.render(s, frames), 0, 0, frames), kTonePeriod);
            std::vector<double> series;
            for (size_t i = 1; i < demod.size(); ++i) {
                series.push_back(vibrato ? std::arg(demod[i] / demod[i - 1]) : std::abs(demod[i]));
            }
            series.resize(measure::PowerOfTwoBelow(series.size()));
            double f = measure::PeakFrequency(series, kRate / kTonePeriod, 1, 20);
            double expected = vibrato ? 49716.0 / 8192 : 49716.0 / 13440;
            EXPECT_NEAR(f / expected, 1.0, 0.02) << e.name << (vibrato ? " vibrato " : " tremolo ") << f;
        }
    }
}

// Rhythm mode: channels 0-6 stay melodic (6 is the bass drum), the five
// voices sound only while their bit of register 0xBD is set, and channels 7
// and 8 are no longer melodic.
TEST(OplRhythm, VoicesFollowTheirBits)
{
    Script setup;
    for (int ch = 6; ch < 9; ++ch) {
        OpRegs op = Sustained(1);
        AddOp(setup, 0, 0, kModulatorSlot[ch], op);
        AddOp(setup, 0, 0, kModulatorSlot[ch] + 3, op);
        setup.push_back({0, 0, 0xC0 + ch, 0x31});
        setup.push_back({0, 0, 0xA0 + ch, 0x44 + 0x20 * ch});
        setup.push_back({0, 0, 0xB0 + ch, 0x12});  // block 4, not keyed
    }
    const struct {
        int bits;
        const char* voice;
    } cases[] = {{0x10, "bass drum"}, {0x08, "snare"}, {0x04, "tom-tom"}, {0x02, "cymbal"}, {0x01, "hi-hat"}};
    for (const Emulator& e : kEmulators) {
        for (const auto& c : cases) {
            Script on = setup, off = setup;
            on.push_back({0, 0, 0xBD, 0x20 | c.bits});
            off.push_back({0, 0, 0xBD, 0x20});
            EXPECT_GT(SideRms(e.render(on, 2048), 0, 512, 1024), 300) << e.name << " " << c.voice;
            EXPECT_LT(SideRms(e.render(off, 2048), 0, 512, 1024), 20) << e.name << " " << c.voice;
        }
    }
}

TEST(OplRhythm, ChannelsZeroToSixStayMelodicSevenAndEightDoNot)
{
    // Channel 0 and channel 8 play ordinary tones (silent modulator, loud
    // carrier); in rhythm mode channel 8's carrier is the cymbal.
    Script melodic;
    AddTone(melodic, 0, 0, 0, 0x244, 4, 1);
    AddTone(melodic, 0, 0, 8, 0x2E0, 5, 1);
    Script rhythm = melodic;
    rhythm.push_back({0, 0, 0xBD, 0x20});
    const double f0 = PublishedFrequency(0x244, 4, 1), f8 = PublishedFrequency(0x2E0, 5, 1);
    for (const Emulator& e : kEmulators) {
        auto band = [&](const std::vector<short>& out, double f) {
            auto x = measure::Side(out, 0, 1024, 4096);
            return measure::PeakFrequency(x, kRate, f * 0.97, f * 1.03);
        };
        auto m = e.render(melodic, 6144), r = e.render(rhythm, 6144);
        EXPECT_NEAR(band(m, f0) / f0, 1.0, 0.005) << e.name;
        EXPECT_NEAR(band(m, f8) / f8, 1.0, 0.005) << e.name;
        EXPECT_NEAR(band(r, f0) / f0, 1.0, 0.005) << e.name;
        // Channel 8's tone is gone: the strongest component near it is not it.
        double near8 = band(r, f8);
        EXPECT_GT(std::abs(near8 / f8 - 1.0), 0.005) << e.name << " " << near8;
    }
    // The state says the same: seven melodic channels of the first bank.
    OplSynth s;
    OplReset(&s);
    OplWriteRegister(&s, 0, 0xBD, 0x20);
    EXPECT_EQ(s.melodicChannels, 7);
    OplWriteRegister(&s, 0, 0xBD, 0x00);
    EXPECT_EQ(s.melodicChannels, 9);
}

// Many full-scale operators at once: the output saturates at +-32767 and
// never wraps to the other sign.
TEST(OplOutput, ClipsWithoutWrapping)
{
    auto stream = [](int tl, int kind) {
        Script s;
        AddOpl3(s);
        if (kind == 0) {  // 18 additive channels, both operators loud
            for (int bank = 0; bank < 2; ++bank)
                for (int ch = 0; ch < 9; ++ch)
                    AddVoice(s, 0, bank, ch, Sustained(1, tl), Sustained(1, tl), 0x31, 0x244, 4);
        } else if (kind == 1) {  // six four-operator channels: 1 + 2-3 + 4
            s.push_back({0, 1, 0x04, 0x3F});
            for (int bank = 0; bank < 2; ++bank) {
                for (int ch = 0; ch < 3; ++ch)  // operator 2 stays quiet
                    AddVoice(s, 0, bank, ch, Sustained(1, tl), Sustained(1, 0x3F), 0x31, 0x244, 4);
                for (int ch = 3; ch < 9; ++ch)
                    AddVoice(s, 0, bank, ch, Sustained(1, tl), Sustained(1, tl), 0x31, 0x244, 4);
            }
        } else {  // rhythm: every voice plus the melodic channels
            for (int ch = 0; ch < 9; ++ch) AddVoice(s, 0, 0, ch, Sustained(1, tl), Sustained(1, tl), 0x31, 0x244, 4);
            s.push_back({0, 0, 0xBD, 0x3F});
        }
        return s;
    };
    for (int kind = 0; kind < 3; ++kind) {
        auto loud = RenderOurs(stream(0, kind), 4096);
        auto quiet = RenderOurs(stream(40, kind), 4096);
        int hi = -40000, lo = 40000, wrapped = 0;
        for (size_t i = 0; i < loud.size(); ++i) {
            hi = std::max<int>(hi, loud[i]);
            lo = std::min<int>(lo, loud[i]);
            if (std::abs(quiet[i]) > 100 && (loud[i] > 0) != (quiet[i] > 0)) ++wrapped;
        }
        EXPECT_EQ(hi, 32767) << "kind " << kind;
        EXPECT_EQ(lo, -32767) << "kind " << kind;
        EXPECT_EQ(wrapped, 0) << "kind " << kind;
    }
}

}  // namespace
