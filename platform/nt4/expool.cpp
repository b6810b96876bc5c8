// Executive pool: blocks from the C heap behind a header that carries the
// tag, size and pool type, with per-tag accounting and a fault hook.
#include "expool.h"
#include "hostmem.h"
#include "keinternal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

constexpr ULONG kLiveMagic = 0x6C6F6F50;   // "Pool"
constexpr ULONG kFreedMagic = 0x65657246;  // "Free"

// Lies immediately before the caller's block; the block ends exactly where
// the heap allocation ends so that a sanitizer sees overruns.
struct PoolHeader {
    void* Raw;
    const void* Caller;  // return address of the allocation: whose image asked
    ULONG Tag;
    SIZE_T Size;
    ULONG Type;
    ULONG Magic;
};
TV_I386_ASSERT(sizeof(PoolHeader) <= 32, "the i386 header fits in 32 bytes");

struct TagUsage {
    ULONG Blocks = 0;
    SIZE_T Bytes = 0;
};

struct PoolState {
    std::mutex Lock;
    std::map<ULONG, TagUsage> Tags;
    std::unordered_set<const void*> Live;  // blocks handed out and not freed
    ULONG TotalBlocks = 0;
    SIZE_T TotalBytes = 0;
    ULONG FailNext = 0;
    std::atomic<bool> FailArmed{false};  // FailNext != 0: an allocation looks at the rules only then
    ULONG FailTag = 0;                   // 0: any tag
    ULONG PassFirst = 0;                 // allocations of FailTag that succeed before FailNext applies
};

PoolState& State()
{
    static PoolState* state = new PoolState;  // lives until exit, past static destructors
    return *state;
}

PoolHeader* HeaderOf(PVOID p) { return reinterpret_cast<PoolHeader*>(static_cast<char*>(p) - sizeof(PoolHeader)); }

bool IsPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

bool IsCacheAligned(POOL_TYPE type)
{
    return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned || type == NonPagedPoolCacheAlignedMustS;
}

bool MustSucceed(POOL_TYPE type) { return type == NonPagedPoolMustSucceed || type == NonPagedPoolCacheAlignedMustS; }

}  // namespace

namespace {

// `refusable` false: neither the fault hook nor the low-resources
// simulation refuses the block (the I/O manager's requests that must reach
// a driver), and a host that has no memory for it ends the machine.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller, bool refusable = true)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (type < NonPagedPool || type >= MaxPoolType || type == DontUseThisType)
        KeBugCheckEx(BAD_POOL_CALLER, 0x00, irql, static_cast<ULONG_PTR>(type), bytes);
    if (irql > (IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL))
        KeBugCheckEx(BAD_POOL_CALLER, 0x08, irql, static_cast<ULONG_PTR>(type), bytes);

    PoolState& s = State();
    if (refusable && s.FailArmed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.FailNext != 0 && (s.FailTag == 0 || s.FailTag == tag) && s.PassFirst != 0) {
            --s.PassFirst;
        } else if (s.FailNext != 0 && (s.FailTag == 0 || s.FailTag == tag)) {
            --s.FailNext;
            s.FailArmed.store(s.FailNext != 0, std::memory_order_release);
            if (MustSucceed(type)) KeBugCheckEx(MUST_SUCCEED_POOL_EMPTY, bytes, 0, 0, 0);
            return nullptr;
        }
    }

    // As on NT, a block of a page or more starts on a page boundary (callers
    // such as page runs rely on it); smaller blocks are 16- or cache-aligned.
    const SIZE_T kPage = 4096;
    const bool wholePages = bytes >= kPage;
    const SIZE_T align = wholePages ? kPage : IsCacheAligned(type) ? TV_POOL_CACHE_LINE : 16;
    // The room before the block: the header rounded up to the alignment, so
    // the block keeps it.
    const SIZE_T prefix = wholePages ? kPage : (sizeof(PoolHeader) + align - 1) / align * align;
    if (bytes > static_cast<SIZE_T>(0x7FFFFFFF) - prefix) return nullptr;
    // The low-resources simulation refuses as the host does.
    void* raw = nullptr;
    const bool granted = !refusable || TvHostMemoryGranted() != 0;
    if (!granted || posix_memalign(&raw, align, prefix + bytes) != 0) {
        if (!refusable) TvKeNoRoom("a block of nonpaged pool that must not fail", ENOMEM);
        if (MustSucceed(type)) KeBugCheckEx(MUST_SUCCEED_POOL_EMPTY, bytes, 0, 0, 0);
        TvHostMemoryRefused(TvHostPool, bytes, nullptr, !granted);
        return nullptr;
    }
    char* block = static_cast<char*>(raw) + prefix;
    PoolHeader* h = HeaderOf(block);
    h->Raw = raw;
    h->Caller = caller;
    h->Tag = tag;
    h->Size = bytes;
    h->Type = static_cast<ULONG>(type);
    h->Magic = kLiveMagic;
#ifndef NDEBUG
    std::memset(block, TV_POOL_FILL, bytes);
#endif

    if (IsPaged(type)) tvke::NotePagedBlock(block, bytes, true);
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Live.insert(block);
    TagUsage& u = s.Tags[tag];
    ++u.Blocks;
    u.Bytes += bytes;
    ++s.TotalBlocks;
    s.TotalBytes += bytes;
    return block;
}

}  // namespace

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    return Allocate(type, bytes, tag, __builtin_return_address(0));
}

