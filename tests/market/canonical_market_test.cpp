/*
 * Checks how build_canonical_market_snapshot turns a market, a macro and an interpreter context
 * into one document with raw, normalized and source_context parts. Each test builds snapshots
 * under a held clock and compares fields, so the rows read as a table of the normalization rules.
 * The volatility state also depends on the globally installed context services: tests that need a
 * reading install a fixed one, and the fixture removes it afterwards.
 */
#include "market/canonical_market.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.hpp"
#include "market/context_services.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// A volatility reading injected as the installed services would give it.
struct FixedVolatility : MarketContextServices {
  Json reading;
  explicit FixedVolatility(Json r) : reading(std::move(r)) {}
  Json get_vol_multiplier(bool) override { return reading; }
};

// The services are global, so TearDown clears them even when a test fails part way; otherwise an
// injected reading would decide the volatility state of later tests. The guard holds time at
// 2027-01-15 08:00:00 UTC until a test moves it.
class CanonicalMarketTest : public ::testing::Test {
 protected:
  void TearDown() override { set_context_services(nullptr); }
  void volatility(const std::string& status, const std::string& regime) {
    set_context_services(std::make_shared<FixedVolatility>(Json{{"status", status}, {"regime", regime}}));
  }
  testing::ClockGuard clock;
};

TEST_F(CanonicalMarketTest, IdentityAndLayout) {
  // Empty symbol and timeframe fall back to XAUUSD and M5. The id joins the time in whole seconds,
  // the symbol and the timeframe.
  Json snap = build_canonical_market_snapshot(Json{{"regime", "trend"}, {"atr_ratio", 0.0009}}, nullptr, nullptr, "", "");
  EXPECT_EQ(snap["snapshot_id"], "20270115T080000Z_XAUUSD_M5");
  EXPECT_EQ(snap["generated_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(snap["symbol"], "XAUUSD");
  EXPECT_EQ(snap["timeframe"], "M5");
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot_id", "generated_at", "symbol", "timeframe", "raw", "normalized",
                                            "source_context"}));
  // raw holds the regime after its alias is resolved, trend becoming WEAK_TREND, while
  // source_context keeps the caller's word unchanged.
  EXPECT_EQ(snap["raw"]["regime"], "WEAK_TREND");
  EXPECT_EQ(snap["raw"]["atr_ratio"], 0.0009);
  EXPECT_EQ(snap["raw"]["market_structure"], "UNKNOWN");
  EXPECT_EQ(snap["source_context"],
            (Json{{"market_context", {{"regime", "trend"}, {"atr_ratio", 0.0009}}},
                  {"macro_context", Json::object()},
                  {"interpreter_context", Json::object()}}));
  // Half a second later the id still shows the same time, as it stops at seconds, while
  // generated_at gains six decimals.
  clock.clock().advance(0.5);
  Json later = build_canonical_market_snapshot(Json::object(), nullptr, nullptr, "xauusd", "h1");
  EXPECT_EQ(later["snapshot_id"], "20270115T080000Z_XAUUSD_H1");
  EXPECT_EQ(later["generated_at"], "2027-01-15T08:00:00.500000Z");
  EXPECT_EQ(build_canonical_market_snapshot("not a map")["raw"]["regime"], "UNKNOWN");
}

