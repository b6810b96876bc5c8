#!/usr/bin/env python3
"""Writes the seeds of fuzz/fuzz_wtmsdispatch.cpp: one request each, in the
harness's input form: code index (into its table of codes, 0 the proxy
code), flags (bit 0: the space's handle into payload word 0, bit 1: into
payload word 3), output length (16 bits), then the payload in the layout of
the code's request record.

Run from this folder: python3 make_wtmsdispatch.py
"""
import struct

CODES = ["proxy", "init", "terminate", "version", "close", "synthsupport", "selectemulation", "getemulation",
         "loadbank", "unloadbank", "clearbank", "replacebank", "bankdescriptor", "ismidibankused", "bankname",
         "bankpathname", "bankpathbyhandle", "loadpreset", "clearpreset", "deletepreset", "presetdescriptor",
         "presetpathname", "presetname", "toppresetname", "loadwaveform", "clearwaveform", "setlockmethod",
         "getlockmethod", "staticmemsize", "loadedsmplsize", "ismemoryavailable", "isfilebankloaded",
         "firstinstance", "nextinstance", "firstinstanceex", "nextinstanceex", "firstbank", "nextbank",
         "firstpresetinfo", "nextpresetinfo", "numdevs", "devcaps", "wtsupportver", "devhandle", "lindorstart",
         "lindorend", "lindorloadsample", "lindorloadsampledata", "lindorfreesample", "lindorloadpreset",
         "lindorfreepreset", "lindoropenclient", "lindorcloseclient", "lindorsendctrlinfo", "addpathinfo",
         "clearpathinfo", "firstpathinfo", "nextpathinfo", "modifypathinfo", "globalpathinfo", "noop", "navinit",
         "navterminate", "navgetobject", "loaduserbank", "unknown"]


def path(text):
    return text.encode("latin-1") + b"\0" * (256 - len(text))


def seed(name, payload, flags=1, out=512):
    return name, struct.pack("<BBH", CODES.index(name), flags, out) + payload


MADE = "C:\\made.sf2"
SEEDS = [
    seed("version", b"", 0, 8),
    seed("loadbank", struct.pack("<IH", 0, 1) + path(MADE)),
    seed("loadpreset", struct.pack("<III", 0, 0x00010007, 0) + path(MADE)),
    seed("firstbank", struct.pack("<IH", 0, 1)),
    seed("bankdescriptor", struct.pack("<IH", 0, 1)),
    seed("presetdescriptor", struct.pack("<II", 0, 0)),
    seed("addpathinfo", struct.pack("<I", 0) + path("C:\\BANKS")),
    seed("firstpathinfo", struct.pack("<I", 0)),
    seed("lindorstart", struct.pack("<I", 0)),
    seed("lindorloadsample", struct.pack("<I", 0) + bytes(26) + struct.pack("<IIHB", 64, 22050, 16, 1)),
    seed("lindorloadpreset", struct.pack("<III", 0, 0, 0) + b"LIST" + struct.pack("<I", 4) + b"pdta"),
    seed("navinit", path(MADE), 0),
    seed("devcaps", struct.pack("<H", 0), 0, 64),
    seed("globalpathinfo", "\\SystemRoot\\MEDIA\0".encode("utf-16-le"), 0, 0),
    seed("proxy", struct.pack("<II", 1, 0), 0, 16),
    # Service 3 on object id 1: open, then a bank load and a type-5 query.
    seed("proxy", struct.pack("<IIII", 3, 2, 1, 0), 0, 16),
    seed("proxy", struct.pack("<IIIIIIII", 3, 4, 1, 0, 0, 0, 0, 0) + struct.pack("<II", 1, 0) +
         MADE.encode("latin-1") + b"\0", 2, 64),
    seed("proxy", struct.pack("<IIIIIIII", 3, 6, 1, 0, 5, 1, 0, 0) + struct.pack("<I", 0), 2, 256),
    seed("proxy", struct.pack("<III", 7, 3, 1), 0, 256),
]

if __name__ == "__main__":
    counts = {}
    for name, data in SEEDS:
        counts[name] = counts.get(name, 0) + 1
        with open("wtmsdispatch/%s-%d" % (name, counts[name]), "wb") as f:
            f.write(data)
