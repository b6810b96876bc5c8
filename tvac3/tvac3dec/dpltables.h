// Fixed tables of the matrix-surround decoder: steering matrices, the
// per-rate filter and smoother coefficients and the test-signal tables.
#pragma once

#include "tvtypes.h"

// Steering tables, 8 weights each in the order L-from-Lt, L-from-Rt,
// C-from-Lt, C-from-Rt, R-from-Lt, R-from-Rt, S-from-Lt, S-from-Rt.
extern const double kDplMatFix[8];
extern const double kDplMatL[8];
extern const double kDplMatR[8];
extern const double kDplMatC[8];
extern const double kDplMatS[8];

// Coefficients of one sample rate. Biquads are {a1, a2, b0, b1, b2} for
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2; smoothers are {gain, decay}
// for y = decay y + gain x.
struct DplRateCoefs {
    ULONG rate;
    double hp[5];         // side-chain high-pass
    double bp[5];         // side-chain band-pass
    double slp[5];        // surround low-pass
    double pow[2];        // envelope followers
    double slowdom[2];    // slow dominance smoother
    double fastdom[2];    // fast dominance smoother
    double abaladjust;    // autobalance gain step
    LONG abaldelay;       // autobalance hold, in samples
    const double* shape;  // test-signal shaping biquad, null when none
};

// The coefficient set of a supported rate, or null.
const DplRateCoefs* DplFindRate(ULONG rate);

// Test-signal generator.
extern const ULONG kDplNoiseSeeds[20];
extern const double kDplPinkCoefs[12];
