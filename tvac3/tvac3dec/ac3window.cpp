// A/52 decoder: windowing and overlap-add of each output channel, clipped,
// into its interleaved slot; two values at a time in SSE2 registers.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <cstring>

namespace a52 {

namespace {

inline __m128d Swap(__m128d v) { return _mm_shuffle_pd(v, v, 1); }

}  // namespace

void WindowOutputs(const MixConfig& cfg, OutputChannels& out, double* const slot[6], int stride)
{
    const __m128d lo = _mm_set1_pd(-1.0), hi = _mm_set1_pd(0.99999999999);
    const __m128d two = _mm_set1_pd(2.0), sign = _mm_set1_pd(-0.0);
    const double* w = tab::window;
    int list[6];
    const int nout = OutputChannelList(cfg, list);
    for (int i = 0; i < nout; i++) {
        const int o = list[i];
        const double* t = out.time[o];
        double* ov = out.overlap[o];
        double* dst = slot[o];
        // y[n] = 2 (cur[n] w[n] + prev[n] w[255 - n]); cur and prev follow
        // from the canonical halves by symmetry: for n below 128 t[n] and
        // ov[n], above it -t[255 - n] and ov[255 - n].
        for (int n = 0; n < 256; n += 2) {
            __m128d cur, prev;
            if (n < 128) {
                cur = _mm_loadu_pd(t + n);
                prev = _mm_loadu_pd(ov + n);
            } else {
                cur = _mm_xor_pd(Swap(_mm_loadu_pd(t + 254 - n)), sign);
                prev = Swap(_mm_loadu_pd(ov + 254 - n));
            }
            __m128d wa = _mm_loadu_pd(w + n), wb = Swap(_mm_loadu_pd(w + 254 - n));
            __m128d y = _mm_mul_pd(two, _mm_add_pd(_mm_mul_pd(cur, wa), _mm_mul_pd(prev, wb)));
            y = _mm_min_pd(_mm_max_pd(y, lo), hi);
            _mm_storel_pd(dst + n * stride, y);
            _mm_storeh_pd(dst + (n + 1) * stride, y);
        }
        std::memcpy(ov, t + 128, 128 * sizeof(double));
    }
}

}  // namespace a52
