// TvAudioDevice: the audio function of one card. Between Start and Stop it
// owns the card's hardware manager, interrupt, deferred call, host memory,
// settings manager and the renderers and components built from the feature
// database; every other part of the driver reaches the card through it.
// Start either completes or leaves nothing behind: a failing step runs the
// full Stop, which tolerates every partly built member.
#pragma once

#include "adapter.h"
#include "clinklist.h"
#include "complist.h"
#include "iassettings.h"
#include "iastvstring.h"
#include "iha.h"
#include "itvfeaturemgr.h"
#include "tvdevicebase.h"

class SettingRetMgr;

class ITvDeviceProperty : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetProperty(REFGUID property, ULONG index, void* buffer, ULONG size,
                                                  ULONG* outSize) = 0;  // 3
};

// A memory window of SetMemoryResource (16 bytes).
// The device's interrupt handle on one synchronizer.
struct InterruptRegistration {
    InterruptRegistration* next;
    IInterruptSync* sync;
    void* handle;
};

struct DEVMEMORYWINDOW_VALUE {
    ULONG Size;
    ULONG Third;
    ULONG Fourth;
    ULONG Second;
};
TV_I386_ASSERT(sizeof(DEVMEMORYWINDOW_VALUE) == 16, "DEVMEMORYWINDOW_VALUE is 16 bytes");

// Renderer flags of the feature database.
#define TV_RENDERER_CREATE 0x01u
#define TV_RENDERER_UPDATE 0x02u
#define TV_RENDERER_DESTROY 0x04u
#define TV_RENDERER_HWDEP 0x08u
#define TV_RENDERER_BOARD 0x10u

// Configuration modes derived from the flags.
enum enRendererConfigMode : LONG {
    RCM_DESTROY = 0,
    RCM_UPDATE = 1,
    RCM_CREATE = 2,
    RCM_HWDEPENDENT = 3,
    RCM_SKIP_MISSING = 4,
    RCM_SKIP = 5,
};

class TvAudioDevice final : public TvDeviceBase<ITvAudioDevice>,
                            public IDrvDevice,
                            public IDrvProfile,
                            public ITvDeviceProperty {
public:
    explicit TvAudioDevice(IasOSSrv* os);
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    // ITvUnknown (every face)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ITvDevice
    HRESULT STDMETHODCALLTYPE Start(FEATURESCALE scale) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Configure(FEATURESCALE scale) override;
    FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() override { return m_scale; }
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO* info) override;
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE state) override;
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE state) override;
    HRESULT STDMETHODCALLTYPE SetIOResource(ULONG index, ULONG base, ULONG length) override;
    HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG index, IInterruptSync* sync) override;
    HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG, ULONG, ULONG) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e) override;
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) override;
    HRESULT STDMETHODCALLTYPE TestShutdownOK() override { return m_openClients != 0 ? E_FAIL : S_OK; }
    HRESULT STDMETHODCALLTYPE IncOpenClientCount() override;
    HRESULT STDMETHODCALLTYPE DecOpenClientCount() override;
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return m_baseIo; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override;
    HRESULT STDMETHODCALLTYPE CheckEnabled() override { return m_started ? S_OK : E_FAIL; }

    // ITvAudioDevice
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                            void** out) override;
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override;
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID iid, ITvUnknown* object) override;
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) override;
    HRESULT STDMETHODCALLTYPE EnumComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object) override;
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE routine, void* context, void** cookie) override;
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void* cookie) override;
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG mode) override;
    // Slot 43.
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags);

    // IDrvDevice
    HRESULT STDMETHODCALLTYPE QueryDeviceInterface(REFGUID iid, void** out) override;
    // IDrvProfile
    HRESULT STDMETHODCALLTYPE GetDeviceProfile(_stDrvProfile* profile) override;
    HRESULT STDMETHODCALLTYPE EnumDrvRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) override
    {
        return EnumRenderers(index, id, name, handle);
    }
    HRESULT STDMETHODCALLTYPE EnumDrvComponents(void* handle, ULONG index, GUID* id, ITvUnknown** object) override;
    HRESULT STDMETHODCALLTYPE EnumDrvFeature(ULONG renderer, ULONG component, ULONG feature, ULONG size,
                                             ULONG* featureSize, void* buffer) override;
    // ITvDeviceProperty
    HRESULT STDMETHODCALLTYPE GetProperty(REFGUID property, ULONG index, void* buffer, ULONG size,
                                          ULONG* outSize) override;

    // The interrupt and deferred routines of the card.
    static BOOL STDMETHODCALLTYPE Isr(void* context);
    void* InterruptFor(IInterruptSync* sync);
    static void STDMETHODCALLTYPE Dpc(void* context);

