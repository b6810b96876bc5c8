// A/52 decoder: bit allocation, from exponents to bit-allocation pointers
// through the power spectral density, the excitation and the masking curve.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <cstring>

namespace a52 {

namespace {

constexpr int Max(int a, int b) { return a > b ? a : b; }
constexpr int Min(int a, int b) { return a < b ? a : b; }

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

// latab[min(|c| / 2, 255)] for every difference c of two levels. The
// spectral density of a bin is 3072 - 128 e with the exponent e from 0 to
// 24 (as decoded), so from 0 to 3072; a band's sum of up to 24 bins adds at
// most 64 per bin, so stays below 4608: c lies in [-3072, 4608).
struct LogAddTable {
    static constexpr int kLow = 3072, kHigh = 4608;
    UCHAR v[kLow + kHigh];
    constexpr LogAddTable() : v()
    {
        for (int c = -kLow; c < kHigh; c++) v[c + kLow] = tab::latab[Min((c < 0 ? -c : c) >> 1, 255)];
    }
};
constexpr LogAddTable kLogAdd;

inline int LogAdd(int a, int b)
{
    const int c = a - b;
    return (c >= 0 ? a : b) + kLogAdd.v[c + LogAddTable::kLow];
}

// The addresses at which pvtab steps up, less one, each in all sixteen
// bytes of a vector: the pointer of address a is the number of them below a.
struct PointerSteps {
    static constexpr int kSteps = 15;
    alignas(16) char below[kSteps][16];
    constexpr PointerSteps() : below()
    {
        int n = 0;
        for (int a = 1; a < 64; a++)
            for (int step = tab::pvtab[a - 1]; step < tab::pvtab[a]; step++, n++)
                for (int i = 0; i < 16; i++) below[n][i] = char(a - 1);
    }
};
static_assert(tab::pvtab[0] == 0 && tab::pvtab[63] == PointerSteps::kSteps, "pvtab climbs from 0 to 15");
constexpr PointerSteps kPointerSteps;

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
    ch.zeros = end > start ? end - start : 0;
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

