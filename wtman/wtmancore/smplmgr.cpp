/*
 * Keeps the reference-counted samples of the loaded banks and places their data in locked pages. A
 * new sample waits in the action list until Commit allocates its memory, reads its data and moves
 * it to the loaded list; one whose count falls to 0 returns to the action list, and the next
 * Commit frees it. Whole pages belong to one sample, while the odd bytes at its end share a page
 * with others, tracked in g_pUsedMem. The lists and that map are global, so managers share them.
 * Placement can also be deferred and made up later by PlaceDeferredSamples.
 */
#include "smplmgr.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "wtmsclass.h"
#include "wtmsops.h"
#include "wttrace.h"

WTSampleManager* g_pWTSmplMgr = nullptr;
ASSAMPLEOBJECTLIST* g_pLoadedSampleList = nullptr;
ASSAMPLEOBJECTLIST* g_pActionSampleList = nullptr;
WTSPageNode* g_pUsedMem = nullptr;
ULONG WTSampleManager::CacheMode = 1;
void (*WTSampleManager::OnSampleDeleted)(ASSAMPLEOBJECT*) = nullptr;
void (*WTSampleManager::OnDataFileOpen)(const TVCHAR*) = nullptr;

namespace {

const ULONG kPage = WTS_PAGE_SIZE;
const ULONG kReadPiece = 0x8000;
const ULONG kPageFlags = 2;

// Samples of this kind have their data copied as soon as they are added, so Commit only has to
// lock them. Other samples wait for Commit to be placed.
bool IsDMusicSample(const ASSAMPLEOBJECT* s)
{
    return s->properties.sourceKind == ASSP_SOURCE_MEMORY && s->properties.name != nullptr &&
           std::strcmp(s->properties.name, DMUSIC_SAMPLE_NAME) == 0;
}

// Frees what a sample's properties own when the sample goes: the path of
// a file sample, committed or not, its location and its name. A memory
// sample points at its caller's data; one of a download or of the legacy
// interface also at a fixed name, while one that a reader made from a
// memory image owns a copy of its name.
void DeleteSampleProperties(ASSPOBJECTPROPERTIES& p)
{
    if (p.sourceKind == ASSP_SOURCE_COMMITTED) delete[] static_cast<TVCHAR*>(p.source);
    // With the pointer cleared, DeleteProperties cannot touch a caller's data or a path freed just
    // above. An uncommitted file path is left for it to free.
    if (p.sourceKind != ASSP_SOURCE_FILE) p.source = nullptr;
    if (p.sourceKind == ASSP_SOURCE_MEMORY && p.name != nullptr &&
        (std::strcmp(p.name, DMUSIC_SAMPLE_NAME) == 0 || std::strcmp(p.name, WTMS_LINDOR_SAMPLE) == 0))
        p.name = nullptr;
    propManipulate::DeleteProperties(&p, 0);
}

}  // namespace

// The copy is shallow: it holds the same page handles and property pointers as the original.
// dealloc frees the record alone, so pages and properties have to be released before it.
void* ASSAMPLEOBJECTLIST::ccons(void* item)
{
    auto* copy = new (std::nothrow) ASSAMPLEOBJECT;
    if (copy != nullptr) std::memcpy(copy, item, sizeof(ASSAMPLEOBJECT));
    return copy;
}

void ASSAMPLEOBJECTLIST::dealloc(void* item) { delete static_cast<ASSAMPLEOBJECT*>(item); }

// Life

WTSampleManager::WTSampleManager(IasOSSrv* os) : m_os(os) { m_os->AddRef(); }

WTSampleManager::~WTSampleManager()
{
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    m_os->Release();
}

HRESULT WTSampleManager::Create(IasOSSrv* os, WTSampleManager** out)
{
    *out = nullptr;
    if (os == nullptr) return E_FAIL;
    auto* manager = new (std::nothrow) WTSampleManager(os);
    if (manager == nullptr) return E_OUTOFMEMORY;
    // The lists are made once and then used by later managers too, until DestroyShared deletes
    // them.
    if (g_pLoadedSampleList == nullptr) g_pLoadedSampleList = new (std::nothrow) ASSAMPLEOBJECTLIST;
    if (g_pActionSampleList == nullptr) g_pActionSampleList = new (std::nothrow) ASSAMPLEOBJECTLIST;
    if (g_pLoadedSampleList == nullptr || g_pActionSampleList == nullptr ||
        os->CreateSpinLock(&manager->m_lock, nullptr) != S_OK) {
        // The destructor skips a null lock, so a manager that never got one can go through the
        // usual Release.
        manager->m_lock = nullptr;
        manager->Release();
        return E_OUTOFMEMORY;
    }
    *out = manager;
    return S_OK;
}

