// Levels between the mixer's linear scale (0 to 65535, full level 65535)
// and the miniports' 1/65536 dB. Both directions truncate toward zero, so a
// level taken to dB and back is the level it was. Callable up to
// DISPATCH_LEVEL: the floating-point state is saved around each conversion.
#pragma once

#include "tvtypes.h"

// The dB value of silence (level 0).
#define PC_LEVEL_SILENCE ((LONG)0x80000000)

LONG PcLevelToDb(ULONG level);
ULONG PcDbToLevel(LONG db);
