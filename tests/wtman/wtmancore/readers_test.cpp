// The SF2 and WAVE readers on the real OS services with the real sample
// manager, a recording translator and a recording MIDI space. The made
// banks come from tests/data/wtman/make_sf2.py with the listing its
// struct-based re-read gives; Debian's TimGM6mb.sf2 is listed beside
// FluidSynth's reading of the same file and every bank beside libinstpatch's
// reading; WAVE files and their figures come
// from Python's wave module (make_wav.py).
#include <gtest/gtest.h>

#include <fluidsynth.h>
#include <libinstpatch/libinstpatch.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_layer.h"
#include "dataparser.h"
#include "dlsreader.h"
#include "doubles.h"
#include "sf2load.h"
#include "smplmgr.h"
#include "wavreader.h"

namespace {

// Optional system bank. The tests that read it check for the file first: the FluidSynth comparison
// skips itself, and the libinstpatch comparison goes on with made.sf2 alone.
const char kTimGM[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::string DataPath(const std::string& name)
{
    // Without TV_SOURCE_DIR the path is relative to the current directory, so the fixtures are
    // then found only when the program runs from the top of the source tree.
    const char* root = std::getenv("TV_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/wtman/" + name;
}

// Base of the reader fixtures: a parser over the layer's disk, and a check that the layer holds as
// many blocks after the test as before it. A derived TearDown must release its readers, presets
// and sample manager before it calls this one, because the blocks are counted here.
class SF2Test : public CoreLayerTest {
protected:
    void SetUp() override
    {
        CoreLayerTest::SetUp();
        // Taken after the layer is up, so what the layer itself holds belongs to the baseline and
        // isn't reported as left behind by the test.
        baseline = wtlayer::HeldBlocks();
    }
    void TearDown() override
    {
        // A test may end with its file still open. Closing it before the count keeps that handle
        // from showing up as a difference from the baseline.
        parser.CloseRIFF();
        EXPECT_EQ(wtlayer::HeldBlocks(), baseline) << "pages and file handles given back";
        CoreLayerTest::TearDown();
    }
    // Copies a host file onto the layer's disk and opens it.
    ULONG Open(const std::string& host, const char* name)
    {
        // Overwriting lets one test open the same name more than once, as the DLS tests do with
        // made.dls and refused.dls. Without that option the second copy would throw, as it does
        // for a missing host file.
        std::filesystem::copy_file(host, disk + "/" + name, std::filesystem::copy_options::overwrite_existing);
        // The layer shows the directory "disk" as drive C:, so the file just copied to disk/name
        // is opened as C:\name.
        const tvtest::TvString path = PlatformText(std::string("C:\\") + name);
        return parser.OpenRIFF(&iosFileIO::Allocate, path.c_str(), root);
    }
    ULONG baseline = 0;
    RIFFParser parser;
};

// The made bank's listing with every sample header field, as the
// generator's own re-read writes it.
std::string FullListing(QFSF2Reader& reader)
{
    // Builds the text in the line format of made.list, so the two can be compared as whole
    // strings. One list object serves all three queries. The text matches only if GetObjectInfo
    // replaces the list's contents; leftover presets would be printed again as "inst" lines.
    std::ostringstream out;
    QFObjectInfoList list;
    reader.GetObjectInfo(&list, ASSP_PRESET);
    for (list.First(); auto* info = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next())
        out << "preset " << info->bank << " " << info->program << " " << info->name << "\n";
    reader.GetObjectInfo(&list, ASSP_INSTRUMENT);
    for (list.First(); auto* info = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next())
        out << "inst " << info->name << "\n";
    reader.GetObjectInfo(&list, ASSP_SAMPLE);
    ULONG i = 0;
    // i runs beside the list's cursor, so the nth listed sample is paired with the nth SHDR
    // record. The header figures printed are right only while the listing keeps the order of the
    // records.
    for (list.First(); auto* info = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next(), ++i) {
        const UCHAR* r = reader.Record(QFSF2Reader::SHDR, i);
        out << "sample " << info->name;
        // Five 32-bit fields follow the 20-byte name, at offsets 20, 24, 28, 32 and 36: start,
        // end, loop start, loop end and sample rate.
        for (int f = 0; f < 5; ++f) out << " " << QFReadU32(r + 20 + 4 * f);
        // The pitch correction at offset 41 is a signed byte. The cast makes 0xFF print as -1 and
        // not 255, and the int conversions print numbers instead of characters.
        out << " " << int(r[40]) << " " << int(static_cast<signed char>(r[41])) << " " << QFReadU16(r + 42) << " "
            << QFReadU16(r + 44) << "\n";
    }
    out << "bank " << reader.GetBankInfo()->bankName << "\n";
    out << "smpl " << reader.GetBankInfo()->sampleDataSize << "\n";
    return out.str();
}

TEST_F(SF2Test, MadeBankListsAsTheGeneratorReadsIt)
{
    // Reads the directory of made.sf2 and compares it with the generator's listing. The reader
    // must work without the file once it is built: the parser is already closed when the listing
    // is taken.
    ASSERT_EQ(Open(DataPath("made.sf2"), "made.sf2"), 0u);
    QFWTReaderBase* base = QFSF2Reader::Alloc(&parser, root);
    ASSERT_NE(base, nullptr);
    auto* reader = static_cast<QFSF2Reader*>(base);
    ASSERT_FALSE(QFFailed(reader->m_error)) << std::hex << reader->m_error.code;
    EXPECT_FALSE(parser.IsOpen()) << "the directory is read at construction";
    std::ifstream in(DataPath("made.list"));
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(FullListing(*reader), expected.str());
    EXPECT_EQ(reader->GetBankInfo()->presets, 2);
    EXPECT_EQ(reader->GetBankInfo()->instruments, 3);
    EXPECT_EQ(reader->GetBankInfo()->samples, 4);
    // Zero is what a bank without sample data reports here, as nosmpl.sf2 shows in the next test,
    // so a nonzero start means that the sample chunk was found.
    EXPECT_NE(reader->SampleDataStart(), 0u);
    EXPECT_EQ(reader->RomId(), nullptr);
    QFObjectInfoList list;
    // A type outside preset, instrument and sample has to come back as a code. An empty list with
    // success would look like a bank that holds no such objects.
    EXPECT_EQ(reader->GetObjectInfo(&list, 7), QF_BAD_TYPE);
    // Alloc hands the reader to its caller. It must be gone before TearDown compares the held
    // blocks.
    delete reader;
}

TEST_F(SF2Test, BanksTheReaderRefuses)
{
    // A file can be turned away at two stages. CheckFileType may not accept it, and then no reader
    // is made; or the reader is made and carries the reason in m_error. The code column is read
    // only for files that are taken.
    struct Case {
        const char* file;
        bool taken;  // CheckFileType accepts
        ULONG code;  // error after construction (0: none)
    } cases[] = {
        {"v3.sf2", false, 0},
        {"v1.sf2", false, 0},
        {"nested.riff", false, 0},
        {"badsize.sf2", true, QF_OBJECT_LOAD},
        {"nosdta.sf2", true, QF_NOT_FOUND},
        {"nosmpl.sf2", true, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Open(DataPath(c.file), c.file), 0u) << c.file;
        EXPECT_EQ(QFSF2Reader::CheckFileType(&parser) != 0, c.taken) << c.file;
        if (c.taken) {
            // Alloc runs on the same parser straight after CheckFileType, with no reset between
            // them, so the check must leave the parser in a state from which the reader can still
            // be built.
            auto* reader = static_cast<QFSF2Reader*>(QFSF2Reader::Alloc(&parser, root));
            ASSERT_NE(reader, nullptr) << c.file;
            EXPECT_EQ(reader->m_error.code, c.code) << c.file;
            EXPECT_EQ(QFFailed(reader->m_error), c.code != 0) << c.file;
            // nosmpl.sf2 is the one taken case without an error. A bank without sample data still
            // gives a usable directory, with the data's start and size both 0.
            if (c.code == 0) {
                EXPECT_EQ(reader->SampleDataStart(), 0u) << c.file;
                EXPECT_EQ(reader->GetBankInfo()->sampleDataSize, 0u) << c.file;
            }
            delete reader;
        }
        // The parser is shared by all cases. For the files that aren't taken no reader was built
        // that could have closed it, so it is closed here before the next Open.
        parser.CloseRIFF();
    }
}

TEST_F(SF2Test, PresetsOfTimGM6mbEqualFluidSynths)
{
    if (!std::filesystem::exists(kTimGM)) GTEST_SKIP() << kTimGM << " is not installed";
    ASSERT_EQ(Open(kTimGM, "TimGM6mb.sf2"), 0u);
    auto* reader = static_cast<QFSF2Reader*>(QFSF2Reader::Alloc(&parser, root));
    ASSERT_NE(reader, nullptr);
    ASSERT_FALSE(QFFailed(reader->m_error)) << std::hex << reader->m_error.code;
    // Multisets make the comparison independent of the order in which the two libraries walk the
    // presets, while a preset listed twice by one side and once by the other still shows up.
    std::multiset<std::string> ours, theirs;
    QFObjectInfoList list;
    ASSERT_EQ(reader->GetObjectInfo(&list, ASSP_PRESET), 0u);
    for (list.First(); auto* info = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next())
        ours.insert(std::to_string(info->bank) + ":" + std::to_string(info->program) + ":" + info->name);

    fluid_settings_t* settings = new_fluid_settings();
    fluid_synth_t* synth = new_fluid_synth(settings);
    // The last argument, 0, tells FluidSynth not to reassign the presets of its channels. The font
    // is only listed here, never played.
    const int id = fluid_synth_sfload(synth, kTimGM, 0);
    ASSERT_NE(id, FLUID_FAILED);
    fluid_sfont_t* sfont = fluid_synth_get_sfont_by_id(synth, id);
    fluid_sfont_iteration_start(sfont);
    while (fluid_preset_t* preset = fluid_sfont_iteration_next(sfont)) {
        std::string name = fluid_preset_get_name(preset);
        // FluidSynth gives the bank number of the file, and the reader gives a bank word with the
        // number in the upper seven bits, hence the factor 128. Bank 1 becomes 128, and percussion
        // bank 128 becomes 16384, the word under which made.sf2 lists its drum kit.
        theirs.insert(std::to_string((fluid_preset_get_banknum(preset) & 0xFF) * 128) + ":" +
                      std::to_string(fluid_preset_get_num(preset)) + ":" + name);
    }
    // The names were copied into strings during the iteration, so the synth, which owns the font
    // and its presets, can go before the sets are compared.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    EXPECT_EQ(ours.size(), reader->GetBankInfo()->presets);
    EXPECT_EQ(ours, theirs);
    delete reader;
}

}  // namespace

namespace {

// Loads objects of made.sf2 through the whole chain. The reader gives each zone to the recording
// translator, asks the sample manager for the samples and attaches the finished presets to the
// recording space. The checks read those records, and TearDown proves that after each test all
// references, zones and pages have gone back.
class SF2LoadTest : public SF2Test {
protected:
    void SetUp() override
    {
        SF2Test::SetUp();
        ASSERT_EQ(WTSampleManager::Create(root, &samples), S_OK);
        // Ends the manager's deferred state before the first load, so that a later Commit places
        // the samples and the tests can read their offsets and sizes.
        samples->EndDeferredState();
        ASSERT_EQ(Open(DataPath("made.sf2"), "made.sf2"), 0u);
        reader = static_cast<QFSF2Reader*>(QFSF2Reader::Alloc(&parser, root));
        ASSERT_NE(reader, nullptr);
        // A reader needs this context before LoadObject: the factory for zones, the list of
        // presets already known and the sample manager. Tests that replace the reader have to set
        // it again.
        reader->SetLoadContext(&factory, &presetList, samples);
        path = TX("C:\\made.sf2");
        props.sourceKind = ASSP_SOURCE_FILE;
        // source points into the buffer of path and doesn't own it. Path is a member for that
        // reason, and whoever assigns a new path must set source again, as OpenWave and
        // OpenDlsFrom do.
        props.source = const_cast<TVCHAR*>(path.c_str());
    }
    void TearDown() override
    {
        // The order of this teardown matters: reader first, then the presets, then a Commit, and
        // only then the checks that the sample lists are empty. Fixtures that make no reader leave
        // the member null, and deleting null does nothing.
        delete reader;
        space.DetachAllPresets();
        EXPECT_EQ(samples->Commit(), S_OK);
        EXPECT_TRUE(g_pLoadedSampleList->IsEmpty()) << "every sample reference given back";
        EXPECT_TRUE(g_pActionSampleList->IsEmpty());
        EXPECT_EQ(samples->Release(), 0u);
        // The manager's shared state goes after its last reference and before SF2Test::TearDown,
        // which would otherwise count the state's blocks as held.
        WTSampleManager::DestroyShared();
        // One reference each is expected to remain, since factory and translator are members of
        // the fixture. A higher count would mean that a reader, preset or zone still holds them.
        EXPECT_EQ(factory.refs, 1u);
        EXPECT_EQ(factory.translator.refs, 1u);
        EXPECT_EQ(factory.translator.freed.size(), factory.translator.zones.size()) << "every zone freed once";
        SF2Test::TearDown();
    }
    // Sets the three fields that vary between loads and clears handle, so nothing from an earlier
    // call carries over and a handle still 0 afterwards shows that the load wrote none. For
    // presets the locator is a pointer to an ASMIDIINDEX; for instruments and samples it is an
    // index.
    ULONG Load(ULONG type, ASMIDIINDEX* location, ULONG_PTR locator = 0)
    {
        props.objectType = type;
        props.location = location;
        props.locator = locator;
        handle = 0;
        return reader->LoadObject(&space, &props, 2, &handle);
    }
    // The zone whose sample carries this name.
    std::vector<RecordingTranslator::Zone> ZonesOf(const char* sample)
    {
        // Returns copies, because a later load adds to the translator's vector and could move the
        // records that a test still looks at.
        std::vector<RecordingTranslator::Zone> out;
        for (auto& z : factory.translator.zones)
            if (z.sampleName == sample) out.push_back(z);
        return out;
    }
    WTSampleManager* samples = nullptr;
    QFSF2Reader* reader = nullptr;
    TranslatorFactory factory;
    RecordingSpace space;
    ASPRESETOBJECTLIST presetList;
    tvtest::TvString path;
    ASSPOBJECTPROPERTIES props{};
    ULONG handle = 0;
};

LONG Generator(const RecordingTranslator::Zone& z, LONG op, LONG level)
{
    // Starts from SF2_ABSENT and lets a later record replace an earlier one. For the generators
    // 100 and then 60 of the same op at level 0 the result is 60. Level 0 is the instrument's,
    // level 1 the preset's.
    LONG v = LONG(SF2_ABSENT);
    for (auto& g : z.generators)
        if (g[0] == op && g[2] == level) v = g[1];
    return v;
}

TEST_F(SF2LoadTest, WholeBankBecomesPresetsZonesAndSamples)
{
    ASMIDIINDEX where{0, 0};
    ASSERT_EQ(Load(ASSP_BANK, &where), 0u);
    // The handle is the one the space gives for the bank. ParserTest finds the same 7 in
    // space.committed after a whole-bank load.
    EXPECT_EQ(handle, 7u);
    ASSERT_EQ(space.attached.size(), 2u);
    EXPECT_EQ(space.attached[0].second.bank, 0u);
    EXPECT_EQ(space.attached[0].second.program, 0u);
    EXPECT_EQ(space.attached[1].second.bank, ASMIDI_PERCUSSION) << "wBank 128: the percussion bank";
    // The preset's locator points to the position the preset has in the bank file, kept beside the
    // position at which it was attached. Both must name the percussion bank.
    auto* kit = reinterpret_cast<ASMIDIINDEX*>(space.attached[1].first->properties.locator);
    EXPECT_EQ(kit->bank, ASMIDI_PERCUSSION);
    EXPECT_STREQ(space.attached[0].first->properties.name, "Grand");
    EXPECT_STREQ(space.attached[0].first->bankName, "Made Bank");

    // Piano's first zone: instrument attenuation 100, preset 50, then the
    // combined 150 as 150 * 4 / 10 at the instrument level.
    auto mono = ZonesOf("Mono");
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_EQ(mono[0].model, GUID_Wavetome2TransType);
    // All attenuation records are collected, since their order is part of the result. Generator()
    // would report only the last one at a level, here the combined 60.
    std::vector<std::array<LONG, 3>> atten;
    for (auto& g : mono[0].generators)
        if (g[0] == SF2_GEN_ATTENUATION) atten.push_back(g);
    EXPECT_EQ(atten, (std::vector<std::array<LONG, 3>>{{48, 100, 0}, {48, 50, 1}, {48, 60, 0}}));
    EXPECT_EQ(Generator(mono[0], 17, 0), 100) << "the global zone's pan";
    EXPECT_EQ(Generator(mono[0], 8, 0), 13500) << "defaults travel with instrument zones";
    // The zone's own modulator replaces the identical global one; its
    // fields reach the translator from the file's order (source,
    // destination, amount, amount source, transform).
    for (auto& z : mono) {
        ASSERT_EQ(z.modulatorRecords.size(), 1u);
        const HAMODULATOR& m = z.modulatorRecords[0];
        // The numbers differ in every field, so a mix-up of any two fields while converting from
        // the file's order would fail the comparison. Destination 48 is the attenuation generator
        // checked above.
        EXPECT_EQ((std::array<USHORT, 4>{m.Source, m.AmountSource, m.Destination, m.Transform}),
                  (std::array<USHORT, 4>{0x0502, 0x0081, 48, 2}));
        EXPECT_EQ(z.modulators[0], (std::array<LONG, 3>{48, 960, 0}));
    }
    // The stereo pair: both marked, and both regions carry one order word
    // (the load's zone count above, the left half's index below).
    auto left = ZonesOf("Left"), right = ZonesOf("SynStringsRightHalf1");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(left[0].stereo, 1u);
    EXPECT_EQ(right[0].stereo, 1u);
    EXPECT_EQ(mono[0].stereo, 0u);
    // Collects the order words by sample name from both levels of the preset: its search entries
    // and the regions under each. The lists carry their own cursor, so the body of such a loop
    // must not walk the same list again.
    std::map<std::string, std::vector<ULONG>> orders;
    ASPRESETOBJECT* first = space.attached[0].first;
    for (first->searchList.First(); auto* e = static_cast<ASPRESETREGIONSEARCH*>(first->searchList.GetCurItem());
         first->searchList.Next())
        for (e->regions.First(); auto* r = static_cast<ASPRESETREGIONLOC*>(e->regions.GetCurItem()); e->regions.Next())
            orders[r->sample->properties.name].push_back(r->order);
    // Indexing the map creates an empty vector for a name that wasn't found. The size has to be
    // asserted before element 0 is read below.
    ASSERT_EQ(orders["Left"].size(), 1u);
    ASSERT_EQ(orders["SynStringsRightHalf1"].size(), 1u);
    EXPECT_EQ(orders["Left"][0], orders["SynStringsRightHalf1"][0]);
    // Left is sample 1 of the bank, after Mono at 0 and before its right half at 2. Only the low
    // 16 bits are compared with a fixed value, because the upper half counts zones and depends on
    // what was loaded before.
    EXPECT_EQ(orders["Left"][0] & 0xFFFF, 1u);
    EXPECT_EQ(orders["Mono"], (std::vector<ULONG>{0, 0}));
    // The end loop past the end was clipped to the end.
    auto loop = ZonesOf("LongLoop");
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0].sample.endLoop, loop[0].sample.end);

    // Sample objects sit where the generator's re-read puts the headers.
    ASSERT_EQ(samples->Commit(), S_OK);
    std::ifstream in(DataPath("made.list"));
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, name;
        ULONG start, end;
        // Picks the sample lines out of the listing. For a line such as "preset 0 0 Grand" the
        // words shift, "Grand" fails to read as a number and the line is passed over. A sample
        // name with a space would be dropped the same way, which the count of 4 at the end would
        // reveal.
        if (!(f >> kind >> name >> start >> end) || kind != "sample") continue;
        ASSAMPLEOBJECT* s = nullptr;
        for (g_pLoadedSampleList->First(); auto* c = static_cast<ASSAMPLEOBJECT*>(g_pLoadedSampleList->GetCurItem());
             g_pLoadedSampleList->Next())
            if (name == c->properties.name) s = c;
        ASSERT_NE(s, nullptr) << name;
        // The listing counts 16-bit frames and the sample object counts bytes, hence the factor 2.
        // A header starting at frame 100 begins 200 bytes after the start of the sample data.
        EXPECT_EQ(Copy(s->dataOffset), reader->SampleDataStart() + start * 2) << name;
        EXPECT_EQ(Copy(s->dataSize), (end - start) * 2) << name;
        EXPECT_EQ(Copy(s->refCount), name == "Mono" ? 2u : 1u) << name << ": one reference per region";
        ++checked;
    }
    EXPECT_EQ(checked, 4);

