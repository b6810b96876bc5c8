#include "shown.h"

#include <algorithm>
#include <cstdio>

namespace tvsim {

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string Escaped(const std::string& text, bool quotes)
{
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (IsControl(c)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
            shown += code;
        } else {
            if (quotes && (c == '"' || c == '\\')) shown += '\\';
            shown += c;
        }
    }
    return shown;
}

std::string Shown(const std::string& name)
{
    if (!name.empty() && std::none_of(name.begin(), name.end(), IsControl)) return name;
    return '"' + Escaped(name, true) + '"';
}

}  // namespace tvsim
