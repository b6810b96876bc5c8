// A/52 decoder: the object, its parameters and the frame level: header,
// CRCs, error states, the stages of each audio block in turn, and what
// follows the six blocks (matrix surround, back channel, delays, virtual
// fold-down) before the output conversion.
#include "ac3dec.h"

#include "ac3stages.h"
#include "ac3tables.h"

#include <emmintrin.h>

#include <cstring>
#include <new>

using namespace a52;

namespace {

const LONG kFrameValues = kFrameSamples * kSlots;      // 9,216
const LONG kExFrameValues = kFrameSamples * kExSlots;  // 10,752
const ULONG kDplMap = 0x435120;                        // matrix decoders' default map
const ULONG kMaxFrameWords = 1920;                     // the largest syncframe

// Exchanges the bytes of each of `words` 16-bit words from `src` into `dst`
// (the same buffer or another).
void SwapWords(const BYTE* src, BYTE* dst, ULONG words)
{
    ULONG i = 0;
    for (; i + 8 <= words; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
    for (; i < words; i++) {
        const BYTE t = src[2 * i];
        dst[2 * i] = src[2 * i + 1];
        dst[2 * i + 1] = t;
    }
}

const AC3_USER_T kDefaults = {
    2,                      // out_chans
    0,                      // out_mode
    {0, 2, 1, 4, 5, 3, 6},  // chan_map
    {0, 2, 1, 4, 5, 3},     // pl_chan_map
    2,                      // comp_mode
    3,                      // karaoke_mode
    1,                      // lfe_out
    0,                      // dualmono_mode
    1.0f,
    1.0f,
    1.0f,        // gain, boost and cut scales
    0,           // pl_out_mode
    {0, 0},      // pl_flags
    2,           // pl_enable
    0,           // pink_noise
    20.0,        // pl_delay_ms
    {5.0, 5.0},  // delay_ms
    2,           // ex_mode
    0,           // pcm_format
    0,           // virtual_2ch
};

ULONG PlOptionBits(const AC3_USER_T& u)
{
    return (u.pl_flags[0] != 0 ? DPL_OPT_NO_SURROUND_LPF : 0) | (u.pl_flags[1] == 0 ? DPL_OPT_AUTOBALANCE : 0);
}

// Whole milliseconds times the rate, limited to what a ring holds.
LONG DelaySamples(double ms, ULONG rate, LONG limit)
{
    if (!(ms >= 1.0)) return 0;  // below one, negative or NaN
    double whole = ms < 1e6 ? double(LONG(ms)) : 1e6;
    double n = whole * double(rate) / 1000.0;
    return n > double(limit) ? limit : LONG(n);
}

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
    void DecideModes();
    void UpdateDelays();
    int DecodeBlock(int blk, bool* muted);
    void ClearUnwrittenSlots();
    void ClearUnwrittenSlots16(SHORT* pcm, int chans);
    HRESULT PostProcess();
    MixConfig Mixing() const
    {
        return {m_effMode, m_user.dualmono_mode, m_user.karaoke_mode, m_user.lfe_out, m_user.virtual_2ch != 0};
    }

    // parameters (m_user first: the constructor clears from here on)
    AC3_USER_T m_user;
    double m_gainScale, m_boostScale, m_cutScale;
    double m_plDelayMs;
    int m_backSlot;                // requested back slot, 6 when none
    int m_effMode;                 // effective output mode
    LONG m_surDelay, m_backDelay;  // in sample frames
    DPL_PARAM m_plParam;

    // matrix-surround decoders and mode flags
    CDPLDec* m_dpl;
    CDPLDec* m_ex;
    bool m_plActive, m_plWasActive, m_virtActive, m_exActive;
    ULONG m_dplRate;  // rate the matrix decoders were last given

    // frame level: the frame in stream byte order, then the reader's pad
    alignas(16) BYTE m_frame[kMaxFrameWords * 2 + kReadPad];
    BitReader m_bits;
    Bsi m_bsi;
    bool m_frameError;
    bool m_crcOk1, m_crcOk2;
    AC3_FRAME_REPORT m_report;
    int m_errState, m_repeatCount;
    int m_lastEffMode, m_lastLfeOut;
    bool m_mustRefresh;  // a block was refused: the next one reuses nothing

    // the stages' records
    Audblk m_ab;
    Gains m_gains;
    Downmix m_mix;
    // The vectors the transform and the windowing read and write start at
    // 16-byte boundaries, where none of them straddles two cache lines.
    alignas(16) Coefficients m_coefs;
    alignas(16) OutputChannels m_outCh;
    alignas(16) double m_lfeBasis[kLfeBins][256];
    double* m_slot[6];  // where each decoder channel's samples go

    // The frame's samples, m_outStride values to a sample frame: kSlots,
    // or the output's own channel count when nothing follows the blocks.
    alignas(16) double m_out[kFrameSamples * kSlots];
    int m_outStride;
    bool m_slotClear[kSlots];  // the slot of m_out holds zeros since its last clearing (at this stride)
    double m_out7[kFrameSamples * kExSlots];
    PairRing m_sur;
    double m_backRing[kRingValues];
    ULONG m_backPos;
    FoldDownState m_fold;
};

}  // namespace

