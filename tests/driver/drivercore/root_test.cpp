// The driver core's start and stop on the real OS services, its class
// server and the audio-device component factory. The class servers of
// other libraries and the component creators are this test's own (they
// override the driver core's placeholders), so that the test sees which
// ones the OS services reach.
#include "coretest.h"

#include <initializer_list>

#include "tvfeatures.h"
#include "tvnew.h"

using namespace dctest;

namespace {

// A failing code that differs from the E_FAIL and S_OK the tests also expect, so one look at an
// answer tells whether a call got as far as one of this test's own class servers.
const HRESULT kReached = HRESULT(0x8004D00DL);
// Counts calls over all the entries that answer through Reached. It is never reset by itself, so a
// test sets it to 0 before it counts.
int gEntriesReached;

HRESULT Reached()
{
    ++gEntriesReached;
    return kReached;
}

// Each creator call makes what its row says.
enum class Make { Component, NullObject, Failure };
Make gMakeAc3 = Make::Component;

// Component hands the caller the new object's one reference. Failure leaves *out unwritten, so a
// null pointer seen by a test after that row was put there by the code above the creator.
HRESULT Create(Make make, void** out)
{
    switch (make) {
    case Make::Component:
        *out = static_cast<IDrvFeatureSet*>(new FakeComponent);
        return S_OK;
    case Make::NullObject:
        *out = nullptr;
        return S_OK;
    default:
        return E_OUTOFMEMORY;
    }
}

// Reads the count without changing it: Release returns what is left after undoing the AddRef,
// which is the count before the call.
ULONG OsReferences(IasOSSrv* os)
{
    os->AddRef();
    return os->Release();
}

// An owner that offers ITvUnknown as its only interface, so nobody can get OS services from it.
class ForeignOwner : public Counted<ITvUnknown> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid, IID_ITvUnknown, out);
    }
};

}  // namespace

// This entry and the next two leave the out pointer alone, so their callers must start with a null
// pointer, as ServerAnswers does.
HRESULT STDMETHODCALLTYPE CasMidiAutomationGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void**)
{
    return Reached();
}
HRESULT STDMETHODCALLTYPE CasAsioGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void**)
{
    return Reached();
}
HRESULT STDMETHODCALLTYPE CALGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown*, void**) { return Reached(); }
// Each call makes a new object, which lets the component test hold two managers and compare their
// addresses.
HRESULT CreateDevice_AC3Mgr(ITvDevice*, IasOSSrv*, ITvUnknown*, void** out) { return Create(gMakeAc3, out); }
HRESULT CreateDevice_SpdifDecoder(ITvDevice*, IasOSSrv*, ITvUnknown*, void** out)
{
    return Create(Make::NullObject, out);
}
HRESULT CreateDevice_MIDISwSynth(ITvDevice*, IasOSSrv*, ITvUnknown*, void** out) { return Create(Make::Failure, out); }

class DriverCoreRoot : public ::testing::Test {
protected:
    // The OS services live for the whole suite. Each test therefore has to stop the core and
    // withdraw its own registrations, or the next one starts from a different state.
    static void SetUpTestSuite() { os = StartOsServices(); }
    static void TearDownTestSuite() { StopOsServices(); }

    // What TvCreateInstance answers for each of the five servers.
    static std::vector<HRESULT> ServerAnswers()
    {
        // The answers keep the order of kServerIds, so a test can compare the whole vector with a
        // list written in that order.
        std::vector<HRESULT> answers;
        for (const GUID* clsid : kServerIds) {
            void* object = nullptr;
            HRESULT hr = os->TvCreateInstance(*clsid, nullptr, 1, IID_ITvAdapter, &object);
            // Only a server that makes an object leaves something to release. Giving it back here
            // keeps the block and reference counts of the calling test balanced.
            if (object != nullptr) static_cast<ITvUnknown*>(object)->Release();
            answers.push_back(hr);
        }
        return answers;
    }

    static IasOSSrv* os;
};
IasOSSrv* DriverCoreRoot::os;

