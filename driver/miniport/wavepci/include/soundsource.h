// CSoundSource: what every sound source behind a wave stream shares, for the
// cyclic and the scatter/gather streams alike: the format in use, the
// per-speaker volume and pan tables and how they reach the hardware, and
// the ISoundSourceParameters face that the property handlers and the sound
// model use.
#pragma once

#include "iha.h"
#include "pcobject.h"
#include "wavedevice.h"

class CasRFSoundSource;
class CSoundEmitterManager;

TV_DEFINE_GUID(IID_ISoundSourceParameters, 0xEE02C081, 0x04A0, 0x4841, 0x82, 0x37, 0xDA, 0x38, 0x12, 0x44, 0x41, 0xD0);

class ISoundSourceParameters : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetSampleRate(ULONG rate) = 0;                  // 3
    virtual NTSTATUS STDMETHODCALLTYPE GetSampleRate(ULONG* rate) = 0;                 // 4
    virtual NTSTATUS STDMETHODCALLTYPE SetVolumeLevel(LONG channel, LONG level) = 0;   // 5
    virtual NTSTATUS STDMETHODCALLTYPE GetVolumeLevel(LONG channel, LONG* level) = 0;  // 6
    virtual NTSTATUS STDMETHODCALLTYPE SetPanLevel(LONG channel, LONG level) = 0;      // 7
    virtual NTSTATUS STDMETHODCALLTYPE GetPanLevel(LONG channel, LONG* level) = 0;     // 8
    virtual NTSTATUS STDMETHODCALLTYPE Commit() = 0;                                   // 9
    virtual ULONG STDMETHODCALLTYPE NumChannels() = 0;                                 // 10
    virtual ULONG STDMETHODCALLTYPE ChannelMask() = 0;                                 // 11
    virtual BOOL STDMETHODCALLTYPE IsActive() = 0;                                     // 12
    virtual ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() = 0;               // 13
    virtual CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() = 0;          // 14
};

// The stream's routine that asks the port for service.
typedef void (*WAVE_NOTIFICATION_ROUTINE)(void* context);

// 16.16 linear gain of a level in 1/65536 dB; levels above 0 dB give unity.
ULONG WaveComputeLevel(LONGLONG level);
// Bit number of the channel-th set bit of mask (from 0); past the set bits,
// one more than the highest set bit.
ULONG ThisBitSet(ULONG mask, ULONG channel);
// The hardware abstraction's sample-format code of a sample size.
ULONG WaveDeriveSampleFormat(ULONG bits);

class CSoundSource;
// The source a hardware object's user data names (the source's
// ISoundSourceParameters face, as FillHwConfig hands it over).
template <typename Source>
Source* WaveSourceOf(ULONG_PTR userData)
{
    return static_cast<Source*>(reinterpret_cast<ISoundSourceParameters*>(userData));
}

class CSoundSource : public ISoundSourceParameters, public CUnknown {
public:
    explicit CSoundSource(IUnknown* outer) : CUnknown(outer) {}

    TV_DECLARE_STD_UNKNOWN()

    // ISoundSourceParameters: the level handling and what every kind answers
    // alike; the kinds override the rest.
    NTSTATUS STDMETHODCALLTYPE GetSampleRate(ULONG* rate) override;
    NTSTATUS STDMETHODCALLTYPE SetVolumeLevel(LONG channel, LONG level) override;
    NTSTATUS STDMETHODCALLTYPE GetVolumeLevel(LONG channel, LONG* level) override;
    NTSTATUS STDMETHODCALLTYPE SetPanLevel(LONG channel, LONG level) override;
    NTSTATUS STDMETHODCALLTYPE GetPanLevel(LONG channel, LONG* level) override;
    NTSTATUS STDMETHODCALLTYPE Commit() override { return STATUS_SUCCESS; }
    ULONG STDMETHODCALLTYPE NumChannels() override { return m_channels; }
    ULONG STDMETHODCALLTYPE ChannelMask() override { return m_channelMask; }
    BOOL STDMETHODCALLTYPE IsActive() override { return m_state == KSSTATE_RUN; }
    ULONGLONG STDMETHODCALLTYPE EstimatedTimeToCompletion() override { return ~0ULL; }
    CasRFSoundSource* STDMETHODCALLTYPE GetRFSoundSourceObject() override { return nullptr; }

