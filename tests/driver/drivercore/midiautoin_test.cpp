// The MIDI automation input device: its binding to an input endpoint, the
// raw client's queue of complete messages and the structured client's
// time-stamped messages and system-exclusive buffers, fed packed events
// through the sink each client advised on the endpoint.
#include "midiauto_fixture.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "midiauto.h"

namespace {

using namespace autotest;

struct Note {
    ULONG kind, data;
    stHaMidiBufferTag* buffer;
    ULONG time;
};
std::vector<Note> g_notes;
std::vector<ULONG> g_rawCounts;

void STDMETHODCALLTYPE Structured(IhaMidiInStructuredClient*, ULONG kind, ULONG data, stHaMidiBufferTag* buffer,
                                  ULONG time)
{
    g_notes.push_back({kind, data, buffer, time});
}
void STDMETHODCALLTYPE Raw(IhaMidiInRawClient*, PVOID count)
{
    g_rawCounts.push_back(ULONG(reinterpret_cast<ULONG_PTR>(count)));
}

class InputTest : public AutoTest {
protected:
    void SetUp() override
    {
        AutoTest::SetUp();
        g_notes.clear();
        g_rawCounts.clear();
        device_ = Make<IhaMidiInDevice>(DEVICE_MIDIAutomationInput, &features_);
    }
    void TearDown() override
    {
        Drop(device_, features_);
        AutoTest::TearDown();
    }
    // Binds the device and starts a client; the sink it advised.
    template <class Client>
    IhaPluginEngineNotifySink* Started(Client* client)
    {
        owner_.engine.input.calls.clear();
        EXPECT_EQ(client->Start(), S_OK);
        const auto& advise = owner_.engine.input.calls.at(0);
        EXPECT_EQ(advise.slot, "AdviseInput");
        EXPECT_EQ(advise.args[2], reinterpret_cast<ULONG_PTR>(client)) << "the client as context";
        return reinterpret_cast<IhaPluginEngineNotifySink*>(ULONG_PTR(advise.args[1]));
    }
    void Feed(IhaPluginEngineNotifySink* sink, std::initializer_list<ULONG> events)
    {
        for (ULONG e : events) EXPECT_EQ(sink->OnEngineEvent(2, e, nullptr), S_OK);
    }
    IhaMidiInStructuredClient* MakeStructured()
    {
        IhaMidiInStructuredClient* client = nullptr;
        EXPECT_EQ(device_->CreateStructuredClient(Structured, &client), S_OK);
        return client;
    }
    IhaMidiInDevice* device_ = nullptr;
    ITvFeatureSet* features_ = nullptr;
};

TEST_F(InputTest, CommitMakesOneInputPort)
{
    IhaMidiInRawClient* raw = nullptr;
    ASSERT_EQ(device_->CreateRawClient(Raw, &raw), S_OK);
    EXPECT_EQ(raw->Start(), E_FAIL) << "never bound";
    EXPECT_EQ(raw->Release(), 0u);
    IhaMidiInStructuredClient* structured = MakeStructured();
    EXPECT_EQ(structured->Start(), E_FAIL);
    EXPECT_EQ(structured->Release(), 0u);

    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    ASSERT_EQ(owner_.engine.Last(), "CreateInputEndpoint");
    EXPECT_EQ(owner_.engine.calls.back().args[0], 1u);
    ASSERT_EQ(owner_.engine.input.calls.size(), 1u);
    EXPECT_EQ(owner_.engine.input.calls[0].slot, "DescribePort");
    EXPECT_EQ(owner_.engine.input.calls[0].args[0], 0u);
    HAMIDIDEVCAPS caps;
    EXPECT_EQ(device_->GetDeviceCaps(&caps), S_OK);
    EXPECT_EQ(caps.Technology, 0u);
    void* face = nullptr;
    EXPECT_EQ(device_->QueryInterface(IID_IhaMidiOutDevice, &face), E_NOINTERFACE);
}

TEST_F(InputTest, RawClientQueuesEachCompleteMessage)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiInRawClient* client = nullptr;
    ASSERT_EQ(device_->CreateRawClient(Raw, &client), S_OK);
    BYTE read[64] = {};
    ULONG count = 99;
    EXPECT_EQ(client->Read(read, sizeof read, &count), E_FAIL);
    EXPECT_EQ(count, 0u);
    IhaPluginEngineNotifySink* sink = Started(client);
    // A note; one under running status; a program change; a system-exclusive
    // message over two events; a note-off whose velocity is 0.
    Feed(sink, {0x00403C92, 0x00003E00, 0x000005C3, 0x030201F0, 0x00F70504, 0x00003C82});
    EXPECT_EQ(g_rawCounts, (std::vector<ULONG>{3, 3, 2, 7, 3}));
    const std::vector<BYTE> want = {0x92, 0x3C, 0x40, 0x92, 0x00, 0x3E, 0xC3, 0x05, 0xF0,
                                    0x01, 0x02, 0x03, 0x04, 0x05, 0xF7, 0x82, 0x3C, 0x00};
    ASSERT_EQ(client->Read(read, 4, &count), S_OK);
    EXPECT_EQ(count, 4u);
    ULONG rest = 0;
    ASSERT_EQ(client->Read(read + 4, sizeof read - 4, &rest), S_OK);
    EXPECT_EQ(rest, want.size() - 4) << "exactly what was queued";
    EXPECT_EQ(std::vector<BYTE>(read, read + 4 + rest), want);
    EXPECT_EQ(client->Read(read, sizeof read, &count), E_FAIL);

