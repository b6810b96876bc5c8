// A/52 decoder: what follows the six blocks of a frame in some modes: the
// surround delay and the virtual two-channel fold-down.
#include "ac3stages.h"

#include "ac3dec.h"

#include <emmintrin.h>

#include <cstring>

namespace a52 {

// Each pair is written the delay ahead of the read position and the pair
// at the read position is output. The positions are even: a pair is one
// 16-byte value in the ring.
void DelayPair(PairRing& r, LONG delay, double* buf, int stride, int slotA, int slotB)
{
    const ULONG mask = sizeof(r.ring) / sizeof(r.ring[0]) - 1;
    ULONG pos = r.pos & mask & ~1u;
    const ULONG ahead = 2 * ULONG(delay);
    double* d = buf;
    for (int f = 0; f < kFrameSamples; f++, d += stride) {
        __m128d in = _mm_loadh_pd(_mm_load_sd(d + slotA), d + slotB);
        _mm_storeu_pd(r.ring + ((pos + ahead) & mask), in);
        __m128d out = _mm_loadu_pd(r.ring + pos);
        _mm_storel_pd(d + slotA, out);
        _mm_storeh_pd(d + slotB, out);
        pos = (pos + 2) & mask;
    }
    r.pos = pos;
}

void VirtualFoldDown(FoldDownState& st, double* frame)
{
    const double a = -0.38913970501946, b = 1.38913970501946, c = 0.6974935554471, d = 0.765;
    const double p1 = -0.93905241, p2 = 0.25157506;  // AP1, setting 4
    const double p3 = -0.99543706, p4 = 0.66950616;  // AP2, setting 4
    const double e = 0.9957;                         // -APExtra, setting 4
    double* S = st.s;                                // S[1] to S[6]
    double* z = st.d;                                // z[0] newest
    double r = 0.0;
    for (int f = 0; f < kFrameSamples; f++) {
        double* o = frame + f * kSlots;
        double L = o[0], R = o[1], C = o[2], lfe = o[3], ls = o[4], rs = o[5];
        r = (rs + ls + lfe + r) * 0.3;
        double t = S[3] - c * r;
        S[3] = c * t + r;
        r = (a * r + b * t) * 0.25;
        double u = r + (r - z[22]) * p2;
        z[20] = z[18] - (z[18] - u) * p1;
        z[16] = u + (u - z[18]) * p1;
        r = 4.0 * (z[22] - (z[22] - r) * p2);
        double v = z[6] - (z[6] - S[1]) * p4;
        S[1] = S[1] + (S[1] - z[6]) * p4;
        z[4] = z[2] - (z[2] - S[1]) * p3;
        z[0] = S[1] + (S[1] - z[2]) * p3;
        double w = S[4] - d * v;
        S[4] = d * w + v;
        double zl = w;
        S[1] = 0.25 * L + 0.17675 * C;
        v = z[14] - (z[14] - S[2]) * p4;
        S[2] = S[2] + (S[2] - z[14]) * p4;
        z[12] = z[10] - (z[10] - S[2]) * p3;
        z[8] = S[2] + (S[2] - z[10]) * p3;
        w = S[5] - d * v;
        S[5] = d * w + v;
        double zr = w;
        S[2] = 0.25 * R + 0.17675 * C;
        o[1] = r + 2.0 * zr;
        double y = S[6] - e * r;
        S[6] = e * y + r;
        o[0] = 2.0 * zl + y;
        o[2] = o[3] = o[4] = o[5] = 0.0;
        std::memmove(z + 1, z, 23 * sizeof(double));
    }
}

}  // namespace a52
