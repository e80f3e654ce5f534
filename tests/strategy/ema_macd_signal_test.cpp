/*
 * Exercises the EMA/MACD signal generator from its pure helpers up to complete analyses. In
 * analyze, the bar count is checked first, then the system route, which may block or suppress the
 * signal; after that the indicators feed the regime funnel, the regime picks the trend, range or
 * extreme mode, and route, model direction and risk level adjust the confidence. The helper tests
 * pass readings by hand to reach exact limits, while the EmaMacdTest cases use built or random
 * bars under a fixed clock and a temporary app directory. Parameters given to analyze stay in the
 * generator, so independent cases need new ones.
 */
#include "strategy/ema_macd_signal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/effective_params.hpp"
#include "base/text.hpp"
#include "strategy/generator_factory.hpp"
#include "support/test_support.hpp"
#include "indicators/test_bars.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using namespace indicators;

using indicators::test::bar;
using indicators::test::bars_from_closes;

// 59 bars rising by 0.5 (range 2), then one bar whose body is 20: a burst
// that also breaks the 48-bar range.
Bars rising_then_burst(double body = 20.0) {
  // The closes climb from 2000 to 2029 and the default burst ends at 2049, so a body of 20 stands
  // against a range of 2 in the bars before it.
  std::vector<double> closes;
  for (int i = 0; i < 59; ++i) closes.push_back(2000.0 + 0.5 * i);
  Bars bars = bars_from_closes(closes);
  const double prev = closes.back();
  const double close = prev + body;
  bars.push_back(bar(prev, std::max(prev, close) + 0.5, std::min(prev, close) - 0.5, close));
  return bars;
}

// Mirror image of the rising series: the closes fall from 2000 to 1971 and the last bar closes at
// 1951, which should lead to a sell.
Bars falling_then_burst() {
  std::vector<double> closes;
  for (int i = 0; i < 59; ++i) closes.push_back(2000.0 - 0.5 * i);
  Bars bars = bars_from_closes(closes);
  const double prev = closes.back();
  bars.push_back(bar(prev, prev + 0.5, prev - 20.5, prev - 20.0));
  return bars;
}

// A seeded random walk of gold-like five-minute bars.
Bars random_walk(std::size_t n, unsigned seed) {
  // Each bar takes three draws in a fixed order and opens at the previous close, so the series has
  // no gaps and a shorter walk with the same seed is a prefix of a longer one.
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 1.5);
  Bars out;
  double close = 2350.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = close;
    close += step(rng);
    out.push_back(bar(open, std::max(open, close) + std::abs(step(rng)) * 0.5,
                      std::min(open, close) - std::abs(step(rng)) * 0.5, close));
  }
  return out;
}

class EmaMacdTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

// The route given here would block the signal, so getting "insufficient_bars" proves that the
// count is tested first. 49 bars is one short of the minimum, and an empty list takes the same way
// out instead of failing.
TEST_F(EmaMacdTest, TooFewBarsHoldsBeforeAnyRouteCheck) {
  EMAMacdSignalGenerator g;
  const Bars all = rising_then_burst();
  const Signal s = g.analyze(Bars(all.begin(), all.begin() + 49), Json{{"_system_route_family", "blocked"}});
  EXPECT_EQ(s.reason(), "insufficient_bars");
  EXPECT_EQ(base::dump_line(s.payload),
            R"({"action": "HOLD", "confidence": 0.0, "reason": "insufficient_bars", "indicators": {}})");
  EXPECT_EQ(g.analyze({}).reason(), "insufficient_bars");
}

TEST_F(EmaMacdTest, IdentityTraceIdAndUtc8Timestamp) {
  EMAMacdSignalGenerator g;
  const Json j = g.analyze({}).to_json();
  EXPECT_EQ(j["schema_version"], "2.1.0");
  EXPECT_EQ(j["strategy_id"], "ema_macd_v2");
  // The trace id is the fixture's clock in milliseconds, 1800000000000. The same instant is 08:00
  // UTC, printed as 16:00 with a +08:00 offset.
  EXPECT_EQ(j["trace_id"], "sig_1800000000000");
  EXPECT_TRUE(j["model_version"].is_null());
  EXPECT_EQ(j["timestamp"], "2027-01-15T16:00:00+08:00");
  EXPECT_EQ(g.get_strategy_id(), "ema_macd_v2");
  EXPECT_EQ(g.get_runtime_contract()["strategy_id"], "ema_macd_v2");
}

