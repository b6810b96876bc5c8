#!/usr/bin/env python3
"""OUT put in place through its folder, which the command holds open. An
OUT whose whole path is longer than the system takes (PATH_MAX), in a
folder whose path is not, given relative to that folder: written as any
other (a new file, a file of two names in place, a link's target with the
link kept), and refused as the machine's own file when it is one; the
whole play was done, then its rename failed ("File name too long"); a
folder with no room within PATH_MAX for the file beside OUT is named
before the work. OUT's
folder moved, removed, or removed and made again while the run is held
before its commit (TVSIM_HOLD_AT_PROGRESS=commit): one line naming the
folder as moved or removed, exit 1, nothing left in it (a folder removed
took the file beside OUT, and the line said "No such file or directory").
`tvsim run` whose card cannot write its output (a file-size limit) names
that, with --verbose too ("the card played silence").
usage: outputs_test.py RUN32 TVSIM"""
import errno
import os
import resource
import shutil
import struct
import subprocess
import sys
import wave

from fresh import fresh_folder

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
AC3 = os.path.join(SOURCE, "tests", "data", "ac3", "stereo-48k-192k.ac3")
PATH_MAX = 4096


def tvsim(run32, program, *args, **kw):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=600, **kw)


def check_long_paths(run32, program, folder):
    plain = os.path.join(folder, "plain.wav")
    r = tvsim(run32, program, "decode-ac3", AC3, plain)
    assert r.returncode == 0, r.stderr
    want = open(plain, "rb").read()
    # A folder of 3,900 bytes: a name of 250 takes OUT past PATH_MAX, the
    # file beside it (its first 32 bytes) does not.
    deep = folder
    while len(deep) < PATH_MAX - 400:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "e" * (3899 - len(deep)))
    os.makedirs(deep)
    at = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
    try:
        other = os.path.join(folder, "other.wav")
        with open(other, "wb") as f:
            f.write(b"the user's")
        lock = os.path.join(os.environ["TVSIM_STATE"], "default.lock")
        os.makedirs(os.path.dirname(lock), exist_ok=True)
        open(lock, "wb").close()
        target = "t" * 240 + ".wav"
        # (what OUT is, made in the deep folder as NAME; the file that must
        # hold the decode, or None when OUT is refused with the words given)
        cases = [
            ("a new file", lambda name: None, lambda name: name, None),
            ("a file of two names", lambda name: os.link(other, name, dst_dir_fd=at), lambda name: other, None),
            ("a link", lambda name: os.symlink(target, name, dir_fd=at), lambda name: target, None),
            ("a name of the state's lock", lambda name: os.link(lock, name, dst_dir_fd=at), None,
             "is %s, the lock of machine default's state, which the machine uses" % lock),
        ]
        for i, (what, make, holder, refused) in enumerate(cases):
            name = str(i) * 250
            make(name)
            r = tvsim(run32, program, "decode-ac3", AC3, name, cwd=deep)
            if refused:
                assert r.returncode == 1 and r.stderr == "tvsim: %s: %s; give another name for the output\n" % (
                    name, refused), (what, r.returncode, r.stderr)
                assert os.path.getsize(lock) == 0, what
                continue
            assert r.returncode == 0, (what, r.stderr)
            got = holder(name)
            fd = os.open(got, os.O_RDONLY, dir_fd=None if os.path.isabs(got) else at)
            with os.fdopen(fd, "rb") as f:
                assert f.read() == want, (what, "not the decode")
            if what == "a link":
                assert os.readlink(name, dir_fd=at) == target, what
        assert not [n for n in os.listdir(at) if ".tvsim-" in n], os.listdir(at)
    finally:
        os.close(at)
    # A folder with no room left within PATH_MAX for the file beside OUT
    # (whose path the remover takes whole): named before the work.
    deeper = os.path.join(deep, "f" * (PATH_MAX - 20 - len(deep)))
    os.mkdir(deeper)
    r = tvsim(run32, program, "decode-ac3", AC3, "o.wav", cwd=deeper)
    assert r.returncode == 1 and r.stderr == "tvsim: o.wav: cannot be written: its folder %s: File name too long\n" % (
        deeper), (r.returncode, r.stderr[-300:])
    assert os.listdir(deeper) == [], os.listdir(deeper)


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


def check_run_cut(run32, program):
    """tvsim run whose card's output passes the file-size limit (64 KB: the
    tone is 96 KB), its state made before: the cause named, in the account
    too."""
    assert tvsim(run32, program, "run").returncode == 0
    limited = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))  # noqa: E731
    for options in ([], ["--verbose"]):
        r = tvsim(run32, program, "run", *options, preexec_fn=limited)
        lines = r.stderr.splitlines()
        assert r.returncode == 1 and len(lines) == 1 and lines[0].startswith(
            "tvsim: machine default: the card's output cannot be written: ") and lines[0].endswith(
                os.strerror(errno.EFBIG)), (options, r.returncode, r.stderr)
        assert "FAILED: the card's output cannot be written: " in r.stdout, (options, r.stdout)


def main(run32, program, folder):
    check_long_paths(run32, program, folder)
    check_folder_gone(run32, program, folder)
    check_run_cut(run32, program)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_outputs") as path:
        main(*sys.argv[1:3], path)
