// A/52 decoder: syncinfo and BSI, the CRCs, and the side information of the
// audio blocks in stream order, with the checks that refuse a block.
#include "ac3stages.h"

#include "ac3tables.h"

#include <cstring>

namespace a52 {

bool ParseSyncInfo(BitReader& b, const BYTE* frame, ULONG wordCount, Bsi& s)
{
    b.Init(frame, wordCount);
    if (b.Get(16) != 0x0B77) return false;
    b.Get(16);  // crc1, checked over the words it covers
    s.fscod = int(b.Get(2));
    s.frmsizecod = int(b.Get(6));
    s.bsid = int(b.Get(5));
    s.bsmod = int(b.Get(3));
    s.acmod = int(b.Get(3));
    if (s.fscod == 3 || s.frmsizecod > 37 || s.bsid > 10) return false;
    s.frameWords = tab::framesizetable[s.fscod][s.frmsizecod];
    if (s.frameWords > wordCount) return false;  // truncated frame
    b.Limit(s.frameWords);
    s.shift = s.bsid <= 8 ? 0 : s.bsid - 8;
    static const ULONG kRates[3] = {48000, 44100, 32000};
    s.sampleRate = kRates[s.fscod] >> s.shift;
    s.crc1Words = s.frameWords / 8 + s.frameWords / 2 - 1;

    s.cmixlev = s.surmixlev = s.dsurmod = 0;
    if ((s.acmod & 1) && s.acmod != 1) s.cmixlev = int(b.Get(2));
    if (s.acmod & 4) s.surmixlev = int(b.Get(2));
    if (s.acmod == 2) s.dsurmod = int(b.Get(2));
    s.lfeon = int(b.Get(1));
    for (int prog = 0; prog < (s.acmod == 0 ? 2 : 1); prog++) {
        s.dialnorm[prog] = int(b.Get(5));
        s.compre[prog] = int(b.Get(1));
        s.compr[prog] = s.compre[prog] ? int(b.Get(8)) : 0;
        if (b.Get(1)) b.Get(8);  // langcode
        if (b.Get(1)) b.Get(7);  // audprodie: mixlevel, roomtyp
    }
    if (s.acmod != 0) {
        s.dialnorm[1] = s.dialnorm[0];
        s.compre[1] = s.compre[0];
        s.compr[1] = s.compr[0];
    }
    b.Get(2);  // copyrightb, origbs
    s.timecod1e = int(b.Get(1));
    s.timecod1 = s.timecod1e ? int(b.Get(14)) : 0;
    s.timecod2e = int(b.Get(1));
    s.timecod2 = s.timecod2e ? int(b.Get(14)) : 0;
    if (b.Get(1)) b.Skip((b.Get(6) + 1) * 8);  // addbsi
    s.nfchans = tab::chanary[s.acmod];
    s.nchans = s.nfchans + s.lfeon;
    return !b.Overrun();
}

namespace {

// CRC registers after a byte x followed by `zeros` zero bytes (from a zero
// register): the tables of slicing by sixteen, built at compile time, each
// from the one before. With zeros = 0 the table equals `crctab`.
struct CrcSlices {
    USHORT v[16][256];
    constexpr CrcSlices() : v()
    {
        for (int x = 0; x < 256; x++) {
            unsigned r = unsigned(x) << 8;
            for (int k = 0; k < 8; k++) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) & 0xFFFF : (r << 1) & 0xFFFF;
            v[0][x] = USHORT(r);
        }
        for (int zeros = 1; zeros < 16; zeros++)
            for (int x = 0; x < 256; x++) {
                const unsigned r = v[zeros - 1][x];
                v[zeros][x] = USHORT(((r << 8) & 0xFFFF) ^ v[0][r >> 8]);
            }
    }
};
constexpr CrcSlices kCrc;

}  // namespace

