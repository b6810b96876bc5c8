// The verifier's checks (see verifier.h): the order in which spin locks are
// taken, what a thread may do while it holds one, paged pool at raised
// IRQL, and completion routines running while their context is freed.
#include "keinternal.h"
#include "kelocks.h"
#include "mm.h"
#include "verifier.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tvke {

namespace {

// The spin locks a thread holds, in order of acquisition. Locks taken
// above DISPATCH_LEVEL (interrupt spin locks) are held but take no part
// in the order: an interrupt nests on whatever the thread holds.
constexpr ULONG kHeldMax = 16;
struct HeldLocks {
    PKSPIN_LOCK Lock[kHeldMax];
    bool Ordered[kHeldMax];
    ULONG Count = 0;
    ULONG Overflow = 0;  // held beyond the table, not tracked
};
thread_local HeldLocks t_held;

// How many tracked ranges reach each 256-byte granule, counted in buckets
// by the granule's number: a range whose granules' buckets are all zero
// meets none of them, which a check finds without the lock of the table
// the ranges are kept in (a bucket shared with another granule only sends
// the check to the table). Changed under that table's lock, so a change
// is a load and a store, not a locked read-modify-write.
class GranuleCounts {
public:
    void Add(ULONG_PTR lo, SIZE_T size, bool add)
    {
        ForEachBucket(lo, End(lo, size), [add](std::atomic<ULONG>& n) {
            n.store(n.load(std::memory_order_relaxed) + (add ? 1 : ULONG(-1)), std::memory_order_relaxed);
        });
    }
    bool Any(ULONG_PTR lo, SIZE_T size)
    {
        bool any = false;
        ForEachBucket(lo, End(lo, size),
                      [&any](std::atomic<ULONG>& n) { any |= n.load(std::memory_order_relaxed) != 0; });
        return any;
    }

private:
    static constexpr unsigned kShift = 8;
    static constexpr ULONG_PTR kBuckets = 1u << 16;  // a power of two
    static ULONG_PTR End(ULONG_PTR lo, SIZE_T size) { return lo + (size != 0 ? size - 1 : 0); }
    // Runs f on the bucket of each granule of [lo, hi], each bucket at most once.
    template <typename F>
    void ForEachBucket(ULONG_PTR lo, ULONG_PTR hi, F f)
    {
        const ULONG_PTR first = lo >> kShift;
        const ULONG_PTR count = std::min((hi >> kShift) - first + 1, kBuckets);
        for (ULONG_PTR g = 0; g < count; ++g) f(buckets_[(first + g) & (kBuckets - 1)]);
    }
    std::atomic<ULONG> buckets_[kBuckets]{};
};

// Known orders: for each lock, the locks taken while it was held.
struct LockOrder {
    std::mutex Lock;
    std::map<ULONG_PTR, std::set<ULONG_PTR>> After;
    std::map<ULONG_PTR, std::set<ULONG_PTR>> Before;
    GranuleCounts Named;  // the keys of After and Before, each counted once per map
};

LockOrder& Order()
{
    static LockOrder* order = new LockOrder;  // lives until exit, past static destructors
    return *order;
}

// Orders a thread found known already, so that a nesting it repeats (every
// period, on the same locks) skips the shared table and its lock. Known
// orders only grow until ForgetLocks drops a lock's; it first moves on the
// generation of the lock's bucket (under the table's lock), and a
// remembered order counts only while both its locks' generations are those
// it was remembered with.
constexpr ULONG kLockGenerations = 4096;  // a power of two
std::atomic<ULONG> g_lockGeneration[kLockGenerations];

std::atomic<ULONG>& GenerationOf(ULONG_PTR lock) { return g_lockGeneration[(lock >> 2) & (kLockGenerations - 1)]; }

struct KnownOrder {
    ULONG_PTR Held;
    ULONG_PTR Taken;
    ULONG HeldGeneration;
    ULONG TakenGeneration;
};
constexpr ULONG kKnownOrders = 64;  // a power of two
thread_local KnownOrder t_known[kKnownOrders];

KnownOrder& KnownSlot(ULONG_PTR held, ULONG_PTR taken)
{
    return t_known[((held >> 3) ^ (taken >> 2) * 7) & (kKnownOrders - 1)];
}

bool IsKnown(ULONG_PTR held, ULONG_PTR taken)
{
    const KnownOrder& k = KnownSlot(held, taken);
    return k.Held == held && k.Taken == taken &&
           k.HeldGeneration == GenerationOf(held).load(std::memory_order_acquire) &&
           k.TakenGeneration == GenerationOf(taken).load(std::memory_order_acquire);
}

// Paged pool blocks: start and size; and the pages of paged pool that
// MDLs hold locked, which are resident until unlocked.
struct PagedBlocks {
    std::mutex Lock;
    std::map<ULONG_PTR, SIZE_T> Blocks;
    GranuleCounts Reached;  // the blocks' granules: checks at raised IRQL pass over the rest
    std::atomic<ULONG> Count{0};
    std::map<ULONG_PTR, ULONG> LockedPages;                              // page number -> MDLs holding it
    std::map<const void*, std::pair<ULONG_PTR, ULONG_PTR>> LockingMdls;  // first and last page
};

PagedBlocks& Paged()
{
    static PagedBlocks* paged = new PagedBlocks;
    return *paged;
}

// Completion routines being run, on the stack of their threads.
struct Completions {
    std::mutex Lock;
    RunningCompletion* Running = nullptr;
    std::atomic<ULONG> Count{0};  // of Running: a free finds none without the lock
};

Completions& TheCompletions()
{
    static Completions* completions = new Completions;
    return *completions;
}

bool Inside(ULONG_PTR address, ULONG_PTR base, SIZE_T size) { return address - base < size; }

// Whether the known orders lead from `from` to `to`: a lock taken while
// `from` was held, one taken while that one was held, and so on. Lock held.
bool OrderLeads(const LockOrder& o, ULONG_PTR from, ULONG_PTR to)
{
    std::vector<ULONG_PTR> pending{from};
    std::set<ULONG_PTR> seen{from};
    while (!pending.empty()) {
        const ULONG_PTR at = pending.back();
        pending.pop_back();
        auto after = o.After.find(at);
        if (after == o.After.end()) continue;
        for (ULONG_PTR next : after->second) {
            if (next == to) return true;
            if (seen.insert(next).second) pending.push_back(next);
        }
    }
    return false;
}

// Checks and records the orders from each lock the thread holds to the one
// it takes, and remembers them as known for the thread.
void NoteNewOrders(const HeldLocks& h, ULONG_PTR taken)
{
    LockOrder& o = Order();
    std::lock_guard<std::mutex> guard(o.Lock);
    for (ULONG i = 0; i < h.Count; ++i) {
        if (!h.Ordered[i]) continue;
        const auto held = reinterpret_cast<ULONG_PTR>(h.Lock[i]);
        auto [entry, added] = o.After.try_emplace(held);
        if (added) o.Named.Add(held, 1, true);
        std::set<ULONG_PTR>& after = entry->second;
        if (after.count(taken) == 0) {
            // A new order held -> taken closes a cycle when the known
            // orders already lead from taken back to held: threads that
            // each take one step of the cycle can deadlock.
            if (OrderLeads(o, taken, held))
                KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_LOCK_ORDER, taken, held, 0);
            after.insert(taken);
            auto [before, first] = o.Before.try_emplace(taken);
            if (first) o.Named.Add(taken, 1, true);
            before->second.insert(held);
        }
        KnownSlot(held, taken) = KnownOrder{held, taken, GenerationOf(held).load(std::memory_order_relaxed),
                                            GenerationOf(taken).load(std::memory_order_relaxed)};
    }
}

}  // namespace

