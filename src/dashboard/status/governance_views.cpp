#include "dashboard/status/governance_views.hpp"

#include <algorithm>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/execution_metrics.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/position_tier.hpp"
#include "dashboard/status/response_cache.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/training_store.hpp"

namespace pelmora::dashboard {

namespace {

// Used both as the exception text of unavailable() and as the tail of the reason shown in the
// lifecycle view.
constexpr const char* kServicesUnavailable = "TRAINING_SERVICES_UNAVAILABLE";
constexpr std::size_t kRecentSignals = 8;
constexpr std::size_t kActiveSignals = 6;
constexpr std::size_t kSignalHistory = 6;
constexpr std::size_t kRecentClosures = 8;
constexpr std::size_t kPendingRepairs = 6;
constexpr double kAuditMaxAgeSec = 900.0;

// Guards installed_governance() and governance_kick(). It is not recursive, so no service or kick
// may be called while it is held.
std::mutex& governance_mutex() {
  static std::mutex m;
  return m;
}
std::optional<GovernanceServices>& installed_governance() {
  static std::optional<GovernanceServices> s;
  return s;
}
std::function<void()>& governance_kick() {
  static std::function<void()> k;
  return k;
}

// One cache for each getter below, so a refresh of one view leaves the other three as they are.
struct GovernanceCaches {
  AuxResponseCache governance, approval, coordinator, lifecycle;
};
GovernanceCaches& governance_caches() {
  static GovernanceCaches c;
  return c;
}

// Null, lists and scalars all become an empty map, so keys filled through this helper hold a map
// whatever a service or file returned.
Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

std::optional<Json> read_json_value(const fs::path& path) {
  const base::BoundedJson r = base::read_bounded_json(path);
  return r.value;
}

// The ten source files of the coordinator, by name.
Json standin_source_paths() {
  // The paths are only composed here, not checked, so an entry may name a file that does not
  // exist.
  const RuntimeFolders f = runtime_folders();
  return Json{{"params_suggestion", (f.app_dir / "config" / "params_suggestion.json").string()},
              {"params_shadow", (f.app_dir / "config" / "params_shadow.json").string()},
              {"effective_params", (f.logs_dir / "effective_params.json").string()},
              {"evolution_report", (f.logs_dir / "evolution_report_latest.json").string()},
              {"param_learner_report", (f.data_dir / "offline" / "param_learner_report_latest.json").string()},
              {"training_quality_snapshot", (f.data_dir / "offline" / "training_quality_snapshot.json").string()},
              {"shadow_learner_summary", (f.logs_dir / "shadow_learner_summary_latest.json").string()},
              {"live_learner_summary", (f.logs_dir / "live_learner_summary_latest.json").string()},
              {"evolution_coordinator_state", (f.app_dir / "ops" / "evolution_coordinator_state.json").string()},
              {"evolution_coordinator_latest", (f.logs_dir / "evolution_coordinator_latest.json").string()}};
}

// Inside add_briefing the throw is caught and logged; from stamped_coordinator_payload it leaves
// the builder.
[[noreturn]] void unavailable() { throw std::runtime_error(kServicesUnavailable); }

// The briefing keys, all three or none.
void add_briefing(Json& payload, const std::string& kind, const GovernanceServices& s) {
  // All three services are called before the first key is written, and the refresh is scheduled on
  // the payload as it stands without these keys. A throw at any step, the scheduling included,
  // ends in the handler, which writes three empty maps, so a real brief is never paired with
  // missing rules.
  try {
    if (!s.governance_brief || !s.runtime_rules || !s.system_design_contract) unavailable();
    Json brief = s.governance_brief(kind);
    Json rules = s.runtime_rules();
    Json contract = s.system_design_contract();
    if (s.schedule_brief_refresh) s.schedule_brief_refresh(kind, payload);
    payload["dozuzaBrief"] = object_or_empty(brief);
    payload["dozuzaRuntimeRules"] = object_or_empty(rules);
    payload["systemDesignContract"] = object_or_empty(contract);
  } catch (const std::exception& e) {
    // The briefing layer is optional: its keys stay empty together.
    base::log_warning_once(std::string("[governance] briefing unavailable: ") + e.what());
    payload["dozuzaBrief"] = Json::object();
    payload["dozuzaRuntimeRules"] = Json::object();
    payload["systemDesignContract"] = Json::object();
  }
}

// The coordinator payload with its source paths taken out and stamped.
Json stamped_coordinator_payload(const std::string& source, const std::string& snapshot_name,
                                 const GovernanceServices& s, const std::optional<std::string>& brief_kind) {
  // Unlike the briefing, the coordinator payload has no fallback: without the service the whole
  // build fails with an exception.
  if (!s.coordinator_payload) unavailable();
  Json payload = object_or_empty(s.coordinator_payload(source));
  Json paths = Json::object();
  // The paths are copied out before the erase, because the iterator is invalid afterwards.
  // Removing the key keeps the server's file paths from going out under it; they are passed on as
  // projection sources instead.
  if (auto it = payload.find("_source_paths"); it != payload.end()) {
    paths = object_or_empty(*it);
    payload.erase(it);
  }
  // The briefing is added before the metadata, so the payload that gets stamped already holds the
  // briefing keys.
  if (brief_kind) add_briefing(payload, *brief_kind, s);
  ProjectionSources sources;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    const std::string text = it.value().is_string() ? it.value().get<std::string>() : std::string();
    // A path that is not text or is blank keeps its name in the list with no path, so the source
    // is still listed rather than dropped.
    sources.emplace_back(it.key(), text.empty() ? std::nullopt : std::optional<fs::path>(fs::path(text)));
  }
  return _attach_projection_metadata(payload, snapshot_name, sources);
}

// Turns one entry of the execution state's signals into a row. A signal without trace_id is traced
// by its signal_id, and one without a state counts as created. latestTs starts as empty text so
// that it is a string even without history, which the sort in the lifecycle builder relies on.
Json lifecycle_signal_row(const Json& entry) {
  const Json* history = base::json_find(entry, "history");
  Json hist = history && history->is_array() ? *history : Json::array();
  Json row{{"signalId", base::json_at(entry, "signal_id")},
           {"traceId", base::json_text_or(entry, "trace_id", base::json_text_or(entry, "signal_id"))},
           {"state", base::json_text_or(entry, "state", std::string(core::to_text(core::OrderStatus::created)))},
           {"latestTs", ""},
           {"reason", ""},
           {"history", Json::array()},
           {"metadata", object_or_empty(base::json_at(entry, "metadata"))}};
  if (!hist.empty()) {
    const Json& last = hist.back();
    row["latestTs"] = base::json_text(base::json_at(last, "ts"));
    row["reason"] = base::json_at(last, "reason");
    // Keeps the newest entries at the end of the list: with 10 entries from is 4 and entries 4 to
    // 9 are copied, with 3 entries it is 0 and all are copied. Without the comparison the unsigned
    // subtraction would wrap around for short lists.
    const std::size_t from = hist.size() > kSignalHistory ? hist.size() - kSignalHistory : 0;
    row["history"] = Json(std::vector<Json>(hist.begin() + static_cast<std::ptrdiff_t>(from), hist.end()));
  }
  return row;
}

// Every non-blank line of a JSON-lines file as JSON; absent when one line
// does not parse (the whole file is then abandoned).
std::optional<std::vector<Json>> read_json_lines(const fs::path& path) {
  // A file that cannot be read gives an absent result, while a readable but empty one gives an
  // empty list. Callers keep their defaults in the first case and write zero counts in the second.
  auto text = base::read_text(path);
  if (!text) return std::nullopt;
  std::vector<Json> rows;
  std::size_t start = 0;
  // start may equal the size, as after a final newline; find then returns npos, the line is empty
  // and is skipped, and start moves past the end so the loop stops.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = base::trim(std::string_view(*text).substr(start, end - start));
    if (!line.empty()) {
      auto v = base::parse_json(line);
      if (!v) return std::nullopt;
      rows.push_back(std::move(*v));
    }
    start = end + 1;
  }
  return rows;
}

