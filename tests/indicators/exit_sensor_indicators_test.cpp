// The exit market sensor's own ATR, smoothing, ADX and EMA.
#include <gtest/gtest.h>

#include "indicators/exit_sensor_indicators.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::indicators;

TEST(ExitSensorSmooth, SeedRepeatsAndShortInputsAverage) {
  const std::vector<double> v{1, 2, 3, 4, 5};
  const auto s = exit_sensor_smooth(v, 3);
  ASSERT_EQ(s.size(), 5u);
  // The seed (1 + 2 + 3) / 3 = 2 fills the first three places, which keeps the output aligned with
  // the input.
  EXPECT_DOUBLE_EQ(s[0], 2.0);
  EXPECT_DOUBLE_EQ(s[1], 2.0);
  EXPECT_DOUBLE_EQ(s[2], 2.0);
  EXPECT_DOUBLE_EQ(s[3], 4 * 0.5 + 2.0 * 0.5);
  EXPECT_DOUBLE_EQ(s[4], 5 * 0.5 + 3.0 * 0.5);
  // Below the period the plain mean, here 3, fills every place; an empty input still gives one 0.
  EXPECT_EQ(exit_sensor_smooth(std::vector<double>{2, 4}, 3), (std::vector<double>{3, 3}));
  EXPECT_EQ(exit_sensor_smooth(std::vector<double>{}, 3), (std::vector<double>{0}));
}

TEST(ExitSensorAtr, MeanOfTheLastFourteenTrueRanges) {
  Bars bars;
  // Closes equal the lows at 100, so each true range is high - low: 5 up to bar 5, then 1. The
  // last fourteen are bars 6 to 19; a window one longer would take in a 5.
  for (int i = 0; i < 20; ++i) bars.push_back(Bar{0, 100.0, 100.0 + (i < 6 ? 5 : 1), 100.0, 100.0, {}});
  EXPECT_DOUBLE_EQ(exit_sensor_atr(bars), 1.0);
  const Bars few(bars.begin(), bars.begin() + 3);
  EXPECT_DOUBLE_EQ(exit_sensor_atr(few), 5.0);  // two true ranges of 5
  EXPECT_EQ(exit_sensor_atr(Bars(bars.begin(), bars.begin() + 1)), 0.0);
}

TEST(ExitSensorAdx, FallbackAndDirection) {
  Bars flat(10, Bar{0, 100.0, 101.0, 99.0, 100.0, {}});
  const auto none = exit_sensor_adx(flat);
  EXPECT_EQ(none.adx, 25.0);
  EXPECT_EQ(none.series, (std::vector<double>{25.0}));
  Bars rising;
  // High and low both rise by 1 a bar, so only the plus side moves and each DX is 100. Forty bars
  // give 39 changes, hence 39 entries.
  for (int i = 0; i < 40; ++i) rising.push_back(Bar{0, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, {}});
  const auto up = exit_sensor_adx(rising);
  EXPECT_GT(up.plus_di, up.minus_di);
  EXPECT_EQ(up.series.size(), 39u);
  EXPECT_NEAR(up.adx, 100.0, 1e-9);
}

TEST(ExitSensorEma, AbsentWithFewerValuesThanThePeriod) {
  EXPECT_FALSE(exit_sensor_ema(std::vector<double>{1, 2}, 3));
  EXPECT_DOUBLE_EQ(*exit_sensor_ema(std::vector<double>{1, 2, 3, 5}, 3), 5 * 0.5 + 2 * 0.5);
}

}  // namespace PELMORA_UNITY_ID
