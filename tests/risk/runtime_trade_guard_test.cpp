// Post-close cooldown and the same-side re-entry lock.
#include <gtest/gtest.h>

#include <string>

#include "risk/runtime_trade_guard.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Checks how many seconds of waiting remain after a trade closes, by passing hand-built JSON
// states to the guard functions. Most states start from guard_state, and tests then add
// per-strategy close times, sides or telemetry where a rule needs them. The cooldown and re-entry
// calls take the current time as an argument, so this one fixed value keeps every expected number
// exact whenever the tests run.
constexpr double kNow = 1'800'000'000.0;

// Takes the closure by value because it stamps the close time into its own copy, replacing any
// "ts" already there. With closed_ago left at 0 the trade closed at kNow, so nothing has elapsed
// and the result is the full wait.
Json guard_state(long long losses, Json last_closure, double closed_ago = 0.0) {
  last_closure["ts"] = kNow - closed_ago;
  return Json{{"consecutive_losses", losses}, {"recent_closures", Json::array({last_closure})}};
}

// The close lies 100 seconds back, so the 800 seconds left belong to a wait of 900 in total.
TEST(PostCloseCooldown, WorkedExample) {
  Json state = guard_state(2, Json{{"pnl", -5.0}}, 100);
  EXPECT_EQ(cooldown_remaining_sec(state, 300, kNow, "", "RANGING"), 800);
  Json profile = build_profit_sense_cooldown_profile(state, "RANGING");
  EXPECT_EQ(profile["bias_label"], "LOSS_STREAK");
  EXPECT_EQ(profile["cooldown_add_sec"], 780);
  // The multiplier is a computed floating-point value, so it is compared with a tolerance of a few
  // units in the last place.
  EXPECT_DOUBLE_EQ(profile["cooldown_multiplier"].get<double>(), 1.32);
  EXPECT_EQ(profile["floor_sec"], 120);
  EXPECT_EQ(profile["allow_fast_reentry"], false);
}

// The first row is written out by hand because guard_state would add the very "ts" it has to lack.
// The two three-loss rows share a factor of about 1.479 and 540 added seconds: a base of 30 is
// raised to 420 and gives 621, while 1000 is cut to 720 and gives 1065.
TEST(PostCloseCooldown, Cases) {
  struct Case {
    const char* name;
    Json state;
    double base;
    const char* regime;
    long long want;
  } cases[] = {
      {"no close time", Json{{"consecutive_losses", 3}, {"recent_closures", Json::array({{{"pnl", -1}}})}}, 300,
       "RANGING", 0},
      {"strong trend after a low-risk win", guard_state(0, Json{{"pnl", 5}, {"counter_trend_risk", "LOW"}}), 300,
       "STRONG_TREND", 150},
      {"a loss raises a short cooldown to 420", guard_state(3, Json{{"pnl", -1}}), 30, "", 621 + 540},
      {"a loss caps a long cooldown at 720", guard_state(3, Json{{"pnl", -1}}), 1000, "", 1065 + 540},
      {"a high-risk win waits at least 120", guard_state(0, Json{{"pnl", 5}, {"counter_trend_risk", "high"}}), 30,
       "STRONG_TREND", 120},
      {"a low-risk win only the floor", guard_state(0, Json{{"pnl", 5}}), 30, "STRONG_TREND", 60},
      {"five losses up to 7200", guard_state(5, Json{{"pnl", 5}}), 3000, "TRANSITION", 7200},
      {"no losses at most 600", guard_state(0, Json{{"pnl", 5}}), 3000, "TRANSITION", 600},
      {"healthy capture 0.88",
       guard_state(0, Json{{"pnl", 5}, {"peak_profit_atr", 1.2}, {"profit_capture_ratio", 0.8}}), 500, "", 440},
      {"elapsed time counts", guard_state(2, Json{{"pnl", -5.0}}, 1000), 300, "RANGING", 0},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since all rows fail on the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cooldown_remaining_sec(c.state, c.base, kNow, "", c.regime), c.want);
  }
}

