/*
 * Carries events from kernel clients to a reader that fetches them in batches. Advise ties a
 * client GUID to a cookie and stocks that GUID's buffer pool; Event and OnEvent copy data into a
 * pool buffer and queue it on the cookie's manager; GetNextCallBack waits on a semaphore and packs
 * the queue into the reader's buffer. InitCallbacks must run first, as the lists and locks depend
 * on the OS services it stores. The global lock is taken outermost, the pool, pending and free
 * locks are never nested in one another, and client sinks are called with none of them held.
 * Dispatch offers the same operations as request and reply records.
 */
#include "cbkmgr.h"

#include <stdint.h>
#include <string.h>

#include "iasossrv.h"

namespace {

// A kernel client registered under a GUID.
struct R0ClientRecord {
    GUID Client;
    // A successful Advise adds this many buffers to the GUID's pool. BufferSize counts only for
    // the advise that creates the pool; later ones share the size already set.
    ULONG BufferCount;
    ULONG BufferSize;
    // Kept as a bare pointer without a reference, so the sink must outlive its registration.
    IR0CbkClient* Sink;
    R0ClientRecord* pNext;
    TV_DRIVER_MEMORY()
};

// Module state. The client list changes only while the driver loads and
// unloads; the other lists are guarded by the global lock.
IasOSSrv* gpOsSrv = nullptr;
void* gpGlobalLock = nullptr;
TvChain<R0ClientRecord, &R0ClientRecord::pNext> gpR0ClientList;
TvChain<CCallbackManager, &CCallbackManager::pNext> gpCbkMgrList;
// One pool per client GUID. A listed pool stays until ExitCallbacks, so cookies and messages can
// point to it without counting references.
TvChain<CBufferList, &CBufferList::pNext> gpBufferList;
// A cookie is on this list exactly as long as it occupies a slot in gCookieSlots; ValidateLocked
// and InvalidateLocked change both together.
TvChain<CCallback, &CCallback::pNextValid> g_VaildpCallbackList;

// The ids of the valid cookies: slot i holds the advise whose id is
// {generation, i + 1}; a slot's generation starts at 1 and moves on,
// skipping 0, when its advise ends, so a stale id names nothing. Under the
// global lock; module state, so that making it cannot fail.
struct CookieSlot {
    CCallback* Callback;
    USHORT Generation;
};
// Limits the open advises of all managers together. The index plus one, at most 4096, must fit the
// low 16 bits of an id.
const ULONG kCookieSlots = 4096;
CookieSlot gCookieSlots[kCookieSlots];
ULONG gNextCookieSlot = 0;  // where the search for a free slot starts

// Holds a spin lock for a scope, so early returns release it too. Methods with Locked in their
// name rely on the caller's guard on the global lock and do not take it again.
class SpinGuard {
public:
    explicit SpinGuard(void* lock) : m_lock(lock) { gpOsSrv->AcquireSpinLock(m_lock); }
    ~SpinGuard() { gpOsSrv->ReleaseSpinLock(m_lock); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    void* m_lock;
};

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Largest buffer a client may ask for: keeps the header sum and the batch
// arithmetic (length + 12 + 12) inside 32 bits.
const ULONG kMaxBufferSize = 0x10000000;

// The valid cookie object `cookie` (a kernel client's); the global lock is
// held. Compared with the valid ones, never dereferenced otherwise.
CCallback* ValidCookieLocked(const void* cookie)
{
    if (cookie == nullptr || !g_VaildpCallbackList.Contains(cookie)) return nullptr;
    return static_cast<CCallback*>(const_cast<void*>(cookie));
}

// The valid cookie that `id` names for `manager`; the global lock is held.
CCallback* CookieOfIdLocked(ULONG id, const CCallbackManager* manager)
{
    // Id 0 gives 0 - 1 = 0xFFFFFFFF, which the range test below rejects together with indexes past
    // the table.
    const ULONG index = (id & 0xFFFF) - 1;
    if (index >= kCookieSlots) return nullptr;
    const CookieSlot& slot = gCookieSlots[index];
    if (slot.Callback == nullptr || slot.Generation != USHORT(id >> 16)) return nullptr;
    // A live id is still refused when it belongs to another manager, so one manager cannot close
    // or post to another's cookie.
    return slot.Callback->Manager() == manager ? slot.Callback : nullptr;
}

// Tells every kernel client of the cookie's GUID to forget it; the result
// is that of the last one told (S_OK when none is registered).
HRESULT UnadviseClients(CCallback* cookie)
{
    // Call this without the global lock: a sink may call Event, which takes it.
    HRESULT result = S_OK;
    for (R0ClientRecord* r = gpR0ClientList.Head(); r != nullptr; r = r->pNext)
        if (r->Sink != nullptr && SameGuid(r->Client, cookie->Client())) result = r->Sink->Unadvise(cookie);
    return result;
}

// Words are copied bytewise because a field may be unaligned, such as those behind advise data of
// odd length.
void PutWord(BYTE* at, ULONG value) { memcpy(at, &value, 4); }
ULONG GetWord(const BYTE* at)
{
    ULONG value;
    memcpy(&value, at, 4);
    return value;
}
// Pointers travel as 32-bit words; the round trip through WordPointer holds for addresses that fit
// 32 bits.
ULONG PointerWord(const void* p) { return ULONG(uintptr_t(p)); }
void* WordPointer(ULONG word) { return reinterpret_cast<void*>(uintptr_t(word)); }

}  // namespace

// ---------------------------------------------------------------- CBufferList

CBufferList::CBufferList(const GUID& client, ULONG size)
    : pNext(nullptr),
      m_freeCount(0),
      m_bufferSize(size),
      m_client(client),
      m_lock(nullptr)
{}

// Frees what is on the free list. Buffers held by queued messages are not reachable from here and
// have to be returned before.
CBufferList::~CBufferList()
{
    while (CbkBuffer* b = m_free.PopFront()) TvDriverDelete(b);
    if (m_lock != nullptr) gpOsSrv->DestroySpinLock(m_lock);
}

// Succeeds even if memory ran out before all buffers were made; the caller reads FreeCount for the
// real number. The size test comes first, as AddBuffers adds the header to it without a check.
bool CBufferList::Init(ULONG count)
{
    if (m_bufferSize > kMaxBufferSize || FAILED(gpOsSrv->CreateSpinLock(&m_lock, nullptr)) || m_lock == nullptr) {
        m_lock = nullptr;
        return false;
    }
    AddBuffers(count);
    return true;
}

// The caller holds the pool's lock here and in the other methods that touch the free list, except
// while the pool is not yet listed.
BYTE* CBufferList::GetNextFreeBuffer()
{
    CbkBuffer* b = m_free.PopFront();
    if (b == nullptr) return nullptr;
    --m_freeCount;
    return b->Data();
}

void CBufferList::ReturnBuffer(BYTE* data)
{
    // The header lies directly before the data, so stepping back one CbkBuffer recovers the node
    // that GetNextFreeBuffer took off.
    m_free.Append(reinterpret_cast<CbkBuffer*>(data) - 1);
    ++m_freeCount;
}

// Returns how many buffers were really made, which may be less than n when memory runs out.
ULONG CBufferList::AddBuffers(ULONG n)
{
    ULONG added = 0;
    for (; added < n; ++added) {
        auto* b = static_cast<CbkBuffer*>(TvDriverNew(sizeof(CbkBuffer) + m_bufferSize));
        if (b == nullptr) break;
        m_free.Append(b);
        ++m_freeCount;
    }
    return added;
}

// Takes any free buffers, since all in a pool are the same size. It stops early when the list is
// empty because the rest are in use.
void CBufferList::FreeBuffers(ULONG n)
{
    for (; n > 0; --n) {
        CbkBuffer* b = m_free.PopFront();
        if (b == nullptr) break;
        --m_freeCount;
        TvDriverDelete(b);
    }
}

// The caller holds the global lock, so that the search and the adding of a missing pool are one
// step.
CBufferList* CBufferList::GetBufferList(const GUID& client)
{
    for (CBufferList* p = gpBufferList.Head(); p != nullptr; p = p->pNext)
        if (SameGuid(p->m_client, client)) return p;
    return nullptr;
}

void CBufferList::Lock() { gpOsSrv->AcquireSpinLock(m_lock); }
void CBufferList::Unlock() { gpOsSrv->ReleaseSpinLock(m_lock); }

// ------------------------------------------------------------------ CCallback

CCallback::CCallback(const GUID& client, void* notify, void* context, CCallbackManager* manager)
    : m_client(client),
      m_notify(notify),
      m_refCount(1),
      m_context(context),
      m_pool(nullptr),
      m_buffersAdded(0),
      m_manager(manager),
      m_id(0),
      pNextValid(nullptr)
{}

HRESULT CCallback::QueryInterface(REFIID, void** out)
{
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

ULONG CCallback::AddRef() { return gpOsSrv->InterlockedIncrement(&m_refCount); }

ULONG CCallback::Release()
{
    ULONG count = gpOsSrv->InterlockedDecrement(&m_refCount);
    if (count == 0) {
        // The pool is null when Advise gave up before assigning one; then there are no buffers to
        // take back.
        if (m_pool != nullptr) {
            m_pool->Lock();
            m_pool->FreeBuffers(m_buffersAdded);
            m_pool->Unlock();
        }
        DeletingDestructor(TV_DELETE_MEMORY);
    }
    // The object may be gone by now, so the count comes from the local variable.
    return count;
}

void CCallback::DeletingDestructor(UINT flags)
{
    this->~CCallback();
    // The flag separates destruction from freeing the memory, which must come last.
    if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
}

// ------------------------------------------------------------ module entries

HRESULT InitCallbacks(IasOSSrv* os)
{
    if (os == nullptr) return E_FAIL;
    // A repeated call succeeds without taking another reference, so a single ExitCallbacks undoes
    // any number of calls.
    if (gpOsSrv != nullptr) return S_OK;
    void* lock = nullptr;
    if (FAILED(os->CreateSpinLock(&lock, nullptr)) || lock == nullptr) return E_OUTOFMEMORY;
    os->AddRef();
    // The pointer is set once the lock exists. Entry points that test gpOsSrv therefore know that
    // the global lock is there as well.
    gpOsSrv = os;
    gpGlobalLock = lock;
    return S_OK;
}

void ExitCallbacks()
{
    if (gpOsSrv == nullptr) return;
    while (R0ClientRecord* r = gpR0ClientList.PopFront()) delete r;
    while (gpCbkMgrList.PopFront() != nullptr) {}
    // Cookies still advised lose their buffers with the pools.
    TvChain<CCallback, &CCallback::pNextValid> cookies;
    {
        SpinGuard guard(gpGlobalLock);
        while (CCallback* c = g_VaildpCallbackList.Head()) {
            // Invalidating unlinks the cookie, which frees its pNextValid for the local chain and
            // moves the head on for the next pass.
            CCallbackManager::InvalidateLocked(c);
            cookies.Append(c);
        }
    }
    while (CCallback* c = cookies.PopFront()) c->Release();
    {
        // Pools go after the cookies, because a cookie's last release locks its pool and frees
        // buffers from it.
        SpinGuard guard(gpGlobalLock);
        while (CBufferList* p = gpBufferList.PopFront()) delete p;
    }
    gpOsSrv->DestroySpinLock(gpGlobalLock);
    gpGlobalLock = nullptr;
    // The services are still needed to destroy the lock, so the pointer is cleared after that and
    // the reference dropped last.
    IasOSSrv* os = gpOsSrv;
    gpOsSrv = nullptr;
    os->Release();
}

// ----------------------------------------------------------- CCallbackManager

CCallbackManager::CCallbackManager(ULONG number)
    : pNext(nullptr),
      m_clientNumber(number & 0xFFFF),
      m_refCount(1),
      m_pendingLock(nullptr),
      m_freeLock(nullptr),
      m_nodeTotal(kNodeTotal),
      m_pendingCount(0),
      m_semaphore(nullptr),
      m_running(0),
      m_signalled(0),
      m_nodes(nullptr)
{}

// Allocates all message nodes as one block and puts them on the free list. Posting never allocates
// nodes, so at most kNodeTotal messages can be queued per manager.
bool CCallbackManager::Init()
{
    m_nodes = static_cast<CbkMessage*>(TvDriverNew(sizeof(CbkMessage) * kNodeTotal));
    if (m_nodes == nullptr) return false;
    for (ULONG i = 0; i < kNodeTotal; ++i) m_free.Append(&m_nodes[i]);
    // A failed lock is stored as null, so the destructor destroys just what was made.
    if (FAILED(gpOsSrv->CreateSpinLock(&m_pendingLock, nullptr))) m_pendingLock = nullptr;
    if (FAILED(gpOsSrv->CreateSpinLock(&m_freeLock, nullptr))) m_freeLock = nullptr;
    return m_pendingLock != nullptr && m_freeLock != nullptr;
}

CCallbackManager::~CCallbackManager()
{
    Stop();
    // Advises still open are closed, so that no valid cookie names a
    // manager that is gone.
    for (;;) {
        CCallback* cookie = nullptr;
        {
            // One cookie is taken per pass, because the sinks and the release must run without the
            // lock. The list may change meanwhile, so the search starts again at the head.
            SpinGuard guard(gpGlobalLock);
            for (CCallback* c = g_VaildpCallbackList.Head(); c != nullptr; c = c->pNextValid)
                if (c->Manager() == this) {
                    cookie = c;
                    break;
                }
            if (cookie != nullptr) {
                InvalidateLocked(cookie);
                // The messages return their buffers before the release below, which frees the
                // cookie's share from the pool's free list.
                RemoveMessagesLocked(cookie);
            }
        }
        if (cookie == nullptr) break;
        UnadviseClients(cookie);
        cookie->Release();
    }
    {
        SpinGuard guard(gpGlobalLock);
        while (CbkMessage* node = m_pending.PopFront()) {
            // Only the buffers go back to their pools; the nodes disappear with the block freed
            // below.
            node->Pool->Lock();
            node->Pool->ReturnBuffer(node->Data);
            node->Pool->Unlock();
        }
    }
    TvDriverDelete(m_nodes);
    if (m_semaphore != nullptr) gpOsSrv->DestroySemaphore(m_semaphore);
    if (m_pendingLock != nullptr) gpOsSrv->DestroySpinLock(m_pendingLock);
    if (m_freeLock != nullptr) gpOsSrv->DestroySpinLock(m_freeLock);
}

void CCallbackManager::DeletingDestructor(UINT flags)
{
    this->~CCallbackManager();
    if (flags & TV_DELETE_MEMORY) TvDriverDelete(this);
}

CCallbackManager* CCallbackManager::CreateCallbackMgr(ULONG number)
{
    if (gpOsSrv == nullptr) return nullptr;
    // Numbers are compared by their low 16 bits: 0x10005 and 5 name the same manager.
    number &= 0xFFFF;
    {
        SpinGuard guard(gpGlobalLock);
        for (CCallbackManager* m = gpCbkMgrList.Head(); m != nullptr; m = m->pNext)
            if (m->m_clientNumber == number) {
                // The caller owns this reference, just as it owns the initial one of a new
                // manager.
                m->AddRef();
                return m;
            }
    }
    // Built outside the lock; the list is therefore searched a second time before the new manager
    // is added.
    auto* manager = new CCallbackManager(number);
    if (manager == nullptr) return nullptr;
    if (!manager->Init()) {
        manager->DeletingDestructor(TV_DELETE_MEMORY);
        return nullptr;
    }
    CCallbackManager* existing = nullptr;
    {
        SpinGuard guard(gpGlobalLock);
        // Another request for the number may have made one meanwhile.
        for (CCallbackManager* m = gpCbkMgrList.Head(); m != nullptr && existing == nullptr; m = m->pNext)
            if (m->m_clientNumber == number) existing = m;
        if (existing != nullptr)
            existing->AddRef();
        else
            gpCbkMgrList.Append(manager);
    }
    // The surplus manager was never listed and is destroyed directly. This has to wait until the
    // guard is gone, as its destructor takes the global lock.
    if (existing != nullptr) {
        manager->DeletingDestructor(TV_DELETE_MEMORY);
        return existing;
    }
    return manager;
}

// Turns a word from a request into a manager. The word is compared with the listed addresses and
// dereferenced only after a match.
CCallbackManager* CCallbackManager::Reference(ULONG word)
{
    if (gpOsSrv == nullptr) return nullptr;
    SpinGuard guard(gpGlobalLock);
    if (!gpCbkMgrList.Contains(WordPointer(word))) return nullptr;
    auto* manager = static_cast<CCallbackManager*>(WordPointer(word));
    // Counted while the lock is held. Release also drops its count and unlinks under that lock, so
    // a listed manager still has a reference.
    manager->AddRef();
    return manager;
}

// Gives the cookie a free slot and an id, and fails when all 4096 are taken. The search starts
// behind the last slot given out, so a slot just freed is normally not the next one reused.
bool CCallbackManager::ValidateLocked(CCallback* cookie)
{
    for (ULONG n = 0; n < kCookieSlots; ++n) {
        const ULONG index = (gNextCookieSlot + n) % kCookieSlots;
        CookieSlot& slot = gCookieSlots[index];
        if (slot.Callback != nullptr) continue;
        // The table starts zeroed; the first use lifts the generation to 1, so no id has an empty
        // upper half.
        if (slot.Generation == 0) slot.Generation = 1;
        slot.Callback = cookie;
        // Slot 0 in generation 1 gives 1 << 16 | 1 = 0x10001; slot 5 in generation 3 gives
        // 0x30006.
        cookie->m_id = ULONG(slot.Generation) << 16 | (index + 1);
        gNextCookieSlot = (index + 1) % kCookieSlots;
        g_VaildpCallbackList.Append(cookie);
        return true;
    }
    return false;
}

// The cookie must be valid, since its id picks the slot: an id of 0 would index outside the table.
// Ending 0x10001 frees slot 0 and sets generation 2, so its next id is 0x20001.
void CCallbackManager::InvalidateLocked(CCallback* cookie)
{
    g_VaildpCallbackList.Remove(cookie);
    CookieSlot& slot = gCookieSlots[(cookie->m_id & 0xFFFF) - 1];
    slot.Callback = nullptr;
    slot.Generation = USHORT(slot.Generation + 1) != 0 ? USHORT(slot.Generation + 1) : 1;
    cookie->m_id = 0;
}

// The same GUID may be registered more than once. Advise then asks every matching sink, and
// UnRegisterClient removes all matching records.
HRESULT CCallbackManager::RegisterClient(const GUID* client, IR0CbkClient* sink, ULONG count, ULONG size)
{
    if (gpOsSrv == nullptr || client == nullptr) return E_FAIL;
    auto* record = new R0ClientRecord{*client, count, size, sink, nullptr};
    if (record != nullptr) gpR0ClientList.Append(record);
    return S_OK;
}

HRESULT CCallbackManager::UnRegisterClient(const GUID* client)
{
    if (gpOsSrv == nullptr || client == nullptr) return E_FAIL;
    HRESULT result = E_FAIL;
    for (R0ClientRecord* r = gpR0ClientList.Head(); r != nullptr;) {
        // Read before the record may be deleted.
        R0ClientRecord* next = r->pNext;
        if (SameGuid(r->Client, *client)) {
            gpR0ClientList.Remove(r);
            delete r;
            result = S_OK;
        }
        r = next;
    }
    return result;
}

// Entry for kernel clients, whose cookie is the object pointer their sink got in Advise, not the
// id given to the reader's side. Until Advise has validated the cookie, events on it are refused.
HRESULT CCallbackManager::Event(ULONG length, const void* data, ULONG, ULONG, void* cookie)
{
    if (gpOsSrv == nullptr) return E_FAIL;
    SpinGuard guard(gpGlobalLock);
    CCallback* callback = ValidCookieLocked(cookie);
    if (callback == nullptr) return E_FAIL;
    // The global lock stays held through the post, so UnAdvise cannot invalidate and release the
    // cookie in the middle of it.
    return callback->Manager()->PostLocked(length, data, callback);
}

HRESULT CCallbackManager::QueryInterface(REFIID, void** out)
{
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

ULONG CCallbackManager::AddRef() { return gpOsSrv->InterlockedIncrement(&m_refCount); }

ULONG CCallbackManager::Release()
{
    ULONG count;
    {
        // Under the global lock, so that no lookup of the manager list
        // references a manager whose last reference is going.
        SpinGuard guard(gpGlobalLock);
        count = gpOsSrv->InterlockedDecrement(&m_refCount);
        if (count == 0) gpCbkMgrList.Remove(this);
    }
    // Destroyed after the guard is gone, because the destructor takes the global lock itself.
    if (count == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return count;
}

// Offers a new cookie to the GUID's kernel clients, stocks the pool and makes the cookie valid, in
// that order. On success the caller gets an id rather than a pointer; on a later failure
// everything is undone at the end.
HRESULT CCallbackManager::Advise(const GUID* client, ULONG length, BYTE* data, void* context, void* notify,
                                 void** cookie)
{
    if (cookie == nullptr) return E_FAIL;
    *cookie = nullptr;
    if (client == nullptr || (data == nullptr && length != 0)) return E_FAIL;
    auto* callback = new CCallback(*client, notify, context, this);
    if (callback == nullptr) return E_OUTOFMEMORY;

    // Kernel clients read a fixed head of the advise data.
    BYTE padded[CALLBACK_ADVISE_DATA_MIN] = {};
    if (length < CALLBACK_ADVISE_DATA_MIN) {
        if (length != 0) memcpy(padded, data, length);
        data = padded;
    }

    // Stands if no sink is registered for the GUID.
    HRESULT result = E_FAIL;
    ULONG count = 0;
    ULONG size = 0;
    for (R0ClientRecord* r = gpR0ClientList.Head(); r != nullptr; r = r->pNext) {
        if (r->Sink == nullptr || !SameGuid(r->Client, *client)) continue;
        // The last sink asked decides. If the first accepts and the second fails, the advise fails
        // and both are told to forget the cookie below.
        result = r->Sink->Advise(callback, data);
        if (SUCCEEDED(result)) {
            count = r->BufferCount;
            size = r->BufferSize;
        }
    }

    if (SUCCEEDED(result)) {
        SpinGuard guard(gpGlobalLock);
        CBufferList* pool = CBufferList::GetBufferList(*client);
        ULONG added = 0;
        if (pool != nullptr) {
            pool->Lock();
            // An existing pool keeps its buffer size; the advise adds only to the number of
            // buffers.
            added = pool->AddBuffers(count);
            pool->Unlock();
        } else {
            pool = new CBufferList(*client, size);
            if (pool != nullptr && pool->Init(count)) {
                added = pool->FreeCount();
                // Listed only after Init succeeded, so a pool found by GetBufferList has a lock.
                gpBufferList.Append(pool);
            } else {
                delete pool;
                pool = nullptr;
                result = E_OUTOFMEMORY;
            }
        }
        if (pool != nullptr) {
            // The callback's last release gives back what it added.
            callback->m_pool = pool;
            // The real number, not the requested one: if 5 of 8 were made, giving back 8 would
            // take three that belong to other cookies.
            callback->m_buffersAdded = added;
            if (ValidateLocked(callback)) {
                *cookie = WordPointer(callback->Id());
                // The creation reference is not released; it now belongs to the valid list and
                // ends with UnAdvise or the cleanup paths.
                return result;
            }
            result = E_OUTOFMEMORY;
        }
    }
    // Clients that took the cookie must not keep it.
    UnadviseClients(callback);
    // Frees the callback and, if a pool was assigned, the buffers added for it.
    callback->Release();
    return result;
}

HRESULT CCallbackManager::UnAdvise(void* cookie)
{
    CCallback* callback;
    {
        // Taken off the valid list first, so that a second UnAdvise of the
        // same cookie, or an event racing with this one, is refused.
        SpinGuard guard(gpGlobalLock);
        callback = CookieOfIdLocked(PointerWord(cookie), this);
        if (callback == nullptr) return E_FAIL;
        InvalidateLocked(callback);
    }
    HRESULT result = UnadviseClients(callback);
    {
        // Done after the cookie was invalidated, so no new message for it can follow the ones
        // removed here.
        SpinGuard guard(gpGlobalLock);
        RemoveMessagesLocked(callback);
    }
    // Comes last: the removed messages have returned their buffers, so the release finds them on
    // the free list.
    callback->Release();
    return result;
}

// The counterpart of Event for callers that hold an id; it accepts only cookies of this manager.
HRESULT CCallbackManager::OnEvent(ULONG length, const void* data, ULONG, ULONG, void* cookie)
{
    SpinGuard guard(gpGlobalLock);
    CCallback* callback = CookieOfIdLocked(PointerWord(cookie), this);
    if (callback == nullptr) return E_FAIL;
    return PostLocked(length, data, callback);
}

// Copies the event and queues it. It never waits: without a free node or buffer, or with data
// larger than the pool's buffers, the event is refused and nothing stays taken.
HRESULT CCallbackManager::PostLocked(ULONG length, const void* data, CCallback* cookie)
{
    if (data == nullptr && length != 0) return E_FAIL;
    CbkMessage* node;
    {
        SpinGuard guard(m_freeLock);
        node = m_free.PopFront();
    }
    if (node == nullptr) return E_FAIL;
    CBufferList* pool = cookie->m_pool;
    BYTE* buffer = nullptr;
    if (length <= pool->BufferSize()) {
        pool->Lock();
        buffer = pool->GetNextFreeBuffer();
        pool->Unlock();
    }
    if (buffer == nullptr) {
        // The node was already taken and has to go back, or the manager would lose one with each
        // refused event.
        SpinGuard guard(m_freeLock);
        m_free.Append(node);
        return E_FAIL;
    }
    if (length != 0) memcpy(buffer, data, length);
    node->Length = length;
    node->Data = buffer;
    // The record carries the notify value of the advise, which tells the reader where the event
    // belongs.
    node->Context = cookie->Notify();
    node->Pool = pool;
    node->Cookie = cookie;
    {
        SpinGuard guard(m_pendingLock);
        m_pending.Append(node);
    }
    // One signal covers the whole queue: of three posts before the reader wakes, only the first
    // signals. Further signals would wake the reader for batches already fetched.
    if (m_running && m_semaphore != nullptr && !m_signalled) {
        gpOsSrv->SignalSemaphore(m_semaphore);
        m_signalled = 1;
    }
    ++m_pendingCount;
    return S_OK;
}

// Returns buffer and node to their free lists. The node must already be off the pending list,
// since both use the same link.
void CCallbackManager::RecycleLocked(CbkMessage* node)
{
    node->Pool->Lock();
    node->Pool->ReturnBuffer(node->Data);
    node->Pool->Unlock();
    node->Data = nullptr;
    node->Cookie = nullptr;
    SpinGuard guard(m_freeLock);
    m_free.Append(node);
}

// Splits the queue into two chains, which keeps the order of other cookies' messages. The dropped
// ones are recycled after the pending lock is released, so no two inner locks are held at once.
void CCallbackManager::RemoveMessagesLocked(CCallback* cookie)
{
    TvChain<CbkMessage, &CbkMessage::pNext> dropped;
    {
        SpinGuard guard(m_pendingLock);
        TvChain<CbkMessage, &CbkMessage::pNext> kept;
        while (CbkMessage* node = m_pending.PopFront()) {
            if (node->Cookie == cookie)
                dropped.Append(node);
            else
                kept.Append(node);
        }
        m_pending = kept;
    }
    while (CbkMessage* node = dropped.PopFront()) {
        RecycleLocked(node);
        --m_pendingCount;
    }
}

HRESULT CCallbackManager::GetNextCallBack(ULONG* count, ULONG* bytes, BYTE* out, ULONG capacity)
{
    if (count == nullptr || bytes == nullptr || out == nullptr) return E_FAIL;
    *count = 0;
    *bytes = 0;
    // Room for the trailer at least; refused before waiting so that no
    // wake-up is consumed.
    if (capacity < CALLBACK_TRAILER_BYTES) return E_FAIL;

    void* semaphore;
    {
        SpinGuard guard(gpGlobalLock);
        // Read under the lock but waited on without it, because posting and Stop need that lock to
        // signal. It is null before the first Start, and then there is no wait.
        semaphore = m_semaphore;
    }
    if (semaphore != nullptr) gpOsSrv->WaitSemaphore(semaphore);

    void* stale = nullptr;
    HRESULT result = S_OK;
    {
        SpinGuard guard(gpGlobalLock);
        // Tested after the wait, since the wake-up may come from Stop instead of an event.
        if (m_running) {
            ULONG offset = 0;
            ULONG taken = 0;
            for (;;) {
                CbkMessage* node;
                {
                    SpinGuard pending(m_pendingLock);
                    // Only looked at here and removed once it is known to fit. With 12 bytes each
                    // for overhead and trailer, a capacity of 100 and records of 20 bytes: 44 fits
                    // in 100 and in 68 but not in 36, so two are taken and 64 + 12 = 76 bytes
                    // reported.
                    node = m_pending.Head();
                    // Records that do not fit with the trailer wait for the next batch.
                    if (node == nullptr ||
                        node->Length + CALLBACK_RECORD_OVERHEAD + CALLBACK_TRAILER_BYTES > capacity - offset)
                        break;
                    m_pending.PopFront();
                }
                CALLBACKRECORD record = {node->Length, PointerWord(node->Context)};
                memcpy(out + offset, &record, sizeof(record));
                memcpy(out + offset + sizeof(record), node->Data, node->Length);
                // The rest of the overhead is zeroed, so no old buffer contents pass to the reader
                // as record padding.
                memset(out + offset + sizeof(record) + node->Length, 0, CALLBACK_RECORD_OVERHEAD - sizeof(record));
                // An accepted record leaves room for the trailer, so capacity - offset cannot wrap
                // and the trailer write below fits.
                offset += node->Length + CALLBACK_RECORD_OVERHEAD;
                ++taken;
                RecycleLocked(node);
                --m_pendingCount;
            }
            // Written even when no record was taken, so every successful batch ends in a trailer.
            CALLBACKBATCHTRAILER trailer = {m_clientNumber, CALLBACK_TRAILER_MAGIC};
            memcpy(out + offset, &trailer, sizeof(trailer));
            memset(out + offset + sizeof(trailer), 0, CALLBACK_TRAILER_BYTES - sizeof(trailer));
            *count = taken;
            *bytes = offset + CALLBACK_TRAILER_BYTES;
            // Cleared under the lock after the queue was drained, so the next post signals again.
            m_signalled = 0;
            // What did not fit is fetched by the next call without waiting.
            if (m_pendingCount != 0 && m_semaphore != nullptr) {
                gpOsSrv->SignalSemaphore(m_semaphore);
                m_signalled = 1;
            }
        } else {
            // A stopped manager's semaphore is detached here by the reader that woke, and
            // destroyed outside the lock. The next Start then makes a new one.
            stale = m_semaphore;
            m_semaphore = nullptr;
            m_signalled = 0;
            result = E_FAIL;
        }
    }
    if (stale != nullptr) gpOsSrv->DestroySemaphore(stale);
    return result;
}

// Does not destroy the semaphore, as a reader may be waiting on it; the signal wakes that reader,
// which removes it. Queued messages stay.
HRESULT CCallbackManager::Stop()
{
    SpinGuard guard(gpGlobalLock);
    m_running = 0;
    if (m_semaphore != nullptr) gpOsSrv->SignalSemaphore(m_semaphore);
    return S_OK;
}

HRESULT CCallbackManager::Start()
{
    void* semaphore = nullptr;
    {
        SpinGuard guard(gpGlobalLock);
        semaphore = m_semaphore;
    }
    // A semaphore left by a Stop that no reader has seen yet is kept.
    bool made = false;
    if (semaphore == nullptr) {
        // A count of 0 makes the first reader wait for a post.
        HRESULT hr = gpOsSrv->CreateSemaphore(&semaphore, 0);
        if (FAILED(hr) || semaphore == nullptr) return FAILED(hr) ? hr : E_FAIL;
        made = true;
    }
    SpinGuard guard(gpGlobalLock);
    if (made) {
        // Another Start may have stored a semaphore while this one was being created; then the
        // surplus one is destroyed.
        if (m_semaphore == nullptr) {
            m_semaphore = semaphore;
            // Events posted before Start are queued without a signal; the first post afterwards
            // signals, and the reader gets them all.
            m_signalled = 0;
        } else {
            gpOsSrv->DestroySemaphore(semaphore);
        }
    }
    m_running = 1;
    return S_OK;
}

// This method and the three reserved ones below do nothing and report success, as 0 is S_OK.
HRESULT CCallbackManager::RegisterCallBack(void*, void*, void*, void*, void*, void*, void*, void*) { return 0; }
HRESULT CCallbackManager::Reserved10(void*) { return 0; }
HRESULT CCallbackManager::Reserved11() { return 0; }
HRESULT CCallbackManager::Reserved12() { return 0; }

// ------------------------------------------------------- the stub of kind 7

HRESULT ICallbackManager_Advise(ICallbackManager* This, const GUID* client, ULONG length, BYTE* data, void* context,
                                void* notify, void** cookie)
{
    return This->Advise(client, length, data, context, notify, cookie);
}
HRESULT ICallbackManager_UnAdvise(ICallbackManager* This, void* cookie) { return This->UnAdvise(cookie); }
HRESULT ICallbackManager_OnEvent(ICallbackManager* This, ULONG length, const void* data, ULONG word1, ULONG word2,
                                 void* cookie)
{
    return This->OnEvent(length, data, word1, word2, cookie);
}
HRESULT ICallbackManager_GetNextCallBack(ICallbackManager* This, ULONG* count, ULONG* bytes, BYTE* out, ULONG capacity)
{
    return This->GetNextCallBack(count, bytes, out, capacity);
}
HRESULT ICallbackManager_Stop(ICallbackManager* This) { return This->Stop(); }
HRESULT ICallbackManager_Start(ICallbackManager* This) { return This->Start(); }

namespace {

// Request record: kind, method, object, then the arguments.
const ULONG kReqMethod = 4;
// The word here is a manager's address, which Reference checks against the list before use.
const ULONG kReqObject = 8;
const ULONG kReqArgs = 12;
// Reply of GetNextCallBack: result, count, bytes, then the batch.
const ULONG kReplyBatch = 12;

// These values arrive in requests, so their order is part of the format. kStart has to stay the
// largest, because Dispatch uses it as the upper bound.
enum : ULONG { kAdvise = 0, kUnAdvise = 1, kOnEvent = 2, kGetNext = 3, kStop = 4, kStart = 5 };

// Bytes of request and reply that each method's layout needs.
bool LayoutFits(ULONG method, ULONG requestLength, ULONG replyLength)
{
    switch (method) {
    case kAdvise:
        // GUID 16, length 4, context 4 and notify 4 make 28 bytes behind the 12-byte header. The
        // reply holds the result and the cookie.
        return requestLength >= kReqArgs + 28 && replyLength >= 8;  // n = 0: up to notify
    case kUnAdvise:
        return requestLength >= kReqArgs + 4 && replyLength >= 4;
    case kOnEvent:
        // Five words: length +12, data +16, two event words +20 and +24, cookie +28.
        return requestLength >= kReqArgs + 20 && replyLength >= 4;
    case kGetNext:
        // The smallest useful reply holds three words and an empty batch, which is just a trailer.
        return requestLength >= kReqArgs && replyLength >= kReplyBatch + CALLBACK_TRAILER_BYTES;
    default:
        return requestLength >= kReqArgs && replyLength >= 4;
    }
}

// Unpacks the arguments of one method and writes its outputs behind the result word, which
// Dispatch fills in. It relies on LayoutFits having passed for the same lengths.
HRESULT Serve(CCallbackManager* manager, ULONG method, const BYTE* req, ULONG requestLength, BYTE* reply,
              ULONG replyLength)
{
    switch (method) {
    case kAdvise: {
        // GUID +12, n +28, data +32, context +32+n, notify +36+n.
        ULONG n = GetWord(req + 28);
        // LayoutFits has ensured at least 40 bytes, so the subtraction cannot wrap. A request of
        // 50 bytes allows n up to 10: context then lies at 42, notify at 46, ending at 50.
        if (n > requestLength - 40) return E_FAIL;
        GUID client;
        memcpy(&client, req + 12, sizeof(client));
        BYTE* data = const_cast<BYTE*>(req + 32);
        void* context = WordPointer(GetWord(req + 32 + n));
        void* notify = WordPointer(GetWord(req + 36 + n));
        void* cookie = nullptr;
        HRESULT hr = ICallbackManager_Advise(manager, &client, n, data, context, notify, &cookie);
        // On failure the cookie is still null, so the reply carries 0.
        PutWord(reply + 4, PointerWord(cookie));
        return hr;
    }
    case kUnAdvise:
        return ICallbackManager_UnAdvise(manager, WordPointer(GetWord(req + 12)));
    case kOnEvent: {
        // The data word is an address in the user client's space, which
        // the driver never reads: only events without data are posted.
        ULONG length = GetWord(req + 12);
        if (length != 0) return E_FAIL;
        return ICallbackManager_OnEvent(manager, 0, nullptr, GetWord(req + 20), GetWord(req + 24),
                                        WordPointer(GetWord(req + 28)));
    }
    case kGetNext: {
        ULONG count = 0, bytes = 0;
        // The batch is built directly in the reply behind the three words, so the capacity is what
        // remains after them.
        HRESULT hr =
            ICallbackManager_GetNextCallBack(manager, &count, &bytes, reply + kReplyBatch, replyLength - kReplyBatch);
        PutWord(reply + 4, count);
        PutWord(reply + 8, bytes);
        return hr;
    }
    case kStop:
        return ICallbackManager_Stop(manager);
    default:
        return ICallbackManager_Start(manager);
    }
}

}  // namespace

// Checks a request from the outside in: header, method, layout, then the manager. Each refusal is
// reported in the first reply word, if the reply has room for it.
void CICallbackManagerProxy::Dispatch(const void* request, ULONG requestLength, void* reply, ULONG replyLength)
{
    if (request == nullptr || reply == nullptr) return;
    auto* req = static_cast<const BYTE*>(request);
    auto* rep = static_cast<BYTE*>(reply);
    if (requestLength < kReqArgs) {
        if (replyLength >= 4) PutWord(rep, ULONG(E_FAIL));
        return;
    }
    ULONG method = GetWord(req + kReqMethod);
    if (method > kStart) {
        // A zeroed reply would read as S_OK for a method that was never run.
        if (replyLength >= 4) PutWord(rep, ULONG(E_NOTIMPL));
        return;
    }
    if (!LayoutFits(method, requestLength, replyLength)) {
        if (replyLength >= 4) PutWord(rep, ULONG(E_FAIL));
        return;
    }
    // The reference keeps the manager alive while Serve runs, which for GetNextCallBack can be a
    // long wait.
    CCallbackManager* manager = CCallbackManager::Reference(GetWord(req + kReqObject));
    if (manager == nullptr) {
        // No length test is needed any more, as LayoutFits demands at least 4 reply bytes for
        // every method.
        PutWord(rep, ULONG(E_FAIL));
        return;
    }
    HRESULT hr = Serve(manager, method, req, requestLength, rep, replyLength);
    PutWord(rep, ULONG(hr));
    // This may be the last reference, so the manager is not touched afterwards.
    manager->Release();
}
