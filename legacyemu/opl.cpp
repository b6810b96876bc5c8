// FM synthesizer: register interpretation, envelopes, LFOs and rendering.
#include "opl.h"

#include "opltables.h"

#include <emmintrin.h>
#include <xmmintrin.h>

namespace {

constexpr LONG kFull = 0x7FFFFFFF;
constexpr LONG kEnvelopePeriod = 32;      // frames between envelope updates
constexpr ULONG kVibratoStep = 33612032;  // about 6.1 Hz at 32-frame steps
constexpr ULONG kTremoloStep = 20454692;  // about 3.7 Hz
constexpr LONG kVibratoDepthLow = 8192000, kVibratoDepthHigh = 16384000;
constexpr LONG kTremoloDepthLow = 491520000, kTremoloDepthHigh = 983040000;
constexpr ULONG kNoiseSeed = 6636321;
constexpr ULONG kNoiseMul = 6636321, kNoiseAdd = 1193047, kNoiseMask = 0x7FFFFF;

// Register 0x04 (first bank): timer control.
constexpr ULONG kTimerIrqReset = 0x80;  // resets the status; the other bits are ignored
constexpr ULONG kTimer1Masked = 0x40;
constexpr ULONG kTimer2Masked = 0x20;
constexpr ULONG kTimer2Start = 0x02;
constexpr ULONG kTimer1Start = 0x01;

// Register 0xBD: LFO depths, rhythm mode and the rhythm instruments' keys.
constexpr ULONG kTremoloDeep = 0x80;
constexpr ULONG kVibratoDeep = 0x40;
constexpr ULONG kRhythmMode = 0x20;
constexpr ULONG kBassDrumKey = 0x10, kSnareKey = 0x08, kTomKey = 0x04, kCymbalKey = 0x02, kHiHatKey = 0x01;
constexpr ULONG kRhythmKeys = kBassDrumKey | kSnareKey | kTomKey | kCymbalKey | kHiHatKey;

// Twice the published frequency multipliers (0.5, 1, 2, ... 10, 10, 12, 12,
// 15, 15), so that multiple 0 stays an integer.
constexpr LONG kMultiple[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Feedback amount by register 0xC0 bits 1-3: 0, then 2^(23+n).
constexpr LONG kFeedback[8] = {0, 1 << 24, 1 << 25, 1 << 26, 1 << 27, 1 << 28, 1 << 29, 1 << 30};
static_assert(
    [] {
        for (LONG f : kFeedback)
            if (f & (f - 1)) return false;
        return true;
    }(),
    "feedback amounts are shifts");

// Passes of the 1.5 dB/octave key-scale factor by register 0x40 bits 6-7:
// 0 dB, 3 dB, 1.5 dB and 6 dB per octave as the register map defines them.
constexpr int kKeyScalePasses[4] = {0, 2, 1, 4};

// Operator register slots 0-21 to operator 0-17 of a bank (-1: no operator).
constexpr signed char kSlotOperator[32] = {
    0,  1,  2,  3,  4,  5,  -1, -1, 6,  7,  8,  9,  10, 11, -1, -1,
    12, 13, 14, 15, 16, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

// Rhythm voices: operators of channels 6-8 of the first bank.
constexpr int kBassOp1 = 12, kBassOp2 = 15, kHiHatOp = 13, kTomOp = 14, kSnareOp = 16, kCymbalOp = 17;

// The first operator of a channel of either bank (the second is +3).
inline LONG ChannelFirstOp(LONG ch)
{
    LONG bank = ch / 9, c = ch % 9;
    return bank * 18 + (c / 3) * 6 + c % 3;
}

// Parabolic sine, x (1 - x) over each half period: a 31-bit phase within the
// half gives 0 .. 2^29.
inline LONG Parabola(ULONG p)
{
    p &= 0x7FFFFFFF;
    return (LONG)(((ULONGLONG)p * (0x80000000u - p)) >> 31);
}

// One waveform of register 0xE0 at a 32-bit phase; Shape is fixed at
// compile time so that an operator's run of frames carries no switch.
template <int Shape>
inline LONG Wave(ULONG phase)
{
    bool secondHalf = (phase & 0x80000000u) != 0;
    if constexpr (Shape == 0) {  // sine
        return secondHalf ? -Parabola(phase) : Parabola(phase);
    } else if constexpr (Shape == 1) {  // half sine
        return secondHalf ? 0 : Parabola(phase);
    } else if constexpr (Shape == 2) {  // absolute sine
        return Parabola(phase);
    } else if constexpr (Shape == 3) {  // rising quarter of each half
        return (phase & 0x40000000u) ? 0 : Parabola(phase);
    } else if constexpr (Shape == 4) {  // sine at double speed in the first half
        if (secondHalf) return 0;
        ULONG p = phase << 1;
        return (p & 0x80000000u) ? -Parabola(p) : Parabola(p);
    } else if constexpr (Shape == 5) {  // absolute sine at double speed in the first half
        return secondHalf ? 0 : Parabola(phase << 1);
    } else if constexpr (Shape == 6) {  // square
        return secondHalf ? -(1 << 29) : (1 << 29);
    } else {  // square falling exponentially over each half (16 octaves)
        ULONG q = phase & 0x7FFFFFFF;
        if (secondHalf) q = 0x7FFFFFFF - q;
        LONG top = (1 << 29) >> (q >> 27);
        LONG frac = (LONG)((q >> 11) & 0xFFFF);
        LONG mag = top - (LONG)(((LONGLONG)top * frac) >> 17);
        return secondHalf ? -mag : mag;
    }
}

inline LONG Waveform(LONG shape, ULONG phase)
{
    switch (shape) {
    case 0:
        return Wave<0>(phase);
    case 1:
        return Wave<1>(phase);
    case 2:
        return Wave<2>(phase);
    case 3:
        return Wave<3>(phase);
    case 4:
        return Wave<4>(phase);
    case 5:
        return Wave<5>(phase);
    case 6:
        return Wave<6>(phase);
    default:
        return Wave<7>(phase);
    }
}

// Four lanes at once with SSE2, each lane equal to the scalar form.
// ((a x b) >> 31) of unsigned 32-bit lanes, kept to its low 32 bits.
inline __m128i MulShr31(__m128i a, __m128i b)
{
    __m128i even = _mm_srli_epi64(_mm_mul_epu32(a, b), 31);
    __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32)), 31);
    return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
}

