#include "pipeline/dispatch/volume_plan.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "pipeline/stage_numbers.hpp"
#include "risk/live_volume.hpp"

namespace pelmora::pipeline {

namespace {

// A non-negative decimal as digits / 10^scale, read from the shortest text
// of a double; absent when it does not fit 30 digits.
struct VolumeDecimal {
  __int128 digits = 0;
  int scale = 0;
};

std::optional<VolumeDecimal> volume_decimal_of(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const std::string text = base::shortest_repr(x);
  std::string mantissa = text;
  int exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string::npos) {
    mantissa = text.substr(0, e);
    auto exp = base::integer_from_text(text.substr(e + 1));
    if (!exp) return std::nullopt;
    exponent = static_cast<int>(*exp);
  }
  VolumeDecimal d;
  int significant = 0;
  bool after_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    d.digits = d.digits * 10 + (c - '0');
    if (d.digits != 0) ++significant;
    if (after_point) ++d.scale;
    if (significant > 20) return std::nullopt;
  }
  d.scale -= exponent;
  while (d.scale < 0) {
    d.digits *= 10;
    ++d.scale;
    if (d.scale < -10) return std::nullopt;
  }
  if (d.scale > 30) return std::nullopt;
  return d;
}

__int128 volume_pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// value / step rounded to a whole count (halves up), times the step, rounded
// to 2 decimals (halves up), in decimal arithmetic.
double volume_quantize_decimal(double value, double step) {
  auto v = volume_decimal_of(value);
  auto s = volume_decimal_of(step);
  if (!v || !s || s->digits == 0 || v->scale + s->scale > 34) {
    // Out of the exact range: the same rounding on the binary values.
    const double count = std::floor(value / step + 0.5);
    return base::round_half_up_decimal(count * step, 2);
  }
  // value/step = (v.digits * 10^s.scale) / (s.digits * 10^v.scale)
  const __int128 num = v->digits * volume_pow10(s->scale);
  const __int128 den = s->digits * volume_pow10(v->scale);
  const __int128 count = (2 * num + den) / (2 * den);
  // count * step = count * s.digits / 10^s.scale, to hundredths, halves up.
  const __int128 product = count * s->digits;
  __int128 cents = 0;
  if (s->scale <= 2) {
    cents = product * volume_pow10(2 - s->scale);
  } else {
    const __int128 unit = volume_pow10(s->scale - 2);
    cents = (2 * product + unit) / (2 * unit);
  }
  const long long whole = static_cast<long long>(cents / 100);
  const int frac = static_cast<int>(cents % 100);
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%02d", whole, frac);
  return base::number_from_text(text).value_or(0.0);
}

// A lot parameter: a positive number, else the fallback (0, empty or
// unreadable; an unreadable setting is logged once).
double volume_lot_param(const char* name, double fallback) {
  const Json value = core::get_effective_param(name, fallback);
  if (value.is_null() || (value.is_string() && base::trim(value.get<std::string>()).empty())) return fallback;
  auto n = core::param_to_number(value);
  if (!n || !std::isfinite(*n)) {
    base::log_warning_once(std::string("[dispatch] setting ") + name + " is not a number; using " +
                           base::shortest_repr(fallback));
    return fallback;
  }
  return *n == 0.0 ? fallback : *n;
}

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
  const double step = volume_lot_param("lot_step", 0.01);
  const double min_lot = volume_lot_param("min_lot", step);
  double result = v;
  if (step > 0.0) result = volume_quantize_decimal(v, step);
  if (enforce_min && result < min_lot) result = min_lot;
  return base::round_half_up_decimal(result, 2);
}

namespace {

// A scale step on a positive size: the factor (1 when unreadable) applied and
// recorded under `record_key` unless it is 1.
void volume_apply_factor(Json& signal, double& lots, double factor, const char* record_key, bool enforce_min) {
  if (!(lots > 0.0)) return;
  if (factor == 1.0) return;
  lots = _quantize_open_lots(lots * factor, enforce_min);
  signal[record_key] = base::round_half_even(factor, 4);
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
  lots = scale <= 0.0 ? 0.0 : _quantize_open_lots(lots * scale, true);
  signal["health_scale_applied"] = base::round_half_even(scale, 4);
  if (scale > 0.0) return false;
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
  double lots = _quantize_open_lots(plan.final_volume_lots, true);
  request.set_volume_lots(signal, lots);
  signal["volume_plan"] = lots;

  // 5. Session risk scale.
  volume_apply_factor(signal, lots, request.session_risk_scale, "session_risk_scale_applied", true);
  // 6. Entry size scale (no minimum: this step alone may bring the size to 0).
  volume_apply_factor(signal, lots, request.entry_size_scale, "entry_size_scale_applied", false);
  // 7. Health scale of the rendering instance; 0 is a shadow-only instance.
  if (volume_apply_health_scale(request, signal, intent, lots)) return;
  // 8. Cross-strategy correlation.
  volume_apply_factor(signal, lots, volume_factor(volume_path(intent, {"correlation", "volume_adjustment"})),
                      "correlation_volume_applied", true);
  // 9. Interpreter bias.
  volume_apply_factor(signal, lots, request.interpreter_position_multiplier, "interpreter_bias_applied", true);
  // 10. Per-instance risk budget, whatever the size.
  const double cap =
      volume_factor(volume_path(intent, {"decision_policy", "risk", "risk_budget", "max_lot_per_instance"}), 0.2);
  if (lots > cap) {
    lots = _quantize_open_lots(cap, true);
    signal["risk_budget_cap_applied"] = base::round_half_even(cap, 4);
  }
  // 11. A last quantisation of a positive size.
  if (lots > 0.0) lots = _quantize_open_lots(lots, true);
  request.set_volume_lots(signal, lots);
}

void _apply_live_volume_plan(Json& signal, const std::filesystem::path& project_root, const Json& aggregated_intent) {
  if (!signal.is_object()) return;
  DispatchRequest request = DispatchRequest::read(signal);
  apply_live_volume_plan(request, signal, project_root, aggregated_intent);
}

}  // namespace pelmora::pipeline
