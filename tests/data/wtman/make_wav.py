#!/usr/bin/env python3
"""Writes the WAVE fixtures with Python's wave module (an INFO list with
INAM appended by hand where a name is wanted, non-PCM and malformed ones by
struct) and wav.list, one line per file as Python's wave module reads it:
"<file> <channels> <sample width> <rate> <frames> <data offset> <data size>".

Run from this folder: python3 make_wav.py
"""
import struct
import wave


def pcm(name, channels, width, rate, frames):
    with wave.open(name, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i * 11) & 0xFF for i in range(frames * channels * width)))


def add_info(name, title):
    data = open(name, "rb").read()
    inam = title.encode() + b"\0"
    inam_chunk = b"INAM" + struct.pack("<I", len(inam)) + inam + (b"\0" if len(inam) % 2 else b"")
    info = b"LIST" + struct.pack("<I", 4 + len(inam_chunk)) + b"INFO" + inam_chunk
    data = data + info
    data = data[:4] + struct.pack("<I", len(data) - 8) + data[8:]
    open(name, "wb").write(data)


def raw(name, tag, channels, bits):
    fmt = struct.pack("<HHIIHH", tag, channels, 8000, 8000 * channels * bits // 8, channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", 8) + bytes(8)
    open(name, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)


def data_chunk(name):
    data = open(name, "rb").read()
    pos = 12
    while pos + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, pos)
        if cid == b"data":
            return pos + 8, size
        pos += 8 + size + (size & 1)
    return 0, 0


if __name__ == "__main__":
    pcm("mono16.wav", 1, 2, 22050, 100)
    add_info("mono16.wav", "Flute C4")
    pcm("stereo8.wav", 2, 1, 11025, 37)
    pcm("mono24.wav", 1, 3, 8000, 10)      # PCM the reader takes but cannot load
    raw("float.wav", 3, 1, 32)             # not PCM: not taken
    raw("nochan.wav", 1, 0, 16)            # no channels: refused at load
    with open("wav.list", "w") as out:
        for name in ("mono16.wav", "stereo8.wav", "mono24.wav"):
            with wave.open(name, "rb") as w:
                offset, size = data_chunk(name)
                out.write("%s %d %d %d %d %d %d\n" % (name, w.getnchannels(), w.getsampwidth(), w.getframerate(),
                                                       w.getnframes(), offset, size))
