#!/usr/bin/env python3
"""Each verb's short run with the machine's memory refused at each of its
allocations in turn (TVSIM_LOW_RESOURCES: the Nth counted allocation of
the run alone, "N", or it and every later one, "N+"), after a run that
counts them ("count"). Every run either succeeds as the run with all its
memory did (exit 0, the same report, the same OUT or OUTDIR, the machine's
state as that run left it) or fails with one line on standard error that
says the machine's memory was short and what for (exit 1, no OUT, the state
byte for byte as before); it never dies by a signal nor hangs, and leaves
nothing in its TMPDIR (a fresh one per run). A run on the state's disk
itself (run, play-midi) whose bank manager says its save of the settings
failed may leave those files as that save left them, but not its banks:
bank list lists what it listed. decode-ac3 and reset boot no machine and
count nothing.

By default a sample, for each run: every N up to its `first`, its `last`
N, and about STRIDED N between at a stride from an offset drawn from the
seed (printed: --seed replays it). The NT machines' start is the same for
every verb that boots one, so `first` is long only for one verb per
machine. --every runs every N of every run (tools/tvsim/README.md, For
maintainers, gives its time); --only NAME runs one scenario; --workers W
runs W at once, each in folders of its own.

usage: low_resources_test.py RUN32 TVSIM SOURCE_DIR [--every] [--seed S] [--workers W] [--only NAME]"""
import argparse
import concurrent.futures
import hashlib
import math
import os
import random
import re
import shutil
import stat
import subprocess
import tempfile
import wave

import addresslimit
from fresh import fresh_folder
from state_test import COUNTED, is_progress, song

STRIDED = 6  # about as many N between a run's first and its last
TIMEOUT = 600  # a bound on a run, never a proof of anything
GAIN_ECHO = "{9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}"  # the build's plug-in, machines/default/card.reg
SCRATCH = re.compile(r"(/tvsim-[a-z0-9-]+-)[A-Za-z0-9]{6}\b")
# The bank manager's settings files, which a run on the state's disk
# rewrites at its shutdown.
SETTINGS = ("default/disk/WINNT/system32/settings.wtm", "default/disk/WINNT/system32/settingsbkup.wtm")
# The bank manager's own lines, which a run that succeeds may say: a save
# that failed or may not have been made, banks its restore could not load for
# want of memory.
WARNED = "tvsim: the bank manager: "
VOICE = re.compile(r"^(\s+voice) on slot \d+(:.*)$")


def voices_as_a_set(report):
    """The report with each run of OpenAL voice lines sorted and their card
    slots left out: a voice the engine made again after its buffer was
    refused takes another of the card's slots, with the same level and
    sends and the same sound."""
    out, run = [], []
    for line in report.splitlines() + [""]:
        m = VOICE.match(line)
        if m:
            run.append(m.group(1) + m.group(2))
            continue
        out += sorted(run) + [line]
        run = []
    return "\n".join(out[:-1])


def tree(folder, leave=()):
    """Every file and folder below folder, a file with the hash of its bytes
    (one that is not a regular file with its kind); names in `leave` (paths
    relative to folder) are passed over with what they hold."""
    out = {}
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in leave]
        for name in dirs:
            out[os.path.normpath(os.path.join(rel, name))] = "folder"
        for name in files:
            path = os.path.join(root, name)
            key = os.path.normpath(os.path.join(rel, name))
            if key in leave:
                continue
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                out[key] = stat.S_IFMT(mode)
                continue
            with open(path, "rb") as f:
                out[key] = hashlib.sha256(f.read()).hexdigest()
    return out


def write_tone(path):
    """A quarter of a second of 440 Hz at half scale, 48 kHz stereo."""
    frames = bytearray()
    for i in range(12000):
        v = int(16384 * math.sin(2 * math.pi * 440 * i / 48000))
        frames += v.to_bytes(2, "little", signed=True) * 2
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(bytes(frames))


