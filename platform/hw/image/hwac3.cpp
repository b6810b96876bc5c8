// CAc3Device: the card's AC-3 pass-through device (IhaAC3Device).
//
// AC-3 wrapped for a digital output (IEC 61937 bursts in 16-bit stereo
// frames) is played like PCM on a stream slot, at the card's own 48 kHz and
// unity, so that every burst reaches the output bit for bit. Its streams
// and looping buffers are those of the wave-out device, marked as AC-3 data:
// they take nothing but that format. The device offers no AC-3 API of its
// own (that is the software decoder's).
#include "hwsim.h"

namespace {

class CAc3Device : public IhaAC3Device, public CRefCounted {
public:
    explicit CAc3Device(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CAc3Device() override { static_cast<IhaAudioHwMgr*>(m_mgr)->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown || iid == IID_TvHwSimAc3Device ? static_cast<IhaAC3Device*>(this) : nullptr,
                      out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE CreateStreams(ULONG count, _HAWAVESTREAMCONFIG** configs,
                                            HAWAVEOUTSTREAMCALLBACK callback, ULONG, IhaWaveOutStream** stream) override
    {
        return NewWaveOutStreams(m_mgr, count, configs, callback, stream, true);
    }
    HRESULT STDMETHODCALLTYPE CreateBuffers(ULONG count, _HAWAVEBUFFERCONFIG** configs, PVOID callback, ULONG,
                                            IhaWaveOutBuffer** buffer) override
    {
        return NewWaveOutBuffer(m_mgr, count, configs, callback, buffer, true);
    }
    HRESULT STDMETHODCALLTYPE CreateAC3API(PVOID, PVOID, ITvUnknown** api) override
    {
        if (api != nullptr) *api = nullptr;
        return E_NOTIMPL;
    }
    // The card has one output: there is no other device to send it to.
    HRESULT STDMETHODCALLTYPE SetDestDevice(ULONG) override { return S_OK; }

private:
    CHwMgr* m_mgr;
};

}  // namespace

HRESULT NewAc3Device(CHwMgr* mgr, REFIID iid, void** out)
{
    auto* device = new CAc3Device(mgr);
    if (device == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = device->QueryInterface(iid, out);
    device->Release();
    return hr;
}
