/*
 * Runs one pass over a set of pluggable steps and stores the outcome as a JSON payload. The gate
 * verdict and the evidence verdict feed the coordinator, and its decision together with the gates
 * settles which later steps run. Some steps have their exceptions turned into an empty result,
 * while others let them leave the cycle before the payload is stored. The installed services and
 * the last sync time are process-wide and share one mutex, which is not held while a step runs.
 */
#include "authoring/autonomy_cycle.hpp"

#include <iostream>
#include <mutex>
#include <optional>

#include "authoring/code_evolution.hpp"
#include "authoring/demand_innovation.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/decision_ledger.hpp"
#include "core/system_bus.hpp"
#include "evolution/evolution_evidence.hpp"
#include "evolution/goal_targets.hpp"
#include "evolution/governance_snapshot.hpp"
#include "evolution/runtime_rules_derivation.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// Guards both installed_autonomy() and last_sync(). It is not recursive, so code holding it must
// not call the functions below that lock it.
std::mutex& autonomy_mutex() {
  static std::mutex m;
  return m;
}

std::optional<AutonomyServices>& installed_autonomy() {
  static std::optional<AutonomyServices> s;
  return s;
}

// The monotonic time of this process's last strategy sync.
std::optional<double>& last_sync() {
  static std::optional<double> t;
  return t;
}

// A step whose failure the cycle absorbs: its result, or an empty map.
Json absorbed(const char* what, const std::function<Json()>& step) {
  // An empty function gives the same empty map as a failure, but without a log line. A result that
  // is not an object is dropped too, so callers can look up keys without checking the type.
  if (!step) return Json::object();
  try {
    Json r = step();
    return r.is_object() ? r : Json::object();
  } catch (const std::exception& e) {
    base::log_warning(std::string("[autonomy_loop] ") + what + " failed: " + base::printable_for_log(e.what()));
    return Json::object();
  }
}

// An absent or null key stays null, a string is passed on and other values become their text, so
// the reader finds either null or a string.
Json text_or_null(const Json& m, const char* key) {
  const Json* v = base::json_find(m, key);
  if (!v || v->is_null()) return nullptr;
  return v->is_string() ? *v : Json(base::json_text(*v));
}

Json upload_summary(const Json& r) {
  Json out = Json::object();
  for (const char* k : {"uploaded", "failed", "skipped", "queue_depth"}) out[k] = base::json_int(r, k, 0);
  out["freshness_lag_sec"] = base::json_num(r, "freshness_lag_sec", 0.0);
  out["network_reachable"] = base::json_bool(r, "network_reachable", false);
  const Json* errors = base::json_find(r, "errors");
  out["errors"] = errors && errors->is_array() ? *errors : Json::array();
  return out;
}

Json sync_summary(const Json& r) {
  Json out = Json::object();
  // The cycle stores an error without a status when the sync throws, for example {"error":
  // "timeout"}. It is reported as "skipped", the same word an empty map gets; a result with its
  // own status keeps it.
  const bool failed = r.contains("error") && !r.contains("status");
  out["status"] = failed ? "skipped" : base::json_text_or(r, "status", "skipped");
  out["applied"] = base::json_bool(r, "applied", false);
  out["source"] = base::json_text_or(r, "source", "none");
  out["event_count"] = base::json_int(r, "event_count", 0);
  const Json* changes = base::json_find(r, "changes");
  out["changes"] = changes && changes->is_object() ? *changes : Json::object();
  return out;
}

}  // namespace

// Leaves the coordinator, goal report, learning, upload and sync members empty. Without a
// coordinator the cycle falls back to CONTINUE_COLLECT_EVIDENCE, so code evolution still runs
// under these defaults once the gates pass.
AutonomyServices autonomy_defaults() {
  AutonomyServices s;
  s.goal_targets = [](const fs::path& root, const std::string& tenant) {
    return evolution::aggregate_goal_targets(root, tenant);
  };
  s.governance_cycle = [](const fs::path& root, const std::string& tenant, const std::string& source) {
    return evolution::run_auto_governance_cycle(root, tenant, source);
  };
  s.evidence_report = [](const fs::path& root, const std::string& tenant, int days) {
    return evolution::build_evolution_evidence_report(root, tenant, days);
  };
  s.runtime_rules = [] { return evolution::load_derived_runtime_rules(false); };
  s.code_evolution = [](const std::string& tenant, const std::string& source, const Json&, const Json& verdict) {
    return run_code_evolution_cycle(tenant, source, verdict);
  };
  s.innovation = [] {
    DemandDrivenInnovation innovator;
    const Json gaps = innovator.analyze_gaps();
    const std::string signal = base::json_text_or(gaps, "demand_signal");
    if (!signal.empty()) innovator.innovate(signal);
  };
  return s;
}

