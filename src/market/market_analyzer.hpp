#pragma once
// Cross-checks on top of the session and regime readings: volume divergence,
// a graded trend strength, a volume-price match, price-action fakeouts and
// double tops, a signal-quality verdict (GO, FILTER or BLOCK) built from
// them, the direction-result calibration file, and the extreme-market
// circuit breaker that dispatch runs on the last 300 M5 bars before sending
// an order.
//
// Bars are oldest first. Everything is pure except the calibration file
// `logs/direction_calibration.json` under the fixed per-user root: at most
// 50 records, replaced atomically on every call of the two calibration
// functions; a missing or unreadable file reads as empty and a failed write
// is ignored.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::market {

// ---- volume divergence ----------------------------------------------------

enum class DivergenceType { none, bullish_divergence, bearish_divergence, confirmed };
// "NONE", "BULLISH_DIVERGENCE", "BEARISH_DIVERGENCE", "CONFIRMED".
std::string_view to_text(DivergenceType type);

struct VolumeDivergence {
  DivergenceType divergence_type = DivergenceType::none;
  double divergence_score = 0.0;
  double confidence = 0.0;
  std::optional<double> vol_change_pct;  // absent with fewer than 20 bars
  Json to_json() const;
};

// Recent half of the bars against the prior half (missing tick volume
// counts 0); fewer than 20 bars give NONE.
VolumeDivergence compute_volume_divergence(const indicators::Bars& bars, std::span<const double> closes);

// ---- trend strength -------------------------------------------------------

enum class TrendLevel { extreme_trend, strong_trend, weak_trend, non_trending, chop };
// "EXTREME_TREND", "STRONG_TREND", "WEAK_TREND", "NON_TRENDING", "CHOP".
std::string_view to_text(TrendLevel level);

struct TrendStrength {
  TrendLevel level = TrendLevel::chop;
  double strength_score = 0.0;     // 0 .. 1, 3 decimals
  double directional_score = 0.0;  // signed strength, 3 decimals
  double adx_input = 0.0;          // 2 decimals
  double ema_slope_pct = 0.0;      // 4 decimals
  double atr_pct = 0.0;            // 3 decimals
  Json to_json() const;
};

// Base by ADX, adjusted by the EMA slope and ATR (both percentages of
// price). BULLISH and SLIGHTLY_BULLISH sign the strength positive, BEARISH
// and SLIGHTLY_BEARISH negative, NEUTRAL gives 0.
TrendStrength classify_trend_strength(double adx, double ema_slope_pct, double atr_pct, MarketDirection direction);

// ---- volume-price match ---------------------------------------------------

enum class MatchQuality { insufficient_data, no_volume, bullish_volume_leading, bearish_volume_leading, balanced };
// "INSUFFICIENT_DATA", "NO_VOLUME", "BULLISH_VOLUME_LEADING",
// "BEARISH_VOLUME_LEADING", "BALANCED".
std::string_view to_text(MatchQuality quality);

struct VolumePriceMatch {
  double match_score = 0.0;  // 3 decimals
  MatchQuality match_quality = MatchQuality::insufficient_data;
  // Absent with fewer than 30 bars or no volume at all.
  std::optional<double> up_volume_pct;  // 1 decimal
  int up_bars = 0;
  int down_bars = 0;
  Json to_json() const;
};

// Tick volume of rising closes against falling ones; fewer than 30 bars
// give INSUFFICIENT_DATA.
VolumePriceMatch compute_volume_price_match(const indicators::Bars& bars, std::span<const double> closes);

// ---- direction-result calibration -----------------------------------------

// `logs/direction_calibration.json` under the fixed per-user root.
std::filesystem::path direction_calibration_path();

// Records one direction's result: appends {ts, direction (upper case),
// actual_pnl (2 decimals), is_correct (pnl > 0)}, keeps the last 50, counts
// consecutive and total failures; rewrites the file and returns its content.
// `ts` defaults to now (epoch seconds).
Json record_direction_result(std::string_view direction, double actual_pnl, std::optional<double> ts = std::nullopt);

