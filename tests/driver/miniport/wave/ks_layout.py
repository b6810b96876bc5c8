#!/usr/bin/env python3
"""Prints the sizes, offsets and GUIDs of the kernel-streaming audio records
and identifiers as the i686 mingw-w64 headers give them, one "name value" a
line (GUIDs in their braced text form), then the DirectSound 3D ids, modes
and defaults and the I3DL2 environment presets (floats as %.9g).

The values are compiled by the mingw compiler (the first argument) into
assembly, whose .long values are read back: no Windows program runs.
Usage: ks_layout.py I686_GCC OUT_FILE
"""
import os
import re
import struct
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
    ("KSDS3D_LISTENER_ALL", None), ("KSDS3D_LISTENER_ALL", "Velocity"), ("KSDS3D_LISTENER_ALL", "OrientFront"),
    ("KSDS3D_LISTENER_ALL", "OrientTop"), ("KSDS3D_LISTENER_ALL", "DistanceFactor"),
    ("KSDS3D_LISTENER_ALL", "RolloffFactor"), ("KSDS3D_LISTENER_ALL", "DopplerFactor"),
    ("KSDS3D_BUFFER_ALL", None), ("KSDS3D_BUFFER_ALL", "Velocity"), ("KSDS3D_BUFFER_ALL", "InsideConeAngle"),
    ("KSDS3D_BUFFER_ALL", "OutsideConeAngle"), ("KSDS3D_BUFFER_ALL", "ConeOrientation"),
    ("KSDS3D_BUFFER_ALL", "ConeOutsideVolume"), ("KSDS3D_BUFFER_ALL", "MinDistance"),
    ("KSDS3D_BUFFER_ALL", "MaxDistance"), ("KSDS3D_BUFFER_ALL", "Mode"),
    ("KSDS3D_LISTENER_ORIENTATION", None), ("KSDS3D_BUFFER_CONE_ANGLES", None),
    ("KSPROPERTY_DESCRIPTION", None), ("KSPROPERTY_MEMBERSHEADER", None), ("KSPROPERTY_STEPPING_LONG", None),
    ("KSAUDIO_MIXLEVEL", None), ("KSAUDIO_MIX_CAPS", None), ("KSAUDIO_MIXCAP_TABLE", "Capabilities"),
]

# Integer constants: property ids, modes, access and type values.
IDS = [
    "KSPROPERTY_DIRECTSOUND3DLISTENER_ALL", "KSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION",
    "KSPROPERTY_DIRECTSOUND3DLISTENER_BATCH", "KSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION",
    "KSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES", "KSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE",
    "KSPROPERTY_DIRECTSOUND3DBUFFER_MODE", "KSPROPERTY_AUDIO_CHANNEL_CONFIG", "KSPROPERTY_AUDIO_VOLUMELEVEL",
    "KSPROPERTY_AUDIO_SAMPLING_RATE", "KSPROPERTY_AUDIO_MIX_LEVEL_TABLE", "KSPROPERTY_AUDIO_MIX_LEVEL_CAPS",
    "KSPROPERTY_AUDIO_CPU_RESOURCES", "KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY", "DS3DMODE_NORMAL",
    "DS3DMODE_HEADRELATIVE", "DS3DMODE_DISABLE", "DS3D_DEFAULTCONEANGLE", "DS3D_DEFAULTCONEOUTSIDEVOLUME",
    "KSPROPERTY_MEMBER_STEPPEDRANGES", "VT_I4", "VT_ARRAY",
]

# Float constants: the DirectSound 3D defaults.
FLOATS = [
    "DS3D_DEFAULTDISTANCEFACTOR", "DS3D_DEFAULTROLLOFFFACTOR", "DS3D_DEFAULTDOPPLERFACTOR",
    "DS3D_DEFAULTMINDISTANCE", "DS3D_DEFAULTMAXDISTANCE",
]

# The I3DL2 environments in the order of the reverb presets (0 generic to
# 22 underwater): room, room HF, room rolloff, decay time, decay HF ratio,
# reflections, reflections delay, reverb, reverb delay, diffusion %,
# density %, HF reference.
I3DL2 = [
    "GENERIC", "PADDEDCELL", "ROOM", "BATHROOM", "LIVINGROOM", "STONEROOM", "AUDITORIUM", "CONCERTHALL", "CAVE",
    "ARENA", "HANGAR", "CARPETEDHALLWAY", "HALLWAY", "STONECORRIDOR", "ALLEY", "FOREST", "CITY", "MOUNTAINS",
    "QUARRY", "PLAIN", "PARKINGLOT", "SEWERPIPE", "UNDERWATER",
]
I3DL2_FIELDS = 12

