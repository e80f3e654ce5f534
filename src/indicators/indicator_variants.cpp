#include "indicators/indicator_variants.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "indicators/adx_steady.hpp"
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

// One EMA carried value by value: the first `period` values summed left to
// right and divided by `period` for the seed, then value x k + previous x
// (1 - k); the arithmetic of `ema` and of `wyckoff_ema_list`.
class VariantEma {
 public:
  explicit VariantEma(int period) : period_(period), k_(2.0 / (period + 1.0)) {}
  // False while the seed is not yet formed.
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
  double k() const { return k_; }

 private:
  int period_;
  double k_;
  int seen_ = 0;
  double sum_ = 0.0;
  double value_ = 0.0;
};


}  // namespace

double true_range_at(const Bars& bars, std::size_t i) { return variant_true_range(bars[i], bars[i - 1].close); }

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
  // +DM, -DM and true ranges smoothed as they come; a DX enters its own
  // average wherever the smoothed true range is defined and not 0.
  // Until the DX average is past its seed, one bar at a time.
  VariantEma s_plus(period), s_minus(period), s_tr(period), s_dx(period);
  std::size_t i = 1;
  for (; i < bars.size() && !s_dx.ready(); ++i) {
    s_plus.push(variant_plus_dm(bars, i));
    s_minus.push(variant_minus_dm(bars, i));
    if (!s_tr.push(true_range_at(bars, i)) || s_tr.value() == 0.0) continue;
    const double plus_di = 100.0 * s_plus.value() / s_tr.value();
    const double minus_di = 100.0 * s_minus.value() / s_tr.value();
    const double sum = plus_di + minus_di;
    s_dx.push(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  if (!s_dx.ready()) return 20.0;
  const VariantAdxRun start{s_plus.value(), s_minus.value(), s_tr.value(), s_dx.value()};
  return variant_adx_steady<VariantAdxRange::kSkipped>(bars, i, start, s_dx.k()).dx;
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
  // The three lists and the DX list, smoothed as they come: the lists start
  // at their seeds together, and each DX enters the ADX's own average.
  // Until the ADX's own average is past its seed, one bar at a time.
  VariantEma s_plus(period), s_minus(period), s_tr(period), s_adx(period);
  std::size_t i = 1;
  for (; i < bars.size() && !s_adx.ready(); ++i) {
    s_plus.push(variant_plus_dm(bars, i));
    s_minus.push(variant_minus_dm(bars, i));
    if (!s_tr.push(true_range_at(bars, i))) continue;
    const double tr = s_tr.value();
    const double plus_di = tr > 0 ? 100.0 * s_plus.value() / tr : 0.0;
    const double minus_di = tr > 0 ? 100.0 * s_minus.value() / tr : 0.0;
    const double sum = plus_di + minus_di;
    s_adx.push(sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum);
  }
  if (!s_adx.ready()) return 0.0;
  const VariantAdxRun start{s_plus.value(), s_minus.value(), s_tr.value(), s_adx.value()};
  return variant_adx_steady<VariantAdxRange::kAbove>(bars, i, start, s_adx.k()).dx;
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
  // Scalar EMA(10) of the volume-weighted deltas and of their sizes, as they
  // come (at least 19 deltas, so both are past their seeds).
  VariantEma cumulative_ema(10), average_ema(10);
  for (std::size_t i = 1; i < n; ++i) {
    const double d = (bars[i].close - bars[i - 1].close) * wyckoff_volume(bars[i]);
    cumulative_ema.push(d);
    average_ema.push(std::abs(d));
  }
  const double cumulative = cumulative_ema.value();
  const double average = average_ema.value();
  if (average < 1e-9) return {};
  WyckoffSupplyDemand sd;
  sd.ratio = (cumulative + average) / (2.0 * average);
  sd.percentage = cumulative / (average + 0.0001);
  return sd;
}

Series bar_feed_rsi(std::span<const double> closes, int period) {
  if (period < 1) throw std::invalid_argument("RSI period must be at least 1");
  const auto p = static_cast<std::size_t>(period);
  const std::size_t n = closes.size();
  if (n < p + 1) return Series(n);
  auto value = [](double g, double l) { return l == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + g / l); };
  Series out(n + 1);
  SeriesEntry* next = out.data() + p + 1;
  double ag = 0, al = 0;
  for (std::size_t i = 1; i <= p; ++i) {
    const double d = closes[i] - closes[i - 1];
    ag += d > 0 ? d : 0;
    al += d < 0 ? -d : 0;
  }
  ag /= period;
  al /= period;
  *next++ = value(ag, al);
  const double kept = period - 1;
  const double whole = period;
  for (std::size_t i = p + 1; i < n; ++i) {
    const double d = closes[i] - closes[i - 1];
    ag = (ag * kept + (d > 0 ? d : 0)) / whole;
    al = (al * kept + (d < 0 ? -d : 0)) / whole;
    *next++ = value(ag, al);
  }
  return out;
}

// The session analyzer's ADX (declared in session_indicators.hpp) is kept
// here, beside the other ADX variants whose steady steps it shares.
namespace {
// Its value, from at least period + 1 bars (period >= 1).
double session_adx_value(const Bars& bars, int period) {
  // Bar i (i >= 2) gives the DX of the position before its own from the
  // averages up to bar i: 0 until they are past their seeds or where the
  // smoothed true range is 0. Until the DX average is past its seed, one
  // bar at a time.
  VariantEma s_plus(period), s_minus(period), s_tr(period), s_dx(period);
  std::size_t i = 1;
  for (; i < bars.size() && !s_dx.ready(); ++i) {
    s_plus.push(variant_plus_dm(bars, i));
    s_minus.push(variant_minus_dm(bars, i));
    const bool smoothed = s_tr.push(true_range_at(bars, i));
    if (i == 1) continue;
    double dx = 0.0;
    if (smoothed && s_tr.value() != 0.0) {
      const double plus_di = 100.0 * s_plus.value() / s_tr.value();
      const double minus_di = 100.0 * s_minus.value() / s_tr.value();
      const double sum = plus_di + minus_di;
      dx = sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum;
    }
    s_dx.push(dx);
  }
  // The last position has no averages ahead of it: its DX is 0.
  if (!s_dx.ready()) {
    s_dx.push(0.0);
    return s_dx.ready() ? s_dx.value() : SessionAdx{}.value;
  }
  const double k = s_dx.k();
  const VariantAdxRun start{s_plus.value(), s_minus.value(), s_tr.value(), s_dx.value()};
  const double average = variant_adx_steady<VariantAdxRange::kNotZero>(bars, i, start, k).dx;
  return 0.0 * k + average * (1.0 - k);
}
}  // namespace

SessionAdx session_adx(const Bars& bars, int period) {
  check_period(period, "ADX");
  // Without a period of changes the fallback stands whole, label included.
  if (bars.size() < static_cast<std::size_t>(period) + 1) return SessionAdx{};
  SessionAdx out;
  out.value = session_adx_value(bars, period);
  out.label = session_adx_label(out.value);
  return out;
}

double bar_feed_adx(const Bars& bars, int period) {
  if (period < 1) throw std::invalid_argument("ADX period must be at least 1");
  // Past its own fallback the feed's ADX is the session analyzer's.
  if (bars.size() < static_cast<std::size_t>(period) + 15) return 25.0;
  return session_adx_value(bars, period);
}

}  // namespace pelmora::indicators
