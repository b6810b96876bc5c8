// The reverb environment presets that the wave filters' reverb-API sets
// and OpenAL's share: the 24-word preset record and the table of the 2.0
// and later sets (26 presets), kept once for both.
#pragma once

#include "tvtypes.h"

// One reverb preset: 24 words, room to the damping reference frequency
// (which only the 1.0 reverb sets read).
#pragma pack(push, 4)
typedef struct _RVB_PRESET {
    LONG room, roomHF;
    float roomRolloffFactor, decayTime, decayHFRatio;
    LONG reflections;
    float reflectionsDelay;
    LONG reverb;
    float reverbDelay, environmentSize, environmentDiffusion, airAbsorptionHF, echoDepth, echoTime, modulationDepth,
        modulationTime, hfReference;
    LONG decayTimeScale, reflectionsScale, reflectionsDelayScale, reverbScale, reverbDelayScale, decayHFLimit;
    float dampingReference;
} RVB_PRESET;
#pragma pack(pop)
static_assert(sizeof(RVB_PRESET) == 24 * 4, "24 words");
// Presets in the table; an index at or past it names none.
#define RVB_PRESET_COUNT 26

namespace rvbpresets {

// A row of the table: room -1000 mB, no room rolloff, air absorption -5 mB,
// HF and damping references 5 kHz, the five scale flags on.
constexpr RVB_PRESET Row2(LONG roomHF, float decay, float decayHF, LONG reflections, float reflectionsDelay,
                          LONG reverb, float reverbDelay, float size, float diffusion, float echoDepth, float echoTime,
                          float modulationDepth, float modulationTime, LONG decayHFLimit)
{
    return {-1000,       roomHF, 0.0f,      decay, decayHF,   reflections, reflectionsDelay, reverb,
            reverbDelay, size,   diffusion, -5.0f, echoDepth, echoTime,    modulationDepth,  modulationTime,
            5000.0f,     1,      1,         1,     1,         1,           decayHFLimit,     5000.0f};
}

}  // namespace rvbpresets

// The presets of the 2.0, 2.5 and 3.0 sets, the default of every new
// environment of those sets.
// clang-format off
inline constexpr RVB_PRESET g_RvbPresets2[RVB_PRESET_COUNT] = {
    rvbpresets::Row2(-100,  1.49f,  0.83f, -2602,  0.007f, 200,   0.011f, 7.5f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-6000, 0.17f,  0.1f,  -1204,  0.001f, 207,   0.002f, 1.4f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-454,  0.4f,   0.83f, -1646,  0.002f, 53,    0.003f, 1.9f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-1200, 1.49f,  0.54f, -370,   0.007f, 1030,  0.011f, 1.4f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-6000, 0.5f,   0.1f,  -1376,  0.003f, -1104, 0.004f, 2.5f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-300,  2.31f,  0.64f, -711,   0.012f, 83,    0.017f, 11.6f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-476,  4.32f,  0.59f, -789,   0.02f,  -289,  0.03f,  21.6f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-500,  3.92f,  0.7f,  -1230,  0.02f,  -2,    0.029f, 19.6f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(0,     2.91f,  1.3f,  -602,   0.015f, -302,  0.022f, 14.6f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 0),
    rvbpresets::Row2(-698,  7.24f,  0.33f, -1166,  0.02f,  16,    0.03f,  36.2f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-1000, 10.05f, 0.23f, -602,   0.02f,  198,   0.03f,  50.3f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-4000, 0.3f,   0.1f,  -1831,  0.002f, -1630, 0.03f,  1.9f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-300,  1.49f,  0.59f, -1219,  0.007f, 441,   0.011f, 1.8f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-237,  2.7f,   0.79f, -1214,  0.013f, 395,   0.02f,  13.5f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-270,  1.49f,  0.86f, -1204,  0.007f, -4,    0.011f, 7.5f,   0.3f,  0.95f, 0.125f, 0.0f,   0.25f, 1),
    rvbpresets::Row2(-3300, 1.49f,  0.54f, -2560,  0.162f, -229,  0.088f, 38.0f,  0.3f,  1.0f,  0.125f, 0.0f,   0.25f, 1),
    rvbpresets::Row2(-800,  1.49f,  0.67f, -2273,  0.007f, -1691, 0.011f, 7.5f,   0.5f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-2500, 1.49f,  0.21f, -2780,  0.3f,   -1434, 0.1f,   100.0f, 0.27f, 1.0f,  0.25f,  0.0f,   0.25f, 0),
    rvbpresets::Row2(-1000, 1.49f,  0.83f, -10000, 0.061f, 500,   0.025f, 17.5f,  1.0f,  0.7f,  0.125f, 0.0f,   0.25f, 1),
    rvbpresets::Row2(-2000, 1.49f,  0.5f,  -2466,  0.179f, -1926, 0.1f,   42.5f,  0.21f, 1.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(0,     1.65f,  1.5f,  -1363,  0.008f, -1153, 0.012f, 8.3f,   1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 0),
    rvbpresets::Row2(-1000, 2.81f,  0.14f, 429,    0.014f, 1023,  0.021f, 1.7f,   0.8f,  0.0f,  0.25f,  0.0f,   0.25f, 1),
    rvbpresets::Row2(-4000, 1.49f,  0.1f,  -449,   0.007f, 1700,  0.011f, 1.8f,   1.0f,  0.0f,  0.25f,  0.348f, 1.18f, 1),
    rvbpresets::Row2(0,     8.39f,  1.39f, -115,   0.002f, 985,   0.03f,  1.9f,   0.5f,  0.0f,  0.25f,  1.0f,   0.25f, 0),
    rvbpresets::Row2(-400,  17.23f, 0.56f, -1713,  0.02f,  -613,  0.03f,  1.8f,   0.6f,  1.0f,  0.25f,  0.31f,  0.81f, 0),
    rvbpresets::Row2(-151,  7.56f,  0.91f, -626,   0.02f,  774,   0.03f,  1.0f,   0.5f,  0.0f,  0.25f,  1.0f,   4.0f,  0),
};
// clang-format on
