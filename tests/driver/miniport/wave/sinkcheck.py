#!/usr/bin/env python3
"""Runs a check of tests/platform/hw/checkwav.py on the card's sink when the
sink is a six-channel WAVE_FORMAT_EXTENSIBLE file, which this Python's wave
module does not open: a copy whose format tag is the extensible part's PCM
sub-format (tag 1) is checked instead; the samples are untouched.

  sinkcheck.py CHECK SINK FIXTURE [START]
"""
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "platform", "hw"))
import checkwav  # noqa: E402

PCM_SUBFORMAT = bytes.fromhex("0100000000001000800000aa00389b71")


def plain_copy(path, out):
    data = bytearray(open(path, "rb").read())
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt " and struct.unpack_from("<H", data, pos + 8)[0] == 0xFFFE:
            if size < 40 or bytes(data[pos + 8 + 24:pos + 8 + 40]) != PCM_SUBFORMAT:
                sys.exit("sink: extensible but not PCM")
            struct.pack_into("<H", data, pos + 8, 1)
        pos += 8 + size + (size & 1)
    open(out, "wb").write(data)


def main():
    check, sink, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "sink.wav")
        plain_copy(sink, plain)
        {"equal": checkwav.equal, "resample": checkwav.resample}[check](plain, *rest)


if __name__ == "__main__":
    main()
