// The bank registry, the per-device management and the MIDI spaces and
// navigators on the real OS services: registration, the preset lookup with
// its general-MIDI fallbacks, channel 9 by synth mode, commit and detach as
// the navigators see them, presets kept while their zones are in use, bank
// loads from SF2 files (made.sf2 of tests/data/wtman/make_sf2.py), the
// deferred sample placement, cache modes, paths, and note-time calls at
// DISPATCH_LEVEL beside loads and unloads.
#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "dm_images.h"
#include "kdprint.h"
#include "tvnew.h"

namespace {

// A preset of its own identity (a memory preset at its own source word).
ASPRESETOBJECT* MakePreset(TranslatorFactory& factory, ULONG tag)
{
    auto* p = new ASPRESETOBJECT(&factory.translator, g_pWTSmplMgr);
    p->properties.objectType = ASSP_PRESET;
    p->properties.sourceKind = ASSP_SOURCE_MEMORY;
    p->properties.source = reinterpret_cast<void*>(ULONG_PTR(0x1000 + tag));
    return p;
}

// What a navigator's callback was told of preset changes.
struct Seen {
    std::vector<std::array<ULONG_PTR, 3>> changes;
    static void STDMETHODCALLTYPE Told(PVOID context, ULONG message, PVOID data)
    {
        auto* block = static_cast<WTNAVPRESETCHANGE*>(data);
        if (message == WTNAV_MSG_PRESETCHANGE)
            static_cast<Seen*>(context)->changes.push_back({*block->channel,
                                                            reinterpret_cast<ULONG_PTR>(block->oldPreset),
                                                            reinterpret_cast<ULONG_PTR>(block->newPreset)});
    }
};

class SpaceTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        device = Register();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    }
    // Attaches presets at locations as one slot numbered index, committed.
    ULONG Attach(const std::vector<ASMIDIINDEX>& at, USHORT index = 0)
    {
        _wtmidiinstancelist_tag* node = Node(space);
        std::vector<ASPRESETOBJECT*> presets;
        std::vector<ASMIDIINDEX> locations(at);
        std::vector<ASMIDIINDEX*> pointers;
        for (size_t i = 0; i < at.size(); ++i) {
            presets.push_back(MakePreset(factory, ++made));
            made_presets.push_back(presets.back());
            pointers.push_back(&locations[i]);
        }
        g_pWTMSClass->SetBankMode(node, 0);
        g_pWTMSClass->SetBankIdx(node, index);
        ULONG handle = 0;
        EXPECT_EQ(Space(space)->AttachPresets(presets.data(), pointers.data(), ULONG(presets.size()), &handle), S_OK);
        EXPECT_EQ(Space(space)->CommitPresets(handle), S_OK);
        g_pWTMSClass->ClearBankMode(node, 0);
        return handle;
    }
    // The location a preset was attached at, by the order of making.
    ASPRESETOBJECT* Made(size_t i) { return made_presets[i]; }

    WTPresetSampleMgmt* device = nullptr;
    ULONG space = 0;
    ULONG made = 0;
    std::vector<ASPRESETOBJECT*> made_presets;
};

// ---- Registration ------------------------------------------------------------------------------

TEST_F(CoreTest, RegisterRefusesUnknownTypesAndNumbersDevicesOfOneIdentity)
{
    EXPECT_EQ(Register(3), nullptr);
    EXPECT_EQ(g_pWTMSClass->CountDevices(), 0u);
    ASSERT_NE(Register(OSSP_INTERFACE_WTMAN), nullptr);
    ASSERT_NE(Register(OSSP_INTERFACE_DMUS), nullptr);
    ASSERT_NE(Register(OSSP_INTERFACE_WTMAN), nullptr);
    // The DirectMusic device is not counted; the second bank-manager device
    // shares the identity words of the first.
    EXPECT_EQ(g_pWTMSClass->CountDevices(), 2u);
    g_pWTMSClass->Lock();
    EXPECT_EQ(g_pWTMSClass->DeviceAtLocked(0)->instance, 0u);
    EXPECT_EQ(g_pWTMSClass->DeviceAtLocked(1)->instance, 1u);
    g_pWTMSClass->Unlock();
    // The core answers the register and its own interface, not the
    // standard IUnknown.
    void* out = nullptr;
    EXPECT_EQ(WtmsCore_GetClassObject(CLSID_WtmsCore, IID_IRealUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(WtmsCore_GetClassObject(CLSID_WtmsCore, IID_ITvUnknown, &out), S_OK);
    static_cast<ITvUnknown*>(out)->Release();
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(WtmsCore_GetClassObject(CLSID_FXH, IID_ITvUnknown, &out), E_FAIL);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
}

// Space handles reach user mode through the object API: they count from 1
// in the order the spaces are made, whatever the registry's address.
TEST_F(CoreTest, SpaceHandlesCountFromOneNeverFromAnAddress)
{
    WTPresetSampleMgmt* device = Register();
    ASSERT_NE(device, nullptr);
    ULONG first = 0, second = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&first), S_OK);
    ASSERT_EQ(device->CreateMIDISpaceInstance(&second), S_OK);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(device->DestroyMIDISpaceInstance(second), S_OK);
    EXPECT_EQ(device->DestroyMIDISpaceInstance(first), S_OK);
}

