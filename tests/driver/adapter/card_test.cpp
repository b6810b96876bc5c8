// The audio driver linked into the test with the ports' test-double
// miniports bound into its creation table, started on the default machine
// as the image's entry starts it: the software card is loaded by class id,
// its interrupt connected, the card's feature manager configures the
// subdevices, which register their interfaces; a shutdown ends in D3; a
// Start that fails at any step leaves nothing behind.
#include "adapter.h"
#include "audiodevice.h"
#include "audiomachine.h"
#include "cardmodel.h"
#include "drivercore.h"
#include "hostmem.h"
#include "installers.h"
#include "port_doubles.h"
#include "resources_fixture.h"
#include "stubtvdevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pctest;

namespace {

// A double as a miniport: it answers IID_IMiniport itself, as every
// miniport does, and passes every other query to the double.
class MiniportFace final : public IMiniport {
public:
    explicit MiniportFace(IUnknown* inner, IMiniport* description) : inner_(inner), description_(description) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualGUID(iid, IID_IMiniport)) {
            *out = static_cast<IMiniport*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return inner_->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = --refs_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return ULONG(left);
    }
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** d) override
    {
        return description_->GetDescription(d);
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching, ULONG length,
                                                     PVOID format, PULONG formatLength) override
    {
        return description_->DataRangeIntersection(pin, range, matching, length, format, formatLength);
    }

private:
    IUnknown* inner_;
    IMiniport* description_;
    LONG refs_ = 1;
};

NTSTATUS g_miniportStatus = STATUS_SUCCESS;                  // what the bound creation routines answer
const PCFILTER_DESCRIPTOR* g_topologyFilter = &kWaveFilter;  // the topology miniports' descriptor

// The physical connections registered, each end told by whether it is the
// topology port, in order.
struct Connection {
    bool fromTopology;
    ULONG fromPin;
    bool toTopology;
    ULONG toPin;
    bool operator==(const Connection&) const = default;
};
std::vector<Connection> g_connections;

bool IsTopology(IUnknown* port)
{
    IPortTopology* topology = nullptr;
    if (port == nullptr || !NT_SUCCESS(port->QueryInterface(IID_IPortTopology, reinterpret_cast<void**>(&topology))))
        return false;
    topology->Release();
    return true;
}

template <typename D>
NTSTATUS MakeDouble(IUnknown** out, D* made)
{
    *out = nullptr;
    if (!NT_SUCCESS(g_miniportStatus)) {
        made->Release();
        return g_miniportStatus;
    }
    *out = new MiniportFace(made, made);
    return STATUS_SUCCESS;
}

}  // namespace

// The port-class routine that records a physical connection, wrapped at
// link time (its C++ name, as --wrap sees it: ULONG is unsigned long in the
// i386 build, unsigned int in the native one): noted, then registered.
#if defined(TV_NATIVE)
#define PC_REGISTER_PHYSICAL_CONNECTION "_Z28PcRegisterPhysicalConnectionP14_DEVICE_OBJECTP8IUnknownjS2_j"
#else
#define PC_REGISTER_PHYSICAL_CONNECTION "_Z28PcRegisterPhysicalConnectionP14_DEVICE_OBJECTP8IUnknownmS2_m"
#endif
NTSTATUS RealPcRegisterPhysicalConnection(PDEVICE_OBJECT, IUnknown*, ULONG, IUnknown*,
                                          ULONG) __asm__("__real_" PC_REGISTER_PHYSICAL_CONNECTION);
NTSTATUS WrapPcRegisterPhysicalConnection(PDEVICE_OBJECT, IUnknown*, ULONG, IUnknown*,
                                          ULONG) __asm__("__wrap_" PC_REGISTER_PHYSICAL_CONNECTION);
NTSTATUS WrapPcRegisterPhysicalConnection(PDEVICE_OBJECT device, IUnknown* from, ULONG fromPin, IUnknown* to,
                                          ULONG toPin)
{
    g_connections.push_back({IsTopology(from), fromPin, IsTopology(to), toPin});
    return RealPcRegisterPhysicalConnection(device, from, fromPin, to, toPin);
}

// The test build's bindings of the creation table.
NTSTATUS CreateMiniportTopologyQ7X(IUnknown** out, REFCLSID, IUnknown*, POOL_TYPE)
{
    return MakeDouble(out, new TopologyMiniportDouble(g_topologyFilter));
}
NTSTATUS CreateMiniportWavePciQ7X(IUnknown** out, REFCLSID, IUnknown*, POOL_TYPE)
{
    return MakeDouble(out, new WaveMiniportDouble);
}
NTSTATUS CreateMiniportMidiUartQ7X(IUnknown** out, REFCLSID, IUnknown*, POOL_TYPE)
{
    return MakeDouble(out, new MidiMiniportDouble);
}

namespace {

class CardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(machine_.Start(true));  // nothing runs between the test's steps
        ASSERT_EQ(OsSrv_SYS_Connect(&os_, {4, 0, 0}), STATUS_SUCCESS);
    }
    static void TearDownTestSuite()
    {
        if (os_ != nullptr) os_->Release();
        OsSrv_SYS_Disconnect();
        machine_.Shutdown();
    }

    static PDEVICE_OBJECT Fdo() { return machine_.Fdo(); }
    // The subdevice table's entries in order, those of the installers that
    // tests make outside the card's configuration ("Edge…") left out.
    static std::vector<PC_SUBDEVICE_ENTRY*> CardSubdeviceEntries()
    {
        std::vector<PC_SUBDEVICE_ENTRY*> entries;
        PPC_SUBDEVICE_TABLE table = PcDeviceExtension(Fdo())->SubdeviceTable;
        for (ULONG i = 0; i < table->SubdeviceCount; ++i)
            if (std::u16string(table->Entries[i].Name).rfind(u"Edge", 0) != 0) entries.push_back(&table->Entries[i]);
        return entries;
    }
    // The interrupt synchronizer the device's profile names (its 32-bit
    // word holds it whole in the i386 build only).
    static IInterruptSync* ProfileInterruptSync(ITvAudioDevice* audio)
    {
        IDrvProfile* profiles = nullptr;
        EXPECT_EQ(audio->QueryInterface(IID_IDrvProfile, reinterpret_cast<void**>(&profiles)), S_OK);
        if (profiles == nullptr) return nullptr;
        _stDrvProfile profile;
        profiles->GetDeviceProfile(&profile);
        profiles->Release();
        return reinterpret_cast<IInterruptSync*>(ULONG_PTR(profile.InterruptSync));
    }
    // Starts the stopped device again on the card's resources, as the
    // adapter-common object does.
    static HRESULT StartAgain(ITvAudioDevice* audio, IInterruptSync* sync, ULONG base)
    {
        TvOsPrivateContext context = {nullptr, Fdo(), nullptr, nullptr};
        audio->SetIOResource(0, base, 0x40);
        audio->SetIRQResource(0, sync);
        audio->SetOsPrivateDeviceContext(&context);
        const HRESULT hr = audio->Start(FEATURESCALE_TYPICAL);
        audio->SetOsPrivateDeviceContext(nullptr);
        return hr;
    }
    static std::vector<std::u16string> CardSubdevices()
    {
        std::vector<std::u16string> names;
        for (PC_SUBDEVICE_ENTRY* entry : CardSubdeviceEntries()) names.emplace_back(entry->Name);
        return names;
    }
    static ITvAudioDevice* Audio()
    {
        IAdapterMgr* manager = nullptr;
        EXPECT_EQ(os_->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)), S_OK);
        ITvDevice* device = nullptr;
        EXPECT_EQ(manager->QueryDevice(Fdo(), &device), S_OK);
        manager->Release();
        ITvAudioDevice* audio = nullptr;
        EXPECT_EQ(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)), S_OK);
        device->Release();
        return audio;
    }

    static tvtest::AudioMachine machine_;
    static IasOSSrv* os_;
};
tvtest::AudioMachine CardTest::machine_;
IasOSSrv* CardTest::os_ = nullptr;

