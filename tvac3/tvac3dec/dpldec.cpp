// Active matrix-surround decoder.
#include "dpldec.h"

#include "dpltables.h"

#include <cmath>
#include <cstring>

namespace {

// Turns a matrix-encoded pair into left, centre, right and surround through a 2x4 weight matrix
// that follows the signal. Work runs in blocks of eight samples: each block is decoded while a
// filtered side chain updates four envelopes, then those envelopes set the slope the matrix
// follows through the next block, so steering lags by one block. Filters, envelopes, matrix and
// balance gains persist between calls, so one object serves one continuous stream. Loading
// parameters restarts all of that. The pink-noise generator shares only the object and its rate
// coefficients, not the steering.
const double kHalfRoot = 0.707106781;  // -3 dB
const double kExGain = 1.4125375446;   // +3 dB of the back-channel outputs
const double kEpsilon = 0.000397635134334321;
const double kFastThreshold = 0.495;     // |dominance| that the fast values follow directly
const double kCentreDominant = 0.71987;  // centre dominance that drives autobalance
const double kBalanceDeadband = 0.00046041;
const double kBalanceFloor = 0.546576867;  // lowest autobalance input gain
// The dominance smoothers run once per block, so another block size would change their time
// constants as well as the array sizes written as 8 in the signatures.
const LONG kBlock = 8;                     // samples per steering update
const ULONG kRingMask = CDPLDec::kMaxDelaySamples;
const ULONG kDefaultMap = 0x543210;  // outputs in natural slot order

static_assert((CDPLDec::kMaxDelaySamples & (CDPLDec::kMaxDelaySamples + 1)) == 0, "the delay ring is a power of two");

// Signed dominance of a over b in -1..1: positive when a is the larger.
inline double Dominance(double a, double b)
{
    // The ratio is always smaller over larger, which bounds the result: 0.1 against 0.4 gives
    // about -0.75, equal levels give 0. The epsilon prevents 0/0 in silence and damps faint
    // signals: 0.0001 against 0 gives about 0.20 instead of 1.
    if (a < b) return (a + kEpsilon) / (b + kEpsilon) - 1.0;
    return 1.0 - (b + kEpsilon) / (a + kEpsilon);
}

}  // namespace

CDPLDec::CDPLDec()
{
    // Loading a full default set here means m_cf and the map are valid before the first Init,
    // which the decoding methods rely on without checking.
    DPL_PARAM p = {7, 0, 48000, DPL_OPT_AUTOBALANCE, kDefaultMap, 1.0f, 20.0f};
    Load(&p, true);
}

HRESULT CDPLDec::Init(const DPL_PARAM* param) { return Load(param, true); }

HRESULT CDPLDec::SetParam(const DPL_PARAM* param) { return Load(param, false); }

HRESULT CDPLDec::Load(const DPL_PARAM* param, bool clearHistory)
{
    // Everything that can fail is tested before the first member is written, so a rejected record
    // leaves the running decoder intact.
    if (param == nullptr) return E_POINTER;
    const DplRateCoefs* cf = DplFindRate(param->sample_rate);
    if (cf == nullptr) return E_FAIL;
    UCHAR map[DPL_MAP_FIELDS];
    for (int i = 0; i < DPL_MAP_FIELDS; i++) {
        map[i] = (UCHAR)((param->chan_map >> (4 * i)) & 0xF);
        // flDec indexes its six-value output frame with these slots unchecked, so this test is
        // what keeps those writes inside the frame.
        if (map[i] >= 6) return E_FAIL;
    }

    m_mode = param->mode;
    m_reserved = param->reserved;
    m_rate = param->sample_rate;
    m_flags = param->flags;
    m_gain = param->gain;
    // 20 ms at 48000 Hz gives 960 samples. Fractions are cut off, and the upper bound keeps the
    // delay within the ring.
    double delay = (double)param->sample_rate * param->delay_ms / 1000.0;
    if (!(delay > 0.0))  // negative or NaN
        m_delay = 0;
    else if (delay > kMaxDelaySamples)
        m_delay = kMaxDelaySamples;
    else
        m_delay = (LONG)delay;
    memcpy(m_map, map, sizeof(m_map));
    m_cf = cf;

    // From here the steering and filter state restarts whichever entry point was used; zero
    // increments hold the start matrix for the whole first block.
    LoadStartMatrix();
    memset(m_winc, 0, sizeof(m_winc));
    m_balL = m_balR = kHalfRoot;
    m_hold = 0;
    m_hpL = m_hpR = m_bpL = m_bpR = m_slp = Biquad{};
    memset(m_env, 0, sizeof(m_env));
    m_slow1 = m_slow2 = m_fast1 = m_fast2 = 0.0;
    memset(m_pinkX, 0, sizeof(m_pinkX));
    memset(m_pinkY, 0, sizeof(m_pinkY));
    m_shape[0] = m_shape[1] = Biquad{};

    if (clearHistory) {
        memset(m_ring, 0, sizeof(m_ring));
        m_ringPos = 0;
        memcpy(m_noise, kDplNoiseSeeds, sizeof(m_noise));
        m_noisePos = 0;
    }
    return S_OK;
}

