#!/usr/bin/env python3
"""tvsim play runs the machine on the discrete-event clock: the same file
gives the same OUT.wav, byte for byte, and the same account (frames,
buffers, the stream's final position) on an idle host and on one whose only
processor the play shares with busy processes. The file is played at a rate
the card converts, the costliest work per card period. tvsim openal-demo,
on the manual clock it moves itself, gives the same OUT.wav and levels
likewise.
usage: determinism_test.py RUN32 TVSIM"""
import os
import subprocess
import sys
from fresh import fresh_folder

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def play(run32, tvsim, args, out, cpu=None):
    pin = None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))
    r = subprocess.run(["sh", run32, tvsim, *args, out], capture_output=True, text=True, timeout=600,
                       preexec_fn=pin)
    assert r.returncode == 0, r.stderr
    with open(out, "rb") as f:
        return r.stdout, f.read()


def main(run32, tvsim, scratch):
    src = os.path.join(scratch, "s16_44k_1s.wav")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "data", "card", "make_wav.py"), src,
                    "--rate", "44100", "--channels", "2", "--bits", "16", "--frames", "44100", "--kind", "noise",
                    "--seed", "5", "--level", "0.3"], check=True)
    # One OUT path for both plays: the account names it.
    out = os.path.join(scratch, "out.wav")
    jobs = (("play", src), ("openal-demo",))
    quiet = [play(run32, tvsim, job, out) for job in jobs]

    # Busy processes on one processor, and the play pinned to it as well.
    cpu = min(os.sched_getaffinity(0))
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=lambda: os.sched_setaffinity(0, {cpu})) for _ in range(3)]
    try:
        loaded = [play(run32, tvsim, job, out, cpu) for job in jobs]
    finally:
        for p in busy:
            p.kill()
            p.wait()
    assert "played" in quiet[0][0], quiet[0][0]
    for job, q, l in zip(jobs, quiet, loaded):
        assert q[0] == l[0], (job[0], "accounts differ", q[0], l[0])
        assert q[1] == l[1], (job[0], "OUT.wav differs between the idle and the loaded host")
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_play_determinism") as folder:
        main(*sys.argv[1:3], folder)
