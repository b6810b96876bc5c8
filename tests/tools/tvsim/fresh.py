"""A test's own fresh folder (tempfile.mkdtemp) that also holds the
machines' state ($TVSIM_STATE), so that nothing an earlier run left (a
file of a failed run, a bank loaded) meets the next: removed when the test
passes, kept and named when it fails."""
import contextlib
import os
import shutil
import sys
import tempfile


@contextlib.contextmanager
def fresh_folder(test):
    path = tempfile.mkdtemp(prefix=test + "-")
    os.environ["TVSIM_STATE"] = os.path.join(path, "state")
    try:
        yield path
    except BaseException:
        print("%s: its files are kept in %s" % (test, path), file=sys.stderr)
        raise
    for root, dirs, _ in os.walk(path):
        for d in dirs:  # folders a case made read-only (never through a link)
            if not os.path.islink(os.path.join(root, d)):
                os.chmod(os.path.join(root, d), 0o700)
    shutil.rmtree(path, ignore_errors=True)
