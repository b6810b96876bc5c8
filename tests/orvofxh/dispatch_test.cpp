// The plug-in host's user requests, event forwarding and entries, in
// process on the real OS services: the stubs against golden records laid
// out from the published offsets (make_stub_records.py), the refusals of
// short buffers, sizes that do not fit and ids that were never handed out,
// went stale, belong to another owner or name another kind, the events of
// an advised parameter set and back door reaching user mode as messages,
// and the host's bring-up and tear-down.
#include <fstream>
#include <map>
#include <sstream>

#include "expool.h"
#include "host_fixture.h"
#include "testpaths.h"

namespace {

using fxhtest::CLSID_GainEcho;
using fxhtest::HostTest;
using fxhtest::Reply;
using fxhtest::Req;

std::vector<BYTE> Hex(const std::string& text)
{
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(BYTE(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string HexWord(ULONG w)
{
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(w));
    return text;
}

class Dispatch : public HostTest {
protected:
    // The live objects the golden records name.
    void Name()
    {
        ids["MANAGER"] = Manager();
        ids["ENGINE"] = EngineId();
        ids["PLUGIN"] = LoadGainEcho();
        ids["PARAMS"] = Query(ids["PLUGIN"], IID_IPluginParameterSet);
        ids["FX"] = Query(ids["ENGINE"], IID_IFXEngine);
        ids["DOOR"] = Query(ids["ENGINE"], IID_IPluginIOBackDoor);
        const ULONG image[4] = {16, 0, 0, 0};
        Reply r = Send(Req(IFACE_FXENGINE, 1, ids["FX"]).U32(16).Raw(image, 16).U32(0), 8);
        ids["PROGRAM"] = r.Word(4);
        for (const auto& [name, id] : ids) ASSERT_NE(id, 0u) << name;
    }
    // A record's text with its {NAME}s put back: ids as 32-bit words, or
    // {NAME*} as the address of the object.
    std::string Put(std::string text, bool words)
    {
        for (size_t at; (at = text.find('{')) != std::string::npos;) {
            const size_t end = text.find('}', at);
            std::string name = text.substr(at + 1, end - at - 1);
            std::string value;
            if (name.back() == '*') {
                value =
                    HexWord(ULONG(reinterpret_cast<ULONG_PTR>(static_cast<IFXEngineProgram*>(&engine.fx.program_))));
            } else {
                const ULONG id = ids.at(name);
                char bytes[9];
                std::snprintf(bytes, sizeof bytes, "%02x%02x%02x%02x", unsigned(id & 0xFF), unsigned((id >> 8) & 0xFF),
                              unsigned((id >> 16) & 0xFF), unsigned(id >> 24));
                value = words ? bytes : HexWord(id);
            }
            text.replace(at, end - at + 1, value);
        }
        return text;
    }
    // The last call the named double recorded, as Target:Method:args.
    std::string LastCall(const std::string& target)
    {
        const std::vector<fxhtest::Rec>* calls = target == "Engine"    ? &engine.calls
                                                 : target == "Fx"      ? &engine.fx.calls
                                                 : target == "Program" ? &engine.fx.program_.calls
                                                                       : &engine.door.calls;
        if (calls->empty()) return target + ":";
        std::string text = target + ":" + calls->back().what + ":";
        for (size_t i = 0; i < calls->back().args.size(); ++i) {
            if (i != 0) text.push_back(',');
            text.append(HexWord(calls->back().args[i]));
        }
        return text;
    }
    std::map<std::string, ULONG> ids;
};

TEST_F(Dispatch, StubsAnswerAsTheGoldenRecordsSay)
{
    Name();
    const std::string records = tvtest::BuildPath(FXH_STUB_RECORDS);
    std::ifstream in(records);
    ASSERT_TRUE(in.good()) << records;
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string part; std::getline(fields, part, '|');) f.push_back(Trim(part));
        ASSERT_GE(f.size(), 4u) << line;
        if (f.size() == 4) f.push_back("");
        SCOPED_TRACE(f[0]);
        ++cases;
        engine.calls.clear();
        engine.fx.calls.clear();
        engine.fx.program_.calls.clear();
        engine.door.calls.clear();
        engine.lastIid = GUID_NULL;
        const ULONG refs = engine.refs;
        Reply r = SendBytes(Hex(Put(f[1], true)), ULONG(std::stoul(f[2])));
        ASSERT_EQ(r.dispatched, S_OK);
        if (f[3] == "untouched") {
            // No reply: the output keeps every byte it held.
            EXPECT_EQ(r.returned, 0u);
            for (size_t i = 0; i < r.bytes.size(); ++i)
                EXPECT_EQ(r.bytes[i], fxhtest::kGuardByte) << "reply byte " << i;
            f[3].clear();
        }
        const std::string want = Put(f[3], true);
        ASSERT_EQ(r.returned, want.size() / 2) << "bytes returned are the bytes written";
        for (size_t i = 0; i < want.size(); i += 2) {
            if (want.compare(i, 2, "??") == 0) continue;
            EXPECT_EQ(r.bytes[i / 2], BYTE(std::stoul(want.substr(i, 2), nullptr, 16))) << "reply byte " << i / 2;
        }
        const std::string call = Put(f[4], false);
        if (call == "Engine:QueryInterface:IUnknown") {
            EXPECT_EQ(engine.lastIid, IID_IUnknown) << "the standard IUnknown is asked as the system's";
            Release(r.Word(4));
        } else if (!call.empty()) {
            EXPECT_EQ(LastCall(call.substr(0, call.find(':'))), call);
        } else {
            EXPECT_TRUE(engine.calls.empty() && engine.fx.calls.empty() && engine.fx.program_.calls.empty() &&
                        engine.door.calls.empty())
                << "nothing called";
            EXPECT_EQ(engine.refs, refs);
        }
    }
    EXPECT_GT(cases, 20);
    EXPECT_EQ(engine.fx.program_.gprs[5], 0x11u) << "written through the request's values";
    EXPECT_EQ(engine.fx.program_.gprs[6], 0x22u);
}

// Requests that do not hold their layout, sizes and counts that their
// request or reply cannot carry: refused, nothing called or written.
TEST_F(Dispatch, ShortBuffersAndSizesThatDoNotFitAreRefused)
{
    Name();
    const ULONG big = 0x40000001;  // times 8 or 4 wraps to a small number
    struct Case {
        const char* name;
        std::vector<BYTE> request;
        ULONG outLength;
    } cases[] = {
        {"no method", Req(IFACE_PLUGINMANAGER, 0, 0).bytes, 4},
        {"no room for a reply", Req(196, 0, 0).bytes, 0},
        {"engines short of the record", Req(IFACE_PLUGINMANAGER, 0, ids["MANAGER"]).U32(0).Zero(2176).bytes, 2184},
        {"engines reply short", Req(IFACE_PLUGINMANAGER, 0, ids["MANAGER"]).U32(0).Zero(2180).bytes, 2183},
        {"query without kind", Req(IFACE_FXHR0PROXYMGR, 0, ids["ENGINE"]).Guid(IID_IPluginEngine).Zero(4).bytes, 8},
        {"save larger than the reply",
         Req(IFACE_PLUGINMANAGER, 6, ids["MANAGER"]).U32(ids["PLUGIN"]).U32(64).Zero(72).bytes, 64},
        {"save larger than the request",
         Req(IFACE_PLUGINMANAGER, 6, ids["MANAGER"]).U32(ids["PLUGIN"]).U32(64).Zero(8).bytes, 128},
        {"save size wrapping",
         Req(IFACE_PLUGINMANAGER, 6, ids["MANAGER"]).U32(ids["PLUGIN"]).U32(0xFFFFFFFC).Zero(8).bytes, 64},
        {"restore data past the request", Req(IFACE_PLUGINMANAGER, 7, ids["MANAGER"]).Zero(24).U32(100).Zero(8).bytes,
         64},
        {"restore map past the reply", Req(IFACE_PLUGINMANAGER, 7, ids["MANAGER"]).Zero(24).U32(0).U32(0).U32(8).bytes,
         64},
        {"restore map count wrapping",
         Req(IFACE_PLUGINMANAGER, 7, ids["MANAGER"]).Zero(24).U32(0).U32(0).U32(0x20000001).bytes, 64},
        {"restore image past its data",
         Req(IFACE_PLUGINMANAGER, 7, ids["MANAGER"])
             .Zero(24)
             .U32(12)
             .Raw("LIST\0\0\0"
                  "\x40"
                  "FXHP",
                  12)
             .U32(0)
             .U32(1)
             .bytes,
         64},
        {"preset larger than the reply", Req(IFACE_PLUGINMANAGER, 9, ids["MANAGER"]).Zero(16).U32(32).Zero(32).bytes,
         16},
        {"extra info larger than the request", Req(IFACE_PLUGIN, 2, ids["PLUGIN"]).Zero(16).U32(64).Zero(4).bytes, 128},
        {"parameter extra info wrapping",
         Req(IFACE_PLUGINPARAMETERSET, 15, ids["PARAMS"]).U32(0).Zero(16).U32(0xFFFFFFFE).bytes, 64},
        {"plug-in restore map past offset 12", Req(IFACE_PLUGIN, 14, ids["PLUGIN"]).U32(4).Zero(4).U32(7).U32(0).bytes,
         64},
        {"container restore map past offset 68", Req(IFACE_PLUGINCONTAINER, 13, 0).U32(4).Zero(4).U32(1).U32(0).bytes,
         75},
        {"container restore reply short of 68", Req(IFACE_PLUGINCONTAINER, 13, 0).U32(4).Zero(4).U32(0).U32(0).bytes,
         64},
        {"read registers past the reply", Req(IFACE_FXENGINEPROGRAM, 10, ids["PROGRAM"]).U16(0).U32(4).Zero(16).bytes,
         16},
        {"write registers past the request", Req(IFACE_FXENGINEPROGRAM, 12, ids["PROGRAM"]).U16(0).U32(3).Zero(8).bytes,
         4},
        {"registers wrapping", Req(IFACE_FXENGINEPROGRAM, 12, ids["PROGRAM"]).U16(0).U32(big).Zero(8).bytes, 4},
        {"image past the request", Req(IFACE_FXENGINE, 1, ids["FX"]).U32(64).Zero(20).bytes, 8},
        {"image claiming more than it holds", Req(IFACE_FXENGINE, 1, ids["FX"]).U32(8).U32(64).U32(0).U32(0).bytes, 8},
        {"advise data past the request", Req(IFACE_CALLBACKMANAGER, 0, 0).Zero(16).U32(40).Zero(8).bytes, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.fx.calls.clear();
        engine.fx.program_.calls.clear();
        const ULONG events = Record()->processed;
        Reply r = SendBytes(c.request, c.outLength);
        EXPECT_EQ(r.dispatched, E_INVALIDARG);
        EXPECT_EQ(r.returned, 0u);
        for (BYTE b : r.bytes) ASSERT_EQ(b, fxhtest::kGuardByte) << "nothing written";
        EXPECT_TRUE(engine.fx.calls.empty() && engine.fx.program_.calls.empty());
        EXPECT_EQ(Record()->processed, events);
    }
}

// Ids that were never handed out, went stale, belong to another owner or
// name another kind: E_FAIL, and nothing is called.
TEST_F(Dispatch, ForgedStaleForeignAndWrongKindIdsGetEFail)
{
    Name();
    const ULONG other = LoadGainEcho(2);
    const ULONG stale = Query(ids["PLUGIN"], IID_IPlugin);
    ASSERT_NE(stale, 0u);
    ASSERT_EQ(stale, ids["PLUGIN"]) << "one id per object, kind and owner";
    // Released as often as given: the id goes.
    const ULONG extra = Query(ids["ENGINE"], IID_IPluginEngine);
    EXPECT_EQ(extra, ids["ENGINE"]);
    Release(extra);
    const ULONG probe = Query(ids["FX"], IID_IFXEngine);
    EXPECT_EQ(probe, ids["FX"]);
    Release(probe);
    Release(ids["FX"]);
    struct Case {
        const char* name;
        ULONG code, method, object;
    } cases[] = {
        {"forged", IFACE_PLUGIN, 12, 0x00010ABC},
        {"forged manager", IFACE_PLUGINMANAGER, 1, 0x7FFF0001},
        {"stale", IFACE_FXENGINE, 13, ids["FX"]},
        {"another owner's", IFACE_PLUGIN, 12, other},
        {"a plug-in as a parameter set", IFACE_PLUGINPARAMETERSET, 9, ids["PLUGIN"]},
        {"a parameter set as a plug-in", IFACE_PLUGIN, 12, ids["PARAMS"]},
        {"the engine as a program", IFACE_FXENGINEPROGRAM, 2, ids["ENGINE"]},
        {"a program as the callback manager", IFACE_CALLBACKMANAGER, 5, ids["PROGRAM"]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.fx.calls.clear();
        engine.fx.program_.calls.clear();
        Reply r = Send(Req(c.code, c.method, c.object).Zero(40), 64);
        EXPECT_EQ(r.dispatched, S_OK);
        EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
        EXPECT_EQ(r.returned, 4u);
        EXPECT_TRUE(engine.fx.calls.empty() && engine.fx.program_.calls.empty());
    }
    // Arguments are ids too: a plug-in of another owner, an engine word.
    Reply r = Send(Req(IFACE_PLUGINMANAGER, 4, ids["MANAGER"]).U32(other), 4);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    r = Send(Req(IFACE_PLUGINMANAGER, 3, ids["MANAGER"]).Guid(CLSID_GainEcho).U32(0).U32(0x12345678).U32(0), 8);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    EXPECT_EQ(Record()->objects, 2) << "no third plug-in was made";
    // Counts act only on what the owner holds: one more release than it
    // was given leaves the object to its other holders.
    const ULONG id = EngineId(2);  // owner 2's second reference (the load took the first)
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Send(Req(IFACE_FXHR0PROXYMGR, 2, id).U32(0), 4, 1).Word(0), ULONG(E_FAIL));
    const ULONG held = engine.refs;
    EXPECT_EQ(Release(id, 2), held - 1);
    EXPECT_EQ(Release(id, 2), held - 3) << "the last goes with the entry's own";
    EXPECT_EQ(engine.refs, held - 3);
    EXPECT_EQ(Release(id, 2), ULONG(E_FAIL)) << "stale after its last";
    // Closing a handle gives back what it held; the plug-in it loaded stays
    // loaded (the manager's), but its id is dead.
    FXH_CloseOwner(2);
    EXPECT_EQ(Record()->objects, 2);
    EXPECT_EQ(Send(Req(IFACE_PLUGIN, 12, other).Zero(16), 20, 2).Word(0), ULONG(E_FAIL));
}

// FXHDispatch (owner 0) answers reply word 0, FXH_UNSERVED when nothing was
// written, or the refusal's error; the same with a byte count asked for or
// not, since a caller may give none.
TEST_F(Dispatch, FXHDispatchAnswersReplyWordZeroWithOrWithoutACount)
{
    struct Case {
        const char* name;
        Req request;
        HRESULT answer;  // 0: the manager's id
        ULONG written;
    } cases[] = {
        {"the manager's id", Req(IFACE_FXHSERV, FXHSERV_MANAGER, 0), 0, 4},
        {"no stub", Req(196, 0, 0), HRESULT(FXH_UNSERVED), 4},
        {"a method not served", Req(IFACE_FXHSERV, 0, 0), HRESULT(FXH_UNSERVED), 0},
        {"a forged id", Req(IFACE_PLUGIN, 12, 0x00010ABC).Zero(40), E_FAIL, 4},
        {"refused", Req(IFACE_PLUGINMANAGER, 0, 0), E_INVALIDARG, 0},
    };
    for (Case& c : cases) {
        for (bool counted : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (counted ? ", counted" : ", no count"));
            BYTE out[64] = {};
            ULONG returned = 0xABCD;
            FXHREQUEST record = {IOCTL_FXH_USER_REQUEST,        c.request.bytes.data(), out,
                                 ULONG(c.request.bytes.size()), ULONG(sizeof out),      counted ? &returned : nullptr};
            const HRESULT hr = FXHDispatch(&record);
            if (c.answer == 0) {
                EXPECT_NE(hr, 0);
                EXPECT_EQ(ULONG(hr), Manager(0));
            } else {
                EXPECT_EQ(hr, c.answer);
            }
            EXPECT_EQ(returned, counted ? c.written : 0xABCDu);
        }
    }
    FXH_CloseOwner(0);
}

TEST_F(Dispatch, HostServiceGivesOneManagerIdPerOwner)
{
    // The registry's one plug-in class, by its information record.
    Reply listed = Send(Req(IFACE_PLUGINMANAGER, 2, Manager()).U32(0).Zero(16 + 2472), 4 + 16 + 2472);
    ASSERT_EQ(listed.Word(0), S_OK);
    GUID clsid;
    std::memcpy(&clsid, &listed.bytes[4], 16);
    EXPECT_EQ(clsid, CLSID_GainEcho);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&listed.bytes[20])), u"Gain/echo");
    EXPECT_EQ(Send(Req(IFACE_PLUGINMANAGER, 2, Manager()).U32(1).Zero(16 + 2472), 4 + 16 + 2472).Word(0),
              ULONG(E_FAIL));
    const ULONG first = Manager();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(Manager(), first);
    EXPECT_NE(Manager(2), first) << "ids are the owner's";
    Reply r = Send(Req(IFACE_FXHSERV, FXHSERV_SYNC, 0), 16);
    EXPECT_EQ(r.dispatched, S_OK);
    EXPECT_EQ(r.returned, 0u) << "the sync leaves the reply untouched";
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(FXH_GetClassObject(CLSID_GainEcho, IID_IPluginManager, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    IPluginManager* manager = nullptr;
    ASSERT_EQ(FXH_GetClassObject(CLSID_FXH, IID_IPluginManager, reinterpret_cast<void**>(&manager)), S_OK);
    manager->Release();
    // The engine record goes to the caller's memory only through the
    // shell's checked copy.
    const ULONG engineId = EngineId();
    std::vector<BYTE> callerRecord(sizeof(_ENGINE_INFO), 0);
    static BYTE* s_allowed;
    s_allowed = callerRecord.data();
    FXH_SetCopyToUser(nullptr);
    EXPECT_EQ(Send(Req(IFACE_PLUGINENGINE, 0, engineId).U32(ULONG(ULONG_PTR(s_allowed))), 4).Word(0), ULONG(E_FAIL));
    FXH_SetCopyToUser([](void* to, const void* from, ULONG length) -> BOOL {
        if (to != s_allowed || length != sizeof(_ENGINE_INFO)) return FALSE;
        std::memcpy(to, from, length);
        return TRUE;
    });
    EXPECT_EQ(Send(Req(IFACE_PLUGINENGINE, 0, engineId).U32(ULONG(ULONG_PTR(s_allowed)) + 4), 4).Word(0),
              ULONG(E_FAIL));
    EXPECT_EQ(callerRecord[0], 0);
    EXPECT_EQ(Send(Req(IFACE_PLUGINENGINE, 0, engineId).U32(ULONG(ULONG_PTR(s_allowed))), 4).Word(0), S_OK);
    EXPECT_EQ(callerRecord[0], 0xE9);
    EXPECT_EQ(callerRecord[2175], 0xE9);
    FXH_SetCopyToUser(nullptr);
}

// The messages one batch of the callback manager holds: {data} per record.
std::vector<std::vector<BYTE>> Batch(const Reply& r)
{
    std::vector<std::vector<BYTE>> records;
    const ULONG count = r.Word(4);
    size_t at = 12;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG length = r.Word(at);
        records.emplace_back(r.bytes.begin() + long(at + 8), r.bytes.begin() + long(at + 8 + length));
        at += length + 12;
    }
    return records;
}

