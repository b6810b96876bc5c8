// The shipped image tvaudnt.sys booted on the default machine through its
// service key, as the system loads it: its DriverEntry is the emulation's
// entry point (the scan ran AddDevice and then withdrew it), the software
// card is started at the Typical scale, and each subdevice of the card's
// feature manager waits for its miniport, whose library is not part of
// the driver. A user-mode program reaches the image's AC-3 control object
// through the proxy driver.
#include "iac3api.h"
#include "idrvproxy.h"
#include "machine.h"
#include "ntkern.h"
#include "usermode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

struct Found {
    PDRIVER_OBJECT driver = nullptr;
};

void FindAudioDriver(PDRIVER_OBJECT driver, PVOID context)
{
    const std::u16string name(driver->DriverName.Buffer, driver->DriverName.Length / 2);
    if (name == u"\\Driver\\TVAUDNT") static_cast<Found*>(context)->driver = driver;
}

TEST(AudioImage, BootsTheCardThroughTheEmulationsEntryPoint)
{
    tvsim::Machine machine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default");
    std::string error;
    ASSERT_TRUE(machine.Boot(&error)) << error;
    ASSERT_TRUE(machine.StartAudioDriver(&error)) << error;

    Found found;
    TvIoEnumerateDrivers(FindAudioDriver, &found);
    ASSERT_NE(found.driver, nullptr);
    EXPECT_EQ(found.driver->DriverExtension->AddDevice, nullptr) << "the scan withdrew AddDevice";
    EXPECT_NE(found.driver->DriverUnload, nullptr);
    int devices = 0;
    for (PDEVICE_OBJECT d = found.driver->DeviceObject; d != nullptr; d = d->NextDevice) ++devices;
    EXPECT_EQ(devices, 2) << "the emulated PDO and the card's functional device";

    std::ostringstream account;
    EXPECT_TRUE(machine.DescribeAudio(account));
    const std::string text = account.str();
    EXPECT_NE(text.find("audio device PCI&VEN_7A1E&DEV_0B72: started, feature scale 2 (Typical)"), std::string::npos)
        << text;
    // Each subdevice is registered by its miniport under the audio category
    // ({6994AD04-93EF-11D0-A3CC-00A0C9223196}, KSCATEGORY_AUDIO).
    for (const std::string name : {"Topology", "Wave", "MIDI"}) {
        const size_t at = text.find("subdevice " + name + ": \\\\?\\PCI#VEN_7A1E&DEV_0B72");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const std::string tail = "#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\" + name;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }

    // The AC-3 control object the entry published at Typical: a bare
    // sample-count command is answered by the object itself, a whole record
    // reaches the request handler (a flush without a client it handed out
    // is refused), and an event wait pends until it is cancelled.
    HANDLE proxy = CreateFileA(TVPROXY_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(proxy, INVALID_HANDLE_VALUE);
    auto* request = static_cast<ULONG*>(TvUserAlloc(32));
    auto* reply = static_cast<ULONG*>(TvUserAlloc(4 + AC3API_REPLY_BYTES));
    auto* overlapped = static_cast<OVERLAPPED*>(TvUserAlloc(sizeof(OVERLAPPED)));
    struct Case {
        ULONG command, length;
        HRESULT result;
    } const cases[] = {{AC3API_CMD_PING, 4, S_OK}, {AC3API_CMD_FLUSH, 32, E_FAIL}};
    for (const Case& c : cases) {
        std::memset(request, 0, 32);
        request[0] = c.command;
        DWORD returned = 0;
        std::memset(overlapped, 0, sizeof *overlapped);
        BOOL ok = DeviceIoControl(proxy, IOCTL_TVPROXY_AC3_REQUEST, request, c.length, reply, 4 + AC3API_REPLY_BYTES,
                                  &returned, overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(proxy, overlapped, &returned, TRUE);
        EXPECT_TRUE(ok) << c.command;
        EXPECT_EQ(HRESULT(reply[0]), c.result) << c.command;
    }
    request[0] = AC3API_CMD_EVENTWAIT;
    std::memset(overlapped, 0, sizeof *overlapped);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(proxy, IOCTL_TVPROXY_AC3_REQUEST, request, 4, reply, 8, &returned, overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(NTSTATUS(overlapped->Internal), STATUS_PENDING);
    EXPECT_TRUE(CancelIo(proxy));
    EXPECT_EQ(NTSTATUS(overlapped->Internal), STATUS_CANCELLED);
    EXPECT_TRUE(CloseHandle(proxy));
    TvUserFree(overlapped);
    TvUserFree(reply);
    TvUserFree(request);
    machine.Shutdown();
}

}  // namespace
