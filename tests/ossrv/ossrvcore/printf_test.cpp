// The formatting engine against the C library's snprintf where the two agree,
// and against explicit expectations where the engine differs from C.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fake_ossrv.h"
#include "printf.h"

namespace {

// The test double's platform layer: its modf is the engine's digit
// arithmetic, and it counts the calls.
tvfake::FakeOsSrv g_os;
IasSystem* const g_sys = g_os.System();

std::u16string Widen(const char* s)
{
    std::u16string w;
    for (; *s != 0; ++s) w += char16_t(static_cast<unsigned char>(*s));
    return w;
}

std::string Narrow(const std::u16string& w)
{
    std::string s;
    for (char16_t c : w) s += c < 0x80 ? char(c) : '?';
    return s;
}

// Formats with the engine, checking the count, the terminator and that
// nothing is written past it.
std::string Ours(const char* format, ...)
{
    const WCHAR kUnwritten = 0xCCCC;
    std::vector<WCHAR> buffer(4096, kUnwritten);
    std::u16string wide = Widen(format);
    va_list args;
    va_start(args, format);
    int n = va_sprintf(g_sys, buffer.data(), wide.c_str(), args);
    va_end(args);
    EXPECT_TRUE(n >= 0 && n + 2 < int(buffer.size())) << format;
    if (n < 0 || n + 2 >= int(buffer.size())) return {};
    EXPECT_EQ(buffer[n], 0) << format;
    EXPECT_EQ(buffer[n + 1], kUnwritten) << format;
    return Narrow(std::u16string(buffer.data(), n));
}

std::string C(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return std::string(buffer, n < 0 ? 0 : n);
}

int CallEngine(WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = va_sprintf(g_sys, buffer, format, args);
    va_end(args);
    return n;
}

int CallDoprnt(WCHAR** cursor, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = doprnt(g_sys, format, args, cursor);
    va_end(args);
    return n;
}

TEST(Printf, IntegersAgreeWithC)
{
    const char* formats[] = {
        "%d",      "%5d",    "%-5d|", "%05d", "%+d", "% d", "%+ d",  "%.3d",   "%.0d",    "%8.3d",
        "%-8.3d|", "%08.3d", "%+08d", "%i",   "%D",  "%u",  "%U",    "%o",     "%O",      "%#o",
        "%#.0o",   "%#5o",   "%x",    "%X",   "%#x", "%#X", "%#10x", "%#010x", "%-#10X|", "%.0x",
        "%#.4x",   "%hd",    "%hu",   "%hx",  "%ho", "%ld", "%lu",   "%lx",    "a%db%uc", "%5.0d|",
    };
    const unsigned values[] = {0,     1,      7,          8,          42,         255,           65535,
                               65536, 123456, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, unsigned(-42), unsigned(-32768)};
    for (const char* f : formats) {
        for (unsigned v : values) {
            std::string reference = f[0] == '%' && (f[1] == 'D' || f[1] == 'U' || f[1] == 'O')
                                        ? C((std::string("%l") + char(f[1] | 0x20)).c_str(), v)
                                        : C(f, v, v);
            EXPECT_EQ(Ours(f, v, v), reference) << f << " of " << v;
        }
    }
}

TEST(Printf, StarWidthAndPrecisionAgreeWithC)
{
    struct Case {
        const char* format;
        int a, b, value;
    } cases[] = {
        {"%*d|", 6, 0, 42},     {"%*d|", -6, 0, 42},    {"%-*d|", 6, 0, 42},   {"%.*d|", 4, 0, 42},
        {"%.*d|", -1, 0, 42},   {"%.*d|", 0, 0, 0},     {"%*.*d|", 8, 4, -42}, {"%0*d|", 6, 0, -42},
        {"%0*.*x|", 8, 3, 255}, {"%-*.*x|", 8, 3, 255}, {"%*x|", 0, 0, 255},
    };
    for (const Case& c : cases) {
        std::string reference =
            std::strstr(c.format, "*.*") ? C(c.format, c.a, c.b, c.value) : C(c.format, c.a, c.value);
        std::string ours =
            std::strstr(c.format, "*.*") ? Ours(c.format, c.a, c.b, c.value) : Ours(c.format, c.a, c.value);
        EXPECT_EQ(ours, reference) << c.format << " " << c.a << " " << c.b;
    }
}

TEST(Printf, TextAgreesWithC)
{
    const char* formats[] = {"%s|", "%10s|", "%-10s|", "%.2s|", "%.5s|", "%.0s|", "%3.1s|", "%-3.1s|", "%.*s|"};
    const char* texts[] = {"abc", "", "hello world"};
    for (const char* f : formats) {
        for (const char* t : texts) {
            std::u16string wide = Widen(t);
            bool star = std::strstr(f, "*") != nullptr;
            std::string ours = star ? Ours(f, 4, wide.c_str()) : Ours(f, wide.c_str());
            std::string reference = star ? C(f, 4, t) : C(f, t);
            EXPECT_EQ(ours, reference) << f << " of " << t;
        }
    }
    const char* charFormats[] = {"%c|", "%3c|", "%-3c|", "x%cy"};
    for (const char* f : charFormats) EXPECT_EQ(Ours(f, 'A'), C(f, 'A')) << f;
}

TEST(Printf, FloatsAgreeWithC)
{
    const char* formats[] = {
        "%f",      "%.0f",  "%.1f",    "%.2f", "%.3f", "%10.3f|", "%-10.2f|", "%+f",     "% f",
        "%010.2f", "%#.0f", "%.10f",   "%e",   "%.0e", "%.2e",    "%E",       "%12.4e|", "%-12.3E|",
        "%+e",     "%#.0e", "%012.3e", "%g",   "%G",   "%.3g",    "%.10g",    "%+g",     "%10g|",
    };
    // Exactly representable ties (2.5, 0.125, ...) round to even as in C.
    const double values[] = {
        0.0,
        1.0,
        1.5,
        2.5,
        3.5,
        0.5,
        0.125,
        0.25,
        0.75,
        -2.75,
        12345.678,
        123456789.0,
        3.14159265358979,
        -1.0,
        100000.0,
        1000000.0,
        1e15,
        1e20,
        9.9996,
        0.999,
        0.1,
        1e-5,
        3.0517578125e-05,
        1e-300,
        2.2250738585072014e-308,
        5e-324,
    };
    // Above 2^65 the integer digits are scaled and end in zeros; only the
    // exponent forms agree with C there.
    const double huge[] = {6.02214076e23, 1e300, std::numeric_limits<double>::max()};
    for (const char* f : formats) {
        for (double v : values) EXPECT_EQ(Ours(f, v), C(f, v)) << f << " of " << v;
        if (std::strchr(f, 'f') != nullptr) continue;
        for (double v : huge) EXPECT_EQ(Ours(f, v), C(f, v)) << f << " of " << v;
    }
}

TEST(Printf, StatedDifferencesFromC)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string zeros45(45, '0');
    struct Case {
        const char* format;
        double value;
        std::string expected;
    } cases[] = {
        // %g keeps the zeros after the point as digits and decides its form
        // from the integer digits before rounding.
        {"%g", 0.001234567, "0.001235"},
        {"%g", 0.0001, "0.0001"},
        {"%G", 0.012345678, "0.012346"},
        {"%g", 999999.5, "1000000"},
        {"%.0g", 9.9996, "10"},
        {"%#g", 1.0, "1.00000"},
        {"%#g", 0.0, "0.000000"},
        // A negative value that rounds to zero loses its sign.
        {"%f", -0.0000001, "0.000000"},
        {"%.2e", -0.0, "0.00e+00"},
        {"%+.1f", -0.01, "0.0"},
        {"%.1f", -0.06, "-0.1"},
        // Infinities and NaNs, padded like digits.
        {"%f", inf, "Inf"},
        {"%f", -inf, "-Inf"},
        {"%e", -inf, "-Inf"},
        {"%f", nan, "NaN"},
        {"%f", -nan, "NaN"},
        {"%+G", nan, "+NaN"},
        {"%6f|", inf, "   Inf|"},
        {"%-6f|", -inf, "-Inf  |"},
        {"%06f", -inf, "-00Inf"},
        // Precisions above 39: zeros for e, E, f and G with '#'.
        {"%.45f", 1.0, "1." + zeros45},
        {"%.45e", 1.0, "1." + zeros45 + "e+00"},
        {"%.45g", 1.0, "1"},
        {"%#.45g", 1.0, "1." + std::string(38, '0')},
        {"%#.45G", 1.0, "1." + std::string(44, '0')},
    };
    for (const Case& c : cases) EXPECT_EQ(Ours(c.format, c.value), c.expected) << c.format << " of " << c.value;
    // 39 fraction digits of the value itself, then zeros.
    std::string third = Ours("%.45f", 1.0 / 3);
    EXPECT_EQ(third.substr(0, 17), "0.333333333333333");
    EXPECT_EQ(third.size(), 47u);
    EXPECT_EQ(third.substr(41), "000000");
}

