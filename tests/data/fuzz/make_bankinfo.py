#!/usr/bin/env python3
"""Makes the inputs of the harness fuzz_bankinfo in bankinfo/ (`tvsim bank
info`'s whole read), beside the bank fixtures of tests/data/wtman:

  lastpad.sf2   made.sf2 (its loop mended) with the sample data last, its
                odd-sized "smpl" chunk lacking the final pad byte that the
                RIFF and LIST lengths count (read leniently)
  past.sf2      the same bank in order, its first sample ending past the
                sample data (listed, its zones not played)
  unpadded.wav  an 8-bit WAVE bank of three frames lacking its final pad byte
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'wtman'))
import make_sf2  # noqa: E402


def chunk(cid, data, pad=True):
    return cid + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 and pad else b'')


def lst(ltype, *children):
    return chunk(b'LIST', ltype + b''.join(children))


def sf2_lists(data):
    """The form's LIST chunks by type, whole."""
    out, pos = {}, 12
    while pos + 8 <= len(data):
        size = struct.unpack_from('<I', data, pos + 4)[0]
        out[data[pos + 8:pos + 12]] = data[pos:pos + 8 + size + (size & 1)]
        pos += 8 + size + (size & 1)
    return out


def main():
    bank = make_sf2.made_bank()
    bank.samples[3]['el'] = bank.samples[3]['sl'] + 100
    made = bank.write()
    parts = sf2_lists(made)
    sdta = lst(b'sdta', chunk(b'smpl', bank.data + b'\x01'))  # odd, padded by chunk()
    body = b'sfbk' + parts[b'INFO'] + parts[b'pdta'] + sdta
    lastpad = b'RIFF' + struct.pack('<I', len(body)) + body
    shdr = made.index(b'shdr') + 8
    past = bytearray(made)
    struct.pack_into('<I', past, shdr + 24, (len(bank.data)) // 2 + 10)
    wav = b'WAVE' + chunk(b'fmt ', struct.pack('<HHIIHH', 1, 1, 8000, 8000, 1, 8)) + \
        chunk(b'data', bytes([0x80, 0xC0, 0x40]), pad=False)
    files = {
        'lastpad.sf2': lastpad[:-1],
        'past.sf2': bytes(past),
        'unpadded.wav': b'RIFF' + struct.pack('<I', len(wav) + 1) + wav,
    }
    os.makedirs(os.path.join(HERE, 'bankinfo'), exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(HERE, 'bankinfo', name), 'wb') as f:
            f.write(content)


if __name__ == '__main__':
    main()
