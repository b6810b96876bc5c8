// The NT4 user-mode wave driver on the booted default machine, as `tvsim
// play` runs it: a stream paused and run again, stopped mid-stream and reset
// loses no buffer (each comes back with its event record or is returned to
// the client without one), a capture records the card's source (a fixture
// written by Python's wave module), and a format the driver refuses gives
// the peer a clear error and leaves no stream behind (driver memory counted
// by pool tag, also after each case's pin has closed); long MIDI buffers
// come back done without leaving their records in the driver. All cases run
// one after another on one machine, on the discrete-event clock: waits and
// pauses are machine time, which moves only while the test thread waits.
#include "machine.h"
#include "mmepeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ULONG Tag(char a, char b, char c, char d)
{
    return ULONG(BYTE(a)) | ULONG(BYTE(b)) << 8 | ULONG(BYTE(c)) << 16 | ULONG(BYTE(d)) << 24;
}
// Streams, sound sources and map items; buffer pieces; the card's buffers.
const ULONG kTags[] = {Tag('P', 'c', 'N', 'w'), Tag('D', 'd', 'k', ' '), Tag('T', 'v', 'H', 'b')};

constexpr ULONG kBuffers = 6;
constexpr ULONG kBufferBytes = 38400;  // 200 ms of 48 kHz 16-bit stereo

// Lets the machine run for the given milliseconds of its time.
void Pause(LONGLONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -milliseconds * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

tvmme::WavData Stereo48k()
{
    tvmme::WavData wav;
    wav.Channels = 2;
    wav.Rate = 48000;
    wav.Bits = 16;
    wav.Samples.assign(size_t(kBuffers) * kBufferBytes, 0);
    for (size_t i = 0; i < wav.Samples.size(); ++i) wav.Samples[i] = BYTE(i * 7);
    return wav;
}

class BootedWave : public ::testing::Test {
protected:
    // The default machine with a capture source on its card: the fixture
    // made by the committed script, in the folder the card's files go to.
    static std::string CaptureMachine()
    {
        namespace fs = std::filesystem;
        const std::string source = std::getenv("TV_SOURCE_DIR");
        EXPECT_EQ(
            std::system((std::string(TVSIM_PYTHON3) + " " + source + "/tests/data/wave/make_fixtures.py .").c_str()),
            0);
        const fs::path dir = fs::absolute("capture-machine");
        fs::remove_all(dir);
        fs::copy(source + "/machines/default", dir, fs::copy_options::recursive);
        std::ofstream(dir / "card.cfg", std::ios::app) << "source = " << kSource << "\n";
        return dir.string();
    }
    static void SetUpTestSuite()
    {
        machine = new tvsim::Machine(CaptureMachine(), tvsim::Clock::DiscreteEvent);
        std::string error;
        booted = machine->Boot(&error) && machine->StartAudioDriver(&error);
        ASSERT_TRUE(booted) << error;
    }
    static void TearDownTestSuite()
    {
        machine->Shutdown();
        delete machine;
    }

    void SetUp() override
    {
        ASSERT_TRUE(booted);
        before_ = Blocks();
        ASSERT_EQ(wave_.Open(tvmme::FindSubdevice(u"Wave")), 0u);
        ASSERT_EQ(wave_.Handle().OpenPin(), 0u);
    }
    // Closed at once, even while the deferred service that completed the
    // last buffer may still run; the driver gives back every block.
    void TearDown() override
    {
        events_.clear();  // cancels and awaits any still pending
        EXPECT_EQ(wave_.Handle().ClosePin(), 0u);
        wave_.Close();
        EXPECT_EQ(BlocksOnceSettled(before_), before_) << "driver memory left after the pin closed";
    }
    static std::vector<ULONG> Blocks()
    {
        std::vector<ULONG> blocks;
        for (ULONG tag : kTags) blocks.push_back(TvPoolOutstandingBlocks(tag));
        return blocks;
    }
    // Blocks go back to the pool as the requests complete and the
    // deferred calls run, which may come after the call that ended them.
    static std::vector<ULONG> BlocksOnceSettled(const std::vector<ULONG>& expected)
    {
        std::vector<ULONG> blocks = Blocks();
        for (int i = 0; i < 300 && blocks != expected; ++i) {
            Pause(10);
            blocks = Blocks();
        }
        return blocks;
    }

    // The stream of the file's format with `buffers` buffers added and one
    // event request pending per buffer.
    void Queue(bool capture = false, ULONG buffers = kBuffers)
    {
        ASSERT_EQ(wave_.Acquire(wav_, capture), 0u);
        std::memcpy(memory_.Data(), wav_.Samples.data(), wav_.Samples.size());
        for (ULONG i = 0; i < buffers; ++i) ASSERT_EQ(wave_.AddBuffer(memory_, i * kBufferBytes, kBufferBytes, i), 0u);
        for (ULONG i = 0; i < buffers; ++i) {
            events_.push_back(std::make_unique<tvmme::EventRequest>());
            ASSERT_EQ(events_.back()->Send(wave_.Handle().Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
        }
    }
    // The buffer the next event record names, or -1 when none comes within
    // the time.
    int NextDone(DWORD milliseconds)
    {
        if (next_ >= events_.size()) return -1;
        MMEXLAT_EVENT record{};
        if (events_[next_]->Wait(wave_.Handle().Handle(), milliseconds, &record) != 0) return -1;
        ++next_;
        EXPECT_EQ(record.Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
        EXPECT_EQ(record.Param2, kBufferBytes) << "a buffer comes back whole";
        return int(record.Param1);
    }
    ULONG Position()
    {
        ULONG bytes = 0;
        EXPECT_EQ(wave_.Position(&bytes), 0u);
        return bytes;
    }

    static constexpr const char* kSource = "s16_48k.wav";  // 0.5 s, 16-bit stereo 48 kHz
    static tvsim::Machine* machine;
    static bool booted;
    tvmme::WaveDevice wave_;
    tvmme::WavData wav_ = Stereo48k();
    tvmme::UserBuffer memory_{size_t(kBuffers) * kBufferBytes};
    std::vector<std::unique_ptr<tvmme::EventRequest>> events_;
    size_t next_ = 0;
    std::vector<ULONG> before_;
};

tvsim::Machine* BootedWave::machine = nullptr;
bool BootedWave::booted = false;

// Paused, the stream holds its place; run again, every buffer completes in
// order and the position reaches the end.
TEST_F(BootedWave, PauseAndRunLoseNoBuffer)
{
    Queue();
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    ASSERT_EQ(NextDone(5000), 0);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_PAUSE), 0u);
    const ULONG paused = Position();
    Pause(150);  // fifteen of the card's periods
    EXPECT_EQ(Position(), paused) << "a paused stream does not move";
    EXPECT_LT(paused, kBuffers * kBufferBytes);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    for (ULONG i = 1; i < kBuffers; ++i) EXPECT_EQ(NextDone(5000), int(i));
    EXPECT_EQ(Position(), kBuffers * kBufferBytes);
}

// Stopped mid-stream, the buffer being played goes back to the client
// without an event; the others complete, in order, once the stream runs.
TEST_F(BootedWave, StopReturnsOnlyTheCurrentBuffer)
{
    Queue();
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    ASSERT_EQ(NextDone(5000), 0);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_STOP), 0u);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    std::vector<int> done = {0};
    for (int id = NextDone(5000); id >= 0; id = NextDone(1000)) done.push_back(id);
    const std::string seen = ::testing::PrintToString(done);
    EXPECT_EQ(done.size(), size_t(kBuffers - 1)) << "one buffer returned, the others completed: " << seen;
    for (size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1], done[i]) << "in order: " << seen;
}