extern "C" PVOID NTAPI ExAllocatePool(POOL_TYPE type, SIZE_T bytes)
{
    return Allocate(type, bytes, TV_POOL_UNTAGGED, __builtin_return_address(0));
}

namespace tvke {

PVOID AllocateUnrefused(SIZE_T bytes, ULONG tag)
{
    return Allocate(NonPagedPool, bytes, tag, __builtin_return_address(0), false);
}

std::vector<PoolUse> PoolAllocatedFrom(const void* base, SIZE_T size)
{
    const auto lo = reinterpret_cast<ULONG_PTR>(base);
    std::map<ULONG, PoolUse> byTag;
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    for (const void* block : s.Live) {
        const PoolHeader* h = HeaderOf(const_cast<void*>(block));
        if (reinterpret_cast<ULONG_PTR>(h->Caller) - lo >= size) continue;
        PoolUse& use = byTag[h->Tag];
        use.Tag = h->Tag;
        ++use.Blocks;
        use.Bytes += h->Size;
    }
    std::vector<PoolUse> uses;
    for (const auto& entry : byTag) uses.push_back(entry.second);
    return uses;
}

}  // namespace tvke

namespace {

void FreeBlock(PVOID p, bool checkTag, ULONG tag)
{
    const KIRQL irql = KeGetCurrentIrql();
    PoolState& s = State();
    PoolHeader* h = HeaderOf(p);
    {
        // Only blocks known to be live are touched: a block freed twice or
        // a pointer that never came from pool is stopped before it is read.
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Live.count(p) == 0) KeBugCheckEx(BAD_POOL_CALLER, 0x07, 0, reinterpret_cast<ULONG_PTR>(p), 0);
        if (h->Magic != kLiveMagic) KeBugCheckEx(BAD_POOL_HEADER, 0x20, reinterpret_cast<ULONG_PTR>(p), 0, 0);
        if (checkTag && h->Tag != tag) KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(p), h->Tag, tag);
        if (irql > (IsPaged(static_cast<POOL_TYPE>(h->Type)) ? APC_LEVEL : DISPATCH_LEVEL))
            KeBugCheckEx(BAD_POOL_CALLER, 0x09, irql, h->Type, reinterpret_cast<ULONG_PTR>(p));
        // A timer or DPC still queued inside the block, or a routine that
        // another thread runs on it, would use it after it is gone.
        tvke::CheckFreedRange(p, h->Size);
        tvke::CheckFreedCompletions(p, h->Size);
        tvke::ForgetLocks(p, h->Size);
        if (IsPaged(static_cast<POOL_TYPE>(h->Type))) tvke::NotePagedBlock(p, h->Size, false);

        s.Live.erase(p);
        auto it = s.Tags.find(h->Tag);
        if (it != s.Tags.end()) {
            --it->second.Blocks;
            it->second.Bytes -= h->Size;
            if (it->second.Blocks == 0) s.Tags.erase(it);
        }
        --s.TotalBlocks;
        s.TotalBytes -= h->Size;
    }
    h->Magic = kFreedMagic;
#ifndef NDEBUG
    std::memset(p, TV_POOL_FREED_FILL, h->Size);
#endif
    std::free(h->Raw);
}

}  // namespace

extern "C" VOID NTAPI ExFreePool(PVOID p) { FreeBlock(p, false, 0); }

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID p, ULONG tag) { FreeBlock(p, true, tag); }

extern "C" ULONG TvPoolOutstandingBlocks(ULONG tag)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Tags.find(tag);
    return it == s.Tags.end() ? 0 : it->second.Blocks;
}

extern "C" SIZE_T TvPoolOutstandingBytes(ULONG tag)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Tags.find(tag);
    return it == s.Tags.end() ? 0 : it->second.Bytes;
}

extern "C" ULONG TvPoolTotalBlocks(void)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.TotalBlocks;
}

extern "C" SIZE_T TvPoolTotalBytes(void)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.TotalBytes;
}

extern "C" ULONG TvPoolOutstandingFrom(PVOID base, SIZE_T size,
                                       VOID (*visit)(ULONG tag, ULONG blocks, SIZE_T bytes, PVOID context),
                                       PVOID context)
{
    const std::vector<tvke::PoolUse> uses = tvke::PoolAllocatedFrom(base, size);
    for (const tvke::PoolUse& use : uses) visit(use.Tag, use.Blocks, use.Bytes, context);
    return ULONG(uses.size());
}

extern "C" VOID TvPoolFailNextAllocations(ULONG count) { TvPoolFailNextAllocationsWithTag(0, count); }

extern "C" VOID TvPoolFailNextAllocationsWithTag(ULONG tag, ULONG count)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FailNext = count;
    s.FailArmed.store(count != 0, std::memory_order_release);
    s.FailTag = tag;
    s.PassFirst = 0;
}

extern "C" VOID TvPoolFailAllocationAfter(ULONG tag, ULONG pass)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FailNext = 1;
    s.FailArmed.store(true, std::memory_order_release);
    s.FailTag = tag;
    s.PassFirst = pass;
}

extern "C" ULONG TvPoolPendingFailures(void)
{
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.FailNext;
}

extern "C" SIZE_T TvPoolLastRefused(void) { return TvHostMemoryLastRefused(nullptr, 0); }
