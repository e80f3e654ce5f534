/*
 * Computes moving averages, RSI, MACD, ATR, Bollinger bands and ADX from closes or bars ordered
 * oldest first, and looks for divergence between closes and MACD. A series has one slot per input
 * value, and slots stay empty until enough values are in. MACD, ATR and ADX are built on ema and
 * the bands on sma, so a change to the seeding of ema moves the first three. The functions work on
 * their arguments alone and share no state between calls.
 */
#include "strategy/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/text.hpp"

namespace pelmora::strategy {

namespace {
// Has to run before a period is used as size_t, where a negative value would become a huge one.
void check_period(int period, const char* what) {
  if (period < 1) throw std::invalid_argument(std::string(what) + " period must be at least 1");
}

// Gaps count: a bar from 2005 to 2008 after a close of 2000 has a true range of 8, not 3.
double true_range(const Bar& bar, const Bar* prev) {
  double tr = bar.high - bar.low;
  if (prev) tr = std::max({tr, std::abs(bar.high - prev->close), std::abs(bar.low - prev->close)});
  return tr;
}

// Sum from left to right, as the mean of a window is taken.
double window_mean(std::span<const double> v, std::size_t from, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = from; i < from + count; ++i) sum += v[i];
  return sum / static_cast<double>(count);
}
}  // namespace

// An empty series and an empty last slot both give 0, which callers cannot tell from a computed
// zero.
double last_or_zero(const Series& s) {
  if (s.empty() || !s.back()) return 0.0;
  return *s.back();
}

Series ema(std::span<const double> values, int period) {
  check_period(period, "EMA");
  const std::size_t n = values.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  if (n < p) return out;
  const double k = 2.0 / (period + 1.0);
  // The seed is the plain mean of the first p values. For 1, 2, 3, 4 and period 3 it is 2 in slot
  // 2; k is 0.5, so slot 3 becomes 4 * 0.5 + 2 * 0.5 = 3.
  double prev = window_mean(values, 0, p);
  out[p - 1] = prev;
  for (std::size_t i = p; i < n; ++i) {
    prev = values[i] * k + prev * (1.0 - k);
    out[i] = prev;
  }
  return out;
}

Series sma(std::span<const double> values, int period) {
  check_period(period, "SMA");
  const std::size_t n = values.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  // Each window is summed afresh, so no rounding error carries over from slot to slot. With fewer
  // than p values the loop does not run.
  for (std::size_t i = p - 1; i < n; ++i) out[i] = window_mean(values, i + 1 - p, p);
  return out;
}

Series rsi(std::span<const double> closes, int period) {
  check_period(period, "RSI");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  // p changes need p + 1 closes, so period 14 has its first value in slot 14.
  if (n < p + 1) return out;
  std::vector<double> gains(n - 1), losses(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const double d = closes[i] - closes[i - 1];
    gains[i - 1] = d > 0 ? d : 0.0;
    losses[i - 1] = d < 0 ? -d : 0.0;
  }
  auto value = [](double avg_gain, double avg_loss) {
    // Avoids dividing by a vanishing average loss. Otherwise averages of 3 and 1 give 100 - 100 /
    // 4 = 75.
    if (avg_loss < 1e-9) return 100.0;
    return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
  };
  double avg_gain = window_mean(gains, 0, p);
  double avg_loss = window_mean(losses, 0, p);
  out[p] = value(avg_gain, avg_loss);
  for (std::size_t i = p + 1; i < n; ++i) {
    // Wilder smoothing: the old average weighs period - 1 parts and the new change one. gains[i -
    // 1] is the change that ends at close i.
    avg_gain = (avg_gain * (period - 1) + gains[i - 1]) / period;
    avg_loss = (avg_loss * (period - 1) + losses[i - 1]) / period;
    out[i] = value(avg_gain, avg_loss);
  }
  return out;
}

MacdSeries macd(std::span<const double> closes, int fast, int slow, int signal) {
  check_period(signal, "MACD signal");
  const Series ema_fast = ema(closes, fast);
  const Series ema_slow = ema(closes, slow);
  const std::size_t n = closes.size();
  MacdSeries out;
  out.macd_line.resize(n);
  // ema takes plain numbers, so slots without a MACD value are passed as 0 and count in the signal
  // line. With 12, 26 and 9 the signal line starts in slot 8, macd_line and histogram in slot 25.
  std::vector<double> filled(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (ema_fast[i] && ema_slow[i]) {
      out.macd_line[i] = *ema_fast[i] - *ema_slow[i];
      filled[i] = *out.macd_line[i];
    }
  }
  out.signal_line = ema(filled, signal);
  out.histogram.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (out.macd_line[i] && out.signal_line[i]) out.histogram[i] = *out.macd_line[i] - *out.signal_line[i];
  }
  return out;
}

