#include "bridge/execution_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/change_gate.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"

namespace pelmora::bridge {

namespace {
std::vector<std::string> state_words(std::initializer_list<OrderStatus> states) {
  std::vector<std::string> out;
  for (OrderStatus s : states) out.emplace_back(to_text(s));
  return out;
}
}  // namespace

const std::vector<std::string> VALID_STATES =
    state_words({OrderStatus::created, OrderStatus::validated, OrderStatus::sent, OrderStatus::acked,
                 OrderStatus::filled, OrderStatus::rejected, OrderStatus::timeout, OrderStatus::reconciled});
const std::vector<std::string> FINAL_STATES =
    state_words({OrderStatus::filled, OrderStatus::rejected, OrderStatus::reconciled, OrderStatus::init_failed});

namespace {

Json empty_state() { return Json{{"signals", Json::object()}}; }

// The state as this process last read or saved it: every transition loads
// and saves the whole file, which is parsed again only when another writer
// changed it.
base::JsonFileMemo& state_memo() {
  static base::JsonFileMemo memo;
  return memo;
}

// The entry's state read in any case; absent when it is no state word.
std::optional<OrderStatus> entry_state(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  return order_status_from_text(base::json_str(entry, "state"));
}


std::string last_change(const Json& entry) {
  if (!entry.is_object()) return "";
  auto h = entry.find("history");
  if (h == entry.end() || !h->is_array() || h->empty()) return "";
  const Json& last = h->back();
  return last.is_object() ? base::json_str(last, "ts") : "";
}

// A parsed state document we can work on: an object whose `signals` (when
// present) is a map.
bool usable(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("signals");
  return it == doc.end() || it->is_object();
}

// The entries of a `signals` map that a compaction keeps: every entry that
// is not final, in file order, then the `keep` final entries whose last
// change is the most recent, newest first (equal times in file order; an
// entry without history counts as oldest).
Json keep_open_and_newest_final(Json&& signals, std::size_t keep) {
  Json kept = Json::object();
  std::vector<std::pair<std::string, Json*>> finals;
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    if (entry_is_final(it.value()))
      finals.emplace_back(it.key(), &it.value());
    else
      kept[it.key()] = std::move(it.value());
  }
  std::stable_sort(finals.begin(), finals.end(),
                   [](const auto& a, const auto& b) { return last_change(*a.second) > last_change(*b.second); });
  if (finals.size() > keep) finals.resize(keep);
  for (auto& [id, entry] : finals) kept[id] = std::move(*entry);
  return kept;
}

// A state about to be saved with more than COMPACT_FINAL_MAX final entries
// keeps the COMPACT_KEEP_NEWEST_FINAL newest of them (and every other entry);
// true when it dropped any.
bool bound_final_entries(Json& state) {
  auto it = state.is_object() ? state.find("signals") : state.end();
  if (it == state.end() || !it->is_object() || it->size() <= COMPACT_FINAL_MAX) return false;
  std::size_t finals = 0;
  for (const Json& entry : *it) finals += entry_is_final(entry) ? 1 : 0;
  if (finals <= COMPACT_FINAL_MAX) return false;
  *it = keep_open_and_newest_final(std::move(*it), COMPACT_KEEP_NEWEST_FINAL);
  state["_compacted"] = true;
  return true;
}

std::optional<Json> compact(const fs::path& path, std::uintmax_t size) {
  try {
    const std::uintmax_t mib = 1024 * 1024;
    char msg[160];
    std::snprintf(msg, sizeof msg, "[execution_state] file too large (%dMB > %dMB limit), compacting...",
                  static_cast<int>(size / mib), static_cast<int>(MAX_STATE_SIZE_BYTES / mib));
    base::log_warning(msg);
    auto text = base::read_text(path);
    if (!text) return std::nullopt;
    auto doc = base::parse_json(*text);
    if (!doc || !usable(*doc)) return std::nullopt;
    Json signals = doc->contains("signals") ? std::move((*doc)["signals"]) : Json::object();
    Json state = Json::object();
    state["signals"] = keep_open_and_newest_final(std::move(signals), COMPACT_KEEP_FINAL);
    save_execution_state(path, state);
    // The marker reaches the file with the next write of this state.
    state["_compacted"] = true;
    return state;
  } catch (const std::exception& e) {
    // The file is then read whole as usual; compaction waits for a later read.
    base::log_warning_once(std::string("[execution_state] compaction failed, reading the whole file: ") + e.what());
    return std::nullopt;
  }
}

Json new_entry(const std::string& signal_id) {
  Json entry = Json::object();
  entry["signal_id"] = signal_id;
  entry["state"] = to_text(OrderStatus::created);
  entry["history"] =
      Json::array({Json{{"state", to_text(OrderStatus::created)}, {"ts", base::fmt_iso_utc(base::now())}}});
  return entry;
}

Json& signals_of(Json& state) {
  Json& s = state["signals"];
  if (!s.is_object()) s = Json::object();
  return s;
}

// The ownership fields ride in the report's `extra`.
bool pipeline_owned(const ExecutionReport& report) {
  const Json& r = report.extra;
  if (base::to_lower(base::json_str(r, "writer_owner")) == "pipeline") return true;
  if (base::to_lower(base::json_str(r, "request_origin")) == "pipeline_dispatch") return true;
  auto attr = r.find("attribution");
  if (attr != r.end() && attr->is_object() && base::json_str(*attr, "writer_owner") == "pipeline") return true;
  return false;
}
}  // namespace

