// Speaker panning of a 3D emitter's direct voice: pairwise vector-based
// amplitude panning over eight speaker positions in the horizontal plane.
// CRFPanningTable holds the speaker geometry (one per engine, its front and
// rear angles calibrated from the speaker-spatializer plug-in); CRFPanner,
// one per emitter, turns the emitter's position in the listener's frame
// into send amounts on the direct tap's channels. Send 6 carries the
// non-directional share of a source above, below or near the listener.
#pragma once

#include "rfmath.h"
#include "tvtypes.h"

class CRFFX;
class CRFTap;
class CasEnvAudioDevice;

#define RFPAN_SPEAKERS 8
#define RFPAN_SEND_OMNI 6UL

class CRFPanningTable {
public:
    struct Speaker {
        float angle;  // degrees from the front (or rear) axis
        float x;      // right
        float z;      // front
        float ratio;  // z / x
    };

    // All speakers back to their default angles, then the plug-in's angles.
    // (These two ask the reverb attachment and live beside it.)
    void CalibrateSpeakers(CRFFX* fx);
    // The front and rear angles the speaker-spatializer plug-in gives.
    void UpdateSpeakerCalibration(CRFFX* fx);

    void ResetToDefaults();
    // Angles of speaker-angle mask bits 0, 1, 4, 5 (speakers 0, 1, 4, 3),
    // one value per set bit in increasing bit order.
    void ApplySpeakerAngles(ULONG mask, const float* angles, ULONG count);

    // The default layout, for a panner whose engine has no table.
    static const CRFPanningTable& Default();

    Speaker m_speakers[RFPAN_SPEAKERS];
    ULONG m_calibrated;
    float m_unset;

private:
    // Refuses an angle that is not a number, leaves the quadrant its pairs
    // are built on, or makes a pair collinear (the gains would divide by 0).
    void _CalibrateSpeaker(ULONG index, float angle);
};

class CRFPanner {
public:
    CRFPanner() = default;

    // Takes the engine's table (the default layout without one) and gives
    // the engine's send-level estimator a calibration sample.
    void Init(CasEnvAudioDevice* engine);
    void UseTable(const CRFPanningTable* table) { m_table = table; }

    void SetPosition(const RFMATH::RF3DVECTOR& p, float radius);
    // Both mark the panner changed when the value differs.
    void SetTap(CRFTap* tap);
    void SetMinimumRadius(float radius);
    // Recomputes the sends of the tap's channels.
    void Update();

    ULONG m_changed = 0;
    CRFTap* m_tap = nullptr;
    RFMATH::RF3DVECTOR m_position = {0.0f, 0.0f, 0.0f};
    float m_radius = 0.0f;
    float m_minRadius = 0.1f;
    float m_elevation = 0.0f;  // dB, read by the emitter
    ULONG m_sendA = 0;
    ULONG m_sendB = 1;
    const CRFPanningTable* m_table = nullptr;
};
