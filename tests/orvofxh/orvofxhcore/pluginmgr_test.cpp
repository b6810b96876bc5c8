// The plug-in manager on the real OS services (root object, platform layer,
// settings, module and RIFX facets, on NT or Windows 9x) with the real librarian and call guard:
// classes listed from registry text, a plug-in library built by the i686
// mingw compiler from mgrmodules/mgrplugin.c and loaded by the PE loader, a
// preset file written here, and engines and notify sinks faked in C++.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fxhwrap.h"
#include "peloader.h"
#include "pluginmgr.h"
#include "services_fixture.h"
#include "testpaths.h"

namespace {

const std::string kControl = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech";

// The classes of mgrplugin.dll: B1 and B6 plain, B2 not loadable, B3 a
// container, B4 refuses to restore, B5 refused by the library. B6 is private.
TV_DEFINE_GUID(kB1, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB1);
TV_DEFINE_GUID(kB2, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB2);
TV_DEFINE_GUID(kB3, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB3);
TV_DEFINE_GUID(kB4, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB4);
TV_DEFINE_GUID(kB5, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB5);
TV_DEFINE_GUID(kB6, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB6);
TV_DEFINE_GUID(kUnlisted, 0xF2F2F2F2, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE);
// System presets: P1 and P2 of B1, P3 of B2.
TV_DEFINE_GUID(kP1, 0xE1000001, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
TV_DEFINE_GUID(kP2, 0xE1000002, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
TV_DEFINE_GUID(kP3, 0xE1000003, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
TV_DEFINE_GUID(kExtra, 0xD1D1D1D1, 0x1234, 0x5678, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44);

const HRESULT kRestoreRefused = HRESULT(0x8004D00DL);

std::string Text(REFGUID g)
{
    char text[tvguid::kTextLength + 1];
    tvguid::Format(g, text);
    return text;
}

std::string Registry()
{
    std::string text;
    auto key = [&](const std::string& path, const std::string& library) {
        text += "[" + kControl + "\\OrvoFXH\\" + path + "]\n\"Library\"=\"" + library + "\"\n";
    };
    for (REFGUID c : {kB1, kB2, kB3, kB4, kB5}) key("Public\\CLSID\\" + Text(c), "C:\\\\fx\\\\mgrplugin.dll");
    key("Private\\CLSID\\" + Text(kB6), "C:\\\\fx\\\\mgrplugin.dll");
    for (REFGUID p : {kP1, kP2, kP3}) key("Presets\\CLSID\\" + Text(p), "C:\\\\presets\\\\mgr.fxh");
    return text;
}

// The preset file: RIFF "FXH " of "pset" chunks, little-endian.
struct Preset {
    GUID preset, plugin;
    const char* name;
    std::vector<BYTE> data;
};
const Preset kPresets[] = {
    {kP1, kB1, "Small Room", {1, 2, 3, 4, 5}},
    {kP2, kB1, "Cathedral", {9}},
    {kP3, kB2, "Slapback", {7, 7}},
};

std::vector<BYTE> PresetFile()
{
    std::vector<BYTE> body;
    auto put = [&](const void* p, size_t n) { body.insert(body.end(), (const BYTE*)p, (const BYTE*)p + n); };
    for (const Preset& p : kPresets) {
        const ULONG dataSize = ULONG(p.data.size());
        const ULONG size = 48 + ULONG(std::strlen(p.name)) + 1 + 4 + dataSize;
        put("pset", 4);
        put(&size, 4);  // the host is little-endian, as the file
        put(&p.preset, 16);
        put(&p.plugin, 16);
        put(&kExtra, 16);
        put(p.name, std::strlen(p.name) + 1);
        put(&dataSize, 4);
        put(p.data.data(), dataSize);
    }
    std::vector<BYTE> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'F', 'X', 'H', ' '};
    const ULONG riffSize = ULONG(body.size() + 4);
    std::memcpy(&file[4], &riffSize, 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// An engine that counts its references and stamps the info record.
class FakeEngine : public IPluginEngine {
public:
    explicit FakeEngine(BYTE stamp) : m_stamp(stamp) {}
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
        std::memset(info, m_stamp, sizeof(*info));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    ULONG refs = 1;

private:
    BYTE m_stamp;
};

struct Event {
    ULONG event, param;
    void* cookie;
    bool operator==(const Event& o) const { return event == o.event && param == o.param && cookie == o.cookie; }
};
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << "{" << e.event << "," << e.param << "," << e.cookie << "}";
}

// A sink that records, in one log shared by all sinks, what it was told.
class Sink : public IPluginNotifySink {
public:
    explicit Sink(std::vector<Event>* log) : m_log(log) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        m_log->push_back({event, param, cookie});
        return S_OK;
    }
    ULONG refs = 1;

private:
    std::vector<Event>* m_log;
};

std::vector<char> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

typedef LONG(__attribute__((stdcall)) * CountCall)();
typedef void*(__attribute__((stdcall)) * PointerCall)();

void* const kCookie = reinterpret_cast<void*>(0xC0C0);

class PluginManagerTest : public OsServicesTest {
protected:
    void SetUp() override
    {
        Boot(Registry());
        ASSERT_EQ(WrapperInitialize(root), S_OK);
        Install("fx/mgrplugin.dll", ReadHost(tvtest::BuildPath(FXH_MANAGER_DLL)));
        Install("presets/mgr.fxh", PresetFile());
        lib = new DPluginLibrarian(root);
        ASSERT_EQ(NewPluginManager(nullptr, root, lib, nullptr, &mgr), S_OK);
        ASSERT_EQ(mgr->Advise(&sink, kCookie, &handle), S_OK);
    }
    void TearDown() override
    {
        if (mgr != nullptr) {
            EXPECT_EQ(mgr->Unadvise(handle), S_OK);
            EXPECT_EQ(mgr->BusyCount(), 0u);
            EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->Release(), 0u);
        }
        // Every reference the manager took went back, every plug-in object
        // and wrapper is gone, and the library went once it said it may.
        EXPECT_EQ(sink.refs, 1u);
        EXPECT_EQ(engine.refs, 1u);
        EXPECT_EQ(other.refs, 1u);
        EXPECT_EQ(lib->ChangeRoutine(), nullptr);
        EXPECT_EQ(Live(), 0);
        GUID clsid;
        PLUGIN_ATTRIB attribute;
        lib->EnumPluginCLSIDs(0, &clsid, &attribute);
        EXPECT_EQ(Library(), nullptr);
        EXPECT_EQ(WrapperTableCount(), 0u);
        delete lib;
        for (int i = 0; i < 4 && Library() != nullptr; ++i) sys->UnloadModule(Library());
        WrapperExit();
        OsServicesTest::TearDown();  // every pool block returned
    }
    template <class Data>
    void Install(const std::string& path, const Data& bytes)
    {
        std::filesystem::path host = disk + "/" + path;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static tCPEMODULEDATABASE* Library() { return CPELDR_FindModule(u"MGRPLUGIN.DLL"); }
    template <class F>
    static F Export(const char* name)
    {
        return reinterpret_cast<F>(CPELDR_GetAddress(Library(), name));
    }
    static LONG Live() { return Library() != nullptr ? Export<CountCall>("LiveObjects")() : 0; }
    std::vector<Event> Take()
    {
        std::vector<Event> taken;
        taken.swap(log);
        return taken;
    }
    IPlugin* Load(REFGUID clsid, PLUGIN_ATTRIB attrib, IPluginEngine* on)
    {
        IPlugin* plugin = nullptr;
        EXPECT_EQ(mgr->LoadPlugin(clsid, attrib, on, &plugin), S_OK) << Text(clsid);
        return plugin;
    }
    static ULONG State(IPlugin* plugin)
    {
        _PLUGIN_STATUS status = -1;
        EXPECT_EQ(plugin->GetStatus(&status), S_OK);
        return ULONG(status);
    }
    std::vector<GUID> Loaded()
    {
        std::vector<GUID> classes;
        IPlugin* plugin = nullptr;
        for (ULONG i = 0; mgr->EnumLoadedPlugins(i, &plugin) == S_OK; ++i) {
            GUID clsid = GUID_NULL;
            plugin->GetClassID(&clsid);
            classes.push_back(clsid);
            plugin->Release();
        }
        return classes;
    }

    std::vector<Event> log;
    Sink sink{&log};
    FakeEngine engine{0xE1};
    FakeEngine other{0xE2};
    DPluginLibrarian* lib = nullptr;
    PluginManager* mgr = nullptr;
    void* handle = nullptr;
};

Event Ev(ULONG event, ULONG param) { return {event, param, kCookie}; }

// ---------------------------------------------------------------------------
// Faces and engines

TEST_F(PluginManagerTest, ThreeFacesShareOneCount)
{
    IFXHDriver* driver = mgr;
    IPluginManager* manager = mgr;
    const struct {
        const GUID* iid;
        void* face;
    } cases[] = {
        {&IID_IUnknown, manager},
        {&IID_IPluginManager, manager},
        {&IID_IFXHDriver, driver},
        {&IID_ITvUnknown, nullptr},
    };
    void* tvUnknown = nullptr;
    for (const auto& c : cases) {
        void* face = nullptr;
        ASSERT_EQ(manager->QueryInterface(*c.iid, &face), S_OK) << Text(*c.iid);
        if (c.face != nullptr) {
            EXPECT_EQ(face, c.face) << Text(*c.iid);
        } else {
            tvUnknown = face;
        }
    }
    // The third face is its own table and answers for the same object.
    EXPECT_NE(tvUnknown, static_cast<void*>(driver));
    EXPECT_NE(tvUnknown, static_cast<void*>(manager));
    void* back = nullptr;
    ASSERT_EQ(static_cast<ITvUnknown*>(tvUnknown)->QueryInterface(IID_IFXHDriver, &back), S_OK);
    EXPECT_EQ(back, static_cast<void*>(driver));
    EXPECT_EQ(driver->AddRef(), 7u);  // the creator's, four faces, back, this one
    for (int i = 0; i < 6; ++i) static_cast<ITvUnknown*>(tvUnknown)->Release();

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(manager->QueryInterface(IID_IPlugin, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(PluginManagerTest, EnginesRegisteredListedAndDeleted)
{
    ASSERT_EQ(mgr->AddPluginEngine(&engine), S_OK);
    ASSERT_EQ(mgr->AddPluginEngine(&other), S_OK);
    EXPECT_EQ(mgr->AddPluginEngine(nullptr), E_FAIL);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(2, 0), Ev(2, 0)}));
    EXPECT_EQ(engine.refs, 2u);

    // The engine added last comes first, with its info and a reference.
    const struct {
        FakeEngine* engine;
        BYTE stamp;
    } expected[] = {{&other, 0xE2}, {&engine, 0xE1}};
    for (ULONG i = 0; i < 2; ++i) {
        _ENGINE_INFO info{};
        IPluginEngine* out = nullptr;
        ASSERT_EQ(mgr->EnumPluginEngines(i, &info, &out), S_OK);
        EXPECT_EQ(out, expected[i].engine);
        EXPECT_EQ(info.Data[0], expected[i].stamp);
        EXPECT_EQ(info.Data[sizeof(info) - 1], expected[i].stamp);
        EXPECT_EQ(expected[i].engine->refs, 3u);
        out->Release();
    }
    _ENGINE_INFO info;
    IPluginEngine* out = &engine;
    EXPECT_EQ(mgr->EnumPluginEngines(2, &info, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);

    FakeEngine stranger{0};
    EXPECT_EQ(mgr->DeletePluginEngine(&stranger), E_FAIL);
    EXPECT_EQ(mgr->DeletePluginEngine(&engine), S_OK);
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(1, 0), Ev(2, 0)}));
    ASSERT_EQ(mgr->EnumPluginEngines(0, &info, &out), S_OK);
    EXPECT_EQ(out, &other);
    out->Release();
    EXPECT_EQ(mgr->EnumPluginEngines(1, &info, &out), E_FAIL);
    EXPECT_EQ(mgr->DeletePluginEngine(&other), S_OK);
}

// ---------------------------------------------------------------------------
// Classes

TEST_F(PluginManagerTest, AvailableClassesComeLastListedFirstAndFailuresStopCounting)
{
    // The librarian lists B1..B5 then private B6; the available list holds
    // them in reverse and hides B6. B5 cannot be made: before that is found
    // out it still counts, afterwards it is passed over.
    auto at = [&](ULONG index) {
        GUID clsid = GUID_NULL;
        _PLUGIN_INFO info{};
        const HRESULT hr = mgr->EnumAvailablePlugins(index, &clsid, &info);
        EXPECT_EQ(Live(), 0) << "the instance is released";
        if (hr != S_OK) return std::string("E_FAIL");
        GUID reported;
        std::memcpy(&reported, info.Data, sizeof(reported));
        EXPECT_EQ(Text(reported), Text(clsid)) << "info from the plug-in's GetInfo";
        return Text(clsid);
    };
    EXPECT_EQ(at(1), Text(kB4));
    EXPECT_EQ(at(0), Text(kB4));  // B5 tried, found wanting
    EXPECT_EQ(at(1), Text(kB3));
    EXPECT_EQ(at(2), Text(kB2));
    EXPECT_EQ(at(3), Text(kB1));
    EXPECT_EQ(at(4), "E_FAIL");

    // Each instance got the services and a wrapper of the manager.
    EXPECT_NE(Export<PointerCall>("LastServices")(), nullptr);
    void* seen = Export<PointerCall>("LastManager")();
    EXPECT_NE(seen, nullptr);
    EXPECT_NE(seen, static_cast<void*>(static_cast<IPluginManager*>(mgr)));

    // A rebuild counts B5 again, and tells the sinks.
    EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->SyncWithLibrarian(), S_OK);
    EXPECT_EQ(at(1), Text(kB4));
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(4, 0)}));
}

