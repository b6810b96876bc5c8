// Arithmetic the engine runs from hardware callbacks as well as from its
// callers: 64-bit hardware times without floating point or a run-time
// 64-bit division, and the delta modulator of the delay voices.
#pragma once

#include "hatime.h"

// Long division, bit by bit. A divisor of 0 gives all ones for the quotient
// and the remainder. The remainder is stored when the pointer is not null.
HATIME divideTime(const HATIME* dividend, ULONG divisor, HATIME* remainder);

class CasTime {
public:
    CasTime() : m_time{0, 0} {}
    explicit CasTime(const HATIME& time) : m_time(time) {}

    // The low 64 bits of the product.
    CasTime operator*(ULONG m) const;
    CasTime operator/(ULONG d) const;
    bool operator>(const CasTime& other) const;

    const HATIME& Time() const { return m_time; }

private:
    HATIME m_time;
};

// Sample formats of TransferBuffer.
#define TRANSFER_FORMAT_U8 4
#define TRANSFER_FORMAT_S16 32

// Writes `frames` 16-bit first differences of the source's frames (mono
// mix) to destination. With `wrap` the last entry closes the loop: the
// first frame of the sound (`first`) minus its last (`last`). Formats other
// than 8-bit unsigned and 16-bit signed, or channel counts other than 1 and
// 2, write nothing.
void TransferBuffer(unsigned char* destination, unsigned char* source, ULONG frames, ULONG formatCode, ULONG channels,
                    BOOL wrap, unsigned char* first, unsigned char* last);
