// The MIDI port end to end through the software card's device model: the
// double miniport reads and writes the card's MIDI register. Input the card
// receives must reach the client as the short and system-exclusive messages
// mido decoded from the same bytes; output must land in the card's recorded
// Standard MIDI File as mido reads it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_slot.h"
#include "cardmodel.h"
#include "hal.h"
#include "midi_fixture.h"
#include "port_doubles.h"
#include "resources_fixture.h"

namespace {

using pctest::Bytes;
using pctest::EventTap;
using pctest::MidiMiniportDouble;

// Events carry these numbers in Message. For MIM_DATA the packed message is in Param2; for
// MIM_LONGDATA Param1 is the buffer's context and Param2 its byte count; for MOM_DONE Param1 is
// the context.
constexpr ULONG MIM_DATA = 0x3C3, MIM_LONGDATA = 0x3C4, MOM_DONE = 0x3C9;

class MidiCardTest : public pctest::PoolCheckedTest {
protected:
    void SetUp() override
    {
        PoolCheckedTest::SetUp();
        // The earlier clock mode is kept, so that TearDown can put it back for the tests that
        // follow.
        wasManual_ = TvKeSetManualClock(TRUE);
        miniport_ = new MidiMiniportDouble;
        ASSERT_EQ(PcNewServiceGroup(&miniport_->group, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortMidi), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(nullptr, nullptr, miniport_, nullptr, nullptr), STATUS_SUCCESS);
        user_ = static_cast<PUCHAR>(TvUserAlloc(kUserBytes));
        ASSERT_NE(user_, nullptr);
    }
    void TearDown() override
    {
        // The stream goes before the card, because the miniport behind it still holds the card's
        // base port.
        CloseStream();
        CloseCard();
        // An ASSERT in SetUp returns early and leaves the later pointers null, yet TearDown still
        // runs; hence the null checks.
        if (miniport_ != nullptr) {
            miniport_->group->Release();
            miniport_->Release();
        }
        if (port_ != nullptr) {
            EXPECT_EQ(port_->Release(), 0u);
        }
        if (user_ != nullptr) TvUserFree(user_);
        TvKeSetManualClock(wasManual_);
        PoolCheckedTest::TearDown();
    }

    // A card receiving these bytes, and a stream of the port on it.
    void Open(const tvcard::CardDescription& d, bool capture)
    {
        pctest::NewCard(d, &card_);
        ASSERT_NE(card_, nullptr);
        // The miniport must know the card's port before a stream is opened and run on it, since
        // its reads and writes go there.
        miniport_->cardBase = card_->BasePort();
        pctest::OpenMidiStream(port_, &stream_);
        ASSERT_NE(stream_, nullptr);
        ASSERT_EQ(stream_->AcquireStream(capture, tap_.Client()), STATUS_SUCCESS);
        // An output stream is left as AcquireStream made it; the output test sends data without a
        // SetState call.
        if (capture) {
            ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
        }
    }
    void CloseStream() { pctest::CloseMidiStream(&stream_, tap_); }
    // Closes the card's files.
    void CloseCard()
    {
        // A test may have closed the card itself before TearDown calls this again; the null
        // pointer makes the second call do nothing.
        if (card_ == nullptr) return;
        tvcard::Card::Destroy(card_);
        card_ = nullptr;
    }

