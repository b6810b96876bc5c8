#include "pool9x.h"

#include <cstring>
#include <new>

#include "vmmmem.h"

// One header per run, eight to a page. The first header of a page counts
// the headers in use on it; a header is free when it has no run.
struct C9xPoolAllocator::RunHeader {
    void* headerPages;  // page run of the page holding this header
    ULONG inUseOnPage;  // kept in the page's first header
    RunHeader* nextHeader;
    BYTE* start;
    BYTE* end;
    ULONG freeBlocks;
    ULONG search;  // bitmap word the next search starts at
    void* run;     // page run of the blocks, null when the header is free
    RunHeader* nextRun;
    ULONG bitmap[32];  // set bit: block in use
    BYTE reserved[512 - 36 - 128];
};
static_assert(sizeof(C9xPoolAllocator::RunHeader) == 512, "a run header is 512 bytes");

// Large blocks: 510 entries {page run, address} per table page, chained.
struct C9xPoolAllocator::LargeTable {
    struct Entry {
        void* run;
        void* address;
    } entries[510];
    void* pages;  // page run of this table page
    LargeTable* next;
    ULONG used;
    ULONG reserved;
};
static_assert(sizeof(C9xPoolAllocator::LargeTable) == 4096, "a table page is 4,096 bytes");

namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kHeadersPerPage = kPage / 512;
// The block of a request of size 0: never handed to the pages.
ULONG g_zeroBlock;

struct ClassShape {
    ULONG shift, blockSize, pages, blocks;
};
constexpr ClassShape kShapes[8] = {{3, 8, 2, 1024},  {4, 16, 4, 1024},  {5, 32, 8, 1024},  {6, 64, 8, 512},
                                   {7, 128, 8, 256}, {8, 256, 16, 256}, {10, 1024, 8, 32}, {11, 2048, 8, 16}};

// The allocator's mutex brackets every change.
class Guard {
public:
    explicit Guard(HMUTEX m) : m_(m) { _EnterMutex(m_, 0); }
    ~Guard() { _LeaveMutex(m_); }

private:
    HMUTEX m_;
};

}  // namespace

LONG C9xPoolAllocator::ClassOf(ULONG size)
{
    for (LONG i = 0; i < 8; ++i)
        if (kShapes[i].blockSize > size) return i;
    return -1;
}

ULONG C9xPoolAllocator::BlockSize(ULONG cls) { return cls < 8 ? kShapes[cls].blockSize : 0; }

C9xPoolAllocator::C9xPoolAllocator(IasSystem* pages, Kind kind)
    : m_Pages(pages),
      m_Kind(kind),
      m_Mutex(0),
      m_Classes{},
      m_Large(nullptr),
      m_Live(0)
{
    for (ULONG i = 0; i < 8; ++i) {
        const ClassShape& s = kShapes[i];
        m_Classes[i] = SizeClass{s.shift, s.blockSize, s.pages, s.blocks, (s.blocks + 31) / 32, nullptr};
    }
}

C9xPoolAllocator* C9xPoolAllocator::Create(IasSystem* pages, Kind kind)
{
    void* memory = _HeapAllocate(sizeof(C9xPoolAllocator), HEAPZEROINIT);
    if (!memory) return nullptr;
    auto* pool = new (memory) C9xPoolAllocator(pages, kind);
    pool->m_Mutex = _CreateMutex(0, 0);
    if (!pool->m_Mutex) {
        pool->~C9xPoolAllocator();
        _HeapFree(memory, 0);
        return nullptr;
    }
    return pool;
}

// A page run of the bytes, locked for the locked kind; its address or null.
void* C9xPoolAllocator::NewRun(ULONG bytes)
{
    void* run = m_Pages->AllocPages(bytes, m_Kind == Locked ? 1 : 2);
    if (!run) return nullptr;
    if (m_Kind == Locked && m_Pages->LockPages(run) < 0) {
        m_Pages->FreePages(run);
        return nullptr;
    }
    return run;
}

