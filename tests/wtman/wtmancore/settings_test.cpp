// The settings files of the devices, against files written from the
// published layout by tests/data/wtman/make_settings.py: a destroyed space
// is written byte for byte as golden.wtm and restored after a reboot; the
// chain settings.wtm, settingsbkup.wtm, the default file and the
// general-MIDI bank (the kernel debugger told when settings files that are
// there do not read); a listed bank that does not load, told with its
// cause; files of other versions; another device's entry kept when the
// file itself is damaged; and a save cut short beside a backup an earlier
// save cut short, which still leaves one whole.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include "core_fixture.h"
#include "expool.h"
#include "kdprint.h"
#include "refuse_new.h"

namespace {

class SettingsTest : public CoreTest {
protected:
    void SetUp() override
    {
        Start("[\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\BMix]\n");
        CopyFixture("made.sf2", "made.sf2");
        CopyFixture("made.sf2", "TV2MGM.SF2");
    }
    // The driver unloaded and loaded again, its devices gone.
    void Reboot()
    {
        for (IasWTPresetSampleMgmt* d : devices) {
            EXPECT_EQ(reg->UnRegister(d), S_OK);
            d->Release();
        }
        devices.clear();
        reg->Release();
        ASSERT_TRUE(WtmsCore_ExitDriver());
        ASSERT_TRUE(WtmsCore_InitDriver(root));
        ASSERT_EQ(WtmsCore_GetClassObject(CLSID_WtmsCore, IID_IosWTManDeviceRegister, reinterpret_cast<void**>(&reg)),
                  S_OK);
    }
    void SetRefresh(ULONG value)
    {
        IasSettings* settings = nullptr;
        ASSERT_EQ(root->QueryInterface(IID_IasSettings, reinterpret_cast<void**>(&settings)), S_OK);
        void* key = nullptr;
        TVCHAR path[] = u"OrvoQ7x\\BMix";
        TVCHAR name[] = u"Refresh";
        ASSERT_GE(settings->CreateKey(IASSET_ROOT_CONTROL, path, &key), 0);
        ASSERT_GE(settings->SetValue(key, name, IASSET_DWORD, &value, sizeof(value)), 0);
        settings->CloseKey(key);
        settings->Release();
    }
    std::vector<UCHAR> FixtureBytes(const std::string& name)
    {
        std::ifstream in(Fixture(name), std::ios::binary);
        return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
    }
    void WriteData(const std::string& name, const std::vector<UCHAR>& bytes)
    {
        std::ofstream out(DataFile(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Each slot of a space, newest first, with the presets it holds.
    std::vector<std::pair<USHORT, ULONG>> Held(ULONG handle)
    {
        std::vector<std::pair<USHORT, ULONG>> out;
        for (WTBankSlot* s = Node(handle)->slots; s != nullptr; s = s->next) {
            ULONG presets = 0;
            for (WTPresetGroup* g = s->groups; g != nullptr; g = g->next)
                for (WTAttachNode* r = g->records; r != nullptr; r = r->next) ++presets;
            out.emplace_back(s->index, presets);
        }
        return out;
    }
    // A settings file's bytes with the ASCII letters of its paths (UTF-16)
    // in lower case: the machine's paths are the same whatever their case.
    static std::vector<UCHAR> Folded(std::vector<UCHAR> bytes)
    {
        for (UCHAR& b : bytes)
            if (b >= 'A' && b <= 'Z') b = UCHAR(b - 'A' + 'a');
        return bytes;
    }
    std::string PresetName(ULONG space, ASMIDIINDEX at)
    {
        ASPRESETOBJECT* preset = nullptr;
        if (Space(space)->PreparePreset(&at, 0, &preset) < 0 || preset == nullptr) return "";
        return preset->properties.name != nullptr ? preset->properties.name : "";
    }
};

TEST_F(SettingsTest, ADestroyedSpaceIsWrittenAsPublishedAndComesBackAfterAReboot)
{
    WTPresetSampleMgmt* device = Register();
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    EXPECT_EQ(Slots(space), std::vector<USHORT>{0});  // the general-MIDI bank
    PVOID path = nullptr;
    ASSERT_EQ(device->AddWTPathInfo(space, u"C:\\BANKS", &path), S_OK);
    ASMIDIINDEX where = {0x0100, 7}, inFile = {0, 0};
    ASSPOBJECTPROPERTIES p{};
    p.objectType = ASSP_PRESET;
    p.sourceKind = ASSP_SOURCE_FILE;
    p.source = const_cast<char16_t*>(u"\\SystemRoot\\system32\\made.sf2");
    p.location = &where;
    p.locator = reinterpret_cast<ULONG_PTR>(&inFile);
    ULONG object = 0;
    ASSERT_EQ(device->ParseAndDownloadObject(&p, space, &object), S_OK);
    ASSERT_EQ(device->DestroyMIDISpaceInstance(space), S_OK);
    EXPECT_EQ(ReadData("settings.wtm"), FixtureBytes("golden.wtm"));
    EXPECT_EQ(ReadData("settingsbkup.wtm"), FixtureBytes("golden.wtm"));

    Reboot();
    device = Register();
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    EXPECT_EQ(Slots(space), (std::vector<USHORT>{2, 0}));
    EXPECT_EQ(PresetName(space, {0x0100, 7}), "Grand");
    EXPECT_EQ(PresetName(space, {ASMIDI_PERCUSSION, 0}), "Electronic Drum Kit2");
    TVCHAR text[WTMS_PATH_CHARS];
    PVOID first = nullptr, second = nullptr;
    ASSERT_TRUE(g_pWTMSClass->QueryFirstPathInfo(space, &first));
    ASSERT_TRUE(g_pWTMSClass->QueryNextPathInfo(space, first, &second));
    ASSERT_TRUE(g_pWTMSClass->QueryPathInfo(space, second, text, WTMS_PATH_CHARS));
    EXPECT_EQ(std::u16string(text), u"C:\\BANKS");
}

// The audio driver never unloads on NT4, so its spaces are never destroyed:
// the system's shutdown saves every space still present, as destroying it
// would, and the space lives on.
TEST_F(SettingsTest, AtShutdownEverySpaceStillPresentIsWrittenAndComesBack)
{
    WTPresetSampleMgmt* device = Register();
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &object), S_OK);
    EXPECT_TRUE(ReadData("settings.wtm").empty()) << "nothing is written while the space lives";
    WtmsCore_SaveSettings();
    EXPECT_FALSE(ReadData("settings.wtm").empty());
    EXPECT_EQ(ReadData("settingsbkup.wtm"), ReadData("settings.wtm"));
    EXPECT_NE(Node(space), nullptr) << "the space stays";

    Reboot();
    device = Register();
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    EXPECT_EQ(Slots(space), (std::vector<USHORT>{2, 0}));
    EXPECT_EQ(PresetName(space, {0x0100, 0}), "Grand");
}

// A save at the shutdown whose pool is refused, at each of its allocations
// in turn: one that fails says so to the kernel debugger with its cause,
// "out of memory" where its result is E_OUTOFMEMORY (it said nothing and
// returned nothing, so a machine that shut down took the banks for saved);
// one that goes on without what was refused writes the files as a save with
// all its memory. (Here the core's own objects come from the test's heap,
// not the pool; and a file the OS services could not open for want of pool
// is told as a file that could not be written: they answer E_FAIL.)
TEST_F(SettingsTest, ASaveAtShutdownThatMemoryFailsSaysSo)
{
    WTPresetSampleMgmt* device = Register();
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    ULONG object = 0;
    ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0100, &object), S_OK);
    ASSERT_EQ(WtmsCore_SaveSettings(), S_OK);
    const std::vector<UCHAR> whole = ReadData("settings.wtm");
    ASSERT_FALSE(whole.empty());
    std::string debugger;
    const PTV_DBG_SINK previous =
        TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
    ULONG failed = 0;
    for (ULONG pass = 0;; ++pass) {
        ASSERT_LT(pass, 1000U);
        for (const char* name : {"settings.wtm", "settingsbkup.wtm"}) std::filesystem::remove(DataFile(name));
        debugger.clear();
        TvPoolFailAllocationAfter(0, pass);
        const HRESULT hr = WtmsCore_SaveSettings();
        const bool refused = TvPoolPendingFailures() == 0;
        TvPoolFailNextAllocations(0);
        if (!refused) break;
        if (hr < 0) {
            ++failed;
            EXPECT_EQ(debugger, hr == E_OUTOFMEMORY
                                    ? "WTMan: the settings could not be saved: out of memory\n"
                                    : "WTMan: the settings could not be saved: settings.wtm or settingsbkup.wtm "
                                      "could not be written\n")
                << pass;
        } else {
            EXPECT_EQ(hr, S_OK) << pass;
            EXPECT_EQ(debugger, "") << pass;
            EXPECT_EQ(ReadData("settings.wtm"), whole) << pass;
            EXPECT_EQ(ReadData("settingsbkup.wtm"), whole) << pass;
        }
    }
    TvDbgSetSink(previous, nullptr);
    EXPECT_GT(failed, 0U);
}

