// The callback manager on counted OS services: advises and buffer pools,
// batches as user mode reads them, blocking fetches, the node limit, cookie
// checks and the kind-7 request stub.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "cbkmgr.h"
#include "cbkossrv.h"

namespace {

using cbktest::CbkOsSrv;
using cbktest::DriverBlocks;
using Bytes = std::vector<BYTE>;

TV_DEFINE_GUID(kClientA, 0xC0C0C0C0, 0x1111, 0x2222, 0x33, 0x44, 0, 0, 0, 0, 0, 0xA1);
TV_DEFINE_GUID(kClientB, 0xC0C0C0C0, 0x1111, 0x2222, 0x33, 0x44, 0, 0, 0, 0, 0, 0xB2);

// A kernel client that records what the manager tells it.
class FakeClient : public IR0CbkClient {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_FAIL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Advise(void* cookie, BYTE* data) override
    {
        advised.push_back(cookie);
        lastData.assign(data, data + CALLBACK_ADVISE_DATA_MIN);
        if (failPoolAfterAdvise) TvPoolFailNextAllocations(1);
        return adviseResult;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(void* cookie) override
    {
        unadvised.push_back(cookie);
        return S_OK;
    }

    HRESULT adviseResult = S_OK;
    bool failPoolAfterAdvise = false;
    std::vector<void*> advised, unadvised;
    Bytes lastData;
};

struct Batch {
    HRESULT hr;
    ULONG count;
    ULONG bytes;
    Bytes data;
};

ULONG Word(const Bytes& b, size_t at)
{
    ULONG v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void* const kNotify = reinterpret_cast<void*>(0x1234);
void* const kOtherNotify = reinterpret_cast<void*>(0x5678);

class CallbackManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        blocks_ = DriverBlocks();
        ASSERT_EQ(S_OK, InitCallbacks(&os_));
    }
    void TearDown() override
    {
        ExitCallbacks();
        TvPoolFailNextAllocations(0);
        EXPECT_EQ(0, os_.LiveLocks());
        EXPECT_EQ(0, os_.LiveSemaphores());
        EXPECT_EQ(blocks_, DriverBlocks());
        EXPECT_EQ(1u, os_.References());
    }

    // The cookie id the manager gives; the kernel client got the cookie
    // object (Kernel).
    void* Advise(CCallbackManager* m, const GUID& client, void* notify, ULONG length = 0, BYTE* data = nullptr)
    {
        void* cookie = nullptr;
        EXPECT_EQ(S_OK, m->Advise(&client, length, data, nullptr, notify, &cookie));
        EXPECT_NE(nullptr, cookie);
        if (!client_.advised.empty()) kernel_[cookie] = client_.advised.back();
        return cookie;
    }
    // The cookie object a kernel client was given for an id (any other
    // word as it is).
    void* Kernel(void* cookie) const
    {
        auto found = kernel_.find(cookie);
        return found != kernel_.end() ? found->second : cookie;
    }
    // A kernel client posts for the advise.
    HRESULT Post(void* cookie, const char* text) const
    {
        return CCallbackManager::Event(ULONG(std::strlen(text)), text, 0, 1, Kernel(cookie));
    }
    static Batch Fetch(CCallbackManager* m, ULONG capacity = 8192)
    {
        Batch b{E_FAIL, 0xFFFFFFFF, 0xFFFFFFFF, Bytes(capacity, 0xCC)};
        b.hr = m->GetNextCallBack(&b.count, &b.bytes, b.data.data(), capacity);
        return b;
    }
    // The data of each record of a batch, walked as user mode walks it.
    static std::vector<std::string> Texts(const Batch& b, void* notify = kNotify)
    {
        std::vector<std::string> texts;
        size_t at = 0;
        for (ULONG i = 0; i < b.count; ++i) {
            ULONG length = Word(b.data, at);
            EXPECT_EQ(ULONG(uintptr_t(notify)), Word(b.data, at + 4));
            texts.emplace_back(reinterpret_cast<const char*>(b.data.data() + at + 8), length);
            at += length + 12;
        }
        EXPECT_EQ(at + 12, b.bytes);
        EXPECT_EQ(CALLBACK_TRAILER_MAGIC, Word(b.data, at + 4));
        return texts;
    }

