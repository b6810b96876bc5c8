// The adapter-common object over doubles of the adapter manager, the audio
// device and the OS services: how it binds the card's device (found or
// added), what it hands the device from the resource list, what a failing
// step takes back, and how it finds the other drivers' components; the
// start's resource sublists.
#include "adapter.h"
#include "drivercore.h"
#include "expool.h"
#include "fake_ossrv.h"
#include "pcobject.h"
#include "portcls.h"
#include "emulatedcard.h"
#include "ntregistry.h"
#include "stubtvdevice.h"
#include "tvids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The key this program's kernel opens as a device's key of the kind the
// friendly name goes to (5, the device's own key in its hardware profile);
// NT 4.0 opens none.
const char16_t kDeviceKey[] = u"\\Registry\\Machine\\System\\TestDeviceKey";

}  // namespace

extern "C" NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT, ULONG type, ACCESS_MASK access, PHANDLE key)
{
    if (type != 5) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING name = tvtest::Counted(kDeviceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr);
}
// Its neighbour in the system's own routines, bound here with it.
extern "C" PADAPTER_OBJECT NTAPI IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION description, PULONG registers)
{
    return HalGetAdapter(description, registers);
}

namespace {

// The adapter manager as the adapter-common object uses it: a device is
// known or not; AddDevice makes it known unless told to fail.
class ManagerDouble final : public IAdapterMgr {
public:
    explicit ManagerDouble(ITvDevice* device) : device_(device) {}
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return AddRef(); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return Release(); }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return NonDelegatingQueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE QueryDevice(void* handle, ITvDevice** out) override
    {
        ++queries;
        *out = nullptr;
        if (!known || handle != handle_) return E_FAIL;
        device_->AddRef();
        *out = device_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddDevice(void* handle) override
    {
        ++adds;
        if (!addSucceeds) return E_FAIL;
        known = true;
        handle_ = handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveDevice(void* handle) override
    {
        ++removes;
        if (handle == handle_) known = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice2(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockDevices() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnlockDevices() override { return S_OK; }
    void STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode) override {}
    HRESULT STDMETHODCALLTYPE Enum(ULONG, ITvDevice**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE _GetDeviceType(GUID*, _stHardwareInfo*) override { return E_FAIL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    void Know(void* handle)
    {
        known = true;
        handle_ = handle;
    }

    bool known = false;
    bool addSucceeds = true;
    int queries = 0, adds = 0, removes = 0;
    long refs = 1;

private:
    ITvDevice* device_;
    void* handle_ = nullptr;
};

struct IoCall {
    ULONG index, base, length;
    bool operator==(const IoCall&) const = default;
};

// The audio device: records the resources and the context it is given and
// answers Start as told.
class AudioDouble final : public StubTvAudioDevice {
public:
    explicit AudioDouble(IasOSSrv* os) : os_(os) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (IsEqualGUID(iid, IID_ITvAudioDevice)) {
            *out = static_cast<ITvAudioDevice*>(this);
            AddRef();
        } else if (IsEqualGUID(iid, IID_IasOSSrv) && os_ != nullptr) {
            *out = os_;
            os_->AddRef();
        } else {
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Start(FEATURESCALE scale) override
    {
        ++starts;
        startScale = scale;
        if (context_ != nullptr) contextAtStart = *static_cast<TvOsPrivateContext*>(context_);
        baseAtStart = base_;
        return startResult;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return ++stops, S_OK; }
    HRESULT STDMETHODCALLTYPE SetIOResource(ULONG index, ULONG base, ULONG length) override
    {
        io.push_back({index, base, length});
        base_ = base;  // the device keeps the last range's start
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG index, IInterruptSync* sync) override
    {
        irqs.push_back(index);
        this->sync = sync;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void* context) override
    {
        context_ = context;
        return S_OK;
    }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return context_; }
    _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() override { return &info; }

    HRESULT startResult = S_OK;
    _stHardwareInfo info = {};
    int starts = 0, stops = 0;
    FEATURESCALE startScale = FEATURESCALE_NONE;
    TvOsPrivateContext contextAtStart = {};
    ULONG baseAtStart = 0;
    std::vector<IoCall> io;
    std::vector<ULONG> irqs;
    IInterruptSync* sync = nullptr;
    long refs = 1;

private:
    IasOSSrv* os_;
    void* context_ = nullptr;
    ULONG base_ = 0xFFFFFFFF;
};

// A card's functional device object with the extension its teardown reads.
struct Card {
    DEVICE_OBJECT fdo{};
    _COMMON_DEVICE_EXTENSION extension{};
    Card() { fdo.DeviceExtension = &extension; }
};

constexpr ULONG kIrq = 5;

// A translated resource list of the given ports, with or without an
// interrupt, then with or without DMA channel 5.
IResourceList* Resources(std::vector<std::pair<ULONG, ULONG>> ports, bool interrupt, bool dma = false)
{
    const ULONG count = ULONG(ports.size()) + (interrupt ? 1 : 0) + (dma ? 1 : 0);
    const size_t size = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                        count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    std::vector<UCHAR> bytes(size);
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data());
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR* d = list->List[0].PartialResourceList.PartialDescriptors;
    for (auto [start, length] : ports) {
        d->Type = CmResourceTypePort;
        d->Flags = CM_RESOURCE_PORT_IO;
        d->u.Port.Start.QuadPart = start;
        d->u.Port.Length = length;
        ++d;
    }
    if (interrupt) {
        // IRQ 5 as the HAL translates it, so that the card's line connects.
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        d->Type = CmResourceTypeInterrupt;
        d->u.Interrupt.Vector = HalGetInterruptVector(PCIBus, 0, kIrq, kIrq, &irql, &affinity);
        d->u.Interrupt.Level = irql;
        d->u.Interrupt.Affinity = affinity;
        ++d;
    }
    if (dma) {
        d->Type = CmResourceTypeDma;
        d->u.Dma.Channel = 5;
    }
    IResourceList* out = nullptr;
    EXPECT_EQ(PcNewResourceList(&out, nullptr, NonPagedPool, list, list), STATUS_SUCCESS);
    return out;
}

IAdapterCommon* NewCommon()
{
    IUnknown* made = nullptr;
    EXPECT_EQ(NewAdapterCommon(&made, IID_IAdapterCommon, nullptr, NonPagedPool), STATUS_SUCCESS);
    return static_cast<IAdapterCommon*>(made);
}

TEST(AdapterCommon, BindsTheCardsDeviceAndTakesBackAFailingStep)
{
    struct Case {
        const char* name;
        bool known;        // the manager holds the device already
        bool addSucceeds;  // AddDevice
        bool interrupt;    // the resource list has one
        HRESULT start;     // what the device's Start answers
        NTSTATUS expected;
        int adds, starts;
    };
    // clang-format off
    const Case cases[] = {
        {"known device, not added again",  true,  true,  true,  S_OK,   STATUS_SUCCESS,                0, 1},
        {"new device, added",              false, true,  true,  S_OK,   STATUS_SUCCESS,                1, 1},
        {"the manager cannot add it",      false, false, true,  S_OK,   STATUS_UNSUCCESSFUL,           1, 0},
        {"no interrupt for a synchronizer", true, true,  false, S_OK,   STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        {"the device fails to start",      true,  true,  true,  E_FAIL, STATUS_UNSUCCESSFUL,           0, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        AudioDouble audio(nullptr);
        audio.startResult = c.start;
        ManagerDouble manager(&audio);
        if (c.known) manager.Know(&card.fdo);
        manager.addSucceeds = c.addSucceeds;
        // Two port ranges: each is handed over with the first range's
        // length, so the device ends with the second range's start.
        IResourceList* resources = Resources({{0xE000, 0x40}, {0xE800, 0x10}}, c.interrupt);
        ASSERT_NE(resources, nullptr);
        const ULONG blocks = TvPoolTotalBlocks();
        IAdapterCommon* common = NewCommon();
        ASSERT_NE(common, nullptr);
        int irp = 0;

        EXPECT_EQ(common->Init(&manager, resources, &card.fdo, reinterpret_cast<PIRP>(&irp), FEATURESCALE_TYPICAL),
                  c.expected);
        EXPECT_EQ(manager.adds, c.adds);
        EXPECT_EQ(audio.starts, c.starts);
        EXPECT_EQ(common->GetDeviceObject(), &card.fdo);
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(manager.removes, 0);
            EXPECT_EQ(manager.refs, 2);
            EXPECT_EQ(audio.startScale, FEATURESCALE_TYPICAL);
            EXPECT_EQ(audio.io, (std::vector<IoCall>{{0, 0xE000, 0x40}, {1, 0xE800, 0x40}}));
            EXPECT_EQ(audio.baseAtStart, 0xE800u);
            EXPECT_EQ(audio.irqs, std::vector<ULONG>{0});
            EXPECT_NE(audio.sync, nullptr);
            EXPECT_EQ(audio.contextAtStart.AdapterCommon, common);
            EXPECT_EQ(audio.contextAtStart.DeviceObject, &card.fdo);
            EXPECT_EQ(audio.contextAtStart.Irp, reinterpret_cast<PIRP>(&irp));
            EXPECT_EQ(audio.contextAtStart.ResourceList, resources);
            EXPECT_EQ(audio.GetOsPrivateDeviceContext(), nullptr) << "valid only while the device starts";
            // The device without a reference of its own.
            const long refs = audio.refs;
            EXPECT_EQ(common->GetTvDevice(), static_cast<ITvDevice*>(&audio));
            EXPECT_EQ(audio.refs, refs);
            EXPECT_EQ(refs, 2);
        } else {
            // The binding is taken back at once: the manager forgets the
            // device and is released, the device is released unstopped.
            EXPECT_EQ(manager.removes, 1);
            EXPECT_FALSE(manager.known);
            EXPECT_EQ(manager.refs, 1);
            EXPECT_EQ(audio.refs, 1);
            EXPECT_EQ(audio.stops, 0);
            EXPECT_EQ(common->GetTvDevice(), nullptr);
        }
        const int removes = manager.removes;
        common->Release();
        // The last release stops a bound device and unbinds it, once.
        EXPECT_EQ(audio.stops, NT_SUCCESS(c.expected) ? 1 : 0);
        EXPECT_EQ(manager.removes, NT_SUCCESS(c.expected) ? removes + 1 : removes);
        EXPECT_EQ(manager.refs, 1);
        EXPECT_EQ(audio.refs, 1);
        EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "the object and its synchronizer are freed";
        resources->Release();
    }
}

// The card's line is shared with other devices. Its synchronizer runs the
// card's routines in order until one claims the interrupt, and claims the
// line only then: an interrupt of another device on the line reaches that
// device's routine.
struct LineLog {
    std::string log;
    char raisedBy = 0;  // the device whose interrupt it is
};
LineLog* g_lineLog = nullptr;
constexpr ULONG kSource = 7;

// A routine logs its letter; it claims the interrupt, and its device drops
// the line, when the interrupt is its own and still pending.
bool Serve(const void* context)
{
    const char tag = *static_cast<const char*>(context);
    g_lineLog->log += tag;
    if (g_lineLog->raisedBy != tag) return false;
    g_lineLog->raisedBy = 0;
    TvHalSetInterruptLine(kIrq, kSource, FALSE);
    return true;
}
NTSTATUS STDMETHODCALLTYPE CardRoutine(IInterruptSync*, void* context)
{
    return Serve(context) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
BOOLEAN NTAPI OtherDevice(PKINTERRUPT, PVOID context) { return Serve(context) ? TRUE : FALSE; }

TEST(AdapterCommon, TheCardsLineIsClaimedOnlyByTheRoutineWhoseInterruptItIs)
{
    Card card;
    AudioDouble audio(nullptr);
    ManagerDouble manager(&audio);
    manager.Know(&card.fdo);
    IResourceList* resources = Resources({{0xE000, 0x40}}, true);
    IAdapterCommon* common = NewCommon();
    ASSERT_EQ(common->Init(&manager, resources, &card.fdo, nullptr, FEATURESCALE_TYPICAL), STATUS_SUCCESS);
    ASSERT_NE(audio.sync, nullptr);

    // Two routines on the card's synchronizer (A, then B), connected first;
    // another device (D) on the same line after it.
    static const char kA = 'A', kB = 'B', kD = 'D';
    ASSERT_EQ(audio.sync->RegisterServiceRoutine(CardRoutine, const_cast<char*>(&kA), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(audio.sync->RegisterServiceRoutine(CardRoutine, const_cast<char*>(&kB), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(audio.sync->Connect(), STATUS_SUCCESS);
    const PCM_PARTIAL_RESOURCE_DESCRIPTOR irq = resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
    PKINTERRUPT other = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&other, OtherDevice, const_cast<char*>(&kD), nullptr, irq->u.Interrupt.Vector,
                                 KIRQL(irq->u.Interrupt.Level), KIRQL(irq->u.Interrupt.Level), LevelSensitive, TRUE,
                                 irq->u.Interrupt.Affinity, FALSE),
              STATUS_SUCCESS);

    struct Case {
        const char* what;
        char raisedBy;
        const char* log;  // the routines that ran, in order
        bool claimed;
    };
    const Case cases[] = {
        {"the card's first routine claims it: the second does not run", 'A', "A", true},
        {"the card's second routine claims it", 'B', "AB", true},
        {"the card claims none: the other device is served", 'D', "ABD", true},
        {"nobody's: left unclaimed", 'X', "ABD", false},
    };
    LineLog line;
    g_lineLog = &line;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line = {"", c.raisedBy};
        ULONG claimed0, unclaimed0, claimed, unclaimed;
        TvHalInterruptCounts(kIrq, &claimed0, &unclaimed0);
        TvHalSetInterruptLine(kIrq, kSource, TRUE);
        TvHalSetInterruptLine(kIrq, kSource, FALSE);
        TvHalInterruptCounts(kIrq, &claimed, &unclaimed);
        EXPECT_EQ(line.log, c.log);
        EXPECT_EQ(claimed - claimed0, c.claimed ? 1u : 0u);
        EXPECT_EQ(unclaimed - unclaimed0, c.claimed ? 0u : 1u);
    }
    g_lineLog = nullptr;
    IoDisconnectInterrupt(other);
    common->Release();
    resources->Release();
}

// A started card's name becomes its device's "FriendlyName" (the name and
// its terminating NUL); a card without a name writes none. Neither outcome
// changes the start's result.
TEST(AdapterCommon, WritesTheCardsNameAsItsFriendlyName)
{
    static const char kEnum[] = "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum]\n";
    ASSERT_EQ(TvRegLoadText(kEnum, sizeof kEnum - 1, nullptr), STATUS_SUCCESS);
    PCI_COMMON_CONFIG config{};
    config.VendorID = 0x7A1E;
    config.DeviceID = 0x0B72;
    for (const std::u16string name : {u"Tavrel Q72 Studio", u""}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        tvtest::EmulatedCard card(config, 0, 9, 0);
        ASSERT_EQ(card.WriteProperties(), STATUS_SUCCESS);
        PcDeviceExtension(&card.fdo)->PhysicalDeviceObject = &card.pdo;  // the port-class area's own field
        AudioDouble audio(nullptr);
        std::copy(name.begin(), name.end(), audio.info.szCardDesc);
        ManagerDouble manager(&audio);
        manager.Know(&card.fdo);
        IResourceList* resources = Resources({{0xE000, 0x40}}, true);
        IAdapterCommon* common = NewCommon();
        EXPECT_EQ(common->Init(&manager, resources, &card.fdo, nullptr, FEATURESCALE_TYPICAL), STATUS_SUCCESS);
        ULONG type = 0;
        std::u16string written;
        const bool found = tvtest::ReadText(kDeviceKey, u"FriendlyName", &type, &written);
        EXPECT_EQ(found, !name.empty());
        if (found) {
            EXPECT_EQ(type, ULONG(REG_SZ));
            EXPECT_EQ(written, name + u'\0');
        }
        common->Release();
        resources->Release();
        // The next card starts without the value.
        UNICODE_STRING keyName = tvtest::Counted(kDeviceKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        if (NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) {
            ZwDeleteKey(key);
            ZwClose(key);
        }
    }
}

// The start's eight sublists each hold every port range, in the parent's
// order, every DMA channel and every interrupt: the adapter-common object
// takes the last range's start as the card's base.
TEST(AdapterResources, EverySublistHoldsEveryRangeOfTheParent)
{
    for (bool interrupt : {true, false}) {
        SCOPED_TRACE(interrupt ? "with an interrupt and a DMA channel" : "without either");
        IResourceList* parent = Resources({{0xE000, 0x40}, {0xE800, 0x10}}, interrupt, interrupt);
        ASSERT_NE(parent, nullptr);
        IResourceList* lists[8] = {};
        ASSERT_EQ(AssignResources(parent, lists), STATUS_SUCCESS);
        for (IResourceList* list : lists) {
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->NumberOfEntriesOfType(CmResourceTypePort), 2u);
            EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 0)->u.Port.Start.LowPart, 0xE000u);
            EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 1)->u.Port.Start.LowPart, 0xE800u);
            EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 1)->u.Port.Length, 0x10u);
            EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeInterrupt), interrupt ? 1u : 0u);
            ASSERT_EQ(list->NumberOfEntriesOfType(CmResourceTypeDma), interrupt ? 1u : 0u);
            if (interrupt) {
                EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeDma, 0)->u.Dma.Channel, 5u);
            }
            list->Release();
        }
        parent->Release();
    }
}

