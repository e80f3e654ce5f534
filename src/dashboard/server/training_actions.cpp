// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/server/training_actions.hpp"

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "dashboard/status/governance_views.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/training_store.hpp"
#include "evolution/training_gate.hpp"

namespace pelmora::dashboard {

namespace {

// Shared by approve and reject, which both act on a pending suggestion.
constexpr const char* kNoSuggestion = "当前没有待审批的演化建议";

// Passing false declines a forced refresh, so reading the decision after an action stays cheap.
Json current_decision() { return base::json_map_at(get_training_approval_chain(false), "decision"); }

std::string error_of(const std::exception& e) { return e.what(); }

// A coordinator operation whose "nothing to act on" has its own message.
Json coordinator_action(const std::function<Json()>& operation, const char* success_message,
                        const char* not_found_message, const std::string& failure_prefix, bool failure_as_message,
                        const char* result_key) {
  // The operation runs inside this block, so a service that is not there and a service that fails
  // both end as an answer. The handler for `CoordinatorNotFound` stands ahead of the general one
  // so that an empty queue gets its own wording.
  try {
    const Json result = operation();
    Json out{{"success", true}, {"message", success_message}};
    // With a key the whole result is handed out under it, as the rollback does with `rollback`.
    // Without one only the result's `files` are passed on.
    if (result_key) {
      out[result_key] = result;
    } else {
      out["files"] = base::json_at(result, "files");
    }
    out["decision"] = current_decision();
    return out;
  } catch (const CoordinatorNotFound&) {
    return Json{{"success", false}, {"message", not_found_message}};
  } catch (const std::exception& e) {
    // The flag picks the field the page reads. Manual review and rollback put the prefix and the
    // exception text in `message`, such as "完成人工复核失败: TRAINING_SERVICES_UNAVAILABLE"; approve and
    // reject put the bare text in `error` and leave the prefix unused.
    if (failure_as_message) return Json{{"success", false}, {"message", failure_prefix + error_of(e)}};
    return Json{{"success", false}, {"error", error_of(e)}};
  }
}

// Puts off both the check for a missing operation and the call itself until `coordinator_action`
// runs the returned function inside its try block. Operation and source are captured by value, so
// nothing refers to the caller's locals.
std::function<Json()> bound(const std::function<Json(const std::string&)>& op, const std::string& source) {
  return [op, source] {
    if (!op) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    return op(source);
  };
}

}  // namespace

// Only reads the approval-chain view and promotes nothing. A view without a stage is answered as
// `NO_SUGGESTION`, and a decision without `nextStep` gets the fixed closing text.
Json run_training_promotion_check() {
  const Json chain = get_training_approval_chain(false);
  const Json decision = base::json_map_at(chain, "decision");
  return Json{{"success", true},
              {"stage", base::json_text_or(chain, "stage", "NO_SUGGESTION")},
              {"decision", decision},
              {"message", base::json_text_or(decision, "nextStep", "审批链校验完成")}};
}

// Passes no result key, so on success the answer carries the coordinator's `files`.
Json complete_training_manual_review() {
  const GovernanceServices s = governance_services_in_use();
  return coordinator_action(bound(s.complete_manual_review, "gui_manual_review_complete"),
                            "人工复核已完成，当前参数已解除 review_pending", "当前没有待复核的生效参数",
                            "完成人工复核失败: ", true, nullptr);
}

Json rollback_training_manual_review() {
  const GovernanceServices s = governance_services_in_use();
  // Written out because `rollback_candidate` takes two arguments and does not fit `bound`. The
  // check for a missing service still happens inside the call, for the same reason.
  auto op = [s] {
    if (!s.rollback_candidate) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    return s.rollback_candidate("manual_training_review", "user_requested_training_rollback");
  };
  return coordinator_action(op, "已回滚到上一版稳定实盘参数", "当前没有可回滚的稳定参数快照", "训练参数回滚失败: ",
                            true, "rollback");
}

// Called by the page's route and by the autopilot's step alike, so the source text is
// `mobile_approve` in both cases.
Json approve_evolution_action() {
  const GovernanceServices s = governance_services_in_use();
  return coordinator_action(bound(s.approve_to_shadow, "mobile_approve"),
                            "演化建议已进入可回滚观察态，待人工复核后再继续推进", kNoSuggestion, "", false, nullptr);
}

Json reject_evolution_action() {
  const GovernanceServices s = governance_services_in_use();
  return coordinator_action(bound(s.reject_suggestion, "mobile_reject"), "演化建议已驳回", kNoSuggestion, "", false,
                            nullptr);
}

// Refusals come in two forms. A result whose `success` is not truthy means the conditions are
// unmet, and is answered with a `message` and the decision; an exception is answered with `error`
// alone.
Json promote_training_candidate() {
  try {
    const GovernanceServices s = governance_services_in_use();
    if (!s.promote) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    const Json result = s.promote("training_promote");
    // Taken from the promotion's own snapshot and not from the cached view, so it belongs to this
    // very attempt.
    const Json decision = base::json_map_at(base::json_map_at(result, "snapshot"), "decision");
    if (!base::json_truthy(base::json_at(result, "success"))) {
      return Json{{"success", false},
                  {"message", base::json_text_or(result, "message", "当前未满足推进条件")},
                  {"decision", decision}};
    }
    const Json promotion = base::json_at(result, "promotion");
    // `snapshot` in the answer is the result's `created_snapshot`, not the `snapshot` field the
    // decision was read from. Without a `promotion_mode` the message names "下一阶段".
    return Json{{"success", true},
                {"message", "已推进到 " + base::json_text_or(promotion, "promotion_mode", "下一阶段")},
                {"promotion", promotion},
                {"snapshot", base::json_at(result, "created_snapshot")},
                {"decision", decision}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", error_of(e)}};
  }
}

// Works in three stages: repair cycle and readiness check, shadow parameters if their file is
// absent, then the status record. The record is changed in memory and written only at the end, so
// a failure on the way leaves the stored one as it was.
Json repair_training_blockers() {
  Json record = _read_training_status_payload();
  Json actions = Json::array();
  try {
    const evolution::TrainingServices& t = training_services_in_use();
    // Both operations are required up front, so that no repair runs whose outcome could not be
    // evaluated afterwards.
    if (!t.repair_cycle || !t.evaluate_readiness) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    const Json cycle = t.repair_cycle(true);
    actions.push_back("repair_cycle");
    // The evaluation takes the cycle's result as input and so has to follow it.
    Json gate = t.evaluate_readiness(true, cycle, "gui_backend");
    // An empty object lets the reads below fall back to their defaults: not ready, blocked, no
    // reasons, counts of zero.
    if (!gate.is_object()) gate = Json::object();
    const Json reasons = base::json_at(gate, "blocked_reasons");
    const Json policy = base::json_at(gate, "sample_policy");
    const Json repair = base::json_at(gate, "repair_cycle");
    record["qualityGate"] = gate;
    record["readyForTraining"] = base::json_truthy(base::json_at(gate, "ready_for_training"));
    // The type checks here and on the two maps below keep the record's shape fixed: readers find
    // an array or an object even when the gate gave something else.
    record["blockedReasons"] = reasons.is_array() ? reasons : Json::array();
    record["closureCoveragePct"] = base::json_num(gate, "closure_coverage_pct", 0.0);
    record["criticalAnomalies"] = base::json_int(gate, "critical_anomalies", 0);
    record["recoveredClosedRatioPct"] = base::json_num(gate, "recovered_closed_ratio_pct", 0.0);
    // Merged under their own names. The fields set after this loop would win over a counter of the
    // same name.
    const Json counters = quality_recovery_counters(gate);
    for (auto it = counters.begin(); it != counters.end(); ++it) record[it.key()] = it.value();
    record["usableTradeCount"] = base::json_int(gate, "usable_trade_count", 0);
    record["excludedIncompleteCount"] = base::json_int(gate, "excluded_incomplete_count", 0);
    record["excludedRecoveredCount"] = base::json_int(gate, "excluded_recovered_count", 0);
    record["samplePolicy"] = policy.is_object() ? policy : Json::object();
    record["qualitySnapshotId"] = base::json_text_or(gate, "snapshot_id");
    record["qualitySnapshotAt"] = base::json_text_or(gate, "generated_at");
    record["repairCycle"] = repair.is_object() ? repair : Json::object();
    // The opposite of `readyForTraining`, from the same gate field, so the two cannot disagree.
    record["blocked"] = !base::json_truthy(base::json_at(gate, "ready_for_training"));
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"message", std::string("修复训练阻断项失败: ") + e.what()}};
  }

