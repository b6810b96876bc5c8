// The sound model's emitters and controllers. An emitter binds one stream's
// sound source to a listener and an environment through the engine
// emitter, which owns the hardware voices (a direct voice, and a room voice
// when the emitter is environmental). A controller groups emitters for voice
// management: it carries the dynamic allocation mode its manager shares
// among all controllers, commits its emitters and picks the emitter that
// gives up its voices when a stream finds none (rip-off).
#pragma once

#include "parameterlist.h"
#include "soundmodel.h"
#include "soundsource.h"

TV_DEFINE_GUID(IID_ISoundEmitterParameters, 0xEE02C082, 0x04A0, 0x4841, 0x82, 0x37, 0xDA, 0x38, 0x12, 0x44, 0x41, 0xD0);
TV_DEFINE_GUID(IID_ISoundControllerParameters, 0x651530C9, 0xD177, 0x43AC, 0xA6, 0xCD, 0x2B, 0x35, 0x7F, 0xA3, 0xBD,
               0x80);

// The emitter's Set/Get pairs in slot order: slots 3 to 38, then two
// reserved slots, then slots 41 to 134.
// clang-format off
#define SOUND_EMITTER_PAIRS_A(X) \
    X(SoundSource, ISoundSourceParameters*) \
    X(SoundListener, ISoundListenerParameters*) \
    X(SoundEnvironment, ISoundEnvironmentParameters*) \
    X(NumChannels, ULONG) \
    X(ChannelSelect, ULONG) \
    X(DirectPriority, ULONG) \
    X(RoomPriority, ULONG) \
    X(Balance, float) \
    X(InsideConeAngle, ULONG) \
    X(OutsideConeAngle, ULONG) \
    X(ConeOrientation, DS3DVECTOR) \
    X(ConeOutsideVolume, LONG) \
    X(MaxDistance, float) \
    X(MinDistance, float) \
    X(ReferenceDistance, float) \
    X(Mode, ULONG) \
    X(Position, DS3DVECTOR) \
    X(Velocity, DS3DVECTOR)
#define SOUND_EMITTER_PAIRS_B(X) \
    X(Direct, LONG) \
    X(DirectHF, LONG) \
    X(Room, LONG) \
    X(RoomHF, LONG) \
    X(DopplerFactor, float) \
    X(RolloffFactor, float) \
    X(RoomRolloffFactor, float) \
    X(Delay, float) \
    X(DelayFactor, float) \
    X(Reflections, LONG) \
    X(ReflectionsDelay, float) \
    X(ReflectionsPan, DS3DVECTOR) \
    X(Reverb, LONG) \
    X(Obstruction, LONG) \
    X(ObstructionLFRatio, float) \
    X(Occlusion, LONG) \
    X(OcclusionLFRatio, float) \
    X(OcclusionRoomRatio, float) \
    X(OcclusionDirectRatio, float) \
    X(Exclusion, LONG) \
    X(ExclusionLFRatio, float) \
    X(OutsideVolumeHF, LONG) \
    X(AirAbsorptionFactor, float) \
    X(MinDopplerPitchRatio, float) \
    X(MaxDopplerPitchRatio, float) \
    X(MinDirect, float) \
    X(MaxDirect, float) \
    X(MinRoom, float) \
    X(MaxRoom, float) \
    X(DirectOnThreshold, float) \
    X(DirectOffThreshold, float) \
    X(RoomOnThreshold, float) \
    X(RoomOffThreshold, float) \
    X(DirectHFAuto, int) \
    X(RoomAuto, int) \
    X(RoomHFAuto, int) \
    X(ReflectionsAuto, int) \
    X(ReflectionsPanAuto, int) \
    X(DelayAuto, int) \
    X(VelocityAuto, int) \
    X(OrientationAuto, int) \
    X(DynamicAllocationMode, ULONG) \
    X(DynamicAllocationState, ULONG) \
    X(InternalPriorityLevel, ULONG) \
    X(PriorityLevel, ULONG) \
    X(VoiceState, ULONG) \
    X(ReverbMix, float)
// clang-format on

#define SOUND_EMITTER_PURE(Name, T)                            \
    virtual NTSTATUS STDMETHODCALLTYPE Set##Name(T value) = 0; \
    virtual NTSTATUS STDMETHODCALLTYPE Get##Name(T* value) = 0;
