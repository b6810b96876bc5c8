#!/usr/bin/env python3
"""tvsim dos: the MIDI file that a script's MPU-401 messages make holds each
message at the time the script's delays put it, each delta from the message
before (read by Python's mido: one tick a millisecond), a UTF-8 byte-order
mark before its first line passed over; and an operand past its width (a
wait's value past a byte, a DMA address, size or mode the controller's
registers do not hold) is refused, naming it, the script's words in it
escaped as any message's. Its files go into OUTDIR all together or not at
all: a rename that fails part way (a folder made at a name meanwhile, a
bind-mounted file) puts back every file it replaced, and removes a file
put at a name that was new, also when the run's worker is killed then and
the remover finishes; a file written in place waits for the last rename;
a copy kept aside that is no longer the file kept (another file or a mount
at its name) never takes the name back and leaves the new file, named in
the same line by the worker and the remover, and a file of the user's
put at a copy's name stays when the commit is done; a name that is a link
has its target's rename finished by the remover too; OUTDIR given through a
descriptor, up from one or a folder of descriptors is refused, and so are
two names the run may write that lead to one file (a link, a dangling one,
two dangling ones to one absent file, hard links) and an OUTDIR its user
cannot list, while a dangling link to a name of the run's in another folder
is written; and a run cut or failed after it made OUTDIR
removes only what it put there: a file of the user's there keeps the
folder.
usage: dos_script_test.py RUN32 TVSIM FOLDER (each run works in a fresh folder
inside FOLDER, removed when the run passes)"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import mido
from processes import run_children

UART = "harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\n"
# Messages and the milliseconds before each.
MESSAGES = [(0, [0x90, 0x3C, 0x64]), (100, [0x80, 0x3C, 0x00]), (250, [0x91, 0x40, 0x5A]), (50, [0x81, 0x40, 0x00]),
            (7, [0xC2, 0x05])]


# Lines refused with what the message says of them: a value past its
# width, never cut (a DMA size of one byte on a channel of words was a
# transfer of 128 KB), and the script's own controls and bytes of no UTF-8
# sequence shown as escapes, never raw (a 0x9B begins a terminal's control
# sequence, alone or as the C1 control C2 9B), its UTF-8 as it is.
REFUSED = [(b"wait A+0xE 0x80 0x100", "the value 0x100 does not fit in a byte (at most 0xFF)"),
           (b"dma 1 0x20000 512 0x148", "the value 0x148 does not fit in a byte (at most 0xFF)"),
           (b"dma 1 0x1000000 512 0x48", "the address 0x1000000 is past 0xFFFFFF, the last the DMA controller reaches"),
           (b"dma 1 0x20000 0x10001 0x48", "0x10001 bytes do not fit one transfer of channel 1 (at most 0x10000)"),
           (b"dma 5 0x20000 0x20002 0x48", "0x20002 bytes do not fit one transfer of channel 5 (at most 0x20000)"),
           (b"dma 5 0x20000 1 0x48", "channel 5 moves words: the address 0x20000 and the size 0x1 must be even"),
           (b"dma 6 0x20001 2 0x48", "channel 6 moves words: the address 0x20001 and the size 0x2 must be even"),
           (b"out\x1b[2J 1 2", "unknown instruction out\\x1B[2J"),
           (b"out P+\xff\x9b2J 1", "a bad operand P+\\xFF\\x9B2J (numbers are unsigned, 0x for hexadecimal)"),
           (b"out\xc2\x9b2J 1 2", "unknown instruction out\\xC2\\x9B2J"),
           (b"out\xc3\xa9 1 2", "unknown instruction out\u00e9")]


# A note on the MPU-401: the run writes midi.mid, then TVSYN.INI.
NOTE = "harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n"
OLD = b"an earlier run's midi.mid\n"
KEPT = "tvsim: %s is kept: it holds files this run did not make"
# A DMA transfer played to its interrupt: a run of PCM and NOTE writes the
# recording pcm-22222Hz-8bit-mono.wav, then midi.mid, then TVSYN.INI.
PCM = ("harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nfill 0x20000 512 0x80\ndma D 0x20000 512 0x48\n"
       "out A+0xC 0x40\nout A+0xC 0xD3\nout A+0xC 0x14\nout A+0xC 0xFF\nout A+0xC 0x01\nwaitirq\n")


def tvsim(run32, program, *args):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=300)


def own(folder, **more):
    """The environment of a run whose TMPDIR is a fresh folder inside
    `folder`, as are the machines' states; gives it and that TMPDIR."""
    tmp = tempfile.mkdtemp(dir=folder)
    return dict(os.environ, TMPDIR=tmp, TVSIM_STATE=os.path.join(folder, "state"), **more), tmp


