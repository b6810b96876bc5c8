#!/usr/bin/env python3
"""Makes the inputs of the harness fuzz_spdifin in spdifin/: steps of the
S/PDIF input (a byte each: bit 7 a status change, bit 0 decodable, bit 1 a
data stream; else 1 + bits 0-2 buffers captured from the bytes that follow,
bit 6 the decoder's stream played) over the IEC 61937 bursts of
tests/data/ac3/stereo-48k-192k-karaoke.spdif (made by ffmpeg).

  bursts.bin    data on: 8 buffers of bursts, 8 more played, data off, on
                again, 8 more played
  pcm.bin       a PCM input (no data stream) and bursts captured meanwhile
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    out = os.path.join(HERE, 'spdifin')
    os.makedirs(out, exist_ok=True)
    bursts = open(os.path.join(HERE, '..', 'ac3', 'stereo-48k-192k-karaoke.spdif'), 'rb').read()
    piece = [bursts[i:i + 12288] for i in range(0, 3 * 12288, 12288)]
    steps = b'\x83' + b'\x07' + piece[0] + b'\x47' + piece[1] + b'\x81\x83' + b'\x47' + piece[2]
    open(os.path.join(out, 'bursts.bin'), 'wb').write(steps)
    open(os.path.join(out, 'pcm.bin'), 'wb').write(b'\x81' + b'\x03' + piece[0][:6144] + b'\x83\x41' + piece[1][:6144])


if __name__ == '__main__':
    main()
