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

// In-place complex inverse FFT of 64 or 128 points whose input is already
// in bit-reversed order.
void InverseFft(double* re, double* im, int n)
{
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
    // Radix-2 stages, two butterflies per register; each twiddle pair is
    // loaded once for every group that uses it.
    for (int len = 8; len <= n; len <<= 1) {
        const int half = len >> 1, step = 128 / len;
        for (int k = 0; k < half; k += 2) {
            const __m128d wr = _mm_set_pd(tab::brxcos[(k + 1) * step], tab::brxcos[k * step]);
            const __m128d wi = _mm_set_pd(tab::brxsin[(k + 1) * step], tab::brxsin[k * step]);
            for (int a = k; a < n; a += len) {
                const int b = a + half;
                __m128d br = _mm_loadu_pd(re + b), bi = _mm_loadu_pd(im + b);
                __m128d ar = _mm_loadu_pd(re + a), ai = _mm_loadu_pd(im + a);
                __m128d tr = _mm_sub_pd(_mm_mul_pd(br, wr), _mm_mul_pd(bi, wi));
                __m128d ti = _mm_add_pd(_mm_mul_pd(br, wi), _mm_mul_pd(bi, wr));
                _mm_storeu_pd(re + b, _mm_sub_pd(ar, tr));
                _mm_storeu_pd(im + b, _mm_sub_pd(ai, ti));
                _mm_storeu_pd(re + a, _mm_add_pd(ar, tr));
                _mm_storeu_pd(im + a, _mm_add_pd(ai, ti));
            }
        }
    }
}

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
        PreTwiddle(x + 255, x, 2, tab::zcos1, tab::zsin1, 128, 0, re, im);
        InverseFft(re, im, 128);
        PostTwiddle(re, im, tab::zcos1, tab::zsin1, 128);
        // t[2m] = -yi[64 + m], t[2m + 1] = yr[63 - m];
        // t[128 + 2m] = -yr[64 + m], t[129 + 2m] = yi[63 - m].
        Interleave(im + 64, re, t);
        Interleave(re + 64, im, t + 128);
        return;
    }
    // Two 256-sample transforms of the even and odd coefficients.
    alignas(16) double re2[64], im2[64];
    PreTwiddle(x + 254, x, 4, tab::zcos2, tab::zsin2, 64, 1, re, im);
    PreTwiddle(x + 255, x + 1, 4, tab::zcos2, tab::zsin2, 64, 1, re2, im2);
    InverseFft(re, im, 64);
    InverseFft(re2, im2, 64);
    PostTwiddle(re, im, tab::zcos2, tab::zsin2, 64);
    PostTwiddle(re2, im2, tab::zcos2, tab::zsin2, 64);
    // t[2m] = -yi0[m], t[2m + 1] = yr0[63 - m];
    // t[128 + 2m] = -yr1[m], t[129 + 2m] = yi1[63 - m].
    Interleave(im, re, t);
    Interleave(re2, im2, t + 128);
}

}  // namespace a52
