// The class factory that the driver core's components share: made by a
// component's class server on the owner object (the audio device asking for
// the component), it keeps the owner's device and OS-services faces and
// makes the component a device id names. `Make(device, id, out)` is the
// component's maker: the new object's primary face with one reference, or
// E_FAIL for an id it does not make, E_OUTOFMEMORY when memory is short.
#pragma once

#include "iasossrv.h"
#include "itvdevice.h"
#include "tvids.h"
#include "tvnew.h"
#include "tvunknown.h"

template <HRESULT (*Make)(ITvDevice* device, REFGUID id, void** out)>
class CasComponentClassFactory final : public ITvClassFactory {
public:
    static void* operator new(size_t size) noexcept { return TvDriverNew(size); }
    static void operator delete(void* block) { TvDriverDelete(block); }

    // The class server's body: a factory on the owner, or E_FAIL.
    static HRESULT Serve(ITvUnknown* owner, void** out)
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (owner == nullptr) return E_FAIL;
        auto* factory = new CasComponentClassFactory(owner);
        if (factory == nullptr) return E_FAIL;
        if (factory->m_device == nullptr || factory->m_os == nullptr) {
            delete factory;
            return E_FAIL;
        }
        *out = static_cast<ITvClassFactory*>(factory);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid != IID_ITvUnknown && iid != IID_ITvClassFactory) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<ITvClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refCount); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = m_os->InterlockedDecrement(&m_refCount);
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown*, REFIID id, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return Make(m_device, id, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            m_os->InterlockedIncrement(&m_refCount);
        else
            m_os->InterlockedDecrement(&m_refCount);
        return S_OK;
    }

private:
    explicit CasComponentClassFactory(ITvUnknown* owner)
    {
        void* face = nullptr;
        if (owner->QueryInterface(IID_ITvDevice, &face) >= 0) m_device = static_cast<ITvDevice*>(face);
        face = nullptr;
        if (owner->QueryInterface(IID_IasOSSrv, &face) >= 0) m_os = static_cast<IasOSSrv*>(face);
    }
    ~CasComponentClassFactory()
    {
        if (m_os != nullptr) m_os->Release();
        if (m_device != nullptr) m_device->Release();
    }

    ULONG m_refCount = 1;
    ITvDevice* m_device = nullptr;
    IasOSSrv* m_os = nullptr;
};
