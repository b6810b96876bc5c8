// The listener and the 3D emitter of the room-effects engine: they turn 3D
// and room parameters into the levels, filters, sends and pitch of the two
// hardware voices (taps) an emitter plays its sound source through: a
// direct voice panned between speakers and a room voice feeding the reverb.
// Owners write the parameters and change flags and call Commit, which
// recomputes only what the flags mark. Levels are in dB.
#pragma once

#include "panner.h"
#include "rfmath.h"
#include "roomfxsource.h"
#include "tvtypes.h"

class CasEnvAudioDevice;
class CasRFEnvironment;

// Requested values are kept apart from the committed set, so parameters written one after another
// reach the emitters together at Commit and a half-written move is not heard. An emitter holds
// only a plain pointer to its listener.
class CasRFListener {
public:
    CasRFListener();
    HRESULT Init(CasEnvAudioDevice* engine, RFCALLBACK callback);
    BOOL Commit();

    CasEnvAudioDevice* m_engine = nullptr;
    // Requested values.
    float m_level = 0.0f;
    RFMATH::RF3DVECTOR m_position = {0, 0, 0};
    RFMATH::RF3DVECTOR m_velocity = {0, 0, 0};
    RFMATH::RF3DVECTOR m_top = {0, 1, 0};
    // Facing +z with +y up: the identity orientation the committed flag
    // starts with.
    RFMATH::RF3DVECTOR m_front = {0, 0, 1};
    float m_distanceFactor = 1.0f;
    float m_dopplerFactor = 1.0f;
    float m_dopplerVelocity = 1.0f;
    float m_rolloffFactor = 1.0f;
    float m_roomRolloffFactor = 0.0f;
    float m_panningRadius = 0.1f;
    // Committed values.
    struct Committed {
        // This struct has no initialisers of its own, unlike the requested values above it.
        float level;
        RFMATH::RF3DVECTOR position, velocity;
        RFMATH::RF3DMATRIX orientation;  // rows right, top, front
        RFMATH::RF3DVECTOR top, front;
        // Goes with orientation and must change with it. With the default top (0, 1, 0) and front
        // (0, 0, 1), right is their cross product (1, 0, 0), so the three rows form the identity
        // matrix. Other defaults for top or front would need another starting value here.
        ULONG identity;
        float distanceFactor, dopplerFactor, dopplerVelocity, rolloffFactor, roomRolloffFactor, panningRadius;
    } m_c;
    // Indices into m_stamps, one for each group of committed values. Orientation and the two
    // Doppler values have no index of their own. STAMPS sizes the array, so a new group goes in
    // before it.
    enum {
        STAMP_LEVEL,
        STAMP_POSITION,
        STAMP_VELOCITY,
        STAMP_DISTANCE,
        STAMP_ROLLOFF,
        STAMP_ROOMROLLOFF,
        STAMP_RADIUS,
        STAMPS
    };
    // Stamps are compared with a count that each emitter keeps in m_seenListener, so several
    // emitters can share a listener and none has to clear a flag that another still needs.
    ULONG m_changeCounter = 0;
    ULONG m_stamps[STAMPS] = {};
};

class CasRFEmitter {
public:
    CasRFEmitter();
    ~CasRFEmitter();
    // A copy would hold the same raw tap pointers as the original, and the tap callbacks would
    // still report to only one of the two.
    CasRFEmitter(const CasRFEmitter&) = delete;
    CasRFEmitter& operator=(const CasRFEmitter&) = delete;

    HRESULT Init(CasEnvAudioDevice* engine, RFCALLBACK callback);
    BOOL Commit();

    void SetListener(CasRFListener* listener);
    void SetEnvironment(CasRFEnvironment* environment);
    void SetEgocentric(int on);
    void SetReferenceDistance(float d);
    void SetDirect(float level);
    void SetRolloffFactor(float f);
    void SetPosition(RFMATH::RF3DVECTOR p);
    void SetVelocity(RFMATH::RF3DVECTOR v);
    void SetConeOrientation(RFMATH::RF3DVECTOR v);
    void SetRoomAuto(int on);
    void SetRVB1ReverbMix(float m);
    static ULONG MaxCount(CasEnvAudioDevice* engine, ULONG flags);

    // The 5 kHz equivalent of a level at the environment's HF reference,
    // and the hardware's low-pass value for a 5 kHz level.
    float ConvertHFto5kHz(float x) const;
    // Takes a level already brought to 5 kHz by ConvertHFto5kHz. Being static, it cannot read the
    // environment's HF reference itself.
    static ULONG Convert5kHzToRawQ7xLPFilter(float x);

