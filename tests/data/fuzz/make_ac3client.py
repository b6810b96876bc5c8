#!/usr/bin/env python3
"""Makes the inputs of the harness fuzz_ac3client in ac3client/ from the
AC-3 fixtures (tests/data/ac3, made by ffmpeg): byte 0 the mode, byte 1 the
piece size (0: all at once; 1 to 8 bytes; above, (byte - 8) x 61 bytes),
then the data.

  raw.bin       mode 0 (DataFrames): three syncframes, all at once
  raw-cut.bin   mode 0: the same in pieces of 488 bytes
  bursts.bin    mode 1 (stream buffers): two IEC 61937 bursts in buffers
                of 3,111 bytes, so that the second preamble spans an edge
  bytes.bin     mode 1: one burst in buffers of 3 bytes (a preamble over
                three buffers)
  cyclic.bin    mode 2 (cyclic buffer): two bursts in pieces of 4,880
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
AC3 = os.path.join(HERE, '..', 'ac3')


def main():
    out = os.path.join(HERE, 'ac3client')
    os.makedirs(out, exist_ok=True)
    frames = open(os.path.join(AC3, 'stereo-48k-192k.ac3'), 'rb').read()[:3 * 768]
    bursts = open(os.path.join(AC3, 'stereo-48k-192k-karaoke.spdif'), 'rb').read()[:2 * 6144]
    for name, mode, piece, data in (('raw.bin', 0, 0, frames), ('raw-cut.bin', 0, 16, frames),
                                    ('bursts.bin', 1, 59, bursts), ('bytes.bin', 1, 3, bursts[:6144]),
                                    ('cyclic.bin', 2, 88, bursts)):
        open(os.path.join(out, name), 'wb').write(bytes([mode, piece]) + data)


if __name__ == '__main__':
    main()
