// Page runs with simulated physical pages, page locks and DMA scatter
// locking.
#include "vmmmem.h"

#include "hostmem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Hands out page runs backed by host memory, gives each page a simulated physical page number and
// counts its locks. _PageAllocate files a run by handle and by first linear page; _PageFree goes
// by handle, while the lock, check and scatter calls find the run by page number. They share one
// state behind a mutex, and the helpers that take PageState& expect the caller to hold it. A range
// to lock or unlock must lie in a single run, and it succeeds or fails as a whole.
struct PageRun {
    BYTE* Memory;
    DWORD FirstPage;  // linear page number
    DWORD Pages;
    bool Contiguous;
    std::vector<DWORD> Phys;   // physical page number of each page
    std::vector<DWORD> Locks;  // lock count of each page
};

// Runs and ByPage must change together under Lock: RunOf follows a handle from one into the other
// with at, which throws if the run is gone.
struct PageState {
    std::mutex Lock;
    std::map<MEMHANDLE, PageRun> Runs;
    std::map<DWORD, MEMHANDLE> ByPage;  // first linear page -> handle
    // Indexed by physical page number. 16384 pages of 4 KB make 64 MB until Tv9xSetPhysicalPages
    // changes it.
    std::vector<bool> PhysUsed = std::vector<bool>(16384, false);
    // Handles count up and are not given back, so a stale one does not name a newer run.
    MEMHANDLE NextHandle = 0x1000;
};

PageState& Pages()
{
    static PageState s;
    return s;
}

// 0x100 pages of 4 KB are the first megabyte.
constexpr DWORD kFirstRunPage = 0x100;

// The run holding linear page `page`, or null.
PageRun* RunOf(PageState& s, DWORD page)
{
    // The run before the first one that starts beyond page is the only candidate. With runs of 4
    // pages at 0x500 and 0x600, page 0x502 has offset 2 and is found; page 0x504 has offset 4,
    // past the end, and gives null.
    auto it = s.ByPage.upper_bound(page);
    if (it == s.ByPage.begin()) return nullptr;
    --it;
    PageRun& r = s.Runs.at(it->second);
    return page - r.FirstPage < r.Pages ? &r : nullptr;
}

// The caller keeps first + count within PhysUsed, whose indexing is unchecked.
bool PhysFree(const PageState& s, DWORD first, DWORD count)
{
    for (DWORD i = 0; i < count; ++i)
        if (s.PhysUsed[first + i]) return false;
    return true;
}

// Picks physical pages for a run; false when memory below maxPhys is short.
bool TakePhys(PageState& s, PageRun& r, DWORD alignMask, DWORD minPhys, DWORD maxPhys)
{
    // The first megabyte belongs to the V86 machines; no run gets page 0.
    minPhys = std::max<DWORD>(minPhys, kFirstRunPage);
    // maxPhys is exclusive and cut to the memory simulated, which keeps the indexes below in
    // range.
    const DWORD top = std::min<DWORD>(maxPhys, static_cast<DWORD>(s.PhysUsed.size()));
    if (r.Contiguous) {
        // 64-bit arithmetic: an alignment near 2^32 must not wrap.
        const ULONGLONG align = static_cast<ULONGLONG>(alignMask) + 1;
        // The first fit from minPhys rounded up to the alignment: with minPhys 0x105 and alignMask
        // 0xF the tries are 0x110, 0x120 and so on.
        for (ULONGLONG base = (minPhys + align - 1) / align * align; base + r.Pages <= top; base += align) {
            const DWORD b = static_cast<DWORD>(base);
            if (PhysFree(s, b, r.Pages)) {
                for (DWORD i = 0; i < r.Pages; ++i) {
                    s.PhysUsed[b + i] = true;
                    r.Phys.push_back(b + i);
                }
                return true;
            }
        }
        return false;
    }
    // A run that need not be contiguous takes the lowest free pages, with gaps. None is marked
    // used until enough are found, so a shortage leaves PhysUsed as it was.
    for (DWORD p = minPhys; p < top && r.Phys.size() < r.Pages; ++p)
        if (!s.PhysUsed[p]) r.Phys.push_back(p);
    if (r.Phys.size() < r.Pages) {
        r.Phys.clear();
        return false;
    }
    for (DWORD p : r.Phys) s.PhysUsed[p] = true;
    return true;
}

// Sets *run only on success. Comparing with the pages left avoids a sum that could wrap: in a run
// of 8 pages, a range from offset 5 may have 3 pages but not 4.
bool RangeAllocated(PageState& s, DWORD page, DWORD nPages, PageRun** run)
{
    PageRun* r = RunOf(s, page);
    if (!r || nPages == 0 || nPages > r->Pages - (page - r->FirstPage)) return false;
    *run = r;
    return true;
}

