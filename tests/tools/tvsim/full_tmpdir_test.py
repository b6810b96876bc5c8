#!/usr/bin/env python3
"""tvsim on a disk that fills as it writes there: a small tmpfs (its own
mount in a user and mount namespace). As TMPDIR, it holds a part of what
the card plays (play-midi of a short MIDI file, mido; play of a WAV file,
whose machine disk copy lies there too and is gone by the time the output
is checked); as the state folder, the state's disk and its staged copy but
not a bank that bank load copies there. A TMPDIR full from the start, or
with room for the machine's disk and nothing more: the card cannot make
its output at all, and every verb that plays names that (the synthesizer
that did not start was said to lack its wavetable set, and a reset of the
user's state advised; other verbs named a format, a request or silence).
A TMPDIR that fills as play, play-ac3 and spdif-in play: the write that
failed is named as the cause (play said the output did not read). OUT on
a full disk: decode-ac3 names its write by the system's reason alone, as
play does. No run is a success: exit 1, one line on standard error naming the full
disk (TMPDIR, or a file the run made there, or the bank's copy) and why
(the tmpfs's "No space left on device", os.strerror's words), advising no
reset, no OUT. The machine keeps its state in the test's own fresh folder.
usage: full_tmpdir_test.py RUN32 TVSIM PLUGINS
Exits 77 (skipped) where a user namespace cannot be made."""
import errno
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

import mido

SKIP = 77
FULL = os.strerror(errno.ENOSPC)
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
GAIN_ECHO = "{9E0A1F51-3C2B-4D7A-8E61-5A2F0C7D1B01}"  # the build's plug-in, machines/default/card.reg


def song(path):
    """A second of notes, then the second play-midi adds: about 2 s at 48
    kHz stereo, 384 KB of the card's output."""
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    for i, key in enumerate((60, 64, 67, 72)):
        track.append(mido.Message("note_on", note=key, velocity=100, time=0))
        track.append(mido.Message("note_off", note=key, velocity=0, time=240))
    mid.save(path)


