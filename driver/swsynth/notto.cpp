// Block renderer: sample kernels, bus mix-down and saturation.
#include "notto.h"

#include <cpuid.h>
#include <mmintrin.h>

#include <cmath>
#include <cstring>

ULONG mmxEnabled = 0;

namespace {

// Interpolation weights by the phase's bits 12 to 15.
constexpr float kWeights[16] = {
    0.0f, 0.0625f, 0.125f, 0.1875f, 0.25f, 0.3125f, 0.375f, 0.4375f,
    0.5f, 0.5625f, 0.625f, 0.6875f, 0.75f, 0.8125f, 0.875f, 0.9375f,
};

inline float Gain(ULONG level)
{
    float f;
    std::memcpy(&f, &level, sizeof(f));
    return f;
}

// Phase values in 1/65536 sample against positions in 1/16 sample. The
// distance to the end is signed: at or past the end it is 0 or below.
inline ULONGLONG PhaseOf(ULONGLONG sixteenths) { return sixteenths << 12; }
inline BOOL Reached(ULONGLONG phase, LONG end) { return (LONGLONG)(phase >> 12) >= (LONGLONG)end; }

template <bool kInterpolate>
inline float Sample(const SHORT* x, ULONG phase)
{
    const ULONG i = phase >> 16;
    if (!kInterpolate) return (float)x[i];
    const float a = (float)x[i];
    return a + ((float)x[i + 1] - a) * kWeights[(phase >> 12) & 15];
}

// Renders frames that stay before the end: eight at a time, then the rest.
// With kRamp the level's bit pattern grows by the step every frame.
template <bool kInterpolate, bool kRamp>
void RenderSpan(OSCILLATOR* o, float* bus)
{
    const SHORT* x = o->address;
    ULONG phase = o->phase;
    const ULONG inc = o->increment;
    ULONG level = o->level;
    const LONG step = o->levelStep;
    for (ULONG f = 0; f < NOTTO_BLOCK_FRAMES; f += 8) {
        for (ULONG k = 0; k < 8; ++k) {
            bus[f + k] += Sample<kInterpolate>(x, phase) * Gain(level);
            phase += inc;
            if (kRamp) level += (ULONG)step;
        }
    }
    o->phase = phase;
    o->level = level;
}

// Renders a block that reaches the end, checking every frame. A looping
// oscillator continues at its loop, keeping the overshoot; any other ends.
// Returns FALSE when the sample ended.
template <bool kInterpolate>
BOOL RenderToEnd(OSCILLATOR* o, float* bus)
{
    const SHORT* x = o->address;
    ULONG phase = o->phase;
    LONG end = o->end;
    ULONG level = o->level;
    const BOOL looping = (o->flags & (OSC_LOOPING | OSC_DIRECT)) == OSC_LOOPING && o->loopLength != 0;
    BOOL playing = TRUE;
    auto wrap = [&] {
        while (Reached(phase, end)) {
            phase = (ULONG)((LONGLONG)phase - ((LONGLONG)end << 12));
            x = o->loopAddress;
            end = (LONG)o->loopLength;
        }
    };
    for (ULONG f = 0; f < NOTTO_BLOCK_FRAMES; ++f) {
        if (Reached(phase, end)) {
            if (!looping) {
                playing = FALSE;
                break;
            }
            wrap();
        }
        bus[f] += Sample<kInterpolate>(x, phase) * Gain(level);
        phase += o->increment;
        level += (ULONG)o->levelStep;
    }
    // A loop's last frame may leave the position at or past its end.
    if (playing && looping) wrap();
    o->address = x;
    o->phase = phase;
    o->end = end;
    o->level = level;
    return playing;
}

// Moves the whole samples of the phase into the address.
void Normalize(OSCILLATOR* o)
{
    const ULONG whole = o->phase >> 16;
    o->address += whole;
    o->end -= (LONG)(whole * 16);
    o->phase &= 0xFFFF;
}

void Stop(OSCILLATOR* o) { o->flags &= ~(ULONG)OSC_ACTIVE; }

// Advances an inaudible oscillator by one block without rendering it.
void Skip(OSCILLATOR* o)
{
    ULONGLONG phase = (ULONGLONG)o->phase + (ULONGLONG)NOTTO_BLOCK_FRAMES * o->increment;
    if (Reached(phase, o->end)) {
        const BOOL looping = (o->flags & (OSC_LOOPING | OSC_DIRECT)) == OSC_LOOPING && o->loopLength != 0;
        if (!looping || o->end < 0) {
            Stop(o);
            return;
        }
        const ULONGLONG over = phase - PhaseOf((ULONGLONG)o->end);
        o->address = o->loopAddress;
        o->end = (LONG)o->loopLength;
        phase = over % PhaseOf(o->loopLength);
    }
    o->phase = (ULONG)phase;
    if (!(o->flags & OSC_DIRECT) && o->rampCounter >= (LONG)NOTTO_BLOCK_FRAMES) {
        o->rampCounter -= NOTTO_BLOCK_FRAMES;
        o->level += (ULONG)(o->levelStep * (LONG)NOTTO_BLOCK_FRAMES);
    }
    Normalize(o);
}

// Renders one oscillator; returns TRUE when it added into its bus.
BOOL RenderOscillator(OSCILLATOR* o, float (*buses)[NOTTO_BLOCK_FRAMES])
{
    if (o->rampCounter <= 0) o->levelStep = 0;
    if (o->level <= LEVEL_FLOOR) {
        if ((o->flags & OSC_RAMPDOWN) || o->levelStep < 0) {
            Stop(o);
            o->level = LEVEL_FLOOR;
            return FALSE;
        }
        if (o->levelStep == 0) {
            Skip(o);
            return FALSE;
        }
    }
    ULONG bus = (o->flags & OSC_BUS_MASK) >> OSC_BUS_SHIFT;
    if (bus >= NOTTO_BUSES) bus = 2;
    float* out = buses[bus];
    const BOOL direct = (o->flags & OSC_DIRECT) != 0;
    o->rampCounter -= NOTTO_BLOCK_FRAMES;
    const ULONGLONG blockEnd = (ULONGLONG)o->phase + (ULONGLONG)NOTTO_BLOCK_FRAMES * o->increment;
    if (!Reached(blockEnd, o->end)) {
        // A direct oscillator follows a level ramp as well, so that a
        // silenced drum fades instead of playing to its end.
        if (direct)
            o->levelStep ? RenderSpan<false, true>(o, out) : RenderSpan<false, false>(o, out);
        else if (o->levelStep)
            RenderSpan<true, true>(o, out);  // lnn
        else
            RenderSpan<true, false>(o, out);  // fnn
    } else if (direct) {
        RenderToEnd<false>(o, out);  // lld: stops afterwards
        Stop(o);
    } else if (!RenderToEnd<true>(o, out)) {  // lln
        Stop(o);
    }
    Normalize(o);
    return TRUE;
}

}  // namespace

