#!/usr/bin/env python3
"""Writes the RIFF walk fixtures and, for each, the depth-first listing that
an independent struct-based walker gives: one line per chunk,
"depth id listtype datapos size" (listtype '-' for plain chunks). A chunk
whose header or declared size reaches past its parent ends that list; the
root is bounded by the file's real length.

Run from this folder: python3 make_riff.py
"""
import struct


def chunk(cid, data):
    pad = b"\0" if len(data) % 2 else b""
    return cid + struct.pack("<I", len(data)) + data + pad


def lst(kind, ltype, *children):
    body = ltype + b"".join(children)
    return kind + struct.pack("<I", len(body)) + body


def walk(buf):
    out = []
    if len(buf) < 12 or buf[:4] != b"RIFF":
        return out
    size = struct.unpack_from("<I", buf, 4)[0]
    size = min(size, len(buf) - 8)
    out.append((0, b"RIFF", buf[8:12], 12, struct.unpack_from("<I", buf, 4)[0]))
    children(buf, 12, 8 + size, 1, out)
    return out


def children(buf, pos, end, depth, out):
    while pos + 8 <= end:
        cid, size = struct.unpack_from("<4sI", buf, pos)
        is_list = cid in (b"RIFF", b"LIST")
        if is_list and (size < 4 or pos + 12 > end):
            return
        if pos + 8 + size > end:
            return
        if is_list:
            out.append((depth, cid, buf[pos + 8:pos + 12], pos + 12, size))
            children(buf, pos + 12, pos + 8 + size, depth + 1, out)
        else:
            out.append((depth, cid, None, pos + 8, size))
        pos += 8 + size + (size & 1)


def listing(buf):
    lines = []
    for depth, cid, ltype, datapos, size in walk(buf):
        lt = ltype.decode("latin-1") if ltype is not None else "-"
        lines.append("%d %s %s %d %d" % (depth, cid.decode("latin-1").replace(" ", "_"),
                                         lt.replace(" ", "_"), datapos, size))
    return "\n".join(lines) + "\n"


def riff(form, *children):
    return lst(b"RIFF", form, *children)


nested = riff(b"TEST",
              chunk(b"abc ", b"xyz"),
              lst(b"LIST", b"INFO", chunk(b"INAM", b"hi\0"), chunk(b"ICMT", b"")),
              lst(b"LIST", b"empt"),
              chunk(b"data", bytes(range(10))),
              lst(b"LIST", b"deep", lst(b"LIST", b"dee2", chunk(b"x   ", b"\x7f"))),
              chunk(b"last", b"12345"))

# Cut inside "data": the walk ends before it.
truncated = nested[:nested.index(b"data") + 12]

# Cut right after "data": the last chunk ends on the last byte, so a walk
# that takes the source's end one byte short would drop it.
cutend = nested[:nested.index(b"data") + 8 + 10]

# A list whose second child claims more than the list holds.
inner = chunk(b"good", b"ab") + b"bad " + struct.pack("<I", 100) + b"cd"
badchild = riff(b"TEST", lst(b"LIST", b"holr", inner), chunk(b"next", b"z"))

FIXTURES = {"nested.riff": nested, "truncated.riff": truncated, "cutend.riff": cutend,
            "badchild.riff": badchild}

if __name__ == "__main__":
    for name, data in FIXTURES.items():
        with open(name, "wb") as f:
            f.write(data)
        with open(name.replace(".riff", ".walk"), "w") as f:
            f.write(listing(data))
