// The request dispatcher: a session of golden request and reply records
// (tests/data/drivercore/make_dispatch_records.py, built with Python's
// struct and uuid), then the words and lengths it must refuse. Each test
// runs on a fresh dispatcher, so ids start at 0x00010001, in a process of
// its own.
#include "coretest.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "coreinternal.h"
#include "handout.h"
#include "notifysink.h"
#include "ntkern.h"

using namespace dctest;

namespace {

typedef std::vector<BYTE> Bytes;

Bytes Hex(const std::string& text)
{
    Bytes b;
    for (size_t i = 0; i + 1 < text.size(); i += 2) b.push_back(BYTE(std::stoul(text.substr(i, 2), nullptr, 16)));
    return b;
}

struct Writer {
    Bytes b;
    Writer& W(ULONG v)
    {
        for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
        return *this;
    }
    Writer& G(const GUID& g)
    {
        const BYTE* p = reinterpret_cast<const BYTE*>(&g);
        b.insert(b.end(), p, p + sizeof(g));
        return *this;
    }
    Writer& Raw(const Bytes& more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};
Writer Req(ULONG kind, ULONG method, ULONG object) { return Writer{}.W(kind).W(method).W(object); }

ULONG Word(const Bytes& b, size_t offset)
{
    ULONG v;
    memcpy(&v, b.data() + offset, 4);
    return v;
}

// A dispatcher of its own, with the caller's process set.
class Session {
public:
    explicit Session(IasOSSrv* os, ULONG process) : m_dispatch(NewTvDispatch(os))
    {
        TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(process)));
        TvDispatchHead(m_dispatch)->NondelegatingAddRef();
    }
    ~Session()
    {
        TvDispatchForgetHandOuts(m_dispatch);
        TvDispatchUnlock(m_dispatch);
        TvDispatchHead(m_dispatch)->NondelegatingRelease();
        TvPsSetCurrentProcessId(nullptr);
    }
    void As(ULONG process) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(process))); }
    HRESULT Send(const Bytes& request, ULONG outLength, Bytes* reply)
    {
        reply->assign(outLength, 0xCC);
        ULONG returned = 0xBAD;
        HRESULT hr = static_cast<IasDispatch*>(TvDispatchHead(m_dispatch))
                         ->Dispatch(request.data(), reply->data(), ULONG(request.size()), outLength, &returned);
        EXPECT_EQ(returned, outLength) << "the returned length is always the out length";
        return hr;
    }
    // Reply word `index` of a request.
    ULONG Ask(const Writer& request, ULONG outLength = 8, ULONG index = 0)
    {
        Bytes reply;
        Send(request.b, outLength, &reply);
        return Word(reply, 4 * index);
    }

    ULONG Entries(ULONG process) { return TvDispatchOwnerEntries(m_dispatch, process); }
    TvDispatch* Dispatch() { return m_dispatch; }
    // The proxy's call when a process's last handle closes.
    void CleanUp(ULONG process)
    {
        IasDispatchCleanup* cleanup = nullptr;
        ASSERT_EQ(TvDispatchHead(m_dispatch)
                      ->NonDelegatingQueryInterface(IID_IasDispatchCleanup, reinterpret_cast<void**>(&cleanup)),
                  S_OK);
        cleanup->ReleaseOwner(process);
        cleanup->Release();
    }

private:
    TvDispatch* m_dispatch;
};

}  // namespace

class Dispatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        os = StartOsServices();
        InitDriverCallbacks(os);
        _stDriverCoreInit init{os, 1};
        ASSERT_EQ(InitDriverCore(&init), S_OK);
        IAdapterMgr* manager = nullptr;
        ASSERT_EQ(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager)), S_OK);
        audio = new Function(kAudioB, 6, 1, 0);
        game = new Function(kGameC, 6, 1, 1);
        ASSERT_EQ(manager->AddDevice(audio->Handle()), S_OK);
        ASSERT_EQ(manager->AddDevice(game->Handle()), S_OK);
        ITvDevice* device = nullptr;
        ASSERT_EQ(manager->QueryDevice(audio->Handle(), &device), S_OK);
        card = static_cast<FakeDevice*>(static_cast<ITvAudioDevice*>(device));
        card->interruptSync = 0x12345678;
        device->Release();
        manager->Release();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(ExitDriverCore(), S_OK);
        ExitDriverCallbacks();
        EXPECT_EQ(gLiveObjects, 0) << "every double was released";
        delete audio;
        delete game;
        StopOsServices();
    }

    static IasOSSrv* os;
    static Function* audio;
    static Function* game;
    static FakeDevice* card;
};
IasOSSrv* Dispatcher::os;
Function* Dispatcher::audio;
Function* Dispatcher::game;
FakeDevice* Dispatcher::card;