// The family is trimmed and matched without regard to case, and the regime is put in upper case
// with "-" turned into "_". "trending" becomes WEAK_TREND, while a missing or null regime becomes
// UNKNOWN. A blocked route only reports itself; a range route also records the side it suppressed,
// here BUY because the latest closes all rise.
TEST_F(EmaMacdTest, RouteGates) {
  struct Case {
    Json params;
    std::string reason;
    std::string indicators;
  };
  const std::vector<Case> cases = {
      {Json{{"_system_route_family", "blocked"}}, "system_route_blocked:UNKNOWN",
       R"({"system_regime": "UNKNOWN", "system_route_family": "blocked"})"},
      {Json{{"_system_route_family", " BLOCKED "}, {"_system_regime", "fake-trend"}}, "system_route_blocked:FAKE_TREND",
       R"({"system_regime": "FAKE_TREND", "system_route_family": "blocked"})"},
      {Json{{"_system_route_family", "range"}, {"_system_regime", "trending"}}, "system_regime_override:WEAK_TREND",
       R"({"system_regime": "WEAK_TREND", "system_route_family": "range", "suppressed": true, "intended_side": "BUY"})"},
      {Json{{"_system_route_family", "Range"}, {"_system_regime", nullptr}}, "system_regime_override:UNKNOWN",
       R"({"system_regime": "UNKNOWN", "system_route_family": "range", "suppressed": true, "intended_side": "BUY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EMAMacdSignalGenerator g;
    const Signal s = g.analyze(rising_then_burst(), c.params);
    EXPECT_EQ(s.action(), "HOLD");
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_EQ(base::dump_line(s.payload["indicators"]), c.indicators);
    // The suppressed side appears only as intended_side inside the indicators, so a reader of the
    // payload cannot take the HOLD for an entry.
    EXPECT_FALSE(s.payload.contains("side"));
  }
}

// At most the last ten closes count, after zeros are left out. Ten closes make nine steps and need
// six of them one way; eight closes make seven steps and need five. Anything less decided, or
// fewer than eight usable closes, gives an empty side.
TEST(EmaMacdIntendedSide, CountsRisesAgainstSixtyFivePercent) {
  struct Case {
    std::vector<double> closes;
    std::string side;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 6, 5, 4}, "BUY"},       // 10 closes: 6 of 9 rises
      {{1, 2, 3, 4, 5, 6, 5, 4, 3, 2}, ""},          // 5 rises, 4 falls
      {{9, 8, 7, 6, 5, 4, 3, 4, 5, 6}, "SELL"},      // 6 falls
      {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, "SELL"},      // flat steps count as falls
      {{1, 2, 3, 4, 5, 6, 5, 4}, "BUY"},             // 8 closes: mark 5
      {{1, 2, 3, 4, 5, 4, 3, 2}, ""},                // 4 rises, 3 falls
      {{1, 2, 3, 4, 5, 6, 7}, ""},                   // fewer than 8
      {{0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, ""},          // zero closes left out: 7 remain
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "BUY"},       // 9 closes, 8 rises
  };
  for (const auto& c : cases) {
    Bars bars;
    for (double v : c.closes) bars.push_back(bar(v, v, v, v));
    EXPECT_EQ(intended_side(bars), c.side) << ::testing::PrintToString(c.closes);
  }
}

