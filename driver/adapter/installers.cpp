// The installers' class server and factory, the port and miniport tables,
// and what the two installers share.
#include "installers.h"

// ---- Tables ----------------------------------------------------------------------------

const PortTableRow m_SupportedPortDevices[5] = {
    {&DEVICE_PortTopology, &CLSID_PortTopology}, {&DEVICE_PortWaveCyclic, &CLSID_PortWaveCyclic},
    {&DEVICE_PortWavePci, &CLSID_PortWavePci},   {&DEVICE_PortMidi, &CLSID_PortMidi},
    {&DEVICE_PortDMus, &CLSID_PortDMus},
};

// CreateInstance searches this table by the first column alone, so ids may share a class and a
// create function, as the MidiUart and MidiAutoFx rows do; the component id kept by Init still
// tells such installers apart. The count must match the rows: a larger one leaves rows with a null
// id pointer, which the search would dereference.
const MiniportTableRow m_SupportedMiniportDevices[9] = {
    {&DEVICE_MiniportTopology, &CLSID_PortTopology, CreateMiniportTopologyQ7X},
    {&DEVICE_MiniportWaveCyclic, &CLSID_PortWaveCyclic, CreateMiniportWaveCyclicQ7X},
    {&DEVICE_MiniportWavePci, &CLSID_PortWavePci, CreateMiniportWavePciQ7X},
    {&DEVICE_MiniportMidiSynth, &CLSID_PortMidi, CreateMiniportMidiSynthQ7X},
    {&DEVICE_MiniportMidiUart, &CLSID_MiniportDriverUart, CreateMiniportMidiUartQ7X},
    {&DEVICE_MiniportMidiAutoFx, &CLSID_MiniportDriverUart, CreateMiniportMidiUartQ7X},
    {&DEVICE_MiniportDMusSynth, &CLSID_DirectMusicSynthesizer, CreateMiniportDmSynthQ7X},
    {&DEVICE_MiniportDMusUart, &CLSID_MiniportDriverDMusUART, CreateMiniportDmUartQ7X},
    {&DEVICE_MiniportDMusAutoFx, &CLSID_MiniportDriverDMusUART, CreateMiniportDmUartQ7X},
};

// ---- Shared part -----------------------------------------------------------------------------

CDeviceInstallerBase::~CDeviceInstallerBase()
{
    m_mark = 0;
    TvDriverDelete(m_connections);
    if (m_device != nullptr) m_device->Release();
}

// Destruction and freeing are separate steps: the destructor runs in either case, and the pool
// block goes back only when the flag asks for it.
void STDMETHODCALLTYPE CDeviceInstallerBase::DeletingDestructor(UINT flags)
{
    this->~CDeviceInstallerBase();
    if (flags & TV_DELETE_MEMORY) ExFreePool(this);
}

// Takes the installer's own reference on the device, which the destructor gives back. The device
// must not be null here; the class factory has already refused that case.
NTSTATUS CDeviceInstallerBase::Init(ITvAudioDevice* device, REFGUID componentId)
{
    m_mark = TV_INSTALLER_MARK;
    m_device = device;
    m_device->AddRef();
    m_component = componentId;
    return STATUS_SUCCESS;
}

