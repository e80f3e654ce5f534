#pragma once
// The one vocabulary in which the engine speaks of the market: regime labels
// and their families, session buckets, route families, and the regime audit
// record that positions, signals and decisions carry.
//
// Classifiers, interpreters, generators and stored records write labels in
// many forms (aliases, lower case, hyphens, blanks). Whatever compares,
// stores or routes on a regime or a session first passes the label through
// these functions. They are pure and never fail: any value is turned into
// text first.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::market {

// Canonical regime labels.
inline constexpr std::string_view kStrongTrend = "STRONG_TREND";
inline constexpr std::string_view kWeakTrend = "WEAK_TREND";
inline constexpr std::string_view kStealthTrend = "STEALTH_TREND";
inline constexpr std::string_view kRanging = "RANGING";
inline constexpr std::string_view kTransition = "TRANSITION";
inline constexpr std::string_view kExtreme = "EXTREME";
inline constexpr std::string_view kFakeTrend = "FAKE_TREND";
inline constexpr std::string_view kVolatilitySpike = "VOLATILITY_SPIKE";
inline constexpr std::string_view kUnknownRegime = "UNKNOWN";

// Every canonical label with its family (`trend`, `range`, `defensive`,
// `unknown`), in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> CANONICAL_REGIMES{{
    {"STRONG_TREND", "trend"},
    {"WEAK_TREND", "trend"},
    {"STEALTH_TREND", "trend"},
    {"RANGING", "range"},
    {"EXTREME", "defensive"},
    {"FAKE_TREND", "defensive"},
    {"TRANSITION", "defensive"},
    {"VOLATILITY_SPIKE", "defensive"},
    {"UNKNOWN", "unknown"},
}};

// The canonical labels as a closed set, in the order of CANONICAL_REGIMES
// (which is its text table).
enum class Regime {
  strong_trend,
  weak_trend,
  stealth_trend,
  ranging,
  extreme,
  fake_trend,
  transition,
  volatility_spike,
  unknown,
};
std::string_view to_text(Regime regime);
// The canonical label of any text as normalize_regime_label reads it
// (aliases, case, blanks and hyphens); absent for a label outside the nine.
std::optional<Regime> regime_from_text(std::string_view text);
// The family of a canonical label.
std::string_view regime_family(Regime regime);

// Direction of a market reading (not an order side, not a macro decision).
enum class MarketDirection { bullish, slightly_bullish, neutral, slightly_bearish, bearish };
// "BULLISH", "SLIGHTLY_BULLISH", "NEUTRAL", "SLIGHTLY_BEARISH", "BEARISH".
std::string_view to_text(MarketDirection direction);
// Any case, blanks around ignored; absent for other texts.
std::optional<MarketDirection> market_direction_from_text(std::string_view text);

// Aliases replaced by their canonical label after upper-casing.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> REGIME_ALIASES{{
    {"TREND", "WEAK_TREND"},
    {"TRENDING", "WEAK_TREND"},
    {"NORMAL_TREND", "WEAK_TREND"},
    {"CONSOLIDATION", "RANGING"},
    {"RANGE", "RANGING"},
    {"WIDE_RANGE", "RANGING"},
    {"SIDEWAYS", "RANGING"},
    {"LOW_VOLATILITY", "RANGING"},
    {"NEUTRAL", "RANGING"},
    {"UNCERTAIN", "TRANSITION"},
    {"DRIFTING", "TRANSITION"},
    {"SHOCK_REPRICING", "VOLATILITY_SPIKE"},
    {"BREAKOUT", "STRONG_TREND"},
    {"EXTREME_TREND", "STRONG_TREND"},
}};

// Session buckets.
inline constexpr std::string_view kSessionAsia = "ASIA";
inline constexpr std::string_view kSessionLondon = "LONDON";
inline constexpr std::string_view kSessionNewYork = "NEW_YORK";
inline constexpr std::string_view kSessionOverlap = "OVERLAP";
inline constexpr std::string_view kSessionNormal = "NORMAL";

// Route families of a decision cycle.
inline constexpr std::string_view kRouteTrend = "trend";
inline constexpr std::string_view kRouteRange = "range";
inline constexpr std::string_view kRouteRangeLoosening = "range_loosening";
inline constexpr std::string_view kRouteUncertain = "uncertain";
inline constexpr std::string_view kRouteBlocked = "blocked";

