/*
 * Checks how a snapshot of the market structure and the counts from the trader log combine into
 * one profile of modes and deltas. The snapshot picks a base mode with its deltas, and the log's
 * blocked and rejected orders can then replace the mode and add to the deltas. Tests of the
 * structure rules leave the log folder without a trader log, so friction contributes nothing
 * there. Log tests pass a snapshot explicitly, which keeps the snapshot file out of the result.
 */
#include "market/market_adaptive_profile.hpp"

#include <gtest/gtest.h>

#include "base/file_time.hpp"
#include "market/macro_fixture.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using macro_world::MacroTest;

// Adds trader logs with chosen ages to the shared macro fixture.
class AdaptiveProfile : public MacroTest {
 protected:
  // A trader log of the given lines; newer logs get later modification times.
  void trader_log(const std::string& name, const std::vector<std::string>& lines, int age_s = 0) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    pelmora::testing::write_file(logs() / name, text);
    // The age is set explicitly against the manual clock, since the newest log is found by
    // modification time and a plain write would stamp the real time.
    base::set_file_mtime(logs() / name, base::now() - std::chrono::seconds(age_s));
  }
  static std::vector<std::string> repeat(const std::string& line, int n) { return std::vector<std::string>(n, line); }
  // Deltas can be sums of several steps, so they are compared within floating-point tolerance and
  // not bit for bit.
  static void expect_deltas(const Json& p, double c, double d, double t) {
    EXPECT_DOUBLE_EQ(p["confidence_delta"].get<double>(), c);
    EXPECT_DOUBLE_EQ(p["defensive_offset_delta"].get<double>(), d);
    EXPECT_DOUBLE_EQ(p["trailing_stop_delta"].get<double>(), t);
  }
};

