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
sounds at 440 * 2^((60 - 69) / 12) Hz within 0.2 cent (DFT, numpy).

The square lead is the bank's chorus of two square waves, one 6 cents
sharp of the other, whose blend has no one pitch: its pitch is that of the
in-tune one, read at the seventh harmonic, where the two stand 6.4 Hz
apart at C4, as the strongest component within 3 cents of the note's.

A second file holds the notes of PITCHES, one at a time: the square lead
against equal temperament within 0.2 cent, bent too (its C4 and A4 loops,
168 and 84 samples at 44.1 kHz with the bank's fine tune of -6 cents, are
0.22 cent flat; the set's root correction, in steps of 1/256 semitone,
lands 0.08 cent flat); the piano, whose samples are a few cents off equal
temperament, against FluidSynth (libfluidsynth, loaded by this script)
playing the same note from the bank the set was made from (SWSYNTH_SF2 in
the environment) within 0.5 cent, from C2 to C7. Each note is measured
over the same second after its onset in both renders.

Files that end while something sounds (ENDS): a crash cymbal 4 s before
the end of its track, a piano chord and an organ chord under the sustain
pedal at the file's end, a string note held to it, flute notes on the
first channel and on the third whose note-ons escape events (F7) carry,
held to it; a flute note that omni off (controller 124) ends, which MIDI
1.0 has act as All Notes Off; an organ note on channel 4 whose note-off
omni off on channel 1 keeps from it (the receiver then answers channel 1
only, in FluidSynth too), the same under the sustain pedal (the stop's
pedal-up ends it, heard only after the stop's omni on), and one that omni
on (125) on channel 1 ends.
FluidSynth, playing each file's messages, still sounds a second after the
last of them (but for the notes omni off and omni on end); fed the same
messages and, at the file's end, the stop play-midi sends (its help tells
it), it falls below -70 dBFS within 4 s of the end. The card's output lasts
at least as long as the file does (mido's length, where mido reads the
file), at most 5 s longer, and its last 10 ms are below -70 dBFS: what
sounded at the end has died away, not been cut; it falls below -70 dBFS
at most 1.5 s after FluidSynth does and, on the software synthesizer,
which releases notes as FluidSynth does, at most 0.1 s before. Where a
case names spans, FluidSynth sounds in each (every 50 ms of it above -45
dBFS) or is silent (below -70 dBFS), and so must the card's output be: a
note held to the file's end sounds until it, and a note omni off or omni
on ends is silent after it. The string, flute and escape cases play on
the card's synthesizer too, on the bank the set was made from (play-midi
--bank); the card's synthesizer answers every channel in every mode, so
the organ cases, whose spans follow the modes, play on the software
synthesizer only.
usage: play_midi_time_test.py RUN32 TVSIM FOLDER (each run works in a fresh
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
from mido.midifiles.meta import encode_variable_int

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "tvsim"))
import fluid  # noqa: E402

RATE = 48000
NOTES = 40
LATEST = 0.033  # the card's synthesizer's first note, on a bank
BLOCK = 256 / 22050  # the software synthesizer renders 256 frames at a time
MIDDLE_C = 440 * 2 ** ((60 - 69) / 12)
EQUAL, FLUID = "equal temperament", "FluidSynth"
TOLERANCE = {EQUAL: 0.2, FLUID: 0.5}  # cents
# Where each reference's note is read: harmonic, and half the band searched
# around it. The square lead against equal temperament: the in-tune square
# of the chorus (its partner is 6 cents sharp).
READ = {EQUAL: (7, 2 ** (3 / 1200) - 1), FLUID: (1, 0.07)}
# (what, program, key, bend in semitones (the default range), reference)
PITCHES = [
    ("square lead C4", 80, 60, 0, EQUAL),
    ("square lead A4", 80, 69, 0, EQUAL),
    ("square lead C4 bent +2", 80, 60, 2, EQUAL),
    ("piano C4", 0, 60, 0, FLUID),
    ("piano A4", 0, 69, 0, FLUID),
    ("piano C2", 0, 36, 0, FLUID),
    ("piano C7", 0, 96, 0, FLUID),
]
PITCH_HOLD, PITCH_GAP = 1.5, 1.0  # seconds each note sounds, then silence
PITCH_WINDOW = (0.2, 1.2)  # measured, in seconds after the onset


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