namespace {

// Entries of signals that never reached the terminal (CREATED, VALIDATED,
// a gate's REJECTED), this process's own: they stay out of the file, so a
// signal a gate stops every poll costs no write. Kept per file, at most
// kUnsentEntriesKept entries and kUnsentEntryBytesKept bytes of their text,
// the oldest final ones dropped first (the one kept last always stays).
struct UnsentEntry {
  std::string id;
  Json entry;
  std::size_t bytes = 0;  // the entry's compact text
};
struct UnsentList {
  std::vector<UnsentEntry> entries;  // in the order first made
  std::size_t bytes = 0;
};
struct UnsentEntries {
  std::mutex mu;
  std::map<std::string, UnsentList> by_file;
};
UnsentEntries& unsent_entries() {
  static auto* entries = new UnsentEntries();  // never destroyed: a cycle may still run while the process exits
  return *entries;
}

std::optional<Json> unsent_find(const fs::path& path, const std::string& signal_id) {
  UnsentEntries& u = unsent_entries();
  std::lock_guard lk(u.mu);
  auto file = u.by_file.find(path.string());
  if (file == u.by_file.end()) return std::nullopt;
  for (const UnsentEntry& e : file->second.entries)
    if (e.id == signal_id) return e.entry;
  return std::nullopt;
}

void unsent_forget(const fs::path& path, const std::string& signal_id) {
  UnsentEntries& u = unsent_entries();
  std::lock_guard lk(u.mu);
  auto file = u.by_file.find(path.string());
  if (file == u.by_file.end()) return;
  UnsentList& list = file->second;
  std::erase_if(list.entries, [&](const UnsentEntry& e) {
    if (e.id != signal_id) return false;
    list.bytes -= e.bytes;
    return true;
  });
}

void unsent_keep(const fs::path& path, const std::string& signal_id, Json entry) {
  UnsentEntries& u = unsent_entries();
  const std::size_t bytes = entry.dump().size();
  std::lock_guard lk(u.mu);
  UnsentList& list = u.by_file[path.string()];
  auto kept = std::find_if(list.entries.begin(), list.entries.end(),
                           [&](const UnsentEntry& e) { return e.id == signal_id; });
  if (kept != list.entries.end()) {
    list.bytes = list.bytes - kept->bytes + bytes;
    kept->entry = std::move(entry);
    kept->bytes = bytes;
  } else {
    list.entries.push_back(UnsentEntry{signal_id, std::move(entry), bytes});
    list.bytes += bytes;
  }
  // A refusal carries the signal's whole attribution (2 KiB and more), and a
  // cool-down refuses a new signal every poll: the bytes bound the memory.
  while (list.entries.size() > 1 &&
         (list.entries.size() > kUnsentEntriesKept || list.bytes > kUnsentEntryBytesKept)) {
    auto drop = std::find_if(list.entries.begin(), list.entries.end(), [&](const UnsentEntry& e) {
      return e.id != signal_id && entry_is_final(e.entry);
    });
    if (drop == list.entries.end())
      drop = list.entries.front().id != signal_id ? list.entries.begin() : std::next(list.entries.begin());
    list.bytes -= drop->bytes;
    list.entries.erase(drop);
  }
}

// ---- runs of unsent outcomes ----

// The first non-empty text among the keys of the events' metadata, newest
// event first; empty when none names one.
std::string newest_named(const Json& history, std::initializer_list<const char*> keys) {
  if (!history.is_array()) return "";
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const Json* meta = it->is_object() ? base::json_find(*it, "metadata") : nullptr;
    if (!meta || !meta->is_object()) continue;
    for (const char* key : keys) {
      const std::string text = base::trim(base::json_text_or(*meta, key));
      // NONE is what a refused signal was turned into, not the side it asked for.
      if (!text.empty() && base::to_upper(text) != to_text(Side::none)) return text;
    }
  }
  return "";
}

