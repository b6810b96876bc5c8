// Debug traces of the bank manager's core. Their texts are the program's
// messages and name the routine that makes them; the trace routine prints
// nothing in this build.
#pragma once

inline void WtTrace(const char*, ...) {}

// A fault of the bank manager's that its user should hear of, one line
// beginning "WTMan: ": to the kernel debugger in the NT build (the machine
// that runs it shows those lines); the Windows 9x build has no debugger
// output.
#ifdef TV_TEXT_UTF16
#include "kdprint.h"
#define WtWarn(...) DbgPrint(__VA_ARGS__)
#else
inline void WtWarn(const char*, ...) {}
#endif
