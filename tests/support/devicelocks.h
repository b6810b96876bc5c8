// The audio driver's adapter manager as a driver shell sees it, for a
// machine that runs no audio driver: how many opens hold its devices
// locked, and its references.
#pragma once

#include "idrivercore.h"

namespace tvtest {

class DeviceLocks : public IAdapterMgr {
public:
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE NondelegatingAddRef() override { return AddRef(); }
    ULONG STDMETHODCALLTYPE NondelegatingRelease() override { return Release(); }
    HRESULT STDMETHODCALLTYPE Init(ITvUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE QueryDevice(void*, ITvDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryRemoveDevice2(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockDevices() override
    {
        ++held;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockDevices() override
    {
        --held;
        return S_OK;
    }
    void STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode) override {}
    HRESULT STDMETHODCALLTYPE Enum(ULONG, ITvDevice**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE _GetDeviceType(GUID*, _stHardwareInfo*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
    int held = 0;
    int refs = 1;  // the test's own
};

}  // namespace tvtest
