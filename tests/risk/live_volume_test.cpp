// Live volume plan and live open guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/app_paths.hpp"
#include "core/runtime_open_guard.hpp"
#include "risk/live_volume.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Both functions under test read their input from disk: rules from the config directory, runtime
// state from a file under root. A test sets the files through params() and guard() and then calls
// the plan or the guard.
struct LiveVolumeTest : ::testing::Test {
  testing::AppDirFixture app;
  testing::ClockGuard clock;  // 2027-01-15T08:00:00Z, outside the Asian session
  testing::TempDir root;
  // The guarded clock's start as epoch seconds. It is a plain number and does not follow the clock
  // when a test moves it.
  double now = 1'800'000'000.0;

  // Replaces the whole rules file, so settings from an earlier call in the same test are gone.
  void params(const Json& p) { testing::write_file(core::get_config_dir() / "risk_governor_rules.json", p.dump()); }
  // Replaces the whole state file as well; a test that wants to change one field keeps its own
  // Json and writes it again.
  void guard(const Json& state) { testing::write_file(core::runtime_open_guard_path(root.path()), state.dump()); }
  LiveOpenGuardVerdict open(std::string_view side, long long adj = 0, std::string_view strategy = "",
                            std::string_view regime = "") {
    return resolve_live_open_guard(root.path(), side, adj, strategy, regime);
  }
};

TEST_F(LiveVolumeTest, RequestsAndBaseLots) {
  // A null request means no wish at all and yields the base lots, whereas a number below the base
  // is honoured as given.
  LiveVolumePlan none = resolve_live_volume_plan(Json(), root.path());
  EXPECT_EQ(none.final_volume_lots, 0.05);
  EXPECT_EQ(none.configured_base_lots, 0.05);
  EXPECT_TRUE(none.rule_cap_reasons.empty());
  EXPECT_EQ(resolve_live_volume_plan(0.02, root.path()).final_volume_lots, 0.02);
  EXPECT_EQ(resolve_live_volume_plan("0.1", root.path()).final_volume_lots, 0.05);  // the base lots are a ceiling
  // Text that is not a number is recorded as a request for 0.0 lots instead of raising an error.
  EXPECT_EQ(resolve_live_volume_plan("lots", root.path()).requested_volume_lots, 0.0);
  Json j = none.to_json();
  EXPECT_EQ(j.begin().key(), "requested_volume_lots");
  EXPECT_EQ(j["rule_cap_reasons"], Json::array());
}

TEST_F(LiveVolumeTest, LossStreakCapsFollowTheRegime) {
  struct Case {
    long long losses;
    const char* regime;
    double max_open_lots;
    double cap;
    const char* reason;
  } cases[] = {
      {2, "RANGING", 1.0, 0.05, "LOSS_PRESSURE_CAP(regime=RANGING,mult=1.0x)"},
      {3, "TRANSITION", 1.0, 0.021, "LOSS_STREAK_CAP(regime=TRANSITION,mult=0.7x)"},
      {3, "WEAK_TREND", 0.05, 0.05, "LOSS_STREAK_CAP(regime=WEAK_TREND,mult=1.8x)"},
      {3, "STRONG_TREND", 1.0, 0.075, "LOSS_STREAK_CAP(regime=STRONG_TREND,mult=2.5x)"},
  };
  // With three losses the caps fit 0.03 lots times the regime multiplier: 0.03 x 0.7 = 0.021 and
  // 0.03 x 2.5 = 0.075. WEAK_TREND would give 0.03 x 1.8 = 0.054 but is held at its max_open_lots
  // of 0.05.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regime);
    params(Json{{"max_open_lots", c.max_open_lots}});
    guard(Json{{"consecutive_losses", c.losses}});
    LiveVolumePlan plan = resolve_live_volume_plan(Json(), root.path(), c.regime);
    EXPECT_DOUBLE_EQ(plan.rule_cap_lots, c.cap);
    EXPECT_EQ(plan.rule_cap_reasons, std::vector<std::string>{c.reason});
    // A cap can lower the lots but not raise them above the base: STRONG_TREND reports a cap of
    // 0.075 and still trades 0.05.
    EXPECT_DOUBLE_EQ(plan.final_volume_lots, std::min(0.05, c.cap));
  }
}

TEST_F(LiveVolumeTest, NoisyAsianSessionCapsTheLots) {
  // Five hours before the default start, so that the hour falls inside the Asian session; the
  // profile mode is written in lower case on purpose.
  clock.clock().set(base::from_epoch(now - 5 * 3600));  // 03:00 UTC
  guard(Json{{"current_session_profile", {{"mode", "asia_noise"}}}});
  LiveVolumePlan plan = resolve_live_volume_plan(Json(), root.path());
  EXPECT_EQ(plan.rule_cap_lots, 0.03);
  EXPECT_EQ(plan.rule_cap_reasons, std::vector<std::string>{"SESSION:ASIA_NOISE"});
  // A profile that is a string instead of an object is ignored and adds no cap.
  guard(Json{{"current_session_profile", "broken"}});
  EXPECT_TRUE(resolve_live_volume_plan(Json(), root.path()).rule_cap_reasons.empty());
}

