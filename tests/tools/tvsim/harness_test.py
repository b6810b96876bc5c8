#!/usr/bin/env python3
"""Every tvsim verb that reads or writes files, given what users get wrong:
an empty file, one byte, random bytes, a folder, a device, a socket, a file
of /proc or /sys (of a page's size, or of a cgroup file system), a name
holding a newline, OUT = IN, OUT a folder, a name ending in '/' or in a
folder that does not exist. Each exits 1 with its last line
on standard error naming the file ("tvsim: FILE: ..."), leaves OUT as it
was, and (for a file checked before any work) shows no progress. Inputs
that read but give nothing (an AC-3 file the decoder mutes, random bytes on
the S/PDIF input, DTS, MPEG or pause bursts) are failures too. Then each
verb that runs the machine is held at its first progress line and sent a
signal: it removes its scratch folder and the file beside OUT and dies by
the signal (a shell loop stops; $? is 128 + the signal), whatever the
signal and whether it reaches the whole group or the process alone, even
a SIGKILL; held where it removes its scratch folder, OUT already in
place, a signal waits for that removal and is reported naming OUT (a
bank load, its bank as loaded). OUTs
that are not plain files of their own (a device, a FIFO, a symlink, a
read-only file, a file of two names) are written through or refused, never
replaced, and no file the verb reads (IN, the bank, the script) nor any
file of the machine (under any name) nor the program or what starts it is
its output; a folder of a machine's name without tvsim's mark is no
machine's state. A scratch folder is made fresh whatever lies in TMPDIR.
A signal that comes as the command exits ends it by the signal; a killed
remover's work is done by the supervisor; a signal ignored at the start
stays ignored; a bank load stopped leaves no copy of the state's disk; a
worker killed alone as it has made a file or folder of the run, and the
supervisor and the remover killed together (also as the worker
finishes), leave nothing; a killed load's remover leaves the disk.new of
the load that holds the state by then. What the user makes where the
run's folder was once the command has returned, and a folder under the
name the scratch folder was about to take (the user's, or another
user's), are left as they are; a dos whose worker is killed in the middle
of its commit leaves OUTDIR's files all new. The supervisor sent a signal
alone passes it on: its held worker ends by it, not by the machine's
stall. A
lock on OUT held by another program is named as such, a reservation that
failed half way is cut back, and an input grown past its bound while it is
read is refused. Last the DOS road: OUTDIR's own files survive, delays and
operands out of bounds are refused as SCRIPT:LINE.
usage: harness_test.py RUN32 TVSIM"""
import fcntl
import glob
import os
import random
import resource
import socket
import stat
import threading
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave
from fresh import fresh_folder
from processes import children, ending, kill_ended, run_children, wait_ended

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
AC3 = os.path.join(SOURCE, "tests", "data", "ac3")
GAIN_CLSID = "{00000000-0000-0000-0000-000000000000}"


def write_wav(path, seconds, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<hh", 3000, -3000) * int(rate * seconds))


def write_midi(path, notes):
    """A format 0 file: `notes` quarter notes of middle C at 120 bpm."""
    track = b""
    for _ in range(notes):
        track += b"\x00\x90\x3c\x64" + b"\x83\x60\x80\x3c\x40"  # on, 480 ticks, off
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)


def write_bursts(path, data_type, periods=40):
    """IEC 61937 bursts of one data type (3 pause, 4 MPEG-1, 11 DTS) with
    random payloads, one per 1536-frame period, as 16-bit stereo words."""
    rng = random.Random(data_type)
    out = b""
    for _ in range(periods):
        payload = bytes(rng.randrange(256) for _ in range(64))
        burst = struct.pack("<HHHH", 0xF872, 0x4E1F, data_type, 8 * len(payload)) + payload
        out += burst + bytes(1536 * 4 - len(burst))
    with open(path, "wb") as f:
        f.write(out)


def system_files():
    """A readable file of sysfs that tells a size (a page) and one of a
    cgroup file system under /sys, where the host has them."""
    found = []
    for pattern in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/*", "/sys/power/*",
                    "/sys/fs/cgroup/*", "/sys/fs/cgroup/*/*"):
        for name in sorted(glob.glob(pattern)):
            try:
                st = os.stat(name)
                with open(name, "rb") as f:
                    f.read(1)
            except OSError:
                continue
            fs = subprocess.run(["stat", "-f", "-c", "%T", name], capture_output=True, text=True).stdout.strip()
            kind = "sysfs" if fs == "sysfs" and st.st_size > 0 else "cgroup" if fs.startswith("cgroup") else None
            if stat.S_ISREG(st.st_mode) and kind and kind not in [k for k, _ in found]:
                found.append((kind, name))
    if len(found) < 2:
        print("files of /sys: only %s found here" % [name for _, name in found])
    return [name for _, name in found]


FAULTS = []


def case(what, check, *args):
    """Runs one case's check; a fault is noted and the table goes on, so
    that one run names every case that fails."""
    try:
        check(*args)
    except AssertionError as e:
        FAULTS.append("%s: %s" % (what, e))


def tvsim(run32, program, *args, timeout=600, **kw):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=timeout, **kw)


def stop(p, sig):
    """Sends sig to the run's process group (gone already: nothing to do)."""
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass


def is_progress(line):
    return line.endswith("%)") and " of " in line


def check_failed(r, name, want, what, early):
    """Exit 1, the last line naming the file (and holding `want`), every
    other line progress or a report; no progress when the file is checked
    before the work."""
    lines = r.stderr.splitlines()
    assert r.returncode == 1 and lines, (what, r.returncode, r.stdout, r.stderr)
    assert lines[-1].startswith("tvsim: %s: " % name), (what, "not named", name, lines[-1])
    assert want in lines[-1], (what, want, lines[-1])
    if early:
        assert len(lines) == 1, (what, "work before the check", r.stderr)


def main(run32, program, scratch):
    os.umask(0o022)
    path = lambda name: os.path.join(scratch, name)  # noqa: E731
    empty, one, noise, folder = path("empty.bin"), path("one.bin"), path("random.bin"), path("folder")
    open(empty, "wb").close()
    with open(one, "wb") as f:
        f.write(b"\x0b")
    with open(noise, "wb") as f:
        f.write(random.Random(1).randbytes(30000))
    os.makedirs(folder)
    # Past 2 GB (sparse): named with its size, not "Value too large".
    big = path("big.bin")
    with open(big, "wb") as f:
        f.truncate(3 << 30)
    fifo = path("in.fifo")
    os.mkfifo(fifo)
    sock = path("in.sock")
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(sock)
    # A name holding a newline is shown quoted, its newline escaped: the
    # message stays one line.
    newline = path("no\nsuch.wav")
    newline_shown = '"%s"' % newline.replace("\n", "\\n")
    gone = path("no\nfolder")
    wav, mid = path("in.wav"), path("in.mid")
    write_wav(wav, 0.2)
    write_midi(mid, 2)
    good = {"play": wav, "play-midi": mid, "decode-ac3": os.path.join(AC3, "stereo-48k-192k.ac3"),
            "play-ac3": os.path.join(AC3, "stereo-48k-192k.ac3"),
            "spdif-in": os.path.join(AC3, "stereo-48k-192k-karaoke.spdif")}
    verbs = {v: [v] for v in good}
    verbs["fx play"] = ["fx", "play", GAIN_CLSID]
    good["fx play"] = wav
    out = path("out.wav")
    nowhere = path("no-such-folder/out.wav")
    # A folder that cannot be written into (the superuser writes anyway).
    locked = path("locked")
    os.makedirs(locked)
    os.chmod(locked, 0o555)

    # Inputs refused before any work, and outputs that cannot be written.
    # (input, output, the file named, words of the message, checked before any work)
    cases = [
        (path("missing"), out, path("missing"), "No such file", True),
        (folder,          out, folder,          "is a folder", True),
        ("/dev/zero",     out, "/dev/zero",     "not a regular file", True),
        (fifo,            out, fifo,            "not a regular file", True),
        (sock,            out, sock,            "is a socket, not a file to read", True),
        # Of size 0, yet it holds text.
        ("/proc/version", out, "/proc/version", "whose size tells nothing of what it holds", True),
        # Files of /sys: one of sysfs, of a page's size whatever it holds,
        # and one of a file system mounted under /sys (cgroups), of size 0.
        *[(made, out, made, "whose size tells nothing of what it holds", True) for made in system_files()],
        (big,             out, big,             "holds 3221225472 bytes, more than the", True),
        (newline,         out, newline_shown,   "No such file", True),
    ]
    for verb, words in verbs.items():
        given = good[verb]
        table = cases + [
            (given, given, given, "is the input file", True),
            (given, folder, folder, "is a folder, not a file to write", True),
            (given, nowhere, nowhere, "cannot be written: its folder %s: No such file" % os.path.dirname(nowhere),
             True),
            (given, "", '""', "no file name given", True),
            # The system would write the file new.wav.
            (given, path("new.wav/"), path("new.wav/"), "ends in '/', which names a folder", True),
            (given, os.path.join(gone, "out.wav"), '"%s"' % os.path.join(gone, "out.wav").replace("\n", "\\n"),
             "cannot be written: its folder \"%s\": No such file" % gone.replace("\n", "\\n"), True),
            *([(given, os.path.join(locked, "out.wav"), os.path.join(locked, "out.wav"),
                "cannot be written: its folder %s: Permission denied" % locked, True)] if os.geteuid() != 0 else []),
            # Verbs that read the file whole refuse it as empty; a WAV file
            # has no header.
            (empty, out, empty, "too short for a header" if verb in ("play", "fx play") else "is empty", True),
            (one, out, one, "", False),
            (noise, out, noise, "", False),
        ]
        before = open(given, "rb").read()
        for src, dst, named, want, early in table:
            def check(src=src, dst=dst, named=named, want=want, early=early):
                r = tvsim(run32, program, *words, src, dst, cwd=scratch)
                check_failed(r, named, want, (verb, src, dst), early)
                assert not os.path.exists(out) and not os.path.exists(path("new.wav")), \
                    (verb, src, "OUT written by a failed run")
                assert [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], (verb, src, "left beside OUT")
            case((verb, src, dst), check)
            for made in (out, path("new.wav")):
                if os.path.exists(made):
                    os.remove(made)
        if open(given, "rb").read() != before:
            FAULTS.append("%s: IN changed" % verb)
            with open(given, "wb") as f:
                f.write(before)

    # Verbs without an input: OUT a folder or nowhere.
    for words in (["asio-loop", "1"], ["openal-demo"]):
        for dst, want in ((folder, "is a folder, not a file to write"), (nowhere, "cannot be written: its folder")):
            case((words, dst), lambda w=words, d=dst, x=want: check_failed(tvsim(run32, program, *w, d), d, x,
                                                                           (w, d), True))

    # The shortest loop the help names plays: one half of 100 ms, whose
    # first frame is silent (the tones start at phase 0).
    def shortest_loop():
        r = tvsim(run32, program, "asio-loop", "0.1", out)
        assert r.returncode == 0, r.stderr[-300:]
        with wave.open(out) as w:
            assert w.getnframes() >= 4800, w.getparams()
        os.remove(out)
    case("asio-loop 0.1", shortest_loop)

    # Read, but nothing came of it: never exit 0.
    stale = os.path.join(AC3, "stale-bandwidth.ac3")
    for data_type, name in ((3, "pause"), (4, "mpeg"), (11, "dts")):
        write_bursts(path(name + ".spdif"), data_type)
    # The AC-3 verbs judge a stream by one rule: frames partly muted (bsid 9
    # and 10 frames whose later blocks fail) play sound through the driver,
    # yet no frame decodes cleanly.
    bad_blocks = os.path.join(AC3, "bsid9-10-bad-blocks.ac3")
    empty_jobs = [
        (["decode-ac3"], stale, "no frame decodes cleanly"),
        (["play-ac3"], stale, "no frame decodes cleanly"),
        (["play-ac3"], os.path.join(AC3, "refused-frame.ac3"), "no frame decodes cleanly"),
        (["decode-ac3"], bad_blocks, "no frame decodes cleanly (7 partly muted, 0 in error)"),
        (["play-ac3"], bad_blocks, "no frame decodes cleanly (7 partly muted, 0 in error)"),
        (["spdif-in"], path("pause.spdif"), "silent"),
        (["spdif-in"], path("mpeg.spdif"), "silent"),
        (["spdif-in"], path("dts.spdif"), "silent"),
    ]
    # E-AC-3 (ffmpeg's encoder, where it is installed): not played.
    eac3 = path("stream.eac3")
    if shutil.which("ffmpeg") and subprocess.run(
            ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "2",
             "-ar", "48000", "-c:a", "eac3", "-f", "eac3", eac3]).returncode == 0:
        empty_jobs.append((["play-ac3"], eac3, "holds no AC-3 syncframe"))
    else:
        print("E-AC-3 skipped: no ffmpeg with its encoder")
    for words, src, want in empty_jobs:
        def check(words=words, src=src, want=want):
            check_failed(tvsim(run32, program, *words, src, out), src, want, (words, src), False)
            assert not os.path.exists(out), (words, src)
        case((words, src), check)
        if os.path.exists(out):
            os.remove(out)

    # A bad class id: exit 1, the argument cut short.
    def bad_clsid():
        r = tvsim(run32, program, "fx", "play", "x" * 5000, wav, out)
        assert r.returncode == 1 and len(r.stderr) < 200, (r.returncode, len(r.stderr))
    case("fx play with a bad class id", bad_clsid)

    # bank info reads as the other verbs do: a FIFO is refused at once (not
    # waited on), a file past 2 GB named with its size.
    for src, want in ((fifo, "not a regular file"), (big, "holds 3221225472 bytes")):
        def bank_info(src=src, want=want):
            try:
                r = tvsim(run32, program, "bank", "info", src, timeout=60)
            except subprocess.TimeoutExpired:
                raise AssertionError("bank info %s waits" % src)
            check_failed(r, src, want, ("bank info", src), True)
        case(("bank info", src), bank_info)

    # A bank whose name is not UTF-8 (Latin-1) reads as its content says.
    latin = os.fsdecode(os.path.join(os.fsencode(scratch), b"Fl\xfcgel.sf2"))
    shutil.copy(os.path.join(SOURCE, "tests", "data", "wtman", "sine.sf2"), latin)
    def latin_name():
        r = tvsim(run32, program, "bank", "info", latin, errors="replace")
        assert r.returncode == 0 and "format: SF2" in r.stdout, (r.returncode, r.stderr)
    case("bank info of a Latin-1 name", latin_name)

    # A TMPDIR that is not there is named as given.
    def no_tmpdir():
        gone = path("no-such-tmp")
        r = tvsim(run32, program, "play", wav, out, env=dict(os.environ, TMPDIR=gone))
        check_failed(r, "TMPDIR " + gone, "a scratch folder cannot be made there", "no TMPDIR", True)
    case("TMPDIR missing", no_tmpdir)

    # An empty TMPDIR is taken as unset (the temporary folder is then TMP's,
    # a folder of the test's own).
    def empty_tmpdir():
        tmp = path("tmp-unset")
        os.makedirs(tmp)
        r = tvsim(run32, program, "play", wav, out, env=dict(os.environ, TMPDIR="", TMP=tmp))
        assert r.returncode == 0 and os.path.exists(out), r.stderr
        assert os.listdir(tmp) == [], os.listdir(tmp)
        os.remove(out)
    case("TMPDIR empty", empty_tmpdir)

    check_outputs(run32, program, scratch)
    check_limits(run32, program, scratch)
    check_inputs(run32, program, scratch, mid)
    check_machine_files(run32, program, scratch, wav, mid)
    check_unmarked_states(run32, program, scratch, wav, mid)
    check_scratch_fresh(run32, program, scratch, wav)
    check_signals(run32, program, scratch, wav, mid)
    check_dos(run32, program, scratch)
    assert not FAULTS, "\n".join(FAULTS)
    print("ok")