def pitch_song(path):
    mid = mido.MidiFile(ticks_per_beat=480)  # 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    for n, (_, program, key, bend, _) in enumerate(PITCHES):
        gap = 0 if n == 0 else int(PITCH_GAP * 960)
        track.append(mido.Message("program_change", channel=n, program=program, time=gap))
        track.append(mido.Message("pitchwheel", channel=n, pitch=8191 if bend else 0, time=0))
        track.append(mido.Message("note_on", channel=n, note=key, velocity=100, time=0))
        track.append(mido.Message("note_off", channel=n, note=key, velocity=0, time=int(PITCH_HOLD * 960)))
    mid.save(path)


def fluidsynth_notes(bank):
    """Each note of PITCHES from FluidSynth at 48 kHz, from its note-on: mono float arrays."""
    fl, out = fluid.library(), []
    for _, program, key, bend, _ in PITCHES:
        synth = fluid.Synth(fl, bank)
        synth.program_change(0, program)
        synth.pitch_bend(0, 16383 if bend else 8192)
        synth.noteon(0, key, 100)
        out.append(sum(synth.render(int(PITCH_WINDOW[1] * RATE))) * 16384)
        synth.close()
    return out


SOFTWARE, CARD = "the software synthesizer", "the card's synthesizer"
# (what, messages: (seconds, mido message[, True: carried in an escape event
# (F7)]), the file's end in seconds, the synthesizers that play it, spans:
# (from, to, sounds) in seconds, where FluidSynth sounds (every 50 ms of it
# above SOUNDS) or is silent (below SILENT), and so must the card's output)
ENDS = [
    ("a crash cymbal 4 s before the end of its track",
     [(1.1, mido.Message("note_on", channel=9, note=49, velocity=100)),
      (1.2, mido.Message("note_off", channel=9, note=49, velocity=0))], 5.1, (SOFTWARE,), []),
    ("a chord under the sustain pedal at the file's end",
     [(0.0, mido.Message("control_change", control=64, value=127))] +
     [(0.2, mido.Message("note_on", note=k, velocity=100)) for k in (60, 64, 67)] +
     [(1.0, mido.Message("note_off", note=k, velocity=0)) for k in (60, 64, 67)], 2.0, (SOFTWARE,), []),
    # An organ does not die away by itself: the stop's pedal-up ends it.
    ("an organ chord under the sustain pedal at the file's end",
     [(0.0, mido.Message("program_change", program=19)), (0.0, mido.Message("control_change", control=64, value=127))] +
     [(0.2, mido.Message("note_on", note=k, velocity=100)) for k in (60, 64, 67)] +
     [(1.0, mido.Message("note_off", note=k, velocity=0)) for k in (60, 64, 67)], 2.0, (SOFTWARE,),
     [(1.2, 1.9, True)]),
    ("a string note held to the file's end",
     [(0.0, mido.Message("program_change", channel=1, program=48)),
      (0.2, mido.Message("note_on", channel=1, note=60, velocity=100))], 2.0, (SOFTWARE, CARD), [(1.0, 1.9, True)]),
    # Omni off acts as All Notes Off (MIDI 1.0).
    ("a flute note ended by omni off (controller 124)",
     [(0.0, mido.Message("program_change", program=73)), (0.0, mido.Message("note_on", note=60, velocity=100)),
      (0.5, mido.Message("control_change", control=124, value=0))], 3.0, (SOFTWARE, CARD),
     [(0.1, 0.45, True), (1.5, 2.9, False)]),
    ("a flute note carried in an escape event, held to the file's end",
     [(0.0, mido.Message("program_change", program=73)), (0.2, mido.Message("note_on", note=60, velocity=100), True)],
     2.0, (SOFTWARE, CARD), [(1.0, 1.9, True)]),
    # No channel message shows the stop this note: only its All Notes Off
    # on the note's own channel ends it.
    ("a flute note on channel 3 carried in an escape event, held to the file's end",
     [(0.0, mido.Message("program_change", channel=2, program=73)),
      (0.2, mido.Message("note_on", channel=2, note=60, velocity=100), True)], 2.0, (SOFTWARE, CARD),
     [(1.0, 1.9, True)]),
    # Omni off on the basic channel (the first) leaves the others unheard
    # until omni on: the note's note-off is not heard, as in FluidSynth, and
    # only the stop's omni on lets the rest of the stop reach its channel.
    # The card's synthesizer answers every channel in every mode, so its
    # note ends at the note-off.
    ("an organ note on channel 4 held past its note-off by omni off on channel 1",
     [(0.0, mido.Message("program_change", channel=3, program=19)),
      (0.0, mido.Message("note_on", channel=3, note=60, velocity=100)),
      (0.5, mido.Message("control_change", control=124, value=0)),
      (1.0, mido.Message("note_off", channel=3, note=60, velocity=0))], 3.0, (SOFTWARE,), [(0.1, 2.9, True)]),
    # The same under the sustain pedal: the stop's pedal-up ends it, which
    # the synthesizer hears only after the stop's omni on (All Notes Off
    # leaves what the pedal holds).
    ("an organ note on channel 4 under the sustain pedal, held past its note-off by omni off on channel 1",
     [(0.0, mido.Message("program_change", channel=3, program=19)),
      (0.0, mido.Message("control_change", channel=3, control=64, value=127)),
      (0.0, mido.Message("note_on", channel=3, note=60, velocity=100)),
      (0.5, mido.Message("control_change", control=124, value=0)),
      (1.0, mido.Message("note_off", channel=3, note=60, velocity=0))], 3.0, (SOFTWARE,), [(0.1, 2.9, True)]),
    # Omni on (controller 125) on the basic channel acts as All Notes Off on
    # every channel the receiver then answers: all of them.
    ("an organ note on channel 4 ended by omni on (controller 125) on channel 1",
     [(0.0, mido.Message("program_change", channel=3, program=19)),
      (0.0, mido.Message("note_on", channel=3, note=60, velocity=100)),
      (1.0, mido.Message("control_change", control=125, value=0))], 3.0, (SOFTWARE,),
     [(0.1, 0.95, True), (1.6, 2.9, False)]),
]
SOUNDS, SILENT = -45, -70  # dBFS
RING_OUT = 5  # seconds play-midi plays on at most after the file's end
# Where the card's output falls below SILENT for good may lie this much
# later than FluidSynth's, fed the same stop (the releases differ: the
# software synthesizer's crash cymbal rings 0.85 s longer), or, on the
# software synthesizer, which releases as FluidSynth does, this much
# earlier (a note cut at the stop falls 0.24 s before FluidSynth's release
# does); the card's synthesizer has no envelopes and stops a note dead.
LATE, EARLY = 1.5, 0.1  # seconds


