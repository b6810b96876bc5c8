"""Runs an i386 program of the build in a limited address space: qemu-i386's
reserved guest space where the build runs its programs under emulation (its
tv-run-prefix names qemu, as scripts/run32 reads it), else the kernel's
address-space limit. Or with every allocation of a given size or more
refused (heap_limited), which the address space under emulation never
makes: there the machine's own reservation is always the first to fail. A
sanitizer's shadow needs far more, and its allocator comes before any
other: callers skip its builds, which sanitized() tells."""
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


def preloaded(program, shim, settings, args, env, timeout=300):
    """The program's run (capture_output, text) with the library `shim`
    (tests/tools/tvsim/heaplimit.c) preloaded into it, and so into every
    process it starts, with the shim's settings (a dict: HEAPLIMIT_BYTES,
    HEAPLIMIT_REFUSE, HEAPLIMIT_COUNTS): set for the guest alone under
    emulation (the emulator is a program of the host), and the program run
    without the shell of scripts/run32, which is a program of the host
    too."""
    settings = dict(settings, LD_PRELOAD=shim)
    if emulated(program):
        env = dict(env, QEMU_SET_ENV=",".join("%s=%s" % item for item in settings.items()))
    else:
        env = dict(env, **{name: str(value) for name, value in settings.items()})
    return subprocess.run(command(program) + list(args), capture_output=True, text=True, timeout=timeout, env=env)


def heap_limited(program, shim, limit, args, env, timeout=300):
    """The program's run with every allocation of `limit` bytes or more
    refused (preloaded)."""
    return preloaded(program, shim, {"HEAPLIMIT_BYTES": limit}, args, env, timeout)