// Drops one lock from each page, or none when any page is not locked.
bool UnlockPages(PageRun* r, DWORD page, DWORD nPages)
{
    // The caller has checked the range with RangeAllocated; Locks is indexed unchecked.
    const DWORD first = page - r->FirstPage;
    for (DWORD i = 0; i < nPages; ++i)
        if (r->Locks[first + i] == 0) return false;
    for (DWORD i = 0; i < nPages; ++i) --r->Locks[first + i];
    return true;
}

}  // namespace

// Returns the handle, or 0 with *linear set to 0. *physAddr is written for contiguous runs only.
VXDAPI MEMHANDLE _PageAllocate(DWORD nPages, DWORD pType, VMHANDLE /*vm*/, DWORD alignMask, DWORD minPhys,
                               DWORD maxPhys, DWORD* physAddr, DWORD flags, LINADDR* linear)
{
    if (linear) *linear = 0;
    const bool contiguous = (flags & PAGECONTIG) != 0;
    // The limit keeps the byte size within 32 bits: 0x10000 pages are 0x10000000 bytes.
    if (nPages == 0 || nPages > 0x10000 || pType != PG_SYS) return 0;
    // Contiguous runs are fixed and aligned; the alignment is a power of two.
    if (contiguous && ((flags & (PAGEUSEALIGN | PAGEFIXED)) != (PAGEUSEALIGN | PAGEFIXED) ||
                       ((alignMask + 1) & alignMask) != 0 || !physAddr))
        return 0;
    // The low-resources simulation refuses as the host does.
    const bool granted = TvHostMemoryGranted() != 0;
    // The memory must start on a page boundary, since a run is looked up by its address shifted
    // right by 12.
    BYTE* mem = granted ? static_cast<BYTE*>(std::aligned_alloc(PAGE_SIZE_9X, nPages * PAGE_SIZE_9X)) : nullptr;
    if (!mem) {
        TvHostMemoryRefused(TvHostPages, nPages * PAGE_SIZE_9X, nullptr, !granted);
        return 0;
    }
    std::memset(mem, 0, nPages * PAGE_SIZE_9X);
    PageRun r{mem, static_cast<DWORD>(reinterpret_cast<LINADDR>(mem) >> 12), nPages, contiguous, {}, {}};
    // A contiguous run starts with one lock on each page, as if PAGELOCKED were given, and
    // Tv9xPageLockCount includes it.
    const DWORD initialLock = (contiguous || (flags & PAGELOCKED)) ? 1 : 0;
    r.Locks.assign(nPages, initialLock);
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    if (!TakePhys(s, r, contiguous ? alignMask : 0, minPhys, maxPhys)) {
        // PageRun does not own its memory, so a run that is not filed must be freed by hand.
        std::free(mem);
        return 0;
    }
    // Read before the move below empties r. Page 0x110 gives the address 0x110000.
    if (contiguous) *physAddr = r.Phys[0] * PAGE_SIZE_9X;
    const MEMHANDLE h = s.NextHandle++;
    s.ByPage[r.FirstPage] = h;
    s.Runs.emplace(h, std::move(r));
    if (linear) *linear = reinterpret_cast<LINADDR>(mem);
    return h;
}

// Returns 1, or 0 for an unknown handle, so freeing a handle twice changes nothing.
VXDAPI DWORD _PageFree(MEMHANDLE hMem, DWORD /*flags*/)
{
    PageState& s = Pages();
    BYTE* mem = nullptr;
    {
        std::lock_guard<std::mutex> g(s.Lock);
        auto it = s.Runs.find(hMem);
        if (it == s.Runs.end()) return 0;
        for (DWORD p : it->second.Phys)
            if (p < s.PhysUsed.size()) s.PhysUsed[p] = false;
        mem = it->second.Memory;
        s.ByPage.erase(it->second.FirstPage);
        s.Runs.erase(it);
    }
    // Freed only after the run has left both maps: the host may hand the same address to another
    // allocation at once, and its entry must not meet the old one.
    std::free(mem);
    return 1;
}

// Counts how many pages of the range, from its first on, lie in that page's run. In a run of 8
// pages, 10 pages from offset 5 give 3; a run that follows directly is not counted.
VXDAPI DWORD PageCheckLinRange(DWORD linPgNum, DWORD nPages, DWORD /*flags*/)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    PageRun* r = RunOf(s, linPgNum);
    if (!r) return 0;
    return std::min(nPages, r->Pages - (linPgNum - r->FirstPage));
}

