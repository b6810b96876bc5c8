// CasRFEnvironment and CRFFX: environments and the engine's reverb
// attachment to the plug-ins.
#include <string.h>

#include "roomfx.h"

using namespace RFMATH;

namespace {

// Stands in for the reciprocal of zero in conversion code 3, so that a zero field gives the
// plug-in the largest finite float instead of an infinity.
const float kFloatMax = 3.4028235e38f;
const ULONG kMixerInfoHeader = 20;  // FXHEXINFOID_Mixer: size, entry index, then 28-byte entries
const ULONG kMixerInfoEntry = 28;
// Bounds both the allocation and the arithmetic in _GetReverbReturnLevelId. With 0x10000 bytes the
// index must be below 2339, so the largest end offset is 20 + 28 * 2339 = 65512 and cannot wrap.
const ULONG kMixerInfoMax = 0x10000;

// The scaled items of SetEnvironmentSize: their field and scale flag.
struct ScaledItem {
    // The item's bit in the caller's selection mask, both when asking and when reporting what
    // changed.
    ULONG bit;
    size_t field;
    // Byte offset of the LONG that switches scaling on for this item; field is the byte offset of
    // the float being scaled.
    size_t flag;
};
// The order is part of the contract: entry k shares its index with m_sizeRef[k], results[k] and
// the pair limits->v[2k], v[2k + 1]. SetEnvironmentSize also addresses entries 0 to 3 by number,
// so a reordering must change all of these together.
const ScaledItem kScaled[7] = {
    {CasRFEnvironment::SIZE_DECAY, offsetof(RFENVREVERBPARAM, decayTime), offsetof(RFENVREVERBPARAM, decayTimeScale)},
    {CasRFEnvironment::SIZE_REFLECTIONS, offsetof(RFENVREVERBPARAM, reflections),
     offsetof(RFENVREVERBPARAM, reflectionsScale)},
    {CasRFEnvironment::SIZE_REFLECTIONS_DELAY, offsetof(RFENVREVERBPARAM, reflectionsDelay),
     offsetof(RFENVREVERBPARAM, reflectionsDelayScale)},
    {CasRFEnvironment::SIZE_REVERB, offsetof(RFENVREVERBPARAM, reverb), offsetof(RFENVREVERBPARAM, reverbScale)},
    {CasRFEnvironment::SIZE_REVERB_DELAY, offsetof(RFENVREVERBPARAM, reverbDelay),
     offsetof(RFENVREVERBPARAM, reverbDelayScale)},
    {CasRFEnvironment::SIZE_ECHO, offsetof(RFENVREVERBPARAM, echoTime), offsetof(RFENVREVERBPARAM, echoTimeScale)},
    {CasRFEnvironment::SIZE_MODULATION, offsetof(RFENVREVERBPARAM, modulationTime),
     offsetof(RFENVREVERBPARAM, modulationTimeScale)},
};

// Nothing checks T against the member at that offset: the value fields must be read as float and
// the scale flags as LONG.
template <class T>
T* At(RFENVREVERBPARAM* p, size_t offset)
{
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(p) + offset);
}

// The maximum comes before the minimum, as in the limits table. The minimum is applied last and
// wins if the two cross, and a NaN passes through because both comparisons fail.
float Clamp(float v, float maximum, float minimum)
{
    if (v > maximum) v = maximum;
    if (v < minimum) v = minimum;
    return v;
}

// Word k of the parameters as a float, whatever its type.
float FieldAsFloat(const RFENVREVERBPARAM* p, ULONG k)
{
    // Indexing by word works because the parameters are treated as a run of 4-byte members, with
    // the integers starting at RFENV_FIRST_INTEGER.
    const ULONG* words = reinterpret_cast<const ULONG*>(p);
    if (k >= RFENV_FIRST_INTEGER) return float(LONG(words[k]));
    float f;
    // Copies the bits. A cast from the ULONG would convert its numeric value and give a different
    // float.
    memcpy(&f, &words[k], 4);
    return f;
}
// The fraction is dropped toward zero, so 1.9 gives 1. A NaN, the one value unequal to itself,
// gives 0 instead of an undefined conversion.
LONG FieldAsInteger(const RFENVREVERBPARAM* p, ULONG k)
{
    if (k >= RFENV_FIRST_INTEGER) return reinterpret_cast<const LONG*>(p)[k];
    const float f = FieldAsFloat(p, k);
    return f == f ? LONG(f) : 0;
}
// Converts to the word's own type, so a plug-in may report as float a value that is kept here as
// an integer, and the other way round through StoreInteger.
void StoreFloat(RFENVREVERBPARAM* p, ULONG k, float f)
{
    ULONG* words = reinterpret_cast<ULONG*>(p);
    if (k >= RFENV_FIRST_INTEGER) {
        reinterpret_cast<LONG*>(words)[k] = f == f ? LONG(f) : 0;
    } else {
        memcpy(&words[k], &f, 4);
    }
}
void StoreInteger(RFENVREVERBPARAM* p, ULONG k, LONG v)
{
    if (k >= RFENV_FIRST_INTEGER) {
        reinterpret_cast<LONG*>(p)[k] = v;
    } else {
        StoreFloat(p, k, float(v));
    }
}

