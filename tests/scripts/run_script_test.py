#!/usr/bin/env python3
"""./scripts/run ends what it started.

The script runs from a copy of the tree whose install-deps and cmake do
nothing, on the build folder given (BUILD_DIR), so nothing is installed or
rebuilt. A stand-in daemon (a shell whose command line carries
--daemon-pipeline, named in logs/gold_trader.pid as the dashboard names the
daemon it starts) plays the daemon the dashboard started; the dashboard sees
it running and starts no other.

Cases:
  - paper terminal, Ctrl+C (SIGINT to the script's process group): the daemon
    is stopped as the Stop button stops it (manual-stop marker, SIGTERM), the
    script waits for it, and its last lines name the daemon and the paper
    terminal as stopped;
  - paper terminal, SIGTERM to the script alone: the same;
  - a configured terminal (EA_BRIDGE_FILES_DIR), Ctrl+C: the daemon keeps
    running, no marker, and the last line says so and how to stop it.

usage: run_script_test.py <source tree> <build folder>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE, BUILD = (os.path.realpath(a) for a in sys.argv[1:3])
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return not any(line.startswith("State:") and "Z" in line.split()[1] for line in f)
    except OSError:
        return False


def dashboard_ready(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ws/status", timeout=2) as r:
            return r.status == 200
    except Exception:
        return False


def make_tree(root):
    """A copy of scripts/run beside an install-deps and a cmake that do nothing."""
    tree = os.path.join(root, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy2(os.path.join(SOURCE, "scripts", "run"), os.path.join(tree, "scripts", "run"))
    os.symlink(os.path.join(SOURCE, "tools"), os.path.join(tree, "tools"))
    stubs = os.path.join(root, "stubs")
    os.makedirs(stubs)
    for path in (os.path.join(tree, "scripts", "install-deps"), os.path.join(stubs, "cmake")):
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    return tree, stubs


def run_case(name, paper, stop_signal):
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    daemon = None
    script = None
    try:
        tree, stubs = make_tree(root)
        app = os.path.join(root, "app")
        logs = os.path.join(app, "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        env = {
            "PATH": stubs + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "PELMORA_APP_DIR": app,
            "BUILD_DIR": BUILD,
            "GUI_HOST": "127.0.0.1",
            "GUI_PORT": str(port),
            "PMR_DIAG_MODELS_BASE_URL": "http://127.0.0.1:9",
        }
        if not paper:
            terminal = os.path.join(root, "terminal", "Files")
            os.makedirs(terminal)
            env["EA_BRIDGE_FILES_DIR"] = terminal
        # The daemon stand-in, in a session of its own as the dashboard starts it.
        daemon = subprocess.Popen(
            ["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done", "PelmoraEngine", "--auto",
             "--daemon-pipeline"], start_new_session=True)
        with open(os.path.join(logs, "gold_trader.pid"), "w") as f:
            f.write(str(daemon.pid))

        out_path = os.path.join(root, "run.out")
        with open(out_path, "w") as out:
            script = subprocess.Popen([os.path.join(tree, "scripts", "run")], cwd=root, env=env, stdout=out,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        check(wait_until(lambda: dashboard_ready(port) or script.poll() is not None, 60)
              and script.poll() is None, f"{name}: the dashboard answers")
        if paper:
            check(wait_until(lambda: os.path.exists(os.path.join(root, "bridge", "Files", "pelmora", "bridge",
                                                                 "terminal_status.json")), 30),
                  f"{name}: the paper terminal publishes its status")
        if stop_signal == signal.SIGINT:
            os.killpg(script.pid, signal.SIGINT)  # Ctrl+C reaches the terminal's foreground group
        else:
            script.send_signal(signal.SIGTERM)
        try:
            script.wait(timeout=90)
        except subprocess.TimeoutExpired:
            check(False, f"{name}: the script ends")
        output = open(out_path, encoding="utf-8", errors="replace").read()
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        last = lines[-2:] if paper else lines[-1:]
        marker = os.path.join(logs, ".daemon_manual_stop.json")
        if paper:
            check(not alive(daemon.pid), f"{name}: the daemon is stopped when the script ends\n{output}")
            check(os.path.exists(marker), f"{name}: the manual-stop marker is written")
            check(len(last) == 2 and last[0] == f"stopped: trading daemon (pid {daemon.pid})"
                  and last[1].startswith("stopped: paper terminal (advisor-sim pid "),
                  f"{name}: the last lines name what was stopped: {last}")
        else:
            check(alive(daemon.pid), f"{name}: the daemon keeps running")
            check(not os.path.exists(marker), f"{name}: no manual-stop marker")
            check(bool(last) and last[0].startswith(f"trading daemon keeps running (pid {daemon.pid}")
                  and f"kill -TERM {daemon.pid}" in last[0] and "Stop button" in last[0],
                  f"{name}: the last line says the daemon keeps running and how to stop it: {last}")
    finally:
        for proc in (script, daemon):
            if proc is not None and proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    run_case("paper terminal, Ctrl+C", True, signal.SIGINT)
    run_case("paper terminal, SIGTERM", True, signal.SIGTERM)
    run_case("configured terminal, Ctrl+C", False, signal.SIGINT)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("scripts/run ends what it started")
    return 0


if __name__ == "__main__":
    sys.exit(main())
