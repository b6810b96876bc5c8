#!/usr/bin/python3
"""Reads a RIFX file with Python's chunk module (big-endian) and checks that
it holds the sample tree of tests/data/ossrv/make_rifx_sample.py. Used to
read back what the RIFX facet's writers produced."""
import struct
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import chunk  # noqa: E402  (deprecated module, present in this Python)


def walk(parent, size):
    """Children of a container whose data (after its form type) is `size` bytes."""
    items = []
    while parent.tell() < size:
        c = chunk.Chunk(parent, align=True, bigendian=True)
        name = c.getname()
        if name == b"LIST":
            form = c.read(4)
            items.append(("LIST", form.decode(), walk(c, c.getsize())))
        else:
            items.append((name.decode(), c.read()))
        c.skip()
    return items


def main(path):
    with open(path, "rb") as f:
        top = chunk.Chunk(f, align=True, bigendian=True)
        assert top.getname() == b"RIFX", top.getname()
        form = top.read(4)
        assert form == b"TEST", form
        tree = walk(top, top.getsize())
    guid = struct.pack(">IHH8s", 1, 2, 3, bytes(range(4, 12)))
    # The facet's sizes count a chunk's pad byte, so the reader sees it.
    expected = [
        ("vers", struct.pack(">I", 0x00010203)),
        ("LIST", "lst1", [("name", b"hello\0"), ("guid", guid)]),
        ("LIST", "lst2", []),
        ("vers", struct.pack(">I", 0xDEADBEEF)),
        ("LIST", "lst1", [("odd!", b"x\0")]),
    ]
    if tree != expected:
        print("read:    ", tree)
        print("expected:", expected)
        return 1
    print("RIFX tree read back by the chunk module: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