// Whether an unsent entry's new state settles an outcome a run counts: a
// refusal, or an entry kept for later.
bool counted_unsent(OrderStatus st) { return st == OrderStatus::rejected || st == OrderStatus::acked; }

struct UnsentRuns {
  std::mutex mu;
  std::map<std::string, Json> by_file;  // state path -> runs, oldest first (loaded from the view at first use)
  std::set<std::string> broken;         // files whose last run an order that went out has ended
};
UnsentRuns& unsent_runs() {
  static auto* runs = new UnsentRuns();  // never destroyed, as the unsent entries
  return *runs;
}

const base::ChangeRule& unsent_runs_rule() {
  static const base::ChangeRule rule = [] {
    base::ChangeRule r;
    r.stamps = {"first_at", "last_at", "signal_id", "entry"};
    r.marks = {"count"};
    r.heartbeat_s = core::cycle_heartbeat_seconds();
    return r;
  }();
  return rule;
}

// Counts the entry's outcome into the file's runs and publishes them when due.
void count_unsent_outcome(const fs::path& path, const std::string& signal_id, const Json& entry) {
  const Json outcome = unsent_outcome_of(entry);
  const std::string at = base::fmt_iso_utc(base::now());
  UnsentRuns& u = unsent_runs();
  std::lock_guard lk(u.mu);
  auto found = u.by_file.find(path.string());
  if (found == u.by_file.end()) {
    found = u.by_file.emplace(path.string(), load_unsent_runs(path)["runs"]).first;
  }
  Json& runs = found->second;
  // A refusal, or an entry kept to wait for its price or a confirmation, may
  // come again every cycle: the same one after it grows its run. Anything
  // else the engine keeps, and an outcome after an order that went out,
  // begins a run of its own.
  const std::string kind = base::to_upper(outcome.value("materialized_action", ""));
  const bool repeats = outcome.value("state", "") == to_text(OrderStatus::rejected) ||
                       kind == "OPEN_LIMIT" || kind == "ARM_WAIT_CONFIRMATION";
  const bool after_an_order = u.broken.erase(path.string()) > 0;
  const bool same = repeats && !after_an_order && !runs.empty() && runs.back().is_object() && [&] {
    for (auto it = outcome.begin(); it != outcome.end(); ++it)
      if (runs.back().value(it.key(), Json()) != it.value()) return false;
    return true;
  }();
  if (same) {
    Json& run = runs.back();
    run["count"] = base::json_int(run, "count") + 1;
    run["last_at"] = at;
    run["signal_id"] = signal_id;
    run["entry"] = entry;
  } else {
    Json run = outcome;
    run["count"] = 1;
    run["first_at"] = at;
    run["last_at"] = at;
    run["signal_id"] = signal_id;
    run["entry"] = entry;
    runs.push_back(std::move(run));
    while (runs.size() > kUnsentRunsKept) runs.erase(runs.begin());
  }
  const Json doc{{"runs", runs}};
  const fs::path view = unsent_runs_path(path);
  base::ChangeGate& gate = core::view_gate();
  if (!gate.due(view, doc, unsent_runs_rule())) return;
  std::error_code ec;
  if (view.has_parent_path()) fs::create_directories(view.parent_path(), ec);
  if (base::publish_view_json(view, doc, 2)) {
    gate.written(view);
  } else {
    gate.forget(view);
    base::log_warning_once("[execution_state] the unsent outcomes could not be published: " + view.string());
  }
}

