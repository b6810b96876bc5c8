// Memory manager: the user arena, MDLs, probing, locking and mapping.
#include "mm.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "expool.h"
#include "hostmem.h"
#include "iop.h"
#include "keinternal.h"
#include "verifier.h"

namespace {

constexpr ULONG kMdlTag = IopTag("Mdl ");
constexpr SIZE_T kArenaSize = 32UL << 20;
// With 4 KB pages this makes 32 MB / 4 KB = 8192 entries in each per-page table of the arena.
constexpr SIZE_T kArenaPages = kArenaSize >> PAGE_SHIFT;

enum PageState : UCHAR {
    kFree = 0,
    kReadWrite,
    kReadOnly,
    // The page keeps its protection and contents so that the MDL's holder can go on using it, but
    // probes reject it and TvUserAlloc cannot hand it out until the last unlock turns it into
    // kFree.
    kReleased,  // freed by its owner but still locked by an MDL: no longer user memory
    kGuard,     // the never-committed page after each block
};

// The lock guards every field below it. The three vectors run in parallel, indexed by page number
// from base, and must agree with the protection set by mprotect: a page marked kReadWrite or
// kReadOnly is accessible, a kFree or kGuard page is not. A block's guard page is not counted in
// allocations.
struct Arena {
    std::mutex lock;
    UCHAR* base = nullptr;
    std::vector<UCHAR> state;
    // Counts MDL locks per page, since several MDLs may cover the same page at once.
    std::vector<USHORT> locks;
    std::vector<UCHAR> dirty;                // free pages that held user memory, wiped when handed out again
    std::map<SIZE_T, SIZE_T> allocations;    // first page -> page count
    std::multimap<ULONG_PTR, SIZE_T> views;  // user views of locked pages: address -> length
};

// The static initializer runs once even if several threads arrive together. The arena is never
// deleted, so it stays usable while the process shuts down. Mapping with PROT_NONE only reserves
// address space; TvUserAlloc opens pages as it hands them out.
Arena& TheArena()
{
    static Arena* arena = [] {
        auto* a = new Arena;
        void* p = mmap(nullptr, kArenaSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) TvKeNoRoom("32 MB of address space for its user programs", errno);
        a->base = static_cast<UCHAR*>(p);
        a->state.assign(kArenaPages, kFree);
        a->locks.assign(kArenaPages, 0);
        a->dirty.assign(kArenaPages, 0);
        return a;
    }();
    return *arena;
}

// Page range [first, last] of the arena that [va, va+len) touches; false when
// the range lies wholly outside the arena. *inside tells whether it lies
// wholly inside.
bool ArenaPages(Arena& a, ULONG_PTR va, SIZE_T len, SIZE_T* first, SIZE_T* last, bool* inside)
{
    ULONG_PTR lo = reinterpret_cast<ULONG_PTR>(a.base);
    ULONG_PTR hi = lo + kArenaSize;
    // An empty range is treated as one byte so that it still has a first and a last page.
    ULONG_PTR end = va + (len ? len : 1);
    // On wraparound the end is pinned to the top of the address space, so the comparisons below
    // still hold.
    if (end < va) end = ~ULONG_PTR(0);
    if (end <= lo || va >= hi) return false;
    *inside = va >= lo && end <= hi;
    // Clip to the arena, then convert to page numbers. The end is exclusive, hence the "- 1" for
    // the last page: with 4 KB pages, a 2-byte range at offset 0x1FFF ends at 0x2001 and yields
    // pages 1 and 2.
    ULONG_PTR from = va < lo ? lo : va;
    ULONG_PTR to = end > hi ? hi : end;
    *first = (from - lo) >> PAGE_SHIFT;
    *last = (to - 1 - lo) >> PAGE_SHIFT;
    return true;
}

// The range must fit in a single view; adjoining views are not joined. Views are sorted by
// address, so the scan stops at the first one that starts beyond va. The sum va + len must not
// wrap, which UserRangeLocked checks beforehand. The arena lock must be held.
bool InView(Arena& a, ULONG_PTR va, SIZE_T len)
{
    for (auto it = a.views.begin(); it != a.views.end() && it->first <= va; ++it) {
        if (va + len <= it->first + it->second) return true;
    }
    return false;
}

// Whether [va, va+len) is valid user memory; called with the arena lock held.
bool UserRangeLocked(Arena& a, ULONG_PTR va, SIZE_T len, bool write)
{
    if (len == 0) return true;
    if (va + len < va) return false;
    SIZE_T first, last;
    bool inside;
    // Addresses wholly outside the arena count as user memory only where MmMapLockedPages has
    // recorded a view over them.
    if (!ArenaPages(a, va, len, &first, &last, &inside)) return InView(a, va, len);
    // A range that straddles the arena's edge is refused even if its inner part is valid.
    if (!inside) return false;
    // One bad page fails the whole range. Free, released and guard pages fall through to the
    // refusal, as does a read-only page when writing.
    for (SIZE_T p = first; p <= last; ++p) {
        if (a.state[p] == kReadWrite) continue;
        if (a.state[p] == kReadOnly && !write) continue;
        return false;
    }
    return true;
}

// Pages given back are made inaccessible at once and wiped only when handed
// out again: no madvise per free, which is a TLB shootdown across the
// machine's threads now and a fresh page fault later, for every period's
// request buffers.
void Decommit(Arena& a, SIZE_T first, SIZE_T count)
{
    mprotect(a.base + (first << PAGE_SHIFT), count << PAGE_SHIFT, PROT_NONE);
    for (SIZE_T i = first; i < first + count; ++i) {
        a.state[i] = kFree;
        a.dirty[i] = 1;
    }
}

// A page's frame number here is simply its virtual page number, as user and kernel share one
// address space. With 4 KB pages, StartVa 0x7000, offset 0xF00 and 0x200 bytes span two pages,
// giving 7 and 8. The MDL must have been sized by MmSizeOfMdl for the same range, or the array
// overruns.
void FillPfns(PMDL mdl)
{
    ULONG_PTR page = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    ULONG n = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < n; ++i) pfn[i] = page + i;
}

}  // namespace