// A parameter's type (the first word of its information) and, when asked,
// its value.
HRESULT ReadParam(IPluginParameterSet* set, ULONG index, ULONG* type, PARAM_VALUE* value)
{
    PARAM_INFO info = {};
    HRESULT hr = set->GetInfo(index, &info);
    if (SUCCEEDED(hr) && value != nullptr) hr = set->GetValue(index, value);
    if (FAILED(hr)) return hr;
    // The type is written on success alone, so callers must test the result before they look at
    // it.
    memcpy(type, info.Data, 4);
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The speaker table's plug-in side.

void CRFPanningTable::CalibrateSpeakers(CRFFX* fx)
{
    // The defaults come first, and measured angles are then laid over them. Without a speaker
    // plug-in GetSpeakerAngles returns an empty mask, which is how _StopSpeakerCalibration brings
    // the table back to its defaults.
    ResetToDefaults();
    UpdateSpeakerCalibration(fx);
}

void CRFPanningTable::UpdateSpeakerCalibration(CRFFX* fx)
{
    if (fx == nullptr) return;
    // Bits 0, 1, 4 and 5. GetSpeakerAngles may write one angle per requested bit, so the mask must
    // not hold more bits than angles has elements.
    ULONG mask = 0x33;
    float angles[4] = {};
    // The mask comes back reduced to the speakers found, with the angles packed in ascending bit
    // order. If bits 0 and 4 are found, they fill angles[0] and angles[1].
    fx->GetSpeakerAngles(&mask, angles);
    ApplySpeakerAngles(mask, angles, 4);
}

// ---------------------------------------------------------------------------
// CasRFEnvironment

CasRFEnvironment::CasRFEnvironment()
{
    // The values are positional and must follow the member order of RFENVREVERBPARAM, with the
    // integer words at the end.
    m_params = {-10.0f, -1.0f, 0.0f, 1.49f, 0.83f, 1.0f,   -26.02f, 0.007f, 90.0f, 1.0f,  2.0f,
                0.011f, 90.0f, 1.0f, 7.5f,  1.0f,  -0.05f, 5000.0f, 250.0f, 0.0f,  0.25f, 0.0f,
                0.25f,  1,     1,    1,     1,     1,      0,       0,      1};
    // Each reference pairs a value with the size at which it holds. The 7.5 here must match the
    // environment size in the defaults above, or the first resize would start from the wrong base.
    for (ULONG k = 0; k < 7; ++k) m_sizeRef[k] = {*_ScaledField(k), 7.5f};
}

CasRFEnvironment::~CasRFEnvironment()
{
    // A null m_fx means that Init attached nothing or undid its attachment, so there is nothing to
    // take back.
    if (m_fx == nullptr) return;
    if (m_primary) {
        // Another environment may have become the primary since, and its registration must stay.
        if (m_fx->Primary() == this) m_fx->SetPrimary(nullptr);
    } else {
        m_fx->DetachEnvironment(this);
        m_engine->RemoveEnvironment(this);
    }
}

float* CasRFEnvironment::_ScaledField(ULONG k) { return At<float>(&m_params, kScaled[k].field); }

// The primary should be set up before the others: _AttachFX refuses to take the plug-in while
// CRFFX has no primary to hold the plug-in's former settings. The primary itself is not marked for
// writing, since its parameters are read from the plug-in.
HRESULT CasRFEnvironment::Init(CasEnvAudioDevice* engine, int primary)
{
    m_engine = engine;
    m_primary = primary;
    CRFFXHMgr* finder = engine->Finder();
    if (engine->IsRVBSupport(-1) && finder != nullptr) {
        m_fx = finder->ReverbAttachment();
        if (primary) {
            m_fx->SetPrimary(this);
            m_changes |= RFENV_TELL_EMITTERS;
            return S_OK;
        }
        // Without a reverb plug-in the environment still serves its
        // emitters; it is listed so that a later plug-in attaches to it.
        m_fx->AttachEnvironment(this);
        HRESULT hr = engine->AddEnvironment(this);
        if (FAILED(hr)) {
            m_fx->DetachEnvironment(this);
            // A null m_fx keeps the destructor from detaching a second time.
            m_fx = nullptr;
            return hr;
        }
        m_changes |= RFENV_WRITE_PLUGIN | RFENV_TELL_EMITTERS;
        return S_OK;
    }
    if (primary) {
        m_changes |= RFENV_TELL_EMITTERS;
        return Commit();
    }
    return S_OK;
}

// k is the item's index in kScaled. Setting the flag to the value it already has changes nothing,
// and in particular keeps the old reference.
void CasRFEnvironment::_SetScale(LONG* flag, ULONG k, int on)
{
    if (*flag == on) return;
    *flag = on;
    // Switching scaling on makes the present value and size the new reference, so the next resize
    // continues from here without a jump. Switching it off leaves the reference alone, as scaleOn
    // then ignores the item.
    if (on != 0) m_sizeRef[k] = {*_ScaledField(k), m_params.environmentSize};
    m_changes |= RFENV_WRITE_PLUGIN;
}

// Turns a direction vector into a horizontal angle in degrees and a spread. For (0.5, 0, 0.5) the
// angle is 45 and the length 0.707, so the spread is about 0.293; a unit vector in the horizontal
// plane gives 0 and a zero vector 1.
void CasRFEnvironment::_SetPan(RF3DVECTOR v, RF3DVECTOR* stored, RF3DVECTOR* applied, float* angle, float* spread)
{
    const float square = v.x * v.x + v.y * v.y + v.z * v.z;
    // Longer vectors are cut to unit length, which keeps the spread from going negative.
    if (square > 1.0f) {
        const float length = float(CasRFMath::Sqrt(square));
        v = {v.x / length, v.y / length, v.z / length};
    }
    if (Equal(v, *stored)) return;
    *stored = v;
    const RF3DVECTOR p = {v.x, 0.0f, v.z};
    const float dx = p.x - applied->x, dz = p.z - applied->z;
    // 0.0025 is 0.05 squared: smaller horizontal moves do not reach the plug-in. The distance is
    // taken from the last applied vector and not the last stored one, so a slow drift still adds
    // up until it passes the threshold.
    if (dx * dx + dz * dz <= 0.0025f) return;
    *applied = p;
    // Handles the sideways axis without Atan2; a zero vector also lands here and gets 90.
    if (p.z == 0.0f) {
        *angle = p.x >= 0.0f ? 90.0f : -90.0f;
    } else {
        *angle = float(CasRFMath::Atan2(p.x, p.z)) * 57.29578f;
    }
    *spread = 1.0f - Magnitude(p);
    m_changes |= RFENV_WRITE_PLUGIN;
}

void CasRFEnvironment::SetReflectionsPan(RF3DVECTOR v)
{
    _SetPan(v, &m_reflectionsPan, &m_reflectionsPanApplied, &m_params.reflectionsPanAngle,
            &m_params.reflectionsPanSpread);
}

void CasRFEnvironment::SetReverbPan(RF3DVECTOR v)
{
    _SetPan(v, &m_reverbPan, &m_reverbPanApplied, &m_params.reverbPanAngle, &m_params.reverbPanSpread);
}

// On entry selection names the items to scale, on return those whose value really changed. The
// limits hold a maximum and then a minimum per item, and results is written just for changed
// items, so its other elements keep what the caller had there.
void CasRFEnvironment::SetEnvironmentSize(float size, ULONG* selection, const RFENVPARAMMAXMIN* limits, float* results)
{
    // The request is saved before the output is cleared, so that the early return below reports no
    // changes.
    const ULONG asked = selection != nullptr ? *selection : 0;
    if (selection != nullptr) *selection = 0;
    if (size == m_params.environmentSize || limits == nullptr) return;
    ULONG done = 0;
    const float oldSize = m_params.environmentSize;
    // An item moves if the caller asked for it and its own scale flag is on.
    auto scaleOn = [&](ULONG k) { return (asked & kScaled[k].bit) != 0 && *At<LONG>(&m_params, kScaled[k].flag) != 0; };
    // Clamps first and compares afterwards, so an item already held at its limit is not reported
    // as changed.
    auto store = [&](ULONG k, float v) {
        v = Clamp(v, limits->v[2 * k], limits->v[2 * k + 1]);
        float* field = _ScaledField(k);
        if (v != *field) {
            *field = v;
            done |= kScaled[k].bit;
            if (results != nullptr) results[k] = v;
        }
    };
    // Scales from the reference and not from the current value, so clamping and rounding do not
    // build up over many resizes. A decay time of 1.49 at size 7.5 becomes 2.98 at size 15.
    auto linear = [&](ULONG k, float s) { return s * m_sizeRef[k].value / m_sizeRef[k].size; };

    const bool decayScaled = scaleOn(0);
    if (decayScaled) {
        const float before = m_params.decayTime;
        store(0, linear(0, size));
        // Commit derives m_hfDecayTime from the decay time, so the emitters need a new notice when
        // it moves.
        if (m_params.decayTime != before) m_changes |= RFENV_TELL_EMITTERS;
    }
    // Levels fall as the room grows, by the size ratio in dB; this one also needs the reflections
    // delay's scale flag to be on.
    if (scaleOn(1) && m_params.reflectionsDelayScale != 0)
        store(1, m_sizeRef[1].value - Amp2dB(size / m_sizeRef[1].size));
    if (scaleOn(2)) store(2, linear(2, size));
    if (scaleOn(3)) {
        if (!decayScaled) {
            store(3, m_sizeRef[3].value - 1.5f * Amp2dB(size / m_sizeRef[3].size));
        } else {
            // The reverb falls by 1 per dB of size while the decay time still
            // grows with it, by 1.5 once the decay time is held at its
            // maximum; the crossing size becomes the reference.
            const float decayMax = limits->v[0];
            // Compares the unclamped decay times, because the stored one stops at the maximum and
            // could not show which side a size lies on.
            const bool oldAbove = linear(0, oldSize) > decayMax;
            const bool newAbove = linear(0, size) > decayMax;
            if (oldAbove && newAbove) {
                store(3, m_sizeRef[3].value - 1.5f * Amp2dB(size / m_sizeRef[3].size));
            } else {
                if (oldAbove || newAbove) {
                    // The size at which the linear decay time reaches its maximum. With a
                    // reference of 1.49 at size 7.5 and a maximum of 20 it is 20 * 7.5 / 1.49,
                    // about 100.7.
                    const float s = decayMax * m_sizeRef[0].size / m_sizeRef[0].value;
                    // The slope of the side being left, used to get from the old reference to the
                    // crossing.
                    const float k = oldAbove ? 1.5f : 1.0f;
                    const float atCrossing =
                        Clamp(m_sizeRef[3].value - k * Amp2dB(s / m_sizeRef[3].size), limits->v[6], limits->v[7]);
                    // The reference moves for good, so later resizes on the new side start at the
                    // crossing with that side's slope.
                    m_sizeRef[3] = {atCrossing, s};
                    store(3, atCrossing);
                }
                // The slope of the side the new size is on. It also covers the case where both
                // sizes lie below the crossing, which keeps the existing reference.
                const float k = newAbove ? 1.5f : 1.0f;
                store(3, m_sizeRef[3].value - k * Amp2dB(size / m_sizeRef[3].size));
            }
        }
    }
    for (ULONG k = 4; k < 7; ++k)
        if (scaleOn(k)) store(k, linear(k, size));
    m_changes |= RFENV_WRITE_PLUGIN;
    // The new size is stored even when no item was scaled, and after the scaling, which needed the
    // old one.
    m_params.environmentSize = size;
    if (selection != nullptr) *selection = done;
}

BOOL CasRFEnvironment::Commit()
{
    HRESULT last = S_OK;
    if ((m_changes & RFENV_WRITE_PLUGIN) != 0 && m_fx != nullptr) {
        last = m_fx->SetEnvReverb(&m_params, 1);
        // The mark goes before the result is tested: after a failed write it takes another change
        // to write again, while a pending notice to the emitters stays marked.
        m_changes &= ~RFENV_WRITE_PLUGIN;
        if (FAILED(last)) return FALSE;
    }
    if ((m_changes & RFENV_TELL_EMITTERS) != 0) {
        m_hfDecayTime = m_params.decayHFRatio * m_params.decayTime;
        if (m_params.decayHFLimit != 0 && m_params.airAbsorptionHF != 0.0f) {
            // Air absorption shortens the high-frequency decay: an absorption of -5 caps it at
            // 3.6. The zero test above keeps this from dividing by zero.
            const float limit = -18.0f / m_params.airAbsorptionHF;
            if (m_hfDecayTime > limit) m_hfDecayTime = limit;
        }
        // Counted up after m_hfDecayTime is set, so that whoever sees a new count finds the
        // matching decay time.
        ++m_changeCounter;
        m_changes &= ~RFENV_TELL_EMITTERS;
    }
    return last == S_OK;
}

BOOL CasRFEnvironment::RVBSupport(LONG level) { return m_fx != nullptr && m_fx->RVBSupport(level); }

// ---------------------------------------------------------------------------
// CRFFX

const CRFFX::Conversion CRFFX::m_ReverbConversionTable[30] = {
    {1, 0},  {3, 0},  {4, 0},  {6, 0},  {7, 2},  {10, 0}, {11, 2}, {14, 0}, {15, 1}, {16, 0},
    {17, 0}, {22, 3}, {21, 1}, {23, 4}, {24, 4}, {25, 4}, {26, 4}, {27, 4}, {30, 0}, {19, 1},
    {20, 3}, {8, 0},  {9, 1},  {12, 0}, {13, 1}, {28, 0}, {29, 4}, {2, 0},  {18, 0}, {5, 0},
};

// Construction takes nothing. Init subscribes to the finder and looks for the reverb sets, and the
// plug-in is taken over when the first environment arrives in AttachEnvironment.
CRFFX::CRFFX() = default;

CRFFX::~CRFFX()
{
    if (m_finderCookie != nullptr) {
        // The finder's notices end before the plug-in is let go, so that no restore event can
        // attach it again during the teardown.
        _StopSpeakerCalibration();
        m_finder->Unadvise(m_finderCookie);
        m_finderCookie = nullptr;
    }
    if (m_attached != 0) _DetachFX();
    _ReleaseSets();
    // The list owns its nodes but not the environments they point to.
    while (m_envs != nullptr) {
        EnvNode* next = m_envs->next;
        delete m_envs;
        m_envs = next;
    }
}

HRESULT CRFFX::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IPluginNotifySink) return E_NOINTERFACE;
    *out = static_cast<IPluginNotifySink*>(this);
    return S_OK;
}