// An order that went out ends the file's last run of unsent outcomes.
void break_unsent_run(const fs::path& path) {
  UnsentRuns& u = unsent_runs();
  std::lock_guard lk(u.mu);
  u.broken.insert(path.string());
}

// The state as a load gives it, shared with the memo (never changed in
// place): the readers of one entry copy that entry only.
std::shared_ptr<const Json> load_shared(const fs::path& path) {
  static const auto kEmpty = std::make_shared<const Json>(empty_state());
  std::error_code ec;
  const base::FileProbe probe = base::probe_file(path);
  if (probe.missing) {
    state_memo().forget(path);
    return kEmpty;
  }
  if (auto kept = state_memo().find_shared(path, probe)) return kept;
  if (!fs::exists(path, ec)) return kEmpty;
  auto size = fs::file_size(path, ec);
  if (!ec && size > MAX_STATE_SIZE_BYTES) {
    if (auto compacted = compact(path, size)) return std::make_shared<const Json>(std::move(*compacted));
  }
  auto text = base::read_text(path);
  if (text && base::trim(*text).empty()) return kEmpty;
  if (!text) return kEmpty;
  std::string_view body = *text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::optional<Json> doc = base::parse_json(body);
  if (doc && usable(*doc)) {
    if (!doc->contains("signals")) (*doc)["signals"] = Json::object();
    state_memo().keep_read(path, probe, *doc);
    return std::make_shared<const Json>(std::move(*doc));
  }
  // Damaged: keep the old history beside the file rather than overwriting it.
  if (auto moved = base::move_aside_corrupt(path))
    base::log_warning("[execution_state] damaged state moved aside: " + moved->string());
  else
    base::log_warning("[execution_state] damaged state could not be moved aside: " + path.string());
  return kEmpty;
}

// The state to change and save: the memo's own document handed over (no
// copy) when it still shows the file, else a load.
struct StateForChange {
  Json state;
  std::optional<base::JsonFileMemo::Taken> taken;  // the memo's, when it came from there
};
StateForChange load_for_change(const fs::path& path) {
  const base::FileProbe probe = base::probe_file(path);
  StateForChange out;
  if (!probe.missing) out.taken = state_memo().take(path, probe);
  out.state = out.taken ? std::move(out.taken->value) : *load_shared(path);
  return out;
}

// A state loaded for a change that did not come: the memo keeps it again.
void give_back_unchanged(const fs::path& path, StateForChange&& loaded) {
  if (!loaded.taken) return;
  loaded.taken->value = std::move(loaded.state);
  state_memo().give_back(path, std::move(*loaded.taken));
}

