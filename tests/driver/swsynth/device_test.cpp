// The software synthesizer device and its client on the real OS services
// (root object and NT layer over the stand-in kernel's registry, disk and
// pool), with the tiny set installed as "DEFAULT.KTS" in the driver data
// directory and doubles of the audio device and the card's wave output.
// The card's buffer double calls the notification routine at DISPATCH_LEVEL
// with the play position the test sets; the blocks rendered in turn are the
// device's output, whose pitch is found by DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drivercore.h"
#include "hwreg.h"
#include "ossrv.h"
#include "stubtvdevice.h"
#include "stubwaveout.h"
#include "swsynth_support.h"
#include "swsynthdevice.h"
#include "system.h"
#include "testgate.h"
#include "tvnew.h"

namespace {

using Bytes = std::vector<BYTE>;

const GUID kRenderer = {0x5B1C0A01, 0x7A1E, 0x4B72, {0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
constexpr ULONG kFrames = SWSYNTH_HALF_BYTES / 4;

double Equal(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// ---- Doubles --------------------------------------------------------------------------------

// The card's looping buffer: records what the device set, plays when told.
class Buffer final : public StubWaveOutBuffer {
public:
    HAWAVEBUFFERCONFIG config = {};
    PVOID callback = nullptr;
    ULONG notifyFrames = 0, loop = 0, position = 0;
    int plays = 0, stops = 0;
    LONG refs = 1;
    // Called where the device reads the play position: inside its render,
    // under its spin lock.
    std::function<void()> atPosition;

    // The notification of the frames passed, with the play position at p.
    void Tick(ULONG p)
    {
        position = p;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        reinterpret_cast<void(STDMETHODCALLTYPE*)(IhaWaveOutBuffer*, HAWODMESSAGETYPE)>(callback)(this,
                                                                                                  HAWOD_TIMERTICK);
        KeLowerIrql(irql);
    }
    BYTE* Memory() const
    {
        return static_cast<BYTE*>(static_cast<HAMAPPINGRECORD*>(config.Mapping.Pages)->SystemAddress);
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Play() override { return ++plays, S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return ++stops, S_OK; }
    ULONG STDMETHODCALLTYPE GetPlaybackPosition() override
    {
        if (atPosition) atPosition();
        return position;
    }
    HRESULT STDMETHODCALLTYPE SetNotificationFrequency(ULONG frames) override { return notifyFrames = frames, S_OK; }
    HRESULT STDMETHODCALLTYPE SetLoopState(ULONG state) override { return loop = state, S_OK; }
};

// The card's wave output: makes the buffers and keeps them for the test.
class WaveOut final : public IhaWaveOutDevice {
public:
    std::vector<std::unique_ptr<Buffer>> buffers;
    HRESULT refuse = S_OK;
    LONG refs = 1;

    Buffer* Last() const { return buffers.empty() ? nullptr : buffers.back().get(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IhaWaveOutDevice ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG, _HAWAVESTREAMCONFIG**, HAWAVEOUTSTREAMCALLBACK, ULONG,
                                            IhaWaveOutStream**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** out) override
    {
        *out = nullptr;
        if (FAILED(refuse)) return refuse;
        if (count != 1) return E_INVALIDARG;
        buffers.push_back(std::make_unique<Buffer>());
        buffers.back()->config = *configs[0];
        buffers.back()->callback = callback;
        *out = buffers.back().get();
        return S_OK;
    }
};

// The audio device: its renderer holds the card's wave output under the
// connection the synthesizer was given.
class AudioDevice final : public StubTvDevice {
public:
    WaveOut waveOut;
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override
    {
        *out = nullptr;
        if (renderer != kRenderer || std::u16string(name) != u"SWSynth" || component != IID_IhaWaveOutDevice)
            return E_FAIL;
        waveOut.AddRef();
        *out = static_cast<IhaWaveOutDevice*>(&waveOut);
        return S_OK;
    }
};

// ---- Fixture ----------------------------------------------------------------------------------

const char kRegistry[] =
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVOSSNT]\n"
    "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech]\n";

class SwSynthDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TvRegReset();
        std::string error;
        ASSERT_EQ(TvRegLoadText(kRegistry, sizeof(kRegistry) - 1, &error), STATUS_SUCCESS) << error;
        char pattern[] = "/tmp/tvswsynthXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        disk_ = pattern;
        std::filesystem::create_directories(disk_ + "/WINNT/system32");
        ASSERT_EQ(TvFileSetDiskRoot(disk_.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(OSSrvCreate(&os_), S_OK);
        OSSrvFactory::pCreateSystem = &CNTSys::CreateSystemObject;
        OSSrvFactory::pCreateHWReg = &hwReg::CreateHwRegObject;
        ASSERT_EQ(OSSrvInit(os_), S_OK);
    }
    static void TearDownTestSuite()
    {
        if (os_ != nullptr) {
            EXPECT_EQ(OSSrvExit(os_), S_OK);
            os_->Release();
        }
        TvFileSetDiskRoot("");
        std::filesystem::remove_all(disk_);
    }
    void SetUp() override
    {
        ASSERT_NE(os_, nullptr);
        Install(swtest::ReadHostFile(swtest::SourcePath("tests/data/swsynth/tiny.kts")));
        objects_ = TvPoolOutstandingBlocks(TV_TAG_OBJECT);
        pages_ = TvPoolOutstandingBlocks(TV_TAG_DDK);
    }
    void TearDown() override
    {
        EXPECT_EQ(gpKTS, nullptr) << "the set outlived its devices";
        EXPECT_EQ(g_GlobalMemRefCount, 0u);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects_) << "objects left in pool";
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), pages_) << "pages left in pool";
    }

    static std::string SetPath() { return disk_ + "/WINNT/system32/DEFAULT.KTS"; }
    static void Install(const std::vector<uint8_t>& bytes)
    {
        std::ofstream(SetPath(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // A device made by the component factory's creator, configured as the
    // audio device does: renderer, connection, features, then committed.
    CasMIDISwSynthDevice* NewDevice(ULONG voices = 64, bool commit = true)
    {
        void* out = nullptr;
        EXPECT_EQ(CreateDevice_MIDISwSynth(&host_, os_, nullptr, &out), S_OK);
        auto* device =
            static_cast<CasMIDISwSynthDevice*>(static_cast<IhaMidiOutDevice*>(static_cast<ITvUnknown*>(out)));
        GUID connection = IID_IhaWaveOutDevice;
        WCHAR name[32] = u"SWSynth";
        EXPECT_EQ(device->SetRenderer(kRenderer, name), S_OK);
        EXPECT_EQ(device->SetConnection(&connection, 1), S_OK);
        Property_Value_Format value = {sizeof voices, 4, &voices, 1};
        EXPECT_EQ(device->SetFeature(FEATUREUID_MIDIMaxVoices, &value), S_OK);
        if (commit) {
            EXPECT_EQ(device->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
            EXPECT_EQ(device->CommitFeature(FMGR_STATE_FINAL), S_OK);
        }
        return device;
    }
    IhaMidiOutClient* NewClient(CasMIDISwSynthDevice* device)
    {
        IhaMidiOutClient* client = nullptr;
        EXPECT_EQ(device->CreateClient(nullptr, &client), S_OK);
        return client;
    }
    WaveOut& Card() { return host_.waveOut; }

    // The blocks the device renders in turn as the card plays the buffer:
    // each notification comes when a half has been played.
    std::vector<int16_t> Play(Buffer* b, ULONG blocks)
    {
        std::vector<int16_t> out;
        for (ULONG i = 0; i < blocks; ++i) {
            const ULONG position = played_ % 2 == 0 ? SWSYNTH_HALF_BYTES : 0;
            ++played_;
            b->Tick(position);
            const auto* half = reinterpret_cast<const int16_t*>(b->Memory() + (position == 0 ? SWSYNTH_HALF_BYTES : 0));
            out.insert(out.end(), half, half + 2 * kFrames);
        }
        return out;
    }

    // Notifications of both halves leave the render pages as they were.
    static void ExpectNothingRendered(Buffer* b)
    {
        std::memset(b->Memory(), 0x5A, SWSYNTH_BUFFER_BYTES);
        b->Tick(0);
        b->Tick(SWSYNTH_HALF_BYTES);
        EXPECT_EQ(std::vector<BYTE>(b->Memory(), b->Memory() + SWSYNTH_BUFFER_BYTES),
                  std::vector<BYTE>(SWSYNTH_BUFFER_BYTES, 0x5A))
            << "rendered after the stop";
    }

    static IasOSSrv* os_;
    static std::string disk_;
    AudioDevice host_;
    ULONG played_ = 0;
    ULONG objects_ = 0, pages_ = 0;
};

IasOSSrv* SwSynthDevice::os_ = nullptr;
std::string SwSynthDevice::disk_;

ULONG Send(IhaMidiOutClient* client, const Bytes& bytes)
{
    return client->SendBuffer(bytes.data(), ULONG(bytes.size()));
}

// The energy near a frequency (Goertzel over the whole signal), relative to
// the signal's own.
double Share(const std::vector<float>& x, double hz)
{
    const double w = 2 * M_PI * hz / double(SWSYNTH_RATE);
    double s1 = 0, s2 = 0, total = 0;
    for (float v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return total > 0 ? 2 * power / (total * x.size()) : 0;
}

// ---- Features, capabilities and commit --------------------------------------------------------

TEST_F(SwSynthDevice, FeaturesCapabilitiesAndCommit)
{
    auto* device = NewDevice(64, false);
    struct Support {
        ULONG index;
        HRESULT hr;
        const GUID* id;
        ULONG size;
    };
    for (const Support& s : {Support{0, S_OK, &FEATUREUID_DeviceName, 16},
                             Support{1, S_OK, &FEATUREUID_MIDIMaxVoices, 4}, Support{2, E_FAIL, nullptr, 0}}) {
        GUID id = GUID_NULL;
        ULONG size = 0;
        EXPECT_EQ(device->QuerySupport(s.index, id, size), s.hr) << s.index;
        if (s.id != nullptr) {
            EXPECT_TRUE(id == *s.id && size == s.size) << s.index;
        }
    }
    struct Set {
        const char* name;
        const GUID* id;
        ULONG value;
        ULONG size;
        HRESULT hr;
    };
    for (const Set& s : {Set{"no voices", &FEATUREUID_MIDIMaxVoices, 0, 4, E_INVALIDARG},
                         Set{"a value too short", &FEATUREUID_MIDIMaxVoices, 32, 2, E_INVALIDARG},
                         Set{"the name is accepted", &FEATUREUID_DeviceName, 0, 4, S_OK},
                         Set{"another feature", &FEATUREUID_SubDeviceName, 1, 4, E_FAIL}}) {
        ULONG value = s.value;
        Property_Value_Format record = {s.size, 4, &value, 1};
        EXPECT_EQ(device->SetFeature(*s.id, &record), s.hr) << s.name;
    }
    Property_Value_Format any = {0, 0, nullptr, 0};
    EXPECT_EQ(device->GetFeature(FEATUREUID_MIDIMaxVoices, &any), E_FAIL);

    HAMIDIDEVCAPS caps;
    std::memset(&caps, 0xAA, sizeof caps);
    EXPECT_EQ(device->GetDeviceCaps(&caps), E_FAIL) << "not committed";
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(&caps), reinterpret_cast<BYTE*>(&caps + 1)),
              std::vector<BYTE>(sizeof caps, 0));
    IhaMidiOutClient* client = reinterpret_cast<IhaMidiOutClient*>(1);
    EXPECT_EQ(device->CreateClient(nullptr, &client), E_FAIL);
    EXPECT_EQ(client, nullptr);

    ASSERT_EQ(device->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK);
    const ULONG objects = TvPoolOutstandingBlocks(TV_TAG_OBJECT), pages = TvPoolOutstandingBlocks(TV_TAG_DDK);
    EXPECT_EQ(device->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), S_OK) << "a second commit";
    EXPECT_EQ(device->CommitFeature(FMGR_STATE_FINAL), S_OK);
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_OBJECT), objects) << "the second commit made nothing";
    EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), pages);
    EXPECT_EQ(g_GlobalMemRefCount, 1u) << "counted once";
    ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
    EXPECT_EQ(caps.Channels, 64u) << "the refused counts left the one set before";

