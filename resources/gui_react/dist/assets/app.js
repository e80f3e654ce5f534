// The dashboard's pages: the main page polls the live status and drives the
// daemon; the settings page switches the language. Plain ES module, no build.

import { chooseLanguage, currentLanguage, fill, ready, shippedLanguages, shown, t } from "./i18n.js";

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

let warmed = false;

// How far the engine's clock is ahead of this page's, in seconds, from the
// `Date` header of its last answer (ages of the engine's data are read on
// its clock).
let serverClockOffsetSec = 0;

async function getJson(url, options) {
  const res = await fetch(url, { cache: "no-store", ...options });
  const date = Date.parse(res.headers.get("Date") || "");
  if (Number.isFinite(date)) serverClockOffsetSec = (date - Date.now()) / 1000;
  const body = await res.json().catch(() => null);
  return { status: res.status, body };
}

function setField(name, value) {
  for (const el of $$(`[data-pelmora-field="${name}"]`)) el.textContent = value;
}

function num(v, digits = 2) {
  return typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : "-";
}

function fillList(name, items) {
  for (const ul of $$(`[data-pelmora-field="${name}"]`)) {
    ul.replaceChildren(
      ...items.map((text) => {
        const li = document.createElement("li");
        li.textContent = text;
        return li;
      }),
    );
  }
}

function showStatus(s) {
  if (!s || typeof s !== "object") return;
  setField("bid", num(s.bid));
  setField("ask", num(s.ask));
  setField("spread", num(s.spread));
  setField("priceSource", s.priceSource ?? "-");
  const daemon = $('[data-pelmora-field="daemon"]');
  if (daemon && typeof s.isRunning === "boolean") {
    daemon.dataset.pelmoraDaemon = s.isRunning ? "running" : "stopped";
    daemon.textContent = s.isRunning ? t("state.running") : t("state.stopped");
  }
  const terminal = showTerminal(s);
  // The light is never green beside a terminal shown stale or offline: its
  // quote is too old to trade on, whatever the status was built on.
  const light = $("[data-pelmora-light]");
  if (light && s.light) light.dataset.pelmoraLight = s.light === "GREEN" && terminal && terminal !== "online" ? "YELLOW" : s.light;
  if (typeof s.bridgeOk === "boolean") setField("bridge", s.bridgeOk ? t("state.ok") : t("state.down"));
  const safety = s.tradingSafety || {};
  setField("safetyMode", shown(safety.modeLabel) || safety.runtimeMode || "-");
  fillList("safetyIssues", (safety.issues || []).map((i) => shown(i.message) || i.code || ""));
  showSessionHold(s);
  const pos = (s.positions || [])[0] || {};
  setField("positionSide", s.positionOpen ? s.positionSide ?? "-" : t("position.flat"));
  setField("positionVolume", s.positionOpen ? num(pos.volume ?? pos.vol, 2) : "-");
  setField("positionEntry", s.positionOpen ? num(s.positionEntry) : "-");
  setField("positionProfit", s.positionOpen ? num(pos.profit) : "-");
  const tier = s.positionTier || {};
  setField("positionTier", shown(tier.label) || tier.tier || "-");
  showPositionWhy(s);
  if (typeof s.todayTrades === "number") setField("todayTrades", String(s.todayTrades));
  setField("todayPnl", num(s.todayPnl));
  setField("todayWinRate", typeof s.todayWinRate === "number" ? `${s.todayWinRate.toFixed(1)}%` : "-");
  showRoles(s);
  chartLevels(s);
}

// The daemon's session policy holding entries (its latest cycle's regime
// gate found the session outside its strategies' sessions): which session,
// and until when it lasts (UTC); nothing otherwise.
function showSessionHold(s) {
  const el = $('[data-pelmora-field="sessionHold"]');
  if (!el) return;
  const hold = s.isRunning && s.cycleVerdict && typeof s.cycleVerdict === "object" ? s.cycleVerdict.sessionHold : null;
  el.dataset.pelmoraSession = hold?.session || "";
  el.textContent = !hold?.session
    ? ""
    : hold.until
      ? fill(t("state.sessionHoldUntil"), { session: hold.session, until: hold.until })
      : fill(t("state.sessionHold"), { session: hold.session });
}

