#include "core/runtime_open_guard.hpp"

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"

namespace pelmora::core {

namespace {

constexpr std::array<std::string_view, 5> kGuardLegacyKeys = {
    "_shrink_applied", "_shrink_cap", "_shrink_reasons", "_shrink_telemetry", "_shrink_params_adapted"};

// The guard is small; anything near these limits is not ours.
base::JsonLimits guard_file_limits() {
  base::JsonLimits limits;
  limits.max_bytes = std::size_t{8} << 20;
  limits.max_depth = 32;
  return limits;
}

// The guard as this process last read or saved it (normalised).
base::JsonFileMemo& guard_memo() {
  static base::JsonFileMemo memo;
  return memo;
}

void guard_drop_legacy_keys(Json& state) {
  for (auto key : kGuardLegacyKeys) state.erase(std::string(key));
}

// A value that reads as a finite number; null and "" read 0.
std::optional<double> guard_number_or_zero(const Json* value) {
  if (base::json_blank(value)) return 0.0;
  auto number = base::json_to_number(*value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A map of text keys to numbers; entries whose value does not read are left out.
Json guard_numeric_map(const Json* block) {
  Json out = Json::object();
  if (!block || !block->is_object()) return out;
  for (const auto& [key, value] : block->items()) {
    if (auto number = guard_number_or_zero(&value)) out[key] = *number;
  }
  return out;
}

// The `recent_closures` member each guard file stores, as last read or saved
// (null for none).
base::JsonFileMemo& stored_closures_memo() {
  static base::JsonFileMemo memo;
  return memo;
}

Json stored_closures_of(const Json& state) {
  const Json* stored = state.is_object() ? base::json_find(state, "recent_closures") : nullptr;
  return stored ? *stored : Json();
}

// What this process last wrote to each guard file, apart from its time
// stamps (the save's `updated_at`, the position tier's `tier_updated_ts`,
// stamped at every evaluation), and the file's identity right after that
// write: a save that changes nothing else, over a file nobody replaced since,
// carries no new mark and is not synced. A file another writer replaced is
// synced again whatever it held, so a mark of ours it dropped is durable
// again before the save returns.
// One save of a guard at a time in this process.
std::mutex g_guard_written_mu;

// The exact bytes this process last wrote to each guard file.
base::WrittenFileMemo& guard_bytes_memo() {
  static base::WrittenFileMemo memo;
  return memo;
}

}  // namespace

namespace {

// The guard's path under `root`, made once per root and thread: a cycle
// reads the guard several times, and joining the path costs more than the
// memo's look. The reference holds until this thread asks for another root
// (nothing in this file does that while it uses one).
const std::filesystem::path& guard_path_of(const std::filesystem::path& root) {
  thread_local std::filesystem::path last_root;
  thread_local std::filesystem::path last_path;
  if (last_path.empty() || root.native() != last_root.native()) {
    last_path = root / "data" / "runtime_open_guard.json";
    last_root = root;
  }
  return last_path;
}

}  // namespace

std::filesystem::path runtime_open_guard_path(const std::filesystem::path& root) { return guard_path_of(root); }

namespace {

// The guard read from its file (the memo had no value for `probe`), kept in
// the memo as read.
Json guard_read_file(const std::filesystem::path& path, const base::FileProbe& probe) {
  auto read = base::read_bounded_json(path, guard_file_limits());
  if (!read.value || !read.value->is_object()) {
    guard_memo().forget(path);
    if (read.fault != base::JsonFault::missing) {
      // Empty (its last replacement was not synced before a power loss) or
      // damaged: set aside once and read as absent.
      const auto moved = base::move_aside_corrupt(path);
      base::log_warning_once("[open_guard] damaged or empty guard read as absent: " + path.string() +
                             (moved ? " (moved to " + moved->string() + ")" : std::string()));
    }
    return Json::object();
  }
  Json state = std::move(*read.value);
  stored_closures_memo().keep_read(path, probe, stored_closures_of(state));
  guard_drop_legacy_keys(state);
  if (state.contains("recent_closures")) state["recent_closures"] = sanitize_recent_closures(state["recent_closures"]);
  guard_memo().keep_read(path, probe, state);
  return state;
}

}  // namespace

Json load_runtime_open_guard_state(const std::filesystem::path& root) {
  const std::filesystem::path& path = guard_path_of(root);
  // Looked at once per cycle (a missing file drops the kept value).
  const base::FileProbe probe = guard_memo().probe(path);
  if (probe.missing) return Json::object();
  if (auto kept = guard_memo().find(path, probe)) return std::move(*kept);
  return guard_read_file(path, probe);
}

std::shared_ptr<const Json> load_runtime_open_guard_shared(const std::filesystem::path& root) {
  const std::filesystem::path& path = guard_path_of(root);
  const base::FileProbe probe = guard_memo().probe(path);
  if (!probe.missing) {
    if (auto kept = guard_memo().find_shared(path, probe)) return kept;
    return std::make_shared<const Json>(guard_read_file(path, probe));
  }
  static const std::shared_ptr<const Json> kNone = std::make_shared<const Json>(Json::object());
  return kNone;
}

Json save_runtime_open_guard_state(const std::filesystem::path& root, Json state) {
  if (!state.is_object()) state = Json::object();
  guard_drop_legacy_keys(state);
  state["updated_at"] = base::fmt_iso_utc(base::now());
  const std::filesystem::path& path = guard_path_of(root);
  // (The writer makes a missing folder.)
  // Written and synced when anything but its stamps and the positions' marks
  // (current price, floating profit) changed since this process last wrote
  // the file, or when the file is not the one it wrote; a save that only
  // moves those is written (without a sync) once a minute. Until then this
  // process reads the state as saved; other processes read the file.
  std::lock_guard lk(g_guard_written_mu);
  base::ChangeGate& gate = view_gate();
  const base::ChangeGate::Due due = gate.check(path, state, position_view_change_rule());
  if (due != base::ChangeGate::Due::no) {
    const auto durability =
        due == base::ChangeGate::Due::heartbeat ? base::Durability::view : base::Durability::synced;
    if (!base::replace_whole_file_unless_held(guard_bytes_memo(), path, base::dump_pretty(state, 2, false),
                                              durability)) {
      gate.forget(path);
      guard_memo().forget(path);
      stored_closures_memo().forget(path);
      throw base::WriteFailure(path, "could not write the runtime open guard " + path.string());
    }
    gate.written(path);
  }
  const base::FileProbe written = base::probe_file(path);
  stored_closures_memo().keep_written(path, written, stored_closures_of(state));
  // What is read back is normalised the way a load normalises it.
  Json kept = state;
  if (kept.contains("recent_closures")) kept["recent_closures"] = sanitize_recent_closures(kept["recent_closures"]);
  guard_memo().keep_written(path, written, std::move(kept));
  return state;
}

Json stored_recent_closures(const std::filesystem::path& root) {
  const std::filesystem::path& path = guard_path_of(root);
  const base::FileProbe probe = stored_closures_memo().probe(path);
  if (probe.missing) return Json();
  if (auto kept = stored_closures_memo().find(path, probe)) return std::move(*kept);
  base::JsonLimits limits;
  limits.max_bytes = std::size_t{8} << 20;
  base::BoundedJson read = base::read_bounded_json(path, limits);
  if (!read.value) {
    stored_closures_memo().forget(path);
    return Json();
  }
  Json stored = stored_closures_of(*read.value);
  stored_closures_memo().keep_read(path, probe, stored);
  return stored;
}

Json runtime_dispatch_state(const Json& guard) {
  const Json* block = base::json_find(guard, "dispatch_state");
  static const Json kNoBlock = Json::object();
  const Json& src = (block && block->is_object()) ? *block : kNoBlock;

  Json out = Json::object();
  out["last_open_time"] = guard_number_or_zero(base::json_find(src, "last_open_time")).value_or(0.0);
  const Json* by_strategy = base::json_find(src, "last_open_time_by_strategy");
  out["last_open_time_by_strategy"] = (by_strategy && by_strategy->is_object()) ? *by_strategy : Json::object();
  out["dedup"] = guard_numeric_map(base::json_find(src, "dedup"));
  out["pending_sides"] = guard_numeric_map(base::json_find(src, "pending_sides"));
  return out;
}

bool is_realized_runtime_closure(const Json& row) {
  if (!row.is_object()) return false;
  if (base::to_lower(base::json_text_or(row, "source")) == "pipeline_close_detection") return false;
  if (base::to_upper(base::json_text_or(row, "close_action")).rfind("PIPELINE_MT5_", 0) == 0) return false;
  if (!guard_number_or_zero(base::json_find(row, "pnl"))) return false;
  const std::optional<Side> side = side_from_text(base::json_text_or(row, "side"));
  if (!side || !is_entry_side(*side)) return false;
  if (base::trim(base::json_text_or(row, "strategy_id")).empty() &&
      base::trim(base::json_text_or(row, "instance_id")).empty()) {
    return false;
  }
  const std::string symbol = base::to_upper(base::trim(base::json_text_or(row, "symbol")));
  return symbol.empty() || symbol == "XAUUSD";
}

Json sanitize_recent_closures(const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (is_realized_runtime_closure(row)) out.push_back(row);
  }
  return one_closure_per_ticket(out);
}

Json one_closure_per_ticket(const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  std::map<long long, std::size_t> held;  // ticket -> its row's place in `out`
  for (const auto& row : rows) {
    const long long ticket = row.is_object() ? base::json_int(row, "ticket") : 0;
    const bool partial = row.is_object() && base::json_upper_or(row, "close_action") == to_text(Action::close_partial);
    if (ticket <= 0 || partial) {
      out.push_back(row);
      continue;
    }
    const auto [at, first] = held.emplace(ticket, out.size());
    if (first) {
      out.push_back(row);
      continue;
    }
    Json& kept = out[at->second];
    for (const char* key : {"pnl", "exit"})
      if (const Json* v = base::json_find(row, key)) kept[key] = *v;
  }
  return out;
}

}  // namespace pelmora::core