    // Stop unadvises and empties the ring.
    Feed(sink, {0x00403C90});
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(owner_.engine.input.Last(), "Unadvise");
    EXPECT_EQ(client->Read(read, sizeof read, &count), E_FAIL);
    EXPECT_EQ(client->Release(), 0u);
}

TEST_F(InputTest, StructuredClientRebuildsShortMessages)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    struct Case {
        const char* what;
        std::vector<ULONG> events;
        std::vector<ULONG> shorts;
    } cases[] = {
        {"a note; the zero after it is not parsed", {0x00403C90}, {0x403C90}},
        {"running status", {0x00403C90, 0x00003E00}, {0x403C90, 0x3E0090}},
        {"no running status after Start", {0x00004140}, {}},
        {"a program change", {0x000007C5, 0x00000008}, {0x07C5, 0x08C5}},
        {"a status byte discards a waiting message", {0x09C13C90}, {0x09C1}},
        {"a clock byte inside a note", {0x40F83C90}, {0xF8, 0x403C90}},
        {"system common", {0x000023F1, 0x000000F6}, {0x23F1, 0xF6}},
        {"no running status after system exclusive", {0x0001F090, 0xF7020100, 0x00000040}, {}},
        // MIDI 1.0: a clock byte inside system exclusive is real time, not
        // the message's end (the 0xF7 then ends it unreported).
        {"a clock byte inside system exclusive", {0x00F801F0, 0x000000F7, 0x00403C90}, {0xF8, 0x403C90}},
    };
    for (const Case& c : cases) {
        g_notes.clear();
        IhaMidiInStructuredClient* client = MakeStructured();
        IhaPluginEngineNotifySink* sink = Started(client);
        for (ULONG e : c.events) Feed(sink, {e});
        std::vector<ULONG> shorts;
        for (const Note& n : g_notes)
            if (n.kind == HAMIDIIN_SHORT) shorts.push_back(n.data);
        EXPECT_EQ(shorts, c.shorts) << c.what;
        EXPECT_EQ(client->Release(), 0u);
    }
}

