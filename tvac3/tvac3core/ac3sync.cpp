#include "ac3sync.h"

#include "ac3tables.h"

namespace ac3sync {

namespace {

const ULONG kMaxFrameBytes = 3840;  // frmsizecod 37 at 32 kHz

ULONG Word16(const BYTE* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

// The byte of the frame's header counted in stream order: a byte-swapped
// frame holds byte n at n ^ 1.
BYTE HeaderByte(const BYTE* frame, ULONG n) { return frame[0] == 0x0B ? frame[n] : frame[n ^ 1]; }

}  // namespace

bool FindRawFrame(const BYTE* bytes, ULONG count, ULONG* start, ULONG* frameBytes)
{
    for (ULONG i = *start; i < count; ++i) {
        if (bytes[i] != 0x0B) continue;
        // The header's first five bytes must be there.
        if (count - i <= 4) return false;
        ULONG at;
        BYTE sizeByte;
        if (bytes[i + 1] == 0x77) {
            at = i;
            sizeByte = bytes[i + 4];
        } else if (i > 0 && bytes[i - 1] == 0x77) {
            at = i - 1;
            sizeByte = bytes[at + 5];
        } else {
            continue;
        }
        const ULONG fscod = sizeByte >> 6, code = sizeByte & 63;
        if (fscod > 2 || code > 37 || a52::tab::framesizetable[fscod][code] == 0) continue;
        *start = at;
        *frameBytes = 2UL * a52::tab::framesizetable[fscod][code];
        return true;
    }
    return false;
}

bool BurstHeader(const BYTE* p, ULONG* frameBytes)
{
    const ULONG sync = Word16(p) | Word16(p + 2) << 16;
    const ULONG pc = Word16(p + 4), pd = Word16(p + 6);
    if (sync != kBurstSync || (pc & ~0x1F00UL) != 1 || (pd & ~7UL) == 0) return false;
    if (pd / 8 > kMaxFrameBytes) return false;
    *frameBytes = pd / 8;
    return true;
}

bool PreambleBegins(const BYTE* p, ULONG n)
{
    static const BYTE kSync[4] = {0x72, 0xF8, 0x1F, 0x4E};
    for (ULONG k = 0; k < n && k < 4; ++k)
        if (p[k] != kSync[k]) return false;
    return n != 0;
}

ULONG SampleRate(const BYTE* frame, ULONG bytes)
{
    static const ULONG kRates[3] = {48000, 44100, 32000};
    if (bytes < 6) return 0;
    const ULONG fscod = HeaderByte(frame, 4) >> 6;
    const ULONG bsid = HeaderByte(frame, 5) >> 3;
    if (fscod > 2 || bsid > 10) return 0;
    return kRates[fscod] >> (bsid <= 8 ? 0 : bsid - 8);
}

int Acmod(const BYTE* frame, ULONG bytes)
{
    if (bytes < 8) return -1;
    return HeaderByte(frame, 6) >> 5;
}

}  // namespace ac3sync
