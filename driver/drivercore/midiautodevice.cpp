// The MIDI automation devices' shared body: class server and factory,
// feature set, binding to the plug-in engine, shutdown.
#include <string.h>

#include "componentfactory.h"
#include "drivercore.h"
#include "midiauto.h"

namespace {

// clang-format off
const GUID* const kFeatures[MIDIAUTO_FEATURE_COUNT] = {
    &FEATUREUID_DeviceName, &FEATUREUID_ChannelName1, &FEATUREUID_AudioGenreName,
    &FEATUREUID_CrossRendererRID_1, &FEATUREUID_CrossRendererTagname_1,
    &FEATUREUID_PortNameAux1, &FEATUREUID_PortNameAux2, &FEATUREUID_PortNameAux3, &FEATUREUID_PortNameAux4,
    &FEATUREUID_PortNameAux5, &FEATUREUID_PortNameAux6, &FEATUREUID_PortNameAux7, &FEATUREUID_PortNameAux8,
    &FEATUREUID_PortNameAux9, &FEATUREUID_PortNameAux10, &FEATUREUID_PortNameAux11, &FEATUREUID_PortNameAux12,
    &FEATUREUID_PortNameAux13, &FEATUREUID_PortNameAux14, &FEATUREUID_PortNameAux15, &FEATUREUID_PortNameAux16,
};
// clang-format on

// Ports of the output endpoint (one per port-name feature) and of the input
// endpoint.
const ULONG kOutputPorts = 16;
// Port p is described from feature row 5 + p, so 16 ports end at row 20, the last of the 21; a
// seventeenth would read past the feature store.
const ULONG kInputPorts = 1;

}  // namespace