extern "C" {

// The size depends on the offset within the page as well as the length: with 4 KB pages, 0x200
// bytes at offset 0 need one PFN entry, but at offset 0xF00 they need two.
SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

// Mdl must point to at least MmSizeOfMdl(Base, Length) bytes. The PFN array behind the header is
// left unset; it is filled when the pages are locked or by MmBuildMdlForNonPagedPool.
VOID NTAPI MmInitializeMdl(PMDL Mdl, PVOID Base, SIZE_T Length)
{
    Mdl->Next = nullptr;
    Mdl->Size = static_cast<SHORT>(MmSizeOfMdl(Base, Length));
    Mdl->MdlFlags = 0;
    Mdl->Process = nullptr;
    Mdl->MappedSystemVa = nullptr;
    Mdl->StartVa = PAGE_ALIGN(Base);
    Mdl->ByteCount = static_cast<ULONG>(Length);
    Mdl->ByteOffset = BYTE_OFFSET(Base);
}

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    // The MDL's Size field is 16 bits: larger buffers cannot be described.
    if (reinterpret_cast<ULONG_PTR>(VirtualAddress) + Length < reinterpret_cast<ULONG_PTR>(VirtualAddress))
        return nullptr;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // Size is a signed SHORT, so 0x7FFF is the ceiling. With 8-byte PFN entries and 4 KB pages
    // that is a little over 4000 pages, just under 16 MB.
    if (size > 0x7FFF) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
    if (!mdl) return nullptr;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    // Set after MmInitializeMdl, which clears the flags.
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    // A primary MDL becomes the head of the IRP's chain. A secondary one goes at the tail, so the
    // chain keeps the order of allocation, and becomes the head if there is none yet.
    if (Irp) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL tail = Irp->MdlAddress;
            if (!tail) {
                Irp->MdlAddress = mdl;
            } else {
                while (tail->Next) tail = tail->Next;
                tail->Next = mdl;
            }
        }
    }
    return mdl;
}