def held(run32, program, folder, gate, args, wait_for, prefix=()):
    """The run started with TVSIM_HOLD_AT_PROGRESS=gate (through the command
    `prefix`, which execs it), read up to the line `wait_for`, every other
    hold let go; gives it and its TMPDIR."""
    env, tmp = own(folder, TVSIM_HOLD_AT_PROGRESS=gate)
    p = subprocess.Popen([*prefix, "sh", run32, program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    line = ""
    while line != wait_for:
        line = p.stderr.readline().rstrip("\n")
        if not line:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate(timeout=120)
            raise AssertionError(("no hold", wait_for))
        if line != wait_for and line.startswith("tvsim: held "):
            p.stdin.write("\n")
            p.stdin.flush()
    return p, tmp


def cut(p, how):
    """Ends a held run: "on" lets it go on (its standard input ended), "int"
    sends its group a Ctrl-C, else `how` names the processes killed
    (SIGKILL) in turn. Gives the exit code and standard error once every
    process of the run has ended (the last remover closes it)."""
    worker, remover = run_children(p.pid)
    if how == "on":
        p.stdin.close()
    elif how == "int":
        os.killpg(p.pid, signal.SIGINT)
    else:
        for name in how.split("+"):
            os.kill({"worker": worker, "remover": remover, "supervisor": p.pid}[name], signal.SIGKILL)
    err = p.stderr.read()
    p.wait(120)
    for f in (p.stdin, p.stdout, p.stderr):
        f.close()
    return p.returncode, err


def written_by_the_run(midi):
    """Whether `midi` is the MIDI file the run writes for NOTE."""
    notes = [m.bytes() for m in mido.MidiFile(midi).tracks[0] if not m.is_meta]
    return notes == [[0x90, 0x3C, 0x64]]


def commit_undone(run32, program, folder, script, n, how, rc, why, earlier=True):
    """OUTDIR holds an earlier run's midi.mid (or none: `earlier` false).
    Held once the new midi.mid is in place (the first of the two), a
    folder is made at TVSYN.INI's name: the run goes on ("on"), or its
    worker is killed (the remover finishes the commit; the remover killed
    too, the supervisor). Or ("bind") TVSYN.INI is a bind-mounted file,
    whose rename the system refuses. Either way OUTDIR ends as it was: the
    earlier midi.mid, or none (the new one was left when the remover was
    not told of its rename to a name that was new), nothing of the run's
    beside it; a run that goes on names TVSYN.INI and says that nothing was
    changed. With nothing in the way ("new") every file is new, and no old
    one is kept beside them."""
    outdir = os.path.join(folder, "undone%d" % n)
    os.makedirs(outdir)
    if earlier:
        with open(os.path.join(outdir, "midi.mid"), "wb") as f:
            f.write(OLD)
    ini = os.path.join(outdir, "TVSYN.INI")
    if how == "new":
        # Nothing in the way: every file new, none of the old kept beside.
        with open(ini, "wb") as f:
            f.write(b"an earlier run's\n")
        r = subprocess.run(["sh", run32, program, "dos", script, outdir], capture_output=True, text=True,
                           timeout=300, env=own(folder)[0])
        assert r.returncode == 0, r.stderr[-300:]
        assert sorted(os.listdir(outdir)) == ["TVSYN.INI", "midi.mid"], os.listdir(outdir)
        assert written_by_the_run(os.path.join(outdir, "midi.mid")), "midi.mid not replaced"
        with open(ini) as f:
            assert f.readline() == "[tvsyn.drv]\n", "TVSYN.INI not replaced"
        return None
    if how == "bind":
        with open(ini, "wb") as f:
            f.write(b"mounted\n")
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            return print("a bind-mounted TVSYN.INI skipped: no mount namespace here")
        bound = os.path.join(folder, "bound%d" % n)
        shutil.copy(ini, bound)
        r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && exec sh "$2" "$3" dos "$4" "$5"',
                            bound, ini, run32, program, script, outdir], capture_output=True, text=True,
                           timeout=300, env=own(folder)[0])
        got, err = r.returncode, r.stderr
    else:
        p, _ = held(run32, program, folder, "placed", ["dos", script, outdir],
                    "tvsim: held with %s/midi.mid in place" % outdir)
        os.mkdir(ini)
        got, err = cut(p, how)
    assert got == rc, (got, err[-300:])
    if why:
        assert err.endswith("tvsim: %s: %s; nothing was changed\n" % (ini, why)), err[-300:]
    if earlier:
        with open(os.path.join(outdir, "midi.mid"), "rb") as f:
            assert f.read() == OLD, "midi.mid replaced"
    assert sorted(os.listdir(outdir)) == ["TVSYN.INI"] + (["midi.mid"] if earlier else []), os.listdir(outdir)
    if how == "bind":
        with open(ini, "rb") as f:
            assert f.read() == b"mounted\n", "the bind-mounted TVSYN.INI changed"
    else:
        assert os.listdir(ini) == [], os.listdir(ini)


