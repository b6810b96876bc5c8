// The bank manager's NT4 driver shell run as a driver made in this process,
// over the default machine's OS-services image: a user request that found
// the core loaded keeps it until the request ends, however the last unload
// falls against it; after that unload requests are refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "machine.h"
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

TEST(WtmanShell, TheLastUnloadWaitsForTheRequestUnderWay)
{
    const char* source = std::getenv("TV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    tvsim::Machine machine(std::string(source) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(TvIoCreateDriver(u"\\Driver\\TVWTMNT", DriverEntry,
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVWTMNT", &driver),
              STATUS_SUCCESS);
    g_device = driver->DeviceObject;
    ASSERT_NE(g_device, nullptr);
    ULONG count = 0;
    ASSERT_EQ(WTMSLoad(g_device, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    // At the request's racy point the last unload starts on another
    // thread; the request goes on once that unload has either finished or
    // begun to wait for it.
    g_wtmsRequestHook = [] {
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
    };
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
    TvIoDeleteDriver(driver);
}

}  // namespace