// ---- Lookups -----------------------------------------------------------------------------------

TEST_F(SpaceTest, PreparePresetFallsBackAsGeneralMidiDoes)
{
    const ULONG P = ASMIDI_PERCUSSION;
    struct Row {
        std::vector<ASMIDIINDEX> loaded;
        ASMIDIINDEX asked;
        int expected;  // index into loaded, -1 for none
    };
    const Row rows[] = {
        {{{0, 5}}, {0, 5}, 0},
        // Bank MSB 1 LSB 3 falls back to MSB 1, then to bank 0.
        {{{0, 5}}, {0x83, 5}, 0},
        {{{0x80, 5}, {0, 5}}, {0x83, 5}, 0},
        {{{0, 6}}, {0x83, 5}, -1},
        // A missing kit steps down through the kits of percussion bank 0.
        {{{P, 0}}, {P | 0x80, 25}, 0},
        {{{P, 0}, {P, 16}}, {P | 0x80, 25}, 1},
        {{{P, 30}}, {P, 25}, -1},
    };
    for (const Row& row : rows) {
        const size_t first = made_presets.size();
        const ULONG slot = Attach(row.loaded);
        ASMIDIINDEX asked = row.asked;
        ASPRESETOBJECT* found = reinterpret_cast<ASPRESETOBJECT*>(1);
        EXPECT_EQ(Space(space)->PreparePreset(&asked, 0, &found), S_OK);
        EXPECT_EQ(found, row.expected < 0 ? nullptr : Made(first + row.expected))
            << "asked " << std::hex << row.asked.bank << ":" << row.asked.program;
        EXPECT_EQ(Space(space)->DetachPresets(slot), S_OK);
        g_pWTMSClass->RemoveBankInfo(Node(space), slot);
    }
}

TEST_F(SpaceTest, ANewerSlotShadowsAndNavigatorsAreTold)
{
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    Seen seen;
    ASSERT_EQ(nav->SetCallbackFunction(&Seen::Told, &seen), S_OK);
    Attach({{0, 1}});
    ASMIDIINDEX at = {0, 1};
    ASPRESETOBJECT* got = nullptr;
    ASSERT_EQ(nav->PreparePreset(&at, 3, &got), S_OK);
    EXPECT_EQ(got, Made(0));
    // A channel that asked for a location nothing serves yet is told too.
    ASMIDIINDEX empty = {0, 2};
    ASSERT_EQ(nav->PreparePreset(&empty, 4, &got), S_OK);
    EXPECT_EQ(got, nullptr);
    const ULONG second = Attach({{0, 1}, {0, 2}});
    ASSERT_EQ(seen.changes.size(), 2u);
    EXPECT_EQ(seen.changes[0], (std::array<ULONG_PTR, 3>{3, ULONG_PTR(Made(0)), ULONG_PTR(Made(1))}));
    EXPECT_EQ(seen.changes[1], (std::array<ULONG_PTR, 3>{4, 0, ULONG_PTR(Made(2))}));
    // Detaching the newer slot gives channel 3 the older preset back and
    // leaves channel 4 with none.
    ASSERT_EQ(Space(space)->DetachPresets(second), S_OK);
    ASSERT_EQ(seen.changes.size(), 4u);
    EXPECT_EQ(seen.changes[2], (std::array<ULONG_PTR, 3>{3, ULONG_PTR(Made(1)), ULONG_PTR(Made(0))}));
    EXPECT_EQ(seen.changes[3], (std::array<ULONG_PTR, 3>{4, ULONG_PTR(Made(2)), 0}));
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
}

// A navigator whose last reference goes between its lookup and its
// callback (another thread's unbind and release, run by the hook at that
// moment) is still called whole, then freed: for each of the three
// messages, through the registry and through the device.
// A walk of a slot's presets (the object API's listing) takes each record
// once, across the slot's groups; a detach between two steps leaves the
// walk going on from its place when the record it stands on stays, and
// ends it when that record went. The place is the space's, in one slot: a
// step on another slot's handle does not go on from it.
TEST_F(SpaceTest, APresetWalkGoesOnFromItsPlaceOrEndsWithIt)
{
    const ULONG a = Attach({{0, 1}, {0, 2}, {0x80, 3}, {0x80, 4}});
    const ULONG b = Attach({{0, 5}}, 1);
    _wtmidiinstancelist_tag* node = Node(space);
    wtmanMIDIPresetObject r{};
    std::multiset<ULONG> walked;
    for (int ok = g_pWTMSClass->GetFirstPreset(node, a, &r); ok; ok = g_pWTMSClass->GetNextPreset(node, a, &r))
        walked.insert(r.program);
    EXPECT_EQ(walked, (std::multiset<ULONG>{1, 2, 3, 4}));
    // Walks of two slots interleaved.
    ASSERT_TRUE(g_pWTMSClass->GetFirstPreset(node, a, &r));
    EXPECT_FALSE(g_pWTMSClass->GetNextPreset(node, b, &r)) << "b's walk never began";
    ASSERT_TRUE(g_pWTMSClass->GetFirstPreset(node, b, &r));
    EXPECT_EQ(r.program, 5u);
    // Another slot detached after the first step.
    walked.clear();
    ASSERT_TRUE(g_pWTMSClass->GetFirstPreset(node, a, &r));
    walked.insert(r.program);
    ASSERT_EQ(Space(space)->DetachPresets(b), S_OK);
    while (g_pWTMSClass->GetNextPreset(node, a, &r)) walked.insert(r.program);
    EXPECT_EQ(walked, (std::multiset<ULONG>{1, 2, 3, 4}));
    // The record the walk stands on detached.
    ASSERT_TRUE(g_pWTMSClass->GetFirstPreset(node, a, &r));
    ASMIDIINDEX at = {r.bank, r.program};
    ASSERT_EQ(Space(space)->DetachPreset(&at), S_OK);
    EXPECT_FALSE(g_pWTMSClass->GetNextPreset(node, a, &r));
}

