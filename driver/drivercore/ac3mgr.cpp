// AC3Mgr: the AC-3 manager of an audio device, the one component the rest
// of the system asks for AC-3 playback. It resolves the product control,
// the card's pass-through device and the software decoder from its three
// renderer references at the first commit, and hands every creation request
// to the device the product control currently chooses: the software decoder
// when it answers 1 to control code 10, the pass-through device otherwise,
// each falling back to the other when the chosen one is missing.
//
// A commit can resolve the devices again while a creation request runs on
// another thread: the resolved pointers change only under the manager's
// lock, and a request takes its own references on what it found there, so
// a device it chose stays alive until the request is done with it.
#include "coretrace.h"
#include "drivercore.h"
#include "featureparts.h"
#include "iha.h"
#include "itvdevice.h"
#include "ntkern.h"
#include "tvfeatures.h"

namespace {

enum { ROW_PRODUCT = 0, ROW_PASSTHRU, ROW_SOFTDECODE, ROWS };

const CoreFeatureRow kFeatureList[ROWS] = {
    {&FEATUREUID_ProductTHVivoRndr, sizeof(TvRendererReference)},
    {&FEATUREUID_AC3PassThruRndr, sizeof(TvRendererReference)},
    {&FEATUREUID_AC3SoftDecodeRndr, sizeof(TvRendererReference)},
};

class AC3Mgr final : public ITvFeatureSet, public IhaAC3Device {
public:
    AC3Mgr(ITvDevice* device, IasOSSrv* os)
        : m_device(device),
          m_os(os),
          m_refs(0),
          m_renderer{},
          m_rendererName{},
          m_references{},
          m_product(nullptr),
          m_passThru(nullptr),
          m_softDecode(nullptr)
    {
        KeInitializeSpinLock(&m_lock);
        m_device->AddRef();
        m_os->AddRef();
    }

    HRESULT Init()
    {
        CoreTrace("AC3Mgr::Init()\n");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == IID_ITvFeatureSet) {
            *out = static_cast<ITvFeatureSet*>(this);
        } else if (iid == IID_IhaAC3Device) {
            *out = static_cast<IhaAC3Device*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = m_os->InterlockedDecrement(&m_refs);
        if (left == 0) DeletingDestructor(1);
        return left;
    }

