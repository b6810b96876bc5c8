// Lookaside lists: a short free list of fixed-size blocks in front of pool.
#include "expool.h"
#include "kelocks.h"

namespace {

PVOID NTAPI DefaultAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) { return ExAllocatePoolWithTag(type, bytes, tag); }

VOID NTAPI DefaultFree(PVOID block) { ExFreePool(block); }

// The counters start at zero and a null allocate or free routine is replaced by the pool's, so the
// code below calls both without a check.
void Init(GENERAL_LOOKASIDE& l, POOL_TYPE type, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, SIZE_T size,
          ULONG tag)
{
    InitializeSListHead(&l.ListHead);
    l.Depth = TV_LOOKASIDE_DEPTH;
    l.MaximumDepth = TV_LOOKASIDE_DEPTH;
    l.TotalAllocates = l.AllocateMisses = l.TotalFrees = l.FreeMisses = 0;
    l.Type = type;
    l.Tag = tag;
    // A kept block holds the list's link in its own first bytes, so it must have room for one:
    // with 4-byte pointers, a size of 2 becomes 4.
    l.Size = size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size;
    l.Allocate = allocate != nullptr ? allocate : DefaultAllocate;
    l.Free = free != nullptr ? free : DefaultFree;
    InitializeListHead(&l.ListEntry);
    l.LastTotalAllocates = l.LastAllocateMisses = 0;
    l.Future[0] = l.Future[1] = 0;
}

// The free list is touched only under the list's lock; Take and Keep are
// called with it held.
PVOID Take(GENERAL_LOOKASIDE& l)
{
    // Counted before the pop, so hits are TotalAllocates less AllocateMisses.
    ++l.TotalAllocates;
    PSINGLE_LIST_ENTRY entry = PopEntryList(&l.ListHead.Next);
    if (entry == nullptr) {
        ++l.AllocateMisses;
        return nullptr;
    }
    --l.ListHead.Depth;
    return entry;
}

// Writes the link over the block's first bytes and owns it from then on. False means the list
// already holds Depth blocks, and the block is still the caller's to free.
bool Keep(GENERAL_LOOKASIDE& l, PVOID block)
{
    ++l.TotalFrees;
    if (l.ListHead.Depth >= l.Depth) {
        ++l.FreeMisses;
        return false;
    }
    PushEntryList(&l.ListHead.Next, static_cast<PSINGLE_LIST_ENTRY>(block));
    ++l.ListHead.Depth;
    return true;
}

// Takes no lock, so nobody else may be using the list by now. Each block is unlinked before it is
// freed, as its link lies inside it.
void Drain(GENERAL_LOOKASIDE& l)
{
    while (PSINGLE_LIST_ENTRY entry = PopEntryList(&l.ListHead.Next)) l.Free(entry);
    l.ListHead.Depth = 0;
}

// The two kinds of list differ only in their lock: a spin lock for the
// nonpaged list, a fast mutex for the paged one.
struct NPagedLock {
    PKSPIN_LOCK Lock;
    // Hands back f's result once the lock is released and the old IRQL restored; f must not touch
    // pageable memory, as it runs at DISPATCH_LEVEL.
    template <typename F>
    auto operator()(F f) const
    {
        KIRQL old;
        KeAcquireSpinLock(Lock, &old);
        auto result = f();
        KeReleaseSpinLock(Lock, old);
        return result;
    }
};

// Take and Keep read and write links inside paged blocks, which may fault; a fast mutex allows
// that where a spin lock would not.
struct PagedLock {
    PFAST_MUTEX Lock;
    template <typename F>
    auto operator()(F f) const
    {
        ExAcquireFastMutex(Lock);
        auto result = f();
        ExReleaseFastMutex(Lock);
        return result;
    }
};

// The allocator is called after the lock is released, so a slow one holds up no other user of the
// list. Its result, null included, goes back as it is.
template <typename Locked>
PVOID AllocateEntry(GENERAL_LOOKASIDE& l, Locked locked)
{
    PVOID block = locked([&] { return Take(l); });
    return block != nullptr ? block : l.Allocate(l.Type, l.Size, l.Tag);
}

// The free routine, too, runs outside the lock, and only for a block that Keep refused.
template <typename Locked>
void FreeEntry(GENERAL_LOOKASIDE& l, Locked locked, PVOID entry)
{
    if (!locked([&] { return Keep(l, entry); })) l.Free(entry);
}

}  // namespace

extern "C" {

// The unnamed flags and depth are ignored: each list holds up to TV_LOOKASIDE_DEPTH blocks.
VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                           PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT)
{
    Init(lookaside->L, NonPagedPool, allocate, free, size, tag);
    KeInitializeSpinLock(&lookaside->Lock);
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) { Drain(lookaside->L); }

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside)
{
    return AllocateEntry(lookaside->L, NPagedLock{&lookaside->Lock});
}

VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry)
{
    FreeEntry(lookaside->L, NPagedLock{&lookaside->Lock}, entry);
}

VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                          PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT)
{
    Init(lookaside->L, PagedPool, allocate, free, size, tag);
    ExInitializeFastMutex(&lookaside->Lock);
}

VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) { Drain(lookaside->L); }

PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside)
{
    return AllocateEntry(lookaside->L, PagedLock{&lookaside->Lock});
}

VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry)
{
    FreeEntry(lookaside->L, PagedLock{&lookaside->Lock}, entry);
}

}  // extern "C"
