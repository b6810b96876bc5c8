// CasRFBufferSoundSource and its buffer taps.
#include "roomfxbuffer.h"

#include <new>

#include "roomfx.h"
#include "roomfxtaplist.h"

namespace {

const ULONG kMaxRate = 192000;
const ULONG kNotifyParameter = 5000;
// The copy walk runs every 10 ms (480 frames of the hardware's 48 kHz).
const ULONG kCopyPeriodFrames = 480;
// Buffer flags of a voice: 0x1820 always, 0x400 more for a delay voice,
// whose memory comes from IhaBufferDynamicMapping.
const ULONG kBufferFlags = 0x1820;
const ULONG kDelayBufferFlags = 0x1C20;

ULONGLONG Value(const HATIME& t) { return (ULONGLONG(t.High) << 32) | t.Low; }

}  // namespace

// A voice of a buffer source on one hardware wave-out buffer. A delay tap
// is the same object playing the source's buffer cycle instead of the
// owner's memory.
class FastBufferTap : public BufferTap {
public:
    FastBufferTap(CasRFBufferSoundSource* source, ULONG channels, ULONG select, ULONG priority, RFCALLBACK callback,
                  void* context);
    ~FastBufferTap() override { _ReleaseBuffer(); }

    void Destroy() override;
    BOOL Commit() override;
    virtual ULONG IsDelayTap() const { return 0; }

    HRESULT Play();
    HRESULT Pause();
    HRESULT Stop();
    HRESULT UpdateBuffer(ULONG offset, ULONG length)
    {
        if (m_buffer != nullptr) m_buffer->UpdateBuffer(offset, length);
        return S_OK;
    }
    // Bytes of the source's layout.
    ULONG GetPlaybackPosition();
    ULONG GetSampleFrameCounter()
    {
        return m_buffer != nullptr && m_voiceState == RFTAP_VOICE_ON ? m_buffer->GetSampleFrameCounter() : 0;
    }
    // Bytes of the source's layout.
    void SetPlaybackPosition(ULONG bytes)
    {
        const ULONG frame = m_source->FrameSize();
        if (m_buffer != nullptr && m_voiceState == RFTAP_VOICE_ON && frame != 0)
            m_buffer->SetPlaybackPosition(bytes / frame * m_frameSize);
    }
    void SetLoopState(BOOL loop)
    {
        if (m_buffer != nullptr && m_voiceState == RFTAP_VOICE_ON) m_buffer->SetLoopState(loop ? 1 : 0);
    }
    void ChangeSampleRate(ULONG rate);
    virtual void ChangeSampleFormat(ULONG format);
    virtual void ChangeNumChannels(ULONG channels);
    void ChangeSourceVolume(ULONG c, float gain)
    {
        if (c < m_channels) m_records[c].SourceGain = gain;
    }
    BOOL IsFrontier() const { return m_playState == 3 && m_voiceState == RFTAP_VOICE_ON; }

    FastBufferTap* m_next = nullptr;  // the source's tap list
    ULONG m_destroyed = 0;
    ULONG m_frameSize = 0;
    IhaWaveOutBuffer* m_buffer = nullptr;
    IhaBufferDynamicMapping* m_mapping = nullptr;  // delay taps
    CasRFBufferSoundSource* m_source;
    ULONG m_rate;
    ULONG m_hwChannels;  // channels of the buffer (the records stay as made)

protected:
    virtual HRESULT _createBuffer();
    // Makes the buffer, playing frames of frameSize bytes, and sets it going
    // where the source is: its position, region, loop state and counter.
    HRESULT _CreateOn(HAWAVEBUFFERCONFIG* config, bool ac3, ULONG frameSize);
    // The buffer plays from frame `position` of the source over the
    // source's region, in frames of the buffer.
    void _SetPositions(ULONG position);
    void _FillConfig(HAWAVEBUFFERCONFIG* config, ULONG rate, ULONG format, ULONG channels, ULONG flags) const;
    // Pauses, drops and makes the buffer again, playing on when it played.
    void _RecreateBuffer();
    void _ReleaseBuffer();
    static void STDMETHODCALLTYPE BufferCallback(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message);
};

