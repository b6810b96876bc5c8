// MIDI automation on the booted default machine, with the plug-in host's
// image published: the NT4 user-mode MIDI driver plays into the automation
// renderer's MIDI subdevice (the request translator, the MIDI port, the
// external MIDI miniport on the driver core's automation output device),
// and the card's effects engine keeps, per named port, exactly the channel
// messages mido's own parser splits the bytes sent into; packed messages
// the engine's input endpoint is handed reach a running capture stream in
// order, and a structured client of the automation input device as short
// messages and system-exclusive buffers; an endpoint that goes away and the engine's shutdown leave the
// devices answering errors. One machine per program; the last test takes
// the endpoints away.
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "booted.h"
#include "midisender.h"
#include "mmepeer.h"
#include "tvhwsim.h"

namespace {

using booted::Booted;
using booted::Hex;

constexpr ULONG kMimData = 0x3C3;  // MIM_DATA

// The port-name string id the card's content gives automation port k.
GUID PortName(ULONG port)
{
    return {0x7A1E0B46, USHORT(0x10 + port), 0x4E0A, {0x9F, 0x3B, 0x2C, 0x5A, 0x0D, 0x1E, 0x4B, 0x01}};
}

class BootedMidiAuto : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        fx_ = static_cast<ITvHwSimFxMidi*>(booted::CardComponent(IID_IhaPluginEngine, IID_ITvHwSimFxMidi));
        ASSERT_NE(fx_, nullptr);
        Sent();  // what an earlier test left
        ASSERT_EQ(midi_.Open(tvmme::FindSubdevice(u"MidiAutoFx")), 0u);
    }
    void TearDown() override
    {
        midi_.Close();
        if (fx_ != nullptr) fx_->Release();
    }
    std::vector<TVHWSIMMIDISENT> Sent()
    {
        std::vector<TVHWSIMMIDISENT> sent(TVHWSIM_MIDI_SENT_KEPT);
        sent.resize(fx_->TakeSent(sent.data(), ULONG(sent.size()), nullptr));
        return sent;
    }
    ITvHwSimFxMidi* fx_ = nullptr;
    tvmme::MidiDevice midi_;
};

