// Counted strings and memory helpers of the kernel run-time library.
//
// The ANSI code page of this system is Latin-1: each byte is the code unit
// of the same value; UTF-16 code units above 0xFF become '?' in ANSI text.
// Upper-casing covers ASCII, Latin-1 and the basic Greek and Cyrillic
// letters, which is all the system's names use.
#include "rtl.h"

#include "expool.h"

namespace {

// Pool tag of strings this library allocates ("Strg" in a dump).
constexpr ULONG kStringTag = 'S' | ('t' << 8) | ('r' << 16) | ('g' << 24);
// Largest even length a counted string can hold with room for a terminator.
constexpr ULONG kMaxUnicodeBytes = 0xFFFC;

// Counts code units up to but not including the terminating zero. The pointer must not be null, so
// callers deal with null first, and they multiply the result by two for a byte length.
ULONG WideLength(PCWSTR s)
{
    ULONG n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

// Digit value of c in any base up to 36, or 99.
ULONG DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    // 99 is above every base the parser accepts, so its test d >= Base treats a non-digit and a
    // digit too large for the base alike.
    return 99;
}

}  // namespace

// Returns how many leading bytes agree, not an ordering: a result equal to Length means the blocks
// match. Comparing 1 2 3 with 1 2 4 gives 2, and a zero Length gives 0 without reading either
// block.
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

NTKERNELAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c)
{
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
    // The ASCII lower-case letters are already handled, so what remains below 0xE0 has no
    // upper-case form here and comes back unchanged.
    if (c < 0xE0) return c;
    // 0xF7 is the division sign, which sits among the letters but has no case. The others move
    // down by 0x20, so 0xE9 becomes 0xC9.
    if (c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so text upper-cased here and then converted
    // to ANSI shows '?' in its place.
    if (c == 0xFF) return 0x178;
    // 0x3C2 is the final sigma. Subtracting 0x20 would give 0x3A2, which is no letter, so it is
    // left as it is.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
    // This Cyrillic row lies 0x50 above its capitals, not 0x20 as the row before it does: 0x451
    // becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    return c;
}

// Copies no text: the counted string points at the caller's characters, which must outlive it. A
// null source gives an empty string with a null buffer.
NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    ULONG bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Lengths are 16-bit byte counts. 40000 characters take 80000 bytes, so Length is cut to 65532
    // and MaximumLength becomes 65534, which still fits a USHORT.
    if (bytes > kMaxUnicodeBytes) {
        bytes = kMaxUnicodeBytes;  // a longer text is cut, never wrapped round
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTKERNELAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = std::strlen(SourceString);
    // Leaves one byte for the terminator: the longest Length is 65534, which makes MaximumLength
    // 65535, the largest USHORT.
    if (bytes > MAXUSHORT - 1) {
        bytes = MAXUSHORT - 1;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

// Copies as much as fits and reports nothing when text is cut; a caller that cares must compare
// the lengths. A null source empties the destination but leaves its buffer and capacity alone.
NTKERNELAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) {
        // Rounds an odd capacity down so that no half character is copied: with a MaximumLength of
        // 7, 6 bytes are taken.
        bytes = DestinationString->MaximumLength & ~1;
    }
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The terminator is a courtesy. Text that fills the buffer exactly has none, so readers must
    // go by Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

namespace {

// Appends bytes of text to a counted string, terminating it when there is room.
NTSTATUS AppendWide(PUNICODE_STRING Destination, PCWSTR text, ULONG bytes)
{
    // Nothing to add means neither buffer is touched, so an empty source may have a null Buffer.
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    // The sum is made in 32 bits. A Length of 60000 plus 10000 bytes gives 70000 and fails the
    // test below, where a 16-bit sum would wrap to 4464 and might pass.
    ULONG total = ULONG{Destination->Length} + bytes;
    // It is all or nothing: on failure the destination keeps its old text and Length.
    if (total > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Length counts bytes, so the end of the text is found through a byte pointer. A move rather
    // than a plain copy allows the source to overlap the destination.
    RtlMoveMemory(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, text, bytes);
    Destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return AppendWide(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

// Takes the count from Source->Length, so the source needs no terminator and may contain zero
// characters. Unlike the routine above, it needs a non-null Source.
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return AppendWide(Destination, Source->Buffer, Source->Length);
}

// Orders by code unit value, not by any language's rules. The sign of the result carries the
// order, and zero means equal under the chosen case rule.
NTKERNELAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive)
{
    ULONG n1 = String1->Length / sizeof(WCHAR);
    ULONG n2 = String2->Length / sizeof(WCHAR);
    ULONG n = n1 < n2 ? n1 : n2;
    for (ULONG i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    // When one string is the start of the other, the shorter sorts first: "AB" against "ABCD"
    // gives -2.
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

NTKERNELAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                BOOLEAN CaseInSensitive)
{
    // Unequal lengths can be rejected even when case is ignored, because upper-casing maps one
    // code unit to exactly one code unit.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

NTKERNELAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                        BOOLEAN AllocateDestinationString)
{
    ULONG chars = SourceString->Length;
    ULONG bytes = chars * sizeof(WCHAR);
    // Each byte doubles in size, so a source longer than 32766 bytes would not fit a 16-bit length
    // together with its terminator.
    if (bytes > kMaxUnicodeBytes) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (AllocateDestinationString) {
        // The caller owns this buffer and gives it back through RtlFreeUnicodeString. The extra
        // character guarantees room for the terminator.
        auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG i = 0; i < chars; ++i) {
        // The cast to an unsigned byte matters where CHAR is signed: 0xE9 must widen to 0x00E9,
        // not 0xFFE9.
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                                        BOOLEAN AllocateDestinationString)
{
    ULONG chars = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        auto buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars > DestinationString->MaximumLength) {
        // A caller's buffer needs room for the characters only; the terminator is added below if a
        // byte is left over.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG i = 0; i < chars; ++i) {
        WCHAR c = SourceString->Buffer[i];
        // Works on single code units, so a character stored as a surrogate pair becomes two
        // question marks and the count of units stays the same.
        DestinationString->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    DestinationString->Length = static_cast<USHORT>(chars);
    if (chars < DestinationString->MaximumLength) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

namespace {

// Frees the text of a counted string this library allocated.
template <typename S>
void FreeCounted(S* s)
{
    if (s->Buffer != nullptr) {
        ExFreePool(s->Buffer);
    }
    // Clearing the fields lets the same string be freed again without effect, since the second
    // call finds a null buffer.
    s->Buffer = nullptr;
    s->Length = 0;
    s->MaximumLength = 0;
}

}  // namespace

// Meant for strings whose buffer came from the pool. One set up by RtlInitUnicodeString points at
// the caller's text and must not be passed here.
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) { FreeCounted(UnicodeString); }

NTKERNELAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) { FreeCounted(AnsiString); }

NTKERNELAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    ULONG n = 0;
    // Digits come out lowest first: 26 in base 16 gives 'A', then '1', and the copy below reverses
    // them to "1A". Testing at the end makes zero produce "0" rather than nothing.
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    ULONG bytes = n * sizeof(WCHAR);
    if (bytes > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG i = 0; i < n; ++i) {
        String->Buffer[i] = digits[n - 1 - i];
    }
    String->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= String->MaximumLength) {
        String->Buffer[n] = 0;
    }
    return STATUS_SUCCESS;
}

// Reads the longest run of valid digits and ignores what follows, so "12abc" in base 10 gives 12.
// Text with no digits gives 0 and still succeeds.
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* p = String->Buffer;
    ULONG left = String->Length / sizeof(WCHAR);
    while (left > 0 && *p <= u' ') {
        ++p;
        --left;
    }
    bool negative = false;
    if (left > 0 && (*p == u'-' || *p == u'+')) {
        negative = *p == u'-';
        ++p;
        --left;
    }
    // A prefix is recognised only when the caller leaves the base open. With Base 16 given, "0x1F"
    // stops at the 'x' and yields 0; with Base 0 it yields 31.
    if (Base == 0) {
        Base = 10;
        if (left >= 2 && p[0] == u'0') {
            switch (p[1]) {
            case u'x':
                Base = 16;
                break;
            case u'o':
                Base = 8;
                break;
            case u'b':
                Base = 2;
                break;
            default:
                break;
            }
            // A changed base means a prefix was found, so its two characters are skipped. A plain
            // leading zero stays and counts as a decimal digit.
            if (Base != 10) {
                p += 2;
                left -= 2;
            }
        }
    }
    ULONG result = 0;
    while (left > 0) {
        ULONG d = DigitValue(*p);
        if (d >= Base) {
            break;
        }
        // Arithmetic is modulo 2^32, so 4294967296 yields 0. A minus sign negates in the same way:
        // "-1" gives 0xFFFFFFFF.
        result = result * Base + d;
        ++p;
        --left;
    }
    *Value = negative ? 0U - result : result;
    return STATUS_SUCCESS;
}
