#!/usr/bin/env python3
"""tvsim play plays every valid file whole, at every rate the card plays.

Rates: a 2 s stereo chirp (100 Hz up to 0.4 of the rate) at each rate comes
out of the card 96,000 frames long, to the frame (2 s end on a card period
at every rate, so nothing but the file's own length is allowed), and
matches scipy's polyphase resampling of the file over its whole length, its
last frames included (checkwav.py resample ... whole: 50 dB below 0.9 of
the lower Nyquist frequency, and each stretch of 1,024 frames 40 dB below
the whole's level); the 48 kHz file sample for sample.

Short files: 1, 37 and 200 frames at 8, 11.025 and 22.05 kHz, mono and
stereo, 8- and 16-bit (seeded noise), the committed 37-frame fixture
tests/data/wtman/stereo8.wav, and files that end inside a card period
(49,237 and 48,001 frames at 48 kHz, 45,247 at 44.1 kHz), play; the card's
output is the file's length at 48 kHz, no more (no rest of a period): the
frames whose time lies within the file, its length times 48,000 / its rate
rounded up, as scipy's polyphase resampling gives; and it holds the file,
each channel against scipy's resampling (checkwav.py short: a few frames
are too few for the band filter of the long check), a 48 kHz file sample
for sample.
usage: play_rates_test.py RUN32 TVSIM"""
import math
import os
import re
import subprocess
import sys
import wave

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "platform", "hw"))
import checkwav  # noqa: E402
from fresh import fresh_folder  # noqa: E402

# The rates the software card's wave streams take (platform/hw's device caps).
RATES = (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000)
SINK_RATE = 48000
# Short files: frames, rate, channels, bits.
SHORT = [(frames, rate, channels, bits)
         for frames in (1, 37, 200) for rate in (8000, 11025, 22050) for channels in (1, 2) for bits in (8, 16)]
SHORT += [(49237, 48000, 2, 16), (48001, 48000, 1, 16), (45247, 44100, 2, 16)]


def chirp(path, rate, frames):
    """A stereo linear chirp from 100 Hz to 0.4 of the rate, the right
    channel at 0.8 of the left's level, 16-bit."""
    top, seconds = 0.4 * rate, frames / rate
    samples = []
    for n in range(frames):
        t = n / rate
        v = 0.5 * math.sin(2 * math.pi * (100 * t + (top - 100) * t * t / (2 * seconds)))
        samples += [round(v * 32767), round(0.8 * v * 32767)]
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(s.to_bytes(2, "little", signed=True) for s in samples))


def play(run32, tvsim, src, out):
    """Plays src into out; the frames out holds, as the command says and as
    Python's wave module reads them."""
    r = subprocess.run(["sh", run32, tvsim, "play", src, out], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, (src, r.stderr)
    m = re.search(r"wrote .*: (\d+) frames \(2 channels, 16-bit, 48000 Hz\)", r.stdout)
    assert m, (src, r.stdout)
    with wave.open(out) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, SINK_RATE, 2), (src, w.getparams())
        assert w.getnframes() == int(m.group(1)), (src, r.stdout, w.getnframes())
        return w.getnframes()


def check_rates(run32, tvsim, scratch):
    for rate in RATES:
        src = os.path.join(scratch, "chirp-%d.wav" % rate)
        out = os.path.join(scratch, "out-chirp-%d.wav" % rate)
        chirp(src, rate, 2 * rate)
        print("chirp at %d Hz" % rate, flush=True)
        frames = play(run32, tvsim, src, out)
        assert frames == 2 * SINK_RATE, (rate, frames)
        if rate == SINK_RATE:
            checkwav.equal(out, src)
        else:
            checkwav.resample(out, src, 0, "whole")


def check_short(run32, tvsim, scratch):
    cases = []
    for frames, rate, channels, bits in SHORT:
        src = os.path.join(scratch, "short-%d-%d-%d-%d.wav" % (frames, rate, channels, bits))
        subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "data", "card", "make_wav.py"), src,
                        "--rate", str(rate), "--channels", str(channels), "--bits", str(bits), "--frames",
                        str(frames), "--kind", "noise", "--seed", str(frames + channels), "--level", "0.5"],
                       check=True)
        cases.append((src, frames, rate))
    cases.append((os.path.join(SOURCE, "tests", "data", "wtman", "stereo8.wav"), 37, 11025))
    for src, frames, rate in cases:
        with wave.open(src) as w:
            assert (w.getnframes(), w.getframerate()) == (frames, rate), src
        out = os.path.join(scratch, "out-" + os.path.basename(src))
        print(os.path.basename(src), flush=True)
        got = play(run32, tvsim, src, out)
        want = -(-frames * SINK_RATE // rate)
        assert got == want, (src, got, want)
        if rate == SINK_RATE:
            checkwav.equal(out, src)
        else:
            checkwav.short(out, src)


def main(run32, tvsim, scratch):
    check_rates(run32, tvsim, scratch)
    check_short(run32, tvsim, scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_play_rates") as folder:
        main(*sys.argv[1:3], folder)