// While flat, why there is no position where it would be: the pending
// entry the strategy waits for (a pullback limit, or an entry armed to wait
// for its confirmation), else the newest order's refusal with its
// reason (a refusal repeated every cycle once, with its count and first
// time), else nothing.
function showPositionWhy(s) {
  const el = $('[data-pelmora-field="positionWhy"]');
  if (!el) return;
  let kind = "";
  let text = "";
  const waiting = !s.positionOpen && Array.isArray(s.soft_limits) ? s.soft_limits[0] : null;
  const refusal = !s.positionOpen && s.lastRefusal && typeof s.lastRefusal === "object" ? s.lastRefusal : null;
  if (waiting && typeof waiting === "object") {
    kind = "waiting";
    const confirmation = waiting.reason === "ARM_WAIT_CONFIRMATION";
    text = fill(confirmation ? t("position.waitingConfirmation") : t("position.waiting"), {
      side: waiting.side || "",
      price: num(waiting.limit_price),
      strategy: waiting.strategy_id || "-",
      minutes: waiting.remain_mins ?? "-",
    });
  } else if (refusal && refusal.reason) {
    kind = "refused";
    const values = {
      reason: shown(refusal.reason),
      strategy: refusal.strategyId || "-",
      time: refusal.time || "-",
      count: refusal.count,
      first: refusal.firstTime || "-",
    };
    text = fill(refusal.count > 1 ? t("position.refusedRepeated") : t("position.refused"), values);
    // A cooldown's refusal: the cooldown in force and the time left of it.
    const cooldown = refusal.cooldown && typeof refusal.cooldown === "object" ? refusal.cooldown : null;
    if (cooldown) text += " · " + fill(t("position.cooldown"), { seconds: cooldown.inForceSec, left: cooldown.leftSec });
  }
  el.dataset.pelmoraWhy = kind;
  el.textContent = text;
}

// The terminal: online while its quote is fresh, stale once the quote is
// older than a fresh status can show (the status is rebuilt within
// STALE_QUOTE_SEC of a change of the advisor's files), offline when the
// advisor's status file is older than 120 s (mt5Online false); the quote's
// age beside it, from its time (priceUpdatedAt) on the engine's clock.
const STALE_QUOTE_SEC = 20;

function quoteAge(s) {
  if (typeof s.priceUpdatedAt === "number" && s.priceUpdatedAt > 0)
    return Math.max(0, Date.now() / 1000 + serverClockOffsetSec - s.priceUpdatedAt);
  return typeof s.priceAge === "number" && s.priceTruthValid ? Math.max(0, s.priceAge) : null;
}

// The state shown ("online", "stale", "offline"); null when the status says nothing of the terminal.
function showTerminal(s) {
  const terminal = $('[data-pelmora-field="terminal"]');
  if (!terminal || typeof s.mt5Online !== "boolean") return null;
  const age = s.mt5Online ? quoteAge(s) : null;
  const state = !s.mt5Online ? "offline" : age !== null && age > STALE_QUOTE_SEC ? "stale" : "online";
  terminal.dataset.pelmoraTerminal = state;
  terminal.textContent = { online: t("state.online"), stale: t("state.stale"), offline: t("state.offline") }[state];
  const shownAge = age === null ? "-" : fill(t("quote.ageSeconds"), { seconds: Math.round(age) });
  const ageField = $('[data-pelmora-field="quoteAge"]');
  if (ageField) {
    ageField.textContent = shownAge;
    ageField.dataset.pelmoraSeconds = age === null ? "" : String(Math.round(age));
  }
  return state;
}

