// The card's digital device (IhaDigitalDevice) and its product control
// (IhaProductTHVivo).
//
// The digital device reports the S/PDIF receiver of input 1: its state
// (HASPDIF_STATE_DECODABLE while a signal is locked) and the channel status
// word it receives (all ones without a signal). The card raises its status
// interrupt whenever the receiver locks, loses lock or sees another status;
// the manager's deferred work then tells every advised sink. All clients of
// the card share one digital device object while any holds it. Sinks are
// called with the device's lock held, so a sink withdrawn by UnadviseSink
// is not called after it returns; a sink's OnEvent must not call back into
// the device.
//
// The product control answers the AC-3 decode choice: the card has no AC-3
// decoder of its own, so AC-3 is decoded in software (its pass-through
// device plays IEC 61937 bursts to the output unchanged).
#include "hwsim.h"

namespace {

const ULONG kSinks = 8;
const ULONG kInput = 1;

class CDigitalDevice : public IhaDigitalDevice, public CRefCounted {
public:
    explicit CDigitalDevice(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CDigitalDevice() override
    {
        m_mgr->LeaveDigital(this);
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(
            iid == IID_ITvUnknown || iid == IID_IhaDigitalDevice ? static_cast<IhaDigitalDevice*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AdviseSink(ISpdifStatusChangeNotifySink* sink, PVOID context, ULONG* cookie) override
    {
        if (sink == nullptr || cookie == nullptr) return E_INVALIDARG;
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        ULONG slot = 0;
        while (slot < kSinks && m_sinks[slot].Sink != nullptr) ++slot;
        if (slot < kSinks) {
            m_sinks[slot] = {sink, context};
            *cookie = slot + 1;
        }
        KeReleaseSpinLock(&m_lock, old);
        return slot < kSinks ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(ULONG cookie) override
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        const bool held = cookie >= 1 && cookie <= kSinks && m_sinks[cookie - 1].Sink != nullptr;
        if (held) m_sinks[cookie - 1] = {};
        KeReleaseSpinLock(&m_lock, old);
        return held ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetChannelStatus(ULONG input, ULONG* status) override
    {
        if (status == nullptr || input != kInput) return E_INVALIDARG;
        *status = Read(TVC_SPDIF_STATUS);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputState(ULONG input, ULONG* state) override
    {
        if (state == nullptr || input != kInput) return E_INVALIDARG;
        *state = (Read(TVC_SPDIF_STATE) & TVC_SPDIF_LOCKED) ? HASPDIF_STATE_DECODABLE : 0;
        return S_OK;
    }

    // The receiver's status changed (DISPATCH_LEVEL).
    void Changed()
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        for (ULONG i = 0; i < kSinks; ++i)
            if (m_sinks[i].Sink != nullptr) m_sinks[i].Sink->OnEvent(kInput, i + 1, m_sinks[i].Context);
        KeReleaseSpinLock(&m_lock, old);
    }

private:
    ULONG Read(ULONG reg)
    {
        // The mixer's select and data registers reach the receiver's line.
        KIRQL old;
        KeAcquireSpinLock(&m_mgr->m_digitalLock, &old);
        m_mgr->WriteReg(TVC_REG_MIXER, (ULONG(TVC_MIX_SPDIF) << 8) | reg);
        const ULONG value = m_mgr->ReadReg(TVC_REG_MIXDATA);
        KeReleaseSpinLock(&m_mgr->m_digitalLock, old);
        return value;
    }

    struct Advised {
        ISpdifStatusChangeNotifySink* Sink;
        PVOID Context;
    };
    CHwMgr* m_mgr;
    KSPIN_LOCK m_lock = 0;
    Advised m_sinks[kSinks] = {};
};

class CProductControl : public IhaProductTHVivo, public CRefCounted {
public:
    explicit CProductControl(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CProductControl() override { static_cast<IhaAudioHwMgr*>(m_mgr)->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(
            iid == IID_ITvUnknown || iid == IID_IhaProductTHVivo ? static_cast<IhaProductTHVivo*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Control(ULONG code, ULONG inputSize, PVOID input, PVOID output, ULONG outputSize) override
    {
        switch (code) {
        case HAPRODUCT_CTL_AC3DECODE:
            if (output == nullptr || outputSize < sizeof(ULONG)) return E_INVALIDARG;
            *static_cast<ULONG*>(output) = HAPRODUCT_AC3_SOFTWARE;
            return S_OK;
        case HAPRODUCT_CTL_SPEAKERS:
            if (input == nullptr || inputSize < sizeof(ULONG)) return E_INVALIDARG;
            m_speakers = *static_cast<const ULONG*>(input);
            return S_OK;
        default:
            return E_NOTIMPL;
        }
    }

private:
    CHwMgr* m_mgr;
    ULONG m_speakers = 0;
};

}  // namespace

HRESULT NewDigitalDevice(CHwMgr* mgr, REFIID iid, void** out)
{
    CDigitalDevice* device = nullptr;
    {
        KIRQL old;
        KeAcquireSpinLock(&mgr->m_digitalLock, &old);
        auto* shared = static_cast<CDigitalDevice*>(mgr->m_digital);
        if (shared != nullptr && shared->TryAddRef()) device = shared;
        KeReleaseSpinLock(&mgr->m_digitalLock, old);
    }
    if (device == nullptr) {
        device = new CDigitalDevice(mgr);
        if (device == nullptr) return E_OUTOFMEMORY;
        KIRQL old;
        KeAcquireSpinLock(&mgr->m_digitalLock, &old);
        mgr->m_digital = device;
        KeReleaseSpinLock(&mgr->m_digitalLock, old);
    }
    HRESULT hr = device->QueryInterface(iid, out);
    device->Release();
    return hr;
}

void CHwMgr::LeaveDigital(CRefCounted* device)
{
    KIRQL old;
    KeAcquireSpinLock(&m_digitalLock, &old);
    if (m_digital == device) m_digital = nullptr;
    KeReleaseSpinLock(&m_digitalLock, old);
}

void CHwMgr::DigitalChanged()
{
    CDigitalDevice* device = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&m_digitalLock, &old);
    auto* shared = static_cast<CDigitalDevice*>(m_digital);
    if (shared != nullptr && shared->TryAddRef()) device = shared;
    KeReleaseSpinLock(&m_digitalLock, old);
    if (device == nullptr) return;
    device->Changed();
    device->Release();
}

HRESULT NewProductControl(CHwMgr* mgr, REFIID iid, void** out)
{
    auto* control = new CProductControl(mgr);
    if (control == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = control->QueryInterface(iid, out);
    control->Release();
    return hr;
}
