#!/usr/bin/env python3
"""OUT put in place through its folder, which the command holds open. An
OUT whose whole path is longer than the system takes (PATH_MAX), in a
folder whose path is not, given relative to that folder: written as any
other (a new file, a file of two names in place, a link's target with the
link kept), and refused as the machine's own file when it is one; the
whole play was done, then its rename failed ("File name too long"); a
folder with no room within PATH_MAX for the file beside OUT (a path of
4,096 bytes) is named before the work, one of 4,095 taken. OUT's
folder moved, removed, removed and made again, or moved and another made
at its name while the run is held
before its commit (TVSIM_HOLD_AT_PROGRESS=commit): one line naming the
folder as moved or removed, exit 1, nothing left in it (a folder removed
took the file beside OUT, and the line said "No such file or directory").
A descriptor named as OUT (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
written through itself: appended to under `>>` (the file was replaced, what
it held lost), its file's name never replaced (a removed file's name with
" (deleted)" named a file of the user's, replaced), the report on standard
error when OUT is standard output; one closed as the command starts (whose
number the run's own pipes take) or open for reading only refused in one
line, and so is IN named through one closed then (the run's own /dev/null
or pipe was described). Another process's descriptor (/proc/PID/fd/N, or
its thread's /proc/PID/task/TID/fd/N): the file open there written in
place (appended to, or from its start and cut), a pipe written through,
never the file its link's text names; one closed or open for reading only
refused. Descriptors that take nothing, each named for what it
is: a process that does not exist, a number that is no descriptor's, one
open as a path alone, a folder given through a descriptor. Bytes that are no record written into the pipes of
the readers of the worker's records: passed over. A FIFO
whose name a file of the user's took while the run was held is named and
the file left alone (it was written over from its start). Another user's
file in a sticky folder is refused before the work (its rename failed,
"Operation not permitted", once the work was done). A signal at the
commit, its work file removed before it is filled (the gate "removed"):
"tvsim: interrupted" alone (a second line named OUT, "No such file or
directory"). `tvsim run` whose card cannot write its output (a file-size
limit) names that, with --verbose too ("the card played silence").
usage: outputs_test.py RUN32 TVSIM"""
import errno
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import threading
import wave

from fresh import fresh_folder
from processes import children, run_children

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
AC3 = os.path.join(SOURCE, "tests", "data", "ac3", "stereo-48k-192k.ac3")
PATH_MAX = 4096


def tvsim(run32, program, *args, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(["sh", run32, program, *args], stderr=subprocess.PIPE, text=True, timeout=600, **kw)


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
    # (whose path the remover takes whole): named before the work. Its path
    # (the folder, '/', '.', OUT's name, ".tvsim-" and six characters) of
    # 4,096 bytes is one too many; of 4,095 it fits.
    deeper = os.path.join(deep, "f" * (PATH_MAX - 20 - len(deep) - 1))
    os.mkdir(deeper)
    for name, refused in (("o.wav", True), ("o.wa", False)):
        assert len(os.path.join(deeper, "." + name + ".tvsim-XXXXXX")) == PATH_MAX - (0 if refused else 1)
        r = tvsim(run32, program, "decode-ac3", AC3, name, cwd=deeper)
        if refused:
            assert r.returncode == 1 and r.stderr == "tvsim: %s: cannot be written: its folder %s: File name too " \
                "long\n" % (name, deeper), (r.returncode, r.stderr[-300:])
            assert os.listdir(deeper) == [], os.listdir(deeper)
        else:
            assert r.returncode == 0, r.stderr[-300:]
            assert os.listdir(deeper) == [name] and open(os.path.join(deeper, name), "rb").read() == want


def tone(folder):
    """A fifth of a second of a square wave, 16-bit stereo at 48 kHz."""
    wav = os.path.join(folder, "in.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<hh", 3000, -3000) * 9600)
    return wav


