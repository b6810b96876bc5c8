// Pool: per-tag accounting, the fault hook, alignment, the IRQL rules and
// misuse that stops the machine; lookaside lists.
#include "ntkern.h"
#include "stopcases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Allocates and frees through the pool calls and compares the per-tag and total counters with
// figures worked out by hand, under two tags that keep the tests' blocks apart. Since the counters
// are shared, the tests free what they take and most end by checking that a tag is back at zero. A
// few hooks also outlast the call that sets them, such as the count of allocations to fail, so a
// test has to use them up or clear them. Misuse that stops the machine is listed as cases and
// handed to ExpectStops. The lookaside tests read the same pool counters to tell a reused entry
// from a new pool block.
constexpr ULONG Tag(const char (&s)[5])
{
    // The first character goes in the low byte, so "TstA" becomes 0x41747354. The UCHAR casts keep
    // a character above 0x7F from sign-extending over the other bytes.
    return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 | ULONG(UCHAR(s[3])) << 24;
}

const ULONG kTagA = Tag("TstA");
const ULONG kTagB = Tag("TstB");

// Holds a raised IRQL for a scope. The destructor goes back to the level that KeRaiseIrql
// reported, so an early return cannot leave the thread raised.
class RaisedIrql {
public:
    explicit RaisedIrql(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~RaisedIrql() { KeLowerIrql(old_); }

private:
    KIRQL old_;
};

TEST(PoolDeathTest, MisuseStopsTheMachine)
{
    // The second member of a case is the misuse and the third a pattern for the stop text. The
    // parenthesis is escaped because the pattern is a regular expression, and matching the first
    // parameter tells apart kinds of misuse that share stop code 0xC2.
    static const StopCase cases[] = {
        {"paged at DISPATCH_LEVEL",
         [] {
             RaisedIrql raised(DISPATCH_LEVEL);
             ExAllocatePoolWithTag(PagedPool, 16, kTagA);
         },
         "STOP: 0x000000C2 \\(0x00000008"},
        {"nonpaged above DISPATCH_LEVEL",
         [] {
             // DISPATCH_LEVEL is 2, so 5 is above the highest level at which even nonpaged pool
             // may be allocated.
             RaisedIrql raised(5);
             ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
         },
         "STOP: 0x000000C2 \\(0x00000008"},
        {"double free",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
             ExFreePool(p);
             ExFreePool(p);
         },
         "STOP: 0x000000C2 \\(0x00000007"},
        {"block not from pool",
         [] {
             // The pointer lies 16 bytes into a static array, so it is aligned and points at
             // readable memory, yet no allocation returned it.
             static ULONG notPool[8];
             ExFreePool(&notPool[4]);
         },
         "STOP: 0x000000C2 \\(0x00000007"},
        {"wrong tag", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA), kTagB); },
         "STOP: 0x000000C2 \\(0x0000000A"},
        {"free of paged pool at DISPATCH_LEVEL",
         [] {
             // Allocated before the raise. At DISPATCH_LEVEL the allocation itself would stop with
             // parameter 8, and the case would not reach the free that reports 9.
             PVOID p = ExAllocatePoolWithTag(PagedPool, 16, kTagA);
             RaisedIrql raised(DISPATCH_LEVEL);
             ExFreePool(p);
         },
         "STOP: 0x000000C2 \\(0x00000009"},
        {"free of a block holding an armed timer",
         [] {
             auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTagA));
             KeInitializeTimer(timer);
             LARGE_INTEGER due;
             // A negative due time is relative and counts 100 ns units: 10,000,000 a second times
             // 3600 is one hour, so the timer is still armed when its block is freed.
             due.QuadPart = -10000000LL * 3600;
             TvKeSetManualClock(TRUE);
             KeSetTimer(timer, due, nullptr);
             ExFreePool(timer);
         },
         "TIMER_OR_DPC_INVALID"},
    };
    ExpectStops(cases);
}

