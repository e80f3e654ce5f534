// The pages' language. A page shows the locale the user chose in the
// language menu (kept in this browser); without a choice, the browser's own
// language when a locale file ships for it, and English otherwise. Only
// locales whose file ships are offered. English is the base under every
// locale, so a key missing in one shows its English text.
//
// Elements carry their key in `data-i18n` (text) or `data-i18n-placeholder`
// (an input's hint); scripts name keys as string literals in calls of t, so the
// locale check can read every key a page uses.
//
// The engine writes some texts in Chinese (its files and answers keep them
// as they are: other code and peers read them). Each such form is a text
// under `msg` of the Chinese locale, with `{name}` placeholders for its
// values, and its English form is the same key of the English locale. A page
// shows every text the engine sends through `shown`: in Chinese as it is; in
// any other language the form the text matches (a prefix without Chinese,
// such as a log line's time, kept before it), in the page's language, each
// value shown the same way; a text that matches no form stays as it is, and
// so does a text longer than SHOWN_MAX_CHARS. A form is matched in one pass
// over the text (no pattern that could backtrack), so no text the engine
// sends can freeze a page.

const CHOICE_KEY = "pelmora.language";
const BASE = "en";
// The locale files that ship in the locales folder (the locale check keeps
// this list equal to the folder's files).
const SHIPPED_LOCALES = ["zh-CN", "en"];
// Names for the shipped codes when the language table cannot be read.
const FALLBACK_TABLE = { "zh-CN": { name: "简体中文", dir: "ltr" }, en: { name: "English", dir: "ltr" } };

const FORMS_LOCALE = "zh-CN";
let texts = {};
let current = BASE;
let shipped = null;
const packs = {};
let forms = [];
const shownCache = new Map();
const SHOWN_CACHE_SIZE = 4000;
// Characters of Chinese text: CJK ideographs, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

function flatten(obj, prefix = "", out = {}) {
  for (const [k, v] of Object.entries(obj || {})) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === "object" && !Array.isArray(v)) flatten(v, key, out);
    else out[key] = String(v);
  }
  return out;
}

// The text of a key in the page's language (English when the locale lacks
// it, the key itself when no locale has it).
export function t(key) {
  return texts[key] ?? key;
}

async function fetchPack(code) {
  try {
    const res = await fetch(`/locales/${encodeURIComponent(code)}.json`, { cache: "no-store" });
    if (!res.ok) return null;
    const body = await res.json();
    return body && typeof body === "object" && !Array.isArray(body) ? flatten(body) : null;
  } catch {
    return null;
  }
}

async function languageTable() {
  try {
    const res = await fetch("/api/i18n/languages", { cache: "no-store" });
    const body = await res.json();
    if (res.ok && body && body.languages && typeof body.languages === "object") return body.languages;
  } catch {
    // The pages without the language routes still find the shipped files.
  }
  return FALLBACK_TABLE;
}

async function pack(code) {
  if (!(code in packs)) packs[code] = await fetchPack(code);
  return packs[code];
}

// The shipped locales in the table's order: [{code, name, dir}].
export async function shippedLanguages() {
  if (shipped) return shipped;
  const table = await languageTable();
  const codes = Object.keys(table).filter((c) => SHIPPED_LOCALES.includes(c));
  for (const c of SHIPPED_LOCALES) if (!codes.includes(c)) codes.push(c);
  shipped = codes.map((code) => ({
    code,
    name: table[code]?.name || FALLBACK_TABLE[code]?.name || code,
    dir: (table[code]?.dir || FALLBACK_TABLE[code]?.dir) === "rtl" ? "rtl" : "ltr",
  }));
  return shipped;
}

function storedChoice() {
  try {
    return localStorage.getItem(CHOICE_KEY);
  } catch {
    return null;
  }
}

