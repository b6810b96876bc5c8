// The port-class driver routines with a test adapter on the simulated PCI
// bus: the adapter's device is added and started through the emulated
// start with translated resources, makes its three ports and registers
// them; then the device-interface registry, physical connections, the stop
// request, power requests, "Device Parameters" and user buffers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pnpentry.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::Double;

// ---- A test adapter ------------------------------------------------------------------

class PowerDouble : public Double<IAdapterPowerManager> {
public:
    // Returned by QueryPowerChangeState. A test sets a failure here to have the adapter refuse a
    // new power state.
    NTSTATUS answer = STATUS_SUCCESS;
    // Must point at a log before the first power request, since both power methods push to it
    // without a check. StartDevice sets it before it registers the object.
    std::vector<std::string>* log = nullptr;
    void STDMETHODCALLTYPE PowerChangeState(POWER_STATE s) override
    {
        // DeviceState is logged as its number: PowerDeviceD0 is 1 and PowerDeviceD3 is 4, so a
        // change to D3 reads "adapter change 4".
        log->push_back("adapter change " + std::to_string(s.DeviceState));
    }
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE s) override
    {
        // Logged before the answer is given, so a refused query leaves its entry too.
        log->push_back("adapter query " + std::to_string(s.DeviceState));
        return answer;
    }
    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PVOID) override { return STATUS_SUCCESS; }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IAdapterPowerManagment}; }
};

// A miniport that logs the power requests its port forwards.
class PoweredWaveMiniport : public pctest::WaveMiniportDouble {
public:
    // The same vector as the adapter's power manager writes to, so one log shows the order of
    // calls across both objects.
    std::vector<std::string>* log = nullptr;
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // The power interface is the embedded notify member, not this object. The reference is
        // still taken on the miniport, because Notify has no count of its own and its Release
        // comes back here.
        if (IsEqualGUID(iid, IID_IPowerNotify)) {
            *out = &notify;
            AddRef();
            return STATUS_SUCCESS;
        }
        return WaveMiniportDouble::QueryInterface(iid, out);
    }
    // Lives inside the miniport and shares its lifetime: AddRef and Release go to the owner, so a
    // port holding only this interface keeps the whole miniport alive. The owner pointer is set to
    // this object when it is constructed, so a copied miniport would have a notify that still
    // points at the first one.
    struct Notify : IPowerNotify {
        explicit Notify(PoweredWaveMiniport* o) : owner(o) {}
        PoweredWaveMiniport* owner;
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return STATUS_NOT_IMPLEMENTED; }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner->Release(); }
        void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE s) override
        {
            owner->log->push_back("wave miniport " + std::to_string(s.DeviceState));
        }
    } notify{this};
};

// The speakers' name, looked up under MediaCategories.
TV_DEFINE_GUID(kNameSpeakers, 0x7A1E0005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5);

// The position in this array is the pin number: pin 0 takes data in, pin 1 sends it out to the
// speakers. Only pin 1 has a name GUID, the one for which the mixer test loads a "Name" value.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    {0,
     0,
     0,
     nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, 0,
      nullptr}},
    {0,
     0,
     0,
     nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      &kNameSpeakers, 0, nullptr}},
};
// The pin count of 2 is written by hand and has to match kTopologyPins. The filter has no nodes
// and no connections, so those counts are 0 beside null pointers.
const PCFILTER_DESCRIPTOR kSmallTopology = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyPins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr,
    0, nullptr};

// What the driver callbacks leave behind for the tests. It is global because AddDevice and
// StartDevice have fixed signatures with no room for a context. The interface and miniport
// pointers each stand for one reference owned by the adapter, which TearDown gives back.
struct Adapter {
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated, untranslated;
    IPort* ports[3] = {};
    PoweredWaveMiniport* wave = nullptr;
    pctest::MidiMiniportDouble* midi = nullptr;
    pctest::TopologyMiniportDouble* topology = nullptr;
    PowerDouble* power = nullptr;
    std::vector<std::string> log;
    // Checked once the resources are recorded and before any port is made, so a failure here
    // leaves ports, miniports and power manager null.
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS lateStatus = STATUS_SUCCESS;  // once the ports are registered
} g_adapter;

// Shares its index with the classes and miniports in StartDevice and with g_adapter.ports: 0 is
// wave, 1 topology, 2 MIDI. Tests pick ports by these numbers.
const WCHAR* const kNames[] = {u"Wave", u"Topology", u"MIDI"};

