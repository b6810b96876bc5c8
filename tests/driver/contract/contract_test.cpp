// The services that the other drivers of the set and the topology and MIDI
// miniports take from the audio driver's frame and port-class library,
// each checked on the real object: first the slot of every operation they
// call (from the member-function pointer, which the i386 ABI encodes as the
// slot's offset in the table plus one), then one call of each. The
// DirectMusic port interfaces are declared only: no port creates them.
#include "adapter.h"
#include "audiomachine.h"
#include "cbkmgr.h"
#include "clinklist.h"
#include "cunknown.h"
#include "drvlinks.h"
#include "ihamixer.h"
#include "installers.h"
#include "iwtmdevreg.h"
#include "minidmuart.h"
#include "pcdriver.h"
#include "port_doubles.h"
#include "portcls.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace {

// The table slot a pointer to a virtual member function names.
template <typename F>
long SlotOf(F method)
{
    // Each member-function pointer is read as two longs, so a build whose ABI lays it out with
    // another size stops here instead of reading wrong slots.
    static_assert(sizeof(F) == 2 * sizeof(long), "a member-function pointer is {pointer, adjustment}");
    // Mirrors the pointer's two halves in order. The adjustment to the object's address has no
    // bearing on the slot, so only ptr is used below.
    struct Repr {
        long ptr;
        long adj;
    };
    const Repr r = std::bit_cast<Repr>(method);
    // For slot 3 with 4-byte table entries ptr is 3 * 4 + 1 = 13: it is odd, and (13 - 1) / 4
    // gives 3. An even value is a plain function address, and the -1 returned for it matches no
    // expected slot.
    return (r.ptr & 1) != 0 ? (r.ptr - 1) / long(sizeof(void*)) : -1;  // -1: not virtual
}

// A plain TEST and not a fixture test: the slots come from the types alone, so no machine has to
// be started.
TEST(FrameSlots, SlotOrderOfEveryOperationUsed)
{
    // Where a name is overloaded, the row casts to the full signature, since the address of an
    // overloaded method is ambiguous without one.
    struct Row {
        const char* operation;
        long slot;
        // Written as a literal, so that inserting or reordering methods in an interface changes
        // the computed slot but not this value, and the row fails.
        long expected;
    } const rows[] = {
        {"IR0CbkClient::Advise", SlotOf(&IR0CbkClient::Advise), 3},
        {"IR0CbkClient::Unadvise", SlotOf(&IR0CbkClient::Unadvise), 4},
        {"IDeviceInstaller::QueryComponent(index)",
         SlotOf(static_cast<NTSTATUS (STDMETHODCALLTYPE IDeviceInstaller::*)(ULONG, REFIID, void**)>(
             &IDeviceInstaller::QueryComponent)),
         4},
        {"IDeviceInstaller::QueryAdapter", SlotOf(&IDeviceInstaller::QueryAdapter), 5},
        {"IDeviceInstaller::GetFeature", SlotOf(&IDeviceInstaller::GetFeature), 6},
        {"IAdapterCommon::GetDeviceObject", SlotOf(&IAdapterCommon::GetDeviceObject), 4},
        {"IAdapterCommon::GetTvDevice", SlotOf(&IAdapterCommon::GetTvDevice), 5},
        {"IAdapterCommon::QueryInterface(class id)",
         SlotOf(static_cast<NTSTATUS (STDMETHODCALLTYPE IAdapterCommon::*)(REFGUID, REFIID, void**)>(
             &IAdapterCommon::QueryInterface)),
         6},
        {"IResourceList::NumberOfEntriesOfType", SlotOf(&IResourceList::NumberOfEntriesOfType), 4},
        {"IResourceList::FindTranslatedEntry", SlotOf(&IResourceList::FindTranslatedEntry), 5},
        {"IPortMidi::Notify", SlotOf(&IPortMidi::Notify), 6},
        {"IPortMidi::RegisterServiceGroup", SlotOf(&IPortMidi::RegisterServiceGroup), 7},
        {"IPortDMus::Notify", SlotOf(&IPortDMus::Notify), 6},
        {"IPortDMus::RegisterServiceGroup", SlotOf(&IPortDMus::RegisterServiceGroup), 7},
        {"IPortEvents::AddEventToEventList", SlotOf(&IPortEvents::AddEventToEventList), 3},
        {"IPortEvents::GenerateEventList", SlotOf(&IPortEvents::GenerateEventList), 4},
        {"IAllocatorMXF::PutMessage", SlotOf(&IAllocatorMXF::PutMessage), 4},
        {"IMasterClock::GetTime", SlotOf(&IMasterClock::GetTime), 3},
        {"IPort::NewRegistryKey", SlotOf(&IPort::NewRegistryKey), 5},
        {"IRegistryKey::QueryValueKey", SlotOf(&IRegistryKey::QueryValueKey), 5},
        {"IRegistryKey::SetValueKey", SlotOf(&IRegistryKey::SetValueKey), 7},
        {"IRegistryKey::DeleteKey", SlotOf(&IRegistryKey::DeleteKey), 10},
        {"IRegistryKey::Release", SlotOf(&IRegistryKey::Release), 2},
        {"CUnknown::NonDelegatingAddRef", SlotOf(&CUnknown::NonDelegatingAddRef), 1},
        {"CUnknown::NonDelegatingRelease", SlotOf(&CUnknown::NonDelegatingRelease), 2},
        {"CUnknown deleting destructor", SlotOf(&CUnknown::DeletingDestructor), 3},
    };
    // EXPECT and not ASSERT, so that one moved method shows every other row it shifted in the same
    // run.
    for (const Row& r : rows) EXPECT_EQ(r.slot, r.expected) << r.operation;
}

