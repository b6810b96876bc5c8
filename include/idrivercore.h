// The audio driver's core objects as other drivers of the set reach them:
// the singletons the driver core aggregates into the OS-services object
// (IDriverCore, IAdapterMgr with its user-mode view IDrvAdapterMgr,
// IasDispatch), the adapter of one card (ITvAdapter) and the audio device's
// own slots beyond ITvDevice (ITvAudioDevice). The interfaces of the
// device's user-mode views are in idrvproxy.h.
#pragma once

#include "itvdevice.h"
#include "tvids.h"
#include "tvunknown.h"

class IasOSSrv;
class IhaAudioHwMgr;
class IDrvDevice;

// Argument record of InitDriverCore.
struct _stDriverCoreInit {
    IasOSSrv* pOSSrv;
    enHighDpcMode highDpcMode;  // where the hardware's interrupt work runs
};
TV_I386_ASSERT(sizeof(_stDriverCoreInit) == 8, "_stDriverCoreInit is two words");

// The core root: only the aggregatable head, then the deleting destructor.
class IDriverCore : public ITvAggregatable {
public:
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 7
};

class IAdapterMgr : public ITvAggregatable {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryDevice(void* handle, ITvDevice** out) = 0;         // 7
    virtual HRESULT STDMETHODCALLTYPE AddDevice(void* handle) = 0;                            // 8
    virtual HRESULT STDMETHODCALLTYPE RemoveDevice(void* handle) = 0;                         // 9
    virtual HRESULT STDMETHODCALLTYPE QueryRemoveDevice(void* handle) = 0;                    // 10
    virtual HRESULT STDMETHODCALLTYPE QueryRemoveDevice2(void* handle) = 0;                   // 11: as slot 10
    virtual HRESULT STDMETHODCALLTYPE LockDevices() = 0;                                      // 12
    virtual HRESULT STDMETHODCALLTYPE UnlockDevices() = 0;                                    // 13
    virtual void STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode mode) = 0;                    // 14
    virtual HRESULT STDMETHODCALLTYPE Enum(ULONG index, ITvDevice** out) = 0;                 // 15
    virtual HRESULT STDMETHODCALLTYPE _GetDeviceType(GUID* type, _stHardwareInfo* info) = 0;  // 16
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                        // 17
};

// The adapter manager's second view, the root handle of user mode.
class IDrvAdapterMgr : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryDrvDevice(void* handle, IDrvDevice** out) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE EnumDrvDevice(ULONG index, IDrvDevice** out) = 0;    // 4
};

// One card: the device objects of its PCI functions.
class ITvAdapter : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE AddDeviceToAdapter(ITvDevice* device) = 0;  // 3
    // The number of devices left, or E_FAIL when the device is not held.
    virtual HRESULT STDMETHODCALLTYPE RemoveDeviceFromAdapter(ITvDevice* device) = 0;          // 4
    virtual HRESULT STDMETHODCALLTYPE FindDeviceInAdapter(void* handle, ITvDevice** out) = 0;  // 5
    virtual ULONG STDMETHODCALLTYPE GetInstance() = 0;                                         // 6
    virtual ULONG STDMETHODCALLTYPE GetBusNum() = 0;                                           // 7
    virtual HRESULT STDMETHODCALLTYPE SetInstance(ULONG instance) = 0;                         // 8
    virtual HRESULT STDMETHODCALLTYPE SetBusNum(ULONG bus) = 0;                                // 9
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;                         // 10
};

// The request dispatcher of the proxy channel (idrvproxy.h gives the
// records). The returned length is always outLength.
class IasDispatch : public ITvAggregatable {
public:
    virtual HRESULT STDMETHODCALLTYPE Dispatch(const void* in, void* out, ULONG inLength, ULONG outLength,
                                               ULONG* returned) = 0;    // 7
    virtual void STDMETHODCALLTYPE DeletingDestructor(UINT flags) = 0;  // 8
};

// Called by the audio device around standby changes (mode, context).
typedef HRESULT(STDMETHODCALLTYPE* TVSTANDBYROUTINE)(ULONG mode, void* context);

// The audio device: ITvDevice, then slots 35-42.
class ITvAudioDevice : public ITvDevice {
public:
    virtual HRESULT STDMETHODCALLTYPE FindComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                    void** out) = 0;                                         // 35
    virtual HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) = 0;                                // 36
    virtual HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID iid, ITvUnknown* object) = 0;                // 37
    virtual HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG index, GUID* id, WCHAR* name, void** handle) = 0;  // 38
    virtual HRESULT STDMETHODCALLTYPE EnumComponents(void* handle, ULONG index, GUID* id,
                                                     ITvUnknown** object) = 0;  // 39
    virtual HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE routine, void* context,
                                                              void** cookie) = 0;   // 40
    virtual HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void* cookie) = 0;  // 41
    virtual HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG mode) = 0;            // 42
};
