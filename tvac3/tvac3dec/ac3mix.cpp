// A/52 decoder: downmix matrix, inverse transform, accumulation into the
// output channels, windowing and overlap-add.
//
// Each transformed channel is kept in a canonical 256-value form that holds
// both block lengths alike: values 0 to 127 are the first 128 samples of
// the block's unwindowed 512-sample output (the next 128 follow by odd
// symmetry), values 128 to 255 are samples 256 to 383 (the last 128 follow
// by even symmetry). Channels of either block length can so be summed
// through the matrix before one windowing per output channel.
#include "ac3dec.h"

#include "ac3tables.h"

#include <cmath>
#include <cstring>

using namespace a52;

namespace {

// The square root of one half, so half the power and not half the amplitude: a signal sent to two
// outputs at this level keeps its total power.
const double kHalf = 0.707106781;
// The highest sample let through, just under 1: times 2^31 it gives about 2147483647.98, which
// still truncates to a valid 32-bit value.
const double kTop = 0.99999999999;
const double kPi4 = 0.785398163395;
const double kPi2 = 1.57079632679;

// In-place complex inverse FFT of 64 or 128 points (bits 6 or 7).
void InverseFft(double* re, double* im, int bits)
{
    const int n = 1 << bits;
    for (int i = 0; i < n; i++) {
        // The table reverses seven bits. For 64 points the lowest bit of its result is 0 and the
        // shift drops it: 1 gives 64, then 32.
        int j = tab::bitrevary[i] >> (7 - bits);
        // Swaps each pair once, at its lower index; a second swap at the higher one would undo the
        // first.
        if (j > i) {
            double t = re[i]; re[i] = re[j]; re[j] = t;
            t = im[i]; im[i] = im[j]; im[j] = t;
        }
    }
    // Radix-4 first stage: two radix-2 stages fused.
    for (int i = 0; i < n; i += 4) {
        double ar = re[i] + re[i + 1], ai = im[i] + im[i + 1];
        double br = re[i] - re[i + 1], bi = im[i] - im[i + 1];
        double cr = re[i + 2] + re[i + 3], ci = im[i + 2] + im[i + 3];
        double dr = re[i + 2] - re[i + 3], di = im[i + 2] - im[i + 3];
        // d times +j
        re[i] = ar + cr; im[i] = ai + ci;
        re[i + 2] = ar - cr; im[i + 2] = ai - ci;
        re[i + 1] = br - di; im[i + 1] = bi + dr;
        re[i + 3] = br + di; im[i + 3] = bi - dr;
    }
    for (int len = 8; len <= n; len <<= 1) {
        // One twiddle table serves every length by striding through it: at len 8 the step is 16
        // and k takes entries 0, 16, 32 and 48.
        const int half = len >> 1, step = 128 / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < half; k++) {
                double wr = tab::brxcos[k * step], wi = tab::brxsin[k * step];
                int a = i + k, b = a + half;
                double tr = re[b] * wr - im[b] * wi;
                double ti = re[b] * wi + im[b] * wr;
                // The b half is written first because it needs re[a] and im[a] as they were before
                // the next line adds to them.
                re[b] = re[a] - tr; im[b] = im[a] - ti;
                re[a] += tr; im[a] += ti;
            }
        }
    }
}

// The 512-sample transform of 256 coefficients into the canonical form.
void TransformLong(const double* x, double* t, double* re, double* im)
{
    for (int k = 0; k < 128; k++) {
        // Coefficients pair up from both ends, odd ones falling and even ones rising: k = 0 takes
        // 255 and 0, k = 127 takes 1 and 254. So 128 complex points carry all 256 values.
        double xr = x[255 - 2 * k], xi = x[2 * k];
        re[k] = xr * tab::zcos1[k] - xi * tab::zsin1[k];
        im[k] = xi * tab::zcos1[k] + xr * tab::zsin1[k];
    }
    InverseFft(re, im, 7);
    double yr[128], yi[128];
    for (int n = 0; n < 128; n++) {
        yr[n] = re[n] * tab::zcos1[n] - im[n] * tab::zsin1[n];
        yi[n] = im[n] * tab::zcos1[n] + re[n] * tab::zsin1[n];
    }
    for (int n = 0; n < 64; n++) {
        // Even places read the upper half of y upwards, odd places the lower half downwards: t[0]
        // and t[1] come from yi[64] and yr[63], t[126] and t[127] from yi[127] and yr[0].
        t[2 * n] = -yi[64 + n];
        t[2 * n + 1] = yr[63 - n];
        t[128 + 2 * n] = -yr[64 + n];
        t[129 + 2 * n] = yi[63 - n];
    }
}

