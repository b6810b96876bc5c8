// Driver images end to end: ZwLoadDriver reads the service key, loads the
// machine's test driver image (tvtestdrv.sys, built as a real driver
// image) and user mode talks to it by device control.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostmem.h"
#include "ntkern.h"
#include "ntregistry.h"
#include "testdrv.h"
#include "usermode.h"

namespace {

const char kRegistry[] = R"(
[\Registry\Machine\System\CurrentControlSet\Services\TvTest]
"Type"=dword:00000001
"Start"=dword:00000003
"ImagePath"="\\SystemRoot\\System32\\drivers\\TVTESTDRV.SYS"

[\Registry\Machine\System\CurrentControlSet\Services\tvtestdrv]
"Type"=dword:00000001

[\Registry\Machine\System\CurrentControlSet\Services\Missing]
"ImagePath"="\\SystemRoot\\System32\\drivers\\missing.sys"

[\Registry\Machine\System\CurrentControlSet\Services\Bad]
"ImagePath"="system32\\drivers\\bad.sys"

[\Registry\Machine\System\CurrentControlSet\Services\Number]
"ImagePath"=dword:00000001
)";

const char16_t kServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

NTSTATUS Load(const std::u16string& service)
{
    std::u16string key = kServices + service;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, key.c_str());
    return ZwLoadDriver(&name);
}

NTSTATUS Unload(const std::u16string& service)
{
    std::u16string key = kServices + service;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, key.c_str());
    return ZwUnloadDriver(&name);
}

class ImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_EQ(TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error), STATUS_SUCCESS) << error;
    }
};

ULONG Opens(HANDLE h)
{
    auto* version = static_cast<TVTEST_VERSION*>(TvUserAlloc(sizeof(TVTEST_VERSION)));
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TVTEST_GET_VERSION, nullptr, 0, version, sizeof(*version), &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof(TVTEST_VERSION));
    EXPECT_EQ(version->Major, 1u);
    ULONG opens = version->Opens;
    TvUserFree(version);
    return opens;
}

