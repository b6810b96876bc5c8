// ComponentClassFactory: the class factory of an audio-device component
// class, made by a class server for the audio device that asks for the
// component through IasOSSrv::CreateHardwareInstance. It holds the device
// and the OS services the owner answers, and makes a component on the
// device when asked for one of the component ids it knows.
#pragma once

#include "coreobject.h"
#include "itvdevice.h"
#include "tvids.h"

// Makes the component on the device: its primary view with one reference in
// *out, or E_OUTOFMEMORY.
typedef HRESULT (*TVCOMPONENTMAKER)(ITvDevice* device, void** out);

// One component a class makes: its id and its maker.
struct TVCOMPONENTKIND {
    const GUID* id;
    TVCOMPONENTMAKER make;
};

class ComponentClassFactory : public OsCounted<ITvClassFactory> {
public:
    // One reference, held by the caller; null when the owner answers no
    // device or OS services or memory is short. The first form makes one
    // component; the second any of a table of them (the table outlives the
    // factory: a constant of the class server).
    static ComponentClassFactory* New(ITvUnknown* owner, const GUID& component, TVCOMPONENTMAKER make);
    static ComponentClassFactory* New(ITvUnknown* owner, const TVCOMPONENTKIND* kinds, ULONG count);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    // A component id the factory does not know gives E_FAIL.
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID component, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    TV_DELETING_DESTRUCTOR(ComponentClassFactory)

private:
    ComponentClassFactory(ITvDevice* device, IasOSSrv* os) : OsCounted(os, 1), m_device(device) {}
    ~ComponentClassFactory();
    static ComponentClassFactory* Make(ITvUnknown* owner);

    ITvDevice* m_device;
    // The one-component form keeps its id and maker here; m_kinds points at
    // them or at the class server's table.
    GUID m_oneId = {};
    TVCOMPONENTKIND m_one = {nullptr, nullptr};
    const TVCOMPONENTKIND* m_kinds = nullptr;
    ULONG m_count = 0;
};
