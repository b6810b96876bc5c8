// CALContext: the reverb-API property calls. Listener sets act on the
// source environment every source feeds and on the listener's room rolloff
// factor; buffer sets on one source's emitter and on its direct and room
// factors. Every field a set carries is checked (range, NaN, reserved bits)
// before anything is stored, the "all" sets' fields too; setters record
// values and change flags, and a set without the deferred bit commits.
#include "alcontext.h"

#include <string.h>

#include "rfmath.h"
#include "rvbpresets.h"

using RFMATH::Amp2dB;
using RFMATH::dB2Amp;
using RFMATH::RF3DVECTOR;

namespace {

enum : ULONG { V10 = 0x10, V20 = 0x20, V30 = 0x30 };

struct RvbSet {
    const GUID* id;
    ULONG level;
    bool listener;
};
const RvbSet kSets[] = {
    {&TVDSPROPSETID_RVB10_Listener, V10, true}, {&TVDSPROPSETID_RVB20_Listener, V20, true},
    {&TVDSPROPSETID_RVB30_Listener, V30, true}, {&TVDSPROPSETID_RVB10_Buffer, V10, false},
    {&TVDSPROPSETID_RVB20_Buffer, V20, false},  {&TVDSPROPSETID_RVB30_Buffer, V30, false},
};

LONG ReadLong(const BYTE* p) { return LONG(ALGetWord(p)); }
float ReadFloat(const BYTE* p) { return ALGetFloat(p); }
void WriteLong(BYTE* p, LONG v) { ALPutWord(p, ULONG(v)); }
void WriteFloat(BYTE* p, float v) { ALPutFloat(p, v); }

// A level in dB as mB, rounded to the nearest: a level set in mB reads back
// as set (a truncated product would read -370 back as -369, the float
// nearest -3.7 being a little above it). Saturated: a room level that sends
// nothing is -FLT_MAX.
LONG Millibels(float dB)
{
    const float v = dB * 100.0f;
    if (v != v) return 0;
    if (v <= -2147483648.0f) return LONG(0x80000000UL);
    if (v >= 2147483647.0f) return 0x7FFFFFFF;
    return LONG(v < 0.0f ? v - 0.5f : v + 0.5f);
}

// Stores v and ORs in the change bits when it differs (an unordered
// comparison counts as equal).
void Differs(float* field, float v, ULONG* changes, ULONG bits)
{
    if (!(v < *field || v > *field)) return;
    *field = v;
    *changes |= bits;
}

// How a value of a property travels and is stored.
enum Kind : BYTE {
    K_LEVEL,    // signed mB, stored in dB (× 0.01), read back × 100 rounded
    K_FLOAT,    // stored as it is
    K_AIRHF,    // float mB, stored × 0.01, read back × 100
    K_PAN,      // three floats, z mirrored both ways
    K_SIZE,     // the environment size, rescaling what follows it
    K_ROLLOFF,  // the listener's room rolloff factor
    K_ENV,      // a preset number
    K_FLAGS,    // scale or auto flags
    K_RATIO,    // stored min(v + 1, 10), read back stored - 1
    K_DIRECT,   // the source's direct factor and the emitter's direct level
    K_ROOM,     // the source's room factor and the emitter's room level
    K_EMROLLOFF,
};

// ------------------------------------------------------------ listener

enum ListenerParam : BYTE {
    L_ROOM,
    L_ROOMHF,
    L_ROOMLF,
    L_DECAY,
    L_DECAYHF,
    L_DECAYLF,
    L_REFL,
    L_REFLDELAY,
    L_REFLPAN,
    L_REVERB,
    L_REVDELAY,
    L_REVPAN,
    L_SIZE,
    L_DIFFUSION,
    L_AIRHF,
    L_ECHOTIME,
    L_ECHODEPTH,
    L_MODTIME,
    L_MODDEPTH,
    L_HFREF,
    L_LFREF,
    L_ROOMROLLOFF,
    L_ENV,
    L_FLAGS,
    L_CLEAR,  // not a field: the "all" sets clear the scale flags here
};

const ULONG kBit0 = RFENV_WRITE_PLUGIN;
const ULONG kBits01 = RFENV_WRITE_PLUGIN | RFENV_TELL_EMITTERS;
const ULONG kPresets = RVB_PRESET_COUNT;

struct ListenerDef {
    Kind kind;
    float RFENVREVERBPARAM::*field;
    float min, max;
    ULONG bits;
    int sizeRef;  // the environment's size reference it records, or -1
};
// clang-format off
const ListenerDef kListener[] = {
    {K_LEVEL,   &RFENVREVERBPARAM::room,                 -10000.0f, 0.0f,     kBit0,   -1},
    {K_LEVEL,   &RFENVREVERBPARAM::roomHF,               -10000.0f, 0.0f,     kBit0,   -1},
    {K_LEVEL,   &RFENVREVERBPARAM::roomLF,               -10000.0f, 0.0f,     kBit0,   -1},
    {K_FLOAT,   &RFENVREVERBPARAM::decayTime,            0.1f,      20.0f,    kBits01, 0},
    {K_FLOAT,   &RFENVREVERBPARAM::decayHFRatio,         0.1f,      2.0f,     kBits01, -1},
    {K_FLOAT,   &RFENVREVERBPARAM::decayLFRatio,         0.1f,      2.0f,     kBit0,   -1},
    {K_LEVEL,   &RFENVREVERBPARAM::reflections,          -10000.0f, 1000.0f,  kBit0,   1},
    {K_FLOAT,   &RFENVREVERBPARAM::reflectionsDelay,     0.0f,      0.3f,     kBit0,   2},
    {K_PAN,     nullptr,                                 0.0f,      0.0f,     0,       -1},
    {K_LEVEL,   &RFENVREVERBPARAM::reverb,               -10000.0f, 2000.0f,  kBit0,   3},
    {K_FLOAT,   &RFENVREVERBPARAM::reverbDelay,          0.0f,      0.1f,     kBit0,   4},
    {K_PAN,     nullptr,                                 0.0f,      0.0f,     0,       -1},
    {K_SIZE,    &RFENVREVERBPARAM::environmentSize,      1.0f,      100.0f,   0,       -1},
    {K_FLOAT,   &RFENVREVERBPARAM::environmentDiffusion, 0.0f,      1.0f,     kBit0,   -1},
    {K_AIRHF,   &RFENVREVERBPARAM::airAbsorptionHF,      -100.0f,   0.0f,     kBits01, -1},
    {K_FLOAT,   &RFENVREVERBPARAM::echoTime,             0.075f,    0.25f,    kBit0,   5},
    {K_FLOAT,   &RFENVREVERBPARAM::echoDepth,            0.0f,      1.0f,     kBit0,   -1},
    {K_FLOAT,   &RFENVREVERBPARAM::modulationTime,       0.04f,     4.0f,     kBit0,   6},
    {K_FLOAT,   &RFENVREVERBPARAM::modulationDepth,      0.0f,      1.0f,     kBit0,   -1},
    {K_FLOAT,   &RFENVREVERBPARAM::hfReference,          1000.0f,   20000.0f, kBits01, -1},
    {K_FLOAT,   &RFENVREVERBPARAM::lfReference,          20.0f,     1000.0f,  kBit0,   -1},
    {K_ROLLOFF, nullptr,                                 0.0f,      10.0f,    0,       -1},
    {K_ENV,     nullptr,                                 0.0f,      25.0f,    0,       -1},
    {K_FLAGS,   nullptr,                                 0.0f,      0.0f,     0,       -1},
};

// The "all" layouts; single ids 2 on name the same fields in this order.
const BYTE kListener20[] = {L_ROOM, L_ROOMHF, L_ROOMROLLOFF, L_DECAY, L_DECAYHF, L_REFL, L_REFLDELAY,
                            L_REVERB, L_REVDELAY, L_ENV, L_SIZE, L_DIFFUSION, L_AIRHF, L_FLAGS};
const BYTE kListener30[] = {L_ENV, L_SIZE, L_DIFFUSION, L_ROOM, L_ROOMHF, L_ROOMLF, L_DECAY, L_DECAYHF,
                            L_DECAYLF, L_REFL, L_REFLDELAY, L_REFLPAN, L_REVERB, L_REVDELAY, L_REVPAN,
                            L_ECHOTIME, L_ECHODEPTH, L_MODTIME, L_MODDEPTH, L_AIRHF, L_HFREF, L_LFREF,
                            L_ROOMROLLOFF, L_FLAGS};
// The order the "all" sets apply their fields in: the size-scaled values
// first, the scale flags cleared so that the new size does not rescale
// them, then the size and the rest, the flags last.
const BYTE kAll20Order[] = {L_DECAY, L_REFL, L_REFLDELAY, L_REVERB, L_REVDELAY, L_CLEAR, L_ENV, L_SIZE,
                            L_ROOM, L_ROOMHF, L_ROOMROLLOFF, L_DECAYHF, L_DIFFUSION, L_AIRHF, L_FLAGS};
const BYTE kAll30Order[] = {L_DECAY, L_REFL, L_REFLDELAY, L_REFLPAN, L_REVERB, L_REVDELAY, L_REVPAN,
                            L_ECHOTIME, L_MODTIME, L_ENV, L_CLEAR, L_SIZE, L_ROOM, L_ROOMHF, L_ROOMLF,
                            L_ROOMROLLOFF, L_DECAYHF, L_DECAYLF, L_DIFFUSION, L_AIRHF, L_ECHODEPTH,
                            L_MODDEPTH, L_HFREF, L_LFREF, L_FLAGS};

// (maximum, minimum) of decay time, reflections, reflections delay, reverb,
// reverb delay, echo time and modulation time when a size rescales them.
const CasRFEnvironment::RFENVPARAMMAXMIN kSizeLimits = {
    {20.0f, 0.1f, 10.0f, -100.0f, 0.3f, 0.0f, 20.0f, -100.0f, 0.1f, 0.0f, 0.25f, 0.075f, 4.0f, 0.04f}};
// clang-format on

struct Layout {
    const BYTE* fields;
    ULONG count;
    const BYTE* order;
    ULONG orderCount;
    ULONG reserved;  // flag bits a set refuses
    ULONG allSize;
};
const Layout kListenerLayout20 = {kListener20, sizeof(kListener20), kAll20Order, sizeof(kAll20Order), 0xFFFFFFC0UL, 56};
const Layout kListenerLayout30 = {kListener30,         sizeof(kListener30), kAll30Order,
                                  sizeof(kAll30Order), 0xFFFFFF00UL,        112};

ULONG ListenerFieldSize(ULONG param) { return kListener[param].kind == K_PAN ? 12 : 4; }

ULONG ListenerOffset(const Layout& l, ULONG param)
{
    ULONG offset = 0;
    for (ULONG i = 0; i < l.count && l.fields[i] != param; ++i) offset += ListenerFieldSize(l.fields[i]);
    return offset;
}

bool CheckValue(Kind kind, float min, float max, ULONG reserved, const BYTE* p)
{
    switch (kind) {
    case K_LEVEL:
    case K_DIRECT:
    case K_ROOM: {
        const LONG v = ReadLong(p);
        return v >= LONG(min) && v <= LONG(max);
    }
    case K_PAN:
        for (int i = 0; i < 3; ++i) {
            const float c = ReadFloat(p + 4 * i);
            if (c != c) return false;
        }
        return true;
    case K_ENV:
        return ULONG(ReadLong(p)) < kPresets;
    case K_FLAGS:
        return (ULONG(ReadLong(p)) & reserved) == 0;
    default: {
        const float v = ReadFloat(p);
        return v >= min && v <= max;  // NaN fails
    }
    }
}

RF3DVECTOR ReadPan(const BYTE* p) { return {ReadFloat(p), ReadFloat(p + 4), -ReadFloat(p + 8)}; }
void WritePan(BYTE* p, const RF3DVECTOR& v)
{
    WriteFloat(p, v.x);
    WriteFloat(p + 4, v.y);
    WriteFloat(p + 8, -v.z);
}

void SetDecayHFLimit(CasRFEnvironment* env, LONG on)
{
    if (on == env->m_params.decayHFLimit) return;
    env->m_params.decayHFLimit = on;
    env->m_changes |= kBits01;
}

void SetListenerFlags(CasRFEnvironment* env, ULONG f, ULONG version)
{
    env->SetDecayTimeScale((f & 0x01) != 0);
    env->SetReflectionsScale((f & 0x02) != 0);
    env->SetReflectionsDelayScale((f & 0x04) != 0);
    env->SetReverbScale((f & 0x08) != 0);
    env->SetReverbDelayScale((f & 0x10) != 0);
    SetDecayHFLimit(env, (f & 0x20) != 0);
    if (version != V30) return;
    env->SetEchoTimeScale((f & 0x40) != 0);
    env->SetModulationTimeScale((f & 0x80) != 0);
}

ULONG ListenerFlags(const CasRFEnvironment* env, ULONG version)
{
    const RFENVREVERBPARAM& p = env->m_params;
    ULONG f = (p.decayTimeScale != 0 ? 0x01 : 0) | (p.reflectionsScale != 0 ? 0x02 : 0) |
              (p.reflectionsDelayScale != 0 ? 0x04 : 0) | (p.reverbScale != 0 ? 0x08 : 0) |
              (p.reverbDelayScale != 0 ? 0x10 : 0) | (p.decayHFLimit != 0 ? 0x20 : 0);
    if (version == V30) f |= (p.echoTimeScale != 0 ? 0x40 : 0) | (p.modulationTimeScale != 0 ? 0x80 : 0);
    return f;
}

// Stores one listener field; an environment field here is the preset
// number word only (a single environment set applies the preset instead).
void StoreListener(CasRFEnvironment* env, CasRFListener* listener, ULONG param, const BYTE* p, ULONG version)
{
    const ListenerDef& d = kListener[param];
    switch (d.kind) {
    case K_LEVEL:
    case K_FLOAT:
    case K_AIRHF: {
        float v = d.kind == K_LEVEL ? float(ReadLong(p)) * 0.01f : ReadFloat(p);
        if (d.kind == K_AIRHF) v *= 0.01f;
        if (d.sizeRef >= 0) env->m_sizeRef[d.sizeRef] = {v, env->m_params.environmentSize};
        Differs(&(env->m_params.*d.field), v, &env->m_changes, d.bits);
        break;
    }
    case K_PAN:
        if (param == L_REFLPAN)
            env->SetReflectionsPan(ReadPan(p));
        else
            env->SetReverbPan(ReadPan(p));
        break;
    case K_SIZE: {
        ULONG selection = 0x7F;
        float results[7];
        env->SetEnvironmentSize(ReadFloat(p), &selection, &kSizeLimits, results);
        break;
    }
    case K_ROLLOFF:
        if (listener != nullptr) listener->m_roomRolloffFactor = ReadFloat(p);
        break;
    case K_ENV:
        env->m_preset = ULONG(ReadLong(p));
        break;
    case K_FLAGS:
        SetListenerFlags(env, ULONG(ReadLong(p)), version);
        break;
    default:
        break;
    }
}

void GetListenerField(const CasRFEnvironment* env, const CasRFListener* listener, ULONG param, BYTE* p, ULONG version)
{
    const ListenerDef& d = kListener[param];
    switch (d.kind) {
    case K_LEVEL:
        WriteLong(p, Millibels(env->m_params.*d.field));
        break;
    case K_FLOAT:
    case K_SIZE:
        WriteFloat(p, env->m_params.*d.field);
        break;
    case K_AIRHF:
        WriteFloat(p, env->m_params.*d.field * 100.0f);
        break;
    case K_PAN:
        WritePan(p, param == L_REFLPAN ? env->m_reflectionsPan : env->m_reverbPan);
        break;
    case K_ROLLOFF:
        WriteFloat(p, listener != nullptr ? listener->m_roomRolloffFactor : 0.0f);
        break;
    case K_ENV:
        WriteLong(p, LONG(env->m_preset));
        break;
    case K_FLAGS:
        WriteLong(p, LONG(ListenerFlags(env, version)));
        break;
    default:
        break;
    }
}

void ClearScales(CasRFEnvironment* env, ULONG version)
{
    env->SetDecayTimeScale(0);
    env->SetReflectionsScale(0);
    env->SetReflectionsDelayScale(0);
    env->SetReverbScale(0);
    env->SetReverbDelayScale(0);
    SetDecayHFLimit(env, 0);
    if (version != V30) return;
    env->SetEchoTimeScale(0);
    env->SetModulationTimeScale(0);
}

// ------------------------------------------------------------ presets

// One environment preset: levels in mB, pans, scale flags.
struct TVRVB_PRESET {
    LONG room, roomHF, roomLF;
    float roomRolloffFactor, decayTime, decayHFRatio, decayLFRatio;
    LONG reflections;
    float reflectionsDelay, reflectionsPan[3];
    LONG reverb;
    float reverbDelay, reverbPan[3];
    float environmentSize, environmentDiffusion, airAbsorptionHF;
    float echoDepth, echoTime, modulationDepth, modulationTime;
    float frequency;
    LONG decayTimeScale, reflectionsScale, reflectionsDelayScale, reverbScale, reverbDelayScale;
    LONG echoTimeScale, modulationTimeScale, decayHFLimit;
    float frequency2, hfReference, lfReference;
};
static_assert(sizeof(TVRVB_PRESET) == 36 * 4, "TVRVB_PRESET is 36 words");
static_assert(L_ROOMROLLOFF == 21, "kPresetWord runs to the room rolloff factor");

// Row n of the shared preset table in this record's layout: no room LF,
// decay LF ratio 1, centred pans, the echo and modulation time scales off,
// LF reference 250 Hz.
// clang-format off
TVRVB_PRESET PresetDefinition(ULONG n)
{
    const RVB_PRESET& p = g_RvbPresets2[n];
    return {p.room, p.roomHF, 0, p.roomRolloffFactor, p.decayTime, p.decayHFRatio, 1.0f,
            p.reflections, p.reflectionsDelay, {0.0f, 0.0f, 0.0f},
            p.reverb, p.reverbDelay, {0.0f, 0.0f, 0.0f},
            p.environmentSize, p.environmentDiffusion, p.airAbsorptionHF,
            p.echoDepth, p.echoTime, p.modulationDepth, p.modulationTime,
            p.dampingReference,
            p.decayTimeScale, p.reflectionsScale, p.reflectionsDelayScale, p.reverbScale, p.reverbDelayScale,
            0, 0, p.decayHFLimit,
            p.dampingReference, p.hfReference, 250.0f};
}
// clang-format on

// The word of a preset row each listener field comes from, in
// ListenerParam order up to the room rolloff factor.
const BYTE kPresetWord[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 17, 18, 19, 21, 20, 23, 22, 34, 35, 3};

// Writes preset row `number`'s value of one listener field, as a set
// carries it.
void PresetField(ULONG number, ULONG param, ULONG version, BYTE* p)
{
    const TVRVB_PRESET r = PresetDefinition(number);
    if (param == L_ENV) return WriteLong(p, LONG(number));
    if (param != L_FLAGS) {
        memcpy(p, reinterpret_cast<const BYTE*>(&r) + 4 * kPresetWord[param], ListenerFieldSize(param));
        return;
    }
    ULONG f = (r.decayTimeScale != 0 ? 0x01 : 0) | (r.reflectionsScale != 0 ? 0x02 : 0) |
              (r.reflectionsDelayScale != 0 ? 0x04 : 0) | (r.reverbScale != 0 ? 0x08 : 0) |
              (r.reverbDelayScale != 0 ? 0x10 : 0) | (r.decayHFLimit != 0 ? 0x20 : 0);
    if (version == V30) f |= (r.echoTimeScale != 0 ? 0x40 : 0) | (r.modulationTimeScale != 0 ? 0x80 : 0);
    WriteLong(p, LONG(f));
}

// ------------------------------------------------------------ buffer

enum BufferParam : BYTE {
    B_DIRECT,
    B_DIRECTHF,
    B_ROOM,
    B_ROOMHF,
    B_ROOMROLLOFF,
    B_OBST,
    B_OBSTLF,
    B_OCCL,
    B_OCCLLF,
    B_OCCLROOM,
    B_OCCLDIRECT,
    B_EXCL,
    B_EXCLLF,
    B_OUTSIDEHF,
    B_DOPPLER,
    B_ROLLOFF,
    B_AIRABS,
    B_FLAGS,
};

struct BufferDef {
    Kind kind;
    float CasRFEmitter::*field;
    float min, max;
    ULONG flag;
};
// clang-format off
const BufferDef kBuffer[] = {
    {K_DIRECT,    &CasRFEmitter::m_direct,               -10000.0f, 1000.0f, 0},
    {K_LEVEL,     &CasRFEmitter::m_directHF,             -10000.0f, 0.0f,    CasRFEmitter::F_DIRECTFILTER},
    {K_ROOM,      &CasRFEmitter::m_room,                 -10000.0f, 1000.0f, CasRFEmitter::F_ROOM},
    {K_LEVEL,     &CasRFEmitter::m_roomHF,               -10000.0f, 0.0f,    CasRFEmitter::F_ROOMFILTER},
    {K_FLOAT,     &CasRFEmitter::m_roomRolloffFactor,    0.0f,      10.0f,   CasRFEmitter::F_ROOMROLLOFF},
    {K_LEVEL,     &CasRFEmitter::m_obstruction,          -10000.0f, 0.0f,    CasRFEmitter::F_OCCLUSION},
    {K_FLOAT,     &CasRFEmitter::m_obstructionLFRatio,   0.0f,      1.0f,    CasRFEmitter::F_OCCLUSION},
    {K_LEVEL,     &CasRFEmitter::m_occlusion,            -10000.0f, 0.0f,    CasRFEmitter::F_OCCLUSION},
    {K_FLOAT,     &CasRFEmitter::m_occlusionLFRatio,     0.0f,      1.0f,    CasRFEmitter::F_OCCLUSION},
    {K_RATIO,     &CasRFEmitter::m_occlusionRoomRatio,   0.0f,      10.0f,   CasRFEmitter::F_OCCLUSION},
    {K_RATIO,     &CasRFEmitter::m_occlusionDirectRatio, 0.0f,      10.0f,   CasRFEmitter::F_OCCLUSION},
    {K_LEVEL,     &CasRFEmitter::m_exclusion,            -10000.0f, 0.0f,    CasRFEmitter::F_OCCLUSION},
    {K_FLOAT,     &CasRFEmitter::m_exclusionLFRatio,     0.0f,      1.0f,    CasRFEmitter::F_OCCLUSION},
    {K_LEVEL,     &CasRFEmitter::m_outsideVolumeHF,      -10000.0f, 0.0f,    CasRFEmitter::F_CONESETUP},
    {K_FLOAT,     &CasRFEmitter::m_dopplerFactor,        0.0f,      10.0f,   CasRFEmitter::F_DOPPLER},
    {K_EMROLLOFF, &CasRFEmitter::m_rolloffFactor,        0.0f,      10.0f,   0},
    {K_FLOAT,     &CasRFEmitter::m_airAbsorptionFactor,  0.0f,      10.0f,   CasRFEmitter::F_AIR},
    {K_FLAGS,     nullptr,                               0.0f,      0.0f,    0},
};

// The "all" layouts; the single ids name the same fields in this order
// (2.0 from id 2, 3.0 from id 5), the 3.0 groups (ids 2 to 4) runs of it.
const BYTE kBuffer20[] = {B_DIRECT, B_DIRECTHF, B_ROOM, B_ROOMHF, B_ROOMROLLOFF, B_OBST, B_OBSTLF, B_OCCL,
                          B_OCCLLF, B_OCCLROOM, B_OUTSIDEHF, B_AIRABS, B_FLAGS};
const BYTE kBuffer30[] = {B_DIRECT, B_DIRECTHF, B_ROOM, B_ROOMHF, B_OBST, B_OBSTLF, B_OCCL, B_OCCLLF, B_OCCLROOM,
                          B_OCCLDIRECT, B_EXCL, B_EXCLLF, B_OUTSIDEHF, B_DOPPLER, B_ROLLOFF, B_ROOMROLLOFF,
                          B_AIRABS, B_FLAGS};
// clang-format on
const ULONG kBufferReserved = 0xFFFFFFF8UL;

// The fields a buffer id names: where in the layout, how many, whether as
// the "all" value. False for an id the set does not have.
bool BufferFields(ULONG version, ULONG id, const BYTE** fields, ULONG* count, bool* all)
{
    const BYTE* layout = version == V20 ? kBuffer20 : kBuffer30;
    const ULONG n = version == V20 ? sizeof(kBuffer20) : sizeof(kBuffer30);
    const ULONG first = version == V20 ? 2 : 5;
    *all = id == 1;
    if (id == 1) {
        *fields = layout;
        *count = n;
        return true;
    }
    if (version == V30 && id >= 2 && id <= 4) {
        static const BYTE groups[3][2] = {{4, 2}, {6, 4}, {10, 2}};  // start, count in kBuffer30
        *fields = layout + groups[id - 2][0];
        *count = groups[id - 2][1];
        return true;
    }
    if (id < first || id >= first + n) return false;
    *fields = layout + (id - first);
    *count = 1;
    return true;
}

void StoreBuffer(ALSource* s, ULONG param, const BYTE* p, bool all)
{
    CasRFEmitter* e = s->Emitter;
    const BufferDef& d = kBuffer[param];
    switch (d.kind) {
    case K_DIRECT: {
        const float level = float(ReadLong(p)) * 0.01f;
        if (all) {
            e->SetDirect(level);
        } else {
            s->DirectFactor = dB2Amp(level);
            e->SetDirect(Amp2dB(s->DirectFactor * s->Gain));
        }
        break;
    }
    case K_ROOM: {
        float level = float(ReadLong(p)) * 0.01f;
        if (!all) {
            s->RoomFactor = dB2Amp(level);
            level = Amp2dB(s->RoomFactor * s->Gain);
        }
        Differs(&e->m_room, level, &e->m_changes, d.flag);
        break;
    }
    case K_LEVEL:
        Differs(&(e->*d.field), float(ReadLong(p)) * 0.01f, &e->m_changes, d.flag);
        break;
    case K_FLOAT:
        Differs(&(e->*d.field), ReadFloat(p), &e->m_changes, d.flag);
        break;
    case K_RATIO: {
        const float v = ReadFloat(p) + 1.0f;
        Differs(&(e->*d.field), v < 10.0f ? v : 10.0f, &e->m_changes, d.flag);
        break;
    }
    case K_EMROLLOFF:
        e->SetRolloffFactor(ReadFloat(p));
        break;
    case K_FLAGS: {
        const ULONG f = ULONG(ReadLong(p));
        const ULONG directHF = (f & 0x1) != 0, roomHF = (f & 0x4) != 0;
        if (directHF != e->m_directHFAuto) {
            e->m_directHFAuto = directHF;
            e->m_changes |= CasRFEmitter::F_CONESETUP;
        }
        e->SetRoomAuto((f & 0x2) != 0);
        if (roomHF != e->m_roomHFAuto) {
            e->m_roomHFAuto = roomHF;
            e->m_changes |= CasRFEmitter::F_CONESETUP;
        }
        break;
    }
    default:
        break;
    }
}

void GetBufferField(const ALSource* s, ULONG param, BYTE* p, bool all)
{
    const CasRFEmitter* e = s->Emitter;
    const BufferDef& d = kBuffer[param];
    switch (d.kind) {
    case K_DIRECT:
        WriteLong(p, Millibels(all ? e->m_direct : Amp2dB(s->DirectFactor)));
        break;
    case K_ROOM:
        WriteLong(p, Millibels(all ? e->m_room : Amp2dB(s->RoomFactor)));
        break;
    case K_LEVEL:
        WriteLong(p, Millibels(e->*d.field));
        break;
    case K_FLOAT:
    case K_EMROLLOFF:
        WriteFloat(p, e->*d.field);
        break;
    case K_RATIO:
        WriteFloat(p, e->*d.field - 1.0f);
        break;
    case K_FLAGS:
        WriteLong(p, LONG((e->m_directHFAuto != 0 ? 0x1 : 0) | (e->m_roomAuto != 0 ? 0x2 : 0) |
                          (e->m_roomHFAuto != 0 ? 0x4 : 0)));
        break;
    default:
        break;
    }
}

// 3.0 buffer ids 12 (occlusion LF ratio) and 18 (Doppler factor) take a
// value block of any size from 4 bytes.
bool BufferSizeFits(ULONG version, ULONG id, ULONG count, ULONG size)
{
    if (version == V30 && (id == 12 || id == 18)) return size >= 4;
    return size == 4 * count;
}

}  // namespace

