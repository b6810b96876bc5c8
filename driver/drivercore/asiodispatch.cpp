// CAsioDispatch: requests of kind 1 of the proxy channel, and the callback
// queue that turns a client's buffer switches into replies user mode polls.
//
// Each open connection is an AsioSession in the table of handed-out objects
// (kind HANDOUT_KIND_ASIOCLIENT, owner the requesting process): the client,
// its callback handler (the client's sink) and a mutex that serializes the
// calls on the client. A request holds the session while it runs, so a
// close only marks the handler closing and wakes its waiters; the client
// and the handler go with the session's last reference, after every
// request that uses them has left. The client's last release stops its
// timeout (waiting for a switch in flight) before the handler goes.
#include <string.h>

#include "asio.h"
#include "coreobject.h"
#include "handout.h"
#include "idrivercore.h"

void (*g_asioWaitHook)(IasAsioClient* client) = nullptr;

namespace {

ULONG GetWord(const BYTE* p)
{
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
void PutWord(BYTE* p, ULONG v) { memcpy(p, &v, sizeof v); }

// ------------------------------------------------------------ the handler

// The client's callback sink: a pending switch (the latest index), a queue
// of other notifications in preallocated entries, a semaphore signalled
// once per notification. A spin lock guards the queue and the flags: the
// sink is called at DISPATCH_LEVEL. Switches that come before user mode
// collects the pending one fold into it and signal nothing more, so that
// the semaphore counts exactly what there is to answer: a host that falls
// behind gets the latest switch, and only StopCallbacks (or the close)
// makes a wait answer ASE_NotPresent.
class AsioCallbackHandler : public OsCounted<IasAsioCallbackSink> {
public:
    static const ULONG kEntries = 16;

    explicit AsioCallbackHandler(IasOSSrv* os) : OsCounted(os, 1) { m_os->AddRef(); }
    bool Init()
    {
        if (FAILED(m_os->CreateSpinLock(&m_lock, nullptr))) m_lock = nullptr;
        if (FAILED(m_os->CreateSemaphore(&m_semaphore, 0))) m_semaphore = nullptr;
        return m_lock != nullptr && m_semaphore != nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_ITvUnknown && iid != IID_IasAsioCallbackSink) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<IasAsioCallbackSink*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnBufferSwitch(ULONG index, PVOID) override
    {
        m_os->AcquireSpinLock(m_lock);
        m_switchIndex = index;
        const bool fresh = !m_switchPending;
        m_switchPending = 1;
        m_os->ReleaseSpinLock(m_lock);
        if (fresh) m_os->SignalSemaphore(m_semaphore);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnSampleRateChange(ULONG rate, PVOID) override
    {
        return Add(ASIO_CALLBACK_SAMPLERATE, 0, rate);
    }
    HRESULT STDMETHODCALLTYPE OnAsioMessage(ULONG selector, ULONG value, PVOID) override
    {
        return Add(ASIO_CALLBACK_MESSAGE, selector, value);
    }
    TV_DELETING_DESTRUCTOR(AsioCallbackHandler)

    // Blocks until a notification, a StopCallbacks or the close.
    void GetNextCallback(BYTE* reply)
    {
        if (!m_closing) m_os->WaitSemaphore(m_semaphore);
        m_os->AcquireSpinLock(m_lock);
        LONG result = ASE_NotPresent;
        if (m_closing) {
            // Pass the wake-up on to the next waiter.
            m_os->ReleaseSpinLock(m_lock);
            m_os->SignalSemaphore(m_semaphore);
            PutWord(reply + ASIOREPLY_RESULT, ULONG(ASE_NotPresent));
            return;
        }
        if (m_switchPending) {
            m_switchPending = 0;
            PutWord(reply + ASIOREPLY_DATA, ASIO_CALLBACK_BUFFERSWITCH);
            PutWord(reply + ASIOREPLY_VALUE2, m_switchIndex);
            result = ASE_OK;
        } else if (m_count != 0) {
            const Entry& e = m_queue[m_head];
            PutWord(reply + ASIOREPLY_DATA, e.Type);
            PutWord(reply + ASIOREPLY_VALUE2, e.Value1);
            PutWord(reply + ASIOREPLY_VALUE3, e.Value2);
            m_head = (m_head + 1) % kEntries;
            --m_count;
            result = ASE_OK;
        }
        m_os->ReleaseSpinLock(m_lock);
        PutWord(reply + ASIOREPLY_RESULT, ULONG(result));
    }
    void StopCallbacks() { m_os->SignalSemaphore(m_semaphore); }
    // From now on every wait, present or to come, answers ASE_NotPresent.
    void Close()
    {
        m_os->AcquireSpinLock(m_lock);
        const bool first = !m_closing;
        m_closing = 1;
        m_os->ReleaseSpinLock(m_lock);
        if (first) m_os->SignalSemaphore(m_semaphore);
    }

private:
    struct Entry {
        ULONG Type, Value1, Value2;
    };
    ~AsioCallbackHandler()
    {
        if (m_semaphore != nullptr) m_os->DestroySemaphore(m_semaphore);
        if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
        m_os->Release();
    }
    HRESULT Add(ULONG type, ULONG value1, ULONG value2)
    {
        m_os->AcquireSpinLock(m_lock);
        const bool room = m_count < kEntries;
        if (room) m_queue[(m_head + m_count++) % kEntries] = {type, value1, value2};
        m_os->ReleaseSpinLock(m_lock);
        if (!room) return E_OUTOFMEMORY;
        m_os->SignalSemaphore(m_semaphore);
        return S_OK;
    }

    void* m_semaphore = nullptr;
    void* m_lock = nullptr;
    ULONG m_switchIndex = 0;
    ULONG m_switchPending = 0;
    volatile ULONG m_closing = 0;
    Entry m_queue[kEntries] = {};
    ULONG m_head = 0, m_count = 0;
};

// ------------------------------------------------------------ the session

class AsioSession : public OsCounted<ITvUnknown> {
public:
    AsioSession(IasOSSrv* os, IasAsioClient* client, AsioCallbackHandler* handler)
        : OsCounted(os, 1),
          m_client(client),
          m_handler(handler)
    {
        m_os->AddRef();
    }
    bool Init() { return SUCCEEDED(m_os->CreateMutex(&m_mutex)) && m_mutex != nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_ITvUnknown) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<ITvUnknown*>(this);
        AddRef();
        return S_OK;
    }
    TV_DELETING_DESTRUCTOR(AsioSession)

    IasAsioClient* Client() const { return m_client; }
    AsioCallbackHandler* Handler() const { return m_handler; }
    void Lock() { m_os->WaitMutex(m_mutex); }
    void Unlock() { m_os->ReleaseMutex(m_mutex); }

private:
    ~AsioSession()
    {
        // The client stops its timeout and frees its buffers; the handler
        // it was told of outlives it.
        m_client->Release();
        m_handler->Release();
        if (m_mutex != nullptr) m_os->DeleteMutex(m_mutex);
        m_os->Release();
    }

    IasAsioClient* m_client;
    AsioCallbackHandler* m_handler;
    void* m_mutex = nullptr;
};

// ------------------------------------------------------------ requests

// The n-th ASIO component of the audio devices, referenced; null when none.
IasAsioDevice* FindAsioDevice(IasOSSrv* os, ULONG n)
{
    IAdapterMgr* manager = nullptr;
    if (FAILED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) || manager == nullptr)
        return nullptr;
    IasAsioDevice* found = nullptr;
    ULONG seen = 0;
    ITvDevice* device = nullptr;
    for (ULONG d = 0; found == nullptr && SUCCEEDED(manager->Enum(d, &device)) && device != nullptr; ++d) {
        ITvAudioDevice* audio = nullptr;
        if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio))) &&
            audio != nullptr) {
            GUID renderer;
            WCHAR name[TV_RENDERER_NAME_CHARS];
            void* handle = nullptr;
            for (ULONG r = 0; found == nullptr && SUCCEEDED(audio->EnumRenderers(r, &renderer, name, &handle)); ++r) {
                GUID id;
                ITvUnknown* component = nullptr;
                for (ULONG c = 0; found == nullptr && SUCCEEDED(audio->EnumComponents(handle, c, &id, &component));
                     ++c) {
                    if (component == nullptr) continue;
                    if (id == IID_IasAsioDevice && seen++ == n &&
                        FAILED(component->QueryInterface(IID_IasAsioDevice, reinterpret_cast<void**>(&found))))
                        found = nullptr;
                    component->Release();
                    component = nullptr;
                }
            }
            audio->Release();
        }
        device->Release();
        device = nullptr;
    }
    manager->Release();
    return found;
}

