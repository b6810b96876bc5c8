// The bank manager's per-device preset and sample interface for tests that
// need an IasWTPresetSampleMgmt: every method answers E_NOTIMPL. A test
// derives and overrides what its case needs, as with stubtvdevice.h.
#pragma once

#include "iwtmdevreg.h"

// Refuses the preset and sample work but keeps a real identity: it answers to two interface ids
// and counts its references, so a test can check that the code under test gives back what it took.
// The count begins with the maker's own reference, and a successful query adds one. The working
// slots neither store their arguments nor write their outputs.
template <class Base = IasWTPresetSampleMgmt>
class StubPresetSampleMgmtT : public Base {
public:
    // Both ids give the same pointer, and the reference is added only once an id has matched. A
    // refused id leaves the count alone and the result null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_ITvUnknown || iid == IID_IasWTPresetSampleMgmt ? this : nullptr;
        if (*out == nullptr) return E_NOINTERFACE;
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    // Reaching 0 deletes nothing, so refs can still be read after the last release. For example, a
    // new object stands at 1, a successful query makes it 2, and the caller's Release returns 1.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    // The callback is not kept, so it is never called from here.
    HRESULT STDMETHODCALLTYPE SetCallbackFunction(WTPSMCALLBACK, PVOID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCacheMode(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMIDISynthMode(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateMIDISpaceInstance(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DestroyMIDISpaceInstance(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SaveMIDISpaceInstance(ULONG) override { return E_NOTIMPL; }
    // The navigate pointer is left unwritten, so a caller should look at it only on success.
    HRESULT STDMETHODCALLTYPE Bind(ULONG, IasWTNavigate**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReBind(IasWTNavigate*, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnBind(IasWTNavigate*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DownloadWaveform(ASSPOBJECTPROPERTIES*, ULONG, ULONG, PVOID, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DownloadPreset(ASSPOBJECTPROPERTIES*, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ParseAndDownloadObject(ASSPOBJECTPROPERTIES*, ULONG, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnloadObject(ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnloadMIDISpaceLocation(ULONG, ASMIDIINDEX*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectProperties(ASSPOBJECTPROPERTIES*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendControlData(ULONG, ULONG, IasWTNavigate*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddWTPathInfo(ULONG, const TVCHAR*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteWTPathInfo(ULONG, PVOID) override { return E_NOTIMPL; }
    // Does not free the object; its storage remains the test's to end.
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}

    LONG refs = 1;
};

using StubPresetSampleMgmt = StubPresetSampleMgmtT<>;
