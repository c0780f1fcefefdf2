#!/usr/bin/env python3
"""Checks that the folders of the daemon's sources form a stack.

Every `#include "..."` of a file in SRC/<folder>/ must name a header of its
own folder or of a folder below it in LAYERS, or of the repository's
common/ library (beside SRC), which lies below them all; an include that
points up, a folder missing from LAYERS and a quoted include that names no
folder (and is no file beside the includer) are reported as file:line with
the include and the two folders, followed by a count per pair of folders.
The files of common/ itself may include only common/ headers: the client,
the lab and the helpers link it without the daemon. System headers (<...>)
are not looked at.

  usage: scripts/check-layers.py [SRC]      (default: src/ of this checkout)
  exit status: 0 when every include follows the order, 1 when one does not,
  2 on a usage error.
"""

import collections
import os
import re
import sys

# Lowest first: a folder may include its own headers and those of the
# folders before it.
LAYERS = ["core", "config", "queues", "store", "status", "server", "recording", "web", "daemon"]
# The top-level library below every folder of src/.
COMMON = "common"

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')


def source_files(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def check(src):
    """Returns (problems, pairs): problems as printable lines, pairs as a
    Counter of (from folder, to folder) for the includes that point up."""
    rank = {name: i for i, name in enumerate(LAYERS)}
    order = " < ".join(LAYERS)
    problems = []
    pairs = collections.Counter()
    shown = os.path.basename(os.path.normpath(src))
    for path in source_files(src):
        parts = os.path.relpath(path, src).split(os.sep)
        relative = "/".join([shown] + parts)
        if len(parts) < 2:
            problems.append(f"{relative}: lies outside the folders of the layer order ({order})")
            continue
        own = parts[0]
        if own not in rank:
            problems.append(f"{relative}: folder {own} is not in the layer order ({order})")
            continue
        for number, target in includes(path):
            where = f"{relative}:{number}: #include \"{target}\""
            if "/" not in target:
                if os.path.exists(os.path.join(os.path.dirname(path), target)):
                    continue  # beside the includer: its own folder
                problems.append(f"{where}: names no folder (write it as <folder>/{target})")
                continue
            other = target.split("/", 1)[0]
            if other == COMMON:
                continue
            if other not in rank:
                problems.append(f"{where}: folder {other} is not in the layer order ({order})")
                continue
            if rank[other] > rank[own]:
                problems.append(f"{where}: {own} may not include {other} ({own} lies below {other})")
                pairs[(own, other)] += 1
    common = os.path.join(os.path.dirname(os.path.normpath(src)), COMMON)
    if os.path.isdir(common):
        problems += check_common(common)
    return problems, pairs


def check_common(common):
    """Problems of the common library: an include of anything but itself."""
    problems = []
    for path in source_files(common):
        relative = "/".join([COMMON] + os.path.relpath(path, common).split(os.sep))
        for number, target in includes(path):
            if target.split("/", 1)[0] == COMMON and "/" in target:
                continue
            problems.append(f"{relative}:{number}: #include \"{target}\": {COMMON} may include only {COMMON}/ headers")
    return problems


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) == 2 else os.path.normpath(os.path.join(here, "..", "src"))
    if not os.path.isdir(src):
        print(f"check-layers: {src} is not a directory", file=sys.stderr)
        return 2
    problems, pairs = check(src)
    if not problems:
        print(f"check-layers: every include in {src} follows {' < '.join(LAYERS)}")
        return 0
    for line in problems:
        print(line)
    if pairs:
        print("includes against the order, per pair of folders:")
        for (own, other), count in sorted(pairs.items(), key=lambda item: (-item[1], item[0])):
            print(f"  {own} -> {other}: {count}")
    print(f"check-layers: {len(problems)} problem(s) in {src}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
