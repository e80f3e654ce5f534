#include "dashboard/status/live_status.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/entry_pause.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/attribution.hpp"
#include "dashboard/status/blackboard.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/position_tier.hpp"
#include "dashboard/status/response_cache.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/terminal_status.hpp"
#include "dashboard/status/today_stats.hpp"
#include "dashboard/status/cycle_verdict.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "market/decision_snapshot.hpp"
#include "market/direction_registry.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/direction_readers.hpp"
#include "positions/terminal_process.hpp"
#include "positions/terminal_view.hpp"

namespace pelmora::dashboard {

namespace {

constexpr double kStateWaitSec = 0.8;
constexpr std::uintmax_t kPendingEntriesMaxBytes = 4 * 1024 * 1024;
constexpr std::uintmax_t kProcFileMaxBytes = 64 * 1024;

// ---- sources ----

// Shared and replaced whole: a request takes the pointer, not a copy of
// every function.
std::mutex g_sources_mu;
std::shared_ptr<const StatusSources> g_sources = std::make_shared<const StatusSources>();

std::shared_ptr<const StatusSources> sources() {
  std::lock_guard lk(g_sources_mu);
  return g_sources;
}

// The daemon's verdict as the fresh path last asked the real check for it
// (its files and one look at its process), kept on the monotonic clock.
struct DaemonVerdict {
  bool known = false;
  double at = 0.0;
  bool running = false;
};
std::mutex g_verdict_mu;
DaemonVerdict g_verdict;

// Whether the daemon runs, for an answer of the fresh path: an installed
// source answers every time; the real check answers at most once per
// kDaemonVerdictKeepSec, so a daemon that stopped or died shows within it.
bool daemon_running_for_answer(const StatusSources& src) {
  if (src.daemon_running) return src.daemon_running();
  const double now = base::monotonic();
  {
    std::lock_guard lk(g_verdict_mu);
    if (g_verdict.known && now >= g_verdict.at && now - g_verdict.at < kDaemonVerdictKeepSec)
      return g_verdict.running;
  }
  const bool running = _resolve_daemon_running();
  std::lock_guard lk(g_verdict_mu);
  g_verdict = DaemonVerdict{true, now, running};
  return running;
}

void forget_daemon_verdict() {
  std::lock_guard lk(g_verdict_mu);
  g_verdict = DaemonVerdict{};
}

// ---- the status cache (_STATUS_RESPONSE_CACHE under _STATUS_CACHE_LOCK) ----

struct StatusCache {
  double ts = 0.0;        // monotonic start of the cached value's build; 0: none
  double ts_epoch = 0.0;  // the same instant on the wall clock
  StatusValue value;
  bool refreshing = false;
  std::shared_ptr<base::NamedThread> thread;
  double refresh_started = 0.0;  // monotonic; 0: none
  // The terminal status file's identity right after the cached value was
  // built; nothing when the file was absent.
  std::optional<base::FileIdentity> terminal_status_identity;
};

std::mutex& status_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
StatusCache& status_cache() {
  static StatusCache* c = new StatusCache();
  return *c;
}

struct LightweightCache {
  double ts = 0.0;  // monotonic
  StatusValue value;
};
std::mutex& lightweight_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
LightweightCache& lightweight_cache() {
  static LightweightCache* c = new LightweightCache();
  return *c;
}

std::mutex g_obs_mu;
ObservabilityHooks g_obs;

// ---- small readers ----

bool json_bool_field(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && base::json_truthy(*v);
}

double json_number_or(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

long long json_count(const Json& obj, std::string_view key) {
  return std::max<long long>(0, static_cast<long long>(json_number_or(obj, key, 0.0)));
}

std::optional<fs::path> mt5_files_dir() {
  try {
    fs::path dir = core::get_mt5_dir();
    if (!dir.empty()) return dir;
  } catch (const std::exception& e) {
    // An unresolvable terminal folder reads as none: the status stays servable.
    base::log_warning_once(std::string("[status] terminal folder unresolved: ") + e.what());
  }
  return std::nullopt;
}

// The terminal folder and its status file as the per-request patches see
// them: located at most once every 2 s (the lookup reads the settings, and
// one that finds no folder walks the process list). Past that the kept
// location answers while one background thread locates them anew; only the
// first lookup, with none kept, runs on the asking thread. The file itself
// is looked at per request (see recent_terminal_stamp).
constexpr double kTerminalLookupMemoSec = 2.0;
struct TerminalLookup {
  double at = 0.0;  // monotonic
  std::optional<fs::path> dir;
  std::optional<fs::path> file;
};
// Leaked: the lookup thread may still run at exit.
struct LookupMemo {
  std::mutex mu;
  std::shared_ptr<const TerminalLookup> kept;  // shared whole: a request copies no path
  bool refreshing = false;
  unsigned long long generation = 0;  // counts the emptyings
};
LookupMemo& lookup_memo() {
  static LookupMemo* m = new LookupMemo();
  return *m;
}

TerminalLookup locate_terminal_status_file() {
  TerminalLookup out;
  out.dir = mt5_files_dir();
  if (out.dir) out.file = _resolve_terminal_status_file(*out.dir);
  return out;
}

std::shared_ptr<const TerminalLookup> located_now() {
  auto found = std::make_shared<TerminalLookup>(locate_terminal_status_file());
  found->at = base::monotonic();
  return found;
}

// Stores a lookup begun in `generation` (one begun before an emptying stores
// nothing) and ends the refresh of that generation.
void store_lookup(unsigned long long generation, std::shared_ptr<const TerminalLookup> found) {
  LookupMemo& m = lookup_memo();
  std::lock_guard lk(m.mu);
  if (m.generation != generation) return;
  if (found) m.kept = std::move(found);
  m.refreshing = false;
}

void start_lookup_refresh(unsigned long long generation) {
  try {
    base::ThreadRegistry::instance().start(std::string(kTerminalLookupThread), [generation](base::StopEvent&) {
      std::shared_ptr<const TerminalLookup> found;
      try {
        found = located_now();
      } catch (const std::exception& e) {
        // The kept location answers; the next expired read tries again.
        base::log_warning_once(std::string("[status] terminal lookup failed: ") + e.what());
      }
      store_lookup(generation, std::move(found));
    });
  } catch (const std::exception& e) {
    // No thread now: the kept location answers and the next expired read tries again.
    base::log_warning_once(std::string("[status] terminal lookup failed to start: ") + e.what());
    store_lookup(generation, nullptr);
  }
}

std::shared_ptr<const TerminalLookup> terminal_lookup_memo() {
  LookupMemo& m = lookup_memo();
  const double now = base::monotonic();
  std::shared_ptr<const TerminalLookup> kept;
  unsigned long long generation = 0;
  bool start = false;
  {
    std::lock_guard lk(m.mu);
    generation = m.generation;
    kept = m.kept;
    if (kept) {
      if (now >= kept->at && now - kept->at < kTerminalLookupMemoSec) return kept;
      start = !m.refreshing;
      if (start) m.refreshing = true;
    }
  }
  if (kept) {
    if (start) start_lookup_refresh(generation);
    return kept;
  }
  // None kept: located here, as nothing could answer meanwhile.
  auto found = located_now();
  std::lock_guard lk(m.mu);
  if (m.generation == generation) m.kept = found;
  return found;
}

void forget_terminal_lookup() {
  LookupMemo& m = lookup_memo();
  std::lock_guard lk(m.mu);
  m.kept.reset();
  m.refreshing = false;
  ++m.generation;
}

std::optional<fs::path> mt5_files_dir_memo() { return terminal_lookup_memo()->dir; }

// The terminal status file and its identity (device, inode, size,
// modification time), from one stat; nothing on any failure.
struct FileStamp {
  bool present = false;
  std::optional<base::FileIdentity> identity;
};
FileStamp stamp_terminal_status_file(bool memo = false) {
  FileStamp out;
  try {
    const std::shared_ptr<const TerminalLookup> where =
        memo ? terminal_lookup_memo() : std::make_shared<const TerminalLookup>(locate_terminal_status_file());
    if (!where->file) return out;
    const base::FileProbe probe = base::probe_file(*where->file);
    if (!probe.identity) return out;
    out.present = true;
    out.identity = probe.identity;
  } catch (...) {
    // Any failure counts as "no file": the cached value is answered unpatched.
  }
  return out;
}

// The terminal file's stamp as the I/O threads last took it, kept for
// kTerminalStampKeepSec of real time (the file changes in real time; a test
// clock standing still must not keep it) while the runtime folders stay.
struct KeptStamp {
  bool known = false;
  std::chrono::steady_clock::time_point at;
  unsigned long long folders = 0;
  FileStamp stamp;
};
std::mutex g_kept_stamp_mu;
KeptStamp g_kept_stamp;
std::atomic<std::chrono::steady_clock::rep> g_stamp_keep{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kTerminalStampKeepSec))
        .count()};

// The stamp from memory while it is kept (unless `look` asks for a new
// look), else from a stat; `looked` says which.
FileStamp recent_terminal_stamp(bool look, bool& looked) {
  const auto now = std::chrono::steady_clock::now();
  const unsigned long long folders = runtime_folders_generation();
  if (!look) {
    std::lock_guard lk(g_kept_stamp_mu);
    if (g_kept_stamp.known && g_kept_stamp.folders == folders && now >= g_kept_stamp.at &&
        now - g_kept_stamp.at < std::chrono::steady_clock::duration(g_stamp_keep.load())) {
      looked = false;
      return g_kept_stamp.stamp;
    }
  }
  looked = true;
  FileStamp stamp = stamp_terminal_status_file(/*memo=*/true);
  std::lock_guard lk(g_kept_stamp_mu);
  g_kept_stamp = KeptStamp{true, now, folders, stamp};
  return stamp;
}

void forget_kept_stamp() {
  std::lock_guard lk(g_kept_stamp_mu);
  g_kept_stamp = KeptStamp{};
}

// The status file's record as the fresh path last saw it, kept while the
// file keeps its identity: a request on an unchanged file neither reads nor
// parses it.
std::mutex g_seen_mu;
std::optional<base::FileIdentity> g_seen_identity;
std::shared_ptr<const Json> g_seen_record;

std::shared_ptr<const Json> terminal_record_for(const base::FileIdentity& identity) {
  {
    std::lock_guard lk(g_seen_mu);
    if (g_seen_identity && *g_seen_identity == identity) return g_seen_record;
  }
  std::shared_ptr<const Json> record = _terminal_status_snapshot_shared(mt5_files_dir_memo()).record;
  std::lock_guard lk(g_seen_mu);
  g_seen_identity = identity;
  g_seen_record = record;
  return record;
}

Json first_row_copy(const Json& cached, const std::vector<Json>& rows) {
  Json copy = cached;
  Json list = Json::array();
  for (const Json& r : rows) list.push_back(r);
  copy["positions"] = _enrich_positions_with_attribution(list);
  copy["positionOpen"] = true;
  const Json& first = rows.front();
  const std::string side = base::json_text_or(first, "side");
  copy["positionSide"] = side.empty() ? Json(nullptr) : Json(side);
  copy["positionEntry"] = json_number_or(first, "entry", 0.0);
  return copy;
}

Json flat_copy(const Json& cached) {
  Json copy = cached;
  copy["positionOpen"] = false;
  copy["positionSide"] = nullptr;
  copy["positionEntry"] = 0;
  copy["positions"] = Json::array();
  return copy;
}

// ---- machine figures from /proc ----

struct CpuSample {
  double busy = 0.0;
  double total = 0.0;
};
std::optional<CpuSample> read_cpu_sample() {
  const auto text = base::read_text_capped("/proc/stat", kProcFileMaxBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string label;
  in >> label;
  if (label != "cpu") return std::nullopt;
  std::vector<double> fields;
  std::string word;
  while (fields.size() < 10 && in >> word) {
    const auto n = base::number_from_text(word);
    if (!n) break;
    fields.push_back(*n);
  }
  if (fields.size() < 4) return std::nullopt;
  CpuSample s;
  for (double f : fields) s.total += f;
  const double idle = fields[3] + (fields.size() > 4 ? fields[4] : 0.0);  // idle + iowait
  s.busy = s.total - idle;
  return s;
}

double cpu_percent_since_last() {
  static std::mutex mu;
  static std::optional<CpuSample> last;
  const auto now = read_cpu_sample();
  if (!now) return 0.0;
  std::lock_guard lk(mu);
  double pct = 0.0;
  if (last && now->total > last->total)
    pct = 100.0 * (now->busy - last->busy) / (now->total - last->total);
  last = now;
  return base::round_half_even(std::clamp(pct, 0.0, 100.0), 1);
}

std::optional<double> meminfo_kib(const std::string& text, std::string_view key) {
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(at + key.size() + 1, 64));
  std::string word;
  in >> word;
  return base::number_from_text(word);
}

double process_rss_mb() {
  const auto text = base::read_text_capped("/proc/self/statm", kProcFileMaxBytes);
  if (!text) return 0.0;
  std::istringstream in(*text);
  std::string size_pages, rss_pages;
  in >> size_pages >> rss_pages;
  const auto pages = base::number_from_text(rss_pages);
  if (!pages) return 0.0;
  return *pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// ---- the macro direction ----

void set_if_missing(Json& record, std::string_view key, const Json& value) {
  if (!base::json_find(record, key)) record[std::string(key)] = value;
}

std::pair<std::string, Json> macro_direction(const StatusSources& src) {
  std::string direction = "NEUTRAL";
  Json record = Json::object();
  try {
    auto [d, r] = src.agent_direction ? src.agent_direction() : market::get_agent_direction();
    direction = d;
    record = r.is_object() ? r : Json::object();
  } catch (const std::exception& e) {
    // A failing direction registry reads as neutral.
    base::log_warning_once(std::string("[status] agent direction failed: ") + e.what());
    return {"NEUTRAL", Json::object()};
  }
  Json snapshot = Json::object();
  try {
    snapshot = src.decision_snapshot ? src.decision_snapshot() : market::load_decision_snapshot();
    if (!snapshot.is_object()) snapshot = Json::object();
  } catch (const std::exception& e) {
    // A failing snapshot leaves the agent's direction as it is.
    base::log_warning_once(std::string("[status] decision snapshot failed: ") + e.what());
    snapshot = Json::object();
  }
  const Json* macro_member = base::json_find(snapshot, "macro");
  const Json macro = macro_member && macro_member->is_object() && !macro_member->empty() ? *macro_member : snapshot;
  if (macro.empty()) return {direction, record};
  const Json lineage = base::json_map_at(base::json_map_at(snapshot, "contract"), "lineage");
  const std::string engine = base::json_text_or(record, "engine");
  const std::string agent_side = base::json_upper_or(record, "direction");
  if (engine == "macro_commander" && (agent_side == "LONG" || agent_side == "SHORT")) {
    set_if_missing(record, "binding_direction", direction);
    set_if_missing(record, "effective_direction", direction);
    set_if_missing(record, "allowed_side", "BOTH");
    set_if_missing(record, "state", "FRESH");
    return {direction, record};
  }
  const std::string binding = base::json_upper_or(macro, "binding_direction", direction);
  Json copy = record;
  copy["direction"] = base::json_upper_or(macro, "direction", binding);
  copy["binding_direction"] = base::json_upper_or(macro, "binding_direction", binding);
  copy["effective_direction"] = base::json_upper_or(macro, "effective_direction", "NEUTRAL");
  copy["allowed_side"] = base::json_upper_or(macro, "allowed_side", "BOTH");
  copy["state"] = base::json_upper_or(macro, "state", "UNKNOWN");
  copy["lineage"] = lineage;
  return {binding, copy};
}

// ---- positions ----

struct Reconciled {
  bool position_open = false;
  Json side;  // text or null
  double entry = 0.0;
  Json rows = Json::array();
};

Reconciled reconcile_positions(const DerivedState& derived, const Json& trader_state,
                               const std::optional<fs::path>& mt5_dir) {
  const Json& guard = derived.guard;
  bool guard_open = false;
  long long guard_ticket = 0;
  std::string guard_side;
  if (derived.guard_present) {
    guard_open = json_bool_field(guard, "position_open");
    guard_ticket = static_cast<long long>(json_number_or(guard, "position_ticket", 0.0));
    guard_side = base::json_upper_or(guard, "position_side");
  }
  const Json* state_rows = base::json_find(trader_state, "positions_all");
  const bool state_has_rows = state_rows && state_rows->is_array() && !state_rows->empty();
  bool state_open = json_bool_field(trader_state, "position_open");
  const bool guard_led = derived.guard_present && (state_open || state_has_rows);

  Json rows = Json::array();
  const Json* guard_rows = base::json_find(guard, "positions_all");
  if (guard_led && guard_rows && guard_rows->is_array())
    rows = *guard_rows;
  else if (state_rows && state_rows->is_array())
    rows = *state_rows;
  rows = _enrich_positions_with_attribution(rows);
  if (!rows.is_array()) rows = Json::array();

  std::optional<long long> terminal_count;
  std::vector<Json> terminal_rows;
  try {
    auto [file, snapshot] = _read_terminal_status_snapshot(mt5_dir);
    if (snapshot) {
      terminal_rows = _extract_terminal_status_positions(*snapshot);
      terminal_count = _terminal_status_positions_count(*snapshot);
    }
  } catch (const std::exception& e) {
    // An unreadable terminal view leaves the state's rows as they are.
    base::log_warning_once(std::string("[status] terminal snapshot failed: ") + e.what());
  }
  if (terminal_count && *terminal_count == 0) {
    rows = Json::array();
    guard_open = false;
    guard_ticket = 0;
    guard_side.clear();
  } else if (terminal_count && *terminal_count > 0 && *terminal_count != static_cast<long long>(rows.size())) {
    _emit_position_status_alert("position_snapshot_count_mismatch",
                                Json{{"terminal_positions_count", *terminal_count},
                                     {"state_positions_count", rows.size()},
                                     {"state_position_open", state_open}});
    if (!terminal_rows.empty()) {
      Json list = Json::array();
      for (const Json& r : terminal_rows) list.push_back(r);
      rows = _enrich_positions_with_attribution(list);
      state_open = true;
    }
  }
  if (derived.guard_present && guard_open && guard_ticket > 0 && !rows.empty()) {
    Json kept = Json::array();
    for (const Json& r : rows)
      if (static_cast<long long>(json_number_or(r, "ticket", 0.0)) == guard_ticket) kept.push_back(r);
    if (!kept.empty()) rows = kept;
  }
  std::string side = guard_side.empty() ? base::json_upper_or(trader_state, "position_side") : guard_side;
  double entry = 0.0;
  if (guard_led)
    entry = json_number_or(guard, "position_entry", json_number_or(trader_state, "position_entry", 0.0));
  else
    entry = json_number_or(trader_state, "position_entry", 0.0);

  Reconciled out;
  out.side = side.empty() ? Json(nullptr) : Json(side);
  if (!rows.empty()) {
    if (side.empty()) {
      const std::string row_side = base::json_text_or(rows.front(), "side");
      out.side = row_side.empty() ? Json(nullptr) : Json(row_side);
    }
    if (entry == 0.0) entry = json_number_or(rows.front(), "entry", 0.0);
  } else if ((terminal_count && *terminal_count == 0) || (derived.guard_present && !guard_open)) {
    out.side = nullptr;
    entry = 0.0;
  }
  out.entry = entry;
  if (guard_led)
    out.position_open = !rows.empty() || guard_open;
  else
    out.position_open = !rows.empty() || state_open || (terminal_count && *terminal_count > 0);
  out.rows = rows;
  return out;
}

// ---- today ----

void put_today(Json& out) {
  Json stats = Json::object();
  try {
    stats = _read_today_stats_cached(runtime_folders().data_dir / "bridge" / "state" / "agent_state.db");
  } catch (const std::exception& e) {
    // Failing statistics read as zeros.
    base::log_warning_once(std::string("[status] today statistics failed: ") + e.what());
  }
  long long open_fills = 0;
  try {
    open_fills = _read_today_open_fills(_resolve_existing_file(_runtime_log_candidates("trading_ledger.ndjson")),
                                        _resolve_existing_file(_runtime_log_candidates("instance_ledger.ndjson")));
  } catch (const std::exception& e) {
    // An unreadable ledger counts no opening fills.
    base::log_warning_once(std::string("[status] open fills failed: ") + e.what());
  }
  const long long trades = json_count(stats, "trades");
  out["todayTrades"] = trades;
  out["todayOpenTrades"] = std::max<long long>(0, open_fills);
  out["todayClosedTrades"] = trades;
  out["todayPnl"] = base::round_half_even(json_number_or(stats, "pnl", 0.0), 2);
  out["todayWinRate"] = base::round_half_even(json_number_or(stats, "win_rate", 0.0), 1);
  out["todayAvgWin"] = json_number_or(stats, "avg_win", 0.0);
  out["todayAvgLoss"] = json_number_or(stats, "avg_loss", 0.0);
  out["todayWins"] = json_count(stats, "wins");
  out["todayLosses"] = json_count(stats, "losses");
  const Json* per = base::json_find(stats, "_by_strategy");
  out["todayStatsByStrategy"] = per && per->is_object() ? *per : Json::object();
}

long long overlap_target() {
  try {
    const Json v = core::get_effective_param("overlap_min_attempts_per_hour", 2);
    const auto n = base::json_to_number(v, false);
    if (n && std::isfinite(*n) && *n != 0.0) return static_cast<long long>(*n);
  } catch (const std::exception& e) {
    // An unreadable parameter gives the default target.
    base::log_warning_once(std::string("[status] overlap target failed: ") + e.what());
  }
  return 2;
}

// Stores the lightweight payload derived from a fresh build.
void store_lightweight_from_build(const Json& payload, double start_mono, double start_epoch) {
  _store_lightweight_status_payload(_build_lightweight_payload_from_status(payload, 0.0, false, start_epoch),
                                    start_mono);
}

void start_refresh_thread_locked(StatusCache& c) {
  c.refreshing = true;
  c.refresh_started = base::monotonic();
  c.thread = base::ThreadRegistry::instance().start(std::string(kStatusRefreshThread),
                                                    [](base::StopEvent&) { _refresh_status_cache_worker(); });
}

}  // namespace

StatusSources set_status_sources(StatusSources s) {
  auto next = std::make_shared<const StatusSources>(std::move(s));
  std::lock_guard lk(g_sources_mu);
  std::swap(g_sources, next);
  return *next;
}

void set_observability_hooks(ObservabilityHooks hooks) {
  std::lock_guard lk(g_obs_mu);
  g_obs = std::move(hooks);
}

// GREEN only while the daemon runs, the terminal is online with a quote
// that is not stale and the bridge works; YELLOW with the terminal online,
// RED without it.
std::string_view status_light(bool running, bool mt5_online, bool bridge_ok, bool quote_stale) {
  if (running && mt5_online && bridge_ok && !quote_stale) return "GREEN";
  return mt5_online ? "YELLOW" : "RED";
}

namespace {
// Whether the status's quote is known to be older than kStaleQuoteSec now
// (from its stamp `priceUpdatedAt`); a quote without a time is not.
bool quote_is_stale(const Json& status) {
  const Json* at = base::json_find(status, "priceUpdatedAt");
  return at && at->is_number() && base::now_epoch() - at->get<double>() > kStaleQuoteSec;
}
}  // namespace

bool _resolve_daemon_running() {
  // Asked on every status request: the verdict stands while the daemon's
  // files stand still and its process runs on.
  return _known_daemon_pid([]() -> std::optional<pid_t> {
           const PidFileRead read = _read_daemon_pid_file();
           if (read.present && read.pid) {
             if (_is_daemon_process(*read.pid)) return read.pid;
             _remove_daemon_pid_file();
           }
           if (const auto pid = _find_runtime_daemon_pid()) {
             _write_daemon_pid_file(*pid);  // a failed write is of no consequence here
             return pid;
           }
           return std::nullopt;
         })
      .has_value();
}

BridgeProbe _probe_bridge_runtime(bool daemon_running, bool mt5_online, std::string_view price_source) {
  BridgeProbe out;
  try {
    out.mt5_dir = mt5_files_dir();
    if (out.mt5_dir) {
      out.status_file = _resolve_terminal_status_file(*out.mt5_dir);
      if (out.status_file) {
        out.age_sec = base::file_age_seconds(*out.status_file);
        if (out.age_sec && *out.age_sec < kBridgeStatusFreshSec) out.ok = true;
      }
    }
  } catch (const std::exception& e) {
    // The bridge stays not ok with what was found so far.
    base::log_warning_once(std::string("[status] bridge probe failed: ") + e.what());
  }
  if (!out.ok && daemon_running && mt5_online) {
    const std::string src = base::to_lower(price_source);
    if (src == "mt5" || src == "stale" || src.starts_with("mt5:") || src.starts_with("stale:")) out.ok = true;
  }
  return out;
}

std::string _resolve_active_symbol_for_gui() {
  std::string symbol;
  try {
    if (const auto dir = mt5_files_dir()) {
      const fs::path bridge = *dir / "pelmora" / "bridge";
      for (const fs::path& file : {bridge / "terminal_status.json", bridge / "market_snapshot.json"}) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        const auto read = base::read_bounded_json(file, base::JsonLimits{.max_bytes = kTerminalStatusMaxBytes});
        if (!read.value) throw std::runtime_error(read.error);
        const Json& doc = *read.value;
        symbol = base::json_text_or(doc, "symbol", base::json_text_or(doc, "marketSymbol"));
        if (symbol.empty()) {
          const Json* instruments = base::json_find(doc, "instruments");
          if (instruments && instruments->is_object() && !instruments->empty()) symbol = instruments->begin().key();
        }
        if (!symbol.empty()) break;
      }
    }
  } catch (const std::exception&) {
    symbol.clear();  // an unreadable terminal file abandons the terminal's answer, as documented
  }
  if (symbol.empty()) {
    try {
      const auto read = base::read_bounded_json(core::get_config_dir() / "active_instances.json",
                                                base::JsonLimits{.max_bytes = kPendingEntriesMaxBytes});
      if (read.value && read.value->is_array())
        for (const Json& entry : *read.value) {
          if (!entry.is_object()) continue;
          symbol = base::json_text_or(entry, "symbol");
          if (!symbol.empty()) break;
        }
    } catch (const std::exception&) {
      symbol.clear();  // ignored by design: the fixed default follows
    }
  }
  symbol = base::to_upper(base::trim(symbol));
  return symbol.empty() ? "XAUUSD" : symbol;
}

