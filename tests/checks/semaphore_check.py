#!/usr/bin/env python3
"""Fails when a file includes the standard library's semaphores.

The semaphores of the standard library this engine builds with can miss a
release under load (a lost wake-up in their futex wait), so a thread that
acquires may sleep for good: a decision cycle once waited for its render
workers without end. Threads here wait on a mutex and a condition variable,
whose waits never miss a notify given under the lock.

Every `#include <semaphore>` under src/, tests/, bench/ and tools/ is
reported as <file>:<line>: <what>, and the check exits 1.

Usage: semaphore_check.py <source root>
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
FOLDERS = ("src", "tests", "bench", "tools")
SEMAPHORE = re.compile(r'^\s*#\s*include\s*<semaphore>', re.M)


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
            if rel.startswith("tests/checks/planted/"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for m in SEMAPHORE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{rel}:{line}: includes <semaphore>; wait on a mutex and a condition variable")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) of the standard semaphores", file=sys.stderr)
        return 1
    print("semaphores: none included")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
