/*
 * Checks the averages, RSI, MACD, ATR, Bollinger bands and ADX in two ways. The first tests use
 * short inputs whose results can be worked out by hand; the later ones draw long random walks and
 * compare a function with a plain recomputation, or with a sibling that returns only the end of
 * the same series. A series lines up with its input (ADX starts one bar later) and stays empty
 * until its window has filled, so the checks look at sizes, empty entries and values together.
 * Each random test seeds its own generator, so no test depends on another having run.
 */
#include "indicators/indicators.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>

#include "indicators/test_bars.hpp"
#include "indicators/window_definitions.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

using test::bar;
using test::bars_from_closes;
using test::flat_bars;

// Warm-up entries come first, so for a series that stays defined once it has started, this count
// is also the index of its first number.
std::size_t count_empty(const Series& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](const auto& v) { return !v.has_value(); }));
}

// Each value is computed from its index instead of being added up, so rounding errors do not build
// up along the ramp. A negative step gives a falling series.
std::vector<double> ramp(std::size_t n, double start = 100.0, double step = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

TEST(Indicators, EmaOnShortAndExactLengthInputs) {
  const std::vector<double> five = {1, 2, 3, 4, 5};
  const Series short_ema = ema(five, 9);
  ASSERT_EQ(short_ema.size(), 5u);
  EXPECT_EQ(count_empty(short_ema), 5u);

  const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Series exact = ema(nine, 9);
  ASSERT_EQ(exact.size(), 9u);
  // The ninth value completes the seed, so only the last entry holds a number: 45 / 9 = 5.
  EXPECT_EQ(count_empty(exact), 8u);
  EXPECT_DOUBLE_EQ(*exact.back(), 5.0);

  // Seeded with the mean of the first three, then value x k + previous x (1 - k).
  const Series e = ema(five, 3);
  EXPECT_FALSE(e[1]);
  // With period 3, k = 2 / (3 + 1) = 0.5. The seed is 6 / 3 = 2, then 4 x 0.5 + 2 x 0.5 = 3 and 5
  // x 0.5 + 3 x 0.5 = 4.
  EXPECT_DOUBLE_EQ(*e[2], 2.0);
  EXPECT_DOUBLE_EQ(*e[3], 3.0);
  EXPECT_DOUBLE_EQ(*e[4], 4.0);
  EXPECT_TRUE(ema({}, 3).empty());
}

TEST(Indicators, SmaWindows) {
  const std::vector<double> v = {2, 4, 6, 8};
  const Series s = sma(v, 3);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_FALSE(s[0]);
  EXPECT_FALSE(s[1]);
  // (2 + 4 + 6) / 3 = 4, then the window moves on by one: (4 + 6 + 8) / 3 = 6. A period longer
  // than the input gives a full-length series of empty entries, not an error.
  EXPECT_DOUBLE_EQ(*s[2], 4.0);
  EXPECT_DOUBLE_EQ(*s[3], 6.0);
  EXPECT_EQ(count_empty(sma(v, 5)), 4u);
}

// Three bars are also too few for an ADX, which normally yields a default result, so the period
// has to be checked before the length for the last line to throw.
TEST(Indicators, PeriodsBelowOneAreRefused) {
  const std::vector<double> v = {1, 2, 3};
  EXPECT_THROW(ema(v, 0), std::invalid_argument);
  EXPECT_THROW(sma(v, -1), std::invalid_argument);
  EXPECT_THROW(rsi(v, 0), std::invalid_argument);
  EXPECT_THROW(atr(bars_from_closes(v), 0), std::invalid_argument);
  EXPECT_THROW(adx(bars_from_closes(v), 0), std::invalid_argument);
}

TEST(Indicators, RsiLengthsAndWilderAverages) {
  const Series fifteen = rsi(ramp(15), 14);
  ASSERT_EQ(fifteen.size(), 15u);
  // RSI averages the changes between closes, so period 14 needs 15 closes: one more than an EMA of
  // the same period.
  EXPECT_EQ(count_empty(fifteen), 14u);
  EXPECT_DOUBLE_EQ(*fifteen.back(), 100.0);  // strictly rising

  const Series fourteen = rsi(ramp(14), 14);
  ASSERT_EQ(fourteen.size(), 14u);
  EXPECT_EQ(count_empty(fourteen), 14u);

  // gains 1,0,1 and losses 0,1,0: first averages 0.5/0.5, then 0.75/0.25.
  const Series r = rsi(std::vector<double>{1, 2, 1, 2}, 2);
  EXPECT_FALSE(r[1]);
  EXPECT_DOUBLE_EQ(*r[2], 50.0);
  // Wilder's smoothing with period 2 gives a gain of (0.5 x 1 + 1) / 2 = 0.75 and a loss of (0.5 x
  // 1 + 0) / 2 = 0.25, so the RSI is 100 x 0.75 / (0.75 + 0.25) = 75.
  EXPECT_DOUBLE_EQ(*r[3], 75.0);

  const Series falling = rsi(ramp(20, 100, -1), 14);
  EXPECT_DOUBLE_EQ(*falling.back(), 0.0);
}

TEST(Indicators, MacdSignalLineReadsEmptyMacdAsZero) {
  const std::vector<double> closes = {1, 2, 3, 4, 5};
  const MacdSeries m = macd(closes, 2, 3, 2);
  ASSERT_EQ(m.macd_line.size(), 5u);
  ASSERT_EQ(m.signal_line.size(), 5u);
  ASSERT_EQ(m.histogram.size(), 5u);
  EXPECT_FALSE(m.macd_line[1]);
  // The fast average is seeded with 1.5 and moves to 3 x 2/3 + 1.5 x 1/3 = 2.5; the slow one is
  // seeded here with 2, so the line starts at 0.5. It stays at 0.5 for the remaining closes.
  EXPECT_DOUBLE_EQ(*m.macd_line[2], 0.5);
  // The signal seed averages the two leading zeros.
  ASSERT_TRUE(m.signal_line[1]);
  EXPECT_DOUBLE_EQ(*m.signal_line[1], 0.0);
  // From the seed 0 with k = 2/3, the signal goes 0.5 x 2/3 = 1/3, then 1/3 + 1/9 = 4/9, then 1/3
  // + 4/27 = 13/27. Leaving out the empty MACD entries would start it later and change all of
  // these.
  EXPECT_NEAR(*m.signal_line[2], 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(*m.signal_line[4], 13.0 / 27.0, 1e-12);
  EXPECT_FALSE(m.histogram[1]);  // signal defined, MACD not
  EXPECT_NEAR(*m.histogram[2], 0.5 - 1.0 / 3.0, 1e-12);

  const MacdSeries d = macd(ramp(40));
  EXPECT_EQ(count_empty(d.macd_line), 25u);  // defined from index 25
  EXPECT_EQ(d.histogram.size(), 40u);
}

// The first argument is divided by the second, 0.5 / 2 = 0.25. A divisor of zero or below, or an
// empty argument on either side, gives 0 and not an empty result.
TEST(Indicators, MacdNorm) {
  EXPECT_DOUBLE_EQ(macd_norm(0.5, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(macd_norm(0.5, 2.0), 0.25);
  EXPECT_DOUBLE_EQ(macd_norm(0.5, -1.0), 0.0);
  EXPECT_DOUBLE_EQ(macd_norm(std::optional<double>(0.5), std::nullopt), 0.0);
  EXPECT_DOUBLE_EQ(macd_norm(std::nullopt, std::optional<double>(2.0)), 0.0);
}

// One input with the result expected from it. The closes and the MACD entries share their index,
// so any edit to one has to be made at the same place in the other.
struct DivergenceCase {
  const char* name;
  std::vector<double> closes;
  Series macd_line;
  std::string divergence;
  double strength;
};

// 29 entries with a lookback of 24: the last 25 are read.
DivergenceCase make_case(const char* name, bool bearish, double latest_close, double latest_macd,
                         std::string expect, double strength) {
  std::vector<double> closes(29, 100.0);
  Series m(29, 0.0);
  // Extreme at entry 24 (kept position 20 of 25, late from 16).
  closes[24] = bearish ? 110.0 : 90.0;
  // The window starts at entry 29 - 25 = 4, which puts entry 24 at position 20. Price and MACD
  // have their extreme at the same entry, so the last entry is compared with one clear earlier
  // point.
  m[24] = bearish ? 1.0 : -1.0;
  closes[28] = latest_close;
  m[28] = latest_macd;
  return {name, closes, m, std::move(expect), strength};
}

TEST(Indicators, MacdDivergenceCases) {
  // The strength is the MACD's retreat relative to its extreme: from 1.0 to 0.5 gives 0.5, and
  // from 1.0 to -1.0 would give 2 but is capped at 1. A retreat of only 0.15 does not count. The
  // price has to return close to its extreme: 109.9 against 110 passes and 109.0 fails; 90.2
  // against 90 passes and 91.0 fails.
  std::vector<DivergenceCase> cases = {
      make_case("bearish", true, 109.9, 0.5, "BEARISH", 0.5),
      make_case("bearish capped", true, 109.9, -1.0, "BEARISH", 1.0),
      make_case("bearish price too far below peak", true, 109.0, 0.5, "NONE", 0.0),
      make_case("bearish macd keeps up", true, 109.9, 0.85, "NONE", 0.0),
      make_case("bullish", false, 90.2, -0.5, "BULLISH", 0.5),
      make_case("bullish price too far above trough", false, 91.0, -0.5, "NONE", 0.0),
  };
  // A 28-entry input is too short whatever it holds.
  cases.push_back({"too short", std::vector<double>(28, 100.0), Series(28, 1.0), "NONE", 0.0});
  // Fewer than 10 defined MACD entries in the window.
  Series sparse(29);
  for (std::size_t i = 25; i < 29; ++i) sparse[i] = 1.0;
  cases.push_back({"sparse macd", ramp(29), sparse, "NONE", 0.0});
  // An early extreme is not tested.
  auto early = make_case("early peak", true, 109.9, 0.5, "NONE", 0.0);
  // Swapping both series moves the extreme to entry 6, position 2 of the window, and keeps price
  // and MACD aligned. The latest values would otherwise qualify, so only the position rules the
  // case out.
  std::swap(early.closes[24], early.closes[6]);
  std::swap(early.macd_line[24], early.macd_line[6]);
  cases.push_back(early);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MacdDivergence d = detect_macd_divergence(c.closes, c.macd_line, 24);
    EXPECT_EQ(d.divergence, c.divergence);
    EXPECT_DOUBLE_EQ(d.strength, c.strength);
  }
  // With the default MACD periods, 29 closes leave only 4 defined entries.
  const auto closes29 = ramp(29);
  EXPECT_EQ(detect_macd_divergence(closes29, macd(closes29).macd_line).divergence, "NONE");
}

TEST(Indicators, AtrStartsWithTheFirstBarsRange) {
  Bars bars = {bar(10, 12, 9, 11), bar(11, 13, 12, 12.5), bar(12.5, 12.6, 8, 9)};
  // Ranges 3, max(1, 2, 1) = 2, max(4.6, 0.1, 4.5) = 4.6.
  const Series a = atr(bars, 2);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_FALSE(a[0]);
  EXPECT_DOUBLE_EQ(*a[1], 2.5);
  // Period 2 gives k = 2/3 and a seed of (3 + 2) / 2 = 2.5. The first bar has no previous close
  // and counts with its high minus low, so ATR starts one entry earlier than an RSI of the same
  // period.
  EXPECT_NEAR(*a[2], 4.6 * 2.0 / 3.0 + 2.5 / 3.0, 1e-12);
  EXPECT_EQ(atr(bars_from_closes(ramp(40))).size(), 40u);
}

TEST(Indicators, BollingerBands) {
  const std::vector<double> constant(25, 50.0);
  const BollingerBands flat = bollinger_bands(constant);
  ASSERT_EQ(flat.middle.size(), 25u);
  // 19 empty entries mean a default window of 20. Equal closes have no deviation, so both bands
  // fall on the middle line.
  EXPECT_EQ(count_empty(flat.upper), 19u);
  EXPECT_DOUBLE_EQ(*flat.upper.back(), 50.0);
  EXPECT_DOUBLE_EQ(*flat.lower.back(), 50.0);

  // Population deviation of 1, 3 is 1 (not sqrt 2).
  const BollingerBands b = bollinger_bands(std::vector<double>{1, 3}, 2, 2.0);
  EXPECT_FALSE(b.upper[0]);
  // The mean is 2 and the deviation sqrt((1 + 1) / 2) = 1, so two deviations either side give 4
  // and 0.
  EXPECT_DOUBLE_EQ(*b.middle[1], 2.0);
  EXPECT_DOUBLE_EQ(*b.upper[1], 4.0);
  EXPECT_DOUBLE_EQ(*b.lower[1], 0.0);
}

TEST(Indicators, AdxNeedsPeriodPlusFifteenBars) {
  const AdxResult short_result = adx(bars_from_closes(ramp(28)), 14);
  EXPECT_DOUBLE_EQ(short_result.value, 25.0);
  // The short-input result is set as a whole: a value of 25 passed through adx_label would read
  // TRENDING.
  EXPECT_EQ(short_result.label, "UNCERTAIN");
  EXPECT_TRUE(short_result.series.empty());

  const AdxResult computed = adx(bars_from_closes(ramp(29)), 14);
  ASSERT_EQ(computed.series.size(), 28u);  // from the second bar on
  // The second smoothing takes the undefined leading DX values as 0, so it is seeded after 14
  // entries. If it waited for the first smoothing, far more of the series would be empty.
  EXPECT_EQ(count_empty(computed.series), 13u);
  EXPECT_GT(computed.value, 25.0);  // a clean rise
  EXPECT_EQ(computed.label, "TRENDING");
  EXPECT_DOUBLE_EQ(computed.value, *computed.series.back());

  const AdxResult flat = adx(flat_bars(40), 14);
  // Without any range there is no direction, so the computed ADX is 0. This is a real result,
  // unlike the default 25 for too few bars.
  EXPECT_DOUBLE_EQ(flat.value, 0.0);
  EXPECT_EQ(flat.label, "UNCERTAIN");
}

// Both limits belong to the higher label: 25 and above is TRENDING, 18 up to just under 25 is
// RANGING, and anything lower is UNCERTAIN.
TEST(Indicators, AdxLabels) {
  EXPECT_EQ(adx_label(25.0), "TRENDING");
  EXPECT_EQ(adx_label(24.99), "RANGING");
  EXPECT_EQ(adx_label(18.0), "RANGING");
  EXPECT_EQ(adx_label(17.99), "UNCERTAIN");
}

TEST(Indicators, SeriesAreAlignedWithTheirInput) {
  for (std::size_t n : {0u, 1u, 13u, 50u}) {
    SCOPED_TRACE(n);
    const auto closes = ramp(n);
    const auto bars = bars_from_closes(closes);
    EXPECT_EQ(rsi(closes).size(), n);
    EXPECT_EQ(atr(bars).size(), n);
    EXPECT_EQ(macd(closes).histogram.size(), n);
    EXPECT_EQ(bollinger_bands(closes).lower.size(), n);
  }
  // Only the very last entry is read. An empty one gives 0 even when an earlier entry holds a
  // number.
  EXPECT_DOUBLE_EQ(last_or_zero(Series{1.0, std::nullopt}), 0.0);
  EXPECT_DOUBLE_EQ(last_or_zero(Series{}), 0.0);
}

// The moving windows run in one pass over their input; over a long gold-like
// walk (with a flat stretch after the moves) they must stay on the windows
// taken directly, as the definitions read.
TEST(Indicators, MovingWindowsAgreeWithDirectWindowsOverALongSeries) {
  std::mt19937 rng(11);
  std::normal_distribution<double> step(0.0, 2.0);
  std::vector<double> closes;
  double c = 2350.0;
  // Only the stored close is rounded to two decimals; c keeps its full precision, so the rounding
  // does not feed back into the walk.
  for (int i = 0; i < 20000; ++i) closes.push_back(std::round((c += step(rng)) * 100.0) / 100.0);
  // The flat stretch has to be longer than the largest period, 50, so that the final window holds
  // equal values only.
  closes.insert(closes.end(), 60, closes.back());  // the market stops moving
  for (int period : {1, 3, 20, 50}) {
    SCOPED_TRACE(period);
    const auto p = static_cast<std::size_t>(period);
    const Series m = sma(closes, period);
    const BollingerBands b = bollinger_bands(closes, period, 2.0);
    // Starting at p - 1 skips the empty entries, which must not be dereferenced, and keeps i + 1 -
    // p from wrapping below zero.
    for (std::size_t i = p - 1; i < closes.size(); ++i) {
      double sum = 0.0;
      for (std::size_t j = i + 1 - p; j <= i; ++j) sum += closes[j];
      const double mid = sum / period;
      double sq = 0.0;
      for (std::size_t j = i + 1 - p; j <= i; ++j) sq += (closes[j] - mid) * (closes[j] - mid);
      const double sd = std::sqrt(sq / period);
      ASSERT_NEAR(*m[i], mid, 1e-9) << i;
      // The bands get a wider tolerance because the square root magnifies small errors near zero:
      // 1e-14 left over in the variance becomes 1e-7 in the deviation.
      ASSERT_NEAR(*b.upper[i], mid + 2.0 * sd, 1e-6) << i;
      ASSERT_NEAR(*b.lower[i], mid - 2.0 * sd, 1e-6) << i;
    }
    // Flat for longer than the window: the bands lie on the middle line.
    EXPECT_NEAR(*b.upper.back(), *b.middle.back(), 1e-6);
    EXPECT_NEAR(*b.middle.back(), closes.back(), 1e-9);
  }
}

// The SMA's sums are taken afresh, left to right, at the windows ending at
// p, 2p, ... and slid one value at a time between; the kernel's batching
// (the next fresh sum added up while sliding, the divisions taken a stretch
// at a time) must give those sums bit for bit: across the stretch joins,
// with a period longer than a stretch, and with a NaN that must last exactly
// until the next fresh window.
TEST(Indicators, SmaIsItsFreshAndSlidSumsBitForBit) {
  std::mt19937 rng(3);
  std::normal_distribution<double> step(0.0, 1.3);
  std::vector<double> closes;
  double c = 2310.0;
  for (int i = 0; i < 1400; ++i) closes.push_back(c += step(rng));
  std::vector<double> with_nan = closes;
  // Entry 600 is reached only by the longest input, n = 1400; the shorter ones end before it.
  with_nan[600] = std::numeric_limits<double>::quiet_NaN();
  for (const auto* input : {&closes, &with_nan}) {
    for (int period : {1, 2, 7, 20, 255, 256, 300}) {
      for (std::size_t n : {std::size_t{0}, std::size_t(period) - 1, std::size_t(period), std::size_t{255},
                            std::size_t{256}, std::size_t{257}, std::size_t{513}, std::size_t{1400}}) {
        SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n << " nan " << (input == &with_nan));
        const std::span<const double> in(input->data(), n);
        const Series want = test::fresh_and_slid_sma(in, period);
        const Series got = sma(in, period);
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(want[i].has_value(), got[i].has_value()) << i;
          // The bits are compared because a NaN is unequal even to itself, and because == would
          // accept 0.0 for -0.0.
          if (want[i]) ASSERT_EQ(std::bit_cast<std::uint64_t>(*want[i]), std::bit_cast<std::uint64_t>(*got[i])) << i;
        }
      }
    }
  }
}

// The last window's bands alone are the full series' last values, bit for
// bit, at every length around the fresh windows and for short inputs.
TEST(Indicators, LastBollingerWindowIsTheSeriesLastBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<double> step(0.0, 1.7);
  std::vector<double> closes;
  double c = 2300.0;
  for (int i = 0; i < 700; ++i) closes.push_back(c += step(rng));
  for (int period : {1, 2, 7, 20, 50}) {
    // The lengths 2p - 1, 2p and 2p + 1 end just before, on and just after a fresh window. 700 is
    // a multiple of each period, so it ends on a fresh one too, after many slides.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t(period) - 1, std::size_t(period),
                          std::size_t(2 * period) - 1, std::size_t(2 * period), std::size_t(2 * period) + 1,
                          std::size_t{499}, std::size_t{500}, std::size_t{700}}) {
      SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n);
      const std::span<const double> in(closes.data(), n);
      const BollingerBands all = bollinger_bands(in, period, 2.0);
      const BollingerBands last = bollinger_last(in, period, 2.0);
      // The result has one entry per band even for an empty input, where the full series has none.
      // That entry is then empty, which is why an empty series is read as no value below.
      ASSERT_EQ(last.middle.size(), 1u);
      const std::optional<double> none;
      for (auto [series, one] : {std::pair{&all.middle, &last.middle}, std::pair{&all.upper, &last.upper},
                                 std::pair{&all.lower, &last.lower}}) {
        const std::optional<double> want = series->empty() ? none : series->back();
        ASSERT_EQ(want.has_value(), (*one)[0].has_value());
        if (want) EXPECT_EQ(std::bit_cast<std::uint64_t>(*want), std::bit_cast<std::uint64_t>(*(*one)[0]));
      }
    }
  }
  EXPECT_THROW(bollinger_last(closes, 0), std::invalid_argument);
}

