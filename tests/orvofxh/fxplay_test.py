#!/usr/bin/env python3
"""tvsim fx: the effects plug-in host of the booted default machine from the
command line. `fx list` shows the card's engine and the gain/echo test
plug-in of the machine's registry; `fx play` plays each fixture through the
gain/echo plug-in at its defaults (gain 0.8, 25 ms, feedback 0.4) on the
card's engine, and the card's sink is the fixture through the effect as
scipy's lfilter computes it, within one step of the sample width
(tests/platform/hw/checkwav.py echo); `tvsim play` of the same fixture,
with no plug-in loaded, gives it back unchanged. A class the registry does
not list, or text that is no class id, is refused.
usage: fxplay_test.py RUN32 TVSIM SCRATCH"""
import os
import subprocess
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MAKE_WAV = os.path.join(SOURCE, "tests", "data", "card", "make_wav.py")
CHECKWAV = os.path.join(SOURCE, "tests", "platform", "hw", "checkwav.py")
GAINECHO = "{9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}"
# The plug-in's defaults; the delay in frames at 48 kHz, rounded.
GAIN, DELAY_MS, FEEDBACK = 0.8, 25.0, 0.4
DELAY = int(DELAY_MS * 48000 / 1000 + 0.5)

FIXTURES = [
    ("noise_s16.wav", ["--channels", "2", "--bits", "16", "--frames", "14400", "--kind", "noise", "--seed", "11"]),
    ("tone_mono.wav", ["--channels", "1", "--bits", "16", "--frames", "9600", "--kind", "tone", "--seed", "2"]),
    ("noise_u8.wav", ["--channels", "2", "--bits", "8", "--frames", "9600", "--kind", "noise", "--seed", "12"]),
]


def tvsim(run32, prog, *args):
    return subprocess.run(["sh", run32, prog] + list(args), capture_output=True, text=True, timeout=300)


def check(*args):
    r = subprocess.run([sys.executable, CHECKWAV] + list(args), capture_output=True, text=True)
    assert r.returncode == 0, (args, r.stdout)


def main(run32, prog, scratch):
    os.makedirs(scratch, exist_ok=True)
    r = tvsim(run32, prog, "fx", "list")
    assert r.returncode == 0, r.stderr
    assert "engine: Software card effects engine" in r.stdout, r.stdout
    assert "plug-in %s: Gain/echo" % GAINECHO in r.stdout, r.stdout

    for name, args in FIXTURES:
        src = os.path.join(scratch, name)
        subprocess.run([sys.executable, MAKE_WAV, src] + args, check=True)
        out = os.path.join(scratch, "fx-" + name)
        r = tvsim(run32, prog, "fx", "play", GAINECHO, src, out)
        assert r.returncode == 0, (name, r.stderr)
        assert "loaded %s on the Software card effects engine" % GAINECHO in r.stdout, r.stdout
        check("echo", out, src, str(GAIN), str(DELAY), str(FEEDBACK), "0")
        plain = os.path.join(scratch, "plain-" + name)
        r = tvsim(run32, prog, "play", src, plain)
        assert r.returncode == 0, (name, r.stderr)
        check("equal", plain, src, "0")

    src = os.path.join(scratch, FIXTURES[0][0])
    r = tvsim(run32, prog, "fx", "play", "{9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B02}", src, os.path.join(scratch, "x.wav"))
    assert r.returncode == 1 and "does not load" in r.stderr, (r.returncode, r.stderr)
    r = tvsim(run32, prog, "fx", "play", "gain", src, os.path.join(scratch, "x.wav"))
    assert r.returncode == 1 and "not a class id" in r.stderr, (r.returncode, r.stderr)
    print("tvsim fx: %d fixtures through the gain/echo plug-in" % len(FIXTURES))


if __name__ == "__main__":
    main(*sys.argv[1:4])
