// The class server of CLSID_TvAudioDevice: the card's driver-core
// components (AC-3 manager, S/PDIF input decoder, software synthesizer),
// made for the audio device that asks through
// IasOSSrv::CreateHardwareInstance. The components are not aggregated.
#include "drivercore.h"

#include "coreobject.h"
#include "tvfeatures.h"

namespace {

class CasAudioDeviceClassFactory : public OsCounted<ITvClassFactory> {
public:
    // Holds the device and the OS services the owner answers.
    CasAudioDeviceClassFactory(ITvDevice* device, IasOSSrv* os) : OsCounted(os, 1), m_device(device) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_ITvUnknown && iid != IID_ITvClassFactory) return E_NOINTERFACE;
        *out = static_cast<ITvClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown* outer, REFIID component, void** out) override
    {
        *out = nullptr;
        TVCOMPONENTCREATOR create = nullptr;
        if (component == DEVICE_AC3Mgr)
            create = CreateDevice_AC3Mgr;
        else if (component == DEVICE_SPDIFDecoder)
            create = CreateDevice_SpdifDecoder;
        else if (component == DEVICE_MIDISwSynth)
            create = CreateDevice_MIDISwSynth;
        else
            return E_NOINTERFACE;
        HRESULT hr = create(m_device, m_os, outer, out);
        if (FAILED(hr)) return hr;
        return *out != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        // The count never reaches a delete from here.
        if (lock)
            m_os->InterlockedIncrement(&m_refCount);
        else
            m_os->InterlockedDecrement(&m_refCount);
        return S_OK;
    }
    TV_DELETING_DESTRUCTOR(CasAudioDeviceClassFactory)

private:
    ~CasAudioDeviceClassFactory()
    {
        m_os->Release();
        m_device->Release();
    }

    ITvDevice* m_device;
};

}  // namespace

HRESULT STDMETHODCALLTYPE CasAudioDeviceGetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* owner, void** out)
{
    // Only an audio device with OS services can own components.
    if (owner == nullptr) return E_FAIL;
    ITvDevice* device = nullptr;
    IasOSSrv* os = nullptr;
    if (FAILED(owner->QueryInterface(IID_ITvDevice, reinterpret_cast<void**>(&device)))) device = nullptr;
    if (FAILED(owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)))) os = nullptr;
    CasAudioDeviceClassFactory* factory = nullptr;
    if (device != nullptr && os != nullptr) factory = new CasAudioDeviceClassFactory(device, os);
    if (factory == nullptr) {
        if (os != nullptr) os->Release();
        if (device != nullptr) device->Release();
        return E_FAIL;
    }
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}
