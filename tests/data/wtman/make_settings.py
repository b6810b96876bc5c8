#!/usr/bin/env python3
"""Writes bank-manager settings files ("RWTM", form "WTMS") from their
published layout: little-endian sizes, no padding, lists INFO, DDTA, BDTA
and PDTA in that order, empty ones left out.

  INFO  "vers" 0x10003, "colh" devices, "bank" bank records, "path" path
        records (and "init" when given: four words and a file name)
  DDTA  one "dhdr" of 80 words per device: 72 identity words, instance,
        cache mode, cache size, synth mode, bank count, first bank record,
        path count, first path record (the firsts 0 for none)
  BDTA  one "bhdr" per bank: type, slot, source bank, source program, bank,
        program, n, then the path and its system form, n/2 bytes each
  PDTA  one "phdr" per path: its byte length, then the path

Paths are UTF-16 with their terminator.

Files:
  golden.wtm   the default machine's device (identity all zero, instance
               0) after its space restored the general-MIDI bank into slot
               0 and got made.sf2's "Grand" {0, 0} at {0x0100, 7} (slot 2)
               and the search path C:\\BANKS
  other.wtm    another device's entry (identity word 0 = 5): made.sf2 as a
               whole bank in slot 0
  survive.wtm  other.wtm's entry, then the device's after a general-MIDI
               restore (slot 0 only, no path)
  init.wtm     an init block only: cache mode 1, cache size 0x200000,
               synth mode 2 ("MT-32"), bank file "made.sf2"
  newer.wtm    golden.wtm's entry in a file of version 0x20000
  v10002.wtm   the same in a file of version 0x10002
  twopaths.wtm the device's entry with one whole bank in slot 0 whose two
               paths name different files, first.sf2 and (as its system
               path) second.sf2

Run from this folder: python3 make_settings.py
"""
import struct

GM = "\\SystemRoot\\system32\\TV2MGM.SF2"
MADE = "\\SystemRoot\\system32\\made.sf2"
FIRST = "\\SystemRoot\\system32\\first.sf2"
SECOND = "\\SystemRoot\\system32\\second.sf2"


def wide(text):
    return (text + "\0").encode("utf-16-le")


def sub(cid, data):
    return cid + struct.pack("<I", len(data)) + data


def lst(ltype, body):
    return b"LIST" + struct.pack("<I", 4 + len(body)) + ltype + body


def bank(kind, slot, src, dst, path, system=None):
    first, second = wide(path), wide(system if system is not None else path.upper())
    n = 2 * max(len(first), len(second))
    paths = first.ljust(n // 2, b"\0") + second.ljust(n // 2, b"\0")
    return struct.pack("<7I", kind, slot, src[0], src[1], dst[0], dst[1], n) + paths


def whole(slot, path):
    return bank(0, slot, (0, 0), (slot, 0), path)


def device(identity0=0, instance=0, banks=(), paths=(), cache_mode=1, cache_size=0xC00000, synth=0):
    return dict(identity=[identity0] + [0] * 71, instance=instance, banks=list(banks), paths=list(paths),
                words=(cache_mode, cache_size, synth))


def settings(devices, version=0x10003, init=None):
    banks = [b for d in devices for b in d["banks"]]
    paths = [p for d in devices for p in d["paths"]]
    info = b"".join(sub(cid, struct.pack("<I", v)) for cid, v in
                    ((b"vers", version), (b"colh", len(devices)), (b"bank", len(banks)), (b"path", len(paths))))
    if init is not None:
        words, name = init
        info += sub(b"init", struct.pack("<4I", *words) + name.encode("latin-1") + b"\0")
    body = lst(b"INFO", info)
    if devices:
        ddta, first_bank, first_path = b"", 0, 0
        for d in devices:
            nb, np = len(d["banks"]), len(d["paths"])
            words = d["identity"] + [d["instance"], *d["words"], nb, first_bank if nb else 0, np,
                                     first_path if np else 0]
            ddta += sub(b"dhdr", struct.pack("<80I", *words))
            first_bank += nb
            first_path += np
        body += lst(b"DDTA", ddta)
    if banks:
        body += lst(b"BDTA", b"".join(sub(b"bhdr", b) for b in banks))
    if paths:
        body += lst(b"PDTA", b"".join(sub(b"phdr", struct.pack("<I", len(wide(p))) + wide(p)) for p in paths))
    return b"RWTM" + struct.pack("<I", 4 + len(body)) + b"WTMS" + body


if __name__ == "__main__":
    ours = device(banks=[whole(0, GM), bank(1, 2, (0, 0), (0x0100, 7), MADE)], paths=["C:\\BANKS"])
    other = device(identity0=5, banks=[whole(0, MADE)])
    files = {
        "golden.wtm": settings([ours]),
        "other.wtm": settings([other]),
        "survive.wtm": settings([other, device(banks=[whole(0, GM)])]),
        "init.wtm": settings([], init=((1, 0x200000, 2, 0), "made.sf2")),
        "newer.wtm": settings([ours], version=0x20000),
        "v10002.wtm": settings([ours], version=0x10002),
        "twopaths.wtm": settings([device(banks=[bank(0, 0, (0, 0), (0, 0), FIRST, system=SECOND)])]),
    }
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)
