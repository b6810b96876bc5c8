// CasSPDIFDecoderDevice: decoding of AC-3 received on the card's S/PDIF
// input. While decoding is permitted and wanted, the component watches the
// digital input; when its state and channel status show a data stream, a
// CSpdifDecodeStream captures the input into 48 locked buffers, waits for
// the AC-3 sync word and forwards every captured buffer to an IEC 61937
// stream of the software decoder; a buffer played there goes back to
// capture.
//
// Status changes arrive from the digital device's notification context and
// are checked in a deferred call, one at a time. The deferred call and the
// stream's capture and playback notifications run on other threads than the
// feature, power and shutdown calls; those wait for them before a stream or
// the component goes, and a stream being deleted takes no new work.
#include "coretrace.h"
#include "drivercore.h"
#include "featureparts.h"
#include "iha.h"
#include "itvdevice.h"
#include "ntkern.h"
#include "tvfeatures.h"

namespace {

const ULONG kBuffers = 48;
const ULONG kSmallBuffers = 24;
const ULONG kSmallBytes = 1536;
const ULONG kLargeBytes = 3072;
// The AC-3 stream starts once this many captured buffers went to it.
const ULONG kPlayAfter = 16;
const ULONG kInput = 1;

enum { ROW_SWAC3 = 0, ROW_DIGITAL, ROW_PRODUCT, ROW_WAVEOUT, ROW_CONTROL, ROW_ENABLE, ROWS };

const CoreFeatureRow kFeatureList[ROWS] = {
    {&FEATUREUID_SWAC3Rndr, sizeof(TvRendererReference)},
    {&FEATUREUID_DigitalDevRndr, sizeof(TvRendererReference)},
    {&FEATUREUID_ProductTHVivoRndr, sizeof(TvRendererReference)},
    {&FEATUREUID_WaveOutRndr, sizeof(TvRendererReference)},
    {&FEATUREUID_SpdifInDecoderControl, sizeof(ULONG)},
    {&FEATUREUID_EnableSPDIFInSWAC3Decode, sizeof(ULONG)},
};

// A gate for routines that run on other threads: they enter while it is
// open, and Close waits until every one that entered on another thread has
// left. The thread's own entries (a call made from inside such a routine)
// are not waited for.
class CallGate {
public:
    bool Init(IasOSSrv* os)
    {
        m_os = os;
        return SUCCEEDED(os->CreateSpinLock(&m_lock, nullptr)) && m_lock != nullptr;
    }
    void Destroy()
    {
        if (m_lock != nullptr) m_os->DestroySpinLock(m_lock);
        m_lock = nullptr;
    }
    bool Enter()
    {
        m_os->AcquireSpinLock(m_lock);
        const bool open = !m_closed;
        if (open) ++m_inside;
        m_os->ReleaseSpinLock(m_lock);
        if (open) ++t_depth;
        return open;
    }
    void Leave()
    {
        --t_depth;
        m_os->AcquireSpinLock(m_lock);
        --m_inside;
        m_os->ReleaseSpinLock(m_lock);
    }
    // Closes the gate and waits for the routines of other threads inside.
    void Close()
    {
        m_os->AcquireSpinLock(m_lock);
        m_closed = true;
        m_os->ReleaseSpinLock(m_lock);
        for (;;) {
            m_os->AcquireSpinLock(m_lock);
            const ULONG inside = m_inside;
            m_os->ReleaseSpinLock(m_lock);
            if (inside <= ULONG(t_depth)) return;
        }
    }
    void Open()
    {
        m_os->AcquireSpinLock(m_lock);
        m_closed = false;
        m_os->ReleaseSpinLock(m_lock);
    }

private:
    static thread_local LONG t_depth;
    IasOSSrv* m_os = nullptr;
    void* m_lock = nullptr;
    ULONG m_inside = 0;
    bool m_closed = false;
};
thread_local LONG CallGate::t_depth = 0;

// The AC-3 sync word in either byte order within a buffer of n bytes.
bool HasSync(const BYTE* data, ULONG n)
{
    for (ULONG i = 0; i + 1 < n; ++i) {
        if (data[i] != 0x0B) continue;
        if (data[i + 1] == 0x77 || (i > 0 && data[i - 1] == 0x77)) return true;
    }
    return false;
}

class CSpdifDecodeStream {
public:
    CSpdifDecodeStream(IasOSSrv* os, IhaWaveInDevice* waveIn, IhaAC3Device* ac3, IhaWaveOutDevice* waveOut)
        : m_os(os),
          m_waveIn(waveIn),
          m_waveOut(waveOut),
          m_ac3(ac3)
    {
        m_os->AddRef();
        m_waveIn->AddRef();
        m_ac3->AddRef();
    }
    ~CSpdifDecodeStream()
    {
        if (m_captureStream != nullptr && m_ac3Stream != nullptr) Stop();
        // Notifications of other threads end before the buffers go.
        if (m_gateReady) m_gate.Close();
        if (m_captureStream != nullptr) {
            ULONG count = 0;
            m_captureStream->RevokeBuffers(nullptr, nullptr, &count);
            m_captureStream->Release();
        }
        if (m_ac3Stream != nullptr) m_ac3Stream->Release();
        for (Buffer& b : m_buffers) {
            if (b.pages == nullptr) continue;
            m_os->UnlockPages(b.pages);
            m_os->FreePages(b.pages);
        }
        if (m_gateReady) m_gate.Destroy();
        m_ac3->Release();
        m_waveIn->Release();
        m_os->Release();
    }

