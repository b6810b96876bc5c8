// A/52 decoder: mantissas. Each channel's mantissas are read in stream
// order (the coupling channel's right after those of the first coupled
// channel), dequantized or dithered, and scaled by exponent and gain.
#include "ac3stages.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace a52 {

namespace {

// How each bit-allocation pointer's mantissas are read. A code's bits sit
// at the top of the 16 bits after the position: `shr` = 16 - bits. Grouped
// quantizers (groups 0 to 2) read a code for `per` values at the first of
// them; the others (group 3) read one code per value. A table-read value's
// level is tab::mantlev.v[row + digit], row = base + code * step; the
// pointers from 6 on are read linearly: the code taken as the top of a
// signed 16-bit word (`high` masks it) times 2^-15.
struct BapRead {
    UCHAR group, shr, per;
    USHORT base, step, high;
};
// clang-format off
constexpr BapRead kBapRead[16] = {
    {3, 16, 1, 0,   0, 0},        {0, 11, 3, 1,   3, 0},        {1, 9,  3, 97,  3, 0},
    {3, 13, 1, 481, 1, 0},        {2, 9,  2, 489, 2, 0},        {3, 12, 1, 745, 1, 0},
    {3, 11, 1, 0,   0, 0xF800},   {3, 10, 1, 0,   0, 0xFC00},   {3, 9,  1, 0,   0, 0xFE00},
    {3, 8,  1, 0,   0, 0xFF00},   {3, 7,  1, 0,   0, 0xFF80},   {3, 6,  1, 0,   0, 0xFFC0},
    {3, 5,  1, 0,   0, 0xFFE0},   {3, 4,  1, 0,   0, 0xFFF0},   {3, 2,  1, 0,   0, 0xFFFC},
    {3, 0,  1, 0,   0, 0xFFFF},
};
// clang-format on

// 9081^i modulo 2^16 (9081 = 47989^2 modulo 2^16: two steps of the dither
// generator), for i from 0 to 256.
struct DitherPowers {
    USHORT v[257];
    constexpr DitherPowers() : v()
    {
        ULONG p = 1;
        for (int i = 0; i <= 256; i++, p = p * 9081 % 65536) v[i] = USHORT(p);
    }
};
constexpr DitherPowers kDitherPowers;
constexpr const USHORT* kDitherPow = kDitherPowers.v;

// The end of the run of zero pointers from `bin` (whose pointer is 0) on,
// at most `to`; sixteen pointers at a time inside the array.
inline int ZeroRun(const UCHAR* bap, int bin, int to)
{
    int end = bin + 1;
    const __m128i zero = _mm_setzero_si128();
    while (end + 16 <= 256 && end < to) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bap + end));
        const unsigned nonzero = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFF;
        if (nonzero != 0) {
            end += __builtin_ctz(nonzero);
            return end < to ? end : to;
        }
        end += 16;
    }
    while (end < to && bap[end] == 0) end++;
    return end < to ? end : to;
}

// Reads one block's mantissas, with the position in a register; the
// grouped quantizers' groups run on across channels within the block.
struct Unpacker {
    const BYTE* data;
    ULONG pos;
    int left[3];  // values left in the current group 0, 1 and 2 codes
    int row[3];

