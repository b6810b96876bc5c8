// 64-bit hardware-time arithmetic and the delta modulator.
#include "timearith.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The cast comes before the shift because shifting a 32-bit ULONG by 32 would be undefined. High 1
// and Low 5 join to 0x100000005.
unsigned long long Join(const HATIME& t) { return (static_cast<unsigned long long>(t.High) << 32) | t.Low; }
HATIME Split(unsigned long long v) { return HATIME{ULONG(v), ULONG(v >> 32)}; }

TEST(TimeArithmeticTest, DivisionCases)
{
    const unsigned long long all = ~0ull;
    // Division by zero is expected to give all ones in both results. A quotient can need more than
    // 32 bits: 2^64 - 1 equals (2^32 - 1) * (2^32 + 1), so dividing it by 0xFFFFFFFF gives
    // 0x100000001 and leaves 0.
    const struct {
        unsigned long long dividend;
        ULONG divisor;
        unsigned long long quotient, remainder;
    } cases[] = {
        {5, 10, 0, 5},
        {10, 0, all, all},
        {all, 1, all, 0},
        {all, 0xFFFFFFFF, 0x100000001ull, 0},
        {0, 7, 0, 0},
        {10, 3, 3, 1},
        {1ull << 63, 2, 1ull << 62, 0},
        {48000ull * 3600 * 24 * 365, 44100, 48000ull * 3600 * 24 * 365 / 44100, 48000ull * 3600 * 24 * 365 % 44100},
    };
    for (const auto& c : cases) {
        HATIME dividend = Split(c.dividend);
        // The remainder starts as 0x100000001, so a case that expects 0 passes only if divideTime
        // writes both halves.
        HATIME remainder{1, 1};
        HATIME quotient = divideTime(&dividend, c.divisor, &remainder);
        EXPECT_EQ(Join(quotient), c.quotient) << c.dividend << " / " << c.divisor;
        EXPECT_EQ(Join(remainder), c.remainder) << c.dividend << " / " << c.divisor;
    }
    HATIME dividend = Split(100);
    EXPECT_EQ(Join(divideTime(&dividend, 7, nullptr)), 14u);
}

TEST(TimeArithmeticTest, AgreesWithNativeArithmetic)
{
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        // The second draw shifts by 0 to 63 bits, so small values turn up as well as ones that
        // fill both halves.
        const unsigned long long a = random() >> (random() % 64);
        // A shift of 32 to 63 leaves at most 32 bits and can leave zero, which is skipped below
        // because native division by zero is undefined.
        const ULONG d = ULONG(random() >> (32 + random() % 32));
        const ULONG m = ULONG(random());
        const CasTime t(Split(a));
        EXPECT_EQ(Join((t * m).Time()), a * m);
        if (d != 0) {
            EXPECT_EQ(Join((t / d).Time()), a / d) << a << " / " << d;
        }
        const unsigned long long b = random() >> (random() % 64);
        EXPECT_EQ(t > CasTime(Split(b)), a > b);
    }
    EXPECT_EQ(Join((CasTime(Split(1ull << 32)) * 0x80000000u).Time()), 1ull << 63);
    EXPECT_EQ(Join((CasTime(Split(3ull << 62)) * 4).Time()), 0u) << "only the low 64 bits remain";
    EXPECT_FALSE(CasTime(Split(77)) > CasTime(Split(77)));
}

std::vector<SHORT> Transfer(std::vector<unsigned char> source, ULONG frames, ULONG format, ULONG channels, BOOL wrap,
                            ULONG lastFrame = 0)
{
    // One entry more than asked for is allocated and filled with 0xEE, so a write past the last
    // frame shows up as something other than 0xEEEE. Without wrap the source must hold frames + 1
    // frames, since an entry is the next frame minus the current one.
    std::vector<unsigned char> out(frames * 2 + 2, 0xEE);
    const ULONG frameBytes = channels * (format == TRANSFER_FORMAT_U8 ? 1 : 2);
    TransferBuffer(out.data(), source.data(), frames, format, channels, wrap, source.data(),
                   source.data() + lastFrame * frameBytes);
    std::vector<SHORT> entries(frames + 1);
    std::memcpy(entries.data(), out.data(), out.size());
    return entries;
}

std::vector<unsigned char> Shorts(std::initializer_list<SHORT> values)
{
    std::vector<unsigned char> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

TEST(TransferBufferTest, FirstDifferencesPerFormat)
{
    const SHORT untouched = SHORT(0xEEEE);
    EXPECT_EQ(Transfer({0x00, 0xFF}, 1, TRANSFER_FORMAT_U8, 1, FALSE), (std::vector<SHORT>{32640, untouched}));
    EXPECT_EQ(Transfer({0xFF, 0x00}, 1, TRANSFER_FORMAT_U8, 1, FALSE), (std::vector<SHORT>{-32640, untouched}));
    // Samples are halved toward zero before the subtraction: -1 / 2 and 1 / 2 are both 0, so the
    // entry is 0. Halving by a right shift would keep -1 and give 1.
    EXPECT_EQ(Transfer(Shorts({-1, 1}), 1, TRANSFER_FORMAT_S16, 1, FALSE), (std::vector<SHORT>{0, untouched}));
    EXPECT_EQ(Transfer(Shorts({-32768, 32767, -3}), 2, TRANSFER_FORMAT_S16, 1, FALSE),
              (std::vector<SHORT>{16383 + 16384, -1 - 16383, untouched}));
    // Stereo: 8-bit sums by 64, 16-bit halved means.
    EXPECT_EQ(Transfer({0x10, 0x20, 0x30, 0x01}, 1, TRANSFER_FORMAT_U8, 2, FALSE),
              (std::vector<SHORT>{(0x31 - 0x30) * 64, untouched}));
    EXPECT_EQ(Transfer(Shorts({-7, 9, 101, -3}), 1, TRANSFER_FORMAT_S16, 2, FALSE),
              (std::vector<SHORT>{(50 + -1) / 2 - (-3 + 4) / 2, untouched}));
}

TEST(TransferBufferTest, WrapClosesTheLoopAndOtherFormatsWriteNothing)
{
    // Three 8-bit stereo frames, looped: two differences, then first - last.
    const std::vector<unsigned char> frames = {10, 20, 40, 50, 0, 5};
    // The frame sums are 30, 90 and 5, so the entries are 3840, -5440 and 1600. Frame 2 starts at
    // byte 4, and its sum is what the closing entry subtracts.
    EXPECT_EQ(Transfer(frames, 3, TRANSFER_FORMAT_U8, 2, TRUE, 2),
              (std::vector<SHORT>{(90 - 30) * 64, (5 - 90) * 64, (30 - 5) * 64, SHORT(0xEEEE)}));

    const SHORT untouched = SHORT(0xEEEE);
    EXPECT_EQ(Transfer(Shorts({1, 2, 3}), 2, 64, 1, FALSE), (std::vector<SHORT>{untouched, untouched, untouched}));
    EXPECT_EQ(Transfer(Shorts({1, 2, 3}), 1, TRANSFER_FORMAT_S16, 3, FALSE),
              (std::vector<SHORT>{untouched, untouched}));
    EXPECT_EQ(Transfer(Shorts({1, 2}), 0, TRANSFER_FORMAT_S16, 1, TRUE), (std::vector<SHORT>{untouched}));
}

}  // namespace