    CbkOsSrv os_;
    FakeClient client_;
    std::map<void*, void*> kernel_;
    ULONG blocks_ = 0;
};

using Strings = std::vector<std::string>;

// Three 8-byte events: three 20-byte strides, the trailer {client, magic}
// where the fourth would start, 72 bytes reported; gaps are zero.
TEST_F(CallbackManagerTest, BatchLayout)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(7);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(S_OK, m->Start());
    void* cookie = Advise(m, kClientA, kNotify);
    for (const char* t : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) ASSERT_EQ(S_OK, Post(cookie, t));
    EXPECT_EQ(1, os_.Signals());  // one signal for the batch

    Batch b = Fetch(m);
    ASSERT_EQ(S_OK, b.hr);
    EXPECT_EQ(3u, b.count);
    EXPECT_EQ(72u, b.bytes);
    const BYTE expected[72] = {8, 0, 0, 0, 0x34, 0x12, 0,    0,    'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 0, 0, 0, 0,
                               8, 0, 0, 0, 0x34, 0x12, 0,    0,    'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 0, 0, 0, 0,
                               8, 0, 0, 0, 0x34, 0x12, 0,    0,    'C', 'C', 'C', 'C', 'C', 'C', 'C', 'C', 0, 0, 0, 0,
                               7, 0, 0, 0, 0xCE, 0xFA, 0xCE, 0x5A, 0,   0,   0,   0};
    EXPECT_EQ(Bytes(expected, expected + 72), Bytes(b.data.begin(), b.data.begin() + 72));

    EXPECT_EQ(S_OK, m->UnAdvise(cookie));
    EXPECT_EQ(0u, m->Release());
}

TEST_F(CallbackManagerTest, OneManagerPerClientNumber)
{
    CCallbackManager* a = CCallbackManager::CreateCallbackMgr(5);
    CCallbackManager* b = CCallbackManager::CreateCallbackMgr(5);
    CCallbackManager* c = CCallbackManager::CreateCallbackMgr(0x10005);  // 16 bits count
    CCallbackManager* d = CCallbackManager::CreateCallbackMgr(6);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(5u, a->ClientNumber());
    for (CCallbackManager* m : {a, b, c, d}) m->Release();
}

// Advise data reaches the kernel client zero-padded to 16 bytes; each
// advise adds the client's buffers to the GUID's one pool, and the
// callback's last release takes them out again.
TEST_F(CallbackManagerTest, PoolsPerClientGuid)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 2, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    m->Start();
    BYTE data[5] = {1, 2, 3, 4, 5};
    void* first = Advise(m, kClientA, kNotify, 5, data);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), client_.lastData);

    EXPECT_EQ(E_FAIL, Post(first, "123456789"));  // longer than a buffer
    EXPECT_EQ(S_OK, Post(first, "a"));
    EXPECT_EQ(S_OK, Post(first, "b"));
    EXPECT_EQ(E_FAIL, Post(first, "c"));  // pool empty
    void* second = Advise(m, kClientA, kOtherNotify);
    EXPECT_EQ(S_OK, Post(second, "x"));
    EXPECT_EQ(S_OK, Post(second, "y"));
    EXPECT_EQ(E_FAIL, Post(second, "z"));

    // The second advise's messages go, and with them its two buffers.
    ULONG before = DriverBlocks();
    EXPECT_EQ(S_OK, m->UnAdvise(second));
    EXPECT_EQ(before - 3, DriverBlocks());  // two buffers and the callback
    EXPECT_EQ(E_FAIL, Post(first, "c"));

    Batch b = Fetch(m);
    EXPECT_EQ(Strings({"a", "b"}), Texts(b));
    EXPECT_EQ(S_OK, Post(first, "d"));
    EXPECT_EQ(S_OK, Post(first, "e"));
    EXPECT_EQ(E_FAIL, Post(first, "f"));
    m->Release();  // closes the open advise
    EXPECT_EQ(std::vector<void*>({Kernel(second), Kernel(first)}), client_.unadvised);
}

// An event posted before Start waits without a signal and leaves with the
// batch that the first event after Start releases.
TEST_F(CallbackManagerTest, EventBeforeStartWaits)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* cookie = Advise(m, kClientA, kNotify);
    ASSERT_EQ(S_OK, Post(cookie, "early"));
    ASSERT_EQ(S_OK, m->Start());
    EXPECT_EQ(0, os_.Signals());
    ASSERT_EQ(S_OK, Post(cookie, "late"));
    EXPECT_EQ(1, os_.Signals());
    Batch b = Fetch(m);
    EXPECT_EQ(Strings({"early", "late"}), Texts(b));
    m->Release();
}

