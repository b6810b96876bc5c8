#!/usr/bin/env python3
"""Writes machines/default/hwfeatures.txt: the card's built-in feature
content as tools/regdb text, a product feature database found under the
card's vendor-and-device id. Ids are taken from their registry text forms
here, so their byte order is Python's own (uuid bytes_le). With --3d, that
of a card that renders 3D (machines/default-3d/hwfeatures.txt): the wave
miniport's acceleration feature 3 (the 2D and 3D nodes) and its mixer
renderer beside the plug-in engine.
usage: make_hwfeatures.py OUT [--3d]"""
import struct
import sys
import uuid

CARD = "PCI&VEN_7A1E&DEV_0B72"
PORT = "{A57B2434-26BD-4B30-8BA3-2C4739D8A2C2}"
MINIPORT = "{50AF8201-75E9-43BC-8E64-ACA5DE9A7691}"
SUBDEVICE = "{B412F09D-57D9-48A5-8629-416068E7A704}"
DEFAULT = {
    "playback": "{96ABBD20-2517-11D4-B26B-00A0D2182844}",
    "record": "{96ABBD21-2517-11D4-B26B-00A0D2182844}",
    "mixer": "{96ABBD22-2517-11D4-B26B-00A0D2182844}",
    "midiplay": "{96ABBD23-2517-11D4-B26B-00A0D2182844}",
    "midirecord": "{96ABBD24-2517-11D4-B26B-00A0D2182844}",
}
MIXER_DEFAULT_STATE = "{3CFCFBF2-C2BE-4117-A58E-19CDD4B47302}"
# The card's default line names: {7A1E0B80-00ss-4E0A-9F3B-2C5A0D1E4B01}, ss
# the line's strip type.
def line_name(strip):
    return uuid.UUID("7A1E0B80-%04X-4E0A-9F3B-2C5A0D1E4B01" % strip)
# The recordable sources (wave, synthesizer, CD) and the record state the
# card ships with: 1 recorded, 0 not; the wave output is recorded.
DEFAULT_RECORD = [(1, 1), (3, 0), (11, 0)]
HWMGR = "{26E0D881-F279-11D2-9EEF-00C0F02DD390}"
DEVICES = {
    "Mixer": "{5685E222-0D17-11D3-9EEF-00C0F02DD390}",
    "WaveOut": "{9D0E5021-CD7E-11D2-BAB5-0060977603FA}",
    "WaveIn": "{9D0E5026-CD7E-11D2-BAB5-0060977603FA}",
    "MidiOut": "{26E0D88A-F279-11D2-9EEF-00C0F02DD390}",
    "MidiIn": "{26E0D885-F279-11D2-9EEF-00C0F02DD390}",
}
# The driver core's component factory, its software synthesizer and that
# component's features: the name (a string id) and the voice count.
AUDIODEVICE = "{B7888961-A90B-11D4-B0A0-00A00C43A3C3}"
SWSYNTH = "{12130C82-53E9-11D3-AD63-00AA004B8021}"
DEVICENAME = "{B23089E1-1906-11D3-9EEF-00C0F02DD390}"
MAXVOICES = "{34BAAFA1-5726-11D3-AD63-00AA004B8021}"
SWSYNTH_NAME = "{7A1E0B81-0001-4E0A-9F3B-2C5A0D1E4B01}"
SWSYNTH_VOICES = 128
# The card's devices each miniport drives, in the order it asks for them.
RENDERER_DEVICES = {"Topology": ["Mixer"], "Wave": ["WaveOut", "WaveIn"], "MIDI": ["MidiOut", "MidiIn"],
                    "SWSynth": [SWSYNTH], "Synth": ["MidiOut"]}
