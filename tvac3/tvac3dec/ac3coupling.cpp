// A/52 decoder: decoupling (coupling coordinates with their phase flags
// and skip-field phase corrections) and rematrixing of 2/0 streams.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

namespace a52 {

namespace {

inline int Min(int a, int b) { return a < b ? a : b; }

// Phase scale factor of decoder channel `dch` for output mode `mode`.
double PhaseScale(const Bsi& s, int mode, int dch)
{
    if (mode < 0 || mode >= 7 || s.acmod < 2 || dch > 4) return 0.0;
    if (!(tab::phsscltab_chan[s.acmod][mode] & tab::chanmask[dch])) return 0.0;
    if (s.surmixlev == 2 && s.acmod >= 4) return tab::phsscltab_sml0[s.acmod][mode];
    return tab::phsscltab[s.acmod][mode];
}

}  // namespace

bool Decouple(const Bsi& s, Audblk& ab, int ch, const double* scale, int effMode, Coefficients& c)
{
    double* coef = c.coef[ch];
    int dch = tab::chantab[s.acmod][ch];
    double a = PhaseScale(s, effMode, dch), bref = PhaseScale(s, ab.skipRefMode, dch);
    const bool dither = ab.dithflag[ch] != 0;
    if (dither) {
        // The zero-pointer bins' values, in bin order.
        int col = ab.cplstrtmant < 29 ? 0 : ab.cplstrtmant < 37 ? 1 : 2;
        FillDither(c.dither, s.shift, col, c.cplZeros, c.ditherValues);
    }
    const UCHAR* bap = ab.cpl.bap;
    const UCHAR* exps = ab.cpl.exps;
    int bin = ab.cplstrtmant, bnd = -1, z = 0;
    for (int sb = 0; sb < ab.ncplsubnd; sb++) {
        if (sb == 0 || !ab.cplbndstrc[sb]) bnd++;
        int v = ab.skipVal[sb];
        int idx = int(v * a + 0.5) - int(v * bref + 0.5) + 15;
        if (idx < 0 || idx > 30) {
            ab.fatal = true;
            return false;
        }
        double co = ab.cplco[ch][bnd] * 4.0 * tab::phscortab[idx];
        if (s.acmod == 2 && ch == 1 && ab.phsflginu && ab.phsflg[bnd]) co = -co;
        if (dither) {
            for (int k = 0; k < 12; k++, bin++) {
                const int zero = bap[bin] == 0;
                coef[bin] = (c.cplMant[bin] + c.ditherValues[zero ? z : 256]) * co * scale[exps[bin]];
                z += zero;
            }
        } else {
            for (int k = 0; k < 12; k++, bin++) coef[bin] = c.cplMant[bin] * co * scale[exps[bin]];
        }
    }
    return true;
}

void Rematrix(const Audblk& ab, Coefficients& c)
{
    int top = Min(ab.ch[0].end, ab.ch[1].end);
    for (int bnd = 0; bnd < ab.nrematbd; bnd++) {
        if (!ab.rematflg[bnd]) continue;
        const int hi = Min(tab::rematend[bnd], top);
        double *left = c.coef[0], *right = c.coef[1];
        int bin = tab::rematstart[bnd];
        for (; bin + 2 <= hi; bin += 2) {
            const __m128d l = _mm_loadu_pd(left + bin), r = _mm_loadu_pd(right + bin);
            _mm_storeu_pd(left + bin, _mm_add_pd(l, r));
            _mm_storeu_pd(right + bin, _mm_sub_pd(l, r));
        }
        for (; bin < hi; bin++) {
            const double l = left[bin], r = right[bin];
            left[bin] = l + r;
            right[bin] = l - r;
        }
    }
}

}  // namespace a52
