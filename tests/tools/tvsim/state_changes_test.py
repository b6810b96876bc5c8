#!/usr/bin/env python3
"""What lies beside a machine's state, and changes of it that cannot be
finished, each case on a state folder of its own ($TVSIM_STATE). Folders of
the user's beside a state (a copy of it named default.old, default.new with
the state moved away, empty ones) are never moved or removed. A reset that
cannot throw the whole state away (a state its user made read-only, another
user's in a folder they share) is refused before anything changes; a bank
load whose old disk cannot be removed whole is done, says so, and leaves
nothing in a later change's way; what an earlier change left (remains under
a name of tvsim's, folders an earlier tvsim left beside the state) is
finished, never refused. Every path a change makes is removed when its
worker alone is killed as it appears (the gate "made"), and a change cut
short between its steps is named to a reader that cannot write, finished by
the next command that can. A lock file that is a FIFO or a link, there
before its check or put there after, is refused in one line. A reset by
two renames (where names cannot be exchanged) is done, or, the second
failing, leaves the old state as it was. A state linked from elsewhere is
not reset, and in a state folder that keeps its names (chattr +a) nothing
is left beside the state. Without HOME the state goes to the account's
home folder (whatever states it holds), and without one the command asks
for TVSIM_STATE. bank load refuses an empty
name before the machine boots; a name in other case that cannot be
replaced and a BANKS folder that does not read are named; the software
synthesizer that does not start on the General MIDI set as built advises no
reset. As root, the cases of permissions run without the privileges that
pass over them (setpriv), as another user would.
usage: state_changes_test.py RUN32 TVSIM SOURCE_DIR"""
import contextlib
import copy
import ctypes
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import wave

from fresh import fresh_folder
from processes import run_children
from state_test import OWNER_ONLY, READ_ONLY, Tvsim, banks_listed, give, namespaced, ok, one_line, song, tree


def owner_only(t):
    """t's commands as a user whom permissions bind, or None where the
    test cannot drop root's privileges."""
    if os.geteuid() != 0:
        return t
    if not shutil.which("setpriv"):
        return None
    return lambda *args, **kw: t(*args, cmd=OWNER_ONLY + t.cmd, **kw)


def names(folder):
    return sorted(os.listdir(folder))


def test_what_lies_beside_a_state(t, data, scratch):
    """A copy of the state the user made beside it (cp -a, a notes file
    added), default.new with the state moved away, and empty folders named
    default.new and default.old: each stays as it was through a listing and a
    reset, in no change's way."""
    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "load", sine))
    state = os.path.join(t.state, "default")
    shutil.copytree(state, state + ".old", symlinks=True)
    with open(os.path.join(state + ".old", "notes.txt"), "w") as f:
        f.write("the user's")
    kept = tree(state + ".old")
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]]
    assert tree(state + ".old") == kept
    ok(t("reset"))
    assert tree(state + ".old") == kept and "  no bank" in ok(t("bank", "list")).splitlines()

    ok(t("bank", "load", sine))
    shutil.copytree(state, state + ".new", symlinks=True)
    os.rename(state, os.path.join(scratch, "moved"))
    copied = tree(state + ".new")
    assert "  no bank" in ok(t("bank", "list")).splitlines()
    assert tree(state + ".new") == copied

    for name in ("default.new", "default.old"):
        shutil.rmtree(os.path.join(t.state, name))
        os.mkdir(os.path.join(t.state, name))
    ok(t("bank", "list"))
    ok(t("reset"))
    assert [os.listdir(os.path.join(t.state, n)) for n in ("default.new", "default.old")] == [[], []]
    assert names(t.state) == ["default", "default.lock", "default.new", "default.old"], names(t.state)


