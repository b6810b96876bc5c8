// A/52 decoder: windowing and overlap-add of each output channel, clipped,
// into its interleaved slot; two values at a time in SSE2 registers.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <cstring>

namespace a52 {

namespace {

// The window doubled (2 (a w[n] + b w[255 - n]) is a (2 w[n]) + b (2
// w[255 - n]) exactly, as doubling is exact), forward and reversed.
// Also scaled by 32,768 for the 16-bit sink, whose conversion scales so:
// scaling by a power of two is exact, and the sum of scaled products is the
// scaled sum.
struct DoubledWindow {
    double fwd[256], rev[256];
    constexpr explicit DoubledWindow(double scale) : fwd(), rev()
    {
        for (int n = 0; n < 256; n++) {
            fwd[n] = 2.0 * scale * tab::window[n];
            rev[n] = 2.0 * scale * tab::window[255 - n];
        }
    }
};
constexpr DoubledWindow kWindow2(1.0), kWindow2x32768(32768.0);

// Output value y[m] = 2 (cur[m] w[m] + prev[m] w[255 - m]), clipped, where
// cur and prev follow from the canonical first halves by symmetry: for m
// below 128, cur[m] = t[m] and prev[m] = ov[m]; from 128 on, cur[m] = -t[255
// - m] and prev[m] = ov[255 - m]. So for n below 128 the same four values
// give both y[n] = t[n] a + ov[n] b and y[255 - n] = ov[n] a - t[n] b, with
// a = 2 w[n] and b = 2 w[255 - n]: `low` gets (y[n], y[n + 1]), `high`
// (y[255 - n], y[254 - n]).
// Clipped unless `kClip` is false (a sink that clips as it converts).
template <bool kClip>
[[gnu::always_inline]] inline void Windowed(const DoubledWindow& w, const double* t, const double* ov, int n,
                                            __m128d& low, __m128d& high)
{
    const __m128d lo = _mm_set1_pd(-1.0), hi = _mm_set1_pd(0.99999999999);
    const __m128d cur = _mm_loadu_pd(t + n), prev = _mm_loadu_pd(ov + n);
    const __m128d a = _mm_loadu_pd(w.fwd + n), b = _mm_loadu_pd(w.rev + n);
    low = _mm_add_pd(_mm_mul_pd(cur, a), _mm_mul_pd(prev, b));
    high = _mm_sub_pd(_mm_mul_pd(prev, a), _mm_mul_pd(cur, b));
    if (kClip) {
        low = _mm_min_pd(_mm_max_pd(low, lo), hi);
        high = _mm_min_pd(_mm_max_pd(high, lo), hi);
    }
}

// Where the windowed values go: interleaved doubles, or interleaved
// 16-bit samples converted as the output stage converts them (x * 32,768
// held to 32,767 at the top, rounded to the nearest, ties to even, and held
// to -32,768 at the bottom by the saturating pack). The 16-bit sink takes
// the values already times 32,768 (its window is scaled so), and
// unclipped: its own bounds give what the clipped values give
// (a value from 0.99999999999 up reaches 32,767, one from -1 down -32,768,
// as does a NaN, which the conversion turns into the lowest integer).
struct DoubleSink {
    static constexpr bool kClip = true;
    static constexpr const DoubledWindow& kWindow = kWindow2;
    static void Pair(double* d, int stride, __m128d va, __m128d vb, int n, int m)
    {
        // (a[n], b[n]) and (a[m], b[m]) from va = (a[n], a[m]), vb = (b[n], b[m])
        _mm_storeu_pd(d + n * stride, _mm_unpacklo_pd(va, vb));
        _mm_storeu_pd(d + m * stride, _mm_unpackhi_pd(va, vb));
    }
    static void One(double* d, int stride, __m128d v, int n, int m)
    {
        _mm_storel_pd(d + n * stride, v);
        _mm_storeh_pd(d + m * stride, v);
    }
    static void Zero(double* d, int stride)
    {
        for (int n = 0; n < 256; n++) d[n * stride] = 0.0;
    }
};
struct Pcm16Sink {
    static constexpr bool kClip = false;
    static constexpr const DoubledWindow& kWindow = kWindow2x32768;  // the values come scaled
    static __m128i Convert(__m128d lo, __m128d hi)
    {
        const __m128d top = _mm_set1_pd(32767.0);
        const __m128i a = _mm_cvtpd_epi32(_mm_min_pd(top, lo));
        const __m128i b = _mm_cvtpd_epi32(_mm_min_pd(top, hi));
        const __m128i v = _mm_unpacklo_epi64(a, b);
        return _mm_packs_epi32(v, v);
    }
    static void Pair(SHORT* d, int stride, __m128d va, __m128d vb, int n, int m)
    {
        const __m128i v = Convert(_mm_unpacklo_pd(va, vb), _mm_unpackhi_pd(va, vb));  // a[n] b[n] a[m] b[m]
        const int first = _mm_cvtsi128_si32(v), second = _mm_cvtsi128_si32(_mm_srli_si128(v, 4));
        std::memcpy(d + n * stride, &first, 4);
        std::memcpy(d + m * stride, &second, 4);
    }
    static void One(SHORT* d, int stride, __m128d v, int n, int m)
    {
        const int both = _mm_cvtsi128_si32(Convert(v, v));  // a[n] a[m]
        d[n * stride] = SHORT(both);
        d[m * stride] = SHORT(both >> 16);
    }
    static void Zero(SHORT* d, int stride)
    {
        for (int n = 0; n < 256; n++) d[n * stride] = 0;
    }
};

// All 256 values of channel a (and b, whose slot follows a's) into their
// slots, stride `stride`.
template <typename Sink, typename T>
void WindowChannels(const double* ta, const double* oa, const double* tb, const double* ob, T* dst, int stride)
{
    if (tb != nullptr) {
        for (int n = 0; n < 128; n += 2) {
            __m128d la, ha, lb, hb;
            Windowed<Sink::kClip>(Sink::kWindow, ta, oa, n, la, ha);
            Windowed<Sink::kClip>(Sink::kWindow, tb, ob, n, lb, hb);
            Sink::Pair(dst, stride, la, lb, n, n + 1);
            Sink::Pair(dst, stride, ha, hb, 255 - n, 254 - n);  // y[255 - n] for y[n]
        }
        return;
    }
    for (int n = 0; n < 128; n += 2) {
        __m128d l, h;
        Windowed<Sink::kClip>(Sink::kWindow, ta, oa, n, l, h);
        Sink::One(dst, stride, l, n, n + 1);
        Sink::One(dst, stride, h, 255 - n, 254 - n);
    }
}

// A slot pointer of null: the channel is not output (only its overlap
// is kept).
template <typename Sink, typename T>
void WindowAll(const MixConfig& cfg, OutputChannels& out, T* const slot[6], int stride)
{
    int list[6];
    const int nout = OutputChannelList(cfg, list);
    // Channels sharing a slot are written in list order (the last wins):
    // then nothing is paired.
    bool distinct = true;
    for (int i = 0; i < nout; i++)
        for (int k = i + 1; k < nout; k++)
            distinct = distinct && (slot[list[i]] == nullptr || slot[list[i]] != slot[list[k]]);
    bool done[6] = {};
    // A channel whose time values and overlap are all zero (an output the
    // stream does not carry) gives zeros.
    for (int i = 0; i < nout; i++) {
        const int a = list[i];
        if (!out.Cleared(a) || !out.quiet[a]) continue;
        done[a] = true;
        if (slot[a] != nullptr) Sink::Zero(slot[a], stride);
    }
    for (int i = 0; i < nout; i++) {
        const int a = list[i];
        if (done[a]) continue;
        done[a] = true;
        if (slot[a] != nullptr) {
            // A channel whose slot is next to this one's is written with it,
            // one store per sample frame pair instead of two.
            int b = -1;
            for (int k = i + 1; distinct && k < nout && b < 0; k++)
                if (!done[list[k]] && slot[list[k]] == slot[a] + 1) b = list[k];
            const double *tb = nullptr, *ob = nullptr;
            if (b >= 0) {
                done[b] = true;
                tb = out.Time(b);
                ob = out.Overlap(b);
            }
            WindowChannels<Sink>(out.Time(a), out.Overlap(a), tb, ob, slot[a], stride);
            if (b >= 0) out.quiet[b] = out.Cleared(b);
        }
        out.quiet[a] = out.Cleared(a);
    }
    // The second halves of this block's time values are the next block's
    // overlap where they are. (The channels outside the list have no
    // overlap to keep: they enter it only with a new output mode, which
    // resets it.)
    out.cur ^= 1;
    std::memset(out.reset, 0, sizeof(out.reset));
}

}  // namespace

void RepeatBlock(OutputChannels& out)
{
    std::memcpy(out.buf[out.cur], out.buf[out.cur ^ 1], sizeof(out.buf[0]));
    std::memcpy(out.cleared[out.cur], out.cleared[out.cur ^ 1], sizeof(out.cleared[0]));
}

void ResetOverlap(OutputChannels& out)
{
    std::memset(out.reset, 1, sizeof(out.reset));
    std::memset(out.quiet, 1, sizeof(out.quiet));
}

void WindowOutputs(const MixConfig& cfg, OutputChannels& out, double* const slot[6], int stride)
{
    WindowAll<DoubleSink>(cfg, out, slot, stride);
}

void WindowOutputs16(const MixConfig& cfg, OutputChannels& out, SHORT* const slot[6], int stride)
{
    WindowAll<Pcm16Sink>(cfg, out, slot, stride);
}

}  // namespace a52