TEST_F(InputTest, StructuredClientTimesItsMessages)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    os_.SetClock(5000, 7);
    IhaMidiInStructuredClient* client = MakeStructured();
    IhaPluginEngineNotifySink* sink = Started(client);
    Feed(sink, {0x00403C90, 0x000000FE, 0x00403C80});
    ASSERT_EQ(g_notes.size(), 3u);
    EXPECT_EQ(g_notes[0].time, 7u);
    EXPECT_EQ(g_notes[1].time, 14u);
    EXPECT_EQ(g_notes[2].time, 21u);
    EXPECT_EQ(client->Release(), 0u);
}

TEST_F(InputTest, SystemExclusiveFillsBuffersWithinCapacity)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    // 10 bytes, a real-time byte inside, in three events.
    const std::vector<BYTE> message = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7};
    const std::initializer_list<ULONG> events = {0x030201F0, 0x0605FE04, 0x00F70807};
    struct Case {
        std::vector<ULONG> sizes;
    } cases[] = {{{4, 4}}, {{0, 1, 0}}, {{1, 2, 3}}, {{5, 5}}, {{16}}, {{3, 16}}, {{}}};
    for (const Case& c : cases) {
        g_notes.clear();
        std::vector<std::vector<BYTE>> data;
        for (ULONG size : c.sizes) data.emplace_back(size + 4, 0xEE);  // guard bytes after the capacity
        std::vector<stHaMidiBufferTag> buffers(c.sizes.size());
        IhaMidiInStructuredClient* client = MakeStructured();
        ULONG total = 0;
        for (size_t i = 0; i < buffers.size(); ++i) {
            buffers[i] = {data[i].data(), c.sizes[i], 77, nullptr};
            ASSERT_EQ(client->AddBuffer(&buffers[i]), S_OK);
            total += c.sizes[i];
        }
        IhaPluginEngineNotifySink* sink = Started(client);
        Feed(sink, events);
        std::vector<BYTE> got;
        size_t next = 0;
        for (const Note& n : g_notes) {
            if (n.kind == HAMIDIIN_SHORT) {
                EXPECT_EQ(n.data, 0xFEu) << "the real-time byte, at once";
                continue;
            }
            ASSERT_EQ(n.kind, HAMIDIIN_BUFFERDONE);
            ASSERT_LT(next, buffers.size());
            EXPECT_EQ(n.buffer, &buffers[next]) << "in queue order";
            EXPECT_LE(n.buffer->Used, n.buffer->Capacity);
            got.insert(got.end(), n.buffer->Data, n.buffer->Data + n.buffer->Used);
            for (size_t g = n.buffer->Capacity; g < data[next].size(); ++g)
                EXPECT_EQ(data[next][g], 0xEE) << "written past the capacity";
            ++next;
        }
        const size_t kept = std::min<size_t>(message.size(), total);
        EXPECT_EQ(got, std::vector<BYTE>(message.begin(), message.begin() + kept)) << c.sizes.size();
        EXPECT_EQ(client->Release(), 0u);
    }
}

TEST_F(InputTest, StructuredStopAndResetHandBuffersBack)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiInStructuredClient* client = MakeStructured();
    BYTE a[8], b[8], c[8];
    stHaMidiBufferTag buffers[3] = {{a, 8, 0, nullptr}, {b, 8, 0, nullptr}, {c, 8, 0, nullptr}};
    for (auto& buffer : buffers) ASSERT_EQ(client->AddBuffer(&buffer), S_OK);
    IhaPluginEngineNotifySink* sink = Started(client);
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_TRUE(g_notes.empty()) << "an empty head buffer stays";

    sink = Started(client);
    // A note-off status inside the message ends its buffer and starts.
    Feed(sink, {0x020101F0, 0x00403C80, 0x030201F0});
    ASSERT_EQ(g_notes.size(), 2u);
    EXPECT_EQ(g_notes[0].kind, HAMIDIIN_BUFFERDONE);
    EXPECT_EQ(g_notes[0].buffer->Used, 4u);
    EXPECT_EQ(g_notes[1].kind, HAMIDIIN_SHORT);
    EXPECT_EQ(g_notes[1].data, 0x403C80u);
    EXPECT_EQ(client->Stop(), S_OK);
    ASSERT_EQ(g_notes.size(), 3u);
    EXPECT_EQ(g_notes[2].kind, HAMIDIIN_BUFFERPARTIAL);
    EXPECT_EQ(g_notes[2].buffer, &buffers[1]);
    EXPECT_EQ(g_notes[2].buffer->Used, 4u);
    EXPECT_EQ(client->Reset(), S_OK);
    ASSERT_EQ(g_notes.size(), 4u);
    EXPECT_EQ(g_notes[3].kind, HAMIDIIN_BUFFERDONE);
    EXPECT_EQ(g_notes[3].buffer, &buffers[2]);
    EXPECT_EQ(client->Release(), 0u);
}

