// The 3D and room-effects engine: its device (CasEnvAudioDevice), the finder
// of effect plug-in parameter sets (CRFFXHMgr), the reverb attachment
// (CRFFX) and environments (CasRFEnvironment). One engine exists per
// rendering device that offers 3D sound; every other engine object reaches
// the hardware abstraction, the OS services and the plug-in engine only
// through it. Setters record values and change flags; Commit applies them.
#pragma once

#include "iasossrv.h"
#include "iha.h"
#include "ihamixer.h"
#include "iplugin.h"
#include "itvdevice.h"
#include "panner.h"
#include "rfmath.h"
#include "timearith.h"

class IasMath;
class CasRFEnvironment;
class CRFFX;
class CRFFXHMgr;
class BufferTap;
class StreamTap;

// Tap kinds, the index of the free list a tap returns to.
#define RFTAP_FAST 0UL
#define RFTAP_DELAY 1UL

class CasEnvAudioDevice {
public:
    CasEnvAudioDevice();
    ~CasEnvAudioDevice();
    CasEnvAudioDevice(const CasEnvAudioDevice&) = delete;
    CasEnvAudioDevice& operator=(const CasEnvAudioDevice&) = delete;

    HRESULT Init(ITvDevice* device, IhaWaveOutDevice* waveOut, IhaAC3Device* ac3, IhaBMixer* mixer, GUID* mixerLine,
                 IPluginEngine* engine);

    // Reverb-API level support: -1 any attachment; 0x10, 0x20, 0x25 either
    // reverb plug-in; 0x30 the 30-parameter one.
    BOOL IsRVBSupport(LONG level);
    HRESULT AddEnvironment(CasRFEnvironment* env);
    HRESULT RemoveEnvironment(CasRFEnvironment* env);

    BufferTap* GetFreeBufferTap(ULONG kind);
    void EnqueueFreeBufferTap(BufferTap* tap, ULONG kind);
    StreamTap* GetFreeStreamTap(ULONG kind);
    void EnqueueFreeStreamTap(StreamTap* tap, ULONG kind);

    // The level a send told to move from `from` to `to` has reached after
    // `elapsed` time-stamp ticks.
    ULONG EstimateSendLevel(const CasTime& elapsed, ULONG from, ULONG to) const;
    void _calibrateEstimateSendLevel();
    // The clock the estimator measures with.
    static ULONGLONG TimeStamp();
    // Hardware time (48,000 ticks per second).
    HATIME HardwareTime() const;
    static const ULONG kHardwareTicksPerSecond = 48000;

    IasOSSrv* OSSrv() const { return m_ossrv; }
    IasMath* Math() const { return m_math; }
    ITvDevice* Device() const { return m_device; }
    IhaWaveOutDevice* WaveOut() const { return m_waveOut; }
    IhaAC3Device* AC3() const { return m_ac3; }
    IPluginEngine* PluginEngine() const { return m_pluginEngine; }
    IhaTimerMgr* TimerMgr() const { return m_timerMgr; }
    IhaBMixer* Mixer() const { return m_mixer; }
    CRFFXHMgr* Finder() const { return m_finder; }
    const HAWAVEDEVCAPS& Caps() const { return m_caps; }
    ULONG SendsPerVoice() const { return m_sendsPerVoice; }
    BOOL IsCalibrated() const { return m_calibrated; }
    ULONG EstimatorStep() const { return m_step; }
    // The finder's speaker table, or null without a finder.
    CRFPanningTable* PanningTable() const;
    ULONG EnvironmentCount() const { return m_envCount; }

    static const float m_saflSendLevelRampTable[16];

private:
    void* PopTap(void** head, size_t linkOffset);