TEST_F(CanonicalMarketTest, NormalizedFields) {
  // The rows differ in what decides the outcome. Confidence 0.72 lets a transition enter as trend
  // while 0.69 holds. An ATR ratio of 1.0 is NORMAL and 1.4 HIGH; a missing one is LOW unless the
  // regime is a shock. A subtype can set the phase by itself, as RANGE_EXTREME does while the
  // structure text says breakout.
  struct Case {
    const char* name;
    Json context;
    Json interpreter;
    const char* family;
    const char* phase;
    const char* entry;
    const char* volatility;
    const char* structure;
  } cases[] = {
      {"transition at 0.72", Json{{"regime", "TRANSITION"}, {"effective_regime_confidence", 0.72}}, nullptr,
       "TRANSITION", "TRANSITION", "trend", "LOW", "STRUCTURE_UNCLEAR"},
      {"transition at 0.69", Json{{"regime", "TRANSITION"}, {"regime_confidence", 0.69}}, nullptr, "TRANSITION",
       "TRANSITION", "hold", "LOW", "STRUCTURE_UNCLEAR"},
      {"unknown Asia noise", Json{{"regime", "UNKNOWN"}, {"regime_subtype", "asia_noise"}, {"session_bucket", "ASIA"}},
       nullptr, "RANGE", "OSCILLATION", "range", "LOW", "CLEAR_RANGE"},
      {"trend pullback", Json{{"regime", "STRONG_TREND"}, {"atr_ratio", 1.0}}, Json{{"market_structure", "pullback_ready"}},
       "TREND", "TREND_PULLBACK", "trend", "NORMAL", "TREND_PULLBACK"},
      {"trend breakout subtype", Json{{"regime", "WEAK_TREND"}, {"regime_subtype", "BREAKOUT_UP"}, {"atr_ratio", 1.4}},
       nullptr, "TREND", "BREAKOUT_READY", "trend", "HIGH", "TREND_CONTINUATION"},
      {"blocked spike", Json{{"regime", "SHOCK_REPRICING"}}, nullptr, "BLOCKED", "CHAOTIC", "hold", "HIGH", "CHAOTIC"},
      {"range extreme subtype", Json{{"regime", "RANGING"}, {"regime_subtype", "RANGE_EXTREME"}, {"market_structure", "breakout"}},
       nullptr, "RANGE", "RANGE_EXTREME", "range", "LOW", "BREAKOUT_READY"},
      {"interpreter's regime", Json::object(), Json{{"market_regime", "ranging"}, {"market_structure", "BOX"}}, "RANGE",
       "OSCILLATION", "range", "LOW", "CLEAR_RANGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No services are installed here, so volatility comes from the regime and the ATR ratio alone.
    Json n = build_canonical_market_snapshot(c.context, nullptr, c.interpreter)["normalized"];
    EXPECT_EQ(n["market_family"], c.family);
    EXPECT_EQ(n["market_phase"], c.phase);
    EXPECT_EQ(n["entry_family"], c.entry);
    EXPECT_EQ(n["volatility_state"], c.volatility);
    EXPECT_EQ(n["structure_state"], c.structure);
  }
}

TEST_F(CanonicalMarketTest, ConfidenceSessionAndReason) {
  // An effective confidence of 0 counts as not given, so regime_confidence is read next and its
  // 1.7 is cut to the upper limit of 1.0.
  Json snap = build_canonical_market_snapshot(
      Json{{"regime", "TRANSITION"}, {"effective_regime_confidence", 0}, {"regime_confidence", 1.7}, {"session_mode", "london_ny_overlap"}});
  EXPECT_EQ(snap["normalized"]["confidence"], 1.0);
  EXPECT_EQ(snap["normalized"]["session_bucket"], "OVERLAP");
  EXPECT_EQ(snap["normalized"]["normalization_reason"], "TRANSITION:NO_SUBTYPE:OVERLAP:TRANSITION:TRANSITION");
  // Without the context's key, the interpreter's confidence and session apply.
  Json interp = build_canonical_market_snapshot(Json{{"regime", "RANGING"}},
                                                nullptr, Json{{"regime_confidence", "0.4"}, {"session_name", "ASIA_SESSION"}});
  // A number written as text is accepted, while junk in the next check counts as 0.0.
  EXPECT_EQ(interp["normalized"]["confidence"], 0.4);
  EXPECT_EQ(interp["normalized"]["session_bucket"], "ASIA");
  EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime_confidence", "junk"}})["normalized"]["confidence"], 0.0);
  EXPECT_EQ(build_canonical_market_snapshot(Json::object())["normalized"]["session_bucket"], "NORMAL");
}

TEST_F(CanonicalMarketTest, DirectionBias) {
  // binding_direction comes before direction. In the second row BUY is no direction word here, yet
  // it still ends the search: the result is NEUTRAL, not the SHORT under direction. An empty
  // binding_direction, as in the third row, lets the search go on.
  struct Case {
    Json macro;
    const char* bias;
  } cases[] = {
      {Json{{"binding_direction", "long"}}, "LONG"},
      {Json{{"binding_direction", "BUY"}, {"direction", "SHORT"}}, "NEUTRAL"},
      {Json{{"binding_direction", ""}, {"effective_direction", "SHORT"}}, "SHORT"},
      {Json{{"direction", "LONG"}}, "LONG"},
      {nullptr, "NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.macro.dump());
    EXPECT_EQ(build_canonical_market_snapshot(Json::object(), c.macro)["normalized"]["direction_bias"], c.bias);
  }
}

// A reading that is not there is no reading, quietly; one that is there but
// no number is counted as none and named once in the log.
TEST_F(CanonicalMarketTest, OnlyAReadingThatIsThereButNoNumberIsLogged) {
  // Logged warnings are remembered across tests and would not appear again. Clearing them first
  // lets this test see its own; clearing them at the end keeps it from silencing a later test.
  base::forget_logged_warnings();
  testing::LogCapture log;
  build_canonical_market_snapshot(Json{{"regime", "RANGING"}});
  build_canonical_market_snapshot(Json{{"regime", "RANGING"}, {"regime_confidence", nullptr}});
  EXPECT_FALSE(log.contains("[canonical_market] unreadable reading"));
  build_canonical_market_snapshot(Json{{"regime", "RANGING"}, {"regime_confidence", "high"}});
  EXPECT_TRUE(log.contains("[canonical_market] unreadable reading counted as none: \"high\""));
  base::forget_logged_warnings();
}

TEST_F(CanonicalMarketTest, VolatilityReading) {
  // No usable reading: the unified context's tiny ATR ratio is LOW for every
  // regime but the two volatile ones.
  for (const char* regime : {"STRONG_TREND", "TRANSITION", "UNKNOWN", "FAKE_TREND"}) {
    SCOPED_TRACE(regime);
    EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime", regime}, {"atr_ratio", 0.0009}})["normalized"]["volatility_state"],
              "LOW");
  }
  EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime", "EXTREME"}, {"atr_ratio", 0.0009}})["normalized"]["volatility_state"],
            "HIGH");

  // An injected ELEVATED reading makes every snapshot HIGH: a range without
  // structure text turns CHAOTIC and stays in oscillation.
  volatility("ok", "ELEVATED");
  Json ranging = build_canonical_market_snapshot(Json{{"regime", "RANGING"}, {"atr_ratio", 0.0009}})["normalized"];
  EXPECT_EQ(ranging["volatility_state"], "HIGH");
  EXPECT_EQ(ranging["structure_state"], "CHAOTIC");
  EXPECT_EQ(ranging["market_phase"], "OSCILLATION");
  // The same context gave CLEAR_RANGE without a reading; the injected one changes the structure
  // but not the entry family.
  Json asia = build_canonical_market_snapshot(
      Json{{"regime", "UNKNOWN"}, {"regime_subtype", "ASIA_NOISE"}, {"session_bucket", "ASIA"}})["normalized"];
  EXPECT_EQ(asia["structure_state"], "CHAOTIC");
  EXPECT_EQ(asia["entry_family"], "range");

  // A stale reading still counts: EXTREME alone would give HIGH, so LOW can only come from the
  // injected value.
  volatility("stale", "LOW");
  EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime", "EXTREME"}})["normalized"]["volatility_state"], "LOW");
  // NORMAL falls through to the regime and the ATR ratio; an error reading is ignored.
  volatility("ok", "NORMAL");
  EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime", "WEAK_TREND"}, {"atr_ratio", 1.0}})["normalized"]["volatility_state"],
            "NORMAL");
  volatility("error", "HIGH");
  EXPECT_EQ(build_canonical_market_snapshot(Json{{"regime", "WEAK_TREND"}, {"atr_ratio", 1.0}})["normalized"]["volatility_state"],
            "NORMAL");
}