// A miniport that adds each buffer again as it comes back (from inside the
// callback, which the client calls outside its lock): every message of a
// long run of system-exclusive messages fills a buffer and comes back.
IhaMidiInStructuredClient* g_readding = nullptr;
bool g_readd = true;  // off for the final reset, which hands every buffer back
void STDMETHODCALLTYPE Readd(IhaMidiInStructuredClient*, ULONG kind, ULONG data, stHaMidiBufferTag* buffer, ULONG time)
{
    g_notes.push_back({kind, data, buffer, time});
    if (buffer != nullptr && g_readd) {
        EXPECT_EQ(g_readding->AddBuffer(buffer), S_OK);
    }
}

TEST_F(InputTest, BuffersAddedAgainFromTheCallbackKeepComingBack)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    ASSERT_EQ(device_->CreateStructuredClient(Readd, &g_readding), S_OK);
    BYTE data[4][8] = {};
    stHaMidiBufferTag buffers[4];
    for (int i = 0; i < 4; ++i) {
        buffers[i] = {data[i], 8, 0, nullptr};
        ASSERT_EQ(g_readding->AddBuffer(&buffers[i]), S_OK);
    }
    IhaPluginEngineNotifySink* sink = Started(g_readding);
    const int kMessages = 64;
    for (int m = 0; m < kMessages; ++m) Feed(sink, {0x00F70000u | ULONG(m) << 8 | 0xF0});  // F0 m F7
    ASSERT_EQ(g_notes.size(), size_t(kMessages));
    for (int m = 0; m < kMessages; ++m) {
        EXPECT_EQ(g_notes[m].kind, HAMIDIIN_BUFFERDONE);
        EXPECT_EQ(g_notes[m].buffer, &buffers[m % 4]) << m;
    }
    g_readd = false;
    EXPECT_EQ(g_readding->Release(), 0u);
    EXPECT_EQ(g_notes.size(), size_t(kMessages + 4)) << "the four back at the end";
    g_readding = nullptr;
    g_readd = true;
}

// The engine's thread and the miniport's meet: one side is held by a hook
// between reading the ring's count or the buffer queue's link and writing
// it back, while the other side runs on a thread of its own until it ends
// (nothing guards the shared state) or arrives at a spin lock (it waits for
// the held side). Then the held side goes on, and nothing may be lost.
struct Gate {
    std::function<void()> other;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::thread::id> held{};
    bool otherAtLock = false, otherDone = false;
    std::atomic<bool> armed{false};

    void Set(bool Gate::*flag)
    {
        std::lock_guard<std::mutex> hold(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // In the hook, on the held side's thread, once.
    void Hold()
    {
        if (!armed.exchange(false)) return;
        held = std::this_thread::get_id();  // before the other thread starts
        thread = std::thread([this] {
            other();
            Set(&Gate::otherDone);
        });
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return otherAtLock || otherDone; });
    }
    // Before any spin lock is taken: only the other side's thread counts.
    void Arrive()
    {
        const std::thread::id h = held;
        if (h != std::thread::id() && h != std::this_thread::get_id()) Set(&Gate::otherAtLock);
    }
}* g_gate = nullptr;

class RaceTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        g_gate = &gate_;
        os_.beforeAcquire = [] { g_gate->Arrive(); };
        g_queueCountHook = [](QueueClass*) { g_gate->Hold(); };
        g_midiInQueueHook = [] { g_gate->Hold(); };
    }
    void TearDown() override
    {
        g_queueCountHook = nullptr;
        g_midiInQueueHook = nullptr;
        os_.beforeAcquire = nullptr;
        g_gate = nullptr;
        InputTest::TearDown();
    }
    // Runs `held` with the gate armed: its first pass through a hook runs
    // `other` on another thread; both are over on return.
    void Meet(const std::function<void()>& held, std::function<void()> other)
    {
        gate_.other = std::move(other);
        gate_.held = std::thread::id();
        gate_.otherAtLock = gate_.otherDone = false;
        gate_.armed = true;
        held();
        ASSERT_TRUE(gate_.thread.joinable()) << "the hook was never reached";
        gate_.thread.join();
    }
    Gate gate_;
};

// The miniport reads the ring while an event queues a note.
TEST_F(RaceTest, RawRingKeepsTheBytesQueuedDuringARead)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiInRawClient* client = nullptr;
    ASSERT_EQ(device_->CreateRawClient(Raw, &client), S_OK);
    IhaPluginEngineNotifySink* sink = Started(client);
    Feed(sink, {0x00403C90});
    BYTE read[16] = {};
    ULONG first = 0, rest = 0;
    Meet([&] { EXPECT_EQ(client->Read(read, 1, &first), S_OK); },
         [&] { EXPECT_EQ(sink->OnEngineEvent(2, 0x00404091, nullptr), S_OK); });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(client->Read(read + 1, sizeof read - 1, &rest), S_OK);
    EXPECT_EQ(std::vector<BYTE>(read, read + 1 + rest), (std::vector<BYTE>{0x90, 0x3C, 0x40, 0x91, 0x40, 0x40}));
    EXPECT_EQ(client->Release(), 0u);
}

// A buffer is added while an event completes the last one queued, with
// either side held: the added buffer takes the next message.
TEST_F(RaceTest, StructuredQueueKeepsABufferAddedWhileOneGoesBack)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    for (bool holdAdd : {true, false}) {
        SCOPED_TRACE(holdAdd ? "add held" : "hand-back held");
        g_notes.clear();
        IhaMidiInStructuredClient* client = MakeStructured();
        BYTE a[8] = {}, c[8] = {};
        stHaMidiBufferTag first = {a, 8, 0, nullptr}, added = {c, 8, 0, nullptr};
        ASSERT_EQ(client->AddBuffer(&first), S_OK);
        IhaPluginEngineNotifySink* sink = Started(client);
        Feed(sink, {0x030201F0});
        ASSERT_TRUE(g_notes.empty());
        auto add = [&] { EXPECT_EQ(client->AddBuffer(&added), S_OK); };
        auto end = [&] { EXPECT_EQ(sink->OnEngineEvent(2, 0xF7, nullptr), S_OK); };  // completes it
        if (holdAdd) {
            Meet(add, end);
        } else {
            std::thread engine([&] { Meet(end, add); });
            engine.join();
        }
        Feed(sink, {0x00F705F0});  // F0 05 F7
        EXPECT_EQ(client->Reset(), S_OK);
        ASSERT_EQ(g_notes.size(), 2u) << "a buffer was lost";
        EXPECT_EQ(g_notes[0].buffer, &first);
        EXPECT_EQ(g_notes[1].kind, HAMIDIIN_BUFFERDONE);
        EXPECT_EQ(g_notes[1].buffer, &added);
        EXPECT_EQ(std::vector<BYTE>(c, c + added.Used), (std::vector<BYTE>{0xF0, 0x05, 0xF7}));
        EXPECT_EQ(client->Release(), 0u);
    }
}

