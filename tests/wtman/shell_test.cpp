// The bank manager's NT4 driver shell run as a driver made in this process,
// over the default machine's OS-services image: a user request that found
// the core loaded keeps it until the request ends, however the last unload
// falls against it; after that unload requests are refused, and a load that
// arrives while that unload is under way waits for it, then starts a core of
// its own. A named open's lock on the audio driver's devices goes back at
// its close however that close falls against the last unload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devicelocks.h"
#include "machine.h"
#include "usermode.h"
#include "wtmnt.h"
#include "wtmsapi.h"

namespace {

// A user request to the device: its status, reply words and byte count.
struct Answer {
    NTSTATUS status;
    ULONG_PTR bytes;
    ULONG words[2];
};

Answer Request(PDEVICE_OBJECT device, ULONG code)
{
    Answer a = {};
    ULONG buffer[4] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, buffer, sizeof(buffer), FALSE, &event, &io);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0, {}};
    a.status = IoCallDriver(device, irp);
    if (a.status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        a.status = io.Status;
    }
    a.bytes = io.Information;
    a.words[0] = buffer[0];
    a.words[1] = buffer[1];
    return a;
}

// The gate between the request's thread and the unloader's.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_unloadWaits = false, g_unloadDone = false, g_doneBeforeDispatch = false;
std::thread g_unloader;
PDEVICE_OBJECT g_device = nullptr;

