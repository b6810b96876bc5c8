#!/usr/bin/env python3
"""tvsim play-midi on a TMPDIR that fills while the card writes its output
there: a small tmpfs (its own mount in a user and mount namespace) that
holds a third of what the card plays of a short MIDI file (mido). The run
is not a success: exit 1, one line on standard error naming TMPDIR and why
(the tmpfs's "No space left on device", os.strerror's words), and no OUT.
The machine keeps its state in the test's own fresh folder.
usage: full_tmpdir_test.py RUN32 TVSIM
Exits 77 (skipped) where a user namespace cannot be made."""
import errno
import os
import shutil
import subprocess
import sys
import tempfile

import mido

SKIP = 77
# A second of notes, then the second play-midi adds: about 2 s at 48 kHz
# stereo, 384 KB of the card's output, of which the tmpfs holds 256 KB (the
# notes sound in it).
TMPFS_SIZE = "256k"


def song(path):
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    for i, key in enumerate((60, 64, 67, 72)):
        track.append(mido.Message("note_on", note=key, velocity=100, time=0))
        track.append(mido.Message("note_off", note=key, velocity=0, time=240))
    mid.save(path)


def main(run32, tvsim):
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"]).returncode != 0:
        print("no user and mount namespace here: skipped")
        return SKIP
    scratch = tempfile.mkdtemp(prefix="full-tmpdir-")
    try:
        mid = os.path.join(scratch, "song.mid")
        out = os.path.join(scratch, "out.wav")
        small = os.path.join(scratch, "small")
        os.mkdir(small)
        song(mid)
        env = dict(os.environ, TVSIM_STATE=os.path.join(scratch, "state"), SMALL=small, RUN32=run32, TVSIM=tvsim,
                   MID=mid, OUT=out, SIZE=TMPFS_SIZE)
        r = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "sh", "-c",
                            'mount -t tmpfs -o size="$SIZE" tmpfs "$SMALL" && '
                            'TMPDIR="$SMALL" exec sh "$RUN32" "$TVSIM" play-midi "$MID" "$OUT"'],
                           env=env, capture_output=True, text=True, timeout=600)
        said = [line for line in r.stderr.splitlines() if line.startswith("tvsim: ")]
        want = "TMPDIR (%s): %s" % (small, os.strerror(errno.ENOSPC))
        print("exit %d: %s" % (r.returncode, said))
        if r.returncode != 1 or len(said) != 1 or want not in said[0]:
            print("wanted exit 1 and one line naming %r\n%s" % (want, r.stderr))
            return 1
        if os.path.exists(out):
            print("OUT was written")
            return 1
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