GUIDS = [
    "KSDATAFORMAT_TYPE_AUDIO", "KSDATAFORMAT_SUBTYPE_PCM", "KSDATAFORMAT_SUBTYPE_ADPCM",
    "KSDATAFORMAT_SUBTYPE_EXTENSIBLE", "KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF", "KSDATAFORMAT_SUBTYPE_ANALOG",
    "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", "KSDATAFORMAT_SPECIFIER_DSOUND", "KSDATAFORMAT_SPECIFIER_NONE",
    "KSCATEGORY_AUDIO", "KSNODETYPE_ADC", "KSNODETYPE_DAC", "KSNODETYPE_SUM", "KSNODETYPE_SPDIF_INTERFACE",
    "KSNODETYPE_VOLUME", "KSNODETYPE_SUPERMIX", "KSNODETYPE_SRC", "KSNODETYPE_3D_EFFECTS",
    "KSAUDFNAME_WAVE_OUT_MIX", "KSAUDFNAME_WAVE_VOLUME", "KSAUDFNAME_WAVE_MUTE",
    "KSPROPSETID_DirectSound3DListener", "KSPROPSETID_DirectSound3DBuffer", "KSPROPSETID_Audio",
    "KSPROPTYPESETID_General",
]

# Sub-formats with no name there: the GUID form of their wave format tag.
TAG_GUIDS = {
    "KSDATAFORMAT_SUBTYPE_EXTENSIBLE": "DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_EXTENSIBLE)",
    "KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF": "DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_DOLBY_AC3_SPDIF)",
}


def values_of(asm, label):
    """The .long words after label, up to the next label."""
    block = re.search(r"^_?%s:\s*$(.*?)(?=^\S+:\s*$|\Z)" % label, asm, re.M | re.S)
    if block is None:
        sys.exit("no %s in the compiler's output" % label)
    return [int(v) & 0xFFFFFFFF for v in re.findall(r"^\s*\.long\s+(-?\d+)\s*$", block.group(1), re.M)]


def as_float(word):
    return struct.unpack("<f", struct.pack("<I", word))[0]


def main():
    gcc, out = sys.argv[1], sys.argv[2]
    exprs = ["sizeof(%s)" % t if f is None else "offsetof(%s, %s)" % (t, f) for t, f in LAYOUT]
    exprs += [TAG_GUIDS.get(g, "STATIC_" + g) for g in GUIDS]
    exprs += ["(unsigned int)(%s)" % i for i in IDS]
    floats = FLOATS + ["I3DL2_ENVIRONMENT_PRESET_" + p for p in I3DL2]
    source = ("#include <stddef.h>\n#include <windows.h>\n#include <mmreg.h>\n#include <ks.h>\n"
              "#include <ksmedia.h>\n#include <dsound.h>\n"
              "const unsigned int layout[] = {\n  %s\n};\n"
              "const float reals[] = {\n  %s\n};\n" % (",\n  ".join(exprs), ",\n  ".join(floats)))
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "layout.c")
        s = os.path.join(tmp, "layout.s")
        with open(c, "w") as f:
            f.write(source)
        subprocess.run([gcc, "-S", "-O0", "-o", s, c], check=True)
        asm = open(s).read()
    values = values_of(asm, "layout")
    reals = [as_float(w) for w in values_of(asm, "reals")]
    if len(values) != len(LAYOUT) + 11 * len(GUIDS) + len(IDS):
        sys.exit("expected %d values, found %d" % (len(LAYOUT) + 11 * len(GUIDS) + len(IDS), len(values)))
    if len(reals) != len(FLOATS) + I3DL2_FIELDS * len(I3DL2):
        sys.exit("expected %d floats, found %d" % (len(FLOATS) + I3DL2_FIELDS * len(I3DL2), len(reals)))
    with open(out, "w") as f:
        for (t, field), v in zip(LAYOUT, values):
            f.write("%s %d\n" % (t if field is None else t + "." + field, v))
        rest = values[len(LAYOUT):]
        for i, name in enumerate(GUIDS):
            w = rest[11 * i:11 * i + 11]
            text = "{%08X-%04X-%04X-%02X%02X-%s}" % (w[0], w[1], w[2], w[3], w[4],
                                                   "".join("%02X" % b for b in w[5:11]))
            f.write("%s %s\n" % (name, text))
        for name, v in zip(IDS, rest[11 * len(GUIDS):]):
            f.write("%s %d\n" % (name, v - (1 << 32) if v & 0x80000000 else v))
        for name, v in zip(FLOATS, reals):
            f.write("%s %.9g\n" % (name, v))
        for i, name in enumerate(I3DL2):
            row = reals[len(FLOATS) + I3DL2_FIELDS * i:len(FLOATS) + I3DL2_FIELDS * (i + 1)]
            f.write("I3DL2.%d %s\n" % (i, ",".join("%.9g" % v for v in row)))


if __name__ == "__main__":
    main()
