// CasRFListener and CasRFEmitter: the listener and emitter commit.
#include "roomfxemitter.h"

#include "iasmath.h"
#include "roomfx.h"

using namespace RFMATH;

namespace {

const float kSilent = -3.4028235e38f;
// Smallest normal float, used as a floor under divisors that could be zero.
const float kTiny = 1.1754944e-38f;
const float kPi = 3.14159265358979f;
const ULONG F = 0xFFFFFFFFUL, H = 0xB504F333UL, A = 0xD105EB7FUL, B = 0x2EFA147FUL, D = 0x4AFB0CCBUL, Q = 0x7FFFFFFFUL,
            NONE = RFTAP_NOSEND;

// Listener stamps and the steps each marks.
const ULONG kListenerSteps[CasRFListener::STAMPS] = {0x84000, 0x100, 0x400, 0x38, 0x20200, 0x40000, 0x8};

// Compares counters by signed difference, so it survives wrap-around: counter 0 is newer than seen
// 0xFFFFFFFF. The two must stay less than 2^31 apart.
bool Newer(ULONG counter, ULONG seen) { return LONG(seen - counter) < 0; }

// When the first argument is NaN the comparison fails and the second comes back, so clamps that
// put the computed value first turn NaN into the limit.
float Max(float a, float b) { return a > b ? a : b; }
float Min(float a, float b) { return a < b ? a : b; }

}  // namespace

// One row per bit of the channel selection, as StepVoices walks it, with up to three sends and
// their amounts; NONE slots are skipped.
const CasRFEmitter::McsSend CasRFEmitter::sm_mcsInfo[18][3] = {
    {{0, F}, {NONE, 0}, {NONE, 0}}, {{1, F}, {NONE, 0}, {NONE, 0}}, {{2, F}, {NONE, 0}, {NONE, 0}},
    {{3, F}, {NONE, 0}, {NONE, 0}}, {{4, F}, {NONE, 0}, {NONE, 0}}, {{5, F}, {NONE, 0}, {NONE, 0}},
    {{0, H}, {2, H}, {NONE, 0}},    {{2, H}, {1, H}, {NONE, 0}},    {{5, H}, {4, H}, {NONE, 0}},
    {{6, F}, {NONE, 0}, {NONE, 0}}, {{7, F}, {NONE, 0}, {NONE, 0}}, {{8, F}, {NONE, 0}, {NONE, 0}},
    {{0, A}, {8, B}, {NONE, 0}},    {{2, H}, {8, D}, {NONE, 0}},    {{1, A}, {8, B}, {NONE, 0}},
    {{4, A}, {8, B}, {NONE, 0}},    {{5, Q}, {4, Q}, {8, D}},       {{5, A}, {8, B}, {NONE, 0}},
};

// ---------------------------------------------------------------------------
// CasRFListener

CasRFListener::CasRFListener()
{
    // The committed copy starts equal to the requested values, so a first Commit without any
    // setter call marks nothing.
    m_c.level = m_level;
    m_c.position = m_position;
    m_c.velocity = m_velocity;
    m_c.top = m_top;
    m_c.front = m_front;
    m_c.orientation = {{{1, 0, 0}, m_top, m_front}};
    m_c.identity = 1;
    m_c.distanceFactor = m_distanceFactor;
    m_c.dopplerFactor = m_dopplerFactor;
    m_c.dopplerVelocity = m_dopplerVelocity;
    m_c.rolloffFactor = m_rolloffFactor;
    m_c.roomRolloffFactor = m_roomRolloffFactor;
    m_c.panningRadius = m_panningRadius;
}

HRESULT CasRFListener::Init(CasEnvAudioDevice* engine, RFCALLBACK)
{
    m_engine = engine;
    return S_OK;
}

