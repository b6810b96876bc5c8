// The mixer from user mode on the booted default machine: the NT4 user-mode
// driver opens the Topology subdevice the shipped audio driver registered,
// lists the lines and controls the card's mixer gives (machines/default/
// card.cfg), sets and reads volume, mute and the record source, hears of
// changes, and finds the recording side again after the driver image is
// stopped and started (kept in the registry per card).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "booted.h"
#include "mmepeer.h"
#include "mmeproductids.h"

namespace {

using booted::Booted;

// Published MME values.
constexpr ULONG kDstSpeakers = 4, kDstWaveIn = 7;
constexpr ULONG kSrcSynthesizer = 0x1004, kSrcCompactDisc = 0x1005, kSrcWaveOut = 0x1008;
constexpr ULONG kMute = 0x20010002, kVolume = 0x50030001, kMux = 0x70010001, kCustom = 0;
constexpr ULONG kControlChange = 0x3D1;  // MM_MIXM_CONTROL_CHANGE

// The card's lines in card.cfg order.
enum CardLine { kMaster, kWave, kSynth, kCd, kRecord };

// The first control of this type on the line of that destination and source
// component (0: the destination itself).
const MIXERCONTROLW* Find(const std::vector<tvmme::MixerLine>& lines, ULONG destination, ULONG component, ULONG type)
{
    for (const tvmme::MixerLine& l : lines) {
        if (l.Line.dwDestination != destination) continue;
        const bool isDestination = l.Line.dwSource == 0xFFFFFFFFUL;
        if (component == 0 ? !isDestination : l.Line.dwComponentType != component) continue;
        for (const MIXERCONTROLW& c : l.Controls)
            if (c.dwControlType == type) return &c;
    }
    return nullptr;
}

// The record source list, one word per source of the wave-in destination;
// empty when it cannot be read.
std::vector<ULONG> RecordSources(tvmme::Mixer& mixer, const std::vector<tvmme::MixerLine>& lines)
{
    std::vector<ULONG> items;
    const MIXERCONTROLW* mux = Find(lines, 1, 0, kMux);
    if (mux == nullptr || mixer.GetItems(mux->dwControlID, mux->cMultipleItems, &items) != 0) items.clear();
    return items;
}

// Chooses the source of that index alone.
DWORD SelectRecordSource(tvmme::Mixer& mixer, const std::vector<tvmme::MixerLine>& lines, ULONG index)
{
    const MIXERCONTROLW* mux = Find(lines, 1, 0, kMux);
    if (mux == nullptr || index >= mux->cMultipleItems) return ERROR_INVALID_PARAMETER;
    std::vector<ULONG> items(mux->cMultipleItems, 0);
    items[index] = 1;
    return mixer.SetItems(mux->dwControlID, items);
}

std::string Words(const std::vector<ULONG>& values)
{
    std::string text;
    for (ULONG v : values) {
        text += ' ';
        text += std::to_string(v);
    }
    return text;
}

std::vector<UCHAR> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The registry text the first machine's saved settings become.
const char kSavedSettings[] = "zz-saved-settings.reg";

// Runs this program on one phase of the restart test; its exit status and
// its output.
int RunPhase(const std::string& phase, const std::string& dir, std::string* out)
{
    return booted::Run(booted::SelfCommand() + " --phase " + phase + " " + dir + " 2>&1", out);
}

class BootedMixer : public Booted {
protected:
    void SetUp() override
    {
        Booted::SetUp();
        ASSERT_EQ(mixer_.Open(tvmme::FindSubdevice(u"Topology")), 0u);
        ASSERT_EQ(mixer_.Lines(&lines_), 0u);
    }
    void TearDown() override { mixer_.Close(); }

    ULONG Id(ULONG destination, ULONG component, ULONG type) const
    {
        const MIXERCONTROLW* c = Find(lines_, destination, component, type);
        EXPECT_NE(c, nullptr) << destination << " " << component << " " << type;
        return c != nullptr ? c->dwControlID : 0xFFFFFFFFUL;
    }

