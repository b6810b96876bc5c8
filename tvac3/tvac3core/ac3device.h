// CasSoftAC3Device: the software AC-3 device, an IhaAC3Device with a
// feature-set face. Its two features name the wave-out device its clients
// play on and the plug-in engine their bass management follows; both are
// bound at the first commit. Every client is a CasSoftAC3Client.
#pragma once

#include "iasossrv.h"
#include "iha.h"
#include "iplugin.h"
#include "itvdevice.h"
#include "mcstream.h"
#include "tvfeatures.h"

class CasSoftAC3Client;

class CasSoftAC3Device final : public IhaAC3Device, public ITvFeatureSet {
public:
    static const ULONG kFeatureCount = 2;

    CasSoftAC3Device(ITvDevice* device, IasOSSrv* os);
    HRESULT Init();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IhaAC3Device
    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG events,
                                            IhaWaveOutStream** stream) override;
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG events,
                                            IhaWaveOutBuffer** buffer) override;
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID callback, PVOID context, ITvUnknown** api) override;
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return S_OK; }

    // ITvFeatureSet
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override;
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override;
    HRESULT STDMETHODCALLTYPE GetFeature(GUID, Property_Value_Format*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID*, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override;
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override;
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override;

    // Takes the output of a client that closed with PCM still queued (after
    // its PlayOut): it plays to its end, and is stopped and deleted once
    // played out, when the device next makes a client or at the latest
    // when the device goes.
    void KeepPlaying(MultiChannelPlayStream* output);

    // For the tests.
    IhaWaveOutDevice* WaveOut() const { return m_waveOut; }
    IPluginEngine* Engine() const { return m_engine; }

private:
    ~CasSoftAC3Device();
    friend HRESULT NewSoftAC3Device(ITvDevice* device, IasOSSrv* os, CasSoftAC3Device** out);

    // Stops and deletes the kept outputs that have played out (all: every one).
    void ReapPlayedOut(bool all);
    // A new client in the mode; a failure is tried once more after every
    // kept output is stopped.
    HRESULT NewClient(AC3_MODE mode, CasSoftAC3Client** client);

    ITvDevice* m_device;
    IasOSSrv* m_os;
    // The outputs of closed clients still playing (under the lock).
    PVOID m_playingLock;
    MultiChannelPlayStream* m_playing;
    IhaWaveOutDevice* m_waveOut;
    IPluginEngine* m_engine;
    GUID m_renderer;
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS + 1];
    TvRendererReference m_records[kFeatureCount];
    ULONG m_refs;
};

// A new device with no reference yet (the caller's QueryInterface takes
// the first); E_OUTOFMEMORY when memory is short.
HRESULT NewSoftAC3Device(ITvDevice* device, IasOSSrv* os, CasSoftAC3Device** out);
