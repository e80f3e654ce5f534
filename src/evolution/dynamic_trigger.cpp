/*
 * Decides how far the evolution loop may go next: freeze, repair, train, suggest, approve or keep
 * collecting. It first sets entry thresholds that tighten with runtime risk, unstable execution
 * and cautious governance, then tests the observed metrics against them, and last blends the same
 * metrics into a trigger score from 0 to 1. Readiness flags combine both results, and a fixed
 * order of precedence picks one recommended action. The decision keeps no state between calls:
 * everything comes from the inputs and goes out in the returned map.
 */
#include "evolution/dynamic_trigger.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/text.hpp"

namespace pelmora::evolution {

namespace {

// A number of a map: missing, null or not convertible counts as 0.
double trigger_num(const Json& m, const char* key) {
  return base::json_to_number(base::json_at(m, key), true).value_or(0.0);
}
// Truncates toward zero, so 12.9 counts as 12. NaN and infinity become 0, because converting them
// to an integer is undefined.
long long trigger_int(const Json& m, const char* key) {
  const double v = trigger_num(m, key);
  return std::isfinite(v) ? static_cast<long long>(v) : 0;
}
// A number as our texts print it (70.0, 15.5).
std::string trigger_text(double v) { return base::json_text(Json(v)); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Compares exact upper-case words, so callers must pass an upper-cased status, as the evaluation
// does through json_upper_or.
bool governance_caution_status(const std::string& status) {
  return status == "STOP" || status == "FREEZE" || status == "BLOCKED" || status == "ROLLBACK";
}

}  // namespace

bool runtime_risk_elevated(const Json& runtime_state) {
  return std::fabs(trigger_num(runtime_state, "intraday_drawdown_pct")) >= 2.0 ||
         std::fabs(trigger_num(runtime_state, "daily_loss_pct")) >= 1.5 || trigger_num(runtime_state, "consecutive_losses") >= 3;
}

// The limits 20, 10 and 15 appear again in the evaluation's repair reasons and penalties; change
// them together or the thresholds and the reasons will disagree.
bool execution_instability(const Json& exec_stats, const Json& ledger_stats) {
  return trigger_num(exec_stats, "exec_reject_rate_pct") >= 20.0 || trigger_num(exec_stats, "exec_timeout_rate_pct") >= 10.0 ||
         trigger_num(ledger_stats, "decision_error_rate_pct_1h") >= 15.0;
}

// Bootstrap mode covers a start without usable trades, where the normal minimums could not be met.
// Outside it the minimums start at a base and rise with each condition found.
Json evaluate_dynamic_trigger_thresholds(const DynamicTriggerInputs& in) {
  const Json& q = in.quality_context;
  const long long usable = trigger_int(q, "usable_trade_count");
  const double coverage = trigger_num(q, "closure_coverage_pct");
  const double natural = trigger_num(q, "natural_closed_ratio_pct");
  const long long anomalies = trigger_int(q, "critical_anomalies");
  const bool gate_ready = base::json_truthy(base::json_at(q, "ready_for_training"));
  std::vector<std::string> blocked;
  // A value that is not an array is ignored, which leaves the list empty.
  if (const Json& b = base::json_at(q, "blocked_reasons"); b.is_array())
    for (const auto& r : b) blocked.push_back(base::json_text(r));
  const double score = trigger_num(in.candidate_value, "candidate_score");
  const std::string gov_status = base::json_upper_or(in.auto_governance, "status", "NOOP");
  const std::string gov_next = base::json_upper_or(in.auto_governance, "next_action", "NONE");
  const Json& rs = in.runtime_state;
  const double intraday = std::fabs(trigger_num(rs, "intraday_drawdown_pct"));
  const double daily = std::fabs(trigger_num(rs, "daily_loss_pct"));
  const double reject = trigger_num(in.exec_stats, "exec_reject_rate_pct");
  const double timeout = trigger_num(in.exec_stats, "exec_timeout_rate_pct");
  const double errors = trigger_num(in.ledger_stats, "decision_error_rate_pct_1h");
  // An absent all_passed counts as passed, so the goal gates can freeze the loop only when they
  // were actually reported.
  const Json* all_passed = base::json_find(in.goal_gates, "all_passed");
  const bool goals_ok = all_passed ? base::json_truthy(*all_passed) : true;

  const bool risk = runtime_risk_elevated(rs);
  const bool unstable = execution_instability(in.exec_stats, in.ledger_stats);
  // A next action of FREEZE or ROLLBACK raises the thresholds here, but the score penalty further
  // down looks at the status alone.
  const bool caution = governance_caution_status(gov_status) || gov_next == "FREEZE" || gov_next == "ROLLBACK";
  // An absent trade count reads as 0 and so also leads here. Elevated risk rules bootstrap out,
  // and the full minimums then apply even with no trades.
  const bool bootstrap = usable == 0 && !risk;

  Json adjustments = Json::array();
  long long min_trades = bootstrap ? 0 : 10;
  double min_cov = bootstrap ? 0.0 : 20.0, min_nat = bootstrap ? 0.0 : 40.0, min_score = bootstrap ? 0.15 : 0.3;
  long long max_anom = 1;
  if (bootstrap) {
    adjustments.push_back("bootstrap_mode_zero_trades");
  } else {
    // The three conditions add up. With all of them the minimums become 10+10+8+5 = 33 trades, 40
    // coverage, 50 natural ratio and a score of 0.5, with no critical anomaly allowed.
    if (risk) {
      min_trades += 10, min_cov += 10.0, min_nat += 10.0, min_score += 0.1, max_anom = 0;
      adjustments.push_back("runtime_risk_elevated");
    }
    if (unstable) {
      min_trades += 8, min_cov += 5.0, min_score += 0.05;
      adjustments.push_back("execution_instability_detected");
    }
    if (caution) {
      min_trades += 5, min_cov += 5.0, min_score += 0.05;
      adjustments.push_back("governance_caution_mode");
    }
    // A large sample with good coverage and no anomalies earns a lower score bar, for example 0.3
    // down to 0.25.
    if (usable >= 60 && coverage >= 60.0 && anomalies == 0) {
      min_score = std::max(0.2, min_score - 0.05);
      adjustments.push_back("high_quality_sample_credit");
    }
  }
  if (bootstrap) {
    min_trades = 0, min_cov = 0.0, min_nat = 0.0;
    min_score = base::round_half_even(std::clamp(min_score, 0.1, 0.75), 2);
  } else {
    // The lower bounds keep the credit from going under the floor. Rounding removes residue from
    // the decimal sums, so the comparisons below and the printed texts use the same values.
    min_trades = std::clamp<long long>(min_trades, 10, 40);
    min_cov = base::round_half_even(std::clamp(min_cov, 20.0, 60.0), 1);
    min_nat = base::round_half_even(std::clamp(min_nat, 40.0, 80.0), 1);
    min_score = base::round_half_even(std::clamp(min_score, 0.25, 0.75), 2);
  }

  // Freeze reasons are kept apart from blockers because a single one rules out training,
  // suggestion, approval and repair alike.
  Json freeze = Json::array();
  if (base::json_truthy(base::json_at(rs, "kill_switch"))) {
    const std::string why = base::json_text_or(rs, "kill_switch_reason");
    freeze.push_back(why.empty() ? std::string("kill_switch_active") : why);
  }
  if (!goals_ok) freeze.push_back("goal_gates_failed");

  Json blockers = Json::array(), support = Json::array();
  std::set<std::string> repair;
  // Bootstrap turns a closed quality gate from a blocker into a supportive note. It does not open
  // the gate: the training flag below still requires gate_ready.
  if (!gate_ready && !bootstrap) {
    if (blocked.empty()) blockers.push_back("quality_gate_blocked");
    for (const auto& r : blocked) blockers.push_back("quality_gate:" + r);
  } else if (!gate_ready) {
    support.push_back("bootstrap_skip_quality_gate");
  }
  // Each metric check leaves one entry, either a blocker or a supportive signal. Seven trades
  // against ten give "trade_count:7<10", twelve give "trade_count_ok:12>=10".
  const std::string u = std::to_string(usable), mt = std::to_string(min_trades);
  (usable < min_trades ? blockers : support)
      .push_back(usable < min_trades ? "trade_count:" + u + "<" + mt : "trade_count_ok:" + u + ">=" + mt);
  (coverage < min_cov ? blockers : support)
      .push_back(coverage < min_cov ? "closure_coverage:" + trigger_text(coverage) + "<" + trigger_text(min_cov)
                                    : "closure_coverage_ok:" + trigger_text(coverage) + ">=" + trigger_text(min_cov));
  (natural < min_nat ? blockers : support)
      .push_back(natural < min_nat ? "natural_ratio:" + trigger_text(natural) + "<" + trigger_text(min_nat)
                                   : "natural_ratio_ok:" + trigger_text(natural) + ">=" + trigger_text(min_nat));
  // Unlike a shortfall in trades or coverage, too many anomalies also count as a repair reason,
  // since more data would not remove them.
  if (anomalies > max_anom) {
    blockers.push_back("critical_anomalies:" + std::to_string(anomalies) + ">" + std::to_string(max_anom));
    repair.insert("critical_anomalies_above_dynamic_limit");
  } else {
    support.push_back("critical_anomalies_ok:" + std::to_string(anomalies) + "<=" + std::to_string(max_anom));
  }
  (score < min_score ? blockers : support)
      .push_back(score < min_score ? "candidate_score:" + trigger_text(score) + "<" + trigger_text(min_score)
                                   : "candidate_score_ok:" + trigger_text(score) + ">=" + trigger_text(min_score));
  if (reject >= 20.0) repair.insert("exec_reject_rate_high");
  if (timeout >= 10.0) repair.insert("exec_timeout_rate_high");
  if (errors >= 15.0) repair.insert("decision_error_rate_high");
  // Added even when the gate is ready, so a leftover reason still asks for repair. The set drops
  // repeated reasons.
  if (!bootstrap)
    for (const auto& r : blocked) repair.insert("quality_gate:" + r);

  // The divisors have floors because bootstrap sets its minimums to 0. With zero trades this part
  // is 0/1 = 0, so a bootstrap score cannot exceed 0.7.
  const double c_sample = clamp01(static_cast<double>(usable) / static_cast<double>(std::max<long long>(min_trades, 1)));
  const double c_cov = clamp01(coverage / std::max(min_cov, 1.0));
  const double c_nat = clamp01(natural / std::max(min_nat, 1.0));
  const double c_score = clamp01(score / std::max(min_score, 0.01));
  const double c_anom = anomalies <= max_anom ? 1.0 : 0.0;
  // Penalties add up to 0.63 at most. Consecutive losses alone raise the thresholds but subtract
  // nothing here.
  double penalty = 0.0;
  if (intraday >= 2.0 || daily >= 1.5) penalty += 0.15;
  if (reject >= 20.0 || timeout >= 10.0) penalty += 0.1;
  if (errors >= 15.0) penalty += 0.08;
  if (governance_caution_status(gov_status)) penalty += 0.1;
  if (!goals_ok) penalty += 0.2;
  // The weights sum to 1. Half the required coverage and half the required score, with the rest
  // met, give 0.3 + 0.125 + 0.15 + 0.1 + 0.1 = 0.775, a high band; failed goal gates lower that to
  // 0.575, a medium one.
  const double trigger =
      base::round_half_even(clamp01(0.3 * c_sample + 0.25 * c_cov + 0.15 * c_nat + 0.2 * c_score + 0.1 * c_anom - penalty), 3);
  const char* band = trigger >= 0.75 ? "high" : trigger >= 0.5 ? "medium" : "low";

  const bool no_freeze = freeze.empty();
  // The candidate score is left out on purpose of this test: training may start without it, and
  // only approval requires it.
  const bool evidence = usable >= min_trades && coverage >= min_cov && natural >= min_nat && anomalies <= max_anom;
  const bool training = evidence && gate_ready && no_freeze;
  const bool approval = training && score >= min_score && trigger >= 0.55;
  // Suggestion and training exclude each other through has_training_output: training comes first,
  // and its output then allows a suggestion if none exists or is in effect.
  const bool suggestion =
      training && in.has_training_output && !in.suggestion_exists && !in.effective_exists && trigger >= 0.55;
  const bool run_training = training && !in.has_training_output && trigger >= 0.6;
  const bool repair_required = !repair.empty() && no_freeze;
  // Can be true together with run_training or suggestion, so the flag alone does not name the next
  // step.
  const bool more = no_freeze && !repair_required && !approval;
  // The first match wins, so freezing comes before repair and repair before any progress. The
  // default stays when approval is ready but there is nothing to act on, for example with training
  // output present, a change already in effect and no suggestion.
  std::string next = "wait_for_manual_review";
  if (!no_freeze) next = "freeze_and_monitor";
  else if (repair_required) next = "repair_blockers";
  else if (run_training) next = "run_offline_training";
  else if (suggestion) next = "generate_suggestion";
  else if (approval && in.suggestion_exists) next = "approve_to_shadow";
  else if (more) next = "collect_more_evidence";

  Json repair_list = Json::array();
  for (const auto& r : repair) repair_list.push_back(r);
  // The thresholds reported are the adjusted, rounded ones used in the checks, and drawdown and
  // daily loss appear as magnitudes, so the decision can be retraced from this map.
  return Json{{"dynamicThresholds",
               {{"minTrades", min_trades},
                {"minClosureCoveragePct", min_cov},
                {"minNaturalClosedRatioPct", min_nat},
                {"minCandidateScore", min_score},
                {"maxCriticalAnomalies", max_anom}}},
              {"observedMetrics",
               {{"usableTradeCount", usable},
                {"closureCoveragePct", coverage},
                {"naturalClosedRatioPct", natural},
                {"criticalAnomalies", anomalies},
                {"candidateScore", score},
                {"intradayDrawdownPct", intraday},
                {"dailyLossPct", daily},
                {"consecutiveLosses", trigger_int(rs, "consecutive_losses")},
                {"execRejectRatePct", reject},
                {"execTimeoutRatePct", timeout},
                {"decisionErrorRatePct1h", errors}}},
              {"adjustments", adjustments},
              {"blockers", blockers},
              {"supportiveSignals", support},
              {"repairReasons", repair_list},
              {"freezeReasons", freeze},
              {"triggerScore", trigger},
              {"confidenceBand", band},
              {"evidenceReady", evidence},
              {"trainingTriggerReady", training},
              {"runTrainingReady", run_training},
              {"suggestionTriggerReady", suggestion},
              {"approvalTriggerReady", approval},
              {"repairRequired", repair_required},
              {"collectMoreEvidence", more},
              {"recommendedNextAction", next},
              {"hasTrainingOutput", in.has_training_output}};
}

}  // namespace pelmora::evolution
