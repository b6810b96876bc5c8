#!/usr/bin/env python3
"""A machine's state: a lock file that is a FIFO or a link is refused in
one line by every command that takes the lock, each case on a state folder
of its own ($TVSIM_STATE).
usage: state_changes_test.py RUN32 TVSIM SOURCE_DIR"""
import os
import sys

from fresh import fresh_folder
from state_test import Tvsim, ok, one_line, song


def test_the_lock_file(t, data, scratch):
    """A lock file that is a FIFO (its open waited for a writer) or a link
    (a dangling one's target was made): every command that takes the lock
    refuses it in one line, and makes nothing."""
    ok(t("bank", "list"))
    lock = os.path.join(t.state, "default.lock")
    planted = os.path.join(scratch, "planted")
    mid, out = song(os.path.join(scratch, "lock.mid")), os.path.join(scratch, "lock.wav")
    for kind, make in (("a FIFO", os.mkfifo), ("a symbolic link", lambda p: os.symlink(planted, p))):
        os.remove(lock)
        make(lock)
        for args in (["bank", "list"], ["bank", "load", os.path.join(data, "sine.sf2")], ["play-midi", mid, out],
                     ["run"], ["reset"]):
            one_line(t(*args, timeout=120), "tvsim: %s is %s, not a regular file: machine default's state is locked "
                     "only by a regular file there; remove it" % (lock, kind))
        assert not os.path.lexists(planted) and not os.path.exists(out)
    os.remove(lock)
    ok(t("bank", "list"))


def main(run32, program, source, scratch):
    data = os.path.join(source, "tests", "data", "wtman")

    def state(name):
        return Tvsim(run32, program, os.path.join(scratch, "state-" + name))

    test_the_lock_file(state("lock"), data, scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_state_changes") as folder:
        main(*sys.argv[1:4], folder)
