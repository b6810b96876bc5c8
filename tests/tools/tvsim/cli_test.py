#!/usr/bin/env python3
"""tvsim's command line: `tvsim --help` lists every verb and `tvsim VERB
--help` answers for each of them; misuse and unknown verbs or machines give
one line on standard error and exit status 1; a verb's options after its
operands are taken as given before them (never as a file name), and one
given twice is named; "--" ends the options, so that what follows is a
file whatever it begins with, and a bare "--" is never a file name (IN
never written); a machine whose card writes outside its output folder is
refused; `tvsim run` says in a few lines what booted, each
driver with what it registered, as its --verbose account has them. The
build's launcher runs under a limit of 11 open files and fewer, and
scripts/run32 never runs a program without the prefix its build folder
names when it cannot read that folder's tv-run-prefix. Under a locale that
is not installed the launcher's shells say nothing of it (a failure is
one line), and tvsim gets LC_ALL as the user set it. Started with standard
descriptors closed, none of the run's files takes their numbers: a report
that cannot be written fails the run, naming what the run changed, and so
does the help. Every verb's help says what a signal that ends a run does,
naming each change made whole that the line then names (a reset too).
A report line on standard output that names a file of the user's shows a
name that holds a newline, an escape character or the C1 control 0x9B
quoted with C escapes, as failure lines do: the report stays one line a
file, and nothing of the name reaches the terminal as a control.
usage: cli_test.py RUN32 TVSIM MACHINES_DIR LAUNCHER"""
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave
from fresh import fresh_folder
from processes import run_children


def tvsim(cmd, *args):
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=240)


def one_line(r, prefix):
    return r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith(prefix)