TEST_F(SpaceTest, ANavigatorReleasedBeforeItsCallbackRunsStaysUntilTheCallEnds)
{
    static WTPresetSampleMgmt* s_device;
    static IasWTNavigate* s_nav;
    static bool s_freedBeforeCall;
    s_device = device;
    const auto hook = [](IasWTNavigate* called) {
        EXPECT_EQ(called, s_nav);
        EXPECT_EQ(s_device->UnBind(s_nav), S_OK);
        const size_t held = TvPoolTotalBlocks();
        s_nav->Release();
        // Nothing of the navigator is freed while its call is under way.
        s_freedBeforeCall = TvPoolTotalBlocks() < held;
    };
    struct Row {
        ULONG message;
        std::function<int(IasWTNavigate*)> send;
        std::array<ULONG, 3> expected;
    };
    const Row rows[] = {
        {WTNAV_MSG_OPENCLIENT, [](IasWTNavigate* n) { return g_pWTMSClass->NotifyWTNavOpenClient(n); }, {1, 0, 0}},
        {WTNAV_MSG_CLOSECLIENT, [](IasWTNavigate* n) { return g_pWTMSClass->NotifyWTNavCloseClient(n); }, {2, 0, 0}},
        {WTNAV_MSG_CONTROLDATA,
         [](IasWTNavigate* n) { return s_device->SendControlData(16, 0x1234, n) == S_OK ? 1 : 0; },
         {3, 16, 0x1234}},
    };
    for (const Row& row : rows) {
        WTMSClass::s_navigatorCallHook = hook;
        s_freedBeforeCall = false;
        ASSERT_EQ(device->Bind(space, &s_nav), S_OK);
        ClientHeard told;
        ASSERT_EQ(s_nav->SetCallbackFunction(&ClientHeard::Call, &told), S_OK);
        EXPECT_EQ(row.send(s_nav), 1) << "message " << row.message;
        EXPECT_FALSE(s_freedBeforeCall) << "message " << row.message;
        ASSERT_EQ(told.calls.size(), 1u) << "message " << row.message;
        EXPECT_EQ(told.calls[0], row.expected);
        // The navigator went with the call's reference.
        _wtnavigatelist_tag* left = nullptr;
        EXPECT_FALSE(g_pWTMSClass->QueryWTNavigate(Node(space), &left));
        EXPECT_EQ(device->BoundNavigators(), 0u);
    }
    WTMSClass::s_navigatorCallHook = nullptr;
}

// A navigator moves between spaces of its device only from the space it is
// bound to, and only to a space of the same device.
TEST_F(SpaceTest, ReBindMovesANavigatorBetweenTheDevicesSpaces)
{
    ULONG second = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&second), S_OK);
    WTPresetSampleMgmt* other = Register();
    ASSERT_NE(other, nullptr);
    ULONG foreign = 0;
    ASSERT_EQ(other->CreateMIDISpaceInstance(&foreign), S_OK);
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    struct Row {
        const char* what;
        ULONG from, to;
        HRESULT hr;
        ULONG boundTo;
    };
    const Row rows[] = {
        {"to the second space", space, second, S_OK, second},
        {"from a space it is not bound to", space, second, E_FAIL, second},
        {"to another device's space", second, foreign, E_FAIL, second},
        {"back", second, space, S_OK, space},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(device->ReBind(nav, row.from, row.to), row.hr) << row.what;
        ULONG handle = 0;
        EXPECT_EQ(nav->GetMIDISpaceInstanceHandle(&handle), S_OK);
        EXPECT_EQ(handle, row.boundTo) << row.what;
    }
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
    EXPECT_EQ(device->DestroyMIDISpaceInstance(second), S_OK);
}

