// Memory of a kernel driver's objects: the allocation behind the driver's
// operator new and operator delete, and the driver-wide pool allocator.
#pragma once

#include "tvtypes.h"

class IPoolAllocator;

// Four-character pool tag as it reads in memory ("PcNw" → 'P','c','N','w').
#define TV_POOL_TAG(a, b, c, d) \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))
#define TV_TAG_OBJECT TV_POOL_TAG('P', 'c', 'N', 'w')
#define TV_TAG_CREATE TV_POOL_TAG('P', 'c', 'C', 'r')
#define TV_TAG_DDK TV_POOL_TAG('D', 'd', 'k', ' ')

// The non-paged pool allocator of this driver's connection to the OS
// services, or null. Each driver sets it when it connects and clears it
// (releasing it) when it disconnects.
extern IPoolAllocator* PoolAllocator;

// Zero-filled non-paged memory: from PoolAllocator when set, else from the
// kernel pool with tag 'PcNw'. A size of 0 or a failed allocation gives null.
void* TvDriverNew(SIZE_T size);

// Returns a block of TvDriverNew; null does nothing.
void TvDriverDelete(void* block);
