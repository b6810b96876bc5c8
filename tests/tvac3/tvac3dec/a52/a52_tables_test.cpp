// The decoder's tables against the rules and formulas they come from,
// computed here independently.
#include "a52_test_util.h"

#include "ac3stages.h"
#include "ac3tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace a52::tab;

// Modified Bessel function of the first kind, order 0, by its series.
double BesselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 60; k++) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

TEST(TablesTest, WindowIsKaiserBesselDerivedAlpha5)
{
    double kernel[257], total = 0;
    for (int k = 0; k <= 256; k++) {
        double r = (k - 128) / 128.0;
        kernel[k] = BesselI0(M_PI * 5.0 * std::sqrt(1 - r * r));
        total += kernel[k];
    }
    double acc = 0;
    for (int n = 0; n < 256; n++) {
        acc += kernel[n];
        ASSERT_NEAR(window[n], std::sqrt(acc / total), 1e-12) << n;
        // Princen-Bradley: the overlapping halves keep the power.
        ASSERT_NEAR(window[n] * window[n] + window[255 - n] * window[255 - n], 1.0, 1e-12) << n;
    }
}

TEST(TablesTest, TransformTwiddles)
{
    for (int k = 0; k < 128; k++) {
        ASSERT_NEAR(zcos1[k], -std::cos(2 * M_PI * (8 * k + 1) / 4096.0), 1e-15);
        ASSERT_NEAR(zsin1[k], -std::sin(2 * M_PI * (8 * k + 1) / 4096.0), 1e-15);
    }
    for (int k = 0; k < 64; k++) {
        ASSERT_NEAR(zcos2[k], -std::cos(2 * M_PI * (8 * k + 1) / 2048.0), 1e-15);
        ASSERT_NEAR(zsin2[k], -std::sin(2 * M_PI * (8 * k + 1) / 2048.0), 1e-15);
        ASSERT_NEAR(brxcos[k], std::cos(2 * M_PI * k / 128.0), 1e-15);
        ASSERT_NEAR(brxsin[k], std::sin(2 * M_PI * k / 128.0), 1e-15);
    }
    for (int i = 0; i < 128; i++) {
        int r = 0;
        for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
        ASSERT_EQ(bitrevary[i], r);
    }
}

TEST(TablesTest, FrameSizesFollowTheBitRates)
{
    const int kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    const double rates[3] = {48000, 44100, 32000};
    for (int fs = 0; fs < 3; fs++) {
        for (int code = 0; code < 38; code++) {
            double words = kbps[code / 2] * 1000.0 * 1536 / rates[fs] / 16;
            int want = int(words) + (fs == 1 ? (code & 1) : 0);
            EXPECT_EQ(framesizetable[fs][code], want) << fs << " " << code;
        }
    }
}

