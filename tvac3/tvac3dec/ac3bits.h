// Bit reader of the A/52 decoder over a frame in stream byte order (16-bit
// words, most significant byte first), read 64 bits at a time.
#pragma once

#include "tvtypes.h"

#include <cstdint>
#include <cstring>

namespace a52 {

// Bytes that follow the frame in the reader's buffer. The mantissas of a
// block are read without a bound check per value: one block reads at most
// 16 bits for each of 1,488 bins (five channels and the coupling channel
// to bin 253, LFE to bin 7), 2,976 bytes, so from any position up to the
// frame's end its reads stay inside the frame and the pad; the block is
// refused afterwards when its reads ran past the end.
constexpr ULONG kReadPad = 4096;

// The 64 bits from bit `pos` of `p` on, the first in the top bit; reads
// eight bytes from byte pos / 8.
inline uint64_t BitWindow(const BYTE* p, ULONG pos)
{
    uint64_t w;
    std::memcpy(&w, p + (pos >> 3), 8);
    return __builtin_bswap64(w) << (pos & 7);  // the host is little-endian (x86)
}

// Never reads past the frame: reads beyond it give zero bits and set the
// overrun flag. The buffer holds the frame and kReadPad bytes after it.
class BitReader {
public:
    void Init(const BYTE* frame, ULONG words)
    {
        m_p = frame;
        m_end = words * 16;
        m_pos = 0;
        m_overrun = false;
    }
    // Narrows the readable range (the frame size is known after the header).
    void Limit(ULONG words)
    {
        if (words * 16 < m_end) m_end = words * 16;
    }
    ULONG Word(ULONG i) const { return (ULONG(m_p[2 * i]) << 8) | m_p[2 * i + 1]; }
    ULONG Get(int bits)  // 1 to 16 bits
    {
        if (m_pos + ULONG(bits) > m_end) return Overrun(0);
        const ULONG v = ULONG(BitWindow(m_p, m_pos) >> (64 - bits));
        m_pos += ULONG(bits);
        return v;
    }
    LONG GetSigned(int bits)
    {
        ULONG v = Get(bits);
        return LONG(v << (32 - bits)) >> (32 - bits);
    }
    void Skip(ULONG bits)
    {
        if (bits > m_end - m_pos) {
            Overrun(0);
            return;
        }
        m_pos += bits;
    }
    ULONG Position() const { return m_pos; }
    ULONG Words() const { return m_end / 16; }
    bool Overrun() const { return m_overrun; }

    // For readers that keep the position in a register (the mantissas):
    // the buffer, and the position they reached, checked here.
    const BYTE* Data() const { return m_p; }
    void MoveTo(ULONG pos)
    {
        if (pos > m_end)
            Overrun(0);
        else
            m_pos = pos;
    }

private:
    ULONG Overrun(ULONG v)
    {
        m_overrun = true;
        m_pos = m_end;
        return v;
    }

    const BYTE* m_p;
    ULONG m_end;  // in bits
    ULONG m_pos;
    bool m_overrun;
};

}  // namespace a52