// A DirectMusic wave and an instrument playing it, downloaded to the device
// and unloaded from it: each leaves a record while loaded and none after.
TEST_F(SpaceTest, ADirectMusicWaveAndInstrumentDownloadAndUnload)
{
    const std::vector<UCHAR> wrapper = DownloadWrapper();
    auto properties = [&](const std::vector<UCHAR>& buffer, ULONG type, VMemSegment* segs, VMemClass* image,
                          ASMIDIINDEX* where, ASSPOBJECTPROPERTIES* p) {
        segs[0] = {ULONG_PTR(wrapper.data()), 0, ULONG(wrapper.size())};
        segs[1] = {ULONG_PTR(buffer.data()), ULONG(wrapper.size()), ULONG(buffer.size())};
        *image = {segs, 2, const_cast<char*>("download")};
        *where = {0, 0};
        *p = {};
        p->objectType = type;
        p->sourceKind = ASSP_SOURCE_MEMORY;
        p->source = image;
        p->location = where;
    };
    g_pWTSmplMgr->EndDeferredState();
    const ULONG records = device->Downloads();
    VMemSegment segs[2];
    VMemClass image;
    ASMIDIINDEX where;
    ASSPOBJECTPROPERTIES p;

    Download w(DMUS_DOWNLOADINFO_WAVE, 77);
    w.Add(WaveRecord(1));
    w.Add(WaveData(100));
    const std::vector<UCHAR> wave = w.Bytes();
    properties(wave, ASSP_SAMPLE, segs, &image, &where, &p);
    ULONG sample = 0;
    ASSERT_EQ(device->DownloadWaveform(&p, 0, space, nullptr, &sample), S_OK);
    ASSERT_NE(sample, 0u);
    EXPECT_TRUE(g_pWTSmplMgr->IsKnown(reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(sample))));

    Download d(DMUS_DOWNLOADINFO_INSTRUMENT, 1);
    d.Add(Instrument((3 << 8) | 9, 1, 2));
    d.Add(Region(77, 0, 0, 0, 6));
    d.Add({3, 0, 0, 0, 0, 0, 0, 0});
    std::vector<UCHAR> params(80, 0);
    d.Add(params);
    const std::vector<UCHAR> instrument = d.Bytes();
    properties(instrument, ASSP_PRESET, segs, &image, &where, &p);
    ULONG slot = 0;
    ASSERT_EQ(device->DownloadPreset(&p, 0, space, &slot), S_OK);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(device->Downloads(), records + 2);
    ASMIDIINDEX at = {3, 9};
    ASPRESETOBJECT* found = nullptr;
    ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &found), S_OK);
    ASSERT_NE(found, nullptr);
    Space(space)->ReleasePreset(found);

    EXPECT_EQ(device->UnloadObject(space, slot), S_OK);
    ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &found), S_OK);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(device->UnloadObject(space, sample), S_OK);
    EXPECT_FALSE(g_pWTSmplMgr->IsKnown(reinterpret_cast<ASSAMPLEOBJECT*>(ULONG_PTR(sample))));
    EXPECT_EQ(device->Downloads(), records);
}

// Removing a slot's record: an empty slot goes, one still holding presets
// stays and that is no failure, an unknown one fails.
TEST_F(SpaceTest, ASlotStillHoldingPresetsStaysAndItsRemovalSucceeds)
{
    const ULONG slot = Attach({{0, 1}}, 5);
    _wtmidiinstancelist_tag* node = Node(space);
    const size_t slots = Slots(space).size();
    EXPECT_EQ(g_pWTMSClass->RemoveBankInfo(node, slot), 1);
    EXPECT_EQ(Slots(space).size(), slots);
    EXPECT_EQ(g_pWTMSClass->RemoveBankInfo(node, slot ^ 0x10), 0);
    ASSERT_EQ(Space(space)->DetachPresets(slot), S_OK);
    EXPECT_EQ(g_pWTMSClass->RemoveBankInfo(node, slot), 1);
    EXPECT_EQ(Slots(space).size(), slots - 1);
    EXPECT_EQ(g_pWTMSClass->RemoveBankInfo(node, slot), 0);
}

// An advised sink is released once, at its unadvise; a second unadvise of
// its cookie does nothing and succeeds, a cookie never given fails.
TEST_F(CoreTest, ASecondUnadviseSucceedsAndDoesNothing)
{
    struct Sink : IDrvWTMSNotifySink {
        ULONG refs = 1;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override { return --refs; }
        HRESULT STDMETHODCALLTYPE OnEvent(ULONG, ULONG, void*) override { return S_OK; }
        void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    } sink;
    void* cookie = nullptr;
    ASSERT_EQ(g_pCWtmsCBNotifyMgr->WtmsCBAdvise(&sink, 0, nullptr, &cookie), S_OK);
    EXPECT_EQ(sink.refs, 2u);
    const auto next = reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(cookie) + 1);
    struct Row {
        const char* what;
        void* cookie;
        HRESULT hr;
    };
    const Row rows[] = {{"the advise's cookie", cookie, S_OK},
                        {"the same cookie again", cookie, S_OK},
                        {"a cookie never given", next, E_FAIL},
                        {"no cookie", nullptr, E_FAIL}};
    for (const Row& row : rows) {
        EXPECT_EQ(g_pCWtmsCBNotifyMgr->WtmsCBUnadvise(row.cookie), row.hr) << row.what;
        EXPECT_EQ(sink.refs, 1u) << row.what;
    }
}

