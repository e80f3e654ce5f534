/*
 * Values hand-priced positions in ATR and checks the actions, reasons and flags that evaluate_exit
 * returns. The cases pin its order: a closed position ends the call first, emergencies come before
 * the entry and ATR checks, and a hit stop returns before the peak file is written; otherwise a
 * stepped ladder or a strategy-family exit decides. Two things outlive a call, the peak file on
 * disk and a volatility scale cached for sixty seconds, so several tests run more than one
 * evaluation against them.
 */
#include "positions/exit_optimizer.hpp"

#include <gtest/gtest.h>

#include "positions/exit_test_world.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using exit_world::calm_context;
using exit_world::ExitWorld;

class ExitOptimizer : public ExitWorld {};

// The context carries a liquidity vacuum, which would close an open position, yet the closed one
// yields an empty decision. The zero call count shows that the return comes before the volatility
// lookup.
TEST_F(ExitOptimizer, NoOpenPositionTouchesNothing) {
  Json state = position("BUY", 2400, 2398, 2430);
  state["position_open"] = false;
  MarketContext ctx = calm_context();
  ctx.liquidity_vacuum = true;
  ExitDecision d = evaluate_exit(2405, 2405.2, state, Json::object(), 2.0, "", "", &ctx);
  EXPECT_FALSE(d.should_exit);
  EXPECT_EQ(d.reason, "");
  EXPECT_FALSE(d.detail);
  EXPECT_FALSE(fs::exists(peak_file()));
  EXPECT_EQ(vol->calls, 0);
}

// Profit is (2405 - 2400) / 2 = 2.5 ATR, between the L2 threshold of 2.0 and the L3 threshold of
// 3.5, so the ladder is in phase L2.
TEST_F(ExitOptimizer, LadderAtTwoAndAHalfAtrTrailsAndRemovesTheTakeProfitAroundTheStop) {
  Json state = position("BUY", 2400, 2398, 2430);
  ExitDecision d = evaluate_exit(2405, 2405.2, state, Json::object(), 2.0);
  ASSERT_TRUE(d.should_exit);
  ASSERT_TRUE(d.detail);
  const Json& actions = (*d.detail)["actions"];
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], (Json{{"action", "MODIFY_TP"}, {"new_tp", 0.0}, {"reason", "L2取消静态TP，释放趋势利润空间"}}));
  // peak 2405 - 2.0 x 2 = 2401 clears the floor 2400.8
  EXPECT_EQ(actions[1],
            (Json{{"action", "MODIFY_SL"}, {"new_sl", 2401.0}, {"reason", "L2动态追踪@2401.00 dist=2.0ATR"}}));
  // The same removal stands before and after the stop change. Dropping repeated actions would
  // alter both this list and the reason, which joins one phrase per action.
  EXPECT_EQ(actions[2], actions[0]);
  EXPECT_EQ(d.reason, "L2取消静态TP | L2止损追踪@2401.00 | L2取消静态TP");
  const Json& t = (*d.detail)["trail_debug"];
  EXPECT_EQ(t["phase"], "L2");
  EXPECT_EQ(t["profit_atr"], 2.5);
  EXPECT_EQ(t["active_L1"], 0.5);
  EXPECT_EQ(t["active_L2"], 2.0);
  EXPECT_EQ(t["active_L3"], 3.5);
  EXPECT_EQ(t["session"], "ASIA_LONDON_OVERLAP");
  EXPECT_EQ(t["is_defensive"], false);
  EXPECT_EQ(t["garch_regime"], "NORMAL");
  EXPECT_EQ(t["hold_seconds"], 600.0);
  EXPECT_FALSE(d.detail->contains("mark_l1_done"));
  // The key is ticket and side, and a BUY stores the bid as its peak, not the ask of 2405.2.
  EXPECT_EQ(pelmora::testing::read_json_file(peak_file()), (Json{{"777_BUY", 2405.0}}));
}

