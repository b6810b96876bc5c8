#!/usr/bin/env python3
"""Writes DLS collections from the public DLS level 1/2 layout, and
dls.list, their contents as a struct-based re-read of the written files
gives them: "inst <bank word> <program> <name> <regions>" (bank word =
MSB * 128 + LSB, 0x4000 for a drum instrument), "wave <name> <data offset>
<data size> <rate> <loop start> <loop length>".

  made.dls      two instruments: a melodic one (level 1: art1 at the
                instrument and an overriding art1 in one region) and a drum
                (level 2 region, rgn2 with art2); three waves, one with a
                6-frame loop at frame 0 (widened to 10 frames on loading)
  inform.dls    the same collection as a "DLS " list below a RIFF "TEST" form
  swapped.dls   the ptbl cues in another order than the waves (refused)
  badcues.dls   a cue count the ptbl chunk cannot hold (refused)
  loops.dls     one instrument whose four regions play 40-frame waves with
                loops (start, length): (2, 50) past the end, (100, 20)
                starting beyond the wave, (30, 0xFFFFFFF0) whose end runs
                past 2^32, and (4, 20) inside; a fifth region plays the
                first wave with a loop of its own, (1, 1000)

Run from this folder: python3 make_dls.py
"""
import struct


def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def lst(ltype, *children):
    body = ltype + b"".join(children)
    return b"LIST" + struct.pack("<I", len(body)) + body


def info(name):
    return lst(b"INFO", chunk(b"INAM", name.encode() + b"\0"))


def wsmp(unity, fine, atten, loop=None):
    body = struct.pack("<IHhiII", 20, unity, fine, atten, 0, 1 if loop else 0)
    if loop:
        body += struct.pack("<IIII", 16, 0, loop[0], loop[1])
    return chunk(b"wsmp", body)


def art(kind, blocks):
    body = struct.pack("<II", 8, len(blocks)) + b"".join(struct.pack("<HHHHi", *b) for b in blocks)
    return chunk(kind, body)


def region(keys, vels, wave, level2=False, articulation=None, own_wsmp=None):
    parts = [chunk(b"rgnh", struct.pack("<HHHHHH", keys[0], keys[1], vels[0], vels[1], 1, 3))]
    if own_wsmp:
        parts.append(own_wsmp)
    parts.append(chunk(b"wlnk", struct.pack("<HHII", 0, 0, 1, wave)))
    if articulation:
        parts.append(articulation)
    return lst(b"rgn2" if level2 else b"rgn ", *parts)


WAVES = [("Sine", 200, 22050, None), ("Noise", 64, 11025, (0, 6)), ("Click", 30, 44100, (4, 20))]


def wave(name, frames, rate, loop):
    fmt = chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16))
    data = chunk(b"data", b"".join(struct.pack("<h", (i * 97) % 3000 - 1500) for i in range(frames)))
    parts = [fmt]
    if loop:
        parts.append(wsmp(60, -5, 0, loop))
    return lst(b"wave", *(parts + [data, info(name)]))


def collection(cue_order=None, cue_count=None):
    waves = [wave(*w) for w in WAVES]
    offsets, pos = [], 0
    for w in waves:
        offsets.append(pos)
        pos += len(w)
    order = cue_order or range(len(waves))
    cues = [offsets[i] for i in order]
    n = cue_count if cue_count is not None else len(cues)
    ptbl = chunk(b"ptbl", struct.pack("<II", 8, n) + b"".join(struct.pack("<I", c) for c in cues))
    blocks1 = [(0, 0, 0x206, 0, -100000), (1, 0x81, 3, 1, 50), (0, 0, 4, 0, 20)]
    override = [(0, 0, 0x206, 0, 5000)]
    piano = lst(b"ins ",
                chunk(b"insh", struct.pack("<III", 2, (1 << 8) | 2, 5)),
                lst(b"lrgn", region((0, 59), (0, 127), 0), region((60, 127), (0, 127), 1,
                                                              articulation=lst(b"lart", art(b"art1", override)))),
                lst(b"lart", art(b"art1", blocks1)),
                info("Piano"))
    drum = lst(b"ins ",
               chunk(b"insh", struct.pack("<III", 1, 0x80000000, 0)),
               lst(b"lrgn", region((36, 36), (0, 127), 2, level2=True,
                                   articulation=lst(b"lar2", art(b"art2", [(0, 0, 0x207, 1, 777)])),
                                   own_wsmp=wsmp(36, 0, 0, (2, 3)))),
               info("Drums"))
    return [chunk(b"colh", struct.pack("<I", 2)), lst(b"lins", piano, drum), ptbl,
            lst(b"wvpl", *waves), info("Made Collection")]