TEST_F(SpaceTest, ChannelNineFollowsTheSynthMode)
{
    const ULONG P = ASMIDI_PERCUSSION;
    Attach({{P, 0}, {P, 127}, {P, 40}, {0, 40}});
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    struct Row {
        ULONG mode;
        ASMIDIINDEX asked;
        int channel9, other;  // the preset each channel gets, -1 for none
    };
    // The last row's remap moves the percussion records of slot 0 to bank
    // 0x2000 (MSB 64).
    const Row rows[] = {
        {WTMS_SYNTH_STANDARD, {0, 40}, 2, 3}, {WTMS_SYNTH_USER_GM_ON, {0, 40}, 2, 3},   {WTMS_SYNTH_GM, {0, 40}, 0, 3},
        {WTMS_SYNTH_MT32, {0, 40}, 1, 3},     {WTMS_SYNTH_USER_GM_OFF, {P, 40}, 3, -1},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(device->SetMIDISynthMode(space, row.mode), S_OK);
        ASMIDIINDEX asked = row.asked;
        ASPRESETOBJECT* got = nullptr;
        ASSERT_EQ(nav->PreparePreset(&asked, 9, &got), S_OK);
        EXPECT_EQ(got, Made(row.channel9)) << "mode " << row.mode;
        // Other channels take the location as it is.
        ASSERT_EQ(nav->PreparePreset(&asked, 8, &got), S_OK);
        EXPECT_EQ(got, row.other < 0 ? nullptr : Made(row.other)) << "mode " << row.mode;
    }
    EXPECT_EQ(device->SetMIDISynthMode(space, 5), E_INVALIDARG);
    ASMIDIINDEX asked = {0, 1};
    ASPRESETOBJECT* got = nullptr;
    EXPECT_EQ(nav->PreparePreset(&asked, WTNAV_CHANNELS, &got), E_INVALIDARG);
    // ReleaseAllPresets puts channel 9 back on the percussion bank.
    ASSERT_EQ(nav->ReleaseAllPresets(), S_OK);
    auto* node = static_cast<WTNavigate*>(nav)->Node();
    EXPECT_EQ(node->location[9].bank, P);
    EXPECT_EQ(node->current[9], WTMS_NAV_UNASKED);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
}

// ---- Presets and their zones -------------------------------------------------------------------

class BankTest : public SpaceTest {
protected:
    void SetUp() override
    {
        SpaceTest::SetUp();
        CopyFixture("made.sf2", "made.sf2");
    }
    // A preset and its zones for a note.
    ASPRESETOBJECT* Play(IasWTNavigate* nav, ASMIDIINDEX at, ULONG key, ULONG* count, ASPRESETZONE** zones)
    {
        ASPRESETOBJECT* preset = nullptr;
        EXPECT_EQ(nav->PreparePreset(&at, 0, &preset), S_OK);
        *count = 8;
        nav->GetPresetZones(preset, key, 100, zones, count);
        return preset;
    }
    // Samples the first bind cannot place, or whose data it cannot read, are
    // told and play silent: a sample kept without its data would play what its
    // pages held before. `before` and `after` bracket the bind; `why` is what
    // could not be done.
    void FirstBindTellsSilentSamples(const std::function<void()>& before, const std::function<void()>& after,
                                         const char* why)
    {
        ULONG object = 0;
        ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &object), S_OK);
        std::string debugger;
        const PTV_DBG_SINK previous =
            TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
        before();
        IasWTNavigate* nav = nullptr;
        const HRESULT bound = device->Bind(space, &nav);
        after();
        TvDbgSetSink(previous, nullptr);
        ASSERT_EQ(bound, S_OK);
        const std::string begins = "WTMan: 4 samples of the loaded banks (";
        const std::string ends = std::string(" bytes) could not be ") + why + ": the notes that play them are silent\n";
        EXPECT_EQ(debugger.rfind(begins, 0), 0u) << debugger;
        EXPECT_TRUE(debugger.size() > begins.size() + ends.size() &&
                    debugger.compare(debugger.size() - ends.size(), ends.size(), ends) == 0)
            << debugger;
        ASPRESETZONE* zones[8];
        ULONG count = 0;
        ASPRESETOBJECT* preset = Play(nav, {0x0100, 0}, 60, &count, zones);
        ASSERT_GT(count, 0u);
        EXPECT_EQ(zones[0]->sample->firstRun, nullptr);
        for (ULONG i = 0; i < count; ++i) nav->ReleasePreset(preset);
        EXPECT_EQ(device->UnBind(nav), S_OK);
        nav->Release();
        EXPECT_EQ(device->UnloadObject(space, object), S_OK);
    }
};

