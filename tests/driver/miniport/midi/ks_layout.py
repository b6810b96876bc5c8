#!/usr/bin/env python3
"""Prints the kernel-streaming sizes, identifiers and property numbers the
MIDI and topology miniports, their ports and the request translator use,
as the i686 mingw-w64 headers give them, one "name value..." a line.

The values are compiled by the mingw compiler (the first argument) into
assembly, whose .long values are read back: no Windows program runs. The
synthesizer property set has no name of its own there: it is the same
identifier as DirectMusic's volume property (GUID_DMUS_PROP_Volume in
dmusicc.h), whose DEFINE_GUID arguments are taken from the header's text.
Usage: ks_layout.py I686_GCC OUT_FILE
"""
import os
import re
import subprocess
import sys
import tempfile

SIZES = ["KSDATARANGE_MUSIC", "KSPROPERTY_DESCRIPTION", "KSPROPERTY_MEMBERSHEADER", "KSPROPERTY_STEPPING_LONG"]
CONSTANTS = ["KSPROPERTY_AUDIO_VOLUMELEVEL", "KSPROPERTY_AUDIO_MIX_LEVEL_TABLE", "KSPROPERTY_AUDIO_MIX_LEVEL_CAPS",
             "KSPROPERTY_AUDIO_MUX_SOURCE", "KSPROPERTY_AUDIO_MUTE", "KSPROPERTY_AUDIO_BASS", "KSPROPERTY_AUDIO_MID",
             "KSPROPERTY_AUDIO_TREBLE", "KSPROPERTY_AUDIO_EQ_LEVEL", "KSPROPERTY_AUDIO_AGC",
             "KSPROPERTY_AUDIO_CPU_RESOURCES", "KSPROPERTY_AUDIO_PEAKMETER", "KSPROPERTY_TYPE_GET",
             "KSPROPERTY_TYPE_SET", "KSPROPERTY_TYPE_BASICSUPPORT", "KSEVENT_TYPE_ENABLE", "KSEVENT_TYPE_ONESHOT",
             "KSEVENT_TYPE_BASICSUPPORT", "KSPROPERTY_MEMBER_RANGES", "KSPROPERTY_MEMBER_STEPPEDRANGES"]
GUIDS = ["KSMUSIC_TECHNOLOGY_PORT", "KSMUSIC_TECHNOLOGY_WAVETABLE", "KSMUSIC_TECHNOLOGY_SWSYNTH",
         "KSNODETYPE_SYNTHESIZER", "KSDATAFORMAT_TYPE_MUSIC", "KSDATAFORMAT_SUBTYPE_MIDI",
         "KSDATAFORMAT_SUBTYPE_MIDI_BUS", "KSPROPTYPESETID_General", "KSAUDFNAME_MIDI",
         "KSPROPSETID_Audio", "KSEVENTSETID_AudioControlChange", "KSCATEGORY_AUDIO", "KSCATEGORY_RENDER",
         "KSCATEGORY_CAPTURE", "KSCATEGORY_TOPOLOGY", "KSNODETYPE_VOLUME", "KSNODETYPE_MUTE", "KSNODETYPE_AGC",
         "KSNODETYPE_TONE", "KSNODETYPE_EQUALIZER", "KSNODETYPE_MUX", "KSNODETYPE_SUM", "KSNODETYPE_SUPERMIX",
         "KSNODETYPE_PEAKMETER", "KSAUDFNAME_PEAKMETER", "KSNODETYPE_SPEAKER", "KSNODETYPE_MICROPHONE",
         "KSNODETYPE_PHONE_LINE", "KSNODETYPE_ANALOG_CONNECTOR", "KSNODETYPE_LINE_CONNECTOR",
         "KSNODETYPE_DIGITAL_AUDIO_INTERFACE", "KSNODETYPE_LEGACY_AUDIO_CONNECTOR", "KSNODETYPE_SPDIF_INTERFACE",
         "KSNODETYPE_CD_PLAYER", "KSDATAFORMAT_TYPE_AUDIO", "KSDATAFORMAT_SUBTYPE_ANALOG",
         "KSDATAFORMAT_SPECIFIER_NONE", "KSAUDFNAME_WAVE_OUT_MIX"]
# Identifiers given by DEFINE_GUID in a header: (our name, header, name there).
DEFINED = [("KSPROPSETID_Synth", "dmusicc.h", "GUID_DMUS_PROP_Volume"),
           ("KSDATAFORMAT_SUBTYPE_DIRECTMUSIC", "dmksctrl.h", "KSDATAFORMAT_SUBTYPE_DIRECTMUSIC")] + [
    ("GUID_DMUS_PROP_" + n, "dmusicc.h", "GUID_DMUS_PROP_" + n)
    for n in ["GM_Hardware", "GS_Hardware", "XG_Hardware", "DLS1", "DLS2", "INSTRUMENT2", "XG_Capable", "GS_Capable",
              "Effects"]]


def defined_guid(gcc, header, name):
    """The eleven arguments of the header's DEFINE_GUID for name."""
    include = subprocess.run([gcc, "-print-sysroot"], capture_output=True, text=True).stdout.strip()
    for folder in [os.path.join(include, "include"), os.path.join(os.path.dirname(gcc), "..", "i686-w64-mingw32",
                                                                    "include"), "/usr/i686-w64-mingw32/include",
                   "/usr/share/mingw-w64/include"]:
        path = os.path.join(folder, header)
        if os.path.exists(path):
            m = re.search(r"DEFINE_GUID\s*\(\s*%s\s*,([^)]*)\)" % name, open(path).read())
            if m:
                return m.group(1).strip()
    sys.exit("%s: no DEFINE_GUID of %s" % (header, name))


def main():
    gcc, out = sys.argv[1], sys.argv[2]
    items = (["sizeof(%s)" % t for t in SIZES] + list(CONSTANTS) + ["STATIC_%s" % g for g in GUIDS] +
             [defined_guid(gcc, h, n) for _, h, n in DEFINED])
    source = ("#include <windows.h>\n#include <ks.h>\n#include <ksmedia.h>\n"
              "const unsigned int layout[] = {\n  %s\n};\n" % ",\n  ".join(items))
    names = GUIDS + [ours for ours, _, _ in DEFINED]
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "layout.c")
        s = os.path.join(tmp, "layout.s")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([gcc, "-S", "-O0", "-o", s, c], check=True)
        values = [int(v) for v in re.findall(r"^\s*\.long\s+(-?\d+)\s*$", open(s).read(), re.M)]
    scalars = len(SIZES) + len(CONSTANTS)
    if len(values) != scalars + 11 * len(names):
        sys.exit("expected %d values, found %d" % (scalars + 11 * len(names), len(values)))
    with open(out, "w") as f:
        for name, v in zip(SIZES + CONSTANTS, values):
            f.write("%s %d\n" % (name, v))
        for i, name in enumerate(names):
            words = values[scalars + 11 * i:scalars + 11 * (i + 1)]
            f.write("%s %s\n" % (name, " ".join("%d" % (w & 0xFFFFFFFF) for w in words)))


if __name__ == "__main__":
    main()
