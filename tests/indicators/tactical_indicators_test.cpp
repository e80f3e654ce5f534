/*
 * Checks the tactical EMA, true range, Donchian, ADX and Bollinger functions against small inputs
 * whose results can be worked out by hand. Bars come from the shared builders, and each test also
 * feeds a short or empty input to pin what the function answers then. Plain EXPECT_EQ marks
 * results that must match exactly, and EXPECT_DOUBLE_EQ allows a few last-place units of rounding.
 */
#include "indicators/tactical_indicators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

TEST(TacticalIndicators, EmaStartsAtTheFirstValue) {
  const std::vector<double> v{2, 4, 6};
  const std::vector<double> e = tactical_ema(v, 3);  // k = 0.5
  EXPECT_EQ(e, (std::vector<double>{2.0, 3.0, 4.5}));
  EXPECT_EQ(tactical_ema_last(v, 3), 4.5);
  EXPECT_TRUE(tactical_ema({}, 3).empty());
  EXPECT_EQ(tactical_ema_last({}, 3), 0.0);
  const std::vector<double> wave{3.2, 1.7, 8.9, 4.4, 5.5, 0.3, 9.1, 2.2};
  EXPECT_EQ(tactical_ema_last(wave, 4), tactical_ema(wave, 4).back());  // bit for bit
}

TEST(TacticalIndicators, TrueRangesAndDonchian) {
  Bars bars{test::bar(10, 12, 9, 11), test::bar(11, 15, 13, 14), test::bar(14, 14, 8, 9)};
  // The second bar spans only 15 - 13 = 2, but the close before it was 11, so the gap counts: 15 -
  // 11 = 4.
  EXPECT_EQ(tactical_true_ranges(bars), (std::vector<double>{3.0, 4.0, 6.0}));
  EXPECT_EQ(donchian_high(bars, 2), 15.0);
  EXPECT_EQ(donchian_low(bars, 2), 8.0);
  // A period longer than the history takes the bars there are.
  EXPECT_EQ(donchian_high(bars, 10), 15.0);
  EXPECT_EQ(donchian_low({}, 3), 0.0);
}

TEST(TacticalIndicators, AdxOfASteadyRiseAndOfFlatBars) {
  const Bars up = test::bars_from_closes({100, 101, 102, 103, 104, 105, 106, 107});
  const TacticalAdx a = tactical_adx(up, 14);
  // Eight bars hold seven bar-to-bar moves, and a period of 14 does not hold the result back.
  ASSERT_EQ(a.adx.size(), 7u);
  // Every bar moves up by 1 over a true range of 2: +DI 50, -DI 0, DX 100 throughout.
  EXPECT_DOUBLE_EQ(a.plus_di, 50.0);
  EXPECT_DOUBLE_EQ(a.minus_di, 0.0);
  EXPECT_DOUBLE_EQ(a.last(), 100.0);
  // Flat bars with no range: the floors keep every value finite.
  const TacticalAdx flat = tactical_adx(test::flat_bars(10), 14);
  EXPECT_DOUBLE_EQ(flat.last(), 0.0);
  EXPECT_TRUE(tactical_adx(test::flat_bars(1), 14).adx.empty());
}

TEST(TacticalIndicators, BollingerUsesThePopulationDeviation) {
  const std::vector<double> closes{1, 2, 3, 4, 5};
  const TacticalBollinger b = tactical_bollinger(closes, 4, 2.0);  // the last 4: 2..5
  EXPECT_DOUBLE_EQ(b.middle, 3.5);
  // Squared deviations from 3.5 sum to 5; over 4 values that is 1.25, where a sample deviation
  // would divide by 3.
  EXPECT_DOUBLE_EQ(b.upper, 3.5 + 2 * std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(b.lower, 3.5 - 2 * std::sqrt(1.25));
  const TacticalBollinger none = tactical_bollinger({}, 20);
  EXPECT_EQ(none.middle, 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
