// Position-size tiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/app_paths.hpp"
#include "risk/position_tier.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

struct PositionTierTest : ::testing::Test {
  testing::AppDirFixture app;
  testing::ClockGuard clock;

  void params(const Json& p) { testing::write_file(core::get_config_dir() / "risk_governor_rules.json", p.dump()); }
  // The last value is the newest close: the recovery tests count their streak from the end of this
  // list.
  static Json rows(std::initializer_list<double> pnls, const std::string& strategy = "ema_macd") {
    Json list = Json::array();
    for (double p : pnls) list.push_back(Json{{"pnl", p}, {"strategy_id", strategy}});
    return Json{{"recent_closures", list}};
  }
  // Fills the fields that most rules look at and leaves the rest of the context at its defaults,
  // so that a test switches on one condition at a time.
  static PositionTierContext ctx(std::string current, std::string regime, Json state,
                                 std::string strategy = "ema_macd") {
    PositionTierContext c;
    c.strategy_id = std::move(strategy);
    c.current_tier = std::move(current);
    c.regime = std::move(regime);
    c.runtime_state = std::move(state);
    return c;
  }
};

TEST_F(PositionTierTest, HardBlocksComeFirst) {
  PositionTierContext c = ctx("NORMAL", "EXTREME", rows({1, 1, 1}));
  // Both hard blocks are set, on top of an EXTREME regime. The macro block is reported by itself,
  // and the circuit appears once the macro flag is cleared.
  c.macro_blocked = c.circuit_open = true;
  PositionTierDecision d = evaluate_position_tier(c);
  EXPECT_EQ(d.tier, "BLOCKED");
  EXPECT_EQ(d.reason_code, "MACRO_BLOCKED");
  EXPECT_EQ(d.target_lots, 0.0);
  EXPECT_EQ(d.active_rules, std::vector<std::string>{"macro_blocked"});
  // A hard block lists no recovery conditions, unlike the survival tier.
  EXPECT_TRUE(d.recovery_needed.empty());
  c.macro_blocked = false;
  EXPECT_EQ(evaluate_position_tier(c).reason_code, "CIRCUIT_OPEN");
}

