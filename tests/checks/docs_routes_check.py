#!/usr/bin/env python3
"""Fails when the documentation names a route no server serves.

Every route written in code form (between backticks, or on a line of a code
block) in README.md or a Markdown file under docs/ as a method and a path,
`POST /api/stop`, or as a curl call, `curl -X POST http://host:port/path`,
must exist in a route table:

  - the dashboard's (sources under src/dashboard/): `router.get("<path>"`,
    `router.post("<path>"`, `router.post_model("<path>"`,
    `Route{"<METHOD>", "<path>"`, `mount_cached_view(router, "<path>"` (a GET),
    and a route record's `<r>.method = "<METHOD>"` with its
    `<r>.pattern = "<path>"` (a method variable running over a literal list
    in a `for` takes each method of the list);
  - the control server's (sources under src/control/): the paths its
    `get(const HttpRequest&` and `post(const HttpRequest&` handlers compare
    (`== "<path>"`, `starts_with("<path>")` for a prefix) or list in their
    tables, and the account routes' `kGets` and `kPosts` tables.

A pattern's `{name}` takes one segment and `{name:path}` the rest; a path
segment written as a placeholder (`<name>`, `{name}`, `...`) takes any one
segment. A query (`?...`) is ignored, HEAD is served by GET, and the
catch-alls that serve every path (a pattern starting with `/{name:path}`)
count for nothing. Each route named nowhere is reported as
<file>:<line>: <METHOD> <path> ..., and the check exits 1.

Usage: docs_routes_check.py <source root>
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS")
PATH = r"(/(?:[^\s`'\"<>()|,;]|<[^>\n]*>)*)"
DOC_ROUTE = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(METHODS) + r")\s+" + PATH)
DOC_CURL = re.compile(r"\bcurl\b[^\n]*?-X\s*(" + "|".join(METHODS) + r")\b[^\n]*?https?://[^/\s`]+" + PATH)

ROUTER_CALL = re.compile(r'\brouter\.(get|post|post_model)\(\s*"([^"]+)"')
ROUTER_VAR = re.compile(r'\brouter\.(get|post|post_model)\(\s*([A-Za-z_][\w.]*)\s*,')
HELPER = re.compile(r'\bauto\s+(\w+)\s*=\s*\[[^\]]*\]\s*\(\s*const\s+char\s*\*\s*(\w+)')
LOOP = re.compile(r'\bfor\s*\([^;{]*:\s*(\w+)\s*\)')
ROUTE_BRACE = re.compile(r'\bRoute\s*\{\s*"([A-Z]+)"\s*,\s*"([^"]+)"')
CACHED_VIEW = re.compile(r'\bmount_cached_(?:text_)?view\(\s*router\s*,\s*"([^"]+)"')
FIELD_PATTERN = re.compile(r'\b(\w+)\.pattern\s*=\s*"([^"]+)"\s*;')
FIELD_METHOD = r'\b{var}\.method\s*=\s*(?:"([A-Z]+)"|(\w+))\s*;'
FOR_METHODS = r'for\s*\(\s*const\s+char\s*\*\s*{var}\s*:\s*\{{([^}}]*)\}}'
HANDLER = re.compile(r"\bHttpResponse\s+(get|post)\s*\(\s*const\s+HttpRequest\s*&")
COMPARED = re.compile(r'(?:==\s*"(/[^"]*)"|starts_with\(\s*"(/[^"]*)"\s*\)|"(/[^"]*)"\s*[,}])')
TABLE = re.compile(r"\bk(Gets|Posts)\s*\[\s*\]\s*=\s*\{([^}]*)\}")


def strip_comments(text):
    """Blanks C++ comments, keeping line breaks and string literals."""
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
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def source_files(folder):
    if not folder.is_dir():
        return []
    return [p for p in sorted(folder.rglob("*")) if p.suffix in SUFFIXES and p.is_file()]


def block_end(code, start):
    """The offset just past the brace block opening at or after start."""
    i = code.find("{", start)
    depth = 0
    while 0 <= i < len(code):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        elif code[i] == '"':
            i = code.find('"', i + 1)
            while i > 0 and code[i - 1] == "\\":
                i = code.find('"', i + 1)
            if i < 0:
                break
        i += 1
    return len(code)


def indirect_paths(code, at, argument):
    """The literal paths a router call with a variable path serves: the
    calls of the lambda it sits in (`auto view = [..](const char* path, ..)`,
    then `view("<path>", ..)`), or the entries (`{"<path>", ..}`) of the
    table the `for` loop around it runs over."""
    before = code[max(0, at - 400):at]
    helpers = [h for h in HELPER.finditer(before) if argument in (h.group(2), )]
    if helpers:
        name = helpers[-1].group(1)
        return re.findall(r"\b" + re.escape(name) + r'\(\s*"(/[^"]*)"', code[at:])
    loops = list(LOOP.finditer(before))
    if not loops:
        return []
    table = loops[-1].group(1)
    starts = list(re.finditer(r"\b" + re.escape(table) + r"\s*(?:\[\s*\]\s*=|=|\{)", code[:at]))
    if not starts:
        return []
    opening = code.find("{", starts[-1].start())
    body = code[opening:block_end(code, opening)]
    return re.findall(r'\{\s*"(/[^"]*)"', body)


def dashboard_routes(root):
    routes = set()
    for path in source_files(root / "src" / "dashboard"):
        code = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        for m in ROUTER_CALL.finditer(code):
            routes.add(("GET" if m.group(1) == "get" else "POST", m.group(2), False))
        for m in ROUTER_VAR.finditer(code):
            method = "GET" if m.group(1) == "get" else "POST"
            for path_literal in indirect_paths(code, m.start(), m.group(2)):
                routes.add((method, path_literal, False))
        for m in ROUTE_BRACE.finditer(code):
            routes.add((m.group(1), m.group(2), False))
        for m in CACHED_VIEW.finditer(code):
            routes.add(("GET", m.group(1), False))
        for m in FIELD_PATTERN.finditer(code):
            var, before = m.group(1), code[:m.start()]
            assigned = list(re.finditer(FIELD_METHOD.format(var=re.escape(var)), before))
            if not assigned:
                continue
            literal, name = assigned[-1].group(1), assigned[-1].group(2)
            if literal:
                routes.add((literal, m.group(2), False))
                continue
            loops = list(re.finditer(FOR_METHODS.format(var=re.escape(name)), before))
            if loops:
                for method in re.findall(r'"([A-Z]+)"', loops[-1].group(1)):
                    routes.add((method, m.group(2), False))
    return routes


def control_routes(root):
    routes = set()
    for path in source_files(root / "src" / "control"):
        code = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        for m in HANDLER.finditer(code):
            method = m.group(1).upper()
            body = code[m.end():block_end(code, m.end())]
            for c in COMPARED.finditer(body):
                if c.group(2):
                    routes.add((method, c.group(2), True))
                else:
                    routes.add((method, c.group(1) or c.group(3), False))
        for m in TABLE.finditer(code):
            method = "GET" if m.group(1) == "Gets" else "POST"
            for literal in re.findall(r'"(/[^"]*)"', m.group(2)):
                routes.add((method, literal, False))
    return routes


def is_placeholder(segment):
    return segment.startswith(("<", "{")) or segment in ("...", "..", "…") or "<" in segment


def fits(doc_path, pattern, prefix):
    if prefix:
        return doc_path.startswith(pattern) and len(doc_path) > len(pattern)
    want = doc_path.strip("/").split("/") if doc_path.strip("/") else []
    have = pattern.strip("/").split("/") if pattern.strip("/") else []
    for i, seg in enumerate(have):
        if re.fullmatch(r"\{\w+:path\}", seg):
            return len(want) > i
        if i >= len(want):
            return False
        if re.fullmatch(r"\{\w+\}", seg) or is_placeholder(want[i]):
            continue
        if seg != want[i]:
            return False
    return len(want) == len(have)


def served(method, doc_path, routes):
    method = "GET" if method == "HEAD" else method
    for m, pattern, prefix in routes:
        if m != method or re.match(r"/\{\w+:path\}", pattern):
            continue
        if fits(doc_path, pattern, prefix):
            return True
    return False


def doc_files(root):
    files = [root / "README.md"] if (root / "README.md").is_file() else []
    if (root / "docs").is_dir():
        files += sorted(p for p in (root / "docs").rglob("*.md") if p.is_file())
    return files


def code_pieces(text):
    """(line, text) of each code span and each code-block line."""
    pieces, fenced, previous_blank, in_block = [], False, True, False
    prose = []
    lines = text.splitlines()
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            prose.append("")
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        if fenced or (indented and (previous_blank or in_block)):
            pieces.append((number, line))
            prose.append("")
            in_block = True
        else:
            in_block = False
            prose.append(line)
        previous_blank = not line.strip()
    joined = "\n".join(prose)
    for m in re.finditer(r"(`+)(.+?)\1", joined, re.S):
        pieces.append((joined.count("\n", 0, m.start()) + 1, m.group(2)))
    return pieces


def documented_routes(path):
    found = []
    for line, piece in code_pieces(path.read_text(encoding="utf-8", errors="replace")):
        for pattern in (DOC_ROUTE, DOC_CURL):
            for m in pattern.finditer(piece):
                route_path = m.group(2).split("?", 1)[0].split("#", 1)[0]
                route_path = route_path.rstrip(".:")
                found.append((line + piece.count("\n", 0, m.start()), m.group(1), route_path))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    if not (root / "src").is_dir():
        print(f"no sources under {root / 'src'}", file=sys.stderr)
        return 2
    routes = dashboard_routes(root) | control_routes(root)
    missing, count = [], 0
    for path in doc_files(root):
        rel = path.relative_to(root).as_posix()
        for line, method, route_path in documented_routes(path):
            count += 1
            if not served(method, route_path, routes):
                missing.append(f"{rel}:{line}: {method} {route_path} is in no route table "
                               f"of the dashboard or the control server")
    for line in missing:
        print(line)
    if missing:
        print(f"{len(missing)} route(s) the documentation names that no server serves", file=sys.stderr)
        return 1
    print(f"docs: {count} routes named in README.md or docs/, each in a route table ({len(routes)} routes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
