// The plug-in call guard: the wrapper table, reference counts, pointer
// translation in both directions and the floating-point bracket.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "fpuwrappers.h"
#include "guard_fixture.h"

namespace fxhtest {
std::vector<std::string> g_log;
}

// Allocation failures on demand (the guard is built with -fcheck-new).
static int g_failNew;
void* operator new(size_t size)
{
    if (g_failNew > 0) {
        --g_failNew;
        void* none = nullptr;
        return none;
    }
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace fxhtest;
using fxh::FPUPlugin;
using fxh::FPUPluginContainer;
using fxh::FPUPluginManager;
using fxh::FPUPluginPort;

#define STUB(...) \
    override { return E_NOTIMPL; }

// A counted object answering the identifiers it is given.
template <class I>
class Counted : public I {
public:
    explicit Counted(const GUID& iid) : m_iid(iid) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid == m_iid || iid == IID_ITvUnknown || (m_plugin && iid == IID_IPlugin)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;

protected:
    GUID m_iid;
    bool m_plugin = false;
};

class Engine : public Counted<IPluginEngine> {
public:
    Engine() : Counted(IID_IPluginEngine) {}
    HRESULT STDMETHODCALLTYPE GetInfo(_ENGINE_INFO*) STUB() HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*)
        STUB() HRESULT STDMETHODCALLTYPE Lock() override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
};

