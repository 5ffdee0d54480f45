#!/usr/bin/env python3
"""Checks that every C++ source of the project, and every header of src/,
compiles on its own.

Usage: scripts/check_sources.py [--all] BUILD_DIR [JOBS [FILE...]]

BUILD_DIR is a folder configured with -DVORNSTEAD_UNITY=OFF (it need not be
built): its compile_commands.json lists each source with the flags its target
compiles it with. Unity builds compile a folder's sources in batches, where a
neighbour in the same batch can bring in a header that a source uses without
including it; a build that compiles the source alone then fails. So each
source of the checkout (generated files in the build folder left out) is
run through the compiler alone, JOBS (default: one per processor) at once,
with -fsyntax-only: the compiler parses and checks the file and writes
nothing, a fraction of a build's cost.

Headers: a header of src/<folder> must compile on its own and, included
twice, must not break (its include guard). Where the source of the same
name starts with the header, that source is checked with the header forced
in before its first line, which proves both at no extra cost; any other
header is checked by a small file that includes it twice, compiled with
the flags of a source of its folder's library.

Without --all, the sources checked are those of the libraries, the program,
the Python module and the benchmarks (src/, python/, bench/): what a build of
the program compiles. The test programs, whose sources include the heavy
test frameworks, cost as much again to check; --all adds them.

FILE names limit the check to those sources and headers (paths from the
top of the checkout), for a quick look at the files one has changed.

Prints each failure with the compiler's messages and exits 1 when any
failed, 2 on a bad build folder.
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def syntax_only(arguments):
    """The compile command without its outputs and source, and -fsyntax-only."""
    out = []
    skip = False
    for arg in arguments:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ", "-c"):
            # -c is followed by the source, which the caller places itself.
            skip = True
            continue
        if arg in ("-MD", "-MMD"):
            continue
        out.append(arg)
    # The compiler cache has nothing to keep from a syntax-only run.
    if out and os.path.basename(out[0]) == "ccache":
        out = out[1:]
    return out + ["-fsyntax-only"]


def first_include(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        m = INCLUDE.search(f.read())
    return m.group(1) if m else None


def main():
    argv = sys.argv[1:]
    everything = bool(argv) and argv[0] == "--all"
    if everything:
        argv = argv[1:]
    if not argv:
        print("usage: scripts/check_sources.py [--all] BUILD_DIR [JOBS [FILE...]]", file=sys.stderr)
        return 2
    build = os.path.abspath(argv[0])
    jobs = int(argv[1]) if len(argv) > 1 else os.cpu_count() or 1
    only = {os.path.normpath(f) for f in argv[2:]}
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    checked_folders = None if everything else tuple(os.path.join(root, d) + os.sep for d in ("src", "python", "bench"))
    src = os.path.join(root, "src")
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print(f"check_sources: cannot read {build}/compile_commands.json: {e}", file=sys.stderr)
        return 2

    # Each check: (name shown, folder to run in, arguments, text on stdin).
    checks = []
    header_of = {}  # a source's name -> the header checked with it
    covered = set()  # headers checked through their source
    library_flags = {}  # src folder -> (directory, arguments) of one of its library's sources
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if "/Unity/unity_" in source:
            print(f"check_sources: {build} is a unity build", file=sys.stderr)
            return 2
        if not source.startswith(root + os.sep) or source.startswith(build + os.sep):
            continue
        if checked_folders and not source.startswith(checked_folders):
            continue
        args = syntax_only(entry.get("arguments") or shlex.split(entry["command"]))
        directory = entry["directory"]
        folder = os.path.relpath(os.path.dirname(source), src)
        stem = os.path.splitext(os.path.basename(source))[0]
        if source.startswith(src + os.sep) and os.sep not in folder:
            library_flags.setdefault(folder, (directory, args))
            header = f"{folder}/{stem}.h"
            if first_include(source) == header and os.path.isfile(os.path.join(src, header)):
                args = args + ["-include", os.path.join(src, header)]
                covered.add(header)
                header_of[os.path.relpath(source, root)] = f"src/{header}"
        checks.append((os.path.relpath(source, root), directory, args + [source], None))

    for folder in sorted(library_flags):
        directory, args = library_flags[folder]
        for name in sorted(os.listdir(os.path.join(src, folder))):
            header = f"{folder}/{name}"
            if not name.endswith(".h") or header in covered:
                continue
            text = f'#include "{header}"\n#include "{header}"\n'
            checks.append((f"src/{header}", directory, args + ["-x", "c++", "-"], text))

    if only:
        checks = [c for c in checks if c[0] in only or header_of.get(c[0]) in only]
        named = {c[0] for c in checks} | {header_of.get(c[0]) for c in checks}
        if not only <= named:
            print("check_sources: some of the files named are no source or header of the build", file=sys.stderr)
            return 2

    def run(check):
        name, directory, args, text = check
        done = subprocess.run(args, cwd=directory, input=text, capture_output=True, text=True)
        return name, done.returncode, done.stdout + done.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, output in pool.map(run, sorted(checks)):
            if code != 0:
                failed += 1
                print(f"FAILED: {name}\n{output}", file=sys.stderr)
    print(f"check_sources: {len(checks) - failed} of {len(checks)} files compile on their own "
          f"({len(covered)} headers checked with their sources)", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
