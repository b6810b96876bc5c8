#!/usr/bin/env python3
"""Runs every mutation harness of a sanitizer build for a bounded time each
(`make fuzz`). Seeds come from the committed fixtures; those kept as text or
built by the build are made first into BUILD/fuzz/seeds/. An input that
crashes a harness (or hangs it) is kept as BUILD/fuzz/<name>/crash-N.

usage: run-fuzz.py SOURCE_DIR BUILD_DIR [SECONDS] [NAME...]
"""
import os
import shutil
import struct
import subprocess
import sys


def u16z(text):
    return (text + '\0').encode('utf-16-le')


def journal():
    """A registry patch journal: a key and three values."""
    key = u16z('\\Registry\\Machine\\Software\\Tavrel Tech\\Patched')
    out = struct.pack('<II', 1, len(key)) + key
    for name, kind, data in (('Number', 4, struct.pack('<I', 7)), ('Text', 1, u16z('abc')),
                             ('Blob', 3, bytes(range(9)))):
        n = u16z(name)
        out += struct.pack('<II', 2, len(key)) + key + struct.pack('<I', len(n)) + n
        out += struct.pack('<II', kind, len(data)) + data
    return out


def preset_file():
    """A preset file (RIFF form "FXH ") with two presets."""
    def guid(d1, last):
        return struct.pack('<IHH8B', d1, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, last)

    def pset(d1, last, name, data):
        body = guid(d1, last) + guid(0xF1F1F1F1, 0xA1) + guid(0xD0D0D0D0, 0x44) + name + b'\0'
        body += struct.pack('<I', len(data)) + data
        return b'pset' + struct.pack('<I', len(body)) + body
    chunks = pset(0xE0000009, 9, b'Other', b'\5') + pset(0xE0000003, 3, b'Warm', bytes([1, 2, 3, 4]))
    chunks += b'note' + struct.pack('<I', 3) + b'abc'
    return b'RIFF' + struct.pack('<I', 4 + len(chunks)) + b'FXH ' + chunks


MIDI = [bytes([0x90, 60, 100, 64, 0, 0x80, 60, 0, 0xB0, 7, 100, 121, 0, 0xC0, 5, 0xE0, 0, 64]),
        bytes([0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF8, 0x91, 0xFE, 62, 90, 0xD3, 40, 0xA2, 60, 10]),
        bytes([0xB5, 0x7D, 0, 0xB5, 0x7F, 0, 0xB5, 0x7C, 0, 0x95, 1, 2, 0xFF, 3, 4])]


# What the sanitizer prints when its allocator is handed memory it does not
# map (see the harness loop).
EMULATION_CHECK = '"((AddrIsInMem('


def run(cmd, **kw):
    return subprocess.run(cmd, **kw)


def make_seeds(src, build, seeds, env):
    run32 = ['sh', os.path.join(src, 'scripts', 'run32')]
    regdb = os.path.join(build, 'tools', 'regdb', 'regdb')
    for name in ('midi', 'regpatch', 'preset', 'regdb', 'ac3'):
        os.makedirs(os.path.join(seeds, name), exist_ok=True)
    for i, data in enumerate(MIDI):
        open(os.path.join(seeds, 'midi', '%d.mid' % i), 'wb').write(data)
    open(os.path.join(seeds, 'regpatch', 'journal.jnl'), 'wb').write(journal())
    open(os.path.join(seeds, 'preset', 'presets.fxh'), 'wb').write(preset_file())
    texts = [os.path.join(src, 'tests', 'data', d, f) for d, f in
             (('regdb', 'sample.txt'), ('regdb', 'plain.txt'), ('strings', 'product.txt'))]
    for text in texts:
        db = os.path.join(seeds, 'regdb', os.path.basename(text) + '.db')
        if os.path.exists(db):
            os.remove(db)
        run(run32 + [regdb, 'create', db, text], check=True, env=env)
    # AC-3: the first frames of each fixture stream.
    ac3 = os.path.join(src, 'tests', 'data', 'ac3')
    for f in sorted(os.listdir(ac3)):
        if f.endswith('.ac3'):
            open(os.path.join(seeds, 'ac3', f), 'wb').write(open(os.path.join(ac3, f), 'rb').read()[:4096])


