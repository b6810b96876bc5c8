// Doubles of what the room-effects engine asks of the audio device and the
// hardware abstraction: an audio device that answers the OS services and
// the hardware manager, a timer manager whose sample counter the test moves,
// and a wave-out device with the capability record a case gives.
#pragma once

#include "iasossrv.h"
#include "idrivercore.h"
#include "iha.h"
#include "stubtvdevice.h"

class TimerDouble : public IhaTimerMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return &counter; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** timeout) override { *timeout = nullptr; return E_NOTIMPL; }
    volatile ULONGLONG counter = 0;
    ULONG refs = 1;
};

class HwMgrDouble : public IhaAudioHwMgr {
public:
    explicit HwMgrDouble(TimerDouble* timer) : m_timer(timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IhaTimerMgr) return E_NOINTERFACE;
        m_timer->AddRef();
        *out = static_cast<IhaTimerMgr*>(m_timer);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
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
    ULONG refs = 1;

private:
    TimerDouble* m_timer;
};

class WaveOutDouble : public IhaWaveOutDevice {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* out) override
    {
        *out = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG, _HAWAVESTREAMCONFIG**, HAWAVEOUTSTREAMCALLBACK, ULONG,
                                            IhaWaveOutStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG,
                                            IhaWaveOutBuffer** buffer) override
    {
        *buffer = nullptr;
        return E_NOTIMPL;
    }
    HAWAVEDEVCAPS caps = {};
    ULONG refs = 1;
};

// The audio device an engine is made for: it answers the OS services it
// was given and a hardware manager with the timer.
class AudioDeviceDouble final : public StubTvDeviceT<ITvAudioDevice> {
public:
    explicit AudioDeviceDouble(IasOSSrv* os) : m_os(os), m_hw(&timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid == IID_IasOSSrv && m_os != nullptr) return m_os->QueryInterface(iid, out);
        if (iid == IID_ITvAudioDevice && audio) {
            AddRef();
            *out = static_cast<ITvAudioDevice*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        m_hw.AddRef();
        *out = &m_hw;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG, GUID*, WCHAR*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(void*, ULONG, GUID*, ITvUnknown**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_FAIL; }

    TimerDouble timer;
    bool audio = true;  // answers ITvAudioDevice
    ULONG refs = 1;
    ULONG HwRefs() const { return m_hw.refs; }

private:
    IasOSSrv* m_os;
    HwMgrDouble m_hw;
};