// FracMul of signed lanes: the unsigned product exceeds the signed one by
// 2^32 times each factor whose partner is negative, which after the shift
// by 31 is twice their sum.
inline __m128i FracMul4(__m128i a, __m128i b)
{
    __m128i corr = _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(a, 31), b), _mm_and_si128(_mm_srai_epi32(b, 31), a));
    return _mm_sub_epi32(MulShr31(a, b), _mm_add_epi32(corr, corr));
}

// Wave<0>, the sine.
inline __m128i Sine4(__m128i phase)
{
    __m128i p = _mm_and_si128(phase, _mm_set1_epi32(0x7FFFFFFF));
    __m128i parabola = MulShr31(p, _mm_sub_epi32(_mm_set1_epi32(INT32_MIN), p));
    __m128i sign = _mm_srai_epi32(phase, 31);
    return _mm_sub_epi32(_mm_xor_si128(parabola, sign), sign);
}

// FracMul4(Sine4(phase), level) for levels that are not negative. With
// x = parabola x level, the negative half is floor(-x / 2^31), which is
// ~((x - 1) >> 31): one is taken from the 64-bit product where the sine is
// negative and the result's bits are flipped there.
inline __m128i SineAtLevel4(__m128i phase, __m128i level)
{
    __m128i p = _mm_and_si128(phase, _mm_set1_epi32(0x7FFFFFFF));
    __m128i q = _mm_sub_epi32(_mm_set1_epi32(INT32_MIN), p);
    // The parabolas of the even and odd lanes, each below 2^31 in the low
    // half of a 64-bit lane, as the next products take them.
    __m128i even = _mm_srli_epi64(_mm_mul_epu32(p, q), 31);
    __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(p, 32), _mm_srli_epi64(q, 32)), 31);
    __m128i sign = _mm_srai_epi32(phase, 31);
    even = _mm_add_epi64(_mm_mul_epu32(even, level), _mm_shuffle_epi32(sign, _MM_SHUFFLE(2, 2, 0, 0)));
    odd =
        _mm_add_epi64(_mm_mul_epu32(odd, _mm_srli_epi64(level, 32)), _mm_shuffle_epi32(sign, _MM_SHUFFLE(3, 3, 1, 1)));
    __m128i x = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(even, 31), _mm_set_epi32(0, -1, 0, -1)),
                             _mm_slli_epi64(_mm_srli_epi64(odd, 31), 32));
    return _mm_xor_si128(x, sign);
}

// A level that starts at env0 and moves by step for n frames stays within
// 0 .. 2^31 - 1 (it moves in a straight line: its ends tell).
inline bool LevelNotNegative(LONG env0, LONG step, int n)
{
    const LONGLONG end = (LONGLONG)env0 + (LONGLONG)(n - 1) * step;
    return env0 >= 0 && end >= 0 && end <= kFull;
}

inline __m128i Ramp4(ULONG start, ULONG step)
{
    return _mm_setr_epi32((int)start, (int)(start + step), (int)(start + 2 * step), (int)(start + 3 * step));
}

// Effective rate row; rate 0 never moves the envelope whatever the offset,
// and the row is capped at 63 as on the chip.
inline LONG RateRow(LONG rate, LONG offset)
{
    if (rate == 0) return 0;
    LONG row = rate * 4 + offset;
    return row < kOplRateRows ? row : kOplRateRows - 1;
}

void UpdateIncrement(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    ULONG base = ((ULONG)ch.fnum << 19) >> (7 - ch.block);
    op->baseIncrement = base * (ULONG)kMultiple[op->multiple];
    if (!op->vibrato) op->effectiveIncrement = op->baseIncrement;
}

void UpdateRates(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    LONG offset = (ch.fnum >> 9) | (ch.block << 1);
    if (!op->keyScaleRate) offset >>= 2;
    op->attackIncrement = kOplAttackIncrement[RateRow(op->attackRate, offset)];
    op->decayFactor = kOplDecayFactor[RateRow(op->decayRate, offset)];
    op->releaseFactor = kOplDecayFactor[RateRow(op->releaseRate, offset)];
}

void UpdateLevel(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    LONG level = op->totalLevelFactor << 20;
    LONG factor = kOplKeyScaleFactor[(ch.block << 4) | (ch.fnum >> 6)];
    for (int i = 0; i < kKeyScalePasses[op->keyScaleLevel]; ++i) level = (LONG)(((LONGLONG)level * factor) >> 20);
    op->outputLevel = level;
}

void UpdateOperator(OplSynth* s, OplOperator* op)
{
    UpdateIncrement(s, op);
    UpdateRates(s, op);
    UpdateLevel(s, op);
}

inline int ChannelOpCount(const OplChannel& ch) { return ch.fourOp ? 4 : 2; }

void KeyOn(OplOperator* op) { op->envState = OplEnvAttack; }

void KeyOff(OplOperator* op)
{
    if (op->envState != OplEnvOff) op->envState = OplEnvRelease;
}