TEST_F(Dispatcher, GoldenSession)
{
    std::ifstream file(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/drivercore/dispatch_records.txt");
    ASSERT_TRUE(file.good());
    ULONG deviceRefs = card->Refs();
    {
        Session session(os, 0x100);
        std::string line;
        int steps = 0;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string name, result, request, expected;
            ULONG outLength = 0;
            fields >> name >> outLength >> result >> request >> expected;
            Bytes reply;
            HRESULT hr = session.Send(Hex(request), outLength, &reply);
            EXPECT_EQ(ULONG(hr), ULONG(std::stoul(result, nullptr, 16))) << name;
            EXPECT_EQ(reply, Hex(expected)) << name;
            ++steps;
        }
        EXPECT_EQ(steps, 49);
        // What the set requests carried reached the objects.
        FakeLine* line1 = card->mixer->lines[1];
        FakeLine* line2 = card->mixer->lines[2];
        EXPECT_EQ(line2->lastParam, 7u);
        EXPECT_EQ(line2->lastValue.Value[11], 81);
        EXPECT_EQ(card->mixer->recordSource, line1);
        EXPECT_EQ(card->mixer->recordDestination, line2);
        EXPECT_EQ(card->mixer->lastParam, 0x10u);
        EXPECT_EQ(card->mixer->lastValue.Value[0], 1000);
    }
    EXPECT_EQ(card->Refs(), deviceRefs) << "the table gave back every reference";
    EXPECT_EQ(card->mixer->Refs(), 1u);
}