void NoteSpinLockAcquired(PKSPIN_LOCK lock)
{
    HeldLocks& h = t_held;
    const bool ordered = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    if (ordered && h.Count != 0) {
        const auto taken = reinterpret_cast<ULONG_PTR>(lock);
        bool allKnown = true;
        for (ULONG i = 0; i < h.Count && allKnown; ++i)
            allKnown = !h.Ordered[i] || IsKnown(reinterpret_cast<ULONG_PTR>(h.Lock[i]), taken);
        if (!allKnown) NoteNewOrders(h, taken);
    }
    if (h.Count == kHeldMax) {
        ++h.Overflow;
        return;
    }
    h.Lock[h.Count] = lock;
    h.Ordered[h.Count] = ordered;
    ++h.Count;
}

ULONG HeldSpinLocks(PKSPIN_LOCK* last)
{
    const HeldLocks& h = t_held;
    if (last != nullptr) *last = h.Count != 0 ? h.Lock[h.Count - 1] : nullptr;
    return h.Count + h.Overflow;
}

void NoteSpinLockReleased(PKSPIN_LOCK lock)
{
    HeldLocks& h = t_held;
    for (ULONG i = h.Count; i-- > 0;) {
        if (h.Lock[i] != lock) continue;
        for (ULONG j = i + 1; j < h.Count; ++j) {
            h.Lock[j - 1] = h.Lock[j];
            h.Ordered[j - 1] = h.Ordered[j];
        }
        --h.Count;
        return;
    }
    if (h.Overflow != 0) --h.Overflow;
}