// The blackboard's three role cards and the technical trend.
function showRoles(s) {
  const board = s.blackboard;
  if (board && typeof board === "object") {
    const macro = board.Macro_Commander || {};
    const conf = typeof macro.confidence === "number" ? ` · ${(macro.confidence * 100).toFixed(0)}%` : "";
    if (macro.bias) setField("roleMacro", `${macro.bias}${conf}`);
    const micro = board.Micro_Sniper || {};
    if (micro.current_regime) {
      setField("roleRegime", `${micro.current_regime}${micro.is_defensive_env ? ` · ${t("roles.defensive")}` : ""}`);
    }
    const risk = board.Risk_Commissar || {};
    if (typeof risk.position_multiplier === "number") setField("roleRisk", `× ${risk.position_multiplier.toFixed(2)}`);
  }
  if (typeof s.technical_trend_bias === "string" && s.technical_trend_bias) setField("trend", s.technical_trend_bias);
}

// The chart: the last M5 bars as candles with the open position's entry,
// stop and target as lines, drawn here on an SVG.
const SVG_NS = "http://www.w3.org/2000/svg";
const chart = { bars: [], levels: [] };

function svgEl(name, attrs) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function chartLevels(s) {
  const pos = s.positionOpen ? (s.positions || [])[0] || {} : {};
  const price = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);
  chart.levels = [
    ["entry", price(pos.entry) ?? price(s.positionEntry)],
    ["sl", price(pos.sl)],
    ["tp", price(pos.tp)],
  ].filter(([, v]) => s.positionOpen && v !== null);
  drawChart();
}

function drawChart() {
  const svg = $("[data-pelmora-chart]");
  if (!svg) return;
  const bars = chart.bars.filter((b) => [b.open, b.high, b.low, b.close].every((v) => typeof v === "number"));
  const [width, height, pad, axis] = [960, 320, 12, 96];
  const prices = bars.flatMap((b) => [b.high, b.low]).concat(chart.levels.map(([, v]) => v));
  const children = [];
  if (prices.length) {
    let lo = Math.min(...prices);
    let hi = Math.max(...prices);
    if (hi - lo < 1e-9) [lo, hi] = [lo - 1, hi + 1];
    const y = (p) => pad + ((hi - p) / (hi - lo)) * (height - 2 * pad);
    const step = (width - axis) / Math.max(bars.length, 1);
    bars.forEach((b, i) => {
      const x = i * step + step / 2;
      const cls = b.close >= b.open ? "up" : "down";
      const g = svgEl("g", { "data-pelmora-candle": "", "data-time": b.time, class: cls });
      g.append(svgEl("line", { x1: x, x2: x, y1: y(b.high), y2: y(b.low) }));
      const top = y(Math.max(b.open, b.close));
      g.append(svgEl("rect", { x: x - step * 0.35, y: top, width: step * 0.7, height: Math.max(1, y(Math.min(b.open, b.close)) - top) }));
      children.push(g);
    });
    for (const [name, price] of chart.levels) {
      const ly = y(price);
      children.push(svgEl("line", { class: `level ${name}`, x1: 0, x2: width - axis, y1: ly, y2: ly,
        "data-pelmora-chart-line": name, "data-pelmora-price": price }));
      const label = svgEl("text", { class: "label", x: width - 4, y: ly + 4, "text-anchor": "end" });
      const caption = { entry: t("chart.entry"), sl: t("chart.sl"), tp: t("chart.tp") }[name];
      label.textContent = `${caption} ${price.toFixed(2)}`;
      children.push(label);
    }
  }
  svg.replaceChildren(...children);
  svg.dataset.pelmoraChartBars = String(bars.length);
}

async function pollChart() {
  try {
    const { status, body } = await getJson("/api/chart/bars");
    if (status === 200 && Array.isArray(body?.bars)) {
      chart.bars = body.bars;
      drawChart();
    }
  } catch {
    // The next poll tries again.
  }
  setTimeout(pollChart, 10000);
}

