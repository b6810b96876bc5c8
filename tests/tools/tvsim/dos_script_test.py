#!/usr/bin/env python3
"""tvsim dos: the MIDI file that a script's MPU-401 messages make holds each
message at the time the script's delays put it, each delta from the message
before (read by Python's mido: one tick a millisecond), a UTF-8 byte-order
mark before its first line passed over; and a wait whose
value does not fit in a byte is refused, naming it, before a port is read.
usage: dos_script_test.py RUN32 TVSIM FOLDER (each run works in a fresh folder
inside FOLDER, removed when the run passes)"""
import os
import shutil
import subprocess
import sys
import tempfile

import mido

UART = "harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\n"
# Messages and the milliseconds before each.
MESSAGES = [(0, [0x90, 0x3C, 0x64]), (100, [0x80, 0x3C, 0x00]), (250, [0x91, 0x40, 0x5A]), (50, [0x81, 0x40, 0x00]),
            (7, [0xC2, 0x05])]


def tvsim(run32, program, *args):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=300)


def main(run32, program, folder):
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=folder)
    script, out = os.path.join(scratch, "midi.dos"), os.path.join(scratch, "out")
    # Written as an editor may, with a UTF-8 byte-order mark first.
    with open(script, "w", encoding="utf-8-sig") as f:
        f.write(UART + "".join(("delay %d\n" % wait if wait else "") + "".join("out P 0x%02X\n" % b for b in message)
                               for wait, message in MESSAGES))
    r = tvsim(run32, program, "dos", script, out)
    assert r.returncode == 0, r.stderr[-500:]
    song = mido.MidiFile(os.path.join(out, "midi.mid"))
    assert song.ticks_per_beat == 500 and len(song.tracks) == 1, (song.ticks_per_beat, len(song.tracks))
    got = [(m.time, m.bytes()) for m in song.tracks[0] if not m.is_meta]
    assert got == MESSAGES, got

    with open(script, "w") as f:
        f.write("harbor\nwait A+0xE 0x80 0x100\n")
    r = tvsim(run32, program, "dos", script, os.path.join(scratch, "refused"))
    want = "tvsim: %s:2: the value 0x100 does not fit in a byte (at most 0xFF)\n" % script
    assert r.returncode == 1 and r.stderr.endswith(want), (r.returncode, r.stderr[-300:])
    shutil.rmtree(scratch)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