// Records the resources, then makes, initializes and registers the three ports. Its checks are
// EXPECT, not ASSERT, because a fatal assertion returns without a value and cannot be used in a
// function that returns a status.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT fdo, PIRP irp, IResourceList* resources)
{
    EXPECT_NE(irp, nullptr);
    // The descriptors are copied out by value, as the tests read them after this routine has
    // returned. Both vectors grow together, so index i names the same resource in each.
    for (ULONG i = 0; i < resources->NumberOfEntries(); ++i) {
        const PCM_RESOURCE_LIST t = resources->TranslatedList();
        const PCM_RESOURCE_LIST u = resources->UntranslatedList();
        g_adapter.translated.push_back(t->List[0].PartialResourceList.PartialDescriptors[i]);
        g_adapter.untranslated.push_back(u->List[0].PartialResourceList.PartialDescriptors[i]);
    }
    if (!NT_SUCCESS(g_adapter.startStatus)) return g_adapter.startStatus;
    // Each object made with new starts with one reference, the adapter's. A port takes its own on
    // the miniport, which is why the count is back at 1 once the port has let go.
    g_adapter.wave = new PoweredWaveMiniport;
    g_adapter.wave->log = &g_adapter.log;
    g_adapter.topology = new pctest::TopologyMiniportDouble(&kSmallTopology);
    g_adapter.midi = new pctest::MidiMiniportDouble;
    const GUID* classes[] = {&CLSID_PortWavePci, &CLSID_PortTopology, &CLSID_PortMidi};
    IUnknown* miniports[] = {g_adapter.wave, g_adapter.topology, g_adapter.midi};
    // The order matters: a port is created, then bound to its miniport and resources by Init, and
    // only then registered under a name by which it can be opened.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PcNewPort(&g_adapter.ports[i], *classes[i]), STATUS_SUCCESS);
        EXPECT_EQ(g_adapter.ports[i]->Init(fdo, irp, miniports[i], nullptr, resources), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(fdo, kNames[i], g_adapter.ports[i]), STATUS_SUCCESS);
    }
    // Leaves before the power manager is made, so g_adapter.power is null in this case while the
    // ports and miniports exist.
    if (!NT_SUCCESS(g_adapter.lateStatus)) return g_adapter.lateStatus;
    // The log is attached before registration, because from then on the port class may call the
    // object.
    g_adapter.power = new PowerDouble;
    g_adapter.power->log = &g_adapter.log;
    EXPECT_EQ(PcRegisterAdapterPowerManagement(g_adapter.power, fdo), STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    g_adapter.pdo = pdo;
    // The 16 is the size of the subdevice table: it comes back as MaxSubdevices, and the
    // registration test fills the table up to it.
    const NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, 16, 380);
    // DeviceObject is the head of the driver's device list, so it has to be read after
    // PcAddAdapterDevice has created the device.
    g_adapter.fdo = driver->DeviceObject;
    return status;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    // No device exists yet at this point; AddDevice is only handed over. It runs when the card on
    // the simulated bus is given to the driver, which Load checks by looking at g_adapter.fdo.
    return PcInitializeAdapterDriver(driver, path, AddDevice);
}

namespace {

// The address space the start handler last asked the HAL to translate a
// port range in (1: I/O space).
ULONG gAddressSpaceAsked = 0xFFFFFFFF;

}  // namespace

// The HAL's routine as this program sees it: noted, then the stand-in's own.
extern "C" BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE interfaceType, ULONG busNumber,
                                                PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                                                PPHYSICAL_ADDRESS translated)
{
    // Read before the call is passed on, because addressSpace is both input and output and may
    // hold a different value afterwards.
    gAddressSpaceAsked = *addressSpace;
    using Routine = BOOLEAN(NTAPI*)(INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS, PULONG, PPHYSICAL_ADDRESS);
    // RTLD_NEXT skips this program's own definition and finds the next one in the search order; a
    // plain lookup could find this function again and recurse without end. It relies on the HAL's
    // routine being in a shared library. The static keeps the lookup to the first call.
    static const auto hal = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "HalTranslateBusAddress"));
    return hal(interfaceType, busNumber, busAddress, addressSpace, translated);
}

