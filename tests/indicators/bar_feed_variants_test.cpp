// The bar feed's own RSI and ADX variants.
#include <gtest/gtest.h>

#include <stdexcept>

#include "indicators/indicator_variants.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::indicators;

TEST(BarFeedRsi, OneLongerThanTheClosesWithWilderSmoothing) {
  const std::vector<double> closes{1, 2, 3, 2, 3, 4, 3};
  // Entry i + 1 answers for closes[i], so with period 3 the first value, which needs three
  // changes, sits at r[4].
  const Series r = bar_feed_rsi(closes, 3);
  ASSERT_EQ(r.size(), closes.size() + 1);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(r[i]) << i;
  // Gains 1, 1, 0 and losses 0, 0, 1 over the first three changes.
  double ag = 2.0 / 3, al = 1.0 / 3;
  EXPECT_DOUBLE_EQ(*r[4], 100.0 - 100.0 / (1.0 + ag / al));
  // Wilder weighs the old average by period - 1: the gain becomes (2/3 x 2 + 1) / 3 = 7/9 and the
  // loss 2/9, an RSI of about 77.8.
  ag = (ag * 2 + 1) / 3, al = (al * 2 + 0) / 3;  // +1
  EXPECT_DOUBLE_EQ(*r[5], 100.0 - 100.0 / (1.0 + ag / al));
  ag = (ag * 2 + 1) / 3, al = (al * 2 + 0) / 3;  // +1
  EXPECT_DOUBLE_EQ(*r[6], 100.0 - 100.0 / (1.0 + ag / al));
  ag = (ag * 2 + 0) / 3, al = (al * 2 + 1) / 3;  // -1
  EXPECT_DOUBLE_EQ(*r[7], 100.0 - 100.0 / (1.0 + ag / al));
  // Two changes cannot fill a period of 3: the series is all absent and here only as long as the
  // input.
  EXPECT_EQ(bar_feed_rsi(std::vector<double>{1, 2, 3}, 3), Series(3));
  EXPECT_THROW(bar_feed_rsi(closes, 0), std::invalid_argument);
}

TEST(BarFeedAdx, DefaultsAndDirection) {
  Bars rising;
  for (int i = 0; i < 40; ++i) rising.push_back(Bar{0, std::nullopt, 10.0 + i, 9.0 + i, 9.5 + i, std::nullopt});
  EXPECT_DOUBLE_EQ(bar_feed_adx(Bars(rising.begin(), rising.begin() + 28), 14), 25.0);  // fewer than 29 bars
  EXPECT_GT(bar_feed_adx(rising, 14), 25.0);
  Bars flat(40, Bar{0, std::nullopt, 1.0, 1.0, 1.0, std::nullopt});
  // Forty bars pass the length check, so a market without any range reads 0, not the default 25.
  EXPECT_DOUBLE_EQ(bar_feed_adx(flat, 14), 0.0);
  EXPECT_THROW(bar_feed_adx(rising, 0), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
