#!/usr/bin/env python3
"""No compile command of the build holds a path of the source tree or of the
build folder in a macro definition (-D): such a definition makes every
source that uses it a miss of the compiler cache in a clone built at
another path (the compiler cache hashes paths below its base folder as
relative ones everywhere but there). Paths the tests need come from the
generated sources instead (tests/support/testpaths.h, buildpaths.h).

Usage: build_paths_test.py SOURCE_DIR BUILD_DIR (with BUILD_DIR's
compile_commands.json)
"""
import json
import os
import shlex
import sys


def main():
    source, build = (os.path.realpath(p) for p in sys.argv[1:3])
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    roots = {source, build, sys.argv[1].rstrip("/"), sys.argv[2].rstrip("/")}
    flagged = 0
    for entry in commands:
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        found = []
        for i, arg in enumerate(args):
            definition = args[i + 1] if arg == "-D" and i + 1 < len(args) else arg[2:] if arg.startswith("-D") else None
            if definition is not None and any(root in definition for root in roots):
                found.append(definition)
        if found:
            flagged += 1
            print("%s: -D%s" % (os.path.relpath(entry["file"], source), " -D".join(found)))
    print("%d of %d compile commands hold a path of the tree in a definition" % (flagged, len(commands)))
    return 1 if flagged else 0


if __name__ == "__main__":
    sys.exit(main())
