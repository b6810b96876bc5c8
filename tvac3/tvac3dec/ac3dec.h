// A/52 (AC-3) decoder: one whole syncframe in, 1,536 interleaved PCM sample
// frames out, with output configuration, channel mapping, matrix-surround
// decoding of 2/0 programmes, a back-channel decoder, surround delays, a
// virtual two-channel fold-down and several output sample formats.
//
// The decoder computes in double precision; its caller saves and restores
// the FPU state around every call. Everything it needs lives inside the
// object and the two matrix-surround decoders allocated with it: decoding
// allocates nothing.
#pragma once

#include "dpldec.h"
#include "tvguid.h"
#include "tvunknown.h"
#include "tvstatus.h"
#include "tvtypes.h"

#include <cstddef>

// Parameter record that the owner fills and hands over.
struct AC3_USER_T {
    LONG out_chans;        // interleaved output channels, 1 to 7
    LONG out_mode;         // 0 Lt/Rt, 1 to 7 the acmod layouts, above 7 3/2 + back
    LONG chan_map[7];      // output slot of L, C, R, Ls, Rs, LFE, back
    LONG pl_chan_map[6];   // output slots handed to the matrix-surround decoder
    LONG comp_mode;        // 2 line, 3 RF, other custom; 0 also drops dialnorm
    LONG karaoke_mode;     // row of the karaoke reproduction table
    LONG lfe_out;          // output the LFE channel
    LONG dualmono_mode;    // 1+1: 1 first, 2 second, other both programmes
    FLOAT gain_scale;      // multiplies every channel's gain
    FLOAT boost_scale;     // scales positive dynamic-range gains
    FLOAT cut_scale;       // scales negative dynamic-range gains
    LONG pl_out_mode;      // output mode of the matrix-surround decoder
    LONG pl_flags[2];      // option bits: 1 = first non-zero, 2 = second zero
    LONG pl_enable;        // 0 never, 1 every 2/0, 2 2/0 with dsurmod 2
    LONG pink_noise;       // output the test signal instead of the programme
    alignas(8) DOUBLE pl_delay_ms;  // surround delay of the matrix decoder
    alignas(8) DOUBLE delay_ms[2];  // delay of the surround pair, of the back channel
    LONG ex_mode;          // back channel: 1 always, 2 when the stream signals it
    LONG pcm_format;       // 0 or 16 16-bit, 1 doubles, n n-bit in 3 bytes
    BYTE virtual_2ch;      // fold multichannel into two with the virtual network
};
static_assert(offsetof(AC3_USER_T, pl_delay_ms) == 112, "AC3_USER_T layout");
static_assert(offsetof(AC3_USER_T, ex_mode) == 136, "AC3_USER_T layout");
static_assert(offsetof(AC3_USER_T, virtual_2ch) == 144, "AC3_USER_T layout");
static_assert(sizeof(AC3_USER_T) == 152, "AC3_USER_T size");

// What the decoder made of the last frame handed to ac3_decode, by its own
// error states. Host-side only: it crosses no binary edge.
struct AC3_FRAME_REPORT {
    LONG frame_error;      // 1: the syncframe header was invalid, nothing unpacked
    LONG crc_errors;       // failed CRC checks, 0 to 2
    LONG blocks_decoded;   // blocks unpacked and decoded
    LONG blocks_repeated;  // blocks repeated after a CRC error
    LONG blocks_muted;     // blocks muted after an error
};

