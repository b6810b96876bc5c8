// The device installers: components of the feature database that create a
// port or a miniport at commit, register the subdevice, connect wave and
// MIDI ports to the topology port, and let the miniports find the adapter,
// their peers and their features (IDeviceInstaller). Installers reach each
// other through IID_IObject, which answers with the installer itself; the
// cast from that face is checked against the installers' own mark.
#pragma once

#include "adapter.h"
#include "complist.h"
#include "cunknown.h"
#include "iastvstring.h"
#include "pcobject.h"

// The one table the creation routines of the miniports are bound into.
struct MiniportTableRow {
    const GUID* ComponentId;
    const GUID* ClassId;
    PFNCREATEMINIPORT Create;
};
struct PortTableRow {
    const GUID* ComponentId;
    const GUID* PortClassId;
};
extern const MiniportTableRow m_SupportedMiniportDevices[9];
extern const PortTableRow m_SupportedPortDevices[5];

#define TV_INSTALLER_MARK 0x4C534E49u  // "INSL"

class CMiniportDeviceInstaller;
class CPortDeviceInstaller;

// What both installers share: the audio device, the renderer that owns
// them, their component id, connections and start type.
class CDeviceInstallerBase : public ITvFeatureSet, public IDeviceInstaller, public CUnknown {
public:
    explicit CDeviceInstallerBase(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    NTSTATUS STDMETHODCALLTYPE QueryComponent(REFGUID renderer, const WCHAR* name, REFGUID component, REFIID iid,
                                              void** out) override;
    NTSTATUS STDMETHODCALLTYPE QueryComponent(ULONG index, REFIID iid, void** out) override;
    NTSTATUS STDMETHODCALLTYPE QueryAdapter(REFIID iid, void** out) override;

    // The installer behind an IID_IObject answer, or null when the object
    // is not one.
    static CDeviceInstallerBase* FromObject(void* face);
    virtual CPortDeviceInstaller* AsPort() { return nullptr; }
    virtual CMiniportDeviceInstaller* AsMiniport() { return nullptr; }

    NTSTATUS Init(ITvAudioDevice* device, REFGUID componentId);
    // The connected installer named by a component id of this renderer.
    CDeviceInstallerBase* Peer(REFGUID renderer, const WCHAR* name, REFGUID component);
    void ReleasePeer(CDeviceInstallerBase* peer);
    const TvOsPrivateContext* Context();

protected:
    virtual ~CDeviceInstallerBase();
    NTSTATUS QueryFace(REFIID iid, void** out, bool drvFeatureSet);
    // Copies a fixed-size field in or out of a value record.
    static HRESULT SetField(void* field, ULONG fieldSize, Property_Value_Format* value);
    static HRESULT GetField(const void* field, ULONG fieldSize, Property_Value_Format* value);
    // The localized display text of a string id with the base I/O address.
    bool DescriptionText(const GUID& stringId, WCHAR* out, ULONG capacity);

public:
    // Every member has its initial value here: the storage's zero fill
    // before construction is not something the constructor may rely on.
    ULONG m_mark = 0;
    ITvAudioDevice* m_device = nullptr;
    GUID m_renderer = {};
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS] = {};
    GUID m_component = {};
    GUID* m_connections = nullptr;
    ULONG m_connectionCount = 0;
    GUID m_description = {};
    ULONG m_startType = 0;
};

class CMiniportDeviceInstaller final : public CDeviceInstallerBase {
public:
    explicit CMiniportDeviceInstaller(IUnknown* outer) : CDeviceInstallerBase(outer) {}
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return QueryFace(iid, out, false);
    }
    CMiniportDeviceInstaller* AsMiniport() override { return this; }

    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE GetFeature(REFGUID feature, void* buffer, ULONG size) override;

    // Makes the miniport once; later calls give the first result.
    NTSTATUS CreateDevice();
    NTSTATUS QueryMiniport(REFIID iid, void** out);

protected:
    ~CMiniportDeviceInstaller() override;

private:
    void* Field(REFGUID feature, ULONG* size);

    IUnknown* m_miniport = nullptr;
    NTSTATUS m_created = STATUS_SUCCESS;
    bool m_tried = false;
    GUID m_synthDescription = {};
    TvRendererReference m_mixer = {}, m_ac3Mgr = {}, m_pluginEngine = {}, m_thVivo = {};
    ULONG m_hardwareAcceleration = 0;
    ULONG m_pcmBypass = 0;
    void* m_mixerState = nullptr;
    ULONG m_mixerStateSize = 0;
    ULONG m_deferredMidiOutput = 0;
    ULONG m_deferredMidiInput = 0;
};

// A physical connection as the database stores it (100 bytes).
struct PhysicalConnection {
    GUID Renderer;
    WCHAR RendererName[TV_RENDERER_NAME_CHARS];
    GUID Component;
    ULONG Reserved;
};
TV_I386_ASSERT(sizeof(PhysicalConnection) == 100, "a physical connection is 100 bytes");

class CPortDeviceInstaller final : public CDeviceInstallerBase, public IDrvFeatureSet {
public:
    explicit CPortDeviceInstaller(IUnknown* outer) : CDeviceInstallerBase(outer) {}
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        return QueryFace(iid, out, true);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return CDeviceInstallerBase::QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return CDeviceInstallerBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CDeviceInstallerBase::Release(); }
    CPortDeviceInstaller* AsPort() override { return this; }

    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE GetFeature(REFGUID, void*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDrvFeature(const GUID* id, ULONG* size, void* buffer) override;

    void Lock();
    void Unlock();
    ULONG Status() const { return m_status; }
    const GUID& PortClassId() const { return *m_portClass; }
    NTSTATUS QueryPort(REFIID iid, void** out);
    NTSTATUS QueryMiniport(REFIID iid, void** out);

protected:
    ~CPortDeviceInstaller() override;

private:
    NTSTATUS CreateDevice();
    NTSTATUS StartDevice();
    NTSTATUS InstallSubDevice();
    CPortDeviceInstaller* ConnectedPort(ULONG index);
    NTSTATUS LockConnectionPorts();
    void UnlockConnectionPorts(ULONG records);
    void EstablishPhysicalConnections();
    void ConnectToPortTopology(CPortDeviceInstaller* topology, CPortDeviceInstaller* stream);
    bool IsDeviceEnabled();
    NTSTATUS DeviceParameter(const GUID& category, const WCHAR* valueName, ULONG type, void* data, ULONG* size,
                             bool set);
    void InitializeMediaCategories();
    ULONG ConnectionRecords() const;
    ULONG ProxyRecords() const;
    ULONG* DefaultFlag(REFGUID feature);

    const GUID* m_portClass = nullptr;
    WCHAR m_subdeviceName[TV_RENDERER_NAME_CHARS] = {};
    IPort* m_port = nullptr;
    IMiniport* m_miniport = nullptr;
    PhysicalConnection* m_physical = nullptr;
    ULONG m_physicalBytes = 0;
    ULONG m_physicalCount = 0;
    GUID* m_proxies = nullptr;
    ULONG m_proxyBytes = 0;
    ULONG m_proxyCount = 0;
    LONG m_lockCount = 0;
    ULONG m_status = 0;
    ULONG m_defaults[5] = {};
};

NTSTATUS NewPortDeviceInstaller(ITvAudioDevice* device, REFGUID componentId, void** out);
NTSTATUS NewMiniportDeviceInstaller(ITvAudioDevice* device, REFGUID componentId, void** out);
