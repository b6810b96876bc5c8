// The engine's plug-in side on the real OS services, plug-in manager,
// librarian and call guard, with plug-ins built by the i686 mingw compiler
// (plugins/roomfxplugins.c): parameter sets found by class and by extra
// information on the engine's own plug-in engine, environments written to
// the reverb through the conversion table and restored, the speaker angles.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine_doubles.h"
#include "fxhwrap.h"
#include "layer_fixture.h"
#include "peloader.h"
#include "pluginmgr.h"
#include "roomfx.h"
#include "testpaths.h"

namespace {

// Drives the room effects engine against plug-ins that really are loaded, and checks both sides:
// what the engine reports and what the plug-ins' parameters hold. The fixture boots the module
// layer with a registry text naming the plug-in classes, copies the plug-in DLL onto the emulated
// disk and registers a manager with two fake plug-in engines. A test then loads plug-ins on one of
// these, starts the audio device on the first, and lets environments write to the reverb and the
// mixer. The usual order is load, then start; the last test turns it round. TearDown undoes the
// chain from the engine back and checks the reference counts.
const std::string kControl = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

TV_DEFINE_GUID(kMixer, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1);
TV_DEFINE_GUID(kLyingMixer, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA2);
TV_DEFINE_GUID(kSpeakers, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3);
TV_DEFINE_GUID(kNest, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4);
TV_DEFINE_GUID(kNoSwitchMixer, 0xF3F3F3F3, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5);

std::string Text(REFGUID g)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    return text;
}

std::string Registry()
{
    std::string text;
    // All seven classes point at the same DLL, so one file on the disk serves them. A class
    // missing from this list has no Library value here for Load to go by.
    for (const GUID* c :
         {&CLSID_ReverbRvb3, &CLSID_ReverbRvb2, &kMixer, &kLyingMixer, &kSpeakers, &kNest, &kNoSwitchMixer}) {
        // The key path has single backslashes in the finished text, while the quoted value keeps
        // doubled ones, as registry text needs: the library reads C:\\fx\\roomfxplugins.dll there
        // and means C:\fx\roomfxplugins.dll.
        text += "[" + kControl + "\\OrvoFXH\\Public\\CLSID\\" + Text(*c) +
                "]\n\"Library\"=\"C:\\\\fx\\\\roomfxplugins.dll\"\n";
    }
    return text;
}

// A plug-in engine that does nothing but count references. Release never deletes, because the
// objects are members of the fixture; the count starts at 1 for that owner, so a balanced test
// ends at 1 again, which TearDown checks.
class FakeEngine : public IPluginEngine {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IPluginEngine && iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO* info) override
    {
        std::memset(info, 0, sizeof(*info));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    ULONG refs = 1;
};

// Keeps the events it is sent so that a test can look at them afterwards. Its reference count is a
// constant 1: the sink lives on the test's stack, so it has to be unadvised before the test
// returns.
class RecordingSink : public IPluginNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* context) override
    {
        events.push_back({event, param, context});
        return S_OK;
    }
    struct Event {
        ULONG event, param;
        void* context;
    };
    std::vector<Event> events;
};