// Returns the result of the finder's Advise and not of the search, so a missing reverb plug-in is
// no failure; RVBSupport reports that instead.
HRESULT CRFFX::Init(CasEnvAudioDevice* engine)
{
    m_finder = engine->Finder();
    if (m_finder == nullptr) return E_FAIL;
    HRESULT hr = m_finder->Advise(this, nullptr, &m_finderCookie);
    if (SUCCEEDED(hr)) {
        _StartSpeakerCalibration();
    } else {
        m_finderCookie = nullptr;
    }
    IPluginParameterSet* set = nullptr;
    // These lookups test for presence and keep no pointer. The older set is tried when the newer
    // one is missing, in the same order as in _AttachFX.
    m_found30 = SUCCEEDED(m_finder->GetParameterSet(CLSID_ReverbRvb3, &set)) ? 1 : 0;
    if (m_found30 == 0) m_found21 = SUCCEEDED(m_finder->GetParameterSet(CLSID_ReverbRvb2, &set)) ? 1 : 0;
    return hr;
}

// -1 asks just for a finder, 0x10 to 0x25 are met by either reverb set, and 0x30 needs the newer
// one.
BOOL CRFFX::RVBSupport(LONG level)
{
    if (m_finder == nullptr) return FALSE;
    switch (level) {
    case -1:
        return TRUE;
    case 0x10:
    case 0x20:
    case 0x25:
        return m_found30 != 0 || m_found21 != 0;
    case 0x30:
        return m_found30 != 0;
    default:
        return FALSE;
    }
}