    // Band integration. A band of one bin (below bin 28) is that bin. Whole
    // wider bands lie in runs of one width (3, 6, 12 and 24 bins) and are
    // integrated up to four at a time; the first band may start, and the
    // last end, inside it.
    alignas(16) int bndpsd[52];
    int excite[50], mask[52];
    const int bndstrt = tab::masktab[start];
    const int bndend = tab::masktab[end - 1] + 1;
    int k = bndstrt;
    for (; k < bndend && k < 28; k++) bndpsd[k] = psd[k];
    auto last = [&](int band) { return Min(tab::bndtab[band] + tab::bndsz[band], end); };
    if (k < bndend && start > tab::bndtab[k]) {
        const int lo[1] = {start};
        Integrate<1>(psd, lo, last(k) - start, bndpsd + k);
        k++;
    }
    int whole = bndend;  // bands [k, whole) are whole
    if (whole > k && last(bndend - 1) < tab::bndtab[bndend - 1] + tab::bndsz[bndend - 1]) whole--;
    while (k < whole) {
        const int n = tab::bndsz[k];
        int lo[4] = {tab::bndtab[k]};
        int c = 1;
        for (; c < 4 && k + c < whole && tab::bndsz[k + c] == n; c++) lo[c] = tab::bndtab[k + c];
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
    if (k < bndend) {
        const int lo[1] = {tab::bndtab[k]};
        Integrate<1>(psd, lo, end - lo[0], bndpsd + k);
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

    // The masking curve: the excitation raised below the knee, not under
    // the hearing threshold; four bands at a time where the threshold's
    // bands are the curve's (full rate).
    {
        int band = bndstrt;
        if (bsi.shift == 0) {
            const __m128i knee = _mm_set1_epi32(ba.dbknee), zero = _mm_setzero_si128();
            const USHORT* hth = tab::hth[bsi.fscod];
            for (; band + 4 <= bndend; band += 4) {
                const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bndpsd + band));
                const __m128i below = _mm_sub_epi32(knee, p);
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(excite + band));
                x = _mm_add_epi32(x, _mm_and_si128(_mm_srai_epi32(below, 2), _mm_cmpgt_epi32(below, zero)));
                const __m128i h =
                    _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hth + band)), zero);
                const __m128i higher = _mm_cmpgt_epi32(x, h);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + band),
                                 _mm_or_si128(_mm_and_si128(higher, x), _mm_andnot_si128(higher, h)));
            }
        }
        for (; band < bndend; band++) {
            if (bndpsd[band] < ba.dbknee) excite[band] += (ba.dbknee - bndpsd[band]) >> 2;
            mask[band] = Max(excite[band], tab::hth[bsi.fscod][band >> bsi.shift]);
        }
    }

    if (ch.delta && !isLfe) {
        int band = 0;
        for (int s = 0; s < ch.deltnseg; s++) {
            band += ch.deltoffst[s];
            for (int n = 0; n < ch.deltlen[s] && band < 50; n++, band++) mask[band] += tab::deltatab[ch.deltba[s]];
        }
    }

    // Pointers from the masked level difference: per band the mask m, per
    // bin pvtab[clamp((psd - m) >> 5, 0, 63)], the difference taken eight
    // bins at a time (bins below 28 are bands of one bin each), the table
    // looked up sixteen at a time by counting the steps it climbs.
    const int snroffset = (((ba.csnroffst - 15) << 4) + ch.fsnroffst) << 2;
    const int floor = ba.floor;
    alignas(16) SHORT m[50 + 8];
    {
        int band = bndstrt;
        const __m128i off = _mm_set1_epi32(snroffset + floor), fl = _mm_set1_epi32(floor);
        const __m128i keep = _mm_set1_epi32(0x1FE0), zero = _mm_setzero_si128();
        for (; band + 4 <= bndend; band += 4) {
            __m128i v = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + band)), off);
            v = _mm_add_epi32(_mm_and_si128(_mm_and_si128(v, _mm_cmpgt_epi32(v, zero)), keep), fl);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(m + band), _mm_packs_epi32(v, v));
        }
        for (; band < bndend; band++) {
            int v = mask[band] - snroffset - floor;
            if (v < 0) v = 0;
            m[band] = SHORT((v & 0x1FE0) + floor);
        }
    }
    alignas(16) SHORT adr[256 + 32];
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(63);
    auto address = [&](int bin, __m128i mv) {
        __m128i d = _mm_srai_epi16(_mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(psd + bin)), mv), 5);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(adr + bin), _mm_min_epi16(_mm_max_epi16(d, zero), top));
    };
    const int single = Min(end, 28);
    for (int bin = start; bin < single; bin += 8)
        address(bin, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + bin)));
    int bin = Max(start, single);
    for (int band = bin < end ? tab::masktab[bin] : 0; bin < end; band++) {
        // Each band from its first bin not yet done; the last group may
        // run into the next band, which is written after it.
        const __m128i mv = _mm_set1_epi16(m[band]);
        const int hi = last(band);
        for (; bin < hi; bin += 8) address(bin, mv);
        bin = hi;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(adr + end), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(adr + end + 8), zero);
    alignas(16) UCHAR bap[256 + 16];
    for (int i = start; i < end; i += 16) {
        const __m128i a = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(adr + i)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(adr + i + 8)));
        __m128i p = zero;
#pragma GCC unroll 16
        for (int t = 0; t < PointerSteps::kSteps; t++)
            p = _mm_sub_epi8(
                p, _mm_cmpgt_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(kPointerSteps.below[t]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bap + i), p);
    }
    std::memcpy(ch.bap + start, bap + start, size_t(end - start));
    ch.zeros = CountZeroPointers(ch.bap, start, end);
}

}  // namespace a52
