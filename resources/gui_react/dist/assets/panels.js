// The main page's chat with the Caskelt agent, and the settings page's
// panels: the model key (shown only masked), the terminal folder, the
// updater's status, check and settle step, the providers and the role bindings.
// Plain ES module, no build; it shares only the page with app.js.

import { currentLanguage, ready, shown, t } from "./i18n.js";

const $ = (sel, root = document) => root.querySelector(sel);

async function send(url, method = "GET", body) {
  const options = { method, cache: "no-store" };
  if (body !== undefined) {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify(body);
  }
  const res = await fetch(url, options);
  const json = await res.json().catch(() => null);
  return { status: res.status, body: json };
}

function show(name, text) {
  const el = $(`[data-pelmora-field="${name}"]`);
  if (el) el.textContent = text;
}

function list(name, rows) {
  const ul = $(`[data-pelmora-field="${name}"]`);
  if (!ul) return;
  ul.replaceChildren(
    ...rows.map(([key, text]) => {
      const li = document.createElement("li");
      li.dataset.pelmoraKey = key;
      li.textContent = text;
      return li;
    }),
  );
}

function answerText(body, status) {
  const m = body?.message ?? body?.error ?? body?.status;
  return typeof m === "string" && m ? shown(m) : `HTTP ${status}`;
}

// ---- chat ----

function chatLine(from, text, applied) {
  const log = $("[data-pelmora-chat-log]");
  if (!log) return;
  const li = document.createElement("li");
  li.dataset.pelmoraChatFrom = from;
  if (typeof applied === "boolean") li.dataset.pelmoraChatApplied = String(applied);
  li.textContent = text;
  log.append(li);
  log.scrollTop = log.scrollHeight;
}

function setupChat() {
  const form = $("[data-pelmora-chat-form]");
  const input = $("[data-pelmora-chat-input]");
  if (!form || !input) return;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    input.value = "";
    chatLine("user", text);
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      // The chat answers in the page's language.
      const { status, body } = await send("/api/chat", "POST", { text, lang: currentLanguage() });
      const reply = typeof body?.reply === "string" ? shown(body.reply) : `HTTP ${status}`;
      chatLine("agent", body?.timestamp ? `${body.timestamp} ${reply}` : reply, body?.applied);
    } catch (e) {
      chatLine("agent", String(e));
    } finally {
      button.disabled = false;
    }
  });
}

// ---- settings ----

async function loadKeyStatus() {
  const { body } = await send("/api/settings/apikey");
  const providers = body?.providers && typeof body.providers === "object" ? body.providers : {};
  list(
    "apikeyStatus",
    Object.entries(providers).map(([name, p]) => [name, `${name}: ${p?.has_key ? p.masked_key : "—"}`]),
  );
}

function setupApiKey() {
  const form = $("[data-pelmora-apikey-form]");
  if (!form) return;
  const input = $("[data-pelmora-apikey-input]");
  const provider = $("[data-pelmora-apikey-provider]");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const key = input.value;
    // The key leaves the page with the request and is never shown again.
    input.value = "";
    show("apikeyMessage", "…");
    try {
      const { status, body } = await send("/api/settings/apikey", "POST", {
        provider: provider.value.trim(),
        api_key: key,
      });
      show(
        "apikeyMessage",
        body?.success ? `${body.provider}: ${body.masked_key}` : answerText(body, status),
      );
      const message = $('[data-pelmora-field="apikeyMessage"]');
      if (message) message.dataset.pelmoraSaved = String(Boolean(body?.success));
      await loadKeyStatus();
      await loadProviders();
    } catch (e) {
      show("apikeyMessage", String(e));
    }
  });
  loadKeyStatus().catch(() => {});
}

function setupMt5Path() {
  const form = $("[data-pelmora-mt5path-form]");
  if (!form) return;
  const input = $("[data-pelmora-mt5path-input]");
  send("/api/settings/mt5path")
    .then(({ body }) => {
      if (typeof body?.mt5_data_dir === "string") input.value = body.mt5_data_dir;
    })
    .catch(() => {});
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    show("mt5pathMessage", "…");
    try {
      const { status, body } = await send("/api/settings/mt5path", "POST", { mt5_data_dir: input.value.trim() });
      show("mt5pathMessage", body?.success ? "✓" : answerText(body, status));
    } catch (e) {
      show("mt5pathMessage", String(e));
    }
  });
}