void C9xPoolAllocator::FreeRun(void* run)
{
    if (m_Kind == Locked) m_Pages->UnlockPages(run);
    m_Pages->FreePages(run);
}

C9xPoolAllocator::RunHeader* C9xPoolAllocator::NewHeader()
{
    // A free header on a page already there, else a new header page.
    for (SizeClass* c = m_Classes; c->blockSize != 0; ++c)
        for (RunHeader* h = c->runs; h; h = h->nextRun) {
            auto* first = reinterpret_cast<RunHeader*>(reinterpret_cast<ULONG_PTR>(h) & ~(kPage - 1));
            if (first->inUseOnPage == kHeadersPerPage) continue;
            for (ULONG i = 0; i < kHeadersPerPage; ++i)
                if (!first[i].run) {
                    ++first->inUseOnPage;
                    return &first[i];
                }
        }
    void* pages = NewRun(kPage);
    if (!pages) return nullptr;
    auto* first = static_cast<RunHeader*>(m_Pages->GetPageVirtAddr(pages));
    std::memset(first, 0, kPage);
    for (ULONG i = 0; i < kHeadersPerPage; ++i) first[i].headerPages = pages;
    first->inUseOnPage = 1;
    return first;
}

void C9xPoolAllocator::ReleaseHeader(RunHeader* header)
{
    auto* first = reinterpret_cast<RunHeader*>(reinterpret_cast<ULONG_PTR>(header) & ~(kPage - 1));
    void* pages = header->headerPages;
    const ULONG inUse = first->inUseOnPage;
    std::memset(reinterpret_cast<BYTE*>(header) + sizeof(void*), 0, sizeof(RunHeader) - sizeof(void*));
    first->inUseOnPage = inUse - 1;
    if (first->inUseOnPage == 0) FreeRun(pages);
}

void* C9xPoolAllocator::AllocateFromClass(SizeClass& c)
{
    RunHeader* h = c.runs;
    while (h && h->freeBlocks == 0) h = h->nextRun;
    if (!h) {
        RunHeader* header = NewHeader();
        if (!header) return nullptr;
        void* run = NewRun(c.pagesPerRun * kPage);
        if (!run) {
            ReleaseHeader(header);
            return nullptr;
        }
        header->run = run;
        header->start = static_cast<BYTE*>(m_Pages->GetPageVirtAddr(run));
        header->end = header->start + c.blockSize * c.blocksPerRun;
        header->freeBlocks = c.blocksPerRun;
        header->search = 0;
        // Bits past the class's block count are preset, so they are never handed out.
        const ULONG tail = c.blocksPerRun % 32;
        if (tail != 0) header->bitmap[c.bitmapWords - 1] = ~((1UL << tail) - 1);
        header->nextRun = c.runs;
        c.runs = header;
        h = header;
    }
    for (ULONG n = 0; n < c.bitmapWords; ++n) {
        const ULONG w = (h->search + n) % c.bitmapWords;
        if (h->bitmap[w] == 0xFFFFFFFFUL) continue;
        const ULONG bit = static_cast<ULONG>(__builtin_ctz(~h->bitmap[w]));
        h->bitmap[w] |= 1UL << bit;
        --h->freeBlocks;
        h->search = w;
        return h->start + (w * 32 + bit) * c.blockSize;
    }
    return nullptr;  // a free count without a clear bit: not reached
}

void* C9xPoolAllocator::AllocateLarge(ULONG size)
{
    LargeTable* t = m_Large;
    while (t && t->used == 510) t = t->next;
    if (!t) {
        void* pages = NewRun(kPage);
        if (!pages) return nullptr;
        t = static_cast<LargeTable*>(m_Pages->GetPageVirtAddr(pages));
        std::memset(t, 0, sizeof *t);
        t->pages = pages;
        t->next = m_Large;
        m_Large = t;
    }
    void* run = NewRun(size);
    if (!run) return nullptr;
    for (auto& e : t->entries)
        if (!e.run) {
            e.run = run;
            e.address = m_Pages->GetPageVirtAddr(run);
            ++t->used;
            return e.address;
        }
    FreeRun(run);  // a count below 510 without a free entry: not reached
    return nullptr;
}

