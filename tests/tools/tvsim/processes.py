"""The processes of a tvsim run as the tests follow them: each wait is for
an event (a process's end), never for a moment, and a process already gone
counts as ended."""
import os
import select
import signal


def children(pid):
    """The children of the process `pid` (of one thread)."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(child) for child in f.read().split()]


def run_children(pid):
    """The children of the supervisor `pid` while its worker runs: the
    worker, in the command's session, and the remover, in a session of its
    own (the worker starts only once the remover has left the command's)."""
    (remover,) = [child for child in children(pid) if os.getsid(child) == child]
    (worker,) = [child for child in children(pid) if child != remover]
    return worker, remover


def ending(pid):
    """A descriptor of the process `pid` that reads once it has ended
    (taken while the process is known to be there, so that its number given
    to another process since is never followed); None when it is gone."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def wait_ended(fd):
    """Waits until the process of `fd` (ending's) has ended, and closes it."""
    if fd is None:
        return
    try:
        select.select([fd], [], [])
    finally:
        os.close(fd)


def kill_ended(pid, sig):
    """Sends the process `pid` (not a child) `sig` and waits until it has
    ended."""
    fd = ending(pid)
    if fd is not None:
        try:
            signal.pidfd_send_signal(fd, sig)
        except ProcessLookupError:
            pass
    wait_ended(fd)
