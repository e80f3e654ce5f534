/*
 * Checks how past closures and the running loss of an open position lower or cancel a macro
 * direction. The fixture builds closures as Json rows, and guard() passes the settings through the
 * policy normaliser before computing the result. The floating-loss check takes its inputs from
 * elsewhere: a market snapshot file under root and a shared trader state reader that
 * TraderStateStub installs. A test about an open position has to set up both before it asks for a
 * result.
 */
#include "routing/direction_loss_guard.hpp"

#include <gtest/gtest.h>

#include "routing/decision_policy.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::EnvGuard;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// Serves a fixed trader state to the floating-loss check for one test.
class TraderStateStub {
 public:
  explicit TraderStateStub(Json state) {
    set_direction_guard_state_reader([state] { return state; });
  }
  // Clears the reader and does not put back the previous one. After a stub inside a test block
  // ends, the fixture's flat state is gone too, so later checks need their own stub.
  ~TraderStateStub() { set_direction_guard_state_reader(nullptr); }
};

class DirectionGuard : public ::testing::Test {
 protected:
  AppDirFixture app;
  TempDir root;
  EnvGuard env;
  TraderStateStub flat{Json{{"position_open", false}}};
  DirectionGuard() { env.set("EA_BRIDGE_FILES_DIR", (app.app_dir() / "no_terminal").string()); }

  // One closure per pnl, oldest first: the loss streak is counted back from the last row.
  static Json rows(const std::string& direction, bool aligned, std::initializer_list<double> pnls) {
    Json out = Json::array();
    for (double p : pnls) out.push_back({{"agent_direction", direction}, {"agent_aligned", aligned}, {"pnl", p}});
    return out;
  }
  static Json cat(Json a, const Json& b) {
    for (const Json& r : b) a.push_back(r);
    return a;
  }
  Json guard(const Json& closures, const Json& settings = Json::object(), const std::string& dir = "LONG") {
    Json policy = _normalize_decision_policy(Json{{"macro", {{"direction_loss_guard", settings}}}});
    Json macro = {{"direction", dir}, {"effective_direction", dir}};
    return _compute_direction_loss_guard(root.path(), macro, policy, closures);
  }
  void snapshot(const Json& snap) { write_file(root / "data/bridge/market_snapshot.json", snap.dump()); }
};

TEST_F(DirectionGuard, InactiveAndNoSamples) {
  // Eight aligned losses earn a hard penalty in the Decisions test, so these inactive results show
  // that a neutral direction or a disabled guard overrides the losses.
  const Json losing = rows("LONG", true, {-1, -1, -1, -1, -1, -1, -1, -1});
  Json neutral = guard(losing, Json::object(), "NEUTRAL");
  EXPECT_EQ(neutral["state"], "inactive");
  EXPECT_EQ(neutral["scale"], 1.0);
  EXPECT_EQ(neutral["effective_direction"], "NEUTRAL");
  EXPECT_EQ(guard(losing, Json{{"enabled", "no"}})["state"], "inactive");
  Json other = guard(rows("SHORT", true, {-1, -1}));
  EXPECT_EQ(other["state"], "no_samples");
  EXPECT_EQ(other["scale"], 1.0);
}

TEST_F(DirectionGuard, LookbackStreakAndRates) {
  Json g = guard(cat(rows("LONG", true, {9, 9, 9, 9}), rows("long", true, {5, -2, 0, -1, -3, 1, 1, 1})));
  EXPECT_EQ(g["sample_count"], 8);

  // Read from the end, -3 and -1 are losses and the 0 stops the streak at 2. The 0 is no win
  // either, so the hit rate is 1 of 5.
  Json s = guard(rows("LONG", true, {5, -2, 0, -1, -3}));
  EXPECT_EQ(s["aligned_loss_streak"], 2);
  EXPECT_DOUBLE_EQ(s["aligned_hit_rate"].get<double>(), 0.2);
  EXPECT_EQ(s["state"], "normal");
}