    HRESULT Init()
    {
        m_input = kInput;
        if (!m_gate.Init(m_os)) return E_FAIL;
        m_gateReady = true;
        for (ULONG i = 0; i < kBuffers; ++i) {
            Buffer& b = m_buffers[i];
            const ULONG size = i < kSmallBuffers ? kSmallBytes : kLargeBytes;
            void* pages = m_os->AllocPages(size, 0);
            if (pages == nullptr) return E_FAIL;
            if (FAILED(m_os->LockPages(pages))) {
                m_os->FreePages(pages);
                return E_FAIL;
            }
            b.pages = pages;
            b.address = static_cast<BYTE*>(m_os->GetPageVirtAddr(pages));
            b.size = size;
            if (b.address == nullptr) return E_FAIL;
        }
        HAWAVESTREAMCONFIG capture = {this, -1, 48000, 32, 2, 0x80, 1UL << m_input, this, 0};
        if (FAILED(m_waveIn->CreateStreams(&capture, &RecordNotification, &m_captureStream)) ||
            m_captureStream == nullptr) {
            m_captureStream = nullptr;
            return E_FAIL;
        }
        HAWAVESTREAMCONFIG playback = {this, -1, 48000, 32, 2, 0, 0, this, 1};
        HAWAVESTREAMCONFIG* configs[1] = {&playback};
        if (FAILED(m_ac3->CreateStreams(1, configs, &PlayNotification, 0, &m_ac3Stream)) || m_ac3Stream == nullptr) {
            m_ac3Stream = nullptr;
            return E_FAIL;
        }
        m_ac3Stream->Pause();
        return S_OK;
    }

    HRESULT Start(ULONG input)
    {
        if (m_captureStream == nullptr || m_ac3Stream == nullptr) return E_FAIL;
        m_input = input;
        // Buffers left queued from before come back first, so each of the
        // 48 is queued once.
        ULONG count = 0;
        m_captureStream->RevokeBuffers(nullptr, nullptr, &count);
        m_forwarded = 0;
        m_synced = false;
        m_lost = false;
        m_started = true;
        // A rotation short of a buffer would capture otherwise than asked:
        // a buffer that cannot be queued (no descriptor for it) fails the
        // start, and those queued come back.
        for (ULONG i = 0; i < kBuffers; ++i) {
            if (m_buffers[i].place != PLACE_NONE || QueueCapture(i)) continue;
            m_started = false;
            m_captureStream->RevokeBuffers(nullptr, nullptr, &count);
            return E_OUTOFMEMORY;
        }
        m_captureStream->Start();
        CoreTrace("Spdif Start");
        return S_OK;
    }

    HRESULT Stop()
    {
        if (m_captureStream == nullptr || m_ac3Stream == nullptr) return E_FAIL;
        m_captureStream->Stop();
        m_started = false;
        m_ac3Stream->Stop();
        m_playing = false;
        CoreTrace("Spdif Stop");
        return S_OK;
    }

