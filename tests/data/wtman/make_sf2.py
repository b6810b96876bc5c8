#!/usr/bin/env python3
"""Writes small SF2 banks from the public SF2 2.01 layout, and for each bank
the reader accepts, its listing as a struct-based re-read of the written
file gives it: "preset <bank word> <program> <name>" (bank word = (wBank &
0xFF) * 128), "inst <name>", "sample <name> <start> <end> <startloop>
<endloop> <rate> <pitch> <correction> <link> <type>", then "bank <name>" and
"smpl <bytes>".

Banks:
  made.sf2     two presets (one with a global zone, one percussion on bank
               128), three instruments (a global zone; a stereo pair;
               overlapping key ranges), four samples (mono, left, right, one
               whose end loop lies past its end); a preset, an instrument
               and a sample have names of all 20 characters (no terminator)
  v3.sf2       made.sf2 with "ifil" major version 3 (refused)
  v1.sf2       major version 1 (refused)
  badsize.sf2  a "pbag" chunk that is not whole records (refused on reading)
  nosdta.sf2   no "sdta" list (refused on reading)
  nosmpl.sf2   "sdta" without "smpl" (accepted, sample data at 0)
  sine.sf2     one preset (bank 0, program 0) whose one zone loops a 440 Hz
               sine recorded at 44,000 Hz (one cycle per 100 frames, 44
               cycles, looped from the second) on key 69: a note sounds
               at 440 * 2^((key - 69) / 12) Hz
  dupes.sf2    made.sf2 with a third preset, "Grand Again" (the Loop
               instrument), at the first's bank and program: a bank
               manager's load uses the first of the two at that place
  level.sf2    that sine near full scale (32,000) in one instrument whose
               zone attenuates 60 cB, under one preset whose global zone
               attenuates 140 cB (program 0): 200 cB in all by the SF2
               text; program 1 adds a pan of -25 % to the preset zone;
               program 2 plays the instrument with neither attenuation
               (a preset zone that takes the instrument's 60 cB back)

Run from this folder: python3 make_sf2.py
"""
import math
import struct

GEN_KEYRANGE, GEN_VELRANGE, GEN_INSTRUMENT, GEN_SAMPLEID = 43, 44, 41, 53
GEN_ATTEN, GEN_PAN, GEN_SAMPLEMODES = 48, 17, 54


def chunk(cid, data):
    pad = b"\0" if len(data) % 2 else b""
    return cid + struct.pack("<I", len(data)) + data + pad


def lst(ltype, *children):
    body = ltype + b"".join(children)
    return b"LIST" + struct.pack("<I", len(body)) + body


def name20(s):
    return s.encode("latin-1")[:20].ljust(20, b"\0")


def rng(lo, hi):
    return lo | hi << 8


