// CPoolAllocator: a fixed-size-block allocator over the kernel's pools.
// Small requests are served from regions of whole pages cut into equal
// blocks, one region list per block class, with a bitmap of used blocks per
// region; larger requests go to the kernel pool.
#pragma once

#include "ipoolallocator.h"
#include "poolobject.h"

// One region: a run of pages cut into blocks of one size (non-paged, 'PcNw').
struct CPoolListItem {
    CPoolListItem* m_Next;  // towards the tail (older)
    CPoolListItem* m_Prev;  // towards the head (newer)
    UCHAR* m_BufferStart;
    UCHAR* m_BufferEnd;  // exclusive
    ULONG m_BlockSize;
    ULONG m_BlocksPerPool;
    ULONG m_AvailableBlocks;
    ULONG m_LastTouched;  // bitmap word of the last allocation
    ULONG m_InUseMasks;   // words in the bitmap
    ULONG m_PowerNth;     // log2 of m_BlockSize
    ULONG* m_Masks;       // bit i of word w set: block 32*w + i in use

    NTSTATUS Init(POOL_TYPE pool, ULONG bytes, ULONG blockSize, ULONG blocks, ULONG words, ULONG shift);
    void* Allocate();
    void Free(void* block);
    bool IsMemoryInRegion(const void* block) const
    {
        return m_BufferStart <= static_cast<const UCHAR*>(block) && static_cast<const UCHAR*>(block) < m_BufferEnd;
    }
    bool IsPoolUnused() const { return m_AvailableBlocks == m_BlocksPerPool; }
};
TV_I386_ASSERT(sizeof(CPoolListItem) == 44, "region item");

// The regions of one block class, newest at the head.
struct CPoolList {
    CPoolListItem* m_Head;
    CPoolListItem* m_Tail;
    ULONG m_NumItems;
    KSPIN_LOCK m_ListLock;
    KIRQL m_Irql;  // level saved while m_ListLock is held

    void Initialize();
    void Lock() { KeAcquireSpinLock(&m_ListLock, &m_Irql); }
    void Unlock() { KeReleaseSpinLock(&m_ListLock, m_Irql); }
    static CPoolListItem* NewItem();
    static void DeleteItem(CPoolListItem* item);
    void Put(CPoolListItem* item);      // at the head; under the lock
    ULONG Remove(CPoolListItem* item);  // under the lock; returns the count
};
TV_I386_ASSERT(sizeof(CPoolList) == 20, "region list");

// One block class.
struct CPoolCache {
    ULONG Pages;  // pages per region
    ULONG BlockSize;
    ULONG BlocksPerBuffer;
    ULONG InUseMasks;
    ULONG PowerNth;
    CPoolList PoolList;
};
TV_I386_ASSERT(sizeof(CPoolCache) == 40, "block class");

// Block classes, the last one all zero.
#define TV_POOL_CLASSES 10

class CPoolAllocator : public IPoolAllocator, public CUnknown {
public:
    explicit CPoolAllocator(IUnknown* outer);

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    // The object comes from the kernel pool (NewPoolAllocator).
    TV_POOL_DELETING_DESTRUCTOR(CPoolAllocator)

    NTSTATUS STDMETHODCALLTYPE Init(POOL_TYPE pool) override;
    void* STDMETHODCALLTYPE AllocatePool(ULONG size) override;
    void STDMETHODCALLTYPE FreePool(void* block) override;

private:
    ~CPoolAllocator();
    CPoolCache* _FindPoolCache(ULONG size);
    bool _IsInitialized() const { return m_PoolCache[0].BlockSize != 0; }

    CPoolCache m_PoolCache[TV_POOL_CLASSES];
    POOL_TYPE m_PoolType;
};
TV_I386_ASSERT(sizeof(CPoolAllocator) == 420, "pool allocator object");

// Creates an allocator (the object itself from `pool`, tag 'PcCr') with one
// reference in *out. The iid is not used; Init chooses the blocks' pool.
NTSTATUS NewPoolAllocator(IUnknown** out, REFIID iid, IUnknown* outer, POOL_TYPE pool);