TEST(TablesTest, CrcIsTheCatalogueCrc16)
{
    // CRC-16 with generator 0x8005, no reflection, initial 0: the check
    // value of "123456789" is 0xFEE8.
    const uint8_t msg[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(a52test::Crc16(msg, 9), 0xFEE8);
    for (int b = 0; b < 256; b++) {
        uint8_t in[2] = {uint8_t(b), 0};
        ASSERT_EQ(crctab[b], a52test::Crc16(in, 1)) << b;
    }
}

TEST(TablesTest, BandStructure)
{
    int bin = 0;
    for (int band = 0; band < 50; band++) {
        EXPECT_EQ(bndtab[band], bin);
        for (int k = 0; k < bndsz[band]; k++, bin++) ASSERT_EQ(masktab[bin], band) << bin;
    }
    EXPECT_EQ(bin, 253);
    // The pointer table only rises, from 0 to 15.
    for (int i = 1; i < 64; i++) ASSERT_GE(pvtab[i], pvtab[i - 1]);
    EXPECT_EQ(pvtab[0], 0);
    EXPECT_EQ(pvtab[63], 15);
    // The log-addition table falls from 64 (equal powers add 3 dB) to 0.
    EXPECT_EQ(latab[0], 64);
    for (int i = 1; i < 256; i++) ASSERT_LE(latab[i], latab[i - 1]);
    EXPECT_EQ(latab[255], 0);
}

TEST(TablesTest, GainsAndGroups)
{
    for (int d = 0; d < 32; d++) {
        double want = d == 0 ? 1.0 : std::pow(2.0, -(31 - d) / 6.0);
        EXPECT_NEAR(-dialmant[d] * std::ldexp(1.0, dialexp[d]), want, 1e-15) << d;
        EXPECT_TRUE(-dialmant[d] >= 0.5 && -dialmant[d] < 1.0) << d;
    }
    for (int i = 0; i < 31; i++) EXPECT_NEAR(phscortab[i], std::pow(2.0, -(i + 9) / 12.0), 1e-15);
    EXPECT_EQ(4 * phscortab[15], 1.0);
    for (int g = 0; g < 27; g++) EXPECT_EQ(ungrp3[g][0] * 9 + ungrp3[g][1] * 3 + ungrp3[g][2], g);
    for (int g = 0; g < 125; g++) EXPECT_EQ(ungrp5[g][0] * 25 + ungrp5[g][1] * 5 + ungrp5[g][2], g);
    for (int g = 0; g < 121; g++) EXPECT_EQ(ungrp11[g][0] * 11 + ungrp11[g][1], g);
    for (int i = 0; i < 15; i++) EXPECT_NEAR(qntz15lev[i], (2.0 * i - 14) / 15, 1e-15);
    for (int i = 0; i < 11; i++) EXPECT_NEAR(qntz11lev[i], (2.0 * i - 10) / 11, 1e-15);
}

// Every code of the table-read quantizers: its digits by long division, each
// digit's level (2k - (levels - 1)) / levels; codes past the last valid one
// give the middle level in groups, 0 where a code holds one value.
TEST(TablesTest, MantissaLevelsFollowTheirCodes)
{
    struct Quantizer {
        int levels, digits, codes, first;
    };
    const Quantizer table[] = {{3, 3, 32, 1}, {5, 3, 128, 97}, {7, 1, 8, 481}, {11, 2, 128, 489}, {15, 1, 16, 745}};
    EXPECT_EQ(mantlev.v[0], 0.0);
    int next = 1;
    for (const Quantizer& q : table) {
        ASSERT_EQ(q.first, next);
        int valid = 1;
        for (int d = 0; d < q.digits; d++) valid *= q.levels;
        for (int code = 0; code < q.codes; code++) {
            for (int d = 0; d < q.digits; d++) {
                int div = 1;
                for (int e = d + 1; e < q.digits; e++) div *= q.levels;
                const int k = code < valid ? code / div % q.levels : (q.digits > 1 ? q.levels / 2 : -1);
                const double want = k < 0 ? 0.0 : double(2 * k - (q.levels - 1)) / q.levels;
                EXPECT_EQ(mantlev.v[next++], want) << q.levels << " levels, code " << code << " digit " << d;
            }
        }
    }
    EXPECT_EQ(next, kMantLevels);
}

// The dither generator steps its 16-bit state twice per value, times 47989
// each time; the value is the sum of both signed states over 2^16, scaled.
TEST(TablesTest, DitherFollowsItsGenerator)
{
    for (int shift = 0; shift < 3; shift++) {
        USHORT state = 1;
        uint32_t ref = 1;
        for (int i = 0; i < 70000; i++) {
            ref = ref * 47989u % 65536u;
            const int a = ref >= 32768 ? int(ref) - 65536 : int(ref);
            ref = ref * 47989u % 65536u;
            const int b = ref >= 32768 ? int(ref) - 65536 : int(ref);
            const double want = (a + b) / 65536.0 * dithscaletab[shift][i % 3];
            ASSERT_EQ(a52::NextDither(state, shift, i % 3), want) << "value " << i;
            ASSERT_EQ(state, ref);
        }
    }
}

// Drawn in runs eight at a time, the values and the state after each run
// are those of the generator drawn one by one.
TEST(TablesTest, DitherRunsFollowTheGenerator)
{
    const int runs[] = {1, 7, 8, 9, 0, 256, 13, 250, 64};
    for (int shift = 0; shift < 3; shift++) {
        for (int col = 0; col < 3; col++) {
            USHORT one = 1, bulk = 1;
            for (int n : runs) {
                double values[256 + 8];
                a52::FillDither(bulk, shift, col, n, values);
                for (int i = 0; i < n; i++)
                    ASSERT_EQ(values[i], a52::NextDither(one, shift, col)) << "run of " << n << ", value " << i;
                ASSERT_EQ(bulk, one) << "after a run of " << n;
            }
        }
    }
}

// The check over runs of every length from one word to 80 (so that every
// step of the check and every tail after them is taken) and at every byte
// alignment: a run that ends with the bitwise CRC of what precedes it
// checks, and one flipped bit anywhere in it fails the check.
TEST(TablesTest, CrcCheckAgreesWithTheBitwiseCrc)
{
    std::vector<BYTE> buf(2 * 84 + a52::kReadPad);
    uint32_t seed = 7;
    for (ULONG first = 0; first < 4; first++) {
        for (ULONG words = 1; words <= 80; words++) {
            BYTE* run = buf.data() + 2 * first;
            for (ULONG i = 0; i + 2 < 2 * words; i++) run[i] = BYTE((seed = seed * 1664525u + 1013904223u) >> 24);
            const uint16_t crc = a52test::Crc16(run, 2 * words - 2);
            run[2 * words - 2] = BYTE(crc >> 8);
            run[2 * words - 1] = BYTE(crc);
            a52::BitReader bits;
            bits.Init(buf.data(), first + words);
            ASSERT_TRUE(a52::CheckCrc(bits, first, words)) << words << " words from word " << first;
            for (ULONG i = 0; i < 2 * words; i++) {
                run[i] ^= BYTE(1u << (i % 8));
                ASSERT_FALSE(a52::CheckCrc(bits, first, words)) << words << " words, byte " << i << " flipped";
                run[i] ^= BYTE(1u << (i % 8));
            }
        }
    }
}

// Exponents from one 7-bit group after every absolute exponent, by the
// group's base-5 digits (each less 2 added in turn): the three exponents,
// or a refusal where any of them leaves 0 to 24; inside the array and where
// the group runs past its end (bin 254 on).
TEST(TablesTest, ExponentGroupsFollowTheirDigits)
{
    for (int first : {0, 254}) {
        for (int absexp = 0; absexp <= 24; absexp++) {
            for (int code = 0; code < 125; code++) {
                int want[3], e = absexp;
                bool ok = true;
                const int digits[3] = {code / 25, code / 5 % 5, code % 5};
                for (int j = 0; j < 3; j++) {
                    e += digits[j] - 2;
                    want[j] = e;
                    ok = ok && e >= 0 && e <= 24;
                }
                BYTE frame[2 + a52::kReadPad] = {BYTE(code << 1)};
                a52::BitReader bits;
                bits.Init(frame, 1);
                a52::ChannelState ch = {};
                ch.expstr = 1;  // one exponent per delta
                bool fatal = false;
                const bool got = a52::DecodeExponents(bits, ch, absexp, first, 1, fatal);
                ASSERT_EQ(got, ok) << "bin " << first << ", exponent " << absexp << ", code " << code;
                ASSERT_EQ(fatal, !ok);
                for (int j = 0; ok && j < 3 && first + j < 256; j++)
                    ASSERT_EQ(ch.exps[first + j], want[j])
                        << "bin " << first << ", exponent " << absexp << ", code " << code;
            }
        }
    }
}

}  // namespace
