// A/52 decoder: object, parameters, frame level, post-processing and output
// conversion.
#include "ac3dec.h"

#include "ac3tables.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <new>

using namespace a52;

namespace {

const LONG kFrameValues = kFrameSamples * kSlots;     // 9,216
const LONG kExFrameValues = kFrameSamples * kExSlots; // 10,752
const ULONG kDplMap = 0x435120;                       // matrix decoders' default map

const AC3_USER_T kDefaults = {
    2,                      // out_chans
    0,                      // out_mode
    {0, 2, 1, 4, 5, 3, 6},  // chan_map
    {0, 2, 1, 4, 5, 3},     // pl_chan_map
    2,                      // comp_mode
    3,                      // karaoke_mode
    1,                      // lfe_out
    0,                      // dualmono_mode
    1.0f, 1.0f, 1.0f,       // gain, boost and cut scales
    0,                      // pl_out_mode
    {0, 0},                 // pl_flags
    2,                      // pl_enable
    0,                      // pink_noise
    20.0,                   // pl_delay_ms
    {5.0, 5.0},             // delay_ms
    2,                      // ex_mode
    0,                      // pcm_format
    0,                      // virtual_2ch
};

ULONG PlOptionBits(const AC3_USER_T& u)
{
    return (u.pl_flags[0] != 0 ? DPL_OPT_NO_SURROUND_LPF : 0) |
           (u.pl_flags[1] == 0 ? DPL_OPT_AUTOBALANCE : 0);
}

// Whole milliseconds times the rate, limited to what a ring holds.
LONG DelaySamples(double ms, ULONG rate, LONG limit)
{
    if (!(ms >= 1.0)) return 0;  // below one, negative or NaN
    double whole = ms < 1e6 ? double(LONG(ms)) : 1e6;
    double n = whole * double(rate) / 1000.0;
    return n > double(limit) ? limit : LONG(n);
}

// 16-bit samples: x * 32,768 held to -32,768..32,767 and rounded to the
// nearest integer, ties to even (SSE2's rounding), four at a time.
void ToPcm16(const double* src, size_t count, BYTE* dst)
{
    const __m128d scale = _mm_set1_pd(32768.0), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128d a = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_loadu_pd(src + i), scale), lo), hi);
        __m128d b = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_loadu_pd(src + i + 2), scale), lo), hi);
        __m128i v = _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_packs_epi32(v, v));
    }
    for (; i < count; i++) {
        __m128d y = _mm_min_sd(_mm_max_sd(_mm_mul_sd(_mm_load_sd(src + i), scale), lo), hi);
        SHORT v = SHORT(_mm_cvtsd_si32(y));
        std::memcpy(dst + 2 * i, &v, 2);
    }
}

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

void IAC3Dec::DestroyObj(IAC3Dec* dec)
{
    delete static_cast<CAC3Dec*>(dec);
}

HRESULT IAC3Dec::GetFrameReport(IAC3Dec* dec, AC3_FRAME_REPORT* report)
{
    if (dec == nullptr || report == nullptr) return E_FAIL;
    *report = static_cast<CAC3Dec*>(dec)->Report();
    return S_OK;
}

