// A/52 decoder: mantissas. Each channel's mantissas are read in stream
// order (the coupling channel's right after those of the first coupled
// channel), dequantized or dithered, and scaled by exponent and gain.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cmath>

namespace a52 {

namespace {

// The next value of a grouped quantizer: a code of `bits` bits holds `per`
// digits (rows of `table`); groups run on across channels within the block.
inline double Grouped(BitReader& b, Coefficients& c, int q, int bits, int per, const UCHAR* table,
                      const double* levels)
{
    if (c.grpLeft[q] == 0) {
        c.grp[q] = table + per * int(b.Get(bits));
        c.grpLeft[q] = per;
    }
    return levels[c.grp[q][per - c.grpLeft[q]--]];
}

// 2^(1 - bits) by pointer for the pointers that read `qntztab` bits.
const double kLinearScale[16] = {0, 0, 0, 0, 0, 0, 1.0 / 16, 1.0 / 32, 1.0 / 64, 1.0 / 128, 1.0 / 256,
                                 1.0 / 512, 1.0 / 1024, 1.0 / 2048, 1.0 / 8192, 1.0 / 32768};

// One mantissa level for a non-zero pointer.
[[gnu::always_inline]] inline double ReadMantissa(BitReader& b, Coefficients& c, int bap)
{
    switch (bap) {
    case 1: return Grouped(b, c, 0, 5, 3, tab::ungrp3[0], tab::qntz3lev);
    case 2: return Grouped(b, c, 1, 7, 3, tab::ungrp5[0], tab::qntz5lev);
    case 3: {
        ULONG v = b.Get(3);
        return v < 7 ? tab::qntz7lev[v] : 0.0;
    }
    case 4: return Grouped(b, c, 2, 7, 2, tab::ungrp11[0], tab::qntz11lev);
    case 5: {
        ULONG v = b.Get(4);
        return v < 15 ? tab::qntz15lev[v] : 0.0;
    }
    default: {
        return double(b.GetSigned(tab::qntztab[bap])) * kLinearScale[bap];
    }
    }
}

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

double NextDither(Coefficients& c, int shift, int col)
{
    SHORT a = SHORT(USHORT(ULONG(c.dither) * 47989u));
    SHORT b = SHORT(USHORT(ULONG(USHORT(a)) * 47989u));
    c.dither = USHORT(b);
    return (double(a) + double(b)) / 65536.0 * tab::dithscaletab[shift][col];
}

bool UnpackCoefficients(BitReader& b, const Bsi& s, Audblk& ab, const Gains& g, int effMode, Coefficients& c)
{
    const int nf = s.nfchans;
    c.grpLeft[0] = c.grpLeft[1] = c.grpLeft[2] = 0;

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
        for (int bin = 0; bin < cs.end; bin++) {
            int bap = cs.bap[bin];
            double m = bap != 0 ? ReadMantissa(b, c, bap) : ab.dithflag[ch] ? NextDither(c, s.shift, 0) : 0.0;
            coef[bin] = m * scale[cs.exps[bin]];
        }
        int top = cs.end;
        if (ab.cplinu && ab.chincpl[ch]) {
            if (!gotCpl) {
                for (int bin = ab.cplstrtmant; bin < ab.cplendmant; bin++) {
                    int bap = ab.cpl.bap[bin];
                    c.cplZero[bin] = bap == 0;
                    c.cplMant[bin] = bap != 0 ? ReadMantissa(b, c, bap) : 0.0;
                }
                gotCpl = true;
            }
            if (!Decouple(s, ab, ch, scale, effMode, c)) return false;
            top = ab.cplendmant;
        }
        for (int bin = top; bin < 256; bin++) coef[bin] = 0.0;
    }

    if (s.lfeon) {
        double* coef = c.coef[5];
        ScaleTable(g, 5, scale);
        for (int bin = 0; bin < 7; bin++) {
            int bap = ab.lfe.bap[bin];
            double m = bap != 0 ? ReadMantissa(b, c, bap) : 0.0;
            coef[bin] = m * scale[ab.lfe.exps[bin]];
        }
        for (int bin = 7; bin < 256; bin++) coef[bin] = 0.0;
    }
    if (b.Overrun()) {
        ab.fatal = true;
        return false;
    }
    if (s.acmod == 2) Rematrix(ab, c);
    return true;
}

}  // namespace a52