// ---------------------------------------------------------------------------
// Loading and unloading

TEST_F(PluginManagerTest, LoadsWrappedPluginsOnTheEngineAndUnloadsThem)
{
    ASSERT_EQ(mgr->AddPluginEngine(&engine), S_OK);
    Take();
    IPlugin* plugin = Load(kB1, PLUGIN_ATTRIB_PUBLIC, &engine);
    ASSERT_NE(plugin, nullptr);
    IPlugin* hidden = Load(kB1, PLUGIN_ATTRIB_PRIVATE, &engine);
    IPlugin* container = Load(kB3, PLUGIN_ATTRIB_PUBLIC, &engine);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(1, 0), Ev(1, 0), Ev(1, 0)}));
    EXPECT_EQ(Live(), 3);
    // Engine: the list's, three nodes', three plug-ins' (through a wrapper).
    EXPECT_EQ(engine.refs, 8u);

    // Handed out in a wrapper of the call guard; the inner object is the
    // library's.
    void* inner = UnwrapInterface(IID_IPlugin, plugin);
    EXPECT_NE(inner, static_cast<void*>(plugin));
    ULONG id = 0;
    EXPECT_EQ(mgr->GetInstanceID(plugin, &id), S_OK);
    EXPECT_EQ(id, ULONG(reinterpret_cast<ULONG_PTR>(inner)));
    EXPECT_EQ(mgr->GetInstanceID(static_cast<IPlugin*>(inner), &id), S_OK);
    EXPECT_EQ(id, ULONG(reinterpret_cast<ULONG_PTR>(inner)));

    // The private instance is not listed.
    EXPECT_EQ(Loaded(), (std::vector<GUID>{kB3, kB1}));

    // Unloaded through another pointer to the same object: matched by
    // instance identifier.
    EXPECT_EQ(mgr->UnloadPlugin(static_cast<IPlugin*>(inner)), S_OK);
    EXPECT_EQ(mgr->UnloadPlugin(container), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 1), Ev(1, 1), Ev(8, 3), Ev(1, 3)}));
    // Not loaded any more: the before-unload event all the same, then E_FAIL.
    EXPECT_EQ(mgr->UnloadPlugin(plugin), E_FAIL);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 1)}));
    EXPECT_EQ(Loaded(), std::vector<GUID>{});
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(container->Release(), 0u);
    EXPECT_EQ(Live(), 1);

    EXPECT_EQ(mgr->UnloadPlugin(hidden), S_OK);
    EXPECT_EQ(hidden->Release(), 0u);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(engine.refs, 2u);
    EXPECT_EQ(mgr->DeletePluginEngine(&engine), S_OK);
}

