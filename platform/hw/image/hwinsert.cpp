// CInsertSource: the card's insert, a mono 16-bit input that a client takes
// block by block and may hand back changed (IhaInsertSource, the hardware
// manager's GetInsertSource).
//
// The source records the card's left input channel at the manager's insert
// rate into a looping capture buffer over a page run of its own, and from
// the moment a client sets its data routine hands every sample the card
// wrote since the last call to that routine, at DISPATCH_LEVEL, in one or
// two runs (where the buffer wraps). What the routine leaves in the runs
// is the insert's return: the manager keeps it for tests (ITvHwSimInsert).
#include "hwsim.h"
#include "tvnew.h"

namespace {

const ULONG kRingBytes = 8192;    // two pages of 16-bit samples
const ULONG kNoticeFrames = 240;  // 5 ms at the card's rate

class CInsertSource : public IhaInsertSource, public CRefCounted {
public:
    explicit CInsertSource(CHwMgr* mgr) : m_mgr(mgr) { static_cast<IhaAudioHwMgr*>(mgr)->AddRef(); }
    ~CInsertSource() override
    {
        if (m_buffer != nullptr) {
            m_buffer->Stop();
            m_buffer->Release();
        }
        if (m_run != nullptr) {
            m_mgr->Os()->UnlockPages(m_run);
            m_mgr->Os()->FreePages(m_run);
        }
        static_cast<IhaAudioHwMgr*>(m_mgr)->Release();
    }

