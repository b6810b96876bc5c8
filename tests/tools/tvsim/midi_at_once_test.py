#!/usr/bin/env python3
"""tvsim play-midi on files with many events at one time: 600,000 notes at
tick 0 of one track, and 65,535 tracks each playing a note from tick 0 to
tick 480 (written here: Python's mido neither writes more than 32,767
tracks nor reads such files in seconds). Each plays whole, exit 0, its events and
notes as the file holds them. Sent one request per event, they kept the
machine's clock at one time for minutes of requests, and the machine's
watchdog stopped the play as one that made no progress. A sanitizer's
build, ten times slower or more, sends a tenth of the notes within the
watchdog's 30 s.

usage: midi_at_once_test.py RUN32 TVSIM FOLDER (each run works in a fresh folder
inside FOLDER, removed when the run passes)"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import addresslimit

NOTES = 600000
TRACKS = 65535


def smf(path, tracks, division=480):
    """A Standard MIDI File of the given track bodies (type 0 for one)."""
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0 if len(tracks) == 1 else 1, len(tracks), division))
        for body in tracks:
            f.write(b"MTrk" + struct.pack(">I", len(body) + 4) + body + b"\x00\xff\x2f\x00")


def chord(path, notes):
    """Note-ons at tick 0 of one track, all notes off at tick 480."""
    body = b"".join(bytes([0x00, 0x90 | i % 9, 36 + i % 60, 80]) for i in range(notes))
    smf(path, [body + bytes([0x83, 0x60, 0xB0, 123, 0])])
    return notes + 1, notes, 1


def tracks(path):
    """TRACKS tracks, each a note from tick 0 to tick 480."""
    smf(path, [bytes([0x00, 0x90 | i % 9, 36 + i % 60, 80, 0x83, 0x60, 0x80 | i % 9, 36 + i % 60, 0])
               for i in range(TRACKS)])
    return 2 * TRACKS, TRACKS, TRACKS


def main(run32, program, folder):
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=folder)
    os.environ["TVSIM_STATE"] = os.path.join(scratch, "state")  # the machine's state too is this run's own
    failures = []
    chord_notes = NOTES // 10 if addresslimit.sanitized(program) else NOTES
    for name, write in (("chord.mid", lambda path: chord(path, chord_notes)), ("tracks.mid", tracks)):
        song, out = os.path.join(scratch, name), os.path.join(scratch, name + ".wav")
        events, notes, count = write(song)
        r = subprocess.run(["sh", run32, program, "play-midi", song, out], capture_output=True, text=True,
                           timeout=300)
        m = re.search(r"played .*: (\d+) events \((\d+) notes\) of (\d+) tracks?", r.stdout)
        if r.returncode != 0 or not m or [int(g) for g in m.groups()] != [events, notes, count]:
            failures.append("%s: exit %d, %r, %r; expected %d events (%d notes) of %d tracks" % (
                name, r.returncode, r.stdout, r.stderr[-400:], events, notes, count))
        else:
            print("ok %s: %s" % (name, r.stdout.strip()))
    for f in failures:
        print("FAIL " + f)
    if not failures:
        shutil.rmtree(scratch)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
