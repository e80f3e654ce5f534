/*
 * Turns a signal into a graded opportunity, combines the cycle's context into a constraint, and
 * decides from the two what is opened, at what size and in which style.
 * _build_strategy_opportunity and _resolve_execution_constraint work independently of each other,
 * and _materialize_opportunity then needs both results plus a confidence threshold. The signed
 * score functions give a BUY a positive number and a SELL a negative one, so that scores from
 * several instances can be weighed against each other. Words are upper-cased on the way in,
 * because the later comparisons are exact. The only state is a set of constant defaults built on
 * first use.
 */
#include "routing/opportunity_model.hpp"

#include <algorithm>

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace {

// A field as text: absent or null gives `fallback`, anything else its text.
std::string opportunity_text(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = base::json_find(obj, key);
  if (!v || v->is_null()) return std::string(fallback);
  return base::json_text(*v);
}

// Gives the member in place when it is a map, else a shared empty map, so lookups can be chained
// without null checks. The reference points into `obj`, which must therefore outlive it.
const Json& opportunity_map(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// A side or an action exactly as the vocabulary writes it: the records here
// carry upper-cased words.
std::optional<Side> opportunity_side(std::string_view word) { return written_exactly(side_from_text(word), word); }
std::optional<Action> opportunity_action(std::string_view word) {
  return written_exactly(action_from_text(word), word);
}
bool opportunity_is_side(std::string_view word) {
  const std::optional<Side> side = opportunity_side(word);
  return side && is_entry_side(*side);
}

// An exact, case-sensitive match: the list must already hold the normalised upper-case style
// names.
bool opportunity_permits(const std::vector<std::string>& styles, std::string_view style) {
  return std::find(styles.begin(), styles.end(), style) != styles.end();
}

// The trace's confidence (0 when missing or null).
double opportunity_trace_confidence(const Json& signal) {
  // Just the trace is read here, while _build_strategy_opportunity turns to the signal's own
  // `confidence` when the trace has none.
  const Json* c = base::json_find(opportunity_map(signal, "trace"), "confidence");
  return c ? _safe_float(*c, 0.0) : 0.0;
}

double opportunity_round(double x, int digits) { return base::round_half_even(x, digits); }

Json opportunity_string_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// An empty map with room for `members` members.
Json opportunity_record(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

}  // namespace

// The records below are built key by key into room made for all their
// members (the keys are distinct): a nested initialiser list copies every
// value twice.
Json _strategy_opportunity_to_dict(const StrategyOpportunity& o) {
  // The 13 is the number of put calls below. A new field needs its own put and a higher count, and
  // its key must differ from the others, since members are appended as new ones.
  Json r = opportunity_record(13);
  auto put = [&r](const char* key, Json value) { base::json_append_new_member(r, key, std::move(value)); };
  put("strategy_id", o.strategy_id);
  put("instance_id", o.instance_id);
  put("directional_view", o.directional_view);
  put("setup_quality", o.setup_quality);
  put("entry_style_preference", o.entry_style_preference);
  put("long_opportunity_score", opportunity_round(o.long_opportunity_score, 4));
  put("short_opportunity_score", opportunity_round(o.short_opportunity_score, 4));
  put("urgency", o.urgency);
  put("confidence", opportunity_round(o.confidence, 4));
  put("actionable", o.actionable);
  put("source_action", o.source_action);
  put("source_side", o.source_side);
  put("notes", opportunity_string_list(o.notes));
  return r;
}

// Works like _strategy_opportunity_to_dict, with room for 9 members. The probe scale is rounded in
// the map form alone; the struct keeps the value that sizing uses.
Json _execution_constraint_to_dict(const ExecutionConstraint& c) {
  Json r = opportunity_record(9);
  auto put = [&r](const char* key, Json value) { base::json_append_new_member(r, key, std::move(value)); };
  put("advice", c.advice);
  put("allowed_side", c.allowed_side);
  put("allowed_entry_styles", opportunity_string_list(c.allowed_entry_styles));
  put("confirmation_required", c.confirmation_required);
  put("probe_size_scale", opportunity_round(c.probe_size_scale, 4));
  put("structural_side", c.structural_side);
  put("macro_direction", c.macro_direction);
  put("block_new_open", c.block_new_open);
  put("reason", c.reason);
  return r;
}

// Room for 7 members, one for each put below.
Json _materialized_opportunity_to_dict(const MaterializedOpportunity& m) {
  Json r = opportunity_record(7);
  auto put = [&r](const char* key, Json value) { base::json_append_new_member(r, key, std::move(value)); };
  put("materialized_action", m.materialized_action);
  put("final_action", m.final_action);
  put("final_side", m.final_side);
  put("entry_style", m.entry_style);
  put("size_scale", opportunity_round(m.size_scale, 4));
  put("eligible_for_aggregation", m.eligible_for_aggregation);
  put("reason", m.reason);
  return r;
}

double _signal_signed_score(const Json& signal, double instance_weight) {
  const std::string action = base::to_upper(opportunity_text(signal, "action", to_text(Action::hold)));
  const std::string side = base::to_upper(opportunity_text(signal, "side", to_text(Side::none)));
  if (opportunity_action(action) == Action::hold || !opportunity_is_side(side)) return 0.0;
  const double sign = opportunity_side(side) == Side::buy ? 1.0 : -1.0;
  return opportunity_round(opportunity_trace_confidence(signal) * sign * std::max(0.0, instance_weight), 6);
}

// The view picks which of the two scores counts, and a negative score is raised to 0.
// _materialize_opportunity compares this value with its thresholds.
double _opportunity_primary_score(const StrategyOpportunity& o) {
  const std::optional<Side> view = opportunity_side(o.directional_view);
  if (view == Side::buy) return std::max(0.0, o.long_opportunity_score);
  if (view == Side::sell) return std::max(0.0, o.short_opportunity_score);
  return 0.0;
}

// Differs from _signal_signed_score in using the score already held by the opportunity, which
// _build_strategy_opportunity leaves at 0 unless the signal is an OPEN with a side. For example, a
// SELL view with short score 0.7 and weight 0.5 gives -0.35.
double _opportunity_signed_score(const StrategyOpportunity& o, double instance_weight) {
  if (!opportunity_is_side(o.directional_view)) return 0.0;
  const double sign = opportunity_side(o.directional_view) == Side::buy ? 1.0 : -1.0;
  return opportunity_round(_opportunity_primary_score(o) * std::max(0.0, instance_weight) * sign, 6);
}

// Tries the signal's own style first, then the advice, then the timing hint, and settles on
// MARKET. The result is a preference: _materialize_opportunity may still replace it with a style
// the constraint permits.
std::string _resolve_entry_style_preference(const Json& signal, const Json& interpreter_context) {
  const Json* style = base::json_find(signal, "entry_style");
  // A blank style counts as not given, so a string of spaces falls through to the interpreter's
  // advice.
  if (style && !style->is_null() && !base::trim(base::json_text(*style)).empty())
    return _normalize_entry_style(*style, "MARKET");
  const std::string advice = base::to_upper(opportunity_text(interpreter_context, "execution_advice", "ALLOW_FOLLOW"));
  const std::string timing = base::to_upper(opportunity_text(interpreter_context, "entry_timing_hint", ""));
  // Tested before the pullback case, so WAIT_CONFIRMATION wins even when the timing hint says
  // WAIT_PULLBACK.
  if (advice == "WAIT_CONFIRMATION") return "CONFIRMATION_ONLY";
  if (advice == "LIMIT_ONLY" || timing == "WAIT_PULLBACK") return "PULLBACK_LIMIT";
  return "MARKET";
}

// The lower bounds are inclusive: 0.5 is VALID, 0.49 is WEAK and 0.24 is INVALID. The caller
// passes the unrounded confidence, so 0.79996 grades as VALID although the opportunity then stores
// 0.8. Action and side must already be upper-cased.
std::string _opportunity_setup_quality(std::string_view action, std::string_view side, double confidence) {
  if (opportunity_action(action) != Action::open || !opportunity_is_side(side)) return "INVALID";
  if (confidence >= 0.8) return "STRONG";
  if (confidence >= 0.5) return "VALID";
  if (confidence >= 0.25) return "WEAK";
  return "INVALID";
}

// The first test looks at preference and confidence alone; the quality matters from the second on.
// A VALID setup at 0.6 is MEDIUM with LIMIT but LOW with PULLBACK_LIMIT or CONFIRMATION_ONLY,
// which wait by nature.
std::string _opportunity_urgency(std::string_view setup_quality, std::string_view preference, double confidence) {
  if (preference == "MARKET" && confidence >= 0.75) return "HIGH";
  if ((setup_quality == "VALID" || setup_quality == "STRONG") && (preference == "LIMIT" || preference == "MARKET"))
    return "MEDIUM";
  return "LOW";
}

// Quality and style preference are worked out before the urgency, which takes both. A signal that
// is no opening is still described in full, with zero scores and `actionable` false.
StrategyOpportunity _build_strategy_opportunity(const Json& signal, const Json& interpreter_context) {
  StrategyOpportunity o;
  const std::string action = base::to_upper(opportunity_text(signal, "action", to_text(Action::hold)));
  const std::string side = base::to_upper(opportunity_text(signal, "side", to_text(Side::none)));
  const Json& trace = opportunity_map(signal, "trace");
  double confidence = 0.0;
  // The presence of the key decides, not its value: a null confidence in the trace still keeps the
  // signal's top-level one from being read.
  if (const Json* c = base::json_find(trace, "confidence"))
    confidence = _safe_float(*c, 0.0);
  else if (const Json* top = base::json_find(signal, "confidence"))
    confidence = _safe_float(*top, 0.0);

  const bool open_with_side = opportunity_action(action) == Action::open && opportunity_is_side(side);
  o.setup_quality = _opportunity_setup_quality(action, side, confidence);
  o.entry_style_preference = _resolve_entry_style_preference(signal, interpreter_context);
  o.urgency = _opportunity_urgency(o.setup_quality, o.entry_style_preference, confidence);
  // At most one of the two scores is above 0. An OPEN SELL at 0.61234 gets short 0.6123 and long
  // 0, while a HOLD gets 0 for both and keeps its number in `confidence`.
  o.long_opportunity_score =
      open_with_side && opportunity_side(side) == Side::buy ? opportunity_round(confidence, 4) : 0.0;
  o.short_opportunity_score =
      open_with_side && opportunity_side(side) == Side::sell ? opportunity_round(confidence, 4) : 0.0;
  o.confidence = opportunity_round(confidence, 4);

  // The underscored key has priority for both ids; when it is missing, null or empty, the plain
  // key is used.
  o.strategy_id = opportunity_text(signal, "_sig_strategy_id", "");
  if (o.strategy_id.empty()) o.strategy_id = opportunity_text(signal, "strategy_id", "");
  o.instance_id = opportunity_text(signal, "_instance_id", "");
  if (o.instance_id.empty()) o.instance_id = opportunity_text(signal, "instance_id", "");

  // The view is reduced to an entry side or NONE, while `source_side` keeps the upper-cased word
  // as it came. A HOLD with side BUY thus has the view BUY without being actionable.
  o.directional_view = opportunity_is_side(side) ? side : std::string(to_text(Side::none));
  o.actionable = open_with_side;
  o.source_action = action;
  o.source_side = side;
  const std::string reject = opportunity_text(signal, "reject_reason", "");
  if (!reject.empty()) o.notes.push_back(reject);
  return o;
}

// Merges three sources: the interpreter's advice selects a matrix row, the route or macro sets the
// side, and the session's entry mode adjusts the styles and may block new opens. Structural side
// and macro direction are recorded but change none of the other fields except `reason`.
ExecutionConstraint _resolve_execution_constraint(const Json& agent_context, const Json& route,
                                                  const Json& decision_policy) {
  ExecutionConstraint c;
  const Json& interpreter = opportunity_map(agent_context, "interpreter");
  const Json& macro = opportunity_map(agent_context, "macro");
  c.advice = base::to_upper(opportunity_text(interpreter, "execution_advice", "ALLOW_FOLLOW"));

  // The matrix and its row are read in place: only the row's three fields
  // are taken from them.
  static const Json kDefaultMatrix = _default_execution_advice_matrix();
  // The last resort, used when the matrix has neither a row for the advice nor one for
  // ALLOW_FOLLOW.
  static const Json kFollowRow = Json{
      {"allowed_entry_styles", {"MARKET", "LIMIT"}}, {"confirmation_required", false}, {"probe_size_scale", 0.6}};
  static const Json kNoRow = Json::object();
  const Json* matrix_ptr = base::json_find(opportunity_map(decision_policy, "execution"), "advice_matrix");
  const Json& matrix = matrix_ptr && matrix_ptr->is_object() ? *matrix_ptr : kDefaultMatrix;
  const Json* row_ptr = base::json_find(matrix, c.advice);
  // Advice without a row of its own is treated as ALLOW_FOLLOW, though `advice` and `reason` still
  // show the original word.
  if (!row_ptr) row_ptr = base::json_find(matrix, "ALLOW_FOLLOW");
  if (!row_ptr) row_ptr = &kFollowRow;
  // A row that is present but no map becomes an empty one, so its three fields fall to the
  // defaults given below and not to those of kFollowRow.
  const Json& row = row_ptr->is_object() ? *row_ptr : kNoRow;
  // A missing field reads as null. The null is static because the lambda returns a reference that
  // must outlive its call.
  auto row_field = [&row](std::string_view key) -> const Json& {
    static const Json kAbsent;
    const Json* v = base::json_find(row, key);
    return v ? *v : kAbsent;
  };

  // The route's side takes priority over the macro's; null or empty text counts as unset, and with
  // neither set both sides are allowed.
  const Json* route_side = base::json_find(route, "allowed_side");
  std::string allowed = route_side && !route_side->is_null() ? base::json_text(*route_side) : std::string();
  if (allowed.empty()) allowed = opportunity_text(macro, "allowed_side", "");
  c.allowed_side = base::to_upper(allowed.empty() ? std::string("BOTH") : allowed);
  c.structural_side = base::to_upper(opportunity_text(interpreter, "structural_side", to_text(Side::none)));
  // Presence decides again: a null `effective_direction` gives NEUTRAL and does not fall back to
  // `direction`.
  c.macro_direction = base::to_upper(base::json_find(macro, "effective_direction")
                                         ? opportunity_text(macro, "effective_direction", "NEUTRAL")
                                         : opportunity_text(macro, "direction", "NEUTRAL"));
  const std::string entry_mode =
      base::to_lower(opportunity_text(opportunity_map(route, "session_current_policy"), "entry_mode", "normal"));

  static const Json kMarketOrLimit = Json{"MARKET", "LIMIT"};
  const Json styles = _normalize_entry_style_list(row_field("allowed_entry_styles"), kMarketOrLimit);
  c.allowed_entry_styles.clear();
  for (const auto& s : styles) c.allowed_entry_styles.push_back(base::json_text(s));
  // The aggressive mode widens the row's list, without adding a duplicate. A PULLBACK_LIMIT
  // preference is then kept as it is, where a row of MARKET and LIMIT would have turned it into
  // LIMIT.
  if (entry_mode == "aggressive" && !opportunity_permits(c.allowed_entry_styles, "PULLBACK_LIMIT"))
    c.allowed_entry_styles.push_back("PULLBACK_LIMIT");
  c.block_new_open = entry_mode == "observe_only";
  c.confirmation_required = _coerce_bool(row_field("confirmation_required"), false);
  c.probe_size_scale = _bounded_float(row_field("probe_size_scale"), 0.5, 0.1, 1.0);
  c.reason = "advice=" + c.advice + " allowed_side=" + c.allowed_side + " structural_side=" + c.structural_side +
             " macro=" + c.macro_direction + " entry_mode=" + entry_mode;
  return c;
}

// Settles the style first, then walks a chain of tests in which the first match wins: setup, side,
// session block, confirmation, probes, threshold. Moving a test changes which reason is reported
// and can change the outcome; the block, for instance, must precede confirmation so that a blocked
// session arms nothing.
MaterializedOpportunity _materialize_opportunity(const StrategyOpportunity& o, const ExecutionConstraint& c,
                                                 double min_confidence) {
  const auto& styles = c.allowed_entry_styles;
  const bool market_ok = opportunity_permits(styles, "MARKET");
  const bool limit_ok = opportunity_permits(styles, "LIMIT");
  const bool pullback_ok = opportunity_permits(styles, "PULLBACK_LIMIT");
  const std::string& pref = o.entry_style_preference;
  // The starting choice for a MARKET preference, and for others whose styles are not permitted:
  // LIMIT preferred with just MARKET permitted ends as MARKET.
  std::string style = market_ok ? "MARKET" : "LIMIT";
  if (pref == "PULLBACK_LIMIT" && pullback_ok)
    style = "PULLBACK_LIMIT";
  else if ((pref == "LIMIT" || pref == "PULLBACK_LIMIT") && (limit_ok || pullback_ok))
    style = "LIMIT";
  else if (pref == "CONFIRMATION_ONLY")
    style = limit_ok || pullback_ok ? "LIMIT" : "MARKET";

  const std::string& side = o.directional_view;
  const double score = _opportunity_primary_score(o);
  MaterializedOpportunity m;
  auto open_on_side = [&](const char* action, const char* reason, double size) {
    m.materialized_action = action;
    m.reason = reason;
    m.final_action = to_text(Action::open);
    m.final_side = side;
    m.entry_style = style;
    m.size_scale = size;
    m.eligible_for_aggregation = true;
  };
  // The defaults of MaterializedOpportunity stand here: NO_SETUP, HOLD, side NONE and not
  // eligible.
  if (!o.actionable || !opportunity_is_side(side) || o.setup_quality == "INVALID") {
    m.reason = "NO_ACTIONABLE_SETUP";
  } else if (opportunity_is_side(c.allowed_side) && opportunity_side(c.allowed_side) != opportunity_side(side)) {
    m.materialized_action = "BLOCKED";
    m.reason = "SIDE_NOT_ALLOWED:" + c.allowed_side;
  } else if (c.block_new_open) {
    m.materialized_action = "BLOCKED";
    m.reason = "NEW_OPEN_BLOCKED";
  } else if (c.confirmation_required) {
    // The final action stays HOLD and the final side NONE, yet the result is eligible for
    // aggregation, so eligibility must not be read as an order to open.
    m.materialized_action = "ARM_WAIT_CONFIRMATION";
    m.reason = "WAIT_CONFIRMATION_REQUIRED";
    m.entry_style = style;
    m.eligible_for_aggregation = true;
  } else if (o.setup_quality == "WEAK" && score >= std::max(0.0, 0.75 * min_confidence)) {
    // With min_confidence 0.6 the bar is 0.45: a weak 0.47 opens a probe and 0.40 is held. A weak
    // setup stays a probe even above the full threshold, as with 0.4 against 0.3.
    open_on_side("OPEN_PROBE", "WEAK_SETUP_PROBE", c.probe_size_scale);
  } else if (o.setup_quality == "VALID" && std::max(0.0, min_confidence - 0.05) <= score && score < min_confidence) {
    // A band of 0.05 under the threshold: with 0.6, a VALID 0.57 is probed and 0.54 is held.
    // STRONG has no such band, so 0.85 against 0.9 is held.
    open_on_side("OPEN_PROBE", "NEAR_THRESHOLD_PROBE", c.probe_size_scale);
  } else if (score < min_confidence) {
    // The action stays NO_SETUP although a setup exists; the reason is what tells the two cases
    // apart.
    m.reason = "OPPORTUNITY_SCORE_BELOW_THRESHOLD";
  } else {
    open_on_side(style == "LIMIT" || style == "PULLBACK_LIMIT" ? "OPEN_LIMIT" : "OPEN_MARKET", "READY_TO_EXECUTE", 1.0);
  }
  return m;
}

}  // namespace pelmora::routing
