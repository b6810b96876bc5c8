// The one-line failure that ends a job that was not done (exit 1), file
// names shown so that the line stays one (Shown and Escaped, shown.h, which
// the machine's messages use too), and NT statuses in words.
#pragma once

#include "shown.h"

#include <string>

namespace tvsim {

// Prints "tvsim: WHAT" on standard error, WHAT's control characters
// escaped: the one line of a job that was not done, through which every
// verb's failure passes. Where the machine's memory was refused during the
// run (by the host, or by the low-resources simulation, platform/hostmem),
// WHAT is the step that failed for it and the line says so after it:
// "tvsim: WHAT: the machine's memory could not be reserved (N bytes of its
// pool: ...)". Gives 1, the exit code of a job that was not done.
int Failed(const std::string& what);

// Whether the machine's memory was refused during the run: a verb then
// explains a failure by no other cause it would find by probing the
// machine (a format, a set of files), since Failed names memory.
bool MemoryRefused();

// "tvsim: FILE: WHY", one line whatever they hold (an empty FILE, or one
// with a control character such as a newline, in double quotes with C
// escapes), as Failed says it; gives 1.
int Fail(const std::string& file, const std::string& why);

// An NT status in words with its code, such as "not found (status
// 0xC0000034)"; a status it does not know is "status 0x...".
std::string StatusWords(long status);

// A machine that did not boot or start its audio driver: "tvsim: machine
// NAME: ERROR" with each "status 0x..." of ERROR in words, as Failed says
// it; gives 1.
int MachineFailed(const std::string& name, const std::string& error);

}  // namespace tvsim
