// Levels between the mixer's linear scale (0 to 65535, full level 65535)
// and the miniports' 1/65536 dB. Both directions truncate toward zero, so a
// level taken to dB and back is the level it was.
//
// The conversions use the floating-point unit: kernel code runs them only
// inside a FloatingPointScope (ospatches.h) whose save succeeded (at any IRQL up to
// DISPATCH_LEVEL), and converts nothing when the state cannot be saved.
#pragma once

#include "ospatches.h"
#include "tvtypes.h"

// The dB value of silence (level 0).
#define PC_LEVEL_SILENCE ((LONG)0x80000000)

LONG PcLevelToDb(ULONG level);
ULONG PcDbToLevel(LONG db);