// Frees this one MDL and does not follow Next. Pages must be unlocked first, since the MDL is the
// only record of which lock counts to take back.
VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) KeBugCheckEx(PFN_LIST_CORRUPT, 0x1, reinterpret_cast<ULONG_PTR>(Mdl), 0, 0);
    ExFreePoolWithTag(Mdl, kMdlTag);
}

// Reports a bad range by status, where MmProbeAndLockPages raises it. Checking the range and
// raising the lock counts happen under one hold of the arena lock, so TvUserFree cannot take the
// pages away in between. On failure neither the MDL nor any count has changed.
NTSTATUS NTAPI TvMmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))
        KeBugCheckEx(PFN_LIST_CORRUPT, 0x2, reinterpret_cast<ULONG_PTR>(Mdl), Mdl->MdlFlags, 0);
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(Mdl));
    SIZE_T len = Mdl->ByteCount;
    bool write = Operation != IoReadAccess;
    Arena& a = TheArena();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        SIZE_T first = 0, last = 0;
        bool inside = false;
        // An empty MDL locks no page; MmUnlockPages makes the same test, which keeps the counts
        // balanced.
        bool inArena = len != 0 && ArenaPages(a, va, len, &first, &last, &inside);
        // Pageable memory (user pages, paged pool) may fault in: not above
        // APC_LEVEL; nothing above DISPATCH_LEVEL.
        const KIRQL irql = KeGetCurrentIrql();
        const bool pageable =
            AccessMode == UserMode || inArena || tvke::IsPagedAddress(reinterpret_cast<const void*>(va), len);
        if (irql > DISPATCH_LEVEL || (irql > APC_LEVEL && pageable))
            KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, TV_VERIFIER_PROBE_IRQL, reinterpret_cast<ULONG_PTR>(Mdl),
                         irql, AccessMode);
        // Kernel callers are checked too when the range touches the arena, because its pages may
        // be inaccessible or already freed.
        if (AccessMode == UserMode || inArena) {
            if (!UserRangeLocked(a, va, len, write)) return STATUS_ACCESS_VIOLATION;
        }
        if (inArena) {
            for (SIZE_T p = first; p <= last; ++p) ++a.locks[p];
        }
    }
    if (AccessMode == KernelMode) tvke::NotePagedPagesLocked(Mdl, reinterpret_cast<const void*>(va), len);
    FillPfns(Mdl);
    Mdl->MdlFlags |= MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0);
    // Non-null marks a lock taken for user mode; the arena's address merely serves as the marker.
    Mdl->Process = AccessMode == UserMode ? &TheArena() : nullptr;
    return STATUS_SUCCESS;
}

VOID NTAPI MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    NTSTATUS status = TvMmProbeAndLockPages(Mdl, AccessMode, Operation);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

// The page range is worked out again from the MDL, so its address and ByteCount must not change
// while it is locked. The descriptor itself stays valid and can be locked again or freed.
VOID NTAPI MmUnlockPages(PMDL Mdl)
{
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED))
        KeBugCheckEx(PFN_LIST_CORRUPT, 0x3, reinterpret_cast<ULONG_PTR>(Mdl), 0, 0);
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(Mdl));
    Arena& a = TheArena();
    {
        std::lock_guard<std::mutex> guard(a.lock);
        SIZE_T first, last;
        bool inside;
        if (Mdl->ByteCount != 0 && ArenaPages(a, va, Mdl->ByteCount, &first, &last, &inside)) {
            for (SIZE_T p = first; p <= last; ++p) {
                // The last unlock of a page whose block was freed meanwhile completes the work
                // that TvUserFree had to put off.
                if (--a.locks[p] == 0 && a.state[p] == kReleased) Decommit(a, p, 1);
            }
        }
    }
    tvke::NotePagedPagesUnlocked(Mdl);
    // A kernel mapping ends with the lock, but user views stay recorded until MmUnmapLockedPages
    // removes them.
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    Mdl->MappedSystemVa = nullptr;
    Mdl->Process = nullptr;
}

