// The OS services double of this folder's audio-device starts.
#pragma once

#include "fake_ossrv.h"
#include "tvids.h"

#include <vector>

namespace adaptertest {

// The OS services as far as a start reaches them: a lock and a deferred
// call that do nothing, and the class servers and hardware classes asked
// for, noted. No hardware class is made, so every start fails after that
// step and takes itself back, unless a test derives to make them.
class StartRecorder : public tvfake::FakeOsSrv {
public:
    std::vector<GUID> servers;  // registered
    std::vector<GUID> classes;  // asked for by CreateHardwareInstance

    HRESULT STDMETHODCALLTYPE CreateSpinLock(void** lock, ITvDevice*) override
    {
        *lock = &m_handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroySpinLock(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateDpc(void** dpc) override
    {
        *dpc = &m_handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DestroyDpc(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RegisterServer(REFCLSID clsid, TVGETCLASSOBJECT) override
    {
        servers.push_back(clsid);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterServer(REFCLSID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateHardwareInstance(REFCLSID clsid, ITvUnknown*, REFIID, void** out) override
    {
        classes.push_back(clsid);
        *out = nullptr;
        return E_FAIL;
    }

private:
    ULONG m_handle = 0;
};

}  // namespace adaptertest