    // The percussion preset answers zones once locked.
    ASPRESETOBJECT* grand = space.attached[0].first;
    // The first attached preset, Grand, is asked. Its samples are locked before the zone queries
    // and unlocked after the last one; the zones are looked at only in between.
    ASSERT_EQ(grand->LockSampleRef(), 1);
    ASPRESETZONE* zones[8];
    // n goes in as the capacity of the array and comes back as the number of zones found. It is
    // set to 8 again before the second call, which would otherwise have room for only 4.
    ULONG n = 8;
    grand->GetPresetZones(65, 90, &n, zones);
    EXPECT_EQ(n, 4u) << "both piano zones overlap at key 65, and the string pair";
    n = 8;
    // Key 65 is the same as before, but velocity 110 lies above the piano's limit of 100. Its two
    // zones drop out of the four, and the two halves of the string pair remain.
    grand->GetPresetZones(65, 110, &n, zones);
    EXPECT_EQ(n, 2u) << "the piano's velocity range ends at 100";
    grand->UnLockSampleRef();
}

TEST_F(SF2LoadTest, SinglePresetInstrumentAndSampleLoads)
{
    // The place where each object is put, unrelated to its place in the file: Grand sits at 0:0 in
    // the bank and is attached at 5:9. The file's position travels in the locator.
    ASMIDIINDEX where{5, 9};
    ASMIDIINDEX first{0, 0}, percussion{0x4000, 0};
    ASSERT_EQ(Load(ASSP_PRESET, &where, ULONG_PTR(&first)), 0u) << "the bank's first preset";
    ASSERT_EQ(Load(ASSP_PRESET, &where, ULONG_PTR(&percussion)), 0u);
    ASSERT_EQ(space.attached.size(), 2u);
    EXPECT_STREQ(space.attached[0].first->properties.name, "Grand");
    EXPECT_STREQ(space.attached[1].first->properties.name, "Electronic Drum Kit2") << "a name of all 20 characters";
    EXPECT_EQ(space.attached[0].second.bank, 5u);
    EXPECT_EQ(space.attached[0].second.program, 9u);
    // No preset of the bank has this position, so the load must fail with a code and not fall back
    // to another preset.
    ASMIDIINDEX nowhere{0x80, 3};
    EXPECT_EQ(Load(ASSP_PRESET, &where, ULONG_PTR(&nowhere)), QF_OBJECT_LOAD);

    // From here on the locator is a plain index into the instruments or samples of the bank, not a
    // pointer to a position.
    ASSERT_EQ(Load(ASSP_INSTRUMENT, &where, 1), 0u);
    EXPECT_STREQ(space.attached.back().first->properties.name, "Syn. Strings 1 Expr.");
    // One zone came from loading Grand and one from loading the instrument by itself. The
    // translator's record covers the whole test, not only the last load.
    EXPECT_EQ(ZonesOf("Left").size(), 2u) << "Grand's and the instrument's";
    ASSERT_EQ(Load(ASSP_SAMPLE, &where, 0), 0u);
    EXPECT_STREQ(space.attached.back().first->properties.name, "Mono");
    ASSERT_EQ(Load(ASSP_SAMPLE, &where, 2), 0u);
    EXPECT_STREQ(space.attached.back().first->properties.name, "SynStringsRightHalf1");
    // The bank has four samples, so index 9 is out of range. This is reported as a sample data
    // error, while an unknown object type gets its own code.
    EXPECT_EQ(Load(ASSP_SAMPLE, &where, 9), QF_SAMPLE_DATA);
    EXPECT_EQ(Load(5, &where), QF_BAD_TYPE);
}

