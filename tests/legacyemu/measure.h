// Measurements on rendered audio: DFT peak frequency, levels, envelopes and
// the rate of a slow modulation.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace measure {

using Complex = std::complex<double>;

// One side of interleaved stereo as doubles, frames [from, from + count).
inline std::vector<double> Side(const std::vector<short>& stereo, int side, int from, int count)
{
    std::vector<double> x(count);
    for (int i = 0; i < count; ++i) x[i] = stereo[2 * (from + i) + side];
    return x;
}

inline void Fft(std::vector<Complex>& a)
{
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        Complex w = std::polar(1.0, -2 * M_PI / len);
        for (size_t i = 0; i < n; i += len) {
            Complex wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                Complex u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Frequency of the strongest component in [lo, hi] Hz: Hann window, DFT
// (x.size() a power of two), parabolic interpolation of the log magnitude.
inline double PeakFrequency(std::vector<double> x, double rate, double lo, double hi)
{
    size_t n = x.size();
    double mean = 0;
    for (double v : x) mean += v / n;
    std::vector<Complex> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = (x[i] - mean) * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    Fft(a);
    size_t first = std::max<size_t>(1, (size_t)(lo * n / rate)),
           last = std::min(n / 2 - 1, (size_t)(hi * n / rate) + 1);
    size_t best = first;
    for (size_t k = first; k <= last; ++k) {
        if (std::abs(a[k]) > std::abs(a[best])) best = k;
    }
    double l = std::log(std::abs(a[best - 1]) + 1e-9), c = std::log(std::abs(a[best]) + 1e-9),
           r = std::log(std::abs(a[best + 1]) + 1e-9);
    double d = 0.5 * (l - r) / (l - 2 * c + r);
    return (best + d) * rate / n;
}

inline double Rms(const std::vector<double>& x)
{
    double sum = 0;
    for (double v : x) sum += v * v;
    return x.empty() ? 0 : std::sqrt(sum / x.size());
}

inline double Db(double ratio) { return 20 * std::log10(ratio); }

// Complex demodulation at a tone of exactly `period` frames: one value per
// period, whose magnitude follows the amplitude and whose angle the phase.
inline std::vector<Complex> Demodulate(const std::vector<double>& x, int period)
{
    std::vector<Complex> out;
    for (size_t b = 0; b + period <= x.size(); b += period) {
        Complex sum = 0;
        for (int i = 0; i < period; ++i) sum += x[b + i] * std::polar(1.0, -2 * M_PI * i / period);
        out.push_back(sum / (double)period);
    }
    return out;
}

// RMS per block of `block` frames.
inline std::vector<double> Envelope(const std::vector<double>& x, int block)
{
    std::vector<double> out;
    for (size_t b = 0; b + block <= x.size(); b += block)
        out.push_back(Rms(std::vector<double>(x.begin() + b, x.begin() + b + block)));
    return out;
}

// Time in blocks (interpolated) at which the envelope first falls below
// `level`, searching from block `from`; -1 if it never does.
inline double FallTime(const std::vector<double>& env, size_t from, double level)
{
    for (size_t i = from + 1; i < env.size(); ++i) {
        if (env[i] < level) {
            double a = Db(env[i - 1] + 1e-9), b = Db(env[i] + 1e-9), t = Db(level);
            return i - 1 + (a - t) / (a - b);
        }
    }
    return -1;
}

// Largest power of two not above n.
inline size_t PowerOfTwoBelow(size_t n)
{
    size_t p = 1;
    while (p * 2 <= n) p *= 2;
    return p;
}

}  // namespace measure
