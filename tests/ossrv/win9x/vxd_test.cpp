// The OS-services VxD image (tvossrv.vxd) on the VMM stand-in, loaded
// through VXDLDR: its services, the post-boot step, the client count and the
// rule that tears the services down once, at the last disconnect after an
// exit, with every heap block and page run given back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "buildpaths.h"
#include "configmg.h"
#include "hostmem.h"
#include "iassettings.h"
#include "sys9x.h"
#include "tvossrvvxd.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vmmtime.h"
#include "vxdclass.h"

namespace {

class TvOSSrvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tv9xResetVM();
        Tv9xResetRegistry();
        Tv9xSetManualClock(TRUE);
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        HKEY control = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY, &control), ERROR_SUCCESS);
        RegCloseKey(control);
        char tmpl[] = "/tmp/tvossrvvxdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(std::system(("mkdir -p " + root + "/WINDOWS/SYSTEM").c_str()), 0);
        ASSERT_TRUE(Tv9xSetDiskRoot(root.c_str()));
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        heapBlocks = Tv9xHeapBlocks();
        pageRuns = Tv9xPageRuns();
    }
    void TearDown() override
    {
        // Whatever a test left loaded goes; the services go with the last
        // unload when nobody is connected.
        while (Tv9xFindDevice("TvOSSrv") != nullptr) VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr);
        EXPECT_EQ(Tv9xHeapBlocks(), heapBlocks);
        EXPECT_EQ(Tv9xPageRuns(), pageRuns);
        EXPECT_EQ(Tv9xOpenFiles(), 0u);
        EXPECT_EQ(Tv9xOpenKeys(), 0u);
        Tv9xSetDiskRoot(nullptr);
        Tv9xSetManualClock(FALSE);
        ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0);
    }

    void Load()
    {
        const VXD_DDB* ddb = nullptr;
        ASSERT_EQ(VXDLDR_LoadDevice(TVOSSRV_FILE_NAME, 1, &ddb), 0u);
        ASSERT_NE(ddb, nullptr);
        block = ddb;
    }
    DWORD Service(DWORD service)
    {
        VXD_REGS r{};
        EXPECT_TRUE(Tv9xVxDCall(TVOSSRV_Device_ID, service, &r));
        EXPECT_FALSE(r.Carry);
        return r.EAX;
    }
    IasOSSrv* Connect() { return reinterpret_cast<IasOSSrv*>(static_cast<ULONG_PTR>(Service(TVOSSRV_Connect))); }
    void Disconnect() { EXPECT_EQ(Service(TVOSSRV_Disconnect), 1u); }
    BOOL Control(DWORD message)
    {
        VXD_REGS r{};
        return block->DDB_Control_Proc(message, &r);
    }
    // Writing a file works only once the post-boot step switched files to
    // ring 0.
    HRESULT WriteFile(IasOSSrv* os)
    {
        IasSystem* sys = nullptr;
        EXPECT_EQ(os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
        char path[] = "C:\\OUT.BIN";
        void* file = nullptr;
        const HRESULT hr = sys->OpenCreateFile(2, path, &file);
        if (hr >= 0) sys->CloseFile(file);
        sys->Release();
        return hr;
    }
    // The services are gone: every block and run the VxD took is back.
    bool TornDown() { return Tv9xHeapBlocks() == heapBlocks && Tv9xPageRuns() == pageRuns; }

    std::string root;
    DWORD heapBlocks = 0, pageRuns = 0;
    const VXD_DDB* block = nullptr;
};

TEST_F(TvOSSrvTest, DeclarationBlockAndServices)
{
    Load();
    EXPECT_EQ(std::string(block->DDB_Name, 8), "TvOSSrv ");
    EXPECT_EQ(block->DDB_Req_Device_Number, TVOSSRV_Device_ID);
    EXPECT_EQ(block->DDB_Dev_Major_Version, 4);
    EXPECT_EQ(block->DDB_Dev_Minor_Version, 12);
    EXPECT_EQ(block->DDB_Init_Order, 0x80000000UL);
    EXPECT_EQ(block->DDB_Service_Table_Size, 3u);
    EXPECT_EQ(Service(TVOSSRV_GetVersion), 1u) << "not the clients' 0x40C";
    IasOSSrv* os = Connect();
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(Connect(), os) << "the same object, no reference added";
    EXPECT_EQ(WriteFile(os), S_OK) << "loaded after start-up: the post-boot step ran at once";
    Disconnect();
    Disconnect();
    EXPECT_FALSE(TornDown()) << "no exit was announced";
    EXPECT_EQ(VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr), 0u);
    EXPECT_TRUE(TornDown()) << "dynamic exit with no client";
}

TEST_F(TvOSSrvTest, PostBootStepWaitsForInitComplete)
{
    Tv9xSetSystemInitState(0);
    Load();
    IasOSSrv* os = Connect();
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(WriteFile(os), E_NOTIMPL) << "files stay on the read-only V86 route";
    EXPECT_FALSE(Control(Init_Complete));
    EXPECT_EQ(WriteFile(os), S_OK);
    Disconnect();
}

