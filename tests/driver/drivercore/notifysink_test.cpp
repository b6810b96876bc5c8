// The notify-sink wrappers: a user client's advise for a mixer line, the
// product control or the remote control makes the wrapper advise itself
// with the named object, and the object's events reach that client's queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../cbkossrv.h"
#include "notifysink.h"

namespace {

using cbktest::CbkOsSrv;
using cbktest::DriverBlocks;
using Bytes = std::vector<BYTE>;

// An advisable object: records what the wrapper tells it (its own result
// is E_NOTIMPL, which the wrapper does not look at) and fires events at the
// sink it was given. Counted from 1; the last release deletes it (made with
// new) and sets *gone.
template <typename Object, typename Sink>
class FakeObject : public Object {
public:
    virtual ~FakeObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_FAIL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs;
        if (left == 0) {
            *gone = true;
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE AdviseSink(Sink* s, ULONG v, void* c, ULONG* cookie) override
    {
        sink = s;
        value = v;
        context = c;
        *cookie = nextCookie++;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) override
    {
        unadvised.push_back(cookie);
        return S_OK;
    }
    HRESULT Fire(ULONG event, ULONG value) { return sink->OnEvent(event, value, context); }
    Object* Named() { return this; }

    Sink* sink = nullptr;
    ULONG value = 0;
    void* context = nullptr;
    ULONG nextCookie = 0x100;
    std::vector<ULONG> unadvised;
    ULONG refs = 1;
    bool* gone = nullptr;
};

class FakeLine : public FakeObject<IDrvBMixerLine, IDrvBMixerNotifySink> {
public:
    HRESULT STDMETHODCALLTYPE GetLineInfo(BMIXLINEINFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParam(ULONG, BMIXPARAMVALUE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetParam(ULONG, BMIXPARAMVALUE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParamDesc(ULONG, BMIXPARAMDESC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SelectLine() override { return E_NOTIMPL; }
};

class FakeVivo : public FakeObject<IDrvTHVivo, IDrvTHVivoNotifySink> {
public:
    HRESULT STDMETHODCALLTYPE Control(ULONG, ULONG, void*, ULONG, void*) override { return E_NOTIMPL; }
};

class FakeRemote : public FakeObject<IDrvRemote, IDrvRemoteNotifySink> {
public:
    HRESULT STDMETHODCALLTYPE Query(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Exchange(ULONG, BYTE*) override { return E_NOTIMPL; }
};

ULONG Word(const Bytes& b, size_t at)
{
    ULONG v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// One record of a batch: its context and its data words.
struct Record {
    ULONG context;
    std::vector<ULONG> words;
    bool operator==(const Record&) const = default;
};

class NotifySinkTest : public ::testing::Test {
public:
    void SetUp() override
    {
        blocks_ = DriverBlocks();
        InitDriverCallbacks(&os_);
    }
    void TearDown() override
    {
        ExitDriverCallbacks();
        TvPoolFailNextAllocations(0);
        EXPECT_EQ(nullptr, gpCDrvBMixerNotify);
        EXPECT_EQ(nullptr, gpCDrvTHVivoNotify);
        EXPECT_EQ(nullptr, gpCDrvRemoteNotify);
        EXPECT_EQ(0, os_.LiveLocks());
        EXPECT_EQ(0, os_.LiveSemaphores());
        EXPECT_EQ(blocks_, DriverBlocks());
        EXPECT_EQ(1u, os_.References());
    }

    // A started manager of `number`.
    static CCallbackManager* Manager(ULONG number)
    {
        CCallbackManager* m = CCallbackManager::CreateCallbackMgr(number);
        EXPECT_NE(nullptr, m);
        if (m != nullptr) m->Start();
        return m;
    }
    // Advises `object` for `client` with the word `value` at offset 12 of
    // the advise data.
    static void* Advise(CCallbackManager* m, const GUID& client, void* object, ULONG notify, ULONG value = 0)
    {
        BYTE data[16] = {};
        std::memcpy(data + 12, &value, 4);
        void* cookie = nullptr;
        EXPECT_EQ(S_OK, m->Advise(&client, sizeof(data), data, object, reinterpret_cast<void*>(notify), &cookie));
        return cookie;
    }
    static std::vector<Record> Fetch(CCallbackManager* m)
    {
        Bytes b(8192);
        ULONG count = 0, bytes = 0;
        EXPECT_EQ(S_OK, m->GetNextCallBack(&count, &bytes, b.data(), ULONG(b.size())));
        std::vector<Record> records;
        size_t at = 0;
        for (ULONG i = 0; i < count; ++i) {
            ULONG length = Word(b, at);
            Record r{Word(b, at + 4), {}};
            for (ULONG k = 0; k < length; k += 4) r.words.push_back(Word(b, at + 8 + k));
            records.push_back(r);
            at += length + 12;
        }
        EXPECT_EQ(at + 12, bytes);
        return records;
    }

protected:
    CbkOsSrv os_;
    ULONG blocks_ = 0;
};

// Each wrapper, for its GUID, advises itself with the object the user
// client named (sink view, word 12 of the advise data, its entry) and posts
// that object's events to the advising client only.
template <typename Fake, typename Sink>
void CheckWrapper(const GUID& client, Sink* sinkView)
{
    Fake object1, object2;
    CCallbackManager* one = NotifySinkTest::Manager(1);
    CCallbackManager* two = NotifySinkTest::Manager(2);
    void* cookie1 = NotifySinkTest::Advise(one, client, object1.Named(), 0xAAA1, 0x77);
    void* cookie2 = NotifySinkTest::Advise(two, client, object2.Named(), 0xBBB2, 0x88);
    EXPECT_EQ(sinkView, object1.sink);
    EXPECT_EQ(0x77u, object1.value);
    EXPECT_EQ(0x88u, object2.value);
    ASSERT_NE(nullptr, object1.context);

    EXPECT_EQ(S_OK, object1.Fire(3, 0x50));
    EXPECT_EQ(S_OK, object2.Fire(4, 0x60));
    EXPECT_EQ(std::vector<Record>({{0xAAA1, {3, 0x50, 0, 0}}}), NotifySinkTest::Fetch(one));
    EXPECT_EQ(std::vector<Record>({{0xBBB2, {4, 0x60, 0, 0}}}), NotifySinkTest::Fetch(two));

    EXPECT_EQ(S_OK, one->UnAdvise(cookie1));
    EXPECT_EQ(S_OK, two->UnAdvise(cookie2));
    EXPECT_EQ(std::vector<ULONG>({0x100}), object1.unadvised);
    EXPECT_EQ(std::vector<ULONG>({0x100}), object2.unadvised);
    one->Release();
    two->Release();
}

TEST_F(NotifySinkTest, WrappersAdviseTheNamedObject)
{
    {
        SCOPED_TRACE("mixer line");
        CheckWrapper<FakeLine>(IID_IDrvBMixerLine, gpCDrvBMixerNotify->SinkView());
    }
    {
        SCOPED_TRACE("product control");
        CheckWrapper<FakeVivo>(IID_IDrvTHVivo, gpCDrvTHVivoNotify->SinkView());
    }
    {
        SCOPED_TRACE("remote control");
        CheckWrapper<FakeRemote>(IID_IDrvRemote, gpCDrvRemoteNotify->SinkView());
    }
}

// Two advises for mixer lines give two entries; un-advising the first
// removes only its entry. A cookie never advised is refused.
TEST_F(NotifySinkTest, UnadviseRemovesOnlyItsEntry)
{
    FakeLine first, second;
    CCallbackManager* m = Manager(1);
    void* cookie1 = Advise(m, IID_IDrvBMixerLine, first.Named(), 0x11);
    void* cookie2 = Advise(m, IID_IDrvBMixerLine, second.Named(), 0x22);
    EXPECT_EQ(S_OK, m->UnAdvise(cookie1));
    EXPECT_EQ(1u, first.unadvised.size());
    EXPECT_TRUE(second.unadvised.empty());
    second.Fire(BMIXEVENT_PARAM_CHANGED, BMIXPARAM_MUTE);
    EXPECT_EQ(std::vector<Record>({{0x22, {BMIXEVENT_PARAM_CHANGED, BMIXPARAM_MUTE, 0, 0}}}), Fetch(m));

    IR0CbkClient* client = gpCDrvBMixerNotify->ClientView();
    EXPECT_EQ(E_FAIL, client->Unadvise(cookie1));
    int never = 0;
    EXPECT_EQ(E_FAIL, client->Unadvise(&never));
    EXPECT_EQ(S_OK, m->UnAdvise(cookie2));
    m->Release();
}

// The wrapper holds the advised object from the advise: a client that lets
// go of it while advised does not free it under the wrapper (ASan), and it
// goes at the unadvise, or when the client's manager goes.
TEST_F(NotifySinkTest, AdvisedObjectIsHeldUntilUnadvised)
{
    for (bool unadvise : {true, false}) {
        SCOPED_TRACE(unadvise ? "unadvise" : "the manager goes");
        bool gone = false;
        auto* line = new FakeLine;
        line->gone = &gone;
        CCallbackManager* m = Manager(1);
        void* cookie = Advise(m, IID_IDrvBMixerLine, line->Named(), 0x44);
        EXPECT_EQ(1u, line->Release()) << "the client lets go";
        EXPECT_EQ(S_OK, line->Fire(BMIXEVENT_PARAM_CHANGED, 7));
        EXPECT_EQ(std::vector<Record>({{0x44, {BMIXEVENT_PARAM_CHANGED, 7, 0, 0}}}), Fetch(m));
        EXPECT_FALSE(gone);
        if (unadvise) {
            EXPECT_EQ(S_OK, m->UnAdvise(cookie));
            EXPECT_TRUE(gone);
        }
        m->Release();
        EXPECT_TRUE(gone);
    }
}

// A wrapper deleted while advises are still open (at unload) un-advises
// each with its object and lets go of it: no object keeps a sink that goes.
TEST_F(NotifySinkTest, DeletedWrapperUnadvisesWhatIsStillAdvised)
{
    bool gone[2] = {false, false};
    FakeLine* lines[2] = {new FakeLine, new FakeLine};
    CCallbackManager* m = Manager(1);
    for (int i = 0; i < 2; ++i) {
        lines[i]->gone = &gone[i];
        Advise(m, IID_IDrvBMixerLine, lines[i]->Named(), 0x50 + i);
        EXPECT_EQ(2u, lines[i]->refs) << "the wrapper holds it";
    }
    gpCDrvBMixerNotify->DeletingDestructor(TV_DELETE_MEMORY);
    gpCDrvBMixerNotify = nullptr;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<ULONG>({0x100}), lines[i]->unadvised);
        EXPECT_EQ(1u, lines[i]->refs) << "the wrapper's reference went back";
        EXPECT_FALSE(gone[i]);
        lines[i]->Release();
        EXPECT_TRUE(gone[i]);
    }
    m->Release();
}

// Each advise adds 16 buffers of 16 bytes: a 17th waiting event is lost,
// and the sink still answers S_OK.
TEST_F(NotifySinkTest, SixteenEventsWaitPerAdvise)
{
    FakeRemote remote;
    CCallbackManager* m = Manager(1);
    void* cookie = Advise(m, IID_IDrvRemote, remote.Named(), 0x33);
    for (ULONG i = 0; i < 17; ++i) EXPECT_EQ(S_OK, remote.Fire(i, i));
    std::vector<Record> records = Fetch(m);
    ASSERT_EQ(16u, records.size());
    EXPECT_EQ((Record{0x33, {15, 15, 0, 0}}), records.back());
    EXPECT_EQ(S_OK, m->UnAdvise(cookie));
    m->Release();
}

// An advise naming no object is refused and leaves nothing behind.
TEST_F(NotifySinkTest, AdviseWithoutObject)
{
    CCallbackManager* m = Manager(1);
    void* cookie = reinterpret_cast<void*>(1);
    BYTE data[16] = {};
    EXPECT_EQ(E_FAIL, m->Advise(&IID_IDrvTHVivo, sizeof(data), data, nullptr, nullptr, &cookie));
    EXPECT_EQ(nullptr, cookie);
    m->Release();
}

// QueryInterface fails on both faces; the count is shared and never drops
// below 1.
TEST_F(NotifySinkTest, WrapperUnknown)
{
    IDrvTHVivoNotifySink* sink = gpCDrvTHVivoNotify->SinkView();
    IR0CbkClient* client = gpCDrvTHVivoNotify->ClientView();
    void* out = &out;
    EXPECT_EQ(E_FAIL, sink->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    out = &out;
    EXPECT_EQ(E_FAIL, client->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(2u, sink->AddRef());
    EXPECT_EQ(3u, client->AddRef());
    EXPECT_EQ(2u, sink->Release());
    EXPECT_EQ(1u, client->Release());
    EXPECT_EQ(1u, client->Release());
    EXPECT_EQ(1u, sink->Release());
}

// A wrapper that cannot be allocated is left out; the others work.
TEST(NotifySinkInit, FailedWrapperIsLeftOut)
{
    CbkOsSrv os;
    ULONG blocks = DriverBlocks();
    TvPoolFailNextAllocations(1);
    InitDriverCallbacks(&os);
    EXPECT_EQ(nullptr, gpCDrvBMixerNotify);
    EXPECT_NE(nullptr, gpCDrvTHVivoNotify);
    EXPECT_NE(nullptr, gpCDrvRemoteNotify);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    FakeLine line;
    void* cookie = nullptr;
    BYTE data[16] = {};
    EXPECT_EQ(E_FAIL, m->Advise(&IID_IDrvBMixerLine, sizeof(data), data, line.Named(), nullptr, &cookie));
    m->Release();
    ExitDriverCallbacks();
    EXPECT_EQ(blocks, DriverBlocks());
    EXPECT_EQ(0, os.LiveLocks());
    EXPECT_EQ(1u, os.References());
}

}  // namespace
