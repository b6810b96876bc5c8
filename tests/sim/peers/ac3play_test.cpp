// The AC-3 file player's read: never more than its bound, whatever the file
// holds when it is read (a file that grows as it is read was read whole, to
// the end of the process's memory).
#include "ac3play.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(Ac3Play, ReadsAFileNoFurtherThanItsBound)
{
    namespace fs = std::filesystem;
    const fs::path in = fs::path(std::getenv("TV_SOURCE_DIR")) / "tests/data/ac3/mono-48k-96k.ac3";
    const uint64_t size = fs::file_size(in);
    std::string folder = (fs::temp_directory_path() / "ac3play-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string out = folder + "/out.wav";
    const struct {
        uint64_t bound;
        bool read;
    } cases[] = {{size, true}, {size - 1, false}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        tvpeers::Ac3PlayResult r;
        std::string error;
        EXPECT_EQ(tvpeers::DecodeAc3File(in.string(), out, &r, &error, {}, c.bound), c.read) << error;
        if (c.read) {
            EXPECT_GT(r.clean, 0u);
            EXPECT_GT(fs::file_size(out), 44u);
        } else {
            EXPECT_EQ(error, in.string() + ": holds more than " + std::to_string(c.bound) +
                                 " bytes, the most read of an AC-3 file");
        }
    }
    fs::remove_all(folder);
}

}  // namespace
