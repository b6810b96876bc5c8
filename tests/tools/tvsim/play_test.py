#!/usr/bin/env python3
"""tvsim play: each wave fixture (tests/data/play/make_fixtures.py) played
from user mode through the booted audio driver comes out of the software
card as Python reads it: 48 kHz files unchanged, other rates against scipy's
polyphase resampling (tests/platform/hw/checkwav.py) over their whole
length, first frame to last, the six-channel extensible file in a
six-channel sink, and each speaker layout on the speakers its mask (or the
default mask for its channels) names; a layout the card has no speakers for
is refused with a message that names its mask. The command's account says
that every buffer came back and the stream's position reached the file's
length, also with --realtime (the machine on real time). Files that are not
8- or 16-bit PCM WAV are refused with exit status 1.
usage: play_test.py RUN32 TVSIM SCRATCH"""
import os
import re
import struct
import subprocess
import sys
import wave

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "platform", "hw"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "driver", "miniport", "wave"))
import checkwav  # noqa: E402
import sinkcheck  # noqa: E402

# Played file, the fixture Python's wave module reads for it, the check (or
# for each sink channel the fixture channel it holds, -1 silence), the sink's
# channels.
CASES = [
    ("s16_48k.wav", "s16_48k.wav", "equal", 2),
    ("s16_44k.wav", "s16_44k.wav", "whole", 2),
    ("s16_32k.wav", "s16_32k.wav", "whole", 2),
    ("s16_22k.wav", "s16_22k.wav", "whole", 2),
    ("s16_96k.wav", "s16_96k.wav", "whole", 2),
    ("u8_11k.wav", "u8_11k.wav", "whole", 2),
    ("s16_6ch_48k_ext.wav", "s16_6ch_48k.wav", "equal", 6),
    # Mono (plain, or masked front centre) between the front pair of a
    # stereo output; centre and LFE, and a plain quad file (front and back
    # pairs), on the six-channel output.
    ("s16_mono_48k.wav", "s16_mono_48k.wav", [0, 0], 2),
    ("s16_mono_fc_48k.wav", "s16_mono_48k.wav", [0, 0], 2),
    ("s16_c_lfe_48k.wav", "s16_2ch_48k.wav", [-1, -1, 0, 1, -1, -1], 6),
    ("s16_4ch_48k.wav", "s16_4ch_48k.wav", [0, 1, -1, -1, 2, 3], 6),
]


