// Names as a one-line message shows them: nothing in a file's name ends or
// rewrites the line it stands in.
#pragma once

#include <string>

namespace tvsim {

// `text` with each control character as its C escape (\n, \t, \r, \xHH);
// with `quotes`, '"' and '\' escaped too.
std::string Escaped(const std::string& text, bool quotes);

// A file's name as a one-line message shows it: as it is, or, empty or
// holding a control character (a newline would split the line), in double
// quotes with C escapes.
std::string Shown(const std::string& name);

}  // namespace tvsim
