// The reverb environment presets of the 1.0 reverb-API sets, the writer that
// loads a preset or a whole record into an environment, and the range and
// equality checks of the reverb-API handlers.
#include "waveprops.h"

using namespace waveprops;

namespace {

// Table 1 (the 1.0 sets): no room rolloff, air absorption -15 mB, HF
// reference 5 kHz, every flag off; the last column is the damping
// reference frequency.
// clang-format off
constexpr RVB_PRESET Row1(LONG room, LONG roomHF, float decay, float decayHF, LONG reflections, float reflectionsDelay,
                          LONG reverb, float reverbDelay, float size, float diffusion, float echoDepth, float echoTime,
                          float modulationDepth, float modulationTime, float damping)
{
    // The initialiser is positional, so this list must follow the field order of RVB_PRESET
    // exactly. A field added or moved there shifts the values after it, and where the types allow
    // it the compiler says nothing. Note that 0.0f for the room rolloff sits between roomHF and
    // decay, -15.0f comes before the echo pair, and the six zeros after 5000.0f are the flags.
    return {room, roomHF, 0.0f, decay, decayHF, reflections, reflectionsDelay, reverb, reverbDelay, size, diffusion,
            -15.0f, echoDepth, echoTime, modulationDepth, modulationTime, 5000.0f, 0, 0, 0, 0, 0, 0, damping};
}
// clang-format on

}  // namespace

// clang-format off
const RVB_PRESET g_RvbPresets1[RVB_PRESET_COUNT] = {
    Row1(-602,  -100,  1.49f,  0.83f, -2000,  0.007f, 802,  0.011f, 7.5f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 12000.0f),
    Row1(-1204, -6000, 0.17f,  0.1f,  0,      0.001f, 1411, 0.002f, 1.4f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 2000.0f),
    Row1(-759,  -454,  0.4f,   0.83f, -887,   0.002f, 812,  0.003f, 1.9f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 8096.0f),
    Row1(-370,  -1200, 1.49f,  0.54f, 0,      0.007f, 1200, 0.011f, 1.4f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 13927.0f),
    Row1(-1363, -6000, 0.5f,   0.1f,  -13,    0.003f, 259,  0.004f, 2.5f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 5099.0f),
    Row1(-602,  -300,  2.31f,  0.64f, -109,   0.012f, 685,  0.017f, 11.6f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 2335.0f),
    Row1(-789,  -476,  4.32f,  0.59f, 0,      0.02f,  500,  0.03f,  21.6f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 6000.0f),
    Row1(-602,  -500,  3.92f,  0.7f,  -628,   0.02f,  600,  0.029f, 19.6f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 7786.0f),
    Row1(-602,  0,     2.91f,  1.3f,  0,      0.015f, 300,  0.022f, 14.6f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 4792.0f),
    Row1(-884,  -698,  7.24f,  0.33f, -282,   0.02f,  900,  0.03f,  36.2f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 5022.0f),
    Row1(-602,  -1000, 10.05f, 0.23f, 0,      0.02f,  800,  0.03f,  50.3f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 4178.0f),
    Row1(-1630, -4000, 0.3f,   0.1f,  -201,   0.002f, 0,    0.03f,  1.9f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 1491.0f),
    Row1(-884,  -300,  1.49f,  0.59f, -335,   0.007f, 925,  0.011f, 1.8f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 6000.0f),
    Row1(-705,  -237,  2.7f,   0.79f, -509,   0.013f, 1100, 0.02f,  13.5f, 1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 7518.0f),
    Row1(-1204, -270,  1.49f,  0.86f, 0,      0.007f, 1000, 0.011f, 7.5f,  0.3f,  0.95f, 0.125f, 0.0f,   0.25f, 14081.0f),
    Row1(-1909, -3300, 1.49f,  0.54f, -651,   0.162f, 1680, 0.088f, 38.0f, 0.3f,  1.0f,  0.125f, 0.0f,   0.25f, 5406.0f),
    Row1(-1909, -800,  1.49f,  0.67f, -364,   0.007f, 218,  0.011f, 7.5f,  0.5f,  0.0f,  0.25f,  0.0f,   0.25f, 7325.0f),
    Row1(-1424, -2500, 1.49f,  0.21f, -1356,  0.3f,   -10,  0.1f,   100.0f,0.27f, 1.0f,  0.25f,  0.0f,   0.25f, 2566.0f),
    Row1(0,     -1000, 1.49f,  0.83f, -10000, 0.061f, 500,  0.025f, 17.5f, 1.0f,  0.7f,  0.125f, 0.0f,   0.25f, 12000.0f),
    Row1(-2026, -2000, 1.49f,  0.5f,  -440,   0.179f, -200, 0.1f,   42.5f, 0.21f, 1.0f,  0.25f,  0.0f,   0.25f, 12000.0f),
    Row1(-1363, 0,     1.65f,  1.5f,  0,      0.008f, 210,  0.012f, 8.3f,  1.0f,  0.0f,  0.25f,  0.0f,   0.25f, 12162.0f),
    Row1(-371,  -1000, 2.81f,  0.14f, 800,    0.014f, 994,  0.021f, 1.7f,  0.8f,  0.0f,  0.25f,  0.0f,   0.25f, 3487.0f),
    Row1(0,     -4000, 1.49f,  0.1f,  -449,   0.007f, 1700, 0.011f, 1.8f,  1.0f,  0.0f,  0.25f,  0.348f, 1.18f, 800.0f),
    Row1(-115,  0,     8.39f,  1.39f, 0,      0.002f, 1100, 0.03f,  1.9f,  0.5f,  0.0f,  0.25f,  1.0f,   0.25f, 8000.0f),
    Row1(-1713, -400,  17.23f, 0.56f, 0,      0.02f,  1100, 0.03f,  1.8f,  0.6f,  1.0f,  0.25f,  0.31f,  0.81f, 4000.0f),
    Row1(-626,  -151,  7.56f,  0.91f, 0,      0.02f,  1400, 0.03f,  1.0f,  0.5f,  0.0f,  0.25f,  1.0f,   4.0f,  8000.0f),
};
// clang-format on

