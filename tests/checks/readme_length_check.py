#!/usr/bin/env python3
"""Fails when the README passes 200 lines.

The README is the short road in (what the engine is, the two commands, the
paper run, where state lives, what it does not do, where the rest is);
reference text belongs under docs/. A README over the limit is reported as
<file>:<line>: the first line past the limit, and the check exits 1.

Usage: readme_length_check.py <folder holding README.md>
"""
import pathlib
import sys

LIMIT = 200


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    readme = pathlib.Path(argv[1]).resolve() / "README.md"
    if not readme.is_file():
        print(f"no README.md in {readme.parent}", file=sys.stderr)
        return 2
    count = len(readme.read_text(encoding="utf-8", errors="replace").splitlines())
    if count > LIMIT:
        print(f"{readme.name}:{LIMIT + 1}: README.md has {count} lines, more than {LIMIT}; "
              f"move reference text into docs/")
        return 1
    print(f"README.md: {count} lines, at most {LIMIT}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
