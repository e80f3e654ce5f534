#pragma once
// The indicators of the session analyzer, which scores each trading
// session's M5 bars, and whose ADX the pipeline also reads for its regime
// input.
//
// Its EMA and ATR are the shared ones of indicators.hpp (the same seeding
// and smoothing); its RSI and ADX are variants of their own: the RSI list is
// one entry longer than the closes and treats zero averages its own way, and
// the ADX falls back only when there is nothing to smooth. Nothing here is
// interchangeable with the other variants of this library.
//
// Periods must be at least 1; a smaller period throws std::invalid_argument.

#include <span>
#include <string>

#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"  // Series, ema, atr

namespace pelmora::indicators {

// EMA: undefined for the first period - 1 entries, the simple mean of the
// first `period` values at entry period - 1, then value x k + previous x
// (1 - k), k = 2 / (period + 1); all undefined with fewer values. The shared
// `ema`.
inline Series session_ema(std::span<const double> values, int period) { return ema(values, period); }

// True ranges (the first bar's is high - low) smoothed by the EMA above;
// callers read an undefined entry as 0. The shared `atr`.
inline Series session_atr(const Bars& bars, int period = 14) { return atr(bars, period); }

// RSI over the changes of consecutive closes. With fewer than `period`
// changes: all undefined, as long as the closes. Otherwise one entry longer
// than the closes: period + 1 undefined entries, the value from the simple
// means of the first `period` gains and losses, then Wilder's smoothing
// (average x (period - 1) + new) / period for each further change. Each
// value is 100 - 100 / (1 + RS), RS being 1 when both averages are 0 and 100
// when only the loss average is 0. Read at the index of the last close, the
// list gives the RSI as of the bar before the last.
Series session_rsi(std::span<const double> closes, int period = 14);

struct SessionAdx {
  double value = 25.0;
  std::string label = "TRANSITION";  // "WEAK_TREND" (>= 25), "RANGING" (>= 18), "TRANSITION"
};

// "WEAK_TREND" at 25 and above, "RANGING" at 18 and above, else "TRANSITION".
std::string session_adx_label(double value);

// ADX over EMA-smoothed directional movement. Per bar after the first:
// up = high - previous high, down = previous low - low; +DM is the up move
// when it exceeds the down move and is positive (else 0), -DM likewise; true
// ranges as for the ATR. TR, +DM and -DM are smoothed by the EMA above. The
// +DI and -DI of position i are 100 x smoothed DM / smoothed TR taken at
// position i + 1; where that position is undefined, beyond the end (always so
// for the last) or its smoothed TR is 0, both are 0. DX = 100 x |+DI - -DI| /
// (+DI + -DI), 0 when the sum is 0. The ADX is the last EMA of all DX values,
// 25.0 when undefined. Fewer than period + 1 bars: (25.0, "TRANSITION").
SessionAdx session_adx(const Bars& bars, int period = 14);

}  // namespace pelmora::indicators
