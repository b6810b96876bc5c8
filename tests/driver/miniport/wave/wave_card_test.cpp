// The wave miniports end to end: user buffers go through the real wave port
// and its stream (scatter/gather, or cyclic over the card's looping buffer),
// the miniport's PCM source and the software card's driver image into the
// card's six-channel sink, which Python's wave module reads back against
// the fixtures (byte for byte at 48 kHz, through scipy's polyphase
// reference at other rates). Capture fills user buffers
// from the card's source. The adapter and miniport installer are doubles
// that hand the miniport the card's wave devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cardrig.h"
#include "engine_doubles.h"
#include "port_doubles.h"
#include "wave_doubles.h"
#include "wavecyclic.h"
#include "wavepci.h"

namespace {

using cardtest::Rig;
using wavetest::FakeInstaller;

std::string Out(const std::string& name)
{
    return std::string(std::getenv("TV_BINARY_DIR")) + "/tests/driver/miniport/wave/" + name;
}
int Python(const std::string& args) { return std::system((std::string(CARD_PYTHON3) + " " + args).c_str()); }
// A check of the card's (six-channel) sink against a fixture from sink frame start.
int CheckSink(const std::string& check, const std::string& sink, const std::string& fixture, uint64_t start)
{
    return Python(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/driver/miniport/wave/sinkcheck.py " + check +
                  " " + sink + " " + fixture + " " + std::to_string(start));
}

// PCM at this format; with a channel mask, as an extensible format.
WAVEFORMATEXTENSIBLE Format(USHORT channels, USHORT bits, ULONG rate, ULONG channelMask)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format = pctest::Pcm(channels, bits, rate);
    if (channelMask != 0) {
        format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.Format.cbSize = sizeof format - sizeof format.Format;
        format.wValidBitsPerSample = bits;
        format.dwChannelMask = channelMask;
        format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return format;
}

IResourceList* CardResources(Rig* rig) { return wavetest::WaveResources(rig->card->BasePort(), rig->card->Irq()); }

class WaveCardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Python(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/wave/make_fixtures.py " + Out("")),
                  0);
        tvcard::CardDescription d;
        d.Sink = Out("wave_card_sink.wav");
        d.Source = Out("s16_48k.wav");
        d.SinkChannels = 6;
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
    }
    static void TearDownTestSuite() { Rig::Finish(); }

    void SetUp() override
    {
        for (ULONG tag : kTags) blocks_.push_back(TvPoolOutstandingBlocks(tag));
        installer_.components[0] = rig->waveOut;
        installer_.components[1] = rig->waveIn;
        installer_.adapter.device = &rig->device.fdo;
        user_ = static_cast<PUCHAR>(TvUserAlloc(kUserBytes));
        ASSERT_NE(user_, nullptr);
    }
    void TearDown() override
    {
        Close();
        if (user_ != nullptr) TvUserFree(user_);
        for (size_t i = 0; i < kTags.size(); ++i)
            EXPECT_EQ(TvPoolOutstandingBlocks(kTags[i]), blocks_[i]) << "blocks of tag " << i << " left in pool";
        EXPECT_EQ(installer_.Refs(), 1);
        EXPECT_EQ(installer_.adapter.Refs(), 1);
    }

    // The port over a new miniport, and a stream of it at this format (and
    // the cbSize bytes that follow it).
    // cyclic: the cyclic miniport under the cyclic port.
    NTSTATUS Open(const WAVEFORMATEX& format, BOOL capture, bool cyclic = false)
    {
        IUnknown* miniport = nullptr;
        EXPECT_EQ((cyclic ? CreateMiniportWaveCyclicQ7X : CreateMiniportWavePciQ7X)(&miniport, GUID_NULL, nullptr,
                                                                                    NonPagedPool),
                  STATUS_SUCCESS);
        EXPECT_EQ(PcNewPort(&port_, cyclic ? CLSID_PortWaveCyclic : CLSID_PortWavePci), STATUS_SUCCESS);
        IResourceList* resources = CardResources(rig);
        NTSTATUS status = port_->Init(nullptr, nullptr, miniport, &installer_, resources);
        resources->Release();
        miniport->Release();
        if (!NT_SUCCESS(status)) return status;
        EXPECT_EQ(port_->QueryInterface(IID_IPortExt, reinterpret_cast<void**>(&ext_)), STATUS_SUCCESS);
        IUnknown* unknown = nullptr;
        EXPECT_EQ(ext_->NewIrpTarget(&unknown), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IPortWavePciStreamExt, reinterpret_cast<void**>(&stream_)),
                  STATUS_SUCCESS);
        unknown->Release();
        return stream_->AcquireStream(&format, capture);
    }
    void Close()
    {
        if (stream_ != nullptr) {
            stream_->SetState(MMEXLAT_STATE_RESET);
            stream_->ReleaseStream();
            EXPECT_EQ(stream_->Release(), 0u);
            stream_ = nullptr;
        }
        // The port and its miniport hold each other until the port lets go.
        if (ext_ != nullptr) {
            ext_->ReleaseChildren();
            ext_->Release();
        }
        ext_ = nullptr;
        if (port_ != nullptr) {
            EXPECT_EQ(port_->Release(), 0u);
        }
        port_ = nullptr;
    }

    // The fixture's sample data, read by Python's wave module.
    std::vector<char> Frames(const std::string& fixture)
    {
        const std::string raw = Out("frames.raw");
        EXPECT_EQ(Python("-c \"import sys,wave; w=wave.open(sys.argv[1]); "
                         "open(sys.argv[2],'wb').write(w.readframes(w.getnframes()))\" " +
                         fixture + " " + raw),
                  0);
        std::ifstream in(raw, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Adds the data as count buffers of about equal size (whole frames),
    // the first at 0x234 into a page; contexts 1, 2, ...
    void AddBuffers(const std::vector<char>& data, ULONG count, ULONG frame)
    {
        ASSERT_LE(data.size() + 0x234, kUserBytes);
        std::memcpy(user_ + 0x234, data.data(), data.size());
        const ULONG frames = ULONG(data.size()) / frame;
        ULONG at = 0;
        for (ULONG i = 0; i < count; ++i) {
            const ULONG end = i + 1 == count ? ULONG(data.size()) : (frames * (i + 1) / count) * frame;
            ASSERT_EQ(stream_->AddBuffer(user_ + 0x234 + at, end - at, reinterpret_cast<PVOID>(ULONG_PTR(i + 1)),
                                         tap_.Client()),
                      STATUS_SUCCESS);
            sizes_.push_back(end - at);
            at = end;
        }
    }
    // Runs the card until every buffer added came back, or ticks run out.
    std::vector<MMEXLAT_EVENT> RunUntilDone(unsigned maxTicks)
    {
        std::vector<MMEXLAT_EVENT> events;
        for (unsigned t = 0; t < maxTicks && events.size() < sizes_.size(); ++t) {
            rig->Ticks(1);
            for (const MMEXLAT_EVENT& e : tap_.Take()) events.push_back(e);
        }
        return events;
    }
    void ExpectAllDoneInOrder(const std::vector<MMEXLAT_EVENT>& events)
    {
        ASSERT_EQ(events.size(), sizes_.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].Message, MMEXLAT_MSG_WAVE_BUFFER_DONE);
            EXPECT_EQ(events[i].Param1, i + 1);
            EXPECT_EQ(events[i].Param2, sizes_[i]);
        }
    }
    ULONG PositionBytes()
    {
        MMTIME_POSITION p = {TIME_BYTES, 0};
        EXPECT_EQ(stream_->GetProperty(PCSTREAM_PROPERTY_POSITION, &p, sizeof p), STATUS_SUCCESS);
        return p.Value;
    }

    static constexpr ULONG kUserBytes = 128 * PAGE_SIZE;
    const std::vector<ULONG> kTags = {TV_TAG_OBJECT, TV_TAG_CREATE, TV_TAG_DDK, TV_POOL_TAG('T', 'v', 'H', 'b')};
    static Rig* rig;
    FakeInstaller installer_;
    IPort* port_ = nullptr;
    IPortExt* ext_ = nullptr;
    IPortWavePciStreamExt* stream_ = nullptr;
    PUCHAR user_ = nullptr;
    pctest::EventTap tap_;
    std::vector<ULONG> sizes_;
    std::vector<ULONG> blocks_;
};
Rig* WaveCardTest::rig = nullptr;

