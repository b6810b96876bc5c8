#!/usr/bin/env python3
"""tvsim's verbs where a run goes wrong partway, or an input sits at an
edge of what they handle:
- play: IN that shrinks once the play has begun fails naming the byte its
  samples stopped at and the system's reason; its later buffers are not
  played from what the earlier ones left (exit 0, OUT written);
- play: a file whose sound starts inside its first buffer and ends inside
  its last plays sample for sample (Python's wave module);
- play: a speaker layout the card has no speaker for is refused naming the
  mask and the speaker, not "Windows error 1";
- play-midi --bank takes a WAVE bank, as its help says;
- openal-demo prints a silent channel's level as play prints one: -inf;
- dos: a run that made OUTDIR and then cannot write into it removes the
  folder again (here a name too long for the system's paths);
- bank load of a file loaded before under a name in other case replaces
  its bank and its file, and names the bank it replaced; bank load and bank list: presets at one bank word and program are each
  listed by their own names, the first said to be the one played; a bank
  the bank manager's settings list but whose file left the state's disk is
  named on standard error, not dropped without a word;
- fx play whose play fails for want of memory, and the plug-in's unload
  after it too, says the play's failure alone, in one line; spdif-in whose
  decoder could not hand its input on for want of memory fails in one line
  and writes no output cut short.
usage: verb_edges_test.py RUN32 TVSIM"""
import concurrent.futures
import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "platform", "hw"))
import checkwav  # noqa: E402
from fresh import fresh_folder  # noqa: E402

RATE = 48000
BUFFER = RATE // 20  # frames of one of play's buffers (50 ms)
GAIN_ECHO = "{9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}"  # the build's plug-in, machines/default/card.reg
COUNTED = re.compile(r"^tvsim: low-resources simulation: (\d+) allocations counted, (\d+) refused$")


def tvsim(run32, program, *args, **kw):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=600, **kw)


def one_line(r, line):
    return r.returncode == 1 and r.stderr.splitlines()[-1:] == [line]