HRESULT CDPLDec::GetParam(DPL_PARAM* param) const
{
    if (param == nullptr) return E_POINTER;
    param->mode = m_mode;
    param->reserved = m_reserved;
    param->sample_rate = m_rate;
    param->flags = m_flags;
    ULONG map = 0;
    for (int i = 0; i < DPL_MAP_FIELDS; i++) map |= (ULONG)m_map[i] << (4 * i);
    param->chan_map = map;
    param->gain = (FLOAT)m_gain;
    // Reports the delay in force, not the one requested: 100 ms at 48000 Hz is held to 2047
    // samples and reads back as about 42.65 ms.
    param->delay_ms = (FLOAT)((double)m_delay * 1000.0 / m_rate);
    return S_OK;
}

// Without a centre speaker the centre row is shared by left and right.
static void FoldCentre(LONG mode, double w[8])
{
    if (mode != 4 && mode != 6) return;
    w[0] += kHalfRoot * w[2];
    w[1] += kHalfRoot * w[3];
    w[4] += kHalfRoot * w[2];
    w[5] += kHalfRoot * w[3];
    w[2] = w[3] = 0.0;
}

void CDPLDec::LoadStartMatrix()
{
    memcpy(m_w, kDplMatFix, sizeof(m_w));
    FoldCentre(m_mode, m_w);
}

// Decodes 8 input pairs into out[i] = {L, C, R, S} (gain not yet applied)
// with the current matrix, and runs the side chain.
void CDPLDec::MainStep(const double lt[8], const double rt[8], double out[8][4])
{
    const DplRateCoefs& cf = *m_cf;
    const bool lowpass = (m_flags & DPL_OPT_NO_SURROUND_LPF) == 0;
    for (int i = 0; i < kBlock; i++) {
        // Balance gains come before both the matrix and the side chain, so AutoBalance sees the
        // effect of its own corrections in the next envelopes.
        double l = lt[i] * m_balL;
        double r = rt[i] * m_balR;
        out[i][0] = m_w[0] * l + m_w[1] * r;
        out[i][1] = m_w[2] * l + m_w[3] * r;
        out[i][2] = m_w[4] * l + m_w[5] * r;
        double s = m_w[6] * l + m_w[7] * r;
        // Stepping after use spreads the change over the block; the eighth step lands on the
        // target that SteeringUpdate set.
        for (int k = 0; k < 8; k++) m_w[k] += m_winc[k];

        double fl = m_hpL.Run(cf.hp, l);
        fl = m_bpL.Run(cf.bp, fl);
        double fr = m_hpR.Run(cf.hp, r);
        fr = m_bpR.Run(cf.bp, fr);
        const double g = cf.pow[0], d = cf.pow[1];
        m_env[0] = d * m_env[0] + g * fabs(fl);
        m_env[1] = d * m_env[1] + g * fabs(fr);
        m_env[2] = d * m_env[2] + g * fabs((fl + fr) * kHalfRoot);
        m_env[3] = d * m_env[3] + g * fabs((fl - fr) * kHalfRoot);

        if (lowpass) s = m_slp.Run(cf.slp, s);
        out[i][3] = s;
    }
}

// One block of up to 8 six-channel frames (padded with silence): the pair
// of slots (lt, rt) is decoded into dec and the steering moves on.
void CDPLDec::DecodeBlock(const double* frames, LONG n, ULONG lt, ULONG rt, double dec[8][4])
{
    // A short block still advances the filters and steering by eight samples, the rest being
    // zeros. Callers with a continuous stream should therefore pass multiples of eight frames
    // until the end.
    double l[kBlock] = {}, r[kBlock] = {};
    for (LONG i = 0; i < n; i++) {
        l[i] = frames[i * 6 + lt];
        r[i] = frames[i * 6 + rt];
    }
    MainStep(l, r, dec);
    SteeringUpdate();
}

