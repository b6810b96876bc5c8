// The FM synthesizer of the emulated card: the state of the 36 operators and
// 18 channels of an OPL2/OPL3 register set, the interpretation of register
// writes, and rendering to 16-bit stereo at 24,861 Hz. Integer fixed point
// throughout: levels and waveform values are 31-bit fractions (0x7FFFFFFF is
// 1.0), key-scale factors 20-bit fractions.
#pragma once

#include "tvtypes.h"

constexpr ULONG kOplSampleRate = 24861;
constexpr int kOplFrames = 256;  // frames per OplRender
constexpr int kOplOperators = 36;
constexpr int kOplChannels = 18;

// Status byte bits (read at the FM status port).
constexpr UCHAR kOplStatusIrq = 0x80;
constexpr UCHAR kOplStatusTimer1 = 0x40;
constexpr UCHAR kOplStatusTimer2 = 0x20;

enum OplEnvelopeState : LONG {
    OplEnvOff,
    OplEnvAttack,
    OplEnvDecay,
    OplEnvSustain,
    OplEnvRelease,
};

struct OplOperator {
    LONG index;           // 0-35
    LONG fourOpMember;    // 1 while part of an active four-operator channel
    ULONG baseIncrement;  // phase increment per output frame
    LONG vibrato;         // register 0x20 bit 6
    LONG rawLevel;        // envelope generator level, 31-bit fraction
    OplEnvelopeState envState;
    LONG waveform;          // register 0xE0 bits 0-2
    LONG keyScaleRate;      // register 0x20 bit 4
    LONG keyScaleLevel;     // register 0x40 bits 6-7
    LONG multiple;          // register 0x20 bits 0-3
    LONG totalLevelFactor;  // ((15 - tl % 8) x 128) >> (tl / 8)
    LONG attackRate, decayRate, releaseRate;
    LONG attackIncrement;
    LONG decayFactor;
    LONG sustainLevel;
    LONG releaseFactor;
    LONG sustaining;   // register 0x20 bit 5 (envelope type)
    LONG outputLevel;  // total level with key scaling
    LONG tremolo;      // register 0x20 bit 7
    ULONG phase;
    ULONG effectiveIncrement;  // base increment with vibrato applied
    LONG envValue;             // interpolated envelope
    LONG envStep;              // per-frame change of envValue
    LONG prevModulation;
    LONG freqChannel;  // channel whose F-number and block drive it
};

struct OplChannel {
    LONG index;      // 0-17
    LONG op[4];      // operator indices; op[2], op[3] for four-op
    LONG connMask;   // all ones: additive; 0: FM
    LONG connMask2;  // second connection of a four-operator channel
    LONG feedback;   // 31-bit fraction
    LONG fnum;       // 10 bits
    LONG block;
    LONG keyOn;
    LONG last1;  // last output of the first operator
    LONG leftMask, rightMask;
    LONG fourOp;        // 1: plays op[0..3] as one channel
    LONG pairedSecond;  // 1: second channel of an active pair (silent)
    LONG regC0;         // last value written to register 0xC0
};

struct OplSynth {
    OplOperator op[kOplOperators];
    OplChannel ch[kOplChannels];
    LONG opl3;             // register 0x105 bit 0
    LONG rhythm;           // register 0xBD bit 5
    LONG melodicChannels;  // of the first bank: 9, or 7 in rhythm mode
    LONG rhythmBits;       // register 0xBD bits 0-4 while in rhythm mode
    LONG fourOpBits;       // register 0x104 bits 0-5
    UCHAR status;          // bit 7 interrupt, 6 timer 1, 5 timer 2
    UCHAR timerMask;       // register 4 bits 5-6
    UCHAR timerStart;      // register 4 bits 0-1
    ULONG vibratoAcc, tremoloAcc;
    LONG vibratoDepth, tremoloDepth;
    LONG vibratoValue;  // around 0x40000000 (0.5)
    LONG tremoloValue;  // a negative fraction, -1.0 .. -(1 - depth)
    ULONG noise;        // 23-bit generator state
};

// 31-bit fraction product: (a x b) >> 31 with a 64-bit intermediate.
inline LONG FracMul(LONG a, LONG b) { return (LONG)(((LONGLONG)a * b) >> 31); }

// Resets every operator and channel, OPL2 mode without rhythm, timers clear,
// LFOs at zero with their low depths, noise at its seed.
void OplReset(OplSynth* s);

// One register write: bank 0 or 1 (the second register set of the OPL3).
void OplWriteRegister(OplSynth* s, ULONG bank, ULONG reg, ULONG value);

// Renders kOplFrames frames of interleaved left/right 16-bit samples.
void OplRender(OplSynth* s, SHORT* dest);

// The status byte: timer flags and the interrupt bit.
inline UCHAR OplStatus(const OplSynth* s) { return s->status; }

// Register 0x105 bit 0 changes: rebuild the channels with their default
// operator pairs, without four-operator channels or rhythm.
void OplEnterOpl3(OplSynth* s);
void OplEnterOpl2(OplSynth* s);
