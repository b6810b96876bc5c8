// MIDI through real requests: short messages the user-mode driver sends
// land in the card's recorded Standard MIDI File as mido reads it back, and
// bytes the card receives reach the user-mode driver as the short messages
// mido decoded from the same bytes (tests/data/portclass/midi_streams.txt).
#include <algorithm>

#include "midi_fixture.h"
#include "mmepeer.h"
#include "xlat_adapter.h"

namespace {

using namespace xlattest;

constexpr ULONG MIM_DATA = 0x3C3;
constexpr ULONG MIM_LONGDATA = 0x3C4;
constexpr ULONG MOM_DONE = 0x3C9;
// General MIDI on.
const std::vector<BYTE> kSysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

class MidiTest : public XlatTest {
protected:
    void SetUp() override
    {
        XlatTest::SetUp();
        ASSERT_EQ(midi_.Open(tvmme::FindSubdevice(u"MIDI")), 0u);
    }
    void TearDown() override
    {
        midi_.Close();
        XlatTest::TearDown();
    }
    tvmme::MidiDevice midi_;
};

TEST_F(MidiTest, OutputReachesTheCardsRecorder)
{
    tvcard::CardDescription d;
    d.MidiOut = OutFile("midi_out.mid");
    OpenCard(d);
    ASSERT_EQ(midi_.Start(false), 0u);
    for (ULONG message : {0x00403C90UL, 0x000012C5UL}) ASSERT_EQ(midi_.Send(message), 0u);
    // A long message (General MIDI on) between two short ones.
    ASSERT_EQ(midi_.SendLong({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), 0u);
    ASSERT_EQ(midi_.Send(0x00003C80UL), 0u);
    ASSERT_EQ(midi_.Stop(), 0u);
    EXPECT_EQ(Account().MidiOutBytes, 3u + 2u + 6u + 3u);
    midi_.Close();
    CloseCard();
    EXPECT_EQ(
        Python(SourceDir() + "/tests/platform/hw/checkwav.py midi " + d.MidiOut + " 903c40 c512 f07e7f0901f7 803c00"),
        0);
}

// The stream's one property (1) is taken both ways and touches nothing;
// any other id fails with the stream's status (filter_test).
TEST_F(MidiTest, PropertiesReachTheStream)
{
    midi_.Close();
    tvmme::Filter filter;
    ASSERT_EQ(filter.Open(tvmme::FindSubdevice(u"MIDI")), 0u);
    ASSERT_EQ(filter.OpenPin(), 0u);
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM, 0), 0u);
    tvmme::UserBuffer data(sizeof(ULONG));
    std::memset(data.Data(), 0xA5, sizeof(ULONG));
    for (ULONG code : {IOCTL_MMEXLAT_MIDI_SET_PROPERTY, IOCTL_MMEXLAT_MIDI_GET_PROPERTY})
        EXPECT_EQ(filter.Request(code, 1, data.Address(), sizeof(ULONG)), 0u);
    EXPECT_EQ(data.Data()[0], 0xA5);
}

// A long message sent through an output pin comes back done with the
// context it was queued with.
TEST_F(MidiTest, SentLongMessageComesBackWithItsContext)
{
    tvcard::CardDescription d;
    d.MidiOut = OutFile("midi_long_out.mid");
    OpenCard(d);
    midi_.Close();
    tvmme::Filter filter;
    ASSERT_EQ(filter.Open(tvmme::FindSubdevice(u"MIDI")), 0u);
    ASSERT_EQ(filter.OpenPin(), 0u);
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIDI_ACQUIRE_STREAM, 0), 0u);
    tvmme::EventRequest done;
    ASSERT_EQ(done.Send(filter.Handle(), IOCTL_MMEXLAT_MIDI_EVENT), 0u);
    tvmme::UserBuffer data(kSysex.size());
    std::memcpy(data.Data(), kSysex.data(), kSysex.size());
    ASSERT_EQ(filter.Request(IOCTL_MMEXLAT_MIDI_ADD_BUFFER, ULONG(kSysex.size()), data.Address(), 0x51), 0u);
    MMEXLAT_EVENT record{};
    ASSERT_EQ(done.Wait(filter.Handle(), 0, &record), 0u);
    EXPECT_EQ(record.Message, MOM_DONE);
    EXPECT_EQ(record.Param1, 0x51u) << "the buffer's context";
    EXPECT_EQ(record.Param2, kSysex.size());
    EXPECT_EQ(Account().MidiOutBytes, kSysex.size());
    filter.Close();
}

// A capture pin keeps its buffers for input: none is written to the card,
// and a system-exclusive message the card receives fills the buffer, which
// comes back with its context.
TEST_F(MidiTest, CapturePinFillsItsBuffersWithInput)
{
    tvcard::CardDescription d;
    d.MidiOut = OutFile("midi_capture_out.mid");
    d.MidiIn = kSysex;
    OpenCard(d);
    ASSERT_EQ(midi_.Start(true), 0u);
    ASSERT_EQ(midi_.AddInputBuffer(16, 0x52), 0u);
    ASSERT_EQ(Account().MidiOutBytes, 0u) << "an input buffer is not played";
    MMEXLAT_EVENT record{};
    std::vector<BYTE> filled;
    DWORD error = 1;
    RunProgram(1, [&] {
        do error = midi_.Receive(INFINITE, &record);
        while (error == 0 && record.Message == MIM_DATA);
        filled = midi_.TakeInputBuffer(0x52, ULONG(kSysex.size()));
        // The next event request is this thread's to cancel.
        if (error == 0) error = midi_.Stop();
    });
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(record.Message, MIM_LONGDATA);
    EXPECT_EQ(record.Param1, 0x52u);
    EXPECT_EQ(record.Param2, kSysex.size());
    EXPECT_EQ(filled, kSysex);
}

TEST_F(MidiTest, InputReachesTheUserModeDriver)
{
    // The first stream of the fixture up to its first system-exclusive
    // message, and the short messages mido found there.
    const std::vector<pctest::Stream> streams = pctest::LoadFixture();
    ASSERT_FALSE(streams.empty());
    const pctest::Stream& stream = streams[0];
    std::vector<ULONG> want;
    for (const auto& [sysex, value] : stream.shorts) {
        if (sysex) break;
        want.push_back(value);
    }
    const auto end = std::find(stream.in.begin(), stream.in.end(), 0xF0);
    ASSERT_FALSE(want.empty());
    tvcard::CardDescription d;
    d.MidiIn = std::vector<uint8_t>(stream.in.begin(), end);
    OpenCard(d);

    std::vector<ULONG> got;
    DWORD error = 1;
    RunProgram(1, [&] {
        error = midi_.Start(true);
        while (error == 0 && got.size() < want.size()) {
            MMEXLAT_EVENT record{};
            error = midi_.Receive(INFINITE, &record);
            if (error == 0 && record.Message == MIM_DATA) got.push_back(record.Param2);
        }
        if (error == 0) error = midi_.Stop();
    });
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(got, want);
}

}  // namespace
