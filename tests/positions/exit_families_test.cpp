/*
 * Runs evaluate_exit on hand-made positions and checks which actions come back, in what order and
 * with what reason text. The strategy name and the regime pick the rule family. The ATR is passed
 * as 2.0 throughout, so a gain of 2.4 points is 1.2 ATR. Trend rules measure from the best price
 * so far, kept in the peak file under ticket and side, so a test that depends on it seeds or
 * removes the file before the call.
 */
#include "positions/exit_families.hpp"

#include <gtest/gtest.h>

#include "positions/exit_test_world.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using exit_world::calm_context;
using exit_world::ExitWorld;

class ExitFamilies : public ExitWorld {
 protected:
  // A position whose break-even stop is already in place.
  Json protected_position(const std::string& side, double entry, double sl, double tp, double hold_s = 600) const {
    Json s = position(side, entry, sl, tp, hold_s);
    // Marks the first stage as done, so that the later rules are the ones under test.
    s["l1_breakeven_done"] = true;
    return s;
  }
};

TEST_F(ExitFamilies, TrendTrailsByTheAdxAndBreakoutFloorsIt) {
  // The multipliers agree with 0.08 x ADX: 40 gives 3.2, and the 25 assumed for a missing ADX
  // gives 2.0. For breakout an ADX of 10 would give 0.8, which is raised to 1.2. With an ATR of 2
  // the first stop is 2412 - 6.4 = 2405.6.
  struct Case {
    const char* strategy;
    const char* regime;
    double adx;
    double want_sl;  // peak 2412 - distance x 2
    const char* reason;
  } cases[] = {{"ema_macd", "STRONG_TREND", 40, 2412 - 3.2 * 2, "TREND_L2"},
               {"breakout_strategy", "RANGING", 10, 2412 - 1.2 * 2, "BREAKOUT_L2"},
               {"ema_macd", "STRONG_TREND", 0, 2412 - 2.0 * 2, "TREND_L2"}};  // ADX 0 reads 25
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    std::error_code ec;
    // The cases share the key 777_BUY, so a peak left by one would carry into the next. With the
    // file gone, the bid of 2412 becomes the peak.
    fs::remove(peak_file(), ec);
    ExitDecision d = evaluate_exit(2412, 2412.2, protected_position("BUY", 2400, 2400, 0), Json{{"adx", c.adx}}, 2.0,
                                   c.strategy, c.regime);
    ASSERT_TRUE(d.detail);
    ASSERT_EQ((*d.detail)["actions"].size(), 1u);
    EXPECT_EQ((*d.detail)["actions"][0]["reason"], c.reason);
    EXPECT_DOUBLE_EQ((*d.detail)["actions"][0]["new_sl"].get<double>(), c.want_sl);
    EXPECT_FALSE(d.detail->contains("trail_debug"));
  }
}

TEST_F(ExitFamilies, TrendClosesOnPeakDeclineWithAnEmptyReason) {
  // The peak was 10 points above entry and the bid is now 4 above it, so 6 of the 10 points have
  // been given back.
  pelmora::testing::write_file(peak_file(), Json{{"777_BUY", 2410.0}}.dump());
  Json state = position("BUY", 2400, 2403, 0);
  ExitDecision d = evaluate_exit(2404, 2404.2, state, Json{{"adx", 45}}, 2.0, "ema_macd", "STRONG_TREND");
  EXPECT_TRUE(d.should_exit);
  // The reason text is empty although the position is to be closed, so a caller has to test
  // should_exit and not the text. The cause is in the action.
  EXPECT_EQ(d.reason, "");
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(
      *d.detail,
      (Json{{"actions", Json::array({{{"action", "CLOSE"}, {"volume", 0.1}, {"reason", "TREND_PEAK_DECLINE"}}})}}));
  // The current price is below the stored peak, so the peak must not be lowered to it.
  EXPECT_EQ(pelmora::testing::read_json_file(peak_file()), (Json{{"777_BUY", 2410.0}}));
}

