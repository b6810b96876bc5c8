// CasRFBufferSoundSource: the engine's sound source for one cyclic piece of
// sample memory its owner writes in place (the wave filter's cyclic 3D
// source, an OpenAL source playing one buffer). Its voices (buffer taps)
// play straight out of the owner's memory, once or looping; delay voices
// play the buffer cycle, a 16-bit copy of first differences of the mono
// mix that the source keeps current as the owner reports rewritten ranges.
// Without a playing voice the source runs its own frame counter from the
// hardware time, so that its position moves on as if it were heard.
#pragma once

#include "iha.h"
#include "roomfxclock.h"
#include "roomfxcycle.h"
#include "roomfxsource.h"
#include "roomfxtaplist.h"

class CasEnvAudioDevice;
class FastBufferTap;

class CasRFBufferSoundSource final : public CasRFSoundSource {
public:
    CasRFBufferSoundSource() = default;
    ~CasRFBufferSoundSource() override;

    // The mapping's Pages word points at the owner's HAMAPPINGRECORD (as the
    // hardware's cyclic buffers take it); its Offset must be 0. flags: bit 2
    // fast voices only, bit 7 an extensible format. E_INVALIDARG for a rate,
    // format or memory the source cannot play.
    HRESULT Init(CasEnvAudioDevice* engine, HAWAVEFORMAT* format, stHaMappingTag* mapping, ULONG flags, BOOL word,
                 RFCALLBACK callback, void* context);

    HRESULT SetPlaybackPosition(ULONG bytes);
    ULONG GetPlaybackPosition();
    HRESULT SetSampleFrameCounter(ULONG frames);
    ULONG GetSampleFrameCounter();
    // The owner is called back (4, 2) every `frames` frames; 0 stops it.
    HRESULT SetNotificationFrequency(ULONG frames);
    HRESULT SetLoopState(BOOL loop);
    // The owner rewrote [offset, offset + length) of the sound. E_INVALIDARG
    // for a range outside it.
    HRESULT UnlockBuffer(ULONG offset, ULONG length);

    HRESULT Play() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT Commit() override;
    HRESULT CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority, RFCALLBACK callback, void* context,
                      CRFTap** tap) override;

    // For the taps.
    CasEnvAudioDevice* Engine() const { return m_engine; }
    ULONG Playing() const { return m_playing; }
    ULONG Looping() const { return m_loop; }
    ULONG FrameSize() const { return m_frameSize; }
    ULONG SoundBytes() const { return m_mapping.Size; }
    ULONG SoundFrames() const { return m_frameSize != 0 ? m_mapping.Size / m_frameSize : 0; }
    const stHaMappingTag& Mapping() const { return m_mapping; }
    // The region the voices play, in frames: looping from the loop end back
    // to the region start, or once to the play end.
    ULONG RegionStartFrame() const { return m_window.start; }
    ULONG LoopEndFrame() const { return m_window.loopEnd; }
    ULONG PlayEndFrame() const { return m_window.start + m_window.playEnd; }
    // The play position last worked out, in frames.
    ULONG CurrentFrame() const { return m_position; }
    RFCycleCopy& Cycle() { return m_cycle; }
    bool IsFrontierTap(const FastBufferTap* tap) const { return m_tapList.IsFrontier(tap); }
    void _HandOver(FastBufferTap* tap);
    void _TapDestroyed(FastBufferTap* tap);
    void _NotifyResourceRipOff();
    void _updateFrontierTap();
    ULONG _updateCurrentFramePos();
    ULONG m_delayTaps = 0;

    // Tests drive the hardware abstraction's timeouts through these.
    void _handleTimerCallback();
    void _handleFrequencyNotify();
    void _stopNotifications();

private:
    void _updateSampleFrameCount();
    void _computeFrameSize();
    // The sound as the cycle reads it, in the requested layout.
    void _setCycleSound();
    // Pages for the cycle and a full copy into them.
    HRESULT _initializeCyclePages();
    void _incrementalCopy();
    void _updateNotificationState();
    void _armNotification();
    static void STDMETHODCALLTYPE _timerCallback(void* context);
    static void STDMETHODCALLTYPE _frequencyNotifyCallback(void* context);

    void* m_notifyLock = nullptr;
    IhaTimeout* m_copyTimeout = nullptr;
    RFCycleCopy m_cycle;
    void* m_frameLock = nullptr;
    RFTapList<FastBufferTap> m_tapList;
    ULONG m_capsFlags = 0;
    CasEnvAudioDevice* m_engine = nullptr;
    stHaMappingTag m_mapping = {};
    const unsigned char* m_data = nullptr;  // the sound's first byte
    ULONG m_word = 0;
    ULONG m_loop = 0;
    ULONG m_playing = 0;
    RFPlayClock m_clock;  // the counter while no voice plays
    RFWindow m_window;    // the position from the counter
    ULONG m_frameSize = 0;
    ULONG m_position = 0;  // frames
    IhaTimeout* m_notifyTimeout = nullptr;
    ULONG m_notifyFrequency = 0;
};
