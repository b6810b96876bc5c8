#!/usr/bin/env python3
"""Checks what `tvsim openal-demo` printed: at every position the same card
voice (the direct one) holds the level OpenAL's inverse distance clamped
model gives the source there, with the defaults (reference distance 1,
rolloff factor 1, no maximum): gain = ref / (ref + rolloff * (max(d, ref) -
ref)), computed here from the printed position.
usage: check_openal_demo.py OUTPUT.txt"""
import math
import re
import sys

POSITION = re.compile(r"^\s+x\s+([-+]?[\d.]+) m, z\s+([-+]?[\d.]+) m, distance")
VOICE = re.compile(r"^\s+voice on slot (\d+): level (-?[\d.]+) dB|^\s+voice on slot (\d+): level off")


def expected(x, z, reference=1.0, rolloff=1.0):
    d = max(math.hypot(x, z), reference)
    return 20 * math.log10(reference / (reference + rolloff * (d - reference)))


def main(path):
    positions = []  # (wanted dB, {slot: dB})
    with open(path) as f:
        for line in f:
            m = POSITION.match(line)
            if m:
                positions.append((expected(float(m.group(1)), float(m.group(2))), {}))
                continue
            m = VOICE.match(line)
            if m and positions:
                if m.group(1) is not None:
                    positions[-1][1][int(m.group(1))] = float(m.group(2))
                else:
                    positions[-1][1][int(m.group(3))] = -math.inf
    if len(positions) < 5:
        print("only %d positions printed" % len(positions))
        return 1
    if not any(p[0] == 0.0 for p in positions) or not any(p[0] < -6.0 for p in positions):
        print("the path does not cross the reference distance and pass beyond 2 m")
        return 1
    slots = set.intersection(*(set(v) for _, v in positions))
    for slot in sorted(slots):
        worst = max(abs(v[slot] - want) for want, v in positions)
        print("slot %d: at most %.3f dB from the model" % (slot, worst))
        if worst <= 0.02:
            return 0
    print("no voice follows the model: %s" % positions)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