// A record of the map-register list the DMA channels keep in the device
// extension: links, then the adapter, base and count of a run they hold.
struct MapRecord {
    void** List;
    PKSPIN_LOCK ListLock;
    MapRecord* Prev;
    MapRecord* Next;
    MapRecord* MapNext;
    PADAPTER_OBJECT DmaAdapter;
    PVOID MapRegisterBase;
    ULONG NumberOfMapRegisters;
};

IO_ALLOCATION_ACTION NTAPI KeepRegisters(PDEVICE_OBJECT, PIRP, PVOID base, PVOID context)
{
    *static_cast<PVOID*>(context) = base;
    return DeallocateObjectKeepRegisters;
}

// The adapter-common object's teardown gives the HAL back every run of map
// registers the card's DMA channels still hold, clears each record and
// forgets the adapter; a record without registers is left alone.
TEST(AdapterDma, FreeingTheAdapterGivesBackEveryHeldRun)
{
    Card card;
    ASSERT_EQ(AllocateDmaAdapter(&card.fdo), STATUS_SUCCESS);
    PADAPTER_OBJECT adapter = static_cast<PADAPTER_OBJECT>(card.extension.DmaAdapter);
    ASSERT_NE(adapter, nullptr);
    const ULONG before = TvHalMapRegisterBlocks();
    PVOID bases[2] = {};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PVOID& base : bases)
        EXPECT_EQ(IoAllocateAdapterChannel(adapter, &card.fdo, 2, KeepRegisters, &base), STATUS_SUCCESS);
    KeLowerIrql(old);
    ASSERT_EQ(TvHalMapRegisterBlocks(), before + 2);

    MapRecord empty = {};
    MapRecord second = {nullptr, nullptr, nullptr, &empty, nullptr, adapter, bases[1], 2};
    MapRecord first = {nullptr, nullptr, nullptr, &second, nullptr, adapter, bases[0], 2};
    card.extension.DmaMapHdrList = &first;
    EXPECT_EQ(FreeDmaAdapter(&card.fdo), STATUS_SUCCESS);
    EXPECT_EQ(TvHalMapRegisterBlocks(), before) << "every held run went back";
    for (const MapRecord* r : {&first, &second}) {
        EXPECT_EQ(r->DmaAdapter, nullptr);
        EXPECT_EQ(r->MapRegisterBase, nullptr);
        EXPECT_EQ(r->NumberOfMapRegisters, 0u);
    }
    EXPECT_EQ(card.extension.DmaMapHdrList, nullptr);
    EXPECT_EQ(card.extension.DmaAdapter, nullptr);
    EXPECT_EQ(FreeDmaAdapter(&card.fdo), STATUS_SUCCESS) << "a second free finds nothing to give back";
}

