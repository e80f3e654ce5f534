/*
 * Fills seven columns, one entry per bar, in two loops over the table. The first carries the
 * averages from bar to bar in local variables, so the bars must be in time order and the seeds
 * from bar 0 must be set before it starts. The second slides a window over the closes for the
 * bands and uses nothing from the first.
 */
#include "indicators/training_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pelmora::indicators {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBandWidth = 2.0;
// The window's running sum is summed afresh every kResum bars, so it never
// drifts from the plain sum by more than a few units in the last place.
constexpr std::size_t kResum = 256;
}  // namespace

TrainingIndicators training_indicators(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, int ema_short, int ema_long) {
  if (ema_short < 1 || ema_long < 1) throw std::invalid_argument("EMA span must be at least 1");
  const std::size_t n = close.size();
  if (high.size() != n || low.size() != n) throw std::invalid_argument("bar columns differ in length");
  // The fill values are results too: RSI entries that are not written stay 50, and band entries
  // before the first full window stay NaN.
  TrainingIndicators t{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n, 50.0),
                       std::vector<double>(n), std::vector<double>(n, kNaN), std::vector<double>(n, kNaN),
                       std::vector<double>(n, kNaN)};
  // The seeds below read element 0, so an empty table has to leave here.
  if (n == 0) return t;
  const double ks = 2.0 / (ema_short + 1.0), kl = 2.0 / (ema_long + 1.0), w = kTrainingWilderWeight;
  const std::size_t win = kTrainingBandWindow;
  double es = close[0], el = close[0], atr = high[0] - low[0];
  double gain = 0.0, loss = 0.0, sp = 0.0, sm = 0.0, adx = kNaN, sum = 0.0;
  t.ema_short[0] = es;
  t.ema_long[0] = el;
  t.atr14[0] = atr;
  for (std::size_t i = 1; i < n; ++i) {
    const double c = close[i], pc = close[i - 1];
    es = c * ks + es * (1.0 - ks);
    el = c * kl + el * (1.0 - kl);
    const double d = c - pc;
    const double g = d > 0 ? d : 0.0, l = d < 0 ? -d : 0.0;
    const double up = std::max(high[i] - high[i - 1], 0.0), down = std::max(low[i - 1] - low[i], 0.0);
    const double tr = std::max({high[i] - low[i], std::fabs(high[i] - pc), std::fabs(low[i] - pc)});
    if (i == 1) {  // the first change seeds the change averages
      gain = g;
      loss = l;
      sp = up;
      sm = down;
    } else {
      // Same as 13/14 of the old average plus 1/14 of the new value: an average of 14 and a new
      // value of 28 give 15.
      gain += w * (g - gain);
      loss += w * (l - loss);
      sp += w * (up - sp);
      sm += w * (down - sm);
    }
    atr += w * (tr - atr);
    t.ema_short[i] = es;
    t.ema_long[i] = el;
    t.atr14[i] = atr;
    // A smoothed gain of 2 and loss of 1 give 100 - 100 / 3, about 66.67.
    if (loss != 0.0) t.rsi14[i] = 100.0 - 100.0 / (1.0 + gain / loss);
    if (atr != 0.0 && !std::isnan(atr)) {
      const double pdi = 100.0 * sp / atr, mdi = 100.0 * sm / atr;
      // Neither smoothed movement is negative, so a nonzero -DI also keeps the sum in the DX
      // divisor from being 0.
      if (mdi != 0.0) {
        const double dx = 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
        // NaN marks an ADX without a first DX yet; that DX becomes the seed, since averaging with
        // NaN would stay NaN for good.
        adx = std::isnan(adx) ? dx : adx + w * (dx - adx);
      }
    }
    t.adx[i] = adx;
  }
  for (std::size_t i = win - 1; i < n; ++i) {
    const double* x = close.data() + (i + 1 - win);
    // The first window starts at offset 0 and so takes the full sum, which gives the sliding
    // branch a valid sum to update.
    if ((i + 1 - win) % kResum == 0) {
      sum = 0.0;
      for (std::size_t k = 0; k < win; ++k) sum += x[k];
    } else {
      // Adds the close that entered the window and takes off the one just before its start.
      sum += x[win - 1] - close[i - win];
    }
    const double mean = sum / static_cast<double>(win);
    double ss = 0.0;
    for (std::size_t k = 0; k < win; ++k) ss += (x[k] - mean) * (x[k] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(win - 1));
    t.bb_upper[i] = mean + kBandWidth * sd;
    t.bb_lower[i] = mean - kBandWidth * sd;
  }
  return t;
}

}  // namespace pelmora::indicators