class DelayBufferTap final : public FastBufferTap {
public:
    using FastBufferTap::FastBufferTap;
    ULONG IsDelayTap() const override { return 1; }
    // The cycle's layout never changes: a new sound layout gives a new copy
    // of another length, which the voice plays on from the same place.
    void ChangeSampleFormat(ULONG) override;
    void ChangeNumChannels(ULONG) override {}

protected:
    HRESULT _createBuffer() override;
};

// ---------------------------------------------------------------------------
// Taps

FastBufferTap::FastBufferTap(CasRFBufferSoundSource* source, ULONG channels, ULONG select, ULONG priority,
                             RFCALLBACK callback, void* context)
    : m_source(source),
      m_rate(source->m_rate),
      m_hwChannels(channels & 0xFF)
{
    m_priority = m_requestedPriority = priority;
    m_callback = callback;
    m_context = context;
    InitChannels(channels, select, source->Engine()->SendsPerVoice(), source->m_gains);
    m_multichannel = RFMultichannel(source->m_channels, source->m_format, source->m_flags, select) ? 1 : 0;
}

void FastBufferTap::_FillConfig(HAWAVEBUFFERCONFIG* config, ULONG rate, ULONG format, ULONG channels, ULONG flags) const
{
    const ULONG low = m_source->m_flags & 0xFF;
    *config = {};
    config->Reserved1 = LONG(m_priority);
    config->SampleRate = rate;
    config->SampleFormat = format & ~0x10000UL;
    config->Channels = channels & 0xFF;
    config->Flags = ((m_source->m_flags & ~0xFFUL) | (m_multichannel ? (low | 0x80) : (low & 0x7F))) | flags;
    config->ChannelMask = m_multichannel ? m_select : 0;
    config->Mapping = m_source->Mapping();
}

HRESULT FastBufferTap::_CreateOn(HAWAVEBUFFERCONFIG* config, bool ac3, ULONG frameSize)
{
    HAWAVEBUFFERCONFIG* configs[1] = {config};
    IhaWaveOutBuffer* buffer = nullptr;
    HRESULT hr;
    PVOID routine = reinterpret_cast<PVOID>(BufferCallback);
    if (ac3) {
        IhaAC3Device* device = m_source->Engine()->AC3();
        if (device == nullptr) return E_FAIL;
        hr = device->CreateBuffers(1, configs, routine, 0, &buffer);
    } else {
        IhaWaveOutDevice* device = m_source->Engine()->WaveOut();
        if (device == nullptr) return E_FAIL;
        hr = device->CreateBuffers(1, configs, routine, 0, &buffer);
    }
    if (FAILED(hr) || buffer == nullptr) return E_FAIL;
    // Where the source is, asked before the voice holds the new buffer (a
    // frontier voice making its buffer again would answer from it).
    const ULONG frame = m_source->FrameSize();
    const ULONG position = frame != 0 ? m_source->GetPlaybackPosition() / frame : 0;
    const ULONG counter = m_source->GetSampleFrameCounter();
    m_buffer = buffer;
    m_frameSize = frameSize;
    m_buffer->SetUserData(ULONG_PTR(this));
    m_buffer->SetLoopState(m_source->Looping());
    _SetPositions(position);
    m_buffer->SetSampleFrameCounter(counter);
    return S_OK;
}

void FastBufferTap::_SetPositions(ULONG position)
{
    const ULONG f = m_frameSize;
    m_buffer->SetRegionStart(m_source->RegionStartFrame() * f);
    m_buffer->SetLoopEnd(m_source->LoopEndFrame() * f);
    m_buffer->SetPlayEnd(m_source->PlayEndFrame() * f);
    m_buffer->SetPlaybackPosition(position * f);
}

HRESULT FastBufferTap::_createBuffer()
{
    const ULONG format = m_source->m_requestedFormat;
    HAWAVEBUFFERCONFIG config;
    _FillConfig(&config, m_source->m_requestedRate, format, m_hwChannels, kBufferFlags);
    config.Ac3 = format & 0x10000UL;
    return _CreateOn(&config, config.Ac3 != 0, m_source->FrameSize());
}