TEST_F(CardTest, EntryStartsTheCardAndRegistersEverySubdevice)
{
    // The emulation's entry point ran: no later device is added.
    EXPECT_EQ(machine_.Driver()->DriverExtension->AddDevice, nullptr);
    ASSERT_NE(Fdo(), nullptr);

    ITvAudioDevice* audio = Audio();
    EXPECT_EQ(audio->CheckEnabled(), S_OK);
    EXPECT_EQ(audio->GetFeatureScale(), FEATURESCALE_TYPICAL) << "the default machine's version texts agree";
    EXPECT_EQ(audio->GetBaseIOAddr(), 0xE000u);
    IhaAudioHwMgr* manager = nullptr;
    EXPECT_EQ(audio->GetAudioHwMgr(&manager), S_OK) << "the software card's manager, loaded by class id";
    if (manager != nullptr) manager->Release();
    audio->Release();

    // The subdevices of the card's feature manager, in its order, each
    // once. The adapter brings every miniport (this program binds doubles
    // for three); without the software synthesizer's device its renderer
    // waits.
    const std::vector<std::u16string> names = {u"Topology", u"Wave", u"MIDI", u"Synth", u"MidiAutoFx"};
    EXPECT_EQ(CardSubdevices(), names);

    // The machine's account shows each with its interface link.
    std::ostringstream account;
    EXPECT_TRUE(machine_.Machine()->DescribeAudio(account));
    const std::string text = account.str();
    EXPECT_NE(text.find("feature scale 2 (Typical)"), std::string::npos) << text;
    for (const char* name : {"Topology", "Wave", "MIDI", "Synth", "MidiAutoFx"}) {
        EXPECT_NE(text.find(std::string("subdevice ") + name + ": \\\\?\\PCI#VEN_7A1E&DEV_0B72"), std::string::npos)
            << text;
    }
    for (const char* name : {"Topology", "Wave", "MIDI", "Synth", "MidiAutoFx"})
        EXPECT_EQ(text.find(std::string("subdevice ") + name + ": waiting"), std::string::npos) << text;
    EXPECT_NE(text.find("subdevice SWSynth: waiting for its miniport"), std::string::npos) << text;
}

TEST_F(CardTest, DeviceKeyAndPropertiesComeFromTheHardwareRecord)
{
    ITvAudioDevice* audio = Audio();
    WCHAR* key = nullptr;
    ASSERT_EQ(audio->GetDeviceKey(&key), S_OK);
    // "{bus-function-device-vendor-device id-subsystem}", eight digits each.
    const std::u16string k(key);
    ASSERT_EQ(k.size(), 2u + 6 * 8 + 5);
    EXPECT_EQ(k.substr(28, 17), u"00007A1E-00000B72");

    ITvDeviceProperty* properties = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ITvDeviceProperty, reinterpret_cast<void**>(&properties)), S_OK);
    struct Case {
        const GUID* id;
        ULONG expected;
    } const cases[] = {{&GUID_DevPropVendorID, 0x7A1E},
                       {&GUID_DevPropDeviceID, 0x0B72},
                       {&GUID_DevPropRevision, 0x01},
                       {&GUID_DevPropIOBaseAddress, 0xE000}};
    for (const Case& c : cases) {
        ULONG value = 0, size = 0;
        EXPECT_EQ(properties->GetProperty(*c.id, 0, &value, sizeof value, &size), S_OK);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(size, 4u);
    }
    USHORT small = 0;
    ULONG size = 0;
    EXPECT_EQ(properties->GetProperty(GUID_DevPropVendorID, 0, &small, sizeof small, &size), E_FAIL);
    EXPECT_EQ(size, 4u) << "a short buffer learns the size";
    EXPECT_EQ(properties->GetProperty(GUID_DevPropMemoryWindowInfo, 0, &small, sizeof small, &size), E_FAIL);
    properties->Release();
    audio->Release();
}

TEST_F(CardTest, ProfileFeaturesStayWithinTheCallersBuffer)
{
    ITvAudioDevice* audio = Audio();
    IDrvProfile* profile = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_IDrvProfile, reinterpret_cast<void**>(&profile)), S_OK);
    // Renderer 1 ("Wave"), component 0 (its port installer), feature 0:
    // the 64-byte subdevice name field holds "Wave".
    struct Case {
        ULONG size;
        HRESULT result;
        ULONG copied;  // bytes of the caller's buffer written
    } const cases[] = {{64, S_OK, 10}, {8, E_FAIL, 0}, {4000, S_OK, 10}};
    for (const Case& c : cases) {
        UCHAR buffer[4096];
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG featureSize = 0;
        EXPECT_EQ(profile->EnumDrvFeature(1, 0, 0, c.size, &featureSize, buffer), c.result) << c.size;
        EXPECT_EQ(featureSize, 10u) << c.size;
        for (ULONG i = c.copied; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0xCC) << c.size << " " << i;
        }
        if (c.copied != 0) {
            EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"Wave");
        }
    }
    profile->Release();
    audio->Release();
}

}  // namespace

namespace {

// ---- Feature scale from the registry ----------------------------------------------------

const char16_t kOrvo[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x";

// A registry key by its full path, created when asked; null when missing.
HANDLE KeyAt(const std::u16string& path, bool create)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                                   : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    return NT_SUCCESS(status) ? key : nullptr;
}
HANDLE CreateKey(const std::u16string& path) { return KeyAt(path, true); }

void DeleteKey(const std::u16string& path)
{
    if (HANDLE key = KeyAt(path, false)) {
        ZwDeleteKey(key);
        ZwClose(key);
    }
}

void SetText(HANDLE key, const char16_t* value, const char16_t* text)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    std::u16string data(text);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, data.data(), ULONG((data.size() + 1) * 2)), STATUS_SUCCESS);
}

TEST_F(CardTest, FeatureScaleFollowsTheDriverPackageVersions)
{
    const std::u16string orvo(kOrvo), basic = orvo + u"\\Basic", version = orvo + u"\\DriverVersion";
    struct Case {
        bool basicKey;
        const char16_t* package;  // null: the value is missing
        const char16_t* inf;
        FEATURESCALE expected;
    } const cases[] = {
        {false, u"4.0.0.1", u"4.0.0.1", FEATURESCALE_TYPICAL},
        {true, u"4.0.0.1", u"4.0.0.1", FEATURESCALE_BASIC},
        {false, u"4.0.0.1", nullptr, FEATURESCALE_TYPICAL},
        {false, nullptr, u"4.0.0.1", FEATURESCALE_BASIC},
        {false, u"12345678901234567890A", u"12345678901234567890B", FEATURESCALE_TYPICAL},
        {false, u"1234567890123456789A", u"1234567890123456789B", FEATURESCALE_BASIC},
        {false, u"4.0.0.1", u"4.0.0.2", FEATURESCALE_BASIC},
    };
    for (const Case& c : cases) {
        DeleteKey(basic);
        DeleteKey(version);
        if (c.basicKey) ZwClose(CreateKey(basic));
        HANDLE key = CreateKey(version);
        if (c.package != nullptr) SetText(key, u"DriverPackageVersion", c.package);
        if (c.inf != nullptr) SetText(key, u"DriverInfVersion", c.inf);
        ZwClose(key);
        EXPECT_EQ(ChooseFeatureScale(os_), c.expected)
            << c.basicKey << " " << (c.package ? "package" : "-") << " " << (c.inf ? "inf" : "-");
    }
    DeleteKey(version);
    EXPECT_EQ(ChooseFeatureScale(os_), FEATURESCALE_BASIC) << "no version key";
    HANDLE key = CreateKey(version);
    SetText(key, u"DriverPackageVersion", u"4.0.0.1");
    SetText(key, u"DriverInfVersion", u"4.0.0.1");
    ZwClose(key);
}

