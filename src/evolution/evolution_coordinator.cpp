// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "evolution/evolution_coordinator.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "bridge/execution_metrics.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/tenant_manager.hpp"
#include "core/trading_types.hpp"
#include "evolution/dynamic_trigger.hpp"
#include "evolution/goal_targets.hpp"
#include "evolution/governance_snapshot.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/promotion_verdict.hpp"
#include "evolution/rollout_manager.hpp"
#include "evolution/training_files.hpp"
#include "evolution/training_gate.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// One row pairs a state with its written form, so the text and the parse function below work from
// the same table.
struct StateWord {
  CoordinatorState state;
  std::string_view text;
};
// Some texts also serve as decision statuses: frozen, rollback and ready steps take their status
// from here, and autonomy_of and canPromote compare against it. Changing a word therefore changes
// the stored state, the status and those comparisons together.
constexpr StateWord kStateWords[] = {
    {CoordinatorState::frozen, "FROZEN"},
    {CoordinatorState::rollback_required, "ROLLBACK_REQUIRED"},
    {CoordinatorState::pending_approval, "PENDING_APPROVAL"},
    {CoordinatorState::manual_review, "MANUAL_REVIEW"},
    {CoordinatorState::promotion_blocked, "PROMOTION_BLOCKED"},
    {CoordinatorState::collect_evidence, "COLLECT_EVIDENCE"},
    {CoordinatorState::ready_to_promote, "READY_TO_PROMOTE"},
};

// Decision statuses (what the caller may do now), apart from the states
// whose status reads the same.
constexpr const char* kStatusWaitApproval = "WAIT_APPROVAL";
// Shared by two states: a suggestion whose trigger is not ready, and a blocked promotion. Read it
// together with currentState to tell them apart.
constexpr const char* kStatusBlocked = "BLOCKED";
constexpr const char* kStatusWaitReview = "WAIT_HUMAN_REVIEW";
// Used when promotion conditions are missing and no effective parameters exist; with effective
// parameters the same gaps give BLOCKED.
constexpr const char* kStatusNoAction = "NO_ACTION";

constexpr const char* kNotReadyMessage = "当前未满足推进条件";
constexpr const char* kLastModeMessage = "已经处于最终推进阶段";

// Anything but an array yields an empty vector, so a record without its list simply contributes no
// reasons.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(base::json_text(v));
  return out;
}

// The prefix marks where an entry came from: the gate name "min_trades" with the prefix
// "wait_or_improve:" is listed as "wait_or_improve:min_trades".
void append_all(Json& list, const std::vector<std::string>& items, const std::string& prefix = "") {
  for (const auto& i : items) list.push_back(prefix + i);
}

// Matches whole strings exactly; elements that are not strings are skipped, and a value that is
// not an array contains nothing.
bool contains_text(const Json& list, std::string_view text) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& v) { return v.is_string() && v.get<std::string>() == text; });
}

bool truthy_at(const Json& record, std::string_view key) { return base::json_truthy(base::json_at(record, key)); }

// The verdict's and the trigger's words, read once.
struct DecisionFacts {
  bool review_pending = false;
  bool candidate_ready = false;
  std::vector<std::string> candidate_reasons;
  // Only compared with hold. An empty optional is unequal to hold, so in promotion_step a missing
  // verdict adds no reasons of its own.
  std::optional<core::PromotionVerdict> verdict;
  bool verdict_rollback = false;
  std::vector<std::string> verdict_reasons;
  bool quality_ready = false;
  std::vector<std::string> quality_reasons;
  // Set by a marker among the trigger's adjustments. In promotion_step it waives the quality gate
  // and turns a missing shadow file from a blocker into a recommendation.
  bool bootstrap = false;
  std::vector<std::string> trigger_blockers;
  std::vector<std::string> trigger_repairs;
  bool trigger_repair_required = false;
  bool suggestion_exists = false;
  bool effective_exists = false;
  std::string next_mode;  // empty at the last mode
  std::vector<std::string> gates_not_ready;
};

