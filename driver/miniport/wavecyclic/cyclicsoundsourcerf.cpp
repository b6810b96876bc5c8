// CCyclicSoundSourceRF: the wave-cyclic stream's render source with 3D. The
// cyclic buffer is the sound of the room-effects engine's buffer source,
// whose voices play it in place; every write the port makes (data or
// silence) is reported to the engine as a rewritten range. The source also
// estimates how long the client's data lasts once the port has started
// writing silence, so that a controller can pick a stream to take a voice
// from.
#include "cyclicsoundsource.h"
#include "roomfx.h"
#include "roomfxbuffer.h"
#include "soundemitter.h"
#include "tvnew.h"
#include "wavefpu.h"

namespace {

class CCyclicSoundSourceRF final : public CCyclicSoundSource {
public:
    explicit CCyclicSoundSourceRF(IUnknown* outer) : CCyclicSoundSource(outer, false)
    {
        KeInitializeSpinLock(&m_counterLock);
        KeInitializeSpinLock(&m_engineLock);
    }

    NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG rate) override { return EngineSetSampleRate(m_engineSource, rate); }
    NTSTATUS STDMETHODCALLTYPE Commit() override { return EngineCommit(m_engineSource, m_emitters); }
    ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() override;
    CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() override { return m_engineSource; }

    NTSTATUS Init(IWaveDevice* device, ULONG pin, BOOLEAN capture, KSDATAFORMAT* format, IDmaChannel* master,
                  WAVE_NOTIFICATION_ROUTINE notify, void* context, CSoundEmitterManager* emitters) override
    {
        m_emitters = emitters;
        return CCyclicSoundSource::Init(device, pin, capture, format, master, notify, context, emitters);
    }
    BOOLEAN RequireEmitter() override { return TRUE; }
    NTSTATUS GetPosition(ULONG* position) override;
    void Silence(PVOID buffer, ULONG byteCount) override;
    void STDMETHODCALLTYPE CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;

    static void RFSoundSourceCallbackRoutine(ULONG type, ULONG code, void* pointer, void* context);

protected:
    ~CCyclicSoundSourceRF() { OnStop(); }
    IhaWaveOutCommon* LevelTarget() override { return nullptr; }
    HRESULT HwSetFormat(HAWAVEFORMAT* format) override { return EngineSetFormat(m_engineSource, format); }
    void ApplySendLevel(ULONG position, ULONG, LONGLONG level) override
    {
        ApplyEngineLevel(m_engineSource, position, level, m_emitters);
    }
    NTSTATUS OnAcquire() override;
    void OnStop() override;
    NTSTATUS OnRun() override;
    void OnPause() override;

private:
    // The port's service writes and reads positions while a stop may take
    // the engine source away: these run under m_engineLock, and false
    // means there is no engine source.
    bool LockEngine()
    {
        KeAcquireSpinLock(&m_engineLock, &m_engineIrql);
        if (m_engineSource != nullptr) return true;
        KeReleaseSpinLock(&m_engineLock, m_engineIrql);
        return false;
    }
    void UnlockEngine() { KeReleaseSpinLock(&m_engineLock, m_engineIrql); }
    // The range the port rewrote goes to the engine (which copies it for
    // its delay voices); engine locked.
    void Unlock(PVOID at, ULONG count)
    {
        const ULONG offset = ULONG(static_cast<PUCHAR>(at) - static_cast<PUCHAR>(m_master->SystemAddress()));
        WaveFpuBracket fpu;
        m_engineSource->UnlockBuffer(offset, count);
    }

    CasRFBufferSoundSource* m_engineSource = nullptr;
    CSoundEmitterManager* m_emitters = nullptr;  // the stream's, not owned
    KSPIN_LOCK m_engineLock = 0;                 // m_engineSource against its release
    KIRQL m_engineIrql = PASSIVE_LEVEL;
    // The completion estimate, under m_counterLock.
    KSPIN_LOCK m_counterLock = 0;
    ULONG m_estimate = 0;  // a snapshot was taken
    ULONG m_snapshot = 0;  // bytes written when the port went silent
    ULONG m_written = 0;   // client bytes the port wrote
    ULONG m_restart = 0;   // the next write starts a new count
    ULONG m_silences = 0;  // silence writes since the last data
};

