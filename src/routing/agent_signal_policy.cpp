#include "routing/agent_signal_policy.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"
#include "routing/macro_authority.hpp"

namespace pelmora::routing {

namespace {

Json signal_policy_map(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : Json::object();
}

double signal_policy_threshold(const Json& policy) {
  const double stored = _safe_float(policy["execution"].value("min_confidence", Json()), 0.0);
  if (stored != 0.0 && std::isfinite(stored)) return stored;
  try {
    return core::get_effective_min_confidence_threshold(default_execution_min_confidence());
  } catch (const std::exception& e) {
    // A damaged setting must not stop the cycle: the start-up threshold holds.
    base::log_warning_once(std::string("decision policy on signals: minimum confidence unreadable: ") + e.what());
    return default_execution_min_confidence();
  }
}

}  // namespace

Json& _apply_agent_decision_policy(Json& strategy_signals, const Json& agent_context) {
  if (!strategy_signals.is_array()) return strategy_signals;
  const Json policy = _normalize_decision_policy(agent_context.value("decision_policy", Json()));
  const Json macro = signal_policy_map(agent_context, "macro");
  const Json interp = signal_policy_map(agent_context, "interpreter");
  const Json& macro_policy = policy["macro"];
  const Json& interp_policy = policy["interpreter"];

  const std::string effective = base::json_upper_or(macro, "effective_direction", "NEUTRAL");
  const std::string binding = _resolve_binding_direction(macro);
  const std::string authority = _resolve_macro_authority_context(macro);
  const Json* weight_field = base::json_find(macro, "bias_weight");
  double bias = weight_field ? _safe_float(*weight_field, 1.0) : 1.0;
  if (!std::isfinite(bias)) bias = 1.0;
  const std::string macro_role = macro_policy["role"].get<std::string>();
  const std::string interp_role = interp_policy["role"].get<std::string>();
  const std::string advice = base::json_upper_or(interp, "execution_advice", "ALLOW_FOLLOW");
  const std::string structural = base::json_upper_or(interp, "structural_side", "");
  const double threshold = signal_policy_threshold(policy);
  const bool disabled = base::json_upper_or(macro, "macro_authority", "") == "DISABLED";
  const bool macro_acts = macro_role == "directional_gate" || macro_role == "directional_hard_block";

  std::string macro_direction = base::json_text_or(macro, "direction");
  if (macro_direction.empty()) macro_direction = "NEUTRAL";
  const std::string macro_state = base::json_upper_or(macro, "state", "UNKNOWN");

  for (Json& signal : strategy_signals) {
    if (!signal.is_object()) continue;
    const std::optional<Action> action = action_field(signal, "action");
    const std::optional<Side> side = side_field(signal, "side");
    Json trace = signal_policy_map(signal, "trace");
    Json evidence = trace.contains("evidence") && trace["evidence"].is_array() ? trace["evidence"] : Json::array();
    const double raw = _safe_float(signal.value("instance_weight", Json(0.0)), 0.0);
    double weight = std::isfinite(raw) ? raw : 0.0;
    std::vector<std::string> effects;

    if (action == Action::open && side && is_entry_side(*side) && !disabled && macro_acts) {
      const bool aligned = (effective == "LONG" && side == Side::buy) || (effective == "SHORT" && side == Side::sell);
      const bool against = (effective == "LONG" && side == Side::sell) || (effective == "SHORT" && side == Side::buy);
      if (aligned) {
        weight *= 1.0 + (macro_policy["aligned_scale"].get<double>() - 1.0) * bias;
        effects.emplace_back("macro_aligned_boost");
      } else if (against) {
        const double base_scale =
            macro_role == "directional_hard_block" ? 0.25 : macro_policy["countertrend_scale"].get<double>();
        weight *= 1.0 - (1.0 - base_scale) * bias;
        signal["_counter_direction_penalty"] = true;
        effects.emplace_back("macro_countertrend_scaled");
      } else {
        weight *= macro_policy["neutral_scale"].get<double>();
      }
      if (interp_role == "execution_bias_only") {
        const bool buy = side == Side::buy;
        const double side_scale = interp_policy[buy ? "buy_scale" : "sell_scale"].get<double>();
        const Json* mult_field = base::json_find(interp, buy ? "buy_multiplier" : "sell_multiplier");
        const double multiplier = mult_field ? _safe_float(*mult_field, 1.0) : 1.0;
        signal["interpreter_position_multiplier"] =
            base::round_half_even(std::max(0.05, side_scale * multiplier), 4);
        if (!structural.empty() && structural != to_text(*side)) {
          if (advice == "BLOCK_COUNTER_TREND") {
            weight *= interp_policy["block_countertrend_scale"].get<double>();
            effects.emplace_back("interpreter_block_countertrend");
          } else if (advice == "LIMIT_ONLY" || advice == "WAIT_CONFIRMATION") {
            weight *= interp_policy["limit_countertrend_scale"].get<double>();
            effects.emplace_back("interpreter_limit_countertrend");
          }
        }
      }
    }

    const double adjusted = base::round_half_even(std::max(0.0, std::isfinite(weight) ? weight : 0.0), 6);
    const double raw_rounded = base::round_half_even(raw, 6);
    double confidence = _safe_float(trace.value("confidence", Json(0.0)), 0.0);
    if (!std::isfinite(confidence)) confidence = 0.0;
    trace["confidence"] = base::round_half_even(std::clamp(confidence, 0.0, 0.99), 4);
    Json effects_json = effects;
    trace["policy"] = Json{{"profile", policy["profile"]},
                           {"macro_direction", macro_direction},
                           {"effective_macro_direction", effective},
                           {"binding_macro_direction", binding},
                           {"macro_authority", authority},
                           {"macro_bias_weight", base::round_half_even(bias, 4)},
                           {"macro_state", macro_state},
                           {"execution_advice", advice},
                           {"structural_side", structural},
                           {"raw_instance_weight", raw_rounded},
                           {"adjusted_instance_weight", adjusted},
                           {"effects", effects_json}};
    for (const std::string& effect : effects) {
      if (std::find(evidence.begin(), evidence.end(), Json(effect)) == evidence.end()) evidence.push_back(effect);
    }
    trace["evidence"] = evidence;

    if (action == Action::open && adjusted <= 0.0 && base::trim(base::json_text_or(signal, "reject_reason")).empty()) {
      signal["action"] = to_text(Action::hold);
      signal["side"] = to_text(Side::none);
      signal["reject_reason"] = "AGENT_POLICY_BLOCKED";
    }
    signal["trace"] = std::move(trace);
    signal["raw_instance_weight"] = raw_rounded;
    signal["instance_weight"] = adjusted;
    signal["_policy_effects"] = std::move(effects_json);
    signal["_effective_min_confidence"] = threshold;
  }
  return strategy_signals;
}

}  // namespace pelmora::routing
