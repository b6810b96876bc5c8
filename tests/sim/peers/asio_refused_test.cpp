// The ASIO-style peer's loop when a request of a buffer switch is refused
// for want of memory (its IRP, as the host would refuse it): the loop fails
// naming the request and ASE_NoMemory, never ends as if whole with a switch
// left out. The audio driver's code is linked here and started on the
// default machine on the discrete-event clock; the proxy image carries the
// requests.
#include "asiopeer.h"
#include "audiomachine.h"
#include "ps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;
const tvasio::Tone kTones[2] = {{440.0, 8000.0}, {660.0, 6000.0}};

void EnterProcess(ULONG process) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(process))); }

class AsioRefusedTest : public ::testing::Test {
protected:
    // The card's output goes into a folder of the suite's own.
    static void SetUpTestSuite()
    {
        out_ = (std::filesystem::temp_directory_path() / "peers_asio_refused-XXXXXX").string();
        ASSERT_NE(mkdtemp(out_.data()), nullptr);
        ::setenv("TVSIM_OUTPUT", out_.c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(machine_.Start(false));
    }
    static void TearDownTestSuite()
    {
        machine_.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(out_, ec);
    }
    void SetUp() override { EnterProcess(0x680); }
    void TearDown() override
    {
        TvPoolFailNextAllocationsWithTag(0, 0);
        EnterProcess(0);
    }
    static tvtest::AudioMachine machine_;
    static std::string out_;
};
tvtest::AudioMachine AsioRefusedTest::machine_;
std::string AsioRefusedTest::out_;

TEST_F(AsioRefusedTest, RefusedRequestOfASwitchFailsTheLoop)
{
    // After the second switch is served, the IRPs of the third: its wait
    // for the switch, its position, its OUTPUTREADY.
    struct Case {
        const char* step;
        ULONG before;  // IRPs of the switch allocated before the refused one
    } const cases[] = {{"GETNEXTCALLBACK", 0}, {"GETSAMPLEPOSITION", 1}, {"OUTPUTREADY", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        tvasio::AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        tvasio::LoopReport report;
        const auto served = [&c](ULONG n) {
            if (n == 2) TvPoolFailAllocationAfter(kIrpTag, c.before);
        };
        EXPECT_FALSE(asio.RunLoop(0, 4800, kTones, 6, served, &report));
        EXPECT_EQ(TvPoolPendingFailures(), 0u) << "the request was refused";
        EXPECT_EQ(report.FailedStep, c.step);
        EXPECT_EQ(report.Failure, ASE_NoMemory);
        EXPECT_LT(report.Positions.size(), 6u);
        asio.Close();
    }
    // With its memory the loop serves every switch.
    tvasio::AsioPeer asio;
    ASSERT_TRUE(asio.Open());
    tvasio::LoopReport report;
    EXPECT_TRUE(asio.RunLoop(0, 4800, kTones, 6, nullptr, &report)) << report.FailedStep;
    EXPECT_EQ(report.Positions.size(), 6u);
}

}  // namespace
