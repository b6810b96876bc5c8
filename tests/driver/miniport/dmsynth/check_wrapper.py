#!/usr/bin/env python3
"""Checks a DirectMusic download image with Python's own RIFF chunk reader:
a RIFF form "TVDM" whose size covers the file, a "dlid" chunk of the
download-image GUID, then the download's bytes to the end.
usage: check_wrapper.py IMAGE DOWNLOAD_BYTES"""
import sys
import uuid
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # the module goes in Python 3.13
    import chunk

DLID = uuid.UUID("AC2204C0-5A15-11D3-B0BD-00A0C92C17A1")


def main(path, download):
    data = open(path, "rb").read()
    with open(path, "rb") as f:
        riff = chunk.Chunk(f, bigendian=False)
        problems = []
        if riff.getname() != b"RIFF":
            problems.append("not a RIFF file: %r" % riff.getname())
        if riff.getsize() != len(data) - 8:
            problems.append("RIFF size %d for %d bytes" % (riff.getsize(), len(data)))
        if riff.read(4) != b"TVDM":
            problems.append("form is not TVDM")
        dlid = chunk.Chunk(riff, bigendian=False)
        if dlid.getname() != b"dlid" or dlid.getsize() != 16:
            problems.append("no 16-byte dlid chunk")
        elif uuid.UUID(bytes_le=dlid.read(16)) != DLID:
            problems.append("dlid is not the download-image id")
        if len(data) - 36 != download:
            problems.append("%d bytes after the 36-byte wrapper, not %d" % (len(data) - 36, download))
    for p in problems:
        print("%s: %s" % (path, p))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
