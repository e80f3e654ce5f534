// Instance health trackers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "risk/instance_health.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// The instance id is the strategy plus "#1", so default rows belong to the tracker that health_of
// builds.
Json closure(double pnl, std::string regime = "TRENDING", std::string strategy = "ema_macd") {
  return Json{{"instance_id", strategy + "#1"}, {"strategy_id", strategy}, {"pnl", pnl}, {"selection_regime", regime}};
}

std::vector<Json> closures(std::initializer_list<double> pnls) {
  std::vector<Json> rows;
  for (double p : pnls) rows.push_back(closure(p));
  return rows;
}

// Each call builds a new tracker, so no cached health carries over from an earlier call. An empty
// regime means there is no current one.
InstanceHealth health_of(const std::vector<Json>& rows, std::string_view regime = "") {
  InstancePerformanceTracker t("ema_macd#1", "ema_macd");
  t.ingest_recent_closures(rows);
  return t.compute_health(regime);
}

TEST(InstanceHealth, TwoTradesScoreNeutralAndTradeNormally) {
  testing::ClockGuard clock;
  // Two losses would be a win rate of 0, yet the scores stay at 50: a third trade is needed before
  // they move. The streak is counted all the same.
  InstanceHealth h = health_of(closures({-5, -3}));
  EXPECT_EQ(h.win_rate_score, 50.0);
  EXPECT_EQ(h.profit_factor_score, 50.0);
  EXPECT_EQ(h.recency_score, 50.0);
  EXPECT_EQ(h.suggested_action, "normal");
  EXPECT_EQ(h.suggested_scale, 1.0);
  EXPECT_EQ(h.loss_streak, 2);
  EXPECT_EQ(h.total_trades, 2);
}

TEST(InstanceHealth, LossStreaksOverruleTheScore) {
  testing::ClockGuard clock;
  // The streak is counted from the end of the list, where the newest row stands, so the three wins
  // in front do not break it.
  InstanceHealth five = health_of(closures({10, 10, 10, -1, -1, -1, -1, -1}));
  EXPECT_EQ(five.suggested_action, "shadow_only");
  EXPECT_EQ(five.suggested_scale, 0.0);
  InstanceHealth four = health_of(closures({10, 10, 10, -1, -1, -1, -1}));
  EXPECT_EQ(four.suggested_action, "rehabilitate");
  EXPECT_EQ(four.suggested_scale, 0.15);
}

TEST(InstanceHealth, ActionTable) {
  // The first two rows fix the order of the checks. A streak of 3 cuts the size despite two trades
  // and a score of 90, so streaks come first; a streak of 2 with two trades stays normal despite a
  // score of 5, so the small sample comes before the score. The others probe the score steps: 65
  // is still normal, 64.9 is not.
  struct Case {
    long long trades, streak;
    double score;
    const char* action;
    double scale;
  } cases[] = {
      {2, 3, 90, "reduce_size", 0.55}, {2, 2, 5, "normal", 1.0},       {10, 0, 65, "normal", 1.0},
      {10, 0, 64.9, "reduce_size", 0.75}, {10, 0, 49.9, "reduce_size", 0.55}, {10, 0, 34.9, "rehabilitate", 0.25},
      {10, 0, 19.9, "shadow_only", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    SuggestedAction a = suggest_instance_action(c.trades, c.streak, c.score);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.scale, c.scale);
  }
}

TEST(InstanceHealth, BestRegimeWeighsItsSample) {
  testing::ClockGuard clock;
  // The lone ranging win has a rate of 1.0 against 3 of 5 in TRENDING, so picking by bare win rate
  // would choose ranging.
  std::vector<Json> rows = {closure(5, "ranging")};
  for (double p : {5.0, 5.0, 5.0, -2.0, -2.0}) rows.push_back(closure(p, "TRENDING"));
  InstanceHealth h = health_of(rows);
  EXPECT_EQ(h.best_regime, "TRENDING");
  EXPECT_DOUBLE_EQ(h.best_regime_win_rate, 0.6);
  EXPECT_EQ(h.regime_fit_score, 50.0);  // no current regime
  EXPECT_EQ(h.current_regime_fitness, 0.5);
}

