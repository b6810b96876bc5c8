// Fixed tables of the software synthesizer: times and LFO rates (one 16-bit
// table), the pitch table, the LFO wave, the MIDI volume curve, and the
// pitch-to-rate conversion.
#pragma once

#include <array>

#include "tvtypes.h"

// Entries 0 to 100: envelope block counts by time index; 101: 0;
// 102 to 201: LFO phase increments for rates 0 to 99.
enum : ULONG {
    ENV_TIME_COUNT = 101,
    ENV_LFO_RATE_BASE = 102,
    ENV_TIME_TABLE_SIZE = ENV_LFO_RATE_BASE + 100,
};
extern const std::array<USHORT, ENV_TIME_TABLE_SIZE> ENV_TIME_TABLE;

// One octave of rates in 16.16 fixed point, one entry a 1/256 semitone:
// entry k = round(65536 x 2^(k / 3072)).
enum : ULONG { PITCH_STEPS = 3072 };
extern const std::array<ULONG, PITCH_STEPS> PITCH_TABLE;

// One cycle of the LFO: a signed 8-bit triangle.
extern const std::array<signed char, 256> LFO_WAVES;

// Controller value to level in the log domain (units of 2^-23 octave of
// amplitude, added to a float's bit pattern).
extern const std::array<LONG, 128> MIDI_VOLUME_TABLE;

// Pitch in 1/256 semitone (limited to +-18431) to the sample-rate ratio in
// 16.16 fixed point, the oscillator's increment (65536 plays the recorded
// rate), rounded to the nearest unit.
ULONG pitch_to_freq(LONG pitch);
