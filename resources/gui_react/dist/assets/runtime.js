// The runtime page: the health center, one card per strategy instance, the
// bridge queue, the risk governor's limits in force and the combination
// evaluation with its goal field. The instances route answers from a cache;
// a warming or stale answer (one the route is rebuilding: an old view, or one
// built before a change of the state or the settings it shows) is asked again
// soon, so the page says it is loading and shows the current view within
// seconds; a fresh one every 15 s. Plain ES module, no build.

import { fill, ready, shown, t } from "./i18n.js";

const $ = (sel, root = document) => root.querySelector(sel);

const POLL_MS = 15000;
const WARMING_POLL_MS = 2000;

async function getJson(url) {
  const res = await fetch(url, { cache: "no-store" });
  return res.json();
}

async function postJson(url, body) {
  const res = await fetch(url, {
    method: "POST",
    cache: "no-store",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return res.json();
}

// An element with optional class and text.
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function show(sel, text) {
  const node = $(sel);
  if (node) node.textContent = text === undefined || text === null || text === "" ? "-" : String(text);
}

function badge(sel, status, label) {
  const node = $(sel);
  if (!node) return;
  node.dataset.pelmoraStatus = status || "";
  node.textContent = shown(label) || status || "-";
}

function fixed(value, digits) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(digits) : "-";
}

function fillList(list, items, render) {
  list.replaceChildren();
  for (const item of items) list.appendChild(render(item));
}

function renderHealth(center) {
  const pane = $("[data-pelmora-health]");
  if (!center || !Array.isArray(center.checks)) {
    pane.dataset.pelmoraState = "warming";
    return;
  }
  badge("[data-pelmora-health-overall]", center.overallStatus);
  show("[data-pelmora-health-headline]", shown(center.headline));
  fillList($("[data-pelmora-health-checks]"), center.checks, (c) => {
    const li = el("li");
    li.dataset.pelmoraCheck = c.code || "";
    li.dataset.pelmoraStatus = c.status || "";
    const head = el("div");
    const b = el("span", "badge", c.status);
    b.dataset.pelmoraStatus = c.status || "";
    head.append(b, " ", shown(c.title) || c.code || "");
    li.append(head, el("p", "detail", shown(c.detail) || ""), el("p", "action", shown(c.action) || ""));
    return li;
  });
  pane.dataset.pelmoraState = "ready";
}

function renderCard(card) {
  const health = card.health || {};
  const risk = card.risk || {};
  const signal = card.signal || {};
  const diff = (card.templateDiff && card.templateDiff.summary) || {};
  const node = el("article", "instance");
  node.dataset.pelmoraInstance = card.instanceId || "";
  node.dataset.pelmoraStrategy = card.strategyId || "";
  node.dataset.pelmoraSelected = card.selected ? "true" : "false";
  node.appendChild(el("h4", "", `${shown(card.strategyName) || card.strategyId || "-"} · ${card.strategyVersion || ""}`));
  node.appendChild(el("p", "muted", `${card.instanceId || "-"} · ${shown(card.role) || ""} · ${shown((card.scheduler || {}).state) || ""}`));
  const dl = el("dl");
  const rows = [
    [t("runtime.card.health"), `${shown(health.status) || "-"} · ${fixed(health.runtimeScore || health.score, 2)}${health.grade ? " · " + shown(health.grade) : ""}`],
    [t("runtime.card.risk"), `${shown(risk.status) || "-"}${risk.globalBlocked ? " · " + t("runtime.card.globalBlocked") : ""}${risk.blockedReason ? " · " + shown(risk.blockedReason) : ""}`],
    [t("runtime.card.signal"), `${shown(signal.action) || "-"} ${signal.side || ""} · ${fixed(signal.confidence, 2)}`],
    [t("runtime.card.allocation"), `${fixed(card.allocationPct, 2)}%`],
    [t("runtime.card.suggestion"), `${shown(health.suggestedAction) || "-"} × ${fixed(health.suggestedScale, 2)}`],
    [t("runtime.card.templateDiff"), `${fill(t("runtime.card.overrides"), { count: diff.overrideCount ?? 0 })}${diff.isDirty ? " · " + t("runtime.card.drift") : ""}`],
  ];
  for (const [label, value] of rows) {
    dl.appendChild(el("dt", "", label));
    const dd = el("dd", "", value);
    dl.appendChild(dd);
  }
  node.appendChild(dl);
  const marks = Array.isArray(card.timeline) ? card.timeline : [];
  if (marks.length) node.appendChild(el("p", "muted", marks.map((m) => `${shown(m.label)}: ${shown(String(m.value ?? ""))}`).join(" · ")));
  const requests = ((card.bridge || {}).recentRequests || []).filter((r) => r && typeof r === "object");
  if (requests.length) {
    const ul = el("ul");
    fillList(ul, requests, (r) => el("li", "", `${r.ts || ""} ${r.action || ""} ${r.side || ""} ${shown(r.status) || ""}`));
    node.appendChild(ul);
  }
  return node;
}

function renderInstances(payload) {
  const pane = $("[data-pelmora-instances]");
  const cards = Array.isArray(payload.runtimeInstances) ? payload.runtimeInstances : [];
  fillList($("[data-pelmora-instance-list]"), cards, renderCard);
  const snapshot = payload.orchestrationSnapshot || {};
  const notes = [];
  if (payload.warming) notes.push(t("runtime.warming"));
  else if (payload.stale) notes.push(fill(t("runtime.refreshing"), { seconds: fixed(payload.cacheAgeSec, 0) }));
  if (snapshot.updatedAt) notes.push(fill(t("runtime.orchestrated"), { time: snapshot.updatedAt }));
  if (!payload.warming && !cards.length) notes.push(t("runtime.noInstances"));
  $("[data-pelmora-instances-note]").textContent = notes.join(" · ");
  pane.dataset.pelmoraState = payload.warming ? "warming" : payload.stale ? "refreshing" : "ready";
  pane.dataset.pelmoraCount = String(cards.length);
}

function renderBridge(payload) {
  const pane = $("[data-pelmora-bridge]");
  const queue = payload.runtimeBridgeQueue || {};
  for (const key of ["toEaDepth", "fromEaDepth", "activeSignals", "pendingExit"])
    show(`[data-pelmora-queue="${key}"]`, queue[key] ?? "-");
  const focus = (Array.isArray(payload.runtimeExecutionFocus) ? payload.runtimeExecutionFocus : []).filter(
    (g) => g && g.count > 0,
  );
  fillList($("[data-pelmora-bridge-focus]"), focus, (g) => {
    const li = el("li", "", `${shown(g.kind)}: ${g.count}`);
    li.dataset.pelmoraFocus = g.kind || "";
    return li;
  });
  const requests = (Array.isArray(payload.runtimeBridgeRequests) ? payload.runtimeBridgeRequests : []).slice(0, 8);
  fillList($("[data-pelmora-bridge-requests]"), requests, (r) =>
    el("li", "", `${r.ts || ""} ${r.strategyId || ""} ${r.action || ""} ${r.side || ""} ${shown(r.status) || ""}`),
  );
  pane.dataset.pelmoraState = payload.warming ? "warming" : "ready";
}

// The limits the daemon's next order is held to, as the runtime route's risk
// governor gives them (the reading every route shows).
function renderGovernor(governor) {
  const pane = $("[data-pelmora-governor]");
  if (!governor || typeof governor !== "object") return;
  const number = (v) => (Number.isFinite(Number(v)) && v !== null && v !== "" ? String(Number(v)) : "-");
  const percent = (v) => (number(v) === "-" ? "-" : `${number(v)}%`);
  show('[data-pelmora-limit="maxRiskPerTradePct"]', percent(governor.maxRiskPerTradePct));
  show('[data-pelmora-limit="maxPositionSize"]', number(governor.maxPositionSize));
  show('[data-pelmora-limit="maxOpenPositions"]', number(governor.maxOpenPositions));
  show('[data-pelmora-limit="minConfidencePct"]', percent(governor.minConfidencePct));
  pane.dataset.pelmoraState = "ready";
}

let pollTimer = null;

async function loadRuntime(force) {
  clearTimeout(pollTimer);
  let next = POLL_MS;
  try {
    const payload = await getJson(`/api/strategy/runtime/instances${force ? "?force_refresh=true" : ""}`);
    renderInstances(payload);
    renderBridge(payload);
    renderHealth(payload.healthCenter);
    renderGovernor(((payload.runtimeStatus || {}).riskGovernor || {}).governor);
    if (payload.warming || payload.stale) next = WARMING_POLL_MS;
  } catch (e) {
    show("[data-pelmora-instances-note]", String(e));
  }
  pollTimer = setTimeout(() => loadRuntime(false), next);
}

function renderEvaluation(evaluation, history) {
  const pane = $("[data-pelmora-evaluation]");
  if (evaluation && evaluation.verdict) {
    badge('[data-pelmora-eval="verdict"]', evaluation.verdict, evaluation.verdictLabel);
    show('[data-pelmora-eval="target"]', shown(evaluation.target));
    show('[data-pelmora-eval="combo"]', shown(evaluation.recommendedComboLabel));
    show('[data-pelmora-eval="final"]', `${shown(evaluation.finalAction) || ""} ${evaluation.finalSide || ""} · ${fixed(evaluation.confidence, 2)}`);
    show('[data-pelmora-eval="updatedAt"]', evaluation.updatedAt);
    show('[data-pelmora-eval="conclusion"]', shown(evaluation.currentConclusion));
    for (const key of ["recommendations", "riskWarnings"]) {
      const items = Array.isArray(evaluation[key]) ? evaluation[key] : [];
      fillList($(`[data-pelmora-eval-list="${key}"]`), items, (item) => el("li", "", shown(item)));
    }
    pane.dataset.pelmoraVerdict = evaluation.verdict;
  }
  const entries = Array.isArray(history) ? history : [];
  fillList($("[data-pelmora-eval-history]"), entries, (h) =>
    el("li", "", `${h.ts || ""} · ${shown(h.verdictLabel) || h.verdict || ""} · ${shown(h.recommendedComboLabel) || ""} · ${shown(h.goal) || ""}`),
  );
  pane.dataset.pelmoraState = "ready";
}

async function loadEvaluation() {
  try {
    const body = await getJson("/api/strategy/runtime/evaluate");
    renderEvaluation(body.evaluation, body.history);
  } catch (e) {
    show("[data-pelmora-eval-message]", String(e));
  }
}

function wireEvaluation() {
  const form = $("[data-pelmora-evaluation-form]");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = $("[data-pelmora-evaluate]");
    button.disabled = true;
    show("[data-pelmora-eval-message]", t("runtime.evaluating"));
    try {
      const goal = $("[data-pelmora-goal]").value.trim();
      const body = await postJson("/api/strategy/runtime/evaluate", goal ? { goal } : {});
      if (body && body.success) {
        renderEvaluation(body.evaluation, body.history);
        $("[data-pelmora-eval-message]").textContent = "";
      } else {
        show("[data-pelmora-eval-message]", shown(body && (body.message || body.detail)) || t("runtime.evaluationFailed"));
      }
    } catch (e) {
      show("[data-pelmora-eval-message]", String(e));
    } finally {
      button.disabled = false;
    }
  });
}

await ready;
$("[data-pelmora-runtime-refresh]").addEventListener("click", () => loadRuntime(true));
wireEvaluation();
loadRuntime(false);
loadEvaluation();
