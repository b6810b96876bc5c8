// The proxy driver stand-in keeps count of the open files of every process,
// however many processes there are: when a process's last handle closes,
// what the driver core handed out to it goes, and a process whose count
// cannot be kept is refused at the open. The audio driver's code is linked
// here and started on the default machine; each process is a process id
// set on the calling thread. A process's last handle closing on one thread
// while it opens a new one on another is raced with the proxy's test hook.
#include "audiomachine.h"
#include "idrvproxy.h"
#include "panel.h"
#include "usermode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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

// Sets the proxy's test hook (null clears it) through its internal request.
NTSTATUS SetProxyHook(PROXY_TEST_HOOK hook)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TVPROXY");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_TVPROXY_SET_TEST_HOOK, device, &hook, sizeof hook, nullptr, 0, TRUE,
                                             &done, &io);
    status = irp != nullptr ? IoCallDriver(device, irp) : STATUS_INSUFFICIENT_RESOURCES;
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    ObDereferenceObject(file);
    return status;
}

// The gate between the closing thread, held before the dispatcher lets go
// of the process's hand-outs, and the opening one.
const ULONG kRacedProcess = kFirstProcess + 200;
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool releasing = false, released = false, openWaits = false, opened = false;
} g_gate;

void HoldRelease(ULONG step, ULONG process)
{
    if (process != kRacedProcess) return;
    std::unique_lock<std::mutex> hold(g_gate.lock);
    if (step == PROXY_TEST_STEP_WAIT) {
        g_gate.openWaits = true;
    } else if (step == PROXY_TEST_STEP_RELEASE) {
        g_gate.releasing = true;
        g_gate.changed.notify_all();
        g_gate.changed.wait(hold, [] { return g_gate.released; });
    }
    g_gate.changed.notify_all();
}

TEST_F(ProxyProcessTest, AnOpenDuringTheLastHandlesCleanupKeepsWhatItIsHandedOut)
{
    EnterProcess(kRacedProcess);
    auto last = std::make_unique<tvpanel::ProxyChannel>();
    ASSERT_TRUE(last->Open());
    ASSERT_NE(RootOf(*last), 0u);
    ASSERT_EQ(SetProxyHook(&HoldRelease), STATUS_SUCCESS);

    // The last handle closes on one thread and is held before its
    // hand-outs go; a new handle of the process opens on another and takes
    // the adapter manager, or waits for the release to end.
    std::thread closer([&] {
        EnterProcess(kRacedProcess);
        last->Close();
    });
    {
        std::unique_lock<std::mutex> hold(g_gate.lock);
        g_gate.changed.wait(hold, [] { return g_gate.releasing; });
    }
    tvpanel::ProxyChannel fresh;
    ULONG root = 0;
    std::thread opener([&] {
        EnterProcess(kRacedProcess);
        if (fresh.Open()) root = RootOf(fresh);
        std::lock_guard<std::mutex> hold(g_gate.lock);
        g_gate.opened = true;
        g_gate.changed.notify_all();
    });
    bool openedDuringRelease = false;
    {
        std::unique_lock<std::mutex> hold(g_gate.lock);
        g_gate.changed.wait(hold, [] { return g_gate.openWaits || g_gate.opened; });
        openedDuringRelease = g_gate.opened;
        g_gate.released = true;
        g_gate.changed.notify_all();
    }
    closer.join();
    opener.join();
    EXPECT_EQ(SetProxyHook(nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(openedDuringRelease) << "the open went on while the process's release was under way";
    ASSERT_NE(root, 0u);
    EXPECT_EQ(EnumThrough(fresh, root), S_OK) << "the release took what the new handle was handed";
    fresh.Close();
}

}  // namespace
