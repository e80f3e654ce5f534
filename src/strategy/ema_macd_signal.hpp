#pragma once
// The default generator: EMA alignment, MACD momentum, RSI, Bollinger bands
// and ADX behind a regime funnel.
//
// It first obeys the route family the pipeline decided for the cycle
// (`_system_route_family`): "blocked" and "range" hold, "range_loosening"
// scales the confidence by 0.6. The funnel then classifies the latest bars
// as EXTREME_TREND, BREAKOUT, EARLY_TREND, TRENDING or RANGING; the first two
// use the extreme/breakout mode, TRENDING the trend mode and RANGING the
// range mode. An entry gets its stop-loss and take-profit from ATR multiples
// (the effective `sl_atr_mult_trend` / `tp_atr_mult_trend`, read on every
// analysis) with minimum distances of 4.0 and 6.0 price units.
//
// `analyze` stores a given `atr_floor` into the object's parameters, so one
// object must not be analysed from two threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "indicators/indicators.hpp"
#include "strategy/signal.hpp"

namespace pelmora::strategy {

struct RegimeFunnel {
  std::string regime;              // EXTREME_TREND, BREAKOUT, EARLY_TREND, TRENDING, RANGING, UNCERTAIN
  bool volatility_surge = false;
  std::string price_breakout = "NONE";  // UPWARD, DOWNWARD, NONE
};

// First match wins: momentum burst (latest body > 3 ATR), price breakout
// against the 48 bars before the latest, MACD cross at ADX >= 20 with price
// confirmation, then ADX >= 24 TRENDING else RANGING. Fewer than 50 bars:
// UNCERTAIN. A bar without `open` has no body.
RegimeFunnel detect_regime_v2(const Bars& bars, double adx, double atr, const Series* macd_line = nullptr,
                              const Series* signal_line = nullptr);

// The side the last 10 non-zero closes (at least 8 of them) point to, as its
// word: BUY when they rose in at least 65 % of the count (rounded down), SELL
// when they fell as often, else empty. A flat step counts as a fall.
std::string intended_side(const Bars& bars);

// The current readings an analysis works from (the last entry of each series,
// an empty entry reading as 0), with the risk-level bonus and the ATR floor.
struct EmaMacdReadings {
  double ema_short = 0, ema_long = 0, ema_trend = 0;
  double rsi = 0, hist = 0, norm = 0, adx = 0, atr = 0;
  double bb_upper = 0, bb_lower = 0, close = 0;
  double aggressive_bonus = 0.0;  // 0.05 when the effective risk level is "aggressive"
  double atr_floor = 1.0;
};

// What a mode proposes before the entry step.
struct EntryProposal {
  Side side = Side::none;
  double confidence = 0.0;
  std::string reason;
};

// Extreme/breakout mode: the short EMA against the long EMA decides the side;
// the counter-direction dampening applies.
std::optional<EntryProposal> extreme_breakout_signal(const std::string& regime, const EmaMacdReadings& r,
                                                     const CounterDirection& counter);
// Trend mode: full or partial EMA alignment, confidence factors, the ATR
// floor and the trend stage (LATE drops, MIDDLE discounts).
std::optional<EntryProposal> trend_signal(const Bars& bars, const Series& adx_series, const Series& rsi_series,
                                          const EmaMacdReadings& r);
// Range mode: a close near the lower band buys, near the upper band sells
// (the sell wins when both apply).
std::optional<EntryProposal> range_signal(const EmaMacdReadings& r);

struct StopDistances {
  double sl_mult = 0, tp_mult = 0;
  double sl_distance = 0, tp_distance = 0;
};
// Multiples scaled by the clamped volatility ratio, floored at 1.2 (SL) and
// 1.5 x SL (TP); distances at least 4.0 and 6.0 price units.
StopDistances stop_distances(double atr, double sl_mult_trend, double tp_mult_trend, double vol_ratio = 1.0);

class EMAMacdSignalGenerator : public BaseSignalGenerator {
 public:
  static constexpr std::string_view STRATEGY_ID = "ema_macd_v2";
  static const Json& DEFAULT_PARAMS();

  explicit EMAMacdSignalGenerator(const Json& params = nullptr);

  std::string class_name() const override { return "EMAMacdSignalGenerator"; }
  std::string get_strategy_id() const override { return std::string(STRATEGY_ID); }
  Json get_params_schema() const override;

  Signal analyze(const Bars& bars, const Json& params = nullptr) override { return analyze(bars, params, 1.0); }
  // `vol_ratio` (current to long-run volatility, clamped to 0.5 .. 2.0) scales
  // the stop-loss and take-profit multiples.
  Signal analyze(const Bars& bars, const Json& params, double vol_ratio);

 private:
  // The coerced parameters of the last analysis without call parameters, and
  // the stored parameters they were coerced from: an unchanged map is not
  // coerced again.
  Json coerced_source_;
  Json coerced_;
};

// Type coercion of the merged parameter map: keys naming a period or an
// indicator become whole numbers (truncating; `bb_std` too); keys naming a
// multiple, level, distance or volume become numbers (a text only when it is
// digits with at most one decimal point). Throws std::invalid_argument for a
// value that cannot be converted.
Json coerce_ema_macd_params(const Json& params);

namespace ema_macd_signal {
// The module's own factory: "ema_macd", "ema" and "default"; any other name
// throws std::invalid_argument "Unknown strategy type: <strategy_type>".
std::unique_ptr<EMAMacdSignalGenerator> create_generator(std::string_view strategy_type = "ema_macd",
                                                         const Json& params = nullptr);
}  // namespace ema_macd_signal

}  // namespace pelmora::strategy
