// A/52 decoder: the inverse transform of one channel's block, by a complex
// FFT between pre- and post-twiddles, into the canonical form that lets
// blocks of either length be summed before one windowing. Two values at a
// time in SSE2 registers, in double precision.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

namespace a52 {

namespace {

// Pre-twiddle of `n` coefficient pairs (x[k] = xr + j xi), written in
// bit-reversed order so that the FFT needs no reordering pass.
inline void PreTwiddle(const double* xr, const double* xi, int stride, const double* zc, const double* zs, int n,
                       int shift, double* re, double* im)
{
    for (int k = 0; k < n; k++) {
        double r = xr[-stride * k], i = xi[stride * k];
        int j = tab::bitrevary[k] >> shift;
        re[j] = r * zc[k] - i * zs[k];
        im[j] = i * zc[k] + r * zs[k];
    }
}

// (b * w) for two complex values held as real and imaginary pairs.
#define A52_CMUL(br, bi, wr, wi, tr, ti)                             \
    __m128d tr = _mm_sub_pd(_mm_mul_pd(br, wr), _mm_mul_pd(bi, wi)); \
    __m128d ti = _mm_add_pd(_mm_mul_pd(br, wi), _mm_mul_pd(bi, wr))

// cos and sin of 2 pi j / 128 for j from 0 to 127, from the FFT tables.
constexpr double Cos128(int j) { return j < 64 ? tab::brxcos[j] : -tab::brxcos[j - 64]; }
constexpr double Sin128(int j) { return j < 64 ? tab::brxsin[j] : -tab::brxsin[j - 64]; }

// The twiddles of a radix-4 stage to length 4m (two radix-2 stages fused),
// built at compile time from `brxcos` and `brxsin`: for each k below m,
// W^k, W^2k and W^3k, W = e^(j 2 pi / 4m).
struct StageTwiddles {
    double c1[16], s1[16], c2[16], s2[16], c3[16], s3[16];
    constexpr explicit StageTwiddles(int m) : c1(), s1(), c2(), s2(), c3(), s3()
    {
        const int step = 32 / m;  // 128 / 4m
        for (int k = 0; k < m; k++) {
            c1[k] = Cos128(k * step);
            s1[k] = Sin128(k * step);
            c2[k] = Cos128(2 * k * step);
            s2[k] = Sin128(2 * k * step);
            c3[k] = Cos128(3 * k * step);
            s3[k] = Sin128(3 * k * step);
        }
    }
};
constexpr StageTwiddles kStages8And16(4), kStages32And64(16);

// A radix-4 stage: the radix-2 stages of lengths 2m and 4m in one pass over
// the data, each value loaded and stored once, with three twiddle products
// per four values. Of the four sub-transforms a0 to a3 (at k, k + m, k +
// 2m and k + 3m), with p = a1 W^2k, q2 = a2 W^k and q3 = a3 W^3k:
//   out0 = a0 + p + (q2 + q3), out2 = a0 + p - (q2 + q3),
//   out1 = a0 - p + j (q2 - q3), out3 = a0 - p - j (q2 - q3).
void Radix4Pass(double* re, double* im, int n, int m, const StageTwiddles& w)
{
    for (int k = 0; k < m; k += 2) {
        const __m128d w1r = _mm_loadu_pd(w.c1 + k), w1i = _mm_loadu_pd(w.s1 + k);
        const __m128d w2r = _mm_loadu_pd(w.c2 + k), w2i = _mm_loadu_pd(w.s2 + k);
        const __m128d w3r = _mm_loadu_pd(w.c3 + k), w3i = _mm_loadu_pd(w.s3 + k);
        for (int i0 = k; i0 < n; i0 += 4 * m) {
            const int i1 = i0 + m, i2 = i1 + m, i3 = i2 + m;
            __m128d a0r = _mm_loadu_pd(re + i0), a0i = _mm_loadu_pd(im + i0);
            __m128d a1r = _mm_loadu_pd(re + i1), a1i = _mm_loadu_pd(im + i1);
            __m128d a2r = _mm_loadu_pd(re + i2), a2i = _mm_loadu_pd(im + i2);
            __m128d a3r = _mm_loadu_pd(re + i3), a3i = _mm_loadu_pd(im + i3);
            A52_CMUL(a1r, a1i, w2r, w2i, pr, pi);
            A52_CMUL(a2r, a2i, w1r, w1i, q2r, q2i);
            A52_CMUL(a3r, a3i, w3r, w3i, q3r, q3i);
            __m128d b0r = _mm_add_pd(a0r, pr), b0i = _mm_add_pd(a0i, pi);
            __m128d b1r = _mm_sub_pd(a0r, pr), b1i = _mm_sub_pd(a0i, pi);
            __m128d sr = _mm_add_pd(q2r, q3r), si = _mm_add_pd(q2i, q3i);
            __m128d dr = _mm_sub_pd(q2r, q3r), di = _mm_sub_pd(q2i, q3i);
            _mm_storeu_pd(re + i0, _mm_add_pd(b0r, sr));
            _mm_storeu_pd(im + i0, _mm_add_pd(b0i, si));
            _mm_storeu_pd(re + i2, _mm_sub_pd(b0r, sr));
            _mm_storeu_pd(im + i2, _mm_sub_pd(b0i, si));
            // j d = -di + j dr
            _mm_storeu_pd(re + i1, _mm_sub_pd(b1r, di));
            _mm_storeu_pd(im + i1, _mm_add_pd(b1i, dr));
            _mm_storeu_pd(re + i3, _mm_add_pd(b1r, di));
            _mm_storeu_pd(im + i3, _mm_sub_pd(b1i, dr));
        }
    }
}

// In-place complex inverse FFT of 64 points, or the first six stages of
// 128 points, whose input is already in bit-reversed order: radix-2
// stages, the first two (unless already done), then each further pair,
// fused.
void InverseFft(double* re, double* im, int n, bool firstStagesDone)
{
    for (int i = 0; i < n && !firstStagesDone; i += 4) {
        double ar = re[i] + re[i + 1], ai = im[i] + im[i + 1];
        double br = re[i] - re[i + 1], bi = im[i] - im[i + 1];
        double cr = re[i + 2] + re[i + 3], ci = im[i + 2] + im[i + 3];
        double dr = re[i + 2] - re[i + 3], di = im[i + 2] - im[i + 3];
        // d times +j
        re[i] = ar + cr;
        im[i] = ai + ci;
        re[i + 2] = ar - cr;
        im[i + 2] = ai - ci;
        re[i + 1] = br - di;
        im[i + 1] = bi + dr;
        re[i + 3] = br + di;
        im[i + 3] = bi - dr;
    }
    Radix4Pass(re, im, n, 4, kStages8And16);
    Radix4Pass(re, im, n, 16, kStages32And64);
}

// Pre-twiddle of the long transform for k and k + 1: (x[255 - 2k] +
// j x[2k]) (zcos1[k] + j zsin1[k]).
[[gnu::always_inline]] inline void PreTwiddleLong(const double* x, int k, __m128d& r, __m128d& i)
{
    __m128d lo = _mm_loadu_pd(x + 2 * k), lo2 = _mm_loadu_pd(x + 2 * k + 2);
    __m128d hi = _mm_loadu_pd(x + 254 - 2 * k), hi2 = _mm_loadu_pd(x + 252 - 2 * k);
    __m128d xi = _mm_unpacklo_pd(lo, lo2);  // x[2k], x[2k + 2]
    __m128d xr = _mm_unpackhi_pd(hi, hi2);  // x[255 - 2k], x[253 - 2k]
    __m128d c = _mm_loadu_pd(tab::zcos1 + k), sn = _mm_loadu_pd(tab::zsin1 + k);
    r = _mm_sub_pd(_mm_mul_pd(xr, c), _mm_mul_pd(xi, sn));
    i = _mm_add_pd(_mm_mul_pd(xi, c), _mm_mul_pd(xr, sn));
}

// Pre-twiddle fused with the FFT's first two stages: the four values of a
// first-stage group at positions p to p + 3, p = bitrev(r) for r below 32,
// are those of k = r, r + 64, r + 32 and r + 96; r and r + 1 side by side.
void PreTwiddleFirstStages(const double* x, double* re, double* im)
{
    for (int r = 0; r < 32; r += 2) {
        __m128d v0r, v0i, v1r, v1i, v2r, v2i, v3r, v3i;
        PreTwiddleLong(x, r, v0r, v0i);
        PreTwiddleLong(x, r + 64, v1r, v1i);
        PreTwiddleLong(x, r + 32, v2r, v2i);
        PreTwiddleLong(x, r + 96, v3r, v3i);
        __m128d ar = _mm_add_pd(v0r, v1r), ai = _mm_add_pd(v0i, v1i);
        __m128d br = _mm_sub_pd(v0r, v1r), bi = _mm_sub_pd(v0i, v1i);
        __m128d cr = _mm_add_pd(v2r, v3r), ci = _mm_add_pd(v2i, v3i);
        __m128d dr = _mm_sub_pd(v2r, v3r), di = _mm_sub_pd(v2i, v3i);
        // d times +j
        __m128d o0r = _mm_add_pd(ar, cr), o0i = _mm_add_pd(ai, ci);
        __m128d o2r = _mm_sub_pd(ar, cr), o2i = _mm_sub_pd(ai, ci);
        __m128d o1r = _mm_sub_pd(br, di), o1i = _mm_add_pd(bi, dr);
        __m128d o3r = _mm_add_pd(br, di), o3i = _mm_sub_pd(bi, dr);
        const int p0 = tab::bitrevary[r], p1 = tab::bitrevary[r + 1];
        _mm_storeu_pd(re + p0, _mm_unpacklo_pd(o0r, o1r));
        _mm_storeu_pd(re + p0 + 2, _mm_unpacklo_pd(o2r, o3r));
        _mm_storeu_pd(re + p1, _mm_unpackhi_pd(o0r, o1r));
        _mm_storeu_pd(re + p1 + 2, _mm_unpackhi_pd(o2r, o3r));
        _mm_storeu_pd(im + p0, _mm_unpacklo_pd(o0i, o1i));
        _mm_storeu_pd(im + p0 + 2, _mm_unpacklo_pd(o2i, o3i));
        _mm_storeu_pd(im + p1, _mm_unpackhi_pd(o0i, o1i));
        _mm_storeu_pd(im + p1 + 2, _mm_unpackhi_pd(o2i, o3i));
    }
}

// The last stage of the 128-point FFT (length 128, twiddle e^(j 2 pi k /
// 128)) fused with the post-twiddle and the interleave into the canonical
// form: k = m and k = 63 - m together give every value of y[m], y[64 + m],
// y[63 - m] and y[127 - m], and so eight values of t, without a pass over
// stored y:
//   t[2m] = -yi[64 + m], t[2m + 1] = yr[63 - m],
//   t[128 + 2m] = -yr[64 + m], t[129 + 2m] = yi[63 - m].
// The post-twiddles of y[64] to y[127] are negated, which gives the
// negated values the canonical form takes with no sign flip (negating a
// factor negates the rounded product and difference exactly). The twiddles
// of the last stage and the post-twiddle also with the values of each pair
// exchanged (`swapped`), so that those of 63 - m and 62 - m load as a pair.
struct LastStageTwiddles {
    double zc[128], zs[128];                      // post-twiddles, [64, 128) negated
    double swc[64], sws[64], szc[128], szs[128];  // swapped
    constexpr LastStageTwiddles() : zc(), zs(), swc(), sws(), szc(), szs()
    {
        for (int i = 0; i < 64; i++) {
            swc[i] = tab::brxcos[i ^ 1];
            sws[i] = tab::brxsin[i ^ 1];
        }
        for (int i = 0; i < 128; i++) {
            const double sign = i < 64 ? 1.0 : -1.0;
            zc[i] = sign * tab::zcos1[i];
            zs[i] = sign * tab::zsin1[i];
            szc[i] = sign * tab::zcos1[i ^ 1];
            szs[i] = sign * tab::zsin1[i ^ 1];
        }
    }
};
constexpr LastStageTwiddles kLast;

void LastStageToCanonical(const double* re, const double* im, double* t)
{
    const LastStageTwiddles& w = kLast;
    const double *wc = tab::brxcos, *ws = tab::brxsin;
    auto load = [](const double* p) { return _mm_loadu_pd(p); };
    auto mirror = [](const double* p) {  // p[1], p[0]
        __m128d v = _mm_loadu_pd(p);
        return _mm_shuffle_pd(v, v, 1);
    };
    for (int m = 0; m < 32; m += 2) {
        // k = m, m + 1
        __m128d ar = load(re + m), ai = load(im + m), br = load(re + m + 64), bi = load(im + m + 64);
        __m128d wr = load(wc + m), wi = load(ws + m);
        A52_CMUL(br, bi, wr, wi, tr, ti);
        __m128d x0r = _mm_add_pd(ar, tr), x0i = _mm_add_pd(ai, ti);  // index k
        __m128d x1r = _mm_sub_pd(ar, tr), x1i = _mm_sub_pd(ai, ti);  // index k + 64
        __m128d c0 = load(w.zc + m), s0 = load(w.zs + m), c1 = load(w.zc + m + 64), s1 = load(w.zs + m + 64);
        A52_CMUL(x0r, x0i, c0, s0, y0r, y0i);  // y[m]
        A52_CMUL(x1r, x1i, c1, s1, n1r, n1i);  // -y[64 + m]
        // k = 63 - m, 62 - m
        __m128d mar = mirror(re + 62 - m), mai = mirror(im + 62 - m);
        __m128d mbr = mirror(re + 126 - m), mbi = mirror(im + 126 - m);
        __m128d mwr = load(w.swc + 62 - m), mwi = load(w.sws + 62 - m);
        A52_CMUL(mbr, mbi, mwr, mwi, mtr, mti);
        __m128d m0r = _mm_add_pd(mar, mtr), m0i = _mm_add_pd(mai, mti);
        __m128d m1r = _mm_sub_pd(mar, mtr), m1i = _mm_sub_pd(mai, mti);
        __m128d mc0 = load(w.szc + 62 - m), ms0 = load(w.szs + 62 - m);
        __m128d mc1 = load(w.szc + 126 - m), ms1 = load(w.szs + 126 - m);
        A52_CMUL(m0r, m0i, mc0, ms0, z0r, z0i);    // y[63 - m]
        A52_CMUL(m1r, m1i, mc1, ms1, nz1r, nz1i);  // -y[127 - m]
        // t at 2m: (-yi[64 + m], yr[63 - m]); at 128 + 2m: (-yr[64 + m], yi[63 - m])
        _mm_storeu_pd(t + 2 * m, _mm_unpacklo_pd(n1i, z0r));
        _mm_storeu_pd(t + 2 * m + 2, _mm_unpackhi_pd(n1i, z0r));
        _mm_storeu_pd(t + 128 + 2 * m, _mm_unpacklo_pd(n1r, z0i));
        _mm_storeu_pd(t + 130 + 2 * m, _mm_unpackhi_pd(n1r, z0i));
        // t at 2(63 - m): (-yi[127 - m], yr[m]); at 128 + 2(63 - m): (-yr[127 - m], yi[m])
        _mm_storeu_pd(t + 126 - 2 * m, _mm_unpacklo_pd(nz1i, y0r));
        _mm_storeu_pd(t + 124 - 2 * m, _mm_unpackhi_pd(nz1i, y0r));
        _mm_storeu_pd(t + 254 - 2 * m, _mm_unpacklo_pd(nz1r, y0i));
        _mm_storeu_pd(t + 252 - 2 * m, _mm_unpackhi_pd(nz1r, y0i));
    }
}

#undef A52_CMUL

// Post-twiddle of n values in place: y = z * (zc + j zs).
inline void PostTwiddle(double* re, double* im, const double* zc, const double* zs, int n)
{
    for (int k = 0; k < n; k += 2) {
        __m128d r = _mm_loadu_pd(re + k), i = _mm_loadu_pd(im + k);
        __m128d c = _mm_loadu_pd(zc + k), s = _mm_loadu_pd(zs + k);
        _mm_storeu_pd(re + k, _mm_sub_pd(_mm_mul_pd(r, c), _mm_mul_pd(i, s)));
        _mm_storeu_pd(im + k, _mm_add_pd(_mm_mul_pd(i, c), _mm_mul_pd(r, s)));
    }
}

inline __m128d Swap(__m128d v) { return _mm_shuffle_pd(v, v, 1); }

// t[2m] = -a[m], t[2m + 1] = b[63 - m] for m in 0 to 63: one half of the
// canonical form from the two 64-value runs it interleaves.
inline void Interleave(const double* a, const double* b, double* t)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    for (int m = 0; m < 64; m += 2) {
        __m128d x = _mm_xor_pd(_mm_loadu_pd(a + m), sign);
        __m128d y = Swap(_mm_loadu_pd(b + 62 - m));
        _mm_storeu_pd(t + 2 * m, _mm_unpacklo_pd(x, y));
        _mm_storeu_pd(t + 2 * m + 2, _mm_unpackhi_pd(x, y));
    }
}

}  // namespace

