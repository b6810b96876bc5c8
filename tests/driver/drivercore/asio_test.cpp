// ASIO connections closed while a buffer switch runs: the audio driver's
// code is linked here and started on the default machine on the manual
// clock, the ASIO-style peer reaches it through the proxy driver, and the
// switch is held at the driver core's switch hook while another thread
// sends CLOSE. The card's timeout face tells when CLOSE waits for the
// switch. Then what GETNEXTCALLBACK answers of each kind of notification.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "asio.h"
#include "asiopeer.h"
#include "audiomachine.h"
#include "drvlinks.h"
#include "idrivercore.h"
#include "mm.h"
#include "ps.h"
#include "tvhwsim.h"

using tvasio::AsioPeer;
using tvasio::Reply;

namespace {

const ULONG kProcess = 0x700;
const ULONG kHalf = 480;         // one card tick
const ULONGLONG kTick = 100000;  // 10 ms in 100 ns units

void EnterProcess(ULONG id) { TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(id))); }

// The card's hardware manager of the audio device, referenced.
IhaAudioHwMgr* CardManager()
{
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
    IhaAudioHwMgr* hw = nullptr;
    IAdapterMgr* manager = nullptr;
    ITvDevice* device = nullptr;
    ITvAudioDevice* audio = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) &&
        SUCCEEDED(manager->Enum(0, &device)) &&
        SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio))) &&
        FAILED(audio->GetAudioHwMgr(&hw)))
        hw = nullptr;
    for (ITvUnknown* held : {static_cast<ITvUnknown*>(audio), static_cast<ITvUnknown*>(device)})
        if (held != nullptr) held->Release();
    if (manager != nullptr) manager->Release();
    os->Release();
    OsSrv_SYS_Disconnect();
    return hw;
}

// The race's steps, as the two threads reach them.
struct Race {
    std::mutex lock;
    std::condition_variable changed;
    bool holdNext = false;
    bool held = false;          // a switch waits in the hook
    bool closeWaiting = false;  // CLOSE waits for it in the card
    bool closeReturned = false;
    bool returnedBeforeWait = false;
    ULONG switches = 0;

    void Set(bool Race::*flag)
    {
        std::lock_guard<std::mutex> hold(lock);
        this->*flag = true;
        changed.notify_all();
    }
    // Until one of the flags is set.
    void Await(bool Race::*flag, bool Race::*other = nullptr)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return this->*flag || (other != nullptr && this->*other); });
    }
} g_race;

// Every switch is counted; the one asked for stays here until CLOSE waits
// for it (or, were it not to wait, returns).
void SwitchHook(IasAsioClient*)
{
    bool hold;
    {
        std::lock_guard<std::mutex> guard(g_race.lock);
        ++g_race.switches;
        hold = g_race.holdNext;
        g_race.holdNext = false;
    }
    if (!hold) return;
    g_race.Set(&Race::held);
    g_race.Await(&Race::closeWaiting, &Race::closeReturned);
}

void STDMETHODCALLTYPE CloseWaits(void*)
{
    std::lock_guard<std::mutex> guard(g_race.lock);
    g_race.returnedBeforeWait = g_race.closeReturned;
    g_race.closeWaiting = true;
    g_race.changed.notify_all();
}

class AsioRace : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(machine_.Start(true)); }
    static void TearDownTestSuite() { machine_.Shutdown(); }
    void SetUp() override
    {
        EnterProcess(kProcess);
        hw_ = CardManager();
        ASSERT_NE(hw_, nullptr);
        ASSERT_EQ(hw_->QueryInterface(IID_ITvHwSimTimeouts, reinterpret_cast<void**>(&timeouts_)), S_OK);
        timeouts_->SetTimeoutWaitHook(CloseWaits, nullptr);
        g_asioSwitchHook = SwitchHook;
    }
    void TearDown() override
    {
        g_asioSwitchHook = nullptr;
        g_asioWaitHook = nullptr;
        if (timeouts_ != nullptr) {
            timeouts_->SetTimeoutWaitHook(nullptr, nullptr);
            timeouts_->Release();
        }
        if (hw_ != nullptr) hw_->Release();
        EnterProcess(0);
    }
    ULONG Switches()
    {
        std::lock_guard<std::mutex> guard(g_race.lock);
        return g_race.switches;
    }

    static tvtest::AudioMachine machine_;
    IhaAudioHwMgr* hw_ = nullptr;
    ITvHwSimTimeouts* timeouts_ = nullptr;
};
tvtest::AudioMachine AsioRace::machine_;

