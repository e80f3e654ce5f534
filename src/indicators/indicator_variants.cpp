#include "indicators/indicator_variants.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "indicators/indicators.hpp"
#include "indicators/session_indicators.hpp"

namespace pelmora::indicators {

namespace {
double mean_of(std::span<const double> v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Mean tick volume of bars [from, to), as the Wyckoff generator reads volume.
double mean_volume(const Bars& bars, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += wyckoff_volume(bars[i]);
  return sum / static_cast<double>(to - from);
}

struct DirectionalMovement {
  std::vector<double> plus_dm, minus_dm, tr;
};

// +DM, -DM and true range of every bar from the second on.
DirectionalMovement directional_movement(const Bars& bars) {
  DirectionalMovement dm;
  const std::size_t n = bars.size();
  if (n < 2) return dm;
  dm.plus_dm.reserve(n - 1);
  dm.minus_dm.reserve(n - 1);
  dm.tr.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    dm.plus_dm.push_back(up > down && up > 0 ? up : 0.0);
    dm.minus_dm.push_back(down > up && down > 0 ? down : 0.0);
    dm.tr.push_back(true_range_at(bars, i));
  }
  return dm;
}
}  // namespace

double true_range_at(const Bars& bars, std::size_t i) {
  const Bar& b = bars[i];
  const double prev_close = bars[i - 1].close;
  return std::max({b.high - b.low, std::abs(b.high - prev_close), std::abs(b.low - prev_close)});
}

double atr_simple_mean(const Bars& bars, int period) {
  check_period(period, "ATR");
  const auto p = static_cast<std::size_t>(period);
  const std::size_t n = bars.size();
  if (n < p + 1) return 0.0;
  double sum = 0.0;
  for (std::size_t i = n - p; i < n; ++i) sum += true_range_at(bars, i);
  return sum / static_cast<double>(p);
}

std::optional<double> rsi_simple(std::span<const double> closes, int period) {
  check_period(period, "RSI");
  const auto p = static_cast<std::size_t>(period);
  const std::size_t n = closes.size();
  if (n < p + 1) return std::nullopt;
  double gains = 0.0, losses = 0.0;
  for (std::size_t i = n - p; i < n; ++i) {
    const double d = closes[i] - closes[i - 1];
    gains += d > 0 ? d : 0.0;
    losses += d < 0 ? -d : 0.0;
  }
  const double avg_gain = gains / static_cast<double>(p);
  const double avg_loss = losses / static_cast<double>(p);
  if (avg_loss < 1e-9) return 100.0;
  return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
}

double adx_breakout_adx(const Bars& bars, int period) {
  check_period(period, "ADX");
  if (bars.size() < static_cast<std::size_t>(period) + 1) return 20.0;
  const DirectionalMovement dm = directional_movement(bars);
  const Series s_plus = ema(dm.plus_dm, period);
  const Series s_minus = ema(dm.minus_dm, period);
  const Series s_tr = ema(dm.tr, period);
  std::vector<double> dx;
  dx.reserve(s_tr.size());
  for (std::size_t j = 0; j < s_tr.size(); ++j) {
    if (!s_tr[j] || *s_tr[j] == 0.0 || !s_plus[j] || !s_minus[j]) continue;
    const double plus_di = 100.0 * *s_plus[j] / *s_tr[j];
    const double minus_di = 100.0 * *s_minus[j] / *s_tr[j];
    const double sum = plus_di + minus_di;
    dx.push_back(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  const Series adx_series = ema(dx, period);
  if (adx_series.empty() || !adx_series.back()) return 20.0;
  return *adx_series.back();
}

double wyckoff_scalar_ema(std::span<const double> values, int period) {
  check_period(period, "EMA");
  const auto p = static_cast<std::size_t>(period);
  if (values.size() < p) return mean_of(values);
  const double k = 2.0 / (period + 1.0);
  double e = mean_of(values.subspan(0, p));
  for (std::size_t i = p; i < values.size(); ++i) e = values[i] * k + e * (1.0 - k);
  return e;
}

std::vector<double> wyckoff_ema_list(std::span<const double> values, int period) {
  check_period(period, "EMA");
  const auto p = static_cast<std::size_t>(period);
  std::vector<double> out;
  if (values.size() < p) return out;
  out.reserve(values.size() - p + 1);
  const double k = 2.0 / (period + 1.0);
  double e = mean_of(values.subspan(0, p));
  out.push_back(e);
  for (std::size_t i = p; i < values.size(); ++i) {
    e = values[i] * k + e * (1.0 - k);
    out.push_back(e);
  }
  return out;
}

double wyckoff_adx(const Bars& bars) {
  constexpr int period = 14;
  if (bars.size() < 3 * period) return 0.0;
  const DirectionalMovement dm = directional_movement(bars);
  const std::vector<double> s_plus = wyckoff_ema_list(dm.plus_dm, period);
  const std::vector<double> s_minus = wyckoff_ema_list(dm.minus_dm, period);
  const std::vector<double> s_tr = wyckoff_ema_list(dm.tr, period);
  std::vector<double> dx;
  dx.reserve(s_tr.size());
  for (std::size_t j = 0; j < s_tr.size(); ++j) {
    const double plus_di = s_tr[j] > 0 ? 100.0 * s_plus[j] / s_tr[j] : 0.0;
    const double minus_di = s_tr[j] > 0 ? 100.0 * s_minus[j] / s_tr[j] : 0.0;
    const double sum = plus_di + minus_di;
    dx.push_back(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  const std::vector<double> adx_list = wyckoff_ema_list(dx, period);
  return adx_list.empty() ? 0.0 : adx_list.back();
}

double wyckoff_volume(const Bar& bar) { return bar.tick_volume.value_or(1.0); }

double wyckoff_mfi(const Bars& bars) {
  constexpr std::size_t period = 14;
  const std::size_t n = bars.size();
  if (n < period + 1) return 50.0;
  auto typical = [&](std::size_t i) { return (bars[i].high + bars[i].low + bars[i].close) / 3.0; };
  double positive = 0.0, negative = 0.0;
  for (std::size_t i = n - period; i < n; ++i) {
    const double tp = typical(i);
    const double flow = tp * wyckoff_volume(bars[i]);
    if (tp > typical(i - 1)) {
      positive += flow;
    } else {
      negative += flow;
    }
  }
  if (negative < 1e-9) return 100.0;
  return 100.0 - 100.0 / (1.0 + positive / negative);
}

WyckoffVolumeProfile wyckoff_volume_profile(const Bars& bars) {
  const std::size_t n = bars.size();
  if (n < 20) return {};
  WyckoffVolumeProfile vp;
  const double recent = mean_volume(bars, n - 5, n);
  vp.average = mean_volume(bars, n - 20, n);
  vp.ratio = recent / (vp.average + 0.0001);
  const double middle = mean_volume(bars, n - 10, n - 5);
  vp.trend = (recent - middle) / (middle + 0.0001);
  return vp;
}

WyckoffSupplyDemand wyckoff_supply_demand(const Bars& bars) {
  const std::size_t n = bars.size();
  if (n < 20) return {};
  std::vector<double> deltas, sizes;
  deltas.reserve(n - 1);
  sizes.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const double d = (bars[i].close - bars[i - 1].close) * wyckoff_volume(bars[i]);
    deltas.push_back(d);
    sizes.push_back(std::abs(d));
  }
  const double cumulative = wyckoff_scalar_ema(deltas, 10);
  const double average = wyckoff_scalar_ema(sizes, 10);
  if (average < 1e-9) return {};
  WyckoffSupplyDemand sd;
  sd.ratio = (cumulative + average) / (2.0 * average);
  sd.percentage = cumulative / (average + 0.0001);
  return sd;
}

Series bar_feed_rsi(std::span<const double> closes, int period) {
  if (period < 1) throw std::invalid_argument("RSI period must be at least 1");
  if (closes.size() < static_cast<std::size_t>(period) + 1) return Series(closes.size());
  std::vector<double> gains, losses;
  for (std::size_t i = 1; i < closes.size(); ++i) {
    const double d = closes[i] - closes[i - 1];
    gains.push_back(d > 0 ? d : 0);
    losses.push_back(d < 0 ? -d : 0);
  }
  auto value = [](double g, double l) { return l == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + g / l); };
  Series out(static_cast<std::size_t>(period) + 1);
  double ag = 0, al = 0;
  for (int i = 0; i < period; ++i) {
    ag += gains[static_cast<std::size_t>(i)];
    al += losses[static_cast<std::size_t>(i)];
  }
  ag /= period;
  al /= period;
  out.push_back(value(ag, al));
  for (std::size_t i = static_cast<std::size_t>(period); i < gains.size(); ++i) {
    ag = (ag * (period - 1) + gains[i]) / period;
    al = (al * (period - 1) + losses[i]) / period;
    out.push_back(value(ag, al));
  }
  return out;
}

double bar_feed_adx(const Bars& bars, int period) {
  if (period < 1) throw std::invalid_argument("ADX period must be at least 1");
  // Past its own fallback the feed's ADX is the session analyzer's.
  if (bars.size() < static_cast<std::size_t>(period) + 15) return 25.0;
  return session_adx(bars, period).value;
}

}  // namespace pelmora::indicators