def test_changes_that_cannot_be_finished(t, data):
    """A reset refused before anything changes: on a state its user made
    read-only, and on another user's state in a folder they share (the
    group may write the folder, not the state). Remains of an old state
    under tvsim's name are removed, and a folder an earlier tvsim left
    half removed (default.old without its mark) stands in no reset's way.
    A load whose old disk holds a folder the user cannot empty is done and
    says what is left; the next load is not stopped by it."""
    me = owner_only(t)
    if me is None:
        return print("changes that cannot be finished: skipped (root's privileges cannot be dropped here)")
    sine, made = (os.path.join(data, n) for n in ("sine.sf2", "made.dls"))
    state = os.path.join(t.state, "default")
    ok(t("bank", "load", sine))

    def read_only():
        os.chmod(state, 0o555)
        return lambda: os.chmod(state, 0o755)

    def shared():
        give(t.state, 65534, os.getegid())
        os.chmod(t.state, 0o775)

        def undo():
            give(t.state, os.geteuid(), os.getegid())
            os.chmod(t.state, 0o755)
        return undo

    for change in (read_only, shared):
        if change is shared and os.geteuid() != 0:
            print("a reset of another user's state: skipped (the test cannot give the state to another user)")
            continue
        before = tree(t.state), names(t.state)
        undo = change()
        try:
            one_line(me("reset"), "tvsim: cannot throw machine default's state away: %s: Permission denied; it is "
                     "left as it was" % state)
        finally:
            undo()
        assert (tree(t.state), names(t.state)) == before, change
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]]

    # Remains tvsim left (one it cannot remove yet), and a default.old an
    # earlier tvsim left half removed.
    locked = os.path.join(t.state, "default.tvsim-left-Locked", "disk")
    for folder in (os.path.join(t.state, "default.tvsim-left-AbC123", "disk"), locked,
                   os.path.join(t.state, "default.old", "disk")):
        os.makedirs(folder)
        with open(os.path.join(folder, "notes"), "w") as f:
            f.write("left")
    os.chmod(locked, 0o555)
    ok(me("reset"))
    assert names(t.state) == ["default", "default.lock", "default.old", "default.tvsim-left-Locked"], names(t.state)
    os.chmod(locked, 0o755)
    ok(me("bank", "list"))
    assert names(t.state) == ["default", "default.lock", "default.old"], names(t.state)
    shutil.rmtree(os.path.join(t.state, "default.old"))

    # The old disk holds a folder the user cannot empty.
    ok(t("bank", "load", sine))
    folder = os.path.join(state, "disk", "BANKS", "locked")
    os.makedirs(folder)
    with open(os.path.join(folder, "notes"), "w") as f:
        f.write("the user's")
    os.chmod(folder, 0o555)
    r = me("bank", "load", made)
    (left,) = [n for n in names(state) if n.startswith("disk.tvsim-left-")] or [None]
    assert left and re.fullmatch(r"disk\.tvsim-left-[A-Za-z0-9]{6}", left), names(state)
    left = os.path.join(state, left)
    assert r.returncode == 0 and r.stderr.splitlines() == [
        "tvsim: warning: the machine's old disk could not be removed whole: %s/BANKS/locked/notes: Permission denied "
        "(what is left of it stays in %s); the bank is loaded" % (left, left)], (r.returncode, r.stderr)
    listed = banks_listed(ok(me("bank", "list")))
    assert ["0", "0", "Sine"] in listed and len(listed) > 1, listed
    r = me("bank", "load", sine)
    assert r.returncode == 0 and "warning" not in r.stderr, (r.returncode, r.stderr)
    assert [n for n in names(state) if n.startswith("disk")] == ["disk", os.path.basename(left)], names(state)
    os.chmod(os.path.join(left, "BANKS", "locked"), 0o755)
    ok(t("bank", "list"))
    assert [n for n in names(state) if n.startswith("disk")] == ["disk"], names(state)


