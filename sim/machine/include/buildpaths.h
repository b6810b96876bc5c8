// Where this build keeps what its machines load. The paths live in one
// source the build generates (sim/machine/buildpaths.cpp.in), not on the
// compiler's command line: a build at another path compiles only that
// source again and takes every other object from the compiler cache.
#pragma once

namespace tvsim {

extern const char kMachinesDir[];  // the machine descriptions (machines/)
extern const char kImagesDir[];    // the driver and VxD images (<build>/images)
extern const char kPluginsDir[];   // the effects plug-in libraries (<build>/plugins)

}  // namespace tvsim