void* C9xPoolAllocator::Allocate(ULONG size)
{
    if (size == 0) return &g_zeroBlock;
    Guard g(m_Mutex);
    const LONG cls = ClassOf(size);
    void* block = cls < 0 ? AllocateLarge(size) : AllocateFromClass(m_Classes[cls]);
    if (block) ++m_Live;
    return block;
}

bool C9xPoolAllocator::FreeFromClass(void* block)
{
    auto* p = static_cast<BYTE*>(block);
    for (SizeClass* c = m_Classes; c->blockSize != 0; ++c)
        for (RunHeader** link = &c->runs; *link; link = &(*link)->nextRun) {
            RunHeader* h = *link;
            if (p < h->start || p >= h->end) continue;
            const ULONG index = static_cast<ULONG>(p - h->start) / c->blockSize;
            // Only the start of a block in use is freed; anything else changes nothing.
            if (h->start + index * c->blockSize != p || !(h->bitmap[index / 32] & (1UL << (index % 32)))) return false;
            h->bitmap[index / 32] &= ~(1UL << (index % 32));
            if (++h->freeBlocks == c->blocksPerRun) {
                *link = h->nextRun;
                FreeRun(h->run);
                ReleaseHeader(h);
            }
            return true;
        }
    return false;
}

bool C9xPoolAllocator::FreeLarge(void* block)
{
    for (LargeTable** link = &m_Large; *link; link = &(*link)->next) {
        LargeTable* t = *link;
        for (auto& e : t->entries) {
            if (!e.run || e.address != block) continue;
            FreeRun(e.run);
            e = {};
            if (--t->used == 0) {
                *link = t->next;
                FreeRun(t->pages);
            }
            return true;
        }
    }
    return false;
}

bool C9xPoolAllocator::Free(void* block)
{
    if (block == &g_zeroBlock) return true;
    if (!block) return false;
    Guard g(m_Mutex);
    if (!FreeFromClass(block) && !FreeLarge(block)) return false;
    --m_Live;
    return true;
}

void C9xPoolAllocator::Shutdown()
{
    {
        Guard g(m_Mutex);
        for (SizeClass* c = m_Classes; c->blockSize != 0; ++c)
            while (RunHeader* h = c->runs) {
                c->runs = h->nextRun;
                FreeRun(h->run);
                ReleaseHeader(h);
            }
        while (LargeTable* t = m_Large) {
            m_Large = t->next;
            for (auto& e : t->entries)
                if (e.run) FreeRun(e.run);
            FreeRun(t->pages);
        }
    }
    _DestroyMutex(m_Mutex);
    this->~C9xPoolAllocator();
    _HeapFree(this, 0);
}

ULONG C9xPoolAllocator::ClassRuns(ULONG cls) const
{
    ULONG n = 0;
    if (cls < 8)
        for (RunHeader* h = m_Classes[cls].runs; h; h = h->nextRun) ++n;
    return n;
}

ULONG C9xPoolAllocator::LargeBlocks() const
{
    ULONG n = 0;
    for (LargeTable* t = m_Large; t; t = t->next) n += t->used;
    return n;
}

ULONG C9xPoolAllocator::HeaderPages() const
{
    // Distinct header pages among the runs' headers.
    ULONG n = 0;
    const void* seen[64];
    for (const SizeClass* c = m_Classes; c->blockSize != 0; ++c)
        for (RunHeader* h = c->runs; h; h = h->nextRun) {
            bool known = false;
            for (ULONG i = 0; i < n && i < 64; ++i) known = known || seen[i] == h->headerPages;
            if (!known && n < 64) seen[n++] = h->headerPages;
        }
    return n;
}