CAC3Dec::CAC3Dec()
{
    // Every member starts at zero whatever operator new gives.
    std::memset(static_cast<void*>(&m_user), 0,
                reinterpret_cast<char*>(this + 1) - reinterpret_cast<char*>(&m_user));
    m_user = kDefaults;
    m_gainScale = m_boostScale = m_cutScale = 1.0;
    m_plDelayMs = kDefaults.pl_delay_ms;
    m_backSlot = BACK;
    m_dither = 1;
    m_skipRefMode = 7;
    m_lastEffMode = -1;
    m_dplRate = 48000;
    m_sampleRate = 0;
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

    std::memset(m_vs, 0, sizeof(m_vs));
    std::memset(m_vd, 0, sizeof(m_vd));
    m_plActive = m_plWasActive = m_virtActive = m_exActive = false;
    m_fatal = false;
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
    case 1: m_user.out_mode = 1; break;
    case 2: if (m_user.out_mode > 2) m_user.out_mode = 2; break;
    case 3: if (m_user.out_mode > 4) m_user.out_mode = 4; break;
    case 4: if (m_user.out_mode > 6) m_user.out_mode = 6; break;
    case 5: case 6: case 7: break;
    default: return E_FAIL;
    }
    if (m_user.out_mode < 0) m_user.out_mode = 0;
    // Modes above 7 name 3/2 with a back channel; the layout part is 3/2.
    m_effMode = m_user.out_mode > 7 ? 7 : int(m_user.out_mode);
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
    ULONG rate = m_sampleRate ? m_sampleRate : 48000;
    user->delay_ms[0] = double(m_surDelay * 1000 / LONG(rate));
    user->delay_ms[1] = double(m_backDelay * 1000 / LONG(rate));
    user->ex_mode = 2;
    return S_OK;
}

// The delays follow the stream's rate; before the first frame 48 kHz is
// assumed, and they are converted again whenever the rate changes.
void CAC3Dec::UpdateDelays()
{
    ULONG rate = m_sampleRate ? m_sampleRate : 48000;
    m_surDelay = DelaySamples(m_user.delay_ms[0], rate, kRingValues / 2 - 1);
    m_backDelay = DelaySamples(m_user.delay_ms[1], rate, kRingValues - 1);
}

// ---------------------------------------------------------------------------
// Frame level

bool CAC3Dec::ReadFrameHeader(const BYTE* frame, ULONG wordCount)
{
    BitReader& b = m_bits;
    b.Init(frame, wordCount);
    if (b.Get(16) != 0x0B77) return false;
    b.Get(16);  // crc1, checked over the words it covers
    m_fscod = int(b.Get(2));
    m_frmsizecod = int(b.Get(6));
    m_bsid = int(b.Get(5));
    m_bsmod = int(b.Get(3));
    m_acmod = int(b.Get(3));
    if (m_fscod == 3 || m_frmsizecod > 37 || m_bsid > 10) return false;
    m_frameWords = tab::framesizetable[m_fscod][m_frmsizecod];
    if (m_frameWords > wordCount) return false;  // truncated frame
    b.Limit(m_frameWords);
    m_shift = m_bsid <= 8 ? 0 : m_bsid - 8;
    static const ULONG kRates[3] = {48000, 44100, 32000};
    m_sampleRate = kRates[m_fscod] >> m_shift;
    m_crc1Words = m_frameWords / 8 + m_frameWords / 2 - 1;

    m_cmixlev = m_surmixlev = m_dsurmod = 0;
    if ((m_acmod & 1) && m_acmod != 1) m_cmixlev = int(b.Get(2));
    if (m_acmod & 4) m_surmixlev = int(b.Get(2));
    if (m_acmod == 2) m_dsurmod = int(b.Get(2));
    m_lfeon = int(b.Get(1));
    for (int prog = 0; prog < (m_acmod == 0 ? 2 : 1); prog++) {
        m_dialnorm[prog] = int(b.Get(5));
        m_compre[prog] = int(b.Get(1));
        m_compr[prog] = m_compre[prog] ? int(b.Get(8)) : 0;
        if (b.Get(1)) b.Get(8);     // langcode
        if (b.Get(1)) b.Get(7);     // audprodie: mixlevel, roomtyp
    }
    if (m_acmod != 0) {
        m_dialnorm[1] = m_dialnorm[0];
        m_compre[1] = m_compre[0];
        m_compr[1] = m_compr[0];
    }
    b.Get(2);  // copyrightb, origbs
    m_timecod1e = int(b.Get(1));
    m_timecod1 = m_timecod1e ? int(b.Get(14)) : 0;
    m_timecod2e = int(b.Get(1));
    m_timecod2 = m_timecod2e ? int(b.Get(14)) : 0;
    if (b.Get(1)) b.Skip((b.Get(6) + 1) * 8);  // addbsi
    m_nfchans = tab::chanary[m_acmod];
    m_nchans = m_nfchans + m_lfeon;
    return !b.Overrun();
}

