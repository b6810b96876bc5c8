// The audio device's start over a double of the OS services whose hardware
// record names a bus: PCI and USB cards load the drivers their HardwareID
// key lists; a card on any other bus has no list, walks none and is still
// made from its own hardware class, as a card whose drivers were loaded.
#include "audiodevice.h"
#include "drivercore.h"
#include "startrecorder.h"
#include "tvids.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using adaptertest::StartRecorder;

const GUID kCardClass = {0x7A1E0B72, 0x5C1D, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};

TEST(AudioDeviceBus, ACardOnAnotherBusIsMadeFromItsOwnClass)
{
    struct Case {
        ULONG busType;
        const char* bus;
        GUID made;     // the hardware class the start asks for
        bool builtin;  // the built-in class server was registered
    } const cases[] = {
        {3, "another bus", kCardClass, false},
        {4, "IEEE 1394", kCardClass, false},
        {1, "PCI without a driver list", CLSID_CQ7xAudioHwMgr, true},
    };
    for (const Case& c : cases) {
        StartRecorder os;
        _stHardwareInfo2 info = {};
        info.busType = c.busType;
        info.deviceType = 1;
        info.vendorID = 0x7A1E;
        info.deviceID = 0x0B72;
        info.HWClassID = kCardClass;
        os.SetHardwareInfo2(info);
        ITvAudioDevice* audio = nullptr;
        ASSERT_EQ(CreateTvAudioDevice(&os, reinterpret_cast<void**>(&audio)), S_OK);
        ULONG sync = 0;  // stored, not called before the hardware class is made
        audio->SetIOResource(0, 0xE000, 0x40);
        audio->SetIRQResource(0, reinterpret_cast<IInterruptSync*>(&sync));
        EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), E_OUTOFMEMORY) << c.bus;
        ASSERT_EQ(os.classes.size(), 1u) << c.bus;
        EXPECT_TRUE(IsEqualGUID(os.classes[0], c.made)) << c.bus;
        EXPECT_EQ(os.servers.size(), c.builtin ? 1u : 0u) << c.bus;
        EXPECT_EQ(audio->CheckEnabled(), E_FAIL) << c.bus;
        audio->Release();
    }
}

}  // namespace
