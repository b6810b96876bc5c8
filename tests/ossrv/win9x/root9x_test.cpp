// The 9x layer behind the real root object: writes refused until the system
// is up, eight V86 file slots, heap frees refused inside a device lock,
// nested device locks, large heap blocks on page runs of their own, the FPU
// owner, file URLs, the data directory one byte short, hardware information
// of a seeded devnode and the "VXDName" image loaded by class id.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "buildpaths.h"
#include "configmg.h"
#include "contract_platform.h"
#include "iasmath.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vmmmem.h"
#include "vmmreg.h"
#include "vxdldr.h"

namespace {

// Each test drives one real root object and its IasSystem facet on a freshly booted 9x machine.
// SetUp stops short of contract::SystemUp, so a test body starts in the early state and calls
// SystemUp itself when it needs the later one. The tests share the root, the facet and the disk
// folder through the fixture. TearDown unwinds in reverse order and then counts the outstanding
// blocks, so a test has to give back what it allocates.
class Root9xTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fills `disk` with the host folder behind drive C:, which lets a test place files there
        // without going through the root.
        contract::BootMachine(&disk);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
    }
    void TearDown() override
    {
        // The facet goes before the exit, and the root's own reference last, because OSSrvExit
        // still needs the object. The blocks are counted only after that final release.
        sys->Release();
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
        EXPECT_EQ(contract::OutstandingBlocks(), 0u);
        contract::ShutdownMachine(disk);
        // A devnode made by one test must not be found by the next.
        Tv9xResetDevNodes();
    }
    std::string disk;
    IasOSSrv* root = nullptr;
    IasSystem* sys = nullptr;
};

TEST_F(Root9xTest, WritesOnlyOnceTheSystemIsUp)
{
    char path[] = "C:\\WINDOWS\\SYSTEM\\out.bin";
    void* file = nullptr;
    EXPECT_LT(root->OpenFile(path, TVFILEIO_WRITEBINARY, &file), 0) << "the V86 back end only reads";
    contract::SystemUp(root);
    ASSERT_GE(root->OpenFile(path, TVFILEIO_WRITEBINARY, &file), 0);
    // With an element size of 1, the result 4 is the same whether read as bytes or as elements.
    EXPECT_EQ(root->WriteFile(file, "abcd", 1, 4), 4);
    EXPECT_GE(root->CloseFile(file), 0);
    // A fresh open starts at offset 0, so the read shows that the bytes reached the file.
    ASSERT_GE(root->OpenFile(path, TVFILEIO_READBINARY, &file), 0);
    char back[4] = {};
    EXPECT_EQ(root->ReadFile(file, back, 1, 4), 4);
    EXPECT_EQ(std::string(back, 4), "abcd");
    EXPECT_GE(root->CloseFile(file), 0);
}

TEST_F(Root9xTest, HeapsLocksAndDirectories)
{
    void* lock = nullptr;
    // The device argument serves only as an address here: the fixture has no ITvDevice methods, so
    // the lock code must not call through it.
    ASSERT_GE(root->CreateSpinLock(&lock, reinterpret_cast<ITvDevice*>(this)), 0);
    void* block = root->LockedHeapAlloc(64);
    ASSERT_NE(block, nullptr);
    root->AcquireSpinLock(lock);
    // A refused free leaves the block with its caller; the same pointer is freed successfully once
    // the lock is released.
    EXPECT_EQ(root->LockedHeapFree(block), E_FAIL) << "inside a device lock";
    root->ReleaseSpinLock(lock);
    EXPECT_EQ(root->LockedHeapFree(block), S_OK);
    root->DestroySpinLock(lock);

    const char expected[] = "C:\\WINDOWS\\SYSTEM";
    // The path has 17 characters and needs 18 bytes with its terminator, so a size of 17 fails and
    // 18 succeeds.
    char buffer[sizeof expected];
    EXPECT_EQ(sys->GetDriverDataDirectory(buffer, sizeof expected - 1), E_FAIL) << "one byte short";
    ASSERT_EQ(sys->GetDriverDataDirectory(buffer, sizeof expected), S_OK);
    EXPECT_STREQ(buffer, expected);
}

