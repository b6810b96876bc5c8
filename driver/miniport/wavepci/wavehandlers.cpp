// The wave filters' 2D-node, speaker, DirectSound 3D, voice-manager and
// 3D-enable property handlers, and the node automation tables that name
// them. The DirectSound 3D sets refuse values the engine cannot compute
// with (NaN, infinities, distances and a distance factor of 0 or less)
// before any sound-model call, so a refused request changes nothing.
#include "waveprops.h"

using namespace waveprops;

namespace {

// Short names for the KS verb flags. A table item combines them to say which requests its handler
// takes.
const ULONG kGet = KSPROPERTY_TYPE_GET;
const ULONG kSet = KSPROPERTY_TYPE_SET;
const ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

// ---------------------------------------------------------------------------
// DirectSound 3D listener

enum : ULONG { L_ALL, L_POSITION, L_VELOCITY, L_ORIENTATION, L_DISTANCE, L_ROLLOFF, L_DOPPLER, L_BATCH, L_ALLOCATION };
// Bytes each listener id needs, indexed by the L_ values, so both must keep the same order. L_ALL
// is four vectors and three floats: 4 * 12 + 3 * 4 = 60.
const ULONG kListenerSize[] = {60, 12, 12, 24, 4, 4, 4, 4, 4};

// Listener, environment (when there is one) and controller commit, in
// that order, stopping at the first failure.
NTSTATUS CommitListener(CWaveMiniportCore* m, void* id, ISoundListenerParameters* l, ISoundControllerParameters* c)
{
    // Each ok(...) takes one call's result and is false when that call failed, so an && chain
    // stops there and ok.Status() reports the outcome. The handlers below use the same pattern.
    Steps ok;
    // The environment is optional: when the id has none, the chain goes straight from the listener
    // to the controller.
    ISoundEnvironmentParameters* e = m->SoundEnvironmentParameters(id, FALSE);
    (ok(l->Commit()) && (e == nullptr || ok(e->Commit())) && (c == nullptr || ok(c->Commit())));
    return ok.Status();
}

// Checks the caller's buffer first, then reads from the model into a zeroed record and writes out
// only the part asked for. Nothing is written until each getter for that part has succeeded.
NTSTATUS ListenerGet(CWaveMiniportCore* m, void* id, ULONG which, PPCPROPERTY_REQUEST r)
{
    NTSTATUS status = GetRoom(r, kListenerSize[which]);
    if (!NT_SUCCESS(status)) return status;
    ISoundListenerParameters* l = m->SoundListenerParameters(id);
    // Whether a listener exists can be asked without one, so this id is answered before the null
    // test that refuses the others.
    if (which == L_ALLOCATION) {
        Write<ULONG>(r, l != nullptr ? 1 : 0);
        return STATUS_SUCCESS;
    }
    if (l == nullptr) return STATUS_INVALID_PARAMETER;
    DS3DLISTENER_ALL all = {};
    int batch = 0;
    Steps ok;
    // The form (Write(...), true) makes the write the last link of the && chain, so it is skipped
    // when a getter before it fails.
    switch (which) {
    case L_ALL:
        (ok(l->GetPosition(&all.vPosition)) && ok(l->GetVelocity(&all.vVelocity)) &&
         ok(l->GetFrontOrientation(&all.vOrientFront)) && ok(l->GetTopOrientation(&all.vOrientTop)) &&
         ok(l->GetDistanceFactor(&all.flDistanceFactor)) && ok(l->GetRolloffFactor(&all.flRolloffFactor)) &&
         ok(l->GetDopplerFactor(&all.flDopplerFactor)) && (Write(r, all), true));
        break;
    case L_POSITION:
        (ok(l->GetPosition(&all.vPosition)) && (Write(r, all.vPosition), true));
        break;
    case L_VELOCITY:
        (ok(l->GetVelocity(&all.vVelocity)) && (Write(r, all.vVelocity), true));
        break;
    // Two vectors back to back, the front at byte 0 and the top at byte 12, which makes the 24
    // bytes of kListenerSize.
    case L_ORIENTATION:
        (ok(l->GetFrontOrientation(&all.vOrientFront)) && ok(l->GetTopOrientation(&all.vOrientTop)) &&
         (Write(r, all.vOrientFront), Write(r, all.vOrientTop, 12), true));
        break;
    case L_DISTANCE:
        (ok(l->GetDistanceFactor(&all.flDistanceFactor)) && (Write(r, all.flDistanceFactor), true));
        break;
    case L_ROLLOFF:
        (ok(l->GetRolloffFactor(&all.flRolloffFactor)) && (Write(r, all.flRolloffFactor), true));
        break;
    case L_DOPPLER:
        (ok(l->GetDopplerFactor(&all.flDopplerFactor)) && (Write(r, all.flDopplerFactor), true));
        break;
    case L_BATCH:
        (ok(l->GetBatch(&batch)) && (Write(r, batch), true));
        break;
    }
    return ok.Status();
}

// The listener record a set of ids 0 to 6 carries, read into the fields it
// names; false when a value is one the engine cannot compute with.
bool ReadListener(PPCPROPERTY_REQUEST r, ULONG which, DS3DLISTENER_ALL* a)
{
    // Makes no size check of its own: ListenerSet has already compared the buffer with
    // kListenerSize.
    switch (which) {
    case L_ALL:
        *a = Read<DS3DLISTENER_ALL>(r);
        // Of the three factors only the distance factor must also be above 0; a rolloff or Doppler
        // factor of 0 is accepted.
        return Finite(a->vPosition) && Finite(a->vVelocity) && Finite(a->vOrientFront) && Finite(a->vOrientTop) &&
               Finite(a->flDistanceFactor) && a->flDistanceFactor > 0.0f && Finite(a->flRolloffFactor) &&
               Finite(a->flDopplerFactor);
    case L_POSITION:
        a->vPosition = Read<DS3DVECTOR>(r);
        return Finite(a->vPosition);
    case L_VELOCITY:
        a->vVelocity = Read<DS3DVECTOR>(r);
        return Finite(a->vVelocity);
    case L_ORIENTATION:
        a->vOrientFront = Read<DS3DVECTOR>(r);
        a->vOrientTop = Read<DS3DVECTOR>(r, 12);
        return Finite(a->vOrientFront) && Finite(a->vOrientTop);
    case L_DISTANCE:
        a->flDistanceFactor = Read<float>(r);
        return Finite(a->flDistanceFactor) && a->flDistanceFactor > 0.0f;
    case L_ROLLOFF:
        a->flRolloffFactor = Read<float>(r);
        return Finite(a->flRolloffFactor);
    // Only L_DOPPLER gets here, because ListenerSet deals with the batch and allocation ids before
    // it calls this.
    default:
        a->flDopplerFactor = Read<float>(r);
        return Finite(a->flDopplerFactor);
    }
}

// Handles three kinds of request: allocation creates or removes the listener, batch switches
// delayed commits, and the other ids change parameters. For the last kind the whole record is read
// and tested before the first setter runs.
NTSTATUS ListenerSet(CWaveMiniportCore* m, void* id, ULONG which, PPCPROPERTY_REQUEST r)
{
    if (Room(r) < kListenerSize[which]) return STATUS_INVALID_PARAMETER;
    // No entry of kListenerSize is below 4, so this read stays inside the buffer for any id. Only
    // allocation and batch use the value.
    const ULONG value = Read<ULONG>(r);
    if (which == L_ALLOCATION) {
        if (value != 0) {
            // Asking again for a listener that already exists succeeds and changes nothing.
            if (m->SoundListenerParameters(id) != nullptr) return STATUS_SUCCESS;
            NTSTATUS status = m->AddSoundListener(id);
            if (NT_SUCCESS(status)) status = m->AddSoundController(id, 1);
            // A listener left without its controller would refuse each later parameter set, so a
            // failure of either step takes the listener out again.
            if (!NT_SUCCESS(status)) m->RemoveSoundListener(id);
            return status;
        }
        // Taken down in the order controller, environment if there is one, listener. A removal
        // that fails stops the chain and leaves the rest in place.
        Steps ok;
        (ok(m->RemoveSoundController(id)) &&
         (m->SoundEnvironmentParameters(id, FALSE) == nullptr || ok(m->RemoveSoundEnvironment(id))) &&
         ok(m->RemoveSoundListener(id)));
        return ok.Status();
    }
    ISoundListenerParameters* l = m->SoundListenerParameters(id);
    if (l == nullptr) return STATUS_INVALID_PARAMETER;
    ISoundControllerParameters* c = m->SoundControllerParameters(id);
    if (which == L_BATCH) {
        // Changes collected during a batch are committed when it ends, that is when batch is
        // non-zero and value is 0, and before the flag is cleared. A failed commit therefore
        // leaves the batch on. Going from 0 to 1 commits nothing and only sets the flag.
        int batch = 0;
        Steps ok;
        (ok(l->GetBatch(&batch)) && (batch == 0 || value != 0 || ok(CommitListener(m, id, l, c))) &&
         ok(l->SetBatch(int(value))));
        return ok.Status();
    }
    // Parameter sets need the controller, whereas the batch switch above works without one.
    if (c == nullptr) return STATUS_INVALID_PARAMETER;
    DS3DLISTENER_ALL a = {};
    if (!ReadListener(r, which, &a)) return STATUS_INVALID_PARAMETER;
    const bool all = which == L_ALL;
    Steps ok;
    // Each term reads as "not asked for, or set it". With L_VELOCITY the position term is true at
    // once and SetVelocity is the only setter that runs; with L_ALL the setters run in this order
    // until one fails.
    const bool set = (!(all || which == L_POSITION) || ok(l->SetPosition(a.vPosition))) &&
                     (!(all || which == L_VELOCITY) || ok(l->SetVelocity(a.vVelocity))) &&
                     (!(all || which == L_ORIENTATION) ||
                      (ok(l->SetFrontOrientation(a.vOrientFront)) && ok(l->SetTopOrientation(a.vOrientTop)))) &&
                     (!(all || which == L_DISTANCE) || ok(l->SetDistanceFactor(a.flDistanceFactor))) &&
                     (!(all || which == L_ROLLOFF) || ok(l->SetRolloffFactor(a.flRolloffFactor))) &&
                     (!(all || which == L_DOPPLER) || ok(l->SetDopplerFactor(a.flDopplerFactor)));
    if (!set) return ok.Status();
    // Outside a batch the change is committed at once; inside one it waits until the batch is
    // switched off.
    int batch = 0;
    (ok(l->GetBatch(&batch)) && (batch != 0 || ok(CommitListener(m, id, l, c))));
    return ok.Status();
}

// ---------------------------------------------------------------------------
// DirectSound 3D buffer

enum : ULONG { B_ALL, B_POSITION, B_VELOCITY, B_CONE_ANGLES, B_CONE_ORIENTATION, B_CONE_VOLUME, B_MIN, B_MAX, B_MODE };
// Bytes each buffer id needs, indexed by the B_ values. B_ALL is three vectors, two angles, a
// volume, two distances and a mode: 36 + 8 + 4 + 8 + 4 = 60.
const ULONG kBufferSize[] = {60, 12, 12, 8, 12, 4, 4, 4, 4};
// The modes an emitter takes: normal, head-relative, disabled.
const ULONG kModeCount = 3;

// Works in two passes: the getters that match which fill the record, and only when they have all
// succeeded does the switch copy fields out. The caller must already have checked the buffer's
// size.
NTSTATUS BufferGet(ISoundEmitterParameters* e, ULONG which, PPCPROPERTY_REQUEST r)
{
    DS3DBUFFER_ALL a = {};
    Steps ok;
    const bool all = which == B_ALL;
    const bool got = (!(all || which == B_POSITION) || ok(e->GetPosition(&a.vPosition))) &&
                     (!(all || which == B_VELOCITY) || ok(e->GetVelocity(&a.vVelocity))) &&
                     (!(all || which == B_CONE_ANGLES) || (ok(e->GetInsideConeAngle(&a.dwInsideConeAngle)) &&
                                                           ok(e->GetOutsideConeAngle(&a.dwOutsideConeAngle)))) &&
                     (!(all || which == B_CONE_ORIENTATION) || ok(e->GetConeOrientation(&a.vConeOrientation))) &&
                     (!(all || which == B_CONE_VOLUME) || ok(e->GetConeOutsideVolume(&a.lConeOutsideVolume))) &&
                     (!(all || which == B_MIN) || ok(e->GetMinDistance(&a.flMinDistance))) &&
                     (!(all || which == B_MAX) || ok(e->GetMaxDistance(&a.flMaxDistance))) &&
                     (!(all || which == B_MODE) || ok(e->GetMode(&a.dwMode)));
    if (!got) return ok.Status();
    switch (which) {
    case B_ALL:
        Write(r, a);
        break;
    case B_POSITION:
        Write(r, a.vPosition);
        break;
    case B_VELOCITY:
        Write(r, a.vVelocity);
        break;
    // Two ULONGs, the inside angle at byte 0 and the outside angle at byte 4, 8 bytes together.
    case B_CONE_ANGLES:
        Write(r, a.dwInsideConeAngle);
        Write(r, a.dwOutsideConeAngle, 4);
        break;
    case B_CONE_ORIENTATION:
        Write(r, a.vConeOrientation);
        break;
    case B_CONE_VOLUME:
        Write(r, a.lConeOutsideVolume);
        break;
    case B_MIN:
        Write(r, a.flMinDistance);
        break;
    case B_MAX:
        Write(r, a.flMaxDistance);
        break;
    default:
        Write(r, a.dwMode);
        break;
    }
    return STATUS_SUCCESS;
}

// The buffer record a set carries, read into the fields it names; false
// for a value the engine cannot compute with or a mode it does not have.
bool ReadBuffer(PPCPROPERTY_REQUEST r, ULONG which, DS3DBUFFER_ALL* a)
{
    // Relies on BufferSet for the size check. The angles and the cone volume are integers, which
    // cannot be NaN or infinite, so they pass without a test here.
    switch (which) {
    case B_ALL:
        *a = Read<DS3DBUFFER_ALL>(r);
        return Finite(a->vPosition) && Finite(a->vVelocity) && Finite(a->vConeOrientation) &&
               Finite(a->flMinDistance) && a->flMinDistance > 0.0f && Finite(a->flMaxDistance) &&
               a->dwMode < kModeCount;
    case B_POSITION:
        a->vPosition = Read<DS3DVECTOR>(r);
        return Finite(a->vPosition);
    case B_VELOCITY:
        a->vVelocity = Read<DS3DVECTOR>(r);
        return Finite(a->vVelocity);
    case B_CONE_ANGLES:
        a->dwInsideConeAngle = Read<ULONG>(r);
        a->dwOutsideConeAngle = Read<ULONG>(r, 4);
        return true;
    case B_CONE_ORIENTATION:
        a->vConeOrientation = Read<DS3DVECTOR>(r);
        return Finite(a->vConeOrientation);
    case B_CONE_VOLUME:
        a->lConeOutsideVolume = Read<LONG>(r);
        return true;
    case B_MIN:
        a->flMinDistance = Read<float>(r);
        return Finite(a->flMinDistance) && a->flMinDistance > 0.0f;
    case B_MAX:
        a->flMaxDistance = Read<float>(r);
        return Finite(a->flMaxDistance);
    // Only B_MODE is left. The mode is unsigned, so one comparison is enough: a -1 from the caller
    // becomes 0xFFFFFFFF and is refused.
    default:
        a->dwMode = Read<ULONG>(r);
        return a->dwMode < kModeCount;
    }
}

// Tests the whole record, runs the setters that match which and commits last, so a failing setter
// leaves the commit out. There is no batch flag as for the listener: each set that succeeds is
// committed at once.
NTSTATUS BufferSet(ISoundEmitterParameters* e, ULONG which, PPCPROPERTY_REQUEST r)
{
    if (Room(r) < kBufferSize[which]) return STATUS_INVALID_PARAMETER;
    DS3DBUFFER_ALL a = {};
    if (!ReadBuffer(r, which, &a)) return STATUS_INVALID_PARAMETER;
    const bool all = which == B_ALL;
    Steps ok;
    // The minimum distance is also the reference distance of the engine's
    // distance model.
    (!(all || which == B_POSITION) || ok(e->SetPosition(a.vPosition))) &&
        (!(all || which == B_VELOCITY) || ok(e->SetVelocity(a.vVelocity))) &&
        (!(all || which == B_CONE_ANGLES) ||
         (ok(e->SetInsideConeAngle(a.dwInsideConeAngle)) && ok(e->SetOutsideConeAngle(a.dwOutsideConeAngle)))) &&
        (!(all || which == B_CONE_ORIENTATION) || ok(e->SetConeOrientation(a.vConeOrientation))) &&
        (!(all || which == B_CONE_VOLUME) || ok(e->SetConeOutsideVolume(a.lConeOutsideVolume))) &&
        (!(all || which == B_MIN) ||
         (ok(e->SetReferenceDistance(a.flMinDistance)) && ok(e->SetMinDistance(a.flMinDistance)))) &&
        (!(all || which == B_MAX) || ok(e->SetMaxDistance(a.flMaxDistance))) &&
        (!(all || which == B_MODE) || ok(e->SetMode(a.dwMode))) && ok(e->Commit());
    return ok.Status();
}

// ---------------------------------------------------------------------------
// Speakers

typedef NTSTATUS (CWaveMiniportCore::*SPEAKER_GET)(LONG*);
// Pointers to member functions let Speaker serve both the channel configuration and the speaker
// geometry; the two short handlers further down choose the pair.
typedef NTSTATUS (CWaveMiniportCore::*SPEAKER_SET)(LONG);

// Both properties belong to the miniport and not to a stream, so only the major target is looked
// up. A get writes its value only after the miniport's getter has succeeded. A set uses the first
// 4 bytes and accepts a longer buffer.
NTSTATUS Speaker(const WaveTargets& t, PPCPROPERTY_REQUEST r, SPEAKER_GET get, SPEAKER_SET set)
{
    if (IsBasic(r)) return STATUS_NOT_FOUND;
    CWaveMiniportCore* m = t.Miniport(r->MajorTarget);
    if (m == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    LONG value = 0;
    if (IsGet(r)) {
        NTSTATUS status = GetRoom(r, sizeof value);
        if (NT_SUCCESS(status)) status = (m->*get)(&value);
        if (NT_SUCCESS(status)) Write(r, value);
        return status;
    }
    if (!IsSet(r) || Room(r) < sizeof value) return STATUS_INVALID_PARAMETER;
    return (m->*set)(Read<LONG>(r));
}

// ---------------------------------------------------------------------------
// Volume and pan

typedef NTSTATUS (STDMETHODCALLTYPE ISoundSourceParameters::*LEVEL_GET)(LONG, LONG*);
// Volume and pan share Level in the same way. The calling convention is part of the pointer type,
// because these are interface methods.
typedef NTSTATUS (STDMETHODCALLTYPE ISoundSourceParameters::*LEVEL_SET)(LONG, LONG);

// The port's own volume requests carry no property item: the handler
// answers its node's level whatever the id.
NTSTATUS Level(const WaveTargets& t, PPCPROPERTY_REQUEST r, LEVEL_GET get, LEVEL_SET set)
{
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return BasicSupportHandler_Level(r);
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    // Basic support has been answered by now, so a stream is needed only for reading or setting a
    // real level.
    if (t.Miniport(r->MajorTarget) == nullptr || r->MinorTarget == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG channel = 0;
    // Levels are kept by channel, and the request itself names the channel.
    if (!FirstWord(r, &channel)) return STATUS_INVALID_PARAMETER;
    ISoundSourceParameters* source = t.Source(r->MinorTarget);
    if (IsGet(r)) {
        NTSTATUS status = GetRoom(r, sizeof(LONG));
        if (!NT_SUCCESS(status)) return status;
        if (source == nullptr) return STATUS_INVALID_PARAMETER;
        // The source is called with the floating-point state saved. If saving fails, the request
        // ends with that status before the source is touched.
        WaveFpuBracket fpu;
        if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
        LONG level = 0;
        status = (source->*get)(LONG(channel), &level);
        if (NT_SUCCESS(status)) Write(r, level);
        return status;
    }
    // A set must carry exactly one LONG. A longer buffer is refused here, although Speaker accepts
    // one.
    if (Room(r) != sizeof(LONG) || source == nullptr) return STATUS_INVALID_PARAMETER;
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    // The commit runs only if the setter accepted the level.
    Steps ok;
    (ok((source->*set)(LONG(channel), Read<LONG>(r))) && ok(source->Commit()));
    return ok.Status();
}

// The fixed mix table: the second and fourth entries muted.
const KSAUDIO_MIXLEVEL kMixTable[4] = {{FALSE, 0}, {TRUE, 0}, {FALSE, 0}, {TRUE, 0}};

// The voice manager's ids.
enum : ULONG { VM_MODE, VM_PRIORITY, VM_STATE };

// The dynamic allocation modes a controller takes (0 to 3).
const ULONG kAllocationModes = 4;

}  // namespace

// ---------------------------------------------------------------------------
// Basic support

NTSTATUS BasicSupportHandler_SampleRateConverter(PPCPROPERTY_REQUEST r)
{
    // These flags repeat those that WaveBuildAutomation gives the item of the same property, so
    // the two have to change together. The same holds for the three functions below.
    return DescribeProperty(r, kBasic | kGet | kSet, KS_VT_I4, nullptr);
}

NTSTATUS BasicSupportHandler_SuperMixCaps(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, kBasic | kGet, KS_VT_ARRAY, nullptr);
}

NTSTATUS BasicSupportHandler_SuperMixTable(PPCPROPERTY_REQUEST r)
{
    return DescribeProperty(r, kBasic | kGet | kSet, KS_VT_ARRAY, nullptr);
}

NTSTATUS BasicSupportHandler_VoiceManager(PPCPROPERTY_REQUEST r)
{
    // The voice state can only be read, while the mode and the priority can also be set.
    return DescribeProperty(r, IdOf(r) == VM_STATE ? kBasic | kGet : kBasic | kGet | kSet, KS_VT_ARRAY, nullptr);
}

// ---------------------------------------------------------------------------
// The handlers

NTSTATUS WaveChannelConfiguration(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    return Speaker(t, r, &CWaveMiniportCore::GetActiveSpeakerPositions, &CWaveMiniportCore::SetActiveSpeakerPositions);
}

NTSTATUS WaveStereoSpeakerGeometry(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    return Speaker(t, r, &CWaveMiniportCore::GetStereoSpeakerGeometry, &CWaveMiniportCore::SetStereoSpeakerGeometry);
}

NTSTATUS WaveVolumeLevel(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    return Level(t, r, &ISoundSourceParameters::GetVolumeLevel, &ISoundSourceParameters::SetVolumeLevel);
}

NTSTATUS WavePanLevel(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    return Level(t, r, &ISoundSourceParameters::GetPanLevel, &ISoundSourceParameters::SetPanLevel);
}

// Takes the same path as Level, but tests the property id and has no channel. Reading the rate
// goes without a floating-point bracket; setting and committing it runs inside one.
NTSTATUS WaveSampleRateConverter(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    if (r->Node == PCFILTER_NODE || IdOf(r) != KSPROPERTY_AUDIO_SAMPLING_RATE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return BasicSupportHandler_SampleRateConverter(r);
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    if (t.Miniport(r->MajorTarget) == nullptr || r->MinorTarget == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    ISoundSourceParameters* source = t.Source(r->MinorTarget);
    if (IsGet(r)) {
        NTSTATUS status = GetRoom(r, sizeof(ULONG));
        if (!NT_SUCCESS(status)) return status;
        if (source == nullptr) return STATUS_INVALID_PARAMETER;
        ULONG rate = 0;
        status = source->GetSampleRate(&rate);
        if (NT_SUCCESS(status)) Write(r, rate);
        return status;
    }
    if (Room(r) != sizeof(ULONG) || source == nullptr) return STATUS_INVALID_PARAMETER;
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    Steps ok;
    (ok(source->SetSampleRate(Read<ULONG>(r))) && ok(source->Commit()));
    return ok.Status();
}

// Answers from the constant kMixTable, with no lookup of a miniport or stream. A set of exactly
// the table's size, 4 entries of 8 bytes = 32, succeeds and leaves the table as it is.
NTSTATUS WaveSuperMixTable(const WaveTargets&, PPCPROPERTY_REQUEST r)
{
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return BasicSupportHandler_SuperMixTable(r);
    if (IsSet(r)) return Room(r) == sizeof kMixTable ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
    // A length of 0 asks how large the buffer must be: the caller finds the size in ValueSize and
    // can then ask again.
    if (Room(r) == 0) {
        r->ValueSize = sizeof kMixTable;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Room(r) < sizeof kMixTable) return STATUS_INVALID_PARAMETER;
    Write(r, kMixTable);
    r->ValueSize = sizeof kMixTable;
    return STATUS_SUCCESS;
}

// Describes a mixer of two inputs and two outputs from constants alone. The answer takes one of
// three forms, depending on the buffer: the size only, the two counts, or the whole table.
NTSTATUS WaveSuperMixCaps(const WaveTargets&, PPCPROPERTY_REQUEST r)
{
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return BasicSupportHandler_SuperMixCaps(r);
    if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
    KSAUDIO_MIXCAP_TABLE caps = {2, 2, {}};
    // Each entry is reported as one that can be muted and whose level range runs from 0 to 0.
    for (KSAUDIO_MIX_CAPS& c : caps.Capabilities) c = {TRUE, 0, 0, 0};
    const ULONG header = 2 * sizeof(ULONG);
    if (Room(r) == 0) {
        r->ValueSize = sizeof caps;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer of exactly 8 bytes gets the input and output counts, from which the caller can work
    // out the full size. Other sizes short of the whole table are refused.
    if (Room(r) == header) {
        memcpy(r->Value, &caps, header);
        return STATUS_SUCCESS;
    }
    if (Room(r) < sizeof caps) return STATUS_INVALID_PARAMETER;
    Write(r, caps);
    r->ValueSize = sizeof caps;
    return STATUS_SUCCESS;
}

// Tests the verb, the miniport, the id and the identifier before it touches the sound model. The
// listener is kept by the miniport under that identifier, so no stream is looked up.
NTSTATUS WaveDirectSound3DListener(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return STATUS_NOT_FOUND;
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    CWaveMiniportCore* m = t.Miniport(r->MajorTarget);
    if (m == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG which = IdOf(r);
    void* id = nullptr;
    // The upper bound also protects kListenerSize, which ListenerGet and ListenerSet index with
    // which.
    if (which > L_ALLOCATION || !Identifier(r, &id)) return STATUS_INVALID_PARAMETER;
    if (IsGet(r) && which == L_ALLOCATION && r->Value == nullptr) return STATUS_INVALID_PARAMETER;
    // Covers the rest of the call, because the helpers compare the floats of the record and pass
    // them to the model.
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    return IsGet(r) ? ListenerGet(m, id, which, r) : ListenerSet(m, id, which, r);
}

// An emitter belongs to a stream, unlike the listener, so the minor target has to lead to a stream
// model as well.
NTSTATUS WaveDirectSound3DBuffer(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    if (r->Node == PCFILTER_NODE) return STATUS_INVALID_PARAMETER;
    if (IsBasic(r)) return STATUS_NOT_FOUND;
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    CWaveStreamModel* model = t.Model(r->MinorTarget);
    if (t.Miniport(r->MajorTarget) == nullptr || model == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG which = IdOf(r);
    void* id = nullptr;
    if (which > B_MODE || !Identifier(r, &id)) return STATUS_INVALID_PARAMETER;
    // The size is settled before the emitter is looked up, so a buffer that is too small never
    // gets that far. BufferGet has no size check of its own and depends on this one.
    if (IsGet(r)) {
        NTSTATUS status = GetRoom(r, kBufferSize[which]);
        if (!NT_SUCCESS(status)) return status;
    } else if (Room(r) < kBufferSize[which]) {
        return STATUS_INVALID_PARAMETER;
    }
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    ISoundEmitterParameters* e = model->SoundEmitterParameters(id, TRUE);
    if (e == nullptr) return STATUS_INVALID_PARAMETER;
    return IsGet(r) ? BufferGet(e, which, r) : BufferSet(e, which, r);
}

// Works on the stream's model without an identifier. It has no branch for basic support, in step
// with its table item, which carries only the get and set flags.
NTSTATUS Wave3dEnable(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    CWaveStreamModel* model = t.Model(r->MinorTarget);
    if (t.Miniport(r->MajorTarget) == nullptr || model == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsGet(r)) {
        BOOL on = FALSE;
        NTSTATUS status = GetRoom(r, sizeof on);
        if (NT_SUCCESS(status)) status = model->Get3dEnable(&on);
        if (NT_SUCCESS(status)) Write(r, on);
        return status;
    }
    if (Room(r) < sizeof(BOOL)) return STATUS_INVALID_PARAMETER;
    return model->Set3dEnable(Read<BOOL>(r));
}

// The allocation mode belongs to the miniport's controller, the priority and the state to the
// stream's emitter; one identifier finds both objects. Requests for basic support are answered
// first, because they need neither.
NTSTATUS WaveVoiceManager(const WaveTargets& t, PPCPROPERTY_REQUEST r)
{
    CWaveMiniportCore* m = t.Miniport(r->MajorTarget);
    if (IsBasic(r)) {
        if (m == nullptr) return STATUS_INVALID_PARAMETER;
        // Basic support is how a client learns of the property, so it is refused when the miniport
        // has voice management off.
        if (!m->SupportVoiceManagement()) return STATUS_NOT_SUPPORTED;
        return BasicSupportHandler_VoiceManager(r);
    }
    if (!IsGet(r) && !IsSet(r)) return STATUS_INVALID_PARAMETER;
    CWaveStreamModel* model = t.Model(r->MinorTarget);
    if (m == nullptr || model == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    void* id = nullptr;
    if (!Identifier(r, &id)) return STATUS_INVALID_PARAMETER;
    const ULONG which = IdOf(r);
    WaveFpuBracket fpu;
    if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
    ISoundControllerParameters* c = m->SoundControllerParameters(id);
    ISoundEmitterParameters* e = model->SoundEmitterParameters(id, TRUE);
    if (IsGet(r)) {
        if (which > VM_STATE) return STATUS_INVALID_PARAMETER;
        // The mode and the state fit a short buffer's first bytes.
        const ULONG room = Room(r);
        // The caller's size was saved first because the copy below must not exceed it. From here
        // on ValueSize reports the 4 bytes of a full answer, even if the request then fails.
        r->ValueSize = sizeof(ULONG);
        // The priority needs all 4 bytes; for the mode and the state 1 byte is enough.
        if (room == 0 || (which == VM_PRIORITY && room < sizeof(ULONG))) return STATUS_BUFFER_TOO_SMALL;
        // All three ids need the controller, and the priority and the state need the emitter too.
        if (c == nullptr || (which != VM_MODE && e == nullptr)) return STATUS_INVALID_PARAMETER;
        ULONG value = 0;
        NTSTATUS status = which == VM_MODE       ? c->GetDynamicAllocationMode(&value)
                          : which == VM_PRIORITY ? e->GetPriorityLevel(&value)
                                                 : e->GetVoiceState(&value);
        // The low bytes come first in memory on a little-endian processor, so a mode of 2 read
        // into a 1-byte buffer still arrives as 2.
        if (NT_SUCCESS(status)) memcpy(r->Value, &value, room < sizeof value ? room : sizeof value);
        return status;
    }
    if (which == VM_MODE) {
        if (c == nullptr || Room(r) == 0) return STATUS_INVALID_PARAMETER;
        // Starts at 0 so that a short input is widened with zeros: 1 byte holding 3 gives mode 3.
        // A result of 4 or more is refused.
        ULONG mode = 0;
        memcpy(&mode, r->Value, Room(r) < sizeof mode ? Room(r) : sizeof mode);
        if (mode >= kAllocationModes) return STATUS_INVALID_PARAMETER;
        Steps ok;
        (ok(c->SetDynamicAllocationMode(mode)) && ok(c->Commit()));
        return ok.Status();
    }
    if (which == VM_PRIORITY) {
        // The controller must exist here as well, although only the emitter is changed.
        if (c == nullptr || e == nullptr || Room(r) < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
        Steps ok;
        (ok(e->SetPriorityLevel(Read<ULONG>(r))) && ok(e->Commit()));
        return ok.Status();
    }
    // A set of the read-only state and a set of an unknown id both end here.
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// The automation tables

WaveNodeAutomation WaveBuildAutomation(const WaveHandlerSet& h, WaveAutomationTables* t)
{
    // The function fills the caller's storage t and returns pointers into it, so t must stay in
    // place for as long as the tables are in use. The handlers come from h, so the same layout can
    // serve different sets of functions.
    const ULONG gsb = kGet | kSet | kBasic, gb = kGet | kBasic, gs = kGet | kSet;
    // This item closes each of the seven tables and is the only one in the table for Spdif.
    const PCPROPERTY_ITEM cpu = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, gb, PropertyHandler_CpuResources};
    const PCPROPERTY_ITEM channels = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, gsb, h.ChannelConfiguration};
    const PCPROPERTY_ITEM geometry = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, gsb,
                                      h.StereoSpeakerGeometry};
    t->cpu[0] = cpu;
    t->dac[0] = channels;
    t->dac[1] = geometry;
    t->dac[2] = cpu;
    t->volume[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, gsb, h.VolumeLevel};
    t->volume[1] = cpu;
    // Pan uses the same property id as volume. The node that carries the table tells them apart,
    // which is why each has its own table and handler.
    t->pan[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, gsb, h.PanLevel};
    t->pan[1] = cpu;
    t->supermix[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_CAPS, gb, h.SuperMixCaps};
    t->supermix[1] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIX_LEVEL_TABLE, gsb, h.SuperMixTable};
    t->supermix[2] = cpu;
    t->src[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, gsb, h.SampleRateConverter};
    t->src[1] = cpu;

    // The pointer moves through effects3d as items are added. The ranges below come to 236 items,
    // and the loop has no bound check, so a new id or range also needs room in
    // WaveAutomationTables.
    PCPROPERTY_ITEM* item = t->effects3d;
    // The last id is included, so 0 to 8 adds nine items. With deferred on, each id gets a second
    // item with RVB_DEFERRED set, because an item matches one exact id; 0 to 15 then adds 32.
    const auto add = [&item](const GUID* set, ULONG first, ULONG last, ULONG flags, PCPFNPROPERTY_HANDLER handler,
                             bool deferred) {
        for (ULONG id = first; id <= last; ++id) {
            *item++ = {set, id, flags, handler};
            if (deferred) *item++ = {set, id | RVB_DEFERRED, flags, handler};
        }
    };
    // The nine ids are B_ALL to B_MODE here and L_ALL to L_ALLOCATION in the next call, which are
    // the same upper bounds the two handlers test.
    add(&DSPROPSETID_DirectSound3DBuffer, 0, 8, gsb, h.DirectSound3DBuffer, false);
    add(&DSPROPSETID_DirectSound3DListener, 0, 8, gsb, h.DirectSound3DListener, false);
    *item++ = channels;
    *item++ = geometry;
    add(&DSPROPSETID_VoiceManager, VM_MODE, VM_PRIORITY, gsb, h.VoiceManager, false);
    // Added apart from the mode and the priority because the state takes no set.
    add(&DSPROPSETID_VoiceManager, VM_STATE, VM_STATE, gb, h.VoiceManager, false);
    add(&DSPROPSETID_RVB10_Listener, 0, 4, gsb, h.RVB10Listener, false);
    add(&DSPROPSETID_RVB10_Buffer, 0, 1, gsb, h.RVB10Buffer, false);
    add(&DSPROPSETID_RVB20_Listener, 0, 15, gsb, h.RVB20Listener, true);
    add(&DSPROPSETID_RVB20_Buffer, 0, 14, gsb, h.RVB20Buffer, true);
    add(&DSPROPSETID_RVB25_Listener, 0, 21, gsb, h.RVB25Listener, true);
    add(&DSPROPSETID_RVB30_Listener, 0, 25, gsb, h.RVB30Listener, true);
    add(&DSPROPSETID_RVB30_Buffer, 0, 22, gsb, h.RVB30Buffer, true);
    add(&PROPSETID_3dEnable, 1, 1, gs, h.ThreeDEnable, false);
    *item++ = cpu;

    // Only the property part is filled in; the zero counts and null pointers say that the node has
    // no methods or events.
    const auto table = [](PCAUTOMATION_TABLE* out, const PCPROPERTY_ITEM* items, ULONG count) {
        *out = {sizeof(PCPROPERTY_ITEM), count, items, 0, 0, nullptr, 0, 0, nullptr, 0};
        return out;
    };
    WaveNodeAutomation a = {};
    a.Spdif = table(&t->tables[0], t->cpu, 1);
    a.Dac = table(&t->tables[1], t->dac, 3);
    a.Volume = table(&t->tables[2], t->volume, 2);
    a.Pan = table(&t->tables[3], t->pan, 2);
    a.Supermix = table(&t->tables[4], t->supermix, 3);
    a.Src = table(&t->tables[5], t->src, 2);
    // The count is the distance item has moved, so it follows the add calls above without a number
    // to maintain.
    a.Effects3d = table(&t->tables[6], t->effects3d, ULONG(item - t->effects3d));
    return a;
}
