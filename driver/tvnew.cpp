/*
 * Hands out zeroed memory from PoolAllocator or, while that is null, from nonpaged pool.
 */
#include "tvnew.h"

#include "ipoolallocator.h"
#include "ntkern.h"

#include <cstring>

// Must not switch between null and set while blocks are live, because freeing tests it afresh.
IPoolAllocator* PoolAllocator = nullptr;

void* TvDriverNew(SIZE_T size)
{
    if (size == 0) return nullptr;
    void* block = PoolAllocator != nullptr ? PoolAllocator->AllocatePool(ULONG(size))
                                           : ExAllocatePoolWithTag(NonPagedPool, size, TV_TAG_OBJECT);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void TvDriverDelete(void* block)
{
    if (block == nullptr) return;
    if (PoolAllocator != nullptr)
        PoolAllocator->FreePool(block);
    else
        ExFreePool(block);
}
