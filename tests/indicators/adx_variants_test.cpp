// The ADX variants of the generators and of the session analyzer (and so the
// bar feed) against their definitions, step by step, to the last bit: over
// every length around the warm-up, several periods, and bars that are flat,
// that stay flat long enough for the smoothed range to die out to 0, that
// have no directional movement, or that carry NaN or infinite prices.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "indicators/indicator_variants.hpp"
#include "indicators/session_indicators.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

// The average as the variants define it, one value at a time: the seed is
// the mean of the first `period` values, then value x k + previous x (1 - k).
class DefinedEma {
 public:
  explicit DefinedEma(int period) : period_(period), k_(2.0 / (period + 1.0)) {}
  bool push(double v) {
    if (seen_ >= period_) {
      value_ = v * k_ + value_ * (1.0 - k_);
      return true;
    }
    sum_ += v;
    if (++seen_ < period_) return false;
    value_ = sum_ / period_;
    return true;
  }
  bool ready() const { return seen_ >= period_; }
  double value() const { return value_; }

 private:
  int period_;
  double k_;
  int seen_ = 0;
  double sum_ = 0.0;
  double value_ = 0.0;
};

double defined_plus_dm(const Bars& bars, std::size_t i) {
  const double up = bars[i].high - bars[i - 1].high;
  const double down = bars[i - 1].low - bars[i].low;
  return up > down && up > 0 ? up : 0.0;
}
double defined_minus_dm(const Bars& bars, std::size_t i) {
  const double up = bars[i].high - bars[i - 1].high;
  const double down = bars[i - 1].low - bars[i].low;
  return down > up && down > 0 ? down : 0.0;
}
double defined_true_range(const Bars& bars, std::size_t i) {
  const double prev_close = bars[i - 1].close;
  return std::max({bars[i].high - bars[i].low, std::abs(bars[i].high - prev_close), std::abs(bars[i].low - prev_close)});
}

// The ADX breakout generator's ADX: a DX only where the smoothed range is
// defined and not 0.
double defined_breakout_adx(const Bars& bars, int period) {
  if (bars.size() < static_cast<std::size_t>(period) + 1) return 20.0;
  DefinedEma s_plus(period), s_minus(period), s_tr(period), s_dx(period);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    s_plus.push(defined_plus_dm(bars, i));
    s_minus.push(defined_minus_dm(bars, i));
    if (!s_tr.push(defined_true_range(bars, i)) || s_tr.value() == 0.0) continue;
    const double plus_di = 100.0 * s_plus.value() / s_tr.value();
    const double minus_di = 100.0 * s_minus.value() / s_tr.value();
    const double sum = plus_di + minus_di;
    s_dx.push(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  return s_dx.ready() ? s_dx.value() : 20.0;
}

// The Wyckoff generator's ADX (period 14): lists of smoothed values from
// their seeds on, the indices 0 unless the smoothed range is above 0.
double defined_wyckoff_adx(const Bars& bars) {
  constexpr int period = 14;
  if (bars.size() < 3 * period) return 0.0;
  std::vector<double> plus, minus, tr;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    plus.push_back(defined_plus_dm(bars, i));
    minus.push_back(defined_minus_dm(bars, i));
    tr.push_back(defined_true_range(bars, i));
  }
  const std::vector<double> sp = wyckoff_ema_list(plus, period), sm = wyckoff_ema_list(minus, period),
                            st = wyckoff_ema_list(tr, period);
  std::vector<double> dx;
  for (std::size_t j = 0; j < st.size(); ++j) {
    const double plus_di = st[j] > 0 ? 100.0 * sp[j] / st[j] : 0.0;
    const double minus_di = st[j] > 0 ? 100.0 * sm[j] / st[j] : 0.0;
    const double sum = plus_di + minus_di;
    dx.push_back(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  const std::vector<double> adx = wyckoff_ema_list(dx, period);
  return adx.empty() ? 0.0 : adx.back();
}

// The session analyzer's ADX: whole smoothed series, each DX position
// reading the smoothed values one step ahead, the last DX 0.
double defined_session_adx(const Bars& bars, int period) {
  const auto p = static_cast<std::size_t>(period);
  if (bars.size() < p + 1) return 25.0;
  std::vector<double> plus, minus, tr;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    plus.push_back(defined_plus_dm(bars, i));
    minus.push_back(defined_minus_dm(bars, i));
    tr.push_back(defined_true_range(bars, i));
  }
  const Series sp = ema(plus, period), sm = ema(minus, period), st = ema(tr, period);
  std::vector<double> dx(tr.size(), 0.0);
  for (std::size_t i = 0; i + 1 < tr.size(); ++i) {
    const std::size_t j = i + 1;
    if (!sp[j] || !sm[j] || !st[j] || *st[j] == 0.0) continue;
    const double pdi = 100.0 * *sp[j] / *st[j];
    const double mdi = 100.0 * *sm[j] / *st[j];
    const double sum = pdi + mdi;
    dx[i] = sum == 0.0 ? 0.0 : 100.0 * std::fabs(pdi - mdi) / sum;
  }
  const Series a = ema(dx, period);
  return !a.empty() && a.back() ? *a.back() : 25.0;
}

double defined_bar_feed_adx(const Bars& bars, int period) {
  if (bars.size() < static_cast<std::size_t>(period) + 15) return 25.0;
  return defined_session_adx(bars, period);
}

// Random bars with stretches of the shapes the variants treat apart.
enum class Shape { kWalk, kFlat, kFlatRange, kOutside, kFlatThenWalk, kNaN, kInfinite, kZeros, kLongFlat };

Bars shaped_bars(Shape shape, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 1.5);
  Bars out;
  double close = 2300.0;
  for (std::size_t i = 0; i < n; ++i) {
    Bar b;
    const double prev = close;
    close += step(rng);
    b.high = std::max(prev, close) + std::abs(step(rng)) * 0.5;
    b.low = std::min(prev, close) - std::abs(step(rng)) * 0.5;
    b.close = close;
    // Ties of the previous high or low now and then.
    if (i > 0 && rng() % 7 == 0) b.high = out.back().high;
    if (i > 0 && rng() % 7 == 0) b.low = out.back().low;
    switch (shape) {
      case Shape::kWalk:
        break;
      case Shape::kFlat:  // whole stretches where nothing moves
        if ((i / 20) % 2 == 1) b.high = b.low = b.close = close = prev;
        break;
      case Shape::kFlatRange:  // a range, but the same high and low bar after bar
        if ((i / 25) % 2 == 1) {
          b.high = out.back().high;
          b.low = out.back().low;
          b.close = close = prev;
        }
        break;
      case Shape::kOutside:  // equal moves up and down: no directional movement
        if (i > 0 && i % 3 != 0) {
          b.high = out.back().high + 1.0;
          b.low = out.back().low - 1.0;
        }
        break;
      case Shape::kFlatThenWalk:  // the averages start on nothing at all
        if (i < 45) b.high = b.low = b.close = close = 2300.0;
        break;
      case Shape::kNaN:  // one unreadable price, early or late
        if (i == 10 || i == n - 3) b.high = std::numeric_limits<double>::quiet_NaN();
        if (i == 60) b.close = std::numeric_limits<double>::quiet_NaN();
        break;
      case Shape::kInfinite:
        if (i == 33) b.high = std::numeric_limits<double>::infinity();
        if (i == 70) b.low = -std::numeric_limits<double>::infinity();
        break;
      case Shape::kZeros:  // what the lenient reader gives for unreadable bars
        if (i % 11 < 4) b = Bar{};
        break;
      case Shape::kLongFlat:  // long enough for the smoothed range to decay to 0
        if (i >= 30) b.high = b.low = b.close = close = out.back().close;
        if (i >= n - 20) b.high = b.close + 1.0 + (i % 3), b.low = b.close - 1.0;
        break;
    }
    out.push_back(b);
  }
  return out;
}