std::vector<char> ReadHost(const std::string& path)
{
    // A file that cannot be opened gives an empty vector rather than an error, and SetUp's check
    // for an empty DLL catches that case.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

class RoomFxPlugins : public ModuleLayerTest {
protected:
    void SetUp() override
    {
        // The registry text has to be in place before the wrapper, the librarian and the manager
        // are set up on top of it.
        BootForModules(Registry());
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        std::filesystem::path host = disk + "/fx/roomfxplugins.dll";
        std::filesystem::create_directories(host.parent_path());
        const std::vector<char> dll = ReadHost(tvtest::BuildPath(ROOMFX_PLUGINS_DLL));
        ASSERT_FALSE(dll.empty());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the whole DLL is on the disk before a plug-in is loaded.
        std::ofstream(host, std::ios::binary).write(dll.data(), dll.size());
        lib = new DPluginLibrarian(root);
        ASSERT_EQ(NewPluginManager(nullptr, root, lib, nullptr, &mgr), S_OK);
        ASSERT_EQ(mgr->AddPluginEngine(&ours), S_OK);
        ASSERT_EQ(mgr->AddPluginEngine(&foreign), S_OK);
        ITvUnknown* face = nullptr;
        // PluginManager has more than one interface base, so the cast picks the one whose
        // QueryInterface is called. The reference it returns belongs to SetUp and is released
        // right after the registration.
        ASSERT_EQ(static_cast<IPluginManager*>(mgr)->QueryInterface(IID_ITvUnknown, reinterpret_cast<void**>(&face)),
                  S_OK);
        ASSERT_EQ(root->RegisterExternalInterface(CLSID_FXH, face), S_OK);
        face->Release();
        device = std::make_unique<AudioDeviceDouble>(root);
        waveOut.caps.Voices = 64;
        waveOut.caps.SendsPerVoice = 8;
    }
    void TearDown() override
    {
        // The engine goes first: it was given the device, the wave-out double and the plug-in
        // engine, and still uses plug-ins that are released below.
        delete engine;
        engine = nullptr;
        device.reset();
        if (mgr != nullptr) {
            // These are the references that Load handed out. They go before the unloading, and the
            // external interface and both engines are withdrawn after it, so that the last Release
            // can bring the manager's count to 0.
            for (IPlugin* p : loaded) p->Release();
            mgr->UnloadAllPlugins(&ours);
            mgr->UnloadAllPlugins(&foreign);
            root->UnregisterExternalInterface(CLSID_FXH);
            mgr->DeletePluginEngine(&ours);
            mgr->DeletePluginEngine(&foreign);
            EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->Release(), 0u);
        }
        EXPECT_EQ(ours.refs, 1u);
        EXPECT_EQ(foreign.refs, 1u);
        EXPECT_EQ(waveOut.refs, 1u);
        GUID clsid;
        PLUGIN_ATTRIB attribute;
        lib->EnumPluginCLSIDs(0, &clsid, &attribute);
        delete lib;
        // The module may be held more than once, so it is unloaded until the database no longer
        // finds it. The limit of four keeps a module that will not go from hanging the test run.
        for (int i = 0; i < 4 && Library() != nullptr; ++i) sys->UnloadModule(Library());
        WrapperExit();
        ModuleLayerTest::TearDown();
    }
    static tCPEMODULEDATABASE* Library() { return CPELDR_FindModule(u"ROOMFXPLUGINS.DLL"); }
    // The fixture owns the reference that comes back: it is put in the loaded list and released
    // from there, so a test must not release the pointer itself.
    IPlugin* Load(REFGUID clsid, IPluginEngine* on)
    {
        IPlugin* plugin = nullptr;
        EXPECT_EQ(mgr->LoadPlugin(clsid, PLUGIN_ATTRIB_PUBLIC, on, &plugin), S_OK) << Text(clsid);
        if (plugin != nullptr) loaded.push_back(plugin);
        return plugin;
    }
    // The engine is given ours and never foreign; this is what makes a plug-in loaded on foreign
    // invisible to its finder.
    void StartEngine()
    {
        engine = new CasEnvAudioDevice;
        ASSERT_EQ(engine->Init(device.get(), &waveOut, nullptr, nullptr, nullptr, &ours), S_OK);
    }
    IPluginParameterSet* Set(REFGUID clsid)
    {
        IPluginParameterSet* set = nullptr;
        EXPECT_EQ(engine->Finder()->GetParameterSet(clsid, &set), S_OK) << Text(clsid);
        return set;
    }
    static PARAM_VALUE Value(IPluginParameterSet* set, ULONG index)
    {
        PARAM_VALUE v;
        // An unlikely starting value, so that a GetValue that reports success without storing
        // anything does not pass for a real 0 or 1.
        v.l = -12345;
        EXPECT_EQ(set->GetValue(index, &v), S_OK) << index;
        return v;
    }

    FakeEngine ours, foreign;
    DPluginLibrarian* lib = nullptr;
    PluginManager* mgr = nullptr;
    std::vector<IPlugin*> loaded;
    std::unique_ptr<AudioDeviceDouble> device;
    WaveOutDouble waveOut;
    CasEnvAudioDevice* engine = nullptr;
};