// Expects upper-case text; the caller converts it. VETOED is matched as text before the order
// statuses are tried.
bool is_finished_signal_state(const std::string& state) {
  if (state == "VETOED") return true;
  const auto status = core::order_status_from_text(state);
  using core::OrderStatus;
  // Text that is no known order status counts as unfinished, so a signal with an unexpected state
  // stays in the active list instead of vanishing from it.
  return status && (*status == OrderStatus::filled || *status == OrderStatus::timeout ||
                    *status == OrderStatus::rejected || *status == OrderStatus::reconciled);
}

// The starting value of the lifecycle builder and the base of its warming payload. A section whose
// source is absent or fails keeps the values given here, so a key added to a section below usually
// needs a default here as well.
Json lifecycle_skeleton() {
  return Json{
      {"success", true},
      {"activeSignals", Json::array()},
      {"recentSignals", Json::array()},
      {"positionTier", Json::object()},
      {"positionTierReview", {{"rows", Json::array()}, {"count", 0}}},
      {"audit", Json::object()},
      {"repairCycle", Json::object()},
      {"closureLifecycle",
       {{"recentClosures", Json::array()}, {"normalClosedCount", 0}, {"recoveredClosedCount", 0},
        {"pendingRepairCount", 0}, {"pendingRepairDecisions", Json::array()}}},
      {"trainingLifecycle",
       {{"readyForTraining", false}, {"blockedReasons", Json::array()}, {"closureCoveragePct", 0.0},
        {"criticalAnomalies", 0}, {"recoveredClosedRatioPct", 0.0}, {"repairRecovered", 0},
        {"transitionCountBeforeRepair", 0}, {"transitionCountAfterRepair", 0}}},
      {"shadowLearner",
       {{"status", "EMPTY"}, {"total", 0}, {"actionMatchRate", 0.0}, {"directionMatchRate", 0.0},
        {"baselineApprovedRate", 0.0}, {"learnerApprovedRate", 0.0}, {"divergenceCount", 0},
        {"recentDecisions", Json::array()}}},
      {"liveLearner",
       {{"status", "EMPTY"}, {"totalSelections", 0}, {"learnerLiveSelections", 0}, {"baselineSelections", 0},
        {"blockedSelections", 0}, {"learnerLiveRate", 0.0}, {"currentMode", "shadow"}, {"lastDecisionId", ""},
        {"lastSelectedSource", "baseline"}, {"lastReason", ""}, {"lastRollbackTriggers", Json::array()},
        {"recentSelections", Json::array()}}},
      {"rollbackEvidence", {{"triggered", Json::array()}, {"killSwitch", false}}},
      {"autoGovernance",
       {{"status", "NOOP"}, {"enabled", true}, {"currentMode", "shadow"}, {"nextMode", ""}, {"lastReason", ""},
        {"lastAction", "NOOP"}, {"recentActions", Json::array()}}},
      {"phaseReadiness", {{"status", "BLOCKED"}, {"nextClosure", ""}, {"overallReady", false}, {"phases", Json::object()}}},
  };
}

