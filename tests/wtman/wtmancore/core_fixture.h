// The bank manager's core on the real OS services and NT layer: the
// singletons made by WtmsCore_InitDriver, the device register they publish,
// and synth devices registered with a translator double. The driver data
// directory (\SystemRoot\system32) is disk/WINNT/system32.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doubles.h"
#include "expool.h"
#include "layer_fixture.h"
#include "tvids.h"
#include "wtmsops.h"

namespace {

// What a navigator's callback was told of the editor's client channel:
// message and control words, in order.
struct ClientHeard {
    std::vector<std::array<ULONG, 3>> calls;
    static void STDMETHODCALLTYPE Call(PVOID context, ULONG message, PVOID data)
    {
        auto* c = static_cast<const WTNAVCONTROLDATA*>(data);
        static_cast<ClientHeard*>(context)->calls.push_back({message, c ? c->value1 : 0, c ? c->value2 : 0});
    }
};

class CoreTest : public LayerTest {
public:
    static std::string Fixture(const std::string& name)
    {
        const char* root = std::getenv("TV_SOURCE_DIR");
        return std::string(root != nullptr ? root : ".") + "/tests/data/wtman/" + name;
    }

protected:
    void SetUp() override { Start(""); }
    void Start(const std::string& registry)
    {
        Boot(registry);
        std::filesystem::create_directories(disk + "/WINNT/system32");
        BootRoot();
        baseline = TvPoolTotalBlocks();
        ASSERT_TRUE(WtmsCore_InitDriver(root));
        ASSERT_EQ(WtmsCore_GetClassObject(CLSID_WtmsCore, IID_IosWTManDeviceRegister, reinterpret_cast<void**>(&reg)),
                  S_OK);
    }
    void TearDown() override
    {
        for (IasWTPresetSampleMgmt* d : devices) {
            EXPECT_EQ(reg->UnRegister(d), S_OK);
            d->Release();
        }
        devices.clear();
        if (reg != nullptr) reg->Release();
        reg = nullptr;
        EXPECT_TRUE(WtmsCore_ExitDriver());
        // Everything the core took is given back.
        EXPECT_EQ(TvPoolTotalBlocks(), baseline);
        LayerTest::TearDown();
    }
    // A synth device of the type, registered; its identity is all zero
    // (its device object has no physical device).
    WTPresetSampleMgmt* Register(ULONG type = OSSP_INTERFACE_WTMAN, const char* chip = "Orvo Q72")
    {
        OSENGDEVHEADER header = {};
        header.Values[0] = 0x11;
        header.Values[1] = 0x22;
        header.TranslatorFactory = static_cast<IhaInitTransSynthParamsFactory*>(&factory);
        header.DeviceHandle = &deviceObject;
        OSENGDEVPAYLOAD payload = {};
        payload.DeviceWords[0] = 0x0102;
        payload.DeviceWords[1] = 0x0304;
        payload.VersionMajor = 2;
        payload.VersionMinor = 1;
        payload.SecondMajor = 3;
        payload.SecondMinor = 4;
        payload.DeviceValues[0] = 0xAAAA0001;
        payload.DeviceValues[1] = 0xBBBB0002;
        std::strncpy(payload.ChipName, chip, sizeof(payload.ChipName) - 1);
        std::strncpy(payload.DeviceName, "Test Synth", sizeof(payload.DeviceName) - 1);
        std::strncpy(payload.Further, "further text of the device", sizeof(payload.Further) - 1);
        OSENGDEVCAPS caps = {&header, type, &payload};
        IasWTPresetSampleMgmt* device = nullptr;
        if (reg->Register(&caps, &device) != S_OK || device == nullptr) return nullptr;
        devices.push_back(device);
        return static_cast<WTPresetSampleMgmt*>(device);
    }
    // A file of the data directory.
    std::string DataFile(const std::string& name) { return disk + "/WINNT/system32/" + name; }
    void CopyFixture(const std::string& fixture, const std::string& name)
    {
        std::filesystem::copy_file(Fixture(fixture), DataFile(name), std::filesystem::copy_options::overwrite_existing);
    }
    std::vector<UCHAR> ReadData(const std::string& name)
    {
        std::ifstream in(DataFile(name), std::ios::binary);
        return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
    }
    _wtmidiinstancelist_tag* Node(ULONG handle)
    {
        _wtmidiinstancelist_tag* node = nullptr;
        g_pWTMSClass->QueryWTMidi(handle, &node);
        return node;
    }
    MIDISpaceInstance* Space(ULONG handle) { return static_cast<MIDISpaceInstance*>(Node(handle)->space); }
    // Slot indexes of a space, newest first.
    std::vector<USHORT> Slots(ULONG handle)
    {
        std::vector<USHORT> out;
        for (WTBankSlot* s = Node(handle)->slots; s != nullptr; s = s->next) out.push_back(s->index);
        return out;
    }
    // Loads a file of the data directory as a whole bank at a bank word.
    HRESULT LoadBank(WTPresetSampleMgmt* device, ULONG space, const char16_t* path, ULONG bank, ULONG* object)
    {
        ASMIDIINDEX location = {bank, 0};
        ASSPOBJECTPROPERTIES p{};
        p.objectType = ASSP_BANK;
        p.sourceKind = ASSP_SOURCE_FILE;
        p.source = const_cast<char16_t*>(path);
        p.location = &location;
        return device->ParseAndDownloadObject(&p, space, object);
    }

    ULONG baseline = 0;
    IosWTManDeviceRegister* reg = nullptr;
    std::vector<IasWTPresetSampleMgmt*> devices;
    TranslatorFactory factory;
    DEVICE_OBJECT deviceObject = {};
};

}  // namespace
