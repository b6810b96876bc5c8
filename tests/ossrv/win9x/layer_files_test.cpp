// The 9x layer's files before and after PostBootInit, paths, registry,
// hardware information from devnodes, and loading drivers by class id.
#include <cstring>
#include <memory>
#include <string>

#include "buildpaths.h"
#include "layer9x_fixture.h"
#include "vmmreg.h"
#include "vxdldr.h"

namespace {

using FilesTest = Layer9xTest;

// Exercises the 9x system layer through the fixture's sys object, setting up the world beneath it
// first: host files under root, registry values, devnodes or a VxD directory. A test then calls
// sys and compares its results with that setup, and in places goes round the layer to read the
// registry or call a VxD directly. Order matters inside a test, because handles, open slots and
// sizes written by one call are used by later ones. In the file test the same handle is followed
// across PostBootInit, which changes the back end from kind 0 to kind 1.
TEST_F(FilesTest, FilesBeforeAndAfterPostBootInit)
{
    WriteHostFile("WINDOWS/SYSTEM/A.BIN", "abcdefgh");
    WriteHostFile("WINDOWS/SYSTEM/GONE.BIN", "x");
    ASSERT_EQ(sys->FileBackEndKind(), 0);
    char a[] = "c:\\windows\\system\\a.bin", gone[] = "C:\\WINDOWS\\SYSTEM\\GONE.BIN", out[] = "C:\\OUT.BIN";
    void* file = nullptr;
    // Mode 2 asks for writing and mode 1 for reading; the same mode 2 open of this path succeeds
    // at the end of the test, once PostBootInit has run.
    EXPECT_EQ(sys->OpenCreateFile(2, out, &file), E_NOTIMPL) << "no writing before the system is up";
    ASSERT_EQ(sys->OpenCreateFile(1, a, &file), S_OK);
    ULONG size = 0, done = 0;
    ASSERT_EQ(sys->GetFileSize(&size, file), S_OK);
    EXPECT_EQ(size, 8u);
    BYTE buffer[8] = {};
    // The arguments are count, then offset: 4 bytes from offset 2 of "abcdefgh" give "cdef".
    // Swapping them would read "ef" instead.
    ASSERT_EQ(sys->ReadFile(4, 2, buffer, file, &done), S_OK);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::memcmp(buffer, "cdef", 4), 0);
    EXPECT_EQ(sys->WriteFile(1, 0, buffer, file, &done), E_FAIL);

    // Eight slots: the ninth file fails.
    void* more[8] = {};
    // The handle in file already holds one slot, so seven more fill the table. Closing them
    // afterwards frees the slot that dropped needs.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(sys->OpenCreateFile(1, a, &more[i]), S_OK) << i;
    EXPECT_EQ(sys->OpenCreateFile(1, a, &more[7]), E_HANDLE);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(sys->CloseFile(more[i]), S_OK);

    void* dropped = nullptr;
    ASSERT_EQ(sys->OpenCreateFile(1, gone, &dropped), S_OK);
    // The host file goes away while its handle is open, so the reopening in PostBootInit finds
    // nothing under that name. One lost file must not make PostBootInit fail or harm the other
    // open handle.
    ASSERT_EQ(std::remove((root + "/WINDOWS/SYSTEM/GONE.BIN").c_str()), 0);
    // The init state has to be complete before PostBootInit runs, since the ring-0 file services
    // it moves to belong to a running system.
    Tv9xSetSystemInitState(SYSSTATE_INIT_COMPLETE);
    ASSERT_EQ(sys->PostBootInit(), S_OK);
    EXPECT_EQ(sys->FileBackEndKind(), 1);
    // A second call reports success and has nothing left to do, so callers need not track whether
    // the switch has happened.
    EXPECT_EQ(sys->PostBootInit(), S_OK) << "once";