TEST_F(PluginManagerTest, LoadsThatFailLeaveNothingBehind)
{
    const struct {
        const char* what;
        GUID clsid;
    } cases[] = {
        {"not in the available list", kUnlisted},
        {"refused by its library", kB5},
        {"IsLoadable answers S_FALSE", kB2},
    };
    for (const auto& c : cases) {
        IPlugin* plugin = reinterpret_cast<IPlugin*>(1);
        EXPECT_EQ(mgr->LoadPlugin(c.clsid, PLUGIN_ATTRIB_PUBLIC, &engine, &plugin), E_FAIL) << c.what;
        EXPECT_EQ(plugin, nullptr) << c.what;
        EXPECT_EQ(mgr->BusyCount(), 0u) << c.what;
        EXPECT_EQ(Live(), 0) << c.what;
        EXPECT_EQ(engine.refs, 1u) << c.what;
    }
    EXPECT_EQ(Take(), std::vector<Event>{});
    EXPECT_EQ(Loaded(), std::vector<GUID>{});
}

TEST_F(PluginManagerTest, EngineRemovalUnloadsItsPlugins)
{
    ASSERT_EQ(mgr->AddPluginEngine(&engine), S_OK);
    ASSERT_EQ(mgr->AddPluginEngine(&other), S_OK);
    std::vector<IPlugin*> plugins = {Load(kB1, PLUGIN_ATTRIB_PUBLIC, &engine), Load(kB3, PLUGIN_ATTRIB_PUBLIC, &engine),
                                     Load(kB6, PLUGIN_ATTRIB_PRIVATE, &engine),
                                     Load(kB1, PLUGIN_ATTRIB_PUBLIC, &other)};
    for (IPlugin* p : plugins) p->Release();
    Take();

    // Public plug-ins of the engine only, newest first, one loaded-set event.
    EXPECT_EQ(mgr->UnloadAllPlugins(&engine), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 3), Ev(8, 1), Ev(1, 0)}));
    EXPECT_EQ(Loaded(), std::vector<GUID>{kB1});
    EXPECT_EQ(Live(), 2);

    // Removing the engine unloads the private one too.
    EXPECT_EQ(mgr->DeletePluginEngine(&engine), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(1, 0), Ev(8, 1), Ev(1, 1), Ev(2, 0)}));
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(Live(), 1);
    EXPECT_EQ(mgr->DeletePluginEngine(&other), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 1), Ev(1, 0), Ev(2, 0)}));
    EXPECT_EQ(Live(), 0);
}