void SetOutputMasks(OplSynth* s, OplChannel* ch)
{
    if (s->opl3) {
        // Register map: bit 4 feeds the left output, bit 5 the right.
        ch->leftMask = -(LONG)((ch->regC0 >> 4) & 1);
        ch->rightMask = -(LONG)((ch->regC0 >> 5) & 1);
    } else {
        ch->leftMask = ch->rightMask = -1;
    }
}

// Default two-operator channels for the current mode.
void RebuildChannels(OplSynth* s)
{
    for (LONG c = 0; c < kOplChannels; ++c) {
        OplChannel* ch = &s->ch[c];
        ch->index = c;
        ch->op[0] = ChannelFirstOp(c);
        ch->op[1] = ch->op[0] + 3;
        ch->op[2] = ch->op[3] = -1;
        ch->connMask2 = 0;
        ch->fourOp = 0;
        ch->pairedSecond = 0;
        SetOutputMasks(s, ch);
        for (int i = 0; i < 2; ++i) {
            OplOperator* op = &s->op[ch->op[i]];
            op->fourOpMember = 0;
            op->freqChannel = c;
            UpdateOperator(s, op);
        }
    }
    s->fourOpBits = 0;
    s->rhythm = 0;
    s->rhythmBits = 0;
    s->melodicChannels = 9;
}

// Register 0x104 bits 0-5: pairs 0+3, 1+4, 2+5 of the first bank, then of
// the second. A pair plays from the first channel's record (frequency, key,
// feedback, outputs); the second channel adds only its connection bit.
void SetFourOpPairs(OplSynth* s, LONG bits)
{
    s->fourOpBits = bits & 0x3F;
    for (int pair = 0; pair < 6; ++pair) {
        LONG first = (pair / 3) * 9 + pair % 3;
        OplChannel* a = &s->ch[first];
        OplChannel* b = &s->ch[first + 3];
        bool on = (s->fourOpBits >> pair) & 1;
        a->fourOp = on;
        b->pairedSecond = on;
        a->op[2] = on ? b->op[0] : -1;
        a->op[3] = on ? b->op[1] : -1;
        a->connMask2 = on ? b->connMask : 0;
        for (int i = 0; i < 2; ++i) {
            OplOperator* op = &s->op[b->op[i]];
            op->fourOpMember = on;
            s->op[a->op[i]].fourOpMember = on;
            op->freqChannel = on ? first : first + 3;
            UpdateOperator(s, op);
        }
    }
}

void WriteOperator(OplSynth* s, OplOperator* op, ULONG group, ULONG v)
{
    switch (group) {
    case 0x20:
        op->tremolo = (v >> 7) & 1;
        op->vibrato = (v >> 6) & 1;
        op->sustaining = (v >> 5) & 1;
        op->keyScaleRate = (v >> 4) & 1;
        op->multiple = v & 0x0F;
        UpdateIncrement(s, op);
        UpdateRates(s, op);
        break;
    case 0x40: {
        LONG tl = v & 0x3F;
        op->keyScaleLevel = (v >> 6) & 3;
        op->totalLevelFactor = ((15 - (tl & 7)) * 128) >> (tl >> 3);
        UpdateLevel(s, op);
        break;
    }
    case 0x60:
        op->attackRate = (v >> 4) & 0x0F;
        op->decayRate = v & 0x0F;
        UpdateRates(s, op);
        break;
    case 0x80:
        op->sustainLevel = kOplSustainLevel[(v >> 4) & 0x0F];
        op->releaseRate = v & 0x0F;
        UpdateRates(s, op);
        break;
    case 0xE0:
        op->waveform = v & 7;
        break;
    }
}

void WriteChannel(OplSynth* s, OplChannel* ch, ULONG group, ULONG v)
{
    switch (group) {
    case 0xA0:
    case 0xB0: {
        if (group == 0xA0) {
            ch->fnum = (ch->fnum & 0x300) | (LONG)v;
        } else {
            ch->fnum = (ch->fnum & 0xFF) | (LONG)((v & 3) << 8);
            ch->block = (v >> 2) & 7;
        }
        if (ch->pairedSecond) break;  // the pair plays from its first channel
        int n = ChannelOpCount(*ch);
        for (int i = 0; i < n; ++i) UpdateOperator(s, &s->op[ch->op[i]]);
        if (group == 0xB0) {
            LONG key = (v >> 5) & 1;
            if (key && !ch->keyOn) {
                for (int i = 0; i < n; ++i) KeyOn(&s->op[ch->op[i]]);
            } else if (!key && ch->keyOn) {
                for (int i = 0; i < n; ++i) KeyOff(&s->op[ch->op[i]]);
            }
            ch->keyOn = key;
        }
        break;
    }
    case 0xC0:
        ch->regC0 = (LONG)v;
        ch->feedback = kFeedback[(v >> 1) & 7];
        ch->connMask = (v & 1) ? -1 : 0;
        SetOutputMasks(s, ch);
        if (ch->pairedSecond) s->ch[ch->index - 3].connMask2 = ch->connMask;
        break;
    }
}

void WriteRhythm(OplSynth* s, ULONG v)
{
    s->tremoloDepth = (v & kTremoloDeep) ? kTremoloDepthHigh : kTremoloDepthLow;
    s->vibratoDepth = (v & kVibratoDeep) ? kVibratoDepthHigh : kVibratoDepthLow;
    if (!(v & kRhythmMode)) {
        s->rhythm = 0;
        s->melodicChannels = 9;
        s->rhythmBits = 0;
        return;
    }
    s->rhythm = 1;
    s->melodicChannels = 7;
    LONG bits = (LONG)(v & kRhythmKeys);
    LONG changed = bits ^ s->rhythmBits;
    s->rhythmBits = bits;
    // The bass drum plays two operators, the others one each.
    static const struct {
        LONG bit;
        LONG op;
    } kVoices[] = {
        {kBassDrumKey, kBassOp1}, {kBassDrumKey, kBassOp2}, {kSnareKey, kSnareOp},
        {kTomKey, kTomOp},        {kCymbalKey, kCymbalOp},  {kHiHatKey, kHiHatOp},
    };
    for (const auto& voice : kVoices) {
        if (!(changed & voice.bit)) continue;
        if (bits & voice.bit)
            KeyOn(&s->op[voice.op]);
        else
            KeyOff(&s->op[voice.op]);
    }
}