// The request hook: the last unload starts on another thread, and the
// request goes on once that unload has either finished or begun to wait.
void StartTheLastUnload()
{
    g_wtmsRequestHook = nullptr;
    g_unloader = std::thread([] {
        ULONG left = 99;
        EXPECT_EQ(WTMSUnload(g_device, &left), STATUS_SUCCESS);
        EXPECT_EQ(left, 0u);
        std::lock_guard<std::mutex> hold(g_lock);
        g_unloadDone = true;
        g_changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(g_lock);
    g_changed.wait(hold, [] { return g_unloadWaits || g_unloadDone; });
    g_doneBeforeDispatch = g_unloadDone;
}

// The shell as a driver made in the test over the booted default machine,
// loaded once.
class WtmanShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* source = std::getenv("TV_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        machine_ = std::make_unique<tvsim::Machine>(std::string(source) + "/machines/default");
        std::string error;
        ASSERT_TRUE(machine_->Boot(&error)) << error;
        ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVWTMNT", DriverEntry,
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVWTMNT", &driver_),
                  STATUS_SUCCESS);
        g_device = driver_->DeviceObject;
        ASSERT_NE(g_device, nullptr);
        ULONG count = 0;
        ASSERT_EQ(WTMSLoad(g_device, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
    }
    void TearDown() override
    {
        if (driver_ != nullptr) TvIoDeleteDriver(driver_);
    }

private:
    std::unique_ptr<tvsim::Machine> machine_;
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(WtmanShell, TheLastUnloadWaitsForTheRequestUnderWay)
{
    // At the request's racy point the last unload starts.
    g_wtmsRequestHook = StartTheLastUnload;
    g_wtmsDrainHook = [] {
        std::lock_guard<std::mutex> hold(g_lock);
        g_unloadWaits = true;
        g_changed.notify_all();
    };
    const Answer during = Request(g_device, WTMS_HLX_GETVERSION);
    g_unloader.join();
    g_wtmsDrainHook = nullptr;
    EXPECT_FALSE(g_doneBeforeDispatch) << "the core went while a request was under way";
    EXPECT_EQ(during.status, STATUS_SUCCESS);
    EXPECT_EQ(during.bytes, 8u);
    EXPECT_EQ(during.words[0], 0u);
    EXPECT_EQ(during.words[1], 3u);
    EXPECT_TRUE(g_unloadWaits);

    // Unloaded: a request is refused with no output.
    const Answer after = Request(g_device, WTMS_HLX_GETVERSION);
    EXPECT_EQ(after.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(after.bytes, 0u);
}

// A load that arrives while the last unload waits for a request under way
// must not start a core that unload then tears down: it waits for the
// unload to finish, then loads afresh.
std::thread g_loader;
bool g_loadWaits = false, g_loadDone = false, g_loadBeforeUnload = false;
ULONG g_loadCount = 0;

TEST_F(WtmanShell, ALoadDuringTheLastUnloadWaitsForItThenLoadsAfresh)
{
    g_unloadWaits = g_unloadDone = g_doneBeforeDispatch = false;

    // The request holds the core; the last unload starts and, at the point
    // where it waits for the request, a load starts on a third thread. The
    // unload goes on to wait once the load has either finished or begun to
    // wait for the unload.
    g_wtmsRequestHook = StartTheLastUnload;
    g_wtmsDrainHook = [] {
        g_wtmsDrainHook = nullptr;
        g_loader = std::thread([] {
            ULONG loaded = 0;
            EXPECT_EQ(WTMSLoad(g_device, &loaded), STATUS_SUCCESS);
            std::lock_guard<std::mutex> hold(g_lock);
            g_loadCount = loaded;
            g_loadDone = true;
            g_changed.notify_all();
        });
        std::unique_lock<std::mutex> hold(g_lock);
        g_changed.wait(hold, [] { return g_loadWaits || g_loadDone; });
        g_loadBeforeUnload = g_loadDone;
        g_unloadWaits = true;
        g_changed.notify_all();
    };
    g_wtmsLoadWaitHook = [] {
        g_wtmsLoadWaitHook = nullptr;
        std::lock_guard<std::mutex> hold(g_lock);
        g_loadWaits = true;
        g_changed.notify_all();
    };
    const Answer during = Request(g_device, WTMS_HLX_GETVERSION);
    g_unloader.join();
    g_loader.join();
    g_wtmsLoadWaitHook = nullptr;
    EXPECT_EQ(during.status, STATUS_SUCCESS);
    EXPECT_FALSE(g_doneBeforeDispatch);
    EXPECT_FALSE(g_loadBeforeUnload) << "a load finished while the last unload was under way";
    EXPECT_TRUE(g_loadWaits);
    EXPECT_EQ(g_loadCount, 1u);

    // The new core answers, and its own last unload takes it down.
    const Answer loaded = Request(g_device, WTMS_HLX_GETVERSION);
    EXPECT_EQ(loaded.status, STATUS_SUCCESS);
    EXPECT_EQ(loaded.bytes, 8u);
    EXPECT_EQ(loaded.words[1], 3u);
    ULONG left = 99;
    EXPECT_EQ(WTMSUnload(g_device, &left), STATUS_SUCCESS);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(Request(g_device, WTMS_HLX_GETVERSION).status, STATUS_UNSUCCESSFUL);
}

HANDLE g_named = INVALID_HANDLE_VALUE;

// An "IDriver" open locks the audio driver's devices until it closes; the
// close gives them back when it arrives while the last unload waits for a
// request under way, and when it arrives after that unload.
TEST_F(WtmanShell, ANamedOpenGivesItsLockBackWhenItClosesDuringOrAfterTheLastUnload)
{
    tvtest::DeviceLocks manager;
    for (bool duringDrain : {true, false}) {
        SCOPED_TRACE(duringDrain ? "closed while the last unload drains" : "closed after the last unload");
        if (!duringDrain) {
            ULONG count = 0;
            ASSERT_EQ(WTMSLoad(g_device, &count), STATUS_SUCCESS);
        }
        // The shell holds the manager from its load on, as it holds the
        // one the OS services answer.
        auto* extension = static_cast<_WTMS_DEVICE_EXTENSION*>(g_device->DeviceExtension);
        ASSERT_EQ(extension->AdapterMgr, nullptr);
        manager.AddRef();
        extension->AdapterMgr = &manager;
        g_named = CreateFileA("\\\\.\\TVWTMNT\\IDriver", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(g_named, INVALID_HANDLE_VALUE);
        EXPECT_EQ(manager.held, 1);
        if (duringDrain) {
            g_unloadWaits = g_unloadDone = g_doneBeforeDispatch = false;
            g_wtmsRequestHook = StartTheLastUnload;
            g_wtmsDrainHook = [] {
                g_wtmsDrainHook = nullptr;
                EXPECT_TRUE(CloseHandle(g_named));
                std::lock_guard<std::mutex> hold(g_lock);
                g_unloadWaits = true;
                g_changed.notify_all();
            };
            EXPECT_EQ(Request(g_device, WTMS_HLX_GETVERSION).status, STATUS_SUCCESS);
            g_unloader.join();
            EXPECT_TRUE(g_unloadWaits) << "the close came while the unload waited";
        } else {
            ULONG left = 99;
            EXPECT_EQ(WTMSUnload(g_device, &left), STATUS_SUCCESS);
            EXPECT_EQ(left, 0u);
            EXPECT_TRUE(CloseHandle(g_named));
        }
        EXPECT_EQ(manager.held, 0) << "the named open's lock was never given back";
        EXPECT_EQ(manager.refs, 1) << "every reference taken was given back";
    }
}

}  // namespace
