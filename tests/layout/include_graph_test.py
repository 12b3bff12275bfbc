#!/usr/bin/env python3
"""The include graph of emu/ and tools/ against the role map (docs/developing.md): each folder
includes only its own headers and those of the floors below it, never one beside it or above
it, and no header leads back to itself through others.

    include_graph_test.py SOURCE_DIR
"""
import os
import re
import sys

# The floors, lowest first; a folder sees the folders of the floors below its own. Folders on one
# floor (the three transports) know nothing of each other.
FLOORS = [
    ["common", "emu/module"],
    ["emu/record"],
    ["emu/behaviour", "emu/transport"],
    ["emu/umockdev", "emu/usbip", "emu/gadget"],
    ["emu/launcher"],
]
# The inspector stands on common/ alone.
TOOLS_FLOOR = len(FLOORS) - 1
CHECKED = ["emu", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(folder):
    if folder == "tools":
        return TOOLS_FLOOR
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def sources(root, top):
    for folder, _, names in os.walk(os.path.join(root, top)):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                yield os.path.relpath(os.path.join(folder, name), root)


def main():
    root = sys.argv[1]
    # Every header a quoted include can name, by its file name (the folders' include paths are
    # flat: one name, one header).
    headers = {}
    for top in ["emu", "tools", "common"]:
        for path in sources(root, top):
            if path.endswith(".h"):
                headers.setdefault(os.path.basename(path), []).append(path)
    failures = []
    for name, paths in headers.items():
        if len(paths) > 1:
            failures.append("%s stands in %s: an include of it is ambiguous" % (name, ", ".join(paths)))

    graph = {}
    for top in CHECKED:
        for path in sources(root, top):
            folder = os.path.dirname(path)
            level = floor_of(folder)
            if level is None:
                failures.append("%s: folder %s is on no floor of the role map" % (path, folder))
                continue
            graph.setdefault(path, [])
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    found = headers.get(os.path.basename(m.group(1)))
                    if not found:
                        continue  # a dependency's own header (pcap, gtest, ...)
                    target = found[0]
                    graph[path].append(target)
                    to = os.path.dirname(target)
                    if to == folder:
                        continue
                    to_level = floor_of(to)
                    if to_level is None or to_level >= level or (folder == "tools" and to != "common"):
                        failures.append("%s:%d includes %s: %s may not see %s"
                                        % (path, number, target, folder, to))

    # No circle: a depth-first walk finds no header on its own path.
    state = {}

    def walk(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                failures.append("a circle of includes: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                walk(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            walk(node, [node])

    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        return 1
    print("include graph: %d files of %s, no arrow up or sideways, no circle"
          % (len(graph), " and ".join(CHECKED)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