#define SOUND_EMITTER_OVERRIDE(Name, T)                     \
    NTSTATUS STDMETHODCALLTYPE Set##Name(T value) override; \
    NTSTATUS STDMETHODCALLTYPE Get##Name(T* value) override;

class ISoundEmitterParameters : public IUnknown {
public:
    SOUND_EMITTER_PAIRS_A(SOUND_EMITTER_PURE)
    virtual NTSTATUS STDMETHODCALLTYPE Reserved39(ULONG) = 0;  // no use; keeps the slot order
    virtual NTSTATUS STDMETHODCALLTYPE Reserved40(ULONG) = 0;
    SOUND_EMITTER_PAIRS_B(SOUND_EMITTER_PURE)
    virtual BOOL STDMETHODCALLTYPE ResourceAllocated() = 0;  // 135
    virtual NTSTATUS STDMETHODCALLTYPE Commit() = 0;         // 136
};

class ISoundControllerParameters : public IUnknown {
public:
    virtual NTSTATUS STDMETHODCALLTYPE SetDynamicAllocationMode(ULONG mode) = 0;          // 3
    virtual NTSTATUS STDMETHODCALLTYPE GetDynamicAllocationMode(ULONG* mode) = 0;         // 4
    virtual NTSTATUS STDMETHODCALLTYPE Connect(ISoundEmitterParameters* emitter) = 0;     // 5
    virtual NTSTATUS STDMETHODCALLTYPE Disconnect(ISoundEmitterParameters* emitter) = 0;  // 6
    virtual NTSTATUS STDMETHODCALLTYPE Commit() = 0;                                      // 7
};

// Voice states an emitter reports.
enum : ULONG {
    SOUND_VOICE_PLAYING = 0,
    SOUND_VOICE_SILENT = 1,
    SOUND_VOICE_RIPPED_OFF = 2,
    SOUND_VOICE_PLAY_FAILED = 3,
};

class CSoundEmitter : public ISoundEmitterParameters, public CSoundObject {
public:
    explicit CSoundEmitter(IUnknown* outer) : CSoundObject(outer) {}
    ~CSoundEmitter();

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CSoundEmitter)

    SOUND_EMITTER_PAIRS_A(SOUND_EMITTER_OVERRIDE)
    NTSTATUS STDMETHODCALLTYPE Reserved39(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Reserved40(ULONG) override { return STATUS_SUCCESS; }
    SOUND_EMITTER_PAIRS_B(SOUND_EMITTER_OVERRIDE)
    BOOL STDMETHODCALLTYPE ResourceAllocated() override { return _IsVoiceAllocated(); }
    NTSTATUS STDMETHODCALLTYPE Commit() override;

    NTSTATUS Init(void* identifier, CasEnvAudioDevice* device, int environmental);
    void SetIdentifier(void* identifier) { m_identifier = identifier; }
    void* GetIdentifier() const { return m_identifier; }
    CasRFEmitter* GetRFEmitterObject() { return &m_emitter; }

    BOOL _IsVoiceAllocated() const;
    BOOL _IsVoicePlaying() const;
    BOOL _IsVoiceAttached() const { return _IsVoiceAllocated() && _IsVoicePlaying(); }
    BOOL _IsVoiceRippedOff() const;

private:
    // The engine thresholds: saved ones, or -FLT_MAX (never switched off
    // by level).
    void ApplyThresholds(bool saved);
    // *field takes object with a reference, giving back the one it held.
    template <typename Face>
    static void Hold(Face** field, Face* object);

    CasRFEmitter m_emitter;
    ISoundSourceParameters* m_source = nullptr;
    ISoundListenerParameters* m_listener = nullptr;        // referenced
    ISoundEnvironmentParameters* m_environment = nullptr;  // referenced
    int m_environmental = 0;
    float m_savedDirectOn = 0.0f, m_savedDirectOff = 0.0f, m_savedRoomOn = 0.0f, m_savedRoomOff = 0.0f;
    ULONG m_mode = 0;
    ULONG m_allocationState = 0;
    ULONG m_internalPriority = 0;
    ULONG m_mode1Count = 0, m_mode2Count = 0;
    ULONG m_priorityLevel = 0;
    ULONG m_voiceState = 0;
};