// A bank whose one sample header reaches past "smpl": the zone using it is
// skipped and the rest of the bank loads. Read from a memory image.
TEST_F(SF2LoadTest, ZoneWithASampleOutsideTheDataIsSkipped)
{
    // Replaces the reader that SetUp built on the disk file. The member is cleared at once because
    // an assertion below may end the test early, and TearDown would then delete the old pointer a
    // second time.
    delete reader;
    reader = nullptr;
    std::ifstream in(DataPath("made.sf2"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    const size_t at = bytes.find("LongLoop");
    ASSERT_NE(at, std::string::npos);
    const ULONG past = 0x10000;  // end (frames) far beyond the data
    // The sample header starts with its 20-byte name and the 4-byte start, so the end lies 24
    // bytes after the name. The first match of "LongLoop" in the file must therefore be the
    // header's name field. The new end is frame 65536.
    std::memcpy(&bytes[at + 24], &past, 4);
    // The segment refers to the string's own buffer and makes no copy. The string must not be
    // changed or resized from here on, while parser and reader work on it.
    VMemSegment seg{ULONG_PTR(bytes.data()), 0, ULONG(bytes.size())};
    VMemClass image{&seg, 1, const_cast<char*>("image")};
    parser.CloseRIFF();
    ASSERT_EQ(parser.OpenRIFF(&OrvoVMemFileIO::Allocate, &image), 0u);
    reader = static_cast<QFSF2Reader*>(QFSF2Reader::Alloc(&parser, root));
    ASSERT_NE(reader, nullptr);
    reader->SetLoadContext(&factory, &presetList, samples);
    props.sourceKind = ASSP_SOURCE_MEMORY;
    // The load takes its source from props and not from the parser, so kind and source have to be
    // switched to the image as well; SetUp left them at the disk file.
    props.source = &image;
    ASMIDIINDEX where{0, 0};
    ASSERT_EQ(Load(ASSP_BANK, &where), 0u);
    // A preset left without any zone isn't attached at all. Grand doesn't use the damaged sample
    // and comes through complete.
    ASSERT_EQ(space.attached.size(), 1u) << "the kit's only zone used that sample: no kit";
    EXPECT_STREQ(space.attached[0].first->properties.name, "Grand");
    EXPECT_TRUE(ZonesOf("LongLoop").empty());
}

TEST_F(SF2LoadTest, FailedAttachGivesEverythingBack)
{
    // Makes the space's attach report a failure after the reader has already made zones and sample
    // references, so the load has something to undo.
    space.fail = true;
    ASMIDIINDEX where{0, 0};
    EXPECT_EQ(Load(ASSP_BANK, &where), QF_BANK_LOAD);
    EXPECT_TRUE(space.attached.empty()) << "what the space took was detached";
    EXPECT_EQ(handle, 0u);
    // TearDown checks that the references and zones went back.
}

// A load that fails after it found presets another space holds (the bank
// loaded into a second space, whose attach fails) gives back only what it
// made: the known presets stay whole, as the first space holds them.
TEST_F(SF2LoadTest, AFailedLoadLeavesThePresetsAnotherSpaceHolds)
{
    ASMIDIINDEX where{0, 0};
    ASSERT_EQ(Load(ASSP_BANK, &where), 0u);
    ASSERT_EQ(space.attached.size(), 2u);
    // The reader was given the address of this list in SetLoadContext, so presets appended now
    // count as known in the next load and are attached again instead of being built anew.
    for (const auto& [preset, at] : space.attached)
        ASSERT_EQ(presetList.Append(preset), 1);  // as the device lists them
    // Counts before the failing load. Both must stay as they are: new zones would mean the known
    // presets were built again, and freed ones would mean the cleanup reached presets that the
    // first space still uses.
    const size_t zones = factory.translator.zones.size(), freed = factory.translator.freed.size();
    RecordingSpace other;
    other.fail = true;
    EXPECT_EQ(reader->LoadObject(&other, &props, 2, &handle), QF_BANK_LOAD);
    EXPECT_EQ(factory.translator.zones.size(), zones) << "both presets were known: nothing made";
    EXPECT_EQ(factory.translator.freed.size(), freed) << "no zone of a known preset freed";
    // The failed load may have raised the count while it attached to the second space. Back at 1,
    // just the first space's attachment is left.
    for (const auto& [preset, at] : space.attached) EXPECT_EQ(preset->attachCount, 1u);
    // Takes the presets out of the list again before TearDown detaches them, so the list doesn't
    // go on naming presets that nothing holds any more.
    presetList.First();
    for (size_t i = 0; i < space.attached.size(); ++i) presetList.RemoveCurItem();
}

// Reuses the members, helpers and teardown checks of SF2LoadTest, but not its SetUp: the call goes
// straight to SF2Test, so made.sf2 isn't opened and the member reader stays null. Tests get their
// own reader from OpenWave and delete it themselves.
class WAVTest : public SF2LoadTest {
protected:
    void SetUp() override
    {
        SF2Test::SetUp();
        ASSERT_EQ(WTSampleManager::Create(root, &samples), S_OK);
        samples->EndDeferredState();
    }
    QFWTReaderBase* OpenWave(const char* name)
    {
        parser.CloseRIFF();
        // A null result has two causes, a file that couldn't be opened and a file the reader
        // doesn't take. A reader that is returned may still carry an error or fail at its load.
        if (Open(DataPath(name), name) != 0) return nullptr;
        path = PlatformText(std::string("C:\\") + name);
        props.sourceKind = ASSP_SOURCE_FILE;
        props.source = const_cast<TVCHAR*>(path.c_str());
        QFWTReaderBase* r = QFWAVReader::Alloc(&parser);
        if (r != nullptr) r->SetLoadContext(&factory, &presetList, samples);
        return r;
    }
};

TEST_F(WAVTest, PcmFilesLoadAsOneFullRangeZoneOverTheirData)
{
    std::ifstream in(DataPath("wav.list"));
    std::string file;
    ULONG channels, width, rate, frames, offset, size;
    int loaded = 0;
    while (in >> file >> channels >> width >> rate >> frames >> offset >> size) {
        QFWTReaderBase* r = OpenWave(file.c_str());
        ASSERT_NE(r, nullptr) << file;
        ASSERT_FALSE(QFFailed(r->m_error)) << file;
        EXPECT_STREQ(r->GetBankInfo()->bankName, "User Bank");
        // The number of files loaded so far serves as the program, so each wave gets a place of
        // its own and a refused file uses none up.
        ASMIDIINDEX where{0, ULONG(loaded)};
        props.objectType = ASSP_PRESET;
        props.location = &where;
        handle = 0;
        const ULONG code = r->LoadObject(&space, &props, 2, &handle);
        // Three bytes per sample pass the reader's construction and fail at the load. The reader
        // still has to be deleted here, since the loop goes on without reaching the end of its
        // body.
        if (width == 3) {
            EXPECT_EQ(code, ULONG(E_FAIL)) << file << ": 24-bit PCM is taken but not loaded";
            delete r;
            continue;
        }
        ASSERT_EQ(code, 0u) << file;
        // mono16.wav carries a title of its own. The others fall back to "Wave".
        const std::string object = file == "mono16.wav" ? "Flute C4" : "Wave";
        EXPECT_STREQ(static_cast<QFWAVReader*>(r)->ObjectName(), object.c_str());
        const auto& zone = factory.translator.zones.back();
        EXPECT_EQ(zone.sample.end, frames) << file;
        EXPECT_EQ(zone.sample.endLoop, frames) << file;
        EXPECT_EQ(zone.sample.sampleRate, rate) << file;
        EXPECT_EQ(zone.sample.originalPitch, 60) << file;
        EXPECT_EQ(zone.sample.extra[1], channels > 1 ? 1u : 0u) << file;
        ASPRESETOBJECT* preset = space.attached.back().first;
        ASSERT_EQ(preset->LockSampleRef(), 1);
        ASPRESETZONE* zones[2];
        ULONG n = 2;
        // Key 127 and velocity 1 lie near opposite ends of their ranges, so a zone that covers
        // less than the full range is likely to be missed. The room for two zones lets an
        // unexpected second one show in n.
        preset->GetPresetZones(127, 1, &n, zones);
        ASSERT_EQ(n, 1u);
        ASSAMPLEOBJECT* s = zones[0]->sample;
        EXPECT_EQ(Copy(s->dataOffset), offset) << file << ": the first frame of the data chunk";
        EXPECT_EQ(Copy(s->dataSize), size) << file;
        EXPECT_EQ(s->channel, channels) << file;
        EXPECT_EQ(s->format, width == 2 ? ASSAMPLE_FORMAT_16BIT : ASSAMPLE_FORMAT_8BIT) << file;
        // The sample's name is the object's name followed by "0" and the channel count: "Flute C4"
        // in mono becomes "Flute C401", and a stereo "Wave" becomes "Wave02".
        EXPECT_EQ(std::string(s->properties.name), object + "0" + std::to_string(channels)) << file;
        preset->UnLockSampleRef();
        delete r;
        ++loaded;
    }
    EXPECT_EQ(loaded, 2);
}

TEST_F(WAVTest, RefusalsAndASecondLoadOfTheSameFile)
{
    QFWTReaderBase* r = OpenWave("float.wav");
    EXPECT_EQ(r, nullptr) << "not PCM";
    r = OpenWave("nochan.wav");
    // Unlike float.wav, this file does get a reader. The missing channels are noticed only by
    // LoadObject, so the two refusals arrive in different ways.
    ASSERT_NE(r, nullptr);
    ASMIDIINDEX where{0, 1};
    props.objectType = ASSP_PRESET;
    props.location = &where;
    EXPECT_EQ(r->LoadObject(&space, &props, 2, &handle), ULONG(E_FAIL)) << "no channels";
    delete r;

    r = OpenWave("mono16.wav");
    ASSERT_NE(r, nullptr);
    // Only the kind changes, while source still points to the valid path. The failure therefore
    // comes from the kind alone, and the same reader loads the file once the kind is set back.
    props.sourceKind = ASSP_SOURCE_MEMORY;
    EXPECT_EQ(r->LoadObject(&space, &props, 2, &handle), ULONG(E_FAIL)) << "only files";
    props.sourceKind = ASSP_SOURCE_FILE;
    ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u);
    ASSERT_EQ(space.attached.size(), 1u);
    // Without this entry the second load wouldn't find the preset and would make another one with
    // a zone of its own.
    presetList.Insert(space.attached[0].first, LL_END);  // as the MIDI space records it
    ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u);
    ASSERT_EQ(space.attached.size(), 2u);
    EXPECT_EQ(space.attached[1].first, space.attached[0].first) << "the known preset is attached again";
    EXPECT_EQ(factory.translator.zones.size(), 1u);
    // As above, the entry leaves the list before TearDown detaches the preset.
    presetList.First();
    presetList.RemoveCurItem();
    delete r;
}