// ---------------------------------------------------------------------------
// Saved state

TEST_F(PluginManagerTest, SaveAndRestoreRoundTrip)
{
    IPlugin* plugin = Load(kB1, PLUGIN_ATTRIB_PUBLIC, &engine);
    ASSERT_NE(plugin, nullptr);
    plugin->Start();
    plugin->Start();
    plugin->Start();
    std::vector<BYTE> image(64, 0xAA);
    ULONG first = 0, second = 7;
    ASSERT_EQ(mgr->SavePlugin(plugin, ULONG(image.size()), image.data(), &first, &second), S_OK);
    EXPECT_EQ(first, 0x28000000u) << "the size the plug-in used, stored big-endian";
    EXPECT_EQ(second, 0x5Au);
    // The image names the class, its first three fields big-endian.
    const BYTE pinf[] = {'p',  'i',  'n',  'f', 0, 0, 0, 20, 0xF2, 0xF2, 0xF2, 0xF2, 0x00, 0x02,
                         0x40, 0x00, 0x80, 0,   0, 0, 0, 0,  0,    0xB1, 0,    0,    0,    3};
    EXPECT_EQ(std::memcmp(image.data() + 12, pinf, sizeof(pinf)), 0);
    EXPECT_EQ(image[40], 0xAA);
    BYTE small[16];
    EXPECT_EQ(mgr->SavePlugin(plugin, sizeof(small), small, &first, &second), E_FAIL);

    EXPECT_EQ(mgr->UnloadPlugin(plugin), S_OK);
    EXPECT_EQ(plugin->Release(), 0u);
    Take();

    // No class given: it comes from the "pinf" chunk. Only the outermost
    // operation tells that the loaded set changed.
    PLUGIN_INSTANCEMAP map[2] = {{1, plugin}, {2, plugin}};
    IPlugin* restored = nullptr;
    ASSERT_EQ(mgr->RestorePlugin(GUID_NULL, PLUGIN_ATTRIB_PUBLIC, &engine, image.data(), &restored, 2, map), S_OK);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 2), Ev(1, 2)}));
    EXPECT_EQ(State(restored), 3u);
    EXPECT_EQ(map[0].Value, 3u);
    EXPECT_EQ(map[0].Plugin, restored) << "the plug-in's entry, wrapped";
    EXPECT_EQ(map[1].Value, 0u);
    EXPECT_EQ(map[1].Plugin, nullptr);
    EXPECT_EQ(Loaded(), std::vector<GUID>{kB1});
    EXPECT_EQ(mgr->UnloadPlugin(restored), S_OK);
    map[0].Plugin->Release();
    EXPECT_EQ(restored->Release(), 0u);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(mgr->BusyCount(), 0u);
}

