#!/usr/bin/env python3
"""The dashboard's pages in headless Chromium against the built engine.

Starts the built PelmoraEngine on a free loopback port in a fresh folder
(own HOME, PELMORA_APP_DIR), loads the main page, the settings page and the
operations console, drives Start and Stop, and checks that no console error
appears and no request leaves 127.0.0.1. Screenshots go to the output folder.
Chromium, chromium-driver and python3-selenium come from scripts/install-deps;
a missing one fails the test.

The main page's panes get their own cases: the chart over the advisor
stand-in's bars, the role cards and trend, the timeline with the review
queue, the messages and alerts newest first, and the chat's price reply;
the settings page saves a key and shows it only masked and offers the
settle step of an unsettled update. With --live the script runs
instead the case against a live daemon under faketime (it must run alone).

usage: dashboard_pages.py <PelmoraEngine> <screenshot folder> [<advisor-sim> [--live]]
"""
import json
import os
import re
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


def make_driver(profile, lang="en-US"):
    """Headless Chromium whose preferred language is `lang`."""
    opts = Options()
    opts.binary_location = find_tool("chromium", "/usr/bin/chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--no-first-run", "--window-size=1280,900",
                f"--user-data-dir={profile}", f"--lang={lang}"):
        opts.add_argument(arg)
    opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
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


LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "locales")


def locale_texts(code):
    """The flattened texts of a shipped locale file."""
    def flatten(obj, prefix, out):
        for k, v in obj.items():
            key = f"{prefix}.{k}" if prefix else k
            if isinstance(v, dict):
                flatten(v, key, out)
            else:
                out[key] = str(v)
        return out
    with open(os.path.join(LOCALES, f"{code}.json"), encoding="utf-8") as f:
        return flatten(json.load(f), "", {})


def shipped_locales():
    return sorted(n[:-5] for n in os.listdir(LOCALES) if n.endswith(".json"))


def labelled_mismatches(driver, texts):
    """Elements labelled from the locale whose text (or hint) is not the locale's."""
    wrong = []
    for el in driver.find_elements(By.CSS_SELECTOR, "[data-i18n]"):
        key = el.get_attribute("data-i18n")
        shown = el.get_attribute("textContent").strip()
        if shown != texts.get(key):
            wrong.append(f"{key}: {shown!r} (wanted {texts.get(key)!r})")
    for el in driver.find_elements(By.CSS_SELECTOR, "[data-i18n-placeholder]"):
        key = el.get_attribute("data-i18n-placeholder")
        if el.get_attribute("placeholder") != texts.get(key):
            wrong.append(f"{key}: placeholder {el.get_attribute('placeholder')!r}")
    return wrong


def field(driver, name):
    return driver.find_element(By.CSS_SELECTOR, f'[data-pelmora-field="{name}"]')


BARS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "advisor-sim", "bars",
                         "xauusd_m5_uptrend.csv")


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


def write_ndjson(path, records):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")


def start_advisor(sim, root, env):
    """advisor-sim publishing into <root>/bridge/Files, the folder the engine finds beside its app folder."""
    files = os.path.join(root, "bridge", "Files")
    os.makedirs(files, exist_ok=True)
    proc = subprocess.Popen([sim, "--files", files, "--bars-file", os.path.abspath(BARS_FILE)], env=env, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    status = os.path.join(files, "pelmora", "bridge", "terminal_status.json")
    end = time.monotonic() + 20
    while time.monotonic() < end and not os.path.exists(status):
        time.sleep(0.2)
    return proc


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def chart_bar_count(driver):
    return int(driver.find_element(By.CSS_SELECTOR, "[data-pelmora-chart]").get_attribute("data-pelmora-chart-bars"))


def case_chart(driver, base, root, env, sim, check):
    """The chart draws the stand-in's last 120 M5 bars as candles, with no position lines while flat."""
    advisor = start_advisor(sim, root, env)
    try:
        driver.get(base + "/")
        WebDriverWait(driver, 30).until(lambda d: chart_bar_count(d) == 120)
        # Read in one step: the chart redraws on every quote, which would
        # leave candles found in an earlier call stale.
        times = driver.execute_script(
            "return Array.from(document.querySelectorAll('[data-pelmora-chart] [data-pelmora-candle]'),"
            " (c) => Number(c.getAttribute('data-time')));")
        check(len(times) == 120, f"the chart draws 120 candles, not {len(times)}")
        check(times == sorted(times), "the candles run oldest to newest")
        lines = driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-chart-line]")
        check(not lines, "no position lines while flat")
    finally:
        stop_process(advisor)


def case_stale_terminal(driver, base, root, env, sim, check):
    """A terminal whose advisor stopped: the page shows it stale (not online
    with a frozen quote) once the quote is older than 20 s, with the quote's
    age, well before the advisor's 120 s limit turns it offline."""
    advisor = start_advisor(sim, root, env)
    try:
        driver.get(base + "/")
        wait = WebDriverWait(driver, 30)
        # The stand-in writes its status before its first quote, and a busy
        # machine can show the terminal online a poll before the quote's
        # age is known: wait for both.
        try:
            wait.until(lambda d: field(d, "terminal").get_attribute("data-pelmora-terminal") == "online"
                       and field(d, "quoteAge").get_attribute("data-pelmora-seconds"))
        except Exception:
            check(False, f"a live terminal shows online with its quote's age: {field(driver, 'terminal').text} "
                         f"{field(driver, 'quoteAge').text}")
            return
        age = field(driver, "quoteAge").get_attribute("data-pelmora-seconds")
        check(age.isdigit() and int(age) <= 20, f"a live quote is young: {age}")
        os.killpg(advisor.pid, signal.SIGKILL)
        advisor.wait()
        try:
            WebDriverWait(driver, 90).until(
                lambda d: field(d, "terminal").get_attribute("data-pelmora-terminal") == "stale")
        except Exception:
            check(False, f"the stopped terminal shows stale: {field(driver, 'terminal').text}")
            return
        # Whole seconds, rounded: a quote 20.3 s old is stale and shows 20.
        age = field(driver, "quoteAge").get_attribute("data-pelmora-seconds")
        check(age.isdigit() and 20 <= int(age) < 120, f"the stale quote's age is shown: {age}")
        check(field(driver, "quoteAge").text == f"{age} s" or driver.find_element(
            By.CSS_SELECTOR, "html").get_attribute("lang") != "en", f"the age in words: {field(driver, 'quoteAge').text}")
    finally:
        stop_process(advisor)


def stand_in_daemon(app):
    """A process whose command line names the daemon, in logs/gold_trader.pid as the dashboard names its daemon."""
    daemon = subprocess.Popen(["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.2; done", "PelmoraEngine",
                               "--auto", "--daemon-pipeline"], start_new_session=True)
    write_json(os.path.join(app, "logs", "gold_trader.pid"), daemon.pid)
    return daemon


