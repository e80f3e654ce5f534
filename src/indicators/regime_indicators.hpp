#pragma once
// The indicator routines of the four-dimension regime classifier, which the
// market analyzer and the technical trend bias use as well.
//
// They are a variant of their own: the ADX here smooths with the EMA
// (k = 2 / (p + 1)), not Wilder's 1/p, takes its DX only where the smoothed
// true range is not 0, and falls back to fixed defaults; nothing here is
// interchangeable with the shared functions of indicators.hpp or with the
// generators' variants, even where a result happens to agree.

#include <span>
#include <vector>

#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"  // Series

namespace pelmora::indicators {

// EMA: all entries empty with fewer values than `period`; otherwise entries
// 0 .. period - 2 empty, entry period - 1 the simple mean of the first
// `period` values, then value x k + previous x (1 - k), k = 2 / (period + 1).
// Throws std::invalid_argument for a period below 1.
Series regime_ema(std::span<const double> values, int period);

// The last entry of regime_ema(values, period), computed with the same
// arithmetic without building the list; empty with fewer values than
// `period`.
std::optional<double> regime_ema_last(std::span<const double> values, int period);

// One true range per bar: the first bar's is high - low (at least 0); each
// later bar's the largest of high - low, |high - previous close| and
// |low - previous close|.
std::vector<double> regime_true_range_series(const Bars& bars);

// Arithmetic mean; 0.0 for no values.
double regime_mean(std::span<const double> values);

// The mean of the last `count` values (all of them when there are fewer).
double regime_mean_of_last(std::span<const double> values, std::size_t count);

struct AdxDi {
  double adx = 20.0;
  double plus_di = 25.0;
  double minus_di = 25.0;
  double adx_slope = 0.0;  // last DX minus the sixth-last
  double di_diff = 0.0;    // plus_di - minus_di
};

// ADX and directional indices over `period`, each rounded to 1 decimal.
// Fewer than period + 1 bars give the defaults (20, 25, 25, 0, 0). +DM, -DM
// and the true ranges from the second bar on are smoothed by `regime_ema`;
// where the smoothed true range is not 0 the DIs are taken, and DX where
// their sum is positive. The ADX is the last `regime_ema` over the DX values
// (20 when fewer than `period` exist); a DI that is missing or exactly 0
// reads 25; the slope needs 6 DX values (else 0). Throws
// std::invalid_argument for a period below 1.
AdxDi regime_adx_di(const Bars& bars, int period = 14);

}  // namespace pelmora::indicators