// The data parser over the same doubles: sources, reader choice, codes.
class ParserTest : public WAVTest {
protected:
    void SetUp() override
    {
        // Brings up the disk, the sample manager and the empty context. The parser under test
        // opens its files and makes its readers by itself, so the fixture's own parser member
        // isn't needed.
        WAVTest::SetUp();
        std::filesystem::create_directory(disk + "/banks");
        for (const char* f : {"made.sf2", "v1.sf2", "nested.riff", "made.dls", "swapped.dls"})
            std::filesystem::copy_file(DataPath(f), disk + "/" + f);
        // This copy exists under its new name in the subdirectory only. A path ending in moved.sf2
        // can therefore be opened by way of the search directories and in no other way.
        std::filesystem::copy_file(DataPath("made.sf2"), disk + "/banks/moved.sf2");
        dp = new CasWTDataParser(root);
        ASSERT_EQ(dp->SetupParameters(&presetList, samples, &factory, &paths), S_OK);
    }
    void TearDown() override
    {
        // The data parser was given pointers to the preset list, the sample manager, the factory
        // and the search paths. It goes first, while all of these still exist, and the 0 shows
        // that no one else held it.
        EXPECT_EQ(dp->Release(), 0u);
        paths.First();
        while (void* p = paths.RemoveCurItem()) PARSERPATH::dealloc(p);
        WAVTest::TearDown();
    }
    // The list holds the entries but the fixture frees them: TearDown removes them one by one
    // until none is left. Directories are tried in the order in which they were added.
    void AddSearchPath(const TVCHAR* dir) { paths.Insert(new PARSERPATH{WtmsDupPath(dir)}, LL_END); }
    // The bank name through GetObjectProperties, or the code.
    HRESULT BankName(ULONG kind, void* source, std::string* name)
    {
        // Zeroed, so after a failed call the name reads as an empty string and not as leftover
        // memory.
        char buffer[64] = {};
        ASSPOBJECTPROPERTIES p{};
        p.objectType = ASSP_BANK;
        p.sourceKind = kind;
        p.source = source;
        p.name = buffer;
        const HRESULT hr = dp->GetObjectProperties(&p, sizeof buffer);
        *name = buffer;
        return hr;
    }
    CasWTDataParser* dp = nullptr;
    PARSERPATHLIST paths;
};

