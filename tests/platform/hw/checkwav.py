#!/usr/bin/env python3
"""Outside checks of what the software card wrote, read with Python's own
wave and struct modules (numpy and scipy where a reference is computed).

  checkwav.py equal SINK FIXTURE [START]    sink from frame START holds the fixture, sample for sample
  checkwav.py mix SINK A B [START]          sink from frame START is A + B saturated to 16 bits
  checkwav.py resample SINK FIXTURE [START] [head|whole]
                                            sink against scipy's polyphase resampling of the fixture:
                                            at least 50 dB below 0.9 of the lower Nyquist frequency;
                                            head: over a window from the first frame, not only the middle;
                                            whole: over every frame of the sink from START, first to last
                                            (the reference's frames all in it, silence after them), and
                                            each stretch of 1,024 frames alone at least 40 dB below the
                                            whole's level, so that a fault at one end shows
  checkwav.py short SINK FIXTURE [START]    the same for a fixture too short for the band filter (a few
                                            frames): every frame of the sink from START, each channel,
                                            below 0.9 of the lower Nyquist frequency at least 20 dB
                                            below the reference (both filters cut off at the file's ends)
  checkwav.py length SINK FIXTURE START     the sink ends with the fixture played from frame START: it holds
                                            START frames and the fixture's length at 48 kHz, its frames
                                            times 48,000 / its rate rounded up (the frames whose time lies
                                            within it), no more
  checkwav.py parts SINK START FIXTURE...  the sink from frame START is the fixtures one after another, each
                                            through scipy's polyphase resampling to 48 kHz (its length there
                                            rounded up; parts of one rate in a row as one), then silence: over every frame, each channel below
                                            0.9 of the lowest Nyquist frequency, each stretch of 1,024 frames
                                            at least 40 dB below the whole's level, so that a gap or a lost
                                            end where one part meets the next shows
  checkwav.py gains SINK FIXTURE START G...
                                            sink from frame START is the fixture through the gains
                                            (G: for each sink channel, one per fixture channel): each
                                            sink sample the sum of the fixture's samples times their
                                            gains, within half a step per term and the gains' 16.16
                                            rounding (half of 2^-16 of each sample)
  checkwav.py midi FILE HEX...              the Standard MIDI File holds these messages (mido)
  checkwav.py pitch SINK WINDOW...          in each window START:FRAMES:KEY:ROOT:SCALE:CENTS:RATE the sink's
                                            strongest frequency is within 0.5% of what the SF2 pitch rule gives
                                            a 440 Hz sine recorded at 44,000 Hz on key ROOT, declared at RATE
                                            and played on KEY: 440 * RATE / 44000 * 2^(((KEY - ROOT) * SCALE
                                            + CENTS) / 1200)
  checkwav.py echo SINK FIXTURE GAIN DELAY FEEDBACK [START]
                                            sink from frame START is the fixture through the
                                            gain/echo effect (scipy's lfilter: w = x + FEEDBACK *
                                            w delayed DELAY frames, y = GAIN * w), rounded to the
                                            fixture's sample width, within one step of it
Exit status 0 when the check holds; the reason is printed otherwise.
"""
import struct
import sys
import wave