namespace {

// One part in 2^23 toward zero and away from it.
constexpr float kBelow = 0.99999988f;
// Floats just below 1 lie twice as close together as those just above it, so kBelow is two floats
// under 1 while kAbove is the very next float over it.
constexpr float kAbove = 1.0000001f;
// Decimal literals round to the nearest float. This stops the build if either one lands anywhere
// but exactly one part in 2^23 from 1, since the tolerance of BOUNDSCHECK and ISEQUAL rests on
// both.
static_assert(kBelow == 1.0f - 1.0f / 8388608.0f && kAbove == 1.0f + 1.0f / 8388608.0f, "2^-23");

// x scaled by one part in 2^23 toward zero (by the sign of x), exactly:
// the product of two floats fits a double.
double Inward(float x) { return double(x) * double(x >= 0.0f ? kBelow : kAbove); }

// Shared body of the four getters below. The table must hold at least RVB_PRESET_COUNT rows,
// because n is checked against that count alone.
NTSTATUS CopyPreset(const RVB_PRESET* table, ULONG n, RVB_PRESET* preset)
{
    // Tested before the table is indexed. On failure *preset keeps whatever it held, so a caller
    // must look at the status before reading it.
    if (n >= RVB_PRESET_COUNT || preset == nullptr) return STATUS_INVALID_PARAMETER;
    *preset = table[n];
    return STATUS_SUCCESS;
}

}  // namespace

// Brings *value into the range or refuses it. With clamp set, an out-of-range number is pulled to
// the nearer limit; without it, only an overshoot small enough to be rounding is pulled in, and
// anything further fails with *value unchanged. The pointer is read at once, so it must be valid.
NTSTATUS BOUNDSCHECK(int clamp, float minimum, float maximum, float* value)
{
    const float v = *value;
    // NaN compares false against both limits and would otherwise fall through to success, even
    // with clamp set.
    if (__builtin_isnan(v)) return STATUS_INVALID_PARAMETER;
    if (v < minimum) {
        // Inward gives a lower number for either sign, so this widens the range slightly
        // downwards. With a minimum of 0.1f the next float below is accepted and becomes 0.1f,
        // while the second one below is refused. A minimum of 0 has no slack, as zero scales to
        // zero.
        if (!clamp && double(v) < Inward(minimum)) return STATUS_INVALID_PARAMETER;
        *value = minimum;
    } else if (v > maximum) {
        // Here the value is lowered instead of the limit being raised. With a maximum of 20, the
        // next float up (about 20.0000019) scales to just under 20 and is stored as 20; the one
        // after it (about 20.0000038) stays above and is refused. Infinity stays infinite, so it
        // passes only by clamping.
        if (!clamp && Inward(v) > double(maximum)) return STATUS_INVALID_PARAMETER;
        *value = maximum;
    }
    return STATUS_SUCCESS;
}

