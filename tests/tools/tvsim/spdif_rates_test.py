#!/usr/bin/env python3
"""tvsim spdif-in at every rate an AC-3 stream carries: ten-second streams
(2/0 and 3/2+LFE at 32, 44.1 and 48 kHz), made here by ffmpeg's AC-3
encoder and wrapped by its spdif muxer, received on the card's S/PDIF input
and decoded, must come out whole and at pitch: every channel of what the
card played matches liba52's decode of the same file (resampled to the
card's 48 kHz by scipy) over the stream's whole length, and each channel's
tone sounds at the frequency it was made with. So must a stream whose rate
changes twice on the way (44.1, then 32, then 48 kHz), part by part, each
part following the last at once (within a frame: no gap where the rate
changes). A
stream that comes faster than it plays (its bursts closer together than
their frames last) overflows the decoder's capture buffers: the verb says
so in one line and exits 1.
usage: spdif_rates_test.py RUN32 TVSIM A52PCM"""
import array
import math
import os
import subprocess
import sys
import wave

import numpy
import scipy.signal

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "driver", "miniport", "wave"))
import sinkcheck  # noqa: E402
from fresh import fresh_folder  # noqa: E402

SECONDS = 10
BURST_BYTES = 6144  # one burst per 1,536-frame AC-3 frame, in 16-bit stereo words
# Each channel's tone (Hz) in the card's sink order (L, R, C, LFE, Ls, Rs),
# under a quieter sweep from half to nine tenths of it that makes the
# alignment unambiguous. (No noise: zero-bit mantissas are dithered, and
# two decoders' dither differs.)
TONES = {"L": 440, "R": 660, "C": 330, "LFE": 50, "Ls": 550, "Rs": 770}
SINK = ["L", "R", "C", "LFE", "Ls", "Rs"]
# ffmpeg's layout, its channels in its order, the A/52 order liba52 gives,
# and a bit rate for each layout.
LAYOUTS = {
    "2/0": ("stereo", ["L", "R"], ["L", "R"], "192k"),
    "3/2+LFE": ("5.1", ["L", "R", "C", "LFE", "Ls", "Rs"], ["L", "C", "R", "Ls", "Rs", "LFE"], "448k"),
}
MIN_SNR_DB = 50
# Leading silence put before the card's output, so that a reference whose
# encoder delay is longer than the output's lead still lines up.
PAD = 4800


def run(args, timeout=900):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def make_stream(scratch, layout, rate, seconds, name, since=0):
    """An AC-3 file of the layout at the rate and its IEC 61937 form; its
    sweeps go on from where they were `since` seconds into a programme."""
    ff_layout, channels, _, bitrate = LAYOUTS[layout]
    exprs = "|".join("0.25*sin(2*PI*%d*t)+0.08*sin(2*PI*(%g*(t+%g)+%g*(t+%g)*(t+%g)))" %
                     (TONES[c], TONES[c] * 0.5, since, TONES[c] * 0.02, since, since) for c in channels)
    ac3 = os.path.join(scratch, name + ".ac3")
    spdif = os.path.join(scratch, name + ".spdif")
    r = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "aevalsrc=exprs=%s:channel_layout=%s:sample_rate=%d:duration=%g" % (exprs, ff_layout, rate, seconds),
             "-c:a", "ac3", "-b:a", bitrate, "-f", "ac3", ac3])
    assert r.returncode == 0, (name, r.stderr)
    r = run(["ffmpeg", "-v", "error", "-y", "-i", ac3, "-c", "copy", "-f", "spdif", spdif])
    assert r.returncode == 0, (name, r.stderr)
    return ac3, spdif


def decode(run32, a52pcm, ac3, scratch):
    """liba52's decode of the file (frames x its channels) and its first
    frame's rate."""
    raw = os.path.join(scratch, "reference.f32")
    r = run(["sh", run32, a52pcm, ac3, raw])
    assert r.returncode == 0, (ac3, r.stderr)
    rate, count, _ = (int(v) for v in r.stdout.split())
    return numpy.fromfile(raw, dtype="<f4").reshape(-1, count).astype(float) * 32768, rate