// The base result for these bars is 0.8. The range_loosening route multiplies it by 0.6 to 0.48,
// and a model direction against the trade halves it to 0.4. The model needs enough confidence to
// count: 0.5 does, 0.39 does not. An agreeing direction changes nothing.
TEST_F(EmaMacdTest, ExtremeModeWithRouteModifierAndDampening) {
  struct Case {
    Json params;
    double confidence;
  };
  const std::vector<Case> cases = {
      {Json::object(), 0.8},
      {Json{{"_system_route_family", "range_loosening"}}, 0.8 * 0.6},
      {Json{{"_system_route_family", "trend"}}, 0.8},
      {Json{{"_llm_direction", "sell"}, {"_llm_confidence", 0.5}}, 0.4},
      {Json{{"_llm_direction", "sell"}, {"_llm_confidence", 0.39}}, 0.8},
      {Json{{"_llm_direction", "BUY"}, {"_llm_confidence", 0.9}}, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // A new generator for each case, because analyze merges the call's parameters into the
    // generator's own and a route from one case would carry over into the next.
    EMAMacdSignalGenerator g;
    const Signal s = g.analyze(rising_then_burst(), c.params);
    ASSERT_EQ(s.action(), "OPEN") << s.reason();
    EXPECT_EQ(s.payload["side"], "BUY");
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
    const Json& ind = s.payload["indicators"];
    EXPECT_EQ(ind["regime"], "EXTREME_TREND");  // the burst wins over the breakout
    EXPECT_EQ(ind["volatility_surge"], true);
    // The close also lies above the 48-bar range, but the funnel returns at the burst before it
    // looks for a breakout, so this stays NONE.
    EXPECT_EQ(ind["price_breakout"], "NONE");
    EXPECT_EQ(ind["route_modifier"], c.params.value("_system_route_family", "") == "range_loosening"
                                         ? "range_loosening"
                                         : "");
    // rfind with position 0 can match only at the start, so this is a prefix test. The MACD figure
    // after the prefix is left unchecked.
    EXPECT_EQ(s.reason().rfind("EXTREME_TREND BUY: EMA9>" + base::format_fixed(ind["ema21"].get<double>(), 1) +
                                   " MACD_norm=",
                               0),
              0u)
        << s.reason();
  }
}

TEST_F(EmaMacdTest, ExtremeSellReasonShowsTheLongEma) {
  EMAMacdSignalGenerator g;
  const Signal s = g.analyze(falling_then_burst());
  ASSERT_EQ(s.action(), "OPEN") << s.reason();
  EXPECT_EQ(s.payload["side"], "SELL");
  const double ema21 = s.payload["indicators"]["ema21"].get<double>();
  EXPECT_EQ(s.reason().rfind("EXTREME_TREND SELL: EMA9<" + base::format_fixed(ema21, 1) + " MACD_norm=", 0), 0u)
      << s.reason();
  // A sell: stop-loss above, take-profit below the entry.
  EXPECT_GT(s.payload["sl"].get<double>(), s.payload["entry"].get<double>());
  EXPECT_LT(s.payload["tp"].get<double>(), s.payload["entry"].get<double>());
}

TEST_F(EmaMacdTest, AtrFloorHoldsAndStaysInForce) {
  EMAMacdSignalGenerator g;
  const Signal first = g.analyze(rising_then_burst(), Json{{"atr_floor", 50}});
  const double atr = first.payload["indicators"]["atr14"].get<double>();
  EXPECT_EQ(first.reason(), "no_signal: ATR=" + base::format_fixed(atr, 2) + "<50.0 波动率不足");
  // The floor is stored as given, an integer, although the message prints it as 50.0.
  EXPECT_EQ(g.params()["atr_floor"], 50);
  // Given once, the floor still holds on the next analysis.
  EXPECT_EQ(g.analyze(rising_then_burst()).reason(), first.reason());
  // A zero floor counts as 1.0.
  EMAMacdSignalGenerator fresh;
  EXPECT_EQ(fresh.analyze(rising_then_burst(), Json{{"atr_floor", 0}}).action(), "OPEN");
  EXPECT_EQ(fresh.analyze(rising_then_burst(), Json{{"atr_floor", ""}}).action(), "OPEN");
}

// The multiple is scaled by the volatility ratio, limited to 0.5 through 2.0, then raised to at
// least 1.2 for the stop or 1.8 for the target, then multiplied by the ATR; last, the distances
// are raised to at least 4 and 6. With ATR 2 the stop is 1.5 x 2 = 3, raised to 4. With ATR 10 and
// ratio 0.5 it is 0.75, raised to 1.2, giving 12.
TEST(EmaMacdStops, FloorsOnMultiplesAndDistances) {
  struct Case {
    double atr, sl_mult, tp_mult, vol_ratio;
    double sl_distance, tp_distance;
  };
  const std::vector<Case> cases = {
      {3.0, 1.5, 2.5, 1.0, 4.5, 7.5},
      {2.0, 1.5, 2.5, 1.0, 4.0, 6.0},   // the minimum distances
      {5.0, 1.0, 1.0, 1.0, 6.0, 9.0},   // multiples 1.2 and 1.8
      {3.0, 1.5, 2.5, 3.0, 9.0, 15.0},  // 3.0 acts as 2.0
      {3.0, 1.5, 2.5, 2.0, 9.0, 15.0},
      {10.0, 1.5, 2.5, 0.2, 12.0, 18.0},  // 0.2 acts as 0.5: 0.75 -> 1.2, 1.25 -> 1.8
      {10.0, 1.5, 2.5, 0.5, 12.0, 18.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.atr << " " << c.sl_mult << " " << c.tp_mult << " " << c.vol_ratio);
    const StopDistances d = stop_distances(c.atr, c.sl_mult, c.tp_mult, c.vol_ratio);
    EXPECT_DOUBLE_EQ(d.sl_distance, c.sl_distance);
    EXPECT_DOUBLE_EQ(d.tp_distance, c.tp_distance);
  }
}

// The tests run in order and the first match wins: fewer than 50 bars, burst, breakout, confirmed
// MACD cross, ADX. A burst needs a body above 3 x ATR, so with ATR 2 a body of 6.1 is one, while
// exactly 6 falls through to the breakout test. A breakout needs a close strictly beyond the
// earlier range, so a close of 101 against a high of 101 is none. ADX counts as trending from 24
// on.
TEST(EmaMacdFunnel, BurstBreakoutCrossAndAdx) {
  // 49 quiet bars (high 101, low 99) and a latest bar.
  auto with_last = [](Bar last) {
    Bars bars(49, bar(100, 101, 99, 100));
    bars.push_back(last);
    return bars;
  };
  struct Case {
    const char* name;
    Bars bars;
    double adx, atr;
    std::string regime;
    bool surge;
    std::string breakout;
  };
  const std::vector<Case> cases = {
      {"burst", with_last(bar(100, 107, 99, 106.1)), 10, 2.0, "EXTREME_TREND", true, "NONE"},
      {"body exactly 3 ATR", with_last(bar(100, 106, 99, 106)), 10, 2.0, "BREAKOUT", false, "UPWARD"},
      {"close at the high", with_last(bar(100, 101, 99, 101)), 10, 2.0, "RANGING", false, "NONE"},
      {"close above the high", with_last(bar(100, 101.5, 99, 101.01)), 10, 2.0, "BREAKOUT", false, "UPWARD"},
      {"close below the low", with_last(bar(100, 100, 98, 98.99)), 10, 2.0, "BREAKOUT", false, "DOWNWARD"},
      {"zero ATR never bursts", with_last(bar(100, 101, 99, 100.5)), 10, 0.0, "RANGING", false, "NONE"},
      {"adx 23.9", with_last(bar(100, 101, 99, 100)), 23.9, 2.0, "RANGING", false, "NONE"},
      {"adx 24", with_last(bar(100, 101, 99, 100)), 24.0, 2.0, "TRENDING", false, "NONE"},
      {"49 bars", Bars(49, bar(100, 101, 99, 100)), 30, 2.0, "UNCERTAIN", false, "NONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegimeFunnel f = detect_regime_v2(c.bars, c.adx, c.atr);
    EXPECT_EQ(f.regime, c.regime);
    EXPECT_EQ(f.volatility_surge, c.surge);
    EXPECT_EQ(f.price_breakout, c.breakout);
  }

  // A MACD cross up needs ADX 20 and a close above the close two bars earlier.
  Bars bars(48, bar(100, 101, 99, 100));
  // Both added bars close inside 99 to 101, so no breakout hides the cross. The last close, 100.2,
  // is compared with 100 two bars earlier, not with the 99.8 just before it.
  bars.push_back(bar(100, 100.5, 99.5, 99.8));
  bars.push_back(bar(99.8, 100.5, 99.5, 100.2));
  const Series macd_up{0.0, 0.1}, signal_up{0.05, 0.05};
  EXPECT_EQ(detect_regime_v2(bars, 19.9, 2.0, &macd_up, &signal_up).regime, "RANGING");
  const RegimeFunnel up = detect_regime_v2(bars, 20.0, 2.0, &macd_up, &signal_up);
  EXPECT_EQ(up.regime, "EARLY_TREND");
  EXPECT_EQ(up.price_breakout, "UPWARD");
  const Series macd_down{0.1, 0.0}, signal_down{0.05, 0.05};
  // The MACD crosses down while the close is still above the one two bars back, so the cross is
  // discarded and ADX 30 decides.
  EXPECT_EQ(detect_regime_v2(bars, 30.0, 2.0, &macd_down, &signal_down).regime, "TRENDING");  // price disagrees
  // Low enough to confirm the down cross against 100, yet equal to the range low of 99, which is
  // not a breakout because the comparison is strict.
  bars.back().close = 99.0;
  const RegimeFunnel down = detect_regime_v2(bars, 20.0, 2.0, &macd_down, &signal_down);
  EXPECT_EQ(down.regime, "EARLY_TREND");
  EXPECT_EQ(down.price_breakout, "DOWNWARD");
  const Series with_gap{std::nullopt, 0.1};
  EXPECT_EQ(detect_regime_v2(bars, 20.0, 2.0, &with_gap, &signal_up).regime, "RANGING");
}

TEST_F(EmaMacdTest, EarlyTrendHoldsWithItsRegimeInTheReason) {
  // Walk seeded random bars until the funnel sees a confirmed MACD cross.
  bool found = false;
  // The numbers that std::normal_distribution draws from a given seed differ between standard
  // libraries, so the test searches for a fitting series instead of relying on one seed. Each walk
  // is tried at every length from 60 to 200 bars, as if the bars arrived one at a time.
  for (unsigned seed = 1; seed < 40 && !found; ++seed) {
    const Bars walk = random_walk(200, seed);
    for (std::size_t end = 60; end <= walk.size() && !found; ++end) {
      const Bars bars(walk.begin(), walk.begin() + static_cast<long>(end));
      const auto closes = closes_of(bars);
      const MacdSeries m = macd(closes);
      const AdxResult a = adx(bars, 14);
      // These indicators use the generator's default periods. With others, the regime found here
      // could differ from the one analyze finds on the same bars.
      if (detect_regime_v2(bars, a.value, indicators::last_or_zero(atr(bars, 14)), &m.macd_line, &m.signal_line).regime !=
          "EARLY_TREND") {
        continue;
      }
      found = true;
      EMAMacdSignalGenerator g;
      const Signal s = g.analyze(bars);
      // An early trend is reported but not traded: no mode opens a position in this regime, though
      // the full set of indicators is still filled in.
      EXPECT_EQ(s.action(), "HOLD");
      EXPECT_EQ(s.reason(), "no_signal: EARLY_TREND regime, ADX=" + base::format_fixed(a.value, 1) +
                                ", price=" + base::format_fixed(closes.back(), 1));
      EXPECT_EQ(s.payload["indicators"]["regime"], "EARLY_TREND");
      EXPECT_EQ(s.payload["indicators"].size(), 19u);
    }
  }
  // Without this the test would pass if no seed gave a cross, since the checks above would never
  // run.
  EXPECT_TRUE(found);
}

// Full alignment starts from 0.70 and adds factors for MACD, RSI, ADX and risk level. For the
// first readings that is 0.70 - 0.1 + 0 + 0.02 = 0.62. The MACD factor comes from the histogram
// divided by the ATR, here -0.8 / 2 = -0.4, so only hist and atr are set and norm is left alone.
// The stage is judged afterwards and can discount the result or reject the trade.
TEST(EmaMacdModes, TrendModeConfidenceAndStages) {
  const Bars few = bars_from_closes({100, 101, 102, 103, 104});  // divergence and structure pass
  const indicators::Series stable(11, 30.0);
  indicators::Series decelerating(11, 30.0);
  decelerating.back() = 27.0;

  EmaMacdReadings r;
  r.ema_short = 104;
  r.ema_long = 103.5;
  r.ema_trend = 102;
  r.rsi = 50;
  r.adx = 21;  // ADX factor 0.02
  r.atr = 2.0;
  r.hist = -0.8;  // norm -0.4: MACD factor -0.1
  r.close = 104;

  const auto early = trend_signal(few, stable, {}, r);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->side, "BUY");
  EXPECT_DOUBLE_EQ(early->confidence, 0.62);
  EXPECT_EQ(early->reason,
            "trend BUY: EMA9=104.0>EMA21=103.5>EMA50=102.0 ADX=21.0 RSI=50.0 MACD_hist=-0.800 [EARLY_STAGE_score=2]");

  // The ADX dropping from 30 to 27 takes the stage score from 2 to 0, which costs 0.05 but does
  // not refuse the trade.
  const auto middle = trend_signal(few, decelerating, {}, r);
  ASSERT_TRUE(middle);
  EXPECT_DOUBLE_EQ(middle->confidence, 0.62 - 0.05);
  EXPECT_EQ(middle->reason.substr(middle->reason.find(" [")), " [MIDDLE_STAGE_DISCOUNT_score=0]");

  EmaMacdReadings far = r;
  // The averages are still in buying order, 104 > 100.5 > 100, so it is the distance alone that
  // refuses the trade.
  far.ema_long = 100.5;  // 3.5 from the close > 1.5 x ATR: LATE
  far.ema_trend = 100;
  EXPECT_FALSE(trend_signal(few, stable, {}, far));

  EmaMacdReadings quiet = r;
  quiet.atr = 0.9;  // below the floor of 1.0
  EXPECT_FALSE(trend_signal(few, stable, {}, quiet));

  // The floor of 0.5 applies before the stage discount; 0.92 caps.
  EmaMacdReadings strong = r;
  strong.hist = 1.0;
  strong.rsi = 60;
  strong.adx = 40;
  strong.aggressive_bonus = 0.05;
  // MACD, RSI, ADX and the risk bonus all favour the buy here, and their sum passes the limit.
  EXPECT_DOUBLE_EQ(trend_signal(few, stable, {}, strong)->confidence, 0.92);

  // Partial alignment: EMA21 under EMA50 needs ADX 24, RSI 52 and a rising histogram.
  EmaMacdReadings partial = r;
  partial.ema_trend = 105;
  partial.adx = 24;
  partial.rsi = 52;
  partial.hist = 0.2;  // norm 0.1: +0.1
  const auto p = trend_signal(few, stable, {}, partial);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->confidence, 0.68);  // 0.5 + 0.1 + 0 + 0.08
  EXPECT_EQ(p->reason.substr(0, p->reason.find(" RSI=")),
            "trend BUY (partial): EMA9=104.0>EMA21=103.5 EMA21<EMA50=105.0 ADX=24.0");
  // One tenth under the RSI limit is enough to refuse the partial alignment, with every other
  // reading unchanged.
  partial.rsi = 51.9;
  EXPECT_FALSE(trend_signal(few, stable, {}, partial));

  // For a sell the signs turn: a negative histogram and a low RSI add to the confidence. ADX 19
  // adds nothing, so the result is 0.70 + 0.1 + 0.05 = 0.85.
  EmaMacdReadings sell = r;
  sell.ema_short = 100;
  sell.ema_long = 100.5;
  sell.ema_trend = 101;
  sell.close = 100;
  sell.hist = -0.4;  // norm -0.2: +0.1
  sell.rsi = 40;     // +0.05
  sell.adx = 19;
  const auto s = trend_signal(bars_from_closes({104, 103, 102, 101, 100}), stable, {}, sell);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->side, "SELL");
  EXPECT_DOUBLE_EQ(s->confidence, 0.85);
  EXPECT_EQ(s->reason.substr(0, s->reason.find(" ADX=")), "trend SELL: EMA9=100.0<EMA21=100.5<EMA50=101.0");
}

