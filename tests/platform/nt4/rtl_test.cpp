// Counted strings and memory helpers of the run-time library.
#include <gtest/gtest.h>

#include <string>

#include "expool.h"
#include "rtl.h"

namespace {

// Runs the run-time library's counted-string and memory routines against fixed inputs and checks
// both the status and the resulting text. Strings are headers laid over literals or small stack
// buffers, so capacity limits can be hit on purpose. Results are read back through Of, which
// halves Length because it counts bytes, and so needs no terminator. The conversion test also
// counts pool blocks under one tag, which ties each allocating call to its matching free.
std::u16string Of(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST(Rtl, UnicodeStringToInteger)
{
    // Base 0 takes the base from the text: 0x, 0o or 0b, else decimal. A minus sign wraps modulo
    // 2^32, so -12 is stored as 0xFFFFFFF4.
    struct Case {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"1234", 10, STATUS_SUCCESS, 1234}, {u"  -12", 0, STATUS_SUCCESS, 0xFFFFFFF4},
        {u"+7", 0, STATUS_SUCCESS, 7},       {u"0x1A", 0, STATUS_SUCCESS, 26},
        {u"0o17", 0, STATUS_SUCCESS, 15},    {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"ff", 16, STATUS_SUCCESS, 255},    {u"12abc", 10, STATUS_SUCCESS, 12},  // stops at the first non-digit
        {u"", 10, STATUS_SUCCESS, 0},        {u"12", 7, STATUS_INVALID_PARAMETER, 0xDEAD},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.text);
        // The preset shows whether the output was written: base 7 is refused and must leave it,
        // while the empty string succeeds and must store 0.
        ULONG v = 0xDEAD;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &v), c.status) << std::string(c.text, c.text + s.Length / 2);
        EXPECT_EQ(v, c.value) << std::string(c.text, c.text + s.Length / 2);
    }
}

TEST(Rtl, IntegerToUnicodeString)
{
    struct Case {
        ULONG value, base;
        USHORT capacity;  // bytes
        NTSTATUS status;
        const char16_t* text;
    } cases[] = {
        {1234, 10, 32, STATUS_SUCCESS, u"1234"},
        {255, 16, 32, STATUS_SUCCESS, u"FF"},
        {5, 2, 32, STATUS_SUCCESS, u"101"},
        {0xFFFFFFFF, 0, 32, STATUS_SUCCESS, u"4294967295"},
        {0, 8, 32, STATUS_SUCCESS, u"0"},
        {1234, 10, 8, STATUS_SUCCESS, u"1234"},  // fits without a terminator
        {12345, 10, 8, STATUS_BUFFER_OVERFLOW, u""},
        {1, 3, 32, STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        WCHAR buffer[16];
        // Length starts at 0, so a refused conversion reads back as empty text. Capacity is in
        // bytes: 8 hold the four characters of 1234, but 12345 needs 10.
        UNICODE_STRING s{0, c.capacity, buffer};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status) << c.value;
        EXPECT_EQ(Of(s), c.text) << c.value;
    }
}

TEST(Rtl, CompareAppendAndCopy)
{
    UNICODE_STRING a, b, c;
    RtlInitUnicodeString(&a, u"Services\\Tvossnt");
    RtlInitUnicodeString(&b, u"SERVICES\\TVOSSNT");
    RtlInitUnicodeString(&c, u"Services");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);  // 'e' > 'E'
    EXPECT_GT(RtlCompareUnicodeString(&a, &c, TRUE), 0) << "a longer string with the same start sorts after";
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00e9'), u'\u00c9');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00f7'), u'\u00f7') << "the division sign has no case";

    WCHAR buffer[10];
    UNICODE_STRING d{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"Media"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &c), STATUS_BUFFER_TOO_SMALL) << "10 + 16 bytes do not fit 20";
    EXPECT_EQ(Of(d), u"Media");
    // The refused append left 10 bytes in use; these 8 make 18 of 20, which leaves exactly one
    // character for the terminator.
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"\\abc"), STATUS_SUCCESS);
    EXPECT_EQ(Of(d), u"Media\\abc");
    EXPECT_EQ(buffer[9], 0) << "terminated while there is room";
    RtlCopyUnicodeString(&d, &a);
    EXPECT_EQ(Of(d), u"Services\\T") << "a copy is cut to the destination";

    UNICODE_STRING none;
    RtlInitUnicodeString(&none, nullptr);
    EXPECT_EQ(none.Length, 0);
    EXPECT_EQ(none.Buffer, nullptr);

    const char x[] = "abcdef", y[] = "abcxef";
    // The result is the number of equal leading bytes, not an ordering: d and x differ at index 3.
    EXPECT_EQ(RtlCompareMemory(x, y, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(x, x, 6), 6u);
}

TEST(Rtl, AnsiConversionsAllocateAndFree)
{
    const ULONG tag = 'S' | ('t' << 8) | ('r' << 16) | ('g' << 24);
    // Blocks are counted against this baseline, so any already outstanding under the tag do not
    // matter.
    ULONG before = TvPoolOutstandingBlocks(tag);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "\\Device\\OSSRV \xE9");
    UNICODE_STRING wide;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Of(wide), u"\\Device\\OSSRV \u00e9");
    EXPECT_EQ(wide.MaximumLength, wide.Length + 2);
    EXPECT_EQ(wide.Buffer[wide.Length / 2], 0);
    EXPECT_EQ(TvPoolOutstandingBlocks(tag), before + 1);

    UNICODE_STRING greek;
    RtlInitUnicodeString(&greek, u"a\u03b1b");
    ANSI_STRING back;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &greek, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "a?b") << "no ANSI form: '?'";
    RtlFreeAnsiString(&back);
    RtlFreeUnicodeString(&wide);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(TvPoolOutstandingBlocks(tag), before);

    WCHAR small[4];
    // Eight bytes cannot hold the 15 characters, and FALSE forbids allocating a larger buffer.
    UNICODE_STRING fixed{0, sizeof(small), small};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    // Arms a failure for the next allocation, so the call under test must follow directly.
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
}

}  // namespace