// ------------------------------------------------------------ commits

HRESULT CALContext::CommitRoom()
{
    HRESULT hr = S_OK;
    if (m_listener != nullptr) {
        hr = m_listener->Commit() ? S_OK : E_FAIL;
        if (hr == S_OK && m_environment != nullptr) hr = m_environment->Commit() ? S_OK : E_FAIL;
    }
    for (ALSource* s : m_sources)
        if (s != nullptr) hr = CommitEmitter(s);
    return hr;
}

// ------------------------------------------------------------ listener

HRESULT CALContext::ListenerAll(ULONG version, const BYTE* value)
{
    const Layout& l = version == V20 ? kListenerLayout20 : kListenerLayout30;
    for (ULONG i = 0, offset = 0; i < l.count; offset += ListenerFieldSize(l.fields[i]), ++i) {
        const ListenerDef& d = kListener[l.fields[i]];
        if (!CheckValue(d.kind, d.min, d.max, l.reserved, value + offset)) return E_FAIL;
    }
    for (ULONG i = 0; i < l.orderCount; ++i) {
        const ULONG param = l.order[i];
        if (param == L_CLEAR)
            ClearScales(m_environment, version);
        else
            StoreListener(m_environment, m_listener, param, value + ListenerOffset(l, param), version);
    }
    return S_OK;
}

