/*
 * Turns the cycle's agent context into weight changes on each instance signal and records the
 * outcome on the signal. The context is resolved once into a bundle of directions, roles, scales
 * and a confidence threshold, and the signals are then amended one by one against it. Within a
 * signal the macro scale comes first and the interpreter's damping multiplies its result; the
 * clamped, rounded product replaces the instance weight. Because that weight is also the input, a
 * second pass over the same list would scale it again.
 */
#include "routing/agent_signal_policy.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"
#include "routing/macro_authority.hpp"

namespace pelmora::routing {

namespace {


// A stored value counts only when it is finite and not 0; otherwise the effective parameter
// decides. A stored 0 therefore means "not set", not "accept everything".
double signal_policy_threshold(const Json& policy) {
  const double stored = _safe_float(policy["execution"].value("min_confidence", Json()), 0.0);
  if (stored != 0.0 && std::isfinite(stored)) return stored;
  try {
    return core::get_effective_min_confidence_threshold(default_execution_min_confidence());
  } catch (const std::exception& e) {
    // A damaged setting must not stop the cycle: the start-up threshold holds.
    base::log_warning_once(std::string("decision policy on signals: minimum confidence unreadable: ") + e.what());
    // The same default that was offered to the lookup above, so a failed lookup and an unset
    // parameter can share one value.
    return default_execution_min_confidence();
  }
}

// What the cycle's agent context says about every signal alike. The macro
// and interpreter maps are the agent context's, read in place; the policy's
// sections are the normalised policy's.
struct SignalPolicyContext {
  // Owns the policy that the two policy section pointers below point into, so it must live as long
  // as they are used. Copying or moving the struct keeps them valid, since the shared policy
  // itself stays put.
  std::shared_ptr<const Json> kept_policy;  // the normaliser's, shared
  const Json& policy() const { return *kept_policy; }
  // Borrowed from the agent context, which must outlive this struct and stay unchanged while
  // signals are processed.
  const Json* macro_map = nullptr;
  const Json* interp_map = nullptr;
  const Json* macro_policy_map = nullptr;
  const Json* interp_policy_map = nullptr;
  std::string effective;
  std::string binding;
  std::string authority;
  double bias = 1.0;
  std::string macro_role;
  std::string interp_role;
  std::string advice;
  std::string structural;
  double threshold = 0.0;
  bool disabled = false;
  bool macro_acts = false;
  std::string macro_direction;
  std::string macro_state;
};

// Resolves once what would otherwise be looked up for every signal. A missing policy is passed to
// the normaliser as null. The sections and their keys are then indexed without a presence check,
// so the normaliser has to supply them, with the roles as text.
SignalPolicyContext signal_policy_context(const Json& agent_context) {
  static const Json kNoPolicy;
  SignalPolicyContext c;
  const Json* stored = base::json_find(agent_context, "decision_policy");
  c.kept_policy = normalized_decision_policy_shared(stored ? *stored : kNoPolicy);
  const Json& macro = base::json_map_at(agent_context, "macro");
  const Json& interp = base::json_map_at(agent_context, "interpreter");
  c.macro_map = &macro;
  c.interp_map = &interp;
  const Json& policy = c.policy();
  const Json& macro_policy = policy["macro"];
  const Json& interp_policy = policy["interpreter"];
  c.macro_policy_map = &macro_policy;
  c.interp_policy_map = &interp_policy;
  c.effective = base::json_upper_or(macro, "effective_direction", "NEUTRAL");
  c.binding = _resolve_binding_direction(macro);
  c.authority = _resolve_macro_authority_context(macro);
  const Json* weight_field = base::json_find(macro, "bias_weight");
  c.bias = weight_field ? _safe_float(*weight_field, 1.0) : 1.0;
  // A weight that is not finite would spread through every scaled signal; 1.0 applies the macro
  // scale in full.
  if (!std::isfinite(c.bias)) c.bias = 1.0;
  c.macro_role = macro_policy["role"].get<std::string>();
  c.interp_role = interp_policy["role"].get<std::string>();
  c.advice = base::json_upper_or(interp, "execution_advice", "ALLOW_FOLLOW");
  c.structural = base::json_upper_or(interp, "structural_side", "");
  c.threshold = signal_policy_threshold(c.policy());
  // Read from the stored field, not from the resolved authority above; a missing field leaves the
  // policy enabled.
  c.disabled = base::json_upper_or(macro, "macro_authority", "") == "DISABLED";
  // With another role no weight changes at all: the interpreter's step also runs only when this is
  // true.
  c.macro_acts = c.macro_role == "directional_gate" || c.macro_role == "directional_hard_block";
  c.macro_direction = base::json_text_or(macro, "direction", "NEUTRAL");
  c.macro_state = base::json_upper_or(macro, "state", "UNKNOWN");
  return c;
}

// The macro direction's scale on an entry's weight: boosted along it,
// damped against it (the signal marked as countertrend).
void weigh_by_macro(Json& signal, const SignalPolicyContext& c, Side side, double& weight,
                    std::vector<std::string>& effects) {
  const Json& macro_policy = *c.macro_policy_map;
  const bool aligned = (c.effective == "LONG" && side == Side::buy) || (c.effective == "SHORT" && side == Side::sell);
  const bool against = (c.effective == "LONG" && side == Side::sell) || (c.effective == "SHORT" && side == Side::buy);
  if (aligned) {
    // The bias weight fades the boost towards 1. With an aligned scale of 1.2 and a bias of 0.5
    // the factor is 1 + 0.2 * 0.5 = 1.1; a bias of 0 leaves the weight as it was.
    weight *= 1.0 + (macro_policy["aligned_scale"].get<double>() - 1.0) * c.bias;
    effects.emplace_back("macro_aligned_boost");
  } else if (against) {
    // A hard block does not zero the weight: its fixed 0.25 replaces the policy's countertrend
    // scale and is faded by the bias too. At bias 1 the factor is 0.25, at bias 0.5 it is 1 - 0.75
    // * 0.5 = 0.625.
    const double base_scale =
        c.macro_role == "directional_hard_block" ? 0.25 : macro_policy["countertrend_scale"].get<double>();
    weight *= 1.0 - (1.0 - base_scale) * c.bias;
    signal["_counter_direction_penalty"] = true;
    effects.emplace_back("macro_countertrend_scaled");
  } else {
    // An effective direction other than LONG or SHORT takes this scale in full, without the bias
    // and without an effect entry.
    weight *= macro_policy["neutral_scale"].get<double>();
  }
}

// The interpreter's side multiplier, and its damping of an entry against
// the market structure while it advises restraint.
void weigh_by_interpreter(Json& signal, const SignalPolicyContext& c, Side side, double& weight,
                          std::vector<std::string>& effects) {
  const Json& interp_policy = *c.interp_policy_map;
  const bool buy = side == Side::buy;
  const double side_scale = interp_policy[buy ? "buy_scale" : "sell_scale"].get<double>();
  const Json* mult_field = base::json_find(*c.interp_map, buy ? "buy_multiplier" : "sell_multiplier");
  const double multiplier = mult_field ? _safe_float(*mult_field, 1.0) : 1.0;
  // Kept on the signal as a separate multiplier and not worked into the weight here. The floor
  // holds it above zero: 0.5 * 0.02 = 0.01 is stored as 0.05.
  signal["interpreter_position_multiplier"] = base::round_half_even(std::max(0.05, side_scale * multiplier), 4);
  // Only an entry against a known structural side can be damped; the multiplier above is stored
  // for the others as well.
  if (c.structural.empty() || c.structural == to_text(side)) return;
  if (c.advice == "BLOCK_COUNTER_TREND") {
    weight *= interp_policy["block_countertrend_scale"].get<double>();
    effects.emplace_back("interpreter_block_countertrend");
  } else if (c.advice == "LIMIT_ONLY" || c.advice == "WAIT_CONFIRMATION") {
    weight *= interp_policy["limit_countertrend_scale"].get<double>();
    effects.emplace_back("interpreter_limit_countertrend");
  }
}

Json signal_policy_record(const SignalPolicyContext& c, double raw_rounded, double adjusted, const Json& effects) {
  const Json& policy = c.policy();
  // Built member by member into its room (an initialiser list copies the
  // members as the map grows).
  Json record = Json::object();
  // One place for each of the twelve members below; raise it when adding one.
  record.get_ref<Json::object_t&>().reserve(12);
  base::json_append_new_member(record, "profile", policy["profile"]);
  base::json_append_new_member(record, "macro_direction", c.macro_direction);
  base::json_append_new_member(record, "effective_macro_direction", c.effective);
  base::json_append_new_member(record, "binding_macro_direction", c.binding);
  base::json_append_new_member(record, "macro_authority", c.authority);
  base::json_append_new_member(record, "macro_bias_weight", base::round_half_even(c.bias, 4));
  base::json_append_new_member(record, "macro_state", c.macro_state);
  base::json_append_new_member(record, "execution_advice", c.advice);
  base::json_append_new_member(record, "structural_side", c.structural);
  base::json_append_new_member(record, "raw_instance_weight", raw_rounded);
  base::json_append_new_member(record, "adjusted_instance_weight", adjusted);
  base::json_append_new_member(record, "effects", effects);
  return record;
}

// Every signal passes through the rounding, trace and marker steps, even when its weight is not
// scaled.
void apply_policy_to_signal(Json& signal, const SignalPolicyContext& c) {
  const std::optional<Action> action = action_field(signal, "action");
  const std::optional<Side> side = side_field(signal, "side");
  // The signal's trace and its evidence are taken out and put back in
  // their places below: amended, never copied.
  Json trace = Json::object();
  // From here to the end the signal holds a moved-from trace, so code in between must use the
  // local one.
  if (auto held = signal.find("trace"); held != signal.end() && held->is_object()) trace = std::move(*held);
  Json evidence = Json::array();
  if (auto held = trace.find("evidence"); held != trace.end() && held->is_array()) evidence = std::move(*held);
  const double raw = _safe_float(signal.value("instance_weight", Json(0.0)), 0.0);
  double weight = std::isfinite(raw) ? raw : 0.0;
  std::vector<std::string> effects;
  // Exits and holds keep their weight. Dereferencing the side inside relies on this test passing
  // only for a signal that has one.
  if (core::opens_entry(action, side) && !c.disabled && c.macro_acts) {
    weigh_by_macro(signal, c, *side, weight, effects);
    if (c.interp_role == "execution_bias_only") weigh_by_interpreter(signal, c, *side, weight, effects);
  }

  // Rounding comes before the zero test below, so a weight of 0.0000004 counts as 0 and blocks the
  // entry.
  const double adjusted = base::round_half_even(std::max(0.0, std::isfinite(weight) ? weight : 0.0), 6);
  const double raw_rounded = base::round_half_even(raw, 6);
  double confidence = _safe_float(trace.value("confidence", Json(0.0)), 0.0);
  if (!std::isfinite(confidence)) confidence = 0.0;
  // Confidence stops short of certainty: 1.0 is stored as 0.99, a negative or non-finite value as
  // 0.
  trace["confidence"] = base::round_half_even(std::clamp(confidence, 0.0, 0.99), 4);
  Json effects_json = effects;
  trace["policy"] = signal_policy_record(c, raw_rounded, adjusted, effects_json);
  // Effects join the existing evidence once each; one already listed is not repeated.
  for (const std::string& effect : effects) {
    if (std::find(evidence.begin(), evidence.end(), Json(effect)) == evidence.end()) evidence.push_back(effect);
  }
  trace["evidence"] = std::move(evidence);

  // This applies even when no scaling took place, so an open signal that arrives without a weight
  // becomes a hold. A signal that already carries a reject reason keeps its action, side and
  // reason.
  if (action == Action::open && adjusted <= 0.0 && base::trim(base::json_text_or(signal, "reject_reason")).empty()) {
    signal["action"] = to_text(Action::hold);
    signal["side"] = to_text(Side::none);
    signal["reject_reason"] = "AGENT_POLICY_BLOCKED";
  }
  signal["trace"] = std::move(trace);
  signal["raw_instance_weight"] = raw_rounded;
  signal["instance_weight"] = adjusted;
  // Moved only now, as the policy record above needed its own copy.
  signal["_policy_effects"] = std::move(effects_json);
  signal["_effective_min_confidence"] = c.threshold;
}

}  // namespace

Json& _apply_agent_decision_policy(Json& strategy_signals, const Json& agent_context) {
  if (!strategy_signals.is_array()) return strategy_signals;
  // Built before the loop, so all signals are judged by the same policy and threshold.
  const SignalPolicyContext context = signal_policy_context(agent_context);
  for (Json& signal : strategy_signals)
    if (signal.is_object()) apply_policy_to_signal(signal, context);
  return strategy_signals;
}

}  // namespace pelmora::routing
