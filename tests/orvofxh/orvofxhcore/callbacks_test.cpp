// Events of kernel objects forwarded to user mode, across threads: an
// effects engine's back door reports events from a thread of its own while
// a user program advises and unadvises through its callback manager, on
// the real OS services (their spin locks guard the notify clients' advise
// lists and the callback manager's queue). Advises under memory shortage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "cbkmgr.h"
#include "counted_port.h"
#include "expool.h"
#include "fxhcore.h"
#include "ifxengine.h"
#include "ossrv_fixture.h"
#include "testgate.h"

// The event forwarding allocates with the nothrow operator new, which
// fails on request here: after g_newPasses more allocations, one (-1:
// none pending).
static std::atomic<long> g_newPasses{-1};
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    const long left = g_newPasses.load();
    if (left >= 0) {
        g_newPasses.store(left - 1);
        if (left == 0) return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// A back door that keeps the sink and cookie of each advise by handle;
// its unadvise may be held by a gate.
class Door : public IPluginIOBackDoor {
public:
    struct Advise {
        IBackDoorNotifySink* sink;
        void* cookie;
    };
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE PushDeviceInfo(GUID, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ForceEvent(ULONG, void*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AdviseSink(GUID, ULONG, IBackDoorNotifySink* sink, void* cookie,
                                         _BACKDOOR_ADVISE* record) override
    {
        advises.push_back({sink, cookie});
        record->Handle = reinterpret_cast<void*>(advises.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(GUID, ULONG, void* handle) override
    {
        if (unadviseGate != nullptr) unadviseGate->Pass();
        advises.at(reinterpret_cast<size_t>(handle) - 1).sink = nullptr;
        return S_OK;
    }
    // An event of the advise made n-th (from 1), as the engine raises it.
    HRESULT Raise(size_t n, ULONG event, ULONG param) const
    {
        const Advise& a = advises.at(n - 1);
        return a.sink->OnEvent(event, param, a.cookie);
    }

    std::atomic<ULONG> refs{1};
    std::vector<Advise> advises;
    tvtest::Gate* unadviseGate = nullptr;
};

// A port that keeps the handles of its live advises.
class Port : public CountedPort {
public:
    HRESULT STDMETHODCALLTYPE Advise(IPluginNotifySink*, void*, void** handle) override
    {
        *handle = reinterpret_cast<void*>(++given);
        live.insert(*handle);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(void* handle) override { return live.erase(handle) != 0 ? S_OK : E_FAIL; }

    ULONG_PTR given = 0;
    std::set<void*> live;
};

// {event, param} of each back-door message of a batch (32 bytes each, the
// event at byte 20 and the param at 24), with the advise's notify value.
struct Message {
    ULONG notify, event, param;
    bool operator==(const Message&) const = default;
};

class CallbacksThreads : public RealOsSrvTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(root, nullptr);
        InitFXHCallbacks(root);
        manager = CCallbackManager::CreateCallbackMgr(1);
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(manager->Start(), S_OK);
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            EXPECT_EQ(manager->Stop(), S_OK);
            manager->Release();
        }
        EXPECT_GT(ExitFXHCallbacks(), 0u) << "the test's own reference";
        EXPECT_EQ(door.refs, 1u) << "every advise's reference went back";
        EXPECT_EQ(port.refs, 1u) << "every advise's reference went back";
        EXPECT_TRUE(port.live.empty()) << "nothing left advised";
    }
    // Advises the door for user mode with a notify value; the cookie.
    void* Advise(ULONG notify)
    {
        BYTE data[20] = {};
        const ULONG value = 0x55;
        std::memcpy(data + 16, &value, sizeof value);
        void* cookie = nullptr;
        EXPECT_EQ(manager->Advise(&IID_IPluginIOBackDoor, sizeof data, data, static_cast<IPluginIOBackDoor*>(&door),
                                  reinterpret_cast<void*>(ULONG_PTR(notify)), &cookie),
                  S_OK);
        return cookie;
    }
    // The next batch of messages (waits for one).
    std::vector<Message> Next()
    {
        BYTE out[512];
        ULONG count = 0, bytes = 0;
        EXPECT_EQ(manager->GetNextCallBack(&count, &bytes, out, sizeof out), S_OK);
        std::vector<Message> got;
        for (ULONG i = 0, at = 0; i < count; ++i) {
            ULONG length, notify, event, param;
            std::memcpy(&length, out + at, 4);
            std::memcpy(&notify, out + at + 4, 4);
            std::memcpy(&event, out + at + 8 + 20, 4);
            std::memcpy(&param, out + at + 8 + 24, 4);
            EXPECT_EQ(length, 32u);
            got.push_back({notify, event, param});
            at += length + CALLBACK_RECORD_OVERHEAD;
        }
        return got;
    }

    Door door;
    Port port;
    CCallbackManager* manager = nullptr;
};

// An unadvise held inside the back door's unadvise on the program's thread
// while the engine's thread reports an event on that advise: the event is
// dropped, and what reaches the program afterwards is the other advise's
// event alone.
TEST_F(CallbacksThreads, EventRacingAnUnadviseIsDropped)
{
    void* going = Advise(0x11);
    void* staying = Advise(0x22);
    ASSERT_NE(going, nullptr);
    ASSERT_NE(staying, nullptr);
    ASSERT_EQ(door.advises.size(), 2u);
    EXPECT_EQ(door.Raise(1, 1, 10), S_OK);
    EXPECT_EQ(Next(), (std::vector<Message>{{0x11, 1, 10}}));

    tvtest::Gate unadvising;
    door.unadviseGate = &unadvising;
    std::thread program([&] { EXPECT_EQ(manager->UnAdvise(going), S_OK); });
    unadvising.WaitReached();
    std::thread engine([&] {
        EXPECT_EQ(door.Raise(1, 2, 20), S_OK);
        EXPECT_EQ(door.Raise(2, 3, 30), S_OK);
    });
    engine.join();
    unadvising.Open();
    program.join();
    door.unadviseGate = nullptr;
    EXPECT_EQ(Next(), (std::vector<Message>{{0x22, 3, 30}}));
    EXPECT_EQ(manager->UnAdvise(staying), S_OK);
}

// A port advised with each allocation of the advise failed in turn, the
// forwarding's own and the kernel pool's: an advise that fails leaves the
// port unadvised, and one that succeeds is undone by the program's
// unadvise, so that no port keeps a sink that goes at the tear-down.
TEST_F(CallbacksThreads, AdviseFailingAtAnyAllocationLeavesNothingAdvised)
{
    struct Shortage {
        const char* what;
        void (*failAfter)(ULONG passes);
        bool (*pending)();
        void (*clear)();
    };
    const Shortage shortages[] = {
        {"operator new", [](ULONG n) { g_newPasses = long(n); }, [] { return g_newPasses.load() >= 0; },
         [] { g_newPasses = -1; }},
        {"pool", [](ULONG n) { TvPoolFailAllocationAfter(0, n); }, [] { return TvPoolPendingFailures() != 0; },
         [] { TvPoolFailNextAllocations(0); }},
    };
    for (const Shortage& s : shortages) {
        bool failedOne = true;
        ULONG pass = 0;
        for (; failedOne && pass < 64; ++pass) {
            SCOPED_TRACE(testing::Message() << s.what << " after " << pass);
            s.failAfter(pass);
            void* cookie = nullptr;
            const HRESULT hr =
                manager->Advise(&IID_IPluginPort, 0, nullptr, static_cast<IPluginPort*>(&port), nullptr, &cookie);
            failedOne = !s.pending();
            s.clear();
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(port.live.size(), 1u);
                EXPECT_EQ(manager->UnAdvise(cookie), S_OK);
            } else {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
            EXPECT_TRUE(port.live.empty()) << "the port's advise outlives the forwarding's";
            EXPECT_EQ(port.refs, 1u);
        }
        EXPECT_FALSE(failedOne) << s.what << ": no advise went through";
        EXPECT_GT(pass, 1u) << s.what << ": the advise allocates";
    }
}

}  // namespace
