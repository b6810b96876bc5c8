// The play clock of a buffer source while no voice plays it: a sample-frame
// counter run from the hardware time, and the play position inside the
// source's window (once or looping) derived from it.
#pragma once

#include "tvtypes.h"

struct RFPlayClock {
    ULONG rate = 0;            // committed sample rate (frames per second), not 0
    ULONG ticksPerSecond = 0;  // hardware time
    ULONGLONG step = 0;        // the longest stretch of time taken at once (0xFFFFFFFF / effective rate)
    ULONGLONG handOver = 0;    // hardware time the counter stands at
    ULONG counter = 0;         // sample frames played
    ULONG fraction = 0;        // a partial frame, in ticks × frames (below ticksPerSecond)

    // Moves the counter to the hardware time `now`: whole frames, a
    // partial one carried in fraction. The time is taken in stretches of at
    // most `step`. A time before handOver changes nothing.
    void Advance(ULONGLONG now);
    // Hardware ticks that `frames` frames take, rounded up (and, when the
    // tick rate is above the sample rate, one frame's ticks and one more).
    static ULONGLONG FramesToTime(ULONG frames, ULONG rate, ULONG ticksPerSecond);
};

// The play position inside a window of frames, from the counter.
struct RFWindow {
    ULONG start = 0;    // first frame of the window (region start / frame size)
    ULONG length = 0;   // window frames, not 0
    ULONG playEnd = 0;  // frames from start to the end of a single pass
    ULONG loopEnd = 0;  // the position reported once a single pass ran out
    ULONG origin = 0;   // counter value at which the current pass began

    // The position for `counter`; false when a single pass (looping false)
    // has run out, the position then being the loop end.
    bool Position(ULONG counter, bool looping, ULONG* position);
};
