#!/usr/bin/env python3
"""Fails when a number is read from text outside the text module.

The engine reads numbers written as text through one reader,
base::number_from_text (src/base/text.cpp). This check lists every call of
the C and C++ text-to-floating-point functions (strtod, strtof, strtold,
their _l forms, stod, stof, stold, atof) in the sources of the given roots, apart from the
text module itself, and exits 1 when it finds any.

Usage: number_reader_check.py <source root> [<folder under the root> ...]
(default folders: src tools)
"""
import pathlib
import re
import sys

CALL = re.compile(r"\b(?:std::)?(strtod_l|strtof_l|strtold_l|strtod|strtof|strtold|stod|stof|stold|atof)\s*\(")
ALLOWED = {"src/base/text.cpp", "src/base/text.hpp"}
SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}


def strip_comments(text):
    # Line comments and block comments, keeping line numbers.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    folders = argv[2:] or ["src", "tools"]
    found = []
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in ALLOWED:
                continue
            code = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for number, line in enumerate(code.splitlines(), 1):
                for m in CALL.finditer(line):
                    found.append(f"{rel}:{number}: {m.group(1)} reads a number from text; "
                                 "use base::number_from_text")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} number reader(s) outside the text module", file=sys.stderr)
        return 1
    print("number readers: only the text module reads numbers from text")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
