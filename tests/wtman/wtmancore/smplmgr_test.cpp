// The sample manager on the real OS services and platform layer: page
// placement and sharing, data streamed from a file on the layer's disk,
// reference counting across the two lists, and injected page, lock and read
// failures, after which no page or memory block may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core_layer.h"
#include "smplmgr.h"
#include "wtmsops.h"

namespace {

// Byte i of the sample file.
UCHAR FileByte(ULONG i) { return UCHAR(i * 7 + 3 + (i >> 8)); }
const ULONG kFileSize = 64 * 1024;

class SampleManagerTest : public CoreLayerTest {
protected:
    void SetUp() override
    {
        CoreLayerTest::SetUp();
        std::ofstream out(disk + "/smp.bin", std::ios::binary);
        for (ULONG i = 0; i < kFileSize; ++i) out.put(char(FileByte(i)));
        out.close();
        baseline = wtlayer::HeldBlocks();
        ASSERT_EQ(WTSampleManager::Create(root, &mgr), S_OK);
        WTSampleManager::CacheMode = 1;
    }
    void TearDown() override
    {
        // Everything given back: no sample, page or pool block is left.
        for (ASSAMPLEOBJECT* s : made) {
            if (s->refCount != 0) mgr->DecrementSampleObject(s, s->refCount);
        }
        EXPECT_EQ(mgr->Commit(), S_OK);
        EXPECT_TRUE(g_pLoadedSampleList->IsEmpty());
        EXPECT_TRUE(g_pActionSampleList->IsEmpty());
        EXPECT_EQ(g_pUsedMem, nullptr);
        EXPECT_EQ(mgr->Release(), 0u);
        WTSampleManager::DestroyShared();
        EXPECT_EQ(wtlayer::HeldBlocks(), baseline);
        CoreLayerTest::TearDown();
    }
    // A file sample of size bytes at offset in smp.bin (or another path).
    ASSAMPLEOBJECT* Sample(ULONG offset, ULONG size, ULONG locator, const TVCHAR* path = TX("C:\\smp.bin"))
    {
        auto* s = new ASSAMPLEOBJECT{};
        s->properties.objectType = ASSP_SAMPLE;
        s->properties.sourceKind = ASSP_SOURCE_FILE;
        s->properties.source = WtmsDupPath(path);
        s->properties.name = WtmsDupString("smp");
        s->properties.locator = locator;
        s->dataOffset = offset;
        s->dataSize = size;
        s->channel = 1;
        return s;
    }
    ASSAMPLEOBJECT* Add(ULONG offset, ULONG size, ULONG locator)
    {
        ASSAMPLEOBJECT* s = Sample(offset, size, locator);
        EXPECT_EQ(mgr->AddSampleObject(s, 1), S_OK);
        made.push_back(s);
        return s;
    }
    // The sample's bytes as placed in host pages equal the file's.
    void ExpectData(ASSAMPLEOBJECT* s)
    {
        ASSERT_EQ(Copy(s->committedSize), Copy(s->dataSize));
        auto* first = static_cast<UCHAR*>(root->GetPageVirtAddr(s->firstRun));
        ASSERT_NE(first, nullptr);
        ULONG n1 = s->pageOffset != 0 ? std::min(Copy(s->dataSize), 4096 - s->pageOffset)
                                      : std::min(Copy(s->dataSize), root->GetPageRangeSize(s->firstRun));
        for (ULONG i = 0; i < n1; ++i) ASSERT_EQ(first[s->pageOffset + i], FileByte(s->dataOffset + i)) << i;
        if (n1 < s->dataSize) {
            auto* second = static_cast<UCHAR*>(root->GetPageVirtAddr(s->secondRun));
            ASSERT_NE(second, nullptr);
            for (ULONG i = n1; i < s->dataSize; ++i) ASSERT_EQ(second[i - n1], FileByte(s->dataOffset + i)) << i;
        }
    }
    void Drop(ASSAMPLEOBJECT* s)
    {
        ASSERT_EQ(mgr->DecrementSampleObject(s, 1), S_OK);
        ASSERT_EQ(mgr->Commit(), S_OK);
        made.erase(std::find(made.begin(), made.end(), s));
    }
    ULONG baseline = 0;
    WTSampleManager* mgr = nullptr;
    std::vector<ASSAMPLEOBJECT*> made;
};

TEST_F(SampleManagerTest, SamplesSharePagesAndGiveThemBack)
{
    mgr->EndDeferredState();
    ASSAMPLEOBJECT* a = Add(0, 100, 1);
    ASSAMPLEOBJECT* b = Add(1000, 200, 2);
    ASSAMPLEOBJECT* c = Add(3, 10000, 3);
    ASSAMPLEOBJECT* d = Add(20000, 8192, 4);
    ASSERT_EQ(mgr->Commit(), S_OK);

    // Offsets and runs: a and b share one page at 0 and 100; c's 1,808-byte
    // tail takes the end of that page and its 8,192 bytes a run of their
    // own; d has one run and no shared page.
    struct Row {
        ASSAMPLEOBJECT* s;
        ASSAMPLEOBJECT* sharesFirstWith;
        ULONG pageOffset;
        bool second;
    } rows[] = {{a, nullptr, 0, false}, {b, a, 100, false}, {c, a, 4096 - 1808, true}, {d, nullptr, 0, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(Copy(r.s->pageOffset), r.pageOffset) << r.s->properties.locator;
        EXPECT_EQ(r.s->secondRun != nullptr, r.second) << r.s->properties.locator;
        if (r.sharesFirstWith) {
            EXPECT_EQ(Copy(r.s->firstRun), Copy(r.sharesFirstWith->firstRun)) << r.s->properties.locator;
        }
        EXPECT_EQ(Copy(r.s->properties.sourceKind), ASSP_SOURCE_COMMITTED);
        EXPECT_EQ(Copy(r.s->lockCount), 1u) << "cache mode 1 keeps committed samples locked";
        ExpectData(r.s);
    }
    EXPECT_EQ(root->GetPageRangeSize(c->secondRun), 8192u);
    EXPECT_EQ(root->GetPageRangeSize(d->firstRun), 8192u);
    EXPECT_NE(Copy(d->firstRun), Copy(a->firstRun));

    // The shared page lives while any of its pieces is used.
    void* shared = a->firstRun;
    const ULONG pagesBefore = wtlayer::HeldPageMemory();
    Drop(a);
    Drop(c);
    EXPECT_LT(wtlayer::HeldPageMemory(), pagesBefore) << "c's own run went back";
    ASSERT_NE(g_pUsedMem, nullptr);
    EXPECT_EQ(g_pUsedMem->page, shared);
    // The freed pieces merged around b's: [0,100) and [300,4096).
    ASSERT_NE(g_pUsedMem->free, nullptr);
    EXPECT_EQ(g_pUsedMem->free->offset, 0u);
    EXPECT_EQ(g_pUsedMem->free->length, 100u);
    ASSERT_NE(g_pUsedMem->free->next, nullptr);
    EXPECT_EQ(g_pUsedMem->free->next->offset, 300u);
    EXPECT_EQ(g_pUsedMem->free->next->length, 3796u);
    Drop(b);
    EXPECT_EQ(g_pUsedMem, nullptr) << "the empty page was freed";
}

TEST_F(SampleManagerTest, DeferredCommitRegistersWithoutMemory)
{
    ASSAMPLEOBJECT* a = Add(0, 5000, 1);
    const ULONG blocks = wtlayer::HeldBlocks();
    ASSERT_EQ(mgr->Commit(), S_OK);
    EXPECT_EQ(wtlayer::HeldBlocks(), blocks) << "no host memory while deferred";
    EXPECT_EQ(Copy(a->committedSize), 0u);
    EXPECT_EQ(Copy(a->firstRun), nullptr);
    EXPECT_EQ(Copy(a->properties.sourceKind), ASSP_SOURCE_COMMITTED);
    // A committed file sample still matches a path key of the same file.
    ASSAMPLEOBJECT* key = Sample(0, 5000, 1);
    ASSAMPLEOBJECT* found = nullptr;
    EXPECT_EQ(mgr->GetSampleObject(&key->properties, &found, 0), S_OK);
    EXPECT_EQ(found, a);
    // Placing it later reads its data.
    mgr->EndDeferredState();
    ASSERT_EQ(mgr->AllocSampleObj(a), 1);
    ASSERT_EQ(mgr->LockSampleObj(a), 1);
    a->properties.sourceKind = ASSP_SOURCE_FILE;
    ASSERT_EQ(mgr->StreamFileSampleObjData(a), 1);
    a->properties.sourceKind = ASSP_SOURCE_COMMITTED;
    ExpectData(a);
    propManipulate::DeleteProperties(&key->properties, 0);
    delete key;
}

// A sample that goes gives back what its properties own: the name copy a
// reader made for a memory sample (a bank read from a memory image) and a
// committed file sample's path, whether a commit deletes it unreferenced or
// the manager frees every sample at the driver's exit. The fixed names of
// wave downloads and editor samples are not the sample's to free. The
// sanitizer build reports a lost copy or a freed literal.
TEST_F(SampleManagerTest, GoneSamplesFreeWhatTheirPropertiesOwn)
{
    static const UCHAR kData[64] = {1, 2, 3};
    // Distinct locators: memory samples alike in them are one sample.
    const auto memory = [](char* name, ULONG locator) {
        auto* s = new ASSAMPLEOBJECT{};
        s->properties.objectType = ASSP_SAMPLE;
        s->properties.sourceKind = ASSP_SOURCE_MEMORY;
        s->properties.source = const_cast<UCHAR*>(kData);
        s->properties.name = name;
        s->properties.locator = locator;
        s->dataSize = sizeof kData;
        s->channel = 1;
        return s;
    };
    mgr->EndDeferredState();
    for (bool freeAll : {false, true}) {
        ASSAMPLEOBJECT* samples[] = {
            memory(WtmsDupString("Piano"), 1),
            memory(const_cast<char*>(DMUSIC_SAMPLE_NAME), 2),
            memory(const_cast<char*>(WTMS_LINDOR_SAMPLE), 3),
            Sample(0, 100, 1),
        };
        for (ASSAMPLEOBJECT* s : samples) ASSERT_EQ(mgr->AddSampleObject(s, 1), S_OK);
        ASSERT_EQ(mgr->Commit(), S_OK);
        EXPECT_EQ(Copy(samples[3]->properties.sourceKind), ULONG(ASSP_SOURCE_COMMITTED));
        if (freeAll) {
            mgr->FreeAll();
        } else {
            for (ASSAMPLEOBJECT* s : samples) ASSERT_EQ(mgr->DecrementSampleObject(s, 1), S_OK);
            ASSERT_EQ(mgr->Commit(), S_OK);
        }
        EXPECT_TRUE(g_pLoadedSampleList->IsEmpty()) << freeAll;
        EXPECT_TRUE(g_pActionSampleList->IsEmpty()) << freeAll;
    }
}

TEST_F(SampleManagerTest, ReferencesAddUpAcrossTheListsAndFailWhenShort)
{
    mgr->EndDeferredState();
    ASSAMPLEOBJECT* a = Add(0, 100, 1);
    ASSAMPLEOBJECT* twin = Sample(0, 100, 1);
    EXPECT_EQ(mgr->AddSampleObject(twin, 2), S_OK);
    EXPECT_EQ(Copy(a->refCount), 3u);
    EXPECT_EQ(Copy(twin->refCount), 0u) << "a matching sample is counted on the known one";
    EXPECT_EQ(mgr->AddSampleObject(nullptr, 1), E_FAIL);
    EXPECT_EQ(mgr->AddSampleObject(twin, 0xFFFFFFFF), E_FAIL);

    // Released before any commit: the next commit deletes it unplaced.
    ASSAMPLEOBJECT* gone = Sample(0, 300, 9);
    ASSERT_EQ(mgr->AddSampleObject(gone, 1), S_OK);
    ASSERT_EQ(mgr->DecrementSampleObject(gone, 1), S_OK);
    EXPECT_EQ(mgr->DecrementSampleObject(gone, 1), S_OK) << "an unreferenced action sample only traces";

    ASSERT_EQ(mgr->Commit(), S_OK);
    EXPECT_EQ(g_pLoadedSampleList->GetNumItems(), 1);
    EXPECT_TRUE(g_pActionSampleList->IsEmpty());

    EXPECT_EQ(mgr->DecrementSampleObject(twin, 4), E_FAIL) << "more than it holds";
    EXPECT_EQ(Copy(a->refCount), 3u);
    ASSERT_EQ(mgr->DecrementSampleObject(a, 3), S_OK);
    EXPECT_EQ(g_pLoadedSampleList->GetNumItems(), 0) << "unreferenced: back to the action list";
    made.clear();
    ASSERT_EQ(mgr->Commit(), S_OK);
    EXPECT_TRUE(g_pActionSampleList->IsEmpty()) << "and deleted by the next commit";
    EXPECT_EQ(mgr->DecrementSampleObject(twin, 1), E_FAIL) << "an unknown sample";
    propManipulate::DeleteProperties(&twin->properties, 0);
    delete twin;
}

// A sample released to 0 and referenced again before the next commit (the
// presets a destroyed space still had sounding give their samples back as
// the space goes, after its last commit; a load of the same bank then finds
// them in the action list) goes back to the loaded list as it was: its
// pages, data and lock, or, while deferred, registered without memory. The
// commit once placed it anew, losing the pages it held, and, its source
// already marked committed, failed to read it: the sample stayed in the
// action list without data, and that commit and every later one failed.
TEST_F(SampleManagerTest, ASampleReferencedAgainBeforeTheCommitKeepsItsPlace)
{
    for (bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "deferred" : "placed");
        if (!deferred) mgr->EndDeferredState();
        const ULONG locator = deferred ? 1 : 2;
        ASSAMPLEOBJECT* a = Add(1000, 5000, locator);
        ASSERT_EQ(mgr->Commit(), S_OK);
        const ASSAMPLEOBJECT before = *a;
        const ULONG blocks = wtlayer::HeldBlocks(), pages = wtlayer::HeldPageMemory();
        ASSERT_EQ(mgr->DecrementSampleObject(a, 1), S_OK);
        ASSAMPLEOBJECT* twin = Sample(1000, 5000, locator);
        ASSERT_EQ(mgr->AddSampleObject(twin, 1), S_OK);
        EXPECT_EQ(mgr->Commit(), S_OK);
        EXPECT_TRUE(g_pLoadedSampleList->Contains(a));
        EXPECT_TRUE(g_pActionSampleList->IsEmpty());
        EXPECT_EQ(wtlayer::HeldBlocks(), blocks);
        EXPECT_EQ(wtlayer::HeldPageMemory(), pages);
        EXPECT_EQ(Copy(a->properties.sourceKind), ASSP_SOURCE_COMMITTED);
        EXPECT_EQ(Copy(a->firstRun), Copy(before.firstRun));
        EXPECT_EQ(Copy(a->secondRun), Copy(before.secondRun));
        EXPECT_EQ(Copy(a->pageOffset), Copy(before.pageOffset));
        EXPECT_EQ(Copy(a->lockCount), Copy(before.lockCount));
        if (!deferred) ExpectData(a);
        propManipulate::DeleteProperties(&twin->properties, 0);
        delete twin;
    }
}

TEST_F(SampleManagerTest, InjectedFailuresLeaveTheSampleUncommittedAndNothingBehind)
{
    mgr->EndDeferredState();
    // Each injector answers whether the platform can give its fault.
    struct Case {
        const char* what;
        ULONG size;
        ULONG offset;
        bool (*inject)();
        HRESULT failure;  // the commit's: memory refused, or the data not read
    } cases[] = {
        {"pages", 100, 300, &wtlayer::FailPageRuns, E_OUTOFMEMORY},
        {"own run", 9000, 0, &wtlayer::FailPageRuns, E_OUTOFMEMORY},
        {"lock", 9000, 1000, &wtlayer::FailPageLock, E_OUTOFMEMORY},
        {"short read", 5000, kFileSize - 100, [] { return true; }, E_FAIL},
    };
    for (const Case& c : cases) {
        ASSAMPLEOBJECT* s = Add(c.offset, c.size, 100);
        const ULONG blocks = wtlayer::HeldBlocks();
        if (c.inject()) {
            EXPECT_EQ(mgr->Commit(), c.failure) << c.what;
            wtlayer::ClearFaults();
            EXPECT_EQ(wtlayer::HeldBlocks(), blocks) << c.what;
            EXPECT_EQ(g_pUsedMem, nullptr) << c.what;
            EXPECT_EQ(Copy(s->properties.sourceKind), ASSP_SOURCE_FILE) << c.what;
            EXPECT_EQ(Copy(s->committedSize), 0u) << c.what;
            EXPECT_EQ(Copy(s->firstRun), nullptr) << c.what;
            EXPECT_EQ(Copy(s->dataSize), c.size) << c.what << ": can be placed again";
            EXPECT_EQ(Copy(s->dataOffset), c.offset) << c.what << ": from the same place in its file";
            EXPECT_TRUE(g_pLoadedSampleList->IsEmpty()) << c.what;
            if (c.offset + c.size <= kFileSize) {
                EXPECT_EQ(mgr->Commit(), S_OK) << c.what << ": placed once the fault is gone";
                ExpectData(s);
            }
        }
        ASSERT_EQ(mgr->DecrementSampleObject(s, 1), S_OK);
        mgr->Commit();
        made.clear();
    }
}

}  // namespace
