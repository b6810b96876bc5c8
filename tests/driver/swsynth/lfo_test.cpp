// One block's step of a voice's LFO, against its rule evaluated here: the
// fade value grows by its step up to its limit, the phase moves on by the
// rate (16 bits, wrapping), and only when the phase's high byte changes does
// the output become the triangle's entry at the new high byte times
// ((fade value >> 7) + modulation wheel); otherwise it keeps its value. The
// triangle comes from its formula: 2i + 1 up to 127, back down through 0 to
// -127 and up again.
#include <gtest/gtest.h>

#include "synth.h"

namespace {

int Triangle(int i)
{
    if (i < 64) return 2 * i + 1;
    if (i < 128) return 255 - 2 * i;
    if (i < 192) return -(2 * (i - 128) + 1);
    return 2 * i - 511;
}

TEST(SynthLfo, OutputFollowsThePhasesHighByte)
{
    const SHORT kHeld = 1234;  // the output before the step
    const struct {
        const char* what;
        USHORT phase, rate, fadeValue, fadeStep, fadeLimit;
        ULONG modulation;
        USHORT phaseAfter, fadeAfter;
        SHORT output;
    } rows[] = {
        {"inside one 256th", 0x1000, 0x80, 0x100, 0x80, 0x4000, 5, 0x1080, 0x180, kHeld},
        {"into the next 256th, with the grown fade", 0x10F0, 0x20, 0x100, 0x80, 0x4000, 0, 0x1110, 0x180,
         SHORT(Triangle(0x11) * 3)},
        {"by one step onto the boundary", 0x10FF, 1, 0x100, 0, 0x4000, 2, 0x1100, 0x100, SHORT(Triangle(0x11) * 4)},
        {"past whole 256ths", 0x0000, 0x300, 0, 0, 0, 9, 0x0300, 0, SHORT(Triangle(3) * 9)},
        {"wrapping round the cycle", 0xFFF0, 0x20, 0x80, 0, 0x4000, 0, 0x0010, 0x80, SHORT(Triangle(0))},
        {"a step of all but one lands in the same 256th", 0x1234, 0xFFFF, 0x80, 0, 0x4000, 7, 0x1233, 0x80, kHeld},
        {"the fade stops at its limit", 0x3FC0, 0x40, 0x3F00, 0x200, 0x3F80, 0, 0x4000, 0x3F80,
         SHORT(Triangle(0x40) * 127)},
        {"the wheel alone, on the falling half", 0xBF80, 0x80, 0, 0, 0, 100, 0xC000, 0, SHORT(Triangle(0xC0) * 100)},
        {"the negative half", 0x81FF, 1, 0x380, 0, 0x4000, 1, 0x8200, 0x380, SHORT(Triangle(0x82) * 8)},
        {"rate 0 holds", 0x1200, 0, 0x100, 0x80, 0x4000, 3, 0x1200, 0x180, kHeld},
    };
    VOICE voice{};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lfo_stateTag lfo{row.phase, row.rate, kHeld, row.fadeValue, row.fadeStep, row.fadeLimit};
        voice.lfo_update(&lfo, row.modulation);
        EXPECT_EQ(lfo.phase, row.phaseAfter);
        EXPECT_EQ(lfo.fadeValue, row.fadeAfter);
        EXPECT_EQ(lfo.output, row.output);
        EXPECT_EQ(lfo.rate, row.rate);
    }
}

// A whole cycle at the slowest rate: the output changes exactly at the
// steps that cross into another 256th, to that 256th's entry.
TEST(SynthLfo, ACycleChangesTheOutputOnlyAtEach256th)
{
    VOICE voice{};
    const USHORT kRate = 25;  // rate index 0
    lfo_stateTag lfo{0, kRate, 0, 0x80, 0, 0x80};
    ULONG phase = 0;
    for (ULONG step = 0; step < 65536 / kRate + 1; ++step) {
        const SHORT before = lfo.output;
        voice.lfo_update(&lfo, 1);
        const ULONG next = (phase + kRate) & 0xFFFF;
        const SHORT expected = (next >> 8) != (phase >> 8) ? SHORT(Triangle(int(next >> 8)) * 2) : before;
        ASSERT_EQ(lfo.output, expected) << "step " << step << " phase " << next;
        phase = next;
    }
}

}  // namespace