    // The voice count shows in the 16-bit caps fields, cut at 65535.
    for (ULONG voices : {64UL, 65535UL, 70000UL}) {
        Property_Value_Format record = {4, 4, &voices, 1};
        ASSERT_EQ(device->SetFeature(FEATUREUID_MIDIMaxVoices, &record), S_OK);
        ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
        EXPECT_EQ(caps.Instances, 0u);
        EXPECT_EQ(caps.Technology, HAMIDI_TECH_SOFTSYNTH);
        EXPECT_EQ(caps.Channels, voices > 65535 ? 65535 : voices);
        EXPECT_EQ(caps.Notes, caps.Channels);
    }
    EXPECT_EQ(device->Release(), 0u);
}

TEST_F(SwSynthDevice, AnEngineTooLargeForMemoryFailsTheCommit)
{
    auto* device = NewDevice(0x7FFFFFFF, false);
    EXPECT_EQ(device->CommitFeature(FMGR_STATE_INITIAL_DEFAULT), E_OUTOFMEMORY);
    HAMIDIDEVCAPS caps;
    EXPECT_EQ(device->GetDeviceCaps(&caps), E_FAIL);
    EXPECT_EQ(device->Release(), 0u);
}

// ---- Playing ---------------------------------------------------------------------------------

TEST_F(SwSynthDevice, ClientStartsTheCardsBufferOverTheRenderPages)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    ASSERT_NE(client, nullptr);
    Buffer* b = Card().Last();
    ASSERT_NE(b, nullptr);
    const HAWAVEBUFFERCONFIG& c = b->config;
    const auto* mapping = static_cast<const HAMAPPINGRECORD*>(c.Mapping.Pages);
    EXPECT_EQ(c.Owner, static_cast<void*>(device));
    EXPECT_EQ(c.Reserved1, -1);
    EXPECT_EQ(c.SampleRate, 22050u);
    EXPECT_EQ(c.SampleFormat, 0x20u);
    EXPECT_EQ(c.Channels, 2u);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.ChannelMask, 0u);
    EXPECT_EQ(c.UserData, static_cast<void*>(device));
    EXPECT_EQ(c.Mapping.Size, 2048u);
    EXPECT_EQ(c.Ac3, 0u);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->Length, 2048u);
    EXPECT_EQ(ULONG_PTR(mapping->SystemAddress) % 4096, 0u) << "the render pages start a page";
    EXPECT_EQ(b->notifyFrames, 256u);
    EXPECT_EQ(b->loop, 1u);
    EXPECT_EQ(b->plays, 1);
    EXPECT_EQ(b->userData, ULONG_PTR(device));

    IhaMidiOutClient* again = nullptr;
    ASSERT_EQ(device->CreateClient(nullptr, &again), S_OK);
    EXPECT_EQ(again, client) << "one client at a time";
    EXPECT_EQ(Card().buffers.size(), 1u);
    EXPECT_EQ(again->Release(), 1u);

    EXPECT_EQ(client->Release(), 0u) << "the last client release";
    EXPECT_EQ(b->stops, 1);
    EXPECT_EQ(b->refs, 0) << "the device let go of the buffer";
    IhaMidiOutClient* next = NewClient(device);
    ASSERT_EQ(Card().buffers.size(), 2u) << "a new client starts the device again";
    EXPECT_EQ(Card().Last()->plays, 1);
    EXPECT_EQ(next->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(Card().refs, 1) << "the device let go of the wave output";
}

