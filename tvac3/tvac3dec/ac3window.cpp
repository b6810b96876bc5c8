// A/52 decoder: windowing and overlap-add of each output channel, clipped,
// into its interleaved slot; two values at a time in SSE2 registers.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <cstring>

namespace a52 {

namespace {

inline __m128d Swap(__m128d v) { return _mm_shuffle_pd(v, v, 1); }

// The window doubled, forward and reversed: 2 (a w[n] + b w[255 - n]) is
// a (2 w[n]) + b (2 w[255 - n]) exactly, as doubling is exact.
struct DoubledWindow {
    double fwd[256], rev[256];
    constexpr DoubledWindow() : fwd(), rev()
    {
        for (int n = 0; n < 256; n++) {
            fwd[n] = 2.0 * tab::window[n];
            rev[n] = 2.0 * tab::window[255 - n];
        }
    }
};
constexpr DoubledWindow kWindow2;

// Output values n and n + 1 of one channel: y[n] = 2 (cur[n] w[n] +
// prev[n] w[255 - n]), clipped; cur and prev follow from the canonical
// halves by symmetry: for n below 128 t[n] and ov[n] (`second` false),
// above it -t[255 - n] and ov[255 - n] (`second` true).
template <bool second>
[[gnu::always_inline]] inline __m128d Windowed(const double* t, const double* ov, int n)
{
    const __m128d lo = _mm_set1_pd(-1.0), hi = _mm_set1_pd(0.99999999999);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d cur, prev;
    if (!second) {
        cur = _mm_loadu_pd(t + n);
        prev = _mm_loadu_pd(ov + n);
    } else {
        cur = _mm_xor_pd(Swap(_mm_loadu_pd(t + 254 - n)), sign);
        prev = Swap(_mm_loadu_pd(ov + 254 - n));
    }
    __m128d wa = _mm_loadu_pd(kWindow2.fwd + n), wb = _mm_loadu_pd(kWindow2.rev + n);
    __m128d y = _mm_add_pd(_mm_mul_pd(cur, wa), _mm_mul_pd(prev, wb));
    return _mm_min_pd(_mm_max_pd(y, lo), hi);
}

// Values [from, to) of channel a (and b) into their slots.
template <bool second>
inline void WindowRange(const double* ta, const double* oa, const double* tb, const double* ob, double* dst, int stride,
                        int from, int to)
{
    if (tb != nullptr) {
        for (int n = from; n < to; n += 2) {
            __m128d ya = Windowed<second>(ta, oa, n), yb = Windowed<second>(tb, ob, n);
            _mm_storeu_pd(dst + n * stride, _mm_unpacklo_pd(ya, yb));
            _mm_storeu_pd(dst + (n + 1) * stride, _mm_unpackhi_pd(ya, yb));
        }
    } else {
        for (int n = from; n < to; n += 2) {
            __m128d y = Windowed<second>(ta, oa, n);
            _mm_storel_pd(dst + n * stride, y);
            _mm_storeh_pd(dst + (n + 1) * stride, y);
        }
    }
}

}  // namespace

void WindowOutputs(const MixConfig& cfg, OutputChannels& out, double* const slot[6], int stride)
{
    int list[6];
    const int nout = OutputChannelList(cfg, list);
    // Channels sharing a slot are written in list order (the last wins):
    // then nothing is paired.
    bool distinct = true;
    for (int i = 0; i < nout; i++)
        for (int k = i + 1; k < nout; k++) distinct = distinct && slot[list[i]] != slot[list[k]];
    bool done[6] = {};
    for (int i = 0; i < nout; i++) {
        const int a = list[i];
        if (done[a]) continue;
        done[a] = true;
        // A channel whose slot is next to this one's is written with it,
        // one 16-byte store per sample frame pair instead of four.
        int b = -1;
        for (int k = i + 1; distinct && k < nout && b < 0; k++)
            if (!done[list[k]] && slot[list[k]] == slot[a] + 1) b = list[k];
        const double *ta = out.time[a], *oa = out.overlap[a];
        const double *tb = nullptr, *ob = nullptr;
        if (b >= 0) {
            done[b] = true;
            tb = out.time[b];
            ob = out.overlap[b];
        }
        WindowRange<false>(ta, oa, tb, ob, slot[a], stride, 0, 128);
        WindowRange<true>(ta, oa, tb, ob, slot[a], stride, 128, 256);
        if (b >= 0) std::memcpy(out.overlap[b], tb + 128, 128 * sizeof(double));
        std::memcpy(out.overlap[a], ta + 128, 128 * sizeof(double));
    }
}

}  // namespace a52
