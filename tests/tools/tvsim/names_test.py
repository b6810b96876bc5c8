#!/usr/bin/env python3
"""Names against the system: for each name of a seeded table, drawn over a
small tree (folders there and missing, regular files, relative, absolute,
dangling and looping links, links ending in '/', '.', '..', repeated
slashes, descriptor names), the file the system's own open for writing
(O_WRONLY|O_CREAT, links followed) reaches, or its refusal, found by this
test with that call and the file identified by its device and inode, and
what tvsim does with the same name in that tree (what the system's open
made taken away again): `play IN NAME` writes exactly that file and changes
nothing else, or is refused in a line naming NAME and changes nothing,
wherever the system refuses the name. The same for `dos`: OUTDIR given by
such names (the folder the system opens there, or makes with its own
mkdir, one missing name after another but never up from one), and
OUTDIR's TVSYN.INI a link whose text is such a name. Refused by design
though the system opens them: a folder given through a descriptor, or up
from one.
(A name taken as text past a folder that is not there, `nodir/../victim`,
replaced victim; a thread's descriptor of no thread,
/proc/self/task/NONE/fd/N, was taken for the command's own; a link to
`new/` made the file new.)
usage: names_test.py RUN32 TVSIM (TVSIM_NAMES_SEED chooses the table's seed)"""
import concurrent.futures
import errno
import os
import random
import subprocess
import sys
import tempfile

from fresh import fresh_folder
from outputs_test import tone

SEED = int(os.environ.get("TVSIM_NAMES_SEED", "1"))
# The tree sits below folders of its own, so that names that go up out of
# it stay in the case's folder.
DEPTH = ("u1", "u2", "u3")
# Names of the tree: {ROOT} is its absolute path, {F} a descriptor open on
# its file `fdfile`, {D} one open on its folder `d`.
FILES = ("victim", "file", "fdfile", "d/e/deep.txt")
FOLDERS = ("d", "d/e", "O")
LINKS = (("ld", "d/e"), ("labs", "{ROOT}/d"), ("lvictim", "victim"), ("lchain", "lvictim"), ("ldang", "made.wav"),
         ("ldangdir", "nodir/new.wav"), ("lbad", "nodir/../victim"), ("lnotdir", "file/../victim"),
         ("lslash", "new/"), ("lfslash", "file/"), ("ldot", "."), ("ldotdot", ".."), ("la", "lb"), ("lb", "la"),
         ("lself", "lself"), ("d/lback", "../victim"), ("d/e/lup", "../../victim"), ("lO", "O"),
         ("lfd", "/dev/fd/{F}"), ("lnothread", "/proc/self/task/{NONE}/fd/{F}"), ("labsbad", "{ROOT}/nodir/../victim"))
# The parts names are drawn from: the folders a name passes through, and
# its last name.
THROUGH = ("d", "d/e", "nodir", "file", ".", "..", "ld", "labs", "ldot", "ldotdot", "ldangdir", "la", "lvictim",
           "lO", "nodir/..", "d/nodir/..")
LAST = ("victim", "new.wav", "lvictim", "lchain", "ldang", "ldangdir", "lbad", "lnotdir", "lslash", "lfslash", "la",
        "lself", "file", "deep.txt", "lback", "lup", "lfd", "lnothread", "labsbad", "..", ".")
# Descriptor names, and the words of tvsim's refusal where it refuses one by
# design though the system opens it.
BY_NAME = "; give the folder by its name"
DESCRIPTORS = (("/dev/fd/{F}", None), ("/proc/self/fd/{F}", None), ("/proc/thread-self/fd/{F}", None),
               ("/proc/self/task/{NONE}/fd/{F}", None), ("/proc/{PID}/fd/{F}", None),
               ("/proc/{PID}/task/{NONE}/fd/{F}", None), ("/dev/fd/{C}", None), ("/dev/fd//{F}", None),
               ("/dev/fd/{D}/new.wav", "is in a folder given through a descriptor" + BY_NAME),
               ("/dev/fd/{D}/../victim", "goes up ('..') from a folder given through a descriptor" + BY_NAME))
# OUTDIR: the folders it passes through, and its last name. (No dangling
# link: tvsim makes its target, where the system's mkdir finds the link.)
OUT_THROUGH = ("d", "d/e", ".", "..", "nodir", "ld", "labs", "ldot", "ldotdot", "la", "nodir/..", "nodir/.",
               "file/..", "d/nodir/..", "lO/..")
