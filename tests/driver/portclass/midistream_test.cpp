// The MIDI port's stream: input parsed against streams decoded by mido
// (tests/data/portclass/midi_streams.txt) and the edge vectors of the wire
// format, output written byte for byte, stop and reset of input buffers, a
// miniport that takes nothing, and the state table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "midi_fixture.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::Bytes;
using pctest::EventTap;
using pctest::LoadFixture;
using pctest::MidiMiniportDouble;
using pctest::Stream;

constexpr ULONG MIM_DATA = 0x3C3, MIM_LONGDATA = 0x3C4, MIM_LONGERROR = 0x3C6, MOM_DONE = 0x3C9;
// Blocks with this tag are counted to show that the MDLs made for client buffers are freed again.
constexpr ULONG kMdlTag = TV_POOL_TAG('M', 'd', 'l', ' ');

// What the client sees: short messages and filled buffers, in order.
struct Event {
    ULONG message;
    ULONG param;  // the packed message, or the context of a buffer
    Bytes bytes;  // a buffer's bytes
    // Short messages have empty bytes on both sides, so one comparison serves both kinds of event.
    bool operator==(const Event& o) const { return message == o.message && param == o.param && bytes == o.bytes; }
};
// GoogleTest prints a failed comparison through this operator. The bytes are cast to int, as a
// UCHAR would come out as a character.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    os << std::hex << e.message << ":" << e.param << "[";
    for (UCHAR b : e.bytes) os << " " << int(b);
    return os << " ]";
}
// Shorthands for the expected lists: D is a short message, L a buffer returned normally, E a
// buffer returned with an error because its message was cut off.
Event D(ULONG packed) { return {MIM_DATA, packed, {}}; }
Event L(ULONG context, Bytes bytes) { return {MIM_LONGDATA, context, bytes}; }
Event E(ULONG context, Bytes bytes) { return {MIM_LONGERROR, context, bytes}; }

class MidiStreamTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        wasManual_ = TvKeSetManualClock(TRUE);
        // Taken before the port exists, so that TearDown and the tests compare with this count and
        // not with zero.
        mdls_ = TvPoolOutstandingBlocks(kMdlTag);
        miniport_ = new MidiMiniportDouble;
        ASSERT_EQ(PcNewServiceGroup(&miniport_->group, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortMidi), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        user_ = static_cast<PUCHAR>(TvUserAlloc(kUserBytes));
        ASSERT_NE(user_, nullptr);
        // Tests start with a stream that is opened but not acquired; StateTable and
        // RefusedBuffersLeaveNothingBehind rely on that.
        NewStream();
    }
    void TearDown() override
    {
        // The stream must be closed first: the port's release is expected to return 0, which an
        // open stream still holding the port would prevent.
        CloseStream();
        miniport_->group->Release();
        EXPECT_EQ(port_->Release(), 0u);
        miniport_->Release();
        TvUserFree(user_);
        EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_) << "MDLs left";
        TvKeSetManualClock(wasManual_);
        PoolCheckedTest::TearDown();
    }

    void NewStream() { pctest::OpenMidiStream(port_, &stream_); }
    void CloseStream() { pctest::CloseMidiStream(&stream_, tap_); }
    void Acquire(bool capture)
    {
        // The order matters: a stream that has not been acquired refuses the run state, as
        // StateTable checks.
        ASSERT_EQ(stream_->AcquireStream(capture, tap_.Client()), STATUS_SUCCESS);
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    }
    // Queues count input buffers of size bytes, with contexts 0, 1, ...
    void QueueInput(ULONG count, ULONG size)
    {
        // Events() needs this size to find a buffer from its context, so buffers of two sizes must
        // not be outstanding at once.
        bufferSize_ = size;
        for (ULONG i = 0; i < count; ++i)
            ASSERT_EQ(stream_->AddBuffer(user_ + i * size, size, reinterpret_cast<PVOID>(ULONG_PTR(i))),
                      STATUS_SUCCESS);
    }
    // The card's input: the bytes arrive and the service group's DPC reads them.
    void Receive(const Bytes& bytes)
    {
        MidiMiniportDouble* m = miniport_;
        // The bytes are appended, so input that an earlier round left unread stays in front of
        // them.
        m->stream->input.insert(m->stream->input.end(), bytes.begin(), bytes.end());
        m->group->RequestDelayedService(0);
        // Runs the queued service call on this thread; when Receive returns, the events for these
        // bytes can be taken.
        TvKeRunDpcs();
    }
    std::vector<Event> Events()
    {
        std::vector<Event> events;
        // Taking the events from the tap empties it, so a later call returns what came after this
        // one.
        for (const MMEXLAT_EVENT& r : tap_.Take()) {
            Event e{r.Message, r.Param1, {}};
            // Context and length give the bytes: with 16-byte buffers, context 2 and length 5 are
            // user_[32] to user_[36]. They are copied here, before the memory is used again.
            if (r.Message == MIM_LONGDATA || r.Message == MIM_LONGERROR)
                e.bytes.assign(user_ + r.Param1 * bufferSize_, user_ + r.Param1 * bufferSize_ + r.Param2);
            else
                e.param = r.Message == MIM_DATA ? r.Param2 : r.Param1;
            events.push_back(e);
        }
        return events;
    }

    static constexpr ULONG kUserBytes = 4 * PAGE_SIZE;
    MidiMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortMidiStreamExt* stream_ = nullptr;
    PUCHAR user_ = nullptr;
    ULONG bufferSize_ = 16;
    EventTap tap_;
    BOOLEAN wasManual_ = FALSE;
    ULONG mdls_ = 0;
};

