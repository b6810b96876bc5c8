#!/usr/bin/env python3
"""Writes the WAV files that `tvsim play` is tested with into OUTDIR: the wave
fixtures of tests/data/wave/make_fixtures.py (seeded tones and noise written
by Python's wave module), and the six-channel one again as a
WAVE_FORMAT_EXTENSIBLE file (front left, right, centre, LFE, back left,
right: mask 0x3F), as a program that plays six channels hands it over.

  make_fixtures.py OUTDIR

  s16_48k.wav, s16_44k.wav, u8_11k.wav, s16_6ch_48k.wav   see tests/data/wave/make_fixtures.py
  s16_6ch_48k_ext.wav                                     s16_6ch_48k.wav, extensible
"""
import os
import struct
import subprocess
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
PCM_SUBFORMAT = bytes.fromhex("0100000000001000800000aa00389b71")


def extensible(src, dst, mask):
    with wave.open(src, "rb") as w:
        ch, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        frames = w.readframes(w.getnframes())
    block = ch * width
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, ch, rate, rate * block, block, width * 8, 22, width * 8, mask)
    fmt += PCM_SUBFORMAT
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
    if len(frames) & 1:
        body += b"\0"
    with open(dst, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def main():
    out = sys.argv[1]
    subprocess.run([sys.executable, os.path.join(HERE, "..", "wave", "make_fixtures.py"), out], check=True)
    extensible(os.path.join(out, "s16_6ch_48k.wav"), os.path.join(out, "s16_6ch_48k_ext.wav"), 0x3F)


if __name__ == "__main__":
    main()