def case_light_follows_the_daemon(driver, base, root, app, env, sim, check):
    """The safety light follows the daemon's own verdict. With the stand-in
    terminal live and the daemon running, the mode is full trading; at an
    Asian hour the page says that the session policy holds entries and until
    when. Once the terminal is killed and the daemon refuses every entry
    (MARKET_DATA_DELAY_GATE in its cycle's envelope), the mode leaves full
    trading within a poll or two, not after the 120 s the terminal's status
    file stays fresh."""
    english = locale_texts("en")
    advisor = start_advisor(sim, root, env)
    daemon = stand_in_daemon(app)
    envelope = os.path.join(app, "data", "outbox", "signal.json")
    mode = lambda d: field(d, "safetyMode").text
    try:
        driver.get(base + "/")
        try:
            WebDriverWait(driver, 45).until(lambda d: mode(d) == english["msg.safety.fullLabel"])
        except Exception:
            check(False, f"a live terminal and daemon: full trading, not {mode(driver)!r}")
            return
        write_json(envelope, {"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                              "signal": {"action": "HOLD", "trace": {"blocked_reasons": [
                                  "regime_gate:ema_macd:runtime_session_mismatch:ASIA"]}},
                              "execution_report": {"status": "HOLD", "reason": "NO_TRADE_SIGNAL"}})
        hold = '[data-pelmora-field="sessionHold"]'
        try:
            WebDriverWait(driver, 30).until(
                lambda d: d.find_element(By.CSS_SELECTOR, hold).get_attribute("data-pelmora-session") == "ASIA")
        except Exception:
            pass
        text = driver.find_element(By.CSS_SELECTOR, hold).text
        check("session policy holds new entries in the ASIA session, until " in text and text.endswith(" UTC."),
              f"the main page says the session policy holds entries, and until when: {text!r}")

        os.killpg(advisor.pid, signal.SIGKILL)
        advisor.wait()
        write_json(envelope, {"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                              "signal": {"action": "HOLD", "reject_reason": "MARKET_DATA_DELAY_GATE"},
                              "execution_report": {"status": "REJECTED", "reason": "MARKET_DATA_DELAY_GATE"}})
        refused_at = time.monotonic()
        try:
            WebDriverWait(driver, 30).until(lambda d: mode(d) != english["msg.safety.fullLabel"])
        except Exception:
            pass
        waited = time.monotonic() - refused_at
        issues = field(driver, "safetyIssues").text
        check(mode(driver) != english["msg.safety.fullLabel"] and "MARKET_DATA_DELAY_GATE" in issues,
              f"after the terminal's death the mode follows the daemon's refusal within 30 s: "
              f"{mode(driver)!r} {issues!r} after {waited:.0f} s")
    finally:
        stop_process(advisor)
        daemon.terminate()
        daemon.wait()
        for path in (envelope, os.path.join(app, "logs", "gold_trader.pid")):
            if os.path.exists(path):
                os.remove(path)


def case_roles_and_trend(driver, base, app, check):
    """The three role cards and the trend follow the runtime blackboard."""
    write_json(os.path.join(app, "blackboard_state.json"),
               {"Risk_Commissar": {"position_multiplier": 0.25}, "Macro_Commander": {"bias": "bull", "confidence": 0.8},
                "Micro_Sniper": {"current_regime": "sideways"}})
    driver.get(base + "/")
    WebDriverWait(driver, 45).until(lambda d: field(d, "roleRisk").text == "× 0.25")
    check(field(driver, "roleMacro").text.startswith("LONG"), f"macro card: {field(driver, 'roleMacro').text}")
    with urllib.request.urlopen(base + "/api/status", timeout=10) as r:
        regime = json.loads(r.read().decode("utf-8"))["blackboard"]["Micro_Sniper"]["current_regime"]
    check(field(driver, "roleRegime").text.startswith(regime), f"regime card: {field(driver, 'roleRegime').text}")
    check(field(driver, "trend").text not in ("", "-"), "the trend is shown")


def case_timeline_and_review(driver, base, app, check):
    """The timeline pane lists events; a queued review appears and Approve moves it."""
    review = os.path.join(app, "logs", "review_pending")
    write_json(os.path.join(review, "stable-b.review.json"),
               {"stable_id": "stable-b", "signal_id": "sig-b", "confidence": 0.4})
    write_json(os.path.join(review, "stable-c.review.json"),
               {"stable_id": "stable-c", "signal_id": "sig-c", "confidence": 0.4})
    driver.get(base + "/")
    wait = WebDriverWait(driver, 20)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pelmora-field="timeline"] li'))
    item = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-review="stable-b"]'))
    english = locale_texts("en")
    check(english["msg.review.lowConfidence"] in item.text, f"the queue shows the default reason in English: {item.text}")
    item.find_element(By.CSS_SELECTOR, '[data-pelmora-review-action="approve"]').click()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '[data-pelmora-review="stable-b"]'))
    check(os.path.exists(os.path.join(review, "approve", "stable-b.json")), "Approve moved the record to approve/")
    check(field(driver, "reviewMessage").text != "", "the decision's answer is shown")
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-review="stable-c"] [data-pelmora-review-action="reject"]').click()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '[data-pelmora-review="stable-c"]'))
    check(os.path.exists(os.path.join(review, "reject", "stable-c.json")), "Reject moved the record to reject/")


def iso_utc(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(epoch)) + f".{int(epoch % 1 * 1e6):06d}+00:00"


def case_refusals_and_waiting(driver, base, app, check):
    """The daemon refusing the same order every 2 s (the per-trade risk sizes
    it below the minimum lot): the timeline shows one line with the reason,
    the strategy, the count and the times, not thirty; the main page shows
    the refusal's reason where the position would be; a fill's archived
    report without an answer shows no empty "Answer:"; and once the strategy
    waits for a pullback entry instead, the position card shows that wait."""
    reason = "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01"
    now = time.time()
    signals = {}
    for k in range(30):
        ts = now - 70 + 2 * k
        sid = f"ea_live_XAUUSD_{int(ts)}"
        signals[sid] = {"signal_id": sid, "state": "REJECTED", "history": [
            {"state": "CREATED", "ts": iso_utc(ts)},
            {"state": "REJECTED", "ts": iso_utc(ts), "reason": reason,
             "metadata": {"side": "BUY", "strategy_id": "ema_macd", "instance_id": "ema_macd_main"}}]}
    write_json(os.path.join(app, "data", "execution_state.json"), {"signals": signals})
    write_json(os.path.join(app, "data", "bridge", "archive", "sig-filled.report.json"),
               {"signal_id": "sig-filled", "action": "OPEN", "status": "FILLED", "ticket": 100001, "volume": 0.01})
    driver.get(base + "/")
    sel = '[data-pelmora-field="timeline"] li[data-pelmora-source="execution_state"]'
    try:
        WebDriverWait(driver, 20).until(lambda d: any("×30" in li.text for li in d.find_elements(By.CSS_SELECTOR, sel)))
    except Exception:
        pass
    lines = [li.text for li in driver.find_elements(By.CSS_SELECTOR, sel)]
    check(len(lines) == 1 and reason in lines[0] and "strategy=ema_macd" in lines[0] and "BUY" in lines[0]
          and "×30" in lines[0], f"thirty alike refusals are one timeline line with reason, strategy and count: {lines}")
    every = [li.text for li in driver.find_elements(By.CSS_SELECTOR, '[data-pelmora-field="timeline"] li')]
    check(every and all(not t.rstrip().endswith((":", "：", "=", "·")) and "·  ·" not in t for t in every),
          f"no timeline line ends in an empty field: {every}")
    english = locale_texts("en")
    archived = [t for t in every if "FILLED" in t and english["msg.timeline.action"].split(":")[0] in t]
    check(archived and all("Answer:" not in t for t in archived), f"the fill's line has no empty answer: {archived}")

    why = '[data-pelmora-field="positionWhy"]'
    try:
        WebDriverWait(driver, 45).until(
            lambda d: d.find_element(By.CSS_SELECTOR, why).get_attribute("data-pelmora-why") == "refused")
    except Exception:
        pass
    text = driver.find_element(By.CSS_SELECTOR, why).text
    check(reason in text and "ema_macd" in text and "30" in text,
          f"the position card says why no order went out: {text!r}")

    write_json(os.path.join(app, "data", "pending_entry_intents.json"), {"entries": [{
        "pending_entry_id": "sig-wait", "materialized_action": "OPEN_LIMIT", "entry_style": "PULLBACK_LIMIT",
        "side": "BUY", "entry_price": 2345.2, "confidence": 0.7, "strategy_id": "ema_macd",
        "instance_id": "ema_macd_main", "created_ts": time.time(), "expire_ts": time.time() + 600,
        "market_context": {}, "signal": {"volume_lots": 0.02}}]})
    try:
        WebDriverWait(driver, 45).until(
            lambda d: d.find_element(By.CSS_SELECTOR, why).get_attribute("data-pelmora-why") == "waiting")
    except Exception:
        pass
    text = driver.find_element(By.CSS_SELECTOR, why).text
    check("2345.20" in text and "ema_macd" in text and "BUY" in text,
          f"the position card shows the pullback entry the strategy waits for: {text!r}")
    for name in ("execution_state.json", "pending_entry_intents.json"):
        os.remove(os.path.join(app, "data", name))