    // Change flags (the step bits).
    enum : ULONG {
        // Each flag is a single bit, numbered so that a step follows those it builds on: the
        // direct level (0x4000), then its filter (0x8000), then the commit to the tap (0x10000).
        F_VOICES = 0x1,
        F_PRIORITY = 0x2,
        F_HFCONV = 0x4,
        F_RADIUS = 0x8,
        F_SPEED = 0x10,
        F_AIR = 0x20,
        F_ROOMDECAY = 0x40,
        F_CONESETUP = 0x80,
        F_POSITION = 0x100,
        F_DISTANCE = 0x200,
        F_DOPPLER = 0x400,
        F_CONE = 0x800,
        F_OCCLUSION = 0x1000,
        F_BALANCE = 0x2000,
        F_DIRECT = 0x4000,
        F_DIRECTFILTER = 0x8000,
        F_DIRECTCOMMIT = 0x10000,
        F_RVB1 = 0x20000,
        F_ROOMROLLOFF = 0x40000,
        F_ROOM = 0x80000,
        F_ROOMFILTER = 0x100000,
        F_ROOMCOMMIT = 0x200000,
    };
    // The first three values equal the tap's RFTAP_VOICE_ numbers; VOICE_TAKEN has no counterpart
    // there.
    enum : ULONG { VOICE_NONE = 0, VOICE_QUIET = 1, VOICE_ON = 2, VOICE_TAKEN = 3 };

    IasMath* m_math = nullptr;
    CasRFSoundSource* m_source = nullptr;
    ULONG m_channels = 0;
    ULONG m_select = 0;
    CasRFListener* m_listener = nullptr;
    CasRFEnvironment* m_environment = nullptr;
    ULONG m_directPriority = 0xFFFFFFFF, m_roomPriority = 0xFFFFFFFF;
    float m_balance = 0.0f;
    ULONG m_egocentric = 0;
    RFMATH::RF3DVECTOR m_position = {0, 0, 0}, m_velocity = {0, 0, 0};
    float m_minDistance = 1.0f, m_maxDistance = 3.4028235e38f, m_referenceDistance = 1.0f;
    ULONG m_insideAngle = 360, m_outsideAngle = 360;
    float m_coneOutsideLevel = 0.0f;
    RFMATH::RF3DVECTOR m_coneOrientation = {0, 0, 1};
    float m_direct = 0.0f, m_directHF = 0.0f, m_room = 0.0f, m_roomHF = 0.0f;
    float m_delay = 0.0f, m_reflections = 0.0f, m_reflectionsDelay = 0.0f;
    RFMATH::RF3DVECTOR m_reflectionsPan = {0, 0, 0};
    float m_reverb = 0.0f;
    float m_obstruction = 0.0f, m_obstructionLFRatio = 0.0f, m_occlusion = 0.0f, m_occlusionLFRatio = 0.25f,
          m_occlusionRoomRatio = 1.5f, m_occlusionDirectRatio = 1.0f, m_exclusion = 0.0f, m_exclusionLFRatio = 1.0f;
    float m_delayFactor = 1.0f;
    float m_dopplerFactor = 0.0f, m_rolloffFactor = 0.0f, m_roomRolloffFactor = 0.0f, m_airAbsorptionFactor = 1.0f,
          m_outsideVolumeHF = 0.0f;
    float m_elevation = 0.0f;
    // Pitch is a ratio to the source's rate: at 48000 frames per second a pitch of 4 gives 192000.
    // A pitch of 0 is allowed, but RFEffectiveRate rejects a result below one frame per second and
    // the source keeps its previous rate.
    float m_minPitch = 0.0f, m_maxPitch = 4.0f;
    // The lower limits start at the most negative float, which means no floor, and the upper ones
    // at 0 dB.
    float m_minDirect = -3.4028235e38f, m_maxDirect = 0.0f, m_minRoom = -3.4028235e38f, m_maxRoom = 0.0f;
    // On and off thresholds lie 6 dB apart, for example -90 and -96 for the direct voice. Keep
    // each off value below its on value, or the band between them is lost.
    float m_directOn = -90.0f, m_directOff = -96.0f, m_roomOn = -78.0f, m_roomOff = -84.0f;
    ULONG m_directCone = 1, m_directHFAuto = 1, m_roomAuto = 1, m_roomHFAuto = 1;
    ULONG m_reflectionsAuto = 0, m_reflectionsPanAuto = 0, m_delayAuto = 0, m_velocityAuto = 0, m_orientationAuto = 0;
    float m_rvb1ReverbMix = -1.0f;
    CasEnvAudioDevice* m_engine = nullptr;
    ULONG m_capsFlags = 0;
    ULONG m_playing = 0, m_stopRequested = 0, m_coneActive = 0;
    // Code that writes a public parameter directly must also set the matching F_ bits here before
    // Commit, or the derived values stay as they were.
    ULONG m_changes = 0, m_stepMask = 0;
    // CRFTap's destructor is protected, so a tap is ended through Destroy, not delete.
    CRFTap* m_directTap = nullptr;
    CRFTap* m_roomTap = nullptr;
    ULONG m_directState = VOICE_NONE, m_roomState = VOICE_NONE;
    ULONG m_seenListener = 0, m_seenEnvironment = 0;
    // Derived values.
    float m_distanceGain = 0.0f, m_roomRolloffGain = 0.0f;
    // Ratios, not dB: 1.06 is about 0.5 dB of gain and 1.006 about a tenth of a semitone.
    const float m_coneThreshold = 0.5f, m_gainHysteresis = 1.06f, m_pitchHysteresis = 1.006f;
    float m_sourceVolume = 0.0f, m_directScale = 1.0f, m_distanceAttenuation = 0.0f;
    float m_directConeLevel = 0.0f, m_directConeHFLevel = 0.0f, m_coneAttenuation = 0.0f, m_coneHFAttenuation = 0.0f;
    float m_directOcclusion = 0.0f, m_directOcclusionHF = 0.0f, m_emulationDirect = 0.0f;
    float m_roomScale = 1.0f, m_roomRolloff = 0.0f, m_roomDecay = 0.0f, m_roomHFDecay = 0.0f;
    float m_roomDecayPerUnit = 0.0f, m_roomHFDecayPerUnit = 0.0f, m_roomCone = 0.0f, m_roomConeHF = 0.0f;
    float m_roomOcclusion = 0.0f, m_roomOcclusionHF = 0.0f, m_emulationRoom = 0.0f, m_airAbsorption = 0.0f;
    float m_speedOfSound = 343.3f, m_airAbsorptionPerUnit = 0.0f, m_distance = 0.0f, m_clampedMinusReference = 0.0f;
    float m_cosInside = 1.0f, m_cosOutside = 1.0f;
    ULONG m_hfConvert = 0;
    float m_hfA = 0.0f, m_hfB = 1.0f, m_hfC = 0.0f;
    float m_dopplerPitch = 0.0f;
    RFMATH::RF3DVECTOR m_relative = {0, 0, 0};
    CRFPanner m_panner;