// Declared first: a failed start leaves the core startable.
TEST_F(DriverCoreRoot, FailedStartUndoesEverythingAndReportsIt)
{
    // The counts are taken before the start and compared after it, so the test needs no absolute
    // numbers and is not disturbed by what the OS services already hold.
    ULONG blocks = DriverBlocks();
    ULONG refs = OsReferences(os);
    ULONG handles = TvPoolOutstandingBlocks(TV_TAG_DDK);
    _stDriverCoreInit init{os, 1};
    // The adapter manager's first mutex cannot be made: by then the servers
    // are registered and the core is aggregated.
    TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
    EXPECT_EQ(InitDriverCore(&init), E_OUTOFMEMORY);
    // E_FAIL is also the answer after a regular stop. A registration that survived the failure
    // would show as kReached or S_OK in its place.
    EXPECT_EQ(ServerAnswers(), std::vector<HRESULT>(5, E_FAIL)) << "every server is withdrawn again";
    for (const GUID* iid : {&IID_IDriverCore, &IID_IAdapterMgr, &IID_IasDispatch}) {
        void* view = nullptr;
        EXPECT_TRUE(FAILED(os->QueryInterface(*iid, &view))) << "no aggregate is left";
    }
    EXPECT_EQ(GetAdapterMgr(), nullptr);
    EXPECT_EQ(DriverBlocks(), blocks);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), handles);
    EXPECT_EQ(OsReferences(os), refs);
}

TEST_F(DriverCoreRoot, StartAggregatesSingletonsAndStopTakesAllBack)
{
    ULONG blocks = DriverBlocks();
    ULONG refs = OsReferences(os);
    _stDriverCoreInit init{os, 2};
    ASSERT_EQ(InitDriverCore(&init), S_OK);

    // The three kReached answers expected below must match three counted calls, so the count
    // starts afresh here.
    gEntriesReached = 0;
    std::vector<HRESULT> answers = ServerAnswers();
    EXPECT_EQ(answers, (std::vector<HRESULT>{kReached, kReached, E_FAIL, kReached, S_OK}))
        << "the component server refuses an owner that is no device; the core makes adapters";
    EXPECT_EQ(gEntriesReached, 3);

    void* views[4] = {};
    const GUID* iids[4] = {&IID_IDriverCore, &IID_IAdapterMgr, &IID_IDrvAdapterMgr, &IID_IasDispatch};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(os->QueryInterface(*iids[i], &views[i]), S_OK) << i;
    // GetAdapterMgr returns a reference of its own. It is released before the count below, which
    // would otherwise be one higher than the four views and the manager's own reference explain.
    void* root = GetAdapterMgr();
    EXPECT_EQ(root, views[2]) << "the user-mode root is the second view";
    static_cast<IDrvAdapterMgr*>(root)->Release();
    // Every view's reference counts on the OS-services object, beside the
    // one the adapter manager holds.
    EXPECT_EQ(OsReferences(os), refs + 1 + 4);
    // The void pointers no longer know their interface, so each must be released through the type
    // it was asked for. Index 2 is the user-mode root; a change to the order of iids has to be
    // followed here.
    static_cast<IDrvAdapterMgr*>(views[2])->Release();
    for (int i : {0, 1, 3}) static_cast<ITvAggregatable*>(views[i])->Release();
    EXPECT_EQ(OsReferences(os), refs + 1);
    // Starts are not counted: after two successful calls the single ExitDriverCore below takes
    // everything back.
    EXPECT_EQ(InitDriverCore(&init), S_OK) << "a second start does nothing";

    EXPECT_EQ(ExitDriverCore(), S_OK);
    EXPECT_EQ(ServerAnswers(), std::vector<HRESULT>(5, E_FAIL));
    for (const GUID* iid : iids) {
        void* view = nullptr;
        EXPECT_TRUE(FAILED(os->QueryInterface(*iid, &view)));
    }
    EXPECT_EQ(GetAdapterMgr(), nullptr);
    EXPECT_EQ(DriverBlocks(), blocks) << "the singletons are gone";
    EXPECT_EQ(OsReferences(os), refs);

    // A start after a stop (a driver whose start failed is started again)
    // registers everything anew.
    ASSERT_EQ(InitDriverCore(&init), S_OK);
    void* manager = nullptr;
    // Checked without ASSERT and with a null guard after it, so that a failure still reaches
    // ExitDriverCore and does not leave a started core to the next test.
    EXPECT_EQ(os->QueryInterface(IID_IAdapterMgr, &manager), S_OK) << "the second start ran";
    if (manager != nullptr) static_cast<ITvAggregatable*>(manager)->Release();
    EXPECT_EQ(ExitDriverCore(), S_OK);
    EXPECT_EQ(DriverBlocks(), blocks);
}

