#!/usr/bin/env python3
"""Fails when the documentation does not name what a user can run or set.

Three lists come from the sources of the given root:

  - the tools of the executable: the names of its tool table,
    src/app/tool_table.cpp (entries `{"<name>", ...}`);
  - the environment variables: the literal first argument of every call of
    get_env, get_env_nonblank, env_is_one, getenv or secure_getenv in the
    sources under src/, and every string literal "PMR_..." or "PELMORA_..."
    there (names a helper reads in a loop or through a constant);
  - the benchmark programs: the bench/*.cpp files the globs of
    bench/CMakeLists.txt take (a program is named after its file), and the
    programs it adds by a literal name.

Each must be named in code form (between backticks, or on a line of a code
block) in README.md or a Markdown file under docs/: a tool as `<name>` or
`<name>.tool`, a variable or a benchmark as a whole word. Each one named
nowhere is reported where the sources define it, and the check exits 1.

The pages the README lists under "## The dashboard" (items "- `/path`: ...")
must each be linked (`href="/path"`) from every page the dashboard serves
(resources/gui_react/dist/*.html and resources/gui_prototype/index.html), so
a user finds every page from every page; a missing link is reported on the
page.

Usage: docs_check.py <source root>
"""
import fnmatch
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
TOOL_TABLE = "src/app/tool_table.cpp"
TOOL_ENTRY = re.compile(r'\{\s*"([A-Za-z0-9_]+)"\s*,')
ENV_CALL = re.compile(r'\b(?:get_env|get_env_nonblank|env_is_one|getenv|secure_getenv)\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
ENV_LITERAL = re.compile(r'"((?:PMR|PELMORA)_[A-Z0-9_]+)"')
BENCH_GLOB = re.compile(r"file\s*\(\s*GLOB(?:_RECURSE)?\s+\S+((?:\s+[^\s)]+)+)\s*\)")
BENCH_EXE = re.compile(r"add_executable\s*\(\s*([A-Za-z0-9_.+-]+)\s")


def strip_comments(text):
    """Blanks C++ comments, keeping line breaks and the string literals."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text[i] in "\"'":
            m = re.match(r'R"([^(\s]*)\(', text[i - 1:i + 20]) if i > 0 and text[i - 1] == "R" else None
            if m:
                end = ")" + m.group(1) + '"'
                j = text.find(end, i)
                j = n if j < 0 else j + len(end)
            else:
                j = i + 1
                while j < n and text[j] != text[i] and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def source_files(folder):
    if not folder.is_dir():
        return []
    return [p for p in sorted(folder.rglob("*")) if p.suffix in SUFFIXES and p.is_file()]


def read_code(path):
    return strip_comments(path.read_text(encoding="utf-8", errors="replace"))


def tools(root):
    """(name, where) of every entry of the tool table."""
    path = root / TOOL_TABLE
    if not path.is_file():
        return []
    code = read_code(path)
    return [(m.group(1), f"{TOOL_TABLE}:{line_of(code, m.start())}") for m in TOOL_ENTRY.finditer(code)]


def environment(root):
    """(name, where) of every variable the sources under src/ read by name, first place only."""
    found = {}
    for path in source_files(root / "src"):
        code = read_code(path)
        rel = path.relative_to(root).as_posix()
        for pattern in (ENV_CALL, ENV_LITERAL):
            for m in pattern.finditer(code):
                found.setdefault(m.group(1), (rel, line_of(code, m.start())))
    return [(name, f"{rel}:{line}") for name, (rel, line) in sorted(found.items(), key=lambda kv: kv[1])]


def benchmarks(root):
    """(name, where) of every benchmark program bench/CMakeLists.txt builds."""
    bench = root / "bench"
    cmake = bench / "CMakeLists.txt"
    if not cmake.is_file():
        return []
    text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
    patterns = []
    for m in BENCH_GLOB.finditer(text):
        for word in m.group(1).split():
            if word.isupper():
                continue  # CONFIGURE_DEPENDS, LIST_DIRECTORIES, ...
            patterns.append(word.rsplit("/", 1)[-1])
    found = {}
    for path in sorted(bench.glob("*.cpp")):
        if any(fnmatch.fnmatch(path.name, p) for p in patterns):
            found.setdefault(path.stem, f"bench/{path.name}:1")
    for m in BENCH_EXE.finditer(text):
        found.setdefault(m.group(1), f"bench/CMakeLists.txt:{line_of(text, m.start())}")
    return sorted(found.items())


def code_texts(root):
    """Code spans and code-block lines of README.md and docs/**/*.md."""
    files = [root / "README.md"] if (root / "README.md").is_file() else []
    if (root / "docs").is_dir():
        files += sorted(p for p in (root / "docs").rglob("*.md") if p.is_file())
    spans, blocks = [], []
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        prose, fenced, previous_blank = [], False, True
        blocks.append(None)  # no block runs on from the file before
        for line in text.splitlines():
            if line.lstrip().startswith("```"):
                fenced = not fenced
                prose.append("")
                continue
            indented = line.startswith("    ") or line.startswith("\t")
            if fenced or (indented and (previous_blank or (blocks and blocks[-1] is not None))):
                blocks.append(line)
                prose.append("")
            else:
                if blocks and blocks[-1] is not None:
                    blocks.append(None)  # the block ended
                prose.append(line)
            previous_blank = not line.strip()
        for paragraph in re.split(r"\n\s*\n", "\n".join(prose)):
            spans += [m.group(2).strip() for m in re.finditer(r"(`+)(.+?)\1", paragraph, re.S)]
    return spans, [b for b in blocks if b is not None]


def named_as_word(name, texts):
    word = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])")
    return any(word.search(t) for t in texts)


PAGE_ITEM = re.compile(r"^- `(/[^`]*)`:", re.M)
PAGE_FILES = ("resources/gui_react/dist/*.html", "resources/gui_prototype/index.html")


def listed_pages(root):
    """The page paths README.md lists in its section "## The dashboard"."""
    readme = root / "README.md"
    if not readme.is_file():
        return []
    text = readme.read_text(encoding="utf-8", errors="replace")
    m = re.search(r"^## The dashboard\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    return PAGE_ITEM.findall(m.group(1)) if m else []


def unlinked_pages(root):
    """(where, text) for each page that lacks a link to a listed page."""
    pages = listed_pages(root)
    found = []
    for pattern in PAGE_FILES:
        for path in sorted(root.glob(pattern)):
            html = path.read_text(encoding="utf-8", errors="replace")
            rel = path.relative_to(root).as_posix()
            for page in pages:
                if f'href="{page}"' not in html:
                    found.append(f"{rel}:1: does not link {page}, a page README.md lists")
    return found, pages


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    if not (root / "src").is_dir():
        print(f"no sources under {root / 'src'}", file=sys.stderr)
        return 2
    spans, blocks = code_texts(root)
    code = spans + blocks
    found = []
    tool_list, env_list, bench_list = tools(root), environment(root), benchmarks(root)
    for name, where in tool_list:
        if name not in spans and not named_as_word(name + ".tool", code):
            found.append(f"{where}: tool {name} is named nowhere in README.md or docs/")
    for name, where in env_list:
        if not named_as_word(name, code):
            found.append(f"{where}: environment variable {name} is named nowhere in README.md or docs/")
    for name, where in bench_list:
        if not named_as_word(name, code):
            found.append(f"{where}: benchmark {name} is named nowhere in README.md or docs/")
    unlinked, pages = unlinked_pages(root)
    found += unlinked
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} finding(s): names the documentation does not give, pages a page does not link",
              file=sys.stderr)
        return 1
    print(f"docs: {len(tool_list)} tools, {len(env_list)} environment variables and "
          f"{len(bench_list)} benchmarks, each named in README.md or docs/; every page links the "
          f"{len(pages)} pages README.md lists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
