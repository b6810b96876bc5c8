// The NT platform of the bank manager core's suites: the kernel pool's
// accounting and failure injection.
#include "core_layer.h"
#include "expool.h"
#include "tvnew.h"

namespace wtlayer {

namespace {
const ULONG kMdlTag = TV_POOL_TAG('M', 'd', 'l', ' ');
}

ULONG HeldBlocks() { return ULONG(TvPoolTotalBlocks()); }
ULONG HeldPageMemory() { return ULONG(TvPoolOutstandingBlocks(TV_TAG_DDK)); }
bool FailPageRuns()
{
    TvPoolFailNextAllocations(1);
    return true;
}
bool FailPageLock()
{
    TvPoolFailNextAllocationsWithTag(kMdlTag, 1);
    return true;
}
void ClearFaults()
{
    TvPoolFailNextAllocations(0);
    TvPoolFailNextAllocationsWithTag(kMdlTag, 0);
}

}  // namespace wtlayer
