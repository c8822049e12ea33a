"""No two parts of the tree include each other, directly or around a circle.

A part is a header and its source (Name.h, Name.cpp); part A depends on part B
when either of A's files includes B.h. Usage: IncludeCircleCheck.py SOURCE_DIR
"""
import glob
import os
import re
import sys

FOLDERS = ["host", "library", "library/json", "tools", "python", "lv2", "analysis", "bench",
           "SDK/source/SoundEngine/Plugins/Sources/QoBonkel"]


def parts(root):
    graph = {}
    for folder in FOLDERS:
        for path in glob.glob(os.path.join(root, folder, "*.cpp")) + glob.glob(os.path.join(root, folder, "*.h")):
            name = os.path.splitext(os.path.basename(path))[0]
            with open(path, encoding="utf-8") as f:
                included = set(re.findall(r'#include "(?:[\w/]+/)?(\w+)\.h"', f.read()))
            graph.setdefault(name, set()).update(included - {name})
    return graph


def circle(graph):
    """One circle of the graph as a list of parts, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for n in sorted(graph.get(node, ())):
            if n not in graph:
                continue
            if state.get(n) == "open":
                return path[path.index(n):] + [n]
            if n not in state:
                found = visit(n, path + [n])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main():
    graph = parts(sys.argv[1])
    assert len(graph) > 50, "no sources found under " + sys.argv[1]
    found = circle(graph)
    if found:
        sys.exit("include circle: " + " -> ".join(found))
    print(f"{len(graph)} parts, no include circle")


if __name__ == "__main__":
    main()
