#!/usr/bin/env python3
"""Runs one benchmark program in its short mode and fails when it does.

    run_short.py <program> [extra arguments]

The program runs with PELMORA_BENCH_SHORT=1 and a minimal time per case
(cases that fix their iterations take the short count of bench_short.hpp),
writing its results as JSON. The run fails when the program exits with
anything but 0, when it ran no case, or when any case reported an error
(SkipWithError): a benchmark is code, and one that no longer runs, or no
longer does what its name says, must show in CI. Nothing is measured here.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print("usage: run_short.py <program> [arguments]", file=sys.stderr)
        return 2
    program, extra = argv[1], argv[2:]
    env = dict(os.environ, PELMORA_BENCH_SHORT="1")
    with tempfile.TemporaryDirectory(prefix="bench_short_") as tmp:
        out = os.path.join(tmp, "results.json")
        cmd = [program, "--benchmark_min_time=0.001", f"--benchmark_out={out}",
               "--benchmark_out_format=json", *extra]
        print("+", " ".join(cmd), flush=True)
        # In a process group of its own: whatever it started and left running
        # (a stand-in program it could not stop because it crashed) is ended
        # with it, and does not hold this run's output open.
        proc = subprocess.Popen(cmd, env=env, cwd=tmp, start_new_session=True)
        rc = proc.wait()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        failures = []
        if rc != 0:
            failures.append(f"{os.path.basename(program)} exited with {rc}")
        try:
            with open(out, encoding="utf-8") as f:
                runs = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            runs = []
            failures.append(f"no results were written: {e}")
        if not runs and rc == 0:
            failures.append("no case ran")
        for run in runs:
            if run.get("error_occurred"):
                failures.append(f"{run.get('name')}: {run.get('error_message', '(no message)')}")
    for f in failures:
        print("bench_short: " + f, file=sys.stderr)
    if not failures:
        print(f"bench_short: {len(runs)} cases ran without an error")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