// Two 256-sample transforms of the even and odd coefficients.
void TransformShort(const double* x, double* t, double* re, double* im)
{
    double yr[2][64], yi[2][64];
    for (int h = 0; h < 2; h++) {
        for (int k = 0; k < 64; k++) {
            // The two coefficient sets are interleaved, and h picks one: k = 0 reads 254 and 0 for
            // h = 0, 255 and 1 for h = 1.
            double xr = x[2 * (127 - 2 * k) + h], xi = x[2 * (2 * k) + h];
            re[k] = xr * tab::zcos2[k] - xi * tab::zsin2[k];
            im[k] = xi * tab::zcos2[k] + xr * tab::zsin2[k];
        }
        InverseFft(re, im, 6);
        for (int n = 0; n < 64; n++) {
            // Kept per transform, since the second pass overwrites re and im.
            yr[h][n] = re[n] * tab::zcos2[n] - im[n] * tab::zsin2[n];
            yi[h][n] = im[n] * tab::zcos2[n] + re[n] * tab::zsin2[n];
        }
    }
    for (int n = 0; n < 64; n++) {
        t[2 * n] = -yi[0][n];
        t[2 * n + 1] = yr[0][63 - n];
        t[128 + 2 * n] = -yr[1][n];
        t[129 + 2 * n] = yi[1][63 - n];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Downmix matrix

void CAC3Dec::SetupDownmix()
{
    double(*M)[6] = m_mix;
    // Rows are outputs, columns inputs. Pairs not set below stay 0, which TransformAndMix takes as
    // not connected.
    std::memset(m_mix, 0, sizeof(m_mix));
    const int om = m_effMode, in = m_acmod;
    const int ofront = tab::nfront[om], orear = tab::nrear[om];
    const int infront = tab::nfront[in], inrear = tab::nrear[in];
    const double cmix = tab::cmixtab[m_cmixlev], smix = tab::surmixtab[m_surmixlev];
    bool karaoke = m_bsmod == 7 && in >= 2;

    if (in == 0) {
        // 1+1: first programme in channel 0, second in channel 2.
        const int dm = int(m_user.dualmono_mode);
        if (ofront == 2) {
            if (dm == 0) { M[L][0] = M[R][2] = 1.0; }
            else if (dm == 1) { M[L][0] = M[R][0] = kHalf; }
            else if (dm == 2) { M[L][2] = M[R][2] = kHalf; }
            else { M[L][0] = M[L][2] = M[R][0] = M[R][2] = 0.5; }
        } else if (ofront == 3 && dm == 0) {
            M[L][0] = M[R][2] = 1.0;
        } else {
            // Reached with one front output, or with three when dm is not 0. One front output with
            // dm 0 ends in the last branch, both programmes at 0.5.
            if (dm == 1) M[C][0] = 1.0;
            else if (dm == 2) M[C][2] = 1.0;
            else M[C][0] = M[C][2] = 0.5;
        }
    } else if (karaoke) {
        LONG row = m_user.karaoke_mode;
        const double* k = tab::kcapabletab[row < 0 ? 0 : row > 3 ? 3 : row];
        // (input channel, level, pan) of V1, V2 and the guide melody M
        const struct { int ch; double lev, pan; } parts[3] = {{LS, k[0], k[1]}, {RS, k[2], k[3]}, {C, k[4], k[5]}};
        if (ofront == 1) {
            M[C][C] = k[4];
            M[C][L] = M[C][R] = kHalf;
            M[C][LS] = kHalf * k[0];
            M[C][RS] = kHalf * k[2];
        } else {
            M[L][L] = M[R][R] = 1.0;
            for (const auto& p : parts) {
                if (ofront == 2) {
                    // Positive pan leans left: at 1 the left gets the full level and the right
                    // next to nothing, at 0 both get 0.707 of it. The two squares always add up to
                    // the level squared.
                    M[L][p.ch] = p.lev * std::cos((1.0 - p.pan) * kPi4);
                    M[R][p.ch] = p.lev * std::cos((1.0 + p.pan) * kPi4);
                } else if (p.pan < 0) {
                    // With three front outputs a part lies between the centre and one side: pan
                    // -0.5 gives centre and right 0.707 of the level each.
                    M[C][p.ch] = p.lev * std::cos(p.pan * kPi2);
                    M[R][p.ch] = p.lev * std::cos((p.pan + 1.0) * kPi2);
                } else {
                    M[L][p.ch] = p.lev * std::cos((1.0 - p.pan) * kPi2);
                    M[C][p.ch] = p.lev * std::cos(p.pan * kPi2);
                }
            }
        }
    } else {
        // Channels present in both modes pass at unity. This has to come first, as some folds
        // below replace a 1.0 set here, such as M[C][C] for three fronts into one.
        const USHORT both = tab::chanetab[in] & tab::chanetab[om];
        for (int k = 0; k < 5; k++)
            if (both & (0x8000 >> k)) M[k][k] = 1.0;
        const bool centre = (tab::chanetab[in] & 0x4000) != 0;
        if (om == 0) {
            if (!m_user.virtual_2ch) {
                if (centre) M[L][C] = M[R][C] = kHalf;
                // Opposite signs left and right put the surround into the difference of the two
                // outputs, where a matrix decoder can find it.
                if (inrear >= 1) { M[L][LS] = -kHalf; M[R][LS] = kHalf; }
                if (inrear == 2) { M[L][RS] = -kHalf; M[R][RS] = kHalf; }
            }
        } else if (om == 1) {
            if (infront >= 2) M[C][L] = M[C][R] = kHalf;
            // The centre enters both sides of a stereo mix at cmix; summing those sides at 0.707
            // gives 2 * 0.707 * cmix.
            if (infront == 3) M[C][C] = 1.414213562 * cmix;
            if (inrear >= 1) M[C][LS] = kHalf * smix;
            if (inrear == 2) M[C][RS] = kHalf * smix;
        } else {
            if (ofront == 2 && infront == 1) M[L][C] = M[R][C] = kHalf;
            if (ofront == 2 && infront == 3) M[L][C] = M[R][C] = cmix;
            if (inrear == 1 && orear == 0) M[L][LS] = M[R][LS] = kHalf * smix;
            if (inrear == 1 && orear == 2) M[LS][LS] = M[RS][LS] = kHalf;
            if (inrear == 2 && orear == 0) { M[L][LS] = smix; M[R][RS] = smix; }
            if (inrear == 2 && orear == 1) M[LS][LS] = M[LS][RS] = kHalf;
        }
    }
    if (m_lfeon && m_user.lfe_out) M[LFE][LFE] = 1.0;

    m_mayOverload = karaoke;
    for (int o = 0; o < 6 && !m_mayOverload; o++) {
        double sum = 0.0;
        for (int i = 0; i < 6; i++) sum += std::fabs(M[o][i]);
        // For inputs within -1 to 1, a row's sum of absolute gains bounds its output. Exactly 1.0
        // still fits: 0.5 + 0.5 leaves the flag clear, 1.0 + 0.707 sets it.
        m_mayOverload = sum > 1.0;
    }
}

// ---------------------------------------------------------------------------
// Transform, accumulation and windowing

void CAC3Dec::TransformAndMix(int dch, const double* coef, bool shortBlocks)
{
    const int om = m_effMode;
    const int nout = tab::chanary[om] + (m_user.lfe_out ? 1 : 0);
    bool used = false;
    for (int i = 0; i < nout; i++) {
        int o = i < tab::chanary[om] ? tab::chantab[om][i] : int(LFE);
        used = used || m_mix[o][dch] != 0.0;
    }
    // Saves the whole transform when no active output takes this channel.
    if (!used) return;

    double t[256];
    if (shortBlocks) TransformShort(coef, t, m_fftRe, m_fftIm);
    else TransformLong(coef, t, m_fftRe, m_fftIm);

    for (int i = 0; i < nout; i++) {
        int o = i < tab::chanary[om] ? tab::chantab[om][i] : int(LFE);
        double g = m_mix[o][dch];
        if (g == 0.0) continue;
        double* d = m_time[o];
        // The first channel overwrites the previous block's samples and later ones add to it. The
        // flags must therefore be false again before each block's first channel.
        if (!m_received[o]) {
            for (int n = 0; n < 256; n++) d[n] = g * t[n];
            m_received[o] = true;
        } else {
            for (int n = 0; n < 256; n++) d[n] += g * t[n];
        }
    }
}

void CAC3Dec::ClearUnreceived()
{
    // Belongs after the block's last TransformAndMix and before WindowOutputs; otherwise an output
    // that got no channel would replay its old samples.
    for (int o = 0; o < 6; o++)
        if (!m_received[o]) std::memset(m_time[o], 0, sizeof(m_time[o]));
}

void CAC3Dec::WindowOutputs(int blk)
{
    (void)blk;
    const int om = m_effMode;
    const int nout = tab::chanary[om] + (m_user.lfe_out ? 1 : 0);
    const double* w = tab::window;
    for (int i = 0; i < nout; i++) {
        int o = i < tab::chanary[om] ? tab::chantab[om][i] : int(LFE);
        const double* t = m_time[o];
        double* ov = m_overlap[o];
        double* dst = m_slot[o];
        for (int n = 0; n < 256; n++) {
            // Unfolds the canonical form: n = 128 takes -t[127] and n = 255 takes -t[0]. The
            // overlap below mirrors without the sign change.
            double cur = n < 128 ? t[n] : -t[255 - n];
            double prev = n < 128 ? ov[n] : ov[255 - n];
            double y = 2.0 * (cur * w[n] + prev * w[255 - n]);
            // Clipping comes after the overlap-add, so the stored overlap itself stays unclipped.
            if (y < -1.0) y = -1.0;
            if (y > kTop) y = kTop;
            // Samples of one output lie kSlots apart, leaving room for the other channels in
            // between.
            dst[n * kSlots] = y;
        }
        // Only now may the overlap be replaced, since the loop reads all of the old one. Half the
        // tail is enough, the rest being its mirror image.
        std::memcpy(ov, t + 128, 128 * sizeof(double));
    }
}
