#!/usr/bin/env python3
"""Checks that every #include "..." in src/ and include/ points down the layers.

Each folder has a rank; a file may include files of its own folder or of a
folder of lower rank, never of a folder of equal or higher rank. Prints the
folder graph with --graph. Exit status 1 when an include points up or
sideways, or when a folder has no rank.
"""
import re
import sys
from collections import Counter
from pathlib import Path

# Lower numbers sit lower. Folders of equal rank must not include each other.
RANKS = {
    "core": 0,
    "integrals": 1,
    "linalg": 1,
    "electronic": 2,
    "forces": 3,
    "vibrations": 4,
    "optimize": 4,
    "io": 5,
    "api": 6,
    "driver": 6,
}

# The public headers belong to the layer that implements them.
PUBLIC = {
    "include/tbrelax/errors.hpp": "core",
    "include/tbrelax/version.hpp": "core",
    "include/tbrelax/methods.hpp": "core",
    "include/tbrelax/version.hpp.in": "core",
    "include/tbrelax/calculator.hpp": "api",
    "include/tbrelax/relax_options.hpp": "optimize",
    "include/tbrelax/optimizer.hpp": "api",
    "include/tbrelax/grid.hpp": "api",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]')


def layer_of(path: str) -> str:
    """The layer of a source path relative to the repository (or an include target)."""
    if path.startswith("tbrelax/"):
        path = "include/" + path
    if path.startswith("include/"):
        return PUBLIC.get(path, path)
    if path.startswith("src/"):
        path = path[4:]
    return path.split("/", 1)[0]


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    edges: Counter = Counter()
    bad = []
    files = sorted(root.glob("src/**/*.[ch]pp")) + sorted(root.glob("include/**/*.hpp"))
    for f in files:
        rel = f.relative_to(root).as_posix()
        src = layer_of(rel)
        if src not in RANKS:
            bad.append(f"{rel}: folder '{src}' has no layer")
            continue
        for n, line in enumerate(f.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue  # system headers and same-folder names
            dst = layer_of(m.group(1))
            if dst not in RANKS:
                continue  # a system header with a folder, e.g. sys/stat.h
            if dst != src:
                edges[(src, dst)] += 1
                if RANKS[dst] >= RANKS[src]:
                    bad.append(f"{rel}:{n}: {src} (layer {RANKS[src]}) includes {m.group(1)} "
                               f"({dst}, layer {RANKS[dst]})")
    if "--graph" in sys.argv:
        for (a, b), k in sorted(edges.items(), key=lambda e: (RANKS.get(e[0][0], 99), e[0])):
            print(f"{a} -> {b}  ({k})")
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
