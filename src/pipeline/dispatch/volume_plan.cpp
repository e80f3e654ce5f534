#include "pipeline/dispatch/volume_plan.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/lot_size.hpp"
#include "core/trading_types.hpp"
#include "pipeline/stage_numbers.hpp"
#include "risk/live_volume.hpp"

namespace pelmora::pipeline {

namespace {

// A factor of the signal or the intent: absent, empty, unreadable or 0 reads 1.0.
double volume_factor(const Json* value, double fallback = 1.0) {
  if (value == nullptr) return fallback;
  auto n = base::json_to_number(*value, false);
  if (!n || !std::isfinite(*n) || *n == 0.0) return fallback;
  return *n;
}

const Json* volume_path(const Json& obj, std::initializer_list<const char*> keys) {
  const Json* cur = &obj;
  for (const char* key : keys) {
    cur = base::json_find(*cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace

double _quantize_open_lots(const Json& value, bool enforce_min) {
  const double v = base::json_to_number(value, false).value_or(0.0);
  if (!std::isfinite(v) || v <= 0.0) return 0.0;
  const core::LotSize size = core::round_lots_down(v);
  if (size.below_min && !enforce_min) {
    // Without the minimum: the size rounded down to the step all the same.
    return core::round_lots_down(v, core::effective_lot_step(), 0.0).lots;
  }
  return size.lots;
}

namespace {

// A size a step of the plan cut below the minimum lot: the signal is
// refused with the step named (the first refusal stands).
void volume_refuse(DispatchRequest& request, Json& signal, const char* step, double size) {
  if (!request.volume_refusal)
    request.volume_refusal = core::volume_below_min_lot_detail(step, size, core::effective_min_lot());
  request.set_volume_lots(signal, 0.0);
}

// The size after a step: rounded down to the lot step; a positive size
// below the minimum lot refuses the signal. False when refused.
bool volume_settle(DispatchRequest& request, Json& signal, double& lots, double raw, const char* step) {
  const core::LotSize size = core::round_lots_down(raw);
  if (size.below_min) {
    volume_refuse(request, signal, step, raw);
    lots = 0.0;
    return false;
  }
  lots = size.lots;
  return true;
}

// A scale step on a positive size: the factor (1 when unreadable) applied and
// recorded under `record_key` unless it is 1. False when it cut the size
// below the minimum lot.
bool volume_apply_factor(DispatchRequest& request, Json& signal, double& lots, double factor, const char* record_key,
                         const char* step) {
  if (!(lots > 0.0)) return true;
  if (factor == 1.0) return true;
  signal[record_key] = base::round_half_even(factor, 4);
  return volume_settle(request, signal, lots, lots * factor, step);
}

// The rendering instance's health scale on a positive size. A scale of 0 or
// less makes the signal a shadow-only HOLD: true then, and the plan stops.
bool volume_apply_health_scale(DispatchRequest& request, Json& signal, const Json& intent, double& lots) {
  if (!(lots > 0.0)) return false;
  const std::string& instance = request.plan_instance_id;
  double scale = 1.0;
  const Json* health = volume_path(intent, {"per_instance_health"});
  if (health && health->is_object() && !instance.empty()) {
    const Json* entry = base::json_find(*health, instance);
    const Json* s = entry ? base::json_find_set(*entry, "suggested_scale") : nullptr;
    if (s) scale = base::json_to_number(*s, false).value_or(1.0);
  }
  if (!(scale < 1.0)) return false;
  signal["health_scale_applied"] = base::round_half_even(scale, 4);
  if (scale > 0.0) {
    volume_settle(request, signal, lots, lots * scale, "health_scale");
    return false;
  }
  lots = 0.0;
  request.set_volume_lots(signal, 0.0);
  request.set_hold(signal);
  signal["reject_reason"] = "HEALTH_SHADOW_ONLY";
  return true;
}

}  // namespace

void apply_live_volume_plan(DispatchRequest& request, Json& signal, const std::filesystem::path& project_root,
                            const Json& aggregated_intent) {
  if (!signal.is_object()) return;
  if (!request.opens()) return;
  static const Json no_intent = Json::object();
  const Json& intent = aggregated_intent.is_object() ? aggregated_intent : no_intent;

  // 2. The plan for the requested volume (a present key wins even when empty).
  const risk::LiveVolumePlan plan =
      risk::resolve_live_volume_plan(request.requested_volume, project_root, request.plan_regime);

  // 3-4. The plan's figures, then the quantised plan volume.
  const Json plan_json = plan.to_json();
  auto plan_figure = [&](const char* key) {
    Json v = plan_json.contains(key) ? plan_json[key] : Json(0.0);
    signal[key] = v;
    return dispatch_number(&v);
  };
  request.requested_volume_lots = plan_figure("requested_volume_lots");
  request.configured_base_lots = plan_figure("configured_base_lots");
  request.rule_cap_lots = plan_figure("rule_cap_lots");
  plan_figure("final_volume_lots");
  request.rule_cap_reasons =
      plan_json.contains("rule_cap_reasons") ? plan_json["rule_cap_reasons"] : Json::array();
  signal["rule_cap_reasons"] = request.rule_cap_reasons;
  if (!request.rule_cap_reasons.is_array()) request.rule_cap_reasons = Json::array();
  double lots = 0.0;
  const bool planned = volume_settle(request, signal, lots, plan.final_volume_lots, "volume_plan");
  request.set_volume_lots(signal, lots);
  signal["volume_plan"] = lots;
  if (!planned) return;

  // 5. Session risk scale.
  if (!volume_apply_factor(request, signal, lots, request.session_risk_scale, "session_risk_scale_applied",
                           "session_risk_scale"))
    return;
  // 6. Entry size scale.
  if (!volume_apply_factor(request, signal, lots, request.entry_size_scale, "entry_size_scale_applied",
                           "entry_size_scale"))
    return;
  // 7. Health scale of the rendering instance; 0 is a shadow-only instance.
  if (volume_apply_health_scale(request, signal, intent, lots) || request.volume_refusal) return;
  // 8. Cross-strategy correlation.
  if (!volume_apply_factor(request, signal, lots, volume_factor(volume_path(intent, {"correlation", "volume_adjustment"})),
                           "correlation_volume_applied", "correlation_volume"))
    return;
  // 9. Interpreter bias.
  if (!volume_apply_factor(request, signal, lots, request.interpreter_position_multiplier, "interpreter_bias_applied",
                           "interpreter_bias"))
    return;
  // 10. Per-instance risk budget, whatever the size.
  const double cap =
      volume_factor(volume_path(intent, {"decision_policy", "risk", "risk_budget", "max_lot_per_instance"}), 0.2);
  if (lots > cap) {
    signal["risk_budget_cap_applied"] = base::round_half_even(cap, 4);
    if (!volume_settle(request, signal, lots, cap, "risk_budget_cap")) return;
  }
  request.set_volume_lots(signal, lots);
}

void _apply_live_volume_plan(Json& signal, const std::filesystem::path& project_root, const Json& aggregated_intent) {
  if (!signal.is_object()) return;
  DispatchRequest request = DispatchRequest::read(signal);
  apply_live_volume_plan(request, signal, project_root, aggregated_intent);
}

}  // namespace pelmora::pipeline
