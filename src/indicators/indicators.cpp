#include "indicators/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.hpp"

namespace pelmora::indicators {

void check_period(int period, const char* what) {
  if (period < 1) throw std::invalid_argument(std::string(what) + " period must be at least 1");
}

namespace {
double true_range(const Bar& bar, const Bar* prev) {
  double tr = bar.high - bar.low;
  if (prev) tr = std::max({tr, std::abs(bar.high - prev->close), std::abs(bar.low - prev->close)});
  return tr;
}

// The EMA one value at a time, with the same arithmetic as `ema`: the first
// `period` values summed left to right and divided for the seed, then
// value x k + previous x (1 - k).
class EmaStream {
 public:
  explicit EmaStream(int period) : period_(period), k_(2.0 / (period + 1.0)) {}
  std::optional<double> push(double v) {
    if (seen_ < period_) {
      sum_ += v;
      if (++seen_ < period_) return std::nullopt;
      prev_ = sum_ / period_;
      return prev_;
    }
    prev_ = v * k_ + prev_ * (1.0 - k_);
    return prev_;
  }

 private:
  int period_;
  double k_;
  int seen_ = 0;
  double sum_ = 0.0;
  double prev_ = 0.0;
};

// Sum of v[from, to) from left to right, as the mean of a window is taken.
double window_sum(std::span<const double> v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return sum;
}

// The window sums of a moving window, one pass: the running sum adds the
// entering value and drops the leaving one. It is taken afresh, left to
// right, once per window length, so rounding cannot build up over a long
// series and every sum stays within a few units in the last place of the
// direct one.
template <class OnWindow>
void for_each_window_sum(std::span<const double> v, std::size_t p, OnWindow&& on_window) {
  const std::size_t n = v.size();
  if (n < p) return;
  double sum = 0.0;
  for (std::size_t end = p; end <= n; ++end) {  // window [end - p, end)
    if ((end - p) % p == 0)
      sum = window_sum(v, end - p, end);
    else
      sum += v[end - 1] - v[end - 1 - p];
    on_window(end - 1, sum);
  }
}
}  // namespace

double last_or_zero(const Series& s) {
  if (s.empty() || !s.back()) return 0.0;
  return *s.back();
}

Series ema(std::span<const double> values, int period) {
  check_period(period, "EMA");
  const std::size_t n = values.size();
  Series out(n);
  if (n < static_cast<std::size_t>(period)) return out;
  EmaStream e(period);
  for (std::size_t i = 0; i < n; ++i) out[i] = e.push(values[i]);
  return out;
}

Series sma(std::span<const double> values, int period) {
  check_period(period, "SMA");
  Series out(values.size());
  const double p = period;
  for_each_window_sum(values, static_cast<std::size_t>(period), [&](std::size_t i, double sum) { out[i] = sum / p; });
  return out;
}

Series rsi(std::span<const double> closes, int period) {
  check_period(period, "RSI");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  if (n < p + 1) return out;
  auto value = [](double avg_gain, double avg_loss) {
    if (avg_loss < 1e-9) return 100.0;
    return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
  };
  // Gain and loss of the move into close i (i >= 1).
  double avg_gain = 0.0, avg_loss = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double d = closes[i] - closes[i - 1];
    const double gain = d > 0 ? d : 0.0;
    const double loss = d < 0 ? -d : 0.0;
    if (i <= p) {
      avg_gain += gain;
      avg_loss += loss;
      if (i < p) continue;
      avg_gain /= static_cast<double>(p);
      avg_loss /= static_cast<double>(p);
    } else {
      avg_gain = (avg_gain * (period - 1) + gain) / period;
      avg_loss = (avg_loss * (period - 1) + loss) / period;
    }
    out[i] = value(avg_gain, avg_loss);
  }
  return out;
}

MacdSeries macd(std::span<const double> closes, int fast, int slow, int signal) {
  check_period(fast, "EMA");
  check_period(slow, "EMA");
  check_period(signal, "MACD signal");
  const std::size_t n = closes.size();
  MacdSeries out;
  out.macd_line.resize(n);
  out.signal_line.resize(n);
  out.histogram.resize(n);
  EmaStream ema_fast(fast), ema_slow(slow), ema_signal(signal);
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = ema_fast.push(closes[i]);
    const auto s = ema_slow.push(closes[i]);
    if (f && s) out.macd_line[i] = *f - *s;
    // The signal line reads an empty MACD entry as 0.
    out.signal_line[i] = ema_signal.push(out.macd_line[i].value_or(0.0));
    if (out.macd_line[i] && out.signal_line[i]) out.histogram[i] = *out.macd_line[i] - *out.signal_line[i];
  }
  return out;
}

double macd_norm(double histogram, double atr) {
  if (!(atr > 0.0)) return 0.0;
  return histogram / atr;
}

double macd_norm(std::optional<double> histogram, std::optional<double> atr) {
  if (!atr) return 0.0;
  return macd_norm(histogram.value_or(0.0), *atr);
}