void Imdct(const double* x, bool shortBlocks, double* t)
{
    alignas(16) double re[128], im[128];
    if (!shortBlocks) {
        // The 512-sample transform of 256 coefficients.
        PreTwiddleFirstStages(x, re, im);
        InverseFft(re, im, 128, true);
        LastStageToCanonical(re, im, t);
        return;
    }
    // Two 256-sample transforms of the even and odd coefficients.
    alignas(16) double re2[64], im2[64];
    PreTwiddle(x + 254, x, 4, tab::zcos2, tab::zsin2, 64, 1, re, im);
    PreTwiddle(x + 255, x + 1, 4, tab::zcos2, tab::zsin2, 64, 1, re2, im2);
    InverseFft(re, im, 64, false);
    InverseFft(re2, im2, 64, false);
    PostTwiddle(re, im, tab::zcos2, tab::zsin2, 64);
    PostTwiddle(re2, im2, tab::zcos2, tab::zsin2, 64);
    // t[2m] = -yi0[m], t[2m + 1] = yr0[63 - m];
    // t[128 + 2m] = -yr1[m], t[129 + 2m] = yi1[63 - m].
    Interleave(im, re, t);
    Interleave(re2, im2, t + 128);
}

void LfeBasis(double (*basis)[256])
{
    for (int i = 0; i < kLfeBins; i++) {
        alignas(16) double x[256] = {};
        x[i] = 1.0;
        Imdct(x, false, basis[i]);
    }
}

