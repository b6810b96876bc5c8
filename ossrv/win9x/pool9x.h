// C9xPoolAllocator: the heap of the Windows 9x layer, one per kind (locked
// or pageable), carved from the layer's page runs. Eight size classes of
// fixed blocks (8 to 2,048 bytes, a run of pages per class with a free-block
// bitmap); larger blocks get a page run of their own, recorded in chained
// table pages. Run headers live eight to a page.
#pragma once

#include "iassystem.h"
#include "vmmsync.h"

class C9xPoolAllocator {
public:
    enum Kind : ULONG { Locked = 0, Pageable = 1 };

    // Null when memory is short.
    static C9xPoolAllocator* Create(IasSystem* pages, Kind kind);

    // A block of at least size bytes, not zero-filled; a fixed dummy for 0
    // bytes; null when memory is short.
    void* Allocate(ULONG size);
    // False when the address is not a live block of this allocator (nothing
    // changes then). The dummy of size 0 frees as a no-op.
    bool Free(void* block);
    // Frees every run and the allocator itself.
    void Shutdown();

    // Tests: runs of each class, large blocks, header pages in use.
    ULONG ClassRuns(ULONG cls) const;
    ULONG LargeBlocks() const;
    ULONG HeaderPages() const;
    // Blocks handed out and not yet freed (the dummy of size 0 aside).
    ULONG LiveBlocks() const { return m_Live; }
    // The class index a size is served from, or -1 for a large block.
    static LONG ClassOf(ULONG size);
    static ULONG BlockSize(ULONG cls);

    struct RunHeader;
    struct LargeTable;

private:
    struct SizeClass {
        ULONG shift;
        ULONG blockSize;
        ULONG pagesPerRun;
        ULONG blocksPerRun;
        ULONG bitmapWords;
        RunHeader* runs;
    };

    C9xPoolAllocator(IasSystem* pages, Kind kind);
    void* NewRun(ULONG bytes);
    void FreeRun(void* run);
    RunHeader* NewHeader();
    void ReleaseHeader(RunHeader* header);
    void* AllocateFromClass(SizeClass& c);
    void* AllocateLarge(ULONG size);
    bool FreeFromClass(void* block);
    bool FreeLarge(void* block);

    IasSystem* m_Pages;
    Kind m_Kind;
    HMUTEX m_Mutex;
    SizeClass m_Classes[9];  // eight classes and an end marker
    LargeTable* m_Large;
    ULONG m_Live;
};
