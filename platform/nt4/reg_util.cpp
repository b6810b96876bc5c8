// Helpers of the registry's own routines.
#include "reg_util.h"

#include <fstream>
#include <sstream>

namespace tvreg {

namespace {

// name need not be terminated, because the UNICODE_STRING carries its length in bytes; that lets
// OpenPath pass slices of a longer path. With a root, name is taken relative to it. The caller
// closes the handle.
NTSTATUS OpenOne(std::u16string_view name, HANDLE root, bool create, HANDLE* out)
{
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    if (create) {
        return ZwCreateKey(out, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    }
    return ZwOpenKey(out, KEY_ALL_ACCESS, &attributes);
}

}  // namespace

NTSTATUS OpenPath(std::u16string_view Path, HANDLE Root, bool Create, HANDLE* Out)
{
    *Out = nullptr;
    // UNICODE_STRING holds its length in a USHORT. The limit of 0xFFFC bytes, or 32766 characters,
    // keeps the casts in OpenOne from cutting the length short.
    if (Path.size() * sizeof(WCHAR) > 0xFFFC) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!Create) {
        return OpenOne(Path, Root, false, Out);
    }
    // Create level by level: the kernel creates only the last key of a path.
    HANDLE current = Root;
    size_t start = 0;
    if (Root == nullptr) {
        // "\Registry" always exists; start below it.
        constexpr std::u16string_view kRoot = u"\\Registry";
        // A path whose first component cannot be \Registry, judging by its length and the place of
        // its second backslash, is only opened and nothing is created for it. The spelling is left
        // to the open below, which fails for a wrong name.
        if (Path.size() < kRoot.size() || (Path.size() > kRoot.size() && Path[kRoot.size()] != u'\\')) {
            return OpenOne(Path, nullptr, false, Out);
        }
        NTSTATUS status = OpenOne(Path.substr(0, kRoot.size()), nullptr, false, &current);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Skips the backslash after the root as well. For \Registry alone, start is 10 and the
        // size 9, so the loop does not run and the root's own handle is returned.
        start = kRoot.size() + 1;
    } else {
        // A fresh handle for the walk, so that Root is never closed here.
        NTSTATUS status = OpenOne(u"", Root, false, &current);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    while (start < Path.size()) {
        size_t end = Path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = Path.size();
        }
        HANDLE next = nullptr;
        NTSTATUS status = OpenOne(Path.substr(start, end - start), current, true, &next);
        // The parent is needed only to create the child, and closing it before the status check
        // releases it on failure too. At any time the walk thus holds just the handle of the level
        // it has reached.
        ZwClose(current);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        current = next;
        start = end + 1;
    }
    *Out = current;
    return STATUS_SUCCESS;
}

bool EqualNoCase(std::u16string_view A, std::u16string_view B)
{
    // Upcasing maps one UTF-16 unit to one unit, so names of different length cannot match.
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); ++i) {
        if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i])) {
            return false;
        }
    }
    return true;
}

// Decodes strictly: stray or missing continuation bytes, overlong forms, encoded surrogates and
// values above 0x10FFFF all give false. *Out then holds what was decoded before the bad sequence,
// so callers should use it only on success.
bool FromUtf8(std::string_view In, std::u16string* Out)
{
    Out->clear();
    size_t i = 0;
    while (i < In.size()) {
        auto b = static_cast<unsigned char>(In[i]);
        char32_t cp;
        size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            // The lead byte gives the sequence length and the top bits of the code point; each
            // continuation byte adds six more. C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            n = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // input is refused and not read past.
        if (i + n > In.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(In[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0 with n = 2, which is below 0x80, and is refused as overlong.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        // Code points beyond 16 bits become a surrogate pair. For 0x1F600 the remainder is 0xF600,
        // whose upper ten bits give D83D and lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            Out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            Out->push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return true;
}

// Unlike FromUtf8 this cannot fail: a surrogate without its partner is written as U+FFFD, so the
// output is valid UTF-8 for any input.
std::string ToUtf8(std::u16string_view In)
{
    std::string out;
    for (size_t i = 0; i < In.size(); ++i) {
        char32_t cp = In[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < In.size() && In[i + 1] >= 0xDC00 && In[i + 1] <= 0xDFFF) {
            // Undoes the split made in FromUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The low half is then skipped, as it has been used.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (In[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits, so 0x20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool ReadHostFile(const char* Path, std::string* Text, std::string* Error)
{
    // Binary mode keeps the bytes as they are on disk, line ends included; the registry loader
    // trims a '\r' itself.
    std::ifstream in(Path, std::ios::binary);
    if (!in) {
        if (Error != nullptr) {
            *Error = std::string("cannot open ") + Path;
        }
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *Text = text.str();
    return true;
}

}  // namespace tvreg
