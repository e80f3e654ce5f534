#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "indicators/indicators.hpp"
#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

// The averages as the definitions read, one value at a time: the seed is the
// mean of the first `period` values, then value x k + previous x (1 - k).
class DefinitionEma {
 public:
  explicit DefinitionEma(int period) : period_(period) {}
  std::optional<double> push(double v) {
    if (seen_ < period_) {
      sum_ += v;
      if (++seen_ < period_) return std::nullopt;
      prev_ = sum_ / period_;
      return prev_;
    }
    const double k = 2.0 / (period_ + 1.0);
    prev_ = v * k + prev_ * (1.0 - k);
    return prev_;
  }

 private:
  int period_;
  int seen_ = 0;
  double sum_ = 0.0;
  double prev_ = 0.0;
};

// The ADX series as defined, one bar at a time: +DM, -DM and the true range
// smoothed, the indices taken where the smoothed range is defined and not 0,
// the DX of the indices (0 where they sum to 0) smoothed again; one entry
// per bar from the second.
Series definition_adx(const Bars& bars, int period) {
  DefinitionEma sp(period), sm(period), st(period), sdx(period);
  Series out;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high, down = bars[i - 1].low - bars[i].low;
    const auto p = sp.push(up > down && up > 0 ? up : 0.0);
    const auto m = sm.push(down > up && down > 0 ? down : 0.0);
    const auto t = st.push(std::max({bars[i].high - bars[i].low, std::abs(bars[i].high - bars[i - 1].close),
                                     std::abs(bars[i].low - bars[i - 1].close)}));
    double pdi = 0.0, mdi = 0.0;
    if (t && *t != 0.0) {
      pdi = 100.0 * p.value_or(0.0) / *t;
      mdi = 100.0 * m.value_or(0.0) / *t;
    }
    const double sum = pdi + mdi;
    out.push_back(sdx.push(sum != 0.0 ? 100.0 * std::abs(pdi - mdi) / sum : 0.0));
  }
  return out;
}

void expect_same_bits(const Series& got, const Series& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
    if (got[i]) ASSERT_EQ(std::memcmp(&*got[i], &*want[i], sizeof(double)), 0) << i << ": " << *got[i] << " vs " << *want[i];
  }
}

std::vector<double> walk(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<double> step(0.0, 1.5);
  std::vector<double> out;
  double c = 2300.0;
  for (std::size_t i = 0; i < n; ++i) out.push_back(c += step(rng));
  return out;
}

// The kernels run the warm-up apart from the steady loop; whichever average
// is seeded last, every entry is the one the step-by-step definition gives,
// to the last bit.
TEST(IndicatorKernels, MacdMatchesTheDefinitionWhicheverAverageSeedsLast) {
  struct Case {
    int fast, slow, signal;
  };
  for (const Case c : {Case{12, 26, 9}, Case{26, 12, 9}, Case{3, 5, 30}, Case{1, 1, 1}, Case{9, 9, 9}}) {
    for (std::size_t n : {0u, 4u, 29u, 30u, 31u, 200u}) {
      SCOPED_TRACE(std::to_string(c.fast) + "/" + std::to_string(c.slow) + "/" + std::to_string(c.signal) + " n=" + std::to_string(n));
      const auto closes = walk(n);
      DefinitionEma f(c.fast), s(c.slow), g(c.signal);
      Series line, signal, hist;
      for (double x : closes) {
        const auto a = f.push(x), b = s.push(x);
        std::optional<double> l;
        if (a && b) l = *a - *b;
        const auto sg = g.push(l.value_or(0.0));
        line.push_back(l);
        signal.push_back(sg);
        hist.push_back(l && sg ? std::optional<double>(*l - *sg) : std::nullopt);
      }
      const MacdSeries got = macd(closes, c.fast, c.slow, c.signal);
      expect_same_bits(got.macd_line, line);
      expect_same_bits(got.signal_line, signal);
      expect_same_bits(got.histogram, hist);
    }
  }
}