def check_folder_gone(run32, program, folder):
    wav = tone(folder)

    def remade(d):
        shutil.rmtree(d)
        os.mkdir(d)
    def replaced(d):
        os.rename(d, d + "-moved")
        os.mkdir(d)
    # (what is done to OUT's folder, the folders then left empty)
    for what, change, left in (("moved", lambda d: os.rename(d, d + "-moved"), lambda d: [d + "-moved"]),
                               ("removed", shutil.rmtree, lambda d: []),
                               ("removed and made again", remade, lambda d: [d]),
                               ("moved and another made", replaced, lambda d: [d, d + "-moved"])):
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
        for empty in left(d):
            assert os.listdir(empty) == [], (what, empty, os.listdir(empty))


def decoded(run32, program, folder):
    """The decode of AC3 as a file of its own holds it: OUT's bytes."""
    plain = os.path.join(folder, "reference.wav")
    r = tvsim(run32, program, "decode-ac3", AC3, plain)
    assert r.returncode == 0, r.stderr
    return open(plain, "rb").read()


def check_descriptors(run32, program, folder):
    want = decoded(run32, program, folder)
    log = os.path.join(folder, "log.txt")
    with open(log, "wb") as f:
        f.write(b"the log's first lines\n")
    with open(log, "ab") as appended:
        r = tvsim(run32, program, "decode-ac3", AC3, "/dev/stdout", stdout=appended)
    assert r.returncode == 0 and "wrote " in r.stderr, (r.returncode, r.stderr)
    assert open(log, "rb").read() == b"the log's first lines\n" + want, "not appended"

    named = os.path.join(folder, "named.wav")
    fd = os.open(named, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        r = tvsim(run32, program, "decode-ac3", AC3, "/dev/fd/%d" % fd, pass_fds=(fd,))
    finally:
        os.close(fd)
    assert r.returncode == 0 and r.stdout.startswith("wrote "), (r.returncode, r.stdout, r.stderr)
    assert open(named, "rb").read() == want, "/dev/fd/N"

    # Standard output on a file removed since: its link reads "NAME
    # (deleted)", which names a file of the user's.
    removed = os.path.join(folder, "removed.wav")
    with open(removed + " (deleted)", "wb") as f:
        f.write(b"the user's")
    with open(removed, "w+b") as out:
        os.remove(removed)
        r = tvsim(run32, program, "decode-ac3", AC3, "/proc/self/fd/1", stdout=out)
        out.seek(0)
        assert r.returncode == 0 and out.read() == want, (r.returncode, r.stderr)
    assert open(removed + " (deleted)", "rb").read() == b"the user's" and not os.path.exists(removed)

    r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", "sh", run32, program, "decode-ac3", AC3, "/dev/stdout"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 1 and r.stderr == "tvsim: /dev/stdout: standard output is closed\n", (r.returncode,
                                                                                                r.stderr)
    # Descriptors closed as the command starts, some of which the run's own
    # pipes take (the WAV went into one, whose reader then aborted), and one
    # open for reading only: refused before the work.
    reading = os.open(named, os.O_RDONLY)
    try:
        cases = [("/dev/fd/%d" % n, "descriptor %d is closed" % n) for n in range(3, 10)]
        cases += [("/proc/self/fd/4", "descriptor 4 is closed"),
                  ("/dev/fd/%d" % reading, "descriptor %d is open for reading only" % reading)]
        for out, why in cases:
            r = tvsim(run32, program, "decode-ac3", AC3, out, pass_fds=(reading,) if "reading" in why else ())
            assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s: %s\n" % (out, why)), (out, r.returncode,
                                                                                               r.stderr[-300:])
    finally:
        os.close(reading)
    assert open(named, "rb").read() == want, "a descriptor open for reading"
    # IN named through a descriptor closed as the command starts: called
    # closed, as OUT is (standard input was the run's /dev/null, and the
    # run's own pipes, "not a regular file"; other numbers "No such file or
    # directory"). One open on a file is that file.
    into = os.path.join(folder, "from-descriptor.wav")
    r = subprocess.run(["sh", "-c", 'exec "$@" <&-', "sh", "sh", run32, program, "decode-ac3", "/dev/stdin", into],
                       capture_output=True, text=True, timeout=600)
    assert (r.returncode, r.stderr) == (1, "tvsim: /dev/stdin: standard input is closed\n"), (r.returncode, r.stderr)
    for given in ["/dev/fd/%d" % n for n in range(3, 10)] + ["/proc/self/fd/4"]:
        r = tvsim(run32, program, "decode-ac3", given, into)
        n = int(given.rsplit("/", 1)[1])
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s: descriptor %d is closed\n" % (given, n)), (
            given, r.returncode, r.stderr[-300:])
    assert not os.path.exists(into), "OUT written from a closed descriptor"
    with open(AC3, "rb") as f:
        r = tvsim(run32, program, "decode-ac3", "/dev/stdin", into, stdin=f)
    assert r.returncode == 0 and open(into, "rb").read() == want, (r.returncode, r.stderr[-300:])
    # The same, named through the pid of the run's supervisor (the shell's
    # $$, which it execs), which holds pipes of the run's own at such
    # numbers: the descriptors the command was started with.
    for n in range(3, 10):
        p = subprocess.Popen(["sh", "-c", 'exec "$@" "/proc/$$/fd/$0"', str(n), run32, program, "decode-ac3", AC3],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=600)
        assert (p.returncode, out, err) == (1, "", "tvsim: /proc/%d/fd/%d: descriptor %d is closed\n" % (p.pid, n, n)), \
            (n, p.returncode, err[-300:])