TEST_F(ParserTest, OpensPathsUrlsSearchDirectoriesAndImages)
{
    // Declared at the level of the whole test because the segments below point into it.
    std::string bytes;
    {
        std::ifstream in(DataPath("made.sf2"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    const std::string junk = "not a bank at all";
    VMemSegment madeSeg{ULONG_PTR(bytes.data()), 0, ULONG(bytes.size())};
    VMemSegment junkSeg{ULONG_PTR(junk.data()), 0, ULONG(junk.size())};
    VMemClass madeImage{&madeSeg, 1, const_cast<char*>("image")};
    VMemClass junkImage{&junkSeg, 1, const_cast<char*>("junk")};
    // A row names either a path or an image; a non-null image wins. The row with kind 5 uses the
    // path of a good file, so its failure can come from the kind alone.
    struct Case {
        const char* what;
        ULONG kind;
        tvtest::TvString path;
        VMemClass* image;
        HRESULT result;
    } cases[] = {
        {"path", ASSP_SOURCE_FILE, TX("C:\\made.sf2"), nullptr, S_OK},
        {"URL with C|", ASSP_SOURCE_FILE, TX("file:///C|/made.sf2"), nullptr, S_OK},
        {"search directory", ASSP_SOURCE_FILE, TX("D:\\elsewhere\\moved.sf2"), nullptr, S_OK},
        {"missing", ASSP_SOURCE_FILE, TX("C:\\none.sf2"), nullptr, HRESULT(WT_E_SOURCEOPEN)},
        {"version 1", ASSP_SOURCE_FILE, TX("C:\\v1.sf2"), nullptr, HRESULT(WT_E_UNKNOWNFORMAT)},
        {"other RIFF form", ASSP_SOURCE_FILE, TX("C:\\nested.riff"), nullptr, HRESULT(WT_E_UNKNOWNFORMAT)},
        {"image", ASSP_SOURCE_MEMORY, TX(""), &madeImage, S_OK},
        {"image not RIFF", ASSP_SOURCE_MEMORY, TX(""), &junkImage, HRESULT(WT_E_UNKNOWNFORMAT)},
        {"unknown kind", 5, TX("C:\\made.sf2"), nullptr, HRESULT(WT_E_SOURCEOPEN)},
    };
    // The first directory doesn't exist on the disk. Finding moved.sf2 therefore needs the search
    // to go on to the next entry after a miss.
    AddSearchPath(TX("C:\\nothing"));
    AddSearchPath(TX("C:\\banks"));
    for (Case& c : cases) {
        std::string name;
        // data() has to give writable memory here because source is a plain void pointer, which is
        // why the loop takes the cases by non-const reference.
        void* source = c.image != nullptr ? static_cast<void*>(c.image) : static_cast<void*>(c.path.data());
        EXPECT_EQ(BankName(c.kind, source, &name), c.result) << c.what;
        if (c.result == S_OK) {
            EXPECT_EQ(name, "Made Bank") << c.what;
        }
    }
}

TEST_F(ParserTest, PresetNamesListsAndWholeBankLoads)
{
    tvtest::TvString path = TX("C:\\made.sf2");
    char name[64] = {};
    ASMIDIINDEX where{0, 0};
    ASSPOBJECTPROPERTIES p{};
    p.objectType = ASSP_PRESET;
    p.sourceKind = ASSP_SOURCE_FILE;
    p.source = path.data();
    p.name = name;
    p.location = &where;
    ASSERT_EQ(dp->GetObjectProperties(&p, sizeof name), S_OK);
    EXPECT_STREQ(name, "Grand");
    // The capacity counts the terminator: of 4 characters three go to the name, so "Grand" becomes
    // "Gra".
    ASSERT_EQ(dp->GetObjectProperties(&p, 4), S_OK);
    EXPECT_STREQ(name, "Gra") << "cut to the caller's capacity";
    where = {0x80, 3};
    EXPECT_EQ(dp->GetObjectProperties(&p, sizeof name), E_FAIL) << "a location the bank does not hold";

    QFObjectInfoList* list = nullptr;
    ASSERT_EQ(dp->GetObjectList(&p, &list), S_OK);
    std::vector<std::string> seen;
    // GetObjectItem writes the name and the position through p into the two locals and moves on.
    // When it stops returning S_OK the list is back at its start, so two passes over two presets
    // give four entries. The caller keeps the list until ClearObjectList.
    for (int pass = 0; pass < 2; ++pass) {
        while (dp->GetObjectItem(list, &p, sizeof name) == S_OK)
            seen.push_back(std::string(name) + "@" + std::to_string(where.bank));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Grand@0", "Electronic Drum Kit2@16384", "Grand@0",
                                              "Electronic Drum Kit2@16384"}))
        << "the end of a pass starts the next from the first entry";
    EXPECT_EQ(dp->ClearObjectList(list), S_OK);

    // The listing wrote its last position into where, which p.location still points to, so it is
    // set back to 0:0 before the bank is loaded.
    p.objectType = ASSP_BANK;
    where = {0, 0};
    ULONG bank = 0;
    ASSERT_EQ(dp->ParseAndDownloadObject(&p, &space, &bank), S_OK);
    EXPECT_EQ(bank, 7u);
    EXPECT_EQ(space.committed, (std::vector<ULONG>{7}));
    EXPECT_EQ(space.attached.size(), 2u);
    space.DetachAllPresets();
    // The same load with an attach that fails. The reader's QF_BANK_LOAD arrives as WT_E_BANKLOAD,
    // and bank, still 7 from the first load, must be reset to 0 by the call.
    space.fail = true;
    EXPECT_EQ(dp->ParseAndDownloadObject(&p, &space, &bank), HRESULT(WT_E_BANKLOAD));
    EXPECT_EQ(bank, 0u);
    EXPECT_TRUE(space.attached.empty());
}

// No format is named in the request. The parser has to find out that the file is a DLS collection,
// and for swapped.dls to turn the reader's QF_SAMPLE_DATA into its own WT_E_SAMPLEDATA.
TEST_F(ParserTest, PicksTheDlsReaderAndTranslatesItsCodes)
{
    ASMIDIINDEX where{0, 0};
    ASSPOBJECTPROPERTIES p{};
    p.objectType = ASSP_BANK;
    p.sourceKind = ASSP_SOURCE_FILE;
    p.location = &where;
    tvtest::TvString made = TX("C:\\made.dls"), swapped = TX("C:\\swapped.dls");
    ULONG bank = 0;
    p.source = made.data();
    ASSERT_EQ(dp->ParseAndDownloadObject(&p, &space, &bank), S_OK);
    EXPECT_EQ(space.attached.size(), 2u);
    // Clears the two presets of the good load, so that an empty list after the bad one shows that
    // the failed load left nothing attached.
    space.DetachAllPresets();
    p.source = swapped.data();
    EXPECT_EQ(dp->ParseAndDownloadObject(&p, &space, &bank), HRESULT(WT_E_SAMPLEDATA));
    EXPECT_TRUE(space.attached.empty());
}

TEST_F(ParserTest, RefusesEverythingBeforeSetUp)
{
    // A parser on which SetupParameters wasn't called has no lists, manager or factory to work
    // with. Its calls must return E_FAIL before they use any of them.
    auto* fresh = new CasWTDataParser(root);
    ASSPOBJECTPROPERTIES p{};
    ULONG handle = 0;
    EXPECT_EQ(fresh->GetObjectProperties(&p, 0), E_FAIL);
    EXPECT_EQ(fresh->ParseAndDownloadObject(&p, &space, &handle), E_FAIL);
    EXPECT_EQ(fresh->DownloadPreset(&p, 0, &space, &handle), E_FAIL);
    // Codes with a counterpart are translated one to one. QF_BAD_TYPE has none of its own and
    // comes out as the general E_FAIL.
    EXPECT_EQ(CasWTDataParser::_TranslateQFError(QF_BAD_TYPE), ULONG(E_FAIL));
    EXPECT_EQ(CasWTDataParser::_TranslateQFError(QF_NOT_RIFF), WT_E_UNKNOWNFORMAT);
    EXPECT_EQ(CasWTDataParser::_TranslateQFError(QF_SAMPLE_DATA), WT_E_SAMPLEDATA);
    EXPECT_EQ(fresh->Release(), 0u);
}

// DLS collections from make_dls.py, read against its struct-based listing.
class DLSTest : public WAVTest {
protected:
    // Host file and name on the layer's disk are the same fixture here. The second form takes them
    // apart for a file that a test has written itself.
    QFWTReaderBase* OpenDls(const char* name) { return OpenDlsFrom(DataPath(name), name); }
    QFWTReaderBase* OpenDlsFrom(const std::string& host, const char* name)
    {
        parser.CloseRIFF();
        if (Open(host, name) != 0) return nullptr;
        path = PlatformText(std::string("C:\\") + name);
        props.sourceKind = ASSP_SOURCE_FILE;
        props.source = const_cast<TVCHAR*>(path.c_str());
        QFWTReaderBase* r = QFDLSReader::Alloc(&parser);
        if (r != nullptr) r->SetLoadContext(&factory, &presetList, samples);
        return r;
    }
    std::vector<std::array<LONG, 2>> Mods(const RecordingTranslator::Zone& z)
    {
        // Leaves out the level and keeps destination and amount. The order stays as recorded,
        // because the tests check the order too.
        std::vector<std::array<LONG, 2>> out;
        for (auto& m : z.modulators) out.push_back({m[0], m[1]});
        return out;
    }
};

TEST_F(DLSTest, CollectionsListAndLoadAsTheGeneratorWroteThem)
{
    std::ifstream in(DataPath("dls.list"));
    std::vector<std::string> insts, waves;
    // Sorts the lines of the listing into instruments and everything else, which in this listing
    // are the waves.
    for (std::string line; std::getline(in, line);) (line.rfind("inst", 0) == 0 ? insts : waves).push_back(line);
    ASSERT_EQ(insts.size(), 2u);
    // Both files hold the same collection, inform.dls inside another RIFF form, so the reader has
    // to find it at a deeper level and give the same listing.
    for (const char* file : {"made.dls", "inform.dls"}) {
        QFWTReaderBase* r = OpenDls(file);
        ASSERT_NE(r, nullptr) << file;
        ASSERT_FALSE(QFFailed(r->m_error)) << file << std::hex << r->m_error.code;
        EXPECT_STREQ(r->GetBankInfo()->bankName, "Made Collection");
        EXPECT_EQ(r->GetBankInfo()->samples, 3);
        QFObjectInfoList list;
        ASSERT_EQ(r->GetObjectInfo(&list, ASSP_PRESET), 0u);
        std::vector<std::string> ours;
        for (list.First(); auto* i = static_cast<QFObjectInfo*>(list.GetCurItem()); list.Next())
            ours.push_back("inst " + std::to_string(i->bank) + " " + std::to_string(i->program) + " " + i->name);
        // The generator's lines end in one more column that the reader's listing doesn't have. It
        // is cut off at the last space before comparing.
        for (size_t k = 0; k < insts.size(); ++k)
            EXPECT_EQ(insts[k].substr(0, insts[k].rfind(' ')), ours.at(k)) << file;
        delete r;
    }

    QFWTReaderBase* r = OpenDls("made.dls");
    ASSERT_NE(r, nullptr);
    ASMIDIINDEX where{0, 0};
    props.objectType = ASSP_BANK;
    props.location = &where;
    ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u);
    ASSERT_EQ(space.attached.size(), 2u);
    // Bank MSB 1 and LSB 2 make the bank word 1 * 128 + 2 = 130.
    EXPECT_EQ(space.attached[0].second.bank, 130u);
    EXPECT_EQ(space.attached[0].second.program, 5u);
    EXPECT_EQ(space.attached[1].second.bank, ASMIDI_PERCUSSION) << "a drum instrument";
    auto& zones = factory.translator.zones;
    ASSERT_EQ(zones.size(), 3u);
    for (auto& z : zones) EXPECT_EQ(z.model, GUID_DLS2TransType);
    // Instrument articulation, ordered by source, destination, control.
    EXPECT_EQ(Mods(zones[0]), (std::vector<std::array<LONG, 2>>{{4, 20}, {0x206, -100000}, {3, 50}}));
    // A region with articulation of its own gets just that: the three records of its instrument,
    // seen in the first zone, don't appear here.
    EXPECT_EQ(Mods(zones[1]), (std::vector<std::array<LONG, 2>>{{0x206, 5000}})) << "the region's own overrides";
    EXPECT_EQ(Mods(zones[2]), (std::vector<std::array<LONG, 2>>{{0x207, 777}}));
    // Whole records: {source, control, destination, transform}; a level 1
    // region's concave transform (1) goes as 0x8400, any other as 0; a
    // level 2 region's as it is.
    auto records = [](const RecordingTranslator::Zone& z) {
        std::vector<std::array<USHORT, 4>> out;
        for (const HAMODULATOR& m : z.modulatorRecords)
            out.push_back({m.Source, m.AmountSource, m.Destination, m.Transform});
        return out;
    };
    EXPECT_EQ(records(zones[0]),
              (std::vector<std::array<USHORT, 4>>{{0, 0, 4, 0}, {0, 0, 0x206, 0}, {1, 0x81, 3, 0x8400}}));
    EXPECT_EQ(records(zones[2]), (std::vector<std::array<USHORT, 4>>{{0, 0, 0x207, 1}}));
    EXPECT_EQ(Generator(zones[0], 35, 0), 1);
    EXPECT_EQ(Generator(zones[0], 33, 0), 3);
    // Loops shorter than 10 frames are widened to 10 within the wave.
    EXPECT_EQ(zones[1].sample.startLoop, 0u);
    // The end stops at 10 frames with the start at 0. The region's loop below covers frames 2 to 5
    // and also becomes 0 to 10, so the start can move down to make room.
    EXPECT_EQ(zones[1].sample.endLoop, 10u);
    EXPECT_EQ(zones[2].sample.startLoop, 0u) << "the region's own 3-frame loop at 2";
    EXPECT_EQ(zones[2].sample.endLoop, 10u);
    EXPECT_EQ(zones[0].sample.end, 200u);
    ASSERT_EQ(samples->Commit(), S_OK);
    int seen = 0;
    for (const std::string& line : waves) {
        std::istringstream f(line);
        std::string kind, name;
        ULONG offset, size, rate;
        f >> kind >> name >> offset >> size >> rate;
        // Walks the loaded samples again for each wave of the listing. A name that isn't found
        // adds nothing to seen, so the total of 3 also proves that no wave is missing.
        for (g_pLoadedSampleList->First(); auto* c = static_cast<ASSAMPLEOBJECT*>(g_pLoadedSampleList->GetCurItem());
             g_pLoadedSampleList->Next()) {
            if (name != c->properties.name) continue;
            EXPECT_EQ(Copy(c->dataOffset), offset) << name;
            EXPECT_EQ(Copy(c->dataSize), size) << name;
            EXPECT_EQ(c->sampleRate, rate) << name;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 3);
    delete r;
}

// Loop points from the file stay inside their wave (40 frames), whether
// the wave's "wsmp" or a region's own gives them: an end past the wave, a
// start beyond it and a length that would run past 2^32 are clipped.
TEST_F(DLSTest, LoopsAreBoundedByTheirWave)
{
    QFWTReaderBase* r = OpenDls("loops.dls");
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(QFFailed(r->m_error)) << std::hex << r->m_error.code;
    ASMIDIINDEX where{0, 0};
    props.objectType = ASSP_BANK;
    props.location = &where;
    ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u);
    // Each row gives the loop as (start, length) and the expected start and end. (2, 50) would end
    // at 52 and stops at 40, and (4, 20) ends at 24. For (30, 0xFFFFFFF0) a 32-bit sum wraps round
    // to 14, which looks like a valid end inside the wave although it lies before the start.
    const struct {
        const char* what;
        ULONG start, end;
    } expected[] = {
        {"(2, 50): its end past the wave", 2, 40},       {"(100, 20): starting beyond the wave", 0, 40},
        {"(30, 0xFFFFFFF0): its end past 2^32", 30, 40}, {"(4, 20): inside", 4, 24},
        {"the region's own (1, 1000)", 1, 40},
    };
    const auto& zones = factory.translator.zones;
    // Rows and zones are matched by position, so the counts must agree before the loop indexes
    // both.
    ASSERT_EQ(zones.size(), std::size(expected));
    for (size_t k = 0; k < zones.size(); ++k) {
        EXPECT_EQ(zones[k].sample.end, 40u) << expected[k].what;
        EXPECT_EQ(zones[k].sample.startLoop, expected[k].start) << expected[k].what;
        EXPECT_EQ(zones[k].sample.endLoop, expected[k].end) << expected[k].what;
    }
    delete r;
}

