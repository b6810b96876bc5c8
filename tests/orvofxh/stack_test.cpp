// What a plug-in can call into, called as Win32 code calls it: the gain/echo
// plug-in makes every call into the host with its stack at 4 mod 16 (the
// services' math, print, heap and timers, its C runtime's imports, the
// manager, the engine's wrapper, the effects engine, an advised notify sink,
// the RIFF helpers and the unload callback). The host's routines realign:
// what they call sees the 16-byte frames of the i386 ABI (the engine double
// probes an aligned local), and the answers are right. Built without the
// realignment, the probe fails.
#include <cmath>

#include "host_fixture.h"

namespace {

using fxhtest::HostTest;
using fxhtest::Reply;
using fxhtest::Req;

class Stack : public HostTest {};

// A client's notify sink as the driver's room effects build one: code for
// the i386 ABI, with no realignment of its own. Every method probes its
// frame; a sink the plug-in reached on its own stack sees it misaligned.
class ProbingSink : public IPluginNotifySink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        Probe();
        *out = iid == IID_IPluginNotifySink || iid == IID_IUnknown ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        Probe();
        return ++refs;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        Probe();
        return --refs;
    }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        Probe();
        events.push_back({event, param, ULONG(reinterpret_cast<ULONG_PTR>(cookie))});
        return S_OK;
    }
    void Probe()
    {
        ++calls;
        misaligned += fxhtest::MisalignedFrame();
    }
    ULONG refs = 1, calls = 0, misaligned = 0;
    std::vector<std::vector<ULONG>> events;
};

// A sink advised on a plug-in object through the host's wrappers (the
// plug-in's own face and its parameter set): the plug-in keeps what it was
// given and calls it on its 4-mod-16 stack (QueryInterface and AddRef at
// Advise, OnEvent at a parameter change, Release at Unadvise). The sink
// runs on an aligned frame, gets the event with its cookie, and every
// reference the plug-in took on its behalf goes back at Unadvise.
TEST_F(Stack, SinksAdvisedOnPluginObjectsAreCalledRealigned)
{
    IPluginManager* manager = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IPluginManager, reinterpret_cast<void**>(&manager)), S_OK);
    IPlugin* plugin = nullptr;
    ASSERT_EQ(manager->LoadPlugin(fxhtest::CLSID_GainEcho, PLUGIN_ATTRIB_PUBLIC, &engine, &plugin), S_OK);
    IPluginParameterSet* params = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IPluginParameterSet, reinterpret_cast<void**>(&params)), S_OK);

    struct Case {
        const char* face;
        HRESULT (*advise)(IPlugin*, IPluginParameterSet*, IPluginNotifySink*, void*, void**);
        HRESULT (*unadvise)(IPlugin*, IPluginParameterSet*, void*);
    };
    // clang-format off
    const Case cases[] = {
        {"plug-in",
         [](IPlugin* p, IPluginParameterSet*, IPluginNotifySink* s, void* c, void** h) { return p->Advise(s, c, h); },
         [](IPlugin* p, IPluginParameterSet*, void* h) { return p->Unadvise(h); }},
        {"parameter set",
         [](IPlugin*, IPluginParameterSet* s, IPluginNotifySink* k, void* c, void** h) { return s->Advise(k, c, h); },
         [](IPlugin*, IPluginParameterSet* s, void* h) { return s->Unadvise(h); }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        ProbingSink sink;
        void* cookie = &sink;
        void* handle = nullptr;
        ASSERT_EQ(c.advise(plugin, params, &sink, cookie, &handle), S_OK);
        EXPECT_EQ(sink.refs, 2u) << "the plug-in's reference, through the wrapper it keeps";
        _PARAM_VALUE value;
        value.f = 0.25f;
        ASSERT_EQ(params->SetValue(0, value), S_OK);
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0], (std::vector<ULONG>{FXHEVENT_PARAM_CHANGED, 0, ULONG(ULONG_PTR(cookie))}));
        ASSERT_EQ(c.unadvise(plugin, params, handle), S_OK);
        EXPECT_EQ(sink.refs, 1u) << "Unadvise gave back every reference";
        EXPECT_GE(sink.calls, 4u) << "query, add, event, release";
        EXPECT_EQ(sink.misaligned, 0u) << "the sink ran on a 16-byte frame";
    }
    const fxhtest::GainEchoRecord* record = Record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->badStack, 0u) << "every call came at 4 mod 16";

    params->Release();
    EXPECT_EQ(manager->UnloadPlugin(plugin), S_OK);
    plugin->Release();
    manager->Release();
}