def check_other_process(run32, program, folder):
    """A descriptor of another process (this test's, not passed on) named
    as /proc/PID/fd/N: the file open there is written, as the kernel opens
    it, never the file its link's text names (a removed file's "NAME
    (deleted)" was replaced, a file of the user's)."""
    want = decoded(run32, program, folder)
    pid = os.getpid()

    def removed(path):
        with open(path, "wb") as f:
            f.write(b"KEEP\n")
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        os.remove(path)
        return fd

    def longer(path):
        with open(path, "wb") as f:
            f.write(b"old data " * 10000)
        return os.open(path, os.O_WRONLY)

    def reading(path):
        with open(path, "wb") as f:
            f.write(b"old data")
        return os.open(path, os.O_RDONLY)

    def closed(path):
        # A number well above those the test's own pipes take meanwhile.
        fd = 999
        try:
            os.fstat(fd)
        except OSError:
            return fd
        raise AssertionError("descriptor 999 is open")
    # (what, the descriptor, the file's data after, the line of a refusal,
    # OUT: the process's descriptor or its thread's)
    process, thread = "/proc/%d/fd/%d", "/proc/%d/task/%d/fd/%%d" % (pid, threading.get_native_id())
    cases = [("a removed file appended to", removed, b"KEEP\n" + want, None, process),
             ("a removed file through its thread", removed, b"KEEP\n" + want, None, thread),
             ("a file written from its start", longer, want, None, process),
             ("a file open for reading only", reading, b"old data", "is open for reading only", process),
             ("a closed descriptor", closed, None, "is closed", process)]
    for i, (what, make, after, refused, named) in enumerate(cases):
        path = os.path.join(folder, "other%d.wav" % i)
        with open(path + " (deleted)", "wb") as f:
            f.write(b"the user's")
        fd = make(path)
        out = named % ((pid, fd) if named == process else fd)
        try:
            r = tvsim(run32, program, "decode-ac3", AC3, out)
            if refused:
                assert (r.returncode, r.stderr) == (1, "tvsim: %s: descriptor %d of process %d %s\n" % (
                    out, fd, pid, refused)), (what, r.returncode, r.stderr)
            else:
                assert r.returncode == 0 and r.stdout.startswith("wrote "), (what, r.returncode, r.stderr)
            if after is not None:
                with open("/proc/self/fd/%d" % fd, "rb") as f:  # the file itself, removed or not
                    assert f.read() == after, what
        finally:
            if after is not None:
                os.close(fd)
        assert open(path + " (deleted)", "rb").read() == b"the user's", what
    # A pipe: written through.
    read_end, write_end = os.pipe()
    got = []
    reader = threading.Thread(target=lambda: got.append(os.fdopen(read_end, "rb").read()))
    reader.start()
    try:
        r = tvsim(run32, program, "decode-ac3", AC3, "/proc/%d/fd/%d" % (pid, write_end))
    finally:
        os.close(write_end)
        reader.join()
    assert r.returncode == 0 and got == [want], (r.returncode, r.stderr)