// ---- One call of each, on the audio driver's code started on the default machine ----------

// What the topology miniport is handed at its Init during the card's start:
// the adapter unknown (the installer's IDeviceInstaller face), with the
// adapter-common object behind it, and the card's resources.
IDeviceInstaller* g_installer;
// Holds a reference obtained through QueryAdapter; the suite's teardown gives it back.
IAdapterCommon* g_common;
// Arrives as a plain argument of Init, so the capture adds its own reference to keep it valid
// after that call.
IResourceList* g_resources;

// Takes the place of the real topology miniport during the start. It keeps what Init is given in
// the globals above, then lets the double do the ordinary work.
class CapturingTopology final : public pctest::TopologyMiniportDouble {
public:
    CapturingTopology() : TopologyMiniportDouble(&pctest::kWaveFilter) {}
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* adapter, IResourceList* resources, IPortTopology* p) override
    {
        // The adapter-common object is asked for only once the installer interface was obtained.
        // Failures are not reported here: the global stays null and ObjectsThatServeTheMiniports
        // asserts on it.
        if (adapter != nullptr &&
            NT_SUCCESS(adapter->QueryInterface(IID_IDeviceInstaller, reinterpret_cast<void**>(&g_installer))))
            g_installer->QueryAdapter(IID_IAdapterCommon, reinterpret_cast<void**>(&g_common));
        if (resources != nullptr) {
            resources->AddRef();
            g_resources = resources;
        }
        // The status returned to the caller is the double's own, so a failed capture does not make
        // Init fail.
        return TopologyMiniportDouble::Init(adapter, resources, p);
    }

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology}; }
};

}  // namespace

// The test build's topology miniport.
NTSTATUS CreateMiniportTopologyQ7X(IUnknown** out, REFCLSID, IUnknown*, POOL_TYPE)
{
    *out = new CapturingTopology;
    // The function stands between the two unnamed namespaces to have external linkage: the
    // creation table can then refer to it, and the binding check below compares its address. The
    // class id, outer unknown and pool type are ignored, and each call makes a new object.
    return STATUS_SUCCESS;
}