    // For the tests: where the buffers are.
    void Count(ULONG* capture, ULONG* playback, ULONG* idle) const
    {
        *capture = *playback = *idle = 0;
        for (const Buffer& b : m_buffers)
            ++*(b.place == PLACE_CAPTURE ? capture : b.place == PLACE_PLAYBACK ? playback : idle);
    }
    bool Playing() const { return m_playing; }
    // A captured buffer did not reach the decoder since the start.
    bool Lost() const { return __atomic_load_n(&m_lost, __ATOMIC_ACQUIRE); }

private:
    enum Place : ULONG { PLACE_NONE = 0, PLACE_CAPTURE, PLACE_PLAYBACK };
    struct Buffer {
        void* pages = nullptr;
        BYTE* address = nullptr;
        ULONG size = 0;
        ULONG place = PLACE_NONE;
    };

    // Queues a fresh capture descriptor for buffer i; false (the buffer
    // idle until the next try) when none can be had.
    bool QueueCapture(ULONG i)
    {
        auto* d = static_cast<HAWAVEOUTSTREAMBUFFER*>(m_captureStream->AcquireBuffer());
        if (d == nullptr) {
            m_buffers[i].place = PLACE_NONE;
            return false;
        }
        d->Length = m_buffers[i].size;
        d->Offset = 0;
        d->Pages = m_buffers[i].pages;
        d->Reserved3 = 0;
        d->Flags = HAWOB_FLAG_NOTIFY;
        d->Owner = this;
        d->Context = reinterpret_cast<PVOID>(ULONG_PTR(i));
        d->Next = nullptr;
        m_buffers[i].place = PLACE_CAPTURE;
        if (FAILED(m_captureStream->AddBuffer(d))) {
            m_captureStream->ReleaseBuffer(d);
            m_buffers[i].place = PLACE_NONE;
            return false;
        }
        return true;
    }

    // Buffers without a descriptor go back to capture as soon as one can
    // be had, so the rotation keeps its 48 buffers. Not once a captured
    // buffer was lost on its way to the decoder: what the input receives
    // after it is not captured (the card counts it dropped), rather than
    // played past the hole.
    void RequeueIdle()
    {
        if (!m_started || m_lost) return;
        for (ULONG i = 0; i < kBuffers; ++i)
            if (m_buffers[i].place == PLACE_NONE && !QueueCapture(i)) return;
    }

    // Hands captured buffer i to the decoder; false when it cannot take it
    // (no descriptor, its refusal): the buffer's data is lost, and so the
    // decoding stops.
    bool Forward(ULONG i)
    {
        auto* d = m_lost ? nullptr : static_cast<HAWAVEOUTSTREAMBUFFER*>(m_ac3Stream->AcquireBuffer());
        if (d == nullptr) {
            m_buffers[i].place = PLACE_NONE;
            __atomic_store_n(&m_lost, true, __ATOMIC_RELEASE);
            return false;
        }
        ++m_forwarded;
        d->Length = m_buffers[i].size;
        d->Offset = 0;
        d->Pages = m_buffers[i].pages;
        d->Reserved3 = 0;
        d->Flags = m_forwarded % 4 == 0 ? HAWOB_FLAG_NOTIFY : 0;
        d->Owner = this;
        d->Context = reinterpret_cast<PVOID>(ULONG_PTR(i));
        d->Next = nullptr;
        m_buffers[i].place = PLACE_PLAYBACK;
        if (FAILED(m_ac3Stream->AddBuffer(d))) {
            m_ac3Stream->ReleaseBuffer(d);
            m_buffers[i].place = PLACE_NONE;
            __atomic_store_n(&m_lost, true, __ATOMIC_RELEASE);
            return false;
        }
        return true;
    }

    static ULONG IndexOf(const HAWAVEOUTSTREAMBUFFER* d) { return ULONG(ULONG_PTR(d->Context)); }

    // A notification of either stream, to the stream object its user data
    // names, through the gate; a stream on its way out only gives the
    // descriptors back.
    template <class Stream>
    static void Notified(Stream* stream, HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain,
                         void (CSpdifDecodeStream::*handler)(HAWODMESSAGETYPE, HAWAVEOUTSTREAMBUFFER*))
    {
        auto* self = reinterpret_cast<CSpdifDecodeStream*>(ULONG_PTR(stream->GetUserData()));
        if (self == nullptr || !self->m_gate.Enter()) {
            for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr;) {
                HAWAVEOUTSTREAMBUFFER* next = d->Next;
                stream->ReleaseBuffer(d);
                d = next;
            }
            return;
        }
        (self->*handler)(message, chain);
        self->m_gate.Leave();
    }

