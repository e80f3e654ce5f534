/*
 * Checks how past trading results adjust an open signal before it is used. Factors come from a
 * replaceable loader and are kept in the agent context; the profile step then finds the matching
 * bucket and edits the signal in place. A blocking bucket turns the signal into a hold with a
 * reason, while other buckets scale the size, shift the confidence and leave evidence tags. Hold
 * signals and empty factors must leave the signal exactly as it was.
 */
#include "routing/performance_profile.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "routing/market_context_cache.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;

// A null scale leaves entry_size_scale out altogether, so a test can tell an untouched signal from
// one whose scale was written. The evidence starts with one entry to show that later tags are
// appended and do not replace it.
Json perf_open_signal(double confidence = 0.62, Json scale = nullptr) {
  Json s = Json{{"action", "OPEN"},
                {"side", "BUY"},
                {"strategy_id", "ema_macd"},
                {"_sig_strategy_id", "ema_macd"},
                {"trace", {{"confidence", confidence}, {"evidence", Json::array({"plan_ok"})}}}};
  if (!scale.is_null()) s["entry_size_scale"] = scale;
  return s;
}

Json perf_bucket(const std::string& decision, double multiplier, double bias, bool block = false,
                 const std::string& reason = "") {
  return Json{{"usable", true},
              {"decision", decision},
              {"block", block},
              {"live_multiplier", multiplier},
              {"confidence_bias", bias},
              {"reason", reason}};
}

// Every group other than strategy is empty, so only a strategy bucket can match and the expected
// tags name that category alone.
Json perf_factors(Json strategy_buckets) {
  return Json{{"available", true},
              {"quality", {{"ready", true}, {"usable_trade_count", 12}}},
              {"strategy", std::move(strategy_buckets)},
              {"regime", Json::object()},
              {"session", Json::object()},
              {"interpreter", Json::object()},
              {"entry", Json::object()}};
}

class PerformanceProfile : public ::testing::Test {
 protected:
  ClockGuard clock;
  // Returns a fixed regime and session, so the outcome does not depend on the real market context.
  MarketContextResolverGuard resolver{
      [](const Json&, const Json&, const Json&) { return Json{{"regime", "WEAK_TREND"}, {"session_mode", "LONDON"}}; },
      "fixed"};
  Json agent_context = Json{{"interpreter", {{"execution_advice", "ALLOW_FOLLOW"}}}};
  Json route = Json{{"regime", "WEAK_TREND"}};
  // The loader is global and one test installs a lambda that refers to its own local counter. Left
  // in place, it would be called after that counter is gone.
  ~PerformanceProfile() override { set_performance_factors_loader(nullptr); }

  static Json evidence(const Json& s) { return s["trace"]["evidence"]; }
};

TEST_F(PerformanceProfile, BlockingStrategyBucketHoldsTheSignal) {
  const std::string why = "pf=0.40|wr=20.0|loss_streak=4|trades=8";
  Json s = perf_open_signal();
  // The bucket carries a multiplier of 0.1 and a bias of -0.1 besides the block, which lets the
  // checks below show that the block takes precedence over the confidence shift.
  _apply_signal_performance_profile(s, agent_context, route,
                                    perf_factors({{"ema_macd", perf_bucket("block", 0.1, -0.1, true, why)}}));
  const std::string reason = "STRATEGY_UNDERPERFORMING:ema_macd:" + why;
  EXPECT_EQ(s["action"], "HOLD");
  EXPECT_EQ(s["side"], "NONE");
  EXPECT_EQ(s["reject_reason"], reason);
  // Order matters: the existing entry, then the matched category, then the gate with the same text
  // as reject_reason.
  EXPECT_EQ(evidence(s), Json::array({"plan_ok", "performance_profile:strategy", "performance_gate:block:" + reason}));
  EXPECT_EQ(s["trace"]["performance"]["block"], true);
  EXPECT_EQ(s["trace"]["performance"]["matched_categories"], Json::array({"strategy"}));
  EXPECT_EQ(s["trace"]["confidence"], 0.62) << "a block shifts nothing";
  EXPECT_TRUE(s["performance_profile"].is_object());
}

