#pragma once
// The series functions of the dollar-index correlation signal: a zero-filled
// EMA, the rate of change, a rolling z-score, Pearson's correlation (whole and
// rolling) and an ATR that starts at the second bar.
//
// They are a variant of their own: undefined entries read 0.0 rather than
// being absent, and the ATR skips the first bar's range; nothing here is
// interchangeable with the shared functions or the other variants of this
// library. Lists are as long as their input. Periods and windows below 1 are
// read as 1; nothing here throws.

#include <span>
#include <vector>

#include "indicators/bar.hpp"

namespace pelmora::indicators {

// EMA with a = 2 / (period + 1): with fewer values than `period` all 0.0;
// otherwise period - 1 zeros, the mean of the first `period` values, then
// value x a + previous x (1 - a).
std::vector<double> zero_filled_ema(std::span<const double> values, int period);

// Rate of change in percent: the first `period` entries 0.0, then
// (x[i] - x[i - period]) / x[i - period] x 100, 0.0 where x[i - period] is 0.
std::vector<double> rate_of_change(std::span<const double> values, int period);

// Rolling z-score: entries before `window` are 0.0; at i, the mean and the
// population standard deviation of the `window` values before i (i
// excluded), z = (x[i] - mean) / deviation, the deviation read as 1.0 when
// the variance is 0.
std::vector<double> rolling_zscore(std::span<const double> values, int window);

// Pearson correlation of two lists of the same length (the shorter length
// when they differ); 0.0 with fewer than 3 points or when either list does
// not vary.
double pearson_correlation(std::span<const double> a, std::span<const double> b);

// Rolling correlation: entries before the first full window are 0.0; the
// entry at i is the correlation of the `window` values ending at i.
std::vector<double> rolling_correlation(std::span<const double> a, std::span<const double> b, int window);

// True ranges from the second bar on (the largest of high - low,
// |high - previous close| and |low - previous close|), smoothed by
// zero_filled_ema; its last value, 0.0 with fewer than 2 bars.
double correlation_atr(const Bars& bars, int period);

}  // namespace pelmora::indicators