// Minimum ATR ratio (ATR / price) under which a range is too quiet to trade
// as a range, per session bucket; every other bucket (NORMAL included) uses
// kDefaultRangeMinAtrRatio.
inline constexpr std::array<std::pair<std::string_view, double>, 4> RANGE_MIN_ATR_RATIO{{
    {"ASIA", 0.00035},
    {"LONDON", 0.00075},
    {"NEW_YORK", 0.00075},
    {"OVERLAP", 0.00095},
}};
inline constexpr double kDefaultRangeMinAtrRatio = 0.0005;

// A label of any kind as text: null, false, zero, empty texts and empty
// containers give "", other values their printed form (True, 1.5, ...).
std::string regime_value_text(const Json& value);

// Trimmed, upper-cased, "-" and blanks as "_", aliases replaced; "UNKNOWN"
// for an empty value. Any other text comes back in its normalised form.
std::string normalize_regime_label(std::string_view value);
std::string normalize_regime_label(const Json& value);
inline std::string normalize_regime_label(const char* value) {
  return normalize_regime_label(std::string_view(value ? value : ""));
}
inline std::string normalize_regime_label(const std::string& value) {
  return normalize_regime_label(std::string_view(value));
}

// `trend`, `range`, `defensive` or `unknown` for the normalised label.
std::string regime_family(std::string_view value);
std::string regime_family(const Json& value);
inline std::string regime_family(const char* value) { return regime_family(std::string_view(value ? value : "")); }
inline std::string regime_family(const std::string& value) { return regime_family(std::string_view(value)); }

bool is_trend_regime(std::string_view value);
bool is_trend_regime(const Json& value);
inline bool is_trend_regime(const char* value) { return is_trend_regime(std::string_view(value ? value : "")); }
inline bool is_trend_regime(const std::string& value) { return is_trend_regime(std::string_view(value)); }

bool is_range_regime(std::string_view value);
bool is_range_regime(const Json& value);
inline bool is_range_regime(const char* value) { return is_range_regime(std::string_view(value ? value : "")); }
inline bool is_range_regime(const std::string& value) { return is_range_regime(std::string_view(value)); }

bool is_defensive_regime(std::string_view value);
bool is_defensive_regime(const Json& value);
inline bool is_defensive_regime(const char* value) { return is_defensive_regime(std::string_view(value ? value : "")); }
inline bool is_defensive_regime(const std::string& value) { return is_defensive_regime(std::string_view(value)); }

// ASIA, LONDON, NEW_YORK, OVERLAP, NORMAL (empty), or the upper-cased text
// when no bucket rule matches (ALL stays ALL, WEEKEND_CLOSED stays so).
std::string normalize_session_bucket(std::string_view value);
std::string normalize_session_bucket(const Json& value);
inline std::string normalize_session_bucket(const char* value) {
  return normalize_session_bucket(std::string_view(value ? value : ""));
}
inline std::string normalize_session_bucket(const std::string& value) {
  return normalize_session_bucket(std::string_view(value));
}

// The range ATR floor of a session label's bucket.
double range_min_atr_ratio(const Json& session_bucket);

// The routing class of a selection regime, first match wins:
//  - a range: `uncertain` when 0 < atr_ratio < the bucket's floor, else
//    `range_loosening` when `range_loosening` is a map whose `loosening` is
//    true, else `range`;
//  - FAKE_TREND: `blocked`; any other defensive label: `uncertain`;
//  - a trend regime, or a trend subtype under an unfamiliar or UNKNOWN
//    regime: `trend`;
//  - anything else: `uncertain`.
// An atr_ratio of 0 means "no reading" and never applies the floor.
std::string resolve_route_family(const Json& selection_regime, const Json& regime_subtype = "",
                                 const Json& session_bucket = "NORMAL", double atr_ratio = 0.0,
                                 const Json& range_loosening = nullptr);

// The flat audit record of a regime decision, fields in this order: regime,
// selection_regime, regime_source, regime_confidence, regime_4d,
// interpreter_regime, regime_subtype, regime_family, route_family,
// session_mode, session_bucket, atr_ratio, regime_flags, transition_count.
// Reads `selection_regime` (else `regime`) and the keys of the same names;
// missing or mistyped entries take their defaults, and a payload that is not
// a map counts as an empty one. A non-empty `route_family` is kept verbatim;
// otherwise it is resolved without a loosening reading.
Json build_regime_audit_payload(const Json& payload);

// The head of that record, read the same way: its regime (the selection
// regime too), source, confidence and route family.
struct RegimeAuditHead {
  std::string selection_regime;
  std::string regime_source;
  double regime_confidence = 0.0;
  std::string route_family;
};
RegimeAuditHead regime_audit_head(const Json& payload);

}  // namespace pelmora::market