TEST_F(BankTest, ABankLoadsIntoTheSlotOfItsBankSelectAndPlaysOnceBound)
{
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &object), S_OK);
    EXPECT_EQ(Slots(space).front(), 2);  // bank MSB of 0x0100
    // Before the first bind the samples are registered, not placed.
    ASPRESETZONE* zones[8];
    ULONG count = 0;
    ASMIDIINDEX at = {0x0100, 0};
    ASPRESETOBJECT* preset = nullptr;
    ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &preset), S_OK);
    ASSERT_NE(preset, nullptr);
    count = 8;
    ASSERT_EQ(Space(space)->GetPresetZones(preset, 60, 100, zones, &count), S_OK);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(zones[0]->sample->committedSize, 0u);
    for (ULONG i = 0; i < count; ++i) Space(space)->ReleasePreset(preset);
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    preset = Play(nav, at, 60, &count, zones);
    ASSERT_GT(count, 0u);
    ASSAMPLEOBJECT* sample = zones[0]->sample;
    EXPECT_EQ(sample->committedSize, sample->dataSize);
    ASSERT_NE(sample->firstRun, nullptr);
    // The placed data is the file's (the Mono sample's first frames).
    const auto* pcm = static_cast<const SHORT*>(root->GetPageVirtAddr(sample->firstRun));
    EXPECT_EQ(pcm[sample->pageOffset / 2 + 1], SHORT(37 % 2000 - 1000));
    for (ULONG i = 0; i < count; ++i) nav->ReleasePreset(preset);
    // A second bind reads nothing again.
    void* run = sample->firstRun;
    IasWTNavigate* second = nullptr;
    ASSERT_EQ(device->Bind(space, &second), S_OK);
    EXPECT_EQ(sample->firstRun, run);
    EXPECT_EQ(device->UnBind(second), S_OK);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
    second->Release();
    EXPECT_EQ(device->UnloadObject(space, object), S_OK);
}

// Samples that find no memory as the first bind places them play silent:
// the kernel debugger is told how many and how large, so that a silent note
// is not the only sign of it.
TEST_F(BankTest, SamplesTheFirstBindCannotPlaceAreTold)
{
    // No page run can be locked (its MDL cannot be had).
    const ULONG mdl = TV_POOL_TAG('M', 'd', 'l', ' ');
    FirstBindTellsSilentSamples([&] { TvPoolFailNextAllocationsWithTag(mdl, 1000); },
                                [&] { TvPoolFailNextAllocationsWithTag(mdl, 0); }, "placed in memory");
}

TEST_F(BankTest, SamplesTheFirstBindCannotReadAreTold)
{
    // The bank's file is gone since its load.
    FirstBindTellsSilentSamples([&] { std::filesystem::remove(DataFile("made.sf2")); }, [] {}, "read from their files");
}

// A load after the first bind places its samples at once: their data is
// read through the one handle the load keeps in the registry's file cache,
// which is gone again when the load ends.
TEST_F(BankTest, ALoadReadsEverySampleThroughOneOpenOfItsFile)
{
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    static std::vector<std::u16string> opened;
    opened.clear();
    WTSampleManager::OnDataFileOpen = [](const TVCHAR* path) { opened.push_back(path); };
    ULONG object = 0;
    const HRESULT loaded = LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &object);
    WTSampleManager::OnDataFileOpen = nullptr;
    ASSERT_EQ(loaded, S_OK);
    // Four samples, one open.
    ASSERT_EQ(opened.size(), 1u);
    void* file = nullptr;
    EXPECT_FALSE(g_pWTMSClass->QueryFileCache(opened[0].c_str(), &file));
    ASPRESETZONE* zones[8];
    ULONG count = 0;
    ASPRESETOBJECT* preset = Play(nav, {0x0100, 0}, 60, &count, zones);
    ASSERT_GT(count, 0u);
    const ASSAMPLEOBJECT* sample = zones[0]->sample;
    EXPECT_EQ(sample->committedSize, sample->dataSize);
    const auto* pcm = static_cast<const SHORT*>(root->GetPageVirtAddr(sample->firstRun));
    EXPECT_EQ(pcm[sample->pageOffset / 2 + 1], SHORT(37 % 2000 - 1000));
    for (ULONG i = 0; i < count; ++i) nav->ReleasePreset(preset);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
    EXPECT_EQ(device->UnloadObject(space, object), S_OK);
}

