// Every fixture decoded by the decoder under test and by liba52, compared
// channel by channel.
#include "a52_test_util.h"

#include "ac3tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace a52test;

struct Fixture {
    const char* file;
    int acmod, lfeon, rate;
};

const Fixture kFixtures[] = {
    {"mono-48k-96k.ac3", 1, 0, 48000},
    {"1f-lfe-48k-128k.ac3", 1, 1, 48000},
    {"stereo-48k-192k.ac3", 2, 0, 48000},
    {"stereo-48k-96k-cpl.ac3", 2, 0, 48000},
    {"stereo-48k-128k-norematrix.ac3", 2, 0, 48000},
    {"stereo-48k-192k-dsur.ac3", 2, 0, 48000},
    {"stereo-44k-160k.ac3", 2, 0, 44100},
    {"stereo-32k-128k.ac3", 2, 0, 32000},
    {"3f-48k-256k.ac3", 3, 0, 48000},
    {"2f1r-48k-256k.ac3", 4, 0, 48000},
    {"3f1r-48k-320k.ac3", 5, 0, 48000},
    {"2f2r-48k-320k.ac3", 6, 0, 48000},
    {"3f2r-48k-384k.ac3", 7, 0, 48000},
    {"3f2r-lfe-48k-448k.ac3", 7, 1, 48000},
    {"3f2r-lfe-44k-384k-cpl.ac3", 7, 1, 44100},
    {"3f2r-lfe-32k-320k.ac3", 7, 1, 32000},
    {"3f2r-lfe-48k-448k-mix.ac3", 7, 1, 48000},
    {"3f2r-lfe-48k-448k-ex.ac3", 7, 1, 48000},
};

class ReferenceTest : public ::testing::TestWithParam<Fixture> {};

// The fixture's frames, checked against the layout the table states.
void Load(const Fixture& fx, Frames* out)
{
    Frames frames = SplitFrames(ReadFile(FixturePath(fx.file)));
    ASSERT_GE(frames.size(), 5u) << fx.file;
    StreamInfo info = Info(frames[0]);
    ASSERT_EQ(info.acmod, fx.acmod);
    ASSERT_EQ(info.lfeon, fx.lfeon);
    ASSERT_EQ(info.sampleRate, fx.rate);
    *out = frames;
}

void Compare(const Fixture& fx, bool shortBlocks)
{
    Frames frames;
    ASSERT_NO_FATAL_FAILURE(Load(fx, &frames));

    // Both decoders dither zero-pointer bins with their own noise, which
    // would bound the comparison near 40 dB: compare the frames with their
    // dither flags cleared.
    frames = shortBlocks ? WithShortBlocks(frames) : WithoutDither(frames);
    Planar ref = DecodeReference(frames);
    // Dialogue normalization is outside liba52: compare without it.
    Planar own = DecodeOwn(frames, 0);
    int chans = a52::tab::chanary[fx.acmod] + fx.lfeon;
    ASSERT_EQ(ref.size(), size_t(chans));
    ASSERT_EQ(own.size(), size_t(chans));
    std::string figures;
    for (int c = 0; c < chans; c++) {
        ASSERT_EQ(ref[size_t(c)].size(), frames.size() * a52::kFrameSamples);
        double snr = SnrDb(ref[size_t(c)], own[size_t(c)]);
        char buf[32];
        std::snprintf(buf, sizeof(buf), " %.1f", snr);
        figures += buf;
        EXPECT_GE(snr, 140.0) << fx.file << " channel " << c;
    }
    std::printf("[ snr dB ] %-32s%s%s\n", fx.file, figures.c_str(), shortBlocks ? " (short blocks)" : "");
}

TEST_P(ReferenceTest, MatchesLiba52OnEveryChannel) { Compare(GetParam(), false); }

// The encoder never switches blocks; the same frames rewritten to use the
// two short transforms in every block check that path against liba52 too.
TEST(ShortBlockTest, MatchesLiba52OnEveryChannel)
{
    for (const Fixture& fx : kFixtures) {
        std::string name = fx.file;
        if (name == "stereo-48k-96k-cpl.ac3" || name == "3f2r-lfe-44k-384k-cpl.ac3" || name == "mono-48k-96k.ac3")
            Compare(fx, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceTest, ::testing::ValuesIn(kFixtures));

}  // namespace

namespace {

using namespace a52test;

// Busy programmes with broadband noise in every channel: the stream as
// encoded (dither on) must match liba52 in every 256-sample block where
// liba52 has sound, and without dither every channel must match closely.
const Fixture kNoisy[] = {
    {"noise-3f-48k-256k-dn27.ac3", 3, 0, 48000},
    {"noise-stereo-48k-192k.ac3", 2, 0, 48000},
    {"noise-mono-48k-96k.ac3", 1, 0, 48000},
    {"noise-2f2r-48k-384k.ac3", 6, 0, 48000},
};

class NoisyTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(NoisyTest, EveryBlockMatchesLiba52)
{
    const Fixture& fx = GetParam();
    Frames frames;
    ASSERT_NO_FATAL_FAILURE(Load(fx, &frames));
    int chans = a52::tab::chanary[fx.acmod] + fx.lfeon;

    Planar ref = DecodeReference(frames), own = DecodeOwn(frames, 0);
    ASSERT_EQ(ref.size(), size_t(chans));
    ASSERT_EQ(own.size(), size_t(chans));
    double worst = 200.0;
    for (int c = 0; c < chans; c++) {
        const std::vector<double>& r = ref[size_t(c)];
        ASSERT_EQ(r.size(), frames.size() * a52::kFrameSamples);
        ASSERT_EQ(own[size_t(c)].size(), r.size());
        for (size_t blk = 0; blk < r.size() / 256; blk++) {
            std::vector<double> rb(r.begin() + long(blk * 256), r.begin() + long(blk * 256 + 256));
            std::vector<double> ob(own[size_t(c)].begin() + long(blk * 256),
                                   own[size_t(c)].begin() + long(blk * 256 + 256));
            double energy = 0;
            for (double x : rb) energy += x * x;
            // Below -40 dB the two decoders' different dither dominates; the
            // stream's first block holds only the encoder's fade-in.
            if (blk == 0 || energy < 256 * 1e-4) continue;
            double snr = SnrDb(rb, ob);
            worst = std::min(worst, snr);
            EXPECT_GE(snr, 10.0) << fx.file << " channel " << c << " frame " << blk / 6 << " block " << blk % 6;
        }
    }

    frames = WithoutDither(frames);
    ref = DecodeReference(frames);
    own = DecodeOwn(frames, 0);
    std::string figures;
    for (int c = 0; c < chans; c++) {
        double snr = SnrDb(ref[size_t(c)], own[size_t(c)]);
        char buf[32];
        std::snprintf(buf, sizeof(buf), " %.1f", snr);
        figures += buf;
        EXPECT_GE(snr, 60.0) << fx.file << " channel " << c << " without dither";
    }
    std::printf("[ snr dB ] %-32s%s (worst block %.1f)\n", fx.file, figures.c_str(), worst);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NoisyTest, ::testing::ValuesIn(kNoisy));

}  // namespace