// The environment is listed even when the plug-in cannot be attached, and the result tells the
// caller about the plug-in.
HRESULT CRFFX::AttachEnvironment(CasRFEnvironment* env)
{
    HRESULT hr = m_attached != 0 ? S_OK : _AttachFX();
    EnvNode* node = new EnvNode{env, nullptr};
    if (node == nullptr) return E_OUTOFMEMORY;
    // Appended at the end, so that the head stays the longest attached environment, the one
    // OnEvent falls back to on a restore.
    EnvNode** tail = &m_envs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return hr;
}

HRESULT CRFFX::DetachEnvironment(CasRFEnvironment* env)
{
    for (EnvNode** at = &m_envs; *at != nullptr; at = &(*at)->next) {
        if ((*at)->env != env) continue;
        EnvNode* gone = *at;
        *at = gone->next;
        delete gone;
        break;
    }
    // The last environment to leave gives the plug-in back, with the settings it had before.
    if (m_attached != 0 && m_envs == nullptr) _DetachFX();
    return S_OK;
}

void CRFFX::_ReleaseSets()
{
    if (m_reverb != nullptr) m_reverb->Release();
    if (m_mixerSet != nullptr) m_mixerSet->Release();
    m_reverb = m_mixerSet = nullptr;
    // A zero count makes the parameter functions reject every index, and the return-level id is
    // dropped because it belongs to the mixer set just released.
    m_count = 0;
    m_haveReturnLevelId = 0;
}

