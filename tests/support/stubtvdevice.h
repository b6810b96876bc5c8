// A device object for tests that need an ITvDevice: every method answers as
// a device that offers nothing (not implemented, zero, or success for the
// bookkeeping calls). A test derives and overrides what its case needs.
#pragma once

#include "idrivercore.h"
#include "itvdevice.h"

// Gives each slot of the device interface a fixed answer, so that a test writes just the slots its
// case reaches. The interface is a parameter: the audio template below passes its own Base down,
// takes these answers for the device slots and adds the audio ones. No state is held, so a value
// given to a setter is dropped, the matching getter keeps to its constant, and no call depends on
// an earlier one.
template <class Base = ITvDevice>
class StubTvDeviceT : public Base {
public:
    // The id is not looked at. The result is cleared before the failure is returned, so a caller
    // that tests the pointer and not the code also sees that it got nothing; out itself must not
    // be null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A constant, not a count: Release never reports 0 and nothing here deletes the object. The
    // test that makes it owns it and must keep it alive as long as its users do.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Start(FEATURESCALE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Configure(FEATURESCALE) override { return E_NOTIMPL; }
    FEATURESCALE STDMETHODCALLTYPE GetFeatureScale() override { return FEATURESCALE_SAFE; }
    HRESULT STDMETHODCALLTYPE GetPowerInfo(HAPOWERINFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestPowerChangeOk(HAPOWERSTATE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPowerState(HAPOWERSTATE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIOResource(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIRQResource(ULONG, IInterruptSync*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDMAResource(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMemoryResource(ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    void* STDMETHODCALLTYPE GetDeviceHandle() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestShutdownOK() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IncOpenClientCount() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DecOpenClientCount() override { return S_OK; }
    // Reads give 0 and writes are dropped, so a value written is not read back. Code that polls a
    // port for a set bit never sees one here; such a case overrides the read.
    UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG) override { return 0; }
    USHORT STDMETHODCALLTYPE ReadPortWord(ULONG) override { return 0; }
    ULONG STDMETHODCALLTYPE ReadPortDword(ULONG) override { return 0; }
    void STDMETHODCALLTYPE WritePortByte(ULONG, UCHAR) override {}
    void STDMETHODCALLTYPE WritePortWord(ULONG, USHORT) override {}
    void STDMETHODCALLTYPE WritePortDword(ULONG, ULONG) override {}
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return 0; }
    // Unlike QueryInterface, this leaves the caller's pointer as it was, so the caller must go by
    // the result code.
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() override { return nullptr; }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return nullptr; }
    // Success without storing: GetOsPrivateDeviceContext still answers null afterwards.
    HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHandwareInfo(_stHardwareInfo*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetDeviceHandle(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode) override { return S_OK; }
    enHighDpcMode STDMETHODCALLTYPE GetHighDpcMode() override { return enHighDpcMode(0); }
    HRESULT STDMETHODCALLTYPE CheckEnabled() override { return S_OK; }
};

using StubTvDevice = StubTvDeviceT<>;

// The audio device's own slots as a device without renderers, hardware
// manager or standby callbacks.
template <class Base = ITvAudioDevice>
class StubTvAudioDeviceT : public StubTvDeviceT<Base> {
public:
    HRESULT STDMETHODCALLTYPE FindComponent(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    // Clears the result before failing, where FindComponent above leaves it alone.
    HRESULT STDMETHODCALLTYPE GetAudioHwMgr(IhaAudioHwMgr** out) override
    {
        *out = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE RegisterDrvDevice(REFGUID, ITvUnknown*) override { return S_OK; }
    // Fails at index 0 as at any other, so a loop that runs until the first failure ends with no
    // entry.
    HRESULT STDMETHODCALLTYPE EnumRenderers(ULONG, GUID*, WCHAR*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(void*, ULONG, GUID*, ITvUnknown**) override { return E_FAIL; }
    // Registration fails without writing a handle, so no handle from here exists for
    // UnregisterStandbyCallback to take, and that fails too.
    HRESULT STDMETHODCALLTYPE RegisterStandbyCallback(TVSTANDBYROUTINE, void*, void**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterStandbyCallback(void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE StandbyModeChange(ULONG) override { return S_OK; }
};

using StubTvAudioDevice = StubTvAudioDeviceT<>;
