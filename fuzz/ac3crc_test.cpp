// The CRC repair of the AC-3 harness against the CRCs an outside encoder
// (ffmpeg, tests/data/ac3) wrote, and against the decoder's own check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ac3crc.h"
#include "ac3dec.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Fixture(const char* name)
{
    std::ifstream in(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/ac3/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decoder's CRC errors on one frame.
int CrcErrors(Bytes frame)
{
    IAC3Dec* dec = nullptr;
    EXPECT_EQ(IAC3Dec::CreateObj(&dec), S_OK);
    AC3_USER_T user{};
    dec->init_ac3(&user);
    std::vector<unsigned char> out(a52::kFrameSamples * 8 * 4 + 64);
    dec->ac3_decode(frame.data(), ULONG(frame.size()), out.data());
    AC3_FRAME_REPORT rep = {};
    IAC3Dec::GetFrameReport(dec, &rep);
    IAC3Dec::DestroyObj(dec);
    return rep.crc_errors;
}

TEST(Ac3CrcRepair, GivesBackTheEncodersCrcs)
{
    // Frame sizes of each sample rate, with and without the odd word of 44.1 kHz.
    for (const char* name :
         {"2f2r-48k-320k.ac3", "3f2r-lfe-44k-384k-cpl.ac3", "3f2r-lfe-32k-320k.ac3", "1f-lfe-48k-128k.ac3"}) {
        const Bytes stream = Fixture(name);
        ASSERT_FALSE(stream.empty()) << name;
        int frames = 0;
        for (size_t at = 0; at < stream.size() && frames < 4; ++frames) {
            const size_t bytes = tvfuzz::Ac3FrameBytes(&stream[at], stream.size() - at);
            ASSERT_NE(bytes, 0u) << name << " at " << at;
            const Bytes original(stream.begin() + long(at), stream.begin() + long(at + bytes));
            Bytes cleared = original;
            cleared[2] = cleared[3] = cleared[bytes - 2] = cleared[bytes - 1] = 0xA5;
            ASSERT_TRUE(tvfuzz::RepairAc3Crcs(cleared.data(), cleared.size()));
            EXPECT_EQ(cleared, original) << name << " frame " << frames;
            at += bytes;
        }
    }
}

TEST(Ac3CrcRepair, MutatedFramesCheckAgain)
{
    const Bytes stream = Fixture("3f2r-lfe-48k-448k-mix.ac3");
    const size_t bytes = tvfuzz::Ac3FrameBytes(stream.data(), stream.size());
    ASSERT_NE(bytes, 0u);
    const Bytes frame(stream.begin(), stream.begin() + long(bytes));
    ASSERT_EQ(CrcErrors(frame), 0);
    // A byte in each CRC's region, and one in each.
    for (size_t at : {size_t(10), bytes / 2, bytes * 7 / 8, size_t(3), bytes - 1}) {
        Bytes mutated = frame;
        mutated[at] ^= 0x5A;
        EXPECT_GT(CrcErrors(mutated), 0) << at;
        ASSERT_TRUE(tvfuzz::RepairAc3Crcs(mutated.data(), mutated.size()));
        EXPECT_EQ(CrcErrors(mutated), 0) << at;
    }
    Bytes cut(frame.begin(), frame.end() - 1);
    EXPECT_FALSE(tvfuzz::RepairAc3Crcs(cut.data(), cut.size()));
}

}  // namespace
