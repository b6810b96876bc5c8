// A/52 decoder: exponents from their differential groups.
#include "ac3stages.h"

#include "ac3tables.h"

namespace a52 {

namespace {

// `ngrps` whole groups of three exponents, each repeated kSize times, from
// bit `at` on (read without a bound: a channel's groups take at most 588
// bits, well inside the reader's pad). False at an exponent outside 0 to 24.
template <int kSize>
bool WholeGroups(const BYTE* p, ULONG& at, UCHAR* e, int ngrps, int& prev)
{
    for (int g = 0; g < ngrps; g++, e += 3 * kSize) {
        const UCHAR* d = tab::ungrp5[BitWindow(p, at) >> 57];
        at += 7;
        const int e0 = prev + int(d[0]) - 2, e1 = e0 + int(d[1]) - 2, e2 = e1 + int(d[2]) - 2;
        if ((unsigned(e0) > 24u) | (unsigned(e1) > 24u) | (unsigned(e2) > 24u)) return false;
        for (int k = 0; k < kSize; k++) {
            e[k] = UCHAR(e0);
            e[kSize + k] = UCHAR(e1);
            e[2 * kSize + k] = UCHAR(e2);
        }
        prev = e2;
    }
    return true;
}

}  // namespace

// Three deltas per 7-bit group, each repeated by the strategy's group size.
// Exponents outside 0 to 24 are a syntax error.
bool DecodeExponents(BitReader& bits, ChannelState& ch, int absexp, int first, int ngrps, bool& fatal)
{
    const int grpsize = 1 << (ch.expstr - 1);
    int prev = absexp;
    // Groups that stay inside the array need no bound per value.
    const int whole = first + 3 * grpsize * ngrps <= 256 ? ngrps : 0;
    ULONG at = bits.Position();
    bool ok = grpsize == 1   ? WholeGroups<1>(bits.Data(), at, ch.exps + first, whole, prev)
              : grpsize == 2 ? WholeGroups<2>(bits.Data(), at, ch.exps + first, whole, prev)
                             : WholeGroups<4>(bits.Data(), at, ch.exps + first, whole, prev);
    bits.MoveTo(at);
    int bin = first + 3 * grpsize * whole;
    for (int g = whole; g < ngrps && ok; g++) {
        const UCHAR* d = tab::ungrp5[bits.Get(7)];
        for (int j = 0; j < 3 && ok; j++) {
            prev += int(d[j]) - 2;
            ok = prev >= 0 && prev <= 24;
            for (int k = 0; k < grpsize && bin < 256 && ok; k++) ch.exps[bin++] = UCHAR(prev);
        }
    }
    if (!ok) {
        fatal = true;
        return false;
    }
    ch.baValid = false;
    return true;
}

}  // namespace a52