// A space restored from its settings while memory is refused, at each of
// the core's allocations in turn: one whose restore met the refusal (a
// load or a read that answered E_OUTOFMEMORY) says so, and neither its own
// save nor the save at the device's end writes over the settings, which
// keep the bank it could not load. (The save wrote the space as it was,
// without that bank, and the settings lost it for good.) Any other that
// holds every bank writes the same banks and paths (a bank loaded by its
// path in system form once the first failed is saved by that form: the
// same file). A space made that did not say memory was refused holds every
// bank with all its presets: a load that turned the refusal into another
// failure or into a bank of fewer presets left the space without them,
// unsaid, and the save dropped them from the settings.
TEST_F(SettingsTest, ASpaceRestoredInPartIsNotSavedOverItsSettings)
{
    const std::vector<UCHAR> golden = FixtureBytes("golden.wtm");
    const std::string inPart =
        "WTMan: the banks the settings list are not all loaded: out of memory; the settings are kept as they are\n";
    std::string debugger;
    const PTV_DBG_SINK previous =
        TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
    // The space as a restore with all its memory makes it.
    WriteData("settings.wtm", golden);
    WriteData("settingsbkup.wtm", golden);
    WTPresetSampleMgmt* first = Register();
    ASSERT_NE(first, nullptr);
    ULONG space = 0;
    ASSERT_EQ(first->CreateMIDISpaceInstance(&space), S_OK);
    const std::vector<std::pair<USHORT, ULONG>> all = Held(space);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(reg->UnRegister(first), S_OK);
    first->Release();
    devices.clear();
    ULONG told = 0;
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 100000);
        WriteData("settings.wtm", golden);
        WriteData("settingsbkup.wtm", golden);
        debugger.clear();
        WTPresetSampleMgmt* device = Register();
        ASSERT_NE(device, nullptr);
        g_refuseNew = n;
        const HRESULT made = device->CreateMIDISpaceInstance(&space);
        const bool refused = g_refuseNew.exchange(0) == 0;
        const bool said = debugger.find(inPart) != std::string::npos;
        const bool whole = made == S_OK && Held(space) == all;
        if (said) {
            ++told;
            ASSERT_EQ(made, S_OK) << n;
            EXPECT_EQ(device->SaveMIDISpaceInstance(space), E_OUTOFMEMORY) << n;
        }
        EXPECT_EQ(reg->UnRegister(device), S_OK);
        device->Release();
        devices.clear();
        if (said) {
            EXPECT_EQ(ReadData("settings.wtm"), golden) << n;
            EXPECT_EQ(ReadData("settingsbkup.wtm"), golden) << n;
        } else if (made == S_OK) {
            EXPECT_TRUE(whole) << n << ": " << debugger;
            EXPECT_EQ(Folded(ReadData("settings.wtm")), Folded(golden)) << n << ": " << debugger;
        }
        if (!refused) break;
    }
    TvDbgSetSink(previous, nullptr);
    EXPECT_GT(told, 0U);
}