    static const struct McsSend {
        ULONG send, amount;
    } sm_mcsInfo[18][3];

private:
    void CommitListener();
    void CommitEnvironment();
    void CommitListenerSteps(int force);
    void CommitEnvironmentSteps(int force);
    BOOL SetPlaying(int playing);
    void DeleteTaps();
    void SourceVolumeChange();
    float ConeAngleArcCosine(float q) const;
    float RoomCone(float x) const;
    float Occlusion(float ratio) const;
    void RunSteps();
    void Step(ULONG bit);
    void StepVoices();
    void StepPosition();
    void StepDistance();
    void StepDoppler();
    void StepDirect();
    void StepRoom();
    void SetDirectChannels(ULONG amount);
    bool EmulationMode() const;
    void SetPitch(float ratio);
    void TakeEvents();
    // Static to fit RFCALLBACK, so the emitter has to come in through context. RFCommitTap sends
    // code 0 with a null pointer.
    static void DirectTapCallback(ULONG type, ULONG code, void* pointer, void* context);
    static void RoomTapCallback(ULONG type, ULONG code, void* pointer, void* context);
    void Post(ULONG event);

    // Tap callbacks post events; whoever runs the commit applies them, so
    // commits from owners and from callbacks never run at once.
    enum : ULONG {
        // The first five bits follow the tap's message codes as 1 shifted left by the code: code
        // 3, stopped, is 0x8. Being bits, they record that something happened, not how often.
        EV_VOLUME = 0x1,
        EV_DIRECT_TAKEN = 0x2,
        EV_PLAYING = 0x4,
        EV_STOPPED = 0x8,
        EV_STOPREQ = 0x10,
        // Separate from 0x2 because both taps report a taken voice with the same code 1.
        EV_ROOM_TAKEN = 0x20,
        EV_COMMIT = 0x40
    };
    ULONG m_events = 0;
    ULONG m_busy = 0;
};
