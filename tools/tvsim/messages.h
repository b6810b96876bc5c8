// The one-line failure that ends a job that was not done (exit 1), file
// names shown so that the line stays one (Shown and Escaped, shown.h, which
// the machine's messages use too), and NT statuses in words.
#pragma once

#include "shown.h"

#include <string>

namespace tvsim {

// Prints "tvsim: FILE: WHY" on standard error, one line whatever they hold
// (an empty FILE, or one with a control character such as a newline, in
// double quotes with C escapes; WHY's control characters escaped); gives
// 1, the exit code of a job that was not done.
int Fail(const std::string& file, const std::string& why);

// An NT status in words with its code, such as "not found (status
// 0xC0000034)"; a status it does not know is "status 0x...".
std::string StatusWords(long status);

// A machine that did not boot or start its audio driver: prints "tvsim:
// machine NAME: ERROR" with each "status 0x..." of ERROR in words; gives 1.
int MachineFailed(const std::string& name, const std::string& error);

}  // namespace tvsim
