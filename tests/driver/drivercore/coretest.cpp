/*
 * Gives the driver core tests running OS services and device creation functions that return
 * doubles. StartOsServices loads a small registry, points the disk root at a new temporary
 * directory, then creates and initializes the root object; StopOsServices ends that root before it
 * removes the directory. Both go by gRoot, which is null while nothing is started.
 */
#include "coretest.h"

#include <stdlib.h>

#include <filesystem>

#include "hwreg.h"
#include "ossrv.h"
#include "pnp.h"
#include "system.h"
#include "tvnew.h"

// The device objects of the core's class server are the doubles.
namespace {
HRESULT NewDevice(bool audio, IasOSSrv* os, void** out)
{
    auto* device = new dctest::FakeDevice(audio);
    device->os = os;
    *out = static_cast<ITvAudioDevice*>(device);
    // The flag moves into this device and is cleared, so one setting affects a single device,
    // audio or joystick.
    device->failAfterSetup = dctest::gFailAfterDevice;
    dctest::gFailAfterDevice = false;
    return S_OK;
}
}  // namespace

HRESULT CreateTvAudioDevice(IasOSSrv* os, void** out) { return NewDevice(true, os, out); }
HRESULT CreateTvJoystickDevice(IasOSSrv* os, void** out) { return NewDevice(false, os, out); }

namespace dctest {

bool gFailAfterDevice;

namespace {

const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI]\n";

IasOSSrv* gRoot;
std::string gDisk;

PCI_COMMON_CONFIG Config(USHORT deviceId)
{
    PCI_COMMON_CONFIG config{};
    config.VendorID = kVendor;
    config.DeviceID = deviceId;
    config.u.type0.SubSystemID = 0x0021;
    config.u.type0.SubVendorID = kVendor;
    config.RevisionID = 0x01;
    return config;
}

}  // namespace

const GUID* const kServerIds[5] = {&CLSID_TvMIDIAutomation, &CLSID_TvAsio, &CLSID_TvAudioDevice, &CLSID_TvOpenAL,
                                   &CLSID_TvDriverSrv};

Function::Function(USHORT deviceId, UCHAR bus, UCHAR slot, UCHAR function)
    : card(std::make_unique<tvtest::EmulatedCard>(Config(deviceId), bus, slot, function))
{
    // EXPECT rather than ASSERT, which returns from the function and so cannot be used in a
    // constructor.
    EXPECT_EQ(card->WriteProperties(), STATUS_SUCCESS);
}

IasOSSrv* StartOsServices()
{
    if (gRoot != nullptr) return gRoot;
    TvRegReset();
    std::string error;
    // The length leaves out the literal's terminating null.
    EXPECT_EQ(TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error), STATUS_SUCCESS) << error;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/tvdcoreXXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    gDisk = pattern;
    std::filesystem::create_directories(gDisk + "/WINNT/system32");
    EXPECT_EQ(TvFileSetDiskRoot(gDisk.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(OSSrvCreate(&gRoot), S_OK);
    OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
    OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
    EXPECT_EQ(OSSrvInit(gRoot), S_OK);
    return gRoot;
}

void StopOsServices()
{
    if (gRoot == nullptr) return;
    EXPECT_EQ(OSSrvExit(gRoot), S_OK);
    gRoot->Release();
    // Null again, so a second stop returns early and a later start builds everything anew.
    gRoot = nullptr;
    TvFileSetDiskRoot("");
    std::filesystem::remove_all(gDisk);
}

ULONG DriverBlocks() { return TvPoolOutstandingBlocks(TV_TAG_OBJECT); }

}  // namespace dctest