// Samples must have given back their memory before this. Once the page nodes are gone,
// RemoveUsedMemHdl finds no page to return a tail to, and the page handles held in the nodes are
// dropped without being freed.
void WTSampleManager::DestroyShared()
{
    delete g_pLoadedSampleList;
    delete g_pActionSampleList;
    g_pLoadedSampleList = g_pActionSampleList = nullptr;
    while (WTSPageNode* node = g_pUsedMem) {
        g_pUsedMem = node->next;
        while (WTSFreeRange* r = node->free) {
            node->free = r->next;
            delete r;
        }
        delete node;
    }
    g_pWTSmplMgr = nullptr;
}

HRESULT WTSampleManager::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IasWTSampleManager) {
        *out = static_cast<IasWTSampleManager*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG WTSampleManager::AddRef() { return m_os->InterlockedIncrement(&m_refs); }

ULONG WTSampleManager::Release()
{
    const ULONG n = m_os->InterlockedDecrement(&m_refs);
    if (n == 0) {
        // LoadedBytes reaches the manager through this pointer, so it must not outlive the object.
        if (g_pWTSmplMgr == this) g_pWTSmplMgr = nullptr;
        delete this;
    }
    // The count comes from the local, since the object may be gone by now.
    return n;
}

// Lists

ASSAMPLEOBJECT* WTSampleManager::FindIn(ASSAMPLEOBJECTLIST* list, ASSPOBJECTPROPERTIES* key)
{
    list->First();
    return static_cast<ASSAMPLEOBJECT*>(FindFuncClass::FindMain(list, key, &asfindsampleobject));
}

static int SameObject(void* item, void* key) { return item == key; }

// Matches by address, unlike FindIn. The search leaves the cursor on the item it found, and
// RemoveCurItem depends on that. The sample itself is not freed; 0 means that it was not in the
// list.
int WTSampleManager::RemoveFrom(ASSAMPLEOBJECTLIST* list, ASSAMPLEOBJECT* sample)
{
    list->First();
    if (FindFuncClass::FindMain(list, sample, &SameObject) == nullptr) return 0;
    list->RemoveCurItem();
    return 1;
}

int WTSampleManager::AppendTo(ASSAMPLEOBJECTLIST* list, ASSAMPLEOBJECT* sample) { return list->Insert(sample, LL_END); }

// Looks in both lists, so samples still waiting for a commit are found too. No reference is added
// for the caller.
HRESULT WTSampleManager::GetSampleObject(ASSPOBJECTPROPERTIES* properties, ASSAMPLEOBJECT** sample, ULONG)
{
    if (sample == nullptr) return E_FAIL;
    *sample = nullptr;
    if (properties == nullptr) return E_FAIL;
    Acquire();
    ASSAMPLEOBJECT* found = FindIn(g_pLoadedSampleList, properties);
    if (found == nullptr) found = FindIn(g_pActionSampleList, properties);
    ReleaseLock();
    *sample = found;
    return found != nullptr ? S_OK : E_FAIL;
}

// If an equal sample is registered, that one gains the references and the object passed in is not
// taken over, although the result is S_OK. Otherwise the list takes the object itself. A new
// sample added with a count of 0 is freed by the next Commit.
HRESULT WTSampleManager::AddSampleObject(ASSAMPLEOBJECT* sample, ULONG count)
{
    if (sample == nullptr || count == 0xFFFFFFFFUL) return E_FAIL;
    Acquire();
    ASSAMPLEOBJECT* known = FindIn(g_pActionSampleList, &sample->properties);
    if (known == nullptr) known = FindIn(g_pLoadedSampleList, &sample->properties);
    if (known != nullptr) {
        known->refCount += count;
        ReleaseLock();
        WtTrace("WTSampleManager::AddSampleObject(): Object %p (%s), RefCount %ld", known, known->properties.name,
                known->refCount);
        return S_OK;
    }
    ReleaseLock();
    // The data is copied into the sample's own pages here, while the caller's memory is at hand.
    // The lock is needed only for the copying; Commit takes a lasting one.
    if (IsDMusicSample(sample)) {
        if (!AllocSampleObj(sample)) return E_OUTOFMEMORY;
        if (!LockSampleObj(sample)) {
            FreeSampleObj(sample);
            return E_OUTOFMEMORY;
        }
        if (!StreamSampleObjData(sample)) {
            FreeSampleObj(sample);
            return E_FAIL;
        }
        UnLockSampleObj(sample);
    }
    Acquire();
    sample->refCount = count;
    const int added = AppendTo(g_pActionSampleList, sample);
    ReleaseLock();
    if (!added) {
        FreeSampleObj(sample);
        return E_OUTOFMEMORY;
    }
    WtTrace("WTSampleManager::AddSampleObject(): Object %p (%s), RefCount %ld", sample, sample->properties.name, count);
    return S_OK;
}

// The action list is searched first. A sample there only has its count lowered and stays for
// Commit to deal with; one in the loaded list changes lists when it reaches 0. With a count of 3,
// releasing 2 leaves it loaded and releasing 1 more sends it to the action list. Releasing more
// than is held fails and changes nothing, but a waiting sample already at 0 gives S_OK.
HRESULT WTSampleManager::DecrementSampleObject(ASSAMPLEOBJECT* sample, ULONG count)
{
    if (sample == nullptr || count == 0xFFFFFFFFUL) return S_OK;
    Acquire();
    if (ASSAMPLEOBJECT* s = FindIn(g_pActionSampleList, &sample->properties)) {
        HRESULT hr = S_OK;
        if (s->refCount == 0) {
            WtTrace("WTSampleManager::DecrementSampleObject(): Object %p (%s), RefCount ERROR (cur=%ld, dec=%ld)", s,
                    s->properties.name, s->refCount, count);
        } else if (s->refCount < count) {
            hr = E_FAIL;
        } else {
            s->refCount -= count;
        }
        ReleaseLock();
        return hr;
    }
    ASSAMPLEOBJECT* s = FindIn(g_pLoadedSampleList, &sample->properties);
    if (s == nullptr) {
        ReleaseLock();
        WtTrace("WTSampleManager::DecrementSampleObject: Object %p NOT FOUND", sample);
        return E_FAIL;
    }
    if (s->refCount < count) {
        ReleaseLock();
        return E_FAIL;
    }
    s->refCount -= count;
    HRESULT hr = S_OK;
    if (s->refCount == 0) {
        // Back to the action list, where the next commit frees it.
        if (AppendTo(g_pActionSampleList, s))
            RemoveFrom(g_pLoadedSampleList, s);
        else
            s->refCount += count, hr = E_OUTOFMEMORY;
    }
    ReleaseLock();
    return hr;
}

HRESULT WTSampleManager::LockSampleObject(ASSAMPLEOBJECT* sample)
{
    return sample != nullptr && LockSampleObj(sample) ? S_OK : E_OUTOFMEMORY;
}

HRESULT WTSampleManager::UnLockSampleObject(ASSAMPLEOBJECT* sample)
{
    return sample != nullptr && UnLockSampleObj(sample) ? S_OK : E_FAIL;
}

// Deferred placement and queries

namespace {

// Tells the samples of the loaded banks that play silent, and why.
void WarnSilent(ULONG count, ULONG bytes, const char* whyOne, const char* whyMany)
{
    if (count == 0) return;
    WtWarn("WTMan: %lu %s of the loaded banks (%lu bytes) could not be %s: the notes that play %s are silent\n",
           static_cast<unsigned long>(count), count == 1 ? "sample" : "samples", static_cast<unsigned long>(bytes),
           count == 1 ? whyOne : whyMany, count == 1 ? "it" : "them");
}

}  // namespace

// Makes up for commits done while m_deferred was set: those moved samples to the loaded list
// without pages or data. The flag is cleared first, because AllocSampleObj and
// StreamFileSampleObjData do nothing while it is set. step is called with true before and false
// after each sample of the snapshot, even one that is skipped.
void WTSampleManager::PlaceDeferredSamples(void (*step)(void*, bool), void* context)
{
    m_deferred = 0;
    // A snapshot of the committed file samples; each is checked again
    // before its turn, since another device may unload meanwhile.
    Acquire();
    ULONG count = 0, total = 0;
    g_pLoadedSampleList->Walk([&](void* item) {
        const auto* sample = static_cast<ASSAMPLEOBJECT*>(item);
        if (sample->properties.sourceKind == ASSP_SOURCE_COMMITTED) {
            ++count;
            total += sample->dataSize;
        }
        return true;
    });
    auto** samples = count != 0 ? new (std::nothrow) ASSAMPLEOBJECT*[count] : nullptr;
    ULONG n = 0;
    if (samples != nullptr)
        g_pLoadedSampleList->Walk([&](void* item) {
            auto* sample = static_cast<ASSAMPLEOBJECT*>(item);
            if (sample->properties.sourceKind == ASSP_SOURCE_COMMITTED && n < count) samples[n++] = sample;
            return true;
        });
    ReleaseLock();
    // Samples that find no memory play silent: their count and size are
    // told (WtWarn), so that a silent note is not the only sign of it. So
    // do samples whose data could not be read: kept, they would play
    // whatever their pages held before.
    ULONG unplaced = samples == nullptr ? count : 0, bytes = samples == nullptr ? total : 0;
    ULONG unread = 0, unreadBytes = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (step != nullptr) step(context, true);
        ASSAMPLEOBJECT* s = samples[i];
        Acquire();
        // The list is asked before the pointer is followed, since the sample may have been deleted
        // since the snapshot. One that already has pages is skipped.
        const bool live = g_pLoadedSampleList->Contains(s) && s->properties.sourceKind == ASSP_SOURCE_COMMITTED &&
                          s->firstRun == nullptr;
        // StreamFileSampleObjData returns success without reading unless the kind is
        // ASSP_SOURCE_FILE, so the sample is turned back to that for its turn.
        if (live) s->properties.sourceKind = ASSP_SOURCE_FILE;
        ReleaseLock();
        if (live) {
            // AllocSampleObj sets the count to 0. The locks taken while the sample had no pages
            // are remembered here and put back at the end, so that their later unlocks still
            // balance.
            const ULONG locks = s->lockCount;
            bool placed = false, read = true;
            if (AllocSampleObj(s)) {
                if (!LockSampleObj(s)) {
                    FreeSampleObj(s);
                } else if (!StreamFileSampleObjData(s)) {
                    read = false;
                    FreeSampleObj(s);
                } else {
                    placed = true;
                    // In this mode pages stay locked only while someone has asked for it through
                    // LockSampleObject.
                    if (CacheMode == WTS_CACHE_DYNAMIC) UnLockSampleObj(s);
                }
            }
            if (!read) {
                ++unread;
                unreadBytes += s->dataSize;
            } else if (!placed) {
                ++unplaced;
                bytes += s->dataSize;
            }
            Acquire();
            // Restored after a failure too: the sample stays loaded with no pages, so a later call
            // can try it again.
            s->properties.sourceKind = ASSP_SOURCE_COMMITTED;
            s->lockCount = locks;
            ReleaseLock();
        }
        if (step != nullptr) step(context, false);
    }
    delete[] samples;
    WarnSilent(unplaced, bytes, "placed in memory", "placed in memory");
    WarnSilent(unread, unreadBytes, "read from its file", "read from their files");
}