TEST_F(SettingsTest, TheRestoreChainEndsInTheGeneralMidiBank)
{
    const char16_t* const GM = u"\\SystemRoot\\system32\\TV2MGM.SF2";
    const char16_t* const MADE = u"\\SystemRoot\\system32\\made.sf2";
    const std::vector<UCHAR> garbage = {'R', 'W', 'T', 'M', 0xFF, 0xFF, 0, 0, 'W', 'T', 'M', 'S'};
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::vector<UCHAR>>> files;
        ULONG refresh;
        const char16_t* slot0;  // the file of slot 0's presets
        ULONG synthMode;
        ULONG cacheSize;
        bool warned;  // the kernel debugger is told that neither settings file reads
    };
    const Row rows[] = {
        {"no files", {}, 0, GM, 0, WTMS_DEFAULT_CACHE, false},
        {"damaged file and backup",
         {{"settings.wtm", garbage}, {"settingsbkup.wtm", garbage}},
         0,
         GM,
         0,
         WTMS_DEFAULT_CACHE,
         true},
        {"a damaged file, no backup", {{"settings.wtm", garbage}}, 0, GM, 0, WTMS_DEFAULT_CACHE, true},
        {"a damaged file, a backup that reads",
         {{"settings.wtm", garbage}, {"settingsbkup.wtm", FixtureBytes("other.wtm")}},
         0,
         GM,
         0,
         WTMS_DEFAULT_CACHE,
         false},
        {"a newer version", {{"settings.wtm", FixtureBytes("newer.wtm")}}, 0, GM, 0, WTMS_DEFAULT_CACHE, false},
        {"version 0x10002", {{"settings.wtm", FixtureBytes("v10002.wtm")}}, 0, GM, 0, WTMS_DEFAULT_CACHE, true},
        {"no entry for the device", {{"settings.wtm", FixtureBytes("other.wtm")}}, 0, GM, 0, WTMS_DEFAULT_CACHE, false},
        {"the default file's init block", {{"default.wtm", FixtureBytes("init.wtm")}}, 0, MADE, 2, 0x200000, false},
        {"refresh: the default file wins",
         {{"settings.wtm", FixtureBytes("golden.wtm")}, {"default.wtm", FixtureBytes("init.wtm")}},
         1,
         MADE,
         2,
         0x200000,
         false},
    };
    std::string debugger;
    const PTV_DBG_SINK previous =
        TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
    for (const Row& row : rows) {
        debugger.clear();
        for (const char* name : {"settings.wtm", "settingsbkup.wtm", "default.wtm"})
            std::filesystem::remove(DataFile(name));
        for (const auto& [name, bytes] : row.files) WriteData(name, bytes);
        SetRefresh(row.refresh);
        WTPresetSampleMgmt* device = Register();
        ULONG space = 0;
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK) << row.what;
        EXPECT_EQ(debugger, row.warned ? "WTMan: neither settings.wtm nor settingsbkup.wtm reads: the banks they "
                                         "list are not loaded, though their files are still on the disk, and the "
                                         "next save of the settings drops them\n"
                                       : "")
            << row.what;
        EXPECT_EQ(Slots(space), std::vector<USHORT>{0}) << row.what;
        EXPECT_EQ(Node(space)->synthMode, row.synthMode) << row.what;
        g_pWTMSClass->Lock();
        EXPECT_EQ(g_pWTMSClass->FindDevLocked(device)->cacheSize, row.cacheSize) << row.what;
        g_pWTMSClass->Unlock();
        ASMIDIINDEX at = {0, 0};
        ASPRESETOBJECT* preset = nullptr;
        ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &preset), S_OK);
        ASSERT_NE(preset, nullptr) << row.what;
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(preset->properties.source)), row.slot0) << row.what;
        EXPECT_EQ(reg->UnRegister(device), S_OK);
        device->Release();
        devices.clear();
        // A file of a newer version is never overwritten.
        if (std::string(row.what) == "a newer version") {
            EXPECT_EQ(ReadData("settings.wtm"), FixtureBytes("newer.wtm"));
        }
    }
    TvDbgSetSink(previous, nullptr);
}