# The effects plug-in engine: a device of the Wave renderer that the wave
# miniport finds by a renderer reference (renderer id, its name as 32
# UTF-16 characters, component id).
PLUGIN_ENGINE = ("PluginEngine", "{CE7B07E0-192E-11D3-8683-0000E84E5B10}")
PLUGIN_ENGINE_RNDR = "{3872148F-3F9F-49EC-A374-B462BB3485BE}"
# AC-3 on the Wave renderer: the card's devices (the pass-through, the
# product control, the digital input), then the components of the driver
# core (the AC-3 manager, the S/PDIF decoder) and of the decoder driver (the
# software AC-3 device), each with its features.
WAVE_RENDERER = "{5B1C0A01-7A1E-4B72-9C00-000000000002}"
SOFT_AC3 = "{34EBD2A0-25B7-11D4-9F8E-00A0C92C17A1}"
AC3_DEVICES = {
    "AC3": "{992105E2-D72F-11D4-AD63-00AA004B8021}",
    "Product": "{D6928720-B465-11D3-A66E-00A0C98E7B97}",
    "Digital": "{3DCCA4C1-9FAC-11D4-8FA9-00C0F02D1FAA}",
}
SOFT_AC3_COMPONENT = "{15E308C0-48E8-11D4-9F8E-00D0B726B699}"
AC3_MANAGER = "{D24D8835-67AF-45FC-87AF-F258D985CE84}"


def reference(component, renderer=WAVE_RENDERER, name="Wave"):
    """A renderer reference: renderer id, its name as 32 UTF-16 characters,
    component id (by default a component of the Wave renderer)."""
    return uuid.UUID(renderer).bytes_le + name.encode("utf-16-le").ljust(64, b"\0") + \
        uuid.UUID(component).bytes_le