TEST_F(Stack, HostEntriesRealignForPlugins)
{
    const ULONG plugin = LoadGainEcho();
    ASSERT_NE(plugin, 0u);
    const ULONG params = Query(plugin, IID_IPluginParameterSet);
    ASSERT_NE(params, 0u);

    // A user client's advise: the plug-in calls the host's notify sink.
    Reply r = Send(Req(IFACE_FXHR0PROXYMGR, 0, FXH_NEW_CLIENT).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    r = Send(Req(IFACE_FXHR0PROXYMGR, 0, r.Word(4)).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    ASSERT_EQ(r.Word(0), S_OK);
    const ULONG callbacks = r.Word(4);
    ASSERT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 5, callbacks), 4).Word(0), S_OK);
    r = Send(Req(IFACE_CALLBACKMANAGER, 0, callbacks).Guid(IID_IPluginParameterSet).U32(0).U32(params).U32(1), 8);
    ASSERT_EQ(r.Word(0), S_OK);
    ASSERT_EQ(Send(Req(IFACE_PLUGINPARAMETERSET, 10, params).U32(0).U32(0x3F000000), 4).Word(0), S_OK);
    r = Send(Req(IFACE_CALLBACKMANAGER, 3, callbacks), 256);
    EXPECT_EQ(r.Word(4), 1u) << "the sink's event arrived";

    // Save: the services' RIFF helpers.
    r = Send(Req(IFACE_PLUGINMANAGER, 6, Manager()).U32(plugin).U32(128).Zero(128 + 8), 128 + 12);
    EXPECT_EQ(r.Word(0), S_OK);
    EXPECT_EQ(r.bytes[4], 'L') << "a LIST chunk";

    FireTimers();
    EXPECT_NE(Send(Req(IFACE_FXHR0PROXYMGR, 2, params).U32(0), 4).Word(0), ULONG(E_FAIL));
    EXPECT_EQ(Send(Req(IFACE_PLUGINMANAGER, 4, Manager()).U32(plugin), 4).Word(0), S_OK);
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 4, callbacks), 4).Word(0), S_OK);
    FXH_CloseOwner(1);
    FireTimers();

    const fxhtest::GainEchoRecord* record = Record();
    ASSERT_NE(record, nullptr);
    EXPECT_GT(record->calls, 20u);
    EXPECT_EQ(record->badStack, 0u) << "every call came at 4 mod 16";
    EXPECT_EQ(record->root, std::sqrt(2.0));
    EXPECT_EQ(std::u16string(record->printed), u"gain 50%");
    EXPECT_EQ(record->printedLength, 8);
    EXPECT_EQ(record->heap, 1u);
    EXPECT_EQ(record->timerFired, 1u);
    EXPECT_NE(record->instanceId, 0u);
    EXPECT_EQ(record->engineInfo, S_OK);
    EXPECT_EQ(record->events, 1u);
    EXPECT_EQ(record->objects, 0);
    EXPECT_EQ(record->unloadCalls, 1u) << "the unload callback, once the last object went";

    // The engine's face behind the host's wrapper, called on the plug-in's
    // behalf, got aligned frames.
    EXPECT_GE(engine.probes, 2u);
    EXPECT_EQ(engine.misaligned, 0u);
}

}  // namespace