TEST(Printf, ValuesAbove2To65EndInZeros)
{
    for (double v : {1e300, std::numeric_limits<double>::max(), 6.02214076e23}) {
        std::string ours = Ours("%.0f", v);
        std::string exact = C("%.0f", v);
        ASSERT_EQ(ours.size(), exact.size()) << v;
        // The leading digits are the value's; past the 21 that are computed
        // every digit is 0.
        EXPECT_NEAR(std::strtod(ours.c_str(), nullptr) / v, 1.0, 1e-15) << ours;
        EXPECT_EQ(ours.find_first_not_of('0', 21), std::string::npos) << ours;
    }
}

TEST(Printf, OwnConversionsAndFlags)
{
    ULONG untouched = 99;
    struct Case {
        const char* format;
        ULONG a, b;
        std::string expected;
    } cases[] = {
        {"%p", 255, 0, "ff"},
        {"%#p|%8p", 255, 0xABCDEF, "ff|  abcdef"},
        {"%q", 0, 0, "q"},
        {"%5%|", 0, 0, "%|"},
        {"%-5q|", 0, 0, "q|"},
        // 'l', 'll' and 'L' keep integers at 32 bits.
        {"%lld %d", 5, 7, "5 7"},
        {"%Lx %lx", 0xFFFFFFFF, 1, "ffffffff 1"},
        {"%hd %hx", 0x12345678, 0xFFFF8000, "22136 8000"},
        // A precision cancels zero padding; '0' after width digits belongs to them.
        {"%08.3d|%50d", 7, 1, "     007|" + std::string(49, ' ') + "1"},
        // %n stores nothing; the next argument is still the next one.
        {"a%nb%d", ULONG(reinterpret_cast<uintptr_t>(&untouched)), 5, "ab5"},
        {"%hn%x", ULONG(reinterpret_cast<uintptr_t>(&untouched)), 10, "a"},
        // A format that ends inside a conversion (after "%") ends the output there.
        {"ab%", 0, 0, "ab"},
        {"ab%-5", 0, 0, "ab"},
        {"%c%c", 0x263A, 'x', "?x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ours(c.format, c.a, c.b), c.expected) << c.format;
    EXPECT_EQ(untouched, 99u);
}

TEST(Printf, TextArgumentsAreUtf16)
{
    const WCHAR text[] = u"\u00e9t\u00e9 \u263A";
    WCHAR buffer[64];
    const WCHAR* formats[] = {u"[%s]", u"[%.2s]", u"[%8s]", u"[%s]"};
    const WCHAR* args[] = {text, text, u"ab", nullptr};
    const std::u16string expected[] = {u"[\u00e9t\u00e9 \u263A]", u"[\u00e9t]", u"[      ab]", u"[(null)]"};
    for (size_t i = 0; i < 4; ++i) {
        int n = CallEngine(buffer, formats[i], args[i]);
        EXPECT_EQ(std::u16string(buffer, n), expected[i]) << i;
    }
    // A precision stops the scan: the text needs no terminator.
    const WCHAR unterminated[3] = {'x', 'y', 'z'};
    int n = CallEngine(buffer, u"%.3s|", unterminated);
    EXPECT_EQ(std::u16string(buffer, n), u"xyz|");
}

TEST(Printf, EngineWritesThroughCursorAndUsesPlatformModf)
{
    WCHAR buffer[32];
    WCHAR* cursor = buffer;
    int before = g_os.ModfCalls();
    EXPECT_EQ(CallDoprnt(&cursor, u"%d-%x", 12, 255), 5);
    EXPECT_EQ(cursor, buffer + 5);
    EXPECT_EQ(g_os.ModfCalls(), before);
    EXPECT_EQ(CallDoprnt(&cursor, u"/%.1f", 2.25), 4);
    EXPECT_EQ(std::u16string(buffer, cursor), u"12-ff/2.2");
    EXPECT_GT(g_os.ModfCalls(), before);

    const WCHAR hay[] = u"abcabc";
    EXPECT_EQ(MEMCHR(hay, 'c', 6), hay + 2);
    EXPECT_EQ(MEMCHR(hay, 'c', 2), nullptr);
    EXPECT_EQ(MEMCHR(hay, 'z', 7), nullptr);
    EXPECT_EQ(MEMCHR(hay, 0, 7), hay + 6);
}

// The digit builder keeps every store inside the area it is given, whatever
// its capacity, and reports when the digits do not fit.
TEST(Printf, WorkAreaIsNeverOverrun)
{
    struct Case {
        double value;
        WCHAR conversion;
        ULONG precision;
        ULONG need;  // carry position + digits stored
        const char* text;
    } cases[] = {
        {12.5, 'f', 3, 6, "12.500"},         {0.96, 'f', 1, 3, "1.0"},   {0.03125, 'e', 2, 4, "3.12e-02"},
        {123456.0, 'e', 1, 7, "1.2e+05"},    {99.5, 'e', 0, 3, "1e+02"}, {0.5, 'g', 6, 8, "0.5"},
        {123456789.0, 'f', 39, 49, nullptr},
    };
    const WCHAR kUnwritten = 0xCCCC;
    for (const Case& c : cases) {
        for (ULONG capacity = 0; capacity <= c.need + 2; ++capacity) {
            WCHAR area[64];
            std::fill(std::begin(area), std::end(area), kUnwritten);
            tvprintf::FloatText t;
            bool ok = tvprintf::ConvertFloat(g_sys, c.value, c.conversion, c.precision, false, area, capacity, &t);
            EXPECT_EQ(ok, capacity >= c.need) << c.value << " in " << capacity;
            for (ULONG i = capacity; i < 64; ++i) ASSERT_EQ(area[i], kUnwritten) << c.value << " in " << capacity;
        }
        if (c.text != nullptr) {
            std::string format = std::string("%.") + std::to_string(c.precision) + char(c.conversion);
            EXPECT_EQ(Ours(format.c_str(), c.value), c.text);
        }
    }
}

}  // namespace