Json _active_symbol_payload() {
  try {
    const std::string symbol = _resolve_active_symbol_for_gui();
    return Json{{"success", true},
                {"active_symbol", symbol},
                {"source", symbol == "XAUUSD" ? "fallback" : "ea_auto_follow"}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"active_symbol", nullptr}, {"error", e.what()}};
  }
}

Json _read_soft_limits(double now_epoch) {
  Json out = Json::array();
  try {
    const fs::path file = runtime_folders().app_dir / "data" / "pending_entry_intents.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    const auto read = base::read_bounded_json(file, base::JsonLimits{.max_bytes = kPendingEntriesMaxBytes});
    if (!read.value) return out;
    const Json* entries = base::json_find(*read.value, "entries");
    if (!entries || !entries->is_array()) return out;
    for (const Json& e : *entries) {
      if (!e.is_object()) continue;
      const Json* expire_v = base::json_find_set(e, "expire_ts");
      const auto expire = expire_v ? base::json_to_number(*expire_v, false) : std::nullopt;
      if (!expire || !std::isfinite(*expire) || *expire <= now_epoch) continue;
      const std::string action = base::json_upper_or(e, "materialized_action");
      if (action != "OPEN_LIMIT" && action != "ARM_WAIT_CONFIRMATION") continue;
      const Json signal = base::json_map_at(e, "signal");
      double vol = json_number_or(signal, "volume_lots", json_number_or(signal, "vol", 0.0));
      Json row = Json::object();
      row["id"] = base::json_text_or(e, "pending_entry_id");
      row["side"] = base::json_text_or(e, "side", core::to_text(core::Side::none));
      row["limit_price"] = json_number_or(e, "entry_price", 0.0);
      row["vol"] = vol;
      row["remain_mins"] = std::max<long long>(1, static_cast<long long>((*expire - now_epoch) / 60.0));
      row["reason"] = action;
      row["strategy_id"] = base::json_text_or(e, "strategy_id");
      for (const char* k : {"atr_offset_usd", "spread_floor_usd", "min_offset_usd", "max_offset_usd",
                            "final_offset_usd"})
        row[k] = nullptr;
      out.push_back(row);
    }
  } catch (const std::exception& e) {
    // The scan ends; the entries gathered so far stay.
    base::log_warning_once(std::string("[status] pending entries unreadable: ") + e.what());
  }
  return out;
}