// Through either miniport: the cyclic port copies the buffers into the
// card's looping buffer as the card plays it.
TEST_F(WaveCardTest, FixturesPlayThroughTheMiniportIntoTheSink)
{
    struct Case {
        const char* fixture;
        USHORT channels, bits;
        ULONG rate;
        ULONG channelMask;  // nonzero: sent as an extensible format
        const char* check;  // how the sink is compared
        bool cyclic;
        ULONG buffers;
    } cases[] = {
        {"s16_48k.wav", 2, 16, 48000, 0, "equal", false, 5},
        {"s16_6ch_48k.wav", 6, 16, 48000, 0x3F, "equal", false, 5},
        {"s16_44k.wav", 2, 16, 44100, 0, "resample", false, 5},
        {"u8_11k.wav", 1, 8, 11025, 0, "resample", false, 5},
        {"s16_48k.wav", 2, 16, 48000, 0, "equal", true, 5},
        {"s16_48k.wav", 2, 16, 48000, 0, "equal", true, 40},  // buffers shorter than a notification
        {"s16_6ch_48k.wav", 6, 16, 48000, 0x3F, "equal", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.cyclic ? " cyclic, " : " scatter/gather, ") +
                     std::to_string(c.buffers) + " buffers");
        sizes_.clear();
        const std::string fixture = Out(c.fixture);
        const std::vector<char> data = Frames(fixture);
        const WAVEFORMATEXTENSIBLE format = Format(c.channels, c.bits, c.rate, c.channelMask);
        ASSERT_EQ(Open(format.Format, FALSE, c.cyclic), STATUS_SUCCESS);
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        AddBuffers(data, c.buffers, c.channels * c.bits / 8);
        std::vector<MMEXLAT_EVENT> events = RunUntilDone(200);
        ExpectAllDoneInOrder(events);
        EXPECT_EQ(PositionBytes(), data.size()) << "the position reaches the file's length";
        Close();
        // What the card's converter held back plays out: the sink grows
        // until it is all written.
        for (uint64_t written = 0; written != rig->card->GetAccount().SinkFrames;) {
            written = rig->card->GetAccount().SinkFrames;
            rig->Ticks(1);
        }
        rig->card->Flush();
        EXPECT_EQ(CheckSink(c.check, rig->card->Description().Sink, fixture, start), 0);
    }
}

