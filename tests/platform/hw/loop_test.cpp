// The card's looping buffers over a caller's contiguous memory mapped for
// the bus, as a cyclic buffer's owner has it: capture buffers the card
// fills from its source over and over, and AC-3 buffers of the pass-through
// device whose IEC 61937 bursts (made by ffmpeg's spdif muxer) reach the
// output unchanged.
#include "cardrig.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "expool.h"
#include "tvnew.h"

using cardtest::MakeWav;
using cardtest::Rig;

namespace {

ULONG ObjectBlocks() { return TvPoolOutstandingBlocks(TV_POOL_TAG('P', 'c', 'N', 'w')); }

// Contiguous pages and the mapping record that names them.
struct Mapped {
    Mapped(Rig* rig, ULONG bytes) : rig(rig)
    {
        run = rig->os->AllocContiguousPages(bytes, &rig->device);
        EXPECT_NE(run, nullptr);
        data = static_cast<BYTE*>(rig->os->GetPageVirtAddr(run));
        page = rig->os->GetPageBusAddr(run, 0, &rig->device);
        record = {data, 1, 1, bytes, 0, &page};
    }
    ~Mapped() { rig->os->FreePages(run); }
    HAWAVEBUFFERCONFIG Config(ULONG bytes, ULONG userData, ULONG ac3 = 0)
    {
        HAWAVEBUFFERCONFIG c{};
        c.Owner = this;
        c.Reserved1 = -1;
        c.SampleRate = 48000;
        c.SampleFormat = HAWAVE_FORMAT_PCM16;
        c.Channels = 2;
        c.UserData = reinterpret_cast<PVOID>(ULONG_PTR(userData));
        c.Mapping = {bytes, 0, &record, 0};
        c.Ac3 = ac3;
        return c;
    }
    Rig* rig;
    void* run = nullptr;
    BYTE* data = nullptr;
    ULONGLONG page = 0;
    HAMAPPINGRECORD record{};
};

// What the capture buffer's notification routine saw.
struct Tick {
    IhaWaveInBuffer* buffer;
    ULONG userData;
    KIRQL irql;
};
std::vector<Tick> g_ticks;

void STDMETHODCALLTYPE Captured(IhaWaveInBuffer* buffer)
{
    g_ticks.push_back({buffer, buffer->GetUserData(), KeGetCurrentIrql()});
}

class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tvcard::CardDescription d;
        d.Sink = cardtest::Out("loop_test_sink.wav");
        source = MakeWav("loop_test_source.wav", "--rate 48000 --channels 2 --frames 9600 --kind noise --seed 11");
        d.Source = source;
        rig = Rig::Start(d);
        ASSERT_NE(rig->mgr, nullptr);
    }
    static void TearDownTestSuite() { Rig::Finish(); }
    void SetUp() override { g_ticks.clear(); }

    static Rig* rig;
    static std::string source;
};
Rig* LoopTest::rig = nullptr;
std::string LoopTest::source;