// The one-pass readings of the EMA/MACD generator are the full functions'
// ends, bit for bit, for short inputs, inputs around every warm-up and the
// generator's lengths, with defaults and with other periods.
TEST(Indicators, EmaMacdTailIsTheFullSeriesEndsBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<double> step(0.0, 1.5);
  std::uniform_real_distribution<double> wick(0.0, 2.0);
  Bars all;
  double c = 2300.0;
  for (int i = 0; i < 600; ++i) {
    const double open = c;
    c += step(rng);
    // Every seventh bar repeats its neighbour: zero moves and zero ranges.
    const double close = i % 7 == 3 ? open : c;
    all.push_back(bar(open, std::max(open, close) + (i % 7 == 3 ? 0.0 : wick(rng)),
                      std::min(open, close) - (i % 7 == 3 ? 0.0 : wick(rng)), close));
  }
  // ASSERT_EQ leaves only this lambda, so a mismatch never reaches the dereference of an empty
  // value, but the calling test carries on with its next check.
  auto same = [](const std::optional<double>& want, const std::optional<double>& got) {
    ASSERT_EQ(want.has_value(), got.has_value());
    if (want) EXPECT_EQ(std::bit_cast<std::uint64_t>(*want), std::bit_cast<std::uint64_t>(*got));
  };
  auto same_end = [&](const Series& full, const Series& end, std::size_t tail) {
    ASSERT_EQ(end.size(), std::min(full.size(), tail));
    // The two series are aligned at their ends: with 50 full entries and a tail of 32, end[0] is
    // compared with full[18].
    for (std::size_t i = 0; i < end.size(); ++i) same(full[full.size() - end.size() + i], end[i]);
  };
  const EmaMacdPeriods defaults;
  EmaMacdPeriods other;
  other.ema_short = 5, other.ema_long = 30, other.ema_trend = 100, other.rsi = 7;
  // A fast period above the slow one makes the fast average seed last. With an ADX period of 1, 16
  // bars are needed, so the length 15 below is just too short.
  other.macd_fast = 20, other.macd_slow = 15, other.atr = 1, other.adx = 1;
  for (const EmaMacdPeriods& pp : {defaults, other}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{15},
                          std::size_t{28}, std::size_t{29}, std::size_t{30}, std::size_t{50}, std::size_t{101},
                          std::size_t{500}, std::size_t{600}}) {
      // A tail of 1000 exceeds the longest input, so the whole series has to come back without
      // padding.
      for (std::size_t tail : {std::size_t{1}, std::size_t{32}, std::size_t{1000}}) {
        SCOPED_TRACE(::testing::Message() << "ema_short " << pp.ema_short << " n " << n << " tail " << tail);
        const Bars bars(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<double> closes = closes_of(bars);
        const EmaMacdTail got = ema_macd_tail(bars, closes, pp, tail);
        auto last = [](const Series& s) { return s.empty() ? std::optional<double>() : s.back(); };
        same(last(ema(closes, pp.ema_short)), got.ema_short);
        same(last(ema(closes, pp.ema_long)), got.ema_long);
        same(last(ema(closes, pp.ema_trend)), got.ema_trend);
        same(last(atr(bars, pp.atr)), got.atr);
        same_end(rsi(closes, pp.rsi), got.rsi, tail);
        const MacdSeries m = macd(closes, pp.macd_fast, pp.macd_slow, pp.macd_signal);
        same_end(m.macd_line, got.macd.macd_line, tail);
        same_end(m.signal_line, got.macd.signal_line, tail);
        same_end(m.histogram, got.macd.histogram, tail);
        const AdxResult a = adx(bars, pp.adx);
        same_end(a.series, got.adx.series, tail);
        // Value and label are compared on their own because a short input leaves the ADX series
        // empty while both still carry defaults.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value), std::bit_cast<std::uint64_t>(got.adx.value));
        EXPECT_EQ(a.label, got.adx.label);
      }
    }
  }
  EmaMacdPeriods bad;
  // One bad period is enough to refuse the call, even though the others keep their defaults.
  bad.rsi = 0;
  EXPECT_THROW(ema_macd_tail(all, closes_of(all), bad, 32), std::invalid_argument);
}

