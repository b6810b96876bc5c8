#include "poolalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

#define TEST_TAG TV_POOL_TAG('T', 'e', 's', 't')

// What the kernel pool holds for the allocator: regions and bitmaps ('Ddk '),
// region items ('PcNw') and the objects ('PcCr').
struct PoolUse {
    ULONG ddkBlocks;
    SIZE_T ddkBytes;
    ULONG items;
    ULONG objects;
    static PoolUse Now()
    {
        return {TvPoolOutstandingBlocks(TV_TAG_DDK), TvPoolOutstandingBytes(TV_TAG_DDK),
                TvPoolOutstandingBlocks(TV_TAG_OBJECT), TvPoolOutstandingBlocks(TV_TAG_CREATE)};
    }
    bool operator==(const PoolUse&) const = default;
};

class PoolAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = PoolUse::Now(); }
    void TearDown() override
    {
        if (allocator_ != nullptr) {
            EXPECT_EQ(allocator_->Release(), 0u);
        }
        // Releasing the allocator gives every region back.
        EXPECT_EQ(PoolUse::Now(), before_);
    }
    IPoolAllocator* Make(POOL_TYPE blocks, bool init = true)
    {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(NewPoolAllocator(&unknown, IID_IPoolAllocator, nullptr, NonPagedPool), STATUS_SUCCESS);
        allocator_ = static_cast<IPoolAllocator*>(unknown);
        if (init) {
            EXPECT_EQ(allocator_->Init(blocks), STATUS_SUCCESS);
        }
        live_ = PoolUse::Now();
        return allocator_;
    }
    // Regions now alive: each holds its memory and its bitmap under 'Ddk '.
    ULONG Regions() const { return TvPoolOutstandingBlocks(TV_TAG_OBJECT) - before_.items; }

    PoolUse before_{};
    PoolUse live_{};  // with the allocator made and no block handed out
    IPoolAllocator* allocator_ = nullptr;
};

// Requested size -> block size, pages per region and bitmap words of the class.
struct ClassCase {
    ULONG size;
    ULONG block;
    ULONG pages;
    ULONG words;
};
const ClassCase kClasses[] = {
    {1, 8, 16, 256},   {8, 8, 16, 256},   {9, 16, 16, 128},   {16, 16, 16, 128},  {17, 32, 32, 128},
    {33, 64, 64, 128}, {64, 64, 64, 128}, {65, 128, 64, 64},  {129, 256, 64, 32}, {256, 256, 64, 32},
    {257, 512, 8, 2},  {513, 1024, 8, 1}, {1025, 2048, 8, 1}, {2048, 2048, 8, 1},
};

TEST_F(PoolAllocatorTest, EachSizeUsesItsClass)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.size);
        IPoolAllocator* a = Make(NonPagedPool);
        auto* first = static_cast<UCHAR*>(a->AllocatePool(c.size));
        auto* second = static_cast<UCHAR*>(a->AllocatePool(c.size));
        ASSERT_NE(first, nullptr);
        // One new region: its pages plus its bitmap, and one item.
        EXPECT_EQ(Regions(), 1u);
        EXPECT_EQ(TvPoolOutstandingBytes(TV_TAG_DDK) - before_.ddkBytes, c.pages * 4096 + c.words * 4);
        // Blocks of a region follow each other at the class's block size.
        EXPECT_EQ(second - first, ptrdiff_t(c.block));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
        a->FreePool(first);
        a->FreePool(second);
        EXPECT_EQ(Regions(), 0u);
        EXPECT_EQ(a->Release(), 0u);
        allocator_ = nullptr;
    }
}

TEST_F(PoolAllocatorTest, LargeAndOddSizesGoToTheKernelPool)
{
    IPoolAllocator* a = Make(PagedPool);
    EXPECT_EQ(a->AllocatePool(0), nullptr);
    EXPECT_EQ(a->AllocatePool(0xFFFFFFFFUL), nullptr);  // cannot be rounded to a page
    EXPECT_EQ(PoolUse::Now(), live_);

    const struct {
        ULONG size, bytes;
    } cases[] = {{2049, 4096}, {4096, 4096}, {4097, 8192}, {100000, 102400}};
    for (const auto& c : cases) {
        void* block = a->AllocatePool(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), before_.ddkBlocks + 1);
        EXPECT_EQ(TvPoolOutstandingBytes(TV_TAG_DDK), before_.ddkBytes + c.bytes);
        EXPECT_EQ(Regions(), 0u);
        a->FreePool(block);
        EXPECT_EQ(PoolUse::Now(), live_);
    }
}

