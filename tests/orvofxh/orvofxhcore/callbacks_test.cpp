// Events of kernel objects forwarded to user mode, across threads: an
// effects engine's back door reports events from a thread of its own while
// a user program advises and unadvises through its callback manager, on
// the real OS services (their spin locks guard the notify clients' advise
// lists and the callback manager's queue).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cbkmgr.h"
#include "fxhcore.h"
#include "ifxengine.h"
#include "ossrv_fixture.h"
#include "testgate.h"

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

}  // namespace
