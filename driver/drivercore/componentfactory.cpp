#include "componentfactory.h"

ComponentClassFactory* ComponentClassFactory::New(ITvUnknown* owner, const GUID& component, TVCOMPONENTMAKER make)
{
    if (owner == nullptr) return nullptr;
    ITvDevice* device = nullptr;
    IasOSSrv* os = nullptr;
    if (FAILED(owner->QueryInterface(IID_ITvDevice, reinterpret_cast<void**>(&device)))) device = nullptr;
    if (FAILED(owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)))) os = nullptr;
    ComponentClassFactory* factory = nullptr;
    if (device != nullptr && os != nullptr) factory = new ComponentClassFactory(device, os, component, make);
    if (factory == nullptr) {
        if (os != nullptr) os->Release();
        if (device != nullptr) device->Release();
    }
    return factory;
}

ComponentClassFactory::~ComponentClassFactory()
{
    m_os->Release();
    m_device->Release();
}

HRESULT STDMETHODCALLTYPE ComponentClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (iid != IID_ITvUnknown && iid != IID_ITvClassFactory) return E_NOINTERFACE;
    *out = static_cast<ITvClassFactory*>(this);
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ComponentClassFactory::CreateInstance(ITvUnknown*, REFIID component, void** out)
{
    *out = nullptr;
    if (component != m_component) return E_FAIL;
    return m_make(m_device, out);
}

HRESULT STDMETHODCALLTYPE ComponentClassFactory::LockServer(BOOL lock)
{
    // The count never reaches a delete from here.
    if (lock)
        m_os->InterlockedIncrement(&m_refCount);
    else
        m_os->InterlockedDecrement(&m_refCount);
    return S_OK;
}
