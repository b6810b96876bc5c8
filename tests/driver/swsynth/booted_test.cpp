// The software synthesizer on the booted default machine: the shipped audio
// driver makes the device from the card's feature content (the SWSynth
// renderer), and the NT4 user-mode MIDI driver plays on it through the
// request translator, the MIDI port and the synthesizer miniport. The
// machine is a copy of machines/default whose driver data directory starts
// without the set file; the General MIDI set built from the Debian SF2 bank
// is installed there as "DEFAULT.KTS" during the run. The machine runs on
// the discrete-event clock: the test waits a number of card periods of the
// machine's time; what the card wrote to its sink is measured by Python's
// numpy (sink_pitch.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cardmodel.h"
#include "drvlinks.h"
#include "idrivercore.h"
#include "iha.h"
#include "machine.h"
#include "mmepeer.h"
#include "mmexlat.h"

namespace {

namespace fs = std::filesystem;

constexpr ULONGLONG kPeriod = 100000;  // 10 ms in 100 ns units
constexpr ULONG kSinkRate = 48000;
constexpr BYTE kSquareLead = 80;  // the most exactly tuned instrument of the bank

double Equal(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

std::string Binary(const std::string& relative) { return std::string(std::getenv("TV_BINARY_DIR")) + "/" + relative; }
std::string Source(const std::string& relative) { return std::string(std::getenv("TV_SOURCE_DIR")) + "/" + relative; }

// The card's audio device, as the machine's adapter manager lists it.
ITvDevice* AudioDevice(IasOSSrv* os)
{
    IAdapterMgr* manager = nullptr;
    ITvDevice* found = nullptr;
    if (FAILED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) || manager == nullptr)
        return nullptr;
    ITvDevice* device = nullptr;
    for (ULONG i = 0; found == nullptr && SUCCEEDED(manager->Enum(i, &device)) && device != nullptr; ++i) {
        ITvAudioDevice* audio = nullptr;
        if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) {
            audio->Release();
            found = device;
            continue;
        }
        device->Release();
        device = nullptr;
    }
    manager->Release();
    return found;
}

class BootedSwSynth : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const fs::path dir = Binary("tests/driver/swsynth/booted");
        fs::remove_all(dir);
        fs::create_directories(dir / "machine" / "disk" / "WINNT" / "system32");
        fs::create_directories(dir / "out");
        for (const auto& entry : fs::directory_iterator(Source("machines/default")))
            if (entry.is_regular_file() && entry.path().extension() != ".md" && entry.path().extension() != ".txt")
                fs::copy_file(entry.path(), dir / "machine" / entry.path().filename());
        setPath_ = (dir / "machine" / "disk" / "WINNT" / "system32" / "DEFAULT.KTS").string();
        sink_ = (dir / "out" / "card-sink.wav").string();
        ::setenv("TVSIM_OUTPUT", (dir / "out").c_str(), 1);
        machine_ = new tvsim::Machine((dir / "machine").string(), tvsim::Clock::DiscreteEvent);
        // The set is installed on the disk the machine runs on.
        machine_->SetDisk((dir / "machine" / "disk").string());
        std::string error;
        if (!machine_->Boot(&error) || !machine_->StartAudioDriver(&error)) {
            ADD_FAILURE() << error;
            delete machine_;
            machine_ = nullptr;
            return;
        }
    }
    static void TearDownTestSuite()
    {
        if (machine_ == nullptr) return;
        machine_->Shutdown();
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(machine_, nullptr) << "the machine did not boot"; }

    static tvcard::Card* Card() { return tvcard::Card::Default(); }
    // The machine's time moves on by `periods` card periods.
    static void Run(ULONG periods)
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -LONGLONG(periods * kPeriod);
        KeDelayExecutionThread(UserMode, FALSE, &interval);
    }
    static bool InstallSet()
    {
        std::error_code ec;
        return fs::copy_file(Binary("tests/data/swsynth/gm.kts"), setPath_, fs::copy_options::overwrite_existing, ec);
    }
    // The sink's frames so far.
    static ULONG SinkAt() { return ULONG(Card()->GetAccount().SinkFrames); }
    // Each stretch "start:end:hz" of the sink at its pitch, by numpy.
    static void ExpectPitches(const std::vector<std::string>& stretches)
    {
        Card()->Flush();
        std::string command =
            std::string(SWSYNTH_PYTHON3) + " " + Source("tests/driver/swsynth/sink_pitch.py") + " " + sink_;
        for (const std::string& s : stretches) command += " " + s;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
        EXPECT_EQ(pclose(pipe), 0) << out;
        std::printf("%s", out.c_str());
    }
    // A note held for `periods` card periods, measured after its first 100 ms.
    static std::string Held(int key, ULONG start)
    {
        return std::to_string(start + kSinkRate / 10) + ":" + std::to_string(SinkAt()) + ":" +
               std::to_string(Equal(key));
    }

    static tvsim::Machine* machine_;
    static std::string setPath_, sink_;
};

