#!/usr/bin/env python3
"""Fails when a file names the JSON library's value types past the engine's own.

The engine has one JSON type, `pelmora::Json`, defined in
src/base/json_fwd.hpp with the map type its objects are stored in. A second
spelling (the library's insertion-ordered type, its map, a `basic_json<...>`
of another map) would be a different type that only looks the same: values
would be converted, and copied, wherever the two meet. A loop over a map's
members that names the member as a pair with a const key converts, and copies,
every member.

Every such name under src/, tests/, bench/ and tools/ outside the files that
define and instantiate the type is reported as <file>:<line>: <what>, and the
check exits 1.

Usage: json_type_check.py <source root>
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
FOLDERS = ("src", "tests", "bench", "tools")
# The definition, and the two files that compile its members once.
OWNERS = {"src/base/json_fwd.hpp", "src/base/json.hpp", "src/base/json_instances.cpp"}
NAMES = (
    (re.compile(r"\bordered_json\b"), "names nlohmann::ordered_json"),
    (re.compile(r"\bordered_map\b"), "names nlohmann::ordered_map"),
    (re.compile(r"\bbasic_json\s*<"), "names a basic_json<...> of its own"),
    (re.compile(r"\bpair\s*<\s*const\s+std::string\s*,\s*(?:pelmora::)?Json\s*>"),
     "names a map member as a pair with a const key (a converted copy)"),
)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    if not (root / "src").is_dir():
        print(f"no source folder {root / 'src'}", file=sys.stderr)
        return 2
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in OWNERS or rel.startswith("tests/checks/planted/"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for pattern, what in NAMES:
                for m in pattern.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    found.append(f"{rel}:{line}: {what}; use pelmora::Json (base/json_fwd.hpp)")
    for line in sorted(found):
        print(line)
    if found:
        print(f"{len(found)} other name(s) of the JSON type", file=sys.stderr)
        return 1
    print("JSON type: named once")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
