#!/usr/bin/env python3
"""tvsim play-midi: a two-track MIDI file (a tempo map in the first track, a
square lead in the second, running status, a tempo change between notes)
played on the default machine's software synthesizer. Mido's own reader
gives each note's start and end in seconds; in the card's output (48 kHz)
each note, placed by the first note's onset, is at its key's pitch by DFT
(numpy, sink_pitch.py) and the output is silent after the last note's
release, and the same bytes come out of a second play (the machine's
discrete-event clock); with --realtime the file plays on real time. Files
that are not played (a table of damaged ones) exit with
status 1 and one line on standard error naming the file.
usage: play_midi_test.py RUN32 TVSIM FOLDER (each run works in a fresh
folder inside FOLDER, removed when the run passes)"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000
KEYS = [69, 76, 60]


def var(n):
    """A variable-length quantity."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def chunk(kind, data):
    return kind + struct.pack(">I", len(data)) + data


def smf(tracks, fmt=1, division=480):
    return chunk(b"MThd", struct.pack(">HHH", fmt, len(tracks), division)) + b"".join(chunk(b"MTrk", t) for t in tracks)


def song():
    # Tempo 120 bpm, then 240 bpm from tick 960 (after the second note).
    tempo = (var(0) + b"\xff\x51\x03" + (500000).to_bytes(3, "big") + var(960) + b"\xff\x51\x03" +
             (250000).to_bytes(3, "big") + var(0) + b"\xff\x2f\x00")
    # Program 80, then notes under running status: each note on, 480 ticks,
    # its note off as a note on of velocity 0.
    notes = var(0) + b"\xc0\x50" + var(0) + b"\x90" + bytes([KEYS[0], 110])
    notes += var(480) + bytes([KEYS[0], 0]) + var(0) + bytes([KEYS[1], 110])
    notes += var(480) + bytes([KEYS[1], 0]) + var(0) + bytes([KEYS[2], 110])
    notes += var(480) + bytes([KEYS[2], 0]) + var(0) + b"\xff\x2f\x00"
    return smf([tempo, notes])


def note_times(path):
    """(key, start, end) in seconds, as mido reads the file."""
    t, on, out = 0.0, {}, []
    for msg in mido.MidiFile(path):  # yields messages with delta times in seconds
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            on[msg.note] = t
        elif msg.type in ("note_on", "note_off") and msg.note in on:
            out.append((msg.note, on.pop(msg.note), t))
    return out


def run(run32, tvsim, *args):
    return subprocess.run(["sh", run32, tvsim, "play-midi"] + list(args), capture_output=True, text=True,
                          timeout=500)


def main(run32, tvsim, folder):
    # The machine's state too is this run's own: a state left by an earlier
    # run keeps the wavetable set it was first booted with.
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=folder)
    os.environ["TVSIM_STATE"] = os.path.join(scratch, "state")
    src = os.path.join(scratch, "song.mid")
    out = os.path.join(scratch, "song.wav")
    with open(src, "wb") as f:
        f.write(song())
    r = run(run32, tvsim, src, out)
    assert r.returncode == 0, r.stderr
    assert "played %s: 7 events (3 notes) of 2 tracks" % src in r.stdout, r.stdout
    notes = note_times(src)
    assert [n[0] for n in notes] == KEYS, notes
    assert abs(notes[2][2] - notes[2][1] - 0.25) < 1e-9, "the faster tempo halves the last note"

    with wave.open(out) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2), w.getparams()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float).mean(axis=1)
    onset = int(np.argmax(np.abs(x) > 200))
    assert onset > 0, "the output starts silent and sounds"
    zero = onset / RATE - notes[0][1]
    stretches = ["%d:%d:%.4f" % ((zero + s + 0.05) * RATE, (zero + e) * RATE, 440 * 2 ** ((k - 69) / 12))
                 for k, s, e in notes]
    p = subprocess.run([sys.executable, os.path.join(HERE, "sink_pitch.py"), out] + stretches, capture_output=True,
                       text=True)
    print(p.stdout, end="")
    assert p.returncode == 0, p.stdout
    # The output lasts past the last note's end and ends once its release
    # has died away: silent from 0.8 s after the end, and in its last 10 ms.
    tail = x[int((zero + notes[-1][2] + 0.8) * RATE):]
    assert len(x) > (zero + notes[-1][2]) * RATE, "the output ends before the last note does"
    assert np.max(np.abs(tail), initial=0) < 100 and np.max(np.abs(x[-RATE // 100:])) < 100, \
        "silent after the last note's release"

    again = os.path.join(scratch, "again.wav")
    r = run(run32, tvsim, src, again)
    assert r.returncode == 0, r.stderr
    with open(out, "rb") as a, open(again, "rb") as b:
        assert a.read() == b.read(), "a second play differs"
    r = run(run32, tvsim, "--realtime", src, os.path.join(scratch, "realtime.wav"))
    assert r.returncode == 0 and "7 events (3 notes) of 2 tracks" in r.stdout, (r.stdout, r.stderr)

    header = chunk(b"MThd", struct.pack(">HHH", 1, 1, 480))
    bad = [
        ("no header", b"RIFF" + bytes(20), "not a Standard MIDI File"),
        ("format 2", smf([var(0) + b"\xff\x2f\x00"], fmt=2), "MThd format 2"),
        ("a track past the file", header + b"MTrk" + struct.pack(">I", 100) + bytes(4),
         "track 1 of 1: its MTrk chunk is cut short: it claims 100 bytes, but the file holds 4"),
        ("data without a status", smf([var(0) + b"\x40\x40" + var(0) + b"\xff\x2f\x00"]), "without a status"),
        ("a note cut short", smf([var(0) + b"\x90\x40"]), "runs past the track"),
        ("a delta time of five bytes", smf([b"\x81\x81\x81\x81\x01\x90\x40\x40"]), "delta time"),
        ("ten hours", smf([var(0) + b"\xff\x51\x03\x7f\xff\xff" + var(0x0FFFFFFF) + b"\x90\x40\x40"], division=1),
         "lasts more than 22360 s"),
    ]
    for name, data, message in bad:
        path = os.path.join(scratch, "bad.mid")
        with open(path, "wb") as f:
            f.write(data)
        r = run(run32, tvsim, path, os.path.join(scratch, "bad.wav"))
        lines = r.stderr.strip().splitlines()
        assert r.returncode == 1 and len(lines) == 1 and path in lines[0] and message in lines[0], (name, r.stderr)
        print("%s: %s" % (name, lines[0]))
    shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
