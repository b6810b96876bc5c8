// The driver core's root: the core singleton, its class server and the
// start and stop routines.
#include "drivercore.h"

#include "coreinternal.h"
#include "coreobject.h"

namespace {

// Root object of the core, reachable only through the factory's aggregation path. It adds no
// behaviour of its own beyond answering for its two interface ids.
class DriverCore : public CoreObject<IDriverCore> {
public:
    explicit DriverCore(IasOSSrv* os) : CoreObject(os) {}

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_ITvUnknown || iid == IID_IDriverCore) return Hand(static_cast<IDriverCore*>(this), out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    TV_DELETING_DESTRUCTOR(DriverCore)
};

// Module state: one set per driver load.
ULONG g_Initialized;
// Borrowed pointer: InitDriverCore stores it without AddRef, so the caller's OS service must
// outlive the matching ExitDriverCore. Null means there is nothing to tear down.
IasOSSrv* g_OSSrv;
// The three g_Registered pointers each stand for one aggregate registered with the OS service;
// null means not registered. The gp_ pointers below hold a separate reference to the same
// singletons, so both sets must be released.
ITvUnknown* g_RegisteredCore;
ITvUnknown* g_RegisteredAdapterMgr;
ITvUnknown* g_RegisteredDispatch;
DriverCore* gp_DriverCore;
AdapterMgr* gp_AdapterMgr;
TvDispatch* gp_Dispatch;

// The cast adjusts no address, so it is valid only for pointers that already point at the object's
// ITvAggregatable head.
ITvAggregatable* HeadOf(ITvUnknown* object) { return reinterpret_cast<ITvAggregatable*>(object); }

class DriverCoreFactory : public OsCounted<ITvClassFactory> {
public:
    explicit DriverCoreFactory(IasOSSrv* os) : OsCounted(os, 0) { m_os->AddRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_ITvClassFactory) {
            *out = static_cast<ITvClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Without an outer object, iid picks which kind of new object to build; with one, the call
    // goes to the singletons. The two sets don't overlap: asking for IID_IDriverCore with a null
    // outer, or IID_ITvAdapter with a non-null one, yields E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID iid, void** out) override
    {
        if (outer != nullptr) return Aggregate(outer, iid, out);
        HRESULT hr = E_NOINTERFACE;
        if (iid == IID_ITvAdapter) {
            *out = NewTvAdapter(m_os);
            hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
        } else if (iid == IID_ITvAudioDevice) {
            hr = CreateTvAudioDevice(m_os, out);
        } else if (iid == IID_ITvJoystickDevice) {
            hr = CreateTvJoystickDevice(m_os, out);
        } else {
            *out = nullptr;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            m_os->InterlockedIncrement(&m_lockCount);
        else
            m_os->InterlockedDecrement(&m_lockCount);
        return S_OK;
    }
    TV_DELETING_DESTRUCTOR(DriverCoreFactory)

private:
    ~DriverCoreFactory() { m_os->Release(); }

    // The three singletons, made once and aggregated into `outer`.
    HRESULT Aggregate(ITvUnknown* outer, REFIID iid, void** out)
    {
        ITvAggregatable* head = nullptr;
        if (iid == IID_IDriverCore) {
            // The added reference belongs to the gp_ pointer and is dropped in Teardown. Later
            // requests find the pointer set and reuse the object; the two branches below work the
            // same way.
            if (gp_DriverCore == nullptr && (gp_DriverCore = new DriverCore(m_os)) != nullptr)
                gp_DriverCore->NondelegatingAddRef();
            head = gp_DriverCore;
        } else if (iid == IID_IAdapterMgr) {
            if (gp_AdapterMgr == nullptr && (gp_AdapterMgr = NewAdapterMgr(m_os)) != nullptr)
                AdapterMgrHead(gp_AdapterMgr)->NondelegatingAddRef();
            head = gp_AdapterMgr != nullptr ? AdapterMgrHead(gp_AdapterMgr) : nullptr;
        } else if (iid == IID_IasDispatch) {
            if (gp_Dispatch == nullptr && (gp_Dispatch = NewTvDispatch(m_os)) != nullptr)
                TvDispatchHead(gp_Dispatch)->NondelegatingAddRef();
            head = gp_Dispatch != nullptr ? TvDispatchHead(gp_Dispatch) : nullptr;
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = head;
        if (head == nullptr) return E_OUTOFMEMORY;
        head->QueryInterface(IID_ITvUnknown, out);
        head->Init(outer);
        return S_OK;
    }

    ULONG m_lockCount = 0;
};

// Passes the OS service as the outer object, then registers the result as one of its aggregates.
// On failure of the second step the object is given back, so a non-null *out after return always
// means a registered aggregate when the call succeeded.
HRESULT _CreateAndRegisterObject(REFCLSID clsid, REFIID iid, IasOSSrv* os, ITvUnknown** out)
{
    HRESULT hr = os->TvCreateInstance(clsid, os, 1, iid, reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr)) {
        HRESULT registered = os->RegisterAggregate(*out);
        if (FAILED(registered)) {
            // Drops the object's own count, not that of the outer object it was aggregated into.
            // The gp_ reference stays until Teardown.
            HeadOf(*out)->NondelegatingRelease();
            *out = nullptr;
            return registered;
        }
    }
    return hr;
}

struct ServerEntry {
    const GUID* Clsid;
    TVGETCLASSOBJECT Entry;
};
// The core's own server must stay last: Teardown picks it out by index kServerCount - 1.
const ServerEntry kServers[] = {
    {&CLSID_TvMIDIAutomation, CasMidiAutomationGetClassObject},
    {&CLSID_TvAsio, CasAsioGetClassObject},
    {&CLSID_TvAudioDevice, CasAudioDeviceGetClassObject},
    {&CLSID_TvOpenAL, CALGetClassObject},
    {&CLSID_TvDriverSrv, DriverCoreGetClassObject},
};
const ULONG kServerCount = sizeof(kServers) / sizeof(kServers[0]);

// Withdraws the aggregates and releases the singletons; then the servers.
void Teardown(IasOSSrv* os, ULONG servers)
{
    if (gp_Dispatch != nullptr) TvDispatchForgetHandOuts(gp_Dispatch);
    // The core's own server goes first, then the others in registration order.
    if (servers == kServerCount) os->UnregisterServer(*kServers[kServerCount - 1].Clsid);
    for (ULONG i = 0; i < servers && i < kServerCount - 1; ++i) os->UnregisterServer(*kServers[i].Clsid);
    ITvUnknown** const registeredObjects[] = {&g_RegisteredCore, &g_RegisteredAdapterMgr, &g_RegisteredDispatch};
    for (ITvUnknown** registered : registeredObjects) {
        // The registration's reference is released only once the OS service has accepted the
        // withdrawal.
        if (*registered != nullptr && SUCCEEDED(os->UnregisterAggregate(*registered)))
            HeadOf(*registered)->NondelegatingRelease();
        *registered = nullptr;
    }
    // By now the aggregates are withdrawn, so these blocks unlock each singleton and drop the gp_
    // reference taken in Aggregate. Clearing the pointer lets a later start create a new object.
    if (gp_DriverCore != nullptr) {
        gp_DriverCore->Unlock();
        gp_DriverCore->NondelegatingRelease();
        gp_DriverCore = nullptr;
    }
    if (gp_AdapterMgr != nullptr) {
        AdapterMgrUnlock(gp_AdapterMgr);
        AdapterMgrHead(gp_AdapterMgr)->NondelegatingRelease();
        gp_AdapterMgr = nullptr;
    }
    if (gp_Dispatch != nullptr) {
        TvDispatchUnlock(gp_Dispatch);
        TvDispatchHead(gp_Dispatch)->NondelegatingRelease();
        gp_Dispatch = nullptr;
    }
}

}  // namespace

// Ignores the class and interface ids and hands back an ITvClassFactory in every successful case.
// The owner must supply IasOSSrv; `out` is written only on success.
HRESULT STDMETHODCALLTYPE DriverCoreGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner, void** out)
{
    IasOSSrv* os = nullptr;
    if (owner == nullptr || FAILED(owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))) || os == nullptr)
        return E_FAIL;
    auto* factory = new DriverCoreFactory(os);
    // Balances the QueryInterface above. The factory took its own reference in its constructor,
    // and releasing before the null test covers the failure path too.
    os->Release();
    if (factory == nullptr) return E_FAIL;
    factory->AddRef();
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}

