#!/usr/bin/env python3
"""The bass-management low-pass by scipy: for each crossover frequency
given, the cascade of two first-order RC low-passes (time constant
1 / (f * 0.75 * 6.323185308)) made digital by the bilinear transform at
48 kHz, and its gain at 20 Hz and at 1 kHz. One line per frequency:
f b0 b1 b2 a1 a2 |H(20)| |H(1000)| (the transfer function's own
coefficients, a0 = 1).
usage: bass_reference.py F..."""
import sys

import numpy as np
from scipy import signal

FS = 48000
for arg in sys.argv[1:]:
    f = float(arg)
    tau = 1.0 / (f * 0.75 * 6.323185308)
    b1, a1 = signal.bilinear([1.0], [tau, 1.0], FS)
    b = np.polymul(b1, b1)
    a = np.polymul(a1, a1)
    _, h = signal.freqz(b, a, worN=[20.0, 1000.0], fs=FS)
    print(" ".join(repr(float(v)) for v in [f, b[0], b[1], b[2], a[1], a[2], abs(h[0]), abs(h[1])]))