bool WTSampleManager::IsKnown(const ASSAMPLEOBJECT* sample)
{
    Acquire();
    const bool known = g_pLoadedSampleList->Contains(sample) || g_pActionSampleList->Contains(sample);
    ReleaseLock();
    return known;
}

// Counts placed data only: a sample whose placement was deferred or failed has a committedSize of
// 0, and samples in the action list are left out.
ULONG WTSampleManager::LoadedBytes()
{
    WTSampleManager* manager = g_pWTSmplMgr;
    if (manager == nullptr || g_pLoadedSampleList == nullptr) return 0;
    ULONG total = 0;
    manager->Acquire();
    g_pLoadedSampleList->Walk([&](void* item) {
        total += static_cast<ASSAMPLEOBJECT*>(item)->committedSize;
        return true;
    });
    manager->ReleaseLock();
    return total;
}

// Empties both lists whatever the reference counts are. The manager's lock is held just to unhook
// each sample, because FreeSampleObj takes it again to unlock pages and to return a tail.
void WTSampleManager::FreeAll()
{
    for (ASSAMPLEOBJECTLIST* list : {g_pActionSampleList, g_pLoadedSampleList}) {
        if (list == nullptr) continue;
        for (;;) {
            Acquire();
            list->First();
            auto* s = static_cast<ASSAMPLEOBJECT*>(list->RemoveCurItem());
            ReleaseLock();
            if (s == nullptr) break;
            FreeSampleObj(s);
            DeleteSampleProperties(s->properties);
            // The callback still gets a valid address, but the sample's pages and properties have
            // already been released.
            if (OnSampleDeleted != nullptr) OnSampleDeleted(s);
            delete s;
        }
    }
}

