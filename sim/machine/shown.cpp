#include "shown.h"

#include <cstdio>

namespace tvsim {

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4 bytes,
// by the table of well-formed byte sequences: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when the byte there begins none.
size_t SequenceAt(const std::string& text, size_t at)
{
    const auto byte = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    size_t length;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

void AppendCode(std::string* shown, unsigned char c)
{
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02X", c);
    *shown += code;
}

}  // namespace

std::string Escaped(const std::string& text, bool quotes)
{
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = SequenceAt(text, at);
            // A C1 control (U+0080 to U+009F: C2 80 to C2 9F) is a control
            // as the C0 ones are (U+009B begins a control sequence as ESC [
            // does); a byte of no sequence is one too to an 8-bit terminal.
            if (length == 0 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F)) {
                AppendCode(&shown, c);
                if (length != 0) AppendCode(&shown, static_cast<unsigned char>(text[at + 1]));
                at += length == 0 ? 1 : length;
            } else {
                shown.append(text, at, length);
                at += length;
            }
            continue;
        }
        ++at;
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            AppendCode(&shown, c);
        } else {
            if (quotes && (c == '"' || c == '\\')) shown += '\\';
            shown += char(c);
        }
    }
    return shown;
}

std::string Shown(const std::string& name)
{
    if (!name.empty() && Escaped(name, false) == name) return name;
    return '"' + Escaped(name, true) + '"';
}

}  // namespace tvsim