TEST_F(PluginManagerTest, RestoresThatFail)
{
    // No class and no "pinf" chunk: the load fails.
    BYTE empty[12] = {'R', 'I', 'F', 'X', 0, 0, 0, 4, 'P', 'L', 'U', 'G'};
    PLUGIN_INSTANCEMAP map[1] = {{5, reinterpret_cast<IPlugin*>(6)}};
    IPlugin* restored = reinterpret_cast<IPlugin*>(1);
    EXPECT_EQ(mgr->RestorePlugin(GUID_NULL, PLUGIN_ATTRIB_PUBLIC, &engine, empty, &restored, 1, map), E_FAIL);
    EXPECT_EQ(restored, nullptr);
    EXPECT_EQ(map[0].Value, 0u);
    EXPECT_EQ(map[0].Plugin, nullptr);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 2)}));

    // The plug-in refuses: unloaded again, its error returned, nothing
    // handed out.
    restored = reinterpret_cast<IPlugin*>(1);
    EXPECT_EQ(mgr->RestorePlugin(kB4, PLUGIN_ATTRIB_PUBLIC, &engine, empty, &restored, 1, map), kRestoreRefused);
    EXPECT_EQ(restored, nullptr);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(8, 2), Ev(8, 1)}));
    EXPECT_EQ(Loaded(), std::vector<GUID>{});
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(mgr->BusyCount(), 0u);
}