TEST_F(WaveCardTest, PauseStopAndResetLoseNoBuffer)
{
    // Through either port.
    for (bool cyclic : {false, true}) {
        SCOPED_TRACE(cyclic ? "cyclic" : "scatter/gather");
        sizes_.clear();
        const std::vector<char> data = Frames(Out("s16_48k.wav"));
        ASSERT_EQ(Open(pctest::Pcm(2, 16, 48000), FALSE, cyclic), STATUS_SUCCESS);
        AddBuffers(data, 6, 4);
        rig->Ticks(3);
        // Paused, the card plays nothing and no buffer completes.
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_PAUSE), STATUS_SUCCESS);
        std::vector<MMEXLAT_EVENT> before = tap_.Take();
        const ULONG paused = PositionBytes();
        rig->Ticks(10);
        EXPECT_EQ(tap_.Take().size(), 0u);
        EXPECT_EQ(PositionBytes(), paused);
        // Run again: every buffer completes, in order.
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
        std::vector<MMEXLAT_EVENT> after = RunUntilDone(200);
        before.insert(before.end(), after.begin(), after.end());
        ExpectAllDoneInOrder(before);

        // A reset mid-stream gives every queued buffer back without playing it;
        // the same buffers then play whole.
        sizes_.clear();
        AddBuffers(data, 6, 4);
        rig->Ticks(4);
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
        tap_.Take();
        rig->Ticks(4);
        EXPECT_EQ(tap_.Take().size(), 0u) << "nothing completes after a reset";
        sizes_.clear();
        const uint64_t start = rig->card->GetAccount().SinkFrames;
        AddBuffers(data, 6, 4);
        ExpectAllDoneInOrder(RunUntilDone(200));
        Close();
        rig->card->Flush();
        EXPECT_EQ(CheckSink("equal", rig->card->Description().Sink, Out("s16_48k.wav"), start), 0);
    }
}