def check_outputs(run32, program, scratch):
    """OUT as decode-ac3 writes it (the harness's, the same for every verb)
    where OUT is not a plain file of its own: nothing is replaced."""
    src = os.path.join(AC3, "stereo-48k-192k.ac3")
    plain = os.path.join(scratch, "plain.wav")
    r = tvsim(run32, program, "decode-ac3", src, plain)
    assert r.returncode == 0, r.stderr
    want = open(plain, "rb").read()
    # A new OUT has the mode the umask gives (the test's is 022), as the
    # other verbs' have.
    def mode():
        got = stat.S_IMODE(os.stat(plain).st_mode)
        assert got == 0o644, oct(got)
    case("OUT's mode", mode)
    kinds = os.path.join(scratch, "kinds")
    os.makedirs(kinds)
    at = lambda name: os.path.join(kinds, name)  # noqa: E731

    def device():
        # A null device of the test's own where it may make one (never the
        # system's /dev/null, which the superuser could replace).
        node = at("null")
        try:
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except OSError:
            if os.geteuid() == 0:
                return None
            node = "/dev/null"
        r = tvsim(run32, program, "decode-ac3", src, node)
        assert r.returncode == 0, r.stderr
        assert stat.S_ISCHR(os.lstat(node).st_mode), "the device was replaced"

    def fifo():
        node = at("out.fifo")
        os.mkfifo(node)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(node, "rb").read()), daemon=True)
        reader.start()
        r = tvsim(run32, program, "decode-ac3", src, node, timeout=120)
        assert r.returncode == 0, r.stderr
        assert stat.S_ISFIFO(os.lstat(node).st_mode), "the FIFO was replaced"
        reader.join(60)
        assert got == [want], "the reader did not get OUT"

    def symlink():
        target, link = at("target.wav"), at("link.wav")
        with open(target, "wb") as f:
            f.write(b"the user's")
        os.symlink("target.wav", link)
        assert tvsim(run32, program, "decode-ac3", src, link).returncode == 0
        assert os.path.islink(link) and open(target, "rb").read() == want, "the link was replaced"

    def dangling():
        link = at("dangling.wav")
        os.symlink("made.wav", link)
        assert tvsim(run32, program, "decode-ac3", src, link).returncode == 0
        assert os.path.islink(link) and open(at("made.wav"), "rb").read() == want, "the link was replaced"

    def absolute():
        # A link to an absolute path in another folder: that file is
        # written, wherever the link lies.
        os.makedirs(at("elsewhere"))
        target, link = at("elsewhere/absolute.wav"), at("absolute-link.wav")
        with open(target, "wb") as f:
            f.write(b"the user's")
        os.symlink(target, link)
        r = tvsim(run32, program, "decode-ac3", src, link)
        assert r.returncode == 0, r.stderr[-300:]
        assert os.path.islink(link) and open(target, "rb").read() == want, "the link's target was not written"

    def sock():
        node = at("out.sock")
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(node)
        check_failed(tvsim(run32, program, "decode-ac3", src, node), node, "is a socket, not a file to write",
                     "OUT a socket", True)
        assert stat.S_ISSOCK(os.lstat(node).st_mode), "the socket was replaced"

    def readonly():
        out = at("readonly.wav")
        with open(out, "wb") as f:
            f.write(b"the user's")
        os.chmod(out, 0o444)
        check_failed(tvsim(run32, program, "decode-ac3", src, out), out, "is read-only", "read-only OUT", True)
        assert open(out, "rb").read() == b"the user's" and stat.S_IMODE(os.stat(out).st_mode) == 0o444

    def hardlink():
        # Shorter than the new data, and longer: cut back to it.
        for before in (b"the user's", b"the user's" * (len(want) // 5)):
            out, other = at("hard.wav"), at("other-name.wav")
            with open(out, "wb") as f:
                f.write(before)
            os.chmod(out, 0o640)
            os.link(out, other)
            assert tvsim(run32, program, "decode-ac3", src, out).returncode == 0
            assert os.path.samefile(out, other) and open(other, "rb").read() == want, \
                ("the names were parted, or OUT not cut back", len(before), os.path.getsize(other))
            assert stat.S_IMODE(os.stat(out).st_mode) == 0o640
            os.remove(out)
            os.remove(other)

    def loops():
        # Links in a loop, of two and of one: refused as the system refuses
        # them, the links kept.
        for links in ((("la", "lb"), ("lb", "la")), (("self", "self"),)):
            for name, target in links:
                os.symlink(target, at(name))
            out = at(links[0][0])
            check_failed(tvsim(run32, program, "decode-ac3", src, out), out, "Too many levels of symbolic links",
                         ("OUT a link loop", out), True)
            assert all(os.path.islink(at(name)) for name, _ in links), "a link was replaced"

    def longest_name():
        # The longest name a folder takes: its work file's name is shorter.
        out = at("n" * 251 + ".wav")
        r = tvsim(run32, program, "decode-ac3", src, out)
        assert r.returncode == 0 and open(out, "rb").read() == want, r.stderr[-300:]

    for name, check in (("device", device), ("fifo", fifo), ("symlink", symlink), ("dangling symlink", dangling),
                        ("symlink to an absolute path", absolute), ("socket", sock), ("read-only", readonly),
                        ("hard link", hardlink), ("link loop", loops), ("name of 255 bytes", longest_name)):
        case(("OUT a " + name), check)

    # A replaced OUT keeps its mode, less set-user-ID and set-group-ID (as a
    # copy's).
    for before, after in ((0o600, 0o600), (0o755, 0o755), (0o4755, 0o755), (0o2750, 0o750)):
        def kept(before=before, after=after):
            out = at("mode-%o.wav" % before)
            with open(out, "wb") as f:
                f.write(b"the user's")
            os.chmod(out, before)
            assert tvsim(run32, program, "decode-ac3", src, out).returncode == 0
            got = stat.S_IMODE(os.stat(out).st_mode)
            assert got == after and open(out, "rb").read() == want, (oct(before), oct(got))
        case("OUT of mode %o replaced" % before, kept)
    assert [f for f in os.listdir(kinds) if ".tvsim-" in f] == [], os.listdir(kinds)


def small_disk(size, script, **env):
    """Runs the shell script with $DISK a tmpfs of `size` of its own (in a
    user and mount namespace, gone with it), and its variables; gives its
    standard output, or None where such namespaces are not allowed."""
    disk = env["DISK"]
    os.makedirs(disk)
    try:
        r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                            'mount -t tmpfs -o size=%s tmpfs "$DISK" || exit 99\n%s' % (size, script)],
                           capture_output=True, text=True, errors="replace", timeout=300,
                           env=dict(os.environ, **env))
    except FileNotFoundError:
        return None
    return None if r.returncode == 99 else r.stdout


