// The A/52 decoder's stages: each a function over small state records with
// explicit inputs, in the order a block passes through them:
//
//   ParseSyncInfo, CheckCrc              syncinfo and BSI, CRCs (ac3parse.cpp)
//   ParseAudblk                          side information (ac3parse.cpp),
//     DecodeExponents                    with the exponents (ac3exponents.cpp)
//   SetupDownmix                         downmix matrix (ac3downmix.cpp)
//   ComputeGains                         gain words (ac3gains.cpp)
//   UnpackCoefficients                   bit allocation (ac3bitalloc.cpp),
//                                        mantissas (ac3mantissas.cpp),
//     Decouple, Rematrix                 coupling, rematrixing (ac3coupling.cpp)
//   Imdct                                inverse transform (ac3imdct.cpp)
//   MixChannel, ClearUnreceived          accumulation through the matrix
//   WindowOutputs                        windowing, overlap-add (ac3window.cpp)
//   ConvertOutput                        sample formats (ac3output.cpp)
//
// The frame-level object (ac3dec.cpp) runs them and adds what follows the
// six blocks (matrix surround, back channel, delays, virtual fold-down).
#pragma once

#include "ac3bits.h"
#include "ac3tables.h"
#include "tvtypes.h"

namespace a52 {

// Error bits of one audio block.
enum : ULONG {
    kErrNoCplStrategy = 0x1,
    kErrCplDualMono = 0x2,
    kErrCplBands = 0x4,
    kErrNoRematStrategy = 0x10,
    kErrCplExpReuse = 0x20,
    kErrChExpReuse = 0x80,
    kErrLfeExpReuse = 0x200,
    kErrBandwidth = 0x400,
    kErrNoBitAlloc = 0x800,
    kErrNoSnrOffsets = 0x1000,
    kErrNoCplLeak = 0x2000,
    kErrDeltaRange = 0x4000,
    kFatalErrors = 0x3FFB,  // every bit but kErrCplBands
};

// Syncinfo and BSI of the current frame, with what follows from them.
struct Bsi {
    int fscod, frmsizecod, bsid, bsmod, acmod, cmixlev, surmixlev;
    int dsurmod, lfeon, dialnorm[2], compre[2], compr[2];  // [1]: 1+1 second programme
    int timecod1e, timecod1, timecod2e, timecod2;
    int shift;  // 0, 1 or 2 for the half- and quarter-rate streams
    ULONG sampleRate, frameWords, crc1Words;
    int nfchans, nchans;
};

// Bit allocation parameters shared by every channel of a block.
struct BitAllocParams {
    int sdecay, fdecay, sgain, dbknee, floor;
    int csnroffst;
    int cplfleak, cplsleak;
};

// Per-channel state (five full-bandwidth channels, the coupling channel and
// LFE), kept from block to block as the stream allows reuse.
struct ChannelState {
    UCHAR exps[256];       // exponents per bin
    UCHAR bap[256];        // bit-allocation pointers per bin
    int start, end;        // first bin and one past the last
    int expStart, expEnd;  // coupling channel: the range its exponents cover
    int expstr;            // exponent strategy of the current block
    int fsnroffst, fgaincod;
    bool delta;  // delta bit allocation in force
    int deltnseg;
    UCHAR deltoffst[8], deltlen[8], deltba[8];
    bool baValid;  // bap still matches exponents and parameters
    int zeros;     // bins of [start, end) whose pointer is 0
};

// Side information of the audio blocks: what the current block carries and
// what it reuses from the blocks before it.
struct Audblk {
    int blksw[5], dithflag[5];
    int dynrng[2];  // raw words of both programmes
    bool cplinu, chincpl[5], phsflginu;
    bool cplcoValid[5];  // coordinates received since the coupling strategy
    int cplbegf, cplendf, ncplsubnd, ncplbnd;
    int cplstrtmant, cplendmant;
    UCHAR cplbndstrc[18];
    double cplco[5][18];  // by channel and coupling band
    int phsflg[18];
    int rematflg[4], nrematbd;
    int chbwcod[5];
    BitAllocParams ba;
    ChannelState ch[5], cpl, lfe;
    int skipVal[18];  // skip-field extension values per coupling sub-band
    int skipRefMode;
    ULONG errBits;  // of the current block
    bool fatal;     // a fatal syntax error: the block is refused
};

// Gain of each stream channel (LFE in 5) as mant * 2^exp, mant in +-[0.5, 1).
struct Gains {
    double mant[6];
    int exp[6];
};

// The owner's settings the gains follow.
struct GainConfig {
    LONG compMode;
    double gainScale, boostScale, cutScale;
};

// The owner's settings the downmix follows.
struct MixConfig {
    int effMode;  // effective output mode
    LONG dualmonoMode, karaokeMode, lfeOut;
    bool virtual2ch;
};

// Downmix matrix M[output decoder channel][input decoder channel].
struct Downmix {
    double m[6][6];
    bool mayOverload;  // a row sums above 1, or a karaoke stream
    // The output channels of the effective mode (OutputChannelList), and
    // by input decoder channel those it reaches: bit k for list[k].
    int nout, list[6];
    unsigned reach[6];
};

// Transform coefficients of one block by stream channel (LFE in 5), and the
// dither's running state.
struct Coefficients {
    double coef[6][256];
    double cplMant[256];  // the coupling channel's levels (0 for pointer 0)
    int cplZeros;         // its bins with pointer 0
    USHORT dither;
    double ditherValues[257];  // drawn for the bins of one range; the last stays 0
    USHORT cplDither[256];     // the coupling bins' dither value (256 for none)
    int zeroFrom[6];           // coef[ch] holds zeros from this bin on
};

// The output channels of one block: transformed and mixed time values in
// the canonical form of Imdct. Two blocks' values alternate: the current
// block's in buf[cur], the previous block's in buf[cur ^ 1], whose second
// halves are the overlap carried into the current block (so it is never
// copied), unless the output mode changed since (`reset`: a zero overlap).
inline constexpr double kZeroOverlap[128] = {};
struct OutputChannels {
    double buf[2][6][256];
    int cur;
    bool received[6];
    bool cleared[2][6];  // buf[b][ch] holds zeros since its last clearing
    bool quiet[6];       // the overlap holds zeros
    bool reset[6];       // the overlap is zero, whatever buf holds