def case_feeds_newest_first(driver, base, app, check):
    """Messages and alerts show newest first, whatever order their files hold."""
    now = time.time()
    write_ndjson(os.path.join(app, "logs", "system_messages.ndjson"),
                 [{"timestamp": now - 300 + k, "kind": "system", "title": f"feed-msg-{k}", "desc": "", "color": "primary",
                   "source": "browser_test", "metadata": {}} for k in (10, 30, 20)])
    write_ndjson(os.path.join(app, "logs", "risk_events.ndjson"),
                 [{"event_type": "BROWSER_TEST", "timestamp": now - 300 + k, "reason": f"feed-alert-{k}"}
                  for k in (20, 10, 30)])
    driver.get(base + "/")
    for name, prefix in (("messages", "feed-msg-"), ("alerts", "feed-alert-")):
        sel = f'[data-pelmora-field="{name}"] li'
        WebDriverWait(driver, 20).until(lambda d: sum(prefix in li.text for li in d.find_elements(By.CSS_SELECTOR, sel)) == 3)
        items = driver.find_elements(By.CSS_SELECTOR, sel)
        stamps = [float(li.get_attribute("data-pelmora-ts") or 0) for li in items]
        check(stamps == sorted(stamps, reverse=True), f"{name} newest first: {stamps}")
        ours = [li.text.split(prefix, 1)[1][:2] for li in items if prefix in li.text]
        check(ours == ["30", "20", "10"], f"{name} newest first: {ours}")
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
    # The guard's sentence, in the page's English.
    english = locale_texts("en")
    wait.until(lambda d: f"a {english['msg.side.short']} position is open" in pane.text)
    check("[PipelineGuard]" in pane.text, "the system pane shows the guard sentence")
    daemon = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-pane="daemon"][data-pelmora-state="ready"]'))
    check(daemon.text.strip() != "", "the daemon pane shows a line")
    feed = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-mailbox][data-pelmora-state="ready"]'))
    wait.until(lambda d: "Execution rejected: hall check" in feed.text)
    check("Risk_Commissar" in feed.text, "the mailbox names the sender")
    driver.save_screenshot(os.path.join(shots, "hall.png"))


def case_training_page(driver, base, shots, check):
    """The training page: Start is refused with the gate's reason (the
    training services of an empty installation are not ready) and Stop
    answers that no training runs."""
    driver.get(base + "/dashboard/training")
    wait = WebDriverWait(driver, 20)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-dataset]").get_attribute("data-pelmora-state") == "ready")
    options = driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-dataset] option")
    check(len(options) == 3, "the training page offers the three data sets")
    message = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-training-message]")
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-training-action="start"]').click()
    wait.until(lambda d: message.text not in ("", "…"))
    check("Training blocked by quality gate" in message.text, f"start shows the blocked answer: {message.text}")
    check("·" in message.text, f"start shows the blocking reasons: {message.text}")
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-training-action="stop"]').click()
    wait.until(lambda d: "Training not running" in message.text)
    chain = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-chain-message]")
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-chain-action="approve"]').click()
    wait.until(lambda d: locale_texts("en")["msg.training.noSuggestion"] in chain.text)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-chain="stage"]').text == "NO_SUGGESTION")
    driver.save_screenshot(os.path.join(shots, "training.png"))


def case_settings_key(driver, base, home, shots, check):
    """Saving a key on the settings page shows it masked; the whole key is nowhere in the page."""
    write_json(os.path.join(home, ".openclaw", "openclaw.json"), {"models": {"providers": {"deepseek": {"apiKey": ""}}}})
    key = "sk-browser-0123456789abcdef"
    driver.get(base + "/dashboard/settings")
    wait = WebDriverWait(driver, 20)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-page="settings"]').is_displayed())
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pelmora-field="apikeyStatus"] li[data-pelmora-key="deepseek"]'))
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-apikey-input]").send_keys(key)
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-apikey-form] button[type="submit"]').click()
    message = wait.until(lambda d: field(d, "apikeyMessage").get_attribute("data-pelmora-saved") and field(d, "apikeyMessage"))
    check(message.get_attribute("data-pelmora-saved") == "true", f"the key is saved: {message.text}")
    check(message.text == "deepseek: sk-b****cdef", f"the answer shows the key masked: {message.text}")
    status = '[data-pelmora-field="apikeyStatus"] li[data-pelmora-key="deepseek"]'
    wait.until(lambda d: "sk-b****cdef" in d.find_element(By.CSS_SELECTOR, status).text)
    values = [i.get_attribute("value") or "" for i in driver.find_elements(By.CSS_SELECTOR, "input")]
    check(key not in driver.page_source and all(key not in v for v in values), "the whole key is nowhere in the page")
    # The other panels answer: update status, terminal folder, providers.
    wait.until(lambda d: field(d, "updateVersion").text not in ("", "-"))
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-update-check]").click()
    wait.until(lambda d: field(d, "updateMessage").text not in ("", "…"))
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-mt5path-input]").send_keys("relative/folder")
    driver.find_element(By.CSS_SELECTOR, '[data-pelmora-mt5path-form] button[type="submit"]').click()
    wait.until(lambda d: "mt5_data_dir must be an existing folder" in field(d, "mt5pathMessage").text)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pelmora-field="providers"] li'))
    # With the deepseek key saved, the roles on deepseek models are ready and
    # only they.
    driver.get(base + "/dashboard/settings")
    roles = '[data-pelmora-field="bindings"] li'
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, roles))
    agents = get_json(int(base.rsplit(":", 1)[1]), "/api/agent_models").get("agents") or []
    keyed = {a.get("role"): a.get("api_key_configured") is True for a in agents}
    shown = {li.get_attribute("data-pelmora-key"): li.get_attribute("data-pelmora-ready") == "true"
             for li in driver.find_elements(By.CSS_SELECTOR, roles)}
    check(shown == keyed, f"a role is ready exactly when its provider has a key: {shown} vs {keyed}")
    check(any(v and str(agents_model).startswith("deepseek/") for agents_model, v in
              ((a.get("model"), keyed.get(a.get("role"))) for a in agents)),
          f"a deepseek role is ready after its key is saved: {keyed}")
    check(not any(keyed.get(a.get("role")) for a in agents if not str(a.get("model")).startswith("deepseek/")),
          f"roles on other providers stay without a key: {keyed}")
    driver.save_screenshot(os.path.join(shots, "settings-panels.png"))