// The entry of `signal_id` in a loaded state, or null.
const Json* find_entry(const Json& state, const std::string& signal_id) {
  const Json* signals = base::json_find(state, "signals");
  if (!signals || !signals->is_object()) return nullptr;
  auto it = signals->find(signal_id);
  return it == signals->end() ? nullptr : &*it;
}

// Writes the state's text in full, synced when `sync`, and renames it over
// the file (a few attempts); throws when every attempt failed.
void write_state(const fs::path& path, const std::string& text, bool sync) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(dir);
  int last_err = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fs::path tmp =
        dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(ns) + ".tmp");
    int err = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = errno;
    } else {
      const char* p = text.data();
      std::size_t left = text.size();
      while (left > 0 && err == 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno != EINTR) err = errno;
          continue;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      if (err == 0 && sync) err = base::sync_file(fd);
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err == 0) err = base::replace_file(tmp, path);
      if (err == 0) return;
    }
    last_err = err;
    std::error_code ec;
    fs::remove(tmp, ec);
    base::sleep_for(0.15 * std::pow(2.0, attempt));
  }
  state_memo().forget(path);
  throw std::system_error(last_err, std::generic_category(), "cannot save " + path.string());
}

// A state just written, kept as a load would give it back; any other shape
// is read again.
template <class State>
void keep_saved(const fs::path& path, State&& state) {
  if (usable(state) && state.contains("signals"))
    state_memo().keep_written(path, std::forward<State>(state));
  else
    state_memo().forget(path);
}

// The text each signal's entry had in the last save of a file, as it stands
// inside the whole text (two levels deep), and the file's identity right
// after that save. The memo's state and these texts change together, with
// every save of this process: a state taken from the memo as this process
// wrote it (same identity) holds exactly the entries these texts were made
// from, apart from the one a change names and new ones, so a save writes the
// text of those alone afresh and the file's bytes are what a whole dump gives.
struct SavedEntryTexts {
  std::string path;
  base::FileIdentity identity;
  std::unordered_map<std::string, std::string> texts;
};
std::mutex g_saved_texts_mu;
std::optional<SavedEntryTexts> g_saved_texts;  // the file saved last

// What a save may reuse: the entry texts of the state's last save (all but
// `changed`), or nothing (every entry written afresh).
struct ReusableTexts {
  std::unordered_map<std::string, std::string> texts;
  std::string changed;
};

// The entry texts of `path` when `taken` is the state this process saved
// there last (its identity unchanged since); the texts are handed over.
std::optional<ReusableTexts> reusable_texts(const fs::path& path, const std::optional<base::JsonFileMemo::Taken>& taken,
                                            const std::string& changed) {
  if (!taken || !taken->written_here) return std::nullopt;
  std::lock_guard lk(g_saved_texts_mu);
  if (!g_saved_texts || g_saved_texts->path != path.string() || !(g_saved_texts->identity == taken->identity))
    return std::nullopt;
  ReusableTexts out{std::move(g_saved_texts->texts), changed};
  g_saved_texts.reset();
  return out;
}

