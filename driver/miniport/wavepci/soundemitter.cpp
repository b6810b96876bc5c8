// The sound model's emitters, controllers and the controller manager's
// voice management.
#include "soundemitter.h"

#include <cfloat>

namespace {

// Init puts this in the four saved thresholds. It differs from the -FLT_MAX that
// ApplyThresholds(false) writes, so a switch between the two sets counts as a change and marks the
// flags.
const float kSavedThreshold = -1.7014118e38f;  // -2^127
// The same value plays two parts. As an internal level it marks an emitter that holds no
// allocation; as an engine priority, in modes 0 to 2, it is the highest number a ULONG can hold.
const ULONG kReleased = 0xFFFFFFFF;

// Stores a value and ORs flag into changes, but only when the value differs, so setting the same
// value twice marks nothing the second time. A flag of 0 stores the value without marking
// anything.
template <typename T>
void Change(T* field, T value, ULONG flag, ULONG* changes)
{
    if (*field == value) return;
    *field = value;
    *changes |= flag;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSoundEmitter

NTSTATUS CSoundEmitter::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<ISoundEmitterParameters*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISoundEmitterParameters), out);
}

// Keeps the identifier and the environmental switch even when it fails; the priority, mode and
// threshold fields are set only once the engine emitter has accepted the device. m_environmental
// must be set before ApplyThresholds, which reads it to decide whether the room pair is written.
NTSTATUS CSoundEmitter::Init(void* identifier, CasEnvAudioDevice* device, int environmental)
{
    m_identifier = identifier;
    m_environmental = environmental;
    if (device == nullptr || FAILED(m_emitter.Init(device, CSoundListener::RFSoundListenerCallbackRoutine)))
        return STATUS_INVALID_DEVICE_REQUEST;
    m_internalPriority = kReleased;
    m_savedDirectOn = m_savedDirectOff = m_savedRoomOn = m_savedRoomOff = kSavedThreshold;
    m_mode = 0;
    m_mode1Count = m_mode2Count = 0;
    m_priorityLevel = 0;
    m_voiceState = SOUND_VOICE_SILENT;
    ApplyThresholds(true);
    return STATUS_SUCCESS;
}

// Writes either the saved on and off thresholds or the lowest possible ones into the engine
// emitter. The room pair is left alone for an emitter that is not environmental.
void CSoundEmitter::ApplyThresholds(bool saved)
{
    // The lowest finite float: no finite level lies below it, so a threshold set to it cannot be
    // undercut.
    const float l = -FLT_MAX;
    Change(&m_emitter.m_directOn, saved ? m_savedDirectOn : l, ULONG(CasRFEmitter::F_DIRECT), &m_emitter.m_changes);
    Change(&m_emitter.m_directOff, saved ? m_savedDirectOff : l, ULONG(CasRFEmitter::F_DIRECT), &m_emitter.m_changes);
    if (!m_environmental) return;
    Change(&m_emitter.m_roomOn, saved ? m_savedRoomOn : l, ULONG(CasRFEmitter::F_ROOM), &m_emitter.m_changes);
    Change(&m_emitter.m_roomOff, saved ? m_savedRoomOff : l, ULONG(CasRFEmitter::F_ROOM), &m_emitter.m_changes);
}