HRESULT DelayBufferTap::_createBuffer()
{
    // A 16-bit mono voice over the cycle: it has no memory until it is
    // mapped onto the cycle's pages (Play). Its length is that of the
    // longest copy the sound can have (one byte a frame), so that it plays
    // on over the copy of any later layout; its region bounds the copy.
    HAWAVEBUFFERCONFIG config;
    m_channels = 1;
    _FillConfig(&config, m_source->m_rate, 32, 1, kDelayBufferFlags);
    const ULONG bytes = m_source->SoundBytes();
    config.Mapping = {bytes <= 0x7FFFFFFFUL ? bytes * 2 : 0xFFFFFFFEUL, 0, nullptr, 0};
    return _CreateOn(&config, false, 2);
}

void DelayBufferTap::ChangeSampleFormat(ULONG)
{
    if (m_buffer == nullptr) return;
    // The new copy's pages are there (the old ones are freed after this):
    // the voice moves onto them and keeps its place in the sound, which the
    // source has in frames of the new layout.
    BufferCycle* cycle = m_source->Cycle().Cycle();
    if (m_mapping != nullptr && cycle != nullptr && cycle->Pages != nullptr)
        m_mapping->SetMapping(HABUFFER_MAPPING_PAGERUN, &cycle->Pages);
    _SetPositions(m_source->CurrentFrame());
}

void FastBufferTap::_ReleaseBuffer()
{
    if (m_mapping != nullptr) m_mapping->Release();
    m_mapping = nullptr;
    if (m_buffer != nullptr) {
        m_buffer->Stop();
        m_buffer->Release();
    }
    m_buffer = nullptr;
}

void FastBufferTap::_RecreateBuffer()
{
    const bool playing = m_playState == 3;
    if (playing) m_buffer->Pause();
    _ReleaseBuffer();
    if (FAILED(_createBuffer())) return;
    if (playing) Play();
}

BOOL FastBufferTap::Commit()
{
    if (m_requestedPriority != m_priority) {
        m_priority = m_requestedPriority;
        if (m_buffer != nullptr) m_buffer->SetPriority(m_priority);
    }
    if (m_requestedVoiceState != m_voiceState) {
        if (m_requestedVoiceState == RFTAP_VOICE_ON) {
            if (m_buffer == nullptr) {
                if (FAILED(_createBuffer())) return FALSE;
            }
            m_voiceState = RFTAP_VOICE_ON;
            if (m_source->Playing()) Play();
        } else {
            if (m_requestedVoiceState == RFTAP_VOICE_MONITOR && m_source->Playing() && m_source->IsFrontierTap(this))
                m_source->_HandOver(this);
            _ReleaseBuffer();
        }
        m_voiceState = m_requestedVoiceState;
        m_source->_updateFrontierTap();
        m_source->_updateCurrentFramePos();
    }
    if (m_buffer == nullptr) return TRUE;
    const ULONGLONG now = CasEnvAudioDevice::TimeStamp();
    for (ULONG c = 0; c < m_channels; ++c) m_buffer->SetSoundParams2(c, UpdateChannel(c, m_source->Engine(), now));
    m_dirtyChannels = 0;
    return TRUE;
}

HRESULT FastBufferTap::Play()
{
    m_playState = 3;
    if (m_voiceState > 0 && m_callback != nullptr) m_callback(RFCBK_TAP, 2, nullptr, m_context);
    if (m_voiceState != RFTAP_VOICE_ON) return S_OK;
    if (m_buffer == nullptr) {
        HRESULT hr = _createBuffer();
        if (FAILED(hr)) return hr;
    }
    if (IsDelayTap()) {
        BufferCycle* cycle = m_source->Cycle().Cycle();
        if (m_mapping == nullptr &&
            FAILED(m_buffer->QueryInterface(IID_IhaBufferDynamicMapping, reinterpret_cast<void**>(&m_mapping))))
            m_mapping = nullptr;
        if (m_mapping != nullptr && cycle != nullptr && cycle->Pages != nullptr)
            m_mapping->SetMapping(HABUFFER_MAPPING_PAGERUN, &cycle->Pages);
    } else {
        m_frameSize = m_source->FrameSize();
    }
    return m_buffer->Play();
}

HRESULT FastBufferTap::Pause()
{
    m_playState = 1;
    if (m_voiceState == RFTAP_VOICE_ON && m_buffer != nullptr) m_buffer->Pause();
    if (m_voiceState > 0 && m_callback != nullptr) m_callback(RFCBK_TAP, 3, nullptr, m_context);
    return S_OK;
}

