// The ADX breakout and pullback-fade generators.
#include <gtest/gtest.h>

#include "bridge/price_digits.hpp"
#include "support/fake_terminal.hpp"
#include "strategy/adx_breakout_signal.hpp"
#include "indicators/indicator_variants.hpp"
#include "strategy/pullback_fade_signal.hpp"
#include "generator_fixtures.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using test::hlc;
using test::mirrored;
using test::repeat;

// ---------------------------------------------------------------- ADX breakout

// 80 bars climbing one point a bar to a last close of 2000, each closing at
// its high two points above its low: true range 2 (ATR 2.0), only upward
// movement (ADX near 100). Tick volume 100, the last five bars 200.
Bars climb(std::size_t n = 80, bool with_volume = true) {
  Bars out;
  for (std::size_t i = 0; i < n; ++i) {
    // Counting back from the last bar pins the final high and close at 2000 for any n: climb(80)
    // starts at a high of 1921, climb(14) at 1987.
    const double high = 2000.0 - static_cast<double>(n - 1 - i);
    std::optional<double> vol;
    // The test is i + 5 >= n because n - 5 would wrap around in unsigned arithmetic for n below 5.
    if (with_volume) vol = i + 5 >= n ? 200.0 : 100.0;
    out.push_back(hlc(high, high - 2, high, vol));
  }
  return out;
}

TEST(AdxBreakoutSignal, BreakoutEntryPrices) {
  ADXBreakoutSignal gen;
  const Signal s = gen.analyze(climb());
  const Json& p = s.payload;
  EXPECT_EQ(s.action(), "BUY");
  EXPECT_EQ(p["side"], "BUY");
  EXPECT_DOUBLE_EQ(p["entry"].get<double>(), 2000.0);
  // The stop lies 1.8 ATR below the entry (2000 - 1.8 x 2.0) and the target 3 ATR above it (2000 +
  // 3 x 2.0).
  EXPECT_DOUBLE_EQ(p["sl"].get<double>(), 1996.4);
  EXPECT_DOUBLE_EQ(p["tp"].get<double>(), 2006.0);
  EXPECT_EQ(s.reason(), "ADX=100 Donchian breakout BUY");
  // The channel covers 20 bars including the last one: their lows run from 1979 to 1998 and the
  // top is the last bar's own high, so a close equal to the upper band counts as a breakout.
  EXPECT_EQ(base::dump_line(p["indicators"]), R"({"adx": 100.0, "upper": 2000.0, "lower": 1979.0, "atr": 2.0})");

  // Each price p becomes 4000 - p, so the last close stays at 2000 while the trend turns down;
  // stop and target swap sides at the same distances.
  const Signal down = gen.analyze(mirrored(climb(), 4000));
  EXPECT_EQ(down.action(), "SELL");
  EXPECT_DOUBLE_EQ(down.payload["entry"].get<double>(), 2000.0);
  EXPECT_DOUBLE_EQ(down.payload["sl"].get<double>(), 2003.6);
  EXPECT_DOUBLE_EQ(down.payload["tp"].get<double>(), 1994.0);
}

TEST(AdxBreakoutSignal, StopAndTargetFollowTheTerminalDigits) {
  // Digits cached by an earlier test would otherwise decide the rounding here.
  bridge::reset_precision_cache();
  {
    platform::FakeTerminalGuard terminal;
    terminal->symbols["XAUUSD"] = platform::SymbolInfo{"XAUUSD", 3, 0.001};
    ADXBreakoutSignal gen;
    // The raw distances are 1.2345 x 2.0 = 2.469 and 2.0005 x 2.0 = 4.001, so both levels need the
    // third decimal that the terminal's symbol entry allows.
    const Signal s = gen.analyze(climb(), Json{{"sl_atr_mult", 1.2345}, {"tp_atr_mult", 2.0005}});
    EXPECT_DOUBLE_EQ(s.payload["sl"].get<double>(), 1997.531);
    EXPECT_DOUBLE_EQ(s.payload["tp"].get<double>(), 2004.001);
  }
  // Ending the guard's scope is not enough: the three cached digits must go too before the same
  // levels can round to 1997.53 and 2004.00.
  bridge::reset_precision_cache();
  ADXBreakoutSignal gen;  // without a terminal: 2 decimals
  const Signal s = gen.analyze(climb(), Json{{"sl_atr_mult", 1.2345}, {"tp_atr_mult", 2.0005}});
  EXPECT_DOUBLE_EQ(s.payload["sl"].get<double>(), 1997.53);
  EXPECT_DOUBLE_EQ(s.payload["tp"].get<double>(), 2004.0);
  bridge::reset_precision_cache();
}

