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

// The twelve bins of a coupling sub-band from `bin` on, two at a time:
// (mantissa + dither) times co, times the scale of the bin's exponent.
template <bool kDither>
[[gnu::always_inline]] inline void SubBand(const Coefficients& c, const UCHAR* exps, const double* scale, double co,
                                           int bin, double* coef)
{
    const __m128d cv = _mm_set1_pd(co);
    const double* d = c.ditherValues;
#pragma GCC unroll 6
    for (int k = 0; k < 12; k += 2) {
        const int i = bin + k;
        __m128d m = _mm_loadu_pd(c.cplMant + i);
        if (kDither) m = _mm_add_pd(m, _mm_loadh_pd(_mm_load_sd(d + c.cplDither[i]), d + c.cplDither[i + 1]));
        const __m128d sc = _mm_loadh_pd(_mm_load_sd(scale + exps[i]), scale + exps[i + 1]);
        _mm_storeu_pd(coef + i, _mm_mul_pd(_mm_mul_pd(m, cv), sc));
    }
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
    const UCHAR* exps = ab.cpl.exps;
    int bin = ab.cplstrtmant, bnd = -1;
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
        if (dither)
            SubBand<true>(c, exps, scale, co, bin, coef);
        else
            SubBand<false>(c, exps, scale, co, bin, coef);
        bin += 12;
    }
    return true;
}

void IndexCouplingDither(const Audblk& ab, Coefficients& c)
{
    // Eight bins at a time: a zero pointer's index is n plus the zero
    // pointers before it in the group (an exclusive prefix count).
    int n = 0, bin = ab.cplstrtmant;
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), none = _mm_set1_epi16(256);
    for (; bin + 8 <= ab.cplendmant; bin += 8) {
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ab.cpl.bap + bin)), zero);
        const __m128i isZero = _mm_cmpeq_epi16(b, zero);
        const __m128i z = _mm_and_si128(isZero, one);
        __m128i sum = _mm_add_epi16(z, _mm_slli_si128(z, 2));
        sum = _mm_add_epi16(sum, _mm_slli_si128(sum, 4));
        sum = _mm_add_epi16(sum, _mm_slli_si128(sum, 8));  // inclusive counts
        const __m128i index = _mm_add_epi16(_mm_set1_epi16(SHORT(n)), _mm_sub_epi16(sum, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c.cplDither + bin),
                         _mm_or_si128(_mm_and_si128(isZero, index), _mm_andnot_si128(isZero, none)));
        n += _mm_extract_epi16(sum, 7);
    }
    for (; bin < ab.cplendmant; bin++) {
        const int z = ab.cpl.bap[bin] == 0;
        c.cplDither[bin] = USHORT(z ? n : 256);
        n += z;
    }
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