// Absent when the artifact cannot be resolved; the caller decides whether to fall back to a fixed
// path or to skip the section.
std::optional<fs::path> data_artifact(const char* rel) { return _resolve_runtime_artifact(ArtifactScope::data, rel); }

}  // namespace

// Members left unset are empty functions, and callers test for that. With this set add_briefing
// writes empty maps and the lifecycle view stops early with UNAVAILABLE, while the coordinator
// views still get a complete payload in the NO_SUGGESTION stage.
GovernanceServices standin_governance_services() {
  GovernanceServices s;
  s.coordinator_payload = [](const std::string&) {
    // The folders are read on each call, not when the set is created, so a later change of folders
    // is followed.
    const RuntimeFolders f = runtime_folders();
    // With an error code fs::exists reports false on a file system error instead of throwing.
    std::error_code ec;
    return Json{{"success", true},
                {"stage", "NO_SUGGESTION"},
                {"suggestion", Json::object()},
                {"appliedSuggestion", Json::object()},
                {"effectiveParams", Json::object()},
                {"effectiveOfflineParams", Json::object()},
                {"effectiveParamMap", Json::object()},
                {"evolutionReport", Json::object()},
                {"paramLearner", Json::object()},
                {"shadowLearner", Json::object()},
                {"liveLearner", Json::object()},
                {"autoGovernance", Json::object()},
                {"phaseReadiness", Json::object()},
                {"rollbackState", {{"available", false}}},
                {"shadowExists", fs::exists(f.app_dir / "config" / "params_shadow.json", ec)},
                {"runtimeState", Json::object()},
                {"hasTrainingOutput", fs::exists(f.data_dir / "offline" / "best_params.json", ec)},
                {"dynamicTrigger", Json::object()},
                {"promotionVerdict", Json::object()},
                {"decision", Json::object()},
                {"approvalSummary", Json::object()},
                {"coordinator", Json::object()},
                {"_source_paths", standin_source_paths()}};
  };
  // These actions fail by exception because there is nothing to act on. The explicit return type
  // is needed: a body that only throws would deduce void, which does not convert to a function
  // returning Json.
  s.approve_to_shadow = [](const std::string&) -> Json { throw CoordinatorNotFound("no parameter suggestion"); };
  s.reject_suggestion = [](const std::string&) -> Json { throw CoordinatorNotFound("no parameter suggestion"); };
  s.complete_manual_review = [](const std::string&) -> Json { throw CoordinatorNotFound("no effective parameters"); };
  s.rollback_candidate = [](const std::string&, const std::string&) -> Json {
    throw CoordinatorNotFound("no rollback snapshot");
  };
  // Declines with an ordinary answer, success false, and not with an exception like the actions
  // above.
  s.promote = [](const std::string&) {
    return Json{{"success", false}, {"message", "当前未满足推进条件"}, {"snapshot", {{"decision", Json::object()}}}};
  };
  s.build_shadow_payload = [](const Json& params, const std::string& source) {
    Json suggestions = Json::array();
    // Only a map yields suggestions: {"a": 3} gives one entry with param "a" and suggested_value
    // 3. For a list or scalar the loop ends at once, since its iterators have no keys, and params
    // is still passed through unchanged.
    for (auto it = params.begin(); params.is_object() && it != params.end(); ++it) {
      suggestions.push_back(Json{{"param", it.key()}, {"suggested_value", it.value()}});
    }
    return Json{{"mode", "shadow"},
                {"generated_at", base::fmt_iso_utc(base::now())},
                {"source", source},
                {"params", params},
                {"suggestions", suggestions}};
  };
  // The auto-governance and phase-readiness services and the briefing layer
  // are not part of this build: their members stay empty (unavailable).
  return s;
}