TEST_F(Dispatcher, RefusedWordsCallNothing)
{
    const ULONG a = 0x200, b = 0x201;
    for (FakeLine* line : card->mixer->lines) line->selected = 0;
    Session s(os, a);
    ULONG root = s.Ask(Req(6, 0, 0), 4);
    ULONG device = s.Ask(Req(2, 1, root).W(0), 8, 1);
    ULONG mixer = s.Ask(Req(5, 0, device).G(IID_IhaBMixer).W(0), 8, 1);
    ULONG line0 = s.Ask(Req(9, 0, mixer).W(0).W(0), 8, 1);
    ULONG line1 = s.Ask(Req(9, 0, mixer).W(1).W(0), 8, 1);
    ASSERT_EQ(s.Ask(Req(3, 2, line1).W(10), 4), 0u + 1u) << "the mixer still holds the line";
    ULONG line2 = s.Ask(Req(9, 0, mixer).W(2).W(0), 8, 1);
    EXPECT_EQ(line2 & 0xFFFF, line1 & 0xFFFF) << "the freed slot is used again";
    EXPECT_NE(line2, line1) << "with a new generation";
    s.As(b);
    ULONG foreignLine = s.Ask(
        Req(9, 0, s.Ask(Req(5, 0, s.Ask(Req(2, 1, s.Ask(Req(6, 0, 0), 4)).W(0), 8, 1)).G(IID_IhaBMixer).W(0), 8, 1))
            .W(1)
            .W(0),
        8, 1);
    s.As(a);
    ASSERT_NE(foreignLine, 0u);

    struct Row {
        const char* what;
        ULONG word;
    };
    const Row rows[] = {
        {"forged", 0x12345678},
        {"a kernel address", ULONG(reinterpret_cast<ULONG_PTR>(static_cast<IhaBMixerLine*>(card->mixer->lines[0])))},
        {"stale (released, slot used again)", line1},
        {"foreign", foreignLine},
        {"wrong kind", mixer},
        {"null", 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(s.Ask(Req(10, 6, row.word), 4), ULONG(E_HANDLE)) << row.what;
        for (FakeLine* line : card->mixer->lines) EXPECT_EQ(line->selected, 0) << row.what;
    }
    EXPECT_EQ(s.Ask(Req(10, 6, line0), 4), 0x100u) << "the right word works";
    EXPECT_EQ(s.Ask(Req(10, 6, line2), 4), 0x102u);
    card->mixer->lines[0]->selected = card->mixer->lines[2]->selected = 0;

    // Release is refused past what was handed out.
    EXPECT_EQ(s.Ask(Req(3, 2, line0).W(10), 4), 1u);
    EXPECT_EQ(s.Ask(Req(3, 2, line0).W(10), 4), ULONG(E_HANDLE));
    EXPECT_EQ(card->mixer->lines[0]->Refs(), 1u);

    // Client numbers and callback managers belong to the process given them.
    ULONG number = s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    ULONG manager = s.Ask(Req(3, 0, number).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    ASSERT_NE(manager, 0u);
    s.As(b);
    EXPECT_EQ(s.Ask(Req(3, 0, number).G(IID_ICallbackManager).W(0).W(7)), ULONG(E_HANDLE)) << "foreign number";
    EXPECT_EQ(s.Ask(Req(7, 5, manager), 4), ULONG(E_HANDLE)) << "foreign manager";
    s.As(a);

    // An advise names the object the notify sink will call: checked too.
    auto advise = [&](ULONG object) {
        return Req(7, 0, manager).G(IID_IDrvBMixerLine).W(16).Raw(Bytes(16, 0)).W(object).W(0x77);
    };
    FakeLine* advised = card->mixer->lines[2];
    for (ULONG word : {ULONG(0x12345678), mixer, foreignLine}) {
        EXPECT_EQ(s.Ask(advise(word)), ULONG(E_HANDLE)) << word;
        EXPECT_EQ(advised->sink, nullptr);
    }
    const ULONG refs = advised->Refs();
    Bytes reply;
    ASSERT_EQ(s.Send(advise(line2).b, 8, &reply), S_OK);
    ASSERT_EQ(Word(reply, 0), ULONG(S_OK));
    EXPECT_NE(advised->sink, nullptr) << "the sink was advised on the line the id names";
    EXPECT_EQ(advised->Refs(), refs + 1) << "the notify sink holds the line";

    // The cookie is an id of this manager's advise: forged words, and the
    // cookie sent to another process's manager, are refused; once
    // unadvised it is stale.
    const ULONG cookie = Word(reply, 4);
    auto unadvise = [&](ULONG on, ULONG word) { return s.Ask(Req(7, 1, on).W(word), 4); };
    for (ULONG word : {ULONG(0x12345678), cookie ^ 0x10000, cookie + 1, ULONG(0)})
        EXPECT_EQ(unadvise(manager, word), ULONG(E_FAIL)) << "forged " << word;
    s.As(b);
    ULONG numberB = s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    ULONG managerB = s.Ask(Req(3, 0, numberB).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    ASSERT_NE(managerB, 0u);
    EXPECT_EQ(unadvise(managerB, cookie), ULONG(E_FAIL)) << "foreign cookie";
    s.As(a);
    EXPECT_EQ(advised->Refs(), refs + 1);
    EXPECT_EQ(unadvise(manager, cookie), ULONG(S_OK));
    EXPECT_EQ(advised->sink, nullptr);
    EXPECT_EQ(advised->Refs(), refs) << "let go at the unadvise";
    EXPECT_EQ(unadvise(manager, cookie), ULONG(E_FAIL)) << "stale";
    EXPECT_EQ(s.Ask(Req(7, 2, manager).W(0).W(0).W(0).W(1).W(cookie), 4), ULONG(E_FAIL)) << "stale event";
}

// A method a served kind has no case for is answered E_NOTIMPL, not the
// zeroed reply's S_OK, before its object word is looked up: nothing of the
// card is called (the line's notify-sink advise, method 4, would advise it),
// nothing handed out, and a word that names nothing gets E_NOTIMPL too.
// Kind 7 looks its object up first: there a word that names no callback
// manager gets E_HANDLE, and the caller's own manager E_NOTIMPL.
TEST_F(Dispatcher, UnservedMethodsOfServedKindsAreNotImplemented)
{
    const ULONG process = 0x900;
    Session s(os, process);
    const ULONG root = s.Ask(Req(6, 0, 0), 4);
    const ULONG device = s.Ask(Req(2, 1, root).W(0), 8, 1);
    const ULONG profile = s.Ask(Req(3, 0, device).G(IID_IDrvProfile).W(0).W(8), 8, 1);
    const ULONG mixer = s.Ask(Req(5, 0, device).G(IID_IhaBMixer).W(0), 8, 1);
    const ULONG line = s.Ask(Req(9, 0, mixer).W(1).W(0), 8, 1);
    const ULONG vivo = s.Ask(Req(5, 0, device).G(IID_IDrvTHVivo).W(0), 8, 1);
    const ULONG remote = s.Ask(Req(5, 0, device).G(IID_IDrvRemote).W(0), 8, 1);
    const ULONG renderer = s.Ask(Req(8, 1, profile).W(1), 88, 21);
    const ULONG component = s.Ask(Req(8, 2, profile).W(renderer).W(0), 24, 5);
    const ULONG features = s.Ask(Req(3, 0, component).G(IID_IDrvFeatureSet).W(0).W(3), 8, 1);
    const ULONG number = s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    const ULONG manager = s.Ask(Req(3, 0, number).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    for (ULONG id : {root, device, profile, mixer, line, vivo, remote, features, manager}) ASSERT_NE(id, 0u);
    std::vector<IDrvBMixerNotifySink*> sinks;
    for (FakeLine* l : card->mixer->lines) {
        l->selected = 0;
        sinks.push_back(l->sink);
    }
    const ULONG entries = s.Entries(process);

    const struct {
        ULONG kind, method, object;
        Bytes args;
    } rows[] = {
        {IFACE_DRVADAPTERMGR, 2, root, Writer{}.W(0).W(0).b},
        {IFACE_DRVADAPTERMGR, 0xFFFFFFFF, root, {}},
        {IFACE_R0PROXYMGR, 3, device, Writer{}.W(5).b},
        {IFACE_DRVDEVICE, 1, device, Writer{}.G(IID_IhaBMixer).W(0).b},
        {IFACE_DRIVERSRV, 1, 0, {}},
        {IFACE_DRVPROFILE, 4, profile, Bytes(sizeof(_stDrvProfile), 0)},
        {IFACE_DRVBMIXER, 5, mixer, Writer{}.W(line).W(line).b},
        {IFACE_DRVBMIXERLINE, 4, line, Writer{}.W(0x1234).W(0).W(0).b},
        {IFACE_DRVBMIXERLINE, 5, line, Writer{}.W(0x5151).b},
        {IFACE_DRVBMIXERLINE, 7, line, {}},
        {IFACE_DRVTHVIVO, 1, vivo, Writer{}.W(1).W(0).W(0).b},
        {IFACE_DRVFEATURESET, 1, features, Bytes(20, 0)},
        {IFACE_DRVREMOTE, 2, remote, Writer{}.W(0).b},
    };
    for (const auto& row : rows) {
        for (ULONG object : {row.object, ULONG(0x12345678)}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << row.kind << " method " << row.method << " object " << std::hex << object);
            Bytes reply;
            EXPECT_EQ(s.Send(Req(row.kind, row.method, object).Raw(row.args).b, 8, &reply), S_OK);
            EXPECT_EQ(Word(reply, 0), ULONG(E_NOTIMPL));
            EXPECT_EQ(Word(reply, 4), 0u) << "nothing else is written";
        }
    }
    for (ULONG method : {6UL, 0xFFFFFFFFUL}) {
        EXPECT_EQ(s.Ask(Req(IFACE_CALLBACKMANAGER, method, 0x12345678)), ULONG(E_HANDLE)) << method;
        EXPECT_EQ(s.Ask(Req(IFACE_CALLBACKMANAGER, method, manager)), ULONG(E_NOTIMPL)) << method;
    }
    for (FakeLine* l : card->mixer->lines) {
        EXPECT_EQ(l->sink, sinks[l->m_n]) << "no sink advised on line " << l->m_n;
        EXPECT_EQ(l->selected, 0);
    }
    EXPECT_EQ(s.Entries(process), entries) << "nothing handed out";
}

// An OPEN that names a connection of the process initializes its client
// again and hands the same handle back with that Init's answer as its
// result, as a first open has its Init's: a failed initialization never
// reads as ASE_OK.
TEST_F(Dispatcher, AnAsioOpenAnswersTheClientsInit)
{
    const int live = gLiveObjects;
    auto* asio = new FakeAsioDevice;
    card->asio = asio;
    {
        Session s(os, 0xA00);
        auto command = [&](ULONG code, ULONG handle, Bytes* reply) {
            EXPECT_EQ(s.Send(Req(IFACE_ASIO, code, handle).W(0).W(0).b, ASIOREPLY_BYTES, reply), S_OK);
            return LONG(Word(*reply, ASIOREPLY_RESULT));
        };
        const LONG answers[] = {ASE_OK, ASE_HWMalfunction, ASE_NoClock};
        for (LONG first : answers) {
            SCOPED_TRACE(testing::Message() << "first Init " << first);
            asio->initAnswer = first;
            Bytes reply;
            EXPECT_EQ(command(ASIO_CMD_OPEN, 0, &reply), first);
            const ULONG handle = Word(reply, ASIOREPLY_VALUE1);
            ASSERT_NE(handle, 0u);
            FakeAsioClient* client = asio->client;
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->inits, 1);
            for (LONG again : answers) {
                client->initAnswer = again;
                EXPECT_EQ(command(ASIO_CMD_OPEN, handle, &reply), again) << "opened again";
                EXPECT_EQ(Word(reply, ASIOREPLY_VALUE1), handle) << "the same handle";
            }
            EXPECT_EQ(client->inits, 1 + int(sizeof answers / sizeof answers[0])) << "each open initialized it";
            EXPECT_EQ(command(ASIO_CMD_CLOSE, handle, &reply), ASE_OK);
        }
    }
    card->asio = nullptr;
    asio->Release();
    EXPECT_EQ(gLiveObjects, live) << "every double was released";
}

TEST_F(Dispatcher, LengthsAreChecked)
{
    Session s(os, 0x300);
    ULONG device = s.Ask(Req(2, 1, s.Ask(Req(6, 0, 0), 4)).W(0), 8, 1);
    ULONG vivo = s.Ask(Req(5, 0, device).G(IID_IDrvTHVivo).W(0), 8, 1);
    ULONG remote = s.Ask(Req(5, 0, device).G(IID_IDrvRemote).W(0), 8, 1);
    ULONG mixer = s.Ask(Req(5, 0, device).G(IID_IhaBMixer).W(0), 8, 1);
    ULONG number = s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7), 8, 1);
    ULONG manager = s.Ask(Req(3, 0, number).G(IID_ICallbackManager).W(0).W(7), 8, 1);

    struct Row {
        const char* what;
        Bytes request;
        ULONG outLength;
        ULONG word0;
    };
    const Row rows[] = {
        {"control: n past the request", Req(12, 0, vivo).W(1).W(100).W(0).W(0).b, 16, ULONG(E_INVALIDARG)},
        {"control: m past the reply", Req(12, 0, vivo).W(1).W(0).W(13).b, 16, ULONG(E_INVALIDARG)},
        {"control: fits", Req(12, 0, vivo).W(1).W(0).W(12).b, 16, 12},
        {"exchange: n past the request", Req(16, 1, remote).W(8).W(0).b, 16, ULONG(E_INVALIDARG)},
        {"exchange: n past the reply", Req(16, 1, remote).W(8).W(0).W(0).b, 8, ULONG(E_INVALIDARG)},
        {"mixer info: request short", Req(9, 3, mixer).b, 56, ULONG(E_INVALIDARG)},
        {"mixer info: reply short", Req(9, 3, mixer).Raw(Bytes(52)).b, 55, ULONG(E_INVALIDARG)},
        {"advise: n past the request", Req(7, 0, manager).G(IID_IDrvBMixerLine).W(64).Raw(Bytes(16)).W(0).W(0).b, 8,
         ULONG(E_FAIL)},
        {"query: request short", Req(3, 0, device).G(IID_IDrvProfile).b, 8, ULONG(E_INVALIDARG)},
    };
    for (const Row& row : rows) {
        Bytes reply;
        EXPECT_EQ(s.Send(row.request, row.outLength, &reply), S_OK) << row.what;
        EXPECT_EQ(Word(reply, 0), row.word0) << row.what;
        for (size_t i = 4; i < reply.size() && row.word0 == ULONG(E_INVALIDARG); ++i)
            ASSERT_EQ(reply[i], 0) << row.what << ": the rest of the reply is zeroed";
    }
    Bytes reply;
    EXPECT_EQ(s.Send(Bytes(8, 0), 8, &reply), E_INVALIDARG) << "no room for kind, method and object";
    EXPECT_EQ(Word(reply, 0), ULONG(E_INVALIDARG));
    EXPECT_EQ(s.Send(Req(6, 0, 0).b, 3, &reply), E_INVALIDARG) << "no room for the result";
}