void CheckZwPassive(const void* caller)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_ZW_PASSIVE, irql,
                     reinterpret_cast<ULONG_PTR>(caller), 0);
}

void CheckDispatchReturn(const void* device, UCHAR major, KIRQL called, ULONG locksHeld)
{
    PKSPIN_LOCK last = nullptr;
    if (HeldSpinLocks(&last) > locksHeld)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_DISPATCH_HOLDS_SPIN_LOCK,
                     reinterpret_cast<ULONG_PTR>(last), reinterpret_cast<ULONG_PTR>(device), major);
    const KIRQL now = KeGetCurrentIrql();
    if (now != called)
        KeBugCheckEx(DRIVER_VERIFIER_IOMANAGER_VIOLATION, TV_IOVERIFIER_IRQL_CHANGED,
                     reinterpret_cast<ULONG_PTR>(device), called, now);
}

void CheckLowerIrql(KIRQL newIrql)
{
    const HeldLocks& h = t_held;
    if (newIrql < DISPATCH_LEVEL && h.Count != 0)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_LOWER_WITH_SPIN_LOCK,
                     reinterpret_cast<ULONG_PTR>(h.Lock[h.Count - 1]), KeGetCurrentIrql(), newIrql);
}

void ForgetLocks(const void* base, SIZE_T size)
{
    LockOrder& o = Order();
    const auto lo = reinterpret_cast<ULONG_PTR>(base);
    if (!o.Named.Any(lo, size)) return;  // no order names a lock in the range
    std::lock_guard<std::mutex> guard(o.Lock);
    const auto first = o.After.lower_bound(lo);
    const auto firstBefore = o.Before.lower_bound(lo);
    if ((first == o.After.end() || !Inside(first->first, lo, size)) &&
        (firstBefore == o.Before.end() || !Inside(firstBefore->first, lo, size)))
        return;
    auto forget = [&](std::map<ULONG_PTR, std::set<ULONG_PTR>>& from, std::map<ULONG_PTR, std::set<ULONG_PTR>>& other) {
        for (auto it = from.lower_bound(lo); it != from.end() && Inside(it->first, lo, size);) {
            for (ULONG_PTR peer : it->second) {
                auto p = other.find(peer);
                if (p == other.end()) continue;
                p->second.erase(it->first);
                if (p->second.empty()) {
                    o.Named.Add(p->first, 1, false);
                    other.erase(p);
                }
            }
            // Its orders go: what threads remember of them counts no more.
            std::atomic<ULONG>& generation = GenerationOf(it->first);  // changed under the table's lock
            generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            o.Named.Add(it->first, 1, false);
            it = from.erase(it);
        }
    };
    forget(o.After, o.Before);
    forget(o.Before, o.After);
}

void NotePagedBlock(const void* block, SIZE_T size, bool live)
{
    PagedBlocks& p = Paged();
    const auto lo = reinterpret_cast<ULONG_PTR>(block);
    std::lock_guard<std::mutex> guard(p.Lock);
    auto it = p.Blocks.find(lo);
    if (it != p.Blocks.end()) {
        p.Reached.Add(lo, it->second, false);
        p.Blocks.erase(it);
    }
    if (live) {
        p.Blocks[lo] = size;
        p.Reached.Add(lo, size, true);
    }
    p.Count.store(ULONG(p.Blocks.size()), std::memory_order_relaxed);
}

