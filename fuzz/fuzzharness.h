// What a harness gives the mutation driver (fuzzdriver.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "tvtypes.h"

// Runs one input through the parser. A fault shows as a crash, a sanitizer
// report or an abort; the result is not looked at.
void TvFuzzOne(const unsigned char* data, size_t size);

// The input written to a file of the harness's own (made at the first call,
// removed at exit), for readers that take a path; its path.
const std::string& TvFuzzWriteInput(const char* tag, const unsigned char* data, size_t size);
// A second file of the harness's own for a reader's output (made, empty, at
// the first call; removed at exit).
const std::string& TvFuzzOutputPath(const char* tag);
