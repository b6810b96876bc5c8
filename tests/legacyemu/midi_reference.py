#!/usr/bin/python3
"""Splits MIDI byte streams into channel messages with mido, as an
independent reader of what an MPU-401 in UART mode passes on. Arguments are
hex bytes; "--" ends a stream. Prints one message per line as hex bytes and
a line "--" after each stream.

mido's tokenizer reads complete messages only, so running status (MIDI 1.0:
data bytes after a complete channel message repeat its status) is given to
it by feeding the remembered status byte again. Real-time bytes may stand
anywhere without touching running status; system-common and exclusive
messages end it."""
import sys

import mido
from mido.tokenizer import Tokenizer


def channel_messages(stream):
    tokenizer = Tokenizer()
    running = None
    collecting = False
    for byte in stream:
        if byte >= 0xF8:
            continue
        if byte >= 0x80:
            running = byte if byte < 0xF0 else None
            collecting = True
            tokenizer.feed_byte(byte)
            continue
        if not collecting and running is not None:
            tokenizer.feed_byte(running)
        collecting = True
        before = len(tokenizer)
        tokenizer.feed_byte(byte)
        if len(tokenizer) > before:
            collecting = False
    for raw in tokenizer:
        if raw[0] < 0xF0:
            yield mido.Message.from_bytes(raw).bytes()


stream = []
for arg in sys.argv[1:]:
    if arg == "--":
        for message in channel_messages(stream):
            print(" ".join("%02X" % b for b in message))
        print("--")
        stream = []
    else:
        stream.append(int(arg, 16))
