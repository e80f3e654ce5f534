#pragma once
// Scoring of one trading session: the M5 bars whose UTC hour lies in the
// session's window are read into a directional score (EMA alignment, RSI
// zone, ADX strength and the session's own regime), cross-checked with the
// market analyzer, and given a session profile; in the two Asian sessions
// the profile can forbid new positions when the market is too quiet to read.
//
// The Asian profile's cutoffs are the learning store's self-calibrating
// thresholds (their starting values until calibration drifts them). Bars
// come as maps (see bar_source.hpp); a bar without a positive close is not
// usable and is left out. The regime classifier or the market analyzer
// failing leaves documented defaults; nothing here throws on bad bars.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "market/market_posture.hpp"  // EntryStyle
#include "market/regime_vocabulary.hpp"
#include "market/session_clock.hpp"

namespace pelmora::market {

// Alignment of the 9, 21 and 50-bar EMAs.
enum class EmaBias { bullish, bearish, neutral };
// "BULLISH", "BEARISH", "NEUTRAL".
std::string_view to_text(EmaBias bias);

enum class RsiZone { overbought, oversold, neutral };
// "OVERBOUGHT", "OVERSOLD", "NEUTRAL".
std::string_view to_text(RsiZone zone);

enum class SessionMode { normal, asia_trend, asia_noise, asia_defensive };
// "NORMAL", "ASIA_TREND", "ASIA_NOISE", "ASIA_DEFENSIVE".
std::string_view to_text(SessionMode mode);
// Any case; absent for other texts.
std::optional<SessionMode> session_mode_from_text(std::string_view text);

// How the session lets positions be taken.
struct SessionProfile {
  SessionMode mode = SessionMode::normal;
  bool block_new_positions = false;
  double confidence_penalty = 0.0;  // added to the session's confidence adjustment
  double risk_multiplier = 1.0;     // factor on position risk
  EntryStyle entry_style = EntryStyle::market;
  // {mode, block_new_positions, confidence_penalty, risk_multiplier, entry_style}
  Json to_json() const;
};

// The regime-aware score of a session.
struct RegimeAwareScore {
  double score = 0.0;
  MarketDirection direction = MarketDirection::neutral;
  double confidence_adj = 0.0;
};

// From the EMA score (-1, 0, +1), the RSI zone, the ADX and the session's
// regime label (normalised here) with its confidence:
//  - FAKE_TREND, VOLATILITY_SPIKE, EXTREME, TRANSITION, UNKNOWN (and any
//    label outside the vocabulary): 0.0, NEUTRAL, -0.05;
//  - otherwise EMA score x weight (STRONG_TREND 5.0; WEAK_TREND and
//    STEALTH_TREND 4.0, both with the RSI following the trend and the ADX
//    boost; RANGING 1.5, contrarian RSI, no boost);
//  - RSI following the trend: an extreme zone adds 1.5 in the EMA's
//    direction; contrarian: OVERSOLD +1.0, OVERBOUGHT -1.0;
//  - ADX boost with a non-zero EMA score: above 35 adds EMA score x 2.0,
//    else above 25 adds 1.0 in its direction;
//  - >= 2.5 BULLISH, <= -2.5 BEARISH (+0.04); >= 1.0 SLIGHTLY_BULLISH,
//    <= -1.0 SLIGHTLY_BEARISH (+0.01); else NEUTRAL (-0.03); a regime
//    confidence above 0 and below 0.5 halves the adjustment.
RegimeAwareScore regime_aware_score(int ema_score, RsiZone rsi_zone, double adx, std::string_view regime,
                                    double regime_confidence);

// NORMAL outside ASIA and ASIA_LONDON_OVERLAP. In those two: ASIA_TREND when
// the direction is a full BULLISH or BEARISH equal to the EMA bias and the
// ADX, ATR percent and |score| reach the trend cutoffs; else ASIA_NOISE
// (new positions blocked) when the weak points reach the noise threshold;
// else ASIA_DEFENSIVE. The cutoffs are the learning store's thresholds, some
// multiplied by an overlap factor in ASIA_LONDON_OVERLAP.
SessionProfile session_profile(SessionKey session, MarketDirection direction, EmaBias ema_bias, double atr_pct,
                               double score, double adx);

// The learning store's thresholds an ASIA or ASIA_LONDON_OVERLAP profile is
// judged by, as the store answers now (its starting value for each one it
// does not answer): equal thresholds judge alike.
struct SessionProfileThresholds {
  double asia_low_atr_cutoff = 0.1, overlap_atr_mult = 1.2;
  double asia_trend_atr_cutoff = 0.14, overlap_trend_atr_mult = 1.07;
  double asia_adx_cutoff = 16.0, overlap_adx_mult = 1.125;
  double asia_trend_adx_cutoff = 22.0, overlap_trend_adx_mult = 1.09;
  double asia_weak_score_cutoff = 2.0, asia_trend_min_score = 3.0, noise_weight_threshold = 2.0;
  double weight_neutral_dir = 0.5, weight_neutral_ema = 0.5, weight_low_adx = 1.5, weight_low_atr = 1.0,
         weight_low_score = 0.3;
  bool operator==(const SessionProfileThresholds&) const = default;
};
SessionProfileThresholds session_profile_thresholds();
// True for the sessions whose profile reads the thresholds (ASIA and
// ASIA_LONDON_OVERLAP); every other profile is NORMAL.
bool session_profile_reads_thresholds(SessionKey session);
// session_profile with the thresholds given.
SessionProfile session_profile(SessionKey session, MarketDirection direction, EmaBias ema_bias, double atr_pct,
                               double score, double adx, const SessionProfileThresholds& thresholds);

// The session argument a session's regime is classified with. The regime
// classifier reads its session argument only through the ADX multiplier
// (session_adx_multiplier), so every session of the table is given the
// first session's key that has the same multiplier: classifications of one
// window for two such sessions are then one and the same call, and the
// classifier's kept classifications serve both (the whole series' regime
// of the current session and the session that falls back to the series).
std::string_view regime_session_argument(SessionKey session);

// The analysis record of one session, fields in the order of its map form.
struct SessionScore {
  SessionKey session = SessionKey::asia;
  MarketDirection direction = MarketDirection::neutral;
  EmaBias ema_bias = EmaBias::neutral;
  RsiZone rsi_zone = RsiZone::neutral;
  double rsi = 50.0;                      // 1 decimal
  double ema9 = 0, ema21 = 0, ema50 = 0;  // 3 decimals, 0 while undefined
  double atr = 0.0;                       // ATR(14), 3 decimals
  double atr_pct = 0.0;                   // of the last close, 3 decimals
  double adx = 25.0;                      // ADX(14), 2 decimals
  std::string trend_strength = "TRANSITION";  // the ADX label
  double avg_range = 0.0;                 // mean high - low of the bars after the first, 3 decimals
  double confidence_adj = 0.0;            // regime-aware adjustment plus the profile's penalty
  double score = 0.0;                     // unrounded
  double current_price = 0.0;             // last close, 3 decimals
  int bar_count = 0;
  SessionProfile session_profile;
  Regime regime = Regime::unknown;
  double regime_confidence = 0.0;
  Json volume_divergence;     // the market analyzer's three readings
  Json trend_classification;
  Json volume_price_match;

