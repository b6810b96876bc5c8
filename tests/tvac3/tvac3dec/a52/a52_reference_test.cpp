// Every fixture decoded by the decoder under test and by liba52, compared
// channel by channel.
#include "a52_test_util.h"

#include "ac3tables.h"

#include <gtest/gtest.h>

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

void Compare(const Fixture& fx, bool shortBlocks)
{
    Frames frames = SplitFrames(ReadFile(FixturePath(fx.file)));
    ASSERT_GE(frames.size(), 5u) << fx.file;
    StreamInfo info = Info(frames[0]);
    ASSERT_EQ(info.acmod, fx.acmod);
    ASSERT_EQ(info.lfeon, fx.lfeon);
    ASSERT_EQ(info.sampleRate, fx.rate);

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
        EXPECT_GE(snr, 60.0) << fx.file << " channel " << c;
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