TEST_F(CanonicalMarketTest, RawReadingsFromFlags) {
  // Numbers the context lacks are taken from the flags, whose keys match in either letter case.
  // direction=BEARISH states no slope, so a small -0.0001 carries its sign. The ratio is rounded
  // to four decimals.
  Json snap = build_canonical_market_snapshot(
      Json{{"regime", "WEAK_TREND"}, {"regime_flags", {"trend_test", "ADX=27", "direction=BEARISH", "vol_ratio=1.23456"}}});
  EXPECT_EQ(snap["raw"]["adx"], 27.0);
  EXPECT_EQ(snap["raw"]["ema_slope"], -0.0001);
  EXPECT_EQ(snap["raw"]["volume_ratio"], 1.2346);
  // The context's own numbers win over the flags. adx keeps four decimals and the slope six.
  Json own = build_canonical_market_snapshot(
      Json{{"adx", 31.123456}, {"ema_slope", 0.00012345678}, {"regime_flags", {"adx=27", "ema_slope=-0.5"}}});
  EXPECT_EQ(own["raw"]["adx"], 31.1235);
  EXPECT_EQ(own["raw"]["ema_slope"], 0.000123);
  // The key is found inside a longer flag name, a plus sign is accepted, and a stated slope wins
  // over one derived from the direction.
  Json slope = build_canonical_market_snapshot(Json{{"regime_flags", {"x_ema_slope=+0.25", "direction=BULLISH"}}});
  EXPECT_EQ(slope["raw"]["ema_slope"], 0.25);
  Json interp = build_canonical_market_snapshot(Json::object(), nullptr, Json{{"adx", 19.5}, {"volume_ratio", 0.8}});
  EXPECT_EQ(interp["raw"]["adx"], 19.5);
  EXPECT_EQ(interp["raw"]["volume_ratio"], 0.8);
  // Two plain strings in braces build a Json array. The first flag has no number, so the search
  // moves on; the second gives -3.5 without its trailing x. A bare string is no list of flags and
  // yields no value.
  EXPECT_EQ(regime_flag_number(Json{"adx=abc", "adx=-3.5x"}, "adx"), -3.5);
  EXPECT_EQ(regime_flag_number("adx=3", "adx"), std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