// The card fills the buffer round and round: each byte holds the latest
// source byte that fell on it, the position is the bytes captured modulo the
// buffer, and the routine hears of every notification period at
// DISPATCH_LEVEL. A stopped buffer starts again from its beginning.
TEST_F(LoopTest, CaptureBufferLoopsOverTheSource)
{
    unsigned ch = 0, bits = 0;
    const std::vector<uint8_t> expected = cardtest::WavData(source, &ch, &bits);
    const ULONG size = 10000;  // three pieces, the last not a whole page
    const ULONG blocks = ObjectBlocks();
    {
        Mapped memory(rig, size);
        std::memset(memory.data, 0xAA, size);
        HAWAVEBUFFERCONFIG config = memory.Config(size, 0x5A5A);
        IhaWaveInBuffer* buffer = nullptr;
        ASSERT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), S_OK);
        ASSERT_NE(buffer, nullptr);
        IhaWaveInBuffer* face = nullptr;
        ASSERT_EQ(buffer->QueryInterface(IID_IhaWaveInBuffer, reinterpret_cast<void**>(&face)), S_OK);
        EXPECT_EQ(face, buffer);
        face->Release();
        EXPECT_EQ(buffer->GetUserData(), 0x5A5Au);
        ASSERT_EQ(buffer->SetNotificationFrequency(1250), S_OK);

        const uint64_t capturedBefore = rig->card->GetAccount().CaptureFrames;
        ASSERT_EQ(buffer->Start(), S_OK);
        rig->Ticks(12);  // 5,760 frames: 23,040 bytes, twice round and then some
        ASSERT_EQ(buffer->Pause(), S_OK);
        const ULONG bytes = 12 * 480 * 4;
        ASSERT_EQ(rig->card->GetAccount().CaptureFrames - capturedBefore, 12u * 480);
        EXPECT_EQ(buffer->GetPosition(), bytes % size);
        for (ULONG at = 0; at < size; ++at) {
            const ULONG from = at < bytes % size ? bytes - bytes % size + at : bytes - bytes % size - size + at;
            ASSERT_EQ(memory.data[at], expected[from]) << "byte " << at;
        }
        // Pieces end at frames 1024, 2048, 2500, 3524, 4548 and 5000: four
        // periods of 1,250 frames had passed at the last of them.
        ASSERT_EQ(g_ticks.size(), 4u);
        for (const Tick& t : g_ticks) {
            EXPECT_EQ(t.buffer, buffer);
            EXPECT_EQ(t.userData, 0x5A5Au);
            EXPECT_EQ(t.irql, DISPATCH_LEVEL);
        }

        // Paused, the position stays; stopped, the buffer starts afresh.
        rig->Ticks(1);
        EXPECT_EQ(buffer->GetPosition(), bytes % size);
        ASSERT_EQ(buffer->Stop(), S_OK);
        ASSERT_EQ(buffer->Start(), S_OK);
        rig->Ticks(1);
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->GetPosition(), 1920u);
        EXPECT_TRUE(std::equal(memory.data, memory.data + 1920, expected.begin() + bytes))
            << "capture goes on in the source where it stopped";
        EXPECT_EQ(buffer->Release(), 0u);
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// A configuration is checked before anything is made; the wave-out device
// makes no capture buffers and the wave-in device no playback ones.
TEST_F(LoopTest, BadCaptureConfigurationsMakeNothing)
{
    const ULONG blocks = ObjectBlocks();
    Mapped memory(rig, 8192);
    struct Case {
        const char* what;
        void (*change)(HAWAVEBUFFERCONFIG&, HAMAPPINGRECORD&);
    } cases[] = {
        {"no mapping", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Mapping.Pages = nullptr; }},
        {"no page table", [](HAWAVEBUFFERCONFIG&, HAMAPPINGRECORD& r) { r.PageTable = nullptr; }},
        {"larger than mapped", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Mapping.Size = 8193; }},
        {"24-bit samples", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.SampleFormat = 0x40; }},
        {"no channels", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Channels = 0; }},
        {"rate too low", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.SampleRate = 1000; }},
        {"AC-3 data", [](HAWAVEBUFFERCONFIG& c, HAMAPPINGRECORD&) { c.Ac3 = 1; }},
    };
    for (const Case& c : cases) {
        HAWAVEBUFFERCONFIG config = memory.Config(8192, 1);
        HAMAPPINGRECORD record = memory.record;
        config.Mapping.Pages = &record;
        c.change(config, record);
        IhaWaveInBuffer* buffer = reinterpret_cast<IhaWaveInBuffer*>(1);
        EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), E_INVALIDARG) << c.what;
        EXPECT_EQ(buffer, nullptr) << c.what;
    }
    IhaWaveInBuffer* buffer = reinterpret_cast<IhaWaveInBuffer*>(1);
    EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, nullptr, Captured, &buffer), E_INVALIDARG);
    EXPECT_EQ(buffer, nullptr);
    HAWAVEBUFFERCONFIG config = memory.Config(8192, 1);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(HaCreateCaptureBuffer(rig->waveIn, &config, Captured, &buffer), TV_E_WRONG_IRQL);
    KeLowerIrql(old);
    EXPECT_EQ(buffer, nullptr);

    IhaWaveOutBuffer* played = reinterpret_cast<IhaWaveOutBuffer*>(1);
    HAWAVEBUFFERCONFIG* list[] = {&config};
    EXPECT_EQ(rig->waveOut->CreateBuffers(1, list, nullptr, 0, &played), S_OK) << "the same memory plays";
    ASSERT_NE(played, nullptr);
    IhaWaveInBuffer* asCapture = nullptr;
    EXPECT_EQ(played->QueryInterface(IID_IhaWaveInBuffer, reinterpret_cast<void**>(&asCapture)), E_NOINTERFACE);
    EXPECT_EQ(played->Release(), 0u);
    EXPECT_EQ(ObjectBlocks(), blocks);
}

// What a looping playback buffer's notification routine saw.
std::vector<KIRQL> g_playTicks;
void STDMETHODCALLTYPE Played(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    if (buffer != nullptr && message == HAWOD_TIMERTICK) g_playTicks.push_back(KeGetCurrentIrql());
}

