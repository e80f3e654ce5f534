/*
 * Feeds hand-made bar lists to the exit market sensor and checks the MarketContext that sense
 * returns: validity, volatility, phase, anomalies and key levels. The builders give bars with a
 * known range, so expected values can be worked out by hand. Bid, ask and spread can be left out
 * or zero, in which case the last close serves as the price. The first test alone pins the clock,
 * since no other looks at the timestamp.
 */
#include "positions/exit_market_sensor.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;

// The volume is the same on all bars unless given, so it does not set one bar apart from another.
Json sensor_bar(double open, double high, double low, double close, double volume = 100) {
  return Json{{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"tick_volume", volume}};
}

// n quiet bars around 2400, each one point high to low.
Json flat_bars(int n) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) bars.push_back(sensor_bar(2400, 2400.5, 2399.5, 2400));
  return bars;
}

// Closes moving by `step` a bar, bodies of the step, a point of range.
Json trending_bars(int n, double step) {
  Json bars = Json::array();
  double close = 2400;
  for (int i = 0; i < n; ++i) {
    // Each bar opens at the previous close, so there are no gaps and the true range is the bar's
    // own range. A step of 0.3 takes the first bar from 2400 to 2400.3 with a range of 1.3.
    const double open = close;
    close += step;
    bars.push_back(sensor_bar(open, std::max(open, close) + 0.5, std::min(open, close) - 0.5, close));
  }
  return bars;
}

TEST(ExitMarketSensor, TooFewBarsGiveTheInvalidDefaults) {
  ClockGuard clock;
  // 19 bars are too few. The result then holds placeholders, such as 999.0 for a distance and 3.0
  // for the ATR, so data_valid must be checked before they are used.
  MarketContext ctx = get_exit_market_sensor().sense(flat_bars(19), 2400, 2400.2);
  EXPECT_FALSE(ctx.data_valid);
  EXPECT_EQ(ctx.phase, "UNKNOWN");
  EXPECT_EQ(ctx.dist_to_support_atr, 999.0);
  EXPECT_EQ(ctx.atr, 3.0);
  EXPECT_EQ(ctx.timestamp_ms, 1'800'000'000'000LL);
  EXPECT_EQ(ctx.to_json().size(), 29u);
  // all closes zero
  Json zeros = Json::array();
  // 25 bars are enough by count, but closes of zero leave no usable price, so this is invalid too.
  for (int i = 0; i < 25; ++i) zeros.push_back(sensor_bar(0, 0, 0, 0));
  EXPECT_FALSE(get_exit_market_sensor().sense(zeros).data_valid);
}

TEST(ExitMarketSensor, FortyFiveBarsHaveSamplesButNoRangeOrLongEma) {
  Json bars = trending_bars(45, 0.3);
  // a wider last stretch so the ATR differs from the samples' mean
  for (int i = 40; i < 45; ++i) bars[i]["high"] = bars[i]["high"].get<double>() + 2.0;
  MarketContext ctx = get_exit_market_sensor().sense(bars, 0, 0, 0, "STRONG_TREND");
  EXPECT_TRUE(ctx.data_valid);
  EXPECT_NE(ctx.atr_ratio, 1.0);
  EXPECT_GE(ctx.vol_percentile, 0.0);
  EXPECT_LE(ctx.vol_percentile, 1.0);
  // Exactly 0.5 would look like a neutral default, so a different value shows that the percentile
  // came from the samples.
  EXPECT_NE(ctx.vol_percentile, 0.5);
  EXPECT_FALSE(ctx.inside_range);
  EXPECT_FALSE(ctx.ema_aligned);
  // The closes rise throughout, yet the phase is MARKDOWN: alignment needs a 50-bar EMA, 45 bars
  // cannot give one, and a strong trend that is not aligned upward is read as falling.
  EXPECT_EQ(ctx.phase, "MARKDOWN");  // not aligned without EMA 50
}

TEST(ExitMarketSensor, ABodyOfThreeAndAHalfAtrIsAFlashSpike) {
  Json bars = flat_bars(60);
  // 13 true ranges of 1 and the last bar's body B: B = 3.5 (13 + B) / 14
  const double body = 45.5 / 10.5;
  bars.push_back(sensor_bar(2400, 2400 + body, 2400, 2400 + body));
  MarketContext ctx = get_exit_market_sensor().sense(bars);
  EXPECT_NEAR(ctx.atr, (13 + body) / 14, 1e-12);
  EXPECT_TRUE(ctx.flash_spike);
  EXPECT_EQ(ctx.vol_regime, "EXTREME");
  // The bar opens where the previous one closed, so the jump lies inside the bar and is no gap.
  EXPECT_FALSE(ctx.gap_detected);
  EXPECT_FALSE(ctx.liquidity_vacuum);
  EXPECT_TRUE(ctx.structure_intact);
  EXPECT_DOUBLE_EQ(ctx.anomaly_score, 0.7);
}

