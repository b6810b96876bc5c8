// IEC 61937 bursts of AC-3 data in 16-bit little-endian words, as the
// software AC-3 decoder finds them in its input and the card's S/PDIF
// receiver locks to their rate: the burst preamble and the header fields
// of the A/52 frame a burst carries. Every read stays inside the count it
// is given.
#pragma once

#include "tvtypes.h"

namespace iec61937 {

// Preamble words Pa Pb, read as one 32-bit little-endian word.
const ULONG kBurstSync = 0x4E1FF872UL;
const ULONG kBurstHeaderBytes = 8;
// The largest A/52 frame: frmsizecod 37 at 32 kHz.
const ULONG kMaxAc3FrameBytes = 3840;

inline ULONG Word16(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

// The 8 bytes at p as a burst preamble of AC-3 data: Pa Pb, Pc of data
// type 1 (its bits 8-12, the bit-stream mode, are not looked at; any other
// bit set refuses it) and a length Pd of at least one byte whose bytes fit
// the largest A/52 frame. The payload's size in bytes.
inline bool BurstHeader(const BYTE* p, ULONG* frameBytes)
{
    const ULONG sync = Word16(p) | Word16(p + 2) << 16;
    const ULONG pc = Word16(p + 4), pd = Word16(p + 6);
    if (sync != kBurstSync || (pc & ~0x1F00UL) != 1 || (pd & ~7UL) == 0) return false;
    if (pd / 8 > kMaxAc3FrameBytes) return false;
    *frameBytes = pd / 8;
    return true;
}

// The n bytes at p begin with an A/52 sync word, 0B 77 or (16-bit words
// byte-swapped) 77 0B: the payload of a burst.
inline bool PayloadBegins(const BYTE* p, ULONG n)
{
    if (n < 2) return false;
    const ULONG word = Word16(p);
    return word == 0x0B77 || word == 0x770B;
}

// Byte n of an A/52 frame's header counted in stream order: a frame whose
// 16-bit words are byte-swapped (77 0B ...) holds byte n at n ^ 1.
inline BYTE HeaderByte(const BYTE* frame, ULONG n) { return frame[0] == 0x0B ? frame[n] : frame[n ^ 1]; }

// The sample rate of an A/52 frame's PCM: 48, 44.1 or 32 kHz by fscod,
// halved once or twice for a bsid of 9 or 10; 0 when the frame's bsid is
// above 10 (not A/52), its fscod is reserved or fewer than 6 bytes are
// there.
inline ULONG SampleRate(const BYTE* frame, ULONG bytes)
{
    static const ULONG kRates[3] = {48000, 44100, 32000};
    if (bytes < 6) return 0;
    const ULONG fscod = HeaderByte(frame, 4) >> 6;
    const ULONG bsid = HeaderByte(frame, 5) >> 3;
    if (fscod > 2 || bsid > 10) return 0;
    return kRates[fscod] >> (bsid <= 8 ? 0 : bsid - 8);
}

}  // namespace iec61937