// ---------------------------------------------------------------------------
// System presets

TEST_F(PluginManagerTest, SystemPresetsAndOrdinals)
{
    // Per plug-in class, the preset listed last comes first.
    const struct {
        GUID plugin;
        ULONG index;
        const Preset* expected;  // null: E_FAIL
    } cases[] = {
        {kB1, 0, &kPresets[1]}, {kB1, 1, &kPresets[0]}, {kB1, 2, nullptr}, {kB2, 0, &kPresets[2]}, {kB3, 0, nullptr},
    };
    for (const auto& c : cases) {
        _PRESET_INFO info;
        std::memset(&info, 0xEE, sizeof(info));
        const HRESULT hr = mgr->EnumSystemPresets(c.plugin, c.index, &info);
        if (c.expected == nullptr) {
            EXPECT_EQ(hr, E_FAIL);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(Text(info.PluginClass), Text(c.expected->plugin));
        EXPECT_EQ(Text(info.PresetClass), Text(c.expected->preset));
        EXPECT_EQ(Text(info.Extra), Text(kExtra));
        EXPECT_STREQ(info.Name, c.expected->name);
        EXPECT_EQ(info.DataSize, c.expected->data.size());
    }

    // The data, never more than the buffer holds.
    BYTE buffer[8];
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(mgr->GetSystemPreset(kP1, 4, buffer), E_FAIL);
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_EQ(mgr->GetSystemPreset(kP1, 5, buffer), S_OK);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 6), (std::vector<BYTE>{1, 2, 3, 4, 5, 0xEE}));
    EXPECT_EQ(mgr->GetSystemPreset(kUnlisted, sizeof(buffer), buffer), E_FAIL);

    // Ordinals: stored through the librarian, read back as the preset's
    // record; an empty ordinal gives an all-zero record.
    EXPECT_EQ(mgr->SetPresetOrdinal(kB1, 3, kP2), S_OK);
    EXPECT_EQ(mgr->SetPresetOrdinal(kB1, 5, kUnlisted), S_OK);
    EXPECT_EQ(mgr->SetPresetOrdinal(kB1, 0x4001, kP2), E_FAIL);
    EXPECT_EQ(mgr->SetPresetOrdinal(kUnlisted, 3, kP2), E_FAIL);
    _PRESET_INFO info;
    ASSERT_EQ(mgr->GetPresetOrdinal(kB1, 3, &info), S_OK);
    EXPECT_EQ(Text(info.PresetClass), Text(kP2));
    EXPECT_STREQ(info.Name, "Cathedral");
    const _PRESET_INFO zero{};
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(mgr->GetPresetOrdinal(kB1, 4, &info), S_OK);
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
    EXPECT_EQ(mgr->GetPresetOrdinal(kB1, 5, &info), E_FAIL) << "a preset the list does not hold";
}