// Flattens the evidence into plain values so the step functions need not parse JSON for them. It
// judges nothing itself: an absent list becomes an empty vector, and an empty suggestion or
// effective object counts as not existing.
DecisionFacts facts_of(const CoordinatorEvidence& e) {
  DecisionFacts f;
  f.review_pending = e.review_pending;
  f.candidate_ready = truthy_at(e.candidate_value, "ready_for_manual_review");
  f.candidate_reasons = texts_of(base::json_at(e.candidate_value, "reasons"));
  f.verdict = core::promotion_verdict_from_text(base::json_text_or(e.promotion_verdict, "verdict"));
  f.verdict_rollback = truthy_at(e.promotion_verdict, "rollbackRequired");
  f.verdict_reasons = texts_of(base::json_at(e.promotion_verdict, "reasons"));
  f.quality_ready = truthy_at(e.quality_context, "ready_for_training");
  f.quality_reasons = texts_of(base::json_at(e.quality_context, "blocked_reasons"));
  f.bootstrap = contains_text(base::json_at(e.dynamic_trigger, "adjustments"), "bootstrap_mode_zero_trades");
  f.trigger_blockers = texts_of(base::json_at(e.dynamic_trigger, "blockers"));
  f.trigger_repairs = texts_of(base::json_at(e.dynamic_trigger, "repairReasons"));
  f.trigger_repair_required = truthy_at(e.dynamic_trigger, "repairRequired");
  f.suggestion_exists = e.suggestion.is_object() && !e.suggestion.empty();
  f.effective_exists = e.effective.is_object() && !e.effective.empty();
  if (e.gate_records.is_array()) {
    for (const auto& g : e.gate_records) {
      // The first record with a non-empty next_mode decides; later records cannot overwrite it.
      if (f.next_mode.empty()) f.next_mode = base::json_text_or(g, "next_mode");
      if (!truthy_at(g, "ready")) f.gates_not_ready.push_back(base::json_text_or(g, "gate"));
    }
  }
  return f;
}

// A non-empty result is itself the freeze signal: decide_evolution_step tests only whether the
// array is empty. Several causes can be listed at once, the kill switch first, then the goal
// gates, then the trigger's own reasons.
Json freeze_reasons_of(const CoordinatorEvidence& e) {
  Json out = Json::array();
  if (truthy_at(e.runtime_state, "kill_switch")) {
    // A recorded reason replaces the generic code, which is used only when the reason is empty, so
    // an active kill switch always leaves an entry that freezes.
    const std::string why = base::json_text_or(e.runtime_state, "kill_switch_reason");
    out.push_back(why.empty() ? std::string("kill_switch_active") : why);
  }
  // Freezes only when all_passed is present and not truthy. A caller that supplies no goal gates
  // is not frozen by them.
  if (const Json* all = base::json_find(e.goal_gates, "all_passed"); all && !base::json_truthy(*all))
    out.push_back("goal_gates_failed");
  // Empty texts are dropped because any entry, even a blank one, would freeze the decision.
  for (const auto& r : texts_of(base::json_at(e.dynamic_trigger, "freezeReasons")))
    if (!r.empty()) out.push_back(r);
  return out;
}

// What one branch of the decision produces. The lists start as empty arrays rather than null, so a
// step that fills none of them still shows arrays in the record.
struct Step {
  CoordinatorState state = CoordinatorState::collect_evidence;
  std::string status;
  Json missing = Json::array();
  Json recommended = Json::array();
  Json forbidden = Json::array();
  std::string next_step;
};

// Leaves the missing conditions empty; the causes are reported separately under freezeReasons. The
// status repeats the state's text, which is how autonomy_of recognises a freeze.
Step frozen_step() {
  Step s;
  s.state = CoordinatorState::frozen;
  s.status = std::string(coordinator_state_text(s.state));
  s.recommended = Json::array({"freeze_and_monitor", "inspect_runtime_state"});
  s.forbidden = Json::array({"approve_to_shadow", "complete_manual_review", "promote_to_live"});
  s.next_step = "目标门槛或运行态风控未通过，冻结演化推进，仅保留监控与基线保护";
  return s;
}

// Runs while a review is pending and the candidate is not ready, the verdict demands a rollback,
// or both. Only the causes that apply are listed, so the missing conditions explain why the
// rollback is required.
Step rollback_step(const DecisionFacts& f) {
  Step s;
  s.state = CoordinatorState::rollback_required;
  s.status = std::string(coordinator_state_text(s.state));
  if (!f.candidate_ready) {
    // The generic code goes in first, so the list is not empty even when the candidate gives no
    // reasons. With the reason "low_score" the entries are "candidate_value_insufficient" and
    // "candidate_value:low_score".
    s.missing.push_back("candidate_value_insufficient");
    append_all(s.missing, f.candidate_reasons, "candidate_value:");
  }
  if (f.verdict_rollback) append_all(s.missing, f.verdict_reasons, "promotion_verdict:");
  s.recommended = Json::array({"rollback_invalid_candidate"});
  s.forbidden = Json::array({"complete_manual_review", "promote_to_live", "advance_promotion_mode"});
  s.next_step = "当前观察态候选未通过价值门槛，必须先回滚到稳定参数";
  return s;
}

