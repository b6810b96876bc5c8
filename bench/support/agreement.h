// Checks that two engines' outputs agree before they are timed, where the
// engines cannot match sample for sample: the loudness of their blocks rises
// and falls together, or their average spectra have the same shape.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvbench {

// Pearson correlation of two series (over the shorter's length).
inline double Correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    const size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(n);
    mb /= double(n);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// RMS of each block of `block` values of 16-bit samples.
inline std::vector<double> BlockRms(const std::vector<int16_t>& samples, size_t block)
{
    std::vector<double> rms;
    for (size_t i = 0; i + block <= samples.size(); i += block) {
        double e = 0;
        for (size_t k = i; k < i + block; ++k) e += double(samples[k]) * samples[k];
        rms.push_back(std::sqrt(e / double(block)));
    }
    return rms;
}

// The power spectrum of interleaved stereo (left plus right), averaged over
// Hann-windowed frames of n samples (a power of two), in dB, n / 2 bins.
inline std::vector<double> AverageSpectrumDb(const std::vector<int16_t>& stereo, size_t n)
{
    std::vector<double> power(n / 2, 0.0), re(n), im(n);
    size_t frames = 0;
    for (size_t at = 0; 2 * (at + n) <= stereo.size(); at += n, ++frames) {
        for (size_t i = 0; i < n; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
            re[i] = hann * (double(stereo[2 * (at + i)]) + stereo[2 * (at + i) + 1]);
            im[i] = 0;
        }
        // iterative radix-2 FFT
        for (size_t i = 1, j = 0; i < n; ++i) {
            size_t bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        for (size_t len = 2; len <= n; len <<= 1) {
            const double a = -2 * M_PI / double(len);
            for (size_t i = 0; i < n; i += len)
                for (size_t k = 0; k < len / 2; ++k) {
                    const double wr = std::cos(a * double(k)), wi = std::sin(a * double(k));
                    const size_t p = i + k, q = p + len / 2;
                    const double tr = re[q] * wr - im[q] * wi, ti = re[q] * wi + im[q] * wr;
                    re[q] = re[p] - tr;
                    im[q] = im[p] - ti;
                    re[p] += tr;
                    im[p] += ti;
                }
        }
        for (size_t k = 0; k < n / 2; ++k) power[k] += re[k] * re[k] + im[k] * im[k];
    }
    for (double& p : power) p = 10 * std::log10(p / double(frames ? frames : 1) + 1.0);
    return power;
}

}  // namespace tvbench
