#pragma once
// Trigger thresholds that tighten or relax with circumstances: from the
// training-quality evidence, the candidate's value score, the governance
// snapshot, the runtime risk and the execution health, the thresholds a
// training, a parameter suggestion and an approval need, whether each is
// ready, a 0..1 trigger score and the recommended next step. Pure: reads no
// file and changes nothing. The record's keys are camelCase because the
// dashboard shows it as it is.

#include "base/json.hpp"

namespace pelmora::evolution {

struct DynamicTriggerInputs {
  Json quality_context = Json::object();  // usable_trade_count, closure_coverage_pct, ...
  Json candidate_value = Json::object();  // candidate_score
  Json auto_governance = Json::object();  // the governance snapshot: status, next_action
  Json runtime_state = Json::object();    // intraday_drawdown_pct, daily_loss_pct, consecutive_losses, kill_switch...
  Json exec_stats = Json::object();       // exec_reject_rate_pct, exec_timeout_rate_pct
  Json ledger_stats = Json::object();     // decision_error_rate_pct_1h
  Json goal_gates = Json::object();       // all_passed (default true)
  bool has_training_output = false;
  bool suggestion_exists = false;
  bool effective_exists = false;
};

// Runtime risk elevated: |intraday drawdown| >= 2.0 %, |daily loss| >= 1.5 %
// or 3 consecutive losses.
bool runtime_risk_elevated(const Json& runtime_state);
// Reject rate >= 20.0 %, timeout rate >= 10.0 % or decision errors in the
// last hour >= 15.0 %.
bool execution_instability(const Json& exec_stats, const Json& ledger_stats);

// The dynamic trigger record (dynamicThresholds, observedMetrics,
// adjustments, blockers, supportiveSignals, repairReasons, freezeReasons,
// triggerScore, confidenceBand, the readiness flags, recommendedNextAction,
// hasTrainingOutput).
Json evaluate_dynamic_trigger_thresholds(const DynamicTriggerInputs& in);

}  // namespace pelmora::evolution