def check_limits(run32, program, scratch):
    """Writes the system refuses: to a pipe whose reader has gone, past the
    file-size limit, on a full disk, in a read-only temporary folder. Each
    is one line naming the file and the system's reason, exit 1, and
    nothing is left: OUT as it was, no work file beside it or in TMPDIR."""
    folder = os.path.join(scratch, "limits")
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    src = os.path.join(AC3, "3f2r-lfe-48k-448k.ac3")  # 129 kB of PCM: more than a pipe holds
    left = lambda: [f for f in os.listdir(folder) if ".tvsim-" in f] + os.listdir(tmp)  # noqa: E731
    wav = os.path.join(folder, "in.wav")
    write_wav(wav, 0.2)

    def fifo_reader_quits():
        node = os.path.join(folder, "out.fifo")
        os.mkfifo(node)

        def reader():
            with open(node, "rb") as f:
                f.read(10)
        threading.Thread(target=reader, daemon=True).start()
        check_failed(tvsim(run32, program, "decode-ac3", src, node, env=env, timeout=120), node, "Broken pipe",
                     "FIFO reader quits", False)
        assert stat.S_ISFIFO(os.lstat(node).st_mode) and left() == [], left()

    def stdout_reader_quits():
        p = subprocess.Popen(["sh", run32, program, "decode-ac3", src, "/dev/stdout"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        p.stdout.read(10)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.wait(120)
        check_failed(subprocess.CompletedProcess(p.args, p.returncode, "", err), "/dev/stdout", "Broken pipe",
                     "standard output's reader quits", False)
        assert left() == [], left()

    def report_reader_quits():
        # OUT a file, the report's reader gone: OUT is written, the run
        # fails, naming standard output.
        out = os.path.join(folder, "reported.wav")
        p = subprocess.Popen(["sh", run32, program, "decode-ac3", src, out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.wait(120)
        check_failed(subprocess.CompletedProcess(p.args, p.returncode, "", err), "standard output", "Broken pipe",
                     "the report's reader quits", False)
        assert os.path.exists(out) and left() == [], left()

    def limited(n):
        return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))

    def out_too_large():
        out = os.path.join(folder, "limited.wav")
        r = tvsim(run32, program, "decode-ac3", src, out, env=env, preexec_fn=limited(20000))
        check_failed(r, out, "File too large", "OUT past the file-size limit", False)
        assert not os.path.exists(out) and left() == [], left()

    def disk_too_large():
        # The machine's disk (6 MB) copied into the scratch folder.
        out = os.path.join(folder, "limited.wav")
        r = tvsim(run32, program, "play", wav, out, env=env, preexec_fn=limited(1 << 20))
        check_failed(r, "machine default", "cannot copy the machine's disk to %s/tvsim-play-" % tmp,
                     "disk past the file-size limit", True)
        assert r.stderr.strip().endswith(": File too large"), r.stderr
        assert not os.path.exists(out) and left() == [], left()

    def hard_link_full():
        # A file of two names is written in place: the disk holds its work
        # file, not the room to write OUT again.
        out = small_disk("56k", 'cd "$DISK" && printf "the user\'s" > hard.wav && ln hard.wav other.wav || exit 98\n'
                         'sh "$RUN32" "$TVSIM" decode-ac3 "$SRC" hard.wav 2>"$ERR"; echo "exit $?"\n'
                         'cat other.wav; echo; stat -c %h other.wav; ls -A', DISK=os.path.join(folder, "disk1"),
                         RUN32=run32, TVSIM=program, SRC=os.path.join(AC3, "stereo-48k-192k.ac3"),
                         ERR=os.path.join(folder, "err1"))
        if out is None:
            return print("full disk skipped: no user and mount namespaces")
        last = open(os.path.join(folder, "err1")).read().splitlines()[-1]
        assert last == "tvsim: hard.wav: cannot be written in place (it has other names): No space left on device", \
            last
        assert out.splitlines() == ["exit 1", "the user's", "2", "hard.wav", "other.wav"], out

    def tmpdir_full():
        out = small_disk("1m", 'TMPDIR="$DISK" sh "$RUN32" "$TVSIM" play "$WAV" "$OUT" 2>"$ERR"; echo "exit $?"\n'
                         'ls -A "$DISK"', DISK=os.path.join(folder, "disk2"), RUN32=run32, TVSIM=program, WAV=wav,
                         OUT=os.path.join(folder, "full.wav"), ERR=os.path.join(folder, "err2"))
        if out is None:
            return
        last = open(os.path.join(folder, "err2")).read().splitlines()[-1]
        assert last.startswith("tvsim: machine default: cannot copy the machine's disk to ") and \
            last.endswith(": No space left on device"), last
        assert out.splitlines() == ["exit 1"], out

    def tmpdir_read_only():
        disk = os.path.join(folder, "disk3")
        out = small_disk("1m", 'mount -o remount,ro "$DISK"\n'
                         'TMPDIR="$DISK" sh "$RUN32" "$TVSIM" decode-ac3 "$SRC" /dev/stdout >/dev/null 2>"$ERR"\n'
                         'echo "exit $?"', DISK=disk, RUN32=run32, TVSIM=program, SRC=src,
                         ERR=os.path.join(folder, "err3"))
        if out is None:
            return
        last = open(os.path.join(folder, "err3")).read().splitlines()[-1]
        assert last == ("tvsim: /dev/stdout: cannot be written: its work file cannot be made in the temporary "
                        "folder %s: Read-only file system" % disk), last
        assert out.splitlines() == ["exit 1"], out

    def outputs_full():
        # OUT and OUTDIR's files on a disk full before the run: play's line
        # and dos's name the file and the system's reason alike, and dos
        # prints nothing more (no account of a run that failed).
        script = os.path.join(folder, "midi.dos")
        with open(script, "w") as f:  # a note on the MPU-401: midi.mid is written
            f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
        disk = os.path.join(folder, "disk5")
        out = small_disk("4k", 'cat /dev/zero > "$DISK/filled" 2>/dev/null\n'
                         'sh "$RUN32" "$TVSIM" play "$WAV" "$DISK/full.wav" 2>"$ERR.play"; echo "exit $?"\n'
                         'sh "$RUN32" "$TVSIM" dos "$SCRIPT" "$DISK/outdir" 2>"$ERR.dos"; echo "exit $?"\n'
                         'ls -A "$DISK"', DISK=disk, RUN32=run32, TVSIM=program, WAV=wav, SCRIPT=script,
                         ERR=os.path.join(folder, "err5"))
        if out is None:
            return
        for verb, named in (("play", "full.wav"), ("dos", "outdir/midi.mid")):
            last = open(os.path.join(folder, "err5." + verb)).read().splitlines()[-1]
            assert last == "tvsim: %s/%s: No space left on device" % (disk, named), last
        assert out.splitlines() == ["exit 1", "exit 1", "filled"], out

    def reservation_cut_back():
        err = os.path.join(folder, "err4")
        try:
            r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable,
                                os.path.abspath(__file__), "--reservation", os.path.join(folder, "disk4"), run32,
                                program, os.path.join(AC3, "stereo-48k-192k.ac3"), err],
                               capture_output=True, text=True, timeout=300)
        except FileNotFoundError:
            r = None
        if r is None or r.returncode == 99:
            return print("reservation on a file system without one skipped: no user and mount namespaces")
        last = open(err).read().splitlines()[-1]
        assert last.endswith("hard.wav: cannot be written in place (it has other names): File too large"), last
        assert r.stdout.splitlines() == ["exit 1", "the user's", "10", "hard.wav", "other.wav"], (r.stdout, r.stderr)

    for name, check in (("FIFO's reader quits", fifo_reader_quits), ("stdout's reader quits", stdout_reader_quits),
                        ("the report's reader quits", report_reader_quits),
                        ("OUT past the file-size limit", out_too_large),
                        ("machine's disk past the file-size limit", disk_too_large),
                        ("hard link on a full disk", hard_link_full), ("full TMPDIR", tmpdir_full),
                        ("a reservation that failed half way", reservation_cut_back),
                        ("read-only TMPDIR", tmpdir_read_only), ("OUT and OUTDIR on a full disk", outputs_full)):
        case(name, check)


def reservation(disk, run32, program, src, err):
    """(Run in a user and mount namespace of its own.) A file of two names
    on a ramfs, which has no way to reserve room: the C library reserves by
    writing a zero byte in each block. decode-ac3 into it, held before the
    commit, its work file written; the worker's file-size limit then set to
    half the new data, so the reservation stops half way: OUT is as it was,
    its length too. Prints the exit code, OUT's data and length, and the
    folder's files."""
    os.makedirs(disk, exist_ok=True)
    if subprocess.run(["mount", "-t", "ramfs", "ramfs", disk]).returncode != 0:
        sys.exit(99)
    out, other = os.path.join(disk, "hard.wav"), os.path.join(disk, "other.wav")
    with open(out, "wb") as f:
        f.write(b"the user's")
    os.link(out, other)
    with open(err, "w") as errors:
        p = subprocess.Popen(["sh", run32, program, "decode-ac3", src, out], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="commit"))
        lines = read_until(p, "tvsim: held at the commit")
        (work,) = [f for f in os.listdir(disk) if ".tvsim-" in f]
        half = os.path.getsize(os.path.join(disk, work)) // 2
        worker, _ = run_children(p.pid)
        resource.prlimit(worker, resource.RLIMIT_FSIZE, (half, half))
        p.stdin.close()
        errors.write("\n".join(lines) + "\n" + p.stderr.read())
        p.wait(120)
    print("exit %d" % p.returncode)
    print(open(other, "rb").read().decode(errors="replace"))
    print(os.path.getsize(other))
    print("\n".join(sorted(os.listdir(disk))))


def check_inputs(run32, program, scratch, mid):
    """Every file a verb reads, not only IN, is kept from being its output."""
    bank = os.path.join(scratch, "bank.sf2")
    shutil.copy(os.path.join(SOURCE, "tests", "data", "wtman", "sine.sf2"), bank)
    link = os.path.join(scratch, "bank-link.sf2")
    os.symlink(bank, link)
    before = open(bank, "rb").read()
    for out in (bank, link):
        def bank_kept(out=out):
            r = tvsim(run32, program, "play-midi", "--bank", bank, mid, out)
            assert open(bank, "rb").read() == before, "the bank was overwritten"
            check_failed(r, out, "a file this command reads", "play-midi --bank F IN F", True)
        case(("play-midi --bank", out), bank_kept)
        with open(bank, "wb") as f:
            f.write(before)

    # A bank without a preset for the file's program: the silence is
    # explained (loops.dls has program 1; the file plays program 0).
    loops = os.path.join(SOURCE, "tests", "data", "wtman", "loops.dls")
    out = os.path.join(scratch, "loops.wav")
    case("play-midi on a bank without the file's program", lambda: check_failed(
        tvsim(run32, program, "play-midi", "--bank", loops, mid, out), mid,
        "has no preset for the programs the file plays (0): it has 1", "no preset", False))

    # The script as one of the files dos writes into OUTDIR.
    outdir = os.path.join(scratch, "dos-reads")
    os.makedirs(outdir)
    script = os.path.join(outdir, "TVSYN.INI")
    with open(script, "w") as f:
        f.write("harbor\ndelay 5\n")
    def dos_script():
        r = tvsim(run32, program, "dos", script, outdir)
        check_failed(r, script, "a file this command reads", "dos OUTDIR/TVSYN.INI OUTDIR", True)
        assert open(script).read() == "harbor\ndelay 5\n", "the script was overwritten"
    case("dos OUTDIR/TVSYN.INI OUTDIR", dos_script)

    # A script of less than the 1 MB a script may hold when it is checked,
    # grown past it before it is read (held there): refused, never cut.
    def grows_while_read():
        script = os.path.join(scratch, "growing.dos")
        line = "# " + "x" * 97 + "\n"
        with open(script, "w") as f:
            f.write("harbor\n" + line * 9999)
        p = subprocess.Popen(["sh", run32, program, "dos", script, os.path.join(scratch, "grown")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="read"))
        try:
            lines = read_until(p, "tvsim: held at the read")
            with open(script, "a") as f:
                f.write(line * 2000)
            out, err = p.communicate("", timeout=600)
        finally:
            if p.poll() is None:
                p.kill()
        check_failed(subprocess.CompletedProcess(p.args, p.returncode, out, "\n".join(lines) + "\n" + err), script,
                     "cannot be read to its end", "a script grown past its bound", False)
        assert not os.path.exists(os.path.join(scratch, "grown")), "OUTDIR made"
    case("an input grown while it is read", grows_while_read)



