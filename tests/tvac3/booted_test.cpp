// The software AC-3 decoder on the booted six-channel default machine, on
// the virtual clock: the OS services load tvac3nt by its class id when the
// audio driver starts; a user-mode AC-3 API client plays a file through
// the proxy, the audio device's AC-3 control object, the AC-3 manager, the
// software decoder and the card; the card's S/PDIF input carries IEC 61937
// bursts to the S/PDIF decoder. What the card's sink holds is compared with
// the command line's decoder (tvsim decode-ac3) sample for sample. All cases
// run one after another on one machine.
#include "ac3apiclient.h"
#include "ac3play.h"
#include "cardmodel.h"
#include "drvlinks.h"
#include "idrivercore.h"
#include "machine.h"
#include "stubtvdevice.h"
#include "tvfeatures.h"
#include "tvids.h"
#include "usermode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const ULONG kDecoderType = 0x408D;
const uint32_t kNonAudioStatus = 0x2;  // channel status: data, not linear PCM
const size_t kChannels = 6;

std::string SourceDir() { return std::getenv("TV_SOURCE_DIR"); }
std::string OutputDir() { return std::string(std::getenv("TV_BINARY_DIR")) + "/tests/tvac3/booted-out"; }
std::string Fixture(const std::string& name) { return SourceDir() + "/tests/data/ac3/" + name; }

// One card period of the virtual clock, with the work it queued.
bool Pump(void* = nullptr)
{
    TvKeAdvanceClock(100000);
    TvExRunWorkItems();
    return true;
}

// The command line decoder's PCM of an AC-3 file as six channels (a
// two-channel programme in L and R).
std::vector<SHORT> Reference(const std::string& ac3Path)
{
    const std::string out = OutputDir() + "/reference.wav";
    tvpeers::Ac3PlayResult result;
    std::string error;
    EXPECT_TRUE(tvpeers::DecodeAc3File(ac3Path, out, &result, &error)) << error;
    std::ifstream in(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<SHORT> pcm;
    const size_t header = 68;  // RIFF, an extensible format chunk, the data chunk's head
    if (bytes.size() <= header || (result.channels != 2 && result.channels != 6)) return pcm;
    const auto* samples = reinterpret_cast<const SHORT*>(bytes.data() + header);
    const size_t frames = (bytes.size() - header) / 2 / result.channels;
    pcm.assign(frames * kChannels, 0);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < result.channels; ++c) pcm[f * kChannels + c] = samples[f * result.channels + c];
    return pcm;
}

// The sink's frames from frame `from` on, read from the WAV file the card
// writes (its data chunk found by walking the RIFF chunks).
std::vector<SHORT> SinkFrom(uint64_t from)
{
    tvcard::Card::Default()->Flush();
    std::ifstream in(OutputDir() + "/card-sink.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) break;
        at += 8 + size + (size & 1);
    }
    std::vector<SHORT> pcm;
    const size_t first = at + 8 + size_t(from) * kChannels * 2;
    if (first < bytes.size())
        pcm.assign(reinterpret_cast<const SHORT*>(bytes.data() + first),
                   reinterpret_cast<const SHORT*>(bytes.data() + bytes.size() - (bytes.size() - first) % 2));
    return pcm;
}

size_t FirstSound(const std::vector<SHORT>& pcm)
{
    for (size_t i = 0; i < pcm.size(); ++i)
        if (pcm[i] != 0) return i / kChannels;
    return pcm.size() / kChannels;
}