// Each note is held at its key's pitch; messages come several to a buffer
// and split across buffers under running status.
TEST_F(SwSynthDevice, NotesPlayAtTheirKeysPitch)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    Buffer* b = Card().Last();
    for (int key : {57, 69, 81}) {
        EXPECT_EQ(Send(client, {0xC0, 0x00, 0x90}), 3u);
        EXPECT_EQ(Send(client, {BYTE(key)}), 1u);
        EXPECT_EQ(Send(client, {100}), 1u) << "the note's last byte";
        Play(b, 4);
        auto mono = swtest::Mono(Play(b, 32));
        const double hz = swtest::PeakFrequency(mono, SWSYNTH_RATE, 100, 2000);
        EXPECT_NEAR(hz, Equal(key), Equal(key) * 0.005) << "key " << key;
        EXPECT_EQ(Send(client, {BYTE(key), 0}), 2u) << "note off by running status";
        Play(b, 40);
    }
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// System-exclusive and real-time bytes are taken and skipped; the short
// messages around them all play.
TEST_F(SwSynthDevice, SystemBytesAreSkippedAndEveryShortMessagePlays)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    Buffer* b = Card().Last();
    const Bytes buffer = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 69, 100, 0xF8, 76, 100, 0xFE};
    EXPECT_EQ(Send(client, buffer), buffer.size());
    Play(b, 4);
    const auto mono = swtest::Mono(Play(b, 32));
    EXPECT_GT(Share(mono, Equal(69)), 0.2) << "the first note";
    EXPECT_GT(Share(mono, Equal(76)), 0.2) << "the second, by running status past a real-time byte";
    EXPECT_EQ(client->SendMsg(0x00004590, 0), 0) << "note off, one packed message";
    EXPECT_EQ(client->SendMsg(0x00004C80, 0), 0);
    Play(b, 60);
    const auto after = swtest::Mono(Play(b, 8));
    EXPECT_LT(*std::max_element(after.begin(), after.end()), 30.0f) << "both notes ended";
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// The channel-mode messages in a client's bytes end the notes of their
// channel as All Notes Off does (MIDI 1.0 has each of them act as one):
// omni off and omni on (0x7C, 0x7D), which the parser also acts on, as well
// as mono on and poly on. On the basic channel (the first) they end the
// notes of every channel the receiver answers after them: omni on, mono on
// (of 0) and poly on a note on channel 4, as FluidSynth does; omni off,
// after which the basic channel alone is answered, leaves it sounding.
// Omni off and omni on once stayed in the parser, and the note sounded on;
// omni on then ended the first channel's notes only. On another channel
// (the fifth) each ends that channel's notes alone: a note on channel 2
// sounds on.
TEST_F(SwSynthDevice, ChannelModeMessagesEndNotes)
{
    struct Case {
        BYTE noteChannel, modeChannel;  // from 0
    };
    for (const Case& c : {Case{0, 0}, Case{3, 0}, Case{4, 4}, Case{1, 4}}) {
        for (BYTE controller : {0x7C, 0x7D, 0x7E, 0x7F}) {
            SCOPED_TRACE("note on channel " + std::to_string(c.noteChannel + 1) + ", controller " +
                         std::to_string(controller) + " on channel " + std::to_string(c.modeChannel + 1));
            auto* device = NewDevice();
            IhaMidiOutClient* client = NewClient(device);
            Buffer* b = Card().Last();
            EXPECT_EQ(Send(client, {BYTE(0x90 | c.noteChannel), 69, 100}), 3u);
            Play(b, 4);
            EXPECT_GT(Share(swtest::Mono(Play(b, 32)), Equal(69)), 0.2) << "the note sounds";
            EXPECT_EQ(Send(client, {BYTE(0xB0 | c.modeChannel), controller, 0x00}), 3u);
            Play(b, 60);
            const auto after = swtest::Mono(Play(b, 8));
            if (c.noteChannel != c.modeChannel && (c.modeChannel != 0 || controller == 0x7C))
                EXPECT_GT(Share(after, Equal(69)), 0.2) << "the note sounds on";
            else
                EXPECT_LT(*std::max_element(after.begin(), after.end()), 30.0f) << "the note ended";
            EXPECT_EQ(client->Release(), 0u);
            EXPECT_EQ(device->Release(), 0u);
        }
    }
}