// Every row has zero consecutive losses and a positive pnl, so the label comes from the regime,
// the closure's other fields or the telemetry. In the last row the closure's null peak hides the
// telemetry's 2.0, which leaves the profile neutral.
TEST(PostCloseCooldown, ProfileLabels) {
  struct Case {
    const char* name;
    Json closure;
    Json telemetry;
    const char* regime;
    const char* label;
    long long add;
  } cases[] = {
      {"neutral", Json{{"pnl", 1}}, Json::object(), "", "NEUTRAL", 0},
      {"range pause", Json{{"pnl", 1}}, Json::object(), "range", "RANGE_PAUSE", 180},
      {"loss pressure from the telemetry", Json{{"pnl", 1}}, Json{{"opportunity_state", "loss_expanding"}}, "",
       "LOSS_PRESSURE", 180},
      {"capture failure overwrites", Json{{"pnl", 1}, {"opportunity_state", "LOSS_STABILIZING"}, {"peak_profit_atr", 1.0},
                                          {"profit_capture_ratio", 0.4}},
       Json::object(), "", "CAPTURE_FAILURE", 420},
      {"giveback", Json{{"pnl", 1}, {"opportunity_state", "PROFIT_GIVEBACK"}, {"profit_giveback_atr", 0.5}},
       Json::object(), "", "PROFIT_GIVEBACK", 180},
      {"momentum decay", Json{{"pnl", 1}, {"momentum_decay_score", 0.7}, {"profit_capture_ratio", 0.5},
                              {"peak_profit_atr", 0.9}},
       Json::object(), "", "MOMENTUM_DECAY", 120},
      {"closure key beats telemetry even when null", Json{{"pnl", 1}, {"peak_profit_atr", nullptr}},
       Json{{"peak_profit_atr", 2.0}, {"profit_capture_ratio", 0.9}}, "", "NEUTRAL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row keeps one row's telemetry out of the next.
    Json state = guard_state(0, c.closure);
    state["trailing_telemetry"] = c.telemetry;
    Json p = build_profit_sense_cooldown_profile(state, c.regime);
    EXPECT_EQ(p["bias_label"], c.label);
    EXPECT_EQ(p["cooldown_add_sec"], c.add);
  }
  // A state that is not an object gives the neutral profile instead of an error.
  EXPECT_EQ(build_profit_sense_cooldown_profile(Json::array())["bias_label"], "NEUTRAL");
}

// Only B has a recorded close, so A gets zero from both the cooldown and the re-entry lock
// although the last trade was a loss.
TEST(PostCloseCooldown, AStrategyWaitsOnlyForItsOwnClose) {
  Json state = guard_state(2, Json{{"pnl", -5.0}, {"side", "BUY"}}, 10);
  state["last_closed_strategy"] = "B";
  state["_strategy_close_times"] = {{"B", kNow - 10}};
  state["_strategy_close_sides"] = {{"B", "BUY"}};
  EXPECT_EQ(cooldown_remaining_sec(state, 300, kNow, "A", "RANGING"), 0);
  EXPECT_EQ(same_side_reentry_veto(state, "BUY", kNow, 1.0, "A").seconds, 0);
  EXPECT_GT(cooldown_remaining_sec(state, 300, kNow, "B", "RANGING"), 0);
  // The side matches regardless of case. At 1.0 the lock lasts 120 seconds, and 10 have passed,
  // which leaves 110.
  ReentryVeto own = same_side_reentry_veto(state, "buy", kNow, 1.0, "B");
  EXPECT_EQ(own.seconds, 110);
  EXPECT_EQ(own.reason, "SAME_STRAT_SAME_SIDE_LOCK:B");
}

TEST(SameSideReentry, Locks) {
  Json state = guard_state(0, Json{{"pnl", 1}, {"side", "BUY"}});
  state["_strategy_close_times"] = {{"A", kNow}};
  state["_strategy_close_sides"] = {{"A", "BUY"}};
  // The lock does not grow in plain proportion to the fourth argument: 1.0 gives 120 seconds in
  // the test above, yet 3.0 gives 240 rather than 360, and 0.2 gives 60 rather than 24.
  EXPECT_EQ(same_side_reentry_veto(state, "BUY", kNow, 3.0, "A").seconds, 240);
  EXPECT_EQ(same_side_reentry_veto(state, "BUY", kNow, 0.2, "A").seconds, 60);

  EXPECT_EQ(same_side_reentry_veto(state, "BUY", kNow).seconds, 15);  // per-strategy times present
  // Without a strategy name the global lock applies, and 10 of its 15 seconds are gone.
  ReentryVeto later = same_side_reentry_veto(state, "BUY", kNow + 10);
  EXPECT_EQ(later.seconds, 5);
  EXPECT_EQ(later.reason, "GLOBAL_SAME_SIDE_LOCK");
  EXPECT_EQ(same_side_reentry_veto(state, "SELL", kNow).seconds, 0);  // the opposite side is free
  EXPECT_EQ(same_side_reentry_veto(state, "HOLD", kNow).seconds, 0);

  // The closure carries no side here, so the lock has to take it from last_closed_side, again in
  // lower case. With no per-strategy times the global lock lasts 30 seconds instead of 15.
  Json plain = guard_state(0, Json{{"pnl", 1}});
  plain["last_closed_side"] = "sell";
  EXPECT_EQ(same_side_reentry_veto(plain, "SELL", kNow).seconds, 30);
  // The lock has ended once exactly 30 seconds have passed.
  EXPECT_EQ(same_side_reentry_veto(plain, "SELL", kNow + 30).seconds, 0);
  EXPECT_EQ(same_side_reentry_veto(Json::array(), "SELL", kNow).seconds, 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
