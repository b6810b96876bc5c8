#!/usr/bin/env python3
"""Prints the mixer state record of a file, read with Python's own chunk
module (big-endian), one line per recorded source:

    source <GUID> state <n> controls <param>,<param>,...

Exits with 1 when the record is not a LIST 'MMXS' whose children fit."""
import io
import struct
import sys
import uuid
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import chunk


def children(data):
    stream = io.BytesIO(data)
    while stream.tell() < len(data):
        try:
            c = chunk.Chunk(stream, bigendian=True, align=True)
        except EOFError:
            return
        yield c.getname().decode("latin-1"), c.read()
        c.skip()


def main():
    data = open(sys.argv[1], "rb").read()
    top = list(children(data))
    if len(top) != 1 or top[0][0] != "LIST" or top[0][1][:4] != b"MMXS":
        print("not a mixer state record")
        return 1
    for name, body in children(top[0][1][4:]):
        if name != "LIST" or body[:4] != b"mmxl":
            continue
        source, state, controls = None, None, []
        for inner, content in children(body[4:]):
            if inner == "mxid":
                # The GUID as the writer stores it: its 32-bit, two 16-bit
                # fields, then 8 bytes, each big-endian.
                source = uuid.UUID(bytes=content[:16])
                (state,) = struct.unpack(">I", content[16:20])
            elif inner == "LIST" and content[:4] == b"mmxm":
                for ctrl, values in children(content[4:]):
                    if ctrl == "ctrl":
                        controls.append(struct.unpack(">I", values[:4])[0])
        print("source {%s} state %d controls %s" % (str(source).upper(), state,
              ",".join("%X" % c for c in controls)))
    return 0


sys.exit(main())
