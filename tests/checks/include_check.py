#!/usr/bin/env python3
"""Fails when an area includes a header of an area it does not use.

Every area is one folder src/<area>/ whose CMakeLists.txt declares it with
pelmora_area(<area> USES <areas...> LIBS ...). An area may include its own
headers and those of the areas its USES list names, and of the areas those
use in turn (the link carries them). Any other `#include "<area>/..."` in a
file of the area is reported, and the check exits 1.

src/app/ wires every area together and is not checked.

Usage: include_check.py <source root>
"""
import pathlib
import re
import sys

DECL = re.compile(r"pelmora_area\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)
SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}


def read_uses(src):
    uses = {}
    for cmake in sorted(src.glob("*/CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
        m = DECL.search(text)
        if not m:
            continue
        name, args = m.group(1), m.group(2).split()
        if name != cmake.parent.name:
            raise SystemExit(f"{cmake}: declares area {name} in folder {cmake.parent.name}")
        # The arguments are sections opened by an upper-case keyword (USES,
        # LIBS, ALONE, ...); the words of the USES section are the areas.
        listed, section = [], None
        for word in args:
            if re.fullmatch(r"[A-Z][A-Z_]*", word):
                section = word
            elif section == "USES":
                listed.append(word)
        uses[name] = listed
    return uses


def closure(uses, area):
    seen, todo = set(), list(uses.get(area, []))
    while todo:
        a = todo.pop()
        if a not in seen:
            seen.add(a)
            todo.extend(uses.get(a, []))
    return seen


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1]).resolve() / "src"
    uses = read_uses(src)
    if not uses:
        print(f"no areas declared under {src}", file=sys.stderr)
        return 2
    for area, listed in uses.items():
        for u in listed:
            if u not in uses:
                print(f"src/{area}/CMakeLists.txt: USES names {u}, which is not an area", file=sys.stderr)
                return 1
    found = []
    for area in sorted(uses):
        allowed = closure(uses, area) | {area}
        for path in sorted((src / area).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if target in uses and target not in allowed:
                    line = text.count("\n", 0, m.start()) + 1
                    rel = path.relative_to(src.parent).as_posix()
                    found.append(f"{rel}:{line}: area {area} includes {target}/, "
                                 f"which its USES list ({' '.join(uses[area]) or 'nothing'}) does not reach")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the arrows between areas", file=sys.stderr)
        return 1
    print(f"includes: {len(uses)} areas, every include within its area's USES list")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