// One state with two outcomes: the suggestion waits for approval, or it is blocked and
// approve_to_shadow moves to the forbidden actions. The state stays PENDING_APPROVAL in both, so
// callers need the status to know whether approval is open.
Step pending_approval_step(const DecisionFacts& f, const Json& trigger) {
  Step s;
  s.state = CoordinatorState::pending_approval;
  // All three must hold. A ready trigger does not outweigh a weak candidate or a verdict that asks
  // for a rollback.
  if (truthy_at(trigger, "approvalTriggerReady") && f.candidate_ready && !f.verdict_rollback) {
    s.status = kStatusWaitApproval;
    s.recommended = Json::array({"approve_to_shadow", "reject_invalid_candidate"});
    s.forbidden = Json::array({"promote_to_live", "advance_promotion_mode"});
    s.next_step = "当前有待批建议，动态阈值已通过，可决定是否推进到可回滚观察态";
    return s;
  }
  s.status = kStatusBlocked;
  append_all(s.missing, f.trigger_blockers);
  // Added whatever the verdict says, unlike in promotion_step, where the reasons count only for a
  // hold.
  append_all(s.missing, f.verdict_reasons, "promotion_verdict:");
  s.recommended.push_back("reject_invalid_candidate");
  // When the trigger asks for repair, its reasons become the actions, each with the prefix
  // "repair:"; otherwise the advice is to gather more evidence.
  if (f.trigger_repair_required) {
    append_all(s.recommended, f.trigger_repairs, "repair:");
  } else {
    s.recommended.push_back("collect_more_evidence");
  }
  s.forbidden = Json::array({"approve_to_shadow", "promote_to_live", "advance_promotion_mode"});
  s.next_step = "当前虽有建议，但动态触发阈值未满足，禁止进入观察态";
  return s;
}

// Reached only with a ready candidate and no rollback demand, since decide_evolution_step tests
// the rollback case first. Rolling back remains among the recommended actions as the reviewer's
// other choice.
Step manual_review_step() {
  Step s;
  s.state = CoordinatorState::manual_review;
  s.status = kStatusWaitReview;
  s.missing = Json::array({"manual_review_pending"});
  s.recommended = Json::array({"complete_manual_review", "rollback_invalid_candidate"});
  s.forbidden = Json::array({"promote_to_live", "advance_promotion_mode"});
  s.next_step = "当前处于观察态人工复核阶段，先完成 review 再决定是否晋级";
  return s;
}

// Neither frozen nor waiting on a suggestion or a review: what still blocks
// the promotion, or ready.
Step promotion_step(const DecisionFacts& f, const CoordinatorEvidence& e) {
  // An empty missing list at the end means ready, so every push into it blocks the promotion.
  // Anything that should only advise belongs in the recommended list.
  Step s;
  const bool shadow_missing = !e.shadow_exists;
  if (!f.effective_exists) s.missing.push_back("no_suggestion");
  if (shadow_missing) {
    // In bootstrap mode a missing shadow file is only a recommendation, so it cannot keep the step
    // from becoming ready.
    if (f.bootstrap) {
      s.recommended.push_back("rebuild_shadow_params");
    } else {
      s.missing.push_back("shadow_params_missing");
    }
  }
  if (!f.quality_ready && !f.bootstrap) {
    // Stands in when the quality gate is not ready but names no reason; without it the gate would
    // add nothing to the list and would not block.
    if (f.quality_reasons.empty()) s.missing.push_back("quality_gate_blocked");
    append_all(s.missing, f.quality_reasons, "quality_gate:");
  }
  if (!f.candidate_ready) append_all(s.missing, f.candidate_reasons, "candidate_value:");
  append_all(s.missing, f.trigger_blockers);
  // Other verdicts add nothing here, even if they carry reasons.
  if (f.verdict == core::PromotionVerdict::hold)
    append_all(s.missing, f.verdict_reasons, "promotion_verdict:");
  append_all(s.missing, f.gates_not_ready, "promotion_gate:");

  if (!s.missing.empty()) {
    // The same gaps read differently by stage: with effective parameters a promotion is being held
    // back, without them there is nothing to promote yet and the work is still collecting
    // evidence.
    s.state = f.effective_exists ? CoordinatorState::promotion_blocked : CoordinatorState::collect_evidence;
    s.status = f.effective_exists ? kStatusBlocked : kStatusNoAction;
    const Json& trigger = e.dynamic_trigger;
    if (!f.effective_exists) {
      // The furthest step that is ready wins: a new suggestion before a training run, and a
      // training run before collecting more evidence.
      s.recommended.push_back(truthy_at(trigger, "suggestionTriggerReady") ? "generate_or_review_new_suggestion"
                              : truthy_at(trigger, "runTrainingReady")     ? "run_offline_training"
                                                                           : "collect_more_evidence");
    }
    if (shadow_missing) s.recommended.push_back("rebuild_shadow_params");
    // Also entered when quality is ready but the trigger asks for repair. With no quality reasons
    // the generic repair action is listed first; the trigger's reasons follow in either case.
    if (!f.quality_ready || f.trigger_repair_required) {
      if (f.quality_reasons.empty()) s.recommended.push_back("repair_training_quality");
      append_all(s.recommended, f.quality_reasons, "repair:");
      append_all(s.recommended, f.trigger_repairs, "repair:");
    }
    append_all(s.recommended, f.gates_not_ready, "wait_or_improve:");
    s.forbidden = Json::array({"promote_to_live", "advance_promotion_mode"});
    s.next_step = "当前仍有阻断项或晋级门槛未满足，继续收集证据并修复阻断项";
    return s;
  }
  // Nothing is forbidden in this state, so that list stays empty. A shadow rebuild recommended in
  // bootstrap mode stays in front of the promotion action.
  s.state = CoordinatorState::ready_to_promote;
  s.status = std::string(coordinator_state_text(s.state));
  // The action is built from the gate's next mode: "live" gives "promote_to_live". If no gate
  // record names a mode, the generic action is used.
  s.recommended.push_back(f.next_mode.empty() ? std::string("promote_to_next_mode") : "promote_to_" + f.next_mode);
  s.next_step = std::string("已满足观察态与晋级门槛，可推进到 ") + (f.next_mode.empty() ? "下一阶段" : f.next_mode);
  return s;
}

