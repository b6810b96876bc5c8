// Event forwarding to user mode: six kernel clients of the callback
// manager. When a user-mode program advises one of them (request code 7)
// on a kernel object, the client advises its own sink on that object, and
// every event the object reports becomes a fixed-size message that the
// callback manager queues for the program: 12 bytes {event, param, 0} for
// plug-ins, containers, parameter sets, ports and the manager; 32 bytes
// with the event at byte 20 and the param at byte 24 for the IO back door.
//
// The advised object comes to Advise as the cookie's context, resolved by
// the dispatcher from the program's id with the kind that matches the
// client; the advise entry holds a reference on it until the unadvise. An
// event's cookie is checked against the live entries under the client's
// lock before its message is posted, so an event that races an unadvise is
// dropped instead of reaching a freed entry.
#include <string.h>
#include <new>

#include "cbkmgr.h"
#include "fxhcore.h"
#include "fxhshared.h"
#include "ifxengine.h"

namespace {

IasOSSrv* g_os = nullptr;

class SpinHold {
public:
    explicit SpinHold(void* lock) : m_lock(lock) { g_os->AcquireSpinLock(m_lock); }
    ~SpinHold() { g_os->ReleaseSpinLock(m_lock); }
    SpinHold(const SpinHold&) = delete;
    SpinHold& operator=(const SpinHold&) = delete;

private:
    void* m_lock;
};

// One advise of a client: the object (referenced), the callback manager's
// cookie and what the object's advise returned; for the back door the
// record it was given.
struct AdviseEntry {
    ITvUnknown* object;
    CCallback* callback;
    void* handle;
    BACKDOOR_ADVISE record;
    AdviseEntry* next;
};

// The process-wide list of advises the notify clients made: {object,
// client, handle}. An unadvise unadvises the object only when its record
// is still here.
struct AdviseRecord {
    void* object;
    void* client;
    void* handle;
    AdviseRecord* next;
};
AdviseRecord* g_records = nullptr;
void* g_recordLock = nullptr;

void AddRecord(AdviseRecord* r)
{
    SpinHold hold(g_recordLock);
    r->next = g_records;
    g_records = r;
}

bool TakeRecord(void* object, void* client, void* handle)
{
    AdviseRecord* found = nullptr;
    {
        SpinHold hold(g_recordLock);
        for (AdviseRecord** at = &g_records; *at != nullptr; at = &(*at)->next)
            if ((*at)->object == object && (*at)->client == client && (*at)->handle == handle) {
                found = *at;
                *at = found->next;
                break;
            }
    }
    delete found;
    return found != nullptr;
}

// What the two kinds of client share: the count that never frees, the
// client id, the entry list and its lock, and the callback manager's side.
class ClientBase : public IR0CbkClient {
public:
    explicit ClientBase(const GUID& client) : m_client(client) {}
    virtual ~ClientBase() {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        if (out != nullptr) *out = nullptr;
        return E_FAIL;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return g_os->InterlockedIncrement(&m_refs); }
    // Never frees: only ExitFXHCallbacks destroys the clients.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = LONG(g_os->InterlockedDecrement(&m_refs));
        if (left > 0) return ULONG(left);
        m_refs = 1;
        return 1;
    }