void WriteTimerControl(OplSynth* s, ULONG v)
{
    if (!(v & kTimerIrqReset)) {
        s->timerMask = (UCHAR)(v & (kTimer1Masked | kTimer2Masked));
        s->timerStart = (UCHAR)(v & (kTimer1Start | kTimer2Start));
    }
    UCHAR status = 0;
    if ((s->timerStart & kTimer1Start) && !(s->timerMask & kTimer1Masked)) status |= kOplStatusTimer1;
    if ((s->timerStart & kTimer2Start) && !(s->timerMask & kTimer2Masked)) status |= kOplStatusTimer2;
    if (status) status |= kOplStatusIrq;
    s->status = status;
}

void StepEnvelope(OplSynth* s, OplOperator* op)
{
    switch (op->envState) {
    case OplEnvAttack: {
        LONGLONG level = (LONGLONG)op->rawLevel + op->attackIncrement;
        if (level >= kFull) {
            op->rawLevel = kFull;
            op->envState = OplEnvDecay;
        } else {
            op->rawLevel = (LONG)level;
        }
        break;
    }
    case OplEnvDecay:
        op->rawLevel = FracMul(op->rawLevel, op->decayFactor);
        if (op->rawLevel < op->sustainLevel) {
            op->rawLevel = op->sustainLevel;
            op->envState = OplEnvSustain;
        }
        break;
    case OplEnvSustain:
        if (!op->sustaining) op->envState = OplEnvRelease;
        break;
    case OplEnvRelease:
        op->rawLevel = FracMul(op->rawLevel, op->releaseFactor);
        if (op->rawLevel <= 0) {
            op->rawLevel = 0;
            op->envState = OplEnvOff;
        }
        break;
    case OplEnvOff:
        break;
    }
    if (op->envState == OplEnvOff) {
        op->envValue = 0;
        op->envStep = 0;
        return;
    }
    LONG target = FracMul(op->rawLevel, op->outputLevel);
    if (op->tremolo) target = FracMul(-target, s->tremoloValue);
    op->envStep = (LONG)(((LONGLONG)target - op->envValue) / kEnvelopePeriod);
}

inline ULONG AbsPhase(ULONG acc)
{
    return (acc & 0x80000000u) ? 0u - acc : acc;  // 0 .. 2^31
}

void UpdateModulation(OplSynth* s)
{
    s->vibratoAcc += kVibratoStep;
    LONG tri = (LONG)(AbsPhase(s->vibratoAcc) - 0x40000000u);  // +-2^30
    s->vibratoValue = 0x40000000 + FracMul(tri, s->vibratoDepth);

    s->tremoloAcc += kTremoloStep;
    ULONG mag = AbsPhase(s->tremoloAcc);
    LONG frac = mag > (ULONG)kFull ? kFull : (LONG)mag;
    s->tremoloValue = (LONG)((LONGLONG)FracMul(frac, s->tremoloDepth) - 0x80000000LL);

    int count = s->opl3 ? kOplOperators : kOplOperators / 2;
    for (int i = 0; i < count; ++i) {
        OplOperator* op = &s->op[i];
        if (op->vibrato)
            op->effectiveIncrement = (ULONG)(((ULONGLONG)op->baseIncrement * (ULONG)s->vibratoValue) >> 30);
        StepEnvelope(s, op);
    }
}

// One output frame of an operator with modulation input m.
inline LONG OperatorSample(OplOperator* op, LONG m)
{
    if (op->envState == OplEnvOff) return 0;
    op->phase += op->effectiveIncrement + 32u * (ULONG)(op->prevModulation - m);
    op->prevModulation = m;
    LONG out = FracMul(Waveform(op->waveform, op->phase), op->envValue);
    op->envValue += op->envStep;
    return out;
}

// Operator output at a given phase (rhythm voices), then the envelope step.
inline LONG OperatorAt(OplOperator* op, ULONG phase)
{
    if (op->envState == OplEnvOff) return 0;
    LONG out = FracMul(Waveform(op->waveform, phase), op->envValue);
    op->envValue += op->envStep;
    return out;
}

// Between envelope updates an operator's increment, envelope step and
// on/off state are fixed, and within a channel each operator depends only
// on the one before it (the first only on itself, through feedback). So a
// channel renders operator by operator over the whole run, each in a loop
// without branches on its settings; every sample equals the frame-by-frame
// result of OperatorSample.
constexpr int kRunFrames = kEnvelopePeriod;

// `in` holds the modulation input of each frame.
template <int Shape>
void OperatorRun(OplOperator* op, const LONG* in, LONG* out, int n)
{
    // The modulation terms of successive frames telescope: after frame i
    // the phase has moved by (i + 1) increments plus 32 x (first previous
    // input - input i), so frames do not wait for each other.
    const ULONG phase0 = op->phase + 32u * (ULONG)op->prevModulation, inc = op->effectiveIncrement;
    const LONG env0 = op->envValue, step = op->envStep;
    for (int i = 0; i < n; ++i) {
        ULONG phase = phase0 + (ULONG)(i + 1) * inc - 32u * (ULONG)in[i];
        out[i] = FracMul(Wave<Shape>(phase), (LONG)((ULONG)env0 + (ULONG)i * (ULONG)step));
    }
    op->phase = phase0 + (ULONG)n * inc - 32u * (ULONG)in[n - 1];
    op->prevModulation = in[n - 1];
    op->envValue = (LONG)((ULONG)env0 + (ULONG)n * (ULONG)step);
}