TEST_F(PerformanceProfile, ScalesSizeAndShiftsConfidence) {
  // The size is multiplied and then capped: 0.5 * 0.55 = 0.275, while 1.1 * 1.12 = 1.232 is cut to
  // 1.15. The bias is added and then capped: 0.62 - 0.06 = 0.56, while 0.95 + 0.08 = 1.03 is cut
  // to 0.99. The bias tag shows the requested shift of +0.080, not the smaller one left after the
  // cap.
  struct Case {
    const char* name;
    double multiplier, bias, confidence;
    Json scale;
    Json want_scale;  // null: not written
    double want_confidence;
    Json want_tags;
  } cases[] = {
      {"0.55 on 0.5", 0.55, 0.0, 0.62, 0.5, 0.275, 0.62, Json::array({"performance_gate:size=0.2750"})},
      {"1.12 on 1.1 clamps", 1.12, 0.0, 0.62, 1.1, 1.15, 0.62, Json::array({"performance_gate:size=1.1500"})},
      {"bias -0.06 on 0.62", 1.0, -0.06, 0.62, nullptr, nullptr, 0.56, Json::array({"performance_gate:bias=-0.060"})},
      {"bias 0.08 on 0.95", 1.0, 0.08, 0.95, nullptr, nullptr, 0.99, Json::array({"performance_gate:bias=+0.080"})},
      {"neutral", 1.0, 0.0, 0.62, nullptr, nullptr, 0.62, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = perf_open_signal(c.confidence, c.scale);
    // A multiplier of 1.12 is passed with the decision "neutral" and the size still grows, so the
    // number drives the scaling and not the label.
    _apply_signal_performance_profile(
        s, agent_context, route,
        perf_factors({{"ema_macd", perf_bucket(c.multiplier < 1 ? "downweight" : "neutral", c.multiplier, c.bias)}}));
    EXPECT_EQ(s["action"], "OPEN");
    if (c.want_scale.is_null())
      EXPECT_FALSE(s.contains("entry_size_scale"));
    else
      EXPECT_DOUBLE_EQ(s["entry_size_scale"].get<double>(), c.want_scale.get<double>());
    EXPECT_DOUBLE_EQ(s["trace"]["confidence"].get<double>(), c.want_confidence);
    // The category tag appears even for a neutral bucket; the size and bias tags appear only when
    // that adjustment applies.
    Json want = Json::array({"plan_ok", "performance_profile:strategy"});
    for (const Json& t : c.want_tags) want.push_back(t);
    EXPECT_EQ(evidence(s), want);
    EXPECT_EQ(s["trace"]["performance"]["block"], false);
  }
}

TEST_F(PerformanceProfile, BlockWithoutReasonAndHoldSignals) {
  Json s = perf_open_signal();
  Json bucket = perf_bucket("block", 0.5, 0.0, true, "");
  Json factors = perf_factors(Json::object());
  factors["entry"] = Json::object();
  factors["strategy"]["ema_macd"] = bucket;
  // A profile whose block carries no reason text still names the category.
  _apply_signal_performance_profile(s, agent_context, route, factors);
  // The text ends in a colon because the bucket's empty reason is appended after the strategy id.
  EXPECT_EQ(s["reject_reason"], "STRATEGY_UNDERPERFORMING:ema_macd:");

  Json hold = perf_open_signal();
  hold["action"] = "HOLD";
  const Json before = hold;
  // The same factors blocked the open signal above, so the hold stays unchanged because of its
  // action and not for lack of a match.
  _apply_signal_performance_profile(hold, agent_context, route, factors);
  EXPECT_EQ(hold, before);
}

TEST_F(PerformanceProfile, FactorsThatFailToLoadLeaveSignalsUnchanged) {
  set_performance_factors_loader([]() -> Json { throw std::runtime_error("ledger unreadable"); });
  // A copy, because loading writes its result into the context it is given.
  Json ctx = agent_context;
  const Json factors = _load_pretrade_performance_factors(ctx);
  EXPECT_EQ(factors, Json::object());
  // The failure is stored as an empty map as well as returned, and the exception does not reach
  // the caller.
  EXPECT_EQ(ctx["performance_factors"], Json::object());
  Json s = perf_open_signal();
  const Json before = s;
  _apply_signal_performance_profile(s, ctx, route, factors);
  EXPECT_EQ(s, before);
}

TEST_F(PerformanceProfile, LoaderRunsOncePerContext) {
  int loads = 0;
  // Returns factors whose groups are present but empty. That is enough for the second load to
  // reuse them, since what counts is that a group exists, not that it has buckets.
  set_performance_factors_loader([&loads] {
    ++loads;
    return perf_factors(Json::object());
  });
  Json ctx = agent_context;
  _load_pretrade_performance_factors(ctx);
  _load_pretrade_performance_factors(ctx);
  EXPECT_EQ(loads, 1);
  // A held map without any bucket group is loaded again.
  ctx["performance_factors"] = Json{{"available", false}};
  _load_pretrade_performance_factors(ctx);
  EXPECT_EQ(loads, 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
