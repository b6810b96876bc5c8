// VxDHeap on the real 9x system layer (page runs, locks and addresses from
// the VMM stand-in): the platform's size vectors, zero fill, page return,
// refused frees, destruction with blocks outstanding, and random sequences
// checked against a model of the live blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "layer9x_fixture.h"
#include "vxdheap.h"

namespace {

// Drives the 9x heap through its public calls and reads its bookkeeping straight from memory.
// SetUp counts the page runs in use, measures what one lock does to a run, then builds the heap;
// each test allocates and frees through it, and TearDown destroys it and demands the same run
// count. The static helpers step back from a payload pointer to the block's header and from there
// to its chunk's header, so they depend on the heap's exact layout and only work on a block that
// is still allocated.
class VxDHeapTest : public Layer9xTest {
protected:
    void SetUp() override
    {
        Layer9xTest::SetUp();
        // Taken before the probe run and the heap exist. The probe below is freed again, so this
        // is the count TearDown must find.
        runs = Tv9xPageRuns();
        // The lock count of a run after one LockPages, as the heap's chunks
        // hold them.
        void* run = sys->AllocPages(VxDHeap::kPage, 0);
        ASSERT_NE(run, nullptr);
        ASSERT_EQ(sys->LockPages(run), S_OK);
        // Measured instead of assumed: the tests compare a block's lock count with this number, so
        // they hold whatever one LockPages adds.
        lockedCount = Tv9xPageLockCount(static_cast<LINADDR>(reinterpret_cast<ULONG_PTR>(sys->GetPageVirtAddr(run))));
        ASSERT_GT(lockedCount, 0u);
        ASSERT_EQ(sys->UnlockPages(run), S_OK);
        ASSERT_EQ(sys->FreePages(run), S_OK);
        heap = std::make_unique<VxDHeap>(sys, nullptr);
    }
    void TearDown() override
    {
        // The heap must go before the count is compared, since its destructor returns the runs of
        // blocks a test left allocated.
        heap.reset();
        EXPECT_EQ(Tv9xPageRuns(), runs) << "the heap gave back every run";
        Layer9xTest::TearDown();
    }
    // The block header's words before a payload, and its chunk's run size.
    static ULONG BlockSize(const void* p) { return static_cast<const ULONG*>(p)[-1]; }
    static ULONG RunSize(const void* p)
    {
        // The header's first word, three words before the payload, is the 32-bit address of the
        // chunk. In the chunk's own header word 5 is the run size and word 2 the first free block,
        // 0 when there is none.
        const ULONG chunk = static_cast<const ULONG*>(p)[-3];
        return reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(chunk))[5];
    }
    static ULONG FirstFree(const void* p)
    {
        const ULONG chunk = static_cast<const ULONG*>(p)[-3];
        return reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(chunk))[2];
    }

    std::unique_ptr<VxDHeap> heap;
    DWORD runs = 0, lockedCount = 0;
};