// The file cache keeps one open file per path; removing one from the middle
// of the list (new files go to the front) leaves the others found.
TEST_F(BankTest, RemovingACachedFileKeepsTheOthers)
{
    const std::u16string paths[] = {u"\\SystemRoot\\system32\\made.sf2", u"\\SystemRoot\\system32\\a.sf2",
                                    u"\\SystemRoot\\system32\\b.sf2"};
    CopyFixture("made.sf2", "a.sf2");
    CopyFixture("made.sf2", "b.sf2");
    void* files[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(g_pWTMSClass->AddFileCache(paths[i].c_str(), &files[i]));
    for (int removed : {1, 0, 2}) {  // the middle, then the last, then the only one left
        SCOPED_TRACE(removed);
        ASSERT_TRUE(g_pWTMSClass->RemoveFileCache(files[removed]));
        EXPECT_FALSE(g_pWTMSClass->RemoveFileCache(files[removed])) << "removed once";
        void* found = nullptr;
        EXPECT_FALSE(g_pWTMSClass->QueryFileCache(paths[removed].c_str(), &found));
        files[removed] = nullptr;
        for (int i = 0; i < 3; ++i)
            if (files[i] != nullptr) {
                EXPECT_TRUE(g_pWTMSClass->QueryFileCache(paths[i].c_str(), &found)) << i;
                EXPECT_EQ(found, files[i]) << i;
            }
    }
}

TEST_F(BankTest, APresetLeavesOnlyWhenNoZoneOfItIsInUse)
{
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &object), S_OK);
    ASPRESETZONE* zones[8];
    ULONG count = 0;
    // Asked, not yet played, then unloaded: the preset is gone and the
    // zone request for it is refused without touching it.
    ASPRESETOBJECT* asked = nullptr;
    ASMIDIINDEX at = {0, 0};
    ASSERT_EQ(nav->PreparePreset(&at, 0, &asked), S_OK);
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(device->UnloadObject(space, object), S_OK);
    g_pWTMSClass->RemoveBankInfo(Node(space), object);
    count = 8;
    EXPECT_EQ(nav->GetPresetZones(asked, 60, 100, zones, &count), E_FAIL);
    EXPECT_EQ(count, 0u);
    // Played, then unloaded: it waits on the audit list with its zones and
    // samples intact until they are given back and the next commit runs.
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &object), S_OK);
    ASPRESETOBJECT* playing = Play(nav, at, 60, &count, zones);
    ASSERT_GT(count, 0u);
    const ULONG held = count;
    ASSERT_EQ(device->UnloadObject(space, object), S_OK);
    EXPECT_EQ(Space(space)->AuditCount(), 1u);
    EXPECT_NE(zones[0]->sample->dataSize, 0u);
    for (ULONG i = 0; i < held; ++i) EXPECT_EQ(nav->ReleasePreset(playing), S_OK);
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &object), S_OK);
    EXPECT_EQ(Space(space)->AuditCount(), 0u);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
}

// The same file loaded at two bank words shares its presets; unloading one
// load leaves the other's presets with their samples, which go with the
// last load.
TEST_F(BankTest, APresetAtTwoLocationsKeepsItsSamplesUntilTheLastGoes)
{
    auto loaded = [] {
        ULONG n = 0;
        g_pLoadedSampleList->Walk([&](void*) { return ++n, true; });
        return n;
    };
    const ULONG before = loaded();
    ULONG first = 0, second = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &first), S_OK);
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &second), S_OK);
    ASPRESETOBJECT* low = nullptr;
    ASPRESETOBJECT* high = nullptr;
    ASMIDIINDEX at = {0, 0}, shadow = {0x0100, 0};
    ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &low), S_OK);
    ASSERT_EQ(Space(space)->PreparePreset(&shadow, 0, &high), S_OK);
    EXPECT_EQ(low, high) << "one preset at both places";
    const ULONG samples = loaded();
    ASSERT_GT(samples, before);
    ASSERT_EQ(device->UnloadObject(space, second), S_OK);
    EXPECT_EQ(loaded(), samples) << "the first load still holds every sample";
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    ASPRESETZONE* zones[8];
    ULONG count = 0;
    ASPRESETOBJECT* preset = Play(nav, at, 60, &count, zones);
    ASSERT_GT(count, 0u);
    EXPECT_TRUE(g_pLoadedSampleList->Contains(zones[0]->sample));
    EXPECT_EQ(zones[0]->sample->committedSize, zones[0]->sample->dataSize);
    for (ULONG i = 0; i < count; ++i) nav->ReleasePreset(preset);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
    ASSERT_EQ(device->UnloadObject(space, first), S_OK);
    EXPECT_EQ(loaded(), before) << "the last load took its samples with it";
}

// Two presets of one file at one bank and program: the attach finds the
// first in the device's list for the second, so the first of the file
// plays at that place and the second is not kept.
TEST_F(BankTest, OfTwoPresetsAtOnePlaceTheFirstOfTheFilePlays)
{
    CopyFixture("dupes.sf2", "dupes.sf2");
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\dupes.sf2", 0, &object), S_OK);
    ASPRESETOBJECT* preset = nullptr;
    ASMIDIINDEX at = {0, 0};
    ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &preset), S_OK);
    ASSERT_NE(preset, nullptr);
    EXPECT_STREQ(preset->properties.name, "Grand");
    EXPECT_EQ(device->UnloadObject(space, object), S_OK);
}

TEST_F(BankTest, RomSamplesComeFromTheRomImageWithLoopsCountedFromTheirStart)
{
    // made.sf2 with its "Left" sample (frames 446-746, loop 456-646) marked
    // as a sample of the sound ROM, and a ROM image of known bytes.
    std::ifstream in(Fixture("made.sf2"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t at = bytes.find("Left");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 45] = char(UCHAR(bytes[at + 45]) | 0x80);
    std::ofstream(DataFile("rom.sf2"), std::ios::binary) << bytes;
    std::vector<UCHAR> rom(8192);
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = UCHAR(i * 7 + 1);
    std::ofstream(DataFile("TV1MGM.ROM"), std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), 8192);
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\rom.sf2", 0, &object), S_OK);
    bool seen = false;
    for (const RecordingTranslator::Zone& z : factory.translator.zones) {
        if (z.sampleName != "Left") continue;
        seen = true;
        EXPECT_EQ(z.sample.start, 0u);
        EXPECT_EQ(z.sample.end, 300u);
        EXPECT_EQ(z.sample.startLoop, 10u);
        EXPECT_EQ(z.sample.endLoop, 200u);
        EXPECT_EQ(z.sample.sampleType, 4u);  // left, no longer marked ROM
    }
    EXPECT_TRUE(seen);
    // Bound, the sample is read from the ROM image at twice its start.
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    ASSAMPLEOBJECT* left = nullptr;
    g_pLoadedSampleList->Walk([&](void* item) {
        auto* s = static_cast<ASSAMPLEOBJECT*>(item);
        const auto* path = static_cast<const char16_t*>(s->properties.source);
        if (path != nullptr && std::u16string(path) == u"\\SystemRoot\\system32\\TV1MGM.ROM") left = s;
        return left == nullptr;
    });
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->dataOffset, 892u);
    ASSERT_EQ(left->committedSize, 600u);
    ASSERT_NE(left->firstRun, nullptr);
    const auto* data = static_cast<const UCHAR*>(root->GetPageVirtAddr(left->firstRun)) + left->pageOffset;
    EXPECT_TRUE(std::equal(data, data + 600, rom.begin() + 892));
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
}

