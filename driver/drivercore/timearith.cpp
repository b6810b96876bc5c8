#include "timearith.h"

#include <cstring>

namespace {

unsigned long long Join(const HATIME& t) { return (static_cast<unsigned long long>(t.High) << 32) | t.Low; }

HATIME Split(unsigned long long v) { return HATIME{ULONG(v), ULONG(v >> 32)}; }

// A frame's value in the scale of its format's difference rule.
LONG FrameValue(const unsigned char* frame, ULONG formatCode, ULONG channels)
{
    if (formatCode == TRANSFER_FORMAT_U8) return channels == 1 ? LONG(frame[0]) * 2 : LONG(frame[0]) + frame[1];
    SHORT s[2];
    std::memcpy(s, frame, channels * sizeof(SHORT));
    // Halving truncates toward zero, as C division does.
    return channels == 1 ? s[0] / 2 : (s[0] / 2 + s[1] / 2) / 2;
}

}  // namespace

HATIME divideTime(const HATIME* dividend, ULONG divisor, HATIME* remainder)
{
    if (divisor == 0) {
        if (remainder != nullptr) *remainder = HATIME{0xFFFFFFFF, 0xFFFFFFFF};
        return HATIME{0xFFFFFFFF, 0xFFFFFFFF};
    }
    const unsigned long long top = 1ull << 63;
    unsigned long long rest = Join(*dividend);
    unsigned long long d = divisor;
    int n = 0;
    // Align the divisor under the dividend's highest bit, never past bit 63.
    while ((d & top) == 0 && (d << 1) <= rest) {
        d <<= 1;
        ++n;
    }
    unsigned long long quotient = 0;
    if (d <= rest) {
        for (;;) {
            quotient |= 1ull << n;
            rest -= d;
            do {
                --n;
                d >>= 1;
            } while (n >= 0 && d > rest);
            if (n < 0) break;
        }
    }
    if (remainder != nullptr) *remainder = Split(rest);
    return Split(quotient);
}

CasTime CasTime::operator*(ULONG m) const
{
    // Low word by m in full, high word by m shifted up: the low 64 bits.
    const unsigned long long low = static_cast<unsigned long long>(m_time.Low) * m;
    const unsigned long long high = static_cast<unsigned long long>(m_time.High) * m;
    return CasTime(Split(low + (high << 32)));
}

CasTime CasTime::operator/(ULONG d) const { return CasTime(divideTime(&m_time, d, nullptr)); }

bool CasTime::operator>(const CasTime& other) const
{
    if (m_time.High != other.m_time.High) return m_time.High > other.m_time.High;
    return m_time.Low > other.m_time.Low;
}

void TransferBuffer(unsigned char* destination, unsigned char* source, ULONG frames, ULONG formatCode, ULONG channels,
                    BOOL wrap, unsigned char* first, unsigned char* last)
{
    if (frames == 0) return;
    if ((formatCode != TRANSFER_FORMAT_U8 && formatCode != TRANSFER_FORMAT_S16) || (channels != 1 && channels != 2))
        return;
    // 8-bit mono differences are scaled by 128 (value doubled, then 64),
    // 8-bit stereo sums by 64; 16-bit values are already halved.
    const LONG scale = formatCode == TRANSFER_FORMAT_U8 ? 64 : 1;
    const ULONG frameBytes = channels * (formatCode == TRANSFER_FORMAT_U8 ? 1 : 2);
    auto store = [&](ULONG index, LONG difference) {
        const SHORT entry = SHORT(difference * scale);
        std::memcpy(destination + index * sizeof(SHORT), &entry, sizeof entry);
    };

    ULONG count = frames;
    if (wrap) {
        --count;
        store(count, FrameValue(first, formatCode, channels) - FrameValue(last, formatCode, channels));
    }
    for (ULONG i = 0; i < count; ++i) {
        const unsigned char* frame = source + i * frameBytes;
        store(i, FrameValue(frame + frameBytes, formatCode, channels) - FrameValue(frame, formatCode, channels));
    }
}