Json _system_stats(std::optional<double> terminal_file_age_sec) {
  Json out = Json::object();
  double ram_used_mb = 0.0, ram_percent = 0.0;
  if (const auto text = base::read_text_capped("/proc/meminfo", kProcFileMaxBytes)) {
    const auto total = meminfo_kib(*text, "MemTotal");
    const auto avail = meminfo_kib(*text, "MemAvailable");
    if (total && avail && *total > 0) {
      ram_used_mb = std::floor((*total - *avail) / 1024.0);
      ram_percent = base::round_half_even(100.0 * (*total - *avail) / *total, 1);
    }
  }
  const double rss = base::round_half_even(process_rss_mb(), 1);
  out["cpu_percent"] = cpu_percent_since_last();
  out["ram_used_mb"] = static_cast<long long>(ram_used_mb);
  out["ram_percent"] = ram_percent;
  out["process_rss_mb"] = rss;
  out["memory_warning"] = ram_percent >= 85.0 || rss >= 1024.0;
  long long latency = -1;
  if (terminal_file_age_sec) latency = *terminal_file_age_sec > 0 ? static_cast<long long>(*terminal_file_age_sec * 1000) : 0;
  out["mt5_latency"] = latency;
  return out;
}

Json _build_status_payload() {
  const std::shared_ptr<const StatusSources> sources_now = sources();
  const StatusSources& src = *sources_now;
  // 1. quote
  const std::string symbol = _resolve_active_symbol_for_gui();
  Json truth = Json::object();
  try {
    truth = src.price_truth ? src.price_truth(symbol) : positions::get_price_truth(symbol);
  } catch (const std::exception& e) {
    // An unreadable quote counts as not valid.
    base::log_warning_once(std::string("[status] price truth failed: ") + e.what());
  }
  if (!truth.is_object()) truth = Json::object();
  const bool quote_ok = json_bool_field(truth, "ok");
  const std::string price_source = quote_ok ? base::json_text_or(truth, "source", "mt5") : "error";

  // 2. state
  const DerivedState derived = _runtime_derived_state(kStateWaitSec);
  Json trader_state = _safe_load_state(kStateWaitSec);
  if (!trader_state.is_object()) trader_state = Json::object();
  const Json& merged = derived.state.is_object() ? derived.state : trader_state;

  // 3. health
  const bool running = src.daemon_running ? src.daemon_running() : _resolve_daemon_running();
  bool mt5 = false;
  try {
    mt5 = src.mt5_running ? src.mt5_running() : positions::is_mt5_running();
  } catch (const std::exception& e) {
    // A failing terminal test reads as offline.
    base::log_warning_once(std::string("[status] terminal test failed: ") + e.what());
  }
  const BridgeProbe bridge = _probe_bridge_runtime(running, mt5, price_source);

  Json out = Json::object();
  out["isRunning"] = running;
  out["mt5Online"] = mt5;
  out["bridgeOk"] = bridge.ok;
  out["bid"] = quote_ok ? json_number_or(truth, "bid", 0.0) : 0.0;
  out["ask"] = quote_ok ? json_number_or(truth, "ask", 0.0) : 0.0;
  out["spread"] = quote_ok ? json_number_or(truth, "spread", 0.0) : 0.0;
  out["priceSource"] = price_source;
  out["priceAge"] = quote_ok ? json_number_or(truth, "ageSeconds", 0.0) : 0.0;
  // When the quote was stamped (epoch seconds), so a page shows its age on
  // its own clock however old this answer is; null without a quote time.
  const Json* age = base::json_find(truth, "ageSeconds");
  out["priceUpdatedAt"] = quote_ok && age && age->is_number()
                              ? Json(static_cast<double>(base::now_epoch_s()) - age->get<double>())
                              : Json();
  out["marketSymbol"] = base::json_text_or(truth, "marketSymbol", "XAUUSD");
  out["quoteOrigin"] = base::json_text_or(truth, "quoteOrigin", "invalid");
  out["quoteSymbol"] = base::json_text_or(truth, "quoteSymbol");
  out["topLevelSymbol"] = base::json_text_or(truth, "topLevelSymbol");
  out["priceTruthValid"] = quote_ok;
  out["priceTruthReason"] = base::json_text_or(truth, "reason");
  out["priceSourcePath"] = base::json_text_or(truth, "sourcePath");
  out["priceSchemaState"] = base::json_text_or(truth, "schemaState", "unknown");
  // The risk level in force, as the settings view and the governor show it.
  try {
    out["riskLevel"] = risk_level_in_force();
  } catch (const std::exception& e) {
    // An unreadable override file leaves the state's word.
    base::log_warning_once(std::string("[status] risk level unreadable: ") + e.what());
    const Json* risk_level = base::json_find(merged, "risk_level");
    out["riskLevel"] = risk_level ? base::json_text(*risk_level) : std::string("平衡");
  }
  out["light"] = status_light(running, mt5, bridge.ok, quote_is_stale(out));

  // 4. macro direction
  auto [direction, direction_data] = macro_direction(src);
  out["agent_dir"] = direction;
  out["agent_direction_data"] = direction_data;
  for (const char* k : {"position_binding_direction", "position_macro_authority", "position_allowed_side"})
    out[k] = base::json_upper_or(merged, k);

  // 5. technical trend
  try {
    auto [bias, data] = src.technical_trend ? src.technical_trend() : _get_technical_trend_snapshot();
    out["technical_trend_bias"] = bias;
    out["technical_trend_data"] = data.is_object() ? data : Json::object();
  } catch (const std::exception& e) {
    // An unavailable trend reads as unknown.
    base::log_warning_once(std::string("[status] technical trend failed: ") + e.what());
    out["technical_trend_bias"] = "UNKNOWN";
    out["technical_trend_data"] = Json::object();
  }

  // 8. the runtime blackboard (its preview is added below)
  const Json blackboard = _get_blackboard_data();
  // 10. regime
  const Json sniper = base::json_map_at(blackboard, "Micro_Sniper");
  std::string regime = base::json_text_or(sniper, "current_regime", base::json_text_or(merged, "regime", "UNKNOWN"));
  bool defensive = false;
  if (base::json_find(sniper, "is_defensive_env")) {
    defensive = json_bool_field(sniper, "is_defensive_env");
  } else {
    const std::string label = market::normalize_regime_label(regime);
    defensive = market::is_range_regime(label) || market::is_defensive_regime(label);
  }
  out["is_defensive"] = defensive;
  out["regime"] = regime;

  // 11. events
  out["risk_block"] = _read_latest_risk_block_event();
  out["final_reject"] = _get_fresh_final_reject_event(merged);

  // 12. overlap budget
  const Json budget = base::json_map_at(merged, "opportunity_budget");
  const Json* hour = base::json_find(budget, base::fmt_local(base::now(), "%Y%m%d%H"));
  out["overlap_budget"] = hour && hour->is_object() ? *hour : Json::object();
  out["overlap_budget_target"] = overlap_target();

  // 7. today
  out["tradesCount"] = json_number_or(merged, "total_trades", 0.0);
  put_today(out);

  // 13. positions
  const Reconciled pos = reconcile_positions(derived, trader_state, bridge.mt5_dir);
  out["positionOpen"] = pos.position_open;
  out["positionSide"] = pos.side;
  out["positionEntry"] = pos.entry;
  out["positions"] = pos.rows;

  // 14. tier
  out["positionTier"] = _build_position_tier_snapshot(derived.guard_present ? derived.guard : merged);

  // 15. account loss stop
  const double stop_pct = json_number_or(merged, "account_total_loss_stop_threshold_pct", 0.0);
  out["account_total_loss_stop_pct"] = stop_pct == 0.0 ? 30.0 : stop_pct;
  out["account_total_loss_current_pct"] = json_number_or(merged, "account_total_loss_current_pct", 0.0);
  out["account_total_loss_stop_active"] = json_bool_field(merged, "account_total_loss_stop_active");
  out["account_total_loss_stop_source"] = base::json_text_or(merged, "account_total_loss_stop_source", "NONE");

  // 9. soft limits, 6. machine figures
  out["soft_limits"] = _read_soft_limits(base::now_epoch());
  // Why no order went out lately, for a page to show where the position would be.
  try {
    out["lastRefusal"] = _last_refusal_payload();
  } catch (const std::exception& e) {
    // An unreadable execution state shows no refusal; the rest of the status stands.
    base::log_warning_once(std::string("[status] last refusal unreadable: ") + e.what());
    out["lastRefusal"] = nullptr;
  }
  // New entries the daemon pauses while a file they need cannot be written
  // (a full disk), with the reason; null when it never paused.
  out["entryPause"] = core::read_entry_pause().value_or(Json());
  std::optional<double> latency_age;
  if (bridge.mt5_dir && bridge.status_file) latency_age = bridge.age_sec;
  Json stats = _system_stats(latency_age);
  if (!bridge.mt5_dir || !bridge.status_file) stats["mt5_latency"] = -1;
  out["system_stats"] = stats;

  // 8. blackboard preview
  try {
    out["blackboard"] = _compact_blackboard_for_status(blackboard);
  } catch (const std::exception& e) {
    // The preview is left empty; the rest of the status stands.
    base::log_warning_once(std::string("[status] blackboard preview failed: ") + e.what());
    out["blackboard"] = Json::object();
  }

  // 16. trading safety, with the daemon's own verdict on its latest cycle
  const CycleVerdict verdict = read_cycle_verdict();
  out["cycleVerdict"] = verdict.to_json();
  TradingSafetyInputs safety;
  safety.daemon_running = running;
  safety.mt5_online = mt5;
  safety.bridge_ok = bridge.ok;
  safety.position_open = pos.position_open;
  safety.terminal_status_file = bridge.status_file;
  if (verdict.entries_refused) safety.daemon_entry_refusal = verdict.refusal;
  out["tradingSafety"] = _build_trading_safety_payload(safety);
  return out;
}