HRESULT CALContext::Preset(ULONG version, ULONG number)
{
    const Layout& l = version == V20 ? kListenerLayout20 : kListenerLayout30;
    BYTE all[112];
    for (ULONG i = 0, offset = 0; i < l.count; offset += ListenerFieldSize(l.fields[i]), ++i)
        PresetField(number, l.fields[i], version, all + offset);
    return ListenerAll(version, all);
}

HRESULT CALContext::ListenerSet(ULONG version, ULONG id, const BYTE* value, ULONG size)
{
    if (version == V10) {
        // The 1.0 values (environment, volume, decay time, damping) are
        // accepted by size and change nothing; the set commits.
        if (id == 0 ? size != 16 : (id <= 4 && size != 4)) return E_FAIL;
        if (id > 4) m_error = AL_INVALID_ENUM;
        return CommitRoom();
    }
    const bool deferred = (id & ALDRV_RVB_DEFERRED) != 0;
    id &= ~ALDRV_RVB_DEFERRED;
    const Layout& l = version == V20 ? kListenerLayout20 : kListenerLayout30;
    if (id == 1) {
        if (size != l.allSize) return E_FAIL;
        if (FAILED(ListenerAll(version, value))) return E_FAIL;
    } else if (id >= 2 && id < 2 + l.count) {
        const ULONG param = l.fields[id - 2];
        const ListenerDef& d = kListener[param];
        if (size != ListenerFieldSize(param) || !CheckValue(d.kind, d.min, d.max, l.reserved, value)) return E_FAIL;
        if (param == L_ENV) {
            if (FAILED(Preset(version, ULONG(ReadLong(value))))) return E_FAIL;
        } else {
            StoreListener(m_environment, m_listener, param, value, version);
        }
    } else if (id != 0) {
        m_error = AL_INVALID_ENUM;
    }
    return deferred ? S_OK : CommitRoom();
}