def aside_kept(run32, program, folder, script, n, how, rc):
    """OUTDIR holds an earlier run's midi.mid and TVSYN.INI. Held once the
    new midi.mid is in place, the earlier TVSYN.INI is removed and a folder
    made at its name: the commit is put back by the run going on ("on") or
    by the remover (its worker killed). midi.mid is the earlier one again,
    and the earlier TVSYN.INI, whose only copy is the one the commit kept
    aside, stays there, named in a line that the worker and the remover
    say alike (the worker's had words of its own)."""
    outdir = os.path.join(folder, "aside%d" % n)
    os.makedirs(outdir)
    ini = os.path.join(outdir, "TVSYN.INI")
    for name, data in (("midi.mid", OLD), ("TVSYN.INI", b"an earlier run's\n")):
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
    p, _ = held(run32, program, folder, "placed", ["dos", script, outdir],
                "tvsim: held with %s/midi.mid in place" % outdir)
    os.remove(ini)
    os.mkdir(ini)
    got, err = cut(p, how)
    assert got == rc, (got, err[-300:])
    with open(os.path.join(outdir, "midi.mid"), "rb") as f:
        assert f.read() == OLD, "midi.mid replaced"
    copies = [f for f in os.listdir(outdir) if f.startswith(".TVSYN.INI.tvsim-")]
    assert len(copies) == 1 and sorted(os.listdir(outdir)) == sorted(copies + ["TVSYN.INI", "midi.mid"]), \
        os.listdir(outdir)
    copy = os.path.join(outdir, copies[0])
    with open(copy, "rb") as f:
        assert f.read() == b"an earlier run's\n", "the earlier TVSYN.INI lost"
    said = "%s was not put back: what it replaced is kept as %s\n" % (ini, copy)
    assert err.endswith(("tvsim: %s: Is a directory; " % ini if how == "on" else "tvsim: ") + said), err[-300:]


def copy_changed(run32, program, folder, script, n, change, how, rc):
    """OUTDIR holds an earlier run's midi.mid. Held once the new midi.mid is
    in place, the copy of the earlier one kept aside is changed: another
    file renamed to its name ("file"), or one mounted over it ("mount", in
    a mount namespace of the run's own), and a folder is made at
    TVSYN.INI's name; the commit is put back by the run going on ("on") or
    by the remover (its worker killed). What is at the copy's name is not
    the file kept: it never takes midi.mid's name, and the new midi.mid
    stays (the remover removed it as if the name had been new: the name
    gone, the earlier data under the mount, named nowhere), named in a line
    the worker and the remover say alike; once the mount is gone, the copy
    holds the earlier midi.mid."""
    outdir = os.path.join(folder, "changed%d" % n)
    os.makedirs(outdir)
    midi, ini = os.path.join(outdir, "midi.mid"), os.path.join(outdir, "TVSYN.INI")
    with open(midi, "wb") as f:
        f.write(OLD)
    other = os.path.join(folder, "changed%d.other" % n)
    with open(other, "wb") as f:
        f.write(b"another file\n")
    prefix, namespace = (), None
    if change == "mount":
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            return print("a copy mounted over skipped: no mount namespace here")
        prefix = ("unshare", "-m", "--propagation", "private")
    p, _ = held(run32, program, folder, "placed", ["dos", script, outdir], "tvsim: held with %s in place" % midi,
                prefix)
    (copy,) = [os.path.join(outdir, f) for f in os.listdir(outdir) if f.startswith(".midi.mid.tvsim-")]
    if change == "mount":
        # Held open: the namespace outlives the run, to take the mount away.
        namespace = os.open("/proc/%d/ns/mnt" % p.pid, os.O_RDONLY)
        subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % p.pid, "mount", "--bind", other, copy], check=True)
    else:
        os.rename(other, copy)
    os.mkdir(ini)
    try:
        got, err = cut(p, how)
    finally:
        if namespace is not None:
            subprocess.run(["nsenter", "--mount=/proc/self/fd/%d" % namespace, "umount", copy], pass_fds=(namespace,),
                           check=True)
            os.close(namespace)
    assert got == rc, (got, err[-300:])
    said = "%s was not put back: what it replaced was kept as %s, which has changed since\n" % (midi, copy)
    assert err.endswith(("tvsim: %s: Is a directory; " % ini if how == "on" else "tvsim: ") + said), err[-300:]
    assert sorted(os.listdir(outdir)) == sorted([os.path.basename(copy), "TVSYN.INI", "midi.mid"]), \
        os.listdir(outdir)
    assert written_by_the_run(midi), "midi.mid is not the run's"
    with open(copy, "rb") as f:
        assert f.read() == (OLD if change == "mount" else b"another file\n"), "the copy changed"


