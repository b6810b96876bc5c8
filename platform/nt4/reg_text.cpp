// Registry text: loading a machine's registry contents and dumping keys in
// the same form (see registry.h for the format).
#include <cstdio>
#include <vector>

#include "reg_util.h"

namespace {

// Carriage returns are stripped at the back only, which is enough for text with CRLF line ends,
// since the loader cuts lines at '\n' and leaves the '\r' last. The result is a view into the
// caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// substr clamps its length, so an s shorter than prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns -1 for anything that is not a hex digit; callers test for a negative result before using
// the value.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses a quoted string at the start of *s and removes it from *s.
bool TakeQuoted(std::string_view* s, std::u16string* out, std::string* fault)
{
    if (s->empty() || s->front() != '"') {
        *fault = "expected a quoted string";
        return false;
    }
    // Unescaping works on raw UTF-8 bytes. That is sound because every byte of a multi-byte
    // sequence has its high bit set and so cannot be mistaken for a quote or a backslash.
    std::string text;
    size_t i = 1;
    for (;; ++i) {
        if (i >= s->size()) {
            *fault = "unterminated string";
            return false;
        }
        char c = (*s)[i];
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            if (i + 1 >= s->size() || ((*s)[i + 1] != '\\' && (*s)[i + 1] != '"')) {
                *fault = "only \\\\ and \\\" may follow a backslash in a string";
                return false;
            }
            // Steps onto the escaped character, so that an escaped quote is stored as text and
            // does not reach the closing-quote test above.
            c = (*s)[++i];
        }
        text.push_back(c);
    }
    // i stands on the closing quote here, so what is left begins just after it: from "a\"b"=1 the
    // quote is at index 5, text is a"b and =1 remains. The faults above return before this point
    // and leave *s as it was.
    s->remove_prefix(i + 1);
    if (!tvreg::FromUtf8(text, out)) {
        *fault = "string is not UTF-8";
        return false;
    }
    return true;
}

// Appends the UTF-16 units low byte first, then a two-byte terminator. "A" becomes 41 00 00 00,
// and an empty string is the terminator alone.
void AppendText(std::vector<UCHAR>* data, const std::u16string& text)
{
    for (char16_t c : text) {
        data->push_back(static_cast<UCHAR>(c & 0xFF));
        data->push_back(static_cast<UCHAR>(c >> 8));
    }
    data->push_back(0);
    data->push_back(0);
}

bool ParseHexList(std::string_view s, std::vector<UCHAR>* data, std::string* fault)
{
    s = Trim(s);
    // An empty list is valid and means a value with no data.
    if (s.empty()) {
        return true;
    }
    while (true) {
        std::string_view item = s.substr(0, s.find(','));
        // Must be decided before item is trimmed, because the comparison with s tells whether a
        // comma was found. For "01,02" the first item has size 2 against 5, so the loop goes on;
        // the second has 2 against 2 and ends it. After a trailing comma the last item is empty
        // and is refused.
        bool last = item.size() == s.size();
        item = Trim(item);
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) {
            *fault = "a hex list holds two-digit bytes separated by commas";
            return false;
        }
        data->push_back(static_cast<UCHAR>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
        if (last) {
            return true;
        }
        s.remove_prefix(s.find(',') + 1);
    }
}

