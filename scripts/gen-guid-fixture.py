#!/usr/bin/env python3
"""Writes tests/data/guids.txt: GUID texts in the registry form with the bytes
of the in-memory GUID record (little-endian Data1..Data3), as Python's uuid
module gives them. Used as an outside reference for the GUID text routines."""
import random
import sys
import uuid

fixed = [
    "{114CF3E0-E05A-11D2-B0CA-0000E84E5B10}",
    "{00000000-0000-0000-0000-C00000000046}",
    "{00000000-0000-0000-C000-000000000046}",
    "{05c13481-e381-11d2-9cb4-006097d1fc31}",
    "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
]
rng = random.Random(20261214)
out = sys.stdout if len(sys.argv) < 2 else open(sys.argv[1], "w")
for text in fixed + ["{%s}" % uuid.UUID(int=rng.getrandbits(128))
                     for _ in range(20)]:
    u = uuid.UUID(text)
    out.write("%s %s\n" % (text, u.bytes_le.hex()))
