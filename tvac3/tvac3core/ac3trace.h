// Debug traces of the AC-3 decoder driver: the texts are formatted for a
// print routine that prints nothing in this build.
#pragma once

inline void Ac3Trace(const char* format, ...) { (void)format; }