def case_update_settle(driver, base, app, check):
    """An unsettled update offers the settle step on the settings page; the step answers there."""
    journal = os.path.join(app, ".update_journal.json")
    settle = "[data-pelmora-update-settle]"
    wait = WebDriverWait(driver, 20)
    driver.get(base + "/dashboard/settings")
    wait.until(lambda d: field(d, "updateVersion").text not in ("", "-"))
    check(not driver.find_element(By.CSS_SELECTOR, settle).is_displayed(), "no settle step while nothing is unsettled")
    with open(journal, "w", encoding="utf-8") as f:
        f.write('{"step": "promotion", "version": "1.0.')
    try:
        driver.get(base + "/dashboard/settings")
        button = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, settle).is_displayed()
                            and d.find_element(By.CSS_SELECTOR, settle))
        check("unsettled" in field(driver, "updateState").text, f"the state says unsettled: {field(driver, 'updateState').text}")
        button.click()
        # No backup lies beside this build: the route answers why nothing was
        # settled, and changes nothing.
        message = wait.until(lambda d: field(d, "updateMessage").text not in ("", "…") and field(d, "updateMessage").text)
        check("matches none of its backups" in message or "Not an installation" in message,
              f"the settle step's answer is shown: {message}")
        check(os.path.exists(journal), "the unsettled journal stays")
    finally:
        os.remove(journal)
    driver.get(base + "/dashboard/settings")
    wait.until(lambda d: field(d, "updateVersion").text not in ("", "-"))
    check(not driver.find_element(By.CSS_SELECTOR, settle).is_displayed(), "the settle step goes once nothing is unsettled")


def case_chat_price(driver, base, root, env, sim, check):
    """"看看" in the chat panel of the English page answers in English with
    the stand-in's bid, without a model key."""
    advisor = start_advisor(sim, root, env)
    try:
        driver.get(base + "/")
        wait = WebDriverWait(driver, 30)
        wait.until(lambda d: field(d, "bid").text not in ("", "-"))
        driver.find_element(By.CSS_SELECTOR, "[data-pelmora-chat-input]").send_keys("看看")
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-chat-form] button[type="submit"]').click()
        reply = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-chat-log] li[data-pelmora-chat-from="agent"]'))
        text = reply.text
        check("Watching the market: gold is at " in text, f"the price reply: {text}")
        shown = text.split("gold is at ", 1)[-1].split(",", 1)[0]
        bid = get_json(int(base.rsplit(":", 1)[1]), "/api/status").get("bid")
        try:
            close = isinstance(bid, (int, float)) and abs(float(shown) - bid) <= max(1.0, abs(bid) * 0.01)
        except ValueError:
            close = False
        check(close, f"the reply's bid {shown} is the stand-in's ({bid})")
    finally:
        stop_process(advisor)
def case_language_without_locale(base, profile, english, check):
    """A browser preferring a language no locale ships for (Japanese) gets
    English, and the menu offers only the shipped locales."""
    driver = make_driver(profile, "ja")
    try:
        driver.get(base + "/dashboard/settings")
        wait = WebDriverWait(driver, 20)
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-pelmora-language] option"))
        check(driver.find_element(By.CSS_SELECTOR, "html").get_attribute("lang") == "en",
              "a Japanese browser gets English")
        wrong = labelled_mismatches(driver, english)
        check(not wrong, f"a Japanese browser sees English labels: {wrong[:5]}")
        offered = sorted(o.get_attribute("value")
                         for o in driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-language] option"))
        check(offered == shipped_locales(), f"the menu offers the shipped locales {shipped_locales()}: {offered}")
        check(driver.find_element(By.CSS_SELECTOR, "[data-pelmora-language]").get_attribute("value") == "en",
              "the menu shows English chosen")
    finally:
        driver.quit()


# The pages in English: path, what shows the page has rendered its own
# texts, and the screenshot's name.
ENGLISH_PAGES = (
    ("/", '[data-pelmora-field="daemon"]:not([data-pelmora-daemon="unknown"])', "main-en.png"),
    ("/dashboard/settings", '[data-pelmora-field="bindings"] li', "settings-panels-en.png"),
    ("/dashboard/hall", '[data-pelmora-mailbox]:not([data-pelmora-state="loading"])', "hall-en.png"),
    ("/dashboard/training", '[data-pelmora-dataset][data-pelmora-state]', "training-en.png"),
    ("/dashboard/runtime", '[data-pelmora-instances]:not([data-pelmora-state="loading"])', "runtime-en.png"),
    ("/ops-console", '[data-pelmora-field="fingerprint"]', "console-en.png"),
)


def case_every_page_english(driver, base, shots, english, check):
    """With English chosen, every element labelled from the locale shows its
    English text on every page (server messages aside), and the texts the
    scripts write are the English ones too."""
    for path, rendered, shot in ENGLISH_PAGES:
        driver.get(base + path)
        wait = WebDriverWait(driver, 30)
        try:
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, rendered)
                       and d.find_element(By.CSS_SELECTOR, "html").get_attribute("lang") == "en")
        except Exception:
            check(False, f"{path} rendered in English")
            continue
        labelled = driver.find_elements(By.CSS_SELECTOR, "[data-i18n], [data-i18n-placeholder]")
        check(labelled, f"{path} labels its elements from the locale")
        wrong = labelled_mismatches(driver, english)
        check(not wrong, f"{path} shows every label in English: {wrong[:8]}")
        driver.save_screenshot(os.path.join(shots, shot))
        if path == "/":
            daemon = field(driver, "daemon").text
            check(daemon in (english["state.running"], english["state.stopped"]), f"the daemon state in English: {daemon}")
            terminal = field(driver, "terminal")
            wait.until(lambda d: terminal.get_attribute("data-pelmora-terminal") != "unknown")
            check(terminal.text in (english["state.online"], english["state.stale"], english["state.offline"]),
                  f"the terminal state in English: {terminal.text}")
        elif path == "/dashboard/settings":
            offered = [o.text for o in driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-language] option")]
            check(len(offered) == len(shipped_locales()), f"the menu offers the shipped locales: {offered}")
            roles = driver.find_elements(By.CSS_SELECTOR, '[data-pelmora-field="bindings"] li')
            check(all(li.get_attribute("data-pelmora-ready") == "false"
                      and li.text.endswith(f"({english['settings.noKey']})") for li in roles),
                  f"without a key no role is ready: {[li.text for li in roles][:4]}")
        elif path == "/dashboard/runtime":
            # Read in one script: the list is drawn again on each status refresh,
            # and an element found before a redraw is gone by its read.
            labels = driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-pelmora-instance-list] dt'))"
                ".map(dt => dt.innerText.trim());")
            card = {v for k, v in english.items() if k.startswith("runtime.card.")}
            check(all(label in card for label in labels), f"the instance cards' labels in English: {labels}")
        elif path == "/dashboard/training":
            state = driver.find_element(By.CSS_SELECTOR, '[data-pelmora-training="state"]')
            wait.until(lambda d: state.text != "…")
            check(state.text in (english["training.idle"], english["training.running"], "-"),
                  f"the training state in English: {state.text}")