// Commit

HRESULT WTSampleManager::Commit()
{
    WtTrace("WTSampleManager::Commit()\n");
    bool failed = false;
    // Pages, their lock or a list node refused: the commit is short of
    // memory, not of a sample's data.
    bool noMemory = false;
    // Samples that could not be placed wait here and go back to the action
    // list afterwards, uncommitted, for the next commit to try again.
    ASSAMPLEOBJECTLIST retry;
    // Each pass takes the head of the action list and moves it to the loaded list, moves it to
    // retry or deletes it. That is what ends the loop: a failed sample left at the head would come
    // up again and again.
    for (;;) {
        Acquire();
        g_pActionSampleList->First();
        auto* s = static_cast<ASSAMPLEOBJECT*>(g_pActionSampleList->GetCurItem());
        const ULONG refs = s != nullptr ? s->refCount : 0;
        ReleaseLock();
        if (s == nullptr) break;
        if (refs != 0) {
            bool placed = true;
            bool read = true;
            if (IsDMusicSample(s)) {
                // The data was copied when the sample was added, so only the lock that holds for
                // the time in the loaded list is taken.
                placed = LockSampleObj(s) != 0;
            } else if (s->properties.sourceKind == ASSP_SOURCE_COMMITTED || s->firstRun != nullptr) {
                // Committed before, released to 0 and referenced again
                // before this commit: back to the loaded list as it was.
            } else if (!AllocSampleObj(s)) {
                WtTrace("WTSampleManager::Commit() - Error AllocSampleObj\n");
                placed = false;
            } else if (!LockSampleObj(s)) {
                WtTrace("WTSampleManager::Commit() - Error Lock Sample\n");
                FreeSampleObj(s);
                placed = false;
            } else if (!StreamSampleObjData(s)) {
                UnLockSampleObj(s);
                FreeSampleObj(s);
                WtTrace("WTSampleManager::Commit() - Error StreamSampleObjData\n");
                // read tells a data failure from a memory failure, since both leave placed false.
                placed = read = false;
            } else if (CacheMode == WTS_CACHE_DYNAMIC) {
                UnLockSampleObj(s);
            }
            Acquire();
            // The new kind marks the sample as placed. A later pass then puts it back in the
            // loaded list without allocating or reading again. A failed sample keeps its file kind
            // and is tried anew.
            if (placed && s->properties.sourceKind == ASSP_SOURCE_FILE)
                s->properties.sourceKind = ASSP_SOURCE_COMMITTED;
            ASSAMPLEOBJECTLIST* to = placed ? g_pLoadedSampleList : &retry;
            // Added to the new list before it leaves the old one, so that a refused node cannot
            // lose the sample.
            if (AppendTo(to, s)) {
                RemoveFrom(g_pActionSampleList, s);
            } else {
                // No node for the move: leave it where it is and stop here.
                ReleaseLock();
                failed = noMemory = true;
                break;
            }
            ReleaseLock();
            failed = failed || !placed;
            noMemory = noMemory || (!placed && read);
            continue;
        }
        Acquire();
        RemoveFrom(g_pActionSampleList, s);
        ReleaseLock();
        // Gives back the lock that the commit took when it placed the sample. In dynamic mode a
        // file sample was unlocked right after reading, so there is none to return.
        if (s->properties.sourceKind == ASSP_SOURCE_MEMORY || CacheMode != WTS_CACHE_DYNAMIC) UnLockSampleObj(s);
        FreeSampleObj(s);
        DeleteSampleProperties(s->properties);
        if (OnSampleDeleted != nullptr) OnSampleDeleted(s);
        delete s;
    }
    Acquire();
    retry.First();
    while (auto* s = static_cast<ASSAMPLEOBJECT*>(retry.GetCurItem())) {
        if (!AppendTo(g_pActionSampleList, s)) break;
        retry.RemoveCurItem();
    }
    ReleaseLock();
    // A node that could not be had keeps its sample in the retry list;
    // it stays registered in neither list only if memory ran out twice.
    if (!failed) return S_OK;
    // If one sample ran out of memory and another could not be read, the caller is told about the
    // memory.
    return noMemory ? E_OUTOFMEMORY : E_FAIL;
}

