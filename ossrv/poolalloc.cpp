/*
 * Serves small requests from regions of equal blocks and passes the rest to the kernel pool.
 * AllocatePool picks the smallest class that fits, scans its regions under the class's spin lock
 * and adds a region when all are full. FreePool gets no size, so it finds the owner by address
 * range and returns a region to the kernel once its last block is free. The classes exist only
 * after Init; before it, both calls go straight to the kernel pool. Regions are created and
 * released outside the lock, which covers just list and bitmap work.
 */
#include "poolalloc.h"

#include <cstring>

#define TV_POOL_PAGE_SIZE 4096UL

// ---- CPoolListItem ------------------------------------------------------

NTSTATUS CPoolListItem::Init(POOL_TYPE pool, ULONG bytes, ULONG blockSize, ULONG blocks, ULONG words, ULONG shift)
{
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(pool, bytes, TV_TAG_DDK));
    // Non-paged even when the region is paged: Allocate and Free touch the bitmap under a spin
    // lock, at DISPATCH_LEVEL, where a page fault is fatal. The blocks themselves are not touched
    // there.
    auto* masks = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, words * sizeof(ULONG), TV_TAG_DDK));
    if (buffer == nullptr || masks == nullptr) {
        if (buffer != nullptr) ExFreePool(buffer);
        if (masks != nullptr) ExFreePool(masks);
        return STATUS_NO_MEMORY;
    }
    std::memset(buffer, 0, bytes);
    // A clear bit is a free block. With 16 blocks the single word then becomes 0xFFFF0000, leaving
    // bits 0 to 15 to hand out.
    std::memset(masks, 0, words * sizeof(ULONG));
    // Bits past the last block never count as free.
    if (blocks % 32 != 0) masks[words - 1] = ~0UL << (blocks % 32);

    m_BufferStart = buffer;
    m_BufferEnd = buffer + bytes;
    m_BlockSize = blockSize;
    m_BlocksPerPool = blocks;
    m_AvailableBlocks = blocks;
    m_InUseMasks = words;
    m_PowerNth = shift;
    m_Masks = masks;
    return STATUS_SUCCESS;
}

// Searches from the word that served last and wraps round once, skipping full words. The caller
// holds the list lock.
void* CPoolListItem::Allocate()
{
    if (m_AvailableBlocks == 0) return nullptr;
    ULONG word = m_LastTouched;
    for (ULONG n = 0; n < m_InUseMasks; ++n) {
        ULONG mask = m_Masks[word];
        if (mask != ~0UL) {
            // The lowest clear bit wins: mask 0x0000000F in word 2 gives bit 4, so block 68, at
            // offset 4352 when blocks are 64 bytes.
            ULONG bit = ULONG(__builtin_ctz(~mask));
            m_Masks[word] = mask | (1UL << bit);
            m_LastTouched = word;
            --m_AvailableBlocks;
            return m_BufferStart + (32 * word + bit) * m_BlockSize;
        }
        if (++word == m_InUseMasks) word = 0;
    }
    return nullptr;
}

void CPoolListItem::Free(void* block)
{
    // The shift stands in for a division, so m_PowerNth must match m_BlockSize: offset 200 with
    // 64-byte blocks gives index 3. The block must lie in this region, as nothing here checks it.
    ULONG index = ULONG(static_cast<UCHAR*>(block) - m_BufferStart) >> m_PowerNth;
    ULONG& word = m_Masks[index / 32];
    ULONG bit = 1UL << (index % 32);
    // Freeing a block that is already free leaves the count alone; IsPoolUnused depends on the
    // count matching the bitmap.
    if (word & bit) {
        word &= ~bit;
        ++m_AvailableBlocks;
    }
}

// ---- CPoolList ----------------------------------------------------------

void CPoolList::Initialize()
{
    m_Head = m_Tail = nullptr;
    m_NumItems = 0;
    KeInitializeSpinLock(&m_ListLock);
}

CPoolListItem* CPoolList::NewItem()
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CPoolListItem), TV_TAG_OBJECT);
    if (memory == nullptr) return nullptr;
    // Null pointers let DeleteItem take an item whose Init failed, and the first search starts at
    // word 0.
    std::memset(memory, 0, sizeof(CPoolListItem));
    return static_cast<CPoolListItem*>(memory);
}

