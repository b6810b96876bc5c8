// Test doubles around the wave miniports: hardware-abstraction wave devices
// that report set capabilities, a product control that records its calls,
// and the audio driver's adapter and miniport installer as a miniport
// meets them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntregistry.h"
#include "waveplatform.h"
#include "wavedefs.h"

namespace wavetest {

// Reference counting of the hardware-abstraction doubles (never deleted:
// the test owns them).
template <typename Face>
class Counted : public Face {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    LONG refs = 1;
};

// A wave-out device with set capabilities and the mixer line feature the
// wave device asks for.
class FakeWaveOut : public IhaWaveOutDevice, public ITvFeatureSet {
public:
    HAWAVEDEVCAPS caps = {};
    bool refuseCaps = false;
    LONG refs = 1;

    FakeWaveOut()
    {
        caps.SampleRates = HAWAVE_RATE_44100 | HAWAVE_RATE_48000;
        caps.Formats = HAWAVE_CAPS_FORMAT_PCM8 | HAWAVE_CAPS_FORMAT_PCM16 | HAWAVE_CAPS_FORMAT_EXTENSIBLE;
        caps.ChannelBits = 3;
        caps.MaxChannels = 8;
        caps.Voices = 4;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** o) override
    {
        *o = nullptr;
        if (iid == IID_IhaWaveOutDevice) *o = static_cast<IhaWaveOutDevice*>(this);
        else if (iid == IID_ITvFeatureSet) *o = static_cast<ITvFeatureSet*>(this);
        if (*o == nullptr) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* c) override
    {
        if (refuseCaps) return E_FAIL;
        *c = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG, _HAWAVESTREAMCONFIG**, HAWAVEOUTSTREAMCALLBACK, ULONG,
                                            IhaWaveOutStream**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG, _HAWAVEBUFFERCONFIG**, PVOID, ULONG, IhaWaveOutBuffer**) override
    {
        return E_NOTIMPL;
    }
    // ITvFeatureSet: only the wave output's mixer line.
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG, GUID&, ULONG&) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID, Property_Value_Format*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        if (feature != FEATUREUID_ChannelName1 || value->size < sizeof(GUID)) return E_FAIL;
        *static_cast<GUID*>(value->data) = KSNODETYPE_ADC;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID, WCHAR*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE DeletingDestructor(UINT) override {}
};

class FakeWaveIn : public Counted<IhaWaveInDevice> {
public:
    HAWAVEDEVCAPS caps = {};
    FakeWaveIn()
    {
        caps.SampleRates = HAWAVE_RATE_48000;
        caps.Formats = HAWAVE_CAPS_FORMAT_PCM16;
        caps.ChannelBits = 3;
        caps.MaxChannels = 2;
        caps.Voices = 4;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetDevCaps(HAWAVEDEVCAPS* c) override
    {
        *c = caps;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateStreams(_HAWAVESTREAMCONFIG*, HAWAVEINSTREAMCALLBACK, IhaWaveInStream**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(_HAWAVEBUFFERCONFIG*, ULONG, ITvUnknown**) override { return E_NOTIMPL; }
};

// A product control that records its control calls.
class FakeProduct : public Counted<IhaProductTHVivo> {
public:
    struct Call {
        ULONG code, size, mask;
    };
    std::vector<Call> calls;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override
    {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG size, PVOID input, PVOID, ULONG) override
    {
        calls.push_back({code, size, size >= 12 ? static_cast<ULONG*>(input)[2] : 0});
        return S_OK;
    }
};

// Replaces the registry with this text (see TvRegLoadText).
inline void Registry(const std::string& text)
{
    TvRegReset();
    std::string error;
    ASSERT_EQ(TvRegLoadText(text.data(), text.size(), &error), STATUS_SUCCESS) << error;
}

inline const char kPinKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Tavrel Tech\\OrvoQ7x\\DriverSettings\\Wave\\Pin#";

} // namespace wavetest