// Registers the servers first, because the three singletons are then created through the class id
// of the last one. Any failure undoes the steps already done; a repeated call after a successful
// start returns S_OK without looking at `init`.
HRESULT InitDriverCore(_stDriverCoreInit* init)
{
    if (g_Initialized) return S_OK;
    if (init == nullptr || init->pOSSrv == nullptr) return E_INVALIDARG;
    IasOSSrv* os = init->pOSSrv;
    g_OSSrv = os;
    ULONG servers = 0;
    HRESULT hr = S_OK;
    for (; servers < kServerCount && SUCCEEDED(hr); ++servers) {
        hr = os->RegisterServer(*kServers[servers].Clsid, kServers[servers].Entry);
        // Breaking skips the increment, so `servers` counts successes only: if entry 2 fails, it
        // stays 2.
        if (FAILED(hr)) break;
    }
    if (SUCCEEDED(hr)) hr = _CreateAndRegisterObject(CLSID_TvDriverSrv, IID_IDriverCore, os, &g_RegisteredCore);
    if (SUCCEEDED(hr)) hr = _CreateAndRegisterObject(CLSID_TvDriverSrv, IID_IAdapterMgr, os, &g_RegisteredAdapterMgr);
    if (SUCCEEDED(hr)) hr = _CreateAndRegisterObject(CLSID_TvDriverSrv, IID_IasDispatch, os, &g_RegisteredDispatch);
    if (FAILED(hr)) {
        Teardown(os, servers);
        g_OSSrv = nullptr;
        return hr;
    }
    IAdapterMgr* manager = nullptr;
    // The manager is looked up through the OS service it was just registered with. A failed lookup
    // leaves the mode unset but does not fail the start.
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr) {
        manager->SetHighDpcMode(init->highDpcMode);
        manager->Release();
    }
    // Set last, so a failed start can be tried again.
    g_Initialized = 1;
    return S_OK;
}

// The start flag is cleared with the rest: the image stays mapped after a
// stop (a failed driver start included), so a later start must register
// the servers and objects again rather than find them started.
HRESULT ExitDriverCore()
{
    // Covers a stop without a start, a stop after a failed start and a second stop, since all of
    // them leave the pointer null.
    if (g_OSSrv == nullptr) return S_OK;
    Teardown(g_OSSrv, kServerCount);
    g_OSSrv = nullptr;
    g_Initialized = 0;
    return S_OK;
}

// Returns null while no manager exists. Otherwise a reference is taken for the caller, who must
// release it, and the pointer returned is the manager's driver view rather than its head.
void* GetAdapterMgr()
{
    if (gp_AdapterMgr == nullptr) return nullptr;
    AdapterMgrHead(gp_AdapterMgr)->AddRef();
    return AdapterMgrDrvView(gp_AdapterMgr);
}