// The first operators of the sounding channels, each modulated by its own
// last output. Each one's frames form a chain of multiplications, so the
// operators of one waveform run side by side, frame by frame, and their
// chains overlap.
struct FeedbackLane {
    OplOperator* op;
    OplChannel* ch;
    LONG* out;
};

template <int Shape>
void FeedbackRuns(const FeedbackLane* lanes, int count, int n)
{
    ULONG base[kOplChannels], inc[kOplChannels];
    LONG last[kOplChannels], m[kOplChannels], env[kOplChannels], step[kOplChannels], fed[kOplChannels];
    int shift[kOplChannels];
    for (int k = 0; k < count; ++k) {
        const OplOperator* op = lanes[k].op;
        const OplChannel* ch = lanes[k].ch;
        // Telescoped as in OperatorRun.
        base[k] = op->phase + 32u * (ULONG)op->prevModulation;
        inc[k] = op->effectiveIncrement;
        env[k] = op->envValue;
        step[k] = op->envStep;
        last[k] = ch->last1;
        // Feedback amounts are 0 or powers of two, so the product is a shift.
        fed[k] = ch->feedback ? -1 : 0;
        shift[k] = ch->feedback ? 31 - __builtin_ctz((ULONG)ch->feedback) : 0;
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < count; ++k) {
            m[k] = (last[k] >> shift[k]) & fed[k];
            ULONG phase = base[k] + (ULONG)(i + 1) * inc[k] - 32u * (ULONG)m[k];
            last[k] = FracMul(Wave<Shape>(phase), (LONG)((ULONG)env[k] + (ULONG)i * (ULONG)step[k]));
            lanes[k].out[i] = last[k];
        }
    }
    for (int k = 0; k < count; ++k) {
        OplOperator* op = lanes[k].op;
        op->phase = base[k] + (ULONG)n * inc[k] - 32u * (ULONG)m[k];
        op->prevModulation = m[k];
        op->envValue = (LONG)((ULONG)env[k] + (ULONG)n * (ULONG)step[k]);
        lanes[k].ch->last1 = last[k];
    }
}

// The feedback input of four lanes: FracMul4(last, feedback). When every
// lane has the same amount, a power of two 2^k, the product is an
// arithmetic shift by 31 - k (the shift of the 64-bit product rounds down
// as the shift of `last` does); an amount of 0 gives 0.
struct AnyFeedback {
    static __m128i Input(__m128i last, __m128i fb, __m128i) { return FracMul4(last, fb); }
};
struct SameFeedback {
    static __m128i Input(__m128i last, __m128i, __m128i shift) { return _mm_sra_epi32(last, shift); }
};
struct NoFeedback {
    static __m128i Input(__m128i, __m128i, __m128i) { return _mm_setzero_si128(); }
};

// FeedbackRuns<0> with four operators in the lanes of a vector.
template <typename Feedback, bool Unsigned>
void SineFeedbackLanes(const FeedbackLane* lanes, int count, int n, LONG shiftBy)
{
    constexpr int kGroups = (kOplChannels + 3) / 4;
    const int groups = (count + 3) / 4;
    alignas(16) LONG lane[6][kGroups * 4] = {};  // phase base, increment, envelope, step, feedback, last
    for (int k = 0; k < count; ++k) {
        const OplOperator* op = lanes[k].op;
        lane[0][k] = (LONG)(op->phase + 32u * (ULONG)op->prevModulation);
        lane[1][k] = (LONG)op->effectiveIncrement;
        lane[2][k] = op->envValue;
        lane[3][k] = op->envStep;
        lane[4][k] = lanes[k].ch->feedback;
        lane[5][k] = lanes[k].ch->last1;
    }
    const __m128i shift = _mm_cvtsi32_si128(shiftBy);
    __m128i phase[kGroups], inc[kGroups], env[kGroups], step[kGroups], fb[kGroups], last[kGroups], m[kGroups];
    for (int g = 0; g < groups; ++g) {
        inc[g] = _mm_load_si128((const __m128i*)&lane[1][4 * g]);
        phase[g] = _mm_add_epi32(_mm_load_si128((const __m128i*)&lane[0][4 * g]), inc[g]);
        env[g] = _mm_load_si128((const __m128i*)&lane[2][4 * g]);
        step[g] = _mm_load_si128((const __m128i*)&lane[3][4 * g]);
        fb[g] = _mm_load_si128((const __m128i*)&lane[4][4 * g]);
        last[g] = _mm_load_si128((const __m128i*)&lane[5][4 * g]);
        m[g] = _mm_setzero_si128();
    }
    __m128i out[kRunFrames][kGroups];
    for (int i = 0; i < n; ++i) {
        for (int g = 0; g < groups; ++g) {
            m[g] = Feedback::Input(last[g], fb[g], shift);
            const __m128i at = _mm_sub_epi32(phase[g], _mm_slli_epi32(m[g], 5));
            last[g] = Unsigned ? SineAtLevel4(at, env[g]) : FracMul4(Sine4(at), env[g]);
            out[i][g] = last[g];
            phase[g] = _mm_add_epi32(phase[g], inc[g]);
            env[g] = _mm_add_epi32(env[g], step[g]);
        }
    }
    for (int g = 0; g < groups; ++g) {
        // phase now holds base + (n + 1) x increment
        _mm_store_si128((__m128i*)&lane[0][4 * g], _mm_sub_epi32(phase[g], inc[g]));
        _mm_store_si128((__m128i*)&lane[1][4 * g], m[g]);
        _mm_store_si128((__m128i*)&lane[2][4 * g], env[g]);
        _mm_store_si128((__m128i*)&lane[5][4 * g], last[g]);
    }
    for (int k = 0; k < count; ++k) {
        OplOperator* op = lanes[k].op;
        op->phase = (ULONG)lane[0][k] - 32u * (ULONG)lane[1][k];
        op->prevModulation = lane[1][k];
        op->envValue = lane[2][k];
        lanes[k].ch->last1 = lane[5][k];
    }
    // Each group's frames, four by four, turned from lanes into frames.
    for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < n; i += 4) {
            __m128 a = _mm_castsi128_ps(out[i][g]), b = _mm_castsi128_ps(out[i + 1][g]);
            __m128 c = _mm_castsi128_ps(out[i + 2][g]), d = _mm_castsi128_ps(out[i + 3][g]);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            const __m128 frames[4] = {a, b, c, d};
            for (int k = 4 * g; k < count && k < 4 * g + 4; ++k)
                _mm_storeu_ps((float*)(lanes[k].out + i), frames[k - 4 * g]);
        }
    }
}