void install_governance_services(std::optional<GovernanceServices> services) {
  std::lock_guard<std::mutex> g(governance_mutex());
  installed_governance() = std::move(services);
}

// Returns a copy made under the lock, so a builder calls its services without holding the mutex
// and keeps one consistent set even if another is installed meanwhile.
GovernanceServices governance_services_in_use() {
  std::lock_guard<std::mutex> g(governance_mutex());
  return installed_governance() ? *installed_governance() : standin_governance_services();
}

// An empty function switches the kick off, since the approval chain view tests it before the call.
void install_governance_autopilot_kick(std::function<void()> kick) {
  std::lock_guard<std::mutex> g(governance_mutex());
  governance_kick() = std::move(kick);
}

// Each source is optional: a missing file or a failing contract service leaves the empty default
// set at the top, and the metrics are then derived from whatever was found.
Json _build_training_governance_payload() {
  const GovernanceServices s = governance_services_in_use();
  Json out{{"success", true}, {"qualityGate", Json::object()}, {"governanceContext", Json::object()},
           {"governanceAdvice", ""}, {"paramLearner", Json::object()}, {"systemDesignContract", Json::object()}};
  const auto report_file = _resolve_existing_file(_runtime_log_candidates("evolution_report_latest.json"));
  const auto advice_file = _resolve_existing_file(_runtime_log_candidates("evolution_llm_report_latest.txt"));
  // The fixed path is only the default; a resolved artifact replaces it. Existence is checked
  // below, just before reading.
  fs::path learner_file = runtime_folders().data_dir / "offline" / "param_learner_report_latest.json";
  if (auto p = data_artifact("offline/param_learner_report_latest.json")) learner_file = *p;

  const Json snapshot = _read_training_quality_snapshot(false);
  try {
    if (s.system_design_contract) out["systemDesignContract"] = object_or_empty(s.system_design_contract());
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[governance] design contract unavailable: ") + e.what());
  }
  std::optional<Json> report;
  if (report_file) {
    if (auto v = read_json_value(*report_file); v && v->is_object()) report = *v;
  }
  // A filled quality snapshot wins. Only without one does the evolution report serve as the gate,
  // with quality_context tried before quality_gate.
  if (snapshot.is_object() && !snapshot.empty()) {
    out["qualityGate"] = snapshot;
  } else if (report) {
    const Json* q = base::json_find_set(*report, "quality_context");
    if (!q) q = base::json_find_set(*report, "quality_gate");
    out["qualityGate"] = q ? object_or_empty(*q) : Json::object();
  }
  if (report) out["governanceContext"] = object_or_empty(base::json_at(*report, "governance_context"));
  if (advice_file) {
    if (auto text = base::read_text(*advice_file)) out["governanceAdvice"] = *text;
  }
  std::error_code ec;
  if (fs::exists(learner_file, ec)) {
    if (auto v = read_json_value(learner_file); v && v->is_object()) out["paramLearner"] = *v;
  }
  // gate refers into out. Its uses all lie on the right-hand side of the next assignment, which is
  // evaluated before out["metrics"] inserts its key; do not use the reference after that insertion
  // unless the container keeps references stable.
  const Json& gate = out["qualityGate"];
  const Json reasons = base::json_at(gate, "blocked_reasons");
  // An empty gate still gives a full set of metrics: not ready, no reasons and zero for the values
  // with a default here. paramLearnerReady needs the exact status text READY.
  out["metrics"] = Json{
      {"readyForTraining", base::json_truthy(base::json_at(gate, "ready_for_training"))},
      {"blockedReasons", reasons.is_array() ? reasons : Json::array()},
      {"closureCoveragePct", base::json_num(gate, "closure_coverage_pct", 0.0)},
      {"criticalAnomalies", base::json_int(gate, "critical_anomalies", 0)},
      {"recoveredClosedRatioPct", base::json_num(gate, "recovered_closed_ratio_pct", 0.0)},
      {"naturalClosedRatioPct", quality_recovery_counters(gate)["naturalClosedRatioPct"]},
      {"paramLearnerReady", base::json_text_or(out["paramLearner"], "status") == "READY"},
  };
  return out;
}