def riff(form, parts):
    body = form + b"".join(parts)
    return b"RIFF" + struct.pack("<I", len(body)) + body


LOOP_WAVES = [("Past", 40, 22050, (2, 50)), ("Beyond", 40, 22050, (100, 20)),
              ("Wraps", 40, 22050, (30, 0xFFFFFFF0)), ("Inside", 40, 22050, (4, 20))]


def loops_collection():
    waves = [wave(*w) for w in LOOP_WAVES]
    offsets, pos = [], 0
    for w in waves:
        offsets.append(pos)
        pos += len(w)
    ptbl = chunk(b"ptbl", struct.pack("<II", 8, len(offsets)) + b"".join(struct.pack("<I", c) for c in offsets))
    regions = [region((k * 10, k * 10 + 9), (0, 127), k) for k in range(len(waves))]
    regions.append(region((40, 49), (0, 127), 0, own_wsmp=wsmp(60, 0, 0, (1, 1000))))
    inst = lst(b"ins ", chunk(b"insh", struct.pack("<III", len(regions), 0, 1)), lst(b"lrgn", *regions),
               info("Loops"))
    return [chunk(b"colh", struct.pack("<I", 1)), lst(b"lins", inst), ptbl, lst(b"wvpl", *waves),
            info("Loop Collection")]


def read_listing(data):
    """An independent struct-based reading of made.dls."""
    def children(pos, end):
        while pos + 8 <= end:
            cid, size = struct.unpack_from("<4sI", data, pos)
            yield cid, (data[pos + 8:pos + 12] if cid in (b"LIST", b"RIFF") else None), pos + 8, size
            pos += 8 + size + (size & 1)

    def find_list(pos, end, ltype):
        for cid, lt, p, size in children(pos, end):
            if lt == ltype:
                return p + 4, p + size
        return None

    def find_chunk(pos, end, cid_want):
        for cid, lt, p, size in children(pos, end):
            if cid == cid_want:
                return p, size
        return None

    def name(pos, end):
        i = find_list(pos, end, b"INFO")
        p, size = find_chunk(i[0], i[1], b"INAM")
        return data[p:p + size].split(b"\0")[0].decode()

    lines = []
    top = (12, 8 + struct.unpack_from("<I", data, 4)[0])
    lins = find_list(*top, b"lins")
    for cid, lt, p, size in children(*lins):
        s, e = p + 4, p + size
        hp, _ = find_chunk(s, e, b"insh")
        regions, bank, program = struct.unpack_from("<III", data, hp)
        word = ((bank >> 8) & 0x7F) * 128 + (bank & 0x7F) + (0x4000 if bank & 0x80000000 else 0)
        lines.append("inst %d %d %s %d" % (word, program, name(s, e), regions))
    wvpl = find_list(*top, b"wvpl")
    for cid, lt, p, size in children(*wvpl):
        s, e = p + 4, p + size
        fp, _ = find_chunk(s, e, b"fmt ")
        rate = struct.unpack_from("<I", data, fp + 4)[0]
        dp, dsize = find_chunk(s, e, b"data")
        loop = find_chunk(s, e, b"wsmp")
        ls, ll = struct.unpack_from("<II", data, loop[0] + 20 + 8) if loop else (0, 0)
        lines.append("wave %s %d %d %d %d %d" % (name(s, e), dp, dsize, rate, ls, ll))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    made = riff(b"DLS ", collection())
    files = {
        "made.dls": made,
        "inform.dls": riff(b"TEST", [chunk(b"junk", b"x"), lst(b"DLS ", *collection())]),
        "swapped.dls": riff(b"DLS ", collection(cue_order=[1, 0, 2])),
        "badcues.dls": riff(b"DLS ", collection(cue_count=1000)),
        "loops.dls": riff(b"DLS ", loops_collection()),
    }
    for n, d in files.items():
        open(n, "wb").write(d)
    open("dls.list", "w").write(read_listing(made))
