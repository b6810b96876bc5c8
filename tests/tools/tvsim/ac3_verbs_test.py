#!/usr/bin/env python3
"""tvsim play-ac3 and tvsim spdif-in: what the card played (read with
Python's wave module) holds, from where sound begins, the PCM that
`tvsim decode-ac3` writes for the same programme: an AC-3 file fed through
the AC-3 API, and its IEC 61937 form (ffmpeg's spdif muxer) received on the
card's S/PDIF input. Against an independent decoder (ffmpeg, resampling to
the card's 48 kHz with its soxr resampler) the whole stream is there, of
every sample rate, at its pitch (the fixtures' tones of 440 Hz left and
660 Hz right, found with numpy). Files that cannot be read or written are
refused with one line before the machine boots. decode-ac3 judges the PCM
as it decodes it, never reading OUT back (110 MB of it in 64 MB of address
space), and refuses at once a stream whose PCM would pass what a WAV file
holds, naming it, and a stream whose rate changes, naming the frame, where
play-ac3 plays each part of it at its pitch; a write of OUT that fails is
named by the system's reason alone, as play names one.
usage: ac3_verbs_test.py RUN32 TVSIM"""
import array
import errno
import os
import resource
import subprocess
import sys
import wave

import numpy

import addresslimit

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "driver", "miniport", "wave"))
import sinkcheck  # noqa: E402
from fresh import fresh_folder  # noqa: E402

DATA = os.path.join(SOURCE, "tests", "data", "ac3")
FRAME = 1536  # samples of one AC-3 frame


def tvsim(run32, program, *args):
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=300)


def samples(path, scratch):
    plain = os.path.join(scratch, "plain.wav")
    sinkcheck.plain_copy(path, plain)
    with wave.open(plain) as w:
        assert w.getsampwidth() == 2 and w.getframerate() == 48000, (path, w.getparams())
        pcm = array.array("h", w.readframes(w.getnframes()))
        return pcm, w.getnchannels()


def first_sound(pcm, channels):
    for i, s in enumerate(pcm):
        if s:
            return i // channels
    return len(pcm) // channels


