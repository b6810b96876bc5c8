// A/52 decoder: audio blocks. Side information, exponents, bit allocation,
// mantissas with dither, decoupling, rematrixing and gains, producing each
// channel's 256 transform coefficients.
#include "ac3dec.h"

#include "ac3tables.h"

#include <cmath>
#include <cstring>

using namespace a52;

namespace {

// One unit of a gain word is one power of two, so this is subtracted from or added to the word
// before CalcGain splits it into mantissa and exponent.
const double kOverloadCut = 1.833251953125;  // about 11 dB in gain-word units

inline int Max(int a, int b) { return a > b ? a : b; }
inline int Min(int a, int b) { return a < b ? a : b; }

// Running low-frequency compensation: `a` is the value left by the previous band, b0 and b1 the
// levels of this band and the next. A rise of exactly 256, two exponent steps, sets it to its
// peak; a fall wears it down by 64, not below zero; anything else leaves it alone. From band 20 on
// it only decays.
int LowComp(int a, int b0, int b1, int bin)
{
    if (bin < 7) {
        if (b0 + 256 == b1) a = 384;
        else if (b0 > b1) a = Max(0, a - 64);
    } else if (bin < 20) {
        if (b0 + 256 == b1) a = 320;
        else if (b0 > b1) a = Max(0, a - 64);
    } else {
        a = Max(0, a - 128);
    }
    return a;
}

// Adds two levels in the log domain: the larger one plus a correction looked up by half their
// distance. For 3072 and 2972 the distance is 100, so the result is 3072 + latab[50]. The cap at
// 255 bounds the table index for distant levels.
inline int LogAdd(int a, int b)
{
    int c = a - b;
    int adr = Min((c < 0 ? -c : c) >> 1, 255);
    return c >= 0 ? a + tab::latab[adr] : b + tab::latab[adr];
}

}  // namespace

// ---------------------------------------------------------------------------
// Side information