Json _build_status_fallback_payload() {
  Json out = Json::object();
  out["isRunning"] = true;
  out["mt5Online"] = false;
  out["bridgeOk"] = false;
  out["bid"] = 0;
  out["ask"] = 0;
  out["spread"] = 0;
  out["priceSource"] = "warming_up";
  out["priceAge"] = 0;
  out["priceUpdatedAt"] = nullptr;
  out["riskLevel"] = "平衡";
  out["light"] = "YELLOW";
  out["agent_dir"] = "NEUTRAL";
  out["agent_direction_data"] = Json::object();
  out["technical_trend_bias"] = "UNKNOWN";
  out["technical_trend_data"] = Json::object();
  out["is_defensive"] = true;
  out["regime"] = "UNKNOWN";
  out["risk_block"] = Json::object();
  out["final_reject"] = Json::object();
  out["overlap_budget"] = Json::object();
  out["overlap_budget_target"] = 0;
  out["tradesCount"] = 0;
  for (const char* k : {"todayTrades", "todayOpenTrades", "todayClosedTrades", "todayPnl", "todayWinRate",
                        "todayAvgWin", "todayAvgLoss", "todayWins", "todayLosses"})
    out[k] = 0;
  out["positionOpen"] = false;
  out["positionSide"] = nullptr;
  out["positionEntry"] = 0;
  out["positions"] = Json::array();
  out["positionTier"] = _build_position_tier_snapshot(Json::object());
  out["account_total_loss_stop_pct"] = 30.0;
  out["account_total_loss_current_pct"] = 0.0;
  out["account_total_loss_stop_active"] = false;
  out["account_total_loss_stop_source"] = "NONE";
  out["soft_limits"] = Json::array();
  out["lastRefusal"] = nullptr;
  out["system_stats"] = Json{{"cpu_percent", 0},    {"ram_used_mb", 0},         {"ram_percent", 0},
                             {"process_rss_mb", 0}, {"memory_warning", false}, {"mt5_latency", -1}};
  out["blackboard"] = Json::object();
  Json safety = Json::object();
  safety["runtimeMode"] = "BOOTSTRAP_REPAIR";
  safety["permissions"] = _trading_permissions_for_mode("BOOTSTRAP_REPAIR");
  safety["issues"] = Json::array({Json{{"code", "STATUS_WARMING_UP"}, {"message", "状态正在预热，暂未放开交易能力。"}}});
  safety["bridgeHealth"] =
      Json{{"heartbeatOk", false},
           {"heartbeatAgeSec", nullptr},
           {"executionReportOk", false},
           {"executionReportAgeSec", nullptr},
           {"terminalStatusFile", ""},
           {"executionReportFile", (runtime_folders().data_dir / "inbox" / "execution_report.json").string()},
           {"positionOpen", false}};
  out["tradingSafety"] = safety;
  out["warmingUp"] = true;
  return out;
}