namespace {

// The device starts with a count of 0, so the reference taken here is the one handed out, and on
// failure its release destroys the device. The class's operator new does not throw, hence the null
// test. The cast fixes which base's address goes into the untyped out pointer.
HRESULT MakeOutputDevice(ITvDevice* device, void** out)
{
    auto* made = new CasMidiAutomationOutputDevice(device);
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    if (!made->Ready()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *out = static_cast<IhaMidiOutDevice*>(made);
    return S_OK;
}

HRESULT MakeInputDevice(ITvDevice* device, void** out)
{
    auto* made = new CasMidiAutomationInputDevice(device);
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    // Not ready means OS services were found but the spin lock could not be made. A device without
    // OS services passes here and fails later, in Bind.
    if (!made->Ready()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *out = static_cast<IhaMidiInDevice*>(made);
    return S_OK;
}

const TVCOMPONENTKIND kDevices[] = {
    {&DEVICE_MIDIAutomationOutput, MakeOutputDevice},
    {&DEVICE_MIDIAutomationInput, MakeInputDevice},
};

}  // namespace

// The class id, context and interface id are ignored: out receives the ITvClassFactory face
// whatever was asked for. A factory that could not be made is reported as E_FAIL.
HRESULT STDMETHODCALLTYPE CasMidiAutomationGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner,
                                                          void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ComponentClassFactory* factory =
        ComponentClassFactory::New(owner, kDevices, sizeof(kDevices) / sizeof(kDevices[0]));
    if (factory == nullptr) return E_FAIL;
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}

// Nothing can be returned from here, so each failure leaves a null member that is tested later: no
// store gives E_OUTOFMEMORY from the feature calls and Bind, no OS services give E_FAIL from Bind,
// and no lock makes Ready() false. The references on the device and its OS services are held until
// the destructor.
template <class Primary, bool Input>
CasMidiAutomationDevice<Primary, Input>::CasMidiAutomationDevice(ITvDevice* device) : m_device(device)
{
    m_device->AddRef();
    void* face = nullptr;
    if (m_device->QueryInterface(IID_IasOSSrv, &face) >= 0) m_os = static_cast<IasOSSrv*>(face);
    m_store = static_cast<BYTE*>(TvDriverNew(MIDIAUTO_FEATURE_COUNT * MIDIAUTO_FEATURE_BYTES));
    // 21 rows of 16 bytes, 336 in all; a feature that was never set reads back as zeros.
    if (m_store != nullptr) memset(m_store, 0, MIDIAUTO_FEATURE_COUNT * MIDIAUTO_FEATURE_BYTES);
    if (m_os != nullptr && FAILED(m_os->CreateSpinLock(&m_lock, nullptr))) m_lock = nullptr;
}

template <class Primary, bool Input>
CasMidiAutomationDevice<Primary, Input>::~CasMidiAutomationDevice()
{
    TvDriverDelete(m_store);
    // Must come before the lock and the OS services go, since it takes the lock to detach from the
    // engine.
    Shutdown();
    if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
    if (m_os != nullptr) m_os->Release();
    m_device->Release();
}

// ITvUnknown is answered with the Primary base, as several bases could supply it and callers must
// get the same pointer each time. The engine sink is not offered here; Bind hands it to the engine
// directly.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (iid == IID_ITvUnknown || iid == (Input ? IID_IhaMidiInDevice : IID_IhaMidiOutDevice))
        *out = static_cast<Primary*>(this);
    else if (iid == IID_ITvFeatureSet)
        *out = static_cast<ITvFeatureSet*>(this);
    else if (iid == IID_ITvExplicit)
        *out = static_cast<ITvExplicit*>(this);
    else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

template <class Primary, bool Input>
ULONG STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::AddRef()
{
    // Without OS services the count is a plain increment, not an interlocked one.
    return m_os != nullptr ? m_os->InterlockedIncrement(&m_refCount) : ++m_refCount;
}

template <class Primary, bool Input>
ULONG STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::Release()
{
    // The count is kept in a local because the object may be gone by the time it is returned.
    ULONG n = m_os != nullptr ? m_os->InterlockedDecrement(&m_refCount) : --m_refCount;
    if (n == 0) DeletingDestructor(TV_DELETE_MEMORY);
    return n;
}

// With TV_DELETE_MEMORY the object is destroyed and its block freed; without it only the
// destructor runs and the memory stays with the caller. The destructor is virtual, so the derived
// device is destroyed either way.
template <class Primary, bool Input>
void STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::DeletingDestructor(UINT flags)
{
    if (flags & TV_DELETE_MEMORY)
        delete this;
    else
        this->~CasMidiAutomationDevice();
}

// The position in kFeatures is also the QuerySupport index and the store row, so the table's order
// must match the MIDIAUTO_FEATURE_ values.
template <class Primary, bool Input>
LONG CasMidiAutomationDevice<Primary, Input>::RowOf(const GUID& feature)
{
    for (ULONG i = 0; i < MIDIAUTO_FEATURE_COUNT; ++i)
        if (feature == *kFeatures[i]) return LONG(i);
    return -1;
}

template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::QuerySupport(ULONG index, GUID& feature, ULONG&)
{
    if (m_store == nullptr) return E_OUTOFMEMORY;
    if (index >= MIDIAUTO_FEATURE_COUNT) return E_FAIL;
    feature = *kFeatures[index];
    return S_OK;
}

// An unknown feature or a null value changes nothing. A value of unfit size is refused with
// E_FAIL, and its size field is set to the feature's byte count.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::SetFeature(GUID feature,
                                                                              Property_Value_Format* value)
{
    if (m_store == nullptr) return E_OUTOFMEMORY;
    LONG row = RowOf(feature);
    if (row < 0 || value == nullptr) return E_FAIL;
    if (row == MIDIAUTO_FEATURE_TAGNAME) {
        // At most 31 bytes are taken into a 64-byte field, so the name stays terminated: 10 bytes
        // fill five characters and the rest is zero.
        if (value->size >= MIDIAUTO_TAGNAME_BYTES) {
            value->size = MIDIAUTO_TAGNAME_BYTES;
            return E_FAIL;
        }
        // Cleared first, so a shorter name keeps no tail of a longer one before it.
        memset(m_tagName, 0, sizeof m_tagName);
        memcpy(m_tagName, value->data, value->size);
        return S_OK;
    }
    if (value->size < MIDIAUTO_FEATURE_BYTES) {
        value->size = MIDIAUTO_FEATURE_BYTES;
        return E_FAIL;
    }
    // The cross renderer has its own GUID field, which Bind passes to QueryObject; other rows go
    // to row x 16, so row 5 lands at byte 80. Of a longer value only the first 16 bytes are kept.
    void* to = row == MIDIAUTO_FEATURE_CROSSRENDERER ? static_cast<void*>(&m_crossRenderer)
                                                     : m_store + row * MIDIAUTO_FEATURE_BYTES;
    memcpy(to, value->data, MIDIAUTO_FEATURE_BYTES);
    return S_OK;
}

template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::GetFeature(GUID feature,
                                                                              Property_Value_Format* value)
{
    if (m_store == nullptr) return E_OUTOFMEMORY;
    LONG row = RowOf(feature);
    if (row < 0 || value == nullptr) return E_FAIL;
    const void* from = m_store + row * MIDIAUTO_FEATURE_BYTES;
    ULONG bytes = MIDIAUTO_FEATURE_BYTES;
    if (row == MIDIAUTO_FEATURE_TAGNAME) {
        from = m_tagName;
        bytes = MIDIAUTO_TAGNAME_BYTES;
    } else if (row == MIDIAUTO_FEATURE_CROSSRENDERER) {
        from = &m_crossRenderer;
    }
    HRESULT hr = value->size >= bytes ? S_OK : E_FAIL;
    if (hr == S_OK) memcpy(value->data, from, bytes);
    // Set on success and on failure alike, so a caller can ask with size 0, read the size needed
    // and ask again. The 32 bytes given for the tag name cover all that SetFeature can store.
    value->size = bytes;
    return hr;
}