// The confidence starts at 0.55. A close beyond the band adds 0.05 per ATR, up to 0.1; RSI adds
// 0.1 when it supports the trade and takes off 0.05 when it speaks against it. A close 1 ATR below
// the lower band with RSI 35 gives 0.55 + 0.05 + 0.1 = 0.7. Inside the bands the close must lie
// within 0.5 ATR of one.
TEST(EmaMacdModes, RangeMode) {
  EmaMacdReadings r;
  r.atr = 2.0;
  r.rsi = 50;
  r.bb_lower = 99.0;
  r.bb_upper = 103.0;

  struct Case {
    double close, rsi;
    std::optional<std::string> side;
    double confidence;
  };
  const std::vector<Case> cases = {
      {99.9, 50, "BUY", 0.55},    // 0.45 ATR above the lower band
      {100.1, 50, std::nullopt, 0},  // 0.55 ATR above: too far
      {97.0, 35, "BUY", 0.7},     // 1 ATR below: proximity factor 0.05, RSI +0.1
      {95.0, 35, "BUY", 0.75},    // 2 ATR below: proximity factor capped at 0.1
      {99.0, 56, "BUY", 0.5},     // RSI above 55: -0.05
      {102.5, 61, "SELL", 0.65},  // 0.25 ATR under the upper band, RSI > 60
      {103.0, 44, "SELL", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    EmaMacdReadings x = r;
    x.close = c.close;
    x.rsi = c.rsi;
    const auto p = range_signal(x);
    // Asserted before the pointer is used, so a missing or unexpected signal ends the test here
    // instead of dereferencing an empty optional.
    ASSERT_EQ(p.has_value(), c.side.has_value());
    if (!p) continue;
    EXPECT_EQ(p->side, *c.side);
    EXPECT_DOUBLE_EQ(p->confidence, c.confidence);
  }

  // Both tests pass: the sell replaces the buy.
  EmaMacdReadings narrow = r;
  // The bands are only 0.2 ATR apart, so a close in the middle is 0.1 ATR from each and passes
  // both tests. The distance in the reason is close minus band, hence the minus sign for a close
  // under the upper band.
  narrow.bb_lower = 99.8;
  narrow.bb_upper = 100.2;
  narrow.close = 100.0;
  const auto both = range_signal(narrow);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->side, "SELL");
  EXPECT_EQ(both->reason, "range SELL: BB_upper=100.2 close=100.0 proximity=-0.10ATR RSI=50.0");

  EmaMacdReadings quiet = narrow;
  quiet.atr = 0.5;
  EXPECT_FALSE(range_signal(quiet));  // under the floor
}