TEST_F(SwSynthDevice, PowerDownStopsAndPowerUpRestartsAClientsRendering)
{
    auto* device = NewDevice();
    ASSERT_EQ(device->PowerChangeNotify(HAPOWER_D3), S_OK);
    ASSERT_EQ(device->PowerChangeNotify(HAPOWER_D0), S_OK);
    EXPECT_TRUE(Card().buffers.empty()) << "without a client nothing happens";

    IhaMidiOutClient* client = NewClient(device);
    struct Step {
        HAPOWERSTATE state;
        size_t buffers;
        bool running;  // the last buffer plays and is held
    };
    for (const Step& s : {Step{HAPOWER_D1, 1, true}, Step{HAPOWER_D0, 1, true}, Step{HAPOWER_D3, 1, false},
                          Step{HAPOWER_D3, 1, false}, Step{HAPOWER_D0, 2, true}}) {
        ASSERT_EQ(device->PowerChangeNotify(s.state), S_OK);
        EXPECT_EQ(Card().buffers.size(), s.buffers) << "state " << s.state;
        Buffer* b = Card().Last();
        EXPECT_EQ(b->stops == 0 && b->refs == 1, s.running) << "state " << s.state;
    }
    // Playing goes on after the power cycle.
    Send(client, {0x90, 69, 100});
    const double hz = swtest::PeakFrequency(swtest::Mono(Play(Card().Last(), 32)), SWSYNTH_RATE, 100, 2000);
    EXPECT_NEAR(hz, Equal(69), Equal(69) * 0.005);
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// A notification that comes after the device stopped renders nothing.
TEST_F(SwSynthDevice, NotificationAfterStopRendersNothing)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    Buffer* b = Card().Last();
    Send(client, {0x90, 69, 100});
    Play(b, 2);
    EXPECT_EQ(client->Release(), 0u);
    ExpectNothingRendered(b);
    EXPECT_EQ(device->Release(), 0u);
}

