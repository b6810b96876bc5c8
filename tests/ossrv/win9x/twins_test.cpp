// The client VxDs against their NT twins: one table of user requests sent
// to the NT drivers on the booted default machine (\\.\TVWTMNT,
// \\.\ORVOFXH, \\.\TVAC3NT) and to the VxDs on the Windows 9x machine
// (\\.\TVWTMAN, \\.\ORVOFXH, \\.\TVAC3 loaded through VXDLDR beside
// tvossrv.vxd); the replies and the
// byte counts must be the same, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "booted.h"
#include "buildpaths.h"
#include "configmg.h"
#include "fxhproxy.h"
#include "mm.h"
#include "usermode.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vxdclient.h"
#include "vxdwin32.h"
#include "wtmsapi.h"

namespace {

enum Device { kBank, kHost, kAc3, kDevices };

struct Reply {
    bool ok = false;
    ULONG returned = 0;
    std::vector<BYTE> bytes;  // the first `returned` bytes of the output
};

constexpr BYTE kGuard = 0xEE;

class Twins : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine = booted::BootMachine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default",
                                      booted::OutputDir() + "/twins");
        ASSERT_NE(machine, nullptr);
        // The Windows 9x machine: windir, drive C:, and the two VxDs.
        Tv9xResetVM();
        Tv9xSetEnvironmentString("windir", "C:\\WINDOWS");
        HKEY key = 0;
        RegCreateKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Tavrel Tech", &key);
        RegCloseKey(key);
        char pattern[] = "/tmp/tvtwinsXXXXXX";
        disk = mkdtemp(pattern);
        std::filesystem::create_directories(disk + "/WINDOWS/SYSTEM");
        std::filesystem::create_directories(disk + "/WINDOWS/MEDIA");
        ASSERT_TRUE(Tv9xSetDiskRoot(disk.c_str()));
        Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
        Tv9xSetVxdDirectory(tvsim::kImagesDir);
        heapBlocks = Tv9xHeapBlocks();
        pageRuns = Tv9xPageRuns();
        for (const char* file : {"tvwtman.vxd", "orvofxh.vxd", "tvac3.vxd"}) {
            const VXD_DDB* ddb = nullptr;
            ASSERT_EQ(VXDLDR_LoadDevice(file, 1, &ddb), 0u) << file;
            loaded.push_back(ddb->DDB_Req_Device_Number);
        }
    }
    static void TearDownTestSuite()
    {
        // The system exits: the clients clean up, then the OS services go;
        // every block and page run the VxDs took is given back.
        VXD_REGS r{};
        Tv9xSystemControl(System_Exit2, &r);
        Tv9xSystemControl(System_Exit, &r);
        for (auto id = loaded.rbegin(); id != loaded.rend(); ++id) EXPECT_EQ(VXDLDR_UnloadDevice(*id, nullptr), 0u);
        loaded.clear();
        while (const VXD_DDB* os = Tv9xFindDevice("TvOSSrv")) VXDLDR_UnloadDevice(os->DDB_Req_Device_Number, nullptr);
        EXPECT_EQ(Tv9xHeapBlocks(), heapBlocks);
        EXPECT_EQ(Tv9xPageRuns(), pageRuns);
        delete machine;
        machine = nullptr;
        Tv9xSetDiskRoot(nullptr);
        std::filesystem::remove_all(disk);
    }
    void SetUp() override
    {
        ASSERT_NE(machine, nullptr);
        nt[kBank] = CreateFileA("\\\\.\\TVWTMNT", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        nt[kHost] = CreateFileA(FXH_USER_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        nt[kAc3] = CreateFileA("\\\\.\\TVAC3NT", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        vxd[kBank] = win32::CreateFileA("\\\\.\\TVWTMAN", 0, 0, nullptr, 0, 0, nullptr);
        vxd[kHost] = win32::CreateFileA("\\\\.\\ORVOFXH", 0, 0, nullptr, 0, 0, nullptr);
        vxd[kAc3] = win32::CreateFileA("\\\\.\\TVAC3", 0, 0, nullptr, 0, 0, nullptr);
        for (int d = 0; d < kDevices; ++d) {
            ASSERT_NE(nt[d], INVALID_HANDLE_VALUE);
            ASSERT_NE(vxd[d], INVALID_HANDLE_VALUE_9X);
        }
    }
    void TearDown() override
    {
        for (int d = 0; d < kDevices; ++d) {
            CloseHandle(nt[d]);
            win32::CloseHandle(vxd[d]);
        }
    }

    // The NT driver's buffered request: input and output share the system
    // buffer; the caller gets the bytes returned.
    Reply OnNt(Device d, ULONG code, const std::vector<BYTE>& input, ULONG outLength)
    {
        auto* in = static_cast<BYTE*>(TvUserAlloc(input.size() + 1));
        auto* out = static_cast<BYTE*>(TvUserAlloc(outLength + 1));
        auto* count = static_cast<DWORD*>(TvUserAlloc(sizeof(DWORD)));
        if (!input.empty()) std::memcpy(in, input.data(), input.size());
        std::memset(out, kGuard, outLength);
        Reply r;
        r.ok = DeviceIoControl(nt[d], code, input.empty() ? nullptr : in, ULONG(input.size()),
                               outLength ? out : nullptr, outLength, count, nullptr);
        r.returned = *count;
        r.bytes.assign(out, out + std::min<ULONG>(r.returned, outLength));
        TvUserFree(in);
        TvUserFree(out);
        TvUserFree(count);
        return r;
    }
    Reply OnVxd(Device d, ULONG code, const std::vector<BYTE>& input, ULONG outLength)
    {
        auto* in = static_cast<BYTE*>(Tv9xUserAlloc(input.size() + 1));
        auto* out = static_cast<BYTE*>(Tv9xUserAlloc(outLength + 1));
        auto* count = static_cast<DWORD*>(Tv9xUserAlloc(sizeof(DWORD)));
        if (!input.empty()) std::memcpy(in, input.data(), input.size());
        std::memset(out, kGuard, outLength);
        Reply r;
        r.ok = win32::DeviceIoControl(vxd[d], code, input.empty() ? nullptr : in, ULONG(input.size()),
                                      outLength ? out : nullptr, outLength, count, nullptr);
        r.returned = *count;
        r.bytes.assign(out, out + std::min<ULONG>(r.returned, outLength));
        Tv9xUserFree(in);
        Tv9xUserFree(out);
        Tv9xUserFree(count);
        return r;
    }

    static tvsim::Machine* machine;
    static std::string disk;
    static std::vector<DWORD> loaded;   // the device numbers of the VxDs loaded, in order
    static ULONG heapBlocks, pageRuns;  // the platform's counts before the loads
    HANDLE nt[kDevices] = {};
    win32::HANDLE vxd[kDevices] = {};
};

tvsim::Machine* Twins::machine = nullptr;
std::string Twins::disk;
std::vector<DWORD> Twins::loaded;
ULONG Twins::heapBlocks = 0, Twins::pageRuns = 0;

// Little-endian words.
std::vector<BYTE> Words(std::initializer_list<ULONG> words, size_t zeros = 0)
{
    std::vector<BYTE> out(words.size() * 4 + zeros, 0);
    size_t at = 0;
    for (ULONG w : words)
        for (int i = 0; i < 4; ++i) out[at++] = BYTE(w >> (8 * i));
    return out;
}

TEST_F(Twins, RequestsAnswerAsOnNt)
{
    struct Row {
        const char* name;
        Device device;
        ULONG code;
        std::vector<BYTE> input;
        ULONG outLength;
    };
    const Row rows[] = {
        {"no-op", kBank, WTMS_HLX_NOOP_FIRST, Words({0}, 12), 16},
        {"sample lock method", kBank, WTMS_HLX_GETSAMPLELOCKMETHOD, Words({0}, 12), 16},
        {"no-op, last", kBank, WTMS_HLX_NOOP_LAST, {}, 16},
        {"sample lock method, short input", kBank, WTMS_HLX_SETSAMPLELOCKMETHOD, {}, 16},
        {"host: unserved interface", kHost, IOCTL_FXH_USER_REQUEST, Words({5, 0, 0}), 16},
        {"host: unserved method", kHost, IOCTL_FXH_USER_REQUEST, Words({IFACE_FXHSERV, 99, 0}), 16},
        {"host: the proxy code too", kHost, 0x77770000, Words({5, 0, 0}), 16},
        {"host: manager id", kHost, IOCTL_FXH_USER_REQUEST, Words({IFACE_FXHSERV, FXHSERV_MANAGER, 0}), 16},
        {"AC-3: no user requests", kAc3, 0x408D2000, Words({1, 2, 3}), 16},
        {"AC-3: the proxy code", kAc3, 0x77770000, Words({1}), 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply a = OnNt(row.device, row.code, row.input, row.outLength);
        const Reply b = OnVxd(row.device, row.code, row.input, row.outLength);
        ASSERT_TRUE(a.ok) << "the table holds requests the NT twin serves";
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(b.returned, a.returned);
        EXPECT_EQ(b.bytes, a.bytes);
    }
}

// Codes absent from the 9x legacy table: the core answers status 0x02 and
// fails the request. The VxD, which never fails a request, hands that reply
// over; the NT twin fails an unknown code with no output, and serves the
// user bank load (0x330800), which its table holds.
TEST_F(Twins, CodesAbsentFromThe9xTable)
{
    for (ULONG code : {ULONG(WTMS_HLX_LOADUSERBANK), 0x33FFF4UL}) {
        SCOPED_TRACE(code);
        const Reply r = OnVxd(kBank, code, Words({0}), 16);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, Words({WTMS_LS_REFUSED}));
    }
    const Reply loaded = OnNt(kBank, WTMS_HLX_LOADUSERBANK, Words({0}), 16);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.bytes, Words({WTMS_LS_OK}));
    EXPECT_FALSE(OnNt(kBank, 0x33FFF4, Words({0}), 16).ok);
}

}  // namespace
