// The proxy driver stand-in keeps count of the open files of every process,
// however many processes there are: when a process's last handle closes,
// what the driver core handed out to it goes, and a process whose count
// cannot be kept is refused at the open. The audio driver's code is linked
// here and started on the default machine; each process is a process id
// set on the calling thread.
#include "audiomachine.h"
#include "idrvproxy.h"
#include "panel.h"
#include "usermode.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const ULONG kProcessTag = 'P' | 'x' << 8 | 'P' << 16 | 'r' << 24;
const ULONG kFirstProcess = 0x3000;

void EnterProcess(ULONG process) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(process))); }

// The adapter manager's id, handed out to the channel's process.
ULONG RootOf(tvpanel::ProxyChannel& channel)
{
    tvpanel::Reply reply;
    if (!channel.Call(tvpanel::Request(IFACE_DRIVERSRV, 0, 0), 4, &reply)) return 0;
    return reply.Word(0);
}

// The first device through the adapter manager `root`: its result.
HRESULT EnumThrough(tvpanel::ProxyChannel& channel, ULONG root)
{
    tvpanel::Reply reply;
    if (!channel.Call(tvpanel::Request(IFACE_DRVADAPTERMGR, 1, root).Word(0).Word(0), 8, &reply)) return E_FAIL;
    return reply.Result();
}

class ProxyProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(machine_.Start(false)); }
    static void TearDownTestSuite() { machine_.Shutdown(); }
    void TearDown() override
    {
        EnterProcess(0);
        EXPECT_EQ(TvPoolOutstandingBlocks(kProcessTag), 0u);
    }
    static tvtest::AudioMachine machine_;
};
tvtest::AudioMachine ProxyProcessTest::machine_;

TEST_F(ProxyProcessTest, EveryProcessIsCleanedUpWhenItsLastHandleCloses)
{
    // More processes than a table of 64 would hold, each with a handle open
    // and the adapter manager handed out, all at once.
    const ULONG processes = 70;
    std::vector<std::unique_ptr<tvpanel::ProxyChannel>> channels;
    std::vector<ULONG> roots;
    for (ULONG i = 0; i < processes; ++i) {
        EnterProcess(kFirstProcess + i);
        channels.push_back(std::make_unique<tvpanel::ProxyChannel>());
        ASSERT_TRUE(channels.back()->Open()) << "process " << i;
        roots.push_back(RootOf(*channels.back()));
        ASSERT_NE(roots.back(), 0u) << "process " << i;
        ASSERT_EQ(EnumThrough(*channels.back(), roots.back()), S_OK) << "process " << i;
    }
    EXPECT_EQ(TvPoolOutstandingBlocks(kProcessTag), processes);

    struct Case {
        const char* name;
        ULONG index;
    } const cases[] = {
        {"the first process", 0},
        {"the 64th process", 63},
        {"the 65th process", 64},
        {"the last process", processes - 1},
    };
    for (const Case& c : cases) {
        EnterProcess(kFirstProcess + c.index);
        // A second handle of the process: closing one of two keeps the
        // process's hand-outs.
        tvpanel::ProxyChannel second;
        ASSERT_TRUE(second.Open()) << c.name;
        channels[c.index]->Close();
        EXPECT_EQ(EnumThrough(second, roots[c.index]), S_OK) << c.name << ": a handle is still open";
        second.Close();
        // The process's last handle is gone: a new one of the same id finds
        // nothing of what the old ones were handed.
        tvpanel::ProxyChannel fresh;
        ASSERT_TRUE(fresh.Open()) << c.name;
        EXPECT_EQ(EnumThrough(fresh, roots[c.index]), E_HANDLE) << c.name << ": its hand-outs outlived it";
    }
    channels.clear();
}

TEST_F(ProxyProcessTest, AProcessWhoseCountCannotBeKeptIsRefusedAtTheOpen)
{
    EnterProcess(kFirstProcess + 100);
    TvPoolFailNextAllocationsWithTag(kProcessTag, 1);
    HANDLE refused =
        CreateFileA(TVPROXY_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_INSUFFICIENT_RESOURCES));
    if (refused != INVALID_HANDLE_VALUE) CloseHandle(refused);

    // Once counted, a second handle of the process needs no new record.
    tvpanel::ProxyChannel first;
    ASSERT_TRUE(first.Open());
    TvPoolFailNextAllocationsWithTag(kProcessTag, 1);
    tvpanel::ProxyChannel second;
    EXPECT_TRUE(second.Open());
    TvPoolFailNextAllocationsWithTag(kProcessTag, 0);
    EXPECT_EQ(TvPoolOutstandingBlocks(kProcessTag), 1u);
}

}  // namespace
