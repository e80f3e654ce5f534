#pragma once
// The exit market sensor: recent M5 bars and the current quote become one
// market context (volatility, trend strength and quality, volume energy,
// nearby support and resistance, market phase, anomaly flags) for the exit
// optimizer. Pure computation: it reads no file and keeps nothing between
// calls.
//
// Too few bars (under 20), all closes 0 or no usable price give the context
// of defaults with `data_valid` false. A bar that lacks `high`, `low` or
// `close`, or a last bar without `open`, throws std::invalid_argument.

#include <cstdint>
#include <span>
#include <string>

#include "base/json.hpp"
#include "indicators/bar.hpp"

namespace pelmora::positions {

struct MarketContext {
  double atr = 3.0;                   // mean true range of the last 14 bars, price units
  double atr_ratio = 1.0;             // atr over the mean of rolling 14-bar ATR samples
  std::string vol_regime = "NORMAL";  // EXTREME, HIGH, ELEVATED, NORMAL or LOW
  double vol_percentile = 0.5;        // share of those samples at most atr
  double adx = 25.0;
  double adx_slope = 0.0;                  // ADX now minus five steps earlier
  double di_diff = 0.0;                    // +DI minus -DI
  std::string trend_strength = "NEUTRAL";  // NEUTRAL, BULL, STRONG_BULL, BEAR, STRONG_BEAR
  double trend_score = 0.0;                // -1 (strong bear) .. +1 (strong bull)
  bool ema_aligned = false;                // EMA 9 > EMA 21 > EMA 50
  double pullback_depth_atr = 0.0;
  bool structure_intact = true;
  int consecutive_bars = 0;  // at most 13
  bool vol_expanding = false;
  bool vol_contracting = false;
  double vol_ratio = 1.0;  // tick volume, last 5 bars over last 20
  double nearest_support = 0.0;
  double nearest_resistance = 0.0;
  double dist_to_support_atr = 999.0;
  double dist_to_resistance_atr = 999.0;
  bool inside_range = false;
  std::string phase = "UNKNOWN";  // ACCUMULATION, MARKUP, DISTRIBUTION, MARKDOWN or CHOP
  double phase_confidence = 0.0;
  bool flash_spike = false;
  bool liquidity_vacuum = false;
  bool gap_detected = false;
  double anomaly_score = 0.0;
  std::int64_t timestamp_ms = 0;  // creation time, epoch milliseconds
  bool data_valid = false;

  // The 29 fields in this order.
  Json to_json() const;
};

class ExitMarketSensor {
 public:
  // `bars`: maps with open, high, low, close and optionally tick_volume,
  // oldest first. `spread` (price units) when positive, else ask - bid.
  // `vol_ratio` (the GARCH ratio of the caller) does not change the result.
  MarketContext sense(const Json& bars, double bid = 0.0, double ask = 0.0, double spread = 0.0,
                      const std::string& regime_label = "UNKNOWN", double vol_ratio = 1.0) const;
  // The same over bars already read (each the bar its map reads as), for a
  // caller that has read them anyway: the same context as `sense` on their
  // maps.
  MarketContext sense_bars(std::span<const indicators::Bar> bars, double bid = 0.0, double ask = 0.0,
                           double spread = 0.0, const std::string& regime_label = "UNKNOWN") const;
};

// The process-wide sensor, created on first use.
ExitMarketSensor& get_exit_market_sensor();

}  // namespace pelmora::positions
