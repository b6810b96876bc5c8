// The effects host's NT shell as a driver made in the test: its load count
// and its link "\DosDevices\ORVOFXH" through the load handshake, a load or
// unload whose output cannot hold the count, and a named open's lock on the
// audio driver's devices against the last unload.
#include "devicelocks.h"
#include "fxhproxy.h"
#include "orvofxhnt.h"
#include "sysdrvshell.h"
#include "usermode.h"

namespace {

const PCWSTR kDriverName = u"\\Driver\\ORVOFXHNT";
const PCWSTR kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ORVOFXHNT";
const PCWSTR kLink = u"\\DosDevices\\ORVOFXH";

TEST(OrvoFxhShell, TheLastUnloadWithdrawsTheLink)
{
    tvtest::ExpectLoadCountAndLink(DriverEntry, kDriverName, kServiceKey, FILE_DEVICE_ORVOFXH, kLink);
}

// The first load with each of its allocations refused in turn: it loads
// and publishes the host, or fails as out of memory with nothing published.
TEST(OrvoFxhShell, AFirstLoadShortOfMemoryPublishesNothingAndSaysSo)
{
    tvtest::ExpectFirstLoadShortOfMemoryPublishesNothing(DriverEntry, kDriverName, kServiceKey, FILE_DEVICE_ORVOFXH,
                                                         CLSID_FXH, kLink);
}

// A load or unload whose output is too small for the count fails before it
// does anything and writes nothing; one without an output is served.
TEST(OrvoFxhShell, ALoadOrUnloadWithoutRoomForItsCountFailsAndDoesNothing)
{
    tvtest::SysDriverShell shell;
    std::string error;
    ASSERT_TRUE(shell.Start(DriverEntry, kDriverName, kServiceKey, &error)) << error;
    struct Case {
        const char* what;
        ULONG code;
        ULONG outLength;
        NTSTATUS status;
        bool linkedAfter;
    };
    const Case cases[] = {
        {"load, 2-byte output", IOCTL_SYSDRV_LOAD(FILE_DEVICE_ORVOFXH), 2, STATUS_BUFFER_TOO_SMALL, false},
        {"load, no output", IOCTL_SYSDRV_LOAD(FILE_DEVICE_ORVOFXH), 0, STATUS_SUCCESS, true},
        {"unload, 2-byte output", IOCTL_SYSDRV_UNLOAD(FILE_DEVICE_ORVOFXH), 2, STATUS_BUFFER_TOO_SMALL, true},
        {"unload, no output", IOCTL_SYSDRV_UNLOAD(FILE_DEVICE_ORVOFXH), 0, STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        USHORT out = 0xA5A5;
        EXPECT_EQ(DevIoCtlSynchronize(c.code, shell.Device(), nullptr, 0, c.outLength != 0 ? &out : nullptr,
                                      c.outLength, TRUE),
                  c.status);
        EXPECT_EQ(out, 0xA5A5) << "nothing written";
        EXPECT_EQ(tvtest::SysDriverShell::Linked(kLink), c.linkedAfter);
    }
    ULONG count = 99;
    ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(FILE_DEVICE_ORVOFXH), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u) << "the refused load counted nothing";
}

// An "IDriver" open locks the audio driver's devices until it closes,
// whether that close comes before or after the last unload.
TEST(OrvoFxhShell, ANamedOpenGivesItsLockBackWhenItClosesBeforeOrAfterTheLastUnload)
{
    tvtest::SysDriverShell shell;
    std::string error;
    ASSERT_TRUE(shell.Start(DriverEntry, kDriverName, kServiceKey, &error)) << error;
    tvtest::DeviceLocks manager;
    auto* extension = static_cast<_FXH_DEVICE_EXTENSION*>(shell.Device()->DeviceExtension);
    for (bool afterUnload : {false, true}) {
        SCOPED_TRACE(afterUnload ? "closed after the last unload" : "closed before it");
        ULONG count = 0;
        ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_LOAD(FILE_DEVICE_ORVOFXH), &count), STATUS_SUCCESS);
        // The shell holds the manager from its load on, as it holds the one
        // the OS services answer.
        ASSERT_EQ(extension->AdapterMgr, nullptr);
        manager.AddRef();
        extension->AdapterMgr = &manager;
        HANDLE named = CreateFileA(FXH_USER_NAME "\\IDriver", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(named, INVALID_HANDLE_VALUE);
        EXPECT_EQ(manager.held, 1);
        if (!afterUnload) {
            EXPECT_TRUE(CloseHandle(named));
        }
        ASSERT_EQ(shell.Internal(IOCTL_SYSDRV_UNLOAD(FILE_DEVICE_ORVOFXH), &count), STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
        if (afterUnload) {
            EXPECT_TRUE(CloseHandle(named));
        }
        EXPECT_EQ(manager.held, 0) << "the named open's lock was never given back";
        EXPECT_EQ(manager.refs, 1) << "every reference taken was given back";
    }
}

}  // namespace
