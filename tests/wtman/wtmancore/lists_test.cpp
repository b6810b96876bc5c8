// The bank manager's lists and preset objects. Items are small tagged
// integers; list contents are read back as strings such as "1a 2 3".
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "asobjects.h"
#include "linkedlist.h"

namespace {

// The tests drive the linked lists with small heap items through free, copy, compare and match
// callbacks, then preset objects through doubles that count references and locks and log freed
// handles. The list tests share g_freed, the log FreeItem writes, so who frees an item can be read
// back as text. The preset tests build a search list, lock it, ask for zones, and check that the
// counts balance after deletion. The last tests compare the preset list's Find with a plain walk
// from its first item, which serves as the reference answer.
struct Item {
    int value;
    char tag;
};
std::vector<std::string> g_freed;

// The log entry is made before the delete because it reads the item. The tag is written even when
// it is a space, so an untagged 3 is logged as "3 ", unlike in Contents.
void FreeItem(void* p)
{
    auto* item = static_cast<Item*>(p);
    g_freed.push_back(std::to_string(item->value) + item->tag);
    delete item;
}
// A separate heap copy lets a list and its copy each own and free their items.
void* CopyItem(void* p) { return new Item(*static_cast<Item*>(p)); }
// The tag is left out of the comparison, so 2a and 2b count as duplicates and the tag shows which
// of them survived.
int CompareItems(void* a, void* b)
{
    int x = static_cast<Item*>(a)->value, y = static_cast<Item*>(b)->value;
    return x < y ? -1 : x > y ? 1 : 0;
}
// Nonzero means a match here, the reverse of CompareItems, where 0 means equal. The key is a bare
// int, not an Item.
int MatchValue(void* item, void* key) { return static_cast<Item*>(item)->value == *static_cast<int*>(key); }

Item* New(int v, char tag = ' ') { return new Item{v, tag}; }

// Walking moves the list's own cursor and leaves it past the end, so a test that needs a current
// item afterwards must call First again.
std::string Contents(LinkedList& list)
{
    std::string s;
    for (list.First(); list.GetCurItem() != nullptr; list.Next()) {
        auto* item = static_cast<Item*>(list.GetCurItem());
        if (!s.empty()) s += ' ';
        s += std::to_string(item->value);
        if (item->tag != ' ') s += item->tag;
    }
    return s;
}

class ListTest : public ::testing::Test {
protected:
    // g_freed is a global that outlives each test; without the clear, the checks on its size would
    // count items of earlier tests.
    void SetUp() override { g_freed.clear(); }
};

// The values go in as 3, 2a, 1, 2b, so the last insert is the one that meets a duplicate.
// DUP_BEFORE puts 2b ahead of 2a, DUP_AFTER behind it, DUP_REPLACE drops 2a and DUP_REFUSE drops
// 2b.
TEST_F(ListTest, OrderedInsertUnderEachDuplicatePolicy)
{
    struct Case {
        LONG dup;
        const char* contents;
        const char* freed;
    } cases[] = {
        {DUP_BEFORE, "1 2b 2a 3", ""},
        {DUP_AFTER, "1 2a 2b 3", ""},
        {DUP_REPLACE, "1 2b 3", "2a"},
        {DUP_REFUSE, "1 2a 3", "2b"},
    };
    for (const Case& c : cases) {
        for (ULONG owns : {1u, 0u}) {
            // SetUp runs once per test, not per case, so what an earlier round's list freed has to
            // be cleared here.
            g_freed.clear();
            {
                FuncOrderedLinkedList list(&FreeItem, &CopyItem, &CompareItems, c.dup, owns);
                // The pointers stay in insertion order, and keys holds at the same index the text
                // FreeItem would log for each. A pointer may dangle once its key is in the log, so
                // the cleanup below consults the log before deleting.
                const std::vector<Item*> made = {New(3), New(2, 'a'), New(1), New(2, 'b')};
                const std::vector<std::string> keys = {"3 ", "2a", "1 ", "2b"};
                for (Item* item : made) list.Insert(item);
                EXPECT_EQ(Contents(list), c.contents) << c.dup;
                // The log is read while the list is still alive, so items freed on its destruction
                // do not mix with those freed by the inserts.
                std::string freed;
                for (auto& f : g_freed) freed += f;
                // The replaced item goes to dealloc only when the list owns items;
                // a refused one always does.
                if (c.dup == DUP_REPLACE && !owns)
                    EXPECT_EQ(freed, "") << c.dup;
                else
                    EXPECT_EQ(freed, c.freed) << c.dup << " owns " << owns;
                if (!owns) {
                    // The caller keeps what the list does not own, a replaced
                    // item included; only a refused one went to dealloc.
                    for (list.First(); list.GetCurItem() != nullptr;) list.RemoveCurItem();
                    // With DUP_REFUSE the log is "2b", so made[3] is skipped and the other three
                    // are deleted. With DUP_REPLACE it is empty and all four are deleted, 2a among
                    // them although it already left the list.
                    for (size_t i = 0; i < made.size(); ++i)
                        if (freed.find(keys[i]) == std::string::npos) delete made[i];
                }
            }
        }
    }
}

TEST_F(ListTest, SetDuplicatesResolvesPresentDuplicates)
{
    // DUP_AFTER first lets both fives in, as 5a then 5b, so that the change of policy has a
    // duplicate to resolve.
    FuncOrderedLinkedList list(&FreeItem, &CopyItem, &CompareItems, DUP_AFTER, 1);
    list.Insert(New(5, 'a'));
    list.Insert(New(5, 'b'));
    list.Insert(New(4));
    // Changing the policy acts on items already present: the earlier of two equals stays and the
    // later one goes to dealloc, as if it had been refused on insert.
    list.SetDuplicates(DUP_REFUSE);
    EXPECT_EQ(Contents(list), "4 5a");
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0], "5b");
}