// ---- the cache ----

void _refresh_status_cache_worker() {
  const double start_mono = base::monotonic();
  const double start_epoch = base::now_epoch();
  try {
    const std::shared_ptr<const StatusSources> src = sources();
    Json built = src->build ? src->build() : _build_status_payload();
    const FileStamp stamp = stamp_terminal_status_file();
    auto value = std::make_shared<const Json>(std::move(built));
    {
      std::lock_guard lk(status_lock());
      StatusCache& c = status_cache();
      c.ts = start_mono;
      c.ts_epoch = start_epoch;
      c.value = value;
      c.terminal_status_identity = stamp.identity;
    }
    _record_trading_safety_transition(base::json_map_at(*value, "tradingSafety"));
    store_lightweight_from_build(*value, start_mono, start_epoch);
  } catch (const std::exception& e) {
    // A failed build keeps the previous value; the next trigger tries again.
    base::log_warning_once(std::string("[status] status build failed: ") + e.what());
  }
  std::lock_guard lk(status_lock());
  StatusCache& c = status_cache();
  c.refreshing = false;
  c.thread.reset();
  c.refresh_started = 0.0;
}

Json _system_log_status_payload() {
  {
    std::lock_guard lk(status_lock());
    const StatusValue& v = status_cache().value;
    if (v && v->is_object() && !v->empty()) return *v;
  }
  try {
    const std::shared_ptr<const StatusSources> src = sources();
    Json built = src->build ? src->build() : _build_status_payload();
    if (built.is_object()) return built;
  } catch (const std::exception& e) {
    // The lines are then built from the fallback status.
    base::log_warning_once(std::string("[status] status build for the log panes failed: ") + e.what());
  }
  return _build_status_fallback_payload();
}