def end_song(path, messages, end):
    """A format 0 file at 960 ticks a second of the messages, each in an
    escape event (F7, its bytes as they are) where marked; its end of track
    at `end`."""
    var = lambda n: bytes(encode_variable_int(n))  # noqa: E731 (as mido writes one)
    body, last = b"", 0
    for at, message, *escaped in messages:
        tick = round(at * 960)
        data = bytes(message.bytes())
        body += var(tick - last) + (b"\xf7" + var(len(data)) + data if escaped else data)
        last = tick
    body += var(round(end * 960) - last) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(body)) + body)


def fluidsynth_messages(messages, seconds):
    """FluidSynth playing the messages (an escaped one as the message it
    carries) from time 0 to `seconds`: each frame's larger magnitude of the
    two sides, of 1."""
    synth, out, t = fluid.Synth(fluid.library(), os.environ["SWSYNTH_SF2"]), [], 0.0
    for at, msg, *_ in sorted(messages, key=lambda m: m[0]) + [(seconds, None)]:
        left, right = synth.render(round(at * RATE) - round(t * RATE))
        out.append(np.maximum(np.abs(left), np.abs(right)))
        t = at
        if msg is None:
            break
        if msg.type == "note_on":
            synth.noteon(msg.channel, msg.note, msg.velocity)
        elif msg.type == "note_off":
            synth.noteoff(msg.channel, msg.note)
        elif msg.type == "control_change":
            synth.cc(msg.channel, msg.control, msg.value)
        elif msg.type == "program_change":
            synth.program_change(msg.channel, msg.program)
    synth.close()
    return np.concatenate(out)


