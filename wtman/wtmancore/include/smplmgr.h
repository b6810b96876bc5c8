// The sample manager: the driver's single keeper of sample objects. Readers
// ask it for known samples and hand it new ones with a reference count; new
// samples wait in the action list until Commit places them in host pages
// and moves them to the loaded list (or deletes those no longer used).
//
// A sample's whole pages get a page run of their own; the rest of it, like
// every sample shorter than a page, is packed into shared 4,096-byte pages
// tracked by a map of free ranges. While the manager is deferred (until the
// first bind or the legacy initialisation request) Commit registers samples
// without taking host memory.
//
// The lists, the page map and every sample's reference and lock counts
// change only under the manager's spin lock, which is never held across a
// call into another object.
#pragma once

#include "asobjects.h"
#include "iasossrv.h"

#define WTS_PAGE_SIZE 4096UL
// Cache mode in which committed samples stay unlocked until a preset locks them.
#define WTS_CACHE_DYNAMIC 4UL

class ASSAMPLEOBJECTLIST : public UnorderedLinkedList {
public:
    ASSAMPLEOBJECTLIST() : UnorderedLinkedList(&dealloc, &ccons, 0) {}
    static void* ccons(void* item);
    static void dealloc(void* item);
};

// A free range of a shared page.
struct WTSFreeRange {
    WTSFreeRange* next;
    ULONG length;
    ULONG offset;
    void* page;
};
// A shared page and its free ranges in ascending offset order.
struct WTSPageNode {
    WTSPageNode* next;
    void* page;
    WTSFreeRange* free;
};

class WTSampleManager final : public IasWTSampleManager {
public:
    // Makes a manager (the shared lists on first use); S_OK or E_OUTOFMEMORY.
    static HRESULT Create(IasOSSrv* os, WTSampleManager** out);
    // Frees the shared lists and page map once no manager is left.
    static void DestroyShared();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetSampleObject(ASSPOBJECTPROPERTIES* properties, ASSAMPLEOBJECT** sample,
                                              ULONG flags) override;
    HRESULT STDMETHODCALLTYPE AddSampleObject(ASSAMPLEOBJECT* sample, ULONG count) override;
    HRESULT STDMETHODCALLTYPE DecrementSampleObject(ASSAMPLEOBJECT* sample, ULONG count) override;
    HRESULT STDMETHODCALLTYPE LockSampleObject(ASSAMPLEOBJECT* sample) override;
    HRESULT STDMETHODCALLTYPE UnLockSampleObject(ASSAMPLEOBJECT* sample) override;
    HRESULT STDMETHODCALLTYPE Commit() override;

    // 1 on success, 0 on failure.
    int AllocSampleObj(ASSAMPLEOBJECT* sample);
    int LockSampleObj(ASSAMPLEOBJECT* sample);
    int UnLockSampleObj(ASSAMPLEOBJECT* sample);
    int FreeSampleObj(ASSAMPLEOBJECT* sample);
    int StreamFileSampleObjData(ASSAMPLEOBJECT* sample);

    ULONG IsDeferred() const { return m_deferred; }
    // The first bind or the legacy initialisation ends the deferred state.
    void EndDeferredState() { m_deferred = 0; }
    // Ends the deferred state and places every committed file sample of the
    // loaded list in host memory (locked only for the read in dynamic mode).
    // step runs around each sample's work (the caller's lock, or nothing).
    void PlaceDeferredSamples(void (*step)(void* context, bool enter), void* context);
    // Whether the sample (compared by address) is in either list.
    bool IsKnown(const ASSAMPLEOBJECT* sample);
    // The committed bytes of the loaded samples.
    static ULONG LoadedBytes();
    // Gives back the pages of every sample still in either list and deletes
    // it: the driver is going.
    void FreeAll();

    // Driver-wide cache mode (set by the device register).
    static ULONG CacheMode;
    // Told of every sample object just before Commit deletes it.
    static void (*OnSampleDeleted)(ASSAMPLEOBJECT* sample);
    // Test hook: every open of a file for sample data (the manager's own,
    // the bank registry's file cache).
    static void (*OnDataFileOpen)(const TVCHAR* path);

private:
    explicit WTSampleManager(IasOSSrv* os);
    ~WTSampleManager();

    ASSAMPLEOBJECT* FindIn(ASSAMPLEOBJECTLIST* list, ASSPOBJECTPROPERTIES* key);
    // Takes the sample out of the list (by identity); 1 when it was there.
    int RemoveFrom(ASSAMPLEOBJECTLIST* list, ASSAMPLEOBJECT* sample);
    int AppendTo(ASSAMPLEOBJECTLIST* list, ASSAMPLEOBJECT* sample);
    int StreamSampleObjData(ASSAMPLEOBJECT* sample);
    int StreamMemSampleObjData(ASSAMPLEOBJECT* sample);
    int AddUsedMemHdl(void* page, ULONG used);
    int RemoveUsedMemHdl(void* page, ULONG offset, ULONG length);
    // A piece of size bytes of a shared page: 0 beginning, 1 in between,
    // 2 end. 1 with *page and *offset set when found.
    int GetFreeMemHdl(ULONG size, ULONG mode, void** page, ULONG* offset);
    static void CompactFreeMemHdl(WTSPageNode* node);
    int ReadInto(void* file, ULONG position, UCHAR* target, ULONG count);
    // Reads a sample's data from an open file into its page runs.
    int ReadSample(void* file, const ASSAMPLEOBJECT* sample);
    void Acquire() { m_os->AcquireSpinLock(m_lock); }
    void ReleaseLock() { m_os->ReleaseSpinLock(m_lock); }

    ULONG m_deferred = 1;
    void* m_lock = nullptr;
    ULONG m_refs = 1;
    IasOSSrv* m_os;
};

// The driver's sample manager, its two lists and the shared-page map.
extern WTSampleManager* g_pWTSmplMgr;
extern ASSAMPLEOBJECTLIST* g_pLoadedSampleList;
extern ASSAMPLEOBJECTLIST* g_pActionSampleList;
extern WTSPageNode* g_pUsedMem;