    // Bins [from, to) of one channel. With kScale, each level times
    // scale[exponent] into out; without, the levels themselves. With
    // kDither, the zero-pointer bins take the values of `dither` in turn.
    // The pointers follow no pattern a predictor could learn, but they come
    // in runs: runs of zero pointers, of linearly read pointers and of
    // pointers 3 and 5 each take a loop of their own, and a grouped
    // pointer's bin the fourth path.
    template <bool kDither, bool kScale>
    void Read(const UCHAR* bap, const UCHAR* exps, int from, int to, const double* scale, const double* dither,
              double* out)
    {
        const BYTE* p = data;
        ULONG at = pos;
        int z = 0;
        auto put = [&](int bin, double level) { out[bin] = kScale ? level * scale[exps[bin]] : level; };
        int bin = from;
        while (bin < to) {
            int b = bap[bin];
            if (b == 0) {
                // A run of zero pointers: found sixteen at a time, then two
                // values per step.
                const int run = ZeroRun(bap, bin, to);
                int i = bin;
                for (; i + 2 <= run; i += 2) {
                    __m128d lv = kDither ? _mm_loadu_pd(dither + z) : _mm_setzero_pd();
                    if (kScale) lv = _mm_mul_pd(lv, _mm_loadh_pd(_mm_load_sd(scale + exps[i]), scale + exps[i + 1]));
                    _mm_storeu_pd(out + i, lv);
                    z += kDither ? 2 : 0;
                }
                if (i < run) put(i, kDither ? dither[z++] : 0.0);
                bin = run;
                continue;
            }
            if (b >= 6) {
                // Read linearly: the code as the top of a signed word.
                do {
                    const BapRead& k = kBapRead[b];
                    const unsigned top = unsigned(BitWindow(p, at) >> 48);
                    at += 16u - k.shr;
                    put(bin, double(SHORT(top & k.high)) * (1.0 / 32768));
                } while (++bin < to && (b = bap[bin]) >= 6);
                continue;
            }
            if ((0x28 >> b) & 1) {
                // Pointers 3 and 5: a code per value, its level from the table.
                do {
                    const BapRead& k = kBapRead[b];
                    const unsigned top = unsigned(BitWindow(p, at) >> 48);
                    at += 16u - k.shr;
                    put(bin, tab::mantlev.v[k.base + (top >> k.shr)]);
                } while (++bin < to && ((0x28 >> (b = bap[bin])) & 1));
                continue;
            }
            // A grouped pointer: whether the bin starts a group follows no
            // pattern either, so the code is read without a branch (no bits
            // where the group goes on).
            const BapRead& k = kBapRead[b];
            const int g = k.group;
            const int l = left[g];
            const unsigned shr = l == 0 ? k.shr : 16u;
            const int code = int(unsigned(BitWindow(p, at) >> 48) >> shr);
            at += 16u - shr;
            const int r = l == 0 ? k.base + k.step * code : row[g];
            row[g] = r;
            const int rest = (l == 0 ? k.per : l) - 1;
            left[g] = rest;
            put(bin, tab::mantlev.v[r + k.per - 1 - rest]);
            bin++;
        }
        pos = at;
    }
};

// mant * 2^(exp - e) for every exponent e; 0 where e - exp reaches 32.
void ScaleTable(const Gains& g, int ch, double* scale)
{
    const int exp = g.exp[ch];
    if (exp < -900 || exp > 900) {
        // Near the ends of the double range only ldexp rounds as it must.
        for (int e = 0; e <= 24; e++) scale[e] = e - exp >= 32 ? 0.0 : std::ldexp(g.mant[ch], exp - e);
        return;
    }
    // Scaling by a power of two is exact in the normal range.
    static constexpr struct Halvings {
        double v[26];
        constexpr Halvings() : v()
        {
            double h = 1.0;
            for (int e = 0; e < 26; e++, h *= 0.5) v[e] = h;
        }
    } kHalvings;
    // 2^exp from its exponent field (a normal number here), times mant exactly.
    const __m128d v = _mm_set1_pd(g.mant[ch] * std::bit_cast<double>(uint64_t(exp + 1023) << 52));
    for (int e = 0; e < 26; e += 2) _mm_storeu_pd(scale + e, _mm_mul_pd(v, _mm_loadu_pd(kHalvings.v + e)));
    for (int e = exp + 32 < 0 ? 0 : exp + 32; e <= 24; e++) scale[e] = 0.0;
}

// Zeroes coef[ch], just written below `top`, from there on where it may
// hold anything.
inline void ZeroTail(Coefficients& c, int ch, int top)
{
    if (top < c.zeroFrom[ch]) std::memset(c.coef[ch] + top, 0, size_t(c.zeroFrom[ch] - top) * sizeof(double));
    c.zeroFrom[ch] = top;
}

}  // namespace

