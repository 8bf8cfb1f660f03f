#!/usr/bin/env python3
"""Fails when an include under src/ breaks the layering.

Every quoted include names its layer ("text/rules.h"), a layer includes only
itself and the layers below it, text and host know nothing of each other,
and no header reaches itself again through its includes.

Usage: check_layers.py SRC_DIR
"""
import re
import sys
from pathlib import Path

# Lower rank is lower down; base is under everything, and text and host
# share the floor above it and stay apart.
RANK = {"base": -1, "text": 0, "host": 0, "file": 1, "run": 2, "api": 3, "cli": 4}
# The library's public header, outside src/, is the api layer's.
PUBLIC = {"kelsor/kelsor.h": "api"}
APART = {("text", "host"), ("host", "text")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path: str) -> str:
    return path.split("/", 1)[0]


def main(src: Path) -> int:
    files = {
        p.relative_to(src).as_posix(): p
        for p in sorted(src.rglob("*"))
        if p.suffix in (".h", ".cpp", ".c") and p.is_file()
    }
    problems = []
    graph = {}
    for name, path in files.items():
        here = layer_of(name)
        if here not in RANK:
            problems.append(f"{name}: not in a layer folder ({', '.join(RANK)})")
            continue
        graph[name] = []
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            there = PUBLIC.get(included) or layer_of(included)
            if included in PUBLIC:
                if RANK[there] > RANK[here]:
                    problems.append(f'{name}: includes "{included}" of the {there} layer, above {here}')
                continue
            if included not in files:
                problems.append(f'{name}: includes "{included}", which is not a path under src/ with its layer')
                continue
            graph[name].append(included)
            if (here, there) in APART:
                problems.append(f'{name}: the {here} layer includes "{included}" of the {there} layer')
            elif RANK.get(there, -1) > RANK[here]:
                problems.append(f'{name}: includes "{included}" of the {there} layer, above {here}')

    # A loop among files: depth-first search, grey while on the stack.
    colour = {}
    stack = []

    def visit(node):
        colour[node] = "grey"
        stack.append(node)
        for nxt in graph.get(node, []):
            if colour.get(nxt) == "grey":
                loop = stack[stack.index(nxt):] + [nxt]
                problems.append("include loop: " + " -> ".join(loop))
            elif nxt not in colour:
                visit(nxt)
        stack.pop()
        colour[node] = "black"

    for node in graph:
        if node not in colour:
            visit(node)

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(graph)} files, layers in order, no include loop")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(64)
    sys.exit(main(Path(sys.argv[1])))
