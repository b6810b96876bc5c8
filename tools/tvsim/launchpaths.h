// The files that start this build's tvsim: no command's output may replace
// them. The paths live in one source the build generates
// (launchpaths.cpp.in), as buildpaths.h's do.
#pragma once

namespace tvsim {

extern const char kLauncher[];   // <build>/tvsim, the launcher
extern const char kRun32[];      // scripts/run32, which runs the build's programs
extern const char kRunPrefix[];  // <build>/tv-run-prefix, which tells run32 how

}  // namespace tvsim
