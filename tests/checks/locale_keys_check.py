#!/usr/bin/env python3
"""Every text key the dashboard's pages use has a text in every shipped locale.

usage: locale_keys_check.py <root>

Reads the pages under <root>/resources (gui_react/dist and gui_prototype:
their HTML and scripts) and the locale files in <root>/resources/locales.
A page names a key in `data-i18n="..."` or `data-i18n-placeholder="..."`,
in a script's `dataset.i18n = "..."`, or as a literal in `t("...")`. The
check fails, naming file and line, when:
- a used key has no non-empty text in a shipped locale (English included),
- a script calls `t(` with anything but a literal key (the check could not
  read it),
- the list of shipped locales in the pages' language module differs from the
  locale files, or no English locale ships.
"""
import json
import os
import re
import sys

ATTR_KEY = re.compile(r'data-i18n(?:-placeholder)?="([^"]*)"')
DATASET_KEY = re.compile(r'dataset\.i18n(?:Placeholder)?\s*=\s*(["\'])([^"\']*)\1')
T_CALL = re.compile(r'(?<![\w.$])t\(\s*')
LITERAL = re.compile(r'(["\'])([^"\'\\]*)\1\s*\)')
SHIPPED = re.compile(r'SHIPPED_LOCALES\s*=\s*\[([^\]]*)\]')
LANGUAGE_MODULE = "i18n.js"


def flatten(obj, prefix="", out=None):
    out = {} if out is None else out
    for k, v in obj.items():
        key = f"{prefix}.{k}" if prefix else k
        if isinstance(v, dict):
            flatten(v, key, out)
        else:
            out[key] = v
    return out


def page_files(res):
    for sub in ("gui_react/dist", "gui_prototype"):
        top = os.path.join(res, sub)
        for dirpath, _, names in os.walk(top):
            for n in sorted(names):
                if n.endswith((".html", ".js")):
                    yield os.path.join(dirpath, n)


def used_keys(path, rel, problems):
    """[(key, line)] of one page file; unreadable calls go to problems."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for no, line in enumerate(lines, 1):
        for m in ATTR_KEY.finditer(line):
            found.append((m.group(1), no))
        for m in DATASET_KEY.finditer(line):
            found.append((m.group(2), no))
        for m in T_CALL.finditer(line):
            if re.search(r'function\s+$', line[: m.start()]):
                continue  # the definition of t itself
            lit = LITERAL.match(line, m.end())
            if lit:
                found.append((lit.group(2), no))
            else:
                problems.append(f"{rel}:{no}: t( called without a literal key")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = os.path.abspath(sys.argv[1])
    res = os.path.join(root, "resources")
    loc_dir = os.path.join(res, "locales")
    problems = []

    locales = {}
    for n in sorted(os.listdir(loc_dir)) if os.path.isdir(loc_dir) else []:
        if not n.endswith(".json"):
            continue
        rel = os.path.relpath(os.path.join(loc_dir, n), root)
        try:
            with open(os.path.join(loc_dir, n), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            problems.append(f"{rel}:1: unreadable locale: {e}")
            continue
        if not isinstance(data, dict):
            problems.append(f"{rel}:1: a locale file holds an object")
            continue
        locales[n[: -len(".json")]] = (rel, flatten(data))
    if "en" not in locales:
        problems.append(f"{os.path.relpath(loc_dir, root)}: no English locale (en.json) ships")

    uses = {}
    module_seen = False
    for path in page_files(res):
        rel = os.path.relpath(path, root)
        for key, no in used_keys(path, rel, problems):
            uses.setdefault(key, []).append(f"{rel}:{no}")
        if os.path.basename(path) == LANGUAGE_MODULE:
            module_seen = True
            with open(path, encoding="utf-8") as f:
                m = SHIPPED.search(f.read())
            listed = sorted(re.findall(r'["\']([^"\']+)["\']', m.group(1))) if m else None
            if listed != sorted(locales):
                problems.append(f"{rel}:1: SHIPPED_LOCALES {listed} differs from the locale files {sorted(locales)}")
    if not module_seen:
        problems.append(f"{os.path.relpath(res, root)}: no {LANGUAGE_MODULE} among the pages' scripts")

    for key in sorted(uses):
        where = uses[key][0]
        if not key:
            problems.append(f"{where}: an empty text key")
            continue
        for code, (rel, pack) in sorted(locales.items()):
            text = pack.get(key)
            if not isinstance(text, str) or not text.strip():
                problems.append(f"{where}: key {key} has no text in {rel}")

    for p in problems:
        print(p)
    if problems:
        print(f"locale check: {len(problems)} problem(s)")
        return 1
    print(f"locale check: {len(uses)} keys, each in {len(locales)} locale(s): {', '.join(sorted(locales))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
