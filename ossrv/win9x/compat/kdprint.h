// Debug output of the 9x builds of the OS services' shared sources.
#pragma once

#include <cstdio>

#define DbgPrint(...) std::fprintf(stderr, __VA_ARGS__)
#define KdPrint(args) DbgPrint args
