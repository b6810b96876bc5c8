/*
 * Converts volume between the mixer's linear scale and 1/65536 dB; silence is handled apart, as
 * zero has no logarithm.
 */
#include "pcvolume.h"

#include <cmath>

LONG PcLevelToDb(ULONG level)
{
    if (level == 0) return PC_LEVEL_SILENCE;
    const double db = 20.0 * std::log10(static_cast<double>(level) / 65535.0) * 65536.0;
    return static_cast<LONG>(db);
}

ULONG PcDbToLevel(LONG db)
{
    // 1310720 is 20 * 65536.
    double level = 65535.0 * std::pow(10.0, static_cast<double>(db) / 1310720.0);
    if (level < 0.0) level = 0.0;
    if (level > 4294967295.0) level = 4294967295.0;
    return static_cast<ULONG>(level);
}