MacdDivergence detect_macd_divergence(std::span<const double> closes, const Series& macd_line, int lookback) {
  MacdDivergence none;
  if (lookback < 0) return none;
  const auto lb = static_cast<std::size_t>(lookback);
  if (closes.size() < lb + 5 || macd_line.size() < lb + 5) return none;
  const std::size_t take = lb + 1;
  const std::size_t c0 = closes.size() - take;
  const std::size_t m0 = macd_line.size() - take;
  std::vector<double> c, m;
  for (std::size_t i = 0; i < take; ++i) {
    const double close = closes[c0 + i];
    const auto& mv = macd_line[m0 + i];
    if (std::isnan(close) || !mv) continue;
    c.push_back(close);
    m.push_back(*mv);
  }
  const std::size_t kept = c.size();
  if (kept < 10) return none;
  const std::size_t peak = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
  const std::size_t trough = static_cast<std::size_t>(std::min_element(c.begin(), c.end()) - c.begin());
  const std::size_t late_from = kept * 2 / 3;
  const double last_close = c.back();
  const double last_macd = m.back();
  if (peak >= late_from && last_close >= c[peak] * 0.995 && last_macd < 0.8 * m[peak]) {
    const double s = std::min(1.0, (m[peak] - last_macd) / std::max(std::abs(m[peak]), 0.01));
    return {"BEARISH", base::round_half_even(s, 4)};
  }
  if (trough >= late_from && last_close <= c[trough] * 1.005 && last_macd > 0.8 * m[trough]) {
    const double s = std::min(1.0, (last_macd - m[trough]) / std::max(std::abs(m[trough]), 0.01));
    return {"BULLISH", base::round_half_even(s, 4)};
  }
  return none;
}

Series atr(const Bars& bars, int period) {
  check_period(period, "ATR");
  Series out(bars.size());
  if (bars.size() < static_cast<std::size_t>(period)) return out;
  EmaStream e(period);
  for (std::size_t i = 0; i < bars.size(); ++i) out[i] = e.push(true_range(bars[i], i ? &bars[i - 1] : nullptr));
  return out;
}

BollingerBands bollinger_bands(std::span<const double> closes, int period, double width) {
  BollingerBands out;
  out.middle = sma(closes, period);
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  out.upper.resize(n);
  out.lower.resize(n);
  if (n < p) return out;
  // The sum of squared deviations from the window's own mean, slid one value
  // at a time (Welford's update for a value leaving and one entering), taken
  // afresh once per window length as the window sums are.
  double mean = 0.0, m2 = 0.0;
  for (std::size_t end = p; end <= n; ++end) {
    const std::size_t i = end - 1;
    if ((end - p) % p == 0) {
      mean = window_sum(closes, end - p, end) / static_cast<double>(p);
      m2 = 0.0;
      for (std::size_t j = end - p; j < end; ++j) m2 += (closes[j] - mean) * (closes[j] - mean);
    } else {
      const double in = closes[i], gone = closes[i - p];
      const double next_mean = mean + (in - gone) / static_cast<double>(p);
      m2 += (in - gone) * (in - next_mean + gone - mean);
      mean = next_mean;
    }
    // Around the middle line rather than the running mean: the two agree to
    // rounding, and a mean shift adds its square to the deviation as it would
    // in the direct sum.
    const double mid = *out.middle[i];
    const double shift = mean - mid;
    const double var = std::max(0.0, m2 / static_cast<double>(period) + shift * shift);
    const double sd = std::sqrt(var);
    out.upper[i] = mid + width * sd;
    out.lower[i] = mid - width * sd;
  }
  return out;
}

std::string adx_label(double value) {
  if (value >= 25) return "TRENDING";
  if (value >= 18) return "RANGING";
  return "UNCERTAIN";
}

AdxResult adx(const Bars& bars, int period) {
  check_period(period, "ADX");
  AdxResult out;
  if (bars.size() < static_cast<std::size_t>(period) + 15) return out;
  const std::size_t m = bars.size() - 1;
  out.series.resize(m);
  EmaStream s_plus(period), s_minus(period), s_tr(period), s_dx(period);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    const double plus_dm = (up > down && up > 0) ? up : 0.0;
    const double minus_dm = (down > up && down > 0) ? down : 0.0;
    const auto sp = s_plus.push(plus_dm);
    const auto sm = s_minus.push(minus_dm);
    const auto st = s_tr.push(true_range(bars[i], &bars[i - 1]));
    double plus_di = 0.0, minus_di = 0.0;
    if (st && *st != 0.0) {
      plus_di = 100.0 * sp.value_or(0.0) / *st;
      minus_di = 100.0 * sm.value_or(0.0) / *st;
    }
    const double sum = plus_di + minus_di;
    out.series[i - 1] = s_dx.push(sum != 0.0 ? 100.0 * std::abs(plus_di - minus_di) / sum : 0.0);
  }
  out.value = out.series.back().value_or(25.0);
  out.label = adx_label(out.value);
  return out;
}

}  // namespace pelmora::indicators