// Both members point to string literals, so the struct can be copied and returned freely without
// owning any text.
struct AutonomyAdvice {
  const char* action;
  const char* notice;
};

// The first match wins, so a rollback or a freeze outranks any statistical evidence. A ready step
// without SIGNIFICANT_OUTPERFORM does not get PROMOTION_READY: with no verdict supplied it ends at
// CONTINUE_COLLECT_EVIDENCE, while canPromote, taken from the status alone, remains true.
AutonomyAdvice autonomy_of(const std::string& status, const Json& evolution_verdict) {
  const std::string evidence = base::json_text_or(evolution_verdict, "status", "INSUFFICIENT_EVIDENCE");
  if (status == coordinator_state_text(CoordinatorState::rollback_required))
    return {"FORCE_BASELINE_GUARD", "candidate_invalid_require_rollback"};
  if (status == coordinator_state_text(CoordinatorState::frozen))
    return {"FREEZE_AND_MONITOR", "goal_gates_failed_keep_shadow"};
  if (status == coordinator_state_text(CoordinatorState::ready_to_promote) && evidence == "SIGNIFICANT_OUTPERFORM")
    return {"PROMOTION_READY", "promotion_ready_waiting_governance"};
  if (evidence == "SIGNIFICANT_UNDERPERFORM") return {"FORCE_BASELINE_GUARD", "learner_underperform_hold_baseline"};
  return {"CONTINUE_COLLECT_EVIDENCE", "not_significant_keep_collecting"};
}

// The first of `keys` in `report` that holds a map, else {}.
Json first_map(const Json& report, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = base::json_find(report, k); v && v->is_object()) return *v;
  return Json::object();
}

// Today's execution statistics, completed from the month window of the goal
// targets where they carry no positive paper-trade count or profit factor.
Json execution_stats(const fs::path& storage_root, const std::string& tenant_id) {
  // The day's figures take precedence; the month only fills gaps. The result goes to the promotion
  // gates, the trigger and the verdict alike, so all of them judge the same numbers.
  Json stats = bridge::aggregate_exec_stats(core::get_logs_dir());
  if (!stats.is_object()) stats = Json::object();
  try {
    const Json month = base::json_map_at(aggregate_goal_targets(storage_root, tenant_id), "window_month");
    const double closed = base::json_num(month, "closed_trade_count", 0.0);
    const double pf = base::json_num(month, "profit_factor", 0.0);
    // Each figure is completed on its own, and only from a positive month value. With 0 today and
    // a month of 12 closed trades and a profit factor of 1.23456, the result holds 12 and 1.2346.
    // A positive figure of the day is never overwritten.
    if (!(base::json_num(stats, "min_paper_trades", 0.0) > 0) && closed > 0)
      stats["min_paper_trades"] = static_cast<long long>(closed);
    if (!(base::json_num(stats, "min_profit_factor", 0.0) > 0) && pf > 0)
      stats["min_profit_factor"] = base::round_half_even(pf, 4);
  } catch (const std::exception& e) {
    // Without goal targets the day's statistics stand as they are.
    base::log_warning_once(std::string("[coordinator] goal targets unavailable: ") + e.what());
  }
  return stats;
}

// Runs the reader once and turns an exception or a result that is not a map into {}. The readers
// called without this wrapper let their exceptions end the whole build.
template <typename F>
Json map_or_empty(const char* what, F&& read) {
  try {
    Json v = read();
    return v.is_object() ? v : Json::object();
  } catch (const std::exception& e) {
    // A view of the payload only: without it the decision still stands.
    base::log_warning_once(std::string("[coordinator] ") + what + " unavailable: " + e.what());
    return Json::object();
  }
}

// A write that reports false becomes an exception, so no caller receives a payload whose files
// were not stored.
void replace_file(const fs::path& path, const Json& data) {
  if (!base::atomic_write_json(path, finite_for_file(data))) throw std::runtime_error("cannot write " + path.string());
}

