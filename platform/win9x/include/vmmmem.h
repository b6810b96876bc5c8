// The VMM heap, page runs, page locks and DMA scatter locking.
//
// _HeapAllocate records every block it hands out; _HeapFree refuses an
// address it did not hand out (or already took back) instead of corrupting
// the heap. Page runs are page-aligned host memory with simulated physical
// pages: each page of a run owns one physical page number below the
// machine's physical memory size, contiguous runs own an aligned range.
#pragma once

#include "vmm.h"

#define HEAPZEROINIT 0x00000001UL

VXDAPI PVOID _HeapAllocate(DWORD nBytes, DWORD flags);
// Nonzero when the block was freed; 0 for an address not handed out.
VXDAPI DWORD _HeapFree(PVOID address, DWORD flags);
// Blocks currently allocated (tests, leak accounting).
VXDAPI DWORD Tv9xHeapBlocks(void);
// The bytes of the last allocation of the machine's memory refused (0:
// none), by the host or by the low-resources simulation (TVSIM_LOW_RESOURCES,
// platform/hostmem): of the heap, of page runs, or a VxD image (its file's
// size), which VXDLDR then refuses with VXDLDR_ERR_OUT_OF_MEMORY.
VXDAPI SIZE_T Tv9xLastRefused(void);

#define PG_SYS 1
#define PAGE_SIZE_9X 4096UL
#define PAGEZEROINIT 0x00000001UL
#define PAGEUSEALIGN 0x00000002UL
#define PAGECONTIG 0x00000004UL
#define PAGEFIXED 0x00000008UL
#define PAGELOCKED 0x00000080UL

typedef DWORD MEMHANDLE;

// Allocates nPages pages and returns the run's handle (0 on failure) and
// its linear address in *linear. PAGECONTIG asks for physically contiguous
// pages (it needs PAGEUSEALIGN and PAGEFIXED); the physical base is then
// returned in *physAddr, aligned to (alignMask + 1) pages, with every page
// between minPhys and maxPhys (page numbers, maxPhys exclusive). Memory is
// always zero-filled. Runs allocated with PAGELOCKED or PAGECONTIG start
// locked.
VXDAPI MEMHANDLE _PageAllocate(DWORD nPages, DWORD pType, VMHANDLE vm, DWORD alignMask, DWORD minPhys, DWORD maxPhys,
                               DWORD* physAddr, DWORD flags, LINADDR* linear);
// Nonzero when the run was freed; 0 for an unknown handle.
VXDAPI DWORD _PageFree(MEMHANDLE hMem, DWORD flags);

// Page numbers (linear address >> 12) of ring-0 page runs.
// PageCheckLinRange returns how many of the nPages starting at linPgNum
// belong to one allocated run (0 when the first does not).
VXDAPI DWORD PageCheckLinRange(DWORD linPgNum, DWORD nPages, DWORD flags);
// Lock counts per page; nonzero on success, 0 when any page is not
// allocated (nothing changes then) or, for unlock, not locked.
VXDAPI DWORD LinPageLock(DWORD linPgNum, DWORD nPages, DWORD flags);
VXDAPI DWORD LinPageUnLock(DWORD linPgNum, DWORD nPages, DWORD flags);
// Lock count of the page holding `linear` (tests).
VXDAPI DWORD Tv9xPageLockCount(LINADDR linear);

// Extended DMA descriptor: the region is DDS_linear, DDS_size bytes. With
// flag bit 0 the physical page table follows the record: DDS_avail entries,
// of which DDS_used are filled, each the page's physical address with the
// present bit.
typedef struct {
    DWORD DDS_size;
    LINADDR DDS_linear;
    WORD DDS_seg;
    WORD DDS_bufferID;
    WORD DDS_avail;
    WORD DDS_used;
} EXTENDED_DDS;

#define VDMAD_SCATTER_PTES 0x00000001UL
#define VDMAD_PTE_PRESENT 0x00000001UL

// Locks the region's pages and fills the page table; nonzero on success.
// *pteOffset is the region's offset in its first page. Fails when the table
// has too few entries or the region is not allocated; nothing stays locked
// then.
VXDAPI DWORD VDMAD_Scatter_Lock(VMHANDLE vm, DWORD flags, EXTENDED_DDS* dds, DWORD* pteOffset);
VXDAPI DWORD VDMAD_Scatter_Unlock(VMHANDLE vm, DWORD flags, EXTENDED_DDS* dds);

// The machine's physical memory in pages (default 16,384: 64 MB); takes
// effect for later allocations.
VXDAPI VOID Tv9xSetPhysicalPages(DWORD pages);
// Page runs currently allocated (tests, leak accounting).
VXDAPI DWORD Tv9xPageRuns(void);

// Pages for a loaded module's image (the OS services' PE loader maps
// modules into them): size bytes of whole pages, zero-filled, readable,
// writable and executable; null when memory is short. Freed with the same
// size.
VXDAPI PVOID Tv9xAllocateExecutable(SIZE_T size);
VXDAPI VOID Tv9xFreeExecutable(PVOID base, SIZE_T size);