// ---- Input ---------------------------------------------------------------------------------

TEST_F(MidiStreamTest, InputMatchesWhatMidoDecodes)
{
    const std::vector<Stream> streams = LoadFixture();
    ASSERT_EQ(streams.size(), 12u) << "fixture tests/data/portclass/midi_streams.txt";
    for (size_t n = 0; n < streams.size(); ++n) {
        CloseStream();
        NewStream();
        Acquire(true);
        // 200 buffers of 16 bytes take 3200 bytes of the user memory, and a long message uses up
        // several of them.
        QueueInput(200, 16);
        Receive(streams[n].in);
        // System-exclusive messages arrive in 16-byte buffers, each posted
        // when full: join them, and place the whole where its end arrived.
        std::vector<Event> got;
        Bytes pending;
        // A 20-byte message comes as a buffer of 16 bytes and one of 4. Real-time messages that
        // arrived between the parts go into got at once, ahead of the joined message.
        for (const Event& e : Events()) {
            ASSERT_NE(e.message, MIM_LONGERROR);
            if (e.message != MIM_LONGDATA) {
                got.push_back(e);
                continue;
            }
            pending.insert(pending.end(), e.bytes.begin(), e.bytes.end());
            if (pending.back() != 0xF7) continue;
            // The context is replaced by 0, since the fixture knows nothing of buffers and expects
            // 0 as well.
            got.push_back(L(0, pending));
            pending.clear();
        }
        // Bytes left here would belong to a message whose end, 0xF7, was not delivered.
        EXPECT_TRUE(pending.empty());
        std::vector<Event> expected;
        for (const auto& [sysex, value] : streams[n].shorts)
            expected.push_back(sysex ? L(0, streams[n].sysexes[value]) : D(value));
        EXPECT_EQ(got, expected) << "stream " << n;
    }
}