// An id is {generation, slot}: a slot used again and again never gives an
// id with bit 31 set, which a reply word that carries either an id or a
// failure HRESULT could not tell from a failure.
TEST_F(Dispatcher, IdsNeverLookLikeFailures)
{
    HandOutTable table;
    ASSERT_TRUE(table.Init(os, 1));
    // 0x7FFF generations, then the first again.
    ULONG id = 0, high = 0, first = 0;
    for (ULONG round = 0; round <= 0x7FFF; ++round) {
        ASSERT_EQ(table.HandOutWord(round, HANDOUT_KIND_CLIENT, 1, 0, 0, &id), S_OK);
        if (round == 0) first = id;
        high |= id;
        table.ReleaseOwner(1, nullptr);
    }
    EXPECT_EQ(high >> 31, 0u);
    EXPECT_EQ(id, first) << "generations wrap to the first";
}

TEST_F(Dispatcher, FullTableRefusesAndDropsTheReference)
{
    int live = gLiveObjects;
    HandOutTable table;
    ASSERT_TRUE(table.Init(os, 2));
    auto* a = new FakeComponent;
    auto* b = new FakeComponent;
    auto* c = new FakeComponent;
    ULONG ids[3] = {};
    EXPECT_EQ(table.HandOut(a, 13, 1, &ids[0]), S_OK);
    EXPECT_EQ(table.HandOut(b, 13, 1, &ids[1]), S_OK);
    c->AddRef();
    EXPECT_EQ(table.HandOut(c, 13, 1, &ids[2]), E_OUTOFMEMORY);
    EXPECT_EQ(ids[2], 0u);
    EXPECT_EQ(c->Refs(), 1u) << "the caller's reference was dropped";
    c->Release();
    EXPECT_EQ(table.LiveEntries(), 2u);
    table.Clear();
    EXPECT_EQ(table.LiveEntries(), 0u);
    HandOutEntry entry;
    EXPECT_EQ(table.Lookup(ids[0], 13, 1, &entry), E_HANDLE) << "cleared ids are dead";
    EXPECT_EQ(gLiveObjects, live) << "clearing gave back every reference";
}