  // Without shadow parameters, the first parameter map the approval chain
  // offers becomes them.
  const fs::path shadow_file = runtime_folders().app_dir / "config" / "params_shadow.json";
  std::error_code ec;
  // An existing file is left alone, whatever its age or content.
  if (!fs::exists(shadow_file, ec)) {
    const Json chain = get_training_approval_chain(false);
    // The order is the priority. With an empty `suggestion` and a filled `appliedSuggestion`, the
    // shadow file is built from the latter and `effectiveParams` is not looked at.
    for (const char* key : {"suggestion", "appliedSuggestion", "effectiveParams"}) {
      const Json params = evolution::extract_param_map(base::json_at(chain, key));
      if (!params.is_object() || params.empty()) continue;
      const GovernanceServices s = governance_services_in_use();
      // Without a builder the rebuild is skipped and the repair still succeeds; `actions` then
      // lists only `repair_cycle`.
      if (!s.build_shadow_payload) break;
      const Json shadow = s.build_shadow_payload(params, "repair_training_blockers");
      fs::create_directories(shadow_file.parent_path(), ec);
      // A failed write throws out of the function instead of becoming an answer here, and the
      // status record stays unwritten.
      if (!base::atomic_write_json(shadow_file, shadow)) throw std::runtime_error("cannot write " + shadow_file.string());
      actions.push_back("rebuild_shadow_params");
      break;
    }
  }
  record["updatedAt"] = training_local_now();
  _write_training_status_payload(record);
  return Json{{"success", true}, {"message", "阻断项修复已执行"}, {"actions", actions}, {"decision", current_decision()}};
}