void CDPLDec::SteeringUpdate()
{
    const DplRateCoefs& cf = *m_cf;
    double d1 = Dominance(m_env[0], m_env[1]);  // positive toward left
    double d2 = Dominance(m_env[2], m_env[3]);  // positive toward centre
    m_slow1 = cf.slowdom[1] * m_slow1 + cf.slowdom[0] * d1;
    m_slow2 = cf.slowdom[1] * m_slow2 + cf.slowdom[0] * d2;
    // If either axis is strong, roughly a 2:1 envelope ratio, both axes bypass the slow smoother,
    // so a sudden pan is followed quickly while weak dominance moves gently.
    bool strong = fabs(d1) > kFastThreshold || fabs(d2) > kFastThreshold;
    double t1 = strong ? d1 : m_slow1;
    double t2 = strong ? d2 : m_slow2;
    m_fast1 = cf.fastdom[1] * m_fast1 + cf.fastdom[0] * t1;
    m_fast2 = cf.fastdom[1] * m_fast2 + cf.fastdom[0] * t2;

    const double* lr = m_fast1 >= 0.0 ? kDplMatL : kDplMatR;
    const double* cs = m_fast2 >= 0.0 ? kDplMatC : kDplMatS;
    double target[8];
    // The dominance keeps its sign here, so the right and surround tables are multiplied by
    // negative values; their entries have to be read with that in mind.
    for (int k = 0; k < 8; k++) target[k] = kDplMatFix[k] + m_fast1 * lr[k] + m_fast2 * cs[k];
    FoldCentre(m_mode, target);
    // Taking the difference from the actual matrix, not the previous target, keeps rounding in the
    // increments from building up.
    for (int k = 0; k < 8; k++) m_winc[k] = (target[k] - m_w[k]) / kBlock;

    if (m_flags & DPL_OPT_AUTOBALANCE) AutoBalance();
}

// Re-centres a dialogue that is steadily louder on one input. The hold
// counts samples, as its table does, and runs down one block at a time.
void CDPLDec::AutoBalance()
{
    const double step = m_cf->abaladjust;
    // Each branch moves the two gains by equal and opposite amounts, so their sum stays at twice
    // kHalfRoot; with the floor on one, the other cannot pass about 0.868.
    if (m_fast2 < kCentreDominant) {
        // A hold of 20 runs 12, 4, 0, and the return to equal gains starts in the same block that
        // reaches 0.
        if (m_hold > 0) m_hold = m_hold > kBlock ? m_hold - kBlock : 0;
        if (m_hold == 0) {
            double diff = m_balL - m_balR;
            // Within two steps the gains meet at their mean, since a further full step each could
            // overshoot and leave them swapping sides.
            if (fabs(diff) <= 2.0 * step) {
                m_balL = m_balR = 0.5 * (m_balL + m_balR);
            } else if (diff > 0.0) {
                m_balL -= step;
                m_balR += step;
            } else {
                m_balL += step;
                m_balR -= step;
            }
        }
        return;
    }
    if (m_fast1 > kBalanceDeadband && m_balL > kBalanceFloor) {
        double s = fmin(step, m_balL - kBalanceFloor);
        m_balL -= s;
        m_balR += s;
    } else if (m_fast1 < -kBalanceDeadband && m_balR > kBalanceFloor) {
        double s = fmin(step, m_balR - kBalanceFloor);
        m_balR -= s;
        m_balL += s;
    }
    // Reloaded on every centre-dominant block, even when no gain moved, so the countdown starts
    // only once the dialogue stops dominating.
    m_hold = m_cf->abaldelay;
}