struct AsioCall {
    const BYTE* In;
    ULONG InLength;
    BYTE* Out;
    ULONG Owner;
    HandOutTable* Table;

    ULONG Word(ULONG offset) const { return GetWord(In + offset); }
    void Reply(ULONG offset, ULONG value) { PutWord(Out + offset, value); }
    void Result(LONG result) { PutWord(Out + ASIOREPLY_RESULT, ULONG(result)); }
    // Inline data of at least `bytes`.
    bool HasData(ULONG bytes) const { return InLength - ASIOREQ_DATA >= bytes; }
};

void Open(IasOSSrv* os, AsioCall& c)
{
    c.Reply(ASIOREPLY_VALUE1, 0);
    ULONG handle = c.Word(ASIOREQ_CLIENT);
    if (handle != 0) {
        // An open connection opened again: its client is initialized again
        // and the same handle comes back.
        HandOutEntry entry;
        if (FAILED(c.Table->Lookup(handle, HANDOUT_KIND_ASIOCLIENT, c.Owner, &entry))) return c.Result(ASE_NotPresent);
        auto* session = static_cast<AsioSession*>(entry.Object);
        session->Lock();
        c.Result(session->Client()->Init());
        session->Unlock();
        session->Release();
        c.Reply(ASIOREPLY_VALUE1, handle);
        return;
    }
    IasAsioDevice* device = FindAsioDevice(os, c.Word(ASIOREQ_VALUE1));
    if (device == nullptr) return c.Result(ASE_NotPresent);
    IasAsioClient* client = nullptr;
    HRESULT hr = device->CreateClient(&client);
    device->Release();
    if (FAILED(hr) || client == nullptr) return c.Result(ASE_NoMemory);
    auto* handler = new AsioCallbackHandler(os);
    if (handler != nullptr && !handler->Init()) {
        handler->Release();
        handler = nullptr;
    }
    ULONG cookie = 0;
    if (handler == nullptr || FAILED(client->Advise(handler, nullptr, &cookie))) {
        if (handler != nullptr) handler->Release();
        client->Release();
        return c.Result(ASE_NoMemory);
    }
    client->SetUserData(handler);
    auto* session = new AsioSession(os, client, handler);
    if (session == nullptr) {
        handler->Release();
        client->Release();
        return c.Result(ASE_NoMemory);
    }
    if (!session->Init()) {
        session->Release();
        return c.Result(ASE_NoMemory);
    }
    ULONG id = 0;
    if (FAILED(c.Table->HandOut(session, HANDOUT_KIND_ASIOCLIENT, c.Owner, &id))) return c.Result(ASE_NoMemory);
    c.Result(client->Init());
    c.Reply(ASIOREPLY_VALUE1, id);
}