TEST_F(InputTest, EndpointGoneAndEngineShutdownLeaveErrors)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiInRawClient* raw = nullptr;
    ASSERT_EQ(device_->CreateRawClient(Raw, &raw), S_OK);
    IhaMidiInStructuredClient* structured = MakeStructured();
    IhaPluginEngineNotifySink* rawSink = Started(raw);
    IhaPluginEngineNotifySink* structuredSink = Started(structured);
    EXPECT_EQ(rawSink->OnEngineEvent(3, 0x00403C90, nullptr), S_OK);
    EXPECT_EQ(structuredSink->OnEngineEvent(3, 0x00403C90, nullptr), S_OK);
    EXPECT_EQ(owner_.engine.input.Last(), "Unadvise");
    EXPECT_TRUE(g_rawCounts.empty() && g_notes.empty()) << "nothing taken from a gone endpoint";
    EXPECT_EQ(raw->Start(), E_FAIL);
    EXPECT_EQ(structured->Start(), E_FAIL);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(structured->Release(), 0u);

    EXPECT_EQ(owner_.engine.RaiseEvent(0x200, 0), S_OK);
    EXPECT_EQ(owner_.engine.sink, nullptr);
    HAMIDIDEVCAPS caps{};
    EXPECT_EQ(device_->GetDeviceCaps(&caps), E_FAIL);
}

// More bytes than the ring holds: the oldest whole messages leave it, so a
// read starts at a status byte and holds the newest messages whole; a
// system-exclusive message longer than the ring is not queued. The want is
// the longest run of the newest messages that fits in 256 bytes.
TEST_F(InputTest, RawRingDropsTheOldestWholeMessages)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    using Message = std::vector<BYTE>;
    auto notes = [](int n, std::vector<Message>* to) {
        for (int i = 0; i < n; ++i) to->push_back({0x90, BYTE(0x3C + i % 24), BYTE(0x40 + i % 8)});
    };
    // F0, data, F7 in `bytes` (a multiple of 4: whole events).
    auto sysex = [](size_t bytes) {
        Message m(bytes, 0);
        for (size_t i = 1; i + 1 < bytes; ++i) m[i] = BYTE(i % 0x7F);
        m.front() = 0xF0;
        m.back() = 0xF7;
        return m;
    };
    struct Case {
        const char* what;
        std::vector<Message> messages;
    };
    std::vector<Case> cases(5);
    cases[0].what = "100 notes";
    notes(100, &cases[0].messages);
    cases[1].what = "notes, then system exclusive of 200 bytes, then program changes";
    notes(30, &cases[1].messages);
    cases[1].messages.push_back(sysex(200));
    for (BYTE p = 0; p < 20; ++p) cases[1].messages.push_back({0xC2, p});
    cases[2].what = "system exclusive of 256 bytes after notes: it alone fits";
    notes(10, &cases[2].messages);
    cases[2].messages.push_back(sysex(256));
    cases[3].what = "system exclusive longer than the ring between notes";
    notes(10, &cases[3].messages);
    cases[3].messages.push_back(sysex(300));
    notes(2, &cases[3].messages);
    cases[4].what = "system exclusive pushed out whole, its 0xF7 too, by the notes after it";
    notes(10, &cases[4].messages);
    cases[4].messages.push_back(sysex(100));
    notes(60, &cases[4].messages);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_rawCounts.clear();
        IhaMidiInRawClient* client = nullptr;
        ASSERT_EQ(device_->CreateRawClient(Raw, &client), S_OK);
        IhaPluginEngineNotifySink* sink = Started(client);
        std::vector<ULONG> counts;
        std::vector<const Message*> kept;
        for (const Message& m : c.messages) {
            if (m.size() <= 3) {
                ULONG e = 0;
                for (size_t i = 0; i < m.size(); ++i) e |= ULONG(m[i]) << (8 * i);
                Feed(sink, {e});
            } else {
                for (size_t i = 0; i < m.size(); i += 4)
                    Feed(sink, {ULONG(m[i]) | ULONG(m[i + 1]) << 8 | ULONG(m[i + 2]) << 16 | ULONG(m[i + 3]) << 24});
            }
            if (m.size() > 256) continue;
            counts.push_back(ULONG(m.size()));
            kept.push_back(&m);
        }
        EXPECT_EQ(g_rawCounts, counts);
        Message want;
        for (size_t i = kept.size(); i-- > 0 && want.size() + kept[i]->size() <= 256;)
            want.insert(want.begin(), kept[i]->begin(), kept[i]->end());
        BYTE read[1024] = {};
        ULONG count = 0;
        ASSERT_EQ(client->Read(read, sizeof read, &count), S_OK);
        EXPECT_EQ(Message(read, read + count), want);
        EXPECT_EQ(client->Release(), 0u);
    }
}

