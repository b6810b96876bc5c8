#!/usr/bin/env python3
"""tvsim play-midi on real music's lengths: a type-1 Standard MIDI File of
21 minutes (a tempo track with a tempo change and five instrument tracks of
sparse notes, written here) plays whole. It exits 0 with progress on
standard error; OUT lasts as long as Python's mido (an outside reader) says
the file does, and at most the 5 s after it in which what sounds at its end
dies away, and its last 10 ms are silent; the last chord sounds before the
file's end and the gap before it is silent; and the card's output
stayed on the disk, not in the program's memory (the run's peak resident
size is below OUT's size).
usage: long_midi_test.py RUN32 TVSIM"""
import math
import os
import resource
import struct
import subprocess
import sys
import wave

import mido
from fresh import fresh_folder

DIVISION = 480
# Tempo map: (from second, microseconds a quarter note).
TEMPI = [(0, 500000), (600, 600000)]
PROGRAMS = [0, 24, 40, 56, 73]
LAST_CHORD = 1255  # seconds
LENGTH = LAST_CHORD + 2  # the chord's notes end here: the file lasts 20 min 57 s


def tick(seconds):
    """The tick of a time in seconds, through the tempo map."""
    ticks = 0
    for i, (at, tempo) in enumerate(TEMPI):
        end = TEMPI[i + 1][0] if i + 1 < len(TEMPI) else math.inf
        if seconds > at:
            ticks += (min(seconds, end) - at) * 1e6 / tempo * DIVISION
    return round(ticks)


def varlen(value):
    out = [value & 0x7F]
    while value > 127:
        value >>= 7
        out.insert(0, 0x80 | (value & 0x7F))
    return bytes(out)


def track(events):
    """An MTrk chunk of (tick, bytes) events, in time order, and its end."""
    body, last = b"", 0
    for t, data in sorted(events, key=lambda e: e[0]):
        body += varlen(t - last) + data
        last = t
    body += varlen(tick(LENGTH) - last) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def write_song(path):
    tempo = [(tick(at), b"\xff\x51\x03" + struct.pack(">I", us)[1:]) for at, us in TEMPI]
    tracks = [track(tempo)]
    for k, program in enumerate(PROGRAMS):
        events = [(0, bytes([0xC0 | k, program]))]
        notes = [10 + 20 * i + 2 * k for i in range(70) if 10 + 20 * i + 2 * k + 1 < 1245]
        for at, length in [(t, 1) for t in notes] + [(LAST_CHORD, 2)]:
            key = 48 + 4 * k
            events.append((tick(at), bytes([0x90 | k, key, 100])))
            events.append((tick(at + length), bytes([0x80 | k, key, 0])))
        tracks.append(track(events))
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), DIVISION) + b"".join(tracks))


def rms_dbfs(w, start, seconds):
    w.setpos(int(start * w.getframerate()))
    data = w.readframes(int(seconds * w.getframerate()))
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    rms = math.sqrt(sum(s * s for s in samples) / max(len(samples), 1))
    return 20 * math.log10(max(rms, 1e-9) / 32768)


def main(run32, program, scratch):
    song, out = os.path.join(scratch, "long.mid"), os.path.join(scratch, "long.wav")
    write_song(song)
    length = mido.MidiFile(song).length
    assert length > 20 * 60 and abs(length - LENGTH) < 0.01, length

    r = subprocess.run(["sh", run32, program, "play-midi", song, out], capture_output=True, text=True, timeout=1700)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    assert "playing %s: " % song in r.stderr and "(100%)" in r.stderr, r.stderr[-500:]
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024

    with wave.open(out) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (48000, 2, 2), w.getparams()
        seconds = w.getnframes() / 48000
        # The file's length, less two card periods, and what dies away after
        # it, at most 0.5 % more (the machine's time against the card's frames).
        assert length - 0.02 <= seconds <= (length + 5) * 1.005, (seconds, length)
        assert rms_dbfs(w, seconds - 0.01, 0.01) < -90, "the output ends inside a sound"
        # The last chord's two seconds end where the file ends; the four
        # seconds before it are a gap.
        chord, gap = rms_dbfs(w, length - 1.9, 1.7), rms_dbfs(w, length - 6.5, 4)
        assert chord > -40, ("the last chord is not heard", chord)
        assert gap < -70, ("sound in the gap before the last chord", gap)
    size = os.path.getsize(out)
    assert peak < size, ("the run held the card's output in memory", peak, size)
    print("ok: %.1f s played, peak resident %d MB for an output of %d MB" % (seconds, peak >> 20, size >> 20))


if __name__ == "__main__":
    with fresh_folder("tvsim_long_midi") as folder:
        main(*sys.argv[1:3], folder)
