// Tables of the A/52 decoder: the values of ATSC A/52 (frame sizes, bit
// allocation, quantizer levels, transform) and tables that follow from a
// rule (masks, ungrouping, gains, phase correction).
#pragma once

#include "tvtypes.h"

namespace a52 {
namespace tab {

extern const USHORT framesizetable[3][38];  // words per syncframe, by fscod
extern const USHORT crctab[256];            // CRC-16, x^16 + x^15 + x^2 + 1

// Bit allocation
extern const UCHAR latab[256];              // log addition
extern const USHORT hth[3][50];             // hearing threshold by fscod, band
extern const UCHAR masktab[256];            // bin to band
extern const UCHAR bndtab[50];              // first bin of each band
extern const UCHAR bndsz[50];               // bins per band
extern const UCHAR pvtab[64];               // bit-allocation pointers
extern const UCHAR slowdec[4];
extern const UCHAR fastdec[4];
extern const USHORT slowgain[4];
extern const USHORT fastgain[8];
extern const USHORT dbpbtab[4];
extern const SHORT floortab[8];
extern const SHORT deltatab[8];             // delta bit-allocation steps

// Mantissas
extern const UCHAR qntztab[16];             // bits per pointer (0: grouped or none)
extern const double qntz3lev[3], qntz5lev[5], qntz7lev[7], qntz11lev[11], qntz15lev[15];
extern const UCHAR ungrp3[32][3];           // 5-bit group: three digits base 3
extern const UCHAR ungrp5[128][3];          // 7-bit group: three digits base 5
extern const UCHAR ungrp11[128][2];         // 7-bit group: two digits base 11
extern const double dithscaletab[3][3];

// Rematrixing bands and coupling sub-bands
extern const UCHAR rematstart[4], rematend[4];

// Gains
extern const SHORT dialexp[32];             // dialnorm gain: power of two
extern const double dialmant[32];           // and negated mantissa
extern const double phscortab[31];          // 2^(-(i + 9) / 12)
extern const double phsscltab[8][7], phsscltab_sml0[8][7];
extern const UCHAR phsscltab_chan[8][7];
extern const UCHAR chanmask[5];

// Layouts by acmod / output mode
extern const UCHAR chanary[8], nfront[8], nrear[8];
extern const USHORT chanetab[8];
extern const UCHAR chantab[8][6];
extern const double cmixtab[4], surmixtab[4];
extern const double kcapabletab[4][6];

// Transform
extern const double window[256];            // Kaiser-Bessel derived, alpha 5
extern const double zcos1[128], zsin1[128]; // 512-sample block twiddles
extern const double zcos2[64], zsin2[64];   // 256-sample block twiddles
extern const double brxcos[64], brxsin[64]; // FFT twiddles, e^(j 2 pi k / 128)
extern const UCHAR bitrevary[128];          // 7-bit reversal

}  // namespace tab
}  // namespace a52