HRESULT CRFFX::_AttachFX()
{
    if (m_primary == nullptr || m_finder == nullptr) return E_FAIL;
    // The attachment keeps its own references, so that a refresh of the
    // finder's cache frees no set in use here.
    IPluginParameterSet* set = nullptr;
    if (SUCCEEDED(m_finder->GetParameterSet(CLSID_ReverbRvb3, &set))) {
        // The number of conversion table entries this set uses: the older set shares the first 21,
        // the newer one has all 30.
        m_count = 30;
    } else if (SUCCEEDED(m_finder->GetParameterSet(CLSID_ReverbRvb2, &set))) {
        m_count = 21;
    } else {
        return E_FAIL;
    }
    m_reverb = set;
    m_reverb->AddRef();
    HRESULT hr = m_finder->GetMixerParameterSet(&m_mixerSet);
    if (FAILED(hr) || m_mixerSet == nullptr) {
        // No reference is held yet, so the pointer is cleared to keep _ReleaseSets from releasing
        // it.
        m_mixerSet = nullptr;
        _DetachFX();
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_mixerSet->AddRef();
    // A mixer whose return level or wave-reverb switch cannot be had
    // cannot carry the environment: nothing stays attached.
    hr = _GetReverbReturnLevelId();
    if (SUCCEEDED(hr)) hr = _SetDisableWaveReverb(1);
    // Each set is passed as its own context, which is how OnEvent tells whose parameter changed.
    if (SUCCEEDED(hr)) hr = m_reverb->Advise(this, m_reverb, &m_reverbCookie);
    if (SUCCEEDED(hr)) hr = m_mixerSet->Advise(this, m_mixerSet, &m_mixerCookie);
    if (FAILED(hr)) {
        // m_attached is still 0 here, so the cleanup writes no reverb parameters; the primary does
        // not hold the plug-in's settings yet.
        _DetachFX();
        return hr;
    }
    // Saves what the plug-in was set to before the takeover; _DetachFX writes it back from the
    // primary.
    _GetEnvReverb(&m_primary->m_params);
    m_attached = 1;
    return S_OK;
}

// Also cleans up a half-finished _AttachFX, hence the separate tests. Notices stop first, so the
// writes below do not return through OnEvent, and the sets are released last because those writes
// need them.
void CRFFX::_DetachFX()
{
    if (m_reverbCookie != nullptr) m_reverb->Unadvise(m_reverbCookie);
    if (m_mixerCookie != nullptr) m_mixerSet->Unadvise(m_mixerCookie);
    m_reverbCookie = m_mixerCookie = nullptr;
    if (m_mixerSet != nullptr) _SetDisableWaveReverb(0);
    if (m_attached != 0) {
        if (m_primary != nullptr) SetEnvReverb(&m_primary->m_params, 0);
        m_attached = 0;
    }
    _ReleaseSets();
}

// The scale flags, code 4, are cleared before the values go out when flagsOff is set, and written
// after them otherwise, so no flag is switched on ahead of its values. The result covers the
// return level; failures of single parameters are passed over.
HRESULT CRFFX::SetEnvReverb(const RFENVREVERBPARAM* params, int flagsOff)
{
    const HRESULT r = _SetReturnLevel(params->room);
    if (FAILED(r)) return r;
    if (flagsOff) {
        for (ULONG i = 0; i < m_count; ++i)
            if (m_ReverbConversionTable[i].code == 4) _SetEnvReverbParam(i, params, 1);
    }
    for (ULONG i = 0; i < m_count; ++i)
        if (m_ReverbConversionTable[i].code != 4) _SetEnvReverbParam(i, params, flagsOff);
    if (!flagsOff) {
        for (ULONG i = 0; i < m_count; ++i)
            if (m_ReverbConversionTable[i].code == 4) _SetEnvReverbParam(i, params, 0);
    }
    return r;
}

// Compares the raw 32 bits and skips an unchanged value, so no needless change notice is raised. A
// write started while another is under way is refused, which stops recursion through OnEvent.
HRESULT CRFFX::_SetPluginParam(IPluginParameterSet* set, ULONG index, PARAM_VALUE value)
{
    if (set == nullptr || m_ownWrite != 0) return E_FAIL;
    PARAM_VALUE current;
    HRESULT hr = set->GetValue(index, &current);
    if (SUCCEEDED(hr) && current.l == value.l) return S_OK;
    // Marks the notices that arrive inside SetValue as the engine's own, so OnEvent files them
    // under m_written and not under the primary.
    m_ownWrite = 1;
    hr = set->SetValue(index, value);
    m_ownWrite = 0;
    return hr;
}

// The table gives the source word and a code: 0 copies, 1 multiplies by 100, 2 by 1000, 3 takes
// the reciprocal and 4 is a flag that flagsOff forces to zero. A delay of 0.007 with code 2 is
// sent as 7, a time of 0.25 with code 3 as 4.
HRESULT CRFFX::_SetEnvReverbParam(ULONG index, const RFENVREVERBPARAM* params, int flagsOff)
{
    if (index >= m_count || m_reverb == nullptr) return E_FAIL;
    const Conversion& c = m_ReverbConversionTable[index];
    ULONG type;
    HRESULT hr = ReadParam(m_reverb, index, &type, nullptr);
    if (FAILED(hr)) return hr;
    PARAM_VALUE v;
    if (type == 3) {
        // A scaled or inverted value has no integer form here, so an integer parameter with such a
        // code is refused.
        if (c.code != 0 && c.code != 4) return E_FAIL;
        v.l = c.code == 4 && flagsOff ? 0 : FieldAsInteger(params, c.field);
    } else if (type == 0) {
        float f = FieldAsFloat(params, c.field);
        switch (c.code) {
        case 1:
            f *= 100.0f;
            break;
        case 2:
            f *= 1000.0f;
            break;
        case 3:
            f = f == 0.0f ? kFloatMax : 1.0f / f;
            break;
        case 4:
            f = flagsOff ? 0.0f : f;
            break;
        default:
            break;
        }
        v.f = f;
    } else {
        return E_FAIL;
    }
    return _SetPluginParam(m_reverb, index, v);
}

// Undoes the conversion of _SetEnvReverbParam: 7 with code 2 comes back as 0.007, and the
// reciprocal is its own inverse.
HRESULT CRFFX::_GetEnvReverbParam(ULONG index, RFENVREVERBPARAM* params)
{
    if (index >= m_count || m_reverb == nullptr) return E_FAIL;
    const Conversion& c = m_ReverbConversionTable[index];
    ULONG type;
    PARAM_VALUE v;
    HRESULT hr = ReadParam(m_reverb, index, &type, &v);
    if (FAILED(hr)) return hr;
    if (type == 3) {
        if (c.code != 0 && c.code != 4) return E_FAIL;
        StoreInteger(params, c.field, v.l);
        return S_OK;
    }
    if (type != 0) return E_FAIL;
    float f = v.f;
    switch (c.code) {
    case 0:
        break;
    case 1:
        f *= 0.01f;
        break;
    case 2:
        f *= 0.001f;
        break;
    case 3:
        f = f == 0.0f ? kFloatMax : 1.0f / f;
        break;
    default:
        StoreFloat(params, c.field, f);
        return E_FAIL;
    }
    StoreFloat(params, c.field, f);
    return S_OK;
}

// Stops at the first failure, so params may be left partly overwritten.
HRESULT CRFFX::_GetEnvReverb(RFENVREVERBPARAM* params)
{
    HRESULT hr = _GetReturnLevel(&params->room);
    for (ULONG i = 0; SUCCEEDED(hr) && i < m_count; ++i) hr = _GetEnvReverbParam(i, params);
    return hr;
}

HRESULT CRFFX::_SetReturnLevel(float level)
{
    if (m_haveReturnLevelId == 0 || m_mixerSet == nullptr) return E_FAIL;
    ULONG type;
    HRESULT hr = ReadParam(m_mixerSet, m_returnLevelId, &type, nullptr);
    if (FAILED(hr)) return hr;
    PARAM_VALUE v;
    if (type == 0) {
        v.f = level;
    } else if (type == 3) {
        v.l = level == level ? LONG(level) : 0;
    } else {
        return E_FAIL;
    }
    return _SetPluginParam(m_mixerSet, m_returnLevelId, v);
}

HRESULT CRFFX::_GetReturnLevel(float* level)
{
    if (m_haveReturnLevelId == 0 || m_mixerSet == nullptr) return E_FAIL;
    ULONG type;
    PARAM_VALUE v;
    HRESULT hr = ReadParam(m_mixerSet, m_returnLevelId, &type, &v);
    if (FAILED(hr)) return hr;
    if (type == 0) {
        *level = v.f;
    } else if (type == 3) {
        *level = float(v.l);
    } else {
        return E_FAIL;
    }
    return S_OK;
}

// The mixer's return-level entry: a 20-byte header (full size, entry index)
// and 28-byte entries. An entry is read only when it lies inside both the
// size the plug-in claims and the buffer it filled.
HRESULT CRFFX::_GetReverbReturnLevelId()
{
    // The id counts as unknown until an entry has passed all the checks, which makes the
    // return-level functions fail meanwhile.
    m_haveReturnLevelId = 0;
    ULONG header[kMixerInfoHeader / 4] = {};
    HRESULT hr =
        m_mixerSet->GetParameterSetExtraInfo(FXHEXINFOID_Mixer, kMixerInfoHeader, reinterpret_cast<BYTE*>(header));
    if (FAILED(hr)) return hr;
    // Size and index from this first call also govern the second read; the copies inside the
    // buffer are not consulted, so the checks below hold for both.
    const ULONG size = header[0], index = header[1];
    if (size < kMixerInfoHeader || size > kMixerInfoMax ||
        index >= (kMixerInfoMax - kMixerInfoHeader) / kMixerInfoEntry ||
        kMixerInfoHeader + kMixerInfoEntry * (index + 1) > size)
        return E_FAIL;
    BYTE* buffer = new BYTE[size];
    if (buffer == nullptr) return E_OUTOFMEMORY;
    // Bytes the plug-in leaves unfilled read as zero, and an entry with a zero in word 3 is
    // rejected below.
    memset(buffer, 0, size);
    hr = m_mixerSet->GetParameterSetExtraInfo(FXHEXINFOID_Mixer, size, buffer);
    if (SUCCEEDED(hr)) {
        ULONG entry[kMixerInfoEntry / 4];
        memcpy(entry, buffer + kMixerInfoHeader + kMixerInfoEntry * index, sizeof(entry));
        if (entry[3] == 1) {
            m_returnLevelId = entry[4];
            m_haveReturnLevelId = 1;
        } else {
            hr = E_FAIL;
        }
    }
    delete[] buffer;
    return hr;
}

// Word 3 of the extra information is the index of the switch, looked up anew on each call. 1 turns
// the wave reverb off for the attachment and 0 turns it on again.
HRESULT CRFFX::_SetDisableWaveReverb(LONG v)
{
    ULONG extras[4] = {};
    HRESULT hr = m_mixerSet->GetParameterSetExtraInfo(PARAMSET_EXINFOID_THVivoMixerExtras, sizeof(extras),
                                                      reinterpret_cast<BYTE*>(extras));
    if (FAILED(hr)) return hr;
    PARAM_VALUE value;
    value.l = v;
    return _SetPluginParam(m_mixerSet, extras[3], value);
}

HRESULT CRFFX::OnEvent(ULONG event, ULONG param, void* context)
{
    if (event == FXHEVENT_LOADED_CHANGED) {
        if (param == FXHEVENT_PARAM_RESTORE) {
            // Back to what was last written; before any write, the first
            // attached environment (the cache would hold zeros).
            if (m_attached == 0 && m_envs != nullptr && SUCCEEDED(_AttachFX()))
                SetEnvReverb(m_writtenValid != 0 ? &m_written : &m_envs->env->m_params, 1);
            _StartSpeakerCalibration();
        } else if (param == FXHEVENT_PARAM_CONTAINER) {
            // The plug-in is given back while its sets are still held here.
            if (m_attached != 0) _DetachFX();
            _StopSpeakerCalibration();
        }
        return S_OK;
    }
    if (event != FXHEVENT_PARAM_CHANGED || context == nullptr) return S_OK;
    if (context == m_reverb) {
        if (m_ownWrite != 0) {
            // Reads the value back from the plug-in, so m_written holds what it accepted and not
            // what was sent.
            if (SUCCEEDED(_GetEnvReverbParam(param, &m_written))) m_writtenValid = 1;
        } else if (m_attached != 0 && m_primary != nullptr &&
                   SUCCEEDED(_GetEnvReverbParam(param, &m_primary->m_params))) {
            // Someone else changed the parameter. The new value now sits in the primary, to be
            // restored on detach, and the environment's own value is put back in the plug-in.
            _SetEnvReverbParam(param, &m_written, 1);
        }
    } else if (context == m_mixerSet && m_haveReturnLevelId != 0 && param == m_returnLevelId) {
        if (m_ownWrite != 0) {
            _GetReturnLevel(&m_written.room);
        } else if (m_attached != 0 && m_primary != nullptr && SUCCEEDED(_GetReturnLevel(&m_primary->m_params.room))) {
            _SetReturnLevel(m_written.room);
        }
    } else if (context == m_speakers) {
        CRFPanningTable* table = m_finder->PanningTable();
        // Skips the reset to defaults that CalibrateSpeakers does, as just an angle has changed.
        table->UpdateSpeakerCalibration(this);
    }
    return S_OK;
}

void CRFFX::_StartSpeakerCalibration()
{
    if (m_speakers == nullptr && SUCCEEDED(m_finder->GetSpeakerSpatializerParameterSet(&m_speakers)) &&
        m_speakers != nullptr) {
        // Without notices the set is still kept and its angles are read once below.
        if (FAILED(m_speakers->Advise(this, m_speakers, &m_speakersCookie))) m_speakersCookie = nullptr;
    }
    m_finder->PanningTable()->CalibrateSpeakers(this);
}

void CRFFX::_StopSpeakerCalibration()
{
    if (m_speakers != nullptr) {
        if (m_speakersCookie != nullptr) m_speakers->Unadvise(m_speakersCookie);
        m_speakers->Release();
    }
    // Cleared before the recalibration, so that GetSpeakerAngles finds no set and reports no
    // speakers.
    m_speakers = nullptr;
    m_speakersCookie = nullptr;
    m_finder->PanningTable()->CalibrateSpeakers(this);
}

void CRFFX::GetSpeakerAngles(ULONG* mask, float* angles)
{
    const ULONG requested = *mask;
    *mask = 0;
    if (m_speakers == nullptr) return;
    ULONG info[2] = {};
    if (FAILED(m_speakers->GetParameterSetExtraInfo(PARAMSET_EXINFOID_SpeakerAngles, sizeof(info),
                                                    reinterpret_cast<BYTE*>(info))))
        return;
    const ULONG first = info[0], available = info[1];
    ULONG result = 0, k = 0;
    for (ULONG bit = 0; bit < 32; ++bit) {
        if ((available & (1UL << bit)) == 0) continue;
        // Ids run consecutively over the available bits, so k must advance before the request is
        // tested. With first 10, available 0x33 and requested 0x11, the ids read are 10 and 12.
        const ULONG id = first + k++;
        if ((requested & (1UL << bit)) == 0) continue;
        PARAM_VALUE v;
        ULONG type;
        // A speaker that cannot be read gets neither an angle nor its bit, which keeps the packed
        // angles in step with the mask.
        if (FAILED(ReadParam(m_speakers, id, &type, &v))) continue;
        if (type == 0) {
            *angles++ = v.f;
        } else if (type == 1 || type == 2) {
            *angles++ = float(v.l);
        } else {
            continue;
        }
        result |= 1UL << bit;
    }
    *mask = result;
}
