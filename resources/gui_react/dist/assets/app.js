// The dashboard's pages: the main page polls the live status and drives the
// daemon; the settings page switches the language. Plain ES module, no build.

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

let texts = {};
let warmed = false;

function flatten(obj, prefix = "", out = {}) {
  for (const [k, v] of Object.entries(obj || {})) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === "object" && !Array.isArray(v)) flatten(v, key, out);
    else out[key] = String(v);
  }
  return out;
}

function t(key, fallback) {
  return texts[key] ?? fallback ?? key;
}

async function getJson(url, options) {
  const res = await fetch(url, { cache: "no-store", ...options });
  const body = await res.json().catch(() => null);
  return { status: res.status, body };
}

async function loadTexts(lang) {
  try {
    const res = await fetch(`/locales/${encodeURIComponent(lang)}.json`, { cache: "no-store" });
    texts = res.ok ? flatten(await res.json()) : {};
  } catch {
    texts = {};
  }
  document.documentElement.lang = lang;
  for (const el of $$("[data-i18n]")) {
    const key = el.dataset.i18n;
    if (!el.dataset.i18nDefault) el.dataset.i18nDefault = el.textContent;
    el.textContent = t(key, el.dataset.i18nDefault);
  }
}

async function currentLanguage() {
  try {
    const { status, body } = await getJson("/api/i18n/languages");
    if (status === 200 && body && body.current) return body;
  } catch {
    // The language routes are optional for the page.
  }
  return { current: "zh-CN", languages: { "zh-CN": { name: "简体中文" } } };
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
  const light = $("[data-pelmora-light]");
  if (light && s.light) light.dataset.pelmoraLight = s.light;
  setField("bid", num(s.bid));
  setField("ask", num(s.ask));
  setField("spread", num(s.spread));
  setField("priceSource", s.priceSource ?? "-");
  const daemon = $('[data-pelmora-field="daemon"]');
  if (daemon && typeof s.isRunning === "boolean") {
    daemon.dataset.pelmoraDaemon = s.isRunning ? "running" : "stopped";
    daemon.textContent = s.isRunning ? t("state.running", "运行中") : t("state.stopped", "已停止");
  }
  const terminal = $('[data-pelmora-field="terminal"]');
  if (terminal && typeof s.mt5Online === "boolean") {
    terminal.dataset.pelmoraTerminal = s.mt5Online ? "online" : "offline";
    terminal.textContent = s.mt5Online ? t("state.online", "在线") : t("state.offline", "离线");
  }
  if (typeof s.bridgeOk === "boolean") setField("bridge", s.bridgeOk ? t("state.ok", "正常") : t("state.down", "异常"));
  const safety = s.tradingSafety || {};
  setField("safetyMode", safety.modeLabel || safety.runtimeMode || "-");
  fillList("safetyIssues", (safety.issues || []).map((i) => i.message || i.code || ""));
  const pos = (s.positions || [])[0] || {};
  setField("positionSide", s.positionOpen ? s.positionSide ?? "-" : t("position.flat", "空仓"));
  setField("positionVolume", s.positionOpen ? num(pos.volume ?? pos.vol, 2) : "-");
  setField("positionEntry", s.positionOpen ? num(s.positionEntry) : "-");
  setField("positionProfit", s.positionOpen ? num(pos.profit) : "-");
  const tier = s.positionTier || {};
  setField("positionTier", tier.label || tier.tier || "-");
  if (typeof s.todayTrades === "number") setField("todayTrades", String(s.todayTrades));
  setField("todayPnl", num(s.todayPnl));
  setField("todayWinRate", typeof s.todayWinRate === "number" ? `${s.todayWinRate.toFixed(1)}%` : "-");
}

async function pollStatus() {
  try {
    if (!warmed) {
      const { body } = await getJson("/api/lightweight-status");
      showStatus(body);
      if (body && !body.warmingUp) warmed = true;
    } else {
      const { body } = await getJson("/api/status");
      showStatus(body);
    }
  } catch {
    // The next poll tries again.
  }
  setTimeout(pollStatus, warmed ? 3000 : 1000);
}

async function pollFeeds() {
  try {
    const alerts = (await getJson("/api/alerts")).body;
    const list = Array.isArray(alerts) ? alerts : alerts?.alerts || alerts?.items || [];
    fillList("alerts", list.slice(0, 10).map((a) => a.message || a.title || a.desc || JSON.stringify(a)));
    const msgs = (await getJson("/api/system_messages?limit=10")).body;
    const mlist = Array.isArray(msgs) ? msgs : msgs?.messages || msgs?.items || [];
    fillList("messages", mlist.slice(0, 10).map((m) => [m.title, m.desc].filter(Boolean).join(" — ")));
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
  const mark = (state, key, text) => {
    if (!ws) return;
    ws.dataset.pelmoraWs = state;
    ws.dataset.i18n = key;
    ws.dataset.i18nDefault = text;
    ws.textContent = t(key, text);
  };
  socket.addEventListener("open", () => mark("open", "ws.open", "实时通道已连接"));
  socket.addEventListener("close", () => {
    mark("closed", "ws.closed", "实时通道已断开");
    setTimeout(connectLive, 5000);
  });
  socket.addEventListener("error", () => {});
}

const ACTIONS = {
  start: { url: "/api/start", confirm: null },
  stop: { url: "/api/stop", confirm: ["confirm.stop", "确定停止交易守护进程？"] },
  panic: { url: "/api/action/panic", confirm: ["confirm.panic", "确定立即平掉全部持仓并阻断交易？"] },
};

async function runAction(name) {
  const action = ACTIONS[name];
  if (action.confirm && !window.confirm(t(...action.confirm))) return;
  setField("actionMessage", "…");
  try {
    const { status, body } = await getJson(action.url, { method: "POST" });
    const message = body?.message ?? body?.detail ?? `HTTP ${status}`;
    setField("actionMessage", typeof message === "string" ? message : JSON.stringify(message));
  } catch (e) {
    setField("actionMessage", String(e));
  }
  warmed = true;
}

async function setupSettings(info) {
  const select = $("[data-pelmora-language]");
  if (!select) return;
  const langs = info.languages || {};
  select.replaceChildren(
    ...Object.entries(langs).map(([code, meta]) => {
      const opt = document.createElement("option");
      opt.value = code;
      opt.textContent = meta?.name || code;
      return opt;
    }),
  );
  select.value = info.current;
  select.addEventListener("change", async () => {
    const { body } = await getJson(`/api/i18n/switch?lang=${encodeURIComponent(select.value)}`, { method: "POST" });
    const lang = body?.language || select.value;
    await loadTexts(lang);
    select.value = lang;
    setField("languageMessage", body?.ok ? t("settings.switched", "语言已切换") : t("settings.notSwitched", "语言未切换"));
  });
}

async function main() {
  const info = await currentLanguage();
  await loadTexts(info.current);
  const settings = location.pathname.replace(/\/+$/, "") === "/dashboard/settings";
  $(settings ? "#page-settings" : "#page-main").hidden = false;
  connectLive();
  if (settings) {
    await setupSettings(info);
    return;
  }
  for (const btn of $$("[data-pelmora-action]")) btn.addEventListener("click", () => runAction(btn.dataset.pelmoraAction));
  pollStatus();
  pollFeeds();
}

main();
