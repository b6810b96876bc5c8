#!/usr/bin/env python3
"""tvsim play: a 48 kHz 16-bit stereo file played from user mode through the
booted audio driver comes out of the software card unchanged, read back by
Python's own wave module; a file that is not PCM WAV is refused.
usage: play_test.py RUN32 TVSIM SCRATCH"""
import math
import os
import struct
import subprocess
import sys
import wave


def write_tones(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(
            struct.pack("<hh", int(8000 * math.sin(2 * math.pi * 440 * i / 48000)),
                        int(-6000 * math.sin(2 * math.pi * 661 * i / 48000))) for i in range(frames)))


def main(run32, tvsim, scratch):
    os.makedirs(scratch, exist_ok=True)
    src = os.path.join(scratch, "in.wav")
    out = os.path.join(scratch, "out.wav")
    write_tones(src, 30000)  # not a whole number of buffers or card periods
    r = subprocess.run(["sh", run32, tvsim, "play", src, out], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr
    with wave.open(src) as a, wave.open(out) as b:
        assert (b.getnchannels(), b.getsampwidth(), b.getframerate()) == (2, 2, 48000), b.getparams()
        x = a.readframes(a.getnframes())
        y = b.readframes(b.getnframes())
    assert y[:len(x)] == x, "the card's output differs from the file"
    # After the stream the card plays silence until the machine stops.
    assert y[len(x):] == bytes(len(y) - len(x)), "sound after the end of the file"

    bad = os.path.join(scratch, "bad.wav")
    with open(bad, "wb") as f:
        f.write(b"RIFF\x04\x00\x00\x00WAVX")
    r = subprocess.run(["sh", run32, tvsim, "play", bad, out], capture_output=True, text=True, timeout=240)
    assert r.returncode == 1 and "not a PCM WAV file" in r.stderr, (r.returncode, r.stderr)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
