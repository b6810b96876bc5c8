// Registry reads of the wave miniports: the per-pin settings keys, the
// maker's switches and the update list of the operating system. Paths and
// value names are 8-bit text here and become UTF-16 on the way in.
#pragma once

#include "ntkern.h"
#include "ntregistry.h"

// Opens a key by its full path (at most 255 characters).
NTSTATUS WaveOpenKey(const char* path, ACCESS_MASK access, HANDLE* key);
// Opens the settings key of a wave pin.
NTSTATUS WaveOpenPinKey(ULONG pin, ACCESS_MASK access, HANDLE* key);
// Reads up to 8 bytes of a value: its type, its first 4 bytes (0 when
// shorter) and its data length. A larger value fails.
NTSTATUS WaveQueryValue(HANDLE key, const char* name, ULONG* type, ULONG* value, ULONG* length);
// A pin setting that must be a REG_DWORD of 4 bytes; 0 when it is not.
ULONG WaveReadPinDword(ULONG pin, const char* name);
