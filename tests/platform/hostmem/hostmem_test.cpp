// The count of what the stand-ins take of the host and the low-resources
// simulation that refuses by it: which allocations each setting refuses,
// the values refused as settings, the last refusal in a failure line's
// words, the simulation's line, and an image or executable pages refused
// as the host refuses them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostmem.h"

namespace {

// '+' for each of `count` allocations granted under `value`, '-' for each
// refused.
std::string Granted(const char* value, int count)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and would
    // not compile in a function that returns a string.
    EXPECT_TRUE(TvHostMemorySimulate(value)) << value;
    std::string granted;
    for (int i = 0; i < count; ++i) granted += TvHostMemoryGranted() ? '+' : '-';
    // Refused allocations count too: "3+" grants two of six and still counts six. The count must
    // be read before the simulation is switched off, as it reads 0 afterwards.
    EXPECT_EQ(TvHostMemoryCounted(), static_cast<unsigned long long>(count));
    TvHostMemorySimulate(nullptr);
    return granted;
}

std::string LastRefused()
{
    // Not initialised, so the call has to write a terminated string even when nothing was refused;
    // the result is then empty.
    char words[512];
    TvHostMemoryLastRefused(words, sizeof words);
    return words;
}

TEST(HostMemory, EachSettingRefusesItsAllocations)
{
    // A bare number refuses that one allocation, counted from 1, and a trailing plus refuses it
    // and the later ones: "3" gives "++-+++", "3+" gives "++----". "7" lies past the six tried, so
    // none is refused, and "003" reads as decimal 3.
    const struct {
        const char* Value;
        const char* Granted;
    } cases[] = {
        {"count", "++++++"}, {"1", "-+++++"},  {"3", "++-+++"},  {"6", "+++++-"},
        {"7", "++++++"},     {"3+", "++----"}, {"1+", "------"}, {"003", "++-+++"},
    };
    for (const auto& c : cases) EXPECT_EQ(Granted(c.Value, 6), c.Granted) << c.Value;
    // Off, nothing is counted.
    EXPECT_TRUE(TvHostMemoryGranted());
    EXPECT_EQ(TvHostMemoryCounted(), 0u);
}

TEST(HostMemory, OtherValuesAreNoSetting)
{
    // "0" names no allocation, as counting starts at 1. 18446744073709551616 is 2^64, one more
    // than 64 bits hold, and must be rejected instead of wrapping to 0.
    for (const char* value : {"", "0", "0+", "+3", "3++", " 3", "3 ", "3x", "x", "COUNT", "-1", "count+",
                              "18446744073709551616", "99999999999999999999+"})
        EXPECT_FALSE(TvHostMemorySimulate(value)) << '"' << value << '"';
}

TEST(HostMemory, TheLastRefusalInWords)
{
    // "count" refuses nothing itself, so the record of the last refusal starts out empty.
    ASSERT_TRUE(TvHostMemorySimulate("count"));
    EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), 0u);
    EXPECT_EQ(LastRefused(), "");
    const std::string kNoRoom = "the machine's memory could not be reserved (";
    // The error text comes from strerror, so the expected words follow the C library in use.
    const std::string kHost =
        std::string(": ") + std::strerror(ENOMEM) + "); the process needs more memory than it may have (ulimit -v)";
    const struct {
        TvHostMemoryKind Kind;
        size_t Bytes;
        const char* Name;
        int Simulated;
        std::string Words;
    } cases[] = {
        {TvHostPool, 4096, nullptr, 1, kNoRoom + "4096 bytes of its pool: refused by the low-resources simulation)"},
        {TvHostCommonBuffer, 8192, nullptr, 0, kNoRoom + "8192 bytes of a common buffer" + kHost},
        {TvHostPages, 12288, nullptr, 1, kNoRoom + "12288 bytes of pages: refused by the low-resources simulation)"},
        {TvHostHeap, 12, nullptr, 0, kNoRoom + "12 bytes of the VMM's heap" + kHost},
        {TvHostImage, 1234, "tvtest.sys", 1,
         kNoRoom + "1234 bytes of the image tvtest.sys: refused by the low-resources simulation)"},
    };
    for (const auto& c : cases) {
        // Reports a refusal directly, with no allocation behind it. Each report replaces the one
        // before, and Simulated picks the ending: the simulation's words for 1, the host's error
        // for 0.
        TvHostMemoryRefused(c.Kind, c.Bytes, c.Name, c.Simulated);
        EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), c.Bytes);
        EXPECT_EQ(LastRefused(), c.Words);
    }
    char words[512];
    TvHostMemoryNoRoom(words, sizeof words, "a thread's stack", ENOMEM);
    EXPECT_EQ(words, kNoRoom + "a thread's stack" + kHost);
    TvHostMemorySimulate(nullptr);
    EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), 0u) << "a fresh simulation forgets it";
}

TEST(HostMemory, TheSimulationsLineOnce)
{
    ASSERT_TRUE(TvHostMemorySimulate("2"));
    // The second of the three is refused, which gives the 3 counted and 1 refused expected below.
    for (int i = 0; i < 3; ++i) TvHostMemoryGranted();
    // One capture spans both reports, so the exact comparison fails if the second prints the line
    // again.
    testing::internal::CaptureStderr();
    TvHostMemoryReport();
    TvHostMemoryReport();
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        std::string(program_invocation_short_name) + ": low-resources simulation: 3 allocations counted, 1 refused\n");
    TvHostMemorySimulate(nullptr);
    testing::internal::CaptureStderr();
    TvHostMemoryReport();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "off, nothing is said";
}

// An image refused for memory is told apart from a file that is no image,
// and remembered with the file's size.
TEST(HostMemory, ImagesAndExecutablePages)
{
    // Both environment variables must be set: building a std::string from a null getenv result is
    // undefined.
    const std::string image = std::string(std::getenv("TV_BINARY_DIR")) + "/lib/libhostmem.so";
    const std::string text = std::string(std::getenv("TV_SOURCE_DIR")) + "/platform/hostmem/README.md";
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // Neither 0 nor 1, so the checks below show that the call wrote it.
    int noMemory = -1;
    ASSERT_TRUE(TvHostMemorySimulate("count"));
    void* handle = TvHostMemoryLoadImage(image.c_str(), &noMemory);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(noMemory, 0);
    dlclose(handle);
    EXPECT_EQ(TvHostMemoryLoadImage(text.c_str(), &noMemory), nullptr);
    EXPECT_EQ(noMemory, 0) << "no image, not short of memory";
    EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), 0u);
    void* pages = TvHostMemoryMapExecutable(8192);
    ASSERT_NE(pages, nullptr);
    // The last byte of the 8192 asked for, so the mapping is readable to its end and zero-filled
    // there.
    EXPECT_EQ(static_cast<unsigned char*>(pages)[8191], 0);
    TvHostMemoryUnmapExecutable(pages, 8192);

    // A new setting starts the count afresh; from here on both the image and the pages are
    // refused.
    ASSERT_TRUE(TvHostMemorySimulate("1+"));
    EXPECT_EQ(TvHostMemoryLoadImage(image.c_str(), &noMemory), nullptr);
    EXPECT_EQ(noMemory, 1);
    EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), size_t(st.st_size));
    // The message names the image by its file name, without the directory.
    EXPECT_NE(LastRefused().find("bytes of the image libhostmem.so: refused"), std::string::npos) << LastRefused();
    EXPECT_EQ(TvHostMemoryMapExecutable(4096), nullptr);
    EXPECT_EQ(TvHostMemoryLastRefused(nullptr, 0), 4096u);
    TvHostMemorySimulate(nullptr);
}

}  // namespace
