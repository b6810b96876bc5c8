/*
 * Recognises AC-3 data by its leading bytes, without keeping state between calls. A search finds a
 * raw frame and its size, while the other checks judge a possibly cut-off burst preamble and read
 * the channel mode.
 */
#include "ac3sync.h"

#include "ac3tables.h"

namespace ac3sync {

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
        // Size byte 0x5E splits into fscod 1 and code 30. The table counts 16-bit words, hence the
        // doubling below.
        if (fscod > 2 || code > 37 || a52::tab::framesizetable[fscod][code] == 0) continue;
        *start = at;
        *frameBytes = 2UL * a52::tab::framesizetable[fscod][code];
        return true;
    }
    return false;
}

bool PreambleBegins(const BYTE* p, ULONG n)
{
    static const BYTE kSync[4] = {0x72, 0xF8, 0x1F, 0x4E};
    for (ULONG k = 0; k < n && k < 4; ++k)
        if (p[k] != kSync[k]) return false;
    return n != 0;
}

int Acmod(const BYTE* frame, ULONG bytes)
{
    // In a byte-swapped frame, header byte 6 lies at offset 7.
    if (bytes < 8) return -1;
    return iec61937::HeaderByte(frame, 6) >> 5;
}

}  // namespace ac3sync
