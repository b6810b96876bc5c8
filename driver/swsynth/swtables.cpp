// Fixed tables of the software synthesizer, built at compile time.
#include "swtables.h"

namespace {

// clang-format off
constexpr USHORT kTimes[ENV_TIME_COUNT] = {
    1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 12, 13, 14, 15, 16,
    17, 19, 20, 21, 23, 25, 26, 28, 30, 33, 35, 37, 40, 43, 46, 50, 53, 57, 61, 66,
    70, 75, 81, 87, 93, 100, 107, 115, 123, 132, 141, 151, 162, 174, 187, 200, 214, 230, 246, 264,
    283, 303, 325, 349, 374, 401, 429, 460, 493, 529, 567, 607, 651, 698, 748, 802, 859, 921, 987, 1058,
    1134, 1215, 1303, 1396, 1496, 1604, 1719, 1842, 1975, 2116, 2268, 2431, 2606, 2793, 2993, 3208, 3438, 3685, 3950, 4233,
    32000,
};

constexpr USHORT kLfoRates[100] = {
    25, 50, 76, 101, 126, 152, 177, 202, 228, 253, 278, 304, 329, 354, 380, 405, 430, 456, 481, 506,
    532, 557, 582, 608, 633, 658, 684, 709, 734, 760, 859, 957, 1056, 1155, 1254, 1353, 1452, 1551, 1650, 1749,
    1848, 1947, 2045, 2144, 2243, 2342, 2441, 2540, 2639, 2738, 2837, 2936, 3035, 3134, 3232, 3331, 3430, 3529, 3628, 3727,
    3826, 3925, 4024, 4123, 4222, 4320, 4419, 4518, 4617, 4716, 4815, 4914, 5013, 5112, 5211, 5310, 5409, 5507, 5606, 5705,
    5804, 5903, 6002, 6101, 6200, 6299, 7060, 7821, 8581, 9342, 10103, 10864, 11625, 12386, 13147, 13908, 14668, 15429, 16190, 16951,
};
// clang-format on

constexpr long double kLn2 = 0.693147180559945309417232121458176568L;

constexpr long double Exp(long double x)
{
    long double sum = 1, term = 1;
    for (int n = 1; n < 40; ++n) {
        term *= x / n;
        sum += term;
    }
    return sum;
}

// Base-2 logarithm: the octave count, then the series of
// atanh((m - 1) / (m + 1)) for the mantissa m in [1, 2).
constexpr long double Log2(long double x)
{
    int octaves = 0;
    while (x >= 2) {
        x /= 2;
        ++octaves;
    }
    const long double y = (x - 1) / (x + 1), y2 = y * y;
    long double sum = 0, power = y;
    for (int n = 1; n < 60; n += 2) {
        sum += power / n;
        power *= y2;
    }
    return octaves + 2 * sum / kLn2;
}

constexpr long Round(long double x) { return x < 0 ? -(long)(-x + 0.5L) : (long)(x + 0.5L); }

constexpr std::array<USHORT, ENV_TIME_TABLE_SIZE> MakeTimeTable()
{
    std::array<USHORT, ENV_TIME_TABLE_SIZE> t{};
    for (ULONG i = 0; i < ENV_TIME_COUNT; ++i) t[i] = kTimes[i];
    t[ENV_TIME_COUNT] = 0;
    for (ULONG i = 0; i < 100; ++i) t[ENV_LFO_RATE_BASE + i] = kLfoRates[i];
    return t;
}

// Rates at the oscillator's own resolution (1/65536) for every step of the
// pitch (1/256 semitone), so that a note octaves below its sample's rate
// keeps its cents: two octaves down an entry still has 15 bits.
constexpr std::array<ULONG, PITCH_STEPS> MakePitchTable()
{
    std::array<ULONG, PITCH_STEPS> t{};
    for (ULONG k = 0; k < PITCH_STEPS; ++k) t[k] = (ULONG)Round(65536 * Exp(kLn2 * k / (long double)PITCH_STEPS));
    return t;
}

constexpr std::array<signed char, 256> MakeLfoWave()
{
    std::array<signed char, 256> w{};
    for (int i = 0; i < 256; ++i) {
        int v = i < 64 ? 2 * i + 1 : i < 128 ? 255 - 2 * i : i < 192 ? -(2 * (i - 128) + 1) : 2 * i - 511;
        w[i] = (signed char)v;
    }
    return w;
}

// The volume curve falls by 255/128 octave per halving of the controller
// value from 127 down to 32 (64 gives -16711680, 32 gives -33423360), then
// flattens toward -65802240 at 1; 0 is the floor -88752946.
constexpr std::array<LONG, 128> MakeVolumeTable()
{
    std::array<LONG, 128> v{};
    constexpr long double kUnit = 65536;
    v[0] = -88752946;
    for (int i = 1; i < 127; ++i) {
        const long double log2v = Log2(i);
        const long double units = i >= 32 ? 255 * (7 - log2v) : 1004.0625L - (1004.0625L - 510) * log2v / 5;
        v[i] = (LONG)-Round(units * kUnit);
    }
    v[127] = 0;
    return v;
}

}  // namespace

const std::array<USHORT, ENV_TIME_TABLE_SIZE> ENV_TIME_TABLE = MakeTimeTable();
const std::array<ULONG, PITCH_STEPS> PITCH_TABLE = MakePitchTable();
const std::array<signed char, 256> LFO_WAVES = MakeLfoWave();
const std::array<LONG, 128> MIDI_VOLUME_TABLE = MakeVolumeTable();

static_assert(MakePitchTable()[0] == 65536 && MakePitchTable()[PITCH_STEPS / 2] == 92682 &&
                  MakePitchTable()[PITCH_STEPS - 1] == 131042,
              "pitch table");
static_assert(MakeVolumeTable()[64] == -16711680 && MakeVolumeTable()[32] == -33423360 &&
                  MakeVolumeTable()[1] == -65802240,
              "volume curve");

ULONG pitch_to_freq(LONG pitch)
{
    constexpr LONG kOctave = PITCH_STEPS;
    if (pitch > 18431) pitch = 18431;
    if (pitch < -18431) pitch = -18431;
    if (pitch >= 0) return PITCH_TABLE[pitch % kOctave] << (pitch / kOctave);
    const LONG octaves = (kOctave - 1 - pitch) / kOctave;
    const ULONG rate = PITCH_TABLE[pitch + kOctave * octaves];
    return (rate + (1u << (octaves - 1))) >> octaves;  // rounded
}
