// The shipped image tvaudnt.sys booted on the default machine through its
// service key, as the system loads it: its DriverEntry is the emulation's
// entry point (the scan ran AddDevice and then withdrew it), the software
// card is started at the Typical scale, and each subdevice of the card's
// feature manager waits for its miniport, whose library is not part of
// the driver.
#include "machine.h"
#include "ntkern.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    machine.Shutdown();
}

} // namespace
