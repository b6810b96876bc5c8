// Names as a one-line message shows them: nothing in a file's name ends or
// rewrites the line it stands in.
#pragma once

#include <string>

namespace tvsim {

// `text` as it is where it is printable, and with C escapes (\n, \t, \r,
// else \xHH for each byte) for what a terminal would take as a control or
// cannot show: the C0 controls and DEL, the C1 controls (U+0080 to U+009F,
// in UTF-8 C2 80 to C2 9F) and every byte that is not part of a well-formed
// UTF-8 sequence (a lone 0x9B among them). Well-formed UTF-8 (an accented
// letter, a CJK character) stays as it is. With `quotes`, '"' and '\'
// escaped too.
std::string Escaped(const std::string& text, bool quotes);

// A file's name as a one-line message shows it: as it is, or, empty or
// holding anything Escaped escapes (a newline would split the line), in
// double quotes with C escapes.
std::string Shown(const std::string& name);

}  // namespace tvsim