// The source is stored without taking a reference, unlike the listener and the environment.
// Whoever sets it must keep it alive until another source or null is set. F_VOICES is marked only
// when the engine object behind the source differs.
NTSTATUS CSoundEmitter::SetSoundSource(ISoundSourceParameters* source)
{
    Change(&m_emitter.m_source, source != nullptr ? source->GetRFSoundSourceObject() : nullptr,
           ULONG(CasRFEmitter::F_VOICES), &m_emitter.m_changes);
    m_source = source;
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetSoundSource(ISoundSourceParameters** source) { return SoundOut(m_source, source); }

// The emitter holds a reference on the listener and the environment it is
// attached to: their managers may drop them (a DirectSound 3D listener
// allocation of 0 removes both) while the emitter, which no controller
// detached, still points into them.
template <typename Face>
void CSoundEmitter::Hold(Face** field, Face* object)
{
    // The new object gains its reference before the old one loses its own. Setting the object
    // already held therefore cannot drop its count to zero in between.
    if (object != nullptr) object->AddRef();
    Face* old = *field;
    *field = object;
    // Released last, when the field already points at the new object, so nothing that runs during
    // the release can find the old pointer here.
    if (old != nullptr) old->Release();
}

CSoundEmitter::~CSoundEmitter()
{
    // The engine emitter lets go of the engine objects before they can go.
    m_emitter.SetListener(nullptr);
    m_emitter.SetEnvironment(nullptr);
    // The template argument is spelled out because Face cannot be deduced from a nullptr argument.
    Hold<ISoundListenerParameters>(&m_listener, nullptr);
    Hold<ISoundEnvironmentParameters>(&m_environment, nullptr);
}

// Switches the engine emitter over first and swaps the references afterwards. The old listener is
// thus still held while the engine emitter lets go of its engine object. The cast relies on each
// listener passed in being a CSoundListener.
NTSTATUS CSoundEmitter::SetSoundListener(ISoundListenerParameters* listener)
{
    m_emitter.SetListener(listener != nullptr ? static_cast<CSoundListener*>(listener)->GetRFListenerObject()
                                              : nullptr);
    Hold(&m_listener, listener);
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetSoundListener(ISoundListenerParameters** listener) { return SoundOut(m_listener, listener); }

// Keeps the same order as SetSoundListener: the engine emitter moves to the new environment before
// the reference on the old one is given up. The object passed in must be a CSoundEnvironment.
NTSTATUS CSoundEmitter::SetSoundEnvironment(ISoundEnvironmentParameters* environment)
{
    m_emitter.SetEnvironment(
        environment != nullptr ? static_cast<CSoundEnvironment*>(environment)->GetRFEnvironmentObject() : nullptr);
    Hold(&m_environment, environment);
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetSoundEnvironment(ISoundEnvironmentParameters** environment)
{
    return SoundOut(m_environment, environment);
}

// A value the engine emitter keeps as given, marking flag when it changes.
#define EMITTER_FLAGGED(Name, T, field, flag)                               \
    NTSTATUS CSoundEmitter::Set##Name(T value)                              \
    {                                                                       \
        Change(&m_emitter.field, value, ULONG(flag), &m_emitter.m_changes); \
        return STATUS_SUCCESS;                                              \
    }                                                                       \
    NTSTATUS CSoundEmitter::Get##Name(T* value) { return SoundOut(m_emitter.field, value); }
// A level in millibels, kept in decibels.
#define EMITTER_LEVEL(Name, field, flag)                                                 \
    NTSTATUS CSoundEmitter::Set##Name(LONG value)                                        \
    {                                                                                    \
        Change(&m_emitter.field, SoundMbToDb(value), ULONG(flag), &m_emitter.m_changes); \
        return STATUS_SUCCESS;                                                           \
    }                                                                                    \
    NTSTATUS CSoundEmitter::Get##Name(LONG* value) { return SoundOut(SoundDbToMb(m_emitter.field), value); }
// A switch kept as 0 or 1.
#define EMITTER_SWITCH(Name, field, flag)                                               \
    NTSTATUS CSoundEmitter::Set##Name(int value)                                        \
    {                                                                                   \
        Change(&m_emitter.field, ULONG(value != 0), ULONG(flag), &m_emitter.m_changes); \
        return STATUS_SUCCESS;                                                          \
    }                                                                                   \
    NTSTATUS CSoundEmitter::Get##Name(int* value) { return SoundOut(int(m_emitter.field), value); }
// A value the engine emitter's own setter takes.
#define EMITTER_THROUGH(Name, T, setter, field, in, out) \
    NTSTATUS CSoundEmitter::Set##Name(T value)           \
    {                                                    \
        m_emitter.setter(in(value));                     \
        return STATUS_SUCCESS;                           \
    }                                                    \
    NTSTATUS CSoundEmitter::Get##Name(T* value) { return SoundOut(out(m_emitter.field), value); }

namespace {
// The identity conversion, for EMITTER_THROUGH properties whose engine setter takes the value as
// the caller gives it.
template <typename T>
T Same(T v)
{
    return v;
}
// The in and out conversions that EMITTER_THROUGH needs for Direct. A millibel is a hundredth of a
// decibel, so -600 mB stands for -6 dB.
float MbToDb(LONG mB) { return SoundMbToDb(mB); }
LONG DbToMb(float dB) { return SoundDbToMb(dB); }
}  // namespace

// clang-format off
EMITTER_FLAGGED(NumChannels, ULONG, m_channels, CasRFEmitter::F_VOICES)
EMITTER_FLAGGED(ChannelSelect, ULONG, m_select, CasRFEmitter::F_VOICES)
EMITTER_FLAGGED(DirectPriority, ULONG, m_directPriority, CasRFEmitter::F_PRIORITY)
EMITTER_FLAGGED(RoomPriority, ULONG, m_roomPriority, CasRFEmitter::F_PRIORITY)
EMITTER_FLAGGED(Balance, float, m_balance, CasRFEmitter::F_BALANCE)
EMITTER_FLAGGED(InsideConeAngle, ULONG, m_insideAngle, CasRFEmitter::F_CONESETUP)
EMITTER_FLAGGED(OutsideConeAngle, ULONG, m_outsideAngle, CasRFEmitter::F_CONESETUP)
EMITTER_THROUGH(ConeOrientation, DS3DVECTOR, SetConeOrientation, m_coneOrientation, SoundToEngine, SoundFromEngine)
EMITTER_LEVEL(ConeOutsideVolume, m_coneOutsideLevel, CasRFEmitter::F_CONESETUP)
EMITTER_FLAGGED(MaxDistance, float, m_maxDistance, CasRFEmitter::F_POSITION)
EMITTER_FLAGGED(MinDistance, float, m_minDistance, CasRFEmitter::F_POSITION)
EMITTER_THROUGH(ReferenceDistance, float, SetReferenceDistance, m_referenceDistance, Same, Same)
EMITTER_THROUGH(Position, DS3DVECTOR, SetPosition, m_position, SoundToEngine, SoundFromEngine)
EMITTER_THROUGH(Velocity, DS3DVECTOR, SetVelocity, m_velocity, SoundToEngine, SoundFromEngine)
EMITTER_THROUGH(Direct, LONG, SetDirect, m_direct, MbToDb, DbToMb)
EMITTER_LEVEL(DirectHF, m_directHF, CasRFEmitter::F_DIRECTFILTER)
EMITTER_LEVEL(Room, m_room, CasRFEmitter::F_ROOM)
EMITTER_LEVEL(RoomHF, m_roomHF, CasRFEmitter::F_ROOMFILTER)
EMITTER_FLAGGED(DopplerFactor, float, m_dopplerFactor, CasRFEmitter::F_DOPPLER)
EMITTER_THROUGH(RolloffFactor, float, SetRolloffFactor, m_rolloffFactor, Same, Same)
EMITTER_FLAGGED(RoomRolloffFactor, float, m_roomRolloffFactor, CasRFEmitter::F_ROOMROLLOFF)
EMITTER_FLAGGED(Delay, float, m_delay, 0)
EMITTER_FLAGGED(DelayFactor, float, m_delayFactor, 0)
EMITTER_LEVEL(Reflections, m_reflections, 0)
EMITTER_FLAGGED(ReflectionsDelay, float, m_reflectionsDelay, 0)
EMITTER_THROUGH(ReflectionsPan, DS3DVECTOR, m_reflectionsPan = , m_reflectionsPan, SoundToEngine, SoundFromEngine)
EMITTER_LEVEL(Reverb, m_reverb, 0)
EMITTER_LEVEL(Obstruction, m_obstruction, CasRFEmitter::F_OCCLUSION)
EMITTER_FLAGGED(ObstructionLFRatio, float, m_obstructionLFRatio, CasRFEmitter::F_OCCLUSION)
EMITTER_LEVEL(Occlusion, m_occlusion, CasRFEmitter::F_OCCLUSION)
EMITTER_FLAGGED(OcclusionLFRatio, float, m_occlusionLFRatio, CasRFEmitter::F_OCCLUSION)
EMITTER_FLAGGED(OcclusionRoomRatio, float, m_occlusionRoomRatio, CasRFEmitter::F_OCCLUSION)
EMITTER_FLAGGED(OcclusionDirectRatio, float, m_occlusionDirectRatio, CasRFEmitter::F_OCCLUSION)
EMITTER_LEVEL(Exclusion, m_exclusion, CasRFEmitter::F_OCCLUSION)
EMITTER_FLAGGED(ExclusionLFRatio, float, m_exclusionLFRatio, CasRFEmitter::F_OCCLUSION)
EMITTER_LEVEL(OutsideVolumeHF, m_outsideVolumeHF, CasRFEmitter::F_CONESETUP)
EMITTER_FLAGGED(AirAbsorptionFactor, float, m_airAbsorptionFactor, CasRFEmitter::F_AIR)
EMITTER_FLAGGED(MinDopplerPitchRatio, float, m_minPitch, CasRFEmitter::F_DOPPLER)
EMITTER_FLAGGED(MaxDopplerPitchRatio, float, m_maxPitch, CasRFEmitter::F_DOPPLER)
EMITTER_FLAGGED(MinDirect, float, m_minDirect, CasRFEmitter::F_DIRECT)
EMITTER_FLAGGED(MaxDirect, float, m_maxDirect, CasRFEmitter::F_DIRECT)
EMITTER_FLAGGED(MinRoom, float, m_minRoom, CasRFEmitter::F_ROOM)
EMITTER_FLAGGED(MaxRoom, float, m_maxRoom, CasRFEmitter::F_ROOM)
EMITTER_FLAGGED(DirectOnThreshold, float, m_directOn, CasRFEmitter::F_DIRECT)
EMITTER_FLAGGED(DirectOffThreshold, float, m_directOff, CasRFEmitter::F_DIRECT)
EMITTER_FLAGGED(RoomOnThreshold, float, m_roomOn, CasRFEmitter::F_ROOM)
EMITTER_FLAGGED(RoomOffThreshold, float, m_roomOff, CasRFEmitter::F_ROOM)
EMITTER_SWITCH(DirectHFAuto, m_directHFAuto, CasRFEmitter::F_CONESETUP)
EMITTER_THROUGH(RoomAuto, int, SetRoomAuto, m_roomAuto, Same, int)
EMITTER_SWITCH(RoomHFAuto, m_roomHFAuto, CasRFEmitter::F_CONESETUP)
EMITTER_SWITCH(ReflectionsAuto, m_reflectionsAuto, 0)
EMITTER_SWITCH(ReflectionsPanAuto, m_reflectionsPanAuto, 0)
EMITTER_SWITCH(DelayAuto, m_delayAuto, 0)
EMITTER_SWITCH(VelocityAuto, m_velocityAuto, 0)
EMITTER_SWITCH(OrientationAuto, m_orientationAuto, 0)
EMITTER_THROUGH(ReverbMix, float, SetRVB1ReverbMix, m_rvb1ReverbMix, Same, Same)
// clang-format on

NTSTATUS CSoundEmitter::SetMode(ULONG mode)
{
    // Modes 0 and 1 set the engine emitter's egocentric switch and need a listener attached to it;
    // mode 2 is expressed by having no listener attached. Any other value changes nothing.
    switch (mode) {
    case 0:
    case 1:
        if (m_emitter.m_egocentric != mode) m_emitter.SetEgocentric(int(mode));
        // Coming back from mode 2, the engine emitter is given the listener that m_listener still
        // holds. Without this step GetMode would go on reporting 2.
        if (m_emitter.m_listener == nullptr && m_listener != nullptr)
            m_emitter.SetListener(static_cast<CSoundListener*>(m_listener)->GetRFListenerObject());
        return STATUS_SUCCESS;
    case 2:
        // Only the engine emitter is detached. m_listener keeps its pointer and reference, so a
        // later mode 0 or 1 can attach it again.
        if (m_emitter.m_listener != nullptr) m_emitter.SetListener(nullptr);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CSoundEmitter::GetMode(ULONG* mode)
{
    // The mode is worked out from the engine emitter and not stored. With no listener attached the
    // answer is 2 even after SetMode(1); the egocentric choice shows once a listener is there.
    return SoundOut(ULONG(m_emitter.m_listener == nullptr ? 2 : m_emitter.m_egocentric ? 1 : 0), mode);
}

// True when the direct tap exists and its voice is on, and, for an environmental emitter, the room
// tap likewise. A missing tap counts as not allocated.
BOOL CSoundEmitter::_IsVoiceAllocated() const
{
    auto allocated = [](const CRFTap* tap) { return tap != nullptr && tap->m_voiceState == RFTAP_VOICE_ON; };
    return allocated(m_emitter.m_directTap) && (!m_environmental || allocated(m_emitter.m_roomTap));
}

// An environmental emitter needs both its direct and its room voice in a playing state; for others
// the room state is ignored.
BOOL CSoundEmitter::_IsVoicePlaying() const
{
    auto playing = [](ULONG s) { return s != CasRFEmitter::VOICE_NONE && s != CasRFEmitter::VOICE_TAKEN; };
    return playing(m_emitter.m_directState) && (!m_environmental || playing(m_emitter.m_roomState));
}

// One taken voice is enough here, whereas _IsVoicePlaying needs both. An environmental emitter
// that lost just its room voice counts as ripped off.
BOOL CSoundEmitter::_IsVoiceRippedOff() const
{
    return m_emitter.m_directState == CasRFEmitter::VOICE_TAKEN ||
           (m_environmental && m_emitter.m_roomState == CasRFEmitter::VOICE_TAKEN);
}

// Overwrites whatever GetVoiceState latched, without looking at the engine emitter.
NTSTATUS CSoundEmitter::SetVoiceState(ULONG state)
{
    m_voiceState = state;
    return STATUS_SUCCESS;
}

// Reading can change the state. If it is PLAYING and the direct voice has been taken, this call
// stores and returns RIPPED_OFF, and later calls return that without asking the engine emitter.
// The taken case is tested first, so that it is not reported as PLAY_FAILED.
NTSTATUS CSoundEmitter::GetVoiceState(ULONG* state)
{
    if (m_voiceState == SOUND_VOICE_PLAYING) {
        // A lost voice latches until the source sets the state again.
        if (_IsVoiceRippedOff())
            m_voiceState = SOUND_VOICE_RIPPED_OFF;
        else if (!_IsVoiceAttached())
            m_voiceState = SOUND_VOICE_PLAY_FAILED;
    }
    return SoundOut(m_voiceState, state);
}

// Mode 0 opens the thresholds down to -FLT_MAX; other modes use the saved ones. The engine
// priorities are not recomputed here, so a caller follows up with SetInternalPriorityLevel, as
// CSoundController does.
NTSTATUS CSoundEmitter::SetDynamicAllocationMode(ULONG mode)
{
    ApplyThresholds(mode != 0);
    m_mode = mode;
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetDynamicAllocationMode(ULONG* mode) { return SoundOut(m_mode, mode); }

// Turns a level into the engine priority for the current mode. Level 0 stands for an emitter that
// holds its allocation and any other level for one that does not. An unknown mode leaves the
// priorities and the stored level as they were.
NTSTATUS CSoundEmitter::SetInternalPriorityLevel(ULONG level)
{
    ULONG p = 0;
    switch (m_mode) {
    case 0:
        p = kReleased;
        break;
    case 1:
    case 2:
        // An allocated emitter gets 0xFFFFFFFF. One without an allocation gets the mode's count
        // under a fixed top nibble: with a count of 5 the priority is 0xF0000005.
        p = level == 0 ? kReleased : ((m_mode == 1 ? m_mode1Count : m_mode2Count) | 0xF0000000);
        break;
    case 3:
        // A greater m_priorityLevel gives a smaller engine priority: level 10 becomes 0xFFFFFFF3.
        // The bound keeps the subtraction from wrapping round to a huge number, and values at or
        // beyond it give 0, as does an emitter without an allocation.
        p = level == 0 && m_priorityLevel < 0xFFFFFFFD ? 0xFFFFFFFD - m_priorityLevel : 0;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // The direct and the room voice get the same priority, replacing whatever SetDirectPriority or
    // SetRoomPriority stored before.
    Change(&m_emitter.m_directPriority, p, ULONG(CasRFEmitter::F_PRIORITY), &m_emitter.m_changes);
    Change(&m_emitter.m_roomPriority, p, ULONG(CasRFEmitter::F_PRIORITY), &m_emitter.m_changes);
    m_internalPriority = level;
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetInternalPriorityLevel(ULONG* level) { return SoundOut(m_internalPriority, level); }

// State 1 takes an allocation and state 0 gives it up. The new state is recorded only when the
// priority could be set, so a failure leaves the old one standing.
NTSTATUS CSoundEmitter::SetDynamicAllocationState(ULONG state)
{
    // The error code depends on the state held now: a bad value gives
    // STATUS_INVALID_DEVICE_REQUEST while nothing is allocated, and STATUS_INVALID_PARAMETER
    // otherwise.
    if (state > 1) return m_allocationState == 0 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER;
    if (state == 1) {
        // The count goes up on each request for state 1, even if the emitter is allocated already.
        // The mask keeps it to 28 bits, clear of the 0xF0000000 that SetInternalPriorityLevel ORs
        // in, so after 0x0FFFFFFF it starts again at 0.
        if (m_mode == 1) m_mode1Count = (m_mode1Count + 1) & 0x0FFFFFFF;
        if (m_mode == 2) m_mode2Count = (m_mode2Count + 1) & 0x0FFFFFFF;
    }
    NTSTATUS status = SetInternalPriorityLevel(state == 1 ? 0 : kReleased);
    if (NT_SUCCESS(status)) m_allocationState = state;
    return status;
}
NTSTATUS CSoundEmitter::GetDynamicAllocationState(ULONG* state) { return SoundOut(m_allocationState, state); }

NTSTATUS CSoundEmitter::SetPriorityLevel(ULONG level)
{
    if (m_mode > 3) return STATUS_INVALID_PARAMETER;
    m_priorityLevel = level;
    // Mode 3 is the one whose engine priority depends on m_priorityLevel, so it is recomputed at
    // once. In the other modes the level is just kept.
    if (m_mode == 3) return SetInternalPriorityLevel(m_allocationState == 1 ? 0 : kReleased);
    return STATUS_SUCCESS;
}
NTSTATUS CSoundEmitter::GetPriorityLevel(ULONG* level) { return SoundOut(m_priorityLevel, level); }

// Setters that go through Change store values and mark flags, so a batch of them is followed by
// one Commit, as in SoundEmittersStart.
NTSTATUS CSoundEmitter::Commit() { return m_emitter.Commit() ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST; }

// ---------------------------------------------------------------------------
// CSoundController

NTSTATUS CSoundController::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    return PcAnswerQuery(static_cast<ISoundControllerParameters*>(this),
                         IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISoundControllerParameters), out);
}

// The mode lives in a word the caller owns; the controller reads and writes it through this
// pointer, so the word must outlive the controller. The kind decides which RipoffResources flag
// selects this controller.
NTSTATUS CSoundController::Init(void* identifier, ULONG* modeWord, int kind)
{
    m_identifier = identifier;
    m_mode = modeWord;
    m_kind = kind;
    return STATUS_SUCCESS;
}

// Gives back the reference Connect took for each emitter still connected. Each pass walks to the
// tail afresh, which empties the list in reverse of its walking order.
CSoundController::~CSoundController()
{
    Lock();
    while (CParameterListItem* item = m_connected.First()) {
        // The last item first, as connected.
        CParameterListItem* last = item;
        while (CParameterListItem* next = m_connected.Next(last)) last = next;
        m_connected.Remove(last);
        static_cast<ISoundEmitterParameters*>(last->payload)->Release();
        CParameterList::DeleteItem(last);
    }
    Unlock();
}

// Takes no lock itself; callers hold it around the walk. The next item is read after f returns, so
// f must not disconnect the emitter it is given.
template <typename F>
void CSoundController::ForEachEmitter(F f)
{
    for (CParameterListItem* item = m_connected.First(); item != nullptr; item = m_connected.Next(item))
        f(static_cast<ISoundEmitterParameters*>(item->payload));
}

// Connecting an emitter twice succeeds but adds neither a second item nor a second reference, so a
// single Disconnect undoes it.
NTSTATUS CSoundController::Connect(ISoundEmitterParameters* emitter)
{
    if (emitter == nullptr) return STATUS_INVALID_PARAMETER;
    PC_ASSERT_PASSIVE();
    Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_connected.Find(emitter) == nullptr) {
        CParameterListItem* item = CParameterListItem::New(emitter);
        if (item == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The list's own reference, taken once the item exists, so a failed allocation leaves
            // nothing to undo.
            emitter->AddRef();
            m_connected.Put(item);
        }
    }
    Unlock();
    return status;
}

// The item is found and unlinked under the lock, and from then on belongs to this call alone. The
// release comes after Unlock, so an emitter whose last reference this was is not destroyed with
// the lock held.
NTSTATUS CSoundController::Disconnect(ISoundEmitterParameters* emitter)
{
    PC_ASSERT_PASSIVE();
    Lock();
    CParameterListItem* item = m_connected.Find(emitter);
    if (item != nullptr) m_connected.Remove(item);
    Unlock();
    if (item == nullptr) return STATUS_NOT_FOUND;
    emitter->Release();
    CParameterList::DeleteItem(item);
    return STATUS_SUCCESS;
}

// Reaches the emitters connected at this moment; Connect does not pass the stored listener on to
// later ones. The controller keeps a plain pointer, while each emitter takes its own reference.
NTSTATUS CSoundController::SetSoundListener(ISoundListenerParameters* listener)
{
    m_listener = listener;
    Lock();
    ForEachEmitter([&](ISoundEmitterParameters* e) { e->SetSoundListener(listener); });
    Unlock();
    return STATUS_SUCCESS;
}

// Works like SetSoundListener: the emitters connected now are updated, and each holds its own
// reference on the environment.
NTSTATUS CSoundController::SetSoundEnvironment(ISoundEnvironmentParameters* environment)
{
    m_environment = environment;
    Lock();
    ForEachEmitter([&](ISoundEmitterParameters* e) { e->SetSoundEnvironment(environment); });
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CSoundController::SetDynamicAllocationMode(ULONG mode)
{
    Lock();
    if (mode <= 3) {
        ForEachEmitter([&](ISoundEmitterParameters* e) {
            // The mode goes first because SetInternalPriorityLevel computes the priority from it.
            e->SetDynamicAllocationMode(mode);
            ULONG state = 0;
            e->GetDynamicAllocationState(&state);
            // Recomputes the priority for the allocation the emitter already has. Going through
            // SetDynamicAllocationState instead would also advance the mode's count.
            e->SetInternalPriorityLevel(state == 1 ? 0 : kReleased);
        });
    }
    *m_mode = mode;
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CSoundController::GetDynamicAllocationMode(ULONG* mode) { return SoundOut(*m_mode, mode); }

// Commits only emitters whose voice is still playing. GetVoiceState may find here that a voice was
// lost, and that emitter is then skipped.
NTSTATUS CSoundController::Commit()
{
    Lock();
    ForEachEmitter([&](ISoundEmitterParameters* e) {
        ULONG state = SOUND_VOICE_SILENT;
        e->GetVoiceState(&state);
        if (state == SOUND_VOICE_PLAYING) e->Commit();
    });
    Unlock();
    return STATUS_SUCCESS;
}

// Looks for the mode 1 emitter whose active source will finish soonest. best and chosen carry over
// from one controller to the next, so the search covers them all. With estimates of 500, 200 and
// 0, each in turn replaces the one before. The caller must release the emitter left in chosen.
void CSoundController::FindEmitterToRipoff(ULONGLONG* best, ISoundEmitterParameters** chosen)
{
    // Each choice holds a reference, so the emitter outlives the lock; the reference on the one it
    // replaces is given back.
    auto choose = [&](ISoundEmitterParameters* e, ULONGLONG t) {
        *best = t;
        e->AddRef();
        if (*chosen != nullptr) (*chosen)->Release();
        *chosen = e;
    };
    Lock();
    for (CParameterListItem* item = m_connected.First(); item != nullptr; item = m_connected.Next(item)) {
        auto* e = static_cast<ISoundEmitterParameters*>(item->payload);
        ISoundSourceParameters* source = nullptr;
        ULONG mode = 0;
        // Passes over emitters that have no source, hold no resources, are in a mode other than 1
        // or whose source is not active, since taking their voices is no part of this search.
        if (!NT_SUCCESS(e->GetSoundSource(&source)) || source == nullptr || !e->ResourceAllocated() ||
            !NT_SUCCESS(e->GetDynamicAllocationMode(&mode)) || mode != 1 || !source->IsActive())
            continue;
        const ULONGLONG t = source->EstimatedTimeToCompletion();
        if (t == 0) {
            choose(e, 0);
            // Nothing can beat an estimate of 0, so the walk of this controller ends. For other
            // kinds it goes on, so that every finished stream gives up its voices in the same
            // pass.
            if (m_kind != 0) break;
            // A finished stream of a stream's own controller gives its
            // voices up at once.
            e->SetDynamicAllocationState(0);
            // An equal estimate does not replace the earlier choice, as the comparison below is
            // strict.
            e->Commit();
        } else if (t < *best) {
            choose(e, t);
        }
    }
    Unlock();
}

// ---------------------------------------------------------------------------
// CSoundControllerManager

NTSTATUS CSoundControllerManager::RemoveController(void* id)
{
    CSoundController* controller = Take(id, [&](ULONG left) {
        if (left == 0) m_mode = 0;
    });
    if (controller == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The emitters must be detached before the release: the destructor only drops its references
    // to them, and an emitter that lives on would keep its listener and environment.
    controller->SetSoundListener(nullptr);
    controller->SetSoundEnvironment(nullptr);
    controller->Commit();
    controller->NonDelegatingRelease();
    return STATUS_SUCCESS;
}

// Frees the voices of one emitter. Flag 1 admits controllers of kind 0, flag 2 those of any other
// kind, and 3 admits both. With neither flag set, or no suitable emitter, it fails with
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CSoundControllerManager::RipoffResources(ULONG flags)
{
    // The highest possible value, so the first candidate with a smaller estimate is taken.
    ULONGLONG best = ~0ULL;
    ISoundEmitterParameters* chosen = nullptr;
    ForEachLocked([&](CSoundController* c) {
        if (((flags & 1) && c->Kind() == 0) || ((flags & 2) && c->Kind() != 0)) c->FindEmitterToRipoff(&best, &chosen);
        return true;
    });
    if (chosen == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    chosen->SetDynamicAllocationState(0);
    chosen->Commit();
    // Gives back the reference that FindEmitterToRipoff took when it chose this emitter.
    chosen->Release();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The environmental sources' emitter walks

namespace {

// A source without an emitter manager simply has no emitters to walk. f returns true to go on and
// false to stop.
template <typename F>
void EachEmitter(CSoundEmitterManager* emitters, F f)
{
    if (emitters == nullptr) return;
    emitters->ForEachLocked([&](CSoundEmitter* e) { return f(e); });
}

}  // namespace

// Starts in three steps: allocate for each emitter, play the engine source, then check that each
// emitter really has its voices. One failing emitter undoes the whole start. Without a manager,
// the result is that of Play alone.
NTSTATUS SoundEmittersStart(CSoundEmitterManager* emitters, CasRFSoundSource* engine)
{
    // The allocation and its priority are committed before Play, so they are in place when the
    // engine source starts.
    EachEmitter(emitters, [](CSoundEmitter* e) {
        e->SetDynamicAllocationState(1);
        e->Commit();
        return true;
    });
    NTSTATUS status = FAILED(engine->Play()) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        EachEmitter(emitters, [&](CSoundEmitter* e) {
            // PLAYING must be set before the check, because GetVoiceState looks for a lost voice
            // only in that state.
            e->SetVoiceState(SOUND_VOICE_PLAYING);
            e->Commit();
            // Preset to failure, so a call that writes nothing does not pass for a playing voice.
            ULONG state = SOUND_VOICE_PLAY_FAILED;
            e->GetVoiceState(&state);
            if (state == SOUND_VOICE_PLAYING) return true;
            // Stops the source and ends the walk at the first emitter without its voices; the walk
            // below cleans up the rest.
            engine->Pause();
            status = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        });
    }
    if (!NT_SUCCESS(status)) {
        // Covers all emitters, including those the check never reached, since each was given an
        // allocation in the first walk.
        EachEmitter(emitters, [](CSoundEmitter* e) {
            e->SetVoiceState(SOUND_VOICE_PLAY_FAILED);
            e->SetDynamicAllocationState(0);
            e->Commit();
            return true;
        });
    }
    return status;
}

// SILENT is set first, so giving up the voices is not taken for a loss by a later GetVoiceState.
// The emitters are committed directly, as CSoundController::Commit would skip them once they are
// silent.
void SoundEmittersRelease(CSoundEmitterManager* emitters)
{
    EachEmitter(emitters, [](CSoundEmitter* e) {
        e->SetVoiceState(SOUND_VOICE_SILENT);
        e->SetDynamicAllocationState(0);
        e->Commit();
        return true;
    });
}

// Commits whatever the voice state, unlike CSoundController::Commit.
void SoundEmittersCommit(CSoundEmitterManager* emitters)
{
    EachEmitter(emitters, [](CSoundEmitter* e) {
        e->Commit();
        return true;
    });
}

// Stores the balance and marks it; a commit, such as SoundEmittersCommit, has to follow.
void SoundEmittersBalance(CSoundEmitterManager* emitters, float balance)
{
    EachEmitter(emitters, [balance](CSoundEmitter* e) {
        e->SetBalance(balance);
        return true;
    });
}