void DeviceInfo(IasOSSrv* os, AsioCall& c)
{
    const ULONG index = c.Word(ASIOREQ_VALUE1);
    IasAsioDevice* device = FindAsioDevice(os, index);
    if (device == nullptr) return c.Result(ASE_NotPresent);
    c.Reply(ASIOREPLY_VALUE2, index);
    device->GetDeviceInfo(reinterpret_cast<char*>(c.Out + ASIOREPLY_DATA), nullptr);
    device->Release();
    c.Result(ASE_OK);
}

// A command on an open client, under the session's lock.
void Serve(AsioCall& c, ULONG command, IasAsioClient* client)
{
    switch (command) {
    case ASIO_CMD_GETDRIVERNAME:
        return c.Result(client->GetDriverName(reinterpret_cast<char*>(c.Out + ASIOREPLY_DATA)));
    case ASIO_CMD_GETDRIVERVERSION:
        c.Reply(ASIOREPLY_VALUE1, ULONG(client->GetDriverVersion()));
        return c.Result(ASE_OK);
    case ASIO_CMD_START:
        return c.Result(client->Start());
    case ASIO_CMD_STOP:
        return c.Result(client->Stop());
    case ASIO_CMD_GETCHANNELS:
    case ASIO_CMD_GETLATENCIES: {
        LONG a = 0, b = 0;
        LONG r = command == ASIO_CMD_GETCHANNELS ? client->GetChannels(&a, &b) : client->GetLatencies(&a, &b);
        c.Reply(ASIOREPLY_VALUE1, ULONG(a));
        c.Reply(ASIOREPLY_VALUE2, ULONG(b));
        return c.Result(r);
    }
    case ASIO_CMD_GETBUFFERSIZE: {
        LONG v[4] = {};
        LONG r = client->GetBufferSize(&v[0], &v[1], &v[2], &v[3]);
        c.Reply(ASIOREPLY_VALUE1, ULONG(v[0]));
        c.Reply(ASIOREPLY_VALUE2, ULONG(v[1]));
        c.Reply(ASIOREPLY_VALUE3, ULONG(v[2]));
        c.Reply(ASIOREPLY_VALUE4, ULONG(v[3]));
        return c.Result(r);
    }
    case ASIO_CMD_CANSAMPLERATE:
    case ASIO_CMD_SETSAMPLERATE: {
        if (!c.HasData(4)) return c.Result(ASE_InvalidParameter);
        const ULONG rate = c.Word(ASIOREQ_DATA);
        return c.Result(command == ASIO_CMD_CANSAMPLERATE ? client->CanSampleRate(rate) : client->SetSampleRate(rate));
    }
    case ASIO_CMD_GETSAMPLERATE: {
        ULONG rate = 0;
        LONG r = client->GetSampleRate(&rate);
        c.Reply(ASIOREPLY_VALUE1, rate);
        return c.Result(r);
    }
    case ASIO_CMD_GETCLOCKSOURCES: {
        // The driver has one clock source: the client gets room for one
        // record when the caller's capacity holds one, for none when it is
        // 0 or less, and the count it reports goes back either way.
        const bool room = LONG(c.Word(ASIOREQ_VALUE1)) >= 1;
        ASIOClockSource sources[1] = {};
        LONG held = room ? 1 : 0;
        LONG r = client->GetClockSources(sources, &held);
        if (room) memcpy(c.Out + ASIOREPLY_DATA, sources, sizeof sources[0]);
        c.Reply(ASIOREPLY_VALUE2, ULONG(held));
        return c.Result(r);
    }
    case ASIO_CMD_SETCLOCKSOURCE:
        return c.Result(client->SetClockSource(LONG(c.Word(ASIOREQ_VALUE1))));
    case ASIO_CMD_GETSAMPLEPOSITION: {
        ULONG position = 0, time = 0;
        LONG r = client->GetSamplePosition(&position, &time);
        c.Reply(ASIOREPLY_DATA, 0);
        c.Reply(ASIOREPLY_DATA + 4, position);
        c.Reply(ASIOREPLY_VALUE2, 0);
        c.Reply(ASIOREPLY_VALUE2 + 4, time);
        return c.Result(r);
    }
    case ASIO_CMD_GETCHANNELINFO: {
        if (!c.HasData(sizeof(ASIOChannelInfo))) return c.Result(ASE_InvalidParameter);
        ASIOChannelInfo info;
        memcpy(&info, c.In + ASIOREQ_DATA, sizeof info);
        LONG r = client->GetChannelInfo(&info);
        memcpy(c.Out + ASIOREPLY_DATA, &info, sizeof info);
        return c.Result(r);
    }
    case ASIO_CMD_FUTURE: {
        if (!c.HasData(sizeof(TVASIOFutureParams))) return c.Result(ASE_InvalidParameter);
        TVASIOFutureParams params;
        memcpy(&params, c.In + ASIOREQ_DATA, sizeof params);
        LONG r = client->Future(c.Word(ASIOREQ_VALUE1), &params);
        memcpy(c.Out + ASIOREPLY_DATA, &params, sizeof params);
        return c.Result(r);
    }
    case ASIO_CMD_CREATEBUFFERS: {
        const ULONG n = c.Word(ASIOREQ_VALUE1);
        if (n == 0 || n > ASIO_MAX_BUFFER_INFOS || !c.HasData(n * sizeof(ASIOBufferInfo)))
            return c.Result(ASE_InvalidParameter);
        ASIOBufferInfo infos[ASIO_MAX_BUFFER_INFOS];
        memcpy(infos, c.In + ASIOREQ_DATA, n * sizeof(ASIOBufferInfo));
        LONG r = client->CreateBuffers(infos, n, c.Word(ASIOREQ_VALUE2));
        memcpy(c.Out + ASIOREPLY_DATA, infos, n * sizeof(ASIOBufferInfo));
        return c.Result(r);
    }
    case ASIO_CMD_DISPOSEBUFFERS:
        return c.Result(client->DisposeBuffers());
    case ASIO_CMD_OUTPUTREADY:
        return c.Result(client->OutputReady());
    case ASIO_CMD_SETLATENCY:
        client->SetLatency(c.Word(ASIOREQ_VALUE1));
        return c.Result(ASE_OK);
    default:
        return c.Result(ASE_InvalidParameter);
    }
}