// One process that keeps asking (a loop of context creations) is refused at
// its share of the table, not when the table is full: another process is
// still served, and the first is served again once its entries are gone.
TEST_F(Dispatcher, OneProcessFillsOnlyItsShare)
{
    int live = gLiveObjects;
    HandOutTable table;
    ASSERT_TRUE(table.Init(os));
    const ULONG greedy = 1, other = 2;
    ULONG given = 0, id = 0, lastId = 0;
    for (ULONG word = 1; word <= HandOutTable::kDefaultCapacity; ++word) {
        if (FAILED(table.HandOutWord(word, HANDOUT_KIND_DEVHANDLE, greedy, 0, 0, &id))) break;
        lastId = id;
        ++given;
    }
    EXPECT_EQ(given, HandOutTable::kDefaultShare) << "its share";
    auto* refused = new FakeComponent;
    refused->AddRef();
    EXPECT_EQ(table.HandOut(refused, IFACE_DRVDEVICE, greedy, &id), E_OUTOFMEMORY) << "objects count too";
    EXPECT_EQ(refused->Refs(), 1u) << "the caller's reference was dropped";
    refused->Release();

    auto* object = new FakeComponent;
    ULONG otherIds[2] = {};
    EXPECT_EQ(table.HandOut(object, IFACE_DRVDEVICE, other, &otherIds[0]), S_OK) << "another process is served";
    EXPECT_EQ(table.HandOutWord(1, HANDOUT_KIND_DEVHANDLE, other, 0, 0, &otherIds[1]), S_OK);
    EXPECT_EQ(table.OwnerEntries(other), 2u);

    // What the greedy process holds stays usable; once it goes, it has room.
    HandOutEntry entry;
    EXPECT_EQ(table.Lookup(lastId, HANDOUT_KIND_DEVHANDLE, greedy, &entry), S_OK);
    table.ReleaseOwner(greedy, nullptr);
    EXPECT_EQ(table.OwnerEntries(greedy), 0u);
    EXPECT_EQ(table.HandOutWord(7, HANDOUT_KIND_DEVHANDLE, greedy, 0, 0, &id), S_OK) << "served again once it let go";
    table.Clear();
    EXPECT_EQ(gLiveObjects, live) << "every reference given back";
}