// Gives the empty tenant id a name for display and for the goal target lookup; the other calls in
// the builder get the id as it was passed.
std::string shown_tenant(const std::string& tenant_id) { return tenant_id.empty() ? "default" : tenant_id; }

}  // namespace

// A value outside the table gives an empty view. The views point to string literals and stay valid
// for the whole run.
std::string_view coordinator_state_text(CoordinatorState state) {
  for (const auto& w : kStateWords)
    if (w.state == state) return w.text;
  return {};
}

// The match is exact and case-sensitive: "FROZEN" is found, "frozen" gives nullopt.
std::optional<CoordinatorState> coordinator_state_from_text(std::string_view text) {
  for (const auto& w : kStateWords)
    if (w.text == text) return w.state;
  return std::nullopt;
}

CoordinatorFiles coordinator_files(const fs::path& root, const std::string& tenant_id) {
  // Checked before the id becomes part of a path below.
  core::check_tenant_id(tenant_id);
  // An empty id keeps the files directly under the root's ops and logs, while any other id gets
  // its own folder: "a1" leads to tenants/a1/ops and tenants/a1/logs. EvolutionCoordinator
  // replaces an empty id with "default" beforehand, so its files lie under tenants/default.
  const fs::path folder = tenant_id.empty() ? root : root / "tenants" / tenant_id;
  return {folder / "ops" / "evolution_coordinator_state.json", folder / "logs" / "evolution_coordinator_latest.json",
          folder / "logs" / "evolution_coordinator_history.ndjson"};
}

// Turns collected evidence into one decision without reading or writing files. Exactly one step
// function runs, and the order of the tests is the priority: freeze, rollback, approval, review,
// promotion. Moving a branch changes which state wins when several conditions hold together.
Json decide_evolution_step(const CoordinatorEvidence& e) {
  const DecisionFacts f = facts_of(e);
  const Json freeze = freeze_reasons_of(e);
  Step s;
  if (!freeze.empty()) {
    // Any freeze reason wins, even over a candidate that would otherwise have to be rolled back.
    s = frozen_step();
  } else if (f.review_pending && (!f.candidate_ready || f.verdict_rollback)) {
    // Tested before the plain review, so an invalid candidate under review is never offered for
    // completion. A ready candidate still lands here when the verdict demands a rollback.
    s = rollback_step(f);
  } else if (f.suggestion_exists && !f.review_pending) {
    // A new suggestion has to wait while a review is pending; the two branches for a pending
    // review handle that case.
    s = pending_approval_step(f, e.dynamic_trigger);
  } else if (f.review_pending) {
    s = manual_review_step();
  } else {
    // Neither a suggestion nor a review is open here, which is why promotion_step has only the
    // effective parameters and the gates to judge.
    s = promotion_step(f, e);
  }
  const AutonomyAdvice autonomy = autonomy_of(s.status, e.evolution_verdict);
  // Points into the evidence, which outlives the call. Without a gate record, or without next_mode
  // in the first one, promotionTarget becomes null.
  const Json* first_gate = e.gate_records.is_array() && !e.gate_records.empty() ? &e.gate_records[0] : nullptr;
  const Json* target = first_gate ? base::json_find(*first_gate, "next_mode") : nullptr;
  // canPromote follows from the status alone, and only promotion_step sets the ready status.
  // canRollback needs both an available rollback and existing effective parameters.
  return Json{{"status", s.status},
              {"currentState", coordinator_state_text(s.state)},
              {"canPromote", s.status == coordinator_state_text(CoordinatorState::ready_to_promote)},
              {"canRollback", truthy_at(e.rollback_state, "available") && f.effective_exists},
              {"reviewPending", f.review_pending},
              {"trainingReviewPending", f.review_pending},
              {"shadowExists", e.shadow_exists},
              {"promotionMode", e.promotion_mode},
              {"promotionTarget", target ? *target : Json(nullptr)},
              {"gateReadiness", e.gate_records.is_array() ? e.gate_records : Json::array()},
              {"missingConditions", s.missing},
              {"recommendedActions", s.recommended},
              {"forbiddenActions", s.forbidden},
              {"nextStep", s.next_step},
              {"qualityContext", e.quality_context},
              {"candidateValue", e.candidate_value},
              {"promotionVerdict", e.promotion_verdict},
              {"dynamicTrigger", e.dynamic_trigger},
              {"freezeReasons", freeze},
              {"autonomyAction", autonomy.action},
              {"autonomyNotice", autonomy.notice}};
}