def reference(run32, a52pcm, ac3, layout, scratch, pcm=None):
    """liba52's decode of the file (or pcm, decoded at its rate) at the
    card's rate (frames x sink channels), and the file's rate."""
    decoded, rate = decode(run32, a52pcm, ac3, scratch)
    if pcm is None:
        pcm = decoded
    order = LAYOUTS[layout][2]
    assert pcm.shape[1] == len(order), (ac3, pcm.shape)
    g = math.gcd(48000, rate)
    resampled = scipy.signal.resample_poly(pcm, 48000 // g, rate // g, axis=0)
    out = numpy.zeros((len(resampled), len(SINK)))
    for i, name in enumerate(order):
        out[:, SINK.index(name)] = resampled[:, i]
    return out, rate


def sink(path, scratch):
    """The card's output (frames x 6) after PAD frames of silence."""
    plain = os.path.join(scratch, "plain.wav")
    sinkcheck.plain_copy(path, plain)
    with wave.open(plain) as w:
        assert (w.getsampwidth(), w.getframerate(), w.getnchannels()) == (2, 48000, 6), (path, w.getparams())
        pcm = numpy.array(array.array("h", w.readframes(w.getnframes())), dtype=float).reshape(-1, 6)
    return numpy.concatenate([numpy.zeros((PAD, 6)), pcm])


def locate(out, ref, channel, start):
    """Where ref's channel begins in out, at or after frame start: the peak
    of their cross-correlation over ref's first second of sound."""
    first = int(numpy.argmax(numpy.abs(ref[:, channel]) > 100))
    piece = ref[first:first + 48000, channel]
    hay = out[start:, channel]
    n = fft_size(len(hay) + len(piece))
    corr = numpy.fft.irfft(numpy.fft.rfft(hay, n) * numpy.conj(numpy.fft.rfft(piece, n)), n)[:len(hay)]
    return start + int(numpy.argmax(corr)) - first


def fft_size(frames):
    """A power of two at least frames (other sizes are slow to transform)."""
    return 1 << int(math.ceil(math.log2(frames)))


def peak_hz(x):
    n = fft_size(8 * len(x))
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x)), n))
    return numpy.fft.rfftfreq(n, 1 / 48000)[numpy.argmax(spectrum)]


def delayed(x, frames):
    """x later by a number of frames, whole or not (x ends in silence, and
    its spectrum is taken over twice its length, so nothing wraps round)."""
    n = fft_size(2 * len(x))
    spectrum = numpy.fft.rfft(x, n) * numpy.exp(-2j * numpy.pi * numpy.fft.rfftfreq(n) * frames)
    return numpy.fft.irfft(spectrum, n)[:len(x)]


def snr_db(got, want):
    return 10 * math.log10(numpy.sum(want ** 2) / max(numpy.sum((got - want) ** 2), 1e-9))


