// The driver core: the single Ac3Core that publishes the decoder device at
// the OS services, the class factory SoftAC3ClassFactory through which the
// audio device creates CasSoftAC3Device, and the four C entry points of the
// platform shells.
#include "ac3core.h"

#include "ac3device.h"
#include "ac3trace.h"
#include "iassystem.h"
#include "itvdevice.h"

namespace {

// Publishes one reference-counted core at the OS services and hands out factories for the decoder
// device. Ac3Core_InitDriver registers the class server, then the core's interface, and sets
// g_pAc3Core only when both succeeded. A class request reaches SoftAC3GetClassObject, which builds
// a factory from two interfaces of the outer object; CreateInstance passes them on to
// NewSoftAC3Device. Ac3Core_ExitDriver withdraws the interface and drops the driver's reference,
// while the class server is withdrawn in the core's destructor. Both classes count references
// through the OS services they hold, so m_os must stay valid until the last count.
class Ac3Core final : public IAc3Core {
public:
    // The count starts at 0, so the creator must call AddRef before anything else can pair a
    // QueryInterface with a Release: that pair would go 0, 1, 0 and destroy the core.
    explicit Ac3Core(IasOSSrv* os) : m_refs(0), m_os(os), m_system(nullptr)
    {
        m_os->AddRef();
        // IasSystem is optional: without it the pointer stays null and the core still loads.
        if (FAILED(m_os->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&m_system)))) m_system = nullptr;
    }
    // The class server, without which no audio device finds the decoder.
    HRESULT RegisterServer() { return m_os->RegisterServer(CLSID_TvSoftAc3, &SoftAC3GetClassObject); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == IID_IAc3Core) {
            *out = static_cast<IAc3Core*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because the object may be gone by the time it is returned.
        ULONG left = m_os->InterlockedDecrement(&m_refs);
        if (left == 0) DeletingDestructor(1);
        return left;
    }
    HRESULT STDMETHODCALLTYPE Dispatch(ULONG, void*, void*, ULONG, ULONG, ULONG*) override { return E_FAIL; }
    // Bit 0 of the flags also frees the memory; without it only the destructor runs and the
    // storage stays with the caller.
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~Ac3Core();
        if (flags & 1) operator delete(this);
    }

    HRESULT RegisterInterfaceAtOSSrv()
    {
        return m_os != nullptr ? m_os->RegisterExternalInterface(CLSID_TvSoftAc3, this) : E_FAIL;
    }
    void UnregisterInterfaceAtOSSrv()
    {
        if (m_os != nullptr) m_os->UnregisterExternalInterface(CLSID_TvSoftAc3);
    }

private:
    // Also undoes RegisterServer when a later step of the load fails. m_os is released last
    // because the unregistering before it still needs it.
    ~Ac3Core()
    {
        m_os->UnregisterServer(CLSID_TvSoftAc3);
        if (m_system != nullptr) m_system->Release();
        m_os->Release();
    }

    ULONG m_refs;
    IasOSSrv* m_os;
    IasSystem* m_system;
};

// Holds the driver's own reference; null before a successful load and after the unload.
Ac3Core* g_pAc3Core = nullptr;

class SoftAC3ClassFactory final : public ITvClassFactory {
public:
    // Unlike the core, the count starts at 1, and that reference goes to the caller of
    // SoftAC3GetClassObject. A null outer leaves both pointers null, so Complete() is false.
    explicit SoftAC3ClassFactory(ITvUnknown* outer) : m_refs(1), m_device(nullptr), m_os(nullptr)
    {
        if (outer == nullptr) return;
        if (FAILED(outer->QueryInterface(IID_ITvDevice, reinterpret_cast<void**>(&m_device)))) m_device = nullptr;
        if (FAILED(outer->QueryInterface(IID_IasOSSrv, reinterpret_cast<void**>(&m_os)))) m_os = nullptr;
    }
    ~SoftAC3ClassFactory()
    {
        if (m_device != nullptr) m_device->Release();
        if (m_os != nullptr) m_os->Release();
    }
    // The outer object must answer both the device and the OS services.
    bool Complete() const { return m_device != nullptr && m_os != nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == IID_ITvClassFactory) {
            *out = static_cast<ITvClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Needs m_os, so only a factory that passed Complete() may be counted.
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = m_os->InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(ITvUnknown*, REFIID, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        CasSoftAC3Device* device = nullptr;
        HRESULT hr = NewSoftAC3Device(m_device, m_os, &device);
        if (FAILED(hr)) return hr;
        // Whatever was asked, the caller gets the device's ITvUnknown face.
        return device->QueryInterface(IID_ITvUnknown, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        // A lock is one more count in m_refs: with one reference held it goes from 1 to 2, and the
        // holder's Release then leaves 1.
        if (lock)
            m_os->InterlockedIncrement(&m_refs);
        else
            m_os->InterlockedDecrement(&m_refs);
        return S_OK;
    }

private:
    ULONG m_refs;
    ITvDevice* m_device;
    IasOSSrv* m_os;
};

}  // namespace

HRESULT STDMETHODCALLTYPE SoftAC3GetClassObject(REFCLSID, ULONG, ULONG*, REFIID, ITvUnknown* outer, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* factory = new SoftAC3ClassFactory(outer);
    if (factory == nullptr) return E_FAIL;
    // An incomplete factory is deleted directly, since Release would count through m_os, which may
    // be null here.
    if (!factory->Complete()) {
        delete factory;
        return E_NOINTERFACE;
    }
    *out = static_cast<ITvClassFactory*>(factory);
    return S_OK;
}

ULONG Ac3Core_InitDriver(IasOSSrv* os)
{
    // A repeated load succeeds without taking another reference, so a single Ac3Core_ExitDriver
    // undoes any number of loads.
    if (g_pAc3Core != nullptr) return 1;
    if (os == nullptr) return 0;
    auto* core = new Ac3Core(os);
    if (core == nullptr) return 0;
    core->AddRef();
    // A core that is not published (the OS services had no memory for its
    // records) is none: a load that went on without it would leave the
    // audio device without its decoder, unsaid.
    if (FAILED(core->RegisterServer())) {
        core->Release();
        return 0;
    }
    // Release takes the count from 1 to 0, and the destructor withdraws the class server
    // registered just before.
    if (FAILED(core->RegisterInterfaceAtOSSrv())) {
        core->Release();
        return 0;
    }
    g_pAc3Core = core;
    return 1;
}

ULONG Ac3Core_ExitDriver()
{
    if (g_pAc3Core != nullptr) {
        Ac3Core* core = g_pAc3Core;
        // Cleared first, so that Ac3Core_GetClassObject no longer finds the core and a second
        // unload does nothing.
        g_pAc3Core = nullptr;
        // Must come before Release, which may destroy the core.
        core->UnregisterInterfaceAtOSSrv();
        core->Release();
    }
    return 1;
}

HRESULT Ac3Core_GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_TvSoftAc3 || g_pAc3Core == nullptr) return E_FAIL;
    // The core itself answers here, not a class factory: only IID_ITvUnknown and IID_IAc3Core
    // succeed, and the caller owns the added reference.
    return g_pAc3Core->QueryInterface(iid, out);
}

HRESULT Ac3Core_Dispatch(AC3REQUEST*) { return E_FAIL; }