// Gathers the evidence, decides, and records the result. It is not a pure read: each successful
// call replaces the state and latest files and adds a history line. The inputs build on each
// other, from candidate to review, from statistics to gates, and from trigger to verdict, so the
// order of the sections matters.
Json build_evolution_coordinator_payload(const std::optional<fs::path>& root_in, const std::string& tenant_id,
                                         const std::string& source, const Json& external_inputs) {
  // The root and tenant steer the coordinator's own files, the mode, the gates and the runtime
  // state. The learner reports and the parameter flow files come from application-wide locations
  // instead.
  const fs::path root = root_in ? *root_in : core::get_app_dir();
  const fs::path storage = core::get_storage_root();
  const fs::path logs = core::get_logs_dir();
  const ParamFlowPaths flow = param_flow_paths();
  const fs::path evolution_report_path = logs / "evolution_report_latest.json";
  const fs::path param_learner_path = default_training_dir() / "param_learner_report_latest.json";
  const fs::path quality_path = app_training_dir() / "training_quality_snapshot.json";
  const fs::path shadow_learner_path = logs / "shadow_learner_summary_latest.json";
  const fs::path live_learner_path = logs / "live_learner_summary_latest.json";
  const CoordinatorFiles files = coordinator_files(root, tenant_id);
  // With an error code the existence checks below do not throw; a path that cannot be examined
  // counts as absent.
  std::error_code ec;

  // Evidence from files.
  const Json suggestion = read_object_or_empty(flow.suggestion);
  // An effective file without content is no effective payload at all.
  const bool effective_exists = !read_object_or_empty(core::effective_config_path()).empty();
  const Json effective = effective_exists ? core::load_effective_runtime_config() : Json::object();
  const Json evolution_report = read_object_or_empty(evolution_report_path);
  const Json param_learner = read_object_or_empty(param_learner_path);
  const Json shadow_learner = read_object_or_empty(shadow_learner_path);
  const Json live_learner = read_object_or_empty(live_learner_path);
  Json quality = read_training_quality_snapshot();
  if (!quality.is_object()) quality = Json::object();
  const Json governance =
      map_or_empty("governance snapshot", [] { return load_auto_governance_snapshot(core::get_app_dir()); });
  const Json phase = map_or_empty("phase readiness", [] { return build_phase_readiness(); });
  // An empty map from a failed read still reaches the decision: canRollback is derived from this
  // record, and the governance map above feeds the trigger.
  const Json rollback_state = map_or_empty("rollback state", [] { return get_effective_rollback_state(); });
  const bool shadow_exists = fs::exists(flow.shadow, ec);
  const bool has_training_output = fs::exists(default_training_dir() / "best_params.json", ec);

  // Candidate value and review state.
  const bool zero_trades = base::json_num(quality, "usable_trade_count", 0.0) == 0.0;
  // A missing trade count is read as 0.0, so an absent quality snapshot also counts as having zero
  // trades.
  const Json candidate = evaluate_training_candidate_value(quality, zero_trades);
  const Json review = build_training_review_state(effective, candidate);
  const bool review_pending = truthy_at(review, "trainingReviewPendingRaw");

  // Mode, statistics, gates, runtime state.
  const std::string mode = get_promotion_mode(root, tenant_id);
  const Json exec_stats = execution_stats(storage, shown_tenant(tenant_id));
  Json ledger_stats = bridge::aggregate_ledger_stats(logs);
  if (!ledger_stats.is_object()) ledger_stats = Json::object();
  const Json gates = evaluate_promotion_gates(root, tenant_id, exec_stats);
  const Json runtime_state = core::load_runtime_state(root, tenant_id);
  // Comes from the caller alone, as does the evolution verdict below; nothing on disk replaces
  // them. Without goal gates there is no goal freeze, and without a verdict the advice assumes
  // insufficient evidence.
  const Json goal_gates = base::json_map_at(external_inputs, "goal_gates");
  const Json evolution_verdict = base::json_map_at(external_inputs, "evolution_verdict");

  // Trigger and verdict.
  DynamicTriggerInputs ti;
  ti.quality_context = quality;
  ti.candidate_value = candidate;
  ti.auto_governance = governance;
  ti.runtime_state = runtime_state;
  ti.exec_stats = exec_stats;
  ti.ledger_stats = ledger_stats;
  ti.goal_gates = goal_gates;
  ti.has_training_output = has_training_output;
  ti.suggestion_exists = !suggestion.empty();
  ti.effective_exists = effective_exists;
  // Must come before the verdict, which takes this record as one of its inputs.
  const Json trigger = evaluate_dynamic_trigger_thresholds(ti);
  PromotionVerdictInputs vi;
  vi.effective_params = effective;
  vi.evolution_report = evolution_report;
  vi.shadow_learner = shadow_learner;
  vi.live_learner = live_learner;
  vi.runtime_state = runtime_state;
  vi.exec_stats = exec_stats;
  vi.ledger_stats = ledger_stats;
  vi.dynamic_trigger = trigger;
  vi.review_pending = review_pending;
  const Json verdict = evaluate_promotion_verdict(vi);

  // Decision.
  CoordinatorEvidence ev;
  ev.suggestion = suggestion;
  ev.effective = effective;
  ev.runtime_state = runtime_state;
  ev.quality_context = quality;
  ev.candidate_value = candidate;
  ev.dynamic_trigger = trigger;
  ev.promotion_verdict = verdict;
  ev.gate_records = gates;
  ev.rollback_state = rollback_state;
  ev.goal_gates = goal_gates;
  ev.evolution_verdict = evolution_verdict;
  ev.promotion_mode = mode;
  ev.review_pending = review_pending;
  ev.shadow_exists = shadow_exists;
  const Json decision = decide_evolution_step(ev);

  // Later assignments override earlier ones: a suggestion under a pending review shows
  // REVIEW_PENDING. The stage does not reflect a freeze: a frozen tenant with an open suggestion
  // still shows PENDING_APPROVAL, while the state field reads FROZEN.
  std::string stage = "NO_SUGGESTION";
  if (!suggestion.empty()) stage = "PENDING_APPROVAL";
  if (review_pending) stage = "REVIEW_PENDING";
  if (truthy_at(decision, "canPromote")) stage = "READY_TO_PROMOTE";

  Json approval = public_training_review_state(review);
  approval["hasEffectiveParams"] = !base::json_map_at(review, "effectiveParamMap").empty() || effective_exists;

  // Has to be read before the state file is replaced further down, or every run would compare the
  // new state with itself. With no earlier state it is empty, so the first run counts as a
  // transition.
  const std::string previous = base::json_text_or(read_object_or_empty(files.state), "state");
  const std::string state = base::json_text(decision["currentState"]);
  // The compact record of this run, used three times: as the state file, as the history line and
  // as the coordinator part of the payload. The next run reads its state field as the previous
  // state.
  const Json summary{{"updated_at", base::fmt_utc_z(base::now())},
                     {"tenant_id", shown_tenant(tenant_id)},
                     {"source", source},
                     {"state", state},
                     {"previous_state", previous},
                     {"transitioned", state != previous},
                     {"stage", stage},
                     {"promotion_mode", mode},
                     {"promotion_target", decision["promotionTarget"]},
                     {"decision_status", decision["status"]},
                     {"recommended_actions", decision["recommendedActions"]},
                     {"forbidden_actions", decision["forbiddenActions"]},
                     {"freeze_reasons", decision["freezeReasons"]},
                     {"review_pending", review_pending},
                     {"can_promote", decision["canPromote"]},
                     {"can_rollback", decision["canRollback"]},
                     {"dynamic_trigger_score", base::json_at(trigger, "triggerScore")},
                     {"dynamic_trigger_action", base::json_at(trigger, "recommendedNextAction")},
                     {"promotion_verdict", base::json_at(verdict, "verdict")},
                     {"promotion_score", base::json_at(verdict, "promotionScore")}};

  // Only a few fields of the report are passed on. An empty report leaves {} instead of a record
  // full of nulls.
  Json report_view = Json::object();
  if (!evolution_report.empty()) {
    report_view = Json{{"timestamp", base::json_at(evolution_report, "timestamp")},
                       {"status", base::json_at(evolution_report, "status")},
                       {"quality_context", first_map(evolution_report, {"quality_context", "quality_gate"})},
                       {"param_learner", base::json_map_at(evolution_report, "param_learner")}};
  }
  const Json effective_map = base::json_map_at(review, "effectiveParamMap");
  Json payload{{"success", true},
               {"stage", stage},
               {"suggestion", suggestion},
               {"appliedSuggestion", Json::object()},
               {"effectiveParams", effective},
               {"effectiveOfflineParams", effective_map},
               {"effectiveParamMap", effective_map},
               {"evolutionReport", report_view},
               {"paramLearner", param_learner},
               {"shadowLearner", shadow_learner},
               {"liveLearner", live_learner},
               {"autoGovernance", governance},
               {"phaseReadiness", phase},
               {"rollbackState", rollback_state},
               {"shadowExists", shadow_exists},
               {"runtimeState", runtime_state},
               {"hasTrainingOutput", has_training_output},
               {"dynamicTrigger", trigger},
               {"promotionVerdict", verdict},
               {"decision", decision},
               {"approvalSummary", approval},
               {"coordinator", summary},
               {"_source_paths",
                {{"params_suggestion", flow.suggestion.string()},
                 {"params_shadow", flow.shadow.string()},
                 {"effective_params", core::effective_config_path().string()},
                 {"evolution_report", evolution_report_path.string()},
                 {"param_learner_report", param_learner_path.string()},
                 {"training_quality_snapshot", quality_path.string()},
                 {"shadow_learner_summary", shadow_learner_path.string()},
                 {"live_learner_summary", live_learner_path.string()},
                 {"evolution_coordinator_state", files.state.string()},
                 {"evolution_coordinator_latest", files.latest.string()}}}};

  // The writes run in sequence and each failure throws, so a later file is not touched once an
  // earlier one could not be written.
  replace_file(files.state, summary);
  replace_file(files.latest, payload);
  // One line is added per build, including builds where the state did not change; the transitioned
  // field tells the two apart.
  if (!base::append_journal_text(files.history, base::dump_line(finite_for_file(summary)) + "\n"))
    throw std::runtime_error("cannot append to " + files.history.string());
  return payload;
}

