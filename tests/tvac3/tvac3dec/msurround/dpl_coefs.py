#!/usr/bin/env python3
"""Recomputes the matrix decoder's filter and smoother designs with scipy.

Writes one line per rate and set: "<rate> <name> <values...>", biquads as
a1 a2 b0 b1 b2, smoothers as gain decay (y = decay*y + gain*x).
"""
import math
import sys

from scipy import signal

RATES = (48000, 44100, 32000, 22050)


def biquad(b, a):
    return [a[1], a[2], b[0], b[1], b[2]]


def smoother(seconds, fs):
    decay = math.exp(-1.0 / (seconds * fs))
    return [1.0 - decay, decay]


def main(path):
    lines = []
    for fs in RATES:
        sets = {
            # side chain: 200 Hz Butterworth high-pass, 200-5000 Hz band-pass
            "hp": biquad(*signal.butter(2, 200, "highpass", fs=fs)),
            "bp": biquad(*signal.butter(1, [200, 5000], "bandpass", fs=fs)),
            # surround: 7 kHz Butterworth low-pass
            "slp": biquad(*signal.butter(2, 7000, "lowpass", fs=fs)),
            # envelope followers 3 ms, slow dominance 175 ms, fast 1.5 ms
            "pow": smoother(0.003, fs),
            "slowdom": smoother(0.175, fs),
            "fastdom": smoother(0.0015, fs),
            # autobalance hold: 7.5 s
            "abaldelay": [7.5 * fs],
        }
        for name, values in sets.items():
            lines.append(" ".join([str(fs), name] + [repr(float(v)) for v in values]))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