    // ITvFeatureSet
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override
    {
        return CoreQuerySupport(kFeatureList, ROWS, index, feature, size);
    }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override
    {
        const int row = Row(feature);
        // A record shorter than the row's value is refused: nothing is read
        // past its end.
        if (row < 0 || value == nullptr || value->data == nullptr || value->size < kFeatureList[row].size)
            return E_FAIL;
        RtlCopyMemory(&m_references[row], value->data, sizeof(TvRendererReference));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        const int row = Row(feature);
        if (row < 0 || value == nullptr || value->data == nullptr || value->size < kFeatureList[row].size)
            return E_FAIL;
        RtlCopyMemory(value->data, &m_references[row], sizeof(TvRendererReference));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override
    {
        if (state == FMGR_STATE_FINAL) return S_OK;
        // A second commit resolves afresh: what the first resolved goes,
        // once the new set is in place. Resolving and releasing run outside
        // the lock; a request under way keeps its own references.
        Resolved fresh;
        fresh.product = static_cast<IhaProductTHVivo*>(Resolve(ROW_PRODUCT, IID_IhaProductTHVivo));
        fresh.passThru = static_cast<IhaAC3Device*>(Resolve(ROW_PASSTHRU, IID_IhaAC3Device));
        fresh.softDecode = static_cast<IhaAC3Device*>(Resolve(ROW_SOFTDECODE, IID_IhaAC3Device));
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        Resolved old = {m_product, m_passThru, m_softDecode};
        m_product = fresh.product;
        m_passThru = fresh.passThru;
        m_softDecode = fresh.softDecode;
        KeReleaseSpinLock(&m_lock, irql);
        old.Drop();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override
    {
        m_renderer = renderer;
        CoreKeepRendererName(m_rendererName, name);
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~AC3Mgr();
        if (flags & 1) operator delete(this);
    }

    // IhaAC3Device
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG events,
                                            IhaWaveOutStream** stream) override
    {
        IhaAC3Device* active = _GetActiveAC3Device();
        if (active == nullptr) return E_FAIL;
        const HRESULT hr = active->CreateStreams(count, configs, callback, events, stream);
        active->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG events,
                                            IhaWaveOutBuffer** buffer) override
    {
        IhaAC3Device* active = _GetActiveAC3Device();
        if (active == nullptr) return E_FAIL;
        const HRESULT hr = active->CreateBuffers(count, configs, callback, events, buffer);
        active->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api) override
    {
        IhaAC3Device* active = _GetActiveAC3Device();
        if (active == nullptr) return E_FAIL;
        const HRESULT hr = active->CreateAC3API(callback, context, api);
        active->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return E_FAIL; }

private:
    // The three resolved interfaces, each with a reference or null.
    struct Resolved {
        IhaProductTHVivo* product = nullptr;
        IhaAC3Device* passThru = nullptr;
        IhaAC3Device* softDecode = nullptr;
        void Drop()
        {
            CoreDrop(product);
            CoreDrop(passThru);
            CoreDrop(softDecode);
        }
    };

    ~AC3Mgr()
    {
        Resolved{m_product, m_passThru, m_softDecode}.Drop();
        m_device->Release();
        m_os->Release();
    }
    static int Row(REFGUID feature) { return CoreFeatureRowOf(kFeatureList, ROWS, feature); }
    void* Resolve(int row, REFIID iid) { return CoreResolve(m_device, m_references[row], iid); }
    // Chosen afresh for every creation request, from references of the
    // request's own taken under the lock; the caller releases the result.
    IhaAC3Device* _GetActiveAC3Device()
    {
        Resolved held;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        held = {m_product, m_passThru, m_softDecode};
        if (held.product != nullptr) held.product->AddRef();
        if (held.passThru != nullptr) held.passThru->AddRef();
        if (held.softDecode != nullptr) held.softDecode->AddRef();
        KeReleaseSpinLock(&m_lock, irql);
        IhaAC3Device* chosen = nullptr;
        if (held.product != nullptr) {
            ULONG choice = 0;
            if (SUCCEEDED(held.product->Control(HAPRODUCT_CTL_AC3DECODE, 0, nullptr, &choice, sizeof choice)))
                chosen = choice == HAPRODUCT_AC3_SOFTWARE ? held.softDecode : held.passThru;
        }
        if (chosen == nullptr) chosen = held.softDecode != nullptr ? held.softDecode : held.passThru;
        // The chosen one's reference goes to the caller.
        if (chosen == held.passThru)
            held.passThru = nullptr;
        else if (chosen == held.softDecode)
            held.softDecode = nullptr;
        held.Drop();
        return chosen;
    }

    ITvDevice* m_device;
    IasOSSrv* m_os;
    ULONG m_refs;
    GUID m_renderer;
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS + 1];
    TvRendererReference m_references[ROWS];
    IhaProductTHVivo* m_product;
    IhaAC3Device* m_passThru;
    IhaAC3Device* m_softDecode;
    KSPIN_LOCK m_lock;  // the three resolved pointers
};

}  // namespace

HRESULT CreateDevice_AC3Mgr(ITvDevice* device, IasOSSrv* os, ITvUnknown*, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr || os == nullptr) return E_INVALIDARG;
    auto* manager = new AC3Mgr(device, os);
    if (manager == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = manager->Init();
    if (FAILED(hr)) {
        manager->DeletingDestructor(1);
        return hr;
    }
    return manager->QueryInterface(IID_ITvUnknown, out);
}