// The buy starts at 0.75, gains 0.05 when norm is above zero and loses 0.05 when it is below -0.3.
// Both limits are strict, so 0.0 and -0.3 leave it at 0.75. Unlike the trend test, this one sets
// norm directly.
TEST(EmaMacdModes, ExtremeModeFactors) {
  EmaMacdReadings r;
  r.ema_short = 101;
  r.ema_long = 100.04;
  struct Case {
    double norm;
    double buy_conf;
  };
  for (const auto& [norm, conf] : std::vector<Case>{{0.1, 0.8}, {0.0, 0.75}, {-0.31, 0.7}, {-0.3, 0.75}}) {
    r.norm = norm;
    EXPECT_DOUBLE_EQ(extreme_breakout_signal("BREAKOUT", r, {})->confidence, conf) << norm;
  }
  r.norm = 0.1;
  r.aggressive_bonus = 0.05;
  EXPECT_DOUBLE_EQ(extreme_breakout_signal("BREAKOUT", r, {})->confidence, 0.85);
  r.aggressive_bonus = 0.1;
  EXPECT_DOUBLE_EQ(extreme_breakout_signal("BREAKOUT", r, {})->confidence, 0.9);  // capped
  EXPECT_EQ(extreme_breakout_signal("BREAKOUT", r, {})->reason, "BREAKOUT BUY: EMA9>100.0 MACD_norm=0.100");
  // Equal averages give no direction, so no signal results.
  r.ema_short = r.ema_long;
  EXPECT_FALSE(extreme_breakout_signal("BREAKOUT", r, {}));
}

