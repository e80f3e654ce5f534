// The dynamic trigger thresholds: bootstrap, the tightening steps and their
// bounds, blockers, freeze and repair reasons, and the recommended step.
#include "evolution/dynamic_trigger.hpp"

#include <gtest/gtest.h>

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Builds a quality context whose blocked_reasons list is empty, so a blocker that shows up in
// these rows comes from comparing numbers and not from a listed gate reason.
Json quality(long long usable, double cov, double nat, long long anomalies, bool ready) {
  return Json{{"usable_trade_count", usable},    {"closure_coverage_pct", cov}, {"natural_closed_ratio_pct", nat},
              {"critical_anomalies", anomalies}, {"ready_for_training", ready}, {"blocked_reasons", Json::array()}};
}

// Runs each input through the evaluator and compares thresholds, adjustments, next step and band
// in one table; the blockers, reasons and scores of boot, tight and frozen follow separately
// below.
TEST(DynamicTriggerTest, ThresholdsAndNextStepTable) {
  struct Case {
    const char* what;
    DynamicTriggerInputs in;
    Json thresholds;  // minTrades, minCoverage, minNatural, minScore, maxAnomalies
    Json adjustments;
    const char* next;
    const char* band;
  };
  DynamicTriggerInputs boot;
  boot.quality_context = quality(0, 0, 0, 0, false);
  // Drawdown, reject rate and governance each contribute one adjustment. Compared with the
  // non-bootstrap row in EdgeRows, the expected minimums rise from 20 to 33 trades, from 30 to 40
  // % coverage and from 0.4 to 0.5 score.
  DynamicTriggerInputs tight;
  tight.quality_context = quality(30, 50, 60, 0, true);
  tight.candidate_value = {{"candidate_score", 0.6}};
  tight.runtime_state = {{"intraday_drawdown_pct", -2.5}};
  tight.exec_stats = {{"exec_reject_rate_pct", 25}};
  // The caution adjustment is expected although the status is noop; freeze is given only as the
  // next action.
  tight.auto_governance = {{"status", "noop"}, {"next_action", "freeze"}};
  DynamicTriggerInputs good;
  good.quality_context = quality(80, 70, 90, 0, true);
  good.candidate_value = {{"candidate_score", 0.3}};
  // Copies good once it is filled in. With training output and a suggestion both present, the next
  // step moves from run_offline_training to approve_to_shadow.
  DynamicTriggerInputs approve = good;
  approve.has_training_output = true;
  approve.suggestion_exists = true;
  // Expects the same thresholds and band as good, so a freeze changes the next step but leaves the
  // limits alone.
  DynamicTriggerInputs frozen = good;
  frozen.runtime_state = {{"kill_switch", true}};
  frozen.goal_gates = {{"all_passed", false}};
  // Copied from good, not from approve, so suggestion_exists keeps its default and the step before
  // approval is the one expected.
  DynamicTriggerInputs suggest = good;
  suggest.has_training_output = true;

  const std::vector<Case> cases = {
      {"bootstrap", boot, Json::array({0, 0.0, 0.0, 0.15, 1}), Json::array({"bootstrap_mode_zero_trades"}),
       "collect_more_evidence", "low"},
      {"risk, instability and caution", tight, Json::array({33, 40.0, 50.0, 0.5, 0}),
       Json::array({"runtime_risk_elevated", "execution_instability_detected", "governance_caution_mode"}),
       "repair_blockers", "medium"},
      {"high-quality sample", good, Json::array({10, 20.0, 40.0, 0.25, 1}), Json::array({"high_quality_sample_credit"}),
       "run_offline_training", "high"},
      {"approval with a suggestion", approve, Json::array({10, 20.0, 40.0, 0.25, 1}),
       Json::array({"high_quality_sample_credit"}), "approve_to_shadow", "high"},
      {"training output, no suggestion", suggest, Json::array({10, 20.0, 40.0, 0.25, 1}),
       Json::array({"high_quality_sample_credit"}), "generate_suggestion", "high"},
      {"frozen", frozen, Json::array({10, 20.0, 40.0, 0.25, 1}), Json::array({"high_quality_sample_credit"}),
       "freeze_and_monitor", "high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = evaluate_dynamic_trigger_thresholds(c.in);
    const Json& t = r["dynamicThresholds"];
    // Packs the five limits in the order of the thresholds column, so one failure prints the whole
    // set.
    EXPECT_EQ(Json::array({t["minTrades"], t["minClosureCoveragePct"], t["minNaturalClosedRatioPct"],
                           t["minCandidateScore"], t["maxCriticalAnomalies"]}),
              c.thresholds);
    EXPECT_EQ(r["adjustments"], c.adjustments);
    EXPECT_EQ(r["recommendedNextAction"], c.next);
    EXPECT_EQ(r["confidenceBand"], c.band);
  }

  const Json b = evaluate_dynamic_trigger_thresholds(boot);
  EXPECT_EQ(b["supportiveSignals"][0], "bootstrap_skip_quality_gate");
  EXPECT_FALSE(b["trainingTriggerReady"].get<bool>());  // the quality gate still decides
  const Json t = evaluate_dynamic_trigger_thresholds(tight);
  // Trade count is the only blocker: 50 % coverage meets 40, a ratio of 60 meets 50, a score of
  // 0.6 meets 0.5 and there are no anomalies.
  EXPECT_EQ(t["blockers"], Json::array({"trade_count:30<33"}));
  EXPECT_EQ(t["repairReasons"], Json::array({"exec_reject_rate_high"}));
  EXPECT_EQ(t["supportiveSignals"][0], "closure_coverage_ok:50.0>=40.0");
  // 0.3*30/33 + 0.25 + 0.15 + 0.2 + 0.1 - 0.15 - 0.1
  EXPECT_DOUBLE_EQ(t["triggerScore"].get<double>(), 0.723);
  const Json f = evaluate_dynamic_trigger_thresholds(frozen);
  EXPECT_EQ(f["freezeReasons"], Json::array({"kill_switch_active", "goal_gates_failed"}));
  // With the weights listed for tight, full parts add up to 0.3 + 0.25 + 0.15 + 0.2 + 0.1 = 1.0;
  // the frozen input ends 0.2 below that.
  EXPECT_DOUBLE_EQ(f["triggerScore"].get<double>(), 0.8);
  // A high score does not open training while freeze reasons are present.
  EXPECT_FALSE(f["trainingTriggerReady"].get<bool>());
}

TEST(DynamicTriggerTest, BlockedGateAndBadNumbers) {
  DynamicTriggerInputs in;
  // Text stands where numbers are expected, and the natural ratio and the ready flag are left out.
  // The evaluator has to return a result rather than throw, with "n/a" read as 0.0.
  in.quality_context = {{"usable_trade_count", "12"},
                        {"closure_coverage_pct", "n/a"},
                        {"critical_anomalies", 2},
                        {"blocked_reasons", Json::array({"too_few_closures"})}};
  const Json r = evaluate_dynamic_trigger_thresholds(in);
  EXPECT_EQ(r["blockers"][0], "quality_gate:too_few_closures");
  EXPECT_EQ(r["observedMetrics"]["closureCoveragePct"], 0.0);
  // Two anomalies exceed the limit, and the gate's own reason follows with the same prefix it
  // carries among the blockers.
  EXPECT_EQ(r["repairReasons"],
            Json::array({"critical_anomalies_above_dynamic_limit", "quality_gate:too_few_closures"}));
  EXPECT_EQ(r["recommendedNextAction"], "repair_blockers");
}

TEST(DynamicTriggerTest, EdgeRows) {
  struct Case {
    const char* what;
    DynamicTriggerInputs in;
    Json thresholds;  // minTrades, minCoverage, minNatural, minScore, maxAnomalies
    double score;
    bool repair_required;
    const char* next;
  };
  // Has the zero trade count of bootstrap, but three consecutive losses keep the normal minimums
  // in force.
  DynamicTriggerInputs losses;
  losses.quality_context = quality(0, 0, 0, 0, true);
  losses.runtime_state = {{"consecutive_losses", 3}};
  DynamicTriggerInputs thin;  // 1 % counts in full: divided by a minimum of 1
  // Coverage gives 0.25, the ratio 0.15 and the absence of anomalies 0.1, which makes the expected
  // 0.5; trades and candidate add nothing.
  thin.quality_context = quality(0, 1.0, 1.0, 0, false);
  DynamicTriggerInputs stopped;
  stopped.quality_context = quality(0, 0, 0, 0, false);
  stopped.runtime_state = {{"kill_switch", true}, {"kill_switch_reason", ""}};
  stopped.exec_stats = {{"exec_reject_rate_pct", 30}};
  const std::vector<Case> cases = {
      // only the anomaly part (0.1); no penalty for losses alone
      {"no trades but three losses: not bootstrap", losses, Json::array({20, 30.0, 50.0, 0.4, 0}), 0.1, false,
       "collect_more_evidence"},
      {"bootstrap, 1 % coverage and ratio", thin, Json::array({0, 0.0, 0.0, 0.15, 1}), 0.5, false,
       "collect_more_evidence"},
      // 0.1 (anomaly part) - 0.1 (reject rate)
      {"kill switch without a reason", stopped, Json::array({0, 0.0, 0.0, 0.15, 1}), 0.0, false, "freeze_and_monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = evaluate_dynamic_trigger_thresholds(c.in);
    const Json& t = r["dynamicThresholds"];
    EXPECT_EQ(Json::array({t["minTrades"], t["minClosureCoveragePct"], t["minNaturalClosedRatioPct"],
                           t["minCandidateScore"], t["maxCriticalAnomalies"]}),
              c.thresholds);
    // The comparison allows only four units in the last place, which around 0.0 is practically
    // nothing, so the row 0.1 - 0.1 has to come out as zero.
    EXPECT_DOUBLE_EQ(r["triggerScore"].get<double>(), c.score);
    EXPECT_EQ(r["repairRequired"], c.repair_required);
    EXPECT_EQ(r["recommendedNextAction"], c.next);
  }
  const Json s = evaluate_dynamic_trigger_thresholds(stopped);
  EXPECT_EQ(s["freezeReasons"], Json::array({"kill_switch_active"}));
  // The reject rate is still listed as a repair reason although the table expects repairRequired
  // to be false and the step to be freeze_and_monitor: freezing takes precedence over repair.
  EXPECT_EQ(s["repairReasons"], Json::array({"exec_reject_rate_high"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
