/*
 * Reduces free-form regime and session labels to a fixed vocabulary by trimming, upper-casing and
 * table lookup, then derives families, routes and audit records from the result. The JSON
 * overloads turn their value into text and hand it to the text versions. The route decision
 * combines regime, subtype, session floor and ATR ratio. The audit record and its head come from
 * one shared reader, so they agree on the same payload.
 */
#include "market/regime_vocabulary.hpp"

#include <cmath>

#include "base/text.hpp"

namespace pelmora::market {

// The enum value is the table index, so Regime and CANONICAL_REGIMES must keep the same order:
// `ranging` is 3 and gives "RANGING".
std::string_view to_text(Regime regime) {
  return CANONICAL_REGIMES[static_cast<std::size_t>(regime)].first;
}

// The matching index is cast back to the enum. "trend" becomes WEAK_TREND and gives `weak_trend`;
// an empty text gives `unknown`, not an absent result.
std::optional<Regime> regime_from_text(std::string_view text) {
  const std::string label = normalize_regime_label(text);
  for (std::size_t i = 0; i < CANONICAL_REGIMES.size(); ++i) {
    if (label == CANONICAL_REGIMES[i].first) return static_cast<Regime>(i);
  }
  return std::nullopt;
}

std::string_view regime_family(Regime regime) {
  return CANONICAL_REGIMES[static_cast<std::size_t>(regime)].second;
}

namespace {
// Must follow the order of MarketDirection, because both conversions below use the position as the
// enum value.
constexpr std::array<std::string_view, 5> kMarketDirectionTexts{"BULLISH", "SLIGHTLY_BULLISH", "NEUTRAL",
                                                                 "SLIGHTLY_BEARISH", "BEARISH"};
}  // namespace

std::string_view to_text(MarketDirection direction) {
  return kMarketDirectionTexts[static_cast<std::size_t>(direction)];
}

// Unlike regime labels, inner blanks and hyphens are not replaced: "slightly_bullish" matches,
// "slightly bullish" does not.
std::optional<MarketDirection> market_direction_from_text(std::string_view text) {
  const std::string s = base::to_upper(base::trim(text));
  for (std::size_t i = 0; i < kMarketDirectionTexts.size(); ++i) {
    if (s == kMarketDirectionTexts[i]) return static_cast<MarketDirection>(i);
  }
  return std::nullopt;
}

std::string regime_value_text(const Json& value) {
  if (!base::json_truthy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return base::py_str(value);
}

// Trimming comes first so that outer blanks do not become underscores, and the replacement
// precedes the alias lookup: " wide-range" becomes "WIDE_RANGE", then "RANGING". One pass over the
// aliases is enough because no alias maps to another alias, so normalising a label again leaves it
// unchanged.
std::string normalize_regime_label(std::string_view value) {
  std::string s = base::to_upper(base::trim(value));
  for (char& c : s) {
    if (c == '-' || c == ' ') c = '_';
  }
  if (s.empty()) return std::string(kUnknownRegime);
  for (const auto& [alias, label] : REGIME_ALIASES) {
    if (s == alias) return std::string(label);
  }
  return s;
}

std::string normalize_regime_label(const Json& value) { return normalize_regime_label(regime_value_text(value)); }

// An unrecognised label and UNKNOWN both give "unknown", so the family alone cannot tell them
// apart.
std::string regime_family(std::string_view value) {
  const std::string label = normalize_regime_label(value);
  for (const auto& [name, family] : CANONICAL_REGIMES) {
    if (label == name) return std::string(family);
  }
  return "unknown";
}

std::string regime_family(const Json& value) { return regime_family(regime_value_text(value)); }

// These predicates see aliases too: "breakout" becomes STRONG_TREND and counts as a trend. An
// unrecognised label is false for all three families.
bool is_trend_regime(std::string_view value) { return regime_family(value) == "trend"; }
bool is_trend_regime(const Json& value) { return regime_family(value) == "trend"; }
bool is_range_regime(std::string_view value) { return regime_family(value) == "range"; }
bool is_range_regime(const Json& value) { return regime_family(value) == "range"; }
bool is_defensive_regime(std::string_view value) { return regime_family(value) == "defensive"; }
bool is_defensive_regime(const Json& value) { return regime_family(value) == "defensive"; }

// The order of the rules matters: OVERLAP is searched anywhere and first, so "LONDON_NY_OVERLAP"
// is not taken for LONDON. ASIA needs the exact word or an underscore after it, so "ASIAN" stays
// as it is.
std::string normalize_session_bucket(std::string_view value) {
  const std::string s = base::to_upper(base::trim(value));
  if (s.empty()) return std::string(kSessionNormal);
  if (s.find("OVERLAP") != std::string::npos) return std::string(kSessionOverlap);
  if (s == "ASIA" || s.starts_with("ASIA_")) return std::string(kSessionAsia);
  if (s.starts_with("LONDON")) return std::string(kSessionLondon);
  if (s.starts_with("NEW_YORK") || s.starts_with("NY")) return std::string(kSessionNewYork);
  return s;
}

// Only null and blank texts give NORMAL here; false or zero is printed and kept as text, whereas
// regime_value_text would make it empty.
std::string normalize_session_bucket(const Json& value) {
  if (value.is_null()) return std::string(kSessionNormal);
  if (value.is_string()) return normalize_session_bucket(value.get<std::string>());
  return normalize_session_bucket(base::py_str(value));
}

double range_min_atr_ratio(const Json& session_bucket) {
  const std::string bucket = normalize_session_bucket(session_bucket);
  for (const auto& [name, ratio] : RANGE_MIN_ATR_RATIO) {
    if (bucket == name) return ratio;
  }
  return kDefaultRangeMinAtrRatio;
}

namespace {

// A loosening reading counts only when its `loosening` says yes as a
// boolean or a non-zero number; a text such as "false" is no yes.
bool loosening_active(const Json& range_loosening) {
  if (!range_loosening.is_object()) return false;
  const auto it = range_loosening.find("loosening");
  if (it == range_loosening.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return base::json_truthy(*it);
  return false;
}

// Returns a reference into `payload`, so the payload must outlive it. The static null stands in
// for a missing key, which callers therefore cannot tell from an explicit null.
const Json& entry(const Json& payload, std::string_view key) {
  static const Json absent;
  if (!payload.is_object()) return absent;
  const auto it = payload.find(key);
  return it == payload.end() ? absent : *it;
}

// A finite JSON number, else 0.0 (texts, booleans, NaN and infinities too).
double finite_number(const Json& value) {
  if (!value.is_number()) return 0.0;
  const double x = value.get<double>();
  return std::isfinite(x) ? x : 0.0;
}

long long whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  const double x = finite_number(value);
  // Converting a double outside the range of long long is undefined, so values near its limit of
  // about 9.22e18 give 0. Smaller fractions are cut towards zero: 3.9 gives 3, -3.9 gives -3.
  if (std::fabs(x) >= 9.0e18) return 0;
  return static_cast<long long>(x);
}

}  // namespace

std::string resolve_route_family(const Json& selection_regime, const Json& regime_subtype, const Json& session_bucket,
                                 double atr_ratio, const Json& range_loosening) {
  const std::string regime = normalize_regime_label(selection_regime);
  const std::string subtype = normalize_regime_label(regime_subtype);
  const double min_atr_ratio = range_min_atr_ratio(session_bucket);
  const std::string family = regime_family(regime);

  if (family == "range") {
    // The floor is tested before the loosening, so a loosening reading cannot lift a range that is
    // too quiet. A ratio of 0.0006 is below LONDON's 0.00075 and gives `uncertain`, but passes
    // ASIA's 0.00035. A ratio equal to the floor passes.
    if (atr_ratio > 0.0 && atr_ratio < min_atr_ratio) return std::string(kRouteUncertain);
    if (loosening_active(range_loosening)) return std::string(kRouteRangeLoosening);
    return std::string(kRouteRange);
  }
  // FAKE_TREND belongs to the defensive family, so this test must precede the next one or it would
  // end as `uncertain`.
  if (regime == kFakeTrend) return std::string(kRouteBlocked);
  if (family == "defensive") return std::string(kRouteUncertain);
  // Range and defensive regimes have returned by now, so the subtype decides only when the
  // regime's family is `unknown`.
  if (family == "trend" || is_trend_regime(subtype)) return std::string(kRouteTrend);
  return std::string(kRouteUncertain);
}

namespace {

// The audit's readings the record and its head share.
struct AuditReadings {
  RegimeAuditHead head;
  std::string regime_4d;
  std::string session_mode;
  std::string session_bucket;
  double atr_ratio = 0.0;
};

// The selection regime is read first because both the 4d regime and the resolved route fall back
// on it.
AuditReadings audit_readings(const Json& payload) {
  AuditReadings r;
  const Json& given_selection = entry(payload, "selection_regime");
  r.head.selection_regime =
      normalize_regime_label(base::json_truthy(given_selection) ? given_selection : entry(payload, "regime"));

  const Json& given_4d = entry(payload, "regime_4d");
  r.regime_4d = base::json_truthy(given_4d) ? normalize_regime_label(given_4d) : r.head.selection_regime;

  r.head.regime_source = base::trim(regime_value_text(entry(payload, "regime_source")));
  if (r.head.regime_source.empty()) r.head.regime_source = std::string(kUnknownRegime);
  // A confidence given as text counts as 0.0, since finite_number accepts numbers only.
  r.head.regime_confidence = base::round_half_even(finite_number(entry(payload, "regime_confidence")), 4);

  r.session_mode = base::to_upper(base::trim(regime_value_text(entry(payload, "session_mode"))));
  if (r.session_mode.empty()) r.session_mode = std::string(kSessionNormal);

  r.session_bucket = std::string(kSessionNormal);
  // Presence decides here, not content: a `session_bucket` that is null gives NORMAL and
  // `session_mode` is not consulted.
  if (payload.is_object() && payload.contains("session_bucket")) {
    r.session_bucket = normalize_session_bucket(entry(payload, "session_bucket"));
  } else if (payload.is_object() && payload.contains("session_mode")) {
    r.session_bucket = normalize_session_bucket(entry(payload, "session_mode"));
  }

  r.atr_ratio = finite_number(entry(payload, "atr_ratio"));
  r.head.route_family = regime_value_text(entry(payload, "route_family"));
  // Trimming serves only the emptiness test; a given route keeps its outer blanks. The route is
  // resolved from the unrounded ATR ratio: in a LONDON range 0.0007499 gives `uncertain`, although
  // the record shows it rounded to 0.00075.
  if (base::trim(r.head.route_family).empty())
    r.head.route_family = resolve_route_family(r.head.selection_regime, entry(payload, "regime_subtype"),
                                               r.session_bucket, r.atr_ratio);
  return r;
}

}  // namespace

RegimeAuditHead regime_audit_head(const Json& payload) { return audit_readings(payload).head; }

Json build_regime_audit_payload(const Json& payload) {
  AuditReadings r = audit_readings(payload);
  const Json& flags = entry(payload, "regime_flags");

  Json record = Json::object();
  // Matches the 14 keys assigned below, whose order is the field order of the record. A new field
  // changes this count.
  record.get_ref<Json::object_t&>().reserve(14);
  record["regime"] = r.head.selection_regime;
  record["selection_regime"] = r.head.selection_regime;
  // Strings are moved out of `r` once their last use is reached; the selection regime is copied
  // because the family is still derived from it further down.
  record["regime_source"] = std::move(r.head.regime_source);
  record["regime_confidence"] = r.head.regime_confidence;
  record["regime_4d"] = std::move(r.regime_4d);
  record["interpreter_regime"] = normalize_regime_label(entry(payload, "interpreter_regime"));
  record["regime_subtype"] = normalize_regime_label(entry(payload, "regime_subtype"));
  record["regime_family"] = regime_family(r.head.selection_regime);
  record["route_family"] = std::move(r.head.route_family);
  record["session_mode"] = std::move(r.session_mode);
  record["session_bucket"] = std::move(r.session_bucket);
  record["atr_ratio"] = base::round_half_even(r.atr_ratio, 6);
  // Flags that are not an array become an empty one; the elements of an array are passed on
  // unchecked.
  record["regime_flags"] = flags.is_array() ? flags : Json::array();
  record["transition_count"] = whole_number(entry(payload, "transition_count"));
  return record;
}

}  // namespace pelmora::market