void CPoolList::DeleteItem(CPoolListItem* item)
{
    if (item->m_Masks != nullptr) ExFreePool(item->m_Masks);
    if (item->m_BufferStart != nullptr) ExFreePool(item->m_BufferStart);
    ExFreePool(item);
}

void CPoolList::Put(CPoolListItem* item)
{
    item->m_Prev = nullptr;
    item->m_Next = m_Head;
    if (m_Head != nullptr)
        m_Head->m_Prev = item;
    else
        m_Tail = item;
    m_Head = item;
    ++m_NumItems;
}

ULONG CPoolList::Remove(CPoolListItem* item)
{
    bool onList = false;
    // An item that is not on this list is left untouched and the count comes back unchanged.
    for (CPoolListItem* p = m_Head; p != nullptr; p = p->m_Next) {
        if (p == item) {
            onList = true;
            break;
        }
    }
    if (!onList) return m_NumItems;
    if (item->m_Prev != nullptr) item->m_Prev->m_Next = item->m_Next;
    if (item->m_Next != nullptr) item->m_Next->m_Prev = item->m_Prev;
    if (m_Head == item) m_Head = item->m_Next;
    if (m_Tail == item) m_Tail = item->m_Prev;
    item->m_Next = item->m_Prev = nullptr;
    return --m_NumItems;
}

// ---- CPoolAllocator -----------------------------------------------------

CPoolAllocator::CPoolAllocator(IUnknown* outer) : CUnknown(outer), m_PoolCache{}, m_PoolType(NonPagedPool)
{
    // Done here and not in Init, so the destructor finds valid empty lists even if Init never ran.
    for (CPoolCache& cache : m_PoolCache) cache.PoolList.Initialize();
}

CPoolAllocator::~CPoolAllocator()
{
    // Regions go even when blocks in them are still in use.
    for (int i = TV_POOL_CLASSES - 1; i >= 0; --i) {
        CPoolList& list = m_PoolCache[i].PoolList;
        while (CPoolListItem* item = list.m_Head) {
            // Unlinked first, because Remove reads the item's links. No lock is taken, so no other
            // thread may still be using the allocator.
            list.Remove(item);
            CPoolList::DeleteItem(item);
        }
    }
}

