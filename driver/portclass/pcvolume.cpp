#include "pcvolume.h"

#include <cmath>

#include "ospatches.h"

LONG PcLevelToDb(ULONG level)
{
    if (level == 0) return PC_LEVEL_SILENCE;
    KFLOATING_SAVE save;
    const NTSTATUS saved = KeSaveFloatingPointState(&save);
    const double db = 20.0 * std::log10(static_cast<double>(level) / 65535.0) * 65536.0;
    const LONG result = static_cast<LONG>(db);
    if (NT_SUCCESS(saved)) KeRestoreFloatingPointState(&save);
    return result;
}

ULONG PcDbToLevel(LONG db)
{
    KFLOATING_SAVE save;
    const NTSTATUS saved = KeSaveFloatingPointState(&save);
    double level = 65535.0 * std::pow(10.0, static_cast<double>(db) / 1310720.0);
    if (level < 0.0) level = 0.0;
    if (level > 4294967295.0) level = 4294967295.0;
    const ULONG result = static_cast<ULONG>(level);
    if (NT_SUCCESS(saved)) KeRestoreFloatingPointState(&save);
    return result;
}
