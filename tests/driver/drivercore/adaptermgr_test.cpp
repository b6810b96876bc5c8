// The adapter manager on the real OS services: each card's functions are
// emulated PDOs whose identity the OS services read, the device objects are
// test doubles. The driver pool shows what the manager makes: an adapter
// with its list nodes for a new card, one node for a function that joins
// its card.
#include "coretest.h"

#include <memory>
#include <vector>

using namespace dctest;

// The suite shares one running core: OS services and driver core start once, and manager keeps one
// reference for all tests. Each test therefore has to leave the manager without devices, since
// indexes and pool block counts are taken on that shared instance. The fixture owns the emulated
// functions; Add registers them and TearDown withdraws whatever a test left behind.
class AdapterManager : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        os = StartOsServices();
        // The 1 is the DPC mode that the devices later show as highDpcMode.
        _stDriverCoreInit init{os, 1};
        ASSERT_EQ(InitDriverCore(&init), S_OK);
        // Found as another driver finds it.
        ASSERT_EQ(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)), S_OK);
    }
    static void TearDownTestSuite()
    {
        // Teardown runs against the start order: the manager reference goes before the core exits,
        // the live count is read once the core has let go of its devices, and the OS services the
        // core runs on stop last.
        manager->Release();
        EXPECT_EQ(ExitDriverCore(), S_OK);
        EXPECT_EQ(gLiveObjects, 0) << "every device double was released";
        StopOsServices();
    }
    void TearDown() override
    {
        // The result is not checked, because a test may already have removed the function, or its
        // AddDevice may have failed; such a handle answers E_FAIL. Removal comes before clear(),
        // while the Function behind each handle still exists.
        for (auto& f : functions) manager->RemoveDevice(f->Handle());
        functions.clear();
    }

    Function& Add(USHORT deviceId, UCHAR bus, UCHAR slot, UCHAR fn, HRESULT expected = S_OK)
    {
        // The function is kept even when AddDevice is expected to fail, so its handle can still be
        // queried afterwards. Holding it by unique_ptr keeps the returned reference valid when a
        // later Add makes the vector grow.
        functions.push_back(std::make_unique<Function>(deviceId, bus, slot, fn));
        EXPECT_EQ(manager->AddDevice(functions.back()->Handle()), expected);
        return *functions.back();
    }
    // Gives a borrowed pointer: the reference from QueryDevice is dropped before returning, so the
    // double may be used only while the manager still holds it. Null means that no device is found
    // for the handle, which tests also use to check presence.
    static FakeDevice* DeviceOf(Function& f)
    {
        ITvDevice* device = nullptr;
        if (FAILED(manager->QueryDevice(f.Handle(), &device))) return nullptr;
        device->Release();
        return static_cast<FakeDevice*>(static_cast<ITvAudioDevice*>(device));
    }

    static IasOSSrv* os;
    static IAdapterMgr* manager;
    std::vector<std::unique_ptr<Function>> functions;
};
IasOSSrv* AdapterManager::os;
IAdapterMgr* AdapterManager::manager;

TEST_F(AdapterManager, DeviceTypeComesFromTheCardIdTable)
{
    struct Row {
        USHORT deviceId;
        HRESULT result;
        // Null for a refused id; the out GUID must then still read GUID_NULL.
        const GUID* type;
    };
    const Row rows[] = {
        {kAudioA, S_OK, &IID_ITvAudioDevice},
        {kAudioB, S_OK, &IID_ITvAudioDevice},
        {kGameC, S_OK, &IID_ITvJoystickDevice},
        {kGameD, S_OK, &IID_ITvJoystickDevice},
        {0x0B70, E_FAIL, nullptr},
        {0x0B75, E_FAIL, nullptr},
    };
    for (const Row& row : rows) {
        _stHardwareInfo info{};
        info.vendorID = kVendor;
        info.deviceID = row.deviceId;
        GUID type = GUID_NULL;
        EXPECT_EQ(manager->_GetDeviceType(&type, &info), row.result) << row.deviceId;
        EXPECT_EQ(type, row.type != nullptr ? *row.type : GUID_NULL) << row.deviceId;
    }
    // A refused AddDevice has to fail before any device double is made, so the list of doubles
    // keeps its size.
    size_t made = gDevices.size();
    Add(0x0B70, 2, 1, 0, E_FAIL);
    EXPECT_EQ(gDevices.size(), made) << "nothing is created for a foreign id";
}