// Parses the part after '=' into a type and its data.
bool ParseValue(std::string_view s, ULONG* type, std::vector<UCHAR>* data, std::string* fault)
{
    std::u16string text;
    // Each branch either uses up s through TakeQuoted or clears it once its own parser has checked
    // the whole rest, so that the check at the end catches leftovers such as "a" b. The caller
    // passes s already trimmed and data empty, since the branches only append.
    if (!s.empty() && s.front() == '"') {
        if (!TakeQuoted(&s, &text, fault)) {
            return false;
        }
        *type = REG_SZ;
        AppendText(data, text);
    } else if (StartsWith(s, "expand:")) {
        s.remove_prefix(7);
        if (!TakeQuoted(&s, &text, fault)) {
            return false;
        }
        *type = REG_EXPAND_SZ;
        AppendText(data, text);
    } else if (StartsWith(s, "multi:")) {
        s.remove_prefix(6);
        *type = REG_MULTI_SZ;
        // A comma with nothing after it also ends the loop, so multi:"a", gives the same data as
        // multi:"a". With no strings at all, only the closing terminator is written.
        while (!Trim(s).empty()) {
            s = Trim(s);
            if (!TakeQuoted(&s, &text, fault)) {
                return false;
            }
            // An empty string would be stored as a bare terminator, which is also what marks the
            // end of the list.
            if (text.empty()) {
                *fault = "a multi-string holds no empty strings";
                return false;
            }
            AppendText(data, text);
            s = Trim(s);
            if (!s.empty()) {
                if (s.front() != ',') {
                    *fault = "strings of a multi-string are separated by commas";
                    return false;
                }
                s.remove_prefix(1);
            }
        }
        // The list ends with one more terminator after that of the last string: "a","b" is stored
        // as a, 0, b, 0, 0.
        data->push_back(0);
        data->push_back(0);
    } else if (StartsWith(s, "dword:")) {
        s.remove_prefix(6);
        // Eight digits are the most that fit in 32 bits, so the accumulation below cannot
        // overflow.
        if (s.empty() || s.size() > 8) {
            *fault = "a dword has 1 to 8 hex digits";
            return false;
        }
        ULONG v = 0;
        for (char c : s) {
            if (HexDigit(c) < 0) {
                *fault = "a dword has 1 to 8 hex digits";
                return false;
            }
            v = v * 16 + HexDigit(c);
        }
        *type = REG_DWORD;
        // Stores the number low byte first, whatever the host's order: dword:10 gives 10 00 00 00.
        for (int i = 0; i < 4; ++i) {
            data->push_back(static_cast<UCHAR>(v >> (8 * i)));
        }
        s = std::string_view();
    } else if (StartsWith(s, "hex:")) {
        *type = REG_BINARY;
        if (!ParseHexList(s.substr(4), data, fault)) {
            return false;
        }
        s = std::string_view();
    } else if (StartsWith(s, "hex(")) {
        size_t close = s.find("):");
        ULONG t = 0;
        // The type digits begin at index 4, after "hex(". A close of 4 therefore means no digits,
        // and one above 12 more than the eight that fit in a ULONG. In hex(7):61,00 close is 5,
        // the type is 7 and the list starts at index 7.
        if (close == std::string_view::npos || close == 4 || close > 12) {
            *fault = "hex(N): needs a hexadecimal type number";
            return false;
        }
        for (char c : s.substr(4, close - 4)) {
            if (HexDigit(c) < 0) {
                *fault = "hex(N): needs a hexadecimal type number";
                return false;
            }
            t = t * 16 + HexDigit(c);
        }
        *type = t;
        if (!ParseHexList(s.substr(close + 2), data, fault)) {
            return false;
        }
        s = std::string_view();
    } else {
        *fault = "unknown value form";
        return false;
    }
    if (!Trim(s).empty()) {
        *fault = "text after the value";
        return false;
    }
    return true;
}

// The UNICODE_STRING borrows name's storage for the length of the call and counts bytes, not
// characters. No terminator is needed. An empty name addresses the key's default value.
NTSTATUS SetValue(HANDLE key, const std::u16string& name, ULONG type, std::vector<UCHAR>& data)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    return ZwSetValueKey(key, &text, 0, type, data.data(), static_cast<ULONG>(data.size()));
}

// Dumping.

std::string Quote(std::u16string_view text)
{
    std::string out = "\"";
    // Escapes exactly the two characters that TakeQuoted accepts after a backslash, so the loader
    // can read the result back.
    for (char c : tvreg::ToUtf8(text)) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Rebuilds UTF-16 units from low-byte-first data, the reverse of AppendText. Embedded zeros are
// kept, and a trailing odd byte is ignored.
std::u16string TextOf(const UCHAR* p, size_t bytes)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        s.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    }
    return s;
}

// The strings of a value that is a well-formed string list: each string
// followed by its terminator, all but the last non-empty.
bool SplitStrings(const UCHAR* p, size_t bytes, std::vector<std::u16string>* out)
{
    if (bytes < 2 || (bytes & 1) != 0) {
        return false;
    }
    std::u16string all = TextOf(p, bytes);
    // With a terminator known to be last, the find below succeeds for every string, so end is a
    // valid index throughout the loop.
    if (all.back() != 0) {
        return false;
    }
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(char16_t(0), start);
        // Empty strings are collected too, wherever they stand. The units a, 0, b, 0, 0 give "a",
        // "b" and "", the last one being the list's own end mark.
        out->push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

std::string Hex(const UCHAR* p, size_t bytes)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        out += (i == 0 ? "" : ",");
        out += b;
    }
    return out;
}