TEST_F(MidiStreamTest, InputEdgeVectors)
{
    // Each row gives the input and the exact events in order. In the first, 90 3C 40 is a whole
    // message and 3E 00 reuses the status 90, giving 0x00003E90. In the two-buffer row, six bytes
    // fill a 4-byte buffer and leave two for the next. A system-exclusive message cut off by
    // another status byte still comes back as normal data, unlike one cut off by a stop.
    const struct {
        const char* what;
        // A size of 0 queues no buffer at all.
        ULONG bufferSize;
        Bytes in;
        std::vector<Event> events;
    } cases[] = {
        {"running status", 16, {0x90, 0x3C, 0x40, 0x3E, 0x00}, {D(0x00403C90), D(0x00003E90)}},
        {"active sensing outside system exclusive", 16, {0xFE}, {}},
        {"real time inside system exclusive",
         16,
         {0xF0, 0x01, 0x02, 0xFA, 0x03, 0xF7},
         {D(0xFA), L(0, {0xF0, 0x01, 0x02, 0x03, 0xF7})}},
        {"active sensing inside system exclusive", 16, {0xF0, 0x01, 0xFE, 0xF7}, {D(0xFE), L(0, {0xF0, 0x01, 0xF7})}},
        {"status ends system exclusive",
         16,
         {0xF0, 0x01, 0x02, 0x80, 0x3C, 0x40},
         {L(0, {0xF0, 0x01, 0x02}), D(0x00403C80)}},
        {"long message over two buffers",
         4,
         {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7},
         {L(0, {0xF0, 0x01, 0x02, 0x03}), L(1, {0x04, 0xF7})}},
        {"a second system exclusive",
         16,
         {0xF0, 0x01, 0xF0, 0x02, 0xF7},
         {L(0, {0xF0, 0x01}), L(1, {0xF0, 0x02, 0xF7})}},
        // MIDI 1.0: clock is a real-time byte, also inside system exclusive.
        {"clock inside system exclusive",
         16,
         {0xF0, 0x01, 0xF8, 0x02, 0xF7},
         {D(0xF8), L(0, {0xF0, 0x01, 0x02, 0xF7})}},
        // MIDI 1.0: real-time bytes may come between a message's bytes.
        {"clock inside a note", 16, {0x90, 0x3C, 0xF8, 0x40}, {D(0xF8), D(0x00403C90)}},
        {"status cuts a message short", 16, {0x90, 0x3C, 0x80, 0x3C, 0x40}, {D(0x00403C80)}},
        // Data bytes without a channel status are dropped.
        {"no running status yet", 16, {0x3C, 0x40, 0xC1, 0x05, 0x06}, {D(0x000005C1), D(0x000006C1)}},
        {"system exclusive ends running status",
         16,
         {0x90, 0x3C, 0x40, 0xF0, 0xF7, 0x3C, 0x40},
         {D(0x00403C90), L(0, {0xF0, 0xF7})}},
        {"system common ends running status", 16, {0x90, 0x3C, 0x40, 0xF6, 0x3C, 0x40}, {D(0x00403C90), D(0xF6)}},
        {"real time keeps running status",
         16,
         {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x00},
         {D(0x00403C90), D(0xF8), D(0x00003E90)}},
        {"song position", 16, {0xF2, 0x01, 0x02, 0xF3, 0x05}, {D(0x000201F2), D(0x000005F3)}},
        {"no buffer: system exclusive lost, short messages kept",
         0,
         {0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x40},
         {D(0x00403C90)}},
    };
    for (const auto& c : cases) {
        // A fresh stream per row, so that running status, an open message or queued buffers of the
        // last row have no effect on this one.
        CloseStream();
        NewStream();
        Acquire(true);
        if (c.bufferSize != 0) QueueInput(4, c.bufferSize);
        Receive(c.in);
        EXPECT_EQ(Events(), c.events) << c.what;
    }
}

TEST_F(MidiStreamTest, EventsAreStampedFromTheLastStart)
{
    Acquire(true);
    // The clock counts in units of 100 ns, so 25 * 10000 units are 25 ms.
    TvKeAdvanceClock(25 * 10000);
    Receive({0x90, 0x3C, 0x40});
    std::vector<MMEXLAT_EVENT> records = tap_.Take();
    ASSERT_EQ(records.size(), 1u);
    // Milliseconds, as fine as the tick count.
    EXPECT_NEAR(double(records[0].Param3), 25.0, KeQueryTimeIncrement() / 10000.0);

    // A reset starts the clock again: a clock byte the card passes on
    // before the next run is stamped from the reset.
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    // Were the time still counted from the first start, the stamp would be near 55 and not 30.
    TvKeAdvanceClock(30 * 10000);
    Receive({0xF8});
    records = tap_.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(double(records[0].Param3), 30.0, KeQueryTimeIncrement() / 10000.0);
}

TEST_F(MidiStreamTest, StopReturnsThePartlyFilledBufferAndResetReturnsAll)
{
    Acquire(true);
    QueueInput(3, 16);
    // Five bytes without an end leave buffer 0 partly filled and the message open.
    Receive({0xF0, 0x01, 0x02, 0x03, 0x04});
    // The stop returns buffer 0 as an error with its five bytes, while buffers 1 and 2 stay queued
    // for the next run.
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<Event>{E(0, {0xF0, 0x01, 0x02, 0x03, 0x04})}));
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    Receive({0xF0, 0x05, 0x06, 0x07, 0x08});
    // The reset returns what is left: buffer 1 as an error with its five bytes, and the untouched
    // buffer 2 as normal data of length 0.
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<Event>{E(1, {0xF0, 0x05, 0x06, 0x07, 0x08}), L(2, {})}));
    // Once the client has its buffers back, no MDL for them may remain.
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_);
}