// The review timeline and the manual review queue.
async function pollTimeline() {
  try {
    const { body } = await getJson("/api/timeline");
    const events = Array.isArray(body?.events) ? body.events : [];
    for (const ul of $$('[data-pelmora-field="timeline"]')) {
      ul.replaceChildren(
        ...events.map((e) => {
          const li = document.createElement("li");
          li.dataset.pelmoraSource = e.source ?? "";
          li.dataset.pelmoraTs = String(e.timestamp ?? "");
          li.textContent = [e.time, shown(e.title), shown(e.content)].filter(Boolean).join(" · ");
          return li;
        }),
      );
    }
    await loadReviewQueue();
  } catch {
    // The next poll tries again.
  }
  setTimeout(pollTimeline, 5000);
}

async function loadReviewQueue() {
  const { body } = await getJson("/api/pending_signals");
  const signals = Array.isArray(body?.signals) ? body.signals : [];
  for (const ul of $$('[data-pelmora-field="reviewQueue"]')) {
    ul.replaceChildren(
      ...signals.map((sig) => {
        const li = document.createElement("li");
        li.dataset.pelmoraReview = sig.id ?? "";
        const conf = typeof sig.confidence === "number" ? ` · ${sig.confidence}` : "";
        li.append([sig.signal_id || sig.id, sig.side, shown(sig.reason)].filter(Boolean).join(" · ") + conf);
        for (const [action, text] of [["approve", t("timeline.approve")], ["reject", t("timeline.reject")]]) {
          const btn = document.createElement("button");
          btn.type = "button";
          btn.dataset.pelmoraReviewAction = action;
          btn.textContent = text;
          btn.addEventListener("click", () => decideSignal(sig.id, action));
          li.append(btn);
        }
        return li;
      }),
    );
  }
}

async function decideSignal(id, action) {
  try {
    const url = `/api/signals/${encodeURIComponent(id)}/${encodeURIComponent(action)}`;
    const { status, body } = await getJson(url, { method: "POST" });
    setField("reviewMessage", shown(body?.message) ?? `HTTP ${status}`);
    await loadReviewQueue();
  } catch (e) {
    setField("reviewMessage", String(e));
  }
}

async function pollStatus() {
  try {
    if (!warmed) {
      const { body } = await getJson("/api/lightweight-status");
      showStatus(body);
      // Warmed: the full status at once, then every 3 s.
      if (body && !body.warmingUp) {
        warmed = true;
        return pollStatus();
      }
    } else {
      const { body } = await getJson("/api/status");
      showStatus(body);
    }
  } catch {
    // The next poll tries again.
  }
  setTimeout(pollStatus, warmed ? 3000 : 1000);
}

// A feed's entries newest first, each with its time and stamp.
function fillFeed(name, items, text) {
  const sorted = items
    .filter((i) => i && typeof i === "object")
    .sort((a, b) => (Number(b.ts) || 0) - (Number(a.ts) || 0))
    .slice(0, 10);
  for (const ul of $$(`[data-pelmora-field="${name}"]`)) {
    ul.replaceChildren(
      ...sorted.map((i) => {
        const li = document.createElement("li");
        li.dataset.pelmoraTs = String(i.ts ?? "");
        li.textContent = [i.time, text(i)].filter(Boolean).join(" ");
        return li;
      }),
    );
  }
}

async function pollFeeds() {
  try {
    const alerts = (await getJson("/api/alerts")).body;
    const list = Array.isArray(alerts) ? alerts : alerts?.alerts || alerts?.items || [];
    fillFeed("alerts", list, (a) => [shown(a.type), shown(a.message || a.title || a.desc)].filter(Boolean).join(" — "));
    const msgs = (await getJson("/api/system_messages?limit=10")).body;
    const mlist = Array.isArray(msgs) ? msgs : msgs?.messages || msgs?.items || [];
    fillFeed("messages", mlist, (m) => [shown(m.title), shown(m.desc)].filter(Boolean).join(" — "));
  } catch {
    // Feeds are shown when they answer.
  }
  setTimeout(pollFeeds, 10000);
}