TEST_F(PoolAllocatorTest, RegionsAreMadeWhenFullAndTriedOldestFirst)
{
    IPoolAllocator* a = Make(NonPagedPool);
    std::vector<UCHAR*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(static_cast<UCHAR*>(a->AllocatePool(2048)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(blocks[i], blocks[0] + i * 2048);
    EXPECT_EQ(Regions(), 1u);

    // The 17th block needs a second region.
    auto* extra = static_cast<UCHAR*>(a->AllocatePool(2000));
    EXPECT_EQ(Regions(), 2u);
    EXPECT_TRUE(extra < blocks[0] || extra >= blocks[0] + 16 * 2048);

    // A block freed in the older region is handed out again before the
    // newer region's free blocks.
    a->FreePool(blocks[5]);
    EXPECT_EQ(a->AllocatePool(1500), blocks[5]);

    // Freeing the only block of the newer region deletes it.
    a->FreePool(extra);
    EXPECT_EQ(Regions(), 1u);
    for (UCHAR* b : blocks) a->FreePool(b);
    EXPECT_EQ(Regions(), 0u);
}

TEST_F(PoolAllocatorTest, OnlyNewRegionsAreZeroFilled)
{
    IPoolAllocator* a = Make(NonPagedPool);
    auto* first = static_cast<UCHAR*>(a->AllocatePool(64));
    auto* keep = static_cast<UCHAR*>(a->AllocatePool(64));
    const std::vector<UCHAR> zeros(64, 0);
    EXPECT_EQ(std::memcmp(first, zeros.data(), 64), 0);
    EXPECT_EQ(std::memcmp(keep, zeros.data(), 64), 0);

    // A block reused from a live region keeps what was written into it.
    std::memset(first, 0xCC, 64);
    a->FreePool(first);
    auto* again = static_cast<UCHAR*>(a->AllocatePool(64));
    ASSERT_EQ(again, first);
    EXPECT_EQ(again[0], 0xCC);
    EXPECT_EQ(again[63], 0xCC);

    // Once the region is gone, the next one starts zero-filled.
    a->FreePool(again);
    a->FreePool(keep);
    EXPECT_EQ(Regions(), 0u);
    auto* fresh = static_cast<UCHAR*>(a->AllocatePool(64));
    EXPECT_EQ(std::memcmp(fresh, zeros.data(), 64), 0);
    a->FreePool(fresh);
}

TEST_F(PoolAllocatorTest, FreeingFindsTheBlockAndIgnoresRepeats)
{
    IPoolAllocator* a = Make(NonPagedPool);
    auto* x = static_cast<UCHAR*>(a->AllocatePool(200));
    auto* y = static_cast<UCHAR*>(a->AllocatePool(200));
    // A pointer into the middle of a block frees that block.
    a->FreePool(x + 100);
    EXPECT_EQ(a->AllocatePool(256), x);
    // A second free of the same block changes no count: the region stays
    // while y is in use.
    a->FreePool(x);
    a->FreePool(x + 255);
    EXPECT_EQ(Regions(), 1u);
    a->FreePool(y);
    EXPECT_EQ(Regions(), 0u);
}

TEST_F(PoolAllocatorTest, ForeignBlocksGoBackToTheKernelPool)
{
    // Initialized or not, a block the allocator did not hand out from a
    // region is returned to the kernel pool.
    for (bool init : {true, false}) {
        SCOPED_TRACE(init);
        IPoolAllocator* a = Make(NonPagedPool, init);
        UCHAR* held = static_cast<UCHAR*>(a->AllocatePool(8));  // keeps a region alive when initialized
        void* foreign = ExAllocatePoolWithTag(NonPagedPool, 24, TEST_TAG);
        a->FreePool(foreign);
        EXPECT_EQ(TvPoolOutstandingBlocks(TEST_TAG), 0u);
        // Uninitialized, even small requests come from the kernel pool.
        EXPECT_EQ(Regions(), init ? 1u : 0u);
        a->FreePool(held);
        EXPECT_EQ(a->Release(), 0u);
        allocator_ = nullptr;
        EXPECT_EQ(PoolUse::Now(), before_);
    }
}

TEST_F(PoolAllocatorTest, ReleaseFreesRegionsStillInUse)
{
    IPoolAllocator* a = Make(PagedPool);
    for (const ClassCase& c : kClasses) ASSERT_NE(a->AllocatePool(c.size), nullptr);
    EXPECT_EQ(Regions(), 9u);
    // TearDown checks that the release returns every block.
}

TEST_F(PoolAllocatorTest, ShortMemory)
{
    TvPoolFailNextAllocations(1);
    IUnknown* unknown = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(NewPoolAllocator(&unknown, IID_IPoolAllocator, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);

    // No memory for a region's item: the request fails.
    IPoolAllocator* a = Make(NonPagedPool);
    TvPoolFailNextAllocations(1);
    EXPECT_EQ(a->AllocatePool(16), nullptr);
    EXPECT_EQ(TvPoolPendingFailures(), 0u);
    EXPECT_EQ(Regions(), 0u);
}

TEST_F(PoolAllocatorTest, QueryInterfaceByPoolType)
{
    const struct {
        POOL_TYPE pool;
        const GUID* iid;
        NTSTATUS status;
    } cases[] = {
        {NonPagedPool, &IID_IUnknown, STATUS_SUCCESS},
        {NonPagedPool, &IID_IPoolAllocator, STATUS_SUCCESS},
        {NonPagedPool, &IID_INonPagedPoolAllocator, STATUS_SUCCESS},
        {NonPagedPool, &IID_IPagedPoolAllocator, STATUS_INVALID_PARAMETER},
        {NonPagedPool, &IID_IRealUnknown, STATUS_INVALID_PARAMETER},
        {PagedPool, &IID_IPagedPoolAllocator, STATUS_SUCCESS},
        {PagedPool, &IID_INonPagedPoolAllocator, STATUS_INVALID_PARAMETER},
        {PagedPool, &IID_ITvUnknown, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        IPoolAllocator* a = Make(c.pool);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(a->QueryInterface(*c.iid, &out), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(out, static_cast<void*>(a));
            EXPECT_EQ(a->Release(), 1u);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(a->Release(), 0u);
        allocator_ = nullptr;
    }
}

TEST_F(PoolAllocatorTest, ConcurrentUseAtDispatchLevel)
{
    IPoolAllocator* a = Make(NonPagedPool);
    auto worker = [a](ULONG mark) {
        ULONG seed = mark;
        std::vector<UCHAR*> held;
        for (ULONG i = 0; i < 3000; ++i) {
            seed = seed * 1103515245 + 12345;
            ULONG size = 1 + (seed >> 16) % 2048;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (held.size() < 40 || (seed & 0x100) == 0) {
                auto* block = static_cast<UCHAR*>(a->AllocatePool(size));
                ASSERT_NE(block, nullptr);
                // The block's first byte names its holder: a block handed
                // to two threads at once shows up as a wrong mark.
                *block = UCHAR(mark);
                held.push_back(block);
            } else {
                size_t i = (seed >> 8) % held.size();
                EXPECT_EQ(*held[i], UCHAR(mark));
                a->FreePool(held[i]);
                held[i] = held.back();
                held.pop_back();
            }
            KeLowerIrql(old);
        }
        for (UCHAR* b : held) {
            EXPECT_EQ(*b, UCHAR(mark));
            a->FreePool(b);
        }
    };
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < 4; ++t) threads.emplace_back(worker, t + 1);
    for (auto& t : threads) t.join();
    // Threads that found a class full at the same time may each have added
    // a region, leaving one unused; TearDown checks that the release gives
    // every region back.
}

}  // namespace
