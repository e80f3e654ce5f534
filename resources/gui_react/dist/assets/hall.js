// The decision hall: the system and daemon log panes (polled every 5 s, the
// last 100 lines each) and the agents' mailbox feed. Plain ES module, no build.

import { fill, ready, shown, t } from "./i18n.js";

const $ = (sel, root = document) => root.querySelector(sel);

const POLL_MS = 5000;
const PANE_LINES = 100;

async function getJson(url) {
  const res = await fetch(url, { cache: "no-store" });
  return res.json();
}

async function pollPane(type) {
  const pre = $(`[data-pelmora-pane="${type}"]`);
  const source = $(`[data-pelmora-pane-source="${type}"]`);
  try {
    const body = await getJson(`/api/logs/${type}?lines=${PANE_LINES}`);
    if (body && body.success) {
      pre.textContent = (body.lines || []).map((line) => shown(line)).join("\n");
      source.textContent = body.source || "";
      pre.dataset.pelmoraState = "ready";
    } else {
      pre.textContent = shown(body?.error) || "-";
      pre.dataset.pelmoraState = "error";
    }
  } catch (e) {
    pre.dataset.pelmoraState = "error";
  }
  setTimeout(() => pollPane(type), POLL_MS);
}

// A message's time of day: epoch seconds and ISO texts in local time, any
// other text as it is.
function timeOfDay(m) {
  const raw = String(m.eventTimestamp || m.timestamp || "");
  const when = /^\d+(\.\d+)?$/.test(raw) ? new Date(Number(raw) * 1000) : new Date(raw);
  return raw && !Number.isNaN(when.getTime()) ? when.toLocaleTimeString([], { hour12: false }) : raw;
}

function messageItem(m) {
  const li = document.createElement("li");
  li.dataset.pelmoraEvent = m.eventId || "";
  const time = document.createElement("span");
  time.className = "time";
  time.textContent = timeOfDay(m);
  const sender = document.createElement("span");
  sender.className = "sender";
  sender.textContent = m.sender || "System";
  const content = document.createElement("span");
  content.className = "content";
  content.textContent = shown(m.content) || "";
  li.append(time, sender, content);
  return li;
}

async function pollMailbox() {
  const list = $("[data-pelmora-mailbox]");
  try {
    const body = await getJson("/api/mailbox");
    const logs = Array.isArray(body?.logs) ? body.logs : [];
    list.replaceChildren(...logs.map(messageItem));
    const win = body?.source?.freshnessWindowSec;
    $("[data-pelmora-mailbox-window]").textContent = win == null ? "" : fill(t("hall.window"), { minutes: Math.round(win / 60) });
    list.dataset.pelmoraState = "ready";
  } catch (e) {
    list.dataset.pelmoraState = "error";
  }
  setTimeout(pollMailbox, POLL_MS);
}

ready.then(() => {
  pollPane("system");
  pollPane("daemon");
  pollMailbox();
});