def limited(files):
    """Runs the child under a limit of `files` open files."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))


def check_open_file_limits(run32, launcher, folder):
    """The launcher under `ulimit -n` 11 and less: dash stopped before its
    first line ("/bin/sh: 0: 3: Invalid argument"). And run32 in a build
    folder whose tv-run-prefix names a prefix: under each limit and shell it
    runs the program under that prefix, or refuses (its own line where the
    shell can still print it), never runs it alone."""
    for files in (11, 8):
        r = subprocess.run([launcher, "--help"], capture_output=True, text=True, timeout=120,
                           preexec_fn=limited(files))
        assert r.returncode == 0 and r.stdout.startswith("usage: "), (files, r.returncode, r.stderr)
    build = os.path.join(folder, "build")
    os.makedirs(os.path.join(build, "bin"))
    prefix, program = os.path.join(folder, "prefix"), os.path.join(build, "bin", "program")
    for path, text in ((prefix, 'echo "under the prefix: $*"'), (program, "echo alone")):
        with open(path, "w") as f:
            f.write("#!/bin/sh\n%s\n" % text)
        os.chmod(path, 0o755)
    with open(os.path.join(build, "tv-run-prefix"), "w") as f:
        f.write(prefix)
    refused = "run32: %s not run: %s/tv-run-prefix, which says whether it runs under qemu-i386, does not read" % (
        program, build)
    said = set()
    for shell in ("sh", "bash"):
        for files in range(4, 17):
            r = subprocess.run([shell, run32, program], capture_output=True, text=True, timeout=60,
                               preexec_fn=limited(files))
            assert "alone" not in r.stdout, (shell, files, "run without its prefix", r.stderr)
            if r.returncode == 0:
                assert r.stdout == "under the prefix: %s\n" % program, (shell, files, r.stdout)
            said.update(line for line in r.stderr.splitlines() if line.startswith("run32: "))
    assert said == {refused}, said


def check_locale(launcher, machines, folder):
    """The launcher under LC_ALL set to a locale that is not installed, to
    one that is, and unset: its shells, which need none, say nothing (bash
    warned of the first once for each shell, so a failure was three lines),
    and tvsim, held at its commit, has LC_ALL in its environment as the user
    set it, and nothing the launcher kept of it."""
    ac3 = os.path.join(os.path.dirname(machines), "tests", "data", "ac3", "mono-48k-96k.ac3")
    missing, out = os.path.join(folder, "missing.ac3"), os.path.join(folder, "locale.wav")
    for given in ("xx_YY.bogus", "C.UTF-8", None):
        env = {k: v for k, v in os.environ.items() if k != "LC_ALL"}
        if given is not None:
            env["LC_ALL"] = given
        r = subprocess.run([launcher, "decode-ac3", missing, out], capture_output=True, text=True, timeout=120,
                           env=env)
        assert r.returncode == 1 and r.stderr == "tvsim: %s: No such file or directory\n" % missing, (given, r.stderr)
        p = subprocess.Popen([launcher, "decode-ac3", ac3, out], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=dict(env, TVSIM_HOLD_AT_PROGRESS="commit"))
        said = []
        for line in p.stderr:
            said.append(line)
            if line == "tvsim: held at the commit\n":
                break
        # Every launcher's step replaced itself (exec): the process is tvsim.
        with open("/proc/%d/environ" % p.pid, "rb") as f:
            seen = dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
        p.stdin.close()
        said.append(p.stderr.read())
        p.wait(120)
        assert p.returncode == 0 and "setlocale" not in "".join(said), (given, p.returncode, said)
        assert seen.get(b"LC_ALL") == (given.encode() if given is not None else None), (given, seen.get(b"LC_ALL"))
        assert b"TVSIM_LC_ALL" not in seen, given
        os.remove(out)


def check_end_of_options(cmd, machines, folder):
    """"--" ends the options: after it a name that begins with dashes is a
    file (and "--help" one too); "--" itself is never a file, so a command
    of one file is refused as missing OUT, which nothing is written to. The
    folder holds files named "--" and "--in.ac3" (a bare "--" was read as
    IN and IN.ac3 replaced by its decode, exit 0)."""
    here = os.path.join(folder, "dashes")
    os.makedirs(here)
    ac3 = os.path.join(os.path.dirname(machines), "tests", "data", "ac3", "mono-48k-96k.ac3")
    for name in ("--", "--in.ac3", "in.ac3", "in.wav"):
        shutil.copyfile(ac3, os.path.join(here, name))
    before = {name: open(os.path.join(here, name), "rb").read() for name in os.listdir(here)}
    usage = "usage: tvsim %s "
    for args, rc, want in ((["decode-ac3", "--", "--in.ac3", "out.wav"], 0, ""),
                           (["decode-ac3", "--", "in.ac3"], 1, usage % "decode-ac3"),
                           (["decode-ac3", "in.ac3", "--"], 1, usage % "decode-ac3"),
                           (["decode-ac3", "--", "--help", "x.wav"], 1, "tvsim: --help: No such file or directory"),
                           (["play", "--", "in.wav"], 1, usage % "play"),
                           (["play", "--", "--realtime", "x.wav"], 1, "tvsim: --realtime: No such file"),
                           (["bank", "info", "--", "--zones"], 1, "tvsim: --zones: "),
                           (["reset", "--", "-x"], 1, "tvsim: no machine -x in ")):
        r = subprocess.run(cmd + args, capture_output=True, text=True, timeout=240, cwd=here)
        if rc == 0:
            assert r.returncode == 0 and "frames decoded" in r.stderr, (args, r.returncode, r.stderr)
        else:
            assert one_line(r, want), (args, r.returncode, r.stderr)
    assert os.path.getsize(os.path.join(here, "out.wav")) > 44
    os.remove(os.path.join(here, "out.wav"))
    after = {name: open(os.path.join(here, name), "rb").read() for name in os.listdir(here)}
    assert after == before, sorted(after)


def check_foreign_sink(cmd, machines, folder):
    """A machine whose card.cfg names a file outside its output folder (its
    state's output: "../../default/..." reaches the default machine's
    state) is refused as the description is read, naming the key and the
    line; the default machine's state is as it was (its DEFAULT.KTS was
    replaced by the card's output, exit 0)."""
    kts = os.path.join(os.environ["TVSIM_STATE"], "default", "disk", "WINNT", "system32", "DEFAULT.KTS")
    before = open(kts, "rb").read()
    machine = os.path.join(folder, "foreign")
    shutil.copytree(os.path.join(machines, "default"), machine)
    card = os.path.join(machine, "card.cfg")
    with open(card) as f:
        text = f.read()
    assert "\nsink = card-sink.wav\n" in text
    given = "../../default/disk/WINNT/system32/DEFAULT.KTS"
    with open(card, "w") as f:
        f.write(text.replace("\nsink = card-sink.wav\n", "\nsink = %s\n" % given))
    line = text[:text.index("\nsink = ")].count("\n") + 2
    r = tvsim(cmd, "run", machine)
    assert one_line(r, "tvsim: machine foreign") and "card.cfg: line %d: sink = %s names a file outside" % (
        line, given) in r.stderr, (r.returncode, r.stderr)
    assert open(kts, "rb").read() == before