    IasOSSrv* m_ossrv = nullptr;
    IasMath* m_math = nullptr;
    ITvDevice* m_device = nullptr;
    IhaWaveOutDevice* m_waveOut = nullptr;
    IhaAC3Device* m_ac3 = nullptr;
    IPluginEngine* m_pluginEngine = nullptr;
    IhaTimerMgr* m_timerMgr = nullptr;
    IhaBMixer* m_mixer = nullptr;
    CRFFXHMgr* m_finder = nullptr;
    CasRFEnvironment** m_envs = nullptr;
    ULONG m_envCount = 0;
    ULONG m_envCapacity = 0;
    ULONG m_initialised = 0;
    ULONG m_mathShared = 0;
    void* m_lock = nullptr;
    BufferTap* m_freeBufferTaps[2] = {nullptr, nullptr};
    StreamTap* m_freeStreamTaps[2] = {nullptr, nullptr};
    HAWAVEDEVCAPS m_caps = {};
    ULONG m_sendsPerVoice = 0;
    ULONG m_step = 0;
    ULONG m_threshold = 0;
    ULONG m_calibrated = 0;
    ULONG m_firstSampleTaken = 0;
    HATIME m_firstHardwareTime = {0, 0};
    ULONGLONG m_firstTimeStamp = 0;
};

// The finder of the engine's plug-in parameter sets: the reverb plug-in's
// (by class), the mixer plug-in's and the speaker spatializer's (by their
// extra information), among the plug-ins loaded on the engine's own plug-in
// engine. It follows the plug-in manager's change events, forwards them to
// its own advise sinks and watches one mixer line.
class CRFFXHMgr {
public:
    CRFFXHMgr();
    ~CRFFXHMgr();
    CRFFXHMgr(const CRFFXHMgr&) = delete;
    CRFFXHMgr& operator=(const CRFFXHMgr&) = delete;

    HRESULT Init(CasEnvAudioDevice* engine, GUID* mixerLine);
    HRESULT CreateRFFX();
    BOOL RVBSupport(LONG level);

    HRESULT Advise(IPluginNotifySink* sink, void* context, void** cookie);
    HRESULT Unadvise(void* cookie);
    // The cached set (no added reference).
    HRESULT GetParameterSet(const GUID& clsid, IPluginParameterSet** set);
    HRESULT GetMixerParameterSet(IPluginParameterSet** set);
    // Searched each time; the caller receives a reference.
    HRESULT GetSpeakerSpatializerParameterSet(IPluginParameterSet** set);

    CRFFX* ReverbAttachment() const { return m_fx; }
    CRFPanningTable* PanningTable() { return &m_panningTable; }
    IhaBMixerLine* MixerLine() const { return m_line; }
    CasEnvAudioDevice* Engine() const { return m_engine; }

    HRESULT OnPluginEvent(ULONG event, ULONG param, void* context);
    HRESULT OnMixerEvent(ULONG event, ULONG value, void* context);

private:
    struct PARAMSETSTRUCT {
        GUID clsid;
        IPluginParameterSet* set;
        PARAMSETSTRUCT* next;
    };
    struct ADVISESTRUCT {
        void* context;
        IPluginNotifySink* sink;
        ULONG cookie;
        ADVISESTRUCT* next;
    };
    class PluginFace : public IPluginNotifySink {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
        HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* context) override;
        CRFFXHMgr* owner;
    };
    class MixerFace : public IDrvBMixerNotifySink {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
        HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG value, void* context) override;
        CRFFXHMgr* owner;
    };

    // What a search looks for: a class, or a parameter set that gives an
    // extra-information record of a size.
    struct Wanted {
        const GUID* clsid;
        const GUID* extraInfo;
        ULONG size;
    };
    HRESULT _Search(const Wanted& wanted, IPluginParameterSet** set, GUID* clsid);
    HRESULT _FindPlugin(const Wanted& wanted, IPlugin* plugin, IPlugin** out, ULONG depth);
    HRESULT _FindParameterSet(const GUID& clsid, IPluginParameterSet** set);
    HRESULT _FindMixerParameterSet(GUID* clsid, IPluginParameterSet** set);
    PARAMSETSTRUCT* _AddCacheEntry(const GUID& clsid, IPluginParameterSet* set);
    void _ReleaseLine();

    PluginFace m_pluginFace;
    MixerFace m_mixerFace;
    CasEnvAudioDevice* m_engine = nullptr;
    IPluginManager* m_manager = nullptr;
    void* m_managerCookie = nullptr;
    IhaBMixer* m_mixer = nullptr;
    GUID m_lineId = {};
    IhaBMixerLine* m_line = nullptr;
    ULONG m_lineCookie = 0;
    ULONG m_lineAdvised = 0;
    CRFFX* m_fx = nullptr;
    CRFPanningTable m_panningTable = {};
    PARAMSETSTRUCT* m_cache = nullptr;
    PARAMSETSTRUCT* m_mixerEntry = nullptr;
    ADVISESTRUCT* m_advise = nullptr;
    ULONG m_nextCookie = 1;
};