// A blocked reader is released by an event, and by Stop, which leaves no
// semaphore; a restarted manager signals again.
TEST_F(CallbackManagerTest, BlockingFetch)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* cookie = Advise(m, kClientA, kNotify);
    ASSERT_EQ(S_OK, m->Start());

    Batch b{};
    std::thread reader([&] { b = Fetch(m); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(S_OK, Post(cookie, "wake"));
    reader.join();
    EXPECT_EQ(Strings({"wake"}), Texts(b));

    std::thread stopped([&] { b = Fetch(m); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(S_OK, m->Stop());
    stopped.join();
    EXPECT_EQ(E_FAIL, b.hr);
    EXPECT_EQ(0u, b.bytes);
    EXPECT_EQ(0, os_.LiveSemaphores());
    EXPECT_EQ(E_FAIL, Fetch(m).hr);  // stopped: no wait

    ASSERT_EQ(S_OK, m->Start());
    ASSERT_EQ(S_OK, Post(cookie, "again"));
    EXPECT_EQ(Strings({"again"}), Texts(Fetch(m)));
    m->Release();
    EXPECT_EQ(0, os_.LiveSemaphores());
}

// 256 messages wait at most; the 257th is refused until a fetch frees nodes.
TEST_F(CallbackManagerTest, NodeLimit)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 300, 4);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* cookie = Advise(m, kClientA, kNotify);
    m->Start();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(S_OK, Post(cookie, "1234")) << i;
    EXPECT_EQ(E_FAIL, Post(cookie, "1234"));
    Batch b = Fetch(m);
    EXPECT_EQ(256u, b.count);
    EXPECT_EQ(256u * 16 + 12, b.bytes);
    EXPECT_EQ(S_OK, Post(cookie, "1234"));
    m->Release();
}

// A batch never passes the capacity given; what does not fit is fetched
// next, without waiting. Room for less than the trailer is refused.
TEST_F(CallbackManagerTest, BatchCapacity)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* cookie = Advise(m, kClientA, kNotify);
    m->Start();
    for (const char* t : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) ASSERT_EQ(S_OK, Post(cookie, t));
    Batch b = Fetch(m, 52);
    EXPECT_EQ(Strings({"AAAAAAAA", "BBBBBBBB"}), Texts(b));
    EXPECT_EQ(52u, b.bytes);
    EXPECT_EQ(Strings({"CCCCCCCC"}), Texts(Fetch(m, 32)));
    EXPECT_EQ(E_FAIL, Fetch(m, 11).hr);
    m->Release();
}

// Unadvising removes the cookie's queued events only, also when another
// advise has the same notify value.
TEST_F(CallbackManagerTest, UnadviseDropsItsEvents)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* one = Advise(m, kClientA, kNotify);
    void* two = Advise(m, kClientA, kNotify);
    m->Start();
    Post(one, "one-1");
    Post(two, "two-1");
    Post(one, "one-2");
    EXPECT_EQ(S_OK, m->UnAdvise(one));
    EXPECT_EQ(std::vector<void*>({Kernel(one)}), client_.unadvised);
    EXPECT_EQ(Strings({"two-1"}), Texts(Fetch(m)));
    m->Release();
}

// Cookies are ids of the live advises, looked up with the manager before
// use: null, forged, stale and other managers' cookies are refused, and so
// is the cookie object's address. A stale id stays dead when a new advise
// comes (whatever address its object gets).
TEST_F(CallbackManagerTest, CookiesAreChecked)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    CCallbackManager* other = CCallbackManager::CreateCallbackMgr(2);
    void* foreign = Advise(other, kClientA, kNotify);
    void* stale = Advise(m, kClientA, kNotify);
    ASSERT_EQ(S_OK, m->UnAdvise(stale));
    int forged = 0;

    struct Case {
        const char* name;
        void* cookie;
        bool eventRefused;  // by the kernel clients' entry
    } cases[] = {
        {"null", nullptr, true},
        {"forged", &forged, true},
        {"stale", stale, true},
        {"other manager's", foreign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(E_FAIL, m->UnAdvise(c.cookie));
        EXPECT_EQ(E_FAIL, m->OnEvent(1, "x", 0, 1, c.cookie));
        EXPECT_EQ(c.eventRefused ? E_FAIL : S_OK, Post(c.cookie, "x"));
    }
    // A new advise (whose cookie object may take the stale one's address)
    // does not bring the stale id back; ids of another generation or slot,
    // and the cookie object's address, name nothing.
    void* renewed = Advise(m, kClientA, kNotify);
    ASSERT_NE(renewed, stale);
    const ULONG id = ULONG(uintptr_t(renewed));
    for (ULONG word :
         {ULONG(uintptr_t(stale)), id ^ 0x10000, (id & 0xFFFF0000) | 0xFFFF, ULONG(uintptr_t(Kernel(renewed)))}) {
        void* cookie = reinterpret_cast<void*>(uintptr_t(word));
        EXPECT_EQ(E_FAIL, m->UnAdvise(cookie)) << word;
        EXPECT_EQ(E_FAIL, m->OnEvent(1, "x", 0, 1, cookie)) << word;
    }
    EXPECT_EQ(S_OK, m->UnAdvise(renewed));
    // A released manager closes its advises: the cookie is gone.
    other->Release();
    EXPECT_EQ(E_FAIL, Post(foreign, "x"));
    EXPECT_EQ(3u, client_.unadvised.size());
    m->Release();
}

