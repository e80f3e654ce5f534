#include "indicators/session_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelmora::indicators {

namespace {

// 100 - 100 / (1 + RS) of the session RSI.
double session_rsi_value(double avg_gain, double avg_loss) {
  double rs = 0.0;
  if (avg_gain == 0.0 && avg_loss == 0.0) rs = 1.0;
  else if (avg_loss == 0.0) rs = 100.0;
  else rs = avg_gain / avg_loss;
  return 100.0 - 100.0 / (1.0 + rs);
}

double session_true_range(const Bars& bars, std::size_t i) {
  const Bar& b = bars[i];
  const double prev_close = bars[i - 1].close;
  return std::max({b.high - b.low, std::fabs(b.high - prev_close), std::fabs(b.low - prev_close)});
}

}  // namespace

Series session_rsi(std::span<const double> closes, int period) {
  check_period(period, "RSI");
  const auto p = static_cast<std::size_t>(period);
  if (closes.size() < p + 1) return Series(closes.size());
  std::vector<double> gains, losses;
  gains.reserve(closes.size() - 1);
  losses.reserve(closes.size() - 1);
  for (std::size_t i = 1; i < closes.size(); ++i) {
    const double d = closes[i] - closes[i - 1];
    gains.push_back(d > 0 ? d : 0.0);
    losses.push_back(d < 0 ? -d : 0.0);
  }
  Series out(p + 1);
  out.reserve(closes.size() + 1);
  double avg_gain = 0.0, avg_loss = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    avg_gain += gains[i];
    avg_loss += losses[i];
  }
  avg_gain /= period;
  avg_loss /= period;
  out.push_back(session_rsi_value(avg_gain, avg_loss));
  for (std::size_t i = p; i < gains.size(); ++i) {
    avg_gain = (avg_gain * (period - 1) + gains[i]) / period;
    avg_loss = (avg_loss * (period - 1) + losses[i]) / period;
    out.push_back(session_rsi_value(avg_gain, avg_loss));
  }
  return out;
}

std::string session_adx_label(double value) {
  if (value >= 25.0) return "WEAK_TREND";
  if (value >= 18.0) return "RANGING";
  return "TRANSITION";
}

SessionAdx session_adx(const Bars& bars, int period) {
  check_period(period, "ADX");
  const auto p = static_cast<std::size_t>(period);
  if (bars.size() < p + 1) return SessionAdx{};
  std::vector<double> plus, minus, tr;
  plus.reserve(bars.size() - 1);
  minus.reserve(bars.size() - 1);
  tr.reserve(bars.size() - 1);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high;
    const double down = bars[i - 1].low - bars[i].low;
    plus.push_back(up > down && up > 0 ? up : 0.0);
    minus.push_back(down > up && down > 0 ? down : 0.0);
    tr.push_back(session_true_range(bars, i));
  }
  const Series sp = ema(plus, period), sm = ema(minus, period), st = ema(tr, period);
  std::vector<double> dx(tr.size(), 0.0);
  for (std::size_t i = 0; i < tr.size(); ++i) {
    const std::size_t j = i + 1;  // the indices of position i read the smoothed values one step ahead
    if (j >= tr.size() || !sp[j] || !sm[j] || !st[j] || *st[j] == 0.0) continue;
    const double pdi = 100.0 * *sp[j] / *st[j];
    const double mdi = 100.0 * *sm[j] / *st[j];
    const double sum = pdi + mdi;
    dx[i] = sum == 0.0 ? 0.0 : 100.0 * std::fabs(pdi - mdi) / sum;
  }
  const Series a = ema(dx, period);
  SessionAdx out;
  if (!a.empty() && a.back()) out.value = *a.back();
  out.label = session_adx_label(out.value);
  return out;
}

}  // namespace pelmora::indicators
