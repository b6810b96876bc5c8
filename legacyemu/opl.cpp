// FM synthesizer: register interpretation, envelopes, LFOs and rendering.
#include "opl.h"

#include "opltables.h"

namespace {

constexpr LONG kFull = 0x7FFFFFFF;
constexpr LONG kEnvelopePeriod = 32;        // frames between envelope updates
constexpr ULONG kVibratoStep = 33612032;    // about 6.1 Hz at 32-frame steps
constexpr ULONG kTremoloStep = 20454692;    // about 3.7 Hz
constexpr LONG kVibratoDepthLow = 8192000, kVibratoDepthHigh = 16384000;
constexpr LONG kTremoloDepthLow = 491520000, kTremoloDepthHigh = 983040000;
constexpr ULONG kNoiseSeed = 6636321;
constexpr ULONG kNoiseMul = 6636321, kNoiseAdd = 1193047, kNoiseMask = 0x7FFFFF;

// Twice the published frequency multipliers (0.5, 1, 2, ... 10, 10, 12, 12,
// 15, 15), so that multiple 0 stays an integer.
constexpr LONG kMultiple[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Feedback amount by register 0xC0 bits 1-3: 0, then 2^(23+n).
constexpr LONG kFeedback[8] = {0, 1 << 24, 1 << 25, 1 << 26, 1 << 27, 1 << 28, 1 << 29, 1 << 30};

// Passes of the 1.5 dB/octave key-scale factor by register 0x40 bits 6-7:
// 0 dB, 3 dB, 1.5 dB and 6 dB per octave as the register map defines them.
constexpr int kKeyScalePasses[4] = {0, 2, 1, 4};

// Operator register slots 0-21 to operator 0-17 of a bank (-1: no operator).
constexpr signed char kSlotOperator[32] = {
    0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1,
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

inline LONG Waveform(LONG shape, ULONG phase)
{
    bool secondHalf = (phase & 0x80000000u) != 0;
    if (shape == 0)  // sine, the common case, ahead of the table jump
        return secondHalf ? -Parabola(phase) : Parabola(phase);
    switch (shape) {
    case 1:  // half sine
        return secondHalf ? 0 : Parabola(phase);
    case 2:  // absolute sine
        return Parabola(phase);
    case 3:  // rising quarter of each half
        return (phase & 0x40000000u) ? 0 : Parabola(phase);
    case 4: {  // sine at double speed in the first half
        if (secondHalf)
            return 0;
        ULONG p = phase << 1;
        return (p & 0x80000000u) ? -Parabola(p) : Parabola(p);
    }
    case 5:  // absolute sine at double speed in the first half
        return secondHalf ? 0 : Parabola(phase << 1);
    case 6:  // square
        return secondHalf ? -(1 << 29) : (1 << 29);
    default: {  // square falling exponentially over each half (16 octaves)
        ULONG q = phase & 0x7FFFFFFF;
        if (secondHalf)
            q = 0x7FFFFFFF - q;
        LONG top = (1 << 29) >> (q >> 27);
        LONG frac = (LONG)((q >> 11) & 0xFFFF);
        LONG mag = top - (LONG)(((LONGLONG)top * frac) >> 17);
        return secondHalf ? -mag : mag;
    }
    }
}

// Effective rate row; rate 0 never moves the envelope whatever the offset,
// and the row is capped at 63 as on the chip.
inline LONG RateRow(LONG rate, LONG offset)
{
    if (rate == 0)
        return 0;
    LONG row = rate * 4 + offset;
    return row < kOplRateRows ? row : kOplRateRows - 1;
}

void UpdateIncrement(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    ULONG base = ((ULONG)ch.fnum << 19) >> (7 - ch.block);
    op->baseIncrement = base * (ULONG)kMultiple[op->multiple];
    if (!op->vibrato)
        op->effectiveIncrement = op->baseIncrement;
}

void UpdateRates(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    LONG offset = (ch.fnum >> 9) | (ch.block << 1);
    if (!op->keyScaleRate)
        offset >>= 2;
    op->attackIncrement = kOplAttackIncrement[RateRow(op->attackRate, offset)];
    op->decayFactor = kOplDecayFactor[RateRow(op->decayRate, offset)];
    op->releaseFactor = kOplDecayFactor[RateRow(op->releaseRate, offset)];
}

void UpdateLevel(OplSynth* s, OplOperator* op)
{
    const OplChannel& ch = s->ch[op->freqChannel];
    LONG level = op->totalLevelFactor << 20;
    LONG factor = kOplKeyScaleFactor[(ch.block << 4) | (ch.fnum >> 6)];
    for (int i = 0; i < kKeyScalePasses[op->keyScaleLevel]; ++i)
        level = (LONG)(((LONGLONG)level * factor) >> 20);
    op->outputLevel = level;
}

void UpdateOperator(OplSynth* s, OplOperator* op)
{
    UpdateIncrement(s, op);
    UpdateRates(s, op);
    UpdateLevel(s, op);
}

inline int ChannelOpCount(const OplChannel& ch)
{
    return ch.fourOp ? 4 : 2;
}

void KeyOn(OplOperator* op)
{
    op->envState = OplEnvAttack;
}

void KeyOff(OplOperator* op)
{
    if (op->envState != OplEnvOff)
        op->envState = OplEnvRelease;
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
        if (ch->pairedSecond)
            break;  // the pair plays from its first channel
        int n = ChannelOpCount(*ch);
        for (int i = 0; i < n; ++i)
            UpdateOperator(s, &s->op[ch->op[i]]);
        if (group == 0xB0) {
            LONG key = (v >> 5) & 1;
            if (key && !ch->keyOn) {
                for (int i = 0; i < n; ++i)
                    KeyOn(&s->op[ch->op[i]]);
            } else if (!key && ch->keyOn) {
                for (int i = 0; i < n; ++i)
                    KeyOff(&s->op[ch->op[i]]);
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
        if (ch->pairedSecond)
            s->ch[ch->index - 3].connMask2 = ch->connMask;
        break;
    }
}

void WriteRhythm(OplSynth* s, ULONG v)
{
    s->tremoloDepth = (v & 0x80) ? kTremoloDepthHigh : kTremoloDepthLow;
    s->vibratoDepth = (v & 0x40) ? kVibratoDepthHigh : kVibratoDepthLow;
    if (!(v & 0x20)) {
        s->rhythm = 0;
        s->melodicChannels = 9;
        s->rhythmBits = 0;
        return;
    }
    s->rhythm = 1;
    s->melodicChannels = 7;
    LONG bits = (LONG)(v & 0x1F);
    LONG changed = bits ^ s->rhythmBits;
    s->rhythmBits = bits;
    // Bit 4 bass drum (two operators), 3 snare, 2 tom-tom, 1 cymbal, 0 hi-hat.
    static const struct {
        LONG bit;
        LONG op;
    } kVoices[] = {
        {0x10, kBassOp1}, {0x10, kBassOp2}, {0x08, kSnareOp},
        {0x04, kTomOp},   {0x02, kCymbalOp}, {0x01, kHiHatOp},
    };
    for (const auto& voice : kVoices) {
        if (!(changed & voice.bit))
            continue;
        if (bits & voice.bit)
            KeyOn(&s->op[voice.op]);
        else
            KeyOff(&s->op[voice.op]);
    }
}

void WriteTimerControl(OplSynth* s, ULONG v)
{
    if (!(v & 0x80)) {
        s->timerMask = (UCHAR)(v & 0x60);
        s->timerStart = (UCHAR)(v & 0x03);
    }
    UCHAR status = 0;
    if ((s->timerStart & 1) && !(s->timerMask & 0x40))
        status |= kOplStatusTimer1;
    if ((s->timerStart & 2) && !(s->timerMask & 0x20))
        status |= kOplStatusTimer2;
    if (status)
        status |= kOplStatusIrq;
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
        if (!op->sustaining)
            op->envState = OplEnvRelease;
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
    if (op->tremolo)
        target = FracMul(-target, s->tremoloValue);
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
    if (op->envState == OplEnvOff)
        return 0;
    op->phase += op->effectiveIncrement + 32u * (ULONG)(op->prevModulation - m);
    op->prevModulation = m;
    LONG out = FracMul(Waveform(op->waveform, op->phase), op->envValue);
    op->envValue += op->envStep;
    return out;
}

// Operator output at a given phase (rhythm voices), then the envelope step.
inline LONG OperatorAt(OplOperator* op, ULONG phase)
{
    if (op->envState == OplEnvOff)
        return 0;
    LONG out = FracMul(Waveform(op->waveform, phase), op->envValue);
    op->envValue += op->envStep;
    return out;
}

LONGLONG ChannelOutput(OplSynth* s, OplChannel* ch)
{
    OplOperator* ops = s->op;
    LONG mask1 = ch->connMask;
    LONG out1 = OperatorSample(&ops[ch->op[0]], FracMul(ch->last1, ch->feedback));
    ch->last1 = out1;
    LONG out2 = OperatorSample(&ops[ch->op[1]], out1 & ~mask1);
    if (!ch->fourOp)
        return (LONGLONG)out2 + (out1 & mask1);
    LONG mask2 = ch->connMask2;
    LONG out3 = OperatorSample(&ops[ch->op[2]], out2 & ~(mask2 & ~mask1));
    LONG out4 = OperatorSample(&ops[ch->op[3]], out3 & ~(mask1 & mask2));
    return (LONGLONG)out4 + (out1 & mask1) + (out2 & mask2 & ~mask1) + (out3 & mask1 & mask2);
}

bool ChannelSilent(const OplSynth* s, const OplChannel& ch)
{
    int n = ChannelOpCount(ch);
    for (int i = 0; i < n; ++i) {
        if (s->op[ch.op[i]].envState != OplEnvOff)
            return false;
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

inline SHORT Clip(LONGLONG v)
{
    if (v > 32767)
        return 32767;
    if (v < -32767)
        return -32767;
    return (SHORT)v;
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
        if (c < 9 ? c >= s->melodicChannels : !s->opl3)
            continue;
        OplChannel* ch = &s->ch[c];
        if (!ch->pairedSecond && !ChannelSilent(s, *ch))
            active[count++] = ch;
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
    OplEnterOpl2(s);  // rates 0: no attack, no decay or release
    for (OplOperator& op : s->op)
        op.outputLevel = 0x40000000;  // until register 0x40 is written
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
            if (s->opl3)
                SetFourOpPairs(s, (LONG)value);
            return;
        }
    }
    if (reg == 0xBD) {
        WriteRhythm(s, value);
        return;
    }
    if (reg < 0x20) {
        if (reg == 0x04 && !second)
            WriteTimerControl(s, value);
        return;  // test, timer counts and note select
    }
    // Operator and channel registers; the second set only in OPL3 mode.
    bool upper = second && s->opl3;
    ULONG group = reg & 0xE0;
    if (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xE0) {
        int slot = kSlotOperator[reg & 0x1F];
        if (slot >= 0)
            WriteOperator(s, &s->op[slot + (upper ? 18 : 0)], group, value);
        return;
    }
    group = reg & 0xF0;
    ULONG c = reg & 0x0F;
    if ((group == 0xA0 || group == 0xB0 || group == 0xC0) && c <= 8)
        WriteChannel(s, &s->ch[c + (upper ? 9 : 0)], group, value);
}

void OplRender(OplSynth* s, SHORT* dest)
{
    OplChannel* active[kOplChannels];
    int count = 0;
    for (int frame = 0; frame < kOplFrames; ++frame) {
        if (frame % kEnvelopePeriod == 0) {
            UpdateModulation(s);
            count = ActiveChannels(s, active);
        }
        LONGLONG left = 0, right = 0;
        for (int i = 0; i < count; ++i) {
            OplChannel* ch = active[i];
            LONGLONG v = ChannelOutput(s, ch) >> 16;
            if (ch->leftMask)
                left += v;
            if (ch->rightMask)
                right += v;
        }
        if (s->rhythm) {
            LONGLONG r = RhythmOutput(s) >> 16;
            left += r;
            right += r;
        }
        dest[2 * frame] = Clip(left);
        dest[2 * frame + 1] = Clip(right);
    }
}