TEST_F(ExitFamilies, TrendMovesTheStopThenDropsTheTakeProfit) {
  ExitDecision d = evaluate_exit(2412, 2412.2, protected_position("BUY", 2400, 2400, 2430), Json{{"adx", 40}}, 2.0,
                                 "ema_macd", "STRONG_TREND");
  // The order matters to a reader of the list: the stop at 2412 - 3.2 * 2 = 2405.6 is in place
  // before the take-profit goes. The texts are joined in the same order.
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"MODIFY_SL:TREND_L2", "MODIFY_TP:TREND_L2取消TP"}));
  EXPECT_EQ(d.reason, "L2追踪@2405.6 | 移除了止盈");
}

TEST_F(ExitFamilies, RangeTakesBothPartialsInOnePass) {
  // The gain of 2.4 points is 1.2 ATR, past both partial levels, so one evaluation yields both and
  // does not wait for a second pass.
  ExitDecision d = evaluate_exit(2402.4, 2402.6, protected_position("BUY", 2400, 2400.5, 0), Json::object(), 2.0,
                                 "grid_osc", "RANGING");
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"CLOSE_PARTIAL:RANGE_L2", "CLOSE_PARTIAL:RANGE_L3"}));
  EXPECT_EQ((*d.detail)["actions"][0]["volume"], 0.05);
  EXPECT_EQ((*d.detail)["actions"][1]["volume"], 0.05);
  EXPECT_EQ(d.reason, "L2止盈20% | L3止盈20%");
  // The range rules that ran here do not track a peak, so no file may appear.
  EXPECT_FALSE(fs::exists(peak_file()));
}

TEST_F(ExitFamilies, ReversionAtItsTargetAfterSevenHours) {
  // The gain is 7 points, or 3.5 ATR. Both the target and the holding time could close this
  // position, and the target is the one reported.
  ExitDecision d = evaluate_exit(2407, 2407.2, protected_position("BUY", 2400, 2403, 0, 7 * 3600), Json::object(), 2.0,
                                 "rsi_extreme", "TRANSITION");
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"CLOSE:REV_MAX_TARGET"}));
  EXPECT_EQ(d.reason, "最大目标@3.5ATR");
  // below 1 ATR after seven hours: the time exit
  ExitDecision late = evaluate_exit(2401, 2401.2, protected_position("BUY", 2400, 2399, 0, 7 * 3600), Json::object(),
                                    2.0, "rsi_extreme", "TRANSITION");
  EXPECT_EQ(late.reason, "持仓7.0h超时");
}

TEST_F(ExitFamilies, NoTimeExitWithoutAnOpeningTime) {
  for (const char* strategy : {"rsi_extreme", "grid_osc"}) {
    SCOPED_TRACE(strategy);
    Json state = protected_position("BUY", 2400, 2399, 0);
    // Zero means the opening time is unknown. Taken as a real time it would make the position look
    // decades old and trigger the time exit at once.
    state["position_time"] = 0;
    // Both partials are marked as taken, so they cannot cause an exit that would hide what is
    // being tested.
    state["l2_partial_closed"] = true;
    state["l3_partial_closed"] = true;
    EXPECT_FALSE(evaluate_exit(2400.2, 2400.4, state, Json::object(), 2.0, strategy, "RANGING").should_exit);
  }
}

TEST_F(ExitFamilies, PartialShareIsTruncatedInItsFragment) {
  // In floating point 0.29 * 100 is just under 29, so the text, which cuts off the fraction, shows
  // 28. The volume is rounded instead: 0.1 * 0.29 = 0.029 becomes 0.03.
  rules({{"exit_strategy.partial_close.trend.partial1_pct", 0.29}});
  // The MACD histogram shrinks from 0.5 to 0.1, which calls for the partial close. The trailing
  // stop would be 2406 - 6.4 = 2399.6, below the current 2405, so no stop move joins it.
  Json ind = {{"adx", 40}, {"macd_hist", 0.1}, {"macd_hist_prev", 0.5}};
  ExitDecision d =
      evaluate_exit(2406, 2406.2, protected_position("BUY", 2400, 2405, 0), ind, 2.0, "ema_macd", "STRONG_TREND");
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"CLOSE_PARTIAL:TREND_L3"}));
  EXPECT_EQ((*d.detail)["actions"][0]["volume"], 0.03);
  EXPECT_EQ(d.reason, "L3止盈28%");
}