def write_wav(path, frames, value, channels=2, mask=None):
    """16-bit PCM, each channel's sample of frame n value(n); with a mask,
    WAVE_FORMAT_EXTENSIBLE (written by hand: Python's wave module writes
    plain PCM only)."""
    data = b"".join(struct.pack("<%dh" % channels, *([value(n)] * channels)) for n in range(frames))
    if mask is None:
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(data)
        return
    sub = bytes.fromhex("0100000000001000800000aa00389b71")
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, RATE, RATE * 2 * channels, 2 * channels, 16, 22, 16, mask) + sub
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def square(n):
    """A 1 kHz square wave: no sample of it is 0."""
    return 4000 if (n // 24) % 2 else -4000


def check_shrinking_input(run32, program, folder):
    """The peer reads IN a buffer at a time, four buffers ahead of the card.
    Standard error is a pipe filled to the brim before the run, so the
    first progress line (written once the first buffer came back, before
    the fifth is read) waits until the test reads it: once the scratch
    folder is there, IN's length has been taken, and IN is cut after its
    fourth buffer before the fifth can be read."""
    src, out, tmp = (os.path.join(folder, n) for n in ("shrinks.wav", "shrinks-out.wav", "tmp-shrinks"))
    os.mkdir(tmp)
    frames = 40 * BUFFER
    write_wav(src, frames, square)
    header = os.path.getsize(src) - frames * 4
    read, write = os.pipe()
    os.set_blocking(write, False)
    filled = 0
    for size in (4096, 1):
        try:
            while True:
                filled += os.write(write, b"\0" * size)
        except BlockingIOError:
            pass
    os.set_blocking(write, True)
    p = subprocess.Popen(["sh", run32, program, "play", src, out], stdout=subprocess.PIPE, stderr=write,
                         env=dict(os.environ, TMPDIR=tmp))
    os.close(write)
    try:
        deadline = time.monotonic() + 300
        while not os.listdir(tmp):
            assert p.poll() is None, ("ended before its scratch folder was made", p.returncode)
            assert time.monotonic() < deadline, "no scratch folder"
            time.sleep(0.01)
        os.truncate(src, header + 4 * BUFFER * 4)
        err = b""
        while True:
            chunk = os.read(read, 65536)
            if not chunk:
                break
            err += chunk
        p.wait(timeout=300)
    finally:
        if p.poll() is None:
            p.kill()
        os.close(read)
    said = err[filled:].decode()
    want = "tvsim: playing %s (2 channels, 16-bit, 48000 Hz): reading its samples at byte %d of %d: %s" % (
        src, 4 * BUFFER * 4, frames * 4, os.strerror(errno.ENODATA))
    assert p.returncode == 1 and said.splitlines()[-1:] == [want], (p.returncode, said)
    assert not os.path.exists(out) and os.listdir(tmp) == [], (os.listdir(folder), os.listdir(tmp))


def check_sound_inside_buffers(run32, program, folder):
    """Silence for the first 2,000 frames of the first buffer, sound to 100
    frames into the tenth and last: the card's output is the file."""
    src, out = os.path.join(folder, "inside.wav"), os.path.join(folder, "inside-out.wav")
    first, end = 2000, 9 * BUFFER + 100
    write_wav(src, 10 * BUFFER, lambda n: square(n) if first <= n < end else 0)
    r = tvsim(run32, program, "play", src, out)
    assert r.returncode == 0, r.stderr
    assert "wrote %s: %d frames (2 channels, 16-bit, 48000 Hz), %.2f s of sound" % (
        out, 10 * BUFFER, (end - first) / RATE) in r.stdout, r.stdout
    checkwav.equal(out, src)


def check_speakers_missing(run32, program, folder):
    """Front left, front right and back centre (0x103): the six-channel
    card has no back-centre speaker."""
    src = os.path.join(folder, "back-centre.wav")
    write_wav(src, BUFFER, square, channels=3, mask=0x103)
    r = tvsim(run32, program, "play", src, os.path.join(folder, "back-centre-out.wav"))
    want = ("tvsim: playing %s (3 channels, 16-bit, 48000 Hz, speaker mask 0x103): the card has no speaker "
            "for the back centre (0x100)" % src)
    assert one_line(r, want), (r.returncode, r.stderr)


def check_wave_bank(run32, program, folder):
    """play-midi --bank with a WAVE bank (one sample, a preset at bank 0,
    program 0) plays the notes of program 0 on it."""
    song, out = os.path.join(folder, "song.mid"), os.path.join(folder, "song.wav")
    track = b"\x00\x90\x3c\x64\x83\x60\x80\x3c\x40\x00\xff\x2f\x00"
    with open(song, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)
    bank = os.path.join(SOURCE, "tests", "data", "wtman", "mono16.wav")
    h = tvsim(run32, program, "play-midi", "--help")
    assert "SF2, DLS or WAVE" in " ".join(h.stdout.split()), h.stdout
    r = tvsim(run32, program, "play-midi", "--bank", bank, song, out)
    assert r.returncode == 0 and "on the card's synthesizer, on %s" % bank in r.stdout, (r.stdout, r.stderr)


def check_openal_silence(run32, program, folder):
    """Each channel's level as play prints a level: a number of dBFS, or
    -inf for silence (never a stand-in number such as -999.0)."""
    r = tvsim(run32, program, "openal-demo", os.path.join(folder, "openal.wav"))
    assert r.returncode == 0, r.stderr
    levels = re.findall(r"channel \d+ +(\S+) dBFS", r.stdout)
    assert levels, r.stdout
    for level in levels:
        assert level == "-inf" or -140 < float(level) <= 0, (level, r.stdout)
    assert "-inf" in levels, r.stdout


def check_dos_folder_removed(run32, program, folder):
    """OUTDIR whose path the system takes (4,090 bytes) but not a file's in
    it: the run makes OUTDIR's first missing folder, fails on its first
    file, and removes what it made."""
    script = os.path.join(folder, "uart.dos")
    with open(script, "w") as f:
        f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
    made = os.path.join(folder, "made")
    outdir = made
    while len(outdir) < 4090:
        outdir = os.path.join(outdir, "d" * min(200, 4089 - len(outdir)))
    assert len(outdir) == 4090, len(outdir)
    r = tvsim(run32, program, "dos", script, outdir)
    lines = r.stderr.splitlines()
    assert r.returncode == 1 and lines and lines[-1].startswith("tvsim: %s/" % outdir), (r.returncode, lines[-1:])
    assert lines[-1].endswith(os.strerror(errno.ENAMETOOLONG)), lines[-1]
    assert not os.path.exists(made), "the folder the run made is left"


def check_banks(run32, program, folder):
    """dupes.sf2 holds "Grand" and "Grand Again" at bank 0, program 0 (its
    generator's own list of presets): both are listed under their names,
    the second as not played. Its file removed from the state's disk, the
    bank is named on standard error by its path on the machine (the
    listing was the same without it, exit 0, nothing said)."""
    data = os.path.join(SOURCE, "tests", "data", "wtman")
    # A file loaded under its name in other case, another bank, replaces the
    # bank and its file: the machine's file names are the same whatever
    # their case, so one file of the name is left on the disk. Each load
    # names the bank it replaced, a reload under the same name too. A load
    # killed as it shuts the machine down changes neither.
    banks = os.path.join(os.environ["TVSIM_STATE"], "default", "disk", "BANKS")
    for name, bank, killed, replaced, listed in (
            ("x.sf2", "sine.sf2", False, [], ["Sine"]),
            ("X.SF2", "made.sf2", True, [], ["Sine"]),
            ("X.SF2", "made.sf2", False, ["x.sf2"], ["Grand", "Electronic Drum Kit2"]),
            ("X.SF2", "made.sf2", False, ["X.SF2"], ["Grand", "Electronic Drum Kit2"])):
        os.makedirs(os.path.join(folder, name[0]), exist_ok=True)
        shutil.copyfile(os.path.join(data, bank), os.path.join(folder, name[0], name))
        args = ["sh", run32, program, "bank", "load", os.path.join(folder, name[0], name)]
        if killed:
            p = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                 env=dict(os.environ, TVSIM_HOLD_AT_PROGRESS="shutdown"), start_new_session=True)
            while "tvsim: held at the shutdown" not in p.stderr.readline():
                assert p.poll() is None, "no hold"
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate(timeout=120)
        else:
            r = tvsim(run32, program, *args[3:])
            said = re.findall(r"^  replaced: the bank loaded before from C:\\BANKS\\(.*)$", r.stdout, re.M)
            assert r.returncode == 0 and said == replaced, (name, r.returncode, r.stdout, r.stderr)
        assert os.listdir(banks) == ["x.sf2" if killed else name], (name, os.listdir(banks))
        r = tvsim(run32, program, "bank", "list")
        assert r.returncode == 0 and re.findall(r"^  bank (\S+):", r.stdout, re.M) == ["0"], r.stdout
        assert [line.split(None, 2)[2] for line in r.stdout.splitlines() if line.startswith("    ")] == listed, r.stdout
    assert tvsim(run32, program, "reset").returncode == 0
    sys.path.insert(0, data)
    import make_sf2  # noqa: E402
    presets = make_sf2.dupes_bank().presets
    first = presets[0][0]
    shared = [name for name, program, bank, _ in presets if (program, bank) == (presets[0][1], presets[0][2])]
    assert len(shared) == 2, shared
    want = ["    0 0 %s" % shared[0],
            "    0 0 %s (not played: %s, the first at this bank word and program, plays)" % (shared[1], first)]
    for args in (["bank", "load", os.path.join(data, "dupes.sf2")], ["bank", "list"]):
        r = tvsim(run32, program, *args)
        listed = [line for line in r.stdout.splitlines() if line.startswith("    0 0 ")]
        assert r.returncode == 0 and listed == want, (args, r.returncode, r.stdout, r.stderr)
    os.remove(os.path.join(os.environ["TVSIM_STATE"], "default", "disk", "BANKS", "dupes.sf2"))
    r = tvsim(run32, program, "bank", "list")
    assert r.returncode == 0 and "0 0 %s" % first not in r.stdout, (r.returncode, r.stdout)
    assert r.stderr.splitlines() == [
        "tvsim: the bank manager: the bank C:\\BANKS\\dupes.sf2, which the settings list, is not loaded: its file "
        "is not on the disk; the next save of the settings drops it"], r.stderr