    // Bytes to 100-nanosecond units at the format in use.
    NTSTATUS NormalizePhysicalPosition(LONGLONG* position);
    ULONG FrameBytes() const { return (m_bitsPerSample / 8) * m_channels; }
    void Notify()
    {
        if (m_notify != nullptr) m_notify(m_context);
    }

protected:
    ~CSoundSource();

    // Takes the fields of the wave format that follows the header.
    void TakeInitialFormat(const KSDATAFORMAT* format);
    // The format change rules shared by the kinds: not while running, a
    // format the device accepts, handed to the open hardware object.
    NTSTATUS ApplyFormat(KSDATAFORMAT* format);
    // The state table every kind of source keeps: the moves allowed and the
    // hardware step each takes; the state follows only successful steps.
    NTSTATUS StepState(KSSTATE state);
    virtual NTSTATUS OnAcquire() = 0;  // STOP to ACQUIRE: open the hardware
    virtual void OnStop() = 0;         // ACQUIRE to STOP: stop and close it
    virtual NTSTATUS OnRun() = 0;      // ACQUIRE or PAUSE to RUN
    virtual void OnPause() = 0;        // RUN to PAUSE
    // The open hardware object that takes levels and formats, or null.
    virtual IhaWaveOutCommon* LevelTarget() = 0;
    // Hands a new format to the open hardware object (none open: success).
    virtual HRESULT HwSetFormat(HAWAVEFORMAT* format) = 0;
    // Stores the two table entries and hands the level to the hardware.
    NTSTATUS SetSendLevel(ULONG position, ULONG panPosition, LONG volume, LONG pan);
    // Sends level (volume + pan, 1/65536 dB) of a speaker position to the
    // open hardware object: a mono channel's send to an output, or the
    // volume of the channel at that position.
    virtual void ApplySendLevel(ULONG position, ULONG panPosition, LONGLONG level);
    // The channel number of a speaker position of the mask, or ~0 when the
    // position carries no channel of the format.
    ULONG ChannelAt(ULONG position) const;
    // The environmental sources' form: the level becomes a channel gain of
    // the engine's source (a mono source's the louder side's), applied at
    // its next commit; the balance of the sides is the emitters'.
    void ApplyEngineLevel(CasRFSoundSource* engine, ULONG position, LONGLONG level, CSoundEmitterManager* emitters);
    // The environmental sources' format change, rate and commit, on the
    // engine's source when one is open: a new format takes effect with a
    // commit of its rate; a rate waits for the next commit; a rate of 0 is
    // refused.
    HRESULT EngineSetFormat(CasRFSoundSource* engine, const HAWAVEFORMAT* format);
    NTSTATUS EngineSetSampleRate(CasRFSoundSource* engine, ULONG rate);
    // The engine source's commit, then each of the stream's emitters'.
    NTSTATUS EngineCommit(CasRFSoundSource* engine, CSoundEmitterManager* emitters);
    void DerivePanLevels();
    bool MonoPlain() const { return m_channels < 2 && !m_extensible; }
    HAWAVEFORMAT HwFormat() const;
    // The fields a stream's and a buffer's configuration share.
    template <typename Config>
    void FillHwConfig(Config& c)
    {
        c.Owner = static_cast<ISoundSourceParameters*>(this);
        c.Reserved1 = -1;
        c.SampleRate = m_sampleRate;
        c.SampleFormat = WaveDeriveSampleFormat(m_bitsPerSample);
        c.Channels = m_channels & 0xFF;
        c.Flags = m_extensible ? 0x80 : 0;
        c.ChannelMask = m_extensible ? m_channelMask : 0;
        c.UserData = static_cast<ISoundSourceParameters*>(this);
        c.Ac3 = m_ac3 ? 1 : 0;
    }

    IWaveDevice* m_waveDevice = nullptr;
    ULONG m_pin = 0;
    BOOLEAN m_capture = FALSE;
    KSSTATE m_state = KSSTATE_STOP;
    IDmaChannel* m_master = nullptr;
    ULONG m_channels = 0;
    ULONG m_sampleRate = 0;
    ULONG m_bitsPerSample = 0;
    ULONG m_validBits = 0;
    ULONG m_channelMask = 0;
    BOOLEAN m_extensible = FALSE;
    BOOLEAN m_ac3 = FALSE;
    WAVE_NOTIFICATION_ROUTINE m_notify = nullptr;
    void* m_context = nullptr;
    LONG m_volume[32] = {};
    LONG m_pan[32] = {};
};
