#!/usr/bin/env python3
"""Checks that a stereo 16-bit WAV file holds two tones without a gap: from
the sample before the first non-zero one, COUNT samples of the left channel
equal round(A0 sin(2 pi F0 n / 48000)) and of the right round(A1 sin(...)).
usage: check_asio_sink.py FILE F0 A0 F1 A1 COUNT"""
import sys
import wave

import numpy as np


def main(path, f0, a0, f1, a1, count):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 2 or w.getsampwidth() != 2 or w.getframerate() != 48000:
            print("not 48 kHz 16-bit stereo")
            return 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
    nonzero = np.flatnonzero(data[:, 0])
    if nonzero.size == 0:
        print("silence")
        return 1
    start = max(int(nonzero[0]) - 1, 0)
    n = np.arange(count)
    want = [np.rint(a * np.sin(2 * np.pi * f * n / 48000.0)).astype(np.int64) for f, a in ((f0, a0), (f1, a1))]
    got = data[start:start + count].astype(np.int64)
    if got.shape[0] < count:
        print("only %d of %d samples from %d" % (got.shape[0], count, start))
        return 1
    for ch in range(2):
        bad = np.flatnonzero(got[:, ch] != want[ch])
        if bad.size:
            print("channel %d differs first at sample %d (of %d from %d): %d, not %d"
                  % (ch, bad[0], count, start, got[bad[0], ch], want[ch][bad[0]]))
            return 1
    print("%d samples of both tones from frame %d" % (count, start))
    return 0


if __name__ == "__main__":
    a = sys.argv[1:]
    sys.exit(main(a[0], float(a[1]), float(a[2]), float(a[3]), float(a[4]), int(a[5])))