// The state's text, exactly dump_pretty(state, 2): the `signals` map written
// entry by entry (an entry's text reused from `reuse` unless it is the changed
// one), every other member whole. `texts` receives each entry's text.
std::string state_text(const Json& state, std::optional<ReusableTexts> reuse,
                       std::unordered_map<std::string, std::string>& texts) {
  const auto signals_it = state.is_object() ? state.find("signals") : state.end();
  if (signals_it == state.end() || !signals_it->is_object()) return base::dump_pretty(state, 2, false);
  std::string out;
  out.reserve(reuse ? 64 * 1024 : 0);
  out += '{';
  bool first = true;
  for (auto it = state.begin(); it != state.end(); ++it) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    base::append_pretty_key(out, it.key());
    out += ": ";
    if (it != signals_it || it->empty()) {
      base::append_pretty_nested(out, it.value(), 1);
      continue;
    }
    out += '{';
    bool first_entry = true;
    for (auto e = it->begin(); e != it->end(); ++e) {
      out += first_entry ? "\n    " : ",\n    ";
      first_entry = false;
      base::append_pretty_key(out, e.key());
      out += ": ";
      std::string text;
      if (reuse && e.key() != reuse->changed) {
        if (auto kept = reuse->texts.find(e.key()); kept != reuse->texts.end()) text = std::move(kept->second);
      }
      if (text.empty()) base::append_pretty_nested(text, e.value(), 2);
      out += text;
      texts[e.key()] = std::move(text);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

// Saves the state (synced when `sync`), reusing the entry texts `reuse`
// offers, and keeps the state and its entry texts for the next save.
template <class State>
void save_state(const fs::path& path, State&& state, std::optional<ReusableTexts> reuse, bool sync) {
  std::unordered_map<std::string, std::string> texts;
  {
    // A failed write leaves no texts behind: the next save writes every entry.
    std::lock_guard lk(g_saved_texts_mu);
    if (g_saved_texts && g_saved_texts->path == path.string()) g_saved_texts.reset();
  }
  write_state(path, state_text(state, std::move(reuse), texts), sync);
  if (const base::FileProbe after = base::probe_file(path); after.identity) {
    std::lock_guard lk(g_saved_texts_mu);
    g_saved_texts = SavedEntryTexts{path.string(), *after.identity, std::move(texts)};
  }
  keep_saved(path, std::forward<State>(state));
}

// A change's save of a state the caller gives up: kept without a copy, its
// final entries bounded first, synced when `sync`. `changed` names the one
// entry the caller changed in a state it took from the memo.
void save_owned(const fs::path& path, StateForChange&& loaded, bool sync,
                const std::string& changed = std::string()) {
  std::optional<ReusableTexts> reuse = reusable_texts(path, loaded.taken, changed);
  bound_final_entries(loaded.state);
  save_state(path, std::move(loaded.state), std::move(reuse), sync);
}

}  // namespace

Json load_execution_state(const fs::path& path) { return *load_shared(path); }

void save_execution_state(const fs::path& path, const Json& state) {
  save_state(path, state, std::nullopt, /*sync=*/true);
}

bool entry_was_sent(const Json& entry) {
  // SENT, or a state only the terminal's answer gives. ACKED alone is not
  // one: the engine acknowledges an entry it keeps to send later (a limit
  // waiting for its price) without sending it.
  const auto sent_state = [](const Json& record) {
    const std::optional<OrderStatus> st = entry_state(record);
    return st == OrderStatus::sent || st == OrderStatus::filled || st == OrderStatus::timeout ||
           st == OrderStatus::reconciled;
  };
  if (!entry.is_object()) return false;
  if (sent_state(entry)) return true;
  const Json* history = base::json_find(entry, "history");
  if (!history || !history->is_array()) return false;
  for (const Json& event : *history)
    if (sent_state(event)) return true;
  return false;
}

Json create_or_get_signal_state(const fs::path& path, const std::string& signal_id) {
  {
    const std::shared_ptr<const Json> state = load_shared(path);
    if (const Json* entry = find_entry(*state, signal_id)) return *entry;
  }
  if (auto entry = unsent_find(path, signal_id)) return *entry;
  // A new signal has not reached the terminal: it stays out of the file.
  Json entry = new_entry(signal_id);
  unsent_keep(path, signal_id, entry);
  return entry;
}

std::optional<Json> get_signal_state(const fs::path& path, const std::string& signal_id) {
  const std::shared_ptr<const Json> state = load_shared(path);
  if (const Json* stored = find_entry(*state, signal_id)) return *stored;
  return unsent_find(path, signal_id);
}

bool is_final_state(const fs::path& path, const std::string& signal_id) {
  const std::optional<Json> entry = get_signal_state(path, signal_id);
  return entry && entry_is_final(*entry);
}

bool entry_is_final(const Json& entry) {
  auto st = entry_state(entry);
  return st && is_final(*st);
}

Json transition_state(const fs::path& path, const std::string& signal_id, const std::string& new_state,
                      const std::string& reason, const Json& metadata) {
  // Exactly one of the settable words: another case, or INIT_FAILED, is refused.
  auto st = written_exactly(order_status_from_text(new_state), new_state);
  if (!st || *st == OrderStatus::init_failed) throw std::invalid_argument("INVALID_STATE");
  return transition_state(path, signal_id, *st, reason, metadata);
}

namespace {

// A change of a signal's state.
Json change_state(const fs::path& path, const std::string& signal_id, OrderStatus new_state,
                  const std::string& reason, const Json& metadata) {
  if (new_state == OrderStatus::init_failed) throw std::invalid_argument("INVALID_STATE");
  StateForChange loaded = load_for_change(path);
  Json& signals = signals_of(loaded.state);
  const bool in_file = signals.contains(signal_id) && signals[signal_id].is_object();
  Json entry;
  if (in_file) entry = signals[signal_id];
  else if (auto unsent = unsent_find(path, signal_id)) entry = std::move(*unsent);
  else entry = new_entry(signal_id);
  // A signal's state never goes back: once final, only another final state
  // is recorded. A late VALIDATED or SENT for a filled signal (a repeated
  // dispatch, a reset of its trace) leaves the entry and the file as they are.
  if (auto current = entry_state(entry); current && is_final(*current) && !is_final(new_state)) {
    base::log_warning_once("[execution_state] " + signal_id + " stays " + std::string(to_text(*current)) +
                           ": a final state is not followed by " + std::string(to_text(new_state)));
    give_back_unchanged(path, std::move(loaded));
    if (!in_file) unsent_keep(path, signal_id, entry);
    return entry;
  }
  entry["state"] = to_text(new_state);
  Json event = Json::object();
  event["state"] = to_text(new_state);
  event["ts"] = base::fmt_iso_utc(base::now());
  if (!reason.empty()) event["reason"] = reason;
  if (metadata.is_object() && !metadata.empty()) event["metadata"] = metadata;
  if (!entry["history"].is_array()) entry["history"] = Json::array();
  entry["history"].push_back(std::move(event));
  const bool sent = entry_was_sent(entry);
  if (!in_file && !sent) {
    // Still short of the terminal: the change stays in this process; a
    // restart decides the signal again.
    give_back_unchanged(path, std::move(loaded));
    unsent_keep(path, signal_id, entry);
    if (counted_unsent(new_state)) {
      try {
        count_unsent_outcome(path, signal_id, entry);
      } catch (const std::exception& e) {
        // The pages miss this outcome; the order path goes on.
        base::log_warning_once(std::string("[execution_state] unsent outcome not counted: ") + e.what());
      }
    }
    return entry;
  }
  // An order that went out: its whole history goes into the file now,
  // synced before the next step, as the order path's exactly-once rules
  // need. (An entry an older build wrote before it went out keeps being
  // written there, without a sync.)
  signals[signal_id] = entry;
  if (!in_file) {
    unsent_forget(path, signal_id);
    break_unsent_run(path);
  }
  save_owned(path, std::move(loaded), sent, signal_id);
  return entry;
}

}  // namespace

Json transition_state(const fs::path& path, const std::string& signal_id, OrderStatus new_state,
                      const std::string& reason, const Json& metadata) {
  return change_state(path, signal_id, new_state, reason, metadata);
}

Json transition_states(const fs::path& path, const std::string& signal_id, const Json& items) {
  std::optional<Json> last;
  if (items.is_array()) {
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      auto st = item.find("state");
      if (st == item.end() || st->is_null()) continue;
      std::string name = st->is_string() ? st->get<std::string>() : base::py_str(*st);
      if (name.empty()) continue;
      std::string reason;
      if (auto r = item.find("reason"); r != item.end() && !r->is_null())
        reason = r->is_string() ? r->get<std::string>() : base::py_str(*r);
      Json meta;
      if (auto m = item.find("metadata"); m != item.end() && m->is_object()) meta = *m;
      last = transition_state(path, signal_id, base::to_upper(name), reason, meta);
    }
  }
  if (last) return *last;
  return create_or_get_signal_state(path, signal_id);
}

