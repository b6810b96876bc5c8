// The adapter's faces that miniports reach: IAdapterCommon, the per-card
// object of the audio driver, and IDeviceInstaller, through which a
// miniport finds its adapter, the hardware components bound to it and the
// features configured for it. Results are NTSTATUS unless marked.
#pragma once

#include "iassystem.h"
#include "iresourcelist.h"
#include "itvdevice.h"
#include "nttypes.h"
#include "tvids.h"
#include "tvunknown.h"

class IAdapterMgr;

class IAdapterCommon : public IUnknown {
public:
    using IUnknown::QueryInterface;
    virtual NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr* manager, IResourceList* resources, PDEVICE_OBJECT device,
                                            PIRP irp, FEATURESCALE scale) = 0;  // 3
    virtual PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() = 0;             // 4
    // The card's audio device object, without a reference.
    virtual ITvDevice* STDMETHODCALLTYPE GetTvDevice() = 0;  // 5
    // An outside component of the driver set by its class id (CLSID_WtmsCore:
    // the bank manager's IosWTManDeviceRegister), referenced.
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFGUID classId, REFIID iid, void** out) = 0;  // 6
};

class IDeviceInstaller : public IUnknown {
public:
    // A hardware component of a renderer, queried for iid and referenced.
    virtual NTSTATUS STDMETHODCALLTYPE QueryComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                      REFIID iid, void** out) = 0;  // 3
    // The index-th component connected to this miniport (0: the mixer or the
    // MIDI-out device, 1: the MIDI-in device); negative when none is bound.
    virtual NTSTATUS STDMETHODCALLTYPE QueryComponent(ULONG index, REFIID iid, void** out) = 0;  // 4
    virtual NTSTATUS STDMETHODCALLTYPE QueryAdapter(REFIID iid, void** out) = 0;                 // 5
    // Copies a configured feature value; the buffer is left as it was when
    // the feature is missing. HRESULT.
    virtual HRESULT STDMETHODCALLTYPE GetFeature(REFGUID feature, PVOID buffer, ULONG size) = 0;  // 6
};
