// Downmix and gains: each output configuration equals the stream's own
// channels mixed with the published coefficients, and dialogue
// normalization scales by its gain.
#include "a52_test_util.h"

#include "ac3tables.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <a52dec/a52.h>
}

namespace {

using namespace a52test;

const double h = 0.707106781;

// One output channel: a weight per channel of the stream's own layout (in
// A/52 order, LFE last).
struct Row {
    double w[6];
};

struct Case {
    const char* what;
    const char* file;
    LONG outMode, outChans, lfeOut;
    LONG karaoke;          // -1 plain, else the stream is marked karaoke (bsmod 7) and this row used
    unsigned shortBlocks;  // channels switched to the short transforms (dither cleared)
    // Output slots in the order the chan_map below gives: the layout's
    // channels in A/52 order, then LFE.
    std::vector<Row> rows;
};

// The same frames marked as a karaoke programme.
Frames AsKaraoke(Frames frames)
{
    for (Bytes& f : frames) {
        f[5] = uint8_t(f[5] | 7);  // bsmod
        FixCrcs(f);
    }
    return frames;
}

Planar Decode(const Frames& frames, LONG mode, LONG chans, LONG lfe, LONG karaoke)
{
    return DecodeTo(frames, mode, chans, lfe, [&](AC3_USER_T& u) { u.karaoke_mode = karaoke; });
}

TEST(DownmixTest, OutputsFollowTheCoefficients)
{
    // 3f2r-lfe-48k-448k: cmixlev 1 (0.595), surmixlev 1 (0.5);
    // the -mix fixture: cmixlev 2 (0.5), surmixlev 0 (0.707).
    const double c1 = 0.594603557, s1 = 0.5, c2 = 0.5, s2 = 0.707106781;
    const std::vector<Case> cases = {
        {"3/2 to Lt/Rt", "3f2r-lfe-48k-448k.ac3", 0, 2, 0, -1, 0, {{{1, h, 0, -h, -h, 0}}, {{0, h, 1, h, h, 0}}}},
        {"3/2 to mono", "3f2r-lfe-48k-448k.ac3", 1, 1, 0, -1, 0, {{{h, 1.414213562 * c1, h, h * s1, h * s1, 0}}}},
        {"3/2 to 2/0", "3f2r-lfe-48k-448k.ac3", 2, 2, 0, -1, 0, {{{1, c1, 0, s1, 0, 0}}, {{0, c1, 1, 0, s1, 0}}}},
        {"3/2 to 2/0, other levels",
         "3f2r-lfe-48k-448k-mix.ac3",
         2,
         2,
         0,
         -1,
         0,
         {{{1, c2, 0, s2, 0, 0}}, {{0, c2, 1, 0, s2, 0}}}},
        {"3/2 to 3/0 with LFE",
         "3f2r-lfe-48k-448k.ac3",
         3,
         4,
         1,
         -1,
         0,
         {{{1, 0, 0, s1, 0, 0}}, {{0, 1, 0, 0, 0, 0}}, {{0, 0, 1, 0, s1, 0}}, {{0, 0, 0, 0, 0, 1}}}},
        {"3/2 to 2/1",
         "3f2r-lfe-48k-448k.ac3",
         4,
         3,
         0,
         -1,
         0,
         {{{1, c1, 0, 0, 0, 0}}, {{0, c1, 1, 0, 0, 0}}, {{0, 0, 0, h, h, 0}}}},
        {"3/2 to 2/2",
         "3f2r-lfe-48k-448k.ac3",
         6,
         4,
         0,
         -1,
         0,
         {{{1, c1, 0, 0, 0, 0}}, {{0, c1, 1, 0, 0, 0}}, {{0, 0, 0, 1, 0, 0}}, {{0, 0, 0, 0, 1, 0}}}},
        {"2/1 to 2/0", "2f1r-48k-256k.ac3", 2, 2, 0, -1, 0, {{{1, 0, h * s1, 0, 0, 0}}, {{0, 1, h * s1, 0, 0, 0}}}},
        {"2/1 to 2/2",
         "2f1r-48k-256k.ac3",
         6,
         4,
         0,
         -1,
         0,
         {{{1, 0, 0, 0, 0, 0}}, {{0, 1, 0, 0, 0, 0}}, {{0, 0, h, 0, 0, 0}}, {{0, 0, h, 0, 0, 0}}}},
        {"2/1 to Lt/Rt", "2f1r-48k-256k.ac3", 0, 2, 0, -1, 0, {{{1, 0, -h, 0, 0, 0}}, {{0, 1, h, 0, 0, 0}}}},
        {"1/0 to 2/0", "mono-48k-96k.ac3", 2, 2, 0, -1, 0, {{{h, 0, 0, 0, 0, 0}}, {{h, 0, 0, 0, 0, 0}}}},
        // Karaoke: L, R the accompaniment, C the guide melody, Ls and Rs
        // the two vocals, placed by level and pan.
        {"karaoke row 0 to 2/0", "3f2r-lfe-48k-448k.ac3", 2, 2, 0, 0, 0, {{{1, h, 0, 0, 0, 0}}, {{0, h, 1, 0, 0, 0}}}},
        {"karaoke row 3 to 2/0", "3f2r-lfe-48k-448k.ac3", 2, 2, 0, 3, 0, {{{1, h, 0, 1, 0, 0}}, {{0, h, 1, 0, 1, 0}}}},
        {"karaoke row 3 to 3/0",
         "3f2r-lfe-48k-448k.ac3",
         3,
         3,
         0,
         3,
         0,
         {{{1, 0, 0, 1, 0, 0}}, {{0, 1, 0, 0, 0, 0}}, {{0, 0, 1, 0, 1, 0}}}},
        {"karaoke row 1 to mono", "3f2r-lfe-48k-448k.ac3", 1, 1, 0, 1, 0, {{{h, 1, h, h, 0, 0}}}},
        {"2/0 to 3/2",
         "stereo-48k-192k.ac3",
         7,
         5,
         0,
         -1,
         0,
         {{{1, 0, 0, 0, 0, 0}},
          {{0, 0, 0, 0, 0, 0}},
          {{0, 1, 0, 0, 0, 0}},
          {{0, 0, 0, 0, 0, 0}},
          {{0, 0, 0, 0, 0, 0}}}},
        // Channels of both transform lengths in one block: each length's
        // inputs are mixed before their transforms, then the two summed.
        {"3/2 to 2/0, short blocks in L and Rs",
         "3f2r-lfe-48k-448k.ac3",
         2,
         2,
         0,
         -1,
         0x11,
         {{{1, c1, 0, s1, 0, 0}}, {{0, c1, 1, 0, s1, 0}}}},
        {"3/2 to mono, short blocks in C",
         "3f2r-lfe-48k-448k.ac3",
         1,
         1,
         0,
         -1,
         0x02,
         {{{h, 1.414213562 * c1, h, h * s1, h * s1, 0}}}},
        {"3/2 to 3/0 with LFE, short blocks everywhere",
         "3f2r-lfe-48k-448k.ac3",
         3,
         4,
         1,
         -1,
         0x1F,
         {{{1, 0, 0, s1, 0, 0}}, {{0, 1, 0, 0, 0, 0}}, {{0, 0, 1, 0, s1, 0}}, {{0, 0, 0, 0, 0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frames frames = SplitFrames(ReadFile(FixturePath(c.file)));
        if (c.shortBlocks != 0) frames = WithShortBlocks(frames, c.shortBlocks);
        Planar own = DecodeOwn(frames, 2);
        Planar mixed = Decode(c.karaoke < 0 ? frames : AsKaraoke(frames), c.outMode, c.outChans, c.lfeOut,
                              c.karaoke < 0 ? 3 : c.karaoke);
        ASSERT_EQ(mixed.size(), c.rows.size());
        for (size_t o = 0; o < c.rows.size(); o++) {
            double err = 0, peak = 0;
            for (size_t n = 0; n < mixed[o].size(); n++) {
                double want = 0;
                for (size_t i = 0; i < own.size(); i++) want += c.rows[o].w[i] * own[i][n];
                // Where the mix goes past full scale the output is clipped.
                double clipped = std::fmin(std::fmax(want, -1.0), 0.99999999999);
                err = std::fmax(err, std::fabs(mixed[o][n] - clipped));
                peak = std::fmax(peak, std::fabs(want));
            }
            EXPECT_LT(err, 1e-9) << "output " << o;
            EXPECT_EQ(peak > 0, std::any_of(c.rows[o].w, c.rows[o].w + 6, [](double w) { return w != 0; }));
        }
    }
}

// Dialogue normalization to -31 dB: a dialnorm of d scales by
// 2^(-(31 - d) / 6) in every mode but 0, which leaves it out.
TEST(DownmixTest, DialogueNormalization)
{
    Frames frames = SplitFrames(ReadFile(FixturePath("3f2r-lfe-48k-448k-mix.ac3")));  // dialnorm -20
    Planar off = DecodeOwn(frames, 0), line = DecodeOwn(frames, 2);
    const double gain = std::pow(2.0, -(31 - 20) / 6.0);
    for (size_t c = 0; c < off.size(); c++)
        for (size_t n = 0; n < off[c].size(); n++) ASSERT_NEAR(line[c][n], off[c][n] * gain, 1e-9) << "channel " << c;
}

// A 2/0 programme marked karaoke is mixed as one (its guide melody and
// vocals, absent, have their places in the matrix), so it may overload:
// outside line mode its gain drops by the overload margin, a gain word of
// -1.833251953125 (2^-2 x 1.166748046875), where the same programme
// unmarked keeps its level.
TEST(DownmixTest, KaraokeMayOverload)
{
    const Frames karaoke = SplitFrames(ReadFile(FixturePath("stereo-48k-192k-karaoke.ac3")));
    ASSERT_GE(karaoke.size(), 4u);
    ASSERT_EQ(karaoke[0][5] & 7, 7) << "bsmod 7";
    ASSERT_EQ(Info(karaoke[0]).acmod, 2);
    Frames plain = karaoke;
    for (Bytes& f : plain) {
        f[5] = uint8_t(f[5] & ~7);  // bsmod 0
        FixCrcs(f);
    }
    const double cut = 0.25 * (1.0 + (2.0 - 1.833251953125));
    const auto custom = [](AC3_USER_T& u) { u.comp_mode = 1; };
    const Planar k = DecodeTo(karaoke, 2, 2, 0, custom), p = DecodeTo(plain, 2, 2, 0, custom);
    ASSERT_EQ(k.size(), 2u);
    ASSERT_EQ(p.size(), 2u);
    for (size_t o = 0; o < 2; o++) {
        ASSERT_EQ(k[o].size(), p[o].size());
        double peak = 0;
        for (size_t n = 0; n < p[o].size(); n++) {
            ASSERT_NEAR(k[o][n], p[o][n] * cut, 1e-9) << "output " << o << " sample " << n;
            peak = std::fmax(peak, std::fabs(p[o][n]));
        }
        EXPECT_GT(peak, 0.1) << "output " << o;
    }
}

// The frames with their centre (when cmixlev >= 0) and surround (when
// surmixlev >= 0) mix level codes rewritten.
Frames WithMixLevels(Frames frames, int cmixlev, int surmixlev)
{
    const auto put = [](Bytes& f, size_t pos, unsigned code) {
        for (size_t i = 0; i < 2; i++) {
            const size_t bit = pos + i;
            const uint8_t mask = uint8_t(0x80u >> (bit % 8));
            f[bit / 8] = uint8_t(((code >> (1 - i)) & 1) ? f[bit / 8] | mask : f[bit / 8] & ~mask);
        }
    };
    for (Bytes& f : frames) {
        const unsigned acmod = f[6] >> 5;
        const bool centre = (acmod & 1) && acmod != 1;
        EXPECT_TRUE(cmixlev < 0 || centre) << "a layout with a centre";
        EXPECT_TRUE(surmixlev < 0 || (acmod & 4)) << "a layout with surrounds";
        if (cmixlev >= 0) put(f, 51, unsigned(cmixlev));
        if (surmixlev >= 0) put(f, centre ? 53 : 51, unsigned(surmixlev));
        FixCrcs(f);
    }
    return frames;
}

// Mix levels in a mix without surround outputs, against liba52's own
// downmix: surround code 2 leaves the surrounds out; the reserved codes 3
// mix at -4.5 dB (centre) and -6 dB (surrounds).
TEST(DownmixTest, MixLevelsMatchLiba52)
{
    struct Case {
        const char* file;
        int cmixlev, surmixlev;  // -1: as encoded
        LONG outMode;
        int flags;  // liba52's output layout
    } const cases[] = {
        {"3f2r-lfe-48k-448k.ac3", -1, 2, 2, A52_STEREO}, {"2f2r-48k-320k.ac3", -1, 2, 2, A52_STEREO},
        {"2f1r-48k-256k.ac3", -1, 2, 2, A52_STEREO},     {"3f2r-lfe-48k-448k.ac3", -1, 2, 1, A52_MONO},
        {"3f2r-lfe-48k-448k.ac3", -1, 0, 2, A52_STEREO}, {"3f2r-lfe-48k-448k.ac3", 3, 3, 2, A52_STEREO},
        {"3f-48k-256k.ac3", 3, -1, 1, A52_MONO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " cmixlev " << c.cmixlev << " surmixlev " << c.surmixlev
                                        << " out_mode " << c.outMode);
        const Frames plain = WithoutDither(SplitFrames(ReadFile(FixturePath(c.file))));
        const Frames frames = WithMixLevels(plain, c.cmixlev, c.surmixlev);
        const LONG chans = a52::tab::chanary[c.outMode];
        // Line mode: the fixtures' dialogue level (-31 dB) and their want of
        // gain words leave the level as liba52 has it, and no overload cut
        // applies in that mode.
        const auto line = [](AC3_USER_T& u) { u.comp_mode = 2; };
        const Planar ref = DecodeReference(frames, c.flags), own = DecodeTo(frames, c.outMode, chans, 0, line);
        ASSERT_EQ(ref.size(), size_t(chans));
        ASSERT_EQ(own.size(), size_t(chans));
        // The surrounds carry sound: at the -3 dB level the mix differs.
        const Planar louder = c.surmixlev == 2 ? DecodeTo(WithMixLevels(plain, -1, 0), c.outMode, chans, 0, line) : ref;
        for (size_t o = 0; o < size_t(chans); o++) {
            ASSERT_EQ(ref[o].size(), frames.size() * a52::kFrameSamples);
            // liba52 mixes before its transform, in its own order of sums.
            EXPECT_GE(SnrDb(ref[o], own[o]), 135.0) << "output " << o;
            if (c.surmixlev == 2) {
                EXPECT_LT(SnrDb(ref[o], louder[o]), 40.0) << "output " << o;
            }
        }
    }
}

}  // namespace