class CSoundController : public ISoundControllerParameters, public CSoundObject {
public:
    explicit CSoundController(IUnknown* outer) : CSoundObject(outer) { KeInitializeMutex(&m_mutex, 0); }
    ~CSoundController();

    TV_DECLARE_STD_UNKNOWN()
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    PC_POOL_DELETING_DESTRUCTOR(CSoundController)

    NTSTATUS STDMETHODCALLTYPE SetDynamicAllocationMode(ULONG mode) override;
    NTSTATUS STDMETHODCALLTYPE GetDynamicAllocationMode(ULONG* mode) override;
    NTSTATUS STDMETHODCALLTYPE Connect(ISoundEmitterParameters* emitter) override;
    NTSTATUS STDMETHODCALLTYPE Disconnect(ISoundEmitterParameters* emitter) override;
    NTSTATUS STDMETHODCALLTYPE Commit() override;

    // kind 0: a stream's own controller; otherwise one made for a listener.
    NTSTATUS Init(void* identifier, ULONG* modeWord, int kind);
    NTSTATUS SetSoundListener(ISoundListenerParameters* listener);
    NTSTATUS SetSoundEnvironment(ISoundEnvironmentParameters* environment);
    // Offers this controller's eligible emitters against *best (estimated
    // time to completion); *chosen holds one reference on the emitter it
    // names, passed on when a better one is found.
    void FindEmitterToRipoff(ULONGLONG* best, ISoundEmitterParameters** chosen);
    int Kind() const { return m_kind; }
    ULONG ConnectedCount() const { return m_connected.Count(); }

private:
    void Lock() { KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() { KeReleaseMutex(&m_mutex, FALSE); }
    template <typename F>
    void ForEachEmitter(F f);

    CParameterList m_connected;
    KMUTEX m_mutex;
    int m_kind = 0;
    ULONG* m_mode = nullptr;
    ISoundListenerParameters* m_listener = nullptr;
    ISoundEnvironmentParameters* m_environment = nullptr;
};

class CSoundEmitterManager : public CSoundObjectManager<CSoundEmitter, ISoundEmitterParameters, CasEnvAudioDevice*> {
public:
    NTSTATUS AddEmitter(void* id, int environmental) { return Add(id, environmental); }
    ISoundEmitterParameters* FindEmitter(void* id) { return Find(id); }
    NTSTATUS RemoveEmitter(void* id) { return Remove(id); }
};

class CSoundControllerManager : public CSoundObjectManager<CSoundController, ISoundControllerParameters, ULONG*> {
public:
    CSoundControllerManager() { m_context = &m_mode; }
    // The shared dynamic allocation mode starts at 0.
    NTSTATUS Init()
    {
        m_mode = 0;
        m_context = &m_mode;
        return STATUS_SUCCESS;
    }
    NTSTATUS AddController(void* id, int kind) { return Add(id, kind); }
    ISoundControllerParameters* FindController(void* id) { return Find(id); }
    // Detaches the controller's emitters from its listener and environment
    // and drops it; the shared mode returns to 0 with the last controller.
    NTSTATUS RemoveController(void* id);
    // Frees the voices of the emitter, among the controllers flags admits
    // (1: kind 0, 2: other kinds), closest to completion.
    NTSTATUS RipoffResources(ULONG flags);
    ULONG Mode() const { return m_mode; }

private:
    ULONG m_mode = 0;
};

// The environmental sources' walks over their stream's emitters, from the
// oldest to the newest under the emitter manager's mutex; a null manager
// has none. Engine calls run inside the caller's floating-point save.
//
// Start: each emitter is allocated and committed, the engine source
// plays, then each emitter must report its voices playing; a refused play
// or a lost voice gives STATUS_INSUFFICIENT_RESOURCES (the stream's rip-off
// ladder starts from it) with the emitters released again.
NTSTATUS SoundEmittersStart(CSoundEmitterManager* emitters, CasRFSoundSource* engine);
// After the engine source stopped or paused: the emitters are silent and
// give their voices up.
void SoundEmittersRelease(CSoundEmitterManager* emitters);
// Commits every emitter (after the engine source's own commit).
void SoundEmittersCommit(CSoundEmitterManager* emitters);
// Gives every emitter the stereo balance of a one-channel source (-1 all
// left, +1 all right).
void SoundEmittersBalance(CSoundEmitterManager* emitters, float balance);
