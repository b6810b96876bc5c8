// The wavetable set reader against sets written by scripts/make-kts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kts.h"
#include "swsynth_support.h"

namespace {

using swtest::MemoryKtsServices;
using Bytes = std::vector<uint8_t>;

// Reads the set anew on each call, so a test can edit its copy without touching another test's
// input.
Bytes Tiny() { return swtest::ReadHostFile(swtest::SourcePath("tests/data/swsynth/tiny.kts")); }

// The copy through memcpy allows any alignment. There is no bounds check, so the caller must know
// that at + 4 lies within the file.
uint32_t Get32(const Bytes& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Some cases write at odd offsets, such as byte 3 of the programs table, which memcpy allows and a
// uint16_t store would not.
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Directory fields {offset, size} of a table, read the way the file lays
// them out (header word 2 is the directory's offset).
struct Field {
    uint32_t offset, size;
};
// Indexed by KTS_TABLE, so the rows must keep the order of that enumeration. Both numbers are byte
// positions counted from the start of the directory: table 0 has its offset at directory byte 132
// and its size at 136.
constexpr Field kFields[KTS_FILE_TABLES] = {
    {132, 136}, {80, 84}, {92, 96}, {104, 108}, {116, 120}, {4, 8}, {28, 32}, {16, 20}, {40, 44}, {52, 56}, {64, 68},
};
size_t Dir(const Bytes& b) { return Get32(b, 8); }
uint32_t TableOffset(const Bytes& b, KTS_TABLE t) { return Get32(b, Dir(b) + kFields[t].offset); }
uint32_t TableSize(const Bytes& b, KTS_TABLE t) { return Get32(b, Dir(b) + kFields[t].size); }
// Changes only the size field in the directory. The table's bytes and all offsets stay, so a size
// of 0 makes a table absent without moving the others.
void SetTableSize(Bytes& b, KTS_TABLE t, uint32_t size) { Put32(b, Dir(b) + kFields[t].size, size); }

// The services must be declared before the reader, which keeps a pointer to them: members are
// destroyed in reverse order, so the reader goes first, while its services still exist.
struct Loaded {
    MemoryKtsServices services;
    KTS kts{&services};
    HRESULT Load(const Bytes& file)
    {
        services.AddFile(u"DEFAULT.KTS", file);
        return kts.LoadKTS(u"DEFAULT.KTS");
    }
};

TEST(KtsReader, LoadsEveryTableIntoItsOwnRun)
{
    const Bytes file = Tiny();
    // Stops the test on a missing or cut-off file before the unchecked Get32 reads its header and
    // directory.
    ASSERT_GT(file.size(), 2000u);
    Loaded l;
    ASSERT_EQ(l.Load(file), S_OK);
    EXPECT_TRUE(l.kts.IsKTSLoaded());
    EXPECT_EQ(l.services.OpenFiles(), 0u);

    tKTSDATA d;
    ASSERT_EQ(l.kts.GetKTSData(&d), S_OK);
    for (ULONG t = 0; t < KTS_FILE_TABLES; ++t) {
        SCOPED_TRACE(t);
        const uint32_t size = TableSize(file, (KTS_TABLE)t);
        ASSERT_NE(size, 0u);
        EXPECT_EQ(d.table[t].bytes, size);
        // Rounds up to whole pages: 4096 bytes take 1 page, 4097 take 2.
        EXPECT_EQ(d.table[t].pages, (size + 4095) / 4096);
        EXPECT_EQ(std::memcmp(d.table[t].address, file.data() + TableOffset(file, (KTS_TABLE)t), size), 0);
        // Only the wave data waits for a playing device to lock it.
        EXPECT_EQ(l.services.LockCount(d.table[t].address), t == KTS_WAVE_DATA ? 0 : 1);
    }
    // This table is not in the file, so the loop above skips it. It has 2 bytes for each 10-byte
    // articulation: 30 bytes of articulations give 6.
    EXPECT_EQ(d.table[KTS_ARTICULATION_IN_USE].bytes, TableSize(file, KTS_ARTICULATIONS) / 10 * 2);
    EXPECT_EQ(l.services.LiveRuns(), (size_t)KTS_TABLE_COUNT);

    EXPECT_EQ(l.kts.LockWaveData(), S_OK);
    EXPECT_EQ(l.services.LockCount(d.table[KTS_WAVE_DATA].address), 1);
    EXPECT_EQ(l.kts.UnlockWaveData(), S_OK);

    l.kts.UnloadKTS();
    EXPECT_FALSE(l.kts.IsKTSLoaded());
    EXPECT_EQ(l.services.LiveRuns(), 0u);
    EXPECT_EQ(l.kts.GetKTSData(&d), E_FAIL);
    EXPECT_EQ(l.kts.LockWaveData(), E_FAIL);
    EXPECT_EQ(l.kts.UnlockWaveData(), E_FAIL);
}

struct Mutation {
    const char* name;
    std::function<void(Bytes&)> apply;
    HRESULT expected;
};

// Each case changes the tiny set in one place.
const Mutation kMutations[] = {
    {"wrong magic", [](Bytes& b) { b[3] = 'X'; }, E_FAIL},
    {"rate 44100", [](Bytes& b) { Put32(b, Get32(b, 12) + 1520, 44100); }, E_FAIL},
    {"rate 0 accepted", [](Bytes& b) { Put32(b, Get32(b, 12) + 1520, 0); }, S_OK},
    {"rate 1 accepted", [](Bytes& b) { Put32(b, Get32(b, 12) + 1520, 1); }, S_OK},
    {"directory past the end", [](Bytes& b) { Put32(b, 8, (uint32_t)b.size() - 100); }, E_FAIL},
    {"information block past the end", [](Bytes& b) { Put32(b, 12, 0xFFFFFF00u); }, E_FAIL},
    {"short file", [](Bytes& b) { b.resize(b.size() - 10); }, E_FAIL},
    {"table size runs past the end", [](Bytes& b) { SetTableSize(b, KTS_WAVE_DATA, 0xFFFFFFF0u); }, E_FAIL},
    {"odd size of a 16-bit table", [](Bytes& b) { SetTableSize(b, KTS_BANK_MAP, TableSize(b, KTS_BANK_MAP) - 1); },
     E_FAIL},
    {"drum tables absent",
     [](Bytes& b) {
         // Both drum tables go together, since the kit map refers to the drum map; the next case
         // removes only the latter and is refused.
         SetTableSize(b, KTS_DRUM_KIT_MAP, 0);
         SetTableSize(b, KTS_DRUM_MAP, 0);
     },
     S_OK},
    {"drum kit map without drum map", [](Bytes& b) { SetTableSize(b, KTS_DRUM_MAP, 0); }, E_FAIL},
    {"bank row past the melodic map", [](Bytes& b) { Put16(b, TableOffset(b, KTS_BANK_MAP) + 2, 1); }, E_FAIL},
    {"melodic entry past the programs", [](Bytes& b) { Put16(b, TableOffset(b, KTS_MELODIC_MAP), 500); }, E_FAIL},
    {"drum entry past the programs", [](Bytes& b) { Put16(b, TableOffset(b, KTS_DRUM_MAP) + 72, 500); }, E_FAIL},
    {"articulation index past the table", [](Bytes& b) { Put16(b, TableOffset(b, KTS_PROGRAMS) + 3, 900); }, E_FAIL},
    {"split entry past the programs", [](Bytes& b) { Put16(b, TableOffset(b, KTS_PROGRAMS) + 3 * 23 + 2, 900); },
     E_FAIL},
    {"descriptor end past the wave data",
     [](Bytes& b) { Put32(b, TableOffset(b, KTS_WAVE_DESCRIPTORS) + 12, TableSize(b, KTS_WAVE_DATA) * 8); }, E_FAIL},
    {"loop of length 0",
     [](Bytes& b) {
         // Makes the first descriptor's loop start, at byte 8, equal to its end, at byte 12. With
         // an end of 4096 the loop would run from 4096 to 4096.
         const size_t d = TableOffset(b, KTS_WAVE_DESCRIPTORS);
         Put32(b, d + 8, Get32(b, d + 12));
     },
     E_FAIL},
    {"loop start before the start",
     [](Bytes& b) {
         // Moves the start, at byte 4, to 16 past the loop start: a loop start of 1000 gets a
         // start of 1016.
         const size_t d = TableOffset(b, KTS_WAVE_DESCRIPTORS);
         Put32(b, d + 4, Get32(b, d + 8) + 16);
     },
     E_FAIL},
    {"wave-id entry past the variation list", [](Bytes& b) { Put16(b, TableOffset(b, KTS_WAVE_ID_INDEX), 300); },
     E_FAIL},
    {"zone index past the last full zone", [](Bytes& b) { Put16(b, TableOffset(b, KTS_ZONE_INDEX), 90); }, E_FAIL},
    {"no zone reaching key 127",
     [](Bytes& b) {
         const size_t d = TableOffset(b, KTS_WAVE_DESCRIPTORS);
         // Byte 0 of each 16-byte descriptor is the highest key of its zone. All are lowered to
         // 100, as a single one left at 127 could still end a zone list properly.
         for (uint32_t i = 0; i < TableSize(b, KTS_WAVE_DESCRIPTORS) / 16; ++i) b[d + 16 * i] = 100;
     },
     E_FAIL},
    {"articulation wave id without an index", [](Bytes& b) { SetTableSize(b, KTS_WAVE_ID_INDEX, 2); }, E_FAIL},
};

class KtsMutation : public ::testing::TestWithParam<Mutation> {};

TEST_P(KtsMutation, RefusedOrAcceptedWithEverythingFreed)
{
    Bytes file = Tiny();
    GetParam().apply(file);
    Loaded l;
    EXPECT_EQ(l.Load(file), GetParam().expected);
    EXPECT_EQ(l.kts.IsKTSLoaded(), GetParam().expected == S_OK);
    EXPECT_EQ(l.services.OpenFiles(), 0u);
    // A refusal must free even the runs allocated before the fault was found.
    if (GetParam().expected != S_OK) {
        EXPECT_EQ(l.services.LiveRuns(), 0u);
        // The next attempt with a good file starts from cleared handles.
        l.services.AddFile(u"DEFAULT.KTS", Tiny());
        EXPECT_EQ(l.kts.LoadKTS(u"DEFAULT.KTS"), S_OK);
        EXPECT_EQ(l.services.LiveRuns(), (size_t)KTS_TABLE_COUNT);
    }
}

// GoogleTest accepts only letters, digits and underscores here, so "rate 0 accepted" becomes
// rate_0_accepted. Names must still differ after this change, or registration fails.
INSTANTIATE_TEST_SUITE_P(Sets, KtsMutation, ::testing::ValuesIn(kMutations), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
});

TEST(KtsReader, AbsentTableStaysAbsent)
{
    Bytes file = Tiny();
    SetTableSize(file, KTS_DRUM_KIT_MAP, 0);
    SetTableSize(file, KTS_DRUM_MAP, 0);
    Loaded l;
    ASSERT_EQ(l.Load(file), S_OK);
    tKTSDATA d;
    l.kts.GetKTSData(&d);
    EXPECT_EQ(d.table[KTS_DRUM_MAP].address, nullptr);
    EXPECT_EQ(d.table[KTS_DRUM_MAP].pages, 0u);
    // The two drum tables get no run at all, not an empty one; the others keep theirs.
    EXPECT_EQ(l.services.LiveRuns(), (size_t)KTS_TABLE_COUNT - 2);
}

TEST(KtsReader, MissingFileAndShortMemoryAreReported)
{
    Loaded l;
    EXPECT_EQ(l.kts.LoadKTS(u"DEFAULT.KTS"), E_FAIL);
    // The number is how many allocations succeed before one fails: at 0 there is nothing to free,
    // at 11 a run for each row of kFields. The same reader serves all rounds, so each also starts
    // from the state the last failure left.
    for (int n : {0, 3, 11}) {
        SCOPED_TRACE(n);
        l.services.FailAllocAfter(n);
        EXPECT_EQ(l.Load(Tiny()), E_OUTOFMEMORY);
        EXPECT_EQ(l.services.LiveRuns(), 0u);
        EXPECT_FALSE(l.kts.IsKTSLoaded());
    }
}

}  // namespace
