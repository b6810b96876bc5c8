"""Runs an i386 program of the build in a limited address space: qemu-i386's
reserved guest space where the build runs its programs under emulation (its
tv-run-prefix names qemu, as scripts/run32 reads it), else the kernel's
address-space limit. A sanitizer's shadow needs far more: callers skip its
builds, which sanitized() tells."""
import os
import resource
import subprocess


def command(program):
    """The command that runs the program as scripts/run32 would, without its
    shell: under the qemu-i386 its build's tv-run-prefix names, or alone."""
    folder = os.path.dirname(os.path.abspath(program))
    while not os.path.exists(os.path.join(folder, "tv-run-prefix")):
        folder = os.path.dirname(folder)
    qemu = open(os.path.join(folder, "tv-run-prefix")).read().strip()
    return ([qemu] if qemu else []) + [program]


def emulated(program):
    return len(command(program)) > 1


def sanitized(program):
    with open(program, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def run(run32, program, args, limit, timeout=300):
    """The program's run (capture_output, text) in `limit` bytes of address
    space."""
    env = dict(os.environ, QEMU_RESERVED_VA=str(limit))
    cap = None if emulated(program) else lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run(["sh", run32, program, *args], capture_output=True, text=True, timeout=timeout, env=env,
                          preexec_fn=cap)