// A reset returns every buffer not yet played without an event and leaves a
// stream that plays what comes next.
TEST_F(BootedWave, ResetReturnsEveryBuffer)
{
    Queue();
    // On the manual clock the card plays only as far as the test moves
    // time: the reset comes right after the first buffer, mid-stream,
    // however late this thread runs.
    TvKeSetManualClock(TRUE);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    int first = -1;
    while ((first = NextDone(0)) < 0) TvKeAdvanceClock(10 * 10000);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RESET), 0u);
    TvKeSetManualClock(FALSE);
    // Only buffers that were done before the reset report, in order.
    int last = 0;
    for (int id = NextDone(400); id >= 0; id = NextDone(400)) EXPECT_EQ(id, ++last);
    EXPECT_LT(last, int(kBuffers - 1)) << "the reset came mid-stream";
    EXPECT_EQ(Position(), 0u);
    ASSERT_EQ(wave_.AddBuffer(memory_, 0, kBufferBytes, 77), 0u);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    EXPECT_EQ(NextDone(5000), 77);
}

// A capture records the card's source: what the buffers hold is a stretch
// of the fixture's frames (the first capture on the machine reads it from
// its start), in order, and each buffer comes back full.
TEST_F(BootedWave, CaptureRecordsTheCardsSource)
{
    constexpr ULONG kCaptured = 2;  // 0.4 s of the 0.5 s source
    std::memset(memory_.Data(), 0xAA, size_t(kBuffers) * kBufferBytes);
    wav_.Samples.assign(size_t(kBuffers) * kBufferBytes, 0xAA);
    Queue(true, kCaptured);
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    for (ULONG i = 0; i < kCaptured; ++i) ASSERT_EQ(NextDone(5000), int(i));
    EXPECT_EQ(Position(), kCaptured * kBufferBytes);
    // The fixture's frames: Python's wave module writes the data chunk
    // right after a 44-byte header.
    std::ifstream file(kSource, std::ios::binary);
    const std::string riff((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(riff.size(), 44u);
    ASSERT_EQ(riff.compare(36, 4, "data"), 0);
    const std::string frames = riff.substr(44);
    const std::string captured(reinterpret_cast<const char*>(memory_.Data()), kCaptured * kBufferBytes);
    EXPECT_NE(frames.find(captured), std::string::npos) << "the captured bytes are the source's";
    EXPECT_EQ(BYTE(memory_.Data()[kCaptured * kBufferBytes]), 0xAA) << "nothing written past the buffers";
}

// A format the driver refuses: a clear error for the peer, no stream and
// no driver memory left behind, and the pin takes a good format afterwards.
TEST_F(BootedWave, RefusedFormatsLeaveNoStream)
{
    struct Case {
        const char* name;
        USHORT tag, channels;
        ULONG rate;
        USHORT bits, cbSize;
    };
    static const Case cases[] = {
        {"no channels", 1, 0, 48000, 16, 0},
        {"unknown tag", 0x55, 2, 48000, 16, 0},
        {"short extensible", 0xFFFE, 2, 48000, 16, 10},
        {"unsupported rate", 1, 2, 7000, 16, 0},
        {"no rate", 1, 2, 0, 16, 0},
    };
    const std::vector<ULONG> open = Blocks();  // the pin's own objects
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE record[40] = {};
        const USHORT block = USHORT(c.channels * c.bits / 8);
        const ULONG perSecond = c.rate * block;
        const USHORT fields[9] = {
            c.tag, c.channels, USHORT(c.rate), USHORT(c.rate >> 16), USHORT(perSecond), USHORT(perSecond >> 16),
            block, c.bits,     c.cbSize};
        std::memcpy(record, fields, sizeof fields);
        EXPECT_EQ(wave_.AcquireFormat(record, 18 + c.cbSize, false), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(BlocksOnceSettled(open), open) << "a refused format leaves no stream";
        EXPECT_NE(wave_.SetState(MMEXLAT_STREAM_RUN), 0u) << "no stream to run";
    }
    Queue();
    ASSERT_EQ(wave_.SetState(MMEXLAT_STREAM_RUN), 0u);
    for (ULONG i = 0; i < kBuffers; ++i) EXPECT_EQ(NextDone(5000), int(i));
}

// The peer plays in buffers of whole frames: a buffer size that is not a
// multiple of the frame is cut down to one, so 16 bytes of 4-byte frames
// given 7 bytes a buffer go as four buffers of one frame each, never a
// buffer that ends inside a frame.
TEST_F(BootedWave, BuffersHoldWholeFrames)
{
    // A play of its own, on a handle of its own, as tvsim play's.
    EXPECT_EQ(wave_.Handle().ClosePin(), 0u);
    wave_.Close();
    tvmme::WaveDevice player;
    ASSERT_EQ(player.Open(tvmme::FindSubdevice(u"Wave")), 0u);
    tvmme::WavData four = Stereo48k();
    four.Samples.resize(16);
    std::vector<ULONG> done;
    player.OnBuffer = [&done](const tvmme::WaveReport& report) { done.push_back(report.Bytes); };
    tvmme::WaveReport report;
    EXPECT_EQ(player.Play(four, 2, 7, 2, &report), 0u);
    player.Close();
    EXPECT_EQ(done, (std::vector<ULONG>{4, 8, 12, 16})) << "bytes played after each buffer";
    EXPECT_TRUE(report.InOrder);
    EXPECT_EQ(report.Position, 16u);
    // As TearDown expects it.
    ASSERT_EQ(wave_.Open(tvmme::FindSubdevice(u"Wave")), 0u);
    ASSERT_EQ(wave_.Handle().OpenPin(), 0u);
}

// The MIDI driver's long buffers, as play-midi sends chords: each comes
// back done, and its record is taken then, so that however many a long
// play sends, the driver holds no record of them.
TEST_F(BootedWave, LongMidiBuffersAreTakenBackAsTheyAreDone)
{
    tvmme::MidiDevice midi;
    ASSERT_EQ(midi.Open(tvmme::FindSubdevice(u"MIDI")), 0u);
    ASSERT_EQ(midi.Start(false), 0u);
    const ULONG records = TvPoolOutstandingBlocks(Tag('D', 'd', 'k', ' '));
    for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(midi.SendLong({0x90, 60, 100, 0x80, 60, 0}, i), 0u) << i;
    EXPECT_EQ(TvPoolOutstandingBlocks(Tag('D', 'd', 'k', ' ')), records) << "done records left in the driver";
    EXPECT_EQ(midi.Stop(), 0u);
    midi.Close();
}

}  // namespace
