#!/usr/bin/env python3
"""Writes a deterministic WAV fixture for the software card's tests with
Python's own wave module: a tone (a different frequency per channel), or
seeded noise, at any rate, 8 or 16 bits, 1 to 6 channels.

  make_wav.py OUT.wav --rate 48000 --channels 2 --bits 16 --frames 24000
              [--kind tone|noise] [--seed 1] [--level 0.5]
"""
import argparse
import math
import random
import struct
import wave


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--rate", type=int, default=48000)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--bits", type=int, choices=(8, 16), default=16)
    p.add_argument("--frames", type=int, default=24000)
    p.add_argument("--kind", choices=("tone", "noise"), default="tone")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--level", type=float, default=0.5)
    a = p.parse_args()
    rng = random.Random(a.seed)
    samples = []
    for n in range(a.frames):
        for c in range(a.channels):
            if a.kind == "tone":
                freq = 440.0 * (c + 1) + 60.0 * a.seed
                v = a.level * math.sin(2 * math.pi * freq * n / a.rate)
            else:
                v = a.level * (2 * rng.random() - 1)
            samples.append(v)
    with wave.open(a.out, "wb") as w:
        w.setnchannels(a.channels)
        w.setsampwidth(a.bits // 8)
        w.setframerate(a.rate)
        if a.bits == 16:
            w.writeframes(struct.pack("<%dh" % len(samples), *(int(round(v * 32767)) for v in samples)))
        else:
            w.writeframes(bytes(int(round(v * 127)) + 128 for v in samples))


if __name__ == "__main__":
    main()