def tone(path, seconds, rate=48000):
    """A square wave, 16-bit stereo: the card's output of it is as long."""
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               ((4000 if (n // 50) % 2 else -4000) for n in range(rate * seconds))))


def kilobytes(folder):
    """What a copy of the folder takes on a tmpfs: its files, a page each
    started (its folders take none)."""
    pages = sum((os.path.getsize(os.path.join(root, name)) + 4095) // 4096
                for root, _, names in os.walk(folder) for name in names)
    return "%dk" % (4 * pages)


def main(run32, tvsim, plugins):
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"]).returncode != 0:
        print("no user and mount namespace here: skipped")
        return SKIP
    machines = os.path.join(SOURCE, "machines")
    scratch = tempfile.mkdtemp(prefix="full-tmpdir-")
    try:
        small = os.path.join(scratch, "small")
        mid, wav, bank, script = (os.path.join(scratch, name) for name in ("song.mid", "tone.wav", "bank.wav",
                                                                           "midi.dos"))
        song(mid)
        tone(wav, 10)
        tone(bank, 25, 22050)  # 4.4 MB: more than the disk has left
        with open(script, "w") as f:  # a note on the MPU-401: midi.mid is written
            f.write("harbor\nwait P+1 0x40 0x00\nout P+1 0x3F\nin P 0xFE\nout P 0x90\nout P 0x3C\nout P 0x64\n")
        sine = os.path.join(SOURCE, "tests", "data", "wtman", "sine.sf2")
        out, outdir = os.path.join(scratch, "out.wav"), os.path.join(scratch, "outdir")
        state, banked = os.path.join(scratch, "state"), os.path.join(scratch, "banked")
        # A state whose bank play-midi plays on the card's synthesizer.
        r = subprocess.run(["sh", run32, tvsim, "bank", "load", sine], env=dict(os.environ, TVSIM_STATE=banked),
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        in_tmpdir = "TMPDIR (%s): %s" % (small, FULL)
        cut = "the card's output cannot be written: " + in_tmpdir
        ac3 = os.path.join(SOURCE, "tests", "data", "ac3")
        # Name, the tmpfs's size ("full": filled before the run), where it
        # is mounted (TMPDIR, or the state folder), the state, the command
        # and what the line names.
        room = kilobytes(os.path.join(machines, "default", "disk"))  # the machine's disk copy and no more
        cases = [
            # 256 KB of the 384 KB the card plays (the notes sound in it): the
            # write that failed is the cause (the output was said not to read).
            ("play-midi", "256k", "TMPDIR", state, ["play-midi", mid, out], cut),
            # The machine's disk copy (6.2 MB), then some of the 1.9 MB played:
            # the write that failed is the cause (the output was said not to
            # read).
            ("play", "7m", "TMPDIR", state, ["play", wav, out], cut),
            # 256 KB of the six channels played, 0.6 and 0.9 MB (the machine
            # of six channels has no disk to copy).
            ("play-ac3", "256k", "TMPDIR", state, ["play-ac3", os.path.join(ac3, "noise-2f2r-48k-384k.ac3"), out],
             cut),
            ("spdif-in", "256k", "TMPDIR", state, ["spdif-in", os.path.join(ac3, "3f2r-lfe-48k-448k.spdif"), out],
             cut),
            # OUT on the full disk: its work file's write named by the
            # system's reason, by every verb alike.
            ("decode-ac3, OUT full", "full", "OUT", state,
             ["decode-ac3", os.path.join(ac3, "noise-2f2r-48k-384k.ac3"), os.path.join(small, "out.wav")],
             "tvsim: %s/out.wav: %s" % (small, FULL)),
            ("play, OUT full", "full", "OUT", state, ["play", wav, os.path.join(small, "out.wav")],
             "tvsim: %s/out.wav: %s" % (small, FULL)),
            # The state's disk and its staged copy (12.3 MB), not the bank.
            ("bank load", "14m", "TVSIM_STATE", small, ["bank", "load", bank],
             "%s: cannot copy it onto the machine's disk (%s/" % (bank, small)),
            # The card's output cannot be made: the synthesizer that plays
            # into it does not start, whichever it is, nor does a stream.
            ("play-midi, full", "full", "TMPDIR", state, ["play-midi", mid, out], in_tmpdir),
            ("play-midi on a bank loaded, full", "full", "TMPDIR", banked, ["play-midi", mid, out], in_tmpdir),
            ("play-ac3, full", "full", "TMPDIR", state, ["play-ac3", os.path.join(ac3, "stereo-48k-192k.ac3"), out],
             in_tmpdir),
            ("spdif-in, full", "full", "TMPDIR", state,
             ["spdif-in", os.path.join(ac3, "stereo-48k-192k-karaoke.spdif"), out], in_tmpdir),
            ("openal-demo, full", "full", "TMPDIR", state, ["openal-demo", out], in_tmpdir),
            ("play, room for the disk", room, "TMPDIR", state, ["play", wav, out], in_tmpdir),
            ("asio-loop, room for the disk", room, "TMPDIR", state, ["asio-loop", "1", out], in_tmpdir),
            ("fx play, room for the disk", "%dk" % (int(room[:-1]) + int(kilobytes(plugins)[:-1])), "TMPDIR", state,
             ["fx", "play", GAIN_ECHO, wav, out], in_tmpdir),
            # The copies the machine boots on, named with the reason.
            ("play-midi --bank, full", "full", "TMPDIR", state, ["play-midi", "--bank", sine, mid, out], small + "/"),
            ("fx play, full", "full", "TMPDIR", state, ["fx", "play", GAIN_ECHO, wav, out], small + "/"),
            ("fx play, room for the disk without its plug-ins", room, "TMPDIR", state,
             ["fx", "play", GAIN_ECHO, wav, out], "plug-ins in %s/" % small),
            ("dos, full", "full", "TMPDIR", state, ["dos", script, outdir], "drive C: cannot be copied to %s/" % small),
            # The recording made in the run's folder, not OUTDIR's.
            ("dos, room for drive C:", kilobytes(os.path.join(machines, "win9x", "disk")), "TMPDIR", state,
             ["dos", script, outdir], "%s/tvsim-dos-" % small),
        ]
        failed = False
        for name, size, where, machine_state, args, want in cases:
            os.mkdir(small)
            env = dict(os.environ, TVSIM_STATE=machine_state, SMALL=small, SIZE="4k" if size == "full" else size,
                       FILL="1" if size == "full" else "")
            shell = ('mount -t tmpfs -o size="$SIZE" tmpfs "$SMALL" && { [ -z "$FILL" ] || '
                     'cat /dev/zero > "$SMALL/filled" 2>/dev/null; true; } && %sexec sh "$0" "$@"' % (
                         'TMPDIR="$SMALL" ' if where == "TMPDIR" else ""))
            r = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "sh", "-c", shell, run32, tvsim] +
                               args, env=env, capture_output=True, text=True, timeout=600)
            said = [line for line in r.stderr.splitlines() if line.startswith("tvsim: ")]
            print("%s: exit %d: %s" % (name, r.returncode, said))
            if r.returncode != 1 or len(said) != 1 or want not in said[0] or FULL not in said[0] or \
                    "reset" in said[0]:
                print("wanted exit 1 and one line naming %r and %r, no reset\n%s" % (want, FULL, r.stderr))
                failed = True
            if os.path.exists(out) or os.path.exists(outdir):
                print("OUT was written")
                failed = True
            os.rmdir(small)
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
