#!/usr/bin/env python3
"""Makes the download-image seeds of the bank harness in wtman/: the
"TVDM" wrapper (36 bytes) followed by a download buffer (header, offset
table, records). dm_wave.bin is a 16-bit mono wave with id 78;
dm_inst1.bin a level 1 instrument and dm_inst2.bin a level 2 one, both
playing wave 77, which the harness keeps loaded."""
import os
import struct
import uuid

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'wtman')
IMAGE = uuid.UUID('AC2204C0-5A15-11D3-B0BD-00A0C92C17A1')


def u32(*xs):
    return b''.join(struct.pack('<I', x & 0xFFFFFFFF) for x in xs)


def u16(*xs):
    return b''.join(struct.pack('<H', x & 0xFFFF) for x in xs)


def download(kind, ident, records):
    at = 16 + 4 * len(records)
    table = b''
    for r in records:
        table += u32(at)
        at += len(r)
    body = table + b''.join(records)
    return u32(kind, ident, len(records), 16 + len(body)) + body


def wrapped(buffer):
    return b'RIFF' + u32(28) + b'TVDM' + b'dlid' + u32(16) + IMAGE.bytes_le + buffer


def region(wave, nxt, art, loop_start, loop_length):
    return (u16(0, 127, 0, 127, 1, 2) + u32(art, nxt, 0) + u16(0, 0) + u32(1, wave) +
            u32(20) + u16(62, -3) + u32(0, 0, 1) + u32(16, 0, loop_start, loop_length))


def main():
    wave = download(2, 78, [u32(0, 0, 1) + u16(1, 1) + u32(22050, 44100) + u16(2, 16, 0),
                            u32(64) + bytes((i * 3) & 0xFF for i in range(64))])
    inst1 = download(1, 1, [u32(0x80000000 | (3 << 16) | (2 << 8) | 9, 1, 2, 0, 0, 1),
                            region(77, 0, 0, 0, 6), u32(3, 0),
                            u32(*range(1000, 1020))])
    conns = u32(8, 2) + u16(0, 0, 0x206, 1) + u32(500) + u16(0, 0, 0x207, 1) + u32(501)
    inst2 = download(3, 2, [u32(1, 1, 2, 0, 0, 1), region(77, 1, 0, 10, 20), u32(3, 0, 2), conns])
    for name, data in (('dm_wave.bin', wave), ('dm_inst1.bin', inst1), ('dm_inst2.bin', inst2)):
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(wrapped(data))


if __name__ == '__main__':
    main()
