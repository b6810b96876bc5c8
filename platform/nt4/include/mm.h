// Memory manager: memory descriptor lists (MDLs), probing and locking of
// buffers, mapping locked pages, and the tracked user address range.
//
// User mode is a reserved region of this process (the user arena). Memory
// handed to user-mode code (TvUserAlloc) is committed inside it; anything
// outside committed arena pages, or outside a view mapped to user mode by
// MmMapLockedPages(UserMode), is not a valid user address. Kernel-mode
// addresses and system mappings are ordinary process addresses: the system
// address of a locked user page is that page's own address.
//
// Probe failures. NT raises an exception from MmProbeAndLockPages and
// ProbeForRead/ProbeForWrite, which callers catch with __try/__except.
// Driver code here is built without exceptions, so each of these routines
// has a form that returns the status instead: TvMmProbeAndLockPages,
// TvProbeForRead and TvProbeForWrite. The NT-named forms behave the same on
// success; on failure they raise the status (ExRaiseStatus: the machine stops
// with KMODE_EXCEPTION_NOT_HANDLED), as an unguarded probe of a bad user address
// does on NT.
#pragma once

#include "ntbase.h"

#define PAGE_SIZE 0x1000UL
#define PAGE_SHIFT 12
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)   \
    ((ULONG)((((ULONG_PTR)(Size)) >> PAGE_SHIFT) + \
             ((BYTE_OFFSET(Va) + BYTE_OFFSET(Size) + PAGE_SIZE - 1) >> PAGE_SHIFT)))

#define PFN_LIST_CORRUPT 0x0000004EUL

typedef ULONG PFN_NUMBER, *PPFN_NUMBER;

// A memory descriptor list; the page frame numbers of the described pages
// follow the header.
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;  // bytes of the header and its page array
    SHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the first byte in the first page
} MDL, *PMDL;
TV_I386_ASSERT(sizeof(MDL) == 28, "MDL header");

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_IO_SPACE 0x0800

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

struct _IRP;

#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetSystemAddressForMdl(Mdl)                                            \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) \
         ? ((Mdl)->MappedSystemVa)                                               \
         : MmMapLockedPages((Mdl), KernelMode))
// As above; null instead of a failure (this system never fails the map).
#define MmGetSystemAddressForMdlSafe(Mdl, Priority) MmGetSystemAddressForMdl(Mdl)

extern "C" {

// Allocates an MDL for the buffer (null when pool is short or the buffer
// spans more pages than an MDL can hold). With an IRP, the MDL becomes its
// MdlAddress (Secondary FALSE) or is chained after its last MDL.
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                                     struct _IRP* Irp);
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);

// Size of an MDL that describes Length bytes at Base.
NTKERNELAPI SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length);
// Fills an MDL header for Length bytes at Base (page array left unset).
NTKERNELAPI VOID NTAPI MmInitializeMdl(PMDL Mdl, PVOID Base, SIZE_T Length);

// Locks the pages of the MDL's buffer. With UserMode every byte must lie in
// committed user memory (writable for IoWriteAccess/IoModifyAccess); with
// KernelMode a buffer that reaches into the user arena must be committed
// there too. Locking an MDL that is already locked is a bug check.
NTKERNELAPI NTSTATUS NTAPI TvMmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
NTKERNELAPI VOID NTAPI MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Unlocks the pages and drops a system mapping of them.
NTKERNELAPI VOID NTAPI MmUnlockPages(PMDL Mdl);
// Fills the page array of an MDL over nonpaged pool and marks it so.
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL Mdl);

// Maps locked pages. KernelMode gives the system address (kept in the MDL).
// UserMode makes the buffer a user view: its address becomes a valid user
// address until MmUnmapLockedPages.
NTKERNELAPI PVOID NTAPI MmMapLockedPages(PMDL Mdl, KPROCESSOR_MODE AccessMode);
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl);

// Checks that a user buffer lies in valid user memory and is aligned. A zero
// length checks nothing. Failures: STATUS_DATATYPE_MISALIGNMENT,
// STATUS_ACCESS_VIOLATION.
NTKERNELAPI NTSTATUS NTAPI TvProbeForRead(const VOID* Address, SIZE_T Length, ULONG Alignment);
NTKERNELAPI NTSTATUS NTAPI TvProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment);
NTKERNELAPI VOID NTAPI ProbeForRead(const VOID* Address, SIZE_T Length, ULONG Alignment);
NTKERNELAPI VOID NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment);

// User memory (stand-in helpers). TvUserAlloc commits zeroed, page-aligned
// read/write pages in the user arena (null when the arena is full or Size is
// 0); TvUserFree gives them back, after which their addresses fail probes.
// Pages still locked by an MDL stay committed until unlocked.
NTKERNELAPI PVOID TvUserAlloc(SIZE_T Size);
NTKERNELAPI VOID TvUserFree(PVOID Address);
// Makes the pages of a user allocation read-only (TRUE) or writable again.
NTKERNELAPI NTSTATUS TvUserProtect(PVOID Address, BOOLEAN ReadOnly);
// Whether [Address, Address+Length) is valid user memory for the access.
NTKERNELAPI BOOLEAN TvIsUserRange(const VOID* Address, SIZE_T Length, BOOLEAN Write);
// Bounds of the user arena.
NTKERNELAPI PVOID TvUserArenaBase(void);
NTKERNELAPI SIZE_T TvUserArenaSize(void);

// Pages for a loaded module's image (stand-in helpers: the OS services' PE
// loader maps modules into them): Size bytes of whole pages, zero-filled,
// readable, writable and executable; null when memory is short, counted and
// refused as the machine's other memory is. Freed with the same Size.
NTKERNELAPI PVOID TvMmAllocateExecutable(SIZE_T Size);
NTKERNELAPI VOID TvMmFreeExecutable(PVOID Base, SIZE_T Size);

}  // extern "C"
