#!/usr/bin/env python3
"""Makes the WAV inputs of the harness fuzz_wav in wav/ (tvsim play's
reader): two faults the fuzzing of `tvsim play` found, kept as regression
inputs, and small seeds of the forms the reader takes.

  channels-32768.wav  32,768 channels of 16 bits: the block align wraps to 0
  rate-wrap.wav       16 channels at 2,684,354,560 Hz: rate x block align
                      wraps the 32-bit buffer size to 0
  ext-6ch.wav         WAVE_FORMAT_EXTENSIBLE, six channels (mask 0x3F), 4 frames
  pipe.wav            data length 0xFFFFFFFF (as written to a pipe), 8 frames
  u8-odd.wav          8-bit mono, 3 frames, the final pad byte missing
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'wav')
PCM = bytes.fromhex('0100000000001000800000aa00389b71')


def fmt(tag, channels, rate, bits, block=None, average=None, extra=b''):
    block = channels * bits // 8 if block is None else block
    average = rate * block if average is None else average
    return struct.pack('<HHIIHH', tag, channels, rate, average & 0xFFFFFFFF, block & 0xFFFF, bits) + extra


def riff(fmt_body, data, data_length=None, riff_length=None):
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt_body)) + fmt_body
    body += b'data' + struct.pack('<I', len(data) if data_length is None else data_length) + data
    return b'RIFF' + struct.pack('<I', len(body) if riff_length is None else riff_length) + body


FILES = {
    'channels-32768.wav': riff(fmt(1, 32768, 48000, 16), bytes(8)),
    'rate-wrap.wav': riff(fmt(1, 16, 2684354560, 16), bytes(64)),
    'ext-6ch.wav': riff(fmt(0xFFFE, 6, 48000, 16, extra=struct.pack('<HHI', 22, 16, 0x3F) + PCM),
                        bytes(range(48))),
    'pipe.wav': riff(fmt(1, 2, 44100, 16), bytes(range(32)), 0xFFFFFFFF, 0xFFFFFFFF),
    'u8-odd.wav': riff(fmt(1, 1, 8000, 8), bytes([0x80, 0xC0, 0x40])),
}

if __name__ == '__main__':
    os.makedirs(HERE, exist_ok=True)
    for name, content in FILES.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(content)