// Notes, controllers and a program change on several channels, short and
// several to a long buffer, and a system-exclusive message: the engine's
// output endpoint gets mido's channel messages, in order, each on the port
// its channel names, and nothing for the system exclusive. Then running
// status, which this mido's parser does not apply (it drops the data
// bytes): the messages MIDI 1.0 makes of them, by its data-byte counts.
TEST_F(BootedMidiAuto, ChannelMessagesReachTheEnginesNamedPorts)
{
    ASSERT_EQ(midi_.Start(false), 0u);
    booted::MidiSender sender(&midi_);
    sender.Short(0x00403C90, 3);  // note on, channel 0
    sender.Short(0x00074AB3, 3);  // controller 0x4A on channel 3
    sender.Long({0xB3, 0x4B, 0x10, 0xB3, 0x4C, 0x20});
    sender.Long({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    sender.Short(0x000005CF, 2);  // program change, channel 15
    sender.Long({0x9A, 0x3E, 0x40, 0xEA, 0x00, 0x40, 0x8A, 0x3E, 0x00});
    sender.Short(0x00003C80, 3);

    std::string want;
    ASSERT_EQ(booted::Python("tests/booted/midiauto_mido.py", Hex(sender.Sent()), &want), 0) << want;
    std::ostringstream got;
    std::vector<ULONG> ports;
    for (const TVHWSIMMIDISENT& s : Sent()) {
        got << std::hex << s.port << " " << s.message << "\n";
        ports.push_back(s.port);
    }
    EXPECT_EQ(got.str(), want);
    for (ULONG port : ports) {
        GUID name{};
        ASSERT_EQ(fx_->GetPortName(FALSE, port, &name), S_OK);
        EXPECT_EQ(name, PortName(port)) << "port " << port;
    }

    // clang-format off
    ASSERT_EQ(midi_.SendLong({0xB3, 0x4C, 0x20, 0x4D, 0x7F,     // controllers: two data bytes each
                              0xC5, 0x01, 0x02,                 // program changes: one
                              0xD6, 0x30, 0x31,                 // channel pressure: one
                              0x9A, 0x43, 0x40, 0x43, 0x00}),   // notes: two
              0u);
    const std::vector<std::pair<ULONG, ULONG>> kRunning = {
        {3, 0x204CB3}, {3, 0x7F4DB3}, {5, 0x01C5}, {5, 0x02C5},
        {6, 0x30D6}, {6, 0x31D6}, {10, 0x40439A}, {10, 0x00439A},
    };
    // clang-format on
    std::vector<std::pair<ULONG, ULONG>> running;
    for (const TVHWSIMMIDISENT& s : Sent()) running.push_back({s.port, s.message});
    EXPECT_EQ(running, kRunning);
    ASSERT_EQ(midi_.Stop(), 0u);
}

// Packed messages handed to the engine's input endpoint arrive at the
// user-mode driver as MIM_DATA in order, each its status and data bytes
// only: what a packed event holds past its first message is not read.
TEST_F(BootedMidiAuto, EngineInputReachesACaptureStream)
{
    ASSERT_EQ(midi_.Start(true), 0u);
    // clang-format off
    const struct {
        ULONG injected;
        ULONG received;
    } kCases[] = {
        {0x00403C90, 0x00403C90},  // note on
        {0x00207BB5, 0x00207BB5},  // controller
        {0x000011C2, 0x000011C2},  // program change
        {0x004000E1, 0x004000E1},  // pitch bend
        {0x7F403C90, 0x00403C90},  // a stray fourth byte
        {0x00003C80, 0x00003C80},  // note off
    };
    // clang-format on
    ASSERT_GT(fx_->InjectMidi(kCases[0].injected), 0u) << "the capture stream's client is advised";
    for (size_t i = 1; i < sizeof kCases / sizeof kCases[0]; ++i) fx_->InjectMidi(kCases[i].injected);
    for (const auto& c : kCases) {
        MMEXLAT_EVENT record{};
        ASSERT_EQ(midi_.Receive(10000, &record), 0u);
        EXPECT_EQ(record.Message, kMimData);
        EXPECT_EQ(record.Param2, c.received) << std::hex << c.injected;
    }
    ASSERT_EQ(midi_.Stop(), 0u);
    EXPECT_EQ(fx_->InjectMidi(0x00403C90), 0u) << "a stopped stream's client is no longer advised";
}

// What a structured client of the automation input reports, in order.
struct Report {
    ULONG kind;
    ULONG data;
    stHaMidiBufferTag* buffer;
    std::vector<BYTE> bytes;  // the buffer's bytes as reported
    ULONG time;
};
using Reports = std::vector<Report>;

void STDMETHODCALLTYPE Structured(IhaMidiInStructuredClient* client, ULONG kind, ULONG data, stHaMidiBufferTag* buffer,
                                  ULONG time)
{
    std::vector<BYTE> bytes;
    if (buffer != nullptr) bytes.assign(buffer->Data, buffer->Data + buffer->Used);
    static_cast<Reports*>(client->GetUserData())->push_back({kind, data, buffer, bytes, time});
}

// The structured client of the driver core's automation input, driven as
// a miniport would drive it, with no capture stream open: packed events of
// the card's engine become short messages and system-exclusive buffers,
// stamped in the machine's milliseconds since Start; a system byte inside
// a system exclusive comes at once; Stop hands back the partly filled
// buffer and Reset the queued ones.
TEST_F(BootedMidiAuto, EngineInputReachesAStructuredClient)
{
    // The automation input: the one MIDI-in device that is shut down
    // explicitly (the card's own is not).
    auto* device = static_cast<IhaMidiInDevice*>(booted::DriverComponent(IID_IhaMidiInDevice, IID_ITvExplicit));
    ASSERT_NE(device, nullptr);
    IhaMidiInStructuredClient* client = nullptr;
    ASSERT_EQ(device->CreateStructuredClient(Structured, &client), S_OK);
    device->Release();
    Reports reports;
    client->SetUserData(&reports);
    BYTE bytes[5][8] = {};
    stHaMidiBufferTag buffers[5] = {{bytes[0], 4, 0, nullptr},
                                    {bytes[1], 4, 0, nullptr},
                                    {bytes[2], 8, 0, nullptr},
                                    {bytes[3], 8, 0, nullptr},
                                    {bytes[4], 8, 0, nullptr}};
    for (stHaMidiBufferTag& b : buffers) ASSERT_EQ(client->AddBuffer(&b), S_OK);
    EXPECT_EQ(fx_->InjectMidi(0x00403C90), 0u) << "not advised before Start";
    ASSERT_EQ(client->Start(), S_OK);

    // Each event's four bytes go through the parser lowest first.
    // A note; its zero byte waits for a second one under running status.
    EXPECT_EQ(fx_->InjectMidi(0x00403C90), 1u) << "the one client advised";
    booted::Pass(200000);         // 20 ms of machine time
    fx_->InjectMidi(0x097F7EF0);  // a system exclusive drops the waiting note, fills the first buffer
    fx_->InjectMidi(0xF7030201);  // and ends in the second
    fx_->InjectMidi(0xFE7E7EF0);  // a system exclusive with active sensing inside
    fx_->InjectMidi(0xF77F7F7F);
    fx_->InjectMidi(0x7F7E7DF0);  // left unfinished in the fourth buffer
    ASSERT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(fx_->InjectMidi(0x00403C90), 0u) << "a stopped client is no longer advised";
    ASSERT_EQ(client->Reset(), S_OK);

    // clang-format off
    const struct {
        ULONG kind, data;
        int buffer;  // index into buffers, or -1
        std::vector<BYTE> bytes;
    } kWant[] = {
        {HAMIDIIN_SHORT,         0x00403C90, -1, {}},
        {HAMIDIIN_BUFFERDONE,    0,          0,  {0xF0, 0x7E, 0x7F, 0x09}},
        {HAMIDIIN_BUFFERDONE,    0,          1,  {0x01, 0x02, 0x03, 0xF7}},
        {HAMIDIIN_SHORT,         0xFE,       -1, {}},
        {HAMIDIIN_BUFFERDONE,    0,          2,  {0xF0, 0x7E, 0x7E, 0x7F, 0x7F, 0x7F, 0xF7}},
        {HAMIDIIN_BUFFERPARTIAL, 0,          3,  {0xF0, 0x7D, 0x7E, 0x7F}},
        {HAMIDIIN_BUFFERDONE,    0,          4,  {}},
    };
    // clang-format on
    ASSERT_EQ(reports.size(), std::size(kWant));
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].kind, kWant[i].kind);
        EXPECT_EQ(reports[i].data, kWant[i].data);
        EXPECT_EQ(reports[i].buffer, kWant[i].buffer < 0 ? nullptr : &buffers[kWant[i].buffer]);
        EXPECT_EQ(reports[i].bytes, kWant[i].bytes);
    }
    EXPECT_EQ(reports[0].time, 0u) << "stamped at once after Start";
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i].time, 20u) << i;
    EXPECT_EQ(client->Release(), 0u);
}

// Last: the endpoints go away (the clients let go of them), then the
// engine announces its shutdown (the devices let go of it). Output is
// refused at the miniport without a message reaching the engine, a
// capture stream cannot start, and nothing is left advised.
TEST_F(BootedMidiAuto, EndpointGoneAndEngineShutdownLeaveErrors)
{
    ASSERT_EQ(midi_.Start(false), 0u);
    ASSERT_EQ(midi_.Send(0x00403C90), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_GT(fx_->DropEndpoints(), 0u) << "the open stream's client was told";
    EXPECT_NE(midi_.Send(0x00403C91), 0u);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(midi_.Stop(), 0u);

    EXPECT_EQ(fx_->RaiseEngineEvent(TVHWSIM_ENGINE_SHUTDOWN), 2u) << "both automation devices were advised";
    EXPECT_EQ(fx_->RaiseEngineEvent(TVHWSIM_ENGINE_SHUTDOWN), 0u) << "and unadvised themselves";
    EXPECT_NE(midi_.Start(true), 0u);
    EXPECT_EQ(fx_->InjectMidi(0x00403C90), 0u);
}

}  // namespace
