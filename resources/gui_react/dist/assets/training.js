// The training page: the training status (polled every 5 s), the data-set
// choice, Start, Stop, Analyse and Evolve, and the approval chain with its
// approve and reject buttons. Plain ES module, no build.

import { ready, shown, t } from "./i18n.js";

const $ = (sel, root = document) => root.querySelector(sel);

const POLL_MS = 5000;

async function getJson(url) {
  const res = await fetch(url, { cache: "no-store" });
  return res.json();
}

async function postJson(url, body) {
  const init = { method: "POST", cache: "no-store" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  return res.json();
}

function show(sel, text) {
  const el = $(sel);
  if (el) el.textContent = text;
}

// What an answer says, blocked reasons included.
function answerText(a) {
  if (!a) return "-";
  const parts = [shown(a.message || a.error) || (a.success ? "OK" : t("training.failed"))];
  if (Array.isArray(a.blockedReasons) && a.blockedReasons.length) parts.push(a.blockedReasons.map(shown).join(", "));
  return parts.join(" · ");
}

async function loadDatasets() {
  const select = $("[data-pelmora-dataset]");
  try {
    const body = await getJson("/api/training/datasets");
    for (const d of body.datasets || []) {
      const opt = document.createElement("option");
      opt.value = d.id;
      opt.textContent = shown(d.label);
      select.appendChild(opt);
    }
    select.dataset.pelmoraState = "ready";
  } catch (e) {
    select.dataset.pelmoraState = "error";
  }
}

async function pollStatus() {
  try {
    const s = await getJson("/api/training_status");
    show('[data-pelmora-training="state"]', s.warming ? "…" : s.isTraining ? t("training.running") : t("training.idle"));
    show('[data-pelmora-training="progress"]', `${s.progress ?? 0}% · ${s.currentEpoch ?? 0}/${s.totalEpochs ?? 0}`);
    show('[data-pelmora-training="activeDataset"]', shown(s.activeDataset) || "-");
    show('[data-pelmora-training="analysisModel"]', shown(s.analysisModel) || "-");
    const reasons = Array.isArray(s.blockedReasons) ? s.blockedReasons.map(shown).join(", ") : "";
    show('[data-pelmora-training="gate"]', s.readyForTraining ? t("training.ready") : reasons || t("training.notReady"));
    show('[data-pelmora-training="autopilot"]', `${shown(s.autoPilotStage) || "idle"} · ${shown(s.autoPilotMessage) || ""}`);
  } catch (e) {
    show('[data-pelmora-training="state"]', "-");
  }
  setTimeout(pollStatus, POLL_MS);
}

async function pollChain() {
  try {
    const c = await getJson("/api/training/approval_chain");
    show('[data-pelmora-chain="stage"]', shown(c.stage) || "NO_SUGGESTION");
    show('[data-pelmora-chain="nextStep"]', shown(c.decision && c.decision.nextStep) || "-");
  } catch (e) {
    show('[data-pelmora-chain="stage"]', "-");
  }
  setTimeout(pollChain, POLL_MS);
}

const TRAINING_ACTIONS = {
  start: () => postJson("/api/training/start", { dataset: $("[data-pelmora-dataset]").value }),
  stop: () => postJson("/api/training/stop"),
  analyze: () => postJson("/api/training/analyze", {}),
  evolve: () => postJson("/api/training/evolve", {}),
};

const CHAIN_ACTIONS = {
  approve: () => postJson("/api/action/approve_evolution"),
  reject: () => postJson("/api/action/reject_evolution"),
};

function wire(attr, actions, messageSel) {
  for (const button of document.querySelectorAll(`[${attr}]`)) {
    button.addEventListener("click", async () => {
      const run = actions[button.getAttribute(attr)];
      show(messageSel, "…");
      try {
        const answer = await run();
        show(messageSel, answerText(answer));
        if (answer && answer.report !== undefined)
          show("[data-pelmora-training-report]", String(answer.report || "").split("\n").map(shown).join("\n"));
      } catch (e) {
        show(messageSel, String(e));
      }
    });
  }
}

await ready;
loadDatasets();
pollStatus();
pollChain();
wire("data-pelmora-training-action", TRAINING_ACTIONS, "[data-pelmora-training-message]");
wire("data-pelmora-chain-action", CHAIN_ACTIONS, "[data-pelmora-chain-message]");