// The loss is (2391.6 - 2400) / 2 = -4.2 ATR, past the 4.0 limit, so the full 0.1 lot is closed.
// Unlike a stop hit, the cut does not return early: trail_debug and the peak file show that the
// ladder still ran, though in PRE_L1 it added no action.
TEST_F(ExitOptimizer, LossCutClosesAndTheLadderGoesOn) {
  Json state = position("BUY", 2400, 0, 0);
  ExitDecision d = evaluate_exit(2391.6, 2391.8, state, Json::object(), 2.0);
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"CLOSE:LOSS_CUT 浮亏-4.20ATR超过4.0ATR上限"}));
  EXPECT_EQ((*d.detail)["actions"][0]["volume"], 0.1);
  EXPECT_EQ((*d.detail)["mark_loss_cut"], true);
  EXPECT_EQ(d.reason, "亏损截断@-4.20ATR");
  EXPECT_EQ((*d.detail)["trail_debug"]["phase"], "PRE_L1");
  EXPECT_TRUE(fs::exists(peak_file()));
}

// The bid of 2397 is below the stop of 2398. Callers must accept should_exit without any detail,
// and so without an action list.
TEST_F(ExitOptimizer, StopHitReturnsAtOnceWithoutThePeakFile) {
  ExitDecision d = evaluate_exit(2397, 2397.2, position("BUY", 2400, 2398, 2430), Json::object(), 2.0);
  EXPECT_TRUE(d.should_exit);
  EXPECT_EQ(d.reason, "SL_HIT");
  EXPECT_FALSE(d.detail);
  EXPECT_FALSE(fs::exists(peak_file()));
}

// A SELL is valued at the ask: (2400 - 2397.4) / 2 = 1.3 ATR. The current stop of 0 has to be read
// as unset; taken as a price it would be lower than 2399.6 and so look like the tighter stop for a
// SELL.
TEST_F(ExitOptimizer, SellWithoutStopTakesItsFirstBreakEven) {
  ExitDecision d = evaluate_exit(2397.2, 2397.4, position("SELL", 2400, 0, 0), Json::object(), 2.0);
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(kinds(d),
            (std::vector<std::string>{"MODIFY_SL:L1_BREAKEVEN entry=2400.00 safe_sl=2399.60 profit=1.30ATR"}));
  EXPECT_EQ((*d.detail)["actions"][0]["new_sl"], 2399.6);
  EXPECT_EQ((*d.detail)["mark_l1_done"], true);
  EXPECT_EQ(d.reason, "L1保本@safe(2399.60)");
}

// Half of 0.01 lot is 0.005, which rounds back to 0.01, so this partial close takes the whole
// position. Break-even is marked as already taken, so no L1 stop change is expected beside it.
TEST_F(ExitOptimizer, DivergenceHalvesEvenTheSmallestPosition) {
  Json state = position("BUY", 2400, 0, 0);
  state["position_vol"] = 0.01;
  state["l1_breakeven_done"] = true;
  Json ind = {{"macd_divergence", "bearish"}};
  ExitDecision d = evaluate_exit(2401.2, 2401.4, state, ind, 2.0);
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"CLOSE_PARTIAL:MACD_DIVERGENCE_BEARISH 平50%@0.60ATR"}));
  EXPECT_EQ((*d.detail)["actions"][0]["volume"], 0.01);
  EXPECT_EQ(d.reason, "MACD背离BEARISH减半仓");
}