// ---- operations ----

EvolutionCoordinator::EvolutionCoordinator(const std::optional<fs::path>& root, const std::string& tenant_id)
    : root_(root ? *root : core::get_app_dir()), tenant_id_(tenant_id.empty() ? "default" : tenant_id) {}

// Const for the object only: the builder behind it still writes the tenant's coordinator files.
Json EvolutionCoordinator::snapshot(const std::string& source, const Json& external_inputs) const {
  return build_evolution_coordinator_payload(root_, tenant_id_, source, external_inputs);
}

// The operation's result arrives as an argument, so the change is complete before the snapshot is
// taken and the snapshot shows the new situation. If the operation throws, no snapshot is built.
Json EvolutionCoordinator::rebuilt(const Json& files, const std::string& source) const {
  return Json{{"success", true}, {"files", files}, {"snapshot", snapshot(source)}};
}

Json EvolutionCoordinator::approve_to_shadow(const std::string& source) const {
  // The suffix records which operation caused the snapshot: the source "dashboard" appears there
  // as "dashboard:approve_to_shadow", while the parameter flow receives the plain source.
  return rebuilt(promote_suggestion_to_effective(std::nullopt, source), source + ":approve_to_shadow");
}

Json EvolutionCoordinator::complete_manual_review(const std::string& source) const {
  return rebuilt(complete_effective_review(source), source + ":complete_manual_review");
}

