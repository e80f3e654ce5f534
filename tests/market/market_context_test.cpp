/*
 * Checks how separate market opinions (classifier, interpreter, trade plan, session, macro, M1
 * loosening and suppressed intents) are resolved into one context record. The tests build an agent
 * map from small helpers, pass it with an optional request and bar snapshot to
 * resolve_unified_market_context, and read back the chosen regime, its source and the route.
 * Loosening depends on earlier calls as well as on the current input, so within a test the order
 * of resolve calls and the clock steps between them decide the expected level.
 */
#include "market/market_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.hpp"
#include "base/text.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// The loosening state is reached through free functions and outlives a fixture object, so it is
// reset on both sides of a test. Without that, a level 4 hold left by one test would turn the next
// test's regime into WEAK_TREND.
class MarketContext : public ::testing::Test {
 protected:
  void SetUp() override { reset_loosening_state(); }
  void TearDown() override { reset_loosening_state(); }

  // The fixed flag, transition count 2 and change count 1 are what RecordFieldsAndDefaults later
  // expects to read back. An atr_ratio of 0.0 acts as no ratio: with a snapshot at hand, the
  // momentum ATR is used in its place.
  static Json classified(const std::string& regime, double confidence, double atr_ratio = 0.0) {
    return Json{{"regime_classification",
                 {{"regime", regime}, {"confidence", confidence}, {"atr_ratio", atr_ratio},
                  {"flags", {"test_flag"}}, {"transition_count", 2}, {"change_count", 1}}}};
  }
  // The default request is an empty object, while a bare `{}` passed by a caller becomes a null
  // Json. Both forms occur in the tests below.
  static UnifiedMarketContext resolve(const Json& agent, const Json& request = Json::object(),
                                      const Json& snapshot = nullptr) {
    return resolve_unified_market_context(agent, request, snapshot);
  }

  // Loosening holds and counting windows are measured on this clock, so a test can cross an 1800 s
  // limit without waiting. It is a member, so a new guard comes with the fixture object built for
  // each test.
  testing::ClockGuard clock;
};

// The direction is always written here; the case of active loosening without a direction needs a
// map built by hand.
Json m1(const char* direction) { return Json{{"loosening", true}, {"direction", direction}}; }

// The side goes in as given. Tests use lower case to show that "buy" votes like "BUY", and an
// empty side to name a family that casts no vote.
Json intent(const char* family, const char* side) {
  return Json{{"strategy_family", family}, {"intended_side", side}};
}