void FillDither(USHORT& state, int shift, int col, int n, double* out)
{
    // Value i takes a = s_i * 47989 and b = s_i * 9081 = s_(i+1) (both
    // modulo 2^16, signed), where s_i = s_0 * 9081^i: eight values from
    // one multiplication of the state by the powers of 9081.
    const __m128d k = _mm_set1_pd(tab::dithscaletab[shift][col] / 65536.0);
    __m128i s =
        _mm_mullo_epi16(_mm_set1_epi16(SHORT(state)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDitherPow)));
    const __m128i ma = _mm_set1_epi16(SHORT(47989)), mb = _mm_set1_epi16(SHORT(9081)), ones = _mm_set1_epi16(1);
    const __m128i step = _mm_set1_epi16(SHORT(kDitherPow[8]));
    for (int i = 0; i < n; i += 8) {
        const __m128i a = _mm_mullo_epi16(s, ma), b = _mm_mullo_epi16(s, mb);
        // a + b in 32 bits, the 16-bit values as signed: each pair summed by pmaddwd
        const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), ones);
        const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), ones);
        double* o = out + i;
        _mm_storeu_pd(o, _mm_mul_pd(_mm_cvtepi32_pd(lo), k));
        _mm_storeu_pd(o + 2, _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(lo, 8)), k));
        _mm_storeu_pd(o + 4, _mm_mul_pd(_mm_cvtepi32_pd(hi), k));
        _mm_storeu_pd(o + 6, _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(hi, 8)), k));
        s = _mm_mullo_epi16(s, step);
    }
    state = USHORT(ULONG(state) * kDitherPow[n] & 0xFFFF);
}

int CountZeroPointers(const UCHAR* bap, int from, int to)
{
    // Sixteen bins at a time: the zero bytes as ones, summed by psadbw.
    int bin = from;
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i sums = zero;
    for (; bin + 16 <= to; bin += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bap + bin));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi8(v, zero), one), zero));
    }
    int n = _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    for (; bin < to; bin++) n += bap[bin] == 0;
    return n;
}

bool UnpackCoefficients(BitReader& b, const Bsi& s, Audblk& ab, const Gains& g, int effMode, Coefficients& c)
{
    const int nf = s.nfchans;
    Unpacker u = {b.Data(), b.Position(), {0, 0, 0}, {0, 0, 0}};

    for (int ch = 0; ch < nf; ch++)
        if (!ab.ch[ch].baValid) BitAllocate(s, ab, ab.ch[ch], false);
    if (ab.cplinu && !ab.cpl.baValid) BitAllocate(s, ab, ab.cpl, false);
    if (s.lfeon && !ab.lfe.baValid) BitAllocate(s, ab, ab.lfe, true);

    bool gotCpl = false;
    double scale[26];
    int scaleOf = -1;  // the channel whose gain `scale` holds
    auto scaleFor = [&](int ch) {
        // Channels of one programme share their gain: the table is made
        // again only where it differs.
        if (scaleOf < 0 || std::bit_cast<uint64_t>(g.mant[ch]) != std::bit_cast<uint64_t>(g.mant[scaleOf]) ||
            g.exp[ch] != g.exp[scaleOf])
            ScaleTable(g, ch, scale);
        scaleOf = ch;
    };
    for (int ch = 0; ch < nf; ch++) {
        const ChannelState& cs = ab.ch[ch];
        double* coef = c.coef[ch];
        scaleFor(ch);
        if (ab.dithflag[ch] != 0) {
            // In bin order, before decoupling draws on the same generator.
            FillDither(c.dither, s.shift, 0, cs.zeros, c.ditherValues);
            u.Read<true, true>(cs.bap, cs.exps, 0, cs.end, scale, c.ditherValues, coef);
        } else {
            u.Read<false, true>(cs.bap, cs.exps, 0, cs.end, scale, nullptr, coef);
        }
        int top = cs.end;
        if (ab.cplinu && ab.chincpl[ch]) {
            if (!gotCpl) {
                u.Read<false, false>(ab.cpl.bap, nullptr, ab.cplstrtmant, ab.cplendmant, nullptr, nullptr, c.cplMant);
                c.cplZeros = ab.cpl.zeros;
                IndexCouplingDither(ab, c);
                gotCpl = true;
            }
            if (!Decouple(s, ab, ch, scale, effMode, c)) {
                c.zeroFrom[ch] = 256;  // written in part: known zero nowhere
                b.MoveTo(u.pos);
                return false;
            }
            top = ab.cplendmant;
        }
        ZeroTail(c, ch, top);
    }

    if (s.lfeon) {
        double* coef = c.coef[5];
        scaleFor(5);
        u.Read<false, true>(ab.lfe.bap, ab.lfe.exps, 0, 7, scale, nullptr, coef);
        ZeroTail(c, 5, 7);
    }
    b.MoveTo(u.pos);
    if (b.Overrun()) {
        ab.fatal = true;
        return false;
    }
    if (s.acmod == 2) Rematrix(ab, c);
    return true;
}

}  // namespace a52