def check_same(sink, reference, missing_at_end, what):
    out, out_channels = sink
    ref, ref_channels = reference
    assert out_channels == 6, (what, out_channels)
    # A two-channel programme is played in L and R of the six.
    ref6 = array.array("h", bytes(2 * 6 * (len(ref) // ref_channels)))
    for f in range(len(ref) // ref_channels):
        for c in range(ref_channels):
            ref6[f * 6 + c] = ref[f * ref_channels + c]
    start = first_sound(out, 6) - first_sound(ref6, 6)
    assert start >= 0, (what, "sound before the reference's")
    frames = min(len(ref6), len(out) - start * 6) // 6
    assert frames >= len(ref6) // 6 - missing_at_end, (what, "stops after", frames, "of", len(ref6) // 6)
    got = out[start * 6:(start + frames) * 6]
    want = ref6[:frames * 6]
    bad = [i for i in range(len(want)) if got[i] != want[i]]
    assert not bad, (what, "differs at frame", bad[0] // 6, "channel", bad[0] % 6, got[bad[0]], want[bad[0]])


def ffmpeg_pcm(ac3_path):
    """ffmpeg's decode of the file at 48 kHz: frames x channels, float."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", ac3_path, "-af", "aresample=48000:resampler=soxr",
                        "-f", "s16le", "-"], capture_output=True, timeout=120)
    assert r.returncode == 0, (ac3_path, r.stderr)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
                            "-of", "csv=p=0", ac3_path], capture_output=True, text=True, timeout=60)
    channels = int(probe.stdout.strip())
    return numpy.frombuffer(r.stdout, dtype="<i2").reshape(-1, channels).astype(float)


def peak_hz(x, lo, hi):
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x)), 8 * len(x)))
    freqs = numpy.fft.rfftfreq(8 * len(x), 1 / 48000)
    band = (freqs > lo) & (freqs < hi)
    return freqs[band][numpy.argmax(spectrum[band])]


def check_independent(sink, ac3_path, what, tones=False):
    """The sink holds ffmpeg's decode of the whole file, aligned within a few
    samples of where sound begins, 30 dB or better in the front pair; with
    tones, at pitch."""
    out = numpy.array(sink[0], dtype=float).reshape(-1, 6)
    ref = ffmpeg_pcm(ac3_path)
    assert ref.shape[1] in (2, 6), (what, ref.shape)
    # The front pair: ffmpeg's surround channels of a 3/2 programme are not
    # the ones the project's decoder (and decode-ac3) makes.
    out, ref = out[:, :2], ref[:, :2]
    start = first_sound(array.array("h", out.astype("int16").tobytes()), 2) - \
        first_sound(array.array("h", ref.astype("int16").tobytes()), 2)
    best = None
    for lag in range(max(start - 48, 0), start + 49):
        got = out[lag:lag + len(ref)]
        if len(got) < len(ref):
            continue
        error = numpy.sum((got - ref) ** 2) / numpy.sum(ref ** 2)
        if best is None or error < best[0]:
            best = (error, lag)
    assert best is not None, (what, "the output is shorter than the stream", len(out) - start, len(ref))
    snr = -10 * numpy.log10(max(best[0], 1e-12))
    assert snr >= 30, (what, "differs from ffmpeg's decode", round(snr, 1), "dB")
    if tones:
        got = out[best[1]:best[1] + len(ref)]
        for channel, hz in ((0, 440), (1, 660)):
            found = peak_hz(got[:, channel], hz * 0.8, hz * 1.2)
            assert abs(found - hz) <= hz * 0.01, (what, "channel", channel, "plays", found, "Hz for", hz)


def check_long_pcm(run32, program, scratch):
    """A clean 5.1 frame, then frames the decoder finds in error (each
    decodes to 1,536 frames of six channels): 6,000 of them make 110 MB of
    PCM, judged as it is decoded (OUT read back whole took twice that);
    240,000 of them would make more than a WAV file holds, refused before
    any work with one line naming the file."""
    with open(os.path.join(DATA, "3f2r-lfe-48k-448k.ac3"), "rb") as f:
        clean = f.read(1792)  # 448 kbit/s at 48 kHz
    # Sync word, no CRC, 48 kHz at 32 kbit/s (128 bytes), bsid 8, 3/2.
    broken = bytes([0x0B, 0x77, 0, 0, 0x00, 0x40, 0xE0]) + bytes(121)
    src, out = os.path.join(scratch, "long.ac3"), os.path.join(scratch, "long.wav")
    if addresslimit.sanitized(program):
        print("skipped: an address-space limit in a sanitizer's build")
    else:
        with open(src, "wb") as f:
            f.write(clean + broken * 6000)
        r = addresslimit.run(run32, program, ["decode-ac3", src, out], 64 << 20)
        assert r.returncode == 0 and os.path.getsize(out) == 68 + 6001 * FRAME * 12, (r.returncode, r.stderr[-300:])
        os.remove(out)
    with open(src, "wb") as f:
        f.write(clean + broken * 240000)
    r = subprocess.run(["sh", run32, program, "decode-ac3", src, out], capture_output=True, text=True, timeout=60)
    want = ("tvsim: %s: its 240001 frames decode to 4423698432 bytes of PCM (7680 s of 6 channels at 48000 Hz), "
            "more than the 4294967227 a WAV file holds\n" % src)
    assert r.returncode == 1 and r.stderr == want and not os.path.exists(out), (r.returncode, r.stderr[-300:])
    os.remove(src)


def frame_count(data):
    """The syncframes of a clean stream, each's size from its header by the
    A/52 rule (bit rate x 1,536 / sample rate / 16 words, a word more for
    odd size codes at 44.1 kHz)."""
    rates = (48000, 44100, 32000)
    kbps = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640)
    count = at = 0
    while at + 5 <= len(data):
        fscod, code = data[at + 4] >> 6, data[at + 4] & 63
        at += 2 * (kbps[code >> 1] * 1000 * FRAME // rates[fscod] // 16 + (code & 1 if fscod == 1 else 0))
        count += 1
    return count


def check_rate_changes(run32, program, scratch):
    """Streams whose rate changes: 48, then 44.1, then 32 kHz frames of the
    same tones; one 32 kHz frame before a 48 kHz stream. decode-ac3 refuses
    each with one line naming the first frame of another rate, and leaves
    OUT as it was; play-ac3 plays every part at its own pitch (the tones the
    fixtures were made with: 440 Hz left, 660 Hz right)."""
    parts = [open(os.path.join(DATA, name + ".ac3"), "rb").read()
             for name in ("stereo-48k-192k", "stereo-44k-160k", "stereo-32k-128k")]
    stray = parts[2][:768]  # the first frame at 32 kHz, 128 kbit/s
    streams = [("rates.ac3", b"".join(parts), frame_count(parts[0]), len(parts[0]), 44100, 48000),
               ("stray.ac3", stray + parts[0], 1, len(stray), 48000, 32000),
               ("stray\nline.ac3", stray + parts[0], 1, len(stray), 48000, 32000)]
    out = os.path.join(scratch, "rates.wav")
    for name, data, frame, at, rate, before in streams:
        source = os.path.join(scratch, name)
        with open(source, "wb") as f:
            f.write(data)
        with open(out, "wb") as f:
            f.write(b"the user's file")
        r = tvsim(run32, program, "decode-ac3", source, out)
        # A name holding a newline is shown quoted with C escapes, in the
        # progress lines too: no line of standard error is cut by it.
        shown = '"%s"' % source.replace("\n", "\\n") if "\n" in source else source
        want = "tvsim: %s: frame %d (at byte %d) is %d Hz, the frames decoded before it %d Hz" % (
            shown, frame, at, rate, before)
        # Progress lines come first; the failure is one line, the last.
        said = [line for line in r.stderr.splitlines() if line.startswith("tvsim:")]
        assert r.returncode == 1 and len(said) == 1 and r.stderr.splitlines()[-1].startswith(want), \
            (name, r.returncode, r.stderr, want)
        assert all(line.startswith(("tvsim:", "decoding")) for line in r.stderr.splitlines()), (name, r.stderr)
        assert open(out, "rb").read() == b"the user's file", (name, "OUT changed")
    os.remove(out)

    source = os.path.join(scratch, "rates.ac3")
    played = os.path.join(scratch, "rates-play-ac3.wav")
    r = tvsim(run32, program, "play-ac3", source, played)
    assert r.returncode == 0, (r.stdout, r.stderr)
    sink = numpy.array(samples(played, scratch)[0], dtype=float).reshape(-1, 6)
    at = first_sound(array.array("h", sink[:, :2].astype("int16").tobytes()), 2)
    for rate, part in zip((48000, 44100, 32000), parts):
        # Each part's frames last 1,536 samples at its own rate; its middle
        # half is heard away from where the rates meet.
        length = frame_count(part) * FRAME * 48000 // rate
        middle = sink[at + length // 4:at + 3 * length // 4]
        for channel, hz in ((0, 440), (1, 660)):
            found = peak_hz(middle[:, channel], hz * 0.8, hz * 1.2)
            assert abs(found - hz) <= hz * 0.01, ("play-ac3", rate, "channel", channel, "plays", found, "Hz for", hz)
        at += length


def main(run32, program, scratch):
    check_long_pcm(run32, program, scratch)
    for name in ("3f2r-lfe-48k-448k", "stereo-48k-192k-karaoke"):
        ref_path = os.path.join(scratch, name + "-ref.wav")
        r = tvsim(run32, program, "decode-ac3", os.path.join(DATA, name + ".ac3"), ref_path)
        assert r.returncode == 0, (name, r.stderr)
        reference = samples(ref_path, scratch)

        out = os.path.join(scratch, name + "-api.wav")
        r = tvsim(run32, program, "play-ac3", os.path.join(DATA, name + ".ac3"), out)
        assert r.returncode == 0, (name, r.stdout, r.stderr)
        assert r.stdout.startswith("played "), (name, r.stdout)
        # The whole stream plays, its last buffer too.
        sink = samples(out, scratch)
        check_same(sink, reference, 0, name + " through the AC-3 API")
        check_independent(sink, os.path.join(DATA, name + ".ac3"), name + " through the AC-3 API, against ffmpeg")

        out = os.path.join(scratch, name + "-spdif.wav")
        r = tvsim(run32, program, "spdif-in", os.path.join(DATA, name + ".spdif"), out)
        assert r.returncode == 0, (name, r.stdout, r.stderr)
        assert r.stdout.startswith("decoded "), (name, r.stdout)
        sink = samples(out, scratch)
        check_same(sink, reference, 0, name + " on the S/PDIF input")
        check_independent(sink, os.path.join(DATA, name + ".ac3"), name + " on the S/PDIF input, against ffmpeg")

    # Bytes before the first frame cut the client's chunks off the frames:
    # a sync word left at the end of one chunk is read on into the next, and
    # every frame plays.
    lead = os.path.join(scratch, "lead-in.ac3")
    with open(os.path.join(DATA, "noise-stereo-48k-192k.ac3"), "rb") as f:
        frames = f.read()
    with open(lead, "wb") as f:
        f.write(bytes(766) + frames * 4)
    ref_path = os.path.join(scratch, "lead-in-ref.wav")
    r = tvsim(run32, program, "decode-ac3", lead, ref_path)
    assert r.returncode == 0, ("lead-in", r.stderr)
    out = os.path.join(scratch, "lead-in-api.wav")
    r = tvsim(run32, program, "play-ac3", lead, out)
    assert r.returncode == 0, ("lead-in", r.stdout, r.stderr)
    sink = samples(out, scratch)
    check_same(sink, samples(ref_path, scratch), 0, "766 bytes before the frames")
    check_independent(sink, lead, "766 bytes before the frames, against ffmpeg")

    # Streams of 44.1 and 32 kHz play whole at their own rate and pitch,
    # through the AC-3 API and on the S/PDIF input (their IEC 61937 form made
    # here by ffmpeg's spdif muxer).
    for name in ("stereo-44k-160k", "stereo-32k-128k"):
        source = os.path.join(DATA, name + ".ac3")
        bursts = os.path.join(scratch, name + ".spdif")
        r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c", "copy", "-f", "spdif", bursts],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, (name, r.stderr)
        for verb, given in (("play-ac3", source), ("spdif-in", bursts)):
            out = os.path.join(scratch, name + "-" + verb + ".wav")
            r = tvsim(run32, program, verb, given, out)
            assert r.returncode == 0, (name, verb, r.stdout, r.stderr)
            check_independent(samples(out, scratch), source, name + " by " + verb, tones=True)

    check_rate_changes(run32, program, scratch)

    # Files refused before the machine boots: one line naming the file.
    missing, never = os.path.join(scratch, "missing"), os.path.join(scratch, "never.wav")
    for verb, name in (("play-ac3", "stereo-48k-192k-karaoke.ac3"), ("spdif-in", "stereo-48k-192k-karaoke.spdif")):
        given = os.path.join(DATA, name)
        for args, want in (([missing, never], "tvsim: %s: No such file" % missing),
                           ([DATA, never], "tvsim: %s: is a folder, not a file" % DATA),
                           ([given, given], "tvsim: %s: is the input file" % given),
                           ([given, scratch], "tvsim: %s: is a folder, not a file to write" % scratch)):
            r = tvsim(run32, program, verb, *args)
            assert r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith(want), \
                (verb, args, r.returncode, r.stderr)
        assert not os.path.exists(never), verb
    # A name holding a newline is shown quoted with C escapes in the
    # failure of each verb, the decoder's too: one line (a quote and a
    # backslash of the name escaped as well, so that it reads back whole).
    for name in ("one\nbyte.ac3", 'a "quoted"\\\nname.ac3'):
        odd = os.path.join(scratch, name)
        with open(odd, "wb") as f:
            f.write(b"\x0b")
        shown = '"%s"' % odd.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        for verb, why in (("decode-ac3", "holds no AC-3 syncframe"), ("play-ac3", "holds no AC-3 syncframe"),
                          ("spdif-in", "holds no whole 16-bit stereo word (1 bytes)")):
            r = tvsim(run32, program, verb, odd, never)
            assert r.returncode == 1 and r.stderr == "tvsim: %s: %s\n" % (shown, why), (verb, r.returncode, r.stderr)
            assert not os.path.exists(never), verb
    # OUT so named, written past the file-size limit: the decoder's line
    # names OUT quoted, by the system's reason alone, as play names a write
    # of OUT that failed.
    odd = os.path.join(scratch, "limited\nout.wav")
    r = subprocess.run(["sh", run32, program, "decode-ac3", os.path.join(DATA, "stereo-48k-192k.ac3"), odd],
                       capture_output=True, text=True, timeout=300,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000)))
    said = [line for line in r.stderr.splitlines() if not line.startswith("decoding ")]
    assert r.returncode == 1 and said == ['tvsim: "%s": %s' % (odd.replace("\n", "\\n"), os.strerror(errno.EFBIG))], \
        (r.returncode, r.stderr)
    assert not os.path.exists(odd)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_ac3") as folder:
        main(*sys.argv[1:3], folder)