def case_runtime_page(driver, base, app, shots, check):
    """The runtime page with the daemon down: the health center blocks, the
    bridge queue shows its depth, and an evaluation with an empty goal is
    blocked with the default goal; a second one with a goal heads the
    history, and both survive a reload."""
    driver.get(base + "/dashboard/runtime")
    wait = WebDriverWait(driver, 30)
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-runtime-refresh]").click()
    health = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-health][data-pelmora-state="ready"]'))
    english = locale_texts("en")
    wait.until(lambda d: english["msg.health.danger"] in health.text)
    overall = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-health-overall]")
    check(overall.get_attribute("data-pelmora-status") == "danger", "the health center's verdict is danger")
    codes = [li.get_attribute("data-pelmora-check") for li in driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-health-checks] li")]
    check(codes == ["realtime_comm", "ai_service", "marketplace", "deploy_chain", "runtime_instances",
                    "version_consistency"], f"the six checks in order: {codes}")
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-bridge][data-pelmora-state="ready"]'))
    queue = driver.find_element(By.CSS_SELECTOR, '[data-pelmora-queue="toEaDepth"]').text
    check(queue.isdigit(), f"the bridge queue shows its depth: {queue}")

    pane = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluation]")
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluate]").click()
    wait.until(lambda d: pane.get_attribute("data-pelmora-verdict") == "blocked")
    target = driver.find_element(By.CSS_SELECTOR, '[data-pelmora-eval="target"]').text
    check(target == english["msg.eval.defaultGoal"], f"an empty goal evaluates the default one: {target}")
    check(english["msg.eval.chainNotReady"] in pane.text, "the first warning names the unready chain")
    goal = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-goal]")
    goal.send_keys("降低回撤")
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluate]").click()
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-eval="target"]').text == "降低回撤")
    driver.get(base + "/dashboard/runtime")
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-evaluation][data-pelmora-state="ready"]'))
    history = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "[data-pelmora-eval-history] li")]
    check(len(history) == 2 and "降低回撤" in history[0], f"the history keeps both, newest first: {history}")
    check(driver.find_element(By.CSS_SELECTOR, '[data-pelmora-eval="target"]').text == "降低回撤",
          "a reload shows the stored evaluation")
    driver.save_screenshot(os.path.join(shots, "runtime.png"))


def case_governor_limits(driver, base, check):
    """With the runtime page open on a view just built, the chat's per-trade
    risk command shows on the page's next poll (15 s) and the one after (a
    view built before the change is stale at once and asked again within
    seconds), not after the view's 45 s; the page never says "cached"; and
    its four limits are the ones every route gives (the settings view and the
    effective-parameter view)."""
    driver.get(base + "/dashboard/runtime")
    limit = lambda key: driver.find_element(By.CSS_SELECTOR, f'[data-pelmora-limit="{key}"]').text
    WebDriverWait(driver, 30).until(
        lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-governor]').get_attribute("data-pelmora-state") == "ready"
        and limit("maxRiskPerTradePct") not in ("", "-"))
    # The view is built now (the route answers once it is stored): fresh for 45 s.
    with urllib.request.urlopen(base + "/api/strategy/runtime/instances?force_refresh=true", timeout=60) as r:
        built = json.loads(r.read().decode("utf-8"))
    before = (((built.get("runtimeStatus") or {}).get("riskGovernor") or {}).get("governor") or {}).get(
        "maxRiskPerTradePct")
    check(before != 0.02, f"the governor starts on another per-trade risk: {before}")
    req = urllib.request.Request(base + "/api/chat", method="POST", headers={"Content-Type": "application/json"},
                                 data=json.dumps({"text": "把单笔风险调到0.02%"}).encode("utf-8"))
    with urllib.request.urlopen(req, timeout=30) as r:
        reply = json.loads(r.read().decode("utf-8"))
    check(reply.get("applied") is True, f"the chat sets the per-trade risk: {reply}")
    notes = set()
    end = time.monotonic() + 25
    while time.monotonic() < end and limit("maxRiskPerTradePct") != "0.02%":
        notes.add(driver.find_element(By.CSS_SELECTOR, "[data-pelmora-instances-note]").text)
        time.sleep(0.5)
    check(limit("maxRiskPerTradePct") == "0.02%",
          f"the governor shows the per-trade risk the chat set within 25 s, without Refresh: {limit('maxRiskPerTradePct')}")
    check(not any("cached" in n for n in notes), f"the page says it loads, not that it shows a cached view: {notes}")
    with urllib.request.urlopen(base + "/api/runtime/effective-params", timeout=10) as r:
        effective = json.loads(r.read().decode("utf-8"))["governor"]
    with urllib.request.urlopen(base + "/api/params", timeout=10) as r:
        params = json.loads(r.read().decode("utf-8"))["params"]
    if limit("maxRiskPerTradePct") != "0.02%":
        return
    num = lambda v: f"{float(v):g}"
    shown = {k: limit(k) for k in ("maxPositionSize", "maxOpenPositions", "minConfidencePct")}
    want = {"maxPositionSize": num(effective["maxPositionSize"]), "maxOpenPositions": num(effective["maxOpenPositions"]),
            "minConfidencePct": num(effective["minConfidencePct"]) + "%"}
    check(shown == want, f"the governor's limits are the effective ones: {shown} != {want}")
    settings = {"maxPositionSize": num(params["max_position_size"]), "maxOpenPositions": num(params["max_open_positions"]),
                "minConfidencePct": num(params["min_confidence"]) + "%"}
    check(shown == settings, f"the governor's limits are the settings view's: {shown} != {settings}")