Json _build_training_approval_chain_payload() {
  std::function<void()> kick;
  {
    // Only the copy is made under the lock. The kick runs after its release, because one that
    // asked for the services in use would otherwise lock the same mutex twice.
    std::lock_guard<std::mutex> g(governance_mutex());
    kick = governance_kick();
  }
  if (kick) {
    try {
      kick();
    } catch (const std::exception& e) {
      // A kick never fails the view.
      base::log_warning_once(std::string("[governance] autopilot kick failed: ") + e.what());
    }
  }
  return stamped_coordinator_payload("gui_backend:approval_chain", "training_approval_chain",
                                     governance_services_in_use(), std::string("approval_chain"));
}

// Passes no briefing kind, so this view carries no briefing keys, and it does not run the kick.
Json _build_evolution_coordinator_payload() {
  return stamped_coordinator_payload("gui_backend:evolution_coordinator", "evolution_coordinator",
                                     governance_services_in_use(), std::nullopt);
}

// The order matters: paths are resolved, stale audits are rerun, the services are checked, and
// only then are the sections filled. Most sections have their own handler, so one that fails does
// not take the rest with it.
Json _build_governance_lifecycle_payload() {
  const GovernanceServices s = governance_services_in_use();
  const RuntimeFolders f = runtime_folders();
  Json out = lifecycle_skeleton();

  // The fallback path may not exist; it is checked before it is read. The audit, repair, anomaly
  // and closure files have no fallback, and their sections are skipped when they do not resolve.
  const fs::path exec_file = data_artifact("execution_state.json").value_or(f.data_dir / "execution_state.json");
  auto audit_file = data_artifact("learning/audit/transition_health.latest.json");
  auto repair_file = data_artifact("learning/audit/repair_cycle.latest.json");
  auto anomaly_file = data_artifact("learning/audit/anomaly_ledger.latest.jsonl");
  const auto closures_file = data_artifact("learning/events/closures.jsonl");
  const fs::path status_file =
      data_artifact("offline/training_status.json").value_or(f.data_dir / "offline" / "training_status.json");
  auto logs_file = [&](const char* name) {
    return _resolve_runtime_artifact(ArtifactScope::logs, name).value_or(f.logs_dir / name);
  };
  const fs::path shadow_file = logs_file("shadow_learner_summary_latest.json");
  const fs::path live_file = logs_file("live_learner_summary_latest.json");

  // A training audit older than 15 minutes is run again first.
  try {
    // The newer of the two files decides, so one fresh file is enough: ages of 1000 and 300
    // seconds give 300 and no rerun, ages of 1000 and 950 give 950 and a rerun. An absent file
    // counts as 0, and with both absent the cycle runs as well.
    const double newest = std::max(audit_file ? _file_mtime_ts(*audit_file) : 0.0,
                                   repair_file ? _file_mtime_ts(*repair_file) : 0.0);
    if (newest <= 0.0 || base::now_epoch() - newest > kAuditMaxAgeSec) {
      const evolution::TrainingServices& t = training_services_in_use();
      if (t.repair_cycle) {
        t.repair_cycle(false);
        // Resolved again because the cycle may have created files that were absent before. A path
        // found earlier is kept when the new lookup finds nothing.
        if (auto p = data_artifact("learning/audit/transition_health.latest.json")) audit_file = p;
        if (auto p = data_artifact("learning/audit/repair_cycle.latest.json")) repair_file = p;
        if (auto p = data_artifact("learning/audit/anomaly_ledger.latest.jsonl")) anomaly_file = p;
      }
    }
  } catch (const std::exception& e) {
    // The view shows the audit files as they are.
    base::log_warning_once(std::string("[governance] repair cycle failed: ") + e.what());
  }

  // Both services are required. If either is absent the view returns here, after a possible repair
  // cycle but before any section is filled, so signals, closures and learners show the skeleton's
  // defaults and the briefing keys are not added.
  if (!s.auto_governance_snapshot || !s.phase_readiness) {
    const std::string why = std::string("DEPENDENCY_UNAVAILABLE: ") + kServicesUnavailable;
    out["autoGovernance"]["status"] = "UNAVAILABLE";
    out["autoGovernance"]["lastReason"] = why;
    out["phaseReadiness"]["status"] = "UNAVAILABLE";
    out["phaseReadiness"]["phases"] = Json{{"training", {{"ready", false}, {"reason", why}}}};
    return out;
  }

  try {
    std::error_code ec;
    if (fs::exists(exec_file, ec)) {
      const Json state = _read_json_file(exec_file);
      std::vector<Json> rows;
      for (const Json& entry : base::json_map_at(state, "signals")) {
        if (entry.is_object()) rows.push_back(lifecycle_signal_row(entry));
      }
      // Newest first by comparing text, which follows time only while the timestamps share one
      // sortable format. Signals without history have empty text and come last; the stable sort
      // keeps the file's order for equal stamps.
      std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["latestTs"].get<std::string>() > b["latestTs"].get<std::string>();
      });
      Json recent = Json::array();
      Json active = Json::array();
      // The two limits count separately and a row can be in both lists. The loop runs over all
      // rows, so an unfinished signal in tenth place misses the recent list but can still be among
      // the active ones.
      for (const Json& row : rows) {
        if (recent.size() < kRecentSignals) recent.push_back(row);
        if (active.size() < kActiveSignals && !is_finished_signal_state(base::to_upper(row["state"].get<std::string>()))) {
          active.push_back(row);
        }
      }
      // Both lists are written only after the loop, so an exception on the way leaves both at
      // their empty defaults.
      out["recentSignals"] = recent;
      out["activeSignals"] = active;
    }
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[governance] execution signals unreadable: ") + e.what());
  }

  try {
    const DerivedState derived = _runtime_derived_state(0.5);
    // The guard's record is preferred and the plain state used only without it. The tier is stored
    // before the review is built, so a failing review does not lose it.
    out["positionTier"] = _build_position_tier_snapshot(derived.guard_present ? derived.guard : derived.state);
    out["positionTierReview"] = _build_position_tier_review(8);
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[governance] position tier unavailable: ") + e.what());
  }

  if (audit_file) out["audit"] = _read_json_file(*audit_file);
  if (repair_file) out["repairCycle"] = _read_json_file(*repair_file);

  // Refers to the skeleton's block, so the counts and lists below overwrite its defaults one by
  // one and the rest stays.
  Json& closures = out["closureLifecycle"];
  if (anomaly_file) {
    if (auto rows = read_json_lines(*anomaly_file)) {
      Json pending = Json::array();
      long long count = 0;
      for (const Json& row : *rows) {
        if (base::json_text_or(row, "anomaly_type") != "missing_closure") continue;
        // Counts every missing closure but lists only the first six in file order: nine such rows
        // give a count of 9 and a list of 6, so the list's length must not be taken as the count.
        ++count;
        if (pending.size() < kPendingRepairs) {
          pending.push_back(Json{{"decisionId", base::json_at(row, "decision_id")},
                                 {"ticket", base::json_at(row, "ticket")},
                                 {"severity", base::json_text_or(row, "severity", "unknown")}});
        }
      }
      closures["pendingRepairCount"] = count;
      closures["pendingRepairDecisions"] = pending;
    }
  }
  if (closures_file) {
    if (auto rows = read_json_lines(*closures_file)) {
      std::vector<Json> closed;
      long long normal = 0, recovered = 0;
      for (const Json& row : *rows) {
        const Json payload = base::json_map_at(row, "payload");
        // Each closure goes to exactly one of the two counters, so together they equal the number
        // of parsed lines, including those cut from the list below.
        const bool was_recovered = base::json_truthy(base::json_at(payload, "recovered"));
        (was_recovered ? recovered : normal) += 1;
        closed.push_back(Json{{"decisionId", base::json_at(row, "decision_id")},
                              {"eventTime", base::json_at(row, "event_time")},
                              {"ticket", base::json_int(payload, "ticket", 0)},
                              {"realizedPnl", base::json_num(payload, "realized_pnl", 0.0)},
                              {"doneReason", base::json_text_or(payload, "done_reason", "closed")},
                              {"recovered", was_recovered},
                              {"recoverySource", base::json_text_or(payload, "recovery_source")}});
      }
      std::stable_sort(closed.begin(), closed.end(), [](const Json& a, const Json& b) {
        return base::json_text(a["eventTime"]) > base::json_text(b["eventTime"]);
      });
      // Cut only after sorting, so the eight kept are those with the latest event time: of 12
      // closures the four oldest are dropped while the counters still show 12 in total.
      if (closed.size() > kRecentClosures) closed.resize(kRecentClosures);
      closures["recentClosures"] = Json(closed);
      closures["normalClosedCount"] = normal;
      closures["recoveredClosedCount"] = recovered;
    }
  }

  Json gate = _read_training_quality_snapshot(false);
  std::error_code ec;
  // The gate stored in the training status is read only when the quality snapshot is empty. If
  // both are empty the skeleton's trainingLifecycle stays.
  if ((!gate.is_object() || gate.empty()) && fs::exists(status_file, ec)) {
    gate = object_or_empty(base::json_at(_read_json_file(status_file), "qualityGate"));
  }
  if (gate.is_object() && !gate.empty()) {
    const Json cycle = base::json_map_at(gate, "repair_cycle");
    const Json counts = base::json_map_at(cycle, "transition_counts");
    const Json reasons = base::json_at(gate, "blocked_reasons");
    Json lifecycle{{"readyForTraining", base::json_truthy(base::json_at(gate, "ready_for_training"))},
                   {"blockedReasons", reasons.is_array() ? reasons : Json::array()},
                   {"closureCoveragePct", base::json_num(gate, "closure_coverage_pct", 0.0)},
                   {"criticalAnomalies", base::json_int(gate, "critical_anomalies", 0)},
                   {"recoveredClosedRatioPct", base::json_num(gate, "recovered_closed_ratio_pct", 0.0)},
                   {"repairRecovered", base::json_int(base::json_map_at(cycle, "recovery"), "recovered", 0)},
                   {"transitionCountBeforeRepair", base::json_int(counts, "before", 0)},
                   {"transitionCountAfterRepair", base::json_int(counts, "after", 0)},
                   {"qualitySnapshotId", base::json_text_or(gate, "snapshot_id")}};
    // Merged last, so a counter that shares a name with a value set above replaces it.
    const Json counters = quality_recovery_counters(gate);
    for (auto it = counters.begin(); it != counters.end(); ++it) lifecycle[it.key()] = it.value();
    out["trainingLifecycle"] = lifecycle;
  }

  // The file's content replaces the whole default block and is not merged, so keys missing from
  // the file are missing from the view too.
  if (fs::exists(shadow_file, ec)) out["shadowLearner"] = _read_json_file(shadow_file);
  if (fs::exists(live_file, ec)) out["liveLearner"] = _read_json_file(live_file);

  try {
    // Both services answer before either block is written, so a failure of the second does not
    // leave a fresh first block beside a default one.
    Json gov = s.auto_governance_snapshot();
    Json phase = s.phase_readiness();
    out["autoGovernance"] = object_or_empty(gov);
    out["phaseReadiness"] = object_or_empty(phase);
  } catch (const std::exception& e) {
    // A failing service keeps the skeleton's blocks.
    base::log_warning_once(std::string("[governance] auto-governance failed: ") + e.what());
  }

  try {
    // If reading or evaluating fails, the view shows no triggers and killSwitch false; these
    // defaults then mean unknown, and only the log tells the difference.
    const Json metrics = bridge::aggregate_runtime_state(f.app_dir, "default");
    out["rollbackEvidence"] = Json{{"triggered", bridge::evaluate_rollback_gates(metrics)},
                                   {"killSwitch", base::json_truthy(base::json_at(metrics, "kill_switch"))}};
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[governance] rollback evidence unavailable: ") + e.what());
  }
  // Added last, so the scheduled brief refresh receives the view with its sections already filled.
  add_briefing(out, "governance_lifecycle", s);
  return out;
}