function connectLive() {
  const ws = $("[data-pelmora-ws]");
  const proto = location.protocol === "https:" ? "wss" : "ws";
  let socket;
  try {
    socket = new WebSocket(`${proto}://${location.host}/ws/live`);
  } catch {
    return;
  }
  socket.addEventListener("open", () => {
    if (!ws) return;
    ws.dataset.pelmoraWs = "open";
    ws.dataset.i18n = "ws.open";
    ws.textContent = t("ws.open");
  });
  socket.addEventListener("close", () => {
    if (ws) {
      ws.dataset.pelmoraWs = "closed";
      ws.dataset.i18n = "ws.closed";
      ws.textContent = t("ws.closed");
    }
    setTimeout(connectLive, 5000);
  });
  socket.addEventListener("error", () => {});
}

const ACTIONS = {
  start: { url: "/api/start", confirm: null },
  stop: { url: "/api/stop", confirm: () => t("confirm.stop") },
  panic: { url: "/api/action/panic", confirm: () => t("confirm.panic") },
};

// An answer's words: its message, error or detail (a text as the page's
// language shows it; a record by its own message, else its fields as
// "name: value"), never raw JSON.
function answerWords(body, status) {
  const value = body?.message ?? body?.error ?? body?.detail;
  if (typeof value === "string" && value) return shown(value);
  if (value && typeof value === "object") {
    if (typeof value.message === "string" && value.message) return shown(value.message);
    const parts = Object.entries(value)
      .filter(([, v]) => v !== null && v !== undefined && typeof v !== "object")
      .map(([k, v]) => `${k}: ${typeof v === "string" ? shown(v) : v}`);
    if (parts.length) return parts.join(" · ");
  }
  return `HTTP ${status}`;
}

async function runAction(name) {
  const action = ACTIONS[name];
  if (action.confirm && !window.confirm(action.confirm())) return;
  setField("actionMessage", "…");
  try {
    const { status, body } = await getJson(action.url, { method: "POST" });
    setField("actionMessage", answerWords(body, status));
  } catch (e) {
    setField("actionMessage", String(e));
  }
  warmed = true;
}

// The language menu offers the shipped locales; a choice holds for every
// page of this browser and is passed to the dashboard's language manager.
async function setupSettings() {
  const select = $("[data-pelmora-language]");
  if (!select) return;
  const langs = await shippedLanguages();
  select.replaceChildren(
    ...langs.map(({ code, name }) => {
      const opt = document.createElement("option");
      opt.value = code;
      opt.textContent = name;
      return opt;
    }),
  );
  select.value = currentLanguage();
  select.addEventListener("change", async () => {
    const wanted = select.value;
    const lang = await chooseLanguage(wanted);
    select.value = lang;
    try {
      await getJson(`/api/i18n/switch?lang=${encodeURIComponent(lang)}`, { method: "POST" });
    } catch {
      // The page's language does not depend on the dashboard's manager.
    }
    setField("languageMessage", lang === wanted ? t("settings.switched") : t("settings.notSwitched"));
  });
}

async function main() {
  await ready;
  const settings = location.pathname.replace(/\/+$/, "") === "/dashboard/settings";
  $(settings ? "#page-settings" : "#page-main").hidden = false;
  connectLive();
  if (settings) {
    await setupSettings();
    return;
  }
  for (const btn of $$("[data-pelmora-action]")) btn.addEventListener("click", () => runAction(btn.dataset.pelmoraAction));
  pollStatus();
  pollFeeds();
  pollChart();
  pollTimeline();
}

main();