  // {session, name, direction, ema_bias, rsi_zone, rsi, ema9, ema21, ema50,
  // atr, atr_pct, adx, trend_strength, avg_range, confidence_adj, score,
  // current_price, bar_count, session_profile, regime, regime_confidence,
  // volume_divergence, trend_classification, volume_price_match}
  Json to_json() const;
  // The same record, the market analyzer's three readings moved into it
  // (they are left null in the score).
  Json take_json();
};

// Whether a bar time (epoch seconds) falls in the session's window by its
// UTC hour.
bool bar_in_session(double epoch_s, SessionKey session);
// The bars (maps, as given) whose `time` lies in the session's window; a bar
// without a numeric time belongs to no session.
Json filter_session_bars(const Json& bars, SessionKey session);

// Usable bars of a bar list: maps read leniently, bars without a positive
// close left out.
indicators::Bars usable_session_bars(const Json& bars);

// The session's analysis: its own bars, or, when it has fewer than 10, the
// last (at most) 200 bars of the whole series; absent when even those are
// fewer than 10.
std::optional<SessionScore> analyze_session(const indicators::Bars& all_bars, SessionKey session);
std::optional<SessionScore> analyze_session(const Json& all_bars, SessionKey session);
// The bars analyze_session scores for the session: its own, else the last
// (at most) 200 of the series.
indicators::Bars session_window(const indicators::Bars& all_bars, SessionKey session);
// The session RSI (indicators::session_rsi) at the index of the last close,
// which is the RSI as of the close before the last; absent where the list
// has no value there. The same sums in the same order as the list, without
// making it.
std::optional<double> session_rsi_at_last_close(std::span<const double> closes, int period = 14);
// The UTC hour of each bar's time (-1 for a time that is no finite number),
// and session_window from those hours (`utc_hours` one per bar): the hours
// of one bar list read once for every session.
std::vector<int> bar_utc_hours(const indicators::Bars& bars);
indicators::Bars session_window(const indicators::Bars& all_bars, SessionKey session, std::span<const int> utc_hours);
// The positions in `all_bars` of the bars of that window, oldest first: a
// reader can compare a window it keeps without gathering the new one.
std::vector<std::size_t> session_window_positions(std::size_t bar_count, SessionKey session,
                                                  std::span<const int> utc_hours);
// analyze_session on the window session_window gave, its profile judged by
// `thresholds`: the same window and thresholds always give the same score.
std::optional<SessionScore> analyze_session_window(const indicators::Bars& window, SessionKey session,
                                                   const SessionProfileThresholds& thresholds);

// The active symbol's latest M5 bars from the expert advisor (200 bars,
// waiting up to 15 s); an empty list when there are none or the source
// fails, which logs a warning.
Json get_ea_bars(int count = 200);

}  // namespace pelmora::market