HRESULT FastBufferTap::Stop()
{
    m_playState = 0;
    HRESULT hr = S_OK;
    if (m_voiceState == RFTAP_VOICE_ON && m_buffer != nullptr) hr = m_buffer->Stop();
    if (m_callback != nullptr) m_callback(RFCBK_TAP, 3, nullptr, m_context);
    return hr;
}

ULONG FastBufferTap::GetPlaybackPosition()
{
    const ULONG frame = m_source->FrameSize();
    if (m_voiceState == RFTAP_VOICE_ON && m_buffer != nullptr && m_frameSize != 0)
        return ULONG(ULONGLONG(m_buffer->GetPlaybackPosition()) / m_frameSize * frame);
    return m_source->_updateCurrentFramePos() * frame;
}

void FastBufferTap::ChangeSampleRate(ULONG rate)
{
    m_rate = rate > kMaxRate ? kMaxRate : rate;
    if (m_buffer != nullptr && m_voiceState == RFTAP_VOICE_ON) m_buffer->SetSampleRate(m_rate);
}

void FastBufferTap::ChangeSampleFormat(ULONG format)
{
    if (m_buffer != nullptr) {
        HAWAVEFORMAT f = {};
        m_buffer->GetFormat(&f);
        f.SampleFormat = format & ~0x10000UL;
        m_buffer->SetFormat(&f);
    }
    m_multichannel = RFMultichannel(m_source->m_requestedChannels & 0xFF, format, m_source->m_flags, m_select) ? 1 : 0;
}

void FastBufferTap::ChangeNumChannels(ULONG channels)
{
    m_hwChannels = channels & 0xFF;
    if (m_buffer != nullptr) _RecreateBuffer();
}

void FastBufferTap::Destroy()
{
    m_requestedVoiceState = RFTAP_VOICE_OFF;
    Commit();
    _ReleaseBuffer();
    m_destroyed = 1;
    ResetChans();
    m_source->_TapDestroyed(this);
}

