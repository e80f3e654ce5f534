#include "strategy/trend_stage_filter.hpp"

#include <gtest/gtest.h>

#include "indicators/test_bars.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using indicators::test::bar;
using indicators::test::bars_from_closes;
using namespace indicators;

Series constant_series(std::size_t n, double v) { return Series(n, v); }

TEST(TrendStage, ShortInputsScoreEarlyUnlessFarFromEma21) {
  const Bars bars = bars_from_closes({100, 101, 102, 103, 104});  // high - low = 2
  const Series adx = constant_series(4, 30.0);
  const Series rsi;
  const TrendStage plain = trend_stage_score(bars, adx, rsi, "BUY");
  EXPECT_EQ(plain.stage, "EARLY");
  EXPECT_EQ(plain.score, 2);

  struct Case {
    std::optional<double> ema21;
    std::optional<double> atr;
    int score;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {100.9, 0.6, -1, "LATE"},       // 3.1 from EMA21 > 1.5 x 0.6
      {101.0, 2.0, 2, "EARLY"},       // exactly 1.5 ATR: no penalty
      {100.9, 2.0, -1, "LATE"},       // 3.1 > 3.0
      {101.0, std::nullopt, 2, "EARLY"},  // no ATR: high - low (2) is the unit
      {100.9, std::nullopt, -1, "LATE"},
      {100.9, 0.0, -1, "LATE"},       // ATR 0 also falls back to high - low
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ema21.value_or(-1) * 1000 + c.atr.value_or(-1));
    const TrendStage s = trend_stage_score(bars, adx, rsi, "BUY", c.ema21, c.atr);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.stage, c.stage);
  }
}

TEST(TrendStage, ScoreBoundaries) {
  const Bars bars = bars_from_closes({100, 101, 102});
  Series accelerating(11, 20.0);
  accelerating.back() = 22.5;
  Series decelerating(11, 20.0);
  decelerating.back() = 17.5;
  EXPECT_EQ(trend_stage_score(bars, accelerating, {}).score, 3);
  EXPECT_EQ(trend_stage_score(bars, accelerating, {}).stage, "EARLY");
  const TrendStage zero = trend_stage_score(bars, decelerating, {});
  EXPECT_EQ(zero.score, 0);
  EXPECT_EQ(zero.stage, "MIDDLE");
}

TEST(TrendStage, AdxMomentum) {
  Series ten(10, 10.0);
  ten.back() = 50.0;
  EXPECT_EQ(adx_momentum(ten), "STABLE");  // needs window + 1 entries
  Series eleven(11, 20.0);
  // Compared with the tenth entry from the end, not the eleventh.
  eleven[0] = 0.0;
  eleven[1] = 17.0;
  eleven.back() = 20.0;
  EXPECT_EQ(adx_momentum(eleven), "ACCELERATING");
  eleven.back() = 19.0;
  EXPECT_EQ(adx_momentum(eleven), "STABLE");  // change exactly 2
  eleven.back() = 14.9;
  EXPECT_EQ(adx_momentum(eleven), "DECELERATING");
  Series with_gap(11, 20.0);
  with_gap.back() = std::nullopt;
  EXPECT_THROW(adx_momentum(with_gap), std::invalid_argument);
}

TEST(TrendStage, MomentumDivergence) {
  // 20 bars rising to a high of 120 (close 119); RSI peaked earlier.
  std::vector<double> closes;
  for (int i = 0; i < 20; ++i) closes.push_back(100 + i);
  const Bars rising = bars_from_closes(closes);  // last close 119, window high 120
  Series rsi(20, 60.0);
  rsi[10] = 80.0;
  rsi.back() = 74.0;
  EXPECT_EQ(detect_momentum_divergence(rising, rsi, "BUY", 20, 5.0), "LATE_STAGE");
  rsi.back() = 75.0;  // not 5 points below the RSI high
  EXPECT_EQ(detect_momentum_divergence(rising, rsi, "BUY", 20, 5.0), "MIDDLE");
  rsi.back() = 74.0;
  EXPECT_EQ(detect_momentum_divergence(Bars(rising.begin() + 1, rising.end()), rsi, "BUY"), "MIDDLE");
  EXPECT_EQ(detect_momentum_divergence(rising, Series(19, 50.0), "BUY"), "MIDDLE");

  // Short side: close near the window's low, RSI above its low + 5.
  std::vector<double> falling_closes;
  for (int i = 0; i < 20; ++i) falling_closes.push_back(120 - i);
  const Bars falling = bars_from_closes(falling_closes);  // last low 100, close 101
  Series rsi_low(20, 40.0);
  rsi_low[10] = 20.0;
  rsi_low.back() = 26.0;
  EXPECT_EQ(detect_momentum_divergence(falling, rsi_low, "SELL", 20, 5.0), "LATE_STAGE");
  EXPECT_EQ(detect_momentum_divergence(falling, rsi_low, "SELL", 20, 1.0), "MIDDLE");  // 101 > 100 + 0.2
  Series rsi_gap(20, 40.0);
  rsi_gap[5] = std::nullopt;
  EXPECT_THROW(detect_momentum_divergence(falling, rsi_gap, "SELL"), std::invalid_argument);
}

TEST(TrendStage, StructureBreak) {
  // 40 bars: the newer half lower in both highs and lows.
  std::vector<double> down;
  for (int i = 0; i < 40; ++i) down.push_back(i < 20 ? 110.0 : 100.0);
  EXPECT_EQ(detect_structure_break(bars_from_closes(down), "BUY"), "BREAKING");
  EXPECT_EQ(detect_structure_break(bars_from_closes(down), "SELL"), "INTACT");
  std::vector<double> up;
  for (int i = 0; i < 40; ++i) up.push_back(i < 20 ? 100.0 : 110.0);
  EXPECT_EQ(detect_structure_break(bars_from_closes(up), "SELL"), "BREAKING");
  EXPECT_EQ(detect_structure_break(bars_from_closes(up), "BUY"), "INTACT");
  // Newer highs lower but lows higher (a squeeze): intact for both sides.
  Bars squeeze;
  for (int i = 0; i < 40; ++i) squeeze.push_back(i < 20 ? bar(100, 110, 90, 100) : bar(100, 105, 95, 100));
  EXPECT_EQ(detect_structure_break(squeeze, "BUY"), "INTACT");
  EXPECT_EQ(detect_structure_break(squeeze, "SELL"), "INTACT");
  EXPECT_EQ(detect_structure_break(Bars(down.size() - 1), "BUY"), "INTACT");  // 39 bars
  // Only the mean of the 5 extremes counts: a single spike in the newer half
  // does not lift its mean high above the older half's.
  std::vector<double> spike = down;
  spike[39] = 115.0;
  EXPECT_EQ(detect_structure_break(bars_from_closes(spike), "BUY"), "BREAKING");
}

TEST(TrendStage, LateDivergenceAndBreakingStructureMakeALateStage) {
  std::vector<double> closes;
  for (int i = 0; i < 40; ++i) closes.push_back(i < 20 ? 130.0 - i : 100.0 + (i - 20));
  const Bars bars = bars_from_closes(closes);
  Series rsi(40, 50.0);
  rsi[30] = 90.0;
  Series adx(39, 30.0);
  const TrendStage s = trend_stage_score(bars, adx, rsi, "BUY", std::nullopt, 5.0);
  // divergence LATE_STAGE -3, ADX stable 0, structure BREAKING -2.
  EXPECT_EQ(s.score, -5);
  EXPECT_EQ(s.stage, "LATE");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