    // The open file was reopened on the ring-0 back end.
    ASSERT_EQ(sys->ReadFile(2, 6, buffer, file, &done), S_OK);
    EXPECT_EQ(std::memcmp(buffer, "gh", 2), 0);
    EXPECT_EQ(sys->GetFileSize(&size, dropped), E_FAIL) << "could not be reopened";
    // A handle that could not be reopened still owns its slot until it is closed. The first close
    // therefore succeeds, and the second is refused because the slot is free.
    EXPECT_EQ(sys->CloseFile(dropped), S_OK);
    EXPECT_EQ(sys->CloseFile(dropped), E_HANDLE) << "closed and freed";
    EXPECT_EQ(sys->CloseFile(buffer), E_HANDLE) << "not a file";
    ASSERT_EQ(sys->CloseFile(file), S_OK);

    ASSERT_EQ(sys->OpenCreateFile(2, out, &file), S_OK);
    ASSERT_EQ(sys->WriteFile(3, 0, reinterpret_cast<const BYTE*>("xyz"), file, &done), S_OK);
    EXPECT_EQ(done, 3u);
    ASSERT_EQ(sys->CloseFile(file), S_OK);
}

// RFC 8089, Appendix E: "file:///c|/path" names "c:/path"; then the
// system's delimiter. A path that does not exist keeps its form.
TEST_F(FilesTest, SystemStylePaths)
{
    // This is the one file the last two cases resolve to. They come back in its stored upper-case
    // spelling, with doubled delimiters, "." and ".." folded away.
    WriteHostFile("WINDOWS/DATA.KTS", "k");
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"file:///C|/Windows/x.kts", "C:\\Windows\\x.kts"},
        {"FILE:///c|/a/b", "c:\\a\\b"},
        {"file:///C:/Windows/y", "C:\\Windows\\y"},
        {"file:///x", "file:\\\\\\x"},  // ten characters or fewer: no URL
        {"C:/Windows//./data.kts", "C:\\WINDOWS\\DATA.KTS"},
        {"C:\\WINDOWS\\..\\WINDOWS\\DATA.KTS", "C:\\WINDOWS\\DATA.KTS"},
    };
    for (const auto& c : cases) {
        char path[300];
        std::strcpy(path, c.in);
        ULONG length = 0;
        EXPECT_EQ(sys->GetSystemStylePathName(path, &length), path);
        EXPECT_STREQ(path, c.out) << c.in;
        EXPECT_EQ(length, std::strlen(c.out));
    }
    std::string longPath(260, 'a');
    longPath.replace(0, 8, "file:///");
    ULONG length = 0;
    EXPECT_STREQ(sys->GetSystemStylePathName(longPath.data(), &length), longPath.c_str()) << "260 or more: left alone";

    char x[] = "c:/windows/data.kts", y[] = "C:\\WINDOWS\\DATA.KTS", z[] = "C:\\WINDOWS\\OTHER";
    // Letter case and slash direction do not count: x and y differ in both yet name the same file.
    EXPECT_TRUE(sys->ArePathsIdentical(x, y));
    EXPECT_FALSE(sys->ArePathsIdentical(y, z));
}