TEST_F(RoomFxPlugins, ReverbSetsFoundOnTheEnginesOwnPluginEngineOnly)
{
    struct Loaded {
        const GUID* clsid;
        bool foreignEngine;
    };
    // The second case separates two answers: with a mixer on the engine, level -1 is supported,
    // yet the reverb on foreign adds no level. The last case loads no 30-parameter reverb by
    // itself; it is found inside kNest, although a smaller reverb was loaded earlier on foreign.
    const struct {
        const char* name;
        std::vector<Loaded> plugins;
        bool finder;
        BOOL any, level2, level3;
    } cases[] = {
        {"no mixer: no plug-in support", {{&CLSID_ReverbRvb3, false}}, false, FALSE, FALSE, FALSE},
        {"reverb on another engine", {{&kMixer, false}, {&CLSID_ReverbRvb2, true}}, true, TRUE, FALSE, FALSE},
        {"21-parameter reverb", {{&kMixer, false}, {&CLSID_ReverbRvb2, false}}, true, TRUE, TRUE, FALSE},
        {"30-parameter reverb nested in a container",
         {{&CLSID_ReverbRvb2, true}, {&kNest, false}, {&kMixer, false}},
         true,
         TRUE,
         TRUE,
         TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Loaded& l : c.plugins) Load(*l.clsid, l.foreignEngine ? &foreign : &ours);
        StartEngine();
        EXPECT_EQ(engine->Finder() != nullptr, c.finder);
        EXPECT_EQ(engine->IsRVBSupport(-1), c.any);
        // Level 0x25 lies between the two reverbs and goes with the lower one: the 21-parameter
        // reverb answers TRUE to 0x25 but FALSE to 0x30.
        for (LONG level : {0x10L, 0x20L, 0x25L}) EXPECT_EQ(engine->IsRVBSupport(level), c.level2) << level;
        EXPECT_EQ(engine->IsRVBSupport(0x30), c.level3);
        EXPECT_EQ(engine->IsRVBSupport(0x40), FALSE);
        if (c.level3) {
            // Asked again, the cached set comes back.
            IPluginParameterSet* first = Set(CLSID_ReverbRvb3);
            EXPECT_EQ(Set(CLSID_ReverbRvb3), first);
            EXPECT_NE(first, nullptr);
        }
        delete engine;
        engine = nullptr;
        // UnloadPlugin takes the plug-in from the manager and Release drops the reference from
        // Load. Clearing the list afterwards keeps TearDown from releasing the same pointers
        // again, and gives the next case an empty manager.
        for (IPlugin* p : loaded) mgr->UnloadPlugin(p), p->Release();
        loaded.clear();
    }
}

TEST_F(RoomFxPlugins, EnvironmentDrivesTheReverbThroughTheConversionTableAndRestoresIt)
{
    Load(kMixer, &ours);
    Load(CLSID_ReverbRvb3, &ours);
    StartEngine();
    ASSERT_TRUE(engine->IsRVBSupport(0x30));
    IPluginParameterSet* reverb = Set(CLSID_ReverbRvb3);
    IPluginParameterSet* mixer = nullptr;
    ASSERT_EQ(engine->Finder()->GetMixerParameterSet(&mixer), S_OK);

    CasRFEnvironment primary, attached;
    ASSERT_EQ(primary.Init(engine, 1), S_OK);
    ASSERT_EQ(attached.Init(engine, 0), S_OK);
    // Two environments are initialised but one is counted: the primary, made with 1 as the second
    // argument, is left out. The count therefore falls to 0 when the attached one leaves.
    EXPECT_EQ(engine->EnvironmentCount(), 1u);
    // Attaching read the plug-ins into the primary environment: the
    // plug-in's parameter k starts at 1 + k, the return level at -3 dB.
    const struct {
        ULONG index;
        float RFENVREVERBPARAM::*field;
        long double fromPlugin;  // what the environment holds for 1 + index
        float written;           // what the attached environment writes
        long double toPlugin;    // what the plug-in then holds
    } floats[] = {
        {1, &RFENVREVERBPARAM::decayTime, 2.0L, 3.0f, 3.0L},                      // as is
        {4, &RFENVREVERBPARAM::reflectionsDelay, 5.0L / 1000, 0.02f, 20.0L},      // milliseconds
        {8, &RFENVREVERBPARAM::environmentDiffusion, 9.0L / 100, 0.5f, 50.0L},    // percent
        {20, &RFENVREVERBPARAM::echoTime, 1.0L / 21, 0.5f, 2.0L},                 // per second
        {11, &RFENVREVERBPARAM::modulationTime, 1.0L / 12, 0.0f, 3.4028235e38L},  // 0 s: the largest rate
    };
    for (const auto& f : floats) {
        EXPECT_NEAR(primary.m_params.*f.field, double(f.fromPlugin), 1e-6) << f.index;
        // This changes the environment's own values and nothing in the plug-in yet; they are
        // written together by the Commit below.
        attached.m_params.*f.field = f.written;
    }
    EXPECT_EQ(primary.m_params.room, -3.0f);
    // The primary holds the plug-in's flag as it was before the attachment. That is how parameter
    // 13 can return to 1 at the end, though it reads 0 while the environment is attached.
    EXPECT_EQ(primary.m_params.decayTimeScale, 1);
    EXPECT_EQ(Value(mixer, 1).l, 1) << "the mixer's own wave reverb is off while attached";

    attached.m_params.room = -6.0f;
    // The fields were assigned directly, so the test raises the write flag itself for Commit to
    // act on.
    attached.m_changes |= RFENV_WRITE_PLUGIN;
    EXPECT_TRUE(attached.Commit());
    // The tolerance is relative because the values span a huge range: 20 may be off by 0.002,
    // while the largest float could not be held to any such fixed margin.
    for (const auto& f : floats)
        EXPECT_NEAR(Value(reverb, f.index).f, double(f.toPlugin), 1e-4 * double(f.toPlugin)) << f.index;
    EXPECT_EQ(Value(mixer, 0).f, -6.0f);
    // The engine scales for size itself: the plug-in's scale flags are off.
    for (ULONG flag : {13UL, 14UL, 15UL, 16UL, 17UL, 26UL}) EXPECT_EQ(Value(reverb, flag).l, 0) << flag;

    // A change made in the plug-in by someone else reaches the primary
    // environment, and the attached one's value goes back.
    PARAM_VALUE other;
    other.f = 7.0f;
    // The test plays the other program by setting the plug-in directly. Both effects are checked
    // straight after the call, so they must have happened before SetValue returns.
    EXPECT_EQ(reverb->SetValue(1, other), S_OK);
    EXPECT_EQ(primary.m_params.decayTime, 7.0f);
    EXPECT_EQ(Value(reverb, 1).f, 3.0f);

    // The last attached environment leaves: the primary's values (with the
    // real flags) go back to the plug-ins.
    attached.~CasRFEnvironment();
    new (&attached) CasRFEnvironment;
    EXPECT_EQ(engine->EnvironmentCount(), 0u);
    // The 7 set from outside comes back, not the 2 the plug-in began with: the primary took over
    // the later value while the other environment was attached.
    EXPECT_EQ(Value(reverb, 1).f, 7.0f);
    EXPECT_FLOAT_EQ(Value(reverb, 4).f, 5.0f);  // through milliseconds and back
    EXPECT_EQ(Value(reverb, 13).l, 1);
    EXPECT_EQ(Value(mixer, 0).f, -3.0f);
    EXPECT_EQ(Value(mixer, 1).l, 0);
}

