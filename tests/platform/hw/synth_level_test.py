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
Reset All Controllers, sent while a note sounds at expression 40, gives it
full expression as in FluidSynth (General MIDI's reset: volume and pan
kept).

Vibrato: channel pressure and the modulation wheel swing the sine's pitch
as FluidSynth's default modulators do (50 cents at 127, at 8.176 Hz), read
from the instantaneous frequency of each render; Reset All Controllers
takes it away. Short notes: drum hits of one tick (about 1 ms, note-on and
note-off within one of the synthesizer's blocks) each sound, as in
FluidSynth, eight at different times in the block and one alone in its
file (which played as silence: exit 1, "though the file plays 1 notes");
a file whose one note is silent fails counting "1 note".
The run works in a fresh folder of its own (its machine state too), kept
and named when the test fails.
usage: synth_level_test.py RUN32 TVSIM SOURCE_DIR"""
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
RESET_AT = 0.125  # seconds into the note: Reset All Controllers, where a case sends it
# (what, program, keys, velocity, volume CC7 (None: not sent), expression CC11, reset, generators' dB)
CASES = [
    ("reference", 2, [69], 127, 127, 127, False, 0.0),
    ("one note at velocity 100", 0, [69], 100, 100, 127, False, BANK_DB),
    ("one note at velocity 50, expression 90", 0, [69], 50, 100, 90, False, BANK_DB),
    ("a chord at velocity 100", 0, CHORD, 100, 100, 127, False, BANK_DB),
    ("the chord at velocity 64 without attenuation", 2, CHORD, 64, 100, 127, False, 0.0),
    # No volume controller sent: the channel's default, General MIDI's 100
    # in both engines.
    ("one note without a volume controller", 0, [69], 100, None, 127, False, BANK_DB),
    ("expression 40, reset all controllers while the note sounds", 0, [69], 100, 90, 40, True, BANK_DB),
]
DEFAULT_VOLUME = 100
HOLD = 1.0  # seconds each case sounds, then 0.5 s of silence
# (what, channel pressure, modulation wheel, reset before the note): the
# unattenuated sine at 440 Hz, each note held for HOLD.
VIBRATO = [
    ("no vibrato", 0, 0, False),
    ("channel pressure 127", 127, 0, False),
    ("channel pressure 64", 64, 0, False),
    ("modulation wheel 127", 0, 127, False),
    ("channel pressure 127, then reset all controllers", 127, 0, True),
]
# Hits of one tick at 960 ticks a second, 0.25 s apart and each 3 ms later
# in the synthesizer's 21.3 ms block than the one before.
HITS = [0.25 * (k + 1) + 0.003 * k for k in range(8)]


def fluidsynth(fl, bank, events, seconds):
    """FluidSynth's render at gain 1.0 of events on channel 0 (seconds, the
    name of a fluid_synth_ call, its arguments after the channel): (left,
    right) float arrays on the 16-bit scale."""
    synth, parts, done = fluid.Synth(fl, bank, 1.0), [], 0
    for at, call, *args in sorted(events, key=lambda e: e[0]) + [(seconds, None)]:
        upto = int(round(at * RATE))
        parts.append(synth.render(upto - done))
        done = max(done, upto)
        if call:
            getattr(synth, call)(0, *args)
    synth.close()
    return tuple(np.concatenate([p[c] for p in parts]) * 32768 for c in (0, 1))


def level_events(program, keys, velocity, volume, expression, reset):
    """A level case as (seconds, FluidSynth call, arguments) from its note-on."""
    events = [(0, "program_change", program)]
    if volume is not None:
        events.append((0, "cc", 7, volume))
    events.append((0, "cc", 11, expression))
    events += [(0, "noteon", k, velocity) for k in keys]
    if reset:
        events.append((RESET_AT, "cc", 121, 0))
    return events


def vibrato_events(pressure, modulation, reset):
    events = [(0, "program_change", 2), (0, "channel_pressure", pressure),
              (0, "cc", 1, modulation)]
    if reset:
        events.append((0, "cc", 121, 0))
    return events + [(0, "noteon", 69, 127)]


def song(path, cases, gap):
    """A file of cases (FluidSynth's events from each case's note-on), each on
    a channel of its own (never the drums' 10th), one HOLD after another
    with `gap` seconds between; the notes end after HOLD."""
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    messages = []
    for n, events in enumerate(cases):
        ch, start = n if n < 9 else n + 1, n * (HOLD + gap)
        for at, call, *args in events:
            kind = {"program_change": "program_change", "cc": "control_change",
                    "channel_pressure": "aftertouch", "noteon": "note_on"}[call]
            names = {"program_change": ["program"], "control_change": ["control", "value"],
                     "aftertouch": ["value"], "note_on": ["note", "velocity"]}[kind]
            messages.append((start + at, mido.Message(kind, channel=ch, **dict(zip(names, args)))))
            if kind == "note_on":
                messages.append((start + HOLD, mido.Message("note_off", channel=ch, note=args[0], velocity=0)))
    write(track, messages)
    mid.save(path)


def write(track, messages):
    """Messages at their times in seconds, in order, into the track."""
    last = 0
    for at, message in sorted(messages, key=lambda m: m[0]):
        tick = round(at * 960)
        track.append(message.copy(time=tick - last))
        last = tick


def play(run32, tvsim, bank, mid, out):
    r = subprocess.run(["sh", run32, tvsim, "play-midi", "--bank", bank, mid, out], capture_output=True, text=True,
                       timeout=600)
    return r, r.returncode == 0 and read(out)


def read(out):
    with wave.open(out) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2), w.getparams()
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float)


def onsets(card, count, spacing):
    """Where each of `count` cases starts in the card's output: where it
    sounds after a silence, at least `spacing` seconds after the one before."""
    loud = np.max(np.abs(card), axis=1) > 20
    starts, i = [], 0
    while len(starts) < count:
        ahead = np.argmax(loud[i:])
        assert loud[i + ahead], "case %d does not sound" % (len(starts) + 1)
        starts.append(i + ahead)
        i = i + ahead + int(spacing * RATE)
    return starts


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x))) * np.sqrt(2))


def levels(run32, tvsim, scratch, bank, fl):
    mid, out = os.path.join(scratch, "level.mid"), os.path.join(scratch, "level.wav")
    song(mid, [level_events(*c[1:7]) for c in CASES], 0.5)
    r, card = play(run32, tvsim, bank, mid, out)
    assert r.returncode == 0, r.stderr
    assert np.max(np.abs(card)) < 32767, "the card's output clips"

    # Each case's middle half second is measured.
    starts = onsets(card, len(CASES), HOLD + 0.25)
    window = slice(int(0.25 * RATE), int(0.75 * RATE))
    theirs = [fluidsynth(fl, bank, level_events(*c[1:7]), HOLD) for c in CASES]
    card_ref = [rms_db(card[starts[0]:][window, c]) for c in (0, 1)]
    fluid_ref = [rms_db(theirs[0][c][window]) for c in (0, 1)]
    bad = 0
    # The note without attenuation: the sample's level, half on each side.
    for c in (0, 1):
        want = 20 * np.log10(PEAK * 0.5)
        print("reference, channel %d: %.2f dB, the SF2 text %.2f dB" % (c, card_ref[c], want))
        bad += abs(card_ref[c] - want) > 0.2
    for n, (what, _, keys, velocity, volume, expression, reset, bank_db) in enumerate(CASES[1:], 1):
        block = card[starts[n]:starts[n] + int(HOLD * RATE)]
        for c in (0, 1):
            ours = rms_db(block[window, c]) - card_ref[c]
            reference = rms_db(theirs[n][c][window]) - fluid_ref[c]
            want = reference - 0.6 * bank_db
            print("%s, channel %d: %.2f dB, FluidSynth %.2f dB, less 0.6 of %.0f dB: %.2f dB" %
                  (what, c, ours, reference, bank_db, want))
            bad += abs(ours - want) > 0.3
        peak = np.max(np.abs(block))
        # No louder than every note's peak added, each at the SF2 text's level.
        if volume is None:
            volume = DEFAULT_VOLUME
        expression = 127 if reset else expression
        most = len(keys) * PEAK * 0.5 * 10 ** (-bank_db / 20) * (velocity * volume * expression / 127 ** 3) ** 2
        print("%s: peak %d, at most %d" % (what, peak, most))
        bad += peak > most * 1.02
    return bad


def swing(x):
    """The vibrato of a sine near 440 Hz over x: half its pitch's swing in
    cents, and its rate in Hz, from the instantaneous frequency (the
    analytic signal's phase, over 5 ms steps)."""
    spectrum = np.fft.fft(x)
    spectrum[len(x) // 2 + 1:] = 0
    spectrum[1:len(x) // 2] *= 2
    phase = np.unwrap(np.angle(np.fft.ifft(spectrum)))
    step = RATE // 200
    hz = np.diff(phase[::step]) * RATE / step / (2 * np.pi)
    cents = 1200 * np.log2(hz / 440)
    cents = cents[10:-10]  # the analytic signal's ends
    wobble = np.abs(np.fft.rfft(cents - np.mean(cents), 1 << 16))
    rate = np.argmax(wobble[1:]) + 1
    return (np.percentile(cents, 99) - np.percentile(cents, 1)) / 2, rate * 200 / (1 << 16)


def vibrato(run32, tvsim, scratch, bank, fl):
    mid, out = os.path.join(scratch, "vibrato.mid"), os.path.join(scratch, "vibrato.wav")
    song(mid, [vibrato_events(*c[1:]) for c in VIBRATO], 0.5)
    r, card = play(run32, tvsim, bank, mid, out)
    assert r.returncode == 0, r.stderr
    starts = onsets(card, len(VIBRATO), HOLD + 0.25)
    window = slice(int(0.1 * RATE), int(0.9 * RATE))
    bad = 0
    for (what, *case), start in zip(VIBRATO, starts):
        ours = swing(card[start:start + int(HOLD * RATE)].mean(axis=1)[window])
        theirs = swing(sum(fluidsynth(fl, bank, vibrato_events(*case), HOLD))[window])
        print("%s: %.1f cents at %.2f Hz, FluidSynth %.1f cents at %.2f Hz" % (what, *ours, *theirs))
        bad += abs(ours[0] - theirs[0]) > max(3, 0.1 * theirs[0])
        bad += theirs[0] > 5 and abs(ours[1] - theirs[1]) > 0.3
    return bad


def hits(run32, tvsim, scratch, bank, fl):
    """Hits of one tick, the sine at full level: each sounds in the card's
    output within 100 ms of its time, as in FluidSynth's render. A hit of
    a program the bank lacks (5) is silent: the failure counts one note."""
    bad = 0
    for name, program, times in (("hits", 2, HITS), ("hit", 2, [0.5]), ("absent", 5, [0.5])):
        mid, out = os.path.join(scratch, name + ".mid"), os.path.join(scratch, name + ".wav")
        f = mido.MidiFile(ticks_per_beat=480)
        f.tracks.append(mido.MidiTrack())
        messages = [(0, mido.Message("program_change", program=program))]
        for t in times:
            messages += [(t, mido.Message("note_on", note=69, velocity=127)),
                         (t + 1 / 960, mido.Message("note_off", note=69, velocity=0))]
        write(f.tracks[0], messages)
        f.save(mid)
        r, card = play(run32, tvsim, bank, mid, out)
        if program == 5:
            line = "%s: the card's output is silent, though the file plays 1 note; %s has no preset" % (mid, bank)
            print("%s: exit %d, %r" % (name, r.returncode, r.stderr.splitlines()[-1:]))
            bad += r.returncode != 1 or line not in r.stderr
            continue
        notes = "(%d note%s)" % (len(times), "" if len(times) == 1 else "s")
        if r.returncode != 0 or notes not in r.stdout:
            print("%s: exit %d, %r, %r; expected %s" % (name, r.returncode, r.stdout, r.stderr, notes))
            bad += 1
            continue
        left, _ = fluidsynth(fl, bank, [(0, "program_change", 2)] +
                             [(t, "noteon", 69, 127) for t in times] +
                             [(t + 1 / 960, "noteoff", 69) for t in times], times[-1] + 0.2)
        for t in times:
            at = slice(int(t * RATE), int((t + 0.1) * RATE))
            ours, theirs = np.max(np.abs(card[at])), np.max(np.abs(left[at]))
            print("%s at %.3f s: peak %d, FluidSynth %d" % (name, t, ours, theirs))
            bad += ours < 1000 or theirs < 1000
    return bad


def main(run32, tvsim, scratch, source):
    bank = os.path.join(source, "tests", "data", "wtman", "level.sf2")
    fl = fluid.library()
    return sum(part(run32, tvsim, scratch, bank, fl) for part in (levels, vibrato, hits))


if __name__ == "__main__":
    run32, tvsim, source = sys.argv[1:4]
    sys.path.insert(0, os.path.join(source, "tests", "tools", "tvsim"))
    from fresh import fresh_folder
    import fluid
    with fresh_folder("platform_hw_synth_level") as scratch:
        if main(run32, tvsim, scratch, source) != 0:
            raise SystemExit(1)  # the folder is kept and named
