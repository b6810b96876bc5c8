// A card hardware manager for tests that need an IhaAudioHwMgr: no memory,
// no renderers, no component, no interrupt pending, the deferred work and
// enabling done at once, a counted reference. A test derives and overrides
// what its case needs, as with stubtvdevice.h.
#pragma once

#include "iha.h"

class StubAudioHwMgr : public IhaAudioHwMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetMemoryRequirement(HAMEMREQUIREMENT*, ULONG) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetMemory(HAMEMREQUIREMENT*, PVOID) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetHwDependentRenderers(const HAHWDEPRENDERER**) override { return E_FAIL; }
    ULONG STDMETHODCALLTYPE IsInterruptPending() override { return 0; }
    HRESULT STDMETHODCALLTYPE ServiceInterrupt() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ProcessDeferred() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateComponent(REFGUID, const WCHAR*, REFIID, void** out) override
    {
        *out = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enable(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetInsertSource(IhaInsertSource** source) override
    {
        *source = nullptr;
        return E_NOTIMPL;
    }

    long refs = 1;
};