// Each row: the exit messages sent while two clients are connected; the
// services stay until the second disconnect, and go once.
TEST_F(TvOSSrvTest, ExitTearsDownAtTheLastDisconnect)
{
    struct Row {
        const char* name;
        DWORD messages[2];
    };
    const Row rows[] = {
        {"System_Exit", {System_Exit, 0}},
        {"Device_Reboot_Notify", {Device_Reboot_Notify, 0}},
        {"dynamic exit then System_Exit", {Sys_Dynamic_Device_Exit, System_Exit}},
        {"System_Exit twice", {System_Exit, System_Exit}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Load();
        IasOSSrv* os = Connect();
        ASSERT_NE(os, nullptr);
        ASSERT_EQ(Connect(), os);
        for (DWORD message : row.messages) {
            if (message == 0) continue;
            EXPECT_FALSE(Control(message));
        }
        EXPECT_FALSE(TornDown());
        Disconnect();
        EXPECT_FALSE(TornDown()) << "one client is still connected";
        EXPECT_EQ(WriteFile(os), S_OK) << "the services still answer";
        Disconnect();
        EXPECT_TRUE(TornDown());
        EXPECT_EQ(Connect(), nullptr) << "after tear-down a connect gets null";
        Disconnect();
        // Once torn down, a further exit changes nothing.
        EXPECT_FALSE(Control(System_Exit));
        EXPECT_EQ(VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr), 0u);
        EXPECT_TRUE(TornDown());
    }
}

TEST_F(TvOSSrvTest, DisconnectWithoutClientIsIgnored)
{
    Load();
    Disconnect();
    Disconnect();
    // Had the count gone below 0, this client would bring it back to 0 and
    // the exit would tear the services down under it.
    IasOSSrv* os = Connect();
    ASSERT_NE(os, nullptr);
    EXPECT_FALSE(Control(System_Exit));
    EXPECT_FALSE(TornDown());
    EXPECT_EQ(WriteFile(os), S_OK);
    Disconnect();
    EXPECT_TRUE(TornDown());
}

// A client VxD loads the services and keeps them; the emulation loads,
// connects, disconnects and unloads: the loads are counted, so its unload
// tears nothing down.
TEST_F(TvOSSrvTest, LoadsAreCountedAndAReloadStartsAfresh)
{
    Load();
    IasOSSrv* os = Connect();
    ASSERT_NE(os, nullptr);
    Load();
    EXPECT_EQ(Connect(), os);
    Disconnect();
    EXPECT_EQ(VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr), 0u);
    EXPECT_FALSE(TornDown()) << "one load remains";
    EXPECT_EQ(WriteFile(os), S_OK);
    EXPECT_FALSE(Control(System_Exit));
    EXPECT_FALSE(TornDown()) << "the client is still connected";
    Disconnect();
    EXPECT_TRUE(TornDown());
    EXPECT_EQ(VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr), 0u);

    Load();
    os = Connect();
    ASSERT_NE(os, nullptr) << "a load after the tear-down creates the services again";
    EXPECT_EQ(WriteFile(os), S_OK);
    Disconnect();
    EXPECT_FALSE(TornDown());
}

// Each allocation of a load, a client's connect and a call refused in turn,
// as a host short of memory refuses it: the load fails giving back every
// block and run (a start that failed kept its root object and platform
// layer), or the services answer their client (a platform layer the root
// could not list left facets over nothing, and the load crashed).
TEST_F(TvOSSrvTest, EveryAllocationRefusedInTurn)
{
    const auto use = [this] {
        const VXD_DDB* ddb = nullptr;
        const DWORD loaded = VXDLDR_LoadDevice(TVOSSRV_FILE_NAME, 1, &ddb);
        if (loaded != 0) return;
        if (IasOSSrv* os = Connect()) {
            void* out = nullptr;
            if (os->QueryInterface(IID_IasSettings, &out) >= 0) {
                auto* settings = static_cast<IasSettings*>(out);
                void* key = nullptr;
                if (settings->OpenKey(IASSET_ROOT_CONTROL, nullptr, &key) >= 0) settings->CloseKey(key);
                settings->Release();
            }
            Disconnect();
        }
        EXPECT_EQ(VXDLDR_UnloadDevice(TVOSSRV_Device_ID, nullptr), 0u);
    };
    ASSERT_TRUE(TvHostMemorySimulate("count"));
    use();
    const unsigned long long counted = TvHostMemoryCounted();
    for (unsigned long long n = 1; n <= counted; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(counted) + " refused");
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        use();
        EXPECT_TRUE(TornDown());
    }
    TvHostMemorySimulate(nullptr);
}

TEST_F(TvOSSrvTest, Win32DeviceControlAnswersZeroAndWritesNothing)
{
    Load();
    win32::HANDLE h = win32::CreateFileA("\\\\.\\TVOSSRV", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE_9X);
    auto* in = static_cast<BYTE*>(Tv9xUserAlloc(16));
    auto* out = static_cast<BYTE*>(Tv9xUserAlloc(16));
    auto* count = static_cast<DWORD*>(Tv9xUserAlloc(sizeof(DWORD)));
    for (DWORD code : {0x1UL, 0x330800UL, 0x77770000UL, 0x3F3E0004UL, 0x80000000UL}) {
        SCOPED_TRACE(code);
        for (int i = 0; i < 16; ++i) out[i] = 0xA5;
        *count = 0x5A5A5A5A;
        EXPECT_TRUE(win32::DeviceIoControl(h, code, in, 16, out, 16, count, nullptr));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0xA5);
        EXPECT_EQ(*count, 0x5A5A5A5AUL);
    }
    EXPECT_TRUE(win32::CloseHandle(h));
    Tv9xUserFree(in);
    Tv9xUserFree(out);
    Tv9xUserFree(count);
}

}  // namespace
