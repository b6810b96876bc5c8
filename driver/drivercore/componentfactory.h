// ComponentClassFactory: the class factory of one audio-device component
// kind, made by a class server for the audio device that asks for the
// component through IasOSSrv::CreateHardwareInstance. It holds the device
// and the OS services the owner answers, and makes the component on the
// device when asked for its component id.
#pragma once

#include "coreobject.h"
#include "itvdevice.h"
#include "tvids.h"

// Makes the component on the device: its primary view with one reference in
// *out, or E_OUTOFMEMORY.
typedef HRESULT (*TVCOMPONENTMAKER)(ITvDevice* device, void** out);

class ComponentClassFactory : public OsCounted<ITvClassFactory> {
public:
    // One reference, held by the caller; null when the owner answers no
    // device or OS services or memory is short.
    static ComponentClassFactory* New(ITvUnknown* owner, const GUID& component, TVCOMPONENTMAKER make);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    // A component id other than the factory's gives E_FAIL.
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID component, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    TV_DELETING_DESTRUCTOR(ComponentClassFactory)

private:
    ComponentClassFactory(ITvDevice* device, IasOSSrv* os, const GUID& component, TVCOMPONENTMAKER make)
        : OsCounted(os, 1),
          m_device(device),
          m_component(component),
          m_make(make)
    {}
    ~ComponentClassFactory();

    ITvDevice* m_device;
    GUID m_component;
    TVCOMPONENTMAKER m_make;
};
