#!/usr/bin/env python3
"""Keeps the built engine's installation folder as the build laid it out.

    installation_watch.py snapshot <folder> <listing>
    installation_watch.py compare <folder> <listing>

`snapshot` records every file under <folder> with a digest of its bytes;
`compare` reports each file that appeared, changed or went since, one per
line as "<folder>/<path>: <what>", and fails when there is one. The test run
takes the snapshot before the tests and compares after them: the engine
writes its state into its application folder, never into the installation
that every update replaces.
"""
import hashlib
import json
import os
import sys


def listing(folder):
    out = {}
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            try:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            except OSError as e:
                out[rel] = "unreadable: " + str(e)
    return out


def main(argv):
    if len(argv) != 4 or argv[1] not in ("snapshot", "compare"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    mode, folder, saved = argv[1], argv[2], argv[3]
    now = listing(folder)
    if mode == "snapshot":
        with open(saved, "w", encoding="utf-8") as f:
            json.dump(now, f, sort_keys=True)
        print(f"{len(now)} files under {folder}")
        return 0
    with open(saved, encoding="utf-8") as f:
        before = json.load(f)
    problems = []
    for rel in sorted(set(before) | set(now)):
        if rel not in before:
            problems.append(f"{os.path.join(folder, rel)}: written by a test run")
        elif rel not in now:
            problems.append(f"{os.path.join(folder, rel)}: removed by a test run")
        elif before[rel] != now[rel]:
            problems.append(f"{os.path.join(folder, rel)}: changed by a test run")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(now)} files under {folder}, as the build laid them out")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