// ---- Game port ------------------------------------------------------------------------------

TEST_F(CardTest, GamePortRecordsItsStateAndAnswersTheRestFixed)
{
    ITvDevice* port = nullptr;
    ASSERT_EQ(CreateTvJoystickDevice(os_, reinterpret_cast<void**>(&port)), S_OK);
    EXPECT_EQ(port->CheckEnabled(), E_FAIL);
    EXPECT_EQ(port->Start(FEATURESCALE_BASIC), S_OK);
    EXPECT_EQ(port->CheckEnabled(), S_OK);
    EXPECT_EQ(port->GetFeatureScale(), FEATURESCALE_TYPICAL) << "whatever scale Start was given";
    EXPECT_EQ(port->Stop(), S_OK);
    EXPECT_EQ(port->CheckEnabled(), E_FAIL);

    EXPECT_EQ(port->IncOpenClientCount(), S_OK);
    EXPECT_EQ(port->TestShutdownOK(), E_FAIL);
    EXPECT_EQ(port->DecOpenClientCount(), S_OK);
    EXPECT_EQ(port->TestShutdownOK(), S_OK);

    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(port->QueryInterface(IID_ITvAudioDevice, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(port->QueryObject(GUID_NULL, u"", GUID_NULL, &other), E_FAIL);
    EXPECT_EQ(port->GetBaseIOAddr(), 0u);
    WCHAR* key = nullptr;
    EXPECT_EQ(port->GetDeviceKey(&key), S_OK);
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(port->Release(), 0u);
}

// ---- Power manager --------------------------------------------------------------------------------

// An audio device that records power calls (only ITvDevice slots are used).
struct PowerDevice : StubTvDevice {
    std::vector<HAPOWERSTATE> set;
    std::vector<HAPOWERSTATE> tested;
    HAPOWERINFO info = {HAPOWER_D0, 0x9, {}};
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO* out) override
    {
        *out = info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE s) override
    {
        tested.push_back(s);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE s) override
    {
        set.push_back(s);
        return S_OK;
    }
};

struct PowerCommon : IAdapterCommon {
    ITvAudioDevice* device;
    explicit PowerCommon(ITvAudioDevice* d) : device(d) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = IsEqualGUID(iid, IID_IAdapterCommon) ? this : nullptr;
        return *out != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr*, IResourceList*, PDEVICE_OBJECT, PIRP, FEATURESCALE) override
    {
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() override { return nullptr; }
    ITvAudioDevice* STDMETHODCALLTYPE GetTvDevice() override { return device; }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFCLSID, REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
};

POWER_STATE Power(LONG d)
{
    POWER_STATE s;
    s.DeviceState = DEVICE_POWER_STATE(d);
    return s;
}

TEST(PowerManager, TransitionsFollowTheTableOfStates)
{
    struct Case {
        LONG from, to;
        bool calls;  // the device's SetPowerState runs and the state moves
    } const cases[] = {
        {1, 1, false}, {1, 2, true}, {1, 3, true},  {1, 4, true}, {2, 1, true}, {2, 3, false}, {2, 4, false},
        {3, 1, true},  {3, 2, true}, {3, 4, false}, {4, 1, true}, {4, 2, true}, {4, 3, false},
    };
    for (const Case& c : cases) {
        PowerDevice device;
        device.info.CurrentState = ULONG(c.from);
        PowerCommon common(reinterpret_cast<ITvAudioDevice*>(static_cast<ITvDevice*>(&device)));
        IUnknown* unknown = nullptr;
        ASSERT_EQ(NewAdapterPowerManager(&unknown, IID_IAdapterPowerManager, nullptr, NonPagedPool), STATUS_SUCCESS);
        auto* manager = static_cast<IAdapterPowerManagerInit*>(unknown);
        ASSERT_EQ(manager->Init(&common, nullptr, nullptr), STATUS_SUCCESS);
        manager->PowerChangeState(Power(c.to));
        EXPECT_EQ(device.set.size(), c.calls ? 1u : 0u) << c.from << "->" << c.to;
        // A second request to the target state is no transition.
        manager->PowerChangeState(Power(c.to));
        EXPECT_EQ(device.set.size(), c.calls ? 1u : 0u) << c.from << "->" << c.to;
        manager->Release();
    }
}

TEST(PowerManager, QueriesAndCapabilities)
{
    PowerDevice device;
    device.info.CurrentState = HAPOWER_D3;
    PowerCommon common(reinterpret_cast<ITvAudioDevice*>(static_cast<ITvDevice*>(&device)));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(NewAdapterPowerManager(&unknown, IID_IAdapterPowerManager, nullptr, NonPagedPool), STATUS_SUCCESS);
    auto* manager = static_cast<IAdapterPowerManagerInit*>(unknown);
    ASSERT_EQ(manager->Init(&common, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(manager->QueryPowerChangeState(Power(3)), STATUS_UNSUCCESSFUL) << "D3 to D2 is refused";
    EXPECT_TRUE(device.tested.empty()) << "without asking the hardware";
    EXPECT_EQ(manager->QueryPowerChangeState(Power(1)), STATUS_SUCCESS);
    EXPECT_EQ(device.tested, std::vector<HAPOWERSTATE>{1});

    // Supported D0 and D3: Working to Sleeping2 at least D0, deeper at least D3.
    struct {
        USHORT size, version;
        ULONG flags, address, ui;
        DEVICE_POWER_STATE states[7];
    } caps = {};
    caps.states[5] = PowerDeviceD3;
    EXPECT_EQ(manager->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    const DEVICE_POWER_STATE expected[7] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD0, PowerDeviceD0,
                                            PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
    for (int s = 0; s < 7; ++s) EXPECT_EQ(caps.states[s], expected[s]) << s;
    manager->Release();
}

}  // namespace

namespace {

// ---- Device installers -------------------------------------------------------------------------

// An installer's index-th connection names a component of its own
// renderer; an index past its connections names none.
TEST_F(CardTest, InstallerConnectionsEndAtTheirCount)
{
    ITvAudioDevice* audio = Audio();
    const GUID wave = {0x5B1C0A01, 0x7A1E, 0x4B72, {0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
    void* object = nullptr;
    ASSERT_EQ(audio->QueryObject(wave, u"Wave", DEVICE_PortWavePci, &object), S_OK);
    IDeviceInstaller* port = nullptr;
    ASSERT_EQ(static_cast<ITvUnknown*>(object)->QueryInterface(IID_IDeviceInstaller, reinterpret_cast<void**>(&port)),
              S_OK);
    static_cast<ITvUnknown*>(object)->Release();
    void* miniport = nullptr;
    EXPECT_EQ(port->QueryComponent(0, IID_IObject, &miniport), STATUS_SUCCESS) << "its miniport's installer";
    EXPECT_NE(miniport, nullptr);
    if (miniport != nullptr) static_cast<ITvFeatureSet*>(miniport)->Release();
    void* past = reinterpret_cast<void*>(1);
    EXPECT_EQ(port->QueryComponent(1, IID_IObject, &past), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(past, nullptr);
    port->Release();
    audio->Release();
}

TEST_F(CardTest, InstallerFactoryAndFeatureSizes)
{
    ITvAudioDevice* device = nullptr;
    ASSERT_EQ(CreateTvAudioDevice(os_, reinterpret_cast<void**>(&device)), S_OK);
    ITvClassFactory* ports = nullptr;
    ASSERT_EQ(GetDeviceInstallerClassFactoryObject(CLSID_PortDevice, 1, nullptr, IID_ITvClassFactory, device,
                                                   reinterpret_cast<void**>(&ports)),
              S_OK);

    // Only the port table's component ids make port installers.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(ports->CreateInstance(nullptr, DEVICE_MiniportWavePci, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);

    ITvFeatureSet* dmus = nullptr;
    ASSERT_EQ(ports->CreateInstance(nullptr, DEVICE_PortDMus, reinterpret_cast<void**>(&dmus)), S_OK);
    // A value larger than its field is refused with the field's size.
    UCHAR big[80] = {};
    Property_Value_Format value = {sizeof big, 0, big, 1};
    EXPECT_EQ(dmus->SetFeature(FEATUREUID_SubDeviceName, &value), E_FAIL);
    EXPECT_EQ(value.size, 64u);
    Property_Value_Format empty = {4, 0, nullptr, 1};
    EXPECT_EQ(dmus->SetFeature(FEATUREUID_StartType, &empty), E_INVALIDARG);
    // The proxy list is walked only as far as the records it holds.
    ULONG count = 5;
    Property_Value_Format countValue = {4, 0, &count, 1};
    EXPECT_EQ(dmus->SetFeature(FEATUREUID_ProxyClsidCount, &countValue), S_OK);
    GUID one[1] = {CLSID_PortDevice};
    Property_Value_Format list = {sizeof one, 0, one, 1};
    EXPECT_EQ(dmus->SetFeature(FEATUREUID_ProxyClsidList, &list), S_OK);
    GUID out[5] = {};
    Property_Value_Format read = {sizeof out, 0, out, 1};
    EXPECT_EQ(dmus->GetFeature(FEATUREUID_ProxyClsidList, &read), S_OK);
    EXPECT_EQ(read.size, sizeof(GUID));

    // The DirectMusic port class has no port: the commit fails.
    EXPECT_EQ(dmus->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), E_FAIL);
    EXPECT_EQ(dmus->CommitFeature(FMGR_STATE_FINAL), E_FAIL);
    dmus->Release();
    ports->Release();
    device->Release();
}

}  // namespace

namespace {

// The shutdown request ends in D3 with the card's clock stopped; the card
// is powered up again after, for the tests that follow in any order.
// A card the adapter manager cannot bind (a device object that is no PCI
// function it knows) fails StartDevice with the adapter-common object's
// status, and no power manager is made or registered for it.
TEST_F(CardTest, AFailedCommonStartRegistersNoPowerManager)
{
    PDEVICE_OBJECT stranger = nullptr;
    ASSERT_EQ(IoCreateDevice(machine_.Driver(), sizeof(_COMMON_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &stranger),
              STATUS_SUCCESS);
    ResourceBuilder resources(PCIBus);
    resources.Port(0xE400, 0x40).Interrupt(9, 9, 1);
    IResourceList* list = NewList(resources, resources);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(StartDevice(stranger, nullptr, list), STATUS_UNSUCCESSFUL);
    IAdapterPowerManager*& registered = PcDeviceExtension(stranger)->AdapterPowerManagement;
    EXPECT_EQ(registered, nullptr);
    if (registered != nullptr) registered->Release();
    IoUnregisterShutdownNotification(stranger);
    IoDeleteDevice(stranger);
    list->Release();
}

TEST_F(CardTest, ShutdownEndsInD3WithTheCardStopped)
{
    tvcard::Card* card = tvcard::Card::Default();
    ASSERT_NE(card, nullptr);
    const auto running = card->GetAccount().Frames;
    TvKeAdvanceClock(100000);  // 10 ms
    EXPECT_GT(card->GetAccount().Frames, running) << "the clock runs in D0";
    TvIoShutdownSystem();
    EXPECT_EQ(PcDeviceExtension(Fdo())->DevicePowerState, PowerDeviceD3);
    const auto before = card->GetAccount().Frames;
    TvKeAdvanceClock(100000);
    EXPECT_EQ(card->GetAccount().Frames, before) << "the card's clock stands in D3";

    ASSERT_EQ(PcRequestNewPowerState(Fdo(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(PcDeviceExtension(Fdo())->DevicePowerState, PowerDeviceD0);
    const auto woken = card->GetAccount().Frames;
    TvKeAdvanceClock(100000);
    EXPECT_GT(card->GetAccount().Frames, woken) << "the clock runs again in D0";
}

// An interrupt synchronizer that refuses the device's service routine.
struct RefusingSync final : IInterruptSync {
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE, void*) override
    {
        return STATUS_UNSUCCESSFUL;
    }
    struct _KINTERRUPT* STDMETHODCALLTYPE GetKInterrupt() override { return nullptr; }
    NTSTATUS STDMETHODCALLTYPE Connect() override { return STATUS_SUCCESS; }
    void STDMETHODCALLTYPE Disconnect() override {}
    NTSTATUS STDMETHODCALLTYPE RegisterServiceRoutine(PINTERRUPTSYNCROUTINE, void*, BOOLEAN) override
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
};

HANDLE KeyAt(const std::u16string& path, bool create);

// Sets the card's first "CLSID_%02X" value, or the one named.
void SetClassIdList(const char16_t* text, const char16_t* name = u"CLSID_00")
{
    HANDLE handle = KeyAt(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\HardwareID\\"
        u"PCI&VEN_7A1E&DEV_0B72",
        false);
    ASSERT_NE(handle, nullptr);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    std::u16string data(text);
    ASSERT_EQ(ZwSetValueKey(handle, &value, 0, REG_SZ, data.data(), ULONG((data.size() + 1) * 2)), STATUS_SUCCESS);
    ZwClose(handle);
}

// The blocks of the driver's own tags: objects, creations, buffers.
std::vector<ULONG> DriverBlocks()
{
    return {TvPoolOutstandingBlocks(TV_TAG_OBJECT), TvPoolOutstandingBlocks(TV_TAG_CREATE),
            TvPoolOutstandingBlocks(TV_TAG_DDK)};
}

// A card timeout's callback, run inside the device's deferred call, that
// holds the call while the device stops: it goes on once it sees the stop
// waiting for the deferred call (or once told the stop came back without
// waiting) and notes whether the device still held its hardware manager.
// The timeout lets go of itself there, so that nothing of the card is held
// past the stop (which unloads the card's driver).
struct HeldDeferredCall {
    ITvAudioDevice* audio = nullptr;
    IhaTimeout* timeout = nullptr;
    std::atomic<bool> entered{false}, giveUp{false}, sawWait{false}, managerHeld{false};

    static void STDMETHODCALLTYPE Fired(void* context)
    {
        auto* self = static_cast<HeldDeferredCall*>(context);
        if (self->entered.exchange(true)) return;
        while (TvKeDpcWaiters() == 0 && !self->giveUp) std::this_thread::yield();
        self->sawWait = !self->giveUp;
        IhaAudioHwMgr* manager = nullptr;
        self->managerHeld = SUCCEEDED(self->audio->GetAudioHwMgr(&manager)) && manager != nullptr;
        if (manager != nullptr) manager->Release();
        self->timeout->Release();
    }
};

// The deferred call the card's last interrupt queued may still run inside
// the hardware manager when the device stops: the stop waits for it before
// it lets the manager (and the spin lock the call uses) go.
TEST_F(CardTest, StopWaitsForTheDeferredCallBeforeTheManagerGoes)
{
    ITvAudioDevice* audio = Audio();
    IInterruptSync* sync = ProfileInterruptSync(audio);
    const ULONG base = audio->GetBaseIOAddr();

    IhaAudioHwMgr* manager = nullptr;
    ASSERT_EQ(audio->GetAudioHwMgr(&manager), S_OK);
    IhaTimerMgr* timers = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_IhaTimerMgr, reinterpret_cast<void**>(&timers)), S_OK);
    HeldDeferredCall held;
    held.audio = audio;
    ASSERT_EQ(timers->CreateTimeout(&held.timeout), S_OK);
    timers->Release();
    manager->Release();
    ASSERT_EQ(held.timeout->SetPeriod(480, 48000, 0), S_OK);
    ASSERT_EQ(held.timeout->SetCallback(reinterpret_cast<PVOID>(HeldDeferredCall::Fired), 1, &held), S_OK);
    ASSERT_EQ(held.timeout->Start(), S_OK);
    // The card's interrupt and the deferred call run on this thread.
    std::thread card([&] {
        while (!held.entered) TvKeAdvanceClock(20000);
    });
    while (!held.entered) std::this_thread::yield();
    EXPECT_EQ(audio->Stop(), S_OK);
    held.giveUp = true;
    card.join();
    EXPECT_TRUE(held.sawWait) << "the stop returned while the deferred call ran";
    EXPECT_TRUE(held.managerHeld) << "the manager went before the deferred call ended";

    // Started again on the interrupt object the profile names, which its
    // 32-bit word holds whole in the i386 build only (natively, the
    // ThreadSanitizer build, the device stays stopped).
    if (sizeof(void*) == 4) {
        EXPECT_EQ(StartAgain(audio, sync, base), S_OK);
    }
    audio->Release();
}

// The device stopped and started again registers its subdevices again:
// each name keeps its one entry, which now holds the new start's port (an
// open reaches the port of the running configuration, not the stopped
// one's), and the machine's account lists each once.
TEST_F(CardTest, ARestartRegistersEachSubdeviceOnceWithItsNewPort)
{
    // The interrupt object's 32-bit profile word holds it whole in the
    // i386 build only.
    if (sizeof(void*) != 4) GTEST_SKIP() << "the profile's interrupt word is 32 bits";
    ITvAudioDevice* audio = Audio();
    IInterruptSync* sync = ProfileInterruptSync(audio);
    const ULONG base = audio->GetBaseIOAddr();
    const std::vector<std::u16string> names = CardSubdevices();
    ASSERT_FALSE(names.empty());
    std::vector<IPort*> before;
    for (PC_SUBDEVICE_ENTRY* entry : CardSubdeviceEntries()) before.push_back(entry->Port);

    ASSERT_EQ(audio->Stop(), S_OK);
    EXPECT_EQ(StartAgain(audio, sync, base), S_OK);
    audio->Release();

    ASSERT_EQ(CardSubdevices(), names) << "each name once, in its place";
    const std::vector<PC_SUBDEVICE_ENTRY*> entries = CardSubdeviceEntries();
    // The three subdevices whose miniports this program binds are made anew
    // at each start.
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::u16string name(entries[i]->Name);
        if (name != u"Topology" && name != u"Wave" && name != u"MIDI") continue;
        EXPECT_NE(entries[i]->Port, nullptr) << i;
        EXPECT_NE(entries[i]->Port, before[i]) << "the previous start's port, entry " << i;
    }
    std::ostringstream account;
    EXPECT_TRUE(machine_.Machine()->DescribeAudio(account));
    const std::string text = account.str();
    for (const std::u16string& name : names) {
        const std::string line = "subdevice " + std::string(name.begin(), name.end()) + ":";
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line << " listed twice\n" << text;
    }
}

// Every step of a Start that fails takes back everything made before it,
// as a Stop after a full Start does: no pool block, no reference, no
// interrupt routine, no started flag. The device is started again at the
// end, as the tests that follow in any order expect it.
TEST_F(CardTest, StartFailingAtAStepLeavesNothingBehind)
{
    ITvAudioDevice* audio = Audio();
    IDrvProfile* profiles = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_IDrvProfile, reinterpret_cast<void**>(&profiles)), S_OK);
    profiles->Release();  // the same object as audio
    _stDrvProfile profile;
    profiles->GetDeviceProfile(&profile);
    auto* sync = reinterpret_cast<IInterruptSync*>(ULONG_PTR(profile.InterruptSync));
    const ULONG base = audio->GetBaseIOAddr();
    TvOsPrivateContext context = {nullptr, Fdo(), nullptr, nullptr};
    ASSERT_EQ(audio->Stop(), S_OK);
    EXPECT_EQ(audio->Stop(), S_OK) << "a second stop does nothing";
    EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), E_FAIL) << "no resources: refused before any hardware object";
    // The subdevices stay registered with the port-class frame until the
    // device is removed; the starts here make none.
    g_miniportStatus = STATUS_NOT_IMPLEMENTED;
    const ULONG blocks = TvPoolTotalBlocks();
    const std::vector<ULONG> driverBlocks = DriverBlocks();
    profiles->GetDeviceProfile(&profile);
    const ULONG refs = profile.RefCount;

    RefusingSync refusing;
    struct Case {
        const char* step;
        IInterruptSync* sync;
        ULONG base;
        const char16_t* classIds;  // the card's first "CLSID_%02X" value
        HRESULT expected;
    } const cases[] = {
        {"no interrupt synchronizer", nullptr, base, nullptr, E_FAIL},
        {"no hardware-abstraction class id", sync, base, u"not a class id", E_OUTOFMEMORY},
        {"the hardware manager refuses the card", sync, base + 0x100, nullptr, E_OUTOFMEMORY},
        {"the interrupt cannot be registered", &refusing, base, nullptr, E_FAIL},
        {"every step succeeds, then the device stops", sync, base, nullptr, S_OK},
    };
    for (const Case& c : cases) {
        SetClassIdList(c.classIds != nullptr ? c.classIds : u"{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}");
        audio->SetIOResource(0, c.base, 0x40);
        if (c.sync != nullptr) audio->SetIRQResource(0, c.sync);
        audio->SetOsPrivateDeviceContext(&context);
        EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), c.expected) << c.step;
        audio->SetOsPrivateDeviceContext(nullptr);
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(audio->CheckEnabled(), S_OK) << c.step;
            EXPECT_EQ(audio->Stop(), S_OK);
        }
        EXPECT_EQ(audio->CheckEnabled(), E_FAIL) << c.step;
        EXPECT_EQ(audio->GetFeatureScale(), FEATURESCALE_NONE) << c.step;
        // Nothing is left of any tag, a full start and stop included.
        EXPECT_EQ(TvPoolTotalBlocks(), blocks) << c.step;
        EXPECT_EQ(DriverBlocks(), driverBlocks) << c.step;
        profiles->GetDeviceProfile(&profile);
        EXPECT_EQ(profile.RefCount, refs) << c.step;
        EXPECT_EQ(profile.InterruptSync, 0xFFFFFFFFu) << c.step;
        EXPECT_EQ(profile.BaseIOAddress, 0xFFFFFFFFu) << c.step;
    }
    SetClassIdList(u"{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}");

    // Then each allocation of the start fails in turn (the n-th of any
    // tag, the other drivers' included), until a start needs no more.
    ULONG failures = 0;
    for (ULONG pass = 0; pass < 1000; ++pass) {
        const ULONG at = TvPoolTotalBlocks();
        const ULONG ddk = TvPoolOutstandingBlocks(TV_TAG_DDK);
        audio->SetIOResource(0, base, 0x40);
        audio->SetIRQResource(0, sync);
        audio->SetOsPrivateDeviceContext(&context);
        TvPoolFailAllocationAfter(0, pass);
        const HRESULT hr = audio->Start(FEATURESCALE_TYPICAL);
        const bool faulted = TvPoolPendingFailures() == 0;
        TvPoolFailNextAllocations(0);
        audio->SetOsPrivateDeviceContext(nullptr);
        if (SUCCEEDED(hr))
            audio->Stop();  // a failure the start tolerates, or none
        else
            ++failures;
        EXPECT_EQ(audio->CheckEnabled(), E_FAIL) << pass;
        profiles->GetDeviceProfile(&profile);
        EXPECT_EQ(profile.RefCount, refs) << "allocation " << pass;
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), ddk) << "allocation " << pass;
        EXPECT_EQ(TvPoolTotalBlocks(), at) << "allocation " << pass;
        if (!faulted) break;
    }
    EXPECT_GT(failures, 5u);

    // And each allocation the machine counts (the kernel's and the HAL's
    // own objects too) refused in turn: a start that goes on has the
    // card's interrupt connected, else no buffer would ever finish.
    for (ULONG n = 1; n < 5000; ++n) {
        const ULONG at = TvPoolTotalBlocks();
        audio->SetIOResource(0, base, 0x40);
        audio->SetIRQResource(0, sync);
        audio->SetOsPrivateDeviceContext(&context);
        ASSERT_TRUE(TvHostMemorySimulate(std::to_string(n).c_str()));
        const HRESULT hr = audio->Start(FEATURESCALE_TYPICAL);
        const bool refused = TvHostMemoryLastRefused(nullptr, 0) != 0;
        TvHostMemorySimulate(nullptr);
        audio->SetOsPrivateDeviceContext(nullptr);
        if (SUCCEEDED(hr)) {
            EXPECT_NE(sync->GetKInterrupt(), nullptr) << "allocation " << n;
            audio->Stop();
        }
        EXPECT_EQ(audio->CheckEnabled(), E_FAIL) << n;
        EXPECT_EQ(TvPoolTotalBlocks(), at) << "allocation " << n;
        if (!refused) break;
    }

    audio->SetIOResource(0, base, 0x40);
    audio->SetIRQResource(0, sync);
    audio->SetOsPrivateDeviceContext(&context);
    EXPECT_EQ(audio->Start(FEATURESCALE_TYPICAL), S_OK);
    audio->SetOsPrivateDeviceContext(nullptr);
    EXPECT_EQ(audio->CheckEnabled(), S_OK);
    g_miniportStatus = STATUS_SUCCESS;
    audio->Release();
}