def check_refused_late_one_line(run32, program, folder):
    """A verb with the machine's memory refused from its Nth allocation on
    (TVSIM_LOW_RESOURCES=N+), N scanned down from a `count` run's count by a
    stride, the runs of a batch at once, until a run fails in the step named:
    each run ends as the whole run did (no line, the same OUT) or with one
    line naming memory. fx play whose play fails, and the plug-in's unload
    after it too, says the play's failure alone (it said "the plug-in does
    not unload" as a second line); spdif-in whose decoder could not hand the
    input on says so (it wrote an output cut short, exit 0)."""
    here = os.path.join(folder, "late-memory")
    os.makedirs(here)
    tone = os.path.join(here, "tone.wav")
    write_wav(tone, RATE // 4, lambda n: 8000 if n % 100 < 50 else -8000)
    spdif = os.path.join(SOURCE, "tests", "data", "ac3", "stereo-48k-192k-karaoke.spdif")
    cases = [
        # (verb and its inputs, the stride, the step's line)
        (["fx", "play", GAIN_ECHO, tone], 1, "tvsim: playing "),
        (["spdif-in", spdif], 10, "tvsim: the S/PDIF decoder did not decode the whole input "),
    ]
    for args, stride, step in cases:
        def run(value):
            own = os.path.join(here, value)
            os.makedirs(os.path.join(own, "tmp"))
            env = dict(os.environ, TVSIM_LOW_RESOURCES=value, TMPDIR=os.path.join(own, "tmp"),
                       TVSIM_STATE=os.path.join(own, "state"))
            out = os.path.join(own, "out.wav")
            r = tvsim(run32, program, *args, out, env=env)
            lines = [line for line in r.stderr.replace("\r", "\n").splitlines()
                     if not (line.endswith("%)") and " of " in line)]
            counted = [COUNTED.match(line) for line in lines if COUNTED.match(line)]
            assert os.listdir(os.path.join(own, "tmp")) == [], (value, os.listdir(os.path.join(own, "tmp")))
            written = None
            if os.path.exists(out):
                with open(out, "rb") as f:
                    written = f.read()
            shutil.rmtree(own)
            return r.returncode, [line for line in lines if not COUNTED.match(line)], counted, written

        rc, lines, counted, whole = run("count")
        assert rc == 0 and lines == [] and counted and whole, (args[0], rc, lines)
        ns = list(range(int(counted[0].group(1)), 0, -stride))
        failed = False
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            for at in range(0, len(ns), 6):
                batch = ["%d+" % n for n in ns[at:at + 6]]
                for value, (rc, lines, _, written) in zip(batch, pool.map(run, batch)):
                    assert (rc, len(lines)) in ((0, 0), (1, 1)), (args[0], value, rc, lines)
                    assert rc == 1 or written == whole, (args[0], value, "exit 0 with another output")
                    assert rc == 0 or ("memory" in lines[0] and written is None), (args[0], value, lines)
                    failed = failed or (rc == 1 and lines[0].startswith(step))
                if failed:
                    break
        assert failed, (args[0], "no run failed in its step")


def main(run32, program, folder):
    faults = []
    for check in (check_shrinking_input, check_sound_inside_buffers, check_speakers_missing, check_wave_bank,
                  check_openal_silence, check_dos_folder_removed, check_banks, check_refused_late_one_line):
        try:
            check(run32, program, folder)
        except AssertionError as e:
            faults.append("%s: %s" % (check.__name__, e))
    assert not faults, "\n".join(faults)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_verb_edges") as where:
        main(*sys.argv[1:3], where)
