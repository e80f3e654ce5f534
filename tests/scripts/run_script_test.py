#!/usr/bin/env python3
"""./scripts/run ends what it started, and a second run finds what the first left.

The script runs from a copy of the tree whose install-deps and cmake do
nothing, on the build folder given (BUILD_DIR), so nothing is installed or
rebuilt. A stand-in daemon (a shell whose command line carries
--daemon-pipeline, named in logs/gold_trader.pid as the dashboard names the
daemon it starts) plays the daemon the dashboard started; the dashboard sees
it running and starts no other.

Cases:
  - paper terminal, Ctrl+C (SIGINT to the script's process group): the daemon
    is stopped as the Stop button stops it (manual-stop marker, SIGTERM), the
    stop and its cause are in logs/engine_lifecycle.ndjson, the script waits
    for it, and its last lines name the daemon and the paper terminal as
    stopped;
  - paper terminal, SIGTERM to the script alone: the same;
  - a configured terminal (EA_BRIDGE_FILES_DIR), Ctrl+C: the daemon keeps
    running, no marker, and the last line says so and how to stop it;
  - Ctrl+C, then a second run at once: it starts its own stand-in (the old
    status file looks fresh, but no process serves the folder), the first
    run's stop is undone and the dashboard starts the daemon, and its Ctrl+C
    leaves no process of the folder and no shell error;
  - a stop made by hand stays, said in one line with how to start;
  - a second run while the first lives names the first's address and exits;
  - `--version` prints the engine's version and starts nothing (no stand-in,
    no dashboard, no status file).
Every run's banner shows the port in use (GUI_PORT).

usage: run_script_test.py <source tree> <build folder>
"""
import json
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


def make_env(root, port, paper):
    env = {
        "PATH": os.path.join(root, "stubs") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "PELMORA_APP_DIR": os.path.join(root, "app"),
        "BUILD_DIR": BUILD,
        "GUI_HOST": "127.0.0.1",
        "GUI_PORT": str(port),
        "PMR_DIAG_MODELS_BASE_URL": "http://127.0.0.1:9",
    }
    if not paper:
        terminal = os.path.join(root, "terminal", "Files")
        os.makedirs(terminal, exist_ok=True)
        env["EA_BRIDGE_FILES_DIR"] = terminal
    return env


