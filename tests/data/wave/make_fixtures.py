#!/usr/bin/env python3
"""Writes the wave miniports' WAV fixtures into OUTDIR with Python's own wave
module (through tests/data/card/make_wav.py): a tone or seeded noise in each
format the wave filter serves.

  make_fixtures.py OUTDIR

  s16_48k.wav      16-bit stereo 48,000 Hz tone       (the card's own rate: played byte for byte)
  s16_44k.wav      16-bit stereo 44,100 Hz noise      (through the card's converter)
  u8_11k.wav       8-bit mono 11,025 Hz noise         (through the card's converter)
  s16_6ch_48k.wav  16-bit six channels 48,000 Hz tone (the six-channel sink)
"""
import os
import subprocess
import sys

FIXTURES = [
    ("s16_48k.wav", "--rate 48000 --channels 2 --bits 16 --frames 24000 --kind tone --seed 1"),
    ("s16_44k.wav", "--rate 44100 --channels 2 --bits 16 --frames 11025 --kind noise --seed 2 --level 0.3"),
    ("u8_11k.wav", "--rate 11025 --channels 1 --bits 8 --frames 5513 --kind noise --seed 3 --level 0.3"),
    ("s16_6ch_48k.wav", "--rate 48000 --channels 6 --bits 16 --frames 9600 --kind tone --seed 4"),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "card", "make_wav.py")
    for name, args in FIXTURES:
        subprocess.run([sys.executable, maker, os.path.join(out, name)] + args.split(), check=True)


if __name__ == "__main__":
    main()
