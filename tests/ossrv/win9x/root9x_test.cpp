// The 9x layer behind the real root object: writes refused until the system
// is up, heap frees refused inside a device lock, the data directory one
// byte short, hardware information of a seeded devnode and the "VXDName"
// image loaded by class id.
#include <gtest/gtest.h>

#include <string>

#include "configmg.h"
#include "contract_platform.h"
#include "ossrv.h"
#include "sys9x.h"
#include "vmmreg.h"
#include "vxdldr.h"

namespace {

class Root9xTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        contract::BootMachine(&disk);
        ASSERT_EQ(OSSrvCreate(&root), S_OK);
        ASSERT_EQ(OSSrvInit(root), S_OK);
        ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
    }
    void TearDown() override
    {
        sys->Release();
        EXPECT_EQ(OSSrvExit(root), S_OK);
        root->Release();
        EXPECT_EQ(contract::OutstandingBlocks(), 0u);
        contract::ShutdownMachine(disk);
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
    EXPECT_EQ(root->WriteFile(file, "abcd", 1, 4), 4);
    EXPECT_GE(root->CloseFile(file), 0);
    ASSERT_GE(root->OpenFile(path, TVFILEIO_READBINARY, &file), 0);
    char back[4] = {};
    EXPECT_EQ(root->ReadFile(file, back, 1, 4), 4);
    EXPECT_EQ(std::string(back, 4), "abcd");
    EXPECT_GE(root->CloseFile(file), 0);
}

TEST_F(Root9xTest, HeapsLocksAndDirectories)
{
    void* lock = nullptr;
    ASSERT_GE(root->CreateSpinLock(&lock, reinterpret_cast<ITvDevice*>(this)), 0);
    void* block = root->LockedHeapAlloc(64);
    ASSERT_NE(block, nullptr);
    root->AcquireSpinLock(lock);
    EXPECT_EQ(root->LockedHeapFree(block), E_FAIL) << "inside a device lock";
    root->ReleaseSpinLock(lock);
    EXPECT_EQ(root->LockedHeapFree(block), S_OK);
    root->DestroySpinLock(lock);

    const char expected[] = "C:\\WINDOWS\\SYSTEM";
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
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY "\\HardwareID\\PCI\\VEN_7A1E&DEV_0B72", &hk),
              ERROR_SUCCESS);
    const char clsidText[] = "{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}";
    RegSetValueEx(hk, "HWCLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsidText), sizeof clsidText);
    RegCloseKey(hk);
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, TV9X_CONTROL_KEY "\\BinaryClassID\\{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}",
                           &hk),
              ERROR_SUCCESS);
    const DWORD all = 0x3F;
    const char vxd[] = "tvtest.vxd";
    RegSetValueEx(hk, "ServiceType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), 4);
    RegSetValueEx(hk, "VXDName", 0, REG_SZ, reinterpret_cast<const BYTE*>(vxd), sizeof vxd);
    RegCloseKey(hk);

    _stHardwareInfo2 info{};
    info.cbSize = TV_HWINFO2_SIZE_9X;
    ASSERT_EQ(sys->GetHardwareInfo2(reinterpret_cast<void*>(card), &info), S_OK);
    EXPECT_EQ(info.vendorID, 0x7A1Eu);
    EXPECT_EQ(info.deviceID, 0x0B72u);
    EXPECT_EQ(info.funcNum, 0u);
    const GUID clsid = {0x7A1E0B72, 0x5C1D, 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
    EXPECT_TRUE(info.HWClassID == clsid);

    Tv9xSetVxdDirectory(TEST_VXD_DIR);
    ASSERT_EQ(sys->LoadDriver(info.HWClassID, FEATURESCALE_TYPICAL), S_OK);
    VXD_REGS r{};
    EXPECT_TRUE(Tv9xVxDCall(0x7A51, 0, &r)) << "the VXDName image answers its services";
    ASSERT_EQ(sys->UnloadDriver(info.HWClassID), S_OK);
    EXPECT_FALSE(Tv9xVxDCall(0x7A51, 0, &r));
}

} // namespace
