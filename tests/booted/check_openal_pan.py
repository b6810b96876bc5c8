#!/usr/bin/env python3
"""Checks that the card's output of `tvsim openal-demo` pans and fades the
moving source: read with Python's wave module, from the first frame that is
not silent, position k holds STEP frames (250 ms at 48 kHz) of the source at
x = k - 4 m, half a metre in front of the listener. Over the middle half of
each position: at 4 m left the left channel is at least 6 dB above the
right, at 4 m right the reverse, and at 0.5 m (straight ahead) the source is
at least 6 dB louder, both channels together, than at either 4 m position.
Both channels' power together follows OpenAL's inverse distance clamped
model (reference distance 1, rolloff 1: 20 log10(1 / max(d, 1)) dB) at every
position, within TOLERANCE dB of it, taken against the position straight
ahead: the panner spreads the same power over its routes wherever the
source is, so the output's level is the distance's alone.
usage: check_openal_pan.py OUT.wav"""
import math
import sys
import wave

import numpy as np

STEP = 12000
POSITIONS = 9
LEFT, AHEAD, RIGHT = 0, 4, 8
MARGIN = 6.0
TOLERANCE = 0.25
AHEAD_Z = 0.5


def db(power):
    # decibels of full scale, for a mean square of 16-bit samples
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def main(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getframerate() != 48000 or w.getnchannels() != 2:
            print("not 48 kHz 16-bit stereo")
            return 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.float64)
    sounding = np.flatnonzero(np.abs(data).sum(axis=1))
    if sounding.size == 0:
        print("silence")
        return 1
    first = sounding[0]
    if data.shape[0] < first + POSITIONS * STEP:
        print("%d frames from the first sound, %d wanted" % (data.shape[0] - first, POSITIONS * STEP))
        return 1
    levels = []  # (left dB, right dB, both dB) per position
    for k in range(POSITIONS):
        part = data[first + k * STEP + STEP // 4:first + k * STEP + 3 * STEP // 4]
        power = (part ** 2).mean(axis=0)
        levels.append((db(power[0]), db(power[1]), db(power.sum())))
        print("x %+d m: left %6.1f dBFS, right %6.1f dBFS, both %6.1f dBFS" % ((k - 4,) + levels[-1]))
    ok = True
    if not levels[LEFT][0] - levels[LEFT][1] >= MARGIN:
        print("at 4 m left the left channel is not %g dB above the right" % MARGIN)
        ok = False
    if not levels[RIGHT][1] - levels[RIGHT][0] >= MARGIN:
        print("at 4 m right the right channel is not %g dB above the left" % MARGIN)
        ok = False
    for far in (LEFT, RIGHT):
        if not levels[AHEAD][2] - levels[far][2] >= MARGIN:
            print("at 0.5 m the source is not %g dB louder than at x %+d m" % (MARGIN, far - 4))
            ok = False
    for k in range(POSITIONS):
        d = math.hypot(k - 4, AHEAD_Z)
        want = 20 * math.log10(1 / max(d, 1.0))
        got = levels[k][2] - levels[AHEAD][2]
        print("x %+d m, %.2f m away: %+.2f dB against straight ahead, the model %+.2f dB" % (k - 4, d, got, want))
        if abs(got - want) > TOLERANCE:
            print("at x %+d m the level is %.2f dB from the inverse distance model" % (k - 4, got - want))
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