// The environment's reverb parameters (31 words).
#pragma pack(push, 4)
struct RFENVREVERBPARAM {
    float room, roomHF, roomLF;
    float decayTime, decayHFRatio, decayLFRatio;
    float reflections, reflectionsDelay, reflectionsPanAngle, reflectionsPanSpread;
    float reverb, reverbDelay, reverbPanAngle, reverbPanSpread;
    float environmentSize, environmentDiffusion;
    float airAbsorptionHF, hfReference, lfReference;
    float echoDepth, echoTime, modulationDepth, modulationTime;
    LONG decayTimeScale, reflectionsScale, reflectionsDelayScale, reverbScale, reverbDelayScale;
    LONG echoTimeScale, modulationTimeScale, decayHFLimit;
};
#pragma pack(pop)
static_assert(sizeof(RFENVREVERBPARAM) == 31 * 4, "RFENVREVERBPARAM is 31 words");
#define RFENV_FIRST_INTEGER 23  // words from here on are integer flags

// Change bits of an environment.
#define RFENV_WRITE_PLUGIN 0x1UL
#define RFENV_TELL_EMITTERS 0x2UL

class CasRFEnvironment {
public:
    // (maximum, minimum) pairs for decay time, reflections, reflections
    // delay, reverb, reverb delay, echo time, modulation time.
    struct RFENVPARAMMAXMIN {
        float v[14];
    };
    // SetEnvironmentSize selection bits.
    enum : ULONG {
        SIZE_DECAY = 0x1,
        SIZE_REFLECTIONS = 0x2,
        SIZE_REFLECTIONS_DELAY = 0x4,
        SIZE_REVERB = 0x8,
        SIZE_REVERB_DELAY = 0x10,
        SIZE_ECHO = 0x20,
        SIZE_MODULATION = 0x40,
    };

    CasRFEnvironment();
    ~CasRFEnvironment();
    CasRFEnvironment(const CasRFEnvironment&) = delete;
    CasRFEnvironment& operator=(const CasRFEnvironment&) = delete;

    HRESULT Init(CasEnvAudioDevice* engine, int primary);
    void SetReflectionsPan(RFMATH::RF3DVECTOR v);
    void SetReverbPan(RFMATH::RF3DVECTOR v);
    void SetEnvironmentSize(float size, ULONG* selection, const RFENVPARAMMAXMIN* limits, float* results);
    void SetDecayTimeScale(int on) { _SetScale(&m_params.decayTimeScale, 0, on); }
    void SetReflectionsScale(int on) { _SetScale(&m_params.reflectionsScale, 1, on); }
    void SetReflectionsDelayScale(int on) { _SetScale(&m_params.reflectionsDelayScale, 2, on); }
    void SetReverbScale(int on) { _SetScale(&m_params.reverbScale, 3, on); }
    void SetReverbDelayScale(int on) { _SetScale(&m_params.reverbDelayScale, 4, on); }
    void SetEchoTimeScale(int on) { _SetScale(&m_params.echoTimeScale, 5, on); }
    void SetModulationTimeScale(int on) { _SetScale(&m_params.modulationTimeScale, 6, on); }
    BOOL Commit();
    BOOL RVBSupport(LONG level);