// A mixer that cannot give its return level (an entry past the size it
// claims) or whose wave-reverb switch cannot be set leaves the reverb
// unattached: the switch is back off and an environment's commit writes
// nothing. The environment itself still stands (its Init does not fail
// with the attachment) and serves its emitters.
TEST_F(RoomFxPlugins, MixerThatCannotCarryTheReverbLeavesItUnattached)
{
    for (const GUID* mixerClass : {&kLyingMixer, &kNoSwitchMixer}) {
        SCOPED_TRACE(Text(*mixerClass));
        Load(*mixerClass, &ours);
        Load(CLSID_ReverbRvb3, &ours);
        StartEngine();
        ASSERT_TRUE(engine->IsRVBSupport(0x30));
        IPluginParameterSet* reverb = Set(CLSID_ReverbRvb3);
        IPluginParameterSet* mixer = nullptr;
        ASSERT_EQ(engine->Finder()->GetMixerParameterSet(&mixer), S_OK);
        {
            // The inner scope ends both environments before the engine they were initialised with
            // is deleted.
            CasRFEnvironment primary, attached;
            ASSERT_EQ(primary.Init(engine, 1), S_OK);
            ASSERT_EQ(attached.Init(engine, 0), S_OK);
            EXPECT_EQ(Value(mixer, 1).l, 0) << "the wave-reverb switch";
            attached.m_params.decayTime = 3.0f;
            attached.m_changes |= RFENV_WRITE_PLUGIN;
            EXPECT_FALSE(attached.Commit());
            // Parameter 1 still has its starting value of 2, so the 3 in the environment never
            // reached the reverb.
            EXPECT_EQ(Value(reverb, 1).f, 2.0f);
        }
        delete engine;
        engine = nullptr;
        for (IPlugin* p : loaded) mgr->UnloadPlugin(p), p->Release();
        loaded.clear();
    }
}