    tvmme::Mixer mixer_;
    std::vector<tvmme::MixerLine> lines_;
};

// The card's default line name of a strip type, as read_state.py prints it.
std::string LineName(ULONG strip)
{
    char text[48];
    std::snprintf(text, sizeof text, "{7A1E0B80-%04X-4E0A-9F3B-2C5A0D1E4B01}", unsigned(strip));
    return text;
}

// The default state the card ships with: the wave output recorded, the
// synthesizer and the CD not, no node values.
std::string DefaultStateText()
{
    return "source " + LineName(1) + " state 1 controls \n" + "source " + LineName(3) + " state 0 controls \n" +
           "source " + LineName(11) + " state 0 controls \n";
}

// A first start finds no saved state and stores the card's default one,
// which then chooses the record source.
TEST_F(BootedMixer, FirstStartStoresTheDefaultState)
{
    const std::string file = booted::OutputDir() + "/first-state.bin";
    EXPECT_EQ(booted::ReadStateWithPython(booted::SavedMixerState(), file), DefaultStateText());
    EXPECT_EQ(RecordSources(mixer_, lines_), (std::vector<ULONG>{1, 0, 0}));
}

// The card's key below "MixerName" holds a readable long name and its short
// name for every line, from the OS services' string table.
TEST_F(BootedMixer, ReadableNamesUnderTheCardsNameKey)
{
    const std::string text = booted::MixerNamesText();
    EXPECT_NE(text.find("\\VEN_7A1E&DEV_0B72&SUBSYS_00217A1E]"), std::string::npos) << text;
    for (const char* pair : {"\"Master Volume\"=\"Master\"", "\"Wave\"=\"Wave\"", "\"Synthesizer\"=\"Synth\"",
                             "\"CD Audio\"=\"CD\"", "\"Recording Control\"=\"Record\""})
        EXPECT_NE(text.find(pair), std::string::npos) << pair << "\n" << text;
    EXPECT_EQ(text.find("\"\"="), std::string::npos) << "no empty name\n" << text;
}

// Speakers (the Master line) with the wave, synthesizer and CD sources, each
// with a mute and a volume; wave in (the Record line) with a record source
// list over the same three sources, each with a volume.
TEST_F(BootedMixer, LinesAndControlsFollowTheCardsMixer)
{
    const struct {
        ULONG destination, component, connections;
        std::vector<ULONG> controls;
    } expected[] = {
        {0, kDstSpeakers, 3, {kMute, kVolume, kCustom}},
        {0, kSrcWaveOut, 0, {kMute, kVolume}},
        {0, kSrcSynthesizer, 0, {kMute, kVolume}},
        {0, kSrcCompactDisc, 0, {kMute, kVolume}},
        {1, kDstWaveIn, 3, {kMux}},
        {1, kSrcWaveOut, 0, {kVolume}},
        {1, kSrcSynthesizer, 0, {kVolume}},
        {1, kSrcCompactDisc, 0, {kVolume}},
    };
    MIXERCAPSW caps{};
    ASSERT_EQ(mixer_.Caps(&caps), 0u);
    EXPECT_EQ(caps.cDestinations, 2u);
    EXPECT_EQ(caps.wMid, TV_MM_MANUFACTURER_ID);
    EXPECT_EQ(caps.wPid, TV_MM_PRODUCT_MIXER);
    ASSERT_EQ(lines_.size(), std::size(expected));
    for (size_t i = 0; i < lines_.size(); ++i) {
        SCOPED_TRACE(i);
        const MIXERLINEW& line = lines_[i].Line;
        EXPECT_EQ(line.dwDestination, expected[i].destination);
        EXPECT_EQ(line.dwComponentType, expected[i].component);
        EXPECT_EQ(line.cConnections, expected[i].connections);
        std::vector<ULONG> types;
        for (const MIXERCONTROLW& c : lines_[i].Controls) {
            types.push_back(c.dwControlType);
            if (c.dwControlType == kVolume) {
                EXPECT_EQ(c.Bounds.dwMinimum, 0u);
                EXPECT_EQ(c.Bounds.dwMaximum, 65535u);
            }
            if (c.dwControlType == kMux) {
                EXPECT_EQ(c.cMultipleItems, 3u);
            }
        }
        EXPECT_EQ(types, expected[i].controls);
    }
}

// Each line wired to a device of the card names it as its target, as a
// mixer program reads it with the line: the wave output's line the wave
// output (MIXERLINE_TARGETTYPE_WAVEOUT, 1), the synthesizer's the MIDI
// output (3), the record line the wave input (2), with the product id and
// name that device's own capabilities give, which is how the program pairs
// a line with its device; the other lines keep the mixer's own target.
TEST_F(BootedMixer, WiredLinesNameTheirDevicesAsTargets)
{
    constexpr ULONG kNone = 0, kWaveOutTarget = 1, kWaveInTarget = 2, kMidiOutTarget = 3;
    tvmme::WaveDevice wave;
    ASSERT_EQ(wave.Open(tvmme::FindSubdevice(u"Wave")), 0u);
    WAVEOUTCAPSW waveOut{};
    WAVEINCAPSW waveIn{};
    ASSERT_EQ(wave.OutCaps(&waveOut), 0u);
    ASSERT_EQ(wave.InCaps(&waveIn), 0u);
    wave.Close();
    tvmme::MidiDevice synth;
    ASSERT_EQ(synth.Open(tvmme::FindSubdevice(u"Synth")), 0u);
    MIDIOUTCAPSW midiOut{};
    ASSERT_EQ(synth.OutCaps(&midiOut), 0u);
    synth.Close();
    // The names are the subdevices' descriptions (machines/default/strings.reg)
    // over the card's base address.
    EXPECT_EQ(std::u16string(waveOut.szPname), u"Q7x Wave E000");
    EXPECT_EQ(std::u16string(waveIn.szPname), u"Q7x Wave E000");
    EXPECT_EQ(std::u16string(midiOut.szPname), u"Q7x Synth E000");

    const std::u16string mixerName = u"THVivo 2k Mixer Driver";
    const struct {
        ULONG destination, component, type;
        USHORT product;
        std::u16string name;
    } expected[] = {
        {0, kDstSpeakers, kNone, TV_MM_PRODUCT_MIXER, mixerName},
        {0, kSrcWaveOut, kWaveOutTarget, waveOut.wPid, waveOut.szPname},
        {0, kSrcSynthesizer, kMidiOutTarget, midiOut.wPid, midiOut.szPname},
        {0, kSrcCompactDisc, kNone, TV_MM_PRODUCT_MIXER, mixerName},
        {1, kDstWaveIn, kWaveInTarget, waveIn.wPid, waveIn.szPname},
        {1, kSrcWaveOut, kNone, TV_MM_PRODUCT_MIXER, mixerName},
        {1, kSrcSynthesizer, kNone, TV_MM_PRODUCT_MIXER, mixerName},
        {1, kSrcCompactDisc, kNone, TV_MM_PRODUCT_MIXER, mixerName},
    };
    EXPECT_EQ(waveOut.wPid, TV_MM_PRODUCT_WAVEOUT);
    EXPECT_EQ(waveIn.wPid, TV_MM_PRODUCT_WAVEIN);
    EXPECT_EQ(midiOut.wPid, TV_MM_PRODUCT_MIDIOUT);
    ASSERT_EQ(lines_.size(), std::size(expected));
    for (size_t i = 0; i < lines_.size(); ++i) {
        SCOPED_TRACE(i);
        const MIXERLINEW& line = lines_[i].Line;
        ASSERT_EQ(line.dwDestination, expected[i].destination);
        ASSERT_EQ(line.dwComponentType, expected[i].component);
        EXPECT_EQ(line.Target.dwType, expected[i].type);
        EXPECT_EQ(line.Target.dwDeviceID, 0u);
        EXPECT_EQ(line.Target.wMid, TV_MM_MANUFACTURER_ID);
        EXPECT_EQ(line.Target.wPid, expected[i].product);
        EXPECT_EQ(line.Target.vDriverVersion, TV_MM_DRIVER_VERSION);
        EXPECT_EQ(std::u16string(line.Target.szPname), expected[i].name);
    }
}

// A volume and a mute set from user mode reach the card's line and read
// back; the record source chosen reads back as the only one chosen.
TEST_F(BootedMixer, VolumeMuteAndRecordSourceReachTheCard)
{
    const ULONG volume = Id(0, kSrcCompactDisc, kVolume);
    const ULONG mute = Id(0, kSrcCompactDisc, kMute);
    std::vector<ULONG> values;

    ASSERT_EQ(mixer_.SetValues(volume, {0x8000}), 0u);
    EXPECT_NEAR(double(Card()->MixerState()[kCd].Level), 32768.0, 2.0);
    ASSERT_EQ(mixer_.GetValues(volume, 1, &values), 0u);
    EXPECT_NEAR(double(values[0]), 32768.0, 2.0);
    EXPECT_EQ(Card()->MixerState()[kWave].Level, 65535u) << "the other lines keep their level";

    // A control the mixer does not have changes nothing.
    EXPECT_NE(mixer_.SetValues(0x7F7F0000, {0}), 0u);
    EXPECT_NE(mixer_.GetValues(volume, 3, &values), 0u) << "three channels of a mono control";
    EXPECT_NEAR(double(Card()->MixerState()[kCd].Level), 32768.0, 2.0);

    ASSERT_EQ(mixer_.SetValues(mute, {1}), 0u);
    EXPECT_TRUE(Card()->MixerState()[kCd].Mute);
    ASSERT_EQ(mixer_.GetValues(mute, 1, &values), 0u);
    EXPECT_EQ(values[0], 1u);
    ASSERT_EQ(mixer_.SetValues(mute, {0}), 0u);
    EXPECT_FALSE(Card()->MixerState()[kCd].Mute);
    ASSERT_EQ(mixer_.SetValues(volume, {65535}), 0u);
    EXPECT_EQ(Card()->MixerState()[kCd].Level, 65535u);

    for (ULONG source : {2u, 0u}) {
        ASSERT_EQ(SelectRecordSource(mixer_, lines_, source), 0u);
        std::vector<ULONG> want(3, 0);
        want[source] = 1;
        EXPECT_EQ(RecordSources(mixer_, lines_), want) << source;
    }
}

// Every handle watching hears of a change any handle makes, with the
// control's id.
TEST_F(BootedMixer, ChangesReachEveryWatchingHandle)
{
    const ULONG volume = Id(0, kSrcSynthesizer, kVolume);
    tvmme::Mixer watcher;
    ASSERT_EQ(watcher.Open(tvmme::FindSubdevice(u"Topology")), 0u);
    ASSERT_EQ(watcher.StartWatch(), 0u);

    ASSERT_EQ(mixer_.SetValues(volume, {0x4000}), 0u);
    MMEXLAT_EVENT record{};
    ASSERT_EQ(watcher.WaitChange(5000, &record), 0u);
    EXPECT_EQ(record.Message, kControlChange);
    EXPECT_EQ(record.Param2, volume);

    // The handle that made the change hears of it too, once it watches.
    ASSERT_EQ(mixer_.StartWatch(), 0u);
    ASSERT_EQ(watcher.SetValues(volume, {0x1000}), 0u);
    for (tvmme::Mixer* m : {&mixer_, &watcher}) {
        record = {};
        ASSERT_EQ(m->WaitChange(5000, &record), 0u);
        EXPECT_EQ(record.Message, kControlChange);
        EXPECT_EQ(record.Param2, volume);
    }
    std::vector<ULONG> values;
    ASSERT_EQ(mixer_.GetValues(volume, 1, &values), 0u);
    EXPECT_NEAR(double(values[0]), double(0x1000), 2.0);
    EXPECT_NEAR(double(Card()->MixerState()[kSynth].Level), double(0x1000), 2.0);
    watcher.Close();
    ASSERT_EQ(mixer_.SetValues(volume, {65535}), 0u);
}

// A line changed by another client of the card's mixer reaches a watching
// handle as a change of that line's control.
TEST_F(BootedMixer, ALineChangedAtTheCardReachesTheWatcher)
{
    const ULONG volume = Id(0, kSrcSynthesizer, kVolume);
    tvmme::Mixer watcher;
    ASSERT_EQ(watcher.Open(tvmme::FindSubdevice(u"Topology")), 0u);
    ASSERT_EQ(watcher.StartWatch(), 0u);
    IhaBMixer* card = booted::CardMixerClient();
    ASSERT_NE(card, nullptr);
    IhaBMixerLine* line = nullptr;
    ASSERT_EQ(card->GetLine(kSynth, &line), S_OK);
    BMIXPARAMVALUE value{};
    value.Value[0] = 0x2000;
    ASSERT_EQ(line->SetParam(BMIXPARAM_LEVEL, value), S_OK);

    MMEXLAT_EVENT record{};
    ASSERT_EQ(watcher.WaitChange(5000, &record), 0u);
    EXPECT_EQ(record.Message, kControlChange);
    EXPECT_EQ(record.Param2, volume);
    std::vector<ULONG> values;
    ASSERT_EQ(watcher.GetValues(volume, 1, &values), 0u);
    EXPECT_NEAR(double(values[0]), double(0x2000), 2.0);

    value.Value[0] = 65535;
    EXPECT_EQ(line->SetParam(BMIXPARAM_LEVEL, value), S_OK);
    line->Release();
    card->Release();
    watcher.Close();
}

// The recording side is saved in the registry under the card's key when
// the machine shuts down and applied when it starts again: a first machine
// chooses the CD as record source and shuts down; the driver's saved
// settings become registry text of a copy of the default machine (as a
// disk keeps the hives), whose next boot has the CD chosen, unless
// "Refresh" is set. Each machine
// runs in its own process (this program, see main).
TEST(BootedMixerRestart, RecordingSideSurvivesAStopAndRestart)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(booted::OutputDir()) / "restart";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const fs::directory_entry& e :
         fs::directory_iterator(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default"))
        if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename());