bool CAC3Dec::ParseBlock(int blk)
{
    // The fields follow each other without markers, so each must be consumed in this order even
    // when its value has no use; one bit too many or too few shifts everything after it.
    BitReader& b = m_bits;
    const int nf = m_nfchans;
    // Block 0 and the first block after a refused one carry everything:
    // nothing of a refused block may be reused.
    const bool fresh = blk == 0 || m_mustRefresh;
    m_errBits = 0;
    // Records the reason and returns false, so that a caller can leave with `return fail(...)`.
    // Only the bits in kFatalErrors also set m_fatal.
    auto fail = [this](ULONG bit) {
        m_errBits |= bit;
        if (bit & kFatalErrors) m_fatal = true;
        return false;
    };

    for (int ch = 0; ch < nf; ch++) m_blksw[ch] = int(b.Get(1));
    for (int ch = 0; ch < nf; ch++) m_dithflag[ch] = int(b.Get(1));
    // A clear bit leaves the earlier gain word in force. Only dual mono (acmod 0) carries a second
    // word.
    for (int prog = 0; prog < (m_acmod == 0 ? 2 : 1); prog++)
        if (b.Get(1)) m_dynrng[prog] = int(b.Get(8));
    // ComputeGains evaluates both words in every mode, so the second must follow the first when it
    // is not sent.
    if (m_acmod != 0) m_dynrng[1] = m_dynrng[0];

    // Coupling strategy
    if (b.Get(1)) {
        m_cplinu = b.Get(1) != 0;
        if (m_cplinu) {
            if (m_acmod == 0) return fail(kErrCplDualMono);
            for (int ch = 0; ch < nf; ch++) m_chincpl[ch] = b.Get(1) != 0;
            // The short circuit matters: the phase flag bit is present in stereo only and must not
            // be read in other modes.
            m_phsflginu = m_acmod == 2 && b.Get(1);
            m_cplbegf = int(b.Get(4));
            m_cplendf = int(b.Get(4));
            // Sub-bands are 12 bins wide. Codes 8 and 10 give 5 sub-bands over bins 133 to 192;
            // the widest range, codes 0 and 15, gives 18 and ends at bin 253.
            m_ncplsubnd = 3 + m_cplendf - m_cplbegf;
            if (m_ncplsubnd < 1) return fail(kErrCplBands);
            // Each set structure bit merges a sub-band into the band before it. Five sub-bands
            // with bits 0, 1, 0, 1 after the first leave three bands, and coordinates are sent per
            // band.
            m_ncplbnd = m_ncplsubnd;
            m_cplbndstrc[0] = 0;
            for (int s = 1; s < m_ncplsubnd; s++) {
                m_cplbndstrc[s] = UCHAR(b.Get(1));
                m_ncplbnd -= m_cplbndstrc[s];
            }
            m_cplstrtmant = m_cplbegf * 12 + 37;
            m_cplendmant = (m_cplendf + 3) * 12 + 37;
            m_cpl.start = m_cplstrtmant;
            m_cpl.end = m_cplendmant;
        } else {
            for (int ch = 0; ch < nf; ch++) m_chincpl[ch] = false;
            m_phsflginu = false;
        }
        // Coordinates belong to the band layout they were sent with. After a new strategy every
        // coupled channel must send its own again, or the check ahead of the exponents refuses the
        // block.
        for (int ch = 0; ch < nf; ch++) m_cplcoValid[ch] = false;
    } else if (fresh) {
        return fail(kErrNoCplStrategy);
    }

    // Coupling coordinates and phase flags
    if (m_cplinu) {
        bool any = false;
        for (int ch = 0; ch < nf; ch++) {
            // The presence bit exists only for coupled channels, so the order of the two tests
            // keeps the reader aligned.
            if (!m_chincpl[ch] || !b.Get(1)) continue;
            any = true;
            m_cplcoValid[ch] = true;
            int mstr = int(b.Get(2));
            for (int bnd = 0; bnd < m_ncplbnd; bnd++) {
                int e = int(b.Get(4)), m = int(b.Get(4));
                // Exponent 15 means a mantissa without the implied leading one. With e = 2, m = 8
                // and mstr = 1 the mantissa is 24/32 = 0.75, and the stored coordinate is 0.75 *
                // 2^(3 - 5) = 0.1875.
                double co = e == 15 ? m / 16.0 : (m + 16) / 32.0;
                // A coupled coefficient is mantissa x coordinate x 8: the
                // factor is kept in the coordinate.
                m_cplco[ch][bnd] = std::ldexp(co, 3 - (e + 3 * mstr));
            }
        }
        // Phase flags are sent only along with new coordinates; otherwise the earlier ones stay.
        if (m_acmod == 2 && m_phsflginu && any)
            for (int bnd = 0; bnd < m_ncplbnd; bnd++) m_phsflg[bnd] = int(b.Get(1));
    }

    // Rematrixing
    if (m_acmod == 2) {
        if (b.Get(1)) {
            // The count shrinks when coupling starts low: two bands for begin code 0, three for 1
            // or 2, four otherwise.
            m_nrematbd = (!m_cplinu || m_cplbegf > 2) ? 4 : m_cplbegf == 0 ? 2 : 3;
            for (int i = 0; i < m_nrematbd; i++) m_rematflg[i] = int(b.Get(1));
        } else if (fresh) {
            return fail(kErrNoRematStrategy);
        }
    }

    // Exponent strategies and bandwidths
    if (m_cplinu) {
        m_cpl.expstr = int(b.Get(2));
        // Strategy 0 reuses the previous exponents, which a fresh block must not do.
        if (fresh && m_cpl.expstr == 0) return fail(kErrCplExpReuse);
    }
    for (int ch = 0; ch < nf; ch++) {
        m_ch[ch].expstr = int(b.Get(2));
        if (fresh && m_ch[ch].expstr == 0) return fail(kErrChExpReuse);
    }
    if (m_lfeon) {
        m_lfe.expstr = int(b.Get(1));
        if (fresh && m_lfe.expstr == 0) return fail(kErrLfeExpReuse);
    }
    for (int ch = 0; ch < nf; ch++) {
        if (m_ch[ch].expstr != 0 && !m_chincpl[ch]) {
            int code = int(b.Get(6));
            // Code 60 gives an end bin of (60 + 12) * 3 + 37 = 253, which keeps the channel inside
            // the 256 coefficients.
            if (code > 60) return fail(kErrBandwidth);
            m_chbwcod[ch] = code;
        }
    }

    // Exponents
    // Reused exponents must cover the range the block decodes: a channel
    // entering or leaving coupling, or a moved coupling range, needs new ones.
    for (int ch = 0; ch < nf; ch++) {
        if (m_cplinu && m_chincpl[ch] && !m_cplcoValid[ch]) return fail(kErrNoCplStrategy);
        // A coupled channel has its own mantissas only up to where coupling starts; above that it
        // is rebuilt from the coupling channel.
        int end = m_chincpl[ch] && m_cplinu ? m_cplstrtmant : (m_chbwcod[ch] + 12) * 3 + 37;
        if (m_ch[ch].expstr == 0 && end != m_ch[ch].end) return fail(kErrChExpReuse);
        m_ch[ch].start = 0;
        m_ch[ch].end = end;
    }
    // expStart and expEnd hold the range for which exponents were last sent, while start and end
    // already follow the new strategy. Comparing with the latter would miss a moved range.
    if (m_cplinu && m_cpl.expstr == 0 && (m_cpl.expStart != m_cplstrtmant || m_cpl.expEnd != m_cplendmant))
        return fail(kErrCplExpReuse);
    if (m_cplinu && m_cpl.expstr != 0) {
        m_cpl.expStart = m_cplstrtmant;
        m_cpl.expEnd = m_cplendmant;
        // The coupling reference is sent halved and is not itself the exponent of a bin; the first
        // delta is applied to it to give the first bin.
        int absexp = int(b.Get(4)) << 1;
        // A group covers 3, 6 or 12 bins by strategy, and the range is a multiple of 12, so the
        // division is exact: 60 bins with strategy 2 make 10 groups.
        int ngrps = (m_cplendmant - m_cplstrtmant) / (3 << (m_cpl.expstr - 1));
        if (!DecodeExponents(m_cpl, absexp, m_cplstrtmant, ngrps)) return false;
    }
    for (int ch = 0; ch < nf; ch++) {
        ChannelState& c = m_ch[ch];
        if (c.expstr == 0) continue;
        static const int kGroupDiv[4] = {0, 3, 6, 12};
        static const int kGroupAdd[4] = {0, 0, 3, 9};
        // Bin 0 has the absolute exponent, and the remaining end - 1 bins are rounded up to whole
        // groups. For end = 76 and strategy 3 this is (75 + 9) / 12 = 7 groups, which fill 84 bins
        // and so run past the end.
        int ngrps = (c.end - 1 + kGroupAdd[c.expstr]) / kGroupDiv[c.expstr];
        int absexp = int(b.Get(4));
        c.exps[0] = UCHAR(absexp);
        if (!DecodeExponents(c, absexp, 1, ngrps)) return false;
        b.Get(2);  // gainrng: scaled into the exponent and out again, no effect
    }
    if (m_lfeon) {
        m_lfe.start = 0;
        m_lfe.end = 7;
        if (m_lfe.expstr != 0) {
            int absexp = int(b.Get(4));
            m_lfe.exps[0] = UCHAR(absexp);
            // Two groups of three deltas after the absolute exponent give the seven LFE bins; the
            // one-bit strategy can only mean reuse or one bin per delta.
            if (!DecodeExponents(m_lfe, absexp, 1, 2)) return false;
        }
    }

    // Bit-allocation parameters
    if (b.Get(1)) {
        m_ba.sdecay = tab::slowdec[b.Get(2)] >> m_shift;
        m_ba.fdecay = tab::fastdec[b.Get(2)] >> m_shift;
        m_ba.sgain = tab::slowgain[b.Get(2)];
        m_ba.dbknee = tab::dbpbtab[b.Get(2)];
        m_ba.floor = tab::floortab[b.Get(3)];
        // These parameters are shared, so every channel's pointers are stale. DecodeChannels
        // recomputes those whose baValid is false.
        m_cpl.baValid = m_lfe.baValid = false;
        for (int ch = 0; ch < nf; ch++) m_ch[ch].baValid = false;
    } else if (fresh) {
        return fail(kErrNoBitAlloc);
    }
    if (b.Get(1)) {
        m_csnroffst = int(b.Get(6));
        if (m_cplinu) {
            m_cpl.fsnroffst = int(b.Get(4));
            m_cpl.fgaincod = int(b.Get(3));
        }
        for (int ch = 0; ch < nf; ch++) {
            m_ch[ch].fsnroffst = int(b.Get(4));
            m_ch[ch].fgaincod = int(b.Get(3));
        }
        if (m_lfeon) {
            m_lfe.fsnroffst = int(b.Get(4));
            m_lfe.fgaincod = int(b.Get(3));
        }
        // All are invalidated because the coarse offset is common to them and the all-zero test in
        // ComputeBitAllocation looks across channels.
        m_cpl.baValid = m_lfe.baValid = false;
        for (int ch = 0; ch < nf; ch++) m_ch[ch].baValid = false;
    } else if (fresh) {
        return fail(kErrNoSnrOffsets);
    }
    if (m_cplinu) {
        if (b.Get(1)) {
            m_cplfleak = int(b.Get(3));
            m_cplsleak = int(b.Get(3));
            m_cpl.baValid = false;
        } else if (fresh) {
            return fail(kErrNoCplLeak);
        }
    }

    // Delta bit allocation: 0 keeps what was in force, 1 new segments, 2 none.
    if (b.Get(1)) {
        int cplbae = m_cplinu ? int(b.Get(2)) : 0;
        int bae[5];
        // The codes of all channels come before the first segment, so they are collected here and
        // acted on afterwards.
        for (int ch = 0; ch < nf; ch++) bae[ch] = int(b.Get(2));
        if (cplbae != 0) {
            m_cpl.baValid = false;
            // Any non-zero code other than 1 switches the adjustment off.
            m_cpl.delta = cplbae == 1;
            if (cplbae == 1 && !ReadDeltas(m_cpl)) return fail(kErrDeltaRange);
        }
        for (int ch = 0; ch < nf; ch++) {
            if (bae[ch] == 0) continue;
            m_ch[ch].baValid = false;
            m_ch[ch].delta = bae[ch] == 1;
            if (bae[ch] == 1 && !ReadDeltas(m_ch[ch])) return fail(kErrDeltaRange);
        }
    }

    // Skip field
    if (b.Get(1)) ReadSkipField(b.Get(9) * 8);

    // Reads past the end give zeros and latch the flag, so one test here covers all the reads
    // above.
    if (b.Overrun()) {
        m_fatal = true;
        return false;
    }
    return true;
}

