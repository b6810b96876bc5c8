// The card's rate converter alone, against what any band-limited resampler
// must give: silence stays silence, a constant passes unchanged, and the
// output ends with the last frame whose time lies within the input (its
// length at the output rate rounded up).
//
// Every block this program allocates comes after a guard of nonzero bytes
// (the replaced operator new below), so that a filter tap that reads before
// the input the converter holds reaches its output: zeros in would no longer
// give exact zeros out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "model/rateconverter.h"

namespace {
const size_t kGuard = 16;  // keeps malloc's alignment
}

void* operator new(size_t size)
{
    auto* p = static_cast<unsigned char*>(std::malloc(size + kGuard));
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0x55, kGuard);
    return p + kGuard;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept
{
    if (p != nullptr) std::free(static_cast<unsigned char*>(p) - kGuard);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// The rates the card converts from to its 48 kHz: up, down, a ratio whose
// phases the table does not hold (a voice's Doppler rate) and the lowest.
const uint32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 53333, 96000};
const uint32_t kCard = 48000;

// All of `input` (interleaved) through a converter from `rate` to the
// card's, given in pieces of up to 1,000 frames of output room as the card
// gives it, then told it ended.
std::vector<float> Convert(uint32_t rate, const std::vector<int16_t>& input, unsigned channels)
{
    tvcard::RateConverter converter;
    EXPECT_TRUE(converter.Init(rate, kCard, channels));
    std::vector<float> out, piece(1000 * channels);
    const size_t frames = input.size() / channels;
    size_t at = 0;
    for (;;) {
        size_t used = 0, made = 0;
        const bool ended = at == frames;
        converter.Process(input.data() + at * channels, frames - at, &used, piece.data(), 1000, &made, ended);
        at += used;
        out.insert(out.end(), piece.begin(), piece.begin() + ptrdiff_t(made * channels));
        if (ended && made == 0) break;
    }
    return out;
}

TEST(RateConverter, SilenceStaysExactlySilent)
{
    for (const uint32_t rate : kRates) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = Convert(rate, std::vector<int16_t>(3000 * 2, 0), 2);
        ASSERT_FALSE(out.empty());
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0.0f) << "frame " << i / 2 << " of " << out.size() / 2;
    }
}

// Each row of taps sums to unity exactly, whatever their rounding: a
// constant comes out unchanged wherever the filter lies wholly within it.
TEST(RateConverter, AConstantPassesUnchanged)
{
    const int16_t level = 30001;
    for (const uint32_t rate : kRates) {
        SCOPED_TRACE(rate);
        const size_t frames = 20000;
        const std::vector<float> out = Convert(rate, std::vector<int16_t>(frames, level), 1);
        // The filter reaches half its span, 92 frames of the lower rate,
        // either side of an output frame's time: so many frames of output
        // at either end see the silence around the input.
        const size_t edge = 92 * kCard / std::min(rate, kCard) + 2;
        ASSERT_GT(out.size(), 2 * edge);
        size_t off = 0;
        for (size_t k = edge; k + edge < out.size(); ++k) off += out[k] != level / 32768.0f;
        EXPECT_EQ(off, 0u) << "of " << out.size() - 2 * edge << " frames";
    }
}

// Output frame k stands for input time k * rate / 48,000: the frames whose
// time lies within N input frames number N * 48,000 / rate rounded up.
TEST(RateConverter, EndsWithTheLastFrameWithinTheInput)
{
    const struct {
        uint32_t rate;
        size_t frames;
    } cases[] = {{44100, 441}, {44100, 44101}, {44100, 1},    {22050, 37},    {11025, 200},
                 {8000, 3},    {32000, 16077}, {53333, 1000}, {96000, 48077}, {96000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const std::vector<float> out = Convert(c.rate, std::vector<int16_t>(c.frames, 1000), 1);
        EXPECT_EQ(out.size(), (uint64_t(c.frames) * kCard + c.rate - 1) / c.rate);
    }
}

}  // namespace