ONE = (1).to_bytes(4, "little")
# key, component id, class id, connections, features (id, type, data)
AC3_COMPONENTS = [
    ("SoftAC3", SOFT_AC3_COMPONENT, SOFT_AC3, [],
     [("{AA9ADCE1-9956-11D4-AD63-00AA004B8021}", 3, reference(DEVICES["WaveOut"])),
      (PLUGIN_ENGINE_RNDR, 3, reference(PLUGIN_ENGINE[1]))]),
    ("AC3Mgr", AC3_MANAGER, AUDIODEVICE, [],
     [("{F3996361-A6BE-11D4-B0A0-00A00C43A3C3}", 3, reference(AC3_DEVICES["Product"])),
      ("{41A0D459-C9D2-4D5B-B4F3-82434811BB4E}", 3, reference(AC3_DEVICES["AC3"])),
      ("{809E896B-6D3F-4599-81AC-8622A0AD889E}", 3, reference(SOFT_AC3_COMPONENT))]),
    ("SPDIFDecoder", "{B7888962-A90B-11D4-B0A0-00A00C43A3C3}", AUDIODEVICE, [DEVICES["WaveIn"]],
     [("{7B5951E0-25D5-11D4-9F8E-00A0C92C17A1}", 3, reference(SOFT_AC3_COMPONENT)),
      ("{084DAFA1-A133-11D4-8FA9-00C0F02D1FAA}", 3, reference(AC3_DEVICES["Digital"])),
      ("{F3996361-A6BE-11D4-B0A0-00A00C43A3C3}", 3, reference(AC3_DEVICES["Product"])),
      ("{F3996362-A6BE-11D4-B0A0-00A00C43A3C3}", 3, reference(DEVICES["WaveOut"])),
      ("{C17B34A5-B189-11D4-AD63-00AA004B8021}", 4, (0).to_bytes(4, "little")),
      ("{AB888822-9B8E-11D4-AD63-00AA004B8021}", 4, ONE)]),
]
# The OpenAL component (made by the driver core's class server): it plays
# into the wave output, and names the mixer, the AC-3 manager and the
# plug-in engine by renderer references and the wave line by its name.
OPENAL = "{CBC32382-0989-11D4-98F8-CFB4FCFFF857}"
OPENAL_CLASS = "{CBC32383-0989-11D4-98F8-CFB4FCFFF857}"
MIXER_LINE = "{30B67E02-2130-11D4-A715-0050DABA9635}"
MIXER_RNDR = "{D5D61262-1F78-11D4-A715-0050DABA9635}"
AC3_RNDR = "{92B02A1F-137E-4B57-9030-EC7B13A8D10E}"
# The wave miniport's features of a card that renders 3D: its mixer by
# renderer reference, and the acceleration bits.
WAVE_MIXER_RNDR = "{5D0105A1-C467-11D3-82D2-0050DA0D96CA}"
HARDWARE_ACCELERATION = "{EF580A3D-8B2E-4B17-8434-D94210545151}"
# The ports wired to the topology port (the wave output and input, and the
# wavetable synthesizer's MIDI port): a description (a unit text id
# {7A1E0B83-00ss-4E0A-9F3B-2C5A0D1E4B01}, ss the mixer strip), the
# KSCATEGORY_AUDIO interface as the one proxy class id the "FriendlyName"
# is written on, and one physical connection: a renderer reference to the
# topology port and 4 bytes nobody reads.
DEVICE_DESCRIPTION = "{EF7AECCA-6ADD-43C0-91FA-CBC3D85F22EC}"
PROXY_COUNT = "{7C9B9E6D-EDBF-41EC-8DCF-E7C201656F91}"
PROXY_LIST = "{11EA7A7E-5146-4DFE-B272-90E7F43FCD13}"
PHYSICAL_COUNT = "{1E134BAC-3268-4C5C-BDF4-19B8763BDB32}"
PHYSICAL_LIST = "{3137981C-0730-4353-BC5B-84C508D19EFF}"
KSCATEGORY_AUDIO = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"
WIRED_TO_TOPOLOGY = {"Wave": 0x01, "Synth": 0x03}
# renderer key, renderer id, port id, miniport id, default roles
RENDERERS = [
    ("Topology", "{5B1C0A01-7A1E-4B72-9C00-000000000001}", "{DAEF96E9-A962-44C3-91BA-0D090A7EC25F}",
     "{B2BAEB11-C0A5-4B05-82F9-0107ED157636}", ["mixer"]),
    ("Wave", "{5B1C0A01-7A1E-4B72-9C00-000000000002}", "{36D244F8-7392-4C35-8C03-AD10B709861D}",
     "{605C3970-DF48-42E0-A3DB-BC9051345444}", ["playback", "record"]),
    ("MIDI", "{5B1C0A01-7A1E-4B72-9C00-000000000003}", "{C5A2921B-8317-40EE-8CCC-9FD03B210B54}",
     "{249CB07A-4E5D-495E-B26F-53EF455448FB}", ["midiplay", "midirecord"]),
    # The synthesizer miniport on the software synthesizer, and on the card's
    # wavetable engine (the hardware's MIDI-out device of that configuration).
    ("SWSynth", "{5B1C0A01-7A1E-4B72-9C00-000000000004}", "{C5A2921B-8317-40EE-8CCC-9FD03B210B54}",
     "{5C5A6063-1CA2-4E34-BDFE-132EE237C6FB}", []),
    ("Synth", "{5B1C0A01-7A1E-4B72-9C00-000000000005}", "{C5A2921B-8317-40EE-8CCC-9FD03B210B54}",
     "{5C5A6063-1CA2-4E34-BDFE-132EE237C6FB}", []),
]
# ASIO: its renderer, the component (IID_IasAsioDevice, class CLSID_TvAsio)
# and its name features: {7A1E0B82-00nn-4E0A-9F3B-2C5A0D1E4B01}, nn 00 the
# driver, 01/02 the generic input/output names, 1k/2k input/output k.
ASIO_RENDERER = "{5B1C0A01-7A1E-4B72-9C00-000000000006}"
ASIO_DEVICE = "{FE51A321-8884-11D3-9EF0-00C0F02DD390}"
ASIO_CLASS = "{495412C1-8972-11D3-9EF0-00C0F02DD390}"
def asio_name(n):
    return uuid.UUID("7A1E0B82-%04X-4E0A-9F3B-2C5A0D1E4B01" % n)