// Reads one channel's delta segments; false when one reaches past band 49.
bool CAC3Dec::ReadDeltas(ChannelState& ch)
{
    BitReader& b = m_bits;
    // One to eight segments. Each offset counts from the end of the segment before: offset 10 with
    // length 4 covers bands 10 to 13, and a following offset of 3 starts at band 17.
    ch.deltnseg = int(b.Get(3)) + 1;
    int band = 0;
    bool ok = true;
    for (int s = 0; s < ch.deltnseg; s++) {
        ch.deltoffst[s] = UCHAR(b.Get(5));
        ch.deltlen[s] = UCHAR(b.Get(4));
        ch.deltba[s] = UCHAR(b.Get(3));
        band += ch.deltoffst[s];
        if (band + ch.deltlen[s] > 50) ok = false;
        band += ch.deltlen[s];
    }
    return ok;
}

// The skip field may carry, with coupling in use, a reference output mode
// and per-band values that correct the coupling coordinates' phase. Bits
// that are not used (or that the field is too short for) are skipped.
void CAC3Dec::ReadSkipField(ULONG bits)
{
    BitReader& b = m_bits;
    // The end is fixed before anything is read, so that the final skip lands on it however much of
    // the field was used.
    ULONG end = b.Position() + bits;
    // Five bits are the flag, the three-bit mode and the per-band bit, the least that the header
    // needs.
    if (m_cplinu && bits >= 5 && b.Get(1)) {
        int ref = int(b.Get(3));
        bool perBand = b.Get(1) != 0;
        ULONG need = perBand ? ULONG(4 * (m_ncplbnd)) : 4u;
        if (b.Position() + need <= end) {
            m_skipRefMode = ref;
            int v = 0;
            for (int s = 0; s < m_ncplsubnd; s++) {
                // A merged sub-band repeats the value of its band, and without per-band values the
                // first one serves all. Structure 0, 0, 1, 0 takes three values and stores them as
                // a, b, b, c.
                if (s == 0 || (perBand && !m_cplbndstrc[s])) v = int(b.Get(4));
                m_skipVal[s] = v;
            }
        }
    }
    ULONG pos = b.Position();
    b.Skip(end > pos ? end - pos : 0);
}

