// Mixer levels and 1/65536 dB: a table computed with Python's math
// (tests/data/portclass/level_table.txt) and the round trip of every level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pcvolume.h"

namespace {

TEST(LevelConversion, MatchesPythonsMath)
{
    const char* root = std::getenv("TV_SOURCE_DIR");
    // Without TV_SOURCE_DIR the test has to run from a directory directly below the source root.
    std::ifstream file(std::string(root != nullptr ? root : "..") + "/tests/data/portclass/level_table.txt");
    std::string line;
    int rows = 0;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string kind;
        long long from = 0, to = 0;
        // Skips lines that are not a word and two numbers, such as blank ones.
        if (!(words >> kind >> from >> to)) continue;
        if (kind == "to") {
            EXPECT_EQ(PcLevelToDb(ULONG(from)), LONG(to)) << "level " << from;
        } else if (kind == "back") {
            EXPECT_EQ(PcDbToLevel(LONG(from)), ULONG(to)) << "dB " << from;
        }
        ++rows;
    }
    // A table that could not be opened gives no rows and thus no mismatch; this check makes that a
    // failure.
    EXPECT_GT(rows, 90) << "tests/data/portclass/level_table.txt";
    EXPECT_EQ(PcLevelToDb(0), PC_LEVEL_SILENCE);
    EXPECT_EQ(PcDbToLevel(PC_LEVEL_SILENCE), 0u);
}

TEST(LevelConversion, EveryLevelComesBack)
{
    // Passes only if no two levels share a dB value. The counter is wider than 16 bits, so the
    // loop can end after 0xFFFF.
    for (ULONG level = 0; level <= 0xFFFF; ++level) ASSERT_EQ(PcDbToLevel(PcLevelToDb(level)), level) << level;
}

}  // namespace