// A user client of the callback manager: a client number, its manager,
// advises of the parameter set and of the back door; the events come back
// as 12- and 32-byte messages; cookies leave as ids.
TEST_F(Dispatch, EventsReachUserModeAsMessages)
{
    Name();
    Reply r = Send(Req(IFACE_FXHR0PROXYMGR, 0, FXH_NEW_CLIENT).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    const ULONG number = r.Word(4);
    ASSERT_EQ(number, 1u);
    // Another owner's number is refused.
    r = Send(Req(IFACE_FXHR0PROXYMGR, 0, number).Guid(IID_ICallbackManager).Zero(4).U32(0), 8, 2);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    EXPECT_EQ(r.returned, 4u);
    r = Send(Req(IFACE_FXHR0PROXYMGR, 0, number).Guid(IID_ICallbackManager).Zero(4).U32(0), 8);
    ASSERT_EQ(r.Word(0), S_OK);
    const ULONG callbacks = r.Word(4);
    ASSERT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 5, callbacks), 4).Word(0), S_OK);  // Start

    // Advise on the parameter set (no advise data), notify value 0x77.
    r = Send(Req(IFACE_CALLBACKMANAGER, 0, callbacks).Guid(IID_IPluginParameterSet).U32(0).U32(ids["PARAMS"]).U32(0x77),
             8);
    ASSERT_EQ(r.Word(0), S_OK);
    const ULONG cookie = r.Word(4);
    ASSERT_NE(cookie, 0u);
    // Wrong kind: a plug-in named as a parameter set.
    r = Send(Req(IFACE_CALLBACKMANAGER, 0, callbacks).Guid(IID_IPluginParameterSet).U32(0).U32(ids["PLUGIN"]).U32(1),
             8);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    // A change: {0x30000000, index, 0} for the advise's notify value.
    ASSERT_EQ(Send(Req(IFACE_PLUGINPARAMETERSET, 10, ids["PARAMS"]).U32(2).U32(0x3E800000), 4).Word(0), S_OK);
    r = Send(Req(IFACE_CALLBACKMANAGER, 3, callbacks), 256);
    ASSERT_EQ(r.Word(0), S_OK);
    ASSERT_EQ(r.Word(4), 1u);
    EXPECT_EQ(r.Word(12), 12u);
    EXPECT_EQ(r.Word(16), 0x77u);
    const std::vector<BYTE> change = {0, 0, 0, 0x30, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Batch(r)[0], change);
    EXPECT_EQ(r.returned, 12 + r.Word(8));

    // The back door: advise data {GUID, value}; its event is 32 bytes.
    const GUID doorId = {0xD00D0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    r = Send(Req(IFACE_CALLBACKMANAGER, 0, callbacks)
                 .Guid(IID_IPluginIOBackDoor)
                 .U32(20)
                 .Guid(doorId)
                 .U32(0x55)
                 .U32(ids["DOOR"])
                 .U32(0x88),
             8);
    ASSERT_EQ(r.Word(0), S_OK);
    const ULONG doorCookie = r.Word(4);
    EXPECT_EQ(LastCall("Door"), "Door:AdviseSink:d00d0001,55");
    ASSERT_NE(engine.door.sink, nullptr);
    EXPECT_EQ(engine.door.sink->OnEvent(0x1234, 0x5678, engine.door.sinkCookie), S_OK);
    // A forged event cookie is dropped, not followed.
    EXPECT_EQ(engine.door.sink->OnEvent(9, 9, reinterpret_cast<void*>(0x1000)), S_OK);
    // Releasing the sink more often than it was referenced leaves it at 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.door.sink->Release(), 1u);
    r = Send(Req(IFACE_CALLBACKMANAGER, 3, callbacks), 256);
    ASSERT_EQ(r.Word(4), 1u);
    std::vector<BYTE> door(32, 0);
    door[20] = 0x34, door[21] = 0x12, door[24] = 0x78, door[25] = 0x56;
    EXPECT_EQ(Batch(r)[0], door);
    EXPECT_EQ(r.Word(16), 0x88u);

    // Unadvise: an id never given is E_FAIL and calls nothing; the real
    // one unadvises the object.
    engine.door.calls.clear();
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 1, callbacks).U32(doorCookie + 0x10000), 4).Word(0), ULONG(E_FAIL));
    EXPECT_TRUE(engine.door.calls.empty());
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 1, callbacks).U32(doorCookie), 4).Word(0), S_OK);
    EXPECT_EQ(LastCall("Door"), "Door:UnadviseSink:d00d0001,55,bd01");
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 1, callbacks).U32(doorCookie), 4).Word(0), ULONG(E_FAIL)) << "once";
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 1, callbacks).U32(cookie), 4).Word(0), S_OK);
    ASSERT_EQ(Send(Req(IFACE_PLUGINPARAMETERSET, 10, ids["PARAMS"]).U32(2).U32(0), 4).Word(0), S_OK);
    EXPECT_EQ(Record()->events, 1u) << "no sink after the unadvise";

    // A failed advise of the object is returned and nothing is kept.
    engine.door.answer = E_FAIL;
    r = Send(Req(IFACE_CALLBACKMANAGER, 0, callbacks)
                 .Guid(IID_IPluginIOBackDoor)
                 .U32(20)
                 .Guid(doorId)
                 .U32(1)
                 .U32(ids["DOOR"])
                 .U32(0),
             8);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    EXPECT_EQ(r.Word(4), 0u);
    engine.door.answer = S_OK;
    EXPECT_EQ(Send(Req(IFACE_CALLBACKMANAGER, 4, callbacks), 4).Word(0), S_OK);  // Stop
}

