// The port map and ownership, the MPU-401 UART (compared with mido reading
// the same byte streams) and the FM output stream (its note's pitch checked
// by DFT against the published OPL formula F x mult x 49,716 x 2^(block-20)).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "cardrig.h"

using namespace tvtest;

namespace {

TEST(Ports, OnlyTheOwnerReachesTheCard)
{
    CardRig rig;
    rig.ResetDsp();  // kVm takes the card
    EXPECT_EQ(rig.platform.untranslated, (std::vector<std::pair<ULONG, ULONG>>{{1, kVm}, {5, kVm}}));
    const USHORT ports[] = {0x220, 0x224, 0x225, 0x22A, 0x22C, 0x22E, 0x22F, 0x330, 0x331, 0x388, 0x389};
    for (USHORT port : ports) EXPECT_EQ(rig.In(port, kOtherVm), 0xFF) << std::hex << port;
    rig.Out(0x226, 1, kOtherVm);
    rig.Out(0x226, 0, kOtherVm);
    rig.Out(0x388, 0x20, kOtherVm);
    rig.Out(0x389, 0x01, kOtherVm);
    EXPECT_EQ(rig.In(0x22E), 0x7F);
    EXPECT_EQ(rig.audio.Count(), 0u);
    TH16DmaEvent e = {kOtherVm, 1, kGuestBase, 4096, nullptr, 0x58, 0};
    EXPECT_EQ(DmaVirtualizeHandler(TH16DmaStateChange, &rig.card, &e), 1u);

    // Once the owner's program has ended, the next VM takes the card.
    rig.platform.Lock();
    ReleaseCard(&rig.card);
    rig.platform.Unlock();
    rig.Out(0x226, 1, kOtherVm);
    rig.Out(0x226, 0, kOtherVm);
    EXPECT_EQ(rig.In(0x22A, kOtherVm), 0xAA);
    EXPECT_EQ(rig.In(0x22E), 0xFF);
}

TEST(Ports, RoutedByRangeAndOffset)
{
    // The MPU-401 at 0x338 and the FM ports at 0x38C: each range keeps its
    // own rows whatever the base's low digit.
    CardRig rig(0x240, 0x338, 0x38C);
    rig.Out(0x339, 0x3F);
    EXPECT_EQ(rig.In(0x338), 0xFE);
    EXPECT_EQ(rig.audio.midi.opens, std::vector<LONG>{-1});
    EXPECT_EQ(rig.audio.Count(), 0u);
    rig.Out(0x38C, 0x20);
    rig.Out(0x38D, 0x01);
    EXPECT_EQ(rig.audio.Count(), 1u);
    rig.Out(0x246, 1);
    rig.Out(0x246, 0);
    EXPECT_EQ(rig.In(0x24A), 0xAA);
    // Reads without a handler, and ports outside the ranges, leave the byte.
    for (USHORT port : {0x241, 0x246, 0x24C + 0x10, 0x33A, 0x33C, 0x390})
        EXPECT_EQ(rig.In(USHORT(port), kVm, 0x5C), 0x5C) << std::hex << port;
}

TEST(Mpu, ResetAcknowledge)
{
    CardRig rig;
    rig.Out(0x331, 0xFF);
    EXPECT_EQ(rig.In(0x331) & 0x80, 0);
    EXPECT_EQ(rig.In(0x330), 0xFE);
    EXPECT_EQ(rig.In(0x331) & 0x80, 0x80);
}

// mido's reading of each byte stream, as message words.
std::vector<std::vector<ULONG>> MidoWords(const std::vector<std::vector<UCHAR>>& streams)
{
    std::string cmd = "/usr/bin/python3 " + std::string(getenv("TV_SOURCE_DIR")) + "/tests/legacyemu/midi_reference.py";
    for (const auto& bytes : streams) {
        for (UCHAR b : bytes) {
            char hex[4];
            snprintf(hex, sizeof(hex), " %02X", b);
            cmd += hex;
        }
        cmd += " --";
    }
    std::vector<std::vector<ULONG>> out(1);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[128];
    while (fgets(line, sizeof(line), p)) {
        unsigned b[3] = {0, 0, 0};
        if (line[0] == '-')
            out.emplace_back();
        else if (sscanf(line, "%x %x %x", &b[0], &b[1], &b[2]) >= 2)
            out.back().push_back(b[0] | (b[1] << 8) | (b[2] << 16));
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    out.pop_back();
    return out;
}

TEST(Mpu, UartMessagesMatchAnIndependentReader)
{
    const std::vector<std::vector<UCHAR>> streams = {
        {0x90, 0x3C, 0x40, 0x3C, 0x00},
        {0xC0, 0x05, 0xD3, 0x40, 0x41},
        {0xF0, 0x01, 0x02, 0xF7, 0x90, 0x3C, 0x40},
        {0xB0, 0x07, 0xFE, 0x64, 0x0A, 0xF8, 0x7F},
        {0xE0, 0x00, 0x40, 0x01, 0x02, 0x03},
        {0x80, 0x3C, 0x40, 0xF2, 0x01, 0x02, 0x03},
        {0x45, 0x90, 0x40, 0x7F, 0xA0, 0x40},
    };
    std::vector<std::vector<ULONG>> expected = MidoWords(streams);
    ASSERT_EQ(expected.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        CardRig rig;
        rig.Out(0x331, 0x3F);
        EXPECT_EQ(rig.In(0x330), 0xFE);
        for (UCHAR b : streams[i]) rig.Out(0x330, b);
        EXPECT_FALSE(expected[i].empty()) << i;
        EXPECT_EQ(rig.audio.midi.words, expected[i]) << i;
    }
}

TEST(Mpu, UartModeLifecycle)
{
    CardRig rig;
    rig.Out(0x330, 0x90);  // command mode: data ignored
    rig.Out(0x331, 0x3F);
    rig.Out(0x331, 0x3F);  // ignored in UART mode
    EXPECT_EQ(rig.audio.midi.refs, 1);
    rig.Out(0x330, 0x90);
    rig.Out(0x330, 0x3C);
    rig.Out(0x330, 0x40);
    rig.Out(0x331, 0xFF);
    EXPECT_EQ(rig.audio.midi.closes, 1);
    EXPECT_EQ(rig.audio.midi.refs, 0);
    rig.Out(0x330, 0x3C);
    rig.Out(0x330, 0x00);
    EXPECT_EQ(rig.audio.midi.words, std::vector<ULONG>{0x403C90});
    EXPECT_EQ(rig.audio.midi.misuse, 0);

    CardRig none;
    none.audio.midiAvailable = false;
    none.Out(0x331, 0x3F);
    EXPECT_EQ(none.In(0x330), 0xFE);
    none.Out(0x330, 0x90);
    none.Out(0x330, 0x3C);
    none.Out(0x330, 0x40);
    EXPECT_TRUE(none.audio.midi.words.empty());
}

TEST(Mpu, EachCardKeepsItsOwnState)
{
    CardRig a, b;
    a.Out(0x331, 0x3F);
    a.Out(0x330, 0x90);
    b.Out(0x331, 0x3F);
    b.Out(0x330, 0xC0);
    b.Out(0x330, 0x05);
    a.Out(0x330, 0x3C);
    a.Out(0x330, 0x40);
    EXPECT_EQ(a.audio.midi.words, std::vector<ULONG>{0x403C90});
    EXPECT_EQ(b.audio.midi.words, std::vector<ULONG>{0x05C0});
}

void Fm(CardRig& rig, UCHAR reg, UCHAR value)
{
    rig.Out(0x388, reg);
    rig.Out(0x389, value);
}

// A pure tone on channel 0: a silent modulator under a sustained carrier.
void Note(CardRig& rig, ULONG fnum, ULONG block, ULONG mult)
{
    Fm(rig, 0x20, UCHAR(0x20 | mult));
    Fm(rig, 0x23, UCHAR(0x20 | mult));
    Fm(rig, 0x40, 0x3F);
    Fm(rig, 0x43, 0x00);
    Fm(rig, 0x60, 0xF0);
    Fm(rig, 0x63, 0xF0);
    Fm(rig, 0x80, 0x00);
    Fm(rig, 0x83, 0x00);
    Fm(rig, 0xC0, 0x30);
    Fm(rig, 0xA0, UCHAR(fnum & 0xFF));
    Fm(rig, 0xB0, UCHAR(0x20 | (block << 2) | (fnum >> 8)));
}

// Power of the DFT of x at frequency f (Goertzel's recurrence).
double Magnitude(const std::vector<double>& x, double f, double rate)
{
    double c = 2 * cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

double PeakFrequency(const std::vector<double>& x, double rate)
{
    double best = 0, bestF = 0;
    // Steps of 6 Hz stay within the main lobe of the Hann window (+-6 Hz at
    // 8,192 samples), then a fine search around the best.
    for (double f = 50; f < 3000; f += 6) {
        double m = Magnitude(x, f, rate);
        if (m > best) best = m, bestF = f;
    }
    double centre = bestF;
    for (double f = centre - 6; f <= centre + 6; f += 0.1) {
        double m = Magnitude(x, f, rate);
        if (m > best) best = m, bestF = f;
    }
    return bestF;
}

TEST(FmStream, PlaysTheNoteAtItsPitch)
{
    struct {
        ULONG fnum, block, mult;
    } cases[] = {{580, 4, 1}, {456, 5, 2}};
    for (const auto& c : cases) {
        CardRig rig;
        Note(rig, c.fnum, c.block, c.mult);
        StreamDouble* s = rig.audio.Last();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(rig.audio.Count(), 1u);
        EXPECT_EQ(s->format.BufferLinear, kFmLinear);
        EXPECT_EQ(s->format.BufferBytes, 2048u);
        EXPECT_EQ(s->format.SampleRate, 24861u);
        EXPECT_EQ(s->format.Stereo, 1u);
        EXPECT_EQ(s->format.Bits16, 1u);
        EXPECT_EQ(s->notify, 1024u);
        EXPECT_TRUE(s->loop);

        s->Play(4096 + 8192 * 4);
        std::vector<double> left;
        for (size_t i = 4096; i + 3 < s->played.size(); i += 4)
            left.push_back(double(SHORT(s->played[i] | (s->played[i + 1] << 8))));
        ASSERT_EQ(left.size(), 8192u);
        double peak = 0;
        for (double v : left) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 1000.0);
        for (size_t n = 0; n < left.size(); ++n) left[n] *= 0.5 - 0.5 * cos(2 * M_PI * n / left.size());
        double expected = c.fnum * c.mult * 49716.0 * std::pow(2.0, double(c.block) - 20);
        EXPECT_NEAR(PeakFrequency(left, 24861.0), expected, expected * 0.005) << c.fnum;
    }
}

TEST(FmStream, StopsWhenIdleAndRestartsOnTheNextWrite)
{
    CardRig rig;
    Note(rig, 580, 4, 1);
    StreamDouble* s = rig.audio.Last();
    s->Play(1024 * 400);
    EXPECT_EQ(rig.platform.RunEvents(), 0);
    EXPECT_TRUE(s->Playing());
    s->Play(1024);
    EXPECT_EQ(rig.platform.RunEvents(), 1);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(s->misuse, 0);

    Fm(rig, 0xB0, 0x12);
    ASSERT_EQ(rig.audio.Count(), 2u);
    StreamDouble* again = rig.audio.Last();
    EXPECT_TRUE(again->Playing());
    for (ULONG i = 0; i < 1024; ++i) ASSERT_EQ(rig.card.fmBufferPtr[i], 0) << i;  // restarts silent

    // A write after the stop was scheduled keeps the stream.
    again->Play(1024 * 401);
    Fm(rig, 0xB0, 0x32);
    EXPECT_EQ(rig.platform.RunEvents(), 1);
    EXPECT_TRUE(again->Playing());
}

TEST(FmStream, FailedOpenIsTriedAgain)
{
    CardRig rig;
    rig.audio.failOpens = 1;
    Fm(rig, 0x20, 0x21);
    EXPECT_EQ(rig.audio.Count(), 0u);
    Fm(rig, 0x20, 0x21);
    EXPECT_EQ(rig.audio.Count(), 1u);
}

}  // namespace

namespace {

// Random port bytes, DMA channel events and play-clock steps: the card
// never reads outside the guest's memory, never uses a released stream or
// MIDI out, and keeps its counts inside the guest buffer.
TEST(Ports, RandomAccessesKeepTheCardConsistent)
{
    std::mt19937 random(20261214);
    auto pick = [&](ULONG n) { return ULONG(random() % n); };
    size_t pcmStreams = 0;
    for (int round = 0; round < 4; ++round) {
        CardRig rig;
        rig.Out(0x331, 0x3F);
        for (int step = 0; step < 6000; ++step) {
            switch (pick(8)) {
            case 0:
            case 1:
                // Mostly DSP commands, with parameters that start transfers.
                rig.Out(0x22C, UCHAR(pick(4) ? 0x10 + pick(0xF0) : pick(256)));
                break;
            case 2:
                rig.Out(USHORT(0x220 + pick(16)), UCHAR(pick(256)));
                break;
            case 3:
                rig.In(USHORT(0x220 + pick(16)));
                break;
            case 4:
                rig.Out(USHORT(pick(2) ? 0x330 + pick(2) : 0x388 + pick(4)), UCHAR(pick(256)));
                break;
            case 5: {
                ULONG channel = pick(2) ? 1 : 5;
                ULONG bytes = 1 + pick(8192);
                ULONG linear = kGuestBase + pick(kGuestBytes + 4096);
                rig.DmaState(channel, linear, bytes, UCHAR(0x48 | (pick(2) << 4)), pick(4) == 0);
                break;
            }
            case 6: {
                ULONG address = 0;
                ULONG channel = pick(2) ? 1 : 5;
                ULONG left = rig.DmaCount(channel, &address);
                const TH16Stream& s = channel == 1 ? rig.card.pcm8 : rig.card.pcm16;
                ASSERT_LE(left, s.dmaSize);
                break;
            }
            default:
                rig.audio.PlayAll(1 + pick(3000));
                rig.platform.RunEvents();
                break;
            }
        }
        EXPECT_EQ(rig.audio.readFailures, 0);
        for (auto& s : rig.audio.streams) {
            EXPECT_EQ(s->misuse, 0);
            pcmStreams += s->format.BufferLinear != kFmLinear;
        }
        EXPECT_EQ(rig.audio.midi.misuse, 0);
    }
    EXPECT_GT(pcmStreams, 20u);
}

}  // namespace
