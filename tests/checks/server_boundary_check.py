#!/usr/bin/env python3
"""Fails when the dashboard's transport boundary is crossed.

Two rules keep the dashboard cheap to compile and its views apart from the
server:
  - only the transport's units (src/dashboard/server/http_transport.cpp,
    ws_session.cpp and their shared http_transport_impl.hpp) include
    Boost.Beast (`#include <boost/beast...>`), anywhere under src/;
  - no file under src/dashboard/status/ includes a header of
    src/dashboard/server/.

Each breach is reported as <file>:<line>: <what>, and the check exits 1.

Usage: server_boundary_check.py <source root>
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
TRANSPORT = "src/dashboard/server/http_transport.cpp"
TRANSPORT_UNITS = {
    TRANSPORT,
    "src/dashboard/server/ws_session.cpp",
    "src/dashboard/server/http_transport_impl.hpp",
}
BEAST = re.compile(r'^\s*#\s*include\s*[<"]boost/beast', re.M)
SERVER = re.compile(r'^\s*#\s*include\s*"dashboard/server/', re.M)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    src = root / "src"
    if not src.is_dir():
        print(f"no source folder {src}", file=sys.stderr)
        return 2
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        if rel not in TRANSPORT_UNITS:
            for m in BEAST.finditer(text):
                found.append(f"{rel}:{line_of(text, m.start())}: includes Beast outside {TRANSPORT}")
        if rel.startswith("src/dashboard/status/"):
            for m in SERVER.finditer(text):
                found.append(f"{rel}:{line_of(text, m.start())}: a status view includes dashboard/server/")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) across the dashboard's transport boundary", file=sys.stderr)
        return 1
    print("server boundary: Beast only in the transport, status views apart from the server")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