// A component another driver of the set published, answering one interface.
const GUID kFace = {0x5D0C44A1, 0x7B2E, 0x4F0D, {0x93, 0x1A, 0x6E, 0x52, 0x0B, 0x8C, 0x17, 0x42}};

class Component final : public ITvUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (!IsEqualGUID(iid, kFace)) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    long refs = 1;
};

// The OS services' table of published components.
class Publisher final : public tvfake::FakeOsSrv {
public:
    HRESULT STDMETHODCALLTYPE QueryExternalInterface(REFGUID guid, ITvUnknown** out) override
    {
        asked.push_back(guid);
        *out = nullptr;
        for (auto& [id, object] : published)
            if (IsEqualGUID(id, guid)) {
                object->AddRef();
                *out = object;
                return S_OK;
            }
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    std::vector<std::pair<GUID, ITvUnknown*>> published;
    std::vector<GUID> asked;
    long refs = 1;
};

TEST(AdapterCommon, FindsOnlyTheSetsPublishedComponents)
{
    Card card;
    Publisher os;
    Component bank;
    os.published = {{CLSID_WtmsCore, &bank}};
    AudioDouble audio(&os);
    ManagerDouble manager(&audio);
    manager.Know(&card.fdo);
    IResourceList* resources = Resources({{0xE000, 0x40}}, true);
    IAdapterCommon* common = NewCommon();
    ASSERT_EQ(common->Init(&manager, resources, &card.fdo, nullptr, FEATURESCALE_TYPICAL), STATUS_SUCCESS);

    struct Case {
        const char* name;
        GUID clsid, iid;
        NTSTATUS expected;
        bool asksOs;
    };
    // clang-format off
    const Case cases[] = {
        {"the bank manager, published",            CLSID_WtmsCore,       kFace,           STATUS_SUCCESS,           true},
        {"the bank manager, another interface",    CLSID_WtmsCore,       IID_IAdapterCommon, STATUS_INVALID_PARAMETER, true},
        {"the plug-in host, not yet published",    CLSID_FXH,            kFace,           STATUS_INVALID_PARAMETER, true},
        {"the AC-3 decoder, not yet published",    CLSID_TvSoftAc3,      kFace,           STATUS_INVALID_PARAMETER, true},
        {"another component's class",              CLSID_CQ7xAudioHwMgr, kFace,           STATUS_INVALID_PARAMETER, false},
        {"an interface id given as a class",       IID_IAdapterCommon,   kFace,           STATUS_INVALID_PARAMETER, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.asked.clear();
        void* out = &card;  // cleared whatever the outcome
        EXPECT_EQ(common->QueryInterface(c.clsid, c.iid, &out), c.expected);
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(out, static_cast<ITvUnknown*>(&bank));
            EXPECT_EQ(bank.refs, 2) << "the caller's reference; the lookup's own is dropped";
            bank.Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(bank.refs, 1);
        EXPECT_EQ(os.asked.size(), c.asksOs ? 1u : 0u);
        if (c.asksOs && !os.asked.empty()) {
            EXPECT_TRUE(IsEqualGUID(os.asked[0], c.clsid));
        }
        EXPECT_EQ(os.refs, 1) << "the OS services are released";
    }
    common->Release();
    resources->Release();
}

}  // namespace