// A driver of the card's list whose load is refused memory fails the start
// as out of memory, though the card's own driver loads: the card would
// otherwise start without that driver and a request that needs it would
// fail later for a cause that is not its own. The driver listed first is
// the proxy, already loaded, under a class of the test's; its handshake's
// first request cannot be allocated. Nothing of the start is left.
TEST_F(CardTest, StartFailsWhenADriverLoadIsRefusedMemory)
{
    const char16_t kProxyClass[] = u"{5E1F0C2A-7B3D-4C8E-9A6F-1D2E3C4B5A69}";
    HANDLE key = CreateKey(
        std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\BinaryClassID\\") +
        kProxyClass);
    ASSERT_NE(key, nullptr);
    const ULONG serviceType = 0x3F, deviceType = PROXY_DEVICE_TYPE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ServiceType");
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, const_cast<ULONG*>(&serviceType), sizeof serviceType),
              STATUS_SUCCESS);
    RtlInitUnicodeString(&name, u"FileDeviceType");
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, const_cast<ULONG*>(&deviceType), sizeof deviceType),
              STATUS_SUCCESS);
    SetText(key, u"DeviceName", PROXY_DEVICE_NAME);
    SetText(key, u"ServiceName", u"TVPRXYNT");
    ZwClose(key);
    const char16_t kCardClass[] = u"{7A1E0B72-5C1D-4E0A-9F3B-2C5A0D1E4B01}";
    SetClassIdList(kProxyClass);
    SetClassIdList(kCardClass, u"CLSID_01");

    ITvAudioDevice* audio = Audio();
    IInterruptSync* sync = ProfileInterruptSync(audio);
    const ULONG base = audio->GetBaseIOAddr();
    ASSERT_EQ(audio->Stop(), S_OK);
    const ULONG blocks = TvPoolTotalBlocks();
    const std::vector<ULONG> driverBlocks = DriverBlocks();
    const ULONG kIrpTag = 'I' | 'r' << 8 | 'p' << 16 | ' ' << 24;
    TvPoolFailNextAllocationsWithTag(kIrpTag, 1);
    const HRESULT hr = StartAgain(audio, sync, base);
    const bool refused = TvPoolPendingFailures() == 0;
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_TRUE(refused);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    if (SUCCEEDED(hr)) audio->Stop();
    EXPECT_EQ(audio->CheckEnabled(), E_FAIL);
    EXPECT_EQ(TvPoolTotalBlocks(), blocks);
    EXPECT_EQ(DriverBlocks(), driverBlocks);

    EXPECT_EQ(StartAgain(audio, sync, base), S_OK) << "both drivers load";
    EXPECT_EQ(audio->CheckEnabled(), S_OK);
    audio->Release();
    SetClassIdList(kCardClass);
    SetClassIdList(u"{C0ED8FA1-F81D-11D2-BA9A-0060970543BF}", u"CLSID_01");  // the machine's own
}

}  // namespace