tvsim::Machine* BootedSwSynth::machine_ = nullptr;
std::string BootedSwSynth::setPath_;
std::string BootedSwSynth::sink_;

// Without its set file the device refuses the client, and so the stream;
// once the file is installed the next open plays.
TEST_F(BootedSwSynth, AMissingSetFileRefusesTheStreamUntilInstalled)
{
    const std::u16string path = tvmme::FindSubdevice(u"SWSynth");
    ASSERT_FALSE(path.empty()) << "the driver registered the synthesizer's subdevice";
    tvmme::MidiDevice midi;
    ASSERT_EQ(midi.Open(path), 0u);
    MIDIOUTCAPSW caps{};
    ASSERT_EQ(midi.OutCaps(&caps), 0u);
    EXPECT_EQ(caps.wTechnology, MOD_SYNTH);
    EXPECT_EQ(caps.wVoices, 128u) << "the feature content's voices";
    EXPECT_EQ(caps.wNotes, 128u);
    EXPECT_NE(midi.Start(false), 0u) << "no DEFAULT.KTS yet";
    midi.Close();

    ASSERT_TRUE(InstallSet());
    ASSERT_EQ(midi.Open(path), 0u);
    EXPECT_EQ(midi.Start(false), 0u);
    EXPECT_EQ(midi.Stop(), 0u);
    midi.Close();
}

// Several messages to a buffer, under running status, and short messages:
// every note is held at its key's pitch in the card's output.
TEST_F(BootedSwSynth, NotesPlayAtTheirKeysPitchThroughTheMidiStack)
{
    ASSERT_TRUE(InstallSet());
    tvmme::MidiDevice midi;
    ASSERT_EQ(midi.Open(tvmme::FindSubdevice(u"SWSynth")), 0u);
    ASSERT_EQ(midi.Start(false), 0u);
    Run(10);
    std::vector<std::string> stretches;
    ULONG start = SinkAt();
    ASSERT_EQ(midi.SendLong({0xC0, kSquareLead, 0x90, 69, 110}), 0u);
    Run(50);
    stretches.push_back(Held(69, start));
    start = SinkAt();
    ASSERT_EQ(midi.SendLong({69, 0, 76, 110}), 0u) << "off and on by running status";
    Run(50);
    stretches.push_back(Held(76, start));
    ASSERT_EQ(midi.Send(0x00004C80), 0u);
    start = SinkAt();
    ASSERT_EQ(midi.Send(0x006E3C90), 0u);
    Run(50);
    stretches.push_back(Held(60, start));
    ASSERT_EQ(midi.Send(0x00003C90), 0u);
    Run(20);
    ExpectPitches(stretches);
    EXPECT_EQ(midi.Stop(), 0u);
    midi.Close();
}

// The card's power going D0 -> D3 -> D0 stops the device's rendering and
// starts it again on a new buffer of the card; notes play after it.
TEST_F(BootedSwSynth, PowerCycleStopsAndRestartsRendering)
{
    ASSERT_TRUE(InstallSet());
    IasOSSrv* os = nullptr;
    ASSERT_TRUE(NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0})));
    ITvDevice* device = AudioDevice(os);
    ASSERT_NE(device, nullptr);
    tvmme::MidiDevice midi;
    ASSERT_EQ(midi.Open(tvmme::FindSubdevice(u"SWSynth")), 0u);
    ASSERT_EQ(midi.Start(false), 0u);
    Run(5);
    const tvcard::Account before = Card()->GetAccount();
    EXPECT_EQ(device->SetPowerState(HAPOWER_D3), S_OK);
    Run(5);
    EXPECT_EQ(device->SetPowerState(HAPOWER_D0), S_OK);
    Run(5);
    EXPECT_EQ(Card()->GetAccount().StreamsStarted, before.StreamsStarted + 1) << "the device started a new buffer";
    const ULONG start = SinkAt();
    ASSERT_EQ(midi.SendLong({0xC0, kSquareLead, 0x90, 72, 110}), 0u);
    Run(50);
    ExpectPitches({Held(72, start)});
    ASSERT_EQ(midi.Send(0x00004880), 0u);
    EXPECT_EQ(midi.Stop(), 0u);
    midi.Close();
    device->Release();
    os->Release();
    OsSrv_SYS_Disconnect();
}

}  // namespace