// `count` M5 bars oldest first, rising by `step` a bar, a range of 2 each.
Json snapshot_bars(int count, double step) {
  Json bars = Json::array();
  for (int i = 0; i < count; ++i) {
    // The close moves linearly: 30 bars with a step of 0.5 end at 2000 + 0.5 * 29 = 2014.5.
    const double c = 2000.0 + step * i;
    // The open equals the previous bar's close, so there are no gaps. For steps from 0 to 1, high
    // minus previous close is at most 2, so the true range stays at the bar's own 2.0.
    bars.push_back(Json{{"time", 1'800'000'000 + 300 * i}, {"open", c - step}, {"high", c + 1.0},
                        {"low", c - 1.0}, {"close", c}});
  }
  return bars;
}

// Covers the choice among opinions when loosening plays no part: which one names the regime, which
// source is reported, and which route and session bucket follow.
TEST_F(MarketContext, SelectionFromTheOpinions) {
  // `selection` is compared with ctx.regime. A row that gives `{}` as its request holds a null
  // Json, which the loop below replaces.
  struct Case {
    const char* name;
    Json agent;
    Json request;
    std::string selection;
    RegimeSource source;
    std::string route;
    std::string bucket;
  };
  // Takes the base by value, so the caller's map is unchanged. The merge is shallow: a top-level
  // key in `extra` replaces the whole value under that key.
  auto with = [](Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  // Several rows share a reading and differ by one opinion. WEAK_TREND at 0.55 stays as it is with
  // source four_d_low_conf, but becomes TRANSITION in an Asian session and FAKE_TREND when the
  // interpreter says so. The ATR row shows that a low ratio changes only the route there: the
  // regime is still RANGING from four_d, yet 0.0009 in the OVERLAP bucket routes to "uncertain"
  // instead of "range".
  const Case cases[] = {
      {"range from the classifier", classified("RANGING", 0.7), {}, "RANGING", RegimeSource::four_d, "range", "NORMAL"},
      {"range under the bucket's ATR floor", with(classified("RANGING", 0.7, 0.0009), {{"session_profile", {{"mode", "LONDON_NY_OVERLAP"}}}}),
       {}, "RANGING", RegimeSource::four_d, "uncertain", "OVERLAP"},
      {"weak trend at 0.55 in Asia", with(classified("WEAK_TREND", 0.55), {{"_session_info", {{"session_mode", "asia"}}}}),
       {}, "TRANSITION", RegimeSource::session_defensive, "uncertain", "ASIA"},
      {"weak trend at 0.55, interpreter fake trend",
       with(classified("WEAK_TREND", 0.55), {{"interpreter", {{"market_structure", "fake trend"}}}}), {},
       "FAKE_TREND", RegimeSource::interpreter_defensive, "blocked", "NORMAL"},
      {"weak trend at 0.55, no interpreter", classified("WEAK_TREND", 0.55), {}, "WEAK_TREND",
       RegimeSource::four_d_low_conf, "trend", "NORMAL"},
      {"strong trend at 0.85", classified("strong-trend", 0.85), {}, "STRONG_TREND", RegimeSource::four_d, "trend",
       "NORMAL"},
      {"unknown and nothing else", classified("UNKNOWN", 0.3), {}, "UNKNOWN", RegimeSource::fallback, "uncertain",
       "NORMAL"},
      {"unknown with a breakout subtype", with(classified("UNKNOWN", 0.3), {{"interpreter", {{"regime_subtype", "BREAKOUT"}}}}),
       {}, "UNKNOWN", RegimeSource::fallback, "trend", "NORMAL"},
      {"unknown, the plan's regime", classified("UNKNOWN", 0.3), Json{{"ai_trade_plan", {{"regime", "sideways"}}}},
       "RANGING", RegimeSource::interpreter, "range", "NORMAL"},
      {"flat keys stand in", Json{{"regime", "VOLATILITY_SPIKE"}, {"regime_confidence", 0.55}}, {},
       "VOLATILITY_SPIKE", RegimeSource::four_d, "uncertain", "NORMAL"},
      {"Asian noise subtype names the bucket",
       with(classified("RANGING", 0.7), {{"interpreter", {{"regime_subtype", "ASIA_NOISE"}}}}), {}, "RANGING",
       RegimeSource::four_d, "range", "ASIA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives rows without a request the same empty object as the default argument of resolve.
    const UnifiedMarketContext ctx = resolve(c.agent, c.request.is_null() ? Json::object() : c.request);
    EXPECT_EQ(ctx.regime, c.selection);
    EXPECT_EQ(ctx.regime_source, c.source);
    EXPECT_EQ(ctx.route_family, c.route);
    EXPECT_EQ(ctx.session_bucket, c.bucket);
    // No row carries M1 loosening or suppressed intents, so the level must stay 0; otherwise a
    // row's regime or source could come from loosening instead of from the selection under test.
    EXPECT_EQ(ctx.loosening_level, 0);
    EXPECT_FALSE(ctx.force_reclassify);
  }
  // The subtype moves the session bucket to ASIA, as the last row shows, but it must not rewrite
  // the session mode, which stays NORMAL.
  const UnifiedMarketContext noise = resolve(with(classified("RANGING", 0.7), {{"interpreter", {{"regime_subtype", "ASIA_NOISE"}}}}));
  EXPECT_EQ(noise.session_mode, "NORMAL");
  EXPECT_EQ(noise.regime_subtype, "ASIA_NOISE");
}

// One continuous climb through levels 2, 3 and 4, then the expiry. Each step relies on the state
// left by the call before it, so the steps cannot be reordered.
TEST_F(MarketContext, LooseningClimbsToTheBypassAndExpires) {
  Json agent = classified("RANGING", 0.7, 0.0002);  // under every bucket's floor
  agent["m1_loosening"] = m1("BULLISH");

  // M1 alone: level 2.
  UnifiedMarketContext ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 2);
  EXPECT_EQ(ctx.regime_source, RegimeSource::loosening_l2);
  // The effective confidence goes with the level, 0.52 here and then 0.6 and 0.7 at levels 3 and
  // 4, while regime_confidence still reports the classifier's own 0.7.
  EXPECT_EQ(ctx.effective_regime_confidence, 0.52);
  EXPECT_EQ(ctx.regime_confidence, 0.7);
  EXPECT_EQ(ctx.regime, "RANGING");                // a range stays a range
  EXPECT_EQ(ctx.route_family, "range_loosening");  // over the ATR floor
  EXPECT_FALSE(ctx.force_reclassify);

  // Suppressed intents of two families, both BUY: level 3.
  agent["suppressed_strategy_intents"] = Json::array({intent("trend", "BUY"), intent("breakout", "buy"), 42});
  clock.clock().advance(2);
  ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 3);
  EXPECT_EQ(ctx.regime_source, RegimeSource::loosening_l3);
  EXPECT_EQ(ctx.effective_regime_confidence, 0.6);
  EXPECT_TRUE(ctx.force_reclassify);
  EXPECT_EQ(ctx.loosening_direction, MarketDirection::bullish);
  const LooseningState s3 = get_loosening_state();
  EXPECT_EQ(s3.strategy_families_seen, (std::vector<std::string>{"trend", "breakout"}));
  // This first level 3 result is counted as one trigger. The same inputs on the next call make the
  // second trigger within 1800 s, which is what lifts the level to 4.
  EXPECT_EQ(s3.level3_trigger_count_30m, 1);

  // The next cycle: level 4, the classifier bypassed for 1800 s.
  clock.clock().advance(2);
  // Taken after the clock step and before the call, so it matches the hold's end exactly and can
  // be compared without a tolerance.
  const double until = base::now_epoch() + 1800.0;
  ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 4);
  EXPECT_EQ(ctx.regime, "WEAK_TREND");
  EXPECT_EQ(ctx.regime_source, RegimeSource::loosening_l4);
  EXPECT_EQ(ctx.effective_regime_confidence, 0.7);
  EXPECT_EQ(ctx.route_family, "trend");
  EXPECT_TRUE(ctx.force_reclassify);
  EXPECT_EQ(get_loosening_state().level4_active_until_ts, until);

  // Whatever the inputs while the hold lasts.
  clock.clock().advance(1790);
  ctx = resolve(classified("RANGING", 0.7));
  EXPECT_EQ(ctx.loosening_level, 4);
  EXPECT_EQ(ctx.regime, "WEAK_TREND");

  // The first call after expiry: level 0, whatever the inputs.
  clock.clock().set(base::from_epoch(until));
  // The agent still carries the M1 signal and two BUY families that earlier gave level 3. The
  // expiry call ignores them and returns the classifier's RANGING.
  ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 0);
  EXPECT_EQ(ctx.regime_source, RegimeSource::four_d);
  EXPECT_EQ(ctx.regime, "RANGING");
  EXPECT_FALSE(ctx.force_reclassify);
  const LooseningState reset = get_loosening_state();
  // The trigger count and the families are cleared, so a new climb cannot use triggers from before
  // the hold.
  EXPECT_EQ(reset.level3_trigger_count_30m, 0);
  EXPECT_TRUE(reset.strategy_families_seen.empty());
  EXPECT_EQ(reset.last_update_ts, until);
}

