// The bank manager's client of the callback manager: when a user client
// advises under IID_IWtmsMgr, the wrapper advises itself as a notify sink on
// the client's API object, and turns every change it is told of into a
// 16-byte event {1, kind, 0, 0} queued for that client.
#include <new>

#include "cbkmgr.h"
#include "wtmsops.h"

namespace {

class CDrvWTMSNotifySinkWrap final : public IDrvWTMSNotifySink, public IR0CbkClient {
public:
    explicit CDrvWTMSNotifySinkWrap(IasOSSrv* os) : m_os(os) {}
    ~CDrvWTMSNotifySinkWrap()
    {
        CCallbackManager::UnRegisterClient(&m_client);
        while (Entry* e = m_entries) {
            m_entries = e->next;
            e->object->WT_Unadvise(e->cookie);
            e->object->Release();
            delete e;
        }
        if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
    }
    bool Init()
    {
        if (m_os->CreateMutex(&m_mutex) < 0 || m_mutex == nullptr) return false;
        return CCallbackManager::RegisterClient(&m_client, static_cast<IR0CbkClient*>(this), 16, 16) >= 0;
    }

    // Both faces answer no interface and are never deleted by a count.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        if (out != nullptr) *out = nullptr;
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refs);
        if (LONG(n) <= 0) n = m_refs = 1;
        return n;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CDrvWTMSNotifySinkWrap();
        if (flags & TV_DELETE_MEMORY) ::operator delete(this);
    }

    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) override
    {
        // Each event its own record: events of two requests may overlap.
        const ULONG record[4] = {event, value, 0, 0};
        auto* entry = static_cast<Entry*>(context);
        CCallbackManager::Event(sizeof(record), record, 0, 1, entry->callback);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Advise(void* callback, BYTE* data) override
    {
        auto* cookie = static_cast<CCallback*>(callback);
        // The API object the client named (put back from its id by the
        // proxy service, which vetted it): held while advised.
        auto* object = static_cast<IWtmsMgr*>(cookie != nullptr ? cookie->Context() : nullptr);
        if (object == nullptr || data == nullptr) return E_FAIL;
        auto* entry = new (std::nothrow) Entry{object, callback, nullptr, nullptr};
        if (entry == nullptr) return E_OUTOFMEMORY;
        object->AddRef();
        const ULONG flags = ULONG(data[12]) | ULONG(data[13]) << 8 | ULONG(data[14]) << 16 | ULONG(data[15]) << 24;
        m_os->WaitMutex(m_mutex);
        entry->next = m_entries;
        m_entries = entry;
        m_os->ReleaseMutex(m_mutex);
        object->WT_Advise(this, flags, entry, &entry->cookie);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Unadvise(void* callback) override
    {
        m_os->WaitMutex(m_mutex);
        Entry* found = nullptr;
        for (Entry** link = &m_entries; *link != nullptr; link = &(*link)->next)
            if ((*link)->callback == callback) {
                found = *link;
                *link = found->next;
                break;
            }
        m_os->ReleaseMutex(m_mutex);
        if (found == nullptr) return E_FAIL;
        // Off the notification list first, so no event reaches the entry.
        found->object->WT_Unadvise(found->cookie);
        found->object->Release();
        delete found;
        return S_OK;
    }

private:
    struct Entry {
        IWtmsMgr* object;
        void* callback;
        void* cookie;
        Entry* next;
    };
    IasOSSrv* m_os;
    ULONG m_refs = 1;
    GUID m_client = IID_IWtmsMgr;
    Entry* m_entries = nullptr;
    void* m_mutex = nullptr;
};

IasOSSrv* g_pNotifyOs = nullptr;
CDrvWTMSNotifySinkWrap* gpCDrvWTMSNotify = nullptr;

}  // namespace

HRESULT InitDriverCallbacks(IasOSSrv* os)
{
    if (os == nullptr || g_pNotifyOs != nullptr) return S_OK;
    os->AddRef();
    g_pNotifyOs = os;
    InitCallbacks(os);
    gpCDrvWTMSNotify = new (std::nothrow) CDrvWTMSNotifySinkWrap(os);
    if (gpCDrvWTMSNotify != nullptr && !gpCDrvWTMSNotify->Init()) {
        gpCDrvWTMSNotify->DeletingDestructor(TV_DELETE_MEMORY);
        gpCDrvWTMSNotify = nullptr;
    }
    return S_OK;
}

void ExitDriverCallbacks()
{
    if (gpCDrvWTMSNotify != nullptr) gpCDrvWTMSNotify->DeletingDestructor(TV_DELETE_MEMORY);
    gpCDrvWTMSNotify = nullptr;
    if (g_pNotifyOs == nullptr) return;
    ExitCallbacks();
    g_pNotifyOs->Release();
    g_pNotifyOs = nullptr;
}