ASIO_FEATURES = [("{8680BD01-8725-11D3-9EF0-00C0F02DD390}", 0x00), ("{B84788C1-87E6-11D3-9EF0-00C0F02DD390}", 0x01),
                 ("{B84788C2-87E6-11D3-9EF0-00C0F02DD390}", 0x02), ("{C8A9B841-C204-11D3-B26A-00A0D218281E}", 0x11),
                 ("{C8A9B842-C204-11D3-B26A-00A0D218281E}", 0x12), ("{C8A9B831-C204-11D3-B26A-00A0D218281E}", 0x21),
                 ("{C8A9B832-C204-11D3-B26A-00A0D218281E}", 0x22)]
# MIDI automation: the external MIDI miniport on the driver core's two
# automation devices (class CLSID_TvMIDIAutomation), which bind to the
# card's plug-in engine, a device of the same renderer named by the
# cross-renderer features; their names are string ids
# {7A1E0B46-00nn-4E0A-9F3B-2C5A0D1E4B01}: nn 00/01 the output/input device,
# 02 the channel, 03 the genre, 1k port k (0-15).
MIDIAUTO_RENDERER = "{5B1C0A01-7A1E-4B72-9C00-000000000046}"
MIDIAUTO_KEY = "MidiAutoFx"
MIDIAUTO_MINIPORT = "{F6CC3A1A-6221-4348-A178-7B55DFD5ECCA}"
MIDIAUTO_CLASS = "{8FA21D60-75AB-11D3-BA9B-0060970543BF}"
MIDIAUTO_OUTPUT = "{8FA21D61-75AB-11D3-BA9B-0060970543BF}"
MIDIAUTO_INPUT = "{8FA21D63-75AB-11D3-BA9B-0060970543BF}"
def midiauto_name(n):
    return uuid.UUID("7A1E0B46-%04X-4E0A-9F3B-2C5A0D1E4B01" % n)
MIDIAUTO_PORT_NAMES = ["{838F0ED4-391A-11D3-BA9A-0060970543BF}", "{838F0ED5-391A-11D3-BA9A-0060970543BF}",
                       "{838F0ED6-391A-11D3-BA9A-0060970543BF}", "{838F0ED7-391A-11D3-BA9A-0060970543BF}",
                       "{838F0ED8-391A-11D3-BA9A-0060970543BF}", "{40E94061-7298-11D3-9EEF-00C0F02DD390}",
                       "{40E94062-7298-11D3-9EEF-00C0F02DD390}", "{40E94063-7298-11D3-9EEF-00C0F02DD390}",
                       "{40E94064-7298-11D3-9EEF-00C0F02DD390}", "{40E94065-7298-11D3-9EEF-00C0F02DD390}",
                       "{59F74360-88A3-11D3-BA9B-0060970543BF}", "{59F74361-88A3-11D3-BA9B-0060970543BF}",
                       "{59F74362-88A3-11D3-BA9B-0060970543BF}", "{59F74363-88A3-11D3-BA9B-0060970543BF}",
                       "{59F74364-88A3-11D3-BA9B-0060970543BF}", "{59F74365-88A3-11D3-BA9B-0060970543BF}"]
CHANNELNAME1 = "{838F0EC0-391A-11D3-BA9A-0060970543BF}"
GENRENAME = "{2C7BD3C2-3A00-11D3-BA9A-0060970543BF}"
CROSSRENDERER_RID = "{A8B53180-F395-11D3-B26B-00A0D2182844}"
CROSSRENDERER_TAG = "{A8B53181-F395-11D3-B26B-00A0D2182844}"


