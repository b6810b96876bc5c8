// Checks of the files a verb is given, made before any work starts.
#pragma once

#include <string>

namespace tvsim {

// Why `path` cannot be read as an input file ("" when it can be opened).
std::string Unreadable(const std::string& path);
// Why `out` may not be written as the output of `in` ("" when nothing
// stands against it): a folder, or the input file itself.
std::string Unwritable(const std::string& in, const std::string& out);
// Both checks for a verb that reads in and writes out: true when neither
// stands against them, else false with one line on standard error naming
// the file.
bool UsableFiles(const std::string& in, const std::string& out);

}  // namespace tvsim