namespace {

// Two keys without values, which SetUp loads into the freshly emptied registry. The size passed
// there is one less than sizeof, to leave out the terminating null.
const char kSystemKeys[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";
// The card sits in a new slot for every test: the device-interface registry
// outlives a test's devices, and names them by their slot.
const char kMachine[] =
    "[0:%u.0]\nvendor = 0x7A1E\ndevice = 0x0B72\nrevision = 0x01\n"
    "subsystem_vendor = 0x7A1E\nsubsystem = 0x0021\ninterrupt_line = 11\ninterrupt_pin = 1\n"
    "bar0 = io 0xE000 0x40\nbar1 = mem 0xF4000000 0x4000\n";

// SetUp only prepares the registry and the bus. A test calls Load itself, so that it can first
// choose a failing start or add registry values.
class PcDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Assigning a fresh Adapter drops the old pointers without releasing them, so it counts on
        // TearDown having run after the test before.
        g_adapter = Adapter{};
        TvRegReset();
        ASSERT_EQ(TvRegLoadText(kSystemKeys, sizeof kSystemKeys - 1, nullptr), STATUS_SUCCESS);
        TvHalPciReset();
        static unsigned slot = 0;
        char machine[sizeof kMachine + 8];
        // The remainder is taken before the 1 is added, so slots run from 1 to 30: the first test
        // gets slot 1, the thirtieth slot 30, and the next one slot 1 again. At most two digits
        // replace the two characters of %u, so the text always fits.
        const int length = std::snprintf(machine, sizeof machine, kMachine, 1 + slot++ % 30);
        std::string error;
        ASSERT_EQ(TvHalPciLoadText(machine, SIZE_T(length), &error), STATUS_SUCCESS) << error;
    }
    void TearDown() override
    {
        // Only the adapter's own references are dropped here. Entries are null when the start
        // failed early or the test did not load the driver.
        for (IPort*& port : g_adapter.ports)
            if (port != nullptr) port->Release();
        // The list type is spelled out because the four pointers have different types, from which
        // no common element type could be deduced.
        for (IUnknown* miniport :
             std::initializer_list<IUnknown*>{g_adapter.wave, g_adapter.topology, g_adapter.midi, g_adapter.power})
            if (miniport != nullptr) miniport->Release();
        // Null when the test ended before the driver was created, for example on a failed
        // assertion in SetUp, after which TearDown still runs.
        if (driver_ == nullptr) return;
        // The device goes without a removal request, so what its extension
        // holds is let go here: the port class keeps the adapter's power
        // manager for the device's life.
        if (g_adapter.fdo != nullptr && Extension()->AdapterPowerManagement != nullptr) {
            Extension()->AdapterPowerManagement->Release();
            Extension()->AdapterPowerManagement = nullptr;
        }
        // IoDetachDevice takes the lower device of the pair, so the bus's device is passed and not
        // the adapter's own. This has to come before the driver and its devices are deleted.
        if (g_adapter.pdo != nullptr && g_adapter.pdo->AttachedDevice != nullptr) IoDetachDevice(g_adapter.pdo);
        TvIoDeleteDriver(driver_);
    }
    void Load()
    {
        static int serial = 0;
        // The letter moves on with every load, A to Z and then round again, so that consecutive
        // tests do not use the same driver object name.
        std::u16string name = u"\\Driver\\PcDriver" + std::u16string(1, char16_t(u'A' + serial++ % 26));
        ASSERT_EQ(TvIoCreateDriver(name.c_str(), DriverEntry_,
                                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT", &driver_),
                  STATUS_SUCCESS);
        // Holds even in the tests whose start fails: the device is added before it is started, and
        // it stays.
        ASSERT_NE(g_adapter.fdo, nullptr);
    }
    // Usable only after Load, when g_adapter.fdo is set.
    PPC_DEVICE_EXTENSION Extension() const { return PcDeviceExtension(g_adapter.fdo); }
    // Sends one request to the adapter's device and waits for it. The carried status is put into
    // the request beforehand, so a handler that completes it untouched hands the same value back:
    // a read carrying STATUS_END_OF_FILE returns STATUS_END_OF_FILE.
    NTSTATUS Send(UCHAR major, UCHAR minor, NTSTATUS carried = STATUS_NOT_SUPPORTED)
    {
        PIRP irp = CreateIrp(g_adapter.fdo, major, minor);
        irp->IoStatus.Status = carried;
        const NTSTATUS status = SendIrpSynchronous(g_adapter.fdo, irp);
        DestroyIrp(irp);
        return status;
    }
    // The names registered under a category for the card, in order.
    std::vector<std::u16string> Interfaces(const GUID& category)
    {
        std::vector<std::u16string> names;
        PWSTR list = nullptr;
        // A failed lookup gives an empty vector, the same as a category with nothing registered.
        if (!NT_SUCCESS(IoGetDeviceInterfaces(&category, g_adapter.pdo, 0, &list))) return names;
        // The list holds null-terminated strings back to back and ends with an empty one. What
        // follows the last backslash of each link is the subdevice's name, such as Wave. Stepping
        // by size() + 1 passes the terminator and lands on the next string or on the end.
        for (PWSTR p = list; *p != 0;) {
            std::u16string s(p);
            names.push_back(s.substr(s.rfind(u'\\') + 1));
            p += s.size() + 1;
        }
        // The list was allocated for the caller, who has to free it.
        ExFreePool(list);
        return names;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(PcDriverTest, AdapterIsStartedWithTranslatedResourcesAndRegistersItsPorts)
{
    Load();
    EXPECT_TRUE(g_adapter.fdo->Flags & DO_DIRECT_IO);
    // The I/O manager refuses to open a device while this flag is set, so it has to be cleared
    // once the device is added.
    EXPECT_FALSE(g_adapter.fdo->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(Extension()->PhysicalDeviceObject, g_adapter.pdo);
    // The next lower device is the bus's own, so nothing sits between the adapter's device and the
    // card.
    EXPECT_EQ(Extension()->NextDeviceObject, g_adapter.pdo);
    EXPECT_EQ(Extension()->DevicePowerState, PowerDeviceD0);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL})
        EXPECT_NE(driver_->MajorFunction[major], nullptr);

    // Port and interrupt translated, memory as it was.
    ASSERT_EQ(g_adapter.translated.size(), 3u);
    bool sawPort = false, sawInterrupt = false, sawMemory = false;
    for (size_t i = 0; i < g_adapter.translated.size(); ++i) {
        const auto& t = g_adapter.translated[i];
        const auto& u = g_adapter.untranslated[i];
        if (t.Type == CmResourceTypePort) {
            sawPort = true;
            EXPECT_EQ(t.u.Port.Start.QuadPart, 0xE000);
            // Holds the address space of the latest translation only. The HAL routine above notes
            // it on its way through.
            EXPECT_EQ(gAddressSpaceAsked, 1u) << "a port range is translated in I/O space";
        } else if (t.Type == CmResourceTypeInterrupt) {
            sawInterrupt = true;
            EXPECT_EQ(u.u.Interrupt.Level, 11u);
            EXPECT_EQ(t.u.Interrupt.Vector, 0x30u + 11) << "IRQ n is vector 0x30 + n";
            EXPECT_EQ(t.u.Interrupt.Level, 27u - 11) << "at IRQL 27 - n";
            EXPECT_EQ(t.u.Interrupt.Affinity, 1u);
        } else if (t.Type == CmResourceTypeMemory) {
            sawMemory = true;
            // Compares the descriptors byte for byte, so a change in flags or share disposition
            // would be noticed as well as one in address or length.
            EXPECT_EQ(std::memcmp(&t, &u, sizeof t), 0);
        }
    }
    EXPECT_TRUE(sawPort && sawInterrupt && sawMemory);

    // Every subdevice under all four categories, in registration order.
    const std::vector<std::u16string> names{u"Wave", u"Topology", u"MIDI"};
    // (The registry outlives a test's devices: the newest names are this test's.)
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE, &KSCATEGORY_TOPOLOGY}) {
        const std::vector<std::u16string> all = Interfaces(*category);
        // Fatal on purpose: with fewer than three names, end() - 3 below would point before the
        // start of the vector.
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(std::vector<std::u16string>(all.end() - 3, all.end()), names);
    }
    PPC_SUBDEVICE_TABLE table = Extension()->SubdeviceTable;
    ASSERT_EQ(table->SubdeviceCount, 3u);
    EXPECT_EQ(table->MaxSubdevices, 16u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(std::u16string(table->Entries[i].Name), names[i]);
        // Both sides are cast to IUnknown so that pointers of the same type are compared, whatever
        // interface type the table uses.
        EXPECT_EQ(static_cast<IUnknown*>(table->Entries[i].Port), static_cast<IUnknown*>(g_adapter.ports[i]));
        EXPECT_EQ(table->Entries[i].PhysicalDeviceObject, g_adapter.pdo);
    }

