#!/usr/bin/env python3
"""`tvsim run` whose card cannot write its output (card-sink.wav in the
state's output folder): a file-size limit of nothing, a file the system
will not let anyone replace (chattr +i), a disk full before the run and
one that fills as the tone plays (a small tmpfs mounted on the output
folder inside a mount namespace of the test's own). Each run exits 1 with
one line naming the card's output file and the system's reason, as its
sound line says too (a card that could not open its output refused the
stream, and the line said "the wave driver failed (1)", then "the sound
check failed"). A case the machine does not allow (no root, no mount
namespace, a filesystem without the immutable flag) is skipped with its
reason printed.
usage: run_output_test.py RUN32 TVSIM"""
import errno
import os
import resource
import subprocess
import sys

from fresh import fresh_folder

PREFIX = "the card's output cannot be written: "


def tvsim(run32, program, *args, wrap=(), **kw):
    return subprocess.run([*wrap, "sh", run32, program, *args], capture_output=True, text=True, timeout=600, **kw)


def no_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def mounted(output, size, fill):
    """The command run with a tmpfs of `size` on the output folder, `fill`
    bytes of it taken first."""
    script = ('mount -t tmpfs -o size=%d tmpfs "$0" && head -c %d /dev/zero > "$0/fill" && exec "$@"' % (size, fill))
    return ("unshare", "-m", "sh", "-c", script, output)


def mount_refused(output):
    r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$0"', output],
                       capture_output=True, text=True)
    return r.returncode != 0 and ("a mount namespace with a tmpfs cannot be made here: " + r.stderr.strip())


def check(run32, program, sink, name, options, error, wrap=(), preexec_fn=None):
    r = tvsim(run32, program, "run", *options, wrap=wrap, preexec_fn=preexec_fn)
    line = "%s%s: %s" % (PREFIX, sink, os.strerror(error))
    assert r.returncode == 1 and r.stderr == "tvsim: machine default: %s\n" % line, (name, r.returncode, r.stderr)
    sound = [s.strip() for s in r.stdout.splitlines() if s.strip().startswith("sound: ")]
    assert sound == ["sound: a 440 Hz tone FAILED: " + line], (name, sound)


def main(run32, program, folder):
    # The first run makes the state, its output folder and the card's output.
    assert tvsim(run32, program, "run").returncode == 0
    output = os.path.join(os.environ["TVSIM_STATE"], "default", "output")
    sink = os.path.join(output, "card-sink.wav")
    assert os.path.isfile(sink), sink

    check(run32, program, sink, "no file size", [], errno.EFBIG, preexec_fn=no_file_size)

    # An output that may not be replaced, by root neither.
    if subprocess.run(["chattr", "+i", sink], capture_output=True).returncode != 0:
        print("skipped: the immutable flag cannot be set on " + sink)
    else:
        try:
            check(run32, program, sink, "immutable", ["--verbose"], errno.EPERM)
        finally:
            subprocess.run(["chattr", "-i", sink], check=True)

    refused = mount_refused(output)
    if refused:
        print("skipped: " + refused)
    else:
        # name, tmpfs size, bytes taken first: the tone's output is 96 KB.
        for name, size, fill, options in (("full before the run", 4096, 4096, []),
                                          ("filled as it plays", 65536, 0, ["--verbose"])):
            check(run32, program, sink, name, options, errno.ENOSPC, wrap=mounted(output, size, fill))
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_run_output") as path:
        main(*sys.argv[1:3], path)