// A listed bank that neither of its paths loads is told with the cause at
// each path: twopaths.wtm lists one whole bank whose first path names
// first.sf2 and whose second (its system path) names second.sf2.
TEST_F(SettingsTest, ABankThatDoesNotLoadIsToldWithTheCauseAtEachPath)
{
    const std::vector<UCHAR> damaged = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f', 'b', 'k'};
    const std::string second = "\\SystemRoot\\system32\\second.sf2, its system path, ";
    enum File { kNone, kDamaged, kSound };
    struct Row {
        File first, second;
        std::string cause;  // empty: no line, the bank loaded
    };
    const Row rows[] = {
        {kNone, kNone, "its file is not on the disk"},
        {kDamaged, kDamaged, "its file does not load"},
        {kNone, kDamaged, "its file is not on the disk, and " + second + "does not load"},
        {kDamaged, kNone, "its file does not load, and " + second + "is not on the disk"},
        {kNone, kSound, ""},
    };
    std::string debugger;
    const PTV_DBG_SINK previous =
        TvDbgSetSink([](PCSTR text, PVOID context) { *static_cast<std::string*>(context) += text; }, &debugger);
    for (const Row& row : rows) {
        const char* const kinds[] = {"missing", "damaged", "sound"};
        const std::string what = std::string("first ") + kinds[row.first] + ", second " + kinds[row.second];
        debugger.clear();
        WriteData("settings.wtm", FixtureBytes("twopaths.wtm"));
        for (auto [name, file] : {std::pair{"first.sf2", row.first}, std::pair{"second.sf2", row.second}}) {
            std::filesystem::remove(DataFile(name));
            if (file == kDamaged) WriteData(name, damaged);
            if (file == kSound) CopyFixture("made.sf2", name);
        }
        WTPresetSampleMgmt* device = Register();
        ULONG space = 0;
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK) << what;
        EXPECT_EQ(debugger, row.cause.empty() ? ""
                                              : "WTMan: the bank \\SystemRoot\\system32\\first.sf2, which the settings "
                                                "list, is not loaded: " +
                                                    row.cause + "; the next save of the settings drops it\n")
            << what;
        // A bank that did not load leaves the general-MIDI bank in slot 0.
        ASMIDIINDEX at = {0, 0};
        ASPRESETOBJECT* preset = nullptr;
        ASSERT_EQ(Space(space)->PreparePreset(&at, 0, &preset), S_OK) << what;
        ASSERT_NE(preset, nullptr) << what;
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(preset->properties.source)),
                  row.cause.empty() ? u"\\SystemRoot\\system32\\second.sf2" : u"\\SystemRoot\\system32\\TV2MGM.SF2")
            << what;
        EXPECT_EQ(reg->UnRegister(device), S_OK);
        device->Release();
        devices.clear();
    }
    TvDbgSetSink(previous, nullptr);
}