Json EvolutionCoordinator::reject_suggestion(const std::string& source) const {
  return rebuilt(reject_current_suggestion(source), source + ":reject_suggestion");
}

Json EvolutionCoordinator::rollback_candidate(const std::string& source, const std::string& reason) const {
  // An empty reason is replaced, so the rollback always carries a text saying why it happened.
  return rebuilt(rollback_effective_params(source, reason.empty() ? "coordinator_requested_rollback" : reason),
                 source + ":rollback_candidate");
}

Json EvolutionCoordinator::promote(const std::string& source) const {
  // One promotion of a tenant at a time, across processes: a second request
  // judges the mode the first one left, never the one both started from.
  const fs::path ops = coordinator_files(root_, tenant_id_).state.parent_path();
  // Held until the method returns, so the check, the mode change and the closing snapshot belong
  // to one promotion. The lock file lies in the tenant's own ops folder, so different tenants do
  // not wait for each other.
  base::FileLock lock(ops / "evolution_promote.lock");
  // Judged afresh under the lock instead of trusting an earlier snapshot. The refusals below
  // return this record so the caller can see what was missing.
  Json before = snapshot(source + ":pre_promote");
  if (!truthy_at(before["decision"], "canPromote"))
    return Json{{"success", false}, {"message", kNotReadyMessage}, {"snapshot", before}};
  const std::string current = get_promotion_mode(root_, tenant_id_);
  // The comparison is between a std::string and a C string, so it goes by content, not by pointer.
  // A mode absent from the order ends at the array's end and is refused, since it has no defined
  // successor.
  const auto* it =
      std::find_if(std::begin(kPromotionOrder), std::end(kPromotionOrder), [&](const char* m) { return current == m; });
  if (it == std::end(kPromotionOrder))
    return Json{{"success", false}, {"message", "未知推进模式: " + current}, {"snapshot", before}};
  if (std::next(it) == std::end(kPromotionOrder))
    return Json{{"success", false}, {"message", kLastModeMessage}, {"snapshot", before}};
  // Dereferencing the successor is valid only because the last mode has already returned above.
  const std::string next = *std::next(it);

  // The configuration as it was before the step, so an automatic rollback to
  // it restores the previous mode too.
  const Json created = create_config_snapshot(root_, tenant_id_, "evolution_promote:" + current + "->" + next);
  const std::string tag = base::json_text_or(created, "tag");
  // Stores the tag of the snapshot just taken, so it must follow create_config_snapshot and
  // precede the mode change. If it cannot be saved, the exception below leaves the mode as it was.
  const auto update = core::update_runtime_state(root_, tenant_id_, [&](Json& state, bool) {
    state["last_known_good_tag"] = tag;
    state["last_promotion_source"] = source;
    return true;
  });
  if (!update.saved) throw std::runtime_error("runtime state of tenant " + tenant_id_ + " could not be written");
  const Json promotion = set_promotion_mode(root_, tenant_id_, next);
  // The snapshot in the answer is built after the mode change, so its gates and target belong to
  // the new mode; created_snapshot holds the record of the configuration saved beforehand.
  return Json{{"success", true},
              {"promotion", promotion},
              {"snapshot", snapshot(source + ":promote")},
              {"created_snapshot", created}};
}

}  // namespace pelmora::evolution