    std::string out;
    ASSERT_EQ(RunPhase("save", dir.string(), &out), 0) << out;
    EXPECT_NE(out.find("before 1 0 0"), std::string::npos) << "the default state records the wave output: " << out;
    const std::string state =
        booted::ReadStateWithPython(ReadFile((dir / "state.bin").string()), (dir / "state.bin").string());
    // The card's default line names: {7A1E0B80-00ss-…}, ss its strip type.
    EXPECT_NE(state.find("source {7A1E0B80-000B-4E0A-9F3B-2C5A0D1E4B01} state 1"), std::string::npos) << state;
    EXPECT_NE(state.find("source {7A1E0B80-0001-4E0A-9F3B-2C5A0D1E4B01} state 0"), std::string::npos) << state;

    ASSERT_EQ(RunPhase("check", dir.string(), &out), 0) << out;
    EXPECT_NE(out.find("record 0 0 1"), std::string::npos) << out;

    // "Refresh" set: every start replaces the saved state by the default one.
    std::ofstream(dir / "zz-refresh.reg")
        << "[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\BMix]\n"
           "\"Refresh\"=dword:00000001\n";
    ASSERT_EQ(RunPhase("check", dir.string(), &out), 0) << out;
    EXPECT_NE(out.find("record 1 0 0"), std::string::npos) << out;

