#!/usr/bin/env python3
"""The dashboard's pages in headless Chromium against the built engine.

Starts the built PelmoraEngine on a free loopback port in a fresh folder
(own HOME, PELMORA_APP_DIR), loads the main page, the settings page and the
operations console, drives Start and Stop, and checks that no console error
appears and no request leaves 127.0.0.1. Screenshots go to the output folder.
Chromium, chromium-driver and python3-selenium come from scripts/install-deps;
a missing one fails the test.

usage: dashboard_pages.py <PelmoraEngine> <screenshot folder>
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

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return json.loads(r.read().decode("utf-8"))


def wait_http(port, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            get_json(port, "/ws/status")
            return True
        except OSError:
            time.sleep(0.2)
    return False


def find_tool(*names):
    for n in names:
        p = shutil.which(n) or (n if os.path.exists(n) else None)
        if p:
            return p
    raise SystemExit(f"FAIL: none of {names} found; run scripts/install-deps")


def make_driver(profile):
    opts = Options()
    opts.binary_location = find_tool("chromium", "/usr/bin/chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--no-first-run", "--window-size=1280,900",
                f"--user-data-dir={profile}"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=find_tool("chromedriver", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=opts)


def request_hosts(driver):
    hosts = set()
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            url = msg["params"]["request"]["url"]
            if url.startswith(("http://", "https://", "ws://", "wss://")):
                hosts.add(url.split("/")[2].rsplit(":", 1)[0])
    return hosts


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def field(driver, name):
    return driver.find_element(By.CSS_SELECTOR, f'[data-pelmora-field="{name}"]')


def check_decision_hall(driver, base, app_dir, shots, check):
    """The decision hall shows the decision log as sentences in the system pane
    and the blackboard's messages in the mailbox feed."""
    logs = os.path.join(app_dir, "logs")
    os.makedirs(logs, exist_ok=True)
    envelope = {
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "signal": {"action": "OPEN", "side": "BUY", "strategy_id": "trend_a", "trace": {"confidence": 0.42}},
        "execution_report": {"status": "REJECTED", "reason": "LOW_CONFIDENCE",
                             "open_guard": {"allow_open": False, "active_side": "SELL"}},
    }
    with open(os.path.join(logs, "runtime.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps(envelope, ensure_ascii=False) + "\n")
    now = int(time.time())
    board = {"Risk_Commissar": {"_logs": [{"ts": now, "text": "Execution rejected: hall check"}]}}
    with open(os.path.join(app_dir, "blackboard_state.json"), "w", encoding="utf-8") as f:
        json.dump(board, f, ensure_ascii=False)

    driver.get(base + "/")
    driver.find_element(By.CSS_SELECTOR, 'a[href="/dashboard/hall"]').click()
    wait = WebDriverWait(driver, 20)
    pane = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-pane="system"][data-pelmora-state="ready"]'))
    wait.until(lambda d: "当前已有做空持仓在场" in pane.text)
    check("[PipelineGuard]" in pane.text, "the system pane shows the guard sentence")
    daemon = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-pane="daemon"][data-pelmora-state="ready"]'))
    check(daemon.text.strip() != "", "the daemon pane shows a line")
    feed = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-mailbox][data-pelmora-state="ready"]'))
    wait.until(lambda d: "Execution rejected: hall check" in feed.text)
    check("Risk_Commissar" in feed.text, "the mailbox names the sender")
    driver.save_screenshot(os.path.join(shots, "hall.png"))


def main():
    engine, shots = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="pelmora-browser-")
    for sub in ("app", "home", "profile"):
        os.makedirs(os.path.join(root, sub))
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "PELMORA_APP_DIR": os.path.join(root, "app"),
        "GUI_HOST": "127.0.0.1",
        "GUI_PORT": str(port),
        "PMR_DIAG_MODELS_BASE_URL": "http://127.0.0.1:9",
    }
    log = open(os.path.join(root, "engine.log"), "wb")
    proc = subprocess.Popen([engine], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    driver = None
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, flush=True)

    try:
        if not wait_http(port):
            raise SystemExit("FAIL: the engine did not answer on its port")
        driver = make_driver(os.path.join(root, "profile"))
        wait = WebDriverWait(driver, 20)
        base = f"http://127.0.0.1:{port}"

        driver.get(base + "/")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-page="main"]').is_displayed())
        daemon = wait.until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") != "unknown" and field(d, "daemon"))
        check(daemon.get_attribute("data-pelmora-daemon") in ("running", "stopped"), "the daemon state is shown")
        wait.until(lambda d: field(d, "terminal").get_attribute("data-pelmora-terminal") != "unknown")
        check(field(driver, "terminal").get_attribute("data-pelmora-terminal") == "offline",
              "without a terminal the page shows it offline")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-ws]").get_attribute("data-pelmora-ws") == "open")
        driver.save_screenshot(os.path.join(shots, "main.png"))

        # Stop (confirmed) answers with its message and the page shows the daemon stopped.
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-action="stop"]').click()
        driver.switch_to.alert.accept()
        wait.until(lambda d: field(d, "actionMessage").text not in ("", "…"))
        check(field(driver, "actionMessage").text != "", "stop shows its answer")
        WebDriverWait(driver, 20).until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") == "stopped")
        driver.save_screenshot(os.path.join(shots, "main-stopped.png"))

        # Panic (confirmed) shows the job's message.
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-action="panic"]').click()
        driver.switch_to.alert.accept()
        wait.until(lambda d: "阻断" in field(d, "actionMessage").text)

        # The settings page switches to English.
        driver.get(base + "/dashboard/settings")
        select = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-language] option[value=en]"))
        select.click()
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-i18n="nav.main"]').text == "Home")
        driver.save_screenshot(os.path.join(shots, "settings-en.png"))

        # The operations console shows the build information.
        driver.get(base + "/ops-console")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-field="fingerprint"]').text not in ("", "-"))
        driver.save_screenshot(os.path.join(shots, "console.png"))

        check_decision_hall(driver, base, env["PELMORA_APP_DIR"], shots, check)

        errors = console_errors(driver)
        check(not errors, f"no console error: {errors}")
        hosts = request_hosts(driver)
        check(hosts <= {"127.0.0.1"}, f"every request stays on 127.0.0.1: {sorted(hosts)}")
    finally:
        if driver is not None:
            driver.quit()
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
        log.close()
        if failures:
            print(open(os.path.join(root, "engine.log"), errors="replace").read()[-4000:])
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("browser test passed")


if __name__ == "__main__":
    main()