def stop_messages(messages):
    """What play-midi sends at the file's end, as its help tells: omni on
    (controller 125) on the basic channel, the first, then on every channel
    a note-off for each note its channel messages leave on, the sustain and
    sostenuto pedals up and All Notes Off."""
    on = set()
    for _, m, *escaped in sorted(messages, key=lambda m: m[0]):
        if escaped:
            continue
        if m.type == "note_on" and m.velocity:
            on.add((m.channel, m.note))
        elif m.type in ("note_on", "note_off"):
            on.discard((m.channel, m.note))
        elif m.type == "control_change" and (m.control == 120 or m.control >= 123):
            on = {(c, k) for c, k in on if c != m.channel}
    out = [mido.Message("control_change", control=125, value=0)]
    for c in range(16):
        out += [mido.Message("note_off", channel=c, note=k, velocity=0) for k in sorted(k for d, k in on if d == c)]
        out += [mido.Message("control_change", channel=c, control=n, value=0) for n in (64, 66, 123)]
    return out


def fall(peaks):
    """Where the frames' magnitudes (of 1) fall below SILENT for good, in seconds."""
    loud = np.flatnonzero(db(peaks) > SILENT)
    return (loud[-1] + 1) / RATE if len(loud) else 0.0


def db(x):
    return 20 * np.log10(x + 1e-9)


def span_off(what, name, peaks, spans):
    """True when the frames' magnitudes (of 1) miss a span: its quietest
    50 ms above SOUNDS where it sounds, its loudest below SILENT where not."""
    bad = False
    for start, stop, sounds in spans:
        step = RATE // 20
        windows = [np.max(peaks[i:i + step]) for i in range(int(start * RATE), int(stop * RATE) - step + 1, step)]
        level = db(min(windows) if sounds else max(windows))
        print("%s, %s, %.2f to %.2f s: %s %.1f dBFS" % (what, name, start, stop, "quietest" if sounds else "loudest",
                                                        level))
        bad = bad or (level < SOUNDS if sounds else level > SILENT)
    return bad