bool CheckCrc(const BitReader& bits, ULONG firstWord, ULONG wordCount)
{
    // Sixteen bytes per step: only the first two depend on the register,
    // the other fourteen are folded in apart from it.
    const BYTE* p = bits.Data() + 2 * firstWord;
    const BYTE* end = p + 2 * wordCount;
    const auto& t = kCrc.v;
    ULONG crc = 0;
    for (; p + 16 <= end; p += 16) {
        const ULONG rest = (ULONG(t[13][p[2]]) ^ ULONG(t[12][p[3]]) ^ ULONG(t[11][p[4]]) ^ ULONG(t[10][p[5]])) ^
                           (ULONG(t[9][p[6]]) ^ ULONG(t[8][p[7]]) ^ ULONG(t[7][p[8]]) ^ ULONG(t[6][p[9]])) ^
                           (ULONG(t[5][p[10]]) ^ ULONG(t[4][p[11]]) ^ ULONG(t[3][p[12]]) ^ ULONG(t[2][p[13]])) ^
                           (ULONG(t[1][p[14]]) ^ ULONG(t[0][p[15]]));
        const ULONG x = crc ^ ((ULONG(p[0]) << 8) | p[1]);
        crc = ULONG(t[15][x >> 8]) ^ ULONG(t[14][x & 0xFF]) ^ rest;
    }
    if (p + 8 <= end) {
        const ULONG rest = ULONG(t[5][p[2]]) ^ ULONG(t[4][p[3]]) ^ ULONG(t[3][p[4]]) ^ ULONG(t[2][p[5]]) ^
                           ULONG(t[1][p[6]]) ^ ULONG(t[0][p[7]]);
        const ULONG x = crc ^ ((ULONG(p[0]) << 8) | p[1]);
        crc = ULONG(t[7][x >> 8]) ^ ULONG(t[6][x & 0xFF]) ^ rest;
        p += 8;
    }
    for (; p < end; p += 2) {
        const ULONG x = crc ^ ((ULONG(p[0]) << 8) | p[1]);
        crc = ULONG(kCrc.v[1][x >> 8]) ^ ULONG(kCrc.v[0][x & 0xFF]);
    }
    return crc == 0;
}

void ResetFrame(Audblk& ab)
{
    ab.dynrng[0] = ab.dynrng[1] = 0;
    for (int i = 0; i < 5; i++) ab.ch[i].delta = false;
    ab.cpl.delta = false;
    std::memset(ab.skipVal, 0, sizeof(ab.skipVal));
    ab.skipRefMode = 7;
    ab.fatal = false;
}