TEST_F(FilesTest, FullPathsAndDirectories)
{
    // Each text sits in a block of exactly its size, so a read past the
    // terminator is caught by the address checker.
    struct {
        // A delimiter after the colon is not required, as "C:x" shows, nor must the colon be the
        // second character, as "abcd:" shows. A single leading backslash does not make a path
        // full.
        const char* text;
        bool full;
    } const cases[] = {{"C:x", true},   {"\\\\server\\share", true},
                       {"abcd:", true}, {"a", false},
                       {"", false},     {"ab", false},
                       {"abc", false},  {"\\a", false}};
    for (const auto& c : cases) {
        const size_t n = std::strlen(c.text) + 1;
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), c.text, n);
        EXPECT_EQ(sys->IsFullPath(exact.get()) != 0, c.full) << c.text;
    }

    const char expected[] = "C:\\WINDOWS\\SYSTEM";
    char buffer[64];
    // The size counts the terminator: 17 characters plus one make 18. The call with 17 must fail
    // although the real buffer has 64 bytes, because the layer can go by the stated size alone.
    ASSERT_EQ(sys->GetDriverDataDirectory(buffer, sizeof expected), S_OK);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(sys->GetDriverDataDirectory(buffer, sizeof expected - 1), E_FAIL) << "one byte short";
    ASSERT_EQ(sys->GetDriverPreferenceDirectory(buffer, sizeof buffer), S_OK);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(sys->GetPathDelimiter(), '\\');
    EXPECT_FALSE(sys->IsFileSystemWideChar());

    ULONG size = 4;
    // The size is read as the capacity and written back as the need. "C:\AB" takes 5 characters
    // plus the terminator, so 4 is refused, 6 is stored, and the repeated call succeeds with that
    // 6.
    EXPECT_EQ(sys->ASCIIPathToTVPATH(buffer, "C:/AB", &size, 1), E_FAIL);
    EXPECT_EQ(size, 6u) << "the size needed";
    ASSERT_EQ(sys->ASCIIPathToTVPATH(buffer, "C:/AB", &size, 1), S_OK);
    EXPECT_STREQ(buffer, "C:\\AB");
    EXPECT_EQ(sys->WideCharPathtoASCII(buffer, u"x", &size, 0), E_FAIL);
}

TEST_F(FilesTest, RegistryKeysAndValues)
{
    void* key = nullptr;
    char name[] = "Sub", value[] = "Level";
    char text[] = "hello";
    // The small integers passed as keys are root numbers, not handles; 2 stands for the control
    // key. A string set this way creates the sub-key "Sub", while the number below becomes a plain
    // value.
    ASSERT_EQ(sys->SetValue(reinterpret_cast<void*>(2), name, ISYSASSET_SZ, text, sizeof text), S_OK);
    DWORD level = 7;
    ASSERT_EQ(sys->SetValue(reinterpret_cast<void*>(2), value, ISYSASSET_DWORD, &level, 4), S_OK);

    // Read back with the VMM's own calls: the string is the default value
    // of the sub-key, the number a value of the control key.
    HKEY hk = 0;
    char data[32] = {};
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY "\\Sub", &hk), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueEx(hk, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(data, "hello");
    RegCloseKey(hk);

    // A null name opens the root itself, which yields a real handle that must be closed.
    ASSERT_EQ(sys->OpenKey(reinterpret_cast<void*>(2), nullptr, &key), S_OK);
    // Starts as the wrong type on purpose, so the check for ISYSASSET_DWORD passes only if
    // QueryValue stores the type.
    ISYSASSET_TYPE asset = ISYSASSET_SZ;
    ULONG dataSize = sizeof data;
    ASSERT_EQ(sys->QueryValue(key, value, &asset, data, &dataSize), S_OK);
    EXPECT_EQ(asset, ISYSASSET_DWORD);
    EXPECT_EQ(dataSize, 4u);
    char sub[16];
    // "Sub" is the single sub-key at this point, so index 1 is past the end. Creating "New"
    // earlier would break that check.
    ASSERT_EQ(sys->EnumKey(key, 0, sub, sizeof sub), S_OK);
    EXPECT_STREQ(sub, "Sub");
    EXPECT_LT(sys->EnumKey(key, 1, sub, sizeof sub), 0);
    void* child = nullptr;
    char path[] = "New\\Deeper";
    // One call creates both levels, "New" and "Deeper" below it, and returns the handle of the
    // deeper one.
    ASSERT_EQ(sys->CreateKey(key, path, &child), S_OK);
    BYTE blob[3] = {1, 2, 3};
    char blobName[] = "Blob";
    ASSERT_EQ(sys->SetValue(child, blobName, ISYSASSET_BINARY, blob, 3), S_OK);
    ULONG nameSize = sizeof sub;
    // The earlier query left 4 here. Sizes go in as capacities and come out as lengths, so they
    // are set again before reuse.
    dataSize = sizeof data;
    ASSERT_EQ(sys->EnumValue(child, 0, sub, &nameSize, &asset, data, &dataSize), S_OK);
    EXPECT_EQ(asset, ISYSASSET_BINARY);
    EXPECT_EQ(sys->CloseKey(child), S_OK);
    // The variable still holds the old value after the close. The layer must recognise its own
    // live handles and answer E_HANDLE instead of passing a stale one on.
    EXPECT_EQ(sys->CloseKey(child), E_HANDLE) << "closed";
    EXPECT_EQ(sys->QueryValue(child, value, &asset, data, &dataSize), E_HANDLE) << "not a key handed out";
    EXPECT_EQ(sys->OpenKey(reinterpret_cast<void*>(0x1234), path, &child), E_HANDLE);
    char unterminated[3] = {'a', 'b', 'c'};
    // A string's size must take in its terminator; these three bytes have none, so the value is
    // refused.
    EXPECT_EQ(sys->SetValue(key, name, ISYSASSET_SZ, unterminated, 3), E_INVALIDARG);
    EXPECT_EQ(sys->CloseKey(key), S_OK);

    // Root 1 is HKEY_LOCAL_MACHINE.
    char control[] = TV9X_CONTROL_KEY;
    ASSERT_EQ(sys->OpenKey(reinterpret_cast<void*>(1), control, &key), S_OK);
    dataSize = sizeof data;
    // Finding "Level" here shows that root 1 plus the control path reaches the same key as root 2.
    EXPECT_EQ(sys->QueryValue(key, value, &asset, data, &dataSize), S_OK);
    EXPECT_EQ(sys->CloseKey(key), S_OK);
}

