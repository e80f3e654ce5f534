#pragma once
// The offline training's indicator variants, computed once over a whole bar
// table for the rule strategy the training searches.
//
// Every series here has one plain double per bar, NaN where it is not
// defined. They differ from the shared functions (indicators.hpp) in
// seeding and smoothing and are not interchangeable with them:
// - the EMA is seeded with the first value (no start-up mean);
// - Wilder smoothing is exponential smoothing with weight 1/14 for the
//   newest value, seeded with the first defined value, without start-up
//   bias correction; an undefined value inside a series leaves the average
//   where it was (and the entry repeats it);
// - the Bollinger bands use the sample deviation (divisor n - 1).

#include <span>
#include <vector>

namespace pelmora::indicators {

inline constexpr double kTrainingWilderWeight = 1.0 / 14.0;

// EMA of `values` with span `span` (weight 2 / (span + 1)) seeded with the
// first value; defined from the first entry on. Throws std::invalid_argument
// for a span below 1.
std::vector<double> ema_first_seeded(std::span<const double> values, int span);

// Wilder smoothing (see above): NaN until the first defined value.
std::vector<double> wilder_smoothed(std::span<const double> values);

// RSI of the closes: changes split into gains and losses, each Wilder
// smoothed; RS = gain / loss; 50 where RS is undefined (the first bar, a
// smoothed loss of 0).
std::vector<double> training_rsi(std::span<const double> closes);

// Wilder-smoothed true range (the first bar's is its high - low).
std::vector<double> training_atr(std::span<const double> high, std::span<const double> low,
                                 std::span<const double> close);

// ADX: +DM and -DM (each floored at 0, both counted), DI = 100 x Wilder(DM)
// / ATR (undefined where the ATR is 0), DX = 100 x |+DI - -DI| / (+DI +
// -DI) (undefined where -DI is 0), ADX = Wilder(DX). `atr` is training_atr
// of the same bars.
std::vector<double> training_adx(std::span<const double> high, std::span<const double> low,
                                 std::span<const double> atr);

// Bollinger bands over a 20-bar window: mean +- 2 x the sample deviation;
// NaN for the first 19 entries.
struct TrainingBands {
  std::vector<double> upper;
  std::vector<double> lower;
};
TrainingBands training_bollinger(std::span<const double> closes);

}  // namespace pelmora::indicators