TEST_F(LiveVolumeTest, MissingStateDeniesOpening) {
  EXPECT_EQ(open("BUY").reason, "RUNTIME_STATE_MISSING");
  // A half-written JSON file must be treated like an absent one, so that opening is refused rather
  // than judged on empty state.
  testing::write_file(core::runtime_open_guard_path(root.path()), "{\"half");
  LiveOpenGuardVerdict v = open("BUY");
  EXPECT_FALSE(v.allow_open);
  EXPECT_EQ(v.reason, "RUNTIME_STATE_MISSING");
}

TEST_F(LiveVolumeTest, StalePositionFlag) {
  params(Json{{"max_open_positions", 1}});
  // The open flag is set, but ticket and entry are zero and the last close is later than the
  // position. At 200 s old the flag is overridden; the second state changes nothing but the age,
  // to 60 s, and the flag then counts as one position.
  Json state = {{"position_open", true}, {"position_ticket", 0}, {"position_entry", 0},
                {"position_time", now - 200}, {"last_close_time", now - 10}, {"consecutive_losses", 2}};
  guard(state);
  LiveOpenGuardVerdict stale = open("BUY");
  EXPECT_TRUE(stale.allow_open);
  EXPECT_EQ(stale.reason, "STALE_POSITION_OVERRIDE");
  state["position_time"] = now - 60;
  guard(state);
  EXPECT_EQ(open("BUY").reason, "MAX_POSITIONS_REACHED:1>=1");
}

TEST_F(LiveVolumeTest, PositionsPerStrategy) {
  // The ticket, as text, links a position to its strategy through the map. The mapped name is
  // padded with blanks and must be trimmed to match. The limit is per strategy, so bollinger may
  // still open.
  guard(Json{{"positions_all", Json::array({{{"ticket", 101}, {"side", "BUY"}}, {{"ticket", 0}}})},
             {"_position_strategy_map", {{"101", " ema_macd "}}}});
  EXPECT_EQ(open("BUY", 0, "ema_macd").reason, "STRATEGY_POSITION_LIMIT:ema_macd:1>=1");
  EXPECT_TRUE(open("SELL", 0, "bollinger").allow_open);
  // An allowed verdict leaves cooldown_sec out of its JSON; the refusal in the cooldown test
  // includes it.
  EXPECT_EQ(open("SELL", 0, "bollinger").to_json(),
            (Json{{"allow_open", true}, {"reason", ""}, {"cooldown_remaining_sec", 0},
                  {"same_side_reentry_remaining_sec", 0}}));
}

TEST_F(LiveVolumeTest, CooldownsAndReentry) {
  params(Json{{"post_close_cooldown_sec", 3000}});
  // A strategy that never closed waits at most 60 s of base cooldown.
  guard(Json{{"last_close_time", now - 50}, {"_strategy_close_times", {{"other", now - 50}}}});
  // The configured 3000 s would leave 2950 s. With the 60 s ceiling, 60 - 50 = 10 s remain, and
  // the close recorded for "other" does not lift that ceiling for ema_macd.
  LiveOpenGuardVerdict fresh = open("BUY", 0, "ema_macd");
  EXPECT_EQ(fresh.reason, "POST_CLOSE_COOLDOWN");
  EXPECT_EQ(fresh.cooldown_remaining_sec, 10);
  // The refusal names the cooldown in force beside the time left.
  EXPECT_EQ(fresh.cooldown_sec, 60);
  EXPECT_EQ(fresh.to_json()["cooldown_sec"], 60);

  // -400 s against a base of 300 s leaves 30 s before scaling: x2 in
  // TRANSITION, x1.3 + 180 s of range pause = 258 s, 20 s of it gone.
  params(Json{{"post_close_cooldown_sec", 300}});
  guard(Json{{"last_close_time", now - 20}});
  // Worked through: 300 - 400 is raised to 30, then 30 x 2 = 60, x 1.3 = 78, + 180 = 258, and 258
  // - 20 = 238.
  EXPECT_EQ(open("BUY", -400, "", "TRANSITION").cooldown_remaining_sec, 238);

  // After the cooldown, the strategy's own same-side lock.
  params(Json{{"post_close_cooldown_sec", 30}});
  guard(Json{{"last_close_time", now - 70},
             {"last_closed_strategy", "A"},
             {"_strategy_close_times", {{"A", now - 70}}},
             {"_strategy_close_sides", {{"A", "BUY"}}}});
  // The 30 s cooldown ended 40 s ago, so the refusal comes from the lock alone. 70 s gone and 50 s
  // left make a lock of 120 s, and it does not hold back the opposite side.
  LiveOpenGuardVerdict locked = open("BUY", 0, "A");
  EXPECT_EQ(locked.reason, "SAME_STRAT_SAME_SIDE_LOCK:A");
  EXPECT_EQ(locked.same_side_reentry_remaining_sec, 50);
  EXPECT_TRUE(open("SELL", 0, "A").allow_open);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
