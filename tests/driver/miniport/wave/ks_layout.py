#!/usr/bin/env python3
"""Prints the sizes, offsets and GUIDs of the kernel-streaming audio records
and identifiers as the i686 mingw-w64 headers give them, one "name value" a
line (GUIDs in their braced text form).

The values are compiled by the mingw compiler (the first argument) into
assembly, whose .long values are read back: no Windows program runs.
Usage: ks_layout.py I686_GCC OUT_FILE
"""
import os
import re
import subprocess
import sys
import tempfile

LAYOUT = [
    ("KSDATARANGE", None), ("KSDATARANGE_AUDIO", None), ("KSDATARANGE_AUDIO", "MaximumChannels"),
    ("KSDATARANGE_AUDIO", "MinimumBitsPerSample"), ("KSDATARANGE_AUDIO", "MaximumBitsPerSample"),
    ("KSDATARANGE_AUDIO", "MinimumSampleFrequency"), ("KSDATARANGE_AUDIO", "MaximumSampleFrequency"),
    ("KSDATAFORMAT_WAVEFORMATEX", None), ("KSDATAFORMAT_DSOUND", None), ("KSDATAFORMAT_DSOUND", "BufferDesc"),
    ("KSDSOUND_BUFFERDESC", "WaveFormatEx"),
    ("WAVEFORMATEXTENSIBLE", None), ("WAVEFORMATEXTENSIBLE", "Samples"), ("WAVEFORMATEXTENSIBLE", "dwChannelMask"),
    ("WAVEFORMATEXTENSIBLE", "SubFormat"),
    ("KSALLOCATOR_FRAMING", None), ("KSALLOCATOR_FRAMING", "FrameSize"), ("KSALLOCATOR_FRAMING", "FileAlignment"),
]

GUIDS = [
    "KSDATAFORMAT_TYPE_AUDIO", "KSDATAFORMAT_SUBTYPE_PCM", "KSDATAFORMAT_SUBTYPE_ADPCM",
    "KSDATAFORMAT_SUBTYPE_EXTENSIBLE", "KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF", "KSDATAFORMAT_SUBTYPE_ANALOG",
    "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", "KSDATAFORMAT_SPECIFIER_DSOUND", "KSDATAFORMAT_SPECIFIER_NONE",
    "KSCATEGORY_AUDIO", "KSNODETYPE_ADC", "KSNODETYPE_DAC", "KSNODETYPE_SUM", "KSNODETYPE_SPDIF_INTERFACE",
    "KSNODETYPE_VOLUME", "KSNODETYPE_SUPERMIX", "KSNODETYPE_SRC", "KSNODETYPE_3D_EFFECTS",
    "KSAUDFNAME_WAVE_OUT_MIX", "KSAUDFNAME_WAVE_VOLUME", "KSAUDFNAME_WAVE_MUTE",
]

# Sub-formats with no name there: the GUID form of their wave format tag.
TAG_GUIDS = {
    "KSDATAFORMAT_SUBTYPE_EXTENSIBLE": "DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_EXTENSIBLE)",
    "KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF": "DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_DOLBY_AC3_SPDIF)",
}


def main():
    gcc, out = sys.argv[1], sys.argv[2]
    exprs = ["sizeof(%s)" % t if f is None else "offsetof(%s, %s)" % (t, f) for t, f in LAYOUT]
    exprs += [TAG_GUIDS.get(g, "STATIC_" + g) for g in GUIDS]
    source = ("#include <stddef.h>\n#include <windows.h>\n#include <mmreg.h>\n#include <ks.h>\n"
              "#include <ksmedia.h>\nconst unsigned int layout[] = {\n  %s\n};\n" % ",\n  ".join(exprs))
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "layout.c")
        s = os.path.join(tmp, "layout.s")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([gcc, "-S", "-O0", "-o", s, c], check=True)
        values = [int(v) for v in re.findall(r"^\s*\.long\s+(-?\d+)\s*$", open(s).read(), re.M)]
    if len(values) != len(LAYOUT) + 11 * len(GUIDS):
        sys.exit("expected %d values, found %d" % (len(LAYOUT) + 11 * len(GUIDS), len(values)))
    with open(out, "w") as f:
        for (t, field), v in zip(LAYOUT, values):
            f.write("%s %d\n" % (t if field is None else t + "." + field, v))
        rest = values[len(LAYOUT):]
        for i, name in enumerate(GUIDS):
            w = [x & 0xFFFFFFFF for x in rest[11 * i:11 * i + 11]]
            text = "{%08X-%04X-%04X-%02X%02X-%s}" % (w[0], w[1], w[2], w[3], w[4],
                                                   "".join("%02X" % b for b in w[5:11]))
            f.write("%s %s\n" % (name, text))


if __name__ == "__main__":
    main()
