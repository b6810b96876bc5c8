// What a harness gives the mutation driver (fuzzdriver.cpp).
#pragma once

#include <cstddef>

#include "tvtypes.h"

// Runs one input through the parser. A fault shows as a crash, a sanitizer
// report or an abort; the result is not looked at.
void TvFuzzOne(const unsigned char* data, size_t size);