// ---- The render beside another thread ---------------------------------------------------------

// The card's notification renders a block on a thread of its own, held by
// the gate inside the render; the other thread's call is started while it
// is held and must wait for the block, whichever of them takes the device's
// lock first once the gate opens.
struct Held {
    tvtest::Gate gate;
    std::thread notification, other;

    Held(Buffer* b, ULONG position, std::function<void()> call)
    {
        b->atPosition = [this] { gate.Pass(); };
        notification = std::thread([b, position] { b->Tick(position); });
        gate.WaitReached();
        other = std::thread(std::move(call));
        gate.Open();
        other.join();
        notification.join();
        b->atPosition = nullptr;
    }
};

TEST_F(SwSynthDevice, NoteFromAnOtherThreadPlaysAfterTheBlockInFlight)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    Buffer* b = Card().Last();
    Play(b, 2);
    std::memset(b->Memory(), 0x5A, SWSYNTH_BUFFER_BYTES);
    // Played up to the second half: the block goes to the first.
    Held(b, SWSYNTH_HALF_BYTES, [client] { EXPECT_EQ(Send(client, {0xC0, 0x00, 0x90, 69, 100}), 5u); });
    EXPECT_EQ(std::vector<BYTE>(b->Memory(), b->Memory() + SWSYNTH_HALF_BYTES),
              std::vector<BYTE>(SWSYNTH_HALF_BYTES, 0))
        << "the block in flight is rendered whole, before the note";
    ++played_;
    const double hz = swtest::PeakFrequency(swtest::Mono(Play(b, 32)), SWSYNTH_RATE, 100, 2000);
    EXPECT_NEAR(hz, Equal(69), Equal(69) * 0.005) << "the note plays in the blocks after it";
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