// An AC-3 fixture wrapped in IEC 61937 bursts by ffmpeg, played round on
// the pass-through device: the card's output carries the bursts bit for bit.
TEST_F(LoopTest, Ac3BufferPassesBurstsUnchanged)
{
    const std::string spdif = cardtest::Out("loop_test.spdif");
    ASSERT_EQ(cardtest::Run("ffmpeg -hide_banner -loglevel error -y -f ac3 -i " + cardtest::SourceDir() +
                            "/tests/data/ac3/stereo-48k-192k.ac3 -c copy -f spdif " + spdif),
              0);
    std::ifstream in(spdif, std::ios::binary);
    const std::vector<uint8_t> bursts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bursts.size(), 7u * 6144) << "seven AC-3 frames, one 6,144-byte burst each";
    const ULONG size = ULONG(bursts.size());
    const ULONG blocks = ObjectBlocks();
    g_playTicks.clear();
    {
        IhaAC3Device* ac3 = nullptr;
        ASSERT_EQ(rig->mgr->CreateComponent(IID_TvHwSimAc3Device, u"AC3", IID_TvHwSimAc3Device,
                                            reinterpret_cast<void**>(&ac3)),
                  S_OK);
        Mapped memory(rig, size);
        std::memcpy(memory.data, bursts.data(), size);
        HAWAVEBUFFERCONFIG config = memory.Config(size, 7, 1);
        HAWAVEBUFFERCONFIG* list[] = {&config};
        IhaWaveOutBuffer* buffer = nullptr;
        ASSERT_EQ(ac3->CreateBuffers(1, list, reinterpret_cast<PVOID>(Played), 0xC, &buffer), S_OK);
        ASSERT_EQ(buffer->SetLoopState(1), S_OK);
        ASSERT_EQ(buffer->SetNotificationFrequency(1536), S_OK);
        // Bursts pass only at the card's rate, unconverted.
        HAWAVEFORMAT other = {44100, HAWAVE_FORMAT_PCM16, 2, 0};
        EXPECT_EQ(buffer->SetFormat(&other), E_INVALIDARG);
        EXPECT_EQ(buffer->SetSampleRate(32000), E_INVALIDARG);

        const uint64_t start = rig->card->GetAccount().SinkFrames;
        ASSERT_EQ(buffer->Play(), S_OK);
        rig->Ticks(24);  // 11,520 frames: once round (10,752) and then some
        ASSERT_EQ(buffer->Stop(), S_OK);
        EXPECT_EQ(buffer->Release(), 0u);
        rig->card->Flush();
        EXPECT_EQ(rig->card->GetAccount().UnderrunFrames, 0u);
        unsigned ch = 0, bits = 0;
        const std::vector<uint8_t> sink = cardtest::WavData(cardtest::Out("loop_test_sink.wav"), &ch, &bits);
        ASSERT_EQ(ch, 2u);
        ASSERT_GE(sink.size(), size_t(start) * 4 + 24 * 480 * 4);
        const uint8_t* out = sink.data() + start * 4;
        EXPECT_TRUE(std::equal(bursts.begin(), bursts.end(), out)) << "the first time round";
        EXPECT_TRUE(std::equal(out + size, out + 24 * 480 * 4, bursts.begin())) << "and again from the start";
        EXPECT_GE(g_playTicks.size(), 6u);
        for (KIRQL irql : g_playTicks) EXPECT_EQ(irql, DISPATCH_LEVEL);

        // Only AC-3 data at the card's rate: the flag and the format are
        // checked, here and on the wave-out device.
        struct Case {
            const char* what;
            IhaWaveOutDevice* onWaveOut;
            ULONG rate, channels, ac3;
        } cases[] = {
            {"no AC-3 flag", nullptr, 48000, 2, 0},
            {"44.1 kHz", nullptr, 44100, 2, 1},
            {"six channels", nullptr, 48000, 6, 1},
            {"AC-3 on the wave-out device", rig->waveOut, 48000, 2, 1},
        };
        for (const Case& c : cases) {
            HAWAVEBUFFERCONFIG bad = memory.Config(size, 7, c.ac3);
            bad.SampleRate = c.rate;
            bad.Channels = c.channels;
            HAWAVEBUFFERCONFIG* badList[] = {&bad};
            IhaWaveOutBuffer* made = reinterpret_cast<IhaWaveOutBuffer*>(1);
            HRESULT hr = c.onWaveOut != nullptr ? c.onWaveOut->CreateBuffers(1, badList, nullptr, 0, &made)
                                                : ac3->CreateBuffers(1, badList, nullptr, 0, &made);
            EXPECT_EQ(hr, E_INVALIDARG) << c.what;
            EXPECT_EQ(made, nullptr) << c.what;
            HAWAVESTREAMCONFIG stream{};
            stream.SampleRate = c.rate;
            stream.SampleFormat = HAWAVE_FORMAT_PCM16;
            stream.Channels = c.channels;
            stream.Ac3 = c.ac3;
            HAWAVESTREAMCONFIG* streams[] = {&stream};
            IhaWaveOutStream* s = reinterpret_cast<IhaWaveOutStream*>(1);
            if (c.onWaveOut == nullptr) {
                EXPECT_EQ(ac3->CreateStreams(1, streams, nullptr, 0, &s), E_INVALIDARG) << c.what;
                EXPECT_EQ(s, nullptr) << c.what;
            }
        }
        ITvUnknown* api = reinterpret_cast<ITvUnknown*>(1);
        EXPECT_EQ(ac3->CreateAC3API(nullptr, nullptr, &api), E_NOTIMPL);
        EXPECT_EQ(api, nullptr);
        EXPECT_EQ(ac3->Release(), 0u);
    }
    EXPECT_EQ(ObjectBlocks(), blocks);
}

} // namespace