def check_part(out, reference, layout, start, what, follows=False):
    """The reference (liba52's PCM at 48 kHz and the stream's rate) is in
    out whole from about frame start on (with follows, within a frame of
    it), each channel at MIN_SNR_DB or better and at its tone's pitch;
    where it ends in out."""
    ref, rate = reference
    names = LAYOUTS[layout][1]
    # A part of a changing stream may begin up to a frame before the last
    # one's resampled length ends: the card ends each part at the frame
    # whose time its end lies in.
    at = locate(out, ref, 0, max(start - 48, 0))
    assert not follows or abs(at - start) <= 1, (what, "begins", at - start, "frames after the last part's end")
    assert at >= 480 and at + len(ref) <= len(out), \
        (what, "the card's output stops", at + len(ref) - len(out), "frames short of the stream's end")
    for name in names:
        c = SINK.index(name)
        got = out[at:at + len(ref), c]
        # A channel may lag the front pair by whole samples of the stream's
        # rate (the decoder's surround delay): found to the nearest frame at
        # 48 kHz, then set exactly.
        coarse = min(range(-480, 481), key=lambda d: numpy.sum((out[at + d:at + d + 48000, c] - ref[:48000, c]) ** 2))
        lags = {round(coarse * rate / 48000) + j for j in (-1, 0, 1)}
        snr = max(snr_db(got, delayed(ref[:, c], lag * 48000 / rate)) for lag in lags)
        assert snr >= MIN_SNR_DB, (what, name, "differs from liba52's decode", round(snr, 1), "dB")
        hz = peak_hz(got)
        assert abs(hz - TONES[name]) <= TONES[name] * 0.0005, (what, name, "sounds at", hz, "Hz for", TONES[name])
    return at + len(ref)


def spdif_in(run32, program, spdif, out):
    return run(["sh", run32, program, "spdif-in", spdif, out])


def main(run32, program, a52pcm, scratch):

    for layout in LAYOUTS:
        for rate in (32000, 44100, 48000):
            name = "%s-%d" % (layout.replace("/", "").replace("+", ""), rate)
            ac3, spdif = make_stream(scratch, layout, rate, SECONDS, name)
            out = os.path.join(scratch, name + ".wav")
            r = spdif_in(run32, program, spdif, out)
            assert r.returncode == 0, (name, r.stdout, r.stderr)
            check_part(sink(out, scratch), reference(run32, a52pcm, ac3, layout, scratch), layout, 0, name)

    # One programme whose rate changes twice: each part whole and at its
    # pitch. The reference is liba52's decode of the whole programme (a
    # frame's overlap runs on into the next part), each part resampled.
    parts = [make_stream(scratch, "2/0", rate, seconds, "part-%d" % rate, since)
             for rate, seconds, since in ((44100, 4, 0), (32000, 3, 4), (48000, 3, 7))]
    whole = os.path.join(scratch, "changing.ac3")
    changing = os.path.join(scratch, "changing.spdif")
    for path, index in ((whole, 0), (changing, 1)):
        with open(path, "wb") as f:
            for part in parts:
                f.write(open(part[index], "rb").read())
    out = os.path.join(scratch, "changing.wav")
    r = spdif_in(run32, program, changing, out)
    assert r.returncode == 0, ("changing", r.stdout, r.stderr)
    played = sink(out, scratch)
    programme, _ = decode(run32, a52pcm, whole, scratch)
    at = frame = 0
    for ac3, _ in parts:
        length = len(decode(run32, a52pcm, ac3, scratch)[0])
        part = reference(run32, a52pcm, ac3, "2/0", scratch, programme[frame:frame + length])
        at = check_part(played, part, "2/0", at, "changing, " + ac3, follows=frame != 0)
        frame += length

    # Bursts half a frame apart: the source sends twice as fast as the
    # frames play, so the input is dropped, and the run is not a success.
    with open(os.path.join(scratch, "2/0-48000".replace("/", "") + ".spdif"), "rb") as f:
        bursts = f.read()
    hurried = os.path.join(scratch, "hurried.spdif")
    with open(hurried, "wb") as f:
        for at in range(0, len(bursts), BURST_BYTES):
            f.write(bursts[at:at + BURST_BYTES // 2])
    never = os.path.join(scratch, "hurried.wav")
    r = spdif_in(run32, program, hurried, never)
    said = [line for line in r.stderr.splitlines() if line.startswith("tvsim: ")]
    assert r.returncode == 1 and len(said) == 1 and said[0].startswith("tvsim: %s: " % hurried) and \
        "dropped" in said[0], (r.returncode, r.stdout, r.stderr)
    assert not os.path.exists(never)
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_spdif_rates") as folder:
        main(*sys.argv[1:4], folder)