class Bank:
    def __init__(self):
        self.presets = []      # (name, program, bank, [zones]); zone = [(gen, amount)], [mods]
        self.instruments = []  # (name, [zones])
        self.samples = []      # dict
        self.data = b""

    def add_sample(self, name, frames, loop, rate=22050, pitch=60, corr=0, link=0, stype=1, endloop=None,
                   wave=None):
        start = len(self.data) // 2
        wave = wave or (lambda i: (i * 37) % 2000 - 1000)
        self.data += b"".join(struct.pack("<h", wave(i)) for i in range(frames))
        self.data += b"\0\0" * 46  # the 46 zero frames after every sample
        end = start + frames
        self.samples.append(dict(name=name, start=start, end=end, sl=start + loop[0],
                                 el=endloop if endloop is not None else start + loop[1],
                                 rate=rate, pitch=pitch, corr=corr, link=link, type=stype))
        return len(self.samples) - 1

    def write(self, ifil=2, pbag_extra=b"", with_sdta=True, with_smpl=True, inam="Made Bank"):
        def bags(objs, gen_terminal):
            hdr_bags, gens, mods, bag_recs = [], [], [], []
            for obj in objs:
                hdr_bags.append(len(bag_recs))
                for gens_z, mods_z in obj[-1]:
                    bag_recs.append(struct.pack("<HH", len(gens), len(mods)))
                    gens += [struct.pack("<HH", g, a & 0xFFFF) for g, a in gens_z]
                    mods += [struct.pack("<HHhHH", *m) for m in mods_z]
            bag_recs.append(struct.pack("<HH", len(gens), len(mods)))
            gens.append(struct.pack("<HH", 0, 0))
            mods.append(struct.pack("<HHhHH", 0, 0, 0, 0, 0))
            return hdr_bags, b"".join(bag_recs), b"".join(mods), b"".join(gens)

        pb, pbag, pmod, pgen = bags(self.presets, GEN_INSTRUMENT)
        ib, ibag, imod, igen = bags(self.instruments, GEN_SAMPLEID)
        phdr = b"".join(name20(p[0]) + struct.pack("<HHHIII", p[1], p[2], pb[i], 0, 0, 0)
                        for i, p in enumerate(self.presets))
        phdr += name20("EOP") + struct.pack("<HHHIII", 0, 0, len(pbag) // 4 - 1, 0, 0, 0)
        inst = b"".join(name20(n) + struct.pack("<H", ib[i]) for i, (n, _) in enumerate(self.instruments))
        inst += name20("EOI") + struct.pack("<H", len(ibag) // 4 - 1)
        shdr = b"".join(name20(s["name"]) + struct.pack("<IIIIIBbHH", s["start"], s["end"], s["sl"], s["el"],
                                                        s["rate"], s["pitch"], s["corr"], s["link"], s["type"])
                        for s in self.samples)
        shdr += name20("EOS") + struct.pack("<IIIIIBbHH", 0, 0, 0, 0, 0, 0, 0, 0, 0)
        info = lst(b"INFO", chunk(b"ifil", struct.pack("<HH", ifil, 1)), chunk(b"isng", b"EMU8000\0"),
                   chunk(b"INAM", inam.encode("latin-1") + b"\0"))
        sdta = lst(b"sdta", *([chunk(b"smpl", self.data)] if with_smpl else []))
        pdta = lst(b"pdta", chunk(b"phdr", phdr), chunk(b"pbag", pbag + pbag_extra), chunk(b"pmod", pmod),
                   chunk(b"pgen", pgen), chunk(b"inst", inst), chunk(b"ibag", ibag), chunk(b"imod", imod),
                   chunk(b"igen", igen), chunk(b"shdr", shdr))
        body = b"sfbk" + info + (sdta if with_sdta else b"") + pdta
        return b"RIFF" + struct.pack("<I", len(body)) + body


def made_bank():
    b = Bank()
    mono = b.add_sample("Mono", 400, (100, 300))
    left = b.add_sample("Left", 300, (10, 200), link=2, stype=4)
    right = b.add_sample("SynStringsRightHalf1", 300, (10, 200), link=1, stype=2)
    b.add_sample("LongLoop", 200, (0, 0), endloop=10 ** 6)
    mod = (0x0502, 48, 960, 0x0081, 2)  # velocity to attenuation, by the mod wheel, absolute value
    # Instrument 0: a global zone (pan), then two zones over overlapping keys.
    b.instruments.append(("Piano", [
        ([(GEN_PAN, 100)], [mod]),
        ([(GEN_KEYRANGE, rng(0, 70)), (GEN_ATTEN, 100), (GEN_SAMPLEID, mono)], []),
        ([(GEN_KEYRANGE, rng(60, 127)), (GEN_SAMPLEID, mono)], [mod]),
    ]))
    # Instrument 1: a stereo pair.
    b.instruments.append(("Syn. Strings 1 Expr.", [
        ([(GEN_SAMPLEID, left)], []),
        ([(GEN_SAMPLEID, right)], []),
    ]))
    b.instruments.append(("Loop", [([(GEN_SAMPLEID, 3), (GEN_SAMPLEMODES, 1)], [])]))
    b.presets.append(("Grand", 0, 0, [
        ([(GEN_ATTEN, 50)], []),
        ([(GEN_VELRANGE, rng(0, 100)), (GEN_INSTRUMENT, 0)], []),
        ([(GEN_INSTRUMENT, 1)], []),
    ]))
    b.presets.append(("Electronic Drum Kit2", 0, 128, [([(GEN_INSTRUMENT, 2)], [])]))
    return b


def dupes_bank():
    b = made_bank()
    b.presets.append(("Grand Again", 0, 0, [([(GEN_INSTRUMENT, 2)], [])]))
    return b


def sine_bank():
    b = Bank()
    sine = b.add_sample("Sine440", 4400, (100, 4400), rate=44000, pitch=69,
                        wave=lambda i: round(12000 * math.sin(2 * math.pi * i / 100)))
    b.instruments.append(("Sine", [([(GEN_SAMPLEID, sine), (GEN_SAMPLEMODES, 1)], [])]))
    b.presets.append(("Sine", 0, 0, [([(GEN_INSTRUMENT, 0)], [])]))
    return b


def level_bank():
    b = Bank()
    sine = b.add_sample("Sine440", 4400, (100, 4400), rate=44000, pitch=69,
                        wave=lambda i: round(32000 * math.sin(2 * math.pi * i / 100)))
    b.instruments.append(("Loud Sine", [([(GEN_ATTEN, 60), (GEN_SAMPLEMODES, 1), (GEN_SAMPLEID, sine)], [])]))
    b.presets.append(("Quiet Sine", 0, 0, [([(GEN_ATTEN, 140)], []), ([(GEN_INSTRUMENT, 0)], [])]))
    b.presets.append(("Left Sine", 1, 0, [([(GEN_ATTEN, 140)], []), ([(GEN_PAN, -250), (GEN_INSTRUMENT, 0)], [])]))
    b.presets.append(("Plain Sine", 2, 0, [([(GEN_ATTEN, -60), (GEN_INSTRUMENT, 0)], [])]))
    return b


def read_listing(data):
    """An independent struct-based reading of a written bank."""
    pos, out = 12, {}
    end = 8 + struct.unpack_from("<I", data, 4)[0]
    while pos + 8 <= end:
        cid, size = struct.unpack_from("<4sI", data, pos)
        if cid == b"LIST":
            ltype = data[pos + 8:pos + 12]
            p = pos + 12
            while p + 8 <= pos + 8 + size:
                sid, ssize = struct.unpack_from("<4sI", data, p)
                out[(ltype, sid)] = data[p + 8:p + 8 + ssize]
                p += 8 + ssize + (ssize & 1)
        pos += 8 + size + (size & 1)
    lines = []
    name = lambda raw: raw[:20].split(b"\0")[0].decode("latin-1")
    phdr = out[(b"pdta", b"phdr")]
    for i in range(len(phdr) // 38 - 1):
        r = phdr[i * 38:(i + 1) * 38]
        preset, bank = struct.unpack_from("<HH", r, 20)
        lines.append("preset %d %d %s" % ((bank & 0xFF) * 128, preset, name(r)))
    inst = out[(b"pdta", b"inst")]
    for i in range(len(inst) // 22 - 1):
        lines.append("inst %s" % name(inst[i * 22:(i + 1) * 22]))
    shdr = out[(b"pdta", b"shdr")]
    for i in range(len(shdr) // 46 - 1):
        r = shdr[i * 46:(i + 1) * 46]
        f = struct.unpack_from("<IIIIIBbHH", r, 20)
        lines.append("sample %s %s" % (name(r), " ".join(str(x) for x in f)))
    lines.append("bank %s" % out[(b"INFO", b"INAM")].split(b"\0")[0].decode("latin-1"))
    lines.append("smpl %d" % len(out.get((b"sdta", b"smpl"), b"")))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    b = made_bank()
    banks = {
        "made.sf2": b.write(),
        "v3.sf2": b.write(ifil=3),
        "v1.sf2": b.write(ifil=1),
        "badsize.sf2": b.write(pbag_extra=b"\0\0"),
        "nosdta.sf2": b.write(with_sdta=False),
        "nosmpl.sf2": b.write(with_smpl=False),
        "sine.sf2": sine_bank().write(inam="Sine Bank"),
        "level.sf2": level_bank().write(inam="Levels Bank"),
        "dupes.sf2": dupes_bank().write(),
    }
    for name, data in banks.items():
        with open(name, "wb") as f:
            f.write(data)
    with open("made.list", "w") as f:
        f.write(read_listing(banks["made.sf2"]))
