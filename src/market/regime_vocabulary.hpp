#pragma once
// The one vocabulary in which the engine speaks of the market: regime labels
// and their families, and session buckets.
//
// Classifiers, interpreters, generators and stored records write labels in
// many forms (aliases, lower case, hyphens, blanks). Whatever compares,
// stores or routes on a regime or a session first passes the label through
// these functions. They are pure and never fail: any value is turned into
// text first.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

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

}  // namespace pelmora::market
