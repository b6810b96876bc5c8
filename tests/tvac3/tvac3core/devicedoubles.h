// The audio device the software AC-3 device is made for, as tests build
// it: its device key, its hardware manager answering a timer manager (a
// sample counter the test moves, timeouts the test fires) and the
// components a renderer reference can name. No platform of its own: the
// client tests and the speaker tests of both platform builds use it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "idrivercore.h"
#include "iha.h"
#include "itvdevice.h"
#include "stubhwmgr.h"
#include "stubtvdevice.h"
#include "tvfeatures.h"

namespace ac3rig {

// A timeout of the rig's timer manager: the test fires it.
class Timeout final : public IhaTimeout {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        running = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        running = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPeriod(ULONG f, ULONG r, ULONG t) override
    {
        frames = f;
        rate = r;
        third = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCallback(PVOID r, ULONG f, PVOID c) override
    {
        routine = r;
        flag = f;
        context = c;
        return S_OK;
    }
    // Runs the routine at DISPATCH_LEVEL, as the card's timer does.
    void Fire();

    long refs = 1;
    bool running = false;
    ULONG frames = 0, rate = 0, third = 0, flag = 0;
    PVOID routine = nullptr;
    PVOID context = nullptr;
};

class TimerMgr : public IhaTimerMgr {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    volatile ULONGLONG* STDMETHODCALLTYPE GetSampleCounter() override { return &counter; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTimeout(IhaTimeout** out) override;

    long refs = 1;
    volatile ULONGLONG counter = 0;
    std::vector<Timeout*> timeouts;  // owned
    ~TimerMgr();
};

// The hardware manager: only its timer face is reached.
class HwMgr : public StubAudioHwMgr {
public:
    explicit HwMgr(TimerMgr* timer) : m_timer(timer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;

private:
    TimerMgr* m_timer;
};

// The audio device: its key, its hardware manager and the components a
// renderer reference can name (by component id).
class AudioDevice : public StubTvDeviceT<ITvAudioDevice> {
public:
    explicit AudioDevice(HwMgr* hw) : m_hw(hw) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR** key) override
    {
        *key = deviceKey.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID renderer, const WCHAR* name, REFGUID component, void** out) override;
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override;
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG, GUID*, WCHAR*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(void*, ULONG, GUID*, ITvUnknown**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return E_NOTIMPL; }

    long refs = 1;
    std::u16string deviceKey = u"PCI&VEN_7A1E&DEV_0B72";
    // Components by id; QueryObject answers S_OK with a reference.
    std::map<std::string, ITvUnknown*> components;
    bool queryObjectAnswersSFalse = false;

private:
    HwMgr* m_hw;
};

// The text of an id: the key of AudioDevice::components.
std::string Key(REFGUID id);

// The renderer reference the rig's device answers for a component.
TvRendererReference ReferenceTo(REFGUID component);

}  // namespace ac3rig
