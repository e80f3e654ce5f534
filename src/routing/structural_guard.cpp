#include "routing/structural_guard.hpp"

#include "base/text.hpp"
#include "routing/macro_authority.hpp"

namespace pelmora::routing {

namespace {

std::string structural_upper(const Json& value, std::string_view null_text) {
  if (value.is_null()) return std::string(null_text);
  return base::to_upper(base::trim(base::json_text(value)));
}

}  // namespace

bool _binding_side_conflicts(const Json& binding_direction, const Json& signal_side) {
  const std::string binding = structural_upper(binding_direction, "NEUTRAL");
  const std::string side = structural_upper(signal_side, "NONE");
  return (binding == "LONG" && side == "SELL") || (binding == "SHORT" && side == "BUY");
}

bool _structural_side_conflicts(const Json& structural_side, const Json& signal_side) {
  const std::string a = structural_upper(structural_side, "NONE");
  const std::string b = structural_upper(signal_side, "NONE");
  const auto sided = [](const std::string& s) { return s == "BUY" || s == "SELL"; };
  return sided(a) && sided(b) && a != b;
}

std::string _resolve_structural_side(const Json& structural_side, const Json& dominant_direction,
                                     const Json& continuation_bias) {
  const std::string given = structural_upper(structural_side, "");
  if (given == "BUY" || given == "SELL") return given;
  const std::string dominant = structural_upper(dominant_direction, "");
  const std::string bias = structural_upper(continuation_bias, "");
  if (dominant == "BULLISH" && bias != "BEARISH") return "BUY";
  if (dominant == "BEARISH" && bias != "BULLISH") return "SELL";
  if (bias == "BULLISH" && dominant != "BEARISH") return "BUY";
  if (bias == "BEARISH" && dominant != "BULLISH") return "SELL";
  return "NONE";
}

Json _build_structural_hard_conflict_guard(const Json& macro_context, const Json& interpreter_context) {
  const std::string binding = _resolve_binding_direction(macro_context);
  const std::string authority = _resolve_macro_authority_context(macro_context);
  const Json& interp = interpreter_context;
  const std::string dominant = base::json_upper_or(interp, "dominant_direction", "");
  const std::string bias = base::json_upper_or(interp, "continuation_bias", "");
  const std::string side = _resolve_structural_side(interp.value("structural_side", Json()), dominant, bias);
  const std::string advice = base::json_upper_or(interp, "execution_advice", "ALLOW_FOLLOW");
  const std::string risk = base::json_upper_or(interp, "counter_trend_risk", "LOW");

  int same = 0, opposite = 0;
  if (side == "BUY" || side == "SELL") {
    const std::string with = side == "BUY" ? "BULLISH" : "BEARISH";
    const std::string against = side == "BUY" ? "BEARISH" : "BULLISH";
    for (const std::string* v : {&dominant, &bias}) {
      if (*v == with) ++same;
      if (*v == against) ++opposite;
    }
  }
  bool restrictive = false;
  for (const char* a : STRUCTURAL_HARD_BLOCK_ADVICES) restrictive = restrictive || advice == a;
  const bool hard_bind_active = authority == "HARD_BIND" && (binding == "LONG" || binding == "SHORT");
  const bool armed = (side == "BUY" || side == "SELL") && restrictive && !hard_bind_active;

  return Json{{"enabled", armed},
              {"macro_authority", authority},
              {"binding_direction", binding},
              {"structural_side", side},
              {"dominant_direction", dominant},
              {"continuation_bias", bias},
              {"execution_advice", advice},
              {"counter_trend_risk", risk},
              {"same_side_votes", same},
              {"opposite_side_votes", opposite},
              {"reason", "structural_side=" + side + " binding=" + binding + " authority=" + authority +
                             " advice=" + advice + " risk=" + risk}};
}

}  // namespace pelmora::routing