def main():
    if "--live" in sys.argv:
        return live_main()
    engine, shots = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sim = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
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
        base = f"http://127.0.0.1:{port}"
        english = locale_texts("en")
        case_language_without_locale(base, os.path.join(root, "profile-ja"), english, check)
        # The browser prefers Chinese: the pages start in Chinese until the
        # user picks English in the menu.
        driver = make_driver(os.path.join(root, "profile"), "zh-CN")
        wait = WebDriverWait(driver, 20)

        driver.get(base + "/")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-page="main"]').is_displayed())
        chinese = locale_texts("zh-CN")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "html").get_attribute("lang") == "zh-CN")
        wrong = labelled_mismatches(driver, chinese)
        check(not wrong, f"a Chinese browser gets the Chinese locale: {wrong[:5]}")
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
        # After Stop the way on is Start: the safety mode says so, not "repair".
        # A live daemon of another test on this machine makes the start-up
        # gate ask for a repair, rightly: the engine's log names the topology.
        safety = field(driver, "safetyMode").text + " " + field(driver, "safetyIssues").text
        points_to_start = chinese["action.start"] in safety and "修复" not in safety
        engine_log = open(os.path.join(root, "engine.log"), errors="replace").read()
        if not points_to_start and "runtime_topology/" in engine_log:
            print("note: another live pipeline runs on this machine; the stopped page asks for the gate's repair",
                  flush=True)
        else:
            check(points_to_start, f"the stopped page points to Start, not to a repair: {safety!r}")

        # Panic (confirmed) shows the job's message.
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-action="panic"]').click()
        driver.switch_to.alert.accept()
        wait.until(lambda d: "阻断" in field(d, "actionMessage").text)

        # The settings page switches to English.
        driver.get(base + "/dashboard/settings")
        select = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-language] option[value=en]"))
        select.click()
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-i18n="nav.main"]').text == "Home")
        check(field(driver, "languageMessage").text == english["settings.switched"],
              f"the menu says the language switched: {field(driver, 'languageMessage').text}")
        driver.save_screenshot(os.path.join(shots, "settings-en.png"))
        case_every_page_english(driver, base, shots, english, check)

        # The operations console shows the build information.
        driver.get(base + "/ops-console")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-field="fingerprint"]').text not in ("", "-"))
        driver.save_screenshot(os.path.join(shots, "console.png"))

        # The main page's panes.
        case_feeds_newest_first(driver, base, env["PELMORA_APP_DIR"], check)
        case_timeline_and_review(driver, base, env["PELMORA_APP_DIR"], check)
        case_refusals_and_waiting(driver, base, env["PELMORA_APP_DIR"], check)
        case_roles_and_trend(driver, base, env["PELMORA_APP_DIR"], check)
        if sim:
            case_chart(driver, base, root, env, sim, check)
            case_stale_terminal(driver, base, root, env, sim, check)
            case_light_follows_the_daemon(driver, base, root, env["PELMORA_APP_DIR"], env, sim, check)
        else:
            check(False, "the chart case needs advisor-sim as the third argument")
        check_decision_hall(driver, base, env["PELMORA_APP_DIR"], shots, check)
        case_training_page(driver, base, shots, check)
        case_settings_key(driver, base, env["HOME"], shots, check)
        case_update_settle(driver, base, env["PELMORA_APP_DIR"], check)
        if sim:
            case_chat_price(driver, base, root, env, sim, check)
        case_runtime_page(driver, base, env["PELMORA_APP_DIR"], shots, check)
        case_governor_limits(driver, base, check)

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


SKIPPED = 77  # the CTest case's SKIP_RETURN_CODE


class SkipRun(Exception):
    """The run cannot be tried on this machine now."""


def post_json(port, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method="POST", data=b"")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode("utf-8"))


def faketime_library():
    for d in sorted(os.listdir("/usr/lib")):
        lib = os.path.join("/usr/lib", d, "faketime", "libfaketime.so.1")
        if os.path.exists(lib):
            return lib
    return None


def offset_to_london_wednesday():
    """Seconds from now to 10:00 UTC on this week's Wednesday: a London session on a weekday."""
    now = int(time.time())
    day = now // 86400
    weekday = (day + 3) % 7  # 0 = Monday (1970-01-01 was a Thursday)
    return (day - weekday + 2) * 86400 + 10 * 3600 - now