TEST_F(DriverCoreRoot, CoreFactoryAnswers)
{
    ITvClassFactory* factory = nullptr;
    // The entry is called directly with the OS services as owner, so neither a started core nor a
    // registration is needed.
    ASSERT_EQ(DriverCoreGetClassObject(CLSID_TvDriverSrv, 1, nullptr, IID_ITvClassFactory, os,
                                       reinterpret_cast<void**>(&factory)),
              S_OK);
    // The pointer starts as its own address, not null. A null afterwards proves that the failing
    // call cleared it.
    void* out = &out;
    EXPECT_EQ(factory->QueryInterface(IID_ITvUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
    static_cast<ITvUnknown*>(out)->Release();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);

    out = &out;
    // The two refusals mirror each other: an adapter is refused with an owner, and the singleton
    // is refused without one.
    EXPECT_EQ(factory->CreateInstance(os, IID_ITvAdapter, &out), E_NOINTERFACE) << "only singletons aggregate";
    EXPECT_EQ(out, nullptr);
    out = &out;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverCore, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITvAudioDevice, &out), S_OK);
    static_cast<ITvUnknown*>(out)->Release();
    factory->Release();

    ForeignOwner* stranger = new ForeignOwner;
    out = nullptr;
    EXPECT_EQ(DriverCoreGetClassObject(CLSID_TvDriverSrv, 1, nullptr, IID_ITvClassFactory, stranger, &out), E_FAIL)
        << "an owner without OS services gets no factory";
    EXPECT_EQ(out, nullptr);
    stranger->Release();
}

TEST_F(DriverCoreRoot, ComponentFactoryMakesTheCardsComponents)
{
    ULONG blocks = DriverBlocks();
    // No core is started here, so the test registers the component server itself. It must withdraw
    // it at the end because the OS services are shared by the suite.
    ASSERT_EQ(os->RegisterServer(CLSID_TvAudioDevice, CasAudioDeviceGetClassObject), S_OK);
    auto* device = new FakeDevice(true);
    device->os = os;
    ITvUnknown* owner = static_cast<ITvAudioDevice*>(device);

    struct Row {
        const GUID* component;
        HRESULT expected;
    };
    const Row rows[] = {
        {&DEVICE_AC3Mgr, S_OK},
        {&DEVICE_SPDIFDecoder, E_FAIL},        // succeeded without an object
        {&DEVICE_MIDISwSynth, E_OUTOFMEMORY},  // the creator's failure, unchanged
        {&DEVICE_OpenAL, E_NOINTERFACE},       // another server's component
    };
    for (const Row& row : rows) {
        void* out = &out;
        EXPECT_EQ(os->CreateHardwareInstance(CLSID_TvAudioDevice, owner, *row.component, &out), row.expected);
        if (SUCCEEDED(row.expected))
            static_cast<ITvUnknown*>(out)->Release();
        else
            EXPECT_EQ(out, nullptr);
    }
    // Both objects are held at the same time. Were the first released before the second is made,
    // the allocator could reuse its address and the comparison would mean nothing.
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(os->CreateHardwareInstance(CLSID_TvAudioDevice, owner, DEVICE_AC3Mgr, &first), S_OK);
    ASSERT_EQ(os->CreateHardwareInstance(CLSID_TvAudioDevice, owner, DEVICE_AC3Mgr, &second), S_OK);
    EXPECT_NE(first, second) << "two independent managers";
    static_cast<ITvUnknown*>(first)->Release();
    static_cast<ITvUnknown*>(second)->Release();

    // An owner that is no device, or has no OS services, gets no factory.
    device->os = nullptr;
    void* out = nullptr;
    EXPECT_EQ(os->CreateHardwareInstance(CLSID_TvAudioDevice, owner, DEVICE_AC3Mgr, &out), E_FAIL);
    EXPECT_EQ(os->TvCreateInstance(CLSID_TvAudioDevice, nullptr, 1, DEVICE_AC3Mgr, &out), E_FAIL);
    // The one reference left is the test's own, so neither the successful creations nor the
    // refused ones kept the device.
    EXPECT_EQ(device->Refs(), 1u) << "the factory gave back the device";
    device->Release();
    ASSERT_EQ(os->UnregisterServer(CLSID_TvAudioDevice), S_OK);
    EXPECT_EQ(DriverBlocks(), blocks);
}
