// A/52 decoder: bit allocation, from exponents to bit-allocation pointers
// through the power spectral density, the excitation and the masking curve.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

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

// Band integration of C bands of n bins each, starting at lo[0..C): each
// band's bins log-added in order, the bands side by side so that their
// chains of dependent additions overlap.
template <int C>
[[gnu::always_inline]] inline void Integrate(const SHORT* psd, const int* lo, int n, int* out)
{
    int a[C];
    for (int c = 0; c < C; c++) a[c] = psd[lo[c]];
    for (int j = 1; j < n; j++)
        for (int c = 0; c < C; c++) a[c] = LogAdd(a[c], psd[lo[c] + j]);
    for (int c = 0; c < C; c++) out[c] = a[c];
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

    // Power spectral density, eight bins at a time (the array has room
    // for the last group to run past `end`).
    alignas(16) SHORT psd[256 + 8];
    {
        const __m128i top = _mm_set1_epi16(3072);
        for (int bin = start & ~7; bin < end; bin += 8) {
            __m128i e = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ch.exps + bin));
            e = _mm_slli_epi16(_mm_unpacklo_epi8(e, _mm_setzero_si128()), 7);
            _mm_store_si128(reinterpret_cast<__m128i*>(psd + bin), _mm_sub_epi16(top, e));
        }
    }

    // Band integration: up to four bands of the same width at a time.
    int bndpsd[50], excite[50], mask[50];
    const int bndstrt = tab::masktab[start];
    const int bndend = tab::masktab[end - 1] + 1;
    auto first = [&](int k) { return k == bndstrt ? start : int(tab::bndtab[k]); };
    auto last = [&](int k) { return Min(tab::bndtab[k] + tab::bndsz[k], end); };
    for (int k = bndstrt; k < bndend;) {
        int lo[4] = {first(k)};
        const int n = last(k) - lo[0];
        int c = 1;
        for (; c < 4 && k + c < bndend && last(k + c) - first(k + c) == n; c++) lo[c] = first(k + c);
        switch (c) {
        case 4:
            Integrate<4>(psd, lo, n, bndpsd + k);
            break;
        case 3:
            Integrate<3>(psd, lo, n, bndpsd + k);
            break;
        case 2:
            Integrate<2>(psd, lo, n, bndpsd + k);
            break;
        default:
            Integrate<1>(psd, lo, n, bndpsd + k);
        }
        k += c;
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

    // Pointers from the masked level difference: per band the mask m,
    // per bin pvtab[clamp((psd - m) >> 5, 0, 63)], the difference taken
    // eight bins at a time (bins below 28 are bands of one bin each).
    const int snroffset = (((ba.csnroffst - 15) << 4) + ch.fsnroffst) << 2;
    const int floor = ba.floor;
    alignas(16) SHORT m[50 + 8];
    for (int k = bndstrt; k < bndend; k++) {
        int v = mask[k] - snroffset - floor;
        if (v < 0) v = 0;
        m[k] = SHORT((v & 0x1FE0) + floor);
    }
    alignas(16) SHORT adr[256 + 24];
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(63);
    auto address = [&](int bin, __m128i mv) {
        __m128i d = _mm_srai_epi16(_mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(psd + bin)), mv), 5);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(adr + bin), _mm_min_epi16(_mm_max_epi16(d, zero), top));
    };
    const int single = Min(end, 28);
    for (int bin = start; bin < single; bin += 8)
        address(bin, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + bin)));
    int bin = Max(start, single);
    for (int k = bin < end ? tab::masktab[bin] : 0; bin < end; k++) {
        // Each band from its first bin not yet done; the last group may
        // run into the next band, which is written after it.
        const __m128i mv = _mm_set1_epi16(m[k]);
        const int hi = last(k);
        for (; bin < hi; bin += 8) address(bin, mv);
        bin = hi;
    }
    for (int i = start; i < end; i++) ch.bap[i] = tab::pvtab[adr[i]];
}

}  // namespace a52