namespace {

const GUID kEdgeRenderer = {0x3C1F77D0, 0x52A4, 0x4E61, {0x8B, 0x07, 0x19, 0xD2, 0x6E, 0x40, 0xA5, 0x3B}};

// A device for installers made outside the card's configuration: the
// card's device object as its context and one miniport installer that a
// port installer's connection names.
class InstallerHost final : public StubTvAudioDevice {
public:
    InstallerHost(IasOSSrv* os, PDEVICE_OBJECT fdo) : os_(os), context_{nullptr, fdo, nullptr, nullptr} {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (!IsEqualGUID(iid, IID_IasOSSrv)) return E_NOINTERFACE;
        os_->AddRef();
        *out = os_;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return 0xE000; }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return &context_; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID, const WCHAR*, REFGUID component, void** out) override
    {
        for (auto& [id, object] : objects)
            if (IsEqualGUID(id, component)) {
                object->AddRef();
                *out = object;
                return S_OK;
            }
        if (miniport == nullptr || !IsEqualGUID(component, DEVICE_MiniportTopology)) return E_FAIL;
        miniport->AddRef();
        *out = miniport;
        return S_OK;
    }
    ITvFeatureSet* miniport = nullptr;
    std::vector<std::pair<GUID, ITvFeatureSet*>> objects;  // other installers, by component id
    long refs = 1;

private:
    IasOSSrv* os_;
    TvOsPrivateContext context_;
};

