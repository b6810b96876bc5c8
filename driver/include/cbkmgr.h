// The callback manager: one CCallbackManager per user-mode client number
// queues the events that kernel clients post for the client's advises and
// hands them out in batches; CICallbackManagerProxy serves the user side's
// requests (interface kind 7). Message nodes and buffers are made in
// advance, so posting an event allocates nothing and may run at DISPATCH
// level. All state is guarded by one global spin lock, with the free-list,
// pending-list and pool locks taken inside it in that order.
//
// The cookie of an advise has two forms: kernel clients (IR0CbkClient, and
// CCallbackManager::Event) get the CCallback object itself; the manager's
// own face (ICallbackManager, and so the user side through the stub) gets
// and names it by a 32-bit id of a table of live advises, {generation,
// slot}, never an address. Ids are looked up, never dereferenced; an id of
// an ended advise, of another manager, or one never given is refused.
#pragma once

#include "icallbackmanager.h"
#include "tvnew.h"

class IasOSSrv;
class CBufferList;
class CCallback;
class CCallbackManager;

// A singly linked list threaded through a member `Link` of its items; it
// never allocates, so it cannot fail. Not locked: its owner guards it.
template <typename T, T* T::*Link>
class TvChain {
public:
    T* Head() const { return m_head; }
    bool Empty() const { return m_head == nullptr; }
    void Append(T* item)
    {
        item->*Link = nullptr;
        if (m_tail != nullptr)
            m_tail->*Link = item;
        else
            m_head = item;
        m_tail = item;
    }
    T* PopFront()
    {
        T* item = m_head;
        if (item != nullptr) {
            m_head = item->*Link;
            if (m_head == nullptr) m_tail = nullptr;
            item->*Link = nullptr;
        }
        return item;
    }
    // Unlinks `item`; false when it is not in the list. Compares addresses
    // only, so a foreign pointer is never dereferenced.
    bool Remove(const void* item)
    {
        T* prev = nullptr;
        for (T* cur = m_head; cur != nullptr; prev = cur, cur = cur->*Link) {
            if (cur != item) continue;
            if (prev != nullptr)
                prev->*Link = cur->*Link;
            else
                m_head = cur->*Link;
            if (m_tail == cur) m_tail = prev;
            cur->*Link = nullptr;
            return true;
        }
        return false;
    }
    bool Contains(const void* item) const
    {
        for (T* cur = m_head; cur != nullptr; cur = cur->*Link)
            if (cur == item) return true;
        return false;
    }

private:
    T* m_head = nullptr;
    T* m_tail = nullptr;
};

// Objects of this module come from the driver's memory (zero-filled, null
// when short).
#define TV_DRIVER_MEMORY()                                                        \
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); } \
    static void operator delete(void* block) { TvDriverDelete(block); }

// One queued (or idle) message.
struct CbkMessage {
    ULONG Length;   // data bytes
    BYTE* Data;     // a buffer of Pool
    void* Context;  // the callback's notify value
    CBufferList* Pool;
    CCallback* Cookie;  // the advise that posted it
    CbkMessage* pNext;
};

// One buffer of a pool; the data follows the header.
struct alignas(8) CbkBuffer {
    CbkBuffer* pNext;
    BYTE* Data() { return reinterpret_cast<BYTE*>(this + 1); }
};

// The pool of message buffers of one kernel client GUID.
class CBufferList {
public:
    TV_DRIVER_MEMORY()
    CBufferList(const GUID& client, ULONG size);
    ~CBufferList();
    CBufferList(const CBufferList&) = delete;
    CBufferList& operator=(const CBufferList&) = delete;

    // Creates the pool's lock and its first `count` buffers; false when
    // the lock cannot be made.
    bool Init(ULONG count);
    // The first free buffer, or null.
    BYTE* GetNextFreeBuffer();
    void ReturnBuffer(BYTE* data);
    // Adds up to n buffers, stopping at the first allocation failure;
    // returns how many were added.
    ULONG AddBuffers(ULONG n);
    // Frees up to n free buffers from the front.
    void FreeBuffers(ULONG n);
    // The pool of `client`, or null; the caller holds the global lock.
    static CBufferList* GetBufferList(const GUID& client);
    void Lock();
    void Unlock();

    ULONG FreeCount() const { return m_freeCount; }
    ULONG BufferSize() const { return m_bufferSize; }

    CBufferList* pNext;

private:
    ULONG m_freeCount;
    ULONG m_bufferSize;
    GUID m_client;
    void* m_lock;
    TvChain<CbkBuffer, &CbkBuffer::pNext> m_free;
};

// The cookie of one advise.
class CCallback : public ITvUnknown {
public:
    TV_DRIVER_MEMORY()
    CCallback(const GUID& client, void* notify, void* context, CCallbackManager* manager);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    // The last release frees from the pool as many free buffers as the
    // advise added, and deletes the callback.
    ULONG STDMETHODCALLTYPE Release() override;
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags);  // 3

    const GUID& Client() const { return m_client; }
    // The id user mode names this advise by.
    ULONG Id() const { return m_id; }
    void* Notify() const { return m_notify; }
    // The object the user client advised on (a kernel client's business).
    void* Context() const { return m_context; }
    CCallbackManager* Manager() const { return m_manager; }

