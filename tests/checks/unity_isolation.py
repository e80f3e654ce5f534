#!/usr/bin/env python3
"""Keeps library sources safe to compile several at a time as one unit.

A unit puts the sources of one area one after the other, so what a source
declares for itself alone (its anonymous namespace, `static` functions, a
`using` at namespace scope, a macro) is seen by the sources after it. A name
defined privately by two sources of one area, or privately by one source and
publicly by a header of the area, could then be taken for the other without
any error. This check fails on:

  - a file-private name (anonymous namespace, `static` at namespace scope,
    namespace-scope using-declaration or alias) defined by two sources of
    one unit group, or also declared at namespace scope in a header of it;
  - a `using namespace` at namespace scope in a source;
  - a macro a source defines and does not undefine by its end;
  - in a test program's file, a declaration or using-directive outside the
    file's own namespace, PELMORA_UNITY_ID.

Usage: unity_isolation.py <repository root>; prints one line per finding.
"""

import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert",
    "operator", "noexcept", "throw", "new", "delete", "const", "constexpr", "static", "inline",
    "extern", "template", "typename", "struct", "class", "enum", "union", "namespace", "using",
    "friend", "virtual", "explicit", "auto", "void", "int", "double", "bool", "char", "long",
    "unsigned", "signed", "short", "float", "consteval", "constinit", "thread_local", "mutable",
    "volatile", "override", "final", "default", "typedef", "requires", "concept", "co_await",
}


