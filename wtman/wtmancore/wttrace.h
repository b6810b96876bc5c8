// Debug traces of the bank manager's core. Their texts are the program's
// messages and name the routine that makes them; the trace routine prints
// nothing in this build.
#pragma once

inline void WtTrace(const char*, ...) {}
