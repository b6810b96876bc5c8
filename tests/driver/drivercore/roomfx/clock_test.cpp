// A buffer source's clock without a voice, against the exact formulas
// evaluated here: frames = floor(ticks × rate / tick rate), the time of f
// frames = ceil(f × tick rate / rate) (plus a frame's ticks and one when the
// tick rate is above the sample rate), and the window position.
#include <gtest/gtest.h>

#include <cmath>

#include "roomfxclock.h"

namespace {

TEST(RoomFxClock, CounterFollowsTheTimeExactlyInShortAndLongSteps)
{
    struct Case {
        ULONG rate, ticks;
        long double pitch;
    } cases[] = {
        {44100, 48000, 1.0L},  {48000, 48000, 1.0L},    {8000, 48000, 0.25L},
        {192000, 48000, 4.0L}, {22050, 10000000, 1.0L},
    };
    const ULONGLONG steps[] = {1, 7, 1000, 3, 48000ULL * 100, 1, 0x123456789ULL, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RFPlayClock clock;
        clock.rate = c.rate;
        clock.ticksPerSecond = c.ticks;
        clock.step = 0xFFFFFFFFULL / ULONGLONG(std::truncl(c.rate * c.pitch));
        ULONGLONG now = 0;
        for (ULONGLONG s : steps) {
            now += s;
            clock.Advance(now);
            const long double frames = std::floor((long double)now * c.rate / c.ticks);
            EXPECT_EQ(clock.counter, ULONG(std::fmod(frames, 4294967296.0L))) << now;
        }
        clock.Advance(now - 5);  // a time already passed changes nothing
        EXPECT_EQ(clock.handOver, now);
    }
}

TEST(RoomFxClock, FramesToTimeRoundsUp)
{
    struct Case {
        ULONG frames, rate, ticks;
    } cases[] = {
        {0, 48000, 48000},     {0, 96000, 48000},        {0, 44100, 48000},         {1, 96000, 48000},
        {44100, 44100, 48000}, {12345, 22050, 10000000}, {0xFFFFFFFF, 8000, 48000},
    };
    for (const auto& c : cases) {
        long double expected = std::ceil((long double)c.frames * c.ticks / c.rate);
        if (c.rate < c.ticks) expected += c.ticks / c.rate + 1;
        EXPECT_EQ(RFPlayClock::FramesToTime(c.frames, c.rate, c.ticks), ULONGLONG(expected))
            << c.frames << " " << c.rate << " " << c.ticks;
    }
    EXPECT_EQ(RFPlayClock::FramesToTime(10, 0, 48000), 0u);
}

TEST(RoomFxClock, WindowPosition)
{
    struct Case {
        ULONG start, length, origin, counter;
        bool looping;
        bool playing;
        ULONG position;
    } cases[] = {
        {0, 1000, 0, 2500, true, true, 500},   // 2.5 windows: half-way again
        {100, 1000, 0, 50, false, true, 150},  // inside a single pass
        {100, 1000, 0, 999, false, true, 1099},
        {100, 1000, 0, 1000, false, false, 1100},       // the pass ran out: the loop end
        {0, 1000, 0xFFFFFF00u, 0x50, true, true, 336},  // the counter wrapped
        {0, 1000, 0xFFFFFF00u, 0x50, false, true, 336},
    };
    for (const auto& c : cases) {
        RFWindow w;
        w.start = c.start;
        w.length = c.length;
        w.playEnd = c.length;
        w.loopEnd = c.start + c.length;
        w.origin = c.origin;
        ULONG position = 0;
        EXPECT_EQ(w.Position(c.counter, c.looping, &position), c.playing) << c.counter;
        EXPECT_EQ(position, c.position) << c.counter;
    }
}

}  // namespace
