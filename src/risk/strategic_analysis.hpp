#pragma once
// Strategic analysis: judgements a strategy mix can act on, refined from the
// coarse regime labels:
//  - the stage of a trend (early, mid, late, exhaustion) with its risk
//    multiplier and tactics;
//  - the quality of a range (tradeable, noisy, breakout setup, avoid);
//  - a direction agreed across M5, H1 and D1 and a language-model opinion;
//  - a risk multiplier and a preferred strategy family from a GARCH(1,1)
//    volatility reading.
// Each is a pure function of its arguments. Bars are maps (`close`, and
// `high`/`low`/`tick_volume` where needed), oldest first; absent or
// unreadable values read 0. Nothing throws.

#include <string_view>

#include "base/json.hpp"

namespace pelmora::risk {

// {stage, confidence (2 decimals), description, risk_multiplier, tactics,
// and except for UNCLASSIFIED and NON_TREND metrics {ema21_distance,
// ema21_50_gap (6 decimals), rsi_divergence, vol_declining, hist_declining}}.
// Fewer than 50 bars: UNCLASSIFIED. `vol_expanding` is accepted and not used.
Json classify_trend_stage(const Json& bars, double adx, double adx_slope, bool ema_aligned, double efficiency,
                          bool vol_expanding, double rsi = 50.0);

// {quality, score (0..1, 2 decimals), description, tactics, and except for
// UNKNOWN breakdown (each contribution by name, 2 decimals)}. Fewer than 50
// bars: UNKNOWN.
Json score_range_quality(const Json& bars, double adx, double atr_expansion, double bb_width, double bb_position,
                         double efficiency);

// The direction of one timeframe's bars: {direction LONG/SHORT/NEUTRAL,
// confidence}; fewer than 20 bars give NEUTRAL 0.0.
Json timeframe_direction(const Json& bars);

// {direction, confidence (at most 0.95, 2 decimals), consensus_type (FULL,
// MAJORITY, WEAK, NONE), tf_breakdown {M5, H1, D1}, llm_input,
// risk_implication (full_risk, cautious, defensive)}. Absent timeframes
// count as NEUTRAL.
Json resolve_multi_tf_direction(const Json& m5_bars, const Json& h1_bars = nullptr, const Json& d1_bars = nullptr,
                                std::string_view llm_direction = "NEUTRAL", double llm_confidence = 0.0);

// Volatilities as fractions, annual volatility in percent. {multiplier,
// vol_regime (PERSISTENT, MEAN_REVERTING, MODERATE), prefer_strategy_family
// (trend, range or null), description, metrics {cond_vol_pct,
// long_run_vol_pct, vol_ratio, persistence, annual_vol_pct}}; without a
// positive conditional and long-run volatility: {multiplier 1.0, regime
// "unknown", description "GARCH unavailable", prefer_strategy_family null}.
Json garch_risk_multiplier(double cond_vol = 0.0, double long_run_vol = 0.0, double alpha = 0.0, double beta = 0.0,
                           double annual_vol = 0.0);

}  // namespace pelmora::risk