def copy_replaced(run32, program, folder, script, n, how, rc):
    """OUTDIR holds an earlier run's midi.mid. Held once the new midi.mid is
    in place, a file of the user's is renamed to the name of the copy of
    the earlier one kept aside; the commit is finished by the run going on
    ("on") or by the remover (its worker killed). The copies kept aside go
    only while they are the copies: the user's file stays (it was removed
    as the copy when the commit succeeded)."""
    outdir = os.path.join(folder, "replaced%d" % n)
    os.makedirs(outdir)
    midi = os.path.join(outdir, "midi.mid")
    with open(midi, "wb") as f:
        f.write(OLD)
    other = os.path.join(folder, "replaced%d.other" % n)
    with open(other, "wb") as f:
        f.write(b"the user's\n")
    p, _ = held(run32, program, folder, "placed", ["dos", script, outdir], "tvsim: held with %s in place" % midi)
    (copy,) = [os.path.join(outdir, f) for f in os.listdir(outdir) if f.startswith(".midi.mid.tvsim-")]
    os.rename(other, copy)
    got, err = cut(p, how)
    assert got == rc, (got, err[-300:])
    assert sorted(os.listdir(outdir)) == sorted([os.path.basename(copy), "TVSYN.INI", "midi.mid"]), \
        os.listdir(outdir)
    assert written_by_the_run(midi), "midi.mid not replaced"
    with open(copy, "rb") as f:
        assert f.read() == b"the user's\n", "the user's file changed"


def listing(folder):
    """What `folder` holds, as the names a run writes there change it: each
    name's link text, the data it leads to, and its inode."""
    held = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        data = None
        if os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
        held[name] = (os.readlink(path) if os.path.islink(path) else None, data, os.lstat(path).st_ino)
    return held


def same_file(run32, program, folder, script, n, make, a, b):
    """OUTDIR's names that the run may write made (`make`) to lead to one
    file: refused before the run, in one line naming `a` and `b`, nothing
    there changed (a link's target was written under both names, the first
    file lost under the second, exit 0; two hard links of one file were
    refused once the script had run, as locked by another process). With
    `a` None they lead to files of their own: the run writes each (midi.mid
    through its link, which is kept)."""
    outdir = os.path.join(folder, "same%d" % n)
    os.makedirs(outdir)
    make(outdir)
    before = listing(outdir)
    r = subprocess.run(["sh", run32, program, "dos", script, outdir], capture_output=True, text=True, timeout=300,
                       env=own(folder)[0])
    if a is None:
        assert r.returncode == 0, r.stderr[-300:]
        assert os.path.islink(os.path.join(outdir, "midi.mid")), "the link replaced"
        assert written_by_the_run(os.path.join(outdir, "midi.mid")), "midi.mid not written"
        with open(os.path.join(outdir, "TVSYN.INI")) as f:
            assert f.readline() == "[tvsyn.drv]\n", "TVSYN.INI not written"
        return
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s/%s: leads to the same file as %s/%s, which this "
                                                  "run writes too; give another folder\n" % (outdir, a, outdir, b)), (
        r.returncode, r.stderr[-300:])
    assert listing(outdir) == before, (before, listing(outdir))


