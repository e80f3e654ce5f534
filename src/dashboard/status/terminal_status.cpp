/*
 * Locates an MT5 terminal's status file, parses it under a size limit and derives the open
 * positions and their count from it. Readers go through one shared snapshot function, which
 * resolves the path and takes the parsed record from a process-wide file memo; the extraction
 * functions then work on that record alone. Separately, position anomalies are written to a
 * journal and the log, with a mutex-guarded memory of the last one to hold back repeats.
 */
#include "dashboard/status/terminal_status.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// Both layouts are relative to the terminal's folder.
const fs::path kCurrentLayout = fs::path("pelmora") / "bridge" / "from_ea" / "terminal_status.json";
const fs::path kOlderLayout = fs::path("pelmora") / "bridge" / "terminal_status.json";

// The error_code overload turns a filesystem error, such as a denied folder, into false instead of
// an exception.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A row's number: 0 when missing, empty or not a number.
double row_number(const Json& raw, std::string_view key, std::string_view fallback_key) {
  const Json* v = base::json_find(raw, key);
  if (!v && !fallback_key.empty()) v = base::json_find(raw, fallback_key);
  if (!v) return 0.0;
  auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

// The last alert written and its time in epoch seconds; mu guards both.
struct AlertState {
  std::mutex mu;
  std::string fingerprint;
  double ts = 0.0;
};
// Allocated once and never destroyed, so an alert raised during program exit still finds a live
// mutex.
AlertState& alert_state() {
  static AlertState* s = new AlertState();
  return *s;
}

// The parsed status files, one per terminal folder in use.
base::DerivedFileMemo<std::optional<Json>>& terminal_status_files() {
  static auto* memo = new base::DerivedFileMemo<std::optional<Json>>(4);
  return *memo;
}

}  // namespace

// Looks in the given folder first and scans for other terminals only when it holds neither layout.
std::optional<fs::path> _resolve_terminal_status_file(const fs::path& mt5_dir) {
  const fs::path current = mt5_dir / kCurrentLayout;
  const fs::path older = mt5_dir / kOlderLayout;
  const bool has_current = file_exists(current);
  const bool has_older = file_exists(older);
  // The file written last wins; on equal times the current layout does.
  if (has_current && has_older) return _file_mtime_ts(older) > _file_mtime_ts(current) ? older : current;
  if (has_current) return current;
  if (has_older) return older;
  try {
    const Json scan = core::_scan_windows_mt5_dirs();
    if (const Json* instances = base::json_find(scan, "instances"); instances && instances->is_array()) {
      for (const auto& inst : *instances) {
        if (!inst.is_string()) continue;
        const fs::path files = inst.get<std::string>();
        // Among scanned folders the first with a file wins, older layout before current, without
        // comparing times.
        if (file_exists(files / kOlderLayout)) return files / kOlderLayout;
        if (file_exists(files / kCurrentLayout)) return files / kCurrentLayout;
      }
    }
  } catch (...) {
    // A failing scan finds nothing.
  }
  return std::nullopt;
}

// Never throws. A path with a null record means the file was found but could not be used; an empty
// path means nothing was found or an error was caught.
TerminalStatusSnapshot _terminal_status_snapshot_shared(const std::optional<fs::path>& mt5_dir) {
  try {
    const fs::path dir = mt5_dir ? *mt5_dir : core::get_mt5_dir();
    if (dir.empty()) return {};
    auto file = _resolve_terminal_status_file(dir);
    if (!file || !file_exists(*file)) return {file, nullptr};
    // Read at most the limit: a file that grows past it while being read is
    // refused like one that was too large to begin with.
    auto parsed = terminal_status_files().get(
        *file,
        [](const std::string& text) -> std::optional<Json> {
          base::JsonLimits limits;
          limits.max_bytes = kTerminalStatusMaxBytes;
          auto read = base::parse_bounded_json(text, limits);
          if (!read.value || !read.value->is_object()) return std::nullopt;
          return std::move(*read.value);
        },
        kTerminalStatusMaxBytes);
    // Two levels to check: the memo may yield nothing, or it may hold the nullopt of a text that
    // was refused or was not an object.
    if (!parsed || !*parsed) return {file, nullptr};
    // The record shares the kept value's lifetime.
    return {file, std::shared_ptr<const Json>(parsed, &**parsed)};
  } catch (...) {
    return {};
  }
}

// Hands out a copy of the record, which the caller may change without touching the memo's shared
// one.
std::pair<std::optional<fs::path>, std::optional<Json>> _read_terminal_status_snapshot(
    const std::optional<fs::path>& mt5_dir) {
  TerminalStatusSnapshot snap = _terminal_status_snapshot_shared(mt5_dir);
  if (!snap.record) return {snap.file, std::nullopt};
  return {snap.file, *snap.record};
}

// Starts from a copy of the raw row, so unknown fields survive, and overwrites the known ones with
// uniform names and types. A row without a readable entry side is dropped.
std::optional<Json> _normalize_terminal_status_position(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  // "side" decides when present, even if its value is unreadable; "direction" is not tried after
  // it.
  const std::string_view side_key = base::json_find(raw, "side") ? "side" : "direction";
  const auto side = core::side_field(raw, side_key);
  if (!side || !core::is_entry_side(*side)) return std::nullopt;
  Json row = raw;
  const double ticket = row_number(raw, "ticket", "");
  // Casting a double beyond the range of long long is undefined, so a ticket of 9.2e18 or more in
  // size becomes 0.
  row["ticket"] = static_cast<long long>(std::trunc(std::fabs(ticket) < 9.2e18 ? ticket : 0.0));
  row["side"] = std::string(core::to_text(*side));
  row["volume"] = row_number(raw, "volume", base::json_find(raw, "volume") ? "" : "vol");
  row["entry"] = row_number(raw, "entry", base::json_find(raw, "entry") ? "" : "entry_price");
  row["sl"] = row_number(raw, "sl", "");
  row["tp"] = row_number(raw, "tp", "");
  row["pnl"] = row_number(raw, "pnl", base::json_find(raw, "pnl") ? "" : "profit");
  return row;
}