TEST_F(DirectionGuard, Decisions) {
  struct Case {
    const char* what;
    Json closures;
    Json settings;
    const char* state;
    const char* reason;
    double scale;
  };
  // Two wins in three make 0.667. One win in four aligned trades (0.25) leads to the hard penalty,
  // none in two (0.0) only to the soft one, so the gap alone does not pick the level. Lookback 20
  // in the last case keeps all ten aligned rows; their 0.9 plus 0.15 is more than a hit rate can
  // reach.
  const Json counter = rows("LONG", false, {1, 1, -1});
  const Case cases[] = {
      {"counter edge, hard", cat(rows("LONG", true, {1, -1, -1, -1}), counter), Json::object(), "hard_penalty",
       "counter_edge:0.667>0.25", 0.2},
      {"counter edge, soft", cat(rows("LONG", true, {-1, -1}), counter), Json::object(), "soft_penalty",
       "counter_edge:0.667>0.0", 0.55},
      // 0.667 against 0.6: an edge with a delta of 0, none with 0.15.
      {"zero delta is 0.15", cat(rows("LONG", true, {1, -1, 1, -1, 1}), counter),
       Json{{"counter_win_bias_delta", 0}}, "normal", "", 1.0},
      {"hard streak", rows("LONG", true, {-1, -1, -1, -1, -1, -1, -1, -1}), Json::object(), "hard_penalty",
       "aligned_loss_streak:8", 0.2},
      {"soft streak", rows("LONG", true, {-1, -1, -1, -1, -1}), Json::object(), "soft_penalty",
       "aligned_loss_streak:5", 0.55},
      {"aligned 0.9 needs counter 1.0", cat(rows("LONG", true, {1, 1, 1, 1, 1, 1, 1, 1, 1, -1}), counter),
       Json{{"lookback", 20}}, "normal", "", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json g = guard(c.closures, c.settings);
    EXPECT_EQ(g["state"], c.state);
    EXPECT_EQ(g["reason"], c.reason);
    EXPECT_DOUBLE_EQ(g["scale"].get<double>(), c.scale);
    // Even a hard penalty only scales by default; the direction goes neutral when
    // neutralize_on_hard is set.
    EXPECT_EQ(g["disempowered"], false);
    EXPECT_EQ(g["effective_direction"], "LONG");
  }
}

TEST_F(DirectionGuard, NeutraliseOnHard) {
  Json g = guard(rows("LONG", true, {-1, -1, -1, -1, -1, -1, -1, -1}), Json{{"neutralize_on_hard", true}});
  EXPECT_EQ(g["state"], "hard_penalty");
  EXPECT_EQ(g["effective_direction"], "NEUTRAL");
  EXPECT_EQ(g["disempowered"], true);
}

TEST_F(DirectionGuard, FloatingLoss) {
  Json bars = Json::array();
  // Each bar spans 3.0 and closes inside its range, so the ATR is 3.0. A buy at 2000 with the
  // price near 1994 is down 6.0, hence 2.0 ATR.
  for (int i = 0; i < 5; ++i) bars.push_back({{"high", 1996.0}, {"low", 1993.0}, {"close", 1994.5}});
  snapshot(Json{{"symbol", "XAUUSD"}, {"tick", {{"bid", 1993.9}, {"ask", 1994.1}}}, {"bars", bars}});
  {
    TraderStateStub open{Json{{"position_open", true}, {"position_side", "buy"}, {"position_entry", 2000.0}}};
    EXPECT_EQ(_check_floating_loss_guard(root.path(), "LONG"), "floating_loss:2.0xATR_macro_LONG");
    // Three wins give the closures no ground for a penalty, so the soft state comes from the
    // floating loss alone.
    Json g = guard(rows("LONG", true, {1, 1, 1}));
    EXPECT_EQ(g["state"], "soft_penalty");
    EXPECT_EQ(g["reason"], "floating_loss:2.0xATR_macro_LONG");
    EXPECT_DOUBLE_EQ(g["scale"].get<double>(), 0.55);
    EXPECT_EQ(_check_floating_loss_guard(root.path(), "SHORT"), "");
  }
  {
    TraderStateStub sell{Json{{"position_open", true}, {"position_side", "SELL"}, {"position_price", 1990.0}}};
    EXPECT_EQ(_check_floating_loss_guard(root.path(), "LONG"), "");
  }
  {
    // Two bars only: the ATR is 0.1 % of the price (1.994), so 6.0 is 3.0 ATR.
    snapshot(Json{{"tick", {{"bid", 1994.0}, {"ask", 1994.0}}}, {"bars", Json(std::vector<Json>(bars.begin(), bars.begin() + 2))}});
    TraderStateStub open{Json{{"position_open", true}, {"position_side", "BUY"}, {"position_entry", 2000.0}}};
    EXPECT_EQ(_check_floating_loss_guard(root.path(), "LONG"), "floating_loss:3.0xATR_macro_LONG");
  }
}

TEST(DirectionGuardAtr, Estimate) {
  Json bars = Json::array();
  for (int i = 0; i < 30; ++i) bars.push_back({{"high", 10.0}, {"low", 0.0}, {"close", 5.0}});
  for (int i = 0; i < 20; ++i) bars.push_back({{"high", 2.0}, {"low", 1.0}, {"close", 1.5}});
  // The oldest of the 20 only supplies a previous close. Its own true range, measured from the
  // earlier close of 5.0, would be 4.0 and lift the mean to 23 / 20 = 1.15.
  EXPECT_DOUBLE_EQ(_estimate_atr(bars), 1.0);  // only the last 20 bars, 19 ranges
  EXPECT_DOUBLE_EQ(_estimate_atr(Json::array({bars[0], bars[1]})), 0.0);
  Json gap = Json::parse(R"([{"high": 2, "low": 1, "close": 1}, {"high": 5, "low": 4, "close": 4}, {"high": 4.5, "low": 4, "close": 4}])");
  EXPECT_DOUBLE_EQ(_estimate_atr(gap), 2.25);  // (4 + 0.5) / 2
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