def main():
    src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    only = sys.argv[4:]
    fuzz = os.path.join(build, 'fuzz')
    seeds = os.path.join(fuzz, 'seeds')
    # No leak checker under user-mode emulation (it cannot stop the world),
    # and a small quarantine of freed blocks: a long run would otherwise
    # fill the 32-bit address space with them.
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:abort_on_error=1:quarantine_size_mb=16',
               UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1')
    make_seeds(src, build, seeds, env)
    data = os.path.join(src, 'tests', 'data')
    harnesses = {
        'midi': [os.path.join(seeds, 'midi')],
        'ac3': [os.path.join(seeds, 'ac3')],
        'rifx': [os.path.join(data, 'ossrv', 'rifx_sample.bin')],
        'regdb': [os.path.join(seeds, 'regdb')],
        'dbstring': [os.path.join(seeds, 'regdb')],
        'kts': [os.path.join(data, 'swsynth', 'tiny.kts')],
        'regpatch': [os.path.join(seeds, 'regpatch')],
        'pe': [os.path.join(build, 'tests', 'ossrv', 'pe', 'modules', m) for m in ('basic.dll', 'user.dll')],
        'preset': [os.path.join(seeds, 'preset')],
        # These two take their seeds from tests/data/fuzz/<name>/ alone, or
        # beside the bank fixtures.
        'featuremgr': [],
        'wtman': [os.path.join(data, 'wtman')],
        'wtmsettings': [os.path.join(data, 'wtman', f) for f in ('golden.wtm', 'survive.wtm', 'init.wtm')],
        'wtmsdispatch': [],
        'bankinfo': [os.path.join(data, 'wtman')],
        'wav': [os.path.join(data, 'wtman', f) for f in ('mono16.wav', 'stereo8.wav', 'nochan.wav', 'float.wav')],
        'smf': [],
        'decodeac3': [os.path.join(seeds, 'ac3')],
        'ac3client': [],
        'ac3sync': [os.path.join(seeds, 'ac3')] + [os.path.join(data, 'ac3', f) for f in
                                                  ('stereo-48k-192k-karaoke.spdif', '3f2r-lfe-48k-448k.spdif')],
        'spdifin': [],
        'dos': [os.path.join(data, 'dos', 'game.dos')],
        'machine': [],
        'machine9x': [],
    }
    findings = []
    for name, inputs in harnesses.items():
        if only and name not in only:
            continue
        fixtures = os.path.join(data, 'fuzz', name)
        if os.path.isdir(fixtures):
            inputs = inputs + [fixtures]
        inputs = [i for i in inputs if os.path.exists(i)]
        out = os.path.join(fuzz, name)
        os.makedirs(out, exist_ok=True)
        prog = os.path.join(fuzz, 'fuzz_' + name)
        print('== %s (%d s)' % (name, seconds), flush=True)
        run32 = ['sh', os.path.join(src, 'scripts', 'run32'), prog]
        try:
            p = run(run32 + [str(seconds), out] + inputs, env=env, timeout=seconds + 120,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace')
            print(p.stdout, end='', flush=True)
            failed = p.returncode != 0
        except subprocess.TimeoutExpired:
            p = None
            failed = True
        current = os.path.join(out, 'current')
        if failed and p is not None and EMULATION_CHECK in p.stdout and os.path.exists(current):
            # The sanitizer's 32-bit allocator stops itself under user-mode
            # emulation once the emulator hands it a block inside the range it
            # keeps for its shadow (a loop of 1 MB malloc and free in a C
            # program of ten lines does the same). Not a finding when the
            # input it stopped on runs clean on its own.
            again = run(run32 + ['--run', current], env=env, timeout=120,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace')
            if again.returncode == 0:
                print('%s: the sanitizer\'s allocator stopped under emulation; the input it stopped on '
                      'runs clean alone: no finding' % name, flush=True)
                os.remove(current)
                failed = False
        if failed:
            n = len([f for f in os.listdir(out) if f.startswith('crash-')])
            kept = os.path.join(out, 'crash-%d' % n)
            if os.path.exists(current):
                shutil.move(current, kept)
            findings.append('%s: %s' % (name, kept))
    print('\n'.join(['findings:'] + findings) if findings else 'no findings')
    sys.exit(1 if findings else 0)


if __name__ == '__main__':
    main()