// Three EMAs side by side end on `ema`'s last entries, bit for bit.
TEST(Indicators, ThreeEmaLastValuesAreTheSeriesLastBitForBit) {
  std::mt19937 rng(13);
  std::normal_distribution<double> step(0.0, 1.3);
  std::vector<double> closes;
  double c = 2300.0;
  for (int i = 0; i < 520; ++i) closes.push_back(c += step(rng));
  // The second set has its longest period in the middle, so results must follow the order of the
  // periods given and cannot rely on them rising.
  for (const std::array<int, 3>& periods : {std::array<int, 3>{9, 21, 50}, std::array<int, 3>{1, 50, 7}}) {
    // At 49 values the 50-period average is still empty while the other two are defined, so each
    // average must track its own warm-up.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{9}, std::size_t{21},
                          std::size_t{49}, std::size_t{50}, std::size_t{51}, std::size_t{500}, std::size_t{520}}) {
      SCOPED_TRACE(::testing::Message() << "first period " << periods[0] << " n " << n);
      const std::span<const double> in(closes.data(), n);
      const auto got = ema_last3(in, periods);
      for (std::size_t k = 0; k < 3; ++k) {
        const Series full = ema(in, periods[k]);
        const std::optional<double> want = full.empty() ? std::nullopt : full.back();
        ASSERT_EQ(want.has_value(), got[k].has_value());
        if (want) EXPECT_EQ(std::bit_cast<std::uint64_t>(*want), std::bit_cast<std::uint64_t>(*got[k]));
      }
    }
  }
  EXPECT_THROW(ema_last3(closes, {9, 0, 50}), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