def midiauto_features(device, ports):
    """A device's features: its name, the endpoint's two names, the engine
    by renderer id and name (terminated), the ports' names."""
    return ([(DEVICENAME, midiauto_name(device).bytes_le), (CHANNELNAME1, midiauto_name(0x02).bytes_le),
             (GENRENAME, midiauto_name(0x03).bytes_le), (CROSSRENDERER_RID, uuid.UUID(MIDIAUTO_RENDERER).bytes_le),
             (CROSSRENDERER_TAG, (MIDIAUTO_KEY + "\0").encode("utf-16-le"))] +
            [(MIDIAUTO_PORT_NAMES[k], midiauto_name(0x10 + k).bytes_le) for k in range(ports)])


def hexbytes(b):
    return "hex:" + ",".join("%02x" % x for x in b)


def guid(text):
    return hexbytes(uuid.UUID(text).bytes_le)


def rifx_chunk(code, data):
    """A big-endian RIFF chunk, padded to an even length."""
    return code + struct.pack(">I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def rifx_list(kind, children):
    return rifx_chunk(b"LIST", kind + b"".join(children))


def default_mixer_state():
    """The mixer state record a first start stores: per recordable source
    its name (GUID fields big-endian) and record state, no node values."""
    return rifx_list(b"MMXS", [rifx_list(b"mmxl", [rifx_chunk(b"mxid", line_name(strip).bytes + struct.pack(">I", state)),
                                                   rifx_list(b"mmxm", [])])
                               for strip, state in DEFAULT_RECORD])


def main(out, three_d):
    lines = ["; The card's built-in feature content as a product feature database",
             "; (made by tests/platform/hw/make_hwfeatures.py; regdb create turns it",
             "; into a database file). Found under the vendor-and-device id, every",
             "; scale but the custom one reads the Basic profile; the custom one is empty.",
             "tag id=0x10000 kind=1 protection=plain"]
    base = CARD + "\\Basic"
    lines.append("[%s]" % base)
    for key, rid, port, miniport, roles in RENDERERS:
        lines += ["[%s\\%s]" % (base, key), '"RendererID"=' + guid(rid), '"Flags"=dword:00000001',
                  '"ConfigName"="%s"' % key]
        if key == "SWSynth":
            # First: the port starts its miniport at the first commit, which
            # must find the synthesizer committed. It plays into the wave output.
            lines += ["[%s\\%s\\SWSynth]" % (base, key), '"componentID"=' + guid(SWSYNTH),
                      '"classID"=' + guid(AUDIODEVICE), '"connections"=dword:00000001',
                      '"connectionList"=' + guid(DEVICES["WaveOut"])]
            for fid, ftype, data in [(DEVICENAME, 3, uuid.UUID(SWSYNTH_NAME).bytes_le),
                                     (MAXVOICES, 4, SWSYNTH_VOICES.to_bytes(4, "little"))]:
                lines += ["[%s\\%s\\SWSynth\\%s]" % (base, key, fid), '"size"=dword:%08x' % len(data),
                          '"type"=dword:%08x' % ftype, '"Data"=' + hexbytes(data)]
            lines += ["[%s\\%s\\WaveOut]" % (base, key), '"componentID"=' + guid(DEVICES["WaveOut"]),
                      '"classID"=' + guid(HWMGR), '"connections"=dword:00000000']
        lines += ["[%s\\%s\\Port]" % (base, key), '"componentID"=' + guid(port), '"classID"=' + guid(PORT),
                  '"connections"=dword:00000001', '"connectionList"=' + guid(miniport)]
        name = key.encode("utf-16-le").ljust(64, b"\0")
        features = [(SUBDEVICE, 3, name)] + [(DEFAULT[r], 4, (1).to_bytes(4, "little")) for r in roles]
        if key in WIRED_TO_TOPOLOGY:
            description = uuid.UUID("7A1E0B83-%04X-4E0A-9F3B-2C5A0D1E4B01" % WIRED_TO_TOPOLOGY[key]).bytes_le
            topology = reference(RENDERERS[0][2], RENDERERS[0][1], "Topology") + bytes(4)
            features += [(DEVICE_DESCRIPTION, 3, description), (PROXY_COUNT, 4, ONE),
                         (PROXY_LIST, 3, uuid.UUID(KSCATEGORY_AUDIO).bytes_le), (PHYSICAL_COUNT, 4, ONE),
                         (PHYSICAL_LIST, 3, topology)]
        for fid, ftype, data in features:
            lines += ["[%s\\%s\\Port\\%s]" % (base, key, fid), '"size"=dword:%08x' % len(data),
                      '"type"=dword:%08x' % ftype, '"Data"=' + hexbytes(data)]
        devices = RENDERER_DEVICES[key]
        lines += ["[%s\\%s\\Miniport]" % (base, key), '"componentID"=' + guid(miniport),
                  '"classID"=' + guid(MINIPORT), '"connections"=dword:%08x' % len(devices),
                  '"connectionList"=' + hexbytes(b"".join(uuid.UUID(DEVICES.get(d, d)).bytes_le for d in devices))]
        if key == "Topology":
            state = default_mixer_state()
            lines += ["[%s\\%s\\Miniport\\%s]" % (base, key, MIXER_DEFAULT_STATE), '"size"=dword:%08x' % len(state),
                      '"type"=dword:00000003', '"Data"=' + hexbytes(state)]
        if key == "Wave":
            features = [(PLUGIN_ENGINE_RNDR, 3, reference(PLUGIN_ENGINE[1]))]
            if three_d:
                features += [(WAVE_MIXER_RNDR, 3, reference(DEVICES["Mixer"], RENDERERS[0][1], "Topology")),
                             (HARDWARE_ACCELERATION, 4, (3).to_bytes(4, "little"))]
            for fid, ftype, data in features:
                lines += ["[%s\\%s\\Miniport\\%s]" % (base, key, fid), '"size"=dword:%08x' % len(data),
                          '"type"=dword:%08x' % ftype, '"Data"=' + hexbytes(data)]
        for d in devices:
            if d not in DEVICES:
                continue  # listed before the port
            lines += ["[%s\\%s\\%s]" % (base, key, d), '"componentID"=' + guid(DEVICES[d]),
                      '"classID"=' + guid(HWMGR), '"connections"=dword:00000000']
        if key == "Wave":
            for name, cid in [PLUGIN_ENGINE] + list(AC3_DEVICES.items()):
                lines += ["[%s\\%s\\%s]" % (base, key, name), '"componentID"=' + guid(cid),
                          '"classID"=' + guid(HWMGR), '"connections"=dword:00000000']
            for ckey, cid, cclass, to, features in AC3_COMPONENTS + [
                    ("OpenAL", OPENAL, OPENAL_CLASS, [DEVICES["WaveOut"]],
                     [(MIXER_LINE, 3, line_name(1).bytes_le),
                      (MIXER_RNDR, 3, reference(DEVICES["Mixer"], RENDERERS[0][1], "Topology")),
                      (AC3_RNDR, 3, reference(AC3_MANAGER)),
                      (PLUGIN_ENGINE_RNDR, 3, reference(PLUGIN_ENGINE[1]))])]:
                lines += ["[%s\\%s\\%s]" % (base, key, ckey), '"componentID"=' + guid(cid),
                          '"classID"=' + guid(cclass), '"connections"=dword:%08x' % len(to)]
                if to:
                    lines.append('"connectionList"=' + hexbytes(b"".join(uuid.UUID(t).bytes_le for t in to)))
                for fid, ftype, data in features:
                    lines += ["[%s\\%s\\%s\\%s]" % (base, key, ckey, fid), '"size"=dword:%08x' % len(data),
                              '"type"=dword:%08x' % ftype, '"Data"=' + hexbytes(data)]
    # ASIO: the driver core's component on the wave output and input, its
    # names as string ids (the driver name a unit of the base address).
    key = "ASIO"
    lines += ["[%s\\%s]" % (base, key), '"RendererID"=' + guid(ASIO_RENDERER), '"Flags"=dword:00000001',
              '"ConfigName"="%s"' % key,
              "[%s\\%s\\ASIO]" % (base, key), '"componentID"=' + guid(ASIO_DEVICE), '"classID"=' + guid(ASIO_CLASS),
              '"connections"=dword:00000002',
              '"connectionList"=' + hexbytes(uuid.UUID(DEVICES["WaveOut"]).bytes_le + uuid.UUID(DEVICES["WaveIn"]).bytes_le)]
    for fid, name in ASIO_FEATURES:
        data = asio_name(name).bytes_le
        lines += ["[%s\\%s\\ASIO\\%s]" % (base, key, fid), '"size"=dword:%08x' % len(data),
                  '"type"=dword:00000003', '"Data"=' + hexbytes(data)]
    for d in ["WaveOut", "WaveIn"]:
        lines += ["[%s\\%s\\%s]" % (base, key, d), '"componentID"=' + guid(DEVICES[d]),
                  '"classID"=' + guid(HWMGR), '"connections"=dword:00000000']
    # MIDI automation: the engine first, then the devices that bind to it
    # at their commit, then the port, whose commit starts the miniport on
    # the committed devices.
    key = MIDIAUTO_KEY
    lines += ["[%s\\%s]" % (base, key), '"RendererID"=' + guid(MIDIAUTO_RENDERER), '"Flags"=dword:00000001',
              '"ConfigName"="%s"' % key,
              "[%s\\%s\\%s]" % (base, key, PLUGIN_ENGINE[0]), '"componentID"=' + guid(PLUGIN_ENGINE[1]),
              '"classID"=' + guid(HWMGR), '"connections"=dword:00000000']
    for name, cid, device, ports in [("MidiAutoOut", MIDIAUTO_OUTPUT, 0x00, 16), ("MidiAutoIn", MIDIAUTO_INPUT, 0x01, 1)]:
        lines += ["[%s\\%s\\%s]" % (base, key, name), '"componentID"=' + guid(cid), '"classID"=' + guid(MIDIAUTO_CLASS),
                  '"connections"=dword:00000001', '"connectionList"=' + guid(PLUGIN_ENGINE[1])]
        for fid, data in midiauto_features(device, ports):
            lines += ["[%s\\%s\\%s\\%s]" % (base, key, name, fid), '"size"=dword:%08x' % len(data),
                      '"type"=dword:00000003', '"Data"=' + hexbytes(data)]
    midi_port = RENDERERS[2][2]
    data = key.encode("utf-16-le").ljust(64, b"\0")
    lines += ["[%s\\%s\\Port]" % (base, key), '"componentID"=' + guid(midi_port), '"classID"=' + guid(PORT),
              '"connections"=dword:00000001', '"connectionList"=' + guid(MIDIAUTO_MINIPORT),
              "[%s\\%s\\Port\\%s]" % (base, key, SUBDEVICE), '"size"=dword:%08x' % len(data),
              '"type"=dword:00000003', '"Data"=' + hexbytes(data),
              "[%s\\%s\\Miniport]" % (base, key), '"componentID"=' + guid(MIDIAUTO_MINIPORT),
              '"classID"=' + guid(MINIPORT), '"connections"=dword:00000002',
              '"connectionList"=' + hexbytes(uuid.UUID(MIDIAUTO_OUTPUT).bytes_le + uuid.UUID(MIDIAUTO_INPUT).bytes_le)]
    lines.append("[%s\\CustomPdt]" % CARD)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] == ["--3d"])
