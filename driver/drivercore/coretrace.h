// Debug traces of the driver core's components: the texts are formatted for
// a print routine that prints nothing in this build.
#pragma once

inline void CoreTrace(const char* format, ...) { (void)format; }