// Vectors have no range, so the clamp argument is ignored and the vector is never changed.
NTSTATUS BOUNDSCHECK(int, DS3DVECTOR* vector)
{
    // Only NaN is refused; an infinite component passes.
    const bool nan = __builtin_isnan(vector->x) || __builtin_isnan(vector->y) || __builtin_isnan(vector->z);
    return nan ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Equality within one part in 2^23, reported as a status so that MatchPresetRVB30 can chain it
// with the getters' own results.
NTSTATUS ISEQUAL(float a, float b)
{
    // Without this test NaN would fail both comparisons below and be reported as equal to
    // everything.
    if (__builtin_isnan(a) || __builtin_isnan(b)) return STATUS_INVALID_PARAMETER;
    // The larger number is lowered and the smaller must reach it. For 1.49f the slack is about
    // 1.8e-7 and floats there are about 1.2e-7 apart, so a direct neighbour counts as equal and
    // the second one does not. Against zero there is no slack.
    if (a < b) return double(a) >= Inward(b) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    // The mirror case, so that swapping a and b gives the same answer.
    if (a > b) return Inward(a) <= double(b) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS GetPresetRVB10(ULONG n, RVB_PRESET* preset) { return CopyPreset(g_RvbPresets1, n, preset); }
// The 2.0, 2.5 and 3.0 sets read one table, so a change to a row of g_RvbPresets2 shows in all
// three.
NTSTATUS GetPresetRVB20(ULONG n, RVB_PRESET* preset) { return CopyPreset(g_RvbPresets2, n, preset); }
NTSTATUS GetPresetRVB25(ULONG n, RVB_PRESET* preset) { return CopyPreset(g_RvbPresets2, n, preset); }
NTSTATUS GetPresetRVB30(ULONG n, RVB_PRESET* preset) { return CopyPreset(g_RvbPresets2, n, preset); }

// Maps a flag number to its setter, so that SoundWriteEnvironment can loop over the flags from 0
// to RVB_SCALE_COUNT - 1.
NTSTATUS SoundSetScale(ISoundEnvironmentParameters* e, ULONG flag, int on)
{
    switch (flag) {
    case RVB_SCALE_DECAY_TIME:
        return e->SetDecayTimeScale(on);
    case RVB_SCALE_REFLECTIONS:
        return e->SetReflectionsScale(on);
    case RVB_SCALE_REFLECTIONS_DELAY:
        return e->SetReflectionsDelayScale(on);
    case RVB_SCALE_REVERB:
        return e->SetReverbScale(on);
    case RVB_SCALE_REVERB_DELAY:
        return e->SetReverbDelayScale(on);
    case RVB_DECAY_HF_LIMIT:
        return e->SetDecayHFLimit(on);
    case RVB_SCALE_ECHO_TIME:
        return e->SetEchoTimeScale(on);
    // Takes every number not listed above, including ones past RVB_SCALE_COUNT. No flag is
    // refused, so the caller must keep it in range.
    default:
        return e->SetModulationTimeScale(on);
    }
}

// Counterpart of SoundSetScale. The two switches must pair each flag with the same property, or a
// flag would read back as another.
NTSTATUS SoundGetScale(ISoundEnvironmentParameters* e, ULONG flag, int* on)
{
    switch (flag) {
    case RVB_SCALE_DECAY_TIME:
        return e->GetDecayTimeScale(on);
    case RVB_SCALE_REFLECTIONS:
        return e->GetReflectionsScale(on);
    case RVB_SCALE_REFLECTIONS_DELAY:
        return e->GetReflectionsDelayScale(on);
    case RVB_SCALE_REVERB:
        return e->GetReverbScale(on);
    case RVB_SCALE_REVERB_DELAY:
        return e->GetReverbDelayScale(on);
    case RVB_DECAY_HF_LIMIT:
        return e->GetDecayHFLimit(on);
    case RVB_SCALE_ECHO_TIME:
        return e->GetEchoTimeScale(on);
    default:
        return e->GetModulationTimeScale(on);
    }
}

// Widens a preset to the full record that SoundWriteEnvironment takes. n is stored unchecked as
// the environment number, so it must be the number p was fetched with. The damping frequency is
// not carried over.
RVB_VALUES RvbValuesOfPreset(const RVB_PRESET& p, ULONG n)
{
    RVB_VALUES v = {};
    v.environment = n;
    v.environmentSize = p.environmentSize;
    v.environmentDiffusion = p.environmentDiffusion;
    v.room = p.room;
    v.roomHF = p.roomHF;
    // Presets have no low-frequency columns. This 0, the ratio of 1.0 and the 250 Hz reference
    // below are the values MatchPresetRVB30 tests for, so they must change together.
    v.roomLF = 0;
    v.decayTime = p.decayTime;
    v.decayHFRatio = p.decayHFRatio;
    v.decayLFRatio = 1.0f;
    v.reflections = p.reflections;
    v.reflectionsDelay = p.reflectionsDelay;
    v.reflectionsPan = {0.0f, 0.0f, 0.0f};
    v.reverb = p.reverb;
    v.reverbDelay = p.reverbDelay;
    v.reverbPan = {0.0f, 0.0f, 0.0f};
    v.echoTime = p.echoTime;
    v.echoDepth = p.echoDepth;
    v.modulationTime = p.modulationTime;
    v.modulationDepth = p.modulationDepth;
    v.airAbsorptionHF = p.airAbsorptionHF;
    v.hfReference = p.hfReference;
    v.lfReference = 250.0f;
    v.roomRolloffFactor = p.roomRolloffFactor;
    // Indexed by the flag numbers SoundSetScale switches on, so the order matters. A preset holds
    // six flags; the last two slots have no source and stay 0.
    const LONG flags[RVB_SCALE_COUNT] = {p.decayTimeScale,
                                         p.reflectionsScale,
                                         p.reflectionsDelayScale,
                                         p.reverbScale,
                                         p.reverbDelayScale,
                                         p.decayHFLimit,
                                         0,
                                         0};
    for (ULONG i = 0; i < RVB_SCALE_COUNT; ++i) v.scale[i] = int(flags[i]);
    return v;
}

// Writes the record one property at a time and stops at the first step that ok turns down. Nothing
// is rolled back, so after a failure the environment holds a mix of new and old values, possibly
// with its flags off.
NTSTATUS SoundWriteEnvironment(ISoundEnvironmentParameters* e, ISoundListenerParameters* l, const RVB_VALUES& v,
                               bool setPreset)
{
    Steps ok;
    bool going = ok(e->SetDecayTime(v.decayTime)) && ok(e->SetReflections(v.reflections)) &&
                 ok(e->SetReflectionsDelay(v.reflectionsDelay)) && ok(e->SetReflectionsPan(v.reflectionsPan)) &&
                 ok(e->SetReverb(v.reverb)) && ok(e->SetReverbDelay(v.reverbDelay)) &&
                 ok(e->SetReverbPan(v.reverbPan)) && ok(e->SetEchoTime(v.echoTime)) &&
                 ok(e->SetModulationTime(v.modulationTime));
    // Off before the size, so that the new size rescales nothing just written.
    for (ULONG i = 0; going && i < RVB_SCALE_COUNT; ++i) going = ok(SoundSetScale(e, i, 0));
    // Starting with going keeps an earlier failure in force. The rolloff factor is the one value
    // that goes to the listener and not to the environment.
    going = going && ok(e->SetEnvironmentSize(v.environmentSize)) && ok(e->SetRoom(v.room)) &&
            ok(e->SetRoomHF(v.roomHF)) && ok(e->SetRoomLF(v.roomLF)) &&
            ok(l->SetRoomRolloffFactor(v.roomRolloffFactor)) && ok(e->SetDecayHFRatio(v.decayHFRatio)) &&
            ok(e->SetDecayLFRatio(v.decayLFRatio)) && ok(e->SetEnvironmentDiffusion(v.environmentDiffusion)) &&
            ok(e->SetAirAbsorptionHF(v.airAbsorptionHF)) && ok(e->SetEchoDepth(v.echoDepth)) &&
            ok(e->SetModulationDepth(v.modulationDepth)) && ok(e->SetHFReference(v.hfReference)) &&
            ok(e->SetLFReference(v.lfReference));
    // The record's own flags go in only now, after the size; set earlier, they would be in force
    // while the size changes.
    for (ULONG i = 0; going && i < RVB_SCALE_COUNT; ++i) going = ok(SoundSetScale(e, i, v.scale[i]));
    // When setPreset is false, v.environment is not used at all. Nothing follows this step, so
    // going is not updated, but ok still receives the status.
    if (going && setPreset) ok(e->SetEnvironmentPreset(v.environment));
    return ok.Status();
}

// Tells whether the live settings equal preset n. A difference and a bad n both give
// STATUS_INVALID_PARAMETER, so a caller cannot tell them apart by status.
NTSTATUS MatchPresetRVB30(ISoundEnvironmentParameters* e, ISoundListenerParameters* l, ULONG n)
{
    if (n > RVB_PRESET_COUNT) return STATUS_INVALID_PARAMETER;
    RVB_PRESET p;
    // CopyPreset holds the strict bound, so n equal to RVB_PRESET_COUNT is turned away here.
    NTSTATUS status = GetPresetRVB30(n, &p);
    // p is uninitialised unless the copy succeeded, so this return must come before any use of it.
    if (!NT_SUCCESS(status)) return status;
    // Each test in turn: a getter's failure, or a value that differs, ends
    // the match.
    Steps ok;
    // These four are scratch space reused by getter after getter. Each comparison must therefore
    // directly follow the getter that filled its variable.
    float f = 0.0f;
    LONG i = 0;
    int flag = 0;
    DS3DVECTOR v = {};
    // Integers are compared exactly through this; floats go through ISEQUAL and its small
    // tolerance.
    const auto same = [](bool equal) { return equal ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; };
    const auto centred = [&](const DS3DVECTOR& x) { return same(x.x == 0.0f && x.y == 0.0f && x.z == 0.0f); };
    // Reads flag by reference at the moment of the call, and compares only zero against nonzero,
    // so a getter returning 2 matches a preset holding 1.
    const auto truth = [&](LONG preset) { return same((flag != 0) == (preset != 0)); };
    (ok(e->GetDecayTime(&f)) && ok(ISEQUAL(f, p.decayTime)) && ok(e->GetReflections(&i)) &&
     ok(same(i == p.reflections)) && ok(e->GetReflectionsDelay(&f)) && ok(ISEQUAL(f, p.reflectionsDelay)) &&
     ok(e->GetReflectionsPan(&v)) && ok(centred(v)) && ok(e->GetReverb(&i)) && ok(same(i == p.reverb)) &&
     ok(e->GetReverbDelay(&f)) && ok(ISEQUAL(f, p.reverbDelay)) && ok(e->GetReverbPan(&v)) && ok(centred(v)) &&
     ok(e->GetEchoTime(&f)) && ok(ISEQUAL(f, p.echoTime)) && ok(e->GetModulationTime(&f)) &&
     ok(ISEQUAL(f, p.modulationTime)) && ok(e->GetEnvironmentSize(&f)) && ok(ISEQUAL(f, p.environmentSize)) &&
     ok(e->GetRoom(&i)) && ok(same(i == p.room)) && ok(e->GetRoomHF(&i)) && ok(same(i == p.roomHF)) &&
     ok(e->GetRoomLF(&i)) && ok(same(i == 0)) && ok(l->GetRoomRolloffFactor(&f)) &&
     ok(ISEQUAL(f, p.roomRolloffFactor)) && ok(e->GetDecayHFRatio(&f)) && ok(ISEQUAL(f, p.decayHFRatio)) &&
     ok(e->GetDecayLFRatio(&f)) && ok(ISEQUAL(f, 1.0f)) && ok(e->GetEnvironmentDiffusion(&f)) &&
     ok(ISEQUAL(f, p.environmentDiffusion)) && ok(e->GetAirAbsorptionHF(&f)) && ok(ISEQUAL(f, p.airAbsorptionHF)) &&
     ok(e->GetEchoDepth(&f)) && ok(ISEQUAL(f, p.echoDepth)) && ok(e->GetModulationDepth(&f)) &&
     ok(ISEQUAL(f, p.modulationDepth)) && ok(e->GetHFReference(&f)) && ok(ISEQUAL(f, p.hfReference)) &&
     ok(e->GetLFReference(&f)) && ok(ISEQUAL(f, 250.0f)) && ok(e->GetDecayTimeScale(&flag)) &&
     ok(truth(p.decayTimeScale)) && ok(e->GetReflectionsScale(&flag)) && ok(truth(p.reflectionsScale)) &&
     ok(e->GetReflectionsDelayScale(&flag)) && ok(truth(p.reflectionsDelayScale)) && ok(e->GetReverbScale(&flag)) &&
     ok(truth(p.reverbScale)) && ok(e->GetReverbDelayScale(&flag)) && ok(truth(p.reverbDelayScale)) &&
     ok(e->GetDecayHFLimit(&flag)) && ok(truth(p.decayHFLimit)) && ok(e->GetEchoTimeScale(&flag)) && ok(truth(0)) &&
     ok(e->GetModulationTimeScale(&flag)) && ok(truth(0)) && ok(e->GetEmulationMode(&flag)) && ok(truth(0)));
    // The chain's own result is dropped because ok has seen each status. Its last test wants an
    // emulation mode of 0, a property SoundWriteEnvironment makes no call to set.
    return ok.Status();
}
