/*
 * Checks the regime_ functions on small inputs worked out by hand, and the directional index on a
 * generated wave and a steady climb. Too little data gives empty entries for the averages but
 * fixed numbers for the means and the directional index, so a caller cannot tell such a default
 * from a computed figure by the value alone.
 */
#include "indicators/regime_indicators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

TEST(RegimeIndicators, EmaSeedsWithTheMeanThenSmooths) {
  const std::vector<double> v{1, 2, 3, 4, 5};
  const Series e = regime_ema(v, 3);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_FALSE(e[0]);
  EXPECT_FALSE(e[1]);
  EXPECT_DOUBLE_EQ(*e[2], 2.0);
  EXPECT_DOUBLE_EQ(*e[3], 3.0);  // 4 x 0.5 + 2 x 0.5
  EXPECT_DOUBLE_EQ(*e[4], 4.0);
  const Series short_input = regime_ema(v, 6);
  EXPECT_EQ(short_input.size(), 5u);
  for (const auto& x : short_input) EXPECT_FALSE(x);
  EXPECT_TRUE(regime_ema({}, 3).empty());
  EXPECT_EQ(regime_ema_last(v, 3), 4.0);
  EXPECT_EQ(regime_ema_last(v, 6), std::nullopt);
  const std::vector<double> wave{3.2, 1.7, 8.9, 4.4, 5.5, 0.3, 9.1, 2.2};
  EXPECT_EQ(regime_ema_last(wave, 4), regime_ema(wave, 4).back());  // bit for bit
  EXPECT_THROW(regime_ema(v, 0), std::invalid_argument);
}

TEST(RegimeIndicators, TrueRangesAndMeans) {
  Bars bars = {test::bar(10, 12, 9, 11), test::bar(11, 15, 12, 14), test::bar(14, 14.5, 8, 9)};
  // The second bar's largest distance is 15 - 11 = 4, from its high to the previous close; the
  // third's is its own range, 14.5 - 8 = 6.5.
  EXPECT_EQ(regime_true_range_series(bars), (std::vector<double>{3.0, 4.0, 6.5}));
  bars[0].low = 13;  // a broken first bar reads 0, never negative
  EXPECT_EQ(regime_true_range_series(bars)[0], 0.0);
  EXPECT_EQ(regime_mean(std::vector<double>{}), 0.0);
  EXPECT_EQ(regime_mean(std::vector<double>{1, 2, 6}), 3.0);
  EXPECT_EQ(regime_mean_of_last(std::vector<double>{1, 2, 6}, 2), 4.0);
  // Asking for more values than there are averages them all: 9 / 3 = 3.
  EXPECT_EQ(regime_mean_of_last(std::vector<double>{1, 2, 6}, 10), 3.0);
}

TEST(RegimeIndicators, AdxDefaultsOnShortOrFlatSeries) {
  // 14 bars are too few, while 60 flat ones are enough but have no range; both end in the same
  // defaults.
  for (const Bars& bars : {test::flat_bars(14), test::flat_bars(60), Bars{}}) {
    SCOPED_TRACE(bars.size());
    const AdxDi r = regime_adx_di(bars);
    EXPECT_EQ(r.adx, 20.0);
    EXPECT_EQ(r.plus_di, 25.0);
    EXPECT_EQ(r.minus_di, 25.0);
    EXPECT_EQ(r.adx_slope, 0.0);
    EXPECT_EQ(r.di_diff, 0.0);
  }
}

TEST(RegimeIndicators, AdxOfAWavingSeries) {
  // Reference figures worked out independently from the definition.
  Bars bars;
  for (int i = 0; i < 40; ++i) {
    const double c = 100 + 5 * std::sin(i / 4.0) + 0.3 * i;
    bars.push_back(test::bar(c, c + 1 + 0.2 * (i % 3), c - 1 - 0.1 * (i % 4), c));
  }
  const AdxDi r = regime_adx_di(bars);
  // These comparisons are exact, so the results must come back rounded to one decimal.
  EXPECT_EQ(r.adx, 43.9);
  EXPECT_EQ(r.plus_di, 13.8);
  EXPECT_EQ(r.minus_di, 20.9);
  EXPECT_EQ(r.adx_slope, -51.4);
  EXPECT_EQ(r.di_diff, -7.1);
  // A steady climb: only +DM, so -DI is 0 and reads 25.
  Bars climb = test::bars_from_closes([] {
    std::vector<double> c;
    for (int i = 0; i < 40; ++i) c.push_back(100.0 + i);
    return c;
  }());
  const AdxDi up = regime_adx_di(climb);
  // The 25 replaces the 0 only in the reported figure. Had it entered the DX as well, the ADX
  // below would stay under 100.
  EXPECT_EQ(up.minus_di, 25.0);
  EXPECT_GT(up.plus_di, 25.0);
  EXPECT_EQ(up.adx, 100.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