def sounds(path):
    """Whether path is a WAV file (PCM, plain or extensible) whose data
    holds a byte that is not zero."""
    with open(path, "rb") as f:
        riff = f.read()
    if riff[:4] != b"RIFF" or riff[8:12] != b"WAVE":
        return False
    at, fmt = 12, False
    while at + 8 <= len(riff):
        kind, size = riff[at:at + 4], int.from_bytes(riff[at + 4:at + 8], "little")
        if kind == b"fmt ":
            fmt = True
        elif kind == b"data":
            return fmt and at + 8 + size <= len(riff) and any(riff[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    return False


class Scenario:
    """A verb's short run: its arguments (OUT and OUTDIR stand for the run's
    own), what it writes, the state it starts from (a template's copy:
    None, "plain" as built or "banked" with sine.sf2 loaded), whether it
    runs on the state's disk itself (`saves`: its bank manager saves the
    settings there), and the N of its sample: the first and last."""

    def __init__(self, name, args, out=None, state=None, saves=False, first=8, last=12):
        self.name, self.args, self.out, self.state, self.saves = name, args, out, state, saves
        self.first, self.last = first, last


def scenarios(fixtures):
    f = fixtures
    return [
        # The default machine's start, and its shutdown on the state's disk;
        # the Windows 9x machine's start, which dos's is.
        Scenario("run", ["run"], state="banked", saves=True, first=40, last=40),
        Scenario("run win9x", ["run", "win9x"], first=40),
        Scenario("play", ["play", f["wav"], "OUT"], out="file"),
        Scenario("play-midi", ["play-midi", f["mid"], "OUT"], out="file", state="plain", saves=True, last=40),
        Scenario("play-midi --bank", ["play-midi", "--bank", f["sf2"], f["mid"], "OUT"], out="file", state="plain"),
        # The six-channel machine's start.
        Scenario("play-ac3", ["play-ac3", f["ac3"], "OUT"], out="file", first=40),
        Scenario("decode-ac3", ["decode-ac3", f["ac3"], "OUT"], out="file"),
        Scenario("spdif-in", ["spdif-in", f["spdif"], "OUT"], out="file"),
        # The 3D machine's start.
        Scenario("openal-demo", ["openal-demo", "OUT"], out="file", first=40),
        Scenario("asio-loop", ["asio-loop", "0.1", "OUT"], out="file"),
        Scenario("fx play", ["fx", "play", GAIN_ECHO, f["wav"], "OUT"], out="file"),
        Scenario("dos", ["dos", f["dos"], "OUTDIR"], out="dir"),
        # On a state without the bank, whose settings a save that did not
        # happen would leave without it.
        Scenario("bank load", ["bank", "load", f["sf2"]], state="plain", last=40),
        Scenario("reset", ["reset"], state="banked"),
    ]


class Sweep:
    def __init__(self, run32, program, folder):
        self.cmd = ["sh", run32, program]
        self.folder = folder
        self.templates = {}

    def run(self, args, env, setting=None, timeout=TIMEOUT):
        if setting is not None:
            env = dict(env, TVSIM_LOW_RESOURCES=setting)
        return subprocess.run(self.cmd + args, capture_output=True, text=True, env=env, timeout=timeout)

    def make_template(self, name, sf2):
        """The state folder `name` ("plain", "banked")."""
        path = os.path.join(self.folder, "template-" + name)
        env = dict(os.environ, TVSIM_STATE=path, TMPDIR=tempfile.mkdtemp(dir=self.folder))
        for args in [["reset"]] + ([["bank", "load", sf2]] if name == "banked" else []):
            r = self.run(args, env)
            assert r.returncode == 0, (name, args, r.stderr)
        self.templates[name] = path

    def start(self, scenario):
        """A run's own folders: TMPDIR, state (a copy of its template), OUT's
        folder; its arguments and environment."""
        here = tempfile.mkdtemp(dir=self.folder, prefix="run-")
        tmp, state, outs = (os.path.join(here, name) for name in ("tmp", "state", "outs"))
        os.makedirs(tmp)
        os.makedirs(outs)
        if scenario.state:
            shutil.copytree(self.templates[scenario.state], state, symlinks=True)
        else:
            os.makedirs(state)
        args = [os.path.join(outs, "out.wav") if a == "OUT" else os.path.join(outs, "outdir") if a == "OUTDIR" else a
                for a in scenario.args]
        return here, args, dict(os.environ, TMPDIR=tmp, TVSIM_STATE=state)

    @staticmethod
    def written(here):
        """What the run wrote in OUT's folder."""
        return tree(os.path.join(here, "outs"))

    @staticmethod
    def own(text, here):
        """The text with the run's own folder, and the six characters of its
        scratch folder's name, alike in every run."""
        return SCRATCH.sub(r"\1XXXXXX", text.replace(here, "RUN"))

    @staticmethod
    def lines(stderr):
        """Standard error less progress lines and the simulation's count."""
        return [line for line in stderr.splitlines() if not is_progress(line) and not COUNTED.match(line)]

    @staticmethod
    def state(env):
        """The state's tree less the output folder of tvsim run."""
        return tree(env["TVSIM_STATE"], ("default/output",))

    def listed(self, env):
        """What bank list lists on the state (it changes nothing there)."""
        r = self.run(["bank", "list"], env)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def baseline(self, scenario):
        """The run with all its memory: what it prints, writes and leaves, and
        the allocations it counts."""
        here, args, env = self.start(scenario)
        r = self.run(args, env, "count")
        assert r.returncode == 0, (scenario.name, r.stdout, r.stderr)
        counts = [int(m.group(1)) for m in map(COUNTED.match, r.stderr.splitlines()) if m]
        assert counts, (scenario.name, "no count line", r.stderr)
        if scenario.out == "file":
            assert sounds(os.path.join(here, "outs", "out.wav")), scenario.name
        base = {"count": max(counts), "stdout": self.own(r.stdout, here),
                "lines": self.lines(self.own(r.stderr, here)), "outs": self.written(here)}
        if scenario.state:
            before = dict(env, TVSIM_STATE=self.templates[scenario.state])
            base.update({"after": self.state(env), "listed after": self.listed(env), "before": self.state(before),
                         "listed before": self.listed(before)})
        shutil.rmtree(here)
        return base

    def kept(self, scenario, env, base, when):
        """Whether the state is as base has it `when` ("before", "after"): its
        whole tree, or for a run on the state's disk, whose save that failed
        may have left the settings files cut short beside each other, the
        rest of it with the same banks listed."""
        now = self.state(env)
        if now == base[when]:
            return True
        if not scenario.saves:
            return False
        rest = {k: v for k, v in now.items() if k not in SETTINGS}
        return rest == {k: v for k, v in base[when].items() if k not in SETTINGS} and \
            self.listed(env) == base["listed " + when]

    def judge(self, scenario, base, setting):
        """One refused run: the rules it broke ("" for none), its report and
        standard error, its folder."""
        here, args, env = self.start(scenario)
        try:
            r = self.run(args, env, setting)
        except subprocess.TimeoutExpired:
            return "did not end within %d s" % TIMEOUT, "", "", here
        why = []
        lines = self.lines(self.own(r.stderr, here))
        if r.returncode < 0:
            why.append("died by signal %d" % -r.returncode)
        elif r.returncode == 0:
            # Whatever the case of its letters: the machine's paths are one
            # path so (a bank restored from the path of its settings in
            # system form is named in capitals). Not run's, whose figures
            # are of wall time.
            if scenario.name != "run" and voices_as_a_set(self.own(r.stdout, here).lower()) != voices_as_a_set(
                    base["stdout"].lower()):
                why.append("exit 0 with another report")
            if [line for line in lines if not line.startswith(WARNED)] != base["lines"]:
                why.append("exit 0 with other lines on standard error")
            if self.written(here) != base["outs"]:
                why.append("exit 0 with another output")
            if scenario.state and not self.kept(scenario, env, base, "after"):
                why.append("exit 0 with another state (bank list: %r)" % self.listed(env))
        elif r.returncode == 1:
            if not (len(lines) == 1 and lines[0].startswith("tvsim: ") and "memory" in lines[0]):
                why.append("exit 1 without one line that says memory was short")
            if self.written(here) != {}:
                why.append("exit 1 with an output written")
            if scenario.state and not self.kept(scenario, env, base, "before"):
                why.append("exit 1 with the state changed (bank list: %r)" % self.listed(env))
        else:
            why.append("exit %d" % r.returncode)
        if os.listdir(env["TMPDIR"]):
            why.append("left %s in TMPDIR" % sorted(os.listdir(env["TMPDIR"])))
        return "; ".join(why), self.own(r.stdout, here), "\n".join(lines), here


def refusals(scenario, count, every, rng):
    """The N to refuse of a run that counts `count`."""
    if every or count <= scenario.first + scenario.last:
        return list(range(1, count + 1))
    stride = max(1, (count - scenario.first - scenario.last) // STRIDED)
    between = range(scenario.first + 1 + rng.randrange(stride), count - scenario.last + 1, stride)
    return sorted(set(range(1, scenario.first + 1)) | set(between) | set(range(count - scenario.last + 1, count + 1)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run32")
    parser.add_argument("program")
    parser.add_argument("source")
    parser.add_argument("--every", action="store_true")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--only", default=None)
    a = parser.parse_args()
    if addresslimit.sanitized(a.program):
        return print("low resources: skipped (a sanitizer's allocator comes before any other)")
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("low resources: seed %d%s (replay: --seed %d)" % (seed, ", every N" if a.every else "", seed), flush=True)
    rng = random.Random(seed)
    with fresh_folder("tvsim_low_resources") as folder:
        data = os.path.join(a.source, "tests", "data")
        fixtures = {"wav": os.path.join(folder, "tone.wav"), "mid": song(os.path.join(folder, "song.mid")),
                    "sf2": os.path.join(data, "wtman", "sine.sf2"),
                    "ac3": os.path.join(data, "ac3", "stereo-48k-192k.ac3"),
                    "spdif": os.path.join(data, "ac3", "stereo-48k-192k-karaoke.spdif"),
                    "dos": os.path.join(data, "dos", "game.dos")}
        write_tone(fixtures["wav"])
        sweep = Sweep(a.run32, a.program, folder)
        chosen = [s for s in scenarios(fixtures) if a.only in (None, s.name)]
        assert chosen, a.only
        for name in ("plain", "banked"):
            sweep.make_template(name, fixtures["sf2"])
        jobs, failures = [], []
        with concurrent.futures.ThreadPoolExecutor(max(1, a.workers)) as pool:
            bases = dict(zip([s.name for s in chosen], pool.map(sweep.baseline, chosen)))
            for s in chosen:
                ns = refusals(s, bases[s.name]["count"], a.every, rng)
                print("%s: %d allocations counted; refusing %d of them, alone and onward" %
                      (s.name, bases[s.name]["count"], len(ns)), flush=True)
                jobs += [(s, "%d%s" % (n, form)) for n in ns for form in ("", "+")]
            done = pool.map(lambda job: (job, sweep.judge(job[0], bases[job[0].name], job[1])), jobs)
            for (s, setting), (why, out, err, here) in done:
                if not why:
                    shutil.rmtree(here)
                    continue
                for name, text in (("stdout", out), ("stderr", err)):
                    with open(os.path.join(here, name), "w") as f:
                        f.write(text)
                said = "%s, TVSIM_LOW_RESOURCES=%s: %s (standard error: %r; its files: %s)" % (
                    s.name, setting, why, err[-1000:], here)
                failures.append(said)
                print("FAILED " + said, flush=True)
        print("low resources: %d runs, %d failed (seed %d)" % (len(jobs), len(failures), seed))
        assert not failures, "\n".join(failures)
    print("ok")


if __name__ == "__main__":
    main()