// Picks the readable form only when the loader would rebuild the same layout from it, and falls
// back to hex bytes with the type number otherwise. A REG_SZ without its terminator, or with a
// zero inside, thus comes out as hex(1): and its bytes.
std::string FormatValue(ULONG type, const UCHAR* p, size_t bytes)
{
    std::vector<std::u16string> strings;
    bool list = SplitStrings(p, bytes, &strings);
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && list && strings.size() == 1) {
        std::string out(type == REG_SZ ? "" : "expand:");
        out += Quote(strings[0]);
        return out;
    }
    // The final empty string is the end mark and is not printed. At least one real string must
    // precede it, so an empty list, just 00 00, is dumped as hex(7):00,00.
    if (type == REG_MULTI_SZ && list && strings.size() >= 2 && strings.back().empty()) {
        bool ok = true;
        std::string out = "multi:";
        for (size_t i = 0; i + 1 < strings.size(); ++i) {
            // SplitStrings lets inner empty strings through, but ParseValue refuses them in a
            // multi: list, so such data has to take the hex form.
            ok = ok && !strings[i].empty();
            out += (i == 0 ? "" : ",");
            out += Quote(strings[i]);
        }
        if (ok) {
            return out;
        }
    }
    // A REG_DWORD of another size does not fit the dword: form and goes to the hex(4): form below.
    if (type == REG_DWORD && bytes == 4) {
        char b[16];
        // The bytes are joined low byte first, so 10 00 00 00 prints as dword:00000010. The top
        // byte is widened to ULONG before its shift, because shifting it by 24 as an int could
        // reach the sign bit.
        std::snprintf(b, sizeof(b), "dword:%08lx",
                      static_cast<unsigned long>(p[0] | (p[1] << 8) | (p[2] << 16) | (ULONG(p[3]) << 24)));
        return b;
    }
    if (type == REG_BINARY) {
        return "hex:" + Hex(p, bytes);
    }
    char b[24];
    std::snprintf(b, sizeof(b), "hex(%lx):", static_cast<unsigned long>(type));
    std::string out(b);
    out += Hex(p, bytes);
    return out;
}

// Writes the key's line, its values and a blank line, and only then goes down into the subkeys.
// The order matters to the loader, which gives each value to the key line last seen.
void DumpKey(HANDLE key, const std::u16string& path, std::string* out)
{
    out->push_back('[');
    out->append(tvreg::ToUtf8(path));
    out->append("]\n");
    std::vector<UCHAR> buffer;
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = tvreg::QueryGrowing(&buffer, [&](PVOID b, ULONG length, PULONG needed) {
            return ZwEnumerateValueKey(key, i, KeyValueFullInformation, b, length, needed);
        });
        // Any failing status ends the enumeration, the one for running out of entries included.
        if (!NT_SUCCESS(status)) {
            break;
        }
        auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
        // Name is counted in bytes and not terminated, hence the division and the explicit length.
        std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
        // The default value has an empty name and is written as @, which the loader turns back
        // into an empty name.
        out->append(name.empty() ? std::string("@") : Quote(name));
        out->push_back('=');
        out->append(FormatValue(info->Type, buffer.data() + info->DataOffset, info->DataLength));
        out->push_back('\n');
    }
    *out += "\n";
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = tvreg::QueryGrowing(&buffer, [&](PVOID b, ULONG length, PULONG needed) {
            return ZwEnumerateKey(key, i, KeyBasicInformation, b, length, needed);
        });
        if (!NT_SUCCESS(status)) {
            break;
        }
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
        // The name is copied out of buffer before the recursion. Each level has a buffer of its
        // own, so the child's queries leave this one alone.
        std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
        HANDLE child;
        // A subkey that cannot be opened is left out, and the walk goes on with the next one.
        if (NT_SUCCESS(tvreg::OpenPath(name, key, false, &child))) {
            DumpKey(child, path + u"\\" + name, out);
            ZwClose(child);
        }
    }
}

}  // namespace