// ADX is about 100 on these bars, so the threshold sets the margin: 10 points give 0.65, 70 points
// reach the cap of 0.85. A model direction against the trade halves the result (0.65 to 0.325)
// when its confidence is at least 0.4; agreement adds nothing.
TEST(AdxBreakoutSignal, ConfidenceFromAdxAboveThreshold) {
  struct Case {
    const char* name;
    Json params;
    double confidence;
  };
  const Case cases[] = {
      {"ten above the threshold", Json{{"adx_threshold", 90}}, 0.65},
      {"seventy above is capped", Json{{"adx_threshold", 30}}, 0.85},
      {"against the model direction", Json{{"adx_threshold", 90}, {"_llm_direction", "sell"}, {"_llm_confidence", 0.4}},
       0.325},
      {"model confidence below 0.4", Json{{"adx_threshold", 90}, {"_llm_direction", "SELL"}, {"_llm_confidence", 0.39}},
       0.65},
      {"with the model direction", Json{{"adx_threshold", 90}, {"_llm_direction", "BUY"}, {"_llm_confidence", 0.9}},
       0.65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ADXBreakoutSignal gen;
    EXPECT_DOUBLE_EQ(gen.analyze(climb(), c.params).confidence(), c.confidence);
  }
}

// The cases follow the order of the checks: bar count, ADX, volume, breakout. The climb without
// volume would break out yet reports the volume, and the flat bars, whose volume does not expand
// either, report ADX.
TEST(AdxBreakoutSignal, Holds) {
  Bars below_high = climb();
  below_high.back().close -= 0.01;  // the window's high, but the close a tick below it
  struct Case {
    const char* name;
    Bars bars;
    Json params;
    const char* reason;
    const char* indicators;
  };
  const Case cases[] = {
      {"79 bars", climb(79), Json::object(), "insufficient_bars", "{}"},
      {"flat market has no DX", repeat(hlc(2000, 2000, 2000, 100), 80), Json::object(), "ADX=20<30",
       R"({"adx": 20.0})"},
      {"threshold as configured", repeat(hlc(2000, 2000, 2000, 100), 80), Json{{"adx_threshold", 20.5}},
       "ADX=20<20.5", R"({"adx": 20.0})"},
      {"no tick volume", climb(80, false), Json::object(), "volume_not_expanding", "{}"},
      {"close below the high", below_high, Json::object(), "no_breakout",
       R"({"adx": 100.0, "upper": 2000.0, "lower": 1979.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ADXBreakoutSignal gen;
    const Signal s = gen.analyze(c.bars, c.params);
    EXPECT_EQ(s.action(), "HOLD");
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_EQ(base::dump_line(s.payload["indicators"]), c.indicators);
    EXPECT_EQ(test::keys_of(s.payload), (std::vector<std::string>{"action", "confidence", "reason", "indicators"}));
  }
}

// The threshold of 90 shows up in params(), but analyze() without a map of its own still works
// with 30: with 90 the confidence would be 0.65.
TEST(AdxBreakoutSignal, ConstructorMapDoesNotChangeTheAnalysis) {
  ADXBreakoutSignal gen(Json{{"adx_threshold", 90}});
  EXPECT_EQ(gen.params()["adx_threshold"], 90);
  EXPECT_DOUBLE_EQ(gen.analyze(climb()).confidence(), 0.85);
}

// --------------------------------------------------------------- pullback fade

// 80 bars: a climb of two points a bar to a swing high of 2010 (the swing
// window of the last 20 bars starts at its low of 1990), then a pullback to
// 2001 whose last five bars span 3.0 against 5.0 for the five before them.
// Every bar is two points high and opens inside the previous bar's range,
// so ATR is 2.0.
Bars pullback(double last_low = 2001) {
  Bars out;
  // These are 69 bars, and the one at k = 0 has the low of 1990; the peak, the five bars before
  // the last five, and the last five bring the total to 80.
  for (int k = -60; k <= 8; ++k) out.push_back(hlc(1992 + 2 * k, 1990 + 2 * k, 1992 + 2 * k));
  out.push_back(hlc(2010, 2008, 2009));
  const double prev5[][3] = {{2009, 2007, 2007}, {2008, 2006, 2006}, {2007, 2005, 2005}, {2006, 2004, 2005},
                             {2006, 2004, 2004}};
  for (const auto& b : prev5) out.push_back(hlc(b[0], b[1], b[2]));
  const double last5[][3] = {{2004, 2002, 2003}, {2003, 2001, 2002}, {2003, 2001, 2002}, {2003, 2001, 2002}};
  for (const auto& b : last5) out.push_back(hlc(b[0], b[1], b[2]));
  // The close stays at 2001 whatever last_low is, so a test can widen the recent range without
  // moving the retracement.
  out.push_back(hlc(last_low + 2, last_low, 2001));
  return out;
}

TEST(PullbackFadeSignal, BullishPullbackEntry) {
  PullbackFadeSignal gen;
  const Signal s = gen.analyze(pullback());
  const Json& p = s.payload;
  ASSERT_EQ(s.action(), "BUY") << s.reason();
  // The retracement is (2010 - 2001) / (2010 - 1990) = 9 / 20.
  EXPECT_EQ(s.reason(), "Bullish pullback 45% fade");
  EXPECT_DOUBLE_EQ(s.confidence(), 0.65);
  EXPECT_DOUBLE_EQ(p["entry"].get<double>(), 2001.0);
  // The stop is 1.5 ATR below the entry and the target 2.5 ATR above it, at 2001 - 3 and 2001 + 5.
  EXPECT_DOUBLE_EQ(p["sl"].get<double>(), 1998.0);
  EXPECT_DOUBLE_EQ(p["tp"].get<double>(), 2006.0);
  EXPECT_EQ(test::keys_of(p["indicators"]),
            (std::vector<std::string>{"ema9", "ema21", "ema50", "swing_high", "swing_low", "atr"}));
  EXPECT_DOUBLE_EQ(p["indicators"]["swing_high"].get<double>(), 2010.0);
  EXPECT_DOUBLE_EQ(p["indicators"]["swing_low"].get<double>(), 1990.0);
  EXPECT_DOUBLE_EQ(p["indicators"]["atr"].get<double>(), 2.0);
}

TEST(PullbackFadeSignal, BearishMirrorAgainstTheModelDirection) {
  PullbackFadeSignal gen;
  const Signal s =
      gen.analyze(mirrored(pullback(), 4000), Json{{"_llm_direction", "BUY"}, {"_llm_confidence", 0.5}});
  ASSERT_EQ(s.action(), "SELL") << s.reason();
  EXPECT_EQ(s.reason(), "Bearish pullback 45% fade");
  EXPECT_DOUBLE_EQ(s.confidence(), 0.325);
  EXPECT_DOUBLE_EQ(s.payload["sl"].get<double>(), 2002.0);
  EXPECT_DOUBLE_EQ(s.payload["tp"].get<double>(), 1994.0);
}

TEST(PullbackFadeSignal, SetupBoundaries) {
  struct Case {
    const char* name;
    Bars bars;
    Json params;
    const char* reason;
  };
  // Dropping 35 bars leaves 45, which pass a min_bars of 40 but are too few for the 50-bar EMA.
  Bars short_ema = pullback();
  short_ema.erase(short_ema.begin(), short_ema.begin() + 35);
  Bars short_input = pullback();
  short_input.erase(short_input.begin());
  // The upper fib bound is inclusive, while the range ratio must be strictly below 0.8: a last low
  // of 2000 makes it (2004 - 2000) / 5.0, exactly 0.8, and the setup is refused.
  const Case cases[] = {
      {"retracement equal to fib_max", pullback(), Json{{"fib_max", 0.45}}, "Bullish pullback 45% fade"},
      {"retracement above fib_max", pullback(), Json{{"fib_max", 0.449}}, "no_pullback_setup"},
      {"retracement below fib_min", pullback(), Json{{"fib_min", 0.46}}, "no_pullback_setup"},
      {"recent range exactly 0.8 of the previous", pullback(2000), Json::object(), "no_pullback_setup"},
      {"79 bars", short_input, Json::object(), "insufficient_bars"},
      {"45 bars with min_bars 40", short_ema, Json{{"min_bars", 40}}, "insufficient_ema"},
      {"no alignment", repeat(hlc(2001, 1999, 2000), 80), Json::object(), "no_ema_alignment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullbackFadeSignal gen;
    const Signal s = gen.analyze(c.bars, c.params);
    EXPECT_EQ(s.reason(), c.reason);
    if (s.action() == "HOLD") EXPECT_TRUE(s.payload["indicators"].empty());
  }
}

// ------------------------------------------------------------ indicator variants

TEST(IndicatorVariants, AdxBreakoutAdx) {
  // Without any movement there is no DX to average, and the function answers 20.0 instead of
  // dividing by zero.
  EXPECT_DOUBLE_EQ(adx_breakout_adx(repeat(hlc(2000, 2000, 2000), 80), 14), 20.0);
  EXPECT_DOUBLE_EQ(adx_breakout_adx(climb(14), 14), 20.0);  // fewer than period + 1 bars
  EXPECT_NEAR(adx_breakout_adx(climb(), 14), 100.0, 1e-9);
}

TEST(IndicatorVariants, SimpleMeanAtrAndRsi) {
  // A true range needs the previous close, so 14 bars give 13 ranges and the answer is 0.0; the
  // fifteenth bar completes the period.
  EXPECT_DOUBLE_EQ(atr_simple_mean(climb(14), 14), 0.0);
  EXPECT_DOUBLE_EQ(atr_simple_mean(climb(15), 14), 2.0);
  const std::vector<double> closes(15, 2000.0);
  // Fourteen closes hold 13 changes, one short of the period. With 15 equal closes there are no
  // losses, and the result is 100 by rule, not a division by zero.
  EXPECT_FALSE(indicators::rsi_simple(std::span(closes).subspan(1), 14).has_value());
  EXPECT_DOUBLE_EQ(*indicators::rsi_simple(closes, 14), 100.0);
  EXPECT_THROW(atr_simple_mean(climb(), 0), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
