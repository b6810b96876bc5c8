#!/usr/bin/env python3
"""Prints the kernel-streaming sizes and identifiers the miniports use as the
i686 mingw-w64 headers give them, one "name value..." a line.

The values are compiled by the mingw compiler (the first argument) into
assembly, whose .long values are read back: no Windows program runs.
Usage: ks_layout.py I686_GCC OUT_FILE
"""
import os
import re
import subprocess
import sys
import tempfile

SIZES = ["KSDATARANGE_MUSIC", "KSPROPERTY_DESCRIPTION", "KSPROPERTY_MEMBERSHEADER", "KSPROPERTY_STEPPING_LONG"]
GUIDS = ["KSMUSIC_TECHNOLOGY_PORT", "KSMUSIC_TECHNOLOGY_WAVETABLE", "KSMUSIC_TECHNOLOGY_SWSYNTH",
         "KSNODETYPE_SYNTHESIZER", "KSDATAFORMAT_TYPE_MUSIC", "KSDATAFORMAT_SUBTYPE_MIDI",
         "KSDATAFORMAT_SUBTYPE_MIDI_BUS", "KSPROPTYPESETID_General"]


def main():
    gcc, out = sys.argv[1], sys.argv[2]
    items = ["sizeof(%s)" % t for t in SIZES] + ["STATIC_%s" % g for g in GUIDS]
    source = ("#include <windows.h>\n#include <ks.h>\n#include <ksmedia.h>\n"
              "const unsigned int layout[] = {\n  %s\n};\n" % ",\n  ".join(items))
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "layout.c")
        s = os.path.join(tmp, "layout.s")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([gcc, "-S", "-O0", "-o", s, c], check=True)
        values = [int(v) for v in re.findall(r"^\s*\.long\s+(-?\d+)\s*$", open(s).read(), re.M)]
    if len(values) != len(SIZES) + 11 * len(GUIDS):
        sys.exit("expected %d values, found %d" % (len(SIZES) + 11 * len(GUIDS), len(values)))
    with open(out, "w") as f:
        for i, name in enumerate(SIZES):
            f.write("%s %d\n" % (name, values[i]))
        for i, name in enumerate(GUIDS):
            words = values[len(SIZES) + 11 * i:len(SIZES) + 11 * (i + 1)]
            f.write("%s %s\n" % (name, " ".join("%d" % (w & 0xFFFFFFFF) for w in words)))


if __name__ == "__main__":
    main()
