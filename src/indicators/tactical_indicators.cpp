/*
 * Computes moving averages, true ranges, directional movement, bands and price channels from the
 * values passed in, keeping no state between calls. tactical_adx builds on the others: it runs
 * tactical_ema over the true ranges, over both directional ratios and over DX, so a change to that
 * EMA's seed or weight moves every ADX figure. Values and bars are read oldest first.
 */
#include "indicators/tactical_indicators.hpp"

#include <algorithm>
#include <cmath>

namespace pelmora::indicators {

std::vector<double> tactical_ema(std::span<const double> values, int period) {
  std::vector<double> out;
  out.reserve(values.size());
  // Period 1 gives k = 1, so every entry equals its input; period 9 gives k = 0.2.
  const double k = 2.0 / (std::max(period, 1) + 1.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(i == 0 ? values[0] : values[i] * k + out.back() * (1.0 - k));
  }
  return out;
}

// Repeats the steps of tactical_ema while holding only the previous value; the two must change
// together to keep their results equal.
double tactical_ema_last(std::span<const double> values, int period) {
  if (values.empty()) return 0.0;
  const double k = 2.0 / (std::max(period, 1) + 1.0);
  double prev = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) prev = values[i] * k + prev * (1.0 - k);
  return prev;
}

std::vector<double> tactical_true_ranges(const Bars& bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (i == 0) {
      out.push_back(b.high - b.low);
      continue;
    }
    const double pc = bars[i - 1].close;
    out.push_back(std::max({b.high - b.low, std::abs(b.high - pc), std::abs(b.low - pc)}));
  }
  return out;
}

TacticalAdx tactical_adx(const Bars& bars, int period) {
  TacticalAdx out;
  // A single bar has no previous bar to compare with, and the back() calls at the end need at
  // least one ratio.
  if (bars.size() < 2) return out;
  const std::vector<double> smoothed_tr = tactical_ema(tactical_true_ranges(bars), period);
  std::vector<double> plus_ratio, minus_ratio;
  plus_ratio.reserve(bars.size() - 1);
  minus_ratio.reserve(bars.size() - 1);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    // At most one side counts per bar: a high up by 3 and a low down by 2 give +DM 3 and -DM 0,
    // and equal moves give 0 for both.
    const double plus_dm = (up > down && up > 0) ? up : 0.0;
    const double minus_dm = (down > up && down > 0) ? down : 0.0;
    // smoothed_tr has an entry for every bar, while the ratio lists start at the second, so bar i
    // fills ratio entry i - 1.
    const double tr = std::max(smoothed_tr[i], 0.0001);
    plus_ratio.push_back(plus_dm / tr * 100.0);
    minus_ratio.push_back(minus_dm / tr * 100.0);
  }
  const std::vector<double> plus_di = tactical_ema(plus_ratio, period);
  const std::vector<double> minus_di = tactical_ema(minus_ratio, period);
  std::vector<double> dx;
  dx.reserve(plus_di.size());
  for (std::size_t i = 0; i < plus_di.size(); ++i) {
    // +DI 30 and -DI 10 give 20 / 40 x 100 = 50. When both are 0 the floor makes DX 0 instead of a
    // division by zero.
    dx.push_back(std::abs(plus_di[i] - minus_di[i]) / std::max(plus_di[i] + minus_di[i], 0.01) * 100.0);
  }
  out.adx = tactical_ema(dx, period);
  out.plus_di = plus_di.back();
  out.minus_di = minus_di.back();
  return out;
}

TacticalBollinger tactical_bollinger(std::span<const double> closes, int period, double width) {
  TacticalBollinger out;
  if (closes.empty()) return out;
  // n stays between 1 and the number of closes, so the window fits the span and both divisions by
  // n are defined.
  const std::size_t n = std::min<std::size_t>(closes.size(), static_cast<std::size_t>(std::max(period, 1)));
  const auto window = closes.subspan(closes.size() - n);
  double sum = 0.0;
  for (double c : window) sum += c;
  const double mid = sum / static_cast<double>(n);
  double sq = 0.0;
  for (double c : window) sq += (c - mid) * (c - mid);
  const double dev = std::sqrt(sq / static_cast<double>(n));
  out.middle = mid;
  out.upper = mid + width * dev;
  out.lower = mid - width * dev;
  return out;
}

double donchian_high(const Bars& bars, std::size_t count) {
  if (bars.empty() || count == 0) return 0.0;
  // Comparing before subtracting keeps the unsigned difference from wrapping: 10 bars and count 3
  // start at bar 7, 5 bars and count 20 at bar 0.
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  double hi = bars[start].high;
  for (std::size_t i = start + 1; i < bars.size(); ++i) hi = std::max(hi, bars[i].high);
  return hi;
}

double donchian_low(const Bars& bars, std::size_t count) {
  if (bars.empty() || count == 0) return 0.0;
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  double lo = bars[start].low;
  for (std::size_t i = start + 1; i < bars.size(); ++i) lo = std::min(lo, bars[i].low);
  return lo;
}

}  // namespace pelmora::indicators
