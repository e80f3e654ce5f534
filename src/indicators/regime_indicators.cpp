/*
 * Computes EMAs, true ranges, means and an ADX/DI summary with free functions that share no state.
 * The ADX path turns bars into directional movement and true range, smooths all three with the
 * same mean-seeded EMA, derives DX from the ratios and smooths that once more. Functions taking a
 * period validate it before casting it to an unsigned size.
 */
#include "indicators/regime_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.hpp"

namespace pelmora::indicators {

namespace {
// A negative period would turn into a huge size once cast, and 0 would divide by zero in the seed
// and wrap the index p - 1.
void regime_check_period(int period) {
  if (period < 1) throw std::invalid_argument("regime indicator period must be at least 1");
}
}  // namespace

Series regime_ema(std::span<const double> values, int period) {
  regime_check_period(period);
  const std::size_t n = values.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  if (n < p) return out;
  double seed = 0.0;
  for (std::size_t i = 0; i < p; ++i) seed += values[i];
  double prev = seed / static_cast<double>(period);
  // With period 3 and values 1, 2, 3, 5 the seed 2 lands at index 2; k is 0.5, so index 3 gets
  // 3.5.
  out[p - 1] = prev;
  const double k = 2.0 / (period + 1.0);
  for (std::size_t i = p; i < n; ++i) {
    prev = values[i] * k + prev * (1.0 - k);
    out[i] = prev;
  }
  return out;
}

// Repeats the arithmetic of `regime_ema` in the same order without building the series; change
// both together to keep the results equal.
std::optional<double> regime_ema_last(std::span<const double> values, int period) {
  regime_check_period(period);
  const auto p = static_cast<std::size_t>(period);
  if (values.size() < p) return std::nullopt;
  double seed = 0.0;
  for (std::size_t i = 0; i < p; ++i) seed += values[i];
  double prev = seed / static_cast<double>(period);
  const double k = 2.0 / (period + 1.0);
  for (std::size_t i = p; i < values.size(); ++i) prev = values[i] * k + prev * (1.0 - k);
  return prev;
}

std::vector<double> regime_true_range_series(const Bars& bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (i == 0) {
      out.push_back(std::max(0.0, b.high - b.low));
      continue;
    }
    const double prev_close = bars[i - 1].close;
    out.push_back(std::max({b.high - b.low, std::abs(b.high - prev_close), std::abs(b.low - prev_close)}));
  }
  return out;
}

double regime_mean(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double regime_mean_of_last(std::span<const double> values, std::size_t count) {
  // The cap keeps the subspan offset from wrapping when fewer than `count` values exist.
  const std::size_t n = std::min(count, values.size());
  return regime_mean(values.subspan(values.size() - n, n));
}

AdxDi regime_adx_di(const Bars& bars, int period) {
  regime_check_period(period);
  AdxDi out;
  const std::size_t n = bars.size();
  // n bars give n - 1 differences, and the EMA needs `period` of them.
  if (n < static_cast<std::size_t>(period) + 1) return out;

  std::vector<double> plus_dm, minus_dm, tr;
  plus_dm.reserve(n - 1);
  minus_dm.reserve(n - 1);
  tr.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const Bar& b = bars[i];
    const Bar& prev = bars[i - 1];
    const double up = b.high - prev.high;
    const double down = prev.low - b.low;
    // At most one side is non-zero per bar: up 3 and down 1 give 3 and 0, while a tie gives 0 for
    // both.
    plus_dm.push_back(up > down && up > 0 ? up : 0.0);
    minus_dm.push_back(down > up && down > 0 ? down : 0.0);
    tr.push_back(std::max({b.high - b.low, std::abs(b.high - prev.close), std::abs(b.low - prev.close)}));
  }
  const Series tr_s = regime_ema(tr, period);
  const Series plus_s = regime_ema(plus_dm, period);
  const Series minus_s = regime_ema(minus_dm, period);

  std::vector<double> dx;
  dx.reserve(tr_s.size());
  std::optional<double> last_plus, last_minus;
  for (std::size_t i = 0; i < tr_s.size(); ++i) {
    // Skips the EMA warm-up and avoids dividing by a zero range, so `dx` is compacted and its
    // indices do not match the bars.
    if (!tr_s[i] || *tr_s[i] == 0.0 || !plus_s[i] || !minus_s[i]) continue;
    const double pdi = 100.0 * *plus_s[i] / *tr_s[i];
    const double mdi = 100.0 * *minus_s[i] / *tr_s[i];
    last_plus = pdi;
    last_minus = mdi;
    const double sum = pdi + mdi;
    if (sum > 0) dx.push_back(100.0 * std::abs(pdi - mdi) / sum);
  }

  double adx = 20.0;
  // `dx` holds at most n - period entries, so period 14 needs at least 28 bars to replace the
  // default 20.0.
  if (dx.size() >= static_cast<std::size_t>(period)) {
    const Series adx_s = regime_ema(dx, period);
    if (!adx_s.empty() && adx_s.back()) adx = *adx_s.back();
  }
  const double plus_di = last_plus && *last_plus != 0.0 ? *last_plus : 25.0;
  const double minus_di = last_minus && *last_minus != 0.0 ? *last_minus : 25.0;
  // Change in the unsmoothed DX across five steps; with six entries, dx[5] - dx[0].
  const double slope = dx.size() >= 6 ? dx.back() - dx[dx.size() - 6] : 0.0;

  out.adx = base::round_half_even(adx, 1);
  out.plus_di = base::round_half_even(plus_di, 1);
  out.minus_di = base::round_half_even(minus_di, 1);
  out.adx_slope = base::round_half_even(slope, 1);
  // Rounded from the unrounded values, so it can differ from the difference of the two rounded
  // fields: 20.04 and 10.06 give 10.0, not 9.9.
  out.di_diff = base::round_half_even(plus_di - minus_di, 1);
  return out;
}

}  // namespace pelmora::indicators