// The endpoint goes, on the engine's thread, while a client's Start is
// inside the endpoint's advise: the cookie that advise hands back is not
// kept on an endpoint the client let go, Start fails as it does once the
// endpoint is gone, and each cookie is unadvised once.
TEST_F(InputTest, EndpointGoingDuringStartLeavesNothingAdvised)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    for (bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw" : "structured");
        IhaMidiInRawClient* rawClient = nullptr;
        IhaMidiInStructuredClient* structured = nullptr;
        if (raw)
            ASSERT_EQ(device_->CreateRawClient(Raw, &rawClient), S_OK);
        else
            structured = MakeStructured();
        Endpoint& endpoint = owner_.engine.input;
        endpoint.during = [](ITvUnknown* sink) {
            std::thread engine([sink] {
                EXPECT_EQ(static_cast<IhaPluginEngineNotifySink*>(sink)->OnEngineEvent(3, 0, nullptr), S_OK);
            });
            engine.join();
        };
        EXPECT_EQ(raw ? rawClient->Start() : structured->Start(), E_FAIL);
        EXPECT_EQ(raw ? rawClient->Stop() : structured->Stop(), S_OK);
        EXPECT_EQ(raw ? rawClient->Release() : structured->Release(), 0u);
        EXPECT_TRUE(endpoint.open.empty()) << "a cookie stays advised for a client that is gone";
        EXPECT_EQ(endpoint.strayUnadvises, 0);
        EXPECT_EQ(endpoint.unheldCalls, 0);
    }
}

// The same two threads running free, for ThreadSanitizer (make check-tsan):
// the miniport starts and stops a raw client while the endpoint goes on the
// engine's thread. Whatever the interleaving, each cookie is unadvised once
// and none stays advised.
TEST_F(InputTest, StartsAndStopsRunBesideTheEndpointGoing)
{
    ASSERT_EQ(features_->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    IhaMidiInRawClient* client = nullptr;
    ASSERT_EQ(device_->CreateRawClient(Raw, &client), S_OK);
    IhaPluginEngineNotifySink* sink = Started(client);
    std::atomic<bool> go{false};
    std::thread miniport([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 500; ++i) {
            client->Stop();
            client->Start();
        }
    });
    std::thread engine([&] {
        go = true;
        EXPECT_EQ(sink->OnEngineEvent(3, 0, nullptr), S_OK);
    });
    miniport.join();
    engine.join();
    EXPECT_EQ(client->Start(), E_FAIL);
    EXPECT_EQ(client->Release(), 0u);
    Endpoint& endpoint = owner_.engine.input;
    EXPECT_TRUE(endpoint.open.empty());
    EXPECT_EQ(endpoint.strayUnadvises, 0);
    EXPECT_EQ(endpoint.unheldCalls, 0);
}

}  // namespace