// A stop with nothing received returns no buffer: the first one waits for
// the next message. Letting go of a running stream resets it, so every
// queued buffer comes back to the client.
TEST_F(MidiStreamTest, StopKeepsEmptyBuffersAndReleaseReturnsEveryOne)
{
    Acquire(true);
    QueueInput(3, 16);
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    EXPECT_TRUE(Events().empty());
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    // The first message ends and fills buffer 0; the second has no end, so buffer 1 is still held
    // when the stream is released.
    Receive({0xF0, 0x01, 0xF7, 0xF0, 0x02, 0x03});
    EXPECT_EQ(Events(), (std::vector<Event>{L(0, {0xF0, 0x01, 0xF7})}));
    // The stream is released while running, without a stop or reset by the client; the buffers
    // must come back before the call returns.
    ASSERT_EQ(stream_->ReleaseStream(), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<Event>{E(1, {0xF0, 0x02, 0x03}), L(2, {})}));
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_);
}

TEST_F(MidiStreamTest, ServiceDuringAStateChangeWaitsForTheNextRound)
{
    Acquire(true);
    // The callback below captures nothing and reaches the miniport through this static.
    static MidiMiniportDouble* miniport;
    miniport = miniport_;
    // Put in directly and not through Receive, so that no service round is asked for until the
    // callback does it.
    miniport_->stream->input = {0x90, 0x3C, 0x40};
    miniport_->stream->onSetState = [] {
        // The DPC runs while the state change holds the stream: it must not read now.
        miniport->group->RequestDelayedService(0);
        TvKeRunDpcs();
        // The three bytes must still be there: the round ran but left the input alone.
        EXPECT_EQ(miniport->stream->input.size(), 3u);
    };
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    // Cleared before the next state change, or the callback would run again and start another
    // round inside it.
    miniport_->stream->onSetState = nullptr;
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    // The test asks for no round here. One must already be pending, asked for by the port, or the
    // input would stay unread.
    TvKeRunDpcs();
    EXPECT_TRUE(miniport_->stream->input.empty()) << "read at the round asked for again";
}

TEST_F(MidiStreamTest, ReleaseDuringAServiceRoundWaitsForIt)
{
    // The client lets go of a stopped stream on one processor while the
    // service group's DPC reads its input on another: the read goes on
    // through the miniport stream until the round is over.
    Acquire(true);
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_STOP), STATUS_SUCCESS);
    // Statics again, because neither the callback nor the thread it starts captures anything. They
    // are set anew before the callback is installed.
    static IPortMidiStreamExt* stream;
    static std::thread* releasing;
    static std::atomic<bool> released;
    std::thread thread;
    stream = stream_;
    releasing = &thread;
    released = false;
    miniport_->stream->onRead = [] {
        // The callback runs on more than one read; a joinable thread means that the release was
        // already started.
        if (releasing->joinable()) return;
        // The manual clock stands still unless something waits, so a change from this value shows
        // that the releasing thread is waiting for the round.
        const ULONGLONG before = KeQueryInterruptTime();
        *releasing = std::thread([] {
            stream->ReleaseStream();
            released = true;
        });
        // Until the release is over or waits (a wait stalls the processor,
        // which moves the manual clock).
        while (!released && KeQueryInterruptTime() == before) std::this_thread::yield();
    };
    // The first read starts the release, and the rest of the round goes on while that call waits.
    Receive({0xF8, 0xF8, 0xF8});
    // Joined before the callback and the statics are done with, so the other thread has left the
    // stream by the time of the checks.
    thread.join();
    miniport_->stream->onRead = nullptr;
    EXPECT_TRUE(miniport_->stream->input.empty());
    EXPECT_EQ(miniport_->stream->Refs(), 1) << "the port still holds the miniport stream";
    // Three events for three bytes: the release did not cut the round short or drop what it had
    // read.
    EXPECT_EQ(Events(), (std::vector<Event>{D(0xF8), D(0xF8), D(0xF8)}));
}