TEST_F(SwSynthDevice, StopFromAnOtherThreadWaitsForTheBlockInFlight)
{
    auto* device = NewDevice();
    IhaMidiOutClient* client = NewClient(device);
    Buffer* b = Card().Last();
    Send(client, {0x90, 69, 100});
    Play(b, 2);
    std::memset(b->Memory(), 0x5A, SWSYNTH_BUFFER_BYTES);
    Held(b, 0, [client] { EXPECT_EQ(client->Release(), 0u) << "the last release stops the device"; });
    EXPECT_EQ(b->stops, 1);
    EXPECT_EQ(b->refs, 0) << "the device let go of the buffer";
    EXPECT_NE(std::vector<BYTE>(b->Memory() + SWSYNTH_HALF_BYTES, b->Memory() + SWSYNTH_BUFFER_BYTES),
              std::vector<BYTE>(SWSYNTH_HALF_BYTES, 0x5A))
        << "the block in flight was rendered";
    ExpectNothingRendered(b);
    EXPECT_EQ(device->Release(), 0u);
}

// ---- The set file ----------------------------------------------------------------------------

TEST_F(SwSynthDevice, MissingOrDamagedSetFailsEachClientUntilInstalled)
{
    const auto tiny = swtest::ReadHostFile(swtest::SourcePath("tests/data/swsynth/tiny.kts"));
    auto damaged = tiny;
    damaged[0] = 'X';  // not "KTSB"
    const std::vector<uint8_t> half(tiny.begin(), tiny.begin() + tiny.size() / 2);
    auto* device = NewDevice();
    struct Case {
        const char* name;
        const std::vector<uint8_t>* file;
        HRESULT hr;
    };
    for (const Case& c : {Case{"missing", nullptr, E_FAIL}, Case{"damaged", &damaged, E_FAIL},
                          Case{"short", &half, E_FAIL}, Case{"installed", &tiny, S_OK}}) {
        std::filesystem::remove(SetPath());
        if (c.file != nullptr) Install(*c.file);
        IhaMidiOutClient* client = reinterpret_cast<IhaMidiOutClient*>(1);
        EXPECT_EQ(device->CreateClient(nullptr, &client), c.hr) << c.name;
        EXPECT_EQ(client != nullptr, SUCCEEDED(c.hr)) << c.name;
        EXPECT_EQ(Card().buffers.size(), SUCCEEDED(c.hr) ? 1u : 0u) << c.name;
        if (client != nullptr) {
            EXPECT_EQ(client->Release(), 0u);
        }
    }
    EXPECT_EQ(device->Release(), 0u);
}