def killed_as_made(t, args, want, times, scratch, meanwhile=None):
    """tvsim held at the gate "made" as it makes each path (let go with a
    line), its worker alone killed at the `times`th hold at `want` (once
    `meanwhile` has run, when given); fails when the run makes no such
    path. The command's whole end is waited for."""
    p = subprocess.Popen(t.cmd + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True,
                         env=dict(t.env, TVSIM_HOLD_AT_PROGRESS="made", TMPDIR=tempfile.mkdtemp(dir=scratch)))
    try:
        seen, held = 0, []
        while seen < times:
            line = p.stderr.readline()
            assert line, (args, "never held with %s made" % want, held)
            m = re.fullmatch(r"tvsim: held with (.*) made\n", line)
            if not m:
                continue
            held.append(m.group(1))
            seen += m.group(1) == want
            if seen < times:
                p.stdin.write("\n")
                p.stdin.flush()
        if meanwhile:
            meanwhile()
        os.kill(run_children(p.pid)[0], signal.SIGKILL)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode == -signal.SIGKILL, (args, p.returncode)


def test_paths_a_change_makes(t, data, scratch):
    """The worker alone killed as a change makes each path: the new state
    (default.tvsim-new) as a missing state is made; DEFAULT.KTS's copy
    beside its place as a missing file is added; disk.new once it holds the
    old disk, the load put in place. Once the command has ended nothing of
    the change is left, and the state is whole."""
    state = os.path.join(t.state, "default")
    killed_as_made(t, ["bank", "list"], state + ".tvsim-new", 1, scratch)
    assert names(t.state) == ["default.lock"], names(t.state)

    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    kts = os.path.join(state, "disk", "WINNT", "system32", "DEFAULT.KTS")
    os.remove(kts)
    killed_as_made(t, ["bank", "list"], kts + ".tvsim-part", 1, scratch)
    assert names(os.path.dirname(kts)) == ["settings.wtm", "settingsbkup.wtm"], names(os.path.dirname(kts))
    ok(t("bank", "list"))
    assert os.path.isfile(kts)

    killed_as_made(t, ["bank", "load", os.path.join(data, "made.sf2")], state + "/disk.new", 2, scratch)
    assert [n for n in names(state) if n.startswith("disk")] == ["disk"], names(state)
    assert names(os.path.join(state, "disk", "BANKS")) == ["made.sf2", "sine.sf2"]
    assert len(banks_listed(ok(t("bank", "list")))) > 1


def test_a_change_cut_short_between_its_steps(t, data):
    """A change cut short between its two renames (where the filesystem
    cannot exchange two names at once, or by an earlier tvsim): the folder
    moved aside, the new one whole beside it. A reader through a read-only
    mount says the change waits for a command that can write; the next
    such command finishes it."""
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    state = os.path.join(t.state, "default")
    disk = os.path.join(state, "disk")
    if namespaced(READ_ONLY, dict(t.env, RO=t.state), ["true"]) is None:
        return print("a change cut short, read through a read-only mount: skipped (no user and mount namespace here)")
    for path, aside, made, listed in ((disk, disk + ".old", disk + ".new", [["0", "0", "Sine"]]),
                                      (state, state + ".tvsim-old", state + ".tvsim-new", [["0", "0", "Sine"]])):
        os.rename(path, aside)
        shutil.copytree(aside, made, symlinks=True)
        r = namespaced(READ_ONLY, dict(t.env, RO=t.state), t.cmd + ["bank", "list"])
        one_line(r, "tvsim: %s is missing: a change cut short left it as %s, and only a command that can write there "
                 "puts it back: Read-only file system" % (path, made))
        assert banks_listed(ok(t("bank", "list"))) == listed
        assert not any(os.path.exists(p) for p in (aside, made)), names(os.path.dirname(path))