NTSTATUS CCyclicSoundSourceRF::OnAcquire()
{
    CasEnvAudioDevice* engine = m_waveDevice->GetEnvAudioDevice();
    if (engine == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CasRFBufferSoundSource), TV_TAG_OBJECT);
    if (block == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    RtlZeroMemory(block, sizeof(CasRFBufferSoundSource));
    auto* source = new (block) CasRFBufferSoundSource;

    if (!m_extensible && !m_ac3) {
        // 25 ms in whole frames, kept below the buffer's size from 22050 Hz
        // on; slower streams keep the whole buffer.
        const ULONG frame = FrameBytes();
        ULONG size = ULONG(ULONGLONG(m_sampleRate) * frame * 25 / 1000);
        size = (size + frame - 1) / frame * frame;
        const ULONG allocated = m_master->AllocatedBufferSize();
        if (m_sampleRate < 22050)
            size = size > allocated ? size : allocated;
        else
            size = size < allocated ? size : allocated;
        m_master->SetBufferSize(size);
    }
    _HAWAVEBUFFERCONFIG config = {};
    PrepareConfig(&config);
    stHaMappingTag mapping = {m_master->BufferSize(), 0, &m_mapping, 0};
    HAWAVEFORMAT format = {m_sampleRate, WaveDeriveSampleFormat(m_bitsPerSample) | (m_ac3 ? 0x10000UL : 0), m_channels,
                           0};
    WaveFpuBracket fpu;
    if (FAILED(source->Init(engine, &format, &mapping, m_extensible ? 0x80 : 0, FALSE, RFSoundSourceCallbackRoutine,
                            static_cast<ISoundSourceParameters*>(this)))) {
        source->~CasRFBufferSoundSource();
        ExFreePool(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    source->SetLoopState(TRUE);
    source->Commit();
    KIRQL irql;
    KeAcquireSpinLock(&m_engineLock, &irql);
    m_engineSource = source;
    KeReleaseSpinLock(&m_engineLock, irql);
    return STATUS_SUCCESS;
}

void CCyclicSoundSourceRF::OnStop()
{
    // The port's service may still write or read positions: the engine
    // source leaves under its lock before it stops and goes.
    KIRQL irql;
    KeAcquireSpinLock(&m_engineLock, &irql);
    CasRFBufferSoundSource* source = m_engineSource;
    m_engineSource = nullptr;
    KeReleaseSpinLock(&m_engineLock, irql);
    if (source == nullptr) return;
    {
        WaveFpuBracket fpu;
        source->Stop();
        SoundEmittersRelease(m_emitters);
        source->~CasRFBufferSoundSource();
    }
    ExFreePool(source);
    KeAcquireSpinLock(&m_counterLock, &irql);
    m_estimate = m_snapshot = m_written = m_silences = 0;
    KeReleaseSpinLock(&m_counterLock, irql);
}

// The stream's emitters are allocated voices before the engine source
// plays, and must report them playing after.
NTSTATUS CCyclicSoundSourceRF::OnRun()
{
    if (m_engineSource == nullptr || FrameBytes() == 0) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG frames = ULONG(ULONGLONG(m_interval) * m_sampleRate / 1000);
    const ULONG bufferFrames = m_master->BufferSize() / FrameBytes();
    if (frames > bufferFrames) frames = bufferFrames;
    WaveFpuBracket fpu;
    m_engineSource->SetNotificationFrequency(frames);
    return SoundEmittersStart(m_emitters, m_engineSource);
}

void CCyclicSoundSourceRF::OnPause()
{
    // Pausing after the port began writing silence: the client ran dry, and
    // what it wrote last is what is left to play.
    KIRQL irql;
    KeAcquireSpinLock(&m_counterLock, &irql);
    if (m_silences > 0) {
        if (!m_estimate) m_snapshot = m_written;
        m_estimate = 1;
        m_restart = 1;
    }
    KeReleaseSpinLock(&m_counterLock, irql);
    if (m_engineSource == nullptr) return;
    WaveFpuBracket fpu;
    m_engineSource->Pause();
    SoundEmittersRelease(m_emitters);
}

ULONGLONG STDMETHODCALLTYPE CCyclicSoundSourceRF::EstimatedTimeToCompletion()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_counterLock, &irql);
    const bool estimate = m_estimate != 0;
    LONGLONG remaining = LONGLONG(m_snapshot) - LONGLONG(m_written);
    KeReleaseSpinLock(&m_counterLock, irql);
    if (!estimate) return ~0ULL;
    if (remaining < 0) remaining = 0;
    NormalizePhysicalPosition(&remaining);
    return ULONGLONG(remaining);
}

NTSTATUS CCyclicSoundSourceRF::GetPosition(ULONG* position)
{
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    *position = 0;
    if (LockEngine()) {
        *position = m_engineSource->GetPlaybackPosition();
        UnlockEngine();
    }
    return STATUS_SUCCESS;
}

void CCyclicSoundSourceRF::Silence(PVOID buffer, ULONG byteCount)
{
    if (!LockEngine()) return;
    RtlFillMemory(buffer, byteCount, m_bitsPerSample == 8 ? 0x7F : 0x00);
    Unlock(buffer, byteCount);
    UnlockEngine();
    KIRQL irql;
    KeAcquireSpinLock(&m_counterLock, &irql);
    ++m_silences;
    KeReleaseSpinLock(&m_counterLock, irql);
}

void STDMETHODCALLTYPE CCyclicSoundSourceRF::CopyTo(PVOID destination, PVOID source, ULONG byteCount)
{
    if (!LockEngine()) return;
    m_master->CopyTo(destination, source, byteCount);
    Unlock(destination, byteCount);
    UnlockEngine();
    KIRQL irql;
    KeAcquireSpinLock(&m_counterLock, &irql);
    m_silences = 0;
    if (m_restart) {
        m_restart = 0;
        m_written = 0;
    }
    m_written += byteCount;
    KeReleaseSpinLock(&m_counterLock, irql);
}

void CCyclicSoundSourceRF::RFSoundSourceCallbackRoutine(ULONG type, ULONG code, void*, void* context)
{
    // The notification position reached: the port serves the stream.
    if (type != RFCBK_SOURCE || code != 2 || context == nullptr) return;
    static_cast<CCyclicSoundSourceRF*>(static_cast<ISoundSourceParameters*>(context))->Notify();
}

}  // namespace

CCyclicSoundSource* NewCyclicSoundSourceRF() { return PcNewObject<CCyclicSoundSourceRF>(NonPagedPool, nullptr); }
