#!/usr/bin/env python3
"""OUT put in place through its folder, which the command holds open. OUT's
folder moved, removed, or removed and made again while the run is held
before its commit (TVSIM_HOLD_AT_PROGRESS=commit): one line naming the
folder as moved or removed, exit 1, nothing left in it (a folder removed
took the file beside OUT, and the line said "No such file or directory").
usage: outputs_test.py RUN32 TVSIM"""
import os
import shutil
import struct
import subprocess
import sys
import wave

from fresh import fresh_folder


def check_folder_gone(run32, program, folder):
    wav = os.path.join(folder, "in.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<hh", 3000, -3000) * 9600)
    def remade(d):
        shutil.rmtree(d)
        os.mkdir(d)
    for what, change, left in (("moved", lambda d: os.rename(d, d + "-moved"), lambda d: d + "-moved"),
                               ("removed", shutil.rmtree, None),
                               ("removed and made again", remade, lambda d: d)):
        d = os.path.join(folder, what.replace(" ", "-"))
        os.mkdir(d)
        out = os.path.join(d, "out.wav")
        p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="commit"))
        lines = []
        for line in p.stderr:
            lines.append(line)
            if line == "tvsim: held at the commit\n":
                break
        else:
            raise AssertionError((what, "not held at the commit", lines))
        change(d)
        p.stdin.close()
        rest = p.stderr.read()
        p.wait(120)
        assert p.returncode == 1 and rest == "tvsim: %s: cannot be put in place: its folder %s was moved or " \
            "removed while the command ran\n" % (out, d), (what, p.returncode, rest)
        assert left is None or os.listdir(left(d)) == [], (what, os.listdir(left(d)))


def main(run32, program, folder):
    check_folder_gone(run32, program, folder)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_outputs") as path:
        main(*sys.argv[1:3], path)
