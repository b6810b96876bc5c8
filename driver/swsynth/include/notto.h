// Block renderer of the software synthesizer: one oscillator record per
// voice reads 16-bit mono samples, interpolates, scales by its level and
// adds into one of five pan buses; the buses are mixed to stereo and
// saturated into 16-bit frames.
#pragma once

#include "tvtypes.h"

enum : ULONG {
    NOTTO_BLOCK_FRAMES = 256,
    NOTTO_BUSES = 5,
};

enum : ULONG {
    OSC_ACTIVE = 0x1,
    OSC_LOOPING = 0x2,
    OSC_DIRECT = 0x8,  // no interpolation, recorded rate
    OSC_BUS_SHIFT = 8,
    OSC_BUS_MASK = 0x700,
    OSC_RAMPDOWN = 0x80000000,  // fast ramp-down
};

// Levels are the bit patterns of IEEE single-precision gains, kept and
// ramped as integers. Exponent and mantissa bits together read as
// 2^23 x (127 + log2(gain)), exactly at powers of two and linear between
// them, so a level is a gain in a logarithmic domain: adding a constant
// multiplies the gain by a constant factor, and every ramp is exponential.
// One decibel is 2^23 x log2(10) / 20, about 0x154000. The renderer reads a
// level back as the float it spells.
enum : ULONG {
    LEVEL_FLOOR = 0x3A800000,        // 2^-10 (-60 dB): inaudible floor of the renderer
    LEVEL_FADE_TARGET = 0x37800000,  // 2^-16 (-96 dB): target of a fade-out
    LEVEL_MAX = 0x3F7FF800,          // 1 - 2^-13: just below unity gain
};

struct OSCILLATOR {
    ULONG flags;
    const SHORT* address;  // current sample
    ULONG loopPoint;       // 1/16-sample units, relative to the start
    LONG end;              // distance from the address to the end, 1/16 samples
    ULONG increment;       // samples per frame, 16.16
    ULONG phase;           // fraction of a sample; whole samples until normalized
    ULONG level;
    LONG rampCounter;  // frames left in the level ramp
    LONG levelStep;    // added to the level every frame
    const SHORT* loopAddress;
    ULONG loopLength;  // 1/16-sample units
    ULONG reserved[5];
};
#if !defined(TV_NATIVE)
static_assert(sizeof(OSCILLATOR) == 64, "oscillator record");
#endif

struct RENDER_CONTROL {
    PVOID output;  // 256 stereo frames of 16-bit samples
};

struct NOTTO_RENDER_STATE {
    ULONG voiceCount;
    RENDER_CONTROL* control;
    OSCILLATOR* oscillators;
    float (*buses)[NOTTO_BLOCK_FRAMES];  // NOTTO_BUSES buses
    LONG* work;                          // 256 frames x 2 channels
};

void DoNotto(NOTTO_RENDER_STATE* state);

// 1 when the processor has MMX; decides which saturation DoNotto uses.
ULONG MmxCheckEnabled();
extern ULONG mmxEnabled;

// 32-bit stereo input to 16-bit stereo frames, left in the low half.
// Saturate limits to -32767..32767, SaturateMmx to -32768..32767.
void Saturate(ULONG frames, const LONG* input, ULONG* output);
void SaturateMmx(ULONG frames, const LONG* input, ULONG* output);
