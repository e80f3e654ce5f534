#pragma once
// Market fingerprint and tactical fitness: the tactical scheduler's weights
// that follow the market bar by bar. Each cycle one fingerprint (a flat map
// of scalar features) is taken from the recent bars, and every active
// strategy is scored on direction, timing, regime fit and anti-fade plus a
// session factor; its `final_weight` is its tactical weight when instance
// signals are combined.
//
// Pure computation: no file, no state. Bars with missing or unreadable
// prices read as 0 and every divisor is floored, so extraction never fails;
// scoring a fingerprint that is not stale but lacks a key the scorer reads
// throws std::out_of_range.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

// Bars a fingerprint needs; fewer give a stale one.
inline constexpr std::size_t kFingerprintMinBars = 20;

// The tactical profile of each built-in strategy, keyed by strategy id. Its
// families are the scorer's own (`trend`, `range`, `hybrid`, `meta`), not
// the registry's styles.
const Json& STRATEGY_PROFILES();

// `MarketFingerprint`. With fewer than 20 bars: {_stale: true, _bars: n}.
// Otherwise, in this order: _stale (false), _bars, _session, _regime, adx,
// adx_slope, di_diff, ema_aligned, bullish_align, bearish_align, efficiency,
// same_dir_bars, atr_ratio, atr_expansion, bb_width, bb_position,
// bar_range_ratio, prev_bar_range, momentum_contracting, rsi, rsi_change,
// vol_expanding, vol_contracting, dc_breakout_up, dc_breakout_down,
// macd_hist_change, pullback_depth. `bars` is a list of maps with high, low,
// close and tick_volume, oldest first; only `rsi14` and `rsi14_prev` of
// `indicators` are read (50 when absent or 0).
Json extract_market_fingerprint(const Json& bars, std::string_view session_bucket = "NORMAL",
                                const Json& indicators = nullptr, std::string_view regime_label = "UNKNOWN");

// `TacticalScore`: the fitness of one strategy.
struct TacticalScore {
  double final_weight = 0.0;     // 0.001..0.5, 4 decimals
  double direction_score = 0.0;  // 3 decimals
  double timing_score = 0.0;     // 3 decimals
  double regime_fit = 0.0;       // 3 decimals
  double anti_fade = 0.0;        // 3 decimals
  double session_mult = 0.0;     // 2 decimals
  std::vector<std::string> breakdown;  // at most 8 reasons
  Json to_json() const;
};

// A stale fingerprint gives the dead score (every number 0.0, breakdown
// ["stale_data"]). `sub_consensus` (-1..1) is the agreement of a meta
// strategy's sub-signals.
TacticalScore score_strategy_fitness(std::string_view strategy_id, const Json& fp, double route_base_weight = 0.1,
                                     std::string_view session_bucket = "NORMAL", double sub_consensus = 0.0);

// Every strategy of `route_weights` (a map of strategy id to base weight,
// each read as a number) scored with its base weight and its entry of
// `sub_consensus_map` (0.0 when absent), in the order of `route_weights`.
// Throws std::invalid_argument for a weight that is not a number.
std::vector<std::pair<std::string, TacticalScore>> score_all_strategies(const Json& fp, const Json& route_weights,
                                                                       std::string_view session_bucket = "NORMAL",
                                                                       const Json& sub_consensus_map = nullptr);

}  // namespace pelmora::risk