def unlisted(run32, program, folder, script):
    """OUTDIR that its user may write into but not list (mode 300), its
    midi.mid a link to TVSYN.INI: refused before the run in one line,
    nothing there changed (the names went unchecked: midi.mid written, then
    TVSYN.INI over it, exit 0). Run as a user of the test's own, which the
    folder's mode binds (not root): skipped where that user cannot run the
    build."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return print("an OUTDIR that cannot be listed: skipped (the test becomes another user only as root, with "
                     "setpriv)")
    uid = 60000 + os.getpid() % 5000  # a user no other process runs as
    user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    os.chmod(folder, 0o711)  # for that user to reach its own folders
    probe = subprocess.run(user + ["sh", run32, program, "--help"], capture_output=True, text=True, timeout=300)
    if probe.returncode != 0:
        return print("an OUTDIR that cannot be listed: skipped (uid %d cannot run the build: %s)" %
                     (uid, (probe.stderr.strip().splitlines() or ["exit %d" % probe.returncode])[-1]))
    env, tmp = own(folder)
    outdir, state = os.path.join(folder, "unlisted"), os.path.join(folder, "unlisted-state")
    for made in (outdir, state):
        os.makedirs(made)
    os.symlink("TVSYN.INI", os.path.join(outdir, "midi.mid"))
    for path in (tmp, state, outdir, os.path.join(outdir, "midi.mid")):
        os.lchown(path, uid, uid)
    os.chmod(outdir, 0o300)
    r = subprocess.run(user + ["sh", run32, program, "dos", script, outdir], capture_output=True, text=True,
                       timeout=300, env=dict(env, TVSIM_STATE=state))
    os.chmod(outdir, 0o700)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s: cannot be listed (Permission denied), so the "
                                                  "names this run writes there cannot be checked; give a folder "
                                                  "that can be read\n" % outdir), (r.returncode, r.stderr[-300:])
    assert os.listdir(outdir) == ["midi.mid"] and os.listdir(tmp) == [], (os.listdir(outdir), os.listdir(tmp))


def link_finished(run32, program, folder, script, n, how, rc):
    """OUTDIR's TVSYN.INI a link to a file in another folder, and an earlier
    midi.mid; held once the new midi.mid is in place, the worker is killed
    (and the remover: the supervisor takes over). The commit is finished:
    the link's target is the new TVSYN.INI, the link kept (the remover was
    not told of that rename: midi.mid new, the target old), and no file of
    the run's is left in either folder."""
    base = os.path.join(folder, "link%d" % n)
    outdir, elsewhere = os.path.join(base, "out"), os.path.join(base, "else")
    for d in (outdir, elsewhere):
        os.makedirs(d)
    midi, real, ini = os.path.join(outdir, "midi.mid"), os.path.join(elsewhere, "real.ini"), \
        os.path.join(outdir, "TVSYN.INI")
    for path, data in ((midi, OLD), (real, b"an earlier run's\n")):
        with open(path, "wb") as f:
            f.write(data)
    os.symlink("../else/real.ini", ini)
    p, _ = held(run32, program, folder, "placed", ["dos", script, outdir], "tvsim: held with %s in place" % midi)
    got, err = cut(p, how)
    assert got == rc, (got, err[-300:])
    assert written_by_the_run(midi), "midi.mid not replaced"
    with open(real) as f:
        assert f.readline() == "[tvsyn.drv]\n", "the link's target not replaced"
    assert os.readlink(ini) == "../else/real.ini", "the link replaced"
    assert sorted(os.listdir(outdir)) == ["TVSYN.INI", "midi.mid"] and os.listdir(elsewhere) == ["real.ini"], (
        os.listdir(outdir), os.listdir(elsewhere))