Json apply_execution_report(const fs::path& path, const std::string& signal_id, const Json& report) {
  return apply_execution_report(path, signal_id, ExecutionReport::from_json(report));
}

Json apply_execution_report(const fs::path& path, const std::string& signal_id, const ExecutionReport& report) {
  switch (report.status_value().value_or(ReportStatus::reconciled)) {
    case ReportStatus::acked:
      return transition_state(path, signal_id, OrderStatus::acked);
    case ReportStatus::filled:
      if (report.effective_ticket() > 0) return transition_state(path, signal_id, OrderStatus::filled);
      return transition_state(path, signal_id, OrderStatus::acked,
                              pipeline_owned(report) ? "FILLED_PENDING_MT5_CONFIRM_PIPELINE_OWNED"
                                                     : "FILLED_PENDING_MT5_CONFIRM_INVALID_TICKET");
    case ReportStatus::rejected:
      return transition_state(path, signal_id, OrderStatus::rejected, report.reason_text());
    case ReportStatus::timeout:
      return transition_state(path, signal_id, OrderStatus::timeout);
    default:  // RECONCILED, RETRY_EXHAUSTED, the advisor's own statuses, anything else
      return transition_state(path, signal_id, OrderStatus::reconciled, "UNKNOWN_REPORT_STATUS");
  }
}

