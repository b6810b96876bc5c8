"""Runs `tvsim bank info` on bank files and compares its listing with what
this independent reader (stdlib struct only) finds in the same files; checks
that missing, foreign and damaged files give a message and exit code 1,
and that the help lists the command.

usage: bank_info_test.py RUN32 TVSIM DATA_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile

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


def read_sf2(data, body):
    found, _ = lists(data, 12, body)
    name = info_name(data, found, "")
    pdta = next((s, e) for kind, s, e in found if kind == b"pdta")
    _, tables = lists(data, *pdta)
    a, b = tables[b"phdr"]
    presets = []
    for off in range(a, b - 38, 38):  # the last record ends the table
        pname = zstr(data[off:off + 20])
        program, bank = struct.unpack_from("<HH", data, off + 20)
        presets.append((bank * 128, program, pname))  # bank select MSB
    a, b = tables[b"shdr"]
    return "SF2", name, presets, (b - a) // 46 - 1


def read_dls(data, body):
    found, _ = lists(data, 12, body)
    name = info_name(data, found, "Untitled Bank")
    presets = []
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
                presets.append((word, program, info_name(data, sub, "")))
    waves = sum(1 for kind, s, e in found if kind == b"wvpl"
                for wkind, _, _ in lists(data, s, e)[0] if wkind == b"wave")
    return "DLS", name, presets, waves


def read_wav(data, body):
    found, _ = lists(data, 12, body)
    return "WAV", "User Bank", [(0, 0, info_name(data, found, "Wave"))], 1


def expected(path):
    data = open(path, "rb").read()
    tag, size, form = struct.unpack_from("<4sI4s", data, 0)
    assert tag == b"RIFF"
    reader = {b"sfbk": read_sf2, b"DLS ": read_dls, b"WAVE": read_wav}[form]
    return reader(data, min(len(data), 8 + size))


def listing(text):
    lines = text.splitlines()
    head = dict(line.split(": ", 1) for line in lines[:4])
    presets = []
    for line in lines[4:]:
        parts = line[2:].split(" ", 2)  # names may end in spaces
        presets.append((int(parts[0]), int(parts[1]), parts[2] if len(parts) > 2 else ""))
    assert int(head["presets"]) == len(presets), text
    return head["format"], head["name"], presets, int(head["samples"])


def run(cmd, path):
    return subprocess.run(cmd + ["bank", "info", path], capture_output=True, text=True, encoding="latin-1")


def main():
    cmd = ["sh", sys.argv[1], sys.argv[2]]
    data_dir = sys.argv[3]
    failures = []
    good = [os.path.join(data_dir, f) for f in ("made.sf2", "made.dls", "mono16.wav")]
    if os.path.exists(SOUNDFONT):
        good.append(SOUNDFONT)
    else:
        print("skipped: %s is not installed" % SOUNDFONT)
    for path in good:
        r = run(cmd, path)
        if r.returncode != 0:
            failures.append("%s: exit %d: %s" % (path, r.returncode, r.stderr))
            continue
        got, want = listing(r.stdout), expected(path)
        if got != want:
            failures.append("%s:\n  tvsim  %r\n  reader %r" % (path, got, want))
        else:
            print("ok %s: %s, %d presets, %d samples" % (os.path.basename(path), got[0], len(got[2]), got[3]))

    with tempfile.TemporaryDirectory() as tmp:
        made = open(os.path.join(data_dir, "made.sf2"), "rb").read()
        cut = os.path.join(tmp, "cut.sf2")  # ends inside its sample data
        open(cut, "wb").write(made[:200])
        bad = [os.path.join(tmp, "missing.sf2"), cut,
               os.path.join(data_dir, "v3.sf2"), os.path.join(data_dir, "badsize.sf2"),
               os.path.join(data_dir, "nested.riff"), os.path.join(data_dir, "make_sf2.py")]
        for path in bad:
            r = run(cmd, path)
            if r.returncode != 1 or not r.stderr.startswith("tvsim: ") or r.stdout:
                failures.append("%s: exit %d, out %r, err %r" % (path, r.returncode, r.stdout, r.stderr))
            else:
                print("refused %s: %s" % (os.path.basename(path), r.stderr.strip()))
    r = subprocess.run(cmd + ["--help"], capture_output=True, text=True)
    if r.returncode != 0 or "tvsim bank info FILE" not in r.stdout:
        failures.append("--help: exit %d, no bank info line" % r.returncode)
    for args in (["bank", "info"], ["bank", "list", good[0]]):
        r = subprocess.run(cmd + args, capture_output=True, text=True)
        if r.returncode != 2 or "usage:" not in r.stderr:
            failures.append("%s: exit %d, expected the usage and 2" % (" ".join(args), r.returncode))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
