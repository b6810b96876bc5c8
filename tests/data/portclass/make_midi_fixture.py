#!/usr/bin/python3
"""Writes midi_streams.txt: seeded random MIDI 1.0 byte streams and the
messages Debian's python3-mido decodes from them.

Each stream is written twice over: "in" is the wire form a receiver sees
(running status wherever MIDI 1.0 allows it, real-time bytes between
messages and inside system-exclusive messages), and the "short"/"sysex"
lines are what mido's parser makes of the same stream sent with every status
byte (mido 1.2 has no running status). A short message is packed as a
32-bit word, status in bits 0-7; "out" is mido's encoding of the messages,
as a sender writes them. Run: /usr/bin/python3 make_midi_fixture.py
"""
import random

import mido

SEED = 20261214
STREAMS = 12
REALTIME = [0xF8, 0xFA, 0xFB, 0xFC, 0xFF]  # active sensing only inside sysex


def channel_message(rng, channel):
    kind = rng.choice(["note_on", "note_off", "polytouch", "control_change", "program_change",
                       "aftertouch", "pitchwheel"])
    if kind in ("note_on", "note_off"):
        return mido.Message(kind, channel=channel, note=rng.randrange(128), velocity=rng.randrange(1, 128))
    if kind == "polytouch":
        return mido.Message(kind, channel=channel, note=rng.randrange(128), value=rng.randrange(128))
    if kind == "control_change":
        return mido.Message(kind, channel=channel, control=rng.randrange(120), value=rng.randrange(128))
    if kind == "program_change":
        return mido.Message(kind, channel=channel, program=rng.randrange(128))
    if kind == "aftertouch":
        return mido.Message(kind, channel=channel, value=rng.randrange(128))
    return mido.Message(kind, channel=channel, pitch=rng.randrange(-8192, 8192))


def system_common(rng):
    kind = rng.choice(["song_select", "songpos", "tune_request", "quarter_frame"])
    if kind == "song_select":
        return mido.Message(kind, song=rng.randrange(128))
    if kind == "songpos":
        return mido.Message(kind, pos=rng.randrange(16384))
    if kind == "quarter_frame":
        return mido.Message(kind, frame_type=rng.randrange(8), frame_value=rng.randrange(16))
    return mido.Message(kind)


def make_stream(rng):
    """The stream's wire bytes (with running status) and its full form."""
    wire, full = [], []
    running = None
    channels = [rng.randrange(16) for _ in range(3)]
    for _ in range(rng.randrange(20, 60)):
        roll = rng.random()
        if roll < 0.1:
            b = rng.choice(REALTIME)  # between messages: running status stays
            wire.append(b)
            full.append(b)
            continue
        if roll < 0.2:
            data = [rng.randrange(128) for _ in range(rng.randrange(0, 40))]
            sysex = mido.Message("sysex", data=data).bytes()
            body = []
            for b in sysex:
                body.append(b)
                if 0 < len(body) < len(sysex) and rng.random() < 0.1:
                    body.append(rng.choice(REALTIME + [0xFE]))
            wire += body
            full += body
            running = None  # a system message ends running status
            continue
        if roll < 0.3:
            m = system_common(rng).bytes()
            wire += m
            full += m
            running = None
            continue
        m = channel_message(rng, rng.choice(channels)).bytes()
        wire += m[1:] if m[0] == running else m
        full += m
        running = m[0]
    return wire, full


def main():
    rng = random.Random(SEED)
    lines = ["# made by make_midi_fixture.py (seed %d) with mido %s" % (SEED, mido.__version__)]
    for n in range(STREAMS):
        wire, full = make_stream(rng)
        lines.append("stream %d" % n)
        lines.append("in " + " ".join("%02x" % b for b in wire))
        parser = mido.Parser()
        parser.feed(full)
        messages = list(parser)
        # What a sender writes for these messages, each with its status byte.
        lines.append("out " + " ".join("%02x" % x for m in messages for x in m.bytes()))
        for message in messages:
            b = message.bytes()
            if message.type == "sysex":
                lines.append("sysex " + " ".join("%02x" % x for x in b))
            else:
                packed = sum(x << (8 * i) for i, x in enumerate(b))
                lines.append("short %08x" % packed)
    with open("midi_streams.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
