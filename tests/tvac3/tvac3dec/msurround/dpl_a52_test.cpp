// The A/52 decoder's matrix-surround path: a 2/0 programme flagged as
// matrix-encoded (dsurmod 2) comes out as the matrix decoder's channels of
// the programme's Lt and Rt, as the reference decoder gives them.
#include "a52_test_util.h"
#include "dpldec.h"

#include <gtest/gtest.h>

namespace {

using namespace a52test;

TEST(DplA52, MatrixEncodedProgrammeIsDecoded)
{
    Frames frames = SplitFrames(ReadFile(FixturePath("stereo-48k-192k-dsur.ac3")));
    ASSERT_GE(frames.size(), 5u);
    ASSERT_EQ(Info(frames[0]).acmod, 2);
    frames = WithoutDither(frames);  // the decoders' dither noises differ

    const LONG plMap[6] = {0, 2, 1, 4, 5, 3};  // L, C, R, S, S2, LFE
    Planar own = DecodeWith(frames, [&](AC3_USER_T& u) {
        u.out_chans = 6;
        u.out_mode = 7;
        u.lfe_out = 0;
        u.comp_mode = 0;
        u.pl_enable = 2;
        u.pl_out_mode = 7;
        for (int i = 0; i < 6; i++) u.pl_chan_map[i] = plMap[i];
    });
    ASSERT_EQ(own.size(), 6u);

    // Expected: the reference Lt and Rt through a matrix decoder set up as
    // the A/52 decoder's defaults set it (autobalance, 20 ms).
    Planar ref = DecodeReference(frames);
    ASSERT_EQ(ref.size(), 2u);
    const size_t n = ref[0].size();
    ASSERT_EQ(own[0].size(), n);
    std::vector<double> buf(n * 6, 0.0);
    for (size_t i = 0; i < n; i++) {
        buf[i * 6 + 0] = ref[0][i];
        buf[i * 6 + 2] = ref[1][i];
    }
    CDPLDec dpl;
    DPL_PARAM p = {7, 0, 48000, DPL_OPT_AUTOBALANCE, 0x354120, 1.0f, 20.0f};
    ASSERT_EQ(dpl.Init(&p), S_OK);
    for (size_t at = 0; at < n; at += 1536) ASSERT_EQ(dpl.flDec(&buf[at * 6], &buf[at * 6], 1536 * 6), 1536 * 6);

    for (int field = 0; field < 6; field++) {
        const int slot = plMap[field];
        std::vector<double> want(n);
        for (size_t i = 0; i < n; i++) want[i] = buf[i * 6 + slot];
        if (field == DPL_MAP_LFE) {
            EXPECT_EQ(own[slot], want) << "LFE slot";
            continue;
        }
        EXPECT_GT(SnrDb(want, own[slot]), 100.0) << "field " << field << " slot " << slot;
    }
}

}  // namespace
