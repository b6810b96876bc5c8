#!/usr/bin/python3
"""Makes the Standard MIDI File seeds of the harness fuzz_smf in smf/
(`tvsim play-midi`'s reader), written by mido (an outside writer):

  format0.mid   one track: a program, a tempo change, notes, a controller,
                a bend, a system-exclusive message, running status
  format1.mid   a tempo track and two note tracks, with a chunk of an
                unknown type ("XFIH") between the second and third
  smpte.mid     SMPTE division (25 frames of 40 ticks), one note
  gap.mid       one tick a quarter note at the slowest tempo and empty text
                events of the longest delta up to a note past 2^64 / 167,772,150
                ticks: a gap wider than 32 bits of ticks, refused (its time in
                100 ns units would wrap)
"""
import io
import os

import mido

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'smf')


def track(*messages):
    t = mido.MidiTrack()
    t.extend(messages)
    return t


def notes(channel, note, count, step):
    out = []
    for i in range(count):
        out.append(mido.Message('note_on', channel=channel, note=note + i, velocity=90, time=0 if i == 0 else step))
        out.append(mido.Message('note_off', channel=channel, note=note + i, velocity=0, time=step))
    return out


def data(midi):
    f = io.BytesIO()
    midi.save(file=f)
    return f.getvalue()


def main():
    os.makedirs(HERE, exist_ok=True)
    m = mido.MidiFile(type=0, ticks_per_beat=96)
    m.tracks.append(track(mido.Message('program_change', channel=0, program=5),
                          mido.MetaMessage('set_tempo', tempo=400000),
                          *notes(0, 60, 3, 48),
                          mido.Message('control_change', channel=0, control=7, value=100, time=10),
                          mido.Message('pitchwheel', channel=0, pitch=1000, time=10),
                          mido.Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=5),
                          mido.Message('note_on', channel=0, note=72, velocity=64, time=5),
                          mido.Message('note_on', channel=0, note=72, velocity=0, time=20)))
    open(os.path.join(HERE, 'format0.mid'), 'wb').write(data(m))

    m = mido.MidiFile(type=1, ticks_per_beat=120)
    m.tracks.append(track(mido.MetaMessage('set_tempo', tempo=600000),
                          mido.MetaMessage('set_tempo', tempo=300000, time=240)))
    m.tracks.append(track(*notes(1, 48, 2, 60)))
    m.tracks.append(track(*notes(9, 36, 2, 30)))
    raw = data(m)
    # An unknown chunk before the last track, which readers pass over.
    last = raw.rindex(b'MTrk')
    raw = raw[:last] + b'XFIH' + (5).to_bytes(4, 'big') + b'12345' + raw[last:]
    open(os.path.join(HERE, 'format1.mid'), 'wb').write(raw)

    m = mido.MidiFile(type=0)
    m.tracks.append(track(*notes(0, 64, 1, 40)))
    raw = bytearray(data(m))
    raw[12:14] = bytes([0x100 - 25, 40])  # SMPTE: 25 frames a second, 40 ticks a frame
    open(os.path.join(HERE, 'smpte.mid'), 'wb').write(bytes(raw))

    m = mido.MidiFile(type=0, ticks_per_beat=1)
    longest, ticks = 0x0FFFFFFF, (1 << 64) // (0xFFFFFF * 10) + 1
    gap = [mido.MetaMessage('set_tempo', tempo=0xFFFFFF)]
    while ticks > longest:
        gap.append(mido.MetaMessage('text', text='', time=longest))
        ticks -= longest
    gap += [mido.Message('note_on', channel=0, note=60, velocity=100, time=ticks),
            mido.Message('note_on', channel=0, note=60, velocity=0, time=0)]
    m.tracks.append(track(*gap))
    open(os.path.join(HERE, 'gap.mid'), 'wb').write(data(m))


if __name__ == '__main__':
    main()
