#!/usr/bin/env python3
"""Prints the sizes and offsets of the MME mixer records (or, with "caps",
the device capability records) as the i686 mingw-w64 headers lay them out,
one "name value" a line.

The records are compiled by the mingw compiler (given as the first argument)
into assembly, whose .long values are read back: no Windows program has to
run. Usage: mme_layout.py I686_GCC OUT_FILE [caps]
"""
import os
import re
import subprocess
import sys
import tempfile

FIELDS = [
    ("MIXERLINEW", None), ("MIXERLINEW", "dwComponentType"), ("MIXERLINEW", "cChannels"),
    ("MIXERLINEW", "cControls"), ("MIXERLINEW", "szShortName"), ("MIXERLINEW", "szName"),
    ("MIXERLINEW", "Target"), ("MIXERLINEW", "Target.wMid"), ("MIXERLINEW", "Target.vDriverVersion"),
    ("MIXERLINEW", "Target.szPname"),
    ("MIXERCONTROLW", None), ("MIXERCONTROLW", "cMultipleItems"), ("MIXERCONTROLW", "szShortName"),
    ("MIXERCONTROLW", "szName"), ("MIXERCONTROLW", "Bounds"), ("MIXERCONTROLW", "Metrics"),
    ("MIXERLINECONTROLSW", None), ("MIXERLINECONTROLSW", "dwControlID"), ("MIXERLINECONTROLSW", "cControls"),
    ("MIXERLINECONTROLSW", "cbmxctrl"), ("MIXERLINECONTROLSW", "pamxctrl"),
    ("MIXERCONTROLDETAILS", None), ("MIXERCONTROLDETAILS", "cChannels"), ("MIXERCONTROLDETAILS", "cMultipleItems"),
    ("MIXERCONTROLDETAILS", "cbDetails"), ("MIXERCONTROLDETAILS", "paDetails"),
    ("MIXERCONTROLDETAILS_LISTTEXTW", None), ("MIXERCONTROLDETAILS_LISTTEXTW", "dwParam2"),
    ("MIXERCONTROLDETAILS_LISTTEXTW", "szName"),
]

CAPS_FIELDS = [
    ("MIXERCAPSW", None), ("MIXERCAPSW", "vDriverVersion"), ("MIXERCAPSW", "szPname"),
    ("MIXERCAPSW", "fdwSupport"), ("MIXERCAPSW", "cDestinations"),
    ("WAVEOUTCAPSW", None), ("WAVEOUTCAPSW", "szPname"), ("WAVEOUTCAPSW", "dwFormats"),
    ("WAVEOUTCAPSW", "wChannels"), ("WAVEOUTCAPSW", "dwSupport"),
    ("WAVEINCAPSW", None), ("WAVEINCAPSW", "dwFormats"), ("WAVEINCAPSW", "wChannels"),
    ("MIDIOUTCAPSW", None), ("MIDIOUTCAPSW", "wTechnology"), ("MIDIOUTCAPSW", "wVoices"),
    ("MIDIOUTCAPSW", "wNotes"), ("MIDIOUTCAPSW", "wChannelMask"), ("MIDIOUTCAPSW", "dwSupport"),
    ("MIDIINCAPSW", None), ("MIDIINCAPSW", "dwSupport"),
]


def main():
    global FIELDS
    gcc, out = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "caps":
        FIELDS = CAPS_FIELDS
    exprs = ["sizeof(%s)" % t if f is None else "offsetof(%s, %s)" % (t, f) for t, f in FIELDS]
    source = ("#include <stddef.h>\n#include <windows.h>\n#include <mmsystem.h>\n"
              "const unsigned int layout[] = {\n  %s\n};\n" % ",\n  ".join(exprs))
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "layout.c")
        s = os.path.join(tmp, "layout.s")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([gcc, "-S", "-O0", "-o", s, c], check=True)
        values = [int(v) for v in re.findall(r"^\s*\.long\s+(\d+)\s*$", open(s).read(), re.M)]
    if len(values) != len(FIELDS):
        sys.exit("expected %d values, found %d" % (len(FIELDS), len(values)))
    with open(out, "w") as f:
        for (t, field), v in zip(FIELDS, values):
            f.write("%s %d\n" % (t if field is None else t + "." + field, v))


if __name__ == "__main__":
    main()
