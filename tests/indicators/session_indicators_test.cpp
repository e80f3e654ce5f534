#include "indicators/session_indicators.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

TEST(SessionIndicators, RsiIsOneLongerAndReadsZeroAveragesItsOwnWay) {
  // 15 constant closes: 14 changes, both averages 0, RS 1.
  const Series flat = session_rsi(std::vector<double>(15, 2000.0), 14);
  ASSERT_EQ(flat.size(), 16u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_FALSE(flat[i]) << i;
  EXPECT_EQ(flat[15], 50.0);
  // Read at the last close's index the value is not yet there.
  EXPECT_FALSE(flat[14]);

  // 16 rising closes: only the loss average is 0, RS 100.
  std::vector<double> rising;
  for (int i = 0; i < 16; ++i) rising.push_back(2000.0 + i);
  const Series up = session_rsi(rising, 14);
  ASSERT_EQ(up.size(), 17u);
  EXPECT_DOUBLE_EQ(*up[15], 100.0 - 100.0 / 101.0);
  EXPECT_DOUBLE_EQ(*up[16], 100.0 - 100.0 / 101.0);
  EXPECT_LT(*up[16], 100.0);

  // Simple means first, Wilder's smoothing after: changes +1, -1, +2.
  const Series small = session_rsi(std::vector<double>{10, 11, 10, 12}, 2);
  ASSERT_EQ(small.size(), 5u);
  EXPECT_FALSE(small[2]);
  EXPECT_DOUBLE_EQ(*small[3], 50.0);
  EXPECT_DOUBLE_EQ(*small[4], 100.0 - 100.0 / (1.0 + 1.25 / 0.25));

  // Fewer changes than the period: all undefined, as long as the closes.
  EXPECT_EQ(session_rsi(std::vector<double>(14, 1.0), 14), Series(14));
  EXPECT_EQ(session_rsi(std::vector<double>{}, 14), Series());
  EXPECT_THROW(session_rsi(std::vector<double>{1, 2}, 0), std::invalid_argument);
}

TEST(SessionIndicators, AdxFallsBackOnlyWithoutAPeriodOfBars) {
  std::vector<double> closes;
  for (int i = 0; i < 14; ++i) closes.push_back(100.0 + i);
  const Bars fourteen = test::bars_from_closes(closes);
  const SessionAdx fallback = session_adx(fourteen, 14);
  EXPECT_EQ(fallback.value, 25.0);
  EXPECT_EQ(fallback.label, "TRANSITION");

  // Fifteen bars already compute; a steady climb is a trend.
  closes.clear();
  for (int i = 0; i < 40; ++i) closes.push_back(100.0 + 2.0 * i);
  const SessionAdx climb = session_adx(test::bars_from_closes(closes), 14);
  EXPECT_GE(climb.value, 25.0);
  EXPECT_EQ(climb.label, "WEAK_TREND");
  // Bars that never move: every DX is 0.
  const SessionAdx still = session_adx(test::flat_bars(30), 14);
  EXPECT_EQ(still.value, 0.0);
  EXPECT_EQ(still.label, "TRANSITION");
  // Fifteen bars are enough to compute.
  EXPECT_EQ(session_adx(test::bars_from_closes(std::vector<double>(15, 100.0)), 14).value, 0.0);

  struct Case {
    double value;
    const char* label;
  } cases[] = {{25.0, "WEAK_TREND"}, {24.99, "RANGING"}, {18.0, "RANGING"}, {17.99, "TRANSITION"}, {0.0, "TRANSITION"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(session_adx_label(c.value), c.label);
  }
}

TEST(SessionIndicators, EmaAndAtrAreTheSharedOnes) {
  const std::vector<double> wave{3.2, 1.7, 8.9, 4.4, 5.5, 0.3, 9.1, 2.2};
  EXPECT_EQ(session_ema(wave, 3), ema(wave, 3));
  const Bars bars = test::bars_from_closes(wave, 0.5);
  EXPECT_EQ(session_atr(bars, 3), atr(bars, 3));
  EXPECT_EQ(session_atr(bars, 14), Series(bars.size()));  // too few bars: undefined, read as 0 by callers
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