// The browser's preferred code that a shipped locale serves: the exact code
// first, then the same language ("en-US" → "en", "zh" → "zh-CN").
function browserMatch(codes) {
  const wanted = Array.isArray(navigator.languages) && navigator.languages.length ? navigator.languages : [navigator.language];
  const lower = codes.map((c) => c.toLowerCase());
  for (const w of wanted.filter(Boolean).map((x) => String(x).toLowerCase())) {
    const exact = lower.indexOf(w);
    if (exact >= 0) return codes[exact];
    const primary = w.split("-")[0];
    const same = lower.findIndex((c) => c.split("-")[0] === primary);
    if (same >= 0) return codes[same];
  }
  return null;
}

export function currentLanguage() {
  return current;
}

// The engine's forms from the Chinese locale's `msg` texts, the most
// specific first (the most fixed text), each as its fixed parts: the text
// before its first value, between each two values, and after its last.
function compileForms(formsPack) {
  const list = [];
  for (const [name, form] of Object.entries(formsPack || {})) {
    if (!name.startsWith("msg.") || !form) continue;
    const names = [];
    const parts = [];
    let last = 0;
    for (const m of form.matchAll(/\{(\w+)\}/g)) {
      parts.push(form.slice(last, m.index));
      names.push(m[1]);
      last = m.index + m[0].length;
    }
    parts.push(form.slice(last));
    const fixed = parts.reduce((n, part) => n + part.length, 0);
    list.push({ key: name, names, parts, fixed });
  }
  return list.sort((a, b) => b.fixed - a.fixed);
}

// Where the text's Chinese begins (its length without any) and where it
// ends (0 without any): around a form only other characters may stand.
function chineseSpan(text) {
  const at = text.search(CJK);
  let end = text.length;
  while (end > 0 && !CJK.test(text[end - 1])) end--;
  return { start: at < 0 ? text.length : at, end };
}

// A text split by one form: {prefix, values, suffix}, or null. `whole`: the
// form is the whole text. Otherwise (`span`: the text's chineseSpan) a
// prefix and a suffix without Chinese
// may stand around it (a log line's time, a trailing code); a form that ends
// in a value takes the rest of the text. Each value is the shortest that
// lets the rest match: the text is cut at the earliest place of each fixed
// part in order, which is where a match exists if any does, so a form is
// matched in one pass over the text, whatever the text repeats.
function matchForm(form, text, whole, span) {
  const parts = form.parts;
  const first = parts[0];
  const last = parts[parts.length - 1];
  if (parts.length === 1) {
    if (whole) return text === first ? { prefix: "", values: [], suffix: "" } : null;
    const at = text.indexOf(first, Math.max(0, span.end - first.length));
    if (at < 0 || at > span.start) return null;
    return { prefix: text.slice(0, at), values: [], suffix: text.slice(at + first.length) };
  }
  let start = 0;
  if (whole) {
    if (!text.startsWith(first) || !text.endsWith(last)) return null;
  } else {
    start = text.indexOf(first);
    if (start < 0 || start > span.start) return null;
  }
  const end = whole ? text.length - last.length : text.length;
  let pos = start + first.length;
  if (pos > end) return null;
  const values = [];
  for (let i = 1; i < parts.length - 1; i++) {
    const at = text.indexOf(parts[i], pos);
    if (at < 0 || at + parts[i].length > end) return null;
    values.push(text.slice(pos, at));
    pos = at + parts[i].length;
  }
  const prefix = text.slice(0, start);
  if (whole || last === "") {
    values.push(text.slice(pos, end));
    return { prefix, values, suffix: "" };
  }
  const at = text.indexOf(last, Math.max(pos, span.end - last.length));
  if (at < 0) return null;
  values.push(text.slice(pos, at));
  return { prefix, values, suffix: text.slice(at + last.length) };
}

// A form in the page's language with its values: a value that already ends
// a sentence takes no ";" or "," after it, so sentences the engine joins
// read "A. B", not "A.; B".
function filledForm(text, values) {
  return text.replace(/\{(\w+)\}([;,])?/g, (m, name, sep) => {
    if (!(name in values)) return m;
    const value = String(values[name]);
    return value + (sep && !/[.!?。！？]$/.test(value) ? sep : "");
  });
}

