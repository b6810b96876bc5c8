// The bank manager's image on the booted default machine: the audio
// device's start loads tvwtmnt by its binary class with the four-request
// handshake, and the image publishes its core under CLSID_WtmsCore; the
// "IDriver" open rule and the load count; and the bank editor (sim/peers)
// loading Debian's TimGM6mb.sf2 through the object API and the legacy
// table, listing exactly what FluidSynth lists, and receiving the change
// event. A synth device registers in this process as a synthesizer
// miniport would, on a disk the test gives the machine. Road 2: the editor
// loads a bank into the card's synthesizer, whose notes, played by the NT4
// MIDI peer, sound in the card's sink at the keys' pitch (numpy).
#include <fluidsynth.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "bankpeer.h"
#include "booted.h"
#include "drvlinks.h"
#include "iha.h"
#include "iwtmdevreg.h"
#include "mmepeer.h"
#include "ntkern.h"
#include "tvids.h"

namespace {

const char* const kTimGM = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr ULONGLONG kPeriod = 100000;  // 10 ms in 100 ns units
constexpr ULONG kSinkRate = 48000;

std::string g_disk;

// The least translator a load needs: every zone gets a handle of its own.
class Translator : public IhaInitTransSynthParams, public IhaInitTransSynthParamsFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateTransSynthParams(IhaInitTransSynthParams** out) override
    {
        *out = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginZone(REFGUID, _HASAMPLEPARAMS*, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS*, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE SetGenerator(USHORT, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE EndZone(ULONG* params) override
    {
        *params = ++m_zones;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGenerator(USHORT, LONG* value, ULONG*, ULONG*) override
    {
        *value = 0;
        return 0;
    }

private:
    ULONG m_zones = 0;
};

class BankBooted : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine = booted::BootMachine(std::string(std::getenv("TV_SOURCE_DIR")) + "/machines/default",
                                      booted::OutputDir() + "/wtman");
        ASSERT_NE(machine, nullptr);
        // The machine's disk, this program's own.
        char pattern[] = "/tmp/tvwtmdiskXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_disk = pattern;
        std::filesystem::create_directories(g_disk + "/WINNT/system32");
        std::filesystem::create_directories(g_disk + "/BANKS");
        std::filesystem::copy_file(kTimGM, g_disk + "/BANKS/TimGM6mb.sf2");
        std::filesystem::copy_file(std::string(std::getenv("TV_SOURCE_DIR")) + "/tests/data/wtman/sine.sf2",
                                   g_disk + "/BANKS/sine.sf2");
        ASSERT_EQ(TvFileSetDiskRoot(g_disk.c_str()), STATUS_SUCCESS);
    }
    static void TearDownTestSuite()
    {
        TvFileSetDiskRoot("");
        std::filesystem::remove_all(g_disk);
    }
    void SetUp() override
    {
        if (machine == nullptr) GTEST_SKIP() << "the machine did not boot";
    }
    // The bank manager's core as a driver finds it.
    static IosWTManDeviceRegister* Register()
    {
        IasOSSrv* os = nullptr;
        if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
        ITvUnknown* core = nullptr;
        IosWTManDeviceRegister* reg = nullptr;
        if (os->QueryExternalInterface(CLSID_WtmsCore, &core) >= 0 && core != nullptr) {
            core->QueryInterface(IID_IosWTManDeviceRegister, reinterpret_cast<void**>(&reg));
            core->Release();
        }
        os->Release();
        OsSrv_SYS_Disconnect();
        return reg;
    }
    // The extension's load count of \Device\TVWTMNT.
    static LONG LoadCount()
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\TVWTMNT");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device))) return -1;
        const LONG count = *static_cast<LONG*>(device->DeviceExtension);
        ObDereferenceObject(file);
        return count;
    }
    static tvsim::Machine* machine;
};

tvsim::Machine* BankBooted::machine = nullptr;

TEST_F(BankBooted, TheAudioDeviceLoadsTheBankManagerWhichPublishesItsCore)
{
    EXPECT_EQ(LoadCount(), 1);
    IosWTManDeviceRegister* reg = Register();
    ASSERT_NE(reg, nullptr);
    reg->Release();
    // A second load only counts; one unload brings it back, the link stays.
    const WCHAR* const service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVWTMNT";
    ASSERT_EQ(OsLoadSysDriver(service, u"\\Device\\TVWTMNT", 0x33, {4, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(LoadCount(), 2);
    ASSERT_EQ(OsUnloadSysDriver(service, u"\\Device\\TVWTMNT", 0x33), STATUS_SUCCESS);
    EXPECT_EQ(LoadCount(), 1);
    tvbank::BankEditor editor;
    EXPECT_TRUE(editor.Open());
    editor.Close();
    // Named opens: "IDriver" exactly.
    tvbank::BankEditor named;
    EXPECT_TRUE(named.Open("\\\\.\\TVWTMNT\\IDriver"));
    named.Close();
    EXPECT_FALSE(named.Open("\\\\.\\TVWTMNT\\idriver"));
    EXPECT_FALSE(named.Open("\\\\.\\TVWTMNT\\Other"));
}

TEST_F(BankBooted, TheBankEditorLoadsABankAndListsWhatFluidSynthLists)
{
    // What FluidSynth lists of the bank: bank word (ASMIDIINDEX form),
    // program and name.
    std::set<std::string> theirs;
    {
        fluid_settings_t* settings = new_fluid_settings();
        fluid_synth_t* synth = new_fluid_synth(settings);
        const int id = fluid_synth_sfload(synth, kTimGM, 0);
        ASSERT_GE(id, 0);
        fluid_sfont_t* sfont = fluid_synth_get_sfont_by_id(synth, id);
        fluid_sfont_iteration_start(sfont);
        while (fluid_preset_t* preset = fluid_sfont_iteration_next(sfont)) {
            const int bank = fluid_preset_get_banknum(preset);
            const ULONG word = bank == 128 ? ASMIDI_PERCUSSION : ULONG(bank & 0x7F) * 128;
            theirs.insert(std::to_string(word) + ":" + std::to_string(fluid_preset_get_num(preset)) + ":" +
                          std::string(fluid_preset_get_name(preset)).substr(0, 19));
        }
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    ASSERT_GT(theirs.size(), 100u);

    // A synth device with a space, as a synthesizer miniport would make it.
    IosWTManDeviceRegister* reg = Register();
    ASSERT_NE(reg, nullptr);
    DEVICE_OBJECT identity = {};
    static Translator translator;
    OSENGDEVHEADER header = {};
    header.TranslatorFactory = static_cast<IhaInitTransSynthParamsFactory*>(&translator);
    header.DeviceHandle = &identity;
    OSENGDEVPAYLOAD payload = {};
    std::strcpy(payload.DeviceName, "Booted Test Synth");
    OSENGDEVCAPS caps = {&header, OSSP_INTERFACE_WTMAN, &payload};
    IasWTPresetSampleMgmt* device = nullptr;
    ASSERT_EQ(reg->Register(&caps, &device), S_OK);
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);

    tvbank::BankEditor editor;
    ASSERT_TRUE(editor.Open());
    ASSERT_TRUE(editor.Connect());
    ULONG index = 0;
    std::string name;
    while (editor.Device(index, &name) && name != "Booted Test Synth") ++index;
    ASSERT_EQ(name, "Booted Test Synth");
    ULONG handle = 0;
    ASSERT_TRUE(editor.OpenSpace(index, &handle));
    ASSERT_TRUE(editor.Advise());
    ULONG bank = 0;
    ASSERT_TRUE(editor.LoadBank(handle, "C:\\BANKS\\TimGM6mb.sf2", 0, &bank));
    std::vector<tvbank::Event> events;
    ASSERT_TRUE(editor.NextEvents(&events));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].event, 1u);
    EXPECT_EQ(events[0].kind, ULONG(WTMS_CHANGE_BANKS));
    std::vector<tvbank::Preset> presets;
    ASSERT_TRUE(editor.Presets(handle, bank, &presets));
    std::set<std::string> ours;
    for (const tvbank::Preset& p : presets)
        ours.insert(std::to_string(p.bank) + ":" + std::to_string(p.program) + ":" + p.name);
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(editor.UnloadBank(handle, bank));
    EXPECT_FALSE(editor.UnloadBank(handle, bank));  // its id is dead
    EXPECT_TRUE(editor.Unadvise());

    // The same through the legacy table (its bank words keep 16 bits).
    ASSERT_TRUE(editor.LegacyLoadBank(handle, 0, "C:\\BANKS\\TimGM6mb.sf2", &bank));
    ASSERT_TRUE(editor.LegacyPresets(handle, bank, &presets));
    std::set<std::string> legacy, expected;
    for (const tvbank::Preset& p : presets)
        legacy.insert(std::to_string(p.bank) + ":" + std::to_string(p.program) + ":" + p.name);
    for (const std::string& t : theirs) {
        const ULONG word = std::stoul(t.substr(0, t.find(':')));
        expected.insert(std::to_string(word & 0xFFFF) + t.substr(t.find(':')));
    }
    EXPECT_EQ(legacy, expected);
    EXPECT_TRUE(editor.LegacyUnloadBank(handle, bank));
    editor.Close();

    EXPECT_EQ(reg->UnRegister(device), S_OK);
    device->Release();
    reg->Release();
}

// Road 2: the editor loads sine.sf2 (one looped 440 Hz sine on key 69) into
// the MIDI space of the card's synthesizer through \\.\TVWTMNT; the NT4
// MIDI peer plays notes on the "Synth" subdevice, whose card asks the bank
// manager for the zones at note time and plays the sample at the key's
// pitch. Each held note is measured in the sink by numpy against
// 440 * 2^((key - 69) / 12) Hz; after the bank goes, a note finds no zone.
// The editor's client channel on the card's synthesizer: with no MIDI
// client of the card open, the card binds a navigator when the bank manager
// asks, open, control data and close all reach it, and the close unbinds it.
TEST_F(BankBooted, TheEditorsClientChannelReachesTheCardsSynthesizer)
{
    tvbank::BankEditor editor;
    ASSERT_TRUE(editor.Open());
    ASSERT_TRUE(editor.Connect());
    ULONG handle = 0;
    ASSERT_TRUE(editor.OpenSpace(0, &handle));
    struct Row {
        const char* what;
        ULONG code;
        tvbank::Record in;
    };
    const Row rows[] = {
        {"open", WTMS_HLX_LINDOROPENCLIENT, tvbank::Record().U32(handle)},
        {"control data", WTMS_HLX_LINDORSENDCTRLINFO, tvbank::Record().U32(handle).U32(0x55)},
        {"close", WTMS_HLX_LINDORCLOSECLIENT, tvbank::Record().U32(handle)},
    };
    for (const Row& row : rows) {
        const tvbank::Answer a = editor.Legacy(row.code, row.in);
        EXPECT_TRUE(a.completed) << row.what;
        EXPECT_EQ(a.Word(0), 0u) << row.what;
    }
    // The close took the navigator the open bound, so no navigator holds
    // the card's samples: the lock method changes, and changes back.
    const tvbank::Answer now = editor.Legacy(WTMS_HLX_GETSAMPLELOCKMETHOD, tvbank::Record().U32(handle));
    ASSERT_EQ(now.Word(0), 0u);
    const ULONG method = now.Word(4), cache = now.Word(8);
    for (ULONG m : {method == 1 ? 2UL : 1UL, method}) {
        const tvbank::Answer a =
            editor.Legacy(WTMS_HLX_SETSAMPLELOCKMETHOD, tvbank::Record().U32(handle).U32(m).U32(cache));
        EXPECT_TRUE(a.completed) << "method " << m;
        EXPECT_EQ(a.Word(0), 0u) << "method " << m;
    }
    editor.Close();
}

TEST_F(BankBooted, TheCardPlaysTheEditorsBankAtTheKeysPitch)
{
    tvbank::BankEditor editor;
    ASSERT_TRUE(editor.Open());
    ASSERT_TRUE(editor.Connect());
    std::string name;
    ASSERT_TRUE(editor.Device(0, &name)) << "the card's synthesizer registered";
    ULONG handle = 0;
    ASSERT_TRUE(editor.OpenSpace(0, &handle)) << name;
    ULONG bank = 0;
    ASSERT_TRUE(editor.LoadBank(handle, "C:\\BANKS\\sine.sf2", 0, &bank));

    tvcard::Card* card = tvcard::Card::Default();
    const std::u16string path = tvmme::FindSubdevice(u"Synth");
    ASSERT_FALSE(path.empty()) << "the driver registered the card synthesizer's subdevice";
    auto run = [](ULONG periods) { booted::Pass(periods * kPeriod); };
    auto sinkAt = [card] { return ULONG(card->GetAccount().SinkFrames); };
    tvmme::MidiDevice midi;
    ASSERT_EQ(midi.Open(path), 0u);
    ASSERT_EQ(midi.Start(false), 0u);
    run(10);
    // A note held 500 ms, measured after its first 100 ms: "start:end:hz".
    std::string stretches;
    auto hold = [&](const std::vector<BYTE>& on, int key) {
        const ULONG start = sinkAt();
        EXPECT_EQ(midi.SendLong(on), 0u);
        run(50);
        stretches += " " + std::to_string(start + kSinkRate / 10) + ":" + std::to_string(sinkAt()) + ":" +
                     std::to_string(440.0 * std::pow(2.0, (key - 69) / 12.0));
    };
    hold({0xC0, 0x00, 0x90, 69, 110}, 69);
    hold({69, 0, 76, 110}, 76);  // off and on by running status
    ASSERT_EQ(midi.Send(0x00004C80), 0u);
    hold({0x90, 60, 110}, 60);
    ASSERT_EQ(midi.Send(0x00003C80), 0u);
    run(10);

    // With the bank unloaded, a note finds no zone: the sink stays silent.
    EXPECT_TRUE(editor.UnloadBank(handle, bank));
    const ULONG quiet = sinkAt();
    ASSERT_EQ(midi.Send(0x006E4590), 0u);
    run(20);
    ASSERT_EQ(midi.Send(0x00004580), 0u);
    const ULONG quietEnd = sinkAt();
    EXPECT_EQ(midi.Stop(), 0u);
    midi.Close();
    editor.Close();

    card->Flush();
    std::string out;
    const std::string sink = booted::OutputDir() + "/wtman/card-sink.wav";
    EXPECT_EQ(booted::Python("tests/driver/swsynth/sink_pitch.py", sink + stretches, &out), 0) << out;
    std::printf("%s", out.c_str());
    booted::Python("tests/driver/swsynth/sink_pitch.py",
                   sink + " " + std::to_string(quiet) + ":" + std::to_string(quietEnd) + ":440", &out);
    EXPECT_NE(out.find("silent"), std::string::npos) << "a note after the unload sounds: " << out;
}

}  // namespace
