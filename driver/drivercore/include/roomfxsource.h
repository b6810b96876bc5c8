// CasRFSoundSource: what the engine's emitters see of a sound source (the
// stream and buffer sources derive from it): the common fields its owner
// and its emitter write, then Commit, and the creation of taps.
#pragma once

#include "roomfxtap.h"

// Bytes of one sample of a format code (bit 0x10000, AC-3 data, aside).
inline ULONG RFBytesPerSample(ULONG format)
{
    switch (format & ~0x10000UL) {
    case 32:
        return 2;
    case 64:
        return 3;
    case 128:
        return 4;
    default:
        return 1;
    }
}

// A voice plays its channels to speakers of its own (multichannel mode)
// rather than through the engine's sends.
inline bool RFMultichannel(ULONG channels, ULONG format, ULONG flags, ULONG select)
{
    return channels > 2 || (format != 4 && format != 32) || ((flags & 0x80) != 0 && select != 3 && select != 4);
}

// The rate a source plays at: its rate times its pitch. Below one frame a
// second (a Doppler ratio of 0, say) there is none and the previous rate
// stands, since the clock's step divides by it.
inline bool RFEffectiveRate(ULONG rate, float pitch, ULONG* out)
{
    const float effective = float(rate) * pitch;
    if (!(effective >= 1.0f && effective < 4294967296.0f)) return false;
    *out = ULONG(effective);
    return true;
}

// Hands a committed source's new channel gains and rate to one of its taps.
template <class Tap>
void RFCommitTap(Tap* t, bool gainsChanged, ULONG channels, const float* gains, bool rateChanged, ULONG rate)
{
    if (gainsChanged) {
        for (ULONG c = 0; c < channels && c < 8; ++c) t->ChangeSourceVolume(c, gains[c]);
        if (t->m_voiceState > 0 && t->m_callback != nullptr) t->m_callback(RFCBK_TAP, 0, nullptr, t->m_context);
    }
    if (rateChanged) t->ChangeSampleRate(rate);
}

class CasRFSoundSource {
public:
    virtual ~CasRFSoundSource() = default;  // 0
    virtual HRESULT Play() = 0;             // 1
    virtual HRESULT Pause() = 0;            // 2
    virtual HRESULT Stop() = 0;             // 3
    virtual HRESULT Commit() = 0;           // 4
    // flags bit 2 asks for a fast tap (a 2D emitter's direct voice).
    virtual HRESULT CreateTap(ULONG channels, ULONG select, ULONG flags, ULONG priority, RFCALLBACK callback,
                              void* context, CRFTap** tap) = 0;  // 5

    ULONG m_rate = 0;
    ULONG m_format = 0;
    ULONG m_channels = 0;
    ULONG m_flags = 0;
    RFCALLBACK m_callback = nullptr;
    ULONG m_requestedRate = 0;
    ULONG m_requestedFormat = 0;
    ULONG m_requestedChannels = 0;
    float m_requestedPitch = 1.0f;  // written by the emitter's Doppler step
    float m_pitch = 1.0f;
    float m_gains[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ULONG m_gainsChanged = 0;
    void* m_context = nullptr;

    // A tap or a voice's buffer or stream refused memory since the last
    // TakeNoMemory: the engine goes on without it (another commit may make
    // it), and the caller that asked fails as out of memory instead of
    // playing the sound without that voice.
    void NoteNoMemory() { __atomic_store_n(&m_noMemory, 1, __ATOMIC_RELEASE); }
    bool TakeNoMemory() { return __atomic_exchange_n(&m_noMemory, 0, __ATOMIC_ACQ_REL) != 0; }
    ULONG m_noMemory = 0;
};
