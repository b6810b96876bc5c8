// Debug traces of the software synthesizer: the texts are formatted for a
// print routine that prints nothing in this build.
#pragma once

inline void SwTrace(const char* text) { (void)text; }