// ITvUnknown and IUnknown lead to different base faces, so the pointers returned for them must not
// be mixed. Pass drvFeatureSet as true only when the object is a CPortDeviceInstaller, because the
// downcast behind it is unchecked. A match adds one reference for the caller; otherwise out is
// null and the count stays as it was.
NTSTATUS CDeviceInstallerBase::QueryFace(REFIID iid, void** out, bool drvFeatureSet)
{
    if (IsEqualGUID(iid, IID_ITvUnknown) || IsEqualGUID(iid, IID_IObject) || IsEqualGUID(iid, IID_ITvFeatureSet)) {
        *out = static_cast<ITvFeatureSet*>(this);
    } else if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDeviceInstaller)) {
        *out = static_cast<IDeviceInstaller*>(this);
    } else if (drvFeatureSet && IsEqualGUID(iid, IID_IDrvFeatureSet)) {
        *out = static_cast<IDrvFeatureSet*>(static_cast<CPortDeviceInstaller*>(this));
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// The face must be an ITvFeatureSet pointer, which is what QueryFace returns for IID_IObject,
// since the cast adjusts the address from that base. The mark set by Init separates installers
// from other objects. No reference is added.
CDeviceInstallerBase* CDeviceInstallerBase::FromObject(void* face)
{
    if (face == nullptr) return nullptr;
    auto* installer = static_cast<CDeviceInstallerBase*>(static_cast<ITvFeatureSet*>(face));
    return installer->m_mark == TV_INSTALLER_MARK ? installer : nullptr;
}

// The new list is copied before the old one is dropped, so running out of memory leaves the
// previous connections in force. Three GUIDs take a 48-byte copy; a count of zero clears the list.
HRESULT STDMETHODCALLTYPE CDeviceInstallerBase::SetConnection(GUID* list, ULONG count)
{
    GUID* copy = nullptr;
    if (count != 0) {
        copy = static_cast<GUID*>(TvDriverNew(count * sizeof(GUID)));
        if (copy == nullptr) return E_OUTOFMEMORY;
        RtlCopyMemory(copy, list, count * sizeof(GUID));
    }
    TvDriverDelete(m_connections);
    m_connections = copy;
    m_connectionCount = count;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CDeviceInstallerBase::SetRenderer(GUID renderer, WCHAR* name)
{
    m_renderer = renderer;
    CopyRendererName(m_rendererName, name);
    return S_OK;
}

NTSTATUS STDMETHODCALLTYPE CDeviceInstallerBase::QueryComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                                REFIID iid, void** out)
{
    *out = nullptr;
    ITvUnknown* object = nullptr;
    if (FAILED(m_device->QueryObject(renderer, name, component, reinterpret_cast<void**>(&object))) ||
        object == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The reference from QueryObject is needed only for this query. On success the caller holds
    // the one QueryInterface added, and every failure is reported as the same status with out
    // null.
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    if (FAILED(hr)) *out = nullptr;
    return FAILED(hr) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Resolves a connection by its position in the list from SetConnection, within the renderer given
// to SetRenderer, so both must be called first. With two connections, indexes 0 and 1 are looked
// up and 2 is refused.
NTSTATUS STDMETHODCALLTYPE CDeviceInstallerBase::QueryComponent(ULONG index, REFIID iid, void** out)
{
    if (index >= m_connectionCount) {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return QueryComponent(m_renderer, m_rendererName, m_connections[index], iid, out);
}

const TvOsPrivateContext* CDeviceInstallerBase::Context()
{
    return static_cast<const TvOsPrivateContext*>(m_device->GetOsPrivateDeviceContext());
}

NTSTATUS STDMETHODCALLTYPE CDeviceInstallerBase::QueryAdapter(REFIID iid, void** out)
{
    const TvOsPrivateContext* context = Context();
    if (context == nullptr || context->AdapterCommon == nullptr) {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return static_cast<IUnknown*>(context->AdapterCommon)->QueryInterface(iid, out);
}

// Asks for IID_IObject because an installer answers it with the face FromObject expects. On
// success the reference from the query passes to the caller, who returns it through ReleasePeer; a
// component that is not an installer is released here and gives null.
CDeviceInstallerBase* CDeviceInstallerBase::Peer(REFGUID renderer, const WCHAR* name, REFGUID component)
{
    void* face = nullptr;
    if (!NT_SUCCESS(QueryComponent(renderer, name, component, IID_IObject, &face))) return nullptr;
    CDeviceInstallerBase* peer = FromObject(face);
    if (peer == nullptr) static_cast<ITvFeatureSet*>(face)->Release();
    return peer;
}

void CDeviceInstallerBase::ReleasePeer(CDeviceInstallerBase* peer)
{
    if (peer != nullptr) static_cast<ITvFeatureSet*>(peer)->Release();
}

HRESULT CDeviceInstallerBase::SetField(void* field, ULONG fieldSize, Property_Value_Format* value)
{
    if (value->data == nullptr) return E_INVALIDARG;
    // An oversized value is refused and its size rewritten to the largest one accepted: 8 bytes
    // for a 4-byte field fails with size 4. A shorter value is accepted and changes only the
    // leading bytes, so 2 bytes leave the other two as they were.
    if (value->size > fieldSize) {
        value->size = fieldSize;
        return E_FAIL;
    }
    RtlCopyMemory(field, value->data, value->size);
    return S_OK;
}

HRESULT CDeviceInstallerBase::GetField(const void* field, ULONG fieldSize, Property_Value_Format* value)
{
    // Also serves as the size query: null data or a short buffer fails but reports the size
    // needed. For a 16-byte field, a call with size 8 copies nothing and returns with size 16,
    // ready for a second call.
    if (value->data == nullptr || value->size < fieldSize) {
        value->size = fieldSize;
        return E_FAIL;
    }
    RtlCopyMemory(value->data, field, fieldSize);
    value->size = fieldSize;
    return S_OK;
}

bool CDeviceInstallerBase::DescriptionText(const GUID& stringId, WCHAR* out, ULONG capacity)
{
    IasOSSrv* os = nullptr;
    if (FAILED(m_device->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os))) || os == nullptr) return false;
    IasTvString* strings = nullptr;
    bool ok = false;
    if (SUCCEEDED(os->QueryInterface(IID_IasTvString, reinterpret_cast<void**>(&strings))) && strings != nullptr) {
        _tvlocdisp record;
        RtlZeroMemory(&record, sizeof record);
        // Five bytes are the four characters and the terminator. By printf rules this format
        // writes a base address of 0x220 as 0220.
        RtlCopyMemory(record.format, "%04X", 5);
        record.id = stringId;
        record.value = m_device->GetBaseIOAddr();
        // The lookup sits between PrepareString and UnprepareString, and the second runs even when
        // no text was found, so the calls stay paired.
        strings->PrepareString();
        ok = strings->TvGetLocalizedDisplayValueW(record, capacity, out) != nullptr;
        strings->UnprepareString();
        strings->Release();
    }
    os->Release();
    return ok;
}

// ---- Factory ---------------------------------------------------------------------------------------

namespace {

// Holds one class id and one device reference, and makes port or miniport installers according to
// that id.
class CDeviceInstallerClassFactory final : public ITvClassFactory, public CUnknown {
public:
    CDeviceInstallerClassFactory() : CUnknown(nullptr) {}

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IUnknown yields the non-delegating face, whereas the other two ids yield the
        // ITvClassFactory face that clients call.
        if (IsEqualGUID(iid, IID_IUnknown)) {
            *out = static_cast<INonDelegatingUnknown*>(this);
        } else if (IsEqualGUID(iid, IID_ITvUnknown) || IsEqualGUID(iid, IID_ITvClassFactory)) {
            *out = static_cast<ITvClassFactory*>(this);
        } else {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    NTSTATUS Init(REFCLSID clsid, ITvAudioDevice* device)
    {
        if (device == nullptr) return STATUS_INVALID_PARAMETER;
        m_clsid = clsid;
        m_device = device;
        m_device->AddRef();
        return STATUS_SUCCESS;
    }

    // Here iid names the component to install, not an interface: it is matched against the table
    // chosen by the class id and then stored in the new installer. The pointer returned is the
    // ITvFeatureSet face whichever component was asked for.
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown*, REFIID iid, void** out) override
    {
        *out = nullptr;
        if (IsEqualGUID(m_clsid, CLSID_PortDevice)) {
            for (const PortTableRow& row : m_SupportedPortDevices)
                if (IsEqualGUID(iid, *row.ComponentId)) return NewPortDeviceInstaller(m_device, iid, out);
        } else if (IsEqualGUID(m_clsid, CLSID_MiniportDevice)) {
            for (const MiniportTableRow& row : m_SupportedMiniportDevices)
                if (IsEqualGUID(iid, *row.ComponentId)) return NewMiniportDeviceInstaller(m_device, iid, out);
        }
        // NTSTATUS error codes have the top bit set, so this value also counts as a failure when
        // tested as an HRESULT.
        return STATUS_INVALID_PARAMETER;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    PC_POOL_DELETING_DESTRUCTOR(CDeviceInstallerClassFactory)

private:
    ~CDeviceInstallerClassFactory()
    {
        if (m_device != nullptr) m_device->Release();
    }
    GUID m_clsid = {};
    ITvAudioDevice* m_device = nullptr;
};

template <typename T>
NTSTATUS NewInstaller(ITvAudioDevice* device, REFGUID componentId, void** out)
{
    T* installer = PcNewObject<T>(NonPagedPool, nullptr);
    if (installer == nullptr) return STATUS_NO_MEMORY;
    // This reference becomes the caller's; releasing the returned face gives it up.
    installer->NonDelegatingAddRef();
    installer->Init(device, componentId);
    *out = static_cast<ITvFeatureSet*>(installer);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NewPortDeviceInstaller(ITvAudioDevice* device, REFGUID componentId, void** out)
{
    return NewInstaller<CPortDeviceInstaller>(device, componentId, out);
}

NTSTATUS NewMiniportDeviceInstaller(ITvAudioDevice* device, REFGUID componentId, void** out)
{
    return NewInstaller<CMiniportDeviceInstaller>(device, componentId, out);
}

// Here outer is not an aggregating object but the source of the device, so it is required. The
// class id is not checked at this point: an unknown one still gets a factory, whose CreateInstance
// then fails.
HRESULT STDMETHODCALLTYPE GetDeviceInstallerClassFactoryObject(REFCLSID clsid, ULONG, ULONG*, REFIID, ITvUnknown* outer,
                                                               void** out)
{
    *out = nullptr;
    if (outer == nullptr) return E_INVALIDARG;
    ITvAudioDevice* device = nullptr;
    HRESULT hr = outer->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&device));
    if (FAILED(hr)) return hr;
    auto* factory = PcNewObject<CDeviceInstallerClassFactory>(NonPagedPool);
    if (factory == nullptr) {
        device->Release();
        return E_OUTOFMEMORY;
    }
    factory->NonDelegatingAddRef();
    NTSTATUS status = factory->Init(clsid, device);
    // Init took a reference of its own, so the one from QueryInterface is dropped whether or not
    // Init succeeded.
    device->Release();
    if (!NT_SUCCESS(status)) {
        factory->NonDelegatingRelease();
        return status;
    }
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}