BOOL CasRFListener::Commit()
{
    // All stamps of one commit share this value, and the counter moves only if something changed.
    // Emitters that have seen the counter can then skip the listener altogether.
    const ULONG a = m_changeCounter + 1;
    auto mark = [&](int stamp) {
        m_stamps[stamp] = a;
        m_changeCounter = a;
    };
    if (m_level != m_c.level) {
        m_c.level = m_level;
        mark(STAMP_LEVEL);
    }
    if (!Equal(m_position, m_c.position)) {
        m_c.position = m_position;
        mark(STAMP_POSITION);
    }
    if (!Equal(m_velocity, m_c.velocity) || m_dopplerFactor != m_c.dopplerFactor ||
        m_dopplerVelocity != m_c.dopplerVelocity) {
        m_c.velocity = m_velocity;
        m_c.dopplerFactor = m_dopplerFactor;
        m_c.dopplerVelocity = m_dopplerVelocity;
        mark(STAMP_VELOCITY);
    }
    // A turn is stamped as a position change because the emitter's position step rotates into the
    // listener's frame.
    if (!Equal(m_front, m_c.front) || !Equal(m_top, m_c.top)) {
        m_c.front = m_front;
        m_c.top = m_top;
        m_c.orientation.row[1] = m_top;
        m_c.orientation.row[2] = m_front;
        const bool identity = m_front.x == 0.0f && m_front.y == 0.0f && m_front.z == 1.0f && m_top.x == 0.0f &&
                              m_top.y == 1.0f && m_top.z == 0.0f;
        m_c.identity = identity ? 1 : 0;
        // The third axis is derived and not normalised here, so top and front should be
        // perpendicular unit vectors. The exact identity lets StepPosition skip the rotation.
        m_c.orientation.row[0] = identity ? RF3DVECTOR{1, 0, 0} : CrossProduct(m_top, m_front);
        mark(STAMP_POSITION);
    }
    const struct {
        float requested;
        float* committed;
        int stamp;
    } scalars[] = {
        {m_distanceFactor, &m_c.distanceFactor, STAMP_DISTANCE},
        {m_rolloffFactor, &m_c.rolloffFactor, STAMP_ROLLOFF},
        {m_roomRolloffFactor, &m_c.roomRolloffFactor, STAMP_ROOMROLLOFF},
        {m_panningRadius, &m_c.panningRadius, STAMP_RADIUS},
    };
    for (const auto& s : scalars) {
        if (s.requested == *s.committed) continue;
        *s.committed = s.requested;
        mark(s.stamp);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// CasRFEmitter: set-up and setters

CasRFEmitter::CasRFEmitter() = default;

CasRFEmitter::~CasRFEmitter() { DeleteTaps(); }

// Copies the device's flags and enables only the voice step; that step opens the mask for the
// others once it knows the mode. The engine must be initialised first.
HRESULT CasRFEmitter::Init(CasEnvAudioDevice* engine, RFCALLBACK)
{
    m_engine = engine;
    m_math = engine->Math();
    m_panner.Init(engine);
    m_capsFlags = engine->Caps().Flags;
    m_stepMask |= F_VOICES;
    return S_OK;
}

void CasRFEmitter::SetListener(CasRFListener* listener)
{
    if (listener == m_listener) return;
    // Only gaining or losing a listener rebuilds the voices, since StepVoices chooses the mode by
    // its presence. Exchanging one for another just reruns the dependent steps.
    if ((listener == nullptr) != (m_listener == nullptr)) m_changes |= F_VOICES;
    m_listener = listener;
    if (listener != nullptr) {
        // Forced, because the new listener's stamps have no relation to the counter seen on the
        // old one.
        CommitListenerSteps(1);
        // Whether F_RVB1 may run depends on the listener too, so the environment part is redone.
        if (m_environment != nullptr) CommitEnvironmentSteps(1);
    }
}

// Mirrors SetListener: a rebuild only when the environment appears or disappears, otherwise a
// rerun of the dependent steps.
void CasRFEmitter::SetEnvironment(CasRFEnvironment* environment)
{
    if (environment == m_environment) return;
    if ((environment == nullptr) != (m_environment == nullptr)) m_changes |= F_VOICES;
    m_environment = environment;
    if (environment != nullptr) {
        if (m_listener != nullptr) CommitListenerSteps(1);
        CommitEnvironmentSteps(1);
    }
}

// Like the other setters, this only stores the value and marks steps; nothing is computed until
// Commit. The flag is reduced to 0 or 1 first, so that two different nonzero values do not count
// as a change.
void CasRFEmitter::SetEgocentric(int on)
{
    const ULONG v = on != 0 ? 1 : 0;
    if (v == m_egocentric) return;
    m_egocentric = v;
    m_changes |= F_POSITION | F_DOPPLER;
}

void CasRFEmitter::SetReferenceDistance(float d)
{
    if (d == m_referenceDistance) return;
    m_referenceDistance = d;
    m_changes |= F_POSITION | F_RVB1;
}

void CasRFEmitter::SetDirect(float level)
{
    if (level == m_direct) return;
    m_direct = level;
    // F_RVB1 is marked too because its room level includes the direct level.
    m_changes |= F_DIRECT | F_RVB1;
}

void CasRFEmitter::SetRolloffFactor(float f)
{
    if (f == m_rolloffFactor) return;
    m_rolloffFactor = f;
    m_changes |= F_DISTANCE | F_RVB1;
}

void CasRFEmitter::SetPosition(RF3DVECTOR p)
{
    if (Equal(p, m_position)) return;
    m_position = p;
    m_changes |= F_POSITION;
}

void CasRFEmitter::SetVelocity(RF3DVECTOR v)
{
    if (Equal(v, m_velocity)) return;
    m_velocity = v;
    m_changes |= F_DOPPLER;
}

void CasRFEmitter::SetConeOrientation(RF3DVECTOR v)
{
    if (Equal(v, m_coneOrientation)) return;
    m_coneOrientation = v;
    // The bit stays pending while the step mask leaves F_CONE out, and takes effect once the cone
    // becomes active.
    m_changes |= F_CONE;
}

void CasRFEmitter::SetRoomAuto(int on)
{
    const ULONG v = on != 0 ? 1 : 0;
    if (v == m_roomAuto) return;
    m_roomAuto = v;
    // F_ROOMDECAY and F_CONESETUP both read this flag, so both are redone.
    m_changes |= F_ROOMDECAY | F_CONESETUP;
}

void CasRFEmitter::SetRVB1ReverbMix(float m)
{
    if (m == m_rvb1ReverbMix) return;
    m_rvb1ReverbMix = m;
    m_changes |= F_RVB1 | F_ROOM;
}

// Bits 2 and 3 each add a voice per source and bit 0 doubles the sum: flags 0xD give 4, so 256
// voices allow 64 sources. With neither bit 2 nor 3 the divisor is 0 and there is no limit.
ULONG CasRFEmitter::MaxCount(CasEnvAudioDevice* engine, ULONG flags)
{
    const ULONG divisor = (((flags >> 3) & 1) + ((flags >> 2) & 1)) * ((flags & 1) + 1);
    return divisor == 0 ? 0xFFFFFFFFUL : engine->Caps().Voices / divisor;
}

// ---------------------------------------------------------------------------
// Helpers

bool CasRFEmitter::EmulationMode() const { return m_environment != nullptr && m_environment->m_emulation != 0; }

// Uses the coefficients set by F_HFCONV: a quadratic for references above 5000 Hz, otherwise two
// straight pieces that meet at m_hfA. At exactly 5000 Hz the second form returns x unchanged.
float CasRFEmitter::ConvertHFto5kHz(float x) const
{
    if (m_hfConvert != 0) return x * (m_hfB + x * m_hfA);
    return x > m_hfA ? x * m_hfB : x + m_hfC;
}

ULONG CasRFEmitter::Convert5kHzToRawQ7xLPFilter(float x)
{
    if (x >= 0.0f) return 0xFFFF;
    if (x > -6.0f) return ULONG(x * 2179.0f + 65535.0f);
    // The piece reaches zero just past -67.25, and the bound keeps a negative value out of the
    // unsigned conversion. At -10 the result is 49035.
    if (x > -67.25f) return ULONG(x * 856.5f + 57600.0f);
    return 0;  // NaN too
}

float CasRFEmitter::ConeAngleArcCosine(float q) const
{
    // The factor turns radians into degrees and doubles them, to match cone angles given as full
    // openings: q = 0 gives 180.
    float a = float(CasRFMath::Acos(q)) * 114.59156f;
    if (a < 0.0f) a += 360.0f;
    if (a > 360.0f) a -= 360.0f;
    return a;
}

// Averages the cone over all directions for the room. The two angles are blended by the outside
// power p; a blended angle of 0 gives c = 1 and the whole outside level, one of 360 gives c = -1
// and 0 dB.
float CasRFEmitter::RoomCone(float x) const
{
    if (x == 0.0f) return 0.0f;
    const float p = dB2Pow(x);
    const float k = (float(m_outsideAngle) * p + float(m_insideAngle)) / (p + 1.0f);
    const float c = float(CasRFMath::Cos(k * kPi / 360.0f));
    return Pow2dB(((c + 1.0f) * p + (1.0f - c)) * 0.5f);
}

// The two estimates agree at ratio 1. For ratio 1.5 and a low-frequency ratio of 0.25 the second
// wins, with 0.75 against 0.375.
float CasRFEmitter::Occlusion(float ratio) const
{
    if (m_occlusion == 0.0f) return 0.0f;
    return m_occlusion * Max(ratio * m_occlusionLFRatio, ratio + m_occlusionLFRatio - 1.0f);
}

// The ratio is remembered even without a source, since the hysteresis tests compare with it.
void CasRFEmitter::SetPitch(float ratio)
{
    m_dopplerPitch = ratio;
    if (m_source != nullptr) {
        m_source->m_requestedPitch = ratio;
        m_source->Commit();
    }
}

void CasRFEmitter::CommitListener()
{
    if (m_listener != nullptr && Newer(m_listener->m_changeCounter, m_seenListener)) CommitListenerSteps(0);
}

void CasRFEmitter::CommitEnvironment()
{
    if (m_environment != nullptr && Newer(m_environment->m_changeCounter, m_seenEnvironment)) CommitEnvironmentSteps(0);
}

void CasRFEmitter::CommitListenerSteps(int force)
{
    // Force marks the steps of every stamp; otherwise only stamps newer than the last commit seen
    // count.
    for (int s = 0; s < CasRFListener::STAMPS; ++s)
        if (force || Newer(m_listener->m_stamps[s], m_seenListener)) m_changes |= kListenerSteps[s];
    m_seenListener = m_listener->m_changeCounter;
}

void CasRFEmitter::CommitEnvironmentSteps(int)
{
    // The environment has no stamps per value as the listener has, so each change reruns this
    // fixed set of steps.
    m_changes |= 0xA4174;
    if (m_listener != nullptr && m_environment->m_emulation != 0) {
        m_stepMask |= F_RVB1;
    } else {
        m_stepMask &= ~F_RVB1;
    }
    m_seenEnvironment = m_environment->m_changeCounter;
}

// Returns TRUE only when the state changes. A change also drops an outstanding stop request.
BOOL CasRFEmitter::SetPlaying(int playing)
{
    const ULONG p = playing != 0 ? 1 : 0;
    if (p == m_playing) return FALSE;
    m_stopRequested = 0;
    m_changes |= F_DIRECT | F_ROOM;
    m_playing = p;
    return TRUE;
}

// Takes the loudest channel as the volume of the source; the differences between channels come
// back in StepDirect through each SourceGain.
void CasRFEmitter::SourceVolumeChange()
{
    float largest = 0.0f;
    if (m_directTap != nullptr) {
        for (ULONG c = 0; c < m_directTap->m_channels; ++c) {
            const float g = m_directTap->Channel(c)->SourceGain;
            if (g > largest) largest = g;
        }
    }
    m_sourceVolume = Amp2dB(largest);
    m_changes |= F_DIRECT | F_ROOM;
}

void CasRFEmitter::DeleteTaps()
{
    // The panner holds the direct tap's pointer, so it is detached before the tap is destroyed.
    m_panner.SetTap(nullptr);
    m_directState = m_roomState = VOICE_NONE;
    if (m_directTap != nullptr) m_directTap->Destroy();
    if (m_roomTap != nullptr) m_roomTap->Destroy();
    m_directTap = m_roomTap = nullptr;
}

// ---------------------------------------------------------------------------
// Commit

void CasRFEmitter::Post(ULONG event)
{
    // The event is stored before the busy word is tried, so whoever holds that word finds it
    // before leaving.
    __atomic_fetch_or(&m_events, event, __ATOMIC_ACQ_REL);
    if (__atomic_exchange_n(&m_busy, 1, __ATOMIC_ACQ_REL) != 0) return;  // the running commit takes it
    FpuState fpu;                                                        // a tap callback, from the hardware
    RunSteps();
}

void CasRFEmitter::TakeEvents()
{
    // The exchange takes all events at once, so one posted during the handling stays for the next
    // call. EV_STOPPED comes after EV_PLAYING, so a stop wins when both are set.
    const ULONG events = __atomic_exchange_n(&m_events, 0, __ATOMIC_ACQ_REL);
    if (events & EV_DIRECT_TAKEN) m_directState = VOICE_TAKEN;
    if (events & EV_ROOM_TAKEN) m_roomState = VOICE_TAKEN;
    if (events & EV_STOPREQ) m_stopRequested = 1;
    if (events & EV_VOLUME) SourceVolumeChange();
    if (events & EV_PLAYING) SetPlaying(1);
    if (events & EV_STOPPED) SetPlaying(0);
}

// Returns at once if a run is in progress; the posted EV_COMMIT makes that run go round again and
// pick up the new values. TRUE therefore does not mean that the steps have finished.
BOOL CasRFEmitter::Commit()
{
    __atomic_fetch_or(&m_events, EV_COMMIT, __ATOMIC_ACQ_REL);
    if (__atomic_exchange_n(&m_busy, 1, __ATOMIC_ACQ_REL) != 0) return TRUE;
    RunSteps();
    return TRUE;
}

// Runs the steps while holding the busy word; events posted meanwhile (from
// a tap callback, possibly inside this very run) are taken before leaving.
void CasRFEmitter::RunSteps()
{
    for (;;) {
        TakeEvents();
        CommitListener();
        CommitEnvironment();
        if (m_stopRequested != 0) SetPlaying(0);
        for (ULONG pending; (pending = m_changes & m_stepMask) != 0;) {
            // Isolates the lowest set bit: pending 0x4010 gives 0x10. Steps run in bit order, and
            // one marked by an earlier step is picked up in the same loop.
            const ULONG bit = pending & (~pending + 1);
            // Cleared before the step runs, so that a step may mark itself again, as StepRoom
            // does.
            m_changes &= ~bit;
            Step(bit);
            if (__atomic_load_n(&m_events, __ATOMIC_ACQUIRE) != 0) TakeEvents();
        }
        __atomic_store_n(&m_busy, 0, __ATOMIC_RELEASE);
        // An event may arrive after the last take but before the release, while its sender still
        // saw the word busy. Checking again here keeps it from being lost; if someone else has
        // taken the word meanwhile, they handle it.
        if (__atomic_load_n(&m_events, __ATOMIC_ACQUIRE) == 0) return;
        if (__atomic_exchange_n(&m_busy, 1, __ATOMIC_ACQ_REL) != 0) return;
    }
}

void CasRFEmitter::DirectTapCallback(ULONG, ULONG code, void*, void* context)
{
    // Indexed by the tap's callback code, so the order must follow the codes.
    static const ULONG events[] = {EV_VOLUME, EV_DIRECT_TAKEN, EV_PLAYING, EV_STOPPED, EV_STOPREQ};
    if (code < sizeof(events) / sizeof(events[0])) static_cast<CasRFEmitter*>(context)->Post(events[code]);
}

void CasRFEmitter::RoomTapCallback(ULONG, ULONG code, void*, void* context)
{
    // Volume and play state are reported through the direct tap; from the room tap only the loss
    // of its voice matters.
    if (code == 1) static_cast<CasRFEmitter*>(context)->Post(EV_ROOM_TAKEN);
}

// Each case recomputes one group of values from the committed inputs and marks the steps that read
// them. The caller has already cleared the bit.
void CasRFEmitter::Step(ULONG bit)
{
    switch (bit) {
    case F_VOICES:
        StepVoices();
        break;
    case F_PRIORITY:
        if (m_directTap != nullptr) m_directTap->m_requestedPriority = m_directPriority;
        if (m_roomTap != nullptr) m_roomTap->m_requestedPriority = m_roomPriority;
        m_changes |= 0x210000;
        break;
    case F_HFCONV: {
        const float f = m_environment != nullptr ? m_environment->m_params.hfReference : 5000.0f;
        if (f > 5000.0f) {
            m_hfConvert = 1;
            m_hfA = (622000.0f / f - 59.2f) / f - 0.01304f;
            m_hfB = float(CasRFMath::Pow(0.9997, f)) * 4.4827f;
        } else {
            m_hfConvert = 0;
            m_hfA = f * -0.0012f;
            m_hfC = f == 5000.0f ? 0.0f : 17.84625f * float(CasRFMath::Log(f)) - 152.0f;
            // Chosen so that the two pieces of ConvertHFto5kHz meet: m_hfA times m_hfB equals
            // m_hfA + m_hfC.
            m_hfB = m_hfC / m_hfA + 1.0f;
        }
        m_changes |= 0x108000;
        break;
    }
    case F_RADIUS:
        if (m_listener != nullptr)
            m_panner.SetMinimumRadius(m_listener->m_c.panningRadius / Max(m_listener->m_c.distanceFactor, kTiny));
        m_changes |= F_POSITION;
        break;
    case F_SPEED:
        // Speed of sound in the listener's distance units: a distance factor of 2 gives 171.65
        // units per second.
        m_speedOfSound = 343.3f / Max(m_listener != nullptr ? m_listener->m_c.distanceFactor : 1.0f, kTiny);
        m_changes |= 0x440;
        break;
    case F_AIR:
        // Without a listener the distance factor is 1; without an environment there is no
        // absorption.
        m_airAbsorptionPerUnit = (m_listener != nullptr ? m_listener->m_c.distanceFactor : 1.0f) *
                                 (m_environment != nullptr ? m_environment->m_params.airAbsorptionHF : 0.0f) *
                                 m_airAbsorptionFactor;
        m_changes |= F_DISTANCE;
        break;
    case F_ROOMDECAY:
        if (m_environment != nullptr && m_environment->m_emulation == 0 && m_roomAuto != 0) {
            // A decay time covers a fall of 60 dB, so dividing by the speed gives dB per distance
            // unit: at 343.3 units per second and 1.5 s, about -0.117. The high-frequency value is
            // kept as the extra on top of this.
            const float t = -60.0f / m_speedOfSound;
            m_roomDecayPerUnit = t / m_environment->m_params.decayTime;
            m_roomHFDecayPerUnit = t / m_environment->m_hfDecayTime - m_roomDecayPerUnit;
        } else {
            m_roomDecayPerUnit = m_roomHFDecayPerUnit = 0.0f;
        }
        m_changes |= F_DISTANCE;
        break;
    case F_CONESETUP:
        // An inside angle of 360 degrees leaves no outside, so all cone terms are zero and F_CONE
        // is taken out of the mask.
        if (m_insideAngle == 360) {
            m_coneAttenuation = m_coneHFAttenuation = m_roomCone = m_roomConeHF = 0.0f;
            m_coneActive = 0;
            m_stepMask &= ~F_CONE;
        } else {
            m_roomCone = m_roomAuto ? RoomCone(m_coneOutsideLevel) : 0.0f;
            m_roomConeHF =
                m_roomHFAuto ? Min(RoomCone(m_outsideVolumeHF + m_coneOutsideLevel) - m_roomCone, 0.0f) : 0.0f;
            m_directConeLevel = m_directCone ? m_coneOutsideLevel : 0.0f;
            m_directConeHFLevel = m_directHFAuto ? m_outsideVolumeHF : 0.0f;
            // A cone that attenuates no more than the threshold is switched off. The negated test
            // sends NaN the same way.
            if (!(m_directConeLevel + m_directConeHFLevel < -m_coneThreshold)) {
                m_coneAttenuation = m_coneHFAttenuation = 0.0f;
                m_coneActive = 0;
                m_stepMask &= ~F_CONE;
            } else {
                // Dividing by 360 halves the full opening angle: 90 degrees gives the cosine of
                // 45.
                m_cosInside = float(CasRFMath::Cos(float(m_insideAngle) * kPi / 360.0f));
                m_cosOutside = float(CasRFMath::Cos(float(m_outsideAngle) * kPi / 360.0f));
                m_coneActive = 1;
                m_changes |= F_CONE;
            }
        }
        m_changes |= 0x1AD000;
        break;
    case F_POSITION:
        StepPosition();
        break;
    case F_DISTANCE:
        StepDistance();
        break;
    case F_DOPPLER:
        StepDoppler();
        break;
    case F_CONE: {
        // Cosine of the angle between the cone axis and the way to the listener; m_relative points
        // from listener to source, hence the minus. The orientation is not normalised here, so it
        // should be a unit vector.
        float q = m_distance > 0.0f ? -Dot(m_coneOrientation, m_relative) / m_distance : 1.0f;
        float t;
        // Comparing cosines spares the arc cosine except between the two angles.
        if (q >= m_cosInside) {
            t = 0.0f;
        } else if (q <= m_cosOutside) {
            t = 1.0f;
        } else {
            // With angles of 60 and 180, a full angle of 90 gives 0.25. This branch needs
            // m_cosInside above m_cosOutside, which keeps the divisor from being zero.
            t = (ConeAngleArcCosine(q) - float(m_insideAngle)) / float(m_outsideAngle - m_insideAngle);
        }
        m_coneAttenuation = t * m_directConeLevel;
        m_coneHFAttenuation = t * m_directConeHFLevel;
        m_changes |= 0x2C000;
        break;
    }
    case F_OCCLUSION:
        // Too weak an occlusion is dropped, but the cone's effect on the room still has to pass
        // through.
        if (m_occlusion + m_exclusion + m_obstruction >= -m_coneThreshold) {
            m_directOcclusion = m_directOcclusionHF = 0.0f;
            m_roomOcclusion = m_roomCone;
            m_roomOcclusionHF = m_roomConeHF;
        } else {
            m_directOcclusion = Occlusion(m_occlusionDirectRatio) + m_obstructionLFRatio * m_obstruction;
            // The filter value holds only what high frequencies lose beyond the overall level,
            // which is applied separately.
            m_directOcclusionHF = m_occlusion * m_occlusionDirectRatio + m_obstruction - m_directOcclusion;
            const float r = Occlusion(m_occlusionRoomRatio) + m_exclusionLFRatio * m_exclusion;
            // Cone and occlusion are not added for the room; the stronger of the two counts.
            m_roomOcclusion = Min(m_roomCone, r);
            m_roomOcclusionHF =
                Min(m_roomConeHF + m_roomCone, m_occlusion * m_occlusionRoomRatio + m_exclusion) - m_roomOcclusion;
        }
        m_changes |= 0x1AC000;
        break;
    case F_BALANCE:
        // Only a plain mono voice without a listener is balanced by its sends: 0.25 gives 0.75 and
        // 1. Stereo balance is applied in StepDirect.
        if (m_listener == nullptr && m_channels == 1 && m_directTap != nullptr && m_directTap->m_multichannel == 0) {
            m_directTap->SetSend(0, 12, Amount(1.0f - Max(m_balance, 0.0f)));
            m_directTap->SetSend(0, 13, Amount(1.0f + Min(m_balance, 0.0f)));
            m_changes |= F_DIRECTCOMMIT;
        }
        break;
    case F_DIRECT:
        StepDirect();
        break;
    case F_DIRECTFILTER: {
        if (m_directTap == nullptr) break;
        const float h = m_airAbsorption + m_directOcclusionHF + m_coneHFAttenuation + m_directHF;
        // The panner's elevation term is added after the conversion, so it must already be on the
        // 5 kHz scale.
        const ULONG raw = Convert5kHzToRawQ7xLPFilter(ConvertHFto5kHz(h) + m_elevation);
        const ULONG n = m_directTap->SelectedChannels();
        for (ULONG c = 0; c < n; ++c) m_directTap->Channel(c)->Filter = raw;
        break;
    }
    case F_DIRECTCOMMIT:
        if (m_directTap != nullptr && !m_directTap->Commit()) {
            // Only a sounding voice is reset; a taken or quiet one keeps its state.
            if (m_directState == VOICE_ON) m_directState = VOICE_NONE;
            m_playing = 0;
        }
        break;
    case F_RVB1: {
        float m = m_rvb1ReverbMix;
        // A mix of -1 asks for one derived from the scaled distance: 0.2 at distance zero, rising
        // towards 0.75 far away.
        if (m == -1.0f) {
            m = (m_listener != nullptr ? m_listener->m_c.rolloffFactor : 0.0f) + m_rolloffFactor;
            m *= (m_clampedMinusReference + m_referenceDistance) *
                 (m_listener != nullptr ? m_listener->m_c.distanceFactor : 1.0f);
            m = (m * 0.75f + 0.8f) / (m + 4.0f);
        }
        // The mix becomes a ratio of room to direct sound, 0.5 giving about 0 dB; the small
        // constant prevents a division by zero at 1. The room then follows everything that
        // attenuates the direct path.
        m_roomDecay = Amp2dB(m / (1.0f - m + 1.1920929e-7f)) + m_directOcclusion + m_coneAttenuation +
                      m_distanceAttenuation + m_direct;
        m_roomHFDecay = 0.0f;
        m_changes |= F_ROOM;
        break;
    }
    case F_ROOMROLLOFF: {
        const float r = (m_listener != nullptr ? m_listener->m_c.roomRolloffFactor : 0.0f) + m_roomRolloffFactor;
        if (r == 0.0f || m_clampedMinusReference == 0.0f) {
            if (m_roomRolloffGain != 1.0f) {
                m_roomRolloffGain = 1.0f;
                m_roomRolloff = 0.0f;
                m_changes |= F_ROOMFILTER;
            }
        } else {
            // Rolloff 1 at distance 10 with reference 1 gives a gain divisor of 10, or -20 dB.
            const float g = r * m_clampedMinusReference / m_referenceDistance + 1.0f;
            // The product form accepts a change in either direction only beyond the hysteresis
            // factor, so small movements do not touch the tap.
            if (Max(g, m_roomRolloffGain) > Min(g, m_roomRolloffGain) * m_gainHysteresis) {
                m_roomRolloffGain = g;
                m_roomRolloff = -Amp2dB(g);
                m_changes |= F_ROOMFILTER;
            }
        }
        break;
    }
    case F_ROOM:
        StepRoom();
        break;
    case F_ROOMFILTER: {
        if (m_roomTap == nullptr) break;
        // The room path has its own occlusion and decay terms and no elevation.
        const float h = m_airAbsorption + m_roomOcclusionHF + m_roomHFDecay + m_roomHF;
        const ULONG raw = Convert5kHzToRawQ7xLPFilter(ConvertHFto5kHz(h));
        const ULONG n = m_roomTap->SelectedChannels();
        for (ULONG c = 0; c < n; ++c) m_roomTap->Channel(c)->Filter = raw;
        break;
    }
    case F_ROOMCOMMIT:
        if (m_roomTap != nullptr && !m_roomTap->Commit()) {
            if (m_roomState == VOICE_ON) m_roomState = VOICE_NONE;
            m_playing = 0;
        }
        break;
    default:
        break;
    }
}

void CasRFEmitter::StepVoices()
{
    // Marks everything but the lowest bit, since new taps start without any of the computed
    // levels.
    m_changes = 0xFFFFFFFE;
    // With no source the method returns with this mask, so no other step runs until the voices are
    // rebuilt.
    m_stepMask = F_VOICES;
    if (m_source == nullptr) {
        DeleteTaps();
        return;
    }
    // Taps survive only while playing on hardware with fast voices; otherwise they are made anew
    // below.
    if (!((m_capsFlags & HAWAVECAPS_FASTVOICES) != 0 && m_playing != 0)) DeleteTaps();
    const float volume = m_sourceVolume;
    if (m_roomTap == nullptr) {
        // A failed creation leaves a null tap, which the later steps test for, so the source can
        // go on with the other one.
        if (FAILED(m_source->CreateTap(m_channels, m_select, 1, m_roomPriority, RoomTapCallback, this, &m_roomTap)))
            m_roomTap = nullptr;
    } else {
        m_roomTap->Commit();
    }
    ULONG count = 0;
    if (m_roomTap != nullptr) {
        const ULONG n = m_roomTap->SelectedChannels();
        for (ULONG c = 0; c < n; ++c, ++count) m_roomTap->SetSend(c, 8, RFTAP_FULL);
    }
    // Shares the room level among the channels, so that more channels do not make the reverb
    // louder: 4 channels give 0.25 each.
    m_roomScale = count != 0 ? 1.0f / float(count) : 1.0f;
    // Positioned sound needs both a listener and an environment; with one missing, the fixed sends
    // below are used.
    const bool threeD = m_listener != nullptr && m_environment != nullptr;
    if (m_directTap == nullptr) {
        if (FAILED(m_source->CreateTap(m_channels, m_select, threeD ? 1 : 4, m_directPriority, DirectTapCallback, this,
                                       &m_directTap)))
            m_directTap = nullptr;
    } else {
        m_directTap->Commit();
    }
    if (threeD) {
        m_directScale = m_roomScale;
        m_panner.SetTap(m_directTap);
        // Zero makes the hysteresis tests pass for any positive value, so the first computed gains
        // and pitch are taken however close they are to 1.
        m_distanceGain = m_roomRolloffGain = 0.0f;
        m_dopplerPitch = 0.0f;
        m_stepMask |= 0x39D106;
        if (EmulationMode()) m_stepMask |= F_RVB1;
    } else {
        if (m_directTap != nullptr) {
            if (m_directTap->m_multichannel != 0) {
                ULONG c = 0;
                // b walks the selection bits while c counts the selected ones: with bits 0 and 2
                // set, channel 1 uses row 2.
                for (ULONG b = 0; b < 18 && c < m_directTap->m_channels; ++b) {
                    if ((m_select & (1UL << b)) == 0) continue;
                    for (const McsSend& s : sm_mcsInfo[b])
                        if (s.send != RFTAP_NOSEND) m_directTap->SetSend(c, s.send, s.amount);
                    ++c;
                }
            } else if (m_channels == 2) {
                m_directTap->SetSend(0, 12, RFTAP_FULL);
                m_directTap->SetSend(1, 13, RFTAP_FULL);
            }
        }
        m_directScale = 1.0f;
        // StepDirect and StepRoom still add these terms, so values left from positioned use must
        // be cleared.
        m_distanceAttenuation = m_coneAttenuation = m_coneHFAttenuation = 0.0f;
        m_directOcclusion = m_directOcclusionHF = m_airAbsorption = m_roomRolloff = 0.0f;
        m_roomDecay = m_roomHFDecay = m_roomOcclusion = m_roomOcclusionHF = m_elevation = 0.0f;
        m_stepMask |= 0x39E002;
    }
    // The taps' creation notifications must not change the volume here.
    m_sourceVolume = volume;
    __atomic_fetch_and(&m_events, ~EV_VOLUME, __ATOMIC_ACQ_REL);
}

void CasRFEmitter::StepPosition()
{
    const RF3DVECTOR origin = m_listener != nullptr ? m_listener->m_c.position : RF3DVECTOR{0, 0, 0};
    // An egocentric position is already relative to the listener.
    m_relative = m_egocentric ? m_position
                              : RF3DVECTOR{m_position.x - origin.x, m_position.y - origin.y, m_position.z - origin.z};
    const float length = Magnitude(m_relative);
    // Written as a negation so that a NaN length also lands here.
    if (!(length > 0.0f)) {
        // At the listener (or nowhere): no direction, no distance terms.
        m_distance = 0.0f;
        m_panner.SetPosition({0, 0, 0}, 0.0f);
        if (m_panner.m_tap != nullptr && m_panner.m_changed) m_panner.Update();
        if (Max(m_dopplerPitch, 1.0f) > Min(m_dopplerPitch, 1.0f) * m_pitchHysteresis) SetPitch(1.0f);
        // The minimum distance stands in for the clamped distance, as it would for a source very
        // close by.
        m_clampedMinusReference = m_minDistance - m_referenceDistance;
        m_distanceGain = m_roomRolloffGain = 1.0f;
        m_distanceAttenuation = m_roomRolloff = m_roomDecay = m_roomHFDecay = m_airAbsorption = 0.0f;
        m_coneAttenuation = m_coneHFAttenuation = m_elevation = 0.0f;
        m_stepMask &= 0xFFFBF107;
        m_changes |= 0x1BC000;
        return;
    }
    m_distance = length;
    // Only the panner works in the listener's frame.
    RF3DVECTOR panned = m_relative;
    if (m_listener != nullptr && !m_egocentric && m_listener->m_c.identity == 0)
        panned = Rotate(m_listener->m_c.orientation, m_relative);
    m_panner.SetPosition(panned, length);
    if (m_panner.m_tap != nullptr && m_panner.m_changed) m_panner.Update();
    if (m_panner.m_elevation != m_elevation) {
        m_elevation = m_panner.m_elevation;
        m_changes |= F_DIRECTFILTER;
    }
    // The minimum is applied last, so it wins if the two limits cross.
    const float d = Max(Min(length, m_maxDistance), m_minDistance);
    m_clampedMinusReference = d - m_referenceDistance;
    // F_CONE is enabled only while the cone setup has found an audible cone.
    const ULONG cone = m_coneActive ? ULONG(F_CONE) : 0UL;
    // At exactly the reference distance the terms have known neutral values, so they are set
    // directly.
    if (m_clampedMinusReference == 0.0f) {
        m_distanceGain = m_roomRolloffGain = 1.0f;
        m_airAbsorption = m_roomDecay = m_roomHFDecay = m_distanceAttenuation = m_roomRolloff = 0.0f;
        m_stepMask = (m_stepMask & 0xFFFBFD9F) | 0x498 | cone;
        m_changes |= 0x1BCC00;
    } else {
        m_stepMask |= 0x406F8 | cone;
        m_changes |= 0x1FCE00;
    }
}

// The rolloff scales the distance beyond the reference, and absorption, decay and attenuation all
// follow from that product. With rolloff 1, distance 10 and reference 1, e is 9, g is 10 and the
// attenuation -20 dB.
void CasRFEmitter::StepDistance()
{
    const float e =
        ((m_listener != nullptr ? m_listener->m_c.rolloffFactor : 0.0f) + m_rolloffFactor) * m_clampedMinusReference;
    m_airAbsorption = e * m_airAbsorptionPerUnit;
    m_roomDecay = e * m_roomDecayPerUnit;
    m_roomHFDecay = e * m_roomHFDecayPerUnit;
    const float g = e / m_referenceDistance + 1.0f;
    // Only the attenuation has hysteresis; the other terms follow every change.
    if (Max(g, m_distanceGain) > Min(g, m_distanceGain) * m_gainHysteresis) {
        m_distanceGain = g;
        m_distanceAttenuation = -Amp2dB(g);
    }
    m_changes |= 0x1AC000;
}

// Projects both velocities on the line from listener to source. At a speed of 343.3, a source
// receding at 34.33 gives 343.3 / 377.63, or about 0.91.
void CasRFEmitter::StepDoppler()
{
    const float f = (m_listener != nullptr ? m_listener->m_c.dopplerFactor : 0.0f) + m_dopplerFactor;
    const float v = (m_listener != nullptr ? m_listener->m_c.dopplerVelocity : 1.0f) * m_speedOfSound;
    float ratio = 1.0f;
    if (f != 0.0f && v != 0.0f && m_distance > 0.0f) {
        const RF3DVECTOR zero = {0, 0, 0};
        float listenerPart = 0.0f, sourcePart = 0.0f;
        // The listener's own movement does not count for a source that moves with it.
        if (!m_egocentric && m_listener != nullptr && !Equal(m_listener->m_c.velocity, zero))
            listenerPart = Dot(m_listener->m_c.velocity, m_relative) * f / m_distance;
        if (!Equal(m_velocity, zero)) sourcePart = Dot(m_velocity, m_relative) * f / m_distance;
        const float a = listenerPart + v, b = sourcePart + v;
        if (a != b && b != 0.0f) ratio = Min(Max(a / b, m_minPitch), m_maxPitch);
    }
    if (!(ratio == ratio)) ratio = 1.0f;
    if (Max(ratio, m_dopplerPitch) > Min(ratio, m_dopplerPitch) * m_pitchHysteresis) SetPitch(ratio);
}

// Needs a direct tap; StepDirect checks for one before calling. The dirty bits mark the channels
// whose amount has changed.
void CasRFEmitter::SetDirectChannels(ULONG amount)
{
    const ULONG n = m_directTap->SelectedChannels();
    for (ULONG c = 0; c < n; ++c) {
        m_directTap->Channel(c)->DesiredDirect = amount;
        m_directTap->m_dirtyChannels |= 1UL << c;
    }
}

void CasRFEmitter::StepDirect()
{
    float level = m_playing ? m_directOcclusion + m_coneAttenuation + m_distanceAttenuation + m_direct : kSilent;
    if (EmulationMode()) {
        // In emulation mode neither path can exceed 0 dB, so the excess is taken off the other
        // one: a direct level of 3 lowers the room by 3. It is measured before the room's own cut
        // is added, so the exchange comes to rest.
        const float e = level > 0.0f ? -level : 0.0f;
        if (e != m_emulationDirect) {
            m_emulationDirect = e;
            m_changes |= F_ROOM;
        }
        level += m_emulationRoom;
    }
    level += m_sourceVolume;
    level = Min(Max(level, m_minDirect), m_maxDirect);
    if (m_listener != nullptr) level += m_listener->m_c.level;
    m_changes |= F_DIRECTCOMMIT;
    if (m_directTap == nullptr) return;
    // The off threshold while the voice sounds: a quiet voice keeps its tap
    // switched on, so the tap's own state cannot tell.
    const float threshold = m_directState == VOICE_ON ? m_directOff : m_directOn;
    // A NaN level counts as quiet. The amounts go to zero while the tap itself remains.
    if (!(level >= threshold)) {
        SetDirectChannels(0);
        m_directState = m_playing ? VOICE_QUIET : VOICE_NONE;
        m_stepMask &= ~F_DIRECTFILTER;
        return;
    }
    m_directTap->m_requestedVoiceState = RFTAP_VOICE_ON;
    m_stepMask |= F_DIRECTFILTER;
    m_directState = VOICE_ON;
    // The source volume was added for the threshold test and comes off again, because each
    // channel's SourceGain carries it below.
    const float a = dB2Amp(level - m_sourceVolume) * m_directScale;
    if (m_directTap->m_multichannel != 0) {
        const ULONG n = m_directTap->SelectedChannels();
        for (ULONG c = 0; c < n; ++c) {
            m_directTap->Channel(c)->DesiredDirect = Amount(m_directTap->Channel(c)->SourceGain * a);
            m_directTap->m_dirtyChannels |= 1UL << c;
        }
    } else if (m_channels == 1 && (m_select & 0x5) != 0 && m_directTap->m_channels >= 1) {
        // For mono the source volume is that channel's own gain, so the full level is used without
        // SourceGain.
        m_directTap->Channel(0)->DesiredDirect = Amount(dB2Amp(level));
        m_directTap->m_dirtyChannels |= 1;
    } else if (m_channels == 2 && m_directTap->m_channels >= 2) {
        // Balance only lowers the far side: 0.5 halves channel 0 and leaves channel 1 unchanged.
        m_directTap->Channel(0)->DesiredDirect =
            Amount(m_directTap->Channel(0)->SourceGain * (1.0f - Max(m_balance, 0.0f)) * a);
        m_directTap->Channel(1)->DesiredDirect =
            Amount(m_directTap->Channel(1)->SourceGain * (1.0f + Min(m_balance, 0.0f)) * a);
        m_directTap->m_dirtyChannels |= 0x3;
    }
}

void CasRFEmitter::StepRoom()
{
    float level = m_playing ? m_roomOcclusion + m_roomDecay + m_roomRolloff + m_room : kSilent;
    if (EmulationMode()) {
        if (m_listener == nullptr) level -= m_rvb1ReverbMix == -1.0f ? 10.0f : 14.0f;
        const float e = level > 0.0f ? -level : 0.0f;
        if (e != m_emulationRoom) {
            m_emulationRoom = e;
            m_changes |= F_DIRECT | F_ROOM;
            // The step has marked itself again; on the next run e matches and the level is set.
            return;
        }
        level += m_emulationDirect;
    }
    // The room path is capped at 0 dB before the volume of the source is applied.
    level = Min(level, 0.0f) + m_sourceVolume;
    level = Min(Max(level, m_minRoom), m_maxRoom);
    if (m_listener != nullptr) level += m_listener->m_c.level;
    m_changes |= F_ROOMCOMMIT;
    if (m_roomTap == nullptr) return;
    // Separate on and off thresholds keep a level near the limit from switching the voice back and
    // forth.
    const float threshold = m_roomState == VOICE_ON ? m_roomOff : m_roomOn;
    const ULONG n = m_roomTap->SelectedChannels();
    if (!(level >= threshold)) {
        for (ULONG c = 0; c < n; ++c) {
            m_roomTap->Channel(c)->DesiredDirect = 0;
            m_roomTap->m_dirtyChannels |= 1UL << c;
        }
        m_roomState = m_playing ? VOICE_QUIET : VOICE_NONE;
        m_stepMask &= ~F_ROOMFILTER;
        return;
    }
    m_stepMask |= F_ROOMFILTER;
    // All room channels get the same amount, scaled by their number; differences between channels
    // do not matter here.
    const ULONG a = Amount(dB2Amp(level) * m_roomScale);
    for (ULONG c = 0; c < n; ++c) {
        m_roomTap->Channel(c)->DesiredDirect = a;
        m_roomTap->m_dirtyChannels |= 1UL << c;
    }
    m_roomTap->m_requestedVoiceState = RFTAP_VOICE_ON;
    m_roomState = VOICE_ON;
}