TEST_F(SwSynthDevice, DevicesShareOneSetFreedWithTheLast)
{
    auto* first = NewDevice();
    auto* second = NewDevice();
    EXPECT_EQ(g_GlobalMemRefCount, 2u);
    IhaMidiOutClient* a = NewClient(first);
    ASSERT_NE(gpKTS, nullptr);
    const KTS* set = gpKTS;
    IhaMidiOutClient* b = NewClient(second);
    EXPECT_EQ(gpKTS, set);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(gpKTS, set) << "the other device still uses it";
    EXPECT_TRUE(gpKTS->IsKTSLoaded());
    Send(b, {0x90, 69, 100});
    const double hz = swtest::PeakFrequency(swtest::Mono(Play(Card().Last(), 32)), SWSYNTH_RATE, 100, 2000);
    EXPECT_NEAR(hz, Equal(69), Equal(69) * 0.005);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
}

TEST_F(SwSynthDevice, ABufferTheCardRefusesLeavesTheDeviceStopped)
{
    auto* device = NewDevice();
    Card().refuse = E_OUTOFMEMORY;
    IhaMidiOutClient* client = nullptr;
    EXPECT_EQ(device->CreateClient(nullptr, &client), E_OUTOFMEMORY);
    EXPECT_EQ(client, nullptr);
    Card().refuse = S_OK;
    client = NewClient(device);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Card().buffers.size(), 1u);
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