Json run_auto_governance_tick() {
  try {
    const GovernanceServices s = governance_services_in_use();
    if (!s.auto_governance_cycle) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    // `success` says that the cycle returned; what it did is in `result`.
    return Json{{"success", true}, {"result", s.auto_governance_cycle("gui_backend")}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", error_of(e)}};
  }
}

void mount_training_action_routes(Router& router) {
  // The default makes a request without the parameter accept the cached view.
  const std::vector<QueryParam> force{QueryParam{"force_refresh", ParamType::boolean, "false"}};
  auto view = [&router, &force](const char* path, Json (*get)(bool)) {
    router.get(
        path, [get](const HttpRequest& r) { return HttpResponse::json(get(r.arg("force_refresh").get<bool>())); },
        force, RouteRun::blocking);
  };
  view("/api/training/governance", get_training_governance);
  view("/api/training/approval_chain", get_training_approval_chain);
  view("/api/evolution/coordinator", get_evolution_coordinator);
  view("/api/governance/lifecycle", get_governance_lifecycle);
  // The inner handler captures only the function pointer, by value, because it is called long
  // after this function has returned. The actions take no request, which also lets the autopilot
  // call them directly.
  auto action = [&router](const char* path, Json (*run)()) {
    router.post(
        path, [run](const HttpRequest&) { return HttpResponse::json(run()); }, BodyShape::none, RouteRun::blocking);
  };
  action("/api/training/promotion_check", run_training_promotion_check);
  action("/api/training/manual_review/complete", complete_training_manual_review);
  action("/api/training/manual_review/rollback", rollback_training_manual_review);
  action("/api/training/repair_blockers", repair_training_blockers);
  action("/api/training/promote", promote_training_candidate);
  action("/api/action/approve_evolution", approve_evolution_action);
  action("/api/action/reject_evolution", reject_evolution_action);
  action("/api/governance/auto_tick", run_auto_governance_tick);
}

}  // namespace pelmora::dashboard