// Entries an owner takes, one word after another, until it is refused.
ULONG Fill(HandOutTable& table, ULONG owner)
{
    ULONG given = 0, id = 0;
    while (SUCCEEDED(table.HandOutWord(given + 1, HANDOUT_KIND_CLIENT, owner, 0, 0, &id))) ++given;
    return given;
}

// What the default table gives processes that each keep asking until
// refused, one after another: the first six their share (the table but for
// the reserve), the next sixteen exactly a newcomer's allotment (the
// reserve), later ones nothing.
const ULONG kAtShare = (HandOutTable::kDefaultCapacity - HandOutTable::kDefaultReserve) / HandOutTable::kDefaultShare;
const ULONG kInReserve = HandOutTable::kDefaultReserve / HandOutTable::kDefaultNewcomer;
ULONG GreedyShare(ULONG process)
{
    return process <= kAtShare                ? HandOutTable::kDefaultShare
           : process <= kAtShare + kInReserve ? HandOutTable::kDefaultNewcomer
                                              : 0;
}

// Processes that each keep asking until refused: whatever their number,
// each gets its share or exactly a newcomer's allotment, and a process that
// comes after them still gets its allotment, up to 6 + 16 processes.
TEST_F(Dispatcher, ProcessesAtTheirShareLeaveRoomForANewcomer)
{
    ASSERT_EQ(kAtShare, 6u);
    ASSERT_EQ(kInReserve, 16u);
    for (ULONG greedy : {ULONG(5), ULONG(8), ULONG(12), kAtShare + kInReserve - 1}) {
        SCOPED_TRACE(testing::Message() << greedy << " processes that keep asking");
        HandOutTable table;
        ASSERT_TRUE(table.Init(os));
        for (ULONG owner = 1; owner <= greedy; ++owner)
            EXPECT_EQ(Fill(table, owner), GreedyShare(owner)) << "process " << owner;
        EXPECT_EQ(Fill(table, greedy + 1), GreedyShare(greedy + 1)) << "the newcomer";
        table.Clear();
    }
}