template <bool Unsigned>
void SineFeedbackByAmount(const FeedbackLane* lanes, int count, int n)
{
    LONG fb = 0, differ = 0;
    for (int k = 0; k < count; ++k) {
        const LONG f = lanes[k].ch->feedback;
        if (k == 0) fb = f;
        differ |= f ^ fb;
    }
    if (differ != 0)
        SineFeedbackLanes<AnyFeedback, Unsigned>(lanes, count, n, 0);
    else if (fb == 0)
        SineFeedbackLanes<NoFeedback, Unsigned>(lanes, count, n, 0);
    else
        SineFeedbackLanes<SameFeedback, Unsigned>(lanes, count, n, 31 - __builtin_ctz((ULONG)fb));
}

void SineFeedbackRuns(const FeedbackLane* lanes, int count, int n)
{
    bool levelsNotNegative = true;
    for (int k = 0; k < count; ++k)
        levelsNotNegative = levelsNotNegative && LevelNotNegative(lanes[k].op->envValue, lanes[k].op->envStep, n);
    if (levelsNotNegative)
        SineFeedbackByAmount<true>(lanes, count, n);
    else
        SineFeedbackByAmount<false>(lanes, count, n);
}

template <template <int> class Run, typename... Args>
void ByShape(LONG shape, Args... args)
{
    switch (shape) {
    case 0:
        Run<0>::Go(args...);
        break;
    case 1:
        Run<1>::Go(args...);
        break;
    case 2:
        Run<2>::Go(args...);
        break;
    case 3:
        Run<3>::Go(args...);
        break;
    case 4:
        Run<4>::Go(args...);
        break;
    case 5:
        Run<5>::Go(args...);
        break;
    case 6:
        Run<6>::Go(args...);
        break;
    default:
        Run<7>::Go(args...);
        break;
    }
}

template <int Shape>
struct Modulated {
    static void Go(OplOperator* op, const LONG* in, LONG* out, int n) { OperatorRun<Shape>(op, in, out, n); }
};
template <int Shape>
struct Feedback {
    static void Go(const FeedbackLane* lanes, int count, int n) { FeedbackRuns<Shape>(lanes, count, n); }
};

// The first operators of the given channels over n frames, into first[c].
void FirstOperators(OplSynth* s, OplChannel* const* channels, int count, LONG (*first)[kRunFrames], int n)
{
    FeedbackLane lanes[8][kOplChannels];
    int lanesOf[8] = {};
    for (int c = 0; c < count; ++c) {
        OplChannel* ch = channels[c];
        OplOperator* op = &s->op[ch->op[0]];
        if (op->envState == OplEnvOff) {
            for (int i = 0; i < n; ++i) first[c][i] = 0;
            ch->last1 = 0;
        } else {
            int shape = op->waveform & 7;
            lanes[shape][lanesOf[shape]++] = {op, ch, first[c]};
        }
    }
    for (int shape = 0; shape < 8; ++shape) {
        if (lanesOf[shape] && shape == 0)
            SineFeedbackRuns(&lanes[0][0], lanesOf[0], n);
        else if (lanesOf[shape])
            ByShape<Feedback>(shape, &lanes[shape][0], lanesOf[shape], n);
    }
}

// OperatorRun<0> four frames at a time; n is a multiple of 4.
template <bool Unsigned>
void SineRun(OplOperator* op, const LONG* in, LONG* out, int n)
{
    const ULONG phase0 = op->phase + 32u * (ULONG)op->prevModulation, inc = op->effectiveIncrement;
    const ULONG env0 = (ULONG)op->envValue, step = (ULONG)op->envStep;
    __m128i phase = Ramp4(phase0 + inc, inc), env = Ramp4(env0, step);
    const __m128i inc4 = _mm_set1_epi32((int)(4 * inc)), step4 = _mm_set1_epi32((int)(4 * step));
    for (int i = 0; i < n; i += 4) {
        __m128i m = _mm_loadu_si128((const __m128i*)(in + i));
        __m128i at = _mm_sub_epi32(phase, _mm_slli_epi32(m, 5));
        _mm_storeu_si128((__m128i*)(out + i), Unsigned ? SineAtLevel4(at, env) : FracMul4(Sine4(at), env));
        phase = _mm_add_epi32(phase, inc4);
        env = _mm_add_epi32(env, step4);
    }
    op->phase = phase0 + (ULONG)n * inc - 32u * (ULONG)in[n - 1];
    op->prevModulation = in[n - 1];
    op->envValue = (LONG)(env0 + (ULONG)n * step);
}