// The sink holds the reference from where sound begins on: at least `least`
// frames of it must be there. The samples before the reference's first
// sound are silent in both.
void ExpectSinkPlays(const std::vector<SHORT>& sink, const std::vector<SHORT>& reference, size_t least,
                     const std::string& what)
{
    ASSERT_FALSE(reference.empty()) << what;
    const size_t lead = FirstSound(reference);
    const size_t start = FirstSound(sink);
    ASSERT_GE(start, lead) << what << ": sound came earlier than the reference has it";
    const size_t origin = start - lead;
    const size_t frames = std::min(reference.size() / kChannels, sink.size() / kChannels - origin);
    ASSERT_GE(frames, least) << what << ": the sink stops early";
    size_t differing = 0;
    for (size_t i = 0; i < frames * kChannels; ++i)
        if (sink[origin * kChannels + i] != reference[i] && differing++ < 5)
            ADD_FAILURE() << what << ": frame " << i / kChannels << " channel " << i % kChannels << ": "
                          << sink[origin * kChannels + i] << " for " << reference[i];
    EXPECT_EQ(differing, 0u) << what;
}

// An outer object that answers nothing, as a caller other than an audio
// device would hand the class server.
class NoDevice : public StubTvDevice {};

class BootedAc3 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::filesystem::create_directories(OutputDir());
        ::setenv("TVSIM_OUTPUT", OutputDir().c_str(), 1);
        machine_ = new tvsim::Machine(SourceDir() + "/machines/default-6ch");
        std::string error;
        booted_ = machine_->Boot(&error);
        if (booted_) {
            PFILE_OBJECT file = nullptr;
            loadedAtBoot_ = DecoderDevice(&file) != nullptr;
            if (loadedAtBoot_) ObDereferenceObject(file);
            TvKeSetManualClock(TRUE);
            booted_ = machine_->StartAudioDriver(&error);
        }
        ASSERT_TRUE(booted_) << error;
        ASSERT_EQ(OsSrv_SYS_Connect(&os_, {4, 0, 0}), STATUS_SUCCESS);
    }
    static void TearDownTestSuite()
    {
        if (os_ != nullptr) {
            os_->Release();
            OsSrv_SYS_Disconnect();
        }
        if (machine_ != nullptr) machine_->Shutdown();
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(booted_); }

    static PDEVICE_OBJECT DecoderDevice(PFILE_OBJECT* file)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\TVAC3NT");
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, &device))) return nullptr;
        return device;
    }
    // The card's audio device (a reference), or null.
    static ITvAudioDevice* AudioDevice()
    {
        IAdapterMgr* manager = nullptr;
        if (FAILED(os_->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) || manager == nullptr)
            return nullptr;
        ITvAudioDevice* audio = nullptr;
        ITvDevice* device = nullptr;
        for (ULONG i = 0; audio == nullptr && SUCCEEDED(manager->Enum(i, &device)) && device != nullptr; ++i) {
            if (FAILED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) audio = nullptr;
            device->Release();
        }
        manager->Release();
        return audio;
    }
    // Every device of the adapter manager allows a shutdown.
    static bool DevicesUnlocked()
    {
        IAdapterMgr* manager = nullptr;
        if (FAILED(os_->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) || manager == nullptr)
            return false;
        bool unlocked = true;
        ITvDevice* device = nullptr;
        for (ULONG i = 0; SUCCEEDED(manager->Enum(i, &device)) && device != nullptr; ++i) {
            unlocked = unlocked && SUCCEEDED(device->TestShutdownOK());
            device->Release();
        }
        manager->Release();
        return unlocked;
    }

    static tvsim::Machine* machine_;
    static IasOSSrv* os_;
    static bool booted_;
    static bool loadedAtBoot_;
};
tvsim::Machine* BootedAc3::machine_ = nullptr;
IasOSSrv* BootedAc3::os_ = nullptr;
bool BootedAc3::booted_ = false;
bool BootedAc3::loadedAtBoot_ = false;

