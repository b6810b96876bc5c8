// Wave pins through real requests: a WAV file played with several buffers
// and two pending event requests comes out of the card's sink unchanged
// (read back with Python's wave); a source is recorded through a capture
// stream; a reset returns every buffer without an event; a handle closed
// mid-stream without closing its pin leaves nothing behind; two threads
// racing on one handle stay clean.
#include <cmath>
#include <thread>

#include "mmepeer.h"
#include "xlat_adapter.h"

namespace {

using namespace xlattest;

constexpr ULONG kFrames = 12000;      // a quarter of a second at 48 kHz
constexpr ULONG kBufferBytes = 4800;  // 1,200 stereo 16-bit frames, cut at pages
constexpr ULONG kBuffers = 4;
constexpr ULONG kEvents = 2;

class WaveTest : public XlatTest {
protected:
    void SetUp() override
    {
        XlatTest::SetUp();
        fixture_ = OutFile("wave_fixture.wav");
        ASSERT_EQ(Python(SourceDir() + "/tests/data/card/make_wav.py " + fixture_ +
                         " --kind noise --seed 23 --frames " + std::to_string(kFrames)),
                  0);
        ASSERT_EQ(wave_.Open(tvmme::FindSubdevice(u"Wave")), 0u);
        wave_.WaitLimit = INFINITE;  // the clock is the test's
    }
    void TearDown() override
    {
        wave_.Close();
        XlatTest::TearDown();
    }
    // A pin with a stereo 16-bit 48 kHz stream.
    void OpenStream(bool capture)
    {
        ASSERT_EQ(wave_.Handle().OpenPin(), 0u);
        tvmme::WavData format;
        format.Channels = 2;
        format.Bits = 16;
        format.Rate = 48000;
        ASSERT_EQ(wave_.Acquire(format, capture), 0u);
    }

    tvmme::WaveDevice wave_;
    std::string fixture_;
};

TEST_F(WaveTest, PlayedFileComesOutOfTheSinkUnchanged)
{
    tvcard::CardDescription d;
    d.Sink = OutFile("wave_play_sink.wav");
    OpenCard(d);
    tvmme::WavData wav;
    ASSERT_EQ(tvmme::ReadWav(fixture_, &wav), 0u);
    tvmme::WaveReport report;
    DWORD error = 1;
    RunProgram(kEvents, [&] { error = wave_.Play(wav, kBuffers, kBufferBytes, kEvents, &report); });
    ASSERT_EQ(error, 0u);
    const ULONG total = kFrames * 4;
    EXPECT_EQ(report.Buffers, (total + kBufferBytes - 1) / kBufferBytes);
    EXPECT_EQ(report.Bytes, total);
    EXPECT_TRUE(report.InOrder) << "buffer-done events in the order the buffers went";
    // Read through the position property after every buffer-done event.
    EXPECT_TRUE(report.PositionsInOrder);
    EXPECT_EQ(report.Position, total) << "the position reached the end of the data";
    const tvcard::Account account = Account();
    EXPECT_EQ(account.DmaFaults, 0u);
    EXPECT_TRUE(account.FirstUnderrunSinkFrame < 0 || account.FirstUnderrunSinkFrame >= int64_t(kFrames))
        << "the card never ran dry before the end";
    CloseCard();
    EXPECT_EQ(Python(SourceDir() + "/tests/platform/hw/checkwav.py equal " + d.Sink + " " + fixture_), 0);
}

TEST_F(WaveTest, RecordedFileIsTheCardsSource)
{
    tvcard::CardDescription d;
    d.Source = fixture_;
    OpenCard(d);
    tvmme::WavData wav;
    wav.Channels = 2;
    wav.Bits = 16;
    wav.Rate = 48000;
    tvmme::WaveReport report;
    DWORD error = 1;
    RunProgram(kEvents, [&] { error = wave_.Record(&wav, kFrames, kBuffers, kBufferBytes, &report); });
    ASSERT_EQ(error, 0u);
    EXPECT_TRUE(report.InOrder);
    EXPECT_EQ(report.Bytes, kFrames * 4);
    const std::string recorded = OutFile("wave_recorded.wav");
    ASSERT_EQ(tvmme::WriteWav(recorded, wav), 0u);
    EXPECT_EQ(Python("-c \"import sys,wave; a=wave.open(sys.argv[1]); b=wave.open(sys.argv[2]); "
                     "sys.exit(0 if a.getparams()[:3]==b.getparams()[:3] and "
                     "a.readframes(a.getnframes())==b.readframes(b.getnframes()) else 1)\" " +
                     recorded + " " + fixture_),
              0)
        << "the recorded frames are the source's";
}

TEST_F(WaveTest, ResetReturnsEveryBufferWithoutAnEvent)
{
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    tvmme::EventRequest first, second;
    ASSERT_EQ(first.Send(filter.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
    ASSERT_EQ(second.Send(filter.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
    const ULONG blocks = TvPoolTotalBlocks();
    tvmme::UserBuffer buffers(3 * kBufferBytes);
    for (ULONG i = 0; i < 3; ++i)
        ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffers.Address() + i * kBufferBytes, i),
                  0u);
    EXPECT_GT(TvPoolTotalBlocks(), blocks);
    EXPECT_GT(TvHalMapRegisterBlocks(), 0u);
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, MMEXLAT_STREAM_RESET), 0u);
    TvKeAdvanceClock(500000);
    EXPECT_EQ(TvPoolTotalBlocks(), blocks) << "every buffer's pages, headers and MDLs given back";
    EXPECT_EQ(TvHalMapRegisterBlocks(), 0u) << "and its map registers";
    EXPECT_EQ(TvIoPendingUserRequests(), 2u) << "no buffer-done event";
    MMEXLAT_EVENT record{};
    EXPECT_EQ(first.Wait(filter.Handle(), 0, &record), DWORD(WAIT_TIMEOUT));
    // The stream plays on afterwards: a new buffer completes the first request.
    OpenCard(tvcard::CardDescription{});
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffers.Address(), 7), 0u);
    for (int i = 0; i < 10 && TvIoPendingUserRequests() == 2; ++i) TvKeAdvanceClock(100000);
    ASSERT_EQ(second.Pending(), true);
    ASSERT_EQ(first.Wait(filter.Handle(), 0, &record), 0u);
    EXPECT_EQ(record.Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
    EXPECT_EQ(record.Param1, 7u);
    EXPECT_EQ(record.Param2, kBufferBytes);
    EXPECT_EQ(record.Param3, 0u);
}

