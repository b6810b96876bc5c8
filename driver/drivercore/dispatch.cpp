// TvDispatch: the request dispatcher of the proxy channel, and the server
// stubs of the interface kinds it serves. Each stub checks that both
// records hold its layout, turns every object word of the request into the
// object it names (by id, kind and owner; anything else is E_HANDLE and
// nothing is called), calls the method and puts every object the method
// returns into the table of handed-out objects, replying with its id.
#include <string.h>

#include "asio.h"
#include "cbkmgr.h"
#include "coreinternal.h"
#include "coreobject.h"
#include "handout.h"
#include "idrvnotify.h"
#include "ihamixer.h"
#include "ntkern.h"
#include "openal.h"

namespace {

// The standard IUnknown id, which user mode may send for the system's own.
TV_DEFINE_GUID(kStandardUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

const ULONG kProfileFeatureArea = 1024;  // kind 8 method 3
const ULONG kFeatureSetArea = 512;       // kind 13
const ULONG kMixerInfoBytes = 52;

ULONG GetWord(const BYTE* p)
{
    ULONG v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void PutWord(BYTE* p, ULONG v) { memcpy(p, &v, sizeof(v)); }

// The interface kind of an object user mode obtained as `iid`: the kind of
// the requests it may name the object in. Any other interface may only be
// queried, referenced and released (kind 3); so may the ASIO device, whose
// requests name the connections ASIO_CMD_OPEN hands out.
ULONG KindOfInterface(const GUID& iid)
{
    struct Pair {
        const GUID* Iid;
        ULONG Kind;
    };
    static const Pair kKinds[] = {
        {&IID_IDrvAdapterMgr, IFACE_DRVADAPTERMGR},
        {&IID_IDrvDevice, IFACE_DRVDEVICE},
        {&IID_ICallbackManager, IFACE_CALLBACKMANAGER},
        {&IID_IDrvProfile, IFACE_DRVPROFILE},
        {&IID_IhaBMixer, IFACE_DRVBMIXER},
        {&IID_IDrvBMixerLine, IFACE_DRVBMIXERLINE},
        {&IID_IDrvTHVivo, IFACE_DRVTHVIVO},
        {&IID_IDrvFeatureSet, IFACE_DRVFEATURESET},
        {&IID_IDrvALContext, IFACE_DRVALCONTEXT},
        {&IID_IDrvALDevice, IFACE_DRVALDEVICE},
        {&IID_IDrvRemote, IFACE_DRVREMOTE},
    };
    for (const Pair& pair : kKinds)
        if (*pair.Iid == iid) return pair.Kind;
    return HANDOUT_KIND_UNKNOWN;
}

// One request on its way through a stub.
struct Call {
    const BYTE* In;
    ULONG InLength;
    BYTE* Out;
    ULONG OutLength;
    ULONG Owner;
    HandOutTable* Table;

    ULONG Kind() const { return GetWord(In + PROXYREQ_KIND); }
    ULONG Method() const { return GetWord(In + PROXYREQ_METHOD); }
    ULONG Object() const { return GetWord(In + PROXYREQ_OBJECT); }
    ULONG Arg(ULONG offset) const { return GetWord(In + offset); }
    GUID Guid(ULONG offset) const
    {
        GUID g;
        memcpy(&g, In + offset, sizeof(g));
        return g;
    }
    bool Fits(ULONG inNeed, ULONG outNeed) const { return InLength >= inNeed && OutLength >= outNeed; }
    void Reply(ULONG offset, ULONG value) { PutWord(Out + offset, value); }
    void Result(HRESULT hr) { PutWord(Out + PROXYREPLY_RESULT, ULONG(hr)); }

    // The object `id` names as `kind`, referenced; null when refused.
    template <typename I>
    I* Take(ULONG id, ULONG kind)
    {
        HandOutEntry entry;
        if (FAILED(Table->Lookup(id, kind, Owner, &entry)) || entry.Object == nullptr) return nullptr;
        return reinterpret_cast<I*>(entry.Object);
    }
    // Puts `object` (with the reference the method gave) into the table and
    // its id into the reply at `offset`; the method's result stands unless
    // the table is full.
    HRESULT Give(void* object, ULONG kind, ULONG offset, HRESULT hr)
    {
        ULONG id = 0;
        HRESULT given = Table->HandOut(static_cast<ITvUnknown*>(object), kind, Owner, &id);
        Reply(offset, id);
        return FAILED(given) ? given : hr;
    }
    // The id of a word of a record (0 and 0xFFFFFFFF stay as they are),
    // which goes with the entry `parent`; a refusal of the table in *hr.
    ULONG WordId(ULONG word, ULONG kind, ULONG parent, HRESULT* hr)
    {
        if (word == 0 || word == 0xFFFFFFFFUL) return word;
        ULONG id = 0;
        const HRESULT given = Table->HandOutWord(word, kind, Owner, parent, 0, &id);
        if (FAILED(given)) *hr = given;
        return id;
    }
};

// A method the kind's interface has no case for: the reply, zeroed, would
// read as S_OK, so it says E_NOTIMPL, and nothing is looked up or called.
void NotServed(Call& c) { c.Result(E_NOTIMPL); }

ULONG PointerWord(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }
void* WordPointer(ULONG w) { return reinterpret_cast<void*>(ULONG_PTR(w)); }

// ------------------------------------------------------------- kind 2

void ServeAdapterMgr(Call& c)
{
    ULONG method = c.Method();
    if (method > 1) return NotServed(c);
    if (!c.Fits(16, 8)) return c.Result(E_INVALIDARG);
    auto* manager = c.Take<IDrvAdapterMgr>(c.Object(), IFACE_DRVADAPTERMGR);
    if (manager == nullptr) return c.Result(E_HANDLE);
    IDrvDevice* device = nullptr;
    HRESULT hr;
    if (method == 0) {
        HandOutEntry handle;
        hr = c.Table->Lookup(c.Arg(12), HANDOUT_KIND_DEVHANDLE, c.Owner, &handle);
        if (SUCCEEDED(hr)) hr = manager->QueryDrvDevice(WordPointer(handle.Word), &device);
    } else {
        hr = manager->EnumDrvDevice(c.Arg(12), &device);
    }
    manager->Release();
    c.Result(c.Give(SUCCEEDED(hr) ? device : nullptr, IFACE_DRVDEVICE, 4, hr));
}

// ------------------------------------------------------------- kind 3

class ClientCounter {
public:
    // 1, 2, ... 0xFFFE, then 0 again: 0xFFFF is never handed out.
    ULONG Next()
    {
        ULONG current = __atomic_load_n(&m_next, __ATOMIC_RELAXED);
        for (;;) {
            ULONG following = current + 1 == 0xFFFF ? 0 : current + 1;
            if (__atomic_compare_exchange_n(&m_next, &current, following, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                return current;
        }
    }

private:
    ULONG m_next = 1;
};

HRESULT Drv_ProxyMgrQueryInterface(Call& c, ClientCounter& clients, ULONG object, const GUID& iid)
{
    if (iid == IID_INotify) return E_FAIL;
    if ((object >> 16) == PROXY_NEW_CLIENT_TAG) {
        ULONG number = clients.Next();
        ULONG id = 0;
        HRESULT hr = c.Table->HandOutWord(number, HANDOUT_KIND_CLIENT, c.Owner, 0, 0, &id);
        if (FAILED(hr)) return hr;
        c.Reply(4, number);
        return E_FAIL;  // the number travels with E_FAIL
    }
    // Only the process that was given a number reaches its manager.
    ULONG number = object & 0xFFFF;
    if (!c.Table->HoldsWord(number, HANDOUT_KIND_CLIENT, c.Owner)) return E_HANDLE;
    CCallbackManager* manager = CCallbackManager::CreateCallbackMgr(number);
    if (manager == nullptr) return E_FAIL;
    return c.Give(static_cast<ICallbackManager*>(manager), IFACE_CALLBACKMANAGER, 4, S_OK);
}

void ServeR0ProxyMgr(Call& c, ClientCounter& clients)
{
    ULONG method = c.Method();
    ULONG object = c.Object();
    if (method == 0) {
        // GUID +12, out +28 (not used), kind +32.
        if (!c.Fits(36, 8)) return c.Result(E_INVALIDARG);
        GUID iid = c.Guid(12);
        if (iid == IID_INotify || iid == IID_ICallbackManager)
            return c.Result(Drv_ProxyMgrQueryInterface(c, clients, object, iid));
        if (object == 0) return c.Result(E_FAIL);
        if (iid == kStandardUnknown) iid = IID_IUnknown;
        auto* unknown = c.Take<ITvUnknown>(object, HANDOUT_KIND_ANY);
        if (unknown == nullptr) return c.Result(E_HANDLE);
        void* found = nullptr;
        HRESULT hr = unknown->QueryInterface(iid, &found);
        unknown->Release();
        return c.Result(c.Give(SUCCEEDED(hr) ? found : nullptr, KindOfInterface(iid), 4, hr));
    }
    if (method > 2) return NotServed(c);
    if (!c.Fits(16, 4)) return c.Result(E_INVALIDARG);
    if (object == 0) return c.Reply(0, 1);
    ULONG count = 0;
    HRESULT hr =
        method == 1 ? c.Table->AddUserRef(object, c.Owner, &count) : c.Table->ReleaseUserRef(object, c.Owner, &count);
    c.Reply(0, FAILED(hr) ? ULONG(hr) : count);
}

// ------------------------------------------------------------- kind 5

void ServeDevice(Call& c)
{
    if (c.Method() != 0) return NotServed(c);
    if (!c.Fits(32, 8)) return c.Result(E_INVALIDARG);
    auto* device = c.Take<IDrvDevice>(c.Object(), IFACE_DRVDEVICE);
    if (device == nullptr) return c.Result(E_HANDLE);
    GUID iid = c.Guid(12);
    void* found = nullptr;
    HRESULT hr = device->QueryDeviceInterface(iid, &found);
    device->Release();
    c.Result(c.Give(SUCCEEDED(hr) ? found : nullptr, KindOfInterface(iid), 4, hr));
}

// ------------------------------------------------------------- kind 6

void ServeDriverSrv(Call& c)
{
    if (c.Method() != 0) return NotServed(c);
    HRESULT hr = c.Give(GetAdapterMgr(), IFACE_DRVADAPTERMGR, 0, S_OK);
    if (FAILED(hr)) c.Result(hr);
}

// ------------------------------------------------------------- kind 7

// The kernel client GUIDs whose advise names an object, and its kind.
ULONG AdviseObjectKind(const GUID& client)
{
    if (client == IID_IDrvBMixerLine) return IFACE_DRVBMIXERLINE;
    if (client == IID_IDrvTHVivo) return IFACE_DRVTHVIVO;
    if (client == IID_IDrvRemote) return IFACE_DRVREMOTE;
    return 0;
}

void ServeCallbackManager(Call& c)
{
    if (!c.Fits(PROXYREQ_ARGS, 4)) return c.Result(E_INVALIDARG);
    auto* manager = c.Take<ICallbackManager>(c.Object(), IFACE_CALLBACKMANAGER);
    if (manager == nullptr) return c.Result(E_HANDLE);
    // The callback manager's stub reads a copy with the words it must
    // dereference put back to the objects they name.
    BYTE* copy = static_cast<BYTE*>(TvDriverNew(c.InLength));
    if (copy == nullptr) {
        manager->Release();
        return c.Result(E_OUTOFMEMORY);
    }
    memcpy(copy, c.In, c.InLength);
    PutWord(copy + PROXYREQ_OBJECT, PointerWord(manager));
    ITvUnknown* advised = nullptr;
    HRESULT refused = S_OK;
    if (c.Method() == 0 && c.InLength >= 40) {
        // GUID +12, n +28, data +32, context +32+n, notify +36+n.
        ULONG n = c.Arg(28);
        ULONG kind = AdviseObjectKind(c.Guid(12));
        if (kind != 0 && n <= c.InLength - 40) {
            advised = c.Take<ITvUnknown>(c.Arg(32 + n), kind);
            if (advised == nullptr)
                refused = E_HANDLE;
            else
                PutWord(copy + 32 + n, PointerWord(advised));
        }
    }
    if (SUCCEEDED(refused))
        CICallbackManagerProxy::Dispatch(copy, c.InLength, c.Out, c.OutLength);
    else
        c.Result(refused);
    if (advised != nullptr) advised->Release();
    TvDriverDelete(copy);
    manager->Release();
}

// ------------------------------------------------------------- kind 8

void ServeProfile(Call& c)
{
    static const ULONG kNeeds[][2] = {
        {12 + sizeof(_stDrvProfile), 4 + sizeof(_stDrvProfile)}, {16, 88}, {20, 24}, {28, 8 + kProfileFeatureArea}};
    ULONG method = c.Method();
    if (method > 3) return NotServed(c);
    if (!c.Fits(kNeeds[method][0], kNeeds[method][1])) return c.Result(E_INVALIDARG);
    ULONG self = c.Object();
    auto* profile = c.Take<IDrvProfile>(self, IFACE_DRVPROFILE);
    if (profile == nullptr) return c.Result(E_HANDLE);
    HRESULT hr = E_FAIL;
    switch (method) {
    case 0: {
        _stDrvProfile record;
        memcpy(&record, c.In + 12, sizeof(record));
        hr = profile->GetDeviceProfile(&record);
        // The profile's words go with it; no room for them is the answer.
        HRESULT given = S_OK;
        record.DeviceHandle = c.WordId(record.DeviceHandle, HANDOUT_KIND_DEVHANDLE, self, &given);
        record.InterruptSync = c.WordId(record.InterruptSync, HANDOUT_KIND_INTSYNC, self, &given);
        if (SUCCEEDED(hr)) hr = given;
        memcpy(c.Out + 4, &record, sizeof(record));
        break;
    }
    case 1: {
        GUID id{};
        void* handle = nullptr;
        ULONG index = c.Arg(12);
        hr = profile->EnumDrvRenderers(index, &id, reinterpret_cast<WCHAR*>(c.Out + 20), &handle);
        memcpy(c.Out + 4, &id, sizeof(id));
        ULONG renderer = 0;
        if (SUCCEEDED(hr) && handle != nullptr) {
            HRESULT given =
                c.Table->HandOutWord(PointerWord(handle), HANDOUT_KIND_RENDERER, c.Owner, self, index, &renderer);
            if (FAILED(given)) hr = given;
        }
        c.Reply(84, renderer);
        break;
    }
    case 2: {
        // The renderer id must come from this profile and still name the
        // renderer it named: the list is asked again by index.
        HandOutEntry renderer;
        hr = c.Table->Lookup(c.Arg(12), HANDOUT_KIND_RENDERER, c.Owner, &renderer);
        if (SUCCEEDED(hr) && renderer.Parent != self) hr = E_HANDLE;
        if (SUCCEEDED(hr)) {
            GUID ignored;
            WCHAR name[32];
            void* current = nullptr;
            if (FAILED(profile->EnumDrvRenderers(renderer.Aux, &ignored, name, &current)) ||
                PointerWord(current) != renderer.Word)
                hr = E_HANDLE;
        }
        if (FAILED(hr)) break;
        GUID id{};
        ITvUnknown* object = nullptr;
        hr = profile->EnumDrvComponents(WordPointer(renderer.Word), c.Arg(16), &id, &object);
        memcpy(c.Out + 4, &id, sizeof(id));
        hr = c.Give(SUCCEEDED(hr) ? object : nullptr, HANDOUT_KIND_UNKNOWN, 20, hr);
        break;
    }
    default: {
        ULONG size = c.Arg(24) < kProfileFeatureArea ? c.Arg(24) : kProfileFeatureArea;
        ULONG featureSize = 0;
        hr = profile->EnumDrvFeature(c.Arg(12), c.Arg(16), c.Arg(20), size, &featureSize, c.Out + 8);
        c.Reply(4, featureSize);
        break;
    }
    }
    profile->Release();
    c.Result(hr);
}

// ------------------------------------------------------------- kind 9

// A mixer-line word of a request: 0 is no line.
bool TakeLine(Call& c, ULONG offset, IhaBMixerLine** line)
{
    *line = nullptr;
    ULONG id = c.Arg(offset);
    if (id == 0) return true;
    *line = c.Take<IhaBMixerLine>(id, IFACE_DRVBMIXERLINE);
    return *line != nullptr;
}

void ServeMixer(Call& c)
{
    static const ULONG kNeeds[][2] = {
        {16, 8}, {20, 4}, {16, 8}, {12 + kMixerInfoBytes, 4 + kMixerInfoBytes}, {24 + sizeof(BMIXPARAMVALUE), 4}};
    ULONG method = c.Method();
    if (method > 4) return NotServed(c);
    if (!c.Fits(kNeeds[method][0], kNeeds[method][1])) return c.Result(E_INVALIDARG);
    auto* mixer = c.Take<IhaBMixer>(c.Object(), IFACE_DRVBMIXER);
    if (mixer == nullptr) return c.Result(E_HANDLE);
    HRESULT hr = E_HANDLE;
    IhaBMixerLine* first = nullptr;
    IhaBMixerLine* second = nullptr;
    switch (method) {
    case 0: {
        IhaBMixerLine* line = nullptr;
        hr = mixer->GetLine(c.Arg(12), &line);
        hr = c.Give(SUCCEEDED(hr) ? line : nullptr, IFACE_DRVBMIXERLINE, 4, hr);
        break;
    }
    case 1:
        if (TakeLine(c, 12, &first) && TakeLine(c, 16, &second)) hr = mixer->RecordLine(first, second);
        break;
    case 2:
        if (TakeLine(c, 12, &first)) {
            IhaBMixerLine* source = nullptr;
            hr = mixer->GetRecordLine(first, &source);
            hr = c.Give(SUCCEEDED(hr) ? source : nullptr, IFACE_DRVBMIXERLINE, 4, hr);
        }
        break;
    case 3:
        memcpy(c.Out + 4, c.In + 12, kMixerInfoBytes);
        hr = mixer->GetInfo(c.Out + 4);
        break;
    default:
        if (TakeLine(c, 12, &first) && TakeLine(c, 16, &second)) {
            BMIXPARAMVALUE value;
            memcpy(&value, c.In + 24, sizeof(value));
            hr = mixer->RecordLineAndSetParam(first, second, c.Arg(20), &value);
        }
        break;
    }
    if (first != nullptr) first->Release();
    if (second != nullptr) second->Release();
    mixer->Release();
    c.Result(hr);
}

// ------------------------------------------------------------- kind 10

void ServeMixerLine(Call& c)
{
    ULONG method = c.Method();
    ULONG inNeed, outNeed;
    switch (method) {
    case 0:
        inNeed = 12 + sizeof(BMIXLINEINFO), outNeed = 4 + sizeof(BMIXLINEINFO);
        break;
    case 1:
        inNeed = 16, outNeed = 4 + sizeof(BMIXPARAMVALUE);
        break;
    case 2:
        inNeed = 16 + sizeof(BMIXPARAMVALUE), outNeed = 4;
        break;
    case 3:
        inNeed = 16, outNeed = 4 + sizeof(BMIXPARAMDESC);
        break;
    case 6:
        inNeed = 12, outNeed = 4;
        break;
    default:
        // 4 and 5, the line's notify-sink advise and unadvise, among them:
        // notifications go through the callback manager.
        return NotServed(c);
    }
    if (!c.Fits(inNeed, outNeed)) return c.Result(E_INVALIDARG);
    auto* line = c.Take<IhaBMixerLine>(c.Object(), IFACE_DRVBMIXERLINE);
    if (line == nullptr) return c.Result(E_HANDLE);
    HRESULT hr;
    switch (method) {
    case 0: {
        BMIXLINEINFO info;
        memcpy(&info, c.In + 12, sizeof(info));
        hr = line->GetLineInfo(&info);
        memcpy(c.Out + 4, &info, sizeof(info));
        break;
    }
    case 1: {
        BMIXPARAMVALUE value{};
        hr = line->GetParam(c.Arg(12), &value);
        memcpy(c.Out + 4, &value, sizeof(value));
        break;
    }
    case 2: {
        BMIXPARAMVALUE value;
        memcpy(&value, c.In + 16, sizeof(value));
        hr = line->SetParam(c.Arg(12), value);
        break;
    }
    case 3: {
        BMIXPARAMDESC desc{};
        hr = line->GetParamDesc(c.Arg(12), &desc);
        memcpy(c.Out + 4, &desc, sizeof(desc));
        break;
    }
    default:
        hr = line->SelectLine();
        break;
    }
    line->Release();
    c.Result(hr);
}

// ------------------------------------------------------------- kind 12

void ServeTHVivo(Call& c)
{
    if (c.Method() != 0) return NotServed(c);
    // code +12, n +16, in data +20, m +20+n; the m out bytes go to reply +4.
    if (!c.Fits(24, 4)) return c.Result(E_INVALIDARG);
    ULONG n = c.Arg(16);
    if (n > c.InLength - 24) return c.Result(E_INVALIDARG);
    ULONG m = c.Arg(20 + n);
    if (m > c.OutLength - 4) return c.Result(E_INVALIDARG);
    auto* vivo = c.Take<IDrvTHVivo>(c.Object(), IFACE_DRVTHVIVO);
    if (vivo == nullptr) return c.Result(E_HANDLE);
    HRESULT hr = vivo->Control(c.Arg(12), n, const_cast<BYTE*>(c.In + 20), m, c.Out + 4);
    vivo->Release();
    c.Result(hr);
}

// ------------------------------------------------------------- kind 13

void ServeFeatureSet(Call& c)
{
    if (c.Method() != 0) return NotServed(c);
    if (!c.Fits(32, 24 + kFeatureSetArea)) return c.Result(E_INVALIDARG);
    auto* features = c.Take<IDrvFeatureSet>(c.Object(), IFACE_DRVFEATURESET);
    if (features == nullptr) return c.Result(E_HANDLE);
    GUID id = c.Guid(12);
    ULONG size = c.Arg(28) < kFeatureSetArea ? c.Arg(28) : kFeatureSetArea;
    HRESULT hr = features->GetDrvFeature(&id, &size, c.Out + 24);
    features->Release();
    memcpy(c.Out + 4, &id, sizeof(id));
    c.Reply(20, size);
    c.Result(hr);
}

// ------------------------------------------------------------- kind 16

void ServeRemote(Call& c)
{
    ULONG method = c.Method();
    if (method > 1) return NotServed(c);
    if (!c.Fits(16, method == 0 ? 8 : 4)) return c.Result(E_INVALIDARG);
    ULONG n = method == 1 ? c.Arg(12) : 0;
    if (method == 1 && (n > c.InLength - 16 || n > c.OutLength - 4)) return c.Result(E_INVALIDARG);
    auto* remote = c.Take<IDrvRemote>(c.Object(), IFACE_DRVREMOTE);
    if (remote == nullptr) return c.Result(E_HANDLE);
    HRESULT hr;
    if (method == 0) {
        // The request's pointer word is user mode's; the word is read here.
        ULONG value = 0;
        hr = remote->Query(&value);
        c.Reply(4, value);
    } else {
        memcpy(c.Out + 4, c.In + 16, n);
        hr = remote->Exchange(n, c.Out + 4);
    }
    remote->Release();
    c.Result(hr);
}

}  // namespace

// The dispatcher's cleanup face, a member of it: its references are the
// dispatcher's.
class TvDispatch;
class DispatchCleanup : public IasDispatchCleanup {
public:
    explicit DispatchCleanup(TvDispatch* owner) : m_owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    void STDMETHODCALLTYPE ReleaseOwner(ULONG process) override;

private:
    TvDispatch* m_owner;
};

// A closing process's objects: its ASIO connections are closed and its
// OpenAL contexts let go of their sources and page views (its AC-3 API
// clients are closed by the AC-3 handler).
void CloseObject(ITvUnknown* object, ULONG kind)
{
    CAsioDispatch_CloseObject(object, kind);
    CALContext_CloseObject(object, kind);
}

class TvDispatch;

// A process's cleanup asked for above PASSIVE_LEVEL, where neither the
// table's mutex nor a context's lock may be waited for: a system work item
// runs it at PASSIVE_LEVEL, letting go of what the process was handed up to
// the ask (what an open of the same process is handed meanwhile stays).
// Closing its ASIO connections and OpenAL contexts unmaps their buffers'
// views in the process (MmUnmapLockedPages), which NT allows only in the
// process's context, not on a system worker thread: the kernel stand-in
// cannot attach a thread to a process, and keeps all user views in one
// arena, so it works here; on NT this path would have to attach to the
// process first. The proxy asks at PASSIVE_LEVEL in the closing process,
// so only a caller that breaks that contract comes here.
const ULONG kDeferredTag = 'T' | 'v' << 8 | 'D' << 16 | 'r' << 24;
struct DeferredRelease {
    WORK_QUEUE_ITEM Item;
    TvDispatch* Dispatch;
    ULONG Process;
    ULONGLONG Mark;
};

class TvDispatch : public CoreObject<IasDispatch> {
public:
    explicit TvDispatch(IasOSSrv* os) : CoreObject(os), m_ready(m_table.Init(os)), m_cleanup(this)
    {
        KeInitializeSpinLock(&m_deferLock);
        KeInitializeEvent(&m_deferIdle, NotificationEvent, TRUE);
    }
    bool Ready() const { return m_ready; }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_ITvUnknown || iid == IID_IasDispatch) return Hand(static_cast<IasDispatch*>(this), out);
        if (iid == IID_IasDispatchCleanup) return Hand(static_cast<IasDispatchCleanup*>(&m_cleanup), out);
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE Dispatch(const void* in, void* out, ULONG inLength, ULONG outLength,
                                       ULONG* returned) override
    {
        if (returned != nullptr) *returned = outLength;
        if (out == nullptr || outLength < 4) return E_INVALIDARG;
        memset(out, 0, outLength);
        Call c{static_cast<const BYTE*>(in),
               inLength,
               static_cast<BYTE*>(out),
               outLength,
               ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())),
               &m_table};
        if (in == nullptr || inLength < PROXYREQ_ARGS) {
            c.Result(E_INVALIDARG);
            return E_INVALIDARG;
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            c.Result(E_FAIL);
            return E_FAIL;
        }
        switch (c.Kind()) {
        case IFACE_DRVADAPTERMGR:
            ServeAdapterMgr(c);
            break;
        case IFACE_R0PROXYMGR:
            ServeR0ProxyMgr(c, m_clients);
            break;
        case IFACE_DRVDEVICE:
            ServeDevice(c);
            break;
        case IFACE_DRIVERSRV:
            ServeDriverSrv(c);
            break;
        case IFACE_CALLBACKMANAGER:
            ServeCallbackManager(c);
            break;
        case IFACE_DRVPROFILE:
            ServeProfile(c);
            break;
        case IFACE_DRVBMIXER:
            ServeMixer(c);
            break;
        case IFACE_DRVBMIXERLINE:
            ServeMixerLine(c);
            break;
        case IFACE_DRVTHVIVO:
            ServeTHVivo(c);
            break;
        case IFACE_DRVFEATURESET:
            ServeFeatureSet(c);
            break;
        case IFACE_DRVREMOTE:
            ServeRemote(c);
            break;
        case IFACE_DRVALDEVICE:
            CIDrvALDeviceProxy_Dispatch(&m_table, c.Owner, c.In, c.InLength, c.Out, c.OutLength);
            break;
        case IFACE_DRVALCONTEXT:
            CIDrvALContextProxy_Dispatch(&m_table, c.Owner, c.In, c.InLength, c.Out, c.OutLength);
            break;
        case IFACE_ASIO:
            CAsioDispatch_Dispatch(m_os, &m_table, c.Owner, c.In, c.InLength, c.Out, c.OutLength);
            break;
        default:
            // No server.
            c.Reply(0, PROXYREPLY_UNSERVED);
            return E_FAIL;
        }
        return S_OK;
    }

    TV_DELETING_DESTRUCTOR(TvDispatch)

    void ForgetHandOuts()
    {
        WaitForDeferred();
        m_table.Clear();
        Ac3ClientsReleaseAll();
    }
    // The AC-3 API clients are handed out by a table of their own.
    void ReleaseOwner(ULONG process, ULONGLONG mark = ~0ULL)
    {
        m_table.ReleaseOwner(process, CloseObject, mark);
        Ac3ClientsReleaseOwner(process, mark);
    }
    // Up to DISPATCH_LEVEL: the cleanup goes to a work item. Without memory
    // for its record the process's hand-outs stay until its next cleanup or
    // the driver core's end (each within the owner's share).
    void DeferRelease(ULONG process)
    {
        auto* deferred = static_cast<DeferredRelease*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DeferredRelease), kDeferredTag));
        if (deferred == nullptr) {
            DbgPrint("TvDispatch: no memory to defer the cleanup of process %lu\n",
                     static_cast<unsigned long>(process));
            return;
        }
        deferred->Dispatch = this;
        deferred->Process = process;
        deferred->Mark = HandOutTable::Mark();
        ExInitializeWorkItem(&deferred->Item, RunDeferred, deferred);
        KIRQL old;
        KeAcquireSpinLock(&m_deferLock, &old);
        if (m_deferred++ == 0) KeClearEvent(&m_deferIdle);
        KeReleaseSpinLock(&m_deferLock, old);
        ExQueueWorkItem(&deferred->Item, DelayedWorkQueue);
    }
    ULONG OwnerEntries(ULONG process) { return m_table.OwnerEntries(process); }