// Loaded by its class id, the decoder publishes CLSID_TvSoftAc3 as an
// external interface and as a class server; further loads only count; its
// class server refuses an outer object that is not an audio device.
TEST_F(BootedAc3, TheDecoderIsLoadedByClassIdAndPublished)
{
    EXPECT_FALSE(loadedAtBoot_) << "a demand-start service";
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = DecoderDevice(&file);
    ASSERT_NE(device, nullptr) << "tvac3nt did not load";

    ITvUnknown* core = nullptr;
    ASSERT_EQ(os_->QueryExternalInterface(CLSID_TvSoftAc3, &core), S_OK);
    ASSERT_NE(core, nullptr);
    core->Release();

    ULONG loads = 0, more = 0, fewer = 0;
    ASSERT_EQ(DevIoCtlSynchronize(IOCTL_SYSDRV_LOAD(kDecoderType), device, nullptr, 0, &loads, 4, TRUE),
              STATUS_SUCCESS);
    EXPECT_GE(loads, 2u) << "the audio driver's load is counted";
    ASSERT_EQ(DevIoCtlSynchronize(IOCTL_SYSDRV_LOAD(kDecoderType), device, nullptr, 0, &more, 4, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(more, loads + 1);
    ASSERT_EQ(DevIoCtlSynchronize(IOCTL_SYSDRV_UNLOAD(kDecoderType), device, nullptr, 0, &fewer, 4, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(fewer, loads);
    ASSERT_EQ(DevIoCtlSynchronize(IOCTL_SYSDRV_UNLOAD(kDecoderType), device, nullptr, 0, &fewer, 4, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(fewer, loads - 1);
    ASSERT_EQ(os_->QueryExternalInterface(CLSID_TvSoftAc3, &core), S_OK) << "still published";
    core->Release();
    _INTERNAL_VERSION_INFO version = {};
    ASSERT_EQ(
        DevIoCtlSynchronize(IOCTL_SYSDRV_GET_VERSION(kDecoderType), device, nullptr, 0, &version, sizeof version, TRUE),
        STATUS_SUCCESS);
    EXPECT_EQ(version.MajorVersion, 4u);
    EXPECT_EQ(DevIoCtlSynchronize(kDecoderType << 16 | 0x48, device, nullptr, 0, nullptr, 0, TRUE),
              STATUS_INVALID_DEVICE_REQUEST);
    ObDereferenceObject(file);

    NoDevice outer;
    void* made = nullptr;
    EXPECT_EQ(os_->CreateHardwareInstance(CLSID_TvSoftAc3, &outer, IID_ITvUnknown, &made), E_NOINTERFACE);
    EXPECT_EQ(made, nullptr);
}

// User mode opens the decoder's device: without a name, or as "\IDriver",
// which holds the audio devices' lock until it closes; any other name is
// refused and leaves the lock free. Device control succeeds with no bytes.
TEST_F(BootedAc3, UserModeOpensAndDeviceControl)
{
    ASSERT_TRUE(DevicesUnlocked());
    HANDLE plain = CreateFileA("\\\\.\\TVAC3NT", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DevicesUnlocked());
    auto* buffer = static_cast<BYTE*>(TvUserAlloc(16));
    std::memset(buffer, 0xEE, 16);
    DWORD returned = 99;
    EXPECT_TRUE(DeviceIoControl(plain, 0x00222000, buffer, 16, buffer, 16, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(buffer[0], 0xEE) << "the decoder has no requests of its own";
    TvUserFree(buffer);

    HANDLE other =
        CreateFileA("\\\\.\\TVAC3NT\\Other", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DevicesUnlocked()) << "a refused open leaves the lock free";
    HANDLE locking =
        CreateFileA("\\\\.\\TVAC3NT\\IDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locking, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DevicesUnlocked()) << "an IDriver open holds the lock";
    CloseHandle(plain);
    EXPECT_FALSE(DevicesUnlocked()) << "closing another open does not unlock";
    CloseHandle(locking);
    EXPECT_TRUE(DevicesUnlocked());
}

// Road 3: a user-mode client counts and describes the AC-3 devices, opens
// one, feeds the file, starts, waits for its events, stops and closes; the
// card plays what the command line's decoder makes of the file.
TEST_F(BootedAc3, AnApiClientPlaysWhatTheCommandLineDecoderMakes)
{
    // A file several times longer than the client holds (128 frames) is fed
    // as the client's events come.
    const struct {
        const char* programme;
        int times;  // the fixture's frames this often, one after another
    } cases[] = {
        {"3f2r-lfe-48k-448k.ac3", 1},
        {"stereo-48k-192k-karaoke.ac3", 1},
        {"noise-2f2r-48k-384k.ac3", 10},
    };
    for (const auto& c : cases) {
        const char* programme = c.programme;
        std::vector<BYTE> once, data;
        std::string error;
        ASSERT_TRUE(tvac3api::ReadAc3File(Fixture(programme), &once, &error)) << error;
        for (int i = 0; i < c.times; ++i) data.insert(data.end(), once.begin(), once.end());
        const std::string file = OutputDir() + "/played.ac3";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
        const std::vector<SHORT> reference = Reference(file);
        const uint64_t before = tvcard::Card::Default()->GetAccount().SinkFrames;

        tvac3api::Ac3ApiClient client;
        ASSERT_TRUE(client.Connect());
        ULONG count = 0;
        ASSERT_EQ(client.DeviceCount(&count), S_OK);
        EXPECT_EQ(count, 1u);
        AC3_DEVICEINFO info = {};
        EXPECT_EQ(client.DeviceInfo(0, &info), S_OK);
        EXPECT_EQ(client.DeviceInfo(count, &info), E_FAIL);
        ASSERT_EQ(client.Open(0), S_OK);
        tvac3api::Ac3PlayStats stats;
        ASSERT_EQ(tvac3api::PlayThrough(&client, data, &Pump, nullptr, &stats), S_OK) << programme;
        EXPECT_EQ(stats.fed, stats.bytes) << programme;
        if (c.times > 1) {
            EXPECT_GT(stats.events, 0u) << programme << ": the client's events woke the player";
        }
        EXPECT_FALSE(stats.backwards) << programme << ": ByteCount went back";
        EXPECT_EQ(client.Stop(), S_OK);
        EXPECT_EQ(client.Close(), S_OK);
        client.Disconnect();
        for (int i = 0; i < 10; ++i) Pump();

        // Every sample played, the last frame's too.
        ExpectSinkPlays(SinkFrom(before), reference, reference.size() / kChannels, programme);
    }
}

// A player that stops and closes its client straight after feeding the
// last frame, without waiting for the position, still hears the whole
// stream: the output plays out what was decoded. Once played out, it gives
// its card stream back when the next client opens.
TEST_F(BootedAc3, AStreamClosedAfterItsLastFramePlaysToTheEnd)
{
    const std::string programme = "stereo-48k-192k-karaoke.ac3";
    std::vector<BYTE> data;
    std::string error;
    ASSERT_TRUE(tvac3api::ReadAc3File(Fixture(programme), &data, &error)) << error;
    const std::vector<SHORT> reference = Reference(Fixture(programme));
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped and closed" : "closed");
        const uint64_t before = tvcard::Card::Default()->GetAccount().SinkFrames;
        tvac3api::Ac3ApiClient client;
        ASSERT_TRUE(client.Connect());
        ASSERT_EQ(client.Open(0), S_OK);
        ULONG taken = 0;
        ASSERT_EQ(client.DataFrames(data.data(), ULONG(data.size()), &taken), S_OK);
        ASSERT_EQ(taken, data.size());
        ASSERT_EQ(client.Start(), S_OK);
        if (stopFirst) {
            EXPECT_EQ(client.Stop(), S_OK);
        }
        EXPECT_EQ(client.Close(), S_OK);
        client.Disconnect();
        // Seven frames play in 224 ms of the card's clock.
        for (int i = 0; i < 60; ++i) Pump();
        ExpectSinkPlays(SinkFrom(before), reference, reference.size() / kChannels, programme);
    }
    // The next client opens on a card stream of its own again.
    tvac3api::Ac3ApiClient next;
    ASSERT_TRUE(next.Connect());
    EXPECT_EQ(next.Open(0), S_OK);
    EXPECT_EQ(next.Close(), S_OK);
    next.Disconnect();
}

// Two programs open two clients each (a process's share), which take the
// card's four playback streams, and close their proxy handles without
// CLOSE: their clients go with those last handles, and another program
// opens one again.
TEST_F(BootedAc3, AProgramsAbandonedClientsGoWithItsLastHandle)
{
    const ULONG open[6] = {0, 0, 0, 0, 0, 0};  // device 0
    {
        tvac3api::Ac3ApiClient abandoning[2];
        for (ULONG p = 0; p < 2; ++p) {
            TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(0x700 + 2 * p)));
            ASSERT_TRUE(abandoning[p].Connect());
            // Opened by bare commands, the client object closes none of them.
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(abandoning[p].Command(AC3API_CMD_OPEN, 0, open, nullptr), S_OK) << p << " " << i;
        }
        EXPECT_TRUE(FAILED(abandoning[1].Command(AC3API_CMD_OPEN, 0, open, nullptr))) << "the card's streams are taken";
        for (ULONG p = 0; p < 2; ++p) {
            TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(0x700 + 2 * p)));
            abandoning[p].Disconnect();
        }
    }
    TvPsSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(0x701)));
    tvac3api::Ac3ApiClient next;
    ASSERT_TRUE(next.Connect());
    EXPECT_EQ(next.Open(0), S_OK) << "the clients of the program that went are closed";
    EXPECT_EQ(next.Close(), S_OK);
    next.Disconnect();
    TvPsSetCurrentProcessId(nullptr);
}

// The card's digital input carries IEC 61937 bursts with a non-audio
// status: switched on, the S/PDIF decoder forwards them to the software
// decoder and the card plays the programme.
TEST_F(BootedAc3, TheSpdifInputIsDecoded)
{
    ITvAudioDevice* audio = AudioDevice();
    ASSERT_NE(audio, nullptr);
    // The component of whichever renderer holds it.
    ITvUnknown* component = nullptr;
    GUID renderer = {}, id = {};
    WCHAR name[64] = {};
    void* list = nullptr;
    for (ULONG r = 0; component == nullptr && SUCCEEDED(audio->EnumRenderers(r, &renderer, name, &list)); ++r) {
        ITvUnknown* object = nullptr;
        for (ULONG c = 0; component == nullptr && SUCCEEDED(audio->EnumComponents(list, c, &id, &object)); ++c) {
            if (id == DEVICE_SPDIFDecoder)
                component = object;
            else
                object->Release();
        }
    }
    ASSERT_NE(component, nullptr) << "the card's content has no S/PDIF decoder";
    ITvFeatureSet* decoder = nullptr;
    ASSERT_EQ(component->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&decoder)), S_OK);
    component->Release();
    audio->Release();

    const std::vector<SHORT> reference = Reference(Fixture("3f2r-lfe-48k-448k.ac3"));
    ULONG on = 1, off = 0;
    Property_Value_Format value = {sizeof on, 4, &on, 1};
    ASSERT_EQ(decoder->SetFeature(FEATUREUID_SpdifInDecoderControl, &value), S_OK);
    const uint64_t before = tvcard::Card::Default()->GetAccount().SinkFrames;
    ASSERT_TRUE(tvcard::Card::Default()->ConnectSpdifInput(Fixture("3f2r-lfe-48k-448k.spdif"), kNonAudioStatus));
    // The file (7 bursts of 32 ms), the 16 buffers held back before the
    // decoder starts, and the decoder's own lead.
    for (int i = 0; i < 120; ++i) Pump();
    tvcard::Card::Default()->DisconnectSpdifInput();
    for (int i = 0; i < 10; ++i) Pump();
    const tvcard::Account account = tvcard::Card::Default()->GetAccount();
    EXPECT_GE(account.SpdifFrames, 7u * 1536);
    ExpectSinkPlays(SinkFrom(before), reference, reference.size() / kChannels, "the S/PDIF input");

    value.data = &off;
    EXPECT_EQ(decoder->SetFeature(FEATUREUID_SpdifInDecoderControl, &value), S_OK);
    decoder->Release();
}

}  // namespace
