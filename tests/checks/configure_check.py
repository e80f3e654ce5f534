#!/usr/bin/env python3
"""Fails when a second configure of a build folder makes its build do work.

The project is configured into a scratch folder, optionally built, then
configured again. Reported, each on a line starting with the project's path:
- a build step whose command changed (for example an include flag that moved);
- a generated file the second configure rewrote (a source that includes it
  would be compiled again), other than CMake's own bookkeeping;
- with --build, every step `ninja -n` still plans after the second configure.
The check exits 1 when anything was reported.

Without --build the project is only configured (the engine's tree: two
configures take seconds, a build takes an hour of CPU); with --build it is
built once, so the check sees what ninja itself would redo.

Usage: configure_check.py <project folder> [--build] [-D<var>=<value> ...]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

# Files CMake rewrites on every configure; no build step reads them.
BOOKKEEPING_NAMES = {
    "build.ninja", "rules.ninja", "CMakeCache.txt", "cmake.check_cache", "cmake.verify_globs",
    "compile_commands.json", "TargetDirectories.txt", "CTestTestfile.cmake", "cmake_install.cmake",
    "VerifyGlobs.cmake", "CMakeConfigureLog.yaml", "CMakeOutput.log", "CMakeError.log",
    ".ninja_log", ".ninja_deps",
}


def run(cmd, cwd=None):
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.stdout.write(done.stdout)
        raise SystemExit(f"{' '.join(cmd)}: exit code {done.returncode}")
    return done.stdout


def is_bookkeeping(rel):
    name = rel.name
    return name in BOOKKEEPING_NAMES or name.endswith("_include.cmake") or name.endswith("_tests.cmake")


def snapshot(build):
    times = {}
    for path in build.rglob("*"):
        if path.is_file():
            times[path.relative_to(build)] = path.stat().st_mtime_ns
    return times


def commands(build):
    return run(["ninja", "-C", str(build), "-t", "commands"]).splitlines()


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    project = pathlib.Path(argv[1]).resolve()
    build_it = "--build" in argv[2:]
    defines = [a for a in argv[2:] if a.startswith("-D")]
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="configure_check_"))
    problems = []
    try:
        build = scratch / "build"
        configure = ["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja", *defines]
        run(configure)
        if build_it:
            run(["cmake", "--build", str(build)])
        before_commands = commands(build)
        before_times = snapshot(build)
        run(["cmake", "-S", str(project), "-B", str(build)])
        after_commands = commands(build)
        after_times = snapshot(build)

        old = set(before_commands)
        for line in after_commands:
            if line not in old:
                problems.append(f"{project}: a step's command changed on the second configure: {line}")
        for rel, stamp in sorted(after_times.items()):
            if rel in before_times and before_times[rel] != stamp and not is_bookkeeping(rel):
                problems.append(f"{project}: the second configure rewrote {rel.as_posix()}")
        if build_it:
            planned = run(["ninja", "-C", str(build), "-n"])
            if "no work to do" not in planned:
                for line in planned.splitlines():
                    if line.startswith("["):
                        problems.append(f"{project}: built again after the second configure: {line}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{project}: two configures, same build" + (" (nothing to do)" if build_it else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
