#!/usr/bin/env python3
"""Checks the card's sink against the mono stream that played into it at
GAIN: every sink channel holds the stream's samples times GAIN from the
sink's first frame, within one step and 0.2 % (the engine's level is
computed in decibels in single precision), and silence after them. Read
with Python's wave module. Prints what differs; exit status 1 then.
usage: check_sound3d_sink.py SINK STREAM GAIN"""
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


def main(sink_path, stream_path, gain):
    (stream,) = frames(stream_path)
    stream = [x * gain for x in stream]
    sink = frames(sink_path)
    for c, samples in enumerate(sink):
        if len(samples) < len(stream):
            sys.exit("channel %d holds %d frames, the stream %d" % (c, len(samples), len(stream)))
        for i, (got, want) in enumerate(zip(samples, stream)):
            if abs(got - want) > 1 + 0.002 * abs(want):
                sys.exit("channel %d frame %d: %d, want %.1f" % (c, i, got, want))
        if any(samples[len(stream):]):
            sys.exit("channel %d sounds after the stream" % c)
    print("channels 0 to %d hold the stream's %d frames at %g" % (len(sink) - 1, len(stream), gain))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]))