def test_the_lock_file(t, data, scratch):
    """A lock file that is a FIFO (its open waited for a writer) or a link
    (a dangling one's target was made), there from the start or put there
    between the lock's check and its open: every command that takes the
    lock refuses it in one line, and makes nothing; nor does the remover of
    a run wait on one."""
    ok(t("bank", "list"))
    lock = os.path.join(t.state, "default.lock")
    planted = os.path.join(scratch, "planted")
    mid, out = song(os.path.join(scratch, "lock.mid")), os.path.join(scratch, "lock.wav")
    kinds = (("a FIFO", os.mkfifo), ("a symbolic link", lambda p: os.symlink(planted, p)))
    refused = "tvsim: %s is %s, not a regular file: machine default's state is locked only by a regular file there; " \
        "remove it"
    # There before the lock is checked: refused before it is opened (the
    # gate between the check and the open never holds).
    gated = copy.copy(t)
    gated.env = dict(t.env, TVSIM_HOLD_AT_PROGRESS="opening")
    for kind, make in kinds:
        os.remove(lock)
        make(lock)
        for args in (["bank", "list"], ["bank", "load", os.path.join(data, "sine.sf2")], ["play-midi", mid, out],
                     ["run"], ["reset"]):
            one_line(gated(*args, timeout=120, input=""), refused % (lock, kind))
        assert not os.path.lexists(planted) and not os.path.exists(out)
    # Put there once the lock is checked, before it is opened (held at the
    # gate): the link is not followed (its target not made), the FIFO neither
    # waits for a writer nor is taken.
    for kind, make in kinds:
        os.remove(lock)
        ok(t("bank", "list"))
        p = subprocess.Popen(t.cmd + ["bank", "list"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=gated.env, start_new_session=True)
        try:
            held = p.stderr.readline()
            assert held == "tvsim: held opening %s\n" % lock, held
            os.remove(lock)
            make(lock)
            _, err = p.communicate("\n", timeout=120)
        except subprocess.TimeoutExpired:
            err = "waited on the lock file"
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        assert p.returncode == 1 and err.splitlines() == [refused % (lock, kind)], (kind, p.returncode, err)
        assert not os.path.lexists(planted)
    os.remove(lock)
    ok(t("bank", "list"))
    # Made a FIFO while a load holds it, its worker then killed: the remover,
    # which takes the lock before it removes the load's disk.new, neither
    # waits on the FIFO (the command ends) nor removes without the lock.
    disk_new = os.path.join(t.state, "default", "disk.new")
    killed_as_made(t, ["bank", "load", os.path.join(data, "sine.sf2")], disk_new, 2, scratch,
                   lambda: (os.remove(lock), os.mkfifo(lock)))
    assert os.path.isdir(disk_new)
    os.remove(lock)
    ok(t("bank", "list"))
    assert not os.path.exists(disk_new)


def test_a_change_by_two_renames(t, data, scratch):
    """A reset where the filesystem cannot exchange two names (NFS; the gate
    "aside" refuses the exchange as such a filesystem does, and holds
    between the two renames that stand for it): done, nothing left beside
    the state. Where the second rename fails (here the new state taken from
    under it), the old state is put back as it was, in one line."""
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    state = os.path.join(t.state, "default")
    before = tree(t.state)
    for meanwhile, want in ((lambda: os.rename(state + ".tvsim-new", os.path.join(scratch, "taken")),
                             "tvsim: cannot put machine default's new state in place of %s: No such file or "
                             "directory" % state),
                            (None, None)):
        p = subprocess.Popen(t.cmd + ["reset"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(t.env, TVSIM_HOLD_AT_PROGRESS="aside"),
                             start_new_session=True)
        try:
            held = p.stderr.readline()
            assert held == "tvsim: held with %s aside\n" % state, held
            assert names(t.state) == ["default.lock", "default.tvsim-new", "default.tvsim-old"], names(t.state)
            if meanwhile:
                meanwhile()
            out, err = p.communicate("\n", timeout=500)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        assert names(t.state) == ["default", "default.lock"], names(t.state)
        if want:
            assert p.returncode == 1 and err.splitlines() == [want], (p.returncode, err)
            assert tree(t.state) == before
        else:
            assert p.returncode == 0 and "back to the machine as built" in out, (p.returncode, out, err)
            assert "  no bank" in ok(t("bank", "list")).splitlines()


@contextlib.contextmanager
def keeping_names(folder, scratch):
    """folder (empty, made here) made append-only (chattr +a: a name is
    added there, never removed or renamed) for the block: on the test's
    own filesystem or, where that keeps no such attribute, as a small ext4
    image of the test's own mounted there (as root, in a mount namespace of
    the test's own). Gives false where neither can be."""
    def run(*command):
        return subprocess.run(command, capture_output=True).returncode == 0

    os.makedirs(folder)
    mounted = False
    if not run("chattr", "+a", folder):
        image = os.path.join(scratch, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        mounted = os.geteuid() == 0 and shutil.which("mkfs.ext4") is not None and \
            ctypes.CDLL(None, use_errno=True).unshare(0x00020000) == 0 and run("mount", "--make-rprivate", "/") and \
            run("mkfs.ext4", "-q", "-F", image) and run("mount", "-o", "loop", image, folder)
        if not (mounted and run("rmdir", os.path.join(folder, "lost+found")) and run("chattr", "+a", folder)):
            if mounted:
                run("umount", folder)
            yield False
            return
    try:
        yield True
    finally:
        run("chattr", "-a", folder)
        if mounted:
            run("umount", folder)


def test_a_linked_state(t, kept, data, scratch):
    """A state moved to another folder and linked back (ln -s): a reset is
    refused in one line, nothing changed, and the state is still used
    through the link; a link an earlier reset left under a change's name
    goes (not what it names), and the next resets work. In a state folder
    that keeps its names (chattr +a), a reset is refused before anything is
    made, and no command leaves anything beside the state, nor one that
    finds a change's remains there."""
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    state = os.path.join(t.state, "default")
    elsewhere = os.path.join(scratch, "elsewhere")
    moved = os.path.join(elsewhere, "default")
    os.makedirs(elsewhere)
    os.rename(state, moved)
    os.symlink(moved, state)
    before = tree(moved), names(t.state)
    # TVSIM_STATE finds the state where it lies only under the link's name.
    mine = os.path.join(elsewhere, "mine")
    for lies, how in ((moved, "reset it with TVSIM_STATE set to %s, or remove the link" % elsewhere),
                      (mine, "remove the link to reset it"), (moved, None)):
        if lies != os.readlink(state):
            os.rename(os.readlink(state), lies)
            os.remove(state)
            os.symlink(lies, state)
        for _ in range(2 if how else 0):
            one_line(t("reset"), "tvsim: %s is a symbolic link to %s: a state is reset only in its own folder, "
                     "never through a link; it is left as it was: %s" % (state, lies, how))
            assert (tree(lies), names(t.state)) == before
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]]
    # As an earlier reset left it: the new state in place, the link beside.
    os.rename(state, state + ".tvsim-new")
    shutil.copytree(moved, state, symlinks=True)
    shutil.rmtree(os.path.join(state, "disk", "BANKS"))
    for _ in range(2):
        ok(t("reset"))
        assert names(t.state) == ["default", "default.lock"] and tree(moved) == before[0], names(t.state)

    with keeping_names(kept.state, scratch) as keeps:
        if not keeps:
            return print("a state folder that keeps its names: skipped (no chattr +a here, nor an image to mount)")
        for remains in ([], ["default.tvsim-new"]):
            subprocess.run(["chattr", "-a", kept.state], check=True)
            ok(kept("bank", "list"))
            for name in remains:
                os.mkdir(os.path.join(kept.state, name))
            subprocess.run(["chattr", "+a", kept.state], check=True)
            before = names(kept.state), tree(kept.state)
            if not remains:
                one_line(kept("reset"), "tvsim: cannot make machine default's new state in %s: Operation not "
                         "permitted (an append-only folder)" % kept.state)
            for _ in range(2):
                ok(kept("bank", "list"))
            assert (names(kept.state), tree(kept.state)) == before, names(kept.state)
        subprocess.run(["chattr", "-a", kept.state], check=True)
        ok(kept("bank", "list"))
        assert names(kept.state) == ["default", "default.lock"], names(kept.state)


# Runs $@ with the account's home folder ($PWHOME) and /tmp each under an
# overlay whose upper layer is a folder of the test's own ($HOMEDIR/upper,
# $TMP/upper), so that what is written to either lands there and nothing
# else of theirs is hidden (the build may lie in either), but for the home's
# .local/state, in place of which lies an empty folder of the test's own
# ($HOMEDIR/state): whatever states the home holds (a command's, one cut
# short in a change) stay out of the command's sight and reach. As the user
# $AS (in a user namespace of its own) when set.
HOMES = ('overlay() { mkdir -p "$2/upper" "$2/work" && mount -t overlay overlay '
         '-o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$1"; }\n'
         'overlay "$PWHOME" "$HOMEDIR" && mkdir -p "$PWHOME/.local/state" && '
         'mount --bind "$HOMEDIR/state" "$PWHOME/.local/state" && overlay /tmp "$TMP" || exit 99\n'
         '[ -z "$AS" ] || exec unshare --map-user="$AS" "$@"\nexec "$@"')


def written(upper):
    """What a command wrote in an overlay's upper layer, but for the folders
    HOMES makes on the way to its .local/state."""
    made = []
    for root, dirs, files in os.walk(upper):
        made += [os.path.relpath(os.path.join(root, n), upper) for n in dirs + files]
    return sorted(set(made) - {".local", os.path.join(".local", "state")})


def test_no_home(t, scratch):
    """Without HOME, TVSIM_STATE and XDG_STATE_HOME (env -i, a service) the
    state goes to the home folder of the user's account (as Python's pwd
    reads it); a user without one is asked for TVSIM_STATE in one line,
    nothing made, and keeps no state: a file of his named as a state's lock
    is an output like any other."""
    home, tmp = os.path.join(scratch, "home"), os.path.join(scratch, "tmp")
    state = os.path.join(home, "state")
    for folder in (state, tmp):
        os.makedirs(folder)
    homes, tmps = os.path.join(home, "upper"), os.path.join(tmp, "upper")
    env = {k: v for k, v in t.env.items() if k not in ("HOME", "TVSIM_STATE", "XDG_STATE_HOME")}
    env.update(HOMEDIR=home, PWHOME=pwd.getpwuid(0).pw_dir, TMP=tmp, TMPDIR="/tmp", AS="")
    r = namespaced(HOMES, env, t.cmd + ["bank", "list"])
    if r is None:
        return print("a command without HOME: skipped (no user and mount namespace, or no overlay, here)")
    assert "  no bank" in ok(r).splitlines() and os.listdir(tmps) == [], os.listdir(tmps)
    assert os.path.isfile(os.path.join(state, "tvsim", "default", "tvsim-state")) and written(homes) == [], \
        (os.listdir(state), written(homes))
    shutil.rmtree(os.path.join(state, "tvsim"))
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
    assert os.listdir(tmps) == [] and written(homes) == [] and os.listdir(state) == [], \
        (os.listdir(tmps), written(homes), os.listdir(state))
    own = os.path.join(scratch, "own")
    os.makedirs(own)
    lock = os.path.join(own, "default.lock")
    with open(lock, "wb") as f:
        f.write(b"notes")
    with wave.open(os.path.join(own, "tone.wav"), "wb") as w:
        w.setparams((1, 2, 22050, 0, "NONE", ""))
        w.writeframes(struct.pack("<2205h", *([4000, -4000] * 1102 + [0])))
    ok(subprocess.run(["unshare", "--user", "--map-user=%d" % uid, "sh", "-c", 'cd "$0" && exec "$@"', own] + t.cmd +
                      ["play", "tone.wav", "default.lock"], capture_output=True, text=True, timeout=500,
                      env=dict(env, TMPDIR=own)))
    assert open(lock, "rb").read(4) == b"RIFF"


def test_bank_load_edges(t, data, source, scratch):
    """bank load "" is refused before the machine boots (no state made). A
    file of the bank's name in other case that cannot be replaced (a folder
    SINE.SF2 holding a file), and a BANKS folder on the disk's copy that
    cannot be read (made so while the load is held as it has staged it):
    each named in one line, the state as it was. play-midi on the General
    MIDI set as built, which the machine cannot open (a link to the
    build's, outside the machine's disk): no reset advised."""
    r = t("bank", "load", "")
    assert r.returncode == 1 and len(r.stderr.splitlines()) == 1 and "usage: tvsim bank load" in r.stderr, r.stderr
    assert not os.path.exists(t.state), os.listdir(t.state)

    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "list"))
    state = os.path.join(t.state, "default")
    other = os.path.join(state, "disk", "BANKS", "SINE.SF2")
    os.makedirs(other)
    open(os.path.join(other, "x"), "w").close()
    before = tree(t.state)
    one_line(t("bank", "load", sine), "tvsim: %s: cannot replace %s on the machine's disk: Directory not empty" % (
        sine, os.path.join(state, "disk.new", "BANKS", "SINE.SF2")))
    assert tree(t.state) == before
    shutil.rmtree(other)
    before = tree(t.state)

    me = owner_only(t)
    if me is None:
        print("a BANKS folder that does not read: skipped (root's privileges cannot be dropped here)")
    else:
        staged = os.path.join(state, "disk.new")
        p = subprocess.Popen((OWNER_ONLY if os.geteuid() == 0 else []) + t.cmd + ["bank", "load", sine],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(t.env, TVSIM_HOLD_AT_PROGRESS="made", TMPDIR=tempfile.mkdtemp(dir=scratch)))
        lines = []
        while not lines or lines[-1] != "tvsim: held with %s made\n" % staged:
            lines.append(p.stderr.readline())
            assert lines[-1], ("never held with the disk's copy made", lines)
            if lines[-1].startswith("tvsim: held with ") and lines[-1] != "tvsim: held with %s made\n" % staged:
                p.stdin.write("\n")
                p.stdin.flush()
        os.chmod(os.path.join(staged, "BANKS"), 0)
        _, err = p.communicate("\n", timeout=500)
        assert p.returncode == 1 and err.splitlines() == [
            "tvsim: %s: cannot read %s on the machine's disk: Permission denied" % (
                sine, os.path.join(staged, "BANKS"))], (p.returncode, err)
        assert tree(t.state) == before and not os.path.exists(staged)

    kts = os.path.join(state, "disk", "WINNT", "system32", "DEFAULT.KTS")
    os.remove(kts)
    os.symlink(os.path.join(source, "machines", "default", "disk", "WINNT", "system32", "DEFAULT.KTS"), kts)
    line = one_line(t("play-midi", song(os.path.join(scratch, "gm.mid")), os.path.join(scratch, "gm.wav")),
                    "tvsim: the software synthesizer does not start (")
    assert re.fullmatch(r"tvsim: the software synthesizer does not start \(\d+\)", line), line


def main(run32, program, source, scratch):
    data = os.path.join(source, "tests", "data", "wtman")

    def state(name):
        return Tvsim(run32, program, os.path.join(scratch, "state-" + name))

    test_what_lies_beside_a_state(state("beside"), data, scratch)
    test_changes_that_cannot_be_finished(state("unfinished"), data)
    test_paths_a_change_makes(state("made"), data, scratch)
    test_a_change_cut_short_between_its_steps(state("cut"), data)
    test_the_lock_file(state("lock"), data, scratch)
    test_a_change_by_two_renames(state("renames"), data, scratch)
    test_a_linked_state(state("linked"), state("kept"), data, scratch)
    test_no_home(state("home"), scratch)
    test_bank_load_edges(state("load"), data, source, scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_state_changes") as folder:
        main(*sys.argv[1:4], folder)