// Failed advises leave no cookie, and no kernel client keeps it.
TEST_F(CallbackManagerTest, AdviseFailures)
{
    FakeClient second;
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager::RegisterClient(&kClientA, &second, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(1);
    void* cookie = reinterpret_cast<void*>(1);

    EXPECT_EQ(E_FAIL, m->Advise(&kClientB, 0, nullptr, nullptr, kNotify, &cookie));  // no such client
    EXPECT_EQ(nullptr, cookie);

    second.adviseResult = E_ACCESSDENIED;  // the last client's result counts
    EXPECT_EQ(E_ACCESSDENIED, m->Advise(&kClientA, 0, nullptr, nullptr, kNotify, &cookie));
    EXPECT_EQ(nullptr, cookie);
    ASSERT_EQ(1u, client_.advised.size());
    EXPECT_EQ(client_.advised, client_.unadvised);

    second.adviseResult = S_OK;
    second.failPoolAfterAdvise = true;  // the pool cannot be made
    EXPECT_EQ(E_OUTOFMEMORY, m->Advise(&kClientA, 0, nullptr, nullptr, kNotify, &cookie));
    EXPECT_EQ(nullptr, cookie);
    EXPECT_EQ(second.advised, second.unadvised);

    second.failPoolAfterAdvise = false;
    TvPoolFailNextAllocations(1);  // the callback itself
    EXPECT_EQ(E_OUTOFMEMORY, m->Advise(&kClientA, 0, nullptr, nullptr, kNotify, &cookie));
    EXPECT_EQ(2u, second.advised.size());

    EXPECT_EQ(S_OK, CCallbackManager::UnRegisterClient(&kClientA));  // both records
    EXPECT_EQ(E_FAIL, CCallbackManager::UnRegisterClient(&kClientA));
    EXPECT_EQ(E_FAIL, m->Advise(&kClientA, 0, nullptr, nullptr, kNotify, &cookie));
    m->Release();
}

// ------------------------------------------------------------ kind 7 stub

Bytes W(ULONG v) { return Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Request(ULONG method, ULONG object, const Bytes& args) { return W(7) + W(method) + W(object) + args; }
// The record without its last n bytes.
Bytes Cut(Bytes b, size_t n)
{
    b.resize(b.size() - n);
    return b;
}
Bytes G(const GUID& g) { return Bytes(reinterpret_cast<const BYTE*>(&g), reinterpret_cast<const BYTE*>(&g) + 16); }

// Exact-size buffers, so that a read or write past either record is seen.
Bytes Call(const Bytes& request, ULONG replyLength)
{
    Bytes in(request);
    Bytes reply(replyLength, 0xCC);
    CICallbackManagerProxy::Dispatch(in.data(), ULONG(in.size()), reply.data(), ULONG(reply.size()));
    return reply;
}

TEST_F(CallbackManagerTest, ProxyRequests)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(9);
    const ULONG obj = ULONG(uintptr_t(m));

    Bytes data(16, 0);
    data[12] = 0x77;
    Bytes r = Call(Request(0, obj, G(kClientA) + W(16) + data + W(0xC0FFEE) + W(0x1234)), 8);
    ASSERT_EQ(ULONG(S_OK), Word(r, 0));
    ULONG cookie = Word(r, 4);
    ASSERT_EQ(1u, client_.advised.size());
    // User mode gets the id, never the cookie object's address.
    EXPECT_NE(cookie, ULONG(uintptr_t(client_.advised[0])));
    EXPECT_EQ(cookie, static_cast<CCallback*>(client_.advised[0])->Id());
    EXPECT_EQ(data, client_.lastData);
    EXPECT_EQ(reinterpret_cast<void*>(0xC0FFEE), static_cast<CCallback*>(client_.advised[0])->Context());

    EXPECT_EQ(ULONG(S_OK), Word(Call(Request(5, obj, {}), 4), 0));  // Start
    // Events from user mode carry no data: the data word is never read.
    EXPECT_EQ(ULONG(S_OK), Word(Call(Request(2, obj, W(0) + W(0xDEAD0000) + W(0) + W(1) + W(cookie)), 4), 0));
    EXPECT_EQ(ULONG(E_FAIL), Word(Call(Request(2, obj, W(4) + W(0xDEAD0000) + W(0) + W(1) + W(cookie)), 4), 0));

    r = Call(Request(3, obj, {}), 12 + 64);
    EXPECT_EQ(ULONG(S_OK), Word(r, 0));
    EXPECT_EQ(1u, Word(r, 4));
    EXPECT_EQ(24u, Word(r, 8));
    EXPECT_EQ(0u, Word(r, 12));       // length
    EXPECT_EQ(0x1234u, Word(r, 16));  // notify value
    EXPECT_EQ(9u, Word(r, 24));       // trailer: client number, magic
    EXPECT_EQ(CALLBACK_TRAILER_MAGIC, Word(r, 28));

    EXPECT_EQ(ULONG(S_OK), Word(Call(Request(1, obj, W(cookie)), 4), 0));
    EXPECT_EQ(ULONG(E_FAIL), Word(Call(Request(1, obj, W(cookie)), 4), 0));  // stale now
    EXPECT_EQ(ULONG(S_OK), Word(Call(Request(4, obj, {}), 4), 0));           // Stop
    r = Call(Request(3, obj, {}), 12 + 64);                                  // stopped
    EXPECT_EQ(ULONG(E_FAIL), Word(r, 0));
    EXPECT_EQ(0u, Word(r, 8));
    m->Release();
}

TEST_F(CallbackManagerTest, MalformedProxyRequests)
{
    CCallbackManager::RegisterClient(&kClientA, &client_, 4, 8);
    CCallbackManager* m = CCallbackManager::CreateCallbackMgr(9);
    void* cookie = Advise(m, kClientA, kNotify);
    const ULONG obj = ULONG(uintptr_t(m));
    const Bytes advise = G(kClientA) + W(4) + W(0) + W(0) + W(0);  // n = 4, 44 bytes in all

    struct Case {
        const char* name;
        Bytes request;
        ULONG replyLength;
    } cases[] = {
        {"header cut", Cut(Request(4, obj, {}), 1), 4},
        {"no such manager", Request(4, 0x12345678, {}), 4},
        {"a cookie as manager", Request(4, ULONG(uintptr_t(Kernel(cookie))), {}), 4},
        {"null manager", Request(4, 0, {}), 4},
        {"advise data past the end", Request(0, obj, G(kClientA) + W(0xFFFFFFF0) + W(0) + W(0)), 8},
        {"advise notify cut", Cut(Request(0, obj, advise), 1), 8},
        {"advise reply cut", Request(0, obj, advise), 7},
        {"unadvise cookie cut", Request(1, obj, Bytes{0, 0, 0}), 4},
        {"event words cut", Request(2, obj, W(0) + W(0) + W(0) + W(0)), 4},
        {"batch reply too small", Request(3, obj, {}), 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r = Call(c.request, c.replyLength);
        EXPECT_EQ(ULONG(E_FAIL), Word(r, 0));
        for (size_t i = 4; i < r.size(); ++i) EXPECT_EQ(0xCC, r[i]) << i;
    }
    EXPECT_EQ(1u, client_.advised.size());                           // no advise got through
    EXPECT_EQ(W(ULONG(E_NOTIMPL)), Call(Request(6, obj, {}), 4));    // unknown method: never run
    EXPECT_EQ(W(ULONG(E_NOTIMPL)), Call(Request(0xFFFFFFFF, obj, {}), 4));
    EXPECT_EQ(Bytes(3, 0xCC), Call(Request(6, obj, {}), 3));  // no room for a result
    EXPECT_EQ(Bytes(3, 0xCC), Call(Request(4, 0x12345678, {}), 3));  // no room for a result
    m->Release();
}

}  // namespace
