// The registry: paths, case, sizes, enumeration order, checked handles.
#include "vmmreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs registry calls against a tree that is emptied before and after each test, so no key or
// handle carries over. Tests create keys under a root, then reach them again by path, by value
// name or by index. Results are judged by the error code and by what the call wrote to the
// caller's buffers and sizes. Handles from create and open are closed again, and one test uses a
// closed handle on purpose to see it refused.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { Tv9xResetRegistry(); }
    void TearDown() override { Tv9xResetRegistry(); }
};

TEST_F(Registry, PathsOpenCaseInsensitivelyAndRefuseBadInput)
{
    HKEY k;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control", &k), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    struct Case {
        const char* Path;
        LONG Expected;
    };
    // An empty path opens the root itself. Empty components, whether leading, trailing or doubled,
    // are refused as bad parameters, not reported as missing keys.
    const Case cases[] = {
        {"system\\CURRENTCONTROLSET\\control", ERROR_SUCCESS},
        {"System", ERROR_SUCCESS},
        {"", ERROR_SUCCESS},
        {"System\\Missing", ERROR_FILE_NOT_FOUND},
        {"System\\", ERROR_INVALID_PARAMETER},
        {"\\System", ERROR_INVALID_PARAMETER},
        {"System\\\\CurrentControlSet", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        HKEY h = 0;
        EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, c.Path, &h), c.Expected) << c.Path;
        // A failed open yields no handle to close; closing after each success is what lets the
        // open key count reach 0 at the end.
        if (c.Expected == ERROR_SUCCESS) {
            EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS) << c.Path;
        }
    }
    EXPECT_EQ(RegOpenKey(HKEY_DYN_DATA, "System", &k), ERROR_FILE_NOT_FOUND) << "roots are separate trees";
    EXPECT_EQ(Tv9xOpenKeys(), 0u);
}

TEST_F(Registry, HandlesAreChecked)
{
    HKEY k;
    ASSERT_EQ(RegCreateKey(HKEY_DYN_DATA, "Config Manager\\Enum", &k), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    const DWORD one = 1;
    HKEY sub;
    // From here k is stale on purpose: closing, writing and querying through it must each report a
    // bad key.
    EXPECT_EQ(RegCloseKey(k), ERROR_BADKEY) << "closed twice";
    EXPECT_EQ(RegSetValueEx(k, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_BADKEY);
    EXPECT_EQ(RegOpenKey(0x12345678, "a", &sub), ERROR_BADKEY);
    EXPECT_EQ(RegQueryValueEx(k, "x", nullptr, nullptr, nullptr, nullptr), ERROR_BADKEY);
    // A predefined root may be closed without error, unlike the stale handle above.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, ValueSizesFollowTheProbeRules)
{
    HKEY k;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Soft", &k), ERROR_SUCCESS);
    const char text[] = "hello";
    ASSERT_EQ(RegSetValueEx(k, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // With no data buffer the call reports type and size only. The size is 6, as the stored bytes
    // include the terminator of "hello".
    EXPECT_EQ(RegQueryValueEx(k, "GREETING", nullptr, &type, nullptr, &size), ERROR_SUCCESS) << "size probe";
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);

    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Room for 3 bytes of 6: the call fails, raises size to the 6 needed and leaves the '#' fill
    // alone.
    size = 3;
    EXPECT_EQ(RegQueryValueEx(k, "Greeting", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(buf[0], '#') << "nothing written when it does not fit";
    // The failed call changed size, so the real capacity must be set again before the retry.
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueEx(k, "Greeting", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(RegQueryValueEx(k, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // A later write of another type and size replaces the value in place.
    const DWORD n = 7;
    // The name differs in case only, so this hits the existing value; the query below sees a DWORD
    // of 7 under the old spelling.
    ASSERT_EQ(RegSetValueEx(k, "greeting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4), ERROR_SUCCESS);
    DWORD out = 0;
    size = 4;
    EXPECT_EQ(RegQueryValueEx(k, "Greeting", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(out, 7u);
    RegCloseKey(k);
}

TEST_F(Registry, SetValueWritesTheDefaultOfASubKeyAndEnumerationKeepsOrder)
{
    HKEY k;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Maker", &k), ERROR_SUCCESS);
    // Creates the subkey Zeta and stores the text as its unnamed value, which is read back below
    // with a null name.
    ASSERT_EQ(RegSetValue(k, "Zeta", REG_SZ, "last-made-first", 0), ERROR_SUCCESS);
    const BYTE bin[3] = {1, 2, 3};
    ASSERT_EQ(RegSetValueEx(k, "Blob", 0, REG_BINARY, bin, 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "Alpha", 0, REG_BINARY, bin, 1), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValue(k, "Bad", REG_DWORD, "x", 0), ERROR_INVALID_PARAMETER);
    // Without a place for the handle the create is refused and adds no key; the enumeration below
    // would otherwise find a second one.
    ASSERT_EQ(RegCreateKey(k, "Alpha", nullptr), ERROR_INVALID_PARAMETER);

    HKEY sub;
    ASSERT_EQ(RegOpenKey(k, "zeta", &sub), ERROR_SUCCESS);
    char buf[32];
    DWORD size = sizeof buf, type = 0;
    EXPECT_EQ(RegQueryValueEx(sub, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "last-made-first");
    RegCloseKey(sub);

    char name[8];
    EXPECT_EQ(RegEnumKey(k, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Zeta");
    // "Zeta" needs 5 bytes with its terminator, so 4 are too few.
    EXPECT_EQ(RegEnumKey(k, 0, name, 4), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKey(k, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);

    // Order of creation, not of the alphabet.
    const char* expected[] = {"Blob", "Alpha"};
    for (DWORD i = 0; i < 2; ++i) {
        // cbName goes in as the buffer's capacity and comes back as the length without the
        // terminator, so it is set anew for each value.
        DWORD cbName = sizeof name, cbData = 0;
        EXPECT_EQ(RegEnumValue(k, i, name, &cbName, nullptr, &type, nullptr, &cbData), ERROR_SUCCESS);
        EXPECT_STREQ(name, expected[i]);
        EXPECT_EQ(cbName, std::strlen(expected[i]));
        EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(cbData, i == 0 ? 3u : 1u);
    }
    DWORD cbName = sizeof name;
    EXPECT_EQ(RegEnumValue(k, 2, name, &cbName, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

}  // namespace