void STDMETHODCALLTYPE FastBufferTap::BufferCallback(IhaWaveOutBuffer* buffer, HAWODMESSAGETYPE message)
{
    auto* tap = reinterpret_cast<FastBufferTap*>(ULONG_PTR(buffer->GetUserData()));
    if (tap == nullptr) return;
    switch (ULONG(message)) {
    case 0:  // the hardware took the voice away
        tap->m_source->_NotifyResourceRipOff();
        if (tap->m_voiceState > 0 && tap->m_callback != nullptr) tap->m_callback(RFCBK_TAP, 1, nullptr, tap->m_context);
        if (tap->m_buffer != nullptr) {
            tap->m_requestedVoiceState = RFTAP_VOICE_MONITOR;
            tap->Commit();
        }
        break;
    case 4:
        if (tap->m_voiceState > 0 && tap->m_callback != nullptr) tap->m_callback(RFCBK_TAP, 4, nullptr, tap->m_context);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The source

CasRFBufferSoundSource::~CasRFBufferSoundSource()
{
    if (m_copyTimeout != nullptr) {
        m_copyTimeout->Stop();
        m_copyTimeout->Release();
    }
    if (m_notifyTimeout != nullptr) {
        m_notifyTimeout->Stop();
        m_notifyTimeout->Release();
    }
    m_tapList.Destroy();
    m_cycle.Destroy();
    if (m_engine == nullptr) return;
    IasOSSrv* os = m_engine->OSSrv();
    void* const locks[] = {m_notifyLock, m_frameLock};
    for (void* lock : locks)
        if (lock != nullptr) os->DestroySpinLock(lock);
}

HRESULT CasRFBufferSoundSource::Init(CasEnvAudioDevice* engine, HAWAVEFORMAT* format, stHaMappingTag* mapping,
                                     ULONG flags, BOOL word, RFCALLBACK callback, void* context)
{
    if (engine == nullptr || format == nullptr || mapping == nullptr) return E_POINTER;
    const auto* record = static_cast<const HAMAPPINGRECORD*>(mapping->Pages);
    // The clock and the step divide by the rate; the memory must hold the
    // whole sound.
    if (format->SampleRate == 0 || (format->Channels & 0xFF) == 0 || mapping->Offset != 0 || record == nullptr ||
        record->SystemAddress == nullptr || record->Length < mapping->Size)
        return E_INVALIDARG;
    m_engine = engine;
    m_rate = m_requestedRate = format->SampleRate;
    m_format = m_requestedFormat = format->SampleFormat;
    m_channels = m_requestedChannels = format->Channels & 0xFF;
    m_mapping = *mapping;
    m_data = static_cast<const unsigned char*>(record->SystemAddress);
    m_flags = flags;
    m_word = word;
    m_callback = callback;
    m_context = context;
    m_capsFlags = engine->Caps().Flags;
    m_clock.rate = m_rate;
    m_clock.ticksPerSecond = CasEnvAudioDevice::kHardwareTicksPerSecond;
    m_clock.step = 0xFFFFFFFFULL / m_rate;
    _computeFrameSize();
    if (m_frameSize == 0 || m_mapping.Size < m_frameSize) return E_INVALIDARG;

    // Every lock is taken at DISPATCH_LEVEL, where the hardware's
    // callbacks arrive.
    IasOSSrv* os = engine->OSSrv();
    HRESULT hr = m_tapList.Init(engine);
    if (FAILED(hr)) return hr;
    void** const locks[] = {&m_notifyLock, &m_frameLock};
    for (void** lock : locks) {
        hr = os->CreateSpinLock(lock, nullptr);
        if (FAILED(hr)) {
            *lock = nullptr;
            return hr;
        }
    }
    if (FAILED(m_cycle.Create(os, m_mapping.Size))) return E_FAIL;
    _setCycleSound();
    IhaTimerMgr* timer = engine->TimerMgr();
    if (timer == nullptr || FAILED(timer->CreateTimeout(&m_copyTimeout)) || m_copyTimeout == nullptr) {
        m_copyTimeout = nullptr;
        return E_FAIL;
    }
    m_copyTimeout->SetPeriod(kCopyPeriodFrames, CasEnvAudioDevice::kHardwareTicksPerSecond, kNotifyParameter);
    m_copyTimeout->SetCallback(reinterpret_cast<PVOID>(_timerCallback), 1, this);
    SetSampleFrameCounter(0);
    return S_OK;
}

void CasRFBufferSoundSource::_computeFrameSize()
{
    m_frameSize = RFBytesPerSample(m_requestedFormat) * (m_requestedChannels & 0xFF);
    const ULONG frames = SoundFrames();
    m_window.start = 0;
    m_window.length = frames;
    m_window.playEnd = frames;
    m_window.loopEnd = frames;
}

void CasRFBufferSoundSource::_setCycleSound()
{
    m_cycle.SetSound(m_data, SoundFrames(), m_frameSize, m_requestedFormat & ~0x10000UL, m_requestedChannels & 0xFF);
}

HRESULT CasRFBufferSoundSource::_initializeCyclePages()
{
    if (!m_cycle.NeedsPages()) return S_OK;
    if (FAILED(m_cycle.InitializePages())) return E_FAIL;
    m_cycle.CopyPages(0, m_cycle.Cycle()->InUse);
    return S_OK;
}

// ---- tap list

void CasRFBufferSoundSource::_updateFrontierTap() { m_tapList.UpdateFrontier(); }

void CasRFBufferSoundSource::_TapDestroyed(FastBufferTap* tap)
{
    if (tap->IsDelayTap() && m_delayTaps > 0) --m_delayTaps;
    if (m_tapList.IsFrontier(tap)) _updateFrontierTap();
}

void CasRFBufferSoundSource::_NotifyResourceRipOff()
{
    if (m_callback != nullptr) m_callback(RFCBK_SOURCE, 3, nullptr, m_context);
}

HRESULT CasRFBufferSoundSource::CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority,
                                          RFCALLBACK callback, void* context, CRFTap** out)
{
    const bool fast = (flags & 4) != 0 || (m_capsFlags & HAWAVECAPS_FASTVOICES) != 0;
    return m_tapList.template Create<FastBufferTap, DelayBufferTap>(fast, &m_delayTaps, out, this, channels, select,
                                                                    priority, callback, context);
}

// ---- frame counter and position

void CasRFBufferSoundSource::_updateSampleFrameCount()
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_frameLock);
    const ULONGLONG now = Value(m_engine->HardwareTime());
    if (!m_playing) {
        m_clock.handOver = now;
        m_clock.fraction = 0;
    } else {
        // A frontier voice between two buffers (its layout changing) holds
        // the counter where it was.
        FastBufferTap* frontier = m_tapList.LockFrontier();
        if (frontier != nullptr && frontier->m_buffer != nullptr) m_clock.counter = frontier->GetSampleFrameCounter();
        m_tapList.UnlockFrontier();
        if (frontier != nullptr) {
            m_clock.handOver = now;
            m_clock.fraction = 0;
        } else {
            m_clock.Advance(now);
        }
    }
    os->ReleaseSpinLock(m_frameLock);
}

