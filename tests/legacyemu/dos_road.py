#!/usr/bin/env python3
"""tvsim dos on the committed DOS game script: every PCM recording equals,
byte for byte and in order, the blocks the script put in its DMA buffers;
the FM recording is 24,861 Hz stereo with its notes at the OPL formula's
pitch (numpy); the MIDI log holds the script's channel messages (mido);
HARBOR and TVSYN.INI (configparser) name the emulated resources.

usage: dos_road.py RUN32 TVSIM SCRIPT OUTDIR"""
import configparser
import subprocess
import sys
import wave

import mido
import numpy as np

run32, tvsim, script, out = sys.argv[1:5]
run = subprocess.run(["sh", run32, tvsim, "dos", script, out], capture_output=True, text=True)
assert run.returncode == 0, run.stdout + run.stderr
assert "HARBOR=A220 I5 D1 H5 P330 T6" in run.stdout, run.stdout
text = open(script).read().splitlines()


def lcg_bytes(count, seed):
    x, data = seed, bytearray(count)
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        data[i] = (x >> 16) & 0xFF
    return bytes(data)


# What the script put in its DMA buffers, per recording, in order.
expected = {}
for line in text:
    words = line.split()
    if words and words[0] == "pcm":
        expected.setdefault(words[1], b"")
        expected[words[1]] += lcg_bytes(int(words[3], 0), int(words[4], 0))
for name, data in expected.items():
    with wave.open(f"{out}/{name}.wav") as w:
        rate, bits, channels = name.split("-")[1:4]
        assert w.getframerate() == int(rate[:-2]), name
        assert w.getsampwidth() * 8 == int(bits[:-3]), name
        assert w.getnchannels() == (2 if channels == "stereo" else 1), name
        played = w.readframes(w.getnframes())
    assert played == data, f"{name}: {len(played)} bytes played, {len(data)} put in the DMA buffers" + (
        "" if len(played) != len(data) else f", first difference at {next(i for i in range(len(data)) if played[i] != data[i])}")

# FM: 24,861 Hz stereo; each sounding stretch at fnum * 49716 / 2^(20 - block).
notes = []
for line in text:
    if line.startswith("# note: F-number"):
        w = line.split()
        notes.append(int(w[3]) * 49716 / 2 ** (20 - int(w[5])))
with wave.open(f"{out}/fm-24861Hz-16bit-stereo.wav") as w:
    assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (24861, 2, 2)
    fm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float)
level = np.abs(fm[:, 0]) > 64
starts = [i for i in range(1, len(level)) if level[i] and not level[max(0, i - 2000):i].any()]
if level[0]:
    starts.insert(0, 0)
assert len(starts) == len(notes), f"{len(starts)} notes sound, the script plays {len(notes)}"
for start, pitch in zip(starts, notes):
    piece = fm[start + 500:start + 500 + 8192, 0] * np.hanning(8192)
    spectrum = np.abs(np.fft.rfft(piece, 8 * 8192))
    peak = np.argmax(spectrum) * 24861 / (8 * 8192)
    assert abs(peak - pitch) < 1.0, f"a note at {peak:.2f} Hz, the formula gives {pitch:.2f} Hz"

# MIDI: the channel messages the script wrote to the MPU-401 data port,
# after the UART command.
sent, uart = [], False
for line in text:
    w = line.split()
    if w[:2] == ["out", "P+1"] and int(w[2], 0) == 0x3F:
        uart = True
    elif uart and w[:2] == ["out", "P"]:
        sent.append(int(w[2], 0))
messages = []
for b in sent:
    if b & 0x80:
        messages.append([b])
    else:
        messages[-1].append(b)
logged = [m.bytes() for m in mido.MidiFile(f"{out}/midi.mid") if not m.is_meta]
assert logged == messages, f"{logged} != {messages}"

ini = configparser.ConfigParser()
ini.optionxform = str
ini.read(f"{out}/TVSYN.INI")
s = ini["tvsyn.drv"]
want = {"OPLPort": "388", "MPUPort": "330", "THPort": "220", "THIRQ": "5", "THDMALO": "1", "THDMAHI": "5",
        "THEnable": "true", "JOYEnable": "true", "JOYPort": "200"}
assert {k: s[k] for k in want} == want, dict(s)
assert s["Waveset"] == "C:\\WINDOWS\\SYSTEM\\default.kts", s["Waveset"]
print("dos road: PCM, FM, MIDI and settings as the script has them")