// Prefers "positions_all" to "positions"; a value that is not a list is passed over like a missing
// key. Rows that cannot be normalised are left out.
std::vector<Json> _extract_terminal_status_positions(const Json& payload) {
  if (!payload.is_object()) return {};
  for (const char* key : {"positions_all", "positions"}) {
    const Json* list = base::json_find(payload, key);
    if (!list) continue;  // a missing key counts as an empty list; the search goes on
    if (!list->is_array()) continue;
    std::vector<Json> rows;
    for (const auto& raw : *list)
      if (auto row = _normalize_terminal_status_position(raw)) rows.push_back(std::move(*row));
    return rows;  // a present list decides, even when empty
  }
  return {};
}

// Usable rows outrank any stated count: 2 good rows beside "positions_count" 3 give 2. With no
// usable row the stated count is taken, so an empty list beside "positions_count" 3 gives 3.
std::optional<long long> _terminal_status_positions_count(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto rows = _extract_terminal_status_positions(payload);
  if (!rows.empty()) return static_cast<long long>(rows.size());
  for (const char* key : {"positions_count", "count"}) {
    const Json* v = base::json_find(payload, key);
    if (!v) continue;
    auto n = base::json_to_number(*v, false);
    // The bound keeps the cast below within range; a value that fails here lets the next key be
    // tried, as a negative one does.
    if (!n || !std::isfinite(*n) || std::fabs(*n) > 1e15) continue;
    const auto whole = static_cast<long long>(std::trunc(*n));
    if (whole >= 0) return whole;
  }
  // A positions key with no usable count means zero open positions; nullopt is kept for a payload
  // that says nothing about them.
  if (base::json_find(payload, "positions_all") || base::json_find(payload, "positions")) return 0;
  return std::nullopt;
}

std::optional<long long> _read_terminal_status_positions_count() {
  auto [file, record] = _read_terminal_status_snapshot();
  if (!record) return std::nullopt;
  return _terminal_status_positions_count(*record);
}

namespace {

// The console's line for an anomaly: a sentence for the count mismatch (the
// terminal's rows beside the engine's state, a moment's lag at a fill or a
// close), the code with its details as `name value` pairs otherwise; the
// journal keeps the record as it is.
std::string anomaly_in_words(const std::string& why, const Json& details) {
  // "?" marks a count that is missing or not a number, so the sentence can still be formed.
  const auto count = [&](const char* key) -> std::string {
    const Json* v = base::json_find(details, key);
    return v && v->is_number() ? v->dump() : std::string("?");
  };
  if (why == "position_snapshot_count_mismatch")
    return "the terminal shows " + count("terminal_positions_count") + " open position(s), the engine's state " +
           count("state_positions_count") + "; the page shows the terminal's (logs/position_status_alerts.ndjson)";
  std::string out = why;
  // The first pair opens the bracket and later ones follow a comma: {"a": 1, "b": "x"} under code
  // "c" gives "c (a 1, b x)".
  std::string sep = " (";
  for (const auto& [key, value] : details.items()) {
    out += sep + key + " " + (value.is_string() ? value.get<std::string>() : value.dump());
    sep = ", ";
  }
  return details.empty() ? out : out + ")";
}

}  // namespace

fs::path _position_status_alert_file() { return runtime_folders().logs_dir / "position_status_alerts.ndjson"; }

// Journals and logs an anomaly unless it repeats the last one within the window. The lock is held
// through the write, so two threads raising the same alert cannot both pass the check.
void _emit_position_status_alert(std::string_view reason, const Json& details) {
  const std::string why = reason.empty() ? "unknown_position_status_anomaly" : std::string(reason);
  const Json detail_map = details.is_object() ? details : Json::object();
  Json keyed = Json::object();
  keyed["reason"] = why;
  keyed["details"] = detail_map;
  // Keys are sorted before comparison, so the same details in another order count as the same
  // alert.
  const std::string fingerprint = base::dump_sorted_compact(keyed);
  auto& state = alert_state();
  std::lock_guard lk(state.mu);
  const double now = base::now_epoch();
  // Only the latest alert is remembered: A, A, B, A inside one window writes A, B, A. A suppressed
  // repeat does not renew the time, so a lasting anomaly is written again once the window has
  // passed.
  if (fingerprint == state.fingerprint && now - state.ts < kPositionAlertWindowSec) return;
  Json record = Json::object();
  record["ts"] = now;
  record["reason"] = why;
  record["details"] = detail_map;
  base::append_ndjson(_position_status_alert_file(), record);  // a failed write is ignored
  base::log_warning("position status anomaly: " + anomaly_in_words(why, detail_map));
  state.fingerprint = fingerprint;
  state.ts = now;
}

// The next alert is then written whatever it is, because a real fingerprint is never empty.
void reset_position_status_alert_state() {
  auto& state = alert_state();
  std::lock_guard lk(state.mu);
  state.fingerprint.clear();
  state.ts = 0.0;
}

}  // namespace pelmora::dashboard