// Differential exponents: three deltas per 7-bit group, each repeated by the
// strategy's group size. Exponents outside 0 to 24 are a syntax error.
bool CAC3Dec::DecodeExponents(ChannelState& ch, int absexp, int first, int ngrps)
{
    // Strategies 1, 2 and 3 repeat a delta over 1, 2 and 4 bins.
    int grpsize = 1 << (ch.expstr - 1);
    int prev = absexp;
    int bin = first;
    for (int g = 0; g < ngrps; g++) {
        const UCHAR* d = tab::ungrp5[m_bits.Get(7)];
        for (int j = 0; j < 3; j++) {
            // Table digits are offset by 2. From exponent 10, digits 2, 3, 1 give 10, 11, 10; each
            // is relative to the one before, so an error would carry on through the channel.
            prev += int(d[j]) - 2;
            if (prev < 0 || prev > 24) {
                m_fatal = true;
                return false;
            }
            // The last group may reach beyond the channel's end; the bound stops it at bin 256.
            for (int k = 0; k < grpsize && bin < 256; k++) ch.exps[bin++] = UCHAR(prev);
        }
    }
    // Pointers derive from the exponents, so new exponents make them stale.
    ch.baValid = false;
    return true;
}

// ---------------------------------------------------------------------------
// Bit allocation