// Each pool allocation on a buffer's way through either port, from its
// AddBuffer (which starts the stream) to its completion, refused in turn:
// the buffer is refused whole, or it plays and comes back with its event.
TEST_F(WaveCardTest, AnAcceptedBufferAlwaysComesBack)
{
    for (bool cyclic : {false, true}) {
        SCOPED_TRACE(cyclic ? "cyclic" : "scatter/gather");
        ULONG refusals = 0;
        for (ULONG pass = 0; pass < 50; ++pass) {
            sizes_.clear();
            ASSERT_EQ(Open(pctest::Pcm(2, 16, 48000), FALSE, cyclic), STATUS_SUCCESS);
            TvPoolFailAllocationAfter(TV_TAG_DDK, pass);
            const NTSTATUS added = stream_->AddBuffer(user_, 4800, reinterpret_cast<PVOID>(1), tap_.Client());
            if (NT_SUCCESS(added)) sizes_.push_back(4800);
            const std::vector<MMEXLAT_EVENT> events = RunUntilDone(50);
            const bool refused = TvPoolPendingFailures() == 0;
            TvPoolFailNextAllocations(0);
            if (NT_SUCCESS(added)) {
                ExpectAllDoneInOrder(events);
            } else {
                ++refusals;
                EXPECT_EQ(added, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << pass;
                EXPECT_TRUE(events.empty()) << "allocation " << pass;
            }
            Close();
            if (!refused) break;
        }
        EXPECT_GE(refusals, 1u);
    }
}

TEST_F(WaveCardTest, CaptureFillsUserBuffersFromTheSource)
{
    const std::vector<char> expect = Frames(Out("s16_48k.wav"));
    const std::string source(expect.begin(), expect.end());
    // 0.1 s a pass: the card's source (0.5 s) goes on where the last
    // capture left it. Scatter/gather: the card fills the mapped pages;
    // cyclic: it records round the cyclic buffer (more than twice) and the
    // port copies out of it.
    const ULONG total = 48000 / 10 * 4;
    for (bool cyclic : {false, true}) {
        SCOPED_TRACE(cyclic ? "cyclic" : "scatter/gather");
        ASSERT_EQ(Open(pctest::Pcm(2, 16, 48000), TRUE, cyclic), STATUS_SUCCESS);
        std::memset(user_, 0xAA, kUserBytes);
        sizes_.clear();
        for (ULONG i = 0; i < 4; ++i) {
            ASSERT_EQ(stream_->AddBuffer(user_ + 0x234 + i * total / 4, total / 4,
                                         reinterpret_cast<PVOID>(ULONG_PTR(i + 1)), tap_.Client()),
                      STATUS_SUCCESS);
            sizes_.push_back(total / 4);
        }
        // Recording starts when the client says so.
        rig->Ticks(3);
        EXPECT_EQ(tap_.Take().size(), 0u);
        ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RUN), STATUS_SUCCESS);
        ExpectAllDoneInOrder(RunUntilDone(200));
        EXPECT_EQ(PositionBytes(), total) << "the position counts the bytes recorded";
        Close();
        // The card captures its source from where its clock stood: the bytes
        // are a stretch of the source, whole and in order.
        const std::string captured(reinterpret_cast<const char*>(user_ + 0x234), total);
        EXPECT_NE(source.find(captured), std::string::npos) << "the captured bytes are the source's";
        EXPECT_EQ(user_[0x234 + total], 0xAA) << "nothing written past the buffers";
    }
}