class IAC3Dec {
public:
    // Stores the object whatever the interface id; no reference counting.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    // Fills the record with the defaults and initializes the matrix decoders.
    virtual HRESULT STDMETHODCALLTYPE init_ac3(AC3_USER_T* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE ac3_set_property(AC3_USER_T* user) = 0;
    virtual HRESULT STDMETHODCALLTYPE ac3_get_property(AC3_USER_T* user) = 0;
    // Decodes one syncframe (byte-swapped in place into host-order 16-bit
    // words when it is in stream order) into 1,536 sample frames of
    // out_chans samples in the configured format.
    virtual HRESULT STDMETHODCALLTYPE ac3_decode(BYTE* frame, ULONG bytes, void* output) = 0;

    // Allocates and constructs a decoder; E_FAIL when memory is short.
    static HRESULT CreateObj(IAC3Dec** out);
    // Frees a decoder made by CreateObj (the interface has no destructor slot).
    static void DestroyObj(IAC3Dec* dec);
    // The report of the last decoded frame (not a slot of the interface).
    static HRESULT GetFrameReport(IAC3Dec* dec, AC3_FRAME_REPORT* report);
};

namespace a52 {

const int kBlocks = 6;
const int kBlockSamples = 256;
const int kFrameSamples = kBlocks * kBlockSamples;  // 1,536
const int kSlots = 6;                               // main output buffer width
const int kExSlots = 7;                             // with the back channel
const int kRingValues = 1024;                       // delay ring, doubles

// Decoder channel numbers: every matrix index and table uses them.
enum { L = 0, C = 1, R = 2, LS = 3, RS = 4, LFE = 5, BACK = 6 };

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

// Reads a frame held as host-order 16-bit words (little-endian bytes),
// never past its end: reads beyond it give zero bits and set the overrun
// flag. Works on bytes, so the frame needs no particular alignment.
class BitReader {
public:
    void Init(const BYTE* frame, ULONG words)
    {
        m_p = frame;
        m_count = words;
        m_pos = 0;
        m_overrun = false;
    }
    // Narrows the readable range (the frame size is known after the header).
    void Limit(ULONG words)
    {
        if (words < m_count) m_count = words;
    }
    ULONG Word(ULONG i) const { return ULONG(m_p[2 * i]) | (ULONG(m_p[2 * i + 1]) << 8); }
    ULONG Get(int bits)  // 1 to 16 bits
    {
        if (m_pos + ULONG(bits) > m_count * 16) {
            m_overrun = true;
            m_pos = m_count * 16;
            return 0;
        }
        ULONG word = m_pos >> 4;
        ULONG pair = Word(word) << 16;
        if (word + 1 < m_count) pair |= Word(word + 1);
        ULONG v = (pair << (m_pos & 15)) >> (32 - bits);
        m_pos += ULONG(bits);
        return v;
    }
    LONG GetSigned(int bits)
    {
        ULONG v = Get(bits);
        return LONG(v << (32 - bits)) >> (32 - bits);
    }
    void Skip(ULONG bits)
    {
        if (bits > m_count * 16 - m_pos) {
            m_overrun = true;
            m_pos = m_count * 16;
            return;
        }
        m_pos += bits;
    }
    ULONG Position() const { return m_pos; }
    ULONG Words() const { return m_count; }
    bool Overrun() const { return m_overrun; }

private:
    const BYTE* m_p;
    ULONG m_count;
    ULONG m_pos;
    bool m_overrun;
};

// Bit allocation parameters shared by every channel of a block.
struct BitAllocParams {
    int sdecay, fdecay, sgain, dbknee, floor;
};

// Per-channel state of the audio blocks (five full-bandwidth channels, the
// coupling channel and LFE, indexed in stream order; the coupling channel
// and LFE have their own slots).
struct ChannelState {
    UCHAR exps[256];   // exponents per bin
    UCHAR bap[256];    // bit-allocation pointers per bin
    int start, end;    // first bin and one past the last
    int expStart, expEnd;  // coupling channel: the range its exponents cover
    int expstr;        // exponent strategy of the current block
    int fsnroffst, fgaincod;
    bool delta;        // delta bit allocation in force
    int deltnseg;
    UCHAR deltoffst[8], deltlen[8], deltba[8];
    bool baValid;      // bap still matches exponents and parameters
};

}  // namespace a52

class CAC3Dec final : public IAC3Dec {
public:
    CAC3Dec();
    ~CAC3Dec();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE init_ac3(AC3_USER_T* user) override;
    HRESULT STDMETHODCALLTYPE ac3_set_property(AC3_USER_T* user) override;
    HRESULT STDMETHODCALLTYPE ac3_get_property(AC3_USER_T* user) override;
    HRESULT STDMETHODCALLTYPE ac3_decode(BYTE* frame, ULONG bytes, void* output) override;

    bool Valid() const { return m_dpl != nullptr && m_ex != nullptr; }
    const AC3_FRAME_REPORT& Report() const { return m_report; }

private:
    friend struct Ac3DecTestAccess;

    // frame level (ac3dec.cpp)
    bool ReadFrameHeader(const BYTE* frame, ULONG wordCount);
    bool CheckCrc(ULONG firstWord, ULONG wordCount) const;
    void DecideModes();
    void UpdateDelays();
    HRESULT PostProcess();
    void DelayPair(double* buf, int stride, int slotA, int slotB);
    void VirtualFoldDown();
    void ConvertOutput(void* output);
    void ResetFrameValues();

