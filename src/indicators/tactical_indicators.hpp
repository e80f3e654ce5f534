#pragma once
// The indicator routines of the tactical scheduler (market fingerprint and
// strategy fitness) and of the strategic analyzer (trend stage, range
// quality, timeframe direction).
//
// They are a variant of their own: the EMA starts at the first value (no
// simple-mean seed) and has one value per input, the ADX smooths with that
// EMA and floors its divisors instead of skipping values, and the Bollinger
// deviation is the population one. Nothing here is interchangeable with the
// shared functions of indicators.hpp, the generators' variants or the regime
// classifier's routines, even where a result happens to agree. Nothing here
// throws on short input; the callers decide how many bars they need.

#include <span>
#include <vector>

#include "indicators/bar.hpp"

namespace pelmora::indicators {

// EMA with k = 2 / (period + 1): the first entry is the first value, every
// later one value x k + previous x (1 - k); as many entries as values (none
// for none). A period below 1 is read as 1.
std::vector<double> tactical_ema(std::span<const double> values, int period);

// The last entry of tactical_ema(values, period); 0.0 for no values.
double tactical_ema_last(std::span<const double> values, int period);

// One true range per bar: the first bar's is high - low, each later bar's
// the largest of high - low, |high - previous close| and |low - previous
// close|.
std::vector<double> tactical_true_ranges(const Bars& bars);

struct TacticalAdx {
  std::vector<double> adx;  // one value per bar after the first
  double plus_di = 0.0;     // last +DI
  double minus_di = 0.0;    // last -DI
  double last() const { return adx.empty() ? 0.0 : adx.back(); }
};

// ADX over `period` (14 for the scheduler): for each bar after the first,
// up = high - previous high and down = previous low - low give +DM (up when
// up > down and up > 0, else 0) and -DM (the roles swapped); the smoothed
// true range is the EMA of the true ranges; +DI is the EMA of
// +DM / max(smoothed true range of the same bar, 0.0001) x 100, -DI likewise;
// DX = |+DI - -DI| / max(+DI + -DI, 0.01) x 100; the ADX is the EMA of DX.
// Fewer than two bars give an empty series and zero DIs.
TacticalAdx tactical_adx(const Bars& bars, int period = 14);

struct TacticalBollinger {
  double middle = 0.0;
  double upper = 0.0;
  double lower = 0.0;
};

// Bands over the last `period` closes (all of them when fewer): the middle is
// their mean, the deviation the square root of the mean squared distance
// from it (divided by the count), the bands `width` deviations away. No
// closes give zeros.
TacticalBollinger tactical_bollinger(std::span<const double> closes, int period = 20, double width = 2.0);

// Highest high and lowest low of the last `count` bars (all of them when
// fewer); 0.0 for no bars.
double donchian_high(const Bars& bars, std::size_t count);
double donchian_low(const Bars& bars, std::size_t count);

}  // namespace pelmora::indicators
