#!/usr/bin/env python3
"""A machine's state between tvsim commands, each test on a state folder of
its own ($TVSIM_STATE): a bank loaded stays loaded (bank list shows it,
play-midi plays on it: a pure 440 Hz sine where the General MIDI set plays
a piano), reset brings back the machine as built, --bank plays a bank once
and leaves the state byte for byte as it was, a command refuses a state
another holds (the test holds its lock), a bank the load refuses is refused
naming the user's file and why, and one it mends loads with the warnings
bank info gives. A change of state is whole or not at all: what a command
that ended in a reset or a load can leave (a copy cut short, a folder
moved aside) is undone or finished by the next command, and a file the
machine wrote is never replaced by the one as built: a bank loaded stays
listed however a signal stops a play-midi (held at its first progress line
or at its end, or in the bank manager's rewrite of its settings files at
shutdown). Bank list lists every bank, bank load takes the state's own copy
and names the machine cannot hold, and a file loaded again replaces its
bank. A state folder carries tvsim's mark: a folder of the user's is
neither used nor removed, one an earlier tvsim made is taken, one whose
mark is damaged is named so, and too many open files never make tvsim's
state the user's. A command waits a while for a state another process
holds, then names its lock; a load's copy of the disk is taken away only
under the state's lock; a listing copies nothing; settings files that do
not read are named; a machine whose memory cannot be reserved says so, and
so does a run whose allocations are refused (by the host, or one by one by
the low-resources simulation: the step that failed, then memory), or whose
user may start no more processes and threads (or whose processes the host
refuses for want of memory); a load or a reset whose report cannot be
written names the change; a
machine folder whose name holds a newline is named on one line. A state is made whole or not at all: a copy
that fails (a file-size limit, a full disk) leaves nothing, a read-only
state's load says so, and a FIFO on the state's disk is named, never
opened. A state its user cannot write (a read-only mount, another user's:
uid 65534, or, where that user cannot reach the build, the state given to
it) is read under its lock, and what must write says why, naming the step
that fails; a state in a machine description, or holding one (past a
folder of it that does not read, too), is refused before anything is
written.
tvsim run through the build's launcher:
the tone it plays is in the card's output as it says (Python's wave module
and numpy), the commands it suggests run, its verbose account counts what
it lists, and a machine folder given by path boots.
usage: state_test.py RUN32 TVSIM LAUNCHER SOURCE_DIR HEAPLIMIT_LIBRARY"""
import errno
import fcntl
import hashlib
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np
import addresslimit
from fresh import fresh_folder
from processes import kill_ended, run_children

RATE = 48000


class Tvsim:
    def __init__(self, run32, program, state):
        self.cmd = ["sh", run32, program]
        self.env = dict(os.environ, TVSIM_STATE=state)
        self.state = state

    def __call__(self, *args, cmd=None, timeout=500, **kw):
        return subprocess.run((cmd or self.cmd) + list(args), capture_output=True, text=True, env=self.env,
                              timeout=timeout, **kw)


def ok(r):
    assert r.returncode == 0, (r.args, r.stdout, r.stderr)
    return r.stdout


def one_line(r, want):
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 1 and len(lines) == 1 and want in lines[0], (r.args, r.returncode, r.stderr, want)
    return lines[0]


def song(path):
    """Program 0, key 69 held half a second: a format 0 file."""
    track = b"\x00\xc0\x00" + b"\x00\x90\x45\x6e" + b"\x83\x60\x80\x45\x00" + b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)
    return path


def samples(path):
    with wave.open(path) as w:
        assert (w.getframerate(), w.getsampwidth()) == (RATE, 2), w.getparams()
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())[:, 0] / 32768.0