TEST_F(AdapterManager, FunctionsOfOneSlotFormOneAdapter)
{
    ULONG blocks = DriverBlocks();
    Function& audio = Add(kAudioB, 1, 3, 0);
    // The pool cost of a card with one function, measured rather than fixed. With audio, game,
    // other and otherBus added, the expected total is 3 * card + 1: three cards, plus one node for
    // the game port.
    ULONG card = DriverBlocks() - blocks;
    Function& game = Add(kGameC, 1, 3, 1);
    EXPECT_EQ(DriverBlocks(), blocks + card + 1) << "the game port joins the card: its place in the adapter";
    Function& other = Add(kAudioA, 1, 4, 0);
    EXPECT_EQ(DriverBlocks(), blocks + 2 * card + 1) << "another slot: another card";
    Function& otherBus = Add(kAudioA, 2, 3, 0);
    EXPECT_EQ(DriverBlocks(), blocks + 3 * card + 1) << "the same slot on another bus: another card";
    ASSERT_NE(DeviceOf(otherBus), nullptr);
    EXPECT_EQ(DeviceOf(otherBus)->info.busNum, 2u);
    EXPECT_EQ(manager->RemoveDevice(otherBus.Handle()), S_OK);
    EXPECT_EQ(DriverBlocks(), blocks + 2 * card + 1);

    FakeDevice* device = DeviceOf(audio);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->handle, audio.Handle());
    EXPECT_EQ(device->info.busNum, 1u);
    // The instance is the PCI slot, 3 in the Add call above, not the function number.
    EXPECT_EQ(device->info.instance, 3u);
    EXPECT_EQ(device->info.deviceID, kAudioB);
    EXPECT_EQ(device->highDpcMode, 1) << "the mode the core was started with";
    size_t made = gDevices.size();
    EXPECT_EQ(manager->AddDevice(audio.Handle()), S_OK) << "a known handle";
    EXPECT_EQ(gDevices.size(), made) << "creates nothing";

    // Removing the audio function keeps the card; the last one drops it.
    EXPECT_EQ(manager->RemoveDevice(audio.Handle()), S_OK);
    EXPECT_NE(DeviceOf(game), nullptr);
    EXPECT_EQ(manager->RemoveDevice(game.Handle()), S_OK);
    // One card's cost remains because the function in slot 4 is still registered.
    EXPECT_EQ(DriverBlocks(), blocks + card) << "the emptied card's adapter is gone";
    EXPECT_EQ(manager->RemoveDevice(game.Handle()), E_FAIL) << "no adapter holds it any more";
    EXPECT_EQ(manager->RemoveDevice(other.Handle()), S_OK);
    EXPECT_EQ(DriverBlocks(), blocks);
}

