// The bank manager's VxD image loaded through VXDLDR hands its core the
// media directory at bring-up: a MIDI space of a device registered with the
// core lists "windir" + "\MEDIA\" as its first search path, as a Win32
// program asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "buildpaths.h"
#include "configmg.h"
#include "iwtmdevreg.h"
#include "tvids.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vxdclass.h"
#include "vxdldr.h"
#include "vxdwin32.h"
#include "wtmsapi.h"

namespace {

// Brings up a simulated 9x system, loads the bank manager's driver into it and asks it, as a Win32
// program would, for the first search path of a new MIDI space. The fixture sets the environment,
// registry and disk before the load, because the driver takes the media directory at its start.
// The test then needs a registered device, a space on that device and an open handle to the
// driver, in that order, and gives them back before the fixture unloads the drivers.
const DWORD kBankManagerId = 0x3FF7;

// Registers are 32 bits wide, so a pointer is cut to its low half and comes back whole only if it
// lies below 4 GiB.
DWORD Addr(const void* p) { return DWORD(reinterpret_cast<ULONG_PTR>(p)); }

class VxdMediaDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        HKEY key = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Tavrel Tech", &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        char pattern[] = "/tmp/tvvxdmediaXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk = pattern;
        std::filesystem::create_directories(disk + "/WINDOWS/SYSTEM");
        ASSERT_TRUE(Tv9xSetDiskRoot(disk.c_str()));
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
    }
    void TearDown() override
    {
        // The system exits: the VxD cleans up, then the OS services go.
        VXD_REGS r{};
        Tv9xSystemControl(System_Exit2, &r);
        Tv9xSystemControl(System_Exit, &r);
        // Unloads each driver until it is no longer found, however many loads it has had, with the
        // bank manager before the OS services.
        for (const char* name : {"tvwtman ", "TvOSSrv"})
            while (const VXD_DDB* loaded = Tv9xFindDevice(name))
                ASSERT_EQ(VXDLDR_UnloadDevice(loaded->DDB_Req_Device_Number, nullptr), 0u) << name;
        // The simulated disk lets go of the directory before it is deleted.
        Tv9xSetDiskRoot(nullptr);
        std::filesystem::remove_all(disk);
    }

    std::string disk;
};

TEST_F(VxdMediaDirectory, ASpacesFirstSearchPathIsWindirMedia)
{
    const VXD_DDB* ddb = nullptr;
    ASSERT_EQ(VXDLDR_LoadDevice("tvwtman.vxd", 1, &ddb), 0u);
    // A synth device registered through the VxD's class-object service.
    IosWTManDeviceRegister* reg = nullptr;
    VXD_REGS r{};
    // EBX carries the class id, ECX the interface id and EDX the address that receives the object;
    // service 1 reads all three.
    r.EBX = Addr(&CLSID_WtmsCore);
    r.ECX = Addr(&IID_IosWTManDeviceRegister);
    r.EDX = Addr(&reg);
    ASSERT_TRUE(Tv9xVxDCall(kBankManagerId, 1, &r));
    ASSERT_NE(reg, nullptr);
    OSENGDEVHEADER header = {};
    OSENGDEVPAYLOAD payload = {};
    std::strncpy(payload.DeviceName, "Test Synth", sizeof(payload.DeviceName) - 1);
    OSENGDEVCAPS caps = {&header, OSSP_INTERFACE_WTMAN, &payload};
    IasWTPresetSampleMgmt* device = nullptr;
    ASSERT_EQ(reg->Register(&caps, &device), S_OK);
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);

    win32::HANDLE vxd = win32::CreateFileA("\\\\.\\TVWTMAN", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(vxd, INVALID_HANDLE_VALUE_9X);
    // The input, the output and the byte count live in the simulated user memory, as a Win32
    // caller's buffers would.
    auto* in = static_cast<ULONG*>(Tv9xUserAlloc(sizeof(ULONG)));
    auto* out = static_cast<char*>(Tv9xUserAlloc(300));
    auto* returned = static_cast<DWORD*>(Tv9xUserAlloc(sizeof(DWORD)));
    *in = space;
    EXPECT_TRUE(win32::DeviceIoControl(vxd, WTMS_HLX_GETFIRSTPATHINFO, in, sizeof(ULONG), out, 300, returned, nullptr));
    ULONG status = 0;
    std::memcpy(&status, out, sizeof(status));
    EXPECT_EQ(status, 0u);
    // The reply is the status word, a second word, then the path from byte 8.
    EXPECT_EQ(std::string(out + 8), "C:\\WINDOWS\\MEDIA\\");
    Tv9xUserFree(in);
    Tv9xUserFree(out);
    Tv9xUserFree(returned);
    win32::CloseHandle(vxd);

    EXPECT_EQ(device->DestroyMIDISpaceInstance(space), S_OK);
    EXPECT_EQ(reg->UnRegister(device), S_OK);
    device->Release();
    reg->Release();
}

}  // namespace