def check_descriptor_lines(run32, program, folder):
    """OUT named through the descriptors of processes where no descriptor
    takes it, each refused in one line that says what it is: a process
    that does not exist (called a closed descriptor), a number that is no
    descriptor's ("its folder /proc/PID/fd: No such file or directory"),
    while one of ten digits up to INT_MAX is a descriptor's, a name the
    system reads as none (a leading zero: /dev/fd/08 wrote into descriptor
    8's file, /proc/0PID said the process does not exist), a descriptor
    open as a path alone, O_PATH, the command's own or another process's
    (called open for reading only), a file in a folder given through a
    descriptor (written, its work file named through the worker's own
    descriptor, which no other process of the run could reach to remove
    it), and one up from such a folder ('..', called no descriptor).
    Nothing is written anywhere."""
    with open("/proc/sys/kernel/pid_max") as f:
        none = int(f.read())  # process numbers stay below it
    target = os.path.join(folder, "path-alone.wav")
    open(target, "wb").close()
    given = os.path.join(folder, "given")
    os.mkdir(given)
    alone = os.open(target, os.O_PATH)
    into = os.open(given, os.O_RDONLY | os.O_DIRECTORY)
    writable = os.open(target, os.O_WRONLY)
    pid = os.getpid()
    o_path = "is open as a path alone (O_PATH), not for writing"
    through = "give the folder by its name"
    try:
        # (OUT, the line's words after its name, the descriptors passed on)
        cases = [("/proc/%d/fd/3" % none, "process %d does not exist" % none, ()),
                 ("/dev/fd/-1", "there is no descriptor -1", ()),
                 ("/dev/fd/4294967303", "there is no descriptor 4294967303", ()),
                 # Ten digits, up to INT_MAX: a descriptor's number.
                 ("/dev/fd/2147483647", "descriptor 2147483647 is closed", ()),
                 ("/dev/fd/2147483648", "there is no descriptor 2147483648", ()),
                 ("/proc/self/fd/x", "there is no descriptor x", ()),
                 # Names the system has not: a number with a leading zero.
                 ("/dev/fd/0%d" % writable, "there is no descriptor 0%d" % writable, (writable,)),
                 ("/proc/0%d/fd/1" % pid, "cannot be written: its folder /proc/0%d/fd: %s" % (
                     pid, os.strerror(errno.ENOENT)), ()),
                 ("/proc/%d/fd/%d" % (pid, alone), "descriptor %d of process %d %s" % (alone, pid, o_path), ()),
                 ("/dev/fd/%d" % alone, "descriptor %d %s" % (alone, o_path), (alone,)),
                 ("/dev/fd/%d/out.wav" % into, "is in a folder given through a descriptor; " + through, (into,)),
                 # The system takes ".." up from the folder open there, to
                 # this test's folder.
                 ("/dev/fd/%d/../out.wav" % into,
                  "goes up ('..') from a folder given through a descriptor; " + through, (into,))]
        for out, why, fds in cases:
            r = tvsim(run32, program, "decode-ac3", AC3, out, pass_fds=fds)
            assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s: %s\n" % (out, why)), (
                out, r.returncode, r.stderr[-300:])
    finally:
        for fd in (alone, into, writable):
            os.close(fd)
    assert os.listdir(given) == [] and os.path.getsize(target) == 0, os.listdir(given)
    assert not os.path.exists(os.path.join(folder, "out.wav")), "written up from a descriptor's folder"