bool _schedule_status_cache_refresh() {
  std::lock_guard lk(status_lock());
  StatusCache& c = status_cache();
  if (c.refreshing) return false;
  if (auto live = base::ThreadRegistry::instance().find_alive(kStatusRefreshThread)) {
    c.refreshing = true;  // adopt the build under way
    c.thread = live;
    if (c.refresh_started == 0.0) c.refresh_started = base::monotonic();
    return false;
  }
  start_refresh_thread_locked(c);
  return true;
}

namespace {
// The cached status after the daemon started or ended since its build: every
// field that follows from the daemon reflects it at once (running, bridge,
// light and the trading safety block with its permissions), the terminal's
// figures and the position as cached, until the rebuild under way replaces
// it.
Json with_daemon_running(const Json& cached, bool running) {
  Json copy = cached;
  const bool mt5 = json_bool_field(cached, "mt5Online");
  const BridgeProbe bridge = _probe_bridge_runtime(running, mt5, base::json_text_or(cached, "priceSource", "error"));
  copy["isRunning"] = running;
  copy["bridgeOk"] = bridge.ok;
  copy["light"] = status_light(running, mt5, bridge.ok, quote_is_stale(cached));
  TradingSafetyInputs safety;
  safety.daemon_running = running;
  safety.mt5_online = mt5;
  safety.bridge_ok = bridge.ok;
  safety.position_open = json_bool_field(cached, "positionOpen");
  safety.terminal_status_file = bridge.status_file;
  const Json& verdict = base::json_at(cached, "cycleVerdict");
  if (base::json_bool(verdict, "entriesRefused")) safety.daemon_entry_refusal = base::json_text_or(verdict, "refusal");
  copy["tradingSafety"] = _build_trading_safety_payload(safety);
  return copy;
}

// The last answer of the fresh path, with what it was made from: the cached
// value, the daemon's state, whether the terminal status file is there and
// differs from the one the value was built with, and the file's record as
// parsed (the same shared record while the file is unchanged). Requests that
// find the same inputs get the same answer, and its text, without any copy,
// parse or serialisation.
struct StatusAnswerKey {
  StatusValue value;  // held, so its address is never another value's
  bool running = false;
  bool file_present = false;
  bool file_changed = false;
  std::shared_ptr<const Json> snapshot;
  bool operator==(const StatusAnswerKey& o) const {
    return value == o.value && running == o.running && file_present == o.file_present &&
           file_changed == o.file_changed && snapshot == o.snapshot;
  }
};
struct StatusAnswer {
  StatusAnswerKey key;
  StatusValue answer;
  bool schedules = false;  // the answer asked for a rebuild
  // The last text written, of the answer `text_of` (this answer's, or the
  // one before while this one has none yet) and the daemon's state it shows.
  std::shared_ptr<const std::string> text;
  StatusValue text_of;
  bool text_running = false;
  // The terminal status file's identity when the answer was last made or
  // found current (nothing: no file); the I/O threads compare it.
  std::optional<base::FileIdentity> file_identity;
};
// The making of an answer on the answer thread, one at a time.
struct AnswerMaking {
  bool running = false;
  double since = 0.0;  // monotonic
  // Counts the emptyings of the kept answer: an answer begun before one is
  // not kept, and its thread leaves the next making's mark alone.
  unsigned long long generation = 0;
};
// Never destroyed: the answer thread may still run at exit.
std::mutex& g_answer_mu = *new std::mutex();
StatusAnswer& g_answer = *new StatusAnswer();
AnswerMaking& g_making = *new AnswerMaking();

void forget_kept_answer() {
  std::lock_guard lk(g_answer_mu);
  g_answer = StatusAnswer{};
  g_making = AnswerMaking{false, 0.0, g_making.generation + 1};
}

// Starts the answer thread; false when no thread could be started.
bool start_answer_thread(unsigned long long generation) {
  try {
    base::ThreadRegistry::instance().start(std::string(kStatusAnswerThread), [generation](base::StopEvent&) {
      try {
        get_status_text();
      } catch (const std::exception& e) {
        // The previous answer stands; the next request asks again.
        base::log_warning_once(std::string("[status] status answer failed: ") + e.what());
      }
      std::lock_guard lk(g_answer_mu);
      if (g_making.generation == generation) g_making.running = false;
    });
    return true;
  } catch (const std::exception& e) {
    // The workers make the answer instead.
    base::log_warning_once(std::string("[status] status answer thread failed to start: ") + e.what());
    return false;
  }
}

// The fresh path's answer for `key`: the cached value, or a copy patched
// with the daemon's state or the terminal's positions. `schedules` is set
// when the answer calls for a rebuild.
StatusValue patched_status(const StatusValue& value, const StatusAnswerKey& key, bool& schedules) {
  const Json& cached = *value;
  if (key.running != json_bool_field(cached, "isRunning")) {
    schedules = true;
    return std::make_shared<Json>(with_daemon_running(cached, key.running));
  }
  try {
    if (key.file_changed) {
      schedules = true;
      if (key.snapshot) {
        const auto count = _terminal_status_positions_count(*key.snapshot);
        if (count && *count == 0) return std::make_shared<Json>(flat_copy(cached));
        const auto rows = _extract_terminal_status_positions(*key.snapshot);
        if (!rows.empty()) return std::make_shared<Json>(first_row_copy(cached, rows));
      }
    }
    const Json* listed = base::json_find(cached, "positions");
    if (key.file_present && !json_bool_field(cached, "positionOpen") &&
        (!listed || !listed->is_array() || listed->empty()) && key.snapshot) {
      const auto count = _terminal_status_positions_count(*key.snapshot);
      const auto rows = _extract_terminal_status_positions(*key.snapshot);
      if (count && *count > 0 && !rows.empty()) {
        // A value built from this very file gains nothing from a rebuild
        // (its books disagree with the terminal until one of them changes):
        // the patched copy answers and the rebuild waits for a change, or
        // the cache's age.
        schedules = key.file_changed;
        return std::make_shared<Json>(first_row_copy(cached, rows));
      }
    }
  } catch (const std::exception& e) {
    // A failed patch falls through to the cached value.
    base::log_warning_once(std::string("[status] status patch failed: ") + e.what());
  }
  return value;
}

}  // namespace