// Applies the text line by line and stops at the first fault; what earlier lines created or set
// stays in place. The open key carries over from a key line to the value lines below it. *Error is
// written only on a fault and may be null.
NTSTATUS TvRegLoadText(const char* Text, SIZE_T Length, std::string* Error)
{
    std::string_view all(Text, Length);
    HANDLE key = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    size_t lineNumber = 0;
    std::string fault;
    size_t pos = 0;
    while (pos < all.size() && fault.empty()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        std::string line(Trim(all.substr(pos, end - pos)));
        pos = end + 1;
        ++lineNumber;
        // A fault in a value spread over several lines is reported at the line where the value
        // starts.
        size_t firstLine = lineNumber;
        // A hex list may go on over several lines, each ending in '\'.
        while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos && pos < all.size()) {
            end = all.find('\n', pos);
            if (end == std::string_view::npos) {
                end = all.size();
            }
            line.pop_back();
            line += Trim(all.substr(pos, end - pos));
            pos = end + 1;
            ++lineNumber;
        }
        std::string_view s = line;
        if (s.empty() || s.front() == ';' || s.front() == '#') {
            continue;
        }
        if (s.front() == '[') {
            if (s.back() != ']') {
                fault = "a key line ends with ']'";
            } else {
                std::u16string path;
                if (!tvreg::FromUtf8(s.substr(1, s.size() - 2), &path)) {
                    fault = "key path is not UTF-8";
                } else {
                    // The previous key is closed before its handle is replaced. Clearing key keeps
                    // the close after the loop from seeing a handle that is already closed.
                    if (key != nullptr) {
                        ZwClose(key);
                        key = nullptr;
                    }
                    // Missing parent keys are created as well, so the text need not list them.
                    status = tvreg::OpenPath(path, nullptr, true, &key);
                    if (!NT_SUCCESS(status)) {
                        char b[64];
                        std::snprintf(b, sizeof(b), "cannot create the key (status 0x%08lx)",
                                      static_cast<unsigned long>(static_cast<ULONG>(status)));
                        fault = b;
                    }
                }
            }
        } else if (key == nullptr) {
            fault = "a value before the first key";
        } else {
            std::u16string name;
            bool ok = true;
            // For @ the name stays empty, which makes this the key's default value.
            if (s.front() == '@') {
                s.remove_prefix(1);
            } else {
                ok = TakeQuoted(&s, &name, &fault);
            }
            s = Trim(s);
            // When TakeQuoted has failed, fault already holds its message, and testing ok first
            // keeps this one from replacing it.
            if (ok && (s.empty() || s.front() != '=')) {
                fault = "expected '=' after the value name";
                ok = false;
            }
            ULONG type = REG_NONE;
            std::vector<UCHAR> data;
            if (ok && ParseValue(Trim(s.substr(1)), &type, &data, &fault)) {
                status = SetValue(key, name, type, data);
                if (!NT_SUCCESS(status)) {
                    fault = "cannot set the value";
                }
            }
        }
        if (!fault.empty() && Error != nullptr) {
            *Error = "line " + std::to_string(firstLine) + ": " + fault;
        }
    }
    if (key != nullptr) {
        ZwClose(key);
    }
    // A fault in the text itself leaves status at the success of the last registry call, so it is
    // reported as STATUS_INVALID_PARAMETER. A failed registry call returns its own status.
    if (!fault.empty()) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TvRegLoadFile(const char* Path, std::string* Error)
{
    std::string all;
    // ReadHostFile fills in Error itself when it fails.
    if (!tvreg::ReadHostFile(Path, &all, Error)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return TvRegLoadText(all.data(), all.size(), Error);
}

// Returns an empty string when the key cannot be opened. Path must be absolute, as it is opened
// without a root, and it is copied as given into the key lines of the dump.
std::string TvRegDumpText(PCWSTR Path)
{
    std::u16string path(Path);
    HANDLE key;
    std::string out;
    if (NT_SUCCESS(tvreg::OpenPath(path, nullptr, false, &key))) {
        DumpKey(key, path, &out);
        ZwClose(key);
    }
    return out;
}