// With 3D the render pin's stream is the environmental source: a stream
// without 3D use gets an emitter of its own, whose voice plays the buffers
// the engine's stream source holds, and a reset gives every one back with
// no mapping, item or descriptor left.
TEST_F(WaveCardTest, ThreeDRenderPlaysThroughTheStreamsOwnEmitterAndResetGivesAllBack)
{
    AudioDeviceDouble audio(rig->os);
    wavetest::NoLines mixer;
    wavetest::NoPlugins plugins;
    installer_.adapter.tvDevice = &audio;
    installer_.mixer = &mixer;
    installer_.plugins = &plugins;
    installer_.flags = 3;
    const std::vector<char> data = Frames(Out("s16_48k.wav"));
    ASSERT_EQ(Open(pctest::Pcm(2, 16, 48000), FALSE), STATUS_SUCCESS);
    AddBuffers(data, 6, 4);
    rig->Ticks(20);
    EXPECT_GT(tap_.Take().size(), 0u) << "the emitter's voice plays";
    EXPECT_GT(PositionBytes(), 0u);
    ASSERT_EQ(stream_->SetState(MMEXLAT_STATE_RESET), STATUS_SUCCESS);
    rig->Ticks(4);
    EXPECT_EQ(tap_.Take().size(), 0u) << "a reset completes nothing";
    Close();
    installer_.flags = 1;
    EXPECT_EQ(mixer.refs, 1);
    EXPECT_EQ(plugins.refs, 1);
    EXPECT_EQ(audio.refs, 1u);
}

TEST_F(WaveCardTest, BadFormatsLeaveNoStream)
{
    struct Case {
        const char* what;
        WAVEFORMATEX format;
        BOOL capture;
    } cases[] = {
        {"no channels", pctest::Pcm(0, 16, 48000), FALSE},
        {"unsupported rate", pctest::Pcm(2, 16, 7000), FALSE},
        {"24-bit the card cannot play", pctest::Pcm(2, 24, 48000), FALSE},
        {"unknown tag",
         [] {
             WAVEFORMATEX f = pctest::Pcm(2, 16, 48000);
             f.wFormatTag = 0x55;
             return f;
         }(),
         FALSE},
        {"extensible without room for its part",
         [] {
             WAVEFORMATEX f = pctest::Pcm(2, 16, 48000);
             f.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
             return f;
         }(),
         FALSE},
        {"six-channel capture", pctest::Pcm(6, 16, 48000), TRUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Open(c.format, c.capture), STATUS_INVALID_PARAMETER) << c.what;
        Close();
    }
}

TEST_F(WaveCardTest, InitNeedsPortInterruptAndBothDevices)
{
    IUnknown* miniport = nullptr;
    ASSERT_EQ(CreateMiniportWavePciQ7X(&miniport, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    IMiniportWavePci* wave = nullptr;
    ASSERT_EQ(miniport->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<void**>(&wave)), STATUS_SUCCESS);
    IServiceGroup* group = reinterpret_cast<IServiceGroup*>(1);
    EXPECT_EQ(wave->Init(&installer_, nullptr, nullptr, &group), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(group, nullptr) << "the miniport hands out no service group";
    installer_.components[1] = nullptr;
    IPort* port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    IResourceList* resources = CardResources(rig);
    EXPECT_EQ(port->Init(nullptr, nullptr, miniport, &installer_, resources), STATUS_UNSUCCESSFUL);
    resources->Release();
    EXPECT_EQ(port->Release(), 0u);
    void* power = nullptr;
    EXPECT_EQ(miniport->QueryInterface(IID_IPowerNotify, &power), STATUS_SUCCESS);
    static_cast<IUnknown*>(power)->Release();
    wave->Release();
    EXPECT_EQ(miniport->Release(), 0u);
}

}  // namespace
