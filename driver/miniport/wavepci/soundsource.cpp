// CSoundSource: format and level handling shared by the sound sources.
#include "soundsource.h"

#include "soundemitter.h"

#include <math.h>

#include "roomfxsource.h"
#include "wavefpu.h"

// Turns a level in 1/65536 dB into the hardware's linear word, with the gain in the upper 16 bits.
// The divisor is 20 * 65536, so the power is the usual 10^(dB/20). For -6 dB, level is -393216,
// the gain 0.5012, and 0.5012 * 65535 truncates to 32845, giving 0x804D0000. Very low levels
// truncate to 0, which is silence.
ULONG WaveComputeLevel(LONGLONG level)
{
    // 0 dB and above is unity: the hardware's level word cannot go higher.
    if (level >= 0) return 0xFFFF0000UL;
    const double gain = pow(10.0, double(level) / 1310720.0);
    return ULONG(gain * 65535.0) << 16;
}

// Finds the mask position of the given channel, counting set bits from the lowest. With mask 0x33,
// channel 2 is at bit 4. A channel beyond the mask gets the position after the highest set bit,
// here 6, and an empty mask gives 0. When bit 31 is set the result can be 32, so callers must
// check it before indexing an array.
ULONG ThisBitSet(ULONG mask, ULONG channel)
{
    ULONG seen = 0, highest = 0;
    bool any = false;
    for (ULONG bit = 0; bit < 32; ++bit) {
        if (!(mask & (1UL << bit))) continue;
        if (seen == channel) return bit;
        ++seen;
        highest = bit;
        any = true;
    }
    return any ? highest + 1 : 0;
}

// Each depth maps to a single format bit. A depth that is not 16, 24 or 32, including 8, falls to
// 0x4, so an unsupported depth has to be refused before this call.
ULONG WaveDeriveSampleFormat(ULONG bits)
{
    switch (bits) {
    case 16:
        return 0x20;
    case 24:
        return 0x40;
    case 32:
        return 0x80;
    default:
        return 0x4;
    }
}

// Gives up the references held on the wave device and the master; either may still be null if
// setup ended early.
CSoundSource::~CSoundSource()
{
    if (m_waveDevice != nullptr) m_waveDevice->Release();
    if (m_master != nullptr) m_master->Release();
}

// Reads the WAVEFORMATEX directly behind the KSDATAFORMAT header without checking it, so the
// caller must already know that it is there. Valid bits, channel mask and the extensible flag are
// left untouched.
void CSoundSource::TakeInitialFormat(const KSDATAFORMAT* format)
{
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    m_channels = wave->nChannels;
    m_bitsPerSample = wave->wBitsPerSample;
    m_sampleRate = wave->nSamplesPerSec;
}

HAWAVEFORMAT CSoundSource::HwFormat() const
{
    // Rebuilds the hardware format from the stored fields. The mask is passed only for extensible
    // formats, as ApplyFormat does, because for plain formats m_channelMask holds a derived
    // default and not something the client asked for.
    return {m_sampleRate, WaveDeriveSampleFormat(m_bitsPerSample), m_channels & 0xFF, m_extensible ? m_channelMask : 0};
}