// The CRC over a run of words, including the check word it holds, is zero.
bool CAC3Dec::CheckCrc(ULONG firstWord, ULONG wordCount) const
{
    USHORT crc = 0;
    for (ULONG i = firstWord; i < firstWord + wordCount; i++) {
        ULONG w = m_bits.Word(i);
        crc = USHORT((crc << 8) ^ tab::crctab[((crc >> 8) ^ (w >> 8)) & 0xFF]);
        crc = USHORT((crc << 8) ^ tab::crctab[((crc >> 8) ^ w) & 0xFF]);
    }
    return crc == 0;
}

void CAC3Dec::DecideModes()
{
    bool matrix = m_acmod == 2 && (m_user.pl_enable == 1 || (m_user.pl_enable == 2 && m_dsurmod == 2));
    if (matrix) {
        m_plActive = m_user.out_mode > 2;
        m_virtActive = false;
        m_exActive = false;
        return;
    }
    m_plActive = false;
    if (m_acmod >= 1 && m_user.virtual_2ch && m_user.out_mode == 0) {
        m_effMode = m_acmod;
        m_virtActive = true;
    } else if (m_user.out_mode > 7 && m_acmod > 5 && m_user.out_chans > 6) {
        if (m_user.ex_mode == 1) {
            m_exActive = true;
        } else if (m_user.ex_mode == 2) {
            m_exActive = m_timecod1e == 1 && m_timecod1 == 2340 && m_timecod2e == 1 &&
                         (m_timecod2 & 0xF000) == 0x2000;
        }
        m_effMode = 7;
        m_virtActive = false;
    }
}

void CAC3Dec::ResetFrameValues()
{
    m_dynrng[0] = m_dynrng[1] = 0;
    for (int i = 0; i < 5; i++) m_ch[i].delta = false;
    m_cpl.delta = false;
    std::memset(m_skipVal, 0, sizeof(m_skipVal));
    m_skipRefMode = 7;
    m_fatal = false;
}