OUT_LAST = ("O", "lO", "newO", "O/", "O/.")


def draw(rng, through, last, parts):
    """A name of up to `parts` folders and a last name, relative or absolute,
    with its slashes doubled here and there."""
    names = [rng.choice(through) for _ in range(rng.randrange(parts + 1))] + [rng.choice(last)]
    name = "".join(n + ("//" if rng.random() < 0.15 else "/") for n in names[:-1]) + names[-1]
    if not name.startswith("{ROOT}") and rng.random() < 0.25:
        name = "{ROOT}/" + name
    return name


def from_outdir(name):
    """A name as the text of a link in OUTDIR, O: a relative one taken from
    the tree's root, as for play."""
    return name if name.startswith("{ROOT}") else "../" + name


def table(rng):
    """(verb, the name's form, how tvsim refuses it by design or None): the
    forms that must always be there, then those drawn, each once."""
    rows = [("play", name, by) for name, by in DESCRIPTORS]
    rows += [("play", name, None) for name in ("nodir/../victim", "lbad", "labsbad", "lslash")]
    rows += [("dos", name, None) for name in ("nodir/../O", "nodir/newO")]
    rows += [("dos-link", name, None) for name in ("nodir/../victim", "../victim")]
    rows += [("play", draw(rng, THROUGH, LAST, 2), None) for _ in range(30)]
    rows += [("dos", draw(rng, OUT_THROUGH, OUT_LAST, 2), None) for _ in range(10)]
    rows += [("dos-link", from_outdir(draw(rng, THROUGH, LAST, 2)), None) for _ in range(10)]
    return list(dict.fromkeys(rows))


class Tree:
    """A fresh tree in a folder of its own, with its descriptors open."""

    def __init__(self, base):
        self.case = tempfile.mkdtemp(dir=base)
        self.root = os.path.join(self.case, *DEPTH, "t")
        for folder in FOLDERS:
            os.makedirs(os.path.join(self.root, folder))
        for name in FILES:
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(b"keep\n")
        self.fds = [os.open(os.path.join(self.root, "fdfile"), os.O_RDWR),
                    os.open(os.path.join(self.root, "d"), os.O_RDONLY | os.O_DIRECTORY)]
        with open("/proc/sys/kernel/pid_max") as f:
            none = int(f.read())  # no process or thread has that number
        self.words = dict(ROOT=self.root, F=self.fds[0], D=self.fds[1], C=900 + self.fds[0], PID=os.getpid(),
                          NONE=none)
        for name, target in LINKS:
            os.symlink(self.fill(target), os.path.join(self.root, name))

    def fill(self, form):
        return form.format(**self.words)

    def close(self):
        for fd in self.fds:
            os.close(fd)

    def snapshot(self):
        """Everything in the case's folder: each link's text, each file's
        data, each folder."""
        held = {}
        for top, dirs, files in os.walk(self.case):
            for name in dirs + files:
                path = os.path.join(top, name)
                if os.path.islink(path):
                    held[path] = ("link", os.readlink(path))
                elif os.path.isdir(path):
                    held[path] = ("folder",)
                else:
                    with open(path, "rb") as f:
                        held[path] = ("file", f.read())
        return held

    def holding(self, st):
        """The path in the case's folder of the file `st` (device, inode)."""
        for top, dirs, files in os.walk(self.case):
            for name in files:
                path = os.path.join(top, name)
                held = os.lstat(path)
                if (held.st_dev, held.st_ino) == (st.st_dev, st.st_ino):
                    return path
        raise AssertionError("the system opened a file outside the case's folder")


def system_file(tree, name):
    """The path of the file the system opens for writing at `name` (relative
    names from the tree's root), or the system's refusal (an errno); a file
    the open made is removed again."""
    at = os.open(tree.root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644, dir_fd=at)
    except OSError as e:
        return e.errno
    finally:
        os.close(at)
    try:
        return tree.holding(os.fstat(fd))
    finally:
        os.close(fd)