private:
    ~TvDispatch() { WaitForDeferred(); }

    // Deferred cleanups reach this object: its end waits for them.
    void WaitForDeferred()
    {
        KIRQL old;
        KeAcquireSpinLock(&m_deferLock, &old);
        while (m_deferred != 0) {
            KeReleaseSpinLock(&m_deferLock, old);
            KeWaitForSingleObject(&m_deferIdle, Executive, KernelMode, FALSE, nullptr);
            KeAcquireSpinLock(&m_deferLock, &old);
        }
        KeReleaseSpinLock(&m_deferLock, old);
    }

    static VOID NTAPI RunDeferred(PVOID context)
    {
        auto* deferred = static_cast<DeferredRelease*>(context);
        TvDispatch* self = deferred->Dispatch;
        self->ReleaseOwner(deferred->Process, deferred->Mark);
        ExFreePoolWithTag(deferred, kDeferredTag);
        // The event is set under the lock, which the waiter takes again
        // before it goes on: nothing of the object is touched after that.
        KIRQL old;
        KeAcquireSpinLock(&self->m_deferLock, &old);
        if (--self->m_deferred == 0) KeSetEvent(&self->m_deferIdle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&self->m_deferLock, old);
    }

    HandOutTable m_table;
    bool m_ready;
    ClientCounter m_clients;
    DispatchCleanup m_cleanup;
    KSPIN_LOCK m_deferLock;
    ULONG m_deferred = 0;  // deferred cleanups queued or running
    KEVENT m_deferIdle;    // set while there are none
};

HRESULT DispatchCleanup::QueryInterface(REFIID iid, void** out) { return m_owner->QueryInterface(iid, out); }
ULONG DispatchCleanup::AddRef() { return m_owner->AddRef(); }
ULONG DispatchCleanup::Release() { return m_owner->Release(); }
void DispatchCleanup::ReleaseOwner(ULONG process)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        m_owner->ReleaseOwner(process);
    else
        m_owner->DeferRelease(process);
}

TvDispatch* NewTvDispatch(IasOSSrv* os) { return NewReadyObject<TvDispatch>(os); }
ITvAggregatable* TvDispatchHead(TvDispatch* dispatch) { return static_cast<IasDispatch*>(dispatch); }
void TvDispatchUnlock(TvDispatch* dispatch) { dispatch->Unlock(); }
void TvDispatchForgetHandOuts(TvDispatch* dispatch) { dispatch->ForgetHandOuts(); }
ULONG TvDispatchOwnerEntries(TvDispatch* dispatch, ULONG process) { return dispatch->OwnerEntries(process); }