// Nonpaged pool needs no lock counts. The flag lets MmMapLockedPages accept the MDL without a
// lock, and makes an attempt to probe and lock it a bug check.
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL Mdl)
{
    FillPfns(Mdl);
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Nothing is remapped: both modes get the buffer's own address. A user mapping only adds a view,
// which makes later probes of that address succeed outside the arena. Each user mapping adds its
// own entry, so each needs its own unmap.
PVOID NTAPI MmMapLockedPages(PMDL Mdl, KPROCESSOR_MODE AccessMode)
{
    if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        KeBugCheckEx(PFN_LIST_CORRUPT, 0x4, reinterpret_cast<ULONG_PTR>(Mdl), Mdl->MdlFlags, 0);
    PVOID va = MmGetMdlVirtualAddress(Mdl);
    if (AccessMode == KernelMode) {
        if (!(Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
            Mdl->MappedSystemVa = va;
            Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        }
        return va;
    }
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    a.views.emplace(reinterpret_cast<ULONG_PTR>(va), Mdl->ByteCount);
    return va;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl)
{
    if ((Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == Mdl->MappedSystemVa) {
        Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        Mdl->MappedSystemVa = nullptr;
        return;
    }
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    auto range = a.views.equal_range(reinterpret_cast<ULONG_PTR>(BaseAddress));
    // Several views may start at one address, so the length picks the entry. Just one is erased,
    // leaving equal mappings in force; if none matches, nothing happens.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == Mdl->ByteCount) {
            a.views.erase(it);
            return;
        }
    }
}

// Alignment must be a power of two for the mask to work: address 0x1002 with alignment 4 leaves
// 0x1002 & 3 = 2 and is refused. A zero length succeeds before the address is looked at.
NTSTATUS NTAPI TvProbeForRead(const VOID* Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0) return STATUS_SUCCESS;
    if (Alignment > 1 && (reinterpret_cast<ULONG_PTR>(Address) & (Alignment - 1))) return STATUS_DATATYPE_MISALIGNMENT;
    return TvIsUserRange(Address, Length, FALSE) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

// Differs from TvProbeForRead in that pages made read-only by TvUserProtect are refused.
NTSTATUS NTAPI TvProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0) return STATUS_SUCCESS;
    if (Alignment > 1 && (reinterpret_cast<ULONG_PTR>(Address) & (Alignment - 1))) return STATUS_DATATYPE_MISALIGNMENT;
    return TvIsUserRange(Address, Length, TRUE) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