def held_at_commit(run32, program, args, env):
    p = subprocess.Popen(["sh", run32, program, *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env), start_new_session=True)
    lines = []
    for line in p.stderr:
        lines.append(line)
        if line == "tvsim: held at the commit\n":
            return p
    p.wait(120)
    raise AssertionError(("not held at the commit", args, lines))


def check_replaced(run32, program, folder):
    """OUT a FIFO (or a link to one) when checked, a file of the user's by
    the commit."""
    tmp = os.path.join(folder, "tmp-replaced")
    os.mkdir(tmp)
    theirs = os.path.join(folder, "theirs.wav")

    def users_file(path):
        with open(path, "wb") as f:
            f.write(b"the user's file, longer than a WAV header")

    def fifo_replaced(out):
        os.remove(out)
        users_file(out)

    def link_to_fifo(out):
        os.mkfifo(out + ".fifo")
        os.symlink(out + ".fifo", out)

    def link_turned(out):
        users_file(theirs)
        os.remove(out)
        os.symlink(theirs, out)

    for what, make, change, holder in (("a FIFO", os.mkfifo, fifo_replaced, lambda out: out),
                                       ("a link to a FIFO", link_to_fifo, link_turned, lambda out: theirs)):
        out = os.path.join(folder, what.replace(" ", "-") + ".out")
        make(out)
        p = held_at_commit(run32, program, ["decode-ac3", AC3, out], {"TVSIM_HOLD_AT_PROGRESS": "commit",
                                                                     "TMPDIR": tmp})
        change(out)
        p.stdin.close()
        rest = p.stderr.read()
        p.wait(120)
        assert p.returncode == 1 and rest == "tvsim: %s: was a FIFO when it was checked, and another file has taken " \
            "its name since; it is left as it is\n" % out, (what, p.returncode, rest)
        assert open(holder(out), "rb").read() == b"the user's file, longer than a WAV header", what
        assert os.listdir(tmp) == [], os.listdir(tmp)