TEST_F(ListTest, UnorderedInsertPlacesAndCursor)
{
    UnorderedLinkedList list(&FreeItem, &CopyItem, 1);
    EXPECT_EQ(list.GetNumItems(), 0);
    list.Insert(New(1), LL_END);
    list.Insert(New(3), LL_END);
    list.Insert(New(0), LL_FRONT);
    EXPECT_EQ(static_cast<Item*>(list.GetCurItem())->value, 0) << "an inserted item is current";
    // The cursor is on the 0 just put at the front, so the 2 lands between 0 and 1.
    list.Insert(New(2), LL_AFTER);
    EXPECT_EQ(Contents(list), "0 2 1 3");
    // Contents left no current item, so the cursor is set anew. One step on it stands on 2, and
    // the 9 goes in front of that.
    list.First();
    list.Next();
    list.Insert(New(9), LL_BEFORE);
    EXPECT_EQ(Contents(list), "0 9 2 1 3");
    Item* unplaced = New(7);
    // A place that is none of the known ones makes Insert return 0, and the item stays the
    // caller's to delete.
    EXPECT_EQ(list.Insert(unplaced, 4), 0);
    delete unplaced;  // not taken by the list
    EXPECT_EQ(list.GetNumItems(), 5);
    EXPECT_EQ(list.GetCurItem(), nullptr) << "counting leaves the list past its end";
    list.Insert(New(8), LL_BEFORE);
    EXPECT_EQ(Contents(list), "0 9 2 1 3 8") << "before the current item with none current: at the end";
}

TEST_F(ListTest, DeletingTheTailEndsPastTheEndAndTheOnlyItemEmpties)
{
    UnorderedLinkedList list(&FreeItem, &CopyItem, 1);
    for (int v : {1, 2, 3}) list.Insert(New(v), LL_END);
    // The cursor is moved to 2, the middle item. Deleting it makes 3 current, so the next delete
    // takes the tail without another step.
    list.First();
    list.Next();
    list.DeleteCurItem();
    EXPECT_EQ(static_cast<Item*>(list.GetCurItem())->value, 3) << "the following item becomes current";
    list.DeleteCurItem();
    EXPECT_EQ(list.GetCurItem(), nullptr);
    EXPECT_EQ(Contents(list), "1");
    list.Insert(New(4), LL_END);
    EXPECT_EQ(Contents(list), "1 4") << "the tail moved back to the node before";
    // From the first item two deletes in a row empty the list, since 4 becomes current once 1 is
    // gone. With 2 and 3 from before, that makes four freed items.
    list.First();
    list.DeleteCurItem();
    list.DeleteCurItem();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(g_freed.size(), 4u);
}