TEST_F(RoomFxPlugins, SpeakerAnglesComeFromTheSpatializerAndFollowIt)
{
    Load(kMixer, &ours);
    IPlugin* speakers = Load(kSpeakers, &ours);
    StartEngine();
    CRFPanningTable* table = engine->PanningTable();
    ASSERT_NE(table, nullptr);
    // Mask bits 0, 1, 4, 5 are parameters 0 to 3 (40, 35, 50, 60 degrees)
    // and speakers 0, 1, 4, 3.
    const struct {
        ULONG speaker;
        float angle;
    } expected[] = {{0, 40.0f}, {1, 35.0f}, {2, 90.0f}, {3, 60.0f}, {4, 50.0f}, {5, 90.0f}};
    // Speakers 2 and 5 have no bit in the spatializer's mask and stay at 90 degrees. Bits 4 and 5
    // cross over: parameter 2 (50) goes to speaker 4 and parameter 3 (60) to speaker 3.
    for (const auto& e : expected) EXPECT_EQ(table->m_speakers[e.speaker].angle, e.angle) << e.speaker;

    IPluginParameterSet* set = nullptr;
    // Unlike the sets obtained through the finder, this one comes from QueryInterface, so the test
    // owns a reference and releases it at the end.
    ASSERT_EQ(speakers->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&set)), S_OK);
    PARAM_VALUE v;
    v.f = 45.0f;
    EXPECT_EQ(set->SetValue(1, v), S_OK);
    EXPECT_EQ(table->m_speakers[1].angle, 45.0f);
    EXPECT_EQ(table->m_speakers[0].angle, 40.0f);
    set->Release();
}

TEST_F(RoomFxPlugins, UnloadedReverbLeavesTheCacheAndTheEventIsForwarded)
{
    Load(kMixer, &ours);
    IPlugin* reverb = Load(CLSID_ReverbRvb2, &ours);
    StartEngine();
    CasRFEnvironment primary, attached;
    ASSERT_EQ(primary.Init(engine, 1), S_OK);
    ASSERT_EQ(attached.Init(engine, 0), S_OK);
    RecordingSink sink;
    void* cookie = nullptr;
    // The sink's address is passed a second time as the context, which lets the test recognise its
    // own registration in the event that arrives.
    ASSERT_EQ(engine->Finder()->Advise(&sink, &sink, &cookie), S_OK);

    // The plug-in leaves the manager, but the reference from Load stays in the loaded list until
    // TearDown.
    ASSERT_EQ(mgr->UnloadPlugin(reverb), S_OK);
    IPluginParameterSet* set = nullptr;
    EXPECT_NE(engine->Finder()->GetParameterSet(CLSID_ReverbRvb2, &set), S_OK);
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().event, ULONG(FXHEVENT_LOADED_CHANGED));
    EXPECT_EQ(sink.events.back().context, &sink);
    // The attachment kept its own reference: writing still works.
    attached.m_params.decayTime = 4.0f;
    attached.m_changes |= RFENV_WRITE_PLUGIN;
    EXPECT_TRUE(attached.Commit());
    EXPECT_EQ(engine->Finder()->Unadvise(cookie), S_OK);
    // A cookie is good for one Unadvise; a second call with it must fail.
    EXPECT_EQ(engine->Finder()->Unadvise(cookie), E_FAIL);
}

}  // namespace

namespace {

TEST_F(RoomFxPlugins, ReverbArrivingLaterGetsTheAttachedEnvironment)
{
    Load(kMixer, &ours);
    StartEngine();
    CasRFEnvironment primary, attached;
    ASSERT_EQ(primary.Init(engine, 1), S_OK);
    ASSERT_EQ(attached.Init(engine, 0), S_OK);  // no reverb yet: it still serves its emitters
    EXPECT_FALSE(engine->IsRVBSupport(0x20));
    // No write flag is raised and no Commit follows: the value waits in the environment until a
    // reverb turns up.
    attached.m_params.decayTime = 2.5f;

    Load(CLSID_ReverbRvb3, &ours);
    // The test announces the change itself, and this notice is what has the engine look for the
    // reverb again.
    ASSERT_EQ(mgr->AdvisePluginChange(FXHEVENT_LOADED_CHANGED, FXHEVENT_PARAM_RESTORE), S_OK);
    IPluginParameterSet* reverb = Set(CLSID_ReverbRvb3);
    // A fresh plug-in would hold 2 here and 5 in parameter 4, so 2.5 and 7 show that the waiting
    // environment was written to it.
    EXPECT_EQ(Value(reverb, 1).f, 2.5f);
    EXPECT_FLOAT_EQ(Value(reverb, 4).f, 7.0f);  // 0.007 s in milliseconds
    EXPECT_EQ(Value(reverb, 13).l, 0);          // the engine scales for size itself
}

}  // namespace
