// RFPlayClock and RFWindow: a buffer source's counter and position without
// a voice.
#include "roomfxclock.h"

void RFPlayClock::Advance(ULONGLONG now)
{
    if (rate == 0 || ticksPerSecond == 0 || step == 0) {
        handOver = now;
        return;
    }
    while (LONGLONG(now - handOver) > 0) {
        const ULONGLONG elapsed = now - handOver;
        const ULONGLONG chunk = elapsed < step ? elapsed : step;
        // The part of a frame not yet counted is carried exactly (in
        // ticks × frames), so that many short updates count what one long
        // one would.
        const ULONGLONG total = chunk * rate + fraction;
        counter += ULONG(total / ticksPerSecond);
        fraction = ULONG(total % ticksPerSecond);
        handOver += chunk;
    }
}

ULONGLONG RFPlayClock::FramesToTime(ULONG frames, ULONG rate, ULONG ticksPerSecond)
{
    if (rate == 0) return 0;
    const ULONGLONG k = ticksPerSecond;
    ULONGLONG ticks = k * (frames / rate) + (k * (frames % rate) + rate - 1) / rate;
    if (rate < ticksPerSecond) ticks += k / rate + 1;
    return ticks;
}

bool RFWindow::Position(ULONG counter, bool looping, ULONG* position)
{
    if (looping || LONG(counter - (playEnd + origin)) < 0) {
        if (length != 0 && counter - origin >= length) origin += length * ((counter - origin) / length);
        *position = counter + start - origin;
        return true;
    }
    *position = loopEnd;
    return false;
}