    double* Time(int ch) { return buf[cur][ch]; }
    const double* Overlap(int ch) const { return reset[ch] ? kZeroOverlap : buf[cur ^ 1][ch] + 128; }
    bool& Cleared(int ch) { return cleared[cur][ch]; }
};

// Syncinfo and BSI; false for a frame that cannot be decoded at all.
// `frame` holds the frame in stream byte order and kReadPad bytes after it.
bool ParseSyncInfo(BitReader& bits, const BYTE* frame, ULONG words, Bsi& bsi);
// The CRC over a run of words, including the check word it holds, is zero.
bool CheckCrc(const BitReader& bits, ULONG firstWord, ULONG wordCount);

// Per-frame values reset at block 0 of an error-free frame.
void ResetFrame(Audblk& ab);
// One block's side information with its exponents. `fresh`: the block must
// carry everything block 0 carries. False with ab.errBits or ab.fatal set.
bool ParseAudblk(BitReader& bits, const Bsi& bsi, Audblk& ab, bool fresh);
bool DecodeExponents(BitReader& bits, ChannelState& ch, int absexp, int first, int ngrps, bool& fatal);

void SetupDownmix(const Bsi& bsi, const MixConfig& cfg, Downmix& dm);
// The output decoder channels of the effective mode in order, LFE last
// when it is output; returns their number.
int OutputChannelList(const MixConfig& cfg, int* list);
void ComputeGains(const Bsi& bsi, const Audblk& ab, const GainConfig& cfg, bool mayOverload, Gains& g);

void BitAllocate(const Bsi& bsi, const Audblk& ab, ChannelState& ch, bool isLfe);
// Bit allocation where it is stale, then every channel's mantissas, dither,
// scaling, decoupling and rematrixing into c.coef. False on a syntax error
// (ab.fatal set).
bool UnpackCoefficients(BitReader& bits, const Bsi& bsi, Audblk& ab, const Gains& g, int effMode, Coefficients& c);
// The coupling channel's mantissas of one coupled channel's bins, times
// its coordinates, the phase corrections and its gain.
bool Decouple(const Bsi& bsi, Audblk& ab, int ch, const double* scale, int effMode, Coefficients& c);
void Rematrix(const Audblk& ab, Coefficients& c);
// Which of a coupled channel's dither values each coupling bin takes: the
// zero-pointer bins theirs in turn, the others none (index 256, a 0).
void IndexCouplingDither(const Audblk& ab, Coefficients& c);
// The next dither value for a zero-pointer bin, scaled for the stream's
// rate (shift) and the range's first bin (col). The generator steps twice
// per value (x 47989 each, modulo 2^16); the state takes both steps in one
// multiplication (47989^2 = 9081 modulo 2^16), which keeps its chain short.
// FillDither draws n values in the same order, eight at a time.
inline double NextDither(USHORT& state, int shift, int col)
{
    const SHORT a = SHORT(USHORT(ULONG(state) * 47989u));
    const SHORT b = SHORT(USHORT(ULONG(state) * 9081u));
    state = USHORT(b);
    return (double(a) + double(b)) / 65536.0 * tab::dithscaletab[shift][col];
}

void FillDither(USHORT& state, int shift, int col, int n, double* out);
// The bins of [from, to) whose pointer is 0.
int CountZeroPointers(const UCHAR* bap, int from, int to);

// The 256 time values of one channel's block in canonical form: values 0
// to 127 are the first 128 samples of the unwindowed 512-sample output (the
// next 128 follow by odd symmetry), values 128 to 255 are samples 256 to
// 383 (the last 128 follow by even symmetry).
void Imdct(const double* coef, bool shortBlocks, double* t);

// The LFE channel carries coefficients 0 to 6 only: its transform is the
// sum of theirs. LfeBasis gives the transform of each alone (by Imdct),
// LfeTransform the channel's from them.
const int kLfeBins = 7;
void LfeBasis(double (*basis)[256]);
void LfeTransform(const double* coef, const double (*basis)[256], double* t);

// Adds (or writes, for the first) input channel `dch`'s transformed block
// into the output channels of the effective mode through the matrix; with
// `lfeBasis`, a channel of LFE coefficients transformed by LfeTransform.
void MixChannel(const Downmix& dm, int dch, const double* coef, bool shortBlocks, OutputChannels& out,
                const double (*lfeBasis)[256] = nullptr);
// The input channels of one block: decoder channel, coefficients and
// transform length of each.
struct BlockInputs {
    int n;
    int dch[6];
    const double* coef[6];
    bool shortBlocks[6];
    const double (*lfeBasis)[256];  // LfeBasis, or null: LFE through Imdct
};
// Transforms the block's input channels into the output channels through
// the matrix. The transform is linear: where the inputs of one transform
// length reach fewer outputs than they are, they are mixed first and each
// output reached is transformed once; otherwise each input is transformed
// once and mixed (MixChannel).
void MixBlock(const Downmix& dm, const BlockInputs& in, OutputChannels& out);
// Zeroes the time values of the effective mode's output channels that
// received nothing (when they hold any).
void ClearUnreceived(const MixConfig& cfg, OutputChannels& out);
// The previous block's time values again as the current block's (a block
// repeated in place of one that cannot be decoded).
void RepeatBlock(OutputChannels& out);
// Zero overlap for every channel (the output mode changed).
void ResetOverlap(OutputChannels& out);
// Windows and overlap-adds each output channel of the effective mode into
// slot[channel], stride `stride`, clipped to -1 .. 0.99999999999; then the
// current block becomes the previous one.
void WindowOutputs(const MixConfig& cfg, OutputChannels& out, double* const slot[6], int stride);
// The same straight into 16-bit samples, converted as ConvertOutput does;
// a channel whose slot is null is not output (its overlap is kept).
void WindowOutputs16(const MixConfig& cfg, OutputChannels& out, SHORT* const slot[6], int stride);

// State of the virtual two-channel fold-down, kept from frame to frame.
struct FoldDownState {
    double s[7];   // S1..S6 (index 1..6)
    double d[24];  // delay line, d0 newest
};
// Folds L, R, C, LFE, Ls, Rs (slots 0 to 5 of 6) into a virtual-surround pair.
void VirtualFoldDown(FoldDownState& st, double* frame);

// A delay ring of sample pairs.
struct PairRing {
    double ring[1024];
    ULONG pos;
};
// Delays two slots of the frame's sample frames by `delay` pairs (below 512).
void DelayPair(PairRing& r, LONG delay, double* frame, int stride, int slotA, int slotB);

// 1,536 sample frames of `chans` slots of `stride` doubles into `pcmFormat`.
void ConvertOutput(const double* src, int stride, int chans, int pcmFormat, BYTE* dst);

}  // namespace a52
