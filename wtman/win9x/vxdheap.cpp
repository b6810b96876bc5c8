#include "vxdheap.h"

#include <cstring>

// Headers keep 32-bit words: addresses and the run handle as the i386
// platform holds them.
struct VxDHeap::Chunk {
    ULONG prev;       // previous chunk of the bin's chain, 0 at the head
    ULONG next;       // next chunk, 0 at the end
    ULONG firstFree;  // lowest free block, 0 when none
    ULONG run;        // the page-run handle
    ULONG bin;        // the bin whose chain holds the chunk
    ULONG runSize;    // pages * 4,096
};
struct VxDHeap::Block {
    ULONG w1;    // free: previous free block; allocated: owning chunk
    ULONG w2;    // free: next free block; allocated: the payload address
    ULONG size;  // bytes, header included
};
static_assert(sizeof(VxDHeap::Chunk) == VxDHeap::kChunkHeader, "the chunk header is six words");
static_assert(sizeof(VxDHeap::Block) == VxDHeap::kBlockHeader, "the block header is three words");

namespace {

template <typename T>
T* At(ULONG word)
{
    return reinterpret_cast<T*>(static_cast<ULONG_PTR>(word));
}

template <typename T>
ULONG Word(T* p)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p));
}

class MutexScope {
public:
    MutexScope(IasSystem* system, void* mutex) : m_system(system), m_mutex(mutex) { m_system->WaitMutex(m_mutex); }
    ~MutexScope() { m_system->ReleaseMutex(m_mutex); }
    MutexScope(const MutexScope&) = delete;
    MutexScope& operator=(const MutexScope&) = delete;

private:
    IasSystem* m_system;
    void* m_mutex;
};

}  // namespace

VxDHeap::VxDHeap(IasSystem* system, ITvDevice* device) : m_system(system)
{
    m_system->AddRef();
    m_system->CreateSpinLock(&m_spinLock, device);
    m_system->CreateMutex(&m_mutex);
}

VxDHeap::~VxDHeap()
{
    for (Chunk*& head : m_heads) {
        while (Chunk* chunk = head) {
            head = At<Chunk>(chunk->next);
            void* run = At<void>(chunk->run);
            m_system->UnlockPages(run);
            m_system->FreePages(run);
        }
    }
    m_cursor = nullptr;
    m_system->DestroySpinLock(m_spinLock);
    m_system->DeleteMutex(m_mutex);
    m_system->Release();
}

ULONG VxDHeap::Chunks() const
{
    ULONG n = 0;
    for (Chunk* head : m_heads)
        for (Chunk* c = head; c != nullptr; c = At<Chunk>(c->next)) ++n;
    return n;
}

// A run of pages, locked, at the head of the current bin: one free block
// behind the header.
VxDHeap::Chunk* VxDHeap::MakeChunk(ULONG pages)
{
    void* run = m_system->AllocPages(pages * kPage, 0);
    if (run == nullptr) return nullptr;
    if (m_system->LockPages(run) < 0) {
        m_system->FreePages(run);
        return nullptr;
    }
    auto* chunk = static_cast<Chunk*>(m_system->GetPageVirtAddr(run));
    if (chunk == nullptr) {
        m_system->UnlockPages(run);
        m_system->FreePages(run);
        return nullptr;
    }
    Chunk* old = m_heads[m_currentBin];
    auto* block = reinterpret_cast<Block*>(chunk + 1);
    *chunk = {0, Word(old), Word(block), Word(run), m_currentBin, pages * kPage};
    *block = {0, 0, pages * kPage - kChunkHeader};
    if (old != nullptr) old->prev = Word(chunk);
    m_heads[m_currentBin] = chunk;
    m_cursor = chunk;
    return chunk;
}

// First fit in the current bin's chain; null when no free block holds c.
void* VxDHeap::TakeSmall(ULONG c)
{
    const ULONG need = c + kBlockHeader;
    m_cursor = m_heads[m_currentBin];
    for (Chunk* chunk = m_cursor; chunk != nullptr; chunk = At<Chunk>(chunk->next)) {
        for (Block* b = At<Block>(chunk->firstFree); b != nullptr; b = At<Block>(b->w2)) {
            const ULONG g = b->size;
            if (g < need) continue;
            Block* prev = At<Block>(b->w1);
            Block* next = At<Block>(b->w2);
            Block* rest = nullptr;
            if (g > c + 24) {
                // Split: the tail stays free in the block's place.
                rest = reinterpret_cast<Block*>(reinterpret_cast<BYTE*>(b) + need);
                *rest = {Word(prev), Word(next), g - need};
            } else {
                c = g - kBlockHeader;  // whole block (fewer than 13 bytes would remain)
            }
            if (prev != nullptr)
                prev->w2 = Word(rest != nullptr ? rest : next);
            else
                chunk->firstFree = Word(rest != nullptr ? rest : next);
            if (next != nullptr) next->w1 = Word(rest != nullptr ? rest : prev);
            void* payload = b + 1;
            *b = {Word(chunk), Word(payload), c + kBlockHeader};
            std::memset(payload, 0, c);
            return payload;
        }
    }
    return nullptr;
}