VOID NTAPI ProbeForRead(const VOID* Address, SIZE_T Length, ULONG Alignment)
{
    NTSTATUS status = TvProbeForRead(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

VOID NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment)
{
    NTSTATUS status = TvProbeForWrite(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

// With 4 KB pages, 5000 bytes round up to 2 pages, so the search needs 3 free pages in a row. It
// stops with p on the third, which becomes the guard, and the block starts at p - 2. A request for
// the whole arena fails, as no page is left for the guard.
PVOID TvUserAlloc(SIZE_T Size)
{
    if (Size == 0 || Size > kArenaSize) return nullptr;
    SIZE_T pages = ROUND_TO_PAGES(Size) >> PAGE_SHIFT;
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    // First fit over free pages. Each block keeps the page after it as a
    // guard, so that an overrun of one user buffer never reaches another.
    SIZE_T run = 0;
    for (SIZE_T p = 0; p < kArenaPages; ++p) {
        run = a.state[p] == kFree ? run + 1 : 0;
        if (run < pages + 1) continue;
        SIZE_T first = p - pages;
        UCHAR* addr = a.base + (first << PAGE_SHIFT);
        // Must come before the wipe below, which writes to the pages. If it fails, no table has
        // been changed yet.
        if (mprotect(addr, pages << PAGE_SHIFT, PROT_READ | PROT_WRITE) != 0) return nullptr;
        for (SIZE_T i = first; i < first + pages; ++i) {
            a.state[i] = kReadWrite;
            if (a.dirty[i] != 0) std::memset(a.base + (i << PAGE_SHIFT), 0, PAGE_SIZE);  // zeroed, as new memory is
            a.dirty[i] = 0;
        }
        a.state[p] = kGuard;
        a.allocations[first] = pages;
        return addr;
    }
    return nullptr;
}

// Address must be the start of a block; anything else, including a block already freed, is
// ignored.
VOID TvUserFree(PVOID Address)
{
    if (!Address) return;
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    // An address below the base wraps to a huge offset, which the kArenaSize test then rejects.
    ULONG_PTR off = reinterpret_cast<ULONG_PTR>(Address) - reinterpret_cast<ULONG_PTR>(a.base);
    auto it = a.allocations.find(off >> PAGE_SHIFT);
    if (off >= kArenaSize || BYTE_OFFSET(off) != 0 || it == a.allocations.end()) return;
    // Runs of pages no MDL holds are given back in one call each.
    const SIZE_T end = it->first + it->second;
    // In a block of 4 pages with page 1 locked, page 0 is given back, page 1 becomes kReleased,
    // and pages 2 and 3 go back in one call.
    for (SIZE_T p = it->first; p < end;) {
        if (a.locks[p]) {
            a.state[p++] = kReleased;
            continue;
        }
        SIZE_T run = 1;
        while (p + run < end && a.locks[p + run] == 0) ++run;
        Decommit(a, p, run);
        p += run;
    }
    // The guard was never opened, so a change of state is enough.
    a.state[it->first + it->second] = kFree;
    a.allocations.erase(it);
}

// Works on a whole block, named by its start address. The states change only after mprotect
// succeeds, so that probes agree with what the host enforces.
NTSTATUS TvUserProtect(PVOID Address, BOOLEAN ReadOnly)
{
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    ULONG_PTR off = reinterpret_cast<ULONG_PTR>(Address) - reinterpret_cast<ULONG_PTR>(a.base);
    auto it = a.allocations.find(off >> PAGE_SHIFT);
    if (off >= kArenaSize || BYTE_OFFSET(off) != 0 || it == a.allocations.end()) return STATUS_INVALID_PARAMETER;
    UCHAR* addr = a.base + (it->first << PAGE_SHIFT);
    if (mprotect(addr, it->second << PAGE_SHIFT, ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE) != 0)
        return STATUS_INVALID_PARAMETER;
    for (SIZE_T p = it->first; p < it->first + it->second; ++p) a.state[p] = ReadOnly ? kReadOnly : kReadWrite;
    return STATUS_SUCCESS;
}

// The answer holds only for the moment of the call; to keep pages from being reused afterwards,
// lock them through an MDL.
BOOLEAN TvIsUserRange(const VOID* Address, SIZE_T Length, BOOLEAN Write)
{
    Arena& a = TheArena();
    std::lock_guard<std::mutex> guard(a.lock);
    return UserRangeLocked(a, reinterpret_cast<ULONG_PTR>(Address), Length, Write != FALSE);
}

PVOID TvUserArenaBase(void) { return TheArena().base; }

SIZE_T TvUserArenaSize(void) { return kArenaSize; }

PVOID TvMmAllocateExecutable(SIZE_T Size) { return TvHostMemoryMapExecutable(Size); }

VOID TvMmFreeExecutable(PVOID Base, SIZE_T Size) { TvHostMemoryUnmapExecutable(Base, Size); }

}  // extern "C"