    CasEnvAudioDevice* m_engine = nullptr;
    CRFFX* m_fx = nullptr;
    int m_primary = 0;
    ULONG m_preset = 0;
    RFENVREVERBPARAM m_params;
    RFMATH::RF3DVECTOR m_reflectionsPan = {0, 0, 0};
    RFMATH::RF3DVECTOR m_reverbPan = {0, 0, 0};
    RFMATH::RF3DVECTOR m_reflectionsPanApplied = {0, 0, 0};
    RFMATH::RF3DVECTOR m_reverbPanApplied = {0, 0, 0};
    ULONG m_emulation = 0;
    struct SizeReference {
        float value, size;
    } m_sizeRef[7];
    ULONG m_changes = 0;
    ULONG m_changeCounter = 0;
    float m_hfDecayTime = 0.0f;

private:
    float* _ScaledField(ULONG k);
    void _SetScale(LONG* flag, ULONG k, int on);
    void _SetPan(RFMATH::RF3DVECTOR v, RFMATH::RF3DVECTOR* stored, RFMATH::RF3DVECTOR* applied, float* angle,
                 float* spread);
};

// The engine's reverb attachment: binds the engine to a reverb plug-in, the
// mixer plug-in's reverb return level and the speaker spatializer's angles,
// and writes environments to the reverb plug-in while attached.
class CRFFX final : public IPluginNotifySink {
public:
    CRFFX();
    ~CRFFX();
    CRFFX(const CRFFX&) = delete;
    CRFFX& operator=(const CRFFX&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEvent(ULONG event, ULONG param, void* context) override;

    HRESULT Init(CasEnvAudioDevice* engine);
    BOOL RVBSupport(LONG level);
    HRESULT AttachEnvironment(CasRFEnvironment* env);
    HRESULT DetachEnvironment(CasRFEnvironment* env);
    HRESULT SetEnvReverb(const RFENVREVERBPARAM* params, int flagsOff);
    void GetSpeakerAngles(ULONG* mask, float* angles);

    void SetPrimary(CasRFEnvironment* env) { m_primary = env; }
    CasRFEnvironment* Primary() const { return m_primary; }
    ULONG Attached() const { return m_attached; }
    ULONG ReverbCount() const { return m_count; }
    IPluginParameterSet* ReverbSet() const { return m_reverb; }
    const RFENVREVERBPARAM& Written() const { return m_written; }

    struct Conversion {
        ULONG field;  // word of RFENVREVERBPARAM
        ULONG code;   // 0 none, 1 x100, 2 x1000, 3 reciprocal, 4 scale flag
    };
    static const Conversion m_ReverbConversionTable[30];

private:
    HRESULT _AttachFX();
    void _DetachFX();
    HRESULT _SetEnvReverbParam(ULONG index, const RFENVREVERBPARAM* params, int flagsOff);
    HRESULT _GetEnvReverbParam(ULONG index, RFENVREVERBPARAM* params);
    HRESULT _GetEnvReverb(RFENVREVERBPARAM* params);
    HRESULT _SetReturnLevel(float level);
    HRESULT _GetReturnLevel(float* level);
    HRESULT _SetPluginParam(IPluginParameterSet* set, ULONG index, PARAM_VALUE value);
    HRESULT _GetReverbReturnLevelId();
    HRESULT _SetDisableWaveReverb(LONG v);
    void _StartSpeakerCalibration();
    void _StopSpeakerCalibration();
    void _ReleaseSets();

    CRFFXHMgr* m_finder = nullptr;
    void* m_finderCookie = nullptr;
    ULONG m_attached = 0;
    ULONG m_ownWrite = 0;
    IPluginParameterSet* m_reverb = nullptr;
    void* m_reverbCookie = nullptr;
    IPluginParameterSet* m_mixerSet = nullptr;
    void* m_mixerCookie = nullptr;
    IPluginParameterSet* m_speakers = nullptr;
    void* m_speakersCookie = nullptr;
    ULONG m_count = 0;
    ULONG m_returnLevelId = 0;
    ULONG m_haveReturnLevelId = 0;
    CasRFEnvironment* m_primary = nullptr;
    struct EnvNode {
        CasRFEnvironment* env;
        EnvNode* next;
    }* m_envs = nullptr;
    RFENVREVERBPARAM m_written = {};
    ULONG m_writtenValid = 0;
    ULONG m_found30 = 0;
    ULONG m_found21 = 0;
};
