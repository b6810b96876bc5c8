// The registry patch journal: a file of key creations and value writes,
// appended while the system shuts down and replayed into the registry (then
// deleted) at the next start.
//
// Records follow one another with no header or padding; numbers are 32-bit
// little-endian, strings UTF-16 with their terminator, their lengths in
// bytes with the terminator:
//   1 key created:   type, path length, path
//   2 value written: type, path length, path, name length, name,
//                    registry type, data length, data
#pragma once

#include "ntkern.h"

#define REGPATCH_KEY_CREATED 1
#define REGPATCH_VALUE_WRITTEN 2

// Appends one record to the journal file (created when absent). Failures
// drop the record; nothing is reported. A null value name journals the
// key's default value (the empty name).
VOID RegPatchAppendKey(PCWSTR journal, PCWSTR keyPath);
VOID RegPatchAppendValue(PCWSTR journal, PCWSTR keyPath, PCWSTR valueName, ULONG type, const VOID* data,
                         ULONG dataLength);

// Replays the journal into the registry and deletes it. Records apply in
// order up to the first damaged one (a bad length, an unterminated string,
// an unknown type, a record cut short), which ends the replay. A value whose
// key does not exist is skipped. Returns the records applied.
ULONG RegPatchReplay(PCWSTR journal);
