#pragma once
// How far a trend has run before the EMA/MACD generator joins it: three tests
// and a distance check combined into a score and a stage, "EARLY", "MIDDLE"
// or "LATE". Pure functions over the bars and the RSI and ADX series of the
// indicator functions (aligned so that their last entry is the latest bar).
//
// The entries of the series read here must be defined; an empty entry inside
// a window that is read throws std::invalid_argument.

#include <optional>
#include <string>
#include <string_view>

#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"

namespace pelmora::strategy {

using indicators::Bars;
using indicators::Series;

// The functions below take the trend's side: buy is a long trend, any other
// side a short one. Each has a form taking the side as a word, where only
// BUY exactly is long.

// "LATE_STAGE" when the last close sits within 0.2 ATR of the window's
// extreme while RSI lags 5 points behind its own extreme; else "MIDDLE"
// (also with fewer than `lookback` bars or RSI entries). Without a positive
// ATR the last bar's high - low is the distance unit.
std::string detect_momentum_divergence(const Bars& bars, const Series& rsi_series, Side side = Side::buy,
                                       int lookback = 20, std::optional<double> atr = std::nullopt);
std::string detect_momentum_divergence(const Bars& bars, const Series& rsi_series, std::string_view side,
                                       int lookback = 20, std::optional<double> atr = std::nullopt);

// Last ADX entry against the one `window` positions from the end: above +2
// "ACCELERATING", below -2 "DECELERATING", else (or with fewer than
// window + 1 entries) "STABLE".
std::string adx_momentum(const Series& adx_series, int window = 10);

// The newer half of the last `lookback` bars against the older half (mean of
// the 5 highest highs and of the 5 lowest lows): "BREAKING" when both are
// lower (long side) or both higher (short side); else, or with fewer than
// `lookback` bars, "INTACT".
std::string detect_structure_break(const Bars& bars, Side side = Side::buy, int lookback = 40);
std::string detect_structure_break(const Bars& bars, std::string_view side, int lookback = 40);

struct TrendStage {
  std::string stage;  // "EARLY" (score >= 2), "MIDDLE" (0, 1), "LATE" (< 0)
  int score = 0;      // at most 3
};

// Divergence MIDDLE +1 / LATE_STAGE -3; ADX ACCELERATING +1 / DECELERATING -2;
// structure INTACT +1 / BREAKING -2; a last close more than 1.5 ATR from the
// given EMA21 -3.
TrendStage trend_stage_score(const Bars& bars, const Series& adx_series, const Series& rsi_series,
                             Side side = Side::buy, std::optional<double> ema21 = std::nullopt,
                             std::optional<double> atr = std::nullopt);
TrendStage trend_stage_score(const Bars& bars, const Series& adx_series, const Series& rsi_series,
                             std::string_view side, std::optional<double> ema21 = std::nullopt,
                             std::optional<double> atr = std::nullopt);

}  // namespace pelmora::strategy