HRESULT SetValue(ITvFeatureSet* set, const GUID& feature, const void* data, ULONG size)
{
    Property_Value_Format value = {size, 0, const_cast<void*>(data), 1};
    return set->SetFeature(feature, &value);
}

ULONG StatusOf(ITvFeatureSet* installer)
{
    void* face = nullptr;
    if (FAILED(installer->QueryInterface(IID_IObject, &face)) || face == nullptr) return 0xFFFFFFFF;
    CDeviceInstallerBase* base = CDeviceInstallerBase::FromObject(face);
    const ULONG status = base != nullptr && base->AsPort() != nullptr ? base->AsPort()->Status() : 0xFFFFFFFF;
    static_cast<ITvFeatureSet*>(face)->Release();
    return status;
}

bool PortExists(ITvFeatureSet* installer)
{
    void* face = nullptr;
    if (FAILED(installer->QueryInterface(IID_IObject, &face)) || face == nullptr) return false;
    CDeviceInstallerBase* base = CDeviceInstallerBase::FromObject(face);
    IUnknown* port = nullptr;
    const bool made = base != nullptr && base->AsPort() != nullptr &&
                      NT_SUCCESS(base->AsPort()->QueryPort(IID_IUnknown, reinterpret_cast<void**>(&port)));
    if (port != nullptr) port->Release();
    static_cast<ITvFeatureSet*>(face)->Release();
    return made;
}

