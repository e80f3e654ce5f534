/*
 * Derives volatility, trend strength and averages from a span of bars or values, recomputing
 * everything on each call. The ADX first turns neighbouring bars into true ranges and directional
 * moves, smooths the three lists, forms the DX from them and smooths that with the same function.
 * Short input is answered with fallback values rather than an error, except by the EMA, which
 * answers with nothing.
 */
#include "indicators/exit_sensor_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pelmora::indicators {

namespace {
// Needs i >= 1, as it reads the close of the bar before.
double exit_sensor_true_range(std::span<const Bar> bars, std::size_t i) {
  const double pc = bars[i - 1].close;
  return std::max({bars[i].high - bars[i].low, std::abs(bars[i].high - pc), std::abs(bars[i].low - pc)});
}
}  // namespace

double exit_sensor_atr(std::span<const Bar> bars) {
  if (bars.size() < 2) return 0.0;
  const std::size_t n_tr = bars.size() - 1;
  // Taking at most size - 1 keeps the first index at 1 or above. With 20 bars, the ranges of bars
  // 6 to 19 are averaged.
  const std::size_t take = std::min<std::size_t>(14, n_tr);
  double sum = 0.0;
  for (std::size_t i = bars.size() - take; i < bars.size(); ++i) sum += exit_sensor_true_range(bars, i);
  return sum / static_cast<double>(std::max<std::size_t>(1, take));
}

std::vector<double> exit_sensor_smooth(std::span<const double> values, int period) {
  // One element rather than none lets a caller take back() of any result.
  if (values.empty()) return {0.0};
  const std::size_t p = static_cast<std::size_t>(std::max(1, period));
  if (values.size() < p) {
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return std::vector<double>(values.size(), mean);
  }
  const double k = 2.0 / (static_cast<double>(p) + 1.0);
  const double seed =
      std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(p), 0.0) / static_cast<double>(p);
  // Filling with the seed covers the first p entries, and the loop overwrites the rest. With
  // period 3, the values 1, 2, 3, 6 give 2, 2, 2, 4.
  std::vector<double> out(values.size(), seed);
  double prev = seed;
  for (std::size_t i = p; i < values.size(); ++i) {
    prev = values[i] * k + prev * (1.0 - k);
    out[i] = prev;
  }
  return out;
}

ExitSensorAdx exit_sensor_adx(std::span<const Bar> bars, int period) {
  ExitSensorAdx out;
  if (bars.size() < static_cast<std::size_t>(period) + 1) return out;
  // The three lists stay parallel, and entry j belongs to bar j + 1, so the final series is one
  // shorter than the bars.
  std::vector<double> tr, pdm, mdm;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    // At most one of the two moves is kept for a bar, and equal moves count as none. If the high
    // goes from 10 to 12 and the low from 8 to 7, +DM is 2 and -DM is 0.
    pdm.push_back(up > down && up > 0 ? up : 0.0);
    mdm.push_back(down > up && down > 0 ? down : 0.0);
    tr.push_back(exit_sensor_true_range(bars, i));
  }
  const auto s_tr = exit_sensor_smooth(tr, period);
  const auto s_p = exit_sensor_smooth(pdm, period);
  const auto s_m = exit_sensor_smooth(mdm, period);
  std::vector<double> dx;
  // Declared outside the loop so that the last bar's indices are still there for the result.
  double pdi = 0.0, mdi = 0.0;
  for (std::size_t i = 0; i < s_tr.size(); ++i) {
    pdi = s_tr[i] > 0 ? 100.0 * s_p[i] / s_tr[i] : 0.0;
    mdi = s_tr[i] > 0 ? 100.0 * s_m[i] / s_tr[i] : 0.0;
    const double sum = pdi + mdi;
    dx.push_back(sum > 0 ? 100.0 * std::abs(pdi - mdi) / sum : 0.0);
  }
  // The first `period` entries of each smoothed list equal its seed, so the first `period` DX
  // values are the same and the ADX starts from that value.
  out.series = exit_sensor_smooth(dx, period);
  out.adx = out.series.back();
  out.plus_di = pdi;
  out.minus_di = mdi;
  return out;
}

std::optional<double> exit_sensor_ema(std::span<const double> values, int period) {
  const std::size_t p = static_cast<std::size_t>(std::max(1, period));
  // No mean of a short list is offered here, unlike in exit_sensor_smooth; empty input is also
  // absent because p is at least 1.
  if (values.size() < p) return std::nullopt;
  const double k = 2.0 / (static_cast<double>(p) + 1.0);
  double v =
      std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(p), 0.0) / static_cast<double>(p);
  for (std::size_t i = p; i < values.size(); ++i) v = values[i] * k + v * (1.0 - k);
  return v;
}

}  // namespace pelmora::indicators