// Placement

int WTSampleManager::AllocSampleObj(ASSAMPLEOBJECT* s)
{
    const ULONG size = s->dataSize;
    const ULONG whole = size >> 12;
    const ULONG tail = size & (kPage - 1);
    s->lockCount = 0;
    s->committedSize = 0;
    s->pageOffset = 0;
    s->firstRun = s->secondRun = nullptr;
    // Reported as success with no runs, so that Commit can go on to move the sample to the loaded
    // list.
    if (m_deferred) return 1;
    void* own = nullptr;
    if (whole > 0) {
        own = m_os->AllocPages(whole * kPage, kPageFlags);
        if (own == nullptr) return 0;
    }
    void* shared = nullptr;
    ULONG offset = 0;
    if (tail == 0) {
        s->firstRun = own;
    } else if (whole == 0) {
        // Data under one page may lie anywhere in a shared page, so all three modes are tried
        // before a new page is taken.
        if (!GetFreeMemHdl(tail, 1, &shared, &offset) && !GetFreeMemHdl(tail, 0, &shared, &offset) &&
            !GetFreeMemHdl(tail, 2, &shared, &offset)) {
            shared = m_os->AllocPages(kPage, kPageFlags);
            if (shared == nullptr) return 0;
            if (!AddUsedMemHdl(shared, tail)) {
                m_os->FreePages(shared);
                return 0;
            }
            offset = 0;
        }
        s->firstRun = shared;
        s->pageOffset = offset;
    } else if (GetFreeMemHdl(tail, 2, &shared, &offset)) {
        // The tail at the end of a shared page, the whole pages after it.
        s->firstRun = shared;
        s->secondRun = own;
        s->pageOffset = offset;
    } else {
        // The tail comes second here and has to start at offset 0 of its page, because pageOffset
        // describes the first run only. Mode 0 finds such a place; a new page offers one too.
        if (!GetFreeMemHdl(tail, 0, &shared, &offset)) {
            shared = m_os->AllocPages(kPage, kPageFlags);
            if (shared == nullptr || !AddUsedMemHdl(shared, tail)) {
                if (shared != nullptr) m_os->FreePages(shared);
                m_os->FreePages(own);
                return 0;
            }
        }
        s->firstRun = own;
        s->secondRun = shared;
    }
    s->committedSize = size;
    return 1;
}

