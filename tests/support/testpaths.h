// Where the tests find the files the build makes for them below its folder
// (plug-in libraries, PE modules, databases, images by name). A test
// folder's CMakeLists.txt hands such a file to its program relative to the
// build folder (tv_test_build_path), and BuildPath makes it whole. The build
// folder's own path lives in one source the build generates
// (tests/support/testpaths.cpp.in), not on the compiler's command line: a
// build at another path compiles only that source again and takes every
// test's object from the compiler cache. The image, plug-in and machine
// folders are buildpaths.h's (sim/machine/include).
#pragma once

#include <string>

namespace tvtest {

extern const char kBuildDir[];  // this build's folder

// RELATIVE, a path below the build folder, made whole.
inline std::string BuildPath(const std::string& relative) { return std::string(kBuildDir) + "/" + relative; }

}  // namespace tvtest
