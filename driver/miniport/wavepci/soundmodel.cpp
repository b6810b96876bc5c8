// The sound model's environment and listener objects.
#include "soundmodel.h"

#include <cmath>

namespace {

// Both Commit methods below pass their engine's BOOL through here, so a caller sees the same
// single status for every failed commit and learns nothing more about the cause.
NTSTATUS CommitStatus(BOOL ok) { return ok ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST; }

// The engine's scale numbers (CasRFEnvironment's size selection bits).
enum : ULONG { kDecay, kReflections, kReflectionsDelay, kReverb, kReverbDelay, kEcho, kModulation };

// The bounds a size change keeps each scaled parameter in: maximum, then
// minimum, in the engine's numbering.
// clang-format off
const CasRFEnvironment::RFENVPARAMMAXMIN kSizeLimits = {{
    20.0f, 0.1f,      // decay time (s)
    10.0f, -100.0f,   // reflections (dB)
    0.3f, 0.0f,       // reflections delay (s)
    20.0f, -100.0f,   // reverb (dB)
    0.1f, 0.0f,       // reverb delay (s)
    0.25f, 0.075f,    // echo time (s)
    4.0f, 0.04f,      // modulation time (s)
}};
// clang-format on

}  // namespace

// Converts dB to whole hundredths of a dB, rounding away from zero but first forgiving 0.005 of
// float noise. 1.234 dB gives v = 123.4 and ceil(123.395) = 124, and -1.234 dB gives -124. A
// product that lands slightly beyond an integer, such as 1001.0001, still gives 1001 instead of
// 1002. The level getters rely on this to hand back the value that was set.
LONG SoundDbToMb(float dB)
{
    const float v = dB * 100.0f;
    // Positive and negative values need separate branches because the tolerance must pull towards
    // zero while the rounding pushes away from it. Anything within 0.005 of zero is reported as 0.
    if (v >= 0.0f) return v <= 0.005f ? 0 : LONG(std::ceil(v - 0.005f));
    return v >= -0.005f ? 0 : LONG(std::floor(v + 0.005f));
}

// ---------------------------------------------------------------------------
// CSoundEnvironment

NTSTATUS CSoundEnvironment::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    // IUnknown and the parameter interface are both answered with the same
    // ISoundEnvironmentParameters pointer, so the cast must stay ahead of the conversion to an
    // untyped pointer.
    return PcAnswerQuery(static_cast<ISoundEnvironmentParameters*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISoundEnvironmentParameters), out);
}

// Must succeed before the other methods are used, since they work directly on m_environment. A
// null device is refused before the engine object is touched.
NTSTATUS CSoundEnvironment::Init(void* identifier, CasEnvAudioDevice* device, int flag)
{
    m_identifier = identifier;
    if (device == nullptr || FAILED(m_environment.Init(device, flag))) return STATUS_INVALID_DEVICE_REQUEST;
    // Only a flag of 0 commits the environment at once. With any other flag the object comes back
    // uncommitted, and the first commit is left to the caller through Commit.
    if (flag == 0 && !m_environment.Commit()) return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
}