    // Reads and writes are completed at once with their own status; the
    // translator refuses an open that names no subdevice and a request on
    // no handle.
    EXPECT_EQ(Send(IRP_MJ_READ, 0, STATUS_END_OF_FILE), STATUS_END_OF_FILE);
    EXPECT_EQ(Send(IRP_MJ_WRITE, 0, STATUS_SUCCESS), STATUS_SUCCESS);
    EXPECT_EQ(Send(IRP_MJ_CREATE, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(IRP_MJ_DEVICE_CONTROL, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(PcDriverTest, StopReleasesThePortsAndKeepsTheNames)
{
    Load();
    // Taken before the stop, so the check below is on the difference and does not depend on how
    // many references the running port holds.
    const LONG waveRefs = g_adapter.wave->Refs();
    // Plug and play requests travel as internal device control here, with the PNP_MN code as the
    // minor function.
    ASSERT_EQ(Send(IRP_MJ_INTERNAL_DEVICE_CONTROL, PNP_MN_STOP_DEVICE), STATUS_SUCCESS);
    PPC_SUBDEVICE_TABLE table = Extension()->SubdeviceTable;
    EXPECT_EQ(table->SubdeviceCount, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        // The entry keeps its slot and its name and loses only the port, so the count stays at 3
        // and code that walks the table must expect a null Port.
        EXPECT_EQ(table->Entries[i].Port, nullptr);
        EXPECT_EQ(std::u16string(table->Entries[i].Name), kNames[i]);
    }
    EXPECT_EQ(g_adapter.wave->Refs(), waveRefs - 1) << "the port let its miniport go";
    EXPECT_EQ(pctest::RefCount(g_adapter.ports[0]), 1u) << "only the adapter's reference is left";
}

TEST_F(PcDriverTest, PowerRequestsAskTheAdapterFirst)
{
    Load();
    // Refused: no port hears of it and the state stays.
    g_adapter.power->answer = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(PcRequestNewPowerState(g_adapter.fdo, PowerDeviceD3), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(g_adapter.log, (std::vector<std::string>{"adapter query 4"}));
    EXPECT_EQ(Extension()->DevicePowerState, PowerDeviceD0);

    g_adapter.log.clear();
    g_adapter.power->answer = STATUS_SUCCESS;
    EXPECT_EQ(PcRequestNewPowerState(g_adapter.fdo, PowerDeviceD3), STATUS_SUCCESS);
    // A granted request goes through three steps: the adapter is asked, the port tells its
    // miniport, and then the adapter makes the change. The order is the same on the way back up to
    // D0, checked below.
    EXPECT_EQ(g_adapter.log, (std::vector<std::string>{"adapter query 4", "wave miniport 4", "adapter change 4"}));
    EXPECT_EQ(Extension()->DevicePowerState, PowerDeviceD3);

    g_adapter.log.clear();
    EXPECT_EQ(PcRequestNewPowerState(g_adapter.fdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_TRUE(g_adapter.log.empty()) << "the current state does nothing";
    EXPECT_EQ(PcRequestNewPowerState(g_adapter.fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(g_adapter.log, (std::vector<std::string>{"adapter query 1", "wave miniport 1", "adapter change 1"}));
    EXPECT_EQ(Extension()->DevicePowerState, PowerDeviceD0);
}

TEST_F(PcDriverTest, SubdeviceRegistrationRefusesWhatCannotFit)
{
    Load();
    const std::u16string longest(PNP_MAX_REFERENCE_CHARS, u'n');
    const std::u16string tooLong(PNP_MAX_REFERENCE_CHARS + 1, u'n');
    const struct {
        const WCHAR* name;
        NTSTATUS status;
    } cases[] = {{u"", STATUS_NAME_TOO_LONG},
                 {nullptr, STATUS_NAME_TOO_LONG},
                 {tooLong.c_str(), STATUS_NAME_TOO_LONG},
                 {longest.c_str(), STATUS_SUCCESS},
                 {u"NoPort", STATUS_SUCCESS}};
    // Counted first because the interface registry may hold names from earlier tests. Only the
    // growth is compared: two of the five cases succeed, so two names are added.
    const size_t registered = Interfaces(KSCATEGORY_AUDIO).size();
    for (const auto& c : cases) EXPECT_EQ(PcRegisterSubdevice(g_adapter.fdo, c.name, nullptr), c.status);
    PPC_SUBDEVICE_TABLE table = Extension()->SubdeviceTable;
    // Three ports from the start plus the longest name and NoPort, which makes NoPort entry 4.
    ASSERT_EQ(table->SubdeviceCount, 5u);
    EXPECT_EQ(table->Entries[4].Port, nullptr) << "a subdevice without a port";
    EXPECT_EQ(Interfaces(KSCATEGORY_AUDIO).size(), registered + 2) << "refused names registered nothing";

    // Adds eleven subdevices, MoreF (A + 5) to MoreP (A + 15), which brings the table from 5 to
    // its limit of 16.
    for (ULONG i = 5; i < 16; ++i) {
        const std::u16string more = u"More" + std::u16string(1, char16_t(u'A' + i));
        ASSERT_EQ(PcRegisterSubdevice(g_adapter.fdo, more.c_str(), nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(PcRegisterSubdevice(g_adapter.fdo, u"Full", nullptr), STATUS_INSUFFICIENT_RESOURCES);
    // Succeeds although the table is full, because a known name takes its existing entry and needs
    // no new one. The count below stays at 16.
    EXPECT_EQ(PcRegisterSubdevice(g_adapter.fdo, u"NoPort", nullptr), STATUS_SUCCESS) << "a name registered before";
    EXPECT_EQ(table->SubdeviceCount, 16u);
}

// Without its audio interface a subdevice could not be opened: the failure
// is returned, no other category is tried and no entry is added.
TEST_F(PcDriverTest, AFailedAudioInterfaceAddsNoSubdevice)
{
    Load();
    const size_t audio = Interfaces(KSCATEGORY_AUDIO).size();
    const size_t render = Interfaces(KSCATEGORY_RENDER).size();
    TvPoolFailNextAllocations(1);  // the audio interface's record
    EXPECT_EQ(PcRegisterSubdevice(g_adapter.fdo, u"Late", nullptr), STATUS_NO_MEMORY);
    // Ends the forced failure even if the registration had not used it up, so that it cannot hit a
    // later allocation.
    TvPoolFailNextAllocations(0);
    EXPECT_EQ(Extension()->SubdeviceTable->SubdeviceCount, 3u);
    EXPECT_EQ(Interfaces(KSCATEGORY_AUDIO).size(), audio);
    EXPECT_EQ(Interfaces(KSCATEGORY_RENDER).size(), render);
}

// Short names are kept per card model: under the card's hardware id
// without its revision, so that every revision of the card shares them.
TEST_F(PcDriverTest, MixerShortNamesComeFromTheCardModelsKey)
{
    // The first key spells out the kNameSpeakers GUID and gives it the long name. That long name
    // is then the value looked up under the card's key, whose data is the short name. In
    // SUBSYS_00217A1E the subsystem 0x0021 comes before its vendor 0x7A1E, both from kMachine.
    const char names[] =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\"
        "{7A1E0005-0000-0000-0000-000000000005}]\n"
        "\"Name\"=\"Master Volume\"\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\MixerName\\PCI\\"
        "VEN_7A1E&DEV_0B72&SUBSYS_00217A1E]\n"
        "\"Master Volume\"=\"Master\"\n";
    // Loaded after SetUp has reset the registry and before Load, so the names are in place when
    // the topology port is initialized.
    ASSERT_EQ(TvRegLoadText(names, sizeof names - 1, nullptr), STATUS_SUCCESS);
    Load();
    IPortTopologyExt* mixer = nullptr;
    ASSERT_EQ(g_adapter.ports[1]->QueryInterface(IID_IPortTopologyExt, reinterpret_cast<void**>(&mixer)),
              STATUS_SUCCESS);
    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    line.dwDestination = 0;
    ASSERT_EQ(mixer->GetLineInfo(&line, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(line.szName), u"Master Volume");
    EXPECT_EQ(std::u16string(line.szShortName), u"Master");
    // Gives back the reference QueryInterface took; otherwise the port would outlive the release
    // in TearDown.
    mixer->Release();
}

TEST_F(PcDriverTest, DeviceParametersOfAPort)
{
    Load();
    // The value lives under the Wave subdevice's audio interface key.
    IRegistryKey* key = nullptr;
    ASSERT_EQ(g_adapter.ports[0]->NewRegistryKey(&key, nullptr, DeviceInterfaceRegistryKey, KEY_ALL_ACCESS, nullptr, 0,
                                                 nullptr),
              STATUS_SUCCESS);
    IRegistryKey* parameters = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Device Parameters");
    // The subkey does not exist yet and is created by this call.
    ASSERT_EQ(key->NewSubKey(&parameters, nullptr, KEY_ALL_ACCESS, &name, 0, nullptr), STATUS_SUCCESS);
    RtlInitUnicodeString(&name, u"FriendlyName");
    WCHAR text[] = u"Waves";
    // The size is in bytes and includes the terminator: six characters of two bytes are the 12
    // expected below.
    ASSERT_EQ(parameters->SetValueKey(&name, REG_SZ, text, sizeof text), STATUS_SUCCESS);
    RtlInitUnicodeString(&name, u"Flags");
    ULONG flags = 0x1234;
    ASSERT_EQ(parameters->SetValueKey(&name, REG_DWORD, &flags, sizeof flags), STATUS_SUCCESS);
    parameters->Release();
    key->Release();

    // Five characters need room for six with the terminator; the length
    // result is what the text takes, whatever the buffer held.
    WCHAR buffer[32] = {};
    ULONG length = 0;
    // Lengths are in bytes. Ten bytes would hold the five letters but not the terminator, so they
    // are refused; 12 fit exactly.
    const struct {
        ULONG length;
        NTSTATUS status;
    } texts[] = {
        {8, STATUS_BUFFER_TOO_SMALL}, {10, STATUS_BUFFER_TOO_SMALL}, {12, STATUS_SUCCESS}, {64, STATUS_SUCCESS}};
    for (const auto& c : texts) {
        SCOPED_TRACE(c.length);
        // Refilled for every case so that text left by an earlier one cannot pass for a result.
        // Six characters are checked after a refusal, the span a full copy would have covered.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        length = c.length;
        EXPECT_EQ(PcReadDeviceParameters(g_adapter.ports[0], u"FriendlyName", buffer, &length), c.status);
        EXPECT_EQ(length, 12u);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(std::u16string(buffer), u"Waves");
        } else {
            EXPECT_EQ(std::u16string(buffer, 6), u"######") << "nothing written into a buffer too small";
        }
    }
    ULONG value = 0;
    length = 2;
    EXPECT_EQ(PcReadDeviceParameters(g_adapter.ports[0], u"Flags", &value, &length), STATUS_BUFFER_TOO_SMALL);
    // The length is both input and output, so it is set again before every call: first the room in
    // the buffer, afterwards the size of the value.
    length = sizeof value;
    EXPECT_EQ(PcReadDeviceParameters(g_adapter.ports[0], u"Flags", &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(length, 4u);
    EXPECT_FALSE(NT_SUCCESS(PcReadDeviceParameters(g_adapter.ports[2], u"FriendlyName", buffer, &length)))
        << "the MIDI subdevice has no such value";
}

TEST_F(PcDriverTest, FailedStartIsReturned)
{
    g_adapter.startStatus = STATUS_DEVICE_NOT_READY;
    Load();
    // StartDevice returned before it made a port, so the table exists but is empty.
    EXPECT_EQ(Extension()->SubdeviceTable->SubdeviceCount, 0u);
    EXPECT_FALSE(g_adapter.translated.empty()) << "the start routine was reached";
}

// An adapter whose start fails once its ports are registered (its card let
// go of what they drive) leaves none of them reachable, as a stop does.
TEST_F(PcDriverTest, StartFailingAfterItsPortsReleasesThem)
{
    g_adapter.lateStatus = STATUS_INSUFFICIENT_RESOURCES;
    Load();
    PPC_SUBDEVICE_TABLE table = Extension()->SubdeviceTable;
    // The entries made before the failure are not taken back; they stay with their names and a
    // null port.
    ASSERT_EQ(table->SubdeviceCount, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(table->Entries[i].Port, nullptr) << i;
        EXPECT_EQ(pctest::RefCount(g_adapter.ports[i]), 1u) << "only the adapter's reference is left";
    }
    EXPECT_EQ(g_adapter.wave->Refs(), 1) << "the port let its miniport go";
}

// ---- Without the bus ----------------------------------------------------------------------

// A topology port that records the connections it is told about.
class TopologySideDouble : public Double<IPortTopologyExt> {
public:
    // One connection as the topology side sees it: its own pin first, then the other port's. The
    // pointer is kept without a reference, so it is good only while the test holds the port.
    struct Call {
        IUnknown* other;
        ULONG topologyPin, otherPin;
    };
    std::vector<Call> calls;
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // Known() does not list this interface, so it is answered here, with the same pointer and
        // one more reference as for any query.
        if (IsEqualGUID(iid, IID_IPortTopology)) {
            *out = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        return Double::QueryInterface(iid, out);
    }
    NTSTATUS STDMETHODCALLTYPE NewIrpTarget(IUnknown**) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS STDMETHODCALLTYPE ReleaseChildren() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetDescriptor(const PCFILTER_DESCRIPTOR**) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Service() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetLineInfo(MIXERLINEW*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetLineControls(MIXERLINECONTROLSW*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE GetControlDetails(MIXERCONTROLDETAILS*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetControlDetails(MIXERCONTROLDETAILS*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Advise(CNotifyClient*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE UnAdvise(CNotifyClient*) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE RegisterConnection(IUnknown* other, ULONG topologyPin, ULONG otherPin) override
    {
        calls.push_back({other, topologyPin, otherPin});
        return STATUS_SUCCESS;
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortTopologyExt}; }
};

TEST(PcRoutines, PhysicalConnectionsReachTheTopologySideEitherWay)
{
    auto* topology = new TopologySideDouble;
    IPort* wave = nullptr;
    IPort* midi = nullptr;
    ASSERT_EQ(PcNewPort(&wave, CLSID_PortWavePci), STATUS_SUCCESS);
    ASSERT_EQ(PcNewPort(&midi, CLSID_PortMidi), STATUS_SUCCESS);
    // The first two calls describe the same link from opposite ends, and both have to arrive as
    // the wave port with topology pin 3 and other pin 1. The third has no topology port on either
    // end and succeeds without being recorded.
    EXPECT_EQ(PcRegisterPhysicalConnection(nullptr, wave, 1, topology, 3), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(nullptr, topology, 3, wave, 1), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(nullptr, wave, 1, midi, 3), STATUS_SUCCESS) << "dropped";
    ASSERT_EQ(topology->calls.size(), 2u);
    for (const auto& call : topology->calls) {
        EXPECT_EQ(call.other, static_cast<IUnknown*>(wave));
        EXPECT_EQ(call.topologyPin, 3u);
        EXPECT_EQ(call.otherPin, 1u);
    }
    // Interfaces obtained while finding the topology side have been released again, so only the
    // test's reference is left.
    EXPECT_EQ(topology->Refs(), 1);
    EXPECT_EQ(wave->Release(), 0u);
    EXPECT_EQ(midi->Release(), 0u);
    topology->Release();
}

TEST(PcRoutines, PortClassesAndMiniports)
{
    const struct {
        const GUID* clsid;
        NTSTATUS status;
        const GUID* iid;
    } cases[] = {{&CLSID_PortTopology, STATUS_SUCCESS, &IID_IPortTopology},
                 {&CLSID_PortWaveCyclic, STATUS_SUCCESS, &IID_IPortWaveCyclic},
                 {&CLSID_PortWavePci, STATUS_SUCCESS, &IID_IPortWavePci},
                 {&CLSID_PortMidi, STATUS_SUCCESS, &IID_IPortMidi},
                 {&CLSID_PortDMus, STATUS_NOT_SUPPORTED, nullptr}};
    for (const auto& c : cases) {
        // A value that is neither null nor a real port, so the null check after a failed call
        // shows that the routine itself cleared the pointer.
        IPort* port = reinterpret_cast<IPort*>(1);
        EXPECT_EQ(PcNewPort(&port, *c.clsid), c.status);
        if (c.iid == nullptr) {
            EXPECT_EQ(port, nullptr);
            continue;
        }
        void* face = nullptr;
        EXPECT_EQ(port->QueryInterface(*c.iid, &face), STATUS_SUCCESS);
        EXPECT_EQ(face, port) << "the primary face";
        // Returns the reference from QueryInterface; the next Release returns the one from
        // PcNewPort and has to reach zero.
        port->Release();
        EXPECT_EQ(port->Release(), 0u);
    }
    IMiniport* miniport = reinterpret_cast<IMiniport*>(1);
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortMidi), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(miniport, nullptr);

    // Only an allocation with the object tag fails, so it is the port object itself that cannot be
    // made.
    TvPoolFailNextAllocationsWithTag(TV_TAG_OBJECT, 1);
    IPort* port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_NO_MEMORY);
    EXPECT_EQ(port, nullptr);
}

TEST(PcRoutines, PortsWithoutAMiniportFailToStart)
{
    for (const GUID* clsid : {&CLSID_PortTopology, &CLSID_PortWaveCyclic, &CLSID_PortWavePci, &CLSID_PortMidi}) {
        IPort* port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *clsid), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
        // A failed Init must not leave a reference behind, so this release is the last one.
        EXPECT_EQ(port->Release(), 0u);
    }
}

TEST(PcRoutines, MapAddressLocksUserBuffersOnly)
{
    // Taken before anything is mapped. The same count at the end shows that no MDL was left
    // allocated, by the refused calls either.
    const ULONG objects = TvPoolTotalBlocks();
    auto* user = static_cast<PUCHAR>(TvUserAlloc(2 * PAGE_SIZE));
    PMDL mdl = nullptr;
    // Starts 10 bytes into the first page and ends at offset 5010, past 4096, so both pages have
    // to be locked.
    PVOID system = PcMapAddress(user + 10, 5000, UserMode, &mdl);
    ASSERT_NE(system, nullptr);
    // The simulated memory gives a locked buffer the same address in system space as in user
    // space.
    EXPECT_EQ(system, user + 10);
    PcUnmapAddress(mdl);
    // A null MDL is accepted and does nothing, so a caller may unmap after a mapping that failed.
    PcUnmapAddress(nullptr);
    // The library fills the buffers it maps: a read-only one is refused.
    auto* readOnly = static_cast<PUCHAR>(TvUserAlloc(PAGE_SIZE));
    ASSERT_EQ(TvUserProtect(readOnly, TRUE), STATUS_SUCCESS);
    // The address right behind the two allocated pages, one that was not allocated, and the
    // read-only page. Each call has to return null and clear the MDL pointer, which is preset to
    // 1.
    for (PVOID bad :
         {static_cast<PVOID>(user + 2 * PAGE_SIZE), reinterpret_cast<PVOID>(0x1000), static_cast<PVOID>(readOnly)}) {
        mdl = reinterpret_cast<PMDL>(1);
        EXPECT_EQ(PcMapAddress(bad, 16, UserMode, &mdl), nullptr);
        EXPECT_EQ(mdl, nullptr);
    }
    TvUserFree(readOnly);
    TvUserFree(user);
    EXPECT_EQ(TvPoolTotalBlocks(), objects);
}

}  // namespace
