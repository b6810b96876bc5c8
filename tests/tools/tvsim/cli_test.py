#!/usr/bin/env python3
"""tvsim's command line: `tvsim --help` lists every verb and `tvsim VERB
--help` answers for each of them; misuse and unknown verbs or machines give
one line on standard error and exit status 1; `tvsim run` says in a few
lines what booted, each driver with what it registered, as its --verbose
account has them.
usage: cli_test.py RUN32 TVSIM MACHINES_DIR"""
import os
import re
import subprocess
import sys
from fresh import fresh_folder


def tvsim(cmd, *args):
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=240)


def one_line(r, prefix):
    return r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith(prefix)


def main(run32, program, machines):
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
    r = tvsim(cmd)
    assert r.returncode == 1 and r.stderr.startswith("usage: "), r.stderr
    # The first word of verbs of two words, with --help: those verbs.
    for word in ("bank", "fx"):
        h = tvsim(cmd, word, "--help")
        listed = re.findall(r"^  tvsim (%s [a-z]+)" % word, h.stdout, re.M)
        assert h.returncode == 0 and listed == [v for v in verbs if v.startswith(word + " ")], (word, h.stdout)
    for args, want in ((["nosuch"], 'tvsim: no verb "nosuch"; tvsim --help lists them'),
                       (["play", "x.wav"], "usage: tvsim play [--realtime] IN.wav OUT.wav"),
                       (["run", "--loud"], "tvsim run: no option --loud; usage: tvsim run "),
                       (["play", "--bank", "x.wav", "y.wav"], "tvsim play: no option --bank; usage: tvsim play "),
                       (["play-midi", "--realtime", "--zones", "x.mid", "y.wav"],
                        "tvsim play-midi: no option --zones; usage: tvsim play-midi "),
                       (["run", "/"], "tvsim: /: not a machine folder (no system.reg; "),
                       *[(["asio-loop", seconds, "/nonexistent/out.wav"],
                          "tvsim: %s: not a number of seconds from 0.1 to 3600\n" % seconds)
                         for seconds in ("0.05", "0.0999", "3600.01", "nan", "1s")],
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
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_cli"):
        main(*sys.argv[1:4])
