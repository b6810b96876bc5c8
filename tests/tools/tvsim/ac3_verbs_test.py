#!/usr/bin/env python3
"""tvsim play-ac3 and tvsim spdif-in: what the card played (read with
Python's wave module) holds, from where sound begins, the PCM that
`tvsim decode-ac3` writes for the same programme: an AC-3 file fed through
the AC-3 API, and its IEC 61937 form (ffmpeg's spdif muxer) received on the
card's S/PDIF input. Files that cannot be read or written are refused
with one line before the machine boots.
usage: ac3_verbs_test.py RUN32 TVSIM SCRATCH"""
import array
import os
import subprocess
import sys
import wave

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "driver", "miniport", "wave"))
import sinkcheck  # noqa: E402

DATA = os.path.join(SOURCE, "tests", "data", "ac3")
FRAME = 1536  # samples of one AC-3 frame


def tvsim(run32, program, *args):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=300)


def samples(path, scratch):
    plain = os.path.join(scratch, "plain.wav")
    sinkcheck.plain_copy(path, plain)
    with wave.open(plain) as w:
        assert w.getsampwidth() == 2 and w.getframerate() == 48000, (path, w.getparams())
        pcm = array.array("h", w.readframes(w.getnframes()))
        return pcm, w.getnchannels()


def first_sound(pcm, channels):
    for i, s in enumerate(pcm):
        if s:
            return i // channels
    return len(pcm) // channels


def check_same(sink, reference, missing_at_end, what):
    out, out_channels = sink
    ref, ref_channels = reference
    assert out_channels == 6, (what, out_channels)
    # A two-channel programme is played in L and R of the six.
    ref6 = array.array("h", bytes(2 * 6 * (len(ref) // ref_channels)))
    for f in range(len(ref) // ref_channels):
        for c in range(ref_channels):
            ref6[f * 6 + c] = ref[f * ref_channels + c]
    start = first_sound(out, 6) - first_sound(ref6, 6)
    assert start >= 0, (what, "sound before the reference's")
    frames = min(len(ref6), len(out) - start * 6) // 6
    assert frames >= len(ref6) // 6 - missing_at_end, (what, "stops after", frames, "of", len(ref6) // 6)
    got = out[start * 6:(start + frames) * 6]
    want = ref6[:frames * 6]
    bad = [i for i in range(len(want)) if got[i] != want[i]]
    assert not bad, (what, "differs at frame", bad[0] // 6, "channel", bad[0] % 6, got[bad[0]], want[bad[0]])


def main():
    run32, program, scratch = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    for name in ("3f2r-lfe-48k-448k", "stereo-48k-192k-karaoke"):
        ref_path = os.path.join(scratch, name + "-ref.wav")
        r = tvsim(run32, program, "decode-ac3", os.path.join(DATA, name + ".ac3"), ref_path)
        assert r.returncode == 0, (name, r.stderr)
        reference = samples(ref_path, scratch)

        out = os.path.join(scratch, name + "-api.wav")
        r = tvsim(run32, program, "play-ac3", os.path.join(DATA, name + ".ac3"), out)
        assert r.returncode == 0, (name, r.stdout, r.stderr)
        assert r.stdout.startswith("played "), (name, r.stdout)
        # The whole stream plays, its last buffer too.
        check_same(samples(out, scratch), reference, 0, name + " through the AC-3 API")

        out = os.path.join(scratch, name + "-spdif.wav")
        r = tvsim(run32, program, "spdif-in", os.path.join(DATA, name + ".spdif"), out)
        assert r.returncode == 0, (name, r.stdout, r.stderr)
        assert r.stdout.startswith("decoded "), (name, r.stdout)
        check_same(samples(out, scratch), reference, 0, name + " on the S/PDIF input")

    # Files refused before the machine boots: one line naming the file.
    missing, never = os.path.join(scratch, "missing"), os.path.join(scratch, "never.wav")
    for verb, name in (("play-ac3", "stereo-48k-192k-karaoke.ac3"), ("spdif-in", "stereo-48k-192k-karaoke.spdif")):
        given = os.path.join(DATA, name)
        for args, want in (([missing, never], "tvsim: %s: No such file" % missing),
                           ([DATA, never], "tvsim: %s: is a folder, not a file" % DATA),
                           ([given, given], "tvsim: %s: is the input file" % given),
                           ([given, scratch], "tvsim: %s: is a folder, not a file to write" % scratch)):
            r = tvsim(run32, program, verb, *args)
            assert r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith(want), \
                (verb, args, r.returncode, r.stderr)
        assert not os.path.exists(never), verb
    print("ok")


if __name__ == "__main__":
    main()
