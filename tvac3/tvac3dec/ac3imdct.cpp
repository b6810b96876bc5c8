// A/52 decoder: the inverse transform of one channel's block, by a complex
// FFT between pre- and post-twiddles, into the canonical form that lets
// blocks of either length be summed before one windowing.
#include "ac3stages.h"

#include "ac3tables.h"

namespace a52 {

namespace {

// In-place complex inverse FFT of 64 or 128 points (bits 6 or 7).
void InverseFft(double* re, double* im, int bits)
{
    const int n = 1 << bits;
    for (int i = 0; i < n; i++) {
        int j = tab::bitrevary[i] >> (7 - bits);
        if (j > i) {
            double t = re[i]; re[i] = re[j]; re[j] = t;
            t = im[i]; im[i] = im[j]; im[j] = t;
        }
    }
    // Radix-4 first stage: two radix-2 stages fused.
    for (int i = 0; i < n; i += 4) {
        double ar = re[i] + re[i + 1], ai = im[i] + im[i + 1];
        double br = re[i] - re[i + 1], bi = im[i] - im[i + 1];
        double cr = re[i + 2] + re[i + 3], ci = im[i + 2] + im[i + 3];
        double dr = re[i + 2] - re[i + 3], di = im[i + 2] - im[i + 3];
        // d times +j
        re[i] = ar + cr; im[i] = ai + ci;
        re[i + 2] = ar - cr; im[i + 2] = ai - ci;
        re[i + 1] = br - di; im[i + 1] = bi + dr;
        re[i + 3] = br + di; im[i + 3] = bi - dr;
    }
    for (int len = 8; len <= n; len <<= 1) {
        const int half = len >> 1, step = 128 / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < half; k++) {
                double wr = tab::brxcos[k * step], wi = tab::brxsin[k * step];
                int a = i + k, b = a + half;
                double tr = re[b] * wr - im[b] * wi;
                double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr; im[b] = im[a] - ti;
                re[a] += tr; im[a] += ti;
            }
        }
    }
}

// The 512-sample transform of 256 coefficients.
void TransformLong(const double* x, double* t)
{
    double re[128], im[128];
    for (int k = 0; k < 128; k++) {
        double xr = x[255 - 2 * k], xi = x[2 * k];
        re[k] = xr * tab::zcos1[k] - xi * tab::zsin1[k];
        im[k] = xi * tab::zcos1[k] + xr * tab::zsin1[k];
    }
    InverseFft(re, im, 7);
    double yr[128], yi[128];
    for (int n = 0; n < 128; n++) {
        yr[n] = re[n] * tab::zcos1[n] - im[n] * tab::zsin1[n];
        yi[n] = im[n] * tab::zcos1[n] + re[n] * tab::zsin1[n];
    }
    for (int n = 0; n < 64; n++) {
        t[2 * n] = -yi[64 + n];
        t[2 * n + 1] = yr[63 - n];
        t[128 + 2 * n] = -yr[64 + n];
        t[129 + 2 * n] = yi[63 - n];
    }
}

// Two 256-sample transforms of the even and odd coefficients.
void TransformShort(const double* x, double* t)
{
    double re[64], im[64];
    double yr[2][64], yi[2][64];
    for (int h = 0; h < 2; h++) {
        for (int k = 0; k < 64; k++) {
            double xr = x[2 * (127 - 2 * k) + h], xi = x[2 * (2 * k) + h];
            re[k] = xr * tab::zcos2[k] - xi * tab::zsin2[k];
            im[k] = xi * tab::zcos2[k] + xr * tab::zsin2[k];
        }
        InverseFft(re, im, 6);
        for (int n = 0; n < 64; n++) {
            yr[h][n] = re[n] * tab::zcos2[n] - im[n] * tab::zsin2[n];
            yi[h][n] = im[n] * tab::zcos2[n] + re[n] * tab::zsin2[n];
        }
    }
    for (int n = 0; n < 64; n++) {
        t[2 * n] = -yi[0][n];
        t[2 * n + 1] = yr[0][63 - n];
        t[128 + 2 * n] = -yr[1][n];
        t[129 + 2 * n] = yi[1][63 - n];
    }
}

}  // namespace

void Imdct(const double* coef, bool shortBlocks, double* t)
{
    if (shortBlocks) TransformShort(coef, t);
    else TransformLong(coef, t);
}

}  // namespace a52