// A plug-in whose program the engine does not take (short of memory) does
// not load: the manager answers E_FAIL, as for any load that fails, and
// keeps nothing; the same load goes through once the engine takes it.
TEST_F(Dispatch, APluginWhoseProgramTheEngineRefusesDoesNotLoad)
{
    engine.fx.answer = E_OUTOFMEMORY;
    Reply r = Send(Req(IFACE_PLUGINMANAGER, 3, Manager()).Guid(CLSID_GainEcho).U32(0).U32(EngineId()).U32(0), 8);
    EXPECT_EQ(r.Word(0), ULONG(E_FAIL));
    EXPECT_EQ(r.Word(4), 0u);
    EXPECT_EQ(engine.fx.program_.refs, 1u) << "no program held";
    engine.fx.answer = S_OK;
    EXPECT_NE(LoadGainEcho(), 0u);
}

// Tear-down while a client still holds the manager: the manager is
// withdrawn (its plug-ins unloaded, every call E_FAIL) and freed at its
// last release; a second tear-down does nothing.
TEST_F(Dispatch, ManagerHeldPastTearDownIsWithdrawn)
{
    LoadGainEcho();
    IPluginManager* held = nullptr;
    ASSERT_EQ(FXH_GetClassObject(CLSID_FXH, IID_IPluginManager, reinterpret_cast<void**>(&held)), S_OK);
    driver->DeletePluginEngine(&engine);
    driver->Release();
    driver = nullptr;
    EXPECT_GT(ExitFXHCallbacks(), 0u) << "the test's own OS-services reference";
    EXPECT_GT(FXH_ShutdownDriver(), 0u);
    FireTimers();
    EXPECT_EQ(Record()->objects, 0) << "its plug-ins were unloaded";
    IPluginEngine* out = reinterpret_cast<IPluginEngine*>(1);
    _ENGINE_INFO info;
    EXPECT_EQ(held->EnumPluginEngines(0, &info, &out), E_FAIL);
    EXPECT_EQ(held->Release(), 0u);
    EXPECT_EQ(FXH_ShutdownDriver(), 0u);
    EXPECT_EQ(ExitFXHCallbacks(), 0u);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(FXH_GetClassObject(CLSID_FXH, IID_IPluginManager, &none), E_FAIL);
    Reply r = Send(Req(IFACE_FXHSERV, FXHSERV_MANAGER, 0), 4);
    EXPECT_EQ(r.dispatched, E_INVALIDARG) << "no host: refused";
}