def check_scratch_fresh(run32, program, scratch, wav):
    """What lies in TMPDIR under the names a run's scratch folder could
    take, tvsim-play-PID for every process id the run's processes may have
    in a process namespace of their own (ids from 1 up): a folder whose
    card-sink.wav links to the user's notes, a user's folder, a file. The
    play makes a folder of its own, writes through no link, and leaves
    everything that was there as it was."""
    notes = os.path.join(scratch, "notes.txt")
    for kind in ("link", "folder", "file"):
        def fresh(kind=kind):
            with open(notes, "wb") as f:
                f.write(b"the user's notes\n")
            tmp = os.path.join(scratch, "tmp-planted-" + kind)
            os.makedirs(tmp)
            for pid in range(1, 2001):
                planted = os.path.join(tmp, "tvsim-play-%d" % pid)
                if kind == "file":
                    with open(planted, "w") as f:
                        f.write("the user's\n")
                    continue
                os.makedirs(planted)
                if kind == "link":
                    os.symlink(notes, os.path.join(planted, "card-sink.wav"))
                else:
                    with open(os.path.join(planted, "mine.txt"), "w") as f:
                        f.write("the user's\n")
            before = sorted(os.listdir(tmp))
            out = os.path.join(scratch, "planted-%s.wav" % kind)
            try:
                r = subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork", "sh", "-c",
                                    'sh "$RUN32" "$TVSIM" play "$WAV" "$OUT"'], capture_output=True, text=True,
                                   timeout=600, env=dict(os.environ, TMPDIR=tmp, RUN32=run32, TVSIM=program, WAV=wav,
                                                         OUT=out))
            except FileNotFoundError:
                return print("planted scratch folders skipped: no unshare")
            if r.returncode != 0 and "unshare" in r.stderr.split(":")[0]:
                return print("planted scratch folders skipped: no user and process namespaces")
            assert r.returncode == 0 and os.path.exists(out), (kind, r.returncode, r.stderr[-300:])
            assert open(notes, "rb").read() == b"the user's notes\n", (kind, "the user's notes were written through")
            assert sorted(os.listdir(tmp)) == before, (kind, "TMPDIR changed")
            for name in before:
                planted = os.path.join(tmp, name)
                if kind == "link":
                    assert os.listdir(planted) == ["card-sink.wav"] and os.path.islink(planted + "/card-sink.wav")
                elif kind == "folder":
                    assert open(os.path.join(planted, "mine.txt")).read() == "the user's\n", name
                else:
                    assert open(planted).read() == "the user's\n", name
        case(("planted scratch names", kind), fresh)


def build_folder(program):
    """The build folder of the program: the one that holds tv-run-prefix."""
    folder = os.path.dirname(os.path.abspath(program))
    while not os.path.exists(os.path.join(folder, "tv-run-prefix")):
        folder = os.path.dirname(folder)
    return folder


def check_machine_files(run32, program, scratch, wav, mid):
    """No OUT is a file of the machine, under whatever name: its state (the
    synthesizer's set, the bank manager's settings, the lock), its
    description, the images and plug-ins it loads. Each is refused before
    the run with one line naming the machine's file, exit 1, the file as it
    was. The build's own folders are met only through copies bind-mounted
    over them in a mount namespace of the test's own, so a run that wrote
    them would change the copies alone."""
    assert tvsim(run32, program, "reset").returncode == 0
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    system = os.path.join(state, "disk", "WINNT", "system32")
    kts, settings = os.path.join(system, "DEFAULT.KTS"), os.path.join(system, "settings.wtm")
    folder = os.path.join(scratch, "machine-files")
    os.makedirs(folder)
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    os.link(kts, at("kts-alias.wav"))
    os.link(settings, at("settings-alias.wav"))
    # (verb's words, OUT, the machine's file it is, words of the message)
    table = [
        (["play-midi", mid], kts, kts, "a file of machine default's state"),
        (["play-midi", mid], at("kts-alias.wav"), kts, "a file of machine default's state"),
        (["play", wav], at("settings-alias.wav"), settings, "a file of machine default's state"),
        (["play", wav], state + ".lock", state + ".lock", "is %s.lock, the lock of machine default's state" % state),
        (["play", wav], os.path.join(state, "new.wav"), None, "is in %s, machine default's state" % state),
    ]
    for words, out, own, want in table:
        def refused(words=words, out=out, own=own, want=want):
            before = open(own, "rb").read() if own else None
            check_failed(tvsim(run32, program, *words, out), out, want, (words, out), True)
            if own:
                assert open(own, "rb").read() == before and os.path.samefile(out, own), (out, "replaced")
            else:
                assert not os.path.exists(out), (out, "written")
        case(("OUT a machine's file", words[0], out), refused)

    # The build's folders, and the state through a bind-mounted alias.
    build = build_folder(program)
    machines = os.path.join(SOURCE, "machines")
    copies = at("copies")
    os.makedirs(copies)
    mounts, table = [], []
    for name, real in (("machines", os.path.realpath(machines)), ("images", os.path.join(build, "images")),
                       ("plugins", os.path.join(build, "plugins"))):
        if os.path.isdir(real):
            shutil.copytree(real, os.path.join(copies, name), symlinks=True)
            mounts.append((os.path.join(copies, name), real))
    # The program and the files that start it: the launcher, scripts/run32
    # and the build's tv-run-prefix, each a copy mounted over it.
    runs = ", which runs every tvsim command"
    starters = [(os.path.join(build, "tvsim"), "tvsim's launcher" + runs),
                (os.path.realpath(run32), "the script that runs the build's programs" + runs),
                (os.path.join(build, "tv-run-prefix"),
                 "the file that tells scripts/run32 how to run the build's programs" + runs),
                (os.path.realpath(program), "the tvsim program" + runs)]
    starter = lambda n: os.path.join(copies, "starters", str(n))  # noqa: E731
    os.makedirs(os.path.dirname(starter(0)))
    for n, (real, _) in enumerate(starters):
        shutil.copy2(real, starter(n))
        mounts.append((starter(n), real))
    os.link(starter(0), at("launcher-alias"))
    card = os.path.join(copies, "machines", "default", "card.cfg")
    os.link(card, at("card-alias.cfg"))
    alias = at("state-alias")
    os.makedirs(alias)
    mounts.append((os.environ["TVSIM_STATE"], alias))
    table = [
        (os.path.join(os.path.realpath(machines), "default", "card.cfg"), card, "a file of the machines' descriptions"),
        (at("card-alias.cfg"), card, "a file of the machines' descriptions"),
        (os.path.join(build, "images", "tvaudnt.sys"), os.path.join(copies, "images", "tvaudnt.sys"),
         "a file of the driver images the machines load"),
        (os.path.join(alias, "default", "disk", "WINNT", "system32", "settings.wtm"), settings,
         "a file of machine default's state"),
        (at("launcher-alias"), starter(0), starters[0][1]),
    ] + [(real, starter(n), what) for n, (real, what) in enumerate(starters)]
    plugin = os.path.join(copies, "plugins", "tvgainfx.dll")
    if os.path.exists(plugin):
        table.append((os.path.join(build, "plugins", "tvgainfx.dll"), plugin, "a file of the plug-ins the machines load"))
    script = "".join('mount --bind "%s" "%s" || exit 99\n' % pair for pair in mounts)
    for n, (out, _, _) in enumerate(table):
        script += 'sh "$RUN32" "$TVSIM" play "$WAV" "%s" 2>"$ERRS/%d"; echo $? >"$ERRS/%d.rc"\n' % (out, n, n)
    errs = at("errs")
    os.makedirs(errs)
    before = {own: open(own, "rb").read() for _, own, _ in table}
    try:
        r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script],
                           capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, RUN32=run32, TVSIM=program, WAV=wav, ERRS=errs))
    except FileNotFoundError:
        r = None
    if r is None or r.returncode == 99 or not os.path.exists(os.path.join(errs, "0.rc")):
        print("the build's folders as OUT skipped: no user and mount namespaces")
        return
    for n, (out, own, want) in enumerate(table):
        def refused(n=n, out=out, own=own, want=want):
            rc = int(open(os.path.join(errs, "%d.rc" % n)).read())
            err = open(os.path.join(errs, str(n))).read()
            check_failed(subprocess.CompletedProcess([], rc, "", err), out, want, out, True)
            assert open(own, "rb").read() == before[own], (out, "replaced")
        case(("OUT a file of the build's machine", out), refused)

    # A launcher of the user's own, named by the path it was started by.
    def own_launcher():
        mine = at("my-tvsim")
        shutil.copy2(os.path.join(build, "tvsim"), mine)
        before = open(mine, "rb").read()
        r = tvsim(run32, program, "play", wav, mine, env=dict(os.environ, TVSIM_LAUNCHER=mine))
        check_failed(r, mine, "is %s, the launcher this command was started by, which runs every tvsim command" % mine,
                     "OUT the launcher started", True)
        assert open(mine, "rb").read() == before, "the launcher was replaced"
    case("OUT the launcher the command was started by", own_launcher)


def check_unmarked_states(run32, program, scratch, wav, mid):
    """A folder of a machine's name in TVSIM_STATE without tvsim's mark is
    no machine's state: a link to / or to the user's folder, or a folder of
    the user's, takes a play's OUT as any folder does; a command that boots
    the machine on its state refuses it in one line naming it."""
    user = os.path.join(scratch, "unmarked-user")
    os.makedirs(user)
    # (how the folder is made, OUT's folder)
    rows = [(lambda at: os.symlink("/", at), user), (lambda at: os.symlink(user, at), user),
            (lambda at: os.makedirs(at), None)]
    for n, (make, folder) in enumerate(rows):
        root = os.path.join(scratch, "unmarked-state%d" % n)
        os.makedirs(root)
        make(os.path.join(root, "default"))
        out = os.path.join(folder or os.path.join(root, "default"), "out%d.wav" % n)

        def plays(root=root, out=out):
            r = tvsim(run32, program, "play", wav, out, env=dict(os.environ, TVSIM_STATE=root))
            assert r.returncode == 0 and os.path.exists(out), (r.returncode, r.stderr[-300:])
        case(("play beside an unmarked state", n), plays)
    root = os.path.join(scratch, "unmarked-state0")
    out = os.path.join(user, "midi.wav")
    case("play-midi on an unmarked state", lambda: check_failed(
        tvsim(run32, program, "play-midi", mid, out, env=dict(os.environ, TVSIM_STATE=root)),
        os.path.join(root, "default"), "tvsim did not make", "play-midi on an unmarked state", True))


