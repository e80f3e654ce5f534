/*
 * Checks the streaming indicators, which take one value or bar per update and carry their state to
 * the next, so the order of the updates matters. Small inputs worked by hand fix the warm-up
 * lengths, seeds and smoothing weights, and a further test shows that a reset leaves nothing
 * behind. The last test feeds one seeded random walk to the streaming objects and to the batch
 * functions and compares them bar by bar.
 */
#include "indicators/incremental.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "indicators/indicators.hpp"
#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

// A seeded random walk with bars of varying range (closes inside the range).
Bars walk_bars(std::size_t n, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> step(-1.5, 1.5), half(0.2, 2.0), pos(-1.0, 1.0);
  Bars out;
  double price = 2650.0;
  for (std::size_t i = 0; i < n; ++i) {
    price += step(rng);
    double h = half(rng);
    // The middle shifts by at most half of h, so the close stays at least h / 2 inside both ends:
    // with h = 2 and a full shift up, the bar runs from price - 1 to price + 3.
    double mid = price + pos(rng) * h * 0.5;
    out.push_back(test::bar(price, mid + h, mid - h, price));
  }
  return out;
}

TEST(IncrementalIndicators, EmaAnswersFromTheFirstValueAndIsReadyAfterItsPeriod) {
  IncrementalEMA ema9(9);
  EXPECT_FALSE(ema9.value());
  EXPECT_DOUBLE_EQ(ema9.update(10), 10.0);
  // The weight is 2 / (9 + 1) = 0.2, so 20 x 0.2 + 10 x 0.8 = 12.
  EXPECT_DOUBLE_EQ(ema9.update(20), 12.0);
  for (int i = 3; i <= 8; ++i) {
    ema9.update(20);
    EXPECT_FALSE(ema9.is_ready()) << i;
  }
  ema9.update(20);
  EXPECT_TRUE(ema9.is_ready());
  IncrementalEMA ema21(21), ema50(50);
  ema21.update(0);
  EXPECT_DOUBLE_EQ(ema21.update(11), 1.0);  // alpha 1/11
  ema50.update(0);
  EXPECT_DOUBLE_EQ(ema50.update(25.5), 1.0);  // alpha 1/25.5
}

TEST(IncrementalIndicators, RsiWarmsUpOverItsPeriodAndStaysAtHundredOnARisingSeries) {
  IncrementalRSI rsi(14);
  // Fourteen closes hold only thirteen changes; the fifteenth, 114, completes the period, and
  // without a loss the RSI is 100.
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(rsi.update(100.0 + i)) << i;
  EXPECT_FALSE(rsi.value());
  EXPECT_EQ(rsi.update(114.0), 100.0);
  EXPECT_EQ(rsi.update(115.0), 100.0);
  EXPECT_EQ(rsi.value(), 100.0);
}

TEST(IncrementalIndicators, AtrComesWithTheFifteenthBar) {
  IncrementalATR atr(14);
  // The first bar has no previous close, so fourteen true ranges take fifteen bars.
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(atr.update_bar(101.0, 100.0, 100.5)) << i;
  EXPECT_EQ(atr.update_bar(101.0, 100.0, 100.2), 1.0);
  EXPECT_EQ(atr.value(), 1.0);
  // Wilder's smoothing: (1.0 x 13 + 2.4) / 14 = 1.1, the gap to the last close counting.
  EXPECT_EQ(atr.update_bar(102.6, 102.0, 102.3), 1.1);
}

TEST(IncrementalIndicators, StandardDeviationCoversEveryValueSoFar) {
  IncrementalStdDev sd(20);
  // Sample deviations (divisor n - 1) at five decimals: 1 and 2 give the root of 0.5 / 1, 0.70711.
  // The exact comparison needs the class to round its answers the same way.
  const double want[] = {0.0, 0.70711, 1.0, 1.29099};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sd.update(i + 1.0), want[i]);
  }
  EXPECT_EQ(sd.value(), 1.29099);
}

TEST(IncrementalIndicators, AdxWithoutDirectionalMovementAnswersNothing) {
  IncrementalADX adx(14);
  // Forty bars are well past the warm-up, so the missing answers come from the equal highs and
  // lows, not from too few bars.
  for (int i = 0; i < 40; ++i) {
    DirectionalIndex d = adx.update(101.0, 99.0, 100.0);
    EXPECT_FALSE(d.plus_di || d.minus_di || d.adx) << i;
  }
  EXPECT_FALSE(adx.adx());
}

