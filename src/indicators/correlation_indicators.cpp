/*
 * Computes whole series over spans of values, each call starting afresh with no state kept between
 * calls. Periods and windows pass through one clamp, which the index arithmetic of the loops
 * relies on. The rolling correlation applies the plain one to successive slices, and the ATR feeds
 * its true ranges to the zero-filled EMA. A 0.0 in a result can therefore mean either undefined or
 * a real zero.
 */
#include "indicators/correlation_indicators.hpp"

#include <algorithm>
#include <cmath>

namespace pelmora::indicators {

namespace {
// The clamp comes before the cast because a negative int would turn into a huge size_t. A result
// of at least 1 also keeps p - 1 from wrapping and the divisions by p from dividing by zero.
std::size_t correlation_span(int n) { return static_cast<std::size_t>(std::max(1, n)); }
}  // namespace

std::vector<double> zero_filled_ema(std::span<const double> values, int period) {
  const std::size_t p = correlation_span(period);
  std::vector<double> out(values.size(), 0.0);
  // As p is at least 1, this also returns for empty input, and it keeps the write to out[p - 1] in
  // range.
  if (values.size() < p) return out;
  const double a = 2.0 / (static_cast<double>(p) + 1.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < p; ++i) sum += values[i];
  double e = sum / static_cast<double>(p);
  out[p - 1] = e;
  // With period 3, a is 0.5: the values 2, 4, 6, 8 give a seed of 4 and then 8 x 0.5 + 4 x 0.5 =
  // 6, so the list is 0, 0, 4, 6.
  for (std::size_t i = p; i < values.size(); ++i) {
    e = values[i] * a + e * (1.0 - a);
    out[i] = e;
  }
  return out;
}

std::vector<double> rate_of_change(std::span<const double> values, int period) {
  const std::size_t p = correlation_span(period);
  std::vector<double> out(values.size(), 0.0);
  for (std::size_t i = p; i < values.size(); ++i) {
    const double before = values[i - p];
    out[i] = before == 0.0 ? 0.0 : (values[i] - before) / before * 100.0;
  }
  return out;
}

std::vector<double> rolling_zscore(std::span<const double> values, int window) {
  const std::size_t w = correlation_span(window);
  std::vector<double> out(values.size(), 0.0);
  // Starting at w gives the first entry a full window before it. With window 2, the values 1, 3, 6
  // have mean 2 and variance 1 before the last, so its score is 4.
  for (std::size_t i = w; i < values.size(); ++i) {
    double mean = 0.0;
    for (std::size_t k = i - w; k < i; ++k) mean += values[k];
    mean /= static_cast<double>(w);
    double var = 0.0;
    for (std::size_t k = i - w; k < i; ++k) var += (values[k] - mean) * (values[k] - mean);
    var /= static_cast<double>(w);
    // After a flat window the score is the plain difference from the mean: 5, 5, 7 with window 2
    // gives 2.
    const double sd = var > 0.0 ? std::sqrt(var) : 1.0;
    out[i] = (values[i] - mean) / sd;
  }
  return out;
}

double pearson_correlation(std::span<const double> a, std::span<const double> b) {
  // The lists are paired from their first elements, so the surplus dropped from the longer one is
  // at its end.
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 3) return 0.0;
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double cov = 0.0, va = 0.0, vb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    cov += da * db;
    va += da * da;
    vb += db * db;
  }
  if (va == 0.0 || vb == 0.0) return 0.0;
  // The sums are not divided by n, since that factor would cancel between numerator and
  // denominator.
  return cov / std::sqrt(va * vb);
}

std::vector<double> rolling_correlation(std::span<const double> a, std::span<const double> b, int window) {
  const std::size_t w = correlation_span(window);
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<double> out(n, 0.0);
  // Each slice covers i + 1 - w to i. A window of 1 or 2 gives 0.0 throughout, because
  // pearson_correlation needs 3 points.
  for (std::size_t i = w - 1; i < n; ++i)
    out[i] = pearson_correlation(a.subspan(i + 1 - w, w), b.subspan(i + 1 - w, w));
  return out;
}

double correlation_atr(const Bars& bars, int period) {
  if (bars.size() < 2) return 0.0;
  std::vector<double> tr;
  tr.reserve(bars.size() - 1);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double pc = bars[i - 1].close;
    tr.push_back(std::max({bars[i].high - bars[i].low, std::fabs(bars[i].high - pc), std::fabs(bars[i].low - pc)}));
  }
  // The list holds at least one true range here, so back() is valid. With fewer true ranges than
  // the period the result is 0.0: period 14 needs 15 bars.
  return zero_filled_ema(tr, period).back();
}

}  // namespace pelmora::indicators