def in_place_last(run32, program, folder, script, n):
    """OUTDIR holds an earlier recording and a midi.mid of two names (written
    in place, after the renames). Held once the new recording is in place,
    a folder is made at TVSYN.INI's name and the run goes on: that rename
    fails and the recording is put back. midi.mid was never written, and
    the line says that nothing was changed (written in place before the
    renames, it was changed for good: "nothing was changed but
    midi.mid")."""
    outdir = os.path.join(folder, "inplace%d" % n)
    os.makedirs(outdir)
    wav, midi = os.path.join(outdir, "pcm-22222Hz-8bit-mono.wav"), os.path.join(outdir, "midi.mid")
    ini = os.path.join(outdir, "TVSYN.INI")
    earlier = ((wav, b"an earlier recording\n"), (midi, OLD))
    for path, data in earlier:
        with open(path, "wb") as f:
            f.write(data)
    os.link(midi, os.path.join(folder, "inplace%d.mid" % n))
    p, _ = held(run32, program, folder, "placed", ["dos", script, outdir], "tvsim: held with %s in place" % wav)
    os.mkdir(ini)
    got, err = cut(p, "on")
    assert got == 1 and err.endswith("tvsim: %s: Is a directory; nothing was changed\n" % ini), (got, err[-300:])
    for path, data in earlier:
        with open(path, "rb") as f:
            assert f.read() == data, (path, "changed")
    assert sorted(os.listdir(outdir)) == sorted(["TVSYN.INI", "midi.mid", os.path.basename(wav)]), os.listdir(outdir)


def outdir_refused(run32, program, folder, script, n, given, why):
    """OUTDIR given through a descriptor of a folder (`given`, a format of
    its number), up from one, or a process's folder of descriptors:
    refused in one line before the run (the files of a killed commit were
    named through the worker's own descriptor, which no other process of
    the run could reach: three left there, TVSYN.INI old, midi.mid new; the
    whole script ran, then "there is no descriptor midi.mid"), nothing
    written there."""
    outdir = os.path.join(folder, "given%d" % n)
    os.makedirs(outdir)
    fd = os.open(outdir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        name = given % fd if "%d" in given else given
        r = subprocess.run(["sh", run32, program, "dos", script, name], capture_output=True, text=True, timeout=300,
                           env=own(folder)[0], pass_fds=(fd,))
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "tvsim: %s: %s\n" % (name, why)), (r.returncode,
                                                                                         r.stderr[-300:])
    assert os.listdir(outdir) == [], os.listdir(outdir)


def users_file_kept(run32, program, folder, script, n, out, mine, how, rc):
    """A new OUTDIR (`out`, or a folder under new ones) that the run made,
    held before its commit, gets a file of the user's in each folder of
    `mine` (the deepest first; none: nothing of the user's); then the run
    is cut by a Ctrl-C ("int"), its worker killed (the remover does the
    rest), the remover and the worker (the supervisor), the remover and
    the supervisor (the spare remover), or fails ("fails": a folder of the
    user's at TVSYN.INI's name in OUTDIR, the first of `mine`). What the
    run put there goes, its folders too, the user's files and the folders
    that hold them stay, and a line names each folder kept for holding
    them, the deepest first (a folder that holds only a kept folder of the
    run's is not named)."""
    base = os.path.join(folder, "kept%d" % n)
    os.makedirs(base)
    outdir, mine = os.path.join(base, out), [os.path.join(base, m) for m in mine]
    p, tmp = held(run32, program, folder, "commit", ["dos", script, outdir], "tvsim: held at the commit")
    assert [f for f in os.listdir(outdir) if ".tvsim-" in f], "no work files"
    users = []
    for i, where in enumerate(mine):
        users.append(os.path.join(where, "TVSYN.INI" if how == "fails" and i == 0 else "mine.txt"))
        if users[-1].endswith("TVSYN.INI"):
            os.mkdir(users[-1])
        else:
            with open(users[-1], "w") as f:
                f.write("the user's\n")
    got, err = cut(p, "on" if how == "fails" else how)
    assert got == rc, (got, err[-300:])
    said = [KEPT[len("tvsim: "):] % where for where in mine]
    if how == "fails":
        want = "tvsim: %s: Is a directory; nothing was changed" % users[0]
        assert err.endswith("; ".join([want] + said) + "\n"), err[-300:]
    else:
        assert [line for line in err.splitlines() if " is kept: " in line] == ["tvsim: " + s for s in said], \
            err[-300:]
    # Left: the user's files and the folders down to them, nothing else.
    want = set()
    for user in users:
        while user != base:
            want.add(user)
            user = os.path.dirname(user)
    left = {os.path.join(root, name) for root, dirs, files in os.walk(base) for name in dirs + files}
    assert left == want, sorted(left ^ want)
    assert os.listdir(tmp) == [], os.listdir(tmp)