TEST(Pool, AccountsPerTagAndInTotal)
{
    // Other blocks may be outstanding when the test starts, so the totals are compared with these
    // starting values and not with zero.
    const ULONG blocks = TvPoolTotalBlocks();
    const SIZE_T bytes = TvPoolTotalBytes();

    PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    PVOID a2 = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
    // A request for zero bytes still yields a pointer and counts as one block of 0 bytes.
    PVOID b1 = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 0, kTagB);
    PVOID untagged = ExAllocatePool(NonPagedPool, 7);
    ASSERT_TRUE(a1 && a2 && b1 && untagged);

    EXPECT_EQ(2u, TvPoolOutstandingBlocks(kTagA));
    // 100 nonpaged and 28 paged bytes: one tag's count spans the pool types.
    EXPECT_EQ(128u, TvPoolOutstandingBytes(kTagA));
    EXPECT_EQ(1u, TvPoolOutstandingBlocks(kTagB));
    EXPECT_EQ(0u, TvPoolOutstandingBytes(kTagB));
    // ExAllocatePool takes no tag, and its block is counted under "None".
    EXPECT_EQ(1u, TvPoolOutstandingBlocks(Tag("None")));
    EXPECT_EQ(blocks + 4, TvPoolTotalBlocks());
    // 100 + 28 + 0 + 7 = 135. The sizes are counted as requested, without rounding for alignment.
    EXPECT_EQ(bytes + 135, TvPoolTotalBytes());

    // One block is freed with its tag and the others without. Both forms have to take the block
    // off the tag it was allocated under.
    ExFreePoolWithTag(a1, kTagA);
    ExFreePool(a2);
    ExFreePool(b1);
    ExFreePool(untagged);
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagA));
    EXPECT_EQ(0u, TvPoolOutstandingBytes(kTagA));
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagB));
    EXPECT_EQ(blocks, TvPoolTotalBlocks());
    EXPECT_EQ(bytes, TvPoolTotalBytes());
}

TEST(Pool, BlocksAreAlignedAndUsable)
{
    struct Case {
        POOL_TYPE type;
        uintptr_t alignment;
    };
    const Case cases[] = {
        {NonPagedPool, 8},
        {PagedPool, 8},
        {NonPagedPoolMustSucceed, 8},
        {NonPagedPoolCacheAligned, TV_POOL_CACHE_LINE},
        {PagedPoolCacheAligned, TV_POOL_CACHE_LINE},
    };
    for (const Case& c : cases) {
        // 1 and 13 are not multiples of the alignment, 4096 is a whole page and 100000 spans many
        // pages.
        for (SIZE_T size : {1u, 13u, 4096u, 100000u}) {
            auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(c.type, size, kTagA));
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % c.alignment) << c.type << " " << size;
            std::memset(p, 0x5A, size);  // every byte is the caller's
            ExFreePool(p);
        }
    }
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagA));
}

TEST(Pool, FaultHookFailsTheNextAllocations)
{
    // The count of 2 is used up by a tagged nonpaged request and an untagged paged one, so the
    // hook covers both calls and both pool types.
    TvPoolFailNextAllocations(2);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, kTagA));
    EXPECT_EQ(1u, TvPoolPendingFailures());
    EXPECT_EQ(nullptr, ExAllocatePool(PagedPool, 8));
    EXPECT_EQ(0u, TvPoolPendingFailures());
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    EXPECT_NE(nullptr, p);
    ExFreePool(p);
    // The two failed requests must not have been counted as blocks.
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagA));

    TvPoolFailNextAllocations(1);
    // Must-succeed pool stops the machine where the other types return null. The statement runs in
    // a child process, so the failure it uses up there is still pending here.
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kTagA), "MUST_SUCCEED_POOL_EMPTY");
    // Clears that pending failure, which would otherwise hit the first allocation of a later test.
    TvPoolFailNextAllocations(0);
}

TEST(Pool, AllowedLevelsPerType)
{
    for (KIRQL level : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        // Lives for one pass of the loop, so the blocks are both allocated and freed at the raised
        // level and the next pass starts from the original one.
        RaisedIrql raised(level);
        PVOID nonPaged = ExAllocatePoolWithTag(NonPagedPool, 32, kTagA);
        EXPECT_NE(nullptr, nonPaged);
        ExFreePool(nonPaged);
        // Paged pool is allowed up to APC_LEVEL. At DISPATCH_LEVEL this allocation would stop the
        // machine, as the death test shows.
        if (level <= APC_LEVEL) {
            PVOID paged = ExAllocatePoolWithTag(PagedPool, 32, kTagA);
            EXPECT_NE(nullptr, paged);
            ExFreePool(paged);
        }
    }
}

TEST(Pool, ThreadSafeAccounting)
{
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 1 to 64 bytes, so a lost update shows in the byte count as well
                // as in the block count.
                PVOID p = ExAllocatePoolWithTag(NonPagedPool, 1 + i % 64, kTagB);
                ExFreePoolWithTag(p, kTagB);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagB));
    EXPECT_EQ(0u, TvPoolOutstandingBytes(kTagB));
}

