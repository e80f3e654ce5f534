#pragma once
// The indicator variants that some generators compute for themselves.
//
// They differ from the shared indicator functions (indicators.hpp) in
// seeding, smoothing, defaults or fallbacks, and each generator uses the one
// named for it; they are not interchangeable with the shared ones.

#include <optional>
#include <span>
#include <vector>

#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"

namespace pelmora::indicators {

// True range of bar i (i >= 1): the largest of high - low, |high - previous
// close| and |low - previous close|.
double true_range_at(const Bars& bars, std::size_t i);

// ATR as the simple mean of the last `period` true ranges; 0.0 with fewer
// than period + 1 bars. Used by the ADX breakout, pullback-fade,
// mean-reversion and (with period 14) Wyckoff generators.
double atr_simple_mean(const Bars& bars, int period);

// RSI of the last close from simple averages (not Wilder's): the means of
// the last `period` gains and losses (a change counts as 0 on the side it
// does not move); 100 when the average loss is below 1e-9. Empty with fewer
// than period + 1 closes. Used by the RSI-extreme generator.
std::optional<double> rsi_simple(std::span<const double> closes, int period);

// The ADX breakout generator's ADX: +DM, -DM and true ranges from the second
// bar on, each smoothed by the shared `ema`; DX where the smoothed true range
// is defined and not 0; the ADX is the last value of `ema` over the DX values
// that exist. 20.0 with fewer than period + 1 bars or when that last EMA has
// no value.
double adx_breakout_adx(const Bars& bars, int period);

// --- The Wyckoff generator's own indicators --------------------------------

// Scalar EMA: the mean of all values when there are fewer than `period`
// (0.0 for none); otherwise seeded with the mean of the first `period` and
// run with k = 2 / (period + 1) over the rest; the final value.
double wyckoff_scalar_ema(std::span<const double> values, int period);

// EMA list that starts at its seed (the mean of the first `period` values),
// then k = 2 / (period + 1): one entry per value from index period - 1 on;
// empty with fewer values than `period`.
std::vector<double> wyckoff_ema_list(std::span<const double> values, int period);

// ADX (period 14) from wyckoff_ema_list smoothing; 0.0 with fewer than 42
// bars or when the DX list gives no value.
double wyckoff_adx(const Bars& bars);

// Money-flow index (period 14) over typical price x tick volume (missing
// volume reads as 1); an unchanged typical price counts as negative flow.
// 50.0 with fewer than 15 bars; 100.0 when the negative flow is below 1e-9.
double wyckoff_mfi(const Bars& bars);

struct WyckoffVolumeProfile {
  double average = 1.0;  // mean tick volume of the last 20 bars
  double ratio = 1.0;    // last 5 against that mean
  double trend = 0.0;    // last 5 against the 5 before them
};
WyckoffVolumeProfile wyckoff_volume_profile(const Bars& bars);

struct WyckoffSupplyDemand {
  double ratio = 1.0;       // (cumulative + average) / (2 x average)
  double percentage = 0.0;  // cumulative / average
};
// Close-to-close deltas x tick volume: cumulative = scalar EMA(10) of the
// deltas, average = scalar EMA(10) of their sizes.
WyckoffSupplyDemand wyckoff_supply_demand(const Bars& bars);

// Tick volume as the Wyckoff generator reads it: 1 when missing.
double wyckoff_volume(const Bar& bar);

// --- The bar feed's own indicators -----------------------------------------
// (Its EMA, SMA, MACD, ATR and Bollinger bands are the shared ones.) A period
// below 1 throws std::invalid_argument, as everywhere in this library.

// Wilder's RSI listed one entry longer than `closes`, its last entry
// belonging to the last close: period + 1 empty entries, the value from the
// simple means of the first `period` gains and losses, then Wilder smoothing
// for each further change; 100 when the average loss is exactly 0. With
// fewer than period + 1 closes: as many empty entries as closes.
Series bar_feed_rsi(std::span<const double> closes, int period);

// The bar feed's ADX: the session analyzer's (session_indicators.hpp), but
// 25.0 with fewer than period + 15 bars.
double bar_feed_adx(const Bars& bars, int period);

}  // namespace pelmora::indicators