def check_signals(run32, program, scratch, wav, mid):
    """Each verb that runs the machine, held at its first progress line
    (TVSIM_HOLD_AT_PROGRESS), then sent a signal."""
    long_wav = os.path.join(scratch, "long.wav")
    write_wav(long_wav, 3)
    script = os.path.join(scratch, "hold.dos")
    with open(script, "w") as f:
        f.write("harbor\ndelay 10\n")
    # (arguments, signal, gate): "late" is a machine thread that makes a
    # file in the scratch folder after the signal has come.
    jobs = [
        (["play", long_wav], signal.SIGTERM, "1"),
        (["play-midi", mid], signal.SIGINT, "1"),
        (["play-ac3", os.path.join(AC3, "stereo-48k-192k.ac3")], signal.SIGHUP, "1"),
        (["decode-ac3", os.path.join(AC3, "stereo-48k-192k.ac3")], signal.SIGTERM, "1"),
        (["spdif-in", os.path.join(AC3, "stereo-48k-192k-karaoke.spdif")], signal.SIGTERM, "1"),
        (["asio-loop", "2"], signal.SIGTERM, "1"),
        (["openal-demo"], signal.SIGINT, "1"),
        (["play", long_wav], signal.SIGTERM, "late"),
    ]
    for n, (args, sig, gate) in enumerate(jobs):
        case((args, gate), held, run32, program, scratch, n, args, sig, gate)
    case("dos held", held_dos, run32, program, scratch, script)
    case("held at the end", held_at_end, run32, program, scratch, wav)
    case("the machine's stall", stalled, run32, program, scratch, long_wav)
    case("a shell loop stopped", shell_loop, run32, program, scratch, long_wav)
    # The supervisor alone sent a signal (kill PID, timeout -s KILL, the
    # OOM killer), started by a shell as a background job (which ignores
    # Ctrl-C for it): (the signals sent, the one that ends the run).
    for n, (sent, ends) in enumerate((((signal.SIGTERM,), signal.SIGTERM), ((signal.SIGUSR1,), signal.SIGUSR1),
                                      ((signal.SIGALRM,), signal.SIGALRM), ((signal.SIGKILL,), signal.SIGKILL),
                                      ((signal.SIGINT, signal.SIGTERM), signal.SIGTERM))):
        case(("the supervisor sent", sent), supervisor_alone, run32, program, scratch, n, long_wav, sent, ends)
    case("OUT's folder moved, then a signal", folder_moved, run32, program, scratch, long_wav)
    case("OUT's folder moved, then the commit", folder_moved_at_commit, run32, program, scratch, wav)
    case("two commands into one hard-linked OUT", one_at_a_time, run32, program, scratch, long_wav)
    case("a hard-linked OUT locked by another program", locked_by_another_program, run32, program, scratch)
    # A Ctrl-C once the worker has ended, as the command ends (held there):
    # the command dies by it, after a run that wrote OUT and after one that
    # failed.
    empty = os.path.join(scratch, "late-empty.wav")
    open(empty, "wb").close()
    for n, (src, written) in enumerate(((wav, True), (empty, False))):
        case(("a signal as the command ends", src), late_signal, run32, program, scratch, n, src, written)
    # The remover killed alone (kill -9 of it): what it would have removed
    # goes all the same, and a signal still ends the command by it.
    for how in ("the run ends", "a signal to the worker"):
        case(("the remover killed, then", how), remover_killed, run32, program, scratch, wav, how)
    # The remover held as it starts: the worker starts only once it has
    # left the command's session; killed there, or its supervisor killed,
    # nothing waits for ever.
    for how in ("on", "remover", "supervisor"):
        case(("the remover held as it starts", how), remover_detaching, run32, program, how)
    # Ctrl-Z (SIGTSTP to the command's process group) stops a run as it stops
    # any command, and SIGCONT lets it go on; one that comes as the remover
    # starts, still in the command's group, stops the supervisor once the
    # remover has left, never the remover.
    case("Ctrl-Z stops the run", ctrl_z, run32, program, scratch, wav)
    case("Ctrl-Z as the remover starts", ctrl_z_detaching, run32, program)
    # A signal ignored when the command started (nohup's hang-up, a
    # background job's Ctrl-C, a termination) stays ignored: the run goes on
    # to its end.
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        case(("ignored from the start", sig), ignored_from_start, run32, program, scratch, wav, sig)
    # A bank load stopped as it shuts the machine down: its copy of the
    # state's disk goes once the run has ended, however it was stopped.
    bank = os.path.join(SOURCE, "tests", "data", "wtman", "sine.sf2")
    for sig in (signal.SIGTERM, signal.SIGKILL):
        case(("bank load stopped", sig), load_stopped, run32, program, scratch, bank, sig)
    # The worker alone killed right after it made a file or folder of the
    # run: (arguments, files made before it, the one it made then).
    outdir = os.path.join(scratch, "made-dos")
    for n, (args, before, made) in enumerate((
            (["play", wav, os.path.join(scratch, "made.wav")], 0, os.path.join(scratch, ".made.wav.tvsim-")),
            (["play", wav, os.path.join(scratch, "made.wav")], 1, "{tmp}/tvsim-play-"),
            (["dos", script, outdir], 1, outdir),
            (["bank", "load", bank], 1, os.path.join(os.environ["TVSIM_STATE"], "default", "disk.new")))):
        case(("killed with", made), killed_at_made, run32, program, scratch, n, args, before, made)
    # The supervisor and the remover killed together, the run held at its
    # first progress line, a bank load as it shuts the machine down, or a
    # play that has put OUT in place, as the worker finishes.
    for n, (args, line) in enumerate(((["play", long_wav, os.path.join(scratch, "pair.wav")], None),
                                      (["bank", "load", bank], "tvsim: held at the shutdown"),
                                      (["play", wav, os.path.join(scratch, "pair-finished.wav")],
                                       "tvsim: held at the finish"))):
        case(("the supervisor and the remover killed", args[0], line), pair_killed, run32, program, scratch, n,
             args, line)
    # Once the command has returned, what the user makes where the run's
    # own folder was is the user's: dos's OUTDIR replaced after the
    # supervisor and the remover were killed, and made where the run had
    # only told its name before the supervisor and then the worker were
    # killed.
    for n, gate in enumerate(("made", "making")):
        case(("OUTDIR made by the user once the command returned", gate), made_after_return, run32, program,
             scratch, n, script, gate)
    # A name the scratch folder was to take, taken first by the user (the
    # run takes another and leaves it), or by another user (the worker
    # killed then: the remover leaves it).
    for whose in ("the user's", "another user's"):
        case(("the scratch folder's name taken", whose), name_taken, run32, program, scratch, wav, whose)
    case("dos's worker killed in the middle of its commit", commit_killed, run32, program, scratch)
    case("a killed load's remover and the next load", next_load_staged, run32, program, scratch, bank)
    # A signal once bank load has put its bank in the state: where its
    # scratch folder is given up, and where the command ends.
    for gate in ("end", "exit"):
        case(("a signal after the bank was loaded", gate), load_signalled_after, run32, program, scratch, bank,
             gate)


def until_progress(p, lines=None):
    """Reads standard error up to the run's first progress line."""
    while True:
        line = p.stderr.readline()
        assert line, ("no progress line", lines)
        if lines is not None:
            lines.append(line.strip())
        if is_progress(line.strip()):
            return


