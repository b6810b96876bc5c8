#!/usr/bin/env python3
"""Writes the WAV files that `tvsim play` is tested with into OUTDIR: the wave
fixtures of tests/data/wave/make_fixtures.py (seeded tones and noise written
by Python's wave module), and the six-channel one again as a
WAVE_FORMAT_EXTENSIBLE file (front left, right, centre, LFE, back left,
right: mask 0x3F), as a program that plays six channels hands it over.

  make_fixtures.py OUTDIR

  s16_48k.wav, s16_44k.wav, u8_11k.wav, s16_6ch_48k.wav   see tests/data/wave/make_fixtures.py
  s16_6ch_48k_ext.wav                                     s16_6ch_48k.wav, extensible
  s16_32k.wav, s16_22k.wav, s16_96k.wav                   noise at 32, 22.05 and 96 kHz, lengths that end
                                                          inside a buffer and a card period
  s16_mono_48k.wav                                        a plain mono tone
  s16_mono_fc_48k.wav                                     the same, extensible, mask 0x4 (front centre)
  s16_c_lfe_48k.wav                                       a stereo tone, extensible, mask 0xC (centre, LFE)
  s16_4ch_48k.wav                                         a plain four-channel tone (quad by default)
  s16_side_48k.wav                                        s16_6ch_48k.wav, extensible, mask 0x60F (5.1 with
                                                          side speakers)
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
    maker = os.path.join(HERE, "..", "card", "make_wav.py")
    made = [
        ("s16_32k.wav", "--rate 32000 --channels 2 --frames 16077 --kind noise --seed 5 --level 0.3"),
        ("s16_22k.wav", "--rate 22050 --channels 2 --frames 11102 --kind noise --seed 6 --level 0.3"),
        ("s16_96k.wav", "--rate 96000 --channels 2 --frames 48077 --kind noise --seed 7 --level 0.3"),
        ("s16_mono_48k.wav", "--rate 48000 --channels 1 --frames 4800 --kind tone --seed 8"),
        ("s16_2ch_48k.wav", "--rate 48000 --channels 2 --frames 4800 --kind tone --seed 9"),
        ("s16_4ch_48k.wav", "--rate 48000 --channels 4 --frames 4800 --kind tone --seed 10"),
    ]
    for name, args in made:
        subprocess.run([sys.executable, maker, os.path.join(out, name)] + args.split(), check=True)
    extensible(os.path.join(out, "s16_mono_48k.wav"), os.path.join(out, "s16_mono_fc_48k.wav"), 0x4)
    extensible(os.path.join(out, "s16_2ch_48k.wav"), os.path.join(out, "s16_c_lfe_48k.wav"), 0xC)
    extensible(os.path.join(out, "s16_6ch_48k.wav"), os.path.join(out, "s16_side_48k.wav"), 0x60F)


if __name__ == "__main__":
    main()