// Common path of the plain setters: it stores the value in the engine's parameter block and marks
// in m_changes what has to be updated. Nothing is committed here, so several properties can be set
// and then sent with one Commit. The value is not range checked.
NTSTATUS CSoundEnvironment::SetValue(float* field, float value, ULONG changes)
{
    // An unchanged value sets no change bits, so repeating a setting adds no work to the next
    // Commit. The bits are ORed in because other setters may have left theirs pending.
    if (*field != value) {
        *field = value;
        m_environment.m_changes |= changes;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSoundEnvironment::SetLevel(float* field, LONG mB, ULONG changes)
{
    // Callers speak hundredths of a dB and the engine stores dB, so the comparison in SetValue is
    // made after the conversion, in the engine's unit.
    return SetValue(field, SoundMbToDb(mB), changes);
}

// Used for the seven parameters that can follow the environment size. The index k must be the
// parameter's own scale number, because m_sizeRef and kSizeLimits are laid out in that numbering.
NTSTATUS CSoundEnvironment::SetScaled(ULONG k, float* field, float value, ULONG changes)
{
    // Remembers the value together with the size it was set at, giving later size changes a
    // reference point. It is recorded even when the value equals the current one, because the size
    // may have changed since the last reference was taken.
    m_environment.m_sizeRef[k] = {value, m_environment.m_params.environmentSize};
    return SetValue(field, value, changes);
}

// Shorthand for the engine's parameter block, undefined again after the last environment method so
// that it cannot leak into the listener code.
#define ENV m_environment.m_params
// Change bits for SetValue. Parameters marked kWriteTell also raise the bit that tells the
// emitters, while kWrite parameters concern the plugin alone. A new setter has to pick the right
// one, or the emitters are not told of its change.
const ULONG kWrite = RFENV_WRITE_PLUGIN;
const ULONG kWriteTell = RFENV_WRITE_PLUGIN | RFENV_TELL_EMITTERS;

NTSTATUS CSoundEnvironment::SetRoom(LONG mB) { return SetLevel(&ENV.room, mB, kWrite); }
NTSTATUS CSoundEnvironment::GetRoom(LONG* mB) { return SoundOut(SoundDbToMb(ENV.room), mB); }
NTSTATUS CSoundEnvironment::SetRoomHF(LONG mB) { return SetLevel(&ENV.roomHF, mB, kWrite); }
NTSTATUS CSoundEnvironment::GetRoomHF(LONG* mB) { return SoundOut(SoundDbToMb(ENV.roomHF), mB); }
NTSTATUS CSoundEnvironment::SetRoomLF(LONG mB) { return SetLevel(&ENV.roomLF, mB, kWrite); }
NTSTATUS CSoundEnvironment::GetRoomLF(LONG* mB) { return SoundOut(SoundDbToMb(ENV.roomLF), mB); }
// Decay time is the one scaled parameter here that also tells the emitters; the other six use
// kWrite.
NTSTATUS CSoundEnvironment::SetDecayTime(float s) { return SetScaled(kDecay, &ENV.decayTime, s, kWriteTell); }
NTSTATUS CSoundEnvironment::GetDecayTime(float* s) { return SoundOut(ENV.decayTime, s); }
NTSTATUS CSoundEnvironment::SetDecayHFRatio(float r) { return SetValue(&ENV.decayHFRatio, r, kWriteTell); }
NTSTATUS CSoundEnvironment::GetDecayHFRatio(float* r) { return SoundOut(ENV.decayHFRatio, r); }
NTSTATUS CSoundEnvironment::SetDecayLFRatio(float r) { return SetValue(&ENV.decayLFRatio, r, kWrite); }
NTSTATUS CSoundEnvironment::GetDecayLFRatio(float* r) { return SoundOut(ENV.decayLFRatio, r); }
NTSTATUS CSoundEnvironment::SetReflections(LONG mB)
{
    return SetScaled(kReflections, &ENV.reflections, SoundMbToDb(mB), kWrite);
}
NTSTATUS CSoundEnvironment::GetReflections(LONG* mB) { return SoundOut(SoundDbToMb(ENV.reflections), mB); }
NTSTATUS CSoundEnvironment::SetReflectionsDelay(float s)
{
    return SetScaled(kReflectionsDelay, &ENV.reflectionsDelay, s, kWrite);
}
NTSTATUS CSoundEnvironment::GetReflectionsDelay(float* s) { return SoundOut(ENV.reflectionsDelay, s); }
NTSTATUS CSoundEnvironment::SetReflectionsPan(DS3DVECTOR v)
{
    // The pans go through the engine's own setter instead of SetValue, so no change bits are
    // raised here. SoundToEngine and SoundFromEngine convert the vector on the way in and out, and
    // the two must stay paired.
    m_environment.SetReflectionsPan(SoundToEngine(v));
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEnvironment::GetReflectionsPan(DS3DVECTOR* v)
{
    return SoundOut(SoundFromEngine(m_environment.m_reflectionsPan), v);
}
NTSTATUS CSoundEnvironment::SetReverb(LONG mB) { return SetScaled(kReverb, &ENV.reverb, SoundMbToDb(mB), kWrite); }
NTSTATUS CSoundEnvironment::GetReverb(LONG* mB) { return SoundOut(SoundDbToMb(ENV.reverb), mB); }
NTSTATUS CSoundEnvironment::SetReverbDelay(float s) { return SetScaled(kReverbDelay, &ENV.reverbDelay, s, kWrite); }
NTSTATUS CSoundEnvironment::GetReverbDelay(float* s) { return SoundOut(ENV.reverbDelay, s); }
NTSTATUS CSoundEnvironment::SetReverbPan(DS3DVECTOR v)
{
    m_environment.SetReverbPan(SoundToEngine(v));
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEnvironment::GetReverbPan(DS3DVECTOR* v)
{
    return SoundOut(SoundFromEngine(m_environment.m_reverbPan), v);
}
NTSTATUS CSoundEnvironment::SetEnvironmentPreset(ULONG preset)
{
    m_preset = preset;
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEnvironment::GetEnvironmentPreset(ULONG* preset) { return SoundOut(m_preset, preset); }
NTSTATUS CSoundEnvironment::SetEnvironmentSize(float m)
{
    // Every scalable parameter is offered; the environment's own scale
    // flags decide which of them follow the size.
    ULONG selection = 0x7F;
    // Bits 0 to 6 of the selection match the scale numbers kDecay to kModulation, and 0x7F sets
    // all seven. The engine takes the selection by address, which is why it is a local variable.
    // kSizeLimits bounds the rescaled results.
    m_environment.SetEnvironmentSize(m, &selection, &kSizeLimits, nullptr);
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEnvironment::GetEnvironmentSize(float* m) { return SoundOut(ENV.environmentSize, m); }
NTSTATUS CSoundEnvironment::SetEnvironmentDiffusion(float d) { return SetValue(&ENV.environmentDiffusion, d, kWrite); }
NTSTATUS CSoundEnvironment::GetEnvironmentDiffusion(float* d) { return SoundOut(ENV.environmentDiffusion, d); }
NTSTATUS CSoundEnvironment::SetAirAbsorptionHF(float mB)
{
    // The caller's unit is hundredths of a dB but, unlike the room levels, it is a float and is
    // never rounded: -5 is stored as -0.05 dB. The getter multiplies by 100 to undo this.
    return SetValue(&ENV.airAbsorptionHF, mB * 0.01f, kWriteTell);
}
NTSTATUS CSoundEnvironment::GetAirAbsorptionHF(float* mB) { return SoundOut(ENV.airAbsorptionHF * 100.0f, mB); }
NTSTATUS CSoundEnvironment::SetHFReference(float hz) { return SetValue(&ENV.hfReference, hz, kWriteTell); }
NTSTATUS CSoundEnvironment::GetHFReference(float* hz) { return SoundOut(ENV.hfReference, hz); }
NTSTATUS CSoundEnvironment::SetLFReference(float hz) { return SetValue(&ENV.lfReference, hz, kWrite); }
NTSTATUS CSoundEnvironment::GetLFReference(float* hz) { return SoundOut(ENV.lfReference, hz); }
NTSTATUS CSoundEnvironment::SetEchoDepth(float d) { return SetValue(&ENV.echoDepth, d, kWrite); }
NTSTATUS CSoundEnvironment::GetEchoDepth(float* d) { return SoundOut(ENV.echoDepth, d); }
NTSTATUS CSoundEnvironment::SetEchoTime(float s) { return SetScaled(kEcho, &ENV.echoTime, s, kWrite); }
NTSTATUS CSoundEnvironment::GetEchoTime(float* s) { return SoundOut(ENV.echoTime, s); }
NTSTATUS CSoundEnvironment::SetModulationDepth(float d) { return SetValue(&ENV.modulationDepth, d, kWrite); }
NTSTATUS CSoundEnvironment::GetModulationDepth(float* d) { return SoundOut(ENV.modulationDepth, d); }
NTSTATUS CSoundEnvironment::SetModulationTime(float s)
{
    return SetScaled(kModulation, &ENV.modulationTime, s, kWrite);
}
NTSTATUS CSoundEnvironment::GetModulationTime(float* s) { return SoundOut(ENV.modulationTime, s); }

// Generates the setter and getter of one scale flag. The setter calls the engine's method of the
// same name, so that method must exist for each Name, and the getter reads the parameter block
// through ENV, which must still be defined where the macro is used.
#define SCALE_PAIR(Name, field)                   \
    NTSTATUS CSoundEnvironment::Set##Name(int on) \
    {                                             \
        m_environment.Set##Name(on);              \
        return STATUS_SUCCESS;                    \
    }                                             \
    NTSTATUS CSoundEnvironment::Get##Name(int* on) { return SoundOut(int(ENV.field), on); }
SCALE_PAIR(DecayTimeScale, decayTimeScale)
SCALE_PAIR(ReflectionsScale, reflectionsScale)
SCALE_PAIR(ReflectionsDelayScale, reflectionsDelayScale)
SCALE_PAIR(ReverbScale, reverbScale)
SCALE_PAIR(ReverbDelayScale, reverbDelayScale)
SCALE_PAIR(EchoTimeScale, echoTimeScale)
SCALE_PAIR(ModulationTimeScale, modulationTimeScale)
#undef SCALE_PAIR

NTSTATUS CSoundEnvironment::SetDecayHFLimit(int on)
{
    // Written out instead of using SetValue, which takes only float fields, but it keeps the same
    // rule: change bits are raised only for a real change.
    if (ENV.decayHFLimit != on) {
        ENV.decayHFLimit = on;
        m_environment.m_changes |= kWriteTell;
    }
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEnvironment::GetDecayHFLimit(int* on) { return SoundOut(int(ENV.decayHFLimit), on); }
NTSTATUS CSoundEnvironment::SetEmulationMode(int mode)
{
    // The mode is kept unsigned in the engine, so both the comparison and the store cast it. It
    // lies outside the parameter block and raises only the emitter bit, with no plugin write.
    if (m_environment.m_emulation != ULONG(mode)) {
        m_environment.m_emulation = ULONG(mode);
        m_environment.m_changes |= RFENV_TELL_EMITTERS;
    }
    return STATUS_SUCCESS;
}
// Going through LONG brings a negative mode back with its sign: -1 is stored as 0xFFFFFFFF and
// read as -1 again.
NTSTATUS CSoundEnvironment::GetEmulationMode(int* mode) { return SoundOut(int(LONG(m_environment.m_emulation)), mode); }
// Sends whatever the setters have gathered in the engine object since the last commit.
NTSTATUS CSoundEnvironment::Commit() { return CommitStatus(m_environment.Commit()); }
#undef ENV

// ---------------------------------------------------------------------------
// CSoundListener

NTSTATUS CSoundListener::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<ISoundListenerParameters*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISoundListenerParameters), out);
}

// The engine's listener Init takes a callback routine. This one is deliberately empty because the
// class does nothing on a notification.
void CSoundListener::RFSoundListenerCallbackRoutine(ULONG, ULONG, void*, void*) {}

// As with the environment, the identifier is stored first and a null device is refused before the
// engine sees it. No commit is made here.
NTSTATUS CSoundListener::Init(void* identifier, CasEnvAudioDevice* device)
{
    m_identifier = identifier;
    if (device == nullptr || FAILED(m_listener.Init(device, RFSoundListenerCallbackRoutine)))
        return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
}

namespace {
// Stores straight into the field with no comparison and no change bits, unlike the environment's
// SetValue. Both arguments deduce T, so field and value must have exactly the same type; a
// mismatch fails to compile instead of converting silently.
template <typename T>
NTSTATUS Put(T* field, T value)
{
    *field = value;
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS CSoundListener::SetBatch(int on) { return Put(&m_batch, on); }
NTSTATUS CSoundListener::GetBatch(int* on) { return SoundOut(m_batch, on); }
NTSTATUS CSoundListener::SetDistanceFactor(float f) { return Put(&m_listener.m_distanceFactor, f); }
NTSTATUS CSoundListener::GetDistanceFactor(float* f) { return SoundOut(m_listener.m_distanceFactor, f); }
NTSTATUS CSoundListener::SetDopplerFactor(float f) { return Put(&m_listener.m_dopplerFactor, f); }
NTSTATUS CSoundListener::GetDopplerFactor(float* f) { return SoundOut(m_listener.m_dopplerFactor, f); }
NTSTATUS CSoundListener::SetDopplerVelocity(float v) { return Put(&m_listener.m_dopplerVelocity, v); }
NTSTATUS CSoundListener::GetDopplerVelocity(float* v) { return SoundOut(m_listener.m_dopplerVelocity, v); }
// Vectors are converted before the store, so m_listener holds engine coordinates throughout, and
// each getter has to convert back.
NTSTATUS CSoundListener::SetFrontOrientation(DS3DVECTOR v) { return Put(&m_listener.m_front, SoundToEngine(v)); }
NTSTATUS CSoundListener::GetFrontOrientation(DS3DVECTOR* v) { return SoundOut(SoundFromEngine(m_listener.m_front), v); }
NTSTATUS CSoundListener::SetTopOrientation(DS3DVECTOR v) { return Put(&m_listener.m_top, SoundToEngine(v)); }
NTSTATUS CSoundListener::GetTopOrientation(DS3DVECTOR* v) { return SoundOut(SoundFromEngine(m_listener.m_top), v); }
NTSTATUS CSoundListener::SetLevel(float level) { return Put(&m_listener.m_level, level); }
NTSTATUS CSoundListener::GetLevel(float* level) { return SoundOut(m_listener.m_level, level); }
NTSTATUS CSoundListener::SetPosition(DS3DVECTOR v) { return Put(&m_listener.m_position, SoundToEngine(v)); }
NTSTATUS CSoundListener::GetPosition(DS3DVECTOR* v) { return SoundOut(SoundFromEngine(m_listener.m_position), v); }
NTSTATUS CSoundListener::SetRolloffFactor(float f) { return Put(&m_listener.m_rolloffFactor, f); }
NTSTATUS CSoundListener::GetRolloffFactor(float* f) { return SoundOut(m_listener.m_rolloffFactor, f); }
NTSTATUS CSoundListener::SetVelocity(DS3DVECTOR v) { return Put(&m_listener.m_velocity, SoundToEngine(v)); }
NTSTATUS CSoundListener::GetVelocity(DS3DVECTOR* v) { return SoundOut(SoundFromEngine(m_listener.m_velocity), v); }
NTSTATUS CSoundListener::SetRoomRolloffFactor(float f) { return Put(&m_listener.m_roomRolloffFactor, f); }
NTSTATUS CSoundListener::GetRoomRolloffFactor(float* f) { return SoundOut(m_listener.m_roomRolloffFactor, f); }
// The setters above only fill in fields of m_listener; this call asks the engine to take them over
// together.
NTSTATUS CSoundListener::Commit() { return CommitStatus(m_listener.Commit()); }