// Whether `part` holds for some part of [address, address+size) that lies
// in a paged block: each block the range reaches is tried, from the last
// that starts at or below the range's end, with the part's first and last
// byte, under the list's lock.
template <typename Part>
bool AnyPagedPart(const void* address, SIZE_T size, Part part)
{
    PagedBlocks& p = Paged();
    if (p.Count.load(std::memory_order_relaxed) == 0) return false;
    const auto lo = reinterpret_cast<ULONG_PTR>(address);
    const ULONG_PTR hi = lo + (size != 0 ? size - 1 : 0);
    if (!p.Reached.Any(lo, size)) return false;
    std::lock_guard<std::mutex> guard(p.Lock);
    for (auto it = p.Blocks.upper_bound(hi); it != p.Blocks.begin();) {
        --it;
        const ULONG_PTR end = it->first + it->second - 1;
        if (end < lo) break;
        if (part(p, it->first > lo ? it->first : lo, end < hi ? end : hi)) return true;
    }
    return false;
}

bool IsPagedAddress(const void* address, SIZE_T size)
{
    return AnyPagedPart(address, size, [](PagedBlocks&, ULONG_PTR, ULONG_PTR) { return true; });
}

bool IsPagedOut(const void* address, SIZE_T size)
{
    return AnyPagedPart(address, size, [](PagedBlocks& p, ULONG_PTR first, ULONG_PTR last) {
        for (ULONG_PTR page = first >> PAGE_SHIFT; page <= last >> PAGE_SHIFT; ++page)
            if (p.LockedPages.count(page) == 0) return true;
        return false;
    });
}

void NotePagedPagesLocked(const void* mdl, const void* address, SIZE_T size)
{
    if (size == 0 || !IsPagedAddress(address, size)) return;
    const auto lo = reinterpret_cast<ULONG_PTR>(address);
    const ULONG_PTR first = lo >> PAGE_SHIFT;
    const ULONG_PTR last = (lo + size - 1) >> PAGE_SHIFT;
    PagedBlocks& p = Paged();
    std::lock_guard<std::mutex> guard(p.Lock);
    if (!p.LockingMdls.emplace(mdl, std::make_pair(first, last)).second) return;
    for (ULONG_PTR page = first; page <= last; ++page) ++p.LockedPages[page];
}

void NotePagedPagesUnlocked(const void* mdl)
{
    PagedBlocks& p = Paged();
    std::lock_guard<std::mutex> guard(p.Lock);
    auto m = p.LockingMdls.find(mdl);
    if (m == p.LockingMdls.end()) return;
    for (ULONG_PTR page = m->second.first; page <= m->second.second; ++page) {
        auto it = p.LockedPages.find(page);
        if (it != p.LockedPages.end() && --it->second == 0) p.LockedPages.erase(it);
    }
    p.LockingMdls.erase(m);
}

void EnterCompletionRoutine(RunningCompletion* frame, const void* context)
{
    frame->Context = context;
    frame->Thread = KeGetCurrentThread();
    Completions& c = TheCompletions();
    std::lock_guard<std::mutex> guard(c.Lock);
    frame->Next = c.Running;
    c.Running = frame;
    c.Count.fetch_add(1, std::memory_order_release);
}

void LeaveCompletionRoutine(RunningCompletion* frame)
{
    Completions& c = TheCompletions();
    std::lock_guard<std::mutex> guard(c.Lock);
    for (RunningCompletion** p = &c.Running; *p != nullptr; p = &(*p)->Next)
        if (*p == frame) {
            *p = frame->Next;
            c.Count.fetch_sub(1, std::memory_order_release);
            return;
        }
}

void CheckFreedCompletions(const void* base, SIZE_T size)
{
    Completions& c = TheCompletions();
    if (c.Count.load(std::memory_order_acquire) == 0) return;
    const auto lo = reinterpret_cast<ULONG_PTR>(base);
    PKTHREAD me = KeGetCurrentThread();
    std::lock_guard<std::mutex> guard(c.Lock);
    for (const RunningCompletion* r = c.Running; r != nullptr; r = r->Next)
        if (r->Thread != me && Inside(reinterpret_cast<ULONG_PTR>(r->Context), lo, size))
            KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_FREE_RUNNING_COMPLETION,
                         reinterpret_cast<ULONG_PTR>(r->Context), lo, size);
}

}  // namespace tvke

extern "C" VOID NTAPI TvVerifyResident(ULONG_PTR address, SIZE_T length)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL && tvke::IsPagedOut(reinterpret_cast<const void*>(address), length))
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_PAGED_AT_DISPATCH, address, irql, length);
}

extern "C" VOID NTAPI TvVerifyPagedCode(void)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL)
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_PAGED_CODE, irql,
                     reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0);
}