    static void STDMETHODCALLTYPE RecordNotification(IhaWaveInStream* stream, HAWODMESSAGETYPE message,
                                                     HAWAVEOUTSTREAMBUFFER* chain)
    {
        Notified(stream, message, chain, &CSpdifDecodeStream::Recorded);
    }

    void Recorded(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
    {
        HAWAVEOUTSTREAMBUFFER* d = chain;
        if (message != HAWOD_BUFFERSDONE) {
            // Revoked: the buffers wait for the next start.
            for (; d != nullptr;) {
                HAWAVEOUTSTREAMBUFFER* next = d->Next;
                const ULONG i = IndexOf(d);
                if (i < kBuffers) m_buffers[i].place = PLACE_NONE;
                m_captureStream->ReleaseBuffer(d);
                d = next;
            }
            return;
        }
        // Until the AC-3 stream plays, nothing goes to it before a sync.
        while (d != nullptr && !m_playing && !m_synced) {
            HAWAVEOUTSTREAMBUFFER* next = d->Next;
            const ULONG i = IndexOf(d);
            if (i < kBuffers && HasSync(m_buffers[i].address, m_buffers[i].size)) {
                m_synced = true;
                m_forwarded = 0;
                break;
            }
            m_captureStream->ReleaseBuffer(d);
            if (i < kBuffers) QueueCapture(i);
            d = next;
        }
        for (; d != nullptr;) {
            HAWAVEOUTSTREAMBUFFER* next = d->Next;
            const ULONG i = IndexOf(d);
            m_captureStream->ReleaseBuffer(d);
            if (i < kBuffers) Forward(i);
            d = next;
        }
        if (!m_playing && m_forwarded >= kPlayAfter) {
            m_playing = true;
            m_ac3Stream->Play();
        }
        RequeueIdle();
    }

    static void STDMETHODCALLTYPE PlayNotification(IhaWaveOutStream* stream, HAWODMESSAGETYPE message,
                                                   HAWAVEOUTSTREAMBUFFER* chain)
    {
        Notified(stream, message, chain, &CSpdifDecodeStream::Played);
    }

    void Played(HAWODMESSAGETYPE message, HAWAVEOUTSTREAMBUFFER* chain)
    {
        if (message != HAWOD_BUFFERSDONE && message != HAWOD_BUFFERSREVOKED) return;
        for (HAWAVEOUTSTREAMBUFFER* d = chain; d != nullptr;) {
            HAWAVEOUTSTREAMBUFFER* next = d->Next;
            const ULONG i = IndexOf(d);
            m_ac3Stream->ReleaseBuffer(d);
            if (i < kBuffers) {
                if ((message == HAWOD_BUFFERSDONE || m_started) && !m_lost)
                    QueueCapture(i);
                else
                    m_buffers[i].place = PLACE_NONE;
            }
            d = next;
        }
        RequeueIdle();
    }

    IasOSSrv* m_os;
    IhaWaveInDevice* m_waveIn;
    IhaWaveOutDevice* m_waveOut;  // kept, not used
    IhaAC3Device* m_ac3;
    IhaWaveInStream* m_captureStream = nullptr;
    IhaWaveOutStream* m_ac3Stream = nullptr;
    bool m_started = false;
    bool m_playing = false;
    ULONG m_input = kInput;
    Buffer m_buffers[kBuffers];
    ULONG m_forwarded = 0;
    bool m_synced = false;
    bool m_lost = false;  // a captured buffer did not reach the decoder
    CallGate m_gate;
    bool m_gateReady = false;
};

class CasSPDIFDecoderDevice final : public ITvFeatureSet,
                                    public ITvExplicit,
                                    public IasPowerNotify,
                                    public ISpdifStatusChangeNotifySink {
public:
    CasSPDIFDecoderDevice(ITvDevice* device, IasOSSrv* os) : m_device(device), m_os(os)
    {
        m_device->AddRef();
        m_os->AddRef();
    }

    HRESULT Init()
    {
        CoreTrace("CasSPDIFDecoderDevice::Init()\n");
        HRESULT hr = m_os->CreateDpc(&m_dpc);
        if (FAILED(hr) || m_dpc == nullptr) {
            m_dpc = nullptr;
            return FAILED(hr) ? hr : E_FAIL;
        }
        if (!m_gate.Init(m_os)) return E_FAIL;
        m_gateReady = true;
        if (FAILED(m_os->CreateSpinLock(&m_pendingLock, nullptr)) || m_pendingLock == nullptr) {
            m_pendingLock = nullptr;
            return E_FAIL;
        }
        m_running = 0;
        return S_OK;
    }

    // ITvUnknown, shared by the faces.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ITvUnknown || iid == IID_ITvFeatureSet) {
            *out = static_cast<ITvFeatureSet*>(this);
        } else if (iid == IID_ITvExplicit) {
            *out = static_cast<ITvExplicit*>(this);
        } else if (iid == IID_IasPowerNotify) {
            *out = static_cast<IasPowerNotify*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_os->InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = m_os->InterlockedDecrement(&m_refs);
        if (left == 0) DeletingDestructor(1);
        return left;
    }