TEST(IndicatorKernels, EmaAtrAndAdxMatchTheDefinition) {
  const auto closes = walk(120);
  const Bars bars = test::bars_from_closes(closes, 0.7);
  for (int period : {1, 2, 14, 60, 105, 106, 121}) {
    SCOPED_TRACE(period);
    DefinitionEma e(period), a(period);
    Series want_ema, want_atr;
    for (std::size_t i = 0; i < closes.size(); ++i) {
      want_ema.push_back(e.push(closes[i]));
      double tr = bars[i].high - bars[i].low;
      if (i) tr = std::max({tr, std::abs(bars[i].high - bars[i - 1].close), std::abs(bars[i].low - bars[i - 1].close)});
      want_atr.push_back(a.push(tr));
    }
    if (closes.size() < static_cast<std::size_t>(period)) want_ema = want_atr = Series(closes.size());
    expect_same_bits(ema(closes, period), want_ema);
    expect_same_bits(atr(bars, period), want_atr);

    // ADX: +DM, -DM and true range smoothed, DX of the indices, smoothed again.
    const AdxResult got = adx(bars, period);
    if (bars.size() < static_cast<std::size_t>(period) + 15) {
      EXPECT_TRUE(got.series.empty());
      EXPECT_EQ(got.value, 25.0);
      continue;
    }
    expect_same_bits(got.series, definition_adx(bars, period));
  }
}

// The ATR's steady loop works through the bars in runs of a few hundred;
// across the joins between runs (and a last run that is short or exactly
// full) every entry is still the definition's.
TEST(IndicatorKernels, AtrMatchesTheDefinitionAcrossLongSeries) {
  const auto closes = walk(1300);
  const Bars all = test::bars_from_closes(closes, 0.7);
  for (int period : {1, 14, 300}) {
    for (std::size_t n : {255u, 256u, 257u, 270u, 271u, 512u, 513u, 1300u}) {
      SCOPED_TRACE(testing::Message() << "period " << period << ", " << n << " bars");
      const Bars bars(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      DefinitionEma a(period);
      Series want;
      for (std::size_t i = 0; i < n; ++i) {
        double tr = bars[i].high - bars[i].low;
        if (i) tr = std::max({tr, std::abs(bars[i].high - bars[i - 1].close), std::abs(bars[i].low - bars[i - 1].close)});
        want.push_back(a.push(tr));
      }
      if (n < static_cast<std::size_t>(period)) want = Series(n);
      expect_same_bits(atr(bars, period), want);
    }
  }
}

// The ADX's steady loop takes two bars' divisions together; every entry is
// still the definition's to the last bit, for both parities of the bar
// count, and through bars where the smoothed range is exactly 0 (a flat
// start), directionless outside bars, and NaN and infinite prices.
TEST(IndicatorKernels, AdxTwoBarsAtATimeGiveTheDefinitionBitForBit) {
  std::mt19937 rng(21);
  std::normal_distribution<double> step(0.0, 1.4);
  std::vector<double> closes;
  double c = 2320.0;
  for (int i = 0; i < 1001; ++i) closes.push_back(c += step(rng));
  const Bars walk = test::bars_from_closes(closes, 0.8);
  Bars flat_start = test::flat_bars(40, 2300.0);
  flat_start.insert(flat_start.end(), walk.begin(), walk.begin() + 300);
  Bars odd = walk;
  for (std::size_t i = 200; i < 260; i += 3) {  // outside bars: both moves equal
    odd[i].high = odd[i - 1].high + 1.0;
    odd[i].low = odd[i - 1].low - 1.0;
  }
  odd[500].close = std::numeric_limits<double>::quiet_NaN();
  odd[600].high = std::numeric_limits<double>::quiet_NaN();  // a NaN range: the smoothed range stays NaN
  odd[700].high = std::numeric_limits<double>::infinity();
  for (const Bars* input : {&walk, static_cast<const Bars*>(&flat_start), static_cast<const Bars*>(&odd)}) {
    for (int period : {1, 2, 14, 30}) {
      const auto p = static_cast<std::size_t>(period);
      for (std::size_t n : {p + 15, p + 16, p + 17, std::size_t{200}, std::size_t{201}, std::size_t{340}, input->size()}) {
        if (n > input->size()) continue;
        SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n << " input " << input);
        const Bars bars(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(n));
        expect_same_bits(adx(bars, period).series, definition_adx(bars, period));
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
