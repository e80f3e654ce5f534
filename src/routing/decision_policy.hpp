#pragma once
// The decision policy: the pipeline's adjustable rulebook (macro and
// interpreter scales, the direction loss guard, per-instance and
// cross-strategy risk, the execution threshold and advice matrix, the
// trading-session windows and the three router families).
//
// A stored policy is never used as it stands: every reader rebuilds a
// complete policy from the built-in defaults, taking each stored value only
// after coercion and clamping, so later stages read every key unchecked.
// Normalising a normalised policy gives the same policy (a router weight may
// move by 0.0001 when rounded weights do not sum to exactly 1).
//
// The coercion helpers below are the pipeline's one set for stored and
// computed values; none of them throws.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::routing {

// ---- coercion ----

// Numbers, numeric text and true/false (1/0) as a number; else `fallback`.
double _safe_float(const Json& value, double fallback = 0.0);
// true/false pass; text "1", "on", "yes", "true" / "0", "no", "off", "false"
// (trimmed, any case) map; anything else (numbers too) gives `fallback`.
bool _coerce_bool(const Json& value, bool fallback = false);
// The value as a number clamped to low..high and rounded to 4 decimals; an
// unconvertible value gives `fallback` unchanged. NaN and +inf give `high`,
// -inf gives `low`.
double _bounded_float(const Json& value, double fallback, double low = 0.0, double high = 2.0);
// A list's members as trimmed text without empty and repeated members (order
// and case kept); anything else gives an empty list.
Json _normalize_string_list(const Json& values);
// One of "MARKET", "LIMIT", "PULLBACK_LIMIT", "CONFIRMATION_ONLY" (upper-cased,
// "-" and blanks read as "_"); anything else gives `fallback`.
std::string _normalize_entry_style(const Json& value, std::string_view fallback = "MARKET");
// Every member through the entry-style rule (unknown styles become "MARKET"),
// repeats dropped; not a list or an empty result gives a copy of `fallback`.
Json _normalize_entry_style_list(const Json& values, const Json& fallback);
// The regime vocabulary's canonical label ("UNKNOWN" for empty).
std::string _normalize_regime_label(const Json& value);

// ---- policy ----

// The minimum confidence of a fresh policy: the effective minimum
// confidence (default 0.7) as read the first time it is asked for in this
// process, never refreshed.
double default_execution_min_confidence();

Json _default_decision_policy();
Json _default_session_scheduler_policy();
// The same default, made once and read in place.
const Json& default_session_scheduler_policy_view();
Json _default_execution_advice_matrix();

// A complete normalised policy from anything (a map, an empty map, a
// non-map). Never throws.
Json _normalize_decision_policy(const Json& raw);
// The same policy, shared with the normaliser's memory of its last few
// results (for readers that only read it).
std::shared_ptr<const Json> normalized_decision_policy_shared(const Json& raw);
Json _normalize_execution_advice_matrix(const Json& raw);
Json _normalize_router_family(const Json& raw, std::string_view primary_strategy_id,
                              const Json& support_strategy_ids, const Json& rank_weights);

// Replaces `execution.min_confidence` with the current effective minimum
// confidence and tightens the per-instance loss-guard streaks with the
// dashboard's `max_consecutive_losses`. Changes `policy` in place.
Json& _apply_panel_risk_floor(Json& policy);

}  // namespace pelmora::routing