TEST_F(Root9xTest, HardwareInformationAndDriverByClassId)
{
    const DEVNODE card = Tv9xCreateDevNode("PCI\\VEN_7A1E&DEV_0B72&SUBSYS_00217A1E&REV_01\\BUS_00&DEV_0A&FUNC_00", 0);
    ASSERT_NE(card, 0u);
    HKEY hk = 0;
    // Two keys form a chain: the hardware id leads to a class id through HWCLSID, and the class id
    // leads to the image through VXDName. The GUID text must match in both places.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY "\\HardwareID\\PCI\\VEN_7A1E&DEV_0B72", &hk),
              ERROR_SUCCESS);
    const char clsidText[] = "{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}";
    RegSetValueEx(hk, "HWCLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsidText), sizeof clsidText);
    RegCloseKey(hk);
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE,
                           TV9X_CONTROL_KEY "\\BinaryClassID\\{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}", &hk),
              ERROR_SUCCESS);
    const DWORD all = 0x3F;
    const char vxd[] = "tvtest.vxd";
    RegSetValueEx(hk, "ServiceType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), 4);
    RegSetValueEx(hk, "VXDName", 0, REG_SZ, reinterpret_cast<const BYTE*>(vxd), sizeof vxd);
    RegCloseKey(hk);

    _stHardwareInfo2 info{};
    // The caller states the structure size before the call.
    info.cbSize = TV_HWINFO2_SIZE_9X;
    ASSERT_EQ(sys->GetHardwareInfo2(reinterpret_cast<void*>(card), &info), S_OK);
    EXPECT_EQ(info.vendorID, 0x7A1Eu);
    EXPECT_EQ(info.deviceID, 0x0B72u);
    EXPECT_EQ(info.funcNum, 0u);
    // The last eight bytes follow the text order, 9F3B then 2C5A0D1E4B01, while the first three
    // fields are plain numbers.
    const GUID clsid = {0x7A1E0B72, 0x5C1D, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
    EXPECT_TRUE(info.HWClassID == clsid);

    Tv9xSetVxdDirectory(tvsim::kImagesDir);
    ASSERT_EQ(sys->LoadDriver(info.HWClassID, FEATURESCALE_TYPICAL), S_OK);
    // The same call is made after UnloadDriver and must then fail, which ties the answer to the
    // loaded image.
    VXD_REGS r{};
    EXPECT_TRUE(Tv9xVxDCall(0x7A51, 0, &r)) << "the VXDName image answers its services";
    ASSERT_EQ(sys->UnloadDriver(info.HWClassID), S_OK);
    EXPECT_FALSE(Tv9xVxDCall(0x7A51, 0, &r));
}

TEST_F(Root9xTest, EightFilesBeforeTheSystemIsUp)
{
    // Written from the host because the root refuses writes this early. The temporary stream
    // closes at the end of the statement, so the data is on disk before the first open.
    std::ofstream(disk + "/WINDOWS/SYSTEM/A.BIN", std::ios::binary) << "abc";
    char path[] = "C:\\WINDOWS\\SYSTEM\\A.BIN";
    void* files[9] = {};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(root->OpenFile(path, TVFILEIO_READBINARY, &files[i]), S_OK) << i;
    EXPECT_LT(root->OpenFile(path, TVFILEIO_READBINARY, &files[8]), 0) << "the ninth V86 file";
    EXPECT_EQ(files[8], nullptr);
    EXPECT_EQ(root->CloseFile(files[7]), S_OK);
    // Entry 8 reuses the slot that entry 7 gave up, so eight files are open again.
    ASSERT_EQ(root->OpenFile(path, TVFILEIO_READBINARY, &files[8]), S_OK) << "a slot given back";
    // Once the system is up the open files move to ring 0 and read on.
    contract::SystemUp(root);
    char back[3] = {};
    EXPECT_EQ(root->ReadFile(files[0], back, 1, 3), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    // Index 7 is left out because it was closed above.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(root->CloseFile(files[i]), S_OK);
}

TEST_F(Root9xTest, DeviceLocksNestHeapsAndTheFpuOwner)
{
    void *outer = nullptr, *inner = nullptr;
    ASSERT_GE(root->CreateSpinLock(&outer, reinterpret_cast<ITvDevice*>(this)), 0);
    ASSERT_GE(root->CreateSpinLock(&inner, reinterpret_cast<ITvDevice*>(this)), 0);
    root->AcquireSpinLock(outer);
    root->AcquireSpinLock(inner);
    root->ReleaseSpinLock(inner);
    // After two acquires and one release interrupts must stay off; only the outermost release
    // turns them on.
    EXPECT_FALSE(Tv9xInterruptsEnabled()) << "the outer lock still holds";
    root->ReleaseSpinLock(outer);
    EXPECT_TRUE(Tv9xInterruptsEnabled());
    root->DestroySpinLock(inner);
    root->DestroySpinLock(outer);

    // 2,048 bytes and more get a page run of their own; the block is zeroed.
    void* first = root->HeapAlloc(2048);
    ASSERT_NE(first, nullptr);
    // Counted while `first` is held. Two 2,048-byte blocks could fit in one 4,096-byte page, so a
    // rise of exactly one shows that they do not share.
    const DWORD runs = Tv9xPageRuns();
    auto* second = static_cast<BYTE*>(root->HeapAlloc(2048));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Tv9xPageRuns(), runs + 1);
    // The OR is 0 only if both the first and the last byte are 0.
    EXPECT_EQ(second[0] | second[2047], 0);
    EXPECT_EQ(root->HeapFree(second), S_OK);
    EXPECT_EQ(Tv9xPageRuns(), runs);
    EXPECT_EQ(root->HeapFree(first), S_OK);

    // SaveFPU with A then B saves only A; RestoreFPU with B does nothing.
    auto* math = static_cast<IasMath*>(nullptr);
    ASSERT_EQ(root->QueryInterface(IID_IasMath, reinterpret_cast<void**>(&math)), S_OK);
    alignas(16) BYTE a[112], b[112];
    // The 0xCC fill exposes untouched buffers: SaveFPU reports success even when it saves nothing,
    // so its result cannot tell the two cases apart.
    std::memset(a, 0xCC, sizeof a);
    std::memset(b, 0xCC, sizeof b);
    EXPECT_GE(math->SaveFPU(a), 0);
    EXPECT_GE(math->SaveFPU(b), 0);
    DWORD cr0 = 0;
    std::memcpy(&cr0, a, 4);
    EXPECT_EQ(cr0, TV9X_CR0_BOOT) << "A holds CR0 and the state behind it";
    EXPECT_EQ(b[0], 0xCC) << "B is not the owner";
    EXPECT_GE(math->RestoreFPU(b), 0);
    EXPECT_GE(math->RestoreFPU(a), 0);
    EXPECT_GE(math->SaveFPU(b), 0);
    EXPECT_NE(b[0], 0xCC) << "the owner was cleared: B saves now";
    // Gives up ownership before `b`, a local buffer, goes out of scope.
    EXPECT_GE(math->RestoreFPU(b), 0);
    math->Release();
}

TEST_F(Root9xTest, FileUrlsBecomeDrivePaths)
{
    // RFC 8089, Appendix E: "file:///c|/path" names "c:/path".
    char url[64] = "file:///C|/Windows/x.kts";
    ULONG length = 0;
    ASSERT_EQ(root->GetSystemStylePathName(url, &length), url);
    EXPECT_STREQ(url, "C:\\Windows\\x.kts");
}

}  // namespace