TEST_F(DLSTest, SingleInstrumentsAndRefusedCollections)
{
    QFWTReaderBase* r = OpenDls("made.dls");
    ASSERT_NE(r, nullptr);
    ASMIDIINDEX where{3, 7};
    ASMIDIINDEX drums{0x4000, 0}, none{5, 5};
    props.objectType = ASSP_INSTRUMENT;
    props.location = &where;
    props.locator = ULONG_PTR(&none);
    // Unlike an SF2 preset that isn't found, an instrument position missing from a collection
    // gives success with nothing attached. Callers can't tell from the code alone whether
    // something was loaded.
    EXPECT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u) << "nothing to load is no error";
    EXPECT_TRUE(space.attached.empty());
    props.locator = ULONG_PTR(&drums);
    ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u);
    ASSERT_EQ(space.attached.size(), 1u);
    EXPECT_EQ(space.attached[0].second.bank, 3u);
    EXPECT_EQ(space.attached[0].second.program, 7u);
    delete r;

    r = OpenDls("badcues.dls");
    // The error arises while the directory is read, yet a reader is still returned to carry the
    // code, and it has to be deleted like any other.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_error.code, QF_SAMPLE_DATA) << "more cues than ptbl holds";
    delete r;
    r = OpenDls("swapped.dls");
    ASSERT_NE(r, nullptr);
    props.objectType = ASSP_BANK;
    EXPECT_EQ(r->LoadObject(&space, &props, 2, &handle), QF_SAMPLE_DATA) << "waves out of cue order";
    // The one preset is the drum kit loaded earlier in this test and not detached since. The
    // failed load has added nothing to it.
    EXPECT_EQ(space.attached.size(), 1u);
    delete r;
}