// An operator that is off gives silence and keeps its state.
void RunOperator(OplOperator* op, const LONG* in, LONG* out, int n)
{
    if (op->envState == OplEnvOff) {
        for (int i = 0; i < n; ++i) out[i] = 0;
        return;
    }
    if (op->waveform == 0 && LevelNotNegative(op->envValue, op->envStep, n))
        SineRun<true>(op, in, out, n);
    else if (op->waveform == 0)
        SineRun<false>(op, in, out, n);
    else
        ByShape<Modulated>(op->waveform, op, in, out, n);
}

// Terms of a channel's output, summed and shifted right by 16 as one 64-bit
// sum would be: the high parts add, and the carry of the low parts is added
// once (floor((a + b) / 2^16) = (a >> 16) + (b >> 16) + ((a % 2^16 + b %
// 2^16) >> 16)). Four frames at a time, in 32-bit lanes.
struct Shifted {
    __m128i high = _mm_setzero_si128(), low = _mm_setzero_si128();
    void Add(__m128i term)
    {
        high = _mm_add_epi32(high, _mm_srai_epi32(term, 16));
        low = _mm_add_epi32(low, _mm_and_si128(term, _mm_set1_epi32(0xFFFF)));
    }
    __m128i Sum() const { return _mm_add_epi32(high, _mm_srli_epi32(low, 16)); }
};

inline __m128i Load4(const LONG* p) { return _mm_loadu_si128((const __m128i*)p); }

// The channel's output over n frames (a multiple of 4), shifted right by
// 16, in out; out1 holds its first operator's output.
void ChannelRun(OplSynth* s, OplChannel* ch, const LONG* out1, LONG* out, int n)
{
    OplOperator* ops = s->op;
    alignas(16) LONG out2[kRunFrames], in[kRunFrames];
    const __m128i mask1 = _mm_set1_epi32(ch->connMask);
    for (int i = 0; i < n; i += 4) _mm_store_si128((__m128i*)(in + i), _mm_andnot_si128(mask1, Load4(out1 + i)));
    RunOperator(&ops[ch->op[1]], in, out2, n);
    if (!ch->fourOp) {
        for (int i = 0; i < n; i += 4) {
            Shifted sum;
            sum.Add(Load4(out2 + i));
            sum.Add(_mm_and_si128(Load4(out1 + i), mask1));
            _mm_storeu_si128((__m128i*)(out + i), sum.Sum());
        }
        return;
    }
    const __m128i mask2 = _mm_set1_epi32(ch->connMask2);
    const __m128i only2 = _mm_andnot_si128(mask1, mask2), both = _mm_and_si128(mask1, mask2);
    alignas(16) LONG out3[kRunFrames], out4[kRunFrames];
    for (int i = 0; i < n; i += 4) _mm_store_si128((__m128i*)(in + i), _mm_andnot_si128(only2, Load4(out2 + i)));
    RunOperator(&ops[ch->op[2]], in, out3, n);
    for (int i = 0; i < n; i += 4) _mm_store_si128((__m128i*)(in + i), _mm_andnot_si128(both, Load4(out3 + i)));
    RunOperator(&ops[ch->op[3]], in, out4, n);
    for (int i = 0; i < n; i += 4) {
        Shifted sum;
        sum.Add(Load4(out4 + i));
        sum.Add(_mm_and_si128(Load4(out1 + i), mask1));
        sum.Add(_mm_and_si128(Load4(out2 + i), only2));
        sum.Add(_mm_and_si128(Load4(out3 + i), both));
        _mm_storeu_si128((__m128i*)(out + i), sum.Sum());
    }
}

bool ChannelSilent(const OplSynth* s, const OplChannel& ch)
{
    int n = ChannelOpCount(ch);
    for (int i = 0; i < n; ++i) {
        if (s->op[ch.op[i]].envState != OplEnvOff) return false;
    }
    return true;
}

LONGLONG RhythmOutput(OplSynth* s)
{
    s->noise = (kNoiseMul * s->noise + kNoiseAdd) & kNoiseMask;
    ULONG n = ((s->noise >> 22) & 1) << 30;
    LONGLONG sum = 0;

    OplOperator* snare = &s->op[kSnareOp];
    if (snare->envState != OplEnvOff) {
        snare->phase += snare->effectiveIncrement;
        sum += OperatorAt(snare, ((snare->phase & 0xC0000000u) << 1) | n);
    }
    sum += 2 * (LONGLONG)OperatorSample(&s->op[kTomOp], 0);

    OplOperator* hihat = &s->op[kHiHatOp];
    OplOperator* cymbal = &s->op[kCymbalOp];
    hihat->phase += hihat->effectiveIncrement;
    cymbal->phase += cymbal->effectiveIncrement;
    ULONG p = hihat->phase, c = cymbal->phase;
    ULONG x = ((~((c << 2) | (c << 4) | (p << 4))) | ((c << 2) & (c << 4) & (p << 4))) & (p ^ (p << 5)) & 0xE0000000u;
    x <<= 2;
    sum += OperatorAt(cymbal, x | 0x20000000u);
    sum += OperatorAt(hihat, ((n | 0x20000000u) >> 1) | x);
    return sum;
}

