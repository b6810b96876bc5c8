// A/52 decoder: mantissas. Each channel's mantissas are read in stream
// order (the coupling channel's right after those of the first coupled
// channel), dequantized or dithered, and scaled by exponent and gain.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cmath>

namespace a52 {

namespace {

// How each bit-allocation pointer's mantissas are read. Grouped
// quantizers (groups 0 to 2) read a code for `per` values at the first of
// them; the others (group 3) read one code per value. A value's level is
// tab::mantlev.v[row + digit], row = base + code * step, plus, for the
// linearly read pointers, the code sign-extended from `bits` (shift `shl`)
// times `scale`.
struct BapRead {
    UCHAR group, bits, per, step;
    USHORT base;
    UCHAR shl;
    double scale;
};
constexpr BapRead kBapRead[16] = {
    {3, 0, 1, 0, 0, 0, 0.0},           {0, 5, 3, 3, 1, 0, 0.0},          {1, 7, 3, 3, 97, 0, 0.0},
    {3, 3, 1, 1, 481, 0, 0.0},         {2, 7, 2, 2, 489, 0, 0.0},        {3, 4, 1, 1, 745, 0, 0.0},
    {3, 5, 1, 0, 0, 27, 1.0 / 16},     {3, 6, 1, 0, 0, 26, 1.0 / 32},    {3, 7, 1, 0, 0, 25, 1.0 / 64},
    {3, 8, 1, 0, 0, 24, 1.0 / 128},    {3, 9, 1, 0, 0, 23, 1.0 / 256},   {3, 10, 1, 0, 0, 22, 1.0 / 512},
    {3, 11, 1, 0, 0, 21, 1.0 / 1024},  {3, 12, 1, 0, 0, 20, 1.0 / 2048}, {3, 14, 1, 0, 0, 18, 1.0 / 8192},
    {3, 16, 1, 0, 0, 16, 1.0 / 32768},
};

// Reads one block's mantissas. Works on its own copy of the bit reader so
// that the position stays in a register; the grouped quantizers' groups
// run on across channels within the block.
struct Unpacker {
    BitReader bits;
    int left[3];  // values left in the current group 0, 1 and 2 codes
    int row[3];

    // One mantissa level; pointer 0 gives 0 (dither is added afterwards).
    // Every pointer read one code per value takes one path: only pointer 0
    // and the grouped ones branch (the pointers follow no pattern a
    // predictor could learn, but most bins take the common path).
    [[gnu::always_inline]] double Read(int bap)
    {
        const BapRead& k = kBapRead[bap];
        if ((0xFFE8 >> bap) & 1) {
            const ULONG v = bits.Get(k.bits);
            const LONG sv = LONG(v << k.shl) >> k.shl;
            return tab::mantlev.v[k.base + v * k.step] + double(sv) * k.scale;
        }
        if (bap == 0) return 0.0;
        const int g = k.group;
        if (left[g] == 0) {
            row[g] = k.base + k.step * int(bits.Get(k.bits));
            left[g] = k.per;
        }
        return tab::mantlev.v[row[g] + k.per - left[g]--];
    }
};

// mant * 2^(exp - e) for every exponent e; 0 where e - exp reaches 32.
void ScaleTable(const Gains& g, int ch, double* scale)
{
    const int exp = g.exp[ch];
    if (exp < -900 || exp > 900) {
        // Near the ends of the double range only ldexp rounds as it must.
        for (int e = 0; e <= 24; e++) scale[e] = e - exp >= 32 ? 0.0 : std::ldexp(g.mant[ch], exp - e);
        return;
    }
    // Halving is exact in the normal range.
    double v = std::ldexp(g.mant[ch], exp);
    for (int e = 0; e <= 24; e++, v *= 0.5) scale[e] = e - exp >= 32 ? 0.0 : v;
}

}  // namespace

bool UnpackCoefficients(BitReader& b, const Bsi& s, Audblk& ab, const Gains& g, int effMode, Coefficients& c)
{
    const int nf = s.nfchans;
    Unpacker u = {b, {0, 0, 0}, {0, 0, 0}};

    for (int ch = 0; ch < nf; ch++)
        if (!ab.ch[ch].baValid) BitAllocate(s, ab, ab.ch[ch], false);
    if (ab.cplinu && !ab.cpl.baValid) BitAllocate(s, ab, ab.cpl, false);
    if (s.lfeon && !ab.lfe.baValid) BitAllocate(s, ab, ab.lfe, true);

    bool gotCpl = false;
    double scale[25];
    for (int ch = 0; ch < nf; ch++) {
        const ChannelState& cs = ab.ch[ch];
        double* coef = c.coef[ch];
        ScaleTable(g, ch, scale);
        const bool dither = ab.dithflag[ch] != 0;
        for (int bin = 0; bin < cs.end; bin++) coef[bin] = u.Read(cs.bap[bin]) * scale[cs.exps[bin]];
        if (dither) {
            // In bin order, before decoupling draws on the same generator.
            // The zero-pointer bins are listed first, without a branch.
            UCHAR zero[256];
            int n = 0;
            for (int bin = 0; bin < cs.end; bin++) {
                zero[n] = UCHAR(bin);
                n += cs.bap[bin] == 0;
            }
            USHORT dith = c.dither;
            for (int i = 0; i < n; i++) coef[zero[i]] = NextDither(dith, s.shift, 0) * scale[cs.exps[zero[i]]];
            c.dither = dith;
        }
        int top = cs.end;
        if (ab.cplinu && ab.chincpl[ch]) {
            if (!gotCpl) {
                for (int bin = ab.cplstrtmant; bin < ab.cplendmant; bin++) {
                    int bap = ab.cpl.bap[bin];
                    c.cplZero[bin] = bap == 0;
                    c.cplMant[bin] = u.Read(bap);
                }
                gotCpl = true;
            }
            if (!Decouple(s, ab, ch, scale, effMode, c)) {
                b = u.bits;
                return false;
            }
            top = ab.cplendmant;
        }
        for (int bin = top; bin < 256; bin++) coef[bin] = 0.0;
    }

    if (s.lfeon) {
        double* coef = c.coef[5];
        ScaleTable(g, 5, scale);
        for (int bin = 0; bin < 7; bin++) {
            coef[bin] = u.Read(ab.lfe.bap[bin]) * scale[ab.lfe.exps[bin]];
        }
        for (int bin = 7; bin < 256; bin++) coef[bin] = 0.0;
    }
    b = u.bits;
    if (b.Overrun()) {
        ab.fatal = true;
        return false;
    }
    if (s.acmod == 2) Rematrix(ab, c);
    return true;
}

}  // namespace a52