TEST_F(FilesTest, HardwareInformationFromDevNodes)
{
    const DEVNODE card = Tv9xCreateDevNode("PCI\\VEN_1102&DEV_0008&SUBSYS_00401102&REV_04\\BUS_01&DEV_0E&FUNC_02", 0);
    // The last part, 0872, is hexadecimal. Its low byte 0x72 packs slot and function as PCI does:
    // 0x72 >> 3 is 14, the instance, and 0x72 & 7 is 2, the function. Vendor and device are absent
    // from this name, so they must come from the registry.
    const DEVNODE legacy = Tv9xCreateDevNode("ISAPNP\\CARD\\0872", 0);
    ASSERT_NE(card, 0u);
    HKEY hk = 0;
    // The key repeats the devnode's own name below Enum; that is the link between the two.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Enum\\ISAPNP\\CARD\\0872", &hk), ERROR_SUCCESS);
    const char ids[] = "PCI\\VEN_10B7&DEV_9050&SUBSYS_00000000&REV_01";
    ASSERT_EQ(RegSetValueEx(hk, "HardwareID", 0, REG_SZ, reinterpret_cast<const BYTE*>(ids), sizeof ids),
              ERROR_SUCCESS);
    RegCloseKey(hk);

    _stHardwareInfo info;
    ASSERT_EQ(sys->GetHardwareInfo(reinterpret_cast<void*>(card), &info), S_OK);
    EXPECT_EQ(info.vendorID, 0x1102u);
    EXPECT_EQ(info.deviceID, 0x0008u);
    EXPECT_EQ(info.subsys, 0x00401102u);
    EXPECT_EQ(info.rev, 4u);
    EXPECT_EQ(info.busNum, 1u);
    EXPECT_EQ(info.funcNum, 2u);
    ASSERT_EQ(sys->GetHardwareInfo(reinterpret_cast<void*>(legacy), &info), S_OK);
    EXPECT_EQ(info.vendorID, 0x10B7u) << "from the key's HardwareID";
    EXPECT_EQ(info.busType, 1u) << "0x08 in the high byte";
    EXPECT_EQ(info.funcNum, 2u);
    EXPECT_EQ(info.instance, 14u);
    EXPECT_EQ(sys->GetHardwareInfo(reinterpret_cast<void*>(999), &info), E_HANDLE);

    // The class id text made with Python's uuid:
    //   '{' + str(uuid.UUID('5f3b2c10-8a4e-4d21-9c3b-0123456789ab')).upper() + '}'
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY "\\HardwareID\\PCI\\VEN_1102&DEV_0008", &hk),
              ERROR_SUCCESS);
    // The key holding these values is named by vendor and device alone, without the card's SUBSYS
    // and REV parts.
    const char clsid[] = "{5F3B2C10-8A4E-4D21-9C3B-0123456789AB}", audio[] = "AUDIO";
    RegSetValueEx(hk, "HWCLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), sizeof clsid);
    RegSetValueEx(hk, "DeviceType", 0, REG_SZ, reinterpret_cast<const BYTE*>(audio), sizeof audio);
    RegCloseKey(hk);
    _stHardwareInfo2 info2{};
    // The caller states the structure's size before the call; another size, such as 312 below, is
    // refused.
    info2.cbSize = TV_HWINFO2_SIZE_9X;
    ASSERT_EQ(sys->GetHardwareInfo2(reinterpret_cast<void*>(card), &info2), S_OK);
    const GUID expected = {0x5F3B2C10, 0x8A4E, 0x4D21, {0x9C, 0x3B, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
    EXPECT_TRUE(info2.HWClassID == expected);
    EXPECT_EQ(info2.deviceType, 1u);
    EXPECT_EQ(info2.subsys, 0x00401102u);
    info2.cbSize = 312;
    EXPECT_EQ(sys->GetHardwareInfo2(reinterpret_cast<void*>(card), &info2), E_INVALIDARG);
    // The structure still carries the refused size, yet the answer is E_HANDLE, so the devnode is
    // judged before the size.
    EXPECT_EQ(sys->GetHardwareInfo2(nullptr, &info2), E_HANDLE);
    EXPECT_EQ(sys->GetHardwareInfo2(reinterpret_cast<void*>(card), nullptr), E_POINTER);
}

TEST_F(FilesTest, DriversByClassId)
{
    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    // Key text made with Python's uuid, as above.
    const GUID clsid = {0x5F3B2C10, 0x8A4E, 0x4D21, {0x9C, 0x3B, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
    const GUID other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    HKEY hk = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE,
                           TV9X_CONTROL_KEY "\\BinaryClassID\\{5F3B2C10-8A4E-4D21-9C3B-0123456789AB}", &hk),
              ERROR_SUCCESS);
    // ServiceType is a bit mask indexed by feature scale. With just the typical bit set, a load at
    // the basic scale skips the driver.
    const DWORD mask = 1u << FEATURESCALE_TYPICAL;
    const char vxd[] = "TVTEST.VXD";
    RegSetValueEx(hk, "ServiceType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mask), 4);
    RegSetValueEx(hk, "VXDName", 0, REG_SZ, reinterpret_cast<const BYTE*>(vxd), sizeof vxd);
    RegCloseKey(hk);

    VXD_REGS r{};
    // S_OK does not prove that anything was loaded, so the direct call to device 0x7A51 serves as
    // the probe: it returns false while no such device is present.
    EXPECT_EQ(sys->LoadDriver(clsid, FEATURESCALE_BASIC), S_OK) << "not for this scale: skipped";
    EXPECT_FALSE(Tv9xVxDCall(0x7A51, 0, &r));
    EXPECT_EQ(sys->UnloadDriver(clsid), E_FAIL) << "nothing loaded for it";
    ASSERT_EQ(sys->LoadDriver(clsid, FEATURESCALE_TYPICAL), S_OK);
    EXPECT_TRUE(Tv9xVxDCall(0x7A51, 0, &r)) << "the VXDName image is loaded";
    EXPECT_EQ(sys->LoadDriver(other, FEATURESCALE_TYPICAL), E_FAIL) << "no key";
    EXPECT_EQ(sys->UnloadDriver(other), E_FAIL);
    ASSERT_EQ(sys->UnloadDriver(clsid), S_OK);
    EXPECT_FALSE(Tv9xVxDCall(0x7A51, 0, &r));
    // The first unload dropped the record for this class id, so a second one has nothing to act
    // on.
    EXPECT_EQ(sys->UnloadDriver(clsid), E_FAIL);
}

}  // namespace
