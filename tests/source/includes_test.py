#!/usr/bin/env python3
"""The inside parts' includes run down: a part (a file pair of src/ or of
service/, NAME.hpp and NAME.cpp) includes only parts below it, so that no two parts include
each other, directly or through others. Prints each circle found.

    includes_test.py SOURCE_DIR
"""
import os
import re
import sys

includes = {}
for folder in ("src", "service"):
    source = os.path.join(sys.argv[1], folder)
    for name in sorted(os.listdir(source)):
        part, _, kind = name.rpartition(".")
        if kind not in ("cpp", "hpp"):
            continue
        with open(os.path.join(source, name), encoding="utf-8") as f:
            for line in f:
                m = re.match(r'\s*#\s*include\s+"([a-z0-9_]+)\.hpp"', line)
                if m and m.group(1) != part:
                    includes.setdefault(part, set()).add(m.group(1))

# A depth-first walk; a part met again while it is on the path closes a circle.
circles = []
state = {}  # part: 1 while on the path, 2 once done


def walk(part, path):
    state[part] = 1
    path.append(part)
    for below in sorted(includes.get(part, ())):
        if state.get(below) == 1:
            circles.append(path[path.index(below):] + [below])
        elif below not in state:
            walk(below, path)
    path.pop()
    state[part] = 2


sys.setrecursionlimit(10000)
for part in sorted(includes):
    if part not in state:
        walk(part, [])
for circle in circles:
    print("includes run back up: " + " -> ".join(circle))
if circles:
    sys.exit(1)
print("ok: %d parts, every include runs down" % len(set(includes) | set().union(*includes.values())))
