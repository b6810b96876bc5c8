// The reverb-API listener sets (1.0, 2.0, 2.5, 3.0) over the identifier's
// sound-model environment, listener and controller, and the buffer sets
// (1.0, 2.0, 3.0) over the stream's emitter. Every value of a set is
// checked before the first setter runs, so a refused request changes
// nothing; an id with the deferred bit stores without a commit.
#include <stddef.h>
#include <cmath>

#include "waveprops.h"

using namespace waveprops;

namespace {

// The kind picks how Check and Clamp treat the four or twelve bytes of a value. Only K_LONG and
// K_FLOAT use a Param's minimum and maximum; the others have their own tests, so their table rows
// leave the bounds at zero.
enum Kind : UCHAR { K_ENV, K_LONG, K_FLOAT, K_VECTOR, K_FLAGS };

// Bounds are floats for both number kinds; Check and Clamp cast them back to LONG for K_LONG,
// which is exact for whole numbers of this size, such as -10000.
struct Param {
    Kind kind;
    float minimum, maximum;
    USHORT field;  // offset in RVB_VALUES or RVB_BUFFER
};

// Where the value of a request's field sits and what it is.
struct Field {
    // An index into kListener, one of the P_ values.
    UCHAR param;
    // Byte offset in the record as the caller lays it out, not in RVB_VALUES. The largest in use
    // is 108, so a UCHAR holds it.
    UCHAR offset;
};

// ---------------------------------------------------------------------------
// Listener parameters, in the order of the 3.0 "all" record

enum : UCHAR {
    // These values index kListener, so a new parameter needs its row at the same position there.
    // Request ids do not follow this order except in 3.0; the other sets map them through their
    // own id lists.
    P_ENV,
    P_SIZE,
    P_DIFFUSION,
    P_ROOM,
    P_ROOM_HF,
    P_ROOM_LF,
    P_DECAY,
    P_DECAY_HF,
    P_DECAY_LF,
    P_REFL,
    P_REFL_DELAY,
    P_REFL_PAN,
    P_REVERB,
    P_REVERB_DELAY,
    P_REVERB_PAN,
    P_ECHO_TIME,
    P_ECHO_DEPTH,
    P_MOD_TIME,
    P_MOD_DEPTH,
    P_AIR,
    P_HF_REF,
    P_LF_REF,
    P_ROLLOFF,
    P_FLAGS,
    // Besides sizing kListener, this stands for "no single parameter" in ListenerRequest, where
    // ids 0 and 1 name none. It must not be used as an index.
    P_COUNT
};

#define RVB_AT(member) USHORT(offsetof(RVB_VALUES, member))
// clang-format off
const Param kListener[P_COUNT] = {
    {K_ENV,    0.0f,      0.0f,     RVB_AT(environment)},
    {K_FLOAT,  1.0f,      100.0f,   RVB_AT(environmentSize)},
    {K_FLOAT,  0.0f,      1.0f,     RVB_AT(environmentDiffusion)},
    {K_LONG,   -10000.0f, 0.0f,     RVB_AT(room)},
    {K_LONG,   -10000.0f, 0.0f,     RVB_AT(roomHF)},
    {K_LONG,   -10000.0f, 0.0f,     RVB_AT(roomLF)},
    {K_FLOAT,  0.1f,      20.0f,    RVB_AT(decayTime)},
    {K_FLOAT,  0.1f,      2.0f,     RVB_AT(decayHFRatio)},
    {K_FLOAT,  0.1f,      2.0f,     RVB_AT(decayLFRatio)},
    {K_LONG,   -10000.0f, 1000.0f,  RVB_AT(reflections)},
    {K_FLOAT,  0.0f,      0.3f,     RVB_AT(reflectionsDelay)},
    {K_VECTOR, 0.0f,      0.0f,     RVB_AT(reflectionsPan)},
    {K_LONG,   -10000.0f, 2000.0f,  RVB_AT(reverb)},
    {K_FLOAT,  0.0f,      0.1f,     RVB_AT(reverbDelay)},
    {K_VECTOR, 0.0f,      0.0f,     RVB_AT(reverbPan)},
    {K_FLOAT,  0.075f,    0.25f,    RVB_AT(echoTime)},
    {K_FLOAT,  0.0f,      1.0f,     RVB_AT(echoDepth)},
    {K_FLOAT,  0.04f,     4.0f,     RVB_AT(modulationTime)},
    {K_FLOAT,  0.0f,      1.0f,     RVB_AT(modulationDepth)},
    {K_FLOAT,  -100.0f,   0.0f,     RVB_AT(airAbsorptionHF)},
    {K_FLOAT,  1000.0f,   20000.0f, RVB_AT(hfReference)},
    {K_FLOAT,  20.0f,     1000.0f,  RVB_AT(lfReference)},
    {K_FLOAT,  0.0f,      10.0f,    RVB_AT(roomRolloffFactor)},
    {K_FLAGS,  0.0f,      0.0f,     0},
};
// clang-format on

// One generation of the listener set.
struct ListenerSet {
    LONG level;  // of SupportRVB
    // Row 0 seeds an environment made on demand, and a preset request indexes it by environment
    // number, so that number has to be below RVB_PRESET_COUNT first.
    const RVB_PRESET* table;
    // Handed over when the environment is made and set again by every CommitSequence, so the mode
    // follows the set that committed last.
    int emulationMode;
    // A value equal to RVB_PRESET_COUNT also turns on the preset matching in GetEnvironment, since
    // only then does the set have a number that means "no preset".
    ULONG lastPreset;  // the highest environment number a set takes
    // GetFlags masks its answer with the complement, so a get does not report a bit that a single
    // flags set would refuse.
    ULONG reserved;    // flag bits a set refuses
    // Indexed by scale, not by bit position. A zero marks a scale this generation lacks: a flags
    // set then writes it as off and a get adds nothing for it.
    ULONG flagBits[RVB_SCALE_COUNT];
    // Id n names ids[n - 2]. Ids 0 (no value) and 1 (the whole record) are handled in code and are
    // not in the list.
    const UCHAR* ids;  // the parameter of ids 2 on
    ULONG idCount;
    const Field* all;  // the "all" record (id 1)
    ULONG allCount, allSize;
    // allChecksFlags makes the record's flags subject to the reserved bits. allTakesPreset says
    // that the record's environment number picks the preset the values start from; without it they
    // start from row 0.
    bool allChecksFlags, allTakesPreset;
};

// clang-format off
const UCHAR kIds20[] = {P_ROOM, P_ROOM_HF, P_ROLLOFF, P_DECAY, P_DECAY_HF, P_REFL, P_REFL_DELAY, P_REVERB,
                        P_REVERB_DELAY, P_ENV, P_SIZE, P_DIFFUSION, P_AIR, P_FLAGS};
// Fourteen fields of four bytes give the 56 in kRvb20. The offsets follow the order of kIds20,
// with the environment at 36 rather than in front.
const Field kAll20[] = {{P_ROOM, 0}, {P_ROOM_HF, 4}, {P_ROLLOFF, 8}, {P_DECAY, 12}, {P_DECAY_HF, 16}, {P_REFL, 20},
                        {P_REFL_DELAY, 24}, {P_REVERB, 28}, {P_REVERB_DELAY, 32}, {P_ENV, 36}, {P_SIZE, 40},
                        {P_DIFFUSION, 44}, {P_AIR, 48}, {P_FLAGS, 52}};
// The environment can be set alone here, as id 13 (index 11), although the 2.5 record below has no
// field for it.
const UCHAR kIds25[] = {P_ROOM, P_ROOM_HF, P_ROLLOFF, P_DECAY, P_DECAY_HF, P_REFL, P_REFL_DELAY, P_REFL_PAN,
                        P_REVERB, P_REVERB_DELAY, P_REVERB_PAN, P_ENV, P_SIZE, P_DIFFUSION, P_AIR, P_ECHO_DEPTH,
                        P_ECHO_TIME, P_MOD_DEPTH, P_MOD_TIME, P_FLAGS};
// The two pans take twelve bytes each: P_REFL_PAN at 28 puts P_REVERB at 40, and P_REVERB_PAN at
// 48 puts P_SIZE at 60. Seventeen words and two vectors make 92 bytes.
const Field kAll25[] = {{P_ROOM, 0}, {P_ROOM_HF, 4}, {P_ROLLOFF, 8}, {P_DECAY, 12}, {P_DECAY_HF, 16}, {P_REFL, 20},
                        {P_REFL_DELAY, 24}, {P_REFL_PAN, 28}, {P_REVERB, 40}, {P_REVERB_DELAY, 44},
                        {P_REVERB_PAN, 48}, {P_SIZE, 60}, {P_DIFFUSION, 64}, {P_AIR, 68}, {P_ECHO_DEPTH, 72},
                        {P_ECHO_TIME, 76}, {P_MOD_DEPTH, 80}, {P_MOD_TIME, 84}, {P_FLAGS, 88}};
// This list repeats the P_ order, so a 3.0 id is the parameter plus 2: P_FLAGS is 23 and has id
// 25. The assertion below compares only the counts; the order has to be kept by hand.
const UCHAR kIds30[] = {P_ENV, P_SIZE, P_DIFFUSION, P_ROOM, P_ROOM_HF, P_ROOM_LF, P_DECAY, P_DECAY_HF, P_DECAY_LF,
                        P_REFL, P_REFL_DELAY, P_REFL_PAN, P_REVERB, P_REVERB_DELAY, P_REVERB_PAN, P_ECHO_TIME,
                        P_ECHO_DEPTH, P_MOD_TIME, P_MOD_DEPTH, P_AIR, P_HF_REF, P_LF_REF, P_ROLLOFF, P_FLAGS};
// Twenty-two words and two vectors make 112 bytes, the largest record of the sets and the size of
// the value and out buffers in ListenerRequest. A longer record needs those enlarged too.
const Field kAll30[] = {{P_ENV, 0}, {P_SIZE, 4}, {P_DIFFUSION, 8}, {P_ROOM, 12}, {P_ROOM_HF, 16}, {P_ROOM_LF, 20},
                        {P_DECAY, 24}, {P_DECAY_HF, 28}, {P_DECAY_LF, 32}, {P_REFL, 36}, {P_REFL_DELAY, 40},
                        {P_REFL_PAN, 44}, {P_REVERB, 56}, {P_REVERB_DELAY, 60}, {P_REVERB_PAN, 64},
                        {P_ECHO_TIME, 76}, {P_ECHO_DEPTH, 80}, {P_MOD_TIME, 84}, {P_MOD_DEPTH, 88}, {P_AIR, 92},
                        {P_HF_REF, 96}, {P_LF_REF, 100}, {P_ROLLOFF, 104}, {P_FLAGS, 108}};

// Flag bits in RVB_SCALE_ order: decay time, reflections, reflections
// delay, reverb, reverb delay, decay HF limit, echo time, modulation time.
const ListenerSet kRvb20 = {0x20, g_RvbPresets2, 0, 25, 0xFFFFFFC0, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0},
                            kIds20, sizeof kIds20, kAll20, sizeof kAll20 / sizeof kAll20[0], 56, false, true};