def live_pipelines():
    """Live pipeline daemons on this machine (the start-up gate refuses a second one)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        # The daemon's own mode, or the pipeline tool's live loop it runs.
        live_tool = b"pipeline.tool" in args and b"--runtime-intent" in args and b"live_trade" in args
        if b"--daemon-pipeline" in args or live_tool:
            found.append(int(pid))
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def posts_to(entries, path):
    n = 0
    for entry in entries:
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            req = msg["params"]["request"]
            if req.get("method") == "POST" and req["url"].split("?")[0].endswith(path):
                n += 1
    return n


def case_live_runtime(driver, base, port, position, shots, check):
    """The runtime views against the running daemon: one card for its
    ema_macd instance, the live channel and the deployment chain not
    blocked, the filled position in the execution chain; the page shows the
    card and an evaluation."""
    ops = get_json(port, "/api/strategy/runtime/instances?force_refresh=true")
    cards = ops.get("runtimeInstances") or []
    check(len(cards) == 1 and cards[0].get("strategyId") == "ema_macd",
          f"one card, the running ema_macd instance: {[(c.get('instanceId'), c.get('strategyId')) for c in cards]}")
    checks = {c.get("code"): c.get("status") for c in (ops.get("healthCenter") or {}).get("checks") or []}
    for code in ("realtime_comm", "deploy_chain"):
        check(checks.get(code) not in (None, "danger"), f"the health center's {code} is not danger: {checks}")
    bench = get_json(port, "/api/workbench/strategy?force_refresh=true")
    tickets = [str(p.get("ticket")) for p in (bench.get("execution") or {}).get("openPositions") or []]
    check(str(position.get("ticket")) in tickets, f"the execution chain lists the position {position.get('ticket')}: {tickets}")

    driver.get(base + "/dashboard/runtime")
    wait = WebDriverWait(driver, 30)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pelmora-instance-list] [data-pelmora-strategy="ema_macd"]'))
    pane = driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluation]")
    driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluate]").click()
    wait.until(lambda d: pane.get_attribute("data-pelmora-verdict") in ("blocked", "watch", "caution", "pass"))
    check(driver.find_element(By.CSS_SELECTOR, '[data-pelmora-eval="combo"]').text not in ("", "-"),
          "the evaluation names a combination")
    driver.save_screenshot(os.path.join(shots, "runtime-live.png"))
    driver.get(base + "/")


def live_main():
    """The main page against a live daemon that the page starts and that trades the stand-in's market."""
    engine, shots, sim = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.environ.get("PELMORA_RUN_ALONE"):
        print("SKIP: runs alone as the CTest case browser_dashboard_live")
        sys.exit(SKIPPED)
    faketime = faketime_library()
    if not faketime:
        print("SKIP: faketime is not installed (scripts/install-deps installs it)")
        sys.exit(SKIPPED)
    if live_pipelines():
        print(f"SKIP: another live pipeline runs on this machine: {live_pipelines()}")
        sys.exit(SKIPPED)
    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="pelmora-browser-live-")
    for sub in ("app", "home", "profile"):
        os.makedirs(os.path.join(root, sub))
    app = os.path.join(root, "app")
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "PELMORA_APP_DIR": app,
        "GUI_HOST": "127.0.0.1",
        "GUI_PORT": str(port),
        "PMR_DIAG_MODELS_BASE_URL": "http://127.0.0.1:9",
        # The engine, its daemon and the stand-in share one shifted clock in a
        # trading session; file times stay real (both stamp their own files).
        "LD_PRELOAD": faketime,
        "FAKETIME": f"{offset_to_london_wednesday():+d}",
        "NO_FAKE_STAT": "1",
    }
    log = open(os.path.join(root, "engine.log"), "wb")
    proc = subprocess.Popen([engine], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    advisor = None
    driver = None
    daemon = None
    failures = []
    skipped = None

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, flush=True)

    try:
        if not wait_http(port):
            raise SystemExit("FAIL: the engine did not answer on its port")
        advisor = start_advisor(sim, root, env)
        driver = make_driver(os.path.join(root, "profile"))
        wait = WebDriverWait(driver, 20)
        base = f"http://127.0.0.1:{port}"
        performance = []

        driver.get(base + "/")
        wait.until(lambda d: field(d, "terminal").get_attribute("data-pelmora-terminal") == "online")
        # Within one status poll the page shows the stand-in's bid.
        def page_bid(d):
            try:
                return float(field(d, "bid").text)
            except ValueError:
                return 0.0
        WebDriverWait(driver, 8).until(lambda d: page_bid(d) > 0)
        bid = get_json(port, "/api/status").get("bid")
        check(isinstance(bid, (int, float)) and abs(page_bid(driver) - bid) < 5.0,
              f"the page shows the stand-in's bid: {page_bid(driver)} vs {bid}")
        check(field(driver, "daemon").get_attribute("data-pelmora-daemon") == "stopped", "the daemon starts stopped")

        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-action="start"]').click()
        wait.until(lambda d: field(d, "actionMessage").text not in ("", "…"))
        answer = field(driver, "actionMessage").text
        if answer != "Starting gateway..." and live_pipelines():
            raise SkipRun(f"another live pipeline started meanwhile: {answer}")
        check(answer == "Starting gateway...", f"Start answers: {answer}")
        WebDriverWait(driver, 15).until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") == "running")
        performance += driver.get_log("performance")
        check(posts_to(performance, "/api/start") == 1, "Start posts /api/start once")
        try:
            daemon = int(open(os.path.join(app, "logs", "gold_trader.pid")).read().split()[0])
        except (OSError, ValueError, IndexError):
            check(False, "the daemon's pid file is written")
        driver.save_screenshot(os.path.join(shots, "main-live-running.png"))

        # The fill: an open position with entry and stop, drawn on the chart.
        status = {}
        end = time.monotonic() + 180
        while time.monotonic() < end:
            status = get_json(port, "/api/status")
            if status.get("positionOpen") and (status.get("positions") or [{}])[0].get("entry"):
                break
            time.sleep(1)
        check(status.get("positionOpen"), "the daemon holds a position within 3 minutes")
        if status.get("positionOpen"):
            pos = status["positions"][0]
            WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pelmora-chart-line="entry"]'))
            check(chart_bar_count(driver) == 120, f"the chart shows 120 bars: {chart_bar_count(driver)}")
            for name, key in (("entry", "entry"), ("sl", "sl")):
                # Read in one call: the chart redraws its lines on every poll.
                shown_price = driver.execute_script(
                    "const l = document.querySelector(arguments[0]);"
                    " return l ? l.getAttribute('data-pelmora-price') : null;",
                    f'[data-pelmora-chart-line="{name}"]')
                price = float(shown_price) if shown_price is not None else None
                check(price is not None and abs(price - float(pos.get(key) or 0)) < 1e-6,
                      f"the {name} line stands at the position's {key}: {price} vs {pos.get(key)}")

            # The timeline shows the filled signal's execution state, read
            # from the execution signal rows' recent list.
            filled = None
            for line in open(os.path.join(app, "logs", "runtime.log"), encoding="utf-8", errors="replace"):
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                report = rec.get("execution_report") if isinstance(rec, dict) else None
                if isinstance(report, dict) and report.get("status") == "FILLED":
                    filled = report.get("signal_id") or (rec.get("signal") or {}).get("signal_id")
            check(bool(filled), "runtime.log holds the filled order's report")
            sel = '[data-pelmora-field="timeline"] li[data-pelmora-source="execution_state"]'
            try:
                WebDriverWait(driver, 30).until(
                    lambda d: any("FILLED" in li.text and filled and filled in li.text
                                  for li in d.find_elements(By.CSS_SELECTOR, sel)))
            except Exception:
                check(False, f"the timeline pane shows {filled} FILLED: "
                             f"{[li.text for li in driver.find_elements(By.CSS_SELECTOR, sel)]}")
            driver.save_screenshot(os.path.join(shots, "main-live-position.png"))

            # The scheduler card comes from the daemon's fresh scheduler
            # snapshot with its running ema_macd instance.
            sched = {}
            end = time.monotonic() + 30
            while time.monotonic() < end:
                sched = (get_json(port, "/api/status").get("blackboard") or {}).get("Scheduler_Runtime") or {}
                if "ema_macd" in sched.get("active_strategy_ids", []) and sched.get("snapshot_id"):
                    break
                time.sleep(1)
            check("ema_macd" in sched.get("active_strategy_ids", []) and sched.get("snapshot_id"),
                  f"the scheduler card reads the fresh snapshot with ema_macd: {json.dumps(sched)[:600]}")

            case_live_runtime(driver, base, port, pos, shots, check)

        # Stop (confirmed): the page shows the daemon stopped.
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-action="stop"]').click()
        driver.switch_to.alert.accept()
        WebDriverWait(driver, 60).until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") == "stopped")
        driver.save_screenshot(os.path.join(shots, "main-live-stopped.png"))

        errors = console_errors(driver)
        check(not errors, f"no console error: {errors}")
        performance += driver.get_log("performance")
        hosts = set()
        for entry in performance:
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.requestWillBeSent":
                url = msg["params"]["request"]["url"]
                if url.startswith(("http://", "https://", "ws://", "wss://")):
                    hosts.add(url.split("/")[2].rsplit(":", 1)[0])
        check(hosts <= {"127.0.0.1"}, f"every request stays on 127.0.0.1: {sorted(hosts)}")
    except SkipRun as e:
        skipped = str(e)
    finally:
        if driver is not None:
            driver.quit()
        if daemon and alive(daemon):
            try:
                os.killpg(daemon, signal.SIGTERM)
            except ProcessLookupError:
                pass
            end = time.monotonic() + 20
            while alive(daemon) and time.monotonic() < end:
                time.sleep(0.2)
            if alive(daemon):
                os.killpg(daemon, signal.SIGKILL)
        stop_process(advisor)
        stop_process(proc)
        log.close()
        if failures:
            print(open(os.path.join(root, "engine.log"), errors="replace").read()[-4000:])
            for name in ("pipeline_stderr.log",):
                path = os.path.join(app, "logs", name)
                if os.path.exists(path):
                    print(open(path, errors="replace").read()[-3000:])
        shutil.rmtree(root, ignore_errors=True)
    if skipped:
        print("SKIP:", skipped)
        sys.exit(SKIPPED)
    if failures:
        sys.exit(1)
    print("live browser test passed")


# The text on the screen: every visible text node (a closed menu shows only
# its chosen option) and the title.
SCREEN_TEXT = """
const out = [document.title];
const walk = (node) => {
  if (node.nodeType === Node.TEXT_NODE) {
    const parent = node.parentElement;
    const option = parent && parent.closest("option");
    if (option && !option.selected) return;
    if (parent && !parent.getClientRects().length) return;
    if (node.textContent.trim()) out.push(node.textContent);
    return;
  }
  if (node.nodeType === Node.ELEMENT_NODE && ["SCRIPT", "STYLE"].includes(node.tagName)) return;
  for (const child of node.childNodes) walk(child);
};
walk(document.body);
return out.join("\\n");
"""
CJK = re.compile(r"[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")