TEST_F(SettingsTest, AnotherDevicesEntryOutlivesADamagedFile)
{
    WriteData("settings.wtm", {'R', 'W', 'T', 'M', 8, 0, 0, 0, 'W', 'T', 'M', 'S', 'J', 'U', 'N', 'K'});
    WriteData("settingsbkup.wtm", FixtureBytes("other.wtm"));
    WTPresetSampleMgmt* device = Register();
    ULONG space = 0;
    ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK);
    ASSERT_EQ(device->DestroyMIDISpaceInstance(space), S_OK);
    // The backup was the base: the other device's entry comes first.
    EXPECT_EQ(ReadData("settings.wtm"), FixtureBytes("survive.wtm"));
}

// settings.wtm is rewritten in place. Here an earlier save's copy to the
// backup was cut short, and this save's writes are cut short by a limit on
// file sizes (EFBIG, SIGXFSZ ignored): below the old file, the backup
// cannot be made whole and settings.wtm is left as it was; between the old
// file and the new (a bank was added), the old save goes to the backup
// before the rewrite is cut. Either way the banks come back, and the next
// save writes both files whole again.
TEST_F(SettingsTest, ASaveCutShortBesideABackupCutShortLeavesOneWhole)
{
    const std::vector<UCHAR> golden = FixtureBytes("golden.wtm");
    ASSERT_GT(golden.size(), 300u);
    struct Row {
        const char* what;
        rlim_t limit;
        const char* whole;  // the file that holds golden.wtm after the cut save
    };
    const Row rows[] = {
        {"a limit below the old file", golden.size() / 2, "settings.wtm"},
        {"a limit between the old file and the new", golden.size(), "settingsbkup.wtm"},
    };
    for (const Row& row : rows) {
        WriteData("settings.wtm", golden);
        WriteData("settingsbkup.wtm", std::vector<UCHAR>(golden.begin(), golden.begin() + golden.size() / 3));
        WTPresetSampleMgmt* device = Register();
        ULONG space = 0, object = 0;
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK) << row.what;
        ASSERT_EQ(Slots(space), (std::vector<USHORT>{2, 0})) << row.what;
        ASSERT_EQ(LoadBank(device, space, u"\\SystemRoot\\system32\\made.sf2", 0x0200, &object), S_OK) << row.what;
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        const struct rlimit small = {row.limit, old.rlim_max};
        void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        device->DestroyMIDISpaceInstance(space);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, was);
        EXPECT_TRUE(ReadData(row.whole) == golden) << row.what << ": " << row.whole << " is not the old save";

        Reboot();
        device = Register();
        ASSERT_EQ(device->CreateMIDISpaceInstance(&space), S_OK) << row.what;
        EXPECT_EQ(Slots(space), (std::vector<USHORT>{2, 0})) << row.what;
        EXPECT_EQ(PresetName(space, {0x0100, 7}), "Grand") << row.what;
        ASSERT_EQ(device->DestroyMIDISpaceInstance(space), S_OK) << row.what;
        for (const char* name : {"settings.wtm", "settingsbkup.wtm"})
            EXPECT_TRUE(ReadData(name) == golden) << row.what << ": " << name << " is not the save";
        EXPECT_EQ(reg->UnRegister(device), S_OK);
        device->Release();
        devices.clear();
    }
}