// The steps below share one loosening state without a reset between them, so each level is reached
// from the one before it.
TEST_F(MarketContext, LooseningRulesOutsideTheClimb) {
  // A TRANSITION base becomes a weak trend at level 2 and routes as a trend.
  Json agent = classified("TRANSITION", 0.45);
  agent["m1_loosening"] = m1("BEARISH");
  UnifiedMarketContext ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 2);
  EXPECT_EQ(ctx.regime, "WEAK_TREND");
  EXPECT_EQ(ctx.route_family, "trend");
  EXPECT_EQ(ctx.loosening_direction, MarketDirection::bearish);

  // M1 bullish against mostly SELL intents: observe only, no direction.
  agent["m1_loosening"] = m1("BULLISH");
  // Two SELL against one BUY make the intents bearish, which contradicts the bullish M1. The level
  // drops from 2 to 1, and the source goes back to the classifier.
  agent["suppressed_strategy_intents"] = Json::array({intent("mr", "SELL"), intent("mr", "SELL"), intent("mr", "BUY")});
  ctx = resolve(agent);
  EXPECT_EQ(ctx.loosening_level, 1);
  EXPECT_EQ(ctx.loosening_direction, MarketDirection::neutral);
  EXPECT_EQ(ctx.regime_source, RegimeSource::four_d);

  // One family without M1: level 1 in the intents' direction; two: the same.
  agent.erase("m1_loosening");
  agent["suppressed_strategy_intents"] = Json::array({intent("mr", "SELL")});
  EXPECT_EQ(resolve(agent).loosening_level, 1);
  EXPECT_EQ(get_loosening_state().direction, MarketDirection::bearish);
  // The second intent names family "b" but has no side, so the BUY of "a" decides the direction
  // alone. Two families without M1 stay at level 1.
  agent["suppressed_strategy_intents"] = Json::array({intent("a", "BUY"), intent("b", "")});
  EXPECT_EQ(resolve(agent).loosening_level, 1);
  EXPECT_EQ(get_loosening_state().direction, MarketDirection::bullish);

  // M1 active without a direction, with a family: the state stays.
  agent["m1_loosening"] = Json{{"loosening", true}};
  EXPECT_EQ(resolve(agent).loosening_level, 1);
  // Nothing at all: level 0.
  EXPECT_EQ(resolve(classified("RANGING", 0.7)).loosening_level, 0);

  // Two level-3 triggers more than 1800 s apart do not reach level 4.
  agent = classified("RANGING", 0.7);
  // The call before this one left level 0, so the level 3 below comes from a fresh climb.
  agent["m1_loosening"] = m1("BULLISH");
  agent["suppressed_strategy_intents"] = Json::array({intent("a", "BUY"), intent("b", "BUY")});
  EXPECT_EQ(resolve(agent).loosening_level, 3);
  // One second past the 1800 s window, the first trigger no longer counts. The second one leaves
  // the count at 1 and the level at 3 instead of raising it to 4.
  clock.clock().advance(1801);
  EXPECT_EQ(resolve(agent).loosening_level, 3);
  EXPECT_EQ(get_loosening_state().level3_trigger_count_30m, 1);
}