TEST_F(PositionTierTest, DesiredTierRules) {
  struct Case {
    const char* name;
    PositionTierContext c;
    const char* tier;
    const char* code;
    std::vector<std::string> rules;
  };
  // Three wins keep the warm-up and win-rate rules quiet, so the field set on the next line is
  // what decides.
  PositionTierContext streak = ctx("NORMAL", "WEAK_TREND", rows({1, 1, 1}));
  streak.consecutive_losses = 3;
  PositionTierContext daily = ctx("NORMAL", "WEAK_TREND", rows({1, 1, 1}));
  daily.daily_realized_loss_pct = 3.0;
  PositionTierContext floating = ctx("NORMAL", "WEAK_TREND", rows({1, 1, 1}));
  floating.floating_pnl_pct = -50.0;
  // Two rows need arithmetic. Low win rate: 2 wins against 3 losses with the zero left out is 2/5
  // = 0.4000. Breakeven rows: 1 win and 1 loss is 0.5, which passes, whereas counting the zeros
  // would give 1/5. In the recent-loss row, the last three closes hold two losses.
  std::vector<Case> cases = {
      {"extreme", ctx("NORMAL", "extreme", rows({1, 1, 1})), "SURVIVAL", "EXTREME_REGIME", {"regime:EXTREME"}},
      {"streak", streak, "SURVIVAL", "LOSS_STREAK_SURVIVAL", {"consecutive_losses:3"}},
      {"daily loss", daily, "SURVIVAL", "DAILY_LOSS_SURVIVAL", {"daily_realized_loss_pct:3.0000"}},
      {"recent losses", ctx("NORMAL", "WEAK_TREND", rows({1, -1, 1, -1})), "DEFENSIVE", "RECENT_LOSS_DEFENSIVE",
       {"recent_loss_count:2"}},
      {"no closures", ctx("NORMAL", "WEAK_TREND", Json::object()), "DEFENSIVE", "STRATEGY_WARMUP",
       {"strategy_samples:0"}},
      {"range", ctx("NORMAL", "ranging", rows({1, 1, 1})), "DEFENSIVE", "TRANSITION_REGIME", {"regime:RANGING"}},
      {"low win rate", ctx("NORMAL", "WEAK_TREND", rows({-1, -1, -1, 1, 0, 1})), "DEFENSIVE", "LOW_WIN_RATE",
       {"strategy_win_rate:0.4000"}},
      {"breakeven rows count neither way", ctx("NORMAL", "WEAK_TREND", rows({-1, 1, 0, 0, 0})), "NORMAL",
       "NORMAL_READY", {}},
      {"floating pnl has no effect", floating, "NORMAL", "NORMAL_READY", {}},
      {"fake trend is no set", ctx("NORMAL", "FAKE_TREND", rows({1, 1, 1})), "NORMAL", "NORMAL_READY", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Regimes are matched without regard to case and reported in upper case; RANGING shares the
    // reason code TRANSITION_REGIME.
    PositionTierDecision d = evaluate_position_tier(c.c);
    EXPECT_EQ(d.tier, c.tier);
    EXPECT_EQ(d.reason_code, c.code);
    EXPECT_EQ(d.active_rules, c.rules);
  }
}

TEST_F(PositionTierTest, ExtremeFallsToSurvivalAtOnce) {
  // The fall goes from NORMAL straight to SURVIVAL, without stopping at DEFENSIVE, even though the
  // closes are all wins.
  PositionTierDecision d = evaluate_position_tier(ctx("NORMAL", "EXTREME", rows({1, 1, 1})));
  EXPECT_EQ(d.tier, "SURVIVAL");
  EXPECT_EQ(d.target_lots, 0.01);
  // The texts ask for two real closes in a row without a loss and for the market to leave extreme
  // volatility. They are compared literally, so a change of wording has to be made here too.
  EXPECT_EQ(d.recovery_needed, (std::vector<std::string>{"连续2笔真实平仓非亏损", "市场退出极端波动"}));
  EXPECT_EQ(d.recovery_progress["market_stable"], 0.0);
}

TEST_F(PositionTierTest, RecoveryClimbsOneStepAtATime) {
  // Read from the newest end, the closes give a streak of 2 without a loss, which meets the
  // survival condition.
  PositionTierDecision first = evaluate_position_tier(ctx("SURVIVAL", "WEAK_TREND", rows({-1, 1, 1})));
  EXPECT_EQ(first.tier, "DEFENSIVE");
  EXPECT_EQ(first.reason_code, "SURVIVAL_RECOVERING");
  EXPECT_EQ(first.target_lots, 0.03);
  EXPECT_EQ(first.recovery_progress["non_loss_streak"], 2.0);
  // The same closes are judged again with the first result as current tier. The function takes its
  // starting tier from the context, so climbing two steps needs two calls.
  PositionTierDecision second = evaluate_position_tier(ctx(first.tier, "WEAK_TREND", rows({-1, 1, 1})));
  EXPECT_EQ(second.tier, "NORMAL");
  EXPECT_EQ(second.reason_code, "DEFENSIVE_RECOVERED");
  EXPECT_EQ(second.reason_text, "防守仓位恢复条件满足，回到正常仓位");
  EXPECT_EQ(second.target_lots, 0.05);

  // Three wins out of four are not enough: the loss just before the newest close cuts the streak
  // to 1.
  PositionTierDecision pending = evaluate_position_tier(ctx("SURVIVAL", "WEAK_TREND", rows({1, 1, -1, 1})));
  EXPECT_EQ(pending.tier, "SURVIVAL");
  EXPECT_EQ(pending.reason_code, "SURVIVAL_RECOVERY_PENDING");
}

TEST_F(PositionTierTest, DefensiveRecoveryNeedsItsSampleFloor) {
  // The floor is set above the four closes in the context, so the sample count is the unmet
  // condition.
  params(Json{{"position_tier_recovery_min_samples", 5}});
  PositionTierContext c = ctx("DEFENSIVE", "FAKE_TREND", rows({1, 1, 1, -1}));
  PositionTierDecision d = evaluate_position_tier(c);
  EXPECT_EQ(d.tier, "DEFENSIVE");
  EXPECT_EQ(d.reason_code, "DEFENSIVE_RECOVERY_PENDING");
  // Index 1 holds the sample condition, and its text quotes the configured floor, not a fixed
  // number.
  EXPECT_EQ(d.recovery_needed[1], "当前策略真实样本>=5");
  EXPECT_EQ(d.recovery_progress["strategy_samples"], 4.0);
  // An empty rules file brings back the default floor, which four closes satisfy. The newest close
  // is a loss and FAKE_TREND is the regime; neither prevents this recovery.
  params(Json::object());
  EXPECT_EQ(evaluate_position_tier(c).reason_code, "DEFENSIVE_RECOVERED");
}

TEST_F(PositionTierTest, CommonSamplesStandInForAStrategyWithoutCloses) {
  // Ten closes, all of another strategy, so ema_macd has none of its own and is judged on the
  // common ones. The last three, 1, -1, -1, give the two recent losses.
  Json state = rows({1, -1, 1, -1, 1, 1, -1, 1, -1, -1}, "other");
  PositionTierDecision d = evaluate_position_tier(ctx("NORMAL", "WEAK_TREND", state));
  EXPECT_EQ(d.reason_code, "RECENT_LOSS_DEFENSIVE");
  // The fallback mark follows the rule that fired, so the first entry still names the cause.
  EXPECT_EQ(d.active_rules, (std::vector<std::string>{"recent_loss_count:2", "strategy_fallback"}));
  EXPECT_EQ(d.reason_text, "最近真实平仓连续受挫，切换防守仓位，当前使用公共样本口径");
  PositionTierDecision none = evaluate_position_tier(ctx("NORMAL", "WEAK_TREND", Json::object()));
  EXPECT_EQ(none.active_rules, std::vector<std::string>{"strategy_samples:0"});  // no fallback mark
}

TEST_F(PositionTierTest, TargetsAndTierTexts) {
  params(Json{{"position_tier_normal_lots", 0.02}, {"position_tier_defensive_lots", 0.03}});
  PositionTierTargets t = position_tier_targets();
  // The defensive size was configured as 0.03, above the normal 0.02, and is lowered to it: a more
  // cautious tier must not trade larger. The survival size is not configured and keeps its
  // default.
  EXPECT_EQ(t.defensive, 0.02);
  EXPECT_EQ(t.survival, 0.01);
  // Text is trimmed and matched without regard to case, and an unknown word falls back to normal.
  EXPECT_EQ(position_tier_from_text(" blocked "), PositionTier::blocked);
  EXPECT_EQ(position_tier_from_text("sideways"), PositionTier::normal);
  // A current "blocked" without hard block goes straight to the desired tier.
  params(Json::object());
  EXPECT_EQ(evaluate_position_tier(ctx("blocked", "WEAK_TREND", rows({1, 1, 1}))).tier, "NORMAL");
}

TEST_F(PositionTierTest, WritingTheStateKeepsTheSinceTimeOfAnUnchangedTier) {
  // A state with an old tier, a leftover _shrink_cap that has to be removed, and a foreign key
  // that has to survive.
  Json state = {{"position_tier", "NORMAL"}, {"_shrink_cap", 0.02}, {"kept", 1}};
  PositionTierDecision d = evaluate_position_tier(ctx("NORMAL", "EXTREME", rows({1})));
  apply_position_tier_state(state, d);
  EXPECT_EQ(state["position_tier"], "SURVIVAL");
  EXPECT_EQ(state["tier_last_transition"], "NORMAL->SURVIVAL");
  EXPECT_EQ(state["tier_since_ts"], 1'800'000'000.0);
  EXPECT_FALSE(state.contains("_shrink_cap"));
  EXPECT_EQ(state["kept"], 1);
  // The same decision a minute later is no transition: since time and transition text stay, and
  // just the update time moves from ...000 to ...060.
  clock.clock().advance(60);
  apply_position_tier_state(state, d);
  EXPECT_EQ(state["tier_since_ts"], 1'800'000'000.0);
  EXPECT_EQ(state["tier_last_transition"], "NORMAL->SURVIVAL");
  EXPECT_EQ(state["tier_updated_ts"], 1'800'000'060.0);
  // An array cannot hold tier fields, so an object is built in its place. No earlier tier can be
  // read from it, and the since time is therefore the present one.
  Json list = Json::array();
  EXPECT_EQ(apply_position_tier_state(list, d)["tier_since_ts"], 1'800'000'060.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