def system_folder(tree, name):
    """The folder the system opens at `name` (relative names from the tree's
    root), where the names from the first it does not find, when none of
    them is "." or "..", are folders made with its own mkdir, each in the
    one before, as tvsim makes them; the path of TVSYN.INI in it as the
    system opens that name there, and the folders made, outermost first; or
    the system's refusal (an errno) and the folders made."""
    parts = [part for part in name.split("/") if part]
    lead = "/" if name.startswith("/") else ""
    at = os.open(tree.root, os.O_RDONLY | os.O_DIRECTORY)
    held, made = [os.open(lead or ".", os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)], []
    try:
        for k, part in enumerate(parts):
            step = None
            if not made:
                try:
                    step = os.open(lead + "/".join(parts[:k + 1]), os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
                except FileNotFoundError:
                    if any(later in (".", "..") for later in parts[k:]):
                        raise
            if step is None:
                os.mkdir(part, dir_fd=held[-1])
                step = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=held[-1])
                made.append(os.readlink("/proc/self/fd/%d" % step))
            held.append(step)
        fd = os.open("TVSYN.INI", os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644, dir_fd=held[-1])
        try:
            return tree.holding(os.fstat(fd)), made
        finally:
            os.close(fd)
    except OSError as e:
        return e.errno, made
    finally:
        for fd in [at] + held:
            os.close(fd)


def check(run32, program, base, wav, script, data, verb, form, by):
    """One row: the system's answer, then tvsim's in the same tree; a fault
    as a line, or None."""
    tree = Tree(base)
    try:
        name, made = tree.fill(form), []
        if verb == "dos-link":
            os.symlink(name, os.path.join(tree.root, "O", "TVSYN.INI"))
        before = tree.snapshot()
        if verb == "play":
            want = system_file(tree, name)
            args = ["play", wav, name]
        elif verb == "dos":
            want, made = system_folder(tree, name)
            args = ["dos", script, name]
        else:
            want = system_file(tree, "O/TVSYN.INI")
            args = ["dos", script, "O"]
        # What the system's calls made goes again.
        if isinstance(want, str) and want not in before:
            os.remove(want)
        for folder in reversed(made):
            os.rmdir(folder)
        assert tree.snapshot() == before, "the system's answer changed the tree"
        tmp = os.path.join(tree.case, "tmp")
        os.mkdir(tmp)
        r = subprocess.run(["sh", run32, program, *args], cwd=tree.root, capture_output=True, text=True, timeout=300,
                           pass_fds=tree.fds, env=dict(os.environ, TMPDIR=tmp))
        os.rmdir(tmp)  # empty: nothing left behind
        after = tree.snapshot()
        last = r.stderr.splitlines()[-1] if r.stderr else ""
        said = (verb, form, r.returncode, last)
        refused = r.returncode == 1 and last.startswith("tvsim: %s" % args[-1])
        if by is not None:
            if not (refused and last.endswith(by)):
                return "not refused by design (%s): %s" % (by, said)
        elif not isinstance(want, str):
            if not refused:
                return "the system refuses (%s), tvsim does not: %s" % (errno.errorcode[want], said)
        elif r.returncode != 0:
            return "the system writes %s, tvsim does not: %s" % (os.path.relpath(want, tree.root), said)
        else:
            before[want] = ("file", data[verb])
            before.update((folder, ("folder",)) for folder in made)
        if after != before:
            changed = sorted(os.path.relpath(p, tree.root) for p in set(after) | set(before)
                             if after.get(p) != before.get(p))
            return "changed %s, the system's file %s: %s" % (
                changed, os.path.relpath(want, tree.root) if isinstance(want, str) else "none", said)
        return None
    finally:
        tree.close()


def main(run32, program, base):
    print("seed %d (TVSIM_NAMES_SEED)" % SEED)
    wav = tone(base)
    script = os.path.join(base, "ini.dos")
    with open(script, "w") as f:
        f.write("harbor\n")
    # What each verb writes, by a run to a plain name.
    out, outdir = os.path.join(base, "out.wav"), os.path.join(base, "outdir")
    for args in (["play", wav, out], ["dos", script, outdir]):
        r = subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, (args, r.stderr[-300:])
    data = {"play": open(out, "rb").read()}
    data["dos"] = data["dos-link"] = open(os.path.join(outdir, "TVSYN.INI"), "rb").read()
    rows = table(random.Random(SEED))
    cases = os.path.join(base, "cases")
    os.mkdir(cases)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        faults = [f for f in pool.map(lambda row: check(run32, program, cases, wav, script, data, *row), rows) if f]
    print("%d names" % len(rows))
    assert not faults, "\n".join(faults)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_names") as path:
        main(*[os.path.abspath(arg) for arg in sys.argv[1:3]], path)