    // IR0CbkClient, called by the callback manager at the passive level.
    HRESULT STDMETHODCALLTYPE Advise(void* cookie, BYTE* data) override
    {
        auto* callback = static_cast<CCallback*>(cookie);
        if (callback == nullptr || data == nullptr || callback->Context() == nullptr) return E_FAIL;
        auto* entry = new (std::nothrow) AdviseEntry{};
        if (entry == nullptr) return E_OUTOFMEMORY;
        entry->object = static_cast<ITvUnknown*>(callback->Context());
        entry->callback = callback;
        entry->object->AddRef();
        const HRESULT hr = Attach(entry, data);
        if (FAILED(hr)) {
            entry->object->Release();
            delete entry;
            return hr;
        }
        SpinHold hold(m_lock);
        entry->next = m_entries;
        m_entries = entry;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(void* cookie) override
    {
        AdviseEntry* entry = nullptr;
        {
            SpinHold hold(m_lock);
            for (AdviseEntry** at = &m_entries; *at != nullptr; at = &(*at)->next)
                if ((*at)->callback == cookie) {
                    entry = *at;
                    *at = entry->next;
                    break;
                }
        }
        if (entry == nullptr) return E_FAIL;
        Detach(entry);
        entry->object->Release();
        delete entry;
        return S_OK;
    }

    bool Register(ULONG messageSize)
    {
        if (FAILED(g_os->CreateSpinLock(&m_lock, nullptr)) || m_lock == nullptr) {
            m_lock = nullptr;
            return false;
        }
        return SUCCEEDED(CCallbackManager::RegisterClient(&m_client, this, 16, messageSize));
    }
    // Unregisters, and unadvises what user mode left advised: the objects
    // must not keep a sink that is going.
    void Unregister()
    {
        CCallbackManager::UnRegisterClient(&m_client);
        for (;;) {
            AdviseEntry* entry = nullptr;
            if (m_lock != nullptr) {
                SpinHold hold(m_lock);
                entry = m_entries;
                if (entry != nullptr) m_entries = entry->next;
            }
            if (entry == nullptr) break;
            Detach(entry);
            entry->object->Release();
            delete entry;
        }
        if (m_lock != nullptr) g_os->DestroySpinLock(m_lock);
        m_lock = nullptr;
    }

protected:
    // Advises this client's sink on the entry's object.
    virtual HRESULT Attach(AdviseEntry* entry, const BYTE* data) = 0;
    virtual void Detach(AdviseEntry* entry) = 0;

    // Posts a message for the live entry that an event names.
    void Post(ULONG length, const void* message, void* cookie)
    {
        CCallback* callback = nullptr;
        {
            SpinHold hold(m_lock);
            for (AdviseEntry* e = m_entries; e != nullptr && callback == nullptr; e = e->next)
                if (e == cookie) callback = e->callback;
        }
        if (callback != nullptr) CCallbackManager::Event(length, message, 0, 1, callback);
    }

private:
    ULONG m_refs = 1;
    GUID m_client;
    void* m_lock = nullptr;
    AdviseEntry* m_entries = nullptr;
};

// The five notify clients: the sink face, the client face, and the
// object's own advise and unadvise.
class CPluginNotifySinkWrap : public IPluginNotifySink, public ClientBase {
public:
    explicit CPluginNotifySinkWrap(const GUID& client) : ClientBase(client) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return ClientBase::QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ClientBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ClientBase::Release(); }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        const ULONG message[3] = {event, param, 0};
        Post(sizeof(message), message, cookie);
        return S_OK;
    }
    // Slots 4 to 6: the deleting destructor, then the object's advise.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags)
    {
        this->~CPluginNotifySinkWrap();
        if (flags & TV_DELETE_MEMORY) ::operator delete(this);
    }
    virtual HRESULT STDMETHODCALLTYPE DoAdvise(ITvUnknown* object, IPluginNotifySink* sink, void* cookie,
                                               void** handle) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoUnadvise(ITvUnknown* object, void* handle) = 0;

protected:
    // The record is made before the advise: an advise left without one
    // would never be unadvised, and the object would keep this sink.
    HRESULT Attach(AdviseEntry* entry, const BYTE*) override
    {
        auto* record = new (std::nothrow) AdviseRecord{entry->object, this, nullptr, nullptr};
        if (record == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = DoAdvise(entry->object, this, entry, &entry->handle);
        if (FAILED(hr)) {
            delete record;
            return hr;
        }
        record->handle = entry->handle;
        AddRecord(record);
        return hr;
    }
    void Detach(AdviseEntry* entry) override
    {
        if (TakeRecord(entry->object, this, entry->handle)) DoUnadvise(entry->object, entry->handle);
    }
};

// One class per advised interface: Face's Advise and Unadvise.
template <class Face>
class CNotify final : public CPluginNotifySinkWrap {
public:
    explicit CNotify(const GUID& client) : CPluginNotifySinkWrap(client) {}
    HRESULT STDMETHODCALLTYPE DoAdvise(ITvUnknown* object, IPluginNotifySink* sink, void* cookie,
                                       void** handle) override
    {
        return static_cast<Face*>(object)->Advise(sink, cookie, handle);
    }
    HRESULT STDMETHODCALLTYPE DoUnadvise(ITvUnknown* object, void* handle) override
    {
        return static_cast<Face*>(object)->Unadvise(handle);
    }
};
// The plug-in, container (advised through its IPlugin slots), parameter
// set, port and manager clients.
template <class Face>
CPluginNotifySinkWrap* Make(const GUID& client)
{
    return new (std::nothrow) CNotify<Face>(client);
}

