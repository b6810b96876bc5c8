// Pins the synthesizer's output on fixed register streams: a hash of every
// output byte, recorded from the straightforward implementation, so that
// work on its speed cannot change a single sample.
#include <gtest/gtest.h>

#include "opl.h"
#include "oplharness.h"

using namespace oplharness;

namespace {

TEST(OplPinnedOutput, StreamsRenderTheRecordedSamples)
{
    constexpr int kBlocks = 4 * 97;
    struct Case {
        const char* name;
        Script script;
        uint64_t hash;
    };
    const Case cases[] = {
        {"benchmark music", MusicStream(kBlocks * kOplFrames), 0x51826112bab1ce45ull},
        {"random registers, sparse", RandomStream(kBlocks * kOplFrames, 1, 4), 0xc9a7c1a52e97ae36ull},
        {"random registers, dense", RandomStream(kBlocks * kOplFrames, 2, 40), 0x1704d3a58c1053a9ull},
    };
    for (const Case& c : cases) {
        std::vector<short> out = RenderOurs(c.script, kBlocks * kOplFrames);
        long nonzero = 0;
        for (short v : out) nonzero += v != 0;
        EXPECT_GT(nonzero, long(out.size() / 4)) << c.name << ": the stream must sound";
        EXPECT_EQ(OutputHash(out), c.hash) << c.name << std::hex << " hash " << OutputHash(out);
    }
}

}  // namespace
