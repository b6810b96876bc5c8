#!/usr/bin/env python3
"""Compares the loader's view of modules with what objdump -p reports.

usage: check_objdump.py OBJDUMP TEST_PROGRAM MODULE.dll...

For each module, objdump's base relocations (HIGHLOW fix-ups) and export
addresses are the reference. The test program's DumpForObjdump case loads the
module and prints the image offsets whose word moved by the load difference
and the offset of each export it finds by name.
"""
import os
import re
import shutil
import subprocess
import sys


def objdump_view(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    relocs = {int(m.group(1), 16) for m in re.finditer(r"\[\s*([0-9a-f]+)\]\s+HIGHLOW", text)}
    rvas = {int(m.group(1)): int(m.group(2), 16)
            for m in re.finditer(r"\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", text)}
    exports = {}
    names = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(names) == 2:
        for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)$", names[1].split("\n\n", 1)[0], re.M):
            exports[m.group(2)] = rvas[int(m.group(1))]
    return relocs, exports


def loader_view(program, path, names):
    env = dict(os.environ, PE_DUMP_MODULE=os.path.abspath(path), PE_DUMP_EXPORTS=",".join(names))
    command = [program, "--gtest_filter=PeTest.DumpForObjdump"]
    qemu = shutil.which("qemu-i386")
    if qemu:
        command.insert(0, qemu)
    out = subprocess.run(command, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    if out.returncode != 0:
        sys.exit(f"{path}: loader dump failed\n{out.stdout}{out.stderr}")
    relocs = {int(m.group(1), 16) for m in re.finditer(r"^reloc ([0-9a-f]+)$", out.stdout, re.M)}
    exports = {m.group(1): int(m.group(2), 16) for m in re.finditer(r"^export (\S+) ([0-9a-f]+)$", out.stdout, re.M)}
    return relocs, exports


def main():
    objdump, program, modules = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for path in modules:
        want_relocs, want_exports = objdump_view(objdump, path)
        got_relocs, got_exports = loader_view(program, path, sorted(want_exports))
        if not want_relocs or not want_exports:
            print(f"{path}: objdump reported no relocations or exports")
            failed = True
        if got_relocs != want_relocs:
            print(f"{path}: relocations differ: missing {sorted(want_relocs - got_relocs)}, "
                  f"extra {sorted(got_relocs - want_relocs)}")
            failed = True
        if got_exports != want_exports:
            print(f"{path}: exports differ: objdump {want_exports}, loader {got_exports}")
            failed = True
        print(f"{path}: {len(want_relocs)} relocations, {len(want_exports)} exports checked")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