// An instrument that no MIDI bank select and program change can reach
// fails the listing and the load: made.dls with its melodic instrument's
// header (bank MSB 1, LSB 2, program 5) rewritten.
TEST_F(DLSTest, InstrumentsOutsideMidiSelectionAreRefused)
{
    std::ifstream in(DataPath("made.dls"), std::ios::binary);
    const std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes the first instrument header of the file, the melodic one. Counted from its id, the
    // bank word is at 12 and the program at 16.
    const size_t insh = made.find("insh");
    ASSERT_NE(insh, std::string::npos);
    const ULONG bank = (1 << 8) | 2;
    // Each row breaks one rule and leaves the rest valid. Bank numbers have seven bits in each
    // half, so bits 7, 15 and 30 belong to no bank select, and 128 is one past the last program.
    struct Case {
        const char* what;
        ULONG bank, program;
    } cases[] = {
        {"program 128", bank, 128},
        {"bank bit 7", bank | 0x80, 5},
        {"bank bit 15", bank | 0x8000, 5},
        {"bank bit 30", bank | 0x40000000, 5},
    };
    for (const Case& c : cases) {
        std::string bytes = made;
        // Writes both values byte by byte in the file's little-endian order, whatever the order of
        // the host.
        for (int i = 0; i < 4; ++i) {
            bytes[insh + 12 + i] = char((c.bank >> (8 * i)) & 0xFF);  // after the id, size and region count
            bytes[insh + 16 + i] = char((c.program >> (8 * i)) & 0xFF);
        }
        const std::string host = disk + "/rewritten.dls";  // this program's own disk
        // The stream is a temporary that is closed at the end of the statement. The bytes are
        // therefore on disk before OpenDlsFrom copies the file.
        std::ofstream(host, std::ios::binary) << bytes;
        QFWTReaderBase* r = OpenDlsFrom(host, "refused.dls");
        // The reader is made without complaint here; the bad position shows up when the
        // instruments are listed or loaded.
        ASSERT_NE(r, nullptr) << c.what;
        QFObjectInfoList list;
        EXPECT_EQ(r->GetObjectInfo(&list, ASSP_PRESET), QF_OBJECT_LOAD) << c.what;
        ASMIDIINDEX where{0, 0};
        props.objectType = ASSP_BANK;
        props.location = &where;
        EXPECT_EQ(r->LoadObject(&space, &props, 2, &handle), QF_OBJECT_LOAD) << c.what;
        EXPECT_TRUE(space.attached.empty()) << c.what;
        space.DetachAllPresets();
        delete r;
        std::filesystem::remove(host);
    }
}

}  // namespace