namespace {

// All tests of the suite share one started machine, so each must give back the references and
// connections it takes, or the next test and the shutdown find them still held.
class FrameContract : public ::testing::Test {
protected:
    // A fatal failure inside Start would only leave Start; the wrapper makes it end the suite's
    // setup too.
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(machine_.Start(false)); }
    static void TearDownTestSuite()
    {
        // The captured objects belong to the driver running on the machine, so they are released
        // before Shutdown, in the reverse order of their capture. The null checks cover a start
        // that failed before Init filled them.
        if (g_resources != nullptr) g_resources->Release();
        if (g_common != nullptr) g_common->Release();
        if (g_installer != nullptr) g_installer->Release();
        machine_.Shutdown();
    }
    static PDEVICE_OBJECT Fdo() { return machine_.Fdo(); }

    static tvtest::AudioMachine machine_;
};
// The in-class declaration reserves no storage; this definition does, and it constructs the
// machine before any test runs, while Start waits for the suite's setup.
tvtest::AudioMachine FrameContract::machine_;

// A kernel client of the callback manager that records its calls.
struct RecordingClient final : IR0CbkClient {
    // A client lives on the test's stack, so its lifetime is the scope of the test and not a
    // reference count.
    int advised = 0, unadvised = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = this;
        return S_OK;
    }
    // Fixed values: AddRef and Release neither count nor delete, so whatever the manager does with
    // its references cannot destroy a stack object.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The comma expression counts the call first and then yields S_OK as the result.
    HRESULT STDMETHODCALLTYPE Advise(void*, BYTE*) override { return ++advised, S_OK; }
    HRESULT STDMETHODCALLTYPE Unadvise(void*) override { return ++unadvised, S_OK; }
};

// A plain object of the port-class family.
struct Plain final : CUnknown {
    // A null outer means that the object is not aggregated and has to act as its own outer
    // unknown, which the CUnknown row below checks.
    Plain() : CUnknown(nullptr) {}
    TV_DELETING_DESTRUCTOR(Plain)
};

