#!/usr/bin/env python3
"""Checks the folder READMEs against the build's own graph of targets.

usage: check-layers.py SOURCE_DIR TARGET_GRAPH

TARGET_GRAPH is the file that the configure step writes (tv-targets.txt in
the build folder, see cmake/TvLayers.cmake): each target, its folder and
what it links or depends on directly. Each folder that defines targets of the
system (all but tests/, fuzz/ and bench/) must have a README.md whose "Calls"
(or "May call") and "Called by" sentences name the folders it really uses:
- Calls must name every folder whose targets its targets link directly, that
  is, not only through another target they link; and every folder it names
  must be one its targets reach.
- Called by must name every folder whose targets link one of its targets
  directly.

A folder is named by its path (`driver/pnp`, `sim/machine/`), by a path of a
file or folder inside it, by a parent folder that holds no targets of its own
(`sim/` names `sim/machine` and `sim/peers`), or by the name of one of its
targets (`ntoskrnl`). include/ holds headers only and is never required.

Every folder named in the first column of a README table headed "folder"
must exist. Prints each mismatch and exits 1 when there is any.
"""
import glob
import os
import re
import sys

NOT_SYSTEM = ('tests', 'fuzz', 'bench')
MARK = re.compile(r'(?:^|(?<=[.;:]\s)|(?<=\n))(May call|Calls|Called by)\b:?', re.M)
TOKEN = re.compile(r'`([^`]+)`|([A-Za-z0-9_.*-]+(?:/[A-Za-z0-9_.*-]*)+)')


def load_targets(graph):
    """Returns {name: (folder, set of names it depends on directly)}."""
    targets = {}
    with open(graph) as f:
        for line in f:
            name, _kind, folder, deps = line.rstrip('\n').split('|')
            targets[name] = (folder, set(filter(None, deps.split(';'))))
    return targets


def closure(targets, name, seen=None):
    seen = set() if seen is None else seen
    for d in targets[name][1]:
        if d in targets and d not in seen:
            seen.add(d)
            closure(targets, d, seen)
    return seen


def is_system(folder):
    return folder.split('/')[0] not in NOT_SYSTEM and folder not in ('.', '')


def direct(targets, name, reach):
    """What a target links that it does not already reach through another.
    A target in a cycle reaches itself, and through itself everything: it
    is not one of the others."""
    deps = reach[name]
    return {d for d in deps if not any(d in reach[e] for e in deps if e not in (d, name))}


def sentences(text):
    """{'calls': str, 'called': str} from the README's marked sentences."""
    found = {}
    for para in re.split(r'\n\s*\n', text):
        marks = list(MARK.finditer(para))
        for i, m in enumerate(marks):
            end = marks[i + 1].start() if i + 1 < len(marks) else len(para)
            key = 'called' if m.group(1) == 'Called by' else 'calls'
            found[key] = found.get(key, '') + ' ' + para[m.end():end]
    return found


def named_folders(text, here, folders, owner_of):
    """Folders of targets that a sentence names, and paths it names that do
    not exist."""
    named, missing = set(), []
    for m in TOKEN.finditer(text):
        word = (m.group(1) or m.group(2)).strip().rstrip('.,;:)')
        if word in owner_of:
            named.add(owner_of[word])
            continue
        if '/' not in word:
            continue
        path = word.split()[0].rstrip('/')
        if path.startswith('tests/') or path.startswith('include'):
            continue
        first = path.split('/')[0]
        if m.group(2) and not (os.path.isdir(os.path.join(ROOT, first))
                               or os.path.isdir(os.path.join(ROOT, here, first))):
            continue  # a bare word with a slash that is no path ("C/C++")
        candidates = [path, os.path.normpath(os.path.join(here, path))]
        hit = None
        for c in candidates:
            base = c.split('*')[0].rstrip('/.')
            if os.path.exists(os.path.join(ROOT, c)) or glob.glob(os.path.join(ROOT, c)):
                hit = base
                break
        if hit is None:
            missing.append(word)
            continue
        covered = {f for f in folders if f == hit or f.startswith(hit + '/')}
        if hit in folders:
            named.add(hit)
        elif covered and not any(hit.startswith(f + '/') for f in folders):
            named |= covered
        else:
            owners = [f for f in folders if hit.startswith(f + '/')]
            if owners:
                named.add(max(owners, key=len))
    return named, missing


def check_tables(path, text, problems):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if not (line.lstrip().startswith('|') and cells and cells[0].lower() == 'folder'):
            continue
        for row in lines[i + 2:]:
            if not row.lstrip().startswith('|'):
                break
            first = row.strip().strip('|').split('|')[0]
            for folder in re.findall(r'`([^`]+)`', first):
                if not os.path.isdir(os.path.join(ROOT, folder)):
                    problems.append(f'{path}: layout table names {folder}, which does not exist')


def main():
    global ROOT
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ROOT = sys.argv[1]
    targets = load_targets(sys.argv[2])
    reach = {n: closure(targets, n) for n in targets}
    system = {n: f for n, (f, _) in targets.items() if is_system(f)}
    folders = set(system.values())
    owner_of = dict(system)
    problems = []

    calls = {f: set() for f in folders}
    reaches = {f: set() for f in folders}
    for name, folder in system.items():
        for d in direct(targets, name, reach):
            if d in system and system[d] != folder:
                calls[folder].add(system[d])
        reaches[folder] |= {system[d] for d in reach[name] if d in system}
    called_by = {f: set() for f in folders}
    for folder, callees in calls.items():
        for c in callees:
            called_by[c].add(folder)

    for folder in sorted(folders):
        readme = os.path.join(folder, 'README.md')
        if not os.path.exists(os.path.join(ROOT, readme)):
            problems.append(f'{folder}: no README.md')
            continue
        with open(os.path.join(ROOT, readme)) as f:
            found = sentences(f.read())
        for key, label in (('calls', 'Calls'), ('called', 'Called by')):
            if key not in found:
                problems.append(f'{readme}: no "{label}" sentence')
        names, missing = named_folders(found.get('calls', ''), folder, folders, owner_of)
        for m in missing:
            problems.append(f'{readme}: Calls names {m}, which does not exist')
        for f in sorted(calls[folder] - names):
            problems.append(f'{readme}: Calls does not name {f}, which it links')
        for f in sorted(names - reaches[folder] - {folder}):
            problems.append(f'{readme}: Calls names {f}, which it does not link')
        names, _ = named_folders(found.get('called', ''), folder, folders, owner_of)
        for f in sorted(called_by[folder] - names):
            problems.append(f'{readme}: Called by does not name {f}, which links it')

    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith(('build', '.')))
        if 'README.md' in files:
            path = os.path.join(top, 'README.md')
            with open(path) as f:
                check_tables(os.path.relpath(path, ROOT), f.read(), problems)

    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} mismatch(es) between the READMEs and the build')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
