// Constant tables of the FM synthesizer. The rate, sustain and key-scale
// tables are generated (scripts/gen-opl-tables.py) into opltables.cpp.
#pragma once

#include "tvtypes.h"

// Indexed by the effective rate, rate x 4 + rate offset (0-63).
constexpr int kOplRateRows = 64;

// Attack: level increment per envelope update (0x7FFFFFFF: instant).
extern const LONG kOplAttackIncrement[kOplRateRows];
// Decay and release: level factor per envelope update, a 31-bit fraction
// (0x7FFFFFFF: no decay; 0: instant).
extern const LONG kOplDecayFactor[kOplRateRows];
// Sustain level by the high nibble of register 0x80, a 31-bit fraction.
extern const LONG kOplSustainLevel[16];
// Key-scale factor (one 1.5 dB/octave step) by block x 16 + F-number bits
// 6-9, a 20-bit fraction.
extern const LONG kOplKeyScaleFactor[128];