def users_folder_at_name(run32, program, folder, script):
    """A new OUTDIR that the run made, held before its commit, moved aside
    by the user, who makes an empty folder of their own at its name; then
    the worker is killed: the remover leaves the user's folder (only the
    folder the run made goes, known by its identity) and names nothing
    kept."""
    base = os.path.join(folder, "at-name")
    os.makedirs(base)
    outdir = os.path.join(base, "out")
    p, tmp = held(run32, program, folder, "commit", ["dos", script, outdir], "tvsim: held at the commit")
    os.rename(outdir, outdir + ".run")
    os.mkdir(outdir)
    users = os.stat(outdir)
    got, err = cut(p, "worker")
    assert got == -signal.SIGKILL and " is kept: " not in err, (got, err[-300:])
    assert os.path.isdir(outdir) and os.path.samestat(os.stat(outdir), users), "the user's folder was removed"
    assert os.listdir(outdir) == [] and os.listdir(tmp) == [], (os.listdir(outdir), os.listdir(tmp))


FAULTS = []


def case(what, check, *args):
    """Runs one case; a fault is noted and the table goes on."""
    try:
        check(*args)
    except AssertionError as e:
        FAULTS.append("%s: %s" % (what, e))


def main(run32, program, folder):
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=os.path.abspath(folder))
    script, out = os.path.join(scratch, "midi.dos"), os.path.join(scratch, "out")
    # Written as an editor may, with a UTF-8 byte-order mark first.
    with open(script, "w", encoding="utf-8-sig") as f:
        f.write(UART + "".join(("delay %d\n" % wait if wait else "") + "".join("out P 0x%02X\n" % b for b in message)
                               for wait, message in MESSAGES))
    r = tvsim(run32, program, "dos", script, out)
    assert r.returncode == 0, r.stderr[-500:]
    song = mido.MidiFile(os.path.join(out, "midi.mid"))
    assert song.ticks_per_beat == 500 and len(song.tracks) == 1, (song.ticks_per_beat, len(song.tracks))
    got = [(m.time, m.bytes()) for m in song.tracks[0] if not m.is_meta]
    assert got == MESSAGES, got

    for line, want in REFUSED:
        with open(script, "wb") as f:
            f.write(b"harbor\n" + line + b"\n")
        r = subprocess.run(["sh", run32, program, "dos", script, os.path.join(scratch, "refused")],
                           capture_output=True, timeout=300)
        assert r.returncode == 1 and r.stderr.endswith(("tvsim: %s:2: %s\n" % (script, want)).encode()), (
            line, r.returncode, r.stderr[-300:])
    assert not os.path.exists(os.path.join(scratch, "refused"))

    note = os.path.join(scratch, "note.dos")
    with open(note, "w") as f:
        f.write(NOTE)
    # (how the commit is cut, the exit code, the reason the line names)
    for n, (how, rc, why) in enumerate((("new", 0, None), ("on", 1, "Is a directory"),
                                        ("worker", -signal.SIGKILL, None), ("remover+worker", -signal.SIGKILL, None),
                                        ("bind", 1, "Device or resource busy"))):
        case(("a commit undone", how), commit_undone, run32, program, scratch, note, n, how, rc, why)
    case(("a commit undone", "a new name", "worker"), commit_undone, run32, program, scratch, note, 5, "worker",
         -signal.SIGKILL, None, False)
    # (how the commit is cut, the exit code)
    for n, (how, rc) in enumerate((("on", 1), ("worker", -signal.SIGKILL))):
        case(("a file kept aside", how), aside_kept, run32, program, scratch, note, n, how, rc)
    # (what is put at the copy's name, how the commit is cut, the exit code)
    for n, (change, how, rc) in enumerate((("file", "on", 1), ("file", "worker", -signal.SIGKILL),
                                           ("mount", "on", 1), ("mount", "worker", -signal.SIGKILL))):
        case(("a copy changed", change, how), copy_changed, run32, program, scratch, note, n, change, how, rc)
    for n, (how, rc) in enumerate((("on", 0), ("worker", -signal.SIGKILL))):
        case(("a user's file at a copy's name", how), copy_replaced, run32, program, scratch, note, n, how, rc)
    for n, (how, rc) in enumerate((("worker", -signal.SIGKILL), ("remover+worker", -signal.SIGKILL))):
        case(("a name a link", how), link_finished, run32, program, scratch, note, n, how, rc)
    both = os.path.join(scratch, "both.dos")
    with open(both, "w") as f:
        f.write(PCM + NOTE[len("harbor\n"):])
    case("written in place last", in_place_last, run32, program, scratch, both, 0)
    # (OUTDIR as given, of the descriptor's number; the line)
    by_name, descriptors = "; give the folder by its name", "is a process's folder of descriptors, where no file " \
        "can be made; give another folder"
    for n, (given, why) in enumerate((("/dev/fd/%d", "is a folder given through a descriptor" + by_name),
                                      ("/proc/self/fd/%d/new", "is in a folder given through a descriptor" + by_name),
                                      ("/dev/fd/%d/..", "goes up ('..') from a folder given through a descriptor" +
                                       by_name),
                                      ("/dev/fd", descriptors), ("/proc/self/fd", descriptors))):
        case(("OUTDIR", given), outdir_refused, run32, program, scratch, note, n, given, why)
    # (what leads to one file, made in OUTDIR; the name refused, the one it
    # leads to as)
    elsewhere = os.path.join(scratch, "elsewhere.txt")
    with open(elsewhere, "wb") as f:
        f.write(b"the user's\n")
    os.mkdir(os.path.join(scratch, "elsewhere"))

    def made(*links, there=(), hard=()):
        def make(outdir):
            for name in there:
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(b"an earlier run's\n")
            for name, target in links:
                os.symlink(target, os.path.join(outdir, name))
            for name, target in hard:
                os.link(os.path.join(outdir, target), os.path.join(outdir, name))
        return make
    for n, (what, make, a, b) in enumerate((
            ("a link to TVSYN.INI", made(("midi.mid", "TVSYN.INI"), there=["TVSYN.INI"]), "midi.mid", "TVSYN.INI"),
            ("a link to TVSYN.INI, not there", made(("midi.mid", "TVSYN.INI")), "midi.mid", "TVSYN.INI"),
            ("a link to midi.mid", made(("TVSYN.INI", "midi.mid"), there=["midi.mid"]), "midi.mid", "TVSYN.INI"),
            ("a link to midi.mid, not there", made(("TVSYN.INI", "./midi.mid")), "TVSYN.INI", "midi.mid"),
            ("a recording's link to another", made(("pcm-44100Hz-16bit-mono.wav", "pcm-22050Hz-8bit-mono.wav"),
                                                   there=["pcm-22050Hz-8bit-mono.wav"]),
             "pcm-44100Hz-16bit-mono.wav", "pcm-22050Hz-8bit-mono.wav"),
            ("hard links", made(there=["TVSYN.INI"], hard=[("midi.mid", "TVSYN.INI")]), "midi.mid", "TVSYN.INI"),
            ("two links to one file", made(("TVSYN.INI", "../elsewhere.txt"), ("midi.mid", elsewhere)), "midi.mid",
             "TVSYN.INI"),
            ("two links to one file, not there", made(("TVSYN.INI", "../gone.txt"),
                                                      ("midi.mid", os.path.join(scratch, "gone.txt"))),
             "midi.mid", "TVSYN.INI"),
            # A run's name in another folder: a file of its own.
            ("a link to TVSYN.INI in another folder, not there", made(("midi.mid", "../elsewhere/TVSYN.INI")),
             None, None))):
        case(("two names of one file", what), same_file, run32, program, scratch, note, n, make, a, b)
    # (OUTDIR, the folders the user's files go in, how the run is cut, the
    # exit code)
    for n, (out, mine, how, rc) in enumerate((("out", ["out"], "int", -signal.SIGINT),
                                              ("out", ["out"], "worker", -signal.SIGKILL),
                                              ("out", ["out"], "remover+worker", -signal.SIGKILL),
                                              ("out", ["out"], "remover+supervisor", -signal.SIGKILL),
                                              ("out", ["out"], "fails", 1),
                                              ("new/sub", ["new"], "worker", -signal.SIGKILL),
                                              ("new/sub", ["new/sub"], "worker", -signal.SIGKILL),
                                              ("new/sub", [], "worker", -signal.SIGKILL),
                                              ("n/a/b", ["n/a/b", "n"], "worker", -signal.SIGKILL),
                                              ("n/a/b", ["n/a/b", "n"], "fails", 1))):
        case(("a user's file in OUTDIR", out, mine, how), users_file_kept, run32, program, scratch, note, n, out,
             mine, how, rc)
    case("a user's empty folder at OUTDIR's name", users_folder_at_name, run32, program, scratch, note)
    case("an OUTDIR that cannot be listed", unlisted, run32, program, scratch, note)
    assert not FAULTS, "\n".join(FAULTS)
    shutil.rmtree(scratch)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