void* VxDHeap::Alloc(ULONG n)
{
    if (n == 0) return nullptr;
    // n rounded up to a multiple of 4, plus 4; sizes that wrap 32 bits fit
    // nothing.
    if (n > 0xFFFFFFFFUL - 7) return nullptr;
    const ULONG c = (n + 7) & ~3UL;
    MutexScope scope(m_system, m_mutex);
    if (c < kPage - kChunkHeader - kBlockHeader) {
        if (void* p = TakeSmall(c)) return p;
        m_currentBin = (m_currentBin + 1) % kBins;
        if (MakeChunk(1) == nullptr) return nullptr;
        return TakeSmall(c);
    }
    // A run of its own, of at least two pages.
    const ULONG total = c + kChunkHeader + kBlockHeader;
    if (total < c || total > 0xFFFFFFFFUL - (kPage - 1)) return nullptr;
    ULONG pages = (total + kPage - 1) / kPage;
    if (pages < 2) pages = 2;
    Chunk* chunk = MakeChunk(pages);
    if (chunk == nullptr) return nullptr;
    auto* b = At<Block>(chunk->firstFree);
    void* payload = b + 1;
    *b = {Word(chunk), Word(payload), chunk->runSize - kChunkHeader};
    chunk->firstFree = 0;
    std::memset(payload, 0, chunk->runSize - kChunkHeader - kBlockHeader);
    return payload;
}

// The allocated block whose payload is p, found by the range of a live
// chunk and a walk of that chunk's blocks; null for anything else.
VxDHeap::Block* VxDHeap::FindAllocated(void* p, Chunk** owner) const
{
    const ULONG at = Word(p);
    for (Chunk* head : m_heads) {
        for (Chunk* chunk = head; chunk != nullptr; chunk = At<Chunk>(chunk->next)) {
            const ULONG base = Word(chunk);
            if (at < base + kChunkHeader + kBlockHeader || at >= base + chunk->runSize) continue;
            for (ULONG b = base + kChunkHeader; b < base + chunk->runSize;) {
                Block* block = At<Block>(b);
                if (block->size < kBlockHeader || (block->size & 3) != 0) return nullptr;
                if (b + kBlockHeader == at) {
                    // A free block is on the chunk's free chain.
                    for (ULONG f = chunk->firstFree; f != 0; f = At<Block>(f)->w2)
                        if (f == b) return nullptr;
                    *owner = chunk;
                    return block;
                }
                b += block->size;
            }
            return nullptr;
        }
    }
    return nullptr;
}

void VxDHeap::Unlink(Chunk* chunk)
{
    Chunk* prev = At<Chunk>(chunk->prev);
    Chunk* next = At<Chunk>(chunk->next);
    if (prev != nullptr)
        prev->next = Word(next);
    else
        m_heads[chunk->bin] = next;
    if (next != nullptr) next->prev = Word(prev);
    m_cursor = m_heads[chunk->bin];
}

BOOL VxDHeap::Free(void* p)
{
    if (p == nullptr) return FALSE;
    MutexScope scope(m_system, m_mutex);
    Chunk* chunk = nullptr;
    Block* block = FindAllocated(p, &chunk);
    if (block == nullptr) return FALSE;

    // Into the free chain in address order.
    Block* prev = nullptr;
    Block* next = At<Block>(chunk->firstFree);
    while (next != nullptr && next < block) {
        prev = next;
        next = At<Block>(next->w2);
    }
    block->w1 = Word(prev);
    block->w2 = Word(next);
    if (prev != nullptr)
        prev->w2 = Word(block);
    else
        chunk->firstFree = Word(block);
    if (next != nullptr) next->w1 = Word(block);

    // Merge with free neighbours that touch it.
    if (next != nullptr && reinterpret_cast<BYTE*>(block) + block->size == reinterpret_cast<BYTE*>(next)) {
        block->size += next->size;
        block->w2 = next->w2;
        if (Block* after = At<Block>(next->w2)) after->w1 = Word(block);
    }
    Block* merged = block;
    if (prev != nullptr && reinterpret_cast<BYTE*>(prev) + prev->size == reinterpret_cast<BYTE*>(block)) {
        prev->size += block->size;
        prev->w2 = block->w2;
        if (Block* after = At<Block>(block->w2)) after->w1 = Word(prev);
        merged = prev;
    }

    if (merged->size == chunk->runSize - kChunkHeader) {
        // Wholly free: the run goes back.
        Unlink(chunk);
        void* run = At<void>(chunk->run);
        m_system->UnlockPages(run);
        m_system->FreePages(run);
    }
    return TRUE;
}
