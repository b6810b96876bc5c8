#!/usr/bin/env python3
"""The card's synthesizer at a bank's level: `tvsim play-midi --bank` on
tests/data/wtman/level.sf2 (a near full-scale sine, 60 cB of attenuation in
its instrument zone and 140 cB in its preset's global zone) against
FluidSynth (libfluidsynth, gain 1.0, no reverb or chorus) on the same bank,
and against the SF2 text.

Each engine's notes are measured against its own note of the same sample
without attenuation (program 2), at velocity and volume 127, which cancels
what is each engine's own: the pan law (the SF2 text's linear one sends
half of a centred note to each side, FluidSynth's constant-power one 0.707)
and FluidSynth's filter gain. FluidSynth scales the initialAttenuation
generator by 0.4 (as the hardware it emulates did), the SF2 text does not:
a render to the letter sits below FluidSynth by 0.6 of the generators'
attenuation, while velocity, volume and expression attenuate the same in
both (concave, 960 cB). A seven-note chord does not clip, and the note
without attenuation sits at the pan law's half of the sample's level.
The run works in a fresh folder of its own (its machine state too), kept
and named when the test fails.
usage: synth_level_test.py RUN32 TVSIM SOURCE_DIR"""
import ctypes
import os
import subprocess
import sys
import wave

import mido
import numpy as np

RATE = 48000
PEAK = 32000  # the fixture's sine
BANK_DB = 20.0  # 60 + 140 cB
CHORD = [57, 60, 64, 67, 69, 72, 76]
# (what, program, keys, velocity, volume CC7 (None: not sent), expression CC11, generators' dB)
CASES = [
    ("reference", 2, [69], 127, 127, 127, 0.0),
    ("one note at velocity 100", 0, [69], 100, 100, 127, BANK_DB),
    ("one note at velocity 50, expression 90", 0, [69], 50, 100, 90, BANK_DB),
    ("a chord at velocity 100", 0, CHORD, 100, 100, 127, BANK_DB),
    ("the chord at velocity 64 without attenuation", 2, CHORD, 64, 100, 127, 0.0),
    # No volume controller sent: the channel's default, General MIDI's 100
    # in both engines.
    ("one note without a volume controller", 0, [69], 100, None, 127, BANK_DB),
]
DEFAULT_VOLUME = 100
HOLD = 1.0  # seconds each case sounds, then 0.5 s of silence


def song(path):
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    for n, (_, program, keys, velocity, volume, expression, _) in enumerate(CASES):
        ch = n
        track.append(mido.Message("program_change", channel=ch, program=program, time=0 if n == 0 else 480))
        if volume is not None:
            track.append(mido.Message("control_change", channel=ch, control=7, value=volume, time=0))
        track.append(mido.Message("control_change", channel=ch, control=11, value=expression, time=0))
        for k in keys:
            track.append(mido.Message("note_on", channel=ch, note=k, velocity=velocity, time=0))
        for i, k in enumerate(keys):
            track.append(mido.Message("note_off", channel=ch, note=k, velocity=0, time=960 if i == 0 else 0))
    mid.save(path)