// Each state request reaches the miniport's stream as the kernel-streaming
// state of the same name (5 is the scatter/gather stream's second run
// value); a buffer queued while paused leaves the stream paused.
TEST_F(WaveTest, StateRequestsReachTheMiniportStream)
{
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    ASSERT_NE(gTick.Streams[0], nullptr);
    tvmme::UserBuffer buffer(kBufferBytes);
    static const struct {
        ULONG Request;
        KSSTATE Want;
    } kSteps[] = {
        {MMEXLAT_STREAM_RUN, KSSTATE_RUN},  {MMEXLAT_STREAM_PAUSE, KSSTATE_PAUSE}, {MMEXLAT_STREAM_RUN, KSSTATE_RUN},
        {MMEXLAT_STREAM_STOP, KSSTATE_STOP}, {MMEXLAT_STREAM_PAUSE, KSSTATE_PAUSE}, {MMEXLAT_STREAM_STOP, KSSTATE_STOP},
        {5, KSSTATE_RUN},                    {MMEXLAT_STREAM_RESET, KSSTATE_STOP},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.Request);
        ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, step.Request), 0u);
        EXPECT_EQ(gTick.Streams[0]->State, step.Want);
        if (step.Want == KSSTATE_PAUSE) {
            ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffer.Address(), 1), 0u);
            EXPECT_EQ(gTick.Streams[0]->State, KSSTATE_PAUSE) << "a paused stream waits for its run";
        }
    }
}

// An extensible format fills the acquire record's 40 bytes exactly (18 and
// a cbSize of 22) and is taken; one byte more is refused (filter_test).
TEST_F(WaveTest, AFormatFillingItsFortyBytesIsTaken)
{
    ASSERT_EQ(wave_.Handle().OpenPin(), 0u);
    tvmme::WavData format;
    format.Channels = 2;
    format.Bits = 16;
    format.Rate = 48000;
    format.ChannelMask = 3;
    BYTE record[40];
    ASSERT_EQ(tvmme::WaveFormatOf(format, record), 40u);
    EXPECT_EQ(wave_.AcquireFormat(record, 40, false), 0u);
}

// Closing the pin resets its stream: every queued buffer comes back with
// its map registers before the handle goes; the filter's reference on the
// port goes with the handle.
TEST_F(WaveTest, ClosingThePinGivesBackItsBuffersAndTheHandleItsPort)
{
    // The references on the port while only the handle's filter holds one.
    IPort* port = gAdapter.Ports[0];
    port->AddRef();
    const ULONG opened = port->Release();
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    const ULONG blocks = TvPoolTotalBlocks();
    tvmme::UserBuffer buffers(3 * kBufferBytes);
    for (ULONG i = 0; i < 3; ++i)
        ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffers.Address() + i * kBufferBytes, i),
                  0u);
    EXPECT_GT(TvHalMapRegisterBlocks(), 0u);
    ASSERT_EQ(filter.ClosePin(), 0u);
    EXPECT_EQ(TvHalMapRegisterBlocks(), 0u) << "map registers freed at the pin's close";
    EXPECT_LT(TvPoolTotalBlocks(), blocks) << "the buffers' pages, headers and MDLs and the stream given back";
    wave_.Close();
    port->AddRef();
    EXPECT_EQ(port->Release(), opened - 1) << "the handle's close dropped the filter's and the pin's references";
}

