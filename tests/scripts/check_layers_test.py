#!/usr/bin/env python3
"""scripts/check-layers.py on a small tree of its own: two libraries that
link each other (lib/a and lib/b, as the port-class library and the request
translator do) and a program that links both. A README that leaves the
other library of the cycle out of its "Calls" or "Called by" sentence is
named (the check took each library of a cycle for reaching the other
through itself, and passed it); the program, which reaches lib/b through
lib/a, need name lib/a only.

Usage: check_layers_test.py CHECK_LAYERS"""
import os
import shutil
import subprocess
import sys
import tempfile

GRAPH = "a|STATIC_LIBRARY|lib/a|b\nb|STATIC_LIBRARY|lib/b|a\napp|EXECUTABLE|app|a;b\n"
WHOLE = {
    "lib/a": "Calls: `lib/b`. Called by: `lib/b`, `app`.",
    "lib/b": "Calls: `lib/a`. Called by: `lib/a`.",
    "app": "Calls: `lib/a`. Called by: the user.",
}
# name, READMEs changed from WHOLE, the lines the check prints
CASES = (
    ("whole", {}, []),
    ("a's Calls without b", {"lib/a": "Calls: nothing. Called by: `lib/b`, `app`."},
     ["lib/a/README.md: Calls does not name lib/b, which it links"]),
    ("b's Called by without a", {"lib/b": "Calls: `lib/a`. Called by: the user."},
     ["lib/b/README.md: Called by does not name lib/a, which links it"]),
)


def main(check):
    failed = 0
    for name, changed, expected in CASES:
        root = tempfile.mkdtemp(prefix="check_layers-")
        try:
            for folder, text in {**WHOLE, **changed}.items():
                os.makedirs(os.path.join(root, folder))
                with open(os.path.join(root, folder, "README.md"), "w") as f:
                    f.write("# %s\n\n%s\n" % (folder, text))
            graph = os.path.join(root, "tv-targets.txt")
            with open(graph, "w") as f:
                f.write(GRAPH)
            r = subprocess.run([sys.executable, check, root, graph], capture_output=True, text=True)
        finally:
            shutil.rmtree(root)
        lines = [line for line in r.stdout.splitlines() if not line.endswith("between the READMEs and the build")]
        if lines != expected or r.returncode != (1 if expected else 0):
            failed += 1
            print("%s: exit %d, printed %r, expected %r" % (name, r.returncode, lines, expected))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