def fluidsynth(bank):
    """Each case rendered by FluidSynth at 48 kHz: (left, right) float arrays."""
    fl = ctypes.CDLL("libfluidsynth.so.3")
    vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
    fl.new_fluid_settings.restype = vp
    fl.new_fluid_synth.restype = vp
    fl.new_fluid_synth.argtypes = [vp]
    fl.fluid_settings_setnum.argtypes = [vp, cp, ctypes.c_double]
    fl.fluid_settings_setint.argtypes = [vp, cp, ci]
    fl.fluid_synth_sfload.argtypes = [vp, cp, ci]
    fl.fluid_synth_program_change.argtypes = [vp, ci, ci]
    fl.fluid_synth_cc.argtypes = [vp, ci, ci, ci]
    fl.fluid_synth_noteon.argtypes = [vp, ci, ci, ci]
    fl.fluid_synth_write_float.argtypes = [vp, ci, vp, ci, ci, vp, ci, ci]
    fl.delete_fluid_synth.argtypes = [vp]
    fl.delete_fluid_settings.argtypes = [vp]
    out = []
    for _, program, keys, velocity, volume, expression, _ in CASES:
        settings = fl.new_fluid_settings()
        fl.fluid_settings_setnum(settings, b"synth.sample-rate", float(RATE))
        fl.fluid_settings_setnum(settings, b"synth.gain", 1.0)
        fl.fluid_settings_setint(settings, b"synth.reverb.active", 0)
        fl.fluid_settings_setint(settings, b"synth.chorus.active", 0)
        synth = fl.new_fluid_synth(settings)
        assert fl.fluid_synth_sfload(synth, bank.encode(), 1) >= 0, "FluidSynth does not load " + bank
        fl.fluid_synth_program_change(synth, 0, program)
        if volume is not None:
            fl.fluid_synth_cc(synth, 0, 7, volume)
        fl.fluid_synth_cc(synth, 0, 11, expression)
        for k in keys:
            fl.fluid_synth_noteon(synth, 0, k, velocity)
        n = int(HOLD * RATE)
        left, right = np.zeros(n, dtype=np.float32), np.zeros(n, dtype=np.float32)
        fl.fluid_synth_write_float(synth, n, left.ctypes.data, 0, 1, right.ctypes.data, 0, 1)
        out.append((left.astype(float) * 32768, right.astype(float) * 32768))
        fl.delete_fluid_synth(synth)
        fl.delete_fluid_settings(settings)
    return out


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x))) * np.sqrt(2))


def main(run32, tvsim, scratch, source):
    bank = os.path.join(source, "tests", "data", "wtman", "level.sf2")
    mid = os.path.join(scratch, "level.mid")
    out = os.path.join(scratch, "level.wav")
    song(mid)
    r = subprocess.run(["sh", run32, tvsim, "play-midi", "--bank", bank, mid, out], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr
    with wave.open(out) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2), w.getparams()
        card = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float)
    assert np.max(np.abs(card)) < 32767, "the card's output clips"

    # The cases in the card's output: each starts where the output sounds
    # after a silence; its middle half second is measured.
    loud = np.max(np.abs(card), axis=1) > 20
    starts, i = [], 0
    while len(starts) < len(CASES):
        ahead = np.argmax(loud[i:])
        assert loud[i + ahead], "case %d does not sound" % (len(starts) + 1)
        starts.append(i + ahead)
        i = i + ahead + int((HOLD + 0.25) * RATE)
    window = slice(int(0.25 * RATE), int(0.75 * RATE))
    theirs = fluidsynth(bank)
    card_ref = [rms_db(card[starts[0]:][window, c]) for c in (0, 1)]
    fluid_ref = [rms_db(theirs[0][c][window]) for c in (0, 1)]
    bad = 0
    # The note without attenuation: the sample's level, half on each side.
    for c in (0, 1):
        want = 20 * np.log10(PEAK * 0.5)
        print("reference, channel %d: %.2f dB, the SF2 text %.2f dB" % (c, card_ref[c], want))
        bad += abs(card_ref[c] - want) > 0.2
    for n, (what, _, keys, velocity, volume, expression, bank_db) in enumerate(CASES[1:], 1):
        block = card[starts[n]:starts[n] + int(HOLD * RATE)]
        for c in (0, 1):
            ours = rms_db(block[window, c]) - card_ref[c]
            fluid = rms_db(theirs[n][c][window]) - fluid_ref[c]
            want = fluid - 0.6 * bank_db
            print("%s, channel %d: %.2f dB, FluidSynth %.2f dB, less 0.6 of %.0f dB: %.2f dB" %
                  (what, c, ours, fluid, bank_db, want))
            bad += abs(ours - want) > 0.3
        peak = np.max(np.abs(block))
        # No louder than every note's peak added, each at the SF2 text's level.
        if volume is None:
            volume = DEFAULT_VOLUME
        most = len(keys) * PEAK * 0.5 * 10 ** (-bank_db / 20) * (velocity * volume * expression / 127 ** 3) ** 2
        print("%s: peak %d, at most %d" % (what, peak, most))
        bad += peak > most * 1.02
    return 1 if bad else 0


if __name__ == "__main__":
    run32, tvsim, source = sys.argv[1:4]
    sys.path.insert(0, os.path.join(source, "tests", "tools", "tvsim"))
    from fresh import fresh_folder
    with fresh_folder("platform_hw_synth_level") as scratch:
        if main(run32, tvsim, scratch, source) != 0:
            raise SystemExit(1)  # the folder is kept and named
