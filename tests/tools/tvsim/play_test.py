#!/usr/bin/env python3
"""tvsim play: each wave fixture (tests/data/play/make_fixtures.py) played
from user mode through the booted audio driver comes out of the software
card as Python reads it: 48 kHz files unchanged, other rates against scipy's
polyphase resampling (tests/platform/hw/checkwav.py) over their whole
length, first frame to last, the six-channel extensible file in a
six-channel sink, and each speaker layout on the speakers its mask (or the
default mask for its channels) names; a file ffmpeg wrote to a pipe is read
to its end. The command's account says that every buffer came back and the
stream's position reached the file's length, and what OUT holds as Python's
wave module reads it; progress goes to standard error. A file of 64 MB
plays in 160 MB of address space (neither it nor OUT is held whole).

Refusals: a table of bad headers (and the faults fuzzing found) gives one
line on standard error naming the file and the field, and exit status 1; a
layout the card has no speakers for is refused with a message that names
its mask; OUT is checked before the play, never overwrites IN, and is left
as it was when the play fails; Ctrl-C removes the scratch folder and OUT's
half-written file.

With --realtime the machine runs on real time: every buffer comes back and
the position reaches the end; on a loaded host the card may underrun, and
the play then fails its output check only (silence where data came late).
Missing operands and options the verb does not take give the usage line
(an option after the operands is taken: cli_test.py).
usage: play_test.py RUN32 TVSIM"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import wave

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "platform", "hw"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "driver", "miniport", "wave"))
import addresslimit  # noqa: E402
import checkwav  # noqa: E402
import sinkcheck  # noqa: E402
from fresh import fresh_folder  # noqa: E402

# Played file, the fixture Python's wave module reads for it, the check (or
# for each sink channel the fixture channel it holds, -1 silence), the sink's
# channels.
CASES = [
    ("s16_48k.wav", "s16_48k.wav", "equal", 2),
    ("s16_44k.wav", "s16_44k.wav", "whole", 2),
    ("s16_32k.wav", "s16_32k.wav", "whole", 2),
    ("s16_22k.wav", "s16_22k.wav", "whole", 2),
    ("s16_96k.wav", "s16_96k.wav", "whole", 2),
    ("u8_11k.wav", "u8_11k.wav", "whole", 2),
    ("s16_6ch_48k_ext.wav", "s16_6ch_48k.wav", "equal", 6),
    # 5.1 with side surrounds (mask 0x60F, as decoders write it): the sides
    # on the card's surround pair, as players place them.
    ("s16_side_48k.wav", "s16_6ch_48k.wav", "equal", 6),
    # Mono (plain, or masked front centre) between the front pair of a
    # stereo output; centre and LFE, and a plain quad file (front and back
    # pairs), on the six-channel output.
    ("s16_mono_48k.wav", "s16_mono_48k.wav", [0, 0], 2),
    ("s16_mono_fc_48k.wav", "s16_mono_48k.wav", [0, 0], 2),
    ("s16_c_lfe_48k.wav", "s16_2ch_48k.wav", [-1, -1, 0, 1, -1, -1], 6),
    ("s16_4ch_48k.wav", "s16_4ch_48k.wav", [0, 1, -1, -1, 2, 3], 6),
]
PCM_SUBFORMAT = bytes.fromhex("0100000000001000800000aa00389b71")
# The rates the software card's wave streams take (platform/hw's device caps).
CARD_RATES = "8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000 Hz"


def placed(sink, fixture, channels):
    """Each sink channel holds its fixture channel sample for sample (or
    silence) for the fixture's length, and silence after."""
    sc, _, s = checkwav.read(sink)
    fc, _, f = checkwav.read(fixture)
    frames = len(f) // fc
    assert len(s) >= frames * sc, (sink, len(s) // sc, frames)
    for k, c in enumerate(channels):
        got = s[k::sc]
        want = f[c::fc] if c >= 0 else [0] * frames
        assert got[:frames] == want, (sink, "channel", k)
        assert not any(got[frames:]), (sink, "channel", k, "after the end")


def play(run32, tvsim, src, out, env=None, options=()):
    return subprocess.run(["sh", run32, tvsim, "play", *options, src, out], capture_output=True, text=True,
                          timeout=240, env=env)


def sink_report(stdout):
    # "wrote OUT: F frames (C channels, 16-bit, 48000 Hz), S s of sound, peak P dBFS"
    m = re.search(r"wrote .*: (\d+) frames \((\d+) channels?, (\d+)-bit, (\d+) Hz\), ([0-9.]+) s of sound", stdout)
    assert m, stdout
    return [int(g) for g in m.groups()[:4]] + [float(m.group(5))]


def check_played(run32, tvsim, scratch, name, reference, check, channels):
    src = os.path.join(scratch, name)
    out = os.path.join(scratch, "out-" + name)
    r = play(run32, tvsim, src, out)
    assert r.returncode == 0, (name, r.stderr)
    with wave.open(os.path.join(scratch, reference)) as w:
        frames, width, nch, rate = w.getnframes(), w.getsampwidth(), w.getnchannels(), w.getframerate()
        size = frames * nch * width
    # "played IN: F frames (C channels, B-bit, R Hz) in N buffers, position P of S bytes"
    m = re.search(r"played .*: (\d+) frames \((\d+) channels?, (\d+)-bit, (\d+) Hz\) in (\d+) buffers, "
                  r"position (\d+) of (\d+) bytes", r.stdout)
    assert m, (name, r.stdout)
    got = [int(g) for g in m.groups()]
    assert got[:4] == [frames, nch, width * 8, rate], (name, got)
    assert got[4] > 1, (name, "several buffers", got)
    assert got[5] == got[6] == size, (name, "position and length", got)
    # Progress on standard error (not a terminal: a line at every tenth),
    # ending with the whole file.
    assert r.stderr.splitlines()[-1].endswith("%d of %d frames (100%%)" % (frames, frames)), (name, r.stderr)
    # The sink: 48 kHz, two or six channels (six as WAVE_FORMAT_EXTENSIBLE,
    # which sinkcheck turns into a plain copy for this Python's wave module).
    plain = os.path.join(scratch, "plain-" + name)
    sinkcheck.plain_copy(out, plain)
    with wave.open(plain) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (channels, 48000, 2), (name, w.getparams())
        # What the command says OUT holds is what it holds.
        assert sink_report(r.stdout)[:4] == [w.getnframes(), channels, 16, 48000], (name, r.stdout)
    fixture = os.path.join(scratch, reference)
    if isinstance(check, list):
        placed(plain, fixture, check)
    elif check == "whole":
        checkwav.resample(plain, fixture, 0, "whole")
    else:
        {"equal": checkwav.equal, "resample": checkwav.resample}[check](plain, fixture)


def check_streamed(run32, tvsim, scratch):
    """A file of 64 MB (six channels, 116 s) plays in 160 MB of address
    space: the file and the card's output of it are read a block at a time
    as the play goes (the file held whole, then the output read whole for
    the check, took three times the file and ended the play in an
    allocation failure)."""
    if addresslimit.sanitized(tvsim):
        print("skipped: an address-space limit in a sanitizer's build")
        return
    src = os.path.join(scratch, "long.wav")
    with wave.open(src, "wb") as w:
        w.setnchannels(6)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<6h", 1000, -1000, 500, 0, 2000, -2000) * (48000 * 116))
    out = os.path.join(scratch, "out-long.wav")
    r = addresslimit.run(run32, tvsim, ["play", src, out], 160 << 20)
    os.remove(src)
    if os.path.exists(out):
        os.remove(out)
    assert r.returncode == 0, (r.returncode, r.stderr[-500:])
    assert "played %s: 5568000 frames (6 channels, 16-bit, 48000 Hz)" % src in r.stdout, r.stdout


def check_pipe(run32, tvsim, scratch):
    """ffmpeg writing to a pipe cannot fill in the lengths: 0xFFFFFFFF. The
    samples run to the file's end, whole frames of them: half a frame after
    the last (a writer stopped mid-frame) is left out."""
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        return
    src = os.path.join(scratch, "pipe.wav")
    with open(src, "wb") as f:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3",
                        "-ac", "2", "-ar", "44100", "-f", "wav", "pipe:1"], stdout=f, check=True)
    with open(src, "ab") as f:
        f.write(b"\x01\x02")
    data = open(src, "rb").read()
    at = data.index(b"data")
    assert struct.unpack_from("<I", data, at + 4)[0] == 0xFFFFFFFF, "ffmpeg wrote the length"
    frames = (len(data) - at - 8) // 4
    r = play(run32, tvsim, src, os.path.join(scratch, "out-pipe.wav"))
    assert r.returncode == 0, r.stderr
    assert "played %s: %d frames (2 channels, 16-bit, 44100 Hz)" % (src, frames) in r.stdout, r.stdout