// CLOSE arrives while a switch runs: it waits in the card for the switch
// to end, the switch finishes on the live client, and after CLOSE no switch
// comes, the buffers are unmapped and the handle is dead (ASan sees any
// touch of the freed client).
TEST_F(AsioRace, CloseWaitsForARunningSwitch)
{
    AsioPeer asio;
    ASSERT_TRUE(asio.Open());
    Reply reply;
    ASSERT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply), ASE_OK);
    const ULONG client = reply.Word(ASIOREPLY_VALUE1);
    const ASIOBufferInfo infos[2] = {{0, 0, {0, 0}}, {1, 0, {0, 0}}};
    ASSERT_TRUE(asio.Call(ASIO_CMD_CREATEBUFFERS, client, 2, kHalf, infos, sizeof infos, &reply));
    ASSERT_EQ(reply.Result(), ASE_OK);
    ASIOBufferInfo made;
    memcpy(&made, reply.Bytes_.data() + ASIOREPLY_DATA, sizeof made);
    // The reply's 32-bit word holds the whole user address in the i386
    // build only (natively, the ThreadSanitizer build, its low half).
    void* mapped = reinterpret_cast<void*>(ULONG_PTR(made.buffers[0]));
    if (sizeof(void*) == 4) {
        ASSERT_TRUE(TvIsUserRange(mapped, 4 * kHalf, TRUE));
    }
    ASSERT_EQ(asio.Command(ASIO_CMD_START, client), ASE_OK);
    for (int i = 0; i < 4; ++i) TvKeAdvanceClock(kTick);
    ASSERT_GT(Switches(), 0u) << "the connection switches";

    {
        std::lock_guard<std::mutex> guard(g_race.lock);
        g_race.holdNext = true;
    }
    LONG closed = ASE_HWMalfunction;
    std::thread closing([&] {
        EnterProcess(kProcess);
        g_race.Await(&Race::held);
        closed = asio.Command(ASIO_CMD_CLOSE, client);
        g_race.Set(&Race::closeReturned);
    });
    // The next switch is held on this thread until CLOSE waits for it.
    for (int i = 0; i < 4 && !g_race.held; ++i) TvKeAdvanceClock(kTick);
    closing.join();
    ASSERT_TRUE(g_race.held);
    EXPECT_TRUE(g_race.closeWaiting) << "CLOSE waited for the switch";
    EXPECT_FALSE(g_race.returnedBeforeWait);
    EXPECT_EQ(closed, ASE_OK);

    const ULONG seen = Switches();
    for (int i = 0; i < 10; ++i) TvKeAdvanceClock(kTick);
    EXPECT_EQ(Switches(), seen) << "no switch of the closed connection";
    if (sizeof(void*) == 4) {
        EXPECT_FALSE(TvIsUserRange(mapped, 1, FALSE)) << "its buffers are unmapped";
    }
    EXPECT_EQ(asio.Command(ASIO_CMD_GETCHANNELS, client), ASE_NotPresent);
}

// A host that falls behind: however many switches came since it last
// asked, GETNEXTCALLBACK answers the latest one; once it has caught up, its
// next wait lasts until the next switch (the waiter is known to the clock,
// which tells when it blocks), and only STOPCALLBACKS makes a wait answer
// ASE_NotPresent. The latest switch's half follows from the flips: the odd
// ones ask for half 0, the even ones for half 1.
TEST_F(AsioRace, ALateHostGetsTheLatestSwitch)
{
    for (ULONG behind : {1UL, 2UL, 6UL}) {
        SCOPED_TRACE(behind);
        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        Reply reply;
        ASSERT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply), ASE_OK);
        const ULONG client = reply.Word(ASIOREPLY_VALUE1);
        const ULONG half = 2 * kHalf;
        const ASIOBufferInfo info = {0, 0, {0, 0}};
        ASSERT_TRUE(asio.Call(ASIO_CMD_CREATEBUFFERS, client, 1, half, &info, sizeof info, &reply));
        ASSERT_EQ(reply.Result(), ASE_OK);
        ASSERT_EQ(asio.Command(ASIO_CMD_START, client), ASE_OK);
        auto advance = [&](ULONG switches) {
            const ULONG until = Switches() + switches;
            for (int i = 0; i < 100 && Switches() < until; ++i) TvKeAdvanceClock(kTick);
            return Switches() == until;
        };
        auto latestHalf = [&] {
            Reply position;
            EXPECT_EQ(asio.Command(ASIO_CMD_GETSAMPLEPOSITION, client, 0, 0, &position), ASE_OK);
            return (position.Word(ASIOREPLY_DATA + 4) / half) % 2 == 0 ? 1u : 0u;
        };
        ASSERT_TRUE(advance(behind));
        ASSERT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, &reply), ASE_OK);
        EXPECT_EQ(reply.Word(ASIOREPLY_DATA), ASIO_CALLBACK_BUFFERSWITCH);
        EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), latestHalf());

        const ULONG others = TvKeRunningThreads();
        std::atomic<bool> known{false}, answered{false};
        LONG result = ASE_HWMalfunction;
        Reply next;
        std::thread host([&] {
            EnterProcess(kProcess);
            TvKeAttachThread("host");
            known = true;
            result = asio.Command(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, &next);
            answered = true;
            TvKeDetachThread();
        });
        while (!answered && !(known && TvKeRunningThreads() == others)) std::this_thread::yield();
        EXPECT_FALSE(answered) << "answered before the next switch";
        ASSERT_TRUE(advance(1));
        host.join();
        EXPECT_EQ(result, ASE_OK);
        EXPECT_EQ(next.Word(ASIOREPLY_DATA), ASIO_CALLBACK_BUFFERSWITCH);
        EXPECT_EQ(next.Word(ASIOREPLY_VALUE2), latestHalf());

        EXPECT_EQ(asio.Command(ASIO_CMD_STOPCALLBACKS, client), ASE_OK);
        EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client), ASE_NotPresent);
        EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
    }
}