TEST(EmaMacdParams, CoercionOfTheMergedMap) {
  const Json p = coerce_ema_macd_params(Json{{"bb_std", 2.5},
                                             {"ema_short", "12"},
                                             {"rsi_period", 14.9},
                                             {"sl_atr_mult_trend", "1.5"},
                                             {"tp_atr_mult_trend", "-2.5"},
                                             {"vol_target", 2},
                                             {"risk_level", "balanced"},
                                             {"_system_regime", "RANGING"},
                                             {"atr_floor", "2"}});
  EXPECT_EQ(p["bb_std"], 2);
  EXPECT_TRUE(p["bb_std"].is_number_integer());
  EXPECT_EQ(p["ema_short"], 12);
  EXPECT_EQ(p["rsi_period"], 14);
  EXPECT_EQ(p["sl_atr_mult_trend"], 1.5);
  EXPECT_EQ(p["tp_atr_mult_trend"], "-2.5");  // not digits and a point: stays text
  EXPECT_TRUE(p["vol_target"].is_number_float());
  EXPECT_EQ(p["risk_level"], "balanced");
  EXPECT_EQ(p["_system_regime"], "RANGING");
  EXPECT_EQ(p["atr_floor"], "2");

  // A number is truncated to fit an integer name, but text must already be a whole number: 9.9 is
  // accepted for ema_short and "9.5" is not. Null and arrays are refused instead of being replaced
  // by a default.
  for (const Json bad : {Json{{"ema_short", "9.5"}}, Json{{"macd_fast", nullptr}}, Json{{"sl_atr_mult_trend", nullptr}},
                         Json{{"bb_period", "twenty"}}, Json{{"vol_x", Json::array()}}}) {
    EXPECT_THROW(coerce_ema_macd_params(bad), std::invalid_argument) << bad.dump();
  }
}

