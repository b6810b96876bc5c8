/*
 * Converts GUIDs between text and their 16-byte record with tvguid::Parse and tvguid::Format and
 * checks both directions. Reference pairs come from a data file found through TV_SOURCE_DIR, and
 * each goes through 8-bit text first, then UTF-16. Malformed text has to fail and leave the
 * caller's GUID alone.
 */
#include "tvguid.h"
#include "tvunknown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string Fixture(const char* name)
{
    // Without the variable the path is relative to the working directory, which must then be the
    // source root.
    const char* src = std::getenv("TV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/data/" + name;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every line of the fixture (made by scripts/gen-guid-fixture.py from
// Python's uuid module) parses to the recorded record bytes and formats back
// to the upper-case text, in 8-bit and UTF-16 text alike.
TEST(GuidText, RoundTripsAgainstReferenceBytes)
{
    std::ifstream in(Fixture("guids.txt"));
    ASSERT_TRUE(in.good());
    std::string text, hex;
    int lines = 0;
    while (in >> text >> hex) {
        ++lines;
        GUID g{};
        ASSERT_TRUE(tvguid::Parse(text.c_str(), &g)) << text;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
        // Byte i is written as hex digits 2*i and 2*i+1 in memory order, so this pins the record's
        // layout, which a round trip alone would not.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(std::stoi(hex.substr(2 * i, 2), nullptr, 16), bytes[i]) << text << " byte " << i;

        // Two braces, 32 digits and four hyphens make 38 characters, plus the terminating NUL.
        char back[39];
        tvguid::Format(g, back);
        EXPECT_EQ(Upper(text), back);

        std::u16string wide(text.begin(), text.end());
        GUID w{};
        ASSERT_TRUE(tvguid::Parse(wide.c_str(), &w));
        EXPECT_TRUE(IsEqualGUID(g, w));
        char16_t wback[39];
        tvguid::Format(w, wback);
        const std::string upper = Upper(text);
        EXPECT_EQ(std::u16string(upper.begin(), upper.end()), std::u16string(wback));
    }
    // An empty fixture would otherwise pass with nothing compared.
    EXPECT_GE(lines, 25);
}

TEST(GuidText, RejectsMalformedText)
{
    const char* bad[] = {
        "",
        "114CF3E0-E05A-11D2-B0CA-0000E84E5B10",     // no braces
        "{114CF3E0-E05A-11D2-B0CA-0000E84E5B1}",    // short
        "{114CF3E0-E05A-11D2-B0CA-0000E84E5B100}",  // long
        "{114CF3E0+E05A-11D2-B0CA-0000E84E5B10}",   // separator
        "{114CF3G0-E05A-11D2-B0CA-0000E84E5B10}",   // not hex
        "(114CF3E0-E05A-11D2-B0CA-0000E84E5B10)",
    };
    for (const char* t : bad) {
        // A known starting value exposes a parser that stores fields before it meets the error.
        GUID g = IID_ITvUnknown;
        EXPECT_FALSE(tvguid::Parse(t, &g)) << t;
        EXPECT_TRUE(IsEqualGUID(g, IID_ITvUnknown)) << "output untouched for " << t;
    }
    EXPECT_FALSE(tvguid::Parse(static_cast<const char*>(nullptr), nullptr));
}

// The system's own IID_IUnknown is not the standard one.
TEST(GuidText, SystemUnknownDiffersFromStandard)
{
    char a[39], b[39];
    tvguid::Format(IID_IUnknown, a);
    tvguid::Format(IID_IRealUnknown, b);
    EXPECT_STREQ("{00000000-0000-0000-0000-C00000000046}", a);
    EXPECT_STREQ("{00000000-0000-0000-C000-000000000046}", b);
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IRealUnknown));
}

}  // namespace
