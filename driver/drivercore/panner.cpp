/*
 * Turns a source position into send levels on a tap, using a table of speaker directions in the
 * x-z plane. The setters only store values and raise m_changed; Update does the work and clears
 * the flag. It finds the two speakers around the source, solves for their gains and gives the rest
 * to the omni send. Without a table of its own, a panner uses the shared default one.
 */
#include "panner.h"

#include "roomfxtap.h"

using namespace RFMATH;

namespace {

// Angles are in degrees from the z axis within one quadrant, and the flags mirror the result into
// the others: speaker 3 at 30 degrees becomes x 0.5, z -0.87.
struct SpeakerDefault {
    float angle;
    bool negateX, negateZ, adjustable;
};
// 0 front left, 1 front right, 2 right side, 3 rear right, 4 rear left,
// 5 left side, 6 no pair, 7 front centre.
const SpeakerDefault kDefaults[RFPAN_SPEAKERS] = {
    {30.0f, true, false, true}, {30.0f, false, false, true}, {90.0f, false, false, false}, {30.0f, false, true, true},
    {30.0f, true, true, true},  {90.0f, true, false, false}, {0.0f, false, false, false},  {0.0f, false, false, false},
};

// Speaker pairs by region; region 3 cannot occur with the front and rear
// speakers inside their quadrants.
const ULONG kPairs[8][2] = {{2, 3}, {1, 2}, {3, 4}, {9, 9}, {7, 1}, {0, 7}, {4, 5}, {5, 0}};
// Send order differs from speaker order: right side speaker 2 feeds send 3, left side speaker 5
// feeds send 2.
const ULONG kSendOfSpeaker[RFPAN_SPEAKERS] = {0, 1, 3, 5, 4, 2, 6, 7};

const float kPi = 3.14159265358979f;

CRFPanningTable MakeDefault()
{
    CRFPanningTable table{};
    // The marker for "use the default angle"; being negative, it cannot match an adjustable
    // speaker's valid angle.
    table.m_unset = -1.0f;
    table.ResetToDefaults();
    return table;
}

}  // namespace

const CRFPanningTable& CRFPanningTable::Default()
{
    static const CRFPanningTable table = MakeDefault();
    return table;
}

void CRFPanningTable::ResetToDefaults()
{
    // While this is 0, fixed speakers are computed too and the pair check, which needs both
    // partners' directions, is skipped.
    m_calibrated = 0;
    for (ULONG i = 0; i < RFPAN_SPEAKERS; ++i) _CalibrateSpeaker(i, m_unset);
    m_calibrated = 1;
}

// Angles are packed in the order of the set bits: mask 0x30 with {40, 50} gives speaker 4 40
// degrees and speaker 3 50. Other bits consume no angle, and a short array leaves the remaining
// speakers unchanged.
void CRFPanningTable::ApplySpeakerAngles(ULONG mask, const float* angles, ULONG count)
{
    const struct {
        ULONG bit, speaker;
    } order[] = {{0x1, 0}, {0x2, 1}, {0x10, 4}, {0x20, 3}};
    ULONG next = 0;
    for (const auto& o : order) {
        if ((mask & o.bit) == 0) continue;
        if (next >= count) break;
        _CalibrateSpeaker(o.speaker, angles[next++]);
    }
}

void CRFPanningTable::_CalibrateSpeaker(ULONG index, float angle)
{
    if (index >= RFPAN_SPEAKERS) return;
    FpuState fpu;  // the calibration may run from a plug-in's notification
    const SpeakerDefault& d = kDefaults[index];
    if (angle == m_unset) angle = d.angle;
    if (m_calibrated != 0 && (angle == m_speakers[index].angle || !d.adjustable)) return;
    if (d.adjustable && !(angle > 0.0f && angle < 90.0f)) return;  // NaN included

    const Speaker old = m_speakers[index];
    Speaker& s = m_speakers[index];
    s.angle = angle;
    s.x = float(CasRFMath::Sin(angle * kPi / 180.0f));
    s.z = float(CasRFMath::Cos(angle * kPi / 180.0f));
    if (d.negateX) s.x = -s.x;
    if (d.negateZ) s.z = -s.z;
    // A speaker on the z axis has no finite ratio, so the division is skipped.
    if (s.x != 0.0f) s.ratio = s.z / s.x;
    if (m_calibrated == 0) return;
    for (const auto& pair : kPairs) {
        if (pair[0] >= RFPAN_SPEAKERS || (pair[0] != index && pair[1] != index)) continue;
        const Speaker& a = m_speakers[pair[0]];
        const Speaker& b = m_speakers[pair[1]];
        const float det = a.x * b.z - a.z * b.x;
        // Update divides by this determinant. A nearly parallel pair, such as front right at
        // 89.99999 degrees beside the side speaker at 90, restores the old direction.
        if (!(det > 1e-6f || det < -1e-6f)) {
            s = old;
            return;
        }
    }
}