NTSTATUS CSoundSource::ApplyFormat(KSDATAFORMAT* format)
{
    // The format may change in any state but RUN.
    if (m_state == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = m_waveDevice->ValidateFormat(m_pin, m_capture, format);
    if (!NT_SUCCESS(status)) return status;
    const WAVEFORMATEX* wave = WaveFormatOf(format);
    if (wave == nullptr) return STATUS_INVALID_PARAMETER;
    const bool extensible = wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // The cast is made before the tag is known to be right; ext may be read only when the format
    // is extensible.
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
    HAWAVEFORMAT hw = {wave->nSamplesPerSec, WaveDeriveSampleFormat(wave->wBitsPerSample), wave->nChannels & 0xFFUL,
                       extensible ? ext->dwChannelMask : 0};
    // The hardware is asked before any member changes, so a refusal up to this point leaves the
    // stored format as it was.
    if (HwSetFormat(&hw) < 0) return STATUS_INVALID_DEVICE_REQUEST;
    m_channels = wave->nChannels;
    m_bitsPerSample = wave->wBitsPerSample;
    m_sampleRate = wave->nSamplesPerSec;
    switch (wave->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_DOLBY_AC3_SPDIF:
        // Plain formats carry no valid bits and no speaker mask, so all bits count as valid and
        // the mask is derived from the channel count. The volume and pan code needs a mask in
        // either case.
        m_validBits = m_bitsPerSample;
        m_channelMask = WaveDefaultChannelMask(m_channels);
        m_extensible = FALSE;
        m_ac3 = wave->wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF;
        return STATUS_SUCCESS;
    case WAVE_FORMAT_EXTENSIBLE:
        // ValidateFormat made sure the extensible part lies inside the format.
        m_validBits = ext->wValidBitsPerSample;
        m_channelMask = ext->dwChannelMask;
        m_extensible = TRUE;
        m_ac3 = FALSE;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Moves one step along STOP, ACQUIRE, PAUSE, RUN and calls the matching hook. STOP to RUN or RUN
// to STOP is refused, so the caller has to walk through the states between. The one shortcut is
// ACQUIRE straight to RUN.
NTSTATUS CSoundSource::StepState(KSSTATE state)
{
    if (state == m_state) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    switch (m_state) {
    case KSSTATE_STOP:
        if (state != KSSTATE_ACQUIRE) return STATUS_INVALID_DEVICE_REQUEST;
        status = OnAcquire();
        break;
    case KSSTATE_ACQUIRE:
        if (state == KSSTATE_STOP) {
            OnStop();
            break;
        }
        if (state == KSSTATE_PAUSE) break;
        // Only a request for RUN or an unknown state gets this far, and both are treated just as
        // from PAUSE.
        [[fallthrough]];
    case KSSTATE_PAUSE:
        if (state == KSSTATE_ACQUIRE) break;
        if (state != KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
        status = OnRun();
        break;
    case KSSTATE_RUN:
        if (state != KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_REQUEST;
        OnPause();
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A failed OnAcquire or OnRun leaves m_state at the old state, so the same step can be
    // requested again.
    if (!NT_SUCCESS(status)) return status;
    m_state = state;
    return STATUS_SUCCESS;
}

NTSTATUS CSoundSource::NormalizePhysicalPosition(LONGLONG* position)
{
    // Converts a byte position to 100 ns units. With 16-bit stereo the frame is 4 bytes, so 176400
    // bytes at 44100 Hz become 176400 * 2500000 / 44100 = 10000000, one second. The check comes
    // first because frame and rate are both divisors, and a format of less than 8 bits per frame
    // gives a frame of 0.
    const ULONG frame = (m_bitsPerSample * m_channels) / 8;
    if (position == nullptr || frame == 0 || m_sampleRate == 0) return STATUS_INVALID_PARAMETER;
    *position = *position * LONGLONG(10000000 / frame) / LONGLONG(m_sampleRate);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CSoundSource::GetSampleRate(ULONG* rate)
{
    if (rate == nullptr) return STATUS_INVALID_PARAMETER;
    *rate = m_sampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CSoundSource::SetSendLevel(ULONG position, ULONG panPosition, LONG volume, LONG pan)
{
    // Volume and pan are stored separately so that either can change later without losing the
    // other. Neither index is checked; the callers here keep both below 32.
    m_volume[position] = volume;
    m_pan[panPosition] = pan;
    // The sum is formed in 64 bits, since two LONG levels near their limits would overflow 32.
    ApplySendLevel(position, panPosition, LONGLONG(volume) + LONGLONG(pan));
    return STATUS_SUCCESS;
}

// The reverse of ThisBitSet: counts the mask bits below the position to get the channel's index in
// the stream. With mask 0x33, position 4 has two bits below it and is channel 2. Positions outside
// the mask, or beyond the stream's channel count, give ~0.
ULONG CSoundSource::ChannelAt(ULONG position) const
{
    if (position > 31 || !(m_channelMask & (1UL << position))) return ~0UL;
    const ULONG channel = ULONG(__builtin_popcount(m_channelMask & ((1UL << position) - 1)));
    return channel < m_channels ? channel : ~0UL;
}

void CSoundSource::ApplySendLevel(ULONG position, ULONG panPosition, LONGLONG level)
{
    IhaWaveOutCommon* target = LevelTarget();
    // Without a target the level is not lost: SetSendLevel has already stored it in m_volume and
    // m_pan.
    if (target == nullptr) return;
    const ULONG linear = WaveComputeLevel(level);
    if (MonoPlain()) {
        target->SetSendLevel(position, panPosition, linear);
        return;
    }
    const ULONG channel = ChannelAt(position);
    // SetVolumeLevel and SetPanLevel run through all 32 positions, so those with no channel must
    // be dropped quietly here.
    if (channel != ~0UL) target->SetChannelVolume(channel, linear);
}

// The engine's counterpart of ApplySendLevel. The mono branch ignores position and level and works
// from m_volume and m_pan, so both must be up to date before the call.
void CSoundSource::ApplyEngineLevel(CasRFSoundSource* engine, ULONG position, LONGLONG level,
                                    CSoundEmitterManager* emitters)
{
    WaveFpuBracket fpu;
    // Same scale as WaveComputeLevel but without its limit at 0 dB, so a positive level gives a
    // gain above 1.
    const auto gain = [](LONGLONG x) { return float(pow(10.0, double(x) / 1310720.0)); };
    if (MonoPlain()) {
        // One channel: the louder side is its gain, the difference of the
        // two sides the emitters' stereo balance.
        const float left = gain(LONGLONG(m_pan[0]) + m_volume[0]), right = gain(LONGLONG(m_pan[1]) + m_volume[0]);
        const float loudest = left > right ? left : right;
        if (engine != nullptr) {
            engine->m_gains[0] = loudest;
            engine->m_gainsChanged = 1;
        }
        // With left at 0 dB and right at -6 dB the gains are 1 and 0.501, so the balance is about
        // -0.499; a silent right side gives -1. When both sides are near silence the division is
        // skipped and the balance is centred. The emitters are updated even if there is no engine
        // source.
        SoundEmittersBalance(emitters, loudest >= 1.1920929e-07f ? (right - left) / loudest : 0.0f);
        return;
    }
    if (engine == nullptr) return;
    const ULONG channel = ChannelAt(position);
    // The engine's gain array has its own fixed length, so the channel is checked against that as
    // well as against the stream.
    if (channel == ~0UL || channel >= sizeof engine->m_gains / sizeof engine->m_gains[0]) return;
    engine->m_gains[channel] = gain(level);
    engine->m_gainsChanged = 1;
}

HRESULT CSoundSource::EngineSetFormat(CasRFSoundSource* engine, const HAWAVEFORMAT* format)
{
    if (engine == nullptr) return S_OK;
    WaveFpuBracket fpu;
    // Only the sample rate is passed on from the format, and it is committed at once, unlike in
    // EngineSetSampleRate.
    engine->m_requestedRate = format->SampleRate;
    return engine->Commit();
}

NTSTATUS CSoundSource::EngineSetSampleRate(CasRFSoundSource* engine, ULONG rate)
{
    // A rate of 0 would stop the engine's clock and divide by it.
    if (rate == 0) return STATUS_INVALID_PARAMETER;
    // The rate is kept even without an engine source, so GetSampleRate and position conversion
    // follow it. With one, the request waits there for a commit.
    m_sampleRate = rate;
    if (engine != nullptr) engine->m_requestedRate = rate;
    return STATUS_SUCCESS;
}

NTSTATUS CSoundSource::EngineCommit(CasRFSoundSource* engine, CSoundEmitterManager* emitters)
{
    if (engine == nullptr) return STATUS_SUCCESS;
    WaveFpuBracket fpu;
    // The source is committed before its emitters, and if that fails the emitters are left alone.
    if (FAILED(engine->Commit())) return STATUS_INVALID_DEVICE_REQUEST;
    SoundEmittersCommit(emitters);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CSoundSource::SetVolumeLevel(LONG channel, LONG level)
{
    if (MonoPlain()) {
        if (channel != 0 && channel != -1) return STATUS_INVALID_PARAMETER;
        // A mono source has one volume but two pan sides, so the same level is applied once for
        // each side with that side's own pan.
        SetSendLevel(0, 0, level, m_pan[0]);
        return SetSendLevel(0, 1, level, m_pan[1]);
    }
    if (channel == -1) {
        // Channel -1 means all channels. Positions outside the current mask are stored too, so
        // they already hold this level if a later format uses them.
        for (ULONG p = 0; p < 32; ++p) SetSendLevel(p, p, level, m_pan[p]);
        return STATUS_SUCCESS;
    }
    if (channel < 0 || ULONG(channel) >= m_channels) return STATUS_INVALID_PARAMETER;
    const ULONG position = ThisBitSet(m_channelMask, ULONG(channel));
    // Keeps an index of 32 away from the arrays. Such a channel has no speaker position, and the
    // request is accepted without effect.
    if (position > 31) return STATUS_SUCCESS;
    return SetSendLevel(position, position, level, m_pan[position]);
}

NTSTATUS STDMETHODCALLTYPE CSoundSource::GetVolumeLevel(LONG channel, LONG* level)
{
    // Unlike the setter, -1 is refused here because there is no single level to return for all
    // channels.
    if (level == nullptr || channel < 0 || ULONG(channel) >= m_channels) return STATUS_INVALID_PARAMETER;
    const ULONG position = ThisBitSet(m_channelMask, ULONG(channel));
    if (position > 31) return STATUS_INVALID_PARAMETER;
    *level = m_volume[position];
    return STATUS_SUCCESS;
}

// Only positions 0 and 1 have a pan set by the client; the other speakers in the mask take theirs
// from these. Left speakers follow pan 0, right ones pan 1, and the rest, such as front centre,
// the higher of the two, so with pans of -65536 and 0 the centre gets 0.
void CSoundSource::DerivePanLevels()
{
    static const ULONG kLeft = 0x10 | 0x40 | 0x200 | 0x1000 | 0x8000;
    static const ULONG kRight = 0x20 | 0x80 | 0x400 | 0x4000 | 0x20000;
    for (ULONG p = 2; p < 32; ++p) {
        const ULONG bit = 1UL << p;
        if (!(m_channelMask & bit)) continue;
        if (bit & kLeft)
            m_pan[p] = m_pan[0];
        else if (bit & kRight)
            m_pan[p] = m_pan[1];
        else
            m_pan[p] = m_pan[0] > m_pan[1] ? m_pan[0] : m_pan[1];
    }
}

NTSTATUS STDMETHODCALLTYPE CSoundSource::SetPanLevel(LONG channel, LONG level)
{
    if (channel != 0 && channel != 1) return STATUS_INVALID_PARAMETER;
    if (MonoPlain()) return SetSendLevel(0, ULONG(channel), m_volume[0], level);
    // The new pan must be stored before DerivePanLevels reads it. The loop below then applies the
    // derived pans to all positions, since one side's change can alter many speakers.
    SetSendLevel(ULONG(channel), ULONG(channel), m_volume[channel], level);
    DerivePanLevels();
    for (ULONG p = 0; p < 32; ++p) SetSendLevel(p, p, m_volume[p], m_pan[p]);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE CSoundSource::GetPanLevel(LONG channel, LONG* level)
{
    if (level == nullptr || (channel != 0 && channel != 1)) return STATUS_INVALID_PARAMETER;
    *level = m_pan[channel];
    return STATUS_SUCCESS;
}
