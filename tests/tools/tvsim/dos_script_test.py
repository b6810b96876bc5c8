#!/usr/bin/env python3
"""tvsim dos: the MIDI file that a script's MPU-401 messages make holds each
message at the time the script's delays put it, each delta from the message
before (read by Python's mido: one tick a millisecond), a UTF-8 byte-order
mark before its first line passed over; and an operand past its width (a
wait's value past a byte, a DMA address, size or mode the controller's
registers do not hold) is refused, naming it, the script's own bytes past
ASCII shown as escapes.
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


# Lines refused with what the message says of them: a value past its
# width, never cut (a DMA size of one byte on a channel of words was a
# transfer of 128 KB), and the script's own bytes shown as escapes, never
# raw (a 0x9B begins a terminal's control sequence).
REFUSED = [(b"wait A+0xE 0x80 0x100", "the value 0x100 does not fit in a byte (at most 0xFF)"),
           (b"dma 1 0x20000 512 0x148", "the value 0x148 does not fit in a byte (at most 0xFF)"),
           (b"dma 1 0x1000000 512 0x48", "the address 0x1000000 is past 0xFFFFFF, the last the DMA controller reaches"),
           (b"dma 1 0x20000 0x10001 0x48", "0x10001 bytes do not fit one transfer of channel 1 (at most 0x10000)"),
           (b"dma 5 0x20000 0x20002 0x48", "0x20002 bytes do not fit one transfer of channel 5 (at most 0x20000)"),
           (b"dma 5 0x20000 1 0x48", "channel 5 moves words: the address 0x20000 and the size 0x1 must be even"),
           (b"dma 6 0x20001 2 0x48", "channel 6 moves words: the address 0x20001 and the size 0x2 must be even"),
           (b"out\x1b[2J 1 2", "unknown instruction out\\x1B[2J"),
           (b"out P+\xff\x9b2J 1", "a bad operand P+\\xFF\\x9B2J (numbers are unsigned, 0x for hexadecimal)")]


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

    for line, want in REFUSED:
        with open(script, "wb") as f:
            f.write(b"harbor\n" + line + b"\n")
        r = subprocess.run(["sh", run32, program, "dos", script, os.path.join(scratch, "refused")],
                           capture_output=True, timeout=300)
        assert r.returncode == 1 and r.stderr.endswith(("tvsim: %s:2: %s\n" % (script, want)).encode()), (
            line, r.returncode, r.stderr[-300:])
    assert not os.path.exists(os.path.join(scratch, "refused"))
    shutil.rmtree(scratch)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
