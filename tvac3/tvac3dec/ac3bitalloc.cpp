// A/52 decoder: bit allocation, from exponents to bit-allocation pointers
// through the power spectral density, the excitation and the masking curve.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cstring>

namespace a52 {

namespace {

inline int Max(int a, int b) { return a > b ? a : b; }
inline int Min(int a, int b) { return a < b ? a : b; }

int LowComp(int a, int b0, int b1, int bin)
{
    if (bin < 7) {
        if (b0 + 256 == b1)
            a = 384;
        else if (b0 > b1)
            a = Max(0, a - 64);
    } else if (bin < 20) {
        if (b0 + 256 == b1)
            a = 320;
        else if (b0 > b1)
            a = Max(0, a - 64);
    } else {
        a = Max(0, a - 128);
    }
    return a;
}

inline int LogAdd(int a, int b)
{
    int c = a - b;
    int adr = Min((c < 0 ? -c : c) >> 1, 255);
    return c >= 0 ? a + tab::latab[adr] : b + tab::latab[adr];
}

}  // namespace

void BitAllocate(const Bsi& bsi, const Audblk& ab, ChannelState& ch, bool isLfe)
{
    const int start = ch.start, end = ch.end;
    const BitAllocParams& ba = ab.ba;
    ch.baValid = true;
    if (start >= end) return;
    bool allZero = ba.csnroffst == 0 && ab.cpl.fsnroffst == 0 && ab.lfe.fsnroffst == 0;
    for (int c = 0; c < bsi.nfchans && allZero; c++) allZero = ab.ch[c].fsnroffst == 0;
    if (allZero) {
        std::memset(ch.bap + start, 0, size_t(end - start));
        return;
    }

    int psd[256], bndpsd[50], excite[50], mask[50];
    for (int bin = start; bin < end; bin++) psd[bin] = 3072 - (int(ch.exps[bin]) << 7);

    // Band integration: each band's bins log-added in order. Two bands of
    // the same width run side by side, their chains independent.
    const int bndstrt = tab::masktab[start];
    const int bndend = tab::masktab[end - 1] + 1;
    auto first = [&](int k) { return k == bndstrt ? start : int(tab::bndtab[k]); };
    auto last = [&](int k) { return Min(tab::bndtab[k] + tab::bndsz[k], end); };
    for (int k = bndstrt; k < bndend;) {
        const int lo0 = first(k), n = last(k) - lo0;
        if (k + 1 < bndend && last(k + 1) - first(k + 1) == n) {
            const int lo1 = first(k + 1);
            int a0 = psd[lo0], a1 = psd[lo1];
            for (int j = 1; j < n; j++) {
                a0 = LogAdd(a0, psd[lo0 + j]);
                a1 = LogAdd(a1, psd[lo1 + j]);
            }
            bndpsd[k] = a0;
            bndpsd[k + 1] = a1;
            k += 2;
        } else {
            int a = psd[lo0];
            for (int j = 1; j < n; j++) a = LogAdd(a, psd[lo0 + j]);
            bndpsd[k] = a;
            k++;
        }
    }

    const int fgain = tab::fastgain[ch.fgaincod];
    const int sgain = ba.sgain, fdecay = ba.fdecay, sdecay = ba.sdecay;
    int begin, fastleak = 0, slowleak = 0;
    if (bndstrt == 0) {
        int lowcomp = LowComp(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; bin++) {
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - sgain;
            excite[bin] = fastleak - lowcomp;
            if ((bndend != 7 || bin != 6) && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        for (int bin = begin; bin < Min(bndend, 22); bin++) {
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = Max(fastleak - fdecay, bndpsd[bin] - fgain);
            slowleak = Max(slowleak - sdecay, bndpsd[bin] - sgain);
            excite[bin] = Max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    } else {
        begin = bndstrt;
        fastleak = (ba.cplfleak << 8) + 768;
        slowleak = (ba.cplsleak << 8) + 768;
    }
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = Max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = Max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = Max(fastleak, slowleak);
    }

    for (int bin = bndstrt; bin < bndend; bin++) {
        if (bndpsd[bin] < ba.dbknee) excite[bin] += (ba.dbknee - bndpsd[bin]) >> 2;
        mask[bin] = Max(excite[bin], tab::hth[bsi.fscod][bin >> bsi.shift]);
    }

    if (ch.delta && !isLfe) {
        int band = 0;
        for (int s = 0; s < ch.deltnseg; s++) {
            band += ch.deltoffst[s];
            for (int n = 0; n < ch.deltlen[s] && band < 50; n++, band++) mask[band] += tab::deltatab[ch.deltba[s]];
        }
    }

    const int snroffset = (((ba.csnroffst - 15) << 4) + ch.fsnroffst) << 2;
    const int floor = ba.floor;
    int i = start, j = tab::masktab[start], lastbin;
    do {
        lastbin = Min(tab::bndtab[j] + tab::bndsz[j], end);
        int m = mask[j] - snroffset - floor;
        if (m < 0) m = 0;
        m = (m & 0x1FE0) + floor;
        for (; i < lastbin; i++) {
            int adr = (psd[i] - m) >> 5;
            ch.bap[i] = tab::pvtab[Min(63, Max(0, adr))];
        }
        j++;
    } while (end > lastbin);
}

}  // namespace a52