void CasRFBufferSoundSource::_HandOver(FastBufferTap* tap)
{
    // Read before the frame lock: the tap's position may ask the source.
    const ULONG position = m_frameSize != 0 ? tap->GetPlaybackPosition() / m_frameSize : 0;
    const ULONG counter = tap->GetSampleFrameCounter();
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_frameLock);
    m_clock.handOver = Value(m_engine->HardwareTime());
    m_clock.fraction = 0;
    m_clock.counter = counter;
    m_position = position;
    const ULONG from = m_position < m_window.start ? m_window.start : m_position;
    m_window.origin = counter + m_window.start - from;
    os->ReleaseSpinLock(m_frameLock);
}

ULONG CasRFBufferSoundSource::_updateCurrentFramePos()
{
    if (!m_playing) return m_position;
    FastBufferTap* frontier = m_tapList.LockFrontier();
    m_tapList.UnlockFrontier();
    if (frontier != nullptr) {
        if (frontier->m_buffer != nullptr) m_position = frontier->GetPlaybackPosition() / m_frameSize;
        return m_position;
    }
    _updateSampleFrameCount();
    ULONG position = 0;
    if (m_window.Position(m_clock.counter, m_loop != 0, &position)) {
        m_position = position;
    } else {
        // A single pass ran out: the source stops where the sound ends.
        Pause();
        m_position = m_window.loopEnd;
    }
    return m_position;
}

ULONG CasRFBufferSoundSource::GetPlaybackPosition() { return _updateCurrentFramePos() * m_frameSize; }

HRESULT CasRFBufferSoundSource::SetPlaybackPosition(ULONG bytes)
{
    _updateCurrentFramePos();
    const ULONG p = m_frameSize != 0 ? bytes / m_frameSize : 0;
    m_window.origin += m_position - p;
    m_position = p;
    m_tapList.ForEach([bytes](FastBufferTap* t) { t->SetPlaybackPosition(bytes); });
    return S_OK;
}

HRESULT CasRFBufferSoundSource::SetSampleFrameCounter(ULONG frames)
{
    // The play state is held at stopped for the count only: a notice must not
    // see it meanwhile and leave its timeout disarmed.
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_notifyLock);
    const ULONG playing = m_playing;
    m_playing = 0;
    _updateSampleFrameCount();
    m_playing = playing;
    os->ReleaseSpinLock(m_notifyLock);
    m_window.origin += frames - m_clock.counter;
    m_clock.counter = frames;
    return S_OK;
}

ULONG CasRFBufferSoundSource::GetSampleFrameCounter()
{
    _updateSampleFrameCount();
    return m_clock.counter;
}

HRESULT CasRFBufferSoundSource::SetLoopState(BOOL loop)
{
    m_tapList.ForEach([loop](FastBufferTap* t) { t->SetLoopState(loop); });
    m_loop = loop ? 1 : 0;
    return S_OK;
}

// ---- play state

HRESULT CasRFBufferSoundSource::Play()
{
    if (m_playing) return S_OK;
    // Without pages the voices go on without a copy.
    if (m_delayTaps > 0) _initializeCyclePages();
    m_tapList.AcquireRead();
    _updateSampleFrameCount();
    m_playing = 1;
    for (FastBufferTap* t = m_tapList.Head(); t != nullptr; t = t->m_next)
        if (t->m_destroyed == 0) t->Play();
    m_tapList.ReleaseRead();
    _updateFrontierTap();
    if (!m_cycle.FullyCopied()) m_copyTimeout->Start();
    _updateNotificationState();
    return S_OK;
}

