#pragma once
// The four-dimension regime classifier: labels the market from M5 bars by
// trend strength and direction (ADX and the directional indices), trend
// quality (alignment of the 9, 21 and 50-bar EMAs), volatility (ATR) and
// participation (tick volume), plus displacement and path efficiency, in an
// ordered list of tests that ends in one canonical regime label.
//
// The classifier keeps no state: a caller that passes back the previous
// result's `regime`, `transition_count` and `change_count` gets hysteresis
// against flip-flopping and a way out of a long TRANSITION. Its one side
// effect is a read of the interpreter's subtype on the global blackboard
// (failures ignored). A result that commits a change of regime says so
// (`changed_from`); the caller that keeps the regime stores that change, one
// row per change, through `record_regime_change`. An unchanged label, and a
// reading without a regime before it (the sessions' readings pass none),
// stores nothing.
//
// Also here: the one-minute range-loosening detector that feeds the
// loosening state machine of the market context.
//
// Bad input never throws: bars are maps (or typed bars) oldest first, a
// missing or unreadable number counts as 0, and a bar without a positive
// close is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::market {

// Strategy styles of an (informational) weight profile.
enum class ProfileStyle { trend, mean_reversion, hybrid, grid, pullback, cash };
// "trend", "mean_reversion", "hybrid", "grid", "pullback", "cash".
std::string_view to_text(ProfileStyle style);

using WeightProfile = std::vector<std::pair<ProfileStyle, double>>;

// Labels that hysteresis holds against a low-confidence flip: RANGING,
// TRANSITION, WEAK_TREND, STRONG_TREND, STEALTH_TREND.
bool is_hysteresis_sticky(Regime regime);

// The regime classification, fields in the order of its map form.
struct RegimeClassification {
  Regime regime = Regime::unknown;
  double confidence = 0.0;
  int transition_count = 0;  // pass to the next call
  int change_count = 0;      // pass to the next call
  WeightProfile weight_profile;
  std::vector<std::string> flags;  // the test's name first, then key=value readings
  std::vector<std::string> allowed_strategies;
  std::optional<double> atr_ratio;          // VOLATILITY_SPIKE, final RANGING test, fallback TRANSITION
  std::optional<Regime> pending_regime;     // while hysteresis holds the previous label
  std::optional<double> pending_confidence;
  std::optional<std::string> llm_subtype;   // the interpreter's subtype on the blackboard
  // The regime before a change this result commits: set only when the
  // previous label was a known regime (not UNKNOWN) and the committed label
  // is another known one. Not part of the map form.
  std::optional<Regime> changed_from;

  bool has_flag(std::string_view flag) const;
  // {regime, confidence, transition_count, change_count, weight_profile,
  // flags, allowed_strategies} and, when present, atr_ratio,
  // pending_regime, pending_confidence, llm_subtype.
  Json to_json() const;
};

// ADX multiplier of a session argument, by exact, case-sensitive match:
// ASIAN 0.85, LONDON 1.0, NEW_YORK 1.05, OVERLAP 1.1; anything else
// (ASIA and the session clock's overlap keys among them) 1.0.
double session_adx_multiplier(std::string_view session);

// Classifies the bars (oldest first). `prev_regime` is compared exactly for
// the transition timeout (UNKNOWN and TRANSITION continue the count) and
// upper-cased for hysteresis. Fewer than 50 bars give UNKNOWN 0.3; fewer
// than 20 bars with a positive close give TRANSITION 0.3.
RegimeClassification classify_regime(const indicators::Bars& bars, std::string_view session = "",
                                     std::string_view prev_regime = "UNKNOWN", int transition_count = 0,
                                     int change_count = 0);
// The same over bar maps (see bars_from_json_lenient).
RegimeClassification classify_regime(const Json& bars, std::string_view session = "",
                                     std::string_view prev_regime = "UNKNOWN", int transition_count = 0,
                                     int change_count = 0);

// Stores the change a classification committed (`changed_from` to `regime`,
// with its confidence) as one row of the learning store's regime
// transitions; nothing for a result without a change. Failures are ignored.
void record_regime_change(const RegimeClassification& classification);

// The fine-grained label the market interpreter last published
// (Market_Interpreter.regime_subtype on the blackboard), trimmed; none when
// the board cannot be read or holds no label. A classification carries it
// as `llm_subtype`.
std::optional<std::string> interpreter_regime_subtype();

// The one-minute range-loosening reading.
struct RangeLoosening {
  bool loosening = false;
  MarketDirection direction = MarketDirection::neutral;  // BULLISH, BEARISH or NEUTRAL
  double confidence = 0.0;                               // 0 .. 0.75
  std::vector<std::string> flags;
  Json to_json() const;  // {loosening, direction, confidence, flags}
};

// Over the last 15 M1 bars with a positive close: a bullish share of the
// directional candles of at least 0.67 (or at most 0.33), a net move of at
// least one mean true range and a mean body-to-range ratio of at least 0.45
// give loosening with confidence min(0.75, 0.45 + 0.12 x move + 0.18 x
// body), 2 decimals. Any failed step gives no loosening, NEUTRAL, 0.0 and
// the step's flags.
RangeLoosening detect_range_loosening(const indicators::Bars& m1_bars);
RangeLoosening detect_range_loosening(const Json& m1_bars);

}  // namespace pelmora::market
