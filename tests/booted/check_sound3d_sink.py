#!/usr/bin/env python3
"""Checks the card's sink against the mono stream that played into it on
VOICES voices: each sink channel that carries sound holds the stream's
samples times VOICES from the sink's first frame (the card mixes each voice
at unity, keeping its 3D records without applying them), and silence after
them; at least one channel carries it. Read with Python's wave module.
Prints what differs; exit status 1 then.
usage: check_sound3d_sink.py SINK STREAM VOICES"""
import struct
import sys
import wave


def frames(path):
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            sys.exit("%s: not 16-bit" % path)
        n, ch = w.getnframes(), w.getnchannels()
        data = struct.unpack("<%dh" % (n * ch), w.readframes(n))
    return [data[c::ch] for c in range(ch)]


def main(sink_path, stream_path, voices):
    (stream,) = frames(stream_path)
    stream = [max(-32768, min(32767, x * voices)) for x in stream]
    sink = frames(sink_path)
    carrying = [c for c, samples in enumerate(sink) if any(samples)]
    if not carrying:
        sys.exit("the sink is silent")
    for c in carrying:
        samples = sink[c]
        if list(samples[:len(stream)]) != list(stream):
            first = next((i for i, (a, b) in enumerate(zip(samples, stream)) if a != b), len(samples))
            sys.exit("channel %d differs from the stream at frame %d" % (c, first))
        if any(samples[len(stream):]):
            sys.exit("channel %d sounds after the stream" % c)
    print("channels %s hold the stream's %d frames" % (carrying, len(stream)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