LONG CDPLDec::flDec(const double* input, double* output, LONG count)
{
    if (input == nullptr || output == nullptr || count <= 0) return 0;
    const LONG frames = count / 6;
    const bool pair = m_mode == 6 || m_mode == 7;
    for (LONG f = 0; f < frames; f += kBlock) {
        const LONG n = frames - f < kBlock ? frames - f : kBlock;
        double dec[kBlock][4];
        // The block's inputs are copied before any of its output is written, which is what allows
        // decoding in place.
        DecodeBlock(input + f * 6, n, 0, 2, dec);
        for (LONG i = 0; i < n; i++) {
            m_ring[m_ringPos] = dec[i][3];
            // The sample is stored before the read, so a delay of 0 returns it at once. Unsigned
            // wrap and the mask handle the start of the ring: position 5 with delay 960 reads
            // index 1093. Gain is applied on reading, so a new gain also affects samples already
            // waiting.
            double s = m_ring[(m_ringPos - (ULONG)m_delay) & kRingMask] * m_gain;
            m_ringPos = (m_ringPos + 1) & kRingMask;

            double* o = output + (f + i) * 6;
            // Slots that receive no decoded channel stay silent, among them the LFE slot. If the
            // map repeats a slot, the later assignment below wins.
            for (int k = 0; k < 6; k++) o[k] = 0.0;
            o[m_map[DPL_MAP_L]] = dec[i][0] * m_gain;
            o[m_map[DPL_MAP_C]] = dec[i][1] * m_gain;
            o[m_map[DPL_MAP_R]] = dec[i][2] * m_gain;
            if (pair) {
                o[m_map[DPL_MAP_S]] = s * kHalfRoot;
                o[m_map[DPL_MAP_S2]] = s * kHalfRoot;
            } else {
                o[m_map[DPL_MAP_S]] = s;
            }
        }
    }
    return frames * 6;
}

LONG CDPLDec::flEXDec(const double* input, double* output, LONG count, ULONG slotA, ULONG slotB, ULONG slotBack)
{
    if (input == nullptr || output == nullptr || count <= 0 || slotA >= 6 || slotB >= 6 || slotBack >= 7) return 0;
    // These settings outlast the call: GetParam reports them, and a later flDec uses them until
    // parameters are loaded again. Balance gains stay at their current values.
    m_mode = 3;
    m_flags &= ~DPL_OPT_AUTOBALANCE;
    const LONG frames = count / 6;
    for (LONG f = 0; f < frames; f += kBlock) {
        const LONG n = frames - f < kBlock ? frames - f : kBlock;
        double dec[kBlock][4];
        DecodeBlock(input + f * 6, n, slotA, slotB, dec);
        for (LONG i = 0; i < n; i++) {
            const double* in = input + (f + i) * 6;
            double* o = output + (f + i) * 7;
            double frame[7] = {in[0], in[1], in[2], in[3], in[4], in[5], 0.0};
            frame[slotA] = dec[i][0] * m_gain * kExGain;
            frame[slotB] = dec[i][2] * m_gain * kExGain;
            frame[slotBack] = dec[i][1] * m_gain * kExGain;
            // All seven channels drop by 3 dB, so the decoded ones end near unity (1.4125 x 0.7071
            // is about 0.999) while the passed-through ones are lowered. The decoder's surround
            // output is not used.
            for (int k = 0; k < 7; k++) o[k] = frame[k] * kHalfRoot;
        }
    }
    return frames * 7;
}

LONG CDPLDec::flPinkNoise(double* output, LONG count)
{
    const double* sh = m_cf->shape;
    if (output == nullptr || count <= 0 || sh == nullptr) return 0;
    const double* pcf = kDplPinkCoefs;
    const LONG frames = count / 6;
    for (LONG f = 0; f < frames; f++) {
        // Lagged XOR generator over 20 words (x^20 + x^3 + 1 per bit).
        ULONG p = m_noisePos;
        // Slot p holds the oldest word and is overwritten by the new one, which combines the words
        // from 20 and 17 steps back. An all-zero state would produce zeros forever, so the seeds
        // must not all be zero.
        ULONG word = m_noise[p] ^ m_noise[(p + 3) % 20];
        m_noise[p] = word;
        m_noisePos = (p + 1) % 20;

        double x = (double)(LONG)word * pcf[11];
        for (int k = 0; k < 5; k++) {  // pinking: five zero-pole sections
            // Each section's output is the next one's input. The coefficient table holds five zero
            // and pole pairs, then the one-pole coefficient at 10 and the input scale at 11.
            double y = x - pcf[2 * k] * m_pinkX[k] + pcf[2 * k + 1] * m_pinkY[k];
            m_pinkX[k] = x;
            m_pinkY[k] = y;
            x = y;
        }
        x = x + pcf[10] * m_pinkY[5];
        m_pinkY[5] = x;
        x = m_shape[0].Run(sh, x);  // band shaping, twice
        x = m_shape[1].Run(sh, x);
        x *= 1.0 / 32768.0;
        double* o = output + f * 6;
        for (int k = 0; k < 6; k++) o[k] = x;
    }
    return frames * 6;
}