def read(path):
    with wave.open(path, "rb") as w:
        ch, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(n)
    if width == 2:
        data = list(struct.unpack("<%dh" % (len(raw) // 2), raw))
    else:
        data = [(b - 128) << 8 for b in raw]
    return ch, rate, data


def fail(msg):
    print(msg)
    sys.exit(1)


def equal(sink, fixture, start=0):
    sc, sr, s = read(sink)
    fc, fr, f = read(fixture)
    if sr != 48000 or fr != 48000 or sc < fc:
        fail("format: sink %d ch %d Hz, fixture %d ch %d Hz" % (sc, sr, fc, fr))
    # The fixture's channels are the sink's first ones; the others are
    # silent. A mono fixture is the front centre: on a stereo sink both
    # channels, on a six-channel one the third.
    s = s[int(start) * sc:]
    frames = len(f) // fc
    if len(s) < frames * sc:
        fail("sink holds %d frames, fixture %d" % (len(s) // sc, frames))
    source = list(range(fc))
    if fc == 1:
        source = [0, 0] if sc == 2 else [-1, -1, 0]
    for i in range(frames):
        for c in range(sc):
            want = f[i * fc + source[c]] if c < len(source) and source[c] >= 0 else 0
            if s[i * sc + c] != want:
                fail("frame %d channel %d: sink %d, want %d" % (i, c, s[i * sc + c], want))


def mix(sink, a, b, start=0):
    import numpy as np
    sc, _, s = read(sink)
    s = s[int(start) * sc:]
    _, _, x = read(a)
    _, _, y = read(b)
    n = max(len(x), len(y))
    ref = np.zeros(n, dtype=np.int64)
    ref[: len(x)] += x
    ref[: len(y)] += y
    ref = np.clip(ref, -32768, 32767)
    got = np.array(s[:n], dtype=np.int64)
    if len(got) < n or not np.array_equal(got, ref):
        bad = int(np.argmax(got != ref[: len(got)])) if len(got) == n else len(got)
        fail("mix differs at sample %d" % bad)


def length(sink, fixture, start):
    from fractions import Fraction
    import math
    with wave.open(sink, "rb") as w:
        have = w.getnframes()
    with wave.open(fixture, "rb") as w:
        frames, rate = w.getnframes(), w.getframerate()
    want = int(start) + math.ceil(Fraction(frames * 48000, rate))
    print("sink %d frames, want %d" % (have, want))
    if have != want:
        fail("the sink holds %d frames, %d wanted" % (have, want))


def gains(sink, fixture, start, *matrix):
    import numpy as np
    sc, _, s = read(sink)
    fc, _, f = read(fixture)
    if len(matrix) != sc * fc:
        fail("%d gains for %d sink and %d fixture channels" % (len(matrix), sc, fc))
    g = np.array([float(v) for v in matrix]).reshape(sc, fc)
    x = np.array(f, dtype=np.float64).reshape(-1, fc)
    got = np.array(s[int(start) * sc:], dtype=np.float64)
    if len(got) < x.size // fc * sc:
        fail("sink holds %d frames, fixture %d" % (len(got) // sc, len(x)))
    got = got[: len(x) * sc].reshape(-1, sc)
    want = x @ g.T
    tolerance = 0.5 * fc + np.abs(x).sum(axis=1, keepdims=True) * 2.0 ** -17 + 1e-6
    excess = np.abs(got - want) - tolerance
    if excess.max() > 0:
        frame, ch = np.unravel_index(np.argmax(excess), got.shape)
        fail("frame %d channel %d: sink %d, want %.2f" % (frame, ch, got[frame, ch], want[frame, ch]))


def polyphase(x, to, rate):
    """x at rate resampled to the rate to by scipy's polyphase filter: a long
    Kaiser-windowed lowpass, flat to 0.9 of the lower Nyquist frequency."""
    from fractions import Fraction
    from scipy import signal
    r = Fraction(to, rate)
    up, down = r.numerator, r.denominator
    taps = signal.firwin(2 * 64 * max(up, down) + 1, 0.975 / max(up, down), window=("kaiser", 12.0))
    return signal.resample_poly(x, up, down, window=taps)


def short(sink, fixture, start=0):
    import numpy as np
    sc, sr, s = read(sink)
    fc, fr, f = read(fixture)
    y = np.array(s[int(start) * sc:], dtype=np.float64).reshape(-1, sc)
    x = np.array(f, dtype=np.float64).reshape(-1, fc)
    for c in range(fc):
        # A mono fixture is the front centre: the first channel of a stereo
        # sink, the third of a six-channel one.
        got = y[:, 2 if fc == 1 and sc == 6 else c]
        ref = polyphase(x[:, c], sr, fr)
        if len(got) < len(ref) - 1:
            fail("sink holds %d frames, the reference %d" % (len(got), len(ref)))
        want = np.concatenate([ref, np.zeros(max(0, len(got) - len(ref)))])[: len(got)]
        # Below 0.9 of the lower Nyquist frequency, where the two filters
        # agree: both in silence, an FFT's bins above that cleared.
        n = len(got) + 8192
        keep = np.fft.rfftfreq(n, 1.0 / sr) < 0.9 * min(sr, fr) / 2

        def band(v):
            return np.fft.irfft(np.fft.rfft(v, n) * keep, n)

        snr = 10 * np.log10(max(np.sum(band(want) ** 2), 1e-12) / max(np.sum(band(got - want) ** 2), 1e-12))
        print("channel %d: %.1f dB over %d frames" % (c, snr, len(got)))
        if snr < 20:
            fail("channel %d: the sink is only %.1f dB from the reference" % (c, snr))


def parts(sink, start, *fixtures):
    import numpy as np
    sc, sr, s = read(sink)
    y = np.array(s[int(start) * sc:], dtype=np.float64).reshape(-1, sc)
    # Parts of one rate run on as one, through one converter.
    runs = []
    for f in fixtures:
        fc, fr, x = read(f)
        x = np.array(x, dtype=np.float64).reshape(-1, fc)
        if runs and runs[-1][0] == fr:
            runs[-1] = (fr, np.concatenate([runs[-1][1], x]))
        else:
            runs.append((fr, x))
    lowest = min([sr] + [fr for fr, _ in runs])
    ref = np.concatenate([np.stack([polyphase(x[:, c], sr, fr) for c in range(x.shape[1])], axis=1)
                          for fr, x in runs])
    if len(y) < len(ref) - 1:
        fail("sink holds %d frames from the start, the parts %d" % (len(y), len(ref)))
    m = max(len(y), len(ref))
    n = m + 8192
    keep = np.fft.rfftfreq(n, 1.0 / sr) < 0.9 * lowest / 2

    def band(v):
        return np.fft.irfft(np.fft.rfft(v, n) * keep, n)[:m]

    for c in range(ref.shape[1]):
        got = np.concatenate([y[:, c], np.zeros(m - len(y))])
        want = np.concatenate([ref[:, c], np.zeros(m - len(ref))])
        err = band(got - want)
        level = np.mean(band(want) ** 2)
        stretches = [(10 * np.log10(level / max(np.mean(err[at:at + 1024] ** 2), 1e-12)), at)
                     for at in range(0, m, 1024)]
        worst = min(stretches)
        print("channel %d: worst stretch %.1f dB from frame %d of %d" % (c, worst[0], worst[1], m))
        if worst[0] < 40:
            fail("channel %d from frame %d: only %.1f dB from the parts" % (c, worst[1], worst[0]))


def resample(sink, fixture, start=0, window="middle"):
    import numpy as np
    from scipy import signal
    sc, sr, s = read(sink)
    s = s[int(start) * sc:]
    fc, fr, f = read(fixture)
    x = np.array(f, dtype=np.float64).reshape(-1, fc)[:, 0]
    # A mono fixture is the front centre: the third channel of a six-channel sink.
    y = np.array(s, dtype=np.float64).reshape(-1, sc)[:, 2 if fc == 1 and sc == 6 else 0]
    ref = polyphase(x, sr, fr)
    # Band below 0.9 of the lower Nyquist frequency, on the steady middle.
    cutoff = 0.9 * min(sr, fr) / 2
    b = signal.firwin(1023, cutoff, fs=sr)
    n = min(len(ref), len(y))
    lo, hi = n // 8, n - n // 8
    if window == "whole":
        # Every frame of the reference, its start and its end among them:
        # silence around both, the window from before the first frame to
        # past the last.
        # The reference's last frame may stand for a fraction of one.
        m = len(y)
        if m < len(ref) - 1:
            fail("sink holds %d frames from the start, the reference %d" % (m, len(ref)))
        pad = 2048
        m = max(m, len(ref))
        y = np.concatenate([y, np.zeros(m - len(y))])
        ref = np.concatenate([np.zeros(pad), ref, np.zeros(m - len(ref) + pad)])
        y = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
        # The band filter's output at window frame j stands for the input
        # around j - 511: the window runs on past the last frame by the
        # filter's length, so that the last frames are weighed as well.
        lo, hi = pad - 1023 - 16, pad + m + 16 + 1023
    elif window == "head":
        # Silence before both, so that the window (less the band filter's
        # warm-up and the delay search) starts before the first frame.
        pad = 2048
        ref = np.concatenate([np.zeros(pad), ref])
        y = np.concatenate([np.zeros(pad), y])
        lo, hi = pad - 1023 - 16, n + pad - n // 8
    # The converter's delay, which may be a fraction of a frame: first where
    # the cross-correlation peaks (up to 512 frames), then the fractional
    # delay that fits best, applied to the reference as a phase shift.
    corr = signal.correlate(y[lo - 512:hi + 512], ref[lo:hi], mode="valid")
    peak = int(np.argmax(corr)) - 512
    a = ref[lo - 600:hi + 600]
    spectrum = np.fft.rfft(a)
    freqs = np.fft.rfftfreq(len(a))
    ref_band = signal.lfilter(b, 1, ref[lo:hi])[1023:]

    def error(delay):
        shifted = np.fft.irfft(spectrum * np.exp(-2j * np.pi * freqs * delay), len(a))[600:600 + hi - lo]
        return signal.lfilter(b, 1, shifted - y[lo:hi])[1023:]

    from scipy.optimize import minimize_scalar
    fit = minimize_scalar(lambda d: np.sum(error(d) ** 2), bounds=(peak - 1.5, peak + 1.5), method="bounded")
    err = error(fit.x)
    best = (10 * np.log10(np.sum(ref_band ** 2) / max(np.sum(err ** 2), 1e-12)), fit.x)
    print("snr %.1f dB at a delay of %.2f frames" % best)
    if best[0] < 50:
        fail("resampling reaches only %.1f dB" % best[0])
    if window == "whole":
        # A stretch gone wrong (the last few hundred frames, say) barely
        # moves the whole's figure: each stretch's error against the
        # whole's mean level. The error's frame k stands for the sink's
        # frame lo + 512 + k less the padding.
        level = np.mean(ref_band ** 2)
        pieces = [(10 * np.log10(level / max(np.mean(err[at:at + 1024] ** 2), 1e-12)), lo + 512 + at - pad)
                  for at in range(0, len(err), 1024)]
        worst = min(pieces)
        print("worst stretch %.1f dB from sink frame %d" % worst)
        if worst[0] < 40:
            fail("from sink frame %d: the resampling reaches only %.1f dB" % worst[::-1])


def echo(sink, fixture, gain, delay, feedback, start=0):
    import numpy as np
    from scipy import signal
    sc, _, s = read(sink)
    fc, _, f = read(fixture)
    with wave.open(fixture, "rb") as w:
        width = w.getsampwidth()
    # The fixture in its own sample width: 8-bit samples are read as
    # (byte - 128) << 8.
    step = 256 if width == 1 else 1
    scale = 32768.0 if width == 2 else 128.0
    x = np.array(f, dtype=np.float64).reshape(-1, fc) / step / scale
    d = int(delay)
    a = np.zeros(d + 1)
    a[0] = 1.0
    a[d] += -float(feedback)
    w = signal.lfilter([1.0], a, x, axis=0) if d > 0 else x
    y = np.clip(np.rint(float(gain) * w * scale), -scale, scale - 1) * step
    frames = len(y)
    got = np.array(s[int(start) * sc:], dtype=np.float64)
    if len(got) < frames * sc:
        fail("sink holds %d frames, reference %d" % (len(got) // sc, frames))
    got = got[: frames * sc].reshape(-1, sc)
    # The fixture's channels are the sink's first ones; mono is the front
    # centre, both channels of a stereo sink.
    want = np.repeat(y, 2, axis=1) if fc == 1 and sc == 2 else y
    diff = np.abs(got[:, : want.shape[1]] - want)
    worst = float(diff.max()) if diff.size else 0.0
    if worst > step:
        at = int(np.argmax(diff.max(axis=1)))
        fail("frame %d differs from the reference by %d (allowed %d)" % (at, worst, step))


def midi(path, *expected):
    import mido
    got = [m.bytes() for m in mido.MidiFile(path) if not m.is_meta]
    want = [list(bytes.fromhex(e)) for e in expected]
    if got != want:
        fail("midi: got %s, want %s" % (got, want))


def pitch(sink, *windows):
    import numpy as np
    sc, sr, s = read(sink)
    y = np.array(s, dtype=np.float64).reshape(-1, sc)[:, 0]
    for w in windows:
        start, frames, key, root, scale, cents, rate = (int(v) for v in w.split(":"))
        want = 440.0 * rate / 44000 * 2 ** (((key - root) * scale + cents) / 1200)
        x = y[start:start + frames]
        if len(x) < frames or np.max(np.abs(x)) < 1000:
            fail("window %s: silent or short" % w)
        # Hann window, zero-padded 16 times, peak refined on the log
        # magnitudes of its neighbours.
        n = 16 * frames
        spectrum = np.abs(np.fft.rfft(x * np.hanning(frames), n)) + 1e-9
        k = int(np.argmax(spectrum[1:-1])) + 1
        a, b, c = np.log(spectrum[k - 1:k + 2])
        got = (k + 0.5 * (a - c) / (a - 2 * b + c)) * sr / n
        print("window %s: %.2f Hz, want %.2f Hz" % (w, got, want))
        if abs(got / want - 1) > 0.005:
            fail("window %s: %.2f Hz is not %.2f Hz" % (w, got, want))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"equal": equal, "mix": mix, "length": length, "parts": parts, "gains": gains, "resample": resample, "short": short, "midi": midi, "pitch": pitch, "echo": echo}[cmd](*args)