void expect_same_bits(double got, double want) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << got << " vs " << want;
}

const Shape kShapes[] = {Shape::kWalk,   Shape::kFlat,     Shape::kFlatRange, Shape::kOutside, Shape::kFlatThenWalk,
                         Shape::kNaN,    Shape::kInfinite, Shape::kZeros};

TEST(AdxVariants, MatchTheirDefinitionsAtEveryLengthAroundTheWarmUp) {
  for (const Shape shape : kShapes) {
    const Bars all = shaped_bars(shape, 140, 11 + static_cast<unsigned>(shape));
    for (std::size_t n = 0; n <= all.size(); ++n) {
      const Bars bars(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " bars");
      expect_same_bits(wyckoff_adx(bars), defined_wyckoff_adx(bars));
      for (int period : {1, 2, 3, 5, 14, 30}) {
        SCOPED_TRACE(testing::Message() << "period " << period);
        expect_same_bits(adx_breakout_adx(bars, period), defined_breakout_adx(bars, period));
        expect_same_bits(session_adx(bars, period).value, defined_session_adx(bars, period));
        expect_same_bits(bar_feed_adx(bars, period), defined_bar_feed_adx(bars, period));
      }
    }
  }
}

TEST(AdxVariants, MatchTheirDefinitionsOverLongSeries) {
  for (const Shape shape : {Shape::kWalk, Shape::kFlat, Shape::kZeros, Shape::kLongFlat}) {
    for (std::size_t n : {1001u, 1002u, 7000u}) {
      const Bars bars = shaped_bars(shape, n, 5);
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " bars");
      expect_same_bits(wyckoff_adx(bars), defined_wyckoff_adx(bars));
      for (int period : {1, 14, 200}) {
        SCOPED_TRACE(testing::Message() << "period " << period);
        expect_same_bits(adx_breakout_adx(bars, period), defined_breakout_adx(bars, period));
        expect_same_bits(session_adx(bars, period).value, defined_session_adx(bars, period));
        expect_same_bits(bar_feed_adx(bars, period), defined_bar_feed_adx(bars, period));
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
