// CasRFStreamSoundSource: the engine's sound source for a queue of stream
// buffers handed in by its owner (the scatter/gather 3D source, an OpenAL
// source with queued buffers). Each tap owns one hardware wave-out stream;
// all taps play the same buffers in step, and a buffer goes back to the
// owner once every tap in service has completed it.
#pragma once

#include "iha.h"
#include "roomfxsource.h"
#include "roomfxtaplist.h"

class CasEnvAudioDevice;
class FastStreamTap;

// A stream buffer descriptor (40 bytes): the owner's on the source's lists.
struct RFSTREAMBUFFER {
    stHaMappingTag Mapping;  // words 0-3
    ULONG Word4, Word5;
    RFSTREAMBUFFER* Tag;
    ULONG State;  // RFBUF_*
    RFSTREAMBUFFER* TapLink;
    RFSTREAMBUFFER* Next;  // chains handed back to the owner
};
#if !defined(TV_NATIVE)
static_assert(sizeof(RFSTREAMBUFFER) == 40, "a stream buffer descriptor is 40 bytes");
#endif
#define RFBUF_IDLE 0UL
#define RFBUF_QUEUED 1UL
#define RFBUF_COMPLETED 2UL
#define RFBUF_REVOKED 3UL

class CasRFStreamSoundSource final : public CasRFSoundSource {
public:
    CasRFStreamSoundSource() = default;
    ~CasRFStreamSoundSource() override;

    HRESULT Init(CasEnvAudioDevice* engine, HAWAVEFORMAT* format, ULONG flags, RFCALLBACK callback, void* context);
    RFSTREAMBUFFER* AcquireBuffer();
    HRESULT ReleaseBuffer(RFSTREAMBUFFER* buffer);
    HRESULT AddBuffer(RFSTREAMBUFFER* buffer);
    // Both null: the whole queue. Otherwise the run first..last of the
    // queue, or nothing when either is not queued.
    RFSTREAMBUFFER* RevokeBuffers(RFSTREAMBUFFER* first, RFSTREAMBUFFER* last, ULONG* count);
    ULONG GetSampleFrameCounter();
    // The first descriptor not yet played out by every voice, or null when
    // the queue has run dry.
    RFSTREAMBUFFER* GetCurrentBuffer();

    HRESULT Play() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT Commit() override;
    HRESULT CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority, RFCALLBACK callback, void* context,
                      CRFTap** tap) override;

    // For the taps.
    CasEnvAudioDevice* Engine() const { return m_engine; }
    ULONG Playing() const { return m_playing; }
    ULONG FrameSize() const { return m_frameSize; }
    bool IsFrontierTap(const FastStreamTap* tap) const { return m_tapList.IsFrontier(tap); }
    void _ReturnCompletedTapBuffers();
    void _InitializeTapBuffers(FastStreamTap* tap);
    void _updateFrontierTap();
    void _HandOver(FastStreamTap* tap);
    void _TapDestroyed(FastStreamTap* tap);
    void _ResourceRipOff();
    ULONG m_delayTaps = 0;

private:
    ULONG _updateSampleFrameCount();
    RFSTREAMBUFFER* _dequeueCompletedBuffers(RFCALLBACK* callback, void** context);
    // Returns once no done notice of another thread is in its owner's
    // callback.
    void _waitForNotices();
    void _computeFrameSize();

    void* m_frameLock = nullptr;
    void* m_freeLock = nullptr;
    void* m_queueLock = nullptr;
    HATIME m_handOver = {0, 0};
    ULONG m_capsFlags = 0;
    CasEnvAudioDevice* m_engine = nullptr;
    RFTapList<FastStreamTap> m_tapList;
    ULONGLONG m_step = 0;
    RFSTREAMBUFFER* m_free = nullptr;
    RFSTREAMBUFFER* m_queue = nullptr;
    ULONG m_playing = 0;
    ULONG m_frameBase = 0, m_frameOffset = 0;
    ULONG m_frameSize = 0;
    // Done notices in their owner's callback, counted under the queue lock:
    // Stop and the destructor wait for them, so that neither this source nor
    // the descriptors the owner frees after a stop go while one runs.
    ULONG m_notices = 0;
};