TEST_F(AdaptiveProfile, StructureRules) {
  // Low confidence wins over the structure: at 0.4, still inside the limit, an impulse gives
  // UNCERTAINTY_PROTECT and not FAST_FOLLOW. A confidence that is text leaves the profile at its
  // neutral values.
  struct Case {
    const char* name;
    Json snapshot;
    const char* mode;
    const char* risk;
    double c, d, t;
  } cases[] = {
      {"nothing", Json::object(), "BALANCED", "NEUTRAL", 0, 0, 0},
      {"narrow box, unsure model", Json{{"regime_subtype", "narrow_box"}, {"llm_confidence", 0.3}},
       "UNCERTAINTY_PROTECT", "DEFENSIVE", 0.02, 0.08, 0.1},
      {"impulse at 0.4", Json{{"regime_subtype", "REPRICING_IMPULSE"}, {"llm_confidence", 0.4}}, "UNCERTAINTY_PROTECT",
       "DEFENSIVE", 0.02, 0.08, 0.1},
      {"impulse", Json{{"regime_subtype", "TREND_FIRST_PULLBACK"}}, "FAST_FOLLOW", "AGGRESSIVE", -0.02, -0.06, -0.08},
      {"whipsaw liquidity", Json{{"liquidity_state", "whipsaw"}}, "MEAN_REVERSION_GUARD", "DEFENSIVE", 0.02, 0.1,
       0.15},
      {"drift", Json{{"continuation_bias", "BEARISH"}, {"volatility_state", "LOW"}}, "DRIFT_SYNC", "NEUTRAL", -0.01,
       -0.03, -0.04},
      {"drift needs calm", Json{{"continuation_bias", "BEARISH"}, {"volatility_state", "HIGH"}}, "BALANCED",
       "NEUTRAL", 0, 0, 0},
      {"a word for a confidence", Json{{"llm_confidence", "low"}}, "BALANCED", "NEUTRAL", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = build_market_adaptive_profile(c.snapshot);
    EXPECT_EQ(p["strategy_sync_mode"], c.mode);
    EXPECT_EQ(p["evolution_risk_bias"], c.risk);
    expect_deltas(p, c.c, c.d, c.t);
  }
  // With no argument, and no snapshot file either, the defaults show: a confidence of 0.55 and an
  // uncertain structure.
  Json p = build_market_adaptive_profile();
  EXPECT_EQ(p["learning_focus"], "MIXED");
  EXPECT_EQ(p["llm_confidence"], 0.55);
  EXPECT_EQ(p["market_structure"], "UNCERTAIN");
  EXPECT_EQ(p["execution_friction"]["friction_ratio"], 0.0);
}

TEST_F(AdaptiveProfile, SnapshotArgumentReplacesTheFile) {
  write(data() / "agent_signal_override.json", Json{{"regime_subtype", "WIDE_BOX"}, {"llm_confidence", 0.9}});
  EXPECT_EQ(build_market_adaptive_profile()["strategy_sync_mode"], "MEAN_REVERSION_GUARD");
  EXPECT_EQ(build_market_adaptive_profile()["llm_confidence"], 0.9);
  // An empty object is still a snapshot. It hides the file, so the result is BALANCED and not the
  // WIDE_BOX mode.
  EXPECT_EQ(build_market_adaptive_profile(Json::object())["strategy_sync_mode"], "BALANCED");
  // Valid JSON that is not an object reads as an empty snapshot.
  pelmora::testing::write_file(data() / "agent_signal_override.json", "[1]");
  EXPECT_EQ(load_latest_structure_snapshot(), Json::object());
}

TEST_F(AdaptiveProfile, FrictionFromTheNewestTraderLog) {
  // An older log full of blocks is ignored; the newest one counts.
  trader_log("gold_trader.20261213.log", repeat("[x] RiskManager BLOCKED: spread", 30), 600);
  // The count of 8 shows that the logs are not added up, as the older one alone would bring 30.
  trader_log("gold_trader.daemon.log", repeat("[x] RiskManager BLOCKED: spread", 8), 0);
  Json p = build_market_adaptive_profile(Json::object());
  EXPECT_EQ(p["strategy_sync_mode"], "OPPORTUNITY_RECOVERY");
  EXPECT_EQ(p["learning_focus"], "FILL_RATE_RECOVERY_PRIORITY");
  EXPECT_EQ(p["evolution_risk_bias"], "NEUTRAL");
  expect_deltas(p, -0.03, -0.08, -0.05);
  EXPECT_EQ(p["execution_friction"]["blocked_count"], 8);

  // The lines overlap on purpose: a "Review否决 OPEN" line counts as a rejection but not as an open,
  // while the soft-limit line below counts both as a soft limit and as a hold.
  std::vector<std::string> lines = repeat("Signal: OPEN BUY", 3);
  for (auto& l : repeat("RiskManager BLOCKED", 5)) lines.push_back(l);
  for (auto& l : repeat("Review否决 OPEN", 3)) lines.push_back(l);
  lines.push_back("软挂单已注册 Signal: HOLD");
  trader_log("gold_trader.20261214.log", lines, 0);
  // The daemon log is pushed 60 seconds back, so the dated log is now the newest.
  base::set_file_mtime(logs() / "gold_trader.daemon.log", base::now() - std::chrono::seconds(60));
  p = build_market_adaptive_profile(Json{{"continuation_bias", "BULLISH"}});
  // The ratio agrees with blocked plus rejected over opened: (5 + 3) / 3 = 2.667, rounded to three
  // places.
  EXPECT_EQ(p["execution_friction"],
            (Json{{"hold_count", 1}, {"open_count", 3}, {"blocked_count", 5}, {"soft_limit_count", 1},
                  {"review_reject_count", 3}, {"friction_ratio", 2.667}}));
  EXPECT_EQ(p["strategy_sync_mode"], "FRICTION_REBALANCE");
  EXPECT_EQ(p["learning_focus"], "BLOCK_RATIO_REDUCTION_PRIORITY");
  // The rebalance adds -0.02, -0.05 and -0.03 to the drift's -0.01, -0.03 and -0.04.
  expect_deltas(p, -0.03, -0.08, -0.07);  // drift deltas, then the rebalance
}

TEST_F(AdaptiveProfile, OnlyTheLast2000LinesCount) {
  // The file has 2008 lines with the blocks first, so the last 2000 hold nothing but HOLD. The
  // newline at the end must not count as a line, or one HOLD would be lost.
  std::vector<std::string> lines = repeat("RiskManager BLOCKED", 8);
  for (auto& l : repeat("Signal: HOLD", 2000)) lines.push_back(l);
  trader_log("gold_trader.daemon.log", lines);
  Json friction = build_market_adaptive_profile(Json::object())["execution_friction"];
  EXPECT_EQ(friction["blocked_count"], 0);
  EXPECT_EQ(friction["hold_count"], 2000);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