StatusValue get_status() {
  StatusValue value;
  double age = 0.0;
  std::optional<base::FileIdentity> stored_identity;
  bool reschedule = false;
  {
    std::lock_guard lk(status_lock());
    StatusCache& c = status_cache();
    const double now = base::monotonic();
    if (c.refreshing && ((c.thread && !c.thread->alive()) ||
                         (c.refresh_started > 0.0 && now - c.refresh_started >= kStatusRefreshStuckSec))) {
      c.refreshing = false;
      c.thread.reset();
      c.refresh_started = 0.0;
      reschedule = true;
    }
    value = c.value;
    age = now - c.ts;
    stored_identity = c.terminal_status_identity;
  }
  if (reschedule) _schedule_status_cache_refresh();

  if (value && age < kStatusCacheTtlSec) {
    const Json& cached = *value;
    unsigned long long generation = 0;
    {
      std::lock_guard lk(g_answer_mu);
      generation = g_making.generation;
    }
    const bool running = daemon_running_for_answer(*sources());
    const FileStamp stamp = stamp_terminal_status_file(/*memo=*/true);
    StatusAnswerKey key;
    key.value = value;
    key.running = running;
    if (running == json_bool_field(cached, "isRunning")) {
      key.file_present = stamp.present;
      key.file_changed = stamp.identity && stamp.identity != stored_identity;
      const Json* listed = base::json_find(cached, "positions");
      const bool shows_none =
          !json_bool_field(cached, "positionOpen") && (!listed || !listed->is_array() || listed->empty());
      // The status file's record, read and parsed once per change of the file.
      if (stamp.identity && (key.file_changed || shows_none)) key.snapshot = terminal_record_for(*stamp.identity);
    }
    StatusValue kept;
    bool kept_schedules = false;
    {
      std::lock_guard lk(g_answer_mu);
      if (g_answer.answer && g_answer.key == key) {
        kept = g_answer.answer;
        kept_schedules = g_answer.schedules;
        if (g_making.generation == generation) g_answer.file_identity = stamp.identity;
      }
    }
    if (kept) {
      // An answer that asked for a rebuild asks again (a failed build leaves
      // the value as it was; one under way makes this a no-op).
      if (kept_schedules) _schedule_status_cache_refresh();
      return kept;
    }
    bool schedules = false;
    const StatusValue answer = patched_status(value, key, schedules);
    if (schedules) _schedule_status_cache_refresh();
    std::lock_guard lk(g_answer_mu);
    if (g_making.generation != generation) return answer;  // the caches were emptied meanwhile
    g_answer.key = key;
    g_answer.answer = answer;
    g_answer.schedules = schedules;
    g_answer.file_identity = stamp.identity;
    return answer;
  }
  {
    std::lock_guard lk(status_lock());
    StatusCache& c = status_cache();
    if (!c.refreshing) start_refresh_thread_locked(c);
  }
  if (value) return value;
  return std::make_shared<const Json>(_build_status_fallback_payload());
}