TEST_F(ListTest, CopiesMergesAndSearchesFromTheCursor)
{
    FuncOrderedLinkedList a(&FreeItem, &CopyItem, &CompareItems, DUP_AFTER, 1);
    FuncOrderedLinkedList b(&FreeItem, &CopyItem, &CompareItems, DUP_AFTER, 1);
    for (int v : {1, 5, 9}) a.Insert(New(v));
    for (int v : {2, 6}) b.Insert(New(v));
    FuncOrderedLinkedList c(a);
    // The operator copies the items of b and leaves b as it was, which is why the Merge below can
    // still take 2 and 6 from it.
    c += b;
    EXPECT_EQ(Contents(c), "1 2 5 6 9");
    // Merge moves the items themselves: b ends empty and nothing has been freed. Had both lists
    // kept them, each would free them on destruction.
    a.Merge(b);
    EXPECT_EQ(Contents(a), "1 2 5 6 9");
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE(g_freed.empty());

    int key = 2;
    a.First();
    a.Next();
    a.Next();  // on 5: the 2 before it is not seen
    EXPECT_EQ(FindFuncClass::FindMain(&a, &key, &MatchValue), nullptr);
    // A search without a hit runs the cursor off the end, so First is needed before the next one.
    EXPECT_EQ(a.GetCurItem(), nullptr);
    a.First();
    key = 6;
    EXPECT_EQ(static_cast<Item*>(FindFuncClass::FindMain(&a, &key, &MatchValue))->value, 6);
}