def ends(run32, tvsim, scratch):
    """The files of ENDS through play-midi on the synthesizers each names
    (the card's on the bank the set was made from); the count of those cut,
    too long, or where FluidSynth sounds and they do not (or the reverse)."""
    bad = 0
    for n, (what, messages, end, synths, spans) in enumerate(ENDS):
        src = os.path.join(scratch, "end%d.mid" % n)
        end_song(src, messages, end)
        if not any(escaped for _, _, *escaped in messages):
            length = mido.MidiFile(src).length
            assert abs(length - end) < 0.01, (what, length)
        last_message = max(m[0] for m in messages)
        theirs = fluidsynth_messages(messages, max(end, last_message + 1))
        assert not span_off(what, "FluidSynth", theirs, spans), (what, "FluidSynth misses a span")
        if all(sounds for _, _, sounds in spans):
            # The file's last message sounds on a second later in FluidSynth.
            second = round((last_message + 1) * RATE)
            later = db(np.max(theirs[second - RATE // 20:second]))
            assert later > -60, (what, "FluidSynth's sound does not last", later)
        # FluidSynth fed the same stop at the file's end: what sounds then
        # falls below SILENT with its release, well before RING_OUT.
        stopped = fluidsynth_messages(messages + [(end, m) for m in stop_messages(messages)], end + RING_OUT)
        their_fall = fall(stopped)
        assert their_fall < end + RING_OUT - 1, (what, "FluidSynth sounds on after the stop", their_fall)
        for synth in synths:
            out = os.path.join(scratch, "end%d%s.wav" % (n, "card" if synth == CARD else ""))
            bank = ["--bank", os.environ["SWSYNTH_SF2"]] if synth == CARD else []
            r = subprocess.run(["sh", run32, tvsim, "play-midi"] + bank + [src, out], capture_output=True, text=True,
                               timeout=600)
            assert r.returncode == 0, r.stderr
            assert "on " + synth in r.stdout, r.stdout
            with wave.open(out) as w:
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
                seconds = w.getnframes() / RATE
            peaks = np.max(np.abs(x.astype(float)), axis=1) / 32768
            last = db(np.max(peaks[-RATE // 100:]))
            print("%s, on %s: %.2f s of output for a file of %.2f s, its last 10 ms at %.1f dBFS; below %d dBFS "
                  "from %.2f s, FluidSynth from %.2f s" % (what, synth, seconds, end, last, SILENT, fall(peaks),
                                                          their_fall))
            bad += not end <= seconds <= end + RING_OUT + 0.1 or last > SILENT
            earliest = their_fall - EARLY if synth == SOFTWARE else 0
            bad += not earliest <= fall(peaks) <= their_fall + LATE
            bad += span_off(what, synth, peaks, spans)
    return bad


def pitch_of(x, hz, read):
    """The strongest component within read[1] of harmonic read[0] of hz,
    divided by that harmonic: DFT (Hann window, 2^22 points), refined by a
    parabola through the log magnitudes of the three bins at the peak."""
    harmonic, width = read
    n = 1 << 22
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    band = np.flatnonzero((freqs > harmonic * hz * (1 - width)) & (freqs < harmonic * hz * (1 + width)))
    i = band[np.argmax(spectrum[band])]
    a, b, c = np.log(spectrum[i - 1:i + 2])
    return (i + 0.5 * (a - c) / (a - 2 * b + c)) * RATE / n / harmonic


def off_by(what, x, reference, kind):
    """Prints the pitch of x against the reference frequency of a kind;
    True when off by more than that kind's tolerance in cents."""
    hz = pitch_of(x, reference, READ[kind])
    cents = 1200 * np.log2(hz / reference)
    print("%s: %.3f Hz, %+.2f cents from %.3f Hz" % (what, hz, cents, reference))
    return abs(cents) > TOLERANCE[kind]


def onsets_of(path):
    """Each note-on's time in seconds, as mido reads the file."""
    t, out = 0.0, []
    for msg in mido.MidiFile(path):
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            out.append(t)
    return out


def main(run32, tvsim, folder):
    # The machine's state too is this run's own: a state left by an earlier
    # run keeps the wavetable set it was first booted with.
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=folder)
    os.environ["TVSIM_STATE"] = os.path.join(scratch, "state")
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
    bad += off_by("held middle C", held, MIDDLE_C, EQUAL)
    bad += pitches(run32, tvsim, scratch)
    bad += ends(run32, tvsim, scratch)
    if not bad:
        shutil.rmtree(scratch)
    return 1 if bad else 0


def pitches(run32, tvsim, scratch):
    """The notes of PITCHES through play-midi against their references; the count of those off."""
    src = os.path.join(scratch, "pitch.mid")
    out = os.path.join(scratch, "pitch.wav")
    pitch_song(src)
    r = subprocess.run(["sh", run32, tvsim, "play-midi", src, out], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    with wave.open(out) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float).mean(axis=1)
    theirs = fluidsynth_notes(os.environ["SWSYNTH_SF2"])
    times = onsets_of(src)
    assert len(times) == len(PITCHES), times
    bad = 0
    for (what, _, key, bend, reference), t, fluid in zip(PITCHES, times, theirs):
        # The onset: where the output first passes a tenth of the note's
        # peak, within 100 ms of the file's time (the output is 16 to 27 ms late).
        note = np.abs(x[int(t * RATE):int((t + PITCH_HOLD) * RATE)])
        on = int(t * RATE) + int(np.argmax(note > 0.1 * np.max(note)))
        assert on < int((t + 0.1) * RATE), "%s does not sound" % what
        ours = x[on + int(PITCH_WINDOW[0] * RATE):on + int(PITCH_WINDOW[1] * RATE)]
        if reference == EQUAL:
            hz = 440 * 2 ** ((key + bend - 69) / 12)
        else:
            hz = pitch_of(fluid[int(PITCH_WINDOW[0] * RATE):], 440 * 2 ** ((key + bend - 69) / 12), READ[FLUID])
        bad += off_by("%s (%s)" % (what, reference), ours, hz, reference)
    return bad


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