const ListenerSet kRvb25 = {0x25, g_RvbPresets2, 0, 25, 0xFFFFFF00, {0x01, 0x02, 0x04, 0x08, 0x10, 0x80, 0x20, 0x40},
                            kIds25, sizeof kIds25, kAll25, sizeof kAll25 / sizeof kAll25[0], 92, true, false};
// With 26 as the last preset, a full record may carry the number 26. A single environment set
// still stops at 25, because it needs a table row to load.
const ListenerSet kRvb30 = {0x30, g_RvbPresets2, 0, 26, 0xFFFFFF00, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
                            kIds30, sizeof kIds30, kAll30, sizeof kAll30 / sizeof kAll30[0], 112, true, true};
// clang-format on
static_assert(sizeof kIds30 == P_COUNT, "3.0 ids 2 on follow the parameters");

// LONG, float and flag values are all four bytes wide, so only a vector differs, with twelve.
ULONG ParamSize(const Param& p) { return p.kind == K_VECTOR ? sizeof(DS3DVECTOR) : sizeof(ULONG); }

// The record type must be the one the table's offsets were taken from: RVB_VALUES with kListener,
// RVB_BUFFER with kBuffer. The compiler does not check the pairing. The flags row of kListener has
// no field of its own, so its callers treat flags apart.
template <typename Record>
BYTE* At(Record* record, const Param& p)
{
    return reinterpret_cast<BYTE*>(record) + p.field;
}