    // audio blocks (ac3block.cpp)
    bool ParseBlock(int blk);
    bool ReadDeltas(a52::ChannelState& ch);
    void ReadSkipField(ULONG bits);
    bool DecodeExponents(a52::ChannelState& ch, int absexp, int first, int ngrps);
    void ComputeBitAllocation(a52::ChannelState& ch, bool isLfe);
    double Grouped(int q, int bits, int per, const UCHAR* table, const double* levels);
    double ReadMantissa(int bap);
    bool DecodeChannels(int blk);
    double NextDither(int col);
    void ComputeGains();
    double GainWord(int prog) const;
    void CalcGain(double word, int dialnorm, double* mant, int* exp) const;
    double PhaseScale(int mode, int dch) const;

    // downmix and transform (ac3mix.cpp)
    void SetupDownmix();
    void TransformAndMix(int dch, const double* coef, bool shortBlocks);
    void ClearUnreceived();
    void WindowOutputs(int blk);

    // parameters
    AC3_USER_T m_user;
    double m_gainScale, m_boostScale, m_cutScale;
    double m_plDelayMs;
    int m_backSlot;          // requested back slot, 6 when none
    int m_effMode;           // effective output mode
    LONG m_surDelay, m_backDelay;  // in sample frames
    DPL_PARAM m_plParam;

    // matrix-surround decoders and mode flags
    CDPLDec* m_dpl;
    CDPLDec* m_ex;
    bool m_plActive, m_plWasActive, m_virtActive, m_exActive;
    ULONG m_dplRate;         // rate the matrix decoders were last given

    // bit stream
    a52::BitReader m_bits;

    // syncinfo and BSI
    int m_fscod, m_frmsizecod, m_bsid, m_bsmod, m_acmod, m_cmixlev, m_surmixlev;
    int m_dsurmod, m_lfeon, m_dialnorm[2], m_compre[2], m_compr[2];
    int m_timecod1e, m_timecod1, m_timecod2e, m_timecod2;
    int m_shift;             // 0, 1 or 2 for the reduced-rate streams
    ULONG m_sampleRate, m_frameWords, m_crc1Words;
    int m_nfchans, m_nchans;
    bool m_frameError;
    bool m_crcOk1, m_crcOk2;

    // audio blocks
    int m_blksw[5], m_dithflag[5];
    int m_dynrng[2];         // raw words of both programmes
    bool m_cplinu, m_chincpl[5], m_phsflginu;
    bool m_cplcoValid[5];    // coordinates received since the coupling strategy
    bool m_mustRefresh;      // a block was refused: the next one reuses nothing
    int m_cplbegf, m_cplendf, m_ncplsubnd, m_ncplbnd;
    int m_cplstrtmant, m_cplendmant;
    UCHAR m_cplbndstrc[18];
    double m_cplco[5][18];   // by channel and coupling band
    int m_phsflg[18];
    int m_rematflg[4], m_nrematbd;
    int m_chbwcod[5];
    int m_csnroffst;
    int m_cplfleak, m_cplsleak;
    a52::BitAllocParams m_ba;
    a52::ChannelState m_ch[5], m_cpl, m_lfe;
    int m_skipVal[18];       // skip-field extension values per coupling sub-band
    int m_skipRefMode;
    ULONG m_errBits;
    bool m_fatal;
    ULONG m_blockStart[a52::kBlocks];  // bit position of each block's side information

    // block decoding
    AC3_FRAME_REPORT m_report;
    int m_errState, m_repeatCount;
    int m_lastEffMode, m_lastLfeOut;
    USHORT m_dither;
    double m_gainMant[6];    // by stream channel; LFE in 5
    int m_gainExp[6];
    bool m_mayOverload;
    int m_grpLeft[3];        // values left in the current bap 1, 2 and 4 groups
    const UCHAR* m_grp[3];
    double m_coef[6][256];   // by stream channel; LFE in 5
    double m_cplMant[256];
    UCHAR m_cplZero[256];    // coupling bins with pointer 0

    // downmix, transform and output
    double m_mix[6][6];
    double m_time[6][256];   // per output decoder channel
    bool m_received[6];
    double m_overlap[6][128];
    double* m_slot[6];       // where each decoder channel's samples go
    double m_fftRe[128], m_fftIm[128];

    double m_out[a52::kFrameSamples * a52::kSlots];
    double m_out7[a52::kFrameSamples * a52::kExSlots];
    double m_surRing[a52::kRingValues], m_backRing[a52::kRingValues];
    ULONG m_surPos, m_backPos;

    // virtual fold-down state
    double m_vs[7];          // S1..S6 (index 1..6)
    double m_vd[24];         // delay line, d0 newest
};
