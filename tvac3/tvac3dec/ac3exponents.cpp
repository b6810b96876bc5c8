// A/52 decoder: exponents from their differential groups.
#include "ac3stages.h"

#include "ac3tables.h"

namespace a52 {

// Three deltas per 7-bit group, each repeated by the strategy's group size.
// Exponents outside 0 to 24 are a syntax error.
bool DecodeExponents(BitReader& bits, ChannelState& ch, int absexp, int first, int ngrps, bool& fatal)
{
    const int grpsize = 1 << (ch.expstr - 1);
    int prev = absexp;
    int bin = first;
    // Groups that stay inside the array need no bound per value.
    const int whole = first + 3 * grpsize * ngrps <= 256 ? ngrps : 0;
    for (int g = 0; g < whole; g++) {
        const UCHAR* d = tab::ungrp5[bits.Get(7)];
        for (int j = 0; j < 3; j++) {
            prev += int(d[j]) - 2;
            if (unsigned(prev) > 24u) {
                fatal = true;
                return false;
            }
            UCHAR* e = ch.exps + bin;
            switch (grpsize) {
            case 4:
                e[3] = e[2] = UCHAR(prev);
                [[fallthrough]];
            case 2:
                e[1] = UCHAR(prev);
                [[fallthrough]];
            default:
                e[0] = UCHAR(prev);
            }
            bin += grpsize;
        }
    }
    for (int g = whole; g < ngrps; g++) {
        const UCHAR* d = tab::ungrp5[bits.Get(7)];
        for (int j = 0; j < 3; j++) {
            prev += int(d[j]) - 2;
            if (prev < 0 || prev > 24) {
                fatal = true;
                return false;
            }
            for (int k = 0; k < grpsize && bin < 256; k++) ch.exps[bin++] = UCHAR(prev);
        }
    }
    ch.baValid = false;
    return true;
}

}  // namespace a52
