// A/52 decoder: exponents from their differential groups.
#include "ac3stages.h"

#include "ac3tables.h"

namespace a52 {

namespace {

// Each 7-bit group's three exponents as offsets from the exponent before
// the group (digits base 5, less 2, summed; codes past 124 give the middle
// digits, as tab::ungrp5), with their least and greatest: the three
// exponents lie in 0 to 24 when those two do.
struct GroupSteps {
    signed char v[128][5];  // offsets of the first, second and third; least; greatest
    constexpr GroupSteps() : v()
    {
        for (int g = 0; g < 128; g++) {
            const int d[3] = {g < 125 ? g / 25 : 2, g < 125 ? g / 5 % 5 : 2, g < 125 ? g % 5 : 2};
            int sum = 0, lo = 0, hi = -4;
            for (int j = 0; j < 3; j++) {
                sum += d[j] - 2;
                v[g][j] = static_cast<signed char>(sum);
                lo = j == 0 || sum < lo ? sum : lo;
                hi = sum > hi ? sum : hi;
            }
            v[g][3] = static_cast<signed char>(lo);
            v[g][4] = static_cast<signed char>(hi);
        }
    }
};
constexpr GroupSteps kGroupSteps;

// `ngrps` whole groups of three exponents, each repeated kSize times, from
// bit `at` on (read without a bound: a channel's groups take at most 588
// bits, well inside the reader's pad). False at an exponent outside 0 to 24.
// Only the group's last exponent carries on to the next group.
template <int kSize>
bool WholeGroups(const BYTE* p, ULONG& at, UCHAR* e, int ngrps, int& prev)
{
    for (int g = 0; g < ngrps; g++, e += 3 * kSize) {
        const signed char* d = kGroupSteps.v[BitWindow(p, at) >> 57];
        at += 7;
        if ((unsigned(prev + d[3]) > 24u) | (unsigned(prev + d[4]) > 24u)) return false;
        const int e0 = prev + d[0], e1 = prev + d[1], e2 = prev + d[2];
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
