// A/52 decoder: output conversion of the frame's doubles into the owner's
// sample format.
#include "ac3stages.h"

#include "ac3dec.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace a52 {

namespace {

// 16-bit samples: x * 32,768 held to -32,768..32,767 and rounded to the
// nearest integer, ties to even (SSE2's rounding), four at a time. The
// conversion to 32 bits gives its minimum below the range (and for NaN),
// which the saturating pack holds at -32,768; only the top needs a bound.
void ToPcm16(const double* src, size_t count, BYTE* dst)
{
    const __m128d scale = _mm_set1_pd(32768.0), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128d a = _mm_min_pd(hi, _mm_mul_pd(_mm_loadu_pd(src + i), scale));  // NaN stays NaN
        __m128d b = _mm_min_pd(hi, _mm_mul_pd(_mm_loadu_pd(src + i + 2), scale));
        __m128i v = _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_packs_epi32(v, v));
    }
    for (; i < count; i++) {
        __m128d y = _mm_min_sd(_mm_max_sd(_mm_mul_sd(_mm_load_sd(src + i), scale), lo), hi);
        SHORT v = SHORT(_mm_cvtsd_si32(y));
        std::memcpy(dst + 2 * i, &v, 2);
    }
}

// The first n (1 or 2) of each sample frame's `stride` values, two sample
// frames at a time.
void ToPcm16Narrow(const double* src, int stride, int n, BYTE* dst)
{
    const __m128d scale = _mm_set1_pd(32768.0), hi = _mm_set1_pd(32767.0);
    for (int f = 0; f < kFrameSamples; f += 2) {
        const double* a = src + f * stride;
        __m128d x = n == 1 ? _mm_loadh_pd(_mm_load_sd(a), a + stride) : _mm_loadu_pd(a);
        __m128d y = n == 1 ? x : _mm_loadu_pd(a + stride);
        __m128i v = _mm_unpacklo_epi64(_mm_cvtpd_epi32(_mm_min_pd(hi, _mm_mul_pd(x, scale))),
                                       _mm_cvtpd_epi32(_mm_min_pd(hi, _mm_mul_pd(y, scale))));
        v = _mm_packs_epi32(v, v);
        if (n == 1) {
            const int two = _mm_cvtsi128_si32(v);
            std::memcpy(dst + 2 * f, &two, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * f), v);
        }
    }
}

}  // namespace

void ConvertOutput(const double* src, int stride, int n, int fmt, BYTE* dst)
{
    if (fmt == 0 || fmt == 16) {
        if (n == stride) {
            ToPcm16(src, size_t(kFrameSamples) * size_t(n), dst);
        } else if (n <= 2) {
            ToPcm16Narrow(src, stride, n, dst);
        } else {
            for (int f = 0; f < kFrameSamples; f++) ToPcm16(src + f * stride, size_t(n), dst + 2 * n * f);
        }
        return;
    }
    for (int f = 0; f < kFrameSamples; f++) {
        const double* s = src + f * stride;
        for (int k = 0; k < n; k++) {
            double x = s[k];
            if (fmt == 1) {
                std::memcpy(dst, &x, sizeof(double));
                dst += sizeof(double);
            } else {
                double full = std::ldexp(1.0, fmt - 1);
                double y = std::floor(x * full + 0.5);
                if (y > full - 1) y = full - 1;
                if (y < -full) y = -full;
                LONG v = LONG(y) * (LONG(1) << (24 - fmt));
                dst[0] = BYTE(v);
                dst[1] = BYTE(v >> 8);
                dst[2] = BYTE(v >> 16);
                dst += 3;
            }
        }
    }
}

}  // namespace a52
