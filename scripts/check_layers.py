#!/usr/bin/env python3
"""The crash reporter's folders are layers: a file may include headers of its
own folder and of the folders below it, never of one above. Prints every
include that runs upward and every circle of files that include one another;
exits 1 when there is any.

    check_layers.py [crashreport-dir]
"""
import os
import re
import sys

# Bottom first. support/ holds the headers of _brx.bpl's units: outside the layers.
LAYERS = ["settings", "process", "report", "delivery", "box", "flow", "install", "hooks", "unit"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    return os.path.splitext(path)[0]


def circles(edges):
    """The groups of files that reach one another through their includes
    (strongly connected, more than one file), each sorted by name."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "crashreport")
    root = os.path.normpath(root)
    faults = []
    edges = {}
    for layer in os.listdir(root):
        folder = os.path.join(root, layer)
        if not os.path.isdir(folder) or layer == "support":
            continue
        if layer not in LAYERS:
            faults.append(f"{layer}/: a folder that is in no layer")
            continue
        for dirpath, _, names in os.walk(folder):
            for name in names:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="latin-1") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    target_layer = inc.split("/")[0] if "/" in inc else None
                    if target_layer not in LAYERS:
                        continue  # a support header, a package's header or the system's
                    if LAYERS.index(target_layer) > LAYERS.index(layer):
                        faults.append(f"{rel} -> {inc}: runs upward ({layer} is below {target_layer})")
                    a, b = unit_of(rel), unit_of(inc)
                    if a != b:
                        edges.setdefault(a, set()).add(b)
    for circle in circles(edges):
        faults.append(" <-> ".join(circle) + (": each includes the other" if len(circle) == 2 else ": include one another in a circle"))
    for fault in sorted(faults):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