std::shared_ptr<const std::string> status_text_from_memory() {
  StatusValue value;
  {
    std::lock_guard lk(status_lock());
    const StatusCache& c = status_cache();
    if (!c.value || base::monotonic() - c.ts >= kStatusCacheTtlSec) return nullptr;
    value = c.value;
  }
  const bool running = daemon_running_for_answer(*sources());
  bool looked = false;
  FileStamp stamp = recent_terminal_stamp(false, looked);
  std::shared_ptr<const std::string> previous;
  unsigned long long generation = 0;
  {
    std::unique_lock lk(g_answer_mu);
    if (!g_answer.answer || !g_answer.text) return nullptr;
    // A daemon that started or ended shows in the very next answer.
    if (g_answer.text_running != running) return nullptr;
    const bool same_answer = g_answer.text_of == g_answer.answer && g_answer.key.value == value;
    if (same_answer && g_answer.file_identity == stamp.identity) return g_answer.text;
    if (same_answer && !looked) {
      // The last answer was made from another file than the kept stamp
      // shows (a newer one, most likely): a look now decides.
      lk.unlock();
      stamp = recent_terminal_stamp(true, looked);
      lk.lock();
      if (!g_answer.answer || !g_answer.text || g_answer.text_running != running) return nullptr;
      if (g_answer.text_of == g_answer.answer && g_answer.key.value == value &&
          g_answer.file_identity == stamp.identity)
        return g_answer.text;
    }
    // The file changed, a rebuild landed or an in-process caller made an
    // answer since the last text: that text answers while the answer thread
    // makes the new one, for at most kStatusAnswerLagSec.
    const double now = base::monotonic();
    if (g_making.running) return now - g_making.since < kStatusAnswerLagSec ? g_answer.text : nullptr;
    g_making.running = true;
    g_making.since = now;
    generation = g_making.generation;
    previous = g_answer.text;
  }
  if (start_answer_thread(generation)) return previous;
  std::lock_guard lk(g_answer_mu);
  if (g_making.generation == generation) g_making.running = false;
  return nullptr;
}

StatusValue peek_status() {
  StatusValue value;
  {
    std::lock_guard lk(status_lock());
    value = status_cache().value;
  }
  if (!value) return nullptr;
  std::lock_guard lk(g_answer_mu);
  if (g_answer.answer && g_answer.key.value == value) return g_answer.answer;
  return value;
}

std::shared_ptr<const std::string> get_status_text() {
  const StatusValue answer = get_status();
  {
    std::lock_guard lk(g_answer_mu);
    if (g_answer.answer == answer && g_answer.text_of == answer && g_answer.text) return g_answer.text;
  }
  // The router's JSON form: compact, non-ASCII kept, bad UTF-8 replaced.
  auto text = std::make_shared<const std::string>(base::dump_pretty(*answer, -1));
  std::lock_guard lk(g_answer_mu);
  if (g_answer.answer == answer) {
    g_answer.text = text;
    g_answer.text_of = answer;
    g_answer.text_running = g_answer.key.running;
  }
  return text;
}

void _invalidate_runtime_status_caches(bool schedule_refresh) {
  {
    std::lock_guard lk(status_lock());
    StatusCache& c = status_cache();
    c.value.reset();
    c.ts = 0.0;
    c.ts_epoch = 0.0;
    c.terminal_status_identity.reset();
  }
  forget_kept_answer();
  forget_kept_stamp();
  forget_daemon_verdict();
  {
    std::lock_guard lk(lightweight_lock());
    lightweight_cache() = LightweightCache{};
  }
  ObservabilityHooks obs;
  {
    std::lock_guard lk(g_obs_mu);
    obs = g_obs;
  }
  try {
    if (obs.invalidate) obs.invalidate();
  } catch (const std::exception& e) {
    // Ignored by design: the observability view rebuilds on its own schedule.
    base::log_warning_once(std::string("[status] observability invalidation failed: ") + e.what());
  }
  if (!schedule_refresh) return;
  try {
    _schedule_status_cache_refresh();
  } catch (const std::exception& e) {
    // Ignored by design: the next request schedules again.
    base::log_warning_once(std::string("[status] status refresh failed to start: ") + e.what());
  }
  try {
    if (obs.schedule_refresh) obs.schedule_refresh();
  } catch (const std::exception& e) {
    // Ignored by design: the next request schedules again.
    base::log_warning_once(std::string("[status] observability refresh failed to start: ") + e.what());
  }
}

// ---- lightweight ----

StatusValue _store_lightweight_status_payload(Json payload, std::optional<double> now) {
  auto value = std::make_shared<const Json>(std::move(payload));
  std::lock_guard lk(lightweight_lock());
  lightweight_cache() = LightweightCache{now.value_or(base::monotonic()), value};
  return value;
}

StatusValue _build_lightweight_status_payload() {
  const double now = base::monotonic();
  {
    std::lock_guard lk(lightweight_lock());
    const LightweightCache& l = lightweight_cache();
    if (l.value && now - l.ts < kLightweightStatusCacheTtlSec) return l.value;
  }
  StatusValue status;
  double ts = 0.0;
  bool refreshing = false;
  {
    std::lock_guard lk(status_lock());
    const StatusCache& c = status_cache();
    status = c.value;
    ts = c.ts;
    refreshing = c.refreshing;
  }
  std::optional<double> age;
  if (status && ts > 0.0) age = std::max(0.0, now - ts);
  if (!status && !refreshing) _schedule_status_cache_refresh();
  Json payload = _build_lightweight_payload_from_status(status ? *status : Json(nullptr), age, refreshing,
                                                        base::now_epoch());
  return _store_lightweight_status_payload(std::move(payload), now);
}

// ---- memory diagnostics ----

Json get_memory_debug(bool deep) {
  Json out = Json::object();
  out["process_rss_mb"] = base::round_half_even(process_rss_mb(), 1);
  out["heap_total_mb"] = nullptr;  // the allocator publishes no total here
  Json caches = Json::object();
  auto kb = [](std::size_t bytes) {
    std::ostringstream s;
    s << base::round_half_even(static_cast<double>(bytes) / 1024.0, 1) << " KB";
    return s.str();
  };
  {
    std::lock_guard lk(status_lock());
    const StatusCache& c = status_cache();
    caches["status"] = kb(c.value ? base::dump_line(*c.value).size() : 0);
  }
  out["caches"] = caches;
  out["blackboard_mb"] = nullptr;
  Json sizes = Json::object();
  const fs::path data = runtime_folders().data_dir;
  for (const fs::path& rel : {fs::path("blackboard_state.json"), fs::path("bridge/state/agent_state.json"),
                             fs::path("execution_state.json"), fs::path("position_lifecycle.json"),
                             fs::path("agent_decision_contract.json")}) {
    std::error_code ec;
    const auto size = fs::file_size(data / rel, ec);
    if (!ec) sizes[rel.filename().string()] = kb(size);
  }
  out["file_sizes"] = sizes;
  out["gc_stats"] = Json::object();  // no collecting memory manager
  out["mode"] = deep ? "deep" : "light";
  return out;
}

// ---- test seams ----

void reset_live_status_for_tests() {
  forget_terminal_lookup();
  {
    std::lock_guard lk(status_lock());
    status_cache() = StatusCache{};
  }
  {
    std::lock_guard lk(lightweight_lock());
    lightweight_cache() = LightweightCache{};
  }
  forget_kept_answer();
  {
    std::lock_guard lk(g_seen_mu);
    g_seen_identity.reset();
    g_seen_record.reset();
  }
  forget_kept_stamp();
  set_terminal_stamp_keep_for_tests(std::nullopt);
  forget_daemon_verdict();
  set_status_sources({});
  set_observability_hooks({});
}

void set_terminal_stamp_keep_for_tests(std::optional<double> seconds) {
  g_stamp_keep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds.value_or(kTerminalStampKeepSec)))
                     .count();
}

bool status_refresh_marked() {
  std::lock_guard lk(status_lock());
  return status_cache().refreshing;
}

}  // namespace pelmora::dashboard
