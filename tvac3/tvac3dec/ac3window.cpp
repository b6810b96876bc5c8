// A/52 decoder: windowing and overlap-add of each output channel, clipped,
// into its interleaved slot; two values at a time in SSE2 registers.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

namespace a52 {

namespace {

// The window doubled (2 (a w[n] + b w[255 - n]) is a (2 w[n]) + b (2
// w[255 - n]) exactly, as doubling is exact), forward and reversed.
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

// Output value y[m] = 2 (cur[m] w[m] + prev[m] w[255 - m]), clipped, where
// cur and prev follow from the canonical first halves by symmetry: for m
// below 128, cur[m] = t[m] and prev[m] = ov[m]; from 128 on, cur[m] = -t[255
// - m] and prev[m] = ov[255 - m]. So for n below 128 the same four values
// give both y[n] = t[n] a + ov[n] b and y[255 - n] = ov[n] a - t[n] b, with
// a = 2 w[n] and b = 2 w[255 - n]: `low` gets (y[n], y[n + 1]), `high`
// (y[255 - n], y[254 - n]).
[[gnu::always_inline]] inline void Windowed(const double* t, const double* ov, int n, __m128d& low, __m128d& high)
{
    const __m128d lo = _mm_set1_pd(-1.0), hi = _mm_set1_pd(0.99999999999);
    const __m128d cur = _mm_loadu_pd(t + n), prev = _mm_loadu_pd(ov + n);
    const __m128d a = _mm_loadu_pd(kWindow2.fwd + n), b = _mm_loadu_pd(kWindow2.rev + n);
    low = _mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_mul_pd(cur, a), _mm_mul_pd(prev, b)), lo), hi);
    high = _mm_min_pd(_mm_max_pd(_mm_sub_pd(_mm_mul_pd(prev, a), _mm_mul_pd(cur, b)), lo), hi);
}

// All 256 values of channel a (and b, whose slot follows a's) into their
// slots, stride `stride`.
void WindowChannels(const double* ta, const double* oa, const double* tb, const double* ob, double* dst, int stride)
{
    double* top = dst + 255 * stride;  // y[255 - n] for y[n]
    if (tb != nullptr) {
        for (int n = 0; n < 128; n += 2) {
            __m128d la, ha, lb, hb;
            Windowed(ta, oa, n, la, ha);
            Windowed(tb, ob, n, lb, hb);
            _mm_storeu_pd(dst + n * stride, _mm_unpacklo_pd(la, lb));
            _mm_storeu_pd(dst + (n + 1) * stride, _mm_unpackhi_pd(la, lb));
            _mm_storeu_pd(top - n * stride, _mm_unpacklo_pd(ha, hb));
            _mm_storeu_pd(top - (n + 1) * stride, _mm_unpackhi_pd(ha, hb));
        }
        return;
    }
    for (int n = 0; n < 128; n += 2) {
        __m128d l, h;
        Windowed(ta, oa, n, l, h);
        _mm_storel_pd(dst + n * stride, l);
        _mm_storeh_pd(dst + (n + 1) * stride, l);
        _mm_storel_pd(top - n * stride, h);
        _mm_storeh_pd(top - (n + 1) * stride, h);
    }
}

// The second half of a block's time values becomes the overlap: 128 values,
// copied in registers (a string move costs more to start than this takes).
inline void KeepOverlap(const double* t, double* ov)
{
    for (int n = 0; n < 128; n += 8) {
        const __m128d a = _mm_loadu_pd(t + 128 + n), b = _mm_loadu_pd(t + 130 + n);
        const __m128d c = _mm_loadu_pd(t + 132 + n), d = _mm_loadu_pd(t + 134 + n);
        _mm_storeu_pd(ov + n, a);
        _mm_storeu_pd(ov + n + 2, b);
        _mm_storeu_pd(ov + n + 4, c);
        _mm_storeu_pd(ov + n + 6, d);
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
    // A channel whose time values and overlap are all zero (an output the
    // stream does not carry) gives zeros.
    for (int i = 0; i < nout; i++) {
        const int a = list[i];
        if (!out.cleared[a] || !out.quiet[a]) continue;
        done[a] = true;
        for (int n = 0; n < 256; n++) slot[a][n * stride] = 0.0;
    }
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
        WindowChannels(ta, oa, tb, ob, slot[a], stride);
        if (b >= 0) {
            KeepOverlap(tb, out.overlap[b]);
            out.quiet[b] = out.cleared[b];
        }
        KeepOverlap(ta, out.overlap[a]);
        out.quiet[a] = out.cleared[a];
    }
}

}  // namespace a52
