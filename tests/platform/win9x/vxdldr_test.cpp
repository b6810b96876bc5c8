// Loading the test VxD by file name: messages in order, services by
// (device id, service), load counts, unload and a fresh reload.
#include "vxdldr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "buildpaths.h"
#include "hostmem.h"
#include "vmmmem.h"

namespace {

// Drives the loader with the test image: load by name, call services by device number, unload by
// number or name. Loader state is not reset between tests, so a test that loads the device must
// unload it again, or the next one would meet a device that is already there.
constexpr DWORD kDevice = 0x7A51;

// The expectation covers only whether the service was reached; the service's own carry is separate
// and goes out through the optional pointer.
DWORD Call(DWORD service, DWORD ebx = 0, DWORD ecx = 0, BOOL* carry = nullptr)
{
    VXD_REGS r{};
    r.EBX = ebx;
    r.ECX = ecx;
    EXPECT_TRUE(Tv9xVxDCall(kDevice, service, &r));
    if (carry) *carry = r.Carry;
    return r.EAX;
}

// Service 2 takes an index in ECX and returns one logged message in EAX; its carry marks the end
// of the log and is the loop's only exit.
std::vector<DWORD> Messages()
{
    std::vector<DWORD> out;
    for (DWORD i = 0;; ++i) {
        BOOL carry;
        const DWORD m = Call(2, 0, i, &carry);
        if (carry) return out;
        out.push_back(m);
    }
}

TEST(VxdLoader, LoadCallUnloadAndReloadFresh)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    const VXD_DDB* ddb = nullptr;
    ASSERT_EQ(VXDLDR_LoadDevice("tvtest.vxd", 1, &ddb), 0u);
    ASSERT_NE(ddb, nullptr);
    EXPECT_EQ(ddb->DDB_Req_Device_Number, kDevice);

    EXPECT_EQ(Call(0), 1u);
    EXPECT_EQ(Call(0), 2u);
    BOOL carry = TRUE;
    EXPECT_EQ(Call(1, 40, 2, &carry), 42u);
    EXPECT_FALSE(carry);
    // 0xFFFFFFFF + 2 does not fit in 32 bits, so the adding service sets its carry.
    Call(1, 0xFFFFFFFF, 2, &carry);
    EXPECT_TRUE(carry) << "the service's own carry reaches the caller";
    VXD_REGS r{};
    EXPECT_FALSE(Tv9xVxDCall(kDevice, 3, &r)) << "outside the table";
    EXPECT_TRUE(r.Carry);
    EXPECT_FALSE(Tv9xVxDCall(0x1234, 0, &r)) << "no such device";

    EXPECT_FALSE(Tv9xSystemControl(0x16, &r));
    const VXD_DDB* again = nullptr;
    ASSERT_EQ(VXDLDR_LoadDevice("TVTEST.VXD", 1, &again), 0u) << "a second load counts";
    EXPECT_EQ(again, ddb);
    // Unloads by name, without the extension and with 0xFFFFFFFF as the device number; the next
    // unload goes by number with no name.
    ASSERT_EQ(VXDLDR_UnloadDevice(0xFFFFFFFF, "tvtest"), 0u);
    EXPECT_EQ(Call(0), 3u) << "still loaded after the first of two unloads";
    ASSERT_EQ(VXDLDR_UnloadDevice(kDevice, nullptr), 0u);
    EXPECT_FALSE(Tv9xVxDCall(kDevice, 0, &r));
    EXPECT_EQ(VXDLDR_UnloadDevice(kDevice, nullptr), static_cast<DWORD>(VXDLDR_ERR_DEVICE_NOT_FOUND));

    ASSERT_EQ(VXDLDR_LoadDevice("tvtest.vxd", 1, &ddb), 0u);
    EXPECT_EQ(Call(0), 1u) << "a reload starts from fresh state";
    // The log spans both loads although the call counter started again at 1. The second load and
    // the first unload add no entries, since they only change the load count.
    const std::vector<DWORD> expected = {Sys_Dynamic_Device_Init, 0x16, Sys_Dynamic_Device_Exit,
                                         Sys_Dynamic_Device_Init};
    EXPECT_EQ(Messages(), expected);
    ASSERT_EQ(VXDLDR_UnloadDevice(kDevice, nullptr), 0u);
}

// An image the host has no memory to map is refused for that, not as a
// file that does not open, with its size remembered; the next load maps it.
TEST(VxdLoader, AnImageRefusedForMemory)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    struct stat image;
    ASSERT_EQ(stat((std::string(tvsim::kImagesDir) + "/tvtest.vxd").c_str(), &image), 0);
    ASSERT_TRUE(TvHostMemorySimulate("1"));
    const VXD_DDB* ddb = nullptr;
    EXPECT_EQ(VXDLDR_LoadDevice("tvtest.vxd", 1, &ddb), static_cast<DWORD>(VXDLDR_ERR_OUT_OF_MEMORY));
    EXPECT_EQ(Tv9xLastRefused(), SIZE_T(image.st_size));
    VXD_REGS r{};
    EXPECT_FALSE(Tv9xVxDCall(kDevice, 0, &r)) << "not loaded";
    // Switched off before the next assertion, which could leave the test early with the refusal
    // still in force.
    TvHostMemorySimulate(nullptr);
    ASSERT_EQ(VXDLDR_LoadDevice("tvtest.vxd", 1, &ddb), 0u);
    ASSERT_EQ(VXDLDR_UnloadDevice(kDevice, nullptr), 0u);
}

TEST(VxdLoader, RefusesNamesWithADirectoryAndMissingImages)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    const char* names[] = {"", "..", "../tvtest.vxd", "/tmp/tvtest.vxd", "sub\\tvtest.vxd", "missing.vxd"};
    for (const char* n : names)
        EXPECT_EQ(VXDLDR_LoadDevice(n, 1, nullptr), static_cast<DWORD>(VXDLDR_ERR_FILE_OPEN_ERROR)) << n;
    EXPECT_EQ(VXDLDR_LoadDevice(nullptr, 1, nullptr), static_cast<DWORD>(VXDLDR_ERR_FILE_OPEN_ERROR));
}

}  // namespace
