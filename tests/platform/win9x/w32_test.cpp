// A Win32 program reaches the test VxD: open by file name (which loads it),
// requests with buffers in user memory, the probe of bad buffers, close
// (which unloads it) and a fresh reopen.
#include "vxdwin32.h"

#include <gtest/gtest.h>

#include <cstring>

#include "buildpaths.h"

namespace {

constexpr DWORD kDevice = 0x7A51;

TEST(Win32Requests, OpenRequestCloseAndReopen)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    win32::HANDLE h = win32::CreateFileA("\\\\.\\TVTEST.VXD", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE_9X);
    VXD_REGS r{};
    ASSERT_TRUE(Tv9xVxDCall(kDevice, 0, &r)) << "loaded by the open";
    EXPECT_EQ(r.EAX, 1u);

    auto* in = static_cast<BYTE*>(Tv9xUserAlloc(16));
    auto* out = static_cast<BYTE*>(Tv9xUserAlloc(16));
    auto* returned = static_cast<DWORD*>(Tv9xUserAlloc(sizeof(DWORD)));
    std::memcpy(in, "abcd", 4);
    ASSERT_TRUE(win32::DeviceIoControl(h, 2, in, 4, out, 16, returned, nullptr));
    EXPECT_EQ(*returned, 4u);
    EXPECT_EQ(std::memcmp(out, "dcba", 4), 0);
    ASSERT_TRUE(win32::DeviceIoControl(h, 1, nullptr, 0, out, 4, returned, nullptr));
    EXPECT_EQ(*reinterpret_cast<DWORD*>(out), 1u);

    // Buffers outside user memory, or running past a user block, fail the
    // probe before the VxD sees them; the VxD's own errors come back too.
    BYTE kernel[16] = {};
    DWORD kernelWord = 0;
    struct {
        void* in;
        DWORD inSize;
        void* out;
        DWORD outSize;
        DWORD* returned;
        DWORD error;
    } const cases[] = {
        {kernel, 4, out, 16, returned, ERROR_NOACCESS_W32},
        {in, 4, kernel, 16, returned, ERROR_NOACCESS_W32},
        {in, 4, out, 16, &kernelWord, ERROR_NOACCESS_W32},
        {in, 4, out + 8, 4097, returned, ERROR_NOACCESS_W32},
        {in, 8, out, 4, returned, 122},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(win32::DeviceIoControl(h, 2, c.in, c.inSize, c.out, c.outSize, c.returned, nullptr));
        EXPECT_EQ(win32::GetLastError(), c.error);
    }
    EXPECT_FALSE(win32::DeviceIoControl(h, 7, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(win32::GetLastError(), ERROR_NOT_SUPPORTED_W32);
    Tv9xUserFree(out);
    EXPECT_FALSE(win32::DeviceIoControl(h, 2, in, 4, out, 16, returned, nullptr)) << "freed user memory";

    // A second open by name shares the loaded device.
    win32::HANDLE byName = win32::CreateFileA("\\\\.\\TVTEST", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(byName, INVALID_HANDLE_VALUE_9X);
    EXPECT_TRUE(win32::CloseHandle(byName));
    EXPECT_TRUE(win32::CloseHandle(h));
    EXPECT_FALSE(win32::CloseHandle(h));
    EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE_W32);
    EXPECT_FALSE(Tv9xVxDCall(kDevice, 0, &r)) << "unloaded by the close";
    EXPECT_EQ(win32::CreateFileA("\\\\.\\TVTEST", 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE_9X);

    h = win32::CreateFileA("\\\\.\\tvtest.vxd", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE_9X);
    ASSERT_TRUE(win32::DeviceIoControl(h, 1, nullptr, 0, in, 4, returned, nullptr));
    EXPECT_EQ(*reinterpret_cast<DWORD*>(in), 0u) << "a reload starts fresh";
    EXPECT_TRUE(win32::CloseHandle(h));
    Tv9xUserFree(in);
    Tv9xUserFree(returned);
}

TEST(Win32Requests, BadNames)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    for (const char* name : {"TVTEST.VXD", "\\\\.\\", "\\\\.\\MISSING.VXD", "\\\\.\\..\\TVTEST.VXD", "\\\\.\\NOSUCH"}) {
        EXPECT_EQ(win32::CreateFileA(name, 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE_9X) << name;
        EXPECT_EQ(win32::GetLastError(), ERROR_FILE_NOT_FOUND_W32) << name;
    }
    EXPECT_FALSE(
        win32::DeviceIoControl(reinterpret_cast<win32::HANDLE>(0x1234), 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
}

}  // namespace