def strip_code(text):
    """Blanks comments and the contents of string and character literals,
    keeping line breaks, so braces inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def declared_name(head):
    """The name a namespace-scope declaration head defines, or None."""
    head = " ".join(head.split())
    if not head or head.startswith("#"):
        return None
    head = re.sub(r"^template\s*<.*?>\s*", "", head)
    m = re.match(r"^(?:typedef\s.*\s)(\w+)$", head)
    if m:
        return m.group(1)
    m = re.match(r"^using\s+(\w+)\s*=", head)
    if m:
        return m.group(1)
    m = re.match(r"^using\s+(?:typename\s+)?[\w:]*::(\w+)$", head)
    if m:
        return m.group(1)
    m = re.match(r"^(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[.*?\]\]\s*)?(\w+)", head)
    if m:
        return m.group(1)
    paren = head.find("(")
    if paren >= 0:
        before = head[:paren].rstrip()
        if re.search(r"operator\W*$", before) or "operator" in before.split()[-1:]:
            return None
        m = re.search(r"([\w:~]+)$", before)
        if not m or "::" in m.group(1):
            return None
        name = m.group(1)
        return None if name in KEYWORDS else name
    m = re.search(r"(\w+)\s*(?:=|\{|\[|$)", head)
    if m and m.group(1) not in KEYWORDS:
        return m.group(1)
    return None


def scan(path):
    """Namespace-scope declarations of a file: (private names, public names,
    using-directives, macros left defined)."""
    raw = open(path, encoding="utf-8", errors="replace").read()
    defines = {}
    for m in re.finditer(r"^\s*#\s*(define|undef)\s+(\w+)", raw, re.M):
        if m.group(1) == "define":
            defines[m.group(2)] = raw.count("\n", 0, m.start()) + 1
        else:
            defines.pop(m.group(2), None)
    text = strip_code(raw)
    text = re.sub(r"^\s*#.*(?:\\\n.*)*$", "", text, flags=re.M)  # preprocessor lines
    private, public, directives, outside = {}, {}, [], []
    stack = []  # entries: ("ns", anonymous?, name) or ("block",)
    head_start = 0
    i, n = 0, len(text)
    paren = 0
    while i < n:
        c = text[i]
        if c in "([":
            paren += 1
        elif c in ")]":
            paren -= 1
        elif c == "{" and paren == 0:
            at_ns_scope = all(e[0] == "ns" for e in stack)
            head = text[head_start:i]
            m = re.search(r"namespace\s*([\w:]*)\s*$", head)
            if at_ns_scope and m and re.match(r"^\s*(?:inline\s+)?namespace\s*[\w:]*\s*$", head):
                stack.append(("ns", m.group(1) == "", m.group(1)))
            else:
                if at_ns_scope:
                    record(head, stack, private, public, directives, outside, text, head_start)
                stack.append(("block",))
                # Skip the block: braces inside bodies do not matter here.
                depth = 1
                j = i + 1
                while j < n and depth:
                    if text[j] == "{":
                        depth += 1
                    elif text[j] == "}":
                        depth -= 1
                    j += 1
                stack.pop()
                # A declaration that goes on after its braces (`struct X {..} x;`,
                # `int v{1};`) ends at its semicolon.
                k = j
                while k < n and text[k] in " \t\n":
                    k += 1
                if k < n and text[k] == ";":
                    j = k + 1
                i = j
                head_start = i
                continue
            head_start = i + 1
        elif c == "}" and paren == 0:
            if stack:
                stack.pop()
            head_start = i + 1
        elif c == ";" and paren == 0:
            if all(e[0] == "ns" for e in stack):
                record(text[head_start:i], stack, private, public, directives, outside, text, head_start)
            head_start = i + 1
        i += 1
    return private, public, directives, defines, outside


def record(head, stack, private, public, directives, outside, text, pos):
    lead = len(head) - len(head.lstrip())
    line = text.count("\n", 0, pos + lead) + 1
    h = " ".join(head.split())
    if not h:
        return
    if not any(e[0] == "ns" and e[2] == "PELMORA_UNITY_ID" for e in stack):
        outside.append((h[:60], line))
    if re.match(r"^using\s+namespace\b", h):
        directives.append((h, line))
        return
    if re.match(r"^(?:extern\s+template|template\s+(?:class|struct)\s|namespace\s+\w+\s*=)", h):
        return
    name = declared_name(h)
    if not name:
        return
    anonymous = any(e[0] == "ns" and e[1] for e in stack)
    is_static = bool(re.match(r"^(?:\[\[.*?\]\]\s*)?static\b", h))
    is_using = h.startswith("using ")
    if anonymous or is_static or is_using:
        private.setdefault(name, line)
    else:
        public.setdefault(name, line)


def groups(root):
    """Unit groups: each library area, the application and the advisor stand-in."""
    out = []
    src = os.path.join(root, "src")
    for area in sorted(os.listdir(src)):
        d = os.path.join(src, area)
        if os.path.isdir(d):
            out.append((area, d))
    adv = os.path.join(root, "tools", "advisor-sim")
    if os.path.isdir(adv):
        out.append(("advisor-sim", adv))
    return out


def files_of(folder, ext):
    for base, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(ext):
                yield os.path.join(base, name)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    findings = []
    for area, folder in groups(root):
        header_names = {}
        for h in files_of(folder, ".hpp"):
            priv, pub, _, _, _ = scan(h)
            for name in list(pub) + list(priv):
                header_names.setdefault(name, os.path.relpath(h, root))
        owners = {}
        for src in files_of(folder, ".cpp"):
            rel = os.path.relpath(src, root)
            priv, _, directives, defines, _ = scan(src)
            for d, line in directives:
                findings.append(f"{rel}:{line}: '{d}' at namespace scope reaches the sources compiled after it")
            for macro, line in defines.items():
                findings.append(f"{rel}:{line}: macro {macro} stays defined for the sources compiled after it")
            for name, line in priv.items():
                if name in header_names:
                    findings.append(f"{rel}:{line}: private '{name}' is also declared in {header_names[name]}")
                if name in owners and owners[name][0] != rel:
                    findings.append(f"{rel}:{line}: private '{name}' is also defined in {owners[name][0]}:{owners[name][1]}")
                owners.setdefault(name, (rel, line))
    tests = os.path.join(root, "tests")
    for area in sorted(os.listdir(tests)):
        folder = os.path.join(tests, area)
        if not os.path.isdir(folder) or area in ("support", "checks"):
            continue
        for src in files_of(folder, ".cpp"):
            rel = os.path.relpath(src, root)
            _, _, _, defines, outside = scan(src)
            for macro, line in defines.items():
                findings.append(f"{rel}:{line}: macro {macro} stays defined for the files compiled after it")
            for what, line in outside:
                findings.append(f"{rel}:{line}: '{what}' lies outside namespace PELMORA_UNITY_ID")
    for f in findings:
        print(f)
    print(f"unity isolation: {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
