#!/usr/bin/env python3
"""tvsim play-midi keeps the file's time and pitch on the software
synthesizer: 40 staccato middle Cs one every 500 ms (a square lead, mido
made), then one held for three seconds. Each note's onset in the card's
output (48 kHz) against the time mido reads for it: the onsets keep the
file's pace over the 20 s (a straight line through them, against the
file's times, has a slope within 0.03 % of 1: a synthesizer that renders
0.23 % slow is 45 ms late at the end), the notes' lateness varies by at
most one of the synthesizer's 256-frame blocks (a note waits for the block
after it; a converter that held its input back in blocks of its own put
them 43 to 64 ms late) and each, the first too, sounds at most 33 ms after
its time (the output's first frame is the file's time 0). The held note
sounds at 440 * 2^((60 - 69) / 12) Hz within 1.5 cents (DFT, numpy).
usage: play_midi_time_test.py RUN32 TVSIM SCRATCH"""
import os
import subprocess
import sys
import wave

import mido
import numpy as np

RATE = 48000
NOTES = 40
LATEST = 0.033  # the card's synthesizer's first note, on a bank
BLOCK = 256 / 22050  # the software synthesizer renders 256 frames at a time
MIDDLE_C = 440 * 2 ** ((60 - 69) / 12)


def song(path):
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: a beat is 500 ms
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.Message("program_change", program=80, time=0))
    for i in range(NOTES):
        track.append(mido.Message("note_on", note=60, velocity=100, time=0 if i == 0 else 480 - 96))
        track.append(mido.Message("note_off", note=60, velocity=0, time=96))
    track.append(mido.Message("note_on", note=60, velocity=100, time=480 - 96))
    track.append(mido.Message("note_off", note=60, velocity=0, time=480 * 6))
    mid.save(path)


def onsets_of(path):
    """Each note-on's time in seconds, as mido reads the file."""
    t, out = 0.0, []
    for msg in mido.MidiFile(path):
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            out.append(t)
    return out


def main(run32, tvsim, scratch):
    os.makedirs(scratch, exist_ok=True)
    src = os.path.join(scratch, "time.mid")
    out = os.path.join(scratch, "time.wav")
    song(src)
    r = subprocess.run(["sh", run32, tvsim, "play-midi", src, out], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert "on the software synthesizer" in r.stdout, r.stdout
    with wave.open(out) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2), w.getparams()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float).mean(axis=1)
    times = onsets_of(src)
    assert len(times) == NOTES + 1 and abs(times[NOTES - 1] - 0.5 * (NOTES - 1)) < 1e-9, times

    # A note begins where the output first passes a tenth of its peak
    # after the silence that ends the note before (each lasts 100 ms).
    loud = np.abs(x) > 0.1 * np.max(np.abs(x))
    found, at = [], 0
    for t in times:
        ahead = np.argmax(loud[at:])
        assert loud[at + ahead], "the note at %.1f s does not sound" % t
        found.append((at + ahead) / RATE)
        at = at + ahead + int(0.3 * RATE)
    late = np.array(found) - np.array(times)
    slope = np.polyfit(times, found, 1)[0]
    print("late by %.1f to %.1f ms; pace %.5f of the file's" % (late.min() * 1000, late.max() * 1000, slope))
    bad = 0
    if abs(slope - 1) > 0.0003:
        print("the onsets do not keep the file's pace")
        bad += 1
    if late.min() < 0 or late.max() > LATEST:
        print("a note sounds more than %.0f ms after its time, or before it" % (LATEST * 1000))
        bad += 1
    if late.max() - late.min() > BLOCK:
        print("the notes' lateness varies by more than a block of the synthesizer")
        bad += 1

    held = x[int((found[-1] + 0.5) * RATE):int((found[-1] + 2.5) * RATE)]
    n = 1 << 22
    spectrum = np.abs(np.fft.rfft(held * np.hanning(len(held)), n))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    band = (freqs > MIDDLE_C * 0.93) & (freqs < MIDDLE_C * 1.07)
    hz = freqs[band][np.argmax(spectrum[band])]
    cents = 1200 * np.log2(hz / MIDDLE_C)
    print("middle C: %.2f Hz, %.2f cents from %.2f Hz" % (hz, cents, MIDDLE_C))
    if abs(cents) > 1.5:
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