def c_quoted(name):
    """A name in double quotes with C escapes: \\n, \\t, \\r, \\xHH for the
    other control characters, '"' and '\\' escaped."""
    named = {"\n": "\\n", "\t": "\\t", "\r": "\\r", '"': '\\"', "\\": "\\\\"}
    return '"' + "".join(named.get(c, "\\x%02X" % ord(c) if ord(c) < 0x20 or c == "\x7f" else c) for c in name) + '"'


def check_names_shown(cmd, machines, folder):
    """Each verb's report lines that name the user's files, run on files
    whose names hold a newline and an escape sequence: each line whole,
    the name quoted with C escapes, no escape character on standard
    output. The names were printed raw: the line split in two and the
    terminal took the sequence."""
    data = os.path.join(os.path.dirname(machines), "tests", "data")
    where = os.path.join(folder, "names")
    os.makedirs(where)
    odd = lambda name: os.path.join(where, "odd\n\x1b[31m" + name)
    # 5.1 with side surrounds (0x60F), 0.1 s of a square wave: played on the
    # surround pair, which play reports naming IN too.
    frames, channels = 4800, 6
    data_bytes = b"".join(struct.pack("<6h", *([4000 if (n // 24) % 2 else -4000] * channels)) for n in range(frames))
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, 48000, 48000 * 2 * channels, 2 * channels, 16, 22, 16,
                      0x60F) + bytes.fromhex("0100000000001000800000aa00389b71")
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data_bytes)) + data_bytes
    with open(odd("in.wav"), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    # One note of half a second.
    track = bytes([0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00])
    with open(odd("in.mid"), "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)
    with open(odd("in.dos"), "w") as f:
        f.write("harbor\ndelay 5\n")
    for name, fixture in (("in.ac3", "ac3/mono-48k-96k.ac3"), ("in.spdif", "ac3/stereo-48k-192k-karaoke.spdif"),
                          ("in.sf2", "wtman/made.sf2")):
        shutil.copyfile(os.path.join(data, fixture), odd(name))
    shown = lambda name: re.escape(c_quoted(odd(name)))
    for args, lines in (
            (["play", odd("in.wav"), odd("play.wav")],
             [shown("in.wav") + r": speaker mask 0x60F played as 0x3F \(", "played " + shown("in.wav") + ": ",
              "wrote " + shown("play.wav") + ": "]),
            (["decode-ac3", odd("in.ac3"), odd("decoded.wav")],
             [r"wrote \d+ AC-3 frames as PCM to " + shown("decoded.wav") + r" \("]),
            (["play-ac3", odd("in.ac3"), odd("played.wav")], ["played " + shown("in.ac3") + ": "]),
            (["spdif-in", odd("in.spdif"), odd("spdif.wav")], ["decoded " + shown("in.spdif") + ": "]),
            (["play-midi", odd("in.mid"), odd("midi.wav")], ["played " + shown("in.mid") + ": "]),
            (["bank", "load", odd("in.sf2")], [r"  bank C:\\BANKS\\\S+ \(loaded from " + shown("in.sf2") + r"\): "]),
            (["dos", odd("in.dos"), odd("outdir")],
             ["  wrote " + re.escape(c_quoted(os.path.join(odd("outdir"), "TVSYN.INI"))) + "$"])):
        r = tvsim(cmd, *args)
        assert r.returncode == 0, (args, r.returncode, r.stderr[-500:])
        assert "\x1b" not in r.stdout, (args, r.stdout)
        for line in lines:
            assert re.search("^" + line, r.stdout, re.M), (args, line, r.stdout)
    # OUT's name holding the C1 control 0x9B (a control sequence's start,
    # as ESC [ is), alone (no UTF-8) and in UTF-8 (C2 9B): quoted, each
    # byte as a C escape; a name in UTF-8 stays as it is. The progress
    # lines name IN as the report does (it was escaped, not quoted).
    base = os.fsencode(where)
    for name, want in ((b"c1-\x9b[31m.wav", b'"%s/c1-\\x9B[31m.wav"'),
                       (b"c1-\xc2\x9b[31m.wav", b'"%s/c1-\\xC2\\x9B[31m.wav"'),
                       (b"caf\xc3\xa9-\xe6\x97\xa5.wav", b"%s/caf\xc3\xa9-\xe6\x97\xa5.wav")):
        r = subprocess.run([os.fsencode(c) for c in cmd] + [b"play", os.fsencode(odd("in.wav")), base + b"/" + name],
                           capture_output=True, timeout=240)
        assert r.returncode == 0 and b"\x9b" not in r.stdout, (name, r.returncode, r.stdout, r.stderr[-500:])
        assert re.search(b"^wrote " + re.escape(want % base) + b": ", r.stdout, re.M), (name, r.stdout)
        assert re.search(b"^playing " + re.escape(c_quoted(odd("in.wav")).encode()) + b": ", r.stderr, re.M), (
            name, r.stderr)
    # play's failure lines name IN the same way.
    with wave.open(odd("empty.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
    r = tvsim(cmd, "play", odd("empty.wav"), odd("empty-out.wav"))
    assert one_line(r, "tvsim: %s: the data chunk is empty" % c_quoted(odd("empty.wav"))), (r.returncode, r.stderr)


def check_closed_standard(launcher, machines, folder):
    """tvsim started through the launcher with some of its standard
    descriptors closed: none of the run's own files or pipes takes their
    numbers. Standard output closed, a verb's report cannot be written: exit
    1, with the line "tvsim: standard output: Bad file descriptor" last
    where standard error is open, naming what the run changed all the same
    (with standard input closed too the report went into one of the run's
    pipes, exit 0). Standard output open, the report is there, exit 0."""
    here = os.path.join(folder, "closed")
    os.makedirs(here)
    wav = os.path.join(here, "in.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"\0" * 4 * 4800)
    script = os.path.join(here, "note.dos")
    with open(script, "w") as f:  # a note on the MPU-401
        f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
    bank = os.path.join(os.path.dirname(machines), "tests", "data", "wtman", "sine.sf2")
    out, outdir = os.path.join(here, "out.wav"), os.path.join(here, "outdir")
    # Each verb, and what the line names as changed before.
    verbs = ((["bank", "list"], ""), (["play", wav, out], " (%s was written whole before)" % out), (["run"], ""),
             (["fx", "list"], ""), (["bank", "load", bank], " (the bank %s was loaded before)" % bank),
             (["dos", script, outdir], " (%s/midi.mid, %s/TVSYN.INI was written whole before)" % (outdir, outdir)))
    for closed in ((1,), (0, 1), (1, 2), (0, 1, 2), (0,), (0, 2)):
        for args, changed in verbs:
            shell = 'exec %s; exec "$@"' % " ".join("%d>&-" % fd for fd in closed)
            r = subprocess.run(["sh", "-c", shell, "sh", launcher, *args], capture_output=True, text=True,
                               timeout=240)
            if 1 in closed:
                said = [] if 2 in closed else ["tvsim: standard output: Bad file descriptor" + changed]
                assert r.returncode == 1 and r.stderr.splitlines()[-1:] == said, (closed, args, r.returncode, r.stderr)
            else:
                assert r.returncode == 0 and r.stdout, (closed, args, r.returncode, r.stderr)


def check_closed_error(run32, program, folder):
    """tvsim started with standard error closed, run through scripts/run32
    (whose shell holds nothing at 2, where the launcher's bash holds a
    descriptor there): held where it has made the work file beside OUT (the
    gate "made"), descriptor 2 of the supervisor, the remover and the worker
    is /dev/null, never a file or pipe of the run (the worker held OUT's
    folder there, the others a pipe of the run's records)."""
    here = os.path.join(folder, "closed-error")
    os.makedirs(here)
    wav, out = os.path.join(here, "in.wav"), os.path.join(here, "out.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"\1\0" * 2 * 4800)
    p = subprocess.Popen(["sh", "-c", 'exec 2>&-; exec "$@"', "sh", "sh", run32, program, "play", wav, out],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="made"))
    try:
        # The work file is the first file the run makes.
        while not [name for name in os.listdir(here) if name.startswith(".out.wav.tvsim-")]:
            assert p.poll() is None, ("the run ended", p.returncode)
            time.sleep(0.01)
        worker, remover = run_children(p.pid)
        held = {pid: os.readlink("/proc/%d/fd/2" % pid) for pid in (p.pid, worker, remover)}
        p.stdin.close()
        said = p.stdout.read()
        p.wait(240)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert set(held.values()) == {"/dev/null"}, held
    assert p.returncode == 0 and said.startswith("played "), (p.returncode, said)


def check_help_not_written(run32, program):
    """The help (tvsim --help, a verb's, the verbs of a first word) into a
    full output (/dev/full) or a closed one fails as a verb's report does:
    exit 1 and "tvsim: standard output: WHY" (it said nothing, exit 0)."""
    for args in (["--help"], ["-h"], ["play", "--help"], ["bank", "--help"], ["fx", "list", "-h"]):
        for how, why in (('exec "$@" >/dev/full', "No space left on device"), ('exec "$@" >&-', "Bad file descriptor")):
            r = subprocess.run(["sh", "-c", how, "sh", "sh", run32, program, *args], capture_output=True, text=True,
                               timeout=120)
            assert (r.returncode, r.stderr) == (1, "tvsim: standard output: %s\n" % why), (args, how, r.returncode,
                                                                                          r.stderr)


def main(run32, program, machines, launcher, folder):
    cmd = ["sh", run32, program]
    r = tvsim(cmd, "--help")
    assert r.returncode == 0, r.stderr
    # "  NAME  summary": two spaces, the verb's words, two spaces or more.
    verbs = re.findall(r"^  ([a-z0-9-]+(?: [a-z0-9-]+)*)  +\S", r.stdout, re.M)
    assert "run" in verbs and "play" in verbs and "bank info" in verbs, r.stdout
    for verb in verbs:
        assert "tvsim %s" % verb in r.stdout, (verb, "no usage line")
        h = tvsim(cmd, *verb.split(), "--help")
        assert h.returncode == 0 and h.stdout.startswith("usage: tvsim %s" % verb), (verb, h.returncode, h.stdout)
        assert len(h.stdout.splitlines()) > 2, (verb, "no help text")
        # A signal ends the command by that signal (the shell's 128 + N), not by
        # an exit status of its own.
        assert "dies by that signal" in h.stdout and "exits 128" not in h.stdout, (verb, h.stdout)
        # It names each change made whole that the interrupted line names
        # (a reset's was left out).
        said = " ".join(h.stdout.split())
        for change in ("an OUT in place", "a bank loaded", "a machine's state reset"):
            assert change in said, (verb, change, h.stdout)
    r = tvsim(cmd)
    assert r.returncode == 1 and r.stderr.startswith("usage: "), r.stderr
    # The first word of verbs of two words, with --help: those verbs.
    for word in ("bank", "fx"):
        h = tvsim(cmd, word, "--help")
        listed = re.findall(r"^  tvsim (%s [a-z]+)" % word, h.stdout, re.M)
        assert h.returncode == 0 and listed == [v for v in verbs if v.startswith(word + " ")], (word, h.stdout)
    for args, want in ((["nosuch"], 'tvsim: no verb "nosuch"; tvsim --help lists them'),
                       # Help asked of a verb that is not there names it as such.
                       (["nosuch", "--help"], 'tvsim: no verb "nosuch"; tvsim --help lists them'),
                       # The user's words shown as names are, never a control.
                       (["\x1b[2J"], 'tvsim: no verb "\\x1B[2J"; tvsim --help lists them'),
                       (["run", "--\x1b[2J"], 'tvsim run: no option "--\\x1B[2J"; usage: tvsim run '),
                       (["asio-loop", "1\x9b2J", "out.wav"],
                        'tvsim: "1\\xC2\\x9B2J": not a decimal number of seconds from 0.1 to 3600\n'),
                       (["fx", "play", "\x1b[2J", "in.wav", "out.wav"], 'tvsim: "\\x1B[2J" is not a class id'),
                       (["bank", "remove", "--help"],
                        'tvsim: no verb "bank remove"; there are: bank info, bank load, bank list'),
                       (["fx", "nosuch", "-h"], 'tvsim: no verb "fx nosuch"; there are: fx list, fx play'),
                       (["play", "x.wav"], "usage: tvsim play [--realtime] IN.wav OUT.wav"),
                       (["run", "--loud"], "tvsim run: no option --loud; usage: tvsim run "),
                       (["play", "--bank", "x.wav", "y.wav"], "tvsim play: no option --bank; usage: tvsim play "),
                       (["play-midi", "--realtime", "--zones", "x.mid", "y.wav"],
                        "tvsim play-midi: no option --zones; usage: tvsim play-midi "),
                       # Options after the operands, as if given before them; one
                       # that is not the verb's never taken for a file name.
                       (["play", "x.wav", "--realtime"], "usage: tvsim play [--realtime] IN.wav OUT.wav"),
                       (["play", "/nonexistent/x.wav", "y.wav", "--realtime"],
                        "tvsim: /nonexistent/x.wav: No such file or directory"),
                       (["play-midi", "/nonexistent/x.mid", "--realtime", "y.wav", "--bank", "b.sf2"],
                        "tvsim: /nonexistent/x.mid: No such file or directory"),
                       (["dos", "/nonexistent/s.dos", "--realtime"], "tvsim dos: no option --realtime; usage: "),
                       (["decode-ac3", "in.ac3", "--out", "o.wav"], "tvsim decode-ac3: no option --out; usage: "),
                       (["play-midi", "--bank", "a.sf2", "x.mid", "--bank", "b.sf2", "y.wav"],
                        "tvsim play-midi: --bank given twice; usage: tvsim play-midi "),
                       (["play", "--realtime", "x.wav", "y.wav", "--realtime"],
                        "tvsim play: --realtime given twice; usage: tvsim play "),
                       (["play-midi", "x.mid", "y.wav", "--bank"],
                        "tvsim play-midi: --bank without its FILE; usage: tvsim play-midi "),
                       (["run", "/"], "tvsim: /: not a machine folder (no system.reg; "),
                       # Seconds in plain decimal: strtod's hexadecimal, exponents,
                       # infinities and blanks are refused (0x10 played 16 s).
                       *[(["asio-loop", seconds, "/nonexistent/out.wav"],
                          "tvsim: %s: not a decimal number of seconds from 0.1 to 3600\n" % seconds)
                         for seconds in ("0.05", "0.0999", "3600.01", "nan", "1s", "0x10", "1e1", "inf", " 5", "+5",
                                         "1.2.3", ".")],
                       (["run", os.path.dirname(machines) + "/cmake"],
                        "tvsim: %s/cmake: not a machine folder" % os.path.dirname(machines)),
                       (["run", "nosuch"], "tvsim: no machine nosuch in %s; there are: %s"
                        % (machines, ", ".join(sorted(d for d in os.listdir(machines)
                                                      if os.path.isdir(os.path.join(machines, d))))))):
        r = tvsim(cmd, *args)
        assert one_line(r, want), (args, r.returncode, r.stderr)

    # Files checked before any work: decode-ac3 (what play and bank info
    # say of theirs is in their own tests).
    ac3 = os.path.join(os.path.dirname(machines), "tests", "data", "ac3", "refused-frame.ac3")
    for args, want in ((["decode-ac3", machines, "out.wav"], "tvsim: %s: is a folder, not a file" % machines),
                       (["decode-ac3", ac3, ac3], "tvsim: %s: is the input file" % ac3),
                       (["decode-ac3", ac3, machines], "tvsim: %s: is a folder, not a file to write" % machines)):
        r = tvsim(cmd, *args)
        assert one_line(r, want), (args, r.returncode, r.stderr)

    # The plain account against the verbose one of the same machine.
    plain, verbose = tvsim(cmd, "run"), tvsim(cmd, "run", "--verbose")
    assert plain.returncode == 0 and verbose.returncode == 0, (plain.stderr, verbose.stderr)
    lines = plain.stdout.splitlines()
    assert len(lines) <= 13, plain.stdout
    drivers = re.findall(r"^  driver \\Driver\\(\S+):", verbose.stdout, re.M)
    m = re.match(r"machine default booted: (\d+) drivers running$", lines[0])
    assert m and int(m.group(1)) == len(drivers), (lines[0], drivers)
    listed = [line.split()[0] for line in lines[1:1 + len(drivers)]]
    assert sorted(listed) == sorted(drivers), (listed, drivers)
    # Subdevices still waiting for their miniport are not in the plain account.
    subdevices = re.findall(r"^    subdevice (\S+): \\\\", verbose.stdout, re.M)
    assert subdevices and re.search(r"^  TVAUDNT +PCI device VEN_7A1E&DEV_0B72, subdevices %s$"
                                    % ", ".join(sorted(subdevices)), plain.stdout, re.M), plain.stdout
    assert "tvsim play IN.wav OUT.wav" in plain.stdout
    # What belongs to the details stays there.
    for detail in ("0x80004005", "card-sink.wav", "clock frames"):
        assert detail not in plain.stdout and detail in verbose.stdout, detail
    check_foreign_sink(cmd, machines, folder)
    check_end_of_options(cmd, machines, folder)
    check_open_file_limits(run32, launcher, folder)
    check_locale(launcher, machines, folder)
    check_closed_standard(launcher, machines, folder)
    check_closed_error(run32, program, folder)
    check_names_shown(cmd, machines, folder)
    check_help_not_written(run32, program)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_cli") as where:
        main(*sys.argv[1:5], where)