TEST(ExitMarketSensor, PhaseFollowsTheRegimeLabelWithoutAliases) {
  // Case does not matter in the label, but TRENDING is not taken as a trend: it ends as CHOP with
  // 0.3, lower than the 0.5 of RANGING. 80 bars are enough for the long EMA, so alignment follows
  // the sign of the step.
  struct Case {
    const char* regime;
    double step;
    const char* phase;
    double confidence;
  } cases[] = {{"STRONG_TREND", -0.4, "MARKDOWN", 0.8},
               {"strong_trend", 0.4, "MARKUP", 0.8},
               {"WEAK_TREND", 0.4, "MARKUP", 0.55},
               {"FAKE_TREND", 0.4, "DISTRIBUTION", 0.7},
               {"EXTREME", 0.4, "CHOP", 0.8},
               {"TRENDING", 0.4, "CHOP", 0.3},
               {"RANGING", 0.4, "CHOP", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regime);
    MarketContext ctx = get_exit_market_sensor().sense(trending_bars(80, c.step), 0, 0, 0, c.regime);
    EXPECT_EQ(ctx.ema_aligned, c.step > 0);
    EXPECT_EQ(ctx.phase, c.phase);
    EXPECT_EQ(ctx.phase_confidence, c.confidence);
  }
}

TEST(ExitMarketSensor, ConsecutiveBarsStopAtThirteen) {
  Json bars = flat_bars(20);
  // 16 rising bars in a row, three more than the count can report.
  Json rising = trending_bars(16, 0.5);
  for (auto& b : rising) bars.push_back(b);
  MarketContext ctx = get_exit_market_sensor().sense(bars);
  EXPECT_EQ(ctx.consecutive_bars, 13);
  // an equal close counts as down
  Json level = flat_bars(25);
  EXPECT_EQ(get_exit_market_sensor().sense(level).consecutive_bars, 13);
  Json once = flat_bars(24);
  once.push_back(sensor_bar(2400, 2401, 2399.5, 2400.5));
  // The level bars before it count as down, so the single rising bar ends their run and starts a
  // new one.
  EXPECT_EQ(get_exit_market_sensor().sense(once).consecutive_bars, 1);
}

TEST(ExitMarketSensor, GapIsStrictAndPriceFallsBackToTheLastClose) {
  Json gap = Json::array();
  for (int i = 0; i < 29; ++i) gap.push_back(sensor_bar(2000, 2000.5, 1999.5, 2000));
  // 6 / 2000 is exactly 0.3 %, which is not yet a gap. The second list jumps 8 / 2400, about 0.33
  // %, and is.
  gap.push_back(sensor_bar(2006, 2006.5, 2005.5, 2006));  // exactly 0.3 % away
  MarketContext ctx = get_exit_market_sensor().sense(gap, 0, 0, 0);
  EXPECT_FALSE(ctx.gap_detected);
  Json wider = flat_bars(29);
  wider.push_back(sensor_bar(2408, 2408.5, 2407.5, 2408));
  EXPECT_TRUE(get_exit_market_sensor().sense(wider).gap_detected);
  // bid and ask 0: the current price is the last close, the spread argument decides the vacuum
  EXPECT_EQ(get_exit_market_sensor().sense(flat_bars(30), 0, 0, 4.6).liquidity_vacuum, true);
  EXPECT_EQ(get_exit_market_sensor().sense(flat_bars(30), 0, 0, 4.4).liquidity_vacuum, false);
  // The price is the last close of 2400, the lows are at 2399.5 and the ATR is 1, which gives 0.5.
  EXPECT_EQ(get_exit_market_sensor().sense(flat_bars(30), 0, 0, 0).dist_to_support_atr, 0.5);
}

TEST(ExitMarketSensor, KeyLevelsNeedStrictPivots) {
  Json bars = flat_bars(30);
  // a strict pivot high at 10, two equal highs side by side at 20 and 21
  bars[10]["high"] = 2403.0;
  bars[20]["high"] = 2405.0;
  bars[21]["high"] = 2405.0;
  bars[15]["low"] = 2397.0;
  MarketContext ctx = get_exit_market_sensor().sense(bars, 2400, 2400);
  // The plain bars' highs of 2400.5 are closer to the price, but they tie with their neighbours
  // and so are not pivots. The same holds for their lows of 2399.5.
  EXPECT_EQ(ctx.nearest_resistance, 2403.0);
  EXPECT_EQ(ctx.nearest_support, 2397.0);
  // Divided by the reported ATR and not by 1, because the two bars with highs of 2405 widen the
  // recent ranges.
  EXPECT_DOUBLE_EQ(ctx.dist_to_resistance_atr, 3.0 / ctx.atr);
}

TEST(ExitMarketSensor, ABarWithoutCloseThrows) {
  Json bars = flat_bars(25);
  bars[3].erase("close");
  // A missing field is an error in the input and throws, whereas too few bars or zero closes come
  // back as an invalid context.
  EXPECT_THROW(get_exit_market_sensor().sense(bars), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