TEST(SettingsReader, RecordsReachingPastTheirTablesAreRefused)
{
    // A file whose device entry names bank records the file does not hold.
    std::ifstream in(CoreTest::Fixture("golden.wtm"), std::ios::binary);
    std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 400u);
    WtmsSettings context{};
    ASSERT_EQ(WTPresetSampleMgmt::ParseSettings(bytes.data(), ULONG(bytes.size()), false, &context), S_OK);
    ASSERT_NE(context.entries[0], nullptr);
    EXPECT_EQ(context.entries[0]->bankCount, 2u);
    EXPECT_EQ(context.entries[0]->pathCount, 1u);
    WtmsFreeEntries(&context);
    // DDTA's dhdr starts after the 12-byte header, INFO (8 + 52) and its
    // own list header (12) and sub-chunk header (8): word 76 is the count.
    const size_t words = 12 + 60 + 12 + 8;
    struct Row {
        ULONG word, value;
    };
    for (Row r : {Row{76, 3}, Row{77, 2}, Row{78, 2}, Row{79, 0xFFFFFFFF}}) {
        std::vector<UCHAR> bad(bytes);
        for (int i = 0; i < 4; ++i) bad[words + 4 * r.word + i] = UCHAR(r.value >> (8 * i));
        EXPECT_EQ(WTPresetSampleMgmt::ParseSettings(bad.data(), ULONG(bad.size()), false, &context), E_FAIL)
            << "word " << r.word;
        EXPECT_EQ(context.entries[0], nullptr);
    }
    // A file cut anywhere reads as a failure, never past its end.
    for (size_t n = 0; n < bytes.size(); n += 7)
        EXPECT_LT(WTPresetSampleMgmt::ParseSettings(bytes.data(), ULONG(n), false, &context), 0) << n;
}

}  // namespace
