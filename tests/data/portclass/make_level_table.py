#!/usr/bin/python3
"""Writes level_table.txt: mixer levels (0..65535, full level 65535) and
their values in 1/65536 dB, both ways, computed with Python's math and
truncated toward zero:
  to   <level> <dB>     dB    = trunc(20 * log10(level / 65535) * 65536)
  back <dB> <level>     level = trunc(65535 * 10 ** (dB / 1310720))
Run: /usr/bin/python3 make_level_table.py
"""
import math
import random

rng = random.Random(65535)
levels = sorted({1, 2, 3, 100, 1000, 16384, 32767, 32768, 49152, 65534, 65535} |
                {rng.randrange(1, 65536) for _ in range(40)})
dbs = sorted({0, -65536, -393216, -1310720, -6000000, -20000000, 65536} |
             {rng.randrange(-6300000, 1) for _ in range(40)})
lines = ["# made by make_level_table.py"]
for level in levels:
    lines.append("to %d %d" % (level, math.trunc(20 * math.log10(level / 65535) * 65536)))
for db in dbs:
    lines.append("back %d %d" % (db, math.trunc(65535 * 10 ** (db / 1310720))))
with open("level_table.txt", "w") as out:
    out.write("\n".join(lines) + "\n")
