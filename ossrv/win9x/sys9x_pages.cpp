// C9xSys: page runs, their locks and physical addresses, and flat
// addresses of 16-bit pointers.
#include <cstring>

#include "sys9x.h"
#include "vmmmem.h"

namespace {

constexpr ULONG kPage = 4096;

#pragma pack(push, 1)
// Record behind the opaque pages pointer that callers hold. The methods cast that pointer without
// a lookup, so it must come from AllocPages or AllocContiguousPages and not yet be freed.
struct PageRun {
    LINADDR linear;
    DWORD physical;  // contiguous runs
    MEMHANDLE handle;
    ULONG size;  // bytes asked for
    ULONG pages;
    ULONG contiguous;
    // Stays 1 for a contiguous run, which is allocated locked; for other runs it counts nested
    // LockPages calls.
    USHORT lockCount;
    EXTENDED_DDS* table;  // while locked: the descriptor with its page table behind
    ULONG tableEntries;
    ULONG flags;
};
#pragma pack(pop)
static_assert(sizeof(PageRun) == 38, "a page-run record is 38 bytes");

// Dividing first avoids the overflow that adding 4095 to a large size could cause: 4096 gives 1
// page, 4097 gives 2.
ULONG PagesFor(ULONG size) { return size / kPage + (size % kPage ? 1 : 0); }

PageRun* NewRun(ULONG size, bool contiguous)
{
    // The upper limit keeps the rounded size within 32 bits: the largest size let through,
    // 0xFFFFEFFF, makes 0xFFFFF pages or 0xFFFFF000 bytes.
    if (size == 0 || size > 0xFFFFFFFFUL - kPage) return nullptr;
    auto* run = static_cast<PageRun*>(_HeapAllocate(sizeof(PageRun), HEAPZEROINIT));
    if (!run) return nullptr;
    run->size = size;
    run->pages = PagesFor(size);
    DWORD physical = 0;
    // Only the contiguous form asks for a physical address; the other run gets its addresses from
    // the page table that LockPages builds.
    run->handle = contiguous ? _PageAllocate(run->pages, PG_SYS, nullptr, 0, 0, 0x80000, &physical,
                                             PAGEUSEALIGN | PAGECONTIG | PAGEFIXED | PAGELOCKED, &run->linear)
                             : _PageAllocate(run->pages, PG_SYS, nullptr, 0, 0, 0x800000, nullptr, 0, &run->linear);
    if (!run->handle) {
        _HeapFree(run, 0);
        return nullptr;
    }
    run->physical = physical;
    run->contiguous = contiguous ? 1 : 0;
    run->lockCount = contiguous ? 1 : 0;
    return run;
}

// The entries start right behind the descriptor, one DWORD per page; valid only while the run is
// locked.
DWORD* PageTable(PageRun* run) { return reinterpret_cast<DWORD*>(run->table + 1); }

}  // namespace

void* C9xSys::AllocPages(ULONG size, ULONG flags)
{
    PageRun* run = NewRun(size, false);
    if (!run) return nullptr;
    // Kept so that FreePages can take the same page count off the same counters; the flags do not
    // change how the pages are allocated.
    run->flags = flags;
    if (flags & 1) m_LockedPages += run->pages;
    if (flags & 2) m_PageablePages += run->pages;
    return run;
}

void* C9xSys::AllocContiguousPages(ULONG size, ITvDevice*) { return NewRun(size, true); }

HRESULT C9xSys::FreePages(void* pages)
{
    auto* run = static_cast<PageRun*>(pages);
    if (!run) return E_POINTER;
    if (!run->contiguous) {
        if (run->flags & 1) m_LockedPages -= run->pages;
        if (run->flags & 2) m_PageablePages -= run->pages;
        if (run->lockCount > 0) {
            // Drops nested locks, so that the single UnlockPages call below reaches zero and
            // really releases the table and the lock.
            run->lockCount = 1;
            UnlockPages(run);
        }
    }
    // The pages go after the unlock, which still needs their linear address, and before the record
    // that holds their handle.
    _PageFree(run->handle, 0);
    _HeapFree(run, 0);
    return S_OK;
}