// Each value is coerced by its own name wherever it stands: a map made from
// the defaults (their names first, in their order), one with those names
// elsewhere, and one with other names in the defaults' places coerce as
// their entries do one by one.
TEST(EmaMacdParams, CoercionIsByNameWhereverTheKeyStands) {
  const Json maps[] = {
      overlay_params(EMAMacdSignalGenerator::DEFAULT_PARAMS(), Json{{"ema_short", "12"},
                                                                    {"bb_std", 2.5},
                                                                    {"_system_regime", "RANGING"},
                                                                    {"sl_atr_mult_trend", "1.5"},
                                                                    {"vol_target", 2}}),
      Json{{"bb_std", 2.5}, {"ema_short", "7"}, {"ema_long", 21.0}, {"risk", 1}, {"tp_atr_mult_trend", "2"}},
      Json{{"vol_x", "2.5"}, {"level", 3}, {"name", "ema"}, {"ema_short", 9.9}},
  };
  for (const Json& map : maps) {
    // Built in the order of the source map, because the printed lines compared below show key
    // order as well as values.
    Json one_by_one = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it)
      one_by_one[it.key()] = coerce_ema_macd_params(Json{{it.key(), it.value()}})[it.key()];
    EXPECT_EQ(base::dump_line(coerce_ema_macd_params(map)), base::dump_line(one_by_one)) << map.dump();
  }
  // Overriding a default keeps its place in the map; names that are not among the defaults follow
  // at the end.
  EXPECT_EQ(base::dump_line(coerce_ema_macd_params(maps[0])),
            R"({"ema_short": 12, "ema_long": 21, "ema50": 50, "rsi_period": 14, "macd_fast": 12, "macd_slow": 26, )"
            R"("atr_period": 14, "bb_period": 20, "bb_std": 2, "sl_atr_mult_trend": 1.5, "tp_atr_mult_trend": 2.5, )"
            R"("_system_regime": "RANGING", "vol_target": 2.0})");
}

// The requested width of 2.5 must give the bands of width 2.0, rounded to three decimals, because
// coercion runs before the indicators are computed.
TEST_F(EmaMacdTest, BollingerWidthIsTruncatedToAWholeNumber) {
  const Bars bars = random_walk(120, 3);
  EMAMacdSignalGenerator g;
  const Json ind = g.analyze(bars, Json{{"bb_std", 2.5}}).payload["indicators"];
  const BollingerBands two = bollinger_bands(closes_of(bars), 20, 2.0);
  EXPECT_DOUBLE_EQ(ind["bb_upper"].get<double>(), base::round_half_even(*two.upper.back(), 3));
  EXPECT_DOUBLE_EQ(ind["bb_lower"].get<double>(), base::round_half_even(*two.lower.back(), 3));
  // A parameter that cannot be coerced makes analyze throw; it is not turned into a HOLD.
  EXPECT_THROW(g.analyze(bars, Json{{"ema_long", "long"}}), std::invalid_argument);
}

