#!/usr/bin/env python3
"""scripts/install-deps while another package manager holds apt's or dpkg's
lock: run with apt-get, dpkg, dpkg-query, sudo and sleep replaced by stubs
on PATH (every package missing; `sleep` returns at once and counts), it
waits and tries again while a call fails on the lock, says so, and gives up
after its limit; any other failure ends it at once.

Usage: install_deps_test.py SCRIPTS/install-deps
"""
import os
import shutil
import subprocess
import sys
import tempfile

# The messages apt and dpkg give when another process holds their lock.
APT_LOCKED = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
              "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
              "is another process using it?")
DPKG_LOCKED = "dpkg: error: dpkg frontend lock was locked by another process with pid 4242"

STUB = r"""#!/bin/sh
# Logs its call; fails on the lock while the count in NAME.VERB.locked lasts.
printf '%s\n' "NAME $*" >> "$STUBS/calls"
verb=none
for a in "$@"; do case $a in update | install | --add-architecture) verb=$a; break ;; esac; done
f="$STUBS/NAME.$verb.locked"
if [ -s "$f" ] && [ "$(cat "$f")" -gt 0 ]; then
    echo $(($(cat "$f") - 1)) > "$f"
    cat "$STUBS/NAME.$verb.message" >&2
    exit "$(cat "$STUBS/NAME.$verb.status")"
fi
"""
STUB_ENDS = {
    "apt-get": "exit 0",
    "dpkg": "exit 0",  # no foreign architecture yet: i386 is added
    "dpkg-query": "exit 1",  # nothing installed
    "sudo": 'exec "$@"',
    "sleep": "exit 0",
}


def run(script, stubs, lock):
    """install-deps with every package missing, where the call LOCK = (program,
    verb, times, message, status) fails so many times with that message."""
    for name in os.listdir(stubs):
        os.remove(os.path.join(stubs, name))
    for name, end in STUB_ENDS.items():
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write(STUB.replace("NAME", name) + end + "\n")
        os.chmod(path, 0o755)
    program, verb, times, message, status = lock
    for suffix, text in (("locked", str(times)), ("message", message), ("status", str(status))):
        with open(os.path.join(stubs, "%s.%s.%s" % (program, verb, suffix)), "w") as f:
            f.write(text + "\n")
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], STUBS=stubs)
    done = subprocess.run(["sh", script], env=env, capture_output=True, text=True, timeout=120)
    with open(os.path.join(stubs, "calls")) as f:
        calls = f.read().splitlines()
    return done, calls


def main():
    script = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="install-deps-")
    stubs = os.path.join(folder, "stubs")
    os.mkdir(stubs)
    # The limit is 600 s, a try every 10 s: 60 waits, then it gives up.
    # (case, the call that meets the lock, exit status, waits, install calls)
    cases = [
        ("update waits for the lists' lock", ("apt-get", "update", 2, APT_LOCKED, 100), 0, 2, 1),
        ("install waits for the frontend lock", ("apt-get", "install", 3, APT_LOCKED, 100), 0, 3, 4),
        ("dpkg waits for its lock", ("dpkg", "--add-architecture", 1, DPKG_LOCKED, 2), 0, 1, 1),
        ("a lock never freed ends in failure", ("apt-get", "update", 1000, APT_LOCKED, 100), 100, 60, 0),
        ("another failure ends at once", ("apt-get", "install", 1, "E: Unable to locate package x", 100), 100, 0, 1),
    ]
    failures = []
    try:
        for name, lock, status, waits, installs in cases:
            done, calls = run(script, stubs, lock)
            sleeps = sum(1 for c in calls if c.startswith("sleep "))
            said = done.stderr.count("another package manager holds the lock: waiting")
            got_installs = sum(1 for c in calls if c.startswith("apt-get ") and " install " in c)
            problems = []
            if done.returncode != status:
                problems.append("exit status %d, expected %d" % (done.returncode, status))
            if sleeps != waits or said != waits:
                problems.append("%d sleeps and %d lines saying it waits, expected %d" % (sleeps, said, waits))
            if got_installs != installs:
                problems.append("%d install calls, expected %d" % (got_installs, installs))
            if ("giving up" in done.stderr) != (status != 0 and waits > 0):
                problems.append("giving up said or not said wrongly")
            if lock[3].splitlines()[0] not in done.stderr:
                problems.append("the package manager's own message not passed on")
            if problems:
                failures.append("%s: %s\n--- stderr:\n%s" % (name, "; ".join(problems), done.stderr))
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print("FAIL " + failure)
    print("%d of %d cases passed" % (len(cases) - len(failures), len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
