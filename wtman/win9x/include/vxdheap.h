// VxDHeap: the bank manager VxD's own heap on Windows 9x. Small blocks are
// carved first-fit out of locked one-page chunks kept in 32 bins (a miss
// moves to the next bin and puts a fresh chunk there); a request whose
// payload would not fit a fresh chunk gets a locked page run of its own.
// Every block handed out is zero-filled; a chunk goes back to the system as
// soon as none of its blocks is allocated.
//
// Chunk and block headers are 32-bit words (a 24-byte chunk header, a
// 12-byte block header), so the sizes are those of the platform: a fresh
// chunk's free block is 4,072 bytes, payloads of 4,060 bytes or more take a
// run of their own.
#pragma once

#include "iassystem.h"

class VxDHeap {
public:
    static constexpr ULONG kPage = 4096;
    static constexpr ULONG kBins = 32;
    static constexpr ULONG kChunkHeader = 24;
    static constexpr ULONG kBlockHeader = 12;

    // Holds a reference on system for the heap's lifetime; creates the spin
    // lock (with device) and the mutex.
    VxDHeap(IasSystem* system, ITvDevice* device);
    // Gives back every chunk and run, whatever is still allocated in them.
    ~VxDHeap();
    VxDHeap(const VxDHeap&) = delete;
    VxDHeap& operator=(const VxDHeap&) = delete;

    // A zero-filled payload of at least n bytes, or null (n = 0, no memory,
    // or a size that does not fit 32 bits).
    void* Alloc(ULONG n);
    // Gives the block back: TRUE when p was the payload of a block this heap
    // has allocated; anything else (null, a foreign pointer, a block freed
    // already, a pointer into a block) changes nothing and gives FALSE.
    BOOL Free(void* p);

    // Tests: the chunks (and runs) held, and the chain head of a bin.
    ULONG Chunks() const;
    ULONG CurrentBin() const { return m_currentBin; }

    // The header layouts (vxdheap.cpp).
    struct Chunk;
    struct Block;

private:
    Chunk* MakeChunk(ULONG pages);
    void* TakeSmall(ULONG c);
    Block* FindAllocated(void* p, Chunk** owner) const;
    void Unlink(Chunk* chunk);

    IasSystem* m_system;
    void* m_spinLock = nullptr;
    void* m_mutex = nullptr;
    Chunk* m_cursor = nullptr;
    Chunk* m_heads[kBins] = {};
    ULONG m_currentBin = 0;
};