// The same through the dispatcher, as programs do it (callback-manager
// client numbers asked for until refused): 22 such programs fill the table.
// A newcomer's walk is told "no room" (E_OUTOFMEMORY) at the step that
// finds none, not "no device": after 22, at its first request, the root,
// whose word then carries the failure (no id has bit 31 set); with three
// entries left, at the profile's record, whose device handle has no room.
TEST_F(Dispatcher, ATableFullOfGreedyProgramsAnswersANewcomerNoRoom)
{
    const ULONG full = kAtShare + kInReserve;
    const struct {
        const char* what;
        ULONG greedy;
        ULONG left;  // entries the last program leaves
        ULONG root, device, profile;
    } cases[] = {
        {"21 programs", full - 1, 0, S_OK, S_OK, S_OK},
        {"22 programs", full, 0, ULONG(E_OUTOFMEMORY), 0, 0},
        {"22 programs, 3 entries left", full, 3, S_OK, S_OK, ULONG(E_OUTOFMEMORY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(os, 0x600);
        for (ULONG p = 1; p <= c.greedy; ++p) {
            s.As(0x600 + p);
            const ULONG limit = GreedyShare(p) - (p == c.greedy ? c.left : 0);
            ULONG numbers = 0;
            // A number comes with E_FAIL; a refusal is E_OUTOFMEMORY.
            while (numbers < limit && s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7)) == ULONG(E_FAIL))
                ++numbers;
            EXPECT_EQ(numbers, limit) << "program " << p;
        }
        s.As(0x700);
        const ULONG root = s.Ask(Req(6, 0, 0), 4);
        if (c.root != S_OK) {
            EXPECT_EQ(root, c.root);
            continue;
        }
        EXPECT_EQ(root >> 31, 0u) << "an id";
        Bytes reply;
        ASSERT_EQ(s.Send(Req(2, 1, root).W(0).b, 8, &reply), S_OK);
        ASSERT_EQ(Word(reply, 0), c.device);
        const ULONG profile = s.Ask(Req(3, 0, Word(reply, 4)).G(IID_IDrvProfile).W(0).W(8), 8, 1);
        ASSERT_EQ(s.Send(Req(8, 0, profile).Raw(Bytes(sizeof(_stDrvProfile), 0)).b, 4 + sizeof(_stDrvProfile), &reply),
                  S_OK);
        EXPECT_EQ(Word(reply, 0), c.profile);
    }
}

// A device walk hands out words with the profile (device handle,
// interrupt sync, renderers): they go with it, so a program that gives the
// walk's objects back holds nothing of it; words of an entry it keeps stay.
TEST_F(Dispatcher, AWalksWordsGoWithTheObjectsGivenBack)
{
    Session s(os, 0x300);
    const ULONG root = s.Ask(Req(6, 0, 0), 4);
    const ULONG device = s.Ask(Req(2, 1, root).W(0), 8, 1);
    const ULONG profile = s.Ask(Req(3, 0, device).G(IID_IDrvProfile).W(0).W(8), 8, 1);
    Bytes reply;
    ASSERT_EQ(s.Send(Req(8, 0, profile).Raw(Bytes(sizeof(_stDrvProfile), 0)).b, 4 + sizeof(_stDrvProfile), &reply),
              S_OK);
    ASSERT_EQ(Word(reply, 0), ULONG(S_OK));
    const ULONG handle = Word(reply, 4);
    ASSERT_EQ(s.Send(Req(8, 1, profile).W(0).b, 88, &reply), S_OK);
    ASSERT_EQ(Word(reply, 0), ULONG(S_OK));
    const ULONG renderer = Word(reply, 84);
    ASSERT_NE(renderer, 0u);
    const ULONG again = s.Ask(Req(2, 0, root).W(handle).W(0), 8, 1);
    EXPECT_EQ(again, device) << "the device handle names the device";
    s.Ask(Req(3, 2, again).W(5), 4);
    EXPECT_EQ(s.Entries(0x300), 6u) << "root, device, profile, device handle, interrupt sync, renderer";

    s.Ask(Req(3, 2, profile).W(8), 4);
    EXPECT_EQ(s.Entries(0x300), 2u) << "the profile's words went with it";
    EXPECT_EQ(s.Ask(Req(2, 0, root).W(handle).W(0)), ULONG(E_HANDLE)) << "its device handle is dead";
    s.Ask(Req(3, 2, device).W(5), 4);
    s.Ask(Req(3, 2, root).W(2), 4);
    EXPECT_EQ(s.Entries(0x300), 0u);
}