// A request's value checked against its parameter's range (floats moved
// onto a bound they pass by no more than one part in 2^23).
NTSTATUS Check(const Param& p, int clamp, ULONG lastPreset, ULONG reserved, BYTE* value)
{
    // Values are copied out with memcpy because a field is only a position in a byte buffer, with
    // no promise of alignment for its type.
    switch (p.kind) {
    case K_ENV: {
        ULONG n;
        memcpy(&n, value, sizeof n);
        // The comparison is unsigned, so a caller's -1 reads as a huge number and is refused.
        return n <= lastPreset ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case K_LONG: {
        LONG v;
        memcpy(&v, value, sizeof v);
        return v >= LONG(p.minimum) && v <= LONG(p.maximum) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case K_FLOAT: {
        float v;
        memcpy(&v, value, sizeof v);
        // Callers here pass clamp as 0, so a value clearly out of range is refused instead of
        // being pulled in.
        NTSTATUS status = BOUNDSCHECK(clamp, p.minimum, p.maximum, &v);
        // A float moved onto its bound has to go back into the buffer, because the setters later
        // read it from there. The buffer is the request's private copy.
        memcpy(value, &v, sizeof v);
        return status;
    }
    case K_VECTOR: {
        DS3DVECTOR v;
        memcpy(&v, value, sizeof v);
        return BOUNDSCHECK(clamp, &v);
    }
    default: {
        ULONG flags;
        memcpy(&flags, value, sizeof flags);
        // Reached for K_FLAGS. One reserved bit is enough to refuse the whole word: in 2.0, 0x40
        // fails while 0x3F passes.
        return (flags & reserved) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    }
}

// A stored value brought into its parameter's range for a get.
void Clamp(const Param& p, BYTE* value)
{
    // Environment numbers, vectors and flags pass through unchanged; GetEnvironment and GetFlags
    // limit the first and the last themselves.
    if (p.kind == K_LONG) {
        LONG v;
        memcpy(&v, value, sizeof v);
        // A stored room of 500 is reported as 0, the upper bound of its row, and -12000 as -10000.
        v = v < LONG(p.minimum) ? LONG(p.minimum) : v > LONG(p.maximum) ? LONG(p.maximum) : v;
        memcpy(value, &v, sizeof v);
    } else if (p.kind == K_FLOAT) {
        float v;
        memcpy(&v, value, sizeof v);
        BOUNDSCHECK(1, p.minimum, p.maximum, &v);
        memcpy(value, &v, sizeof v);
    }
}

// After Lookup only e is known to be there. l and c may be null, and each request tests them
// according to what it is going to use.
struct Objects {
    ISoundEnvironmentParameters* e;
    ISoundListenerParameters* l;
    ISoundControllerParameters* c;
};

// The stored value of one listener parameter (not the flags).
NTSTATUS Fetch(const Objects& o, UCHAR p, RVB_VALUES* v)
{
    ISoundEnvironmentParameters* e = o.e;
    // Each case fills just the field that the kListener row of p points at, which is how GetParam
    // finds the value again through At.
    switch (p) {
    case P_ENV:
        return e->GetEnvironmentPreset(&v->environment);
    case P_SIZE:
        return e->GetEnvironmentSize(&v->environmentSize);
    case P_DIFFUSION:
        return e->GetEnvironmentDiffusion(&v->environmentDiffusion);
    case P_ROOM:
        return e->GetRoom(&v->room);
    case P_ROOM_HF:
        return e->GetRoomHF(&v->roomHF);
    case P_ROOM_LF:
        return e->GetRoomLF(&v->roomLF);
    case P_DECAY:
        return e->GetDecayTime(&v->decayTime);
    case P_DECAY_HF:
        return e->GetDecayHFRatio(&v->decayHFRatio);
    case P_DECAY_LF:
        return e->GetDecayLFRatio(&v->decayLFRatio);
    case P_REFL:
        return e->GetReflections(&v->reflections);
    case P_REFL_DELAY:
        return e->GetReflectionsDelay(&v->reflectionsDelay);
    case P_REFL_PAN:
        return e->GetReflectionsPan(&v->reflectionsPan);
    case P_REVERB:
        return e->GetReverb(&v->reverb);
    case P_REVERB_DELAY:
        return e->GetReverbDelay(&v->reverbDelay);
    case P_REVERB_PAN:
        return e->GetReverbPan(&v->reverbPan);
    case P_ECHO_TIME:
        return e->GetEchoTime(&v->echoTime);
    case P_ECHO_DEPTH:
        return e->GetEchoDepth(&v->echoDepth);
    case P_MOD_TIME:
        return e->GetModulationTime(&v->modulationTime);
    case P_MOD_DEPTH:
        return e->GetModulationDepth(&v->modulationDepth);
    case P_AIR:
        return e->GetAirAbsorptionHF(&v->airAbsorptionHF);
    case P_HF_REF:
        return e->GetHFReference(&v->hfReference);
    case P_LF_REF:
        return e->GetLFReference(&v->lfReference);
    case P_ROLLOFF:
        // The rolloff belongs to the listener object, not the environment. It is the one case that
        // needs o.l, so the caller must have tested it.
        return o.l->GetRoomRolloffFactor(&v->roomRolloffFactor);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// One listener parameter's setter (not the environment or the flags).
NTSTATUS Store(const Objects& o, UCHAR p, const RVB_VALUES& v)
{
    ISoundEnvironmentParameters* e = o.e;
    // Only the field belonging to p is read, so the caller may leave the rest of v zero.
    switch (p) {
    case P_SIZE:
        return e->SetEnvironmentSize(v.environmentSize);
    case P_DIFFUSION:
        return e->SetEnvironmentDiffusion(v.environmentDiffusion);
    case P_ROOM:
        return e->SetRoom(v.room);
    case P_ROOM_HF:
        return e->SetRoomHF(v.roomHF);
    case P_ROOM_LF:
        return e->SetRoomLF(v.roomLF);
    case P_DECAY:
        return e->SetDecayTime(v.decayTime);
    case P_DECAY_HF:
        return e->SetDecayHFRatio(v.decayHFRatio);
    case P_DECAY_LF:
        return e->SetDecayLFRatio(v.decayLFRatio);
    case P_REFL:
        return e->SetReflections(v.reflections);
    case P_REFL_DELAY:
        return e->SetReflectionsDelay(v.reflectionsDelay);
    case P_REFL_PAN:
        return e->SetReflectionsPan(v.reflectionsPan);
    case P_REVERB:
        return e->SetReverb(v.reverb);
    case P_REVERB_DELAY:
        return e->SetReverbDelay(v.reverbDelay);
    case P_REVERB_PAN:
        return e->SetReverbPan(v.reverbPan);
    case P_ECHO_TIME:
        return e->SetEchoTime(v.echoTime);
    case P_ECHO_DEPTH:
        return e->SetEchoDepth(v.echoDepth);
    case P_MOD_TIME:
        return e->SetModulationTime(v.modulationTime);
    case P_MOD_DEPTH:
        return e->SetModulationDepth(v.modulationDepth);
    case P_AIR:
        return e->SetAirAbsorptionHF(v.airAbsorptionHF);
    case P_HF_REF:
        return e->SetHFReference(v.hfReference);
    case P_LF_REF:
        return e->SetLFReference(v.lfReference);
    case P_ROLLOFF:
        return o.l->SetRoomRolloffFactor(v.roomRolloffFactor);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The flag word is not read from one place: it is put together from the eight scale switches,
// using the bits this generation gives them. The first getter that fails ends the work, and flags
// then holds only a partial word that the caller drops.
NTSTATUS GetFlags(const ListenerSet& s, ISoundEnvironmentParameters* e, ULONG* flags)
{
    *flags = 0;
    for (ULONG i = 0; i < RVB_SCALE_COUNT; ++i) {
        int on = 0;
        NTSTATUS status = SoundGetScale(e, i, &on);
        if (!NT_SUCCESS(status)) return status;
        // A scale the generation lacks has the bit 0 and leaves the word as it is, even when a
        // later set turned it on.
        if (on != 0) *flags |= s.flagBits[i];
    }
    *flags &= ~s.reserved;
    return STATUS_SUCCESS;
}

// Each flag as its masked bit (0 for a flag the generation lacks).
void ScalesOf(const ListenerSet& s, ULONG flags, int* scale)
{
    // The result is the bit itself, not 1. In 2.0, flags 0x28 give 8 for reverb, 32 for the decay
    // HF limit and 0 for the others; any bit outside flagBits is dropped.
    for (ULONG i = 0; i < RVB_SCALE_COUNT; ++i) scale[i] = int(flags & s.flagBits[i]);
}

// Makes stored values take effect: listener, then the environment with its emulation mode, then
// the controller. The mode is set before the environment's commit so that the same commit covers
// it. Callers must have made sure that l and c are not null.
NTSTATUS CommitSequence(const Objects& o, int emulationMode)
{
    // The steps are joined with &&, so the first one that fails keeps the later ones from running,
    // and its status is what the caller gets.
    Steps ok;
    (ok(o.l->Commit()) && ok(o.e->SetEmulationMode(emulationMode)) && ok(o.e->Commit()) && ok(o.c->Commit()));
    return ok.Status();
}

// The environment number a get reports: the preset number, and for 3.0
// 26 unless the values still match that preset.
NTSTATUS GetEnvironment(const ListenerSet& s, const Objects& o, ULONG* n)
{
    NTSTATUS status = o.e->GetEnvironmentPreset(n);
    if (!NT_SUCCESS(status)) return status;
    // A number the generation does not know reads as its highest: a 26 left by a 3.0 record is
    // reported as 25 through 2.0.
    if (*n > s.lastPreset) *n = s.lastPreset;
    // Only 3.0 satisfies the first test. The match compares through the listener as well, which is
    // why ListenerRequest refuses this get when there is none.
    if (s.lastPreset == RVB_PRESET_COUNT && !NT_SUCCESS(MatchPresetRVB30(o.e, o.l, *n))) *n = RVB_PRESET_COUNT;
    return STATUS_SUCCESS;
}

// One parameter's value for a get, into out.
NTSTATUS GetParam(const ListenerSet& s, const Objects& o, UCHAR p, BYTE* out)
{
    // A scratch record: Fetch fills one field of it, and the clamping below works on that copy, so
    // a get does not alter the stored value.
    RVB_VALUES v = {};
    ULONG word = 0;
    NTSTATUS status = p == P_ENV     ? GetEnvironment(s, o, &word)
                      : p == P_FLAGS ? GetFlags(s, o.e, &word)
                                     : Fetch(o, p, &v);
    if (!NT_SUCCESS(status)) return status;
    // Both are plain words that were limited while being read, so they skip the table's field and
    // range.
    if (p == P_ENV || p == P_FLAGS) {
        memcpy(out, &word, sizeof word);
        return STATUS_SUCCESS;
    }
    BYTE* value = At(&v, kListener[p]);
    Clamp(kListener[p], value);
    memcpy(out, value, ParamSize(kListener[p]));
    return STATUS_SUCCESS;
}

NTSTATUS ApplyPreset(const ListenerSet& s, const Objects& o, ULONG n)
{
    // Guards the table index. With 26 rows the last valid number is 25, so 3.0's 26 cannot be
    // loaded as a preset.
    if (n >= RVB_PRESET_COUNT) return STATUS_INVALID_PARAMETER;
    return SoundWriteEnvironment(o.e, o.l, RvbValuesOfPreset(s.table[n], n), true);
}

// The objects of a request; the environment is made on demand with the
// set's first preset.
NTSTATUS Lookup(CWaveMiniportCore* m, void* id, const RVB_PRESET* table, int emulationMode, Objects* o)
{
    // Runs for gets as well, so merely asking for a value can create the identifier's environment,
    // holding preset 0 of the asking set's table.
    o->e = m->SoundEnvironmentParameters(id, TRUE, table, 0, emulationMode);
    o->l = m->SoundListenerParameters(id);
    o->c = m->SoundControllerParameters(id);
    // Only a missing environment fails here. The other two are left for the caller to judge, since
    // many gets need neither.
    return o->e != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Basic support of a reverb set: the level must be the attached reverb's.
NTSTATUS RvbBasicSupport(CWaveMiniportCore* m, LONG level, PPCPROPERTY_REQUEST r)
{
    // Begin calls this before its own test of the miniport, so the null case has to be answered
    // here.
    if (m == nullptr) return STATUS_INVALID_PARAMETER;
    if (!m->SupportRVB(level)) return STATUS_NOT_SUPPORTED;
    return BasicSupportHandler_SuperMixTable(r);
}

// What every reverb request checks first: node, basic support, verb,
// miniport, identifier. STATUS_SUCCESS to go on.
NTSTATUS Begin(const WaveTargets& t, PPCPROPERTY_REQUEST r, LONG level, CWaveMiniportCore** m, void** id,
               bool* answered)
{
    *answered = true;
    // answered is already true at this point, so each early return below is final for the caller,
    // even one with STATUS_SUCCESS from basic support. It turns false only when the request should
    // go on.
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    *m = t.Miniport(r->MajorTarget);
    // Basic support comes before the identifier is read, so it can be asked without one.
    if (IsBasic(r)) return RvbBasicSupport(*m, level, r);
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    if (*m == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (!Identifier(r, id)) return STATUS_INVALID_PARAMETER;
    *answered = false;
    return STATUS_SUCCESS;
}

// One routine serves 2.0, 2.5 and 3.0; what differs between them comes from s. Id 0 carries no
// value, id 1 the whole record and the ids from 2 on one parameter. The order is: decode the id,
// check the sizes and values, look up the objects, then read or write, and commit last unless the
// id was deferred.
NTSTATUS ListenerRequest(const ListenerSet& s, const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    CWaveMiniportCore* m = nullptr;
    void* id = nullptr;
    bool answered = false;
    NTSTATUS status = Begin(t, r, s.level, &m, &id, &answered);
    if (answered) return status;
    const ULONG raw = IdOf(r);
    const bool deferred = (raw & RVB_DEFERRED) != 0;
    const ULONG which = raw & ~RVB_DEFERRED;
    // With 14 listed ids, 2.0 accepts 0 to 15. This also keeps the index into s.ids below its
    // count.
    if (which >= 2 + s.idCount) return STATUS_INVALID_PARAMETER;
    const bool all = which == 1;
    // For ids 0 and 1 the parameter is P_COUNT, which matches none of the comparisons with P_ENV,
    // P_FLAGS or P_ROLLOFF further down.
    const UCHAR param = which >= 2 ? s.ids[which - 2] : UCHAR(P_COUNT);
    // The order of the tests matters: kListener is indexed only when the id names a single
    // parameter, since P_COUNT lies past its end.
    const ULONG size = which == 0 ? 0 : all ? s.allSize : ParamSize(kListener[param]);

    // The value, checked before anything is looked up or changed.
    BYTE value[112] = {};
    if (IsGet(r)) {
        status = GetRoom(r, size);
        if (!NT_SUCCESS(status)) return status;
    } else {
        if (Room(r) < size) return STATUS_INVALID_PARAMETER;
        // Working on a copy means that the values checked are the values stored, and that a float
        // moved onto its bound does not change the caller's buffer.
        memcpy(value, r->Value, size);
        // A single parameter is treated as a record of one field at offset 0, so one loop checks
        // both forms.
        const Field single = {param, 0};
        const Field* fields = all ? s.all : &single;
        const ULONG count = which == 0 ? 0 : all ? s.allCount : 1;
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR p = fields[i].param;
            // For 2.0 the record's flags are taken with any bits set. ScalesOf later keeps just
            // the known ones, so 0xFFFFFFFF acts like 0x3F.
            if (p == P_FLAGS && all && !s.allChecksFlags) continue;
            // A single environment set loads the preset: 26 (3.0's "none") has none.
            const ULONG lastPreset = all ? s.lastPreset : RVB_PRESET_COUNT - 1;
            status = Check(kListener[p], 0, lastPreset, s.reserved, value + fields[i].offset);
            if (!NT_SUCCESS(status)) return status;
        }
    }

    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    Objects o = {};
    status = Lookup(m, id, s.table, s.emulationMode, &o);
    if (!NT_SUCCESS(status)) return status;

    if (IsGet(r)) {
        // Id 0 has nothing to return, but by now the lookup has made sure that the environment
        // exists.
        if (which == 0) return STATUS_SUCCESS;
        // The room rolloff factor is the listener's, and 3.0 matches the preset against it.
        const bool matches = param == P_ENV && s.lastPreset == RVB_PRESET_COUNT;
        // Other single gets read only the environment and work without a listener.
        if (o.l == nullptr && (all || param == P_ROLLOFF || matches)) return STATUS_INVALID_PARAMETER;
        // Results collect here first, so a get that fails halfway through a record leaves the
        // caller's buffer as it was.
        BYTE out[112] = {};
        for (ULONG i = 0; all && i < s.allCount && NT_SUCCESS(status); ++i)
            status = GetParam(s, o, s.all[i].param, out + s.all[i].offset);
        if (!all) status = GetParam(s, o, param, out);
        if (NT_SUCCESS(status)) memcpy(r->Value, out, size);
        return status;
    }

    // Tested before the first setter, also for a deferred request, so that a set does not store
    // values and then find nothing to commit with.
    if (o.l == nullptr || o.c == nullptr) return STATUS_INVALID_PARAMETER;
    Steps ok;
    if (all) {
        // The environment stays 0 for 2.5, whose record has no such field; its values then start
        // from preset 0.
        ULONG environment = 0, flags = 0;
        for (ULONG i = 0; i < s.allCount; ++i) {
            if (s.all[i].param == P_ENV) memcpy(&environment, value + s.all[i].offset, sizeof environment);
            if (s.all[i].param == P_FLAGS) memcpy(&flags, value + s.all[i].offset, sizeof flags);
        }
        // The preset gives what the record does not carry.
        RVB_VALUES v = RvbValuesOfPreset(s.table[s.allTakesPreset && environment < RVB_PRESET_COUNT ? environment : 0],
                                         environment);
        // The 2.5 record carries no HF reference, so it gets this fixed value in place of the one
        // from preset 0.
        if (!s.allTakesPreset) v.hfReference = 5000.0f;
        for (ULONG i = 0; i < s.allCount; ++i) {
            const Param& p = kListener[s.all[i].param];
            // Each field moves from its place in the request to its place in RVB_VALUES. Flags are
            // left out because they have no single field there; they are spread over v.scale
            // below.
            if (p.kind != K_FLAGS) memcpy(At(&v, p), value + s.all[i].offset, ParamSize(p));
        }
        ScalesOf(s, flags, v.scale);
        if (!ok(SoundWriteEnvironment(o.e, o.l, v, s.allTakesPreset))) return ok.Status();
    } else if (param == P_ENV) {
        ULONG n;
        memcpy(&n, value, sizeof n);
        // Setting the environment alone replaces the other parameters too, with those of the
        // preset, so single values set earlier do not survive it.
        if (!ok(ApplyPreset(s, o, n))) return ok.Status();
    } else if (param == P_FLAGS) {
        ULONG flags;
        memcpy(&flags, value, sizeof flags);
        int scale[RVB_SCALE_COUNT];
        ScalesOf(s, flags, scale);
        // All scales are written, so a bit missing from the word turns its scale off rather than
        // leaving it alone.
        for (ULONG i = 0; i < RVB_SCALE_COUNT; ++i)
            if (!ok(SoundSetScale(o.e, i, scale[i]))) return ok.Status();
    } else if (which != 0) {
        // Only the field of param is filled in. Store reads no other, so the zeros around it do
        // not reach the environment.
        RVB_VALUES v = {};
        memcpy(At(&v, kListener[param]), value, size);
        if (!ok(Store(o, param, v))) return ok.Status();
    }
    // Id 0 without the deferred bit changes no value and comes straight here, which lets a caller
    // commit what earlier deferred requests stored.
    return deferred ? STATUS_SUCCESS : CommitSequence(o, s.emulationMode);
}

// ---------------------------------------------------------------------------
// The 1.0 listener set: environment, volume, decay time and damping, which
// the later sets' parameters stand behind.

enum : ULONG { R10_ALL, R10_ENV, R10_VOLUME, R10_DECAY, R10_DAMPING, R10_COUNT };
const float kOmega = 0.00013083334f;  // radians per Hz

// The status of BOUNDSCHECK is dropped on purpose of the clamp mode: 1.5 limited to 0 to 1 comes
// back as 1.0.
float Clamped(float v, float minimum, float maximum)
{
    BOUNDSCHECK(1, minimum, maximum, &v);
    return v;
}

// The table-1 preset behind the environment's current number.
RVB_PRESET Preset10(ISoundEnvironmentParameters* e)
{
    // Starts at 0 so that the index below is defined even if the getter fails without writing.
    ULONG n = 0;
    e->GetEnvironmentPreset(&n);
    return g_RvbPresets1[n < RVB_PRESET_COUNT ? n : RVB_PRESET_COUNT - 1];
}

LONG RoomOfVolume(float volume)
{
    // The factor is 2000 / ln 10, so this is 2000 * log10(volume), in hundredths of a decibel. A
    // volume of 1 gives 0 and 0.5 gives -602 (from -602.06, cut toward zero). The floor keeps the
    // logarithm finite for a volume of 0 and puts silence at about -10000.
    return LONG(std::trunc(868.5889892578125f * std::log(volume > 0.00001f ? volume : 0.00001f)));
}

LONG ReverbOfDecay(const RVB_PRESET& p, float decay)
{
    // The level moves by 1000 for each factor of ten between the decay and the preset's own: twice
    // the preset's decay adds 301, half of it takes 301 off, and the same decay leaves p.reverb
    // unchanged.
    const float ratio = decay / p.decayTime;
    return p.reverb - LONG(std::trunc(-434.29400634765625f * std::log(ratio > 1e-10f ? ratio : 1e-10f)));
}

// The decay HF ratio and room HF of a damping value.
void HFOfDamping(const RVB_PRESET& p, float damping, float* ratio, LONG* roomHF)
{
    // A damping of 1 or more is used as the ratio directly; the caller has already limited it to
    // 2.
    float r = damping;
    if (damping < 1.0f) {
        // Keeps the division by d defined for a damping of 0.
        const float d = damping > 1.1920929e-07f ? damping : 1.1920929e-07f;
        // Carries the damping from the preset's damping reference frequency over to its HF
        // reference. If the two were equal, the cosine terms would cancel and r would be d again.
        r = 1.0f / (1.0f - (1.0f - 1.0f / d) * (1.0f - std::cos(kOmega * p.hfReference)) /
                               (1.0f - std::cos(kOmega * p.dampingReference)));
        r = Clamped(r, 0.1f, 2.0f);
    }
    *ratio = r;
    *roomHF = LONG(std::trunc(float(p.roomHF) * (1.0f / r - 1.0f) / (1.0f / p.decayHFRatio - 1.0f)));
}

// The inverse of the ratio part of HFOfDamping, with the two reference frequencies changing
// places, so that a damping that was set reads back nearly the same. A ratio the other routine had
// to clamp does not give its original damping back.
float DampingOfRatio(const RVB_PRESET& p, float r)
{
    if (r >= 1.0f) return Clamped(r, 0.0f, 2.0f);
    const float d = 1.0f / (1.0f - (1.0f - 1.0f / r) * (1.0f - std::cos(kOmega * p.dampingReference)) /
                                       (1.0f - std::cos(kOmega * p.hfReference)));
    return Clamped(d < 2.0f ? d : 2.0f, 0.0f, 2.0f);
}

// Reads one of the four values, given as R10_ENV to R10_DAMPING, and writes its four bytes to out
// only if the getter succeeded. R10_ALL is taken apart by the caller; here it would fall into the
// damping case.
NTSTATUS Get10(const Objects& o, ULONG which, BYTE* out)
{
    const RVB_PRESET p = Preset10(o.e);
    ULONG n = 0;
    LONG room = 0;
    float f = 0.0f;
    Steps ok;
    switch (which) {
    case R10_ENV:
        if (ok(o.e->GetEnvironmentPreset(&n))) {
            // This set knows only numbers with a table row, so a stored 26 is reported as 25.
            n = n < RVB_PRESET_COUNT ? n : RVB_PRESET_COUNT - 1;
            memcpy(out, &n, sizeof n);
        }
        break;
    case R10_VOLUME:
        if (ok(o.e->GetRoom(&room))) {
            // Undoes RoomOfVolume, as 0.0011513 is about ln 10 / 2000: a room of -602 gives about
            // 0.5. Positive levels, which would exceed full volume, read as 1.
            f = Clamped(std::exp(0.0011513f * float(room)), 0.0f, 1.0f);
            memcpy(out, &f, sizeof f);
        }
        break;
    case R10_DECAY:
        if (ok(o.e->GetDecayTime(&f))) {
            f = Clamped(f, 0.1f, 100.0f);
            memcpy(out, &f, sizeof f);
        }
        break;
    default:
        if (ok(o.e->GetDecayHFRatio(&f))) {
            f = DampingOfRatio(p, f);
            memcpy(out, &f, sizeof f);
        }
        break;
    }
    return ok.Status();
}

// Differs from the later sets in three ways: id 0 is the whole record, numbers out of range are
// clamped instead of refused, and every accepted set commits at once. Volume, decay and damping
// are converted to room, reverb and HF values relative to a table-1 preset.
NTSTATUS Listener10(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    CWaveMiniportCore* m = nullptr;
    void* id = nullptr;
    bool answered = false;
    NTSTATUS status = Begin(t, r, 0x10, &m, &id, &answered);
    if (answered) return status;
    const ULONG which = IdOf(r);
    if (which >= R10_COUNT) return STATUS_INVALID_PARAMETER;
    const ULONG size = which == R10_ALL ? 16 : 4;
    // The fields as sent; "all" writes its clamped fields back once accepted.
    float field[4] = {};
    if (IsGet(r)) {
        status = GetRoom(r, size);
        if (!NT_SUCCESS(status)) return status;
    } else {
        if (Room(r) < size) return STATUS_INVALID_PARAMETER;
        // A single value goes to the slot it has in the full record, so decay (id 3) lands in
        // field[2] and the code below need not tell the two forms apart. Slots that were not sent
        // stay 0.
        memcpy(field + (which == R10_ALL ? 0 : which - 1), r->Value, size);
        // field[0] is left out because it holds the bits of an integer, which may happen to look
        // like a NaN. The others must be numbers, since clamping and the logarithms depend on
        // comparisons that a NaN would fail.
        for (float f : {field[1], field[2], field[3]})
            if (__builtin_isnan(f)) return STATUS_INVALID_PARAMETER;
    }
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    Objects o = {};
    status = Lookup(m, id, g_RvbPresets1, 1, &o);
    if (!NT_SUCCESS(status)) return status;

    if (IsGet(r)) {
        BYTE out[16] = {};
        // For the full record all four values are read, each at 4 * (i - 1), so damping (4) goes
        // to offset 12. A single value goes to offset 0.
        for (ULONG i = R10_ENV; i < R10_COUNT && NT_SUCCESS(status); ++i)
            if (which == R10_ALL || which == i) status = Get10(o, i, out + (which == R10_ALL ? 4 * (i - 1) : 0));
        if (NT_SUCCESS(status)) memcpy(r->Value, out, size);
        return status;
    }

    if (o.l == nullptr || o.c == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG n;
    // Takes the bits as they came; converting the float would give a different number.
    memcpy(&n, &field[0], sizeof n);
    n = n < RVB_PRESET_COUNT ? n : RVB_PRESET_COUNT - 1;
    // The three clamps run for every id. For values that were not sent they work on zeros, and the
    // results go unused.
    const float volume = Clamped(field[1], 0.0f, 1.0f);
    const float decay = Clamped(field[2], 0.1f, 100.0f);
    const float damping = Clamped(field[3], 0.0f, 2.0f);
    if (which == R10_ALL) {
        const float clamped[4] = {0.0f, volume, decay, damping};
        // The caller sees what was really applied: an environment of 40 comes back as 25 and a
        // volume of 3 as 1. Only the full record is written back.
        memcpy(r->Value, &n, sizeof n);
        memcpy(static_cast<BYTE*>(r->Value) + 4, clamped + 1, 12);
    }
    Steps ok;
    if (which == R10_ALL || which == R10_ENV) {
        RVB_VALUES v = RvbValuesOfPreset(g_RvbPresets1[n], n);
        if (which == R10_ALL) {
            // The conversions use the preset being loaded, not the one the environment held
            // before.
            const RVB_PRESET& p = g_RvbPresets1[n];
            v.decayTime = decay;
            v.reverb = ReverbOfDecay(p, decay);
            v.room = RoomOfVolume(volume);
            HFOfDamping(p, damping, &v.decayHFRatio, &v.roomHF);
        }
        ok(SoundWriteEnvironment(o.e, o.l, v, true));
    } else {
        // A single value is converted relative to the preset of the environment's current number,
        // so set the environment first when both are to change.
        const RVB_PRESET p = Preset10(o.e);
        float ratio = 0.0f;
        LONG roomHF = 0;
        // Damping controls two parameters, and both are worked out before either is stored. Decay
        // likewise moves the reverb level along with the time.
        if (which == R10_DAMPING) HFOfDamping(p, damping, &ratio, &roomHF);
        (which == R10_VOLUME && ok(o.e->SetRoom(RoomOfVolume(volume)))) ||
            (which == R10_DECAY && ok(o.e->SetDecayTime(decay)) && ok(o.e->SetReverb(ReverbOfDecay(p, decay)))) ||
            (which == R10_DAMPING && ok(o.e->SetDecayHFRatio(ratio)) && ok(o.e->SetRoomHF(roomHF)));
    }
    if (!NT_SUCCESS(ok.Status())) return ok.Status();
    return CommitSequence(o, 1);
}

// ---------------------------------------------------------------------------
// Buffer parameters, in the order of the 3.0 "all" record

struct RVB_BUFFER {
    // The fields lie exactly as in the 3.0 record, each four bytes wide, and the B_ values count
    // them in the same order. BufferRequest relies on this when it places the n-th parameter at 4
    // * n, so a wider field would break it.
    LONG direct, directHF, room, roomHF, obstruction;
    float obstructionLF;
    LONG occlusion;
    float occlusionLF, occlusionRoom, occlusionDirect;
    LONG exclusion;
    float exclusionLF;
    LONG outsideVolumeHF;
    float doppler, rolloff, roomRolloff, airAbsorption;
    ULONG flags;
};
static_assert(sizeof(RVB_BUFFER) == 72, "the 3.0 buffer record");

enum : UCHAR {
    // Used as index into kBuffer, and in 3.0 also as the request id less 5, so the order here is
    // part of the interface.
    B_DIRECT,
    B_DIRECT_HF,
    B_ROOM,
    B_ROOM_HF,
    B_OBSTRUCTION,
    B_OBSTRUCTION_LF,
    B_OCCLUSION,
    B_OCCLUSION_LF,
    B_OCCLUSION_ROOM,
    B_OCCLUSION_DIRECT,
    B_EXCLUSION,
    B_EXCLUSION_LF,
    B_OUTSIDE_HF,
    B_DOPPLER,
    B_ROLLOFF,
    B_ROOM_ROLLOFF,
    B_AIR,
    B_FLAGS,
    B_COUNT
};

#define BUF_AT(member) USHORT(offsetof(RVB_BUFFER, member))
// clang-format off
const Param kBuffer[B_COUNT] = {
    {K_LONG,  -10000.0f, 1000.0f, BUF_AT(direct)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(directHF)},
    {K_LONG,  -10000.0f, 1000.0f, BUF_AT(room)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(roomHF)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(obstruction)},
    {K_FLOAT, 0.0f,      1.0f,    BUF_AT(obstructionLF)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(occlusion)},
    {K_FLOAT, 0.0f,      1.0f,    BUF_AT(occlusionLF)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(occlusionRoom)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(occlusionDirect)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(exclusion)},
    {K_FLOAT, 0.0f,      1.0f,    BUF_AT(exclusionLF)},
    {K_LONG,  -10000.0f, 0.0f,    BUF_AT(outsideVolumeHF)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(doppler)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(rolloff)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(roomRolloff)},
    {K_FLOAT, 0.0f,      10.0f,   BUF_AT(airAbsorption)},
    {K_FLAGS, 0.0f,      0.0f,    BUF_AT(flags)},
};
// clang-format on

// The 2.0 ids 2 on, whose "all" record (id 1) has the same order.
const UCHAR kBuffer20[] = {
    B_DIRECT,    B_DIRECT_HF,    B_ROOM,           B_ROOM_HF,    B_ROOM_ROLLOFF, B_OBSTRUCTION, B_OBSTRUCTION_LF,
    B_OCCLUSION, B_OCCLUSION_LF, B_OCCLUSION_ROOM, B_OUTSIDE_HF, B_AIR,          B_FLAGS};
// The 3.0 groups (ids 2 to 4): their first parameter and count.
const UCHAR kGroup30[3][2] = {{B_OBSTRUCTION, 2}, {B_OCCLUSION, 4}, {B_EXCLUSION, 2}};
// Leaves bits 0 to 2, the three automatic adjustments that the flags carry, for both generations.
const ULONG kBufferReserved = 0xFFFFFFF8;

// One buffer parameter's getter and setter (not the flags).
NTSTATUS FetchBuffer(ISoundEmitterParameters* e, UCHAR p, RVB_BUFFER* b)
{
    switch (p) {
    case B_DIRECT:
        return e->GetDirect(&b->direct);
    case B_DIRECT_HF:
        return e->GetDirectHF(&b->directHF);
    case B_ROOM:
        return e->GetRoom(&b->room);
    case B_ROOM_HF:
        return e->GetRoomHF(&b->roomHF);
    case B_OBSTRUCTION:
        return e->GetObstruction(&b->obstruction);
    case B_OBSTRUCTION_LF:
        return e->GetObstructionLFRatio(&b->obstructionLF);
    case B_OCCLUSION:
        return e->GetOcclusion(&b->occlusion);
    case B_OCCLUSION_LF:
        return e->GetOcclusionLFRatio(&b->occlusionLF);
    case B_OCCLUSION_ROOM:
        return e->GetOcclusionRoomRatio(&b->occlusionRoom);
    case B_OCCLUSION_DIRECT:
        return e->GetOcclusionDirectRatio(&b->occlusionDirect);
    case B_EXCLUSION:
        return e->GetExclusion(&b->exclusion);
    case B_EXCLUSION_LF:
        return e->GetExclusionLFRatio(&b->exclusionLF);
    case B_OUTSIDE_HF:
        return e->GetOutsideVolumeHF(&b->outsideVolumeHF);
    case B_DOPPLER:
        return e->GetDopplerFactor(&b->doppler);
    case B_ROLLOFF:
        return e->GetRolloffFactor(&b->rolloff);
    case B_ROOM_ROLLOFF:
        return e->GetRoomRolloffFactor(&b->roomRolloff);
    case B_AIR:
        return e->GetAirAbsorptionFactor(&b->airAbsorption);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS StoreBuffer(ISoundEmitterParameters* e, UCHAR p, const RVB_BUFFER& b)
{
    // Reads only the field of p; SetBufferParam leaves the others zero.
    switch (p) {
    case B_DIRECT:
        return e->SetDirect(b.direct);
    case B_DIRECT_HF:
        return e->SetDirectHF(b.directHF);
    case B_ROOM:
        return e->SetRoom(b.room);
    case B_ROOM_HF:
        return e->SetRoomHF(b.roomHF);
    case B_OBSTRUCTION:
        return e->SetObstruction(b.obstruction);
    case B_OBSTRUCTION_LF:
        return e->SetObstructionLFRatio(b.obstructionLF);
    case B_OCCLUSION:
        return e->SetOcclusion(b.occlusion);
    case B_OCCLUSION_LF:
        return e->SetOcclusionLFRatio(b.occlusionLF);
    case B_OCCLUSION_ROOM:
        return e->SetOcclusionRoomRatio(b.occlusionRoom);
    case B_OCCLUSION_DIRECT:
        return e->SetOcclusionDirectRatio(b.occlusionDirect);
    case B_EXCLUSION:
        return e->SetExclusion(b.exclusion);
    case B_EXCLUSION_LF:
        return e->SetExclusionLFRatio(b.exclusionLF);
    case B_OUTSIDE_HF:
        return e->SetOutsideVolumeHF(b.outsideVolumeHF);
    case B_DOPPLER:
        return e->SetDopplerFactor(b.doppler);
    case B_ROLLOFF:
        return e->SetRolloffFactor(b.rolloff);
    case B_ROOM_ROLLOFF:
        return e->SetRoomRolloffFactor(b.roomRolloff);
    case B_AIR:
        return e->SetAirAbsorptionFactor(b.airAbsorption);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The automatic adjustments a flags set writes: the three the flags carry
// (direct HF, room, room HF), then (2.0 only) reflections, reflections pan,
// delay, velocity and orientation, turned off.
NTSTATUS SetAuto(ISoundEmitterParameters* e, ULONG i, int on)
{
    switch (i) {
    case 0:
        return e->SetDirectHFAuto(on);
    case 1:
        return e->SetRoomAuto(on);
    case 2:
        return e->SetRoomHFAuto(on);
    case 3:
        return e->SetReflectionsAuto(on);
    case 4:
        return e->SetReflectionsPanAuto(on);
    case 5:
        return e->SetDelayAuto(on);
    case 6:
        return e->SetVelocityAuto(on);
    default:
        return e->SetOrientationAuto(on);
    }
}

NTSTATUS GetAuto(ISoundEmitterParameters* e, ULONG i, int* on)
{
    // Meant for 0 to 2, the adjustments that have a flag bit; anything above would read room HF
    // again.
    return i == 0 ? e->GetDirectHFAuto(on) : i == 1 ? e->GetRoomAuto(on) : e->GetRoomHFAuto(on);
}

NTSTATUS GetBufferParam(ISoundEmitterParameters* e, UCHAR p, BYTE* out)
{
    RVB_BUFFER b = {};
    NTSTATUS status = STATUS_SUCCESS;
    if (p == B_FLAGS) {
        for (ULONG i = 0; i < 3 && NT_SUCCESS(status); ++i) {
            int on = 0;
            status = GetAuto(e, i, &on);
            // The bit number is the SetAuto index, so a word that was read can be set again as it
            // is.
            if (on != 0) b.flags |= 1UL << i;
        }
    } else {
        status = FetchBuffer(e, p, &b);
    }
    if (!NT_SUCCESS(status)) return status;
    // Limits the local copy, not the emitter's value. Flags pass through unchanged.
    Clamp(kBuffer[p], At(&b, kBuffer[p]));
    memcpy(out, At(&b, kBuffer[p]), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS SetBufferParam(ISoundEmitterParameters* e, UCHAR p, const BYTE* value, ULONG autos)
{
    if (p == B_FLAGS) {
        ULONG flags;
        memcpy(&flags, value, sizeof flags);
        for (ULONG i = 0; i < autos; ++i) {
            // Flags 5 turn direct HF and room HF on and room off. With autos at 8, the bits 3 to 7
            // are known to be zero from the check against kBufferReserved, which is what turns the
            // remaining five adjustments off.
            NTSTATUS status = SetAuto(e, i, int(flags & (1UL << i)));
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }
    RVB_BUFFER b = {};
    memcpy(At(&b, kBuffer[p]), value, sizeof(ULONG));
    return StoreBuffer(e, p, b);
}

// The stream's emitter of a buffer request, after the identifier's
// environment has been made sure of.
NTSTATUS Emitter(const WaveTargets& t, PPCPROPERTY_REQUEST r, CWaveMiniportCore* m, void* id, const RVB_PRESET* table,
                 int emulationMode, ISoundEmitterParameters** e)
{
    CWaveStreamModel* model = t.Model(r->MinorTarget);
    if (model == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The result is not needed here; the call is made for its effect, so that an environment
    // exists before the emitter is asked for.
    m->SoundEnvironmentParameters(id, TRUE, table, 0, emulationMode);
    *e = model->SoundEmitterParameters(id, TRUE);
    return *e != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// One generation of the buffer set: 2.0 (ids 2 to 14 single parameters)
// or 3.0 (ids 2 to 4 groups, 5 to 22 single parameters).
NTSTATUS BufferRequest(bool v30, const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    CWaveMiniportCore* m = nullptr;
    void* id = nullptr;
    bool answered = false;
    NTSTATUS status = Begin(t, r, v30 ? 0x30 : 0x20, &m, &id, &answered);
    if (answered) return status;
    // Answers a missing stream before the id or the value is judged. Emitter fetches the same
    // model again later.
    if (t.Model(r->MinorTarget) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG raw = IdOf(r);
    const bool deferred = (raw & RVB_DEFERRED) != 0;
    const ULONG which = raw & ~RVB_DEFERRED;
    // In 3.0 the 18 single parameters take ids 5 to 22; in 2.0 the 13 entries of kBuffer20 take 2
    // to 14.
    if (which > (v30 ? 22u : 14u)) return STATUS_INVALID_PARAMETER;
    // The parameters the id names, in record order.
    UCHAR params[B_COUNT];
    // Id 0 names no parameter, so the count and size stay 0: a get returns nothing and a set goes
    // straight to the commit.
    ULONG count = 0;
    if (which == 1) {
        if (v30)
            for (UCHAR p = 0; p < B_COUNT; ++p) params[count++] = p;
        else
            for (UCHAR p : kBuffer20) params[count++] = p;
    } else if (v30 && which >= 2 && which <= 4) {
        // Id 3 starts at B_OCCLUSION (6) with a count of 4 and so names parameters 6 to 9, which
        // follow each other in the record.
        for (UCHAR i = 0; i < kGroup30[which - 2][1]; ++i) params[count++] = UCHAR(kGroup30[which - 2][0] + i);
    } else if (which >= 2) {
        params[count++] = v30 ? UCHAR(which - 5) : kBuffer20[which - 2];
    }
    const ULONG size = count * sizeof(ULONG);

    BYTE value[sizeof(RVB_BUFFER)] = {};
    if (IsGet(r)) {
        status = GetRoom(r, size);
        if (!NT_SUCCESS(status)) return status;
    } else {
        if (Room(r) < size) return STATUS_INVALID_PARAMETER;
        memcpy(value, r->Value, size);
        for (ULONG i = 0; i < count; ++i) {
            // The preset limit is 0 because kBuffer has no K_ENV row that would use it.
            status = Check(kBuffer[params[i]], 0, 0, kBufferReserved, value + 4 * i);
            if (!NT_SUCCESS(status)) return status;
        }
    }

    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    ISoundEmitterParameters* e = nullptr;
    status = Emitter(t, r, m, id, g_RvbPresets2, 0, &e);
    if (!NT_SUCCESS(status)) return status;
    if (IsGet(r)) {
        BYTE out[sizeof(RVB_BUFFER)] = {};
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) status = GetBufferParam(e, params[i], out + 4 * i);
        if (NT_SUCCESS(status)) memcpy(r->Value, out, size);
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        // All values have passed their checks by now. If a setter still fails, the request ends
        // there without a commit.
        status = SetBufferParam(e, params[i], value + 4 * i, v30 ? 3 : 8);
        if (!NT_SUCCESS(status)) return status;
    }
    return deferred ? STATUS_SUCCESS : e->Commit();
}

}  // namespace

NTSTATUS WaveRVB10Listener(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return Listener10(t, r); }
NTSTATUS WaveRVB20Listener(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return ListenerRequest(kRvb20, t, r); }
NTSTATUS WaveRVB25Listener(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return ListenerRequest(kRvb25, t, r); }
NTSTATUS WaveRVB30Listener(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return ListenerRequest(kRvb30, t, r); }
NTSTATUS WaveRVB20Buffer(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return BufferRequest(false, t, r); }
NTSTATUS WaveRVB30Buffer(const WaveTargets& t, PPCPROPERTY_REQUEST r) { return BufferRequest(true, t, r); }

NTSTATUS WaveRVB10Buffer(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    CWaveMiniportCore* m = nullptr;
    void* id = nullptr;
    bool answered = false;
    NTSTATUS status = Begin(t, r, 0x10, &m, &id, &answered);
    if (answered) return status;
    if (t.Model(r->MinorTarget) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Ids 0 and 1 mean the same here, since the 1.0 record consists of this one value.
    if (IdOf(r) > 1) return STATUS_INVALID_PARAMETER;
    float mix = 0.0f;
    if (IsGet(r)) {
        status = GetRoom(r, sizeof mix);
        if (!NT_SUCCESS(status)) return status;
    } else {
        if (Room(r) < sizeof mix) return STATUS_INVALID_PARAMETER;
        mix = Read<float>(r);
        // A NaN would pass neither as -1 nor as a number to clamp, so it is refused before
        // anything is looked up.
        if (__builtin_isnan(mix)) return STATUS_INVALID_PARAMETER;
    }
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    ISoundEmitterParameters* e = nullptr;
    status = Emitter(t, r, m, id, g_RvbPresets1, 1, &e);
    if (!NT_SUCCESS(status)) return status;
    // -1 selects the engine's automatic mix and passes unchanged.
    if (IsGet(r)) {
        status = e->GetReverbMix(&mix);
        // The test for -1 has to come before the clamp, which would turn it into 0. Other values
        // are limited: 1.7 is reported as 1 and -0.5 as 0.
        if (NT_SUCCESS(status)) Write(r, mix == -1.0f ? mix : Clamped(mix, 0.0f, 1.0f));
        return status;
    }
    Steps ok;
    (ok(e->SetReverbMix(mix == -1.0f ? mix : Clamped(mix, 0.0f, 1.0f))) && ok(e->Commit()));
    return ok.Status();
}
