// Executive pool and lookaside lists.
#pragma once

#include "kesync.h"

// Tag that ExAllocatePool gives its blocks ('None' in a memory dump).
#define TV_POOL_UNTAGGED ((ULONG)0x656E6F4EUL)

// Pool blocks are 8-byte aligned, cache-aligned types on TV_POOL_CACHE_LINE.
// Contents are not zeroed; in debug builds new blocks are filled with
// TV_POOL_FILL and freed ones with TV_POOL_FREED_FILL.
#define TV_POOL_CACHE_LINE 32
#define TV_POOL_FILL 0xA5
#define TV_POOL_FREED_FILL 0xDD

// Paged pool is allowed up to APC_LEVEL, nonpaged up to DISPATCH_LEVEL;
// above that the call is a bug check, as is freeing a block not from pool
// or freeing with a tag other than the one it was allocated with.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

// Stand-in helpers for tests: what is outstanding per tag and in total, and
// a fault hook that makes the next Count allocations fail (return NULL).
NTKERNELAPI ULONG TvPoolOutstandingBlocks(ULONG Tag);
NTKERNELAPI SIZE_T TvPoolOutstandingBytes(ULONG Tag);
NTKERNELAPI ULONG TvPoolTotalBlocks(void);
NTKERNELAPI SIZE_T TvPoolTotalBytes(void);
NTKERNELAPI VOID TvPoolFailNextAllocations(ULONG Count);
// Pool still allocated by code in [Base, Base+Size) (a driver's image: its
// DriverStart and DriverSize), one call of Visit per tag in tag order; the
// number of tags.
NTKERNELAPI ULONG TvPoolOutstandingFrom(PVOID Base, SIZE_T Size,
                                        VOID (*Visit)(ULONG Tag, ULONG Blocks, SIZE_T Bytes, PVOID Context),
                                        PVOID Context);
// The same for the next Count allocations with Tag only (0: any tag).
NTKERNELAPI VOID TvPoolFailNextAllocationsWithTag(ULONG Tag, ULONG Count);
// Lets the next Pass allocations with Tag (0: any tag) succeed, then fails
// one: the n-th allocation of an operation fails.
NTKERNELAPI VOID TvPoolFailAllocationAfter(ULONG Tag, ULONG Pass);
// Allocations still to fail under the fault hook.
NTKERNELAPI ULONG TvPoolPendingFailures(void);
// Stand-in only: the bytes of the last allocation of the machine's memory
// refused, by the host (a limit on the process's address space) or by the
// low-resources simulation (TVSIM_LOW_RESOURCES, platform/hostmem), 0 when
// there was none: of pool (a must-succeed type stops the machine instead),
// of a common buffer, of a loaded module's pages, or a driver image (its
// file's size, which ZwLoadDriver then refuses with
// STATUS_INSUFFICIENT_RESOURCES). The fault hook's failures are not
// counted. A program names by it what a failure that followed (a driver
// that does not start) was for.
NTKERNELAPI SIZE_T TvPoolLastRefused(void);

// Lookaside lists: fixed-size blocks kept on a free list of at most
// TV_LOOKASIDE_DEPTH entries and otherwise taken from and given back to
// pool through the list's allocate and free routines (ExAllocatePoolWithTag
// and ExFreePool when null). Blocks held on the free list still count as
// outstanding pool of the tag until the list is deleted.
#define TV_LOOKASIDE_DEPTH 4

typedef PVOID(NTAPI* PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID(NTAPI* PFREE_FUNCTION)(PVOID Buffer);

typedef struct _GENERAL_LOOKASIDE {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    ULONG LastTotalAllocates;
    ULONG LastAllocateMisses;
    ULONG Future[2];
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;
TV_I386_ASSERT(sizeof(GENERAL_LOOKASIDE) == 72, "GENERAL_LOOKASIDE");

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    KSPIN_LOCK Lock;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
TV_I386_ASSERT(sizeof(NPAGED_LOOKASIDE_LIST) == 80, "NPAGED_LOOKASIDE_LIST");

typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    FAST_MUTEX Lock;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;
TV_I386_ASSERT(sizeof(PAGED_LOOKASIDE_LIST) == 104, "PAGED_LOOKASIDE_LIST");

// Size is the block size (at least a pointer's); Flags and Depth are
// reserved on NT4 and ignored.
NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                       PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                       USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

NTKERNELAPI VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                      PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                      USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