// A free list of TV_LOOKASIDE_DEPTH entries in front of pool: the entries
// it keeps are reused first and stay outstanding pool until the list goes.
TEST(Lookaside, ReusesUpToItsDepthAndReturnsTheRest)
{
    NPAGED_LOOKASIDE_LIST np;
    PAGED_LOOKASIDE_LIST pg;
    // The lists use different tags so that each one's pool blocks can be counted apart. Null
    // routines select the default pool allocation and free.
    ExInitializeNPagedLookasideList(&np, nullptr, nullptr, 0, 1024, kTagA, 0);
    ExInitializePagedLookasideList(&pg, nullptr, nullptr, 0, 2048, kTagB, 0);

    // Three more than a list can keep, so the frees below both fill the list and overflow it.
    constexpr int kCount = TV_LOOKASIDE_DEPTH + 3;
    PVOID npBlocks[kCount], pgBlocks[kCount];
    for (int i = 0; i < kCount; ++i) {
        npBlocks[i] = ExAllocateFromNPagedLookasideList(&np);
        pgBlocks[i] = ExAllocateFromPagedLookasideList(&pg);
        ASSERT_TRUE(npBlocks[i] && pgBlocks[i]);
        std::memset(npBlocks[i], 1, 1024);
        std::memset(pgBlocks[i], 2, 2048);
    }
    // The lists start empty, so each of these allocations had to come from pool.
    EXPECT_EQ(ULONG(kCount), TvPoolOutstandingBlocks(kTagA));
    EXPECT_EQ(SIZE_T(kCount) * 2048, TvPoolOutstandingBytes(kTagB));
    for (int i = 0; i < kCount; ++i) {
        ExFreeToNPagedLookasideList(&np, npBlocks[i]);
        ExFreeToPagedLookasideList(&pg, pgBlocks[i]);
    }
    // The first TV_LOOKASIDE_DEPTH frees fill the list, and the last three blocks go back to pool.
    EXPECT_EQ(ULONG(TV_LOOKASIDE_DEPTH), TvPoolOutstandingBlocks(kTagA));
    EXPECT_EQ(ULONG(TV_LOOKASIDE_DEPTH), TvPoolOutstandingBlocks(kTagB));

    // The last block freed is the first handed out again.
    EXPECT_EQ(npBlocks[TV_LOOKASIDE_DEPTH - 1], ExAllocateFromNPagedLookasideList(&np));
    // Unchanged, because the block came off the list and was already counted as outstanding.
    EXPECT_EQ(ULONG(TV_LOOKASIDE_DEPTH), TvPoolOutstandingBlocks(kTagA));
    // Given back so that deleting the list frees it too; a block still held by the caller would
    // keep the count above zero.
    ExFreeToNPagedLookasideList(&np, npBlocks[TV_LOOKASIDE_DEPTH - 1]);
    // TotalAllocates counts hits and misses alike: kCount allocations that went to pool and one
    // reuse. AllocateMisses leaves the reuse out.
    EXPECT_EQ(ULONG(kCount + 1), np.L.TotalAllocates);
    EXPECT_EQ(ULONG(kCount), np.L.AllocateMisses);

    ExDeleteNPagedLookasideList(&np);
    ExDeletePagedLookasideList(&pg);
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagA));
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(kTagB));
}

// Ignores the tag the list passes and uses its own, so a block counted under "Ownd" proves that
// the list called this routine.
PVOID NTAPI OwnAllocate(POOL_TYPE type, SIZE_T size, ULONG) { return ExAllocatePoolWithTag(type, size, Tag("Ownd")); }

TEST(Lookaside, UsesTheCallersRoutinesAndFailsWithThePool)
{
    NPAGED_LOOKASIDE_LIST np;
    // Only the allocate routine is replaced. The default free still fits, since OwnAllocate takes
    // its blocks from pool.
    ExInitializeNPagedLookasideList(&np, OwnAllocate, nullptr, 0, 64, kTagA, 0);
    PVOID p = ExAllocateFromNPagedLookasideList(&np);
    EXPECT_EQ(1u, TvPoolOutstandingBlocks(Tag("Ownd")));
    ExFreeToNPagedLookasideList(&np, p);

    PVOID again = ExAllocateFromNPagedLookasideList(&np);  // from the free list: no pool call
    // Armed after the list has been emptied, so the next request has to reach OwnAllocate, whose
    // null result must come back to the caller.
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(nullptr, ExAllocateFromNPagedLookasideList(&np));
    ExFreeToNPagedLookasideList(&np, again);
    ExDeleteNPagedLookasideList(&np);
    EXPECT_EQ(0u, TvPoolOutstandingBlocks(Tag("Ownd")));
}

}  // namespace

// Blocks of a page or more start on a page boundary, as NT's pool gives them.
constexpr ULONG kTagTest = 'T' | ('e' << 8) | ('s' << 16) | ('t' << 24);

TEST(PoolAlignment, PageSizedBlocksArePageAligned)
{
    // Exactly one page, one byte more, and three pages and 5 bytes: a size that is not a multiple
    // of the page must still start on a boundary.
    for (SIZE_T size : {SIZE_T(4096), SIZE_T(4097), SIZE_T(3 * 4096 + 5)}) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size, kTagTest);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 4096, 0u) << size;
        ExFreePoolWithTag(p, kTagTest);
    }
}