bool Registered(PDEVICE_OBJECT fdo, const std::u16string& name)
{
    PPC_SUBDEVICE_TABLE table = PcDeviceExtension(fdo)->SubdeviceTable;
    for (ULONG i = 0; i < table->SubdeviceCount; ++i)
        if (std::u16string(table->Entries[i].Name) == name) return true;
    return false;
}

// Sets "DisableFlags" of a registered subdevice's audio interface.
void SetDisableFlags(PDEVICE_OBJECT fdo, const std::u16string& name, ULONG flags)
{
    PWSTR links = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, PcDeviceExtension(fdo)->PhysicalDeviceObject, 0, &links),
              STATUS_SUCCESS);
    bool found = false;
    for (PWSTR link = links; *link != 0; link += std::u16string(link).size() + 1) {
        const std::u16string text(link);
        if (text.size() <= name.size() || text.substr(text.size() - name.size() - 1) != u"\\" + name) continue;
        UNICODE_STRING linkName;
        RtlInitUnicodeString(&linkName, link);
        HANDLE key = nullptr, parameters = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING subkey, value;
        RtlInitUnicodeString(&subkey, u"Device Parameters");
        RtlInitUnicodeString(&value, u"DisableFlags");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &subkey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, nullptr);
        EXPECT_EQ(ZwCreateKey(&parameters, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ZwSetValueKey(parameters, &value, 0, REG_DWORD, &flags, sizeof flags), STATUS_SUCCESS);
        ZwClose(parameters);
        ZwClose(key);
        found = true;
        break;
    }
    ExFreePool(links);
    EXPECT_TRUE(found) << "no audio interface of the subdevice";
}

// A port installer's two commits by start type: start type 0 starts at the
// first, start type 1 makes the port at the first and registers the
// subdevice at the final one; a disabled subdevice is not made (status 3),
// a port that cannot be made (no miniport, no memory) or whose connected
// ports cannot all be locked fails (status 5 at once, status 4 then 5 with
// start type 1). A lock that fails part way unlocks the ports it locked:
// the peer, made with start type 1, lets its port go at its final commit.
TEST_F(CardTest, PortInstallerCommitsByStartTypeAndStatus)
{
    enum : ULONG { Created = 1, Started = 2, Disabled = 3, CreateFailed = 4, StartFailed = 5 };
    enum Fault { None, NoMemory, MissingPeer };
    struct Case {
        const char* name;
        const GUID* port;
        ULONG startType;
        const char16_t* subdevice;  // "Topology" is the card's own, disabled here
        bool connected;
        Fault fault;
        HRESULT first;
        ULONG afterFirst;
        bool portAfterFirst, registeredAfterFirst;
        HRESULT final;
        ULONG afterFinal;
        bool registeredAfterFinal;
    };
    // clang-format off
    const Case cases[] = {
        {"start type 0",                 &DEVICE_PortTopology, 0, u"Edge0",    true,  None,        S_OK,   Started,      true,  true,  S_OK,   Started,     true},
        {"start type 1",                 &DEVICE_PortTopology, 1, u"Edge1",    true,  None,        S_OK,   Created,      true,  false, S_OK,   Started,     true},
        {"start type 0, disabled",       &DEVICE_PortTopology, 0, u"Topology", true,  None,        E_FAIL, Disabled,     false, true,  E_FAIL, Disabled,    true},
        {"start type 1, disabled",       &DEVICE_PortTopology, 1, u"Topology", true,  None,        E_FAIL, Disabled,     false, true,  E_FAIL, StartFailed, true},
        {"start type 0, DirectMusic",    &DEVICE_PortDMus,     0, u"Edge2",    true,  None,        E_FAIL, StartFailed,  false, false, E_FAIL, StartFailed, false},
        {"start type 1, DirectMusic",    &DEVICE_PortDMus,     1, u"Edge3",    true,  None,        E_FAIL, CreateFailed, false, false, E_FAIL, StartFailed, false},
        {"start type 0, no miniport",    &DEVICE_PortTopology, 0, u"Edge4",    false, None,        E_FAIL, StartFailed,  false, false, E_FAIL, StartFailed, false},
        {"start type 1, no miniport",    &DEVICE_PortTopology, 1, u"Edge5",    false, None,        E_FAIL, CreateFailed, false, false, E_FAIL, StartFailed, false},
        {"start type 2",                 &DEVICE_PortTopology, 2, u"Edge6",    true,  None,        E_FAIL, 0,            false, false, E_FAIL, 0,           false},
        {"start type 0, no memory",      &DEVICE_PortTopology, 0, u"Edge7",    true,  NoMemory,    E_FAIL, StartFailed,  false, false, E_FAIL, StartFailed, false},
        {"start type 1, no memory",      &DEVICE_PortTopology, 1, u"Edge8",    true,  NoMemory,    E_FAIL, CreateFailed, false, false, E_FAIL, StartFailed, false},
        {"start type 0, missing peer",   &DEVICE_PortTopology, 0, u"Edge9",    true,  MissingPeer, E_FAIL, StartFailed,  true,  false, E_FAIL, StartFailed, false},
        {"start type 1, missing peer",   &DEVICE_PortTopology, 1, u"Edge10",   true,  MissingPeer, E_FAIL, CreateFailed, true,  false, E_FAIL, StartFailed, false},
    };
    // clang-format on
    const GUID kPeerPort = {0x3C1F77D2, 0x52A4, 0x4E61, {0x8B, 0x07, 0x19, 0xD2, 0x6E, 0x40, 0xA5, 0x3B}};
    const GUID kMissingPort = {0x3C1F77D3, 0x52A4, 0x4E61, {0x8B, 0x07, 0x19, 0xD2, 0x6E, 0x40, 0xA5, 0x3B}};
    ASSERT_NO_FATAL_FAILURE(SetDisableFlags(Fdo(), u"Topology", 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerHost host(os_, Fdo());
        ITvFeatureSet* miniport = nullptr;
        ASSERT_EQ(NewMiniportDeviceInstaller(&host, DEVICE_MiniportTopology, reinterpret_cast<void**>(&miniport)),
                  STATUS_SUCCESS);
        const ULONG zero = 0, one = 1;
        ASSERT_EQ(SetValue(miniport, FEATUREUID_StartType, &zero, 4), S_OK);
        ASSERT_EQ(miniport->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        host.miniport = miniport;

        WCHAR renderer[TV_RENDERER_NAME_CHARS] = u"Edges";
        GUID connection = DEVICE_MiniportTopology;
        auto makePort = [&](const GUID& kind, const char16_t* subdevice, const ULONG* startType) {
            ITvFeatureSet* installer = nullptr;
            EXPECT_EQ(NewPortDeviceInstaller(&host, kind, reinterpret_cast<void**>(&installer)), STATUS_SUCCESS);
            installer->SetRenderer(kEdgeRenderer, renderer);
            if (c.connected) installer->SetConnection(&connection, 1);
            WCHAR name[32] = {};
            std::char_traits<char16_t>::copy(name, subdevice, std::char_traits<char16_t>::length(subdevice));
            EXPECT_EQ(SetValue(installer, FEATUREUID_SubDeviceName, name, sizeof name), S_OK);
            EXPECT_EQ(SetValue(installer, FEATUREUID_StartType, startType, 4), S_OK);
            return installer;
        };
        ITvFeatureSet* port = makePort(*c.port, c.subdevice, &c.startType);
        ASSERT_NE(port, nullptr);
        ITvFeatureSet* peer = nullptr;
        if (c.fault == MissingPeer) {
            // Connections to a port installer with its port made, then to a
            // component the renderer does not have.
            const std::u16string name = std::u16string(c.subdevice) + u"Peer";
            peer = makePort(DEVICE_PortTopology, name.c_str(), &one);
            ASSERT_NE(peer, nullptr);
            ASSERT_EQ(peer->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
            host.objects.push_back({kPeerPort, peer});
            const PhysicalConnection records[2] = {{kEdgeRenderer, u"Edges", kPeerPort, 0},
                                                   {kEdgeRenderer, u"Edges", kMissingPort, 0}};
            const ULONG two = 2;
            ASSERT_EQ(SetValue(port, FEATUREUID_PhysicalConnectionCount, &two, 4), S_OK);
            ASSERT_EQ(SetValue(port, FEATUREUID_PhysicalConnectionList, records, sizeof records), S_OK);
        }

        if (c.fault == NoMemory) TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);  // the port's block
        EXPECT_EQ(port->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), c.first);
        EXPECT_EQ(TvPoolPendingFailures(), 0u);
        TvPoolFailNextAllocations(0);
        EXPECT_EQ(StatusOf(port), c.afterFirst);
        EXPECT_EQ(PortExists(port), c.portAfterFirst);
        EXPECT_EQ(Registered(Fdo(), c.subdevice), c.registeredAfterFirst);
        EXPECT_EQ(port->CommitFeature(FMGR_STATE_FINAL), c.final);
        EXPECT_EQ(StatusOf(port), c.afterFinal);
        EXPECT_EQ(Registered(Fdo(), c.subdevice), c.registeredAfterFinal);
        EXPECT_FALSE(PortExists(port)) << "the installer lets its port go after the final commit";
        if (peer != nullptr) {
            EXPECT_EQ(peer->CommitFeature(FMGR_STATE_FINAL), S_OK);
            EXPECT_FALSE(PortExists(peer)) << "the failed lock left the peer locked";
            host.objects.clear();
            peer->Release();
        }

        EXPECT_EQ(miniport->CommitFeature(FMGR_STATE_FINAL), S_OK);
        host.miniport = nullptr;
        port->Release();
        miniport->Release();
        EXPECT_EQ(host.refs, 1) << "every installer released the device";
    }
    SetDisableFlags(Fdo(), u"Topology", 0);
}

// A topology filter's pins as the port installers pick them: the first
// audio input, the first synthesizer input, the first audio output.
const PCPIN_DESCRIPTOR kConnectPins[] = {
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER),         // 0 speakers
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_SYNTHESIZER_PIN),  // 1 synthesizer in
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),            // 2 audio in: the wave output's way in
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),           // 3 audio out: the wave input's source
    PCTEST_TOPOLOGY_PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),            // 4 a second audio in, never picked
};
const PCFILTER_DESCRIPTOR kConnectFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 5, kConnectPins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr,
    0, nullptr};