// Undoes AllocSampleObj by working out the same split from dataSize, so dataSize must not change
// while the sample is placed. A sample without runs counts as done. The result is 0 if the page
// map refused the tail, yet the sample's handles are cleared even then.
int WTSampleManager::FreeSampleObj(ASSAMPLEOBJECT* s)
{
    if (s->firstRun == nullptr || s->dataSize == 0) return 1;
    while (s->lockCount != 0) UnLockSampleObj(s);
    const ULONG size = s->dataSize;
    const ULONG whole = size >> 12;
    const ULONG tail = size & (kPage - 1);
    int ok = 1;
    if (tail == 0) {
        m_os->FreePages(s->firstRun);
    } else if (whole == 0) {
        ok = RemoveUsedMemHdl(s->firstRun, s->pageOffset, tail);
    } else if (s->pageOffset != 0) {
        ok = RemoveUsedMemHdl(s->firstRun, s->pageOffset, tail);
        m_os->FreePages(s->secondRun);
    } else {
        m_os->FreePages(s->firstRun);
        ok = RemoveUsedMemHdl(s->secondRun, 0, tail);
    }
    // The data's place in its source stays, so the sample can be placed again.
    s->pageOffset = 0;
    s->committedSize = 0;
    s->firstRun = s->secondRun = nullptr;
    return ok;
}

// The pages are locked only when the count leaves 0; further calls just raise it. If the second
// run fails, the first is unlocked again and the count stays as it was. A sample without pages is
// counted all the same, which deferred commits depend on.
int WTSampleManager::LockSampleObj(ASSAMPLEOBJECT* s)
{
    Acquire();
    const ULONG locks = s->lockCount;
    ReleaseLock();
    if (locks == 0) {
        if (s->firstRun != nullptr && m_os->LockPages(s->firstRun) != S_OK) return 0;
        if (s->secondRun != nullptr && m_os->LockPages(s->secondRun) != S_OK) {
            if (s->firstRun != nullptr) m_os->UnlockPages(s->firstRun);
            return 0;
        }
    }
    Acquire();
    ++s->lockCount;
    ReleaseLock();
    return 1;
}

// Unlocks the pages when the last lock goes. A call at count 0 succeeds and does nothing, so the
// count cannot wrap below 0.
int WTSampleManager::UnLockSampleObj(ASSAMPLEOBJECT* s)
{
    Acquire();
    if (s->lockCount == 0) {
        ReleaseLock();
        return 1;
    }
    const ULONG locks = --s->lockCount;
    ReleaseLock();
    if (locks == 0) {
        if (s->firstRun != nullptr) m_os->UnlockPages(s->firstRun);
        if (s->secondRun != nullptr) m_os->UnlockPages(s->secondRun);
    }
    return 1;
}

// The shared-page map

int WTSampleManager::AddUsedMemHdl(void* page, ULONG used)
{
    auto* node = new (std::nothrow) WTSPageNode{nullptr, page, nullptr};
    if (node == nullptr) return 0;
    if (used < kPage) {
        node->free = new (std::nothrow) WTSFreeRange{nullptr, kPage - used, used, page};
        if (node->free == nullptr) {
            delete node;
            return 0;
        }
    }
    Acquire();
    node->next = g_pUsedMem;
    g_pUsedMem = node;
    ReleaseLock();
    return 1;
}

