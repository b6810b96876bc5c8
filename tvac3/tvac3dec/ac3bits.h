// Bit reader of the A/52 decoder over a frame held as host-order 16-bit
// words (little-endian bytes).
#pragma once

#include "tvtypes.h"

#include <cstdint>
#include <cstring>

namespace a52 {

// Never reads past the frame: reads beyond it give zero bits and set the
// overrun flag. Works on bytes, so the frame needs no particular alignment.
class BitReader {
public:
    void Init(const BYTE* frame, ULONG words)
    {
        m_p = frame;
        m_count = words;
        m_pos = 0;
        m_overrun = false;
    }
    // Narrows the readable range (the frame size is known after the header).
    void Limit(ULONG words)
    {
        if (words < m_count) m_count = words;
    }
    ULONG Word(ULONG i) const
    {
        uint16_t w;
        std::memcpy(&w, m_p + 2 * i, 2);
        return LittleEndian(w);
    }
    ULONG Get(int bits)  // 1 to 16 bits
    {
        ULONG word = m_pos >> 4;
        if (word + 2 <= m_count) {
            // Both words that may hold the field are inside the frame.
            uint32_t pair;
            std::memcpy(&pair, m_p + 2 * word, 4);
            pair = LittleEndian(pair);
            pair = (pair << 16) | (pair >> 16);  // first word on top
            ULONG v = (pair << (m_pos & 15)) >> (32 - bits);
            m_pos += ULONG(bits);
            return v;
        }
        return GetAtEnd(bits);
    }
    LONG GetSigned(int bits)
    {
        ULONG v = Get(bits);
        return LONG(v << (32 - bits)) >> (32 - bits);
    }
    void Skip(ULONG bits)
    {
        if (bits > m_count * 16 - m_pos) {
            m_overrun = true;
            m_pos = m_count * 16;
            return;
        }
        m_pos += bits;
    }
    ULONG Position() const { return m_pos; }
    ULONG Words() const { return m_count; }
    bool Overrun() const { return m_overrun; }

private:
    // The host is little-endian (x86); the helpers name the assumption.
    static uint16_t LittleEndian(uint16_t v) { return v; }
    static uint32_t LittleEndian(uint32_t v) { return v; }

    // The last word of the frame, or past its end.
    ULONG GetAtEnd(int bits)
    {
        if (m_pos + ULONG(bits) > m_count * 16) {
            m_overrun = true;
            m_pos = m_count * 16;
            return 0;
        }
        ULONG word = m_pos >> 4;
        ULONG pair = Word(word) << 16;
        if (word + 1 < m_count) pair |= Word(word + 1);
        ULONG v = (pair << (m_pos & 15)) >> (32 - bits);
        m_pos += ULONG(bits);
        return v;
    }

    const BYTE* m_p;
    ULONG m_count;
    ULONG m_pos;
    bool m_overrun;
};

}  // namespace a52