TEST_F(ExitFamilies, PhaseFactorsMoveTheThresholds) {
  // RANGE's L2 of 0.5 ATR becomes 0.35 under DISTRIBUTION
  MarketContext ctx = calm_context();
  ctx.phase = "DISTRIBUTION";
  Json state = protected_position("BUY", 2400, 2400.5, 0);
  state["l3_partial_closed"] = true;
  // The gain of 0.8 points is 0.4 ATR, between the lowered threshold of 0.35 and the usual 0.5.
  // The same call without a context therefore does nothing.
  EXPECT_EQ(kinds(evaluate_exit(2400.8, 2401, state, Json::object(), 2.0, "grid_osc", "RANGING", &ctx)),
            (std::vector<std::string>{"CLOSE_PARTIAL:RANGE_L2"}));
  EXPECT_FALSE(evaluate_exit(2400.8, 2401, state, Json::object(), 2.0, "grid_osc", "RANGING").should_exit);
}

TEST_F(ExitFamilies, OneRuleOfEachFamilyAtATime) {
  // Range trailing has to be switched on for the RANGE_TRAIL cases. The setting is given as the
  // text "yes", not as a boolean.
  rules({{"exit_strategy.trailing_stop.range.enabled", "yes"}});
  // Range trailing keeps 0.4 ATR, or 0.8 points, from the quote: a buy at bid 2400.7 gives 2399.9,
  // while a sell uses the ask, 2399.2 + 0.8 = 2400.0. The weak trend stop is 2410 - 1.5 * 2 =
  // 2407.0, and the range time case is held 3700 seconds, just over an hour.
  struct Case {
    const char* name;
    const char* strategy;
    const char* regime;
    const char* side;
    double bid;
    double sl, tp, hold_s;
    Json indicators;
    std::vector<std::string> want;
    std::string reason;
  } cases[] = {
      {"weak trend trails 1.5 ATR from its peak", "ema_macd", "WEAK_TREND", "BUY", 2410, 2400, 2430, 600,
       Json{{"adx", 25}}, {"MODIFY_SL:WEAK_TREND_L2", "MODIFY_TP:WEAK_TREND_L2取消TP"}, "L2追踪@2407.0 | 移除了止盈"},
      {"breakout never removes the take-profit", "breakout_strategy", "RANGING", "BUY", 2410, 2400, 2430, 600,
       Json{{"adx", 25}}, {"MODIFY_SL:BREAKOUT_L2"}, "L2@2406.0"},
      {"range trails from the quote", "grid_osc", "RANGING", "BUY", 2400.7, 2399, 0, 600, Json::object(),
       {"MODIFY_SL:RANGE_TRAIL"}, "追踪@2399.9"},
      {"range takes half at an RSI extreme", "grid_osc", "RANGING", "SELL", 2399.0, 2401, 0, 600,
       Json{{"rsi", 30}}, {"MODIFY_SL:RANGE_TRAIL", "CLOSE_PARTIAL:RANGE_RSI_EXTREME"},
       "追踪@2400.0 | RSI极值止盈50%"},
      {"range closes after its hour", "grid_osc", "RANGING", "BUY", 2400.2, 2398, 0, 3700, Json::object(),
       {"CLOSE:RANGE_TIME_EXIT"}, ""},
      {"sell trend gives back its peak", "ema_macd", "STRONG_TREND", "SELL", 2396, 2397, 0, 600, Json{{"adx", 45}},
       {"CLOSE:TREND_PEAK_DECLINE"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(peak_file(), ec);
    // For a sell the peak is the lowest price. A low of 2390 was 10 points of gain, of which about
    // 4 remain. The case is found by the start of its name, so renaming it would drop the seed.
    if (std::string(c.name).rfind("sell trend", 0) == 0)
      pelmora::testing::write_file(peak_file(), Json{{"777_SELL", 2390.0}}.dump());
    Json state = protected_position(c.side, 2400, c.sl, c.tp, c.hold_s);
    // With both partial levels marked as taken, a remaining partial close must come from the RSI
    // rule.
    state["l2_partial_closed"] = true;
    state["l3_partial_closed"] = true;
    ExitDecision d = evaluate_exit(c.bid, c.bid + 0.2, state, c.indicators, 2.0, c.strategy, c.regime);
    std::vector<std::string> got;
    if (d.detail)
      for (const auto& a : (*d.detail)["actions"]) got.push_back(a["action"].get<std::string>() + ":" +
                                                                 a["reason"].get<std::string>());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.reason, c.reason);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
