#pragma once
// The offline training's indicator variants, computed in one pass over a
// whole bar table for the rule strategy the training searches.
//
// Every series has one plain double per bar, NaN where it is not defined.
// They differ from the shared functions (indicators.hpp) in seeding and
// smoothing and are not interchangeable with them:
// - the EMAs are seeded with the first close (no start-up mean), weight
//   2 / (span + 1);
// - Wilder smoothing is exponential smoothing with weight 1/14 for the
//   newest value, seeded with the first defined value, without start-up
//   bias correction; an undefined value inside a series (a DX where -DI is 0
//   or the ATR is 0) leaves the average where it was, and the entry repeats it;
// - RSI: close-to-close gains and losses, each Wilder-smoothed; 100 - 100 /
//   (1 + gain / loss), and 50 where that is undefined (the first bar, a
//   smoothed loss of 0);
// - ATR: the Wilder-smoothed true range (the first bar's is high - low);
// - ADX: +DM and -DM (each floored at 0, both counted) Wilder-smoothed;
//   DI = 100 x smoothed DM / ATR, DX = 100 x |+DI - -DI| / (+DI + -DI)
//   (undefined where -DI is 0), ADX = the Wilder-smoothed DX; NaN on the
//   first bar;
// - Bollinger bands over 20 closes: mean +- 2 x the sample deviation
//   (divisor n - 1); NaN on the first 19 bars.
// All the averages run side by side in one loop, so their chains of
// dependent arithmetic overlap.

#include <span>
#include <vector>

namespace pelmora::indicators {

inline constexpr double kTrainingWilderWeight = 1.0 / 14.0;
inline constexpr int kTrainingBandWindow = 20;

struct TrainingIndicators {
  std::vector<double> ema_short, ema_long, rsi14, atr14, adx, bb_upper, bb_lower;
};

// The seven series over the bars (equal-length spans). Throws
// std::invalid_argument for an EMA span below 1 or spans of unequal length.
TrainingIndicators training_indicators(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, int ema_short, int ema_long);

}  // namespace pelmora::indicators
