#!/usr/bin/env python3
"""Fails on an #include that goes against the layer order written in src/CMakeLists.txt.

The order is read from the lines of src/CMakeLists.txt that start with "#:":
  #: layer NAME: DIR...                    a layer and its directories (below src/), lowest first
  #: layer NAME: DIR... | uses LAYER...    the layers it may include besides its own
  #: cross PATTERN... -> LAYER|PATTERN...  a named crossing: files matching the left side may
                                           include the headers on the right side (a layer name
                                           stands for all of its files); a layer name on the
                                           left stands for all of its files too
  #: order LAYER: UNIT...                  inside a layer, units (directories below src/) lowest
                                           first: a unit includes only itself and units before it
  #: anywhere LAYER: HEADER...             headers every unit of the layer may include
  #: allow PATTERN -> HEADER...            a circle left in place (one line per including file)
  #: private DIR: PATTERN...               headers only the files below DIR may include (a
                                           component's inside, which its callers never see)
Patterns are shell-style paths below src/ (fnmatch). Exit status 1 with one line per wrong
include, 0 when every include keeps the order. An argument names another source tree.
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


class Rules:
    def __init__(self):
        self.layers = []  # (name, [dirs], set(uses))
        self.cross = []  # ([left patterns], [right patterns])
        self.order = {}  # layer -> [units]
        self.anywhere = {}  # layer -> [headers]
        self.allow = []  # (pattern, [headers])
        self.private = []  # (dir, [header patterns])

    def layer_of(self, path):
        for name, dirs, _ in self.layers:
            if any(path == d or path.startswith(d + "/") for d in dirs):
                return name
        return None

    def expand(self, words):
        """Layer names become patterns over their directories."""
        out = []
        for w in words:
            layer = next((l for l in self.layers if l[0] == w), None)
            out += [d + "/*" for d in layer[1]] if layer else [w]
        return out


def parse(cmake_path):
    rules = Rules()
    errors = []
    with open(cmake_path, encoding="utf-8") as f:
        for no, line in enumerate(f, 1):
            if not line.startswith("#:"):
                continue
            words = line[2:].split()
            if not words:
                continue
            kind, rest = words[0], " ".join(words[1:])
            try:
                if kind == "layer":
                    head, _, uses = rest.partition("|")
                    name, _, dirs = head.partition(":")
                    uses = uses.split()
                    if uses and uses[0] == "uses":
                        uses = uses[1:]
                    rules.layers.append((name.strip(), dirs.split(), set(uses)))
                elif kind == "cross":
                    left, right = rest.split("->")
                    rules.cross.append((left.split(), right.split()))
                elif kind in ("order", "anywhere"):
                    name, _, units = rest.partition(":")
                    getattr(rules, kind)[name.strip()] = units.split()
                elif kind == "allow":
                    left, right = rest.split("->")
                    rules.allow.append((left.strip(), right.split()))
                elif kind == "private":
                    owner, sep, headers = rest.partition(":")
                    if not sep or not headers.split():
                        raise ValueError
                    rules.private.append((owner.strip(), headers.split()))
                else:
                    errors.append(f"{cmake_path}:{no}: unknown rule '{kind}'")
            except ValueError:
                errors.append(f"{cmake_path}:{no}: cannot read '{line.strip()}'")
    # Layer names in cross lines stand for their directories.
    rules.cross = [(rules.expand(l), rules.expand(r)) for l, r in rules.cross]
    return rules, errors


def matches(path, patterns):
    return any(fnmatch.fnmatch(path, p) for p in patterns)


def unit_of(path, units):
    """The longest unit that holds path, with its rank; (None, -1) when none does."""
    best, rank = None, -1
    for i, u in enumerate(units):
        if (path == u or path.startswith(u + "/")) and (best is None or len(u) > len(best)):
            best, rank = u, i
    return best, rank


def resolve(src, inc):
    """The included header as a path below src/, or None for one outside it."""
    for base in ("lib", ""):
        cand = os.path.normpath(os.path.join(base, inc))
        if os.path.exists(os.path.join(src, cand)):
            return cand
    # Generated headers (in the build tree) still name their place.
    first = inc.split("/")[0]
    if first == "opt":
        return inc
    if os.path.isdir(os.path.join(src, "lib", first)):
        return os.path.join("lib", inc)
    return None


def check_one(rules, path, header):
    """None when path may include header, else the reason."""
    mine, theirs = rules.layer_of(path), rules.layer_of(header)
    if mine is None:
        return "its directory is in no layer"
    if theirs is None:
        return "the header's directory is in no layer"
    for owner, headers in rules.private:
        if matches(header, headers) and not (path == owner or path.startswith(owner + "/")):
            return f"the header is private to {owner}"
    if any(matches(path, l) and matches(header, r) for l, r in rules.cross):
        return None
    if any(fnmatch.fnmatch(path, p) and header in hs for p, hs in rules.allow):
        return None
    if mine != theirs:
        uses = next(l[2] for l in rules.layers if l[0] == mine)
        return None if theirs in uses else f"layer {mine} may not include layer {theirs}"
    units = rules.order.get(mine)
    if not units or header in rules.anywhere.get(mine, []):
        return None
    my_unit, my_rank = unit_of(path, units)
    their_unit, their_rank = unit_of(header, units)
    if my_unit is None:
        return f"{os.path.dirname(path)} is in no unit of the {mine} order"
    if their_unit is None:
        return f"{os.path.dirname(header)} is in no unit of the {mine} order"
    if their_rank > my_rank:
        return f"{their_unit} is above {my_unit}"
    return None


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "src")
    rules, errors = parse(os.path.join(src, "CMakeLists.txt"))
    if not rules.layers:
        errors.append(f"{src}/CMakeLists.txt names no layers")
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".c", ".cpp", ".inc")):
                continue
            full = os.path.join(root, name)
            path = os.path.relpath(full, src)
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                header = resolve(src, m.group(1))
                if header is None or header == path:
                    continue
                why = check_one(rules, path, header)
                if why:
                    line = text.count("\n", 0, m.start()) + 1
                    errors.append(f"src/{path}:{line}: includes {m.group(1)}: {why}")
    for e in errors:
        print(e)
    if errors:
        print(f"layer check: {len(errors)} wrong include(s); the order is in src/CMakeLists.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
