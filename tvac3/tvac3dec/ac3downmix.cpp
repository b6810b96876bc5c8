// A/52 decoder: the downmix matrix from the stream's layout to the
// effective output mode, and the accumulation of each transformed input
// channel into the output channels through it.
#include "ac3stages.h"

#include "ac3dec.h"
#include "ac3tables.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace a52 {

namespace {

// The square root of one half. A channel sent to two outputs at this gain keeps its total power,
// as 0.7071 squared, taken twice, is 1.
const double kHalf = 0.707106781;
const double kPi4 = 0.785398163395;
const double kPi2 = 1.57079632679;

}  // namespace

// The LFE channel, when output, comes last, so the list can hold six entries. Positions in this
// list, not channel numbers, are what the bits of `Downmix::reach` count.
int OutputChannelList(const MixConfig& cfg, int* list)
{
    const int om = cfg.effMode;
    int n = tab::chanary[om];
    for (int i = 0; i < n; i++) list[i] = tab::chantab[om][i];
    if (cfg.lfeOut) list[n++] = LFE;
    return n;
}

// Fills `dm.m` with output channels as rows and input channels as columns, then derives from it
// the overload flag, the output list and the reach masks that MixChannel and MixBlock work by.
// Entries that no branch sets stay zero from the memset, which means no path from that input to
// that output.
void SetupDownmix(const Bsi& s, const MixConfig& cfg, Downmix& dm)
{
    double(*M)[6] = dm.m;
    std::memset(dm.m, 0, sizeof(dm.m));
    const int om = cfg.effMode, in = s.acmod;
    const int ofront = tab::nfront[om], orear = tab::nrear[om];
    const int infront = tab::nfront[in], inrear = tab::nrear[in];
    const double cmix = tab::cmixtab[s.cmixlev], smix = tab::surmixtab[s.surmixlev];
    bool karaoke = s.bsmod == 7 && in >= 2;

    if (in == 0) {
        // 1+1: first programme in channel 0, second in channel 2.
        const int dmode = int(cfg.dualmonoMode);
        if (ofront == 2) {
            if (dmode == 0) {
                M[L][0] = M[R][2] = 1.0;
            } else if (dmode == 1) {
                M[L][0] = M[R][0] = kHalf;
            } else if (dmode == 2) {
                M[L][2] = M[R][2] = kHalf;
            } else {
                // Each row sums to exactly 1.0, so the overload test below stays false for this
                // mix.
                M[L][0] = M[L][2] = M[R][0] = M[R][2] = 0.5;
            }
        } else if (ofront == 3 && dmode == 0) {
            M[L][0] = M[R][2] = 1.0;
        } else {
            // Reached with one front output in any mode, and with three front outputs unless both
            // programmes were asked for. The chosen programme, or the half-and-half sum, goes to
            // the centre alone.
            if (dmode == 1)
                M[C][0] = 1.0;
            else if (dmode == 2)
                M[C][2] = 1.0;
            else
                M[C][0] = M[C][2] = 0.5;
        }
    } else if (karaoke) {
        LONG row = cfg.karaokeMode;
        // The mode is clamped to rows 0 to 3, so an out-of-range setting still reads inside the
        // table.
        const double* k = tab::kcapabletab[row < 0 ? 0 : row > 3 ? 3 : row];
        // (input channel, level, pan) of V1, V2 and the guide melody M
        const struct {
            int ch;
            double lev, pan;
        } parts[3] = {{LS, k[0], k[1]}, {RS, k[2], k[3]}, {C, k[4], k[5]}};
        // With a single front output there is nowhere to pan, so only the levels k[0], k[2] and
        // k[4] are used.
        if (ofront == 1) {
            M[C][C] = k[4];
            M[C][L] = M[C][R] = kHalf;
            M[C][LS] = kHalf * k[0];
            M[C][RS] = kHalf * k[2];
        } else {
            M[L][L] = M[R][R] = 1.0;
            for (const auto& p : parts) {
                if (ofront == 2) {
                    // Pan 1 puts the part wholly in L, pan -1 wholly in R, and pan 0 gives
                    // cos(pi/4) = 0.707 to each, so the power stays the same across the range.
                    M[L][p.ch] = p.lev * std::cos((1.0 - p.pan) * kPi4);
                    M[R][p.ch] = p.lev * std::cos((1.0 + p.pan) * kPi4);
                } else if (p.pan < 0) {
                    // With three front outputs a part lies between the centre and one side:
                    // negative pan shares it with R, the rest with L. At pan 0.5 both L and C get
                    // cos(pi/4) = 0.707.
                    M[C][p.ch] = p.lev * std::cos(p.pan * kPi2);
                    M[R][p.ch] = p.lev * std::cos((p.pan + 1.0) * kPi2);
                } else {
                    M[L][p.ch] = p.lev * std::cos((1.0 - p.pan) * kPi2);
                    M[C][p.ch] = p.lev * std::cos(p.pan * kPi2);
                }
            }
        }
    } else {
        // Channels present in both layouts pass at unity. Bit 15 is channel 0, bit 14 the centre,
        // and so on. This must come before the cases below, which overwrite some of these diagonal
        // entries.
        const USHORT both = tab::chanetab[in] & tab::chanetab[om];
        for (int k = 0; k < 5; k++)
            if (both & (0x8000 >> k)) M[k][k] = 1.0;
        const bool centre = (tab::chanetab[in] & 0x4000) != 0;
        if (om == 0) {
            // The surrounds enter L and R with opposite signs, and the stream's mix levels are not
            // used. With `virtual2ch` set, nothing is added to the channels common to both
            // layouts.
            if (!cfg.virtual2ch) {
                if (centre) M[L][C] = M[R][C] = kHalf;
                if (inrear >= 1) {
                    M[L][LS] = -kHalf;
                    M[R][LS] = kHalf;
                }
                if (inrear == 2) {
                    M[L][RS] = -kHalf;
                    M[R][RS] = kHalf;
                }
            }
        } else if (om == 1) {
            if (infront >= 2) M[C][L] = M[C][R] = kHalf;
            // Replaces the 1.0 set on the diagonal. A stereo mix would put the centre into both L
            // and R at cmix; summing those at 0.707 each gives 1.414 cmix, so a cmix of 0.707
            // yields about 1.0.
            if (infront == 3) M[C][C] = 1.414213562 * cmix;
            if (inrear >= 1) M[C][LS] = kHalf * smix;
            if (inrear == 2) M[C][RS] = kHalf * smix;
        } else {
            if (ofront == 2 && infront == 1) M[L][C] = M[R][C] = kHalf;
            if (ofront == 2 && infront == 3) M[L][C] = M[R][C] = cmix;
            // A single surround channel is held in the LS column, and is split at 0.707 over two
            // outputs.
            if (inrear == 1 && orear == 0) M[L][LS] = M[R][LS] = kHalf * smix;
            if (inrear == 1 && orear == 2) M[LS][LS] = M[RS][LS] = kHalf;
            if (inrear == 2 && orear == 0) {
                M[L][LS] = smix;
                M[R][RS] = smix;
            }
            if (inrear == 2 && orear == 1) M[LS][LS] = M[LS][RS] = kHalf;
        }
    }
    if (s.lfeon && cfg.lfeOut) M[LFE][LFE] = 1.0;

    // Karaoke mixes are flagged outright. Otherwise a row whose absolute gains sum above 1.0 could
    // exceed full scale: L + 0.707 C + 0.707 LS gives 2.414 and sets the flag, while a plain
    // pass-through row gives exactly 1.0 and does not.
    dm.mayOverload = karaoke;
    for (int o = 0; o < 6 && !dm.mayOverload; o++) {
        double sum = 0.0;
        for (int i = 0; i < 6; i++) sum += std::fabs(M[o][i]);
        dm.mayOverload = sum > 1.0;
    }

    dm.nout = OutputChannelList(cfg, dm.list);
    for (int i = 0; i < 6; i++) {
        dm.reach[i] = 0;
        for (int k = 0; k < dm.nout; k++)
            if (M[dm.list[k]][i] != 0.0) dm.reach[i] |= 1u << k;
    }
}