// Calibration instructions: {should_calibrate false, reason} ("no_data",
// "file_error" or "failures=<n><3"), else {should_calibrate true,
// consecutive_failures, recent_accuracy, adjustments} with the counters
// reset and the adjustments stored in the file.
Json check_auto_calibration();

// ---- extreme-market breaker -----------------------------------------------

enum class BreakerLevel { normal, elevated, extreme };
// "NORMAL", "ELEVATED", "EXTREME".
std::string_view to_text(BreakerLevel level);

struct SafeModeActions {
  double max_position_size = 0.0;  // 0.03 at EXTREME, 0.05 at ELEVATED
  double require_confidence = 0.0; // 0.7 or 0.6
  bool block_countertrend = true;
  bool reduce_only_mode = false;   // only at EXTREME
};

struct BreakerResult {
  bool circuit_break = false;
  BreakerLevel level = BreakerLevel::normal;
  // Absent with fewer than 3 closes (the map then holds only the two above).
  std::optional<std::string> reason;
  double day_change_pct = 0.0;     // 2 decimals
  double amplitude_3d_pct = 0.0;   // 2 decimals
  int max_consecutive_flash_bars = 0;
  std::optional<SafeModeActions> safe_mode_actions;  // only while breaking
  Json to_json() const;
};

// EXTREME when the close moved more than 7 % over the last 288 closes or the
// range of the last 864 bars exceeds 15 % of its low; ELEVATED above 4 % or
// 10 %, or with 3 or more consecutive closes each moving more than 0.5 %;
// else NORMAL. Both EXTREME and ELEVATED break.
BreakerResult detect_extreme_market(const indicators::Bars& bars, std::span<const double> closes);
// The same over bar maps; a bar without a readable `high` or `low` uses its
// close there.
BreakerResult detect_extreme_market(const Json& bars, std::span<const double> closes);

// ---- bars and patterns ----------------------------------------------------

// Groups of `multiplier` bars from the first (the last group may be
// shorter): time and open of the first, highest high, lowest low, close of
// the last, summed tick volume. Throws std::invalid_argument for a
// multiplier below 1.
indicators::Bars aggregate_bars(const indicators::Bars& bars, int multiplier);

enum class PricePattern { none, bearish_fakeout, bullish_fakeout, double_top };
// "NONE", "BEARISH_FAKEOUT", "BULLISH_FAKEOUT", "DOUBLE_TOP".
std::string_view to_text(PricePattern pattern);

struct PriceActionPattern {
  PricePattern pattern = PricePattern::none;
  double score = 0.0;
  std::string detail;
  Json to_json() const;
};

// Fewer than 40 bars give NONE.
PriceActionPattern detect_price_action_patterns(const indicators::Bars& bars);

// ---- signal quality -------------------------------------------------------

enum class QualityVerdict { go, filter, block };
// "GO", "FILTER", "BLOCK".
std::string_view to_text(QualityVerdict verdict);

enum class CheckResult { pass, fail, boost, warn, block };
// "PASS", "FAIL", "BOOST", "WARN", "BLOCK".
std::string_view to_text(CheckResult result);

struct QualityCheck {
  std::string check;
  CheckResult result = CheckResult::pass;
  std::optional<std::string> detail;
};

struct QualityResult {
  QualityVerdict verdict = QualityVerdict::block;
  std::optional<double> quality_score;  // absent only for "no_bars"
  std::vector<QualityCheck> checks;
  std::string reason;
  Json to_json() const;
};

// The verdict on a proposed side (BUY or SELL, any case) from the four
// readings; `min_confidence` is the confidence floor.
QualityResult evaluate_signal_quality(std::string_view signal_side, double signal_confidence,
                                      const VolumeDivergence& volume_divergence, const TrendStrength& trend_strength,
                                      const VolumePriceMatch& volume_price_match, const BreakerResult& circuit_breaker,
                                      double min_confidence = 0.55);

// All readings of the bars, the price-action pattern and the M15 trend
// (resonance) folded into one verdict; no bars give BLOCK "no_bars".
QualityResult analyze_market_quality(const indicators::Bars& bars, std::string_view signal_side,
                                     double signal_confidence);

}  // namespace pelmora::market