namespace {

// 2^(3 - k) for the coupling coordinates' exponents k = e + 3 mstr, 0 to
// 24 (the factor 8 of a coupled coefficient kept in the coordinate). A
// coordinate has five significant bits at most, so its product with a power
// of two in the normal range is exact, as ldexp is.
struct CplScales {
    double v[25];
    constexpr CplScales() : v()
    {
        double p = 8.0;
        for (int k = 0; k < 25; k++, p *= 0.5) v[k] = p;
    }
};
constexpr CplScales kCplScales;

// Reads one channel's delta segments; false when one reaches past band 49.
bool ReadDeltas(BitReader& b, ChannelState& ch)
{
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
void ReadSkipField(BitReader& b, Audblk& ab, ULONG bits)
{
    ULONG end = b.Position() + bits;
    if (ab.cplinu && bits >= 5 && b.Get(1)) {
        int ref = int(b.Get(3));
        bool perBand = b.Get(1) != 0;
        ULONG need = perBand ? ULONG(4 * (ab.ncplbnd)) : 4u;
        if (b.Position() + need <= end) {
            ab.skipRefMode = ref;
            int v = 0;
            for (int s = 0; s < ab.ncplsubnd; s++) {
                if (s == 0 || (perBand && !ab.cplbndstrc[s])) v = int(b.Get(4));
                ab.skipVal[s] = v;
            }
        }
    }
    ULONG pos = b.Position();
    b.Skip(end > pos ? end - pos : 0);
}

void InvalidateBitAllocation(Audblk& ab, int nf)
{
    ab.cpl.baValid = ab.lfe.baValid = false;
    for (int ch = 0; ch < nf; ch++) ab.ch[ch].baValid = false;
}

}  // namespace

bool ParseAudblk(BitReader& b, const Bsi& s, Audblk& ab, bool fresh)
{
    const int nf = s.nfchans;
    ab.errBits = 0;
    auto fail = [&ab](ULONG bit) {
        ab.errBits |= bit;
        if (bit & kFatalErrors) ab.fatal = true;
        return false;
    };

    for (int ch = 0; ch < nf; ch++) ab.blksw[ch] = int(b.Get(1));
    for (int ch = 0; ch < nf; ch++) ab.dithflag[ch] = int(b.Get(1));
    for (int prog = 0; prog < (s.acmod == 0 ? 2 : 1); prog++)
        if (b.Get(1)) ab.dynrng[prog] = int(b.Get(8));
    if (s.acmod != 0) ab.dynrng[1] = ab.dynrng[0];

    // Coupling strategy
    if (b.Get(1)) {
        ab.cplinu = b.Get(1) != 0;
        if (ab.cplinu) {
            if (s.acmod == 0) return fail(kErrCplDualMono);
            for (int ch = 0; ch < nf; ch++) ab.chincpl[ch] = b.Get(1) != 0;
            ab.phsflginu = s.acmod == 2 && b.Get(1);
            ab.cplbegf = int(b.Get(4));
            ab.cplendf = int(b.Get(4));
            ab.ncplsubnd = 3 + ab.cplendf - ab.cplbegf;
            if (ab.ncplsubnd < 1) return fail(kErrCplBands);
            ab.ncplbnd = ab.ncplsubnd;
            ab.cplbndstrc[0] = 0;
            for (int sb = 1; sb < ab.ncplsubnd; sb++) {
                ab.cplbndstrc[sb] = UCHAR(b.Get(1));
                ab.ncplbnd -= ab.cplbndstrc[sb];
            }
            ab.cplstrtmant = ab.cplbegf * 12 + 37;
            ab.cplendmant = (ab.cplendf + 3) * 12 + 37;
            ab.cpl.start = ab.cplstrtmant;
            ab.cpl.end = ab.cplendmant;
        } else {
            for (int ch = 0; ch < nf; ch++) ab.chincpl[ch] = false;
            ab.phsflginu = false;
        }
        for (int ch = 0; ch < nf; ch++) ab.cplcoValid[ch] = false;
    } else if (fresh) {
        return fail(kErrNoCplStrategy);
    }

    // Coupling coordinates and phase flags
    if (ab.cplinu) {
        bool any = false;
        for (int ch = 0; ch < nf; ch++) {
            if (!ab.chincpl[ch] || !b.Get(1)) continue;
            any = true;
            ab.cplcoValid[ch] = true;
            int mstr = int(b.Get(2));
            for (int bnd = 0; bnd < ab.ncplbnd; bnd++) {
                int e = int(b.Get(4)), m = int(b.Get(4));
                double co = e == 15 ? m / 16.0 : (m + 16) / 32.0;
                ab.cplco[ch][bnd] = co * kCplScales.v[e + 3 * mstr];
            }
        }
        if (s.acmod == 2 && ab.phsflginu && any)
            for (int bnd = 0; bnd < ab.ncplbnd; bnd++) ab.phsflg[bnd] = int(b.Get(1));
    }

    // Rematrixing
    if (s.acmod == 2) {
        if (b.Get(1)) {
            ab.nrematbd = (!ab.cplinu || ab.cplbegf > 2) ? 4 : ab.cplbegf == 0 ? 2 : 3;
            for (int i = 0; i < ab.nrematbd; i++) ab.rematflg[i] = int(b.Get(1));
        } else if (fresh) {
            return fail(kErrNoRematStrategy);
        }
    }

    // Exponent strategies and bandwidths
    if (ab.cplinu) {
        ab.cpl.expstr = int(b.Get(2));
        if (fresh && ab.cpl.expstr == 0) return fail(kErrCplExpReuse);
    }
    for (int ch = 0; ch < nf; ch++) {
        ab.ch[ch].expstr = int(b.Get(2));
        if (fresh && ab.ch[ch].expstr == 0) return fail(kErrChExpReuse);
    }
    if (s.lfeon) {
        ab.lfe.expstr = int(b.Get(1));
        if (fresh && ab.lfe.expstr == 0) return fail(kErrLfeExpReuse);
    }
    for (int ch = 0; ch < nf; ch++) {
        if (ab.ch[ch].expstr != 0 && !ab.chincpl[ch]) {
            int code = int(b.Get(6));
            if (code > 60) return fail(kErrBandwidth);
            ab.chbwcod[ch] = code;
        }
    }

    // Exponents
    // Reused exponents must cover the range the block decodes: a channel
    // entering or leaving coupling, or a moved coupling range, needs new ones.
    for (int ch = 0; ch < nf; ch++) {
        if (ab.cplinu && ab.chincpl[ch] && !ab.cplcoValid[ch]) return fail(kErrNoCplStrategy);
        int end = ab.chincpl[ch] && ab.cplinu ? ab.cplstrtmant : (ab.chbwcod[ch] + 12) * 3 + 37;
        if (ab.ch[ch].expstr == 0 && end != ab.ch[ch].end) return fail(kErrChExpReuse);
        ab.ch[ch].start = 0;
        ab.ch[ch].end = end;
    }
    if (ab.cplinu && ab.cpl.expstr == 0 && (ab.cpl.expStart != ab.cplstrtmant || ab.cpl.expEnd != ab.cplendmant))
        return fail(kErrCplExpReuse);
    if (ab.cplinu && ab.cpl.expstr != 0) {
        ab.cpl.expStart = ab.cplstrtmant;
        ab.cpl.expEnd = ab.cplendmant;
        int absexp = int(b.Get(4)) << 1;
        int ngrps = (ab.cplendmant - ab.cplstrtmant) / (3 << (ab.cpl.expstr - 1));
        if (!DecodeExponents(b, ab.cpl, absexp, ab.cplstrtmant, ngrps, ab.fatal)) return false;
    }
    for (int ch = 0; ch < nf; ch++) {
        ChannelState& c = ab.ch[ch];
        if (c.expstr == 0) continue;
        static const int kGroupDiv[4] = {0, 3, 6, 12};
        static const int kGroupAdd[4] = {0, 0, 3, 9};
        int ngrps = (c.end - 1 + kGroupAdd[c.expstr]) / kGroupDiv[c.expstr];
        int absexp = int(b.Get(4));
        c.exps[0] = UCHAR(absexp);
        if (!DecodeExponents(b, c, absexp, 1, ngrps, ab.fatal)) return false;
        b.Get(2);  // gainrng: scaled into the exponent and out again, no effect
    }
    if (s.lfeon) {
        ab.lfe.start = 0;
        ab.lfe.end = 7;
        if (ab.lfe.expstr != 0) {
            int absexp = int(b.Get(4));
            ab.lfe.exps[0] = UCHAR(absexp);
            if (!DecodeExponents(b, ab.lfe, absexp, 1, 2, ab.fatal)) return false;
        }
    }

    // Bit-allocation parameters
    BitAllocParams& ba = ab.ba;
    if (b.Get(1)) {
        ba.sdecay = tab::slowdec[b.Get(2)] >> s.shift;
        ba.fdecay = tab::fastdec[b.Get(2)] >> s.shift;
        ba.sgain = tab::slowgain[b.Get(2)];
        ba.dbknee = tab::dbpbtab[b.Get(2)];
        ba.floor = tab::floortab[b.Get(3)];
        InvalidateBitAllocation(ab, nf);
    } else if (fresh) {
        return fail(kErrNoBitAlloc);
    }
    if (b.Get(1)) {
        ba.csnroffst = int(b.Get(6));
        if (ab.cplinu) {
            ab.cpl.fsnroffst = int(b.Get(4));
            ab.cpl.fgaincod = int(b.Get(3));
        }
        for (int ch = 0; ch < nf; ch++) {
            ab.ch[ch].fsnroffst = int(b.Get(4));
            ab.ch[ch].fgaincod = int(b.Get(3));
        }
        if (s.lfeon) {
            ab.lfe.fsnroffst = int(b.Get(4));
            ab.lfe.fgaincod = int(b.Get(3));
        }
        InvalidateBitAllocation(ab, nf);
    } else if (fresh) {
        return fail(kErrNoSnrOffsets);
    }
    if (ab.cplinu) {
        if (b.Get(1)) {
            ba.cplfleak = int(b.Get(3));
            ba.cplsleak = int(b.Get(3));
            ab.cpl.baValid = false;
        } else if (fresh) {
            return fail(kErrNoCplLeak);
        }
    }

    // Delta bit allocation: 0 keeps what was in force, 1 new segments, 2 none.
    if (b.Get(1)) {
        int cplbae = ab.cplinu ? int(b.Get(2)) : 0;
        int bae[5];
        for (int ch = 0; ch < nf; ch++) bae[ch] = int(b.Get(2));
        if (cplbae != 0) {
            ab.cpl.baValid = false;
            ab.cpl.delta = cplbae == 1;
            if (cplbae == 1 && !ReadDeltas(b, ab.cpl)) return fail(kErrDeltaRange);
        }
        for (int ch = 0; ch < nf; ch++) {
            if (bae[ch] == 0) continue;
            ab.ch[ch].baValid = false;
            ab.ch[ch].delta = bae[ch] == 1;
            if (bae[ch] == 1 && !ReadDeltas(b, ab.ch[ch])) return fail(kErrDeltaRange);
        }
    }

    // Skip field
    if (b.Get(1)) ReadSkipField(b, ab, b.Get(9) * 8);

    if (b.Overrun()) {
        ab.fatal = true;
        return false;
    }
    return true;
}

}  // namespace a52
