// What the wave miniports call on the audio driver's adapter and device
// installers and on the hardware abstraction's AC-3 device and product
// control, in the slot order of those objects' tables. Private to the wave
// miniports: the objects themselves belong to the audio driver image and
// the hardware abstraction, whose headers take this one's place once they
// exist (the tables must stay identical).
#pragma once

#include "iha.h"
#include "iresourcelist.h"
#include "itvdevice.h"
#include "tvfeatures.h"
#include "tvids.h"
#include "tvunknown.h"

class IAdapterMgr;

TV_DEFINE_GUID(IID_IhaAC3Device, 0x992105E2, 0xD72F, 0x11D4, 0xAD, 0x63, 0x00, 0xAA, 0x00, 0x4B, 0x80, 0x21);
TV_DEFINE_GUID(IID_IhaProductTHVivo, 0xD6928720, 0xB465, 0x11D3, 0xA6, 0x6E, 0x00, 0xA0, 0xC9, 0x8E, 0x7B, 0x97);

class IAdapterCommon : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE Init(IAdapterMgr* manager, IResourceList* resources, PDEVICE_OBJECT device,
                                            PIRP irp, FEATURESCALE scale) = 0;                     // 3
    virtual PDEVICE_OBJECT STDMETHODCALLTYPE GetDeviceObject() = 0;                                // 4
    virtual ITvDevice* STDMETHODCALLTYPE GetTvDevice() = 0;                                        // 5
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFCLSID clsid, REFIID iid, void** out) = 0; // 6
};

class IDeviceInstaller : public IUnknown {
public:
    // A component of any renderer, by reference.
    virtual NTSTATUS STDMETHODCALLTYPE QueryComponent(REFGUID renderer, const WCHAR* name, REFGUID component,
                                                      REFIID iid, void** out) = 0;                  // 3
    // The index-th connection of this installer's own renderer.
    virtual NTSTATUS STDMETHODCALLTYPE QueryComponent(ULONG index, REFIID iid, void** out) = 0;     // 4
    virtual NTSTATUS STDMETHODCALLTYPE QueryAdapter(REFIID iid, void** out) = 0;                    // 5
    virtual HRESULT STDMETHODCALLTYPE GetFeature(REFGUID feature, PVOID buffer, ULONG size) = 0;    // 6
};

// The card's AC-3 output: the pass-through device or the software decoder.
class IhaAC3Device : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                                    HAWAVEOUTSTREAMCALLBACK callback, ULONG events,
                                                    IhaWaveOutStream** stream) = 0;                // 3
    virtual HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback,
                                                    ULONG events, IhaWaveOutBuffer** buffer) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG device) = 0;                             // 6
};

// The product control: control calls by code with an input and an output.
class IhaProductTHVivo : public ITvUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output,
                                              ULONG outputSize) = 0;  // 3
};