// Transforms one input channel once and spreads the result over the outputs it reaches. A non-null
// `lfeBasis` selects LfeTransform, and `shortBlocks` is then ignored.
void MixChannel(const Downmix& dm, int dch, const double* coef, bool shortBlocks, OutputChannels& out,
                const double (*lfeBasis)[256])
{
    const unsigned reach = dm.reach[dch];
    if (reach == 0) return;

    // The first output this channel reaches at full gain takes the
    // transform directly; the others add it through the matrix.
    int direct = -1;
    // The transform overwrites its target, so an output that already holds data cannot be the
    // direct one. Comparing with 1.0 is exact because unity gains are stored as that literal.
    for (int k = 0; k < dm.nout && direct < 0; k++)
        if ((reach & (1u << k)) && dm.m[dm.list[k]][dch] == 1.0 && !out.received[dm.list[k]]) direct = dm.list[k];
    alignas(16) double buf[256];
    double* t = direct >= 0 ? out.Time(direct) : buf;
    if (lfeBasis != nullptr)
        LfeTransform(coef, lfeBasis, t);
    else
        Imdct(coef, shortBlocks, t);
    if (direct >= 0) {
        out.received[direct] = true;
        out.Cleared(direct) = false;
    }

    // When there is a direct output, `t` is its buffer and serves as the source here; skipping it
    // keeps the source unchanged.
    for (int k = 0; k < dm.nout; k++) {
        const int o = dm.list[k];
        if (!(reach & (1u << k)) || o == direct) continue;
        double* d = out.Time(o);
        const __m128d gv = _mm_set1_pd(dm.m[o][dch]);
        // The first arrival stores instead of adding, so old contents need no clearing beforehand.
        if (!out.received[o]) {
            for (int n = 0; n < 256; n += 2) _mm_storeu_pd(d + n, _mm_mul_pd(gv, _mm_loadu_pd(t + n)));
            out.received[o] = true;
            out.Cleared(o) = false;
        } else {
            for (int n = 0; n < 256; n += 2)
                _mm_storeu_pd(d + n, _mm_add_pd(_mm_loadu_pd(d + n), _mm_mul_pd(gv, _mm_loadu_pd(t + n))));
        }
    }
}