private:
    friend class CCallbackManager;
    ~CCallback() = default;

    GUID m_client;
    void* m_notify;
    ULONG m_refCount;
    void* m_context;
    CBufferList* m_pool;
    ULONG m_buffersAdded;
    CCallbackManager* m_manager;
    ULONG m_id;  // 0 until the advise is valid

public:
    CCallback* pNextValid;  // link of the list of valid cookies
};

class CCallbackManager : public ICallbackManager {
public:
    TV_DRIVER_MEMORY()

    // The manager of `number` (16 bits), referenced; made on first use.
    // Null when it cannot be made or the module is not initialised.
    static CCallbackManager* CreateCallbackMgr(ULONG number);
    // Kernel clients: each advise for `client` adds `count` buffers of
    // `size` bytes to the client's pool.
    static HRESULT RegisterClient(const GUID* client, IR0CbkClient* sink, ULONG count, ULONG size);
    static HRESULT UnRegisterClient(const GUID* client);
    // Posts an event for a cookie object that a kernel client was given.
    static HRESULT Event(ULONG length, const void* data, ULONG word1, ULONG word2, void* cookie);
    // The manager whose address is `word`, referenced, when it is live;
    // null otherwise. The word is compared, never dereferenced.
    static CCallbackManager* Reference(ULONG word);
    // The module's own: a cookie becomes valid (listed, with an id; false
    // when every id is in use) or ends; the global lock is held.
    static bool ValidateLocked(CCallback* cookie);
    static void InvalidateLocked(CCallback* cookie);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Advise(const GUID* client, ULONG length, BYTE* data, void* context, void* notify,
                                     void** cookie) override;
    HRESULT STDMETHODCALLTYPE UnAdvise(void* cookie) override;
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG length, const void* data, ULONG word1, ULONG word2, void* cookie) override;
    HRESULT STDMETHODCALLTYPE GetNextCallBack(ULONG* count, ULONG* bytes, BYTE* out, ULONG capacity) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE RegisterCallBack(void*, void*, void*, void*, void*, void*, void*, void*) override;
    HRESULT STDMETHODCALLTYPE Reserved10(void*) override;
    HRESULT STDMETHODCALLTYPE Reserved11() override;
    HRESULT STDMETHODCALLTYPE Reserved12() override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    ULONG ClientNumber() const { return m_clientNumber; }

    CCallbackManager* pNext;  // link of the manager list

private:
    static const ULONG kNodeTotal = 256;

    explicit CCallbackManager(ULONG number);
    ~CCallbackManager();
    bool Init();
    // Queues one event; the global lock is held and the cookie is valid.
    HRESULT PostLocked(ULONG length, const void* data, CCallback* cookie);
    // Drops the pending messages of one cookie; the global lock is held.
    void RemoveMessagesLocked(CCallback* cookie);
    // Returns a node's buffer to its pool and the node to the free list.
    void RecycleLocked(CbkMessage* node);

    ULONG m_clientNumber;
    ULONG m_refCount;
    TvChain<CbkMessage, &CbkMessage::pNext> m_pending;
    TvChain<CbkMessage, &CbkMessage::pNext> m_free;
    void* m_pendingLock;
    void* m_freeLock;
    ULONG m_nodeTotal;
    ULONG m_pendingCount;
    void* m_semaphore;
    ULONG m_running;
    ULONG m_signalled;
    CbkMessage* m_nodes;  // the kNodeTotal nodes, one block
};

// The module: InitCallbacks keeps the OS services and makes the global lock,
// lists and cookie table; ExitCallbacks frees what is left of them. Managers must be
// released by their owners before ExitCallbacks.
HRESULT InitCallbacks(IasOSSrv* os);
void ExitCallbacks();

// The server stub of interface kind 7: `request` and `reply` are the proxy's
// records with their lengths. Requests shorter than their layout, or naming
// a manager that is not live, are answered with E_FAIL in reply word 0;
// unknown methods leave the reply untouched.
class CICallbackManagerProxy {
public:
    static void Dispatch(const void* request, ULONG requestLength, void* reply, ULONG replyLength);
};

// The calls the stub makes (slots 3-8).
HRESULT ICallbackManager_Advise(ICallbackManager* This, const GUID* client, ULONG length, BYTE* data, void* context,
                                void* notify, void** cookie);
HRESULT ICallbackManager_UnAdvise(ICallbackManager* This, void* cookie);
HRESULT ICallbackManager_OnEvent(ICallbackManager* This, ULONG length, const void* data, ULONG word1, ULONG word2,
                                 void* cookie);
HRESULT ICallbackManager_GetNextCallBack(ICallbackManager* This, ULONG* count, ULONG* bytes, BYTE* out, ULONG capacity);
HRESULT ICallbackManager_Stop(ICallbackManager* This);
HRESULT ICallbackManager_Start(ICallbackManager* This);