// A bring-up that fails at any of its steps (the n-th pool allocation
// refused) is undone by the tear-down, and only what it made: nothing
// stays published, held or allocated.
class Bringup : public OsServicesTest {};

TEST_F(Bringup, FailingAtEveryStepIsUndoneWholly)
{
    Boot();
    const ULONG refs = root->AddRef() - 1;
    root->Release();
    const ULONG blocks = TvPoolTotalBlocks();
    bool up = false;
    ULONG pass = 0;
    for (; !up && pass < 64; ++pass) {
        SCOPED_TRACE(pass);
        TvPoolFailAllocationAfter(0, pass);
        up = FXH_InitDriver(root, nullptr, nullptr);
        TvPoolFailNextAllocations(0);
        if (up) break;
        EXPECT_EQ(FXH_ShutdownDriver(), refs);
        ITvUnknown* found = nullptr;
        EXPECT_EQ(root->QueryExternalInterface(CLSID_FXH, &found), E_FAIL);
        EXPECT_EQ(TvPoolTotalBlocks(), blocks);
    }
    ASSERT_TRUE(up);
    EXPECT_GT(pass, 1u) << "the bring-up allocates";
    EXPECT_FALSE(FXH_InitDriver(root, nullptr, nullptr)) << "one host per system";
    EXPECT_EQ(FXH_ShutdownDriver(), refs);
    EXPECT_EQ(FXH_ShutdownDriver(), 0u) << "a second tear-down does nothing";
    EXPECT_EQ(TvPoolTotalBlocks(), blocks);
}

}  // namespace