// One connection at most. An empty or null list succeeds and keeps the connection set before.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::SetConnection(GUID* list, ULONG count)
{
    if (count > 1) return E_FAIL;
    if (count == 1 && list != nullptr) m_connection = list[0];
    return S_OK;
}

template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::SetRenderer(GUID renderer, WCHAR* name)
{
    m_renderer = renderer;
    // Clears the old name and supplies the terminator for the copy below; a null name leaves it
    // empty.
    memset(m_rendererName, 0, sizeof m_rendererName);
    // Kept terminated: at most 31 characters.
    for (ULONG i = 0; name != nullptr && i + 1 < TV_RENDERER_NAME_CHARS && name[i] != 0; ++i)
        m_rendererName[i] = name[i];
    return S_OK;
}

// A failed binding is remembered: later commits return the same error without trying again. The
// final state succeeds without binding anything.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::CommitFeature(enFMgrInitialState state)
{
    if (IsBad()) return GetError();
    if (state == FMGR_STATE_FINAL) return S_OK;
    // A bound device stays bound.
    if (m_lock != nullptr) {
        // The lock covers only this test. Bind takes it again itself and calls into the engine, so
        // it must be free by then.
        MidiAutoSpinHold hold(m_os, m_lock);
        if (m_endpoint != nullptr) return S_OK;
    }
    HRESULT hr = Bind();
    if (hr >= 0)
        SetGood();
    else
        SetError(hr);
    return GetError();
}

// The engine's shutdown may come on its thread at any moment of the
// binding: the binding works on references of its own and stores the
// engine, the advise and the endpoint at once, under the lock, only if no
// shutdown came since it began. Otherwise it undoes what it made and
// leaves the device unbound, as the shutdown would have right after it.
template <class Primary, bool Input>
HRESULT CasMidiAutomationDevice<Primary, Input>::Bind()
{
    if (m_store == nullptr) return E_OUTOFMEMORY;
    // The lock needs no test of its own: the makers discard a device that has OS services but no
    // lock.
    if (m_os == nullptr) return E_FAIL;
    // The effects plug-in host must have published itself.
    ITvUnknown* host = nullptr;
    HRESULT hr = m_os->QueryExternalInterface(CLSID_FXH, &host);
    if (hr < 0) return hr;
    // Only the host's presence counts, so its reference goes back at once.
    if (host != nullptr) host->Release();

    // A count shows a shutdown that found nothing bound yet. If it is 3 here and a shutdown makes
    // it 4, the comparison before storing fails and nothing is kept.
    ULONG shutdowns;
    {
        MidiAutoSpinHold hold(m_os, m_lock);
        shutdowns = m_shutdowns;
    }
    IhaPluginEngine* engine = nullptr;
    void* object = nullptr;
    // The cross renderer, tag name and connection set earlier select the object. Its own reference
    // is released after the query, leaving just the one on the engine interface.
    if (m_device->QueryObject(m_crossRenderer, m_tagName, m_connection, &object) == S_OK && object != nullptr) {
        void* found = nullptr;
        if (static_cast<ITvUnknown*>(object)->QueryInterface(IID_IhaPluginEngine, &found) >= 0)
            engine = static_cast<IhaPluginEngine*>(found);
        static_cast<ITvUnknown*>(object)->Release();
    }
    if (engine == nullptr) return E_FAIL;

    ULONG cookie = 0;
    // From here on the engine can call OnEngineEvent, which is why the shutdown count was read
    // before.
    hr = engine->Advise(static_cast<IhaPluginEngineNotifySink*>(this), static_cast<Primary*>(this), &cookie);
    BYTE record[MIDIAUTO_ENDPOINT_RECORD_BYTES] = {};
    BYTE* first = m_store + MIDIAUTO_FEATURE_CHANNELNAME * MIDIAUTO_FEATURE_BYTES;
    BYTE* second = m_store + MIDIAUTO_FEATURE_GENRENAME * MIDIAUTO_FEATURE_BYTES;
    const ULONG ports = Input ? kInputPorts : kOutputPorts;
    IhaMidiEndpoint* endpoint = nullptr;
    if (hr >= 0) {
        hr = Input ? engine->CreateInputEndpoint(first, second, ports, record, &endpoint)
                   : engine->CreateOutputEndpoint(first, second, ports, record, &endpoint);
        // Success without an endpoint counts as failure, as the port loop would otherwise call
        // through null.
        if (hr >= 0 && endpoint == nullptr) hr = E_FAIL;
    }
    // The ports are described before any client can reach the endpoint.
    for (ULONG port = 0; hr >= 0 && port < ports; ++port) {
        // 18 words: the first is 1, the next four hold the port's 16-byte feature, the rest stay
        // zero. Port 0 reads the store at byte 80, port 15 at byte 320.
        ULONG portRecord[MIDIAUTO_PORT_RECORD_BYTES / 4] = {};
        portRecord[0] = 1;
        memcpy(&portRecord[1], m_store + (MIDIAUTO_FEATURE_PORTNAME + port) * MIDIAUTO_FEATURE_BYTES,
               MIDIAUTO_FEATURE_BYTES);
        ULONG word = 0;
        endpoint->DescribePort(port, portRecord, &word);
    }
    bool stored = false;
    if (hr >= 0) {
        MidiAutoSpinHold hold(m_os, m_lock);
        // The engine test covers a second commit that bound the device after CommitFeature let go
        // of the lock; the later binding then undoes its own work.
        if (m_shutdowns == shutdowns && m_engine == nullptr) {
            // This binding's references become the device's.
            m_engine = engine;
            m_cookie = cookie;
            m_endpoint = endpoint;
            stored = true;
        }
    }
    // Runs after the lock is released, since these calls enter the engine. The engine reference
    // goes last because the unadvise needs it.
    if (!stored) {
        // Failed, or the engine shut down meanwhile: what this binding made goes.
        if (cookie != 0) engine->Unadvise(cookie);
        if (endpoint != nullptr) endpoint->Release();
        engine->Release();
    }
    // May be a success although nothing was stored: after a shutdown in between, the commit
    // reports S_OK, the device is unbound and a later commit can bind it.
    return hr;
}