// A closed pin has given its miniport stream back while its handle stays
// open: another handle takes the card's one playback stream.
TEST_F(WaveTest, AClosedPinLetsAnotherHandleTakeTheStream)
{
    OpenStream(false);
    tvmme::WaveDevice other;
    ASSERT_EQ(other.Open(tvmme::FindSubdevice(u"Wave")), 0u);
    ASSERT_EQ(other.Handle().OpenPin(), 0u);
    tvmme::WavData format;
    format.Channels = 2;
    format.Bits = 16;
    format.Rate = 48000;
    EXPECT_EQ(other.Acquire(format, false), DWORD(ERROR_NO_SYSTEM_RESOURCES)) << "the card's stream is taken";
    ASSERT_EQ(wave_.Handle().ClosePin(), 0u);
    EXPECT_EQ(other.Acquire(format, false), 0u);
    other.Close();
}

// The volume property reaches the miniport's volume node as 1/65536 dB per
// channel and reads back as the MME volume word; an id the stream does not
// know fails with its status and leaves the caller's data alone.
TEST_F(WaveTest, StreamPropertiesReachTheStream)
{
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    tvmme::UserBuffer data(sizeof(ULONG));
    const ULONG left = 0xFFFF, right = 0x8000;
    const ULONG word = right << 16 | left;
    std::memcpy(data.Data(), &word, sizeof word);
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_SET_PROPERTY, MMEXLAT_PROPERTY_VOLUME, data.Address(), sizeof word),
              0u);
    // 20 log10(level / 65535) dB, in 1/65536 dB, truncated.
    const auto db = [](ULONG level) { return LONG(std::trunc(20 * std::log10(level / 65535.0) * 65536)); };
    EXPECT_EQ(pctest::gVolume.levels[0], db(left));
    EXPECT_NEAR(pctest::gVolume.levels[1], db(right), 1);

    std::memset(data.Data(), 0, sizeof word);
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_GET_PROPERTY, MMEXLAT_PROPERTY_VOLUME, data.Address(), sizeof word),
              0u);
    ULONG read = 0;
    std::memcpy(&read, data.Data(), sizeof read);
    EXPECT_EQ(read & 0xFFFF, left);
    EXPECT_NEAR(double(read >> 16), double(right), 1);

    std::memset(data.Data(), 0xA5, sizeof word);
    for (ULONG code : {IOCTL_MMEXLAT_WAVE_SET_PROPERTY, IOCTL_MMEXLAT_WAVE_GET_PROPERTY})
        EXPECT_EQ(filter.Request(code, 9, data.Address(), sizeof word), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(data.Data()[0], 0xA5);
}

TEST_F(WaveTest, HandleClosedMidStreamLeavesNothingBehind)
{
    OpenCard(tvcard::CardDescription{});
    const ULONG objects = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    tvmme::UserBuffer buffers(kBuffers * kBufferBytes);
    {
        tvmme::EventRequest first, second;
        ASSERT_EQ(first.Send(filter.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
        ASSERT_EQ(second.Send(filter.Handle(), IOCTL_MMEXLAT_WAVE_EVENT), 0u);
        for (ULONG i = 0; i < kBuffers; ++i)
            ASSERT_EQ(
                filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffers.Address() + i * kBufferBytes, i),
                0u);
        TvKeAdvanceClock(100000);  // the card holds mappings of the first buffers
        EXPECT_GT(TvHalMapRegisterBlocks(), 0u);
        EXPECT_GT(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects);
        // No IOCTL_MMEXLAT_CLOSE_PIN: the handle goes, its requests cancelled.
        wave_.Close();
    }
    TvKeAdvanceClock(100000);
    EXPECT_EQ(TvHalMapRegisterBlocks(), 0u);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects - 1)
        << "the filter went with its handle, and no pin, stream or client is left";
    // The fixture checks every other pool block and pending request.
}

TEST_F(WaveTest, RacingStateAndBuffersOnOneHandleStayClean)
{
    OpenStream(false);
    tvmme::Filter& filter = wave_.Handle();
    tvmme::UserBuffer buffers(8 * kBufferBytes);
    std::thread states([&] {
        static const ULONG kStates[] = {MMEXLAT_STREAM_RUN, MMEXLAT_STREAM_PAUSE, MMEXLAT_STREAM_STOP,
                                        MMEXLAT_STREAM_RESET};
        for (int i = 0; i < 200; ++i) filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, kStates[i % 4]);
    });
    for (int i = 0; i < 200; ++i)
        filter.Request(IOCTL_MMEXLAT_WAVE_ADD_BUFFER, kBufferBytes, buffers.Address() + (i % 8) * kBufferBytes, i);
    states.join();
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_WAVE_SET_STATE, MMEXLAT_STREAM_RESET), 0u);
    EXPECT_EQ(TvHalMapRegisterBlocks(), 0u);
}

}  // namespace