// The same banks through libinstpatch: which samples sound for each key and
// velocity of each preset, and the sample headers.
namespace {

// One sounding area of the reference: inclusive key and velocity limits and the name of the
// sample, the common form to which SF2 and DLS banks are both reduced.
struct RefRegion {
    int keyLo, keyHi, velLo, velHi;
    std::string sample;
};
struct RefPreset {
    std::string name;
    std::vector<RefRegion> regions;
};
using RefBank = std::map<std::pair<ULONG, ULONG>, RefPreset>;  // (our bank word, program)

// A generator item's key and velocity ranges, inheriting what is unset.
void Ranges(gpointer item, int range[4])
{
    IpatchSF2GenAmount a;
    // The call reports whether the generator is set. If it isn't, the range keeps what the caller
    // put in, which is how a zone takes over the limits of its preset or instrument.
    if (ipatch_sf2_gen_item_get_amount(IPATCH_SF2_GEN_ITEM(item), IPATCH_SF2_GEN_NOTE_RANGE, &a))
        range[0] = a.range.low, range[1] = a.range.high;
    if (ipatch_sf2_gen_item_get_amount(IPATCH_SF2_GEN_ITEM(item), IPATCH_SF2_GEN_VELOCITY_RANGE, &a))
        range[2] = a.range.low, range[3] = a.range.high;
}

std::string Name(gpointer item)
{
    char* text = nullptr;
    g_object_get(item, "name", &text, nullptr);
    // g_object_get returns a copy of the string that the caller frees. An unset name is read as an
    // empty one.
    std::string s = text != nullptr ? text : "";
    g_free(text);
    // SF2 name fields hold 20 characters, and the reference names are cut to the same length so
    // that they can be compared.
    return s.substr(0, 20);
}

// Preset zones crossed with their instruments' zones, as the SF2 format
// layers them.
RefBank InstpatchSf2(const std::string& file, std::vector<std::string>* samples)
{
    ipatch_init();
    RefBank bank;
    GError* err = nullptr;
    IpatchFileHandle* handle = ipatch_file_identify_open(file.c_str(), &err);
    // An empty result stands for a failure to open or read. The calling tests assert that the
    // reference isn't empty, so a missing reference can't pass for agreement.
    if (handle == nullptr) return bank;
    IpatchSF2Reader* reader = ipatch_sf2_reader_new(handle);
    IpatchSF2* sf2 = ipatch_sf2_reader_load(reader, &err);
    g_object_unref(reader);
    if (sf2 == nullptr) return bank;
    IpatchList* presets = ipatch_container_get_children(IPATCH_CONTAINER(sf2), IPATCH_TYPE_SF2_PRESET);
    for (GList* p = presets->items; p != nullptr; p = p->next) {
        int wBank = 0, program = 0;
        ipatch_sf2_preset_get_midi_locale(IPATCH_SF2_PRESET(p->data), &wBank, &program);
        // Bank 128 holds the percussion kits.
        const ULONG word = wBank == 128 ? ULONG(ASMIDI_PERCUSSION) : ULONG(wBank) * 128;
        RefPreset& preset = bank[{word, ULONG(program)}];
        preset.name = Name(p->data);
        int presetRange[4] = {0, 127, 0, 127};
        Ranges(p->data, presetRange);
        IpatchList* pzones = ipatch_container_get_children(IPATCH_CONTAINER(p->data), IPATCH_TYPE_SF2_PZONE);
        for (GList* pz = pzones->items; pz != nullptr; pz = pz->next) {
            // Every zone starts from a fresh copy of the preset's limits; otherwise the range of
            // one zone would carry over into the next.
            int pr[4] = {presetRange[0], presetRange[1], presetRange[2], presetRange[3]};
            Ranges(pz->data, pr);
            // The getter hands out a reference that is given back at the end of the loop body. A
            // zone without an instrument sounds nothing and is left out.
            IpatchSF2Inst* inst = ipatch_sf2_pzone_get_inst(IPATCH_SF2_PZONE(pz->data));
            if (inst == nullptr) continue;
            int instRange[4] = {0, 127, 0, 127};
            Ranges(inst, instRange);
            IpatchList* izones = ipatch_container_get_children(IPATCH_CONTAINER(inst), IPATCH_TYPE_SF2_IZONE);
            for (GList* iz = izones->items; iz != nullptr; iz = iz->next) {
                int ir[4] = {instRange[0], instRange[1], instRange[2], instRange[3]};
                Ranges(iz->data, ir);
                IpatchSF2Sample* s = ipatch_sf2_izone_get_sample(IPATCH_SF2_IZONE(iz->data));
                if (s == nullptr) continue;
                // A key sounds only where both layers allow it, so the limits are intersected:
                // 0-64 in the preset and 60-127 in the instrument give 60-64.
                RefRegion r{std::max(pr[0], ir[0]), std::min(pr[1], ir[1]), std::max(pr[2], ir[2]),
                            std::min(pr[3], ir[3]), Name(s)};
                // Layers that don't meet give a low limit above the high one. Such a pair can't
                // sound and isn't recorded.
                if (r.keyLo <= r.keyHi && r.velLo <= r.velHi) preset.regions.push_back(r);
                g_object_unref(s);
            }
            g_object_unref(izones);
            g_object_unref(inst);
        }
        g_object_unref(pzones);
    }
    g_object_unref(presets);
    IpatchList* list = ipatch_container_get_children(IPATCH_CONTAINER(sf2), IPATCH_TYPE_SF2_SAMPLE);
    for (GList* s = list->items; s != nullptr; s = s->next) {
        auto* sample = IPATCH_SF2_SAMPLE(s->data);
        int size = 0;
        g_object_get(sample, "sample-size", &size, nullptr);
        // Builds the same seven fields in the same order as ourSamples in
        // BanksSoundAsLibinstpatchLayersThem. The two are compared as text, so a change here needs
        // the same change there.
        samples->push_back(Name(sample) + " " + std::to_string(size) + " " + std::to_string(sample->loop_start) + " " +
                           std::to_string(sample->loop_end) + " " + std::to_string(sample->rate) + " " +
                           std::to_string(sample->root_note) + " " + std::to_string(sample->fine_tune));
    }
    g_object_unref(list);
    g_object_unref(sf2);
    return bank;
}

// DLS instruments and their regions.
RefBank InstpatchDls(const std::string& file)
{
    ipatch_init();
    RefBank bank;
    GError* err = nullptr;
    IpatchFileHandle* handle = ipatch_file_identify_open(file.c_str(), &err);
    if (handle == nullptr) return bank;
    IpatchDLSReader* reader = ipatch_dls_reader_new(handle);
    IpatchDLS2* dls = ipatch_dls_reader_load(reader, &err);
    g_object_unref(reader);
    if (dls == nullptr) return bank;
    IpatchList* insts = ipatch_container_get_children(IPATCH_CONTAINER(dls), IPATCH_TYPE_DLS2_INST);
    for (GList* i = insts->items; i != nullptr; i = i->next) {
        int b = 0, program = 0;
        ipatch_dls2_inst_get_midi_locale(IPATCH_DLS2_INST(i->data), &b, &program);
        const bool drum = (ipatch_item_get_flags(i->data) & IPATCH_DLS2_INST_PERCUSSION) != 0;
        // The locale is the file's bank word: controller 0 in bits 8-14, 32 in 0-6.
        const ULONG word = ((ULONG(b) >> 8) & 0x7F) * 128 + (ULONG(b) & 0x7F);
        // The percussion flag decides the bank: a drum instrument goes under ASMIDI_PERCUSSION
        // whatever its bank word says, which matches where the loader attaches it.
        RefPreset& preset = bank[{drum ? ULONG(ASMIDI_PERCUSSION) : word, ULONG(program)}];
        preset.name = Name(i->data);
        IpatchList* regions = ipatch_container_get_children(IPATCH_CONTAINER(i->data), IPATCH_TYPE_DLS2_REGION);
        for (GList* r = regions->items; r != nullptr; r = r->next) {
            auto* region = IPATCH_DLS2_REGION(r->data);
            IpatchDLS2Sample* s = ipatch_dls2_region_get_sample(region);
            // DLS regions carry complete ranges and hang directly under the instrument, so there
            // are no layers to cross. A region without a sample is kept with an empty name and
            // would show as a difference.
            preset.regions.push_back({region->note_range_low, region->note_range_high, region->velocity_range_low,
                                      region->velocity_range_high, s != nullptr ? Name(s) : ""});
            if (s != nullptr) g_object_unref(s);
        }
        g_object_unref(regions);
    }
    g_object_unref(insts);
    g_object_unref(dls);
    return bank;
}

// Every attached preset probed at every key and at each velocity where a
// reference region starts or ends: the sample names that sound, against the
// reference's. Returns the differences.
std::vector<std::string> CompareSounding(const std::vector<std::pair<ASPRESETOBJECT*, ASMIDIINDEX>>& attached,
                                         const RefBank& ref)
{
    std::vector<std::string> diffs;
    std::set<std::pair<ULONG, ULONG>> seen;
    for (auto& [preset, where] : attached) {
        const auto it = ref.find({where.bank, where.program});
        if (it == ref.end()) {
            diffs.push_back("not in the reference: " + std::to_string(where.bank) + ":" +
                            std::to_string(where.program));
            continue;
        }
        // Remembered before the name and the sounding are compared, so a preset that differs is
        // reported for its difference and not also as missing.
        seen.insert(it->first);
        if (it->second.name != preset->properties.name)
            diffs.push_back("name " + it->second.name + " vs " + preset->properties.name);
        // What sounds can change only at a region's limits, so a few velocities per preset stand
        // in for all 128. A preset whose regions all cover 0-100 is probed at 0, 100 and 127, and
        // the last one shows whether a zone reaches too far.
        std::set<int> velocities{0, 127};
        for (const RefRegion& r : it->second.regions) velocities.insert({r.velLo, r.velHi});
        if (preset->LockSampleRef() != 1) {
            diffs.push_back("cannot lock " + it->second.name);
            continue;
        }
        for (int key = 0; key < 128; ++key) {
            for (int vel : velocities) {
                // Multisets, because one sample may sound twice on a key through two zones. With
                // plain sets a lost second zone would go unnoticed.
                std::multiset<std::string> theirs, ours;
                for (const RefRegion& r : it->second.regions)
                    if (key >= r.keyLo && key <= r.keyHi && vel >= r.velLo && vel <= r.velHi) theirs.insert(r.sample);
                ASPRESETZONE* zones[64];
                ULONG n = 64;
                preset->GetPresetZones(ULONG(key), ULONG(vel), &n, zones);
                for (ULONG z = 0; z < n; ++z) ours.insert(zones[z]->sample->properties.name);
                if (ours != theirs)
                    diffs.push_back(it->second.name + " key " + std::to_string(key) + " vel " + std::to_string(vel) +
                                    ": " + std::to_string(ours.size()) + " zones, reference " +
                                    std::to_string(theirs.size()));
            }
        }
        preset->UnLockSampleRef();
    }
    // The opposite direction: presets of the reference that the load didn't attach. Those without
    // regions are exempt, since the loader doesn't attach a preset that has no zones.
    for (auto& [where, preset] : ref)
        if (!preset.regions.empty() && seen.count(where) == 0) diffs.push_back("not loaded: " + preset.name);
    return diffs;
}

std::string FirstOf(const std::vector<std::string>& diffs)
{
    // Eight lines are enough to see what is wrong. A single bad zone can differ on up to 128 keys
    // at several velocities, and the caller prints the total beside this excerpt.
    std::string out;
    for (size_t i = 0; i < diffs.size() && i < 8; ++i) out += diffs[i] + "\n";
    return out;
}

TEST_F(SF2LoadTest, BanksSoundAsLibinstpatchLayersThem)
{
    struct Case {
        std::string host;
        const char* name;
    } cases[] = {{DataPath("made.sf2"), "made.sf2"}, {kTimGM, "TimGM6mb.sf2"}};
    for (const Case& c : cases) {
        if (!std::filesystem::exists(c.host)) continue;  // TimGM6mb is optional
        std::vector<std::string> theirSamples;
        const RefBank ref = InstpatchSf2(c.host, &theirSamples);
        ASSERT_FALSE(ref.empty()) << c.name;
        // Reader and parser let go of the previous bank before Open copies the next one onto the
        // disk, which in the first round overwrites the made.sf2 that SetUp opened.
        delete reader;
        parser.CloseRIFF();
        ASSERT_EQ(Open(c.host, c.name), 0u);
        reader = static_cast<QFSF2Reader*>(QFSF2Reader::Alloc(&parser, root));
        ASSERT_NE(reader, nullptr);
        reader->SetLoadContext(&factory, &presetList, samples);
        path = PlatformText(std::string("C:\\") + c.name);
        props.source = const_cast<TVCHAR*>(path.c_str());

        // Sample headers: size, loop relative to the start, rate, pitch.
        std::vector<std::string> ourSamples;
        for (ULONG i = 0; i < reader->GetBankInfo()->samples; ++i) {
            const UCHAR* r = reader->Record(QFSF2Reader::SHDR, i);
            // The header counts loop points and end from the start of the whole sample chunk,
            // while libinstpatch counts from the sample's own start. For a start of 100 and a loop
            // at 150 the text gets 50.
            const ULONG start = QFReadU32(r + 20);
            // strnlen stops at 20 because a name that fills its field has no terminator;
            // "SynStringsRightHalf1" is one.
            ourSamples.push_back(
                std::string(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 20)) + " " +
                std::to_string(QFReadU32(r + 24) - start) + " " + std::to_string(QFReadU32(r + 28) - start) + " " +
                std::to_string(QFReadU32(r + 32) - start) + " " + std::to_string(QFReadU32(r + 36)) + " " +
                std::to_string(r[40]) + " " + std::to_string(int(static_cast<signed char>(r[41]))));
        }
        EXPECT_EQ(ourSamples, theirSamples) << c.name;

        ASMIDIINDEX where{0, 0};
        ASSERT_EQ(Load(ASSP_BANK, &where), 0u) << c.name;
        const auto diffs = CompareSounding(space.attached, ref);
        EXPECT_TRUE(diffs.empty()) << c.name << ": " << diffs.size() << " differences\n" << FirstOf(diffs);
        // CompareSounding looks at all that is attached. Presets left from this bank would be
        // checked against the next bank's reference and reported as differences.
        space.DetachAllPresets();
    }
}

TEST_F(DLSTest, CollectionsSoundAsLibinstpatchReadsThem)
{
    // inform.dls wraps the same collection in a foreign RIFF form, which
    // libinstpatch does not look into.
    for (const char* file : {"made.dls"}) {
        const RefBank ref = InstpatchDls(DataPath(file));
        // An unreadable file gives an empty reference. Stopping here keeps that apart from a real
        // difference in the zones.
        ASSERT_FALSE(ref.empty()) << file;
        QFWTReaderBase* r = OpenDls(file);
        ASSERT_NE(r, nullptr) << file;
        ASMIDIINDEX where{0, 0};
        props.objectType = ASSP_BANK;
        props.location = &where;
        ASSERT_EQ(r->LoadObject(&space, &props, 2, &handle), 0u) << file;
        const auto diffs = CompareSounding(space.attached, ref);
        EXPECT_TRUE(diffs.empty()) << file << ": " << diffs.size() << " differences\n" << FirstOf(diffs);
        space.DetachAllPresets();
        delete r;
    }
}

}  // namespace
