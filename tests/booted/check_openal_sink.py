#!/usr/bin/env python3
"""Checks that a 48 kHz 16-bit WAV file holds the given tones: over the
frames from the first non-zero one, the spectrum's strongest peak lies
within 3 Hz of one of the frequencies, and each frequency's peak reaches a
hundredth of the strongest (-40 dB: the sources play at different
distances). A frequency given as FREQUENCY=AMPLITUDE also has its peak
within 1 dB of the amplitude's share of the first such frequency's peak.
usage: check_openal_sink.py FILE FREQUENCY[=AMPLITUDE]..."""
import math
import sys
import wave

import numpy as np


def main(path, frequencies):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getframerate() != 48000:
            print("not 48 kHz 16-bit")
            return 1
        channels = w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, channels)
    mono = data.astype(np.float64).sum(axis=1)
    nonzero = np.flatnonzero(mono)
    if nonzero.size == 0:
        print("silence")
        return 1
    part = mono[nonzero[0]:nonzero[-1] + 1]
    spectrum = np.abs(np.fft.rfft(part * np.hanning(part.size)))
    hz = np.fft.rfftfreq(part.size, 1.0 / 48000)
    strongest = hz[np.argmax(spectrum)]
    top = spectrum.max()
    reference = None
    for f, amplitude in frequencies:
        near = spectrum[np.abs(hz - f) <= 3.0]
        level = near.max() / top if near.size else 0.0
        print("%g Hz: %.3f of the strongest peak (%g Hz), %d frames" % (f, level, strongest, part.size))
        if level < 0.01:
            return 1
        if amplitude is None:
            continue
        if reference is None:
            reference = (level, amplitude)
            continue
        measured = 20 * math.log10(level / reference[0])
        wanted = 20 * math.log10(amplitude / reference[1])
        print("%g Hz: %+.2f dB against the first, %+.2f dB wanted" % (f, measured, wanted))
        if abs(measured - wanted) > 1.0:
            return 1
    if min(abs(strongest - f) for f, _ in frequencies) > 3.0:
        print("the strongest peak is at %g Hz" % strongest)
        return 1
    return 0


if __name__ == "__main__":
    tones = []
    for a in sys.argv[2:]:
        f, _, amplitude = a.partition("=")
        tones.append((float(f), float(amplitude) if amplitude else None))
    sys.exit(main(sys.argv[1], tones))