// Sample manager double: counts references and locks per sample, fails
// the lock or unlock of a chosen sample.
class CountingSamples : public IasWTSampleManager {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Release only counts and deletes nothing, because the double is a member or local of the
    // test. The count starts at 1 for the test itself, so 1 at the end means that every reference
    // taken was given back.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetSampleObject(ASSPOBJECTPROPERTIES*, ASSAMPLEOBJECT**, ULONG) override
    {
        return E_FAIL;
    }
    // Indexing the map creates a zero count on first use. The counts are signed, so one release
    // too many shows as -1.
    HRESULT STDMETHODCALLTYPE AddSampleObject(ASSAMPLEOBJECT* s, ULONG n) override { return sampleRefs[s] += n, S_OK; }
    HRESULT STDMETHODCALLTYPE DecrementSampleObject(ASSAMPLEOBJECT* s, ULONG n) override
    {
        return sampleRefs[s] -= n, S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockSampleObject(ASSAMPLEOBJECT* s) override
    {
        // The failure comes before the count changes, so a refused lock leaves nothing to undo for
        // this sample, only for those locked before it.
        if (s == failLock) return E_OUTOFMEMORY;
        return ++locks[s], S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnLockSampleObject(ASSAMPLEOBJECT* s) override
    {
        // A refused unlock leaves the sample's count as it was, still locked.
        if (s == failUnlock) return E_FAIL;
        return --locks[s], S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }
    ULONG refs = 1;
    // Only samples that were touched have an entry, so a loop over a map checks those and no
    // others.
    std::map<ASSAMPLEOBJECT*, long> sampleRefs, locks;
    ASSAMPLEOBJECT* failLock = nullptr;
    ASSAMPLEOBJECT* failUnlock = nullptr;
};

// Translator double that records which parameter handles it freed.
class FreeRecorder : public IhaInitTransSynthParams {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginZone(REFGUID, _HASAMPLEPARAMS*, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE SetZoneSample(_HASAMPLEPARAMS*, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE SetGenerator(USHORT, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE AddModulator(HAMODULATOR, LONG, ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE EndZone(ULONG*) override { return 0; }
    // Handles are logged in call order, so a test can check both which were freed and in what
    // sequence, and a handle freed twice would appear twice.
    HRESULT STDMETHODCALLTYPE FreeZoneParams(ULONG h) override { return freed.push_back(h), 0; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGenerator(USHORT, LONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    ULONG refs = 1;
    std::vector<ULONG> freed;
};

// A preset in search mode 0 with entries {0-60: regions r1 (vel 0-63),
// r2 (vel 64-127)} and {40-127: r3 (vel 0-127)}.
struct PresetFixture {
    CountingSamples samples;
    FreeRecorder translator;
    ASSAMPLEOBJECT s[3]{};
    // The fixture does not delete the preset. Each test does so itself, while the doubles are
    // alive, and can then look at the counts left behind.
    ASPRESETOBJECT* preset;

    // Passing false leaves the search list empty, so that a test can set searchMode before
    // AddEntry reads it.
    explicit PresetFixture(bool standard = true)
    {
        preset = new ASPRESETOBJECT(&translator, &samples);
        if (!standard) return;
        AddEntry(0, 60, {{0, 63, 0}, {64, 127, 1}});
        AddEntry(40, 127, {{0, 127, 2}});
    }
    // An entry's range is the regions' key range in search mode 0 and their
    // velocity range in mode 1; each region gives the other range.
    void AddEntry(UCHAR low, UCHAR high, std::vector<std::array<int, 3>> regions)
    {
        auto* entry = new ASPRESETREGIONSEARCH;
        entry->rangeLow = low;
        entry->rangeHigh = high;
        for (auto& r : regions) {
            // Each region is given as low, high and an index into s. The bounds are those of the
            // range the entry does not cover.
            const UCHAR a = UCHAR(r[0]), b = UCHAR(r[1]);
            // The record takes the key range first, then the velocity range, so the two pairs swap
            // with the mode. In mode 1 an entry 0-127 with region {80, 127, 1} gives keys 80-127
            // at velocities 0-127.
            auto* region = preset->searchMode == 0 ? new ASPRESETREGIONLOC{low, high, a, b, 0, &s[r[2]], {}, nullptr}
                                                   : new ASPRESETREGIONLOC{a, b, low, high, 0, &s[r[2]], {}, nullptr};
            // The handle is 100 plus the sample's index, so a result of 102 names the region that
            // uses s[2].
            region->zone = {ULONG(100 + r[2]), &s[r[2]]};
            // The region's reference is taken by hand here. The preset gives one back per region
            // when it is destroyed, and without this call the count would end at -1.
            samples.AddSampleObject(&s[r[2]], 1);
            entry->regions.Insert(region);
        }
        preset->searchList.Insert(entry);
    }
    // n goes in as the room available and comes back as the number of zones filled in. The
    // capacity must not exceed 8, the size of the array.
    std::vector<ULONG> Zones(ULONG key, ULONG vel, ULONG capacity = 8)
    {
        ASPRESETZONE* zones[8];
        ULONG n = capacity;
        preset->GetPresetZones(key, vel, &n, zones);
        std::vector<ULONG> out;
        for (ULONG i = 0; i < n; ++i) out.push_back(zones[i]->zoneParams);
        return out;
    }
};

TEST(PresetObject, ZonesOnlyOnceLockedAndFromEveryMatchingEntry)
{
    PresetFixture f;
    EXPECT_TRUE(f.Zones(50, 10).empty()) << "never locked";
    ASSERT_EQ(f.preset->LockSampleRef(), 1);
    // Key 50 lies in both entries, 0-60 and 40-127. Velocity 10 picks r1 in the first and r3 in
    // the second, hence 100 and 102, in the order of the entries.
    EXPECT_EQ(f.Zones(50, 10), (std::vector<ULONG>{100, 102}));
    EXPECT_EQ(f.Zones(50, 100), (std::vector<ULONG>{101, 102}));
    // With room for one zone the search stops at the first match and leaves out 102.
    EXPECT_EQ(f.Zones(50, 100, 1), (std::vector<ULONG>{101}));
    EXPECT_EQ(f.Zones(20, 10), (std::vector<ULONG>{100}));
    EXPECT_EQ(f.Zones(100, 10), (std::vector<ULONG>{102}));
    EXPECT_TRUE(f.Zones(50, 10, 0).empty());
    ASSERT_EQ(f.preset->UnLockSampleRef(), 1);
    delete f.preset;
    EXPECT_EQ(f.translator.freed, (std::vector<ULONG>{100, 101, 102}));
    // AddEntry took one reference per sample, and the preset's destruction must have returned each
    // of them.
    for (auto& [sample, refs] : f.samples.sampleRefs) EXPECT_EQ(refs, 0);
    EXPECT_EQ(f.translator.refs, 1u);
    EXPECT_EQ(f.samples.refs, 1u);
}

TEST(PresetObject, AHitInsideAnEntryButBetweenItsRegionsFindsNothing)
{
    // One entry whose two regions leave a gap in their second range: in
    // mode 0 keys 0-30 with velocities 0-40 and 80-127, in mode 1
    // velocities 0-127 with keys 0-40 and 80-127.
    struct Case {
        ULONG mode, key, vel;
        std::vector<ULONG> zones;
    };
    // clang-format off
    const Case cases[] = {
        {0, 20, 60, {}},    {0, 20, 41, {}},    {0, 20, 79, {}},
        {0, 20, 40, {100}}, {0, 20, 80, {101}}, {0, 31, 100, {}},
        {1, 60, 50, {}},    {1, 41, 50, {}},    {1, 79, 50, {}},
        {1, 40, 50, {100}}, {1, 80, 50, {101}}, {1, 127, 0, {101}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " key " << c.key << " velocity " << c.vel);
        PresetFixture f(false);
        // The mode has to be set before AddEntry, which lays out each region's ranges by it.
        f.preset->searchMode = c.mode;
        if (c.mode == 0)
            f.AddEntry(0, 30, {{0, 40, 0}, {80, 127, 1}});
        else
            f.AddEntry(0, 127, {{0, 40, 0}, {80, 127, 1}});
        // An unlocked preset yields no zones at all, so without this lock the cases that expect
        // nothing would pass for the wrong reason.
        ASSERT_EQ(f.preset->LockSampleRef(), 1);
        EXPECT_EQ(f.Zones(c.key, c.vel), c.zones);
        ASSERT_EQ(f.preset->UnLockSampleRef(), 1);
        delete f.preset;
    }
}

TEST(PresetObject, FailedLockAndUnlockLeaveEverySampleAsBefore)
{
    PresetFixture f;
    // s[2] belongs to the last region, so the samples of the earlier ones may already be locked
    // when the failure comes and have to be unlocked again.
    f.samples.failLock = &f.s[2];
    EXPECT_EQ(f.preset->LockSampleRef(), 0);
    EXPECT_EQ(f.preset->lockCount, 0u);
    for (auto& [sample, locks] : f.samples.locks) EXPECT_EQ(locks, 0);

    f.samples.failLock = nullptr;
    ASSERT_EQ(f.preset->LockSampleRef(), 1);
    // The unlock now fails at the last region's sample. Any sample already unlocked must be locked
    // again, so that each count is back at 1.
    f.samples.failUnlock = &f.s[2];
    EXPECT_EQ(f.preset->UnLockSampleRef(), 0);
    EXPECT_EQ(f.preset->lockCount, 1u);
    for (auto& [sample, locks] : f.samples.locks) EXPECT_EQ(locks, 1) << "still locked, zones still served";
    EXPECT_FALSE(f.Zones(50, 10).empty());

    f.samples.failUnlock = nullptr;
    // The field is set by hand to stand for zones still being held. The preset's own lockCount
    // then drops to 0 while the samples keep their locks.
    f.preset->zonesInUse = 1;
    EXPECT_EQ(f.preset->UnLockSampleRef(), 1);
    EXPECT_EQ(f.preset->lockCount, 0u);
    for (auto& [sample, locks] : f.samples.locks) EXPECT_EQ(locks, 1) << "zones in use: nothing unlocked";
    delete f.preset;
}

TEST(PresetObject, CopyTakesItsOwnReferencesAndSharesZoneHandles)
{
    PresetFixture f;
    f.preset->bankName = WtmsDupString("bank");
    // The locator is a number that holds a pointer to a heap record belonging to the preset. The
    // copy needs a record of its own, since both presets are deallocated below.
    f.preset->properties.locator = reinterpret_cast<ULONG_PTR>(new ASMIDIINDEX{0x80, 3});
    auto* copy = static_cast<ASPRESETOBJECT*>(ASPRESETOBJECT::ccons(f.preset));
    ASSERT_NE(copy, nullptr);
    // One reference is from AddEntry and one from the copy.
    EXPECT_EQ(f.samples.sampleRefs[&f.s[0]], 2);
    // The count is the test's own 1 plus one for each of the two presets.
    EXPECT_EQ(f.translator.refs, 3u);
    EXPECT_EQ(reinterpret_cast<ASMIDIINDEX*>(copy->properties.locator)->program, 3u);
    // The original goes first, to show that the zone handles last until the final preset sharing
    // them is gone.
    ASPRESETOBJECT::dealloc(f.preset);
    EXPECT_TRUE(f.translator.freed.empty()) << "the copy still uses the handles";
    ASSERT_EQ(copy->LockSampleRef(), 1);
    ASPRESETOBJECT::dealloc(copy);
    EXPECT_EQ(f.translator.freed, (std::vector<ULONG>{100, 101, 102}));
    for (auto& [sample, refs] : f.samples.sampleRefs) EXPECT_EQ(refs, 0);
    EXPECT_EQ(f.translator.refs, 1u);
    EXPECT_EQ(f.samples.refs, 1u);
}

TEST(ObjectRecords, FindersMatchByIdOrByLocatorTypeAndSource)
{
    TVCHAR path[] = TVTEXT("C:\\banks\\a.sf2");
    TVCHAR other[] = TVTEXT("C:\\banks\\b.sf2");
    // loc and loc2 are equal in value but lie at different addresses, so a match proves that the
    // records are compared and not the pointers. loc3 differs in the second field alone.
    ASMIDIINDEX loc{0, 5}, loc2{0, 5}, loc3{0, 6};
    ASSPOBJECTPROPERTIES key{};
    key.objectType = ASSP_PRESET;
    key.sourceKind = ASSP_SOURCE_FILE;
    key.source = path;
    key.locator = reinterpret_cast<ULONG_PTR>(&loc);

    CountingSamples samples;
    FreeRecorder translator;
    ASPRESETOBJECT preset(&translator, &samples);
    ASSERT_NE(propManipulate::CopyProperties(&preset.properties, &key, "other name", ASSP_PRESET, nullptr,
                                             reinterpret_cast<ULONG_PTR>(&loc2)),
              nullptr);
    EXPECT_EQ(asfindpresetobject(&preset, &key), 1) << "names do not matter";
    key.locator = reinterpret_cast<ULONG_PTR>(&loc3);
    EXPECT_EQ(asfindpresetobject(&preset, &key), 0);
    key.locator = reinterpret_cast<ULONG_PTR>(&loc);
    key.source = other;
    EXPECT_EQ(asfindpresetobject(&preset, &key), 0);
    // Both sides get the same id in one assignment while the key's source still names the other
    // file, so only the id can make them match.
    key.objectId = preset.properties.objectId = GUID{1, 2, 3, {4}};
    EXPECT_EQ(asfindpresetobject(&preset, &key), 1) << "equal ids match whatever else";
    preset.properties.locator = 0;  // not the preset's own

    ASSAMPLEOBJECT sample{};
    sample.properties.objectType = ASSP_SAMPLE;
    sample.properties.sourceKind = ASSP_SOURCE_COMMITTED;
    sample.properties.source = path;
    // A sample's locator is used here as a plain number, whereas a preset's holds the address of a
    // record.
    sample.properties.locator = 7;
    ASSPOBJECTPROPERTIES skey{};
    skey.objectType = ASSP_SAMPLE;
    skey.sourceKind = ASSP_SOURCE_FILE;
    skey.source = path;
    skey.locator = 7;
    EXPECT_EQ(asfindsampleobject(&sample, &skey), 1) << "a committed sample matches a path key";
    skey.sourceKind = ASSP_SOURCE_MEMORY;
    EXPECT_EQ(asfindsampleobject(&sample, &skey), 0) << "a memory key needs a memory sample";
    sample.properties.sourceKind = ASSP_SOURCE_MEMORY;
    EXPECT_EQ(asfindsampleobject(&sample, &skey), 1);
    skey.sourceKind = ASSP_SOURCE_FILE;
    EXPECT_EQ(asfindsampleobject(&sample, &skey), 0) << "a memory sample never matches a path key";
    // Source and locator are still equal, but a key of a kind that is neither file nor memory
    // finds nothing.
    skey.sourceKind = 5;
    EXPECT_EQ(asfindsampleobject(&sample, &skey), 0);
}

// ---- Finding a preset in a device's list -------------------------------------------------------

// Presets and keys of a few identities: two locations and none, two ids and
// none, two file paths and two memory sources.
struct PresetIdentity {
    int locator;  // -1: none; else an index into kLocators
    int id;       // 0: none
    int source;   // 0, 1: files; 2, 3: memory
};
const ASMIDIINDEX kLocators[] = {{0, 5}, {0x4000, 0}};
TVCHAR g_pathA[] = TVTEXT("C:\\BANKS\\A.SF2");
TVCHAR g_pathB[] = TVTEXT("C:\\BANKS\\B.SF2");
// Both bytes hold the same value, so sources 2 and 3 can be told apart by address alone.
char g_memory[2];

// The record's fields of an identity; the locator is a new one when owned.
void Describe(const PresetIdentity& who, ASSPOBJECTPROPERTIES* p, bool owned)
{
    *p = ASSPOBJECTPROPERTIES{};
    p->objectType = ASSP_PRESET;
    // The id becomes the first field of the GUID and the rest is fixed, so equal ids give equal
    // GUIDs.
    p->objectId = who.id == 0 ? GUID_NULL : GUID{ULONG(who.id), 7, 7, {7}};
    p->sourceKind = who.source < 2 ? ASSP_SOURCE_FILE : ASSP_SOURCE_MEMORY;
    p->source = who.source == 0   ? static_cast<void*>(g_pathA)
                : who.source == 1 ? static_cast<void*>(g_pathB)
                                  : static_cast<void*>(&g_memory[who.source - 2]);
    // Without a locator the field keeps the 0 from the reset above. A preset needs a heap record
    // of its own, while a key can point at the shared constants because nothing frees it.
    if (who.locator >= 0)
        p->locator =
            reinterpret_cast<ULONG_PTR>(owned ? new ASMIDIINDEX(kLocators[who.locator]) : &kLocators[who.locator]);
}

class PresetListTest : public ::testing::Test {
protected:
    // The lists are locals of the test bodies and are gone by now, so they must not delete the
    // presets in them. The doubles are still alive here, as members are destroyed after this body.
    ~PresetListTest() override
    {
        for (ASPRESETOBJECT* p : made) delete p;
    }
    ASPRESETOBJECT* Make(const PresetIdentity& who)
    {
        auto* preset = new ASPRESETOBJECT(&translator, &samples);
        ASSPOBJECTPROPERTIES given;
        Describe(who, &given, true);
        // The path is copied; the locator is the preset's own.
        propManipulate::CopyProperties(&preset->properties, &given, nullptr, ASSP_PRESET, nullptr, given.locator);
        // A preset is recorded once, whether or not it stays in a list, so removing it from a list
        // neither leaks it nor deletes it twice.
        made.push_back(preset);
        return preset;
    }
    // What a plain walk of the list finds: from the first item, the
    // first that asfindpresetobject matches.
    static ASPRESETOBJECT* Walked(ASPRESETOBJECTLIST& list, ASSPOBJECTPROPERTIES* key)
    {
        // FindMain starts at the cursor, so the walk has to rewind first. It leaves the list's
        // cursor moved.
        list.First();
        return static_cast<ASPRESETOBJECT*>(FindFuncClass::FindMain(&list, key, &asfindpresetobject));
    }
    CountingSamples samples;
    FreeRecorder translator;
    std::vector<ASPRESETOBJECT*> made;
};

// The list's order decides between presets that match: duplicates of one
// identity, one matched by id and one by locator, whichever comes first; a
// preset put before the others by an insert at the front comes first.
TEST_F(PresetListTest, FindsTheFirstMatchInListOrder)
{
    // In "by locator before by id" the key has locator 0, id 1 and file 0. The first preset
    // matches by locator and file, the second by id, and the first in the list wins. The next case
    // swaps the two, and again index 0 is found.
    const struct {
        const char* name;
        std::vector<PresetIdentity> appended;
        PresetIdentity front;  // inserted at the front after them, when its source is not -1
        PresetIdentity key;
        int found;  // the index of the preset found (the front one is last), -1 for none
    } cases[] = {
        {"duplicates: the first", {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, {0, 0, -1}, {0, 0, 0}, 0},
        {"another file does not match", {{0, 0, 1}}, {0, 0, -1}, {0, 0, 0}, -1},
        {"a memory preset never matches a file key", {{0, 0, 2}}, {0, 0, -1}, {0, 0, 0}, -1},
        {"memory presets by their source", {{0, 0, 3}, {0, 0, 2}}, {0, 0, -1}, {0, 0, 2}, 1},
        {"by locator before by id", {{0, 0, 0}, {1, 1, 1}}, {0, 0, -1}, {0, 1, 0}, 0},
        {"by id before by locator", {{1, 1, 1}, {0, 0, 0}}, {0, 0, -1}, {0, 1, 0}, 0},
        {"the first of an id", {{1, 1, 1}, {-1, 1, 0}}, {0, 0, -1}, {1, 1, 3}, 0},
        {"no locator matches no locator", {{0, 0, 0}, {-1, 0, 0}}, {0, 0, -1}, {-1, 0, 0}, 1},
        {"an insert at the front", {{0, 0, 0}, {1, 0, 0}}, {0, 0, 0}, {0, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASPRESETOBJECTLIST list;
        std::vector<ASPRESETOBJECT*> presets;
        for (const PresetIdentity& who : c.appended) {
            presets.push_back(Make(who));
            ASSERT_EQ(list.Append(presets.back()), 1);
            // Found as it goes: the index is kept as the list grows.
            ASSPOBJECTPROPERTIES key;
            Describe(c.key, &key, false);
            // While the list is still growing the walk gives the expected answer, since c.found
            // holds for the finished list.
            EXPECT_EQ(list.Find(&key), Walked(list, &key));
        }
        // A source of -1 marks a case without a front insert; such an identity must not reach
        // Describe, which would index g_pathA's neighbours by it only for valid sources.
        if (c.front.source >= 0) {
            presets.push_back(Make(c.front));
            ASSERT_EQ(list.Insert(presets.back(), LL_FRONT), 1);
        }
        ASSPOBJECTPROPERTIES key;
        Describe(c.key, &key, false);
        // The fixed index checks the rule itself. The comparison with the walk that follows would
        // not notice a mistake shared by both.
        EXPECT_EQ(list.Find(&key), c.found < 0 ? nullptr : presets[size_t(c.found)]);
        EXPECT_EQ(list.Find(&key), Walked(list, &key));
    }
}

// Thousands of changes of every kind (appends, inserts before and after
// the current item, removals, the list emptied), each followed by a search
// for every identity: the index answers as the walk does after each.
TEST_F(PresetListTest, FindsWhatTheWalkFindsAfterEveryChange)
{
    // Three locators, three ids and four sources give 36 identities, few enough that a list of any
    // length soon holds duplicates and presets that match in different ways.
    std::vector<PresetIdentity> identities;
    for (int locator = -1; locator < 2; ++locator)
        for (int id = 0; id < 3; ++id)
            for (int source = 0; source < 4; ++source) identities.push_back({locator, id, source});
    ASPRESETOBJECTLIST list;
    // The seed is fixed, so each run makes the same changes and a failing step can be repeated.
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        // The unsigned product wraps, which is well defined. The result is taken from the upper
        // bits because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 2000; ++step) {
        // Of 20 values, 12 append, 4 insert at the cursor, 3 remove, and the last empties the list
        // one time in ten, which is about once in 200 steps.
        const unsigned what = next(20);
        if (what < 12) {
            list.Append(Make(identities[next(unsigned(identities.size()))]));
        } else if (what < 16) {
            // Somewhere in the list, then before or after that item.
            list.First();
            // Up to seven steps are taken, and on a short list they can run past the end, so
            // inserts with no current item are covered too.
            for (unsigned k = next(8); k > 0 && list.GetCurItem() != nullptr; --k) list.Next();
            list.Insert(Make(identities[next(unsigned(identities.size()))]), what < 14 ? LL_BEFORE : LL_AFTER);
        } else if (what < 19) {
            list.First();
            for (unsigned k = next(8); k > 0 && list.GetCurItem() != nullptr; --k) list.Next();
            // The item is taken out but not deleted; the fixture still holds it. With no current
            // item there is nothing to remove.
            list.RemoveCurItem();
        } else if (next(10) == 0) {
            list.First();
            // Each removal makes the following item current, so the loop needs no Next and ends
            // when null comes back.
            while (list.RemoveCurItem() != nullptr) {}
        }
        for (const PresetIdentity& who : identities) {
            ASSPOBJECTPROPERTIES key;
            Describe(who, &key, false);
            // The assertion stops at the first step where the two differ, as later steps would
            // only repeat the same damage.
            ASSERT_EQ(list.Find(&key), Walked(list, &key)) << "step " << step;
        }
    }
}

}  // namespace