HRESULT CALContext::ListenerGet(ULONG version, ULONG id, BYTE* value, ULONG size)
{
    id &= ~ALDRV_RVB_DEFERRED;
    const Layout& l = version == V20 ? kListenerLayout20 : kListenerLayout30;
    if (id == 1) {
        if (size != l.allSize) return E_FAIL;
        for (ULONG i = 0, offset = 0; i < l.count; offset += ListenerFieldSize(l.fields[i]), ++i)
            GetListenerField(m_environment, m_listener, l.fields[i], value + offset, version);
    } else if (id >= 2 && id < 2 + l.count) {
        const ULONG param = l.fields[id - 2];
        if (size != ListenerFieldSize(param)) return E_FAIL;
        GetListenerField(m_environment, m_listener, param, value, version);
    } else if (id != 0) {
        m_error = AL_INVALID_ENUM;
    }
    return S_OK;
}

// ------------------------------------------------------------ buffer

HRESULT CALContext::BufferSet(ULONG version, ALSource* s, ULONG id, const BYTE* value, ULONG size)
{
    if (version == V10) {
        // The 1.0 reverb mix passes as it is (-1.0 selects the engine's own).
        if (id <= 1) {
            if (size != 4) return E_FAIL;
            s->Emitter->SetRVB1ReverbMix(ReadFloat(value));
        } else {
            m_error = AL_INVALID_ENUM;
        }
        return CommitEmitter(s);
    }
    const bool deferred = (id & ALDRV_RVB_DEFERRED) != 0;
    id &= ~ALDRV_RVB_DEFERRED;
    const BYTE* fields = nullptr;
    ULONG count = 0;
    bool all = false;
    if (BufferFields(version, id, &fields, &count, &all)) {
        if (!BufferSizeFits(version, id, count, size)) return E_FAIL;
        for (ULONG i = 0; i < count; ++i) {
            const BufferDef& d = kBuffer[fields[i]];
            if (!CheckValue(d.kind, d.min, d.max, kBufferReserved, value + 4 * i)) return E_FAIL;
        }
        for (ULONG i = 0; i < count; ++i) StoreBuffer(s, fields[i], value + 4 * i, all);
    } else if (id != 0) {
        m_error = AL_INVALID_ENUM;
    }
    return deferred ? S_OK : CommitEmitter(s);
}