// ---------------------------------------------------------------------------
// Object

HRESULT IAC3Dec::CreateObj(IAC3Dec** out)
{
    if (out == nullptr) return E_FAIL;
    *out = nullptr;
    CAC3Dec* dec = new (std::nothrow) CAC3Dec();
    if (dec == nullptr) return E_FAIL;
    dec->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    return S_OK;
}

void IAC3Dec::DestroyObj(IAC3Dec* dec) { delete static_cast<CAC3Dec*>(dec); }

HRESULT IAC3Dec::GetFrameReport(IAC3Dec* dec, AC3_FRAME_REPORT* report)
{
    if (dec == nullptr || report == nullptr) return E_FAIL;
    *report = static_cast<CAC3Dec*>(dec)->Report();
    return S_OK;
}

CAC3Dec::CAC3Dec()
{
    // Every member starts at zero whatever operator new gives.
    std::memset(static_cast<void*>(&m_user), 0, reinterpret_cast<char*>(this + 1) - reinterpret_cast<char*>(&m_user));
    m_user = kDefaults;
    m_gainScale = m_boostScale = m_cutScale = 1.0;
    m_plDelayMs = kDefaults.pl_delay_ms;
    m_backSlot = BACK;
    m_coefs.dither = 1;
    m_ab.skipRefMode = 7;
    m_lastEffMode = -1;
    m_dplRate = 48000;
    LfeBasis(m_lfeBasis);
    m_dpl = new (std::nothrow) CDPLDec();
    m_ex = new (std::nothrow) CDPLDec();
    UpdateDelays();
}

CAC3Dec::~CAC3Dec()
{
    delete m_dpl;
    delete m_ex;
}