TEST_F(EmaMacdTest, IndicatorsMapOrderAndRounding) {
  const Bars bars = random_walk(200, 11);
  EMAMacdSignalGenerator g;
  const Signal s = g.analyze(bars, Json{{"_system_route_family", "uncertain"}, {"_system_regime", "drifting"}});
  const Json& ind = s.payload["indicators"];
  std::vector<std::string> keys;
  for (auto it = ind.begin(); it != ind.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names, so inserting or moving an indicator breaks this
  // test even when all values stay right.
  EXPECT_EQ(keys, (std::vector<std::string>{"ema9", "ema21", "ema50", "rsi14", "macd_hist", "macd_norm",
                                            "macd_divergence", "macd_divergence_strength", "adx", "atr14", "bb_upper",
                                            "bb_mid", "bb_lower", "regime", "system_regime", "system_route_family",
                                            "route_modifier", "volatility_surge", "price_breakout"}));
  const auto closes = closes_of(bars);
  EXPECT_DOUBLE_EQ(ind["ema9"].get<double>(), base::round_half_even(*indicators::ema(closes, 9).back(), 5));
  EXPECT_DOUBLE_EQ(ind["rsi14"].get<double>(), base::round_half_even(*indicators::rsi(closes, 14).back(), 1));
  EXPECT_DOUBLE_EQ(ind["adx"].get<double>(), base::round_half_even(adx(bars, 14).value, 1));
  EXPECT_EQ(ind["system_regime"], "TRANSITION");
  EXPECT_EQ(ind["system_route_family"], "uncertain");
  // The family is reported as given, but "uncertain" neither suppresses the signal nor counts as a
  // modifier; range_loosening does the latter.
  EXPECT_EQ(ind["route_modifier"], "");
}

TEST(EmaMacdFactory, ModuleAndPackageFactories) {
  EXPECT_EQ(create_generator()->get_strategy_id(), "ema_macd_v2");
  for (const char* name : {"ema_macd", "ema", "default"}) {
    EXPECT_EQ(create_generator(name)->class_name(), "EMAMacdSignalGenerator") << name;
    EXPECT_EQ(ema_macd_signal::create_generator(name)->get_strategy_id(), "ema_macd_v2") << name;
  }
  // Given parameters are laid over the defaults, so changing ema_short leaves ema_long at 21.
  EXPECT_EQ(create_generator("ema", Json{{"ema_short", 7}})->params()["ema_short"], 7);
  EXPECT_EQ(create_generator("ema", Json{{"ema_short", 7}})->params()["ema_long"], 21);
  try {
    ema_macd_signal::create_generator("wyckoff");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown strategy type: wyckoff");
  }
  // Names are matched with regard to case, unlike the route family.
  EXPECT_THROW(create_generator("EMA"), std::invalid_argument);
  // The width has no schema of its own and reads as null, although it is a default parameter.
  EXPECT_EQ(EMAMacdSignalGenerator().get_params_schema()["bb_std"], nullptr);
  EXPECT_EQ(base::dump_line(EMAMacdSignalGenerator().get_params_schema()["sl_atr_mult_trend"]),
            R"({"type": "float", "default": 1.5, "range": [0.5, 3.0]})");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using namespace indicators;

// Rules written here reach the generator through the effective parameters, not through the call's
// map, so they must be written before the analysis they are meant for.
void write_override(const Json& rules) {
  testing::write_file(core::override_config_path(), base::dump_pretty(rules));
}

// Two sources meet here: the rules supply the multiples and the risk level, and the call supplies
// the volatility ratio. Multiples of 1.0 are raised to 1.2 and 1.8; text such as "3.5" counts as a
// number; a ratio of 3.0 acts as 2.0, doubling 1.5 and 2.5 to 3.0 and 5.0; the aggressive level
// adds 0.05 to 0.8.
TEST_F(EmaMacdTest, StopsAndBonusComeFromTheEffectiveParameters) {
  struct Case {
    Json rules;
    double vol_ratio;
    double sl_mult, tp_mult, confidence;
  };
  const std::vector<Case> cases = {
      {Json::object(), 1.0, 1.5, 2.5, 0.8},  // fallbacks 1.5 and 2.5, balanced
      {Json{{"sl_atr_mult_trend", 1.0}, {"tp_atr_mult_trend", 1.0}}, 1.0, 1.2, 1.8, 0.8},
      {Json{{"sl_atr_mult_trend", 2.0}, {"tp_atr_mult_trend", "3.5"}}, 1.0, 2.0, 3.5, 0.8},
      {Json{{"sl_atr_mult_trend", 1.5}, {"tp_atr_mult_trend", 2.5}}, 3.0, 3.0, 5.0, 0.8},
      {Json{{"risk_level", "aggressive"}}, 1.0, 1.5, 2.5, 0.85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules.dump() + " vol " + std::to_string(c.vol_ratio));
    write_override(c.rules);
    EMAMacdSignalGenerator g;
    const Signal s = g.analyze(rising_then_burst(), nullptr, c.vol_ratio);
    ASSERT_EQ(s.action(), "OPEN") << s.reason();
    const double atr = s.payload["indicators"]["atr14"].get<double>();
    const double entry = s.payload["entry"].get<double>();
    // The entry is the unadjusted close of the burst bar, 2049.
    EXPECT_DOUBLE_EQ(entry, rising_then_burst().back().close);
    // The expected distance repeats the rule of stop_distances, including the minimum of 4, from
    // the ATR read back out of the payload. The tolerance leaves room for rounded payload values.
    EXPECT_NEAR(entry - s.payload["sl"].get<double>(), std::max(c.sl_mult * atr, 4.0), 1e-3);
    EXPECT_NEAR(s.payload["tp"].get<double>() - entry, std::max(c.tp_mult * atr, 6.0), 1e-3);
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