TEST(InstanceHealth, OneTradeInTheCurrentRegime) {
  testing::ClockGuard clock;
  // One win in the regime scores 40, below the neutral 50, while two wins score 90. The regime is
  // matched without regard to case.
  InstanceHealth h = health_of({closure(5, "RANGING"), closure(5, "TRENDING"), closure(5, "TRENDING")}, "ranging");
  EXPECT_EQ(h.regime_fit_score, 40.0);
  EXPECT_EQ(h.current_regime_fitness, 0.4);
  InstanceHealth two = health_of({closure(5, "TRENDING"), closure(5, "TRENDING")}, "trending");
  EXPECT_EQ(two.regime_fit_score, 90.0);
  EXPECT_DOUBLE_EQ(two.current_regime_fitness, 0.5);  // 1.0 x 0.2 + 0.3
}

TEST(InstanceHealth, HealthIsCachedForThirtySeconds) {
  testing::ClockGuard clock;
  InstancePerformanceTracker t("a#1", "a");
  t.ingest_recent_closures({closure(5, "RANGING", "a"), closure(5, "RANGING", "a")});
  InstanceHealth first = t.compute_health();
  EXPECT_EQ(first.regime_fit_score, 50.0);
  clock.clock().advance(29);
  // The cached result is returned although the regime asked for has changed: the cache goes by age
  // alone. At 31 seconds the two RANGING wins are scored.
  EXPECT_EQ(t.compute_health("RANGING").regime_fit_score, 50.0);
  clock.clock().advance(2);
  EXPECT_EQ(t.compute_health("RANGING").regime_fit_score, 90.0);
}

TEST(InstanceHealth, ScoreAndGradeOfAHealthyRecord) {
  testing::ClockGuard clock;
  // 3 trades, all wins: win rate 1.0 -> 100, pf >= 2 -> 100, streak 0 -> 100, fit 50, recency 90.
  InstanceHealth h = health_of(closures({4, 4, 4}));
  // The weights are 0.30, 0.25, 0.20, 0.15 and 0.10: the fit of 50 gives 7.5 and the recency of 90
  // gives 9, 91.5 in total.
  EXPECT_DOUBLE_EQ(h.score, 30 + 25 + 20 + 7.5 + 9);
  EXPECT_EQ(h.grade, "A");
  Json dict = h.to_dict();
  EXPECT_FALSE(dict.contains("recent_loss_diagnoses"));
  EXPECT_EQ(dict["score"], 91.5);
  EXPECT_EQ(dict.begin().key(), "instance_id");
}

TEST(InstanceHealth, EmptyStrategyIdCollectsClosuresWithoutOne) {
  testing::ClockGuard clock;
  InstancePerformanceTracker t("solo", "");
  // A missing strategy id and a blank one both match the empty id; the ema_macd row is left out.
  t.ingest_recent_closures({Json{{"pnl", 1}}, Json{{"pnl", -1}, {"strategy_id", " "}}, closure(3)});
  EXPECT_EQ(t.trade_count(), 2);
}

// Two instances of one strategy, one losing five in a row: the other keeps
// trading; a closure that names no instance counts for both.
TEST(InstanceHealth, OneInstancesStreakNeverShadowsItsSibling) {
  testing::ClockGuard clock;
  std::vector<Json> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(closure(-1));  // ema_macd#1
  Json sibling_win = closure(4);
  sibling_win["instance_id"] = "ema_macd#2";
  rows.push_back(sibling_win);
  rows.push_back(Json{{"strategy_id", "ema_macd"}, {"pnl", 2}});  // no instance named
  InstancePerformanceTracker first("ema_macd#1", "ema_macd"), second("ema_macd#2", "ema_macd");
  first.ingest_recent_closures(rows);
  second.ingest_recent_closures(rows);
  // Five own losses and the unnamed row make 6; the sibling has its own win and the same unnamed
  // row.
  EXPECT_EQ(first.trade_count(), 6);
  EXPECT_EQ(second.trade_count(), 2);
  EXPECT_EQ(second.compute_health("").suggested_action, "normal");
  rows.pop_back();  // the first's streak now ends its list
  first.ingest_recent_closures(rows);
  EXPECT_EQ(first.compute_health("").suggested_action, "shadow_only");
}