// Locks are counted, so each call needs its own LinPageUnLock over the same pages.
VXDAPI DWORD LinPageLock(DWORD linPgNum, DWORD nPages, DWORD /*flags*/)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    PageRun* r;
    if (!RangeAllocated(s, linPgNum, nPages, &r)) return 0;
    for (DWORD i = 0; i < nPages; ++i) ++r->Locks[linPgNum - r->FirstPage + i];
    return 1;
}

VXDAPI DWORD LinPageUnLock(DWORD linPgNum, DWORD nPages, DWORD /*flags*/)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    PageRun* r;
    return RangeAllocated(s, linPgNum, nPages, &r) && UnlockPages(r, linPgNum, nPages) ? 1 : 0;
}

VXDAPI DWORD Tv9xPageLockCount(LINADDR linear)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    const DWORD page = static_cast<DWORD>(linear >> 12);
    PageRun* r = RunOf(s, page);
    return r ? r->Locks[page - r->FirstPage] : 0;
}

namespace {

// Pages of the region [linear, linear + size): first page number and count.
bool RegionPages(const EXTENDED_DDS* dds, DWORD* first, DWORD* count)
{
    if (!dds || dds->DDS_size == 0) return false;
    // Worked out in 64 bits so that a region near the top of the address space does not wrap.
    // Linear 0x1FF0 with size 0x20 ends at 0x2010 and touches pages 1 and 2, a count of 2.
    const ULONGLONG end = static_cast<ULONGLONG>(dds->DDS_linear) + dds->DDS_size;
    if (end > 0x100000000ULL) return false;
    *first = static_cast<DWORD>(dds->DDS_linear >> 12);
    *count = static_cast<DWORD>(((end + PAGE_SIZE_9X - 1) >> 12) - *first);
    return true;
}

}  // namespace

VXDAPI DWORD VDMAD_Scatter_Lock(VMHANDLE /*vm*/, DWORD flags, EXTENDED_DDS* dds, DWORD* pteOffset)
{
    DWORD first, count;
    if (!(flags & VDMAD_SCATTER_PTES) || !RegionPages(dds, &first, &count)) return 0;
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    PageRun* r;
    // Both tests come before the first lock is taken, so a refusal leaves the counts alone.
    if (!RangeAllocated(s, first, count, &r) || count > dds->DDS_avail) return 0;
    // The page table follows the descriptor directly, so the caller's block must have room there
    // for DDS_avail entries.
    DWORD* table = reinterpret_cast<DWORD*>(dds + 1);
    for (DWORD i = 0; i < count; ++i) {
        const DWORD idx = first - r->FirstPage + i;
        ++r->Locks[idx];
        // Physical page 0x123 gives 0x123000, whose low 12 bits are free for the present flag.
        table[i] = r->Phys[idx] * PAGE_SIZE_9X | VDMAD_PTE_PRESENT;
    }
    dds->DDS_used = static_cast<WORD>(count);
    // The entries hold page addresses only, so the caller needs the start within the first page:
    // linear 0x1FF0 gives 0xFF0.
    if (pteOffset) *pteOffset = static_cast<DWORD>(dds->DDS_linear & (PAGE_SIZE_9X - 1));
    return 1;
}

// Finds the pages again from DDS_linear and DDS_size and does not read the table, so both fields
// must be as they were at the lock.
VXDAPI DWORD VDMAD_Scatter_Unlock(VMHANDLE /*vm*/, DWORD /*flags*/, EXTENDED_DDS* dds)
{
    DWORD first, count;
    if (!RegionPages(dds, &first, &count)) return 0;
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    PageRun* r;
    return RangeAllocated(s, first, count, &r) && UnlockPages(r, first, count) ? 1 : 0;
}

// Shrinking stops at the highest page in use, so more may remain than asked: with page 1200 in
// use, a request for 1000 leaves 1201.
VXDAPI VOID Tv9xSetPhysicalPages(DWORD pages)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    if (pages > s.PhysUsed.size())
        s.PhysUsed.resize(pages, false);
    else {
        // Pages still in use keep their numbers; only free ones go.
        while (s.PhysUsed.size() > pages && !s.PhysUsed.back()) s.PhysUsed.pop_back();
    }
}

VXDAPI DWORD Tv9xPageRuns(void)
{
    PageState& s = Pages();
    std::lock_guard<std::mutex> g(s.Lock);
    return static_cast<DWORD>(s.Runs.size());
}

// Executable memory stays outside PageState: it has no handle or physical pages, and Tv9xPageRuns
// does not count it. The caller must keep the size for Tv9xFreeExecutable.
VXDAPI PVOID Tv9xAllocateExecutable(SIZE_T size) { return TvHostMemoryMapExecutable(size); }

VXDAPI VOID Tv9xFreeExecutable(PVOID base, SIZE_T size) { TvHostMemoryUnmapExecutable(base, size); }
