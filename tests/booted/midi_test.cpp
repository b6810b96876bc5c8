// MIDI from user mode on the booted default machine: the NT4 user-mode
// driver opens the MIDI subdevice the shipped audio driver registered (the
// external MIDI miniport on the card's MIDI out and in), plays short and
// long messages into the card's MIDI recorder, whose Standard MIDI File
// holds what mido's own parser splits the bytes sent into, and receives
// what the card's MIDI input gets as the short and system-exclusive
// messages mido decoded from the same bytes
// (tests/data/portclass/midi_streams.txt).
#include <string>
#include <vector>

#include "booted.h"
#include "midi_fixture.h"
#include "midisender.h"
#include "mmepeer.h"

namespace {

using booted::Booted;
using booted::Hex;

constexpr ULONG kMimData = 0x3C3, kMimLongData = 0x3C4;  // MIM_DATA, MIM_LONGDATA
constexpr USHORT kModMidiPort = 1;                       // MOD_MIDIPORT

class BootedMidi : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        ASSERT_EQ(midi_.Open(tvmme::FindSubdevice(u"MIDI")), 0u);
    }
    void TearDown() override { midi_.Close(); }
    tvmme::MidiDevice midi_;
};

TEST_F(BootedMidi, CapabilitiesAreThoseOfAMidiPort)
{
    MIDIOUTCAPSW out{};
    ASSERT_EQ(midi_.OutCaps(&out), 0u);
    EXPECT_EQ(out.wTechnology, kModMidiPort);
    EXPECT_EQ(out.dwSupport, 0u);
    MIDIINCAPSW in{};
    ASSERT_EQ(midi_.InCaps(&in), 0u);
    EXPECT_EQ(in.dwSupport, 0u);
}

// Short messages (note on, program change, pitch bend, note off), a system
// exclusive message and a long buffer of three channel messages reach the
// card's recorder in order.
TEST_F(BootedMidi, ShortAndLongMessagesReachTheCardsRecorder)
{
    const tvcard::Account before = Card()->GetAccount();
    ASSERT_EQ(midi_.Start(false), 0u);
    booted::MidiSender sender(&midi_);
    sender.Short(0x00403C90, 3);
    sender.Short(0x000012C5, 2);
    sender.Long({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 0x1234);
    sender.Short(0x004000E0, 3);
    sender.Long({0x90, 0x3E, 0x40, 0x90, 0x43, 0x40, 0x80, 0x3E, 0x00}, 0x1234);
    sender.Short(0x00003C80, 3);
    EXPECT_EQ(Card()->GetAccount().MidiOutBytes - before.MidiOutBytes, sender.Sent().size());

    Card()->Flush();
    const std::string file = booted::OutputDir() + "/card-midi.mid";
    std::string out;
    EXPECT_EQ(booted::Python("tests/driver/miniport/midi/midi_check.py", file + " " + Hex(sender.Sent()), &out), 0)
        << out;
    ASSERT_EQ(midi_.Stop(), 0u);
}

// The first stream of the fixture, short and system-exclusive messages
// with real-time bytes between, arrives as MIM_DATA and as MIM_LONGDATA in
// the buffers queued for it, in mido's order.
TEST_F(BootedMidi, InputFromTheCardReachesTheUserModeDriver)
{
    const std::vector<pctest::Stream> streams = pctest::LoadFixture();
    ASSERT_FALSE(streams.empty());
    const pctest::Stream& stream = streams[0];
    ASSERT_FALSE(stream.sysexes.empty());

    ASSERT_EQ(midi_.Start(true), 0u);
    for (ULONG i = 0; i < stream.sysexes.size(); ++i) ASSERT_EQ(midi_.AddInputBuffer(256, 0x100 + i), 0u);
    Card()->ReceiveMidi(stream.in.data(), stream.in.size());
    // (is system exclusive, packed message or index) as the fixture lists them.
    std::vector<std::pair<bool, ULONG>> got;
    std::vector<std::vector<UCHAR>> sysexes;
    while (got.size() < stream.shorts.size()) {
        MMEXLAT_EVENT record{};
        ASSERT_EQ(midi_.Receive(10000, &record), 0u) << got.size() << " of " << stream.shorts.size();
        if (record.Message == kMimData) got.push_back({false, record.Param2});
        if (record.Message == kMimLongData) {
            got.push_back({true, ULONG(sysexes.size())});
            sysexes.push_back(midi_.TakeInputBuffer(record.Param1, record.Param2));
            EXPECT_EQ(record.Param1, 0x100 + got.back().second) << "buffers come back in order";
        }
    }
    EXPECT_EQ(got, stream.shorts);
    EXPECT_EQ(sysexes, stream.sysexes);
    ASSERT_EQ(midi_.Stop(), 0u);
}

}  // namespace
