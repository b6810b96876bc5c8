// The Windows 9x platform of the bank manager core's suites: the VMM's and
// the layer's accounting, and a machine whose physical memory is used up.
#include <vector>

#include "core_layer.h"
#include "sys9x.h"
#include "vmmfile.h"
#include "vmmmem.h"
#include "vmmreg.h"

namespace wtlayer {

namespace {
// The VMM's default physical memory in pages.
const DWORD kPhysicalPages = 16384;
// One-page runs that hold every physical page left while a fault is on.
std::vector<MEMHANDLE> g_fillers;
bool g_exhausted = false;
}  // namespace

ULONG HeldBlocks()
{
    return Tv9xHeapBlocks() + Tv9xPageRuns() + C9xSys::HeapBlocksInUse() + Tv9xOpenFiles() + Tv9xOpenKeys();
}

ULONG HeldPageMemory() { return Tv9xPageRuns(); }

bool FailPageRuns()
{
    // Free pages above the highest one in use leave the machine; those
    // below are taken by runs of one page each.
    Tv9xSetPhysicalPages(0);
    g_exhausted = true;
    LINADDR linear = 0;
    while (MEMHANDLE run = _PageAllocate(1, PG_SYS, nullptr, 0, 0, 0x800000, nullptr, 0, &linear))
        g_fillers.push_back(run);
    return true;
}

bool FailPageLock() { return false; }

void ClearFaults()
{
    for (MEMHANDLE run : g_fillers) _PageFree(run, 0);
    g_fillers.clear();
    if (g_exhausted) Tv9xSetPhysicalPages(kPhysicalPages);
    g_exhausted = false;
}

}  // namespace wtlayer