// A cleanup asked for above PASSIVE_LEVEL (as a DPC would) is not skipped:
// a work item lets go of what the process held at the ask, and what the
// process is handed meanwhile (a new handle's requests) stays.
TEST_F(Dispatcher, ACleanupAbovePassiveLevelRunsInAWorkItem)
{
    TvKeSetManualClock(TRUE);
    {
        Session s(os, 0x400);
        const ULONG root = s.Ask(Req(6, 0, 0), 4);
        const ULONG number = s.Ask(Req(3, 0, 0xA5A50000).G(IID_ICallbackManager).W(0).W(7), 8, 1);
        ASSERT_NE(s.Ask(Req(3, 0, number).G(IID_ICallbackManager).W(0).W(7), 8, 1), 0u);
        const ULONG before = s.Entries(0x400);
        ASSERT_EQ(before, 3u);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        s.CleanUp(0x400);
        KeLowerIrql(old);
        EXPECT_EQ(s.Entries(0x400), before) << "nothing is waited for at DISPATCH_LEVEL";
        // The process opens again before the work item runs.
        const ULONG device = s.Ask(Req(2, 1, root).W(0), 8, 1);
        ASSERT_NE(device, 0u);
        EXPECT_EQ(TvExRunWorkItems(), 1u);
        EXPECT_EQ(s.Entries(0x400), 1u) << "what it held at the ask went, what it got since stays";
        EXPECT_EQ(s.Ask(Req(3, 2, root).W(2), 4), ULONG(E_HANDLE)) << "the old root id is dead";
        s.Ask(Req(3, 2, device).W(5), 4);
        EXPECT_EQ(s.Entries(0x400), 0u);
    }
    TvKeSetManualClock(FALSE);
}

// A cleanup lets go of what the process was handed up to its mark: an entry
// handed out again, or given another reference, after the mark stays (the
// program that asked again holds it); one untouched since goes.
TEST_F(Dispatcher, ACleanupsMarkKeepsWhatWasHandedAgainAfterIt)
{
    const int live = gLiveObjects;
    HandOutTable table;
    ASSERT_TRUE(table.Init(os));
    const ULONG owner = 1;
    FakeComponent* objects[3];
    ULONG ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        objects[i] = new FakeComponent;
        ASSERT_EQ(table.HandOut(objects[i], IFACE_DRVFEATURESET, owner, &ids[i]), S_OK);
    }
    const ULONGLONG mark = HandOutTable::Mark();
    objects[1]->AddRef();
    ULONG again = 0, count = 0;
    ASSERT_EQ(table.HandOut(objects[1], IFACE_DRVFEATURESET, owner, &again), S_OK);
    EXPECT_EQ(again, ids[1]) << "the same entry";
    ASSERT_EQ(table.AddUserRef(ids[2], owner, &count), S_OK);
    table.ReleaseOwner(owner, nullptr, mark);
    const struct {
        const char* what;
        ULONG id;
        bool stays;
    } rows[] = {
        {"untouched since the mark", ids[0], false},
        {"handed out again", ids[1], true},
        {"given another reference", ids[2], true},
    };
    for (const auto& row : rows) {
        HandOutEntry entry;
        const HRESULT hr = table.Lookup(row.id, IFACE_DRVFEATURESET, owner, &entry);
        EXPECT_EQ(hr, row.stays ? S_OK : E_HANDLE) << row.what;
        if (SUCCEEDED(hr)) entry.Object->Release();
    }
    table.Clear();
    EXPECT_EQ(gLiveObjects, live) << "every reference given back";
}

// The core's end gives back every hand-out (ForgetHandOuts) only once no
// deferred cleanup is left to run: one queued on the manual clock holds it
// until the work item has run (here, once it is seen waiting), so nothing
// of a process is let go after the core's objects have gone.
TEST_F(Dispatcher, ForgettingTheHandOutsWaitsForADeferredCleanup)
{
    TvKeSetManualClock(TRUE);
    {
        Session s(os, 0x800);
        TvDispatch* dispatch = s.Dispatch();
        ASSERT_NE(s.Ask(Req(6, 0, 0), 4), 0u);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        s.CleanUp(0x800);
        KeLowerIrql(old);
        ASSERT_EQ(TvExQueuedWorkItems(), 1u);
        const ULONG running = TvKeRunningThreads();
        std::atomic<bool> attached{false}, returned{false};
        std::atomic<ULONG> queuedAtReturn{~0UL};
        std::thread core([&] {
            TvKeAttachThread("core's end");
            attached = true;
            TvDispatchForgetHandOuts(dispatch);
            queuedAtReturn = TvExQueuedWorkItems();
            returned = true;
            TvKeDetachThread();
        });
        // The end either returns or waits in the kernel (its thread no
        // longer counts as running).
        while (!attached) std::this_thread::yield();
        while (!returned && TvKeRunningThreads() != running) std::this_thread::yield();
        EXPECT_FALSE(returned) << "returned with a cleanup still queued";
        EXPECT_EQ(TvExRunWorkItems(), 1u);
        core.join();
        EXPECT_EQ(queuedAtReturn, 0u);
        EXPECT_EQ(s.Entries(0x800), 0u);
    }
    TvKeSetManualClock(FALSE);
}