bool Known(ULONG command)
{
    return command >= ASIO_CMD_CLOSE && command <= ASIO_CMD_GETDEVICEINFO && command != 5 && command != 18;
}

}  // namespace

void CAsioDispatch_Dispatch(IasOSSrv* os, HandOutTable* table, ULONG owner, const BYTE* in, ULONG inLength, BYTE* out,
                            ULONG outLength)
{
    // Every reply is a whole record; a shorter one gets the result alone.
    if (outLength < ASIOREPLY_BYTES || inLength < ASIOREQ_DATA) {
        PutWord(out + ASIOREPLY_RESULT, ULONG(ASE_InvalidParameter));
        return;
    }
    AsioCall c{in, inLength, out, owner, table};
    const ULONG command = c.Word(ASIOREQ_COMMAND);
    if (!Known(command)) return c.Result(ASE_InvalidParameter);
    if (command == ASIO_CMD_OPEN) return Open(os, c);
    if (command == ASIO_CMD_GETDEVICEINFO) return DeviceInfo(os, c);
    const ULONG handle = c.Word(ASIOREQ_CLIENT);
    if (command == ASIO_CMD_CLOSE) {
        ITvUnknown* object = nullptr;
        if (FAILED(table->Withdraw(handle, HANDOUT_KIND_ASIOCLIENT, owner, &object))) return c.Result(ASE_NotPresent);
        auto* session = static_cast<AsioSession*>(object);
        session->Handler()->Close();
        session->Release();
        return c.Result(ASE_OK);
    }
    HandOutEntry entry;
    if (FAILED(table->Lookup(handle, HANDOUT_KIND_ASIOCLIENT, owner, &entry))) return c.Result(ASE_NotPresent);
    auto* session = static_cast<AsioSession*>(entry.Object);
    if (command == ASIO_CMD_GETNEXTCALLBACK) {
        if (g_asioWaitHook != nullptr) g_asioWaitHook(session->Client());
        session->Handler()->GetNextCallback(c.Out);
    } else if (command == ASIO_CMD_STOPCALLBACKS) {
        session->Handler()->StopCallbacks();
        c.Result(ASE_OK);
    } else {
        session->Lock();
        Serve(c, command, session->Client());
        session->Unlock();
    }
    session->Release();
}

void CAsioDispatch_CloseObject(ITvUnknown* object, ULONG kind)
{
    if (kind == HANDOUT_KIND_ASIOCLIENT) static_cast<AsioSession*>(object)->Handler()->Close();
}