// An EXTREME reading from the interpreter keeps loosening from changing the regime, source, route
// or effective confidence, yet the level itself still climbs and a reclassification is still asked
// for.
TEST_F(MarketContext, InterpreterExtremeLeavesSelectionAndRouteAlone) {
  Json agent = classified("RANGING", 0.7);
  agent["interpreter"] = Json{{"market_regime", "EXTREME"}};
  agent["m1_loosening"] = m1("BULLISH");
  agent["suppressed_strategy_intents"] = Json::array({intent("a", "BUY"), intent("b", "BUY")});
  // The inputs are the same on both passes: the first call reaches level 3 and the second, 2 s
  // later, level 4. Without the EXTREME reading, level 4 would give WEAK_TREND and the route
  // "trend".
  for (int level : {3, 4}) {
    SCOPED_TRACE(level);
    const UnifiedMarketContext ctx = resolve(agent);
    EXPECT_EQ(ctx.regime, "RANGING");
    EXPECT_EQ(ctx.regime_source, RegimeSource::four_d);
    EXPECT_EQ(ctx.route_family, "range");
    EXPECT_EQ(ctx.effective_regime_confidence, 0.7);
    EXPECT_EQ(ctx.interpreter_regime, "EXTREME");
    EXPECT_EQ(ctx.loosening_level, level);
    EXPECT_TRUE(ctx.force_reclassify);
    clock.clock().advance(2);
  }
}

// A snapshot may list its bars oldest or newest first, and both orders must give the same momentum
// record. Getting the order wrong would turn a rising series into a falling one.
TEST_F(MarketContext, MomentumEitherBarOrder) {
  const Json bars = snapshot_bars(30, 0.5);
  Json reversed = bars;
  std::reverse(reversed.begin(), reversed.end());
  const Json agent = classified("RANGING", 0.7, 0.0004);
  // The timeframe is passed in lower case and must come back as "M5".
  const UnifiedMarketContext oldest_first = resolve(agent, {}, Json{{"bars", bars}, {"timeframe", "m5"}});
  const UnifiedMarketContext newest_first = resolve(agent, {}, Json{{"bars", reversed}, {"timeframe", "m5"}});
  EXPECT_EQ(oldest_first.momentum.to_json(), newest_first.momentum.to_json());
  // Each true range is 2.0; three bars of 0.5 are 0.75 ATR.
  EXPECT_EQ(oldest_first.momentum.to_json(),
            (Json{{"atr", 2.0}, {"m3_atr", 0.75}, {"weighted_atr", 1.25},
                  {"momentum_direction", "BULLISH"}, {"bar_count", 30}, {"timeframe", "M5"}}));
  EXPECT_EQ(oldest_first.timeframe, "M5");

  // Without the classifier's ratio the momentum ATR over the list's last
  // close stands in; fewer than 10 bars or an unreadable close give none.
  const UnifiedMarketContext from_momentum = resolve(classified("RANGING", 0.7), {}, Json{{"bars", bars}});
  EXPECT_EQ(from_momentum.atr_ratio, base::round_half_even(2.0 / (2000.0 + 0.5 * 29), 6));
  Json broken = bars;
  // One unreadable close discards the whole momentum reading: the bar count becomes 0, not 29.
  broken[5]["close"] = "n/a";
  EXPECT_EQ(resolve(agent, {}, Json{{"bars", broken}}).momentum.bar_count, 0);
  EXPECT_EQ(resolve(agent, {}, Json{{"bars", snapshot_bars(9, 1.0)}}).momentum.atr, 0.0);
}