// Shows which emergency wins when several conditions hold. The first four rows share one spike and
// one score and differ in profit alone: 1.0, 0.2, -1.5 and 2.0 ATR. Row five has row one's bid,
// but its broken structure and stored peak turn the half close into a full one.
TEST_F(ExitOptimizer, EmergenciesOfAValidContext) {
  struct Case {
    const char* name;
    double bid;
    bool spike, intact, vacuum;
    double stored_peak;  // 0: none
    std::string code;
    std::string action;
    double volume;
  } cases[] = {
      {"flash spike at 1.0 ATR: high anomaly score", 2402.0, true, true, false, 0, "EMERGENCY_HIGH_ANOMALY_SCORE",
       "CLOSE_PARTIAL", 0.05},
      {"flash spike at 0.2 ATR: extreme volatility", 2400.4, true, true, false, 0, "EMERGENCY_EXTREME_VOL", "CLOSE",
       0.1},
      {"flash spike against the position", 2397.0, true, true, false, 0, "EMERGENCY_FLASH_SPIKE_AGAINST", "CLOSE", 0.1},
      {"flash spike at 2 ATR locks the profit", 2404.0, true, true, false, 0, "EMERGENCY_FLASH_SPIKE_LOCK", "CLOSE",
       0.1},
      {"structure break from a 3.5 ATR peak", 2402.0, true, false, false, 2407.0, "EMERGENCY_STRUCTURE_BREAK", "CLOSE",
       0.1},
      {"liquidity vacuum", 2402.0, false, true, true, 0, "EMERGENCY_LIQUIDITY_VACUUM", "CLOSE", 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The emergency path does not rewrite the peak file, so without this removal the 2407 stored
    // for the structure break would carry over into the next row.
    fs::remove(peak_file(), ec);
    if (c.stored_peak > 0) pelmora::testing::write_file(peak_file(), Json{{"777_BUY", c.stored_peak}}.dump());
    MarketContext ctx = calm_context();
    ctx.flash_spike = c.spike;
    ctx.structure_intact = c.intact;
    ctx.liquidity_vacuum = c.vacuum;
    if (c.spike) ctx.vol_regime = "EXTREME";
    // The test supplies the score to agree with the flags: 0.4 + 0.3 = 0.7 for a spike, 0.8 when
    // the structure is broken as well, 0.3 for the vacuum alone.
    ctx.anomaly_score = (c.spike ? 0.4 : 0) + (c.vacuum ? 0.3 : 0) + (c.spike ? 0.3 : 0) + (c.intact ? 0 : 0.1);
    ExitDecision d =
        evaluate_exit(c.bid, c.bid + 0.2, position("BUY", 2400, 0, 2430), Json::object(), 2.0, "", "", &ctx);
    EXPECT_TRUE(d.should_exit);
    EXPECT_EQ(d.reason, c.code);
    ASSERT_TRUE(d.detail);
    EXPECT_EQ((*d.detail)["mark_emergency"], true);
    ASSERT_EQ((*d.detail)["actions"].size(), 1u);
    EXPECT_EQ((*d.detail)["actions"][0]["action"], c.action);
    EXPECT_EQ((*d.detail)["actions"][0]["volume"], c.volume);
  }
  // A broken structure is enough without a spike: the peak was (2407 - 2400) / 2 = 3.5 ATR and
  // only 1.0 ATR is left.
  MarketContext broken = calm_context();
  broken.structure_intact = false;
  pelmora::testing::write_file(peak_file(), Json{{"777_BUY", 2407.0}}.dump());
  ExitDecision d = evaluate_exit(2402, 2402.2, position("BUY", 2400, 0, 2430), Json::object(), 2.0, "", "", &broken);
  EXPECT_EQ((*d.detail)["actions"][0]["reason"], "STRUCTURE_BREAK peak=3.5ATR→now=1.0ATR");
  // read without update
  EXPECT_EQ(pelmora::testing::read_json_file(peak_file()), (Json{{"777_BUY", 2407.0}}));
}

// With entry and ATR both 0, no profit in ATR can be computed. The vacuum still closes the
// position, while the same call without a context returns an empty decision.
TEST_F(ExitOptimizer, EmergenciesRunBeforeTheEntryAndAtrChecks) {
  MarketContext ctx = calm_context();
  ctx.liquidity_vacuum = true;
  Json state = position("BUY", 0, 0, 0);
  EXPECT_EQ(evaluate_exit(2402, 2402.2, state, Json::object(), 0.0, "", "", &ctx).reason, "EMERGENCY_LIQUIDITY_VACUUM");
  ExitDecision calm = evaluate_exit(2402, 2402.2, state, Json::object(), 0.0, "", "", nullptr);
  EXPECT_FALSE(calm.should_exit);
  EXPECT_EQ(calm.reason, "");
}

// The presence of trail_debug tells the ladder from the family exit. Closes that gain 0.3 over the
// four bars (0.15 ATR) send a strong trend to the ladder; a gain of 3.0 (1.5 ATR) leaves it with
// the family exit.
TEST_F(ExitOptimizer, StalledStrongTrendRunsTheLadder) {
  auto bars = [](std::vector<double> closes) {
    Json b = Json::array();
    for (double c : closes) b.push_back({{"close", c}});
    return b;
  };
  Json state = position("BUY", 2400, 2398, 2430);
  Json stalled = {{"bars", bars({2404.8, 2404.9, 2405.0, 2405.1})}};
  ExitDecision ladder = evaluate_exit(2405, 2405.2, state, stalled, 2.0, "ema_macd", "STRONG_TREND");
  EXPECT_TRUE(ladder.detail->contains("trail_debug"));
  Json moving = {{"bars", bars({2402.0, 2403.0, 2404.0, 2405.0})}};
  ExitDecision family = evaluate_exit(2405, 2405.2, state, moving, 2.0, "ema_macd", "STRONG_TREND");
  ASSERT_TRUE(family.detail);
  EXPECT_FALSE(family.detail->contains("trail_debug"));
  // A close that is not a number makes the trend count as not stalled, although the other three
  // closes are equal, and raises no error.
  Json broken = {{"bars", Json::array({{{"close", "x"}}, {{"close", 1}}, {{"close", 1}}, {{"close", 1}}})}};
  EXPECT_FALSE(
      evaluate_exit(2405, 2405.2, state, broken, 2.0, "ema_macd", "STRONG_TREND").detail->contains("trail_debug"));
}

// A recognised strategy name outweighs the regime, whatever its case: boll_band stays REVERSION in
// a strong trend. A weak trend is the exception here, turning ema_macd into WEAK_TREND. Where a
// name fits two families the order of checks decides, so trend_grid is TREND, not RANGE. For an
// empty name the regime decides, with DEFAULT if it does not match either.
TEST_F(ExitOptimizer, ExitTypeFromStrategyAndRegime) {
  struct Case {
    const char* strategy;
    const char* regime;
    const char* type;
  } cases[] = {{"ema_macd", "WEAK_TREND", "WEAK_TREND"},
               {"ema_macd", "TRANSITION", "TREND"},
               {"my_rsi_fade", "TRANSITION", "REVERSION"},
               {"EMA_MACD", "RANGING", "TREND"},
               {"boll_band", "STRONG_TREND", "REVERSION"},
               {"grid_osc", "STRONG_TREND", "RANGE"},
               {"breakout_strategy", "RANGING", "BREAKOUT"},
               {"", "RANGING", "RANGE"},
               {"", "TRANSITION", "DEFAULT"},
               {"custom", "UNKNOWN", "DEFAULT"},
               {"trend_grid", "UNKNOWN", "TREND"},
               {"", "stealth_trend", "TREND"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " in " + c.regime);
    EXPECT_EQ(strategy_exit_type(c.strategy, c.regime), c.type);
  }
}

// After 59 seconds the new ratio of 1.5 is still unseen and the service has been called once; at
// 61 seconds it is fetched. Ratios are bounded as well: 3.0 gives 1.8 and 0.1 gives 0.6.
TEST_F(ExitOptimizer, VolatilityScaleIsSharedForSixtySeconds) {
  EXPECT_EQ(get_vol_scale(), 1.0);
  vol->reading["vol_ratio"] = 1.5;
  clock.clock().advance(59);
  EXPECT_EQ(get_vol_scale(), 1.0);
  EXPECT_EQ(vol->calls, 1);
  clock.clock().advance(2);
  EXPECT_EQ(get_vol_scale(), 1.5);
  vol->reading["vol_ratio"] = 3.0;
  clock.clock().advance(61);
  EXPECT_EQ(get_vol_scale(), 1.8);
  // a reading without a ratio is a failed lookup: 1.0, nothing cached
  vol->reading = {{"status", "error"}};
  clock.clock().advance(61);
  EXPECT_EQ(get_vol_scale(), 1.0);
  vol->reading = {{"vol_ratio", 0.1}};
  // The clock has not moved since the failed lookup, so seeing the new reading proves that the 1.0
  // fallback was not stored. A stored one would hide a recovered service for a minute.
  EXPECT_EQ(get_vol_scale(), 0.6);
}

TEST_F(ExitOptimizer, TwoEvaluationsWithinAMinuteShareTheScale) {
  Json state = position("BUY", 2400, 2403, 0, 7 * 3600);
  state["l1_breakeven_done"] = true;
  // REVERSION's target is 3.0 x scale: 3.5 ATR reaches it at scale 1.0 but not at 1.5
  EXPECT_EQ(evaluate_exit(2407, 2407.2, state, Json::object(), 2.0, "boll_band", "TRANSITION").reason,
            "最大目标@3.5ATR");
  vol->reading["vol_ratio"] = 1.5;
  clock.clock().advance(30);
  EXPECT_EQ(evaluate_exit(2407, 2407.2, state, Json::object(), 2.0, "boll_band", "TRANSITION").reason,
            "最大目标@3.5ATR");
  // Now 61 seconds after the first evaluation, the scale is read again and the target becomes 3.0
  // x 1.5 = 4.5 ATR, out of reach for 3.5.
  clock.clock().advance(31);
  EXPECT_FALSE(evaluate_exit(2407, 2407.2, state, Json::object(), 2.0, "boll_band", "TRANSITION").should_exit);
}

// Pruning keeps the 200 highest other tickets: of 1000 to 1249 the lowest fifty go. The open
// ticket is exempt on both sides, so 777_SELL survives despite its low number, giving 200 + 2 =
// 202 entries.
TEST_F(ExitOptimizer, PeakFileKeepsTheOpenTicketAndTheNewestOthers) {
  Json peaks = Json::object();
  for (int i = 0; i < 250; ++i) peaks[std::to_string(1000 + i) + "_BUY"] = 2300.0 + i;
  peaks["777_SELL"] = 2390.0;
  pelmora::testing::write_file(peak_file(), peaks.dump());
  evaluate_exit(2401, 2401.2, position("BUY", 2400, 0, 0), Json::object(), 2.0);
  Json kept = pelmora::testing::read_json_file(peak_file());
  EXPECT_EQ(kept.size(), 202u);
  EXPECT_EQ(kept["777_BUY"], 2401.0);
  EXPECT_EQ(kept["777_SELL"], 2390.0);
  EXPECT_FALSE(kept.contains("1049_BUY"));
  EXPECT_TRUE(kept.contains("1050_BUY"));
  EXPECT_TRUE(kept.contains("1249_BUY"));
  // a damaged file counts as empty
  pelmora::testing::write_file(peak_file(), "{not json");
  evaluate_exit(2401, 2401.2, position("BUY", 2400, 0, 0), Json::object(), 2.0);
  EXPECT_EQ(pelmora::testing::read_json_file(peak_file()), (Json{{"777_BUY", 2401.0}}));
}

// Each bad value is handled by itself: " OFF " is trimmed and read regardless of case, "abc" and
// "maybe" give way to the defaults 0.5 and true, 1.5 is cut to 0.95 and -3 is raised to 0.
TEST_F(ExitOptimizer, RuntimeSettingsAreReadAfreshWithBoundsAndFallbacks) {
  rules({{"exit_strategy.break_even.enabled", " OFF "},
         {"exit_strategy.break_even.trigger_atr", "abc"},
         {"exit_strategy.trailing_stop.trend.trail_base_atr", 2.5},
         {"exit_strategy.trailing_stop.trend.min_trail_atr", 0.8},
         {"exit_strategy.trailing_stop.trend.max_trail_atr", 0.5},
         {"exit_strategy.partial_close.trend.partial_close_pct", 1.5},
         {"exit_strategy.trailing_stop.range.enabled", 1},
         {"exit_strategy.time_exit.range.enabled", "maybe"},
         {"exit_strategy.break_even.lock_atr", -3}});
  ExitSettings s = load_runtime_exit_params();
  EXPECT_FALSE(s.break_even_enabled);
  EXPECT_EQ(s.break_even_trigger_atr, 0.5);
  EXPECT_EQ(s.trend_trail_base_atr, 2.5);
  EXPECT_EQ(s.trend_trail_min_atr, 0.8);
  // The maximum may not lie below the minimum, so the configured 0.5 is raised to 0.8; otherwise
  // no distance could satisfy both bounds.
  EXPECT_EQ(s.trend_trail_max_atr, 0.8);
  EXPECT_EQ(s.trend_partial1_pct, 0.95);
  EXPECT_TRUE(s.range_trail_enabled);
  EXPECT_TRUE(s.time_exit_range_enabled);
  EXPECT_EQ(s.break_even_lock_atr, 0.0);
  // With both keys present, trail_distance_atr wins. Break-even is back on because the new file no
  // longer disables it, so nothing persists from the previous load.
  rules({{"exit_strategy.trailing_stop.trend.trail_distance_atr", 3.0},
         {"exit_strategy.trailing_stop.trend.trail_base_atr", 2.5}});
  EXPECT_EQ(load_runtime_exit_params().trend_trail_base_atr, 3.0);
  EXPECT_TRUE(load_runtime_exit_params().break_even_enabled);
}

TEST_F(ExitOptimizer, ThresholdLineGoesOnlyToAnInstalledLogger) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The callback holds a reference to a local, so nothing may log between the end of this body and
  // ExitWorld::TearDown, which uninstalls it first.
  set_logger([&](const std::string& m, const std::string& level) { lines.emplace_back(m, level); });
  evaluate_exit(2405, 2405.2, position("BUY", 2400, 2398, 2430), Json::object(), 2.0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].second, "DEBUG");
  EXPECT_EQ(lines[0].first,
            "[自适应阈值] L1=0.5ATR L2=2.0ATR L3=3.5ATR Trail=2.0ATR pct2=40% pct3=30% (GARCH=1.00 Phase=?)");
}