// Codes are joined with "|". A confidence of 0 does not count as low, and an UNKNOWN failure mode
// adds no code. The last two rows differ only in selection_regime: present but empty, it still
// keeps market_structure from being used.
TEST(InstanceHealth, LossDiagnosisCodes) {
  struct Case {
    Json row;
    const char* want;
  } cases[] = {
      {Json{{"pnl", -1}, {"execution_advice", "BLOCK_COUNTER_TREND"}, {"failure_mode", "stop_hunt"}},
       "IGNORED_EXECUTION_ADVICE|PATTERN_FAILURE:STOP_HUNT"},
      {Json{{"pnl", -1}, {"entry_confidence", 0.3}, {"counter_trend_risk", "high"}, {"selection_regime", "ranging"}},
       "LOW_CONFIDENCE_ENTRY|OVERTRADING_HIGH_RISK|REGIME_MISMATCH"},
      {Json{{"pnl", -1}, {"entry_confidence", 0}, {"failure_mode", "UNKNOWN"}}, "NORMAL_LOSS"},
      {Json{{"pnl", -1}, {"market_structure", "UNCERTAIN"}}, "REGIME_MISMATCH"},
      {Json{{"pnl", -1}, {"selection_regime", ""}, {"market_structure", "UNCERTAIN"}}, "NORMAL_LOSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(classify_instance_loss(c.row), c.want);
  }
}

TEST(InstanceHealth, IsoTimesOfClosuresBecomeEpochSeconds) {
  testing::ClockGuard clock;
  InstancePerformanceTracker t("a#1", "a");
  std::vector<Json> rows = {
      Json{{"strategy_id", "a"}, {"pnl", -1}, {"ts", "2027-01-15T08:00:00Z"}},
      Json{{"strategy_id", "a"}, {"pnl", -1}, {"ts", "2027-01-15T16:00:00+08:00"}},
      Json{{"strategy_id", "a"}, {"pnl", -1}, {"ts", "not a time"}},
      Json{{"strategy_id", "a"}, {"pnl", -1}, {"ts", 1800000000.7}},
      Json{{"strategy_id", "a"}, {"pnl", -1}, {"ts", 1e300}},
  };
  // The first two times are one instant written in two zones. The fraction of a numeric time is
  // cut off; unreadable text and 1e300, too large for a 64-bit integer, both become 0.
  t.ingest_recent_closures(rows);
  ASSERT_EQ(t.loss_diagnoses().size(), 5u);
  EXPECT_EQ(t.loss_diagnoses()[0].ts, 1800000000);
  EXPECT_EQ(t.loss_diagnoses()[1].ts, 1800000000);
  EXPECT_EQ(t.loss_diagnoses()[2].ts, 0);
  EXPECT_EQ(t.loss_diagnoses()[3].ts, 1800000000);
  EXPECT_EQ(t.loss_diagnoses()[4].ts, 0);
  EXPECT_EQ(t.compute_health().primary_loss_pattern, "NORMAL_LOSS");
  EXPECT_EQ(t.compute_health().recent_loss_diagnoses.size(), 5u);
}

TEST(InstanceHealth, ShadowTradesLiftAPenalty) {
  testing::ClockGuard clock;
  InstancePerformanceTracker t("a#1", "a");
  // Without a penalty there is nothing to work off, so the check passes at once.
  EXPECT_TRUE(t.check_rehabilitation());
  t.apply_penalty("shadow");
  EXPECT_TRUE(t.is_penalized());
  for (double p : {-1.0, -1.0, -1.0}) t.record_shadow_trade(p);
  EXPECT_DOUBLE_EQ(t.compute_health().rehabilitation_progress, 0.3);  // 3/5 halved: no shadow win
  EXPECT_FALSE(t.check_rehabilitation());
  // Five shadow trades are now enough in number, but 2 wins are too few, so the penalty stays.
  for (double p : {1.0, 1.0}) t.record_shadow_trade(p);
  EXPECT_FALSE(t.check_rehabilitation());  // 2 of 5
  EXPECT_TRUE(t.is_penalized());
  t.apply_penalty("shadow");
  for (double p : {1.0, 1.0, 1.0, -1.0, -1.0}) t.record_shadow_trade(p);
  // The check is no plain query: when it passes, it also lifts the penalty, as the next line
  // shows.
  EXPECT_TRUE(t.check_rehabilitation());  // 3 of 5
  EXPECT_FALSE(t.is_penalized());
}

TEST(InstanceHealth, AnEmptyIngestKeepsTheFitnessOfBefore) {
  testing::ClockGuard clock;
  InstancePerformanceTracker t("a#1", "a");
  t.ingest_recent_closures({closure(-2, "TRENDING", "a")});
  // This tracker drops the row of strategy b, so the ingest leaves it no trades. The trade list is
  // replaced, but fitness and diagnoses stay from the first ingest, so they need not agree with
  // trade_count.
  t.ingest_recent_closures({closure(-2, "TRENDING", "b")});
  EXPECT_EQ(t.trade_count(), 0);
  EXPECT_EQ(t.regime_fitness().at("TRENDING").total, 1);
  EXPECT_EQ(t.loss_diagnoses().size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
