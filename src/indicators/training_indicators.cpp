#include "indicators/training_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pelmora::indicators {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kBandWindow = 20;
constexpr double kBandWidth = 2.0;

// One running Wilder average.
struct Wilder {
  double value = kNaN;
  bool seeded = false;
  double step(double x) {
    if (std::isnan(x)) return value;
    if (!seeded) {
      value = x;
      seeded = true;
    } else {
      value += kTrainingWilderWeight * (x - value);
    }
    return value;
  }
};
}  // namespace

std::vector<double> ema_first_seeded(std::span<const double> values, int span) {
  if (span < 1) throw std::invalid_argument("EMA span must be at least 1");
  std::vector<double> out(values.size());
  if (values.empty()) return out;
  const double k = 2.0 / (span + 1.0);
  double prev = values[0];
  out[0] = prev;
  for (std::size_t i = 1; i < values.size(); ++i) {
    prev = values[i] * k + prev * (1.0 - k);
    out[i] = prev;
  }
  return out;
}

std::vector<double> wilder_smoothed(std::span<const double> values) {
  std::vector<double> out(values.size());
  Wilder w;
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = w.step(values[i]);
  return out;
}

std::vector<double> training_rsi(std::span<const double> closes) {
  std::vector<double> out(closes.size(), 50.0);
  Wilder gain, loss;
  for (std::size_t i = 1; i < closes.size(); ++i) {
    const double d = closes[i] - closes[i - 1];
    const double g = gain.step(d > 0 ? d : 0.0);
    const double l = loss.step(d < 0 ? -d : 0.0);
    if (l != 0.0 && !std::isnan(l) && !std::isnan(g)) out[i] = 100.0 - 100.0 / (1.0 + g / l);
  }
  return out;
}

std::vector<double> training_atr(std::span<const double> high, std::span<const double> low,
                                 std::span<const double> close) {
  std::vector<double> out(close.size());
  Wilder w;
  for (std::size_t i = 0; i < close.size(); ++i) {
    double tr = high[i] - low[i];
    if (i > 0) tr = std::max({tr, std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1])});
    out[i] = w.step(tr);
  }
  return out;
}

std::vector<double> training_adx(std::span<const double> high, std::span<const double> low,
                                 std::span<const double> atr) {
  std::vector<double> out(high.size(), kNaN);
  Wilder plus, minus, adx;
  for (std::size_t i = 1; i < high.size(); ++i) {
    const double up = std::max(high[i] - high[i - 1], 0.0);
    const double down = std::max(low[i - 1] - low[i], 0.0);
    const double sp = plus.step(up);
    const double sm = minus.step(down);
    double dx = kNaN;
    if (atr[i] != 0.0 && !std::isnan(atr[i])) {
      const double pdi = 100.0 * sp / atr[i];
      const double mdi = 100.0 * sm / atr[i];
      if (mdi != 0.0) dx = 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
    }
    out[i] = adx.step(dx);
  }
  return out;
}

TrainingBands training_bollinger(std::span<const double> closes) {
  const std::size_t n = closes.size();
  TrainingBands b{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)};
  // Each window is summed afresh: a running sum would drift from the plain
  // two-pass values over a long table.
  for (std::size_t i = kBandWindow - 1; i < n; ++i) {
    const double* w = closes.data() + (i + 1 - kBandWindow);
    double sum = 0.0;
    for (int k = 0; k < kBandWindow; ++k) sum += w[k];
    const double mean = sum / kBandWindow;
    double ss = 0.0;
    for (int k = 0; k < kBandWindow; ++k) ss += (w[k] - mean) * (w[k] - mean);
    const double sd = std::sqrt(ss / (kBandWindow - 1));
    b.upper[i] = mean + kBandWidth * sd;
    b.lower[i] = mean - kBandWidth * sd;
  }
  return b;
}

}  // namespace pelmora::indicators
