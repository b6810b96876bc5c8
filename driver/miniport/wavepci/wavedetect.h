// What a wave miniport finds out about the system at Init: whether the
// operating system can carry non-PCM formats (AC-3) through its audio
// stack, and whether voice management is switched on.
#pragma once

#include "ntkern.h"

// A hexadecimal digit's value; any other character gives 0xFF.
ULONG Char2Hex(WCHAR c);
// The version an update's subkey name reads as: the hexadecimal digits
// after its first three characters; 0 for a shorter name, a non-digit or
// more than eight digits.
ULONG WaveQfeVersion(const WCHAR* name, ULONG characters);
// TRUE when an installed update of the operating system is at least
// minimum; who names the miniport in the debugger's messages.
BOOLEAN DetectQFE(ULONG minimum, const char* who);
BOOLEAN DetectOsSupportForNonPcmFormats(const char* who);
// "DX6 VM Support" as a REG_DWORD of 4 bytes, else TRUE.
ULONG DetectVoiceManagementSupport();
