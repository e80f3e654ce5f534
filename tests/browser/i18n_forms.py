#!/usr/bin/env python3
"""The pages' translator of engine texts in headless Chromium.

Serves the pages' language module (resources/gui_react/dist/assets/i18n.js)
and the shipped locale files from a temporary folder on a free loopback
port, opens a page in English that loads the module, and checks `shown`:

  - every message form of the Chinese locale, alone and between a log
    line's time and a trailing code, shows as the reference matcher below
    (the forms' fixed parts around lazily matched values, written with
    Python's regular expressions) says;
  - a crafted text that repeats the separators of the six-value form is
    shown within the budget at doubling lengths up to the longest the module
    translates, and at 10,000 characters (which it shows as sent).

Prints the measured times. Chromium, chromium-driver and python3-selenium
come from scripts/install-deps; a missing one fails the test.

usage: i18n_forms.py
"""
import functools
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MODULE = os.path.join(ROOT, "resources", "gui_react", "dist", "assets", "i18n.js")
LOCALES = os.path.join(ROOT, "resources", "locales")
# What one `shown` call may take at most; the module takes a few
# milliseconds, a loaded two-core machine stays well inside this.
BUDGET_MS = 1000.0
# The longest text the module translates (SHOWN_MAX_CHARS in the module).
LONGEST_TRANSLATED = 4096
CRAFTED_CHARS = 10_000

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>i18n</title>
<script type="module">
import { ready, shown } from "/assets/i18n.js";
window.pelmoraShown = shown;
window.pelmoraReady = ready;
</script>
"""

CJK = "\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef"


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
                "--disable-default-apps", "--no-first-run", f"--user-data-dir={profile}", "--lang=en-US"):
        opts.add_argument(arg)
    opts.add_experimental_option("prefs", {"intl.accept_languages": "en-US"})
    service = Service(executable_path=find_tool("chromedriver", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=opts)


def flatten(obj, prefix="", out=None):
    out = {} if out is None else out
    for k, v in obj.items():
        key = f"{prefix}.{k}" if prefix else k
        if isinstance(v, dict):
            flatten(v, key, out)
        else:
            out[key] = str(v)
    return out


def locale(code):
    with open(os.path.join(LOCALES, f"{code}.json"), encoding="utf-8") as f:
        return flatten(json.load(f))


class Reference:
    """The forms as patterns with one lazy group per value, anchored at both
    ends, with an optional prefix and suffix without Chinese: what `shown`
    must answer. Used on short texts only."""

    def __init__(self, chinese, english):
        self.english = english
        self.forms = []
        plain = f"[^{CJK}]*"
        for key, form in chinese.items():
            if not key.startswith("msg.") or not form:
                continue
            names, body, fixed, last = [], "", 0, 0
            for m in re.finditer(r"\{(\w+)\}", form):
                body += re.escape(form[last:m.start()]) + r"([\s\S]*?)"
                fixed += m.start() - last
                names.append(m.group(1))
                last = m.end()
            body += re.escape(form[last:])
            fixed += len(form) - last
            around = f"^({plain}?){body}()$" if last == len(form) else f"^({plain}?){body}({plain})$"
            self.forms.append((key, names, fixed, re.compile(f"^{body}$"), re.compile(around)))
        self.forms.sort(key=lambda f: -f[2])
        self.chinese = chinese

    def shown(self, text, depth=0):
        if depth > 6 or not re.search(f"[{CJK}]", text):
            return text
        for key, names, _, whole, around in self.forms:
            english = self.english.get(key)
            if not english or english == self.chinese.get(key):
                continue
            prefix = suffix = ""
            m = whole.match(text)
            if m:
                values = list(m.groups())
            else:
                m = around.match(text)
                if not m:
                    continue
                groups = list(m.groups())
                prefix, values, suffix = groups[0], groups[1:-1], groups[-1]
            filled = {n: self.shown(values[i] or "", depth + 1) for i, n in enumerate(names)}

            def value(g):
                if g.group(1) not in filled:
                    return g.group(0)
                v = filled[g.group(1)]
                return v + ("" if not g.group(2) or re.search(r"[.!?\u3002\uff01\uff1f]$", v) else g.group(2))
            return prefix + re.sub(r"\{(\w+)\}([;,])?", value, english) + suffix
        if " | " in text:
            return " | ".join(self.shown(p, depth + 1) for p in text.split(" | "))
        return text


def samples(chinese):
    """Each form filled with plain values, alone and between a time and a code."""
    out = []
    for key, form in chinese.items():
        if not key.startswith("msg."):
            continue
        n = iter(range(100))
        text = re.sub(r"\{(\w+)\}", lambda m: f"v{next(n)}x", form)
        out += [text, f"[12:00:01] {text} (E7)"]
    return out


def crafted(length):
    """The six-value form's separators over and over, never closed, ending
    in Chinese that no form ends with: the worst case for lazy patterns."""
    seps = "，信号置信度 ；结果：（ /  / "
    text = (seps * (length // len(seps) + 1))[: length - 1]
    return text + "错"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)
        return ok

    work = tempfile.mkdtemp(prefix="pelmora-i18n-")
    server = None
    driver = None
    try:
        os.makedirs(os.path.join(work, "site", "assets"))
        shutil.copy(MODULE, os.path.join(work, "site", "assets", "i18n.js"))
        shutil.copytree(LOCALES, os.path.join(work, "site", "locales"))
        with open(os.path.join(work, "site", "index.html"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        handler = functools.partial(QuietHandler, directory=os.path.join(work, "site"))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"

        driver = make_driver(os.path.join(work, "profile"))
        driver.set_script_timeout(30)
        driver.get(base + "/index.html")
        language = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const wait = () => window.pelmoraReady ? window.pelmoraReady.then(done, e => done('error: ' + e))"
            " : setTimeout(wait, 20); wait();")
        check(language == "en", f"the page starts in English: {language}")

        chinese, english = locale("zh-CN"), locale("en")
        english = {**english}
        reference = Reference(chinese, english)
        texts = samples(chinese)
        got = driver.execute_script("return arguments[0].map((t) => window.pelmoraShown(t));", texts)
        wrong = [(t, g, reference.shown(t)) for t, g in zip(texts, got) if g != reference.shown(t)]
        for t, g, want in wrong[:5]:
            print(f"     {t!r}\n  -> {g!r}\n  wanted {want!r}")
        check(not wrong, f"every form shows as the reference says ({len(texts)} texts, {len(wrong)} differ)")

        # The safety alert joins its issues' sentences: in English they read
        # as sentences, without a semicolon after a full stop.
        issues = ("msg.safety.mt5Offline", "msg.safety.bridgeNotReady")
        joined = chinese["msg.join.semicolon"].replace("{first}", chinese[issues[0]]).replace(
            "{rest}", chinese[issues[1]])
        got = driver.execute_script("return window.pelmoraShown(arguments[0]);", joined)
        check(got == f"{english[issues[0]]} {english[issues[1]]}", f"joined sentences read as sentences: {got!r}")

        timing = ("const t0 = performance.now(); const out = window.pelmoraShown(arguments[0]);"
                  "return [performance.now() - t0, out === arguments[0], out.length];")
        # Doubling lengths up to the crafted one: a matcher that backtracks
        # takes many times longer at each step (seconds by 1,024 characters,
        # hours by 4,096), so the first length past the budget ends the run
        # before the page freezes for good.
        for length in (256, 512, 1024, 2048, LONGEST_TRANSLATED, CRAFTED_CHARS):
            text = crafted(length)
            ms, unchanged, _ = driver.execute_script(timing, text)
            print(f"[ figure ] shown() of a crafted text of {length} characters: {ms:.1f} ms")
            if not check(ms < BUDGET_MS, f"a crafted text of {length} characters is shown within "
                                         f"{BUDGET_MS:.0f} ms: {ms:.1f}"):
                break
            if length > LONGEST_TRANSLATED:
                check(unchanged, f"a text of {length} characters shows as sent")
    finally:
        if driver:
            driver.quit()
        if server:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