TEST_F(MidiStreamTest, StateTable)
{
    EXPECT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(stream_->AcquireStream(FALSE, tap_.Client()), STATUS_SUCCESS);
    using S = std::vector<KSSTATE>;
    // The rows run in order on one stream, so each starts in the state the last one left. Going up
    // passes through acquire and pause to run, and going down takes the same steps in reverse to
    // stop. A state already reached gives success with no step, and a refused one leaves the
    // stream where it was.
    const struct {
        ULONG state;
        NTSTATUS status;
        S steps;
    } cases[] = {
        {MMEXLAT_STATE_PAUSE, STATUS_INVALID_PARAMETER, {}},
        {MMEXLAT_STATE_RUN2, STATUS_INVALID_PARAMETER, {}},
        {MMEXLAT_STATE_STOP, STATUS_SUCCESS, {}},
        {MMEXLAT_STATE_RUN, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {MMEXLAT_STATE_RUN, STATUS_SUCCESS, {}},
        {MMEXLAT_STATE_PAUSE, STATUS_INVALID_PARAMETER, {}},
        {MMEXLAT_STATE_STOP, STATUS_SUCCESS, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {MMEXLAT_STATE_RUN, STATUS_SUCCESS, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {MMEXLAT_STATE_RESET, STATUS_SUCCESS, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {MMEXLAT_STATE_RESET, STATUS_SUCCESS, {}},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the steps compared are those of this one call.
        miniport_->stream->states.clear();
        EXPECT_EQ(stream_->SetState(c.state), c.status) << c.state;
        EXPECT_EQ(miniport_->stream->states, c.steps) << c.state;
    }
    ULONG value = 0;
    EXPECT_EQ(stream_->SetProperty(1, &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetProperty(2, &value, 4), STATUS_NOT_SUPPORTED);
}

// ---- Output --------------------------------------------------------------------------------

TEST_F(MidiStreamTest, DataWritesWhatEachMessageNeeds)
{
    ASSERT_EQ(stream_->AcquireStream(FALSE, tap_.Client()), STATUS_SUCCESS);
    // Messages are written lowest byte first, and the status decides the length: 0x00001FF2 gives
    // F2 1F 00, its zero included. Rows without a status byte depend on the one before them:
    // 0x4040 follows 90, which has two data bytes, and 0x55 follows C5, which has one. Data bytes
    // above 0x7F, as in 0x00E0FFE3, go out unchanged.
    const struct {
        ULONG message;
        Bytes written;
    } cases[] = {
        {0x00403C90, {0x90, 0x3C, 0x40}},
        {0x00004040, {0x40, 0x40}},
        {0x000012C5, {0xC5, 0x12}},
        {0x00000055, {0x55}},
        {0x000000F8, {0xF8}},
        {0x00001FF2, {0xF2, 0x1F, 0x00}},
        {0x000007F3, {0xF3, 0x07}},
        {0x00000AF1, {0xF1, 0x0A}},
        {0x00E0FFE3, {0xE3, 0xFF, 0xE0}},
    };
    for (const auto& c : cases) {
        miniport_->stream->written.clear();
        EXPECT_EQ(stream_->Data(c.message), STATUS_SUCCESS);
        EXPECT_EQ(miniport_->stream->written, c.written) << std::hex << c.message;
    }
}

TEST_F(MidiStreamTest, OutputOfTheFixtureIsMidosEncoding)
{
    ASSERT_EQ(stream_->AcquireStream(FALSE, tap_.Client()), STATUS_SUCCESS);
    // A three-byte message then needs two writes, 2 + 1, so the port must carry on from where the
    // last write ended.
    miniport_->stream->acceptPerWrite = 2;  // a miniport that takes a little at a time
    for (const Stream& s : LoadFixture()) {
        miniport_->stream->written.clear();
        for (const auto& [sysex, value] : s.shorts) {
            if (!sysex) {
                ASSERT_EQ(stream_->Data(value), STATUS_SUCCESS);
                continue;
            }
            const Bytes& b = s.sysexes[value];
            // The same memory serves for each message. That works because AddBuffer has written
            // the bytes and posted its event by the time it returns.
            std::memcpy(user_, b.data(), b.size());
            ASSERT_EQ(stream_->AddBuffer(user_, ULONG(b.size()), reinterpret_cast<PVOID>(7)), STATUS_SUCCESS);
            const std::vector<MMEXLAT_EVENT> done = tap_.Take();
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].Message, MOM_DONE);
            EXPECT_EQ(done[0].Param1, 7u);
            EXPECT_EQ(done[0].Param2, b.size());
        }
        // Compared once per fixture entry, so the order of short and long messages counts as well
        // as their bytes.
        EXPECT_EQ(miniport_->stream->written, s.out);
    }
}

TEST_F(MidiStreamTest, AddBufferRunsAStoppedOutputStream)
{
    ASSERT_EQ(stream_->AcquireStream(FALSE, tap_.Client()), STATUS_SUCCESS);
    // The values stay below 0x80 and start over after 128 bytes, so a lost or repeated piece would
    // show.
    for (ULONG i = 0; i < 300; ++i) user_[i] = UCHAR(i & 0x7F);
    // No SetState comes before this call: AddBuffer has to take the stream through the steps to
    // run by itself.
    ASSERT_EQ(stream_->AddBuffer(user_, 300, reinterpret_cast<PVOID>(0x99)), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->stream->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    EXPECT_EQ(miniport_->stream->written, Bytes(user_, user_ + 300));
    EXPECT_EQ(Events(), (std::vector<Event>{{MOM_DONE, 0x99, {}}}));
}

TEST_F(MidiStreamTest, AMiniportThatTakesNothingCannotHangARequest)
{
    ASSERT_EQ(stream_->AcquireStream(FALSE, tap_.Client()), STATUS_SUCCESS);
    miniport_->stream->acceptPerWrite = 0;
    EXPECT_EQ(stream_->Data(0x00403C90), STATUS_IO_TIMEOUT);
    // The retries are bounded in number, so the request ends even though no byte is taken.
    EXPECT_LE(miniport_->stream->writes, 1001u);
    EXPECT_EQ(stream_->AddBuffer(user_, 10, nullptr), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(Events().empty()) << "the failed request reports it, not an event";
    // An error from the miniport is handed back as it is, instead of being retried until the
    // timeout.
    miniport_->stream->writeStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(stream_->Data(0x00403C90), STATUS_DEVICE_NOT_READY);
    // The buffer that timed out must have given up its MDL too.
    EXPECT_EQ(TvPoolOutstandingBlocks(kMdlTag), mdls_);
}

TEST_F(MidiStreamTest, RefusedBuffersLeaveNothingBehind)
{
    EXPECT_EQ(stream_->AddBuffer(user_, 16, nullptr), STATUS_INVALID_DEVICE_REQUEST) << "before the stream";
    Acquire(true);
    // Counted after the stream is acquired and running, so the blocks it needs itself are part of
    // the baseline.
    const ULONG blocks = TvPoolTotalBlocks();
    EXPECT_EQ(stream_->AddBuffer(user_, 0, nullptr), STATUS_INVALID_PARAMETER);
    // The address just past the end of the user memory, so the pages cannot be locked.
    EXPECT_EQ(stream_->AddBuffer(user_ + kUserBytes, 16, nullptr), STATUS_NO_MEMORY);
    TvPoolFailNextAllocationsWithTag(kMdlTag, 1);
    EXPECT_EQ(stream_->AddBuffer(user_, 16, nullptr), STATUS_NO_MEMORY);
    // Here a different allocation fails from the MDL's above; whatever was already made for the
    // buffer has to be undone.
    TvPoolFailNextAllocationsWithTag(TV_TAG_DDK, 1);
    EXPECT_EQ(stream_->AddBuffer(user_, 16, nullptr), STATUS_NO_MEMORY);
    // Disarms the forced failures, so that none is left to strike in the calls that follow.
    TvPoolFailNextAllocationsWithTag(0, 0);
    EXPECT_EQ(TvPoolTotalBlocks(), blocks);
    // Had one of the refused buffers stayed in the queue, this message would fill it and come back
    // as an event.
    Receive({0xF0, 0x01, 0xF7});
    EXPECT_TRUE(Events().empty()) << "nothing was queued";
}

}  // namespace