class Port : public Counted<IPluginPort> {
public:
    Port() : Counted(IID_IPluginPort) {}
    HRESULT STDMETHODCALLTYPE GetPlugin(IPlugin** plugin) override
    {
        *plugin = owner;
        owner->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInfo(_PORT_INFO*) STUB() HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*)
        STUB() HRESULT STDMETHODCALLTYPE GetID(ULONG* id) override
    {
        *id = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(IPluginPort* other) override
    {
        seen = other;
        seenInner = static_cast<IPluginPort*>(UnwrapInterface(IID_IPluginPort, other));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Receive(IPluginPort*) STUB() HRESULT STDMETHODCALLTYPE Disconnect(IPluginPort*)
        STUB() HRESULT STDMETHODCALLTYPE GetConnectedPort(ULONG, IPluginPort**) STUB() HRESULT STDMETHODCALLTYPE
        Advise(IPluginNotifySink*, void*, void**) STUB() HRESULT STDMETHODCALLTYPE Unadvise(void*)
            STUB() IPlugin* owner = nullptr;
    IPluginPort* seen = nullptr;
    IPluginPort* seenInner = nullptr;
};

class Manager : public Counted<IPluginManager> {
public:
    Manager() : Counted(IID_IPluginManager) {}
    HRESULT STDMETHODCALLTYPE EnumPluginEngines(ULONG, _ENGINE_INFO*, IPluginEngine**) STUB() HRESULT STDMETHODCALLTYPE
        EnumLoadedPlugins(ULONG, IPlugin**) STUB() HRESULT STDMETHODCALLTYPE
        EnumAvailablePlugins(ULONG, GUID*, _PLUGIN_INFO*) STUB() HRESULT STDMETHODCALLTYPE
        LoadPlugin(GUID, PLUGIN_ATTRIB, IPluginEngine*, IPlugin**) STUB() HRESULT STDMETHODCALLTYPE
        UnloadPlugin(IPlugin*) STUB() HRESULT STDMETHODCALLTYPE UnloadAllPlugins(IPluginEngine* engine) override
    {
        seenEngine = engine;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SavePlugin(IPlugin*, ULONG, BYTE*, ULONG*, ULONG*) STUB() HRESULT STDMETHODCALLTYPE
        RestorePlugin(GUID, PLUGIN_ATTRIB, IPluginEngine*, BYTE*, IPlugin**, ULONG, _PLUGIN_INSTANCEMAP*)
            STUB() HRESULT STDMETHODCALLTYPE EnumSystemPresets(GUID, ULONG, _PRESET_INFO*)
                STUB() HRESULT STDMETHODCALLTYPE GetSystemPreset(GUID, ULONG, BYTE*) STUB() HRESULT STDMETHODCALLTYPE
        SetPresetOrdinal(GUID, ULONG, GUID) STUB() HRESULT STDMETHODCALLTYPE
        GetPresetOrdinal(GUID, ULONG, _PRESET_INFO*) STUB() HRESULT STDMETHODCALLTYPE GetInstanceID(IPlugin*, ULONG*)
            STUB() HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink*, void*, void**) STUB() HRESULT STDMETHODCALLTYPE
        Unadvise(void*) STUB() IPluginEngine* seenEngine = nullptr;
};

// A plug-in container that changes the x87 control word in every call and
// records what it was given.
class Plugin : public Counted<IPluginContainer> {
public:
    Plugin() : Counted(IID_IPluginContainer) { m_plugin = true; }
    HRESULT Touch(const char* mark)
    {
        g_log.push_back(mark);
        SetControlWord(0x0C7F);  // round toward zero, 64-bit precision
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IFXHOSSrv*, IPluginManager* manager) override
    {
        seenManager = manager;
        // The plug-in calls back into the host through the wrapper.
        if (engine != nullptr) manager->UnloadAllPlugins(engine);
        return Touch("Initialize");
    }
    HRESULT STDMETHODCALLTYPE GetInfo(_PLUGIN_INFO*) override { return Touch("GetInfo"); }
    HRESULT STDMETHODCALLTYPE GetExtraInfo(GUID, ULONG, BYTE*) STUB() HRESULT STDMETHODCALLTYPE
        GetStatus(_PLUGIN_STATUS*) STUB() HRESULT STDMETHODCALLTYPE GetEngine(IPluginEngine** out) override
    {
        *out = engine;
        engine->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsLoadable(IPluginEngine* e) override { return e == engine ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IPluginEngine* e) override
    {
        engine = e;
        e->AddRef();
        return Touch("Load");
    }
    HRESULT STDMETHODCALLTYPE Unload() override { return Touch("Unload"); }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        // A guarded call made from inside another one.
        if (nested != nullptr) nested->Stop();
        return Touch("Start");
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return Touch("Stop"); }
    HRESULT STDMETHODCALLTYPE GetInport(ULONG, IPluginPort** port) override
    {
        *port = inport;
        inport->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutport(ULONG, IPluginPort**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetClassID(GUID*) STUB() HRESULT STDMETHODCALLTYPE Save(BYTE**, ULONG*, ULONG*, ULONG*)
        STUB() HRESULT STDMETHODCALLTYPE Restore(BYTE*, ULONG* count, _PLUGIN_INSTANCEMAP** map) override
    {
        for (ULONG i = 0; i < *count; ++i) {
            (*map)->Value = 100 + i;
            (*map)->Plugin = members[i];
            members[i]->AddRef();
            ++*map;
        }
        return S_OK;
    }
    // Keeps the sink it is given, as a plug-in does until Unadvise.
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink* sink, void* cookie, void** handle) override
    {
        sink->AddRef();
        sinks.push_back(sink);
        *handle = cookie;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override
    {
        const size_t i = reinterpret_cast<ULONG_PTR>(handle);
        if (i >= sinks.size() || sinks[i] == nullptr) return E_FAIL;
        sinks[i]->Release();
        sinks[i] = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddPlugin(IPlugin* p) override
    {
        seenPlugin = p;
        seenMember = static_cast<IPlugin*>(UnwrapInterface(IID_IPlugin, p));
        return Touch("AddPlugin");
    }
    HRESULT STDMETHODCALLTYPE RemovePlugin(IPlugin*) STUB() HRESULT STDMETHODCALLTYPE GetPlugins(ULONG, IPlugin**)
        STUB() HRESULT STDMETHODCALLTYPE CreateInportBridge(GUID, IPluginPort**) STUB() HRESULT STDMETHODCALLTYPE
        CreateOutportBridge(GUID, IPluginPort**) STUB() HRESULT STDMETHODCALLTYPE
        DestroyBridgePort(IPluginPort* port) override
    {
        seenPort = port;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBridgePort(ULONG, IPluginPort**) STUB()

        IPluginEngine* engine = nullptr;
    IPluginPort* inport = nullptr;
    IPlugin* nested = nullptr;
    IPlugin* members[3] = {};
    IPluginManager* seenManager = nullptr;
    IPlugin* seenPlugin = nullptr;
    IPlugin* seenMember = nullptr;
    IPluginPort* seenPort = nullptr;
    std::vector<IPluginNotifySink*> sinks;
};

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        g_log.reserve(64);  // no allocation inside a call that is made to fail one
        ASSERT_EQ(WrapperInitialize(&os), S_OK);
    }
    void TearDown() override
    {
        WrapperExit();
        EXPECT_EQ(os.refs, 0);
        EXPECT_EQ(os.math.refs, 0);
        EXPECT_EQ(os.locks, 0);
    }
    template <class T>
    T* Wrap(REFIID iid, ITvUnknown* p)
    {
        return static_cast<T*>(GetWrapperInterface(iid, p));
    }
    GuardOsSrv os;
};

TEST_F(GuardTest, InitializeKeepsServicesAndFailsWithoutMath)
{
    EXPECT_EQ(os.refs, 1);
    EXPECT_EQ(os.math.refs, 1);
    EXPECT_EQ(os.locks, 1);
    WrapperExit();
    GuardOsSrv bare;
    bare.offerMath = false;
    EXPECT_LT(WrapperInitialize(&bare), 0);
    EXPECT_EQ(bare.refs, 0);
    EXPECT_EQ(bare.locks, 0);
    GuardOsSrv huge;
    huge.math.bufSize = 1 << 20;  // would not fit on a kernel stack
    EXPECT_LT(WrapperInitialize(&huge), 0);
    EXPECT_EQ(huge.math.refs, 0);
    ASSERT_EQ(WrapperInitialize(&os), S_OK);
}

TEST_F(GuardTest, OneWrapperPerInnerObjectAndIdentifier)
{
    Plugin plugin;
    plugin.refs = 2;  // two references the callee gave
    auto* w = Wrap<FPUPlugin>(IID_IPlugin, &plugin);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(static_cast<void*>(w), static_cast<void*>(&plugin));
    EXPECT_EQ(w->Count(), 1u);
    // Again: the same wrapper, counted for the second reference.
    EXPECT_EQ(Wrap<FPUPlugin>(IID_IPlugin, &plugin), w);
    EXPECT_EQ(w->Count(), 2u);
    EXPECT_EQ(plugin.refs, 2u);
    // A wrapper given back is returned unchanged, no count change.
    EXPECT_EQ(GetWrapperInterface(IID_IPlugin, static_cast<IPlugin*>(w)), static_cast<IPlugin*>(w));
    EXPECT_EQ(w->Count(), 2u);
    // Another identifier gets its own wrapper; an unknown one none.
    plugin.refs++;
    auto* c = Wrap<FPUPluginContainer>(IID_IPluginContainer, &plugin);
    EXPECT_NE(static_cast<void*>(c), static_cast<void*>(w));
    EXPECT_EQ(GetWrapperInterface(IID_ITvUnknown, &plugin), &plugin);
    EXPECT_EQ(GetWrapperInterface(IID_IPlugin, nullptr), nullptr);
    EXPECT_EQ(WrapperTableCount(), 2u);

    // Unwrapping: only a wrapper of that identifier maps to its inner.
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, static_cast<IPlugin*>(w)), static_cast<IPlugin*>(&plugin));
    EXPECT_EQ(UnwrapInterface(IID_IPluginContainer, static_cast<IPlugin*>(w)), static_cast<IPlugin*>(w));
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, &os), &os);
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, nullptr), nullptr);

    // AddRef and Release move both counts; the last Release frees the entry.
    EXPECT_EQ(w->AddRef(), 4u);
    EXPECT_EQ(w->Count(), 3u);
    EXPECT_EQ(w->Release(), 3u);
    EXPECT_EQ(w->Release(), 2u);
    EXPECT_EQ(w->Release(), 0u);
    EXPECT_EQ(plugin.refs, 1u);
    // The container wrapper at the top remains; entry 0 is free for reuse.
    EXPECT_EQ(WrapperTableCount(), 2u);
    EXPECT_EQ(static_cast<IPluginContainer*>(c)->Release(), 0u);
    EXPECT_EQ(WrapperTableCount(), 0u);
    EXPECT_EQ(plugin.refs, 0u);
}

