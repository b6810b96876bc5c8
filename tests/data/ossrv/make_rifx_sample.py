#!/usr/bin/python3
"""Writes rifx_sample.bin: a small big-endian RIFF ("RIFX") file that the RIFX
facet's tests walk and rebuild. Sizes are big-endian and count a chunk's pad
byte, so every stored size is even.

Layout (form TEST):
  vers  00 01 02 03
  LIST lst1
    name  "hello" (padded)
    guid  {00000001-0002-0003-0405-060708090A0B}
  LIST lst2 (empty)
  vers  DE AD BE EF
  LIST lst1
    odd!  "x" (padded)
"""
import os
import struct
import sys


def chunk(code, data):
    if len(data) % 2:
        data += b"\0"
    return struct.pack(">4sI", code, len(data)) + data


def lst(form, *children):
    body = form + b"".join(children)
    return struct.pack(">4sI", b"LIST", len(body)) + body


def guid(d1, d2, d3, d4):
    return struct.pack(">IHH8s", d1, d2, d3, bytes(d4))


body = b"TEST" + b"".join([
    chunk(b"vers", struct.pack(">I", 0x00010203)),
    lst(b"lst1", chunk(b"name", b"hello"), chunk(b"guid", guid(1, 2, 3, range(4, 12)))),
    lst(b"lst2"),
    chunk(b"vers", struct.pack(">I", 0xDEADBEEF)),
    lst(b"lst1", chunk(b"odd!", b"x")),
])
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "rifx_sample.bin")
with open(out, "wb") as f:
    f.write(struct.pack(">4sI", b"RIFX", len(body)) + body)