// Takes size bytes from the first shared page that suits the mode. Mode 1 accepts the first range
// that is long enough, mode 0 only space at the start of a page, mode 2 only space that reaches
// its end. The ranges of a page are kept in order of offset and do not touch, which the checks
// below build on.
int WTSampleManager::GetFreeMemHdl(ULONG size, ULONG mode, void** page, ULONG* offset)
{
    if (mode > 2 || size == 0) return 0;
    Acquire();
    for (WTSPageNode* node = g_pUsedMem; node != nullptr; node = node->next) {
        WTSFreeRange** link = &node->free;
        WTSFreeRange* r = nullptr;
        if (mode == 1) {
            while (*link != nullptr && (*link)->length < size) link = &(*link)->next;
            r = *link;
        } else if (mode == 0) {
            while (*link != nullptr && (*link)->next != nullptr) link = &(*link)->next;
            r = *link;
            // This is the last range, so an offset of 0 means that it is the page's only one.
            if (r != nullptr && (r->offset != 0 || r->length < size)) r = nullptr;
        } else {
            r = *link;
            // This is the first range, so if it reaches the end of the page there is no other.
            if (r != nullptr && (r->offset + r->length != kPage || r->length < size)) r = nullptr;
        }
        if (r == nullptr) continue;
        *page = node->page;
        // Mode 2 cuts from the back of the range, the others from the front. Taking 1808 from a
        // range of 3096 bytes at offset 1000 gives offset 2288 and leaves 1288 bytes at 1000.
        if (mode == 2) {
            *offset = kPage - size;
        } else {
            *offset = r->offset;
            r->offset += size;
        }
        r->length -= size;
        // An empty range is unhooked, but the node stays even with no range left: RemoveUsedMemHdl
        // needs it to take pieces back.
        if (r->length == 0) {
            *link = r->next;
            delete r;
        }
        ReleaseLock();
        return 1;
    }
    ReleaseLock();
    return 0;
}

// Joins ranges that touch. After a join r stays where it is, so a third range that touches the new
// end is joined as well: 0-1000, 1000-1500 and 1500-4096 become one range. The caller holds the
// lock.
void WTSampleManager::CompactFreeMemHdl(WTSPageNode* node)
{
    for (WTSFreeRange* r = node->free; r != nullptr && r->next != nullptr;) {
        if (r->offset + r->length == r->next->offset) {
            WTSFreeRange* next = r->next;
            r->length += next->length;
            r->next = next->next;
            delete next;
        } else {
            r = r->next;
        }
    }
}

// Returns a piece to its page and frees the page once all of it is free. The range record is
// allocated before the lock is taken, so that running out of memory changes nothing.
int WTSampleManager::RemoveUsedMemHdl(void* page, ULONG offset, ULONG length)
{
    // Written as a subtraction so that a large length cannot overflow the sum; offset has been
    // checked by then.
    if (offset > kPage || length > kPage - offset) return 0;
    auto* range = length != 0 ? new (std::nothrow) WTSFreeRange{nullptr, length, offset, page} : nullptr;
    if (length != 0 && range == nullptr) return 0;
    Acquire();
    WTSPageNode** nodeLink = &g_pUsedMem;
    while (*nodeLink != nullptr && (*nodeLink)->page != page) nodeLink = &(*nodeLink)->next;
    WTSPageNode* node = *nodeLink;
    if (node == nullptr) {
        ReleaseLock();
        delete range;
        return 0;
    }
    // The piece is put in by offset, which keeps the order that GetFreeMemHdl and
    // CompactFreeMemHdl need.
    if (range != nullptr) {
        WTSFreeRange** link = &node->free;
        while (*link != nullptr && (*link)->offset < offset) link = &(*link)->next;
        // A piece given back twice, or overlapping a free range, is refused.
        WTSFreeRange* before = nullptr;
        for (WTSFreeRange* r = node->free; r != nullptr && r != *link; r = r->next) before = r;
        // Ranges that only touch are allowed: a free range ending at 1000 does not clash with a
        // piece that starts at 1000.
        if ((before != nullptr && before->offset + before->length > offset) ||
            (*link != nullptr && offset + length > (*link)->offset)) {
            ReleaseLock();
            delete range;
            return 0;
        }
        range->next = *link;
        *link = range;
        CompactFreeMemHdl(node);
    }
    // After the joining, a wholly free page is one range from 0 to the page size, so a look at the
    // first range is enough.
    const bool empty = node->free != nullptr && node->free->offset == 0 && node->free->length == kPage;
    if (empty) {
        *nodeLink = node->next;
        delete node->free;
        delete node;
    }
    ReleaseLock();
    // The node was unhooked under the lock, so no other caller can be given space in this page any
    // more.
    if (empty) m_os->FreePages(page);
    return 1;
}

// Streaming

int WTSampleManager::StreamSampleObjData(ASSAMPLEOBJECT* s)
{
    if (s->properties.objectType != ASSP_SAMPLE) return 0;
    if (s->properties.sourceKind == ASSP_SOURCE_FILE) return StreamFileSampleObjData(s);
    if (s->properties.sourceKind == ASSP_SOURCE_MEMORY) return StreamMemSampleObjData(s);
    return 0;
}

// Reads in pieces of at most 32768 bytes: 70000 bytes take two full pieces and one of 4464. It
// seeks before each piece, so it does not matter where a shared handle was left. A position beyond
// what a LONG holds fails.
int WTSampleManager::ReadInto(void* file, ULONG position, UCHAR* target, ULONG count)
{
    while (count > 0) {
        const ULONG n = count < kReadPiece ? count : kReadPiece;
        if (position > 0x7FFFFFFFUL || m_os->SeekFile(file, LONG(position), TVFILEIO_SEEKSET) != S_OK) return 0;
        // A short read is a failure: the sample would lack data.
        if (m_os->ReadFile(file, target, 1, LONG(n)) != LONG(n)) return 0;
        position += n;
        target += n;
        count -= n;
    }
    return 1;
}

