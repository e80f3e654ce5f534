#include "indicators/correlation_indicators.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

TEST(CorrelationIndicators, ZeroFilledSeries) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  EXPECT_EQ(zero_filled_ema(x, 6), std::vector<double>(5, 0.0));
  const auto e = zero_filled_ema(x, 3);
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(e[1], 0.0);
  EXPECT_EQ(e[2], 2.0);
  EXPECT_EQ(e[3], 3.0);  // 4 x 0.5 + 2 x 0.5
  EXPECT_EQ(rate_of_change(std::vector<double>{0, 2, 4, 3}, 2), (std::vector<double>{0, 0, 0.0, 50.0}));
  // The z-score of the window before i; a flat window reads its spread as 1.
  const auto z = rolling_zscore(std::vector<double>{1, 1, 1, 4}, 3);
  EXPECT_EQ(z, (std::vector<double>{0, 0, 0, 3.0}));
  const auto z2 = rolling_zscore(std::vector<double>{1, 3, 5}, 2);
  EXPECT_DOUBLE_EQ(z2[2], 3.0);  // mean 2, deviation 1
}

TEST(CorrelationIndicators, Correlations) {
  const std::vector<double> a{1, 2, 3, 4}, b{2, 4, 6, 8}, c{4, 3, 2, 1}, flat{5, 5, 5, 5};
  EXPECT_DOUBLE_EQ(pearson_correlation(a, b), 1.0);
  EXPECT_DOUBLE_EQ(pearson_correlation(a, c), -1.0);
  EXPECT_EQ(pearson_correlation(a, flat), 0.0);
  EXPECT_EQ(pearson_correlation(std::vector<double>{1, 2}, std::vector<double>{2, 1}), 0.0);
  const auto r = rolling_correlation(a, c, 3);
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r[1], 0.0);
  EXPECT_DOUBLE_EQ(r[2], -1.0);
  EXPECT_DOUBLE_EQ(r[3], -1.0);
}

TEST(CorrelationIndicators, AtrStartsAtTheSecondBar) {
  EXPECT_EQ(correlation_atr(test::bars_from_closes({100.0}), 14), 0.0);
  // Ranges of 2 throughout; the first bar's own range is not counted.
  const Bars bars = test::bars_from_closes({100, 100, 100, 100}, 1.0);
  EXPECT_DOUBLE_EQ(correlation_atr(bars, 3), 2.0);
  EXPECT_EQ(correlation_atr(bars, 4), 0.0);  // three true ranges: fewer than the period
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