    // ITvFeatureSet
    HRESULT STDMETHODCALLTYPE QuerySupport(ULONG index, GUID& feature, ULONG& size) override
    {
        return CoreQuerySupport(kFeatureList, ROWS, index, feature, size);
    }
    HRESULT STDMETHODCALLTYPE SetFeature(GUID feature, Property_Value_Format* value) override
    {
        const int row = Row(feature);
        // A record shorter than the row's value is refused: nothing is read
        // past its end.
        if (row < 0 || value == nullptr || value->data == nullptr || value->size < kFeatureList[row].size)
            return E_FAIL;
        RtlCopyMemory(Field(row), value->data, kFeatureList[row].size);
        if (!m_committed || row != ROW_CONTROL) return S_OK;
        if (m_enable == 0) return E_FAIL;
        return m_control != 0 ? _SwitchOn() : _SwitchOff();
    }
    HRESULT STDMETHODCALLTYPE GetFeature(GUID feature, Property_Value_Format* value) override
    {
        const int row = Row(feature);
        if (row < 0 || (row == ROW_CONTROL && m_enable == 0)) return E_FAIL;
        if (value == nullptr || value->data == nullptr || value->size < kFeatureList[row].size) return E_FAIL;
        RtlCopyMemory(value->data, Field(row), kFeatureList[row].size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConnection(GUID* list, ULONG count) override
    {
        if (count > 1) return E_FAIL;
        if (count == 1 && list != nullptr) m_connection = list[0];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CommitFeature(enFMgrInitialState state) override
    {
        if (state != FMGR_STATE_FINAL) {
            // A second commit resolves afresh: what the first resolved goes.
            CoreDrop(m_waveIn);
            CoreDrop(m_waveOut);
            CoreDrop(m_ac3);
            CoreDrop(m_digital);
            m_waveIn = static_cast<IhaWaveInDevice*>(
                CoreResolve(m_device, m_renderer, m_rendererName, m_connection, IID_IhaWaveInDevice));
            m_waveOut = static_cast<IhaWaveOutDevice*>(Resolve(ROW_WAVEOUT, IID_IhaWaveOutDevice));
            m_ac3 = static_cast<IhaAC3Device*>(Resolve(ROW_SWAC3, IID_IhaAC3Device));
            m_digital = static_cast<IhaDigitalDevice*>(Resolve(ROW_DIGITAL, IID_IhaDigitalDevice));
            return S_OK;
        }
        if (m_waveIn == nullptr || m_waveOut == nullptr || m_ac3 == nullptr || m_digital == nullptr) return E_FAIL;
        m_committed = 1;
        if (m_enable != 0 && m_control != 0 && m_stream == nullptr) {
            HRESULT hr = _CreateStream();
            if (FAILED(hr)) return hr;
            _Advise();
        }
        // The first status event starts decoding.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetRenderer(GUID renderer, WCHAR* name) override
    {
        m_renderer = renderer;
        CoreKeepRendererName(m_rendererName, name);
        return S_OK;
    }
    void STDMETHODCALLTYPE DeletingDestructor(UINT flags) override
    {
        this->~CasSPDIFDecoderDevice();
        if (flags & 1) operator delete(this);
    }

    // ITvExplicit
    HRESULT STDMETHODCALLTYPE Shutdown() override
    {
        _Unadvise();
        _QuiesceChecks();
        _CancelDpc();
        CoreDrop(m_digital);
        _DeleteStream();
        return S_OK;
    }

    // IasPowerNotify
    HRESULT STDMETHODCALLTYPE PowerChangeNotify(HAPOWERSTATE state) override
    {
        if (state == m_power) return S_OK;
        if (m_power == HAPOWER_D3) {
            if (m_committed && m_enable != 0 && m_control != 0 && m_stream == nullptr) {
                if (FAILED(_CreateStream())) return S_OK;  // the state stays
                _Advise();
            }
            if (m_stream != nullptr && !m_running) _StatusCheck();
        } else if (state == HAPOWER_D3) {
            _Unadvise();
            _DeleteStream();
        }
        m_power = state;
        return S_OK;
    }

    // ISpdifStatusChangeNotifySink
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG, ULONG, PVOID) override
    {
        if (!m_committed || m_dpc == nullptr || m_pendingLock == nullptr) return S_OK;
        m_os->AcquireSpinLock(m_pendingLock);
        const bool schedule = m_pending == 0;
        if (schedule) m_pending = 1;
        m_os->ReleaseSpinLock(m_pendingLock);
        if (!schedule) return S_OK;  // a check is on its way: this event is in it
        // A deferred call is scheduled at DISPATCH_LEVEL.
        KIRQL old = PASSIVE_LEVEL;
        const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
        if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
        const HRESULT hr = m_os->ScheduleDpc(m_dpc, &StatusChangeDpc, this);
        if (raise) KeLowerIrql(old);
        if (FAILED(hr)) m_pending = 0;
        return S_OK;
    }

    // For the tests.
    CSpdifDecodeStream* Stream() const { return m_stream; }
    bool Running() const { return m_running != 0; }
    bool Pending() const { return m_pending != 0; }
    ULONG Cookie() const { return m_cookie; }

private:
    ~CasSPDIFDecoderDevice()
    {
        _Unadvise();
        _QuiesceChecks();
        _CancelDpc();
        _DeleteStream(false);
        CoreDrop(m_digital);
        CoreDrop(m_waveOut);
        CoreDrop(m_waveIn);
        CoreDrop(m_ac3);
        if (m_gateReady) m_gate.Destroy();
        if (m_pendingLock != nullptr) m_os->DestroySpinLock(m_pendingLock);
        m_device->Release();
        m_os->Release();
    }

    static int Row(REFGUID feature) { return CoreFeatureRowOf(kFeatureList, ROWS, feature); }
    void* Field(int row)
    {
        switch (row) {
        case ROW_CONTROL:
            return &m_control;
        case ROW_ENABLE:
            return &m_enable;
        default:
            return &m_references[row];
        }
    }
    void* Resolve(int row, REFIID iid) { return CoreResolve(m_device, m_references[row], iid); }

    HRESULT _CreateStream()
    {
        auto* stream = new CSpdifDecodeStream(m_os, m_waveIn, m_ac3, m_waveOut);
        if (stream == nullptr) return E_OUTOFMEMORY;
        // A stream whose Init fails is kept (and deleted with the rest).
        m_stream = stream;
        return stream->Init();
    }
    // Deletes the decode stream with the status checks held off; reopen
    // lets them run again afterwards (they find no stream). *lost, when
    // asked, tells whether the stream lost captured input.
    void _DeleteStream(bool reopen = true, bool* lost = nullptr)
    {
        if (m_stream == nullptr) return;
        // No status check runs on the stream from here on.
        _QuiesceChecks();
        if (m_running) m_stream->Stop();
        if (lost != nullptr) *lost = m_stream->Lost();
        m_running = 0;
        delete m_stream;
        m_stream = nullptr;
        if (reopen && m_gateReady) m_gate.Open();
    }
    // Takes a scheduled check off the queue and frees the deferred call;
    // later events schedule nothing. The gate is closed first, so a check
    // already running has ended.
    void _CancelDpc()
    {
        if (m_dpc != nullptr) m_os->DestroyDpc(m_dpc);
        m_dpc = nullptr;
        m_pending = 0;
    }
    // Closes the gate of the deferred status check and waits for a check
    // running on another thread.
    void _QuiesceChecks()
    {
        if (m_gateReady) m_gate.Close();
    }
    void _Advise()
    {
        if (m_digital != nullptr && m_cookie == 0 && !m_advised) {
            ULONG cookie = 0;
            if (SUCCEEDED(m_digital->AdviseSink(this, this, &cookie))) {
                m_cookie = cookie;
                m_advised = true;
            }
        }
    }
    void _Unadvise()
    {
        if (m_advised && m_digital != nullptr) m_digital->UnadviseSink(m_cookie);
        m_advised = false;
        m_cookie = 0;
    }
    HRESULT _SwitchOn()
    {
        if (m_stream == nullptr) {
            HRESULT hr = _CreateStream();
            if (FAILED(hr)) return hr;
            _Advise();
        }
        if (!m_running) _StatusCheck();
        return S_OK;
    }
    // Switched off, the decoding ends: one that lost captured input on its
    // way to the decoder (whose memory was short) says so.
    HRESULT _SwitchOff()
    {
        _Unadvise();
        bool lost = false;
        _DeleteStream(true, &lost);
        m_running = 0;
        return lost ? E_OUTOFMEMORY : S_OK;
    }

    static void STDMETHODCALLTYPE StatusChangeDpc(void* context)
    {
        auto* self = static_cast<CasSPDIFDecoderDevice*>(context);
        // A closed gate: the object is shutting down and clears the flag.
        if (!self->m_gateReady || !self->m_gate.Enter()) return;
        self->_StatusCheck();
        self->m_gate.Leave();
    }

    // One check at a time: a check that finds one running leaves its turn
    // to it, and the running one goes round once more.
    void _StatusCheck()
    {
        if (InterlockedIncrement(&m_checking) != 1) return;
        for (;;) {
            m_pending = 0;
            _CheckOnce();
            if (InterlockedDecrement(&m_checking) == 0) return;
            InterlockedExchange(&m_checking, 1);
        }
    }

    void _CheckOnce()
    {
        // Without a decode stream there is nothing to start or stop.
        if (m_stream == nullptr || m_digital == nullptr) return;
        ULONG state = 0, status = 0;
        if (!m_running) {
            m_input = kInput;
            if (FAILED(m_digital->GetInputState(m_input, &state)) ||
                FAILED(m_digital->GetChannelStatus(m_input, &status)))
                return;
            if ((state & HASPDIF_STATE_DECODABLE) && status != HASPDIF_STATUS_UNAVAILABLE &&
                (status & HASPDIF_STATUS_DATA) && SUCCEEDED(m_stream->Start(m_input)))
                m_running = 1;
        } else {
            const bool stateOk = SUCCEEDED(m_digital->GetInputState(m_input, &state));
            const bool statusOk = SUCCEEDED(m_digital->GetChannelStatus(m_input, &status));
            if (!stateOk || !statusOk || !(state & HASPDIF_STATE_DECODABLE) || !(status & HASPDIF_STATUS_DATA) ||
                status == HASPDIF_STATUS_UNAVAILABLE) {
                m_stream->Stop();
                m_running = 0;
            }
        }
    }

    ITvDevice* m_device;
    IasOSSrv* m_os;
    IhaWaveInDevice* m_waveIn = nullptr;
    IhaWaveOutDevice* m_waveOut = nullptr;
    IhaAC3Device* m_ac3 = nullptr;
    IhaDigitalDevice* m_digital = nullptr;
    CSpdifDecodeStream* m_stream = nullptr;
    GUID m_renderer = {};
    WCHAR m_rendererName[TV_RENDERER_NAME_CHARS + 1] = {};
    GUID m_connection = {};
    TvRendererReference m_references[4] = {};
    HAPOWERSTATE m_power = HAPOWER_D0;
    ULONG m_committed = 0;
    ULONG m_control = 0;
    ULONG m_enable = 0;
    volatile ULONG m_running = 0;
    ULONG m_cookie = 0;
    bool m_advised = false;
    void* m_dpc = nullptr;
    volatile ULONG m_pending = 0;
    ULONG m_input = kInput;
    ULONG m_refs = 0;
    CallGate m_gate;
    bool m_gateReady = false;
    void* m_pendingLock = nullptr;
    LONG m_checking = 0;
};

}  // namespace

HRESULT CreateDevice_SpdifDecoder(ITvDevice* device, IasOSSrv* os, ITvUnknown*, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr || os == nullptr) return E_INVALIDARG;
    auto* decoder = new CasSPDIFDecoderDevice(device, os);
    if (decoder == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = decoder->Init();
    if (FAILED(hr)) {
        decoder->DeletingDestructor(1);
        return hr;
    }
    return decoder->QueryInterface(IID_ITvUnknown, out);
}