def shell_loop(run32, program, scratch, wav):
    """bash runs a loop of three plays; Ctrl-C (SIGINT to the terminal's
    process group) during the first ends the loop: no second command."""
    tmp = os.path.join(scratch, "tmp-loop")
    os.makedirs(tmp)
    loop = 'for i in 1 2 3; do sh "$0" "$@" "$DIR/loop$i.wav"; echo "after $i" >&2; done'
    p = subprocess.Popen(["bash", "-c", loop, run32, program, "play", wav], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1", DIR=scratch))
    try:
        until_progress(p)
        os.killpg(p.pid, signal.SIGINT)
        rest = []
        for line in p.stderr:
            rest.append(line.strip())
            assert not line.startswith("after"), ("the loop went on", rest)
        p.wait(120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -signal.SIGINT, (p.returncode, rest)
    assert os.listdir(tmp) == [] and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], os.listdir(tmp)


def supervisor_alone(run32, program, scratch, n, wav, sent, ends):
    """The signals sent to the process the user started, none to the
    rest: the run ends by `ends` ($? 128 + it), the worker says it was
    interrupted, and the scratch folder and the file beside OUT are removed
    once every process of the run has ended (its standard error closed)."""
    tmp = os.path.join(scratch, "tmp-alone%d" % n)
    os.makedirs(tmp)
    out = os.path.join(scratch, "alone%d.wav" % n)
    job = 'sh "$0" "$@" & echo "pid $!" >&2; wait $!; echo "status $?" >&2'
    p = subprocess.Popen(["sh", "-c", job, run32, program, "play", wav, out], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1"))
    try:
        lines = [p.stderr.readline().strip()]
        assert lines[0].startswith("pid "), lines
        until_progress(p, lines)
        assert os.listdir(tmp), "no scratch folder"
        for sig in sent:
            os.kill(int(lines[0].split()[1]), sig)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    lines += err.splitlines()
    # The worker ended by the signal passed on, or by its parent's death,
    # saying so (not by the machine's stall exit, after which the
    # supervisor says it; nor left running).
    assert "status %d" % (128 + ends) in lines and "tvsim: interrupted" in lines, (sent, lines)
    said = [line for line in lines if line.startswith("tvsim: ")]
    assert said == ["tvsim: interrupted"], (sent, said)
    assert os.listdir(tmp) == [], (sent, os.listdir(tmp))
    assert not os.path.exists(out) and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], sent


def folder_moved(run32, program, scratch, wav):
    """OUT's folder moved while the run is held, then a termination: the
    file beside OUT goes from the folder where it now is."""
    tmp = os.path.join(scratch, "tmp-moved")
    os.makedirs(tmp)
    folder, moved = os.path.join(scratch, "out-folder"), os.path.join(scratch, "out-folder-moved")
    os.makedirs(folder)
    p = subprocess.Popen(["sh", run32, program, "play", wav, os.path.join(folder, "out.wav")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1"))
    try:
        until_progress(p)
        assert os.listdir(folder), "no file beside OUT"
        os.rename(folder, moved)
        os.killpg(p.pid, signal.SIGTERM)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -signal.SIGTERM and os.listdir(moved) == [], (p.returncode, os.listdir(moved))


def full_pipe():
    """A pipe of one page that is full: the first write to its write end
    waits until its read end is read. Gives both ends."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"\0" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def folder_moved_at_commit(run32, program, scratch, wav):
    """OUT's folder moved while the run stands still at its first progress
    line (its standard error a full pipe), then the run goes on: it fails
    naming the move, and the file beside OUT goes from the folder where it
    now is."""
    tmp = os.path.join(scratch, "tmp-moved-commit")
    os.makedirs(tmp)
    folder, moved = os.path.join(scratch, "commit-folder"), os.path.join(scratch, "commit-folder-moved")
    os.makedirs(folder)
    out = os.path.join(folder, "out.wav")
    read_end, write_end = full_pipe()
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdout=subprocess.PIPE, stderr=write_end,
                         env=dict(os.environ, TMPDIR=tmp))
    os.close(write_end)
    try:
        # The file beside OUT is made before the run, which cannot pass its
        # first progress line until the pipe is read.
        while not [f for f in os.listdir(folder) if ".tvsim-" in f]:
            assert p.poll() is None, "the run ended"
            time.sleep(0.01)
        os.rename(folder, moved)
        err = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            err += chunk
        p.wait(120)
    finally:
        os.close(read_end)
        if p.poll() is None:
            p.kill()
    last = err.strip(b"\0").decode().strip().splitlines()[-1]
    assert p.returncode == 1 and last == "tvsim: %s: cannot be put in place: its folder %s was moved or removed " \
        "while the command ran" % (out, folder), (p.returncode, last)
    assert os.listdir(moved) == [], os.listdir(moved)


LOCKED = "is locked by another process (a file of several names is written in place, under a lock, by one " \
    "writer at a time)"


def one_at_a_time(run32, program, scratch, wav):
    """A file of two names is written in place: while one play holds it, a
    second command writing it is refused before its run, the file as it
    was."""
    tmp = os.path.join(scratch, "tmp-shared")
    os.makedirs(tmp)
    out, other = os.path.join(scratch, "shared.wav"), os.path.join(scratch, "shared-other.wav")
    with open(out, "wb") as f:
        f.write(b"the user's")
    os.link(out, other)
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1"))
    try:
        until_progress(p)
        r = tvsim(run32, program, "decode-ac3", os.path.join(AC3, "stereo-48k-192k.ac3"), out)
        check_failed(r, out, LOCKED, "a second writer", True)
        os.killpg(p.pid, signal.SIGTERM)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert open(other, "rb").read() == b"the user's" and os.path.samefile(out, other), "OUT changed"


def locked_by_another_program(run32, program, scratch):
    """A file of two names that another program holds locked (as `flock OUT
    sleep 10` does): refused before the run, the lock not blamed on tvsim."""
    out, other = os.path.join(scratch, "flocked.wav"), os.path.join(scratch, "flocked-other.wav")
    with open(out, "wb") as f:
        f.write(b"the user's")
    os.link(out, other)
    with open(out, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = tvsim(run32, program, "decode-ac3", os.path.join(AC3, "stereo-48k-192k.ac3"), out)
    check_failed(r, out, LOCKED, "OUT locked by another program", True)
    assert open(other, "rb").read() == b"the user's", "OUT changed"


def read_until(p, last):
    """Reads the run's standard error up to the line `last`; gives the lines."""
    lines = []
    while not lines or lines[-1] != last:
        line = p.stderr.readline()
        assert line, ("no line", last, lines)
        lines.append(line.strip())
    return lines


def late_signal(run32, program, scratch, n, src, written):
    """Held where the command ends, its worker ended (TVSIM_HOLD_AT_PROGRESS
    "exit"), then a Ctrl-C to its group: it dies by the signal, naming OUT
    when the run had put it in place."""
    tmp = os.path.join(scratch, "tmp-late%d" % n)
    os.makedirs(tmp)
    out = os.path.join(scratch, "late%d.wav" % n)
    p = subprocess.Popen(["sh", run32, program, "play", src, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="exit"))
    try:
        read_until(p, "tvsim: held at the exit")
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    want = "tvsim: interrupted (%s was written whole before)" % out if written else "tvsim: interrupted"
    assert p.returncode == -signal.SIGINT and err.strip().splitlines()[-1:] == [want], (p.returncode, err)
    assert os.path.exists(out) == written and os.listdir(tmp) == [], os.listdir(tmp)


def remover_detaching(run32, program, how):
    """`tvsim --help` with its remover held as it starts, before it leaves
    the command's session (the gate "detaching"): the worker has not
    started (the remover is the supervisor's only child, in the command's
    session). Let go ("on"), the run goes on to its usage. The remover
    killed (SIGKILL) there, the command ends, exit 1 with one line, its
    worker never started (nothing on standard output). The supervisor
    killed there, the remover, let go, ends."""
    p = subprocess.Popen(["sh", run32, program, "--help"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="detaching"))
    try:
        read_until(p, "tvsim: held detaching the remover")
        started = children(p.pid)
        assert len(started) == 1 and os.getsid(started[0]) == os.getsid(p.pid), (how, "the worker started")
        remover = ending(started[0])
        if how == "remover":
            kill_ended(started[0], signal.SIGKILL)
        else:
            if how == "supervisor":
                os.kill(p.pid, signal.SIGKILL)
                p.wait(120)
            p.stdin.write("\n")
            p.stdin.flush()
        out, err = p.communicate(timeout=120)
        wait_ended(remover)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    want = {"on": (0, True, ""), "remover": (1, False, "tvsim: cannot start: its remover ended as it started\n"),
            "supervisor": (-signal.SIGKILL, False, "")}[how]
    assert (p.returncode, out.startswith("usage: "), err) == want, (how, p.returncode, out[:100], err)


STOPPED = ("T", "t")


def process_state(pid):
    """The state letter of the process `pid` (T: stopped; Z: ended), or None
    once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def ctrl_z(run32, program, scratch, wav):
    """Ctrl-Z (SIGTSTP to the command's process group, which is not
    orphaned: this test, its parent, is in its session) as a play holds at
    its finish (the gate "finish"), the gate let go at once: the supervisor
    stops, and the worker (the signals blocked for the remover's start are
    unblocked again before the worker starts: with them blocked the run
    went on to its end); SIGCONT lets the run go on to its end, OUT
    written."""
    out = os.path.join(scratch, "ctrl-z.wav")
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, process_group=0,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="finish"))
    try:
        read_until(p, "tvsim: held at the finish")
        worker, _ = run_children(p.pid)
        os.killpg(p.pid, signal.SIGTSTP)
        p.stdin.close()
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), ("the supervisor was not stopped", status)
        while process_state(worker) not in STOPPED:
            assert process_state(worker) not in ("Z", None), "the worker ended"
            time.sleep(0.01)
        os.killpg(p.pid, signal.SIGCONT)
        said, err = p.stdout.read(), p.stderr.read()
        p.wait(120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
            stop(p, signal.SIGCONT)
    assert p.returncode == 0 and said.startswith("played ") and os.path.exists(out), (p.returncode, err)


def ctrl_z_detaching(run32, program):
    """Ctrl-Z (SIGTSTP to the command's group) while the remover is held as
    it starts (the gate "detaching"), still in the command's group, then the
    gate let go: the remover, started with every signal blocked, is not
    stopped and leaves the group; the supervisor, whose signals are blocked
    until then, stops once it unblocks them, and SIGCONT lets the run go on
    to its usage. (A remover started with the signals the supervisor takes
    stopped at the gate, and the run stood still.)"""
    p = subprocess.Popen(["sh", run32, program, "--help"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, process_group=0,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="detaching"))
    try:
        read_until(p, "tvsim: held detaching the remover")
        (remover,) = children(p.pid)
        os.killpg(p.pid, signal.SIGTSTP)
        p.stdin.write("\n")
        p.stdin.flush()
        # Whichever stops first.
        stopped = 0
        while not stopped and process_state(remover) not in STOPPED:
            stopped, status = os.waitpid(p.pid, os.WUNTRACED | os.WNOHANG)
            time.sleep(0.01)
        assert stopped and os.WIFSTOPPED(status), "the supervisor was not stopped"
        assert process_state(remover) not in STOPPED and os.getsid(remover) == remover, "the remover was stopped"
        os.killpg(p.pid, signal.SIGCONT)
        said = p.stdout.read()
        p.wait(120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
            stop(p, signal.SIGCONT)
    assert p.returncode == 0 and said.startswith("usage: "), (p.returncode, said[:100])


def remover_killed(run32, program, scratch, wav, how):
    """The remover killed (SIGKILL) while the play stands still: at its
    first progress line, its standard error a full pipe, then let go ("the
    run ends"); or held there and sent a Ctrl-C alone. Nothing is left in
    TMPDIR nor beside OUT, and the signal ends the command by it."""
    n = how.replace(" ", "-")
    tmp = os.path.join(scratch, "tmp-remover-" + n)
    os.makedirs(tmp)
    out = os.path.join(scratch, "remover-%s.wav" % n)
    ends = how == "the run ends"
    read_end, write_end = full_pipe() if ends else (None, subprocess.PIPE)
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdout=subprocess.PIPE, stderr=write_end,
                         text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, **({} if ends else {"TVSIM_HOLD_AT_PROGRESS": "1"})))
    try:
        if ends:
            os.close(write_end)
            # The scratch folder is made before the run's first progress line,
            # which it cannot pass until the pipe is read.
            while not os.listdir(tmp):
                assert p.poll() is None, "the run ended"
                time.sleep(0.01)
        else:
            until_progress(p)
        worker, remover = run_children(p.pid)
        os.kill(remover, signal.SIGKILL)
        if ends:
            while os.read(read_end, 65536):
                pass
        else:
            os.kill(worker, signal.SIGINT)
        p.communicate(timeout=120)
    finally:
        if read_end is not None:
            os.close(read_end)
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == (0 if ends else -signal.SIGINT), p.returncode
    assert os.listdir(tmp) == [] and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], os.listdir(tmp)
    assert os.path.exists(out) == ends, out


def ignored_from_start(run32, program, scratch, wav, sig):
    """A play started with `sig` ignored, sent it to its group while it
    stands still at its first progress line (its standard error a full
    pipe), then let go: it plays to its end."""
    tmp = os.path.join(scratch, "tmp-ignored-%d" % sig)
    os.makedirs(tmp)
    out = os.path.join(scratch, "ignored-%d.wav" % sig)
    read_end, write_end = full_pipe()
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdout=subprocess.PIPE, stderr=write_end,
                         start_new_session=True, env=dict(os.environ, TMPDIR=tmp),
                         preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
    os.close(write_end)
    try:
        while not [f for f in os.listdir(scratch) if f.startswith(".ignored-%d.wav.tvsim-" % sig)]:
            assert p.poll() is None, "the run ended"
            time.sleep(0.01)
        os.killpg(p.pid, sig)
        while os.read(read_end, 65536):
            pass
        p.wait(120)
    finally:
        os.close(read_end)
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == 0 and os.path.exists(out), (sig, p.returncode)


def load_stopped(run32, program, scratch, bank, sig):
    """bank load held as it shuts the machine down (its change made on a
    copy of the state's disk, disk.new), then sent sig: once the command
    has ended, its remover gone (its standard error closed), the copy is
    gone and the state's disk whole (with the bank or without: a
    termination waits for the shutdown, after which the change may be put
    in place before the signal ends the run)."""
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    p = subprocess.Popen(["sh", run32, program, "bank", "load", bank], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="shutdown"))
    try:
        read_until(p, "tvsim: held at the shutdown")
        assert os.path.isdir(os.path.join(state, "disk.new")), "no copy of the disk"
        os.killpg(p.pid, sig)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -sig, p.returncode
    assert not os.path.exists(os.path.join(state, "disk.new")), "the copy of the disk was left"
    assert sorted(n for n in os.listdir(state) if n.startswith("disk")) == ["disk"], os.listdir(state)


SPARE = "tvsim: the spare remover removes what the run left"


def held_with(p):
    """Reads the run's standard error up to the gate "made"'s line; gives
    the path it names."""
    while True:
        line = p.stderr.readline()
        assert line, "no hold"
        if line.startswith("tvsim: held with ") and line.endswith(" made\n"):
            return line[len("tvsim: held with "):-len(" made\n")]


def killed_at_made(run32, program, scratch, n, args, before, held):
    """TVSIM_HOLD_AT_PROGRESS "made" holds the run as it has made each file
    or folder of its own, until a line on standard input: let go `before`
    times, then its worker alone killed (SIGKILL) at the next, which made
    `held`. The command dies by that signal, and once it has ended nothing
    the run made is left: not in TMPDIR, beside OUT, OUTDIR nor the
    state."""
    tmp = os.path.join(scratch, "tmp-made%d" % n)
    os.makedirs(tmp)
    held = held.format(tmp=tmp)
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    p = subprocess.Popen(["sh", run32, program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="made"))
    try:
        for _ in range(before):
            held_with(p)
            p.stdin.write("\n")
            p.stdin.flush()
        made = held_with(p)
        assert made.startswith(held) and os.path.exists(made), (made, held)
        worker, _ = run_children(p.pid)
        os.kill(worker, signal.SIGKILL)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -signal.SIGKILL, (p.returncode, err)
    assert os.listdir(tmp) == [] and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], os.listdir(tmp)
    assert not os.path.exists(made) and not os.path.exists(os.path.join(state, "disk.new")), made
    # The remover did it: the spare, which waits for it, had nothing left.
    assert SPARE not in err, err


def pair_killed(run32, program, scratch, n, args, held):
    """The remover, then the supervisor killed (SIGKILL) while the run is
    held (at its first progress line, or at the gate line `held`; at the
    finish, until its standard input ends): the worker, ended by its
    supervisor's death or by itself once let go, leaves the work to the
    spare remover it started with it, and once every process of the run has
    ended (standard error closed) nothing is left in TMPDIR, beside OUT nor
    in the state (disk.new, which the worker's lock on the state kept until
    it had gone); an OUT put in place stays."""
    tmp = os.path.join(scratch, "tmp-pair%d" % n)
    os.makedirs(tmp)
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    p = subprocess.Popen(["sh", run32, program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS=held.split()[-1] if held else "1"))
    try:
        if held:
            read_until(p, held)
        else:
            until_progress(p)
        assert os.listdir(tmp), "no scratch folder"
        _, remover = run_children(p.pid)
        os.kill(remover, signal.SIGKILL)
        os.kill(p.pid, signal.SIGKILL)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -signal.SIGKILL, p.returncode
    assert os.listdir(tmp) == [] and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], os.listdir(tmp)
    assert not os.path.exists(os.path.join(state, "disk.new")), "disk.new was left"
    if args[0] == "play":
        assert os.path.exists(args[-1]) == (held == "tvsim: held at the finish"), args[-1]
    assert SPARE in err, err


def made_after_return(run32, program, scratch, n, script, gate):
    """dos into a new OUTDIR, held by the gate `gate` as the run makes
    OUTDIR ("made": made, "making": its name told, not made yet). Then
    ("made") the remover and the supervisor killed, or ("making") the
    supervisor alone: the command has returned, and the user puts a folder
    of their own, holding a file, where OUTDIR is (the run's empty one moved
    aside first). The worker goes on ("made"), or is killed ("making").
    Once every process of the run has ended, the user's folder and file are
    there, and nothing is left in TMPDIR."""
    tmp = os.path.join(scratch, "tmp-returned%d" % n)
    os.makedirs(tmp)
    outdir = os.path.join(scratch, "returned%d" % n)
    p = subprocess.Popen(["sh", run32, program, "dos", script, outdir], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS=gate))
    try:
        # Let go at every hold before OUTDIR's (the scratch folder, the
        # files beside OUTs).
        want = "tvsim: held making %s" % outdir if gate == "making" else "tvsim: held with %s made" % outdir
        line = ""
        while line != want:
            line = p.stderr.readline().rstrip("\n")
            assert line, "no hold at OUTDIR"
            if line != want and line.startswith("tvsim: held "):
                p.stdin.write("\n")
                p.stdin.flush()
        worker, remover = run_children(p.pid)
        if gate == "made":
            os.kill(remover, signal.SIGKILL)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(120)
        mine = outdir + ".mine"
        os.makedirs(mine)
        with open(os.path.join(mine, "mine.txt"), "w") as f:
            f.write("the user's\n")
        if os.path.isdir(outdir):
            os.rename(outdir, outdir + ".run")
            os.rename(mine, outdir)
            os.rmdir(outdir + ".run")
        else:
            os.rename(mine, outdir)
        if gate == "made":
            p.stdin.write("\n")
            p.stdin.flush()
        else:
            os.kill(worker, signal.SIGKILL)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    mine = os.path.join(outdir, "mine.txt")
    assert os.path.exists(mine) and open(mine).read() == "the user's\n", "the user's folder was removed"
    assert os.listdir(tmp) == [], os.listdir(tmp)


def commit_killed(run32, program, scratch):
    """dos into an OUTDIR that holds files of the names the run writes,
    held once the first of them is put in place (the gate "placed"), then
    its worker killed (SIGKILL): once every process of the run has ended,
    OUTDIR holds every file as a run of the same script into a new folder
    writes it, none of the old ones, and nothing beside them."""
    script = os.path.join(scratch, "commit.dos")
    with open(script, "w") as f:  # a note on the MPU-401: midi.mid, and TVSYN.INI
        f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
    new = os.path.join(scratch, "commit-new")
    r = tvsim(run32, program, "dos", script, new)
    assert r.returncode == 0, r.stderr[-300:]
    want = {name: open(os.path.join(new, name), "rb").read() for name in os.listdir(new)}
    assert sorted(want) == ["TVSYN.INI", "midi.mid"], sorted(want)
    outdir = os.path.join(scratch, "commit-old")
    os.makedirs(outdir)
    for name in want:
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(b"the old one\n")
    p = subprocess.Popen(["sh", run32, program, "dos", script, outdir], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="placed"))
    try:
        line = ""
        while not line.startswith("tvsim: held with "):
            line = p.stderr.readline()
            assert line, "no hold"
        assert line.startswith("tvsim: held with %s/" % outdir) and line.endswith(" in place\n"), line
        worker, _ = run_children(p.pid)
        os.kill(worker, signal.SIGKILL)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    got = {name: open(os.path.join(outdir, name), "rb").read() for name in os.listdir(outdir)}
    assert got == want, sorted(name for name in got if got[name] != want.get(name))


def name_taken(run32, program, scratch, wav, whose):
    """A play held as it is about to make its scratch folder (the gate
    "making"), whose name is then taken by a folder holding a file: the
    user's own, after which the run goes on, takes another name and
    succeeds; or another user's (made by the superuser, its owner then
    changed), after which the worker is killed. Once every process of the
    run has ended, that folder and its file are as they were, and nothing
    of the run is left in TMPDIR."""
    foreign = whose != "the user's"
    if foreign and os.geteuid() != 0:
        return print("a name taken by another user skipped: not the superuser")
    tmp = os.path.join(scratch, "tmp-taken-%d" % foreign)
    os.makedirs(tmp)
    out = os.path.join(scratch, "taken-%d.wav" % foreign)
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="making"))
    taken = None
    try:
        for line in p.stderr:
            if not line.startswith("tvsim: held making "):
                continue
            path = line[len("tvsim: held making "):].rstrip("\n")
            if taken is None and os.path.dirname(path) == tmp:
                taken = path
                os.makedirs(taken)
                with open(os.path.join(taken, "theirs.txt"), "w") as f:
                    f.write("not the run's\n")
                if foreign:
                    for name in (taken, os.path.join(taken, "theirs.txt")):
                        os.chown(name, 65534, 65534)
                    worker, _ = run_children(p.pid)
                    os.kill(worker, signal.SIGKILL)
                    continue
            p.stdin.write("\n")
            p.stdin.flush()
        p.wait(120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert taken is not None, "no scratch folder made"
    assert p.returncode == (-signal.SIGKILL if foreign else 0), p.returncode
    assert os.listdir(tmp) == [os.path.basename(taken)], os.listdir(tmp)
    assert os.listdir(taken) == ["theirs.txt"] and open(os.path.join(taken, "theirs.txt")).read() == "not the run's\n"


def next_load_staged(run32, program, scratch, bank):
    """A bank load's worker killed once it has staged its disk.new, its
    remover stopped (SIGSTOP); a second load then takes the state and
    stages a disk.new of its own (both held by the gate "made"). The first
    load's remover, let go on, finds the state's lock held and leaves that
    disk.new, and the second load succeeds."""
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    staged = os.path.join(state, "disk.new")
    tmp = os.path.join(scratch, "tmp-next-load")
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="made")
    remover = None
    loads = [subprocess.Popen(["sh", run32, program, "bank", "load", bank], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                              env=env)]
    try:
        while held_with(loads[0]) != staged:
            loads[0].stdin.write("\n")
            loads[0].stdin.flush()
        worker, remover = run_children(loads[0].pid)
        os.kill(remover, signal.SIGSTOP)
        kill_ended(worker, signal.SIGKILL)
        loads.append(subprocess.Popen(["sh", run32, program, "bank", "load", bank], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      start_new_session=True, env=env))
        while held_with(loads[1]) != staged:
            loads[1].stdin.write("\n")
            loads[1].stdin.flush()
        os.kill(remover, signal.SIGCONT)
        loads[0].communicate(timeout=120)
        assert loads[0].returncode == -signal.SIGKILL, loads[0].returncode
        assert os.path.isdir(staged), "the first load's remover removed the second load's disk.new"
        out, err = loads[1].communicate(timeout=600)
    finally:
        if remover is not None and loads[0].poll() is None:
            os.kill(remover, signal.SIGCONT)
        for p in loads:
            if p.poll() is None:
                stop(p, signal.SIGKILL)
    assert loads[1].returncode == 0 and "loaded from %s" % bank in out, (loads[1].returncode, err[-500:])
    assert not os.path.exists(staged) and os.listdir(tmp) == [], os.listdir(tmp)


def load_signalled_after(run32, program, scratch, bank, gate):
    """bank load held once its bank is in the state (at the gate `gate`),
    then sent a termination: the command dies by it, its line naming the
    bank as loaded, which the state's disk holds."""
    state = os.path.join(os.environ["TVSIM_STATE"], "default")
    tmp = os.path.join(scratch, "tmp-loaded-" + gate)
    os.makedirs(tmp)
    p = subprocess.Popen(["sh", run32, program, "bank", "load", bank], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS=gate))
    try:
        read_until(p, "tvsim: held at the " + gate)
        os.killpg(p.pid, signal.SIGTERM)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    want = "tvsim: interrupted (the bank %s was loaded before)" % bank
    assert p.returncode == -signal.SIGTERM and err.strip().splitlines()[-1:] == [want], (p.returncode, err)
    assert os.path.exists(os.path.join(state, "disk", "BANKS", os.path.basename(bank))), "the bank is not there"
    assert os.listdir(tmp) == [], os.listdir(tmp)


def stalled(run32, program, scratch, wav):
    """A play whose machine makes no progress (held at its first progress
    line, the stall's limit 1 s): the machine's stall exit leaves nothing,
    neither the scratch folder nor the file beside OUT."""
    tmp = os.path.join(scratch, "tmp-stall")
    os.makedirs(tmp)
    out = os.path.join(scratch, "stalled.wav")
    r = tvsim(run32, program, "play", wav, out, timeout=120,
              env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1", TVSIM_STALL_SECONDS="1"))
    assert r.returncode == 1 and "the machine stopped: no progress for 1 s" in r.stderr, (r.returncode, r.stderr)
    assert os.listdir(tmp) == [], os.listdir(tmp)
    assert not os.path.exists(out) and [f for f in os.listdir(scratch) if ".tvsim-" in f] == []


def held_at_end(run32, program, scratch, wav):
    """A play held where its scratch folder is removed, OUT already in
    place: the signal waits for the removal (nothing is left in TMPDIR) and
    is reported with OUT named as written whole, on one line whatever its
    name holds."""
    tmp = os.path.join(scratch, "tmp-end")
    os.makedirs(tmp)
    out = os.path.join(scratch, "end\n.wav")
    p = subprocess.Popen(["sh", run32, program, "play", wav, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="end"),
                         start_new_session=True)
    try:
        lines = []
        while not lines or lines[-1] != "tvsim: held at the end":
            line = p.stderr.readline()
            assert line, ("no hold", lines)
            lines.append(line.strip())
        os.killpg(p.pid, signal.SIGTERM)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -signal.SIGTERM, (p.returncode, err)
    shown = '"%s"' % out.replace("\n", "\\n")
    assert err.strip().splitlines()[-1] == "tvsim: interrupted (%s was written whole before)" % shown, err
    assert os.listdir(tmp) == [], os.listdir(tmp)
    with wave.open(out) as w:
        assert w.getnframes() > 0


def held(run32, program, scratch, n, args, sig, gate):
    """One verb held at its first progress line, then sent sig."""
    tmp = os.path.join(scratch, "tmp%d" % n)
    os.makedirs(tmp)
    out = os.path.join(scratch, "held%d.wav" % n)
    p = subprocess.Popen(["sh", run32, program, *args, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS=gate),
                         start_new_session=True)
    try:
        line = p.stderr.readline()
        assert is_progress(line.strip()), (args, "no progress line", line)
        # Every verb but decode-ac3 runs a machine, with a scratch folder,
        # which is the user's alone (the umask is 022).
        assert os.listdir(tmp) or args[0] == "decode-ac3", (args, "no scratch folder to remove")
        modes = [stat.S_IMODE(os.stat(os.path.join(tmp, name)).st_mode) for name in os.listdir(tmp)]
        assert set(modes) <= {0o700}, (args, [oct(mode) for mode in modes])
        assert [f for f in os.listdir(scratch) if ".tvsim-" in f], (args, "no file beside OUT")
        os.killpg(p.pid, sig)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    assert p.returncode == -sig, (args, p.returncode, err)
    assert os.listdir(tmp) == [], (args, os.listdir(tmp))
    assert not os.path.exists(out) and [f for f in os.listdir(scratch) if ".tvsim-" in f] == [], args


def held_dos(run32, program, scratch, script):
    """The DOS road's scratch disk, held the same way."""
    tmp = os.path.join(scratch, "tmp-dos")
    outdir = os.path.join(scratch, "held-dos")
    os.makedirs(tmp)
    p = subprocess.Popen(["sh", run32, program, "dos", script, outdir], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, TMPDIR=tmp, TVSIM_HOLD_AT_PROGRESS="1"), start_new_session=True)
    try:
        line = p.stderr.readline()
        assert is_progress(line.strip()), ("dos", line)
        assert os.listdir(tmp), "dos: no scratch folder"
        stop(p, signal.SIGTERM)
        p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            stop(p, signal.SIGKILL)
    # A stopped run does not make OUTDIR.
    assert p.returncode == -signal.SIGTERM and os.listdir(tmp) == [] and not os.path.exists(outdir), \
        (p.returncode, os.listdir(tmp), os.path.exists(outdir))


def check_dos(run32, program, scratch):
    """OUTDIR's own files (a disk/ folder among them) survive; lines out of
    bounds are refused, named SCRIPT:LINE."""
    outdir = os.path.join(scratch, "dos")
    os.makedirs(os.path.join(outdir, "disk"))
    mine = os.path.join(outdir, "disk", "mine.txt")
    with open(mine, "w") as f:
        f.write("the user's\n")
    script = os.path.join(scratch, "ok.dos")
    with open(script, "w") as f:
        f.write("harbor\ndelay 5\n")
    def survives():
        r = tvsim(run32, program, "dos", script, outdir)
        assert r.returncode == 0, r.stderr
        assert os.path.exists(mine) and open(mine).read() == "the user's\n", "OUTDIR/disk/mine.txt is gone"
        assert sorted(os.listdir(os.path.join(outdir, "disk"))) == ["mine.txt"], os.listdir(outdir + "/disk")
    case("dos OUTDIR with a disk folder", survives)

    # OUTDIR a link to a folder yet to be made: the folder is made, the link
    # kept; links in a loop and a name the run writes that is the script
    # are refused before the run.
    def dangling():
        link = os.path.join(scratch, "dos-link")
        os.symlink("dos-made", link)
        r = tvsim(run32, program, "dos", script, link)
        assert r.returncode == 0, r.stderr[-300:]
        assert os.path.islink(link) and "TVSYN.INI" in os.listdir(os.path.join(scratch, "dos-made")), link
    case("dos OUTDIR a dangling link", dangling)

    def refused_early(outdir, named, want):
        r = tvsim(run32, program, "dos", script, outdir)
        check_failed(r, named, want, ("dos", outdir), True)
        assert open(script).read() == "harbor\ndelay 5\n", "the script was overwritten"
    loop = os.path.join(scratch, "dos-la")
    os.symlink("dos-lb", loop)
    os.symlink("dos-la", os.path.join(scratch, "dos-lb"))
    case("dos OUTDIR a link loop", refused_early, loop, loop, "Too many levels of symbolic links")
    linked = os.path.join(scratch, "dos-linked")
    os.makedirs(linked)
    os.symlink(script, os.path.join(linked, "midi.mid"))
    case("dos OUTDIR/midi.mid the script", refused_early, linked, os.path.join(linked, "midi.mid"),
         "a file this command reads")
    case("dos OUTDIR empty", refused_early, "", '""', "no folder name given")

    bad = [
        ("delay", "delay takes 1 operand$"),
        ("harbor 1", "harbor takes no operands$"),
        ("delay 0xFFFFFFFF", "longer than 60000 ms"),
        ("delay 60001", "longer than 60000 ms"),
        ("out 0x220 -1", "unsigned"),
        ("out A+-1 0", "unsigned"),
        ("out 0x220 123456789012345678901", "does not fit in 32 bits"),
        ("out 0xFFFFFFFF+1 0", "does not fit in 32 bits"),
        ("fill 0x20000 4 " + "9" * 5000, "does not fit in 32 bits"),
        ("out 0x220+ 0", "a bad operand 0x220+"),
        ("out A+6+ 1", "a bad operand A+6+"),
        # Port operands: checked before the port is read, within the I/O
        # space, values within the byte or word the instruction moves.
        ("in notaport 0x55", "a bad operand notaport"),
        ("inw -1 7", "a bad operand -1"),
        ("in", "in takes 1 or 2 operands"),
        ("inw A+0xA 1 2", "inw takes 1 or 2 operands"),
        ("in A+0xA 0x1AA", "the value 0x1AA does not fit in a byte"),
        ("out 0x10000 1", "port 0x10000 is past 0xFFFF"),
        ("outw 0xFFFFFFFF 1", "port 0xFFFFFFFF is past 0xFFFF"),
        ("out A+0xC 0x100", "the value 0x100 does not fit in a byte"),
        ("outw A+4 0x10000", "the value 0x10000 does not fit in a word"),
        ("wait A+0xE 0x180 0x80", "the value 0x180 does not fit in a byte"),
    ]
    script = os.path.join(scratch, "bad.dos")
    # A failed run neither makes OUTDIR nor writes into it.
    unmade = os.path.join(scratch, "dos-unmade", "out")
    for line, want in bad:
        def refused(line=line, want=want):
            with open(script, "w") as f:
                f.write("harbor\n# a comment\n" + line + "\n")
            r = tvsim(run32, program, "dos", script, unmade)
            last = r.stderr.splitlines()[-1] if r.stderr else ""
            assert r.returncode == 1 and last.startswith("tvsim: %s:3: " % script) and want in last + "$", \
                (r.returncode, last[:200])
            assert len(last) < 300, "echoes the whole operand"
            assert r.stdout == "", ("the machine's account printed before the error", r.stdout[:200])
            assert not os.path.exists(os.path.dirname(unmade)), "OUTDIR made by a failed run"
        case(("dos", line[:40]), refused)
    with open(os.path.join(scratch, "afile"), "w") as f:
        f.write("x")
    # A DMA playback started and stopped by a DSP reset before any time
    # passed: an empty recording, which is not written; the run says so.
    reset = "harbor\nout A+6 1\nout A+6 0\nin A+0xA 0xAA\nfill 0x20000 512 0x80\ndma D 0x20000 512 0x48\n"
    def empty_recording():
        empty_dir = os.path.join(scratch, "dos-empty")
        with open(script, "w") as f:
            f.write(reset + "out A+0xC 0x40\nout A+0xC 0xD3\nout A+0xC 0x14\nout A+0xC 0xFF\nout A+0xC 0x01\n"
                    "out A+6 1\nout A+6 0\n")
        r = tvsim(run32, program, "dos", script, empty_dir)
        assert r.returncode == 0, r.stderr[-500:]
        assert sorted(os.listdir(empty_dir)) == ["TVSYN.INI"], os.listdir(empty_dir)
        assert "pcm-22222Hz-8bit-mono.wav: the program played nothing into it; not written" in r.stdout, r.stdout
    case("dos empty recording", empty_recording)

    # One of the run's output names taken by a folder: no file of the run
    # is written, the recordings neither (all or nothing).
    def one_name_taken():
        taken_dir = os.path.join(scratch, "dos-taken")
        os.makedirs(os.path.join(taken_dir, "TVSYN.INI"))
        with open(script, "w") as f:
            f.write(reset + "out A+0xC 0x40\nout A+0xC 0xD3\nout A+0xC 0x14\nout A+0xC 0xFF\nout A+0xC 0x01\n"
                    "waitirq\n")
        r = tvsim(run32, program, "dos", script, taken_dir)
        check_failed(r, os.path.join(taken_dir, "TVSYN.INI"), "is a folder", "dos OUTDIR/TVSYN.INI a folder", False)
        assert os.listdir(taken_dir) == ["TVSYN.INI"], os.listdir(taken_dir)
    case("dos output name taken", one_name_taken)

    afile, missing = os.path.join(scratch, "afile"), os.path.join(scratch, "missing.dos")
    case("dos OUTDIR a file", lambda: check_failed(tvsim(run32, program, "dos", script, afile), afile,
                                                   "is not a folder", "dos OUTDIR a file", True))
    case("dos SCRIPT missing", lambda: check_failed(tvsim(run32, program, "dos", missing, outdir), missing,
                                                    "No such file", "dos SCRIPT missing", True))


if __name__ == "__main__":
    if sys.argv[1] == "--reservation":
        reservation(*sys.argv[2:])
    else:
        with fresh_folder("tvsim_harness") as folder:
            main(*sys.argv[1:3], folder)