// The sink's notifications as GETNEXTCALLBACK answers them: a buffer switch
// (type 1) is one pending word, and the latest index wins; a sample-rate
// change (2) and an ASIO message (3) share a queue of 16 preallocated
// entries, answered oldest first after the pending switch, and the sink
// refuses one past 16 with E_OUTOFMEMORY, keeping what the queue holds.
// Seventeen notifications of each row's types in turn are told to the sink
// by the first GETNEXTCALLBACK's wait hook, as the client would tell them.
std::vector<ULONG> g_types;
std::vector<HRESULT> g_told;
void TellSink(IasAsioClient* client)
{
    g_asioWaitHook = nullptr;
    auto* sink = static_cast<IasAsioCallbackSink*>(client->GetUserData());
    for (ULONG i = 0; i < 17; ++i) {
        const ULONG type = g_types[i % g_types.size()];
        g_told.push_back(type == ASIO_CALLBACK_BUFFERSWITCH ? sink->OnBufferSwitch(i, nullptr)
                         : type == ASIO_CALLBACK_SAMPLERATE ? sink->OnSampleRateChange(44100 + i, nullptr)
                                                            : sink->OnAsioMessage(i + 1, 100 + i, nullptr));
    }
}

TEST_F(AsioRace, NotificationsOfTheThreeTypesComeBackAsQueued)
{
    const struct {
        const char* what;
        std::vector<ULONG> types;
    } rows[] = {
        {"buffer switches", {ASIO_CALLBACK_BUFFERSWITCH}},
        {"sample-rate changes", {ASIO_CALLBACK_SAMPLERATE}},
        {"messages", {ASIO_CALLBACK_MESSAGE}},
        {"rate changes and messages share the queue", {ASIO_CALLBACK_SAMPLERATE, ASIO_CALLBACK_MESSAGE}},
        {"a switch goes before the queue", {ASIO_CALLBACK_MESSAGE, ASIO_CALLBACK_BUFFERSWITCH}},
    };
    const ULONG kQueue = 16;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The answers: {type, out value 2, out value 3}, and the sink's results.
        std::vector<std::array<ULONG, 3>> expected, queued;
        std::vector<HRESULT> results;
        for (ULONG i = 0; i < 17; ++i) {
            const ULONG type = row.types[i % row.types.size()];
            if (type == ASIO_CALLBACK_BUFFERSWITCH) {
                expected.assign(1, {type, i, 0});
                results.push_back(S_OK);
                continue;
            }
            results.push_back(queued.size() < kQueue ? S_OK : E_OUTOFMEMORY);
            if (queued.size() < kQueue)
                queued.push_back(type == ASIO_CALLBACK_SAMPLERATE ? std::array<ULONG, 3>{type, 0, 44100 + i}
                                                                  : std::array<ULONG, 3>{type, i + 1, 100 + i});
        }
        expected.insert(expected.end(), queued.begin(), queued.end());

        AsioPeer asio;
        ASSERT_TRUE(asio.Open());
        Reply reply;
        ASSERT_EQ(asio.Command(ASIO_CMD_OPEN, 0, 0, 0, &reply), ASE_OK);
        const ULONG client = reply.Word(ASIOREPLY_VALUE1);
        g_types = row.types;
        g_told.clear();
        g_asioWaitHook = TellSink;
        for (const auto& answer : expected) {
            ASSERT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client, 0, 0, &reply), ASE_OK);
            EXPECT_EQ(reply.Word(ASIOREPLY_DATA), answer[0]);
            EXPECT_EQ(reply.Word(ASIOREPLY_VALUE2), answer[1]);
            if (answer[0] != ASIO_CALLBACK_BUFFERSWITCH) {
                EXPECT_EQ(reply.Word(ASIOREPLY_VALUE3), answer[2]);
            }
        }
        EXPECT_EQ(g_told, results);
        // Nothing more was queued: after STOPCALLBACKS the wait finds nothing.
        EXPECT_EQ(asio.Command(ASIO_CMD_STOPCALLBACKS, client), ASE_OK);
        EXPECT_EQ(asio.Command(ASIO_CMD_GETNEXTCALLBACK, client), ASE_NotPresent);
        EXPECT_EQ(asio.Command(ASIO_CMD_CLOSE, client), ASE_OK);
    }
}

}  // namespace