TEST_F(VxDHeapTest, SizeVectors)
{
    struct Row {
        ULONG n;
        ULONG block;  // header included
        ULONG run;    // the run of the block's chunk
        bool ownRun;  // a run of its own
    };
    // A block is the request rounded up to 4 plus 16, so 5 gives 8 + 16 = 24 and 100 gives 116. A
    // page offers 4096 - 24 = 4072 bytes: 4052 needs 4068, and the 4 bytes over are too few to
    // split off, so the block takes all 4072. From 4053 on the run is the block's own: 8157 needs
    // 8160 + 16 + 24 = 8200 bytes, which rounds up to 12288.
    const Row rows[] = {
        {1, 20, 4096, false},          {4, 20, 4096, false},          {5, 24, 4096, false},
        {8, 24, 4096, false},          {100, 116, 4096, false},       {4052, 4072, 4096, false},
        {4053, 8192 - 24, 8192, true}, {8152, 8192 - 24, 8192, true}, {8157, 12288 - 24, 12288, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        const DWORD before = Tv9xPageRuns();
        void* p = heap->Alloc(row.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(BlockSize(p), row.block);
        EXPECT_EQ(RunSize(p), row.run);
        EXPECT_EQ(Tv9xPageRuns(), before + 1) << "a fresh chunk or run for each, the bin's chunk being in use";
        EXPECT_EQ(Tv9xPageLockCount(static_cast<LINADDR>(reinterpret_cast<ULONG_PTR>(p))), lockedCount) << "locked";
        if (row.ownRun || row.n == 4052) {
            EXPECT_EQ(FirstFree(p), 0u) << "nothing left free in the chunk";
        }
        const auto* bytes = static_cast<const BYTE*>(p);
        // The 12 header bytes are not payload; the rest of the block must be zero, also past the
        // bytes asked for.
        for (ULONG i = 0; i < row.block - 12; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
        EXPECT_TRUE(heap->Free(p));
        EXPECT_EQ(Tv9xPageRuns(), before) << "the last block's free gives the run back";
    }
}

TEST_F(VxDHeapTest, BlocksAreZeroedAgainAndShareChunks)
{
    void* a = heap->Alloc(40);
    void* b = heap->Alloc(40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<BYTE*>(b) - static_cast<BYTE*>(a), 56) << "first fit, split behind the first";
    EXPECT_EQ(heap->Chunks(), 1u);
    // Dirties the whole payload, 56 - 12 = 44 bytes and not just the 40 requested, so the zero
    // check after the reuse covers the rounding bytes too.
    std::memset(a, 0xCC, 44);
    EXPECT_TRUE(heap->Free(a));
    void* c = heap->Alloc(40);
    EXPECT_EQ(c, a);
    for (int i = 0; i < 44; ++i) EXPECT_EQ(static_cast<BYTE*>(c)[i], 0);
    EXPECT_TRUE(heap->Free(b));
    EXPECT_TRUE(heap->Free(c));
    EXPECT_EQ(heap->Chunks(), 0u);
}

TEST_F(VxDHeapTest, RefusedRequests)
{
    EXPECT_EQ(heap->Alloc(0), nullptr);
    // 0xFFFFFFFF rounds up to 0. 0xFFFFFFF9 rounds to 0xFFFFFFFC and wraps when 16 is added.
    // 0xFFFFFFD0 survives both, at 0xFFFFFFE0, and even the chunk header's 24, but not the
    // rounding to whole pages.
    EXPECT_EQ(heap->Alloc(0xFFFFFFFFUL), nullptr) << "rounding wraps";
    EXPECT_EQ(heap->Alloc(0xFFFFFFF9UL), nullptr) << "rounding wraps";
    EXPECT_EQ(heap->Alloc(0xFFFFFFD0UL), nullptr) << "the run size wraps";
    EXPECT_EQ(heap->Chunks(), 0u);

    void* small = heap->Alloc(16);
    void* large = heap->Alloc(5000);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    ULONG local = 0;
    void* vmm = _HeapAllocate(32, HEAPZEROINIT);
    // Null, a stack address, another allocator's block, addresses inside or at the header of live
    // blocks, and one a page further on: each must be refused without touching either chunk.
    void* foreign[] = {nullptr,
                       &local,
                       vmm,
                       static_cast<BYTE*>(small) + 4,
                       static_cast<BYTE*>(small) - 12,
                       static_cast<BYTE*>(large) + 12,
                       static_cast<BYTE*>(small) + 4096};
    for (void* p : foreign) EXPECT_FALSE(heap->Free(p)) << p;
    EXPECT_EQ(heap->Chunks(), 2u);
    EXPECT_NE(_HeapFree(vmm, 0), 0u) << "the VMM block stayed allocated";

    // A block after the first in its chunk, freed twice.
    void* other = heap->Alloc(16);
    // The small block keeps this chunk alive, so the second free meets a header that is still
    // mapped and must be refused by its state. The large block below is the other case, where the
    // memory itself has gone.
    EXPECT_TRUE(heap->Free(other));
    EXPECT_FALSE(heap->Free(other)) << "a double free changes nothing";
    void* again = heap->Alloc(16);
    EXPECT_EQ(again, other);
    EXPECT_TRUE(heap->Free(large));
    EXPECT_FALSE(heap->Free(large)) << "its run is gone";
    EXPECT_EQ(heap->Chunks(), 1u);
    EXPECT_TRUE(heap->Free(small));
    EXPECT_TRUE(heap->Free(again));
    EXPECT_EQ(heap->Chunks(), 0u);
}

TEST_F(VxDHeapTest, MissesMoveThroughTheBins)
{
    EXPECT_EQ(heap->CurrentBin(), 0u);
    std::vector<void*> blocks;
    for (ULONG i = 0; i < 40; ++i) {
        // 3000 bytes make a block of 3016, leaving 1056 of the chunk's 4072, so no two share a
        // chunk and each request is a miss. Forty misses pass the 32 bins once: the 32nd returns
        // to bin 0 and the last ends at bin 8.
        blocks.push_back(heap->Alloc(3000));
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(heap->CurrentBin(), (i + 1) % 32) << "each miss takes the next bin";
    }
    EXPECT_EQ(heap->Chunks(), 40u);
    for (void* p : blocks) EXPECT_TRUE(heap->Free(p));
    EXPECT_EQ(heap->Chunks(), 0u);
}

TEST_F(VxDHeapTest, DestructionGivesBackEveryRun)
{
    for (ULONG n : {8UL, 3000UL, 3000UL, 9000UL, 20UL}) ASSERT_NE(heap->Alloc(n), nullptr);
    EXPECT_GT(Tv9xPageRuns(), runs);
    heap.reset();  // TearDown checks the runs
}

// Random requests and frees against a model of the live blocks: each block
// keeps its own pattern (no overlap), arrives zeroed, and once everything
// is freed no chunk remains.
TEST_F(VxDHeapTest, RandomSequences)
{
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(20261215);
    std::map<BYTE*, std::pair<ULONG, BYTE>> live;
    auto check = [&](BYTE* p) {
        const auto& [size, mark] = live[p];
        for (ULONG i = 0; i < size; ++i)
            if (p[i] != mark) return false;
        return true;
    };
    for (int step = 0; step < 4000; ++step) {
        const bool allocate = live.empty() || random() % 100 < 55;
        if (allocate) {
            // About one request in ten is 4000 to 12999 bytes, which reaches the limit of a shared
            // chunk and runs of their own; the others, up to 600 bytes, share chunks.
            const ULONG n = random() % 10 == 0 ? 4000 + random() % 9000 : 1 + random() % 600;
            auto* p = static_cast<BYTE*>(heap->Alloc(n));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(live.count(p), 0u);
            for (ULONG i = 0; i < n; ++i) ASSERT_EQ(p[i], 0);
            // Never 0, so a filled block cannot be mistaken for a freshly zeroed one.
            const BYTE mark = BYTE(1 + random() % 255);
            std::memset(p, mark, n);
            live[p] = {n, mark};
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            ASSERT_TRUE(check(it->first)) << "a block was overwritten";
            ASSERT_TRUE(heap->Free(it->first));
            live.erase(it);
        }
    }
    for (auto& [p, block] : live) {
        ASSERT_TRUE(check(p));
        ASSERT_TRUE(heap->Free(p));
    }
    EXPECT_EQ(heap->Chunks(), 0u);
    EXPECT_EQ(Tv9xPageRuns(), runs);
}

}  // namespace