// The connection is opened before the first row and closed after the last one, so all the checks
// run while it is held.
TEST_F(FrameContract, HelpersInEveryDriver)
{
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    RecordingClient client;
    const GUID clientId = {0x5EC0A11, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

    struct Row {
        const char* service;
        // An ASSERT inside a check leaves only that lambda. The later rows still run, and the
        // release and disconnect at the end are still reached.
        std::function<void()> check;
    } const rows[] = {
        {"operator new: zero-filled, null for 0 bytes",
         [] {
             // All 24 bytes are looked at because driver objects may rely on starting out as
             // zeroes.
             auto* block = static_cast<UCHAR*>(TvDriverNew(24));
             ASSERT_NE(block, nullptr);
             for (int i = 0; i < 24; ++i) EXPECT_EQ(block[i], 0) << i;
             TvDriverDelete(block);
             EXPECT_EQ(TvDriverNew(0), nullptr);
             // Deleting null must be harmless, since a request for 0 bytes, as just above, returns
             // null.
             TvDriverDelete(nullptr);
             // From the pool allocator when the driver has one, else tagged 'PcNw'.
             const ULONG tagged = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
             void* other = TvDriverNew(8);
             // Without a pool allocator the tagged count goes from, say, 5 to 6 and back to 5
             // after the delete. With one, the block is not expected in this count, which stays at
             // 5 throughout.
             EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), tagged + (PoolAllocator == nullptr ? 1 : 0));
             TvDriverDelete(other);
             EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), tagged);
         }},
        {"CLinkList: append, walk, remove at the cursor",
         [] {
             // The list is given addresses, so the three numbers are declared before it and
             // outlive it.
             int a = 1, b = 2, c = 3;
             CLinkList list;
             EXPECT_TRUE(list.End());
             list.Insert(&a), list.Insert(&b), list.Insert(&c);
             // Sets the cursor on the first item; the walk starts from here and not from wherever
             // inserting left the cursor.
             list.Top();
             EXPECT_EQ(list.GetCurItem(), &a);
             list.Next();
             // The cursor stands on b. Removing returns b and moves the cursor to c, so a loop
             // that removes items must not call Next after a removal or it would skip one.
             EXPECT_EQ(list.RemoveCurItem(), &b);
             EXPECT_EQ(list.GetCurItem(), &c) << "the cursor moves on";
             list.Next();
             EXPECT_TRUE(list.End());
             // Past the end the current item is null, so reading there is allowed and gives no
             // stale item.
             EXPECT_EQ(list.GetCurItem(), nullptr);
         }},
        {"OsSrv_SYS_Connect: a version above the driver's holds nothing",
         [] {
             // Starts as a non-null dummy, so the null check afterwards proves that the refused
             // call itself cleared the pointer. With nothing held, there is no release or
             // disconnect to match it.
             IasOSSrv* newer = reinterpret_cast<IasOSSrv*>(1);
             EXPECT_LT(OsSrv_SYS_Connect(&newer, {9, 0, 0}), 0);
             EXPECT_EQ(newer, nullptr);
         }},
        {"CCallbackManager::CreateCallbackMgr: one manager per id, referenced",
         [] {
             CCallbackManager* first = CCallbackManager::CreateCallbackMgr(0x7A);
             CCallbackManager* second = CCallbackManager::CreateCallbackMgr(0x7A);
             ASSERT_NE(first, nullptr);
             // Both calls give the same object, but each gives a reference of its own, hence the
             // two releases.
             EXPECT_EQ(first, second);
             second->Release();
             first->Release();
         }},
        {"CCallbackManager::RegisterClient and UnRegisterClient",
         [&] {
             EXPECT_EQ(CCallbackManager::RegisterClient(&clientId, &client, 2, 64), 0);
             // The client is a local of this test, so it must be unregistered before the test
             // ends. The second attempt fails because the first one removed the only registration
             // under this id.
             EXPECT_EQ(CCallbackManager::UnRegisterClient(&clientId), S_OK);
             EXPECT_EQ(CCallbackManager::UnRegisterClient(&clientId), E_FAIL) << "none left";
         }},
        {"CCallbackManager::Event: a callback that is not live",
         [] {
             ULONG data = 1;
             EXPECT_LT(CCallbackManager::Event(sizeof data, &data, 0, 1, &data), 0);
         }},
        {"CICallbackManagerProxy::Dispatch: a short request",
         [] {
             // The request is just two ULONGs, 8 bytes. The reply starts as zeroes, which would
             // read as S_OK, so E_FAIL in its first word can only have been written by Dispatch.
             ULONG request[2] = {IFACE_CALLBACKMANAGER, 0}, reply[4] = {};
             CICallbackManagerProxy::Dispatch(request, sizeof request, reply, sizeof reply);
             EXPECT_EQ(HRESULT(reply[0]), E_FAIL);
         }},
        {"CUnknown: its own outer, counted",
         [] {
             // Placement new puts the object into a block from the driver's own allocation
             // routine, apart from the operator new of the test program.
             void* block = TvDriverNew(sizeof(Plain));
             ASSERT_NE(block, nullptr);
             auto* object = new (block) Plain;
             // The outer of an object that stands alone is its non-delegating interface viewed as
             // IUnknown. The cast works because both tables begin with the same three operations
             // in the same order.
             EXPECT_EQ(object->GetOuterUnknown(),
                       reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(object)));
             // The first AddRef returns 1, so a new object starts at 0 and its creator must add a
             // reference before anyone releases it.
             EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
             EXPECT_EQ(object->NonDelegatingAddRef(), 2u);
             EXPECT_EQ(object->NonDelegatingRelease(), 1u);
             // The count reaches 0 here, and the object must not be touched afterwards; the test
             // therefore has no delete of its own.
             EXPECT_EQ(object->NonDelegatingRelease(), 0u);
         }},
        {"RtlGUIDFromString: braces, either case",
         [] {
             UNICODE_STRING text;
             RtlInitUnicodeString(&text, u"{b4c90a32-5791-11d0-86f9-00a0c911b544}");
             GUID parsed = {};
             EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
             EXPECT_TRUE(IsEqualGUID(parsed, CLSID_PortTopology));
             // The same digits without braces must be refused, as the braces are part of the
             // format.
             RtlInitUnicodeString(&text, u"b4c90a32-5791-11d0-86f9-00a0c911b544");
             EXPECT_LT(RtlGUIDFromString(&text, &parsed), 0);
         }},
        {"floating-point state and locked heap of the driver",
         [] {
             ULONG size = 0;
             // The size is asked for first and then used for the allocation, so the area fits
             // whatever the driver reports.
             ASSERT_EQ(GetFPUBufferSize(&size), S_OK);
             ASSERT_GE(size, 108u);
             void* area = LockedHeapAllocate(size);
             ASSERT_NE(area, nullptr);
             // Save and restore are a pair on one area, which has to stay allocated until the
             // restore is done.
             EXPECT_EQ(SaveFloatingPointState(area), S_OK);
             EXPECT_EQ(RestoreFloatingPointState(area), S_OK);
             EXPECT_EQ(LockedHeapFree(area), STATUS_SUCCESS);
         }},
    };
    for (const Row& r : rows) {
        // A failure inside a lambda shows only its own place in the code; the trace adds the name
        // of the service.
        SCOPED_TRACE(r.service);
        r.check();
    }
    // The interface is released while the connection it came from is still open; the disconnect
    // comes last.
    os->Release();
    OsSrv_SYS_Disconnect();
}