    // Without the saved settings the next boot starts as the first did.
    fs::remove(dir / "zz-refresh.reg");
    fs::remove(dir / kSavedSettings);
    ASSERT_EQ(RunPhase("check", dir.string(), &out), 0) << out;
    EXPECT_NE(out.find("record 1 0 0"), std::string::npos) << out;
}

// The two phases of the restart test, each a machine of its own:
//   --phase save DIR   boots DIR, prints "before" and the record sources,
//                      chooses the CD, shuts down, keeps the saved state
//                      (DIR/state.bin) and the driver's saved settings as
//                      registry text in DIR
//   --phase check DIR  boots DIR and prints "record" and the record sources
int RunRestartPhase(const std::string& phase, const std::string& dir)
{
    tvsim::Machine* machine = booted::BootMachine(dir, dir + "/out");
    if (machine == nullptr) return 1;
    int rc = 1;
    {
        tvmme::Mixer mixer;
        std::vector<tvmme::MixerLine> lines;
        if (mixer.Open(tvmme::FindSubdevice(u"Topology")) == 0 && mixer.Lines(&lines) == 0) {
            const std::vector<ULONG> sources = RecordSources(mixer, lines);
            std::printf("%s%s\n", phase == "save" ? "before" : "record", Words(sources).c_str());
            rc = sources.empty() ? 1 : 0;
            if (rc == 0 && phase == "save") rc = SelectRecordSource(mixer, lines, 2) == 0 ? 0 : 1;
        }
    }
    machine->Shutdown();
    if (rc == 0 && phase == "save") {
        const std::vector<UCHAR> state = booted::SavedMixerState();
        std::ofstream(dir + "/state.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(state.data()), long(state.size()));
        std::ofstream(dir + "/" + kSavedSettings) << booted::SavedSettingsText();
        std::printf("saved %zu bytes\n", state.size());
        rc = state.empty() ? 1 : 0;
    }
    booted::UnloadDrivers();
    delete machine;
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--phase") return RunRestartPhase(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