// Unusable state values are thrown to the caller, not turned into a silent "no exit". The ticket
// is a number, but 1e300 fits no integer type.
TEST_F(ExitOptimizer, MalformedStateValuesReachTheCaller) {
  Json state = position("BUY", 2400, 2398, 2430);
  state["position_entry"] = "not a price";
  EXPECT_THROW(evaluate_exit(2405, 2405.2, state, Json::object(), 2.0), std::invalid_argument);
  state = position("BUY", 2400, 2398, 2430);
  state["position_ticket"] = 1e300;
  EXPECT_THROW(evaluate_exit(2405, 2405.2, state, Json::object(), 2.0), std::invalid_argument);
}

TEST(ExitOptimizerShared, PartialVolumesAndTrailDistances) {
  EXPECT_EQ(partial_volume(0.01, 0.5), 0.01);
  EXPECT_EQ(partial_volume(0.03, 0.5), 0.01);  // 0.015 rounds to 0.01
  EXPECT_EQ(partial_volume(0.01, 0.4), std::nullopt);
  EXPECT_EQ(partial_volume(0.1, 0.4), 0.04);
  EXPECT_EQ(get_trail_distance_atr(1.0, 2.0, 1.0, 3.5), 2.0);
  EXPECT_EQ(get_trail_distance_atr(5.0, 2.0, 1.0, 3.5), 3.5);
  EXPECT_EQ(get_trail_distance_atr(0.1, 2.0, 1.0, 3.5), 1.0);
  EXPECT_EQ(get_trail_distance_atr(1.234, 2.0, 1.0, 3.5), 2.47);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