def start_run(tree, root, env, tag):
    out_path = os.path.join(root, f"{tag}.out")
    with open(out_path, "w") as out:
        script = subprocess.Popen([os.path.join(tree, "scripts", "run")], cwd=root, env=env, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    return script, out_path


def stand_in_daemon(logs):
    """The daemon stand-in, in a session of its own as the dashboard starts it."""
    daemon = subprocess.Popen(
        ["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done", "PelmoraEngine", "--auto",
         "--daemon-pipeline"], start_new_session=True)
    with open(os.path.join(logs, "gold_trader.pid"), "w") as f:
        f.write(str(daemon.pid))
    return daemon


def status_file(root):
    return os.path.join(root, "bridge", "Files", "pelmora", "bridge", "terminal_status.json")


def advisor_sims(root):
    """Live advisor-sim processes serving this root's terminal folder."""
    files = os.path.realpath(os.path.join(root, "bridge", "Files"))
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if args and os.path.basename(args[0]) == "advisor-sim" and alive(int(pid)) and any(
                os.path.realpath(a) == files for a in args):
            found.append(int(pid))
    return found


def processes_of(app):
    """Live processes whose environment names this application folder."""
    found = []
    needle = ("PELMORA_APP_DIR=" + app).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                names = f.read().split(b"\0")
        except OSError:
            continue
        if needle in names and alive(int(pid)):
            found.append(int(pid))
    return found


def ended(script, what):
    try:
        script.wait(timeout=90)
    except subprocess.TimeoutExpired:
        check(False, f"{what}: the script ends")


def read(path):
    try:
        return open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return ""


def journal(path):
    """The records of a JSON-lines journal (none when it is missing)."""
    out = []
    for line in read(path).splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if isinstance(rec, dict):
            out.append(rec)
    return out


def kill_all(*procs):
    for proc in procs:
        if proc is not None and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()


def run_case(name, paper, stop_signal):
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    daemon = None
    script = None
    try:
        tree, _ = make_tree(root)
        app = os.path.join(root, "app")
        logs = os.path.join(app, "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        env = make_env(root, port, paper)
        daemon = stand_in_daemon(logs)
        script, out_path = start_run(tree, root, env, "run")
        check(wait_until(lambda: dashboard_ready(port) or script.poll() is not None, 60)
              and script.poll() is None, f"{name}: the dashboard answers")
        if paper:
            check(wait_until(lambda: os.path.exists(status_file(root)), 30),
                  f"{name}: the paper terminal publishes its status")
        if stop_signal == signal.SIGINT:
            os.killpg(script.pid, signal.SIGINT)  # Ctrl+C reaches the terminal's foreground group
        else:
            script.send_signal(signal.SIGTERM)
        ended(script, name)
        output = read(out_path)
        check(f"Dashboard: http://127.0.0.1:{port}" in output, f"{name}: the banner shows the port in use\n{output}")
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        last = lines[-2:] if paper else lines[-1:]
        marker = os.path.join(logs, ".daemon_manual_stop.json")
        if paper:
            check(not alive(daemon.pid), f"{name}: the daemon is stopped when the script ends\n{output}")
            check(os.path.exists(marker), f"{name}: the manual-stop marker is written")
            check(len(last) == 2 and last[0] == f"stopped: trading daemon (pid {daemon.pid})"
                  and last[1].startswith("stopped: paper terminal (advisor-sim pid "),
                  f"{name}: the last lines name what was stopped: {last}")
            # The stop is in the lifecycle journal beside the dashboard's
            # starts and stops, with its cause.
            cause = "Ctrl+C" if stop_signal == signal.SIGINT else "SIGTERM"
            stops = [rec for rec in journal(os.path.join(logs, "engine_lifecycle.ndjson")) if rec.get("event") == "stop"]
            check(len(stops) == 1 and stops[0].get("detail") == f"scripts/run: {cause}, pid={daemon.pid}"
                  and isinstance(stops[0].get("ts"), float) and stops[0].get("iso"),
                  f"{name}: the lifecycle journal holds the stop and its cause: {stops}")
        else:
            check(alive(daemon.pid), f"{name}: the daemon keeps running")
            check(not os.path.exists(marker), f"{name}: no manual-stop marker")
            check(bool(last) and last[0].startswith(f"trading daemon keeps running (pid {daemon.pid}")
                  and f"kill -TERM {daemon.pid}" in last[0] and "Stop button" in last[0],
                  f"{name}: the last line says the daemon keeps running and how to stop it: {last}")
    finally:
        kill_all(script, daemon)
        shutil.rmtree(root, ignore_errors=True)


def case_again_at_once():
    """Ctrl+C, then ./scripts/run again at once: the old stand-in's status
    file still looks fresh, yet the second run starts its own stand-in (no
    process serves the folder any more), and the stop the first run's Ctrl+C
    made is undone, so its dashboard starts the daemon again. Its Ctrl+C
    leaves no process of the folder behind and prints no shell error."""
    name = "Ctrl+C, then again at once"
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    daemon = first = second = None
    try:
        tree, _ = make_tree(root)
        app = os.path.join(root, "app")
        logs = os.path.join(app, "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        env = make_env(root, port, True)
        daemon = stand_in_daemon(logs)
        first, first_out = start_run(tree, root, env, "first")
        check(wait_until(lambda: dashboard_ready(port), 60) and wait_until(lambda: advisor_sims(root), 30),
              f"{name}: the first run answers with its stand-in")
        first_sims = advisor_sims(root)
        os.killpg(first.pid, signal.SIGINT)
        ended(first, f"{name}: first run")
        marker = os.path.join(logs, ".daemon_manual_stop.json")
        check(os.path.exists(marker), f"{name}: the first run's Ctrl+C leaves its stop marker")
        check(os.path.exists(status_file(root)), f"{name}: the old status file is still there")

        second, second_out = start_run(tree, root, env, "second")
        check(wait_until(lambda: dashboard_ready(port) or second.poll() is not None, 60) and second.poll() is None,
              f"{name}: the second run answers\n{read(second_out)}")
        sims = advisor_sims(root)
        check(bool(sims) and not set(sims) & set(first_sims),
              f"{name}: the second run starts its own stand-in: {sims} (first {first_sims})")
        check("paper terminal: simulated advisor" in read(second_out),
              f"{name}: the second run says it plays the terminal\n{read(second_out)}")
        trace = os.path.join(logs, "spawn_trace.log")
        check(wait_until(lambda: "called from: ensure_daemon_running" in read(trace), 30),
              f"{name}: the dashboard starts the daemon again\n{read(trace)}")
        check(not os.path.exists(marker) or "scripts/run" not in read(marker),
              f"{name}: the run's own stop marker is gone")
        # The start has finished (a daemon runs, or the dashboard refused it)
        # before the second Ctrl+C.
        wait_until(lambda: os.path.exists(os.path.join(logs, "gold_trader.pid"))
                   or "startup_gate" in read(os.path.join(logs, "system_messages.ndjson")), 30)
        os.killpg(second.pid, signal.SIGINT)
        ended(second, f"{name}: second run")
        output = read(second_out)
        check("No such file or directory" not in output and "scripts/run: line" not in output,
              f"{name}: no shell error\n{output}")
        check(wait_until(lambda: not processes_of(app), 30), f"{name}: no process of the folder left: "
              f"{processes_of(app)}\n{output}")
    finally:
        kill_all(first, second, daemon)
        for pid in processes_of(os.path.join(root, "app")) + advisor_sims(root):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)


def case_stopped_by_hand():
    """A stop made by hand stays: the run says so in one line with how to
    start the daemon, the dashboard does not start it, and Ctrl+C of the run
    (no daemon ever started) prints no shell error."""
    name = "stopped by hand"
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    script = None
    try:
        tree, _ = make_tree(root)
        logs = os.path.join(root, "app", "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        marker = os.path.join(logs, ".daemon_manual_stop.json")
        with open(marker, "w") as f:
            f.write('{"manual_stop": true, "ts": 1765000000.5}')
        script, out_path = start_run(tree, root, make_env(root, port, True), "run")
        check(wait_until(lambda: dashboard_ready(port) or script.poll() is not None, 60) and script.poll() is None,
              f"{name}: the dashboard answers")
        lines = [line.strip() for line in read(out_path).splitlines()]
        said = [line for line in lines if line.startswith("trading daemon: stopped by hand")]
        check(len(said) == 1 and f"curl -X POST http://127.0.0.1:{port}/api/start" in said[0],
              f"{name}: one line says the daemon stays stopped and how to start it: {lines}")
        wait_until(lambda: os.path.exists(os.path.join(logs, "startup_trace.log")), 10)
        check(os.path.exists(marker), f"{name}: the marker stays")
        check("ensure_daemon_running" not in read(os.path.join(logs, "spawn_trace.log")),
              f"{name}: the dashboard does not start the daemon")
        os.killpg(script.pid, signal.SIGINT)
        ended(script, name)
        output = read(out_path)
        check("No such file or directory" not in output, f"{name}: no shell error\n{output}")
        last = [line.strip() for line in output.splitlines() if line.strip()][-2:]
        check(len(last) == 2 and last[0] == "trading daemon: not running"
              and last[1].startswith("stopped: paper terminal (advisor-sim pid "),
              f"{name}: the last lines say what there was to stop: {last}")
    finally:
        kill_all(script)
        shutil.rmtree(root, ignore_errors=True)


def case_second_run_while_the_first_lives():
    """A second ./scripts/run while the first lives says the first is live at
    its address and exits; the first run and what it started go on."""
    name = "second run while the first lives"
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    daemon = first = second = None
    try:
        tree, _ = make_tree(root)
        logs = os.path.join(root, "app", "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        daemon = stand_in_daemon(logs)
        first, _ = start_run(tree, root, make_env(root, port, True), "first")
        check(wait_until(lambda: dashboard_ready(port), 60) and wait_until(lambda: advisor_sims(root), 30),
              f"{name}: the first run answers with its stand-in")
        sims = advisor_sims(root)
        other_port = free_port()
        second, second_out = start_run(tree, root, make_env(root, other_port, True), "second")
        try:
            code = second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        output = read(second_out)
        check(code == 0, f"{name}: the second run exits 0: {code}\n{output}")
        check(f"its dashboard is live at http://127.0.0.1:{port} (pid " in output,
              f"{name}: it names the first run's address\n{output}")
        check("kill -TERM" not in output and "stopped:" not in output, f"{name}: it stops nothing\n{output}")
        check(first.poll() is None and alive(daemon.pid) and advisor_sims(root) == sims,
              f"{name}: the first run, its daemon and its stand-in go on")
        os.killpg(first.pid, signal.SIGINT)
        ended(first, f"{name}: first run")
    finally:
        kill_all(first, second, daemon)
        shutil.rmtree(root, ignore_errors=True)


def case_version_starts_nothing():
    """./scripts/run --version prints the version line and starts no paper terminal."""
    name = "--version"
    print(f"== {name}")
    root = tempfile.mkdtemp(prefix="pelmora-run-script-")
    script = None
    try:
        tree, _ = make_tree(root)
        os.makedirs(os.path.join(root, "home"))
        port = free_port()
        env = make_env(root, port, True)
        out_path = os.path.join(root, "version.out")
        with open(out_path, "w") as out:
            script = subprocess.Popen([os.path.join(tree, "scripts", "run"), "--version"], cwd=root, env=env,
                                      stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      start_new_session=True)
        try:
            code = script.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        output = read(out_path)
        lines = [line for line in output.splitlines() if line.strip()]
        check(code == 0 and len(lines) == 1 and lines[0].startswith("PelmoraEngine "),
              f"{name}: one version line, exit 0: {code}\n{output}")
        check("paper terminal" not in output and not advisor_sims(root) and not os.path.exists(status_file(root)),
              f"{name}: no paper terminal is started\n{output}")
        check(not dashboard_ready(port), f"{name}: no dashboard answers")
    finally:
        kill_all(script)
        shutil.rmtree(root, ignore_errors=True)


def main():
    case_version_starts_nothing()
    run_case("paper terminal, Ctrl+C", True, signal.SIGINT)
    run_case("paper terminal, SIGTERM", True, signal.SIGTERM)
    run_case("configured terminal, Ctrl+C", False, signal.SIGINT)
    case_again_at_once()
    case_stopped_by_hand()
    case_second_run_while_the_first_lives()
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("scripts/run ends what it started")
    return 0


if __name__ == "__main__":
    sys.exit(main())