def purity(path, hz=440.0):
    """The share of the note's energy within 10 Hz of hz."""
    x = samples(path)
    onset = int(np.argmax(np.abs(x) > 0.01))
    seg = x[onset + RATE // 20:onset + RATE // 20 + RATE // 4]
    power = np.abs(np.fft.rfft(seg * np.hanning(len(seg)))) ** 2
    freqs = np.fft.rfftfreq(len(seg), 1.0 / RATE)
    return power[np.abs(freqs - hz) <= 10].sum() / power.sum()


def tree(folder):
    """Every file below folder with the hash of its bytes (one that is not a
    regular file, such as a FIFO, with its kind: it is never opened)."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                out[os.path.relpath(path, folder)] = stat.S_IFMT(mode)
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def banks_listed(text):
    return [line.split(None, 2) for line in text.splitlines() if line.startswith("    ")]


def test_a_bank_stays_loaded_until_reset(t, gm, data, scratch):
    mid = song(os.path.join(scratch, "a4.mid"))
    assert "  no bank" in ok(t("bank", "list")).splitlines()
    sine = os.path.join(data, "sine.sf2")
    out = ok(t("bank", "load", sine))
    assert "C:\\BANKS\\sine.sf2 (loaded from %s)" % sine in out and ["0", "0", "Sine"] in banks_listed(out), out
    # The next command's machine has it.
    out = ok(t("bank", "list"))
    assert banks_listed(out) == [["0", "0", "Sine"]], out
    assert "space" not in out, "no handle of the bank manager is shown: %s" % out

    mine, theirs = os.path.join(scratch, "sine.wav"), os.path.join(scratch, "gm.wav")
    out = ok(t("play-midi", mid, mine))
    assert "on the card's synthesizer" in out, out
    assert "on the software synthesizer" in ok(gm("play-midi", mid, theirs))
    with open(mine, "rb") as a, open(theirs, "rb") as b:
        assert a.read() != b.read()
    assert purity(mine) > 0.999 and purity(theirs) < 0.99, (purity(mine), purity(theirs))

    # A command on a state another process holds (here the test, not a
    # tvsim command) is refused naming the lock, and leaves it alone.
    before = tree(t.state)
    lock_path = os.path.join(t.state, "default.lock")
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for args in (["bank", "list"], ["bank", "load", sine], ["play-midi", mid, mine], ["run"], ["reset"]):
            one_line(t(*args), "tvsim: machine default is in use: another process holds the lock %s on its state; "
                     "try again when it lets it go" % lock_path)
    assert tree(t.state) == before

    out = ok(t("reset"))
    assert "back to the machine as built" in out, out
    assert "  no bank" in ok(t("bank", "list")).splitlines()
    assert not os.path.exists(os.path.join(t.state, "default", "disk", "BANKS", "sine.sf2"))
    assert "on the software synthesizer" in ok(t("play-midi", mid, mine))


def test_a_bank_for_one_play(t, data, scratch):
    mid = song(os.path.join(scratch, "once.mid"))
    ok(t("bank", "list"))  # the state made
    before = tree(t.state)
    out_wav = os.path.join(scratch, "once.wav")
    out = ok(t("play-midi", "--bank", os.path.join(data, "sine.sf2"), mid, out_wav))
    assert "on the card's synthesizer, on %s" % os.path.join(data, "sine.sf2") in out, out
    assert purity(out_wav) > 0.999, purity(out_wav)
    assert tree(t.state) == before, "the play left the state as it was"
    assert "  no bank" in ok(t("bank", "list")).splitlines()


def test_damaged_banks_name_the_file(t, data, scratch):
    sys.path.insert(0, data)
    import make_sf2
    empty = make_sf2.made_bank()
    empty.presets = []
    nopresets = os.path.join(scratch, "nopresets.sf2")
    with open(nopresets, "wb") as f:
        f.write(empty.write())
    cut = os.path.join(scratch, "cut.sf2")
    with open(os.path.join(data, "sine.sf2"), "rb") as f, open(cut, "wb") as g:
        g.write(f.read()[:200])
    ok(t("bank", "list"))
    before = tree(t.state)
    for path, why in ((os.path.join(scratch, "missing.sf2"), "No such file or directory"),
                      (os.path.join(data, "nochan.wav"), "format chunk: 0 channels"),
                      (nopresets, "the preset table (phdr) is empty"),
                      (cut, "has a damaged RIFF structure: 'smpl' chunk at byte 82: 8892 bytes, but the file holds "
                            "110 after its header (cut short?)")):
        for args in (["bank", "load", path], ["play-midi", "--bank", path, song(os.path.join(scratch, "d.mid")),
                                              os.path.join(scratch, "d.wav")]):
            line = one_line(t(*args), "tvsim: %s: %s" % (path, why))
            assert "C:\\" not in line, line
        print("refused %s: %s" % (os.path.basename(path), line))
    assert tree(t.state) == before


def test_a_damaged_bank_loads_with_warnings(t, data):
    """made.sf2's fourth sample loops far past its end: the load plays it cut,
    so bank load takes the bank (exit 0) and warns as bank info does."""
    made = os.path.join(data, "made.sf2")
    r = t("bank", "load", made)
    assert r.returncode == 0, (r.stdout, r.stderr)
    info = t("bank", "info", made)
    assert info.returncode == 0 and info.stderr == r.stderr, (info.returncode, info.stderr, r.stderr)
    assert r.stderr.startswith("tvsim: %s: warning: sample 3 " % made) and len(r.stderr.splitlines()) == 1, r.stderr
    assert "C:\\BANKS\\made.sf2 (loaded from %s)" % made in r.stdout, r.stdout


def banks_of(text):
    """The banks a listing shows: "  bank WHAT: N presets"."""
    return [line for line in text.splitlines() if line.startswith("  bank ")]


def test_state_changes_whole(t, data, scratch, source):
    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "load", sine))
    state = os.path.join(t.state, "default")
    kept = tree(t.state)

    def left():
        return sorted(n for n in os.listdir(t.state) + os.listdir(state) if n.endswith((".new", ".old")) or
                      ".tvsim-" in n)

    # A reset cut short in its copy: the state as it was.
    shutil.copytree(os.path.join(source, "machines", "default", "disk"), state + ".tvsim-new/disk")
    with open(state + ".tvsim-new/disk/WINNT/system32/DEFAULT.KTS", "r+b") as f:
        f.truncate(1000)
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]] and left() == [], left()
    # A load cut short in its copy of the disk: the state as it was.
    shutil.copytree(os.path.join(state, "disk"), os.path.join(state, "disk.new"))
    os.remove(os.path.join(state, "disk.new", "BANKS", "sine.sf2"))
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]] and left() == [], left()
    assert tree(t.state) == kept
    # A load between its two renames (the disk moved aside, the new one
    # whole): the load is finished.
    made = os.path.join(state, "disk.new")
    shutil.copytree(os.path.join(state, "disk"), made)
    os.rename(os.path.join(state, "disk"), os.path.join(state, "disk.old"))
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]] and left() == [], left()
    # A reset between its renames: the machine as built.
    os.rename(state, state + ".tvsim-old")
    shutil.copytree(os.path.join(source, "machines", "default", "disk"), state + ".tvsim-new/disk")
    assert "  no bank" in ok(t("bank", "list")).splitlines() and left() == [], left()

    # A file of the state's disk is the machine's, never replaced by the
    # one as built, even cut short (as by a build that copied in place):
    # the play that cannot start its synthesizer names the reset.
    kts = os.path.join(state, "disk", "WINNT", "system32", "DEFAULT.KTS")
    with open(kts, "r+b") as f:
        f.truncate(os.path.getsize(kts) // 2)
    one_line(t("play-midi", song(os.path.join(scratch, "whole.mid")), os.path.join(scratch, "whole.wav")),
             "tvsim reset copies it from there")
    assert os.path.getsize(kts) == os.path.getsize(os.path.join(source, "machines", "default", "disk", "WINNT",
                                                                "system32", "DEFAULT.KTS")) // 2

    # Loaded twice, and from the state's own copy: nothing kept beside it.
    ok(t("bank", "load", sine))
    ok(t("bank", "load", os.path.join(state, "disk", "BANKS", "sine.sf2")))
    assert sorted(os.listdir(os.path.join(state, "disk", "BANKS"))) == ["sine.sf2"], os.listdir(state + "/disk/BANKS")


def stopped(t, args, hold, sig, scratch):
    """tvsim held at its gate (TVSIM_HOLD_AT_PROGRESS: its first progress
    line, "shutdown" or "end"), then sent sig; its temporary folder is below scratch
    (a SIGKILL leaves the run's scratch folder there)."""
    p = subprocess.Popen(t.cmd + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(t.env, TVSIM_HOLD_AT_PROGRESS=hold, TMPDIR=tempfile.mkdtemp(dir=scratch)),
                         start_new_session=True)
    try:
        want = "tvsim: held at the " + hold if hold in ("end", "shutdown") else " events ("
        lines = []
        while not lines or want not in lines[-1]:
            line = p.stderr.readline()
            assert line, (args, hold, "no hold", lines)
            lines.append(line.strip())
        os.killpg(p.pid, sig)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode in (128 + sig, -sig), (args, hold, sig, p.returncode)


def test_a_signal_keeps_the_banks(t, data, scratch, source):
    """A play-midi stopped at any point leaves the bank loaded listed:
    killed while it plays, stopped once it has saved. At shutdown the bank
    manager rewrites settings.wtm, then copies it to settingsbkup.wtm, each
    in place: a stop meanwhile leaves one of them cut short and the other
    whole. The next command keeps that file as it is (it is the machine's,
    not a copy of the machine as built, which has no bank) and the bank
    manager, reading it as damaged, reads the other. A stop that comes as
    the machine shuts down ends the run once both are saved."""
    mid = song(os.path.join(scratch, "stopped.mid"))
    out_wav = os.path.join(scratch, "stopped.wav")
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    sine = [["0", "0", "Sine"]]
    for hold, sig in (("1", signal.SIGKILL), ("end", signal.SIGTERM)):
        stopped(t, ["play-midi", mid, out_wav], hold, sig, scratch)
        assert banks_listed(ok(t("bank", "list"))) == sine, (hold, sig)

    system = os.path.join(t.state, "default", "disk", "WINNT", "system32")

    def read(name):
        with open(os.path.join(system, name), "rb") as f:
            return f.read()

    files = {name: read(name) for name in ("settings.wtm", "settingsbkup.wtm")}
    size = len(files["settings.wtm"])
    built = os.path.getsize(os.path.join(source, "machines", "default", "disk", "WINNT", "system32", "settings.wtm"))
    assert files["settingsbkup.wtm"] == files["settings.wtm"] and size > built, (size, built)

    # A stop as the machine shuts down waits for its saves: with the backup
    # left empty by an earlier stop, one in the middle of the rewrite of
    # settings.wtm would leave neither file whole.
    with open(os.path.join(system, "settingsbkup.wtm"), "wb"):
        pass
    stopped(t, ["play-midi", mid, out_wav], "shutdown", signal.SIGTERM, scratch)
    assert read("settings.wtm") == read("settingsbkup.wtm") and len(read("settings.wtm")) == size, "saves cut"

    def cut(name, length):
        for each, whole in files.items():
            with open(os.path.join(system, each), "wb") as f:
                f.write(whole[:length] if each == name else whole)

    # Empty, the magic alone (both a first part of the file as built too),
    # the header, after each whole list (what remains reads as a file of
    # fewer lists but for the size its header gives), half, all but a byte;
    # the backup empty.
    ends, at = [], 12
    while at < size:
        at += 8 + struct.unpack_from("<I", files["settings.wtm"], at + 4)[0]
        ends.append(at)
    assert ends[-1] == size and len(ends) > 2, ends
    lengths = [0, 4, 12] + ends[:-1] + [size // 2, size - 1]
    for name, length in [("settings.wtm", n) for n in lengths] + [("settingsbkup.wtm", 0)]:
        cut(name, length)
        assert banks_listed(ok(t("bank", "list"))) == sine, (name, length)
        assert read(name) == files[name][:length], (name, length, "replaced")
    # The next play plays the bank and writes both files whole again.
    cut("settings.wtm", 0)
    assert "on the card's synthesizer" in ok(t("play-midi", mid, out_wav))
    saved = read("settings.wtm")
    assert saved == read("settingsbkup.wtm") and struct.unpack_from("<I", saved, 4)[0] == len(saved) - 8 > built
    assert banks_listed(ok(t("bank", "list"))) == sine


def test_every_bank_listed(t, data, scratch):
    """A DLS bank and an SF2 bank under two names: three banks, each listed,
    however the bank words they serve overlap. A file loaded again replaces
    the bank it loaded before: three still, and an edited file's bank in
    place of the old one (sine.sf2's one preset under made.sf2's name)."""
    ok(t("bank", "load", os.path.join(data, "made.dls")))
    ok(t("bank", "load", os.path.join(data, "made.sf2")))
    again = os.path.join(scratch, "again")
    os.makedirs(again, exist_ok=True)
    shutil.copy(os.path.join(data, "made.sf2"), os.path.join(again, "other.sf2"))
    out = ok(t("bank", "load", os.path.join(again, "other.sf2")))
    listed = banks_of(ok(t("bank", "list")))
    assert len(listed) == 3, (out, listed)
    ok(t("bank", "load", os.path.join(data, "made.sf2")))
    assert banks_of(ok(t("bank", "list"))) == listed
    shutil.copy(os.path.join(data, "sine.sf2"), os.path.join(again, "made.sf2"))
    out = ok(t("bank", "load", os.path.join(again, "made.sf2")))
    assert "C:\\BANKS\\made.sf2 (loaded from %s): 1 preset" % os.path.join(again, "made.sf2") in out, out
    now = ok(t("bank", "list"))
    assert len(banks_of(now)) == 3 and ["0", "0", "Sine"] in banks_listed(now), now
    assert len([b for b in banks_of(now) if b.endswith(": 1 preset")]) == 1, now


def test_folders_tvsim_did_not_make(t, run32, program, source, scratch):
    """A state folder carries tvsim's mark: a folder of the user's that has
    a machine's name (default/, win9x/) is neither used nor removed: every
    command that would is refused with one line, and the user's files stay;
    one beside it named as a change's once was (default.new/, default.old/)
    is left alone, in no reset's way. A state an earlier tvsim made (its
    disk and output folders only, its lock file beside it) is taken and
    marked; one that holds anything else is not; one whose making was cut
    short before its mark was in place is taken away."""
    def user_folder(root, name):
        os.makedirs(os.path.join(root, name, "disk", "WINNT", "system32"), exist_ok=True)
        with open(os.path.join(root, name, "notes.txt"), "w") as f:
            f.write("the user's")

    mine = os.path.join(scratch, "mine")
    for name in ("default", "win9x"):
        user_folder(mine, name)
    with open(os.path.join(mine, "default.lock"), "w"):
        pass
    user = Tvsim(run32, program, mine)
    before = tree(mine)
    for args in (["reset"], ["reset", "win9x"], ["bank", "list"], ["run"],
                 ["play-midi", song(os.path.join(scratch, "u.mid")), os.path.join(scratch, "u.wav")]):
        machine = args[1] if args[:1] == ["reset"] and len(args) > 1 else "default"
        one_line(user(*args), "tvsim: %s: a folder tvsim did not make" % os.path.join(mine, machine))
    assert tree(mine) == before and not os.path.exists(os.path.join(scratch, "u.wav"))

    # Beside a state of tvsim's: a folder of the user's named as a change's
    # once was.
    ok(t("bank", "list"))
    assert os.path.isfile(os.path.join(t.state, "default", "tvsim-state")), os.listdir(t.state + "/default")
    for name in ("default.new", "default.old"):
        user_folder(t.state, name)
        kept = tree(os.path.join(t.state, name))
        ok(t("bank", "list"))
        ok(t("reset"))
        assert tree(os.path.join(t.state, name)) == kept
        shutil.rmtree(os.path.join(t.state, name))
    # A state's making cut short at its start (its mark not yet in place):
    # the next command takes it away.
    os.makedirs(os.path.join(t.state, "default.tvsim-new"))
    open(os.path.join(t.state, "default.tvsim-new", "tvsim-state.tvsim-part"), "w").close()
    ok(t("bank", "list"))
    assert not os.path.exists(os.path.join(t.state, "default.tvsim-new"))
    ok(t("reset"))

    # Made by an earlier tvsim: taken (marked); with a file of the user's in
    # it, refused.
    earlier = Tvsim(run32, program, os.path.join(scratch, "earlier"))
    ok(earlier("bank", "load", os.path.join(source, "tests", "data", "wtman", "sine.sf2")))
    ok(earlier("run"))
    os.remove(os.path.join(earlier.state, "default", "tvsim-state"))
    assert sorted(os.listdir(os.path.join(earlier.state, "default"))) == ["disk", "output"]
    banks = banks_listed(ok(earlier("bank", "list")))
    assert banks == [["0", "0", "Sine"]] and os.path.isfile(os.path.join(earlier.state, "default", "tvsim-state"))
    os.remove(os.path.join(earlier.state, "default", "tvsim-state"))
    with open(os.path.join(earlier.state, "default", "notes.txt"), "w") as f:
        f.write("the user's")
    one_line(earlier("reset"), "a folder tvsim did not make")
    assert os.path.exists(os.path.join(earlier.state, "default", "disk", "BANKS", "sine.sf2"))

    # Nothing but an output folder beside a lock: no disk, so not a state.
    bare = Tvsim(run32, program, os.path.join(scratch, "bare"))
    os.makedirs(os.path.join(bare.state, "default", "output"))
    open(os.path.join(bare.state, "default.lock"), "w").close()
    one_line(bare("bank", "list"), "tvsim: %s: a folder tvsim did not make" % os.path.join(bare.state, "default"))
    assert os.listdir(os.path.join(bare.state, "default")) == ["output"]

    # A mark that is not whole is named as damaged, and the folder is
    # neither used nor removed.
    mark = os.path.join(t.state, "default", "tvsim-state")
    with open(mark, "rb") as f:
        whole = f.read()
    for text, why in ((b"", "empty"), (whole[:-1], "not what tvsim writes there"),
                      (whole + b"x", "not what tvsim writes there"), (None, "not a regular file")):
        os.remove(mark)
        if text is None:
            os.mkfifo(mark)
        else:
            with open(mark, "wb") as f:
                f.write(text)
        kept = tree(t.state)
        for args in (["bank", "list"], ["reset"]):
            one_line(t(*args, timeout=120), "tvsim: %s: its tvsim-state file, tvsim's mark, is damaged (%s); tvsim "
                     "neither uses nor removes the folder" % (os.path.join(t.state, "default"), why))
        assert tree(t.state) == kept, text
    os.remove(mark)
    with open(mark, "wb") as f:
        f.write(whole)
    ok(t("bank", "list"))


def locks_waiting(path):
    """The processes /proc/locks shows blocked on the lock of path's file."""
    st = os.stat(path)
    waiting = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "->" and fields[6].split(":")[-1] == str(st.st_ino):
                waiting.append(int(fields[5]))
    return waiting


def test_a_command_waits_for_the_lock(t):
    """A command that finds the state held waits a while for the lock (the
    worker of a command killed a moment before still holds it while it
    ends): the test holds the lock until the command waits for it (blocked
    on it, as /proc/locks shows), then lets it go, and the command runs.
    (How long it would wait is not measured here: a moment on a loaded
    machine is no proof.)"""
    ok(t("bank", "list"))
    lock_path = os.path.join(t.state, "default.lock")
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        p = subprocess.Popen(t.cmd + ["bank", "list"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=t.env)
        try:
            while not locks_waiting(lock_path):
                assert p.poll() is None, ("did not wait for the lock", p.communicate())
                time.sleep(0.005)
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=500)
    assert p.returncode == 0 and "  no bank" in out.splitlines(), (p.returncode, out, err)


def held_at_shutdown(t, args, scratch):
    """tvsim started and held at its gate as it shuts the machine down."""
    p = subprocess.Popen(t.cmd + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(t.env, TVSIM_HOLD_AT_PROGRESS="shutdown", TMPDIR=tempfile.mkdtemp(dir=scratch)),
                         start_new_session=True)
    lines = []
    while not lines or "tvsim: held at the shutdown" not in lines[-1]:
        line = p.stderr.readline()
        assert line, (args, "no hold", lines)
        lines.append(line.strip())
    return p


def test_an_ended_load_leaves_the_next_alone(t, data, scratch):
    """A bank load whose worker is killed leaves its copy of the disk
    (disk.new, inside the state) to the next command, which takes it away
    under the state's lock: its supervisor, which ends after the worker and
    the lock are gone, removes nothing there. Held here: the first load's
    supervisor stopped while its worker is killed and a second load stages
    its own copy, then let go."""
    ok(t("bank", "list"))
    staged = os.path.join(t.state, "default", "disk.new")
    started = []
    try:
        first = held_at_shutdown(t, ["bank", "load", os.path.join(data, "sine.sf2")], scratch)
        started.append(first)
        worker, _ = run_children(first.pid)
        os.kill(first.pid, signal.SIGSTOP)
        kill_ended(worker, signal.SIGKILL)
        second = held_at_shutdown(t, ["bank", "load", os.path.join(data, "made.sf2")], scratch)
        started.append(second)
        assert os.path.isdir(staged)
        os.kill(first.pid, signal.SIGCONT)
        first.communicate(timeout=120)
        assert os.path.isdir(staged), "the first load's supervisor removed the second's copy"
        os.killpg(second.pid, signal.SIGTERM)
        second.communicate(timeout=120)
        assert second.returncode in (128 + signal.SIGTERM, -signal.SIGTERM), second.returncode
    finally:
        for p in started:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
    # The second load, stopped as it shut down, may have put its change in
    # place before the signal ended it; either way the state lists whole.
    ok(t("bank", "list"))
    assert not os.path.exists(staged)


def limited(n):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))


def test_a_listing_copies_nothing(t, data, scratch):
    """A listing runs on the state's disk and changes nothing there (its
    shutdown saves nothing): it lists under a file-size limit smaller than
    the disk's files. A load copies the disk to stage its change: past that
    limit it fails naming the reason, and leaves no copy behind."""
    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "load", sine))
    before = tree(t.state)
    r = t("bank", "list", preexec_fn=limited(1 << 20))
    assert banks_listed(ok(r)) == [["0", "0", "Sine"]]
    line = one_line(t("bank", "load", sine, preexec_fn=limited(1 << 20)), "cannot copy the machine's disk to %s: " %
                    os.path.join(t.state, "default", "disk.new"))
    assert line.endswith(": File too large"), line
    assert not os.path.exists(os.path.join(t.state, "default", "disk.new"))
    assert tree(t.state) == before