namespace {

// sum = g[0] x[0] + ... + g[N - 1] x[N - 1], added in that order, in one
// pass.
template <int N>
void MixPass(const double* const* x, const double* g, double* sum)
{
    __m128d gv[N];
    const double* xv[N];
#pragma GCC unroll 6
    for (int j = 0; j < N; j++) {
        gv[j] = _mm_set1_pd(g[j]);
        xv[j] = x[j];
    }
    for (int n = 0; n < 256; n += 2) {
        __m128d acc = _mm_mul_pd(gv[0], _mm_loadu_pd(xv[0] + n));
#pragma GCC unroll 6
        for (int j = 1; j < N; j++) acc = _mm_add_pd(acc, _mm_mul_pd(gv[j], _mm_loadu_pd(xv[j] + n)));
        // An aligned store: `sum` must lie on a 16-byte boundary, while the inputs may lie
        // anywhere.
        _mm_store_pd(sum + n, acc);
    }
}

// The same for n inputs, up to six.
void MixInputs(const double* const* x, const double* g, int n, double* sum)
{
    using Pass = void (*)(const double* const*, const double*, double*);
    static constexpr Pass kPasses[6] = {MixPass<1>, MixPass<2>, MixPass<3>, MixPass<4>, MixPass<5>, MixPass<6>};
    if (n >= 1 && n <= 6)
        kPasses[n - 1](x, g, sum);
    else
        std::memset(sum, 0, 256 * sizeof(double));
}

}  // namespace

