/*
 * Compares the macro binding and the market structure with a signal's side, and condenses both
 * contexts into one guard record. The two conflict tests work directly on JSON values and report
 * no conflict when either side is unknown. The record builder resolves binding and authority,
 * derives the structural side, counts how the two trend readings vote on it, and then decides
 * whether the guard is armed. No state is kept between calls, so a record depends only on the
 * contexts passed in.
 */
#include "routing/structural_guard.hpp"

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "routing/macro_authority.hpp"

namespace pelmora::routing {

namespace {

// Only null takes the replacement text, which is returned as given and must already be upper case.
// A blank string comes back empty instead.
std::string structural_upper(const Json& value, std::string_view null_text) {
  if (value.is_null()) return std::string(null_text);
  return base::to_upper(base::trim(base::json_text(value)));
}

// The side a value names (trimmed, any case); absent for null, blank or
// another word.
std::optional<Side> structural_side_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return side_from_text(base::trim(base::json_text(value)));
}

bool structural_sided(std::optional<Side> side) { return side && is_entry_side(*side); }

}  // namespace

bool _binding_side_conflicts(const Json& binding_direction, const Json& signal_side) {
  const std::string binding = structural_upper(binding_direction, "NEUTRAL");
  const std::optional<Side> side = structural_side_of(signal_side);
  // The binding is compared as a word, so NEUTRAL or an unknown word matches neither half and
  // gives no conflict. LONG with a sell signal is a conflict, LONG with a buy signal is not.
  return (binding == "LONG" && side == Side::sell) || (binding == "SHORT" && side == Side::buy);
}

bool _structural_side_conflicts(const Json& structural_side, const Json& signal_side) {
  const std::optional<Side> a = structural_side_of(structural_side);
  const std::optional<Side> b = structural_side_of(signal_side);
  // Both sides must be entry sides before they are compared. Without that check, an absent side
  // would differ from BUY and count as a conflict.
  return structural_sided(a) && structural_sided(b) && a != b;
}

std::string _resolve_structural_side(const Json& structural_side, const Json& dominant_direction,
                                     const Json& continuation_bias) {
  const std::optional<Side> given = structural_side_of(structural_side);
  if (structural_sided(given)) return std::string(to_text(*given));
  const std::string dominant = structural_upper(dominant_direction, "");
  const std::string bias = structural_upper(continuation_bias, "");
  Side side = Side::none;
  // One directional reading is enough as long as the other does not contradict it: BULLISH with an
  // empty bias gives BUY. BULLISH against BEARISH fails all four branches and leaves NONE.
  if (dominant == "BULLISH" && bias != "BEARISH")
    side = Side::buy;
  else if (dominant == "BEARISH" && bias != "BULLISH")
    side = Side::sell;
  else if (bias == "BULLISH" && dominant != "BEARISH")
    side = Side::buy;
  else if (bias == "BEARISH" && dominant != "BULLISH")
    side = Side::sell;
  return std::string(to_text(side));
}

Json _build_structural_hard_conflict_guard(const Json& macro_context, const Json& interpreter_context) {
  std::string binding = _resolve_binding_direction(macro_context);
  std::string authority = _resolve_macro_authority_context(macro_context);
  const Json& interp = interpreter_context;
  std::string dominant = base::json_upper_or(interp, "dominant_direction", "");
  std::string bias = base::json_upper_or(interp, "continuation_bias", "");
  std::string side = _resolve_structural_side(interp.value("structural_side", Json()), dominant, bias);
  // The default advice is not among the blocking ones, so a context without advice leaves the
  // guard disarmed.
  std::string advice = base::json_upper_or(interp, "execution_advice", "ALLOW_FOLLOW");
  std::string risk = base::json_upper_or(interp, "counter_trend_risk", "LOW");

  const std::optional<Side> side_word = side_from_text(side);
  // The votes are recorded but do not affect arming. A given side of BUY with dominant BULLISH and
  // bias BEARISH counts one vote each way; without a side both stay 0.
  int same = 0, opposite = 0;
  if (structural_sided(side_word)) {
    const std::string with = side_word == Side::buy ? "BULLISH" : "BEARISH";
    const std::string against = side_word == Side::buy ? "BEARISH" : "BULLISH";
    for (const std::string* v : {&dominant, &bias}) {
      if (*v == with) ++same;
      if (*v == against) ++opposite;
    }
  }
  bool restrictive = false;
  for (const char* a : STRUCTURAL_HARD_BLOCK_ADVICES) restrictive = restrictive || advice == a;
  // A directional hard binding disarms this guard. HARD_BIND with any binding other than LONG or
  // SHORT does not.
  const bool hard_bind_active = authority == "HARD_BIND" && (binding == "LONG" || binding == "SHORT");
  const bool armed = structural_sided(side_word) && restrictive && !hard_bind_active;

  // Built member by member into room for all eleven, in the record's
  // order: the texts move in (the reason is made from them first).
  std::string reason = "structural_side=" + side + " binding=" + binding + " authority=" + authority +
                       " advice=" + advice + " risk=" + risk;
  Json guard = Json::object();
  guard.get_ref<Json::object_t&>().reserve(11);
  base::json_append_new_member(guard, "enabled", armed);
  base::json_append_new_member(guard, "macro_authority", std::move(authority));
  base::json_append_new_member(guard, "binding_direction", std::move(binding));
  base::json_append_new_member(guard, "structural_side", std::move(side));
  base::json_append_new_member(guard, "dominant_direction", std::move(dominant));
  base::json_append_new_member(guard, "continuation_bias", std::move(bias));
  base::json_append_new_member(guard, "execution_advice", std::move(advice));
  base::json_append_new_member(guard, "counter_trend_risk", std::move(risk));
  base::json_append_new_member(guard, "same_side_votes", same);
  base::json_append_new_member(guard, "opposite_side_votes", opposite);
  base::json_append_new_member(guard, "reason", std::move(reason));
  return guard;
}

}  // namespace pelmora::routing