def test_a_copy_that_fails_makes_no_state(t, data, source):
    """A state is made, or added to, whole or not at all: past a file-size
    limit smaller than DEFAULT.KTS its copy fails, and the command stops
    there and says so in one line (exit 1), leaving nothing it made: no
    state where there was none, the state as it was after a reset, no part
    of DEFAULT.KTS where it is added to a state made without it. Without
    the limit the next command makes the state whole."""
    state = os.path.join(t.state, "default")
    kts = os.path.join("disk", "WINNT", "system32", "DEFAULT.KTS")
    size = os.path.getsize(os.path.join(source, "machines", "default", kts))
    small = limited(size // 2)
    line = one_line(t("bank", "list", preexec_fn=small), "tvsim: cannot make the machine's disk in %s: " %
                    os.path.join(state + ".tvsim-new", "disk"))
    assert line.endswith(": File too large"), line
    assert os.listdir(t.state) == ["default.lock"], os.listdir(t.state)
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    for args, where, change in ((["reset"], state + ".tvsim-new", None),
                                (["bank", "list"], state, lambda: os.remove(os.path.join(state, kts)))):
        if change:
            change()
        before = tree(t.state)
        line = one_line(t(*args, preexec_fn=small), "tvsim: cannot make the machine's disk in %s: " %
                        os.path.join(where, "disk"))
        assert line.endswith(": File too large") and tree(t.state) == before, (args, line)
    assert banks_listed(ok(t("bank", "list"))) == [["0", "0", "Sine"]]
    assert os.path.getsize(os.path.join(state, kts)) == size


def namespaced(script, env, args=()):
    """The shell script run as root of a user and mount namespace of its
    own, whose mounts go with it, with args as its $@; None where none can
    be made."""
    try:
        r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh"] + list(args),
                           capture_output=True, text=True, timeout=500, env=env)
    except FileNotFoundError:
        return None
    return None if r.returncode == 99 or r.stderr.startswith("unshare:") else r