    // With 4096-byte pages this is 16384 bytes, or 16 input buffers of kBuffer bytes.
    static constexpr ULONG kUserBytes = 4 * PAGE_SIZE;
    static constexpr ULONG kBuffer = 1024;
    tvcard::Card* card_ = nullptr;
    MidiMiniportDouble* miniport_ = nullptr;
    IPort* port_ = nullptr;
    IPortMidiStreamExt* stream_ = nullptr;
    PUCHAR user_ = nullptr;
    EventTap tap_;
    BOOLEAN wasManual_ = FALSE;
};

TEST_F(MidiCardTest, InputFromTheCardMatchesWhatMidoDecodes)
{
    const std::vector<pctest::Stream> streams = pctest::LoadFixture();
    ASSERT_EQ(streams.size(), 12u) << "fixture tests/data/portclass/midi_streams.txt";
    for (size_t n = 0; n < streams.size(); ++n) {
        // A new stream and card for each fixture entry keep running status or a half-read message
        // from leaking into the next one.
        CloseStream();
        CloseCard();
        tvcard::CardDescription d;
        d.MidiIn = std::vector<uint8_t>(streams[n].in.begin(), streams[n].in.end());
        Open(d, true);
        // The context is the buffer's index, so a returned context i leads back to the bytes at
        // user_ + i * kBuffer.
        for (ULONG i = 0; i < kUserBytes / kBuffer; ++i)
            ASSERT_EQ(stream_->AddBuffer(user_ + i * kBuffer, kBuffer, reinterpret_cast<PVOID>(ULONG_PTR(i))),
                      STATUS_SUCCESS);
        // The card holds the bytes; the service group's deferred call reads them.
        miniport_->group->RequestDelayedService(0);
        // The request above only queues the deferred call; it has to run here, before the card's
        // account and the events are looked at.
        TvKeRunDpcs();
        EXPECT_EQ(card_->GetAccount().MidiInBytes, streams[n].in.size());

        // Each system-exclusive message fills its own buffer, posted at its end.
        std::vector<std::pair<ULONG, Bytes>> got, want;
        // Both kinds of message go into one list, so their order is compared too: a short message
        // has a value and no bytes, a system-exclusive one has value 0 and its bytes.
        for (const MMEXLAT_EVENT& r : tap_.Take()) {
            ASSERT_TRUE(r.Message == MIM_DATA || r.Message == MIM_LONGDATA) << std::hex << r.Message;
            if (r.Message == MIM_DATA)
                got.push_back({r.Param2, {}});
            else
                got.push_back({0, Bytes(user_ + r.Param1 * kBuffer, user_ + r.Param1 * kBuffer + r.Param2)});
        }
        // For a system-exclusive entry the value is an index into sysexes, not a packed message.
        for (const auto& [sysex, value] : streams[n].shorts)
            want.push_back(sysex ? std::pair<ULONG, Bytes>{0, streams[n].sysexes[value]}
                                 : std::pair<ULONG, Bytes>{value, {}});
        EXPECT_EQ(got, want) << "stream " << n;
    }
}

TEST_F(MidiCardTest, OutputReachesTheCardsRecorder)
{
    tvcard::CardDescription d;
    d.MidiOut = pctest::CardOut("midi_card_out.mid");
    Open(d, false);
    // Packed messages go out lowest byte first: 0x00403C90 is written as 90 3C 40, and 0x000012C5
    // as C5 12, two bytes.
    for (ULONG message : {0x00403C90UL, 0x000012C5UL}) ASSERT_EQ(stream_->Data(message), STATUS_SUCCESS);
    const Bytes sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    std::memcpy(user_, sysex.data(), sysex.size());
    ASSERT_EQ(stream_->AddBuffer(user_, ULONG(sysex.size()), reinterpret_cast<PVOID>(5)), STATUS_SUCCESS);
    // 0x00003C80 still takes three bytes, 80 3C 00: the zero is a data byte the status calls for.
    for (ULONG message : {0x004000E3UL, 0x00003C80UL}) ASSERT_EQ(stream_->Data(message), STATUS_SUCCESS);
    const std::vector<MMEXLAT_EVENT> done = tap_.Take();
    // The four short messages post no event; the one event belongs to the buffer with context 5.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Message, MOM_DONE);
    EXPECT_EQ(done[0].Param1, 5u);
    EXPECT_EQ(card_->GetAccount().MidiOutBytes, 3u + 2u + 6u + 3u + 3u);
    // Closing the card closes its recording, which must be complete before the script below reads
    // it.
    CloseStream();
    CloseCard();
    const std::string check = std::string(CARD_PYTHON3) + " " + std::getenv("TV_SOURCE_DIR") +
                              "/tests/platform/hw/checkwav.py midi " + d.MidiOut +
                              " 903c40 c512 f07e7f0901f7 e30040 803c00";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
