// The VMM heap, page runs, page locks and DMA scatter locking.
#include "vmmmem.h"

#include <gtest/gtest.h>

#include "hostmem.h"

#include <random>
#include <vector>

namespace {

// Checks the VMM memory calls against counters kept beside them: heap blocks, page runs and locks
// per page. Heap tests take a block count first and compare it at the end, so a leak or a wrongly
// accepted free shows up as a difference. Page tests allocate a run, inspect its physical and
// linear addresses, then free it by handle. The lock test builds on one run: page locks are taken
// first, scatter locks are added on top, and both must be undone to bring the count back to zero.
TEST(Heap, ZeroFillAndRefusedFrees)
{
    const DWORD before = Tv9xHeapBlocks();
    auto* p = static_cast<BYTE*>(_HeapAllocate(100, HEAPZEROINIT));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(_HeapAllocate(0, 0), nullptr);
    int local = 0;
    EXPECT_EQ(_HeapFree(&local, 0), 0u) << "not handed out";
    EXPECT_EQ(_HeapFree(p + 1, 0), 0u) << "inside a block";
    EXPECT_NE(_HeapFree(p, 0), 0u);
    EXPECT_EQ(_HeapFree(p, 0), 0u) << "double free";
    EXPECT_EQ(Tv9xHeapBlocks(), before);
}

// Random allocate/free sequences keep the block count and the contents of
// live blocks intact (run under ASan in the sanitizer build).
// The heap, page runs and pages for a module's image are counted and
// refused as a host short of memory refuses them: nothing is handed out or
// kept, and the refusal is remembered with its size.
TEST(Heap, RefusedAsTheHostRefuses)
{
    const DWORD blocks = Tv9xHeapBlocks(), runs = Tv9xPageRuns();
    const struct {
        const char* Name;
        SIZE_T Bytes;
        // Returns true if anything was handed out. The lambdas capture nothing, so they convert to
        // plain function pointers.
        bool (*Allocate)();
    } cases[] = {
        {"heap", 100, [] { return _HeapAllocate(100, HEAPZEROINIT) != nullptr; }},
        {"pages", 2 * PAGE_SIZE_9X,
         [] {
             LINADDR linear = 0;
             // A refusal must give no handle and also leave no address in linear, so either one
             // counts as an allocation.
             return _PageAllocate(2, PG_SYS, nullptr, 0, 0, 0x10000, nullptr, PAGEZEROINIT, &linear) != 0 ||
                    linear != 0;
         }},
        {"executable", 3 * PAGE_SIZE_9X, [] { return Tv9xAllocateExecutable(3 * PAGE_SIZE_9X) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Armed again for each case: the count of 1 expected below holds only if counting restarts
        // here.
        ASSERT_TRUE(TvHostMemorySimulate("1"));
        EXPECT_FALSE(c.Allocate());
        EXPECT_EQ(Tv9xLastRefused(), c.Bytes);
        EXPECT_EQ(TvHostMemoryCounted(), 1u);
    }
    TvHostMemorySimulate(nullptr);
    EXPECT_EQ(Tv9xHeapBlocks(), blocks);
    EXPECT_EQ(Tv9xPageRuns(), runs);
}

TEST(Heap, RandomSequenceKeepsInvariants)
{
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    struct Live {
        BYTE* P;
        DWORD Size;
        BYTE Fill;
    };
    std::vector<Live> live;
    const DWORD base = Tv9xHeapBlocks();
    for (int step = 0; step < 2000; ++step) {
        // Two of three draws allocate, so the live set grows and frees hit blocks of mixed age. An
        // empty set must allocate, as the modulo by its size below would divide by zero.
        if (live.empty() || rng() % 3 != 0) {
            // Sizes run from 1 to 700; 0 is left out because the heap answers it with null.
            const DWORD size = 1 + rng() % 700;
            auto* p = static_cast<BYTE*>(_HeapAllocate(size, 0));
            ASSERT_NE(p, nullptr);
            const BYTE fill = static_cast<BYTE>(rng());
            std::fill(p, p + size, fill);
            live.push_back({p, size, fill});
        } else {
            const size_t i = rng() % live.size();
            // The fill is checked just before the free, so a write from a neighbouring block or an
            // overlap shows up here.
            for (DWORD k = 0; k < live[i].Size; ++k) ASSERT_EQ(live[i].P[k], live[i].Fill);
            ASSERT_NE(_HeapFree(live[i].P, 0), 0u);
            live.erase(live.begin() + static_cast<long>(i));
        }
        ASSERT_EQ(Tv9xHeapBlocks(), base + live.size());
    }
    for (const Live& l : live) ASSERT_NE(_HeapFree(l.P, 0), 0u);
    EXPECT_EQ(Tv9xHeapBlocks(), base);
}

constexpr DWORD kContig = PAGEUSEALIGN | PAGECONTIG | PAGEFIXED | PAGELOCKED;

TEST(Pages, ContiguousRunsKeepAlignmentAndLimits)
{
    // 16384 pages of 4 KB are 64 MB, which is why the case asking for 20000 pages must fail.
    Tv9xSetPhysicalPages(16384);
    struct Case {
        const char* Name;
        // AlignMask holds the low page number bits that must be zero: 0xF means a multiple of 16
        // pages, or 64 KB. MaxPhys is an exclusive limit in pages, so 0x1000 is 16 MB.
        DWORD Pages, AlignMask, MaxPhys, Flags;
        bool Ok;
    };
    const Case cases[] = {
        {"one page", 1, 0, 0x80000, kContig, true},
        {"16 pages on a 64 KB boundary", 16, 0xF, 0x80000, kContig, true},
        {"below 16 MB", 4, 0, 0x1000, kContig, true},
        {"more than memory", 20000, 0, 0x80000, kContig, false},
        {"limit below the request", 8, 0, 4, kContig, false},
        {"alignment not a power of two", 2, 5, 0x80000, kContig, false},
        {"contiguous but not fixed", 2, 0, 0x80000, PAGEUSEALIGN | PAGECONTIG, false},
    };
    for (const Case& c : cases) {
        // Both outputs start with values a good result can't have, so a refusal has to write the 0
        // expected in lin.
        DWORD phys = 0xFFFFFFFF;
        LINADDR lin = 1;
        const MEMHANDLE h = _PageAllocate(c.Pages, PG_SYS, nullptr, c.AlignMask, 0, c.MaxPhys, &phys, c.Flags, &lin);
        ASSERT_EQ(h != 0, c.Ok) << c.Name;
        if (!h) {
            EXPECT_EQ(lin, 0u) << c.Name;
            continue;
        }
        const DWORD physPage = phys / PAGE_SIZE_9X;
        EXPECT_EQ(phys % PAGE_SIZE_9X, 0u) << c.Name;
        EXPECT_EQ(physPage & c.AlignMask, 0u) << c.Name;
        // The whole run must fit below the limit: 4 pages under 0x1000 may start at page 0xFFC at
        // the latest.
        EXPECT_LE(physPage + c.Pages, c.MaxPhys) << c.Name;
        EXPECT_EQ(lin % PAGE_SIZE_9X, 0u) << c.Name;
        EXPECT_EQ(Tv9xPageLockCount(lin), 1u) << c.Name << ": contiguous runs start locked";
        EXPECT_NE(_PageFree(h, 0), 0u) << c.Name;
    }
    EXPECT_EQ(_PageFree(0x7777, 0), 0u);
    EXPECT_EQ(Tv9xPageRuns(), 0u);
}

TEST(Pages, TwoContiguousRunsNeverOverlap)
{
    DWORD a = 0, b = 0;
    LINADDR la, lb;
    const MEMHANDLE ha = _PageAllocate(3, PG_SYS, nullptr, 0, 0, 0x80000, &a, kContig, &la);
    const MEMHANDLE hb = _PageAllocate(3, PG_SYS, nullptr, 0, 0, 0x80000, &b, kContig, &lb);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    // The addresses are in bytes and the end is exclusive, so runs that merely touch still pass.
    EXPECT_TRUE(a + 3 * PAGE_SIZE_9X <= b || b + 3 * PAGE_SIZE_9X <= a);
    _PageFree(ha, 0);
    _PageFree(hb, 0);
}

TEST(Pages, LocksCountAndScatterLockGivesEachPage)
{
    LINADDR lin;
    const MEMHANDLE h = _PageAllocate(3, PG_SYS, nullptr, 0, 0, 0x800000, nullptr, 0, &lin);
    ASSERT_NE(h, 0u);
    // The lock and range calls take page numbers, while Tv9xPageLockCount takes a linear address.
    const DWORD page = static_cast<DWORD>(lin >> 12);
    EXPECT_EQ(Tv9xPageLockCount(lin), 0u);
    EXPECT_EQ(PageCheckLinRange(page, 3, 0), 3u);
    EXPECT_EQ(PageCheckLinRange(page + 1, 5, 0), 2u) << "clipped at the run's end";
    EXPECT_EQ(LinPageUnLock(page, 1, 0), 0u) << "not locked";
    // Three of the four pages exist, yet none may be locked: the call takes the whole range or
    // nothing.
    EXPECT_EQ(LinPageLock(page, 4, 0), 0u) << "past the run";
    EXPECT_EQ(Tv9xPageLockCount(lin), 0u) << "a refused lock changes nothing";
    ASSERT_NE(LinPageLock(page, 3, 0), 0u);

    // The region starts 100 bytes into the first page and ends in the third.
    struct {
        EXTENDED_DDS Dds;
        DWORD Table[3];
    } d{};
    d.Dds.DDS_linear = lin + 100;
    // Two pages of bytes touch three pages here: offset 100 plus 8192 ends at byte 8291, and the
    // third page starts at 8192. Hence 2 entries are refused and 3 are enough.
    d.Dds.DDS_size = 2 * PAGE_SIZE_9X;
    d.Dds.DDS_avail = 2;
    DWORD offset = 0;
    EXPECT_EQ(VDMAD_Scatter_Lock(nullptr, VDMAD_SCATTER_PTES, &d.Dds, &offset), 0u) << "table too small";
    EXPECT_EQ(Tv9xPageLockCount(lin), 1u);
    d.Dds.DDS_avail = 3;
    ASSERT_NE(VDMAD_Scatter_Lock(nullptr, VDMAD_SCATTER_PTES, &d.Dds, &offset), 0u);
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(d.Dds.DDS_used, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.Table[i] & VDMAD_PTE_PRESENT, VDMAD_PTE_PRESENT);
        // Bit 0 marks the page present, bits 1 to 11 must be clear, and the bits above give the
        // physical page.
        EXPECT_EQ(d.Table[i] & 0xFFE, 0u);
        for (int j = 0; j < i; ++j)
            EXPECT_NE(d.Table[i] & ~0xFFFUL, d.Table[j] & ~0xFFFUL) << "distinct physical pages";
    }
    // One lock comes from LinPageLock and one from the scatter lock, so each needs its own unlock
    // below.
    EXPECT_EQ(Tv9xPageLockCount(lin + 2 * PAGE_SIZE_9X), 2u);
    ASSERT_NE(VDMAD_Scatter_Unlock(nullptr, 0, &d.Dds), 0u);
    ASSERT_NE(LinPageUnLock(page, 3, 0), 0u);
    EXPECT_EQ(Tv9xPageLockCount(lin), 0u);
    EXPECT_NE(_PageFree(h, 0), 0u);
    EXPECT_EQ(PageCheckLinRange(page, 1, 0), 0u);
}

}  // namespace
