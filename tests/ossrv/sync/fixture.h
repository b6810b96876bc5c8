// A platform layer on the manual clock, a device object of the tests' own
// whose extension carries the interrupt level and DMA adapter, and a helper
// that runs code at a raised level.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "stubtvdevice.h"
#include "system.h"
#include "tvnew.h"

class TestDevice final : public StubTvDevice {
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