TEST(IncrementalIndicators, AdxFirstValuesComeOnTheSixteenthBar) {
  Bars bars = walk_bars(16);
  IncrementalADX adx(14);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_FALSE(adx.update(bars[i].high, bars[i].low, bars[i].close).adx) << i;
  DirectionalIndex d = adx.update(bars[15].high, bars[15].low, bars[15].close);
  ASSERT_TRUE(d.plus_di && d.minus_di && d.adx);
  // The DX EMA is seeded by the first DX.
  EXPECT_NEAR(*d.adx, std::fabs(*d.plus_di - *d.minus_di) / (*d.plus_di + *d.minus_di) * 100.0, 1e-3);
  EXPECT_EQ(adx.adx(), d.adx);
}

TEST(IncrementalIndicators, ResetStartsAfresh) {
  Bars bars = walk_bars(40);
  IncrementalEMA ema(9);
  IncrementalRSI rsi(14);
  IncrementalATR atr(14);
  IncrementalStdDev sd(20);
  IncrementalADX adx(14);
  for (const Bar& b : bars) {
    ema.update(b.close);
    rsi.update(b.close);
    atr.update_bar(b.high, b.low, b.close);
    sd.update(b.close);
    adx.update(b.high, b.low, b.close);
  }
  // Each of these must hold a value first, or the absent values after the reset would prove
  // nothing.
  ASSERT_TRUE(rsi.value() && atr.value() && adx.adx());
  ema.reset();
  rsi.reset();
  atr.reset();
  sd.reset();
  adx.reset();
  EXPECT_FALSE(ema.value());
  EXPECT_FALSE(ema.is_ready());
  EXPECT_DOUBLE_EQ(ema.update(7.0), 7.0);
  EXPECT_FALSE(rsi.value());
  EXPECT_FALSE(rsi.update(5.0));
  EXPECT_FALSE(atr.value());
  EXPECT_FALSE(atr.update_bar(2, 1, 1.5));
  // One value has no spread; closes left over from the walk would give a deviation above 0.
  EXPECT_EQ(sd.update(3.0), 0.0);
  EXPECT_FALSE(adx.adx());
  EXPECT_FALSE(adx.update(2, 1, 1.5).adx);
}

// Against the batch functions on the same bars, once the streaming seeds have
// lost their weight.
TEST(IncrementalIndicators, MatchTheBatchIndicatorsOnceWarmedUp) {
  const Bars bars = walk_bars(400);
  const std::vector<double> closes = closes_of(bars);
  const Series batch_ema = ema(closes, 21);
  const Series batch_rsi = rsi(closes, 14);
  // Wilder's 1/14 is the EMA weight of period 27.
  const Series batch_atr = atr(bars, 27);

  IncrementalEMA s_ema(21);
  IncrementalRSI s_rsi(14);
  IncrementalATR s_atr(14);
  IncrementalADX s_adx(14);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    double e = s_ema.update(closes[i]);
    std::optional<double> r = s_rsi.update(closes[i]);
    s_atr.update_bar(bars[i].high, bars[i].low, bars[i].close);
    s_adx.update(bars[i].high, bars[i].low, bars[i].close);
    // The RSI warms up exactly as the batch one does.
    ASSERT_EQ(r.has_value(), batch_rsi[i].has_value());
    // Both sides start at the same bar, so the RSI is held to the batch value from its first
    // answer on.
    if (r) EXPECT_NEAR(*r, *batch_rsi[i], 5e-5);
    // The streaming EMA starts from the first close alone. A difference in the start shrinks by
    // 10/11 a bar for the EMA and by 13/14 for the ATR, so 200 bars leave about 5e-9 and 4e-7 of
    // it.
    if (i >= 200) {
      EXPECT_NEAR(e, *batch_ema[i], 1e-6);
      EXPECT_NEAR(*s_atr.value(), *batch_atr[i], 1e-6);
    }
    if (i + 1 == 250 || i + 1 == 320 || i + 1 == 400) {
      // The batch value stands for the last bar it is given, so the prefix must end with bar i,
      // the one just streamed.
      Bars prefix(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(i + 1));
      EXPECT_NEAR(*s_adx.adx(), adx(prefix, 14).value, 1e-3);
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
