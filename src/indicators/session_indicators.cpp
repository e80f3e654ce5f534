/*
 * Computes the session RSI and turns an ADX value into its label. session_rsi splits
 * close-to-close changes into gains and losses, averages each side, and passes every pair of
 * averages to session_rsi_value, which settles the zero cases in one place.
 */
#include "indicators/session_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelmora::indicators {

namespace {

// 100 - 100 / (1 + RS) of the session RSI.
double session_rsi_value(double avg_gain, double avg_loss) {
  double rs = 0.0;
  // Both averages 0 give 100 - 100 / 2 = 50; a loss average of 0 alone gives 100 - 100 / 101,
  // about 99.01, so 100 is not reached this way.
  if (avg_gain == 0.0 && avg_loss == 0.0) rs = 1.0;
  else if (avg_loss == 0.0) rs = 100.0;
  else rs = avg_gain / avg_loss;
  return 100.0 - 100.0 / (1.0 + rs);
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
  // With 16 closes and period 14 there are 15 empty entries, then a value from the first 14
  // changes and one from the 15th: 17 entries.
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
  // The higher bound is tested first, since 25 and above would also pass the test for 18.
  if (value >= 25.0) return "WEAK_TREND";
  if (value >= 18.0) return "RANGING";
  return "TRANSITION";
}

// `session_adx` is defined in indicator_variants.cpp, beside the other ADX
// variants, with whose steady steps its own are taken.

}  // namespace pelmora::indicators
