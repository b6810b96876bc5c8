// A platform layer on the manual clock, a device object of the tests' own
// whose extension carries the interrupt level and DMA adapter, and a helper
// that runs code at a raised level.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "itvdevice.h"
#include "system.h"
#include "tvnew.h"

class TestDevice final : public ITvDevice {
public:
    explicit TestDevice(KIRQL irql = 0, PADAPTER_OBJECT adapter = nullptr)
    {
        std::memset(&m_extension, 0, sizeof(m_extension));
        std::memset(&m_object, 0, sizeof(m_object));
        m_extension.PhysicalDeviceObject = &m_object;
        m_extension.DeviceIrql = irql;
        m_extension.DmaAdapter = adapter;
        KeInitializeSpinLock(&m_extension.DmaMapHdrListLock);
        m_object.DeviceExtension = &m_extension;
    }
    _COMMON_DEVICE_EXTENSION& Extension() { return m_extension; }
    bool handleless = false;

    void* STDMETHODCALLTYPE GetDeviceHandle() override { return handleless ? nullptr : &m_object; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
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
    HRESULT STDMETHODCALLTYPE GetDeviceKey(WCHAR**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TestShutdownOK() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IncOpenClientCount() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DecOpenClientCount() override { return S_OK; }
    UCHAR STDMETHODCALLTYPE ReadPortByte(ULONG) override { return 0; }
    USHORT STDMETHODCALLTYPE ReadPortWord(ULONG) override { return 0; }
    ULONG STDMETHODCALLTYPE ReadPortDword(ULONG) override { return 0; }
    void STDMETHODCALLTYPE WritePortByte(ULONG, UCHAR) override {}
    void STDMETHODCALLTYPE WritePortWord(ULONG, USHORT) override {}
    void STDMETHODCALLTYPE WritePortDword(ULONG, ULONG) override {}
    ULONG STDMETHODCALLTYPE GetBaseIOAddr() override { return 0; }
    HRESULT STDMETHODCALLTYPE QueryObject(REFGUID, const WCHAR*, REFGUID, void**) override { return E_FAIL; }
    _stHardwareInfo* STDMETHODCALLTYPE GetHardwareInfo() override { return nullptr; }
    void* STDMETHODCALLTYPE GetOsPrivateDeviceContext() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE SetOsPrivateDeviceContext(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHandwareInfo(_stHardwareInfo*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetDeviceHandle(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHighDpcMode(enHighDpcMode) override { return S_OK; }
    enHighDpcMode STDMETHODCALLTYPE GetHighDpcMode() override { return 0; }
    HRESULT STDMETHODCALLTYPE CheckEnabled() override { return S_OK; }

private:
    DEVICE_OBJECT m_object;
    _COMMON_DEVICE_EXTENSION m_extension;
};

// Runs body at level, then drops back to where the thread was.
inline void AtLevel(KIRQL level, const std::function<void()>& body)
{
    KIRQL old;
    KeRaiseIrql(level, &old);
    body();
    KeLowerIrql(old);
}

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TvRegReset();
        m_wasManual = TvKeSetManualClock(TRUE);
        sys = reinterpret_cast<CNTSys*>(reinterpret_cast<ITvAggregatable*>(CNTSys::CreateSystemObject(nullptr)));
        ASSERT_NE(sys, nullptr);
        ASSERT_EQ(sys->Init(nullptr), S_OK);
    }
    void TearDown() override
    {
        if (sys != nullptr) {
            EXPECT_EQ(sys->NondelegatingRelease(), 0u);
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(TvPoolOutstandingBlocks(TV_TAG_DDK), 0u) << "every handle freed";
        TvKeSetManualClock(m_wasManual);
    }
    CNTSys* sys = nullptr;

private:
    BOOLEAN m_wasManual = FALSE;
};
