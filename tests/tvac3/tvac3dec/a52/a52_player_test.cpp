// The command line's AC-3 player: what it reports of a damaged stream.
#include "a52_test_util.h"

#include "ac3play.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace a52test;

void Write(const std::string& path, const Bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
}

// Junk before the first frame, a frame with a CRC error in its second part,
// a frame whose header is damaged (passed over as junk), a refused frame,
// clean frames and a truncated last frame: each is counted where it belongs.
TEST(PlayerTest, ReportsWhatTheDecoderMadeOfEachFrame)
{
    Frames good = SplitFrames(ReadFile(FixturePath("stereo-48k-192k.ac3")));
    Frames refused = SplitFrames(ReadFile(FixturePath("stale-bandwidth.ac3")));
    ASSERT_GE(good.size(), 6u);
    ASSERT_EQ(refused.size(), 2u);
    Bytes stream = {1, 2, 3};
    auto add = [&stream](const Bytes& f) { stream.insert(stream.end(), f.begin(), f.end()); };
    add(good[0]);
    Bytes crc2 = good[1];
    crc2[crc2.size() * 8 / 10] ^= 0x10;
    add(crc2);
    Bytes header = good[2];
    header[4] = 0xFF;  // fscod 3: not a frame
    add(header);
    add(good[3]);
    add(refused[0]);  // a 2/0 frame too: the same layout
    add(good[4]);
    add(Bytes(good[5].begin(), good[5].begin() + 100));

    std::string in = "player-damaged.ac3", out = "player-damaged.wav";
    Write(in, stream);
    tvpeers::Ac3PlayResult r;
    std::string error;
    ASSERT_TRUE(tvpeers::DecodeAc3File(in, out, &r, &error)) << error;
    EXPECT_EQ(r.frames, 5u);
    EXPECT_EQ(r.clean, 3u);
    EXPECT_EQ(r.partlyMuted, 1u);
    EXPECT_EQ(r.inError, 1u);
    EXPECT_EQ(r.skipped, 3u);  // leading junk, the damaged frame, the truncated tail
    EXPECT_EQ(r.skippedBytes, 3 + header.size() + 100);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

}  // namespace
