// Debug output goes to the installed sink only.
#include "ntkern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks DbgPrint without a sink and with Collect installed, which appends each message to the
// vector passed as context, so that vector must stay alive until the sink is replaced.
VOID Collect(PCSTR text, PVOID context) { static_cast<std::vector<std::string>*>(context)->push_back(text); }

TEST(DbgPrint, FormatsIntoTheSinkAndIsQuietWithout)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    DbgPrint("no sink %d\n", 1);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    std::vector<std::string> lines;
    EXPECT_EQ(nullptr, TvDbgSetSink(Collect, &lines));
    DbgPrint("[%s] - failed with status 0x%lx\n", "Init", ULONG(STATUS_NO_MEMORY));
    DbgPrint("%5.2f|%-4s|%c", 3.14159, "ab", 'z');
    KdPrint(("checked only %d", 7));
    // Setting a sink returns the one before it; the message that follows must not reach lines.
    EXPECT_EQ(Collect, TvDbgSetSink(nullptr, nullptr));
    DbgPrint("after\n");

    std::vector<std::string> expected = {"[Init] - failed with status 0xc0000017\n", " 3.14|ab  |z"};
#ifndef NDEBUG
    // KdPrint prints only in builds without NDEBUG, so the expected list depends on the build too.
    expected.push_back("checked only 7");
#endif
    EXPECT_EQ(expected, lines);

    // Long messages are cut, never overrun.
    lines.clear();
    TvDbgSetSink(Collect, &lines);
    DbgPrint("%s", std::string(2000, 'x').c_str());
    TvDbgSetSink(nullptr, nullptr);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(511u, lines[0].size());
}

}  // namespace