def check_sticky(run32, program, folder):
    """Another user's file, writable by its mode, in a sticky folder of
    theirs: run in a user namespace whose root is this one (as the
    superuser, the system lets it replace any file; in the namespace the
    other user is unmapped, and the sticky bit holds)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or \
            subprocess.run(["unshare", "--user", "--map-root-user", "true"]).returncode != 0:
        print("sticky folder skipped: not the superuser, or no user namespace")
        return
    sticky = os.path.join(folder, "sticky")
    os.mkdir(sticky)
    theirs = os.path.join(sticky, "theirs.wav")
    with open(theirs, "wb") as f:
        f.write(b"another user's")
    for path, mode in ((theirs, 0o666), (sticky, 0o1777)):
        os.chown(path, 65533, 65533)
        os.chmod(path, mode)
    r = subprocess.run(["unshare", "--user", "--map-root-user", "sh", run32, program, "decode-ac3", AC3, theirs],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 1 and r.stderr == "tvsim: %s: is another user's file in %s, a folder whose sticky bit " \
        "forbids replacing another user's file; give another name for the output\n" % (theirs, sticky), (
            r.returncode, r.stderr)
    assert open(theirs, "rb").read() == b"another user's" and os.listdir(sticky) == ["theirs.wav"]


def check_signal_at_removal(run32, program, folder):
    """A signal at the commit whose watcher removes the work file before the
    commit fills it (play) or writes it through (decode-ac3 to a device)."""
    wav = tone(folder)
    tmp = os.path.join(folder, "tmp-removal")
    os.mkdir(tmp)
    for args in (["play", wav, os.path.join(folder, "removal.wav")], ["decode-ac3", AC3, "/dev/null"]):
        p = held_at_commit(run32, program, args, {"TVSIM_HOLD_AT_PROGRESS": "removed", "TMPDIR": tmp})
        os.killpg(p.pid, signal.SIGTERM)
        rest = p.stderr.read()
        p.wait(120)
        assert p.returncode == -signal.SIGTERM and rest == "tvsim: interrupted\n", (args[0], p.returncode, rest)
        assert not os.path.exists(os.path.join(folder, "removal.wav")) and os.listdir(tmp) == [], os.listdir(tmp)


def pipes(pid, mode):
    """The pipes the process `pid` holds open for `mode` (os.O_RDONLY or
    os.O_WRONLY) past its standard descriptors: by the pipe's name, the path
    that opens it again."""
    held = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
            flags = int(f.read().split("flags:")[1].split()[0], 8)
        name = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        if int(fd) >= 3 and flags & os.O_ACCMODE == mode and name.startswith("pipe:"):
            held[name] = "/proc/%d/fd/%s" % (pid, fd)
    return held


def check_garbled_records(run32, program, folder):
    """Bytes that are no record of the worker's (a WAV file's first bytes,
    an empty record among them, and a record longer than any the worker
    tells, past 1 MiB) written into the pipe of every reader of the worker's
    records (the remover, the supervisor, the spare remover) while a play
    is held with its work file made; then the play let go on to make its
    scratch folder, and its worker killed (SIGKILL): the readers kept what
    they were told before and after those bytes, and the remover removed
    both the work file and the scratch folder (they aborted on the empty
    record, and nothing was removed; or, past the long one, took no record
    more)."""
    tmp = os.path.join(folder, "tmp-garbled")
    os.mkdir(tmp)
    out = os.path.join(folder, "garbled.wav")
    p = subprocess.Popen(["sh", run32, program, "play", tone(folder), out], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="made"))

    def held_with(what):
        """The path of the next hold's line, which must begin with `what`."""
        line = p.stderr.readline()
        while line and not line.startswith("tvsim: held "):
            line = p.stderr.readline()
        assert line.startswith("tvsim: held with " + what) and line.endswith(" made\n"), (what, line)
        return line[len("tvsim: held with "):-len(" made\n")]

    try:
        made = held_with("%s/.garbled.wav.tvsim-" % folder)
        worker, remover = run_children(p.pid)
        records = pipes(worker, os.O_WRONLY)  # the pipes the worker writes its records to
        readers = [path for pid in (p.pid, remover, *children(worker))
                   for name, path in pipes(pid, os.O_RDONLY).items() if name in records]
        assert len(readers) == 3, readers
        for path in readers:
            into = os.open(path, os.O_WRONLY)
            os.write(into, b"\0RIFF$K\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0" + b"x" * ((1 << 20) + 1) + b"\0")
            os.close(into)
        p.stdin.write("\n")
        p.stdin.flush()
        scratch = held_with("%s/tvsim-play-" % tmp)
        os.kill(worker, signal.SIGKILL)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    assert p.returncode == -signal.SIGKILL and "the spare remover" not in err, (p.returncode, err)
    assert not os.path.exists(made) and not os.path.exists(out) and not os.path.exists(scratch), os.listdir(tmp)
    assert os.listdir(tmp) == [], os.listdir(tmp)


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
    check_descriptors(run32, program, folder)
    check_other_process(run32, program, folder)
    check_descriptor_lines(run32, program, folder)
    check_replaced(run32, program, folder)
    check_sticky(run32, program, folder)
    check_signal_at_removal(run32, program, folder)
    check_garbled_records(run32, program, folder)
    check_run_cut(run32, program)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_outputs") as path:
        main(*sys.argv[1:3], path)