# Runs $@ with the folder $RO read-only (a bind mount of itself).
READ_ONLY = 'mount --bind "$RO" "$RO" && mount -o remount,bind,ro "$RO" || exit 99\nexec "$@"'


def test_a_full_or_read_only_state(t, data, scratch):
    """On a full disk (a tmpfs of 3 MB, smaller than the machine's disk)
    the state's making fails with the system's reason, in one line, and
    leaves nothing but the lock; on a read-only state a load, which copies
    the state's disk beside it, and a run, which writes the card's files
    there, say the state is read-only."""
    small = os.path.join(scratch, "small")
    os.makedirs(small)
    r = namespaced('mount -t tmpfs -o size=3m tmpfs "$TVSIM_STATE" || exit 99\n'
                   'sh "$RUN32" "$TVSIM" bank list; echo "exit $?"; ls -A "$TVSIM_STATE"',
                   dict(t.env, TVSIM_STATE=small, RUN32=t.cmd[1], TVSIM=t.cmd[2]))
    if r is None:
        return print("a full or read-only state: skipped (no user and mount namespace here)")
    assert r.stdout.splitlines() == ["exit 1", "default.lock"], (r.stdout, r.stderr)
    assert r.stderr.splitlines() == ["tvsim: cannot make the machine's disk in %s: No space left on device" %
                                     os.path.join(small, "default.tvsim-new", "disk")], r.stderr

    ok(t("bank", "list"))
    state = os.path.join(t.state, "default")
    before = tree(t.state)
    r = namespaced('mount --bind "$STATE" "$STATE" && mount -o remount,bind,ro "$STATE" || exit 99\n'
                   'exec sh "$RUN32" "$TVSIM" bank load "$BANK"',
                   dict(t.env, STATE=state, BANK=os.path.join(data, "sine.sf2"), RUN32=t.cmd[1], TVSIM=t.cmd[2]))
    assert r is not None
    one_line(r, "tvsim: cannot copy the machine's disk to %s: Read-only file system" % os.path.join(state, "disk.new"))
    assert tree(t.state) == before
    # run writes the card's files into the state's output folder: a
    # read-only one is named, not blamed on the sound check.
    ok(t("run"))
    r = namespaced('mount --bind "$STATE" "$STATE" && mount -o remount,bind,ro "$STATE" || exit 99\n'
                   'exec sh "$RUN32" "$TVSIM" run',
                   dict(t.env, STATE=state, RUN32=t.cmd[1], TVSIM=t.cmd[2]))
    assert r is not None
    one_line(r, "tvsim: %s: the card's output cannot be written there: Read-only file system" %
             os.path.join(state, "output"))


# As root, a command runs without the privileges that pass over file
# permissions: files of another owner are read as that owner's.
OWNER_ONLY = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]


def give(folder, uid, gid):
    """folder and everything in it given to uid and gid."""
    for root, dirs, files in os.walk(folder):
        for each in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(each, uid, gid)