HRESULT STDMETHODCALLTYPE CAC3Dec::ac3_decode(BYTE* frame, ULONG bytes, void* output)
{
    if (!Valid()) return E_FAIL;
    HRESULT hr = S_OK;
    std::memset(m_out, 0, sizeof(m_out));

    ULONG words = frame != nullptr ? bytes / 2 : 0;
    if (words > 0 && frame[0] == 0x0B && frame[1] == 0x77) {
        for (ULONG i = 0; i < words; i++) {
            BYTE t = frame[2 * i];
            frame[2 * i] = frame[2 * i + 1];
            frame[2 * i + 1] = t;
        }
    }
    m_frameError = words == 0 || !ReadFrameHeader(frame, words);
    m_crcOk1 = m_crcOk2 = false;
    if (!m_frameError) {
        if (m_sampleRate != m_dplRate) {
            DPL_PARAM ex = {};
            m_ex->GetParam(&ex);
            ex.sample_rate = m_sampleRate;
            m_plParam.sample_rate = m_sampleRate;
            if (m_dpl->SetParam(&m_plParam) < 0 || m_ex->SetParam(&ex) < 0) {
                hr = E_FAIL;  // tried again with the next frame
                m_plParam.sample_rate = m_dplRate;
            } else {
                m_dplRate = m_sampleRate;
            }
            UpdateDelays();
        }
        DecideModes();
        m_crcOk1 = CheckCrc(1, m_crc1Words);
        m_crcOk2 = CheckCrc(1 + m_crc1Words, m_frameWords - 1 - m_crc1Words);
    }

    std::memset(&m_report, 0, sizeof(m_report));
    m_report.frame_error = m_frameError ? 1 : 0;
    m_report.crc_errors = m_frameError ? 0 : int(!m_crcOk1) + int(!m_crcOk2);
    for (int blk = 0; blk < kBlocks; blk++) {
        bool crcError = (blk == 0 && !m_crcOk1) || (blk == 2 && !m_crcOk2);
        if (m_frameError) crcError = false;
        double* base = m_out + blk * kBlockSamples * kSlots;
        for (int c = 0; c < 6; c++) m_slot[c] = base + (m_plActive ? c : int(m_user.chan_map[c]));

        if (m_effMode != m_lastEffMode || m_user.lfe_out != m_lastLfeOut) {
            std::memset(m_overlap, 0, sizeof(m_overlap));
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
        if (m_errState == 0) {
            if (blk == 0) ResetFrameValues();
            std::memset(m_received, 0, sizeof(m_received));
            m_blockStart[blk] = m_bits.Position();
            if (!ParseBlock(blk)) {
                if (m_fatal || m_bits.Overrun()) m_errState = 2;
                else blockMuted = true;
            } else {
                SetupDownmix();
                ComputeGains();
                if (!DecodeChannels(blk)) {
                    // A block that failed part-way is muted as a whole.
                    m_errState = 2;
                    std::memset(m_received, 0, sizeof(m_received));
                }
            }
        }
        if (m_errState == 2 || blockMuted) std::memset(m_received, 0, sizeof(m_received));
        if (m_errState == 0) m_mustRefresh = blockMuted;
        if (m_errState == 0 && !blockMuted) m_report.blocks_decoded++;
        else if (m_errState == 1) m_report.blocks_repeated++;
        else m_report.blocks_muted++;
        if (m_errState != 1) ClearUnreceived();
        WindowOutputs(blk);
    }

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
    if (output != nullptr) ConvertOutput(output);
    return hr;
}

// ---------------------------------------------------------------------------
// Post-processing

HRESULT CAC3Dec::PostProcess()
{
    if (m_plActive) {
        if (!m_plWasActive && m_dpl->Init(&m_plParam) < 0) return E_FAIL;
        LONG n = m_user.pink_noise ? m_dpl->flPinkNoise(m_out, kFrameValues)
                                   : m_dpl->flDec(m_out, m_out, kFrameValues);
        // A short count: the next frame starts the matrix decoder afresh.
        m_plWasActive = n == kFrameValues;
        return n == kFrameValues ? S_OK : E_FAIL;
    }
    if (m_virtActive) {
        VirtualFoldDown();
        return S_OK;
    }
    int ls = int(m_user.chan_map[LS]), rs = int(m_user.chan_map[RS]);
    if (!m_exActive) {
        if (m_surDelay != 0) DelayPair(m_out, kSlots, ls, rs);
        return S_OK;
    }
    LONG n = m_ex->flEXDec(m_out, m_out7, kFrameValues, ULONG(ls), ULONG(rs), ULONG(BACK));
    if (n != kExFrameValues) return E_FAIL;
    if (m_surDelay != 0) DelayPair(m_out7, kExSlots, ls, rs);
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

// The surround pair through a ring of 512 sample pairs: each pair is written
// the delay ahead of the read position and the pair at the read position is
// output.
void CAC3Dec::DelayPair(double* buf, int stride, int slotA, int slotB)
{
    for (int f = 0; f < kFrameSamples; f++) {
        double* d = buf + f * stride;
        ULONG w = (m_surPos + 2 * ULONG(m_surDelay)) % kRingValues;
        m_surRing[w] = d[slotA];
        m_surRing[w + 1] = d[slotB];
        d[slotA] = m_surRing[m_surPos];
        d[slotB] = m_surRing[m_surPos + 1];
        m_surPos = (m_surPos + 2) % kRingValues;
    }
}

// Folds L, R, C, LFE, Ls, Rs (slots 0 to 5) into a virtual-surround pair.
void CAC3Dec::VirtualFoldDown()
{
    const double a = -0.38913970501946, b = 1.38913970501946, c = 0.6974935554471, d = 0.765;
    const double p1 = -0.93905241, p2 = 0.25157506;  // AP1, setting 4
    const double p3 = -0.99543706, p4 = 0.66950616;  // AP2, setting 4
    const double e = 0.9957;                          // -APExtra, setting 4
    double* S = m_vs;  // S[1] to S[6]
    double* z = m_vd;  // z[0] newest
    double r = 0.0;
    for (int f = 0; f < kFrameSamples; f++) {
        double* o = m_out + f * kSlots;
        double L = o[0], R = o[1], C = o[2], lfe = o[3], ls = o[4], rs = o[5];
        r = (rs + ls + lfe + r) * 0.3;
        double t = S[3] - c * r;
        S[3] = c * t + r;
        r = (a * r + b * t) * 0.25;
        double u = r + (r - z[22]) * p2;
        z[20] = z[18] - (z[18] - u) * p1;
        z[16] = u + (u - z[18]) * p1;
        r = 4.0 * (z[22] - (z[22] - r) * p2);
        double v = z[6] - (z[6] - S[1]) * p4;
        S[1] = S[1] + (S[1] - z[6]) * p4;
        z[4] = z[2] - (z[2] - S[1]) * p3;
        z[0] = S[1] + (S[1] - z[2]) * p3;
        double w = S[4] - d * v;
        S[4] = d * w + v;
        double zl = w;
        S[1] = 0.25 * L + 0.17675 * C;
        v = z[14] - (z[14] - S[2]) * p4;
        S[2] = S[2] + (S[2] - z[14]) * p4;
        z[12] = z[10] - (z[10] - S[2]) * p3;
        z[8] = S[2] + (S[2] - z[10]) * p3;
        w = S[5] - d * v;
        S[5] = d * w + v;
        double zr = w;
        S[2] = 0.25 * R + 0.17675 * C;
        o[1] = r + 2.0 * zr;
        double y = S[6] - e * r;
        S[6] = e * y + r;
        o[0] = 2.0 * zl + y;
        o[2] = o[3] = o[4] = o[5] = 0.0;
        std::memmove(z + 1, z, 23 * sizeof(double));
    }
}

// ---------------------------------------------------------------------------
// Output conversion

void CAC3Dec::ConvertOutput(void* output)
{
    int n = int(m_user.out_chans);
    int stride = n == kExSlots ? kExSlots : kSlots;
    const double* src = n == kExSlots ? m_out7 : m_out;
    BYTE* dst = static_cast<BYTE*>(output);
    int fmt = int(m_user.pcm_format);
    if (fmt == 0 || fmt == 16) {
        if (n == stride) {
            ToPcm16(src, size_t(kFrameSamples) * size_t(n), dst);
        } else {
            for (int f = 0; f < kFrameSamples; f++) ToPcm16(src + f * stride, size_t(n), dst + 2 * n * f);
        }
        return;
    }
    for (int f = 0; f < kFrameSamples; f++) {
        const double* s = src + f * stride;
        for (int k = 0; k < n; k++) {
            double x = s[k];
            if (fmt == 1) {
                std::memcpy(dst, &x, sizeof(double));
                dst += sizeof(double);
            } else {
                double full = std::ldexp(1.0, fmt - 1);
                double y = std::floor(x * full + 0.5);
                if (y > full - 1) y = full - 1;
                if (y < -full) y = -full;
                LONG v = LONG(y) * (LONG(1) << (24 - fmt));
                dst[0] = BYTE(v);
                dst[1] = BYTE(v >> 8);
                dst[2] = BYTE(v >> 16);
                dst += 3;
            }
        }
    }
}