def chinese_on_screen(driver):
    """The lines of the screen that hold a Chinese character."""
    text = driver.execute_script(SCREEN_TEXT)
    return [line.strip() for line in text.split("\n") if CJK.search(line)]


def walk_pages_in_english(driver, base, shots, stage, check):
    """Each of the six pages, once it has rendered its data: no Chinese on the screen."""
    for path, rendered, shot in ENGLISH_PAGES:
        driver.get(base + path)
        try:
            WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, rendered)
                                            and d.find_element(By.CSS_SELECTOR, "html").get_attribute("lang") == "en")
        except Exception:
            check(False, f"{stage}: {path} rendered in English")
            continue
        # The slower panes (feeds, timeline, logs, health center) fill within
        # a poll or two.
        time.sleep(6)
        lines = chinese_on_screen(driver)
        check(not lines, f"{stage}: {path} shows Chinese: {lines[:12]}")
        driver.save_screenshot(os.path.join(shots, f"{stage}-{shot}"))


def chat(port, text, lang):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/chat", method="POST",
                                 data=json.dumps({"text": text, "lang": lang}).encode("utf-8"),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read().decode("utf-8"))


def english_main():
    """The six pages in English during a paper run with a fill and a close.

    The engine, the daemon and the stand-in share one shifted clock in a
    London session; the stand-in closes each position 45 s after it opened
    (as if by hand in the terminal), so the close comes soon after the fill.
    The daemon is started as the dashboard starts it once its gate passed
    (the gate refuses a second live daemon on the machine, which this walk
    does not need to exercise). A browser that prefers English walks every
    page after the fill and after the close, uses the chat in English and
    presses Stop, and finds no Chinese character on the screen."""
    engine, shots, sim = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.environ.get("PELMORA_RUN_ALONE"):
        print("SKIP: runs alone as the CTest case browser_dashboard_english")
        sys.exit(SKIPPED)
    faketime = faketime_library()
    if not faketime:
        print("SKIP: faketime is not installed (scripts/install-deps installs it)")
        sys.exit(SKIPPED)
    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="pelmora-browser-english-")
    for sub in ("app", "home", "profile"):
        os.makedirs(os.path.join(root, sub))
    app = os.path.join(root, "app")
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "PELMORA_APP_DIR": app,
        "GUI_HOST": "127.0.0.1",
        "GUI_PORT": str(port),
        "PMR_DIAG_MODELS_BASE_URL": "http://127.0.0.1:9",
        "LD_PRELOAD": faketime,
        "FAKETIME": f"{offset_to_london_wednesday():+d}",
        "NO_FAKE_STAT": "1",
    }
    log = open(os.path.join(root, "engine.log"), "wb")
    proc = subprocess.Popen([engine], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    advisor = daemon = driver = None
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, flush=True)

    try:
        if not wait_http(port):
            raise SystemExit("FAIL: the engine did not answer on its port")
        files = os.path.join(root, "bridge", "Files")
        os.makedirs(files)
        advisor = subprocess.Popen([sim, "--files", files, "--bars-file", os.path.abspath(BARS_FILE),
                                    "--external-close-after", "45"], env=env, cwd=root,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        daemon_env = dict(env, PMR_SUBPROCESS="1", PMR_RUNTIME_GATE_PASSED="1", CASKELT_APP_DIR=app)
        daemon = subprocess.Popen([engine, "--auto", "--daemon-pipeline"], env=daemon_env, cwd=root,
                                  stdout=open(os.path.join(root, "daemon.log"), "wb"), stderr=subprocess.STDOUT,
                                  start_new_session=True)
        with open(os.path.join(app, "logs", "gold_trader.pid"), "w") as f:
            f.write(str(daemon.pid))
        # A signal waiting for review, with the engine's default reason.
        write_json(os.path.join(app, "logs", "review_pending", "stable-en.review.json"),
                   {"stable_id": "stable-en", "signal_id": "sig-en", "confidence": 0.4})
        driver = make_driver(os.path.join(root, "profile"), "en-US")

        status = {}
        end = time.monotonic() + 240
        while time.monotonic() < end and not status.get("positionOpen"):
            time.sleep(2)
            status = get_json(port, "/api/status")
        check(status.get("positionOpen"), "the daemon holds a position within 4 minutes")
        base = f"http://127.0.0.1:{port}"
        walk_pages_in_english(driver, base, shots, "filled", check)

        end = time.monotonic() + 240
        while time.monotonic() < end and not status.get("todayTrades"):
            time.sleep(2)
            status = get_json(port, "/api/status")
        check(status.get("todayTrades"), "the position is closed within 4 minutes of the fill")

        # The chat in English: a keyword and a command, answered in English.
        price = chat(port, "what is the price?", "en")
        check("gold is at" in price.get("reply", "") and not CJK.search(price.get("reply", "")),
              f"the price reply in English: {price}")
        risk = chat(port, "set risk per trade to 0.5%", "en")
        check(risk.get("applied") is True and "0.5%" in risk.get("reply", "") and not CJK.search(risk.get("reply", "")),
              f"the risk command in English: {risk}")
        rules = json.load(open(os.path.join(app, "config", "risk_governor_rules.json"), encoding="utf-8"))
        check(rules.get("global_limits", {}).get("max_risk_per_trade_pct") == 0.5, "the command changed the rule")

        # The page's own buttons answer in English too.
        driver.get(base + "/")
        WebDriverWait(driver, 30).until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") == "running")
        driver.find_element(By.CSS_SELECTOR, "[data-pelmora-chat-input]").send_keys("emergency stop")
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-chat-form] button[type="submit"]').click()
        reply = WebDriverWait(driver, 30).until(
            lambda d: d.find_element(By.CSS_SELECTOR, '[data-pelmora-chat-log] li[data-pelmora-chat-from="agent"]'))
        check("Emergency stop" in reply.text, f"the stop command in English: {reply.text}")
        WebDriverWait(driver, 60).until(lambda d: field(d, "daemon").get_attribute("data-pelmora-daemon") == "stopped")
        driver.get(base + "/dashboard/training")
        WebDriverWait(driver, 20).until(
            lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-dataset]").get_attribute("data-pelmora-state") == "ready")
        driver.find_element(By.CSS_SELECTOR, '[data-pelmora-chain-action="approve"]').click()
        WebDriverWait(driver, 20).until(
            lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-chain-message]").text not in ("", "…"))
        driver.get(base + "/dashboard/runtime")
        driver.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluate]").click()
        WebDriverWait(driver, 30).until(
            lambda d: d.find_element(By.CSS_SELECTOR, "[data-pelmora-evaluation]").get_attribute("data-pelmora-verdict"))
        walk_pages_in_english(driver, base, shots, "closed", check)
        errors = console_errors(driver)
        check(not errors, f"no console error: {errors}")
    finally:
        if driver is not None:
            driver.quit()
        for p in (daemon, advisor, proc):
            stop_process(p)
        log.close()
        if failures:
            print(open(os.path.join(root, "engine.log"), errors="replace").read()[-3000:])
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("english browser test passed")


if __name__ == "__main__":
    if "--english" in sys.argv:
        english_main()
    else:
        main()