TEST_F(MarketContext, RecordFieldsAndDefaults) {
  // A null agent and a null request must still give a complete record, filled with the defaults
  // checked below.
  const UnifiedMarketContext empty = resolve(nullptr, nullptr);
  const Json j = empty.to_json();
  EXPECT_EQ(j["regime"], "UNKNOWN");
  EXPECT_EQ(j["selection_regime"], "UNKNOWN");
  EXPECT_EQ(j["regime_source"], "fallback");
  EXPECT_EQ(j["regime_family"], "unknown");
  EXPECT_EQ(j["route_family"], "uncertain");
  EXPECT_EQ(j["session_mode"], "NORMAL");
  EXPECT_EQ(j["macro_authority"], "DISABLED");
  EXPECT_EQ(j["effective_macro_direction"], "NEUTRAL");
  EXPECT_EQ(j["binding_direction"], "NEUTRAL");
  EXPECT_EQ(j["execution_advice"], "ALLOW_FOLLOW");
  EXPECT_EQ(j["counter_trend_risk"], "LOW");
  EXPECT_EQ(j["structural_side"], "");
  EXPECT_EQ(j["regime_flags"], Json::array());
  EXPECT_EQ(j["loosening_direction"], "NEUTRAL");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // This compares the key order as well as the names, so adding, renaming or moving a field in
  // to_json needs the same change here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "regime", "selection_regime", "regime_source", "regime_confidence", "effective_regime_confidence",
                      "regime_4d", "interpreter_regime", "regime_subtype", "regime_family", "route_family",
                      "session_mode", "session_bucket", "timeframe", "atr_ratio", "macro_authority",
                      "effective_macro_direction", "binding_direction", "execution_advice", "counter_trend_risk",
                      "structural_side", "momentum", "regime_flags", "transition_count", "regime_change_count",
                      "force_reclassify", "loosening_level", "loosening_direction"}));

  // Five decimals go in so that the rounding shows: 0.71234 is reported as 0.7123.
  Json agent = classified("RANGING", 0.71234);
  // With no effective_direction key, the effective direction follows `direction`. The lower-case
  // texts must come back in upper case.
  agent["macro"] = Json{{"direction", "long"}, {"macro_authority", "hard_bind"}};
  agent["interpreter"] = Json{{"execution_advice", "wait"}, {"counter_trend_risk", "high"}, {"structural_side", "buy"}};
  // Two timeframes compete here, and the request's own interval "m15" wins over the plan's "H1".
  const UnifiedMarketContext full = resolve(agent, Json{{"interval", "m15"}, {"ai_trade_plan", {{"timeframe", "H1"}}}});
  EXPECT_EQ(full.regime_confidence, 0.7123);
  EXPECT_EQ(full.macro_authority, "HARD_BIND");
  EXPECT_EQ(full.effective_macro_direction, "LONG");
  EXPECT_EQ(full.binding_direction, "LONG");
  EXPECT_EQ(full.execution_advice, "WAIT");
  EXPECT_EQ(full.counter_trend_risk, "HIGH");
  EXPECT_EQ(full.structural_side, "BUY");
  EXPECT_EQ(full.timeframe, "M15");
  EXPECT_EQ(full.regime_flags, Json::array({"test_flag"}));
  EXPECT_EQ(full.transition_count, 2);
  EXPECT_EQ(full.regime_change_count, 1);

  // A present but empty effective direction is NEUTRAL; binding falls back
  // to `direction`.
  agent["macro"] = Json{{"direction", "SHORT"}, {"effective_direction", ""}};
  const UnifiedMarketContext macro = resolve(agent);
  EXPECT_EQ(macro.effective_macro_direction, "NEUTRAL");
  EXPECT_EQ(macro.binding_direction, "SHORT");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
