// The four mean-reversion generators: RSI extreme, Bollinger band, grid
// oscillator and key level.
#include <gtest/gtest.h>

#include "strategy/boll_band_signal.hpp"
#include "strategy/grid_osc_signal.hpp"
#include "strategy/key_level_signal.hpp"
#include "strategy/rsi_extreme_signal.hpp"
#include "generator_fixtures.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using test::bars_by_deltas;
using test::hlc;
using test::repeat;

// Feeds hand-built price bars to four signal generators and compares the action, confidence,
// reason, prices and indicators they return with values worked out by hand. Small builders turn a
// list of changes, a window of closes or a single last close into a series whose RSI, band, range
// or levels are known in advance; the tests pass it to `analyze`, sometimes with a parameter map.
// Tables hold cases on and around a threshold, and separate tests cover short input, bars without
// range and parameters of the wrong type. The expected numbers depend on the builders' exact
// shapes, so changing a builder moves them.
std::vector<double> times(std::vector<double> pattern, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

// ---------------------------------------------------------------- RSI extreme

// 40 flat bars at 2000, then 14 closes moving by `deltas`: the RSI of the
// last close comes from those 14 changes alone.
Bars rsi_bars(const std::vector<double>& deltas) { return bars_by_deltas(2000, 41, deltas); }

// The RSI is the gains' share of all movement in the 14 changes. `rsi15` gains 3 and loses 17, so
// 3/20 gives 15; seven pairs of -3 and +1 gain 7 and lose 21, so 7/28 gives 25. A reading exactly
// on a threshold already trades.
TEST(RsiExtremeSignal, ThresholdsConfidenceAndCap) {
  std::vector<double> rsi15 = {1, 1, 1, -2, -2, -2, -2, -2, -2, -1, -1, -1, -1, -1};
  struct Case {
    const char* name;
    std::vector<double> deltas;
    const char* action;
    double confidence;
    const char* reason;
  };
  // Confidence is 0.55 on the threshold and 0.7 ten points beyond it, which is 0.015 a point. At
  // RSI 0 that slope would give 0.55 + 25 x 0.015 = 0.925, so the 0.85 expected there is the cap.
  // A window without losses reads 100 even when it has no gains either.
  const Case cases[] = {
      {"rsi 25 is oversold", times({-3, 1}, 7), "BUY", 0.55, "RSI oversold (25<25)"},
      {"rsi 15", rsi15, "BUY", 0.7, "RSI oversold (15<25)"},
      {"rsi 0 reaches the cap", times({-1}, 14), "BUY", 0.85, "RSI oversold (0<25)"},
      {"rsi 75 is overbought", times({3, -1}, 7), "SELL", 0.55, "RSI overbought (75>75)"},
      {"no losses reads 100", times({0}, 14), "SELL", 0.85, "RSI overbought (100>75)"},
      {"rsi 50", times({1, -1}, 7), "HOLD", 0.0, "RSI neutral (50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RSIExtremeSignal gen;
    const Signal s = gen.analyze(rsi_bars(c.deltas));
    EXPECT_EQ(s.action(), c.action);
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
    EXPECT_EQ(s.reason(), c.reason);
  }
}

TEST(RsiExtremeSignal, EntryPricesUseTheAnalysisMultipliers) {
  // Changes of -3 and +1 with bars two points high: true ranges 4 and 2, ATR 3.
  RSIExtremeSignal gen;
  // Each pair of changes nets -2, so seven pairs bring the close from 2000 to 1986. With ATR 3 the
  // stop is 1986 - 6 and the target 1986 + 10.5.
  const Signal s = gen.analyze(rsi_bars(times({-3, 1}, 7)));
  const Json& p = s.payload;
  EXPECT_EQ(p["side"], "BUY");
  EXPECT_DOUBLE_EQ(p["entry"].get<double>(), 1986.0);
  EXPECT_DOUBLE_EQ(p["sl"].get<double>(), 1980.0);   // 2.0 ATR, not the published 1.5
  EXPECT_DOUBLE_EQ(p["tp"].get<double>(), 1996.5);   // 3.5 ATR, not the published 2.0
  // Compared as text, so the order of the keys and the trailing ".0" of whole numbers are part of
  // what is checked.
  EXPECT_EQ(base::dump_line(p["indicators"]), R"({"rsi": 25.0, "atr": 3.0, "current_price": 1986.0})");
  EXPECT_EQ(gen.get_params_schema()["sl_atr_mult"]["default"], 1.5);
}

TEST(RsiExtremeSignal, HoldsOnShortOrFlatInput) {
  RSIExtremeSignal gen;
  // One bar fewer than the 50 that the Bollinger tests use, and refused before any indicator is
  // computed.
  Signal s = gen.analyze(bars_by_deltas(2000, 49, {}));
  EXPECT_EQ(s.reason(), "insufficient_bars");

  s = gen.analyze(repeat(hlc(2000, 2000, 2000), 60));  // RSI 100 but no true range
  EXPECT_EQ(s.reason(), "insufficient_data");
  EXPECT_EQ(base::dump_line(s.payload["indicators"]), R"({"rsi": 100.0, "atr": 0.0})");

  // A period of 60 is longer than the whole series, so there is no RSI at all: the indicator is a
  // JSON null, unlike the flat bars above, which do have a reading.
  s = gen.analyze(rsi_bars(times({1, -1}, 7)), Json{{"rsi_period", 60}});
  EXPECT_EQ(s.reason(), "insufficient_data");
  EXPECT_TRUE(s.payload["indicators"]["rsi"].is_null());
}

TEST(RsiExtremeSignal, CounterDirectionFlagAndConstructorMap) {
  // With 500 in force as the minimum, this short series would hold; getting a BUY shows that the
  // constructor's value plays no part. The same flag passed to `analyze` does take effect.
  RSIExtremeSignal gen(Json{{"min_bars", 500}, {"_counter_direction_allowed", false}});
  // The map given at construction is not consulted.
  Signal s = gen.analyze(rsi_bars(times({-3, 1}, 7)));
  ASSERT_EQ(s.action(), "BUY");
  EXPECT_EQ(s.to_json()["_counter_direction_allowed"], true);
  s = gen.analyze(rsi_bars(times({-3, 1}, 7)), Json{{"_counter_direction_allowed", false}});
  EXPECT_EQ(s.to_json()["_counter_direction_allowed"], false);
  // A HOLD leaves the key out altogether, so a reader has to test for its presence first.
  s = gen.analyze(rsi_bars(times({1, -1}, 7)));
  EXPECT_FALSE(s.to_json().contains("_counter_direction_allowed"));
}

// ------------------------------------------------------------- Bollinger band

// 30 bars at 2000, then the 20 closes of the band window.
Bars band_bars(const std::vector<double>& window) {
  // These 30 bars lie before the 20-bar window. They only bring the series to 50 bars and do not
  // enter the band's mean or deviation.
  Bars out = repeat(hlc(2001, 1999, 2000), 30);
  for (double c : window) out.push_back(hlc(c + 1, c - 1, c));
  return out;
}

// 19 closes at 2000 and a last close of `last`.
std::vector<double> plunge_window(double last) {
  std::vector<double> w(19, 2000);
  w.push_back(last);
  return w;
}

// The nine `first` closes and the last one make ten on one side when `last` equals `first`,
// against ten of `second`. That balance is what puts the mean exactly halfway between the two
// prices.
std::vector<double> split_window(double first, double second, double last) {
  std::vector<double> w(9, first);
  w.insert(w.end(), 10, second);
  w.push_back(last);
  return w;  // mean 2000 and deviation 10 for 1990/2010
}

TEST(BollBandSignal, BandTouchesAndInside) {
  struct Case {
    const char* name;
    std::vector<double> window;
    Json params;
    const char* action;
    double confidence;
    const char* reason;
  };
  // The deviation divides by 20, not 19: every close is 10 from the mean, so a multiplier of 1.0
  // puts the bands exactly at 1990 and 2010, and a touch counts as an entry. The default
  // multiplier widens them to 1980 and 2020. For the plunge to 1900 the mean is 1995 and the
  // variance 9500/20 = 475, so the lower band is 1995 - 2 x 21.79 = 1951.41.
  const Case cases[] = {
      {"close exactly on the lower band", split_window(1990, 2010, 1990), Json{{"bb_std_mult", 1.0}}, "BUY", 0.55,
       "Price below lower band (1990.00<1990.00)"},
      {"close exactly on the upper band", split_window(2010, 1990, 2010), Json{{"bb_std_mult", 1.0}}, "SELL", 0.55,
       "Price above upper band (2010.00>2010.00)"},
      {"inside the bands", split_window(1990, 2010, 1990), Json::object(), "HOLD", 0.0,
       "Price within bands (1980.00-2020.00)"},
      {"deep penetration is capped", plunge_window(1900), Json{{"min_confidence", 0.84}}, "BUY", 0.85, "Price below lower band (1900.00<1951.41)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BollBandSignal gen;
    const Signal s = gen.analyze(band_bars(c.window), c.params);
    EXPECT_EQ(s.action(), c.action);
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
    EXPECT_EQ(s.reason(), c.reason);
  }
}

TEST(BollBandSignal, IndicatorsOfEntryAndHold) {
  BollBandSignal gen;
  Signal s = gen.analyze(band_bars(split_window(1990, 2010, 1990)), Json{{"bb_std_mult", 1.0}});
  EXPECT_EQ(test::keys_of(s.payload["indicators"]),
            (std::vector<std::string>{"upper", "mid", "lower", "bandwidth", "atr", "current_price"}));
  // Bandwidth is relative to the middle band: (2010 - 1990) / 2000.
  EXPECT_DOUBLE_EQ(s.payload["indicators"]["bandwidth"].get<double>(), 0.01);
  EXPECT_EQ(s.to_json()["_counter_direction_allowed"], true);
  // The same window without the narrower multiplier ends inside the bands. A HOLD then reports
  // just the three bands, in another order than an entry does, and has no side.
  s = gen.analyze(band_bars(split_window(1990, 2010, 1990)));
  EXPECT_EQ(base::dump_line(s.payload["indicators"]), R"({"upper": 2020.0, "lower": 1980.0, "mid": 2000.0})");
  EXPECT_FALSE(s.payload.contains("side"));
}

TEST(BollBandSignal, ShortOrConstantInputHolds) {
  BollBandSignal gen;
  EXPECT_EQ(gen.analyze(repeat(hlc(2001, 1999, 2000), 50), Json{{"bb_period", 60}}).reason(), "insufficient_bars");
  // Fifty bars are enough in number, but equal closes have zero deviation and so give no usable
  // band. The indicators stay empty rather than holding zeros.
  const Signal s = gen.analyze(repeat(hlc(2001, 1999, 2000), 50));
  EXPECT_EQ(s.reason(), "insufficient_data");
  EXPECT_TRUE(s.payload["indicators"].empty());
}

// ------------------------------------------------------------ grid oscillator

// 60 bars: the last 30 span 2300 to 2310 (one bar reaching each edge, both
// more than 14 bars back), every one of the last 14 bars is 4 points high
// and opens inside the previous bar's range, so ATR is 4 and the range 2.5 ATR.
Bars grid_bars(double last_close) {
  Bars out = repeat(hlc(2307, 2303, 2305), 59);
  // With 60 bars the last 30 are indexes 30 to 59 and the last 14 are 46 to 59. Indexes 34 and 39
  // fall in the first group only, so they set the range without touching the ATR.
  out[59 - 25] = hlc(2304, 2300, 2302);
  out[59 - 20] = hlc(2310, 2306, 2308);
  // A close above 2307 lifts the whole last bar so that it still contains its close. The closes
  // used stay below 2310, so the range and the grid lines do not move.
  const double high = std::max(2307.0, last_close);
  out.push_back(hlc(high, high - 4, last_close));
  return out;
}

TEST(GridOscSignal, GridLinesAndTolerance) {
  struct Case {
    double close;
    const char* action;
    const char* reason;
  };
  // The range of 10 is cut into four steps of 2.5, giving inner lines at 2302.5, 2305 and 2307.5.
  // The lowest line whose price x 1.001 reaches the close is the support: 2304 is under both
  // 2304.80 and 2307.31, and L1 is named. Past 2309.8075 no support is left, and the sell side
  // counts its lines from the top, so R1 is the same 2307.5.
  const Case cases[] = {
      {2304, "BUY", "Grid support L1=2302.5"},
      {2306, "BUY", "Grid support L2=2305.0"},
      {2309, "BUY", "Grid support L3=2307.5"},
      {2309.8, "BUY", "Grid support L3=2307.5"},  // within 2307.5 x 1.001
      {2309.81, "SELL", "Grid resistance R1=2307.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    GridOscSignal gen;
    const Signal s = gen.analyze(grid_bars(c.close));
    EXPECT_EQ(s.action(), c.action);
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_DOUBLE_EQ(s.confidence(), 0.5);
    EXPECT_FALSE(s.to_json().contains("_counter_direction_allowed"));
  }
}

TEST(GridOscSignal, EntryPricesAndIndicators) {
  GridOscSignal gen;
  const Signal s = gen.analyze(grid_bars(2304));
  EXPECT_DOUBLE_EQ(s.payload["sl"].get<double>(), 2296.8);  // 1.8 ATR
  EXPECT_DOUBLE_EQ(s.payload["tp"].get<double>(), 2316.0);  // 3.0 ATR
  EXPECT_EQ(base::dump_line(s.payload["indicators"]),
            R"({"range_high": 2310.0, "range_low": 2300.0, "range_atr": 2.5, "atr": 4.0})");
}

TEST(GridOscSignal, HoldsAndParameterErrors) {
  GridOscSignal gen;
  // The range is 10 / 4 = 2.5 ATR, so a maximum of 2.0 and a minimum of 3.0 each exclude it, with
  // the same reason text.
  Signal s = gen.analyze(grid_bars(2304), Json{{"range_max_atr", 2.0}});
  EXPECT_EQ(s.reason(), "range_out_of_bounds(2.5ATR)");
  EXPECT_EQ(base::dump_line(s.payload["indicators"]), R"({"range_atr": 2.5})");
  EXPECT_EQ(gen.analyze(grid_bars(2304), Json{{"range_min_atr", 3.0}}).reason(), "range_out_of_bounds(2.5ATR)");
  EXPECT_EQ(gen.analyze(repeat(hlc(2300, 2300, 2300), 60)).reason(), "no_atr");
  Bars short_input = grid_bars(2304);
  // Dropping the first bar leaves 59 and changes neither the range nor the ATR, so the bar count
  // alone decides.
  short_input.erase(short_input.begin());
  EXPECT_EQ(gen.analyze(short_input).reason(), "insufficient_bars");
  // A fraction or a numeric string is not converted to a whole number; it raises an error instead
  // of a HOLD.
  EXPECT_THROW(gen.analyze(grid_bars(2304), Json{{"grid_levels", 2.5}}), std::invalid_argument);
  EXPECT_THROW(gen.analyze(grid_bars(2304), Json{{"range_lookback", "30"}}), std::invalid_argument);
}

// ------------------------------------------------------------------ key level

Bars level_bars(std::size_t n, double close) { return repeat(hlc(close + 2, close - 2, close), n); }

TEST(KeyLevelSignal, LevelSources) {
  struct Case {
    const char* name;
    Bars bars;
    Json params;
    const char* action;
    const char* reason;
    double nearest_r;
    double nearest_s;
  };
  Bars pivot = level_bars(80, 2310);
  // All other lows are 2308, so this single lower one stands out as a swing low, with nine bars
  // after it.
  pivot[70].low = 2307;  // a swing low inside the window
  // Highs and lows stay at 2312 and 2308, so the prior day's levels are unchanged; only the closes
  // now run 2308, 2309, 2310.
  Bars climbing = level_bars(288, 2310);
  climbing[285].close = 2308;
  climbing[286].close = 2309;  // two up-closes into the level
  // Round levels are 50 apart, so 2310 lies between 2300 and 2350, too far from both to touch. A
  // tolerance of 2 percent is about 46 points at 2325, which reaches both levels 25 points away,
  // and the sell is chosen. In the last row the closes climb into 2312, which rules out the fade,
  // and the support at 2308 is taken.
  const Case cases[] = {
      {"80 bars: round numbers only", level_bars(80, 2310), Json::object(), "HOLD", "no_level_touch", 2350, 2300},
      {"287 bars: no prior day", level_bars(287, 2310), Json::object(), "HOLD", "no_level_touch", 2350, 2300},
      {"288 bars: the prior day's high", level_bars(288, 2310), Json::object(), "SELL", "Resistance=2312 fade", 2312,
       2308},
      {"2325 rounds to 2300", level_bars(80, 2325), Json::object(), "HOLD", "no_level_touch", 2350, 2300},
      {"sell wins when both hold", level_bars(80, 2325), Json{{"level_tolerance_pct", 2.0}}, "SELL",
       "Resistance=2350 fade", 2350, 2300},
      {"swing pivot support", pivot, Json::object(), "BUY", "Support=2307 bounce", 2350, 2307},
      {"up-closes into resistance: the support test decides", climbing, Json::object(), "BUY",
       "Support=2308 bounce", 2312, 2308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyLevelSignal gen;
    const Signal s = gen.analyze(c.bars, c.params);
    EXPECT_EQ(s.action(), c.action);
    EXPECT_EQ(s.reason(), c.reason);
    // Both nearest levels are reported on a HOLD too, so these checks run for every row.
    EXPECT_DOUBLE_EQ(s.payload["indicators"]["nearest_R"].get<double>(), c.nearest_r);
    EXPECT_DOUBLE_EQ(s.payload["indicators"]["nearest_S"].get<double>(), c.nearest_s);
    if (s.action() != "HOLD") {
      EXPECT_DOUBLE_EQ(s.confidence(), 0.55);
      EXPECT_EQ(s.to_json()["_counter_direction_allowed"], true);
    }
  }
}

TEST(KeyLevelSignal, ShortInputAndNoRange) {
  KeyLevelSignal gen;
  // 80 bars is the smallest count accepted, as the table above shows; 79 is refused.
  EXPECT_EQ(gen.analyze(level_bars(79, 2310)).reason(), "insufficient_bars");
  EXPECT_EQ(gen.analyze(repeat(hlc(2310, 2310, 2310), 80)).reason(), "no_atr");
  EXPECT_THROW(gen.analyze(level_bars(80, 2310), Json{{"momentum_bars", 4.5}}), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