// The first lock pins the pages and builds the table of physical addresses; later ones only count,
// up to 0xFFFF. Contiguous runs are refused.
HRESULT C9xSys::LockPages(void* pages)
{
    auto* run = static_cast<PageRun*>(pages);
    if (!run) return E_POINTER;
    if (run->contiguous) return E_FAIL;
    if (run->lockCount > 0) {
        if (run->lockCount == 0xFFFF) return E_FAIL;
        ++run->lockCount;
        return S_OK;
    }
    // Linear address to page number, the unit the range calls below work in.
    const DWORD first = static_cast<DWORD>(run->linear >> 12);
    if (PageCheckLinRange(first, run->pages, 0) != run->pages || !LinPageLock(first, run->pages, 0)) return E_FAIL;
    const ULONG bytes = sizeof(EXTENDED_DDS) + run->pages * sizeof(DWORD);
    auto* dds = static_cast<EXTENDED_DDS*>(_HeapAllocate(bytes, HEAPZEROINIT));
    DWORD offset = 0;
    if (dds) {
        dds->DDS_size = run->pages * kPage;
        dds->DDS_linear = run->linear;
        dds->DDS_avail = static_cast<WORD>(run->pages);
    }
    // DDS_avail is a WORD, so a run of more than 0xFFFF pages is refused before its cut-off count
    // reaches VDMAD. Any failure here also undoes the page lock taken above.
    if (!dds || run->pages > 0xFFFF || !VDMAD_Scatter_Lock(Get_Cur_VM_Handle(), VDMAD_SCATTER_PTES, dds, &offset)) {
        if (dds) _HeapFree(dds, 0);
        LinPageUnLock(first, run->pages, 0);
        return E_FAIL;
    }
    run->table = dds;
    run->tableEntries = dds->DDS_used;
    run->lockCount = 1;
    return S_OK;
}

HRESULT C9xSys::UnlockPages(void* pages)
{
    auto* run = static_cast<PageRun*>(pages);
    if (!run) return E_POINTER;
    if (run->contiguous || run->lockCount == 0) return E_FAIL;
    // Nothing is released until the last of the nested locks goes; then the steps of LockPages are
    // undone in reverse order.
    if (--run->lockCount > 0) return S_OK;
    VDMAD_Scatter_Unlock(Get_Cur_VM_Handle(), 0, run->table);
    _HeapFree(run->table, 0);
    run->table = nullptr;
    run->tableEntries = 0;
    LinPageUnLock(static_cast<DWORD>(run->linear >> 12), run->pages, 0);
    return S_OK;
}

void* C9xSys::GetPageVirtAddr(void* pages)
{
    return pages ? reinterpret_cast<void*>(static_cast<PageRun*>(pages)->linear) : nullptr;
}

void* C9xSys::GetPageUserModeVirtAddr(void* pages) { return GetPageVirtAddr(pages); }

// Returns 0 for failure. A contiguous run is plain addition; another run must be locked and have a
// table entry for the page.
ULONG C9xSys::GetPagePhysAddr(void* pages, ULONG offset)
{
    auto* run = static_cast<PageRun*>(pages);
    // Offsets outside the run have no address.
    if (!run || offset >= run->pages * kPage) return 0;
    if (run->contiguous) return run->physical + offset;
    if (run->lockCount == 0 || !run->table || offset / kPage >= run->tableEntries) return 0;
    // The low 12 bits of an entry are not address bits. Offset 0x1234 is entry 1, remainder 0x234:
    // an entry of 0x00345067 gives 0x00345000 + 0x234 = 0x00345234.
    return (PageTable(run)[offset / kPage] & ~(kPage - 1)) + offset % kPage;
}

ULONG C9xSys::GetPageBusAddr(void* pages, ULONG offset, ITvDevice*) { return GetPagePhysAddr(pages, offset); }

// Whole pages, so it can exceed the size asked for: 5000 bytes report 8192.
ULONG C9xSys::GetPageRangeSize(void* pages) { return pages ? static_cast<PageRun*>(pages)->pages * kPage : 0; }

void C9xSys::FlushPageCache(void*, ULONG) {}

HRESULT C9xSys::MapFlat16BitPointer(ULONG pointer, ULONG* flat)
{
    if (!flat) return E_POINTER;
    // The high word is the selector, the low word the offset: 0x01370010 looks up selector 0x0137
    // and adds 0x10 to its base.
    const LINADDR base = _SelectorMapFlat(Get_Sys_VM_Handle(), static_cast<WORD>(pointer >> 16), 0);
    if (base == static_cast<LINADDR>(-1)) {
        *flat = 0;
        return E_FAIL;
    }
    *flat = static_cast<ULONG>(base + (pointer & 0xFFFF));
    return S_OK;
}