def test_a_read_only_state(t, data, scratch):
    """A state its user cannot write, the lock file's folder too: made
    read-only by a bind mount, or by its permissions for another user
    (root ignores them). What only reads runs, and leaves the state as it
    was: bank list lists the bank loaded, play-midi plays it, or a bank of
    its own. What must write says why in one line, naming the step that
    fails: bank load, which copies the disk beside it, run, which writes the
    card's files into the state, and reset, which makes the new state
    beside it. The lock still keeps commands apart: a reader waits for the
    lock another process holds, and a writer for a reader's (held at its
    first progress line); a lock file there that the reader cannot open is
    named, never passed over. Where the lock file is missing and cannot be
    made, a reader runs without it, unless it could write the state folder.
    Another user is uid 65534 where that user can reach the build; where
    it cannot (a clone in a folder only its owner may enter), the state is
    given to uid 65534 and read as root without the privileges that pass
    over permissions."""
    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "load", sine))
    state = os.path.join(t.state, "default")
    lock_path = t.state + "/default.lock"
    mid = song(os.path.join(scratch, "ro.mid"))
    outputs = tempfile.mkdtemp(dir=scratch)  # the other user writes there too
    os.chmod(outputs, 0o777)
    os.chmod(scratch, 0o755)
    wav = os.path.join(outputs, "ro.wav")
    env = dict(t.env, RO=t.state, TMPDIR=outputs)
    mounted = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", READ_ONLY, "sh"]
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # Each way: its command prefix, the reason a write fails, the owner the
    # state is given (None: kept) and the one a folder of the user's has.
    ways = []
    if namespaced(READ_ONLY, env, ["true"]) is not None:
        ways.append((mounted, "Read-only file system", None, None))
    else:
        print("a read-only mount of the state: skipped (no user and mount namespace here)")
    if os.geteuid() == 0 and shutil.which("setpriv"):
        r = subprocess.run(nobody + t.cmd + ["bank", "info", sine], capture_output=True, text=True, env=env,
                           timeout=500)
        if r.returncode == 0:
            ways.append((nobody, "Permission denied", None, (65534, 65534)))
        else:
            print("a state another user cannot write, as uid 65534: that user cannot run the build (%s); the state "
                  "given to uid 65534 instead, read as root without the privileges that pass over permissions" %
                  (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1])
            ways.append((OWNER_ONLY, "Permission denied", (65534, 65534), (os.geteuid(), os.getegid())))
    else:
        print("a state another user cannot write: skipped (the test cannot run as another user)")
    in_use = "tvsim: machine default is in use: another process holds the lock %s" % lock_path
    before = tree(t.state)
    for way, why, owner, user in ways:
        def run(*args):
            return subprocess.run(way + t.cmd + list(args), capture_output=True, text=True, env=env, timeout=500)

        if owner:
            give(t.state, *owner)
        for args, want in ((["bank", "list"], None),
                           (["play-midi", mid, wav], "on the card's synthesizer, on the banks tvsim bank list lists"),
                           (["play-midi", "--bank", sine, mid, wav], "on the card's synthesizer, on " + sine),
                           (["bank", "load", sine], "cannot copy the machine's disk to %s/disk.new: " % state),
                           (["run"], "%s/output: " % state),
                           (["reset"], "cannot make machine default's new state in %s: " % t.state)):
            r = run(*args)
            if want is None:
                assert banks_listed(ok(r)) == [["0", "0", "Sine"]], (why, r.stdout)
            elif args[0] == "play-midi":
                assert want in ok(r) and purity(wav) > 0.999, (why, args, r.stdout)
                os.remove(wav)
            else:
                one_line(r, "tvsim: " + want + why)
        assert tree(t.state) == before, why

        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            one_line(run("bank", "list"), in_use)
        p = subprocess.Popen(way + t.cmd + ["play-midi", mid, wav], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(env, TVSIM_HOLD_AT_PROGRESS="1"), start_new_session=True)
        try:
            lines = [""]
            while " events (" not in lines[-1]:
                lines.append(p.stderr.readline())
                assert lines[-1], (why, "no hold", lines)
            one_line(t("bank", "load", sine), in_use)
            os.killpg(p.pid, signal.SIGTERM)
            p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        assert tree(t.state) == before, why

        if user:
            # A lock file there that the reader may not open is no missing one.
            os.chmod(lock_path, 0o600)
            one_line(run("bank", "list"), "tvsim: %s: Permission denied" % lock_path)
            os.chmod(lock_path, 0o644)
        os.remove(lock_path)
        assert banks_listed(ok(run("bank", "list"))) == [["0", "0", "Sine"]], why
        one_line(run("bank", "load", sine), "tvsim: cannot copy the machine's disk to %s/disk.new: %s" % (state, why))
        assert not os.path.exists(lock_path), why
        if user:
            # A state folder the user may write is never used without its lock.
            os.chown(state, *user)
            one_line(run("bank", "list"), "tvsim: %s: Permission denied" % lock_path)
            os.chown(state, *(owner or (0, 0)))
        open(lock_path, "w").close()
        if owner:
            give(t.state, os.geteuid(), os.getegid())


def test_a_state_apart_from_the_descriptions(t, source, scratch):
    """A state folder in a machine description (TVSIM_STATE set to its disk
    folder, to machines/ itself, through a link or a bind mount of it, or
    to the disk folder of a machine given by path) or
    holding one (a machine folder of one's own in a marked folder that is
    its state, through a link) is refused in one line before anything is
    written: no lock file, no copy; so is one in a bind mount of a folder
    that a walk of the description finds past one it cannot read. The
    checkout's machines/ is made read-only for the commands where a mount
    can be made, so that a command that would write there fails instead."""
    machines = os.path.realpath(os.path.join(source, "machines"))
    disk = os.path.join(machines, "default", "disk")
    link, alias, mine = (os.path.join(os.path.realpath(scratch), n) for n in ("link", "alias", "apart"))
    os.symlink(disk, link)
    os.makedirs(alias)
    shutil.copytree(os.path.join(machines, "default"), os.path.join(mine, "mine"))
    ok(t("bank", "list"))
    shutil.copy(os.path.join(t.state, "default", "tvsim-state"), mine)  # marked as a state
    key = 2166136261  # its state's key: its name and a hash (FNV-1a) of its path
    for c in os.fsencode(os.path.join(mine, "mine")):
        key = ((key ^ c) * 16777619) & 0xFFFFFFFF
    os.symlink(mine, os.path.join(t.state, "mine-%08x" % key))
    kept = tree(machines), tree(mine), sorted(os.listdir(t.state))
    protect = 'mount --bind "$DISK" "$ALIAS" || exit 99\n' + READ_ONLY
    env = dict(t.env, RO=machines, DISK=disk, ALIAS=alias)
    mounts = namespaced(protect, env, ["true"]) is not None
    if not mounts:
        print("a state in a bind mount of a description: skipped (no user and mount namespace here)")
    in_desc = "is in %s, a folder of the machines' descriptions"
    for root, given, where in ((disk, [], in_desc % disk),
                               (os.path.join(machines, "default"), [], in_desc % os.path.join(machines, "default")),
                               (machines, [], "is %s, a folder of the machines' descriptions" %
                                os.path.join(machines, "default")),
                               (link, [], in_desc % disk),
                               (alias, [], in_desc % disk),
                               (t.state, [os.path.join(mine, "mine")],
                                "holds %s, machine mine's description" % os.path.join(mine, "mine")),
                               (os.path.join(mine, "mine", "disk"), [os.path.join(mine, "mine")],
                                "is in %s, a folder of machine mine's description" % os.path.join(mine, "mine", "disk"))):
        if root == alias and not mounts:
            continue
        for verb in ("reset", "run"):
            args = t.cmd + [verb] + given
            env["TVSIM_STATE"] = root
            r = namespaced(protect, env, args) if mounts else subprocess.run(
                args, capture_output=True, text=True, env=env, timeout=500)
            state = os.path.join(root, "mine-%08x" % key if given else "default")
            one_line(r, "tvsim: %s: %s; a machine's state is kept apart from the descriptions it is made from: set "
                     "TVSIM_STATE to another folder" % (state, where))
    assert (tree(machines), tree(mine), sorted(os.listdir(t.state))) == kept

    # A folder of a description that its user cannot read is passed over,
    # and what lies past it is still known: a state in a bind mount of a
    # folder walked after it is refused as well (run without the privileges
    # that pass over permissions).
    if not mounts:
        return print("a state past a folder that does not read: skipped (no user and mount namespace here)")
    past, beyond = os.path.join(mine, "mine", "past"), os.path.join(os.path.realpath(scratch), "beyond")
    for folder in (os.path.join(past, "a"), os.path.join(past, "b"), beyond):
        os.makedirs(folder)
    unread, bound = (os.path.join(past, n) for n in os.listdir(past))  # in the order a walk finds them
    os.chmod(unread, 0)
    r = namespaced('mount --bind "$BOUND" "$TVSIM_STATE" || exit 99\nexec "$@"',
                   dict(t.env, BOUND=bound, TVSIM_STATE=beyond), OWNER_ONLY + t.cmd + ["run", os.path.join(mine, "mine")])
    os.chmod(unread, 0o755)
    one_line(r, "tvsim: %s: is in %s, a folder of machine mine's description" % (
        os.path.join(beyond, "mine-%08x" % key), bound))
    assert os.listdir(bound) == [], os.listdir(bound)


def test_files_that_are_not_regular(t, data, scratch):
    """A FIFO on the state's disk is never opened (its open waits for a
    writer that never comes): every command that reads the disk names it
    in one line, exit 1, and a reset makes the state again."""
    mid, out = song(os.path.join(scratch, "fifo.mid")), os.path.join(scratch, "fifo.wav")
    sine = os.path.join(data, "sine.sf2")
    ok(t("bank", "list"))
    system = os.path.join(t.state, "default", "disk", "WINNT", "system32")
    every = (["bank", "list"], ["bank", "load", sine], ["play-midi", mid, out], ["play-midi", "--bank", sine, mid, out],
             ["run"])
    for name, verbs in (("settings.wtm", every), ("DEFAULT.KTS", every[:1])):
        path = os.path.join(system, name)
        os.replace(path, path + ".kept")
        os.mkfifo(path)
        for args in verbs:
            one_line(t(*args, timeout=120), "%s is a FIFO, not a regular file (the machine reads only regular files "
                     "on its disk)" % path)
        os.remove(path)
        os.replace(path + ".kept", path)
    os.mkfifo(os.path.join(t.state, "default", "disk", "BANKS", "pipe"))
    ok(t("reset"))
    assert "  no bank" in ok(t("bank", "list")).splitlines()
    assert not os.path.exists(out)


