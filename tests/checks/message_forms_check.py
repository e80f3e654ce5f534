#!/usr/bin/env python3
"""Every Chinese form of the engine's texts has its text in every other shipped locale.

usage: message_forms_check.py <root>

The engine writes some texts in Chinese (files and route answers keep them);
the pages show them in another language through the forms under `msg` of the
Chinese locale (<root>/resources/locales/zh-CN.json): a form is the engine's
text with `{name}` placeholders for its values, and the same key of every
other shipped locale is that form in its language. The check fails, naming
file and line, when:
- a form has no text, or an empty one, in a shipped locale;
- a translation names other placeholders than its form (a value would be
  lost or left unfilled);
- a translation holds Chinese characters;
- a locale has a `msg` key the Chinese locale lacks;
- a run of Chinese ideographs of a form occurs in no string literal of the
  sources (src/**/*.cpp and *.hpp): the engine no longer writes the form, so
  its texts would stay untranslated;
- a source that says its texts are forms (the line MARKER below) writes a
  run of Chinese ideographs that no form holds: a new kind of message the
  pages would show in Chinese.
"""
import json
import os
import pathlib
import re
import sys

FORMS_LOCALE = "zh-CN"
PLACEHOLDER = re.compile(r"\{(\w+)\}")
CJK = re.compile(r"[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")
IDEOGRAPHS = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]+")
STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
MARKER = "each Chinese text here is a form under msg of the locales"


def flatten(obj, prefix="", out=None):
    out = {} if out is None else out
    for k, v in obj.items():
        key = f"{prefix}.{k}" if prefix else k
        if isinstance(v, dict):
            flatten(v, key, out)
        else:
            out[key] = v
    return out


def line_of_key(lines, key):
    """The line of a locale file that holds the key's last step (1 when not found)."""
    last = '"' + key.rsplit(".", 1)[-1] + '"'
    first = '"' + key.split(".")[1] + '"' if key.count(".") >= 2 else None
    in_group = first is None
    for no, line in enumerate(lines, 1):
        if not in_group and first in line:
            in_group = True
        elif in_group and line.lstrip().startswith(last):
            return no
    return 1


def source_literals(root):
    """Every string literal of the sources, and the literals, each with its
    file and line, of the sources that say their texts are forms."""
    texts = []
    marked = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in (".cpp", ".hpp") and path.is_file():
            code = path.read_text(encoding="utf-8", errors="replace")
            found = [(m.group(1), code.count("\n", 0, m.start()) + 1) for m in STRING_LITERAL.finditer(code)]
            texts.extend(text for text, _ in found)
            if MARKER in code:
                rel = path.relative_to(root).as_posix()
                marked.extend((rel, line, text) for text, line in found)
    return texts, marked


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    loc_dir = root / "resources" / "locales"
    problems = []
    locales = {}
    for path in sorted(loc_dir.glob("*.json")):
        with open(path, encoding="utf-8") as f:
            locales[path.stem] = (flatten(json.load(f)), f"resources/locales/{path.name}",
                                  path.read_text(encoding="utf-8").split("\n"))
    if FORMS_LOCALE not in locales:
        print(f"resources/locales/{FORMS_LOCALE}.json:1: the forms' locale does not ship")
        return 1
    forms = {k: v for k, v in locales[FORMS_LOCALE][0].items() if k.startswith("msg.")}
    forms_rel, forms_lines = locales[FORMS_LOCALE][1], locales[FORMS_LOCALE][2]

    for code, (texts, rel, lines) in sorted(locales.items()):
        if code == FORMS_LOCALE:
            continue
        for key, form in sorted(forms.items()):
            text = texts.get(key)
            if not isinstance(text, str) or not text.strip():
                problems.append(f"{rel}:1: {key} (the form {form!r}) has no text in {code}")
                continue
            where = f"{rel}:{line_of_key(lines, key)}"
            want, got = set(PLACEHOLDER.findall(str(form))), set(PLACEHOLDER.findall(text))
            if want != got:
                problems.append(f"{where}: {key} names {sorted(got)}, its form {sorted(want)}")
            if CJK.search(text):
                problems.append(f"{where}: {key} holds Chinese characters: {text!r}")
        for key in sorted(k for k in texts if k.startswith("msg.") and k not in forms):
            problems.append(f"{rel}:{line_of_key(lines, key)}: {key} is no form of {FORMS_LOCALE}")

    literals, marked = source_literals(root)
    joined = "\n".join(literals)
    for key, form in sorted(forms.items()):
        for run in IDEOGRAPHS.findall(str(form)):
            if run not in joined:
                problems.append(f"{forms_rel}:{line_of_key(forms_lines, key)}: {key}: the sources no longer write "
                                f"{run!r} (form {form!r})")

    form_runs = "\n".join(run for form in forms.values() for run in IDEOGRAPHS.findall(str(form)))
    for rel, line, text in marked:
        for run in IDEOGRAPHS.findall(text):
            if run not in form_runs:
                problems.append(f"{rel}:{line}: {run!r} is in no form under msg of {FORMS_LOCALE}")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the engine's text forms", file=sys.stderr)
        return 1
    others = sorted(c for c in locales if c != FORMS_LOCALE)
    files = len({rel for rel, _, _ in marked})
    print(f"message forms: {len(forms)} forms, each in {', '.join(others)} and written by the sources; "
          f"{files} source(s) write no other Chinese text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