HRESULT CALContext::BufferGet(ULONG version, ALSource* s, ULONG id, BYTE* value, ULONG size)
{
    id &= ~ALDRV_RVB_DEFERRED;
    const BYTE* fields = nullptr;
    ULONG count = 0;
    bool all = false;
    if (!BufferFields(version, id, &fields, &count, &all)) {
        if (id != 0) m_error = AL_INVALID_ENUM;
        return S_OK;
    }
    if (!BufferSizeFits(version, id, count, size)) return E_FAIL;
    for (ULONG i = 0; i < count; ++i) GetBufferField(s, fields[i], value + 4 * i, all);
    return S_OK;
}

// ------------------------------------------------------------ calls

// The entry steps both calls share: the set, the source of a buffer set and
// the environment's support. An unknown set or an unsupported level gives
// E_NOTIMPL.
#define AL_RVB_ENTRY(get)                                                                                              \
    if (set == nullptr || (size != 0 && value == nullptr)) return Fail(AL_INVALID_OPERATION);                          \
    const RvbSet* found = nullptr;                                                                                     \
    for (const RvbSet& s : kSets)                                                                                      \
        if (*s.id == *set && !(get && s.level == V10)) found = &s;                                                     \
    if (found == nullptr) return E_NOTIMPL;                                                                            \
    if (!found->listener && Src(source) == nullptr) return Fail(AL_INVALID_NAME);                                      \
    if (m_environment == nullptr) return E_NOTIMPL;                                                                    \
    if (!(m_rvbSupport != nullptr ? m_rvbSupport(LONG(found->level)) : m_environment->RVBSupport(LONG(found->level)))) \
        return E_NOTIMPL;

HRESULT STDMETHODCALLTYPE CALContext::alRVBSet(const GUID* set, ULONG id, ULONG source, void* value, ULONG size)
{
    AL_ENTER;
    AL_RVB_ENTRY(false)
    const BYTE* data = static_cast<const BYTE*>(value);
    if (found->listener) return ListenerSet(found->level, id, data, size);
    return BufferSet(found->level, Src(source), id, data, size);
}

HRESULT STDMETHODCALLTYPE CALContext::alRVBGet(const GUID* set, ULONG id, ULONG source, void* value, ULONG size)
{
    AL_ENTER;
    AL_RVB_ENTRY(true)
    BYTE* data = static_cast<BYTE*>(value);
    if (found->listener) return ListenerGet(found->level, id, data, size);
    return BufferGet(found->level, Src(source), id, data, size);
}