// The melodic channels that sound: those of the first bank (9, or 7 in
// rhythm mode) and in OPL3 mode of the second, without the silent second
// channels of four-operator pairs and without channels whose operators are
// all off. Operators start only through register writes and stop only at an
// envelope update, so the list holds until the next update.
int ActiveChannels(OplSynth* s, OplChannel** active)
{
    int count = 0;
    for (int c = 0; c < kOplChannels; ++c) {
        if (c < 9 ? c >= s->melodicChannels : !s->opl3) continue;
        OplChannel* ch = &s->ch[c];
        if (!ch->pairedSecond && !ChannelSilent(s, *ch)) active[count++] = ch;
    }
    return count;
}

}  // namespace

void OplEnterOpl3(OplSynth* s)
{
    s->opl3 = 1;
    RebuildChannels(s);
}

void OplEnterOpl2(OplSynth* s)
{
    s->opl3 = 0;
    RebuildChannels(s);
}

void OplReset(OplSynth* s)
{
    *s = OplSynth{};
    for (LONG i = 0; i < kOplOperators; ++i) {
        OplOperator* op = &s->op[i];
        op->index = i;
        op->envState = OplEnvOff;
        op->totalLevelFactor = 1920;  // total level 0
        op->sustainLevel = kFull;
    }
    s->vibratoDepth = kVibratoDepthLow;
    s->tremoloDepth = kTremoloDepthLow;
    s->vibratoValue = 0x40000000;
    s->tremoloValue = (LONG)0x80000000u;
    s->noise = kNoiseSeed;
    OplEnterOpl2(s);                                            // rates 0: no attack, no decay or release
    for (OplOperator& op : s->op) op.outputLevel = 0x40000000;  // until register 0x40 is written
}

void OplWriteRegister(OplSynth* s, ULONG bank, ULONG reg, ULONG value)
{
    reg &= 0xFF;
    value &= 0xFF;
    bool second = bank != 0;
    if (second) {
        if (reg == 0x05) {
            // Only a change of mode rebuilds the channels, so that writing
            // the same mode again keeps the four-operator pairs.
            bool on = value & 1;
            if (on != (s->opl3 != 0)) {
                if (on)
                    OplEnterOpl3(s);
                else
                    OplEnterOpl2(s);
            }
            return;
        }
        if (reg == 0x04) {
            // Four-operator channels exist only in OPL3 mode.
            if (s->opl3) SetFourOpPairs(s, (LONG)value);
            return;
        }
    }
    if (reg == 0xBD) {
        WriteRhythm(s, value);
        return;
    }
    if (reg < 0x20) {
        if (reg == 0x04 && !second) WriteTimerControl(s, value);
        return;  // test, timer counts and note select
    }
    // Operator and channel registers; the second set only in OPL3 mode.
    bool upper = second && s->opl3;
    ULONG group = reg & 0xE0;
    if (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xE0) {
        int slot = kSlotOperator[reg & 0x1F];
        if (slot >= 0) WriteOperator(s, &s->op[slot + (upper ? 18 : 0)], group, value);
        return;
    }
    group = reg & 0xF0;
    ULONG c = reg & 0x0F;
    if ((group == 0xA0 || group == 0xB0 || group == 0xC0) && c <= 8)
        WriteChannel(s, &s->ch[c + (upper ? 9 : 0)], group, value);
}

void OplRender(OplSynth* s, SHORT* dest)
{
    static_assert(kOplFrames % kRunFrames == 0 && kRunFrames % 8 == 0, "whole runs per render, whole vectors per run");
    OplChannel* active[kOplChannels];
    for (int run = 0; run < kOplFrames; run += kRunFrames) {
        UpdateModulation(s);
        int count = ActiveChannels(s, active);
        // At most 18 channels of 17 bits and the rhythm voices: 32 bits hold
        // the sums.
        alignas(16) LONG left[kRunFrames] = {}, right[kRunFrames] = {}, v[kRunFrames];
        alignas(16) LONG first[kOplChannels][kRunFrames];
        FirstOperators(s, active, count, first, kRunFrames);
        for (int c = 0; c < count; ++c) {
            OplChannel* ch = active[c];
            ChannelRun(s, ch, first[c], v, kRunFrames);
            const __m128i lmask = _mm_set1_epi32(ch->leftMask ? -1 : 0), rmask = _mm_set1_epi32(ch->rightMask ? -1 : 0);
            for (int i = 0; i < kRunFrames; i += 4) {
                const __m128i x = _mm_load_si128((const __m128i*)(v + i));
                __m128i* l = (__m128i*)(left + i);
                __m128i* r = (__m128i*)(right + i);
                _mm_store_si128(l, _mm_add_epi32(_mm_load_si128(l), _mm_and_si128(x, lmask)));
                _mm_store_si128(r, _mm_add_epi32(_mm_load_si128(r), _mm_and_si128(x, rmask)));
            }
        }
        if (s->rhythm) {
            for (int i = 0; i < kRunFrames; ++i) {
                LONG r = (LONG)(RhythmOutput(s) >> 16);
                left[i] += r;
                right[i] += r;
            }
        }
        // Clipped to +-32,767: the packing saturates at -32,768 above.
        const __m128i floor = _mm_set1_epi16(-32767);
        for (int i = 0; i < kRunFrames; i += 8) {
            __m128i l = _mm_packs_epi32(_mm_load_si128((const __m128i*)(left + i)),
                                        _mm_load_si128((const __m128i*)(left + i + 4)));
            __m128i r = _mm_packs_epi32(_mm_load_si128((const __m128i*)(right + i)),
                                        _mm_load_si128((const __m128i*)(right + i + 4)));
            l = _mm_max_epi16(l, floor);
            r = _mm_max_epi16(r, floor);
            _mm_storeu_si128((__m128i*)(dest + 2 * (run + i)), _mm_unpacklo_epi16(l, r));
            _mm_storeu_si128((__m128i*)(dest + 2 * (run + i) + 8), _mm_unpackhi_epi16(l, r));
        }
    }
}
