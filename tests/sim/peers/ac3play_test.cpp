// The AC-3 file player's read: never more than its bound, whatever the file
// holds when it is read (a file that grows as it is read was read whole, to
// the end of the process's memory), and a read that fails named as such.
#include "ac3play.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh folder of the test's own.
std::string Folder()
{
    std::string folder = (std::filesystem::temp_directory_path() / "ac3play-XXXXXX").string();
    return mkdtemp(folder.data()) != nullptr ? folder : "";
}

TEST(Ac3Play, ReadsAFileNoFurtherThanItsBound)
{
    namespace fs = std::filesystem;
    const fs::path in = fs::path(std::getenv("TV_SOURCE_DIR")) / "tests/data/ac3/mono-48k-96k.ac3";
    const uint64_t size = fs::file_size(in);
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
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

// An input that grows on past the bound as it is read (a FIFO whose
// writer would feed it 16 MB): the read stops at the bound, and the
// writer is told so (EPIPE) long before its end; it read on to the end.
TEST(Ac3Play, StopsReadingAGrowingInputAtItsBound)
{
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    const std::string fifo = folder + "/growing.ac3";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const uint64_t bound = 100000;
    const size_t fed = 16 << 20;
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const std::vector<char> block(65536, 0x0B);
        for (ssize_t n = 0; fd >= 0 && written < fed && (n = write(fd, block.data(), block.size())) > 0;) written += n;
        if (fd >= 0) close(fd);
    });
    tvpeers::Ac3PlayResult r;
    std::string error;
    EXPECT_FALSE(tvpeers::DecodeAc3File(fifo, folder + "/out.wav", &r, &error, {}, bound));
    writer.join();
    signal(SIGPIPE, was);
    EXPECT_EQ(error, fifo + ": holds more than 100000 bytes, the most read of an AC-3 file");
    EXPECT_LT(written, fed) << "read on past the bound";
    std::filesystem::remove_all(folder);
}

// A read that fails part way (a folder opened as a file reads as EISDIR):
// named with the system's reason, not taken for a file that ends there.
TEST(Ac3Play, NamesAReadThatFails)
{
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    tvpeers::Ac3PlayResult r;
    std::string error;
    EXPECT_FALSE(tvpeers::DecodeAc3File(folder, folder + "/out.wav", &r, &error));
    EXPECT_EQ(error, folder + ": cannot be read to its end: " + std::strerror(EISDIR));
    std::filesystem::remove_all(folder);
}

}  // namespace
