// A/52 decoder: mantissas. Each channel's mantissas are read in stream
// order (the coupling channel's right after those of the first coupled
// channel), dequantized or dithered, and scaled by exponent and gain.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cmath>

namespace a52 {

namespace {

// 2^(1 - bits) by pointer for the pointers that read `qntztab` bits.
const double kLinearScale[16] = {0, 0, 0, 0, 0, 0, 1.0 / 16, 1.0 / 32, 1.0 / 64, 1.0 / 128, 1.0 / 256,
                                 1.0 / 512, 1.0 / 1024, 1.0 / 2048, 1.0 / 8192, 1.0 / 32768};

// Reads one block's mantissas. Works on its own copy of the bit reader so
// that the position stays in a register; the grouped quantizers' groups
// run on across channels within the block.
struct Unpacker {
    BitReader bits;
    int left[3];             // values left in the current bap 1, 2 and 4 groups
    const UCHAR* grp[3];

    // The next value of a grouped quantizer: a code of `nbits` bits holds
    // `per` digits (rows of `table`).
    [[gnu::always_inline]] double Grouped(int q, int nbits, int per, const UCHAR* table, const double* levels)
    {
        if (left[q] == 0) {
            grp[q] = table + per * int(bits.Get(nbits));
            left[q] = per;
        }
        return levels[grp[q][per - left[q]--]];
    }

    // One mantissa level; pointer 0 gives dither when `dither` is set, else
    // 0 (one dispatch for every pointer: the pointers follow no pattern).
    [[gnu::always_inline]] double Read(int bap, bool dither, Coefficients& c, int shift)
    {
        switch (bap) {
        case 0: return dither ? NextDither(c, shift, 0) : 0.0;
        case 1: return Grouped(0, 5, 3, tab::ungrp3[0], tab::qntz3lev);
        case 2: return Grouped(1, 7, 3, tab::ungrp5[0], tab::qntz5lev);
        case 3: {
            ULONG v = bits.Get(3);
            return v < 7 ? tab::qntz7lev[v] : 0.0;
        }
        case 4: return Grouped(2, 7, 2, tab::ungrp11[0], tab::qntz11lev);
        case 5: {
            ULONG v = bits.Get(4);
            return v < 15 ? tab::qntz15lev[v] : 0.0;
        }
        default: return double(bits.GetSigned(tab::qntztab[bap])) * kLinearScale[bap];
        }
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
    Unpacker u = {b, {0, 0, 0}, {nullptr, nullptr, nullptr}};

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
        for (int bin = 0; bin < cs.end; bin++) {
            coef[bin] = u.Read(cs.bap[bin], dither, c, s.shift) * scale[cs.exps[bin]];
        }
        int top = cs.end;
        if (ab.cplinu && ab.chincpl[ch]) {
            if (!gotCpl) {
                for (int bin = ab.cplstrtmant; bin < ab.cplendmant; bin++) {
                    int bap = ab.cpl.bap[bin];
                    c.cplZero[bin] = bap == 0;
                    c.cplMant[bin] = u.Read(bap, false, c, s.shift);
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
            coef[bin] = u.Read(ab.lfe.bap[bin], false, c, s.shift) * scale[ab.lfe.exps[bin]];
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