private:
    ~TvAudioDevice();

    // Calls visit(component) for every component of every renderer in list
    // order until it returns false.
    template <typename Visit>
    void ForEachComponent(Visit visit)
    {
        if (m_renderers == nullptr) return;
        _rndInfo renderer;
        for (ULONG r = 0; SUCCEEDED(m_renderers->Enum(r, &renderer)); ++r) {
            if (renderer.componentList == nullptr) continue;
            _cmpInfo component;
            for (ULONG c = 0; SUCCEEDED(renderer.componentList->Enum(c, &component)); ++c)
                if (!visit(component)) return;
        }
    }
    // Shuts a component down when it answers ITvExplicit, then releases it.
    static void ShutdownComponents(ComponentList* list);

    // Loads (or unloads) the drivers the card's "HardwareID" key lists. A
    // load refused for want of memory ends the walk with E_OUTOFMEMORY (the
    // card cannot start without it); other load results are passed over.
    HRESULT WalkDriverList(const _stHardwareInfo2& info, bool load);
    HRESULT ProvideHostMemory();
    void NotifyComponentsPower(HAPOWERSTATE state);
    IhaPowerMgmt* PowerMgmt();

    // Configuration from the feature database (audioconfig.cpp).
    void TestDataBase();
    HRESULT EnumRenderersOfProfile(void* profile);
    HRESULT CreateComponent(REFGUID classId, REFGUID componentId, const WCHAR* configName, ComponentList* list);
    HRESULT SetFeatures(void* parent, const WCHAR* keyName, ITvFeatureSet* features);
    HRESULT CommitFeatures(enFMgrInitialState state);
    void DestroyRenderer(_rndInfo* renderer);
    HRESULT SetHWDependentFeatures(const _rndInfo& renderer, void* rendererKey);
    bool GrowValueBuffer(ULONG size);

    LONG m_refs;
    ULONG m_started;
    IasOSSrv* m_os;
    enFMgrInitialState m_fmgrState;
    IasTvString* m_strings;
    RendererList* m_renderers;
    CLinkList m_drvDevices;
    ULONG m_windowCount;
    CLinkList m_windows;
    Property_Value_Format* m_value;
    ULONG m_valueCapacity;
    ULONG m_loadedDrivers;
    // Entries of the list the last load walk reached; the unload walk stops
    // there, so that a driver whose load failed is never sent an unload.
    ULONG m_driversWalked;
    LONG m_openClients;
    IasSystem* m_system;
    IhaAudioHwMgr* m_hwMgr;
    CLinkList m_standby;
    void* m_dpc;
    void* m_spinLock;
    ULONG m_dpcPending;
    IInterruptSync* m_sync;
    void* m_interrupt;
    // The interrupt handles registered so far, one per synchronizer. A
    // synchronizer keeps its service routines until it is destroyed, so a
    // handle it names is not freed at Stop: it is disconnected and used
    // again by the next Start on the same synchronizer, and unregistered
    // when the device goes.
    InterruptRegistration* m_registrations;
    HAPOWERSTATE m_power;
    SettingRetMgr* m_settings;
    ITvFeatureMgr* m_featureMgr;
    const HAHWDEPRENDERER* m_hwDepRenderers;
    WCHAR m_deviceKey[128];
    FEATURESCALE m_scale;
    ULONG m_stopped;
    bool m_builtinServer;
};