def test_too_many_open_files(t, program):
    """Under a small limit of open files (run without the shell of
    scripts/run32, which needs more) a command runs or says the system's
    reason in one line; a state of tvsim's is never taken for a folder of
    the user's, and stays as it was."""
    ok(t("bank", "list"))
    before = tree(t.state)
    for files in range(3, 33):
        r = t("bank", "list", cmd=addresslimit.command(program),
              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        if r.returncode == 0:
            break
        # The emulator's loader (127) or the sanitizer build's runtime,
        # starting before the program, may fail for want of a file first:
        # tvsim never ran.
        if r.returncode != 127 and not r.stderr.startswith("AddressSanitizer: CHECK failed"):
            one_line(r, "Too many open files")
    assert r.returncode == 0 and tree(t.state) == before, (files, r.stderr)


def test_names_holding_a_newline(t, scratch, source):
    """A machine folder whose path holds a newline is named on one line, in
    quotes with C escapes, by run and reset: one that is not there, one
    that is not a machine folder, one whose state another process holds."""
    missing, empty, machine = (os.path.join(scratch, n) for n in ("no\nsuch", "not a\nmachine", "new\nline"))
    os.makedirs(empty)
    shutil.copytree(os.path.join(source, "machines", "default"), machine)
    ok(t("reset", machine))
    (lock_path,) = [os.path.join(t.state, n) for n in os.listdir(t.state) if n.endswith(".lock")]

    def shown(path):
        return '"%s"' % path.replace("\n", "\\n")

    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for given, said in ((missing, "tvsim: %s: no such machine folder" % shown(missing)),
                            (empty, "tvsim: %s: not a machine folder" % shown(empty)),
                            (machine, "the lock %s on its state" % shown(lock_path))):
            for verb in ("run", "reset"):
                one_line(t(verb, given), said)


def test_settings_that_do_not_read(t, data):
    """Both settings files damaged: the bank manager starts without the
    banks they list, and says so in one line (the listing still succeeds);
    the listing leaves them as they were."""
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    system = os.path.join(t.state, "default", "disk", "WINNT", "system32")
    for name in ("settings.wtm", "settingsbkup.wtm"):
        with open(os.path.join(system, name), "r+b") as f:
            f.truncate(12)
    before = tree(t.state)
    r = t("bank", "list")
    assert r.returncode == 0 and "  no bank" in r.stdout.splitlines(), (r.stdout, r.stderr)
    assert r.stderr.splitlines() == [
        "tvsim: the bank manager: neither settings.wtm nor settingsbkup.wtm reads: the banks they list are not "
        "loaded, though their files are still on the disk, and the next save of the settings drops them"], r.stderr
    assert tree(t.state) == before
    ok(t("reset"))
    assert t("bank", "list").stderr == ""


def test_no_room_for_the_machine(run32, program):
    """In an address space too small for the machine a command says so in
    one line and exits 1, not with a bug check or an abort: at 60 MB the
    program and its libraries fit, the 32 MB the machine reserves for its
    user programs do not; at 36 MB (under emulation) not even the stack of
    the machine's first thread does."""
    if addresslimit.sanitized(program):
        return print("no room for the machine: skipped (a sanitizer's shadow needs far more)")
    emulated = addresslimit.emulated(program)
    for mb, want in ((60, "the machine's memory could not be reserved (32 MB of address space for its user programs"),
                     (36, "a thread's stack" if emulated else "")):
        line = one_line(addresslimit.run(run32, program, ["bank", "list"], mb << 20), want)
        assert "the process needs more memory than it may have (ulimit -v)" in line, (mb, line)


def test_a_change_whose_report_is_not_written(t, data):
    """A bank load and a reset whose report standard output cannot take (a
    full output, /dev/full): exit 1 with one line that names the change made
    all the same, as an interrupted run's line does (it said only "No space
    left on device"), and the state keeps it."""
    sine = os.path.join(data, "sine.sf2")
    full = ["sh", "-c", 'exec "$@" >/dev/full', "sh"] + t.cmd
    for args, changed, listed in ((["bank", "load", sine], "the bank %s was loaded" % sine, [["0", "0", "Sine"]]),
                                  (["reset"], "machine default's state was reset", [])):
        r = t(*args, cmd=full)
        assert (r.returncode, r.stderr) == (1, "tvsim: standard output: No space left on device (%s before)\n" %
                                            changed), (args, r.returncode, r.stderr)
        assert banks_listed(ok(t("bank", "list"))) == listed, args


def is_progress(line):
    return line.endswith("%)") and " of " in line


def test_short_of_memory(program, shim, scratch):
    """Runs in which every allocation of a size or more is refused (the
    preloaded heaplimit.c), from 4 MB (the block of the machine's pool that
    the software synthesizer's General MIDI set takes) down to 64 KB (where
    the harness's own remover still has what it needs): each verb that boots
    the machine runs, or ends with one line that says memory was short and
    exit 1, never by a signal (an allocation that failed on any thread,
    std::bad_alloc, ended it by SIGABRT), and leaves nothing in TMPDIR nor
    beside OUT. The software synthesizer that does not start for want of
    the machine's pool says so (it said "does not start (1)")."""
    if addresslimit.sanitized(program):
        return print("short of memory: skipped (a sanitizer's allocator comes before any other)")
    here = os.path.join(scratch, "short")
    os.makedirs(here)
    mid = song(os.path.join(here, "short.mid"))
    script = os.path.join(here, "note.dos")
    with open(script, "w") as f:  # a note on the MPU-401
        f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
    env = dict(os.environ, TVSIM_STATE=os.path.join(here, "state"))
    said = []
    verbs = (["run"], ["openal-demo"], ["play-midi", mid], ["dos", script])
    for n, (args, limit) in enumerate((a, limit) for a in verbs for limit in (4 << 20, 1 << 20, 256 << 10, 64 << 10)):
        tmp, outs = os.path.join(here, "tmp%d" % n), os.path.join(here, "out%d" % n)
        os.makedirs(tmp)
        os.makedirs(outs)
        out = [os.path.join(outs, "out")] if args[0] != "run" else []
        r = addresslimit.heap_limited(program, shim, limit, args + out, dict(env, TMPDIR=tmp))
        lines = [line for line in r.stderr.splitlines() if not is_progress(line)]
        assert r.returncode in (0, 1) and (lines == []) == (r.returncode == 0), (args, limit, r.returncode, r.stderr)
        assert not lines or (len(lines) == 1 and lines[0].startswith("tvsim: ") and "memory" in lines[0]), \
            (args, limit, r.stderr)
        assert os.listdir(tmp) == [] and os.listdir(outs) == (["out"] if r.returncode == 0 and out else []), \
            (args, limit, os.listdir(tmp), os.listdir(outs))
        said += lines
    assert any(line.startswith("tvsim: the software synthesizer does not start: the machine's memory could not be "
                               "reserved (") for line in said), said
    assert any("the machine's memory could not be reserved (a block of the program's heap" in line for line in said), \
        said


def test_refused_from_the_start(program, shim, scratch):
    """`tvsim --help` with each allocation of the run refused in turn (the
    preloaded heaplimit.c counts them from the process's start, the C++
    runtime's and the libraries' initializers before main included), alone
    and with every later one: the help whole, exit 0, or one line and exit 1,
    never a signal. (An object of the program's made before main allocated,
    and its refusal ended the process by SIGABRT before the handler that
    says memory was short was in place; so did the first allocations of
    main, and a refusal thrown inside std::call_once.)"""
    if addresslimit.sanitized(program):
        return print("refused from the start: skipped (a sanitizer's allocator comes before any other)")
    counts = os.path.join(scratch, "allocations")
    with open(counts, "wb") as f:
        f.write(b"\0" * 4)
    whole = addresslimit.preloaded(program, shim, {"HEAPLIMIT_COUNTS": counts}, ["--help"], os.environ)
    assert whole.returncode == 0 and whole.stdout.startswith("usage: tvsim"), (whole.returncode, whole.stderr)
    with open(counts, "rb") as f:
        made = struct.unpack("<I", f.read(4))[0]
    assert made > 0, made
    for n in range(1, made + 2):
        for form in (str(n), "%d+" % n):
            r = addresslimit.preloaded(program, shim, {"HEAPLIMIT_REFUSE": form}, ["--help"], os.environ)
            lines = r.stderr.splitlines()
            assert (r.returncode, r.stdout, r.stderr) == (0, whole.stdout, "") or (
                r.returncode == 1 and len(lines) == 1 and lines[0].startswith("tvsim: ")), (form, r.returncode,
                                                                                            r.stderr)


COUNTED = re.compile(r"^tvsim: low-resources simulation: (\d+) allocations counted, (\d+) refused$")


def test_low_resources_lines(program, source, scratch):
    """Runs whose machine is refused one allocation by the low-resources
    simulation (TVSIM_LOW_RESOURCES=N, N scanned up from 1, or down from a
    `count` run's count, until the run fails at the step a case names):
    each run that fails says in its one line (never a script's, "SCRIPT:N:
    ...") the step that failed and then that the machine's memory could not
    be had, refused by the simulation, never a limit (ulimit) nor another
    cause alone: the audio driver's image refused was "not a driver image
    of this machine", the OS services' "no Wave subdevice", a driver's
    image refused sent the user to the build, a VxD's "did not load", the
    bank manager's "does not answer", with no word of memory; the legacy
    card emulation's start short of memory was dos's "SCRIPT:2: HARBOR is
    not set" and run's success, its VxD refused "a listed VxD did not
    load". Every run, failed or not, ends with the simulation's line; a
    `count` run that succeeds too, and a value of no form refuses to
    start."""
    here = os.path.join(scratch, "lowres")
    os.makedirs(here)
    tone = os.path.join(here, "tone.wav")
    with wave.open(tone, "wb") as w:  # 0.1 s at one level, stereo
        w.setparams((2, 2, RATE, 0, "NONE", "not compressed"))
        w.writeframes(struct.pack("<2h", 8000, 8000) * 4800)
    image = os.path.getsize(os.path.join(os.path.dirname(program), "..", "..", "images", "tvaudnt.sys"))
    dos = os.path.join(source, "tests", "data", "dos", "game.dos")
    sine = os.path.join(source, "tests", "data", "wtman", "sine.sf2")
    runs = [0]

    def run(args, value):
        runs[0] += 1
        folder = os.path.join(here, "run%d" % runs[0])
        os.makedirs(os.path.join(folder, "tmp"))
        env = dict(os.environ, TVSIM_LOW_RESOURCES=value, TMPDIR=os.path.join(folder, "tmp"),
                   TVSIM_STATE=os.path.join(folder, "state"))
        argv = [a.replace("OUT", os.path.join(folder, "out")) for a in args]
        r = subprocess.run(addresslimit.command(program) + argv, capture_output=True, text=True, env=env,
                           timeout=300)
        lines = [line for line in r.stderr.splitlines() if not is_progress(line)]
        assert os.listdir(os.path.join(folder, "tmp")) == [], (args, value, os.listdir(os.path.join(folder, "tmp")))
        shutil.rmtree(folder)
        return r.returncode, lines

    for value, want in (("count", 0), ("7x", None)):
        rc, lines = run(["play", tone, "OUT"], value)
        if want is None:
            assert rc == 1 and lines == ['tvsim: TVSIM_LOW_RESOURCES is "7x": it takes N (refuse the Nth allocation of '
                                         'the machine), N+ (the Nth and every later one) or count (refuse none), N a '
                                         'whole number from 1'], (rc, lines)
        else:
            assert rc == 0 and len(lines) == 1 and COUNTED.match(lines[0]).group(2) == "0", (rc, lines)
    memory = ": the machine's memory could not be reserved ("
    cases = (
        (["play", tone, "OUT"], "machine default: the audio driver does not load, out of resources (status "
         "0xC000009A)" + memory + "%d bytes of the image tvaudnt.sys: refused by the low-resources simulation)" % image),
        (["play", tone, "OUT"], "(2 channels, 16-bit, 48000 Hz): the machine has no Wave subdevice (Windows error 2)"
         + memory),
        (["run"], "machine default: service TVTESTDRV did not load: out of resources (status 0xC000009A)" + memory),
        (["dos", dos, "OUT"], "machine win9x: a listed VxD did not load" + memory),
        (["bank", "load", sine], "the bank manager does not answer (\\\\.\\TVWTMNT)" + memory),
    )
    # The legacy card emulation's VxD and its start come last in the Windows
    # 9x machine's boot: those are scanned down from a `count` run's count.
    emulation = "machine win9x: devnode VIRTUAL\\ORVOQ7X_TH16EMULATION (Legacy card emulation)"
    last = (
        (["dos", dos, "OUT"], emulation + " did not start, out of memory" + memory),
        (["run", "win9x"], emulation + " did not start, out of memory" + memory),
        (["dos", dos, "OUT"], emulation + ": its driver tvth16.vxd did not load" + memory),
    )
    scans = [(args, step, range(1, 200)) for args, step in cases]
    for args, step in last:
        rc, lines = run(args, "count")
        assert rc == 0 and COUNTED.match(lines[-1]), (args, rc, lines)
        scans.append((args, step, range(int(COUNTED.match(lines[-1]).group(1)), 0, -1)))
    for args, step, ns in scans:
        for n in ns:
            rc, lines = run(args, str(n))
            counted = COUNTED.match(lines[-1]) if lines else None
            assert rc in (0, 1) and counted and counted.group(2) == "1", (args, n, rc, lines)
            failure = lines[:-1]
            assert (failure == []) == (rc == 0), (args, n, rc, lines)
            if failure:
                assert len(failure) == 1 and memory in failure[0] and failure[0].endswith(
                    ": refused by the low-resources simulation)") and "ulimit" not in failure[0], (args, n, lines)
                assert not failure[0].startswith("tvsim: %s:" % dos), (args, n, lines)  # no script line ran
            if failure and step in failure[0]:
                break
        else:
            assert False, (args, step, "no run failed at the step")


def test_out_of_processes(program, scratch):
    """Runs as users of the test's own whose limit of processes and threads
    (ulimit -u, RLIMIT_NPROC, which binds no process of root) goes from one
    up to what a run needs: each fails with one line that names that limit,
    exit 1, and leaves nothing in TMPDIR, until one runs. (A thread refused
    was "no room for a thread's stack", put down to the address-space limit,
    a process refused its error alone.) Under emulation the emulator starts
    a thread of its own in each process, and one it cannot start ends that
    process with the emulator's own lines ("qemu: ..."): such a run is the
    emulator's, passed over. Each limit runs as a user of its own: a
    refused run leaves its detached remover to process 1, which reaps it
    when it will, and until then it counts against its user's limit (the
    cases after it failed as often as process 1 was slow)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return print("out of processes: skipped (the limit binds only a user other than root, which the test "
                     "becomes only as root, with setpriv)")
    if addresslimit.sanitized(program):
        return print("out of processes: skipped (a sanitizer's build: its runtime has threads and lines of its own)")
    first = 200000 + os.getpid() % 10000 * 100  # users no other process runs as: first + limit
    here = os.path.join(scratch, "nproc")
    os.makedirs(here)
    os.chmod(here, 0o711)
    os.chmod(scratch, 0o711)  # for those users to reach their own folders
    assessed = []
    try:
        # A build in a folder that user cannot reach (a clone in a private
        # temporary folder) cannot be run as it at all.
        probe = subprocess.run(["setpriv", "--reuid=%d" % first, "--regid=%d" % first, "--clear-groups"] +
                               addresslimit.command(program) + ["--help"], capture_output=True, text=True, timeout=300)
        if probe.returncode != 0:
            return print("out of processes: skipped (uid %d cannot run the build: %s)" %
                         (first, (probe.stderr.strip().splitlines() or ["exit %d" % probe.returncode])[-1]))
        for limit in range(1, 65):
            uid = first + limit
            tmp, state = os.path.join(here, "tmp%d" % limit), os.path.join(here, "state%d" % limit)
            for folder in (tmp, state):
                os.makedirs(folder)
                os.chown(folder, uid, uid)
            r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] +
                               addresslimit.command(program) + ["run"], capture_output=True, text=True, timeout=300,
                               env=dict(os.environ, TMPDIR=tmp, TVSIM_STATE=state),
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit)))
            assert os.listdir(tmp) == [], (limit, os.listdir(tmp))
            if r.returncode == 0:
                break
            if addresslimit.emulated(program) and any(line.startswith("qemu") for line in r.stderr.splitlines()):
                continue
            lines = r.stderr.splitlines()
            assert r.returncode == 1 and len(lines) == 1 and lines[0].startswith("tvsim: ") and \
                lines[0].endswith(": the user may run no more processes and threads (ulimit -u)"), (limit, r.stderr)
            assessed.append(lines[0])
    finally:
        os.chmod(scratch, 0o700)
    assert r.returncode == 0 and assessed, (limit, r.stderr, assessed)


def test_a_process_refused(program, shim):
    """The run's processes refused as it starts (the preloaded heaplimit.c
    fails every fork): with EAGAIN, which the system gives for a process it
    has no memory for as for the limit of the user's processes, and with
    ENOMEM. Where that limit binds no process (root's, or a limit that is
    none), the one line says memory, never the limit (it said "ulimit -u"
    for every EAGAIN)."""
    limit = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    if os.geteuid() != 0 and limit != resource.RLIM_INFINITY:
        return print("a process refused: skipped (the limit of processes can bind this user)")
    for error in (errno.EAGAIN, errno.ENOMEM):
        r = addresslimit.preloaded(program, shim, {"HEAPLIMIT_FORK": error}, ["--help"], os.environ)
        lines = r.stderr.splitlines()
        assert r.returncode == 1 and r.stdout == "" and len(lines) == 1, (error, r.returncode, r.stderr)
        assert lines[0] == "tvsim: cannot start: %s: the host has no memory for another process of the run" % (
            os.strerror(error)), (error, lines)


def test_bank_names(t, data, scratch):
    """A name of non-ASCII letters, of characters a Windows name may not
    hold, or very long: the bank loads under a name the machine takes."""
    sine = open(os.path.join(data, "sine.sf2"), "rb").read()
    folder = os.path.join(scratch, "names")
    os.makedirs(folder, exist_ok=True)
    names = []
    for given in ("Flügel ä.sf2", "a\\b:c*d?.sf2", "x" * 200 + ".sf2"):
        path = os.path.join(folder, given)
        with open(path, "wb") as f:
            f.write(sine)
        out = ok(t("bank", "load", path))
        m = re.search(r"bank C:\\BANKS\\(.*) \(loaded from (.*)\): 1 preset", out)
        assert m and m.group(2) == path, out
        name = m.group(1)
        assert name.endswith(".sf2") and len(name) <= 64 and name.isascii() and name.isprintable(), name
        assert not set('\\/:*?"<>|') & set(name), name
        names.append(name)
    assert len(set(names)) == 3, names
    assert len(banks_of(ok(t("bank", "list")))) == 3


def test_run_through_the_launcher(t, launcher, scratch):
    out = ok(t("run", cmd=[launcher]))
    lines = out.splitlines()
    sound = [line for line in lines if line.startswith("sound: ")]
    assert len(sound) == 1, out
    # "... the card played S s of sound, peak P dBFS, F Hz"
    said = sound[0].split("the card played ")[1].replace(" s of sound, peak ", " ").replace(" dBFS, ", " ")
    seconds, peak, hz = (float(v) for v in said.replace(" Hz", "").split())
    x = samples(os.path.join(t.state, "default", "output", "card-sink.wav"))
    # run plays in real time: on a busy host the card may run dry between
    # two buffers and play silence there. The tone goes on unbroken on each
    # side of such a gap, whose runs of zeros (longer than a millisecond,
    # where the tone's own zeros are single samples) are left out.
    zero = np.concatenate(([False], x == 0, [False]))
    edges = np.flatnonzero(np.diff(zero.astype(int)))
    keep = np.ones(len(x), bool)
    for start, end in zip(edges[::2], edges[1::2]):
        if end - start > RATE // 1000:
            keep[start:end] = False
    x = x[keep]
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), 1 << 20))
    heard = np.argmax(spectrum) * RATE / (1 << 20)
    assert abs(heard - 440) < 1 and abs(heard - hz) < 1, (heard, hz)
    assert abs(20 * np.log10(np.max(np.abs(x))) - peak) < 0.1 and abs(peak + 6) < 0.5, peak
    assert abs(seconds - 0.5) <= 0.02, seconds
    # The commands it suggests name the launcher and run as shown.
    assert "next: %s play IN.wav OUT.wav" % launcher in out, out
    assert ok(subprocess.run([launcher, "play", "--help"], capture_output=True, text=True, env=t.env)).startswith(
        "usage: tvsim play")

    out = ok(t("run", "--verbose", cmd=[launcher]))
    drivers = [line for line in out.splitlines() if line.startswith("  driver \\Driver\\")]
    counts = [line for line in out.splitlines() if line.startswith("  services started at boot: ")]
    assert counts == ["  services started at boot: 2 of 2; drivers running: %d" % len(drivers)], counts
    assert "create instance of an unregistered class refused, as it should be (E_FAIL 0x80004005)" in out, out
    sink = out.split("-channel sink ")[1].split(",")[0]
    assert os.path.isabs(sink) and os.path.isfile(sink), sink
    # Every NT machine of the build boots on a state and plays the tone.
    for machine in ("default-3d", "default-6ch"):
        out = ok(t("run", machine))
        assert out.startswith("machine %s booted: " % machine) and "the card played 0.50 s of sound" in out, out


def test_a_machine_by_path(t, source, scratch):
    mine = os.path.join(scratch, "machines", "mine")
    shutil.rmtree(mine, ignore_errors=True)
    shutil.copytree(os.path.join(source, "machines", "default"), mine)
    out = ok(t("run", mine))
    assert out.startswith("machine mine booted: "), out
    assert [d for d in os.listdir(t.state) if d.startswith("mine-") and not d.endswith(".lock")], os.listdir(t.state)
    one_line(t("run", os.path.join(scratch, "nosuch")), "tvsim: %s: no such machine folder" % os.path.join(
        scratch, "nosuch"))
    # A machine whose card driver image is missing boots without its card:
    # the run says so and fails.
    broken = os.path.join(scratch, "machines", "nocard")
    shutil.rmtree(broken, ignore_errors=True)
    shutil.copytree(os.path.join(source, "machines", "default"), broken)
    with open(os.path.join(broken, "card.reg")) as f:
        reg = f.read()
    with open(os.path.join(broken, "card.reg"), "w") as f:
        f.write(reg.replace("tvhwsim.sys", "tvmissing.sys"))
    r = t("run", broken)
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
    assert "TVHWSIM" not in r.stdout, r.stdout
    assert r.stderr.startswith("tvsim: machine nocard: "), r.stderr


def main(run32, program, launcher, source, shim, scratch):
    data = os.path.join(source, "tests", "data", "wtman")

    def state(name):
        return Tvsim(run32, program, os.path.join(scratch, "state-" + name))

    test_a_bank_stays_loaded_until_reset(state("kept"), state("gm"), data, scratch)
    test_a_bank_for_one_play(state("once"), data, scratch)
    test_damaged_banks_name_the_file(state("damaged"), data, scratch)
    test_a_damaged_bank_loads_with_warnings(state("warned"), data)
    test_state_changes_whole(state("whole"), data, scratch, source)
    test_a_signal_keeps_the_banks(state("stopped"), data, scratch, source)
    test_every_bank_listed(state("listed"), data, scratch)
    test_folders_tvsim_did_not_make(state("marked"), run32, program, source, scratch)
    test_a_command_waits_for_the_lock(state("waits"))
    test_an_ended_load_leaves_the_next_alone(state("ended"), data, scratch)
    test_a_listing_copies_nothing(state("nocopy"), data, scratch)
    test_a_copy_that_fails_makes_no_state(state("cut"), data, source)
    test_a_full_or_read_only_state(state("full"), data, scratch)
    test_a_read_only_state(state("readonly"), data, scratch)
    test_a_state_apart_from_the_descriptions(state("apart"), source, scratch)
    test_files_that_are_not_regular(state("fifo"), data, scratch)
    test_too_many_open_files(state("files"), program)
    test_names_holding_a_newline(state("newline"), scratch, source)
    test_settings_that_do_not_read(state("unread"), data)
    test_no_room_for_the_machine(run32, program)
    test_short_of_memory(program, shim, scratch)
    test_refused_from_the_start(program, shim, scratch)
    test_low_resources_lines(program, source, scratch)
    test_out_of_processes(program, scratch)
    test_a_process_refused(program, shim)
    test_a_change_whose_report_is_not_written(state("unwritten"), data)
    test_bank_names(state("names"), data, scratch)
    test_run_through_the_launcher(state("run"), launcher, scratch)
    test_a_machine_by_path(state("path"), source, scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_state") as folder:
        main(*sys.argv[1:6], folder)