void DoNotto(NOTTO_RENDER_STATE* state)
{
    float(*buses)[NOTTO_BLOCK_FRAMES] = state->buses;
    std::memset(buses, 0, sizeof(float) * NOTTO_BUSES * NOTTO_BLOCK_FRAMES);

    BOOL rendered = FALSE;
    for (ULONG v = 0; v < state->voiceCount; ++v) {
        OSCILLATOR* o = &state->oscillators[v];
        if (o->flags & OSC_ACTIVE) rendered |= RenderOscillator(o, buses);
    }

    LONG* work = state->work;
    if (!rendered) {
        std::memset(work, 0, sizeof(LONG) * 2 * NOTTO_BLOCK_FRAMES);
    } else {
        for (ULONG f = 0; f < NOTTO_BLOCK_FRAMES; ++f) {
            const float left = buses[0][f] + buses[1][f] + buses[2][f] + 0.5f * buses[3][f];
            const float right = 0.5f * buses[1][f] + buses[2][f] + buses[3][f] + buses[4][f];
            work[2 * f] = (LONG)std::lrint(left);
            work[2 * f + 1] = (LONG)std::lrint(right);
        }
    }
    ULONG* output = (ULONG*)state->control->output;
    if (mmxEnabled)
        SaturateMmx(NOTTO_BLOCK_FRAMES, work, output);
    else
        Saturate(NOTTO_BLOCK_FRAMES, work, output);
}

ULONG MmxCheckEnabled()
{
#if defined(__x86_64__)
    return 1;  // every x86-64 processor has CPUID and MMX
#else
    ULONG before, after;
    // Try to toggle the identification flag (bit 21) of the flags register.
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    if (((before ^ after) & 0x200000) == 0) return 0;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return (d >> 23) & 1;
#endif
}

namespace {
inline ULONG Pack(LONG left, LONG right) { return ((ULONG)(USHORT)(SHORT)left) | ((ULONG)(USHORT)(SHORT)right << 16); }
inline LONG Limit(LONG v, LONG low, LONG high) { return v < low ? low : v > high ? high : v; }
}  // namespace

void Saturate(ULONG frames, const LONG* input, ULONG* output)
{
    for (ULONG f = 0; f < frames; ++f)
        output[f] = Pack(Limit(input[2 * f], -32767, 32767), Limit(input[2 * f + 1], -32767, 32767));
}

void SaturateMmx(ULONG frames, const LONG* input, ULONG* output)
{
    ULONG f = 0;
    // Eight frames per step: each pack saturates two frames (four samples).
    for (; f + 8 <= frames; f += 8) {
        for (ULONG k = 0; k < 8; k += 2) {
            __m64 a, b, packed;
            std::memcpy(&a, input + 2 * (f + k), sizeof(a));
            std::memcpy(&b, input + 2 * (f + k) + 2, sizeof(b));
            packed = _mm_packs_pi32(a, b);
            std::memcpy(output + f + k, &packed, sizeof(packed));
        }
    }
    _mm_empty();
    for (; f < frames; ++f)
        output[f] = Pack(Limit(input[2 * f], -32768, 32767), Limit(input[2 * f + 1], -32768, 32767));
}