HRESULT STDMETHODCALLTYPE CAC3Dec::QueryInterface(REFIID, void** out)
{
    if (out != nullptr) *out = static_cast<IAC3Dec*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE CAC3Dec::AddRef() { return 1; }
ULONG STDMETHODCALLTYPE CAC3Dec::Release() { return 1; }

// ---------------------------------------------------------------------------
// Parameters

HRESULT STDMETHODCALLTYPE CAC3Dec::init_ac3(AC3_USER_T* user)
{
    if (user != nullptr) *user = kDefaults;
    if (!Valid()) return E_OUTOFMEMORY;

    DPL_PARAM main = {};
    main.mode = m_user.pl_out_mode;
    main.sample_rate = 48000;
    main.flags = PlOptionBits(m_user);
    main.chan_map = kDplMap;
    main.gain = 1.0f;
    main.delay_ms = float(kDefaults.pl_delay_ms);
    DPL_PARAM ex = {};
    ex.mode = 3;
    ex.sample_rate = 48000;
    ex.chan_map = kDplMap;
    ex.gain = 1.0f;
    m_plParam = main;
    m_dplRate = 48000;
    if (m_dpl->Init(&main) < 0 || m_ex->Init(&ex) < 0) return E_FAIL;

    std::memset(&m_fold, 0, sizeof(m_fold));
    m_plActive = m_plWasActive = m_virtActive = m_exActive = false;
    m_ab.fatal = false;
    m_user.ex_mode = 2;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAC3Dec::ac3_set_property(AC3_USER_T* user)
{
    if (user == nullptr || !Valid()) return E_FAIL;
    AC3_USER_T u = *user;

    // Slots must lie inside the buffers they index: chan_map within the
    // 7-channel layout, and (once the back channel is moved) L to LFE within
    // the 6-channel one; pl_chan_map within the 6-channel one.
    for (int i = 0; i < 7; i++)
        if (u.chan_map[i] < 0 || u.chan_map[i] > BACK) return E_FAIL;
    for (int i = 0; i < 6; i++)
        if (u.pl_chan_map[i] < 0 || u.pl_chan_map[i] > LFE) return E_FAIL;
    int backSlot = BACK;
    if (u.chan_map[BACK] != BACK) {
        backSlot = int(u.chan_map[BACK]);
        for (int i = 0; i < 6; i++)
            if (u.chan_map[i] == BACK) u.chan_map[i] = backSlot;
        u.chan_map[BACK] = BACK;
    }
    for (int i = 0; i < 6; i++)
        if (u.chan_map[i] > LFE) return E_FAIL;
    // Sample formats: 16-bit, doubles, or 2 to 24 bits in three bytes.
    if (u.pcm_format < 0 || u.pcm_format > 24) return E_FAIL;

    m_user = u;
    m_backSlot = backSlot;
    m_gainScale = u.gain_scale;
    m_boostScale = u.boost_scale;
    m_cutScale = u.cut_scale;
    m_plDelayMs = u.pl_delay_ms;
    UpdateDelays();

    switch (u.out_chans) {
    case 1:
        m_user.out_mode = 1;
        break;
    case 2:
        if (m_user.out_mode > 2) m_user.out_mode = 2;
        break;
    case 3:
        if (m_user.out_mode > 4) m_user.out_mode = 4;
        break;
    case 4:
        if (m_user.out_mode > 6) m_user.out_mode = 6;
        break;
    case 5:
    case 6:
    case 7:
        break;
    default:
        return E_FAIL;
    }
    if (m_user.out_mode < 0) m_user.out_mode = 0;
    // Modes above 7 name 3/2 with a back channel; the layout part is 3/2.
    m_effMode = m_user.out_mode > 7 ? 7 : int(m_user.out_mode);
    // The fold-down and the back channel followed from the old parameters:
    // the next frame decides them anew.
    m_virtActive = m_exActive = false;
    if (m_user.pl_out_mode > m_user.out_mode) m_user.pl_out_mode = m_user.out_mode;

    DPL_PARAM p = m_plParam;
    p.mode = m_user.pl_out_mode;
    p.flags = PlOptionBits(m_user);
    p.delay_ms = float(m_plDelayMs);
    p.chan_map = 0;
    for (int i = 0; i < 6; i++) p.chan_map |= ULONG(m_user.pl_chan_map[i]) << (4 * i);
    bool changed = p.mode != m_plParam.mode || p.flags != m_plParam.flags;
    m_plParam = p;
    if (changed && m_dpl->SetParam(&m_plParam) < 0) return E_FAIL;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAC3Dec::ac3_get_property(AC3_USER_T* user)
{
    if (user == nullptr) return E_FAIL;
    *user = m_user;
    user->gain_scale = float(m_gainScale);
    user->boost_scale = float(m_boostScale);
    user->cut_scale = float(m_cutScale);
    if (m_backSlot != BACK) {
        for (int i = 0; i < 6; i++)
            if (user->chan_map[i] == m_backSlot) user->chan_map[i] = BACK;
        user->chan_map[BACK] = m_backSlot;
    }
    user->pl_out_mode = m_plParam.mode;
    ULONG rate = m_bsi.sampleRate ? m_bsi.sampleRate : 48000;
    user->delay_ms[0] = double(m_surDelay * 1000 / LONG(rate));
    user->delay_ms[1] = double(m_backDelay * 1000 / LONG(rate));
    user->ex_mode = 2;
    return S_OK;
}

// The delays follow the stream's rate; before the first frame 48 kHz is
// assumed, and they are converted again whenever the rate changes.
void CAC3Dec::UpdateDelays()
{
    ULONG rate = m_bsi.sampleRate ? m_bsi.sampleRate : 48000;
    m_surDelay = DelaySamples(m_user.delay_ms[0], rate, kRingValues / 2 - 1);
    m_backDelay = DelaySamples(m_user.delay_ms[1], rate, kRingValues - 1);
}

// ---------------------------------------------------------------------------
// Frame level

void CAC3Dec::DecideModes()
{
    const Bsi& b = m_bsi;
    bool matrix = b.acmod == 2 && (m_user.pl_enable == 1 || (m_user.pl_enable == 2 && b.dsurmod == 2));
    if (matrix) {
        m_plActive = m_user.out_mode > 2;
        m_virtActive = false;
        m_exActive = false;
        return;
    }
    m_plActive = false;
    if (b.acmod >= 1 && m_user.virtual_2ch && m_user.out_mode == 0) {
        m_effMode = b.acmod;
        m_virtActive = true;
    } else if (m_user.out_mode > 7 && b.acmod > 5 && m_user.out_chans > 6) {
        if (m_user.ex_mode == 1) {
            m_exActive = true;
        } else if (m_user.ex_mode == 2) {
            m_exActive = b.timecod1e == 1 && b.timecod1 == 2340 && b.timecod2e == 1 && (b.timecod2 & 0xF000) == 0x2000;
        }
        m_effMode = 7;
        m_virtActive = false;
    }
}

// One block of an error-free frame through the stages. Returns the block's
// error state: 0, or 2 when it was refused (`muted` set instead for a
// non-fatal error, which mutes this block only).
int CAC3Dec::DecodeBlock(int blk, bool* muted)
{
    if (blk == 0) ResetFrame(m_ab);
    std::memset(m_outCh.received, 0, sizeof(m_outCh.received));
    if (!ParseAudblk(m_bits, m_bsi, m_ab, blk == 0 || m_mustRefresh)) {
        if (m_ab.fatal || m_bits.Overrun()) return 2;
        *muted = true;
        return 0;
    }
    const GainConfig gains = {m_user.comp_mode, m_gainScale, m_boostScale, m_cutScale};
    ComputeGains(m_bsi, m_ab, gains, m_mix.mayOverload, m_gains);
    if (!UnpackCoefficients(m_bits, m_bsi, m_ab, m_gains, m_effMode, m_coefs)) {
        // A block that failed part-way is muted as a whole.
        std::memset(m_outCh.received, 0, sizeof(m_outCh.received));
        return 2;
    }
    BlockInputs in;
    in.n = 0;
    in.lfeBasis = m_lfeBasis;
    for (int ch = 0; ch < m_bsi.nfchans + m_bsi.lfeon; ch++, in.n++) {
        const bool lfe = ch == m_bsi.nfchans;
        in.dch[ch] = lfe ? int(LFE) : tab::chantab[m_bsi.acmod][ch];
        in.coef[ch] = m_coefs.coef[lfe ? 5 : ch];
        in.shortBlocks[ch] = !lfe && m_ab.blksw[ch] != 0;
    }
    MixBlock(m_mix, in, m_outCh);
    return 0;
}

HRESULT STDMETHODCALLTYPE CAC3Dec::ac3_decode(BYTE* frame, ULONG bytes, void* output)
{
    if (!Valid()) return E_FAIL;
    HRESULT hr = S_OK;

    // The reader takes the frame in stream byte order from its own buffer;
    // the owner's frame is left in host-order 16-bit words, as ever.
    const ULONG words = frame != nullptr ? bytes / 2 : 0;
    const ULONG kept = words < kMaxFrameWords ? words : kMaxFrameWords;
    if (words > 0 && frame[0] == 0x0B && frame[1] == 0x77) {
        std::memcpy(m_frame, frame, 2 * kept);
        SwapWords(frame, frame, words);
    } else {
        SwapWords(frame, m_frame, kept);
    }
    m_frameError = words == 0 || !ParseSyncInfo(m_bits, m_frame, kept, m_bsi);
    m_crcOk1 = m_crcOk2 = false;
    if (!m_frameError) {
        if (m_bsi.sampleRate != m_dplRate) {
            DPL_PARAM ex = {};
            m_ex->GetParam(&ex);
            ex.sample_rate = m_bsi.sampleRate;
            m_plParam.sample_rate = m_bsi.sampleRate;
            if (m_dpl->SetParam(&m_plParam) < 0 || m_ex->SetParam(&ex) < 0) {
                hr = E_FAIL;  // tried again with the next frame
                m_plParam.sample_rate = m_dplRate;
            } else {
                m_dplRate = m_bsi.sampleRate;
            }
            UpdateDelays();
        }
        DecideModes();
        // The matrix follows the frame's header and modes only.
        SetupDownmix(m_bsi, Mixing(), m_mix);
        m_crcOk1 = CheckCrc(m_bits, 1, m_bsi.crc1Words);
        m_crcOk2 = CheckCrc(m_bits, 1 + m_bsi.crc1Words, m_bsi.frameWords - 1 - m_bsi.crc1Words);
    }

    // With nothing to do after the six blocks, the frame is kept in the
    // output's layout, `chans` values to a sample frame, and 16-bit samples
    // are written by the windowing itself.
    const int chans = int(m_user.out_chans);
    const bool compact = chans <= kSlots && !m_plActive && !m_virtActive && !m_exActive && m_surDelay == 0;
    const bool direct16 = compact && output != nullptr && (m_user.pcm_format == 0 || m_user.pcm_format == 16);
    const int stride = compact ? chans : kSlots;
    if (stride != m_outStride) {
        std::memset(m_slotClear, 0, sizeof(m_slotClear));
        m_outStride = stride;
    }

    std::memset(&m_report, 0, sizeof(m_report));
    m_report.frame_error = m_frameError ? 1 : 0;
    m_report.crc_errors = m_frameError ? 0 : int(!m_crcOk1) + int(!m_crcOk2);
    for (int blk = 0; blk < kBlocks; blk++) {
        bool crcError = (blk == 0 && !m_crcOk1) || (blk == 2 && !m_crcOk2);
        if (m_frameError) crcError = false;
        double* base = m_out + blk * kBlockSamples * stride;
        for (int c = 0; c < 6; c++) {
            const int slot = m_plActive ? c : int(m_user.chan_map[c]);
            m_slot[c] = slot < stride ? base + slot : nullptr;  // beyond the output: not written
        }

        if (m_effMode != m_lastEffMode || m_user.lfe_out != m_lastLfeOut) {
            ResetOverlap(m_outCh);
            m_lastEffMode = m_effMode;
            m_lastLfeOut = m_user.lfe_out;
        }

        if (blk == 0) m_errState = m_frameError ? 2 : 0;
        if (m_errState == 0 && crcError) m_errState = 1;
        if (m_errState == 1) {
            if (m_repeatCount == 0) {
                m_repeatCount = 1;
            } else {
                m_errState = 2;
                m_repeatCount = 0;
            }
        } else if (m_errState == 0) {
            m_repeatCount = 0;
        }

        bool blockMuted = false;  // a non-fatal error: this block only
        if (m_errState == 0) m_errState = DecodeBlock(blk, &blockMuted);
        if (m_errState == 2 || blockMuted) std::memset(m_outCh.received, 0, sizeof(m_outCh.received));
        if (m_errState == 0) m_mustRefresh = blockMuted;
        if (m_errState == 0 && !blockMuted)
            m_report.blocks_decoded++;
        else if (m_errState == 1)
            m_report.blocks_repeated++;
        else
            m_report.blocks_muted++;
        if (m_errState == 1)
            RepeatBlock(m_outCh);
        else
            ClearUnreceived(Mixing(), m_outCh);
        if (direct16) {
            SHORT* pcm = static_cast<SHORT*>(output) + blk * kBlockSamples * chans;
            SHORT* slot16[6];
            for (int c = 0; c < 6; c++) slot16[c] = m_user.chan_map[c] < chans ? pcm + m_user.chan_map[c] : nullptr;
            WindowOutputs16(Mixing(), m_outCh, slot16, chans);
        } else {
            WindowOutputs(Mixing(), m_outCh, m_slot, stride);
        }
    }

    if (direct16) {
        ClearUnwrittenSlots16(static_cast<SHORT*>(output), chans);
        m_plWasActive = false;
        return hr;  // nothing follows the blocks
    }
    ClearUnwrittenSlots();

    bool post = m_errState == 0;
    if (post) {
        HRESULT phr = PostProcess();
        if (phr < 0) hr = phr;
        post = phr >= 0;
    }
    if (!m_plActive) m_plWasActive = false;
    if (m_user.out_chans == kExSlots && !(post && m_exActive)) {
        // Six channels into the 7-channel layout, the back slot silent.
        for (int f = 0; f < kFrameSamples; f++) {
            double* d = m_out7 + f * kExSlots;
            std::memcpy(d, m_out + f * kSlots, kSlots * sizeof(double));
            d[BACK] = 0.0;
            if (m_backSlot != BACK) {
                double t = d[BACK];
                d[BACK] = d[m_backSlot];
                d[m_backSlot] = t;
            }
        }
    }
    if (output != nullptr) {
        const bool seven = m_user.out_chans == kExSlots;
        ConvertOutput(seven ? m_out7 : m_out, seven ? kExSlots : stride, int(m_user.out_chans), int(m_user.pcm_format),
                      static_cast<BYTE*>(output));
    }
    return hr;
}

// The same for 16-bit samples written by the windowing: the first `chans`
// slots of each sample frame that no output channel reaches are silent.
void CAC3Dec::ClearUnwrittenSlots16(SHORT* pcm, int chans)
{
    int list[6];
    const int n = OutputChannelList(Mixing(), list);
    bool written[kSlots] = {};
    for (int i = 0; i < n; i++) written[int(m_user.chan_map[list[i]])] = true;
    for (int slot = 0; slot < chans; slot++)
        if (!written[slot])
            for (int f = 0; f < kFrameSamples; f++) pcm[f * chans + slot] = 0;
}

// Every block writes the output channels of the effective mode into their
// slots (the modes hold for the whole frame); the slots none of them
// reaches are silent: cleared unless they still are from an earlier frame.
void CAC3Dec::ClearUnwrittenSlots()
{
    int list[6];
    const int n = OutputChannelList(Mixing(), list);
    const int stride = m_outStride;
    bool written[kSlots] = {};
    for (int i = 0; i < n; i++) {
        const int slot = m_plActive ? list[i] : int(m_user.chan_map[list[i]]);
        if (slot < stride) written[slot] = true;
    }
    for (int slot = 0; slot < stride; slot++) {
        if (written[slot]) {
            m_slotClear[slot] = false;
        } else if (!m_slotClear[slot]) {
            for (int f = 0; f < kFrameSamples; f++) m_out[f * stride + slot] = 0.0;
            m_slotClear[slot] = true;
        }
    }
}

// ---------------------------------------------------------------------------
// Post-processing

HRESULT CAC3Dec::PostProcess()
{
    // What follows may write any slot.
    if (m_plActive || m_virtActive || m_exActive || m_surDelay != 0) std::memset(m_slotClear, 0, sizeof(m_slotClear));
    if (m_plActive) {
        if (!m_plWasActive && m_dpl->Init(&m_plParam) < 0) return E_FAIL;
        LONG n = m_user.pink_noise ? m_dpl->flPinkNoise(m_out, kFrameValues) : m_dpl->flDec(m_out, m_out, kFrameValues);
        // A short count: the next frame starts the matrix decoder afresh.
        m_plWasActive = n == kFrameValues;
        return n == kFrameValues ? S_OK : E_FAIL;
    }
    if (m_virtActive) {
        VirtualFoldDown(m_fold, m_out);
        return S_OK;
    }
    int ls = int(m_user.chan_map[LS]), rs = int(m_user.chan_map[RS]);
    if (!m_exActive) {
        if (m_surDelay != 0) DelayPair(m_sur, m_surDelay, m_out, kSlots, ls, rs);
        return S_OK;
    }
    LONG n = m_ex->flEXDec(m_out, m_out7, kFrameValues, ULONG(ls), ULONG(rs), ULONG(BACK));
    if (n != kExFrameValues) return E_FAIL;
    if (m_surDelay != 0) DelayPair(m_sur, m_surDelay, m_out7, kExSlots, ls, rs);
    for (int f = 0; f < kFrameSamples; f++) {
        double* d = m_out7 + f * kExSlots;
        if (m_backDelay != 0) {
            m_backRing[(m_backPos + ULONG(m_backDelay)) % kRingValues] = d[BACK];
            d[BACK] = m_backRing[m_backPos];
            m_backPos = (m_backPos + 1) % kRingValues;
        }
        if (m_backSlot != BACK) {
            double t = d[BACK];
            d[BACK] = d[m_backSlot];
            d[m_backSlot] = t;
        }
    }
    return S_OK;
}