// Texts the engine joins with " | " show part by part.
const PART_SEPARATOR = " | ";
// A text longer than this shows as sent: the forms are short texts, and a
// long one (a whole log, a chat reply) is not worth the time it would take.
const SHOWN_MAX_CHARS = 4096;

function translated(text, depth) {
  if (depth > 6 || !CJK.test(text)) return text;
  const span = chineseSpan(text);
  for (const f of forms) {
    const english = texts[f.key];
    if (!english || english === packs[FORMS_LOCALE]?.[f.key]) continue;
    const m = matchForm(f, text, true, span) || matchForm(f, text, false, span);
    if (!m) continue;
    const values = {};
    f.names.forEach((n, i) => {
      values[n] = translated(m.values[i] ?? "", depth + 1);
    });
    return m.prefix + filledForm(english, values) + m.suffix;
  }
  if (text.includes(PART_SEPARATOR))
    return text.split(PART_SEPARATOR).map((part) => translated(part, depth + 1)).join(PART_SEPARATOR);
  return text;
}

// A text the engine sent, as this page's language shows it (see above);
// a text longer than SHOWN_MAX_CHARS as sent.
export function shown(text) {
  if (typeof text !== "string" || !text || current === FORMS_LOCALE || text.length > SHOWN_MAX_CHARS || !CJK.test(text))
    return text;
  let out = shownCache.get(text);
  if (out === undefined) {
    out = translated(text, 0);
    if (shownCache.size >= SHOWN_CACHE_SIZE) shownCache.clear();
    shownCache.set(text, out);
  }
  return out;
}

// Shows every labelled element of the page in `code`.
export async function applyLanguage(code) {
  const langs = await shippedLanguages();
  const chosen = langs.find((l) => l.code === code) || langs.find((l) => l.code === BASE);
  current = chosen ? chosen.code : BASE;
  const [basePack, chosenPack, formsPack] = await Promise.all([
    pack(BASE),
    current === BASE ? null : pack(current),
    current === FORMS_LOCALE ? null : pack(FORMS_LOCALE),
  ]);
  texts = { ...(basePack || {}), ...(chosenPack || {}) };
  forms = current === FORMS_LOCALE ? [] : compileForms(formsPack);
  shownCache.clear();
  document.documentElement.lang = current;
  document.documentElement.dir = chosen ? chosen.dir : "ltr";
  for (const el of document.querySelectorAll("[data-i18n]")) {
    const key = el.dataset.i18n;
    if (el.dataset.i18nDefault === undefined) el.dataset.i18nDefault = el.textContent;
    el.textContent = texts[key] ?? el.dataset.i18nDefault;
  }
  for (const el of document.querySelectorAll("[data-i18n-placeholder]")) {
    const key = el.dataset.i18nPlaceholder;
    if (el.dataset.i18nPlaceholderDefault === undefined) el.dataset.i18nPlaceholderDefault = el.placeholder;
    el.placeholder = texts[key] ?? el.dataset.i18nPlaceholderDefault;
  }
  document.dispatchEvent(new CustomEvent("pelmora:language", { detail: { language: current } }));
  return current;
}

// The page's starting language: the user's choice, else the browser's
// language when it ships, else English.
export async function startLanguage() {
  const codes = (await shippedLanguages()).map((l) => l.code);
  const choice = storedChoice();
  const code = choice && codes.includes(choice) ? choice : browserMatch(codes) || BASE;
  return applyLanguage(code);
}

// Every script of a page awaits this before it renders a text.
export const ready = startLanguage();

// The user's choice from the language menu, kept for every page.
export async function chooseLanguage(code) {
  const applied = await applyLanguage(code);
  if (applied === code) {
    try {
      localStorage.setItem(CHOICE_KEY, code);
    } catch {
      // Without storage the choice holds for this page only.
    }
  }
  return applied;
}

// Renders a text of the page's language with `{name}` placeholders filled.
export function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (m, name) => (values && name in values ? String(values[name]) : m));
}