// The transform is linear, so inputs of one block length can be mixed before or after it. For each
// length this picks the order that needs fewer transforms. Long and short blocks meet only as
// transformed values, added in the output buffers.
void MixBlock(const Downmix& dm, const BlockInputs& in, OutputChannels& out)
{
    // The LFE channel by its own transform, before the others.
    int lfe = -1;
    // Without a basis `lfe` stays -1, and the LFE channel goes through the loop below like the
    // others.
    for (int i = 0; i < in.n && in.lfeBasis != nullptr; i++)
        if (in.dch[i] == LFE) lfe = i;
    if (lfe >= 0) MixChannel(dm, LFE, in.coef[lfe], false, out, in.lfeBasis);
    for (int type = 0; type < 2; type++) {
        int ins[6], nin = 0;
        unsigned reached = 0;  // bits by position in dm.list
        int reachedCount = 0;
        for (int i = 0; i < in.n; i++) {
            const unsigned r = dm.reach[in.dch[i]];
            if (int(in.shortBlocks[i]) != type || i == lfe || r == 0) continue;
            ins[nin++] = i;
            reached |= r;
        }
        // Each step clears the lowest set bit, so 101 in binary takes two steps.
        for (unsigned r = reached; r != 0; r &= r - 1) reachedCount++;
        // Five inputs into two outputs take two transforms of mixed coefficients instead of five.
        // On a tie, such as five into five, each input is transformed by itself; with no inputs, 0
        // >= 0 ends the pass here.
        if (reachedCount >= nin) {
            for (int j = 0; j < nin; j++) {
                const int i = ins[j];
                MixChannel(dm, in.dch[i], in.coef[i], type != 0, out);
            }
            continue;
        }
        for (int k = 0; k < dm.nout; k++) {
            if (!(reached & (1u << k))) continue;
            const int o = dm.list[k];
            const double* xs[6];
            double gs[6];
            int cnt = 0;
            for (int j = 0; j < nin; j++) {
                const int i = ins[j];
                const double g = dm.m[o][in.dch[i]];
                // `reached` is the union over all inputs, so a given input may not feed this
                // output. At least one does, so `cnt` is never 0.
                if (g == 0.0) continue;
                xs[cnt] = in.coef[i];
                gs[cnt++] = g;
            }
            alignas(16) double sum[256];
            MixInputs(xs, gs, cnt, sum);
            if (!out.received[o]) {
                Imdct(sum, type != 0, out.Time(o));
                out.received[o] = true;
                out.Cleared(o) = false;
            } else {
                // Imdct overwrites its target, so an output already holding data, for instance
                // from the long blocks, needs a scratch buffer and an add.
                alignas(16) double t[256];
                Imdct(sum, type != 0, t);
                double* d = out.Time(o);
                for (int n = 0; n < 256; n += 2)
                    _mm_storeu_pd(d + n, _mm_add_pd(_mm_loadu_pd(d + n), _mm_load_pd(t + n)));
            }
        }
    }
}

// To be called after the block's mixing: outputs that no input reached, such as a centre fed from
// a plain stereo stream, become silent. The cleared mark spares a repeated memset while an output
// stays silent; the mixing code resets it on writing.
void ClearUnreceived(const MixConfig& cfg, OutputChannels& out)
{
    int list[6];
    const int nout = OutputChannelList(cfg, list);
    for (int i = 0; i < nout; i++) {
        const int o = list[i];
        if (out.received[o] || out.Cleared(o)) continue;
        std::memset(out.Time(o), 0, sizeof(out.buf[0][0]));
        out.Cleared(o) = true;
    }
}

}  // namespace a52
