#include "routing/routing_log.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/json_build.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "market/regime_vocabulary.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRoutingLogCandidates = 5;
constexpr std::size_t kRoutingLogGarbageChars = 60;

struct RoutingLogState {
  std::mutex mutex;
  std::string last_line;
  fs::path log_path;    // empty until the first write
  fs::path trace_path;  // empty until the first trace
  int trace_cycle_depth = 0;
  std::string held_trace;  // whole lines waiting for the cycle's end
  Json held_records = Json::array();  // the same records, as the cycle's end compares them
};

// Appends trace lines (whole, each ended by a line feed); silent on failure.
void rlog_append_trace(const fs::path& path, const std::string& text) {
  try {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    core::append_kept_journal(path, text);
  } catch (const std::exception&) {
    // The selection trace never affects the cycle: every error ends the
    // call silently, as documented.
  }
}

RoutingLogState& routing_log_state() {
  static RoutingLogState state;
  return state;
}

const Json& rlog_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

// The text of a present key, or `missing` when the map lacks it.
std::string rlog_field(const Json& obj, const char* key, const char* missing) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  if (!v) return missing;
  return v->is_null() ? std::string() : base::json_text(*v);
}

// The path of the running program, written into every trace record.
const std::string& rlog_module_file() {
  static const std::string path = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
  }();
  return path;
}

}  // namespace

std::string _routing_log_line(const Json& scheduler_snapshot) {
  const Json& snapshot = rlog_obj(scheduler_snapshot);
  const Json* route_ptr = base::json_find(snapshot, "route");
  const Json& route = route_ptr ? rlog_obj(*route_ptr) : rlog_obj(Json());
  const Json* context = base::json_find(route, "market_context");
  const Json audit = market::build_regime_audit_payload(context ? rlog_obj(*context) : rlog_obj(Json()));

  std::vector<std::string> candidates;
  if (const Json* list = base::json_find(route, "candidate_strategy_ids"); list && list->is_array())
    for (std::size_t i = 0; i < list->size() && i < kRoutingLogCandidates; ++i)
      candidates.push_back((*list)[i].is_null() ? std::string() : base::json_text((*list)[i]));

  const Json* conf = base::json_find(audit, "regime_confidence");
  std::string line = "regime=" + rlog_field(audit, "regime", "UNKNOWN") +
                     "|source=" + rlog_field(audit, "regime_source", "UNKNOWN") +
                     "|conf=" + base::format_fixed(conf ? _safe_float(*conf, 0.0) : 0.0, 2) +
                     "|family=" + rlog_field(route, "route_family", "?") +
                     "|candidates=" + base::join(candidates, ",") +
                     "|selected=" + rlog_field(snapshot, "selected_strategy_id", "?") +
                     "|side=" + rlog_field(route, "allowed_side", "BOTH");
  const std::string fallback = rlog_field(route, "fallback", "");
  if (!fallback.empty()) line += "|fallback=" + fallback;
  const std::string garbage = rlog_field(route, "garbage_reason", "");
  if (!garbage.empty()) line += "|garbage=" + base::utf8_truncate(garbage, kRoutingLogGarbageChars);
  return line;
}

void _log_strategy_routing(const fs::path& project_root, const Json&, const Json& scheduler_snapshot) {
  try {
    const std::string line = _routing_log_line(scheduler_snapshot);
    fs::path path;
    {
      RoutingLogState& state = routing_log_state();
      std::lock_guard<std::mutex> g(state.mutex);
      if (line == state.last_line) return;
      state.last_line = line;  // before writing: a failed write is not retried for this line
      if (state.log_path.empty()) {
        if (project_root.empty()) return;
        state.log_path = project_root / "data" / "strategy_routing.log";
      }
      path = state.log_path;
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Kept to its last lines by the append (the table's bound), reading its
    // tail alone.
    core::append_kept_journal(path, "[" + base::fmt_local_iso(base::now()) + "] " + line + "\n");
  } catch (const std::exception&) {
    // The routing log never affects the cycle: every error ends the call
    // silently, as documented.
  }
}

void _trace_selection_state(const fs::path& project_root, const std::string& stage, const Json& route,
                            const Json& selection, const Json& extra) {
  if (project_root.empty()) return;
  try {
    const Json& r = rlog_obj(route);
    Json chosen = Json::object();
    if (selection.is_object()) {
      chosen = selection;
    } else if (const Json* s = base::json_find(r, "selection"); s && s->is_object()) {
      chosen = *s;
    }
    fs::path path;
    {
      RoutingLogState& state = routing_log_state();
      std::lock_guard<std::mutex> g(state.mutex);
      if (state.trace_path.empty()) state.trace_path = project_root / "logs" / "selection_trace.ndjson";
      path = state.trace_path;
    }
    // Built key by key into room made for all eight members (the keys are
    // distinct): a nested initialiser list copies the selection again.
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(8);
    auto put = [&record](const char* key, Json value) {
      base::json_append_new_member(record, key, std::move(value));
    };
    put("ts", base::fmt_iso_utc(base::now()));
    put("stage", stage);
    put("module_file", rlog_module_file());
    put("route_family", rlog_field(r, "route_family", ""));
    put("entry_policy", rlog_field(r, "entry_policy", ""));
    put("fallback", rlog_field(r, "fallback", ""));
    put("selection", std::move(chosen));
    put("extra", extra.is_object() ? extra : Json::object());
    std::string line = base::dump_line(record);
    line += '\n';
    {
      RoutingLogState& state = routing_log_state();
      std::lock_guard<std::mutex> g(state.mutex);
      if (state.trace_cycle_depth > 0) {
        state.held_trace += line;
        state.held_records.push_back(std::move(record));
        return;
      }
    }
    rlog_append_trace(path, line);
  } catch (const std::exception&) {
    // The selection trace never affects the cycle: every error ends the
    // call silently, as documented.
  }
}

SelectionTraceCycleWrites::SelectionTraceCycleWrites() {
  RoutingLogState& state = routing_log_state();
  std::lock_guard<std::mutex> g(state.mutex);
  ++state.trace_cycle_depth;
}

SelectionTraceCycleWrites::~SelectionTraceCycleWrites() {
  fs::path path;
  std::string text;
  Json records = Json::array();
  {
    RoutingLogState& state = routing_log_state();
    std::lock_guard<std::mutex> g(state.mutex);
    if (--state.trace_cycle_depth > 0 || state.held_trace.empty()) return;
    path = state.trace_path;
    text.swap(state.held_trace);
    records.swap(state.held_records);
  }
  if (path.empty()) return;
  // The cycle's records go in when they select otherwise than the last
  // written cycle's did (their times and figures aside), else once a minute.
  base::ChangeGate& gate = core::view_gate();
  if (!gate.due(path, records, core::cycle_change_rule(), /*for_file=*/false)) return;
  rlog_append_trace(path, text);
  gate.written(path);
}

void reset_routing_log_state() {
  RoutingLogState& state = routing_log_state();
  std::lock_guard<std::mutex> g(state.mutex);
  state.last_line.clear();
  state.log_path.clear();
  state.trace_path.clear();
  state.held_trace.clear();
  state.held_records = Json::array();
}

}  // namespace pelmora::routing
