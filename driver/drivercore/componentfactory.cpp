/*
 * Builds class factories that hold a device and OS services, both queried from the owner. Both New
 * forms go through Make, then fill the same table pointer and count, so CreateInstance searches
 * one component or many with the same loop.
 */
#include "componentfactory.h"

ComponentClassFactory* ComponentClassFactory::Make(ITvUnknown* owner)
{
    if (owner == nullptr) return nullptr;
    ITvDevice* device = nullptr;
    IasOSSrv* os = nullptr;
    if (FAILED(owner->QueryInterface(IID_ITvDevice, reinterpret_cast<void**>(&device)))) device = nullptr;
    if (FAILED(owner->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&os)))) os = nullptr;
    ComponentClassFactory* factory = nullptr;
    if (device != nullptr && os != nullptr) factory = new ComponentClassFactory(device, os);
    // Reached when a query failed or the allocation returned null; a reference already obtained
    // has no factory to release it, so it is dropped here.
    if (factory == nullptr) {
        if (os != nullptr) os->Release();
        if (device != nullptr) device->Release();
    }
    return factory;
}

ComponentClassFactory* ComponentClassFactory::New(ITvUnknown* owner, const GUID& component, TVCOMPONENTMAKER make)
{
    ComponentClassFactory* factory = Make(owner);
    if (factory == nullptr) return nullptr;
    factory->m_oneId = component;
    factory->m_one = {&factory->m_oneId, make};
    // Points into the factory itself, so this one-entry table lives exactly as long as its user.
    factory->m_kinds = &factory->m_one;
    factory->m_count = 1;
    return factory;
}

ComponentClassFactory* ComponentClassFactory::New(ITvUnknown* owner, const TVCOMPONENTKIND* kinds, ULONG count)
{
    ComponentClassFactory* factory = Make(owner);
    if (factory == nullptr) return nullptr;
    factory->m_kinds = kinds;
    factory->m_count = count;
    return factory;
}

ComponentClassFactory::~ComponentClassFactory()
{
    // Balances the references Make's two queries obtained, which the constructor took over without
    // adding its own.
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
    // The first matching id wins, and its maker's result is returned unchanged.
    for (ULONG i = 0; i < m_count; ++i)
        if (component == *m_kinds[i].id) return m_kinds[i].make(m_device, out);
    return E_FAIL;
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