HRESULT CasRFBufferSoundSource::Pause()
{
    m_copyTimeout->Stop();
    m_tapList.AcquireRead();
    _updateSampleFrameCount();
    for (FastBufferTap* t = m_tapList.Head(); t != nullptr; t = t->m_next)
        if (t->m_destroyed == 0) t->Pause();
    m_tapList.ReleaseRead();
    _stopNotifications();
    return S_OK;
}

HRESULT CasRFBufferSoundSource::Stop()
{
    m_copyTimeout->Stop();
    m_tapList.AcquireRead();
    _updateSampleFrameCount();
    for (FastBufferTap* t = m_tapList.Head(); t != nullptr; t = t->m_next)
        if (t->m_destroyed == 0) t->Stop();
    m_tapList.ReleaseRead();
    _stopNotifications();
    _updateFrontierTap();
    SetSampleFrameCounter(0);
    SetPlaybackPosition(0);
    return S_OK;
}

HRESULT CasRFBufferSoundSource::Commit()
{
    bool rateChanged = false;
    ULONG rate = 0;
    if (m_requestedRate != m_rate || m_requestedPitch != m_pitch) {
        _updateSampleFrameCount();
        if (RFEffectiveRate(m_requestedRate, m_requestedPitch, &rate)) {
            IasOSSrv* os = m_engine->OSSrv();
            os->AcquireSpinLock(m_frameLock);
            m_clock.rate = rate;
            m_clock.step = 0xFFFFFFFFULL / rate;
            os->ReleaseSpinLock(m_frameLock);
            rateChanged = true;
        }
    }
    const bool formatChanged = m_requestedFormat != m_format;
    const bool channelsChanged = (m_requestedChannels & 0xFF) != m_channels;
    void* oldPages = nullptr;
    if (formatChanged || channelsChanged) {
        const ULONG frame = RFBytesPerSample(m_requestedFormat) * (m_requestedChannels & 0xFF);
        if (frame == 0 || m_mapping.Size < frame) {
            // A layout the memory cannot hold a frame of is not taken.
            m_requestedFormat = m_format;
            m_requestedChannels = m_channels;
        } else {
            // Counter and place as the voices have them now: a voice that
            // makes its buffer again takes them from the source.
            _updateSampleFrameCount();
            _updateCurrentFramePos();
            const ULONG bytes = m_position * m_frameSize;
            _computeFrameSize();
            m_position = bytes / m_frameSize;
            // Delay voices may play the old pages until they have the new
            // ones: those are made (with the whole sound copied) first.
            oldPages = m_cycle.DetachPages();
            _setCycleSound();
            if (oldPages != nullptr) _initializeCyclePages();
        }
    }
    const bool layoutChanged = m_requestedFormat != m_format || (m_requestedChannels & 0xFF) != m_channels;
    const ULONG gainsChanged = m_gainsChanged;
    m_tapList.ForEach([&](FastBufferTap* t) {
        RFCommitTap(t, gainsChanged != 0, m_channels, m_gains, rateChanged, rate);
        if (layoutChanged) {
            if (m_requestedFormat != m_format || t->IsDelayTap()) t->ChangeSampleFormat(m_requestedFormat);
            if ((m_requestedChannels & 0xFF) != m_channels) t->ChangeNumChannels(m_requestedChannels & 0xFF);
        }
    });
    m_cycle.FreeRun(oldPages);
    m_gainsChanged = 0;
    m_pitch = m_requestedPitch;
    m_rate = m_requestedRate;
    m_format = m_requestedFormat;
    m_channels = m_requestedChannels & 0xFF;
    return S_OK;
}

// ---- the owner's writes and the cycle

HRESULT CasRFBufferSoundSource::UnlockBuffer(ULONG offset, ULONG length)
{
    if (offset > m_mapping.Size || length > m_mapping.Size - offset) return E_INVALIDARG;
    if ((m_requestedChannels & 0xFF) > 2 || (m_flags & 0x80) != 0 ||
        (m_requestedFormat != 4 && m_requestedFormat != 32))
        m_tapList.ForEach([&](FastBufferTap* t) {
            if (t->m_multichannel) t->UpdateBuffer(offset, length);
        });
    if (m_delayTaps == 0 || m_cycle.NeedsPages()) return S_OK;  // the next pages get a whole copy
    // Played now: converted at once. Otherwise the copy walk that starts
    // with the next Play converts it.
    if (m_playing) return SUCCEEDED(m_cycle.CopyRange(offset, length)) ? S_OK : E_INVALIDARG;
    return SUCCEEDED(m_cycle.MarkRange(offset, length)) ? S_OK : E_INVALIDARG;
}

