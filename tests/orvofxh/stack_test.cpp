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