TEST_F(FrameContract, ObjectsThatServeTheMiniports)
{
    // The rows use these objects without further checks, so the test stops here if the card's
    // start did not provide them.
    ASSERT_NE(Fdo(), nullptr);
    ASSERT_NE(g_installer, nullptr) << "the topology miniport was initialized with the installer";
    ASSERT_NE(g_common, nullptr);
    ASSERT_NE(g_resources, nullptr);
    IasOSSrv* os = nullptr;
    ASSERT_EQ(OsSrv_SYS_Connect(&os, {4, 0, 0}), STATUS_SUCCESS);
    IAdapterMgr* manager = nullptr;
    ASSERT_EQ(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)), S_OK);
    ITvDevice* device = nullptr;
    ASSERT_EQ(manager->QueryDevice(Fdo(), &device), S_OK);
    // The manager is needed only to look up the device. The device pointer carries its own
    // reference, which is released at the end of the test.
    manager->Release();
    // A borrowed copy that the lambdas can capture; the reference stays with the global and is
    // released by the suite's teardown.
    IDeviceInstaller* installer = g_installer;

    struct Row {
        const char* service;
        std::function<void()> check;
    } const rows[] = {
        {"the creation table binds each miniport row to its routine",
         [] {
             // The MIDI UART and its AutoFx variant share one routine, and so do the two
             // DirectMusic ones, so two component ids may rightly lead to the same function.
             struct Binding {
                 const GUID* component;
                 PFNCREATEMINIPORT create;
             } const bindings[] = {
                 {&DEVICE_MiniportTopology, CreateMiniportTopologyQ7X},
                 {&DEVICE_MiniportMidiSynth, CreateMiniportMidiSynthQ7X},
                 {&DEVICE_MiniportDMusSynth, CreateMiniportDmSynthQ7X},
                 {&DEVICE_MiniportMidiUart, CreateMiniportMidiUartQ7X},
                 {&DEVICE_MiniportMidiAutoFx, CreateMiniportMidiUartQ7X},
                 {&DEVICE_MiniportDMusUart, CreateMiniportDmUartQ7X},
                 {&DEVICE_MiniportDMusAutoFx, CreateMiniportDmUartQ7X},
             };
             for (const Binding& b : bindings) {
                 const MiniportTableRow* found = nullptr;
                 for (const MiniportTableRow& row : m_SupportedMiniportDevices)
                     if (IsEqualGUID(*row.ComponentId, *b.component)) found = &row;
                 // Stops this check when a component has no row in the table, since the next line
                 // reads through the pointer.
                 ASSERT_NE(found, nullptr);
                 EXPECT_EQ(found->Create, b.create);
             }
         }},
        {"IDeviceInstaller::QueryAdapter and the adapter-common object",
         [&] {
             IAdapterCommon* common = g_common;
             EXPECT_EQ(common->GetDeviceObject(), Fdo());
             EXPECT_EQ(common->GetTvDevice(), device);
             void* os2 = nullptr;
             // Asking the device for the service must give the very object that Connect returned.
             // The query adds a reference, released two lines below, while the one in os lasts to
             // the end of the test.
             EXPECT_EQ(common->GetTvDevice()->QueryInterface(IID_IasOSSrv, &os2), S_OK);
             EXPECT_EQ(os2, os);
             static_cast<IasOSSrv*>(os2)->Release();
             // The default machine loads the bank manager (tvwtmnt): its
             // device register is reached by class.
             void* bank = nullptr;
             // This is the overload that takes a class id before the interface id, the one the
             // slot test expects at 6.
             ASSERT_EQ(common->QueryInterface(CLSID_WtmsCore, IID_IosWTManDeviceRegister, &bank), STATUS_SUCCESS);
             ASSERT_NE(bank, nullptr);
             static_cast<IosWTManDeviceRegister*>(bank)->Release();
         }},
        {"IDeviceInstaller::QueryComponent: the topology's mixer, and nothing at index 1",
         [&] {
             IUnknown* mixer = nullptr;
             // The mixer is received as a plain IUnknown because only Release is called on it, and
             // every COM interface begins with those three operations.
             ASSERT_EQ(installer->QueryComponent(0, IID_IhaBMixer, reinterpret_cast<void**>(&mixer)), STATUS_SUCCESS);
             ASSERT_NE(mixer, nullptr);
             mixer->Release();
             void* none = reinterpret_cast<void*>(1);
             EXPECT_LT(installer->QueryComponent(1, IID_IhaBMixer, &none), 0);
         }},
        {"IDeviceInstaller::GetFeature: a missing feature leaves the buffer",
         [&] {
             // The marker value must survive the call. The status is not looked at, because the
             // rule under test is that callers can preset a default and keep it.
             ULONG value = 0xABCD;
             installer->GetFeature(FEATUREUID_MIDIMaxVoices, &value, sizeof value);
             EXPECT_EQ(value, 0xABCDu);
         }},
        {"IResourceList: the card's port range and interrupt by type",
         [] {
             EXPECT_EQ(g_resources->NumberOfEntriesOfType(CmResourceTypePort), 1u);
             EXPECT_EQ(g_resources->NumberOfEntriesOfType(CmResourceTypeInterrupt), 1u);
             EXPECT_EQ(g_resources->NumberOfEntriesOfType(CmResourceTypeDma), 0u);
             // The index counts within one type and from 0. With one interrupt in the list, index
             // 0 finds it and index 1 gives null.
             PCM_PARTIAL_RESOURCE_DESCRIPTOR port = g_resources->FindTranslatedEntry(CmResourceTypePort, 0);
             ASSERT_NE(port, nullptr);
             EXPECT_EQ(port->u.Port.Start.LowPart, 0xE000u);
             EXPECT_NE(g_resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0), nullptr);
             EXPECT_EQ(g_resources->FindTranslatedEntry(CmResourceTypeInterrupt, 1), nullptr);
         }},
        {"PcNewServiceGroup and IPortMidi::RegisterServiceGroup, Notify",
         [] {
             IServiceGroup* group = nullptr;
             ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
             ASSERT_NE(group, nullptr);
             IPort* port = nullptr;
             ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
             IPortMidi* midi = nullptr;
             // The port and its IPortMidi interface are separate references, so both are released
             // below.
             ASSERT_EQ(port->QueryInterface(IID_IPortMidi, reinterpret_cast<void**>(&midi)), STATUS_SUCCESS);
             midi->RegisterServiceGroup(group);
             // Init was not called on this port, so Notify has to cope with a port that has no
             // miniport behind it.
             midi->Notify(group);  // no miniport yet: nothing to read
             midi->Release();
             port->Release();
             group->Release();
         }},
        {"IPortEvents of the topology port",
         [] {
             IPort* port = nullptr;
             ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
             IPortEvents* events = nullptr;
             ASSERT_EQ(port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&events)), STATUS_SUCCESS);
             // A null event has to be accepted. This and the next call return nothing to compare,
             // so the check is that they come back at all.
             events->AddEventToEventList(nullptr);
             GUID set = KSEVENTSETID_AudioControlChange;
             // The arguments name event 0 of the set, not tied to a pin, but tied to node 1.
             events->GenerateEventList(&set, 0, FALSE, 0, TRUE, 1);  // no client advised
             events->Release();
             port->Release();
         }},
        {"the DirectMusic port is declared only",
         [] {
             // As with the refused connection above, the dummy value shows that a failed call sets
             // the pointer to null.
             IPort* port = reinterpret_cast<IPort*>(1);
             EXPECT_LT(PcNewPort(&port, CLSID_PortDMus), 0);
             EXPECT_EQ(port, nullptr);
         }},
        {"IPort::NewRegistryKey and PcNewRegistryKey: a general key by its full path, its values, deletion",
         [] {
             UNICODE_STRING path;
             RtlInitUnicodeString(&path,
                                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\"
                                  u"OrvoQ7x\\ContractProbe");
             OBJECT_ATTRIBUTES attributes;
             // The attributes keep a pointer to path and do not copy it, so both must stay alive
             // until the second opening below.
             InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
             // Made through the topology port, opened again by the routine.
             IPort* port = nullptr;
             ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
             IRegistryKey* made = nullptr;
             ASSERT_EQ(
                 port->NewRegistryKey(&made, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, &attributes, 0, nullptr),
                 STATUS_SUCCESS);
             // Closing the key object does not remove the key from the registry, so it can be
             // opened again by path.
             made->Release();
             port->Release();
             IRegistryKey* key = nullptr;
             // The device and subdevice arguments are null because a general key is found through
             // the object attributes alone.
             ASSERT_EQ(PcNewRegistryKey(&key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, nullptr, nullptr,
                                        &attributes, 0, nullptr),
                       STATUS_SUCCESS);
             UNICODE_STRING name;
             RtlInitUnicodeString(&name, u"State");
             ULONG value = 0x1234;
             EXPECT_EQ(key->SetValueKey(&name, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
             // Room to spare: the fixed part before the data takes 12 bytes and the value 4, so 16
             // of the 64 are used.
             UCHAR info[64] = {};
             ULONG length = 0;
             EXPECT_EQ(key->QueryValueKey(&name, KeyValuePartialInformation, info, sizeof info, &length),
                       STATUS_SUCCESS);
             const auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
             EXPECT_EQ(partial->DataLength, 4u);
             // Data is declared as a byte array, so the value is compared as bytes and not through
             // a cast to ULONG.
             EXPECT_EQ(std::memcmp(partial->Data, &value, 4), 0);
             // Deleting works through the open key, so it comes before the release. It also keeps
             // the probe key from staying behind in the registry that the suite's tests share.
             EXPECT_EQ(key->DeleteKey(), STATUS_SUCCESS);
             key->Release();
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.service);
        r.check();
    }
    // Only what this test obtained is released here; the installer, adapter-common object and
    // resource list stay for the suite's teardown.
    device->Release();
    os->Release();
    OsSrv_SYS_Disconnect();
}

}  // namespace
