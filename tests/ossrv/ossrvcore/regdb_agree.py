#!/usr/bin/env python3
"""Damaged registry databases, made from the sample database by a seeded
generator: for every file, tools/regdb and the independent reader
scripts/regdb-read.py must both refuse it (non-zero exit) or both print the
same text. Damage: a word or a byte overwritten (with zero, an out-of-range
link, the word's own offset, the offset of another block, a small size, or
noise), two words swapped, or the file truncated.

usage: regdb_agree.py REGDB SOURCE_DIR WORK_DIR [COUNT] [SEED]
"""
import os
import random
import struct
import subprocess
import sys


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')


def blocks(data):
    """Data offsets of the blocks of a sound file, walked by their sizes."""
    end, header = struct.unpack_from('<2I', data, 28)
    out, pos = [], header
    while pos + 16 <= end:
        size = struct.unpack_from('<I', data, pos + 4)[0]
        out.append(pos + 16)
        pos += max(size, 16)
    return out


def damage(base, links, rng):
    data = bytearray(base)
    kind = rng.randrange(6)
    if kind == 5:
        return bytes(data[:rng.randrange(len(data))]), 'truncated'
    if kind == 4:
        # A byte inside the blocks (names, sizes, links).
        at = rng.randrange(1064, len(data))
        data[at] = rng.choice([0, 0x5C, data[at] ^ 0x20, rng.randrange(256)])
        return bytes(data), 'byte %d' % at
    if kind == 3:
        a, b = (4 * rng.randrange(266, len(data) // 4) for _ in range(2))
        wa, wb = data[a:a + 4], data[b:b + 4]
        data[a:a + 4], data[b:b + 4] = wb, wa
        return bytes(data), 'swap %d %d' % (a, b)
    at = 4 * rng.randrange(6, 10) if kind == 2 else 4 * rng.randrange(266, len(data) // 4)
    value = rng.choice([0, 1, 0x7FFFFFFF, at, rng.choice(links), rng.choice(links),
                        rng.randrange(1 << 32)])
    struct.pack_into('<I', data, at, value)
    return bytes(data), 'word %d = %d' % (at, value)


def main():
    regdb, src, work = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 18
    run32 = ['sh', os.path.join(src, 'scripts', 'run32'), regdb]
    reader = [sys.executable, os.path.join(src, 'scripts', 'regdb-read.py')]
    os.makedirs(work, exist_ok=True)
    rng = random.Random(seed)
    failures, refused, accepted = [], 0, 0
    for text in ('sample.txt', 'plain.txt'):
        sound = os.path.join(work, text + '.db')
        rc, _, err = run(run32 + ['create', sound, os.path.join(src, 'tests', 'data', 'regdb', text)])
        if rc != 0:
            sys.exit('cannot make %s: %s' % (sound, err))
        base = open(sound, 'rb').read()
        links = blocks(base)
        for n in range(count // 2):
            data, what = damage(base, links, rng)
            path = os.path.join(work, 'damaged.db')
            open(path, 'wb').write(data)
            tool = run(run32 + ['dump', path])
            ref = run(reader + [path])
            if tool[0] != 0 and ref[0] != 0:
                refused += 1
                if not tool[2].strip():
                    failures.append('%s %s: refused without a word' % (text, what))
                continue
            if tool[0] == 0 and ref[0] == 0 and tool[1] == ref[1]:
                accepted += 1
                continue
            keep = os.path.join(work, 'disagree-%s-%d.db' % (text, n))
            open(keep, 'wb').write(data)
            failures.append('%s %s (%s): regdb exit %d, reader exit %d\n  regdb: %s\n  reader: %s' % (
                text, what, keep, tool[0], ref[0], tool[2].strip(), ref[2].strip()))
    print('%d refused by both, %d read alike' % (refused, accepted))
    for f in failures:
        print(f)
    if failures or refused == 0 or accepted == 0:
        sys.exit(1)


if __name__ == '__main__':
    main()