Json get_training_governance(bool force_refresh) {
  // The warming payload has an empty metrics map and no systemDesignContract, so a reader must
  // allow for both being without members.
  const Json warming{{"success", true}, {"qualityGate", Json::object()}, {"governanceContext", Json::object()},
                     {"governanceAdvice", ""}, {"paramLearner", Json::object()}, {"metrics", Json::object()}};
  return _get_cached_aux_payload(governance_caches().governance, kGovernanceViewTtlSec,
                                 _build_training_governance_payload, "gui-training-governance-refresh", warming,
                                 force_refresh);
}

Json get_training_approval_chain(bool force_refresh) {
  Json warming{{"success", true}, {"stage", "NO_SUGGESTION"}};
  for (const char* key : {"suggestion", "appliedSuggestion", "effectiveParams", "evolutionReport", "paramLearner",
                          "shadowLearner", "liveLearner", "autoGovernance", "phaseReadiness", "rollbackState",
                          "decision", "approvalSummary", "effectiveOfflineParams"}) {
    warming[key] = Json::object();
  }
  return _get_cached_aux_payload(governance_caches().approval, kGovernanceViewTtlSec,
                                 _build_training_approval_chain_payload, "gui-training-approval-refresh", warming,
                                 force_refresh);
}

Json get_evolution_coordinator(bool force_refresh) {
  const Json warming{{"success", true}, {"stage", "NO_SUGGESTION"}, {"decision", Json::object()},
                     {"coordinator", Json::object()}};
  return _get_cached_aux_payload(governance_caches().coordinator, kGovernanceViewTtlSec,
                                 _build_evolution_coordinator_payload, "gui-evolution-coordinator-refresh", warming,
                                 force_refresh);
}

Json get_governance_lifecycle(bool force_refresh) {
  Json warming = lifecycle_skeleton();
  // These seven blocks are emptied to plain maps, so members such as status are absent in the
  // warming payload, whereas a built view without data carries the skeleton's EMPTY or BLOCKED.
  for (const char* key : {"closureLifecycle", "trainingLifecycle", "shadowLearner", "liveLearner", "rollbackEvidence",
                          "autoGovernance", "phaseReadiness"}) {
    warming[key] = Json::object();
  }
  return _get_cached_aux_payload(governance_caches().lifecycle, kGovernanceViewTtlSec,
                                 _build_governance_lifecycle_payload, "gui-governance-lifecycle-refresh", warming,
                                 force_refresh);
}

void _reset_governance_view_caches() {
  for (AuxResponseCache* c : {&governance_caches().governance, &governance_caches().approval,
                              &governance_caches().coordinator, &governance_caches().lifecycle}) {
    // Time and value are cleared together, so no old payload remains with a zero time and no old
    // time with a missing payload. Installed services and the kick stay in place.
    c->ts = 0.0;
    c->value.reset();
  }
}

}  // namespace pelmora::dashboard
