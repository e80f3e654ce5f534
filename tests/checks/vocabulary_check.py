#!/usr/bin/env python3
"""Fails when a trading word is spelt outside the vocabulary's tables.

The trading words (sides, actions, report and order statuses, execution
modes, timeframes, verdicts, ...) live in the text tables of
src/core/trading_types.cpp; code reads them with `<set>_from_text` and writes
them with `to_text`. This check reads every word of every table from that file
(so a new set is covered without touching the check) and lists each string
literal in the sources under the given roots whose whole text is one of those
words, in any letter case. Comments are skipped; the table file itself is not
checked. A place that must spell a word (a peer's own table, a message text
fixed from outside, a key or a word of another set that happens to read like
one) is named in the allow-list file with a one-line reason:

    <path>[:<regular expression>]  # reason

<path> is a file, or a shell pattern over the paths under the root
(`tools/advisor-sim/*`, `*`). With a regular expression, a literal is allowed
only where a match of the expression on its line covers the literal, so an
entry for `{"close", ...}` keys does not let a "HOLD" on the same line pass.

Usage: vocabulary_check.py <source root> [--only <folder> ...]
                           [--allow <allow-list file>] [--tables <file>]
                           [--counts]
(default folders: src tools; default allow-list:
tests/checks/vocabulary_allow.txt under the root, when present; default
tables: src/core/trading_types.cpp under the root).
--counts prints the number of findings per area instead of each finding.
"""
import collections
import fnmatch
import pathlib
import re
import sys

TABLES = "src/core/trading_types.cpp"
DEFAULT_ALLOW = "tests/checks/vocabulary_allow.txt"
SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
# One entry of a table: {Enum::value, "WORD"}.
TABLE_ENTRY = re.compile(r'\{\s*[A-Za-z_][\w:]*::\w+\s*,\s*"([^"\\]+)"\s*\}')


def strip_comments(text):
    """Blanks comments out, keeping line numbers and string literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def string_literals(line):
    """(start, end, text) of each string literal of a line without comments;
    character literals and digit separators are stepped over."""
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c == '"' or (c == "'" and not (i > 0 and line[i - 1].isalnum())):
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            if c == '"':
                yield i, min(j + 1, n), line[i + 1:j]
            i = j + 1
        else:
            i += 1


def read_words(path):
    text = strip_comments(path.read_text(encoding="utf-8"))
    words = {m.group(1).upper() for m in TABLE_ENTRY.finditer(text)}
    if not words:
        raise SystemExit(f"{path}: no vocabulary table found")
    return words


def read_allow(path):
    """[(path, line pattern or None)] from the allow-list; every entry needs a reason."""
    entries = []
    if path is None or not path.is_file():
        return entries
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        entry, sep, reason = line.partition("  #")
        if not sep or not reason.strip():
            raise SystemExit(f"{path}:{number}: an allowed place needs a reason ('  # why')")
        where, colon, pattern = entry.strip().partition(":")
        entries.append((where, re.compile(pattern) if colon else None))
    return entries


def allowed(rel, line, span, entries):
    start, end = span
    for where, pattern in entries:
        if where != rel and not fnmatch.fnmatchcase(rel, where):
            continue
        if pattern is None:
            return True
        for m in pattern.finditer(line):
            if m.start() <= start and end <= m.end():
                return True
    return False


def area_of(rel):
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def main(argv):
    args = argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(args.pop(0)).resolve()
    folders, allow_path, tables, counts = [], root / DEFAULT_ALLOW, root / TABLES, False
    while args:
        arg = args.pop(0)
        if arg == "--only":
            while args and not args[0].startswith("--"):
                folders.append(args.pop(0).rstrip("/"))
        elif arg == "--allow" and args:
            allow_path = pathlib.Path(args.pop(0))
        elif arg == "--tables" and args:
            tables = pathlib.Path(args.pop(0))
        elif arg == "--counts":
            counts = True
        elif not arg.startswith("--"):
            folders.append(arg.rstrip("/"))
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    folders = folders or ["src", "tools"]
    words = read_words(tables)
    entries = read_allow(allow_path)
    found = []
    for folder in folders:
        base = root / folder
        paths = [base] if base.is_file() else sorted(base.rglob("*"))
        for path in paths:
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if path.resolve() == tables.resolve():
                continue
            code = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for number, line in enumerate(code.splitlines(), 1):
                for start, end, word in string_literals(line):
                    if word.upper() in words and not allowed(rel, line, (start, end), entries):
                        found.append((rel, number, word))
    if counts:
        per_area = collections.Counter(area_of(rel) for rel, _, _ in found)
        for area, count in sorted(per_area.items()):
            print(f"{area}: {count}")
        sys.stdout.flush()
    else:
        for rel, number, word in found:
            print(f'{rel}:{number}: "{word}" outside the vocabulary\'s tables')
    if found:
        print(f"{len(found)} trading word(s) spelt outside the vocabulary's tables", file=sys.stderr)
        return 1
    print("vocabulary: every trading word stays in its table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
