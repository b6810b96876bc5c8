// The VMM heap: host allocations with an ownership map, so that a double
// or foreign free is refused rather than corrupting memory.
#include "vmmmem.h"

#include "hostmem.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

struct HeapState {
    std::mutex Lock;
    std::unordered_map<PVOID, DWORD> Blocks;
};

HeapState& Heap()
{
    static HeapState h;
    return h;
}

}  // namespace

VXDAPI PVOID _HeapAllocate(DWORD nBytes, DWORD flags)
{
    if (nBytes == 0) return nullptr;
    // The low-resources simulation refuses as the host does.
    const bool granted = TvHostMemoryGranted() != 0;
    PVOID p = !granted ? nullptr : (flags & HEAPZEROINIT) ? std::calloc(1, nBytes) : std::malloc(nBytes);
    if (!p) {
        TvHostMemoryRefused(TvHostHeap, nBytes, nullptr, !granted);
        return nullptr;
    }
    HeapState& h = Heap();
    std::lock_guard<std::mutex> g(h.Lock);
    h.Blocks.emplace(p, nBytes);
    return p;
}

VXDAPI DWORD _HeapFree(PVOID address, DWORD /*flags*/)
{
    HeapState& h = Heap();
    {
        std::lock_guard<std::mutex> g(h.Lock);
        if (!h.Blocks.erase(address)) return 0;
    }
    std::free(address);
    return 1;
}

VXDAPI DWORD Tv9xHeapBlocks(void)
{
    HeapState& h = Heap();
    std::lock_guard<std::mutex> g(h.Lock);
    return static_cast<DWORD>(h.Blocks.size());
}

VXDAPI SIZE_T Tv9xLastRefused(void) { return TvHostMemoryLastRefused(nullptr, 0); }
