// The external MIDI miniport through the real MIDI port over the software
// card: output at the card's recorder as mido splits the bytes sent, input
// the card receives at a capture stream (announced only while it runs), and
// the resources it accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "midi_doubles.h"
#include "miniuart.h"

namespace {

using cardtest::Rig;
using namespace miditest;

// Runs the miniport from CreateMiniportMidiUartQ7X between two ends: a client or port above it,
// and below it either the software card or device doubles put in the installer's components. A
// test binds components 0 and 1 first, because a start without the input component fails. The
// output and input tests then go through Start and a stream with an event tap, while the
// announcement test calls Init and NewStream itself so that it can supply its own port. The card
// is shared by the whole suite, and so is its recording file.
constexpr ULONG MIM_DATA = 0x3C3;

class UartMiniportTest : public MidiCardTest {
protected:
    // The file name has to match the one passed to midi_check.py, which reads back what the card
    // recorded.
    static void SetUpTestSuite() { StartCard("uart_miniport.mid"); }
    // The card's MIDI out and in bound as components 0 and 1.
    static void BindCard(Filter& f)
    {
        f.installer->BindCard(0, IID_IhaMidiOutDevice, u"MIDI");
        f.installer->BindCard(1, IID_IhaMidiInDevice, u"MIDI");
    }
};

TEST_F(UartMiniportTest, OutputReachesTheCardsRecorder)
{
    Filter f(CreateMiniportMidiUartQ7X);
    BindCard(f);
    ASSERT_EQ(f.Start(Resources::PortOnly), STATUS_SUCCESS);
    pctest::EventTap tap;
    IPortMidiStreamExt* stream = OpenRunningStream(f, FALSE, tap);
    ASSERT_NE(stream, nullptr);
    // Short messages are packed with the status in the low byte: 0x00643E91 goes out as 91 3E 64.
    // The status C1 takes one data byte, so 0x00000AC1 must go out as C1 0A, without a trailing
    // zero.
    for (ULONG message : {0x00643E91UL, 0x00000AC1UL}) ASSERT_EQ(stream->Data(message), STATUS_SUCCESS);
    // One buffer carries a complete system exclusive message, F0 to F7, followed by the short
    // message 81 3E 00, so the stream has to cope with both kinds in a single write.
    const Bytes buffer = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7, 0x81, 0x3E, 0x00};
    auto* user = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
    std::memcpy(user, buffer.data(), buffer.size());
    ASSERT_EQ(stream->AddBuffer(user, ULONG(buffer.size()), nullptr), STATUS_SUCCESS);
    // Closing comes before the free because the stream was handed this user memory, and before the
    // flush because the stop sends the reset bytes expected at the end of the recording.
    pctest::CloseMidiStream(&stream, tap);
    TvUserFree(user);
    Rig::Current()->card->Flush();
    // The expected bytes in sending order: 913e64 and c10a from Data, then the twelve bytes of the
    // buffer.
    const std::string sent = "913e64c10af043104c00007e00f7813e00" + AllNotesOff();  // then the stop's reset
    const std::string check = std::string(CARD_PYTHON3) + " " + cardtest::SourceDir() +
                              "/tests/driver/miniport/midi/midi_check.py " + cardtest::Out("uart_miniport.mid") + " " +
                              sent;
    // The script reports through its exit code, so a Python that cannot be started fails the test
    // as well.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// Bytes the card receives reach the capture stream's client as short
// messages, in order.
TEST_F(UartMiniportTest, InputReachesACaptureStream)
{
    Filter f(CreateMiniportMidiUartQ7X);
    BindCard(f);
    ASSERT_EQ(f.Start(Resources::PortAndInterrupt), STATUS_SUCCESS);
    pctest::EventTap tap;
    IPortMidiStreamExt* stream = OpenRunningStream(f, TRUE, tap);
    ASSERT_NE(stream, nullptr);
    auto* user = static_cast<UCHAR*>(TvUserAlloc(PAGE_SIZE));
    // Four 256-byte buffers take the first 1024 bytes of the page, and the index passed with each
    // one tells them apart.
    for (ULONG i = 0; i < 4; ++i)
        ASSERT_EQ(stream->AddBuffer(user + i * 256, 256, reinterpret_cast<PVOID>(ULONG_PTR(i))), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
    // Drops the events gathered so far, so that the list below holds only what follows the input.
    tap.Take();
    // Two three-byte messages surround a two-byte one, so the split has to follow the status byte:
    // C2 11 becomes 0x000011C2 and must not swallow the 80 that follows.
    const Bytes bytes = {0x90, 0x40, 0x7F, 0xC2, 0x11, 0x80, 0x40, 0x00};
    Rig::Current()->card->ReceiveMidi(bytes.data(), bytes.size());
    Rig::Current()->Ticks(2);
    TvKeAdvanceClock(10000000);  // the port's delayed service
    std::vector<ULONG> got;
    // Events other than short data are skipped, since the tap may also hold other notifications.
    for (const MMEXLAT_EVENT& r : tap.Take())
        if (r.Message == MIM_DATA) got.push_back(r.Param2);
    EXPECT_EQ(got, (std::vector<ULONG>{0x007F4090, 0x000011C2, 0x00004080}));
    pctest::CloseMidiStream(&stream, tap);
    TvUserFree(user);
}

// A MIDI port that counts the miniport's announcements.
class CountingPort : public pctest::UnusedPortMethods<IPortMidi> {
public:
    int notifies = 0;
    void STDMETHODCALLTYPE Notify(IServiceGroup*) override { ++notifies; }
    // Does nothing, so input reaches this port only as a count and nobody reads it before the test
    // does.
    void STDMETHODCALLTYPE RegisterServiceGroup(IServiceGroup*) override {}

private:
    std::vector<const GUID*> Known() const override { return {&IID_IUnknown, &IID_IPortMidi}; }
};

// Input is announced to the port only while the capture stream runs; what
// came before waits in the client and is read with the next input.
TEST_F(UartMiniportTest, InputIsAnnouncedOnlyWhileRunning)
{
    Filter f(CreateMiniportMidiUartQ7X);
    BindCard(f);
    // The miniport is created by hand instead of through Start, which leaves Init free to take the
    // counting port.
    ASSERT_EQ(CreateMiniportMidiUartQ7X(&f.miniport, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    CountingPort* port = new CountingPort;
    IResourceList* resources = NewResources(Resources::PortOnly);
    IServiceGroup* group = nullptr;
    ASSERT_EQ(f.Mini()->Init(f.installer, resources, port, &group), STATUS_SUCCESS);
    resources->Release();
    ASSERT_NE(group, nullptr);
    // This reference is dropped here because NewStream below writes another group into the same
    // variable.
    group->Release();
    IMiniportMidiStream* capture = nullptr;
    ASSERT_EQ(f.Mini()->NewStream(&capture, nullptr, NonPagedPool, 2, TRUE, nullptr, &group), STATUS_SUCCESS);
    group->Release();

    auto deliver = [&](const Bytes& bytes) {
        Rig::Current()->card->ReceiveMidi(bytes.data(), bytes.size());
        Rig::Current()->Ticks(2);
    };
    // The expected count is a running total: it stays 0 through acquire and pause, and the two
    // bytes received in run raise it to 1.
    const struct {
        KSSTATE state;
        Bytes in;
        int notifies;
    } steps[] = {
        {KSSTATE_ACQUIRE, {0x90, 0x3C, 0x40}, 0},
        {KSSTATE_PAUSE, {0x80, 0x3C, 0x00}, 0},
        {KSSTATE_RUN, {0xC3, 0x07}, 1},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(capture->SetState(step.state), STATUS_SUCCESS);
        deliver(step.in);
        EXPECT_EQ(port->notifies, step.notifies) << "state " << step.state;
    }
    BYTE got[16];
    ULONG count = 0;
    ASSERT_EQ(capture->Read(got, sizeof got, &count), STATUS_SUCCESS);
    // One read returns 3 + 3 + 2 = 8 bytes in order of arrival, so nothing received before run was
    // lost.
    EXPECT_EQ(Bytes(got, got + count), (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0xC3, 0x07}));
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(capture->SetState(s), STATUS_SUCCESS);
    capture->Release();
    // A count of 0 shows that the stream and Init left no reference behind. The pointer is then
    // cleared because its object is gone.
    EXPECT_EQ(f.miniport->Release(), 0u);
    f.miniport = nullptr;
    // Checked last: the miniport was given this port in Init, so the count reaches 0 only if the
    // miniport let go of it.
    EXPECT_EQ(port->Release(), 0u);
}

// The resources the miniport accepts, one row each.
TEST_F(UartMiniportTest, ResourceMatrix)
{
    const struct {
        const char* what;
        Resources resources;
        NTSTATUS status;
    } rows[] = {
        {"one port range", Resources::PortOnly, STATUS_SUCCESS},
        {"a port range and an interrupt", Resources::PortAndInterrupt, STATUS_SUCCESS},
        {"two interrupts", Resources::TwoInterrupts, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a DMA channel", Resources::Dma, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"an empty port range", Resources::EmptyPort, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"two port ranges", Resources::TwoPorts, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no port range", Resources::NoPort, STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const auto& row : rows) {
        Filter f(CreateMiniportMidiUartQ7X);
        BindCard(f);
        // Taken after binding and before the start, so the comparison covers only references taken
        // by the start itself.
        const LONG adapterRefs = f.installer->adapter->Refs();
        EXPECT_EQ(f.Start(row.resources), row.status) << row.what;
        // Only refused rows are compared, because a filter that started may rightly keep
        // references.
        if (!NT_SUCCESS(row.status)) {
            EXPECT_EQ(f.installer->adapter->Refs(), adapterRefs) << row.what << ": nothing held";
        }
    }
}

// Each direction refuses the other's call; a failed read is a failure with
// nothing read; a missing direction fails Init; the pins follow the caps.
TEST_F(UartMiniportTest, StreamsAndPins)
{
    Device* out = new Device;
    // The two directions get different instance counts to show both outcomes: 0 here gives pin 0 a
    // maximum of 1, while 2 on the input gives pin 2 the unlimited value 0xFFFFFFFF.
    out->caps.Instances = 0;
    out->caps.Channels = 16;
    InDevice* in = new InDevice;
    in->caps.Instances = 2;
    in->caps.Technology = 3;
    Filter f(CreateMiniportMidiUartQ7X);
    f.installer->components[0] = out;
    f.installer->components[1] = in;
    ASSERT_EQ(f.Start(Resources::PortOnly), STATUS_SUCCESS);
    EXPECT_EQ(f.Pin(0).MaxFilterInstanceCount, 1u);
    EXPECT_EQ(f.Pin(2).MaxFilterInstanceCount, 0xFFFFFFFFu);
    EXPECT_EQ(f.Pin(0).MinFilterInstanceCount, 0u);
    const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(f.Pin(2).KsPinDescriptor.DataRanges[0]);
    EXPECT_EQ(range->Technology, KSMUSIC_TECHNOLOGY_PORT);
    EXPECT_EQ(f.Pin(1).KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(f.Pin(3).KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);

    IMiniportMidiStream* render = f.NewStream();
    IMiniportMidiStream* capture = nullptr;
    IServiceGroup* group = nullptr;
    ASSERT_EQ(f.Mini()->NewStream(&capture, nullptr, NonPagedPool, 2, TRUE, nullptr, &group), STATUS_SUCCESS);
    EXPECT_NE(group, nullptr) << "a capture stream gets the service group";
    if (group != nullptr) group->Release();
    BYTE buffer[8];
    // Starts at a value no call here should return, so the later check for 0 proves that the count
    // was really written.
    ULONG count = 99;
    EXPECT_EQ(render->Read(buffer, sizeof buffer, &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(capture->Write(buffer, sizeof buffer, &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(capture->Read(buffer, sizeof buffer, &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(render->Write(buffer, 3, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    render->Release();
    capture->Release();

    Filter half(CreateMiniportMidiUartQ7X);
    // Only the output is present, so Init must refuse the filter although its resources are
    // acceptable.
    half.installer->components[0] = new Device;
    EXPECT_EQ(half.Start(Resources::PortOnly), STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