void CasRFBufferSoundSource::_incrementalCopy()
{
    if (m_cycle.NeedsPages()) return;
    const ULONG before = m_position;
    const ULONG position = _updateCurrentFramePos();
    const ULONG pages = RFCycleCopy::LookAheadPages(m_rate, before);
    m_cycle.CopyPages(position / RFCYCLE_PAGE_ENTRIES, pages);
}

void CasRFBufferSoundSource::_handleTimerCallback()
{
    _updateSampleFrameCount();
    _incrementalCopy();
    if (m_cycle.FullyCopied()) m_copyTimeout->Stop();
}

void STDMETHODCALLTYPE CasRFBufferSoundSource::_timerCallback(void* context)
{
    static_cast<CasRFBufferSoundSource*>(context)->_handleTimerCallback();
}

// ---- position notifications

HRESULT CasRFBufferSoundSource::SetNotificationFrequency(ULONG frames)
{
    if (m_notifyTimeout == nullptr) {
        IhaTimerMgr* timer = m_engine->TimerMgr();
        if (FAILED(timer->CreateTimeout(&m_notifyTimeout)) || m_notifyTimeout == nullptr) {
            m_notifyTimeout = nullptr;
            return E_FAIL;
        }
        m_notifyTimeout->SetCallback(reinterpret_cast<PVOID>(_frequencyNotifyCallback), 1, this);
    }
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_notifyLock);
    m_notifyFrequency = frames;
    os->ReleaseSpinLock(m_notifyLock);
    _updateNotificationState();
    return S_OK;
}

void CasRFBufferSoundSource::_armNotification()
{
    // The hardware time until the counter next reaches a multiple of the
    // frequency.
    _updateSampleFrameCount();
    const ULONG toGo = m_notifyFrequency - m_clock.counter % m_notifyFrequency;
    ULONGLONG ticks = RFPlayClock::FramesToTime(toGo, m_clock.rate, CasEnvAudioDevice::kHardwareTicksPerSecond);
    if (ticks == 0) ticks = 1;
    if (ticks > 0xFFFFFFFFULL) ticks = 0xFFFFFFFFULL;
    m_notifyTimeout->SetPeriod(ULONG(ticks), CasEnvAudioDevice::kHardwareTicksPerSecond, kNotifyParameter);
}

// The play state and the timeout's arming change together under the notify
// lock, so a notice deciding to re-arm never does so after a stop. The
// timeout's Stop waits for a notice in flight, which takes that lock: it is
// called with the lock dropped.
void CasRFBufferSoundSource::_updateNotificationState()
{
    if (m_notifyTimeout == nullptr) return;
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_notifyLock);
    const bool arm = m_playing && m_notifyFrequency != 0;
    if (arm) {
        _armNotification();
        m_notifyTimeout->Start();
    }
    const bool disarm = !m_playing || m_notifyFrequency == 0;
    os->ReleaseSpinLock(m_notifyLock);
    if (disarm) m_notifyTimeout->Stop();
}

void CasRFBufferSoundSource::_stopNotifications()
{
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_notifyLock);
    m_playing = 0;
    os->ReleaseSpinLock(m_notifyLock);
    if (m_notifyTimeout != nullptr) m_notifyTimeout->Stop();
}

void CasRFBufferSoundSource::_handleFrequencyNotify()
{
    // The owner is called with the lock dropped: it may set a new frequency.
    IasOSSrv* os = m_engine->OSSrv();
    os->AcquireSpinLock(m_notifyLock);
    _updateCurrentFramePos();
    const RFCALLBACK callback = m_callback;
    void* const context = m_context;
    os->ReleaseSpinLock(m_notifyLock);
    if (callback != nullptr) callback(RFCBK_SOURCE, 2, nullptr, context);
    _updateNotificationState();
}

void STDMETHODCALLTYPE CasRFBufferSoundSource::_frequencyNotifyCallback(void* context)
{
    static_cast<CasRFBufferSoundSource*>(context)->_handleFrequencyNotify();
}