class CBackDoorNotify final : public IBackDoorNotifySink, public ClientBase {
public:
    CBackDoorNotify() : ClientBase(IID_IPluginIOBackDoor) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return ClientBase::QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ClientBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ClientBase::Release(); }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* cookie) override
    {
        BYTE message[32] = {};
        memcpy(message + 20, &event, 4);
        memcpy(message + 24, &param, 4);
        Post(sizeof(message), message, cookie);
        return S_OK;
    }
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags)
    {
        this->~CBackDoorNotify();
        if (flags & TV_DELETE_MEMORY) ::operator delete(this);
    }

protected:
    // The advise data: the GUID (bytes 0-15) and the value (byte 16).
    HRESULT Attach(AdviseEntry* entry, const BYTE* data) override
    {
        GUID id;
        ULONG value;
        memcpy(&id, data, sizeof(id));
        memcpy(&value, data + 16, sizeof(value));
        auto* door = static_cast<IPluginIOBackDoor*>(entry->object);
        const HRESULT hr = door->AdviseSink(id, value, this, entry, &entry->record);
        entry->record.Id = id;
        entry->record.Value = value;
        return hr;
    }
    void Detach(AdviseEntry* entry) override
    {
        static_cast<IPluginIOBackDoor*>(entry->object)
            ->UnadviseSink(entry->record.Id, entry->record.Value, entry->record.Handle);
    }
};

CPluginNotifySinkWrap* g_notify[5] = {};
CBackDoorNotify* g_backDoor = nullptr;

}  // namespace

void InitFXHCallbacks(IasOSSrv* os)
{
    if (os == nullptr || g_os != nullptr) return;
    os->AddRef();
    g_os = os;
    if (FAILED(os->CreateSpinLock(&g_recordLock, nullptr))) g_recordLock = nullptr;
    InitCallbacks(os);
    struct Client {
        const GUID* id;
        CPluginNotifySinkWrap* (*make)(const GUID& id);
    };
    static const Client clients[5] = {{&IID_IPlugin, &Make<IPlugin>},
                                      {&IID_IPluginContainer, &Make<IPlugin>},
                                      {&IID_IPluginParameterSet, &Make<IPluginParameterSet>},
                                      {&IID_IPluginPort, &Make<IPluginPort>},
                                      {&IID_IPluginManager, &Make<IPluginManager>}};
    for (ULONG i = 0; i < 5 && g_recordLock != nullptr; ++i) {
        CPluginNotifySinkWrap* n = clients[i].make(*clients[i].id);
        // A client that cannot be made or registered is left out.
        if (n != nullptr && !n->Register(12)) {
            n->Unregister();
            n->DeletingDestructor(TV_DELETE_MEMORY);
            n = nullptr;
        }
        g_notify[i] = n;
    }
    if (g_recordLock != nullptr) g_backDoor = new (std::nothrow) CBackDoorNotify;
    if (g_backDoor != nullptr && !g_backDoor->Register(32)) {
        g_backDoor->Unregister();
        g_backDoor->DeletingDestructor(TV_DELETE_MEMORY);
        g_backDoor = nullptr;
    }
}

ULONG ExitFXHCallbacks()
{
    if (g_os == nullptr) return 0;
    // User mode's ids go first: the callback managers they hold must be
    // released before the callback manager's module goes.
    FxhCloseAllIds();
    for (CPluginNotifySinkWrap*& n : g_notify) {
        if (n == nullptr) continue;
        n->Unregister();
        n->DeletingDestructor(TV_DELETE_MEMORY);
        n = nullptr;
    }
    if (g_backDoor != nullptr) {
        g_backDoor->Unregister();
        g_backDoor->DeletingDestructor(TV_DELETE_MEMORY);
        g_backDoor = nullptr;
    }
    ExitCallbacks();
    while (AdviseRecord* r = g_records) {
        g_records = r->next;
        delete r;
    }
    if (g_recordLock != nullptr) g_os->DestroySpinLock(g_recordLock);
    g_recordLock = nullptr;
    IasOSSrv* os = g_os;
    g_os = nullptr;
    return os->Release();
}

ULONG FxhNotifyClientCount()
{
    ULONG n = g_backDoor != nullptr ? 1 : 0;
    for (CPluginNotifySinkWrap* c : g_notify) n += c != nullptr;
    return n;
}