TEST_F(GuardTest, CountFallsToHighestEntryInUse)
{
    Port ports[4];
    IPluginPort* w[4];
    for (int i = 0; i < 4; ++i) w[i] = Wrap<IPluginPort>(IID_IPluginPort, &ports[i]);
    EXPECT_EQ(WrapperTableCount(), 4u);
    // A freed entry below the top is reused.
    w[1]->Release();
    EXPECT_EQ(WrapperTableCount(), 4u);
    Port again;
    IPluginPort* reused = Wrap<IPluginPort>(IID_IPluginPort, &again);
    EXPECT_EQ(WrapperTableCount(), 4u);
    reused->Release();
    w[2]->Release();
    EXPECT_EQ(WrapperTableCount(), 4u);
    // Freeing the top entry drops the count past every free entry below it.
    w[3]->Release();
    EXPECT_EQ(WrapperTableCount(), 1u);
    w[0]->Release();
    EXPECT_EQ(WrapperTableCount(), 0u);
}

TEST_F(GuardTest, WrapIncomingTakesItsOwnReference)
{
    Manager manager;
    void* out = &manager;
    EXPECT_EQ(WrapIncomingInterface(IID_IasMath, &manager, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    out = &manager;
    EXPECT_EQ(WrapIncomingInterface(IID_IPluginManager, nullptr, &out), S_OK);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(WrapIncomingInterface(IID_IPluginManager, &manager, &out), S_OK);
    auto* w = static_cast<FPUPluginManager*>(static_cast<IPluginManager*>(out));
    EXPECT_EQ(manager.refs, 2u);
    EXPECT_EQ(w->Count(), 1u);
    // The same wrapper, by inner pointer or by the wrapper itself.
    void* again = nullptr;
    ASSERT_EQ(WrapIncomingInterface(IID_IPluginManager, &manager, &again), S_OK);
    EXPECT_EQ(again, out);
    ASSERT_EQ(WrapIncomingInterface(IID_IPluginManager, out, &again), S_OK);
    EXPECT_EQ(again, out);
    EXPECT_EQ(w->Count(), 3u);
    EXPECT_EQ(manager.refs, 4u);
    for (int i = 0; i < 3; ++i) static_cast<IPluginManager*>(out)->Release();
    EXPECT_EQ(manager.refs, 1u);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

TEST_F(GuardTest, FullTableAndNoMemory)
{
    std::vector<Port> ports(FXH_WRAPPER_TABLE_SIZE);
    std::vector<IPluginPort*> wrappers;
    for (auto& p : ports) wrappers.push_back(Wrap<IPluginPort>(IID_IPluginPort, &p));
    EXPECT_EQ(WrapperTableCount(), FXH_WRAPPER_TABLE_SIZE);
    EXPECT_NE(wrappers.back(), nullptr);

    Port extra;
    void* out = &extra;
    EXPECT_EQ(GetWrapperInterface(IID_IPluginPort, &extra), nullptr);
    EXPECT_EQ(WrapIncomingInterface(IID_IPluginPort, &extra, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(extra.refs, 1u);

    // A guarded call whose argument cannot be wrapped is not made.
    FPUPluginPort* pw = static_cast<FPUPluginPort*>(wrappers[0]);
    EXPECT_EQ(pw->Connect(&extra), E_OUTOFMEMORY);
    EXPECT_EQ(ports[0].seen, nullptr);
    for (auto* w : wrappers) w->Release();
    EXPECT_EQ(WrapperTableCount(), 0u);

    // No memory for a wrapper: the entry is given back.
    g_failNew = 1;
    EXPECT_EQ(GetWrapperInterface(IID_IPluginPort, &extra), nullptr);
    g_failNew = 1;
    EXPECT_EQ(WrapIncomingInterface(IID_IPluginPort, &extra, &out), E_OUTOFMEMORY);
    EXPECT_EQ(WrapperTableCount(), 0u);
    EXPECT_EQ(extra.refs, 1u);
}

TEST_F(GuardTest, ReturnedPortThatCannotBeWrappedIsReleasedAndFails)
{
    Plugin plugin;
    Port port;
    plugin.inport = &port;
    IPlugin* w = Wrap<IPlugin>(IID_IPlugin, &plugin);
    g_failNew = 1;
    IPluginPort* out = nullptr;
    EXPECT_EQ(w->GetInport(0, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(port.refs, 1u);
    w->Release();
}

TEST_F(GuardTest, PointersAreTranslatedBothWays)
{
    Plugin plugin;
    Engine engine;
    Port port, other;
    Manager manager;
    port.owner = &plugin;
    plugin.inport = &port;
    plugin.refs = 1;
    IPluginContainer* w = Wrap<IPluginContainer>(IID_IPluginContainer, &plugin);

    // Host objects reach the plug-in wrapped; the wrapper goes after the call.
    EXPECT_EQ(w->Load(&engine), S_OK);
    ASSERT_NE(plugin.engine, nullptr);
    EXPECT_NE(plugin.engine, &engine);
    EXPECT_EQ(UnwrapInterface(IID_IPluginEngine, plugin.engine), &engine);
    EXPECT_EQ(engine.refs, 2u);  // the plug-in's own reference on the wrapper
    // A plug-in calling the manager with its engine wrapper: the host gets
    // its own engine.
    EXPECT_EQ(w->Initialize(nullptr, &manager), S_OK);
    EXPECT_NE(plugin.seenManager, &manager);
    EXPECT_EQ(manager.seenEngine, &engine);
    EXPECT_EQ(manager.refs, 1u);
    EXPECT_EQ(WrapperTableCount(), 1u + 1u);  // the plug-in and the engine it holds
    // GetEngine hands the host its own engine, referenced.
    IPluginEngine* got = nullptr;
    EXPECT_EQ(w->GetEngine(&got), S_OK);
    EXPECT_EQ(got, &engine);
    EXPECT_EQ(engine.refs, 3u);
    got->Release();
    // IsLoadable passes the engine as given.
    EXPECT_EQ(w->IsLoadable(&engine), S_FALSE);

    // Ports come out wrapped, and lead back to the same plug-in wrapper.
    IPluginPort* pw = nullptr;
    ASSERT_EQ(w->GetInport(0, &pw), S_OK);
    EXPECT_NE(pw, &port);
    ULONG id = 0;
    EXPECT_EQ(pw->GetID(&id), S_OK);
    EXPECT_EQ(id, 7u);
    IPlugin* back = nullptr;
    // Connect wraps the other port for the call; DestroyBridgePort unwraps.
    EXPECT_EQ(pw->Connect(&other), S_OK);
    EXPECT_NE(port.seen, &other);
    EXPECT_EQ(port.seenInner, &other);
    EXPECT_EQ(other.refs, 1u);
    EXPECT_EQ(w->DestroyBridgePort(pw), S_OK);
    EXPECT_EQ(plugin.seenPort, &port);
    EXPECT_EQ(pw->GetPlugin(&back), S_OK);
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, back), static_cast<IPlugin*>(&plugin));
    // A plug-in added to a container is seen wrapped.
    Plugin member;
    EXPECT_EQ(w->AddPlugin(&member), S_OK);
    EXPECT_NE(plugin.seenPlugin, static_cast<IPlugin*>(&member));
    EXPECT_EQ(plugin.seenMember, static_cast<IPlugin*>(&member));
    EXPECT_EQ(member.refs, 1u);
    back->Release();
    pw->Release();
    EXPECT_EQ(port.refs, 1u);
    plugin.engine->Release();
    w->Release();
    EXPECT_EQ(engine.refs, 1u);
    EXPECT_EQ(plugin.refs, 0u);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

class Sink : public Counted<IPluginNotifySink> {
public:
    Sink() : Counted(IID_IPluginNotifySink) {}
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        seen = {event, param, ULONG(reinterpret_cast<ULONG_PTR>(cookie))};
        return S_OK;
    }
    std::vector<ULONG> seen;
};

// A sink advised on a plug-in object reaches the plug-in as the guard's
// wrapper of it: one wrapper per sink however often it is advised, which
// calls the sink, answers queries for the sink's own faces with itself and
// nothing else, and goes (releasing the sink) with the plug-in's last
// Unadvise.
TEST_F(GuardTest, AdvisedSinksReachThePluginWrapped)
{
    Plugin plugin;
    plugin.refs = 1;
    IPluginContainer* w = Wrap<IPluginContainer>(IID_IPluginContainer, &plugin);
    Sink sink;
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(w->Advise(&sink, reinterpret_cast<void*>(0), &first), S_OK);
    ASSERT_EQ(w->Advise(&sink, reinterpret_cast<void*>(1), &second), S_OK);
    ASSERT_EQ(plugin.sinks.size(), 2u);
    IPluginNotifySink* seen = plugin.sinks[0];
    EXPECT_NE(seen, static_cast<IPluginNotifySink*>(&sink));
    EXPECT_EQ(plugin.sinks[1], seen) << "one wrapper per sink";
    EXPECT_EQ(UnwrapInterface(IID_IPluginNotifySink, seen), static_cast<IPluginNotifySink*>(&sink));
    EXPECT_EQ(sink.refs, 3u) << "the plug-in's two references, through the wrapper";
    EXPECT_EQ(WrapperTableCount(), 2u);

    EXPECT_EQ(seen->OnEvent(FXHEVENT_PARAM_CHANGED, 4, reinterpret_cast<void*>(0xC00C1E)), S_OK);
    EXPECT_EQ(sink.seen, (std::vector<ULONG>{FXHEVENT_PARAM_CHANGED, 4, 0xC00C1E}));
    void* face = nullptr;
    ASSERT_EQ(seen->QueryInterface(IID_IPluginNotifySink, &face), S_OK);
    EXPECT_EQ(face, seen);
    static_cast<IPluginNotifySink*>(face)->Release();
    EXPECT_EQ(seen->QueryInterface(IID_IPluginEngine, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);

    EXPECT_EQ(w->Unadvise(first), S_OK);
    EXPECT_EQ(WrapperTableCount(), 2u);
    EXPECT_EQ(w->Unadvise(second), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_EQ(WrapperTableCount(), 1u) << "the sink's wrapper went with the last Unadvise";
    w->Release();
    EXPECT_EQ(WrapperTableCount(), 0u);
}

// A port that two threads hold at once: its count changes atomically.
class SharedPort : public Port {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++shared; }
    ULONG STDMETHODCALLTYPE Release() override { return --shared; }
    std::atomic<ULONG> shared{1};
};

// Two threads take wrappers of one port at once (one handed back by a
// plug-in, one passed in for a call), map them back and give them up: the
// table's lock and the counts keep one wrapper alive while either holds it,
// and everything goes back (the threaded build looks for races here).
TEST_F(GuardTest, WrappersTakenAndGivenBackOnTwoThreads)
{
    SharedPort port;
    auto plugin = [&port] {
        port.AddRef();  // the reference a plug-in returns with the port
        auto* returned = static_cast<IPluginPort*>(GetWrapperInterface(IID_IPluginPort, &port));
        ASSERT_NE(returned, nullptr);
        IPluginPort* passed = nullptr;
        EXPECT_EQ(WrapIncomingInterface(IID_IPluginPort, &port, reinterpret_cast<void**>(&passed)), S_OK);
        EXPECT_EQ(passed, returned) << "one wrapper per port";
        EXPECT_EQ(UnwrapInterface(IID_IPluginPort, passed), static_cast<IPluginPort*>(&port));
        if (passed != nullptr) passed->Release();
        returned->Release();
    };
    std::thread first(plugin), second(plugin);
    first.join();
    second.join();
    EXPECT_EQ(port.shared, 1u);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

TEST_F(GuardTest, RestoreWrapsEveryMapEntryItWrote)
{
    Plugin plugin, a, b, c;
    plugin.members[0] = &a;
    plugin.members[1] = &b;
    plugin.members[2] = &c;
    IPlugin* w = Wrap<IPlugin>(IID_IPlugin, &plugin);
    _PLUGIN_INSTANCEMAP map[4] = {};
    map[3].Plugin = &a;  // past the cursor: left alone
    _PLUGIN_INSTANCEMAP* cursor = map;
    ULONG count = 3;
    EXPECT_EQ(w->Restore(nullptr, &count, &cursor), S_OK);
    EXPECT_EQ(cursor, map + 3);
    Plugin* inner[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(map[i].Value, 100u + i);
        EXPECT_NE(map[i].Plugin, static_cast<IPlugin*>(inner[i]));
        EXPECT_EQ(UnwrapInterface(IID_IPlugin, map[i].Plugin), static_cast<IPlugin*>(inner[i]));
        map[i].Plugin->Release();
        EXPECT_EQ(inner[i]->refs, 1u);
    }
    EXPECT_EQ(map[3].Plugin, &a);
    w->Release();
}

TEST_F(GuardTest, InstanceIdIsTheInnermostObject)
{
    Plugin plugin;
    plugin.refs = 2;  // the test's own and the one the wrapper takes over
    IPluginContainer* c = Wrap<IPluginContainer>(IID_IPluginContainer, &plugin);
    // A wrapper of a wrapper under another identifier (adopting a reference).
    c->AddRef();
    IPlugin* outer = Wrap<IPlugin>(IID_IPlugin, static_cast<IPlugin*>(c));
    ASSERT_NE(static_cast<void*>(outer), static_cast<void*>(c));
    for (IPlugin* w : {static_cast<IPlugin*>(c), outer}) {
        IFXHInstance* inst = nullptr;
        ASSERT_EQ(w->QueryInterface(IID_IFXHInstance, reinterpret_cast<void**>(&inst)), S_OK);
        void* id = nullptr;
        EXPECT_EQ(inst->GetInstanceID(&id), S_OK);
        EXPECT_EQ(id, static_cast<IPlugin*>(&plugin));
        inst->Release();
    }
    // Other identifiers are asked of the inner object and come back wrapped.
    IPlugin* asked = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&asked)), S_OK);
    EXPECT_EQ(UnwrapInterface(IID_IPlugin, asked), static_cast<IPlugin*>(&plugin));
    void* none = &plugin;
    EXPECT_EQ(c->QueryInterface(IID_IPluginPort, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    asked->Release();
    outer->Release();
    c->Release();
    EXPECT_EQ(plugin.refs, 1u);
    EXPECT_EQ(WrapperTableCount(), 0u);
}

TEST_F(GuardTest, FloatingPointStateSurvivesPluginCalls)
{
    Plugin plugin, inner;
    plugin.nested = Wrap<IPlugin>(IID_IPlugin, &inner);
    IPlugin* w = Wrap<IPlugin>(IID_IPlugin, &plugin);
    // Not the state that FNSAVE leaves, nor the one the plug-in sets.
    unsigned short before = ControlWord();
    SetControlWord(0x027F);
    EXPECT_EQ(w->GetInfo(nullptr), S_OK);
    EXPECT_EQ(ControlWord(), 0x027F);
    EXPECT_EQ(g_log, (std::vector<std::string>{"save", "GetInfo", "restore"}));
    // The area is on the stack, 4-byte rounded: 110 -> 112 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(os.math.lastArea) % 4, 0u);

    // A guarded call from inside a guarded call.
    g_log.clear();
    EXPECT_EQ(w->Start(), S_OK);
    EXPECT_EQ(ControlWord(), 0x027F);
#if defined(FXH_WIN9X)
    // Only the outermost call saves; the busy flag is tested with
    // interrupts masked.
    EXPECT_EQ(g_log, (std::vector<std::string>{"save", "Stop", "Start", "restore"}));
    EXPECT_GE(os.masked, 2);
#else
    EXPECT_EQ(g_log, (std::vector<std::string>{"save", "save", "Stop", "restore", "Start", "restore"}));
#endif

    // A state that could not be saved is not restored from garbage.
    g_log.clear();
    os.math.failSave = true;
    EXPECT_EQ(w->Stop(), S_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"save", "Stop"}));
    os.math.failSave = false;
    // The wrappers of host objects never save.
    g_log.clear();
    Engine engine;
    IPluginEngine* ew = Wrap<IPluginEngine>(IID_IPluginEngine, &engine);
    EXPECT_EQ(ew->Lock(), S_OK);
    EXPECT_TRUE(g_log.empty());
    SetControlWord(before);
    ew->Release();
    plugin.nested->Release();
    w->Release();
}

}  // namespace
