// The bank manager's media directory on Windows 9x: "windir" followed by
// "\MEDIA\" (with its trailing backslash), in a buffer of the legacy
// request's 260 bytes.
#pragma once

#include "tvtypes.h"

constexpr ULONG kWtmsMediaRoom = 260;

// Writes the terminated directory into out (room bytes); false, with out
// left empty, when windir is missing or leaves no room for "\MEDIA\".
bool WtmsMediaDirectory(const char* windir, char* out, ULONG room);