TEST_F(BankTest, NoteTimeCallsAtDispatchLevelRunBesideLoadsAndUnloads)
{
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<ULONG> notes{0};
    std::thread player([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        while (!stop.load()) {
            for (ULONG program = 0; program < 2; ++program) {
                ASMIDIINDEX at = {program == 0 ? 0 : ASMIDI_PERCUSSION, 0};
                ASPRESETOBJECT* preset = nullptr;
                if (nav->PreparePreset(&at, program == 0 ? 0 : 9, &preset) < 0 || preset == nullptr) continue;
                ASPRESETZONE* zones[8];
                ULONG count = 8;
                if (nav->GetPresetZones(preset, 60, 100, zones, &count) < 0) continue;
                // Every zone handed out stays readable until given back.
                for (ULONG i = 0; i < count; ++i) notes += zones[i]->sample->dataSize != 0;
                for (ULONG i = 0; i < count; ++i) nav->ReleasePreset(preset);
            }
        }
        KeLowerIrql(old);
    });
    for (int round = 0; round < 40; ++round) {
        ULONG object = 0;
        ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &object), S_OK);
        ASSERT_EQ(device->UnloadObject(space, object), S_OK);
        g_pWTMSClass->RemoveBankInfo(Node(space), object);
    }
    // The player gets at least one note out of a loaded bank.
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0, &object), S_OK);
    while (notes.load() == 0) std::this_thread::yield();
    stop = true;
    player.join();
    EXPECT_EQ(device->UnBind(nav), S_OK);
    nav->Release();
}

// ---- Cache modes, unloads, paths -------------------------------------------------------------

TEST_F(SpaceTest, CacheModeChangesAreRefusedWhileANavigatorIsBound)
{
    // The restore set static mode; any mode but dynamic counts as static.
    EXPECT_EQ(device->CacheMode(), ASSP_CACHE_STATIC);
    EXPECT_EQ(device->SetCacheMode(2), S_OK);
    EXPECT_EQ(device->CacheMode(), ASSP_CACHE_STATIC);
    IasWTNavigate* nav = nullptr;
    ASSERT_EQ(device->Bind(space, &nav), S_OK);
    EXPECT_EQ(device->SetCacheMode(ASSP_CACHE_DYNAMIC), S_FALSE);
    EXPECT_EQ(device->CacheMode(), ASSP_CACHE_STATIC);
    EXPECT_EQ(device->UnBind(nav), S_OK);
    EXPECT_EQ(device->UnBind(nav), E_FAIL);
    nav->Release();
    EXPECT_EQ(device->SetCacheMode(ASSP_CACHE_DYNAMIC), S_OK);
    EXPECT_EQ(g_pWTMSClass->DriverCacheMode(), ASSP_CACHE_DYNAMIC);
}

TEST_F(SpaceTest, UnloadsOfForeignObjectsAndProtectedPaths)
{
    // An object this device never downloaded unloads with success, and
    // nothing happens to it.
    EXPECT_EQ(device->UnloadObject(space, 0x12345678), S_OK);
    EXPECT_EQ(device->UnloadObject(space + 1000, 0x12345678), E_FAIL);
    // The data directory path of the new space is protected.
    PVOID first = nullptr, second = nullptr;
    ASSERT_TRUE(g_pWTMSClass->QueryFirstPathInfo(space, &first));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(device->DeleteWTPathInfo(space, first), E_ACCESSDENIED);
    PVOID mine = nullptr;
    ASSERT_EQ(device->AddWTPathInfo(space, u"C:\\BANKS", &mine), S_OK);
    ASSERT_TRUE(g_pWTMSClass->QueryNextPathInfo(space, first, &second));
    EXPECT_EQ(second, mine);
    PVOID end = reinterpret_cast<PVOID>(1);
    ASSERT_TRUE(g_pWTMSClass->QueryNextPathInfo(space, mine, &end));
    EXPECT_EQ(end, nullptr);
    ASSERT_TRUE(g_pWTMSClass->ModifyPathInfo(space, mine, u"C:\\OTHER"));
    EXPECT_EQ(device->DeleteWTPathInfo(space, mine), E_FAIL);  // the old handle finds nothing
}

}  // namespace
