// CMiniportTopologyQ7X, private to the miniport and its property handlers.
//
// One rule matters: the descriptor's spin lock serializes every walk of the
// node caches (property requests, power save and restore, line events that
// arrive at DISPATCH_LEVEL); the miniport's own mutex serializes the state
// record and the registry work done on it at PASSIVE_LEVEL, outside that lock.
#pragma once

#include "iadaptercommon.h"
#include "iasrifx.h"
#include "iassystem.h"
#include "iastvstring.h"
#include "iminiport.h"
#include "iport.h"
#include "iregistrykey.h"
#include "minitopo.h"
#include "topodescriptor.h"

class CMiniportTopologyQ7X : public IMiniportTopology, public IPowerNotify, public CUnknown {
public:
    explicit CMiniportTopologyQ7X(IUnknown* outer) : CUnknown(outer) { KeInitializeMutex(&m_stateMutex, 0); }

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CMiniportTopologyQ7X)

    // IMiniport, IMiniportTopology
    NTSTATUS STDMETHODCALLTYPE GetDescription(const PCFILTER_DESCRIPTOR** description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override;
    NTSTATUS STDMETHODCALLTYPE Init(IUnknown* unknownAdapter, IResourceList* resources, IPortTopology* port) override;
    // IPowerNotify
    void STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE state) override;

    // The miniport a property or event request is addressed to, or null.
    static CMiniportTopologyQ7X* FromTarget(IUnknown* majorTarget);
    CMixerFilterDescriptor& Descriptor() { return m_descriptor; }
    IPortEvents* PortEvents() const { return m_portEvents; }

private:
    ~CMiniportTopologyQ7X();

    NTSTATUS InitSteps(IDeviceInstaller* installer, IResourceList* resources);
    void ReadIdentity();
    void ReleaseAll();

    // Mixer state in the registry; callers hold m_stateMutex.
    bool IsRefreshFilterState();
    NTSTATUS ReadFilterStateFromRegistry();
    NTSTATUS WriteFilterStateToRegistry();
    NTSTATUS WriteStateThroughPatch();
    NTSTATUS WriteStateThroughPort();
    void StoreDefaultState(IDeviceInstaller* installer);
    void SaveFilterStateToRegistry();
    void RestoreFilterStateFromRegistry();
    void SaveLocked();
    void RestoreLocked();

    // Readable names.
    void FlushMixerNamesToRegistry();
    void TranslateWriteMixerNamesToRegistry(IRegistryKey* key, IasTvString* strings, REFGUID name, REFGUID shortName);

    // A key by its full path, created when missing.
    NTSTATUS OpenKey(const WCHAR* path, IRegistryKey** key);
    void StateKeyPath(WCHAR* path, ULONG chars) const;

    static void OnMixerEvent(MIXEREVENT_REQUEST* request);

    IAdapterCommon* m_adapter = nullptr;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    IPortTopology* m_port = nullptr;
    IPortEvents* m_portEvents = nullptr;
    ULONG m_portBase = 0;
    ULONG m_powerState = 0;
    IhaBMixer* m_mixer = nullptr;
    _stHardwareInfo m_hardware = {};
    IasRifx* m_rifx = nullptr;
    IasSystem* m_registryPatch = nullptr;
    PCFILTER_DESCRIPTOR m_filter = {};
    CMixerFilterDescriptor m_descriptor;
    BYTE m_state[TOPO_STATE_MAX] = {};
    ULONG m_stateSize = 0;
    // A kernel mutex, not a fast mutex: the registry calls it guards run at
    // PASSIVE_LEVEL only, and a fast mutex raises to APC_LEVEL.
    KMUTEX m_stateMutex;
};

// Helpers the handlers and the miniport share.
NTSTATUS TopoQueryValueKey(IRegistryKey* key, const WCHAR* name, ULONG* type, PVOID buffer, ULONG* length);
NTSTATUS TopoSetValueKey(IRegistryKey* key, const WCHAR* name, ULONG type, PVOID data, ULONG length);