// Reached from the engine's event, the destructor and outside callers. The fields are moved to
// locals and cleared under the lock, so only one caller gets the references and releases them
// once, outside the lock.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::Shutdown()
{
    // Without OS services the device never bound.
    if (m_lock == nullptr) return S_OK;
    IhaPluginEngine* engine;
    IhaMidiEndpoint* endpoint;
    ULONG cookie;
    {
        MidiAutoSpinHold hold(m_os, m_lock);
        engine = m_engine;
        endpoint = m_endpoint;
        cookie = m_cookie;
        m_engine = nullptr;
        m_endpoint = nullptr;
        m_cookie = 0;
        // Counted even when nothing is bound, or a binding in progress would miss this shutdown.
        ++m_shutdowns;
    }
    if (engine == nullptr) return S_OK;
    if (cookie != 0) engine->Unadvise(cookie);
    if (endpoint != nullptr) endpoint->Release();
    engine->Release();
    return S_OK;
}

template <class Primary, bool Input>
IhaMidiEndpoint* CasMidiAutomationDevice<Primary, Input>::HoldEndpoint()
{
    if (m_lock == nullptr) return nullptr;
    MidiAutoSpinHold hold(m_os, m_lock);
    // The reference is added under the lock; otherwise a shutdown could release the endpoint
    // between the read and the AddRef.
    if (m_endpoint != nullptr) m_endpoint->AddRef();
    return m_endpoint;
}

// Other events are accepted and ignored. The shutdown leaves the error status alone, so the device
// can be committed again afterwards.
template <class Primary, bool Input>
HRESULT STDMETHODCALLTYPE CasMidiAutomationDevice<Primary, Input>::OnEngineEvent(ULONG event, ULONG, PVOID)
{
    if (event == MIDIAUTO_ENGINE_SHUTDOWN) Shutdown();
    return S_OK;
}

template <class Primary, bool Input>
HRESULT CasMidiAutomationDevice<Primary, Input>::PrepareCaps(HAMIDIDEVCAPS* caps)
{
    if (IsBad()) return GetError();
    if (caps == nullptr) return E_POINTER;
    if (m_lock == nullptr) return E_FAIL;
    bool bound;
    {
        // A snapshot only: the engine may go right after, so HoldEndpoint can still return null to
        // a caller that passed this test.
        MidiAutoSpinHold hold(m_os, m_lock);
        bound = m_engine != nullptr;
    }
    if (!bound) return E_FAIL;
    // Only the words a MIDI miniport reads are the device's; the rest stays
    // as the caller filled it. The input device has no voices or notes.
    caps->Instances = 0;
    caps->Technology = 0;
    if (!Input) {
        caps->Channels = 0;
        caps->Notes = 0;
    }
    return S_OK;
}

// The member bodies are defined in this source file, so both forms are instantiated here for code
// that sees just the header; another Primary and Input pair would need its own line.
template class CasMidiAutomationDevice<IhaMidiOutDevice, false>;
template class CasMidiAutomationDevice<IhaMidiInDevice, true>;