    HRESULT Init(ULONG rate)
    {
        m_rate = rate;
        m_run = m_mgr->Os()->AllocPages(kRingBytes, 0);
        if (m_run == nullptr) return E_OUTOFMEMORY;
        if (FAILED(m_mgr->Os()->LockPages(m_run))) {
            m_mgr->Os()->FreePages(m_run);
            m_run = nullptr;
            return E_OUTOFMEMORY;
        }
        m_ring = static_cast<SHORT*>(m_mgr->Os()->GetPageVirtAddr(m_run));
        HAWAVEBUFFERCONFIG config = {};
        config.Owner = this;
        config.Reserved1 = -1;
        config.SampleRate = rate;
        config.SampleFormat = HAWAVE_FORMAT_PCM16;
        config.Channels = 1;
        config.Flags = HABUFFER_FLAG_PAGERUN;
        config.ChannelMask = 1;  // the left input
        config.UserData = this;
        config.Mapping = {kRingBytes, 0, m_run, 0};
        ITvUnknown* made = nullptr;
        HRESULT hr = NewWaveInBuffer(m_mgr, &config, reinterpret_cast<PVOID>(Captured), &made);
        if (FAILED(hr)) return hr;
        m_buffer = static_cast<IhaWaveInBuffer*>(made);
        const ULONG frames = ULONG((ULONGLONG(kNoticeFrames) * rate + TVC_RATE - 1) / TVC_RATE);
        return m_buffer->SetNotificationFrequency(frames != 0 ? frames : 1);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return Answer(iid == IID_ITvUnknown ? static_cast<IhaInsertSource*>(this) : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(_HAWAVEFORMAT* format) override
    {
        if (format == nullptr) return E_INVALIDARG;
        *format = {m_rate, HAWAVE_FORMAT_PCM16, 1, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }

    // The routine is set and cleared at PASSIVE_LEVEL: the capture runs
    // while one is set, and clearing it waits for a call in flight on
    // another thread, so that the client may free what the routine uses.
    HRESULT STDMETHODCALLTYPE SetDataCallback(HAINSERTCALLBACK routine, PVOID client) override
    {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
        if (routine == nullptr) {
            m_buffer->Stop();
            KIRQL old;
            KeAcquireSpinLock(&m_lock, &old);
            m_routine = nullptr;
            m_client = nullptr;
            KeReleaseSpinLock(&m_lock, old);
            while (InterlockedCompareExchange(&m_inFlight, 0, 0) != 0) {
                LARGE_INTEGER pause;
                pause.QuadPart = -1;  // the shortest relative wait
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
            }
            return S_OK;
        }
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        m_routine = routine;
        m_client = client;
        m_read = 0;
        KeReleaseSpinLock(&m_lock, old);
        return m_buffer->Start();
    }
    HRESULT STDMETHODCALLTYPE Resynchronize() override
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        m_read = m_buffer->GetPosition() % kRingBytes;
        KeReleaseSpinLock(&m_lock, old);
        return S_OK;
    }

private:
    static void STDMETHODCALLTYPE Captured(IhaWaveInBuffer* buffer)
    {
        reinterpret_cast<CInsertSource*>(ULONG_PTR(buffer->GetUserData()))->Deliver(buffer->GetPosition());
    }
    // Hands the samples the card wrote up to position to the routine.
    void Deliver(ULONG position)
    {
        KIRQL old;
        KeAcquireSpinLock(&m_lock, &old);
        position %= kRingBytes;
        ULONG from = m_read;
        m_read = position;
        HAINSERTCALLBACK routine = m_routine;
        PVOID client = m_client;
        if (routine != nullptr) InterlockedIncrement(&m_inFlight);
        KeReleaseSpinLock(&m_lock, old);
        if (routine == nullptr) return;
        while (from != position) {
            const ULONG end = position > from ? position : kRingBytes;
            SHORT* run = m_ring + from / 2;
            routine(client, run, end - from);
            m_mgr->KeepInsertReturn(run, (end - from) / 2);
            from = end % kRingBytes;
        }
        InterlockedDecrement(&m_inFlight);
    }

    CHwMgr* m_mgr;
    ULONG m_rate = TVC_RATE;
    void* m_run = nullptr;
    SHORT* m_ring = nullptr;
    IhaWaveInBuffer* m_buffer = nullptr;
    KSPIN_LOCK m_lock = 0;
    HAINSERTCALLBACK m_routine = nullptr;
    PVOID m_client = nullptr;
    ULONG m_read = 0;              // byte offset of the next sample to hand over
    volatile LONG m_inFlight = 0;  // calls of the routine under way
};

}  // namespace

HRESULT CHwMgr::GetInsertSource(IhaInsertSource** source)
{
    if (source == nullptr) return E_INVALIDARG;
    *source = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    auto* s = new CInsertSource(this);
    if (s == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = s->Init(m_insertRate);
    if (FAILED(hr)) {
        s->Release();
        return hr;
    }
    *source = s;
    return S_OK;
}

HRESULT CHwMgr::SetInsertRate(ULONG rate)
{
    if (rate < TVC_MIN_RATE || rate > TVC_MAX_RATE) return E_INVALIDARG;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TV_E_WRONG_IRQL;
    // The record of returns is made for the tests that ask.
    if (m_returned == nullptr) {
        m_returned = new SHORT[kInsertReturnSamples];
        if (m_returned == nullptr) return E_OUTOFMEMORY;
    }
    m_insertRate = rate;
    return S_OK;
}

void CHwMgr::KeepInsertReturn(const SHORT* samples, ULONG count)
{
    if (m_returned == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&m_insertLock, &old);
    for (ULONG i = 0; i < count; ++i) {
        if (m_returnCount == kInsertReturnSamples) {
            m_returnHead = (m_returnHead + 1) % kInsertReturnSamples;
            --m_returnCount;
        }
        m_returned[(m_returnHead + m_returnCount++) % kInsertReturnSamples] = samples[i];
    }
    KeReleaseSpinLock(&m_insertLock, old);
}

ULONG CHwMgr::TakeInsertReturn(SHORT* out, ULONG capacity)
{
    if (m_returned == nullptr || out == nullptr) return 0;
    KIRQL old;
    KeAcquireSpinLock(&m_insertLock, &old);
    ULONG n = 0;
    for (; n < capacity && m_returnCount > 0; ++n, --m_returnCount) {
        out[n] = m_returned[m_returnHead];
        m_returnHead = (m_returnHead + 1) % kInsertReturnSamples;
    }
    KeReleaseSpinLock(&m_insertLock, old);
    return n;
}