NTSTATUS STDMETHODCALLTYPE CPoolAllocator::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPoolAllocator) ||
        (IsEqualGUID(iid, IID_INonPagedPoolAllocator) && m_PoolType == NonPagedPool) ||
        (IsEqualGUID(iid, IID_IPagedPoolAllocator) && m_PoolType == PagedPool)) {
        *out = static_cast<IPoolAllocator*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Each row must agree with itself: 16 pages are 65536 bytes, which make 8192 blocks of 8 bytes and
// need 256 bitmap words. Rows run from small to large because _FindPoolCache takes the first fit.
NTSTATUS STDMETHODCALLTYPE CPoolAllocator::Init(POOL_TYPE pool)
{
    // Pages per region, block size, blocks per region, bitmap words, log2 of the block size.
    static const ULONG kClasses[TV_POOL_CLASSES - 1][5] = {
        {16, 8, 8192, 256, 3},  {16, 16, 4096, 128, 4}, {32, 32, 4096, 128, 5},
        {64, 64, 4096, 128, 6}, {64, 128, 2048, 64, 7}, {64, 256, 1024, 32, 8},
        {8, 512, 64, 2, 9},     {8, 1024, 32, 1, 10},   {8, 2048, 16, 1, 11},
    };
    m_PoolType = pool;
    for (ULONG i = 0; i < TV_POOL_CLASSES; ++i) {
        CPoolCache& cache = m_PoolCache[i];
        const ULONG* row = i < TV_POOL_CLASSES - 1 ? kClasses[i] : nullptr;
        cache.Pages = row ? row[0] : 0;
        cache.BlockSize = row ? row[1] : 0;
        cache.BlocksPerBuffer = row ? row[2] : 0;
        cache.InUseMasks = row ? row[3] : 0;
        cache.PowerNth = row ? row[4] : 0;
    }
    return STATUS_SUCCESS;
}

// A size of 100 gets the 128-byte class; 2049 reaches the zero entry that ends the table and gives
// null.
CPoolCache* CPoolAllocator::_FindPoolCache(ULONG size)
{
    for (CPoolCache* cache = m_PoolCache; cache->BlockSize != 0; ++cache)
        if (cache->BlockSize >= size) return cache;
    return nullptr;
}

void* STDMETHODCALLTYPE CPoolAllocator::AllocatePool(ULONG size)
{
    if (size == 0) return nullptr;
    CPoolCache* cache = _FindPoolCache(size);
    if (cache == nullptr) {
        // Whole pages from the kernel pool; a size that cannot be rounded
        // up to a page fails instead of wrapping to a tiny block.
        if (size > ~0UL - (TV_POOL_PAGE_SIZE - 1)) return nullptr;
        // For example, 5000 becomes 8192.
        ULONG rounded = (size + TV_POOL_PAGE_SIZE - 1) & ~(TV_POOL_PAGE_SIZE - 1);
        return ExAllocatePoolWithTag(m_PoolType, rounded, TV_TAG_DDK);
    }

    CPoolList& list = cache->PoolList;
    for (;;) {
        list.Lock();
        // Oldest region first, which gives newer ones a chance to empty and be released.
        for (CPoolListItem* item = list.m_Tail; item != nullptr; item = item->m_Prev) {
            if (void* block = item->Allocate()) {
                list.Unlock();
                return block;
            }
        }
        list.Unlock();

        // Every region is full: make a new one outside the lock.
        CPoolListItem* item = CPoolList::NewItem();
        if (item == nullptr) return nullptr;
        if (!NT_SUCCESS(item->Init(m_PoolType, cache->Pages * TV_POOL_PAGE_SIZE, cache->BlockSize,
                                   cache->BlocksPerBuffer, cache->InUseMasks, cache->PowerNth))) {
            CPoolList::DeleteItem(item);
            // Without memory for a region, the single block may still be had. FreePool will find
            // it in no region and hand it back to the kernel pool.
            return ExAllocatePoolWithTag(m_PoolType, size, TV_TAG_DDK);
        }
        list.Lock();
        // Other threads may use up the new region before this one locks again, so the loop
        // searches afresh instead of assuming a block.
        list.Put(item);
        list.Unlock();
    }
}

void STDMETHODCALLTYPE CPoolAllocator::FreePool(void* block)
{
    if (!_IsInitialized()) {
        ExFreePool(block);
        return;
    }
    for (CPoolCache* cache = m_PoolCache; cache->BlockSize != 0; ++cache) {
        CPoolList& list = cache->PoolList;
        // A block in use keeps its region on its class's list, so a class
        // without regions cannot hold it; skipping it saves a lock round.
        if (*static_cast<volatile ULONG*>(&list.m_NumItems) == 0) continue;
        CPoolListItem* found = nullptr;
        CPoolListItem* unlinked = nullptr;
        list.Lock();
        for (CPoolListItem* item = list.m_Tail; item != nullptr; item = item->m_Prev) {
            if (item->IsMemoryInRegion(block)) {
                found = item;
                item->Free(block);
                if (item->IsPoolUnused()) {
                    // Unlinked under the same lock that saw the last block freed, so no other
                    // thread can allocate from the region in between.
                    list.Remove(item);
                    unlinked = item;
                }
                break;
            }
        }
        list.Unlock();
        // Released after the unlock, since paged pool may not be freed at DISPATCH_LEVEL.
        if (unlinked != nullptr) CPoolList::DeleteItem(unlinked);
        if (found != nullptr) return;
    }
    // In no region, so the block came directly from the kernel pool: a large request or the
    // fallback in AllocatePool.
    ExFreePool(block);
}

NTSTATUS NewPoolAllocator(IUnknown** out, REFIID, IUnknown* outer, POOL_TYPE pool)
{
    return TvNewPoolObject<CPoolAllocator, IPoolAllocator>(out, outer, pool);
}