TEST_F(ImageTest, LoadTalkUnloadReload)
{
    ASSERT_EQ(Load(u"TvTest"), STATUS_SUCCESS);
    EXPECT_EQ(Load(u"TvTest"), STATUS_IMAGE_ALREADY_LOADED);

    HANDLE h = CreateFileA(TVTEST_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ULONG opens = Opens(h);
    EXPECT_GE(opens, 1u);

    auto* buffer = static_cast<char*>(TvUserAlloc(64));
    std::strcpy(buffer, "abcdef");
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TVTEST_REVERSE, buffer, 6, buffer, 64, &bytes, nullptr));
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(std::string(buffer, 6), "fedcba");
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TVTEST_REVERSE, buffer, 6, buffer, 5, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    buffer[0] = 'z';
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TVTEST_FILL, buffer, 1, buffer + 8, 40, &bytes, nullptr));
    EXPECT_EQ(bytes, 40u);
    EXPECT_EQ(std::string(buffer + 8, 40), std::string(40, 'z'));
    CloseHandle(h);
    TvUserFree(buffer);

    EXPECT_EQ(Unload(u"TvTest"), STATUS_SUCCESS);
    EXPECT_EQ(Unload(u"TvTest"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CreateFileA(TVTEST_USER_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A service without "ImagePath" loads <service>.sys; the same image, never
    // unloaded, keeps its state.
    ASSERT_EQ(Load(u"tvtestdrv"), STATUS_SUCCESS);
    h = CreateFileA(TVTEST_USER_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Opens(h), opens + 1);
    CloseHandle(h);
    EXPECT_EQ(Unload(u"tvtestdrv"), STATUS_SUCCESS);
}

// A driver whose unload leaves pool its image allocated stops the machine,
// naming the driver, the tag and the size.
TEST_F(ImageTest, PoolLeftAtUnloadStops)
{
    EXPECT_DEATH(
        {
            Load(u"TvTest");
            HANDLE h = CreateFileA(TVTEST_USER_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            auto* bytes = static_cast<ULONG*>(TvUserAlloc(sizeof(ULONG)));
            *bytes = 100;
            DWORD returned = 0;
            DeviceIoControl(h, IOCTL_TVTEST_LEAK_POOL, bytes, sizeof(ULONG), nullptr, 0, &returned, nullptr);
            DeviceIoControl(h, IOCTL_TVTEST_LEAK_POOL, bytes, sizeof(ULONG), nullptr, 0, &returned, nullptr);
            CloseHandle(h);
            Unload(u"TvTest");
        },
        "pool left by \\\\Driver\\\\TvTest at unload: tag 'Leak', 2 block\\(s\\), 200 byte\\(s\\)\n"
        "\\*\\*\\* STOP: 0x000000C4 \\(0x00000062,0x[0-9A-F]+,0x000000C8,0x00000002\\) "
        "DRIVER_VERIFIER_DETECTED_VIOLATION: driver unloaded without freeing its pool allocations");
}

// Each allocation of a load refused in turn, as a host short of memory
// refuses it: the load fails whole, leaving no driver object and no pool
// behind, or the driver copes and loads. The image's own refusal is out of
// resources, with the image's size remembered for the failure line (it was
// taken for a file that is no image, "not a driver image of this machine").
TEST_F(ImageTest, EveryAllocationOfALoadRefusedInTurn)
{
    struct stat image;
    ASSERT_EQ(stat((std::string(std::getenv("TV_BINARY_DIR")) + "/images/tvtestdrv.sys").c_str(), &image), 0);
    const ULONG blocks = TvPoolTotalBlocks();
    ASSERT_TRUE(TvHostMemorySimulate("count"));
    ASSERT_EQ(Load(u"TvTest"), STATUS_SUCCESS);
    const unsigned long long counted = TvHostMemoryCounted();
    ASSERT_EQ(Unload(u"TvTest"), STATUS_SUCCESS);
    ASSERT_EQ(TvPoolTotalBlocks(), blocks);
    int imageRefused = 0;
    for (unsigned long long n = 1; n <= counted; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(counted) + " refused");
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const NTSTATUS status = Load(u"TvTest");
        char words[512];
        const bool ofTheImage = TvHostMemoryLastRefused(words, sizeof words) != 0 &&
                                std::strstr(words, "bytes of the image tvtestdrv.sys") != nullptr;
        if (ofTheImage) {
            ++imageRefused;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(TvPoolLastRefused(), SIZE_T(image.st_size));
        }
        EXPECT_EQ(Unload(u"TvTest"), NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(TvPoolTotalBlocks(), blocks);
    }
    TvHostMemorySimulate(nullptr);
    EXPECT_EQ(imageRefused, 1);
}

TEST_F(ImageTest, LoadFailures)
{
    // An image folder of our own with a file that is no image.
    char dir[] = "/tmp/tvimagesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string bad = std::string(dir) + "/BAD.SYS";
    FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("not an image\n", f);
    std::fclose(f);
    TvIoSetImageDirectory(dir);
    struct Case {
        const char16_t* Service;
        NTSTATUS Status;
    } cases[] = {
        {u"NoSuchService", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Bad", STATUS_INVALID_IMAGE_FORMAT},
        {u"Number", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"TvTest", STATUS_OBJECT_NAME_NOT_FOUND},  // not in this folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Service, c.Service + std::char_traits<char16_t>::length(c.Service)));
        EXPECT_EQ(Load(c.Service), c.Status);
        EXPECT_EQ(Unload(c.Service), STATUS_OBJECT_NAME_NOT_FOUND) << "no driver object is left";
    }
    std::remove(bad.c_str());
    rmdir(dir);
    TvIoSetImageDirectory((std::string(std::getenv("TV_BINARY_DIR")) + "/images").c_str());
}

}  // namespace
