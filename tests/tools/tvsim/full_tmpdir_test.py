#!/usr/bin/env python3
"""tvsim on a disk that fills as it writes there: a small tmpfs (its own
mount in a user and mount namespace). As TMPDIR, it holds a part of what
the card plays (play-midi of a short MIDI file, mido; play of a WAV file,
whose machine disk copy lies there too and is gone by the time the output
is checked); as the state folder, the state's disk and its staged copy but
not a bank that bank load copies there. No run is a success: exit 1, one
line on standard error naming the full disk (TMPDIR, or the bank's copy)
and why (the tmpfs's "No space left on device", os.strerror's words), no
OUT. The machine keeps its state in the test's own fresh folder.
usage: full_tmpdir_test.py RUN32 TVSIM
Exits 77 (skipped) where a user namespace cannot be made."""
import errno
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

import mido

SKIP = 77
FULL = os.strerror(errno.ENOSPC)


def song(path):
    """A second of notes, then the second play-midi adds: about 2 s at 48
    kHz stereo, 384 KB of the card's output."""
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    for i, key in enumerate((60, 64, 67, 72)):
        track.append(mido.Message("note_on", note=key, velocity=100, time=0))
        track.append(mido.Message("note_off", note=key, velocity=0, time=240))
    mid.save(path)


def tone(path, seconds, rate=48000):
    """A square wave, 16-bit stereo: the card's output of it is as long."""
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               ((4000 if (n // 50) % 2 else -4000) for n in range(rate * seconds))))


def main(run32, tvsim):
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"]).returncode != 0:
        print("no user and mount namespace here: skipped")
        return SKIP
    scratch = tempfile.mkdtemp(prefix="full-tmpdir-")
    try:
        small = os.path.join(scratch, "small")
        mid, wav, bank = (os.path.join(scratch, name) for name in ("song.mid", "tone.wav", "bank.wav"))
        song(mid)
        tone(wav, 10)
        tone(bank, 25, 22050)  # 4.4 MB: more than the disk has left
        out = os.path.join(scratch, "out.wav")
        state = os.path.join(scratch, "state")
        # Name, the tmpfs's size, where it is mounted (TMPDIR, or the state
        # folder), the command and the disk the line names.
        cases = [
            # 256 KB of the 384 KB the card plays (the notes sound in it).
            ("play-midi", "256k", "TMPDIR", ["play-midi", mid, out], "TMPDIR (%s): %s" % (small, FULL)),
            # The machine's disk copy (6.2 MB), then some of the 1.9 MB played.
            ("play", "7m", "TMPDIR", ["play", wav, out], "TMPDIR (%s): %s" % (small, FULL)),
            # The state's disk and its staged copy (12.3 MB), not the bank.
            ("bank load", "14m", "TVSIM_STATE", ["bank", "load", bank],
             "%s: cannot copy it onto the machine's disk (%s/" % (bank, small)),
        ]
        failed = False
        for name, size, where, args, want in cases:
            os.mkdir(small)
            env = dict(os.environ, TVSIM_STATE=state, SMALL=small, SIZE=size)
            if where == "TVSIM_STATE":
                env["TVSIM_STATE"] = small
            shell = 'mount -t tmpfs -o size="$SIZE" tmpfs "$SMALL" && %sexec sh "$0" "$@"' % (
                'TMPDIR="$SMALL" ' if where == "TMPDIR" else "")
            r = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "sh", "-c", shell, run32, tvsim] +
                               args, env=env, capture_output=True, text=True, timeout=600)
            said = [line for line in r.stderr.splitlines() if line.startswith("tvsim: ")]
            print("%s: exit %d: %s" % (name, r.returncode, said))
            if r.returncode != 1 or len(said) != 1 or want not in said[0] or FULL not in said[0]:
                print("wanted exit 1 and one line naming %r and %r\n%s" % (want, FULL, r.stderr))
                failed = True
            if os.path.exists(out):
                print("OUT was written")
                failed = True
            os.rmdir(small)
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
