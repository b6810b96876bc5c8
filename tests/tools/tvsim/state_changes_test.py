#!/usr/bin/env python3
"""A machine's state: a lock file that is a FIFO or a link is refused in
one line by every command that takes the lock; without HOME the state goes
to the account's home folder, and without one the command asks for
TVSIM_STATE. Each case on a state folder of its own ($TVSIM_STATE).
usage: state_changes_test.py RUN32 TVSIM SOURCE_DIR"""
import os
import pwd
import shutil
import sys

from fresh import fresh_folder
from state_test import Tvsim, namespaced, ok, one_line, song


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


# Runs $@ with the account's home folder ($PWHOME) and /tmp each a folder
# of the test's own (bind mounts), so that nothing is written to either;
# as the user $AS (in a user namespace of its own) when set.
HOMES = ('mount --bind "$HOMEDIR" "$PWHOME" && mount --bind "$TMP" /tmp || exit 99\n'
         '[ -z "$AS" ] || exec unshare --map-user="$AS" "$@"\nexec "$@"')


def test_no_home(t, scratch):
    """Without HOME, TVSIM_STATE and XDG_STATE_HOME (env -i, a service) the
    state goes to the home folder of the user's account (as Python's pwd
    reads it); a user without one is asked for TVSIM_STATE in one line,
    nothing made."""
    home, tmp = os.path.join(scratch, "home"), os.path.join(scratch, "tmp")
    for folder in (home, tmp):
        os.makedirs(folder)
    env = {k: v for k, v in t.env.items() if k not in ("HOME", "TVSIM_STATE", "XDG_STATE_HOME")}
    env.update(HOMEDIR=home, PWHOME=pwd.getpwuid(0).pw_dir, TMP=tmp, TMPDIR="/tmp", AS="")
    r = namespaced(HOMES, env, t.cmd + ["bank", "list"])
    if r is None:
        return print("a command without HOME: skipped (no user and mount namespace here)")
    assert "  no bank" in ok(r).splitlines() and os.listdir(tmp) == [], os.listdir(tmp)
    assert os.path.isfile(os.path.join(home, ".local", "state", "tvsim", "default", "tvsim-state")), os.listdir(home)
    shutil.rmtree(os.path.join(home, ".local"))
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            break
    one_line(namespaced(HOMES, dict(env, AS=str(uid)), t.cmd + ["bank", "list"]),
             "tvsim: no folder for the machines' state: HOME is not set and the user's account has no home folder; "
             "set TVSIM_STATE to a folder for it")
    assert os.listdir(tmp) == [] and os.listdir(home) == [], (os.listdir(tmp), os.listdir(home))


def main(run32, program, source, scratch):
    data = os.path.join(source, "tests", "data", "wtman")

    def state(name):
        return Tvsim(run32, program, os.path.join(scratch, "state-" + name))

    test_the_lock_file(state("lock"), data, scratch)
    test_no_home(state("home"), scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_state_changes") as folder:
        main(*sys.argv[1:4], folder)