// Fills the runs in the order of the data. For 10000 bytes with the tail first, at offset 2288,
// the first run takes 1808 bytes and the second 8192; with the whole pages first it is the other
// way round. The callers lock the pages before this, as it writes through their addresses.
int WTSampleManager::ReadSample(void* file, const ASSAMPLEOBJECT* s)
{
    const ULONG size = s->dataSize;
    auto* first = static_cast<UCHAR*>(m_os->GetPageVirtAddr(s->firstRun));
    if (first == nullptr) return 0;
    ULONG n1;
    UCHAR* start = first + s->pageOffset;
    if (s->pageOffset != 0) {
        n1 = size < kPage - s->pageOffset ? size : kPage - s->pageOffset;
    } else {
        n1 = size < kPage ? size : m_os->GetPageRangeSize(s->firstRun);
        // Keeps n1 within the data, so that rest cannot wrap.
        if (n1 > size) n1 = size;
    }
    const ULONG rest = size - n1;
    UCHAR* second = rest != 0 ? static_cast<UCHAR*>(m_os->GetPageVirtAddr(s->secondRun)) : nullptr;
    return ReadInto(file, s->dataOffset, start, n1) &&
           (rest == 0 || (second != nullptr && ReadInto(file, s->dataOffset + n1, second, rest)));
}

// Returns 1 without reading when placement is deferred or the sample is not of the file kind, so
// success alone does not mean that data was read.
int WTSampleManager::StreamFileSampleObjData(ASSAMPLEOBJECT* s)
{
    if (s->properties.sourceKind != ASSP_SOURCE_FILE || m_deferred) return 1;
    const auto* path = static_cast<const TVCHAR*>(s->properties.source);
    if (path == nullptr) return 0;
    // A load keeps its file open in the registry's cache while it commits:
    // read through that handle.
    int ok = 0;
    if (g_pWTMSClass != nullptr && g_pWTMSClass->WithCachedFile(path, [&](void* file) { ok = ReadSample(file, s); }))
        return ok;
    // A file URL is opened in system form; the stored path is left as it is.
    TVCHAR* local = WtmsDupPath(path);
    if (local == nullptr) return 0;
    TVCHAR* open = local;
    const char scheme[] = "FILE:///";
    bool url = true;
    // The first four characters match in either case, the rest exactly. The loop stops at the
    // first difference, so it does not run past the end of a short path.
    for (int i = 0; i < 8 && url; ++i) url = (i < 4 ? tvtext::Upper(local[i]) : local[i]) == TVCHAR(scheme[i]);
    if (url) {
        open = local + 8;
        if (open[0] != 0 && open[1] == '|') open[1] = ':';
        for (TVCHAR* c = open; *c != 0; ++c)
            if (*c == '/') *c = '\\';
    }
    if (OnDataFileOpen != nullptr) OnDataFileOpen(open);
    void* file = nullptr;
    const HRESULT hr = m_os->OpenFile(open, TVFILEIO_READBINARY, &file);
    // open may point into the middle of this buffer, so it is local that gets deleted, and only
    // after the file has been opened.
    delete[] local;
    if (hr != S_OK) return 0;
    ok = ReadSample(file, s);
    m_os->CloseFile(file);
    return ok;
}

// Copies from the caller's memory, with dataOffset counted from its start, and divides the data
// between the runs as ReadSample does. Memory samples of other kinds return 1 with nothing copied.
int WTSampleManager::StreamMemSampleObjData(ASSAMPLEOBJECT* s)
{
    if (!IsDMusicSample(s)) return 1;
    auto* first = static_cast<UCHAR*>(m_os->GetPageVirtAddr(s->firstRun));
    if (first == nullptr || s->properties.source == nullptr) return 0;
    const UCHAR* from = static_cast<const UCHAR*>(s->properties.source) + s->dataOffset;
    const ULONG size = s->dataSize;
    ULONG n1;
    if (s->pageOffset != 0) {
        n1 = size < kPage - s->pageOffset ? size : kPage - s->pageOffset;
    } else {
        n1 = size < kPage ? size : m_os->GetPageRangeSize(s->firstRun);
        if (n1 > size) n1 = size;
    }
    std::memcpy(first + s->pageOffset, from, n1);
    if (size > n1) {
        auto* second = static_cast<UCHAR*>(m_os->GetPageVirtAddr(s->secondRun));
        if (second == nullptr) return 0;
        std::memcpy(second, from + n1, size - n1);
    }
    return 1;
}