// A wave and a MIDI port installer whose physical connection names the
// started topology port installer connect to its pins: the topology's audio
// output to the wave port's pin 1, the wave port's pin 3 to the topology's
// audio input, the MIDI port's pin 1 to the synthesizer input. These set
// the mixer lines' targets that a user-mode mixer program reads.
TEST_F(CardTest, PortInstallersConnectStreamsToTheTopologysPins)
{
    const GUID kTopologyPort = {0x3C1F77D1, 0x52A4, 0x4E61, {0x8B, 0x07, 0x19, 0xD2, 0x6E, 0x40, 0xA5, 0x3B}};
    InstallerHost host(os_, Fdo());
    g_topologyFilter = &kConnectFilter;
    std::vector<ITvFeatureSet*> made;
    auto install = [&](bool port, const GUID& kind, const GUID& miniport, const char16_t* subdevice,
                       const PhysicalConnection* peer) -> ITvFeatureSet* {
        ITvFeatureSet* installer = nullptr;
        EXPECT_EQ(port ? NewPortDeviceInstaller(&host, kind, reinterpret_cast<void**>(&installer))
                       : NewMiniportDeviceInstaller(&host, kind, reinterpret_cast<void**>(&installer)),
                  STATUS_SUCCESS);
        if (installer == nullptr) return nullptr;
        made.push_back(installer);
        const ULONG zero = 0, one = 1;
        SetValue(installer, FEATUREUID_StartType, &zero, 4);
        if (port) {
            WCHAR renderer[TV_RENDERER_NAME_CHARS] = u"Edges";
            installer->SetRenderer(kEdgeRenderer, renderer);
            GUID connection = miniport;
            installer->SetConnection(&connection, 1);
            WCHAR name[32] = {};
            std::char_traits<char16_t>::copy(name, subdevice, std::char_traits<char16_t>::length(subdevice));
            SetValue(installer, FEATUREUID_SubDeviceName, name, sizeof name);
            if (peer != nullptr) {
                SetValue(installer, FEATUREUID_PhysicalConnectionCount, &one, 4);
                SetValue(installer, FEATUREUID_PhysicalConnectionList, peer, sizeof *peer);
            }
        }
        EXPECT_EQ(installer->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
        return installer;
    };
    host.objects.push_back(
        {DEVICE_MiniportWavePci, install(false, DEVICE_MiniportWavePci, GUID_NULL, nullptr, nullptr)});
    host.objects.push_back(
        {DEVICE_MiniportMidiUart, install(false, DEVICE_MiniportMidiUart, GUID_NULL, nullptr, nullptr)});
    host.miniport = install(false, DEVICE_MiniportTopology, GUID_NULL, nullptr, nullptr);
    ITvFeatureSet* topology = install(true, DEVICE_PortTopology, DEVICE_MiniportTopology, u"EdgeMixer", nullptr);
    ASSERT_EQ(StatusOf(topology), 2u);
    host.objects.push_back({kTopologyPort, topology});

    PhysicalConnection peer = {kEdgeRenderer, u"Edges", kTopologyPort, 0};
    g_connections.clear();
    ITvFeatureSet* wave = install(true, DEVICE_PortWavePci, DEVICE_MiniportWavePci, u"EdgeWave", &peer);
    EXPECT_EQ(StatusOf(wave), 2u);
    EXPECT_EQ(g_connections, (std::vector<Connection>{{true, 3, false, 1}, {false, 3, true, 2}}));
    g_connections.clear();
    ITvFeatureSet* midi = install(true, DEVICE_PortMidi, DEVICE_MiniportMidiUart, u"EdgeMidi", &peer);
    EXPECT_EQ(StatusOf(midi), 2u);
    EXPECT_EQ(g_connections, (std::vector<Connection>{{false, 1, true, 1}}));

    for (ITvFeatureSet* installer : made) installer->CommitFeature(FMGR_STATE_FINAL);
    host.objects.clear();
    host.miniport = nullptr;
    for (ITvFeatureSet* installer : made) installer->Release();
    g_topologyFilter = &kWaveFilter;
    EXPECT_EQ(host.refs, 1) << "every installer released the device";
}

}  // namespace