// ---------------------------------------------------------------------------
// Advise registrations

TEST_F(PluginManagerTest, AdviseUnadviseAndLibraryChanges)
{
    Sink second{&log};
    void* cookie2 = reinterpret_cast<void*>(0xC2);
    void* handle2 = nullptr;
    ASSERT_EQ(mgr->Advise(&second, cookie2, &handle2), S_OK);
    EXPECT_EQ(second.refs, 2u);

    // Head first: the sink advised last hears first, with its cookie.
    EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->AdvisePluginChange(0x30000000, 9), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{{0x30000000, 9, cookie2}, Ev(0x30000000, 9)}));

    // The librarian's change callback rebuilds the lists.
    ASSERT_NE(lib->ChangeRoutine(), nullptr);
    lib->ChangeRoutine()(lib->ChangeContext());
    EXPECT_EQ(Take(), (std::vector<Event>{{4, 0, cookie2}, Ev(4, 0)}));

    EXPECT_EQ(mgr->Unadvise(handle2), S_OK);
    EXPECT_EQ(second.refs, 1u);
    EXPECT_EQ(mgr->Unadvise(handle2), E_FAIL) << "a handle no longer registered";
    EXPECT_EQ(mgr->Unadvise(&second), E_FAIL) << "not a handle";
    EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->AdvisePluginChange(1, 0), S_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{Ev(1, 0)}));
}

TEST_F(PluginManagerTest, DestructionReleasesWhatClientsLeft)
{
    Sink left{&log};
    void* leftHandle = nullptr;
    ASSERT_EQ(mgr->Advise(&left, nullptr, &leftHandle), S_OK);
    ASSERT_EQ(mgr->AddPluginEngine(&engine), S_OK);
    IPlugin* plugin = Load(kB1, PLUGIN_ATTRIB_PRIVATE, &engine);
    ASSERT_NE(plugin, nullptr);
    plugin->Release();
    EXPECT_EQ(Live(), 1);

    EXPECT_EQ(mgr->Unadvise(handle), S_OK);
    EXPECT_EQ(static_cast<IFXHDriver*>(mgr)->Release(), 0u);
    mgr = nullptr;
    EXPECT_EQ(left.refs, 1u);
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(Live(), 0);
}

}  // namespace