double macd_norm(double histogram, double atr) {
  // The negated test also catches a NaN atr.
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
  // Both windows are counted back from the end, so the two inputs must end at the same bar.
  const std::size_t c0 = closes.size() - take;
  const std::size_t m0 = macd_line.size() - take;
  std::vector<double> c, m;
  for (std::size_t i = 0; i < take; ++i) {
    const double close = closes[c0 + i];
    const auto& mv = macd_line[m0 + i];
    // Close and MACD are dropped as a pair, which keeps c[i] and m[i] on the same bar.
    if (std::isnan(close) || !mv) continue;
    c.push_back(close);
    m.push_back(*mv);
  }
  const std::size_t kept = c.size();
  if (kept < 10) return none;
  const std::size_t peak = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
  const std::size_t trough = static_cast<std::size_t>(std::min_element(c.begin(), c.end()) - c.begin());
  // The extreme must lie in the last third of the kept pairs: of 21, from index 14 on.
  const std::size_t late_from = kept * 2 / 3;
  const double last_close = c.back();
  const double last_macd = m.back();
  // If MACD was 2.0 at the peak and is 1.2 now, 1.2 < 1.6 holds and the strength is 0.8 / 2.0 =
  // 0.4. The 0.01 floor keeps a MACD of zero out of the divisor.
  if (peak >= late_from && last_close >= c[peak] * 0.995 && last_macd < 0.8 * m[peak]) {
    const double s = std::min(1.0, (m[peak] - last_macd) / std::max(std::abs(m[peak]), 0.01));
    return {"BEARISH", core::round_half_even(s, 4)};
  }
  // Tested only after the bearish case has failed. A rise from -2.0 at the trough to -1.2 gives
  // 0.4 as well.
  if (trough >= late_from && last_close <= c[trough] * 1.005 && last_macd > 0.8 * m[trough]) {
    const double s = std::min(1.0, (last_macd - m[trough]) / std::max(std::abs(m[trough]), 0.01));
    return {"BULLISH", core::round_half_even(s, 4)};
  }
  return none;
}

Series atr(const Bars& bars, int period) {
  check_period(period, "ATR");
  std::vector<double> tr(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) tr[i] = true_range(bars[i], i ? &bars[i - 1] : nullptr);
  // Smoothed with ema's weight of 2 / (period + 1), not with the Wilder weight that rsi uses.
  return ema(tr, period);
}

BollingerBands bollinger_bands(std::span<const double> closes, int period, double width) {
  BollingerBands out;
  out.middle = sma(closes, period);
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  out.upper.resize(n);
  out.lower.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.middle[i]) continue;
    const double mid = *out.middle[i];
    double sq = 0.0;
    // middle is filled from slot p - 1 on, so i + 1 - p cannot wrap. Dividing by period gives the
    // population deviation: closes 1, 2, 3 have an sd of about 0.816.
    for (std::size_t j = i + 1 - p; j <= i; ++j) sq += (closes[j] - mid) * (closes[j] - mid);
    const double sd = std::sqrt(sq / static_cast<double>(period));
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
  // One entry per pair of neighbouring bars, so slot i here and in the returned series belongs to
  // bars[i + 1].
  const std::size_t m = bars.size() - 1;
  std::vector<double> plus_dm(m), minus_dm(m), tr(m);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    // Only the larger move counts: up 3 and down 1 give plus 3 and minus 0, and a tie gives 0 for
    // both.
    plus_dm[i - 1] = (up > down && up > 0) ? up : 0.0;
    minus_dm[i - 1] = (down > up && down > 0) ? down : 0.0;
    tr[i - 1] = true_range(bars[i], &bars[i - 1]);
  }
  const Series s_plus = ema(plus_dm, period);
  const Series s_minus = ema(minus_dm, period);
  const Series s_tr = ema(tr, period);
  std::vector<double> dx(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    double plus_di = 0.0, minus_di = 0.0;
    if (s_tr[i] && *s_tr[i] != 0.0) {
      plus_di = 100.0 * s_plus[i].value_or(0.0) / *s_tr[i];
      minus_di = 100.0 * s_minus[i].value_or(0.0) / *s_tr[i];
    }
    const double sum = plus_di + minus_di;
    // Plus 30 and minus 10 give 100 * 20 / 40 = 50. Slots before the smoothed ranges begin are 0
    // and count in the seed of the final ema.
    dx[i] = sum != 0.0 ? 100.0 * std::abs(plus_di - minus_di) / sum : 0.0;
  }
  out.series = ema(dx, period);
  out.value = out.series.back().value_or(25.0);
  out.label = adx_label(out.value);
  return out;
}

}  // namespace pelmora::strategy