// The update state in words: its status and, when it failed, why; never raw JSON.
function stateText(state) {
  if (typeof state === "string") return shown(state) || "-";
  if (state && typeof state === "object") {
    const word = shown(state.status || state.state) || "-";
    return typeof state.error === "string" && state.error ? `${word} · ${shown(state.error)}` : word;
  }
  return "-";
}

async function loadUpdateStatus() {
  const { body } = await send("/api/update/status");
  if (!body?.success) return;
  show("updateVersion", String(body.version ?? "-"));
  show("updateState", stateText(body.updateState));
  // An interrupted update nobody can read blocks every update until it is
  // settled: the step is offered here, as the check is.
  const settle = $("[data-pelmora-update-settle]");
  if (settle) settle.hidden = body.updateState?.status !== "unsettled";
}

// Sends one settle request and shows its answer; an installation that
// matches none of its backups offers each backup to put back in full.
async function settleUpdate(request) {
  show("updateMessage", "…");
  const backups = $('[data-pelmora-field="updateBackups"]');
  try {
    const { status, body } = await send("/api/update/settle", "POST", request);
    show("updateMessage", answerText(body, status));
    const names = body?.status === "unsettled" && Array.isArray(body.backups) ? body.backups : [];
    backups?.replaceChildren(
      ...names
        .filter((name) => typeof name === "string")
        .map((name) => {
          const put = document.createElement("button");
          put.type = "button";
          put.dataset.pelmoraUpdateBackup = name;
          put.textContent = `${t("settings.putBack")} ${name}`;
          put.addEventListener("click", () => settleUpdate({ backup: name }));
          return put;
        }),
    );
    await loadUpdateStatus();
  } catch (e) {
    show("updateMessage", String(e));
  }
}

function setupUpdate() {
  const button = $("[data-pelmora-update-check]");
  if (!button) return;
  loadUpdateStatus().catch(() => {});
  $("[data-pelmora-update-settle]")?.addEventListener("click", () => settleUpdate({}));
  button.addEventListener("click", async () => {
    show("updateMessage", "…");
    button.disabled = true;
    try {
      const { status, body } = await send("/api/update/check", "POST", {});
      show("updateMessage", answerText(body, status));
      await loadUpdateStatus();
    } catch (e) {
      show("updateMessage", String(e));
    } finally {
      button.disabled = false;
    }
  });
}

async function loadProviders() {
  const { body } = await send("/api/providers");
  const providers = Array.isArray(body?.providers) ? body.providers : [];
  list(
    "providers",
    providers.map((p) => [
      String(p?.name ?? ""),
      [p?.name, p?.api, p?.baseUrl, p?.hasKey ? p.apiKey : "—"].filter(Boolean).join(" · "),
    ]),
  );
  const models = await send("/api/agent_models");
  const agents = Array.isArray(models.body?.agents) ? models.body.agents : [];
  // A role is ready only when its model's provider has a key.
  list(
    "bindings",
    agents.map((a) => [
      String(a?.role ?? ""),
      `${shown(a?.role ?? "")} → ${a?.model ?? ""} (${a?.api_key_configured === true ? t("settings.ready") : t("settings.noKey")})`,
    ]),
  );
  const ul = $('[data-pelmora-field="bindings"]');
  if (ul) [...ul.children].forEach((li, i) => (li.dataset.pelmoraReady = String(agents[i]?.api_key_configured === true)));
}

async function main() {
  await ready;
  const path = location.pathname.replace(/\/+$/, "");
  if (path === "/dashboard/settings") {
    setupApiKey();
    setupMt5Path();
    setupUpdate();
    loadProviders().catch(() => {});
    document.addEventListener("pelmora:language", () => loadProviders().catch(() => {}));
  } else if (path === "") {
    setupChat();
  }
}

main();
