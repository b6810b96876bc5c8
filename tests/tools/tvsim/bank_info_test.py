"""Runs `tvsim bank info` on bank files and compares its listing, and with
--zones the zones of each preset, with what this independent reader (stdlib
struct only, from the SF2 2.01 and DLS layouts) finds in the same files;
checks that missing, foreign and refused files give one line naming the file
(quoted when its name holds a newline) and what is wrong (a bank cut short or
whose writer left out pad bytes: the chunk and its sizes, by this reader's
walk of the whole file), with exit code 1, that a bank that loads but is damaged
(what the load mends or skips) is listed with one warning line per fault and
exit code 0, that bank load and play-midi --bank give bank info's verdict on
banks cut short and on one whose last chunk lacks its final pad byte, and that
the help lists the command.

usage: bank_info_test.py RUN32 TVSIM DATA_DIR
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import wave
from fresh import fresh_folder

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"


def chunks(data, start, end):
    """(id, payload start, payload end) of the chunks in data[start:end]."""
    out = []
    pos = start
    while pos + 8 <= end:
        cid, size = struct.unpack_from("<4sI", data, pos)
        if pos + 8 + size > end:
            raise ValueError("chunk %r overruns its parent" % cid)
        out.append((cid, pos + 8, pos + 8 + size))
        pos += 8 + size + (size & 1)
    return out


def tree(data, start, end):
    """The chunks of data[start:end], each [id, list type or None, its
    chunks or its data]."""
    return [[cid, data[s:s + 4], tree(data, s + 4, e)] if cid in (b"RIFF", b"LIST") else [cid, None, data[s:e]]
            for cid, s, e in chunks(data, start, end)]


def written(node, pad=True):
    """A chunk of tree() as a file holds it; pad=False: as a writer that
    leaves out every pad byte after an odd chunk writes it."""
    cid, kind, body = node
    payload = kind + b"".join(written(c, pad) for c in body) if kind is not None else body
    return cid + struct.pack("<I", len(payload)) + payload + (b"\0" if pad and len(payload) & 1 else b"")


def cut_short(data, length):
    """What bank info says of data[:length]: the innermost chunk of the
    whole file that the cut runs through, its size and what is left of it;
    the RIFF form when the cut falls between two of its chunks."""
    def spans(start, end):
        for cid, s, e in chunks(data, start, end):
            if cid == b"LIST":
                yield s - 8, e - s, "'%s' list" % data[s:s + 4].decode()
                yield from spans(s + 4, e)
            else:
                yield s - 8, e - s, "'%s' chunk" % cid.decode()
    at, size, name = ([(0, len(data) - 8, "the RIFF form")] +
                      [c for c in spans(12, len(data)) if c[0] + 8 <= length < c[0] + 8 + c[1]])[-1]
    return "has a damaged RIFF structure: %s%s: %d bytes, but the file holds %d after its header " \
        "(cut short?)" % (name, "" if at == 0 else " at byte %d" % at, size, length - at - 8)


def lists(data, start, end):
    """{list type: (start, end)} of the LIST chunks, and the plain chunks."""
    found, plain = [], {}
    for cid, s, e in chunks(data, start, end):
        if cid == b"LIST":
            found.append((data[s:s + 4], s + 4, e))
        else:
            plain.setdefault(cid, (s, e))
    return found, plain


def zstr(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def info_name(data, found, default):
    for kind, s, e in found:
        if kind == b"INFO":
            _, plain = lists(data, s, e)
            if b"INAM" in plain:
                a, b = plain[b"INAM"]
                return zstr(data[a:b])
    return default


def zone_line(instrument, keys, vels, sample, frames, rate, loop, skipped=""):
    line = "zone keys %d-%d velocities %d-%d: sample %s, %d frames at %d Hz, %s" % (
        keys + vels + (sample, frames, rate, "loop %d-%d" % loop if loop else "no loop"))
    return instrument, line + ("; not played: " + skipped if skipped else "")


def sf2_tables(data, body):
    found, _ = lists(data, 12, body)
    pdta = next((s, e) for kind, s, e in found if kind == b"pdta")
    sdta = next(((s, e) for kind, s, e in found if kind == b"sdta"), None)
    _, tables = lists(data, *pdta)
    smpl = lists(data, *sdta)[1].get(b"smpl", (0, 0)) if sdta else (0, 0)
    return found, tables, (smpl[1] - smpl[0]) // 2


def sf2_zones(data, tables, data_frames):
    """Per preset, the zones of SF2 2.01 (a first zone without its link is
    global: its ranges are the others' defaults; a preset zone's ranges meet
    its instrument zone's), with the loops as the sample headers give them,
    cut to the sample."""
    def records(tag, size):
        a, b = tables[tag]
        return [data[i:i + size] for i in range(a, b, size)]
    phdr, pbag, pgen = records(b"phdr", 38), records(b"pbag", 4), records(b"pgen", 4)
    inst, ibag, igen, shdr = records(b"inst", 22), records(b"ibag", 4), records(b"igen", 4), records(b"shdr", 46)

    def zones(hdr, bags, gens, index, at, link):
        first, last = struct.unpack_from("<H", hdr[index], at)[0], struct.unpack_from("<H", hdr[index + 1], at)[0]
        glob, out = {43: (0, 127), 44: (0, 127), 54: 0}, []
        for b in range(first, last):
            z = dict(glob)
            for g in range(struct.unpack_from("<H", bags[b])[0], struct.unpack_from("<H", bags[b + 1])[0]):
                op, amount = struct.unpack_from("<HH", gens[g])
                z[op] = (amount & 0xFF, amount >> 8) if op in (43, 44) else amount
            if link not in z and b == first:
                glob = z
            elif link in z:
                out.append(z)
        return out

    result = []
    for p in range(len(phdr) - 1):
        listed = []
        for pz in zones(phdr, pbag, pgen, p, 24, 41):
            i = pz[41]
            iname = zstr(inst[i][:20])
            for iz in zones(inst, ibag, igen, i, 20, 53):
                s = shdr[iz[53]]
                start, end, sl, el, rate = struct.unpack_from("<IIIII", s, 20)
                stype = struct.unpack_from("<H", s, 44)[0]
                if sl < start or sl > el:
                    sl = start
                el = min(el, end)
                keys = (max(pz[43][0], iz[43][0]), min(pz[43][1], iz[43][1]))
                vels = (max(pz[44][0], iz[44][0]), min(pz[44][1], iz[44][1]))
                backwards = ["the %s zone's %s range %d-%d runs backwards" % (level, kind, *z[op])
                             for level, z in (("preset", pz), ("instrument", iz))
                             for kind, op in (("key", 43), ("velocity", 44)) if z[op][0] > z[op][1]]
                skipped = ("a ROM sample (the bank manager has no ROM)" if stype & 0x8000 else
                           "the sample lies past the sample data" if end > data_frames else
                           backwards[0] if backwards else
                           "the preset zone's and the instrument zone's ranges do not meet"
                           if keys[0] > keys[1] or vels[0] > vels[1] else "")
                listed.append(zone_line(iname, keys, vels, zstr(s[:20]), end - start, rate,
                                        (sl - start, el - start) if iz[54] & 1 else None, skipped))
        result.append(listed)
    return result


def read_sf2(data, body):
    found, tables, data_frames = sf2_tables(data, body)
    name = info_name(data, found, "")
    a, b = tables[b"phdr"]
    presets = []
    for off in range(a, b - 38, 38):  # the last record ends the table
        pname = zstr(data[off:off + 20])
        program, bank = struct.unpack_from("<HH", data, off + 20)
        presets.append((bank * 128, program, pname))  # bank select MSB
    a, b = tables[b"shdr"]
    return "SF2", name, presets, (b - a) // 46 - 1, sf2_zones(data, tables, data_frames)


def widen(start, end, bound):
    """A loop shorter than 10 frames is widened to 10 within the wave, a
    frame at a time, alternately before and after (the bank manager's DLS
    reader does so)."""
    c = 10 - (end - start)
    while end >= start and c >= 1:
        if c & 1:
            if start > 0:
                start -= 1
            elif end < bound:
                end += 1
        elif end < bound:
            end += 1
        elif start > 0:
            start -= 1
        c -= 1
    return start, end


def read_dls(data, body):
    found, _ = lists(data, 12, body)
    name = info_name(data, found, "Untitled Bank")
    waves = []
    for kind, s, e in found:
        if kind == b"wvpl":
            for wkind, ws, we in lists(data, s, e)[0]:
                if wkind == b"wave":
                    sub, plain = lists(data, ws, we)
                    rate, bits = struct.unpack_from("<I", data, plain[b"fmt "][0] + 4)[0], \
                        struct.unpack_from("<H", data, plain[b"fmt "][0] + 14)[0]
                    frames = (plain[b"data"][1] - plain[b"data"][0]) // (bits // 8)
                    waves.append((info_name(data, sub, "Untitled Sample"), rate, frames, plain.get(b"wsmp")))

    def loop(wsmp, frames):
        # A wave without a wsmp chunk: the bank manager's reader loops it whole.
        if wsmp is None:
            return 0, frames
        size, count = struct.unpack_from("<I", data, wsmp[0])[0], struct.unpack_from("<I", data, wsmp[0] + 16)[0]
        if count == 0:
            return None
        start, length = struct.unpack_from("<II", data, wsmp[0] + size + 8)
        # A loop past the wave is cut to it; one starting beyond starts at 0.
        end = min(start + length, frames)
        start = 0 if start > end else start
        return widen(start, end, frames) if frames > 9 else (start, end)

    presets, zones = [], []
    for kind, s, e in found:
        if kind == b"lins":
            for ikind, is_, ie in lists(data, s, e)[0]:
                if ikind != b"ins ":
                    continue
                sub, plain = lists(data, is_, ie)
                _, ulbank, program = struct.unpack_from("<III", data, plain[b"insh"][0])
                word = ((ulbank >> 8) & 0x7F) * 128 + (ulbank & 0x7F)
                if ulbank & 0x80000000:
                    word += 16384  # drum instrument
                iname = info_name(data, sub, "")
                presets.append((word, program, iname))
                listed = []
                for lkind, ls, le in sub:
                    if lkind != b"lrgn":
                        continue
                    for rkind, rs, re_ in lists(data, ls, le)[0]:
                        rplain = lists(data, rs, re_)[1]
                        kl, kh, vl, vh = struct.unpack_from("<HHHH", data, rplain[b"rgnh"][0])
                        wname, rate, frames, wsmp = waves[struct.unpack_from("<I", data, rplain[b"wlnk"][0] + 8)[0]]
                        kl, kh, vl, vh = kl & 0xFF, kh & 0xFF, vl & 0xFF, vh & 0xFF  # as the reader takes them
                        backwards = ["its %s range %d-%d runs backwards" % (kind, low, high)
                                     for kind, low, high in (("key", kl, kh), ("velocity", vl, vh)) if low > high]
                        listed.append(zone_line(iname, (kl, kh), (vl, vh), wname, frames, rate,
                                                loop(rplain.get(b"wsmp", wsmp), frames),
                                                backwards[0] if backwards else
                                                "its sample rate is 0 Hz" if rate == 0 else ""))
                zones.append(listed)
    return "DLS", name, presets, len(waves), zones


def read_wav(data, body):
    found, plain = lists(data, 12, body)
    name = info_name(data, found, "Wave")
    channels, rate, bits = (struct.unpack_from("<H", data, plain[b"fmt "][0] + 2)[0],
                            struct.unpack_from("<I", data, plain[b"fmt "][0] + 4)[0],
                            struct.unpack_from("<H", data, plain[b"fmt "][0] + 14)[0])
    frames = (plain[b"data"][1] - plain[b"data"][0]) // (channels * bits // 8)
    # The bank manager names the sample after the object and its channels.
    zone = zone_line(name, (0, 127), (0, 127), "%s%02d" % (name, channels), frames, rate, (0, frames))
    return "WAV", "User Bank", [(0, 0, name)], 1, [[zone]]


def expected(path):
    data = open(path, "rb").read()
    tag, size, form = struct.unpack_from("<4sI4s", data, 0)
    assert tag == b"RIFF"
    reader = {b"sfbk": read_sf2, b"DLS ": read_dls, b"WAVE": read_wav}[form]
    return reader(data, min(len(data), 8 + size))


def listing(text):
    """(format, name, presets, samples, zones per preset) of the output."""
    lines = text.splitlines()
    head = dict(line.split(": ", 1) for line in lines[:4])
    presets, zones = [], []
    instrument = None
    for line in lines[4:]:
        if line.startswith("      "):
            zones[-1].append((instrument, line.strip()))
        elif line.startswith("    instrument "):
            instrument = line[len("    instrument "):]
        elif line.startswith("    no zones"):
            pass
        else:
            parts = line[2:].split(" ", 2)  # names may end in spaces
            presets.append((int(parts[0]), int(parts[1]), parts[2] if len(parts) > 2 else ""))
            zones.append([])
    assert int(head["presets"]) == len(presets), text
    return head["format"], head["name"], presets, int(head["samples"]), zones


def run(cmd, path, *options):
    return subprocess.run(cmd + ["bank", "info"] + list(options) + [path], capture_output=True, text=True,
                          encoding="latin-1")


def names_made(folder, work):
    """The names made in folder (files, links, folders created or moved in)
    while work() runs, by inotify, and work()'s result; None for the names
    where inotify cannot watch."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        return None, work()
    try:
        in_create, in_moved_to = 0x100, 0x80
        if libc.inotify_add_watch(fd, folder.encode(), in_create | in_moved_to) < 0:
            return None, work()
        result = work()
        names = []
        while True:
            try:
                events = os.read(fd, 65536)
            except BlockingIOError:
                break
            at = 0
            while at < len(events):
                _, _, _, length = struct.unpack_from("iIII", events, at)
                names.append(events[at + 16:at + 16 + length].rstrip(b"\0").decode("latin-1"))
                at += 16 + length
        return names, result
    finally:
        os.close(fd)


def one_line(r, want):
    return r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith(want)


def compare(cmd, path, failures, *damage):
    """The listing, with and without zones, against the reader; a damaged
    bank is listed with a warning line per fault (each beginning as given)
    on standard error, and exit code 0."""
    want = expected(path)
    for options in ([], ["--zones"]):
        r = run(cmd, path, *options)
        if r.returncode != 0:
            failures.append("%s: exit %d: %s" % (path, r.returncode, r.stderr))
            return
        warnings = r.stderr.splitlines()
        prefix = "tvsim: %s: warning: " % path
        if len(warnings) != len(damage) or not all(w.startswith(prefix + d) for w, d in zip(warnings, damage)):
            failures.append("%s: warnings %r; expected %r" % (path, warnings, list(damage)))
        got = listing(r.stdout)
        if options:
            zones_got = [sorted(z) for z in got[4]]
            zones_want = [sorted(z) for z in want[4]]
            if zones_got != zones_want:
                failures.append("%s zones:\n  tvsim  %r\n  reader %r" % (path, zones_got, zones_want))
        elif got[:4] != want[:4]:
            failures.append("%s:\n  tvsim  %r\n  reader %r" % (path, got[:4], want[:4]))
    print("ok %s: %s, %d presets, %d zones, %d samples" % (os.path.basename(path), want[0], len(want[2]),
                                                           sum(len(z) for z in want[4]), want[3]))


def sf2_chunk(data, cid):
    """Where the data of the pdta or sdta chunk cid starts, and its size."""
    found, _ = lists(data, 12, len(data))
    for kind, s, e in found:
        for c, a, b in chunks(data, s, e):
            if c == cid:
                return a, b - a
    raise KeyError(cid)


def patched(data, cid, record, offset, fmt, value):
    """data with one field of one record of a table replaced."""
    size = {b"phdr": 38, b"pbag": 4, b"pgen": 4, b"inst": 22, b"ibag": 4, b"igen": 4, b"shdr": 46}[cid]
    at = sf2_chunk(data, cid)[0] + record * size + offset
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def dls_chunks(data, start, end, out):
    """(id or list type, payload start, payload end) of every chunk below
    data[start:end], in file order."""
    for cid, s, e in chunks(data, start, end):
        if cid == b"LIST":
            out.append((data[s:s + 4], s + 4, e))
            dls_chunks(data, s + 4, e, out)
        else:
            out.append((cid, s, e))
    return out


def dls_patched(data, cid, offset, fmt, value):
    """data with one field of the first chunk cid replaced."""
    at = next(s for c, s, e in dls_chunks(data, 12, len(data), []) if c == cid) + offset
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def ends_in_pad(data):
    """Whether the file's last byte is the pad byte of its innermost last
    chunk, odd-sized."""
    start, end = 12, len(data)
    while True:
        cid, s, e = chunks(data, start, end)[-1]
        if cid != b"LIST":
            return (e - s) & 1 == 1 and e + 1 == len(data)
        start, end = s + 4, e


def one_verdict(cmd, data_dir, tmp, failures):
    """bank info, bank load and play-midi --bank give one verdict on a file.
    Banks cut short (by 1, 7, 17 and 36 bytes: inside the last chunk, inside
    a header, a whole last list) are refused by each with one line naming
    the chunk the cut runs through, and the play writes nothing; one whose
    odd last chunk lacks only its final pad byte, which the RIFF size counts
    (lastpad.sf2, and a WAVE bank cut by that byte, which Python's wave
    module reads), is taken by each: listed, loaded with the presets bank
    info lists, played."""
    track = b"\x00\xc0\x00" + b"\x00\x90\x45\x6e" + b"\x83\x60\x80\x45\x00" + b"\x00\xff\x2f\x00"
    song = os.path.join(tmp, "note.mid")
    with open(song, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)
    out = os.path.join(tmp, "note.wav")
    verbs = (["bank", "info"], ["bank", "load"], ["play-midi", "--bank"])

    def each(path):
        for verb in verbs:
            if os.path.exists(out):
                os.unlink(out)
            yield verb, subprocess.run(cmd + verb + [path] + ([song, out] if verb[0] == "play-midi" else []),
                                       capture_output=True, text=True, encoding="latin-1")

    def taken(path):
        listings = []
        for verb, r in each(path):
            said = [line for line in r.stderr.splitlines() if line.startswith("tvsim")]
            presets = [line.split() for line in r.stdout.splitlines() if line.startswith("  ") and " bank " not in line]
            if verb[0] == "bank":
                listings.append(presets)
            if r.returncode != 0 or said or not (presets if verb[0] == "bank" else os.path.getsize(out)):
                failures.append("%s %s: exit %d, out %r, err %r; expected it taken" % (
                    " ".join(verb), path, r.returncode, r.stdout, r.stderr))
        if listings[0] != listings[1]:
            failures.append("%s: bank info lists %r, bank load %r" % (path, listings[0], listings[1]))

    takes = [os.path.join(data_dir, "..", "fuzz", "bankinfo", "lastpad.sf2")]
    for base in ("made.dls", "loops.dls", "inform.dls", "made.sf2", "mono16.wav"):
        whole = open(os.path.join(data_dir, base), "rb").read()
        for by in (1, 7, 17, 36):
            path = os.path.join(tmp, "less%d-%s" % (by, base))
            with open(path, "wb") as f:
                f.write(whole[:-by])
            if by == 1 and ends_in_pad(whole):
                # Python's wave module reads a WAVE file without it too.
                if base.endswith(".wav"):
                    with wave.open(path) as w:
                        assert w.getnframes() > 0, path
                takes.append(path)
                continue
            want = "tvsim: %s: %s" % (path, cut_short(whole, len(whole) - by))
            for verb, r in each(path):
                if r.returncode != 1 or r.stdout or r.stderr != want + "\n" or os.path.exists(out):
                    failures.append("%s %s: exit %d, out %r, err %r; expected %r" % (
                        " ".join(verb), path, r.returncode, r.stdout, r.stderr, want))
    for path in takes:
        taken(path)
    print("one verdict of each verb on banks cut short; taken without their final pad byte: %s" %
          ", ".join(os.path.basename(p) for p in takes))


def main():
    cmd = ["sh", sys.argv[1], sys.argv[2]]
    data_dir = sys.argv[3]
    sys.path.insert(0, data_dir)
    import make_sf2  # noqa: E402  the fixtures' own builder, for clean and empty banks
    import make_dls  # noqa: E402

    def dls_bank(waves, regions):
        """A DLS collection of waves (name, frames, rate) and one
        instrument, "Back", whose regions (keys, velocities, wave or None
        for no wlnk) play them."""
        pool = [make_dls.wave(name, frames, rate, None) for name, frames, rate in waves]
        cues = [sum(len(w) for w in pool[:k]) for k in range(len(pool))]
        ptbl = make_dls.chunk(b"ptbl", struct.pack("<II", 8, len(cues)) + b"".join(struct.pack("<I", c) for c in cues))
        rgns = [make_dls.region(keys, vels, wave) if wave is not None else
                make_dls.lst(b"rgn ", make_dls.chunk(b"rgnh", struct.pack("<HHHHHH", *keys, *vels, 1, 3)))
                for keys, vels, wave in regions]
        inst = make_dls.lst(b"ins ", make_dls.chunk(b"insh", struct.pack("<III", len(rgns), 0, 1)),
                            make_dls.lst(b"lrgn", *rgns), make_dls.info("Back"))
        return make_dls.riff(b"DLS ", [make_dls.chunk(b"colh", struct.pack("<I", 1)), make_dls.lst(b"lins", inst),
                                       ptbl, make_dls.lst(b"wvpl", *pool), make_dls.info("Test Collection")])

    failures = []
    good = [os.path.join(data_dir, f) for f in ("made.dls", "mono16.wav", "stereo8.wav")]
    if os.path.exists(SOUNDFONT):
        good.append(SOUNDFONT)
    else:
        print("skipped: %s is not installed" % SOUNDFONT)
    for path in good:
        compare(cmd, path, failures)
    made = open(os.path.join(data_dir, "made.sf2"), "rb").read()

    with tempfile.TemporaryDirectory() as tmp:
        def write(name, content):
            path = os.path.join(tmp, name)
            open(path, "wb").write(content)
            return path

        bank = make_sf2.made_bank()
        grand, kit = bank.presets[0][0], bank.presets[1][0]
        loop = bank.instruments[2][0]
        s3 = bank.samples[3]
        # made.sf2's fourth sample loops to frame 1,000,000: it loads, cut.
        compare(cmd, os.path.join(data_dir, "made.sf2"), failures,
                'sample 3 "%s": its loop %d-%d lies outside the sample %d-%d' % (s3["name"], s3["sl"], s3["el"],
                                                                                 s3["start"], s3["end"]))
        bank.samples[3]["el"] = bank.samples[3]["sl"] + 100
        clean = bank.write()
        compare(cmd, write("clean.sf2", clean), failures)
        # The last sample's loop ends one frame past it (as in a bank
        # Debian ships): played cut, a warning, exit 0.
        last = len(bank.samples) - 1
        sl = bank.samples[last]
        onepast = patched(clean, b"shdr", last, 32, "<I", sl["end"] + 1)
        compare(cmd, write("onepast.sf2", onepast), failures,
                'sample %d "%s": its loop %d-%d lies outside the sample %d-%d; it is played cut to the sample' % (
                    last, sl["name"], struct.unpack_from("<I", onepast, sf2_chunk(onepast, b"shdr")[0] + last * 46 + 28)[0],
                    sl["end"] + 1, sl["start"], sl["end"]))
        # DLS loops past their waves, in the waves and in a region: played
        # cut, each a warning.
        compare(cmd, os.path.join(data_dir, "loops.dls"), failures,
                'wave 0 "Past": its loop 2-52 runs past the wave\'s 40 frames; it is played cut to the wave',
                'wave 1 "Beyond": its loop 100-120 runs past the wave\'s 40 frames',
                'wave 2 "Wraps": its loop 30-4294967310 runs past the wave\'s 40 frames',
                'instrument 0 "Loops", region 4: its loop 1-1001 runs past wave 0 "Past"\'s 40 frames')
        # A DLS wave of 0 Hz: listed, its zones not played.
        dls = open(os.path.join(data_dir, "made.dls"), "rb").read()
        fmt = dls.index(b"fmt ")
        norate = dls[:fmt + 12] + struct.pack("<I", 0) + dls[fmt + 16:]
        wname = expected(os.path.join(data_dir, "made.dls"))[4][0][0][1].split("sample ", 1)[1].split(",")[0]
        compare(cmd, write("norate.dls", norate), failures,
                'wave 0 "%s": its format chunk gives a rate of 0 Hz; its zones are not played' % wname)
        # A sample past the sample data: listed, its zones not played.
        smpl_frames = sf2_chunk(clean, b"smpl")[1] // 2
        past = patched(patched(clean, b"shdr", 0, 24, "<I", smpl_frames + 10), b"shdr", 0, 32, "<I", 300)
        compare(cmd, write("past.sf2", past), failures,
                'sample 0 "%s": it ends at frame %d, past the sample data\'s %d frames' % (bank.samples[0]["name"],
                                                                                         smpl_frames + 10, smpl_frames))
        # Ranges that run backwards (100-10): nothing in them is played, each
        # a warning, exit 0.
        backwards = make_sf2.made_bank()
        backwards.samples[3]["el"] = backwards.samples[3]["sl"] + 100
        gens, mods = backwards.presets[0][3][1]
        backwards.presets[0][3][1] = ([(g, make_sf2.rng(100, 0) if g == make_sf2.GEN_VELRANGE else a)
                                       for g, a in gens], mods)
        gens, mods = backwards.instruments[0][1][1]
        backwards.instruments[0][1][1] = ([(g, make_sf2.rng(100, 10) if g == make_sf2.GEN_KEYRANGE else a)
                                           for g, a in gens], mods)
        # A second preset reaches the backwards instrument zone: still one
        # warning of it.
        backwards.presets.append(("Upright", 1, 0, [([(make_sf2.GEN_INSTRUMENT, 0)], [])]))
        compare(cmd, write("backwards.sf2", backwards.write()), failures,
                'preset 0 "Grand", zone 1: its velocity range 100-0 runs backwards; nothing in it is played',
                'instrument 0 "Piano", zone 1: its key range 100-10 runs backwards; nothing in it is played')
        compare(cmd, write("backwards.dls", dls_bank([("Sine", 200, 22050)], [((100, 10), (0, 127), 0),
                                                                             ((0, 127), (90, 20), 0),
                                                                             ((0, 127), (0, 127), 0)])), failures,
                'instrument 0 "Back", region 0: its key range 100-10 runs backwards; nothing in it is played',
                'instrument 0 "Back", region 1: its velocity range 90-20 runs backwards; nothing in it is played')
        # A path beyond ASCII reaches the bank manager's UTF-16 paths and back.
        accented = write("Fl\u00f6te \u266a.wav", open(os.path.join(data_dir, "mono16.wav"), "rb").read())
        r = run(cmd, accented)
        if r.returncode != 0 or "presets: 1" not in r.stdout:
            failures.append("%s: exit %d, %r" % (accented, r.returncode, r.stderr))
        # The final pad byte of an odd last chunk left out: supplied, the
        # bank reads (here the 8-bit WAVE bank of three frames).
        body = b"WAVE" + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 8000, 1, 8) + b"data" + \
            struct.pack("<I", 3) + bytes([0x80, 0xC0, 0x40])
        unpadded = write("unpadded.wav", b"RIFF" + struct.pack("<I", len(body) + 1) + body)
        r = run(cmd, unpadded)
        if r.returncode != 0 or "presets: 1" not in r.stdout:
            failures.append("unpadded.wav: exit %d, %r" % (r.returncode, r.stderr))
        # The same of a DLS collection whose last chunk, its name (INAM, of
        # odd size), lacks its pad: its reader needs the byte (without it
        # the name is lost), so it lists as the collection with the byte.
        odd = dls[:dls.rindex(b"LIST")] + make_dls.info("Odds")
        odd = b"RIFF" + struct.pack("<I", len(odd) - 8) + odd[8:]
        r = run(cmd, write("oddname.dls", odd[:-1]))
        want = expected(write("oddname-padded.dls", odd))
        if r.returncode != 0 or listing(r.stdout)[:4] != want[:4] or want[1] != "Odds":
            failures.append("oddname.dls: exit %d, %r, %r; expected %r" % (r.returncode, r.stdout, r.stderr, want[:4]))
        # Neither the padded copy nor the way to a name beyond ASCII is a
        # name in TMPDIR: no signal, kill or crash during a read can leave one.
        watched = tempfile.mkdtemp(dir=tmp)
        names, results = names_made(watched, lambda: [
            subprocess.run(cmd + ["bank", "info", path], capture_output=True, env=dict(os.environ, TMPDIR=watched))
            for path in (unpadded, accented)])
        if names is None:
            print("skipped: inotify cannot watch %s" % watched)
        elif names or any(r.returncode != 0 for r in results):
            failures.append("bank info made %r in TMPDIR; exits %r" % (names, [r.returncode for r in results]))

        empty_presets = make_sf2.made_bank()
        empty_presets.presets = []
        empty_samples = make_sf2.Bank()
        empty_samples.instruments.append(("None", []))
        empty_samples.presets.append(("P", 0, 0, [([(41, 0)], [])]))
        pbag = sf2_chunk(clean, b"pbag")[1] // 4 - 1
        pgen = sf2_chunk(clean, b"pgen")[1] // 4 - 1
        # Refused: nothing listed, one line naming the record and field.
        refused = [
            (os.path.join(tmp, "missing.sf2"), "No such file or directory"),
            (tmp, "is a folder, not a bank file"),
            (write("cut.sf2", made[:200]), cut_short(made, 200)),
            (os.path.join(data_dir, "v3.sf2"), "is an SF3 bank: its compressed samples are not supported"),
            (os.path.join(data_dir, "badsize.sf2"), "is neither an SF2, DLS nor WAVE bank"),
            (os.path.join(data_dir, "nested.riff"), "is neither an SF2, DLS nor WAVE bank"),
            (os.path.join(data_dir, "make_sf2.py"), "is not a RIFF file"),
            (os.path.join(data_dir, "nochan.wav"), "format chunk: 0 channels"),
            (write("nopresets.sf2", empty_presets.write()), "the preset table (phdr) is empty"),
            (write("nosamples.sf2", empty_samples.write()), "the sample table (shdr) is empty"),
            (write("bagsback.sf2", patched(clean, b"phdr", 0, 24, "<H", pbag)),
             'preset 0 "%s": its zones run backwards (pbag %d to 3)' % (grand, pbag)),
            (write("bagspast.sf2", patched(clean, b"phdr", 2, 24, "<H", 99)),
             'preset 1 "%s": its zones run to pbag 99, past the table\'s %d' % (kit, pbag)),
            (write("gensback.sf2", patched(clean, b"pbag", 1, 0, "<H", 4)),
             'preset 0 "%s", zone 1: its generators (pgen 4 to 3) are out of order' % grand),
            (write("genspast.sf2", patched(clean, b"pbag", pbag, 0, "<H", 99)),
             'preset 1 "%s", zone 0: its generators run to pgen 99, past the table\'s %d' % (kit, pgen)),
            (write("instpast.sf2", patched(clean, b"pgen", pgen - 1, 2, "<H", 50)),
             'preset 1 "%s": a zone names instrument 50; the bank has 3' % kit),
            (write("smplpast.sf2", patched(clean, b"igen", sf2_chunk(clean, b"igen")[1] // 4 - 3, 2, "<H", 77)),
             'instrument 2 "%s": a zone names sample 77; the bank has 4' % loop),
            (write("endfirst.sf2", patched(clean, b"shdr", 1, 24, "<I", 0)),
             'sample 1 "%s": it ends at frame 0, not after its start' % bank.samples[1]["name"]),
        ]
        # DLS collections the load refuses, named by their chunk and field.
        names = [p[2] for p in expected(os.path.join(data_dir, "made.dls"))[2]]
        first_wave = next(info_name(dls, lists(dls, s, e)[0], "") for k, s, e in dls_chunks(dls, 12, len(dls), [])
                          if k == b"wave")
        objects = "is damaged: its presets or instruments do not load: "
        refused += [
            (os.path.join(data_dir, "swapped.dls"),
             "is damaged: its sample data does not read: wave 0: at byte 0 of the wave pool, its ptbl cue gives 470"),
            (os.path.join(data_dir, "badcues.dls"), "is a damaged DLS collection: ptbl: 1000 cues do not fit its 20 bytes"),
            (write("program.dls", dls_patched(dls, b"insh", 8, "<I", 200)),
             objects + 'instrument 0 "%s": insh: program 200, past 127' % names[0]),
            (write("bankword.dls", dls_patched(dls, b"insh", 4, "<I", 0x10000)),
             objects + 'instrument 0 "%s": insh: bank word 0x00010000 sets bits besides the drum flag' % names[0]),
            (write("float.dls", dls_patched(dls, b"fmt ", 0, "<H", 3)),
             'is damaged: its sample data does not read: wave 0 "%s": fmt: format tag 3, 1 channel of 16 bits'
             % first_wave),
            (write("wlnk.dls", dls_patched(dls, b"wlnk", 8, "<I", 9)),
             objects + 'instrument 0 "%s", region 0: wlnk: wave 9; ptbl has 3 cues' % names[0]),
            (write("art.dls", dls_patched(dls, b"art1", 4, "<I", 1000)),
             objects + 'instrument 0 "%s", region 1: art1: 1000 connection blocks do not fit its 20 bytes'
             % names[0]),
            (write("wsmp.dls", dls_patched(dls, b"wsmp", 0, "<I", 100)),
             objects + 'instrument 1 "%s", region 0: wsmp: its header size 100 does not fit its 36 bytes' % names[1]),
            # The bounds themselves: program 128, wave 3 of 3 cues, 4 cues in
            # room for 3 (four bytes each), 24-bit samples.
            (write("program128.dls", dls_patched(dls, b"insh", 8, "<I", 128)),
             objects + 'instrument 0 "%s": insh: program 128, past 127' % names[0]),
            (write("wlnk3.dls", dls_patched(dls, b"wlnk", 8, "<I", 3)),
             objects + 'instrument 0 "%s", region 0: wlnk: wave 3; ptbl has 3 cues' % names[0]),
            (write("cues4.dls", dls_patched(dls, b"ptbl", 4, "<I", 4)),
             "is a damaged DLS collection: ptbl: 4 cues do not fit its 20 bytes"),
            (write("bits24.dls", dls_patched(dls, b"fmt ", 14, "<H", 24)),
             'is damaged: its sample data does not read: wave 0 "%s": fmt: format tag 1, 1 channel of 24 bits'
             % first_wave),
            (os.path.join(data_dir, "mono24.wav"), "format chunk: 24 bits per sample; the bank manager plays 8 and 16"),
            (write("noregion.dls", dls_bank([("Sine", 200, 22050)], [((0, 127), (0, 127), None)])),
             objects + 'instrument 0 "Back": no region plays a wave'),
            # A wave of no frame, which a region plays.
            (write("noframes.dls", dls_bank([("Sine", 200, 22050), ("Empty", 0, 22050)],
                                            [((0, 127), (0, 127), 0), ((0, 127), (0, 127), 1)])),
             'does not load: wave 1 "Empty": data: 0 bytes, not a frame; a region plays it'),
        ]
        # SF2 banks cut short or damaged as a transfer or a writer leaves
        # them, made from real ones: the first 1.5 MB (half of a smaller
        # bank) and all but the last byte are refused naming the innermost
        # chunk the cut runs through and its sizes, a writer's that leaves
        # out every pad byte naming the odd chunk the first is missing after.
        # An odd last chunk without its final pad byte loads as the bank does.
        for source in [os.path.join(data_dir, "made.sf2")] + good[3:]:
            whole = open(source, "rb").read()
            base = os.path.basename(source)
            for length in (min(1536 * 1024, len(whole) // 2), len(whole) - 1):
                refused.append((write("cut%d-%s" % (length, base), whole[:length]), cut_short(whole, length)))
            root = tree(whole, 0, len(whole))[0]
            assert written(root) == whole, source
            info = next(c for c in root[2] if c[1] == b"INFO")[2]
            k = next(i for i, c in enumerate(info) if c[0] == b"isng")
            info[k][2] += b"\0"
            nopads = written(root, pad=False)
            at, size = nopads.index(b"isng"), len(info[k][2])
            refused.append((write("nopads-" + base, nopads),
                            "has a damaged RIFF structure: 'isng' chunk at byte %d: %d bytes: an odd size, with no pad "
                            "byte after it: the next chunk, '%s', begins at byte %d, not %d" %
                            (at, size, info[k + 1][0].decode(), at + 8 + size, at + 9 + size)))
            root = tree(whole, 0, len(whole))[0]
            next(c for c in root[2] if c[1] == b"pdta")[2].append([b"junk", None, b"odd"])
            r = run(cmd, write("oddlast-" + base, written(root)[:-1]))
            if r.returncode != 0 or listing(r.stdout)[:4] != expected(source)[:4]:
                failures.append("oddlast-%s: exit %d, %r" % (base, r.returncode, r.stderr))
        one_verdict(cmd, data_dir, tmp, failures)
        # A name holding a newline is shown quoted with C escapes: every
        # line of a refusal or a warning stays one line. bank load reads a
        # bank as bank info does (no machine boots for a refusal).
        nl = os.path.join(tmp, "two\nlines")
        os.mkdir(nl)
        shown = '"%s' % nl.replace("\n", "\\n")
        for name, content, args, want in (
                ("cut.sf2", made[:200], ["bank", "info"], ['%s/cut.sf2": ' + cut_short(made, 200)]),
                ("cut.sf2", made[:200], ["bank", "load"], ['%s/cut.sf2": ' + cut_short(made, 200)]),
                ("made.sf2", made, ["bank", "info"], ['%s/made.sf2": warning: sample 3 "%s"' % ("%s", s3["name"])])):
            path = os.path.join(nl, name)
            open(path, "wb").write(content)
            r = subprocess.run(cmd + args + [path], capture_output=True, text=True, encoding="latin-1")
            lines = r.stderr.splitlines()
            if len(lines) != len(want) or not all(line.startswith("tvsim: " + w % shown) for line, w in zip(lines, want)):
                failures.append("%s %r: exit %d, %r; expected %r" % (" ".join(args), path, r.returncode, r.stderr,
                                                                     [w % shown for w in want]))
        # Names a bank gives (its own, a preset's, an instrument's, a
        # sample's) holding what a terminal takes as a control: a newline
        # and an escape, the C1 control 0x9B (a control sequence's start, as
        # ESC [ is) alone and in UTF-8 (C2 9B). Each report line stays one,
        # the control shown as C escapes byte by byte, never sent (bank info
        # --zones, and bank load's listing, whose second preset at the first
        # one's bank word and program names that one as played); a name in
        # UTF-8 (C3 9F ends in a C1 control's byte) stays as it is.
        for n, (odd_name, shown, raw) in enumerate((
                ("Red\x1b[31m\nX", "Red\\x1B[31m\\nX", ("\x1b", "\nX")),
                ("Red\x9b31m", "Red\\x9B31m", ("\x9b",)),
                ("Red\xc2\x9b31m", "Red\\xC2\\x9B31m", ("\x9b",)),
                ("Fl\xc3\xb6te \xc3\x9f", "Fl\xc3\xb6te \xc3\x9f", ()))):
            marked = make_sf2.dupes_bank()
            marked.samples[3]["el"] = marked.samples[3]["sl"] + 100
            marked.presets[0] = (odd_name,) + tuple(marked.presets[0][1:])
            marked.instruments[0] = (odd_name,) + tuple(marked.instruments[0][1:])
            marked.samples[0]["name"] = odd_name
            path = write("marked%d.sf2" % n, marked.write(inam=odd_name))
            for args, lines in ((["bank", "info", "--zones"],
                                 ["name: " + shown, "  0 0 " + shown, "    instrument " + shown]),
                                (["bank", "load"],
                                 ["    0 0 " + shown, "    0 0 Grand Again (not played: %s, the first at this bank "
                                  "word and program, plays)" % shown])):
                r = subprocess.run(cmd + args + [path], capture_output=True, text=True, encoding="latin-1")
                said = r.stdout.split("\n")
                if (r.returncode != 0 or any(mark in r.stdout for mark in raw) or
                        not all(line in said for line in lines) or
                        (args[-1] == "--zones" and ": sample %s, " % shown not in r.stdout)):
                    failures.append("%s %r: exit %d, out %r, err %r; expected %r" % (
                        " ".join(args), odd_name, r.returncode, r.stdout, r.stderr, lines))
        for path, why in refused:
            r = run(cmd, path)
            if not one_line(r, "tvsim: %s: %s" % (path, why)) or r.stdout:
                failures.append("%s: exit %d, out %r, err %r; expected %r" % (path, r.returncode, r.stdout,
                                                                              r.stderr, why))
            else:
                print("refused %s: %s" % (os.path.basename(path), r.stderr.strip()))
    r = subprocess.run(cmd + ["--help"], capture_output=True, text=True)
    if r.returncode != 0 or "tvsim bank info [--zones] FILE" not in r.stdout:
        failures.append("--help: exit %d, no bank info line" % r.returncode)
    # Misuse: one line naming the usage or the words that are no verb, exit 1.
    for args, want in ((["bank", "info"], "usage: tvsim bank info "),
                       (["bank", "info", "--loud", good[0]],
                        "tvsim bank info: no option --loud; usage: tvsim bank info "),
                       (["bank", "nosuch", good[0]], 'tvsim: no verb "bank nosuch"; there are: bank info')):
        r = subprocess.run(cmd + args, capture_output=True, text=True)
        if r.returncode != 1 or len(r.stderr.splitlines()) != 1 or not r.stderr.startswith(want):
            failures.append("%s: exit %d, %r; expected %r and 1" % (" ".join(args), r.returncode, r.stderr, want))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    with fresh_folder("tvsim_bank_info"):
        rc = main()
    sys.exit(rc)