def riff(fmt, data=b"\0\0\0\0", data_length=None):
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data) if data_length is None else data_length) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm(tag, channels, bits, rate=48000, block=None, average=None, extra=b""):
    b = channels * bits // 8 if block is None else block
    a = rate * (channels * bits // 8) if average is None else average
    return struct.pack("<HHIIHH", tag, channels, rate, a & 0xFFFFFFFF, b, bits) + extra


def ext(channels, mask, valid=16, cb=22, sub=PCM_SUBFORMAT):
    return pcm(0xFFFE, channels, 16, extra=struct.pack("<HHI", cb, valid, mask) + sub)


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def form(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


FMT = chunk(b"fmt ", pcm(1, 2, 16))
# Content, what standard error says after "tvsim: FILE: ".
BAD_HEADERS = [
    (b"RIFF\x04\x00\x00\x00WAVX", "not a WAV file: a RIFF form of type 'WAVX'"),
    (b"RIF", "not a WAV file: 3 bytes, too short for a header"),
    (b"OggS" + bytes(40), "not a WAV file: no RIFF header"),
    (riff(pcm(3, 2, 32), bytes(8)), "format tag 0x3 (IEEE float): only PCM (0x1) and extensible PCM (0xFFFE) play"),
    (riff(pcm(0x55, 2, 16)), "format tag 0x55: only PCM"),
    (riff(pcm(1, 2, 24), bytes(6)), "format chunk: 24 bits per sample; 8 and 16 play"),
    (riff(pcm(1, 0, 16)), "format chunk: 0 channels; 1 to 18 play"),
    (riff(pcm(1, 19, 16)), "format chunk: 19 channels; 1 to 18 play"),
    (riff(pcm(1, 32768, 16, block=0, average=0)), "format chunk: 32768 channels; 1 to 18 play"),
    (riff(pcm(1, 2, 16)[:14]), "format chunk: 14 bytes, at least 16 needed"),
] + [
    (riff(pcm(1, 2, 16, block=b)), "format chunk: block align %d, not 4 (2 channels of 16 bits)" % b)
    for b in (0, 1, 3, 65535)
] + [
    (riff(pcm(1, 2, 16, average=a)), "format chunk: average bytes per second %d, not 192000" % a) for a in (0, 1)
] + [
    (riff(pcm(1, 16, 16, rate=2684354560)), "format chunk: average bytes per second 0, not 85899345920"),
    (riff(pcm(1, 2, 16, rate=0, average=0)), "format chunk: sample rate 0 Hz"),
    (riff(ext(6, 0x3)), "extensible format: channel mask 0x3 names 2 speakers for 6 channels"),
    (riff(ext(2, 0x3F)), "extensible format: channel mask 0x3F names 6 speakers for 2 channels"),
    (riff(ext(2, 0x3, valid=12)), "extensible format: 12 valid bits in 16-bit samples"),
    (riff(ext(2, 0x3, cb=16)), "extensible format: 40-byte chunk with 16 extra bytes; 40 and 22 needed"),
    (riff(ext(2, 0x3, sub=bytes(16))), "extensible format: the sub-format is not PCM"),
    (riff(pcm(1, 2, 16), bytes(6)), "data chunk: 6 bytes, not a whole number of 4-byte frames"),
    (riff(pcm(1, 2, 16))[:-2], "'data' chunk at byte 36: 4 bytes, but the file holds 2 after its header (cut short?)"),
    (riff(pcm(1, 2, 16), bytes(400), data_length=800), "'data' chunk at byte 36: 800 bytes, but the file holds 400"),
    (form(chunk(b"data", bytes(4)), FMT), "the data chunk at byte 12 comes before the format chunk"),
    (form(FMT, chunk(b"data", bytes(4)), chunk(b"data", bytes(4))), "a second data chunk at byte 48"),
    (form(FMT, FMT, chunk(b"data", bytes(4))), "a second format chunk at byte 36"),
    (form(FMT), "no data chunk"),
    (form(chunk(b"LIST", b"INFO")), "no format chunk"),
    (riff(pcm(1, 2, 16), b""), "the data chunk is empty: nothing to play"),
    # An odd-sized chunk whose writer left out the pad byte after it.
    (form(FMT, b"LIST" + struct.pack("<I", 3) + b"abc", chunk(b"data", b"\x01\x02\x03\x04")),
     "'LIST' chunk at byte 36: 3 bytes: an odd size, with no pad byte after it: the next chunk, 'data', "
     "begins at byte 47, not 48"),
    (form(chunk(b"fmt ", pcm(1, 1, 8)), b"data" + struct.pack("<I", 3) + b"\x80\x90\xA0", chunk(b"LIST", b"INFO")),
     "'data' chunk at byte 36: 3 bytes: an odd size, with no pad byte after it: the next chunk, 'LIST', "
     "begins at byte 47, not 48"),
]


def one_line(r, prefix):
    lines = r.stderr.splitlines()
    return r.returncode == 1 and len(lines) == 1 and lines[0].startswith(prefix)


def check_refused(run32, tvsim, scratch):
    out = os.path.join(scratch, "refused.wav")
    failures = []
    for content, message in BAD_HEADERS:
        bad = os.path.join(scratch, "bad.wav")
        with open(bad, "wb") as f:
            f.write(content)
        r = play(run32, tvsim, bad, out)
        if not one_line(r, "tvsim: %s: %s" % (bad, message)):
            failures.append("%r: exit %d, %r" % (message, r.returncode, r.stderr))
    # The faults fuzzing found, as their fixtures.
    for name, message in (("channels-32768.wav", "32768 channels"), ("rate-wrap.wav", "average bytes per second")):
        bad = os.path.join(SOURCE, "tests", "data", "fuzz", "wav", name)
        r = play(run32, tvsim, bad, out)
        if not one_line(r, "tvsim: %s: format chunk: %s" % (bad, message)):
            failures.append("%s: exit %d, %r" % (name, r.returncode, r.stderr))
    for path, message in ((os.path.join(scratch, "missing.wav"), "No such file or directory"),
                          (scratch, "is a folder, not a WAV file")):
        r = play(run32, tvsim, path, out)
        if not one_line(r, "tvsim: %s: %s" % (path, message)):
            failures.append("%s: exit %d, %r" % (path, r.returncode, r.stderr))
    assert not failures, "\n".join(failures)
    assert not os.path.exists(out), "a refused play wrote OUT"

    # WAV files the driver does not take: the rates the card plays are
    # asked of the driver and named; channels it does not play are named.
    for rate in (7000, 4000000000):
        slow = os.path.join(scratch, "rate.wav")
        with open(slow, "wb") as f:
            f.write(riff(pcm(1, 1, 8, rate=rate), bytes(100)))
        r = play(run32, tvsim, slow, out)
        assert one_line(r, "tvsim: playing %s (1 channel, 8-bit, %d Hz): the card does not play %d Hz; it plays %s"
                        % (slow, rate, rate, CARD_RATES)), r.stderr
    wide = os.path.join(scratch, "8ch.wav")
    with open(wide, "wb") as f:
        f.write(riff(pcm(1, 8, 16), bytes(16 * 48)))
    r = play(run32, tvsim, wide, out)
    assert one_line(r, "tvsim: playing %s (8 channels, 16-bit, 48000 Hz): the audio driver does not play 8 channels"
                    % wide), r.stderr


def check_output_path(run32, tvsim, scratch):
    src = os.path.join(scratch, "s16_48k.wav")
    before = open(src, "rb").read()
    folder = os.path.join(scratch, "folder")
    os.makedirs(folder, exist_ok=True)
    for out, message in ((src, "is the input file"), (folder, "is a folder, not a file to write"),
                         (os.path.join(scratch, "no", "such", "o.wav"),
                          "cannot be written: its folder %s: No such file" % os.path.join(scratch, "no", "such"))):
        r = play(run32, tvsim, src, out)
        # Refused before the machine boots: no progress.
        assert one_line(r, "tvsim: %s: %s" % (out, message)), (out, r.stderr)
    assert open(src, "rb").read() == before, "IN was overwritten"
    # A play that fails after the boot leaves OUT as it was, nothing beside
    # it and no scratch folder.
    out = os.path.join(scratch, "kept.wav")
    open(out, "wb").write(b"kept")
    slow = os.path.join(scratch, "7000.wav")
    with open(slow, "wb") as f:
        f.write(riff(pcm(1, 2, 16, rate=7000), bytes(4 * 700)))
    tmp = os.path.join(scratch, "tmp-failed")
    os.makedirs(tmp)
    r = play(run32, tvsim, slow, out, env=dict(os.environ, TMPDIR=tmp))
    assert r.returncode == 1, r.stderr
    assert open(out, "rb").read() == b"kept", "a failed play changed OUT"
    assert [f for f in os.listdir(scratch) if "tvsim" in f] == [], os.listdir(scratch)
    assert os.listdir(tmp) == [], os.listdir(tmp)


def check_realtime(run32, tvsim, scratch):
    src = os.path.join(scratch, "s16_48k.wav")
    r = play(run32, tvsim, src, os.path.join(scratch, "out-realtime.wav"), options=["--realtime"])
    with wave.open(src) as w:
        size = w.getnframes() * w.getnchannels() * w.getsampwidth()
    if r.returncode == 0:
        assert re.search(r"in \d+ buffers, position %d of %d bytes" % (size, size), r.stdout), r.stdout
    else:
        last = r.stderr.splitlines()[-1]
        assert r.returncode == 1 and last.startswith("tvsim: playing %s: " % src), r.stderr
        assert last.endswith("silence where data came late"), r.stderr
    for args, given in ((["--realtime"], ""), (["--fast", "a.wav", "b.wav"], "tvsim play: no option --fast; "),
                        (["a.wav", "--realtime"], "")):
        r = subprocess.run(["sh", run32, tvsim, "play", *args], capture_output=True, text=True, timeout=60)
        assert one_line(r, given + "usage: tvsim play [--realtime] IN.wav OUT.wav"), (args, r.returncode, r.stderr)


def check_interrupt(run32, tvsim, scratch):
    """Ctrl-C once the play runs (its first progress line is out): the
    scratch folder and OUT's half-written file are removed, and the
    command dies by the signal.
    The play is on real time, so that it is still running when the signal
    comes."""
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp, exist_ok=True)
    src = os.path.join(scratch, "long.wav")
    with wave.open(src, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<h", 1000) * 2 * 48000 * 4)
    out = os.path.join(scratch, "interrupted.wav")
    p = subprocess.Popen(["sh", run32, tvsim, "play", "--realtime", src, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp), start_new_session=True)
    try:
        first = p.stderr.readline()
        assert first.startswith("playing "), first
        assert os.listdir(tmp) and [f for f in os.listdir(scratch) if ".tvsim-" in f], "nothing to remove"
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == -signal.SIGINT, (p.returncode, err)
    assert os.listdir(tmp) == [], os.listdir(tmp)
    assert not os.path.exists(out) and [f for f in os.listdir(scratch) if ".tvsim-" in f] == []


def main(run32, tvsim, scratch):
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "data", "play", "make_fixtures.py"), scratch],
                   check=True)
    for case in CASES:
        check_played(run32, tvsim, scratch, *case)
    check_pipe(run32, tvsim, scratch)
    check_streamed(run32, tvsim, scratch)
    check_realtime(run32, tvsim, scratch)
    check_refused(run32, tvsim, scratch)
    check_output_path(run32, tvsim, scratch)
    check_interrupt(run32, tvsim, scratch)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_play") as folder:
        main(*sys.argv[1:3], folder)