void CRFPanner::SetPosition(const RF3DVECTOR& p, float radius)
{
    if (Equal(p, m_position) && radius == m_radius) return;
    m_position = p;
    m_radius = radius;
    m_changed = 1;
}

void CRFPanner::SetTap(CRFTap* tap)
{
    if (tap == m_tap) return;
    m_tap = tap;
    m_changed = 1;
}

void CRFPanner::SetMinimumRadius(float radius)
{
    if (radius == m_minRadius) return;
    m_minRadius = radius;
    m_changed = 1;
}

void CRFPanner::Update()
{
    if (m_tap == nullptr) return;
    const CRFPanningTable& table = m_table != nullptr ? *m_table : CRFPanningTable::Default();
    const ULONG channels = m_tap->SelectedChannels();
    // The previous pair is silenced first, since the new position may select other sends.
    for (ULONG c = 0; c < channels; ++c) {
        m_tap->SetSend(c, m_sendA, 0);
        m_tap->SetSend(c, m_sendB, 0);
    }
    const float x = m_position.x;
    const float z = m_position.z;
    ULONG region = 3;
    if (m_radius != 0.0f) {
        const CRFPanningTable::Speaker* s = table.m_speakers;
        bool p, q;
        ULONG f;
        if (z > 0.0f) {
            // p and q tell on which side of the two speaker lines of this half the source lies.
            // For x 1, z 1 and 30 degree fronts, both are false, so region 1 selects speakers 1
            // and 2.
            p = s[1].ratio * x < z;
            q = s[0].ratio * x > z;
            f = 1;
        } else {
            p = s[4].ratio * x < z;
            q = s[3].ratio * x > z;
            f = 0;
        }
        region = (p ? 4 : 0) + (q ? 2 : 0) + f;
        // Region 5 spans both fronts; the centre speaker splits it, with positive x going to the
        // right half.
        if (x > 0.0f && region == 5) region = 4;
    }
    // At the listener's position (or in a region no pair covers) all of the
    // direct energy goes to the non-directional send.
    if (kPairs[region][0] >= RFPAN_SPEAKERS) {
        for (ULONG c = 0; c < channels; ++c) m_tap->SetSend(c, RFPAN_SEND_OMNI, RFTAP_FULL);
        m_elevation = 0.0f;
        m_changed = 0;
        return;
    }
    const ULONG a = kPairs[region][0];
    const ULONG b = kPairs[region][1];
    const CRFPanningTable::Speaker& A = table.m_speakers[a];
    const CRFPanningTable::Speaker& B = table.m_speakers[b];
    const float det = A.x * B.z - A.z * B.x;
    // Solves gA * A + gB * B = (x, z), then scales to constant power. For x 1, z 1 the raw gains
    // 1.155 and 0.423 become about 0.94 and 0.34.
    float gA = (x * B.z - B.x * z) / det;
    float gB = (z * A.x - A.z * x) / det;
    const float n = float(CasRFMath::Sqrt(gA * gA + gB * gB));
    if (n > 0.0f) {
        gA /= n;
        gB /= n;
    }
    const float radius = m_radius > m_minRadius ? m_radius : m_minRadius;
    // The horizontal share of the distance: 3 across at radius 5 gives 0.6, leaving 0.4 for the
    // omni send. The minimum radius draws near sources towards omni.
    float spread = float(CasRFMath::Sqrt(x * x + z * z)) / radius;
    if (spread > 1.0f) spread = 1.0f;
    m_elevation = m_position.y < 0.0f ? -10.0f * (1.0f - spread) : 0.0f;
    m_sendA = kSendOfSpeaker[a];
    m_sendB = kSendOfSpeaker[b];
    for (ULONG c = 0; c < channels; ++c) {
        m_tap->SetSend(c, RFPAN_SEND_OMNI, Amount(1.0f - spread));
        m_tap->SetSend(c, m_sendA, Amount(spread * gA));
        m_tap->SetSend(c, m_sendB, Amount(spread * gB));
    }
    m_changed = 0;
}
