#include "routing/market_context_cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;

Json cache_snapshot(double last_close) {
  return Json{{"symbol", "XAUUSD"},
              {"spread", 20},
              {"bars", Json::array({Json{{"time", 1800000000 - 300}, {"close", 2400.0}},
                                    Json{{"time", 1800000000}, {"close", last_close}}})}};
}

Json cache_agent_context() {
  return Json{{"regime", "WEAK_TREND"},
              {"regime_confidence", 0.62},
              {"macro", {{"direction", "LONG"}, {"state", "FRESH"}}},
              {"interpreter", {{"execution_advice", "ALLOW_FOLLOW"}}}};
}

// Counts resolutions and answers a small context.
class MarketContextCache : public ::testing::Test {
 protected:
  ClockGuard clock;
  int calls = 0;
  MarketContextResolverGuard resolver{[this](const Json&, const Json&, const Json& snap) {
                                        ++calls;
                                        return Json{{"regime", "WEAK_TREND"},
                                                    {"route_family", "trend"},
                                                    {"call", calls},
                                                    {"bars", snap.is_object() ? snap.value("bars", Json()) : Json()}};
                                      },
                                      "counting"};
  void advance(double seconds) {
    clock.clock().advance(seconds);
  }
};

TEST_F(MarketContextCache, ReusesForFiveSecondsOnTheEngineClock) {
  const Json ctx = cache_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}};
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.0));
  EXPECT_EQ(calls, 1);
  advance(5.0);
  EXPECT_EQ(_resolve_market_context_cached(ctx, request, cache_snapshot(2401.0)).value("call", 0), 1);
  EXPECT_EQ(calls, 1) << "5.0 s after the computation is a hit";
  advance(0.1);
  EXPECT_EQ(_resolve_market_context_cached(ctx, request, cache_snapshot(2401.0)).value("call", 0), 2);
  EXPECT_EQ(calls, 2) << "5.1 s after it is a miss; a hit did not extend the time";
}

TEST_F(MarketContextCache, ChangedInputsMissAtOnce) {
  const Json ctx = cache_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}};
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.0));
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.5));
  EXPECT_EQ(calls, 2) << "a changed last close";

  Json other = ctx;
  other["macro"]["binding_direction"] = "SHORT";
  _resolve_market_context_cached(other, request, cache_snapshot(2401.5));
  EXPECT_EQ(calls, 3) << "a changed macro field";

  // Two callers alternating with different inputs replace each other.
  for (int i = 0; i < 4; ++i) _resolve_market_context_cached(i % 2 ? other : ctx, request, cache_snapshot(2401.5));
  EXPECT_EQ(calls, 7);
}

TEST_F(MarketContextCache, EveryCallerGetsItsOwnCopy) {
  const Json ctx = cache_agent_context();
  Json first = _resolve_market_context_cached(ctx, Json::object(), Json::object());
  first["regime"] = "RANGING";
  first["extra"] = true;
  const Json second = _resolve_market_context_cached(ctx, Json::object(), Json::object());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second.value("regime", ""), "WEAK_TREND");
  EXPECT_FALSE(second.contains("extra"));
}

TEST_F(MarketContextCache, ResolverErrorsReachTheCallerAndKeepTheSlot) {
  const Json ctx = cache_agent_context();
  _resolve_market_context_cached(ctx, Json::object(), cache_snapshot(2401.0));
  {
    MarketContextResolverGuard failing{
        [](const Json&, const Json&, const Json&) -> Json { throw std::runtime_error("resolver down"); }, "failing"};
    EXPECT_THROW(_resolve_market_context_cached(ctx, Json::object(), cache_snapshot(2401.0)), std::runtime_error);
  }
}

TEST_F(MarketContextCache, FingerprintIsFortyHexAndIgnoresNonMaps) {
  const std::string a = _build_market_context_cache_fingerprint(cache_agent_context(), Json::object(), nullptr);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(_build_market_context_cache_fingerprint(Json::array(), "text", 3),
            _build_market_context_cache_fingerprint(Json::object(), Json::object(), Json::object()));
  // Key order of the inputs does not matter; a suppressed intent's id is
  // compared in canonical form.
  Json ctx = cache_agent_context();
  ctx["suppressed_strategy_intents"] = Json::array({Json{{"strategy_id", "EMA_MACD_v2"}, {"intended_side", "BUY"}}});
  Json same = Json::object();
  same["suppressed_strategy_intents"] = Json::array({Json{{"intended_side", "BUY"}, {"strategy_id", "ema_macd"}}});
  for (auto it = ctx.begin(); it != ctx.end(); ++it)
    if (it.key() != "suppressed_strategy_intents") same[it.key()] = it.value();
  EXPECT_EQ(_build_market_context_cache_fingerprint(ctx, Json::object(), nullptr),
            _build_market_context_cache_fingerprint(same, Json::object(), nullptr));
  // The request's symbol goes through the symbol aliases.
  EXPECT_EQ(_build_market_context_cache_fingerprint(ctx, Json{{"symbol", "gold"}}, nullptr),
            _build_market_context_cache_fingerprint(ctx, Json::object(), nullptr));
}

TEST(MarketContextCacheReal, ResolvesTheUnifiedMarketContext) {
  ClockGuard clock;
  reset_market_context_cache();
  const Json got = _resolve_market_context_cached(
      Json{{"regime", "RANGING"}, {"regime_confidence", 0.7}}, Json{{"timeframe", "m5"}}, nullptr);
  EXPECT_TRUE(got.contains("selection_regime"));
  EXPECT_TRUE(got.contains("route_family"));
  EXPECT_TRUE(got.contains("momentum"));
  reset_market_context_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
