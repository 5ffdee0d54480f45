#!/usr/bin/env python3
"""Fails when a file includes a folder above its own.

Reads the arrows of src/layers.txt (folder: the folders it builds on) and
scans every source file of src/, python/ and tests/support/ for includes of
the project's folders ("trace/step.h", "support/scripted_driver.h"). A file
may include its own folder and every folder its folder reaches by following
the arrows down. Also fails when a folder of src/ has no line, when an arrow
names a folder without a line, and when the arrows form a cycle.

An include found relative to the including file ("../recorder/ladder.h",
"./x.h", or in src/ and tests/support/ a bare "ladder.h") would slip past the
folder test, so such includes are faults too: every include names its folder
first.

Usage: check_layers.py REPO_ROOT
Prints one line per fault ("path:line: ...") and exits 1, or prints a
summary and exits 0.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/[^">]*[">]')
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]*)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.def', '.inc')


def read_layers(path):
    arrows = {}
    faults = []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            text = line.split('#', 1)[0].strip()
            if not text:
                continue
            m = re.fullmatch(r'([a-z_/]+):\s*(.*)', text)
            if not m:
                faults.append(f'{path}:{number}: not "folder: folders it builds on": {text}')
                continue
            folder = m.group(1)
            if folder in arrows:
                faults.append(f'{path}:{number}: {folder} has a second line')
            arrows[folder] = m.group(2).split()
    for folder, below in arrows.items():
        for b in below:
            if b not in arrows:
                faults.append(f'{path}: {folder} builds on {b}, which has no line')
    return arrows, faults


def reachable(arrows):
    """Each folder with every folder it reaches; faults for cycles."""
    reach = {}
    faults = []

    def visit(folder, trail):
        if folder in reach:
            return reach[folder]
        if folder in trail:
            cycle = trail[trail.index(folder):] + [folder]
            faults.append('src/layers.txt: the arrows form a cycle: ' + ' -> '.join(cycle))
            return set()
        found = set()
        for below in arrows.get(folder, []):
            found.add(below)
            found |= visit(below, trail + [folder])
        reach[folder] = found
        return found

    for folder in arrows:
        visit(folder, [])
    return reach, faults


def include_name(folder):
    """How files include a folder: src folders by name, tests/support as support."""
    return folder.rsplit('/', 1)[-1]


def layer_of(rel):
    """The folder of src/layers.txt a file belongs to, or None when unchecked."""
    parts = rel.split('/')
    if parts[0] == 'src':
        return 'cli' if len(parts) == 2 else parts[1]  # src/main.cpp is cli's
    if parts[0] == 'python':
        return 'python'
    if parts[:2] == ['tests', 'support']:
        return 'tests/support'
    return None


def relative_include(rel, own, line):
    """Why a quoted include is found relative to its file, or None."""
    m = QUOTED.match(line)
    if not m:
        return None
    path = m.group(1)
    parts = path.split('/')
    if '.' in parts or '..' in parts:
        return (f'relative include ({line.strip()}): name the folder first, '
                'as in "folder/file.h"')
    # The Python module's own files sit beside each other; every other
    # checked file names a folder.
    if len(parts) == 1 and own != 'python':
        return (f'include without a folder ({line.strip()}): name the folder first, '
                'as in "folder/file.h"')
    return None


def source_files(root):
    for top in ('src', 'python', os.path.join('tests', 'support')):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, '/')


def main(root):
    arrows, faults = read_layers(os.path.join(root, 'src', 'layers.txt'))
    reach, cycle_faults = reachable(arrows)
    faults += cycle_faults

    src = os.path.join(root, 'src')
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and name not in arrows:
            faults.append(f'src/{name} has no line in src/layers.txt: add one naming the '
                          'folders it builds on')

    by_include = {include_name(f): f for f in arrows}
    files = 0
    includes = 0
    for rel in source_files(root):
        own = layer_of(rel)
        if own is None or own not in arrows:
            continue
        files += 1
        allowed = {own} | reach.get(own, set())
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                fault = relative_include(rel, own, line)
                if fault:
                    faults.append(f'{rel}:{number}: {fault}')
                    continue
                m = INCLUDE.match(line)
                if not m or m.group(1) not in by_include:
                    continue
                includes += 1
                target = by_include[m.group(1)]
                if target not in allowed:
                    below = ', '.join(sorted(reach.get(own, set()))) or 'nothing'
                    faults.append(f'{rel}:{number}: {own} includes {target} '
                                  f'({line.strip()}), which is not below it; {own} builds on '
                                  f'{below} (src/layers.txt)')

    for fault in faults:
        print(fault)
    if faults:
        print(f'layering: {len(faults)} fault(s)')
        return 1
    print(f'layering: {includes} includes in {files} files keep to src/layers.txt')
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
