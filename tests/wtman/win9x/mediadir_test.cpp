// The media directory the 9x bank manager hands its core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mediadir.h"

namespace {

TEST(MediaDirectory, WindirWithMediaAndItsTrailingBackslash)
{
    // 252 characters, "\MEDIA\" and the terminator fill the 260 bytes.
    const std::string fits(kWtmsMediaRoom - 8, 'W'), over(kWtmsMediaRoom - 7, 'W');
    struct Case {
        const char* what;
        const char* windir;
        std::string expected;  // empty: refused
    };
    const Case cases[] = {
        {"the usual", "C:\\WINDOWS", "C:\\WINDOWS\\MEDIA\\"},
        {"the longest that fits", fits.c_str(), fits + "\\MEDIA\\"},
        {"one longer", over.c_str(), ""},
        {"no windir", nullptr, ""},
    };
    for (const Case& c : cases) {
        char out[kWtmsMediaRoom];
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(WtmsMediaDirectory(c.windir, out, sizeof(out)), !c.expected.empty()) << c.what;
        EXPECT_EQ(std::string(out), c.expected) << c.what;
    }
}

}  // namespace