void LfeTransform(const double* coef, const double (*basis)[256], double* t)
{
    static_assert(kLfeBins == 7, "seven terms");
    const __m128d c0 = _mm_set1_pd(coef[0]), c1 = _mm_set1_pd(coef[1]), c2 = _mm_set1_pd(coef[2]);
    const __m128d c3 = _mm_set1_pd(coef[3]), c4 = _mm_set1_pd(coef[4]), c5 = _mm_set1_pd(coef[5]);
    const __m128d c6 = _mm_set1_pd(coef[6]);
    const double *b0 = basis[0], *b1 = basis[1], *b2 = basis[2], *b3 = basis[3], *b4 = basis[4], *b5 = basis[5],
                 *b6 = basis[6];
    for (int n = 0; n < 256; n += 2) {
        __m128d a = _mm_add_pd(_mm_mul_pd(c0, _mm_loadu_pd(b0 + n)), _mm_mul_pd(c1, _mm_loadu_pd(b1 + n)));
        __m128d b = _mm_add_pd(_mm_mul_pd(c2, _mm_loadu_pd(b2 + n)), _mm_mul_pd(c3, _mm_loadu_pd(b3 + n)));
        __m128d d = _mm_add_pd(_mm_mul_pd(c4, _mm_loadu_pd(b4 + n)), _mm_mul_pd(c5, _mm_loadu_pd(b5 + n)));
        _mm_storeu_pd(t + n, _mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(d, _mm_mul_pd(c6, _mm_loadu_pd(b6 + n)))));
    }
}

}  // namespace a52