def placed(sink, fixture, channels):
    """Each sink channel holds its fixture channel sample for sample (or
    silence) for the fixture's length, and silence after."""
    sc, _, s = checkwav.read(sink)
    fc, _, f = checkwav.read(fixture)
    frames = len(f) // fc
    assert len(s) >= frames * sc, (sink, len(s) // sc, frames)
    for k, c in enumerate(channels):
        got = s[k::sc]
        want = f[c::fc] if c >= 0 else [0] * frames
        assert got[:frames] == want, (sink, "channel", k)
        assert not any(got[frames:]), (sink, "channel", k, "after the end")


def play(run32, tvsim, src, out, options=()):
    return subprocess.run(["sh", run32, tvsim, "play", *options, src, out], capture_output=True, text=True,
                          timeout=240)


def check_played(run32, tvsim, scratch, name, reference, check, channels, options=()):
    src = os.path.join(scratch, name)
    out = os.path.join(scratch, "out-" + name)
    r = play(run32, tvsim, src, out, options)
    assert r.returncode == 0, (name, r.stderr)
    with wave.open(os.path.join(scratch, reference)) as w:
        frames, width, nch, rate = w.getnframes(), w.getsampwidth(), w.getnchannels(), w.getframerate()
        size = frames * nch * width
    # "played IN: F frames (C channels, B-bit, R Hz) in N buffers, position P of S bytes"
    m = re.search(r"played .*: (\d+) frames \((\d+) channels?, (\d+)-bit, (\d+) Hz\) in (\d+) buffers, "
                  r"position (\d+) of (\d+) bytes", r.stdout)
    assert m, (name, r.stdout)
    got = [int(g) for g in m.groups()]
    assert got[:4] == [frames, nch, width * 8, rate], (name, got)
    assert got[4] > 1, (name, "several buffers", got)
    assert got[5] == got[6] == size, (name, "position and length", got)
    # The sink: 48 kHz, two or six channels (six as WAVE_FORMAT_EXTENSIBLE,
    # which sinkcheck turns into a plain copy for this Python's wave module).
    plain = os.path.join(scratch, "plain-" + name)
    sinkcheck.plain_copy(out, plain)
    with wave.open(plain) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (channels, 48000, 2), (name, w.getparams())
    fixture = os.path.join(scratch, reference)
    if isinstance(check, list):
        placed(plain, fixture, check)
    elif check == "whole":
        checkwav.resample(plain, fixture, 0, "whole")
    elif check != "played":
        {"equal": checkwav.equal, "resample": checkwav.resample}[check](plain, fixture)


def check_refused(run32, tvsim, scratch):
    def riff(fmt, data=b"\0\0\0\0"):
        body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
        return b"RIFF" + struct.pack("<I", len(body)) + body

    def pcm(tag, channels, bits, extra=b""):
        block = channels * bits // 8
        return struct.pack("<HHIIHH", tag, channels, 48000, 48000 * block, block, bits) + extra

    cases = {
        "not RIFF": b"RIFF\x04\x00\x00\x00WAVX",
        "IEEE float": riff(pcm(3, 2, 32), bytes(8)),
        "24-bit": riff(pcm(1, 2, 24), bytes(6)),
        "no channels": riff(pcm(1, 0, 16)),
        "short extensible": riff(pcm(0xFFFE, 2, 16, struct.pack("<HHI", 22, 16, 3))),
        "data past the file": riff(pcm(1, 2, 16))[:-2],
    }
    out = os.path.join(scratch, "refused.wav")
    for why, content in cases.items():
        bad = os.path.join(scratch, "bad.wav")
        with open(bad, "wb") as f:
            f.write(content)
        r = play(run32, tvsim, bad, out)
        assert r.returncode == 1 and "not an 8- or 16-bit PCM WAV file" in r.stderr, (why, r.returncode, r.stderr)
    r = play(run32, tvsim, os.path.join(scratch, "missing.wav"), out)
    assert r.returncode == 1 and "cannot read" in r.stderr, r.stderr
    # A WAV file the driver's wave filter does not take.
    slow = os.path.join(scratch, "7000.wav")
    with wave.open(slow, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(7000)
        w.writeframes(bytes(4 * 700))
    r = play(run32, tvsim, slow, out)
    assert r.returncode == 1 and "7000 Hz) failed: the audio driver refused it" in r.stderr, r.stderr
    # A layout with side speakers, which the six-channel output lacks.
    r = play(run32, tvsim, os.path.join(scratch, "s16_side_48k.wav"), out)
    assert r.returncode == 1 and "speaker mask 0x60f) failed" in r.stderr, r.stderr


def main(run32, tvsim, scratch):
    os.makedirs(scratch, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "data", "play", "make_fixtures.py"), scratch],
                   check=True)
    for case in CASES:
        check_played(run32, tvsim, scratch, *case)
    # On real time the card may underrun on a loaded host: only the account.
    check_played(run32, tvsim, scratch, "s16_48k.wav", "s16_48k.wav", "played", 2, ["--realtime"])
    for args in (["--realtime"], ["--fast", "a.wav", "b.wav"], ["a.wav", "b.wav", "--realtime"]):
        r = subprocess.run(["sh", run32, tvsim, "play", *args], capture_output=True, text=True, timeout=60)
        assert r.returncode == 2 and "usage:" in r.stderr, (args, r.returncode, r.stderr)
    check_refused(run32, tvsim, scratch)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