// Replaces the whole set without merging in the defaults. To add a step, start from
// autonomy_defaults() and fill in its empty members; nullopt brings the defaults back.
void install_autonomy_services(std::optional<AutonomyServices> services) {
  std::lock_guard g(autonomy_mutex());
  installed_autonomy() = std::move(services);
}

// Returns a copy, so a running cycle keeps the steps it began with even if another thread installs
// a new set meanwhile.
AutonomyServices autonomy_services_in_use() {
  std::lock_guard g(autonomy_mutex());
  return installed_autonomy() ? *installed_autonomy() : autonomy_defaults();
}

void forget_autonomy_sync_time() {
  std::lock_guard g(autonomy_mutex());
  last_sync().reset();
}

// The order is fixed because later steps read earlier results, and the payload gathers them all at
// the end. Each gated step also tests its own member, so a missing one is skipped and leaves its
// default in the payload.
Json run_autonomy_loop_cycle(const AutonomyServices& s, fs::path root, std::string tenant_id,
                             const std::string& source) {
  if (root.empty()) root = core::get_app_dir();
  if (tenant_id.empty()) tenant_id = "default";
  // With source "manual" the steps see "autonomy_loop:manual", while the payload keeps the bare
  // "manual".
  const std::string loop_source = "autonomy_loop:" + source;

  // Goal gates: a failure of the lookup reaches the caller.
  const Json goals = s.goal_targets ? s.goal_targets(root, tenant_id) : Json::object();
  Json gates = base::json_map_at(goals, "gates");
  const Json* all = base::json_find(gates, "all_passed");
  // Strict on type: a missing all_passed, the string "true" or the number 1 count as not passed.
  const bool gates_passed = all && all->is_boolean() && all->get<bool>();
  // The goal record keeps its verdict beside the gates; the payload carries
  // it inside them, as the cycle read it.
  if (!gates.contains("all_passed")) gates["all_passed"] = gates_passed;

  // The wrapper is built just when the member is set. A lambda around an empty member would itself
  // be non-empty, so absorbed() would call it and log a failure for a step that is merely
  // unavailable.
  const Json governance = absorbed("governance snapshot", s.governance_cycle ? std::function<Json()>([&] {
                                     return s.governance_cycle(root, tenant_id, loop_source);
                                   })
                                                                             : std::function<Json()>());
  const Json evidence =
      absorbed("evidence report", s.evidence_report
                                      ? std::function<Json()>([&] { return s.evidence_report(root, tenant_id, 30); })
                                      : std::function<Json()>());
  // A failed or missing evidence report leaves this empty, and its empty status then keeps the
  // innovation step from starting.
  const Json verdict = base::json_map_at(evidence, "verdict");
  const Json goal_reports = absorbed("goal reports", s.refresh_goal_reports);
  const Json rules = absorbed("runtime rules", s.runtime_rules);

  // The coordinator: a failure reaches the caller.
  const Json coordinator = s.coordinator_payload
                               ? s.coordinator_payload(root, tenant_id, loop_source,
                                                       Json{{"goal_gates", gates}, {"evolution_verdict", verdict}})
                               : Json::object();
  const Json decision = base::json_map_at(coordinator, "decision");
  const Json summary = base::json_map_at(coordinator, "coordinator");
  std::string next_action = base::json_text_or(decision, "autonomyAction");
  if (next_action.empty()) next_action = "CONTINUE_COLLECT_EVIDENCE";
  std::string notice = base::json_text_or(decision, "autonomyNotice");
  if (notice.empty()) notice = "not_significant_keep_collecting";

  Json evolution_result = Json::object();
  if (gates_passed && s.code_evolution &&
      (next_action == "CONTINUE_COLLECT_EVIDENCE" || next_action == "FORCE_BASELINE_GUARD"))
    evolution_result = s.code_evolution(tenant_id, loop_source, evidence, verdict);  // a failure ends the cycle

  if (s.learning_cycles) {
    try {
      s.learning_cycles();
    } catch (const std::exception& e) {
      // The rings are best effort here; their own journals say more.
      base::log_warning(std::string("[autonomy_loop] learning rings failed: ") + base::printable_for_log(e.what()));
    }
  }

  const std::string evidence_status = base::json_text_or(verdict, "status");
  if (gates_passed && s.innovation &&
      (evidence_status == "SIGNIFICANT_UNDERPERFORM" || evidence_status == "MIXED_PERFORMANCE")) {
    try {
      s.innovation();
    } catch (const std::exception& e) {
      // Innovation is optional; the next cycle tries again.
      base::log_warning(std::string("[autonomy_loop] innovation failed: ") + base::printable_for_log(e.what()));
    }
  }

  Json upload = Json::object();
  if (gates_passed && s.upload_cycle) {
    try {
      upload = s.upload_cycle(root, tenant_id);
      // Part of the same attempt as the upload: if the alert check throws, the counts of that
      // upload are reset as well.
      if (s.upload_alerts) s.upload_alerts();
    } catch (const std::exception& e) {
      // Zero counts stand for a failed upload; its own metrics keep the cause.
      base::log_warning(std::string("[autonomy_loop] upload failed: ") + base::printable_for_log(e.what()));
      upload = Json::object();
    }
  }

  Json sync = Json::object();
  if (gates_passed && s.sync_params) {
    bool due = false;
    {
      // The test and the new time share one lock, so two cycles running at once cannot both find
      // the sync due. The block ends before the sync, whose duration must not hold up other users
      // of the mutex. With a last sync at 1000.0, a cycle at 1299.9 skips and one at 1300.0 syncs.
      std::lock_guard g(autonomy_mutex());
      const double now = base::monotonic();
      due = !last_sync() || now - *last_sync() >= kAutonomySyncIntervalSec;
      if (due) last_sync() = now;  // taken whether or not the sync succeeds
    }
    if (due) {
      try {
        sync = s.sync_params();
        if (s.risk_alerts) {
          const std::vector<Json> alerts = s.risk_alerts();
          if (!alerts.empty() && s.process_alerts) s.process_alerts(alerts);
        }
      } catch (const std::exception& e) {
        sync = Json{{"error", e.what()}};
      }
    }
  }

  // The payload has the same top-level keys whatever ran: a skipped or absorbed step contributes
  // defaults such as NOOP, zero counts or an empty map.
  Json payload = Json::object();
  payload["ts"] = base::fmt_utc_z(base::now());
  payload["tenant_id"] = tenant_id;
  payload["source"] = source;
  payload["goal_gates"] = gates;
  payload["governance_action"] = base::json_text_or(governance, "action", "NOOP");
  payload["governance_reason"] = base::json_text_or(governance, "reason", "");
  payload["evolution_verdict"] = verdict;
  payload["evolution_coordinator"] = Json{{"state", text_or_null(summary, "state")},
                                          {"decision_status", text_or_null(decision, "status")},
                                          {"promotion_mode", text_or_null(decision, "promotionMode")},
                                          {"promotion_target", decision.value("promotionTarget", Json(nullptr))}};
  payload["runtime_rules"] = Json{{"auto_governance_enabled", base::json_bool(rules, "auto_governance_enabled", true)},
                                  {"evolver_auto_apply", base::json_bool(rules, "evolver_auto_apply", false)}};
  // False for a missing refresh step, one that threw and one that returned an empty map.
  payload["goal_reports_ready"] = !goal_reports.empty();
  payload["next_action"] = next_action;
  payload["notice"] = notice;
  payload["code_evolution"] = Json{{"triggered", base::json_bool(evolution_result, "triggered", false)},
                                   {"trigger_reason", base::json_text_or(evolution_result, "trigger_reason", "")},
                                   {"patches_created", base::json_int(evolution_result, "patches_created", 0)},
                                   {"patches_passed", base::json_int(evolution_result, "patches_passed", 0)},
                                   {"patches_failed", base::json_int(evolution_result, "patches_failed", 0)},
                                   {"active_patch", evolution_result.value("active_patch", Json(nullptr))}};
  payload["data_pipeline"] = upload_summary(upload);
  payload["strategy_sync"] = sync_summary(sync);

  // The latest and history files go to this folder whatever root was passed; the ledger and the
  // system bus follow root.
  const fs::path logs = core::get_logs_dir();
  // Comes before the other records: if the file cannot be replaced, the throw keeps this cycle out
  // of history, ledger and bus.
  if (!base::atomic_write_json(logs / "autonomy_loop_latest.json", payload))
    throw std::runtime_error("cannot write " + (logs / "autonomy_loop_latest.json").string());
  base::append_ndjson(logs / "autonomy_loop_history.ndjson", payload);
  core::append_ledger_event(root / "logs" / "chat_tuning_audit.ndjson", "autonomy_loop_notice",
                            Json{{"tenant_id", tenant_id}, {"payload", payload}});
  try {
    core::update_system_section(root, tenant_id, "autonomy_loop", payload, "autonomy_loop", "autonomy_cycle_completed");
  } catch (const std::exception& e) {
    // The bus is a view of the cycle; the payload files above are its record.
    base::log_warning(std::string("[autonomy_loop] system bus update failed: ") + base::printable_for_log(e.what()));
  }
  return payload;
}

// More than one entry in args prints the usage and returns 2. Exceptions from the cycle are not
// caught here and reach the caller.
int autonomy_loop_tool_main(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::cerr << "usage: autonomy_loop.tool (one cycle for tenant \"default\")\n";
    return 2;
  }
  const Json payload = run_autonomy_loop_cycle(autonomy_services_in_use(), {}, "default", "manual");
  std::cout << base::dump_pretty(payload) << std::endl;
  return 0;
}

}  // namespace pelmora::authoring
