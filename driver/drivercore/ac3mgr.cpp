// AC3Mgr: the AC-3 manager of an audio device, the one component the rest
// of the system asks for AC-3 playback. It resolves the product control,
// the card's pass-through device and the software decoder from its three
// renderer references at the first commit, and hands every creation request
// to the device the product control currently chooses: the software decoder
// when it answers 1 to control code 10, the pass-through device otherwise,
// each falling back to the other when the chosen one is missing.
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
        // A second commit resolves afresh: what the first resolved goes.
        CoreDrop(m_product);
        CoreDrop(m_passThru);
        CoreDrop(m_softDecode);
        m_product = static_cast<IhaProductTHVivo*>(Resolve(ROW_PRODUCT, IID_IhaProductTHVivo));
        m_passThru = static_cast<IhaAC3Device*>(Resolve(ROW_PASSTHRU, IID_IhaAC3Device));
        m_softDecode = static_cast<IhaAC3Device*>(Resolve(ROW_SOFTDECODE, IID_IhaAC3Device));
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
        return active->CreateStreams(count, configs, callback, events, stream);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG events,
                                            IhaWaveOutBuffer** buffer) override
    {
        IhaAC3Device* active = _GetActiveAC3Device();
        if (active == nullptr) return E_FAIL;
        return active->CreateBuffers(count, configs, callback, events, buffer);
    }
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api) override
    {
        IhaAC3Device* active = _GetActiveAC3Device();
        if (active == nullptr) return E_FAIL;
        return active->CreateAC3API(callback, context, api);
    }
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return E_FAIL; }

private:
    ~AC3Mgr()
    {
        CoreDrop(m_product);
        CoreDrop(m_passThru);
        CoreDrop(m_softDecode);
        m_device->Release();
        m_os->Release();
    }
    static int Row(REFGUID feature) { return CoreFeatureRowOf(kFeatureList, ROWS, feature); }
    void* Resolve(int row, REFIID iid) { return CoreResolve(m_device, m_references[row], iid); }
    // Chosen afresh for every creation request; no reference of its own.
    IhaAC3Device* _GetActiveAC3Device()
    {
        if (m_product != nullptr) {
            ULONG choice = 0;
            if (SUCCEEDED(m_product->Control(HAPRODUCT_CTL_AC3DECODE, 0, nullptr, &choice, sizeof choice))) {
                IhaAC3Device* chosen = choice == HAPRODUCT_AC3_SOFTWARE ? m_softDecode : m_passThru;
                if (chosen != nullptr) return chosen;
            }
        }
        return m_softDecode != nullptr ? m_softDecode : m_passThru;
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