fs::path unsent_runs_path(const fs::path& state_path) {
  return state_path.parent_path() / (state_path.stem().string() + ".unsent.json");
}

Json load_unsent_runs(const fs::path& state_path) {
  const base::BoundedJson read = base::read_bounded_json(unsent_runs_path(state_path));
  if (read.value && read.value->is_object()) {
    const Json* runs = base::json_find(*read.value, "runs");
    if (runs && runs->is_array()) return Json{{"runs", *runs}};
  }
  return Json{{"runs", Json::array()}};
}

Json unsent_outcome_of(const Json& entry) {
  const Json* history = entry.is_object() ? base::json_find(entry, "history") : nullptr;
  static const Json kNone = Json::array();
  const Json& events = history && history->is_array() ? *history : kNone;
  const Json last = events.empty() ? Json::object() : events.back();
  Json out = Json::object();
  out["state"] = base::json_text_or(entry, "state");
  out["reason"] = last.is_object() ? base::json_text_or(last, "reason") : std::string();
  out["side"] = newest_named(events, {"side", "final_side"});
  out["strategy_id"] =
      newest_named(events, {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "selected_strategy_id"});
  out["instance_id"] = newest_named(events, {"instance_id", "selected_instance_id"});
  out["materialized_action"] = newest_named(events, {"materialized_action"});
  return out;
}

Json reconcile_open_signals(const fs::path& path) {
  const std::shared_ptr<const Json> state = load_shared(path);
  Json pending = Json::array();
  static const Json kNone = Json::object();
  const Json* found = base::json_find(*state, "signals");
  const Json& signals = found ? *found : kNone;
  if (signals.is_object()) {
    for (auto it = signals.begin(); it != signals.end(); ++it) {
      // The state exactly as the store writes it.
      const std::string word = base::json_str(it.value(), "state");
      auto st = written_exactly(order_status_from_text(word), word);
      if (st == OrderStatus::sent || st == OrderStatus::acked || st == OrderStatus::timeout)
        pending.push_back(it.key());
    }
  }
  Json out = Json::object();
  out["reconciled_signals"] = Json::array();
  out["pending_signals"] = std::move(pending);
  return out;
}

}  // namespace pelmora::bridge
