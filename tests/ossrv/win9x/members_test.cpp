// The client VxD images bound to their cores (TVWTMAN, OrvoFXH, TVAC3) on the VMM
// stand-in, each loaded through VXDLDR as the machine loads it: the
// declaration block, the two services with the core's class object, user
// memory checked before the core, the once-only cleanup, and, once the
// OS services go at System_Exit, every heap block and page run given back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "buildpaths.h"
#include "configmg.h"
#include "tvids.h"
#include "tvossrvvxd.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vmmtime.h"
#include "vxdclient.h"

namespace {

struct Member {
    const char* file;
    const char* name;  // the block's, blank-padded
    DWORD id;
    const GUID* clsid;
    const GUID* iid;
};

const Member kMembers[] = {
    {"tvwtman.vxd", "tvwtman ", 0x3FF7, &CLSID_WtmsCore, &IID_IosWTManDeviceRegister},
    {"orvofxh.vxd", "OrvoFXH ", 0x3F3E, &CLSID_FXH, &IID_ITvUnknown},
    {"tvac3.vxd", "tvac3   ", 0x408D, &CLSID_TvSoftAc3, &IID_ITvUnknown},
};

DWORD Addr(const void* p) { return DWORD(reinterpret_cast<ULONG_PTR>(p)); }

class Members : public ::testing::TestWithParam<Member> {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xSetManualClock(TRUE);
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        HKEY key = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Tavrel Tech", &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        char pattern[] = "/tmp/tvmembersXXXXXX";
        disk = mkdtemp(pattern);
        std::filesystem::create_directories(disk + "/WINDOWS/SYSTEM");
        ASSERT_TRUE(Tv9xSetDiskRoot(disk.c_str()));
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
        heapBlocks = Tv9xHeapBlocks();
        pageRuns = Tv9xPageRuns();
    }
    void TearDown() override
    {
        const Member& m = GetParam();
        // Unloaded by the number each declares, so that a wrong number fails
        // the test's own check instead of leaving this loop waiting.
        for (const char* name : {m.name, "TvOSSrv"})
            while (const VXD_DDB* loaded = Tv9xFindDevice(name))
                ASSERT_EQ(VXDLDR_UnloadDevice(loaded->DDB_Req_Device_Number, nullptr), 0u) << name;
        EXPECT_EQ(Tv9xHeapBlocks(), heapBlocks);
        EXPECT_EQ(Tv9xPageRuns(), pageRuns);
        EXPECT_EQ(Tv9xOpenFiles(), 0u);
        EXPECT_EQ(Tv9xOpenKeys(), 0u);
        Tv9xSetDiskRoot(nullptr);
        Tv9xSetManualClock(FALSE);
        std::filesystem::remove_all(disk);
    }
    bool Gone() { return Tv9xHeapBlocks() == heapBlocks && Tv9xPageRuns() == pageRuns; }

    std::string disk;
    DWORD heapBlocks = 0, pageRuns = 0;
};

TEST_P(Members, LoadServicesAndCleanupOnce)
{
    const Member& m = GetParam();
    const VXD_DDB* ddb = nullptr;
    ASSERT_EQ(VXDLDR_LoadDevice(m.file, 1, &ddb), 0u);
    EXPECT_EQ(std::string(ddb->DDB_Name, 8), m.name);
    EXPECT_EQ(ddb->DDB_Req_Device_Number, m.id);
    EXPECT_EQ(ddb->DDB_Dev_Major_Version, 4);
    EXPECT_EQ(ddb->DDB_Dev_Minor_Version, 12);
    EXPECT_EQ(ddb->DDB_Init_Order, 0x80000000UL);
    EXPECT_EQ(ddb->DDB_Service_Table_Size, 2u);
    EXPECT_NE(Tv9xFindDevice("TvOSSrv"), nullptr);

    VXD_REGS r{};
    ASSERT_TRUE(Tv9xVxDCall(m.id, 0, &r));
    EXPECT_EQ(r.EAX, 0x40Cu);
    ITvUnknown* object = nullptr;
    r = VXD_REGS{};
    r.EBX = Addr(m.clsid);
    r.ECX = Addr(m.iid);
    r.EDX = Addr(&object);
    ASSERT_TRUE(Tv9xVxDCall(m.id, 1, &r));
    EXPECT_EQ(HRESULT(r.EAX), S_OK);
    ASSERT_NE(object, nullptr) << "the core's class object";
    object->Release();
    r.EBX = Addr(&IID_IUnknown);
    ASSERT_TRUE(Tv9xVxDCall(m.id, 1, &r));
    EXPECT_EQ(HRESULT(r.EAX), E_FAIL) << "another class";

    // User memory is checked before the core sees a request.
    BYTE kernel[16] = {};
    DIOCPARAMETERS p{};
    p.dwIoControlCode = 0x77770000;
    p.lpvInBuffer = Addr(kernel);
    p.cbInBuffer = sizeof kernel;
    r = VXD_REGS{};
    r.ESI = Addr(&p);
    EXPECT_FALSE(ddb->DDB_Control_Proc(W32_DEVICEIOCONTROL, &r));
    EXPECT_EQ(r.EAX, ERROR_INVALID_PARAMETER_W32);

    // The exit: the client cleans up once and gives its connection back,
    // so the OS services go at System_Exit.
    r = VXD_REGS{};
    EXPECT_FALSE(ddb->DDB_Control_Proc(System_Exit2, &r));
    EXPECT_FALSE(ddb->DDB_Control_Proc(Device_Reboot_Notify2, &r)) << "nothing more to do";
    EXPECT_FALSE(Gone()) << "the OS services wait for an exit";
    EXPECT_FALSE(Tv9xSystemControl(System_Exit, &r));
    EXPECT_TRUE(Gone()) << "the core's memory and the services' are all back";
}

// A "windir" with no room for "\MEDIA\" in the 260-byte buffer leaves the
// media directory unset; the load goes on.
TEST_P(Members, LongWindirLeavesTheMediaDirectoryUnset)
{
    const Member& m = GetParam();
    if (m.id != 0x3FF7) GTEST_SKIP() << "only the bank manager sets a media directory";
    for (size_t length : {252u, 253u, 400u}) {
        SCOPED_TRACE(length);
        const std::string windir = "C:\\" + std::string(length - 3, 'W');
        Tv9xSetEnvironmentString("windir", windir.c_str());
        const VXD_DDB* ddb = nullptr;
        ASSERT_EQ(VXDLDR_LoadDevice(m.file, 1, &ddb), 0u);
        VXD_REGS r{};
        EXPECT_FALSE(ddb->DDB_Control_Proc(System_Exit2, &r));
        EXPECT_FALSE(Tv9xSystemControl(System_Exit, &r));
        EXPECT_TRUE(Gone());
        VXDLDR_UnloadDevice(m.id, nullptr);
        VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Bound, Members, ::testing::ValuesIn(kMembers),
                         [](const ::testing::TestParamInfo<Member>& info) {
                             return std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
                         });

}  // namespace