void CAC3Dec::ComputeBitAllocation(ChannelState& ch, bool isLfe)
{
    // Exponents become a power level per bin, then per band; spreading these gives the excitation,
    // which with the hearing threshold forms the mask. The height of a bin above its mask selects
    // its quantizer pointer, bap.
    const int start = ch.start, end = ch.end;
    // Set before the early returns, so that an empty range or an all-zero block also counts as
    // done.
    ch.baValid = true;
    if (start >= end) return;
    // With all offsets zero, every pointer is zero and no mantissa bits are read for the channel.
    bool allZero = m_csnroffst == 0 && m_cpl.fsnroffst == 0 && m_lfe.fsnroffst == 0;
    for (int c = 0; c < m_nfchans && allZero; c++) allZero = m_ch[c].fsnroffst == 0;
    if (allZero) {
        std::memset(ch.bap + start, 0, size_t(end - start));
        return;
    }

    int psd[256], bndpsd[50], excite[50], mask[50];
    // One exponent step is 128 units: exponent 0 gives 3072 and exponent 24 gives 0.
    for (int bin = start; bin < end; bin++) psd[bin] = 3072 - (int(ch.exps[bin]) << 7);

    int j = start, k = tab::masktab[start], lastbin;
    do {
        // The last band is cut at the channel's end, so it sums only bins that have a level.
        lastbin = Min(tab::bndtab[k] + tab::bndsz[k], end);
        bndpsd[k] = psd[j++];
        for (; j < lastbin; j++) bndpsd[k] = LogAdd(bndpsd[k], psd[j]);
        k++;
    } while (end > lastbin);

    const int bndstrt = tab::masktab[start];
    const int bndend = tab::masktab[end - 1] + 1;
    const int fgain = tab::fastgain[ch.fgaincod];
    const int sgain = m_ba.sgain, fdecay = m_ba.fdecay, sdecay = m_ba.sdecay;
    int begin, fastleak = 0, slowleak = 0;
    // Full channels and the LFE start at band 0 and build their leak values from the spectrum; the
    // coupling channel starts higher and takes them from the stream.
    if (bndstrt == 0) {
        int lowcomp = LowComp(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; bin++) {
            // When bndend is 7, band 6 is the last and bndpsd[7] was not set, so it must not be
            // looked at.
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - sgain;
            excite[bin] = fastleak - lowcomp;
            // While the level falls, the leaks are set afresh from each band without decay. The
            // first band that is not louder than the next ends this phase, and the decaying loop
            // takes over from there.
            if ((bndend != 7 || bin != 6) && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        for (int bin = begin; bin < Min(bndend, 22); bin++) {
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            // Each leak decays by a fixed step per band unless the band itself is loud enough to
            // raise it; this is how a loud band masks those above it.
            fastleak = Max(fastleak - fdecay, bndpsd[bin] - fgain);
            slowleak = Max(slowleak - sdecay, bndpsd[bin] - sgain);
            excite[bin] = Max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    } else {
        begin = bndstrt;
        // The codes 0 to 7 map to levels from 768 to 2560 in steps of 256; code 3 gives 1536.
        fastleak = (m_cplfleak << 8) + 768;
        slowleak = (m_cplsleak << 8) + 768;
    }
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = Max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = Max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = Max(fastleak, slowleak);
    }

    for (int bin = bndstrt; bin < bndend; bin++) {
        // Quiet bands are masked more: a band 400 units below the knee has its excitation raised
        // by 100.
        if (bndpsd[bin] < m_ba.dbknee) excite[bin] += (m_ba.dbknee - bndpsd[bin]) >> 2;
        mask[bin] = Max(excite[bin], tab::hth[m_fscod][bin >> m_shift]);
    }

    if (ch.delta && !isLfe) {
        int band = 0;
        for (int s = 0; s < ch.deltnseg; s++) {
            band += ch.deltoffst[s];
            // Segments count from band 0, and the bound keeps them within the mask array.
            for (int n = 0; n < ch.deltlen[s] && band < 50; n++, band++)
                mask[band] += tab::deltatab[ch.deltba[s]];
        }
    }

    // Coarse offset 15 with fine offset 0 is neutral; 20 and 3 give ((5 << 4) + 3) << 2 = 332. A
    // larger offset lowers the mask and so spends more bits.
    const int snroffset = (((m_csnroffst - 15) << 4) + ch.fsnroffst) << 2;
    const int floor = m_ba.floor;
    int i = start;
    j = tab::masktab[start];
    do {
        lastbin = Min(tab::bndtab[j] + tab::bndsz[j], end);
        int m = mask[j] - snroffset - floor;
        if (m < 0) m = 0;
        // The mask is rounded down to a multiple of 32 above the floor: 1000 becomes 992 before
        // the floor is put back.
        m = (m & 0x1FE0) + floor;
        for (; i < lastbin; i++) {
            // Exponent 8 has level 2048; against a final mask of 1000 this gives 1048 >> 5 = 32 as
            // table index. The clamp holds levels below the mask at 0 and very high ones at 63.
            int adr = (psd[i] - m) >> 5;
            ch.bap[i] = tab::pvtab[Min(63, Max(0, adr))];
        }
        j++;
    } while (end > lastbin);
}

// ---------------------------------------------------------------------------
// Mantissas and gains

// The next value of a grouped quantizer: a code of `bits` bits holds `per`
// digits (rows of `table`); groups run on across channels within the block.
double CAC3Dec::Grouped(int q, int bits, int per, const UCHAR* table, const double* levels)
{
    // A new code is read only when the previous group is used up. The countdown 3, 2, 1 then picks
    // digits 0, 1, 2, and each quantizer has its own slot because their groups interleave.
    if (m_grpLeft[q] == 0) {
        m_grp[q] = table + per * int(m_bits.Get(bits));
        m_grpLeft[q] = per;
    }
    return levels[m_grp[q][per - m_grpLeft[q]--]];
}

// One mantissa level for a non-zero pointer.
double CAC3Dec::ReadMantissa(int bap)
{
    BitReader& b = m_bits;
    switch (bap) {
    case 1: return Grouped(0, 5, 3, tab::ungrp3[0], tab::qntz3lev);
    case 2: return Grouped(1, 7, 3, tab::ungrp5[0], tab::qntz5lev);
    case 3: {
        ULONG v = b.Get(3);
        // Code 7 has no level in this quantizer and yields zero instead of indexing with it.
        return v < 7 ? tab::qntz7lev[v] : 0.0;
    }
    case 4: return Grouped(2, 7, 2, tab::ungrp11[0], tab::qntz11lev);
    case 5: {
        ULONG v = b.Get(4);
        return v < 15 ? tab::qntz15lev[v] : 0.0;
    }
    default: {
        // Larger pointers are plain two's complement fractions: with 5 bits, 11000 is -8, scaled
        // by 2^-4 to -0.5.
        int bits = tab::qntztab[bap];
        return double(b.GetSigned(bits)) * std::ldexp(1.0, 1 - bits);
    }
    }
}

// Advances a 16-bit multiplicative generator twice and adds both values, which gives a triangular
// distribution within [-1, 1) before the table scale. Zero would reproduce itself, so the state
// must be non-zero. The sequence depends on the order of calls.
double CAC3Dec::NextDither(int col)
{
    SHORT a = SHORT(USHORT(ULONG(m_dither) * 47989u));
    SHORT b = SHORT(USHORT(ULONG(USHORT(a)) * 47989u));
    m_dither = USHORT(b);
    return (double(a) + double(b)) / 65536.0 * tab::dithscaletab[m_shift][col];
}

// A gain word in log form: exponent field plus mantissa field over its range.
double CAC3Dec::GainWord(int prog) const
{
    int raw = m_dynrng[prog];
    // The top three bits are a signed exponent and the low five a fraction: 0x30 gives 1 + 16/32 =
    // 1.5, and 0xE0 gives -1.
    double dyn = double(SHORT(raw << 8) >> 13) + double(raw & 31) / 32.0;
    bool over = m_mayOverload;
    double boost = m_boostScale, cut = m_cutScale;
    switch (m_user.comp_mode) {
    case 3:
        // Mode 3 prefers the compr word and falls back on dynrng when there is none.
        if (!m_compre[prog]) return dyn - (over ? kOverloadCut : 0.0);
        if (m_compr[prog] == 0) return dyn + kOverloadCut;
        // This word has a four-bit signed exponent and a four-bit fraction: 0xE8 is -2 + 8/16 =
        // -1.5 before the constant is added.
        return double(SHORT(m_compr[prog] << 8) >> 12) + double(m_compr[prog] & 15) / 16.0 + kOverloadCut;
    case 2:
        if (dyn > 0) return dyn * boost;
        // The listener's cut scale is ignored when overload is possible, so the reduction applies
        // in full.
        return over ? dyn : dyn * cut;
    default:
        return dyn * (dyn > 0 ? boost : cut) - (over ? kOverloadCut : 0.0);
    }
}

// Gain = mant * 2^exp, mant in +-[0.5, 1).
void CAC3Dec::CalcGain(double word, int dialnorm, double* mant, int* exp) const
{
    // floor keeps the fraction non-negative for cuts too: -1.5 splits into -2 and 0.5, giving 0.75
    // * 2^-1 = 0.375. A word of 0 gives 0.5 * 2^1, unity gain.
    double x = std::floor(word);
    int e = int(x) + 1;
    double m = (1.0 + (word - x)) * 0.5;
    if (m_user.comp_mode != 0) {
        e += tab::dialexp[dialnorm & 31];
        m *= -tab::dialmant[dialnorm & 31];
    }
    m *= m_gainScale;
    // Renormalizing leaves the product unchanged: 0.2 becomes 0.8 with the exponent lowered by
    // two. The zero test and the round limit make both loops end.
    for (int i = 0; i < 32 && m != 0.0 && std::fabs(m) < 0.5; i++) {
        m *= 2.0;
        e--;
    }
    for (int i = 0; i < 32 && std::fabs(m) >= 1.0; i++) {
        m *= 0.5;
        e++;
    }
    *mant = m;
    *exp = e;
}

// Runs after ParseBlock, which may change the gain words, and before DecodeChannels, which applies
// the results.
void CAC3Dec::ComputeGains()
{
    double words[2] = {GainWord(0), GainWord(1)};
    for (int ch = 0; ch < m_nfchans; ch++) {
        int prog = (m_acmod == 0 && ch == 1) ? 1 : 0;
        CalcGain(words[prog], m_dialnorm[prog], &m_gainMant[ch], &m_gainExp[ch]);
    }
    // The LFE has the fixed slot 5 however many full channels there are, and follows the first
    // programme.
    CalcGain(words[0], m_dialnorm[0], &m_gainMant[5], &m_gainExp[5]);
}

// Returns how strongly a skip-field value counts for an output channel in a given mode. Zero means
// no correction, which also covers a negative mode and channels that the mode's mask leaves out.
double CAC3Dec::PhaseScale(int mode, int dch) const
{
    if (mode < 0 || mode >= 7 || m_acmod < 2 || dch > 4) return 0.0;
    if (!(tab::phsscltab_chan[m_acmod][mode] & tab::chanmask[dch])) return 0.0;
    if (m_surmixlev == 2 && m_acmod >= 4) return tab::phsscltab_sml0[m_acmod][mode];
    return tab::phsscltab[m_acmod][mode];
}

// ---------------------------------------------------------------------------
// Channel decoding

bool CAC3Dec::DecodeChannels(int blk)
{
    (void)blk;
    const int nf = m_nfchans;
    // Grouped codes do not continue from one block to the next, so leftover digits are dropped.
    m_grpLeft[0] = m_grpLeft[1] = m_grpLeft[2] = 0;

    for (int ch = 0; ch < nf; ch++)
        if (!m_ch[ch].baValid) ComputeBitAllocation(m_ch[ch], false);
    if (m_cplinu && !m_cpl.baValid) ComputeBitAllocation(m_cpl, false);
    if (m_lfeon && !m_lfe.baValid) ComputeBitAllocation(m_lfe, true);

    bool gotCpl = false;
    for (int ch = 0; ch < nf; ch++) {
        const ChannelState& c = m_ch[ch];
        double* coef = m_coef[ch];
        double scale[25];
        // Combines gain and exponent once per possible exponent instead of once per bin. Values
        // shifted down by 32 or more become exact zeros.
        for (int e = 0; e <= 24; e++)
            scale[e] = e - m_gainExp[ch] >= 32 ? 0.0 : std::ldexp(m_gainMant[ch], m_gainExp[ch] - e);
        for (int bin = 0; bin < c.end; bin++) {
            int bap = c.bap[bin];
            double m = bap != 0 ? ReadMantissa(bap) : m_dithflag[ch] ? NextDither(0) : 0.0;
            coef[bin] = m * scale[c.exps[bin]];
        }
        int top = c.end;
        if (m_cplinu && m_chincpl[ch]) {
            // The coupling mantissas stand in the stream once, right after those of the first
            // coupled channel, and must be read at that point; later channels reuse the stored
            // values.
            if (!gotCpl) {
                for (int bin = m_cplstrtmant; bin < m_cplendmant; bin++) {
                    int bap = m_cpl.bap[bin];
                    // Zero pointers are kept as flags, not filled here, so that each coupled
                    // channel draws its own dither and obeys its own dither flag.
                    m_cplZero[bin] = bap == 0;
                    m_cplMant[bin] = bap != 0 ? ReadMantissa(bap) : 0.0;
                }
                gotCpl = true;
            }
            int dch = tab::chantab[m_acmod][ch];
            double a = PhaseScale(m_effMode, dch), bref = PhaseScale(m_skipRefMode, dch);
            int col = m_cplstrtmant < 29 ? 0 : m_cplstrtmant < 37 ? 1 : 2;
            int bin = m_cplstrtmant, bnd = -1;
            for (int s = 0; s < m_ncplsubnd; s++) {
                // The band index moves only at unmerged sub-bands, matching the order in which the
                // coordinates were stored.
                if (s == 0 || !m_cplbndstrc[s]) bnd++;
                int v = m_skipVal[s];
                // Entry 15 is the neutral centre, reached when the output and reference modes
                // weigh the value alike. With v = 10, a = 0.5 and bref = 0 the index is 5 - 0 + 15
                // = 20.
                int idx = int(v * a + 0.5) - int(v * bref + 0.5) + 15;
                if (idx < 0 || idx > 30) {
                    m_fatal = true;
                    return false;
                }
                double co = m_cplco[ch][bnd] * 4.0 * tab::phscortab[idx];
                // The phase flag inverts the second channel's band relative to the first.
                if (m_acmod == 2 && ch == 1 && m_phsflginu && m_phsflg[bnd]) co = -co;
                for (int k = 0; k < 12; k++, bin++) {
                    double m = !m_cplZero[bin] ? m_cplMant[bin] : m_dithflag[ch] ? NextDither(col) : 0.0;
                    int e = m_cpl.exps[bin];
                    coef[bin] = e - m_gainExp[ch] >= 32 ? 0.0
                                : m * co * std::ldexp(m_gainMant[ch], m_gainExp[ch] - e);
                }
            }
            top = m_cplendmant;
        }
        // Bins above the coded range are cleared, since the array still holds the previous
        // contents and all 256 go to the transform.
        for (int bin = top; bin < 256; bin++) coef[bin] = 0.0;
    }

    // The LFE mantissas come last, and its uncoded bins stay zero without dither.
    if (m_lfeon) {
        double* coef = m_coef[5];
        for (int bin = 0; bin < 7; bin++) {
            int bap = m_lfe.bap[bin];
            double m = bap != 0 ? ReadMantissa(bap) : 0.0;
            int e = m_lfe.exps[bin];
            coef[bin] = e - m_gainExp[5] >= 32 ? 0.0 : m * std::ldexp(m_gainMant[5], m_gainExp[5] - e);
        }
        for (int bin = 7; bin < 256; bin++) coef[bin] = 0.0;
    }
    if (m_bits.Overrun()) {
        m_fatal = true;
        return false;
    }

    if (m_acmod == 2) {
        // Coupled channels end at the coupling start, so rematrixing stays out of the coupled
        // range.
        int top = Min(m_ch[0].end, m_ch[1].end);
        for (int bnd = 0; bnd < m_nrematbd; bnd++) {
            if (!m_rematflg[bnd]) continue;
            int hi = Min(tab::rematend[bnd], top);
            for (int bin = tab::rematstart[bnd]; bin < hi; bin++) {
                // The stream holds sum and difference here: 0.3 and 0.1 give back 0.4 and 0.2.
                // Doing this after the gains works because in stereo both channels use the same
                // gain.
                double l = m_coef[0][bin], r = m_coef[1][bin];
                m_coef[0][bin] = l + r;
                m_coef[1][bin] = l - r;
            }
        }
    }

    // Handing over waits until the checks have passed and both stereo channels are restored, so a
    // block refused above does not reach the transform.
    for (int ch = 0; ch < nf; ch++)
        TransformAndMix(tab::chantab[m_acmod][ch], m_coef[ch], m_blksw[ch] != 0);
    if (m_lfeon) TransformAndMix(LFE, m_coef[5], false);
    return true;
}
