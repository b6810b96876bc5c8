// The two CRCs of an A/52 syncframe, set so that the frame checks: the
// harness mutates frames and then repairs them, so that its mutations reach
// the audio blocks instead of stopping at the CRC check.
//
// CRC-16, generator x^16 + x^15 + x^2 + 1 (0x8005), register 0, most
// significant bit first. crc1 (bytes 2-3) makes the words from 1 to the
// end of the first 5/8 of the frame check to 0; crc2 (the last two bytes)
// does that for the rest, so that the whole frame after the sync word
// checks to 0 too.
#pragma once

#include <cstddef>

#include "ac3tables.h"

namespace tvfuzz {

inline unsigned Ac3Crc(const unsigned char* p, size_t n, unsigned crc = 0)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= unsigned(p[i]) << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

// The syncframe's length in bytes from its header, or 0 when the header is
// not one or the frame is longer than size.
inline size_t Ac3FrameBytes(const unsigned char* frame, size_t size)
{
    if (size < 5 || frame[0] != 0x0B || frame[1] != 0x77) return 0;
    const unsigned fscod = frame[4] >> 6, frmsizecod = frame[4] & 63;
    if (fscod == 3 || frmsizecod > 37) return 0;
    const size_t bytes = size_t(a52::tab::framesizetable[fscod][frmsizecod]) * 2;
    return bytes <= size ? bytes : 0;
}

// Sets both CRCs of the syncframe at frame (size bytes available); false
// when it holds no whole syncframe.
inline bool RepairAc3Crcs(unsigned char* frame, size_t size)
{
    const size_t bytes = Ac3FrameBytes(frame, size);
    if (bytes == 0) return false;
    const size_t words = bytes / 2, end1 = 2 * (words / 2 + words / 8);
    // crc1 leads its region: the value c whose CRC, followed by the rest,
    // is 0 is the rest's CRC divided by x^(bits after c + 16), that is
    // multiplied by the inverse of x that many times.
    unsigned c = Ac3Crc(frame + 4, end1 - 4);
    for (size_t k = 0; k < 8 * (end1 - 4) + 16; ++k) c = (c & 1) ? (c ^ 0x18005) >> 1 : c >> 1;
    frame[2] = static_cast<unsigned char>(c >> 8);
    frame[3] = static_cast<unsigned char>(c);
    // crc2 ends its region: the CRC of what it follows.
    const unsigned c2 = Ac3Crc(frame + end1, bytes - 2 - end1);
    frame[bytes - 2] = static_cast<unsigned char>(c2 >> 8);
    frame[bytes - 1] = static_cast<unsigned char>(c2);
    return true;
}

}  // namespace tvfuzz
