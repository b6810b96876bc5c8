#!/usr/bin/env python3
"""Pitch of stretches of a WAV file by DFT (numpy), against the frequencies
expected: usage  sink_pitch.py FILE START:END:HZ ...  (START and END in
sample frames). For each stretch, the strongest component of the mono mix
(Hann window, zero-padded to 2^20 points) within 7 % of HZ; prints one line
per stretch and exits 1 when any is off by more than 0.5 % or the stretch
is silent."""
import sys
import wave

import numpy as np


def main(path, stretches):
    with wave.open(path, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    if width != 2:
        print("%s: not 16-bit" % path)
        return 1
    mono = data.reshape(-1, channels).astype(np.float64).mean(axis=1)
    bad = 0
    for text in stretches:
        start, end, hz = text.split(":")
        start, end, hz = int(start), int(end), float(hz)
        x = mono[start:end]
        if len(x) < 1024 or np.max(np.abs(x)) < 100:
            print("%s: silent or short (%d frames)" % (text, len(x)))
            bad += 1
            continue
        n = 1 << 20
        spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
        freqs = np.fft.rfftfreq(n, 1.0 / rate)
        band = (freqs >= hz * 0.93) & (freqs <= hz * 1.07)
        peak = freqs[band][np.argmax(spectrum[band])]
        off = abs(peak - hz) / hz
        print("%s: %.2f Hz (%.3f %%)" % (text, peak, off * 100))
        bad += off > 0.005
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