TEST_F(AdapterManager, OnlyAudioDevicesAreEnumeratedAndCounted)
{
    Function& first = Add(kAudioB, 3, 1, 0);
    Function& game = Add(kGameD, 3, 1, 1);
    Function& second = Add(kAudioB, 3, 2, 0);
    FakeDevice* a = DeviceOf(first);
    FakeDevice* g = DeviceOf(game);
    FakeDevice* b = DeviceOf(second);
    ASSERT_TRUE(a && g && b);

    ITvDevice* listed = nullptr;
    for (ULONG i = 0; i < 2; ++i) {
        ASSERT_EQ(manager->Enum(i, &listed), S_OK);
        EXPECT_EQ(listed, static_cast<ITvDevice*>(i == 0 ? a : b));
        listed->Release();
    }
    // The list holds a and b at 0 and 1, so 2 is the first index past the end. Since listed still
    // points at b from the loop, the null check shows that a failing Enum clears its out pointer.
    EXPECT_EQ(manager->Enum(2, &listed), E_FAIL) << "the game port is not listed";
    EXPECT_EQ(listed, nullptr);

    EXPECT_EQ(manager->LockDevices(), S_OK);
    // Three devices give a sum of 2: one client for each audio device and none for the game port,
    // which is why the game port may be removed during the lock.
    EXPECT_EQ(a->openClients + b->openClients + g->openClients, 2);
    EXPECT_EQ(manager->QueryRemoveDevice(first.Handle()), E_FAIL) << "an open client holds the device";
    EXPECT_EQ(manager->QueryRemoveDevice2(game.Handle()), S_OK);
    EXPECT_EQ(manager->UnlockDevices(), S_OK);
    EXPECT_EQ(a->openClients + b->openClients, 0);
    EXPECT_EQ(manager->QueryRemoveDevice(first.Handle()), S_OK);
    // The address of a local serves as a handle that no device was added under.
    int unknown = 0;
    EXPECT_EQ(manager->QueryRemoveDevice(&unknown), E_FAIL);

    // The user-mode view counts enabled devices only.
    IDrvAdapterMgr* view = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IDrvAdapterMgr, reinterpret_cast<void**>(&view)), S_OK);
    // With a disabled, b moves from index 1 to index 0 in this view and index 1 runs past the end.
    a->enabled = false;
    IDrvDevice* found = nullptr;
    ASSERT_EQ(view->EnumDrvDevice(0, &found), S_OK);
    EXPECT_EQ(found, static_cast<IDrvDevice*>(b)) << "index 0 is the first enabled device";
    found->Release();
    EXPECT_EQ(view->EnumDrvDevice(1, &found), E_FAIL);
    EXPECT_EQ(found, nullptr);
    a->enabled = true;
    ASSERT_EQ(view->QueryDrvDevice(first.Handle(), &found), S_OK);
    EXPECT_EQ(found, static_cast<IDrvDevice*>(a));
    found->Release();
    // DeviceOf found this handle above, so what fails is the step to the user-mode interface, not
    // the lookup.
    EXPECT_EQ(view->QueryDrvDevice(game.Handle(), &found), E_NOINTERFACE) << "the game port has no user view";
    view->Release();
}

TEST_F(AdapterManager, DeviceWithoutAdapterIsNotLeftListed)
{
    ULONG blocks = DriverBlocks();
    gFailAfterDevice = true;  // the adapter's creation fails, the device was listed
    Function& lost = Add(kAudioB, 4, 1, 0, E_OUTOFMEMORY);
    EXPECT_EQ(DriverBlocks(), blocks);
    ITvDevice* device = nullptr;
    EXPECT_EQ(manager->QueryDevice(lost.Handle(), &device), E_FAIL);
    // Index 0 is empty only because earlier tests removed their devices. The lock and unlock that
    // follow walk the same list and would reach a device left in it.
    EXPECT_EQ(manager->Enum(0, &device), E_FAIL) << "no stale device is listed";
    EXPECT_EQ(manager->LockDevices(), S_OK);
    EXPECT_EQ(manager->UnlockDevices(), S_OK);
    EXPECT_EQ(gDevices.back(), nullptr) << "and the device was released";
}

// What other drivers of the set use of the core.
TEST_F(AdapterManager, OtherDriversReachTheAudioDevice)
{
    Function& audio = Add(kAudioB, 5, 1, 0);
    IAdapterMgr* found = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&found)), S_OK);
    // A second reference beside the one from QueryInterface, matched by the two releases at the
    // end.
    found->AddRef();
    EXPECT_EQ(found->LockDevices(), S_OK);
    EXPECT_EQ(DeviceOf(audio)->openClients, 1);
    EXPECT_EQ(found->UnlockDevices(), S_OK);
    ITvDevice* device = nullptr;
    ASSERT_EQ(found->Enum(0, &device), S_OK);
    ITvAudioDevice* audioDevice = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audioDevice)), S_OK);
    IhaAudioHwMgr* hw = nullptr;
    EXPECT_EQ(audioDevice->GetAudioHwMgr(&hw), S_OK);
    // The manager comes back referenced. The cast relies on ITvUnknown's methods being at the
    // start of the interface hw points to.
    reinterpret_cast<ITvUnknown*>(hw)->Release();
    void* component = nullptr;
    EXPECT_EQ(device->QueryObject(FakeDevice::Renderer(1), u"R1", FakeDevice::Component(1, 0), &component), S_OK);
    static_cast<ITvUnknown*>(component)->Release();
    WCHAR* key = nullptr;
    EXPECT_EQ(device->GetDeviceKey(&key), S_OK);
    audioDevice->Release();
    device->Release();
    found->Release();
    found->Release();
}
